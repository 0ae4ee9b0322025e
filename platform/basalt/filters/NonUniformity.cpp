// Non-uniformity measures and the bias-field explorers. The ROIs are read as runs (maximal
// stretches of inside voxels along x); the blobs are the runs joined through faces by a union-find
// over neighbouring lines, so that a measure reads each ROI line and the signal under it once.
#include "filters/NonUniformity.h"

#include <oneapi/tbb/combinable.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "TwkMem.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"

namespace {

// Every output that cannot be measured (an empty class, equal class means, a zero mean) is set to
// this value, and each public function writes it before validating, so a failed call leaves NaN
// rather than stale values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// For double voxels the undefined real is excluded; for uint32_t voxels VOID_INT_VALUE is
// excluded; voxels of every other element type all count as valid.
template <class T>
inline bool validVoxel(T v) {
  if constexpr (std::is_same_v<T, double>) return !twk::isUndefinedReal(v);
  else if constexpr (std::is_same_v<T, uint32_t>) return v != VOID_INT_VALUE;
  else return true;
}

// The signal must be an Integer or Real frame whose element is neither Invalid nor Bit, and t must
// be one of its time points (0..dim.t-1).
bool signalFits(const FRAME* s, int t) {
  if (!s || !s->data || (s->type != FRM_INT && s->type != FRM_REAL)) return false;
  const twk::VoxelElem e = twk::voxelElemOf(s);
  return e != twk::VoxelElem::Invalid && e != twk::VoxelElem::Bit && t >= 0 && t < s->dim.t;
}

// The ROI must be a bit frame with the signal's width, height and depth; its time count may
// differ, since roiRuns falls back to the ROI's first time point.
bool roiFits(const FRAME* s, const FRAME* roi) {
  return roi && roi->data && twk::voxelElemOf(roi) == twk::VoxelElem::Bit && roi->dim.w == s->dim.w &&
         roi->dim.h == s->dim.h && roi->dim.d == s->dim.d && roi->dim.t >= 1;
}

// The runs of an ROI's time point, line by line (line index z * h + y).
struct Runs {
  // Copied from the ROI's dimensions; line l lies at y = l % h, z = l / h.
  int64_t w = 0, h = 0, d = 0;
  // Runs of line l are the indices start[l] .. start[l+1]-1, in increasing x because scanLine
  // emits left to right; blobLabels' merge of two lines relies on that order.
  std::vector<int64_t> start;  // first run of each line; lines + 1 entries
  std::vector<int32_t> x0, x1; // inclusive ends

  int64_t lines() const { return h * d; }
  int64_t size() const { return int64_t(x0.size()); }
};

// Bytes are skipped whole only at byte-aligned x: an all-zero byte outside a run, and an all-ones
// byte inside a run only when all eight bits lie below w, so a run never reaches past w. For w =
// 10 and bits 0011100001 it emits (2, 4) and (9, 9).
template <class Emit>
void scanLine(const uint8_t* p, int w, Emit&& emit) {
  int x = 0;
  while (x < w) {
    if ((x & 7) == 0 && p[x >> 3] == 0) {
      x += 8;
      continue;
    }
    if (!twk::getBit(p, x)) {
      ++x;
      continue;
    }
    const int b = x;
    while (x < w) {
      if ((x & 7) == 0 && x + 8 <= w && p[x >> 3] == 0xFF) {
        x += 8;
        continue;
      }
      if (!twk::getBit(p, x)) break;
      ++x;
    }
    emit(b, x - 1);
  }
}

// Two parallel passes over the lines: the first only counts each line's runs, a prefix sum turns
// the counts into start, and the second writes each line's runs into its own slice of x0/x1, so no
// two threads touch the same element.
Runs roiRuns(const FRAME* roi, int t) {
  Runs r;
  r.w = roi->dim.w, r.h = roi->dim.h, r.d = roi->dim.d;
  // An ROI with fewer time points than t + 1 is read at its first time point.
  const int tt = roi->dim.t > t ? t : 0;
  const int64_t lines = r.lines();
  std::vector<int64_t> counts(size_t(lines) + 1, 0);
  tbb::parallel_for(int64_t(0), lines, [&](int64_t l) {
    int64_t n = 0;
    scanLine(twk::frameLine(roi, l % r.h, l / r.h, tt), int(r.w), [&](int, int) { ++n; });
    counts[size_t(l)] = n;
  });
  r.start.assign(size_t(lines) + 1, 0);
  // Exclusive prefix sum: run counts 2, 0, 3 give start 0, 2, 2, 5, and start.back() is the total
  // number of runs.
  for (int64_t l = 0; l < lines; ++l) r.start[size_t(l) + 1] = r.start[size_t(l)] + counts[size_t(l)];
  r.x0.resize(size_t(r.start.back()));
  r.x1.resize(size_t(r.start.back()));
  tbb::parallel_for(int64_t(0), lines, [&](int64_t l) {
    int64_t k = r.start[size_t(l)];
    scanLine(twk::frameLine(roi, l % r.h, l / r.h, tt), int(r.w), [&](int a, int b) {
      r.x0[size_t(k)] = a, r.x1[size_t(k)] = b;
      ++k;
    });
  });
  return r;
}

// The signal under each run: the number of valid voxels, their sum and the sum of squared
// deviations from the run's own mean (combined over runs with the parallel variance formula).
struct RunStats {
  std::vector<int64_t> n;
  std::vector<double> sum, m2;
};

// Each run is read twice, first for the count and sum of valid voxels, then for squared deviations
// from the run's own mean, which keeps m2 from the cancellation of a raw sum of squares. Each run
// index is written only by the task of its line.
RunStats runStats(const FRAME* signal, int t, const Runs& r) {
  RunStats s;
  const size_t runs = size_t(r.size());
  s.n.assign(runs, 0), s.sum.assign(runs, 0.0), s.m2.assign(runs, 0.0);
  tbb::parallel_for(int64_t(0), r.lines(), [&](int64_t l) {
    const int64_t first = r.start[size_t(l)], last = r.start[size_t(l) + 1];
    // Lines without runs do not read the signal at all.
    if (first == last) return;
    twk::withTypedLine(signal, l % r.h, l / r.h, t, [&](const auto* line) {
      for (int64_t k = first; k < last; ++k) {
        int64_t n = 0;
        double sum = 0;
        for (int32_t x = r.x0[size_t(k)]; x <= r.x1[size_t(k)]; ++x)
          if (validVoxel(line[x])) ++n, sum += double(line[x]);
        double m2 = 0;
        // A run with no valid voxel keeps n = 0 and m2 = 0, and voxelMoments skips it.
        if (n > 0) {
          const double mean = sum / double(n);
          for (int32_t x = r.x0[size_t(k)]; x <= r.x1[size_t(k)]; ++x)
            if (validVoxel(line[x])) {
              const double e = double(line[x]) - mean;
              m2 += e * e;
            }
        }
        s.n[size_t(k)] = n, s.sum[size_t(k)] = sum, s.m2[size_t(k)] = m2;
      }
    });
  });
  return s;
}

// Population moments (divided by n); mean and sd stay NaN when n is 0.
struct Moments {
  int64_t n = 0;
  double mean = kNaN, sd = kNaN;
};

// Pools the runs: m2 = sum of (m2_k + n_k * (mean_k - mean)^2). Runs {1, 3} (n 2, sum 4, m2 2) and
// {5} give mean 3 and m2 = 2 + 2 * 1 + 4 = 8, the same as 1, 3, 5 taken directly; sd = sqrt(8 /
// 3).
Moments voxelMoments(const RunStats& s) {
  Moments m;
  double sum = 0;
  for (size_t k = 0; k < s.n.size(); ++k) m.n += s.n[k], sum += s.sum[k];
  if (m.n == 0) return m;
  m.mean = sum / double(m.n);
  double m2 = 0;
  for (size_t k = 0; k < s.n.size(); ++k)
    if (s.n[k] > 0) {
      const double e = s.sum[k] / double(s.n[k]) - m.mean;
      m2 += s.m2[k] + double(s.n[k]) * e * e;
    }
  m.sd = std::sqrt(m2 / double(m.n));
  return m;
}

// Population mean and sd of a list, each entry weighted equally; used on blob means and contrasts.
Moments moments(const std::vector<double>& v) {
  Moments m;
  m.n = int64_t(v.size());
  if (v.empty()) return m;
  m.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  double m2 = 0;
  for (double x : v) m2 += (x - m.mean) * (x - m.mean);
  m.sd = std::sqrt(m2 / double(v.size()));
  return m;
}

// Path halving: every visited node is pointed at its grandparent, which shortens later searches.
int64_t findRoot(std::vector<int64_t>& parent, int64_t a) {
  while (parent[size_t(a)] != a) {
    parent[size_t(a)] = parent[size_t(parent[size_t(a)])];
    a = parent[size_t(a)];
  }
  return a;
}

// The blob of every run: blobs numbered in the order of their first voxel (x fastest, then y, z).
std::vector<int32_t> blobLabels(const Runs& r, int32_t* count) {
  // Union-find over run indices. unite hangs the larger root under the smaller, so each set's root
  // is its lowest run index, which is the blob's first run in scan order.
  std::vector<int64_t> parent(size_t(r.size()));
  std::iota(parent.begin(), parent.end(), int64_t(0));
  auto unite = [&](int64_t a, int64_t b) {
    a = findRoot(parent, a), b = findRoot(parent, b);
    if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
  };
  // Runs of two lines touch through faces when their x ranges overlap.
  auto joinLines = [&](int64_t la, int64_t lb) {
    // A merge over the two sorted run lists: the run that ends first cannot overlap any later run
    // of the other line, so it is the one advanced. Only shared x counts: [2,4] touches [4,7] of
    // the neighbouring line, but not [5,7], which meets it only along an edge.
    int64_t i = r.start[size_t(la)], j = r.start[size_t(lb)];
    const int64_t ie = r.start[size_t(la) + 1], je = r.start[size_t(lb) + 1];
    while (i < ie && j < je) {
      if (r.x0[size_t(i)] <= r.x1[size_t(j)] && r.x0[size_t(j)] <= r.x1[size_t(i)]) unite(i, j);
      if (r.x1[size_t(i)] < r.x1[size_t(j)]) ++i;
      else ++j;
    }
  };
  // Each line is joined with the line above in its slice and with the same line in the previous
  // slice, which together cover all face neighbours.
  for (int64_t z = 0; z < r.d; ++z)
    for (int64_t y = 0; y < r.h; ++y) {
      const int64_t l = z * r.h + y;
      if (y > 0) joinLines(l, l - 1);
      if (z > 0) joinLines(l, l - r.h);
    }
  std::vector<int32_t> label(size_t(r.size()), -1);
  int32_t next = 0;
  // Roots are met in increasing index, so labels run 0, 1, 2 in order of first voxel, and a
  // non-root's root has always been labelled already.
  for (int64_t k = 0; k < r.size(); ++k) {
    const int64_t root = findRoot(parent, k);
    if (root == k) label[size_t(k)] = next++;
    else label[size_t(k)] = label[size_t(root)];  // the root is an earlier run
  }
  *count = next;
  return label;
}

// The blobs of an ROI: the mean of the signal over each (blobs without a valid voxel are left out)
// and each blob's centroid in mm.
struct Blobs {
  std::vector<double> mean;
  std::vector<double> cx, cy, cz;
};

// The mean uses only valid voxels, while the centroid uses every ROI voxel of the blob, each run
// weighted by its length. Blobs with no valid voxel are dropped, so output indices are not blob
// labels.
Blobs blobsOf(const Runs& r, const RunStats& s, const SPC* spc) {
  int32_t count = 0;
  const std::vector<int32_t> label = blobLabels(r, &count);
  std::vector<int64_t> n(size_t(count), 0), voxels(size_t(count), 0);
  std::vector<double> sum(size_t(count), 0.0), sx(size_t(count), 0.0), sy(size_t(count), 0.0), sz(size_t(count), 0.0);
  for (int64_t l = 0; l < r.lines(); ++l)
    for (int64_t k = r.start[size_t(l)]; k < r.start[size_t(l) + 1]; ++k) {
      const size_t b = size_t(label[size_t(k)]);
      const double len = double(r.x1[size_t(k)] - r.x0[size_t(k)] + 1);
      n[b] += s.n[size_t(k)], sum[b] += s.sum[size_t(k)];
      voxels[b] += int64_t(len);
      // A run's x sum is its length times its midpoint: x0 = 2, x1 = 4 adds 3 * 3 = 9 = 2 + 3 + 4.
      sx[b] += len * 0.5 * double(r.x0[size_t(k)] + r.x1[size_t(k)]);
      sy[b] += len * double(l % r.h), sz[b] += len * double(l / r.h);
    }
  // Without spacing the centroids are in voxel units.
  const SPC sp = spc ? *spc : SPC{1, 1, 1};
  Blobs out;
  for (size_t b = 0; b < size_t(count); ++b) {
    if (n[b] == 0) continue;
    const double v = double(voxels[b]);
    out.mean.push_back(sum[b] / double(n[b]));
    out.cx.push_back(sx[b] / v * sp.x), out.cy.push_back(sy[b] / v * sp.y), out.cz.push_back(sz[b] / v * sp.z);
  }
  return out;
}

// (sd_a + sd_b) / |mean_a - mean_b|: sds 2 and 3 with means 10 and 20 give 0.5. NaN when a class
// is empty or the means are equal.
double cjv(const Moments& a, const Moments& b) {
  if (a.n == 0 || b.n == 0) return kNaN;
  const double gap = std::fabs(a.mean - b.mean);
  return gap > 0 ? (a.sd + b.sd) / gap : kNaN;
}

void put(double* slot, double v) {
  if (slot) *slot = v;
}

}  // namespace

// The signal must have exactly one time point, and both ROIs are read at time 0. The voxel CJV
// pools all voxels; the blob CJV takes the moments of the blob means, each blob counting once.
bool VA_CalculateCJV(const FRAME* signal, const FRAME* roi1, const FRAME* roi2, double* blobCJV, double* voxelCJV) {
  put(blobCJV, kNaN), put(voxelCJV, kNaN);
  if (!signalFits(signal, 0) || signal->dim.t != 1 || !roiFits(signal, roi1) || !roiFits(signal, roi2)) return false;
  const Runs r1 = roiRuns(roi1, 0), r2 = roiRuns(roi2, 0);
  const RunStats s1 = runStats(signal, 0, r1), s2 = runStats(signal, 0, r2);
  put(voxelCJV, cjv(voxelMoments(s1), voxelMoments(s2)));
  // Blobs are labelled only when the blob CJV is asked for.
  if (blobCJV) *blobCJV = cjv(moments(blobsOf(r1, s1, nullptr).mean), moments(blobsOf(r2, s2, nullptr).mean));
  return true;
}

bool VA_OptimalLabelSeparation(const FRAME* signal, int t, double step, const FRAME* roi1, const FRAME* roi2, bool show,
                               double* portion, double* threshold) {
  (void)show;  // one pass each way: no progress of its own
  put(portion, kNaN), put(threshold, kNaN);
  // step must lie in (0, 1]; the negated test also rejects NaN.
  if (!signalFits(signal, t) || !roiFits(signal, roi1) || !roiFits(signal, roi2) || !(step > 0) || step > 1)
    return false;
  const Runs runs[2] = {roiRuns(roi1, t), roiRuns(roi2, t)};
  // First pass: the range of both classes and each class's mean.
  struct Range {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    double sum[2] = {0, 0};
    int64_t n[2] = {0, 0};
  };
  // One accumulator per thread, shared by both classes; each parallel_for finishes before c
  // changes.
  tbb::combinable<Range> ranges;
  for (int c = 0; c < 2; ++c) {
    const Runs& r = runs[c];
    tbb::parallel_for(int64_t(0), r.lines(), [&](int64_t l) {
      const int64_t first = r.start[size_t(l)], last = r.start[size_t(l) + 1];
      if (first == last) return;
      Range& g = ranges.local();
      twk::withTypedLine(signal, l % r.h, l / r.h, t, [&](const auto* line) {
        for (int64_t k = first; k < last; ++k)
          for (int32_t x = r.x0[size_t(k)]; x <= r.x1[size_t(k)]; ++x)
            if (validVoxel(line[x])) {
              const double v = double(line[x]);
              g.lo = std::min(g.lo, v), g.hi = std::max(g.hi, v);
              g.sum[c] += v, ++g.n[c];
            }
      });
    });
  }
  Range all;
  ranges.combine_each([&](const Range& g) {
    all.lo = std::min(all.lo, g.lo), all.hi = std::max(all.hi, g.hi);
    for (int c = 0; c < 2; ++c) all.sum[c] += g.sum[c], all.n[c] += g.n[c];
  });
  if (all.n[0] == 0 || all.n[1] == 0) return false;
  // The class with the lower or equal mean is dark, so equal means make class 0 dark.
  const int dark = all.sum[0] / double(all.n[0]) <= all.sum[1] / double(all.n[1]) ? 0 : 1;
  // The candidate thresholds, and per class the number of voxels by how many thresholds lie below
  // them (a voxel above T_k for exactly k' > k is misclassified as bright by T_k when dark).
  const int64_t K = int64_t(std::ceil(1.0 / step - 1e-9));
  const double delta = step * (all.hi - all.lo);
  std::vector<double> T(size_t(K) + 1);
  for (int64_t k = 0; k <= K; ++k) T[size_t(k)] = all.lo + double(k) * delta;
  // q gives a first guess, and the two loops correct it against the stored thresholds, so rounding
  // in q cannot misplace a value. With lo 0, delta 1 and K 4: v = 2.5 gives 3 (T0..T2), v = 2
  // gives 2, since T2 is not below 2; the result ranges over 0..K+1.
  auto below = [&](double v) {
    int64_t g = 0;
    if (delta > 0) {
      const double q = (v - all.lo) / delta;
      g = q <= 0 ? 0 : q >= double(K) ? K + 1 : int64_t(q) + 1;
    }
    while (g > 0 && !(T[size_t(g) - 1] < v)) --g;
    while (g <= K && T[size_t(g)] < v) ++g;
    return g;  // the number of thresholds below v
  };
  // K + 2 bins per class cover every count 0..K+1, with the two classes stored side by side.
  tbb::combinable<std::vector<int64_t>> histograms([&] { return std::vector<int64_t>(2 * size_t(K + 2), 0); });
  for (int c = 0; c < 2; ++c) {
    const Runs& r = runs[c];
    tbb::parallel_for(int64_t(0), r.lines(), [&](int64_t l) {
      const int64_t first = r.start[size_t(l)], last = r.start[size_t(l) + 1];
      if (first == last) return;
      std::vector<int64_t>& h = histograms.local();
      int64_t* bins = h.data() + size_t(c) * size_t(K + 2);
      twk::withTypedLine(signal, l % r.h, l / r.h, t, [&](const auto* line) {
        for (int64_t k = first; k < last; ++k)
          for (int32_t x = r.x0[size_t(k)]; x <= r.x1[size_t(k)]; ++x)
            if (validVoxel(line[x])) ++bins[below(double(line[x]))];
      });
    });
  }
  std::vector<int64_t> hist(2 * size_t(K + 2), 0);
  histograms.combine_each([&](const std::vector<int64_t>& h) {
    for (size_t i = 0; i < hist.size(); ++i) hist[i] += h[i];
  });
  const int64_t* darkBins = hist.data() + size_t(dark) * size_t(K + 2);
  const int64_t* brightBins = hist.data() + size_t(1 - dark) * size_t(K + 2);
  // T_k misclassifies the dark voxels with more than k thresholds below them and the bright ones
  // with at most k.
  int64_t darkAtMost = 0, brightAtMost = 0, best = -1, bestK = 0;
  const int64_t darkTotal = all.n[dark];
  // darkAtMost counts dark voxels at or below T_k (correct), brightAtMost bright ones at or below
  // T_k (wrong). The strict < keeps the lowest k among ties.
  for (int64_t k = 0; k <= K; ++k) {
    darkAtMost += darkBins[k], brightAtMost += brightBins[k];
    const int64_t wrong = (darkTotal - darkAtMost) + brightAtMost;
    if (best < 0 || wrong < best) best = wrong, bestK = k;
  }
  // The misclassified fraction of all valid voxels in both ROIs.
  put(portion, double(best) / double(all.n[0] + all.n[1]));
  put(threshold, T[size_t(bestK)]);
  return true;
}

// Blobs of both ROIs at time 0 with centroids in mm. Each A blob is paired with the B blob of
// nearest centroid (the first on ties, and several A blobs may share one), and its contrast is
// meanA / meanB. Pairs with a zero B mean or a non-finite ratio are left out of the count, mean
// and population sd.
bool VA_VolBlobContrastNonPaired(const FRAME* signal, const FRAME* roiA, const FRAME* roiB, const SPC* spc,
                                 uint32_t* count, double* average, double* deviation) {
  if (count) *count = 0;
  put(average, kNaN), put(deviation, kNaN);
  if (!signalFits(signal, 0) || !roiFits(signal, roiA) || !roiFits(signal, roiB)) return false;
  const Runs ra = roiRuns(roiA, 0), rb = roiRuns(roiB, 0);
  const Blobs a = blobsOf(ra, runStats(signal, 0, ra), spc), b = blobsOf(rb, runStats(signal, 0, rb), spc);
  if (a.mean.empty() || b.mean.empty()) return false;
  std::vector<double> contrast(a.mean.size(), kNaN);
  // Each task writes only its own contrast entry.
  tbb::parallel_for(size_t(0), a.mean.size(), [&](size_t i) {
    size_t nearest = 0;
    double best = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < b.mean.size(); ++j) {
      const double dx = a.cx[i] - b.cx[j], dy = a.cy[i] - b.cy[j], dz = a.cz[i] - b.cz[j];
      const double d2 = dx * dx + dy * dy + dz * dz;
      if (d2 < best) best = d2, nearest = j;
    }
    if (b.mean[nearest] != 0) contrast[i] = a.mean[i] / b.mean[nearest];
  });
  std::vector<double> matched;
  for (double c : contrast)
    if (std::isfinite(c)) matched.push_back(c);
  if (matched.empty()) return false;
  const Moments m = moments(matched);
  if (count) *count = uint32_t(matched.size());
  put(average, m.mean), put(deviation, m.sd);
  return true;
}

// nonUniformity is the sd of the blob means over their mean, NaN at a zero mean. Centroids are not
// used here, so no spacing is passed.
bool VA_GetBlobStats(const FRAME* signal, const FRAME* roi, int t, uint32_t* seeds, double* average, double* deviation,
                     double* nonUniformity) {
  if (seeds) *seeds = 0;
  put(average, kNaN), put(deviation, kNaN), put(nonUniformity, kNaN);
  if (!signalFits(signal, t) || !roiFits(signal, roi)) return false;
  const Runs r = roiRuns(roi, t);
  const Blobs b = blobsOf(r, runStats(signal, t, r), nullptr);
  if (b.mean.empty()) return false;
  const Moments m = moments(b.mean);
  if (seeds) *seeds = uint32_t(b.mean.size());
  put(average, m.mean), put(deviation, m.sd);
  put(nonUniformity, m.mean != 0 ? m.sd / m.mean : kNaN);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Explorers
// ---------------------------------------------------------------------------------------------

namespace {

// Value i of a grid of n values from lo to hi.
double gridValue(double lo, double hi, int n, int i) { return n > 1 ? lo + (hi - lo) * double(i) / double(n - 1) : lo; }

// The measures of a corrected frame in the ROIs.
void measure(const FRAME* corrected, const FRAME* roi1, const FRAME* roi2, VA_NUEINFO* info) {
  // With two ROIs the CJVs and misclassification are measured at time 0 (a failing call leaves
  // them NaN). With one ROI, voxelCJV holds the sd over |mean| of that ROI's voxels instead.
  info->voxelCJV = info->blobCJV = info->misclassification = kNaN;
  if (!corrected || !roi1) return;
  if (roi2) {
    VA_CalculateCJV(corrected, roi1, roi2, &info->blobCJV, &info->voxelCJV);
    // Step 0.001 gives 1001 thresholds; only the portion is kept.
    VA_OptimalLabelSeparation(corrected, 0, 0.001, roi1, roi2, false, &info->misclassification, nullptr);
    return;
  }
  if (!signalFits(corrected, 0) || !roiFits(corrected, roi1)) return;
  const Runs r = roiRuns(roi1, 0);
  const Moments m = voxelMoments(runStats(corrected, 0, r));
  if (m.n > 0 && m.mean != 0) info->voxelCJV = m.sd / std::fabs(m.mean);
}

// Runs one correction per combination (correct(c, &info) fills the settings and returns the frame)
// with progress over all documents' combinations; Esc keeps what is finished.
template <class Correct>
VA_NUEINFO* explore(int mode, int combinations, int document, int documents, const FRAME* roi1, const FRAME* roi2,
                    int* count, bool* stopped, Correct&& correct) {
  *count = 0;
  if (stopped) *stopped = false;
  if (combinations < 1) return nullptr;
  const wchar_t* title = mode == 1 ? L"BiCal parameter Explorer" : L"N4 parameter Explorer";
  twk::ProgressGuard progress(title, true);
  std::vector<VA_NUEINFO> rows;
  // Progress counts over all documents: documents 3, combinations 10, document 1, c = 4 report
  // step 15 of 30.
  const int64_t total = int64_t(std::max(documents, 1)) * combinations;
  for (int c = 0; c < combinations; ++c) {
    VA_NUEINFO info;
    info.document = document, info.combination = c, info.mode = mode;
    const auto start = std::chrono::steady_clock::now();
    FramePtr corrected(correct(c, &info));
    info.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A null frame after a stop keeps the finished rows; any other null discards them all and
    // returns nullptr with count 0.
    if (!corrected) {
      if (progress.Stopped()) break;
      return nullptr;
    }
    measure(corrected.get(), roi1, roi2, &info);
    rows.push_back(info);
    if (!progress.Step(int64_t(std::max(document, 0)) * combinations + c + 1, total)) break;
  }
  // Also true when the loop ended early through progress.Step.
  if (stopped) *stopped = progress.Stopped() || int(rows.size()) < combinations;
  if (rows.empty()) return nullptr;
  // The rows go into a pf_malloc block, and count is set only once the copy is made.
  auto* out = static_cast<VA_NUEINFO*>(pf_malloc(int64_t(rows.size() * sizeof(VA_NUEINFO))));
  if (!out) return nullptr;
  std::copy(rows.begin(), rows.end(), out);
  *count = int(rows.size());
  return out;
}

// Two edge radii when min and max differ, otherwise one.
int edgeRadii(const VA_BICALEXPLR* r) { return r->maxEdgeRadius != r->minEdgeRadius ? 2 : 1; }

}  // namespace

// The product of the three grids, computed in 64 bits; 0 when a grid is below 1 or the product
// exceeds one million.
int VA_N4ExplorerCombinations(const VA_N4EXPLR* record) {
  if (!record || record->splineDistanceGrid < 1 || record->fwhmGrid < 1 || record->noiseGrid < 1) return 0;
  const int64_t n = int64_t(record->splineDistanceGrid) * record->fwhmGrid * record->noiseGrid;
  return n > 1000000 ? 0 : int(n);
}

// Degrees min..max inclusive times smooth-power grid times edge radii, with the same million
// limit.
int VA_BicalExplorerCombinations(const VA_BICALEXPLR* record) {
  if (!record || record->smoothPowerGrid < 1 || record->maxDegree < record->minDegree || record->minDegree < 0) return 0;
  const int64_t n = int64_t(record->maxDegree - record->minDegree + 1) * record->smoothPowerGrid * edgeRadii(record);
  return n > 1000000 ? 0 : int(n);
}

VA_NUEINFO* VA_VolN4Explorer(const CVol* vol, const VA_N4EXPLR* record, const wchar_t* programFolder,
                             const wchar_t* workFolder, int document, int documents, const FRAME* roi1,
                             const FRAME* roi2, int* count, bool* stopped) {
  (void)programFolder, (void)workFolder;
  // Lets the count always be written.
  int dummy = 0;
  if (!count) count = &dummy;
  *count = 0;
  if (stopped) *stopped = false;
  if (!vol || !vol->frame || !record) return nullptr;
  // The lambda reads this copy of the record.
  const VA_N4EXPLR r = *record;
  const int nf = r.fwhmGrid, nn = r.noiseGrid;
  return explore(0, VA_N4ExplorerCombinations(&r), document, documents, roi1, roi2, count, stopped,
                 [&](int c, VA_NUEINFO* info) -> FRAME* {
                   VA_N4PARAM n4 = r.n4;
                   n4.splineDistance = gridValue(r.minSplineDistance, r.maxSplineDistance, r.splineDistanceGrid,
                                                 c / (nf * nn));
                   n4.fwhm = gridValue(r.minFwhm, r.maxFwhm, nf, (c / nn) % nf);
                   n4.noise = gridValue(r.minNoise, r.maxNoise, nn, c % nn);
                   n4.outputBiasField = 0;
                   info->setting[0] = n4.splineDistance, info->setting[1] = n4.fwhm, info->setting[2] = n4.noise;
                   return VA_VolN4(vol, &n4, 0, nullptr, nullptr, false);
                 });
}

// c is decoded with the degree slowest and the edge radius fastest: np = 2, ne = 2, minDegree 1, c
// = 5 give degree 2, power index 0 and the max radius.
VA_NUEINFO* VA_VolBicalExplorer(const CVol* vol, const VA_BICALEXPLR* record, int document, int documents,
                                const FRAME* roi1, const FRAME* roi2, int* count, bool* stopped) {
  int dummy = 0;
  if (!count) count = &dummy;
  *count = 0;
  if (stopped) *stopped = false;
  if (!vol || !vol->frame || !record) return nullptr;
  const VA_BICALEXPLR r = *record;
  const int np = r.smoothPowerGrid, ne = edgeRadii(&r);
  const SPC s = vol->Spc() ? *vol->Spc() : SPC{1, 1, 1};
  // The longest side of the volume in mm, with unit spacing when none is set; with extent 200 and
  // degree 3 the precision is 200 / 3.5, so extent over precision is 3.5.
  const double extent = std::max({vol->frame->dim.w * s.x, vol->frame->dim.h * s.y, vol->frame->dim.d * s.z});
  return explore(1, VA_BicalExplorerCombinations(&r), document, documents, roi1, roi2, count, stopped,
                 [&](int c, VA_NUEINFO* info) -> FRAME* {
                   VA_BICALZF b = r.bical;
                   const int degree = r.minDegree + c / (np * ne);
                   const double power = gridValue(r.minSmoothPower, r.maxSmoothPower, np, (c / ne) % np);
                   const double radius = c % ne ? r.maxEdgeRadius : r.minEdgeRadius;
                   // The precision whose degree is the wanted one (VA_BicalFieldDegree truncates).
                   b.fieldPrecision = extent / (double(degree) + 0.5);
                   // The smooth power is passed in thousandths.
                   b.regionSmoothEps = power / 1000.0;
                   b.gradientRadius = radius;
                   b.outputField = b.outputWorkMask = 0;
                   info->setting[0] = degree, info->setting[1] = power, info->setting[2] = radius;
                   return VA_VolBicalZF(&b, vol->frame, vol->Spc(), 0, false);
                 });
}

// Tab-separated text with one row per result, then one mean row per combination averaging only
// finite values across documents. results must hold the sum of perDocument rows; the best row has
// the lowest mean voxel CJV.
CString VA_NUresultsTable(int mode, const VA_NUEINFO* results, const int* perDocument, int documents, double seconds,
                          bool incomplete) {
  CString text;
  if (incomplete) text += L"Incomplete: stopped before every combination ran\n";
  text += CString(mode == 1 ? L"BiCal" : L"N4") + FmtStr(L" parameter explorer, %d documents, %.3lf s\n", documents, seconds);
  const wchar_t* names = mode == 1 ? L"degree\tsmooth power\tedge radius" : L"spline distance\tFWHM\tnoise";
  text += CString(L"document\tcombination\t") + names + L"\tvoxel CJV\tblob CJV\tmisclassification\tseconds\n";
  auto number = [](double v) { return std::isfinite(v) ? FmtStr(L"%.6lf", v) : CString(L"NaN"); };
  int combinations = 0, total = 0;
  for (int d = 0; d < documents; ++d) total += perDocument ? perDocument[d] : 0;
  // Combinations are numbered by the largest index seen plus one.
  for (int i = 0; i < total; ++i) combinations = std::max(combinations, results[i].combination + 1);
  std::vector<const VA_NUEINFO*> settings(size_t(combinations), nullptr);
  std::vector<double> sum(size_t(combinations) * 4, 0.0);
  std::vector<int> n(size_t(combinations) * 4, 0);
  for (int i = 0; i < total; ++i) {
    const VA_NUEINFO& r = results[i];
    text += FmtStr(L"%d\t%d\t", r.document + 1, r.combination + 1) + number(r.setting[0]) + L"\t" +
            number(r.setting[1]) + L"\t" + number(r.setting[2]) + L"\t" + number(r.voxelCJV) + L"\t" +
            number(r.blobCJV) + L"\t" + number(r.misclassification) + L"\t" + FmtStr(L"%.3lf", r.seconds) + L"\n";
    const size_t c = size_t(r.combination);
    // A combination's settings are shown from its first row.
    if (!settings[c]) settings[c] = &r;
    const double v[4] = {r.voxelCJV, r.blobCJV, r.misclassification, r.seconds};
    for (size_t m = 0; m < 4; ++m)
      if (std::isfinite(v[m])) sum[c * 4 + m] += v[m], ++n[c * 4 + m];
  }
  int best = -1;
  double bestCJV = 0;
  for (int c = 0; c < combinations; ++c) {
    const size_t k = size_t(c) * 4;
    // The strict < keeps the earliest combination on ties.
    if (n[k] > 0 && (best < 0 || sum[k] / n[k] < bestCJV)) best = c, bestCJV = sum[k] / n[k];
  }
  text += CString(L"mean\tcombination\t") + names + L"\tvoxel CJV\tblob CJV\tmisclassification\tseconds\tbest\n";
  for (int c = 0; c < combinations; ++c) {
    // Combination indices with no row are left out.
    if (!settings[size_t(c)]) continue;
    const VA_NUEINFO& s = *settings[size_t(c)];
    const size_t k = size_t(c) * 4;
    auto mean = [&](size_t m) { return n[k + m] > 0 ? sum[k + m] / n[k + m] : kNaN; };
    text += FmtStr(L"mean\t%d\t", c + 1) + number(s.setting[0]) + L"\t" + number(s.setting[1]) + L"\t" +
            number(s.setting[2]) + L"\t" + number(mean(0)) + L"\t" + number(mean(1)) + L"\t" + number(mean(2)) +
            L"\t" + FmtStr(L"%.3lf", mean(3)) + (c == best ? L"\tbest\n" : L"\t\n");
  }
  return text;
}

// The table is copied to the clipboard first; the result is that of opening it with
// PR_NotepadExeOpenString in workFolder.
bool VA_DisplayNUresults(int mode, const VA_NUEINFO* results, const int* perDocument, int documents, double seconds,
                         bool incomplete, const wchar_t* workFolder) {
  if (!results || !perDocument || documents < 1) return false;
  const CString text = VA_NUresultsTable(mode, results, perDocument, documents, seconds, incomplete);
  PR_CopyStrToClipboard(text.GetString());
  return PR_NotepadExeOpenString(workFolder, text.GetString());
}
