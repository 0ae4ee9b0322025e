// Signal levels inside a mask: medians, scaling, signal change and calibration by a mask.

#include "volops/SignalCalibration.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "TwkUi.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::VoxelElem;

// Shows the named error only when show is set, and always returns false, so callers can return its
// result directly.
bool fail(bool show, const wchar_t* function, const wchar_t* why) {
  if (show) twk::showNamedError(function, why);
  return false;
}

bool validFrame(const FRAME* f) { return f && f->data && twk::voxelElemOf(f) != VoxelElem::Invalid; }

// Compares only width, height and depth. Callers check time points separately.
bool sameGrid(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

// The mask must be a bit ROI on the same grid, with either one time point shared by all, or one
// per time point of the frame.
bool maskFits(const FRAME* frame, const FRAME* roi) {
  return validFrame(roi) && roi->type == FRM_ROI && sameGrid(frame, roi) && (roi->dim.t == 1 || roi->dim.t == frame->dim.t);
}

// The defined voxels of time point t inside the ROI, gathered slice by slice in parallel and
// joined in slice order.
std::vector<double> voxelsInside(const FRAME* frame, int t, const FRAME* roi) {
  const DIM3D& d = frame->dim;
  // Each slice gets its own vector, filled by exactly one task, so no locking is needed. Joining
  // them in slice order makes the result independent of scheduling.
  std::vector<std::vector<double>> slices(size_t(d.d));
  const int64_t rt = roi->dim.t == 1 ? 0 : t;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, d.d), [&](const tbb::blocked_range<int64_t>& r) {
    // A line buffer is reused across every line a task reads.
    std::vector<double> line;
    for (int64_t z = r.begin(); z != r.end(); ++z) {
      std::vector<double>& out = slices[size_t(z)];
      for (int64_t y = 0; y < d.h; ++y) {
        const uint8_t* bits = twk::frameLine(roi, y, z, rt);
        twk::lineToDoubles(frame, y, z, t, line);
        // A voxel is kept only when its mask bit is set and its value is defined.
        for (int64_t x = 0; x < d.w; ++x)
          if (twk::getBit(bits, x) && !twk::isUndefinedReal(line[size_t(x)])) out.push_back(line[size_t(x)]);
      }
    }
  });
  // The total is summed first so the joined vector is reserved once.
  size_t n = 0;
  for (const auto& s : slices) n += s.size();
  std::vector<double> all;
  all.reserve(n);
  for (const auto& s : slices) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// Floating-point voxels are multiplied, leaving undefined ones alone. Integer voxels are rounded
// half up and clamped to [0, top].
template <class T>
void scaleLine(T* line, int64_t w, double factor) {
  for (int64_t x = 0; x < w; ++x) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!twk::isUndefinedReal(line[x])) line[x] = T(line[x] * factor);
    } else {
      // The 32-bit void value is skipped so that it stays void after scaling.
      if (sizeof(T) == 4 && line[x] == VOID_INT_VALUE) continue;
      // The largest value the width holds that is not the void value.
      constexpr double top = sizeof(T) == 4 ? double(VOID_INT_VALUE - 1) : double(std::numeric_limits<T>::max());
      // Example: 200 times 1.5 rounds to 300 and clamps to 255 in 8 bits. Any negative product
      // clamps to 0.
      const double v = std::floor(double(line[x]) * factor + 0.5);
      line[x] = v <= 0.0 ? T(0) : v >= top ? T(top) : T(v);
    }
  }
}

}  // namespace

bool VA_RoiGetVoxelsMedian(const FRAME* frame, int t, const FRAME* roi, double* median, bool show) {
  const wchar_t* const name = L"VA_RoiGetVoxelsMedian";
  if (!median) return false;
  if (!validFrame(frame) || frame->type == FRM_ROI) return fail(show, name, L"Invalid volume");
  if (!maskFits(frame, roi)) return fail(show, name, L"ROI of the volume's dimensions is required");
  if (t < 0 || t >= frame->dim.t) return fail(show, name, L"Invalid time point");
  std::vector<double> values = voxelsInside(frame, t, roi);
  // This fails both when the mask is empty and when every voxel inside it is undefined.
  if (values.empty()) return fail(show, name, L"ROI is empty");
  const size_t half = values.size() / 2;
  // After nth_element, values[half] holds its sorted value, and everything before it is no larger.
  // For an even count, the largest of those is the lower middle. Example: {1,4,2,3} gives 3 and 2,
  // so the median is 2.5.
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(half), values.end());
  double m = values[half];
  if (values.size() % 2 == 0) m = 0.5 * (m + *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(half)));
  *median = m;
  return true;
}

bool VA_VolMul(FRAME* frame, double factor, bool show) {
  const wchar_t* const name = L"VA_VolMul";
  if (!validFrame(frame) || frame->type == FRM_ROI) return fail(show, name, L"Invalid volume");
  // A factor of zero is allowed. Only non-finite factors are refused.
  if (!std::isfinite(factor)) return fail(show, name, L"Invalid factor");
  const DIM3D& d = frame->dim;
  const VoxelElem e = twk::voxelElemOf(frame);
  // Work is split over (z, t) pairs, with z running fastest, and every line is scaled in place.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.d) * d.t), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t s = r.begin(); s != r.end(); ++s) {
      const int64_t z = s % d.d, t = s / d.d;
      for (int64_t y = 0; y < d.h; ++y) {
        uint8_t* line = twk::frameLine(frame, y, z, t);
        switch (e) {
          case VoxelElem::U8: scaleLine(line, d.w, factor); break;
          case VoxelElem::U16: scaleLine(reinterpret_cast<uint16_t*>(line), d.w, factor); break;
          case VoxelElem::U32: scaleLine(reinterpret_cast<uint32_t*>(line), d.w, factor); break;
          case VoxelElem::F64: scaleLine(reinterpret_cast<double*>(line), d.w, factor); break;
          // Bit frames are refused above, so the default case writes nothing.
          default: break;
        }
      }
    }
  });
  return true;
}

FRAME* VA_ArithmOperation(int op, const FRAME* a, const FRAME* b, bool show) {
  const wchar_t* const name = L"VA_ArithmOperation";
  if (op != VA_ARITHM_SIGNAL_CHANGE) {
    fail(show, name, L"Unknown operation");
    return nullptr;
  }
  if (!validFrame(a) || !validFrame(b) || a->type == FRM_ROI || b->type == FRM_ROI || !sameGrid(a, b) ||
      a->dim.t != b->dim.t) {
    fail(show, name, L"Two volumes of equal dimensions are required");
    return nullptr;
  }
  // The FramePtr frees the output on every early return. Only the final release hands it to the
  // caller.
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, a->dim, false));
  if (!out) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  const DIM3D& d = a->dim;
  FRAME* o = out.get();
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.d) * d.t), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double> la, lb;
    for (int64_t s = r.begin(); s != r.end(); ++s) {
      const int64_t z = s % d.d, t = s / d.d;
      for (int64_t y = 0; y < d.h; ++y) {
        twk::lineToDoubles(a, y, z, t, la);
        twk::lineToDoubles(b, y, z, t, lb);
        double* dst = reinterpret_cast<double*>(twk::frameLine(o, y, z, t));
        for (int64_t x = 0; x < d.w; ++x) {
          const double va = la[size_t(x)], vb = lb[size_t(x)];
          // The percent change is taken from a to b. Example: a=200 and b=250 give 25. The result
          // is void where either value is undefined or a is not above 0, NaN included.
          dst[x] = (twk::isUndefinedReal(va) || twk::isUndefinedReal(vb) || !(va > 0.0)) ? VOID_VALUE : (vb - va) / va * 100.0;
        }
      }
    }
  });
  return out.release();
}

bool VA_CalibrateSignalByMask(CVol* const* vols, int count, const CVol* reference, const CVol* mask, bool show) {
  const wchar_t* const name = L"VA_CalibrateSignalByMask";
  if (!vols || count < 1 || !reference || !reference->frame || !mask || !mask->frame)
    return fail(show, name, L"Invalid arguments");
  double target = 0;
  // The target is the reference's median inside the mask at time point 0, so the mask must fit the
  // reference's grid.
  if (!VA_RoiGetVoxelsMedian(reference->frame, 0, mask->frame, &target, show)) return false;
  if (!(target > 0.0)) return fail(show, name, L"Reference median in the mask is not positive");
  // Each volume is scaled so its own median at time 0 becomes the target. Example: target 500 and
  // own 250 give a factor of 2. Null entries and ROI frames are skipped.
  for (int i = 0; i < count; ++i) {
    CVol* vol = vols[i];
    if (!vol || !vol->frame || vol->frame->type == FRM_ROI) continue;
    double own = 0;
    // A failure stops the loop at this volume, and the volumes already scaled stay scaled.
    if (!VA_RoiGetVoxelsMedian(vol->frame, 0, mask->frame, &own, show)) return false;
    if (!(own > 0.0)) return fail(show, name, L"Median in the mask is not positive");
    // The reference itself is recognised by pointer and left as it is.
    if (vol != reference && !VA_VolMul(vol->frame, target / own, show)) return false;
  }
  return true;
}
