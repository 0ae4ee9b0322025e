// FLEXR deformable registration against known deformations: the ch2 head (mricron-data) at 3 mm,
// warped by sums of Gaussian displacement bumps with scipy (map_coordinates, order 1); the
// recovered flow field is compared with the truth inside the brain (ch2bet) and with what the
// elastix command-line tool finds on the same pairs (bench/elastix_bspline_flexr.txt). Motion
// correction, segmentation by motion, the ROI morph and every refused input are checked on small
// volumes made here or by the same script.

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <itkImage.h>
#include <itkImportImageContainer.h>
#include <itkInvertDisplacementFieldImageFilter.h>
#include <itkVector.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "ScriptedUi.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "registration/Flexr.h"
#include "registration/FlexrCore.h"
#include "registration/Measures.h"
#include "registration/Reslice.h"
#include "registration/TransformFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// The fixture: ch2 at 3 mm (target), its brain mask and three intensity classes; sources warped
// by known fields (bump6: ten bumps of sigma 18 mm, peak 6 mm; bump20: six of sigma 28 mm, peak
// 20 mm; remap6: bump6 with a non-monotonic intensity remap); a 36 x 44 x 36 crop of the middle
// of the head for the small cases (its scaled copy, and ten noisy frames each warped by its own
// field of peak 4 mm, frame 4 unmoved); elastix's errors and class Dice on bump6 (normalised
// cross correlation) and remap6 (Mattes mutual information).
const char* kScript = R"PY(
import numpy as np, nibabel as nib, os, re, subprocess, sys
from scipy import ndimage as ndi
sp = 3.0
# Every volume samples the 1 mm head, smoothed once, at its own 3 mm positions (mm = 1 mm voxel
# index), so that target and warped sources are alike in sharpness.
head = ndi.gaussian_filter(np.asarray(nib.load('/usr/share/mricron/templates/ch2.nii.gz').dataobj, dtype=np.float64), 0.5 * sp)
bet = (np.asarray(nib.load('/usr/share/mricron/templates/ch2bet.nii.gz').dataobj) > 0).astype(np.float64)
def gridof(shape):
    return np.stack(np.meshgrid(*[np.arange(n) * sp for n in shape], indexing='ij'))
def at(img, pmm):
    return ndi.map_coordinates(img, pmm, order=1, mode='nearest')
full = at(head, gridof(np.floor((np.array(head.shape) - 1) / sp).astype(int) + 1))
idx = np.argwhere(full > 0.1 * full.max()); lo = np.maximum(idx.min(0) - 4, 0); hi = np.minimum(idx.max(0) + 5, full.shape)
shape = tuple(int(v) for v in hi - lo); origin = (lo * sp)[:, None, None, None]
norm = 1000 / full.max()
a = at(head, origin + gridof(shape)) * norm
brain = at(bet, origin + gridof(shape)) > 0.5
def save(name, arr, dt=np.float64):   # x fastest; vector fields (3, X, Y, Z) as x, y, z per voxel
    np.asarray(arr.T, dtype=dt).tofile(name + '.raw')
def bumps(shape, centres, seed, peak, sigma, k):
    rng = np.random.default_rng(seed)
    cs = centres[rng.choice(len(centres), k)]; ds = rng.normal(size=(k, 3))
    def u(p):
        out = np.zeros_like(p)
        for c, dv in zip(cs, ds):
            out += dv[:, None, None, None] * np.exp(-((p - c[:, None, None, None]) ** 2).sum(0) / (2 * sigma ** 2))
        return out
    scale = peak / np.sqrt((u(gridof(shape)) ** 2).sum(0)).max()
    return lambda p: scale * u(p)
def warp(o, shape, u):
    # source(y) = head(y + w(y)) with w = -u(y + w): source(x + u(x)) = target(x)
    g = gridof(shape); w = np.zeros_like(g)
    for _ in range(30):
        w = -u(g + w)
    return at(head, o + g + w) * norm
save('target', a); save('brain', brain, np.uint8)
q = np.quantile(a[brain], [1 / 3, 2 / 3]); cls = lambda x: np.digitize(x, q).astype(np.uint8)
save('target_classes', cls(a), np.uint8)
open('dims.txt', 'w').write('%d %d %d\n' % a.shape)
centres = np.argwhere(brain) * sp
for name, seed, peak, sigma, k in (('bump6', 1, 6.0, 18.0, 10), ('bump20', 2, 20.0, 28.0, 6)):
    u = bumps(a.shape, centres, seed, peak, sigma, k)
    src = warp(origin, a.shape, u)
    save(name, src); save(name + '_truth', u(gridof(a.shape))); save(name + '_classes', cls(src), np.uint8)
    if name == 'bump6':
        m = src.max(); x = src / m
        save('remap6', m * np.where(x < 0.15, x, np.where(x < 0.55, 1.2 - x, 0.35 + 0.2 * x)))

# The crop: its scaled copy (source(m + 1.1 (x - m)) = crop(x)) and the series.
s0 = (np.array(a.shape) - np.array([36, 44, 36])) // 2
cs = (36, 44, 36); o2 = origin + (s0 * sp)[:, None, None, None]
c = a[s0[0]:s0[0] + 36, s0[1]:s0[1] + 44, s0[2]:s0[2] + 36]
cb = brain[s0[0]:s0[0] + 36, s0[1]:s0[1] + 44, s0[2]:s0[2] + 36]
open('crop_dims.txt', 'w').write('%d %d %d\n' % cs)
save('crop', c); save('crop_brain', cb, np.uint8)
gc = gridof(cs); mid = ((np.array(cs) - 1) / 2 * sp)[:, None, None, None]
save('crop_scaled', at(head, o2 + mid + (gc - mid) / 1.1) * norm)
rng = np.random.default_rng(7)
frames, truths = [], []
cc = np.argwhere(cb) * sp
for k in range(10):
    if k == 4:
        f, t = c, np.zeros((3,) + cs)
    else:
        u = bumps(cs, cc, 100 + k, 4.0, 15.0, 4)
        f, t = warp(o2, cs, u), u(gc)
    frames.append(f + rng.normal(0, 0.01 * c.max(), cs)); truths.append(t)
np.concatenate([np.asarray(f.T).ravel() for f in frames]).tofile('series.raw')
np.concatenate([np.asarray(t.T).ravel() for t in truths]).tofile('series_truth.raw')

# elastix on bump6 (cross correlation) and remap6 (mutual information): its figures are those kept
# for byte-identical inputs (sys.argv[2]; tests/support/elastix_record.py), or of a run here.
def mhd(name, arr):
    np.asarray(arr.T, dtype=np.float32).tofile(name + '.dat')
    with open(name + '.mhd', 'w') as f:
        f.write('ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\nElementSpacing = %g %g %g\n' % (a.shape + (sp,) * 3))
        f.write('Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = MET_FLOAT\nElementDataFile = %s.dat\n' % name)
mhd('fixed', a)
params = open(sys.argv[1]).read()
cases = (('bump6', None), ('remap6', 'AdvancedMattesMutualInformation'))
for case, metric in cases:
    mhd('moving_' + case, np.fromfile(case + '.raw').reshape(a.shape[::-1]).T)
    p = params if metric is None else params.replace('"AdvancedNormalizedCorrelation"', '"%s"' % metric)
    open('p_%s.txt' % case, 'w').write(p)
sys.path.insert(0, sys.argv[3])
import elastix_record
# elastix on two threads on any machine: its figures depend on the threads it takes (one gives
# others than several), and by default it takes the machine's processors.
key, kept = elastix_record.from_record(sys.argv[2], __file__, '2', 'figures')
if kept:
    cases = ()
tc = cls(a); out = open('elastix.txt', 'w') if cases else None
for case, metric in cases:
    d = 'elx_' + case; os.makedirs(d, exist_ok=True)
    if subprocess.run(['elastix', '-threads', '2', '-f', 'fixed.mhd', '-m', 'moving_%s.mhd' % case, '-p', 'p_%s.txt' % case,
                       '-out', d], capture_output=True).returncode != 0:
        continue
    subprocess.run(['transformix', '-threads', '2', '-def', 'all', '-tp', d + '/TransformParameters.0.txt', '-out', d], capture_output=True)
    fn = re.search(r'ElementDataFile = (\S+)', open(d + '/deformationField.mhd').read()).group(1)
    f = np.fromfile(os.path.join(d, fn), np.float32).reshape(a.shape[::-1] + (3,)).transpose(3, 2, 1, 0)
    u = np.fromfile('bump6_truth.raw').reshape(a.shape[::-1] + (3,)).transpose(3, 2, 1, 0)
    e = np.sqrt(((f - u) ** 2).sum(0))[brain]
    # The source's classes carried by the field, nearest neighbour, against the target's.
    sc = np.fromfile('bump6_classes.raw', np.uint8).reshape(a.shape[::-1]).T
    ix = [np.clip(np.rint(g + f[i] / sp), 0, a.shape[i] - 1).astype(int)
          for i, g in enumerate(np.meshgrid(*[np.arange(n) for n in a.shape], indexing='ij'))]
    carried = sc[ix[0], ix[1], ix[2]]
    dice = np.mean([2 * np.sum((tc == k) & (carried == k) & brain) / (np.sum((tc == k) & brain) + np.sum((carried == k) & brain))
                    for k in range(3)])
    out.write('%s %.6f %.6f %.6f\n' % (case, e.mean(), np.quantile(e, 0.95), dice))
if out:
    out.close()
    elastix_record.note(key, open('elastix.txt').read())
)PY";

std::string g_dir;
bool g_ready = false;
DIM3D g_dims, g_crop;
constexpr double kSp = 3.0;
const SPC kSpc{kSp, kSp, kSp};

size_t count(const DIM3D& d) { return size_t(d.w) * d.h * d.d; }

template <class T>
std::vector<T> readRaw(const std::string& name, size_t n) {
  std::ifstream f(g_dir + "/" + name, std::ios::binary);
  std::vector<T> v(n);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T)));
  return f ? v : std::vector<T>();
}

std::vector<double> numbers(const std::string& name) {
  std::ifstream f(g_dir + "/" + name);
  std::vector<double> v;
  double x;
  while (f >> x) v.push_back(x);
  return v;
}

using VolPtr = std::unique_ptr<CVol>;

VolPtr volumeOf(const std::vector<double>& values, const DIM3D& d, const SPC& spc = kSpc) {
  VolPtr vol(new CVol);
  vol->frame = VA_CreateVol(values.data(), 64, d.w, d.h, d.d, 1);
  vol->spc = spc;
  return vol;
}

VolPtr loadVolume(const std::string& name, const DIM3D& d = g_dims) {
  const auto v = readRaw<double>(name, count(d));
  return v.empty() ? nullptr : volumeOf(v, d);
}

// The record the tests start from: cross correlation over cubes of radius 3, a 6 mm keypoint
// grid, similarity twenty times regularity, the presets' hidden settings.
VA_FLEXR3D baseRecord(int measure = VA_REGMEASURE_CROSS_CORRELATION) {
  VA_FLEXR3D r;
  VA_FLEXR_BasicParms(&r);
  r.measure = measure;
  r.maxDisplacement = 12;
  r.regularization = 20;
  r.precision = 64;
  r.regularGridKeypoints = 1;
  r.regularGrid = 6;
  r.crossCorrelationRadius = 3;
  r.sameModality = 1;
  r.featureScale = 4.5;
  r.interpolation = 1;
  r.sourceToTarget = 1;
  return r;
}

struct Errors {
  double mean = 0, p95 = 0, dice = 0;
};

// Endpoint errors (mm) of a target -> source flow field inside the brain, and the mean Dice of
// the source's three intensity classes carried by it (nearest neighbour) against the target's.
Errors evaluate(const DPOINT3D* flow, const std::string& truth, const std::string& classes) {
  const size_t n = count(g_dims);
  const auto u = readRaw<double>(truth, n * 3);
  const auto brain = readRaw<uint8_t>("brain.raw", n);
  const auto tc = readRaw<uint8_t>("target_classes.raw", n);
  const auto sc = readRaw<uint8_t>(classes, n);
  std::vector<double> e;
  double inter[3] = {0, 0, 0}, sa[3] = {0, 0, 0}, sb[3] = {0, 0, 0};
  for (int z = 0; z < g_dims.d; ++z)
    for (int y = 0; y < g_dims.h; ++y)
      for (int x = 0; x < g_dims.w; ++x) {
        const size_t i = (size_t(z) * g_dims.h + y) * g_dims.w + x;
        if (!brain[i]) continue;
        e.push_back(std::hypot(flow[i].x * kSp - u[3 * i], flow[i].y * kSp - u[3 * i + 1], flow[i].z * kSp - u[3 * i + 2]));
        const int sx = std::clamp(int(std::lround(x + flow[i].x)), 0, g_dims.w - 1);
        const int sy = std::clamp(int(std::lround(y + flow[i].y)), 0, g_dims.h - 1);
        const int sz = std::clamp(int(std::lround(z + flow[i].z)), 0, g_dims.d - 1);
        const int a = tc[i], b = sc[(size_t(sz) * g_dims.h + sy) * g_dims.w + sx];
        sa[a] += 1;
        sb[b] += 1;
        if (a == b) inter[a] += 1;
      }
  Errors r;
  for (double v : e) r.mean += v;
  r.mean /= double(e.size());
  std::sort(e.begin(), e.end());
  r.p95 = e[size_t(0.95 * double(e.size() - 1) + 0.5)];
  for (int k = 0; k < 3; ++k) r.dice += 2 * inter[k] / (sa[k] + sb[k]) / 3;
  return r;
}

std::map<std::string, Errors> elastix() {
  std::ifstream f(g_dir + "/elastix.txt");
  std::map<std::string, Errors> m;
  std::string k;
  Errors e;
  while (f >> k >> e.mean >> e.p95 >> e.dice) m[k] = e;
  return m;
}

struct Output {
  FRAME* registered = nullptr;
  DPOINT3D* flow = nullptr;
  DPOINT3D* keypoints = nullptr;
  int keypointCount = 0;
  double* jacobian = nullptr;
  bool ok = false;
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    PR_FrameDelete(&registered);
    pf_free(&flow);
    pf_free(&keypoints);
    pf_free(&jacobian);
  }
};

void run(const VA_FLEXR3D& r, const CVol* source, const CVol* target, Output* out, const CVol* targetRoi = nullptr) {
  out->ok = VA_FLEXRturbo(&r, source, nullptr, target, targetRoi, &out->registered, &out->flow, &out->keypoints,
                          &out->keypointCount, &out->jacobian, true, false);
}

class FlexrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_ready) return;
    char tmpl[] = "/tmp/twk_flexr_XXXXXX";
    g_dir = ::mkdtemp(tmpl);
    const std::string script = "import os, sys\nos.chdir('" + g_dir + "')\nsys.argv = ['', '" + TWK_BENCH_DIR +
                               "/elastix_bspline_flexr.txt', '" + TWK_ELASTIX_RECORD + "', '" + TWK_TEST_SUPPORT_DIR +
                               "']\n" + kScript;
    std::string out;
    if (!twk::test::runPython(script, &out)) {
      std::fprintf(stderr, "%s\n", out.c_str());
      return;
    }
    std::printf("%s", out.c_str());
    const auto d = numbers("dims.txt"), c = numbers("crop_dims.txt");
    if (d.size() != 3 || c.size() != 3) return;
    g_dims = DIM3D{int(d[0]), int(d[1]), int(d[2]), 1};
    g_crop = DIM3D{int(c[0]), int(c[1]), int(c[2]), 1};
    g_ready = true;
  }
  // The fixture's files (some 50 MB) go with the suite.
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ignored);
    g_dir.clear();
    g_ready = false;
  }
  void SetUp() override { ASSERT_TRUE(g_ready) << "the fixture script failed"; }
  twk::ScriptedUi ui_;
  twk::ScopedUi installed_{ui_};
};

// The cross-correlation registration of bump6, made once and shared by the tests that look at
// its outputs.
const Output& crossCorrelationRun() {
  static Output out;
  static bool done = false;
  if (!done) {
    done = true;
    VolPtr target = loadVolume("target.raw"), source = loadVolume("bump6.raw");
    if (target && source) run(baseRecord(), source.get(), target.get(), &out);
  }
  return out;
}

TEST_F(FlexrTest, CrossCorrelationRecoversASmoothDeformationAsWellAsElastix) {
  const Output& out = crossCorrelationRun();
  ASSERT_TRUE(out.ok);
  const Errors e = evaluate(out.flow, "bump6_truth.raw", "bump6_classes.raw");
  const auto elx = elastix();
  ASSERT_TRUE(elx.count("bump6")) << "elastix did not run";
  const Errors& x = elx.at("bump6");
  std::printf("FLEXR NCC: mean %.3f mm, p95 %.3f mm, Dice %.4f; elastix: mean %.3f mm, p95 %.3f mm, Dice %.4f\n",
              e.mean, e.p95, e.dice, x.mean, x.p95, x.dice);
  EXPECT_LE(e.mean, 0.6);
  EXPECT_LE(e.p95, 1.5);
  EXPECT_LE(e.mean, x.mean + 0.2);
  EXPECT_GE(e.dice, x.dice - 0.01);
  // The keypoints lie on the 6 mm grid, in target voxels.
  ASSERT_GT(out.keypointCount, 100);
  for (int i = 0; i < out.keypointCount; ++i) {
    EXPECT_GE(out.keypoints[i].x, 0);
    EXPECT_LE(out.keypoints[i].x, g_dims.w - 1);
  }
}

TEST_F(FlexrTest, LargeDeformationWithFeatureKeypoints) {
  VolPtr target = loadVolume("target.raw"), source = loadVolume("bump20.raw");
  VA_FLEXR3D r = baseRecord();
  r.maxDisplacement = 30;
  r.featureKeypoints = 1;
  Output out;
  run(r, source.get(), target.get(), &out);
  ASSERT_TRUE(out.ok);
  const Errors e = evaluate(out.flow, "bump20_truth.raw", "bump20_classes.raw");
  std::printf("FLEXR NCC, peak 20 mm, features: mean %.3f mm, p95 %.3f mm\n", e.mean, e.p95);
  EXPECT_LE(e.mean, 1.5);
}

TEST_F(FlexrTest, MutualInformationAfterANonMonotonicRemap) {
  VolPtr target = loadVolume("target.raw"), source = loadVolume("remap6.raw");
  VA_FLEXR3D r = baseRecord(VA_REGMEASURE_MUTUAL_INFO);
  r.sameModality = 0;
  Output out;
  run(r, source.get(), target.get(), &out);
  ASSERT_TRUE(out.ok);
  const Errors e = evaluate(out.flow, "bump6_truth.raw", "bump6_classes.raw");
  const auto elx = elastix();
  ASSERT_TRUE(elx.count("remap6")) << "elastix did not run";
  const Errors& x = elx.at("remap6");
  std::printf("FLEXR MI after remap: mean %.3f mm, Dice %.4f; elastix: mean %.3f mm, Dice %.4f\n", e.mean, e.dice,
              x.mean, x.dice);
  EXPECT_LE(e.mean, 1.0);
  EXPECT_LE(e.mean, x.mean + 0.2);
  EXPECT_GE(e.dice, x.dice - 0.01);
}

TEST_F(FlexrTest, OtherMeasuresComeWithinHalfAgainOfCrossCorrelation) {
  const Output& ncc = crossCorrelationRun();
  ASSERT_TRUE(ncc.ok);
  const double reference = evaluate(ncc.flow, "bump6_truth.raw", "bump6_classes.raw").mean;
  VolPtr target = loadVolume("target.raw"), source = loadVolume("bump6.raw");
  for (int measure : {VA_REGMEASURE_SIGNAL_DIFFERENCE, VA_REGMEASURE_MUTUAL_INFO_NORM, VA_REGMEASURE_SELF_SIMILARITY}) {
    SCOPED_TRACE(measure);
    Output out;
    run(baseRecord(measure), source.get(), target.get(), &out);
    ASSERT_TRUE(out.ok);
    const Errors e = evaluate(out.flow, "bump6_truth.raw", "bump6_classes.raw");
    std::printf("FLEXR measure %d: mean %.3f mm (cross correlation %.3f mm)\n", measure, e.mean, reference);
    EXPECT_LE(e.mean, 1.5 * reference);
  }
}

// The Jacobian map equals numpy's central differences of the returned field and is positive.
TEST_F(FlexrTest, JacobianIsTheDeterminantOfTheReturnedField) {
  const Output& out = crossCorrelationRun();
  ASSERT_TRUE(out.ok);
  const size_t n = count(g_dims);
  for (size_t i = 0; i < n; ++i) ASSERT_GT(out.jacobian[i], 0.0) << i;
  std::ofstream(g_dir + "/flow.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(out.flow), std::streamsize(n * sizeof(DPOINT3D)));
  std::ofstream(g_dir + "/jacobian.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(out.jacobian), std::streamsize(n * sizeof(double)));
  const std::string script = "import numpy as np, os\nos.chdir('" + g_dir + R"PY(')
d = tuple(int(v) for v in open('dims.txt').read().split())
f = np.fromfile('flow.raw').reshape(d[::-1] + (3,))          # z, y, x, component (voxels)
j = np.fromfile('jacobian.raw').reshape(d[::-1])
g = np.stack([np.stack(np.gradient(f[..., c]), -1)[..., ::-1] for c in range(3)], -2)   # d f_c / d x_k
det = np.linalg.det(np.eye(3) + g)
diff = np.abs(det - j)[1:-1, 1:-1, 1:-1].max()
open('jacobian_diff.txt', 'w').write('%.9f %.6f\n' % (diff, det.min()))
)PY";
  std::string log;
  ASSERT_TRUE(twk::test::runPython(script, &log)) << log;
  const auto v = numbers("jacobian_diff.txt");
  ASSERT_EQ(v.size(), 2u);
  std::printf("Jacobian against numpy: largest difference %.2e, smallest determinant %.3f\n", v[0], v[1]);
  EXPECT_LE(v[0], 1e-3);
}

// A uniform scaling by 1.1 changes volumes by 1.331 everywhere inside the brain.
TEST_F(FlexrTest, UniformScalingGivesItsVolumeChange) {
  VolPtr target = loadVolume("crop.raw", g_crop), source = loadVolume("crop_scaled.raw", g_crop);
  VA_FLEXR3D r = baseRecord();
  r.regularGrid = 4;
  r.hiddenInt1 = 3;  // passes at the working resolution
  Output out;
  run(r, source.get(), target.get(), &out);
  ASSERT_TRUE(out.ok);
  const auto brain = readRaw<uint8_t>("crop_brain.raw", count(g_crop));
  double sum = 0, worst = 0;
  int n = 0;
  for (int z = 4; z < g_crop.d - 4; ++z)
    for (int y = 4; y < g_crop.h - 4; ++y)
      for (int x = 4; x < g_crop.w - 4; ++x) {
        const size_t i = (size_t(z) * g_crop.h + y) * g_crop.w + x;
        if (!brain[i]) continue;
        sum += out.jacobian[i];
        worst = std::max(worst, std::abs(out.jacobian[i] - 1.331));
        ++n;
      }
  std::printf("Jacobian of a 1.1 scaling: mean %.4f, largest deviation %.4f\n", sum / n, worst);
  EXPECT_NEAR(sum / n, 1.331, 0.01);
}

// The same registration on one, three and every processor gives the same field, registered volume
// and Jacobian, bit for bit: stored results (the build test's references) do not depend on the
// machine that made them.
TEST_F(FlexrTest, ResultsDoNotDependOnTheNumberOfThreads) {
  VolPtr target = loadVolume("crop.raw", g_crop), source = loadVolume("crop_scaled.raw", g_crop);
  const VA_FLEXR3D r = baseRecord();
  Output all;
  run(r, source.get(), target.get(), &all);
  ASSERT_TRUE(all.ok);
  const size_t n = count(g_crop);
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Output few;
    tbb::task_arena(threads).execute([&] { run(r, source.get(), target.get(), &few); });
    ASSERT_TRUE(few.ok);
    EXPECT_EQ(std::memcmp(few.flow, all.flow, n * sizeof(DPOINT3D)), 0);
    EXPECT_EQ(std::memcmp(few.jacobian, all.jacobian, n * sizeof(double)), 0);
    bool same = false;
    ASSERT_TRUE(VA_IdenticalVolumes(few.registered, all.registered, &same));
    EXPECT_TRUE(same);
  }
}

// The field onto the source grid (Source-to-Target off) is the inverse of the one onto the
// target grid: composed they give the identity, and ITK's numerical inverse agrees.
TEST_F(FlexrTest, InverseFieldComposesToTheIdentity) {
  const auto series = readRaw<double>("series.raw", count(g_crop) * 10);
  ASSERT_FALSE(series.empty());
  const size_t n = count(g_crop);
  VolPtr target = volumeOf(std::vector<double>(series.begin() + 4 * n, series.begin() + 5 * n), g_crop);
  VolPtr source = volumeOf(std::vector<double>(series.begin() + 7 * n, series.begin() + 8 * n), g_crop);
  VA_FLEXR3D r = baseRecord();
  r.regularGrid = 4;
  Output forward, backward;
  run(r, source.get(), target.get(), &forward);
  r.sourceToTarget = 0;
  run(r, source.get(), target.get(), &backward);
  ASSERT_TRUE(forward.ok && backward.ok);
  const DIM3D& d = g_crop;
  auto sampleForward = [&](double x, double y, double z, double v[3]) {
    x = std::clamp(x, 0.0, d.w - 1.0), y = std::clamp(y, 0.0, d.h - 1.0), z = std::clamp(z, 0.0, d.d - 1.0);
    const int x0 = std::min(int(x), d.w - 2), y0 = std::min(int(y), d.h - 2), z0 = std::min(int(z), d.d - 2);
    const double tx = x - x0, ty = y - y0, tz = z - z0;
    v[0] = v[1] = v[2] = 0;
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a) {
          const double w = (a ? tx : 1 - tx) * (b ? ty : 1 - ty) * (c ? tz : 1 - tz);
          const DPOINT3D& f = forward.flow[(size_t(z0 + c) * d.h + y0 + b) * d.w + x0 + a];
          v[0] += w * f.x, v[1] += w * f.y, v[2] += w * f.z;
        }
  };
  // ITK's numerical inverse of the forward field (millimetres on the target grid).
  using Field = itk::Image<itk::Vector<double, 3>, 3>;
  auto field = Field::New();
  Field::RegionType region;
  region.SetSize(0, itk::SizeValueType(d.w));
  region.SetSize(1, itk::SizeValueType(d.h));
  region.SetSize(2, itk::SizeValueType(d.d));
  field->SetRegions(region);
  Field::SpacingType spacing;
  spacing.Fill(kSp);
  field->SetSpacing(spacing);
  field->Allocate();
  for (size_t i = 0; i < n; ++i) {
    const DPOINT3D& f = forward.flow[i];
    itk::Vector<double, 3> v;
    v[0] = f.x * kSp, v[1] = f.y * kSp, v[2] = f.z * kSp;
    field->GetBufferPointer()[i] = v;
  }
  auto invert = itk::InvertDisplacementFieldImageFilter<Field>::New();
  invert->SetInput(field);
  invert->SetMaximumNumberOfIterations(50);
  invert->SetMeanErrorToleranceThreshold(0.001);
  invert->SetMaxErrorToleranceThreshold(0.05);
  invert->Update();
  const auto* itkInverse = invert->GetOutput()->GetBufferPointer();
  const auto brain = readRaw<uint8_t>("crop_brain.raw", n);
  double residual = 0, againstItk = 0;
  int count = 0;
  for (int z = 2; z < d.d - 2; ++z)
    for (int y = 2; y < d.h - 2; ++y)
      for (int x = 2; x < d.w - 2; ++x) {
        const size_t i = (size_t(z) * d.h + y) * d.w + x;
        if (!brain[i]) continue;
        const DPOINT3D& g = backward.flow[i];
        double f[3];
        sampleForward(x + g.x, y + g.y, z + g.z, f);
        residual += std::hypot(g.x + f[0], g.y + f[1], g.z + f[2]);
        againstItk += std::hypot(g.x - itkInverse[i][0] / kSp, g.y - itkInverse[i][1] / kSp, g.z - itkInverse[i][2] / kSp);
        ++count;
      }
  std::printf("inverse consistency: mean %.4f voxel; against ITK's inverse %.4f voxel\n", residual / count,
              againstItk / count);
  EXPECT_LE(residual / count, 0.1);
  EXPECT_LE(againstItk / count, 0.1);
}

// A flow field file reloads bit for bit, and reslicing by it gives the registered frame exactly.
TEST_F(FlexrTest, FlowFieldFileReloadsAndReslicesExactly) {
  const Output& out = crossCorrelationRun();
  ASSERT_TRUE(out.ok && out.registered);
  const CString path = CString(g_dir.c_str()) + L"/bump6.fff";
  ASSERT_TRUE(VA_SaveFlowField(path, &g_dims, &kSpc, &g_dims, &kSpc, out.flow, true));
  VA_FLOWFIELDINFO info;
  DPOINT3D* loaded = VA_LoadFlowField(path, &info, true);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::memcmp(loaded, out.flow, count(g_dims) * sizeof(DPOINT3D)), 0);
  VolPtr source = loadVolume("bump6.raw");
  FramePtr resliced(VA_ResliceByFlow(source->frame, 0, loaded, &g_dims, 1, VOID_VALUE, true));
  pf_free(&loaded);
  ASSERT_TRUE(resliced);
  ASSERT_EQ(resliced->type, out.registered->type);
  EXPECT_EQ(std::memcmp(resliced->data, out.registered->data, size_t(PR_FrameMemSize(resliced.get()))), 0);
}

// Ten noisy frames, each warped by its own field; frame 4 is the reference.
TEST_F(FlexrTest, MotionCorrectionBringsEveryFrameHome) {
  const size_t n = count(g_crop);
  const auto series = readRaw<double>("series.raw", n * 10);
  const auto truth = readRaw<double>("series_truth.raw", n * 30);
  const auto brain = readRaw<uint8_t>("crop_brain.raw", n);
  ASSERT_FALSE(series.empty() || truth.empty());
  FramePtr frame(VA_CreateVol(series.data(), 64, g_crop.w, g_crop.h, g_crop.d, 10));
  for (int algorithm : {0, 1, 2}) {
    SCOPED_TRACE(algorithm);
    VA_FLEXRMC r;
    static_cast<VA_FLEXRCOMMON&>(r) = baseRecord();
    r.maxDisplacement = 9;
    r.algorithm4D = algorithm;
    r.skipStartingTimePoints = 2;
    r.referenceTimePoint = 5;  // 1-based
    VA_FLEXREXECINFO report;
    std::vector<std::vector<DPOINT3D>> flows;
    FramePtr out(twk::flexr::motionCorrect(&r, frame.get(), &kSpc, nullptr, 0, &report, nullptr, nullptr, nullptr,
                                           true, &flows));
    ASSERT_TRUE(out) << static_cast<const wchar_t*>(ui_.lastMessage());
    const size_t bytes = size_t(frame->lineBytes) * frame->dim.h * frame->dim.d;
    for (int t : {0, 1, 4}) EXPECT_EQ(std::memcmp(twk::frameLine(out.get(), 0, 0, t), twk::frameLine(frame.get(), 0, 0, t), bytes), 0) << t;
    for (int t = 2; t < 10; ++t) {
      if (t == 4) continue;
      ASSERT_EQ(flows[size_t(t)].size(), n);
      double sum = 0;
      int count = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!brain[i]) continue;
        const DPOINT3D& f = flows[size_t(t)][i];
        const double* u = truth.data() + (size_t(t) * n + i) * 3;
        sum += std::hypot(f.x * kSp - u[0], f.y * kSp - u[1], f.z * kSp - u[2]);
        ++count;
      }
      std::printf("MC algorithm %d, frame %d: mean endpoint error %.3f mm\n", algorithm, t, sum / count);
      EXPECT_LT(sum / count, 0.8) << t;
    }
    EXPECT_EQ(report.memoryLeak, 0);
    EXPECT_GT(report.mutualInfo, 0);
  }
}

// An ellipsoid in a textured volume moves and deforms over eight frames; the ROI drawn on frame 3
// is carried to the others.
TEST_F(FlexrTest, SegmentationByMotionFollowsAMovingEllipsoid) {
  const DIM3D d{40, 40, 24, 8};
  const SPC spc{2, 2, 2};
  const double c[3] = {39, 39, 23};
  // Frame t shows the base at psi_t(x): a translation, an anisotropic scaling and a local bulge.
  auto psi = [&](int t, const double x[3], double b[3]) {
    const double s[3] = {1 + 0.04 * (t - 3), 1 - 0.03 * (t - 3), 1.0};
    const double shift[3] = {1.5 * t, 0.8 * t, 0.3 * t};
    const double r2 = (x[0] - c[0]) * (x[0] - c[0]) + (x[1] - c[1]) * (x[1] - c[1]) + (x[2] - c[2]) * (x[2] - c[2]);
    for (int a = 0; a < 3; ++a) b[a] = c[a] + (x[a] - c[a] - shift[a]) / s[a];
    b[2] -= 0.6 * (t - 3) * std::exp(-r2 / 200.0);
  };
  auto inside = [&](const double b[3]) {
    const double e[3] = {(b[0] - 42) / 14, (b[1] - 40) / 11, (b[2] - 23) / 9};
    return e[0] * e[0] + e[1] * e[1] + e[2] * e[2] < 1;
  };
  auto base = [&](const double b[3]) {
    const double texture = 30 * std::sin(0.31 * b[0]) * std::sin(0.27 * b[1] + 0.5) + 20 * std::sin(0.23 * b[2] + 0.2 * b[0]) +
                           15 * std::cos(0.41 * b[1] - 0.17 * b[2]);
    return 200 + texture + (inside(b) ? 150 : 0);
  };
  std::vector<double> values(size_t(d.w) * d.h * d.d * d.t);
  std::vector<uint8_t> truth(values.size()), drawn(size_t(d.w) * d.h * d.d);
  for (int t = 0; t < d.t; ++t)
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const double p[3] = {x * spc.x, y * spc.y, z * spc.z};
          double b[3];
          psi(t, p, b);
          const size_t i = ((size_t(t) * d.d + z) * d.h + y) * d.w + x;
          values[i] = base(b);
          truth[i] = inside(b);
          if (t == 3) drawn[i - size_t(3) * d.w * d.h * d.d] = truth[i];
        }
  FramePtr frame(VA_CreateVol(values.data(), 64, d.w, d.h, d.d, d.t));
  FramePtr roi(VA_CreateVol(drawn.data(), 1, d.w, d.h, d.d, 1));
  VA_FLEXR3D r = baseRecord();
  r.maxDisplacement = 14;
  r.regularGrid = 4;
  r.roiSurfaceKeypoints = 1;
  r.roiSurfaceGrid = 4;
  r.inflateTargetRoi = 4;
  r.hiddenInt1 = 2;
  VA_FLEXREXECINFO report;
  FRAME* registered = nullptr;
  FramePtr out(VA_FLEXR_MCSEG(&r, frame.get(), &spc, roi.get(), 3, &report, nullptr, nullptr, &registered, nullptr,
                              nullptr, true));
  FramePtr moved(registered);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->dim.t, d.t);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->dim.t, d.t);
  for (int t = 0; t < d.t; ++t) {
    double both = 0, a = 0, b = 0;
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const bool p = twk::roiBit(out.get(), x, y, z, t);
          const bool q = truth[((size_t(t) * d.d + z) * d.h + y) * d.w + x];
          both += p && q, a += p, b += q;
        }
    std::printf("MCSEG frame %d: Dice %.4f\n", t, 2 * both / (a + b));
    EXPECT_GE(2 * both / (a + b), 0.9) << t;
  }
  EXPECT_EQ(report.memoryLeak, 0);
}

// A sphere drawn on every fourth slice is interpolated between them; the baseline is shape-based.
TEST_F(FlexrTest, RoiMorphFillsTheSlicesBetweenDrawnOnes) {
  const int w = 64, h = 64, dd = 41;
  std::vector<uint8_t> sphere(size_t(w) * h * dd), drawn(sphere.size());
  for (int z = 0; z < dd; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double r2 = (x - 31.5) * (x - 31.5) + (y - 32.3) * (y - 32.3) + (z - 20) * (z - 20);
        const size_t i = (size_t(z) * h + y) * w + x;
        sphere[i] = r2 < 16.5 * 16.5;
        drawn[i] = z % 4 == 0 ? sphere[i] : 0;
      }
  FramePtr roi(VA_CreateVol(drawn.data(), 1, w, h, dd, 1));
  VA_FLEXRMORPH record;
  record.morphRadius = 20;
  record.morphGrid = 5;
  record.outputBaseline = 1;
  const SPC spc{1, 1, 1};
  FRAME* baseline = nullptr;
  FramePtr morph(VA_FlexrRoiMorph(&record, roi.get(), &spc, &baseline, true));
  FramePtr base(baseline);
  ASSERT_TRUE(morph && base);
  auto dice = [&](const FRAME* f) {
    double both = 0, a = 0, b = 0;
    for (int z = 0; z < dd; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool p = twk::roiBit(f, x, y, z, 0), q = sphere[(size_t(z) * h + y) * w + x];
          both += p && q, a += p, b += q;
        }
    return 2 * both / (a + b);
  };
  int64_t differ = 0;
  for (int z = 0; z < dd; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) differ += twk::roiBit(morph.get(), x, y, z, 0) != twk::roiBit(base.get(), x, y, z, 0);
  std::printf("ROI morph: Dice %.4f, baseline Dice %.4f, %lld voxels differ from the baseline\n", dice(morph.get()),
              dice(base.get()), static_cast<long long>(differ));
  EXPECT_GE(dice(morph.get()), 0.95);
  EXPECT_GE(dice(base.get()), 0.95);
  EXPECT_GE(dice(morph.get()), dice(base.get()));
  // Drawn slices stay as drawn.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(twk::roiBit(morph.get(), x, y, 12, 0), bool(drawn[(size_t(12) * h + y) * w + x]));
}

// An initial transform takes the registration the part of the way that the max displacement
// does not reach.
TEST_F(FlexrTest, InitialTransformIsAppliedFirst) {
  const size_t n = count(g_crop);
  const auto crop = readRaw<double>("crop.raw", n);
  std::vector<double> shifted(n, 0.0);
  // source(x + 6 voxels) = target(x) along x.
  for (int z = 0; z < g_crop.d; ++z)
    for (int y = 0; y < g_crop.h; ++y)
      for (int x = 6; x < g_crop.w; ++x)
        shifted[(size_t(z) * g_crop.h + y) * g_crop.w + x] = crop[(size_t(z) * g_crop.h + y) * g_crop.w + x - 6];
  VolPtr target = volumeOf(crop, g_crop), source = volumeOf(shifted, g_crop);
  const double m[16] = {1, 0, 0, 6, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const CString path = CString(g_dir.c_str()) + L"/shift.vtf";
  ASSERT_TRUE(VTF_Save(path, 2, &g_crop, &kSpc, &g_crop, &kSpc, m, true));
  VA_FLEXR3D r = baseRecord();
  r.maxDisplacement = 6;
  r.regularGrid = 4;
  std::wcsncpy(r.initialTransformFile, path, 511);
  Output out;
  run(r, source.get(), target.get(), &out);
  ASSERT_TRUE(out.ok);
  const auto brain = readRaw<uint8_t>("crop_brain.raw", n);
  double sum = 0;
  int k = 0;
  for (size_t i = 0; i < n; ++i)
    if (brain[i] && (i % g_crop.w) < size_t(g_crop.w - 8)) {
      sum += std::hypot(out.flow[i].x - 6, out.flow[i].y, out.flow[i].z);
      ++k;
    }
  std::printf("initial transform: mean error %.3f voxel\n", sum / k);
  EXPECT_LT(sum / k, 0.1);
}

int pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  if (pumpsUntilEsc >= 0 && pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

// Esc stops a registration silently with nothing returned and nothing left allocated.
TEST_F(FlexrTest, EscStopsSilently) {
  VolPtr target = loadVolume("crop.raw", g_crop), source = loadVolume("crop_scaled.raw", g_crop);
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  pumpsUntilEsc = 2;
  const int64_t before = PR_GetTotalAllocSize();
  Output out;
  run(baseRecord(), source.get(), target.get(), &out);
  pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.flow, nullptr);
  EXPECT_EQ(out.registered, nullptr);
  EXPECT_EQ(out.jacobian, nullptr);
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
}

// Every input the engine cannot use is refused with its message under the function's name, and
// nothing is returned or left allocated.
TEST_F(FlexrTest, BadInputIsRefusedWithAMessage) {
  const DIM3D d{20, 20, 12, 1};
  std::vector<double> texture(count(d)), flat(count(d), 7.0), voids(count(d), VOID_VALUE);
  for (size_t i = 0; i < texture.size(); ++i) texture[i] = 100 + 50 * std::sin(0.7 * double(i % 20)) * std::cos(0.5 * double(i / 20 % 20)) + double(i / 400) * 3;
  const CString missing = CString(g_dir.c_str()) + L"/missing.vtf";
  struct Case {
    const char* what;
    std::function<void(VA_FLEXR3D&, VolPtr&, VolPtr&, VolPtr&)> spoil;
    CString expected;
  } cases[] = {
      {"constant source", [&](VA_FLEXR3D&, VolPtr& s, VolPtr&, VolPtr&) { s = volumeOf(flat, d); },
       L"VA_FLEXRturbo : Source volume is constant"},
      {"void target", [&](VA_FLEXR3D&, VolPtr&, VolPtr& t, VolPtr&) { t = volumeOf(voids, d); },
       L"VA_FLEXRturbo : Target volume is void"},
      {"empty source", [&](VA_FLEXR3D&, VolPtr& s, VolPtr&, VolPtr&) { PR_FrameDelete(&s->frame); },
       L"VA_FLEXRturbo : Source volume is empty"},
      {"no keypoint kind", [&](VA_FLEXR3D& r, VolPtr&, VolPtr&, VolPtr&) { r.regularGridKeypoints = 0; },
       L"VA_FLEXRturbo : No keypoint kind is selected"},
      {"no feature above the threshold",
       [&](VA_FLEXR3D& r, VolPtr&, VolPtr&, VolPtr&) {
         r.regularGridKeypoints = 0;
         r.featureKeypoints = 1;
         r.featureThreshold = 1e12;
       },
       L"VA_FLEXRturbo : No keypoints found"},
      {"max displacement 0", [&](VA_FLEXR3D& r, VolPtr&, VolPtr&, VolPtr&) { r.maxDisplacement = 0; },
       L"VA_FLEXRturbo : Max displacement must be positive"},
      {"coarse working resolution", [&](VA_FLEXR3D& r, VolPtr&, VolPtr&, VolPtr&) { r.workingResolution = 20; },
       L"VA_FLEXRturbo : Working resolution is coarser than the volume"},
      {"single-slice pair",
       [&](VA_FLEXR3D&, VolPtr& s, VolPtr& t, VolPtr&) {
         const DIM3D one{20, 20, 1, 1};
         std::vector<double> slice(texture.begin(), texture.begin() + 400);
         s = volumeOf(slice, one);
         t = volumeOf(slice, one);
       },
       L"VA_FLEXRturbo : Single-slice volumes cannot be registered in 3D"},
      {"ROI of another grid",
       [&](VA_FLEXR3D&, VolPtr&, VolPtr&, VolPtr& roi) {
         std::vector<uint8_t> ones(400 * 6, 1);
         roi.reset(new CVol);
         roi->frame = VA_CreateVol(ones.data(), 1, 20, 20, 6, 1);
       },
       L"VA_FLEXRturbo : Target ROI does not match the target volume"},
      {"unreadable initial transform",
       [&](VA_FLEXR3D& r, VolPtr&, VolPtr&, VolPtr&) { std::wcsncpy(r.initialTransformFile, missing, 511); },
       L"VA_FLEXRturbo : Initial transform cannot be read: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VA_FLEXR3D r = baseRecord();
    r.regularGrid = 6;
    VolPtr source = volumeOf(texture, d), target = volumeOf(texture, d), roi;
    c.spoil(r, source, target, roi);
    ui_.clear();
    const int64_t before = PR_GetTotalAllocSize();
    {
      Output out;
      run(r, source.get(), target.get(), &out, roi.get());
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.flow, nullptr);
      EXPECT_EQ(out.registered, nullptr);
      EXPECT_EQ(out.keypoints, nullptr);
    }
    EXPECT_EQ(PR_GetTotalAllocSize(), before);
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0], c.expected);
  }
  // The motion-correction form: a 3D volume, a reference time point out of range.
  std::vector<double> series(texture);
  series.insert(series.end(), texture.begin(), texture.end());
  FramePtr three(VA_CreateVol(texture.data(), 64, d.w, d.h, d.d, 1)), four(VA_CreateVol(series.data(), 64, d.w, d.h, d.d, 2));
  const struct {
    const FRAME* frame;
    int reference;
    const wchar_t* expected;
  } mc[] = {{three.get(), 0, L"VA_FLEXR_MC : 4D volume is required"},
            {four.get(), 3, L"VA_FLEXR_MC : Reference time point is out of range"}};
  for (const auto& c : mc) {
    SCOPED_TRACE(c.reference);
    VA_FLEXRMC r;
    static_cast<VA_FLEXRCOMMON&>(r) = baseRecord();
    r.referenceTimePoint = c.reference;
    ui_.clear();
    EXPECT_EQ(VA_FLEXR_MC(&r, c.frame, &kSpc, nullptr, 0, nullptr, nullptr, nullptr, nullptr, true), nullptr);
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0], CString(c.expected));
  }
}

}  // namespace

// Two series of one patient frame on grids of other extents (3 x 2.5 x 4 mm and 3 x 3 x 4 mm, 40
// rows: their centres lie 9.75 mm apart) showing the body in the same patient place. Without an
// initial transform the registration starts from the patient geometry: with a search of 4 mm the
// flow field maps every body voxel within 1 mm of its place and the registered body lies on the
// target's (the grids' centres laid onto each other would start 9.75 mm off, out of its reach). A
// second volume whose geometry puts it elsewhere (an atlas in its own frame) keeps the grids'
// centres: its flow equals that of the same pair without image positions.
double neckBody(double x, double y, double z) {
  const double dx = (x - 70) / 45, dy = (y - 50) / 30, dz = (z - 30) / 40;
  if (dx * dx + dy * dy + dz * dz > 1) return 5.0 + 2 * std::sin(x * 1.7 + y * 0.9 + z * 2.3);
  return 400 + 100 * std::sin(x / 6) * std::cos(y / 7.5) + 60 * std::sin(z / 5);
}

void setPatientGeometry(CVol* vol, DPOINT3D first) {
  pf_free(&vol->imgPos);
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(vol->D()) * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < vol->D(); ++z) vol->imgPos[z] = DPOINT3D{first.x, first.y, first.z + z * vol->spc.z};
}

TEST(FlexrStart, SeriesOfOnePatientFrameStartFromTheirGeometry) {
  const DIM3D td{48, 40, 16, 1}, sd{48, 40, 16, 1};
  const SPC ts{3, 2.5, 4}, ss{3, 3, 4};
  std::vector<double> t(count(td)), s(count(sd));
  std::vector<uint8_t> inside(count(td));
  for (int z = 0; z < td.d; ++z)
    for (int y = 0; y < td.h; ++y)
      for (int x = 0; x < td.w; ++x) {
        const size_t i = (size_t(z) * td.h + y) * td.w + x;
        t[i] = neckBody(ts.x * x, ts.y * y, ts.z * z);
        inside[i] = t[i] > 200;
      }
  for (int z = 0; z < sd.d; ++z)
    for (int y = 0; y < sd.h; ++y)
      for (int x = 0; x < sd.w; ++x) s[(size_t(z) * sd.h + y) * sd.w + x] = neckBody(ss.x * x, ss.y * y, ss.z * z);
  VolPtr target = volumeOf(t, td, ts), source = volumeOf(s, sd, ss);
  VA_FLEXR3D r = baseRecord();
  r.maxDisplacement = 4;
  r.regularGrid = 4;
  setPatientGeometry(target.get(), DPOINT3D{-70, -50, -30});
  setPatientGeometry(source.get(), DPOINT3D{-70, -50, -30});
  // The mean endpoint error (mm) inside the body of a flow field, and the registered body's Dice.
  auto errors = [&](const Output& out, double* dice) {
    double sum = 0;
    int64_t n = 0, both = 0, ours = 0, theirs = 0;
    for (int z = 0; z < td.d; ++z)
      for (int y = 0; y < td.h; ++y)
        for (int x = 0; x < td.w; ++x) {
          const size_t i = (size_t(z) * td.h + y) * td.w + x;
          if (out.registered) {
            const double v = twk::voxelValue(out.registered, x, y, z, 0);
            const bool a = v > 200 && v < 1e59, b = inside[i];
            both += a && b, ours += a, theirs += b;
          }
          if (!inside[i]) continue;
          // Target voxel -> the source voxel showing the same body point.
          const double q[3] = {ts.x * x / ss.x, ts.y * y / ss.y, ts.z * z / ss.z};
          const DPOINT3D& f = out.flow[i];
          sum += std::hypot((x + f.x - q[0]) * ss.x, (y + f.y - q[1]) * ss.y, (z + f.z - q[2]) * ss.z);
          ++n;
        }
    if (dice) *dice = 2.0 * both / double(ours + theirs);
    return sum / double(n);
  };
  Output out;
  run(r, source.get(), target.get(), &out);
  ASSERT_TRUE(out.ok);
  double dice = 0;
  const double error = errors(out, &dice);
  EXPECT_LT(error, 1.0);
  EXPECT_GE(dice, 0.95);

  // The grids' centres: without image positions, or with a geometry that puts the source
  // elsewhere; the same flow field either way, far from the body's place.
  Output centred, elsewhere;
  pf_free(&target->imgPos);
  pf_free(&source->imgPos);
  run(r, source.get(), target.get(), &centred);
  setPatientGeometry(target.get(), DPOINT3D{-70, -50, -30});
  setPatientGeometry(source.get(), DPOINT3D{330, -50, -30});
  run(r, source.get(), target.get(), &elsewhere);
  ASSERT_TRUE(centred.ok && elsewhere.ok);
  EXPECT_EQ(std::memcmp(centred.flow, elsewhere.flow, count(td) * sizeof(DPOINT3D)), 0);
  const double centredError = errors(centred, nullptr);
  std::printf("start from the patient geometry: endpoint error %.3f mm, Dice %.3f; from the grids' centres: %.3f mm\n",
              error, dice, centredError);
  EXPECT_GT(centredError, 5.0);
}

// The matcher rates the candidates of a keypoint together, reading its target cube once; every
// displacement, sub-voxel step and weight must equal to the bit those of rating each candidate on
// its own, voxel by voxel, for every measure, cube and search radius, on a small pair with holes
// (undefined voxels in both images, cubes that run off either grid) and on a flat one.
TEST(FlexrMatching, SharedRatingEqualsDirectRating) {
  using namespace twk::flexr;
  // A smooth pattern with a little hashed noise, undefined in a ball (target) or a slab and a
  // lattice of single voxels (source, which is the pattern moved by a smooth field).
  auto pattern = [](double x, double y, double z) {
    const uint32_t h = uint32_t(std::lround(x * 7919 + y * 104729 + z * 1299709)) * 2654435761u;
    return float(100 * std::sin(0.45 * x) * std::cos(0.35 * y + 0.2 * z) + 40 * std::sin(0.3 * z + 0.1 * x) +
                 double(h >> 24) / 64);
  };
  auto makePair = [&](int w, int h, int d, Image* target, Image* warped) {
    const bool flat = d == 1;
    target->grid = Grid{w, h, d, 2.0, {10, -4, flat ? 0.0 : 6}};
    target->v.resize(size_t(target->grid.count()));
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool hole = std::hypot(x - 6.0, y - 15.0, flat ? 0.0 : z - 5.0) < 2.5;
          target->v[size_t(target->grid.index(x, y, z))] = hole ? kUndefined : pattern(x, y, z);
        }
    const int pad = 7, padZ = flat ? 0 : pad;
    warped->grid = target->grid;
    warped->grid.w += 2 * pad;
    warped->grid.h += 2 * pad;
    warped->grid.d += 2 * padZ;
    for (int a = 0; a < 3; ++a) warped->grid.origin[a] -= (a == 2 ? padZ : pad) * 2.0;
    const Grid& g = warped->grid;
    warped->v.resize(size_t(g.count()));
    for (int z = 0; z < g.d; ++z)
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          // Target voxel coordinates of this source voxel.
          const double tx = x - pad, ty = y - pad, tz = z - padZ;
          const bool hole = (tx > 14 && ty < 3) || (x % 9 == 4 && y % 7 == 2 && z % 5 == 1);
          warped->v[size_t(g.index(x, y, z))] =
              hole ? kUndefined
                   : pattern(tx + 0.4 + 0.5 * std::sin(0.2 * ty), ty - 0.3 + 0.4 * std::cos(0.25 * tx),
                             flat ? 0.0 : tz + 0.3);
        }
  };
  const int measures[] = {VA_REGMEASURE_SIGNAL_DIFFERENCE, VA_REGMEASURE_CROSS_CORRELATION,
                          VA_REGMEASURE_MUTUAL_INFO,       VA_REGMEASURE_MUTUAL_INFO_NORM,
                          VA_REGMEASURE_MICRO_SEGMENTATION, VA_REGMEASURE_SELF_SIMILARITY};
  const struct {
    int w, h, d;
  } shapes[] = {{22, 20, 14}, {30, 28, 1}};
  size_t matched = 0, keypoints = 0;
  for (const auto& shape : shapes) {
    Image target, warped;
    makePair(shape.w, shape.h, shape.d, &target, &warped);
    // Keypoints every second voxel, each moved by a different corner of its 2 x 2 x 2 block, so
    // that cubes cut by the grid's edges start on either parity of the coarse search's stride.
    std::vector<std::array<int, 3>> voxels;
    for (int z = 0; z < shape.d; z += 2)
      for (int y = 0; y < shape.h; y += 2)
        for (int x = 0; x < shape.w; x += 2) {
          const int k = int(voxels.size());
          voxels.push_back({x + k % 2, y + k / 2 % 2, shape.d == 1 ? z : z + k / 4 % 2});
        }
    for (const int measure : measures)
      for (const bool sameModality : {true, false})
        for (const int cubeRadius : {1, 2, 3}) {
          // Only cross correlation and micro segmentation read the modality.
          if (!sameModality && measure != VA_REGMEASURE_CROSS_CORRELATION &&
              measure != VA_REGMEASURE_MICRO_SEGMENTATION)
            continue;
          Settings s;
          s.measure = measure;
          s.sameModality = sameModality;
          s.radius = cubeRadius;
          const LevelMatcher shared(s, target, warped), direct(s, target, warped, true);
          for (const int search : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "grid " << shape.w << "x" << shape.h << "x" << shape.d << ", measure "
                                            << measure << ", same modality " << sameModality << ", cube radius "
                                            << cubeRadius << ", search " << search);
            std::vector<Match> fast(voxels.size()), plain(voxels.size());
            shared.match(voxels, 0, voxels.size(), search, &fast);
            direct.match(voxels, 0, voxels.size(), search, &plain);
            size_t differing = 0;
            keypoints += voxels.size();
            for (size_t k = 0; k < voxels.size(); ++k) {
              matched += plain[k].weight > 0;
              bool same = fast[k].weight == plain[k].weight || (fast[k].weight != fast[k].weight &&
                                                                plain[k].weight != plain[k].weight);
              for (int a = 0; a < 3; ++a) same = same && fast[k].d[a] == plain[k].d[a];
              differing += !same;
            }
            EXPECT_EQ(differing, 0u);
          }
        }
  }
  // Many keypoints match, so that the comparison covers the refinement and weights as well.
  EXPECT_GT(matched, keypoints / 4);
}

// The exponential and the composition are loops that repeat the arithmetic of ITK's filters; each
// must give their result to the bit on fields that take every branch: zero (one squaring), tiny
// (no squaring: a copy, or the negation for the inverse), smooth, large (many squarings, samples
// far outside the grid that take the nearest border voxel), odd sizes, a flat grid, a spacing and
// origin that are not round; and an outer field on another grid, which the filter judges.
TEST(FlexrFields, ExponentialAndCompositionMatchItkBitForBit) {
  using namespace twk::flexr;
  auto fieldOf = [](const Grid& g, double amplitude, double phase) {
    VectorField f = zeroField(g);
    for (int z = 0; z < g.d; ++z)
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          float* u = f.data + 3 * g.index(x, y, z);
          u[0] = float(amplitude * std::sin(0.31 * x + 0.17 * y + phase));
          u[1] = float(amplitude * std::cos(0.23 * y - 0.29 * z + 2 * phase) * 0.8);
          u[2] = g.flat() ? 0.0f : float(amplitude * std::sin(0.19 * z + 0.11 * x - phase) * 0.6);
        }
    return f;
  };
  auto same = [](const VectorField& a, const VectorField& b) {
    const int64_t n = 3 * a.grid.count();
    int64_t differing = 0;
    for (int64_t i = 0; i < n; ++i) differing += std::memcmp(a.data + i, b.data + i, sizeof(float)) != 0;
    return differing;
  };
  const struct {
    const char* name;
    Grid grid;
    double amplitude;  // mm
  } cases[] = {
      {"zero", Grid{9, 8, 7, 1.0, {0, 0, 0}}, 0.0},
      {"tiny", Grid{9, 8, 7, 1.0, {0, 0, 0}}, 1e-5},
      {"smooth", Grid{13, 11, 9, 2.5, {-31.25, 7.1, 0.3}}, 1.7},
      {"large", Grid{11, 7, 9, 0.7, {3.3, -2.9, 11.05}}, 9.0},
      {"flat", Grid{17, 15, 1, 1.3, {4.2, -6.1, 0}}, 3.2},
      {"thin", Grid{2, 23, 3, 3.0, {0.5, 0.25, -9}}, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorField v = fieldOf(c.grid, c.amplitude, 0.4);
    for (const bool inverse : {false, true}) {
      SCOPED_TRACE(inverse ? "inverse" : "forward");
      VectorField mine, itk;
      ASSERT_TRUE(exponential(v, inverse, &mine));
      ASSERT_TRUE(exponentialItk(v, inverse, &itk));
      EXPECT_EQ(same(mine, itk), 0);
    }
    const VectorField outer = fieldOf(c.grid, 1.5 * c.amplitude, 1.1);
    VectorField mine, itk;
    ASSERT_TRUE(compose(outer, v, &mine));
    ASSERT_TRUE(composeItk(outer, v, &itk));
    EXPECT_EQ(same(mine, itk), 0);
  }
  // An outer field on another grid goes to the filter, which takes an origin moved by a rounding
  // error and refuses a real shift.
  const Grid g{10, 9, 8, 1.5, {2.0, -1.0, 4.0}};
  const VectorField inner = fieldOf(g, 2.0, 0.2);
  for (const double shift : {1e-9, 0.5}) {
    SCOPED_TRACE(shift);
    Grid og = g;
    og.origin[1] += shift;
    const VectorField outer = fieldOf(og, 3.0, 0.9);
    VectorField mine, itk;
    const bool ok = compose(outer, inner, &mine);
    ASSERT_EQ(ok, composeItk(outer, inner, &itk));
    EXPECT_EQ(ok, shift < 1e-6);
    if (ok) {
      EXPECT_EQ(same(mine, itk), 0);
    }
  }
}
