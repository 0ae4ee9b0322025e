// FLEXR deformable registration against elastix in the same run: the ch2 head (mricron-data)
// resampled to 192^3 at 1 mm and a copy warped by twelve Gaussian displacement bumps of peak 8 mm
// (scipy, map_coordinates order 1), registered by FLEXR 3D (cross correlation over cubes of radius
// 3, a 12 mm search, a keypoint every 8 mm, similarity three times regularity, four passes at the
// working resolution) and by the elastix command-line tool with bench/elastix_bspline_flexr.txt
// (B-spline, 10 mm grid, four resolutions). Both runs have three threads. Counters: the mean and 95th
// percentile endpoint error inside the brain (mm) and, for FLEXR, the peak memory of the run
// (resident, over what the process held before it) in float copies of the target grid, with and
// without the flow field it returns. Motion correction: FLEXR MC (Radial, the menu preset's values)
// of 20 frames of 128 x 128 x 32 (1 mm), each but the first warped by its own bumps (peak 3 mm)
// and noisy, as frames per second with the mean endpoint error.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "registration/Flexr.h"
#include "registration/FlexrCore.h"
#include "volume/Frame.h"

namespace {

constexpr int kThreads = 3;
constexpr int kN = 192;
const DIM3D kDims{kN, kN, kN, 1};
const DIM3D kSeries{128, 128, 32, 20};

const char* kScript = R"PY(
import numpy as np, nibabel as nib, sys
from scipy import ndimage as ndi
out = sys.argv[1]
head = np.asarray(nib.load('/usr/share/mricron/templates/ch2.nii.gz').dataobj, dtype=np.float32)
bet = np.asarray(nib.load('/usr/share/mricron/templates/ch2bet.nii.gz').dataobj, dtype=np.float32)
N = 192
centre = (np.array(head.shape) - 1) / 2.0
def grid(shape, origin):
    return np.stack(np.meshgrid(*[np.arange(n, dtype=np.float32) + o for n, o in zip(shape, origin)], indexing='ij'))
def at(img, p, order=1):
    return ndi.map_coordinates(img, p, order=order, mode='constant', cval=0.0).astype(np.float32)
def save(name, arr, dt=np.float32):   # x fastest; vector fields (3, X, Y, Z) as x, y, z per voxel
    np.asarray(arr.T, dtype=dt).tofile(out + name + '.raw')
def mhd(name, shape):
    with open(out + name + '.mhd', 'w') as f:
        f.write('ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\nElementSpacing = 1 1 1\n' % shape)
        f.write('Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = MET_FLOAT\n')
        f.write('ElementDataFile = %s.raw\n' % name)
def bumps(centres, seed, peak, sigma, k, shape):
    rng = np.random.default_rng(seed)
    cs = centres[rng.choice(len(centres), k)].astype(np.float32); ds = rng.normal(size=(k, 3)).astype(np.float32)
    def u(p):
        o = np.zeros_like(p)
        for c, dv in zip(cs, ds):
            o += dv[:, None, None, None] * np.exp(-((p - c[:, None, None, None]) ** 2).sum(0) / (2 * sigma ** 2))
        return o
    scale = peak / np.sqrt((u(grid(shape, (0, 0, 0))) ** 2).sum(0)).max()
    return lambda p: scale * u(p)
def warp(img, origin, shape, u):
    # source(y) = img(y + w(y)) with w = -u(y + w): source(x + u(x)) = target(x)
    g = grid(shape, (0, 0, 0)); w = np.zeros_like(g)
    for _ in range(10):
        w = -u(g + w)
    return at(img, g + w + np.asarray(origin, np.float32)[:, None, None, None])

# The 3D pair: 192^3 at 1 mm about the head's centre.
o = centre - (N - 1) / 2.0
target = at(head, grid((N, N, N), o)); brain = at(bet, grid((N, N, N), o)) > 0.5 * bet.max()
u = bumps(np.argwhere(brain).astype(np.float32), 5, 8.0, 20.0, 12, (N, N, N))
source = warp(head, o, (N, N, N), u)
save('fixed', target); save('moving', source); mhd('fixed', (N, N, N)); mhd('moving', (N, N, N))
save('brain', brain, np.uint8); save('truth', u(grid((N, N, N), (0, 0, 0))))
del source, target

# The series: a 128 x 128 x 32 slab, frame 0 unmoved.
shape = (128, 128, 32)
o2 = centre - (np.array(shape) - 1) / 2.0
slab = at(head, grid(shape, o2)); sb = at(bet, grid(shape, o2)) > 0.5 * bet.max()
rng = np.random.default_rng(17)
frames, truths = [], []
for k in range(20):
    if k == 0:
        f, t = slab, np.zeros((3,) + shape, np.float32)
    else:
        uk = bumps(np.argwhere(sb).astype(np.float32), 100 + k, 3.0, 15.0, 4, shape)
        f, t = warp(head, o2, shape, uk), uk(grid(shape, (0, 0, 0)))
    frames.append(f + rng.normal(0, 0.01 * slab.max(), shape).astype(np.float32)); truths.append(t)
np.concatenate([np.asarray(f.T, dtype=np.float64).ravel() for f in frames]).tofile(out + 'series.raw')
np.concatenate([np.asarray(t.T, dtype=np.float32).ravel() for t in truths]).tofile(out + 'series_truth.raw')
save('series_brain', sb, np.uint8)
)PY";

// elastix's field (transformix) against the truth inside the brain: mean and 95th percentile.
const char* kElastixErrors = R"PY(
import numpy as np, re, sys, os
d = sys.argv[1]; N = 192
fn = re.search(r'ElementDataFile = (\S+)', open(d + 'elastix/deformationField.mhd').read()).group(1)
f = np.fromfile(os.path.join(d, 'elastix', fn), np.float32).reshape(N, N, N, 3)
u = np.fromfile(d + 'truth.raw', np.float32).reshape(N, N, N, 3)
b = np.fromfile(d + 'brain.raw', np.uint8).reshape(N, N, N) > 0
e = np.sqrt(((f - u) ** 2).sum(-1))[b]
open(d + 'elastix_errors.txt', 'w').write('%.6f %.6f\n' % (e.mean(), np.quantile(e, 0.95)))
)PY";

struct Fixture {
  std::string dir;
  bool ready = false;
};

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    x.dir = "/tmp/twk_bench_flexr_" + std::to_string(::getpid()) + "/";
    std::system(("mkdir -p " + x.dir + "elastix").c_str());
    const std::string script = x.dir + "make.py";
    std::ofstream(script) << kScript;
    x.ready = std::system(("/usr/bin/python3 " + script + " " + x.dir).c_str()) == 0;
    return x;
  }();
  // Made after the fixture, so that it goes first: the fixture's folder goes when the process ends.
  static const struct Cleanup {
    std::string dir;
    ~Cleanup() { std::system(("rm -rf " + dir).c_str()); }
  } cleanup{f.dir};
  return f;
}

template <class T>
std::vector<T> readRaw(const std::string& path, size_t n) {
  std::vector<T> v(n);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T)));
  return f ? v : std::vector<T>();
}

// A real volume of doubles from float32 voxels.
CVol* readVolume(const std::string& path) {
  const size_t n = size_t(kN) * kN * kN;
  const auto v = readRaw<float>(path, n);
  if (v.empty()) return nullptr;
  std::vector<double> d(v.begin(), v.end());
  CVol* vol = new CVol;
  vol->frame = VA_CreateVol(d.data(), 64, kN, kN, kN, 1);
  vol->spc = SPC{1, 1, 1};
  return vol;
}

// Mean and 95th percentile of the endpoint error (mm; 1 mm voxels) of a target -> source flow.
void endpointErrors(const DPOINT3D* flow, const std::vector<float>& truth, const std::vector<uint8_t>& mask,
                    double* mean, double* p95) {
  std::vector<double> e;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i])
      e.push_back(std::hypot(flow[i].x - truth[3 * i], flow[i].y - truth[3 * i + 1], flow[i].z - truth[3 * i + 2]));
  double sum = 0;
  for (double v : e) sum += v;
  *mean = e.empty() ? 0 : sum / double(e.size());
  std::sort(e.begin(), e.end());
  *p95 = e.empty() ? 0 : e[size_t(0.95 * double(e.size() - 1) + 0.5)];
}

// Resident memory (kB) now and at its peak since the last reset.
long statusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The values of the program's "FLEXR 3D : Large Deformation 3D Registration" preset.
VA_FLEXR3D menuRecord() {
  VA_FLEXR3D r;
  VA_FLEXR_BasicParms(&r);
  r.measure = VA_REGMEASURE_CROSS_CORRELATION;
  r.maxDisplacement = 30;
  r.regularization = 20;
  r.precision = 64;
  r.regularGridKeypoints = 1;
  r.regularGrid = 10;
  r.featureScale = 4.5;
  r.crossCorrelationRadius = 3;
  r.sameModality = 1;
  r.flowFieldSmoothness = 10;
  r.interpolation = 1;
  r.sourceToTarget = 1;
  return r;
}

void BM_Flexr3D_192(benchmark::State& state) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  tbb::task_arena arena(kThreads);
  CVol* target = readVolume(fx.dir + "fixed.raw");
  CVol* source = readVolume(fx.dir + "moving.raw");
  const size_t n = size_t(kN) * kN * kN;
  const auto truth = readRaw<float>(fx.dir + "truth.raw", 3 * n);
  const auto brain = readRaw<uint8_t>(fx.dir + "brain.raw", n);
  if (!target || !source || truth.empty() || brain.empty()) {
    state.SkipWithError("the fixture could not be read");
    return;
  }
  // The preset's values set for this pair: its 8 mm bumps, a keypoint every 8 mm (so that the dense
  // fields live on the grid of twice the spacing) without further smoothing, and four passes.
  VA_FLEXR3D r = menuRecord();
  r.maxDisplacement = 12;
  r.regularization = 3;
  r.regularGrid = 8;
  r.flowFieldSmoothness = 0;
  r.hiddenInt1 = 4;
  double seconds = 0, mean = 0, p95 = 0, peak = 0;
  for (auto _ : state) {
    twk::PfHolder<DPOINT3D> flow;
    const long before = statusKb("VmRSS:");
    resetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    arena.execute([&] {
      ok = VA_FLEXRturbo(&r, source, nullptr, target, nullptr, nullptr, &flow.p, nullptr, nullptr, nullptr, false,
                         false);
    });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = double(statusKb("VmHWM:") - before) * 1024.0;
    if (!ok) {
      state.SkipWithError("FLEXR failed");
      break;
    }
    endpointErrors(flow, truth, brain, &mean, &p95);
  }
  const double copy = double(n) * sizeof(float);
  state.counters["seconds"] = seconds;
  state.counters["mean_error_mm"] = mean;
  state.counters["p95_error_mm"] = p95;
  state.counters["peak_float_copies"] = peak / copy;
  state.counters["peak_float_copies_without_flow"] = (peak - double(n) * sizeof(DPOINT3D)) / copy;
  delete target;
  delete source;
}
BENCHMARK(BM_Flexr3D_192)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Elastix3D_192(benchmark::State& state) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  const std::string out = fx.dir + "elastix/";
  const std::string command = "elastix -threads " + std::to_string(kThreads) + " -f " + fx.dir + "fixed.mhd -m " +
                              fx.dir + "moving.mhd -p " + std::string(TWK_BENCH_DIR) +
                              "/elastix_bspline_flexr.txt -out " + out + " > /dev/null 2>&1";
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError("elastix failed");
      return;
    }
  }
  // The displacement of every fixed voxel, and its errors (outside the timing).
  const std::string field = "transformix -threads " + std::to_string(kThreads) + " -def all -tp " + out +
                            "TransformParameters.0.txt -out " + out + " > /dev/null 2>&1";
  const std::string script = fx.dir + "elastix_errors.py";
  std::ofstream(script) << kElastixErrors;
  if (std::system(field.c_str()) != 0 || std::system(("/usr/bin/python3 " + script + " " + fx.dir).c_str()) != 0) {
    state.SkipWithError("transformix failed");
    return;
  }
  double mean = 0, p95 = 0;
  std::ifstream(fx.dir + "elastix_errors.txt") >> mean >> p95;
  state.counters["seconds"] = seconds;
  state.counters["mean_error_mm"] = mean;
  state.counters["p95_error_mm"] = p95;
}
BENCHMARK(BM_Elastix3D_192)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The values of the program's "FLEXR MC : Large Deformation 4D Motion Correction" preset.
VA_FLEXRMC mcRecord() {
  VA_FLEXRMC r;
  static_cast<VA_FLEXRCOMMON&>(r) = menuRecord();
  r.maxDisplacement = 10;
  r.regularization = 1;
  r.precision = 32;
  r.regularGrid = 5;
  r.featureScale = 4;
  r.sameModality = 0;
  r.flowFieldSmoothness = 20;
  r.algorithm4D = 1;  // Radial
  r.referenceTimePoint = 1;
  return r;
}

void BM_FlexrMotionCorrection(benchmark::State& state) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  tbb::task_arena arena(kThreads);
  const size_t n = size_t(kSeries.w) * kSeries.h * kSeries.d;
  const auto values = readRaw<double>(fx.dir + "series.raw", n * size_t(kSeries.t));
  const auto truth = readRaw<float>(fx.dir + "series_truth.raw", 3 * n * size_t(kSeries.t));
  const auto brain = readRaw<uint8_t>(fx.dir + "series_brain.raw", n);
  if (values.empty() || truth.empty() || brain.empty()) {
    state.SkipWithError("the fixture could not be read");
    return;
  }
  FRAME* series = VA_CreateVol(values.data(), 64, kSeries.w, kSeries.h, kSeries.d, kSeries.t);
  const SPC spc{1, 1, 1};
  const VA_FLEXRMC r = mcRecord();
  double seconds = 0, error = 0;
  for (auto _ : state) {
    VA_FLEXREXECINFO report;
    std::vector<std::vector<DPOINT3D>> flows;
    const auto t0 = std::chrono::steady_clock::now();
    FRAME* out = nullptr;
    arena.execute([&] {
      out = twk::flexr::motionCorrect(&r, series, &spc, nullptr, 0, &report, nullptr, nullptr, nullptr, false, &flows);
    });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out) {
      state.SkipWithError("motion correction failed");
      break;
    }
    PR_FrameDelete(&out);
    double sum = 0;
    int count = 0;
    for (int t = 1; t < kSeries.t; ++t) {
      std::vector<float> frameTruth(truth.begin() + 3 * n * size_t(t), truth.begin() + 3 * n * size_t(t + 1));
      double mean = 0, p95 = 0;
      endpointErrors(flows[size_t(t)].data(), frameTruth, brain, &mean, &p95);
      sum += mean;
      ++count;
    }
    error = sum / count;
  }
  state.counters["frames_per_second"] = seconds > 0 ? kSeries.t / seconds : 0.0;
  state.counters["mean_error_mm"] = error;
  PR_FrameDelete(&series);
}
BENCHMARK(BM_FlexrMotionCorrection)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
