// ROI shape operations: clearing slabs of slices, moving the external surface, concentric zones
// between two ROIs and closing broken contours.
#include <algorithm>
#include <cmath>
#include <utility>

#include "DrawDoc.h"
#include "DrawView.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ModifiedFlag.h"
#include "OperationHelpers.h"
#include "Prompts.h"
#include "RoiOperationFrame.h"
#include "RoiShapeOperations.h"
#include "TwkMem.h"
#include "Vol.h"
#include "roi/RoiDistance.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace twk::roiops {

// Slices are asked 1-based, offering 1 and the ROI's depth, and are shifted to 0-based before the
// range check. For example, 5 and 3 typed on a depth of 6 become 4 and 2, pass the check and are
// swapped to slices 2..4.
bool RoiClearSlicesZ0Z1(CDrawSet& set, bool inside) {
  OperationEnd end(set.GetDocument(), false);
  int count = 0;
  CVol* roi = set.WorkVolROI(&count);
  // Several marked ROIs leave the target unknown. This is checked before the null test so the
  // ambiguity gets its own message, and no interval is asked.
  if (count > 1) {
    Named(L"CDrawSet::RoiClearSlicesZ0Z1", TW_AMBIGUOUS_LAYERS);
    return false;
  }
  if (!roi) return false;
  const int depth = roi->D();
  int z0 = 1, z1 = depth;
  if (!TW_SpecifyTwoInt(L"Specify interval [Z0,Z1]", L"Z0", &z0, L"Z1", &z1)) return false;
  --z0;
  --z1;
  // Both ends must lie in [0, depth-1]. A typed 0 becomes -1 and is refused.
  if (z0 < 0 || z0 > depth - 1 || z1 < 0 || z1 > depth - 1) {
    Named(L"CDrawSet::RoiClearSlicesZ0Z1", L"Z0,Z1 are outside allowed interval");
    return false;
  }
  if (z1 < z0) std::swap(z0, z1);
  CDrawVol* layer = set.GetLayerOfVol(roi);
  // The undo record is taken before the voxels change, so Undo restores the ROI as it was before
  // the clear.
  twk::doc::InPlaceChange change(set.GetDocument());
  change.Guard(layer);
  ResetLayerCache(layer);
  // The box spans the whole width and height of slices z0..z1. The flag picks whether voxels
  // inside or outside it are set to 0.
  const RECT3D box{0, 0, z0, roi->W() - 1, roi->H() - 1, z1};
  return VA_VolFillBox(roi->frame, -1, &box, inside, 0.0);
}

bool RoiPeelGrowExternal(CDrawSet& set) {
  OperationEnd end(set.GetDocument(), false);
  CVol* roi = set.WorkVolRoiFirstMarked();
  if (!roi) return false;
  // These defaults are offered on every call; entered values are not kept for the next run.
  double peel = 3.0, grow = 3.0;
  if (!TW_SpecifyTwoDouble(L"Specify Peel\\Grow", L"Peel (mm)", &peel, L"Grow (mm)", &grow)) return false;
  CDrawVol* layer = set.GetLayerOfVol(roi);
  twk::doc::InPlaceChange change(set.GetDocument());
  change.Guard(layer);
  ResetLayerCache(layer);
  return VA_RoiPeelGrow(roi->frame, roi->Spc(), peel, grow, false, 1, nullptr, true);
}

bool MultipleZonesConcentricObjects(CDrawSet& set) {
  // Kept for the program's run: the number of zones offered is the last one entered.
  static VA_MZCO record;
  OperationEnd end(set.GetDocument(), true);
  CVol *first = nullptr, *second = nullptr;
  if (!set.GetTwoMarkedROIs(&first, &second)) return false;
  int zones = record.zones;
  if (!TW_SpecifyInt(L"Number of zones", &zones)) return false;
  record.zones = zones;
  record.method = 3;
  // FramePtr owns the label frame until FrameHandOff passes it to the new layer. A null result
  // ends the operation with nothing added.
  FramePtr labels(VA_ProduceMultipleZoneConcentricObjects(&record, first->frame, second->frame, true));
  if (!labels) return false;
  // The 50 here is the new layer's opacity.
  return set.AddResultLayer(true, true, nullptr, first, FrameHandOff(labels), 50, 1, int(set.NewRoiColor()));
}

bool MorphologyCloseContours2D(CDrawSet& set) {
  OperationEnd end(set.GetDocument(), false);
  CVol* roi = set.WorkVolRoiFirstMarked();
  if (!roi) return false;
  double distance = 1.0, steps = 1.0;
  if (!TW_SpecifyTwoDouble(L"", L"Close max distance (mm)", &distance, L"Number of steps", &steps)) return false;
  // Steps are rounded half up before the range check: 0.6 becomes 1 and is accepted, 0.4 becomes 0
  // and is refused. A NaN fails both comparisons, so the negated test refuses it as well.
  const double rounded = std::floor(steps + 0.5);
  if (!(rounded >= 1 && rounded <= 100)) {
    Named(L"CDrawSet::MorphologyCloseContours2D", L"Num steps should be within [0,100] range");
    return false;
  }
  CDrawVol* layer = set.GetLayerOfVol(roi);
  twk::doc::InPlaceChange change(set.GetDocument());
  change.Guard(layer);
  ResetLayerCache(layer);
  // Every slice of the ROI, 0 to D-1, is closed and filled.
  return VA_RoiContourSimpleClosureAndFill2D(roi->frame, roi->Spc(), distance, 0, roi->D() - 1, true);
}

bool DetectBodyMask(CDrawSet& set, bool /*unused*/, CDrawView* view, VA_BODYFORG& record) {
  OperationEnd end(set.GetDocument(), true);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol || !vol->frame) return false;
  if (!TW_AskBodyMaskParms(&record)) return false;
  // Without a view, time point 0 is used. Otherwise the view's time is clamped to the last one:
  // time 5 on a 3-point volume gives 2.
  const int t = view ? std::min(view->CurrentTime(), vol->frame->dim.t - 1) : 0;
  FramePtr mask(VA_DetectBodyForeground(&record, vol->frame, vol->Spc(), t, true));
  if (!mask) return false;
  return set.AddResultLayer(true, true, nullptr, vol, FrameHandOff(mask), -1, 0, int(set.NewRoiColor()));
}

bool GraspBodySegmentation(CDrawSet& set, CDrawView* view) {
  OperationEnd end(set.GetDocument(), true);  // the panel shows the layer's new name
  // The record is local, so each run starts from these GRASP values, and the prompt in
  // DetectBodyMask can change them only for this run.
  VA_BODYFORG record;
  record.mode = 0;
  record.bodyRadius = 200.0;
  record.relativeThreshold = 0.0005;
  record.peelGrow = 0.0;
  record.peelGrowApplied = 0.0;
  record.passes = 3;
  const int before = set.NumLayers();
  if (!DetectBodyMask(set, false, view, record)) return false;
  // Success is also required to have added a layer. Only then is the last layer taken to be the
  // new mask and renamed.
  if (set.NumLayers() <= before) return false;
  CVol* mask = set.GetLayerVol(set.NumLayers() - 1);
  if (mask) mask->name = L"whole body GRASP ROI";
  return true;
}

}  // namespace twk::roiops
