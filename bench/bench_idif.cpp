// The vessel tracking of the image-derived input function on a 128 x 128 x 40 x 60 tube series,
// against a numpy brute-force search (the correlation of every voxel curve with the seed curve,
// thresholded, the largest connected component by scipy) on the same series in the same run; and
// the point-to-ROI cone on a 256^3 grid against a numpy reference sampling the same segments.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/parallel_for.h>

#include <cmath>
#include <string>
#include <vector>

#include "BenchKit.h"
#include "TwkMem.h"
#include "dynamics/IdifOmniDir.h"
#include "roi/PointCone.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr int kW = 128, kH = 128, kD = 40, kT = 60;

// The series (16-bit, 1.5 mm voxels, 2 s frames): a curved artery of radius 3.5 mm along y with a
// bolus peaking at 10 s, a vein 12.5 mm beside it peaking at 24 s, slowly enhancing tissue and a
// hashed noise of +-6. The same formula is the Python peer's.
const char* kPython = R"(
import numpy as np
W, H, D, T = 128, 128, 40, 60
t = np.arange(T) * 2.0
def g(t0):
    s = np.clip(t - t0, 0, None); c = s ** 3 * np.exp(-s / 2.0); return c / c.max()
z, y, x = np.mgrid[0:D, 0:H, 0:W].astype(float) * 1.5
cx = 48.0 + 12.0 * np.sin(2 * np.pi * y / (H * 1.5))
fa = (np.hypot(x - cx, z - 30.0) <= 3.5).astype(float)
fv = (np.hypot(x - cx - 12.5, z - 30.0) <= 3.0).astype(float)
ft = 1 - fa - fv
i = np.arange(T * D * H * W, dtype=np.uint64).reshape(T, D, H, W)
noise = ((i * np.uint64(2654435761)) >> np.uint64(20) & np.uint64(0xFFF)).astype(float) / 4095.0 * 12.0 - 6.0
S = 100 * (1 + 4 * fa[None] * g(4)[:, None, None, None] + 3.5 * fv[None] * g(18)[:, None, None, None]
           + 0.6 * ft[None] * (1 - np.exp(-t / 80))[:, None, None, None]) + noise
S = np.rint(S)
seed = S[:, 20, 64, 32].copy()
from scipy import ndimage
def search():
    c = S.reshape(T, -1) - S.reshape(T, -1).mean(0)
    r = seed - seed.mean()
    corr = (r @ c) / (np.linalg.norm(r) * np.linalg.norm(c, axis=0) + 1e-12)
    lab, n = ndimage.label((corr > 0.95).reshape(D, H, W))
    sizes = np.bincount(lab.ravel()); sizes[0] = 0
    return lab == sizes.argmax()
)";

FramePtr tubeSeries() {
  FramePtr f(PR_FrameCreate(FRM_INT, 16, DIM3D{kW, kH, kD, kT}, true));
  auto g = [](double t, double t0) {
    const double s = std::max(0.0, t - t0);
    return std::pow(s, 3) * std::exp(-s / 2.0) / (27.0 * 8.0 * std::exp(-3.0));
  };
  auto* v = reinterpret_cast<uint16_t*>(f->data);
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double px = 1.5 * x, py = 1.5 * y, pz = 1.5 * z;
        const double cx = 48.0 + 12.0 * std::sin(2 * M_PI * py / (kH * 1.5));
        const double fa = std::hypot(px - cx, pz - 30.0) <= 3.5, fv = std::hypot(px - cx - 12.5, pz - 30.0) <= 3.0;
        for (int t = 0; t < kT; ++t) {
          const uint64_t i = ((uint64_t(t) * kD + z) * kH + y) * kW + x;
          const double noise = double((i * 2654435761ull) >> 20 & 0xFFF) / 4095.0 * 12.0 - 6.0;
          const double time = 2.0 * t;
          const double s = 100 * (1 + 4 * fa * g(time, 4) + 3.5 * fv * g(time, 18) +
                                  0.6 * (1 - fa - fv) * (1 - std::exp(-time / 80))) + noise;
          v[i] = uint16_t(std::clamp(std::rint(s), 0.0, 65535.0));
        }
      }
  return f;
}

void BM_IdifOmniDir128x128x40x60(benchmark::State& state) {
  CVol vol;
  vol.frame = tubeSeries().release();
  vol.spc = SPC{1.5, 1.5, 1.5};
  vol.dyn = static_cast<DYNCRD*>(pf_calloc(kT * int64_t(sizeof(DYNCRD))));
  for (int t = 0; t < kT; ++t) vol.dyn[t].time = 2.0 * t;
  VA_IDIFOMNIDIR record;
  record.maxLength = 400;
  const RECT3D seed{31, 63, 19, 33, 65, 21};
  int64_t voxels = 0;
  // The program's thread pool runs from its start: it is not the tracker's to start.
  tbb::parallel_for(0, 256, [](int) {});
  for (auto _ : state) {
    FRAME* fitness = nullptr;
    FramePtr mask(VA_VolGetIDIF_OmniDir(&vol, &record, &seed, nullptr, &fitness, false));
    PR_FrameDelete(&fitness);
    voxels = 0;
    if (mask)
      for (int z = 0; z < kD; ++z)
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) voxels += twk::roiBit(mask.get(), x, y, z, 0);
  }
  state.counters["vessel_voxels"] = double(voxels);
  state.counters["py_s"] = twk::bench::pythonBestSeconds("", kPython, "search()");
}
BENCHMARK(BM_IdifOmniDir128x128x40x60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PointToRoiCone256(benchmark::State& state) {
  const int n = 256;
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{n, n, n, 1}, 0.0));
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (std::pow(x + 0.5 - 170, 2) + std::pow(y + 0.5 - 150, 2) + std::pow(z + 0.5 - 140, 2) <= 400)
          twk::setRoiBit(roi.get(), x, y, z, 0, true);
  const DPOINT3D apex{30.5, 40.5, 60.5};
  for (auto _ : state) {
    FramePtr cone(VA_MakePointToRoiCone(&apex, roi.get(), 1.0, false));
    benchmark::DoNotOptimize(cone.get());
  }
  state.counters["py_s"] = twk::bench::pythonBestSeconds("import numpy as np", R"(
n = 256
z, y, x = np.mgrid[0:n, 0:n, 0:n]
roi = (x + 0.5 - 170) ** 2 + (y + 0.5 - 150) ** 2 + (z + 0.5 - 140) ** 2 <= 400
pts = np.argwhere(roi)[:, ::-1] + 0.5
a = np.array([30.5, 40.5, 60.5])
def cone():
    out = roi.copy()
    for p in pts:
        L = np.linalg.norm(p - a)
        s = np.append(np.arange(0, L, 1.0), L)
        q = np.floor(a + (p - a) * (s / L)[:, None]).astype(int)
        out[q[:, 2], q[:, 1], q[:, 0]] = True
    return out
)", "cone()");
}
BENCHMARK(BM_PointToRoiCone256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
