// FLEXR deformable registration against elastix in the same run: the head pairs of the FLEXR
// accuracy test (bench/flexr_head_pairs.py: the ch2 head of mricron-data at 1.5 mm and sources
// warped by eight bumps of peak 6 mm, nine broad bumps of peak 15 mm, the 6 mm field with a
// non-monotonic intensity remap, and 5 degrees of rotation with 2-3 % scaling, a 4 mm shift and 6
// mm bumps), registered by FLEXR 3D with the menu's own preset (g_Flexr3dMenu as the start-up
// defaults write it; on the remapped pair also with "Mutual Info" chosen) and by the elastix
// command-line tool with bench/elastix_bspline_mattes.txt (B-spline, Mattes mutual information,
// four resolutions, final grid 10 mm, 500 iterations on 4096 samples), pair after pair, in turns,
// both on four threads. Counters: seconds, the mean and 95th percentile endpoint error inside the
// brain (mm), the Dice of three classes carried by the field, the smallest Jacobian inside the
// brain, for FLEXR the peak memory of the run (resident, over what the process held before it) in
// float copies of the target grid, and for elastix its time over FLEXR's on the same pair (menu
// preset, and Mutual Info where it ran). Motion correction: FLEXR MC (Radial, the menu preset's
// values) of 20 frames of 128 x 128 x 32 (1 mm), each but the first warped by its own bumps (peak 3
// mm) and noisy, as frames per second with the mean endpoint error. The matching step alone: the
// candidates of a keypoint rated together against each rated on its own, on one thread. The dense
// field steps alone: the exponential and composition by plain loops against ITK's filters.
#include <benchmark/benchmark.h>

#include "BenchKit.h"
#include "TestPaths.h"
#include <oneapi/tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FlexrPresets.h"
#include "HeadPairFigures.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "registration/Flexr.h"
#include "registration/FlexrCore.h"
#include "volume/Frame.h"

namespace {

constexpr int kThreads = 4;
constexpr double kSp = twk::headpairs::kSpacing;  // the head pairs' voxels (mm)
const DIM3D kSeries{128, 128, 32, 20};

const char* kScript = R"PY(
import numpy as np, nibabel as nib, sys
from scipy import ndimage as ndi
out = sys.argv[1]
head = np.asarray(nib.load('/usr/share/mricron/templates/ch2.nii.gz').dataobj, dtype=np.float32)
bet = np.asarray(nib.load('/usr/share/mricron/templates/ch2bet.nii.gz').dataobj, dtype=np.float32)
centre = (np.array(head.shape) - 1) / 2.0
def grid(shape, origin):
    return np.stack(np.meshgrid(*[np.arange(n, dtype=np.float32) + o for n, o in zip(shape, origin)], indexing='ij'))
def at(img, p, order=1):
    return ndi.map_coordinates(img, p, order=order, mode='constant', cval=0.0).astype(np.float32)
def save(name, arr, dt=np.float32):   # x fastest; vector fields (3, X, Y, Z) as x, y, z per voxel
    np.asarray(arr.T, dtype=dt).tofile(out + name + '.raw')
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

struct Fixture {
  std::string dir;
  DIM3D dims{0, 0, 0, 1};  // of the head pairs
  bool ready = false;
};

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    x.dir = "/tmp/twk_bench_flexr_" + std::to_string(::getpid()) + "/";
    std::system(("mkdir -p " + x.dir).c_str());
    const std::string script = x.dir + "make.py";
    std::ofstream(script) << kScript;
    x.ready = std::system(("/usr/bin/python3 " + script + " " + x.dir).c_str()) == 0 &&
              std::system(("cd " + x.dir + " && /usr/bin/python3 " + std::string(TWK_BENCH_DIR) +
                           "/flexr_head_pairs.py pairs").c_str()) == 0;
    std::ifstream dims(x.dir + "dims.txt");
    x.ready = x.ready && bool(dims >> x.dims.w >> x.dims.h >> x.dims.d);
    x.dims.t = 1;
    return x;
  }();
  // Made after the fixture, so that it goes first: the fixture's folder goes when the process ends.
  static const struct Cleanup {
    std::string dir;
    ~Cleanup() { std::system(("rm -rf " + dir).c_str()); }
  } cleanup{f.dir};
  return f;
}

using twk::headpairs::readRaw;

// A real volume of the pairs' doubles.
CVol* readVolume(const Fixture& fx, const std::string& name) {
  const DIM3D& d = fx.dims;
  const auto v = readRaw<double>(fx.dir + name, size_t(d.w) * d.h * d.d);
  if (v.empty()) return nullptr;
  CVol* vol = new CVol;
  vol->frame = VA_CreateVol(v.data(), 64, d.w, d.h, d.d, 1);
  vol->spc = SPC{kSp, kSp, kSp};
  return vol;
}

// Mean and 95th percentile of the endpoint error (mm) of a target -> source flow (voxels), for
// the motion-correction frames (1 mm voxels, float truth).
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

using twk::headpairs::Figures;

// The figures of a head pair's target -> source flow field and its Jacobian map, as
// flexr_head_pairs.py takes elastix's.
Figures headFigures(const Fixture& fx, const std::string& pair, const DPOINT3D* flow, const double* jacobian) {
  return twk::headpairs::figures(fx.dir, fx.dims, pair, flow, jacobian);
}

void setCounters(benchmark::State& state, double seconds, const Figures& f) {
  state.counters["seconds"] = seconds;
  state.counters["mean_error_mm"] = f.mean;
  state.counters["p95_error_mm"] = f.p95;
  state.counters["dice"] = f.dice;
  state.counters["min_jacobian"] = f.minJacobian;
}

// Resident memory (kB) now and at its peak since the last reset.
long statusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
void resetPeak() { twk::bench::resetResidentPeak(); }

// FLEXR's seconds on each pair (with "_mutual_info": with Mutual Info chosen), for elastix's ratios.
std::map<std::string, double>& flexrSeconds() {
  static std::map<std::string, double> m;
  return m;
}

// FLEXR 3D on a head pair with the menu's preset, or with "Mutual Info" chosen in its dialog.
void BM_Flexr3D(benchmark::State& state, const char* pair, bool mutualInfo) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  TW_InitFlexrDefaults();
  VA_FLEXR3D r = g_Flexr3dMenu;
  if (mutualInfo) r.measure = VA_FLEXR_GetMeasure(0);
  tbb::task_arena arena(kThreads);
  std::unique_ptr<CVol> target(readVolume(fx, "target.raw")), source(readVolume(fx, std::string(pair) + ".raw"));
  if (!target || !source) {
    state.SkipWithError("the fixture could not be read");
    return;
  }
  const size_t n = size_t(fx.dims.w) * fx.dims.h * fx.dims.d;
  double seconds = 0, peak = 0;
  Figures f;
  for (auto _ : state) {
    twk::PfHolder<DPOINT3D> flow;
    twk::PfHolder<double> jacobian;
    const long before = statusKb("VmRSS:");
    resetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    arena.execute([&] {
      ok = VA_FLEXRturbo(&r, source.get(), nullptr, target.get(), nullptr, nullptr, &flow.p, nullptr, nullptr,
                         &jacobian.p, false, false);
    });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = double(statusKb("VmHWM:") - before) * 1024.0;
    if (!ok) {
      state.SkipWithError("FLEXR failed");
      break;
    }
    f = headFigures(fx, pair, flow, jacobian);
  }
  flexrSeconds()[std::string(pair) + (mutualInfo ? "_mutual_info" : "")] = seconds;
  setCounters(state, seconds, f);
  state.counters["peak_float_copies"] = peak / (double(n) * sizeof(float));
}

// elastix on the same pair and threads; transformix and the figures outside the timing.
void BM_Elastix3D(benchmark::State& state, const char* pair) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  const std::string threads = std::to_string(kThreads);
  const std::string command = "cd " + fx.dir + " && elastix -threads " + threads + " -f fixed.mhd -m moving_" + pair +
                              ".mhd -p " + std::string(TWK_BENCH_DIR) + "/elastix_bspline_mattes.txt -out elx_" + pair +
                              " > /dev/null 2>&1";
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
  const std::string measure = "cd " + fx.dir + " && /usr/bin/python3 " + std::string(TWK_BENCH_DIR) +
                              "/flexr_head_pairs.py measure " + pair + " " + threads + " > /dev/null 2>&1";
  if (std::system(measure.c_str()) != 0) {
    state.SkipWithError("transformix failed");
    return;
  }
  std::string name;
  Figures f;
  double ignored = 0;
  std::ifstream(fx.dir + "elastix_" + pair + ".txt") >> name >> f.mean >> f.p95 >> f.dice >> f.minJacobian >> ignored;
  setCounters(state, seconds, f);
  for (const char* run : {"", "_mutual_info"}) {
    const auto it = flexrSeconds().find(std::string(pair) + run);
    if (it != flexrSeconds().end() && it->second > 0) state.counters[std::string("seconds_over_flexr") + run] = seconds / it->second;
  }
}

// Pair after pair, FLEXR then elastix.
BENCHMARK_CAPTURE(BM_Flexr3D, bump6, "bump6", false)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Elastix3D, bump6, "bump6")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Flexr3D, bump15, "bump15", false)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Elastix3D, bump15, "bump15")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Flexr3D, remap6, "remap6", false)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Flexr3D, remap6_mutual_info, "remap6", true)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Elastix3D, remap6, "remap6")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Flexr3D, affine, "affine", false)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Elastix3D, affine, "affine")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The values of the program's "FLEXR MC : Large Deformation 4D Motion Correction" preset.
VA_FLEXRMC mcRecord() {
  TW_InitFlexrDefaults();
  VA_FLEXRMC r = g_FlexrMcMenu;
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

// The matching step alone, on one thread: cross correlation (radius 3) of every third voxel of a
// 96 x 96 x 64 pattern against it moved by a smooth field, searched 3 voxels each way, with the
// candidates of a keypoint rated together, and each on its own (direct, the same results). With
// masked, the target is undefined outside an ellipsoid (a body mask), so that many cubes hold
// undefined voxels.
void BM_FlexrMatch(benchmark::State& state, bool direct, bool masked) {
  using namespace twk::flexr;
  auto pattern = [](double x, double y, double z) {
    return float(100 * std::sin(0.45 * x) * std::cos(0.35 * y + 0.2 * z) + 40 * std::sin(0.3 * z + 0.1 * x));
  };
  Image target, warped;
  target.grid = Grid{96, 96, 64, 1.0, {0, 0, 0}};
  target.v.resize(size_t(target.grid.count()));
  for (int z = 0; z < 64; ++z)
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) {
        const double ex = (x - 47.5) / 42, ey = (y - 47.5) / 38, ez = (z - 31.5) / 30;
        const bool outside = masked && ex * ex + ey * ey + ez * ez > 1;
        target.v[size_t(target.grid.index(x, y, z))] = outside ? kUndefined : pattern(x, y, z);
      }
  const int pad = 8;
  warped.grid = Grid{96 + 2 * pad, 96 + 2 * pad, 64 + 2 * pad, 1.0, {-pad, -pad, -pad}};
  warped.v.resize(size_t(warped.grid.count()));
  for (int z = 0; z < warped.grid.d; ++z)
    for (int y = 0; y < warped.grid.h; ++y)
      for (int x = 0; x < warped.grid.w; ++x) {
        const double tx = x - pad, ty = y - pad, tz = z - pad;
        warped.v[size_t(warped.grid.index(x, y, z))] =
            pattern(tx + 0.6 + std::sin(0.1 * ty), ty - 0.4 + std::cos(0.08 * tz), tz + 0.5 * std::sin(0.07 * tx));
      }
  std::vector<std::array<int, 3>> voxels;
  for (int z = 0; z < 64; z += 3)
    for (int y = 0; y < 96; y += 3)
      for (int x = 0; x < 96; x += 3) voxels.push_back({x, y, z});
  Settings s;
  s.measure = 1;
  s.radius = 3;
  tbb::task_arena arena(1);
  std::vector<Match> matches(voxels.size());
  for (auto _ : state) {
    arena.execute([&] {
      const LevelMatcher matcher(s, target, warped, direct);
      matcher.match(voxels, 0, voxels.size(), 3, &matches);
    });
  }
  size_t matched = 0;
  for (const Match& m : matches) matched += m.weight > 0;
  state.counters["keypoints"] = double(voxels.size());
  state.counters["matched"] = double(matched);
}
BENCHMARK_CAPTURE(BM_FlexrMatch, shared, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FlexrMatch, direct, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FlexrMatch, shared_masked, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FlexrMatch, direct_masked, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dense field steps alone, on one thread: exp(v) of a smooth velocity (peak 6 mm, several
// squarings) and its composition after a second field, on 128 x 128 x 96 at 1.5 mm, by the plain
// loops and by ITK's filters (the same bits). Counter: voxels per second.
void BM_FlexrFieldSteps(benchmark::State& state, bool itkFilters) {
  using namespace twk::flexr;
  const Grid g{128, 128, 96, 1.5, {-96, -96, -72}};
  auto smooth = [&](double peak, double phase) {
    VectorField f = zeroField(g);
    for (int z = 0; z < g.d; ++z)
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          float* u = f.data + 3 * g.index(x, y, z);
          u[0] = float(peak * std::sin(0.05 * x + 0.03 * y + phase));
          u[1] = float(peak * std::cos(0.04 * y - 0.05 * z + phase));
          u[2] = float(peak * std::sin(0.06 * z + 0.02 * x - phase));
        }
    return f;
  };
  const VectorField v = smooth(6.0, 0.3), phi = smooth(4.0, 1.2);
  tbb::task_arena arena(1);
  for (auto _ : state) {
    arena.execute([&] {
      VectorField e, composed;
      const bool ok = itkFilters ? exponentialItk(v, false, &e) && composeItk(phi, e, &composed)
                                 : exponential(v, false, &e) && compose(phi, e, &composed);
      if (!ok) state.SkipWithError("out of memory");
      benchmark::DoNotOptimize(composed.data);
    });
  }
  state.counters["voxels_per_second"] =
      benchmark::Counter(double(g.count()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_FlexrFieldSteps, loops, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FlexrFieldSteps, itk, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
