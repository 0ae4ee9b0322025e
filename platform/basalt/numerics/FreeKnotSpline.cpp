// Free-knot least-squares cubic splines (see FreeKnotSpline.h).

#include "numerics/FreeKnotSpline.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"

namespace {

constexpr const wchar_t* kName = L"PR_OptimizeFreeKnotSpline";

// The clamped knot vector of a cubic spline on [a, b] with the interior knots: a four times, the
// interior knots, b four times.
void knotVector(double a, double b, const double* interior, int m, std::vector<double>* t) {
  t->assign(size_t(m) + 8, a);
  for (int j = 0; j < m; ++j) (*t)[size_t(j) + 4] = interior[j];
  for (int j = 0; j < 4; ++j) (*t)[size_t(m) + 4 + size_t(j)] = b;
}

// The four cubic B-splines that are not zero at x on knot span `span` (t[span] <= x < t[span+1]),
// the basis functions span - 3 .. span (the recurrence of Cox and de Boor).
void basis(int span, double x, const std::vector<double>& t, double out[4]) {
  double left[4] = {0, 0, 0, 0}, right[4] = {0, 0, 0, 0};
  out[0] = 1;
  for (int j = 1; j <= 3; ++j) {
    left[j] = x - t[size_t(span + 1 - j)];
    right[j] = t[size_t(span + j)] - x;
    double saved = 0;
    for (int r = 0; r < j; ++r) {
      const double denominator = right[r + 1] + left[j - r];
      const double temp = denominator != 0 ? out[r] / denominator : 0.0;
      out[r] = saved + right[r + 1] * temp;
      saved = left[j - r] * temp;
    }
    out[j] = saved;
  }
}

// Least squares on the banded normal equations (half bandwidth 3), solved by a banded Cholesky
// factorisation with a tiny ridge so that empty knot spans do not make it singular. fit may be
// null. Returns the sum of squared residuals, or -1 when the factorisation fails.
class SplineFitter {
 public:
  SplineFitter(const double* y, const double* x, int n) : y_(y), x_(x), n_(n) {}

  double Fit(const double* interior, int m, double* fit) {
    const int nb = m + 4;
    knotVector(x_[0], x_[n_ - 1], interior, m, &t_);
    band_.assign(size_t(nb) * 4, 0.0);
    rhs_.assign(size_t(nb), 0.0);
    span_.resize(size_t(n_));
    values_.resize(size_t(n_) * 4);
    int span = 3;
    for (int i = 0; i < n_; ++i) {
      const double x = x_[i];
      while (span < m + 3 && x >= t_[size_t(span) + 1]) ++span;
      span_[size_t(i)] = span;
      double* b = &values_[size_t(i) * 4];
      basis(span, x, t_, b);
      const int first = span - 3;
      for (int p = 0; p < 4; ++p) {
        rhs_[size_t(first + p)] += b[p] * y_[i];
        for (int q = p; q < 4; ++q) band_[size_t(first + p) * 4 + size_t(q - p)] += b[p] * b[q];
      }
    }
    double largest = 0;
    for (int i = 0; i < nb; ++i) largest = std::max(largest, band_[size_t(i) * 4]);
    const double ridge = largest > 0 ? largest * 1e-12 : 1e-300;
    for (int i = 0; i < nb; ++i) band_[size_t(i) * 4] += ridge;
    // L(i, i - d) in chol_[i * 4 + d].
    chol_.assign(size_t(nb) * 4, 0.0);
    auto L = [&](int i, int j) -> double& { return chol_[size_t(i) * 4 + size_t(i - j)]; };
    for (int i = 0; i < nb; ++i) {
      for (int j = std::max(0, i - 3); j <= i; ++j) {
        double s = band_[size_t(j) * 4 + size_t(i - j)];
        for (int k = std::max(0, i - 3); k < j; ++k) s -= L(i, k) * L(j, k);
        if (j == i) {
          if (!(s > 0)) return -1;
          L(i, i) = std::sqrt(s);
        } else {
          L(i, j) = s / L(j, j);
        }
      }
    }
    coef_.assign(size_t(nb), 0.0);
    for (int i = 0; i < nb; ++i) {
      double s = rhs_[size_t(i)];
      for (int k = std::max(0, i - 3); k < i; ++k) s -= L(i, k) * coef_[size_t(k)];
      coef_[size_t(i)] = s / L(i, i);
    }
    for (int i = nb - 1; i >= 0; --i) {
      double s = coef_[size_t(i)];
      for (int k = i + 1; k <= std::min(nb - 1, i + 3); ++k) s -= L(k, i) * coef_[size_t(k)];
      coef_[size_t(i)] = s / L(i, i);
    }
    double ssq = 0;
    for (int i = 0; i < n_; ++i) {
      const double* b = &values_[size_t(i) * 4];
      const int first = span_[size_t(i)] - 3;
      double f = 0;
      for (int p = 0; p < 4; ++p) f += b[p] * coef_[size_t(first + p)];
      if (fit) fit[i] = f;
      ssq += (f - y_[i]) * (f - y_[i]);
    }
    return ssq;
  }

 private:
  const double* y_;
  const double* x_;
  int n_;
  std::vector<double> t_, band_, rhs_, chol_, coef_, values_;
  std::vector<int> span_;
};

bool fail(bool show, const wchar_t* message) {
  if (show) twk::showNamedError(kName, message);
  return false;
}

bool validCurve(const double* values, const double* times, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i]) || !std::isfinite(times[i])) return false;
    if (i > 0 && !(times[i] > times[i - 1])) return false;
  }
  return true;
}

}  // namespace

double PR_LeastSquaresCubicSpline(const double* values, const double* times, int n, const double* knots,
                                  int knotCount, double* fit) {
  if (!values || !times || n < 2 || knotCount < 0 || (knotCount > 0 && !knots) || !validCurve(values, times, n))
    return -1;
  for (int j = 0; j < knotCount; ++j)
    if (!(knots[j] > times[0] && knots[j] < times[n - 1]) || (j > 0 && knots[j] < knots[j - 1])) return -1;
  SplineFitter fitter(values, times, n);
  return fitter.Fit(knots, knotCount, fit);
}

bool PR_OptimizeFreeKnotSpline(PR_FKNSPLINE* record, const double* values, const double* times, int n, int knots,
                               double tolerance, double** splineValues, double** splineTimes, int* count,
                               bool show) {
  if (!record || !values || !times || !splineValues || !splineTimes || !count) return fail(show, L"Invalid arguments");
  if (n < 2) return fail(show, L"At least 2 samples are required");
  if (knots < 0) return fail(show, L"Invalid number of knots");
  if (!(tolerance >= 0 && tolerance <= 0.5)) return fail(show, L"Invalid knot tolerance");
  if (!validCurve(values, times, n)) return fail(show, L"Values and ascending times are required");
  const int m = std::min(knots, std::max(0, n - 4));
  const double a = times[0], b = times[n - 1];
  const double h = (b - a) / (m + 1);
  const double gap = std::max(tolerance * h, (b - a) * 1e-9);

  std::vector<double> k(static_cast<size_t>(m));
  if (record->knots && m == knots) {
    std::copy(record->knots, record->knots + m, k.begin());
    std::sort(k.begin(), k.end());
    for (int j = 0; j < m; ++j) k[size_t(j)] = std::clamp(k[size_t(j)], a + gap * (j + 1), b - gap * (m - j));
    for (int j = 1; j < m; ++j) k[size_t(j)] = std::max(k[size_t(j)], k[size_t(j - 1)] + gap);
    for (int j = m - 2; j >= 0; --j) k[size_t(j)] = std::min(k[size_t(j)], k[size_t(j + 1)] - gap);
  } else {
    for (int j = 0; j < m; ++j) k[size_t(j)] = a + h * (j + 1);
  }

  SplineFitter fitter(values, times, n);
  int evaluations = 0;
  const int budget = std::max(1, int(record->iterations));
  auto residual = [&](const std::vector<double>& knotsNow) {
    ++evaluations;
    const double r = fitter.Fit(knotsNow.data(), m, nullptr);
    return r < 0 ? 1e300 : r;
  };
  double best = residual(k);
  if (best >= 1e300) return fail(show, L"Spline fit failed");
  double energy = 0;
  for (int i = 0; i < n; ++i) energy += values[i] * values[i];

  constexpr double golden = 0.6180339887498949;
  std::vector<double> trial = k;
  while (m > 0 && evaluations < budget && best > 1e-28 * energy) {
    const double before = best;
    for (int j = 0; j < m && evaluations < budget; ++j) {
      const double lo = (j == 0 ? a : k[size_t(j - 1)]) + gap;
      const double hi = (j == m - 1 ? b : k[size_t(j + 1)]) - gap;
      if (!(hi > lo)) continue;
      trial = k;
      auto at = [&](double x) {
        trial[size_t(j)] = x;
        return residual(trial);
      };
      double l = lo, r = hi;
      double c = r - golden * (r - l), d = l + golden * (r - l);
      double fc = at(c), fd = at(d);
      const double xtol = 1e-4 * h;
      while (r - l > xtol && evaluations < budget) {
        if (fc < fd) {
          r = d;
          d = c;
          fd = fc;
          c = r - golden * (r - l);
          fc = at(c);
        } else {
          l = c;
          c = d;
          fc = fd;
          d = l + golden * (r - l);
          fd = at(d);
        }
      }
      const double x = fc < fd ? c : d, fx = std::min(fc, fd);
      if (fx < best) {
        best = fx;
        k[size_t(j)] = x;
      }
    }
    if (before - best <= 1e-9 * before) break;
  }

  auto* fit = static_cast<double*>(pf_malloc(int64_t(n) * int64_t(sizeof(double))));
  auto* at = static_cast<double*>(pf_malloc(int64_t(n) * int64_t(sizeof(double))));
  if (!fit || !at) {
    pf_free(&fit);
    pf_free(&at);
    return fail(show, L"Not enough memory");
  }
  const double finalResidual = fitter.Fit(k.data(), m, fit);
  if (finalResidual < 0) {
    pf_free(&fit);
    pf_free(&at);
    return fail(show, L"Spline fit failed");
  }
  std::copy(times, times + n, at);
  record->residual = finalResidual;
  record->evaluations = evaluations + 1;
  if (record->knots && m == knots) std::copy(k.begin(), k.end(), record->knots);
  *splineValues = fit;
  *splineTimes = at;
  *count = n;
  return true;
}
