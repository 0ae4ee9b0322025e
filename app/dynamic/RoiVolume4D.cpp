// The ROI volume time profile (see RoiVolume4D.h).

#include "RoiVolume4D.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "AppOptions.h"
#include "CommandTable.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dynamics/LungVolumes.h"

namespace {

// Every refusal while opening is reported under this name.
constexpr const wchar_t* kOpenName = L"CDlgRoiVolume4D::OnInitDialog";
// The window callback installed by TW_SetRoiVolume4DView. Without it, the dialog function returns
// true after opening.
TW_ROIVOLUME4DVIEW g_view;

bool refuse(const wchar_t* message) {
  twk::showNamedError(kOpenName, message);
  return false;
}

// Point counts and start times must match one by one. A volume without a dynamic record never
// matches, not even itself.
bool sameTimePoints(const CVol* a, const CVol* b) {
  if (a->T() != b->T() || !a->dyn || !b->dyn) return false;
  for (int t = 0; t < a->T(); ++t)
    if (a->dyn[t].time != b->dyn[t].time) return false;
  return true;
}

// The volume curve of one ROI in cm3, in the order of the time axis; empty on failure.
std::vector<double> volumeCurve(const CVol* roi) {
  // The curve comes in the volume's own order and is reordered to the time axis. A failed reorder
  // returns an empty curve, which makes the open fail. The division by 1000 turns each sample into
  // cm3.
  twk::PfHolder<double> curve(roi->GetRoiVolumeCurve());
  if (!curve) return {};
  std::vector<double> cm3;
  if (roi->TacToDynamicOrder(curve)) {
    cm3.assign(curve.get(), curve.get() + roi->T());
    for (double& v : cm3) v /= 1000;
  }
  return cm3;
}

}  // namespace

void TW_SetRoiVolume4DView(TW_ROIVOLUME4DVIEW view) { g_view = std::move(view); }

bool TW_RoiVolume4DOpen(TW_ROIVOLUME4D* s, CDrawView* view, CDrawSet* set) {
  s->view = view;
  s->set = set;
  if (!set || !set->HasLayer4D()) return refuse(L"4D ROI is required");
  // Only marked ROI layers take part; a set with none is refused with the same message as one
  // without a 4D layer.
  const std::vector<CVol*> marked = set->GetMarkedRoiLayers(false, true);
  s->rois.assign(marked.begin(), marked.end());
  if (s->rois.empty()) return refuse(L"4D ROI is required");
  const CVol* first = s->rois[0];
  // Only the first ROI's dynamic type is checked. The others qualify by having its time points.
  if (first->GetDynType() != DYN_TIME) return refuse(L"Time dynamic dimension is required");
  for (const CVol* roi : s->rois)
    if (!sameTimePoints(first, roi)) return refuse(L"All 4D ROIs must have the same time points");
  twk::PfHolder<double> axis;
  CString name, unit;
  if (!first->GetDynamicDimension(&name, &unit, &axis.p)) return false;
  s->times.assign(axis.get(), axis.get() + first->T());
  s->slices = first->D();
  // The voxel depth scaled by 0.1 to centimetres, used to turn single-slice volumes into areas.
  s->sliceCm = first->Vz() * 0.1;

  // One task per ROI; each writes only its own curve and colour.
  const int n = int(s->rois.size());
  // Both vectors are sized before the tasks start. Each task then assigns only its own element,
  // and no task resizes a vector.
  s->curves.assign(size_t(n), {});
  s->colours.assign(size_t(n), 0);
  const CDrawVol* active = set->GetActiveLayer();
  auto measureOne = [&](int i) {
    s->curves[size_t(i)] = volumeCurve(s->rois[size_t(i)]);
    const CDrawVol* layer = set->GetLayerOfVol(s->rois[size_t(i)]);
    // A ROI without its own layer takes the active layer's ROI colour, else 0.
    if (!layer) layer = active;
    s->colours[size_t(i)] = layer ? COLORREF(layer->filter.roiColor) : 0;
  };
  if (n >= 2) tbb::parallel_for(0, n, measureOne);
  else measureOne(0);
  // Any curve whose length differs from the time axis, including an empty one, fails the open
  // without a message.
  for (const auto& curve : s->curves)
    if (curve.size() != s->times.size()) return false;
  TW_RoiVolume4DMeasure(s);
  return true;
}

void TW_RoiVolume4DMeasure(TW_ROIVOLUME4D* s) {
  s->timeStart = 0;
  s->timeSpan = 0;
  if (!s->rois.empty() && s->rois[0]->dyn) {
    const DYNCRD* dyn = s->rois[0]->dyn;
    const int last = s->rois[0]->T() - 1;
    // The span runs from the midpoint of the first frame to that of the last. Frames [0, 2] and
    // [18, 20] give 19 - 1 = 18.
    s->timeSpan = 0.5 * (dyn[last].time + dyn[last].timeEnd) - 0.5 * (dyn[0].time + dyn[0].timeEnd);
  }
  double lo = 1e60, hi = -1e60;
  for (const auto& curve : s->curves)
    for (double v : curve) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  s->maximum = hi;
  // With floating off the plot starts at zero. With no samples at all, the maximum stays at -1e60.
  s->minimum = s->floating ? lo : 0.0;
}

bool TW_RoiVolume4DMeasures(const TW_ROIVOLUME4D& s, int i, TW_ROIVOLUMEMEASURES* m) {
  if (i < 0 || i >= int(s.curves.size()) || s.curves[size_t(i)].empty()) return false;
  const std::vector<double>& c = s.curves[size_t(i)];
  TW_ROIVOLUMEMEASURES r;
  const auto [lo, hi] = std::minmax_element(c.begin(), c.end());
  r.minimum = *lo;
  r.maximum = *hi;
  // When spirometry fails, FVC falls back to the curve's range and the other two measures keep
  // their defaults.
  if (!VA_SpirometryCalculate(c.data(), s.times.data(), int(c.size()), &r.fvc, &r.fev1, &r.tidal)) {
    r.fvc = r.maximum - r.minimum;  // a curve of one time point: nothing breathes
  }
  // A near-zero FVC gives a ratio of 0 instead of a division. FEV1 2.4 with FVC 3.0 gives 0.8.
  r.ratio = std::fabs(r.fvc) < 1e-100 ? 0.0 : r.fev1 / r.fvc;
  *m = r;
  return true;
}

CString TW_RoiVolume4DValueLabel(double value) { return FmtStr(L"%8.3lf cm3", value); }
CString TW_RoiVolume4DTimeLabel(double value) { return FmtStr(L"%5.3lf", value); }

CString TW_RoiVolume4DStatusLine(const TW_ROIVOLUME4D& s, int i) {
  TW_ROIVOLUMEMEASURES m;
  if (!TW_RoiVolume4DMeasures(s, i, &m)) return CString();
  const CString& name = s.rois[size_t(i)]->name;
  if (s.slices > 1)
    return FmtStr(L"%s : %8.3lf cm3\t MaxVol=%8.3lf cm3\t FEV1=%8.3lf cm3\t FVC=%8.3lf cm3\t FEV1/FVC=%5.5lf\tTidalVol=%5.3lf cm3\t",
                  name.GetString(), m.minimum, m.maximum, m.fev1, m.fvc, m.ratio, m.tidal);
  // A single-slice volume reports areas: each volume is divided by the slice thickness in cm, so 5
  // cm3 at 0.5 cm reads 10 cm2. The ratio is left as it is.
  const double cm = s.sliceCm;
  return FmtStr(L"%s : %8.3lf cm2\t MaxVol=%8.3lf cm2\t FEV1=%8.3lf cm2\t FVC=%8.3lf cm2\t FEV1/FVC=%5.5lf\tTidalVol=%5.3lf cm2\t",
                name.GetString(), m.minimum / cm, m.maximum / cm, m.fev1 / cm, m.fvc / cm, m.ratio, m.tidal / cm);
}

CString TW_RoiVolume4DMeasuresText(const TW_ROIVOLUME4D& s) {
  CString text = L"name\t MinVol\t MaxVol\t FEV1\t FVC\t FEV1/FVC";
  text += L"\tTidalVol\n";
  for (int i = 0; i < int(s.rois.size()); ++i) {
    TW_ROIVOLUMEMEASURES m;
    // ROIs whose measures fail are left out of the table.
    if (!TW_RoiVolume4DMeasures(s, i, &m)) continue;
    text += FmtStr(L"%s \t %8.3lf\t %8.3lf\t %8.3lf\t %8.3lf\t %5.5lf", s.rois[size_t(i)]->name.GetString(), m.minimum,
                   m.maximum, m.fev1, m.fvc, m.ratio);
    text += FmtStr(L"\t%5.3lf\n", m.tidal);
  }
  return text;
}

CString TW_RoiVolume4DCurvesText(const TW_ROIVOLUME4D& s) {
  CString text = L"Time\t";
  for (const CVol* roi : s.rois) text += roi->name + L"\t";
  text += L"\n";
  for (size_t k = 0; k < s.times.size(); ++k) {
    // Times are written relative to the first; a curve shorter than the axis writes 0 for its
    // missing samples.
    text += FmtStr(L"%e\t", s.times[k] - s.times[0]);
    for (const auto& curve : s.curves) text += FmtStr(L"%e \t", k < curve.size() ? curve[k] : 0.0);
    text += L"\n";
  }
  return text;
}

bool TW_RoiVolume4DCopyMeasures(const TW_ROIVOLUME4D& s) {
  return PR_CopyStrToClipboard(TW_RoiVolume4DMeasuresText(s).GetString());
}

bool TW_RoiVolume4DCopyCurves(const TW_ROIVOLUME4D& s) {
  // The curve table is not copied to the clipboard; it is opened as text through the temp folder.
  return PR_NotepadExeOpenString(TW_Options().tempFolder, TW_RoiVolume4DCurvesText(s).GetString());
}

TW_PLOT_SCENE TW_RoiVolume4DScene(const TW_ROIVOLUME4D& s, const TW_PANE_RECT& pane) {
  TW_PLOT_SCENE scene;
  scene.fillBackground = true;
  scene.background = s.background;
  for (size_t i = 0; i < s.curves.size(); ++i) {
    // Each curve gets a copy of the shared range, so drawing never changes the stored minimum and
    // maximum. Only the first call passes true as the last argument.
    double lo = s.minimum, hi = s.maximum;
    TW_DrawPaneTac(&scene, &lo, &hi, pane, s.curves[i].data(), s.times.data(), int(s.times.size()), s.colours[i],
                   s.colours[i], s.background, 2, nullptr, 0, i == 0);
  }
  scene.fillBackground = true;
  return scene;
}

int TW_RoiVolume4DNearest(const TW_ROIVOLUME4D& s, const TW_PANE_RECT& pane, int x, int y) {
  std::vector<const double*> curves;
  for (const auto& c : s.curves) curves.push_back(c.data());
  // Uses the same range and times as the scene so that a click maps onto the curves as they were
  // drawn.
  return TW_FindNearestPlotCurve(s.minimum, s.maximum, pane, curves.data(), int(curves.size()), s.times.data(),
                                 int(s.times.size()), x, y);
}

bool TW_DlgRoiVolume4D(CDrawView* view, CDrawSet* set) {
  TW_ROIVOLUME4D state;
  if (!TW_RoiVolume4DOpen(&state, view, set)) return false;
  return g_view ? g_view(&state) : true;
}

// "ROI > Volumetric profile curve": the dialog on the view's active set.
TW_COMMAND_BINDINGS(roi_volume_profile) {
  TW_BindOperation("CDlgRoiVolume4D", [](const TW_COMMAND_CALL& c) {
    // The command does nothing without an active set.
    if (c.set) TW_DlgRoiVolume4D(c.view, c.set);
  });
}
