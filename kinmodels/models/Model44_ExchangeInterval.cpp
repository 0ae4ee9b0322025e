// Type 44: the two-compartment exchange model fitted by interval branch and bound over the plasma
// transit time Tc = vp/Fp, the extravascular transit time Te = ve/PS, the plasma flow Fp and PS
// (per second), in the concentration domain on a uniform time grid. Boxes whose implied volumes
// vp = Fp Tc and ve = PS Te cannot meet the volume limits are dropped.
//
// The search runs over the logarithms of the four variables, whose ranges span decades, and each
// transit time reaches as far as the volume and flow limits let it (at least 150 s): a fixed
// ceiling of 150 s hid the optimum of slow exchange (ve / PS of a few minutes, as ve 0.2 with
// PS 0.05 /min), where the fit then ended on the ceiling with PS too high and ve too low. Te is
// searched on its own, not as a gap above Tc: at low flow the plasma transit is the longer one
// (vp 0.1 at Fp 5 ml/100 ml/min passes in 120 s, ve 0.1 at PS 0.15 /min exchanges in 40 s), and a
// search that keeps Te above Tc stopped short of those minima. The best point of the search is
// polished by a least-squares fit within the search box.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Fitting.h"
#include "Messages.h"
#include "ModelTable.h"
#include "PerfusionCommon.h"
#include "numerics/CurveStats.h"
#include "numerics/IntervalArith.h"
#include "numerics/Optimize.h"
#include "numerics/PwlCalculus.h"

namespace kin {
namespace {

using namespace perfusion;

constexpr int kType = 44;
// The curve builder keeps its work arrays within this many grid points.
constexpr int kMaxGridPoints = 2001;

// Prepared by the init, read-only while curves are computed.
struct IntervalExchangeTables {
  int n = 0;
  std::vector<double> times;      // seconds from the first acquisition
  std::vector<double> input;      // the input function at those times
  std::vector<double> grid;       // uniform grid covering the times
  std::vector<double> gridInput;  // the input function on the grid
  std::vector<double> inputIntegral, inputIntegral2;  // its first and second running integrals
  INTERVAL bounds[4];             // natural logarithms of Tc (s), Te (s), Fp (1/s), PS (1/s)
  INTERVAL vpLimits, veLimits;
  bool searchable = false;        // positive flow and permeability limits
};

// Local fits from the search's best point run for at most this many Jacobians.
constexpr int kPolishIterations = 200;

IntervalExchangeTables& tables() {
  static IntervalExchangeTables t;
  return t;
}

// The working data of one curve, handed to the box cost.
struct IntervalExchangeFit {
  const IntervalExchangeTables* tables;
  std::vector<INTERVAL> plus, minus;  // J over the intervals of the two rates
  std::vector<double> conc{}, work{};
};

bool within(double value, INTERVAL limits) { return value >= limits.lo && value <= limits.hi; }

// The exchange curve on the grid for (Tc, Te, Fp, PS); false when the volumes leave their limits or
// the two time constants cannot be separated.
bool M44_ExchangeCurve(const IntervalExchangeTables& t, double tc, double te, double fp, double ps, double* out,
                       double* work) {
  if (!within(fp * tc, t.vpLimits) || !within(te * ps, t.veLimits)) return false;
  const double total = tc + te * ps / fp;
  const double a = total + te;
  if (!(a * a - 4 * tc * te >= 1e-100)) return false;
  const double d = std::sqrt(a * a - 4 * tc * te);
  if (!((d + te - total) / 2 >= 1e-100)) return false;
  return ExchangeCurve(tc, te, fp, ps, t.gridInput.data(), t.grid.data(), int(t.grid.size()), out, work);
}

INTERVAL intersect(INTERVAL a, INTERVAL b) { return {std::max(a.lo, b.lo), std::min(a.hi, b.hi)}; }

// Bounds of the RMSE against the measured concentration y over a box of (Tc, Te, Fp, PS), and
// the RMSE at its centre. The curve is Fp * (w J(1/T+) + (1 - w) J(1/T-)) with the time constants
// T- <= min(Tc, Te), max(T, Te) <= T+ and the weight w = (T - T-)/(T+ - T-) in [0, 1]; the
// enclosure is the interval form of that sum, cut to Fp times the hull of the two integrals.
void M44_CostBounds(void* context, const INTERVAL* box, const double* y, const double*, double* lowerBound,
                    double* centreCost, double* /*upperBound*/) {
  IntervalExchangeFit& fit = *static_cast<IntervalExchangeFit*>(context);
  const IntervalExchangeTables& t = *fit.tables;
  const int m = int(t.grid.size());
  *lowerBound = VOID_VALUE;
  *centreCost = VOID_VALUE;

  if (box[0].lo == box[0].hi && box[1].lo == box[1].hi && box[2].lo == box[2].hi && box[3].lo == box[3].hi) {
    // A single point (the optimiser's local fits): its cost is all there is to know.
    const double tcPoint = std::exp(box[0].lo);
    if (M44_ExchangeCurve(t, tcPoint, std::exp(box[1].lo), std::exp(box[2].lo), std::exp(box[3].lo),
                          fit.conc.data(), fit.work.data()))
      *centreCost = PR_ComputeRMSE(fit.conc.data(), y, m);
    if (!std::isfinite(*centreCost)) *centreCost = VOID_VALUE;
    *lowerBound = *centreCost < VOID_VALUE ? *centreCost * (1 - 1e-12) : VOID_VALUE;
    return;
  }
  const INTERVAL tc = IntervalExp(box[0]), fp = IntervalExp(box[2]), ps = IntervalExp(box[3]);
  const INTERVAL te = IntervalExp(box[1]);
  const INTERVAL vp = fp * tc, ve = ps * te;
  if (vp.hi < t.vpLimits.lo || vp.lo > t.vpLimits.hi || ve.hi < t.veLimits.lo || ve.lo > t.veLimits.hi) return;

  const INTERVAL total = tc + te * ps / fp;
  const INTERVAL a = total + te;
  const INTERVAL d = IntervalSquareRoot(IntervalSquare(a) - 4.0 * tc * te);
  // Both forms enclose the time constants; their intersection is empty only through rounding.
  const INTERVAL tPlusForm = (a + d) / 2.0, tMinusForm = 2.0 * tc * te / (a + d);
  INTERVAL tPlus = intersect(tPlusForm, INTERVAL{std::max(total.lo, te.lo), a.hi});
  INTERVAL tMinus = intersect(tMinusForm, INTERVAL{0, std::min(tc.hi, te.hi)});
  if (tPlus.lo > tPlus.hi) tPlus = tPlusForm;
  if (tMinus.lo > tMinus.hi) tMinus = tMinusForm;
  INTERVAL w = intersect((total - tMinus) / d, INTERVAL{0, 1});
  if (w.lo > w.hi) w = INTERVAL{0, 1};

  // 0 never exceeds the true error: the box is kept when no enclosure can be made.
  double low = 0;
  if (tPlus.lo > 0 && tMinus.lo > 0 &&
      PR_IntegralFuncUniX_PWL_NegExp(1.0 / tPlus, t.gridInput.data(), t.grid.data(), m, fit.plus.data()) &&
      PR_IntegralFuncUniX_PWL_NegExp(1.0 / tMinus, t.gridInput.data(), t.grid.data(), m, fit.minus.data())) {
    // (1 - w) J- + w J+ is linear in w with non-negative weights, so over the box it lies between
    // its values at the ends of w with both integrals at their low (high) ends; the positive flow
    // scales it. Sums of products are widened by a few units in the last place for their rounding.
    const bool positiveFlow = fp.lo >= 0;
    const double margin = 0x1p-49;
    for (int i = 0; i < m; ++i) {
      const INTERVAL jp = fit.plus[i], jm = fit.minus[i];
      INTERVAL form;
      if (positiveFlow) {
        const double lo1 = (1 - w.lo) * jm.lo + w.lo * jp.lo, lo2 = (1 - w.hi) * jm.lo + w.hi * jp.lo;
        const double hi1 = (1 - w.lo) * jm.hi + w.lo * jp.hi, hi2 = (1 - w.hi) * jm.hi + w.hi * jp.hi;
        const double spread = margin * (std::fabs(jm.lo) + std::fabs(jp.lo) + std::fabs(jm.hi) + std::fabs(jp.hi)) + 1e-300;
        const double innerLo = std::min(lo1, lo2) - spread, innerHi = std::max(hi1, hi2) + spread;
        form.lo = innerLo >= 0 ? fp.lo * innerLo : fp.hi * innerLo;
        form.hi = innerHi >= 0 ? fp.hi * innerHi : fp.lo * innerHi;
        form.lo -= margin * std::fabs(form.lo) + 1e-300;
        form.hi += margin * std::fabs(form.hi) + 1e-300;
      } else {
        form = fp * (jm + w * (jp - jm));
        const INTERVAL cut = intersect(form, fp * IntervalHull(jp, jm));
        if (cut.lo <= cut.hi) form = cut;
      }
      const double below = form.lo - y[i], above = y[i] - form.hi;
      const double gap = below > 0 ? below : above > 0 ? above : 0;
      low += gap * gap * (1 - margin);
    }
    low = std::sqrt(low / m);
    if (std::isnan(low)) low = 0;
  }
  *lowerBound = low;

  const double tcMid = std::exp(IntervalMid(box[0])), teMid = std::exp(IntervalMid(box[1]));
  if (M44_ExchangeCurve(t, tcMid, teMid, std::exp(IntervalMid(box[2])), std::exp(IntervalMid(box[3])), fit.conc.data(),
                        fit.work.data()))
    *centreCost = PR_ComputeRMSE(fit.conc.data(), y, m);
  if (!std::isfinite(*centreCost)) *centreCost = VOID_VALUE;
}

// The residuals of the least-squares polish at a point of the search box: the model's
// concentration minus the measured one over the root of the grid's size, so that their sum of
// squares is the squared RMSE.
struct PolishContext {
  IntervalExchangeFit* fit;
  const double* measured;
  int m;
};
bool M44_Residuals(void* context, const double* z, double* r) {
  const PolishContext& c = *static_cast<const PolishContext*>(context);
  IntervalExchangeFit& fit = *c.fit;
  const double tc = std::exp(z[0]);
  if (!M44_ExchangeCurve(*fit.tables, tc, std::exp(z[1]), std::exp(z[2]), std::exp(z[3]), fit.conc.data(),
                         fit.work.data()))
    return false;
  const double scale = 1 / std::sqrt(double(c.m));
  for (int i = 0; i < c.m; ++i) {
    r[i] = (fit.conc[i] - c.measured[i]) * scale;
    if (!std::isfinite(r[i])) return false;
  }
  return true;
}

void M44_ModelClose() { tables() = IntervalExchangeTables{}; }

bool M44_ModelInit(const INPUTFUNC* ifuncs) {
  M44_ModelClose();
  IntervalExchangeTables t;
  const double* p = freeParms(kType);
  const INTERVAL fp = IntervalOf(p[2] / 60, 0.001 * p[2] / 60), ps = IntervalOf(p[3] / 60, 0.001 * p[3] / 60);
  t.vpLimits = IntervalOf(p[0], 0.001 * p[0]);
  t.veLimits = IntervalOf(p[1], 0.001 * p[1]);
  // The transit times reach what the volume and flow limits allow (vp / Fp, ve / PS), at least 150 s.
  const double tcMax = std::max(150.0, t.vpLimits.hi / fp.lo), teMax = std::max(150.0, t.veLimits.hi / ps.lo);
  // A flow or permeability limit of 0 or less leaves no curve to fit: every compute fails.
  t.searchable = fp.lo > 0 && ps.lo > 0 && std::isfinite(tcMax) && std::isfinite(teMax);
  if (t.searchable) {
    t.bounds[0] = {std::log(0.01), std::log(tcMax)};
    t.bounds[1] = {std::log(0.01), std::log(teMax)};
    t.bounds[2] = {std::log(fp.lo), std::log(fp.hi)};
    t.bounds[3] = {std::log(ps.lo), std::log(ps.hi)};
  }
  if (!PrepareTimesAndInput(ifuncs, t.times, t.input)) return false;
  if (!MakeUniformGrid(t.times, t.grid)) return false;
  const int m = int(t.grid.size());
  if (m >= kMaxGridPoints) {
    showNamedMessage(L"M44_ModelInit", L"Too many timepoints");
    return false;
  }
  t.gridInput.resize(m);
  if (!Resample(t.input.data(), t.times.data(), int(t.times.size()), t.grid.data(), m, t.gridInput.data()))
    return false;
  t.inputIntegral.resize(m);
  t.inputIntegral2.resize(m);
  PR_CalculateIntegral(t.gridInput.data(), t.grid.data(), m, t.inputIntegral.data());
  PR_CalculateIntegral(t.inputIntegral.data(), t.grid.data(), m, t.inputIntegral2.data());
  t.n = int(t.times.size());
  tables() = std::move(t);
  return true;
}

bool M44_ComputeParms(const CurveCall& call) {
  const IntervalExchangeTables& t = tables();
  const int n = call.n;
  if (t.n != n || n < 1 || !t.searchable) return false;
  const int m = int(t.grid.size());

  std::vector<double> measured(m), conc(m);
  if (!Resample(call.curve, t.times.data(), n, t.grid.data(), m, measured.data())) return false;
  double info[3] = {};
  if (!SignalToConcentration(measured.data(), m, conc.data(), info)) return false;

  IntervalExchangeFit fit{&t, std::vector<INTERVAL>(m), std::vector<INTERVAL>(m)};
  fit.conc.resize(m);
  fit.work.resize(m);
  const Optimisation choice = optimisation(kType);
  INTERVAL bestBox[4];
  double bestCost = VOID_VALUE;
  if (!PR_GO_NonconstrCostOptimizeSLX(4, M44_CostBounds, &fit, t.bounds, conc.data(), t.grid.data(), 1e-8, 1e-6,
                                      choice.optB, bestBox, &bestCost, nullptr, nullptr, nullptr, false))
    return false;

  // The best point of the search and the linear least-squares solution of the model (moved into the
  // box), each polished by least squares within the box; the lowest residual wins. Within its
  // budget the search can end in the basin of a one-compartment fit (a large vp with a vanishing
  // ve) while the exchange minimum lies elsewhere, next to the linear solution.
  double z[4];
  for (int i = 0; i < 4; ++i) z[i] = IntervalMid(bestBox[i]);
  std::vector<std::array<double, 4>> starts = {{z[0], z[1], z[2], z[3]}};
  double total = 0, teLinear = 0, tcLinear = 0, fpLinear = 0;
  if (LinearExchangeEstimate(conc.data(), t.inputIntegral.data(), t.inputIntegral2.data(), t.grid.data(), m, &total,
                             &teLinear, &tcLinear, &fpLinear)) {
    const double psLinear = (total - tcLinear) * fpLinear / teLinear;
    const double linear[4] = {tcLinear, teLinear, fpLinear, psLinear};
    std::array<double, 4> start;
    bool usable = true;
    for (int i = 0; i < 4 && usable; ++i) {
      usable = linear[i] > 0 && std::isfinite(linear[i]);
      if (usable) start[size_t(i)] = std::clamp(std::log(linear[i]), t.bounds[i].lo, t.bounds[i].hi);
    }
    if (usable) starts.push_back(start);
  }
  PolishContext polish{&fit, conc.data(), m};
  bool improved = false;
  for (const auto& start : starts) {
    double polished[4] = {start[0], start[1], start[2], start[3]};
    double squares = VOID_VALUE;
    if (FitLeastSquaresInBox(M44_Residuals, &polish, 4, m, t.bounds, polished, kPolishIterations, &squares) &&
        std::sqrt(squares) < bestCost) {
      std::copy(polished, polished + 4, z);
      bestCost = std::sqrt(squares);
      improved = true;
    }
  }
  if (improved) {
    if (!M44_ExchangeCurve(t, std::exp(z[0]), std::exp(z[1]), std::exp(z[2]), std::exp(z[3]),
                           fit.conc.data(), fit.work.data()))
      return false;
    bestCost = PR_ComputeRMSE(fit.conc.data(), conc.data(), m);
  }
  const double tc = std::exp(z[0]), te = std::exp(z[1]);
  const double fp = std::exp(z[2]), ps = std::exp(z[3]);
  if (call.fitCurve) {
    std::vector<double> signal(m);
    if (!M44_ExchangeCurve(t, tc, te, fp, ps, fit.conc.data(), fit.work.data())) return false;
    if (!ConcentrationToSignal(fit.conc.data(), m, signal.data(), info)) return false;
    if (!Resample(signal.data(), t.grid.data(), m, t.times.data(), n, call.fitCurve)) return false;
  }
  call.out->put(0, fp * tc);
  call.out->put(1, ps * te);
  call.out->put(2, fp * 60);
  call.out->put(3, ps * 60);
  call.out->put(4, bestCost);
  return true;
}

}  // namespace

constexpr OutputSpec kOutputs44[] = {
    {"vp", "", 1},
    {"ve", "", 1},
    {"Fp", "1/min", 1},
    {"PS", "1/min", 1},
    {"residual", "", 1},
};
constexpr FreeParmSpec kFreeParms44[] = {
    {"vp max", 1},
    {"ve max", 1},
    {"Fp max (1/min)", 10},
    {"PS max (1/min)", 10},
};
const ModelSpec kModel44 = {
    .type = 44,
    .name = "",
    .outputs = kOutputs44,
    .freeParms = kFreeParms44,
    .numIfuncs = 1,
    .ifPanelName = "Input function",
    .allowedConcConv = kConvAll,
    .allowedDynDim = kAxisTime,
    .allowedModality = kModMR,
    .allowedOptimization = methodBit(2),
    .method = 2, .optA = 0, .optB = 10000,
    .preprocessTasks = {0, 0},
    .extrapolate = false,
    .ops = {.init = M44_ModelInit, .compute = M44_ComputeParms, .close = M44_ModelClose},
};

}  // namespace kin
