// AutoFocus registration against elastix in the same run: two 256^3 volumes (ch2better resampled
// to 256^3, the moving copy turned 5 degrees and moved 5 mm, scipy) registered rigidly by mutual
// information, by AutoFocus and by the elastix command-line tool with the equivalent parameter file
// bench/elastix_rigid_256.txt; each run's worst error at the corners of the brain's box (mm) is a
// counter. Motion correction: AF4D (Radial, cross correlation) of 20 frames of 128 x 128 x 32
// moved by up to 3 mm and 2 degrees, as frames per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "TwkMem.h"
#include "RegistrationBenchKit.h"
#include "registration/AutoFocus.h"
#include "volume/Frame.h"

namespace {

using twk::bench::cornerError;
using twk::bench::elastixMatrix;
using twk::bench::readFrame;

// Python source that build all fixture files in the directory given as its first argument. It
// writes fixed and moving volumes as raw float32 with MetaImage headers for elastix, the true
// transform as a 4x4 index-space matrix, the spacing, and eight box corners from voxels above a
// quarter of the maximum. It also writes the 20-frame float64 series and one truth matrix per
// frame. Arrays are transposed before writing, so x varies fastest in every raw file.
const char* kScript = R"PY(
import numpy as np, nibabel as nib, sys
from scipy import ndimage as ndi
out = sys.argv[1]
img = nib.load('/usr/share/mricron/templates/ch2better.nii.gz')
a = np.asarray(img.dataobj, dtype=np.float64)
zoom = 256.0 / np.array(a.shape)
sp = 1.0 / zoom                       # the same field of view on 256^3 voxels
a = ndi.zoom(a, zoom, order=1)
def save(name, arr, spacing):
    np.asarray(arr.T, dtype=np.float32).tofile(out + name + '.raw')
    with open(out + name + '.mhd', 'w') as f:
        f.write('ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\n' % arr.shape)
        f.write('ElementSpacing = %.9f %.9f %.9f\n' % tuple(spacing))
        f.write('Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = MET_FLOAT\n')
        f.write('ElementDataFile = %s.raw\n' % name)
def rodrigues(axis, deg):
    k = np.asarray(axis, float) / np.linalg.norm(axis); t = np.radians(deg)
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(t) * K + (1 - np.cos(t)) * K @ K
def moved(b, spc, A, t):
    # source(q) = b(p) for q = A (p - c) + c + t (mm); returns the source and the true index matrix.
    c = (np.array(b.shape) - 1) / 2.0 * spc
    S = np.diag(spc); Si = np.diag(1 / spc)
    Ai = np.linalg.inv(A)
    M = Si @ Ai @ S
    off = Si @ (c - Ai @ (c + t))
    src = ndi.affine_transform(b, M, offset=off, order=1, mode='constant', cval=0.0)
    T = np.eye(4); T[:3, :3] = Si @ A @ S; T[:3, 3] = Si @ (c + t - A @ c)
    return src, T
A = rodrigues([1, 1, 1], 5.0); t = np.array([3.0, -4.0, 0.0])
src, T = moved(a, sp, A, t)
save('fixed', a, sp); save('moving', src, sp)
np.savetxt(out + 'truth.txt', T.reshape(1, 16))
np.savetxt(out + 'spacing.txt', sp.reshape(1, 3))
idx = np.argwhere(a > 0.25 * a.max()); lo, hi = idx.min(0), idx.max(0)
np.savetxt(out + 'corners.txt', np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                                          for z in (lo[2], hi[2])], float))
# The series: a 128 x 128 x 32 slab of ch2better at 1 mm, 20 frames, frame 0 unmoved.
rng = np.random.default_rng(11)
b = np.asarray(img.dataobj, dtype=np.float64)
s0 = (np.array(b.shape) - np.array([128, 128, 32])) // 2
b = b[s0[0]:s0[0]+128, s0[1]:s0[1]+128, s0[2]:s0[2]+32]
one = np.ones(3)
frames, truths = [], []
for k in range(20):
    if k == 0:
        f, T = b, np.eye(4)
    else:
        ax = rng.normal(size=3)
        f, T = moved(b, one, rodrigues(ax, rng.uniform(-2, 2)), rng.uniform(-3, 3, 3))
    frames.append(f + rng.normal(0, 0.01 * b.max(), b.shape)); truths.append(T.reshape(16))
np.concatenate([np.asarray(f.T, dtype=np.float64).ravel() for f in frames]).tofile(out + 'series.raw')
np.savetxt(out + 'series_truth.txt', np.array(truths))
)PY";

// Paths and reference data shared by the three benchmarks; when the script fails, ready stays
// false and every other field keeps its default.
struct Fixture {
  std::string dir;
  bool ready = false;
  // Overwritten from spacing.txt on success; 1 mm is kept only when the fixture could not be made.
  double spacing[3] = {1, 1, 1};
  // truth holds 16 numbers (one row-major 4x4 matrix), corners the eight corner triples flattened
  // into 24, seriesTruth 20 rows of 16.
  std::vector<double> truth, corners, seriesTruth;
};

// Reads whitespace-separated numbers until end of file or the first token that does not parse; a
// missing file gives an empty vector.
std::vector<double> numbers(const std::string& path) {
  std::ifstream f(path);
  std::vector<double> v;
  double x;
  while (f >> x) v.push_back(x);
  return v;
}

const Fixture& fixture() {
  // Built once per process, on the first call from any benchmark; the process id in the directory
  // name keeps concurrent runs from sharing files.
  static Fixture f = [] {
    Fixture x;
    x.dir = "/tmp/twk_bench_registration_" + std::to_string(::getpid()) + "/";
    std::system(("mkdir -p " + x.dir).c_str());
    const std::string script = x.dir + "make.py";
    std::ofstream(script) << kScript;
    // ready is true only if python3 exits with status 0, so a missing template, nibabel or scipy
    // makes every benchmark skip instead of reading absent files.
    x.ready = std::system(("/usr/bin/python3 " + script + " " + x.dir).c_str()) == 0;
    if (!x.ready) return x;
    const std::vector<double> s = numbers(x.dir + "spacing.txt");
    // spacing.txt holds 1/zoom per axis: an axis of 181 voxels would give zoom 256/181 and a
    // spacing of 181/256, about 0.707 mm, keeping the field of view.
    for (int k = 0; k < 3; ++k) x.spacing[k] = s[size_t(k)];
    x.truth = numbers(x.dir + "truth.txt");
    x.corners = numbers(x.dir + "corners.txt");
    x.seriesTruth = numbers(x.dir + "series_truth.txt");
    return x;
  }();
  return f;
}

void BM_AutoFocusRigid256(benchmark::State& state) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  FRAME* fixed = readFrame(fx.dir + "fixed.raw", DIM3D{256, 256, 256, 1}, true);
  FRAME* moving = readFrame(fx.dir + "moving.raw", DIM3D{256, 256, 256, 1}, true);
  // Fixed and moving share one spacing because the script resampled both onto the same 256^3 grid.
  const SPC spc{fx.spacing[0], fx.spacing[1], fx.spacing[2]};
  VA_AF3D r;
  r.measure = VA_REGMEASURE_MUTUAL_INFO;
  r.miBins = 32;
  r.subsample = 4;
  // The true shift (3, -4, 0) has length 5, inside this bound on every axis.
  for (int k = 0; k < 3; ++k) r.translationMax[k] = 10;
  r.rotationGrid = r.scaleGrid = r.shearGrid = 1;
  r.power = 10;  // 250 iterations per level
  r.transformType = 1;
  double m[16];
  // Iterations(1) runs the body once, so m holds that one registration's matrix when the loop
  // ends.
  for (auto _ : state) {
    if (!VA_RegisterAF3Dto3DMatrix(r, L"", moving, &spc, fixed, nullptr, &spc, m, nullptr, false)) {
      state.SkipWithError("registration failed");
      break;
    }
  }
  // Computed outside the timed loop from the registration's matrix, the script's truth and its
  // eight corners.
  state.counters["corner_error_mm"] = cornerError(m, fx.truth.data(), fx.corners, fx.spacing);
  PR_FrameDelete(&fixed);
  PR_FrameDelete(&moving);
}
BENCHMARK(BM_AutoFocusRigid256)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ElastixRigid256(benchmark::State& state) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  const std::string out = fx.dir + "elastix/";
  std::system(("mkdir -p " + out).c_str());
  // The timed run covers the whole elastix process, including its start-up and its reading and
  // writing of files; its output is discarded.
  const std::string command = "elastix -f " + fx.dir + "fixed.mhd -m " + fx.dir + "moving.mhd -p " +
                              std::string(TWK_BENCH_DIR) + "/elastix_rigid_256.txt -out " + out + " > /dev/null 2>&1";
  for (auto _ : state) {
    // A missing elastix binary also ends here, since the shell then returns a nonzero status.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("elastix failed");
      return;
    }
  }
  double m[16];
  // elastix names the result of its first parameter file TransformParameters.0.txt; elastixMatrix
  // converts it with the spacing into the same 16-number form as m.
  if (!elastixMatrix(out + "TransformParameters.0.txt", fx.spacing, m)) {
    state.SkipWithError("no elastix transform");
    return;
  }
  state.counters["corner_error_mm"] = cornerError(m, fx.truth.data(), fx.corners, fx.spacing);
}
BENCHMARK(BM_ElastixRigid256)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_AutoFocusMotionCorrection(benchmark::State& state) {
  const Fixture& fx = fixture();
  if (!fx.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  // The series file holds float64 values, unlike the float32 volumes, and is read with false where
  // those use true.
  FRAME* series = readFrame(fx.dir + "series.raw", DIM3D{128, 128, 32, 20}, false);
  // 1 mm matches the spacing the script gives the series frames.
  const SPC spc{1, 1, 1};
  VA_AF4D r;
  r.measure = VA_REGMEASURE_CROSS_CORRELATION;
  VA_UralGradBasicParms(&r.ural, 0, 2.6, 0, 4.0);
  r.subsample = 1;
  // Well above the per-axis shifts of at most 3 the script draws.
  for (int k = 0; k < 3; ++k) r.translationMax[k] = 20;
  r.rotationGrid = r.scaleGrid = r.shearGrid = 1;
  r.power = 1;
  r.transformType = 1;
  r.interpolation = 2;
  r.algorithm4D = 1;  // Radial
  r.saveTimepointTransform = 1;
  CString report;
  int base = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Timed separately from the benchmark's own clock so the counter below uses just this call.
    const auto t0 = std::chrono::steady_clock::now();
    FRAME* out = VA_RegisterAF4D_EX(&r, L"series", series, &spc, nullptr, 0, &base, &report, false);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out) {
      state.SkipWithError("motion correction failed");
      break;
    }
    // Only the timing is kept; the corrected series is freed at once.
    PR_FrameDelete(&out);
  }
  // Example: 20 frames in 4 s gives 5 frames per second; 0 is reported when no time was recorded.
  state.counters["frames_per_second"] = seconds > 0 ? 20.0 / seconds : 0.0;
  PR_FrameDelete(&series);
}
BENCHMARK(BM_AutoFocusMotionCorrection)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
