// The volume curves of ten 4D ROIs of 256 x 256 x 64 x 40 voxels (ellipsoids that breathe over the
// time points), one task per ROI as the "4D Roi volume time profile" computes them, against numpy
// summing a boolean array of the same size over its spatial axes ten times. The Python side's time
// (best of three, Debian's own Python) is the counter py_s; peak_MB is the process's peak resident
// memory after the run.
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <sys/resource.h>
#include <tbb/parallel_for.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TwkMem.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {


// Seconds Python needs for the timed statement after the setup (best of three).

// An ellipsoid whose radii grow and shrink with the time point, one bit per voxel.
CVol* breathingRoi(int k) {
  const DIM3D d{256, 256, 64, 40};
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(FRM_ROI, 1, d, true);
  vol->spc = SPC{1, 1, 2};
  tbb::parallel_for(0, d.t * d.d, [&](int s) {
    const int t = s / d.d, z = s % d.d;
    const double scale = 0.6 + 0.3 * ((t + k) % 10) / 10.0;
    for (int y = 0; y < d.h; ++y) {
      uint8_t* line = twk::frameLine(vol->frame, y, z, t);
      for (int x = 0; x < d.w; ++x) {
        const double u = (x - 128.0) / (110 * scale), v = (y - 128.0) / (90 * scale), w = (z - 32.0) / (28 * scale);
        if (u * u + v * v + w * w <= 1) twk::setBit(line, x, true);
      }
    }
  });
  return vol;
}

void BM_RoiVolumeCurvesTenRois(benchmark::State& state) {
  std::vector<CVol*> rois;
  for (int k = 0; k < 10; ++k) rois.push_back(breathingRoi(k));
  std::vector<double*> curves(rois.size(), nullptr);
  for (auto _ : state) {
    tbb::parallel_for(0, int(rois.size()), [&](int i) { curves[size_t(i)] = rois[size_t(i)]->GetRoiVolumeCurve(); });
    benchmark::DoNotOptimize(curves.data());
    for (double*& c : curves) pf_free(&c);
  }
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
  state.counters["py_s"] = twk::bench::pythonBestSeconds("import numpy as np", 
      "m = np.random.default_rng(1).random((40, 64, 256, 256)) < 0.4",
      "[m.sum(axis=(1, 2, 3)) * 2.0 for k in range(10)]");
  for (CVol* roi : rois) delete roi;
}
BENCHMARK(BM_RoiVolumeCurvesTenRois)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
