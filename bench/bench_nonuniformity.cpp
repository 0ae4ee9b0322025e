// Non-uniformity measures on a 256^3 volume with two large ROIs (the two halves of a ball of radius
// 120, about 3.6 million voxels each): the voxel and blob CJV, and the optimal label separation at
// step 0.001, each against numpy on the same data in the same run (the counter numpy_s, best of
// three, Debian's Python: the CJV with scipy.ndimage's label and mean, the separation by sorting
// each class and counting both sides of the 1001 thresholds with searchsorted).
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "TwkMem.h"
#include "filters/NonUniformity.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr int kN = 256;


struct Data {
  FRAME* signal = nullptr;
  FRAME* left = nullptr;
  FRAME* right = nullptr;
  Data() {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 10);
    std::vector<double> v(size_t(kN) * kN * kN);
    std::vector<uint8_t> a(v.size()), b(v.size());
    size_t i = 0;
    for (int z = 0; z < kN; ++z)
      for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x, ++i) {
          const double r2 = double(x - 128) * (x - 128) + double(y - 128) * (y - 128) + double(z - 128) * (z - 128);
          const bool inside = r2 <= 120.0 * 120;
          a[i] = inside && x < 128, b[i] = inside && x >= 128;
          v[i] = (a[i] ? 70 : b[i] ? 100 : 30) * (1 + 0.2 * x / kN) + noise(rng);
        }
    signal = VA_CreateVol(v.data(), 64, kN, kN, kN, 1);
    left = VA_CreateVol(a.data(), 1, kN, kN, kN, 1);
    right = VA_CreateVol(b.data(), 1, kN, kN, kN, 1);
    if (FILE* f = std::fopen("/tmp/bench_nu_signal.raw", "wb")) {
      std::fwrite(v.data(), 8, v.size(), f);
      std::fclose(f);
    }
    if (FILE* f = std::fopen("/tmp/bench_nu_left.raw", "wb")) {
      std::fwrite(a.data(), 1, a.size(), f);
      std::fclose(f);
    }
    if (FILE* f = std::fopen("/tmp/bench_nu_right.raw", "wb")) {
      std::fwrite(b.data(), 1, b.size(), f);
      std::fclose(f);
    }
  }
};

Data& data() {
  static Data d;
  return d;
}

const char* kLoad =
    "s = np.fromfile('/tmp/bench_nu_signal.raw').reshape(256, 256, 256)\n"
    "A = np.fromfile('/tmp/bench_nu_left.raw', dtype=np.uint8).reshape(256, 256, 256) > 0\n"
    "B = np.fromfile('/tmp/bench_nu_right.raw', dtype=np.uint8).reshape(256, 256, 256) > 0\n";

void BM_CalculateCJV_256(benchmark::State& state) {
  Data& d = data();
  double blob = 0, voxel = 0;
  for (auto _ : state) {
    VA_CalculateCJV(d.signal, d.left, d.right, &blob, &voxel);
    benchmark::DoNotOptimize(voxel);
  }
  state.counters["numpy_s"] = twk::bench::pythonBestSeconds("import numpy as np", std::string(kLoad) + R"(
def cjv():
    v = (s[A].std() + s[B].std()) / abs(s[A].mean() - s[B].mean())
    la, na = ndi.label(A); lb, nb = ndi.label(B)
    ma = np.array(ndi.mean(s, la, range(1, na + 1))); mb = np.array(ndi.mean(s, lb, range(1, nb + 1)))
    return v, (ma.std() + mb.std()) / abs(ma.mean() - mb.mean()))",
                                            "cjv()");
}
BENCHMARK(BM_CalculateCJV_256)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OptimalLabelSeparation_256(benchmark::State& state) {
  Data& d = data();
  double portion = 0, threshold = 0;
  for (auto _ : state) {
    VA_OptimalLabelSeparation(d.signal, 0, 0.001, d.left, d.right, false, &portion, &threshold);
    benchmark::DoNotOptimize(portion);
  }
  state.counters["numpy_s"] = twk::bench::pythonBestSeconds("import numpy as np", std::string(kLoad) + R"(
def separation():
    va, vb = np.sort(s[A]), np.sort(s[B])
    lo, hi = min(va[0], vb[0]), max(va[-1], vb[-1])
    T = lo + np.arange(1001) * (0.001 * (hi - lo))
    dark, bright = (va, vb) if va.mean() <= vb.mean() else (vb, va)
    wrong = (dark.size - np.searchsorted(dark, T, 'right')) + np.searchsorted(bright, T, 'right')
    k = int(np.argmin(wrong))
    return wrong[k] / (va.size + vb.size), T[k])",
                                            "separation()");
}
BENCHMARK(BM_OptimalLabelSeparation_256)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
