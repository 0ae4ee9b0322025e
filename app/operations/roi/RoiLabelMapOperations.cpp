// Operations that split an ROI into layers or combine several layers into one.
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "DocMessages.h"
#include "RoiLabelMapOperations.h"
#include "RoiOperationFrame.h"
#include "TwkMem.h"
#include "Vol.h"
#include <cmath>
#include <vector>

#include "Prompts.h"
#include "roi/LabelMaps.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"

namespace twk::roiops {

bool RoiSplitComponentsToLayers(CDrawSet& set) {
  OperationEnd end(set.GetDocument(), true);
  int candidates = 0;
  CVol* roi = set.WorkVolROI(&candidates);
  if (!roi) {
    if (candidates > 1) twk::doc::message(nullptr, TW_AMBIGUOUS_LAYERS);
    else if (set.IsVolumeSet()) twk::doc::message(nullptr, L"ROI is not present or enabled");
    return false;
  }
  if (VA_CheckRoiIsEmpty(true, roi->frame, nullptr, nullptr, roi->name)) return false;
  int n = 0;
  FRAME** parts = VA_RoiSplitConnectedComponents(roi->frame, 26, &n, true);
  if (!parts) return false;
  twk::ProgressGuard progress(L"Adding layers", true);
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    // Esc keeps the layers added so far and the source ROI.
    if (!progress.Step(i, n, 1, 98)) {
      ok = false;
      break;
    }
    ok = set.AddResultLayer(false, false, FmtStr(L"region %u", unsigned(i)), roi, &parts[i], 30, 0,
                            int(set.NewRoiColor()));
  }
  if (ok) set.DeleteLayerVol(&roi);
  progress.End();
  PR_FrameArrDelete(&parts, n);
  return ok;
}

bool CreateLabelMapFromROIs(CDrawSet& set) {
  const wchar_t* operation = L"CDrawSet::CreateLabelMapFromROIs";
  OperationEnd end(set.GetDocument(), true);
  const std::vector<CVol*> rois = set.GetMarkedRoiLayers(true, true);
  if (rois.empty()) {
    Named(operation, L"ROI is not present or enabled");
    return false;
  }
  std::vector<const FRAME*> frames;
  for (const CVol* roi : rois) frames.push_back(roi->frame);
  CVol* first = rois[0];
  FramePtr labels(VA_MakeAtlas(frames.data(), int(frames.size())));
  if (!labels) return false;
  return set.AddResultLayer(false, false, L"label map", first, FrameHandOff(labels), 30, 1, int(set.NewRoiColor()));
}

bool AverageRoiLayers(CDrawSet& set) {
  OperationEnd end(set.GetDocument(), true);
  std::vector<const FRAME*> frames;
  CVol* templateVol = nullptr;
  for (int i = 0; i < set.NumLayers(); ++i) {
    CVol* vol = set.GetLayerVol(i);
    if (vol && vol->frame && vol->IsROI3D() && set.IsLayerMarked(vol)) {
      frames.push_back(vol->frame);
      templateVol = vol;
    }
  }
  if (frames.size() < 2) {
    Named(L"CDrawSet::AverageRoiLayers", L"At least two enabled ROIs are required");
    return false;
  }
  double normalisation = 1.0, background = 0.0;
  if (!TW_SpecifyTwoDouble(L"Average ROIs", L"Normalization value", &normalisation, L"Background (-1 for transparent)",
                           &background))
    return false;
  FramePtr average(VA_AverageRois(frames.data(), int(frames.size()), normalisation, background));
  if (!average) return false;
  if (!set.AddResultLayer(false, true, L"rois average", templateVol, FrameHandOff(average), -1, 0, int(set.NewRoiColor())))
    return false;
  set.SetActiveLayerLast();
  CDrawVol* layer = set.GetActiveLayer();
  // The window spans 0 to the normalisation, the values the averages take: a negative
  // normalisation gives negative averages, shown through a window of the same span (a width is
  // never negative); at 0 every average is 0, shown through the window of a flat volume (width 1).
  layer->filter.level = normalisation * 0.5;
  layer->filter.width = normalisation != 0 ? std::fabs(normalisation) : 1.0;
  return true;
}

bool RoiOnionPeel(CDrawSet& set, int* /*unused*/) {
  OperationEnd end(set.GetDocument(), true);
  int candidates = 0;
  CVol* roi = set.WorkVolROI(&candidates);
  if (!roi) {
    if (candidates > 1) twk::doc::message(nullptr, TW_AMBIGUOUS_LAYERS);
    return false;
  }
  if (VA_CheckRoiIsEmpty(true, roi->frame, nullptr, nullptr, roi->name)) return false;
  double layers = 3.0, width = 2.0;
  if (!TW_SpecifyTwoDouble(L"Onion Peel parameters", L"Number of layers", &layers, L"Layer width (mm)", &width))
    return false;
  // Each shell becomes a layer of the ROI's size: more shells than the volume has voxels is refused
  // with the number typed, before the document is touched.
  const double rounded = std::floor(layers + 0.5);
  const int64_t voxels = int64_t(roi->W()) * roi->H() * roi->D();
  if (rounded > double(voxels)) {
    twk::doc::message(L"CDrawSet::RoiOnionPeel",
                      FmtStr(L"Number of layers %g is more than the volume's %I64d voxels", layers, voxels));
    return false;
  }
  if (rounded <= 1) {
    twk::doc::message(L"CDrawSet::RoiOnionPeel", FmtStr(L"Number of layers %g should be at least 2", layers));
    return false;
  }
  // A shell of no width holds nothing: refused with the width typed, as the number of layers is.
  if (!(width > 0)) {
    twk::doc::message(L"CDrawSet::RoiOnionPeel", FmtStr(L"Layer width %g mm should be above 0", width));
    return false;
  }
  const int n = int(rounded);
  FRAME** shells = VA_RoiOnionPeel(roi->frame, roi->Spc(), 0, width, n, true);
  if (!shells) return false;
  twk::ProgressGuard progress(L"Adding layers", true);
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    // Esc keeps the layers added so far.
    ok = progress.Step(i, n, 1, 98) && set.AddResultLayer(true, true, nullptr, roi, &shells[i], -1, 0, -1);
  }
  progress.End();
  PR_FrameArrDelete(&shells, n);
  return ok;
}

}  // namespace twk::roiops
