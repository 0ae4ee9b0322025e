// Input-function curves: recirculation, the first-pass gamma variate, cardiac output
// (see InputFunctionCurves.h).
#include "dynamics/InputFunctionCurves.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkTypes.h"
#include "TwkUi.h"
#include "numerics/Optimize.h"

namespace {

constexpr const wchar_t* kFitName = L"VA_InputFunctionGammaVariateFit2";

// Accepts a curve only when both arrays are present, it has at least `least` points, every value
// and time is finite, and the times strictly increase. Equal times are refused, so shortestStep is
// positive for more than one point.
bool validCurve(const double* v, const double* times, int n, int least) {
  if (!v || !times || n < least) return false;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]) || !std::isfinite(times[i])) return false;
    if (i > 0 && !(times[i] > times[i - 1])) return false;
  }
  return true;
}

// Starts from the whole span so that only gaps can lower it; times 0, 2, 3, 7 give 1. With a
// single point it returns 0.
double shortestStep(const double* times, int n) {
  double step = times[n - 1] - times[0];
  for (int i = 1; i < n; ++i) step = std::min(step, times[i] - times[i - 1]);
  return step;
}

// The gamma variate scaled to a peak of 1 at t0 + rise: (u / rise)^alpha exp(alpha (1 - u / rise)),
// u = t - t0; its amplitude is then the peak value, which keeps the search well scaled.
double unitGamma(double t, double t0, double alpha, double rise) {
  // Zero at or before t0, and for a NaN u. The log form equals u^alpha e^(alpha (1 - u)), which is
  // 1 at u = 1. That puts the curve's peak at t0 + rise.
  const double u = (t - t0) / rise;
  if (!(u > 0)) return 0;
  return std::exp(alpha * (std::log(u) + 1 - u));
}

// The first-pass samples being fitted; t and y always grow together, so they have the same length.
struct FitData {
  std::vector<double> t, y;
};

// The least-squares amplitude (not below 0) of the unit curve of x = (t0, alpha, rise) on the data.
double amplitudeOf(const FitData& d, const double* x, double* cost) {
  // Closed-form least squares for the one linear parameter: A = sum(g y) / sum(g g). For example g
  // = (0, 1, 0.5) and y = (0, 2, 1) give 2.5 / 1.25 = 2. When every sample lies at or before t0,
  // gg is 0, so A is 0 and the cost is the sum of y squared.
  double gy = 0, gg = 0;
  for (size_t i = 0; i < d.t.size(); ++i) {
    const double g = unitGamma(d.t[i], x[0], x[1], x[2]);
    gy += g * d.y[i];
    gg += g * g;
  }
  const double amplitude = gg > 0 ? std::max(0.0, gy / gg) : 0.0;
  if (cost) {
    double ss = 0;
    for (size_t i = 0; i < d.t.size(); ++i) {
      const double r = d.y[i] - amplitude * unitGamma(d.t[i], x[0], x[1], x[2]);
      ss += r * r;
    }
    *cost = ss;
  }
  return amplitude;
}

// The point tried is x plus the optional offset dx. A non-positive alpha or rise, or a non-finite
// cost, gives 1e60, which keeps the search inside the valid region.
double fitCost(void* context, const double* x, const double* dx) {
  const double p[3] = {x[0] + (dx ? dx[0] : 0), x[1] + (dx ? dx[1] : 0), x[2] + (dx ? dx[2] : 0)};
  if (!(p[1] > 0) || !(p[2] > 0)) return 1e60;
  double cost = 1e60;
  amplitudeOf(*static_cast<const FitData*>(context), p, &cost);
  return std::isfinite(cost) ? cost : 1e60;
}

// Returns false so that callers can write `return fail(...)`.
bool fail(bool show, const wchar_t* message) {
  if (show) twk::showNamedError(kFitName, message);
  return false;
}

}  // namespace

bool VA_TacDetermineRicirculationStart(const double* curve, const double* times, int n, double* start) {
  if (!start || !validCurve(curve, times, n, 3)) return false;
  // The first occurrence of the largest value is the peak. A height not above 0 means the curve
  // never rises.
  const int peak = int(std::max_element(curve, curve + n) - curve);
  const double height = curve[peak] - curve[0];
  if (!(height > 0)) return false;
  double sum = 0, squares = 0;
  int baseline = 0;
  // Gathers the baseline points before the curve first reaches a tenth of its height.
  while (baseline < peak && curve[baseline] - curve[0] < 0.1 * height) {
    sum += curve[baseline];
    squares += curve[baseline] * curve[baseline];
    ++baseline;
  }
  double sd = 0;
  // Sample standard deviation, with baseline - 1 in the denominator. With fewer than 2 baseline
  // points sd stays 0, and the noise becomes 1 % of the height.
  if (baseline >= 2) {
    const double mean = sum / baseline;
    sd = std::sqrt(std::max(0.0, (squares - baseline * mean * mean) / (baseline - 1)));
  }
  const double noise = std::max(3 * sd, 0.01 * height);
  // At least two points must follow the peak, because the running minimum starts at peak + 1.
  if (peak + 2 >= n) return false;
  int lowest = peak + 1;
  // With noise 1.5 and values 8, 5, 4, 4.5, 6 after the peak, the minimum moves to 4. Then 4.5 - 4
  // is not above the noise, but 6 - 4 is, so the time of the 4 is returned.
  for (int k = peak + 2; k < n; ++k) {
    if (curve[k] < curve[lowest]) {
      lowest = k;
    } else if (curve[k] - curve[lowest] > noise) {
      *start = times[lowest];
      return true;
    }
  }
  return false;
}

bool VA_InputFunctionGammaVariateFit2(int iterations, const double* conc, const double* times, int n,
                                      double recirculationStart, double* parameters, double resolution,
                                      double** fit, double** fitTimes, int* fitCount, bool show) {
  // The outputs are cleared first, so every failure leaves them null and zero.
  if (fit) *fit = nullptr;
  if (fitTimes) *fitTimes = nullptr;
  if (fitCount) *fitCount = 0;
  if (!validCurve(conc, times, n, 2)) return fail(show, L"A curve of increasing times is required");
  if (iterations < 1 || !(resolution > 0)) return fail(show, L"Invalid fit settings");
  if (!(recirculationStart >= times[0] && recirculationStart <= times[n - 1]))
    return fail(show, L"Recirculation start is outside the curve");
  FitData data;
  // The first pass is the leading run of points up to the recirculation start, which is at least
  // the first point.
  for (int i = 0; i < n && times[i] <= recirculationStart; ++i) {
    data.t.push_back(times[i]);
    data.y.push_back(conc[i]);
  }
  if (data.t.size() < 4) return fail(show, L"The first pass needs at least 4 points");
  const int peak = int(std::max_element(data.y.begin(), data.y.end()) - data.y.begin());
  if (!(data.y[size_t(peak)] > 0)) return fail(show, L"The first pass has no positive peak");
  const double step = shortestStep(times, n);
  const double span = data.t.back() - data.t.front();
  // t0 may range up to the time of the first pass's peak, so the rise can start no later than the
  // peak. The rise bounds use the shortest step of the whole curve.
  const INTERVAL bounds[3] = {{data.t.front(), data.t[size_t(peak)]}, {0.1, 30}, {0.1 * step, std::max(span, 0.1 * step)}};
  double best[3] = {0, 0, 0}, cost = 0;
  if (!PR_OptimizeAmoebaOverGrid(10, 3, bounds, true, fitCost, &data, iterations, 0, &cost, best))
    return fail(show, L"The gamma variate fit failed");
  const double amplitude = amplitudeOf(data, best, nullptr);
  const double t0 = best[0], alpha = best[1], rise = best[2], beta = rise / alpha;
  if (parameters) {
    // amplitude * unitGamma = K (t - t0)^alpha exp(-(t - t0) / beta)
    parameters[0] = amplitude * std::exp(alpha - alpha * std::log(rise));
    parameters[1] = t0;
    parameters[2] = alpha;
    parameters[3] = beta;
  }
  if (!fit && !fitTimes && !fitCount) return true;
  const double whole = times[n - 1] - times[0];
  // Times 0..60 with step 2 and resolution 1 give 30 + 1 = 31 samples. The 1e-9 keeps an exact
  // ratio from rounding up to an extra sample.
  const int64_t m = std::clamp<int64_t>(int64_t(std::ceil(whole / (resolution * step) - 1e-9)) + 1, 2, 20000);
  auto* values = static_cast<double*>(pf_malloc(m * int64_t(sizeof(double))));
  auto* at = static_cast<double*>(pf_malloc(m * int64_t(sizeof(double))));
  if (!values || !at) {
    pf_free(&values);
    pf_free(&at);
    return fail(show, L"Out of memory");
  }
  for (int64_t i = 0; i < m; ++i) {
    // The last sample is set to the last time exactly, so rounding cannot move it off the curve's
    // end.
    at[i] = i + 1 == m ? times[n - 1] : times[0] + whole * double(i) / double(m - 1);
    values[i] = amplitude * unitGamma(at[i], t0, alpha, rise);
  }
  // Arrays the caller did not ask for are freed; ownership of the others passes to the caller.
  if (fit) *fit = values;
  else pf_free(&values);
  if (fitTimes) *fitTimes = at;
  else pf_free(&at);
  if (fitCount) *fitCount = int(m);
  return true;
}

double VA_GammaVariateArea(const double* p) {
  // Needs K > 0, alpha > -1 and beta > 0, and returns 0 otherwise. t0 is not used, since a shift
  // does not change the area. The log form with lgamma avoids computing Gamma and the power
  // separately.
  if (!p || !(p[0] > 0) || !(p[2] > -1) || !(p[3] > 0)) return 0;
  return std::exp(std::log(p[0]) + (p[2] + 1) * std::log(p[3]) + std::lgamma(p[2] + 1));
}

double* VA_GetFirstPassCurve(const double* conc, const double* times, int n, double recirculationStart,
                             const double* fit, const double* fitTimes, int fitCount, double** firstPassTimes,
                             int* firstPassCount) {
  if (!firstPassTimes || !firstPassCount || !validCurve(conc, times, n, 1) || !validCurve(fit, fitTimes, fitCount, 1))
    return nullptr;
  if (!(recirculationStart >= times[0] && recirculationStart <= times[n - 1])) return nullptr;
  std::vector<double> t, v;
  for (int i = 0; i < n && times[i] <= recirculationStart; ++i) {
    t.push_back(times[i]);
    v.push_back(conc[i]);
  }
  // Only fitted samples strictly after the start are taken, so no time appears twice where the
  // measured part hands over to the fitted part.
  for (int i = 0; i < fitCount; ++i)
    if (fitTimes[i] > recirculationStart) {
      t.push_back(fitTimes[i]);
      v.push_back(fit[i]);
    }
  auto* values = static_cast<double*>(pf_malloc(int64_t(v.size() * sizeof(double))));
  auto* at = static_cast<double*>(pf_malloc(int64_t(t.size() * sizeof(double))));
  if (!values || !at) {
    pf_free(&values);
    pf_free(&at);
    return nullptr;
  }
  std::copy(v.begin(), v.end(), values);
  std::copy(t.begin(), t.end(), at);
  *firstPassTimes = at;
  *firstPassCount = int(t.size());
  return values;
}

bool VA_CalculateCardiacOutput(int iterations, const double* conc, const double* times, int n,
                               double recirculationStart, double dose, double* cardiacOutput) {
  if (!cardiacOutput || !std::isfinite(dose)) return false;
  double parameters[4];
  // Resolution 1 and null curve outputs make the fit return only the parameters, silently. For
  // example, dose 5 mmol and area 50 mmol s/L give 0.1 L/s.
  if (!VA_InputFunctionGammaVariateFit2(iterations, conc, times, n, recirculationStart, parameters, 1.0, nullptr,
                                        nullptr, nullptr, false))
    return false;
  const double area = VA_GammaVariateArea(parameters);
  if (!(area > 0) || !std::isfinite(area)) return false;
  *cardiacOutput = dose / area;
  return true;
}
