// The smoothing and noise operations of the layer sets.
#include "FilterOperations.h"

#include <algorithm>
#include <utility>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FilterDialogs.h"
#include "FilterOperationKit.h"
#include "OperationScope.h"
#include "Prompts.h"
#include "RoiOperationFrame.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "filters/Filters.h"
#include "volume/Frame.h"

namespace {

// A ball wider than the volume reaches past every voxel: such a radius is refused with its value
// before any work (the ball's offsets alone would fill the memory).
bool radiusWithinVolume(const wchar_t* operation, const wchar_t* label, double radius, const DIM3D& dims,
                        bool inPlane) {
  // In-plane checks take the larger of width and height, while volume checks also include depth. A
  // 256 x 256 x 1 volume accepts radius 200 and refuses 300.
  const int extent = inPlane ? std::max(dims.w, dims.h) : std::max({dims.w, dims.h, dims.d});
  // A radius equal to the extent still passes. Only a strictly larger one is refused.
  if (radius <= extent) return true;
  twk::filterops::Named(operation, inPlane ? FmtStr(L"%s %g is larger than the slice (%d x %d voxels)", label, radius,
                                                    dims.w, dims.h)
                                           : FmtStr(L"%s %g is larger than the volume (%d x %d x %d voxels)", label,
                                                    radius, dims.w, dims.h, dims.d));
  return false;
}

}  // namespace

namespace twk::filterops {

bool SmoothVolume(CDrawSet& set, bool withoutDialog) {
  const wchar_t* operation = L"CDrawSet::SmoothVolume";
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol) return false;
  CVol* roi = nullptr;
  // A failed ROI query ends the operation. A success with no ROI leaves roi null, and the
  // smoothing then runs over the whole volume.
  if (!set.WorkVolROI_SingleOptional(&roi)) return false;
  if (roi && !roi->Is3D()) {
    Named(operation, L"3D ROI is required");
    return false;
  }
  VA_VOLSMOOTH& r = g_VolSmoothParms;
  // Without the dialog, the values the record already holds are used.
  if (!withoutDialog && !TW_DlgVolSmooth(&r, roi != nullptr)) return false;
  // The check is in-plane when 3D processing is off or the volume has a single slice.
  if (!radiusWithinVolume(operation, L"Radius", r.radius, vol->frame->dim, !r.process3D || vol->D() == 1))
    return false;
  // The separable path takes no ROI, so the mask only reaches the non-separable smoothing.
  FramePtr result(r.separable
                       ? VA_VolConvoluteSeparable3D(vol->frame, 0, vol->Spc(), r.kernel, r.radius, true)
                       : VA_VolSmoothWithROI(&r, vol->frame, -1, roi ? roi->frame : nullptr, vol->Spc(), false, true));
  if (!AddFrameAsLayer(set, false, nullptr, vol, std::move(result), LayerFilter(set, vol))) return false;
  // The new layer becomes active only after it was added successfully.
  set.SetActiveLayerLast();
  return true;
}

bool SingleVolConstrainedSmooth(CDrawSet& set) {
  const wchar_t* operation = L"CDrawSet::SingleVolConstrainedSmooth";
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol) {
    Named(operation, L"No suitable volume is present or enabled");
    return false;
  }
  double noise = 0;
  // The noise estimate must succeed before the dialog opens, because the dialog's default edge
  // threshold is derived from it.
  if (!VA_VolEffectiveNoise(vol, 0, &noise, true)) return false;
  // The one volume serves as both the edge volume and the smoothed volume, so its name fills both
  // fields.
  if (!TW_DlgIntervolConstrSmooth(vol->name, vol->name, noise)) return false;
  FramePtr result(VA_SingleVolConstrainedSmooth(&g_IvcsParms, vol->frame, vol->Spc(), true));
  return AddFrameAsLayer(set, false, nullptr, vol, std::move(result), LayerFilter(set, vol));
}

bool ConstrainedSmooth(CDrawSet& set, CDrawView* view) {
  const wchar_t* operation = L"CDrawSet::ConstrainedSmooth";
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* edges = set.WorkVolSI();
  if (!edges) {
    Named(operation, L"No suitable volume is present or enabled");
    return false;
  }
  CVol* smoothed = nullptr;
  // Takes the first layer, in layer order, that has a frame, is not a ROI and is not the edge
  // volume.
  for (int i = 0; i < set.NumLayers() && !smoothed; ++i) {
    CVol* v = set.GetLayerVol(i);
    if (v && v != edges && v->frame && !v->IsROI()) smoothed = v;
  }
  if (!smoothed) {
    Named(operation, L"No suitable volume is present or enabled");
    return false;
  }
  bool allTimes = false;
  if (smoothed->Is4D()) {
    const int answer = TW_ThreeButtonMsgBox(L"Constrained smooth", nullptr, 0, L"All timepoints",
                                            L"Current timepoint only", L"Cancel");
    // Answer 0 means all time points and 1 means the current one. Any other answer, including
    // Cancel, ends the operation.
    if (answer != 0 && answer != 1) return false;
    allTimes = answer == 0;
  }
  // Without a view, time point 0 is used for both the noise estimate and the smoothing.
  const int t = view ? view->CurrentTime() : 0;
  double noise = 0;
  if (!VA_VolEffectiveNoise(edges, t, &noise, true)) return false;
  if (!TW_DlgIntervolConstrSmooth(edges->name, smoothed->name, noise)) return false;
  FramePtr result(VA_IntervolConstrainedSmooth(&g_IvcsParms, smoothed->effT(t), allTimes, edges->frame,
                                                smoothed->frame, smoothed->Spc(), true));
  return AddFrameAsLayer(set, false, nullptr, smoothed, std::move(result), LayerFilter(set, smoothed));
}

bool RoiSmoothShape(CDrawSet& set) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* roi = twk::roiops::RoiOperand(&set);
  if (!roi) return false;
  // The prompt shows the radius last taken; a refused one is not kept.
  static double radius = 2.0;
  double typed = radius;
  if (!TW_EnterDouble(L"Smooth Rad (vox)", &typed)) return false;
  // Written as a negation, so a NaN input is refused along with zero and negative values.
  if (!(typed > 0)) {
    Named(L"CDrawSet::RoiSmoothShape", FmtStr(L"Smooth radius %g must be positive", typed));
    return false;
  }
  if (!radiusWithinVolume(L"CDrawSet::RoiSmoothShape", L"Smooth radius", typed, roi->frame->dim, roi->D() == 1))
    return false;
  radius = typed;
  FramePtr result(VA_RoiSmoothShape(roi->frame, radius));
  if (!result) return false;
  // The shape result is added with spatial asking on, no display filter, the default opacity and a
  // fixed ROI colour rather than the next free one.
  if (!AddFrameAsLayer(set, true, nullptr, roi, std::move(result), nullptr, -1, 0x0000FF)) return false;
  set.SetActiveLayerLast();
  return true;
}

bool MeasureNoise(CDrawSet& set, CDrawView* view, int algorithm) {
  CVol* vol = set.WorkVolNonRoi();
  if (!vol) return false;
  const int t = view ? view->CurrentTime() : 0;
  // The measurement runs on the current view's time point, or on time point 0 without a view.
  return VA_VolMeasureNoise(vol, algorithm, t, nullptr, true, true);
}

}  // namespace twk::filterops
