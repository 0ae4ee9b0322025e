// ROI volume curves and spirometry indices (see LungVolumes.h).
#include "dynamics/LungVolumes.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace {

// The volume linearly interpolated at time t (times ascending, t within them).
double volumeAt(const double* v, const double* times, int n, double t) {
  // upper_bound finds the first time above t; before the first time or at or after the last, the
  // end value is used. Times 0, 1, 2 with values 3, 5, 9 at t = 1.5 give j = 2, f = 0.5, so 7.
  const int j = int(std::upper_bound(times, times + n, t) - times);
  if (j <= 0) return v[0];
  if (j >= n) return v[n - 1];
  const double f = (t - times[j - 1]) / (times[j] - times[j - 1]);
  return v[j - 1] + f * (v[j] - v[j - 1]);
}

// Takes the vector by value and sorts it; an even count averages the middle pair. It is called
// only with a non-empty vector.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : 0.5 * (values[m - 1] + values[m]);
}

// Indices of the turning points of the curve, alternating peaks and troughs, found with the
// hysteresis h (VA_SpirometryCalculate); peak[k] tells which kind turning point k is.
void turningPoints(const double* v, int n, double h, std::vector<int>* points, std::vector<bool>* peak) {
  // Until the direction is known, both the running maximum and the running minimum are followed,
  // and the first to be left by more than h fixes the direction. With h = 1, the values 0, 2, 1.5,
  // 0.5 give a trough at 0, then a peak at index 1 when 0.5 arrives, and finally index 3 as a
  // trough at the end.
  int direction = 0;  // 0 not known yet, +1 rising (tracking a maximum), -1 falling (a minimum)
  int maxI = 0, minI = 0, extreme = 0;
  for (int i = 1; i < n; ++i) {
    if (direction == 0) {
      if (v[i] > v[maxI]) maxI = i;
      if (v[i] < v[minI]) minI = i;
      if (v[i] - v[minI] > h) {
        points->push_back(minI);
        peak->push_back(false);
        direction = +1;
        extreme = i;
      } else if (v[maxI] - v[i] > h) {
        points->push_back(maxI);
        peak->push_back(true);
        direction = -1;
        extreme = i;
      }
    } else if (direction > 0) {
      if (v[i] > v[extreme]) {
        extreme = i;
      } else if (v[extreme] - v[i] > h) {
        points->push_back(extreme);
        peak->push_back(true);
        direction = -1;
        extreme = i;
      }
    } else {
      if (v[i] < v[extreme]) {
        extreme = i;
      } else if (v[i] - v[extreme] > h) {
        points->push_back(extreme);
        peak->push_back(false);
        direction = +1;
        extreme = i;
      }
    }
  }
  // The running extreme at the end is a turning point when the curve reached it far enough.
  if (direction != 0 && !points->empty() && std::fabs(v[extreme] - v[points->back()]) > h) {
    points->push_back(extreme);
    peak->push_back(direction > 0);
  }
}

}  // namespace

double* VA_RoiVolumeCurve(const FRAME* roi, const SPC& spc) {
  // Only 1-bit ROI frames with data are counted.
  if (!roi || roi->type != FRM_ROI || roi->bpv != 1 || !roi->data) return nullptr;
  const DIM3D& d = roi->dim;
  // Each (slice, time) pair is counted independently in parallel. Flat index s maps to slice s %
  // d.d and time s / d.d, and each task writes only its own entry.
  const int64_t slices = int64_t(d.d) * d.t;
  std::vector<int64_t> perSlice(size_t(slices), 0);
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, slices), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t s = r.begin(); s < r.end(); ++s) {
      int64_t n = 0;
      for (int y = 0; y < d.h; ++y) n += twk::roiLineCount(twk::frameLine(roi, y, s % d.d, s / d.d), d.w);
      perSlice[size_t(s)] = n;
    }
  });
  auto* curve = static_cast<double*>(pf_malloc(int64_t(d.t) * int64_t(sizeof(double))));
  if (!curve) return nullptr;
  const double voxel = spc.x * spc.y * spc.z;
  for (int t = 0; t < d.t; ++t) {
    int64_t count = 0;
    for (int z = 0; z < d.d; ++z) count += perSlice[size_t(int64_t(t) * d.d + z)];
    // For example, 1000 voxels at 1 x 1 x 2.5 mm give 2500 mm3.
    curve[t] = double(count) * voxel;
  }
  return curve;
}

double* CVol::GetRoiVolumeCurve() const { return VA_RoiVolumeCurve(frame, spc); }

bool VA_SpirometryCalculate(const double* v, const double* times, int n, double* fvc, double* fev1, double* tidal) {
  if (!v || !times || n < 2) return false;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]) || !std::isfinite(times[i])) return false;
    if (i > 0 && !(times[i] > times[i - 1])) return false;
  }
  const auto [lo, hi] = std::minmax_element(v, v + n);
  // The forced vital capacity is the full range of the curve.
  const double capacity = *hi - *lo;

  double largestDrop = 0;
  for (int i = 0; i + 1 < n; ++i) {
    // Only points at least as high as their predecessor and strictly above their successor start a
    // fall. The fall is measured over 1.0 time unit after them, clipped at the last time. The
    // value interpolated at the window's end counts as well as the samples inside it.
    if ((i > 0 && v[i] < v[i - 1]) || !(v[i] > v[i + 1])) continue;
    const double end = std::min(times[i] + 1.0, times[n - 1]);
    double lowest = volumeAt(v, times, n, end);
    for (int j = i + 1; j < n && times[j] <= end; ++j) lowest = std::min(lowest, v[j]);
    largestDrop = std::max(largestDrop, v[i] - lowest);
  }

  std::vector<double> amplitudes;
  if (capacity > 0) {
    std::vector<int> points;
    std::vector<bool> peak;
    // The hysteresis is 5 % of the capacity, so smaller wiggles make no turning point. Each peak
    // followed by a trough gives one breath amplitude, and the tidal volume is the median of these
    // amplitudes.
    turningPoints(v, n, 0.05 * capacity, &points, &peak);
    for (size_t k = 0; k + 1 < points.size(); ++k)
      if (peak[k] && !peak[k + 1]) amplitudes.push_back(v[points[k]] - v[points[k + 1]]);
  }
  // A flat curve still succeeds, with all three results 0.
  if (fvc) *fvc = capacity;
  if (fev1) *fev1 = largestDrop;
  if (tidal) *tidal = amplitudes.empty() ? 0.0 : median(amplitudes);
  return true;
}

double* VA_LungDiaphragmDisplacementCM(const CVol* roi, bool show) {
  auto fail = [&](const wchar_t* text) -> double* {
    if (show) twk::showNamedError(L"VA_LungDiaphragmDisplacementCM", text);
    return nullptr;
  };
  if (!roi || !roi->frame || !roi->frame->data || roi->frame->type != FRM_ROI) return fail(L"ROI volume is required");
  const DIM3D d = roi->frame->dim;
  // The patient-space directions of the three voxel axes; patient z points to the head.
  double axes[3][3] = {{roi->orient[0], roi->orient[1], roi->orient[2]},
                       {roi->orient[3], roi->orient[4], roi->orient[5]},
                       {roi->orient[1] * roi->orient[5] - roi->orient[2] * roi->orient[4],
                        roi->orient[2] * roi->orient[3] - roi->orient[0] * roi->orient[5],
                        roi->orient[0] * roi->orient[4] - roi->orient[1] * roi->orient[3]}};
  if (roi->imgPos && d.d > 1) {
    const DPOINT3D& a = roi->imgPos[0];
    const DPOINT3D& b = roi->imgPos[d.d - 1];
    const double step[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
    const double length = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
    if (length > 0)
      for (int c = 0; c < 3; ++c) axes[2][c] = step[c] / length;
  }
  int axis = 0;
  // The voxel axis with the largest patient-z component counts as the head-foot axis.
  for (int a = 1; a < 3; ++a)
    if (std::fabs(axes[a][2]) > std::fabs(axes[axis][2])) axis = a;
  const bool upwards = axes[axis][2] >= 0;  // a growing index moves towards the head
  const double spacing = axis == 0 ? roi->spc.x : axis == 1 ? roi->spc.y : roi->spc.z;
  const int extent = axis == 0 ? d.w : axis == 1 ? d.h : d.d;
  // Each column is one line of voxels along that axis, and columns is the product of the other two
  // dimensions.
  const int64_t columns = int64_t(d.w) * d.h * d.d / std::max(1, extent);

  // Level (mm towards the head) of the inferior surface per time point; NaN where the ROI is empty.
  std::vector<double> level(size_t(d.t), std::nan(""));
  tbb::parallel_for(0, d.t, [&](int t) {
    // Per time point, in parallel, each column keeps its most inferior ROI index, or -1 when the
    // column is empty. Zero bytes skip eight voxels at once.
    std::vector<int> lowest(size_t(columns), -1);
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y) {
        const uint8_t* line = twk::frameLine(roi->frame, y, z, t);
        for (int bx = 0; bx < (d.w + 7) / 8; ++bx) {
          if (!line[bx]) continue;
          for (int x = bx * 8; x < std::min(d.w, bx * 8 + 8); ++x) {
            if (!twk::getBit(line, x)) continue;
            const int index = axis == 0 ? x : axis == 1 ? y : z;
            const int64_t key = axis == 0   ? int64_t(z) * d.h + y
                                : axis == 1 ? int64_t(z) * d.w + x
                                            : int64_t(y) * d.w + x;
            int& best = lowest[size_t(key)];
            if (best < 0 || (upwards ? index < best : index > best)) best = index;
          }
        }
      }
    double sum = 0;
    int64_t count = 0;
    for (int index : lowest)
      if (index >= 0) {
        // The sign makes a larger level always mean nearer the head. Downward-pointing index 10 at
        // 2 mm spacing gives -20.
        sum += (upwards ? index : -index) * spacing;
        ++count;
      }
    if (count) level[size_t(t)] = sum / double(count);
  });

  auto* out = static_cast<double*>(pf_malloc(int64_t(std::max(1, d.t)) * int64_t(sizeof(double))));
  if (!out) return fail(L"Not enough memory");
  std::vector<int> known;
  for (int t = 0; t < d.t; ++t)
    if (!std::isnan(level[size_t(t)])) known.push_back(t);
  if (known.empty()) {
    std::fill(out, out + d.t, 0.0);
    return out;
  }
  // Time points with an empty ROI take the nearest known level at either end, and a linear
  // interpolation between known neighbours otherwise.
  for (int t = 0; t < d.t; ++t) {
    if (!std::isnan(level[size_t(t)])) continue;
    const auto after = std::lower_bound(known.begin(), known.end(), t);
    if (after == known.begin()) level[size_t(t)] = level[size_t(known.front())];
    else if (after == known.end()) level[size_t(t)] = level[size_t(known.back())];
    else {
      const int a = *(after - 1), b = *after;
      level[size_t(t)] = level[size_t(a)] + (level[size_t(b)] - level[size_t(a)]) * (t - a) / double(b - a);
    }
  }
  // Displacement in cm from the first time point, positive when the surface has moved towards the
  // feet. Level -50 mm at the start and -70 mm later gives 2.0.
  for (int t = 0; t < d.t; ++t) out[t] = (level[0] - level[size_t(t)]) / 10.0;
  return out;
}
