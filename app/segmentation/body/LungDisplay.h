#pragma once
// "Lung Curve Display": the breathing of the two lungs of a dynamic MR series. The two marked 4D
// ROI layers of the active set (index 0 the left lung) become lung volume curves (cm3; lung area
// curves in cm2 for a single-slice series) and diaphragm displacement curves (cm) over time; the
// curves are resampled, their turning points found, the average breathing cycle with inspiration
// and expiration built, free-knot splines fitted, and a report of ventilation indices written.
// Everything computed stays in the state below; the document is only read. The functions are the
// dialog's steps and handlers, shared by the Qt window and headless runs.

#include <functional>
#include <vector>

#include "CString.h"
#include "PlotPane.h"
#include "TwkTypes.h"

class CDrawView;
class CVol;

// Display modes (the combo's items in order).
enum TW_LUNG_MODE : int {
  TW_LUNG_FULL = 0,
  TW_LUNG_CYCLE = 1,
  TW_LUNG_INSPIRATION = 2,
  TW_LUNG_EXPIRATION = 3,
  TW_LUNG_DIAPHRAGM = 4,
  TW_LUNG_DERIVATIVE = 5,
};

constexpr double TW_LUNG_NATIVE_SAMPLING = 1e60;  // the resolution value that means native sampling

struct TW_LUNGCURVE {
  std::vector<double> values, times;
};

// Per region (0 left, 1 right after ordering).
struct TW_LUNGREGION {
  CVol* vol = nullptr;
  COLORREF colour = 0;
  std::vector<double> rawVolume, rawDiaphragm;  // T values, cm3 (cm2) and cm
  std::vector<double> volume, diaphragm;        // resampled, n values
  std::vector<int> extremums;                   // indices counted from 0, maxima and minima alternating
  // The average cycle (empty when the curve holds no complete minimum-maximum-minimum cycle).
  TW_LUNGCURVE cycle, inspiration, expiration;
  double inspirationSD = 0, expirationSD = 0;
  // Splines: of the cycle (with its derivative), of the full curve and of the diaphragm curve.
  TW_LUNGCURVE cycleSpline, fullSpline, diaphragmSpline;
  std::vector<double> cycleDerivative;
  bool HasCycle() const { return !cycle.values.empty(); }
};

struct TW_LUNGDISPLAY {
  CDrawView* view = nullptr;
  CString title;  // the document's title
  std::vector<TW_LUNGREGION> regions;
  COLORREF background = 0xFFFFFF;
  double span = 0;                                   // last native time after shifting, s
  double resolution = TW_LUNG_NATIVE_SAMPLING;       // s
  std::vector<double> nativeTimes;                   // T values from 0
  std::vector<double> times;                         // the n sample times of the resampled curves
  bool singleSlice = false;
  double extremumTolerance = 1.0;
  // The plot range and its labels.
  double timeStart = 0, timeSpan = 0, valueLow = 0, valueHigh = 0;
  CString valueHighLabel, valueLowLabel, timeStartLabel, timeSpanLabel, resolutionText;
  // The controls.
  int mode = TW_LUNG_FULL;
  bool offsetBase = false, spline = false, synchronize = false, showLeft = true, showRight = true;
  int density = 4;
};

// Opening: the messages "4D ROI is required", "Exactly two ROIs are required" and "Time dynamic
// dimension is required" (named "CDlgLungDisplay::OnInitDialog"); then the raw curves, the
// resampling and the labels. False closes the dialog (cancel).
bool TW_LungDisplayOpen(TW_LUNGDISPLAY* s, CDrawView* view);
// Sample times and resampled curves at the current resolution, "Synchronize", turning points,
// then TW_LungDisplayFitSplines and TW_LungDisplayUpdatePlotRange.
bool TW_LungDisplayResample(TW_LUNGDISPLAY* s);
// Average cycles and splines of every region. A region without a complete cycle keeps empty cycle
// results (its cycle modes draw nothing) and its full-curve and diaphragm splines are still fitted.
bool TW_LungDisplayFitSplines(TW_LUNGDISPLAY* s);
// The plot range of the current mode and the axis labels.
void TW_LungDisplayUpdatePlotRange(TW_LUNGDISPLAY* s);
// The curves of the current mode in a pane.
TW_PLOT_SCENE TW_LungDisplayScene(const TW_LUNGDISPLAY& s, const TW_PANE_RECT& pane);

// Handlers. The density edit: below 1 is refused with a message and the previous density stays.
bool TW_LungDisplaySetDensity(TW_LUNGDISPLAY* s, int density);
// "Recalc Spline" (with the density edit's value), "Synchronize", "Reset".
bool TW_LungDisplayRecalcSpline(TW_LUNGDISPLAY* s, int density);
bool TW_LungDisplaySetSynchronize(TW_LUNGDISPLAY* s, bool on);
bool TW_LungDisplayReset(TW_LUNGDISPLAY* s);
// "Set": the prompt "Temporal resolution (sec)"; 0.00001 to 100 s that leaves at least two samples
// is taken, anything else gives "Invalid temporal resolution" and changes nothing. A resolution
// that would give more samples than TW_LungDisplayMostSamples is refused with the finest one the
// acquisition allows. False when nothing changed. The handlers (Set, Reset, Synchronize, Recalc
// Spline) change the state as a whole or not at all: Esc during the spline fits leaves it as it was.
bool TW_LungDisplaySetTemporalResolution(TW_LUNGDISPLAY* s);
// The same with a given value (no prompt).
bool TW_LungDisplayApplyTemporalResolution(TW_LUNGDISPLAY* s, double resolution);
// The most samples a resampled curve may have: TW_LUNG_SAMPLES_PER_INTERVAL per interval between
// two acquired time points.
constexpr int TW_LUNG_SAMPLES_PER_INTERVAL = 100;
int TW_LungDisplayMostSamples(const TW_LUNGDISPLAY& s);
// "Report": the text (messages named "CDlgLungDisplay::FillReport"), and showing it in the text
// viewer.
void TW_LungDisplayFillReport(const TW_LUNGDISPLAY& s, CString* text);
bool TW_LungDisplayReport(const TW_LUNGDISPLAY& s);

// The dialog on the view, modally.
void TW_DlgLungDisplay(CDrawView* view);
using TW_LUNGDISPLAYVIEW = std::function<void(TW_LUNGDISPLAY* state)>;
void TW_SetLungDisplayView(TW_LUNGDISPLAYVIEW view);
