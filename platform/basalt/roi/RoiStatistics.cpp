/*
 * Computes statistics of volume voxels inside an optional ROI mask, splits histograms into
 * classes, and converts voxels (threshold, rescale, invert). maskedValues gathers the defined
 * voxel values of one time point into a flat buffer. describe derives moments and, after
 * sortValues, order statistics from that buffer. VA_VolCalcRoiInfo first settles its bins with
 * VA_CalcRangeBins and adds a histogram's entropy. VA_SegHist turns a histogram into class
 * boundaries by Otsu (ITK or dynamic programming), a valley search, a Gaussian mixture or a
 * two-component fit. Most loops run over lines with TBB, one task per line, so writes never
 * overlap.
 */
#include "roi/RoiStatistics.h"

#include <itkHistogram.h>
#include <itkOtsuMultipleThresholdsCalculator.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UnfilledVector.h"
#include "numerics/Optimize.h"
#include "roi/RunComponents.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Shows the error only when show is set; otherwise the caller learns of the failure only from the
// return value.
void report(const wchar_t* name, const CString& text, bool show) {
  if (show) twk::showNamedError(name, text);
}

// A usable frame has data and a known voxel element type.
bool frameOk(const FRAME* f) { return f && f->data && twk::voxelElemOf(f) != twk::VoxelElem::Invalid; }

// No mask fits every frame. A given mask must be an ROI with the frame's w, h and d, and maskT
// must be one of its time points; the time counts may differ.
bool maskFits(const FRAME* frame, const FRAME* mask, int maskT) {
  return !mask || (mask->type == FRM_ROI && mask->dim.w == frame->dim.w && mask->dim.h == frame->dim.h &&
                   mask->dim.d == frame->dim.d && maskT >= 0 && maskT < mask->dim.t);
}

// Voxel values gathered for statistics: volume-sized, written in parallel, never cleared first.
using Values = twk::UnfilledVector<double>;

// The defined voxels of time point t inside the mask, in voxel order. Each line gets its share of
// one buffer (its mask bits, or its width, as counted first), the lines are read in parallel, and
// the lines that held undefined voxels (void, NaN, infinities) are closed up afterwards.
Values maskedValues(const FRAME* frame, int t, const FRAME* mask, int maskT) {
  // Line i stands for y = i % h and z = i / h, so i = z * h + y.
  const int64_t w = frame->dim.w, h = frame->dim.h, lines = h * frame->dim.d;
  // start becomes the prefix sum of the per-line counts, one longer than lines with start[0] = 0,
  // so line i owns the slots [start[i], start[i + 1]).
  std::vector<int64_t> start(size_t(lines) + 1, 0);
  // First pass: each line's share is its count of mask bits, or the full width without a mask.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 256), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i)
      start[size_t(i) + 1] = mask ? twk::roiLineCount(twk::frameLine(mask, i % h, i / h, maskT), w) : w;
  });
  // Serial prefix sum. Example: line counts 3, 0, 2 give start 0, 3, 3, 5.
  for (int64_t i = 0; i < lines; ++i) start[size_t(i) + 1] += start[size_t(i)];
  // Sized for every masked voxel, undefined ones included; those are squeezed out below.
  Values all(size_t(start[size_t(lines)]));
  // taken[i] is how many defined values line i actually wrote, never more than its share.
  std::vector<int64_t> taken(size_t(lines), 0);
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 32), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double> line;
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      // A line with an empty share (no mask bits) is skipped without reading the frame.
      if (start[size_t(i) + 1] == start[size_t(i)]) continue;
      const int64_t y = i % h, z = i / h;
      twk::lineToDoubles(frame, y, z, t, line);
      const uint8_t* bits = mask ? twk::frameLine(mask, y, z, maskT) : nullptr;
      double* out = all.data() + start[size_t(i)];
      int64_t k = 0;
      for (int64_t x = 0; x < w; ++x) {
        const double v = line[size_t(x)];
        // Voxels outside the mask are skipped before their value is tested.
        if (bits && !twk::getBit(bits, x)) continue;
        if (twk::isUndefinedReal(v)) continue;  // lineToDoubles gives integer voids as 1e60
        out[k++] = v;
      }
      taken[size_t(i)] = k;
    }
  });
  // Closes the gaps left by undefined voxels, moving lines left in order. end never passes
  // start[i], so memmove copes with overlap, and voxel order is kept. Example: shares 3 and 2
  // where the first line took 1: the second line moves from slot 3 to slot 1, and end becomes 3.
  int64_t end = 0;
  for (int64_t i = 0; i < lines; ++i) {
    const int64_t k = taken[size_t(i)];
    if (end != start[size_t(i)] && k > 0) std::memmove(all.data() + end, all.data() + start[size_t(i)], size_t(k) * sizeof(double));
    end += k;
  }
  // Shrinks to the defined values only.
  all.resize(size_t(end));
  return all;
}

// Linear interpolation at position p% of (n - 1). Example: {10, 20, 30, 40} at p = 50 gives pos
// 1.5 and 25. At p = 100, i is the last index, and the guard returns it unblended. An empty set
// gives 0.
double percentileOfSorted(const Values& s, double p) {
  if (s.empty()) return 0.0;
  const double pos = p / 100.0 * double(s.size() - 1);
  const size_t i = size_t(std::floor(pos));
  const double f = pos - double(i);
  return i + 1 < s.size() ? s[i] + f * (s[i + 1] - s[i]) : s[i];
}

// Sorts values ascending. Whole numbers (no -0.0) within a span of about their count are counted
// and written back in order, in linear time: the values an image of stored integers gives, rescaled
// or not. Others go through std::sort. The result is the same array either way.
void sortValues(Values& v) {
  const size_t n = v.size();
  // Below 4096 values the range scan and counting are not worth it.
  if (n < 4096) {
    std::sort(v.begin(), v.end());
    return;
  }
  // low and high start at +inf and -inf so that any value replaces them. whole records whether
  // every value scanned so far is an integer other than -0.0.
  struct Range {
    double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
    bool whole = true;
  };
  const Range range = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, n, 1 << 16), Range{},
      [&](const tbb::blocked_range<size_t>& r, Range acc) {
        // A chunk stops at its first non-whole value. Its low and high are then partial, but whole
        // = false already sends the array to std::sort. NaN fails x == floor(x) and so also ends
        // up there.
        for (size_t i = r.begin(); i < r.end() && acc.whole; ++i) {
          const double x = v[i];
          // -0.0 is excluded because counting rebuilds values as low + k, which could change the
          // sign of a zero.
          acc.whole = x == std::floor(x) && !(x == 0 && std::signbit(x));
          acc.low = std::min(acc.low, x);
          acc.high = std::max(acc.high, x);
        }
        return acc;
      },
      [](Range a, const Range& b) {
        a.whole = a.whole && b.whole;
        a.low = std::min(a.low, b.low);
        a.high = std::max(a.high, b.high);
        return a;
      });
  // Counting is used only when the counters stay within about twice the data plus a fixed slack.
  // The negated test also rejects an infinite or NaN span. Example: n = 10000 values from -1024 to
  // 3071 give span 4095 ≤ 85536, so they are counted.
  if (!range.whole || !(range.high - range.low <= 2.0 * double(n) + 65536.0)) {
    std::sort(v.begin(), v.end());
    return;
  }
  // Both ends are whole, so x - low is an exact counter index.
  const int64_t span = int64_t(range.high - range.low) + 1;
  std::vector<int64_t> counts(size_t(span), 0);
  for (const double x : v) ++counts[size_t(int64_t(x - range.low))];
  // Writes each value back as many times as it was counted, in ascending order.
  size_t at = 0;
  for (int64_t k = 0; k < span; ++k) {
    const double x = range.low + double(k);
    for (int64_t c = counts[size_t(k)]; c > 0; --c) v[at++] = x;
  }
}

// Moments, order statistics; the entropy is left to the histogram.
void describe(Values& v, VA_ROIINFO* info) {
  // *info = r replaces every field, so fields not set here take VA_ROIINFO's defaults. Only
  // volumeCm3 is carried over from the caller.
  VA_ROIINFO r;
  // Precondition: v is not empty. Every caller here checks this first, since front() and the
  // division by n depend on it.
  const double n = double(v.size());
  double m = 0;
  for (double x : v) m += x;
  m /= n;
  // Central moments come from a second pass around the mean, divided by n (population, not n - 1).
  double m2 = 0, m3 = 0, m4 = 0;
  for (double x : v) {
    const double d = x - m, d2 = d * d;
    m2 += d2;
    m3 += d2 * d;
    m4 += d2 * d2;
  }
  m2 /= n;
  m3 /= n;
  m4 /= n;
  r.mean = m;
  r.variance = m2;
  r.stdev = std::sqrt(m2);
  // Skewness is m3 / m2^1.5 and kurtosis is excess kurtosis (m4 / m2² - 3). A constant set (m2 =
  // 0) gets 0 for both. Example: {1, 2, 3} has m2 = 2/3 and m3 = 0, so skewness 0.
  r.skewness = m2 > 0 ? m3 / std::pow(m2, 1.5) : 0.0;
  r.kurtosis = m2 > 0 ? m4 / (m2 * m2) - 3.0 : 0.0;
  // The sort comes after the moments and leaves v ascending, which VA_StatisticsOfValues hands
  // back to its caller.
  sortValues(v);
  r.minimum = v.front();
  r.maximum = v.back();
  r.median = percentileOfSorted(v, 50);
  const double ps[9] = {1, 5, 10, 25, 50, 75, 90, 95, 99};
  for (int k = 0; k < 9; ++k) r.percentile[k] = percentileOfSorted(v, ps[k]);
  // The count saturates at UINT32_MAX.
  r.count = uint32_t(std::min<size_t>(v.size(), UINT32_MAX));
  r.volumeCm3 = info->volumeCm3;
  *info = r;
}

}  // namespace

// Works on a copy, then writes the values back sorted ascending over the caller's array. Entropy
// is not computed here; volumeCm3 is kept from info.
bool VA_StatisticsOfValues(double* values, int64_t n, VA_ROIINFO* info) {
  if (!values || n < 1 || !info) return false;
  Values v(values, values + n);
  describe(v, info);
  std::copy(v.begin(), v.end(), values);
  return true;
}

// A width counts as unknown when it is an undefined real, a bin count when it is ≤ 0. The call
// fails when both are unknown, or when high < low or either is NaN.
bool VA_CalcRangeBins(double low, double high, double* binWidth, int* bins) {
  if (!binWidth || !bins || !(high >= low)) return false;
  const bool haveWidth = !twk::isUndefinedReal(*binWidth), haveBins = *bins > 0;
  if (!haveWidth && !haveBins) return false;
  // A completed pair is kept while its width still gives its count over the range; otherwise (the
  // range changed) the count is kept and the width derived again.
  if (haveWidth && haveBins && *binWidth > 0 &&
      std::max(1.0, std::ceil((high - low) / *binWidth - 1e-9)) == double(*bins))
    return true;
  // Width only: the count is ceil(range / width), where the 1e-9 keeps an exact multiple from
  // gaining a bin by rounding. Example: 0..100 with width 10 gives 10 bins; a zero range gives 1
  // bin; over 1e8 is refused. In the else branch the width is derived from the count instead:
  // 0..100 with 8 bins gives 12.5, and a zero range gives width 1.
  if (haveWidth && !haveBins) {
    if (!(*binWidth > 0)) return false;
    const double n = std::ceil((high - low) / *binWidth - 1e-9);
    if (n > 1e8) return false;
    *bins = std::max(1, int(n));
  } else {
    *binWidth = high > low ? (high - low) / *bins : 1.0;
  }
  return true;
}

// Returns a histogram of bins counts from pf_calloc, which the caller owns, and fills info with
// statistics and entropy. binWidth and bins are local copies settled by VA_CalcRangeBins.
uint64_t* VA_VolCalcRoiInfo(bool show, const FRAME* frame, int t, const FRAME* mask, int maskT, double low,
                            double high, bool clip, double binWidth, int bins, VA_ROIINFO* info) {
  const wchar_t* name = L"VA_VolCalcRoiInfo";
  if (!frameOk(frame) || !info || t < 0 || t >= frame->dim.t || !maskFits(frame, mask, maskT)) {
    report(name, L"Invalid volume or ROI", show);
    return nullptr;
  }
  if (!VA_CalcRangeBins(low, high, &binWidth, &bins)) {
    report(name, L"Invalid histogram range or bins", show);
    return nullptr;
  }
  // maskT matters only with a mask.
  Values values = maskedValues(frame, t, mask, mask ? maskT : 0);
  // With clip, out-of-range values leave the statistics too. Without it, the statistics use every
  // value while the histogram still counts only [low, high].
  if (clip) values.erase(std::remove_if(values.begin(), values.end(), [&](double v) { return v < low || v > high; }),
                         values.end());
  if (values.empty()) {
    report(name, L"ROI is empty", show);
    return nullptr;
  }
  // calloc starts every count at zero.
  uint64_t* histogram = static_cast<uint64_t*>(pf_calloc(int64_t(bins) * int64_t(sizeof(uint64_t))));
  if (!histogram) return nullptr;
  for (double v : values) {
    if (v < low || v > high) continue;
    // The bin is floor((v - low) / width), capped at bins - 1 so that v == high counts. Example:
    // low 0, width 12.5, 8 bins: v = 100 gives floor 8, so bin 7; v = 37.4 gives bin 2.
    const int64_t b = std::min<int64_t>(bins - 1, int64_t(std::floor((v - low) / binWidth)));
    ++histogram[std::max<int64_t>(0, b)];
  }
  // describe replaces all of info, so the entropy must be written after it.
  describe(values, info);
  uint64_t total = 0;
  for (int b = 0; b < bins; ++b) total += histogram[b];
  // Shannon entropy in nats over the in-range counts; empty bins add nothing. Example: two equal
  // bins give ln 2 ≈ 0.693.
  double entropy = 0;
  for (int b = 0; b < bins && total; ++b)
    if (histogram[b]) {
      const double p = double(histogram[b]) / double(total);
      entropy -= p * std::log(p);
    }
  info->entropy = entropy;
  return histogram;
}

// Statistics after dropping the lowest cutLow% and highest cutHigh% of values; the two must sum
// below 100. Without a histogram, the entropy is left at its default.
bool VA_VolCalcRoiInfoCutPct(const FRAME* frame, int t, const FRAME* mask, int maskT, double cutLow, double cutHigh,
                             VA_ROIINFO* info, bool show) {
  if (!frameOk(frame) || !info || t < 0 || t >= frame->dim.t || !maskFits(frame, mask, maskT) || cutLow < 0 ||
      cutHigh < 0 || cutLow + cutHigh >= 100) {
    report(L"VA_VolCalcRoiInfoCutPct", L"Invalid volume or ROI", show);
    return false;
  }
  Values values = maskedValues(frame, t, mask, mask ? maskT : 0);
  if (values.empty()) {
    report(L"VA_VolCalcRoiInfoCutPct", L"ROI is empty", show);
    return false;
  }
  if (cutLow > 0 || cutHigh > 0) {
    sortValues(values);
    // Drop counts truncate toward zero. Example: 1000 values with cuts of 2.5 and 1 drop 25 low
    // and 10 high, leaving 965.
    const size_t drop0 = size_t(double(values.size()) * cutLow / 100.0);
    const size_t drop1 = size_t(double(values.size()) * cutHigh / 100.0);
    values = Values(values.begin() + long(drop0), values.end() - long(drop1));
    if (values.empty()) return false;
  }
  describe(values, info);
  return true;
}

// Interpolated percentiles over every defined voxel of time point t, with no mask.
bool VA_VolRangePercent(const FRAME* frame, int t, double lowPercent, double highPercent, double* low, double* high) {
  if (!frameOk(frame) || !low || !high || t < 0 || t >= frame->dim.t) return false;
  Values values = maskedValues(frame, t, nullptr, 0);
  if (values.empty()) return false;
  sortValues(values);
  *low = percentileOfSorted(values, lowPercent);
  *high = percentileOfSorted(values, highPercent);
  return true;
}

// Counts ROI voxels whose frame value is undefined, both at time point 0; returns -1 on invalid
// input. Each chunk counts locally and adds to the atomic once.
int64_t VA_VolCountVoidVoxels(const FRAME* frame, const FRAME* mask) {
  if (!frameOk(frame) || !mask || !mask->data || !maskFits(frame, mask, 0)) return -1;
  const int64_t h = frame->dim.h, lines = h * frame->dim.d;
  std::atomic<int64_t> count{0};
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 32), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double> line;
    int64_t n = 0;
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      const int64_t y = i % h, z = i / h;
      twk::lineToDoubles(frame, y, z, 0, line);
      const uint8_t* bits = twk::frameLine(mask, y, z, 0);
      for (int64_t x = 0; x < frame->dim.w; ++x)
        if (twk::getBit(bits, x) && twk::isUndefinedReal(line[size_t(x)])) ++n;
    }
    count += n;
  });
  return count;
}

// Labels the mask's 26-connected components at time point 0, then sums the defined values of time
// point t per component. Reports the component count, the mean and population stdev of component
// sizes, and a nonuniformity that divides the stdev of the per-component means by the mean of all
// defined voxels.
bool VA_GetBlobStats(const FRAME* frame, const FRAME* mask, int t, int* count, double* blobMean, double* blobStdev,
                     double* nonuniformity) {
  if (!frameOk(frame) || !mask || t < 0 || t >= frame->dim.t || !maskFits(frame, mask, 0)) return false;
  twk::cc::RunLabels labels;
  if (!twk::cc::labelRoi(mask, 0, 26, false, false, &labels)) return false;
  const int64_t n = labels.count;
  std::vector<double> sum(size_t(n), 0.0), defined(size_t(n), 0.0);
  std::vector<double> line;
  const int64_t h = labels.dim.h;
  // Runs are grouped by line l = z * h + y. lineStart[l] .. lineStart[l + 1] are that line's runs,
  // each spanning x0..x1 inclusive.
  for (int64_t l = 0; l < h * labels.dim.d; ++l) {
    if (labels.lineStart[size_t(l)] == labels.lineStart[size_t(l) + 1]) continue;
    twk::lineToDoubles(frame, l % h, l / h, t, line);
    for (int64_t r = labels.lineStart[size_t(l)]; r < labels.lineStart[size_t(l) + 1]; ++r) {
      const twk::cc::Run& run = labels.runs[size_t(r)];
      for (int x = run.x0; x <= run.x1; ++x)
        if (!twk::isUndefinedReal(line[size_t(x)])) {
          // Indexing by label assumes labels run 0..count - 1, as the vectors' size requires.
          sum[labels.label[size_t(r)]] += line[size_t(x)];
          defined[labels.label[size_t(r)]] += 1;
        }
    }
  }
  double sizeMean = 0, sizeVar = 0, signalMean = 0, signalVar = 0, overall = 0, overallCount = 0;
  for (int64_t c = 0; c < n; ++c) {
    sizeMean += double(labels.size[size_t(c)]);
    overall += sum[size_t(c)];
    overallCount += defined[size_t(c)];
  }
  if (n > 0) sizeMean /= double(n);
  for (int64_t c = 0; c < n; ++c) {
    const double d = double(labels.size[size_t(c)]) - sizeMean;
    sizeVar += d * d;
    // A component with no defined voxels enters the average of means as 0.
    signalMean += defined[size_t(c)] > 0 ? sum[size_t(c)] / defined[size_t(c)] : 0.0;
  }
  if (n > 0) {
    sizeVar /= double(n);
    signalMean /= double(n);
  }
  for (int64_t c = 0; c < n; ++c) {
    const double m = defined[size_t(c)] > 0 ? sum[size_t(c)] / defined[size_t(c)] : 0.0;
    signalVar += (m - signalMean) * (m - signalMean);
  }
  if (n > 0) signalVar /= double(n);
  const double mean = overallCount > 0 ? overall / overallCount : 0.0;
  if (count) *count = int(n);
  if (blobMean) *blobMean = sizeMean;
  if (blobStdev) *blobStdev = std::sqrt(sizeVar);
  // A mean within 1e-100 of zero gives 0 rather than a division. Example: two equal components
  // with means 10 and 14 have stdev 2 and overall mean 12, giving ≈ 0.167.
  if (nonuniformity) *nonuniformity = std::fabs(mean) > 1e-100 ? std::sqrt(signalVar) / std::fabs(mean) : 0.0;
  return true;
}

// ---- histogram segmentation ----

namespace {

// Otsu's thresholds for three classes or more, by dynamic programming over the bins: the search
// over every combination of thresholds grows as bins^(segments - 1) and never ends for ten
// classes. The same criterion as for two classes (the classes' sum of frequency times squared mean,
// at least one bin each) is maximised exactly; of equal maxima the lowest thresholds are taken,
// as the search over combinations in increasing order does. A class's best end moves right as its
// start does (the criterion is the within-class sum of squares turned round, which has the
// quadrangle property), so each row of the table is filled by halving: N log N per class.
std::vector<int> otsuManyClasses(const uint64_t* histogram, int bins, int segments) {
  // w holds prefix masses and sx prefix sums of mass times bin centre (b + 0.5), so any class [a,
  // e) costs O(1).
  const int n = bins;
  std::vector<double> w(size_t(n) + 1, 0.0), sx(size_t(n) + 1, 0.0);
  for (int b = 0; b < n; ++b) {
    w[size_t(b) + 1] = w[size_t(b)] + double(histogram[b]);
    sx[size_t(b) + 1] = sx[size_t(b)] + double(histogram[b]) * (b + 0.5);
  }
  // A class of the bins [a, e).
  auto classTerm = [&](int a, int e) {
    // The term equals mass × mean², and an empty class adds 0. Example: two bins of 4 counts at
    // centres 2.5 and 3.5 give sum 24, mass 8, term 72.
    const double mass = w[size_t(e)] - w[size_t(a)];
    if (!(mass > 0)) return 0.0;
    const double sum = sx[size_t(e)] - sx[size_t(a)];
    return sum * sum / mass;
  };
  // Criterion values are never negative, so -1 marks a start with no feasible split yet.
  constexpr double kUnset = -1.0;
  // best[k][a]: the largest criterion of the bins [a, n) cut into k + 1 classes.
  std::vector<std::vector<double>> best(static_cast<size_t>(segments), std::vector<double>(size_t(n) + 1, kUnset));
  // With one class left, the bins [a, n) form that class.
  for (int a = 0; a < n; ++a) best[0][size_t(a)] = classTerm(a, n);
  // Row k picks the first class's end e in (a, n - k], leaving at least one bin for each of the k
  // later classes, and adds best[k - 1][e].
  for (int k = 1; k < segments; ++k) {
    const std::vector<double>& next = best[size_t(k) - 1];
    std::vector<double>& row = best[size_t(k)];
    // Starts a in [lo, hi] whose first class ends in [eLo, eHi].
    std::function<void(int, int, int, int)> fill = [&](int lo, int hi, int eLo, int eHi) {
      if (lo > hi) return;
      // Solves the middle start and then recurses: the left half searches ends up to arg, the
      // right half from arg, relying on the optimal end moving right. Strict > keeps the lowest
      // end of equal values.
      const int a = (lo + hi) / 2;
      int arg = -1;
      double value = kUnset;
      for (int e = std::max(eLo, a + 1); e <= std::min(eHi, n - k); ++e) {
        const double v = classTerm(a, e) + next[size_t(e)];
        if (arg < 0 || v > value) value = v, arg = e;
      }
      row[size_t(a)] = value;
      // When the end interval was empty, the lowest allowed end stands in so that the recursion's
      // bounds stay ordered.
      if (arg < 0) arg = std::max(eLo, a + 1);
      fill(lo, a - 1, eLo, arg);
      fill(a + 1, hi, arg, eHi);
    };
    // Starts 0..n-k-1 are those that leave room for k + 1 classes.
    fill(0, n - k - 1, 1, n - k);
  }
  // Walks forward from bin 0, taking for each class the lowest end whose total reaches the stored
  // optimum within a relative 1e-12. This absorbs rounding differences between the search and this
  // rescan. Example: 3 segments over 10 bins give {0, c1, c2, 10}.
  std::vector<int> cuts{0};
  int a = 0;
  for (int k = segments - 1; k >= 1; --k) {
    const double target = best[size_t(k)][size_t(a)];
    const double slack = 1e-12 * std::max(1.0, std::fabs(target));
    int end = n - k;
    for (int e = a + 1; e <= n - k; ++e)
      if (classTerm(a, e) + best[size_t(k) - 1][size_t(e)] >= target - slack) {
        end = e;
        break;
      }
    cuts.push_back(end);
    a = end;
  }
  cuts.push_back(bins);
  return cuts;
}

// Two classes go through ITK's calculator on a histogram of unit-wide bins from 0 to bins, so its
// threshold comes out in bin units. Three or more use the dynamic program. Class s covers the bins
// [cuts[s], cuts[s + 1]).
std::vector<int> otsu(const uint64_t* histogram, int bins, int segments) {
  if (segments > 2) return otsuManyClasses(histogram, bins, segments);
  using Histogram = itk::Statistics::Histogram<double>;
  auto h = Histogram::New();
  Histogram::SizeType size(1);
  size[0] = itk::SizeValueType(bins);
  Histogram::MeasurementVectorType lower(1), upper(1);
  lower[0] = 0.0;
  upper[0] = double(bins);
  h->SetMeasurementVectorSize(1);
  h->Initialize(size, lower, upper);
  for (int b = 0; b < bins; ++b) h->SetFrequency(Histogram::InstanceIdentifier(b), double(histogram[b]));
  auto calculator = itk::OtsuMultipleThresholdsCalculator<Histogram>::New();
  calculator->SetInputHistogram(h);
  calculator->SetNumberOfThresholds(itk::SizeValueType(segments - 1));
  calculator->Compute();
  std::vector<int> cuts{0};
  // Each threshold is the upper edge of the last bin of a class: the next class starts there.
  for (double v : calculator->GetOutput()) cuts.push_back(std::clamp(int(std::lround(v)), 1, bins - 1));
  cuts.push_back(bins);
  return cuts;
}

// Reaches bimodalCost through the optimiser's context pointer. counts and record are borrowed and
// must outlive the fit.
struct BimodalFit {
  const std::vector<double>* counts;
  bool laplace;
  const VA_BIMODALSPLIT* record;
};

// Laplace gives amplitude·exp(-|u|) and Gaussian gives amplitude·exp(-u²/2), with u = (x - centre)
// / width. A width ≤ 0 gives 0.
double component(bool laplace, double amplitude, double centre, double width, double x) {
  if (width <= 0) return 0;
  const double u = (x - centre) / width;
  return laplace ? amplitude * std::exp(-std::fabs(u)) : amplitude * std::exp(-0.5 * u * u);
}
double mass(bool laplace, double amplitude, double width) {
  return laplace ? 2.0 * amplitude * width : amplitude * width * std::sqrt(2.0 * M_PI);
}

// Least squares with the ratio constraints as penalties: x = A1, c1, w1, A2, c2, w2 (bin units;
// positions measured from bin -1 so that ratios stay finite at bin 0).
double bimodalCost(void* context, const double* x, const double* dx) {
  const BimodalFit& f = *static_cast<BimodalFit*>(context);
  double p[6];
  // dx, when given, is an offset at which the optimiser probes x + dx.
  for (int i = 0; i < 6; ++i) p[i] = x[i] + (dx ? dx[i] : 0.0);
  const std::vector<double>& c = *f.counts;
  double cost = 0;
  for (size_t b = 0; b < c.size(); ++b) {
    const double xb = double(b) + 0.5;
    const double model = component(f.laplace, p[0], p[1], p[2], xb) + component(f.laplace, p[3], p[4], p[5], xb);
    cost += (model - c[b]) * (model - c[b]);
  }
  // Example: centres 9 and 29 give a peak ratio (29 + 1) / (9 + 1) = 3. Each ratio's distance
  // outside its allowed range adds to the penalty.
  const double peak = (p[4] + 1.0) / std::max(1e-9, p[1] + 1.0);
  double penalty = 0;
  if (peak < f.record->peakRatioLow) penalty += f.record->peakRatioLow - peak;
  if (peak > f.record->peakRatioHigh) penalty += peak - f.record->peakRatioHigh;
  if (f.record->constrainMassRatio) {
    const double m = mass(f.laplace, p[3], p[5]) / std::max(1e-300, mass(f.laplace, p[0], p[2]));
    if (m < f.record->massRatioLow) penalty += f.record->massRatioLow - m;
    if (m > f.record->massRatioHigh) penalty += m - f.record->massRatioHigh;
  }
  // The penalty both scales the squared error and adds 1000 per unit, so a violating fit costs
  // more even when its error is near zero.
  return cost * (1.0 + 100.0 * penalty) + penalty * 1e3;
}

// Gaussian mixture on the histogram by EM (bin centres weighted by their counts).
bool gaussianMixture(const std::vector<double>& c, int k, std::vector<double>* weight, std::vector<double>* mu,
                     std::vector<double>* sigma) {
  // weight, mu and sigma are per component, in bin units. Returns false for a histogram with no
  // counts.
  const size_t bins = c.size();
  const double total = std::accumulate(c.begin(), c.end(), 0.0);
  if (total <= 0) return false;
  // Start at the class centres of equal-mass quantiles.
  weight->assign(size_t(k), 1.0 / k);
  mu->assign(size_t(k), 0.0);
  // Starting widths are bins / (4k), at least 1.
  sigma->assign(size_t(k), std::max(1.0, double(bins) / (4.0 * k)));
  // Class cls starts at the first bin where the cumulative mass reaches (cls + 0.5) / k of the
  // total: the median of each equal-mass slice. Example: k = 2 starts at the 25% and 75% bins.
  double acc = 0;
  int cls = 0;
  for (size_t b = 0; b < bins && cls < k; ++b) {
    acc += c[b];
    while (cls < k && acc >= total * (cls + 0.5) / k) (*mu)[size_t(cls++)] = double(b) + 0.5;
  }
  std::vector<double> r(bins * size_t(k));
  // E-step: responsibilities are normalised per bin, so the 1/√(2π) factor cancels and is left
  // out. If every density underflows, the bin is split evenly.
  for (int iter = 0; iter < 500; ++iter) {
    for (size_t b = 0; b < bins; ++b) {
      double s = 0;
      for (int j = 0; j < k; ++j) {
        const double u = (double(b) + 0.5 - (*mu)[size_t(j)]) / (*sigma)[size_t(j)];
        const double p = (*weight)[size_t(j)] / (*sigma)[size_t(j)] * std::exp(-0.5 * u * u);
        r[b * size_t(k) + size_t(j)] = p;
        s += p;
      }
      for (int j = 0; j < k; ++j) r[b * size_t(k) + size_t(j)] = s > 0 ? r[b * size_t(k) + size_t(j)] / s : 1.0 / k;
    }
    // M-step: count-weighted mean and variance per component; a component with no mass keeps its
    // old values. Iteration stops once no mean moves more than 1e-7 bins, or after 500 rounds.
    double change = 0;
    for (int j = 0; j < k; ++j) {
      double n = 0, m = 0, v = 0;
      for (size_t b = 0; b < bins; ++b) {
        const double w = c[b] * r[b * size_t(k) + size_t(j)];
        n += w;
        m += w * (double(b) + 0.5);
      }
      if (n <= 0) continue;
      m /= n;
      for (size_t b = 0; b < bins; ++b) {
        const double d = double(b) + 0.5 - m;
        v += c[b] * r[b * size_t(k) + size_t(j)] * d * d;
      }
      v = std::max(v / n, 1.0 / 12.0);  // a class narrower than one bin keeps a bin's width
      change = std::max(change, std::fabs(m - (*mu)[size_t(j)]));
      (*weight)[size_t(j)] = n / total;
      (*mu)[size_t(j)] = m;
      (*sigma)[size_t(j)] = std::sqrt(v);
    }
    if (change < 1e-7) break;
  }
  return true;
}

}  // namespace

namespace {

// The two-class split at the valley of the histogram: the counts smoothed by a Gaussian whose sigma
// grows (from 1 bin) until at most two peaks remain; the cut is the lowest bin between the two
// highest peaks (the middle of a flat floor). A histogram with one peak falls back on Otsu.
std::vector<int> valleySplit(const std::vector<double>& counts) {
  // Each round smooths the raw counts, not the previous result. The kernel is cut at 3σ and
  // normalised by its weights inside the histogram, so the edges are not lowered. σ grows ×1.5
  // while ≤ bins / 4.
  const int bins = int(counts.size());
  std::vector<double> smooth(counts);
  std::vector<int> peaks;
  for (double sigma = 1; sigma <= bins / 4.0; sigma *= 1.5) {
    const int r = int(std::ceil(3 * sigma));
    for (int b = 0; b < bins; ++b) {
      double s = 0, w = 0;
      for (int k = std::max(0, b - r); k <= std::min(bins - 1, b + r); ++k) {
        const double g = std::exp(-0.5 * (k - b) * (k - b) / (sigma * sigma));
        s += g * counts[size_t(k)];
        w += g;
      }
      smooth[size_t(b)] = s / w;
    }
    peaks.clear();
    // A peak is strictly above its left neighbour, at least its right one, and positive; a plateau
    // counts once, at its left end. The ends compare against -1.
    for (int b = 0; b < bins; ++b) {
      const double left = b > 0 ? smooth[size_t(b - 1)] : -1, right = b + 1 < bins ? smooth[size_t(b + 1)] : -1;
      if (smooth[size_t(b)] > left && smooth[size_t(b)] >= right && smooth[size_t(b)] > 0) peaks.push_back(b);
    }
    // When σ outgrows bins / 4, more than two peaks may remain; the two highest are used all the
    // same.
    if (peaks.size() <= 2) break;
  }
  // Fewer than two peaks: Otsu on the counts, truncated to integers.
  if (peaks.size() < 2) {
    std::vector<uint64_t> h(counts.size());
    for (size_t b = 0; b < counts.size(); ++b) h[b] = uint64_t(counts[b]);
    return otsu(h.data(), bins, 2);
  }
  std::sort(peaks.begin(), peaks.end(), [&](int a, int b) { return smooth[size_t(a)] > smooth[size_t(b)]; });
  const int p0 = std::min(peaks[0], peaks[1]), p1 = std::max(peaks[0], peaks[1]);
  // low is the leftmost minimum between the two peaks, and high extends over the following bins of
  // equal height, the flat floor. Example: a floor over bins 10..13 gives a cut at 12, so bins
  // 0..11 form the lower class.
  int low = p0;
  for (int b = p0; b <= p1; ++b)
    if (smooth[size_t(b)] < smooth[size_t(low)]) low = b;
  int high = low;
  while (high + 1 <= p1 && smooth[size_t(high + 1)] <= smooth[size_t(low)]) ++high;
  const int cut = std::clamp((low + high) / 2 + 1, 1, bins - 1);
  return {0, cut, bins};
}

}  // namespace

// Returns segments + 1 cut positions from pf_malloc, owned by the caller; class s covers the bins
// [cuts[s], cuts[s + 1]). models receives segments rows of bins values, zero for Otsu and the
// valley method. The residual is the RMS of counts minus summed curves. The peak and mass ratios
// compare the last class with the first.
int* VA_SegHist(const uint64_t* histogram, int bins, int method, int segments, const VA_BIMODALSPLIT* record,
                double** models, double* residual, double* peakRatio, double* massRatio, bool show) {
  const wchar_t* name = L"VA_SegHist";
  if (models) *models = nullptr;
  // Methods run 0..4, and each segment needs at least one bin.
  if (!histogram || bins < 2 || segments < 2 || segments > bins || method < 0 || method > 4) {
    report(name, L"Invalid histogram or segments", show);
    return nullptr;
  }
  if (method == VA_HISTSEG_VALLEY && segments != 2) {
    report(name, L"The valley split needs two segments", show);
    return nullptr;
  }
  // Methods 1 and 2 reach the final branch below, the two-component fit, which needs two segments
  // and record.
  if ((method == 1 || method == 2) && (segments != 2 || !record)) {
    report(name, L"The bimodal split needs two segments and its settings", show);
    return nullptr;
  }
  std::vector<double> c(static_cast<size_t>(bins));
  for (int b = 0; b < bins; ++b) c[size_t(b)] = double(histogram[b]);
  std::vector<int> cuts;
  std::vector<double> curves(size_t(segments) * size_t(bins), 0.0);
  std::vector<double> classMass(size_t(segments), 0.0), classPeak(size_t(segments), 0.0);
  // Catches exceptions from ITK's Otsu calculator.
  try {
    if (method == VA_HISTSEG_OTSU) {
      cuts = otsu(histogram, bins, segments);
    } else if (method == VA_HISTSEG_VALLEY) {
      cuts = valleySplit(c);
    } else if (method == VA_HISTSEG_GMM) {
      std::vector<double> w, mu, sigma;
      if (!gaussianMixture(c, segments, &w, &mu, &sigma)) return nullptr;
      std::vector<int> order(static_cast<size_t>(segments));
      std::iota(order.begin(), order.end(), 0);
      // Sorting components by mean makes segment s the s-th lowest.
      std::sort(order.begin(), order.end(), [&](int a, int b) { return mu[size_t(a)] < mu[size_t(b)]; });
      const double total = std::accumulate(c.begin(), c.end(), 0.0);
      cuts.push_back(0);
      int previous = order[0];
      // Each bin goes to the component with the largest weighted density, and a cut is placed
      // wherever the winner changes, up to segments - 1 cuts. Missing cuts are padded one bin
      // after the previous, capped at bins - 1.
      for (int b = 0; b < bins; ++b) {
        // The class of the bin centre: the largest weighted density.
        int best = order[0];
        double bestP = -1;
        for (int j : order) {
          const double u = (b + 0.5 - mu[size_t(j)]) / sigma[size_t(j)];
          const double p = w[size_t(j)] / sigma[size_t(j)] * std::exp(-0.5 * u * u);
          if (p > bestP) {
            bestP = p;
            best = j;
          }
        }
        if (best != previous && int(cuts.size()) < segments) cuts.push_back(b);
        previous = best;
      }
      while (int(cuts.size()) < segments) cuts.push_back(std::min(bins - 1, cuts.back() + 1));
      cuts.push_back(bins);
      for (int s = 0; s < segments; ++s) {
        const int j = order[size_t(s)];
        for (int b = 0; b < bins; ++b) {
          const double u = (b + 0.5 - mu[size_t(j)]) / sigma[size_t(j)];
          // Curves are scaled to counts: total × weight × normal density, with bins one unit wide.
          curves[size_t(s) * bins + size_t(b)] = total * w[size_t(j)] / (sigma[size_t(j)] * std::sqrt(2 * M_PI)) * std::exp(-0.5 * u * u);
        }
        classMass[size_t(s)] = w[size_t(j)];
        classPeak[size_t(s)] = mu[size_t(j)];
      }
    } else {
      const bool laplace = method == VA_HISTSEG_BILAPLACE;
      // The Otsu threshold t bounds the centres: the lower component lies in [0, t] and the upper
      // in [t, bins]. Amplitudes range up to twice the highest count and widths from 0.3 to bins.
      const std::vector<int> start = otsu(histogram, bins, 2);
      BimodalFit fit{&c, laplace, record};
      const double top = *std::max_element(c.begin(), c.end());
      const INTERVAL box[6] = {{0, 2 * top}, {0, double(start[1])}, {0.3, double(bins)},
                               {0, 2 * top}, {double(start[1]), double(bins)}, {0.3, double(bins)}};
      double best[6], cost = 0;
      const int iterations = std::clamp(record->iterations, 100, 1000000);
      // iterations is clamped to 100..1000000, and a tenth of it is passed on.
      if (!PR_OptimizeAmoebaOverGrid(5, 6, box, true, &bimodalCost, &fit, iterations / 10, 0.0, &cost, best)) {
        report(name, L"The bimodal fit failed", show);
        return nullptr;
      }
      // The threshold: the first bin after the lower peak where the upper component dominates.
      int cut = bins - 1;
      // Scans from the lower centre for the first bin where the upper component is larger; the cut
      // is at least 1, and bins - 1 if none is found.
      for (int b = std::max(0, int(best[1])); b < bins; ++b) {
        const double xb = b + 0.5;
        if (component(laplace, best[3], best[4], best[5], xb) > component(laplace, best[0], best[1], best[2], xb)) {
          cut = std::max(1, b);
          break;
        }
      }
      cuts = {0, cut, bins};
      for (int b = 0; b < bins; ++b) {
        curves[size_t(b)] = component(laplace, best[0], best[1], best[2], b + 0.5);
        curves[size_t(bins) + size_t(b)] = component(laplace, best[3], best[4], best[5], b + 0.5);
      }
      classMass = {mass(laplace, best[0], best[2]), mass(laplace, best[3], best[5])};
      classPeak = {best[1], best[4]};
    }
  } catch (const itk::ExceptionObject& e) {
    report(name, CString(e.GetDescription()), show);
    return nullptr;
  }
  // Mass is the count sum; the peak is the count-weighted mean bin centre. Example: counts 1 and 3
  // in bins 0 and 1 give mass 4 and peak 1.25.
  if (method == VA_HISTSEG_OTSU || method == VA_HISTSEG_VALLEY) {
    // Otsu and the valley fit no curves: the classes' masses and mean positions describe them.
    for (int s = 0; s < segments; ++s) {
      double m = 0, sx = 0;
      for (int b = cuts[size_t(s)]; b < cuts[size_t(s) + 1]; ++b) {
        m += c[size_t(b)];
        sx += c[size_t(b)] * (b + 0.5);
      }
      classMass[size_t(s)] = m;
      classPeak[size_t(s)] = m > 0 ? sx / m : 0;
    }
  }
  double rss = 0;
  for (int b = 0; b < bins; ++b) {
    double model = 0;
    for (int s = 0; s < segments; ++s) model += curves[size_t(s) * bins + size_t(b)];
    rss += (model - c[size_t(b)]) * (model - c[size_t(b)]);
  }
  if (residual) *residual = method == VA_HISTSEG_OTSU ? 0.0 : std::sqrt(rss / bins);
  const size_t last = size_t(segments) - 1;
  // The +1 mirrors bimodalCost's positions measured from bin -1.
  if (peakRatio) *peakRatio = (classPeak[last] + 1.0) / std::max(1e-300, classPeak[0] + 1.0);
  if (massRatio) *massRatio = classMass[last] / std::max(1e-300, classMass[0]);
  // If the models allocation fails, *models stays null while the cuts are still returned.
  int* out = static_cast<int*>(pf_malloc(int64_t(cuts.size()) * int64_t(sizeof(int))));
  if (!out) return nullptr;
  std::copy(cuts.begin(), cuts.end(), out);
  if (models) {
    *models = static_cast<double*>(pf_malloc(int64_t(curves.size()) * int64_t(sizeof(double))));
    if (*models) std::copy(curves.begin(), curves.end(), *models);
  }
  return out;
}

// ---- voxel conversions ----

FRAME* VA_VolThreshold(const FRAME* frame, int t, double low, double high, bool show) {
  if (!frameOk(frame) || t < 0 || t >= frame->dim.t) {
    report(L"VA_VolThreshold", L"Invalid volume", show);
    return nullptr;
  }
  // A one-time-point ROI of the frame's size, with bits set only where a defined voxel of time
  // point t lies in [low, high] inclusive.
  FramePtr out(PR_FrameCreate(FRM_ROI, 1, DIM3D{frame->dim.w, frame->dim.h, frame->dim.d, 1}, true));
  if (!out) return nullptr;
  const int64_t h = frame->dim.h;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, h * frame->dim.d, 32), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double> line;
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      twk::lineToDoubles(frame, i % h, i / h, t, line);
      uint8_t* bits = twk::frameLine(out.get(), i % h, i / h, 0);
      for (int64_t x = 0; x < frame->dim.w; ++x) {
        const double v = line[size_t(x)];
        if (!twk::isUndefinedReal(v) && v >= low && v <= high) twk::setBit(bits, x, true);
      }
    }
  });
  return out.release();
}

// type must be FRM_REAL. Every time point is written to a new 64-bit real frame as (v - offset) /
// divisor, with undefined voxels becoming VOID_VALUE. A divisor below 1e-100 in magnitude, or NaN,
// is refused.
FRAME* VA_VolSubAndDivide(int type, const FRAME* frame, double offset, double divisor, bool show) {
  const wchar_t* name = L"VA_VolSubAndDivide";
  if (!frameOk(frame) || type != FRM_REAL) {
    report(name, L"Invalid volume", show);
    return nullptr;
  }
  if (!(std::fabs(divisor) >= 1e-100)) {
    report(name, L"Division by zero", show);
    return nullptr;
  }
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, frame->dim, false));
  if (!out) return nullptr;
  // Lines cover every time point: i = (t * d + z) * h + y.
  const int64_t h = frame->dim.h, lines = h * frame->dim.d * frame->dim.t;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 32), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double> line;
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      const int64_t y = i % h, s = i / h;
      twk::lineToDoubles(frame, y, s % frame->dim.d, s / frame->dim.d, line);
      double* dst = reinterpret_cast<double*>(twk::frameLine(out.get(), y, s % frame->dim.d, s / frame->dim.d));
      for (int64_t x = 0; x < frame->dim.w; ++x)
        dst[x] = twk::isUndefinedReal(line[size_t(x)]) ? VOID_VALUE : (line[size_t(x)] - offset) / divisor;
    }
  });
  return out.release();
}

namespace {

// Applies f to every defined voxel (inside the ROI when given) of every time point, in place.
template <class F>
void mapVoxels(FRAME* frame, const FRAME* roi, F f) {
  // A one-time-point ROI masks every time point; otherwise ROI time t masks frame time t. Each
  // line belongs to one task, so the per-voxel writes never overlap.
  const int64_t h = frame->dim.h, lines = h * frame->dim.d * frame->dim.t;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 32), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      const int64_t y = i % h, s = i / h, z = s % frame->dim.d, t = s / frame->dim.d;
      const uint8_t* bits = roi ? twk::frameLine(roi, y, z, roi->dim.t == 1 ? 0 : t) : nullptr;
      for (int64_t x = 0; x < frame->dim.w; ++x) {
        if (bits && !twk::getBit(bits, x)) continue;
        const double v = twk::voxelValue(frame, x, y, z, t);
        if (twk::isVoidVoxel(frame, v)) continue;
        twk::setVoxelValue(frame, x, y, z, t, f(v));
      }
    }
  });
}

}  // namespace

// Flips every voxel bit of every time point, in place.
bool VA_RoiInvert(FRAME* roi, bool show) {
  if (!frameOk(roi) || roi->type != FRM_ROI) {
    report(L"VA_RoiInvert", L"ROI is required", show);
    return false;
  }
  const DIM3D& d = roi->dim;
  // Whole bytes at once; of the last, only the voxels' bits (the line's padding stays clear).
  const int whole = d.w / 8, rest = d.w % 8;
  // Keeps the top rest bits of the last byte, so voxels fill a byte from its high bit. Example:
  // rest 3 gives 0xE0.
  const uint8_t restMask = uint8_t(0xFF00u >> rest);
  // One task per (slice, time point) pair.
  tbb::parallel_for(0, d.d * d.t, [&](int zt) {
    const int z = zt % d.d, t = zt / d.d;
    for (int y = 0; y < d.h; ++y) {
      uint8_t* line = twk::frameLine(roi, y, z, t);
      for (int b = 0; b < whole; ++b) line[b] = uint8_t(~line[b]);
      if (rest) line[whole] ^= restMask;
    }
  });
  return true;
}

// Reflects values within their own range, v → lo + hi - v, so minimum and maximum trade places.
// Example: over 10..50, 10 becomes 50 and 30 stays 30. With no defined voxels, the frame stays
// unchanged and the call returns true.
bool VA_VolInvert(FRAME* frame, bool show) {
  if (!frameOk(frame) || frame->type == FRM_ROI) {
    report(L"VA_VolInvert", L"Integer or Real volume is required", show);
    return false;
  }
  double lo = 0, hi = 0;
  // lo and hi come from the defined values of all time points together.
  Values values = maskedValues(frame, 0, nullptr, 0);
  for (int t = 1; t < frame->dim.t; ++t) {
    Values more = maskedValues(frame, t, nullptr, 0);
    values.insert(values.end(), more.begin(), more.end());
  }
  if (values.empty()) return true;
  const auto mm = std::minmax_element(values.begin(), values.end());
  lo = *mm.first;
  hi = *mm.second;
  mapVoxels(frame, nullptr, [&](double v) { return lo + hi - v; });
  return true;
}
