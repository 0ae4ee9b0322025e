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

bool fail(const wchar_t* name, const wchar_t* text, bool show) {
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

// The input function on the union grid of its own and the kidney times, with the indices of both.
struct ModelGrid {
  std::vector<double> t, aif;
  std::vector<int> kidneyAt, aifAt;
};

double interpolate(const double* t, const double* v, int n, double x) {
  if (x <= t[0]) return v[0];
  if (x >= t[n - 1]) return v[n - 1];
  const int j = int(std::upper_bound(t, t + n, x) - t);  // t[j-1] <= x < t[j]
  const double a = (x - t[j - 1]) / (t[j] - t[j - 1]);
  return v[j - 1] + a * (v[j] - v[j - 1]);
}

ModelGrid modelGrid(const double* aifTimes, int nA, const double* aif, const double* kt, int nK) {
  ModelGrid g;
  std::vector<double> all(aifTimes, aifTimes + nA);
  all.insert(all.end(), kt, kt + nK);
  std::sort(all.begin(), all.end());
  for (double x : all)
    if (g.t.empty() || std::fabs(x - g.t.back()) > 1e-9 * std::max(1.0, std::fabs(x))) g.t.push_back(x);
  g.aif.resize(g.t.size());
  for (size_t i = 0; i < g.t.size(); ++i) g.aif[i] = interpolate(aifTimes, aif, nA, g.t[i]);
  auto indexOf = [&](double x) {
    const auto it = std::lower_bound(g.t.begin(), g.t.end(), x - 1e-9 * std::max(1.0, std::fabs(x)));
    return int(it - g.t.begin());
  };
  for (int i = 0; i < nK; ++i) g.kidneyAt.push_back(indexOf(kt[i]));
  for (int i = 0; i < nA; ++i) g.aifAt.push_back(indexOf(aifTimes[i]));
  return g;
}

struct Jz3cContext {
  const ModelGrid* grid;
  const double* cortex;
  const double* medulla;
  int nK;
  double vc, vm, wc, wm;
  // Results of the last evaluation at the best point (filled by solve).
  mutable std::vector<double> y1, y2, yt;
};

// The tubular curves on the model grid for rates kt and kout: cortex Y_kt, medulla
// kt (Y_kt - Y_kout) / (kout - kt).
void tubularCurves(const ModelGrid& g, double kt, double kout, std::vector<double>* y1, std::vector<double>* y2) {
  const int n = int(g.t.size());
  y1->resize(n);
  y2->resize(n);
  if (std::fabs(kout - kt) < 1e-7 * kt) kout = kt * (1 + 1e-7);
  std::vector<double> yo(n);
  VA_ConvolveExpPwl(g.t.data(), g.aif.data(), n, kt, y1->data());
  VA_ConvolveExpPwl(g.t.data(), g.aif.data(), n, kout, yo.data());
  for (int i = 0; i < n; ++i) (*y2)[i] = kt * ((*y1)[i] - yo[i]) / (kout - kt);
}

// Weighted least squares of (vp_c, vp_m, gfr in mL/s) for the rates; returns the cost.
double solveLinear(const Jz3cContext& c, double kt, double kout, Eigen::Vector3d* x) {
  std::vector<double> y1, y2;
  tubularCurves(*c.grid, kt, kout, &y1, &y2);
  Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  double cc = 0;
  for (int i = 0; i < c.nK; ++i) {
    const int j = c.grid->kidneyAt[i];
    const double a = c.grid->aif[j];
    // cortex row: [a, 0, y1/vc]
    const Eigen::Vector3d rc(a, 0, y1[j] / c.vc), rm(0, a, y2[j] / c.vm);
    A += c.wc * rc * rc.transpose() + c.wm * rm * rm.transpose();
    b += c.wc * rc * c.cortex[i] + c.wm * rm * c.medulla[i];
    cc += c.wc * c.cortex[i] * c.cortex[i] + c.wm * c.medulla[i] * c.medulla[i];
  }
  A.diagonal() += Eigen::Vector3d::Constant(1e-14 * std::max(1e-300, A.trace()));
  *x = A.ldlt().solve(b);
  double cost = 0;
  for (int i = 0; i < c.nK; ++i) {
    const int j = c.grid->kidneyAt[i];
    const double a = c.grid->aif[j];
    const double rc = c.cortex[i] - ((*x)[0] * a + (*x)[2] * y1[j] / c.vc);
    const double rm = c.medulla[i] - ((*x)[1] * a + (*x)[2] * y2[j] / c.vm);
    cost += c.wc * rc * rc + c.wm * rm * rm;
  }
  (void)cc;
  return std::isfinite(cost) ? cost : 1e60;
}

double jz3cCost(void* context, const double* x, const double* dx) {
  const auto* c = static_cast<const Jz3cContext*>(context);
  const double lk1 = x[0] + (dx ? dx[0] : 0), lk2 = x[1] + (dx ? dx[1] : 0);
  Eigen::Vector3d p;
  return solveLinear(*c, std::pow(10.0, lk1), std::pow(10.0, lk2), &p);
}

}  // namespace

void VA_ConvolveExpPwl(const double* times, const double* x, int n, double k, double* out) {
  if (n <= 0) return;
  out[0] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double h = times[i + 1] - times[i];
    const double kh = k * h;
    double E, I0, I1;
    if (std::fabs(kh) < 1e-4) {
      // Series of the two integrals for small k h.
      E = std::exp(-kh);
      I0 = h * (1 - kh / 2 + kh * kh / 6);
      I1 = h * h * (0.5 - kh / 6 + kh * kh / 24);
    } else {
      E = std::exp(-kh);
      I0 = (1 - E) / k;
      I1 = h / k - (1 - E) / (k * k);
    }
    out[i + 1] = out[i] * E + x[i] * I0 + (x[i + 1] - x[i]) / h * I1;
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

  const ModelGrid grid = modelGrid(aifTimes, nA, aif, kidneyTimes, nK);
  Jz3cContext c{&grid, cortex, medulla, nK, cortexMl, medullaMl, 0.5, 0.5, {}, {}, {}};
  if (parms->weighting) {
    c.wc = cortexMl / (cortexMl + medullaMl);
    c.wm = medullaMl / (cortexMl + medullaMl);
  }
  const INTERVAL bounds[2] = {{-4.0, 0.0}, {-4.0, 0.0}};
  double bestCost = 0, best[2] = {0, 0};
  if (!PR_OptimizeAmoebaOverGrid(12, 2, bounds, true, jz3cCost, &c, 600, 0.0, &bestCost, best))
    return fail(name, L"The fit found no solution", show);
  const double kt = std::pow(10.0, best[0]), kout = std::pow(10.0, best[1]);
  Eigen::Vector3d x;
  const double cost = solveLinear(c, kt, kout, &x);
  std::vector<double> y1, y2;
  tubularCurves(grid, kt, kout, &y1, &y2);
  const std::vector<int>& at = parms->mode == 1 ? grid.kidneyAt : grid.aifAt;
  std::vector<double> fc(at.size()), fm(at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    const int j = at[i];
    fc[i] = x[0] * grid.aif[j] + x[2] * y1[j] / cortexMl;
    fm[i] = x[1] * grid.aif[j] + x[2] * y2[j] / medullaMl;
  }
  double peak = 0;
  for (int i = 0; i < nK; ++i) peak = std::max({peak, std::fabs(cortex[i]), std::fabs(medulla[i])});
  const double res = peak > 0 ? std::sqrt(cost / (c.wc + c.wm) / nK) / peak : 0.0;
  const double gfrMlMin = x[2] * 60.0;
  if (gfr) *gfr = gfrMlMin;
  if (residual) *residual = res;
  if (cortexFit) *cortexFit = newArray(fc);
  if (medullaFit) *medullaFit = newArray(fm);
  if (report) {
    report->Format(L"JZ3C model fit\r\nGFR = %.3f mL/min\r\n", gfrMlMin);
    report->AppendFormat(L"Cortex volume = %.3f mL, plasma fraction = %.4f\r\n", cortexMl, x[0]);
    report->AppendFormat(L"Medulla volume = %.3f mL, plasma fraction = %.4f\r\n", medullaMl, x[1]);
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
