#include "renal/GfrModels.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "numerics/Optimize.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/VolumeCurves.h"

namespace {

bool fail(const wchar_t* name, const CString& text, bool show) {
  if (show) twk::showNamedError(name, text);
  return false;
}

double* newArray(const std::vector<double>& v) {
  auto* out = static_cast<double*>(pf_malloc(int64_t(std::max<size_t>(v.size(), 1)) * int64_t(sizeof(double))));
  std::copy(v.begin(), v.end(), out);
  return out;
}

bool increasing(const double* t, int n) {
  for (int i = 1; i < n; ++i)
    if (!(t[i] > t[i - 1]) || !std::isfinite(t[i])) return false;
  return n > 0 && std::isfinite(t[0]);
}

// The enhancement curves of cortex and medulla and the medulla's volume (mL) shared by the
// Baumann-Rudin and two-compartment fits. False (reported) on bad input.
struct Enhancement {
  std::vector<double> times, cortex, medulla;
  double medullaMl = 0;
};

bool enhancementCurves(const wchar_t* name, const FRAME* volume, const FRAME* cortex, const FRAME* medulla,
                       const double* times, const SPC* spc, double massRatio, Enhancement* out, bool show) {
  if (!volume || !cortex || !medulla || !times || !spc) return fail(name, L"Invalid arguments", show);
  const int T = volume->dim.t;
  if (T < 3) return fail(name, L"4D volume is required", show);
  if (!increasing(times, T)) return fail(name, L"Time points must increase", show);
  if (!(massRatio > 0) || !std::isfinite(massRatio)) return fail(name, L"Mass ratio must be positive", show);
  int64_t nc = 0, nm = 0;
  if (!VA_RoiNumVox(cortex, 0, -1, &nc) || !VA_RoiNumVox(medulla, 0, -1, &nm)) return fail(name, L"Invalid ROI", show);
  if (nc == 0 || nm == 0) return fail(name, L"Empty ROI", show);
  double* c = VA_VolGetRoiTac(volume, cortex);
  double* m = VA_VolGetRoiTac(volume, medulla);
  if (!c || !m) {
    pf_free(&c);
    pf_free(&m);
    return fail(name, L"Invalid ROI", show);
  }
  out->times.assign(times, times + T);
  out->cortex.resize(T);
  out->medulla.resize(T);
  // Baseline: the points before the cortex reaches a tenth of its peak enhancement.
  double cmax = c[0];
  for (int i = 0; i < T; ++i) cmax = std::max(cmax, c[i]);
  int nb = 1;
  while (nb < T && c[nb] - c[0] < 0.1 * (cmax - c[0])) ++nb;
  double bc = 0, bm = 0;
  for (int i = 0; i < nb; ++i) {
    bc += c[i];
    bm += m[i];
  }
  bc /= nb;
  bm /= nb;
  for (int i = 0; i < T; ++i) {
    out->cortex[i] = c[i] - bc;
    out->medulla[i] = m[i] - bm;
  }
  pf_free(&c);
  pf_free(&m);
  const double voxelMl = spc->x * spc->y * spc->z * 0.001;
  out->medullaMl = double(nc + nm) * voxelMl / (1.0 + massRatio);
  double peak = 0;
  for (double v : out->medulla) peak = std::max(peak, std::fabs(v));
  if (!(peak > 0)) return fail(name, L"Medulla curve does not enhance", show);
  return true;
}

// Weighted median of r with weights w (both non-empty).
double weightedMedian(std::vector<std::pair<double, double>> rw) {
  std::sort(rw.begin(), rw.end());
  double total = 0;
  for (const auto& p : rw) total += p.second;
  double run = 0;
  for (const auto& p : rw) {
    run += p.second;
    if (run >= 0.5 * total) return p.first;
  }
  return rw.back().first;
}

double interpolate(const double* t, const double* v, int n, double x) {
  if (x <= t[0]) return v[0];
  if (x >= t[n - 1]) return v[n - 1];
  const int j = int(std::upper_bound(t, t + n, x) - t);  // t[j-1] <= x < t[j]
  const double a = (x - t[j - 1]) / (t[j] - t[j - 1]);
  return v[j - 1] + a * (v[j] - v[j - 1]);
}

bool sameTime(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a)); }

// The bounds of the searched variables of the three-compartment fit: the delay (s), log10 of the
// plasma transit time (s), log10 of the tubular and outflow rates (1/s).
constexpr double kMaxDelay = 10.0, kMinTransit = 0.01, kMaxTransit = 30.0, kMinRate = 1e-4, kMaxRate = 0.1;

// What the fit works on, and the curves of its last evaluation (on the model grid: the union of the
// kidney times, the input function's own times and those times shifted by the delay, so that the
// delayed input is exactly piecewise linear between the grid's points).
struct Jz3cContext {
  const double *aifTimes, *aif, *kidneyTimes, *cortex, *medulla;
  int nA, nK;
  double vc, vm, wc, wm;
  std::vector<double> grid, input, yp, yt, yo, plasma, tubuleC, tubuleM;
  std::vector<int> kidneyAt, aifAt;
};

// The model grid and the input delayed by delay seconds on it (held at its first value before its
// first time and at its last after its last).
void delayedInput(Jz3cContext& c, double delay) {
  c.grid.clear();
  c.kidneyAt.clear();
  c.aifAt.clear();
  int i = 0, j = 0, k = 0;  // kidney times, input times, delayed input times
  for (;;) {
    double next = HUGE_VAL;
    if (i < c.nK) next = std::min(next, c.kidneyTimes[i]);
    if (j < c.nA) next = std::min(next, c.aifTimes[j]);
    if (k < c.nA) next = std::min(next, c.aifTimes[k] + delay);
    if (next == HUGE_VAL) break;
    if (c.grid.empty() || !sameTime(next, c.grid.back())) c.grid.push_back(next);
    const int at = int(c.grid.size()) - 1;
    while (i < c.nK && sameTime(c.kidneyTimes[i], c.grid.back())) {
      c.kidneyAt.push_back(at);
      ++i;
    }
    while (j < c.nA && sameTime(c.aifTimes[j], c.grid.back())) {
      c.aifAt.push_back(at);
      ++j;
    }
    while (k < c.nA && sameTime(c.aifTimes[k] + delay, c.grid.back())) ++k;
  }
  // The grid increases: one walk along the input's times finds every point's interval.
  c.input.resize(c.grid.size());
  int above = 0;  // the first input time above the point
  for (size_t g = 0; g < c.grid.size(); ++g) {
    const double x = c.grid[g] - delay;
    while (above < c.nA && c.aifTimes[above] <= x) ++above;
    const int a = above;
    if (a == 0) c.input[g] = c.aif[0];
    else if (a == c.nA) c.input[g] = c.aif[c.nA - 1];
    else c.input[g] = c.aif[a - 1] + (x - c.aifTimes[a - 1]) / (c.aifTimes[a] - c.aifTimes[a - 1]) * (c.aif[a] - c.aif[a - 1]);
  }
}

// The plasma curve and the tubular amounts per unit GFR on the model grid for the delay, the plasma
// transit time and the two tubular rates. Each is a sum of the exact convolutions Y_k of the delayed
// input with the exponentials of the chain's rates:
//   plasma    C_p  = k_p Y_kp
//   cortex    Q_tc = k_p (Y_kp / (k_t - k_p) + Y_kt / (k_p - k_t))
//   medulla   Q_tm = k_t k_p sum over j of Y_kj / prod over i != j of (k_i - k_j)
// Rates closer than 1e-3 of each other are moved apart by that much (the sums are the limits there).
void chainCurves(Jz3cContext& c, double delay, double transit, double kt, double kout) {
  delayedInput(c, delay);
  double k[3] = {1.0 / transit, kt, kout};
  for (int i = 1; i < 3; ++i)
    for (bool moved = true; moved;) {
      moved = false;
      for (int j = 0; j < i; ++j)
        if (std::fabs(k[i] - k[j]) < 1e-3 * std::max(k[i], k[j])) {
          k[i] *= 1.002;
          moved = true;
        }
    }
  const int n = int(c.grid.size());
  c.yp.resize(n);
  c.yt.resize(n);
  c.yo.resize(n);
  VA_ConvolveExpPwl(c.grid.data(), c.input.data(), n, k[0], c.yp.data());
  VA_ConvolveExpPwl(c.grid.data(), c.input.data(), n, k[1], c.yt.data());
  VA_ConvolveExpPwl(c.grid.data(), c.input.data(), n, k[2], c.yo.data());
  const double kp = k[0];
  kt = k[1];
  kout = k[2];
  const double a = 1 / (kt - kp), b = 1 / ((kt - kp) * (kout - kp)), d = 1 / ((kp - kt) * (kout - kt)),
               e = 1 / ((kp - kout) * (kt - kout));
  c.plasma.resize(n);
  c.tubuleC.resize(n);
  c.tubuleM.resize(n);
  for (int g = 0; g < n; ++g) {
    c.plasma[g] = kp * c.yp[g];
    c.tubuleC[g] = kp * a * (c.yp[g] - c.yt[g]);
    c.tubuleM[g] = kt * kp * (c.yp[g] * b + c.yt[g] * d + c.yo[g] * e);
  }
}

// Non-negative weighted least squares of (vp_c, vp_m, GFR in mL/s) on the curves of the last
// evaluation: the plasma fractions and the filtration rate cannot be negative. With three
// unknowns every set of free unknowns is tried; the feasible solution of least cost wins. Returns
// the cost.
double solveLinear(const Jz3cContext& c, Eigen::Vector3d* best) {
  Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (int i = 0; i < c.nK; ++i) {
    const int j = c.kidneyAt[size_t(i)];
    const Eigen::Vector3d rc(c.plasma[j], 0, c.tubuleC[j] / c.vc), rm(0, c.plasma[j], c.tubuleM[j] / c.vm);
    A += c.wc * rc * rc.transpose() + c.wm * rm * rm.transpose();
    b += c.wc * rc * c.cortex[i] + c.wm * rm * c.medulla[i];
  }
  A.diagonal() += Eigen::Vector3d::Constant(1e-14 * std::max(1e-300, A.trace()));
  const auto cost = [&](const Eigen::Vector3d& x) {
    double sum = 0;
    for (int i = 0; i < c.nK; ++i) {
      const int j = c.kidneyAt[size_t(i)];
      const double rc = c.cortex[i] - (x[0] * c.plasma[j] + x[2] * c.tubuleC[j] / c.vc);
      const double rm = c.medulla[i] - (x[1] * c.plasma[j] + x[2] * c.tubuleM[j] / c.vm);
      sum += c.wc * rc * rc + c.wm * rm * rm;
    }
    return sum;
  };
  double bestCost = HUGE_VAL;
  *best = Eigen::Vector3d::Zero();
  for (int free = 7; free >= 0; --free) {
    Eigen::Vector3d x = Eigen::Vector3d::Zero();
    int idx[3], m = 0;
    for (int v = 0; v < 3; ++v)
      if (free >> v & 1) idx[m++] = v;
    if (m > 0) {
      Eigen::MatrixXd As(m, m);
      Eigen::VectorXd bs(m);
      for (int r = 0; r < m; ++r) {
        bs[r] = b[idx[r]];
        for (int s = 0; s < m; ++s) As(r, s) = A(idx[r], idx[s]);
      }
      const Eigen::VectorXd xs = As.ldlt().solve(bs);
      bool feasible = true;
      for (int r = 0; r < m; ++r) feasible = feasible && xs[r] >= 0 && std::isfinite(xs[r]);
      if (!feasible) continue;
      for (int r = 0; r < m; ++r) x[idx[r]] = xs[r];
    }
    const double q = cost(x);
    if (q < bestCost) {
      bestCost = q;
      *best = x;
    }
    // The unconstrained solution, when feasible, is the least-squares optimum.
    if (free == 7 && q == bestCost) break;
  }
  return std::isfinite(bestCost) ? bestCost : 1e60;
}

double jz3cCost(void* context, const double* x, const double* dx) {
  auto* c = static_cast<Jz3cContext*>(context);
  double p[4];
  for (int i = 0; i < 4; ++i) p[i] = x[i] + (dx ? dx[i] : 0);
  chainCurves(*c, p[0], std::pow(10.0, p[1]), std::pow(10.0, p[2]), std::pow(10.0, p[3]));
  Eigen::Vector3d v;
  return solveLinear(*c, &v);
}

}  // namespace

void VA_ConvolveExpPwl(const double* times, const double* x, int n, double k, double* out) {
  if (n <= 0) return;
  out[0] = 0;
  // The factors of an interval depend on its length alone; a sampling grid (and the union of two)
  // repeats a few lengths, so the last two are kept rather than computed again.
  struct Step {
    double h = NAN, E = 0, I0 = 0, I1 = 0;
  } kept[2];
  int next = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double h = times[i + 1] - times[i];
    const Step* step = kept[0].h == h ? &kept[0] : kept[1].h == h ? &kept[1] : nullptr;
    if (!step) {
      Step& s = kept[next];
      next ^= 1;
      const double kh = k * h;
      s.h = h;
      s.E = std::exp(-kh);
      if (std::fabs(kh) < 1e-4) {
        // Series of the two integrals for small k h.
        s.I0 = h * (1 - kh / 2 + kh * kh / 6);
        s.I1 = h * h * (0.5 - kh / 6 + kh * kh / 24);
      } else {
        s.I0 = (1 - s.E) / k;
        s.I1 = h / k - (1 - s.E) / (k * k);
      }
      step = &s;
    }
    out[i + 1] = out[i] * step->E + x[i] * step->I0 + (x[i + 1] - x[i]) / h * step->I1;
  }
}

bool VA_GFR_BaumannRudin(const FRAME* volume, const FRAME* cortex, const FRAME* medulla, const double* times,
                         const SPC* spc, double massRatio, bool integral, double* gfr, double** curveA,
                         double** curveB, int* n, bool show) {
  const wchar_t* name = L"VA_GFR_BaumannRudin";
  Enhancement e;
  if (!enhancementCurves(name, volume, cortex, medulla, times, spc, massRatio, &e, show)) return false;
  const int T = int(e.times.size());
  std::vector<double> y(T);
  VA_ConvolveExpPwl(e.times.data(), e.cortex.data(), T, 0.0, y.data());
  // The uptake phase: up to the medulla's peak.
  const int peak = int(std::max_element(e.medulla.begin(), e.medulla.end()) - e.medulla.begin());
  double sxy = 0, sxx = 0;
  if (integral) {
    for (int i = 1; i <= peak; ++i) {
      sxy += y[i] * e.medulla[i];
      sxx += y[i] * y[i];
    }
  } else {
    // Increments over spans of about ten seconds (the median sampling interval decides the count of
    // samples), every start point: longer spans keep the noise of the differences small.
    std::vector<double> dt;
    for (int i = 1; i < T; ++i) dt.push_back(e.times[i] - e.times[i - 1]);
    std::nth_element(dt.begin(), dt.begin() + dt.size() / 2, dt.end());
    const int span = std::max(1, int(10.0 / dt[dt.size() / 2]));
    for (int i = 0; i < peak; ++i) {
      const int j = std::min(i + span, peak);
      const double dx = y[j] - y[i], dy = e.medulla[j] - e.medulla[i];
      sxy += dx * dy;
      sxx += dx * dx;
    }
  }
  if (!(sxx > 0)) return fail(name, L"Cortex curve does not enhance before the medulla peak", show);
  const double k = sxy / sxx;  // 1/s
  std::vector<double> fit(T);
  for (int i = 0; i < T; ++i) fit[i] = k * y[i];
  if (gfr) *gfr = k * e.medullaMl * 60.0;
  if (curveA) *curveA = newArray(e.medulla);
  if (curveB) *curveB = newArray(fit);
  if (n) *n = T;
  return true;
}

bool VA_GFR_JZ2C(const VA_JZ2CPARM* parms, const FRAME* volume, const FRAME* cortex, const FRAME* medulla,
                 const double* times, const SPC* spc, double massRatio, double* gfr, double** curveA,
                 double** curveB, int* n, double* residual, bool show) {
  const wchar_t* name = L"VA_GFR_JZ2C";
  if (!parms || parms->depth < 1 || parms->depth > 10 || (parms->metric != 1 && parms->metric != 2))
    return fail(name, L"Invalid parameters", show);
  Enhancement e;
  if (!enhancementCurves(name, volume, cortex, medulla, times, spc, massRatio, &e, show)) return false;
  const int T = int(e.times.size());
  const bool l1 = parms->metric == 1;
  std::vector<double> y(T);
  // Misfit and slope for the outflow rate 10^lk.
  auto evaluate = [&](double lk, double* slope) {
    VA_ConvolveExpPwl(e.times.data(), e.cortex.data(), T, std::pow(10.0, lk), y.data());
    double a = 0;
    if (l1) {
      std::vector<std::pair<double, double>> rw;
      for (int i = 0; i < T; ++i)
        if (std::fabs(y[i]) > 0) rw.emplace_back(e.medulla[i] / y[i], std::fabs(y[i]));
      if (rw.empty()) return 1e300;
      a = weightedMedian(std::move(rw));
    } else {
      double sxy = 0, sxx = 0;
      for (int i = 0; i < T; ++i) {
        sxy += y[i] * e.medulla[i];
        sxx += y[i] * y[i];
      }
      if (!(sxx > 0)) return 1e300;
      a = sxy / sxx;
    }
    double m = 0;
    for (int i = 0; i < T; ++i) {
      const double r = e.medulla[i] - a * y[i];
      m += l1 ? std::fabs(r) : r * r;
    }
    if (slope) *slope = a;
    return m;
  };
  double lo = -5.0, hi = 0.0, best = lo, bestCost = 1e300;
  int points = 41;
  for (int level = 0; level < parms->depth; ++level) {
    const double step = (hi - lo) / (points - 1);
    for (int i = 0; i < points; ++i) {
      const double lk = lo + step * i;
      const double c = evaluate(lk, nullptr);
      if (c < bestCost) {
        bestCost = c;
        best = lk;
      }
    }
    lo = best - step;
    hi = best + step;
    points = 21;
  }
  double a = 0;
  bestCost = evaluate(best, &a);
  if (!(bestCost < 1e300)) return fail(name, L"Cortex curve does not enhance", show);
  std::vector<double> fit(T);
  double peak = 0;
  for (int i = 0; i < T; ++i) {
    fit[i] = a * y[i];
    peak = std::max(peak, std::fabs(e.medulla[i]));
  }
  if (gfr) *gfr = a * e.medullaMl * 60.0;
  if (residual) *residual = (l1 ? bestCost / T : std::sqrt(bestCost / T)) / peak;
  if (curveA) *curveA = newArray(e.medulla);
  if (curveB) *curveB = newArray(fit);
  if (n) *n = T;
  return true;
}

bool VA_JZ3C_ModelFit(const JZ3CPARM* parms, const double* aifTimes, int nA, const double* aif,
                      const double* kidneyTimes, int nK, const double* cortex, const double* medulla, double cortexMl,
                      double medullaMl, double* gfr, double** cortexFit, double** medullaFit, CString* report,
                      double* residual, bool show) {
  const wchar_t* name = L"VA_JZ3C_ModelFit";
  if (!parms || (parms->mode != 1 && parms->mode != 2)) return fail(name, L"Invalid fit mode", show);
  if (!aifTimes || !aif || !kidneyTimes || !cortex || !medulla || nA < 3 || nK < 5)
    return fail(name, L"Too few time points", show);
  if (!increasing(aifTimes, nA) || !increasing(kidneyTimes, nK)) return fail(name, L"Time points must increase", show);
  if (!(cortexMl > 0) || !(medullaMl > 0)) return fail(name, L"Cortex and medulla volumes must be positive", show);
  for (int i = 0; i < nA; ++i)
    if (!std::isfinite(aif[i])) return fail(name, L"Input function holds undefined values", show);
  for (int i = 0; i < nK; ++i)
    if (!std::isfinite(cortex[i]) || !std::isfinite(medulla[i]))
      return fail(name, L"Tissue curves hold undefined values", show);

  Jz3cContext c{aifTimes, aif, kidneyTimes, cortex, medulla, nA, nK, cortexMl, medullaMl, 0.5, 0.5, {}, {}, {}, {}, {},
                {}, {}, {}, {}, {}};
  if (parms->weighting) {
    c.wc = cortexMl / (cortexMl + medullaMl);
    c.wm = medullaMl / (cortexMl + medullaMl);
  }
  const INTERVAL bounds[4] = {{0.0, kMaxDelay},
                              {std::log10(kMinTransit), std::log10(kMaxTransit)},
                              {std::log10(kMinRate), std::log10(kMaxRate)},
                              {std::log10(kMinRate), std::log10(kMaxRate)}};
  double bestCost = 0, best[4] = {0, 0, 0, 0};
  if (!PR_OptimizeAmoebaOverGrid(5, 4, bounds, true, jz3cCost, &c, 800, 0.0, &bestCost, best))
    return fail(name, L"The fit found no solution", show);
  const double delay = best[0], transit = std::pow(10.0, best[1]), kt = std::pow(10.0, best[2]),
               kout = std::pow(10.0, best[3]);
  chainCurves(c, delay, transit, kt, kout);
  Eigen::Vector3d x;
  const double cost = solveLinear(c, &x);
  const double gfrMlMin = x[2] * 60.0;
  // The plasma that passes through the kidney's vessels: their plasma volume over its transit time.
  const double plasmaMl = x[0] * cortexMl + x[1] * medullaMl;
  const double rpfMlMin = plasmaMl / transit * 60.0;
  if (!std::isfinite(gfrMlMin) || !std::isfinite(rpfMlMin)) return fail(name, L"The fit found no solution", show);
  // Values no kidney has are no measurement of its filtration.
  if (x[0] > 1 || x[1] > 1)
    return fail(name,
                FmtStr(L"The fit does not support a filtration rate: the plasma fraction of the %s (%.3f) lies outside 0-1",
                       x[0] > 1 ? L"cortex" : L"medulla", x[0] > 1 ? x[0] : x[1]),
                show);
  if (gfrMlMin > rpfMlMin)
    return fail(name,
                FmtStr(L"The fit does not support a filtration rate: GFR %.1f mL/min lies above the renal plasma "
                       L"flow the fit found (%.1f mL/min)",
                       gfrMlMin, rpfMlMin),
                show);
  const std::vector<int>& at = parms->mode == 1 ? c.kidneyAt : c.aifAt;
  std::vector<double> fc(at.size()), fm(at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    const int j = at[i];
    fc[i] = x[0] * c.plasma[j] + x[2] * c.tubuleC[j] / cortexMl;
    fm[i] = x[1] * c.plasma[j] + x[2] * c.tubuleM[j] / medullaMl;
  }
  double peak = 0;
  for (int i = 0; i < nK; ++i) peak = std::max({peak, std::fabs(cortex[i]), std::fabs(medulla[i])});
  const double res = peak > 0 ? std::sqrt(cost / (c.wc + c.wm) / nK) / peak : 0.0;
  if (gfr) *gfr = gfrMlMin;
  if (residual) *residual = res;
  if (cortexFit) *cortexFit = newArray(fc);
  if (medullaFit) *medullaFit = newArray(fm);
  if (report) {
    report->Format(L"JZ3C model fit\r\nGFR = %.3f mL/min\r\n", gfrMlMin);
    report->AppendFormat(L"Cortex volume = %.3f mL, plasma fraction = %.4f\r\n", cortexMl, x[0]);
    report->AppendFormat(L"Medulla volume = %.3f mL, plasma fraction = %.4f\r\n", medullaMl, x[1]);
    report->AppendFormat(L"Plasma transit time = %.2f s, delay after the input function = %.2f s\r\n", transit, delay);
    report->AppendFormat(L"Renal plasma flow = %.1f mL/min, filtration fraction = %.3f\r\n", rpfMlMin,
                         rpfMlMin > 0 ? gfrMlMin / rpfMlMin : 0.0);
    report->AppendFormat(L"Tubular transit rate = %.5f 1/s, outflow rate = %.5f 1/s\r\n", kt, kout);
    report->AppendFormat(L"Weights: cortex %.3f, medulla %.3f\r\nResidual = %.6f\r\n", c.wc, c.wm, res);
  }
  return true;
}

bool PR_ResampleCommonInterval(const double* measured, const double* timesA, int nA, const double* fitted,
                               const double* timesB, int nB, double** times, double** measuredOut,
                               double** fittedOut, int* n) {
  if (!measured || !timesA || !fitted || !timesB || nA < 1 || nB < 1) return false;
  const double lo = std::max(timesA[0], timesB[0]), hi = std::min(timesA[nA - 1], timesB[nB - 1]);
  std::vector<double> t, m, f;
  for (int i = 0; i < nA; ++i) {
    if (timesA[i] < lo - 1e-9 || timesA[i] > hi + 1e-9) continue;
    t.push_back(timesA[i]);
    m.push_back(measured[i]);
    f.push_back(interpolate(timesB, fitted, nB, timesA[i]));
  }
  if (t.empty()) return false;
  if (times) *times = newArray(t);
  if (measuredOut) *measuredOut = newArray(m);
  if (fittedOut) *fittedOut = newArray(f);
  if (n) *n = int(t.size());
  return true;
}
