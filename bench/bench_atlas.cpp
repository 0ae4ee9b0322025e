// The atlas recipes against their peers in the same run.
//  - Overlay: four atlas layers of 197 x 233 x 189 (a real template, a region, two label maps)
//    resliced by a dense flow field (a translation plus a smooth sinusoidal field) as the Stage 2
//    overlay does (VA_ResliceByFlow, trilinear for the template, nearest for the others) on four
//    threads, against scipy's map_coordinates of the same layers at the same points (order 1 and 0)
//    in Debian's python3. Counters: both best times of three and scipy's over ours.
//  - Stage 1: mricron-data's ch2 moved by 6 degrees and (3, -4, 5) mm registered onto the ch2better
//    template within ch2bet's brain (1 mm, 181 x 217 x 181) by AutoFocus on the Stage 1 record and
//    by the elastix command-line tool with bench/elastix_rigid_atlas.txt (Euler transform, Mattes
//    mutual information within the same mask). Counter: each run's worst error (mm) at the corners
//    of the brain's box against the known motion, taking the template and ch2 as one head.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "AtlasRegistration.h"
#include "BenchKit.h"
#include "RegistrationBenchKit.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "registration/AutoFocus.h"
#include "registration/Reslice.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr int kW = 197, kH = 233, kD = 189;

// The layers and the flow, written the same way here and in the Python peer.
double templateAt(int x, int y, int z) { return 100 + 40 * std::sin(0.05 * x) + 25 * std::cos(0.04 * y) + 0.3 * z; }
bool inBrain(int x, int y, int z) {
  const double dx = (x - 98.0) / 80, dy = (y - 116.0) / 95, dz = (z - 94.0) / 75;
  return dx * dx + dy * dy + dz * dz <= 1.0;
}
int labelAt(int x, int y, int z) { return inBrain(x, y, z) ? 1 + (x / 9 + 3 * (y / 11) + 7 * (z / 10)) % 101 : 0; }

const char* kPeerSetup = R"PY(
W, H, D = 197, 233, 189
z, y, x = np.meshgrid(np.arange(D), np.arange(H), np.arange(W), indexing='ij')
tmpl = 100 + 40 * np.sin(0.05 * x) + 25 * np.cos(0.04 * y) + 0.3 * z
brain = ((x - 98.0) / 80) ** 2 + ((y - 116.0) / 95) ** 2 + ((z - 94.0) / 75) ** 2 <= 1.0
labels = np.where(brain, 1 + (x // 9 + 3 * (y // 11) + 7 * (z // 10)) % 101, 0).astype(np.float64)
general = np.where(brain, 1000 * (1 + (x + y) % 3), 0).astype(np.float64)
region = brain.astype(np.float64)
p = np.stack([z + 1.1 + 0.4 * np.sin(0.021 * (x + y)), y + 0.6 + 0.7 * np.cos(0.029 * x), x + 1.3 + 0.9 * np.sin(0.037 * y + 0.01 * z)])
)PY";

const char* kPeerStatement =
    "[map_coordinates(a, p, order=o, mode='nearest') for a, o in ((tmpl, 1), (region, 0), (labels, 0), (general, 0))]";

void BM_AtlasOverlayFourLayers(benchmark::State& state) {
  const DIM3D dims{kW, kH, kD, 1};
  FramePtr layers[4] = {FramePtr(PR_FrameCreate(FRM_REAL, 64, dims, true)), FramePtr(PR_FrameCreate(FRM_ROI, 0, dims, true)),
                        FramePtr(PR_FrameCreate(FRM_INT, 32, dims, true)), FramePtr(PR_FrameCreate(FRM_INT, 32, dims, true))};
  std::vector<DPOINT3D> flow(size_t(kW) * kH * kD);
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        twk::setVoxelValue(layers[0].get(), x, y, z, 0, templateAt(x, y, z));
        if (inBrain(x, y, z)) twk::setRoiBit(layers[1].get(), x, y, z, 0, true);
        twk::setVoxelValue(layers[2].get(), x, y, z, 0, labelAt(x, y, z));
        twk::setVoxelValue(layers[3].get(), x, y, z, 0, inBrain(x, y, z) ? 1000 * (1 + (x + y) % 3) : 0);
        flow[(size_t(z) * kH + y) * kW + x] = DPOINT3D{1.3 + 0.9 * std::sin(0.037 * y + 0.01 * z), 0.6 + 0.7 * std::cos(0.029 * x),
                                                       1.1 + 0.4 * std::sin(0.021 * (x + y))};
      }
  tbb::task_arena arena(4);
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    arena.execute([&] {
      for (int i = 0; i < 4; ++i) {
        FramePtr out(VA_ResliceByFlow(layers[i].get(), -1, flow.data(), &dims, i == 0 ? 1 : 0, 1e60, false));
        benchmark::DoNotOptimize(out.get());
      }
    });
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double peer = twk::bench::pythonBestSeconds("import numpy as np\nfrom scipy.ndimage import map_coordinates",
                                                    kPeerSetup, kPeerStatement);
  state.counters["scipy_seconds"] = peer;
  state.counters["ours_best_seconds"] = best;
  state.counters["scipy_over_ours"] = peer > 0 ? peer / best : -1;  // both best of three
}
BENCHMARK(BM_AtlasOverlayFourLayers)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// The Stage 1 pair (see above), as float32 raw and MetaImage files, the mask as bytes.
const char* kStage1Script = R"PY(
import sys, numpy as np, nibabel as nib
from scipy.ndimage import affine_transform
T = '/usr/share/mricron/templates/'; out = sys.argv[1]
c = nib.load(T + 'ch2.nii.gz'); shape = c.shape
def onto(img, order):
    M = np.linalg.inv(img.affine) @ c.affine
    return affine_transform(np.asarray(img.dataobj).astype(np.float64), M[:3, :3], M[:3, 3], output_shape=shape, order=order)
tmpl = onto(nib.load(T + 'ch2better.nii.gz'), 1)
bet = np.asarray(nib.load(T + 'ch2bet.nii.gz').dataobj) > 0
ch2 = np.asarray(c.dataobj).astype(np.float64)
a = np.deg2rad(6.0)
R = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1.0]])
cen = (np.array(shape) - 1) / 2.0
b = cen - R @ cen + np.array([3.0, -4.0, 5.0])
subject = affine_transform(ch2, R, b, order=1)
Ri = np.linalg.inv(R)
np.savetxt(out + 'truth.txt', np.vstack([np.hstack([Ri, (-Ri @ b)[:, None]]), [0, 0, 0, 1]]).ravel())
idx = np.argwhere(bet); lo, hi = idx.min(0), idx.max(0)
np.savetxt(out + 'corners.txt', np.array([[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]] for k in range(8)], float).ravel())
def save(name, v, dt, met):
    np.asarray(v.T, dtype=dt).tofile(out + name + '.raw')
    with open(out + name + '.mhd', 'w') as f:
        f.write('ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\nElementSpacing = 1 1 1\n' % shape)
        f.write('Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = %s\nElementDataFile = %s.raw\n' % (met, name))
save('fixed', tmpl, np.float32, 'MET_FLOAT'); save('moving', subject, np.float32, 'MET_FLOAT'); save('mask', bet, np.uint8, 'MET_UCHAR')
open(out + 'shape.txt', 'w').write('%d %d %d' % shape)
)PY";

struct Stage1Fixture {
  std::string dir;
  bool ready = false;
  DIM3D dims{0, 0, 0, 1};
  std::vector<double> truth, corners;
};

std::vector<double> numbers(const std::string& path) {
  std::ifstream f(path);
  std::vector<double> v;
  for (double x; f >> x;) v.push_back(x);
  return v;
}

const Stage1Fixture& stage1Fixture() {
  static Stage1Fixture f = [] {
    Stage1Fixture x;
    x.dir = "/tmp/twk_bench_atlas_" + std::to_string(::getpid()) + "/";
    std::system(("mkdir -p " + x.dir).c_str());
    std::ofstream(x.dir + "make.py") << kStage1Script;
    x.ready = std::system(("/usr/bin/python3 " + x.dir + "make.py " + x.dir).c_str()) == 0;
    if (!x.ready) return x;
    const std::vector<double> s = numbers(x.dir + "shape.txt");
    x.dims = DIM3D{int(s[0]), int(s[1]), int(s[2]), 1};
    x.truth = numbers(x.dir + "truth.txt");
    x.corners = numbers(x.dir + "corners.txt");
    return x;
  }();
  return f;
}

void BM_BrainAtlasStage1(benchmark::State& state) {
  const Stage1Fixture& fx = stage1Fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  FramePtr fixed(twk::bench::readFrame(fx.dir + "fixed.raw", fx.dims, true));
  FramePtr moving(twk::bench::readFrame(fx.dir + "moving.raw", fx.dims, true));
  FramePtr mask(PR_FrameCreate(FRM_ROI, 0, fx.dims, true));
  {
    std::ifstream f(fx.dir + "mask.raw", std::ios::binary);
    std::vector<char> m(size_t(fx.dims.w) * fx.dims.h * fx.dims.d);
    f.read(m.data(), std::streamsize(m.size()));
    for (int z = 0; z < fx.dims.d; ++z)
      for (int y = 0; y < fx.dims.h; ++y)
        for (int x = 0; x < fx.dims.w; ++x)
          if (m[(size_t(z) * fx.dims.h + y) * fx.dims.w + x]) twk::setRoiBit(mask.get(), x, y, z, 0, true);
  }
  TW_InitBrainAtlasStage1Defaults();
  VA_AF3D r = g_AF3DBrainAtlasStage1;
  r.useTargetRoi = 1;  // the "Whole Brain" region is the target mask
  const SPC spc{1, 1, 1};
  double m[16];
  for (auto _ : state) {
    if (!VA_RegisterAF3Dto3DMatrix(r, L"", moving.get(), &spc, fixed.get(), mask.get(), &spc, m, nullptr, false)) {
      state.SkipWithError("registration failed");
      return;
    }
  }
  const double sp[3] = {1, 1, 1};
  state.counters["corner_error_mm"] = twk::bench::cornerError(m, fx.truth.data(), fx.corners, sp);
}
BENCHMARK(BM_BrainAtlasStage1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ElastixRigidAtlas(benchmark::State& state) {
  const Stage1Fixture& fx = stage1Fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  const std::string out = fx.dir + "elastix/";
  std::system(("mkdir -p " + out).c_str());
  const std::string command = "elastix -f " + fx.dir + "fixed.mhd -m " + fx.dir + "moving.mhd -fMask " + fx.dir +
                              "mask.mhd -p " + std::string(TWK_BENCH_DIR) + "/elastix_rigid_atlas.txt -out " + out +
                              " > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("elastix failed");
      return;
    }
  }
  double m[16];
  const double sp[3] = {1, 1, 1};
  if (!twk::bench::elastixMatrix(out + "TransformParameters.0.txt", sp, m)) {
    state.SkipWithError("no elastix transform");
    return;
  }
  state.counters["corner_error_mm"] = twk::bench::cornerError(m, fx.truth.data(), fx.corners, sp);
}
BENCHMARK(BM_ElastixRigidAtlas)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
