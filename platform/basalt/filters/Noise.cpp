// The noise estimators of the imaging core (see Filters.h for the four methods).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/combinable.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "filters/FilterCore.h"
#include "filters/Filters.h"
#include "filters/VolumeNoise.h"
#include "paths/ValueText.h"
#include "volume/VoxelAccess.h"

using namespace twk::filters;

namespace {

constexpr double kMadToSigma = 1.0 / 0.6744897501960817;  // the Gaussian's SD over its median |x|

double median(double* first, double* last) {
  double* mid = first + (last - first) / 2;
  std::nth_element(first, mid, last);
  double m = *mid;
  if ((last - first) % 2 == 0) m = 0.5 * (m + *std::max_element(first, mid));
  return m;
}

double median(std::vector<double>& values) { return median(values.data(), values.data() + values.size()); }

// Rayleigh sigma from the voxels below 3 sigma, their second moment corrected for the truncation.
// False when no defined voxel is background (at most a tenth of the 99th percentile): a volume whose
// air is undefined (NaN outside a masked head) or cropped away has no noise to read there.
bool backgroundNoise(const Volume3& vol, double* noise) {
  std::vector<double> values;
  values.reserve(size_t(vol.size()));
  for (size_t i = 0; i < vol.v.size(); ++i)
    if (vol.valid[i] && vol.v[i] != 0.0) values.push_back(std::fabs(vol.v[i]));  // zero-filled areas are no background
  if (values.empty()) return false;
  std::vector<double> sorted = values;
  auto p99 = sorted.begin() + size_t(0.99 * double(sorted.size() - 1));
  std::nth_element(sorted.begin(), p99, sorted.end());
  const double start = 0.1 * *p99;
  double s2 = 0;
  int64_t n = 0;
  for (double v : values)
    if (v <= start) s2 += v * v, ++n;
  if (n == 0) return false;
  double sigma = std::sqrt(s2 / double(n) / 2.0);
  const double k = 3.0, e = std::exp(-k * k / 2);
  const double truncated = (1 - (1 + k * k / 2) * e) / (1 - e);  // E[v^2 | v < k sigma] / (2 sigma^2)
  for (int it = 0; it < 100 && sigma > 0; ++it) {
    s2 = 0;
    n = 0;
    for (double v : values)
      if (v < k * sigma) s2 += v * v, ++n;
    if (n == 0) break;
    const double next = std::sqrt(s2 / double(n) / (2.0 * truncated));
    const bool done = std::fabs(next - sigma) <= 1e-9 * sigma;
    sigma = next;
    if (done) break;
  }
  *noise = sigma;
  return true;
}

// Finest diagonal Haar coefficients (orthonormal) of 2x2x2 blocks, or 2x2 blocks in single slices.
double effectiveNoise(const Volume3& vol) {
  const bool flat = vol.d < 2;
  const int bw = vol.w / 2, bh = vol.h / 2, bd = flat ? vol.d : vol.d / 2;
  std::vector<double> c(size_t(int64_t(bw) * bh * bd), -1.0);
  tbb::parallel_for(0, bd, [&](int k) {
    for (int j = 0; j < bh; ++j)
      for (int i = 0; i < bw; ++i) {
        double s = 0, magnitude = 0;
        bool ok = true;
        for (int dz = 0; dz < (flat ? 1 : 2) && ok; ++dz)
          for (int dy = 0; dy < 2 && ok; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
              const int64_t p = vol.index(2 * i + dx, 2 * j + dy, flat ? k : 2 * k + dz);
              if (!vol.valid[size_t(p)]) {
                ok = false;
                break;
              }
              s += ((dx + dy + dz) % 2 ? -1.0 : 1.0) * vol.v[size_t(p)];
              magnitude += std::fabs(vol.v[size_t(p)]);
            }
        if (ok && magnitude > 0) c[(size_t(k) * bh + j) * bw + i] = std::fabs(s) / (flat ? 2.0 : std::sqrt(8.0));
      }
  });
  c.erase(std::remove(c.begin(), c.end(), -1.0), c.end());
  return c.empty() ? 0 : median(c) * kMadToSigma;
}

// Median of the local variances, scaled by the median of their chi-square distribution.
double medianNoise(const Volume3& vol) {
  const int rz = vol.d >= 3 ? 1 : 0;
  const int samples = 9 * (2 * rz + 1);
  std::vector<double> vars(static_cast<size_t>(vol.size()), -1.0);
  tbb::parallel_for(rz, vol.d - rz, [&](int z) {
    for (int y = 1; y + 1 < vol.h; ++y)
      for (int x = 1; x + 1 < vol.w; ++x) {
        double s = 0, s2 = 0;
        bool ok = true;
        for (int dz = -rz; dz <= rz && ok; ++dz)
          for (int dy = -1; dy <= 1 && ok; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int64_t p = vol.index(x + dx, y + dy, z + dz);
              if (!vol.valid[size_t(p)]) {
                ok = false;
                break;
              }
              s += vol.v[size_t(p)], s2 += vol.v[size_t(p)] * vol.v[size_t(p)];
            }
        if (ok && s2 > 0) vars[size_t(vol.index(x, y, z))] = std::max(0.0, (s2 - s * s / samples) / (samples - 1));
      }
  });
  vars.erase(std::remove(vars.begin(), vars.end(), -1.0), vars.end());
  if (vars.empty()) return 0;
  const double k = samples - 1;
  const double chiMedian = k * std::pow(1 - 2 / (9 * k), 3);  // Wilson-Hilferty
  return std::sqrt(median(vars) * k / chiMedian);
}

// The in-plane differences of slice z, in voxel order, to take.
template <class Take>
void sliceDifferences(const Volume3& vol, int z, Take&& take) {
  for (int y = 0; y < vol.h; ++y)
    for (int x = 0; x < vol.w; ++x) {
      const int64_t i = vol.index(x, y, z);
      if (!vol.valid[size_t(i)]) continue;
      // Pairs of exact zeros are zero-filled background, not measured noise.
      for (const int64_t j : {x + 1 < vol.w ? i + 1 : int64_t(-1), y + 1 < vol.h ? i + vol.w : int64_t(-1)})
        if (j >= 0 && vol.valid[size_t(j)] && (vol.v[size_t(i)] != 0 || vol.v[size_t(j)] != 0))
          take(vol.v[size_t(j)] - vol.v[size_t(i)]);
    }
}

// The widest value range whose differences are counted in a histogram rather than stored.
constexpr double kHistogramRange = 1 << 17;

double noiseOfCounts(const std::vector<int64_t>& counts, int64_t span);

// differenceNoise for whole-numbered values within span of each other: the differences are the
// integers -span..span, counted per value, and both medians (with the same pairing of the middle
// two as median()) are read from the counts. False when a difference is not a whole number.
template <class SliceDifferences>
bool histogramDifferenceNoise(int depth, int64_t span, SliceDifferences&& differencesOf, double* noise) {
  const size_t bins = size_t(2 * span + 1);
  tbb::combinable<std::vector<int64_t>> local([bins] { return std::vector<int64_t>(bins, 0); });
  std::atomic<bool> whole{true};
  tbb::parallel_for(0, depth, [&](int z) {
    std::vector<int64_t>& counts = local.local();
    bool ok = true;
    differencesOf(z, [&](double d) {
      const double k = std::floor(d);
      if (k != d || std::fabs(d) > double(span)) {
        ok = false;
        return;
      }
      ++counts[size_t(int64_t(k) + span)];
    });
    if (!ok) whole.store(false, std::memory_order_relaxed);
  });
  if (!whole.load()) return false;
  std::vector<int64_t> counts(bins, 0);
  local.combine_each([&](const std::vector<int64_t>& c) {
    for (size_t b = 0; b < bins; ++b) counts[b] += c[b];
  });
  *noise = noiseOfCounts(counts, span);
  return true;
}

// The difference noise of the counted differences -span..span (counts[d + span] of difference d):
// both medians (with the same pairing of the middle two as median()) read from the counts.
double noiseOfCounts(const std::vector<int64_t>& counts, int64_t span) {
  const size_t bins = counts.size();
  int64_t n = 0;
  for (int64_t c : counts) n += c;
  if (n == 0) return 0;
  // The value of rank r (0-based) of the sorted multiset given by (value, count) pairs in order.
  auto ranked = [](const std::vector<std::pair<double, int64_t>>& sorted, int64_t r) {
    for (const auto& [value, count] : sorted) {
      if (r < count) return value;
      r -= count;
    }
    return sorted.back().first;
  };
  auto medianOf = [&](const std::vector<std::pair<double, int64_t>>& sorted) {
    double m = ranked(sorted, n / 2);
    if (n % 2 == 0) m = 0.5 * (m + ranked(sorted, n / 2 - 1));
    return m;
  };
  std::vector<std::pair<double, int64_t>> values;
  for (size_t b = 0; b < bins; ++b)
    if (counts[b]) values.push_back({double(int64_t(b) - span), counts[b]});
  const double centre = medianOf(values);
  for (auto& v : values) v.first = std::fabs(v.first - centre);
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return medianOf(values) * kMadToSigma / std::sqrt(2.0);
}

// Robust spread of the in-plane neighbour differences (lo..hi: the defined values' range). Whole
// numbers of a moderate range are counted per value; otherwise the slices are counted, then filled,
// in parallel into one array (the medians do not depend on the order of the differences).
double differenceNoise(const Volume3& vol, double lo, double hi) {
  double noise = 0;
  if (hi - lo <= kHistogramRange &&
      histogramDifferenceNoise(
          vol.d, int64_t(std::ceil(hi - lo)), [&vol](int z, auto&& take) { sliceDifferences(vol, z, take); }, &noise))
    return noise;
  std::vector<size_t> start(size_t(vol.d) + 1, 0);
  tbb::parallel_for(0, vol.d, [&](int z) {
    size_t n = 0;
    sliceDifferences(vol, z, [&n](double) { ++n; });
    start[size_t(z) + 1] = n;
  });
  for (size_t z = 0; z < size_t(vol.d); ++z) start[z + 1] += start[z];
  // Not zeroed: every element is written below, each slice's pages by the thread that fills them.
  const size_t n = start.back();
  std::unique_ptr<double[]> diffs(new double[n]);
  tbb::parallel_for(0, vol.d, [&](int z) {
    double* out = diffs.get() + start[size_t(z)];
    sliceDifferences(vol, z, [&out](double d) { *out++ = d; });
  });
  if (n == 0) return 0;
  const double centre = median(diffs.get(), diffs.get() + n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1 << 16), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) diffs[i] = std::fabs(diffs[i] - centre);
  });
  return median(diffs.get(), diffs.get() + n) * kMadToSigma / std::sqrt(2.0);
}

// differenceNoise of time point t of an 8- or 16-bit frame read in place (every voxel is defined;
// the differences are whole numbers): false with the reason when the volume has no spread.
template <class P>
bool integerDifferenceNoise(const FRAME* frame, int t, double* noise, const wchar_t** why) {
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  auto line = [&](int y, int z) { return reinterpret_cast<const P*>(twk::frameLine(frame, y, z, t)); };
  // The differences are whole numbers within the values' span, counted straight into their bins
  // (the neighbours along x and along y in bins of their own: two independent chains of
  // increments). Large frames take the type's whole span and read the value range on the way, in
  // one pass; small ones read the range first, so that each thread clears fewer bins.
  const bool onePass = int64_t(w) * h * d >= (int64_t(1) << 24);
  int64_t span = std::numeric_limits<P>::max();
  if (!onePass) {
    using Range = std::pair<int64_t, int64_t>;
    const Range range = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, d), Range{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
        [&](const tbb::blocked_range<int>& r, Range m) {
          for (int z = r.begin(); z != r.end(); ++z)
            for (int y = 0; y < h; ++y) {
              const P* v = line(y, z);
              for (int x = 0; x < w; ++x) m.first = std::min<int64_t>(m.first, v[x]), m.second = std::max<int64_t>(m.second, v[x]);
            }
          return m;
        },
        [](Range a, Range b) { return Range{std::min(a.first, b.first), std::max(a.second, b.second)}; });
    if (range.first > range.second) return *why = L"No defined voxels: noise cannot be measured", false;
    if (range.first == range.second) return *why = L"Constant volume: noise cannot be measured", false;
    span = range.second - range.first;
  }
  const size_t bins = size_t(2 * span + 1);
  struct Counts {
    std::vector<int64_t> along, across;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  };
  tbb::combinable<Counts> local([bins] { return Counts{std::vector<int64_t>(bins, 0), std::vector<int64_t>(bins, 0)}; });
  tbb::parallel_for(tbb::blocked_range<int>(0, d), [&](const tbb::blocked_range<int>& r) {
    Counts& c = local.local();
    int64_t* along = c.along.data() + span;
    int64_t* across = c.across.data() + span;
    P lo = std::numeric_limits<P>::max(), hi = 0;
    for (int z = r.begin(); z != r.end(); ++z)
      for (int y = 0; y < h; ++y) {
        const P* v = line(y, z);
        if (onePass)
          for (int x = 0; x < w; ++x) lo = std::min(lo, v[x]), hi = std::max(hi, v[x]);
        // Pairs of exact zeros are zero-filled background, not measured noise.
        for (int x = 0; x + 1 < w; ++x)
          if (v[x] | v[x + 1]) ++along[int64_t(v[x + 1]) - int64_t(v[x])];
        if (y + 1 < h) {
          const P* below = line(y + 1, z);
          for (int x = 0; x < w; ++x)
            if (v[x] | below[x]) ++across[int64_t(below[x]) - int64_t(v[x])];
        }
      }
    c.lo = std::min<int64_t>(c.lo, lo);
    c.hi = std::max<int64_t>(c.hi, hi);
  });
  std::vector<int64_t> counts(bins, 0);
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  local.combine_each([&](const Counts& c) {
    for (size_t b = 0; b < bins; ++b) counts[b] += c.along[b] + c.across[b];
    lo = std::min(lo, c.lo);
    hi = std::max(hi, c.hi);
  });
  if (onePass && lo > hi) return *why = L"No defined voxels: noise cannot be measured", false;
  if (onePass && lo == hi) return *why = L"Constant volume: noise cannot be measured", false;
  *noise = noiseOfCounts(counts, span);
  return true;
}

const wchar_t* const kNoiseNames[] = {L"Background Noise", L"Effective Noise", L"Median Noise",
                                      L"Local 2D Difference Noise"};

}  // namespace

bool VA_VolMeasureNoise(const FRAME* frame, int algorithm, int t, double* noise, bool show) {
  const wchar_t* name = L"VA_VolMeasureNoise";
  if (noise) *noise = 0;
  auto fail = [&](const wchar_t* text) {
    if (show) twk::showNamedError(name, text);
    return false;
  };
  if (!frame || !frame->data || (frame->type != FRM_INT && frame->type != FRM_REAL)) return fail(L"Integer or Real volume is required");
  if (algorithm < 0 || algorithm > 3) return fail(L"Unknown noise algorithm");
  if (algorithm == VA_NOISE_DIFFERENCE_2D && frame->type == FRM_INT && (frame->bpv == 8 || frame->bpv == 16)) {
    // Whole numbers of a small range: counted straight from the frame.
    if (t < 0 || t >= frame->dim.t) return fail(L"Invalid time point");
    double value = 0;
    const wchar_t* why = nullptr;
    const bool ok = frame->bpv == 8 ? integerDifferenceNoise<uint8_t>(frame, t, &value, &why)
                                    : integerDifferenceNoise<uint16_t>(frame, t, &value, &why);
    if (!ok) return fail(why);
    if (noise) *noise = value;
    return true;
  }
  Volume3 vol;
  if (!readTimePoint(frame, t, &vol)) return fail(L"Invalid time point");
  double lo = VOID_VALUE, hi = -VOID_VALUE;
  for (size_t i = 0; i < vol.v.size(); ++i)
    if (vol.valid[i]) lo = std::min(lo, vol.v[i]), hi = std::max(hi, vol.v[i]);
  if (lo > hi) return fail(L"No defined voxels: noise cannot be measured");
  if (lo == hi) return fail(L"Constant volume: noise cannot be measured");
  double value = 0;
  switch (algorithm) {
    case VA_NOISE_BACKGROUND:
      if (!backgroundNoise(vol, &value)) return fail(L"No defined background voxels: noise cannot be measured");
      break;
    case VA_NOISE_EFFECTIVE: value = effectiveNoise(vol); break;
    case VA_NOISE_MEDIAN: value = medianNoise(vol); break;
    default: value = differenceNoise(vol, lo, hi); break;
  }
  if (noise) *noise = value;
  return true;
}

bool VA_VolEffectiveNoise(const FRAME* frame, int t, double* noise, bool show) {
  return VA_VolMeasureNoise(frame, VA_NOISE_EFFECTIVE, t, noise, show);
}

bool VA_VolDiffNoise2D(const FRAME* frame, int t, double* noise, bool show) {
  if (t >= 0 || !frame) return VA_VolMeasureNoise(frame, VA_NOISE_DIFFERENCE_2D, t, noise, show);
  std::vector<double> values;
  for (int k = 0; k < frame->dim.t; ++k) {
    double v = 0;
    if (VA_VolMeasureNoise(frame, VA_NOISE_DIFFERENCE_2D, k, &v, false)) values.push_back(v);
  }
  if (values.empty()) return VA_VolMeasureNoise(frame, VA_NOISE_DIFFERENCE_2D, 0, noise, show);
  if (noise) *noise = median(values);
  return true;
}

bool VA_VolMeasureNoise(const CVol* vol, int algorithm, int t, double* noise, bool show, bool reportValue) {
  if (!vol || !vol->frame) return false;
  double value = 0;
  if (!VA_VolMeasureNoise(vol->frame, algorithm, vol->effT(t), &value, show)) return false;
  if (noise) *noise = value;
  if (reportValue) PR_DisplayDoubleValue(kNoiseNames[algorithm], value);
  return true;
}

bool VA_VolEffectiveNoise(const CVol* vol, int t, double* noise, bool show) {
  return vol && vol->frame && VA_VolEffectiveNoise(vol->frame, vol->effT(t), noise, show);
}

bool VA_VolumeNoise(const FRAME* frame, const SPC*, int algorithm, double* noise, bool show) {
  double value = 0;
  if (!noise || !VA_VolMeasureNoise(frame, algorithm, 0, &value, show)) return false;
  *noise = value;
  return true;
}
