// ROI measurements: distances between ROIs, overlap, surface distances and the surface-wave map.
#include <cmath>
#include <vector>

#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "CurveViewer.h"
#include "Prompts.h"
#include "RoiMeasurements.h"
#include "RoiOperationFrame.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/ValueText.h"
#include "roi/RoiComponents.h"
#include "filters/DistanceMaps.h"
#include "roi/RoiDistance.h"
#include "volume/Frame.h"

namespace twk::roiops {

namespace {

// Exactly two marked ROI layers, else the operation's own "Two ROIs are required".
bool twoRois(CDrawSet& set, const wchar_t* operation, CVol** a, CVol** b) {
  // The count is checked first, so that more or fewer than two marked ROIs are reported under the
  // operation's own name; GetTwoMarkedROIs then fills a and b.
  if (set.NumMarkedRoiLayers() != 2) {
    Named(operation, L"Two ROIs are required");
    return false;
  }
  return set.GetTwoMarkedROIs(a, b);
}

// Both ROIs hold voxels; an empty one is named ("<layer> - ROI is empty").
bool bothHoldVoxels(const CVol* a, const CVol* b) {
  // VA_CheckRoiIsEmpty is true for an empty ROI, and the && skips checking b when a is already
  // empty, so only one ROI is named.
  return !VA_CheckRoiIsEmpty(true, a->frame, nullptr, nullptr, a->name) &&
         !VA_CheckRoiIsEmpty(true, b->frame, nullptr, nullptr, b->name);
}

// Counts the ROI voxels of the first time point and compares them with W*H*D in 64 bits
// (2048*2048*1024 is already 2^32). It is false when the count call fails.
bool fillsTheVolume(const CVol* roi) {
  int64_t n = 0;
  return VA_RoiNumVox(roi->frame, 0, -1, &n) && n == int64_t(roi->W()) * roi->H() * roi->D();
}

}  // namespace

bool RoiMassCenterDistance(CDrawSet& set) {
  OperationEnd end(set.GetDocument(), false);
  CVol *a = nullptr, *b = nullptr;
  if (!twoRois(set, L"CDrawSet::RoiMassCenterDistance", &a, &b) || !bothHoldVoxels(a, b)) return false;
  DPOINT3D ca, cb;
  // Both centres are taken at time point 0, in voxel units.
  if (!VA_RoiGetMassCenter(a->frame, 0, &ca) || !VA_RoiGetMassCenter(b->frame, 0, &cb)) return false;
  // The voxel offsets are scaled by a's voxel sizes for both ROIs: an offset of 2 voxels in x with
  // Vx 0.5 gives 1.0.
  const double dx = (ca.x - cb.x) * a->Vx(), dy = (ca.y - cb.y) * a->Vy(), dz = (ca.z - cb.z) * a->Vz();
  PR_DisplayDoubleValue(L"ROI mass center distance", std::sqrt(dx * dx + dy * dy + dz * dz));
  return true;
}

bool MeasureDICE_SelectSlices(CDrawSet& set, CDrawView* view, DiceSliceRange& range) {
  OperationEnd end(set.GetDocument(), false);
  const wchar_t* name = L"CDrawSet::MeasureDICE_SelectSlices";
  CVol *a = nullptr, *b = nullptr;
  if (!twoRois(set, name, &a, &b)) return false;
  // A 0..0 range means the range was never set, so it defaults to slices 1 through a's depth.
  if (range.start == 0 && range.end == 0) {
    range.start = 1;
    range.end = a->D();
  }
  int start = range.start, stop = range.end;
  if (!TW_SpecifyTwoInt(L"Specify slices", L"start", &start, L"end", &stop)) return false;
  // The typed values are kept in the caller's range before they are checked, so the next prompt
  // offers them again even when they are refused.
  range.start = start;
  range.end = stop;
  const int depth = a->D();
  // Slices are 1-based and inclusive: with a depth of 40, 0..10, 5..41 and 8..3 are all refused.
  if (start < 1 || start > depth || stop < 1 || stop > depth || stop < start) {
    Named(name, L"Invalid slice selection");
    return false;
  }
  const int t = view ? view->CurrentTime() : 0;
  double dice = 0;
  // The 1-based slices become 0-based (5..10 is passed as 4..9), and each ROI's effT maps the
  // view's time to its own.
  if (!VA_MeasureDICE(a->frame, a->effT(t), b->frame, b->effT(t), start - 1, stop - 1, &dice, nullptr, nullptr))
    return false;
  twk::doc::information(FmtStr(L"DICE coefficient on slices [%u,%u] = %e", unsigned(start), unsigned(stop), dice));
  return true;
}

bool RoiHausdorffDistance(CDrawSet& set, bool edgeBased) {
  const wchar_t* where = L"CDrawSet::RoiHausdorffDistance";
  OperationEnd end(set.GetDocument(), false);
  CVol *a = nullptr, *b = nullptr;
  if (!twoRois(set, where, &a, &b) || !bothHoldVoxels(a, b)) return false;
  // An ROI that fills the volume has no edge inside it.
  if (edgeBased && (fillsTheVolume(a) || fillsTheVolume(b))) {
    Named(where, L"ROI fills the whole volume: it has no edge");
    return false;
  }
  double hausdorff = 0, average = 0;
  // A failed measurement is reported under the operation's name, and no result is shown.
  if (!VA_HausfdoffDist(edgeBased, a->frame, b->frame, a->Spc(), &hausdorff, &average)) {
    Named(where, L"The distance between the ROIs could not be measured");
    return false;
  }
  twk::doc::information(FmtStr(L"Hausdorff distance = %8.3lf mm\nAverage distance=%8.3lf mm", hausdorff, average));
  return true;
}

bool RoiSurfaceWaveDistance(CDrawSet& set, bool inside, bool outside) {
  OperationEnd end(set.GetDocument(), false);
  CVol* roi = RoiOperand(&set);
  if (!roi) return false;
  FramePtr distances(VA_RoiWaveDistance_x100(roi->frame, roi->Spc(), inside, outside, true));
  if (!distances) return false;
  const bool ok = set.AddResultLayer(false, false, L"surface wave distance", roi, FrameHandOff(distances), -1, 0, -1);
  // The new distance layer becomes the active one only when it was added.
  if (ok) set.SetActiveLayerLast();
  return ok;
}

bool RoiRingProfiles(CDrawSet& set) {
  CVol *vol = nullptr, *roi = nullptr;
  // Both a scalar volume and an ROI are required; a failed lookup or a missing one stops the
  // operation.
  if (!set.WorkVolSIandROI(true, false, true, &vol, &roi) || !vol || !roi) return false;
  int step = 1;
  if (!TW_SpecifyInt(L"Layer step (vox)", &step)) return false;
  // The five outputs are filled by the profile call in the row order below: mean, stdev, skew,
  // kurtosis, median, each with count values.
  double* stats[5] = {};
  int count = 0;
  if (!VA_RoiGetPeelProfile(vol->frame, 0, roi->frame, step, &stats[0], &stats[1], &stats[2], &stats[3], &stats[4],
                            &count, true)) {
    for (double*& p : stats) pf_free(&p);
    return false;
  }
  // One row per statistic, one tab-separated column per ring, copied for a spreadsheet.
  const wchar_t* rowNames[5] = {L"Mean", L"Stdev", L"Skew", L"Kurt", L"Median"};
  CString text;
  for (int r = 0; r < 5; ++r) {
    text += rowNames[r];
    for (int k = 0; k < count; ++k) text += FmtStr(L"\t %8.5lf", stats[r][k]);
    text += L"\n";
  }
  PR_CopyStrToClipboard(static_cast<const wchar_t*>(text));
  // The x axis is the ring index 0 through count-1; only the mean and stdev curves are plotted.
  std::vector<double> ring(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) ring[size_t(k)] = k;
  const double* curves[2] = {stats[0], stats[1]};
  TW_CURVEVIEWER viewer;
  viewer.title = L"ROI concentric Ring Profiles";
  viewer.valueName = L"Mean";
  viewer.argName = L"LayerInx";
  viewer.curves = curves;
  viewer.count = 2;
  viewer.x = ring.data();
  viewer.n = count;
  // With no rings the text holds just the row names and no viewer opens.
  if (count > 0) TW_DlgViewCurves(viewer);
  for (double*& p : stats) pf_free(&p);
  return true;
}

}  // namespace twk::roiops
