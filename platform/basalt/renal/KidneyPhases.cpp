/*
 * Splits a kidney into cortex and medulla by the ratio of two contrast phases, and builds the
 * ratio map that a threshold split starts from. Both public functions check their frames, take the
 * kidney's box from the ROI's bounding rectangles, and read the phases' values and the kidney mask
 * over that box into flat grids of one layout, so that index i means the same voxel in each. A
 * voxel-wise ratio, void where the divisor is undefined or not positive, is thresholded over the
 * kidney's defined voxels. The threshold then either sorts the kidney into two new ROI frames or
 * is handed back beside a real frame holding the ratios.
 */
#include "renal/KidneyPhases.h"

#include <algorithm>
#include <cmath>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "filters/BiasField.h"
#include "filters/Filters.h"
#include "renal/KidneyRecords.h"
#include "renal/RenalGrids.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

using twk::renal::Grid;
using twk::renal::Mask;

namespace {

// Always returns false, so that callers can report and leave in one statement.
bool fail(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::showNamedError(name, text);
  return false;
}

// The time dimension is left out: frames with different numbers of time points still match.
bool sameGrid(const DIM3D& a, const DIM3D& b) { return a.w == b.w && a.h == b.h && a.d == b.d; }

// The kidney's voxel box at time point t; false when it is empty there.
bool kidneyBox(const FRAME* roi, int t, RECT3D* box) {
  // The holder owns the per-time-point array of bounding rectangles; a negative x0 marks a time
  // point whose ROI is empty.
  twk::PfHolder<RECT3D> boxes(VA_RoiBoundRect(roi));
  const bool found = boxes && boxes[t].x0 >= 0;
  if (found) *box = boxes[t];
  return found;
}

// The two-class Otsu threshold of the values over the mask, on 256 bins over their 1st to 99th
// percentile (values outside it count at its ends), so that a few extreme ratios do not squeeze
// the classes into a few bins.
bool robustOtsu(std::vector<double> values, const Mask& mask, double* threshold) {
  // values arrives by copy, so the clamping below leaves the caller's ratios as they were.
  // Example: with the 1st and 99th percentiles at 0.5 and 2.0, a ratio of 40 counts as 2.0, and
  // the 256 bins are each about 0.006 wide rather than spread up to 40.
  double low = 0, high = 0;
  if (!twk::renal::percentile(values, &mask, 1.0, &low) || !twk::renal::percentile(values, &mask, 99.0, &high))
    return false;
  for (double& v : values)
    if (!twk::isUndefinedReal(v)) v = std::clamp(v, low, high);
  return twk::renal::otsuThreshold(values, &mask, 256, threshold);
}

// One opening of a voxel (peel and grow by a distance of one voxel).
bool openOnce(Mask& mask, const Grid& g, bool show) {
  // Unit spacing makes the distance one voxel along each axis, whatever the volume's millimetre
  // spacing.
  const SPC unit{1, 1, 1};
  return twk::renal::peel(mask, g, unit, 1.0, show) && twk::renal::grow(mask, g, unit, 1.0, show);
}

}  // namespace

bool VA_SegmentCtxMdl_FromArterEqilib(const FRAME* equilibrium, const DIM3D* equilibriumDims, int equilibriumT,
                                      const FRAME* volume, const DIM3D* volumeDims, int arterialT, const FRAME* roi,
                                      const DIM3D* roiDims, int roiT, FRAME** cortex, FRAME** medulla, bool show) {
  const wchar_t* name = L"VA_SegmentCtxMdl_FromArterEqilib";
  if (!equilibrium || !equilibrium->data || !volume || !volume->data || !roi || !roi->data || roi->type != FRM_ROI ||
      !cortex || !medulla)
    return fail(name, L"Volumes and ROI are required", show);
  if (!sameGrid(equilibrium->dim, volume->dim) || !sameGrid(roi->dim, volume->dim) ||
      (equilibriumDims && !sameGrid(*equilibriumDims, equilibrium->dim)) ||
      (volumeDims && !sameGrid(*volumeDims, volume->dim)) || (roiDims && !sameGrid(*roiDims, roi->dim)))
    return fail(name, L"Volumes and ROI of equal dimensions are expected", show);
  if (equilibriumT < 0 || equilibriumT >= equilibrium->dim.t || arterialT < 0 || arterialT >= volume->dim.t ||
      roiT < 0 || roiT >= roi->dim.t)
    return fail(name, L"Invalid time index", show);
  RECT3D box;
  if (!kidneyBox(roi, roiT, &box)) return fail(name, L"ROI is empty", show);
  const Grid g = twk::renal::gridOf(box);
  // The mask, a and e share the box's grid, so index i is the same voxel in each.
  const Mask kidney = twk::renal::readMask(roi, roiT, box);
  const std::vector<double> a = twk::renal::readValues(volume, arterialT, box);
  const std::vector<double> e = twk::renal::readValues(equilibrium, equilibriumT, box);
  // These fail without a message.
  if (kidney.empty() || a.empty() || e.empty()) return false;
  // The ratio is left void where either phase is undefined or the equilibrium signal is zero or
  // negative.
  std::vector<double> ratio(a.size(), VOID_VALUE);
  for (size_t i = 0; i < ratio.size(); ++i)
    if (!twk::isUndefinedReal(a[i]) && !twk::isUndefinedReal(e[i]) && e[i] > 0) ratio[i] = a[i] / e[i];
  // Kidney voxels with a void ratio are kept out of the threshold, but the loop below still puts
  // them in the medulla.
  Mask defined = kidney;
  for (size_t i = 0; i < defined.size(); ++i)
    if (twk::isUndefinedReal(ratio[i])) defined[i] = 0;
  double threshold = 0;
  if (!robustOtsu(ratio, defined, &threshold)) return fail(name, L"The kidney's phases do not differ", show);
  // c and m start empty and between them cover every kidney voxel exactly once before the
  // openings.
  Mask c(kidney.size(), 0), m(kidney.size(), 0);
  for (size_t i = 0; i < kidney.size(); ++i) {
    if (!kidney[i]) continue;
    if (defined[i] && ratio[i] >= threshold) c[i] = 1;
    else m[i] = 1;
  }
  // The openings run after the split, so a voxel that either opening removes ends up in neither
  // tissue.
  if (!openOnce(c, g, show) || !openOnce(m, g, show)) return false;
  FramePtr cortexRoi(twk::renal::maskToRoi(c, box, roi->dim));
  FramePtr medullaRoi(twk::renal::maskToRoi(m, box, roi->dim));
  if (!cortexRoi || !medullaRoi) return fail(name, L"Not enough memory", show);
  *cortex = cortexRoi.release();
  *medulla = medullaRoi.release();
  return true;
}

FRAME* VA_SegmentByThreshold(const VA_SPLITTHRPARMS* parms, const FRAME* volume, const SPC* spc,
                             const DIM3D* volumeDims, const FRAME* roi, const DIM3D* roiDims, int arterial,
                             int equilibrium, double scale, double* threshold, bool show) {
  const wchar_t* name = L"VA_SegmentByThreshold";
  if (!parms || !volume || !volume->data || !roi || !roi->data || roi->type != FRM_ROI || !threshold) {
    fail(name, L"Volume and ROI are required", show);
    return nullptr;
  }
  if (!sameGrid(roi->dim, volume->dim) || (volumeDims && !sameGrid(*volumeDims, volume->dim)) ||
      (roiDims && !sameGrid(*roiDims, roi->dim))) {
    fail(name, L"Volume and ROI of equal dimensions are expected", show);
    return nullptr;
  }
  // The time points arrive 1-based; 0 or a value beyond the volume is rejected.
  const int ta = arterial - 1, te = equilibrium - 1;
  if (ta < 0 || ta >= volume->dim.t || te < 0 || te >= volume->dim.t) {
    fail(name, L"Invalid time index", show);
    return nullptr;
  }
  // An ROI with a time point for each phase is read at the arterial one; an ROI with fewer is read
  // at its first.
  const int roiT = roi->dim.t > ta ? ta : 0;
  RECT3D kidneyRect;
  if (!kidneyBox(roi, roiT, &kidneyRect)) {
    fail(name, L"ROI is empty", show);
    return nullptr;
  }
  // The box of the work: the kidney grown by the smoothing's reach.
  const SPC s = spc ? *spc : SPC{};
  // The extra voxel keeps the smoothing's reach inside the crop. Example: radius 2 gives a reach
  // of 3; without smoothing the reach is 1.
  const int reach = parms->smooth ? int(std::ceil(std::max(0.0, parms->smoothing.radius))) + 1 : 1;
  RECT3D box{kidneyRect.x0 - reach, kidneyRect.y0 - reach, kidneyRect.z0 - reach,
             kidneyRect.x1 + reach, kidneyRect.y1 + reach, kidneyRect.z1 + reach};
  twk::renal::clipBox(&box, volume->dim);
  // Every time point is cropped, since the N3 and smoothing steps need both phases over the same
  // box.
  const RECT4D phases{box.x0, box.y0, box.z0, box.x1, box.y1, box.z1, 0, volume->dim.t - 1};
  FramePtr work(VA_VolCrop(volume, &phases, show));
  if (!work) return nullptr;
  // The slice count is taken after clipping, so a kidney at the volume's top or bottom may lose
  // its N3 correction.
  if (parms->n3Correction && box.z1 - box.z0 + 1 >= 4) {
    VA_N3PARM n3 = parms->n3;
    // Only the corrected volume is wanted from N3, and its field comes from the arterial time
    // point ta.
    n3.dynamicField = 0;
    n3.outputBiasField = 0;
    FramePtr corrected(VA_N3padded(work.get(), nullptr, &s, ta, &n3, show));
    if (!corrected) return nullptr;
    work = std::move(corrected);
  }
  if (parms->smooth) {
    FramePtr smoothed(VA_VolSmoothWithROI(&parms->smoothing, work.get(), -1, nullptr, &s, false, show));
    if (!smoothed) return nullptr;
    work = std::move(smoothed);
  }
  // The work frame covers exactly the clipped box, so its whole grid matches the kidney mask read
  // over box below.
  const RECT3D inWork = twk::renal::wholeBox(work->dim);
  const std::vector<double> a = twk::renal::readValues(work.get(), ta, inWork);
  const std::vector<double> e = twk::renal::readValues(work.get(), te, inWork);
  const Mask kidney = twk::renal::readMask(roi, roiT, box);
  if (a.empty() || e.empty() || kidney.empty()) return nullptr;
  std::vector<double> source(a.size(), VOID_VALUE);
  for (size_t i = 0; i < source.size(); ++i)
    if (!twk::isUndefinedReal(a[i]) && !twk::isUndefinedReal(e[i]) && a[i] > 0) source[i] = scale * e[i] / a[i];
  Mask defined = kidney;
  for (size_t i = 0; i < defined.size(); ++i)
    if (twk::isUndefinedReal(source[i])) defined[i] = 0;
  if (twk::renal::countSet(defined) == 0) {
    fail(name, L"ROI is empty", show);
    return nullptr;
  }
  if (parms->initialSegmentation == 1) {
    double low = 0, high = 0;
    // Percentiles 0 and 100 are the smallest and largest defined values. Example: a source from
    // 0.8 to 1.6 gives a threshold of 1.2.
    twk::renal::percentile(source, &defined, 0.0, &low);
    twk::renal::percentile(source, &defined, 100.0, &high);
    *threshold = 0.5 * (low + high);
  } else if (!robustOtsu(source, defined, threshold)) {
    // A kidney of one value: the split starts at that value.
    twk::renal::percentile(source, &defined, 50.0, threshold);
  }
  // Outside the box the frame keeps VOID_VALUE; inside it takes the source, so the caller sees the
  // ratio only around the kidney.
  FramePtr out(VA_VolCreateUniform(FRM_REAL, DIM3D{volume->dim.w, volume->dim.h, volume->dim.d, 1}, VOID_VALUE));
  if (!out || !VA_VolSetBox(out.get(), 0, &box, source.data(), 64)) {
    fail(name, L"Not enough memory", show);
    return nullptr;
  }
  return out.release();
}
