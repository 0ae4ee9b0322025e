// Speed of the curve-fitting optimisers on a standard cost, a mono-exponential fit of 20 points:
// one curve on one thread, and 10,000 curves over all cores through a parallel loop as a map run
// does. Also the exact piecewise-linear kernels that the kinetic models call inside their costs,
// and the least-squares lower bound of a box that the interval costs call once per box.

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <vector>

#include "numerics/IntervalArith.h"
#include "numerics/Optimize.h"
#include "numerics/PwlCalculus.h"

namespace {

// Builds 10,000 synthetic decay curves once and times two optimisers against them, one through a
// point cost and one through an interval box cost. The templates singleThread and allCores take
// the fit as a template argument, so the same fit is timed either one curve per iteration or
// across the whole set with tbb::parallel_for. Each fit returns only the fitted rate, which keeps
// the call from being optimised away. The kernel benchmarks build their inputs before the timed
// loop and count one item per point.
constexpr int kPoints = 20;
constexpr int kCurves = 10000;

struct Curve {
  double t[kPoints];
  double y[kPoints];
};

// Amplitude cycles over 40..136 and rate over 0.01..0.062, so neighbouring indices give different
// curves. For example, index 100 gives amplitude 43 and rate 0.057, sampled at times 0, 3, ...,
// 57.
Curve makeCurve(int index) {
  Curve c;
  const double amplitude = 40 + index % 97, rate = 0.01 + 0.001 * (index % 53);
  for (int i = 0; i < kPoints; ++i) {
    c.t[i] = 3.0 * i;
    c.y[i] = amplitude * std::exp(-rate * c.t[i]) + 0.3 * std::sin(1.3 * i + index);
  }
  return c;
}

const std::vector<Curve>& curves() {
  static const std::vector<Curve> all = [] {
    std::vector<Curve> v;
    v.reserve(kCurves);
    for (int i = 0; i < kCurves; ++i) v.push_back(makeCurve(i));
    return v;
  }();
  return all;
}

// Point cost for amplitude p[0] and rate p[1], with dx added to both when it is non-null. It
// returns the root of the mean squared residual over the 20 points.
double rmse(void* context, const double* p, const double* dx) {
  const auto* c = static_cast<const Curve*>(context);
  const double a = p[0] + (dx ? dx[0] : 0), r = p[1] + (dx ? dx[1] : 0);
  double sum = 0;
  for (int i = 0; i < kPoints; ++i) {
    const double d = c->y[i] - a * std::exp(-r * c->t[i]);
    sum += d * d;
  }
  return std::sqrt(sum / kPoints);
}

// Interval cost: lower and upper come from the interval sum of squared residuals over box b, and
// centre is the plain residual at the box midpoints. All three are mean squares, not roots, and x
// serves as the times and y as the values.
void boxCost(void*, const INTERVAL* b, const double* y, const double* x, double* lower, double* centre,
             double* upper) {
  INTERVAL sum = IntervalPoint(0);
  const double a = IntervalMid(b[0]), r = IntervalMid(b[1]);
  double plain = 0;
  for (int i = 0; i < kPoints; ++i) {
    sum = sum + IntervalSquaredResidual(b[0] * IntervalExp(-b[1] * x[i]), y[i]);
    const double d = y[i] - a * std::exp(-r * x[i]);
    plain += d * d;
  }
  *lower = sum.lo / kPoints;
  *upper = sum.hi / kPoints;
  *centre = plain / kPoints;
}

// Searches amplitude 1..300 and rate 0.001..0.5. The const_cast only satisfies the void* context,
// since rmse reads the curve and never writes it.
double fitAmoeba(const Curve& c) {
  const INTERVAL box[2] = {{1, 300}, {0.001, 0.5}};
  double best[2], cost = 0;
  PR_OptimizeAmoebaOverGrid(11, 2, box, true, rmse, const_cast<Curve*>(&c), 2000, 0, &cost, best);
  return best[1];
}

double fitInterval(const Curve& c) {
  // The amplitude box spans half to one and a half times the first sample. For index 0 that sample
  // is 40, so the box is 20..60, and the rate lies in 0..0.2.
  const INTERVAL box[2] = {{0.5 * c.y[0], 1.5 * c.y[0]}, {0, 0.2}};
  INTERVAL best[2];
  double cost = 0;
  PR_GO_NonconstrCostOptimizeSLX(2, boxCost, nullptr, box, c.y, c.t, 1e-8, 1e-6, 2000, best, &cost, nullptr,
                                 nullptr, nullptr, false);
  return IntervalMid(best[1]);
}

template <double (*Fit)(const Curve&)>
void singleThread(benchmark::State& state) {
  const auto& all = curves();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fit(all[i]));
    // Wraps so that successive iterations walk through all 10,000 curves instead of refitting one.
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}

template <double (*Fit)(const Curve&)>
void allCores(benchmark::State& state) {
  const auto& all = curves();
  std::vector<double> out(all.size());
  for (auto _ : state) {
    tbb::parallel_for(size_t(0), all.size(), [&](size_t i) { out[i] = Fit(all[i]); });
    benchmark::DoNotOptimize(out.data());
  }
  // Items count every curve fitted, so the rate reads as curves per second across all cores.
  state.SetItemsProcessed(state.iterations() * int64_t(all.size()));
}

void negExpIntegral(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<double> t(n), v(n), out(n);
  for (int i = 0; i < n; ++i) {
    t[i] = 1.5 * i;
    v[i] = t[i] * std::exp(-t[i] / 30);
  }
  double k = 0.01;
  for (auto _ : state) {
    PR_IntegralFunc_PWL_NegExp(k, v.data(), t.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
    // The rate grows by 1 % per iteration and returns to 0.01 once it passes 1, which takes about
    // 464 steps, so calls see changing rates.
    k = k < 1 ? k * 1.01 : 0.01;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void convolution(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<double> f, g, times(n), out(n);
  for (int i = 0; i < n; ++i) {
    times[i] = 2.0 * i;
    // f and g are flat arrays holding two doubles per point, the first of each pair a time-like
    // coordinate.
    f.insert(f.end(), {times[i], times[i] * std::exp(-times[i] / 20)});
    g.insert(g.end(), {0.5 * i, std::exp(-0.05 * i)});
  }
  for (auto _ : state) {
    PR_ConvolutePWL(f.data(), n, g.data(), n, times.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The least-squares lower bound of a box of four parameters over n points, as the bi-exponential
// box costs ask for it (with slack and a named side), at the residuals, Jacobian and slopes of a
// bi-exponential decay around its centre.
void leastSquaresBound(benchmark::State& state) {
  const int n = int(state.range(0)), k = 4;
  std::vector<double> residual(n), jacobian(size_t(n) * k), slack(n), work(2 * size_t(n));
  std::vector<INTERVAL> slopes(size_t(n) * k);
  const double halfWidth[k] = {20, 0.05, 0.5, 0.005};
  for (int i = 0; i < n; ++i) {
    const double x = 0.01 * (i + 1), e1 = std::exp(-x * 30), e2 = std::exp(-x * 3);
    residual[i] = 0.5 * std::sin(1.7 * i);
    const double row[k] = {0.3 * e1 + 0.7 * e2, 1000 * (e1 - e2), -300 * x * e1, -700 * x * e2};
    for (int j = 0; j < k; ++j) {
      jacobian[size_t(i) * k + j] = row[j];
      // Each slope interval brackets its Jacobian entry by ±10 % of that entry's magnitude.
      slopes[size_t(i) * k + j] = INTERVAL{row[j] - 0.1 * std::fabs(row[j]), row[j] + 0.1 * std::fabs(row[j])};
    }
    slack[i] = 1e-12;
  }
  for (auto _ : state) {
    const double bound = PR_LeastSquaresBoxBound(n, k, residual.data(), jacobian.data(), slopes.data(), halfWidth,
                                                 slack.data(), work.data(), true);
    benchmark::DoNotOptimize(bound);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(singleThread<fitAmoeba>)->Name("AmoebaOverGrid/MonoExp20/OneThread");
BENCHMARK(allCores<fitAmoeba>)->Name("AmoebaOverGrid/MonoExp20/AllCores10000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(singleThread<fitInterval>)->Name("IntervalBranchBound/MonoExp20/OneThread");
BENCHMARK(allCores<fitInterval>)->Name("IntervalBranchBound/MonoExp20/AllCores10000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(negExpIntegral)->Arg(60)->Arg(1000);
BENCHMARK(convolution)->Arg(60)->Arg(250);
BENCHMARK(leastSquaresBound)->Arg(12)->Arg(32)->Arg(100);
