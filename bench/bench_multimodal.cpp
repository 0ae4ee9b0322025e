// The multimodal workflows' imaging-core steps: the multi-animal holder segmentation of a
// 512 x 512 x 300 scan (six animals of a 2 x 3 holder).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "TwkMem.h"
#include "roi/HolderSegmentation.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Six cylinders of radius 70 voxels on a 2 x 3 grid (0.2 mm voxels, 4 mm gaps), along slices 20..279.
FramePtr holderScan() {
  constexpr int w = 512, h = 512, d = 300;
  FramePtr f(PR_FrameCreate(FRM_INT, 16, DIM3D{w, h, d, 1}, true));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y) {
      auto* line = reinterpret_cast<uint16_t*>(twk::frameLine(f.get(), y, z, 0));
      for (int x = 0; x < w; ++x) {
        int value = 100 + (x * 7 + y * 3 + z) % 50;
        if (z >= 20 && z < 280)
          for (int k = 0; k < 6; ++k) {
            const int cx = 96 + (k / 2) * 160, cy = 150 + (k % 2) * 160;
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 70 * 70) value = 5000;
          }
        line[x] = uint16_t(value);
      }
    }
  return f;
}

void BM_HolderSegmentation512(benchmark::State& state) {
  const FramePtr scan = holderScan();
  const SPC spc{0.2, 0.2, 0.5};
  VA_HOLDERSEGPARMS parms;
  size_t chambers = 0;
  for (auto _ : state) {
    VA_HOLDERSEGRESULT result;
    if (!VA_MouseHolderSegmentationAxial(scan.get(), &spc, parms, &result, false)) state.SkipWithError("failed");
    chambers = result.frames.size();
  }
  state.counters["chambers"] = double(chambers);
}
BENCHMARK(BM_HolderSegmentation512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
