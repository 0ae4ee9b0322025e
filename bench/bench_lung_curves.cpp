// The splines of "Lung Curve Display" (TW_LungDisplayFitSplines) for two lungs of 2,000 samples at
// density 4: per lung the average cycle and its spline, the full-curve spline and the diaphragm
// spline with (density - 1) x turning points + 1 free knots. The peer in the same run is scipy:
// LSQUnivariateSpline inside scipy.optimize.minimize (Powell) over the knot positions, with the same
// knot counts, the same smallest knot distance and the same budget of 2,000 fits, on the same
// curves. Counters: py_s (best of three, Debian's own Python), residual (ours, summed over the six
// fits) and py_residual.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "LungDisplay.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "numerics/BreathingCurves.h"

namespace {

constexpr int kSamples = 2000;

// Breathing of period 4 s +- 0.3 s, 480 cm3 deep, with noise of 5 cm3, sampled every 0.1 s.
std::vector<double> breathing(unsigned seed, double amplitude) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 5), jitter(0, 0.3);
  std::vector<double> v(kSamples);
  double start = 0, period = 4 + jitter(rng);
  for (int i = 0; i < kSamples; ++i) {
    const double t = 0.1 * i;
    while (t >= start + period) {
      start += period;
      period = 4 + jitter(rng);
    }
    const double s = (t - start) / period;
    v[size_t(i)] = 2000 + amplitude * 0.5 * (1 - std::cos(2 * std::numbers::pi * s)) + noise(rng);
  }
  return v;
}

TW_LUNGDISPLAY makeState(std::vector<CVol>& vols) {
  TW_LUNGDISPLAY s;
  for (int i = 0; i < kSamples; ++i) s.times.push_back(0.1 * i);
  s.regions.assign(2, {});
  for (int k = 0; k < 2; ++k) {
    TW_LUNGREGION& r = s.regions[size_t(k)];
    r.vol = &vols[size_t(k)];
    r.volume = breathing(7 + unsigned(k), k ? 420 : 480);
    r.diaphragm = r.volume;
    for (double& d : r.diaphragm) d = (d - 2000) / 240;  // cm
    int count = 0;
    // Turning points above the noise (20 cm3).
    twk::PfHolder<int> e(VA_CurveFindLocalExtremums(r.volume.data(), s.times.data(), kSamples, 20.0, &count));
    for (int i = 0; i < count; ++i) r.extremums.push_back(std::abs(e[i]) - 1);
  }
  return s;
}

double pythonPeer(const TW_LUNGDISPLAY& s, double* residual) {
  const std::string data = "/tmp/bench_lung_curves.txt", script = "/tmp/bench_lung_curves.py";
  if (FILE* f = std::fopen(data.c_str(), "w")) {
    for (const TW_LUNGREGION& r : s.regions) {
      auto write = [&](const std::vector<double>& v, const std::vector<double>& t, int knots) {
        std::fprintf(f, "%zu %d\n", v.size(), knots);
        for (size_t i = 0; i < v.size(); ++i) std::fprintf(f, "%.17g %.17g\n", t[i], v[i]);
      };
      const int knots = 3 * int(r.extremums.size()) + 1;
      write(r.cycle.values, r.cycle.times, 7);
      write(r.volume, s.times, knots);
      write(r.diaphragm, s.times, knots);
    }
    std::fclose(f);
  }
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(R"(import time, numpy as np
from scipy.interpolate import LSQUnivariateSpline
from scipy.optimize import minimize
rows = open('/tmp/bench_lung_curves.txt').read().split('\n')
fits, i = [], 0
while i < len(rows) and rows[i].strip():
    n, k = map(int, rows[i].split()); i += 1
    a = np.array([list(map(float, r.split())) for r in rows[i:i + n]]); i += n
    fits.append((a[:, 0], a[:, 1], k))
def fit(x, y, k):
    lo, hi = x[0], x[-1]
    m = min(k, len(x) - 4)
    gap = 0.05 * (hi - lo) / (m + 1)
    start = np.linspace(lo, hi, m + 2)[1:-1]
    def residual(t):
        t = np.asarray(t)
        if np.any(np.diff(np.r_[lo, t, hi]) < gap):
            return 1e300
        try:
            return LSQUnivariateSpline(x, y, t, k=3).get_residual()
        except Exception:
            return 1e300
    r = minimize(residual, start, method='Powell', bounds=[(lo + gap, hi - gap)] * m,
                 options=dict(maxfev=2000, xtol=1e-4 * (hi - lo) / (m + 1)))
    return min(r.fun, residual(start))
best, total = 1e9, 0
for rep in range(3):
    t0 = time.perf_counter()
    total = sum(fit(x, y, k) for x, y, k in fits)
    best = min(best, time.perf_counter() - t0)
print(best, total)
)",
               f);
    std::fclose(f);
  }
  FILE* p = ::popen(("/usr/bin/python3 " + script).c_str(), "r");
  double seconds = -1;
  *residual = -1;
  if (p) {
    if (std::fscanf(p, "%lf %lf", &seconds, residual) != 2) seconds = -1;
    ::pclose(p);
  }
  std::remove(data.c_str());
  std::remove(script.c_str());
  return seconds;
}

void BM_LungFitSplinesTwoRegions(benchmark::State& state) {
  std::vector<CVol> vols(2);
  TW_LUNGDISPLAY s = makeState(vols);
  for (auto _ : state) {
    if (!TW_LungDisplayFitSplines(&s)) state.SkipWithError("FitSplines failed");
    benchmark::DoNotOptimize(s.regions.data());
  }
  // Our residual of the six fits, recomputed from the returned curves.
  double residual = 0;
  for (const TW_LUNGREGION& r : s.regions) {
    auto add = [&](const std::vector<double>& data, const TW_LUNGCURVE& fit) {
      for (size_t i = 0; i < data.size() && i < fit.values.size(); ++i)
        residual += (data[i] - fit.values[i]) * (data[i] - fit.values[i]);
    };
    add(r.cycle.values, r.cycleSpline);
    add(r.volume, r.fullSpline);
    add(r.diaphragm, r.diaphragmSpline);
  }
  double pyResidual = 0;
  state.counters["py_s"] = pythonPeer(s, &pyResidual);
  state.counters["residual"] = residual;
  state.counters["py_residual"] = pyResidual;
  state.counters["knots"] = 3.0 * double(s.regions[0].extremums.size()) + 1;
}
BENCHMARK(BM_LungFitSplinesTwoRegions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
