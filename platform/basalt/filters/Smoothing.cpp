// Smoothing of signal volumes: separable, over an ROI, edge-constrained; and of ROI outlines.
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "filters/FilterCore.h"
#include "filters/Filters.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::filters;

namespace {

// One axis of the separable convolution of a w x h x d array: the sum of weights (2 half + 1)
// times the voxels along the axis, mirrored at the borders, each sum running over the kernel in
// order from 0. load(i) reads voxel i (array order), store(i, sum) writes its sum; each line is
// loaded whole before any of its sums is stored, so both may work on one array. Along x, where a
// voxel's whole window holds one value (a run of undefined voxels' zeros, or of the defined voxels'
// weights) its sum is that of the run, summed once. Along y and z the lines are taken as rows of x,
// so that the sums run over whole rows at a time. With rowSpans (along y and z only), row r of x
// sums only its columns [rowSpans[r].first, rowSpans[r].second) and stores 0 at the others: for a
// store that reads no sum outside those columns (the last axis of the normalised convolution, which
// writes the void value at undefined voxels, with spans that hold every defined voxel of their row).
template <class Load, class Store>
void convolveAxis(const Load& load, const Store& store, int w, int h, int d, int axis,
                  const std::vector<double>& weights, const std::vector<std::pair<int, int>>* rowSpans = nullptr) {
  const int half = int(weights.size() / 2);
  const int n = axis == 0 ? w : axis == 1 ? h : d;
  if (axis != 0) {
    const int64_t stride = axis == 1 ? w : int64_t(w) * h;
    // Groups of n rows (one per z along y, one per y along z), cut into spans of columns.
    const int64_t groups = axis == 1 ? d : h, groupStride = axis == 1 ? int64_t(w) * h : w;
    constexpr int kColumns = 256;
    const int64_t spans = (w + kColumns - 1) / kColumns;
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, groups * spans), [&](const tbb::blocked_range<int64_t>& r) {
      // The group's rows with the mirrored ones around them: row i + half is the row mirror(i, n).
      std::vector<double> rows(size_t(n + 2 * half) * kColumns), sums(kColumns);
      for (int64_t task = r.begin(); task != r.end(); ++task) {
        const int64_t x0 = (task % spans) * kColumns, columns = std::min<int64_t>(kColumns, w - x0);
        const int64_t first = (task / spans) * groupStride + x0;
        for (int i = 0; i < n; ++i)
          for (int64_t x = 0; x < columns; ++x) rows[size_t(i + half) * kColumns + size_t(x)] = load(first + i * stride + x);
        for (int i = -half; i < n + half; ++i)
          if (i < 0 || i >= n)
            std::copy_n(rows.data() + size_t(mirror(i, n) + half) * kColumns, columns,
                        rows.data() + size_t(i + half) * kColumns);
        for (int i = 0; i < n; ++i) {
          const int64_t at = first + i * stride;
          int64_t from = 0, to = columns;
          if (rowSpans) {
            const std::pair<int, int>& span = (*rowSpans)[size_t(at / w)];
            from = std::clamp<int64_t>(span.first - x0, 0, columns);
            to = std::clamp<int64_t>(span.second - x0, from, columns);
            for (int64_t x = 0; x < from; ++x) store(at + x, 0.0);
            for (int64_t x = to; x < columns; ++x) store(at + x, 0.0);
            if (from == to) continue;
          }
          const double* row = rows.data() + size_t(i) * kColumns;
          for (int64_t x = from; x < to; ++x) sums[size_t(x)] = 0.0 + weights[0] * row[x];
          for (int k = 1; k <= 2 * half; ++k) {
            const double c = weights[size_t(k)];
            row = rows.data() + size_t(i + k) * kColumns;
            for (int64_t x = from; x < to; ++x) sums[size_t(x)] += c * row[x];
          }
          for (int64_t x = from; x < to; ++x) store(at + x, sums[size_t(x)]);
        }
      }
    });
    return;
  }
  auto sum = [&](const double* window) {
    double s = 0;
    for (int k = 0; k <= 2 * half; ++k) s += weights[size_t(k)] * window[k];
    return s;
  };
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(h) * d, 64), [&](const tbb::blocked_range<int64_t>& r) {
    // The line with its mirrored borders: padded[i + half] is the voxel mirror(i, n) reads.
    std::vector<double> padded(static_cast<size_t>(n + 2 * half));
    // changes[i]: how many voxels j <= i differ from voxel j - 1.
    std::vector<int> changes(static_cast<size_t>(n));
    for (int64_t l = r.begin(); l != r.end(); ++l) {
      const int64_t first = l * w;
      for (int i = 0; i < n; ++i) padded[size_t(i + half)] = load(first + i);
      for (int i = -half; i < n + half; ++i)
        if (i < 0 || i >= n) padded[size_t(i + half)] = padded[size_t(mirror(i, n) + half)];
      const double* line = padded.data() + half;
      changes[0] = 0;
      for (int i = 1; i < n; ++i) changes[size_t(i)] = changes[size_t(i - 1)] + (line[i] != line[i - 1]);
      // A mirrored window reads voxels of [i - half, i + half] only: one value where none changes there.
      double runValue = 0, runSum = 0;
      bool summed = false;
      for (int i = 0; i < n; ++i) {
        const bool uniform =
            changes[size_t(std::min(n - 1, i + half))] == changes[size_t(std::max(0, i - half))];
        if (!uniform) {
          store(first + i, sum(line + i - half));
          continue;
        }
        if (!summed || !(line[i] == runValue)) {
          runValue = line[i];
          runSum = sum(line + i - half);
          summed = true;
        }
        store(first + i, runSum);
      }
    }
  });
}

// Copies every time point of frame into a new frame of the same kind, then runs fn(t, result)
// on the time points asked for. Null (result freed) when fn fails.
template <class Fn>
FRAME* eachTimePoint(const FRAME* frame, int t, Fn&& fn) {
  FramePtr result(VA_VolClone(frame));
  if (!result) return nullptr;
  const int t0 = t < 0 ? 0 : t, t1 = t < 0 ? frame->dim.t - 1 : t;
  for (int k = t0; k <= t1; ++k)
    if (!fn(k, result.get())) return nullptr;
  return result.release();
}

}  // namespace

namespace twk::filters {

bool convolveSeparable(const std::vector<double*>& arrays, const std::vector<uint8_t>& valid, bool hasVoid, int w,
                       int h, int d, int axisMask, const SPC* spc, int kernel, double radius,
                       const std::function<bool(int)>& axisDone) {
  const int mask = axisMask == 0 ? 7 : axisMask;
  int half[3];
  separableHalfWidths(radius, spc, half);
  const SPC s = spc ? *spc : SPC{};
  const double smallest = std::min({s.x, s.y, s.z}), spacing[3] = {s.x, s.y, s.z};
  const int dims[3] = {w, h, d};
  std::vector<int> axes;
  for (int axis = 0; axis < 3; ++axis)
    if ((mask & (1 << axis)) && half[axis] > 0 && dims[axis] > 1) axes.push_back(axis);
  const size_t n = size_t(int64_t(w) * h * d);
  // Voids: the normalised convolution, the weights of the defined voxels alone. Their sum is the
  // same for every array of the set, so it is convolved once, each axis before the arrays; the
  // first axis reads undefined voxels as 0 and the last stores the normalised sums.
  std::unique_ptr<double[]> den(hasVoid ? new double[n] : nullptr);
  auto normalised = [&](double* a) {
    return [&, a](int64_t i, double sum) { a[i] = !valid[size_t(i)] ? VOID_VALUE : den[i] > 0 ? sum / den[i] : sum; };
  };
  // The last axis along y or z sums each row of x over its defined voxels' columns alone: the
  // normalised store writes the void value at the others (and reads no weight there).
  std::vector<std::pair<int, int>> spans;
  if (hasVoid && !axes.empty() && axes.back() != 0) {
    spans.assign(size_t(int64_t(h) * d), {0, 0});
    tbb::parallel_for(tbb::blocked_range<size_t>(0, spans.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t row = r.begin(); row != r.end(); ++row) {
        const uint8_t* line = valid.data() + row * size_t(w);
        int lo = 0, hi = w;
        while (lo < w && !line[lo]) ++lo;
        while (hi > lo && !line[hi - 1]) --hi;
        spans[row] = {lo, hi};
      }
    });
  }
  const std::vector<std::pair<int, int>>* lastSpans = spans.empty() ? nullptr : &spans;
  // Along y before a last axis along z, a row's sums are read only by the z windows of the rows
  // whose spans are summed: its span is the widest of theirs (empty where none reaches it).
  std::vector<std::pair<int, int>> reached;
  if (lastSpans && axes.size() >= 2 && axes[axes.size() - 2] == 1) {
    const int halfZ = half[2];
    reached.assign(spans.size(), {w, 0});
    tbb::parallel_for(0, h, [&](int y) {
      for (int z = 0; z < d; ++z) {
        const std::pair<int, int> span = spans[size_t(int64_t(z) * h + y)];
        if (span.first >= span.second) continue;
        for (int k = -halfZ; k <= halfZ; ++k) {
          std::pair<int, int>& r = reached[size_t(int64_t(mirror(z + k, d)) * h + y)];
          r = {std::min(r.first, span.first), std::max(r.second, span.second)};
        }
      }
    });
  }
  const std::vector<std::pair<int, int>>* beforeLastSpans = reached.empty() ? nullptr : &reached;
  if (hasVoid && axes.empty())
    for (double* a : arrays)
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 16384), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) a[i] = valid[i] ? a[i] : VOID_VALUE;
      });
  for (size_t step = 0; step < axes.size(); ++step) {
    const int axis = axes[step];
    const bool first = step == 0, last = step + 1 == axes.size();
    // The kernel along the axis, by the distance in voxels of the smallest spacing.
    std::vector<double> weights(static_cast<size_t>(2 * half[axis] + 1));
    for (int k = -half[axis]; k <= half[axis]; ++k)
      weights[size_t(k + half[axis])] = kernelWeight(kernel, std::abs(k) * spacing[axis] / smallest, radius);
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    for (double& wgt : weights) wgt /= total;
    double* weight = den.get();
    auto into = [](double* a) { return [a](int64_t i, double sum) { a[i] = sum; }; };
    const std::vector<std::pair<int, int>>* only =
        last ? lastSpans : step + 2 == axes.size() ? beforeLastSpans : nullptr;
    if (hasVoid && first)
      convolveAxis([&](int64_t i) { return valid[size_t(i)] ? 1.0 : 0.0; }, into(weight), w, h, d, axis, weights,
                   only);
    else if (hasVoid)
      convolveAxis([weight](int64_t i) { return weight[i]; }, into(weight), w, h, d, axis, weights, only);
    for (double* a : arrays) {
      auto plain = [a](int64_t i) { return a[i]; };
      auto defined = [&, a](int64_t i) { return valid[size_t(i)] ? a[i] : 0.0; };
      if (hasVoid && first && last) convolveAxis(defined, normalised(a), w, h, d, axis, weights, only);
      else if (hasVoid && first) convolveAxis(defined, into(a), w, h, d, axis, weights, only);
      else if (hasVoid && last) convolveAxis(plain, normalised(a), w, h, d, axis, weights, only);
      else convolveAxis(plain, into(a), w, h, d, axis, weights, only);
    }
    if (!axisDone(axis)) return false;
  }
  return true;
}

}  // namespace twk::filters

FRAME* VA_VolConvoluteSeparable3D(const FRAME* frame, int axisMask, const SPC* spc, int kernel, double radius,
                                  bool show) {
  const wchar_t* name = L"VA_VolConvoluteSeparable3D";
  if (!isSignalFrame(frame)) {
    reportError(name, L"Integer or Real volume is required", show);
    return nullptr;
  }
  if (kernel < 0 || kernel > 3) {
    reportError(name, kernel <= 6 ? L"Separable smoothing needs a weighted kernel" : L"Unknown kernel type", show);
    return nullptr;
  }
  if (!(radius > 0) || radius > 1000) {
    reportError(name, L"Smoothing radius must lie in (0, 1000] voxels", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Smoothing", show);
  return eachTimePoint(frame, -1, [&](int t, FRAME* result) {
    Volume3 vol;
    if (!readTimePoint(frame, t, &vol)) return false;
    if (!convolveSeparable({vol.v.data()}, vol.valid, vol.hasVoid, vol.w, vol.h, vol.d, axisMask, spc, kernel, radius,
                           [&](int axis) { return progress.Step(int64_t(t) * 3 + axis + 1, int64_t(frame->dim.t) * 3); }))
      return false;
    return writeTimePoint(result, t, vol.v.data());
  });
}

FRAME* VA_VolSmoothWithROI(const VA_VOLSMOOTH* record, const FRAME* frame, int t, const FRAME* roi, const SPC* spc,
                           bool voidOutside, bool show) {
  const wchar_t* name = L"VA_VolSmoothWithROI";
  if (!record || !isSignalFrame(frame)) {
    reportError(name, L"Integer or Real volume is required", show);
    return nullptr;
  }
  if (t >= frame->dim.t || t < -1) {
    reportError(name, L"Invalid time point", show);
    return nullptr;
  }
  if (roi && (roi->type != FRM_ROI || roi->dim.w != frame->dim.w || roi->dim.h != frame->dim.h ||
              roi->dim.d != frame->dim.d)) {
    reportError(name, L"The ROI does not match the volume", show);
    return nullptr;
  }
  if (record->kernel < 0 || record->kernel > 6) {
    reportError(name, L"Unknown kernel type", show);
    return nullptr;
  }
  if (!(record->radius > 0) || record->radius > 1000) {
    reportError(name, L"Smoothing radius must lie in (0, 1000] voxels", show);
    return nullptr;
  }
  const std::vector<Offset> offsets = ballOffsets(record->radius, spc, !record->process3D, record->kernel);
  std::vector<uint8_t> inside;
  if (roi) {
    inside.resize(size_t(int64_t(frame->dim.w) * frame->dim.h * frame->dim.d));
    int64_t i = 0;
    for (int z = 0; z < frame->dim.d; ++z)
      for (int y = 0; y < frame->dim.h; ++y) {
        const uint8_t* line = twk::frameLine(roi, y, z, 0);
        for (int x = 0; x < frame->dim.w; ++x) inside[size_t(i++)] = twk::getBit(line, x);
      }
  }
  const bool constrain = roi && record->constrainByMask;
  twk::ProgressGuard progress(L"Smoothing", show);
  const int numT = t < 0 ? frame->dim.t : 1;
  return eachTimePoint(frame, t, [&](int k, FRAME* result) {
    Volume3 vol;
    if (!readTimePoint(frame, k, &vol)) return false;
    std::vector<double> out(vol.v.size());
    const int done = t < 0 ? k : 0;
    auto step = [&](int z, int d) { return progress.Step(int64_t(done) * d + z, int64_t(numT) * d); };
    auto counts = [&](int64_t, int64_t j) { return !constrain || inside[size_t(j)] != 0; };
    auto change = [&](int64_t i) { return !roi || inside[size_t(i)] != 0; };
    if (!neighbourhoodFilter(vol, offsets, record->kernel, counts, change, out.data(), step)) return false;
    if (roi && voidOutside)
      for (size_t i = 0; i < out.size(); ++i)
        if (!inside[i]) out[i] = VOID_VALUE;
    return writeTimePoint(result, k, out.data());
  });
}

namespace {

// One row of a ball: the offsets (-half..half, dy, dz).
struct BallRow {
  int dy = 0, dz = 0, half = 0;
};

// The rows of the ball of the radius (voxels; in the plane when inPlane) whose voxels another voxel
// of a w x h x d volume can reach, and the number of offsets of the whole ball, rows out of reach
// included. The ball is that of ballOffsets with unit spacing: the same rounding of the radius and
// the same tolerance at its surface.
std::vector<BallRow> ballRows(double radius, bool inPlane, int w, int h, int d, int64_t* total) {
  const double limit = radius + 1e-9 * std::max(1.0, radius);
  const int r = int(std::floor(radius + 1e-9));
  const int rz = inPlane ? 0 : r;
  auto inside = [limit](int64_t dx, int64_t dy, int64_t dz) {
    return std::sqrt(double(dx * dx) + double(dy * dy) + double(dz * dz)) <= limit;
  };
  std::vector<BallRow> rows;
  *total = 0;
  for (int dz = -rz; dz <= rz; ++dz)
    for (int dy = -r; dy <= r; ++dy) {
      if (!inside(0, dy, dz)) continue;
      const double left = limit * limit - double(int64_t(dy) * dy) - double(int64_t(dz) * dz);
      int64_t half = std::min<int64_t>(r, int64_t(std::sqrt(std::max(0.0, left))));
      while (half > 0 && !inside(half, dy, dz)) --half;
      while (half < r && inside(half + 1, dy, dz)) ++half;
      *total += 2 * half + 1;
      if (std::abs(dy) < h && std::abs(dz) < d) rows.push_back(BallRow{dy, dz, int(std::min<int64_t>(half, w))});
    }
  return rows;
}

}  // namespace

FRAME* VA_RoiSmoothShape(const FRAME* roi, double radius) {
  if (!roi || !roi->data || roi->type != FRM_ROI || !(radius > 0)) return nullptr;
  const int w = roi->dim.w, h = roi->dim.h, d = roi->dim.d;
  // A ball wider than the volume has more offsets outside it than the volume has voxels.
  if (radius > std::max({w, h, d})) return nullptr;
  FramePtr result(PR_FrameCreate(FRM_ROI, 1, roi->dim, true));
  if (!result) return nullptr;
  int64_t total = 0;
  const std::vector<BallRow> rows = ballRows(radius, d == 1, w, h, d, &total);
  const int64_t need = total / 2 + 1;  // more than half of the ball
  twk::ProgressGuard progress(L"Smooth ROI shape", true);
  const int64_t slices = int64_t(roi->dim.t) * d;
  for (int64_t slice = 0; slice < slices; ++slice) {
    const int t = int(slice / d), z = int(slice % d);
    // Each row of the ball slides along x: the count of its ROI voxels changes by the one that
    // leaves on the left and the one that enters on the right.
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 4), [&](const tbb::blocked_range<int>& r) {
      std::vector<int64_t> inBall(static_cast<size_t>(w));
      for (int y = r.begin(); y != r.end(); ++y) {
        std::fill(inBall.begin(), inBall.end(), 0);
        for (const BallRow& row : rows) {
          const int yy = y + row.dy, zz = z + row.dz;
          // Outside the volume counts as outside the ROI.
          if (yy < 0 || yy >= h || zz < 0 || zz >= d) continue;
          const uint8_t* bits = twk::frameLine(roi, yy, zz, t);
          int64_t n = 0;
          for (int x = 0; x <= std::min(row.half, w - 1); ++x) n += twk::getBit(bits, x);
          inBall[0] += n;
          for (int x = 1; x < w; ++x) {
            const int out = x - 1 - row.half, in = x + row.half;
            if (out >= 0) n -= twk::getBit(bits, out);
            if (in < w) n += twk::getBit(bits, in);
            inBall[size_t(x)] += n;
          }
        }
        uint8_t* out = twk::frameLine(result.get(), y, z, t);
        for (int x = 0; x < w; ++x) twk::setBit(out, x, inBall[size_t(x)] >= need);
      }
    });
    if (!progress.Step(slice + 1, slices)) return nullptr;
  }
  if (progress.Stopped()) return nullptr;
  return result.release();
}
