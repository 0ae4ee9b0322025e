// Turning points, average cycles, slopes and incoherence of curves (see BreathingCurves.h).

#include "numerics/BreathingCurves.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"

namespace {

bool finiteValues(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// True only when every time is finite and each is strictly greater than the one before; equal
// neighbouring times fail, which keeps the divided differences below from dividing by zero.
bool ascending(const double* t, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(t[i])) return false;
    if (i > 0 && !(t[i] > t[i - 1])) return false;
  }
  return true;
}

// Allocates at least one double, so n = 0 still gives a block the caller can free; the byte size
// is computed in 64 bits.
double* newArray(int n) { return static_cast<double*>(pf_malloc(int64_t(std::max(1, n)) * int64_t(sizeof(double)))); }

// Returns null when the allocation fails, leaving nothing to free.
double* copyOut(const std::vector<double>& v) {
  double* out = newArray(int(v.size()));
  if (out) std::copy(v.begin(), v.end(), out);
  return out;
}

// The curve linearly interpolated at time x (held at its ends).
double valueAt(const double* v, const double* t, int n, double x) {
  // j is the first sample strictly later than x, so t[j-1] <= x < t[j]; e.g. t = {0, 1, 2}, v =
  // {0, 10, 4}, x = 1.5 gives j = 2, f = 0.5 and 10 + 0.5 * (4 - 10) = 7.
  const int j = int(std::upper_bound(t, t + n, x) - t);
  if (j <= 0) return v[0];
  if (j >= n) return v[n - 1];
  const double f = (x - t[j - 1]) / (t[j] - t[j - 1]);
  return v[j - 1] + f * (v[j] - v[j - 1]);
}

// The time of the vertex of the parabola through the samples around i (sample i's own time at the
// ends, for a straight line or a vertex outside the neighbours).
double refinedTime(const double* v, const double* t, int n, int i) {
  if (i <= 0 || i >= n - 1) return t[i];
  const double x0 = t[i - 1], x1 = t[i], x2 = t[i + 1];
  const double y0 = v[i - 1], y1 = v[i], y2 = v[i + 1];
  const double denominator = (x0 - x1) * (x0 - x2) * (x1 - x2);
  if (denominator == 0) return x1;
  // a and b are the quadratic and linear coefficients of the parabola through the three points;
  // e.g. (0,0), (1,2), (2,0) give denominator -2, a = -2, b = 4 and a vertex at -4 / -4 = 1.
  const double a = (x2 * (y1 - y0) + x1 * (y0 - y2) + x0 * (y2 - y1)) / denominator;
  const double b = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) / denominator;
  // a == 0 means the three samples lie on a line, which has no vertex.
  if (a == 0) return x1;
  const double vertex = -b / (2 * a);
  return vertex >= x0 && vertex <= x2 ? vertex : x1;
}

// Turning points as signed indices counted from 1 (see VA_CurveFindLocalExtremums).
std::vector<int> turningPoints(const double* v, int n, double tolerance) {
  std::vector<int> points;
  int direction = 0;  // 0 not known yet, +1 rising (tracking a maximum), -1 falling (a minimum)
  // maxI and minI track the highest and lowest samples before the first turn; afterwards extreme
  // holds the running maximum (rising) or minimum (falling) that becomes the next turning point.
  int maxI = 0, minI = 0, extreme = 0;
  auto add = [&](int i, bool maximum) {
    // A turn at sample 0 or n - 1 is dropped, but the direction still switches, so the points that
    // are recorded keep alternating.
    if (i > 0 && i < n - 1) points.push_back(maximum ? i + 1 : -(i + 1));
  };
  for (int i = 1; i < n; ++i) {
    // Until a direction is known, whichever of the lowest or highest sample is first left behind
    // by more than tolerance becomes the first turn; the minimum is tested first.
    if (direction == 0) {
      if (v[i] > v[maxI]) maxI = i;
      if (v[i] < v[minI]) minI = i;
      if (v[i] - v[minI] > tolerance) {
        add(minI, false);
        direction = +1;
        // extreme restarts at the sample that confirmed the turn, not at the turn itself.
        extreme = i;
      } else if (v[maxI] - v[i] > tolerance) {
        add(maxI, true);
        direction = -1;
        extreme = i;
      }
    } else if (direction > 0) {
      // The strict comparison keeps the first sample of a plateau as the extreme.
      if (v[i] > v[extreme]) {
        extreme = i;
      } else if (v[extreme] - v[i] > tolerance) {
        add(extreme, true);
        direction = -1;
        extreme = i;
      }
    } else {
      if (v[i] < v[extreme]) {
        extreme = i;
      } else if (v[i] - v[extreme] > tolerance) {
        add(extreme, false);
        direction = +1;
        extreme = i;
      }
    }
  }
  return points;
}

// The divided second differences at the inner samples.
std::vector<double> secondDerivative(const double* v, const double* t, int n) {
  // Yields n - 2 values; entry i - 1 belongs to inner sample i. e.g. v = t^2 at t = 0, 1, 3: right
  // 4, left 1, 2 * 3 / 3 = 2.
  std::vector<double> d2;
  for (int i = 1; i + 1 < n; ++i) {
    const double right = (v[i + 1] - v[i]) / (t[i + 1] - t[i]);
    const double left = (v[i] - v[i - 1]) / (t[i] - t[i - 1]);
    d2.push_back(2 * (right - left) / (t[i + 1] - t[i - 1]));
  }
  return d2;
}

// Checks a curve for the incoherence measures and shows the first failed rule under name when show
// is set; n >= 3 guarantees secondDerivative at least one value, and every gap must be at least
// delta.
bool checkIncoherenceInput(const wchar_t* name, const double* v, const double* t, int n, double delta, bool show) {
  auto fail = [&](const wchar_t* text) {
    if (show) twk::showNamedError(name, text);
    return false;
  };
  if (!v || !t || n < 3) return fail(L"A curve of at least 3 samples is required");
  if (!finiteValues(v, n) || !ascending(t, n)) return fail(L"Finite values over ascending times are required");
  if (!(delta > 0)) return fail(L"Time delta must be positive");
  for (int i = 1; i < n; ++i)
    if (t[i] - t[i - 1] < delta) return fail(FmtStr(L"Samples closer than %g sec", delta).GetString());
  return true;
}

}  // namespace

int* VA_CurveFindLocalExtremums(const double* values, const double* /*times*/, int n, double tolerance, int* count) {
  // count is zeroed before any check, so a failed call reports no points.
  if (count) *count = 0;
  // !(tolerance >= 0) also rejects a NaN tolerance.
  if (!values || !count || n < 1 || !(tolerance >= 0) || !finiteValues(values, n)) return nullptr;
  const std::vector<int> points = turningPoints(values, n, tolerance);
  // At least one int is allocated, so a curve without turns still returns a block with count 0,
  // unlike a failure, which returns null.
  auto* out = static_cast<int*>(pf_malloc(int64_t(std::max<size_t>(1, points.size())) * int64_t(sizeof(int))));
  if (!out) return nullptr;
  std::copy(points.begin(), points.end(), out);
  *count = int(points.size());
  return out;
}

bool VA_CurveConstructSingleCycleMinMaxMin(const int* extremums, int extremumCount, const double* v, const double* t,
                                           int n, double tolerance, int phasePoints, double minAmplitude,
                                           double** cycle, double** cycleTimes, int* cycleCount, double* period,
                                           double** insp, double** inspTimes, int* inspCount, double* inspDurationSD,
                                           double** expi, double** expiTimes, int* expiCount,
                                           double* expiDurationSD) {
  if (!v || !t || n < 3 || !finiteValues(v, n) || !ascending(t, n) || !(tolerance >= 0)) return false;
  std::vector<int> points;
  if (extremums) {
    if (extremumCount < 0) return false;
    points.assign(extremums, extremums + extremumCount);
    // Given indices must be nonzero and at most n in magnitude because they become sample indices
    // below; their order and alternation are not checked here, and triples that do not fit are
    // skipped in the cycle loop.
    for (int p : points)
      if (p == 0 || std::abs(p) > n) return false;
  } else {
    points = turningPoints(v, n, tolerance);
  }

  struct Cycle {
    double start, top, end;  // refined times of minimum, maximum, minimum
    double rise, fall;
  };
  std::vector<Cycle> cycles;
  // Every window of three consecutive points is tried, so neighbouring cycles share a minimum:
  // points -1, +4, -7, +9, -12 give cycles on samples (0, 3, 6) and (6, 8, 11).
  for (size_t k = 0; k + 2 < points.size(); ++k) {
    if (points[k] > 0 || points[k + 1] < 0 || points[k + 2] > 0) continue;
    const int a = -points[k] - 1, b = points[k + 1] - 1, c = -points[k + 2] - 1;
    if (!(a < b && b < c)) continue;
    // Amplitudes come from the raw samples; only the times are refined.
    cycles.push_back({refinedTime(v, t, n, a), refinedTime(v, t, n, b), refinedTime(v, t, n, c), v[b] - v[a],
                      v[b] - v[c]});
  }
  // The largest amplitude is taken over every cycle found, before any is removed.
  double largest = 0;
  for (const Cycle& c : cycles) largest = std::max({largest, c.rise, c.fall});
  // Refinement can move each turn up to a neighbouring sample, so turns one sample apart can meet
  // or cross; such cycles are dropped with those too small or without a positive rise and fall.
  std::erase_if(cycles, [&](const Cycle& c) {
    return !(c.rise > 0 && c.fall > 0) || c.rise < minAmplitude * largest || c.fall < minAmplitude * largest ||
           !(c.top > c.start && c.end > c.top);
  });
  if (cycles.empty()) return false;

  const int k = int(cycles.size());
  double meanRise = 0, meanFall = 0, meanPeriod = 0;
  for (const Cycle& c : cycles) {
    meanRise += c.top - c.start;
    meanFall += c.end - c.top;
    meanPeriod += c.end - c.start;
  }
  meanRise /= k;
  meanFall /= k;
  meanPeriod /= k;
  double ssRise = 0, ssFall = 0;
  for (const Cycle& c : cycles) {
    ssRise += (c.top - c.start - meanRise) * (c.top - c.start - meanRise);
    ssFall += (c.end - c.top - meanFall) * (c.end - c.top - meanFall);
  }
  // Sample SD with k - 1 in the divisor; e.g. rise durations 1.0 and 1.4 s: mean 1.2, sum of
  // squares 0.08, SD about 0.283.
  const double sdRise = k > 1 ? std::sqrt(ssRise / (k - 1)) : 0.0;
  const double sdFall = k > 1 ? std::sqrt(ssFall / (k - 1)) : 0.0;

  // The mean sample step over the whole curve; n >= 3 keeps the divisor positive.
  const double step = (t[n - 1] - t[0]) / (n - 1);
  auto pointsOf = [&](double duration) {
    if (phasePoints > 1) return phasePoints;
    // phasePoints of 0 or 1 lands here; e.g. step 0.1 s and mean rise 1.23 s give lround(12.3) + 1
    // = 13 points.
    return std::max(2, int(std::lround(duration / step)) + 1);
  };
  const int mi = pointsOf(meanRise), me = pointsOf(meanFall);
  std::vector<double> riseV(size_t(mi), 0.0), riseT(size_t(mi), 0.0), fallV(size_t(me), 0.0), fallT(size_t(me), 0.0);
  for (int j = 0; j < mi; ++j) {
    // s runs from 0 to 1, so each cycle's own rise is stretched onto one grid: point j is the mean
    // of all cycles at the same fraction of their rise, placed on the mean duration; mi >= 2 keeps
    // mi - 1 nonzero.
    const double s = double(j) / (mi - 1);
    riseT[size_t(j)] = s * meanRise;
    for (const Cycle& c : cycles) riseV[size_t(j)] += valueAt(v, t, n, c.start + s * (c.top - c.start)) / k;
  }
  for (int j = 0; j < me; ++j) {
    const double s = double(j) / (me - 1);
    fallT[size_t(j)] = meanRise + s * meanFall;
    for (const Cycle& c : cycles) fallV[size_t(j)] += valueAt(v, t, n, c.top + s * (c.end - c.top)) / k;
  }
  std::vector<double> cycV = riseV, cycT = riseT;
  // fallV[0] and the last riseV are both the mean at the maxima, so the first is skipped and the
  // cycle holds mi + me - 1 points.
  cycV.insert(cycV.end(), fallV.begin() + 1, fallV.end());
  cycT.insert(cycT.end(), fallT.begin() + 1, fallT.end());

  // Allocate every output first: nothing is handed out unless all of them exist.
  struct OUT {
    double** target;
    const std::vector<double>* source;
    double* block;
  };
  OUT outs[] = {{cycle, &cycV, nullptr},    {cycleTimes, &cycT, nullptr}, {insp, &riseV, nullptr},
                {inspTimes, &riseT, nullptr}, {expi, &fallV, nullptr},     {expiTimes, &fallT, nullptr}};
  bool allocated = true;
  for (OUT& o : outs)
    if (o.target && !(o.block = copyOut(*o.source))) allocated = false;
  if (!allocated) {
    for (OUT& o : outs) pf_free(&o.block);
    return false;
  }
  for (OUT& o : outs)
    if (o.target) *o.target = o.block;
  if (cycleCount) *cycleCount = int(cycV.size());
  if (inspCount) *inspCount = mi;
  if (expiCount) *expiCount = me;
  if (period) *period = meanPeriod;
  if (inspDurationSD) *inspDurationSD = sdRise;
  if (expiDurationSD) *expiDurationSD = sdFall;
  return true;
}

double* PR_FuncDeriv(const double* values, const double* times, int n) {
  if (!values || !times || n < 1 || !ascending(times, n)) return nullptr;
  double* d = newArray(n);
  if (!d) return nullptr;
  if (n == 1) {
    d[0] = 0;
    return d;
  }
  // e.g. values 0, 1, 4 at times 0, 1, 2 give d = {1, 2, 3}.
  d[0] = (values[1] - values[0]) / (times[1] - times[0]);
  d[n - 1] = (values[n - 1] - values[n - 2]) / (times[n - 1] - times[n - 2]);
  for (int i = 1; i + 1 < n; ++i) d[i] = (values[i + 1] - values[i - 1]) / (times[i + 1] - times[i - 1]);
  return d;
}

double PR_CoefficientOfVar(const double* values, int n) {
  if (!values || n < 2) return 0;
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += values[i];
  mean /= n;
  // A mean this close to zero returns 0 instead of dividing; a negative mean gives a negative
  // ratio.
  if (std::fabs(mean) < 1e-100) return 0;
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += (values[i] - mean) * (values[i] - mean);
  // e.g. 2, 4, 6: mean 4, sum of squares 8, SD 2, result 0.5.
  return std::sqrt(ss / (n - 1)) / mean;
}

bool PR_GetAverageUpslopeAndDownslope(const double* values, const double* times, int n, double* upslope,
                                      double* downslope) {
  if (!values || !times || !upslope || !downslope || n < 2 || !ascending(times, n)) return false;
  double up = 0, down = 0;
  int ups = 0, downs = 0;
  for (int i = 0; i + 1 < n; ++i) {
    // Zero slopes count toward neither mean; e.g. 0, 2, 2, 1 at times 0..3 give upslope 2 and
    // downslope -1.
    const double s = (values[i + 1] - values[i]) / (times[i + 1] - times[i]);
    if (s > 0) {
      up += s;
      ++ups;
    } else if (s < 0) {
      down += s;
      ++downs;
    }
  }
  *upslope = ups ? up / ups : 0.0;
  *downslope = downs ? down / downs : 0.0;
  return true;
}

bool VA_CurveIncoherence(const double* values, const double* times, int n, double tolerance, double delta,
                         double* incoherence, double* norm, double* doubleNorm, double* period, bool show) {
  if (!checkIncoherenceInput(L"VA_CurveIncoherence", values, times, n, delta, show)) return false;
  const std::vector<double> d2 = secondDerivative(values, times, n);
  double ms = 0;
  for (double x : d2) ms += x * x;
  // d2 holds n - 2 >= 1 values here, so the division is defined.
  const double rms = std::sqrt(ms / double(d2.size()));
  const auto [lo, hi] = std::minmax_element(values, values + n);
  const double range = *hi - *lo;
  const double normalised = range > 1e-100 ? rms / range : 0.0;

  // A negative tolerance is raised to 0 rather than rejected.
  const std::vector<int> points = turningPoints(values, n, std::max(0.0, tolerance));
  double cyclePeriod = 0;
  // Maxima are tried before minima; e.g. maxima at 1, 4.2 and 7 s give (7 - 1) / 2 = 3 s.
  for (int sign : {+1, -1}) {
    std::vector<double> at;
    for (int p : points)
      if ((p > 0) == (sign > 0)) at.push_back(times[std::abs(p) - 1]);
    if (at.size() >= 2) {
      cyclePeriod = (at.back() - at.front()) / double(at.size() - 1);
      break;
    }
  }
  if (incoherence) *incoherence = rms;
  if (norm) *norm = normalised;
  if (doubleNorm) *doubleNorm = normalised * cyclePeriod * cyclePeriod;
  if (period) *period = cyclePeriod;
  return true;
}

bool VA_CurveIncoherence2(const double* values, const double* times, int n, double delta, double* incoherence2,
                          double* period, bool show) {
  if (!checkIncoherenceInput(L"VA_CurveIncoherence2", values, times, n, delta, show)) return false;
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += values[i];
  mean /= n;
  double var = 0, ss = 0;
  for (int i = 0; i < n; ++i) {
    var += (values[i] - mean) * (values[i] - mean);
    if (i > 0 && i + 1 < n) {
      // Undivided second difference: it ignores the times, unlike d2.
      const double s = values[i + 1] - 2 * values[i] + values[i - 1];
      ss += s * s;
    }
  }
  ss /= n - 2;
  const double sampleVar = var / (n - 1), populationVar = var / n;
  const std::vector<double> d2 = secondDerivative(values, times, n);
  double ms = 0;
  for (double x : d2) ms += x * x;
  ms /= double(d2.size());
  // e.g. values 0, 1, 0, 1: sample variance 1/3, second differences -2 and 2, mean square 4,
  // result 4 / 2 = 2.
  if (incoherence2) *incoherence2 = sampleVar > 0 ? ss / (6 * sampleVar) : 0.0;
  // For A sin(w t), variance A^2/2 and mean squared d2 A^2 w^4/2 make the fourth root 1/w, so the
  // period is 2 pi / w.
  if (period) *period = ms > 0 ? 2 * std::numbers::pi * std::pow(populationVar / ms, 0.25) : 0.0;
  return true;
}
