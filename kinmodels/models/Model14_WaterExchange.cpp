// Type 14, the general kinetic model with a two-site water-exchange time: the measured curve is
//   C(t) = Ktrans * integral of Cp(tau) exp(-kep (t - tau)) d tau  (t in minutes),
// computed exactly for the piecewise-linear input, searched on a fixed 20 x 20 grid of (Ktrans,
// kep) for every exchange time tau from "Tau_Min" to "Tau_Max" in steps of 0.01 and refined by a
// simplex. The curve itself does not depend on tau, so the reported "IWL_tau" stays at the first
// grid value unless the simplex moves it.
//
// The simplex refines an offset of at most one grid step around the best grid point, and the grid
// is coarse (steps of half a unit with the defaults): for slow exchange (Ktrans 0.1 /min, kep
// 1 /min) the grid points nearest the truth fit badly, the best one lies in another basin, and the
// refinement alone ends there with a residual hundreds of times the truth's. So the fit also runs
// the global grid-and-simplex search over the grid's box (tau held, with the same simplex budget)
// and reports whichever of the two ends lower.

#include <algorithm>
#include <cmath>
#include <vector>

#include "CurveUtils.h"
#include "Messages.h"
#include "ModelKit.h"
#include "ModelTable.h"
#include "numerics/Optimize.h"

namespace kin {
namespace {

constexpr int kType = 14;
constexpr int kGrid = 20;
constexpr double kTauStep = 0.01;
enum Output { kKtrans, kVe, kTau, kResidual };

struct ExchangeTables {
  int m = 0;
  std::vector<double> times;              // minutes from the frame before the first change
  std::vector<double> input;              // input values at those frames
  std::vector<double> slope, intercept;   // of the input per interval
  double ktransMin = 0.01, ktransStep = 0, kepMin = 0.01, kepStep = 0, tauMin = 0.05, tauMax = 1;
};

ExchangeTables& tables() {
  static ExchangeTables t;
  return t;
}

struct ExchangeFit {
  const ExchangeTables* tables;
  const double* curve;
  std::vector<double> model;
};

double M14_Cost(void* context, const double* x, const double* dx) {
  ExchangeFit& fit = *static_cast<ExchangeFit*>(context);
  const ExchangeTables& t = *fit.tables;
  const double ktrans = x[0] + (dx ? dx[0] : 0.0), kep = x[1] + (dx ? dx[1] : 0.0);
  const int m = t.m;
  const double* time = t.times.data();
  double* model = fit.model.data();
  if (!(std::fabs(kep) * time[m - 1] < 300)) {
    std::copy(t.input.begin(), t.input.end(), model);
  } else {
    // Ktrans / kep times the running-sum form of kep * (input conv exp(-kep t)).
    model[0] = 0;
    double sum = 0, previous = std::exp(kep * time[0]);
    for (int i = 1; i < m; ++i) {
      const double e = std::exp(kep * time[i]);
      sum += (t.intercept[i] - t.slope[i] / kep) * (e - previous) + t.slope[i] * (time[i] * e - time[i - 1] * previous);
      model[i] = ktrans / kep * sum / e;
      previous = e;
    }
  }
  const double cost = CurveRmsDiff(model, fit.curve, m);
  return std::isfinite(cost) ? cost : VOID_VALUE;
}

void M14_ModelClose() { tables() = ExchangeTables{}; }

bool M14_ModelInit(const INPUTFUNC* ifuncs) {
  const Acquisition& acq = acquisition();
  const int n = acq.n;
  // Time points that do not advance leave no kinetics to fit: every fit would end at its start.
  if (!IsValidDynamicComponent(L"Time", acq.time, n)) return false;
  if (ifuncs[0].count != n) {
    showNamedMessage(L"M14_ModelInit", L"Input functions is missing or incorrect");
    return false;
  }
  ExchangeTables t;
  t.times = RelativeTimesFromFirstChange(acq.time, n);
  TimesToMinutes(t.times);
  t.m = int(t.times.size());
  if (t.m < 2) return false;
  t.input.assign(ifuncs[0].values, ifuncs[0].values + t.m);
  t.slope.assign(t.m, 0.0);
  t.intercept.assign(t.m, 0.0);
  for (int i = 1; i < t.m; ++i) {
    const double dt = t.times[i] - t.times[i - 1];
    t.slope[i] = dt > 0 ? (t.input[i] - t.input[i - 1]) / dt : 0.0;
    t.intercept[i] = t.input[i - 1] - t.times[i - 1] * t.slope[i];
  }
  const double* p = freeParms(kType);
  t.ktransMin = p[0];
  t.ktransStep = (p[1] - p[0]) / (kGrid - 1);
  t.kepMin = p[2];
  t.kepStep = (p[3] - p[2]) / (kGrid - 1);
  t.tauMin = p[4];
  t.tauMax = p[5];
  tables() = std::move(t);
  return true;
}

bool M14_ComputeParms(const CurveCall& call) {
  const ExchangeTables& t = tables();
  ExchangeFit fit{&t, call.curve, std::vector<double>(t.m)};
  // The cost does not depend on tau, so one pass over the (Ktrans, kep) grid stands for every tau
  // value: a later tau never costs strictly less than the first, which therefore keeps the best point.
  if (!(t.tauMin <= t.tauMax + 1e-12)) return false;
  double best = VOID_VALUE, base[3] = {t.ktransMin, t.kepMin, t.tauMin};
  for (int i = 0; i < kGrid; ++i)
    for (int j = 0; j < kGrid; ++j) {
      const double x[3] = {t.ktransMin + i * t.ktransStep, t.kepMin + j * t.kepStep, t.tauMin};
      const double cost = M14_Cost(&fit, x, nullptr);
      if (cost < best) {
        best = cost;
        std::copy(x, x + 3, base);
      }
    }
  if (!(best < VOID_VALUE)) return false;
  const int budget = optimisation(kType).optB;
  const double steps[3] = {t.ktransStep / 100, t.kepStep / 100, kTauStep / 100};
  double offset[3] = {0, 0, 0};
  double cost = best;
  if (!PR_AmoebaPlus(M14_Cost, &fit, base, 3, offset, steps, 100.0, budget, &cost)) return false;
  double point[3] = {base[0] + offset[0], base[1] + offset[1], base[2] + offset[2]};
  // The global search over the grid's box, from the grid's own counts.
  const INTERVAL box[3] = {{t.ktransMin, t.ktransMin + (kGrid - 1) * t.ktransStep},
                           {t.kepMin, t.kepMin + (kGrid - 1) * t.kepStep},
                           {t.tauMin, t.tauMin}};
  double globalCost = VOID_VALUE, global[3] = {};
  if (PR_OptimizeAmoebaOverGrid(kGrid, 3, box, true, M14_Cost, &fit, budget, 0, &globalCost, global) &&
      globalCost < cost) {
    cost = globalCost;
    std::copy(global, global + 3, point);
  }
  const double ktrans = point[0], kep = point[1];
  const OutputWriter& out = *call.out;
  out.put(kKtrans, ktrans);
  out.put(kVe, ktrans / kep);
  out.put(kTau, point[2]);
  out.put(kResidual, cost);
  return true;
}

constexpr ModelOps kOps = {.init = M14_ModelInit, .compute = M14_ComputeParms, .close = M14_ModelClose};

}  // namespace

constexpr OutputSpec kOutputs14[] = {
    {"k_trans", "1/min", 1},
    {"V_e", "", 1},
    {"IWL_tau", "sec", 1},
    {"resid", "", 1},
};
constexpr FreeParmSpec kFreeParms14[] = {
    {"Ktrans_Min", 0.01},
    {"Ktrans_Max", 10},
    {"Ve_Min", 0.01},
    {"Ve_Max", 10},
    {"Tau_Min", 0.05},
    {"Tau_Max", 1},
};
const ModelSpec kModel14 = {
    .type = 14,
    .name = "14. GKM with two site water exchange",
    .outputs = kOutputs14,
    .freeParms = kFreeParms14,
    .numIfuncs = 1,
    .ifPanelName = "Input function",
    .allowedConcConv = kConvAll,
    .allowedDynDim = kAxisTime,
    .allowedModality = kModMR,
    .allowedOptimization = methodBit(3),
    .method = 3, .optA = 1, .optB = 200,
    .preprocessTasks = {0, 0},
    .extrapolate = false,
    .ops = kOps,
};
}  // namespace kin
