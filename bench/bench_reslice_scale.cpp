// In-plane rescaling of 256 x 256 slices (64 slices, real voxels) to 160 x 200, linear and nearest
// neighbour, through the affine reslicer's scale form (VA_ResliceAffine_EX) against the network
// library's previous slice resampler (VA_ResampleSlices) in the same run.
#include <benchmark/benchmark.h>

#include <cmath>

#include "BenchKit.h"
#include "anndata/AnnData.h"
#include "registration/Reslice.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

FramePtr slices() {
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{256, 256, 64, 1}, false));
  for (int z = 0; z < 64; ++z)
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x)
        twk::setVoxelValue(f.get(), x, y, z, 0, 1000 + 400 * std::sin(0.05 * x) * std::cos(0.07 * y) + 3.0 * z);
  return f;
}

void BM_ResliceAffineEx(benchmark::State& state) {
  const FramePtr f = slices();
  const int order = int(state.range(0));
  double m[16];
  VA_SetScaleTransform(m, 256.0 / 160, 256.0 / 200, 1.0);
  const DIM3D target{160, 200, 64, 1};
  for (auto _ : state) {
    FramePtr out(VA_ResliceAffine_EX(m, f.get(), nullptr, nullptr, &target, nullptr, order, false, 0, FRM_INVALID, true,
                                     0.0, false));
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
}
BENCHMARK(BM_ResliceAffineEx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PreviousSliceResampler(benchmark::State& state) {
  const FramePtr f = slices();
  const int order = int(state.range(0));
  for (auto _ : state) {
    FramePtr out(VA_ResampleSlices(f.get(), 160, 200, order));
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
}
BENCHMARK(BM_PreviousSliceResampler)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
