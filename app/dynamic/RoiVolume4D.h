#pragma once
// "4D Roi volume time profile": the volume of every marked 4D ROI of a set at each time point, with
// the spirometry indices of each curve (FEV1, FVC, FEV1/FVC, tidal volume; VA_SpirometryCalculate,
// dynamics/LungVolumes.h). The state below is the dialog's; the functions are its steps, shared by
// the Qt window and headless runs. Volumes are in cm3.

#include <functional>
#include <vector>

#include "CString.h"
#include "PlotPane.h"
#include "TwkTypes.h"

class CDrawSet;
class CDrawView;
class CVol;

struct TW_ROIVOLUME4D {
  CDrawView* view = nullptr;
  CDrawSet* set = nullptr;
  // Read at opening: the marked 4D ROIs in layer order, their volume curves (cm3, in the order of
  // the time axis) and colours, the time axis of the first ROI, its slice count and slice
  // thickness (cm).
  std::vector<const CVol*> rois;
  std::vector<std::vector<double>> curves;
  std::vector<COLORREF> colours;
  std::vector<double> times;
  int slices = 0;
  double sliceCm = 0;
  COLORREF background = 0xFFFFFF;
  bool floating = false;  // "Floating": off, the value axis starts at 0
  // Measured: the value range of the plot and the time labels.
  double minimum = 0, maximum = 0;
  double timeStart = 0, timeSpan = 0;
};

// Opening: the set must hold a 4D layer and marked 4D ROIs ("4D ROI is required"), the first ROI's
// dynamic dimension must be time ("Time dynamic dimension is required") and every ROI must have the
// first ROI's time points ("All 4D ROIs must have the same time points"); the messages carry the
// name "CDlgRoiVolume4D::OnInitDialog". The curves are computed in parallel over the ROIs, then
// measured. False closes the dialog as cancelled.
bool TW_RoiVolume4DOpen(TW_ROIVOLUME4D* s, CDrawView* view, CDrawSet* set);
// The value range and time labels ("Floating" changes call it again): span = midpoint of the last
// time point minus that of the first (a midpoint is the mean of a time point's start and end).
void TW_RoiVolume4DMeasure(TW_ROIVOLUME4D* s);

// The measures of ROI i in cm3; the ratio FEV1/FVC is 0 for an FVC below 1e-100.
struct TW_ROIVOLUMEMEASURES {
  double minimum = 0, maximum = 0, fev1 = 0, fvc = 0, ratio = 0, tidal = 0;
};
bool TW_RoiVolume4DMeasures(const TW_ROIVOLUME4D& s, int i, TW_ROIVOLUMEMEASURES* m);

// The labels: values "%8.3lf cm3", times "%5.3lf".
CString TW_RoiVolume4DValueLabel(double value);
CString TW_RoiVolume4DTimeLabel(double value);
// The status line of ROI i: in cm3, or in cm2 (volumes divided by the slice thickness) for a
// single slice.
CString TW_RoiVolume4DStatusLine(const TW_ROIVOLUME4D& s, int i);
// "Copy Measures" (always cm3) and "Copy Curves" as text, and the two buttons: the clipboard, and
// Notepad through the temporary work folder.
CString TW_RoiVolume4DMeasuresText(const TW_ROIVOLUME4D& s);
CString TW_RoiVolume4DCurvesText(const TW_ROIVOLUME4D& s);
bool TW_RoiVolume4DCopyMeasures(const TW_ROIVOLUME4D& s);
bool TW_RoiVolume4DCopyCurves(const TW_ROIVOLUME4D& s);

// The plot in a pane (every curve in the common range, the background filled before the first),
// and the curve nearest a point of the pane.
TW_PLOT_SCENE TW_RoiVolume4DScene(const TW_ROIVOLUME4D& s, const TW_PANE_RECT& pane);
int TW_RoiVolume4DNearest(const TW_ROIVOLUME4D& s, const TW_PANE_RECT& pane, int x, int y);

// "Volumetric profile curve": the dialog on the set, modally. False when it does not open.
bool TW_DlgRoiVolume4D(CDrawView* view, CDrawSet* set);
using TW_ROIVOLUME4DVIEW = std::function<bool(TW_ROIVOLUME4D* state)>;
void TW_SetRoiVolume4DView(TW_ROIVOLUME4DVIEW view);
