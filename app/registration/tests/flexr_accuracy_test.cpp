// FLEXR 3D with the record of the menu row "FLEXR 3D  : Large Deformation 3D Registration" against
// the elastix command-line tool on the same pairs, in the same run: the ch2 head (mricron-data) at
// 1.5 mm over the box of its brain (ch2bet), and sources warped by known smooth fields (scipy,
// map_coordinates order 1): eight Gaussian bumps of peak 6 mm, nine broad ones of peak 15 mm, the
// 6 mm field with the source's intensities remapped non-monotonically (grey bright, white mid), and
// a rotation of 5 degrees with scalings of 2 to 3 %, a shift of 4 mm and bumps of 6 mm. elastix runs
// bench/elastix_bspline_mattes.txt (B-spline, Mattes mutual information, four resolutions, final
// grid 10 mm, 500 iterations on 4096 samples), transformix gives its field. Both have four threads.
// Figures inside the brain: mean and 95th percentile endpoint error, the mean Dice of three classes
// (k-means of the target's brain voxels) carried from the source by the field (nearest neighbour),
// and the smallest Jacobian determinant.

#include <gtest/gtest.h>

// Qt (in the precompiled header) defines emit, a name oneTBB uses.
#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/task_arena.h>
#pragma pop_macro("emit")

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "ExternalTools.h"
#include "FlexrDialogs.h"
#include "FlexrPresets.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "registration/Flexr.h"
#include "volume/Vol.h"

namespace {

constexpr int kThreads = 4;
constexpr double kSp = 1.5;

// argv: the elastix parameter file, the threads. Writes the target, its brain mask and classes,
// every source with its true field (mm, target -> source) and classes, and elastix.txt (per pair:
// mean and 95th percentile error, Dice, smallest Jacobian, seconds).
const char* kScript = R"PY(
import numpy as np, nibabel as nib, os, re, subprocess, sys, time
from scipy import ndimage as ndi
params_file, threads = sys.argv[1], sys.argv[2]
sp = 1.5
T = '/usr/share/mricron/templates/'
# Every volume samples the 1 mm head, smoothed once, at its own 1.5 mm positions (mm = 1 mm voxel
# index), so that target and warped sources are alike in sharpness.
head = ndi.gaussian_filter(np.asarray(nib.load(T + 'ch2.nii.gz').dataobj, dtype=np.float64), 0.5 * sp)
bet = (np.asarray(nib.load(T + 'ch2bet.nii.gz').dataobj) > 0).astype(np.float64)
idx = np.argwhere(bet > 0)
lo = idx.min(0) - 2 * sp; hi = idx.max(0) + 2 * sp
shape = tuple(int(v) for v in np.floor((hi - lo) / sp) + 1)
origin = lo[:, None, None, None]
def gridof(shape):
    return np.stack(np.meshgrid(*[np.arange(n) * sp for n in shape], indexing='ij'))
def at(img, pmm):
    return ndi.map_coordinates(img, pmm, order=1, mode='nearest')
g = gridof(shape)
norm = 1000 / head.max()
a = at(head, origin + g) * norm
brain = at(bet, origin + g) > 0.5
def save(name, arr, dt=np.float64):  # x fastest; vector fields (3, X, Y, Z) as x, y, z per voxel
    np.asarray(arr.T, dtype=dt).tofile(name + '.raw')
# Three classes by k-means of the target's brain voxels (1D, started at the sextiles 1, 3 and 5).
v = a[brain]; c = np.quantile(v, [1 / 6, 1 / 2, 5 / 6])
for _ in range(100):
    lab = np.argmin(np.abs(v[:, None] - c[None, :]), 1)
    c = np.array([v[lab == k].mean() for k in range(3)])
cuts = (c[:-1] + c[1:]) / 2
cls = lambda x: np.digitize(x, cuts).astype(np.uint8)
save('target', a); save('brain', brain, np.uint8); save('target_classes', cls(a), np.uint8)
open('dims.txt', 'w').write('%d %d %d\n' % a.shape)
centre = ((np.array(shape) - 1) * sp / 2)[:, None, None, None]
cb = np.argwhere(brain) * sp
def bumps(seed, peak, sigma, k):
    rng = np.random.default_rng(seed)
    cs = cb[rng.choice(len(cb), k)]; ds = rng.normal(size=(k, 3))
    def u(p):
        out = np.zeros_like(p)
        for cc, dv in zip(cs, ds):
            out += dv[:, None, None, None] * np.exp(-((p - cc[:, None, None, None]) ** 2).sum(0) / (2 * sigma ** 2))
        return out
    scale = peak / np.sqrt((u(g) ** 2).sum(0)).max()
    return lambda p: scale * u(p)
def affine(deg, scales, shift, inner):
    t = np.deg2rad(deg); ct, st = np.cos(t), np.sin(t)
    A = np.array([[ct, -st, 0], [st, ct, 0], [0, 0, 1]]) @ np.diag(scales) - np.eye(3)
    sh = np.asarray(shift, float)[:, None, None, None]
    return lambda p: np.einsum('ij,j...->i...', A, p - centre) + sh + inner(p)
def warp(u):
    # source(y) = head(y + w(y)) with w = -u(y + w): source(x + u(x)) = target(x)
    w = np.zeros_like(g)
    for _ in range(40):
        w = -u(g + w)
    return at(head, origin + g + w) * norm
cases = {'bump6': bumps(1, 6.0, 16.0, 8), 'bump15': bumps(2, 15.0, 28.0, 9),
         'affine': affine(5.0, (1.03, 0.975, 1.02), (4.0, -2.0, 1.5), bumps(3, 6.0, 16.0, 8))}
M = a[brain].max()
def remap(x):
    # grey bright, white mid: through (0, 0), (CSF, CSF), (grey, 0.9 M), (white, 0.5 M), (M, 0.6 M)
    return np.interp(x, [0, c[0], c[1], c[2], max(M, c[2] + 1)], [0, c[0], 0.9 * M, 0.5 * M, 0.6 * M])
for name, u in cases.items():
    src = warp(u)
    save(name, src); save(name + '_truth', u(g)); save(name + '_classes', cls(src), np.uint8)
    if name == 'bump6':
        save('remap6', remap(src)); save('remap6_truth', u(g)); save('remap6_classes', cls(src), np.uint8)
def mhd(name, arr):
    np.asarray(arr.T, dtype=np.float32).tofile(name + '.dat')
    with open(name + '.mhd', 'w') as f:
        f.write('ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\nElementSpacing = %g %g %g\n' % (a.shape + (sp,) * 3))
        f.write('Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = MET_FLOAT\nElementDataFile = %s.dat\n' % name)
mhd('fixed', a)
tc = cls(a); out = open('elastix.txt', 'w')
for case in ('bump6', 'bump15', 'remap6', 'affine'):
    src = np.fromfile(case + '.raw').reshape(a.shape[::-1]).T
    mhd('moving_' + case, src)
    d = 'elx_' + case; os.makedirs(d, exist_ok=True)
    t0 = time.time()
    if subprocess.run(['elastix', '-threads', threads, '-f', 'fixed.mhd', '-m', 'moving_%s.mhd' % case, '-p', params_file,
                       '-out', d], capture_output=True).returncode != 0:
        continue
    seconds = time.time() - t0
    subprocess.run(['transformix', '-threads', threads, '-def', 'all', '-jac', 'all', '-tp', d + '/TransformParameters.0.txt',
                    '-out', d], capture_output=True)
    def field(name):
        return os.path.join(d, re.search(r'ElementDataFile = (\S+)', open(d + '/' + name + '.mhd').read()).group(1))
    f = np.fromfile(field('deformationField'), np.float32).reshape(a.shape[::-1] + (3,)).transpose(3, 2, 1, 0)
    jac = np.fromfile(field('spatialJacobian'), np.float32).reshape(a.shape[::-1]).T
    u = np.fromfile(case + '_truth.raw').reshape(a.shape[::-1] + (3,)).transpose(3, 2, 1, 0)
    e = np.sqrt(((f - u) ** 2).sum(0))[brain]
    sc = np.fromfile(case + '_classes.raw', np.uint8).reshape(a.shape[::-1]).T
    ix = [np.clip(np.rint(gg + f[i] / sp), 0, a.shape[i] - 1).astype(int)
          for i, gg in enumerate(np.meshgrid(*[np.arange(n) for n in a.shape], indexing='ij'))]
    carried = sc[ix[0], ix[1], ix[2]]
    dice = np.mean([2 * np.sum((tc == k) & (carried == k) & brain) / (np.sum((tc == k) & brain) + np.sum((carried == k) & brain))
                    for k in range(3)])
    out.write('%s %.6f %.6f %.6f %.6f %.3f\n' % (case, e.mean(), np.quantile(e, 0.95), dice, jac[brain].min(), seconds))
    out.flush()
)PY";

std::string g_dir;
bool g_ready = false;
bool g_keep = false;
DIM3D g_dims;

size_t voxelCount() { return size_t(g_dims.w) * g_dims.h * g_dims.d; }

template <class T>
std::vector<T> readRaw(const std::string& name, size_t n) {
  std::ifstream f(g_dir + "/" + name, std::ios::binary);
  std::vector<T> v(n);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T)));
  return f ? v : std::vector<T>();
}

std::unique_ptr<CVol> loadVolume(const std::string& name) {
  const auto v = readRaw<double>(name, voxelCount());
  if (v.empty()) return nullptr;
  std::unique_ptr<CVol> vol(new CVol);
  vol->frame = VA_CreateVol(v.data(), 64, g_dims.w, g_dims.h, g_dims.d, 1);
  vol->spc = SPC{kSp, kSp, kSp};
  return vol;
}

struct Figures {
  double mean = 0, p95 = 0, dice = 0, minJacobian = 0, seconds = 0;
};

std::map<std::string, Figures> elastixFigures() {
  std::ifstream f(g_dir + "/elastix.txt");
  std::map<std::string, Figures> m;
  std::string k;
  Figures e;
  while (f >> k >> e.mean >> e.p95 >> e.dice >> e.minJacobian >> e.seconds) m[k] = e;
  return m;
}

// The figures of a target -> source flow field (target voxels) and its Jacobian map.
Figures evaluate(const DPOINT3D* flow, const double* jacobian, const std::string& pair) {
  const size_t n = voxelCount();
  const auto u = readRaw<double>(pair + "_truth.raw", n * 3);
  const auto brain = readRaw<uint8_t>("brain.raw", n);
  const auto tc = readRaw<uint8_t>("target_classes.raw", n);
  const auto sc = readRaw<uint8_t>(pair + "_classes.raw", n);
  Figures r;
  if (u.empty() || brain.empty() || tc.empty() || sc.empty()) return r;
  std::vector<double> e;
  double inter[3] = {0, 0, 0}, sa[3] = {0, 0, 0}, sb[3] = {0, 0, 0};
  r.minJacobian = 1e300;
  for (int z = 0; z < g_dims.d; ++z)
    for (int y = 0; y < g_dims.h; ++y)
      for (int x = 0; x < g_dims.w; ++x) {
        const size_t i = (size_t(z) * g_dims.h + y) * g_dims.w + x;
        if (!brain[i]) continue;
        e.push_back(std::hypot(flow[i].x * kSp - u[3 * i], flow[i].y * kSp - u[3 * i + 1], flow[i].z * kSp - u[3 * i + 2]));
        r.minJacobian = std::min(r.minJacobian, jacobian[i]);
        const int sx = std::clamp(int(std::lround(x + flow[i].x)), 0, g_dims.w - 1);
        const int sy = std::clamp(int(std::lround(y + flow[i].y)), 0, g_dims.h - 1);
        const int sz = std::clamp(int(std::lround(z + flow[i].z)), 0, g_dims.d - 1);
        const int a = tc[i], b = sc[(size_t(sz) * g_dims.h + sy) * g_dims.w + sx];
        sa[a] += 1;
        sb[b] += 1;
        if (a == b) inter[a] += 1;
      }
  for (double v : e) r.mean += v;
  r.mean /= double(e.size());
  std::sort(e.begin(), e.end());
  r.p95 = e[size_t(0.95 * double(e.size() - 1) + 0.5)];
  for (int k = 0; k < 3; ++k) r.dice += 2 * inter[k] / (sa[k] + sb[k]) / 3;
  return r;
}

// The mean error of no registration at all (the true displacement's length) inside the brain.
double unregisteredMean(const std::string& pair) {
  const size_t n = voxelCount();
  const auto u = readRaw<double>(pair + "_truth.raw", n * 3);
  const auto brain = readRaw<uint8_t>("brain.raw", n);
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i)
    if (brain[i]) sum += std::hypot(u[3 * i], u[3 * i + 1], u[3 * i + 2]), ++count;
  return sum / double(count);
}

// The record that the menu row passes to its operation.
const VA_FLEXR3D* menuRecord() {
  const int id = twk::optest::rowId("Register", "FLEXR 3D  : Large Deformation 3D Registration");
  const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
  if (!row) return nullptr;
  for (const TW_COMMAND_ARG& arg : TW_RowArguments(row))
    if (arg.kind == TW_COMMAND_ARG::Kind::Record)
      return static_cast<const VA_FLEXR3D*>(TW_FindPreset(arg.text.c_str(), typeid(VA_FLEXR3D)));
  return nullptr;
}

// FLEXR on a pair with a record, on the test's threads.
Figures runFlexr(const VA_FLEXR3D& record, const std::string& pair, bool* ok) {
  auto target = loadVolume("target.raw"), source = loadVolume(pair + ".raw");
  *ok = false;
  if (!target || !source) return {};
  DPOINT3D* flow = nullptr;
  double* jacobian = nullptr;
  tbb::task_arena arena(kThreads);
  const auto t0 = std::chrono::steady_clock::now();
  arena.execute([&] {
    *ok = VA_FLEXRturbo(&record, source.get(), nullptr, target.get(), nullptr, nullptr, &flow, nullptr, nullptr,
                        &jacobian, true, false);
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Figures f;
  if (*ok) f = evaluate(flow, jacobian, pair);
  f.seconds = seconds;
  pf_free(&flow);
  pf_free(&jacobian);
  return f;
}

class FlexrAccuracy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_ready) return;
    // TWK_FLEXR_ACCURACY_DIR keeps the pairs and elastix's figures in a folder of one's own
    // between runs (made when it holds none).
    if (const char* keep = std::getenv("TWK_FLEXR_ACCURACY_DIR")) {
      g_dir = keep;
      g_keep = true;
      std::filesystem::create_directories(g_dir);
    } else {
      char tmpl[] = "/tmp/twk_flexr_accuracy_XXXXXX";
      g_dir = ::mkdtemp(tmpl);
    }
    if (!g_keep || !std::filesystem::exists(g_dir + "/elastix.txt")) {
      const std::string script = "import os, sys\nos.chdir('" + g_dir + "')\nsys.argv = ['', '" + TWK_BENCH_DIR +
                                 "/elastix_bspline_mattes.txt', '" + std::to_string(kThreads) + "']\n" + kScript;
      std::string out;
      if (!twk::test::runPython(script, &out)) {
        std::fprintf(stderr, "%s\n", out.c_str());
        return;
      }
    }
    std::ifstream dims(g_dir + "/dims.txt");
    if (!(dims >> g_dims.w >> g_dims.h >> g_dims.d)) return;
    g_dims.t = 1;
    g_ready = true;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!g_dir.empty() && !g_keep) std::filesystem::remove_all(g_dir, ignored);
    g_dir.clear();
    g_ready = false;
  }
  void SetUp() override {
    ASSERT_TRUE(g_ready) << "the fixture script failed";
    TW_InitFlexrDefaults();
  }
  twk::ScriptedUi ui_;
  twk::ScopedUi installed_{ui_};
};

// The menu preset (cross correlation) on the three pairs of one contrast and "Mutual Info" chosen
// in the dialog on the remapped one come within 1.2 times elastix's mean error (plus 0.02 mm) and
// 1.3 times its 95th percentile, carry the classes as well (Dice at most 0.005 lower) and never
// fold inside the brain.
TEST_F(FlexrAccuracy, MenuPresetComesNearElastixOnEveryPair) {
  const VA_FLEXR3D* preset = menuRecord();
  ASSERT_NE(preset, nullptr);
  const auto elx = elastixFigures();
  struct Case {
    const char* pair;
    int listPosition;  // of the measure in the dialog's list; -1: the preset's own
  } cases[] = {{"bump6", -1}, {"bump15", -1}, {"affine", -1}, {"remap6", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    VA_FLEXR3D record = *preset;
    if (c.listPosition >= 0) record.measure = VA_FLEXR_GetMeasure(c.listPosition);
    bool ok = false;
    const Figures f = runFlexr(record, c.pair, &ok);
    ASSERT_TRUE(ok) << (ui_.messages.empty() ? std::string() : ui_.lastMessage().toUtf8());
    ASSERT_TRUE(elx.count(c.pair)) << "elastix did not run";
    const Figures& x = elx.at(c.pair);
    std::printf("%-7s FLEXR (measure %d): mean %.3f p95 %.3f Dice %.4f min J %.3f, %.1f s; "
                "elastix: mean %.3f p95 %.3f Dice %.4f min J %.3f, %.1f s\n",
                c.pair, record.measure, f.mean, f.p95, f.dice, f.minJacobian, f.seconds, x.mean, x.p95, x.dice,
                x.minJacobian, x.seconds);
    EXPECT_LE(f.mean, 1.2 * x.mean + 0.02);
    EXPECT_LE(f.p95, 1.3 * x.p95);
    EXPECT_GE(f.dice, x.dice - 0.005);
    EXPECT_GT(f.minJacobian, 0.0);
  }
}

// Cross correlation with "Same modality" on the remapped pair is the wrong choice, but the field it
// gives is no worse than none and does not fold.
TEST_F(FlexrAccuracy, SameModalityCrossCorrelationOnARemapIsNoWorseThanNone) {
  const VA_FLEXR3D* preset = menuRecord();
  ASSERT_NE(preset, nullptr);
  bool ok = false;
  const Figures f = runFlexr(*preset, "remap6", &ok);
  ASSERT_TRUE(ok);
  const double none = unregisteredMean("remap6");
  std::printf("remap6 FLEXR (cross correlation, same modality): mean %.3f p95 %.3f Dice %.4f min J %.3f; "
              "unregistered mean %.3f\n", f.mean, f.p95, f.dice, f.minJacobian, none);
  EXPECT_LE(f.mean, none);
  EXPECT_GT(f.minJacobian, 0.0);
}

// "Mutual Info" chosen in the dialog on the pairs of one contrast.
TEST_F(FlexrAccuracy, MutualInfoOnPairsOfOneContrast) {
  const VA_FLEXR3D* preset = menuRecord();
  ASSERT_NE(preset, nullptr);
  const auto elx = elastixFigures();
  for (const char* pair : {"bump6", "bump15", "affine"}) {
    SCOPED_TRACE(pair);
    VA_FLEXR3D record = *preset;
    record.measure = VA_FLEXR_GetMeasure(0);
    bool ok = false;
    const Figures f = runFlexr(record, pair, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(elx.count(pair)) << "elastix did not run";
    const Figures& x = elx.at(pair);
    std::printf("%-7s FLEXR (Mutual Info): mean %.3f p95 %.3f Dice %.4f min J %.3f, %.1f s; elastix: mean %.3f p95 %.3f "
                "Dice %.4f\n", pair, f.mean, f.p95, f.dice, f.minJacobian, f.seconds, x.mean, x.p95, x.dice);
    EXPECT_LE(f.mean, 1.2 * x.mean + 0.02);
    EXPECT_LE(f.p95, 1.3 * x.p95);
    EXPECT_GE(f.dice, x.dice - 0.005);
    EXPECT_GT(f.minJacobian, 0.0);
  }
}

}  // namespace
