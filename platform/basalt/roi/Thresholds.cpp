/*
 * Builds ROI masks and thresholds from one time point of a signal frame. The signal-to-gradient
 * mask and the local Otsu ROI read voxels through the twk accessors and work slice by slice under
 * TBB; both rely on validTimePoint and the void test. The local Otsu path quantises each slice to
 * 256 levels, slides a SlidingHistogram along every line and asks otsuLevelIn for the level at
 * each voxel. The two histogram-segmentation functions build a one-time-point mask and take its
 * range with VA_VolMinMax. They histogram it with VA_VolCalcRoiInfo and map VA_SegHist's bin cuts
 * back to values as lo + cut * (hi - lo) / bins. VA_ThresholdVol only clears bits in two ROI
 * frames that the caller owns.
 */
#include "roi/Thresholds.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "ops/VolumeOps.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Nothing is shown when show is false, but the caller still returns its failure value.
void report(const wchar_t* name, const CString& text, bool show) {
  if (show) twk::showNamedError(name, text);
}

bool validTimePoint(const FRAME* frame, int t) {
  // Rejects a null frame or data, an invalid element type, and any t outside [0, dim.t). Every
  // entry point checks this before it reads a voxel.
  return frame && frame->data && twk::voxelElemOf(frame) != twk::VoxelElem::Invalid && t >= 0 && t < frame->dim.t;
}

// The voxel's value, NaN where it holds none (void, NaN or infinite).
double valueOrNaN(const FRAME* f, int x, int y, int z, int t) {
  const double v = twk::voxelValue(f, x, y, z, t);
  // With NaN as the one "no value" marker, diff can treat void neighbours and neighbours beyond
  // the grid alike with a single isnan test.
  return twk::isVoidVoxel(f, v) ? std::nan("") : v;
}

}  // namespace

namespace {

// The Otsu level of a histogram whose bins outside [first, last] are empty: the same sums and the
// same candidates as over all 256 bins (empty bins add nothing and leave a class empty), so the
// same level, for a fraction of the work when the occupied range is narrow.
int otsuLevelIn(const int32_t* histogram, int first, int last) {
  int64_t total = 0;
  double sumAll = 0;
  for (int i = first; i <= last; ++i) {
    total += histogram[i];
    sumAll += double(i) * histogram[i];
  }
  if (total == 0) return 0;
  int64_t below = 0;
  double sumBelow = 0, best = -1;
  int level = 0;
  // t is the first bin of the upper class, and below accumulates bins [first, t). Starting at
  // first + 1 leaves the first bin in the lower class.
  for (int t = first + 1; t <= last; ++t) {
    below += histogram[t - 1];
    sumBelow += double(t - 1) * histogram[t - 1];
    const int64_t above = total - below;
    // A split with an empty class is never a candidate. When one bin holds everything, no
    // candidate remains and level stays 0.
    if (below == 0 || above == 0) continue;
    const double m0 = sumBelow / double(below), m1 = (sumAll - sumBelow) / double(above);
    // This is w0 w1 (m0 - m1)^2 scaled by total^2, a constant factor that does not move the
    // maximum.
    const double between = double(below) * double(above) * (m0 - m1) * (m0 - m1);
    // The strict comparison keeps the first level on ties. For example, with bins 10 and 20
    // holding 2 each, every t from 11 to 20 gives 2 * 2 * 100 = 400, so the level is 11.
    if (between > best) {
      best = between;
      level = t;
    }
  }
  return level;
}

// A 256-bin histogram that knows its lowest and highest occupied bins.
struct SlidingHistogram {
  int32_t count[256] = {};
  // Holds one bit per bin across four 64-bit words. A bit is set exactly while count of that bin
  // is nonzero, and add and remove keep this true.
  uint64_t occupied[4] = {};

  void add(uint8_t level) {
    // The post-increment test sets the bit only on a 0 to 1 change.
    if (count[level]++ == 0) occupied[level >> 6] |= uint64_t(1) << (level & 63);
  }
  void remove(uint8_t level) {
    // The level must currently be counted; the caller only removes levels it added.
    if (--count[level] == 0) occupied[level >> 6] &= ~(uint64_t(1) << (level & 63));
  }
  int level() const {
    int first = -1, last = -1;
    // Scans upward to the lowest nonzero word. For example, occupied[1] with bit 3 set gives first
    // = 67.
    for (int w = 0; w < 4 && first < 0; ++w)
      if (occupied[w]) first = 64 * w + __builtin_ctzll(occupied[w]);
    for (int w = 3; w >= 0 && last < 0; --w)
      if (occupied[w]) last = 64 * w + 63 - __builtin_clzll(occupied[w]);
    // An empty histogram gives 0, so every level passes the caller's test.
    return first < 0 ? 0 : otsuLevelIn(count, first, last);
  }
};

}  // namespace

int VA_OtsuLevel256(const int32_t* histogram) { return otsuLevelIn(histogram, 0, 255); }

uint8_t* VA_VolSignalOverGradMask(const FRAME* frame, int t, double threshold) {
  if (!validTimePoint(frame, t)) return nullptr;
  const DIM3D& d = frame->dim;
  // One byte per voxel, z slowest, matching the index used below. It is allocated with pf_malloc
  // and returned to the caller.
  auto* mask = static_cast<uint8_t*>(pf_malloc(int64_t(d.w) * d.h * d.d));
  if (!mask) return nullptr;
  // Each task writes only the bytes of its own slices, so the tasks share no written state.
  tbb::parallel_for(tbb::blocked_range<int>(0, d.d), [&](const tbb::blocked_range<int>& r) {
    for (int z = r.begin(); z != r.end(); ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const double s = valueOrNaN(frame, x, y, z, t);
          // The difference along one axis over the neighbours that hold a value: central where both
          // do, one-sided where one does (at the grid's ends and at a mask's edge alike), 0 where
          // neither does.
          auto diff = [&](int dx, int dy, int dz, int n, int at) {
            // The at > 0 and at + 1 < n guards keep reads inside the grid, and NaN marks a
            // neighbour that is absent.
            const double below = at > 0 ? valueOrNaN(frame, x - dx, y - dy, z - dz, t) : std::nan("");
            const double above = at + 1 < n ? valueOrNaN(frame, x + dx, y + dy, z + dz, t) : std::nan("");
            const bool hasBelow = !std::isnan(below), hasAbove = !std::isnan(above);
            // For example, below = 10 and above = 14 give a central difference of 2.
            if (hasBelow && hasAbove) return (above - below) / 2.0;
            if (hasAbove) return above - s;
            if (hasBelow) return s - below;
            return 0.0;
          };
          bool keep = false;
          if (!std::isnan(s)) {
            const double gx = diff(1, 0, 0, d.w, x);
            const double gy = diff(0, 1, 0, d.h, y);
            // A single slice has no z neighbours, so the gradient is in-plane only.
            const double gz = d.d > 1 ? diff(0, 0, 1, d.d, z) : 0.0;
            const double gradient = std::sqrt(gx * gx + gy * gy + gz * gz);
            // For example, s = 50 and gradient = 10 are kept at threshold 4 (50 >= 40) but dropped
            // at threshold 6 (50 < 60). A threshold of 0 or less keeps every positive voxel.
            keep = s > 0 && s >= threshold * gradient;
          }
          mask[(int64_t(z) * d.h + y) * d.w + x] = keep ? 1 : 0;
        }
  });
  return mask;
}

FRAME* VA_LocalOtzuThresholdToROI(const VA_ADAPTIVETHR* record, const FRAME* frame, const SPC*, int t, bool show) {
  const wchar_t* name = L"VA_LocalOtzuThresholdToROI";
  // ROI frames are refused as input.
  if (!record || !validTimePoint(frame, t) || frame->type == FRM_ROI) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  // The negated test also refuses a NaN radius.
  if (!(record->radius >= 1)) {
    report(name, L"Radius should be at least 1", show);
    return nullptr;
  }
  double lo = 0, hi = 0;
  // One range over the whole time point, so every slice is quantised on the same scale.
  if (!VA_VolMinMax(frame, t, nullptr, &lo, &hi)) {
    report(name, L"No defined voxel", show);
    return nullptr;
  }
  const DIM3D& d = frame->dim;
  // A disk that reaches from every voxel of a slice to every other one covers the whole slice: any
  // larger radius gives the same disks, so the radius is bounded by the slice's diagonal.
  const int64_t reach = int64_t(std::ceil(std::hypot(double(d.w - 1), double(d.h - 1)))) + 1;
  // A fractional radius is floored (5.7 becomes 5). The cap keeps halfWidth and the disk loops
  // bounded by the slice.
  const int radius = int(std::min<double>(std::floor(record->radius), double(reach)));
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true));
  if (!roi) return nullptr;
  twk::ProgressGuard progress(L"Local Otsu threshold", show);
  // A constant time point gives scale 0, so every level is 0. For example, lo = 0 and hi = 1000
  // map v = 500 to lround(127.5) = 128.
  const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
  // Row dy of the disk covers x - hw to x + hw. The 1e-9 stops a perfect square from flooring one
  // short; for example, radius 5 and dy = 3 give sqrt(16) = 4.
  std::vector<int> halfWidth(size_t(2 * radius + 1));
  for (int dy = -radius; dy <= radius; ++dy)
    halfWidth[size_t(dy + radius)] =
        int(std::floor(std::sqrt(double(int64_t(radius) * radius - int64_t(dy) * dy)) + 1e-9));
  tbb::parallel_for(tbb::blocked_range<int>(0, d.d), [&](const tbb::blocked_range<int>& r) {
    // Each task allocates its buffers once and reuses them for all of its slices.
    std::vector<uint8_t> levels(size_t(d.w) * d.h), defined(size_t(d.w) * d.h);
    for (int z = r.begin(); z != r.end(); ++z) {
      // This ends only the current task; the stop is checked again after the loop, and the result
      // is discarded there.
      if (progress.Stopped()) return;
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const double v = twk::voxelValue(frame, x, y, z, t);
          const bool undefined = twk::isVoidVoxel(frame, v);
          levels[size_t(y) * d.w + x] = undefined ? 0 : uint8_t(std::clamp(std::lround((v - lo) * scale), 0L, 255L));
          defined[size_t(y) * d.w + x] = undefined ? 0 : 1;
        }
      // Undefined voxels are in no window's histogram and never in the ROI.
      auto add = [&](SlidingHistogram& histogram, size_t i) {
        if (defined[i]) histogram.add(levels[i]);
      };
      for (int y = 0; y < d.h; ++y) {
        // Each line starts from an empty histogram, and the full disk at x = 0 is built before
        // sliding.
        SlidingHistogram histogram;
        // The disk at x = 0.
        for (int dy = -radius; dy <= radius; ++dy) {
          const int yy = y + dy;
          if (yy < 0 || yy >= d.h) continue;
          const int hw = halfWidth[size_t(dy + radius)];
          // At x = 0 the left half of every disk row lies outside the slice, so columns run from 0
          // to min(hw, w - 1).
          for (int xx = 0; xx <= std::min(hw, d.w - 1); ++xx) add(histogram, size_t(yy) * d.w + xx);
        }
        uint8_t* line = twk::frameLine(roi.get(), y, z, 0);
        for (int x = 0; x < d.w; ++x) {
          if (x > 0) {
            // Slide by one: the left column of every row of the disk leaves, the right one enters.
            for (int dy = -radius; dy <= radius; ++dy) {
              const int yy = y + dy;
              if (yy < 0 || yy >= d.h) continue;
              const int hw = halfWidth[size_t(dy + radius)];
              // The disk at x - 1 covers x - 1 - hw to x - 1 + hw, so x - 1 - hw leaves and x + hw
              // enters. For example, hw = 2 and x = 5 give out = 2 and in = 7.
              const int out = x - 1 - hw, in = x + hw;
              // Only defined voxels are removed, mirroring add, so the histogram never counts a
              // voxel it did not take in.
              if (out >= 0 && defined[size_t(yy) * d.w + out]) histogram.remove(levels[size_t(yy) * d.w + out]);
              if (in < d.w) add(histogram, size_t(yy) * d.w + in);
            }
          }
          const size_t i = size_t(y) * d.w + x;
          // Short-circuiting means the level is computed only for defined voxels. A voxel at
          // exactly the Otsu level belongs to the upper class, and a window with a single level
          // yields 0, which sets every defined voxel.
          if (defined[i] && levels[i] >= histogram.level()) twk::setBit(line, x, true);
        }
      }
    }
  });
  // A stopped run discards its partial result, and FramePtr frees the ROI.
  if (progress.Stopped()) return nullptr;
  return roi.release();
}

bool VA_VolSegHistSingleThreshold(int method, const VA_BIMODALSPLIT* record, const FRAME* frame, const FRAME* roi,
                                  int t, double* threshold, bool show) {
  const wchar_t* name = L"VA_VolSegHistSingleThreshold";
  if (!validTimePoint(frame, t) || !threshold || (roi && (roi->type != FRM_ROI || !roi->data))) {
    report(name, L"Invalid parameters", show);
    return false;
  }
  // An ROI with several time points is read at time point t; any other ROI is read at time point
  // 0.
  const int maskT = roi && roi->dim.t > 1 ? t : 0;
  double lo = 0, hi = 0;
  FramePtr mask;
  if (roi) {
    mask.reset(PR_FrameCreate(FRM_ROI, 1, DIM3D{roi->dim.w, roi->dim.h, roi->dim.d, 1}, true));
    if (!mask) return false;
    // This is the size of one time point of the ROI, taken as consecutive blocks of lineBytes * h
    // * d bytes, so time point maskT starts at bytes * maskT.
    const size_t bytes = size_t(roi->lineBytes) * size_t(roi->dim.h) * size_t(roi->dim.d);
    std::copy_n(roi->data + bytes * size_t(maskT), bytes, mask->data);
  }
  // Fails when the mask holds no voxel with a value, or when the whole frame has none if there is
  // no ROI.
  if (!VA_VolMinMax(frame, t, mask.get(), &lo, &hi)) {
    report(name, L"ROI is empty", show);
    return false;
  }
  const int bins = 256;
  VA_ROIINFO info;
  uint64_t* histogram = VA_VolCalcRoiInfo(show, frame, t, mask.get(), 0, lo, hi, true, 1e60, bins, &info);
  if (!histogram) return false;
  // Two segments are requested. The threshold comes from the cut at index 1, the start bin of the
  // upper class.
  int* cuts = VA_SegHist(histogram, bins, method, 2, record, nullptr, nullptr, nullptr, nullptr, show);
  // The histogram is freed before cuts is checked, so it is released on both paths.
  pf_free(&histogram);
  if (!cuts) return false;
  // A constant range uses width 1 so the threshold stays at lo. For example, lo = 0, hi = 512 and
  // cuts[1] = 100 give 0 + 100 * 2 = 200.
  const double width = hi > lo ? (hi - lo) / bins : 1.0;
  *threshold = lo + cuts[1] * width;
  pf_free(&cuts);
  return true;
}

double* VA_VolSegHist(const FRAME* frame, const FRAME* roi, int t, int method, int segments,
                      const VA_BIMODALSPLIT* record, double voidValue, int bins, bool show) {
  const wchar_t* name = L"VA_VolSegHist";
  // At least two segments are required, and at least one bin per segment.
  if (!validTimePoint(frame, t) || segments < 2 || bins < segments ||
      (roi && (roi->type != FRM_ROI || !roi->data || roi->dim.w != frame->dim.w || roi->dim.h != frame->dim.h ||
               roi->dim.d != frame->dim.d))) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  // The ROI's voxels whose value is defined and not the void value.
  const DIM3D& d = frame->dim;
  const int maskT = roi && roi->dim.t > 1 ? t : 0;
  FramePtr mask(PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true));
  if (!mask) return nullptr;
  // Each z writes only its own slice's bits in the new mask.
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        if (roi && !twk::roiBit(roi, x, y, z, maskT)) continue;
        const double v = twk::voxelValue(frame, x, y, z, t);
        // v == v rejects NaN. Voxels holding voidValue are left out of the mask along with
        // undefined ones.
        if (v == v && v != voidValue && v != 1e60) twk::setRoiBit(mask.get(), x, y, z, 0, true);
      }
  });
  double lo = 0, hi = 0;
  if (!VA_VolMinMax(frame, t, mask.get(), &lo, &hi)) {
    report(name, L"ROI is empty", show);
    return nullptr;
  }
  VA_ROIINFO info;
  uint64_t* histogram = VA_VolCalcRoiInfo(show, frame, t, mask.get(), 0, lo, hi, true, 1e60, bins, &info);
  if (!histogram) return nullptr;
  int* cuts = VA_SegHist(histogram, bins, method, segments, record, nullptr, nullptr, nullptr, nullptr, show);
  pf_free(&histogram);
  if (!cuts) return nullptr;
  // Holds segments + 1 doubles. If the allocation fails, cuts is still freed and null is returned.
  auto* out = static_cast<double*>(pf_malloc(int64_t(segments + 1) * int64_t(sizeof(double))));
  const double width = hi > lo ? (hi - lo) / bins : 1.0;
  if (out)
    for (int s = 0; s <= segments; ++s) out[s] = s == segments ? hi : lo + cuts[s] * width;
  pf_free(&cuts);
  return out;
}

bool VA_ThresholdVol(const double* values, double threshold, FRAME* upper, FRAME* lower) {
  // The size of values is not checked here; it must hold w * h * d doubles for the frames' grid.
  if (!values || !upper || !lower || upper->type != FRM_ROI || lower->type != FRM_ROI || !upper->data ||
      !lower->data || upper->dim.w != lower->dim.w || upper->dim.h != lower->dim.h || upper->dim.d != lower->dim.d)
    return false;
  const DIM3D& d = upper->dim;
  tbb::parallel_for(tbb::blocked_range<int>(0, d.d), [&](const tbb::blocked_range<int>& r) {
    for (int z = r.begin(); z != r.end(); ++z)
      for (int y = 0; y < d.h; ++y) {
        uint8_t* up = twk::frameLine(upper, y, z, 0);
        uint8_t* low = twk::frameLine(lower, y, z, 0);
        // values are indexed x fastest, independent of the ROI's line layout.
        const double* v = values + (int64_t(z) * d.h + y) * d.w;
        for (int x = 0; x < d.w; ++x) {
          // Bits are only cleared, so upper and lower end up disjoint. For example, at threshold
          // 10 a value of exactly 10 stays in upper and leaves lower.
          if (v[x] >= threshold) twk::setBit(low, x, false);
          else twk::setBit(up, x, false);
        }
      }
  });
  return true;
}
