// Type 32, the reversible two-tissue compartment model of a PET tracer,
//   C(t) = K1 / (a2 - a1) * [(a2 - k3 - k4) * (Cp conv exp(-a2 t)) + (k3 + k4 - a1) * (Cp conv exp(-a1 t))],
//   a1,2 = (s -+ sqrt(s^2 - 4 k2 k4)) / 2,  s = k2 + k3 + k4,
// fitted for K1, k2, k3 and k4 on the common uniform grid of the tissue curve and the arterial input
// function. The model is compared in signal units through the host's conversions, by the root of the
// time-averaged squared difference. Rates are fitted per second and reported per minute.
//
// The search runs over the logarithm of each rate whose box is positive: the catalogue's box spans
// four decades (1e-4 /s to 100 /min), and a grid even in the rates themselves would put every start
// of the physiological range (K1 and k2 below 1 /min, k3 and k4 below 0.2 /min) into its first
// cell, where the simplexes drift towards the large rates of the box's far edge. A box that reaches
// 0 (a maximum of 0 or less) is searched in the rate itself.

#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/CurveTools.h"
#include "CurveUtils.h"
#include "Fitting.h"
#include "Messages.h"
#include "ModelKit.h"
#include "ModelTable.h"
#include "numerics/Optimize.h"
#include "numerics/PwlCalculus.h"

namespace kin {
namespace {

constexpr int kType = 32;
constexpr int kMaxGridPoints = 5000;
enum Output { kK1, kK2, kK3, kK4, kResidual };

struct Fdg2TissueTables {
  int n = 0;
  std::vector<double> times;  // acquisition times from the first, seconds
  UniformTiming timing;       // the common grid and the input function on it
  INTERVAL box[4];            // K1, k2, k3, k4 per second
  bool logarithmic[4] = {};   // searched over the rate's logarithm (a positive box)
};

Fdg2TissueTables& tables() {
  static Fdg2TissueTables t;
  return t;
}

// The working data of one curve, handed to the cost.
struct Fdg2TissueFit {
  const Fdg2TissueTables* tables;
  const double* measured;  // the curve on the grid (signal)
  const double* info;      // its conversion record
  std::vector<double> fast, slow, conc, signal;
};

// Local fits run from the grid-and-simplex search's answer and from this many starts of the
// exponential form, each for at most this many Jacobians.
constexpr int kExponentialStarts = 6;
constexpr int kLocalFitIterations = 500;

// The model concentration on the grid; false when the rates give no real eigenvalues.
bool M32_ModelCurve(Fdg2TissueFit& fit, const double* p) {
  const Fdg2TissueTables& t = *fit.tables;
  const int m = int(t.timing.grid.size());
  const double K1 = p[0], k2 = p[1], k3 = p[2], k4 = p[3];
  const double s = k2 + k3 + k4;
  const double d = std::sqrt(std::max(0.0, s * s - 4 * k2 * k4));
  if (!std::isfinite(d)) return false;
  const double a1 = (s - d) / 2, a2 = (s + d) / 2;
  const double* grid = t.timing.grid.data();
  const double* cp = t.timing.ifunc.data();
  if (a2 - a1 > 1e-12 * std::max(1e-300, std::fabs(s))) {
    PR_IntegralFunc_PWL_NegExp(a1, cp, grid, m, fit.slow.data());
    PR_IntegralFunc_PWL_NegExp(a2, cp, grid, m, fit.fast.data());
    const double scale = K1 / (a2 - a1);
    for (int i = 0; i < m; ++i)
      fit.conc[i] = scale * ((a2 - k3 - k4) * fit.fast[i] + (k3 + k4 - a1) * fit.slow[i]);
  } else {
    // Coinciding eigenvalues: the limit of the two exponentials, K1 (1 + (k3 + k4 - a) t) exp(-a t),
    // taken through a tiny split of the rate.
    const double a = s / 2, h = std::max(1e-9, 1e-6 * a);
    PR_IntegralFunc_PWL_NegExp(a - h, cp, grid, m, fit.slow.data());
    PR_IntegralFunc_PWL_NegExp(a + h, cp, grid, m, fit.fast.data());
    for (int i = 0; i < m; ++i) {
      const double mean = (fit.slow[i] + fit.fast[i]) / 2;
      const double derivative = (fit.slow[i] - fit.fast[i]) / (2 * h);  // integral of t Cp exp(-a t)
      fit.conc[i] = K1 * (mean + (k3 + k4 - a) * derivative);
    }
  }
  return true;
}

// The cost of the rates p (per second).
double M32_RatesCost(Fdg2TissueFit& fit, const double* p) {
  if (!M32_ModelCurve(fit, p)) return VOID_VALUE;
  const Fdg2TissueTables& t = *fit.tables;
  const int m = int(t.timing.grid.size());
  if (!ConcentrationToSignal(fit.conc.data(), m, fit.signal.data(), fit.info)) return VOID_VALUE;
  const double span = t.timing.grid[m - 1] - t.timing.grid[0];
  if (!(span > 0)) return VOID_VALUE;
  const double cost = std::sqrt(PR_IntegrateDiffL2_PWL(fit.signal.data(), fit.measured, t.timing.grid.data(), m) / span);
  return std::isfinite(cost) ? cost : VOID_VALUE;
}

// The rates of the optimiser's point, within the box (the logarithm's rounding never moves a bound).
void M32_Rates(const Fdg2TissueTables& t, const double* z, double* p) {
  for (int i = 0; i < 4; ++i) p[i] = std::clamp(t.logarithmic[i] ? std::exp(z[i]) : z[i], t.box[i].lo, t.box[i].hi);
}

// The cost of the optimiser's point: the natural logarithms of the rates (or the rates whose box
// reaches 0).
double M32_Cost(void* context, const double* x, const double* dx) {
  Fdg2TissueFit& fit = *static_cast<Fdg2TissueFit*>(context);
  double z[4], p[4];
  kit::CostPoint(x, dx, 4, z);
  M32_Rates(*fit.tables, z, p);
  return M32_RatesCost(fit, p);
}

// The residuals whose sum of squares is the squared cost, at the optimiser's point z: per grid
// step h, with d the model's signal minus the measured one at its ends, sqrt(h / (4 T)) (d0 + d1)
// and sqrt(h / (12 T)) (d0 - d1), T the grid's span (the integral of the squared difference of two
// piecewise-linear curves is h (d0^2 + d0 d1 + d1^2) / 3 per step).
bool M32_Residuals(void* context, const double* z, double* r) {
  Fdg2TissueFit& fit = *static_cast<Fdg2TissueFit*>(context);
  const Fdg2TissueTables& t = *fit.tables;
  const int m = int(t.timing.grid.size());
  double p[4];
  M32_Rates(t, z, p);
  if (!M32_ModelCurve(fit, p)) return false;
  if (!ConcentrationToSignal(fit.conc.data(), m, fit.signal.data(), fit.info)) return false;
  const double* grid = t.timing.grid.data();
  const double span = grid[m - 1] - grid[0];
  for (int i = 1; i < m; ++i) {
    const double h = grid[i] - grid[i - 1];
    const double d0 = fit.signal[i - 1] - fit.measured[i - 1], d1 = fit.signal[i] - fit.measured[i];
    r[2 * (i - 1)] = std::sqrt(h / (4 * span)) * (d0 + d1);
    r[2 * (i - 1) + 1] = std::sqrt(h / (12 * span)) * (d0 - d1);
    if (!std::isfinite(r[2 * (i - 1)]) || !std::isfinite(r[2 * (i - 1) + 1])) return false;
  }
  return true;
}

// The integral of the product of two piecewise-linear curves over the grid.
double M32_Inner(const double* u, const double* v, const double* grid, int m) {
  double sum = 0;
  for (int i = 1; i < m; ++i)
    sum += (grid[i] - grid[i - 1]) * (2 * u[i - 1] * v[i - 1] + u[i - 1] * v[i] + u[i] * v[i - 1] + 2 * u[i] * v[i]) / 6;
  return sum;
}

// Starts of the local fits (optimiser points) from the curve's exponential form. The model's
// impulse response is phi1 exp(-a1 t) + phi2 exp(-a2 t) with phi1, phi2 >= 0, linear in phi for
// given rates a1 < a2. On a grid of rates (0, and eight per decade from a hundredth of the inverse
// duration to three times the largest rate of the box) every pair is fitted to the measured
// concentration by non-negative least squares in the cost's own quadrature; a fit gives the rates
// K1 = phi1 + phi2, k2 = (phi1 a1 + phi2 a2) / K1, k4 = a1 a2 / k2 and k3 = a1 + a2 - k2 - k4 (a single
// exponential is the one-tissue curve: k3 at the box's floor, k4 at its ceiling), clamped into the
// box. The best of them by the fit's own cost, at most `count` of them apart from each other, are
// the starts. This covers every basin of the exponential form, whatever the box, at the cost of a
// few dozen curves.
std::vector<std::vector<double>> M32_ExponentialStarts(Fdg2TissueFit& fit, const std::vector<double>& measuredConc,
                                                       int count) {
  const Fdg2TissueTables& t = *fit.tables;
  const int m = int(t.timing.grid.size());
  const double* grid = t.timing.grid.data();
  const double* cp = t.timing.ifunc.data();
  const double span = grid[m - 1] - grid[0];
  double largest = 0;
  for (int i = 1; i < 4; ++i) largest = std::max(largest, t.box[i].hi);
  std::vector<double> rates = {0.0};
  const double first = 0.01 / span, last = 3 * largest;
  if (first < last) {
    const int steps = int(std::ceil(8 * std::log10(last / first)));
    for (int i = 0; i <= steps; ++i) rates.push_back(first * std::pow(last / first, double(i) / steps));
  }
  const int r = int(rates.size());
  std::vector<double> curves(size_t(r) * m), gram(size_t(r) * r), projection(r);
  for (int i = 0; i < r; ++i) {
    double* c = curves.data() + size_t(i) * m;
    PR_IntegralFunc_PWL_NegExp(rates[i], cp, grid, m, c);
    projection[i] = M32_Inner(c, measuredConc.data(), grid, m);
    for (int j = 0; j <= i; ++j)
      gram[size_t(i) * r + j] = gram[size_t(j) * r + i] = M32_Inner(c, curves.data() + size_t(j) * m, grid, m);
  }
  struct Candidate {
    double cost;
    double p[4];
  };
  std::vector<Candidate> candidates;
  auto add = [&](double misfit, double K1, double k2, double k3, double k4) {
    if (!(K1 > 0) || !std::isfinite(misfit)) return;
    Candidate c{misfit, {K1, k2, k3, k4}};
    for (int i = 0; i < 4; ++i) c.p[i] = std::clamp(c.p[i], t.box[i].lo, t.box[i].hi);
    candidates.push_back(c);
  };
  // The misfit up to the constant |y|^2: phi' G phi - 2 phi' b.
  for (int i = 0; i < r; ++i) {
    const double g = gram[size_t(i) * r + i];
    if (!(g > 0)) continue;
    const double phi = projection[i] / g;
    add(phi * phi * g - 2 * phi * projection[i], phi, rates[i], 0, t.box[3].hi);
  }
  for (int i = 0; i < r; ++i)
    for (int j = i + 1; j < r; ++j) {
      const double gii = gram[size_t(i) * r + i], gjj = gram[size_t(j) * r + j], gij = gram[size_t(i) * r + j];
      const double det = gii * gjj - gij * gij;
      if (!(det > 1e-12 * gii * gjj)) continue;
      const double phi1 = (gjj * projection[i] - gij * projection[j]) / det;
      const double phi2 = (gii * projection[j] - gij * projection[i]) / det;
      if (!(phi1 > 0 && phi2 > 0)) continue;  // a single exponential serves then
      const double a1 = rates[i], a2 = rates[j], K1 = phi1 + phi2;
      const double k2 = (phi1 * a1 + phi2 * a2) / K1, k4 = a1 * a2 / k2;
      const double misfit = phi1 * phi1 * gii + 2 * phi1 * phi2 * gij + phi2 * phi2 * gjj -
                            2 * (phi1 * projection[i] + phi2 * projection[j]);
      add(misfit, K1, k2, std::max(0.0, a1 + a2 - k2 - k4), k4);
    }
  // The most promising by the exponential fit, then by the model's own cost once in the box.
  const size_t keep = std::min<size_t>(candidates.size(), 8 * size_t(count));
  std::partial_sort(candidates.begin(), candidates.begin() + keep, candidates.end(),
                    [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
  candidates.resize(keep);
  for (Candidate& c : candidates) c.cost = M32_RatesCost(fit, c.p);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
  std::vector<std::vector<double>> starts;
  for (const Candidate& c : candidates) {
    if (int(starts.size()) >= count || !(c.cost < VOID_VALUE)) break;
    std::vector<double> z(4);
    for (int i = 0; i < 4; ++i) z[i] = t.logarithmic[i] ? std::log(c.p[i]) : c.p[i];
    // Apart from the starts taken: a quarter of a natural-log unit (or of the box) on some rate.
    bool apart = true;
    for (const auto& s : starts) {
      double distance = 0;
      for (int i = 0; i < 4; ++i) {
        const double unit = t.logarithmic[i] ? 1.0 : std::max(t.box[i].hi - t.box[i].lo, 1e-300);
        distance = std::max(distance, std::fabs(z[i] - s[i]) / unit);
      }
      apart = apart && distance > 0.25;
    }
    if (apart) starts.push_back(std::move(z));
  }
  return starts;
}

void M32_ModelClose() { tables() = Fdg2TissueTables{}; }

bool M32_ModelInit(const INPUTFUNC* ifuncs) {
  const Acquisition& acq = acquisition();
  Fdg2TissueTables t;
  for (int i = 0; i < 4; ++i) {
    const double limit = freeParm(kType, i) / 60;
    t.box[i] = {std::min(1e-4, limit), std::max(1e-4, limit)};
    t.logarithmic[i] = t.box[i].lo > 0;
  }
  if (!kit::Take(PR_MakeRelativeArr(acq.time, acq.n), acq.n, t.times)) return false;
  if (!CombineTacAndIfuncTiming(ifuncs, acq.n, t.timing, kMaxGridPoints)) return false;
  if (int(t.timing.grid.size()) > kMaxGridPoints) {
    showNamedMessage(L"M32_ModelInit", L"Too many timepoints");
    return false;
  }
  if (t.timing.grid.size() < 2) return false;
  t.n = acq.n;
  tables() = std::move(t);
  return true;
}

bool M32_ComputeParms(const CurveCall& call) {
  const Fdg2TissueTables& t = tables();
  const int n = call.n;
  const int m = int(t.timing.grid.size());
  std::vector<double> measured;
  if (!kit::Take(PR_ResampleFunction(call.curve, t.times.data(), n, t.timing.grid.data(), m, true), m, measured))
    return false;
  double info[3] = {};
  Fdg2TissueFit fit{&t, measured.data(), info, std::vector<double>(m), std::vector<double>(m),
                    std::vector<double>(m), std::vector<double>(m)};
  // The fit compares signals; the measured concentration only places the starts of the local fits.
  std::vector<double> measuredConc(m);
  if (!SignalToConcentration(measured.data(), m, measuredConc.data(), info)) return false;

  const SingleCurveAnnouncement announcement(kType);
  const Optimisation choice = optimisation(kType);
  INTERVAL searchBox[4];
  for (int i = 0; i < 4; ++i)
    searchBox[i] = t.logarithmic[i] ? INTERVAL{std::log(t.box[i].lo), std::log(t.box[i].hi)} : t.box[i];
  double best = VOID_VALUE, z[4] = {}, p[4] = {};
  if (!PR_OptimizeAmoebaOverGrid(choice.optA, 4, searchBox, true, M32_Cost, &fit, choice.optB, 0, &best, z))
    return false;
  // Least-squares fits from the search's answer and from the starts of the exponential form: the
  // simplex settles slowly in the narrow valleys of this cost (a second tissue compartment that
  // holds little tracer leaves k3 and k4 loosely tied), and the grid may miss a basin.
  std::vector<std::vector<double>> starts = {std::vector<double>(z, z + 4)};
  for (auto& start : M32_ExponentialStarts(fit, measuredConc, kExponentialStarts)) starts.push_back(std::move(start));
  std::vector<double> residuals(2 * size_t(m - 1));
  for (std::vector<double>& start : starts) {
    if (!FitLeastSquaresInBox(M32_Residuals, &fit, 4, int(residuals.size()), searchBox, start.data(), kLocalFitIterations))
      continue;
    const double cost = M32_Cost(&fit, start.data(), nullptr);
    if (cost < best) {
      best = cost;
      std::copy(start.begin(), start.end(), z);
    }
  }
  M32_Rates(t, z, p);
  const double residual = M32_RatesCost(fit, p);
  if (residual >= VOID_VALUE) return false;

  if (call.fitCurve) {
    std::vector<double> back;
    if (!kit::Take(PR_ResampleFunction(fit.signal.data(), t.timing.grid.data(), m, t.times.data(), n, false), n, back))
      return false;
    std::copy(back.begin(), back.end(), call.fitCurve);
  }
  const OutputWriter& out = *call.out;
  out.put(kK1, p[0] * 60);
  out.put(kK2, p[1] * 60);
  out.put(kK3, p[2] * 60);
  out.put(kK4, p[3] * 60);
  out.put(kResidual, residual);
  return true;
}

constexpr ModelOps kOps = {.init = M32_ModelInit, .compute = M32_ComputeParms, .close = M32_ModelClose};

}  // namespace

constexpr OutputSpec kOutputs32[] = {
    {"K1", "1/min", 1},
    {"k2", "1/min", 1},
    {"k3", "1/min", 1},
    {"k4", "1/min", 1},
    {"residual", "", 1},
};
constexpr FreeParmSpec kFreeParms32[] = {
    {"K1 max (1/min)", 100},
    {"k2 max (1/min)", 100},
    {"k3 max (1/min)", 100},
    {"k4 max (1/min)", 100},
};
const ModelSpec kModel32 = {
    .type = 32,
    .name = "32. FDG  2-Tissue Compartment Models {K1,k2,k3,k4}",
    .outputs = kOutputs32,
    .freeParms = kFreeParms32,
    .numIfuncs = 1,
    .ifPanelName = "Input function",
    .allowedConcConv = kConvAll,
    .allowedDynDim = kAxisTime,
    .allowedModality = kModPET,
    .allowedOptimization = methodBit(3),
    .method = 3, .optA = 7, .optB = 2000,
    .preprocessTasks = {0, 0},
    .extrapolate = false,
    .ops = kOps,
};
}  // namespace kin
