// The whole-volume concentration conversion with a T1 map: a 128 x 128 x 32 x 40 real series and
// its T10 map, first-order spoiled-gradient-echo method, on 4 threads, against the same closed form
// vectorised in numpy (Debian's own Python, best of three: the counter py_s). peak_MB is the
// process's peak resident memory after the run.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
#include <string>

#include "BenchKit.h"
#include "ConcConv.h"
#include "ConcVolume.h"
#include "TwkMem.h"
#include "volume/Frame.h"

namespace {

constexpr int W = 128, H = 128, D = 32, T = 40;

// The same formulas on both sides: T10 between 0.5 and 2 s, a signal rising after the fourth point.
double t10At(int64_t i) { return 0.5 + 1.5 * double(i % 1009) / 1009.0; }
double signalAt(int64_t i, int t) { return 1000.0 + double(i % 97) + (t >= 4 ? 30.0 * std::sqrt(double(t - 3)) : 0.0); }

void BM_ConcentrationWithT1map_4Threads(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  FramePtr series(PR_FrameCreate(FRM_REAL, 64, DIM3D{W, H, D, T}, false));
  FramePtr map(PR_FrameCreate(FRM_REAL, 64, DIM3D{W, H, D, 1}, false));
  const int64_t n = int64_t(W) * H * D;
  auto* s = reinterpret_cast<double*>(series->data);
  auto* m = reinterpret_cast<double*>(map->data);
  for (int64_t i = 0; i < n; ++i) {
    m[i] = t10At(i);
    for (int t = 0; t < T; ++t) s[int64_t(t) * n + i] = signalAt(i, t);
  }
  VA_CONCCONV record = VA_ConcConvStartValues(0);
  record.method = 8;
  for (auto _ : state) {
    FramePtr out(VA_WholeVolumeConcentrationConversion_WithT1map(&record, series.get(), nullptr, map.get(), false));
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
  state.counters["py_s"] = twk::bench::pythonBestSeconds(
      "import numpy as np",
      "n = 128 * 128 * 32\ni = np.arange(n)\nt10 = 0.5 + 1.5 * (i % 1009) / 1009.0\n"
      "tt = np.arange(40)[:, None]\n"
      "s = 1000.0 + (i % 97)[None, :] + np.where(tt >= 4, 30.0 * np.sqrt(np.maximum(tt - 3, 0)), 0.0)\n"
      "a, tr, r1 = np.deg2rad(10.0), 0.0057, 4.2",
      "e0 = np.exp(-tr / t10); k = tr * e0 * (1 - np.cos(a)) / ((1 - e0) * (1 - np.cos(a) * e0)); "
      "s0 = s[:4].mean(axis=0); c = (s / s0 - 1) / (k * r1)");
}
BENCHMARK(BM_ConcentrationWithT1map_4Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
