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


// Solves (band + ridge) c = rhs for the symmetric banded matrix (half bandwidth 3, row i holding
// A(i, i .. i + 3)) by Cholesky into c; false when the factorisation fails. chol is scratch.
bool solveBanded(const std::vector<double>& band, const std::vector<double>& rhs, int nb, std::vector<double>* chol,
                 std::vector<double>* c) {
  double largest = 0;
  for (int i = 0; i < nb; ++i) largest = std::max(largest, band[size_t(i) * 4]);
  const double ridge = largest > 0 ? largest * 1e-12 : 1e-300;
  chol->assign(size_t(nb) * 4, 0.0);
  auto L = [&](int i, int j) -> double& { return (*chol)[size_t(i) * 4 + size_t(i - j)]; };
  for (int i = 0; i < nb; ++i) {
    for (int j = std::max(0, i - 3); j <= i; ++j) {
      double v = band[size_t(j) * 4 + size_t(i - j)] + (i == j ? ridge : 0.0);
      for (int k = std::max(0, i - 3); k < j; ++k) v -= L(i, k) * L(j, k);
      if (j == i) {
        if (!(v > 0)) return false;
        L(i, i) = std::sqrt(v);
      } else {
        L(i, j) = v / L(j, j);
      }
    }
  }
  c->assign(size_t(nb), 0.0);
  for (int i = 0; i < nb; ++i) {
    double v = rhs[size_t(i)];
    for (int k = std::max(0, i - 3); k < i; ++k) v -= L(i, k) * (*c)[size_t(k)];
    (*c)[size_t(i)] = v / L(i, i);
  }
  for (int i = nb - 1; i >= 0; --i) {
    double v = (*c)[size_t(i)];
    for (int k = i + 1; k <= std::min(nb - 1, i + 3); ++k) v -= L(k, i) * (*c)[size_t(k)];
    (*c)[size_t(i)] = v / L(i, i);
  }
  return true;
}

// The residual of the spline when one interior knot moves, updated around that knot instead of
// refitting every sample. Moving knot j changes the B-splines j .. j + 4; the coefficients of the
// B-splines j - 3 .. j + 7 (those that meet the samples whose basis values change) are fitted again
// to the samples they touch, the other coefficients kept as the full fit of the current knots left
// them. This constrained fit can only be worse than the full least-squares fit of the moved knots,
// and equals it where the knot does not move, so a move it finds better is better. A kept move
// keeps its local fit (still a spline on the moved knots, so the residual only falls); every sweep
// starts again from the full fit over all samples (Reset). Residuals within 1e-8 of the curve's
// energy are taken from the full fit instead, so that near-exact fits keep their precision.
class LocalKnotFit {
 public:
  static constexpr int kPad = 3;  // the B-splines refitted on either side of the five that change
  LocalKnotFit(const double* y, const double* x, int n) : y_(y), x_(x), n_(n) {
    for (int i = 0; i < n; ++i) energy_ += y[i] * y[i];
  }

  // The full fit of these knots; its residual, or -1 when it fails.
  double Reset(const std::vector<double>& interior) {
    m_ = int(interior.size());
    nb_ = m_ + 4;
    knotVector(x_[0], x_[n_ - 1], interior.data(), m_, &t_);
    std::vector<double> band(size_t(nb_) * 4, 0.0), rhs(size_t(nb_), 0.0);
    span_.resize(size_t(n_));
    basis_.resize(size_t(n_) * 4);
    int span = 3;
    for (int i = 0; i < n_; ++i) {
      while (span < m_ + 3 && x_[i] >= t_[size_t(span) + 1]) ++span;
      span_[size_t(i)] = span;
      double* b = &basis_[size_t(i) * 4];
      basis(span, x_[i], t_, b);
      for (int p = 0; p < 4; ++p) {
        rhs[size_t(span - 3 + p)] += b[p] * y_[i];
        for (int q = p; q < 4; ++q) band[size_t(span - 3 + p) * 4 + size_t(q - p)] += b[p] * b[q];
      }
    }
    if (!solveBanded(band, rhs, nb_, &chol_, &c_)) return residual_ = -1;
    fit_.resize(size_t(n_));
    residual_ = 0;
    for (int i = 0; i < n_; ++i) {
      const double* b = &basis_[size_t(i) * 4];
      double f = 0;
      for (int p = 0; p < 4; ++p) f += b[p] * c_[size_t(span_[size_t(i)] - 3 + p)];
      fit_[size_t(i)] = f;
      residual_ += (f - y_[i]) * (f - y_[i]);
    }
    return residual_;
  }

  // The residual with interior knot j at value (the others as they are); 1e300 on failure. With
  // commit the move is kept: the knot, the refitted coefficients and the samples' fit become the
  // current ones (a full fit where the residual came from one).
  double Residual(int j, double value, SplineFitter* exact, std::vector<double>* knotsNow, bool commit = false) {
    if (residual_ < 0) return 1e300;
    // The moved knot in place in the knot vector, restored before returning unless committed.
    struct Moved {
      double* at;
      double kept;
      bool keep = false;
      ~Moved() {
        if (!keep) *at = kept;
      }
    } moved{&t_[size_t(j) + 4], t_[size_t(j) + 4]};
    *moved.at = value;
    const std::vector<double>& trialT_ = t_;
    const int f0 = std::max(0, j - kPad), f1 = std::min(nb_ - 1, j + 4 + kPad), nf = f1 - f0 + 1;
    // The samples whose spans meet the refitted B-splines: spans f0 .. f1 + 3 (within 3 .. m + 3).
    const double from = t_[size_t(std::max(f0, 3))];  // neither bound is the moved knot
    const int first = int(std::lower_bound(x_, x_ + n_, from) - x_);
    const int last = f1 + 3 >= m_ + 3 ? n_ : int(std::lower_bound(x_, x_ + n_, t_[size_t(f1) + 4]) - x_);
    band_.assign(size_t(nf) * 4, 0.0);
    rhs_.assign(size_t(nf), 0.0);
    trialSpan_.resize(size_t(std::max(0, last - first)));
    trialBasis_.resize(size_t(std::max(0, last - first)) * 4);
    fixed_.resize(size_t(std::max(0, last - first)));
    double before = 0;
    int span = first < last ? std::clamp(int(std::upper_bound(trialT_.begin() + 3, trialT_.begin() + m_ + 4,
                                                              x_[first]) - trialT_.begin()) - 1,
                                         3, m_ + 3)
                            : 3;
    for (int i = first; i < last; ++i) {
      before += (fit_[size_t(i)] - y_[i]) * (fit_[size_t(i)] - y_[i]);
      while (span < m_ + 3 && x_[i] >= trialT_[size_t(span) + 1]) ++span;
      const size_t w = size_t(i - first);
      trialSpan_[w] = span;
      double* b = &trialBasis_[w * 4];
      // Only the spans whose four B-splines reach the moved knot t[j + 4] change their basis values
      // (a sample changes span only between that knot's neighbours); elsewhere the current ones hold.
      if (span < j + 1 || span > j + 6) std::copy_n(&basis_[size_t(i) * 4], 4, b);
      else basis(span, x_[i], trialT_, b);
      double fixed = 0;
      for (int p = 0; p < 4; ++p) {
        const int index = span - 3 + p;
        if (index < f0 || index > f1) fixed += b[p] * c_[size_t(index)];
      }
      fixed_[w] = fixed;
      const double target = y_[i] - fixed;
      for (int p = 0; p < 4; ++p) {
        const int ip = span - 3 + p;
        if (ip < f0 || ip > f1) continue;
        rhs_[size_t(ip - f0)] += b[p] * target;
        for (int q = p; q < 4; ++q) {
          const int iq = span - 3 + q;
          if (iq <= f1) band_[size_t(ip - f0) * 4 + size_t(iq - ip)] += b[p] * b[q];
        }
      }
    }
    if (!solveBanded(band_, rhs_, nf, &localChol_, &localC_)) return 1e300;
    double after = 0;
    for (int i = first; i < last; ++i) {
      const size_t w = size_t(i - first);
      const double* b = &trialBasis_[w * 4];
      double f = fixed_[w];
      for (int p = 0; p < 4; ++p) {
        const int index = trialSpan_[w] - 3 + p;
        if (index >= f0 && index <= f1) f += b[p] * localC_[size_t(index - f0)];
      }
      after += (f - y_[i]) * (f - y_[i]);
    }
    const double r = std::max(0.0, residual_ - before + after);
    if (r > 1e-8 * energy_) {
      if (commit) {
        moved.keep = true;
        for (int i = 0; i < nf; ++i) c_[size_t(f0 + i)] = localC_[size_t(i)];
        for (int i = first; i < last; ++i) {
          const size_t w = size_t(i - first);
          span_[size_t(i)] = trialSpan_[w];
          double f = 0;
          for (int p = 0; p < 4; ++p) {
            basis_[size_t(i) * 4 + size_t(p)] = trialBasis_[w * 4 + size_t(p)];
            f += trialBasis_[w * 4 + size_t(p)] * c_[size_t(trialSpan_[w] - 3 + p)];
          }
          fit_[size_t(i)] = f;
        }
        residual_ = r;
      }
      return r;
    }
    // Near an exact fit: the full least squares of the moved knots.
    (*knotsNow)[size_t(j)] = value;
    if (commit) {
      moved.keep = true;  // Reset rebuilds the knot vector
      return Reset(*knotsNow) < 0 ? 1e300 : residual_;
    }
    const double full = exact->Fit(knotsNow->data(), m_, nullptr);
    return full < 0 ? 1e300 : full;
  }

 private:
  const double* y_;
  const double* x_;
  int n_, m_ = 0, nb_ = 4;
  double energy_ = 0, residual_ = -1;
  std::vector<double> t_, basis_, c_, fit_, chol_, band_, rhs_, localChol_, localC_, trialBasis_, fixed_;
  std::vector<int> span_, trialSpan_;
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
  // The stop question is put every few fits: each costs a pass over the samples.
  bool stopped = false;
  auto stopNow = [&] {
    if (!stopped && record->stop && evaluations % 16 == 0) stopped = record->stop(record->stopContext);
    return stopped;
  };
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
  // Each trial moves one knot: the fit is updated around it (LocalKnotFit).
  LocalKnotFit moving(values, times, n);
  while (m > 0 && evaluations < budget && best > 1e-28 * energy && !stopped) {
    // Every sweep starts from the full fit of the knots.
    const double full = moving.Reset(k);
    if (full >= 0) best = full;
    const double before = best;
    for (int j = 0; j < m && evaluations < budget && !stopNow(); ++j) {
      const double lo = (j == 0 ? a : k[size_t(j - 1)]) + gap;
      const double hi = (j == m - 1 ? b : k[size_t(j + 1)]) - gap;
      if (!(hi > lo)) continue;
      trial = k;
      auto at = [&](double x) {
        ++evaluations;
        return moving.Residual(j, x, &fitter, &trial);
      };
      double l = lo, r = hi;
      double c = r - golden * (r - l), d = l + golden * (r - l);
      double fc = at(c), fd = at(d);
      const double xtol = 1e-4 * h;
      while (r - l > xtol && evaluations < budget && !stopNow()) {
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
        k[size_t(j)] = x;
        // The move is kept with its local fit (a full fit comes with the next sweep).
        trial = k;
        const double kept = moving.Residual(j, x, &fitter, &trial, true);
        best = kept < 1e300 ? kept : fx;
      }
    }
    if (before - best <= 1e-9 * before) break;
  }
  if (stopped) return false;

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
