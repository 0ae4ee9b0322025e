// The noise estimators of the imaging core (see Filters.h for the four methods).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

// Doubles as unsigned keys in the same order (both zeros the same key, of +0).
uint64_t orderKey(double v) {
  if (v == 0) v = 0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits >> 63 ? ~bits : bits | (uint64_t(1) << 63);
}

double fromOrderKey(uint64_t key) {
  const uint64_t bits = key >> 63 ? key & ~(uint64_t(1) << 63) : ~key;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The value of rank k (from 0) of the values visit(part, take) hands to take over the parts
// [0, parts): the keys are read 16 bits at a time from the top, each digit's counts taken in
// parallel over the values whose higher digits match the rank's so far. Exact, and nothing is moved
// or stored.
template <class Visit>
double rankOf(const Visit& visit, int parts, size_t k) {
  constexpr size_t kDigits = size_t(1) << 16;
  uint64_t prefix = 0;
  for (int shift = 48; shift >= 0; shift -= 16) {
    const uint64_t highMask = shift == 48 ? 0 : ~uint64_t(0) << (shift + 16);
    tbb::enumerable_thread_specific<std::vector<size_t>> local([] { return std::vector<size_t>(kDigits, 0); });
    tbb::parallel_for(tbb::blocked_range<int>(0, parts), [&](const tbb::blocked_range<int>& r) {
      std::vector<size_t>& counts = local.local();
      for (int part = r.begin(); part != r.end(); ++part)
        visit(part, [&](double v) {
          const uint64_t key = orderKey(v);
          if ((key & highMask) == prefix) ++counts[size_t((key >> shift) & 0xFFFF)];
        });
    });
    std::vector<size_t> counts(kDigits, 0);
    for (const std::vector<size_t>& c : local)
      for (size_t d = 0; d < kDigits; ++d) counts[d] += c[d];
    size_t digit = 0;
    while (digit + 1 < kDigits && k >= counts[digit]) k -= counts[digit++];
    prefix |= uint64_t(digit) << shift;
  }
  return fromOrderKey(prefix);
}

// The median of n values handed over as rankOf's: the middle value, or the mean of the two middle
// values of an even count.
template <class Visit>
double medianOf(const Visit& visit, int parts, size_t n) {
  const size_t k = n / 2;
  const double m = rankOf(visit, parts, k);
  if (n % 2) return m;
  // The value of rank k - 1: the largest below m when exactly k values lie below it, else m.
  struct Below {
    size_t count = 0;
    double largest = -std::numeric_limits<double>::infinity();
  };
  const Below below = tbb::parallel_reduce(
      tbb::blocked_range<int>(0, parts), Below(),
      [&](const tbb::blocked_range<int>& r, Below acc) {
        for (int part = r.begin(); part != r.end(); ++part)
          visit(part, [&](double v) {
            if (v < m) ++acc.count, acc.largest = std::max(acc.largest, v);
          });
        return acc;
      },
      [](Below x, const Below& y) { return Below{x.count + y.count, std::max(x.largest, y.largest)}; });
  return 0.5 * (m + (below.count == k ? below.largest : m));
}

// The median: the middle value, or the mean of the two middle values of an even count. Large
// counts are ranked in parallel; small ones are partly sorted in place.
double median(double* first, double* last) {
  const size_t n = size_t(last - first), k = n / 2;
  if (n < (size_t(1) << 20)) {
    double* mid = first + k;
    std::nth_element(first, mid, last);
    double m = *mid;
    if (n % 2 == 0) m = 0.5 * (m + *std::max_element(first, mid));
    return m;
  }
  constexpr size_t kBlock = size_t(1) << 16;
  const int parts = int((n + kBlock - 1) / kBlock);
  return medianOf(
      [&](int part, auto&& take) {
        for (size_t i = size_t(part) * kBlock, e = std::min(n, i + kBlock); i < e; ++i) take(first[i]);
      },
      parts, n);
}

double median(std::vector<double>& values) { return median(values.data(), values.data() + values.size()); }

// Rayleigh sigma from the voxels below 3 sigma, their second moment corrected for the truncation.
double backgroundNoise(const Volume3& vol) {
  std::vector<double> values;
  values.reserve(size_t(vol.size()));
  for (size_t i = 0; i < vol.v.size(); ++i)
    if (vol.valid[i] && vol.v[i] != 0.0) values.push_back(std::fabs(vol.v[i]));  // zero-filled areas are no background
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  auto p99 = sorted.begin() + size_t(0.99 * double(sorted.size() - 1));
  std::nth_element(sorted.begin(), p99, sorted.end());
  const double start = 0.1 * *p99;
  double s2 = 0;
  int64_t n = 0;
  for (double v : values)
    if (v <= start) s2 += v * v, ++n;
  if (n == 0) return 0;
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
  return sigma;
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

// Robust spread of the in-plane neighbour differences of time point t: the median absolute
// deviation of the differences from their median. Slices are read one at a time (the differences
// stay in the plane) and the medians ranked over them in parallel, the differences made again on
// every pass rather than stored (the medians do not depend on their order). Fails, with the
// message, for a time point without two distinct defined values.
bool differenceNoise(const FRAME* frame, int t, double* value, const wchar_t** error) {
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const size_t plane = size_t(w) * h;
  struct Slice {
    std::vector<double> v;
    std::vector<uint8_t> valid;
  };
  tbb::enumerable_thread_specific<Slice> slices([plane] { return Slice{std::vector<double>(plane), std::vector<uint8_t>(plane)}; });
  // Reads slice z and calls back with its defined values (each), then its differences.
  const auto visitSlice = [&](int z, auto&& eachValue, auto&& take) {
    Slice& s = slices.local();
    if (!readSlice(frame, t, z, s.v.data(), s.valid.data())) return false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y) * w + x;
        if (!s.valid[i]) continue;
        eachValue(s.v[i]);
        // Pairs of exact zeros are zero-filled background, not measured noise.
        for (const size_t j : {x + 1 < w ? i + 1 : plane, y + 1 < h ? i + w : plane})
          if (j < plane && s.valid[j] && (s.v[i] != 0 || s.v[j] != 0)) take(s.v[j] - s.v[i]);
      }
    return true;
  };
  const auto sliceDifferences = [&](int z, auto&& take) { visitSlice(z, [](double) {}, take); };
  struct Survey {
    size_t count = 0;
    double lo = VOID_VALUE, hi = -VOID_VALUE;
    bool ok = true;
  };
  const Survey survey = tbb::parallel_reduce(
      tbb::blocked_range<int>(0, d), Survey(),
      [&](const tbb::blocked_range<int>& r, Survey acc) {
        for (int z = r.begin(); z != r.end(); ++z)
          acc.ok = visitSlice(
                       z, [&acc](double v) { acc.lo = std::min(acc.lo, v), acc.hi = std::max(acc.hi, v); },
                       [&acc](double) { ++acc.count; }) &&
                   acc.ok;
        return acc;
      },
      [](Survey x, const Survey& y) {
        return Survey{x.count + y.count, std::min(x.lo, y.lo), std::max(x.hi, y.hi), x.ok && y.ok};
      });
  if (!survey.ok) return *error = L"Invalid time point", false;
  if (survey.lo > survey.hi) return *error = L"No defined voxels: noise cannot be measured", false;
  if (survey.lo == survey.hi) return *error = L"Constant volume: noise cannot be measured", false;
  *value = 0;
  if (survey.count == 0) return true;
  const double centre = medianOf(sliceDifferences, d, survey.count);
  const auto deviations = [&](int z, auto&& take) {
    sliceDifferences(z, [&](double diff) { take(std::fabs(diff - centre)); });
  };
  *value = medianOf(deviations, d, survey.count) * kMadToSigma / std::sqrt(2.0);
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
  if (algorithm == VA_NOISE_DIFFERENCE_2D) {
    if (t < 0 || t >= frame->dim.t) return fail(L"Invalid time point");
    double value = 0;
    const wchar_t* error = nullptr;
    if (!differenceNoise(frame, t, &value, &error)) return fail(error);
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
    case VA_NOISE_BACKGROUND: value = backgroundNoise(vol); break;
    case VA_NOISE_EFFECTIVE: value = effectiveNoise(vol); break;
    case VA_NOISE_MEDIAN: value = medianNoise(vol); break;
    default: break;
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
