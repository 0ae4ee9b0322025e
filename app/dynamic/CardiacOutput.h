#pragma once
// "Cardiac Output Measurement and Correction": one arterial input function loaded from a curve file
// is converted to whole-blood concentration, its recirculation start found, its first pass fitted
// by a gamma variate; the cardiac output follows from the injected dose, and the input function can
// be corrected to agree with a known cardiac output (dynamics/InputFunctionCurves.h,
// dynexp/InputFunctionCorrection.h). The state below is the dialog's; the functions are its
// handlers and refresh steps, shared by the Qt window and headless runs.

#include <functional>
#include <vector>

#include "CString.h"
#include "DynExp.h"
#include "PlotPane.h"
#include "TwkTypes.h"

// The values kept for the life of the program: restored when the dialog opens, stored by OK only
// (the colours change at once).
struct TW_CARDIACOUTPUTPARMS {
  int32_t gammaPrecision = 50;  // x 1000: the simplex budget of the gamma variate fits
  int32_t coPrecision = 500;    // the correction ends within 1 / precision of the known output
  double bloodT1 = 1.4;         // the first blood attribute, s
  VA_CONCCONV conc;             // method 0, HCT 0, 10 deg, TR 0.0057 s, TE 0.0015 s, r1 4.2, ...
  COLORREF uncorrected = 0x800000, gammaFit = 0x000080, corrected = 0x008080, firstPass = 0x503C28,
           background = 0xFFFFFF;
  TW_CARDIACOUTPUTPARMS();
};
extern TW_CARDIACOUTPUTPARMS g_CardiacOutputParms;

constexpr COLORREF TW_RECIRCULATION_MARKER = 0x00FF00;

struct TW_CARDIACOUTPUT {
  CString caption = L"Cardiac Output Measurement and Correction";
  // Curves (empty when absent). Concentrations are converted copies of their signals.
  std::vector<double> signal, times;              // loaded
  std::vector<double> conc;                       // uncorrected concentration, on times
  std::vector<double> gamma, gammaTimes;          // gamma variate of the first pass
  std::vector<double> corrSignal, corrTimes, corrConc;
  std::vector<double> firstConc, firstTimes, firstSignal;
  // Settings ("Dose (mmol)" 0..100000, "Actual CO (L/min)" 0..1000, precisions 1..1000 and 2..1000).
  double dose = 0;
  double actualCO = 0;
  int32_t method = 0;  // 0 shift whole curve, 1 shift S0 points, 2 adjust flip angle
  int32_t gammaPrecision = 50, coPrecision = 500;
  double recirculationStart = 0;  // s, on the file's time axis
  double estimatedCO = 0;         // L/min; 0 before the first estimate
  bool offset = false, showUncorrected = true, showGamma = true, showCorrection = true, showFirstPass = true;
  VA_TISSUEATTRIB blood;
  VA_CONCCONV concConv;

  bool Loaded() const { return !signal.empty(); }
};

// The correction methods as the combo lists them.
const std::vector<CString>& TW_CardiacOutputMethods();

// Opening: the program-wide values.
void TW_CardiacOutputOpen(TW_CARDIACOUTPUT* s);
// The refresh steps: Convert, Gamma fit, First pass (quiet: a failed step leaves its curve absent),
// and the three in order.
bool TW_CardiacOutputConvert(TW_CARDIACOUTPUT* s);
bool TW_CardiacOutputGammaFit(TW_CARDIACOUTPUT* s);
bool TW_CardiacOutputFirstPass(TW_CARDIACOUTPUT* s);
void TW_CardiacOutputRefresh(TW_CARDIACOUTPUT* s);
// The name of the values: "Signal" for method 0, else "Whole blood concentration (mmol/L)".
CString TW_CardiacOutputValueName(const TW_CARDIACOUTPUT& s);

// "Load": the curve file (the picker when path is empty). A file that cannot be read, or that does
// not hold at least two time points with increasing times, is refused and changes nothing. On
// success every curve is replaced, the caption names the file, the recirculation start is found
// (else the last time), the conversion goes back to "Signal" and the refresh steps run.
bool TW_CardiacOutputLoad(TW_CARDIACOUTPUT* s, const wchar_t* path);
// "Attributes" (blood T1) and "Concentration" (the conversion, method 6 not offered): the prompt,
// then the refresh steps.
bool TW_CardiacOutputAttributes(TW_CARDIACOUTPUT* s, void* parent);
bool TW_CardiacOutputConcentration(TW_CARDIACOUTPUT* s, void* parent);
// "Recirculation Start": found again; then Gamma fit and First pass.
void TW_CardiacOutputFindRecirculation(TW_CARDIACOUTPUT* s);
// A left click in the plot frame (right and bottom edges excluded) sets the recirculation start;
// false outside the frame or without a curve.
bool TW_CardiacOutputClick(TW_CARDIACOUTPUT* s, const TW_PANE_RECT& frame, int x, int y);
// "Estimate CO": the estimate in L/min and its text "%4.2lf"; refused without a curve or a gamma fit.
bool TW_CardiacOutputEstimate(TW_CARDIACOUTPUT* s, CString* text);
// "Correct": the corrected signal and concentration, or none (messages of
// "CDlgCardiacOutput::OnBnClickedIfCorrect" and of the correction).
bool TW_CardiacOutputCorrect(TW_CARDIACOUTPUT* s);
// "Save Uncorrected" / "Save Corrected": the concentration curve through the save picker, or to
// path when one is given.
bool TW_CardiacOutputSave(const TW_CARDIACOUTPUT& s, bool corrected, const wchar_t* path = nullptr);
// "Stats": the text, and showing it in Notepad.
CString TW_CardiacOutputStatsText(const TW_CARDIACOUTPUT& s);
bool TW_CardiacOutputStats(const TW_CARDIACOUTPUT& s);
// OK: the conversion, the blood T1 and both precisions become the program-wide values.
void TW_CardiacOutputStore(const TW_CARDIACOUTPUT& s);

// The plot of a pane: grid, curves, the recirculation marker, and the labels (six values
// "%8.4lf", six times "%6.2lf s"; all empty without a curve or a value range).
struct TW_CARDIACOUTPUTPLOT {
  TW_PLOT_SCENE scene;
  CString values[6], times[6];
  double low = 0, high = 0;
  bool marker = false;
  int markerX = 0;
};
TW_CARDIACOUTPUTPLOT TW_CardiacOutputPlot(const TW_CARDIACOUTPUT& s, const TW_PANE_RECT& pane);

// The dialog, modally; true on OK.
bool TW_DlgCardiacOutput();
using TW_CARDIACOUTPUTVIEW = std::function<bool(TW_CARDIACOUTPUT* state)>;
void TW_SetCardiacOutputView(TW_CARDIACOUTPUTVIEW view);
