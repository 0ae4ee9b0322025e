/*
 * Supplies the grid helpers that the kidney code shares: reading and writing boxes of a frame as
 * flat vectors, distance-based peel and grow, hole filling, component selection, separable box
 * means, box erosion, percentiles and an Otsu threshold. A Grid gives the shape and voxel order of
 * each flat vector, so a vector of values and a mask read over the same box line up index for
 * index. Morphology that needs the ROI library wraps the mask in a temporary ROI frame of just the
 * grid and copies the result back. Component labelling and the box sums work directly on the
 * vectors, with the box sums split along x, y and z and run in parallel per line.
 */
#include "renal/RenalGrids.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "TwkMem.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace twk::renal {

bool clipBox(RECT3D* box, const DIM3D& dims) {
  box->x0 = std::max(box->x0, 0);
  box->y0 = std::max(box->y0, 0);
  box->z0 = std::max(box->z0, 0);
  box->x1 = std::min(box->x1, dims.w - 1);
  box->y1 = std::min(box->y1, dims.h - 1);
  box->z1 = std::min(box->z1, dims.d - 1);
  // The return tells whether the box still holds a voxel; callers that ignore it may go on with an
  // inverted box.
  return box->x0 <= box->x1 && box->y0 <= box->y1 && box->z0 <= box->z1;
}

std::vector<double> readValues(const FRAME* frame, int t, const RECT3D& box) {
  const Grid g = gridOf(box);
  std::vector<double> out(size_t(g.size()));
  // A failed read leaves the vector empty, which is what callers test for.
  if (!VA_VolGetBox(frame, t, &box, out.data(), 64, 1.0, 0.0)) out.clear();
  return out;
}

Mask readMask(const FRAME* roi, int t, const RECT3D& box) {
  const Grid g = gridOf(box);
  Mask out(size_t(g.size()));
  if (!VA_VolGetBox(roi, t, &box, out.data(), 8, 1.0, 0.0)) out.clear();
  return out;
}

FRAME* maskToRoi(const Mask& mask, const RECT3D& box, const DIM3D& dims) {
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{dims.w, dims.h, dims.d, 1}, 0.0));
  // Voxels of the result outside the box stay 0, so the ROI holds only the mask's voxels.
  if (!roi || !VA_VolSetBox(roi.get(), 0, &box, mask.data(), 8)) return nullptr;
  return roi.release();
}

namespace {

// The mask as an ROI frame of its grid, and back.
FRAME* gridRoi(const Mask& mask, const Grid& g) { return VA_CreateVol(mask.data(), 1, g.w, g.h, g.d, 1); }
// A null box reads the whole of the grid-sized frame back into the mask, which already has the
// grid's size.
bool fromGridRoi(const FRAME* roi, Mask& mask) { return VA_VolGetBox(roi, 0, nullptr, mask.data(), 8, 1.0, 0.0); }

bool distanceStep(Mask& mask, const Grid& g, const SPC& spc, double mm, bool growing, bool show) {
  // A non-positive distance and an empty mask both leave the mask untouched and count as success.
  if (mm <= 0) return true;
  if (countSet(mask) == 0) return true;
  FramePtr roi(gridRoi(mask, g));
  if (!roi) return false;
  const bool done = growing ? VA_RoiInflate(roi.get(), &spc, true, false, mm, mm, mm, show)
                            : VA_RoiDeflate(roi.get(), &spc, true, false, mm, mm, mm, show);
  // The mask is overwritten only after the ROI operation succeeds; if the copy back fails it may
  // be left partly written.
  return done && fromGridRoi(roi.get(), mask);
}

// Flood fill of the 26-connected component of start; marks it in label with id.
int64_t floodComponent(const Mask& mask, const Grid& g, int64_t start, int32_t id, std::vector<int32_t>& label,
                       std::vector<int64_t>& stack) {
  // An explicit stack keeps a large component from deepening recursion. A voxel is labelled as it
  // is pushed, so it enters the stack once.
  int64_t count = 0;
  stack.clear();
  stack.push_back(start);
  label[size_t(start)] = id;
  const int64_t plane = int64_t(g.w) * g.h;
  while (!stack.empty()) {
    const int64_t i = stack.back();
    stack.pop_back();
    ++count;
    const int z = int(i / plane), y = int((i % plane) / g.w), x = int(i % g.w);
    for (int dz = -1; dz <= 1; ++dz) {
      const int zz = z + dz;
      if (zz < 0 || zz >= g.d) continue;
      for (int dy = -1; dy <= 1; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= g.h) continue;
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx;
          if (xx < 0 || xx >= g.w) continue;
          const int64_t j = g.index(xx, yy, zz);
          if (mask[size_t(j)] && label[size_t(j)] == 0) {
            label[size_t(j)] = id;
            stack.push_back(j);
          }
        }
      }
    }
  }
  return count;
}

// Labels every component (ids from 1) and gives their sizes (index 0 unused).
std::vector<int64_t> labelComponents(const Mask& mask, const Grid& g, std::vector<int32_t>& label) {
  // Sizes start with a 0 at index 0, so sizes[id] is the voxel count of component id.
  label.assign(mask.size(), 0);
  std::vector<int64_t> sizes(1, 0);
  std::vector<int64_t> stack;
  for (int64_t i = 0; i < g.size(); ++i)
    if (mask[size_t(i)] && label[size_t(i)] == 0) {
      const int32_t id = int32_t(sizes.size());
      sizes.push_back(floodComponent(mask, g, i, id, label, stack));
    }
  return sizes;
}

}  // namespace

bool grow(Mask& mask, const Grid& g, const SPC& spc, double mm, bool show) {
  return distanceStep(mask, g, spc, mm, true, show);
}

bool peel(Mask& mask, const Grid& g, const SPC& spc, double mm, bool show) {
  return distanceStep(mask, g, spc, mm, false, show);
}

bool fillHoles(Mask& mask, const Grid& g, bool show) {
  if (countSet(mask) == 0) return true;
  FramePtr roi(gridRoi(mask, g));
  if (!roi) return false;
  if (g.d > 1 && !VA_RoiFillHoles3D(roi.get(), show)) return false;
  if (!VA_FillSliceContours(roi.get(), show)) return false;
  return fromGridRoi(roi.get(), mask);
}

bool keepComponentsTouching(Mask& mask, const Grid& g, const Mask& seed) {
  std::vector<int32_t> label;
  const std::vector<int64_t> sizes = labelComponents(mask, g, label);
  std::vector<uint8_t> keep(sizes.size(), 0);
  bool any = false;
  for (size_t i = 0; i < mask.size(); ++i)
    if (seed[i] && label[i] > 0) keep[size_t(label[i])] = 1, any = true;
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = label[i] > 0 && keep[size_t(label[i])] ? 1 : 0;
  return any;
}

bool keepLargestComponent(Mask& mask, const Grid& g) {
  std::vector<int32_t> label;
  const std::vector<int64_t> sizes = labelComponents(mask, g, label);
  // An empty mask has only the placeholder entry and stays empty.
  if (sizes.size() < 2) return false;
  // max_element returns the first largest, so the lowest id, that is the first in voxel order,
  // wins on ties.
  const int32_t best = int32_t(std::max_element(sizes.begin() + 1, sizes.end()) - sizes.begin());
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = label[i] == best ? 1 : 0;
  return true;
}

int64_t countSet(const Mask& mask) { return std::count_if(mask.begin(), mask.end(), [](uint8_t v) { return v != 0; }); }

namespace {

// Running sums of half-width r along lines of n values spaced by stride, for `lines` lines whose
// starts are given by first(line); in place through a scratch line.
template <class First>
void boxSumAxis(std::vector<double>& a, int n, int64_t stride, int64_t lines, int r, First first) {
  // Half-width 0 or a single-voxel line leaves the values as they are.
  if (r <= 0 || n <= 1) return;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines), [&](const tbb::blocked_range<int64_t>& range) {
    // The scratch line and prefix are made once per block of lines, not once per line. Lines share
    // no element, so the parallel blocks write disjoint parts of a.
    std::vector<double> line(static_cast<size_t>(n)), prefix(size_t(n) + 1);
    for (int64_t l = range.begin(); l != range.end(); ++l) {
      const int64_t base = first(l);
      prefix[0] = 0;
      for (int i = 0; i < n; ++i) {
        line[size_t(i)] = a[size_t(base + i * stride)];
        prefix[size_t(i) + 1] = prefix[size_t(i)] + line[size_t(i)];
      }
      for (int i = 0; i < n; ++i) {
        // The window is cut at the line's ends, so edge voxels sum fewer values. Example: n 5, r 1
        // and values 1 to 5 give 3, 6, 9, 12, 9.
        const int lo = std::max(0, i - r), hi = std::min(n - 1, i + r);
        a[size_t(base + i * stride)] = prefix[size_t(hi) + 1] - prefix[size_t(lo)];
      }
    }
  });
}

void boxSum(std::vector<double>& a, const Grid& g, int rx, int ry, int rz) {
  const int64_t plane = int64_t(g.w) * g.h;
  // Summing along x, then y, then z gives the sum over the whole box of half-widths rx, ry and rz,
  // clipped to the grid, for a fraction of the cost of a 3D window.
  boxSumAxis(a, g.w, 1, int64_t(g.h) * g.d, rx, [&](int64_t l) { return l * g.w; });
  // The y lines are numbered l = z x w + x, so their starts are z x plane + x, stepping by w.
  boxSumAxis(a, g.h, g.w, int64_t(g.w) * g.d, ry, [&](int64_t l) { return (l / g.w) * plane + l % g.w; });
  boxSumAxis(a, g.d, plane, plane, rz, [&](int64_t l) { return l; });
}

}  // namespace

std::vector<double> maskedBoxMean(const std::vector<double>& values, const Mask& weight, const Grid& g, int rx, int ry,
                                  int rz) {
  const size_t n = size_t(g.size());
  std::vector<double> sum(n), count(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      // Only voxels in the mask with defined values enter both the sum and the count.
      const bool in = weight[i] && !twk::isUndefinedReal(values[i]);
      sum[i] = in ? values[i] : 0.0;
      count[i] = in ? 1.0 : 0.0;
    }
  });
  boxSum(sum, g, rx, ry, rz);
  boxSum(count, g, rx, ry, rz);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    // The test against 0.5 guards the division; a voxel with no counted voxel in its box gets 0.
    // Example: sums 30 over counts 3 give 10.
    for (size_t i = r.begin(); i != r.end(); ++i) sum[i] = count[i] > 0.5 ? sum[i] / count[i] : 0.0;
  });
  return sum;
}

Mask erodeBox(const Mask& mask, const Grid& g, int rx, int ry, int rz) {
  std::vector<double> count(mask.begin(), mask.end());
  boxSum(count, g, rx, ry, rz);
  // Example: half-widths 1, 1, 1 give full 27. Boxes clipped by the grid's edge count fewer, so
  // voxels within the half-widths of the edge never survive.
  const double full = double(2 * rx + 1) * double(2 * ry + 1) * double(2 * rz + 1);
  Mask out(mask.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, out.size()), [&](const tbb::blocked_range<size_t>& r) {
    // The 0.5 margin absorbs rounding in the summed counts, so a box with every voxel set still
    // passes.
    for (size_t i = r.begin(); i != r.end(); ++i) out[i] = count[i] > full - 0.5 ? 1 : 0;
  });
  return out;
}

bool percentile(const std::vector<double>& values, const Mask* mask, double percent, double* out) {
  std::vector<double> v;
  v.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    if ((!mask || (*mask)[i]) && !twk::isUndefinedReal(values[i])) v.push_back(values[i]);
  if (v.empty()) return false;
  // Linear interpolation between order statistics. Example: values 1, 2, 3, 4, 10 at 90 percent
  // give pos 3.6, a 4, b 10 and a result of 7.6.
  const double pos = std::clamp(percent, 0.0, 100.0) / 100.0 * double(v.size() - 1);
  const size_t lo = size_t(std::floor(pos));
  std::nth_element(v.begin(), v.begin() + lo, v.end());
  const double a = v[lo];
  double b = a;
  // After nth_element the next order statistic is the smallest value past lo.
  if (lo + 1 < v.size()) b = *std::min_element(v.begin() + lo + 1, v.end());
  *out = a + (b - a) * (pos - double(lo));
  return true;
}

bool otsuThreshold(const std::vector<double>& values, const Mask* mask, int bins, double* threshold) {
  double lo = 0, hi = 0;
  bool any = false;
  for (size_t i = 0; i < values.size(); ++i) {
    if ((mask && !(*mask)[i]) || twk::isUndefinedReal(values[i])) continue;
    if (!any) lo = hi = values[i], any = true;
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  // Fails on no defined value, on all values equal (so a kidney of one value falls back in the
  // callers) and on fewer than two bins.
  if (!any || !(hi > lo) || bins < 2) return false;
  const double width = (hi - lo) / bins;
  std::vector<double> histogram(size_t(bins), 0.0);
  for (size_t i = 0; i < values.size(); ++i) {
    if ((mask && !(*mask)[i]) || twk::isUndefinedReal(values[i])) continue;
    // The largest value lands in bin bins, so the clamp puts it in the last bin.
    histogram[size_t(std::clamp(int((values[i] - lo) / width), 0, bins - 1))] += 1;
  }
  double total = 0, totalMoment = 0;
  for (int b = 0; b < bins; ++b) total += histogram[size_t(b)], totalMoment += b * histogram[size_t(b)];
  double w0 = 0, m0 = 0, best = -1;
  int bestLevel = 1;
  for (int level = 1; level < bins; ++level) {
    w0 += histogram[size_t(level - 1)];
    m0 += (level - 1) * histogram[size_t(level - 1)];
    const double w1 = total - w0;
    if (w0 <= 0 || w1 <= 0) continue;
    const double mean0 = m0 / w0, mean1 = (totalMoment - m0) / w1;
    // Between-class variance without the normalising factor; the best level is the same.
    const double between = w0 * w1 * (mean0 - mean1) * (mean0 - mean1);
    if (between > best) best = between, bestLevel = level;
  }
  *threshold = lo + bestLevel * width;
  return true;
}

void radiiInVoxels(const SPC& spc, double mm, int* rx, int* ry, int* rz) {
  // Rounds to the nearest voxel, so 5 mm at 0.78 mm spacing gives 6 and at 3 mm gives 2. A
  // non-positive spacing gives 0.
  auto r = [mm](double s) { return s > 0 ? std::max(0, int(std::lround(mm / s))) : 0; };
  *rx = r(spc.x);
  *ry = r(spc.y);
  *rz = r(spc.z);
}

}  // namespace twk::renal
