/*
 * Labels the moving voxels of a 3D ROI in a 4D volume by clustering their time curves.
 * VA_VolSegmentDynamic reads each time point over the ROI's bounding box and can divide it by the
 * field from meanField and smooth it. It then converts every voxel curve with convertCurve and
 * packs the non-static ones into a compact Curves buffer. For each of kSeedings seedings,
 * seedCentres picks k-means++ centres, lloyd refines them and withinClasses scores the partition;
 * the lowest score is kept. Its classes are renumbered by peak time and written into a new label
 * frame, which VA_KidneyAutoSegment thresholds into per-class ROI frames.
 */
#include "renal/DynamicSegmentation.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "filters/BiasField.h"
#include "renal/KidneyRecords.h"
#include "renal/RenalGrids.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using twk::renal::Grid;
using twk::renal::Mask;

namespace {

// Always returns false, so a boolean caller can return its result directly; the message is shown
// only when show is set.
bool fail(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::showNamedError(name, text);
  return false;
}

// The curves of the ROI's voxels, one row of T values per voxel.
struct Curves {
  // Row i starts at v[i * T], so v must hold n * T floats before row() is used.
  int64_t n = 0;
  int T = 0;
  std::vector<float> v;
  float* row(int64_t i) { return v.data() + i * T; }
  const float* row(int64_t i) const { return v.data() + i * T; }
};

// The N3 field of the box's mean over time (1 where it cannot be had).
std::vector<double> meanField(const FRAME* volume, const RECT3D& box, const SPC& spc, bool show) {
  const Grid g = twk::renal::gridOf(box);
  // The field starts at 1 everywhere, so every early return leaves the caller's division a no-op.
  // mean adds v / T per time point, and an undefined sample adds nothing rather than shrinking the
  // divisor.
  std::vector<double> mean(size_t(g.size()), 0.0), field(size_t(g.size()), 1.0);
  if (g.d < 4) return field;
  for (int t = 0; t < volume->dim.t; ++t) {
    const std::vector<double> v = twk::renal::readValues(volume, t, box);
    for (size_t i = 0; i < mean.size() && i < v.size(); ++i)
      if (!twk::isUndefinedReal(v[i])) mean[i] += v[i] / volume->dim.t;
  }
  FramePtr frame(VA_CreateVol(mean.data(), 64, g.w, g.h, g.d, 1));
  if (!frame) return field;
  VA_N3PARM n3;
  VA_N3setBasicParms(&n3, 2.0);
  n3.outputBiasField = 1;
  FramePtr fitted(VA_N3padded(frame.get(), nullptr, &spc, 0, &n3, show));
  if (!fitted) return field;
  const std::vector<double> f = twk::renal::readValues(fitted.get(), 0, twk::renal::wholeBox(fitted->dim));
  // Non-positive or undefined field values stay 1, so the caller never divides by zero or flips a
  // sign.
  for (size_t i = 0; i < field.size() && i < f.size(); ++i)
    if (f[i] > 0 && !twk::isUndefinedReal(f[i])) field[i] = f[i];
  return field;
}

// Converts a curve in place by the TAC conversion; false when the voxel is static.
bool convertCurve(const VA_SEGMENTDYN& r, float* c, int T) {
  // A curve is static unless its enhancement e clears all three thresholds. Example: b = 100 and
  // peak = 130 give e = 30; a relativeThreshold of 0.5 asks for 50, so the voxel is dropped.
  const double b = c[0];
  double peak = c[0];
  for (int t = 1; t < T; ++t) peak = std::max(peak, double(c[t]));
  const double e = peak - b;
  if (e <= r.noiseLevel || e < r.magnitudeThreshold || e < r.relativeThreshold * b) return false;
  switch (r.tacConversion) {
    case 0: return true;
    case 1:
      for (int t = 0; t < T; ++t) c[t] = float(c[t] - b);
      return true;
    case 2:
      for (int t = 0; t < T; ++t) c[t] = float((c[t] - b) / e);
      return true;
    default: break;
  }
  // Conversions 3 to 5 divide by b, so a non-positive or NaN baseline marks the voxel static.
  if (!(b > 0)) return false;
  double norm = 0, top = 0;
  for (int t = 0; t < T; ++t) {
    c[t] = float((c[t] - b) / b);
    norm += double(c[t]) * c[t];
    top = std::max(top, double(c[t]));
  }
  // Example: b = 100 and c = 100, 150, 120 give 0, 0.5, 0.2; conversion 5 divides by top = 0.5,
  // giving 0, 1, 0.4.
  if (r.tacConversion == 4) {
    norm = std::sqrt(norm);
    if (!(norm > 0)) return false;
    for (int t = 0; t < T; ++t) c[t] = float(c[t] / norm);
  } else if (r.tacConversion == 5) {
    if (!(top > 0)) return false;
    for (int t = 0; t < T; ++t) c[t] = float(c[t] / top);
  }
  return true;
}

// Squared Euclidean distance between a float curve and a double centre of the same length T.
double distance2(const float* a, const double* centre, int T) {
  double s = 0;
  for (int t = 0; t < T; ++t) {
    const double d = double(a[t]) - centre[t];
    s += d * d;
  }
  return s;
}

// k-means++ seeds from a fixed seed (the seeding's number picks one of a fixed sequence).
std::vector<double> seedCentres(const Curves& c, int k, uint64_t seeding) {
  // The same seeding index always yields the same random sequence, so a run is repeatable.
  std::mt19937_64 random(0x6b69646e6579ULL + seeding);
  std::vector<double> centres(size_t(k) * c.T, 0.0);
  // Each curve's squared distance to its nearest chosen centre, lowered after every new centre.
  // Each parallel task writes only its own indices.
  std::vector<double> nearest(size_t(c.n), std::numeric_limits<double>::infinity());
  // The first centre is uniform over the curves; c.n must be positive, which the caller ensures.
  int64_t chosen = int64_t(random() % uint64_t(c.n));
  for (int j = 0; j < k; ++j) {
    for (int t = 0; t < c.T; ++t) centres[size_t(j) * c.T + t] = c.row(chosen)[t];
    // The last centre needs no distance update.
    if (j == k - 1) break;
    const double* centre = centres.data() + size_t(j) * c.T;
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, c.n), [&](const tbb::blocked_range<int64_t>& r) {
      for (int64_t i = r.begin(); i != r.end(); ++i)
        nearest[size_t(i)] = std::min(nearest[size_t(i)], distance2(c.row(i), centre, c.T));
    });
    double total = 0;
    for (double d : nearest) total += d;
    // When every curve coincides with a chosen centre, the next one is drawn uniformly, so centres
    // can repeat.
    if (!(total > 0)) {
      chosen = int64_t(random() % uint64_t(c.n));
      continue;
    }
    // A curve is picked with probability proportional to its squared distance. Example: nearest 0,
    // 1, 3 gives total 4; pick 2.5 skips the zero entry, reaches 1, then 4 and chooses index 2.
    const double pick = std::uniform_real_distribution<double>(0.0, total)(random);
    double running = 0;
    // The last index is the fallback if rounding leaves the running sum below pick.
    chosen = c.n - 1;
    for (int64_t i = 0; i < c.n; ++i) {
      running += nearest[size_t(i)];
      if (running >= pick && nearest[size_t(i)] > 0) {
        chosen = i;
        break;
      }
    }
  }
  return centres;
}

// Lloyd iterations, the progress shown between the two percents; false on Esc.
bool lloyd(const Curves& c, int k, int iterations, std::vector<double>& centres, std::vector<int32_t>& label,
           twk::ProgressGuard& progress, int64_t fromPercent, int64_t toPercent) {
  // Each block of 4096 curves owns its slice of sums, counts and changed, so threads never share a
  // slot. The fixed boundaries make every partial sum independent of scheduling.
  constexpr int64_t block = 4096;
  const int64_t blocks = (c.n + block - 1) / block;
  const int T = c.T;
  std::vector<double> sums(size_t(blocks) * k * T);
  std::vector<int64_t> counts(size_t(blocks) * k);
  std::vector<uint8_t> changed(static_cast<size_t>(blocks));
  // Labels start at -1, so the first pass always counts as a change.
  label.assign(size_t(c.n), -1);
  // With iterations + 1 passes, the last pass assigns labels to the final centres without moving
  // them; iterations 0 just assigns to the seeds.
  for (int it = 0; it <= iterations; ++it) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(changed.begin(), changed.end(), 0);
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, blocks), [&](const tbb::blocked_range<int64_t>& r) {
      for (int64_t b = r.begin(); b != r.end(); ++b) {
        double* s = sums.data() + size_t(b) * k * T;
        int64_t* n = counts.data() + size_t(b) * k;
        for (int64_t i = b * block; i < std::min(c.n, (b + 1) * block); ++i) {
          const float* x = c.row(i);
          int best = 0;
          double bestD = distance2(x, centres.data(), T);
          for (int j = 1; j < k; ++j) {
            const double d = distance2(x, centres.data() + size_t(j) * T, T);
            // The strict comparison gives ties to the lower class index.
            if (d < bestD) bestD = d, best = j;
          }
          if (label[size_t(i)] != best) label[size_t(i)] = best, changed[size_t(b)] = 1;
          ++n[best];
          double* sb = s + size_t(best) * T;
          for (int t = 0; t < T; ++t) sb[t] += x[t];
        }
      }
    });
    // No label changed, so the centres already equal their classes' means.
    if (std::none_of(changed.begin(), changed.end(), [](uint8_t v) { return v != 0; })) break;
    if (it == iterations) break;
    // The sums in block order: the same centres whatever the threads did.
    for (int j = 0; j < k; ++j) {
      int64_t n = 0;
      std::vector<double> s(size_t(T), 0.0);
      for (int64_t b = 0; b < blocks; ++b) {
        n += counts[size_t(b) * k + j];
        const double* sb = sums.data() + (size_t(b) * k + j) * T;
        for (int t = 0; t < T; ++t) s[size_t(t)] += sb[t];
      }
      // An empty class keeps its previous centre.
      if (n > 0)
        for (int t = 0; t < T; ++t) centres[size_t(j) * T + t] = s[size_t(t)] / double(n);
    }
    if (!progress.Step(it + 1, std::max(1, iterations), fromPercent, toPercent)) return false;
  }
  return true;
}

// The sum over the curves of their squared distance to their class's centre, the blocks' sums added
// in block order (the same sum whatever the threads did).
double withinClasses(const Curves& c, const std::vector<double>& centres, const std::vector<int32_t>& label) {
  constexpr int64_t block = 4096;
  std::vector<double> sums(size_t((c.n + block - 1) / block), 0.0);
  // Each block's sum is written by one task only; std::accumulate then adds them in block order.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(sums.size())), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t b = r.begin(); b != r.end(); ++b)
      for (int64_t i = b * block; i < std::min(c.n, (b + 1) * block); ++i)
        sums[size_t(b)] += distance2(c.row(i), centres.data() + size_t(label[size_t(i)]) * c.T, c.T);
  });
  return std::accumulate(sums.begin(), sums.end(), 0.0);
}

// How many k-means++ seedings are clustered: one seeding can end in a local optimum (a large class
// split in two while two small ones merge); the partition of least within-class sum of squares of
// the seedings is kept.
constexpr int kSeedings = 8;

}  // namespace

FRAME* VA_VolSegmentDynamic(const VA_SEGMENTDYN* record, const FRAME* volume, const SPC* spc, const FRAME* roi,
                            const DYNCRD* dyn, int* segmentCount, bool show) {
  const wchar_t* name = L"VA_VolSegmentDynamic";
  if (!record || !volume || !volume->data || (volume->type != FRM_INT && volume->type != FRM_REAL) || !roi ||
      !roi->data || roi->type != FRM_ROI) {
    fail(name, L"Volume and ROI are required", show);
    return nullptr;
  }
  if (volume->dim.t < 2) {
    fail(name, L"4D volume is required", show);
    return nullptr;
  }
  if (roi->dim.t != 1 || roi->dim.w != volume->dim.w || roi->dim.h != volume->dim.h || roi->dim.d != volume->dim.d) {
    fail(name, L"3D ROI of the volume's dimensions is required", show);
    return nullptr;
  }
  // level must lie in 2..16 and tacConversion in 0..5.
  if (record->level < 2 || record->level > 16 || record->iterations < 0 || record->tacConversion < 0 ||
      record->tacConversion > 5 || record->smoothResidualMotion < 0) {
    fail(name, L"Invalid parameters", show);
    return nullptr;
  }
  const int T = volume->dim.t;
  const SPC s = spc ? *spc : SPC{};
  // Every voxel starts at the void value; only moving ROI voxels get a class.
  FramePtr labels(VA_VolCreateUniform(FRM_INT, DIM3D{volume->dim.w, volume->dim.h, volume->dim.d, 1},
                                      double(VOID_INT_VALUE), 32));
  if (!labels) {
    fail(name, L"Not enough memory", show);
    return nullptr;
  }
  int k = record->level;
  // This reports the requested level, even when k is later cut to the number of moving voxels.
  if (segmentCount) *segmentCount = k;
  twk::PfHolder<RECT3D> boxes(VA_RoiBoundRect(roi));
  const RECT3D box = boxes ? boxes[0] : RECT3D{-1, -1, -1, -1, -1, -1};
  // A missing bound rectangle gives x0 = -1 and the all-void frame.
  if (box.x0 < 0) return labels.release();  // an empty ROI labels nothing
  twk::ProgressGuard progress(L"Dynamic segmentation", show);
  const Grid g = twk::renal::gridOf(box);
  const Mask inside = twk::renal::readMask(roi, 0, box);
  std::vector<int64_t> where;
  // where holds box-linear indices, with x fastest, then y, then z.
  for (int64_t i = 0; i < g.size(); ++i)
    if (inside[size_t(i)]) where.push_back(i);
  std::vector<double> field;
  if (record->correctNonuniformity) field = meanField(volume, box, s, show);
  Curves c;
  c.n = int64_t(where.size());
  c.T = T;
  c.v.assign(size_t(c.n) * T, 0.0f);
  std::vector<uint8_t> valid(size_t(c.n), 1);
  const int r = record->smoothResidualMotion;
  for (int t = 0; t < T; ++t) {
    // An empty vector means the box could not be read.
    std::vector<double> v = twk::renal::readValues(volume, t, box);
    if (v.empty()) {
      fail(name, L"Not enough memory", show);
      return nullptr;
    }
    if (!field.empty())
      for (size_t i = 0; i < v.size(); ++i)
        if (!twk::isUndefinedReal(v[i])) v[i] /= field[i];
    for (int64_t i = 0; i < c.n; ++i)
      if (twk::isUndefinedReal(v[size_t(where[size_t(i)])])) valid[size_t(i)] = 0;
    // The box mean averages only ROI voxels within r of each voxel.
    if (r > 0) v = twk::renal::maskedBoxMean(v, inside, g, r, r, r);
    for (int64_t i = 0; i < c.n; ++i) c.row(i)[t] = float(v[size_t(where[size_t(i)])]);
    if (!progress.Step(t + 1, T, 0, 10)) return nullptr;
  }
  // Each index touches only its own row and flag, so the conversion runs in parallel.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, c.n), [&](const tbb::blocked_range<int64_t>& range) {
    for (int64_t i = range.begin(); i != range.end(); ++i)
      if (valid[size_t(i)] && !convertCurve(*record, c.row(i), T)) valid[size_t(i)] = 0;
  });
  // Only the moving voxels are clustered.
  Curves moving;
  moving.T = T;
  std::vector<int64_t> movingVoxel;
  for (int64_t i = 0; i < c.n; ++i)
    if (valid[size_t(i)]) movingVoxel.push_back(where[size_t(i)]);
  moving.n = int64_t(movingVoxel.size());
  // No moving voxels leaves the frame all void.
  if (moving.n == 0) return labels.release();
  moving.v.resize(size_t(moving.n) * T);
  for (int64_t i = 0, j = 0; i < c.n; ++i)
    if (valid[size_t(i)]) std::copy_n(c.row(i), T, moving.row(j++));
  // The full curve buffer is freed before clustering to lower peak memory.
  c.v.clear();
  c.v.shrink_to_fit();
  // k-means++ needs at least k rows to choose from.
  k = int(std::min<int64_t>(k, moving.n));
  std::vector<double> centres;
  std::vector<int32_t> label;
  double least = std::numeric_limits<double>::infinity();
  for (int seeding = 0; seeding < kSeedings; ++seeding) {
    std::vector<double> tried = seedCentres(moving, k, uint64_t(seeding));
    std::vector<int32_t> triedLabel;
    // Seeding s reports over 10 + 89s/8 to 10 + 89(s+1)/8 percent in integer steps. Example:
    // seeding 0 covers 10..21 and seeding 7 covers 87..99.
    if (!lloyd(moving, k, record->iterations, tried, triedLabel, progress, 10 + 89 * seeding / kSeedings,
               10 + 89 * (seeding + 1) / kSeedings))
      return nullptr;
    // A tie keeps the earlier seeding: the answer does not depend on the threads.
    const double sum = withinClasses(moving, tried, triedLabel);
    if (sum < least) {
      least = sum;
      centres = std::move(tried);
      label = std::move(triedLabel);
    }
  }

  // Classes in the order of their mean curves' time to peak.
  std::vector<double> times(static_cast<size_t>(T));
  // Without dyn, the time-point indices serve as times.
  for (int t = 0; t < T; ++t) times[size_t(t)] = dyn ? dyn[t].time : double(t);
  struct Order {
    double peak, moment;
    int cls;
  };
  std::vector<Order> order;
  for (int j = 0; j < k; ++j) {
    const double* m = centres.data() + size_t(j) * T;
    int top = 0;
    double weight = 0, moment = 0;
    for (int t = 0; t < T; ++t) {
      // top is the first time index of the maximum, so the earliest of equal peaks counts.
      if (m[t] > m[top]) top = t;
      // Negative values are clipped, so the moment is the mean time of the positive enhancement
      // only.
      const double p = std::max(0.0, m[t]);
      weight += p;
      moment += p * times[size_t(t)];
    }
    order.push_back(Order{times[size_t(top)], weight > 0 ? moment / weight : 0.0, j});
  }
  // The stable sort keeps class-index order when peak and moment both tie.
  std::stable_sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
    return a.peak != b.peak ? a.peak < b.peak : a.moment < b.moment;
  });
  std::vector<int32_t> renumber(static_cast<size_t>(k));
  // renumber maps each clustered class to its rank in time order.
  for (int j = 0; j < k; ++j) renumber[size_t(order[size_t(j)].cls)] = j;
  const int64_t plane = int64_t(g.w) * g.h;
  for (int64_t i = 0; i < moving.n; ++i) {
    const int64_t v = movingVoxel[size_t(i)];
    // Example: w = 10, h = 5 and v = 123 give plane 50, x = 3, y = 23 / 10 = 2 and z = 2, each
    // offset by the box origin.
    const int x = box.x0 + int(v % g.w), y = box.y0 + int((v % plane) / g.w), z = box.z0 + int(v / plane);
    // The label frame is 32-bit, so each row is written as uint32_t.
    reinterpret_cast<uint32_t*>(twk::frameLine(labels.get(), y, z, 0))[x] = uint32_t(renumber[size_t(label[size_t(i)])]);
  }
  return labels.release();
}

bool VA_KidneyAutoSegment(const VA_SEGMENTDYN* record, const FRAME* volume, const SPC* spc, const FRAME* roi,
                          const DYNCRD* dyn, FRAME** cortex, FRAME** medulla, FRAME** collectingSystem, bool show) {
  if (!record || !cortex || !medulla) return fail(L"VA_KidneyAutoSegment", L"Invalid parameters", show);
  // The caller's record is copied, so the forced class count never changes it.
  VA_SEGMENTDYN split = *record;
  // Three classes whatever is asked: the medulla and the collecting system enhance after the cortex
  // but apart from each other, so that two classes would part the late collecting system from the
  // rest rather than the cortex from the medulla.
  split.level = 3;
  int count = 0;
  FramePtr labels(VA_VolSegmentDynamic(&split, volume, spc, roi, dyn, &count, show));
  if (!labels) return false;
  // Label 0 (the earliest class) becomes the cortex.
  FramePtr a(VA_VolThreshold(labels.get(), 0, 0, 0, show));
  // The medulla is label 1 alone when a collecting system is asked for; otherwise it is labels 1
  // and 2.
  FramePtr b(VA_VolThreshold(labels.get(), 0, 1, collectingSystem ? 1 : 2, show));
  FramePtr c(collectingSystem ? VA_VolThreshold(labels.get(), 0, 2, 2, show) : nullptr);
  // On any failure, the FramePtrs free what was made, and no output pointer is written.
  if (!a || !b || (collectingSystem && !c)) return false;
  *cortex = a.release();
  *medulla = b.release();
  // collectingSystem is optional; the cortex and medulla pointers were checked on entry.
  if (collectingSystem) *collectingSystem = c.release();
  return true;
}
