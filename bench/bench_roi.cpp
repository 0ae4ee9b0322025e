// ROI algorithms against scipy in the same run: 26-connected components of a 512^3 mask against
// scipy.ndimage.label in alternating rounds on the same cores (ours on 4 threads and on one, the
// ratio and the machine's load), and the surface distance map of a 256^3 mask against
// scipy.ndimage.distance_transform_edt on the same anisotropic spacing (the counter scipy_s).
// scipy runs in Debian's Python on the same mask; peak_MB is the process's peak resident memory.
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <sys/resource.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "roi/RoiComponents.h"
#include "filters/DistanceMaps.h"
#include "roi/RoiDistance.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Random balls of radius 3..12 voxels filling about a fifth of an n^3 grid, as bytes (z, y, x).
std::vector<uint8_t> balls(int n, uint32_t seed) {
  std::vector<uint8_t> m(size_t(n) * n * n, 0);
  std::mt19937 rng(seed);
  const int count = n * n * n / 2500;
  for (int b = 0; b < count; ++b) {
    const int r = 3 + int(rng() % 10), cx = int(rng() % n), cy = int(rng() % n), cz = int(rng() % n);
    for (int z = std::max(0, cz - r); z <= std::min(n - 1, cz + r); ++z)
      for (int y = std::max(0, cy - r); y <= std::min(n - 1, cy + r); ++y)
        for (int x = std::max(0, cx - r); x <= std::min(n - 1, cx + r); ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r) m[(size_t(z) * n + y) * n + x] = 1;
  }
  return m;
}

// Writes the mask as a .npy file (uint8, z, y, x) for the Python peers.
bool saveNpy(const std::vector<uint8_t>& mask, int n, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(n) + ", " +
                       std::to_string(n) + ", " + std::to_string(n) + "), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  std::fwrite(magic, 1, 8, f);
  const uint16_t len = uint16_t(header.size());
  std::fwrite(&len, 2, 1, f);
  std::fwrite(header.data(), 1, header.size(), f);
  const bool ok = std::fwrite(mask.data(), 1, mask.size(), f) == mask.size();
  return std::fclose(f) == 0 && ok;
}

// Seconds scipy needs for the statement on the mask m (best of `repeats`), -1 when it cannot run.
double scipySeconds(const std::vector<uint8_t>& mask, int n, const std::string& statement, int repeats = 3) {
  const std::string path = "/tmp/bench_roi_mask.npy";
  if (!saveNpy(mask, n, path)) return -1;
  const double seconds = twk::bench::pythonBestSeconds("import numpy as np\nfrom scipy import ndimage as ndi",
                                                       "m = np.load('" + path + "').astype(bool)", statement, repeats);
  std::remove(path.c_str());
  return seconds;
}

// Ours on 1 and on state.range(0) threads against scipy.ndimage.label (26-connected), alternating
// rounds on the same cores: ours_s on the threads asked for, one_thread_s on one, scipy_s, and
// x_scipy, how many times faster ours is on the threads asked for.
void BM_Components26_512(benchmark::State& state) {
  const int n = 512;
  const std::vector<uint8_t> mask = balls(n, 1);
  FRAME* roi = VA_CreateVol(mask.data(), 1, n, n, n, 1);
  const std::string path = "/tmp/bench_roi_components.npy";
  saveNpy(mask, n, path);
  for (auto _ : state) {
    int count = 0;
    auto label = [&](size_t threads) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      return twk::bench::secondsOf([&] {
        twk::PfHolder<DRECT3D> boxes(VA_RoiCCrects(roi, nullptr, 0, 26, &count));
        benchmark::DoNotOptimize(boxes);
      });
    };
    double oneThread = 1e30;
    const twk::bench::Rounds best = twk::bench::alternate(5, [&] {
      oneThread = std::min(oneThread, label(1));
      return label(size_t(state.range(0)));
    }, [&] {
      return twk::bench::pythonBestSeconds("import numpy as np\nfrom scipy import ndimage as ndi",
                                           "m = np.load('" + path + "').astype(bool)",
                                           "ndi.label(m, structure=np.ones((3, 3, 3)))", 1);
    });
    state.SetIterationTime(best.ours);
    state.counters["components"] = count;
    state.counters["ours_s"] = best.ours;
    state.counters["one_thread_s"] = oneThread;
    state.counters["scipy_s"] = best.peer;
    state.counters["x_scipy"] = best.peer / best.ours;
  }
  std::remove(path.c_str());
  state.counters["threads"] = double(state.range(0));
  state.counters["load"] = twk::bench::loadAverage();
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
  PR_FrameDelete(&roi);
}
BENCHMARK(BM_Components26_512)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_LargestComponent26_512(benchmark::State& state) {
  const int n = 512;
  const std::vector<uint8_t> mask = balls(n, 1);
  FRAME* roi = VA_CreateVol(mask.data(), 1, n, n, n, 1);
  for (auto _ : state) {
    FRAME* largest = VA_RoiExtractMaxCC(roi, 0, 26, false, false);
    benchmark::DoNotOptimize(largest);
    PR_FrameDelete(&largest);
  }
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
  PR_FrameDelete(&roi);
}
BENCHMARK(BM_LargestComponent26_512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WaveDistance_256(benchmark::State& state) {
  const int n = 256;
  const std::vector<uint8_t> mask = balls(n, 2);
  FRAME* roi = VA_CreateVol(mask.data(), 1, n, n, n, 1);
  const SPC spc{0.7, 0.7, 2.5};
  for (auto _ : state) {
    FRAME* d = VA_RoiWaveDistance_x100(roi, &spc, false, true, false);
    benchmark::DoNotOptimize(d);
    PR_FrameDelete(&d);
  }
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
  state.counters["scipy_s"] = scipySeconds(mask, n, "ndi.distance_transform_edt(~m, sampling=(2.5, 0.7, 0.7))");
  PR_FrameDelete(&roi);
}
BENCHMARK(BM_WaveDistance_256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
