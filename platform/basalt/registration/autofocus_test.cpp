// AutoFocus registration against known motion: the ch2 brain (mricron-data), downsampled, moved by
// a known rigid or affine transform with scipy; the recovered transform is compared at the corners
// of the brain's box, and with what the elastix command-line tool finds on the same pairs.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "registration/AfCore.h"
#include "registration/AfFine.h"
#include "registration/AutoFocus.h"
#include "registration/Transform.h"
#include "registration/TransformFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

std::string g_dir;
bool g_ready = false;
DIM3D g_dims;
const SPC g_spc{3.0, 3.0, 3.0};

// The fixture's data: ch2 at 3 mm (target), its moved copies (sources), each copy's true
// target-to-source index matrix, the corners of the brain's box and elastix's corner errors.
const char* kScript = R"PY(
import numpy as np, nibabel as nib, os, subprocess, sys
from scipy import ndimage as ndi
img = nib.load('/usr/share/mricron/templates/ch2.nii.gz')
a = np.asarray(img.dataobj, dtype=np.float64)
a = ndi.zoom(ndi.gaussian_filter(a, 1.0), 1/3.0, order=1)   # 1 mm -> 3 mm, x fastest on disk
a = np.pad(a, 6)   # the head well inside the field of view, so that moved copies lose nothing
sp = 3.0
np.asarray(a.T, dtype=np.float64).tofile('target.raw')
with open('dims.txt', 'w') as f: f.write('%d %d %d\n' % a.shape)
c = (np.array(a.shape) - 1) / 2.0 * sp

def rot(ax, ay, az):
    ax, ay, az = np.radians([ax, ay, az])
    Rx = np.array([[1,0,0],[0,np.cos(ax),-np.sin(ax)],[0,np.sin(ax),np.cos(ax)]])
    Ry = np.array([[np.cos(ay),0,np.sin(ay)],[0,1,0],[-np.sin(ay),0,np.cos(ay)]])
    Rz = np.array([[np.cos(az),-np.sin(az),0],[np.sin(az),np.cos(az),0],[0,0,1]])
    return Rz @ Ry @ Rx

def write_case(name, A, t, remap=None):
    # The true map target mm -> source mm: q = A (p - c) + c + t; the source is the target seen
    # through its inverse, so that source(q) = target(p).
    Ai = np.linalg.inv(A)
    # scipy: source[i] = target[M i + off] with index maps; p = Ai (q - c - t) + c in mm.
    M = Ai
    off = (c - Ai @ (c + t)) / sp
    src = ndi.affine_transform(a, M, offset=off, order=3, mode='constant', cval=0.0)
    if remap is not None:
        src = remap(src)
    np.asarray(src.T, dtype=np.float64).tofile(name + '.raw')
    # Index matrix of the true map: q_idx = A p_idx + (c + t - A c) / sp
    T = np.eye(4); T[:3,:3] = A; T[:3,3] = (c + t - A @ c) / sp
    np.savetxt(name + '_truth.txt', T.reshape(1, 16))
    return src

mask = a > 0.25 * a.max()
idx = np.argwhere(mask)
lo, hi = idx.min(0), idx.max(0)
corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])], float)
np.savetxt('corners.txt', corners)

R = rot(5, -3, 4)
t = np.array([3.0, -2.0, 4.0])
write_case('rigid', R, t)
S = np.array([[1.05, 0.03, 0.0], [0.0, 1.05, 0.0], [0.0, 0.0, 1.05]])
write_case('affine', rot(3, -2, 2) @ S, np.array([2.0, -3.0, 2.0]))
# A non-monotonic tissue remap: the brightest tissue becomes mid-grey, the mid range bright.
def remap(s):
    m = s.max()
    u = s / m
    return m * np.where(u < 0.15, u, np.where(u < 0.55, 1.2 - u, 0.35 + 0.2 * u))
write_case('remap', R, t, remap)

# Six noisy frames of a series, frame 0 unmoved, the others moved by up to 4 mm and 3 degrees; the
# series as one raw file (time slowest) and every frame's true matrix. Every frame is registered
# some four times over the test, so a few frames carry it.
rng = np.random.default_rng(7)
series, truths = [], []
s0 = (np.array(a.shape) - np.array([48, 56, 48])) // 2
b = a[s0[0]:s0[0]+48, s0[1]:s0[1]+56, s0[2]:s0[2]+48]   # the middle of the head: a small series
cb = (np.array(b.shape) - 1) / 2.0 * sp
frames = 6
with open('series_dims.txt', 'w') as f: f.write('%d %d %d %d\n' % (b.shape + (frames,)))
for k in range(frames):
    A, tr = (np.eye(3), np.zeros(3)) if k == 0 else (rot(*rng.uniform(-3, 3, 3)), rng.uniform(-4, 4, 3))
    Ai = np.linalg.inv(A)
    f = ndi.affine_transform(b, Ai, offset=(cb - Ai @ (cb + tr)) / sp, order=3, mode='nearest')
    series.append(f + rng.normal(0, 0.01 * a.max(), b.shape))
    T = np.eye(4); T[:3,:3] = A; T[:3,3] = (cb + tr - A @ cb) / sp
    truths.append(T.reshape(16))
np.savetxt('series_corners.txt', np.array([[x, y, z] for x in (4, b.shape[0] - 5) for y in (4, b.shape[1] - 5)
                                          for z in (4, b.shape[2] - 5)], float))
np.concatenate([np.asarray(f.T, dtype=np.float64).ravel() for f in series]).tofile('series.raw')
np.savetxt('series_truth.txt', np.array(truths))

def mhd(name, arr):
    np.asarray(arr.T, dtype=np.float32).tofile(name + '.dat')
    with open(name + '.mhd', 'w') as f:
        f.write('ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\nElementSpacing = 3 3 3\n' % arr.shape)
        f.write('Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = MET_FLOAT\n')
        f.write('ElementDataFile = %s.dat\n' % name)

# elastix on the same pairs: Euler or affine, Mattes MI, three levels; its corner error in mm. The
# errors are those kept for byte-identical inputs (sys.argv[1]; tests/support/elastix_record.py), or
# of a run here.
mhd('fixed', a)
errors = {}
cases = (('rigid', 'EulerTransform'), ('affine', 'AffineTransform'), ('remap', 'EulerTransform'))
for case, kind in cases:
    src = np.fromfile(case + '.raw').reshape(a.shape[::-1]).T
    mhd('moving_' + case, src)
    with open('params_%s.txt' % case, 'w') as f:
        f.write('''(FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(Registration "MultiResolutionRegistration")
(Interpolator "BSplineInterpolator")
(ResampleInterpolator "FinalBSplineInterpolator")
(Resampler "DefaultResampler")
(FixedImagePyramid "FixedSmoothingImagePyramid")
(MovingImagePyramid "MovingSmoothingImagePyramid")
(Optimizer "AdaptiveStochasticGradientDescent")
(Transform "%s")
(Metric "AdvancedMattesMutualInformation")
(AutomaticScalesEstimation "true")
(AutomaticTransformInitialization "false")
(HowToCombineTransforms "Compose")
(NumberOfHistogramBins 32)
(NumberOfResolutions 3)
(MaximumNumberOfIterations 250)
(NumberOfSpatialSamples 3000)
(NewSamplesEveryIteration "true")
(ImageSampler "RandomCoordinate")
(BSplineInterpolationOrder 1)
(FinalBSplineInterpolationOrder 1)
(DefaultPixelValue 0)
(WriteResultImage "false")
(ResultImageFormat "mhd")
''' % kind)
sys.path.insert(0, sys.argv[2])
import elastix_record
# elastix on two threads on any machine: its figures depend on the threads it takes (one gives
# others than several), and by default it takes the machine's processors.
key, kept = elastix_record.from_record(sys.argv[1], __file__, '2', 'errors')
if kept:
    cases = ()
for case, kind in cases:
    out = 'elx_' + case
    os.makedirs(out, exist_ok=True)
    r = subprocess.run(['elastix', '-threads', '2', '-f', 'fixed.mhd', '-m', 'moving_%s.mhd' % case, '-p', 'params_%s.txt' % case,
                        '-out', out], capture_output=True, text=True)
    if r.returncode != 0:
        errors[case] = -1
        continue
    txt = open(os.path.join(out, 'TransformParameters.0.txt')).read()
    import re
    p = np.array(re.search(r'\(TransformParameters ([^)]*)\)', txt).group(1).split(), float)
    ctr = np.array(re.search(r'\(CenterOfRotationPoint ([^)]*)\)', txt).group(1).split(), float)
    if kind == 'EulerTransform':
        # ITK Euler3D (ZXY order by default): R = Rz Rx Ry
        ax, ay, az = p[:3]
        cx, sx, cy, sy, cz, sz = np.cos(ax), np.sin(ax), np.cos(ay), np.sin(ay), np.cos(az), np.sin(az)
        Rx = np.array([[1,0,0],[0,cx,-sx],[0,sx,cx]]); Ry = np.array([[cy,0,sy],[0,1,0],[-sy,0,cy]])
        Rz = np.array([[cz,-sz,0],[sz,cz,0],[0,0,1]])
        A = Rz @ Rx @ Ry; tr = p[3:6]
    else:
        A = p[:9].reshape(3, 3); tr = p[9:12]
    T = np.loadtxt(case + '_truth.txt').reshape(4, 4)
    err = 0
    for k in corners:
        pm = k * sp
        q = A @ (pm - ctr) + ctr + tr
        qt = (T[:3,:3] @ k + T[:3,3]) * sp
        err = max(err, np.linalg.norm(q - qt))
    errors[case] = err
if cases:
    with open('elastix.txt', 'w') as f:
        for k, v in errors.items(): f.write('%s %.6f\n' % (k, v))
    elastix_record.note(key, open('elastix.txt').read())
)PY";

std::vector<double> readRaw(const std::string& name) {
  std::ifstream f(g_dir + "/" + name, std::ios::binary);
  std::vector<double> v(size_t(g_dims.w) * g_dims.h * g_dims.d);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(double)));
  return f ? v : std::vector<double>();
}

DIM3D g_seriesDims;  // t: the number of frames

FRAME* seriesOf(const std::string& name, int n) {
  std::ifstream f(g_dir + "/" + name, std::ios::binary);
  const DIM3D& d = g_seriesDims;
  std::vector<double> v(size_t(d.w) * d.h * d.d * n);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(double)));
  return f ? VA_CreateVol(v.data(), 64, d.w, d.h, d.d, n) : nullptr;
}

FRAME* frameOf(const std::string& name) {
  const auto v = readRaw(name);
  if (v.empty()) return nullptr;
  return VA_CreateVol(v.data(), 64, g_dims.w, g_dims.h, g_dims.d, 1);
}

std::vector<double> numbers(const std::string& name) {
  std::ifstream f(g_dir + "/" + name);
  std::vector<double> v;
  double x;
  while (f >> x) v.push_back(x);
  return v;
}

std::map<std::string, double> elastixErrors() {
  std::ifstream f(g_dir + "/elastix.txt");
  std::map<std::string, double> m;
  std::string k;
  double v;
  while (f >> k >> v) m[k] = v;
  return m;
}

// The largest distance (mm) between the found and the true map at the corners of the brain's box.
double cornerError(const double m[16], const std::string& truthFile, const std::string& cornerFile = "corners.txt") {
  const auto t = numbers(truthFile);
  const auto c = numbers(cornerFile);
  double worst = 0;
  for (size_t i = 0; i + 2 < c.size(); i += 3) {
    double e = 0;
    for (int r = 0; r < 3; ++r) {
      const double a = m[r * 4] * c[i] + m[r * 4 + 1] * c[i + 1] + m[r * 4 + 2] * c[i + 2] + m[r * 4 + 3];
      const double b = t[r * 4] * c[i] + t[r * 4 + 1] * c[i + 1] + t[r * 4 + 2] * c[i + 2] + t[r * 4 + 3];
      e += (a - b) * (a - b) * g_spc.x * g_spc.x;
    }
    worst = std::max(worst, std::sqrt(e));
  }
  return worst;
}

// The rotation angle (degrees) of R_found^T R_true for the linear parts.
double angleError(const double m[16], const std::string& truthFile) {
  const auto t = numbers(truthFile);
  double tr = 0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) tr += m[k * 4 + i] * t[k * 4 + i];
  return std::acos(std::clamp((tr - 1) / 2, -1.0, 1.0)) * 180 / M_PI;
}

class AutoFocusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = twk::testing::testFolder("autofocus").string();
    std::string out;
    const bool ok = twk::test::runPython("import os, sys\nos.chdir('" + g_dir + "')\nsys.argv = ['', '" +
                                             TWK_ELASTIX_RECORD + "', '" + TWK_TEST_SUPPORT_DIR + "']\n" + kScript,
                                         &out);
    if (!ok) {
      std::fprintf(stderr, "%s\n", out.c_str());
      return;
    }
    std::printf("%s", out.c_str());
    const auto d = numbers("dims.txt");
    if (d.size() != 3) return;
    g_dims = DIM3D{int(d[0]), int(d[1]), int(d[2]), 1};
    const auto sd = numbers("series_dims.txt");
    if (sd.size() != 4) return;
    g_seriesDims = DIM3D{int(sd[0]), int(sd[1]), int(sd[2]), int(sd[3])};
    g_ready = true;
  }
  void SetUp() override { ASSERT_TRUE(g_ready) << "the fixture script failed"; }
  twk::ScriptedUi ui_;
  twk::ScopedUi installed_{ui_};
};

VA_AF3D rigidRecord(int measure) {
  VA_AF3D r;
  r.measure = measure;
  // The texture gradient at one radius (1 voxel): a linear gradient, which moves with the image.
  VA_UralGradBasicParms(&r.ural, 0, 1.0, 0, 1.0);
  r.subsample = 2;
  for (int k = 0; k < 3; ++k) r.translationMax[k] = 10;
  r.rotationGrid = 1;
  r.scaleGrid = 1;
  r.shearGrid = 1;
  r.power = 10;
  r.transformType = 1;
  r.interpolation = 1;
  return r;
}

TEST_F(AutoFocusTest, RecoversRigidMotionByEveryMeasure) {
  FramePtr target(frameOf("target.raw")), source(frameOf("rigid.raw"));
  ASSERT_TRUE(target.get() && source.get());
  const double elastix = elastixErrors()["rigid"];
  for (int measure : {0, 1, 3, 4, 5}) {
    SCOPED_TRACE(measure);
    double m[16], cost = 0;
    ASSERT_TRUE(VA_RegisterAF3Dto3DMatrix(rigidRecord(measure), L"", source.get(), &g_spc, target.get(), nullptr, &g_spc, m,
                                          &cost, true));
    const double err = cornerError(m, "rigid_truth.txt");
    std::printf("measure %d: corner error %.3f mm, angle error %.3f deg (elastix %.3f mm)\n", measure, err,
                angleError(m, "rigid_truth.txt"), elastix);
    EXPECT_LT(err, 0.5);
    EXPECT_LT(angleError(m, "rigid_truth.txt"), 0.5);
    // The gradient field's optimum lies a little off the true motion on this pair (its value at
    // the result beats the value at the truth), so only its own bound applies to it.
    if (elastix >= 0 && measure != 5) {
      EXPECT_LE(err, elastix + 0.2);
    }
  }
}

// Mutual information asked for more histogram bins than its samples can fill (the registration
// dialogs take up to 100000): the measure keeps to its finest histogram and recovers the motion as
// with its own bins; 50,000 bins once sent the fine stage after a joint histogram of tens of
// gigabytes, which failed only after most of a minute.
TEST_F(AutoFocusTest, MutualInfoOfFiftyThousandBinsKeepsToTheFinestHistogram) {
  FramePtr target(frameOf("target.raw")), source(frameOf("rigid.raw"));
  ASSERT_TRUE(target.get() && source.get());
  VA_AF3D many = rigidRecord(VA_REGMEASURE_MUTUAL_INFO);
  many.miBins = 50000;
  double m[16], cost = 0;
  const int64_t before = PR_GetTotalAllocSize();
  ASSERT_TRUE(VA_RegisterAF3Dto3DMatrix(many, L"", source.get(), &g_spc, target.get(), nullptr, &g_spc, m, &cost, true));
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
  EXPECT_LT(cornerError(m, "rigid_truth.txt"), 0.5);
  EXPECT_LT(angleError(m, "rigid_truth.txt"), 0.5);
}

namespace {

std::vector<uint64_t> g_afSunk;
int g_afPumps = 0, g_afPumpsUntilEsc = -1, g_afPercentsAfterEsc = 0;
void afSink(uint64_t value) {
  g_afSunk.push_back(value);
  if (value >= 1 && value <= 99 && !PR_InWorkProcess()) ++g_afPercentsAfterEsc;
}
bool afPump(const wchar_t*, bool) {
  ++g_afPumps;
  if (g_afPumpsUntilEsc >= 0 && g_afPumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

}  // namespace

// The registration reports from its preparation to its polish, and Esc at any of its reports ends
// it there: no map, no message, no report after the stop.
TEST_F(AutoFocusTest, ReportsThroughTheRunAndStopsAtTheReportEscArrivesIn) {
  FramePtr target(frameOf("target.raw")), source(frameOf("rigid.raw"));
  ASSERT_TRUE(target.get() && source.get());
  MSGBLOCK block;
  block.progressSink = afSink;
  block.showMessage = afPump;
  PR_InitFrameFunctions(&block);
  double m[16];
  g_afSunk.clear();
  g_afPumps = 0;
  ASSERT_TRUE(VA_RegisterAF3Dto3DMatrix(rigidRecord(3), L"", source.get(), &g_spc, target.get(), nullptr, &g_spc, m,
                                        nullptr, true));
  std::vector<uint64_t> percents;
  for (uint64_t v : g_afSunk)
    if (v >= 1 && v <= 99) percents.push_back(v);
  ASSERT_GE(percents.size(), 20u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GE(percents.back(), 90u);  // the polish reports too
  const int pumps = g_afPumps;
  for (const int at : {1, pumps / 4, pumps / 2, pumps * 3 / 4}) {
    SCOPED_TRACE(at);
    ui_.clear();
    g_afPercentsAfterEsc = 0;
    g_afPumpsUntilEsc = at;
    EXPECT_FALSE(VA_RegisterAF3Dto3DMatrix(rigidRecord(3), L"", source.get(), &g_spc, target.get(), nullptr, &g_spc, m,
                                           nullptr, true));
    EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();
    EXPECT_EQ(g_afPercentsAfterEsc, 0);
  }
  g_afPumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

// A known affine (scale 1.05, shear 0.03) by the affine transform; mutual information and its
// normalised form after a non-monotonic remap of the tissue values.
TEST_F(AutoFocusTest, RecoversAffineAndRemappedPairs) {
  FramePtr target(frameOf("target.raw")), affine(frameOf("affine.raw")), remap(frameOf("remap.raw"));
  ASSERT_TRUE(target.get() && affine.get() && remap.get());
  auto errors = elastixErrors();
  const struct {
    const char* name;
    const FRAME* source;
    int measure;
    int type;
  } cases[] = {{"affine", affine.get(), 3, 2}, {"remap", remap.get(), 3, 1}, {"remap", remap.get(), 4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.measure));
    VA_AF3D r = rigidRecord(c.measure);
    r.transformType = c.type;
    double m[16];
    ASSERT_TRUE(VA_RegisterAF3Dto3DMatrix(r, L"", c.source, &g_spc, target.get(), nullptr, &g_spc, m, nullptr, true));
    const double err = cornerError(m, std::string(c.name) + "_truth.txt");
    std::printf("%s measure %d: corner error %.3f mm (elastix %.3f mm)\n", c.name, c.measure, err, errors[c.name]);
    EXPECT_LT(err, 0.5);
    if (errors[c.name] >= 0) {
      EXPECT_LE(err, errors[c.name] + 0.2);
    }
  }
}

// Bad input is refused with its message and nothing returned.
TEST_F(AutoFocusTest, RefusesBadInput) {
  FramePtr target(frameOf("target.raw")), source(frameOf("rigid.raw"));
  const DIM3D d = g_dims;
  FramePtr flat(VA_VolCreateUniform(FRM_REAL, d, 5.0)), emptyMask(VA_VolCreateUniform(FRM_ROI, d, 0.0));
  FramePtr smallMask(VA_VolCreateUniform(FRM_ROI, DIM3D{4, 4, 4, 1}, 1.0));
  VA_AF3D masked = rigidRecord(0);
  masked.useTargetRoi = 1;
  VA_AF3D badMeasure = rigidRecord(9), badType = rigidRecord(0);
  badType.transformType = 5;
  VA_AF3D badFile = rigidRecord(0);
  badFile.initialTransformFile = CString((g_dir + "/missing.vtf").c_str());
  const struct {
    VA_AF3D record;
    const FRAME* source;
    const FRAME* target;
    const FRAME* mask;
    const wchar_t* message;
  } cases[] = {
      {rigidRecord(0), flat.get(), target.get(), nullptr, L"VA_RegisterAF3Dto3D : Source volume is constant"},
      {rigidRecord(0), source.get(), flat.get(), nullptr, L"VA_RegisterAF3Dto3D : Target volume is constant"},
      {badMeasure, source.get(), target.get(), nullptr, L"VA_RegisterAF3Dto3D : Unknown registration measure"},
      {badType, source.get(), target.get(), nullptr, L"VA_RegisterAF3Dto3D : Unknown transform type"},
      {masked, source.get(), target.get(), emptyMask.get(), L"VA_RegisterAF3Dto3D : Target mask is empty"},
      {masked, source.get(), target.get(), smallMask.get(), L"VA_RegisterAF3Dto3D : Target mask does not match the target volume"},
      {rigidRecord(0), nullptr, target.get(), nullptr, L"VA_RegisterAF3Dto3D : Invalid volume"},
  };
  for (const auto& c : cases) {
    ui_.clear();
    Poly3D* t = nullptr;
    EXPECT_FALSE(VA_RegisterAF3Dto3D(c.record, L"", c.source, &g_spc, c.target, c.mask, &g_spc, &t, true));
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(ui_.lastMessage(), CString(c.message));
  }
  ui_.clear();
  Poly3D* t = nullptr;
  EXPECT_FALSE(VA_RegisterAF3Dto3D(badFile, L"", source.get(), &g_spc, target.get(), nullptr, &g_spc, &t, true));
  EXPECT_EQ(t, nullptr);
  EXPECT_FALSE(ui_.messages.empty());
}

// The final transformation file holds the result, and as the initial transformation of a run
// without any search or fine-tuning it gives the same map back.
TEST_F(AutoFocusTest, FinalFileFeedsTheNextRun) {
  FramePtr target(frameOf("target.raw")), source(frameOf("rigid.raw"));
  VA_AF3D r = rigidRecord(3);
  r.finalTransformFile = L"af_final";
  const CString folder(g_dir.c_str());
  Poly3D* first = nullptr;
  ASSERT_TRUE(VA_RegisterAF3Dto3D(r, folder, source.get(), &g_spc, target.get(), nullptr, &g_spc, &first, true));
  int degree = 0;
  double* k = VA_Poly3DCoefficients(first, true, &degree);
  ASSERT_NE(k, nullptr);
  EXPECT_LT(cornerError(k, "rigid_truth.txt"), 0.5);

  VA_AF3D again = rigidRecord(3);
  again.initialTransformFile = L"af_final.vtf";
  for (double& t : again.translationMax) t = 0;
  again.power = 0;
  double m[16];
  ASSERT_TRUE(VA_RegisterAF3Dto3DMatrix(again, folder, source.get(), &g_spc, target.get(), nullptr, &g_spc, m, nullptr, true));
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], k[i], 1e-12) << i;
  pf_free(&k);
  VA_Poly3DDelete(&first);
}

// The time-point matrices of a motion-correction report (three rows of four after each time point's
// line).
std::vector<std::vector<double>> reportMatrices(const CString& report) {
  std::wistringstream in(std::wstring(report.GetString()));
  std::wstring line;
  std::vector<std::vector<double>> out;
  std::vector<double> cur;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[0] != L'\t') continue;
    std::wistringstream row(line);
    double x;
    while (row >> x) cur.push_back(x);
    if (cur.size() == 12) {
      cur.insert(cur.end(), {0, 0, 0, 1});
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

double seriesCornerError(const std::vector<double>& m, int t) {
  const auto all = numbers("series_truth.txt");
  std::ofstream(g_dir + "/one_truth.txt") << [&] {
    std::ostringstream o;
    o.precision(17);
    for (int i = 0; i < 16; ++i) o << all[size_t(t) * 16 + i] << ' ';
    return o.str();
  }();
  return cornerError(m.data(), "one_truth.txt", "series_corners.txt");
}

// Radial and serial motion correction recover every frame's motion; the forward forms leave the
// frames before the base bit-identical.
TEST_F(AutoFocusTest, MotionCorrectionRecoversKnownMotion) {
  const int frames = g_seriesDims.t;
  FramePtr series(seriesOf("series.raw", frames));
  ASSERT_TRUE(series.get());
  VA_AF4D r;
  static_cast<VA_AF3D&>(r) = rigidRecord(1);
  r.translationMax[0] = r.translationMax[1] = r.translationMax[2] = 6;
  r.power = 3;
  r.saveTimepointTransform = 1;
  for (int algorithm : {1, 0}) {
    SCOPED_TRACE(algorithm);
    r.algorithm4D = algorithm;
    int base = -1;
    CString report;
    FramePtr out(VA_RegisterAF4D_EX(&r, L"series", series.get(), &g_spc, nullptr, 0, &base, &report, true));
    ASSERT_TRUE(out.get());
    EXPECT_EQ(base, 0);
    const auto ms = reportMatrices(report);
    ASSERT_EQ(ms.size(), size_t(frames)) << report.GetString();
    for (int t = 1; t < frames; ++t) EXPECT_LT(seriesCornerError(ms[size_t(t)], t), 0.5) << "time point " << t;
    EXPECT_EQ(std::memcmp(out.get()->data, series.get()->data, size_t(out.get()->lineBytes) * g_seriesDims.h * g_seriesDims.d), 0);
  }
  // Serial Forward from a middle time point: it and those before it untouched; from the last:
  // nothing registered at all.
  r.algorithm4D = 2;
  r.power = 1;
  r.saveTimepointTransform = 0;
  const size_t frameBytes = size_t(series.get()->lineBytes) * g_seriesDims.h * g_seriesDims.d;
  const int middle = frames / 2;
  for (int from : {frames - 1, middle}) {
    int base = -1;
    CString report;
    FramePtr out(VA_RegisterAF4D_EX(&r, L"series", series.get(), &g_spc, nullptr, from, &base, &report, true));
    ASSERT_TRUE(out.get());
    EXPECT_EQ(base, from);
    EXPECT_EQ(std::memcmp(out.get()->data, series.get()->data, frameBytes * (from + 1)), 0);
    if (from == middle) {
      EXPECT_NE(std::memcmp(out.get()->data, series.get()->data, frameBytes * frames), 0);
    }
  }
}

TEST_F(AutoFocusTest, MotionCorrectionRefusals) {
  FramePtr target(frameOf("target.raw"));
  VA_AF4D r;
  static_cast<VA_AF3D&>(r) = rigidRecord(1);
  r.algorithm4D = 1;
  EXPECT_EQ(VA_RegisterAF4D_EX(&r, L"x", target.get(), &g_spc, nullptr, 0, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(ui_.lastMessage(), CString(L"VA_RegisterAF4D_EX : 4D volume is required"));
  const DIM3D a{8, 8, 5, 1}, b{8, 8, 6, 1};
  const SPC s1{1, 1, 2}, s2{1, 1, 2.5};
  EXPECT_TRUE(VA_RegisterSliceBySliceAllowed(&a, &s1, &a, &s1, true));
  EXPECT_FALSE(VA_RegisterSliceBySliceAllowed(&a, &s1, &b, &s1, true));
  EXPECT_FALSE(VA_RegisterSliceBySliceAllowed(&a, &s1, &a, &s2, true));
  EXPECT_EQ(ui_.lastMessage(), CString(L"VA_RegisterSliceBySliceAllowed : Slice-by-slice registration requires the "
                                       L"same number of slices and slice spacing"));
}

}  // namespace

namespace {

// A smooth blob (peak 1000, widths 4 / 5.2 / 4.5 voxels) on a zero background, centred at the grid's
// centre plus shift voxels along x, on an n x n x d grid.
FRAME* blobFrame(int n, int d, double shift) {
  FRAME* f = PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, d, 1}, true);
  const double c = (n - 1) / 2.0, cz = (d - 1) / 2.0;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double dx = x - c - shift, dy = y - c, dz = z - cz;
        twk::setVoxelValue(f, x, y, z, 0, 1000.0 * std::exp(-(dx * dx + dy * dy * 0.6 + dz * dz * 0.8) / 32.0));
      }
  return f;
}

}  // namespace

// The coarse search over wide ranges must not settle where the two volumes barely overlap: there
// the flat backgrounds agree perfectly and the measures, taken over the overlap alone, would rate
// a sliver of background above the true match.
TEST(AutoFocusOverlap, WideRangesDoNotRewardSlimOverlaps) {
  struct Case {
    const char* name;
    int measure, n, d;
    double subsample, translation[3], rotation, power;
    int rotationGrid;
  } cases[] = {
      // The "Signal Difference with AutoFocus" preset's search.
      {"signal difference", 0, 32, 32, 3, {30, 30, 30}, 0, 20, 1},
      // Cross correlation with the two-document preset's ranges: 50 mm in z on a 16-slice grid.
      {"cross correlation", 1, 32, 16, 2, {10, 10, 50}, 7, 1, 7},
  };
  const SPC spc{1, 1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePtr target(blobFrame(c.n, c.d, 0.0)), source(blobFrame(c.n, c.d, 2.0));
    VA_AF3D r;
    r.measure = c.measure;
    VA_UralGradBasicParms(&r.ural, 0, 2.6, 0, 1.0);
    r.subsample = c.subsample;
    for (int k = 0; k < 3; ++k) {
      r.translationMax[k] = c.translation[k];
      r.rotationMax[k] = c.rotation;
    }
    r.rotationGrid = c.rotationGrid;
    r.scaleGrid = r.shearGrid = 1;
    r.power = int(c.power);
    r.transformType = 1;
    r.interpolation = 1;
    double m[16];
    ASSERT_TRUE(VA_RegisterAF3Dto3DMatrix(r, L"", source.get(), &spc, target.get(), nullptr, &spc, m, nullptr, false));
    // The target's centre must land on the source blob's centre, 2 voxels along x.
    const double cx = (c.n - 1) / 2.0, cz = (c.d - 1) / 2.0;
    const double p[3] = {cx, cx, cz};
    double q[3];
    for (int i = 0; i < 3; ++i) q[i] = m[i * 4] * p[0] + m[i * 4 + 1] * p[1] + m[i * 4 + 2] * p[2] + m[i * 4 + 3];
    EXPECT_NEAR(q[0], cx + 2.0, 0.3);
    EXPECT_NEAR(q[1], cx, 0.3);
    EXPECT_NEAR(q[2], cz, 0.3);
  }
}

// The overlap is counted over the voxels defined in both volumes, against what the defined voxels
// could overlap at best: a source defined only in a slab at one side and a target defined only at
// the other, which no map of the search brings together, are still refused by every measure.
TEST(AutoFocusOverlap, VolumesWhoseDefinedPartsNeverMeetAreRefused) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const SPC spc{1, 1, 1};
  FramePtr target(blobFrame(32, 32, 0.0)), source(blobFrame(32, 32, 0.0));
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        if (x >= 6) twk::setVoxelValue(source.get(), x, y, z, 0, std::nan(""));
        if (x < 24) twk::setVoxelValue(target.get(), x, y, z, 0, 1e60);
      }
  for (int measure : {0, 1, 3}) {
    SCOPED_TRACE(measure);
    VA_AF3D r;
    r.measure = measure;
    r.subsample = 2;
    for (int k = 0; k < 3; ++k) r.translationMax[k] = 4;
    r.rotationGrid = r.scaleGrid = r.shearGrid = 1;
    r.power = 0;
    r.transformType = 1;
    double m[16];
    ui.clear();
    EXPECT_FALSE(VA_RegisterAF3Dto3DMatrix(r, L"", source.get(), &spc, target.get(), nullptr, &spc, m, nullptr, true));
    EXPECT_EQ(ui.lastMessage(), CString(L"VA_RegisterAF3Dto3D : The volumes do not overlap"));
  }
}

// Mutual information with automatic bins over a small mask: an image registered onto itself by a
// translation and y-scale search (the breast-lesion EPI record's kind of search) stays where it is.
// A lesion 14 mm across on a textured background, 1.5 x 1.5 x 3 mm voxels, the mask the lesion's ROI
// grown by 3 voxels (about 2000 samples); with 8 bins the search shrank the image along y.
TEST(AutoFocusMutualInfo, SelfRegistrationOverASmallMaskKeepsTheScale) {
  using namespace twk::af;
  AfImage image;
  image.w = image.h = 40;
  image.d = 20;
  image.sx = image.sy = 1.5;
  image.sz = 3;
  image.v.resize(40 * 40 * 20);
  std::vector<uint8_t> mask(image.v.size());
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const double wx = 1.5 * x, wy = 1.5 * y, wz = 3.0 * z;
        const double r = std::sqrt((wx - 30) * (wx - 30) + (wy - 30) * (wy - 30) + (wz - 30) * (wz - 30));
        const size_t i = (size_t(z) * 40 + y) * 40 + x;
        image.v[i] = float(200 + 80 * std::sin(wx * 0.21) * std::cos(wy * 0.17) + 60 * std::sin(wz * 0.23 + wx * 0.05) +
                           600 * std::exp(-r * r / 72.0));
        // The 9 mm ROI grown by 3 voxels along each axis.
        const double ex = std::max(0.0, std::fabs(wx - 30) - 4.5), ey = std::max(0.0, std::fabs(wy - 30) - 4.5),
                     ez = std::max(0.0, std::fabs(wz - 30) - 9.0);
        mask[i] = ex * ex + ey * ey + ez * ez <= 81;
      }
  const int one[3] = {1, 1, 1};
  AfSamples samples;
  afCollectSamples(image, one, image, &mask, 12000, &samples);
  ASSERT_GT(samples.pos.size(), 1500u);
  VA_AF3D r;
  r.measure = VA_REGMEASURE_MUTUAL_INFO;
  for (int k = 0; k < 3; ++k) r.translationMax[k] = 15;
  r.rotationGrid = 1;
  r.scaleMax[1] = 0.2;
  r.scaleGrid = 21;  // 0.80, 0.82 .. 1.20
  r.shearGrid = 1;
  r.transformType = 1;
  AfMeasure measure(r.measure, 0, &image, nullptr, 0);
  measure.prepare(&samples, nullptr, 0);
  const double centre[3] = {39 * 0.75, 39 * 0.75, 19 * 1.5};
  const std::vector<AfCandidate> best = afCoarseSearch(r, measure, samples, centre, AfAffine(), 3.0, false, 3, {});
  ASSERT_FALSE(best.empty());
  EXPECT_NEAR(best.front().p.s[1], 1.0, 1e-9);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(best.front().p.t[k], 0.0, 0.5) << k;
}

// Quadratic transforms (types 3 and 4): a texture of blobs seen through a known second-order map
// is recovered by the polynomial of degree 2, which an affine result cannot match; the final file
// holds that polynomial.
TEST(AutoFocusQuadratic, RecoversASecondOrderDeformation) {
  const int n = 40;
  const SPC spc{2, 2, 2};
  const double c = (n - 1) * 0.5 * 2.0, L = c;
  // The truth, target millimetres to source millimetres.
  auto truth = [&](const double p[3], double q[3]) {
    const double u = (p[0] - c) / L, v = (p[1] - c) / L, w = (p[2] - c) / L;
    q[0] = p[0] + 1.0 + 3.0 * u * u - 1.5 * v * w;
    q[1] = p[1] - 1.0 + 2.5 * u * v;
    q[2] = p[2] + 0.5 - 2.0 * v * v;
  };
  // A texture of Gaussian blobs in source millimetres.
  const double blobs[][5] = {{20, 30, 40, 9, 800},  {50, 25, 30, 7, 600}, {40, 55, 50, 10, 900},
                             {60, 60, 25, 8, 500},  {25, 60, 60, 6, 700}, {45, 40, 40, 12, 400},
                             {30, 45, 20, 7, 650},  {58, 35, 58, 9, 550}};
  auto texture = [&](const double s[3]) {
    double v = 100;
    for (const auto& b : blobs) {
      const double d2 = (s[0] - b[0]) * (s[0] - b[0]) + (s[1] - b[1]) * (s[1] - b[1]) + (s[2] - b[2]) * (s[2] - b[2]);
      v += b[4] * std::exp(-d2 / (2 * b[3] * b[3]));
    }
    return v;
  };
  FramePtr source(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, n, 1}, true)),
      target(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, n, 1}, true));
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double p[3] = {x * 2.0, y * 2.0, z * 2.0};
        double q[3];
        truth(p, q);
        twk::setVoxelValue(source.get(), x, y, z, 0, texture(p));
        twk::setVoxelValue(target.get(), x, y, z, 0, texture(q));
      }
  // The worst distance (mm) between a result and the truth over the inner grid.
  auto worst = [&](const double* k, int type, int degree) {
    double e = 0;
    for (int z = 6; z < n - 6; z += 3)
      for (int y = 6; y < n - 6; y += 3)
        for (int x = 6; x < n - 6; x += 3) {
          const double i[3] = {double(x), double(y), double(z)}, p[3] = {x * 2.0, y * 2.0, z * 2.0};
          double s[3], q[3];
          VA_TransformPoint(type, degree, k, i, s);
          truth(p, q);
          e = std::max(e, std::hypot(s[0] * 2 - q[0], s[1] * 2 - q[1], s[2] * 2 - q[2]));
        }
    return e;
  };
  const std::string dir = twk::testing::testFolder().string() + "/";
  double affineError = 0;
  for (int type : {2, 3, 4}) {
    SCOPED_TRACE(type);
    VA_AF3D r;
    r.measure = 0;
    r.subsample = 2;
    for (int k = 0; k < 3; ++k) r.translationMax[k] = 6;
    r.rotationGrid = r.scaleGrid = r.shearGrid = 1;
    r.power = 5;
    r.transformType = type;
    r.finalTransformFile = CString::fromUtf8(dir + "quadratic_" + std::to_string(type) + ".vtf");
    Poly3D* t = nullptr;
    ASSERT_TRUE(VA_RegisterAF3Dto3D(r, L"", source.get(), &spc, target.get(), nullptr, &spc, &t, false));
    int degree = 0;
    double* k = VA_Poly3DCoefficients(t, type == 2, &degree);
    VA_Poly3DDelete(&t);
    ASSERT_TRUE(k);
    const double e = type == 2 ? worst(k, 2, 1) : worst(k, 3, degree);
    if (type == 2) {
      affineError = e;
      EXPECT_GT(e, 1.5);  // the deformation is well beyond an affine map
    } else {
      EXPECT_EQ(degree, 2);
      EXPECT_LT(e, 0.5);
      // The final file holds the same polynomial.
      VA_VTFINFO info;
      double* f = VTF_Load(r.finalTransformFile, &info, false);
      ASSERT_TRUE(f);
      EXPECT_EQ(info.type, VA_TRANSFORM_POLYNOMIAL);
      EXPECT_EQ(info.degree, 2);
      for (int i = 0; i < 30; ++i) EXPECT_DOUBLE_EQ(f[i], k[i]) << i;
      pf_free(&f);
    }
    pf_free(&k);
    std::remove((dir + "quadratic_" + std::to_string(type) + ".vtf").c_str());
  }
  RecordProperty("affine_error_mm", std::to_string(affineError));
}

// The target samples of a level: every defined voxel inside the mask, in order (x fastest), at its
// millimetre centre, thinned evenly to the cap (sample floor(i * n / cap) of the n in the whole
// list), on the full grid and on a shrunk one, with slices enough for several bands; a stop
// leaves no samples.
TEST(AutoFocusSamples, AreTheGridsSamplesThinnedEvenly) {
  using namespace twk::af;
  AfImage target;
  target.w = 13, target.h = 11, target.d = 37;
  target.sx = 0.5, target.sy = 0.7, target.sz = 1.5;
  target.v.resize(size_t(target.w) * target.h * target.d);
  std::vector<uint8_t> mask(target.v.size());
  for (size_t i = 0; i < target.v.size(); ++i) {
    target.v[i] = i % 17 == 3 ? std::nanf("") : float(i % 101);
    mask[i] = (i / 5) % 3 != 0;
  }
  const int one[3] = {1, 1, 1}, two[3] = {2, 2, 2};
  for (const int* f : {one, two}) {
    const AfImage level = f == one ? target : afShrink(target, f);
    const std::vector<uint8_t>* masks[] = {nullptr, &mask};
    for (const std::vector<uint8_t>* m : masks) {
      // The whole list, as a plain walk over the level.
      std::vector<std::array<float, 3>> pos;
      std::vector<float> value;
      for (int z = 0; z < level.d; ++z)
        for (int y = 0; y < level.h; ++y)
          for (int x = 0; x < level.w; ++x) {
            const float u = level.at(x, y, z);
            const int cx = std::min(target.w - 1, x * f[0] + f[0] / 2), cy = std::min(target.h - 1, y * f[1] + f[1] / 2),
                      cz = std::min(target.d - 1, z * f[2] + f[2] / 2);
            if (u != u || (m && !(*m)[(size_t(cz) * target.h + cy) * target.w + cx])) continue;
            pos.push_back({float(level.ox + x * level.sx), float(level.oy + y * level.sy), float(level.oz + z * level.sz)});
            value.push_back(u);
          }
      const size_t n = pos.size();
      ASSERT_GT(n, 100u);
      for (const size_t cap : {size_t(0), n, n - 1, n / 3 + 1, size_t(7), size_t(1)}) {
        SCOPED_TRACE(std::to_string(f[0]) + (m ? " masked" : "") + " cap " + std::to_string(cap));
        AfSamples s;
        afCollectSamples(level, f, target, m, cap, &s);
        const size_t kept = cap > 0 && n > cap ? cap : n;
        ASSERT_EQ(s.pos.size(), kept);
        ASSERT_EQ(s.value.size(), kept);
        const double stride = double(n) / double(kept);
        for (size_t i = 0; i < kept; ++i) {
          const size_t from = kept == n ? i : size_t(double(i) * stride);
          EXPECT_EQ(s.pos[i], pos[from]) << i;
          EXPECT_EQ(s.value[i], value[from]) << i;
        }
        EXPECT_DOUBLE_EQ(s.volume, double(n) * level.sx * level.sy * level.sz);
      }
    }
  }
  // A stop in the first or the second pass over the slices leaves no samples.
  for (const int stopAt : {1, 20}) {
    SCOPED_TRACE(stopAt);
    int polls = 0;
    AfSamples s;
    afCollectSamples(target, one, target, &mask, 50, &s, [&] { return ++polls < stopAt; });
    EXPECT_TRUE(s.pos.empty());
    EXPECT_TRUE(s.value.empty());
  }
}

// The fine optimisation's own dense loop of the signal difference gives ITK's value and
// derivative: points near the borders, mapped outside the source, onto its voids or outside the
// target mask, under a start map with shear, with and without masks, at full resolution and on a
// shrunk level (points between the target's voxels).
TEST(AutoFocusFine, DenseSignalDifferenceMatchesItksLoop) {
  using namespace twk::af;
  auto blob = [](double x, double y, double z) {
    return 100 * std::exp(-((x - 16) * (x - 16) + (y - 13) * (y - 13)) / 60 - (z - 15) * (z - 15) / 90) + 0.2 * x;
  };
  auto image = [](int w, int h, int d, double sx, double sy, double sz) {
    AfImage a;
    a.w = w, a.h = h, a.d = d, a.sx = sx, a.sy = sy, a.sz = sz;
    a.v.resize(size_t(w) * h * d);
    return a;
  };
  AfImage target = image(22, 19, 14, 1.5, 1.25, 2.0), source = image(20, 21, 13, 1.4, 1.3, 2.2);
  for (int z = 0; z < target.d; ++z)
    for (int y = 0; y < target.h; ++y)
      for (int x = 0; x < target.w; ++x)
        target.v[(size_t(z) * target.h + y) * target.w + x] = float(blob(x * 1.5, y * 1.25, z * 2.0));
  const double a = 0.08;
  for (int z = 0; z < source.d; ++z)
    for (int y = 0; y < source.h; ++y)
      for (int x = 0; x < source.w; ++x) {
        const double px = x * 1.4 - 1.0, py = y * 1.3 + 0.5, pz = z * 2.2 - 1.5;
        source.v[(size_t(z) * source.h + y) * source.w + x] =
            float(blob(std::cos(a) * px - std::sin(a) * py, std::sin(a) * px + std::cos(a) * py, pz));
      }
  AfImage holed = source;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) holed.v[(size_t(z) * holed.h + y) * holed.w + x] = std::nanf("");
  std::vector<uint8_t> mask(target.v.size());
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = (i / 7) % 5 != 0;
  AfAffine init;
  const double start[3][3] = {{0.99, 0.04, 0.0}, {-0.03, 1.01, 0.02}, {0.0, -0.02, 0.98}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) init.a[r][c] = start[r][c];
  init.b[0] = 1.5, init.b[1] = -2.0, init.b[2] = 0.7;
  const double euler[6] = {0.03, -0.02, 0.05, 1.3, -0.7, 2.1};
  const struct {
    const char* name;
    const AfImage* source;
    const std::vector<uint8_t>* mask;
    int shrink;
  } cases[] = {{"plain", &source, nullptr, 1},
               {"voids and mask", &holed, &mask, 1},
               {"shrunk by 2", &source, nullptr, 2},
               {"voids and mask shrunk by 3", &holed, &mask, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AfFineInput in;
    in.source = c.source;
    in.target = &target;
    in.mask = c.mask;
    for (int k = 0; k < 3; ++k) in.centre[k] = 12.0 + k;
    double ours = 0, itk = 0, dOurs[6], dItk[6];
    ASSERT_TRUE(afSignalDifference(in, init, euler, c.shrink, false, &ours, dOurs));
    ASSERT_TRUE(afSignalDifference(in, init, euler, c.shrink, true, &itk, dItk));
    EXPECT_GT(itk, 1.0);
    EXPECT_NEAR(ours, itk, 1e-12 * itk);
    double scale = 0;
    for (double d : dItk) scale = std::max(scale, std::fabs(d));
    EXPECT_GT(scale, 0.0);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(dOurs[k], dItk[k], 1e-9 * scale) << k;
  }
}

namespace {

// A smooth textured blob on an n x n x d grid of 1.5 mm voxels, seen through toBlob (grid mm to the
// blob's mm, whose centre is the grid's centre).
twk::af::AfImage blobImage(int n, int d, const twk::af::AfAffine& toBlob = {}) {
  twk::af::AfImage a;
  a.w = a.h = n;
  a.d = d;
  a.sx = a.sy = a.sz = 1.5;
  a.v.resize(size_t(n) * n * d);
  const double c = (n - 1) * 0.75, cz = (d - 1) * 0.75;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double g[3] = {x * 1.5, y * 1.5, z * 1.5};
        double b[3];
        toBlob.apply(g, b);
        const double px = b[0] - c, py = b[1] - c, pz = b[2] - cz;
        a.v[(size_t(z) * n + y) * n + x] = float(500 * std::exp(-(px * px + 0.7 * py * py + 0.8 * pz * pz) / 60) +
                                                 30 * std::sin(0.4 * px + 0.2 * py) + 10 * std::cos(0.3 * pz + 0.1 * px));
      }
  return a;
}

// The blob moved s mm along x (a map from grid to blob millimetres).
twk::af::AfAffine shiftX(double s) {
  twk::af::AfAffine m;
  m.b[0] = -s;
  return m;
}

// Central-difference gradient images of a (edges one-sided), on its grid.
void gradientImages(const twk::af::AfImage& a, twk::af::AfImage g[3]) {
  for (int k = 0; k < 3; ++k) {
    g[k] = a;
    for (int z = 0; z < a.d; ++z)
      for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
          const int i[3] = {x, y, z}, n[3] = {a.w, a.h, a.d};
          int lo[3] = {x, y, z}, hi[3] = {x, y, z};
          lo[k] = std::max(0, i[k] - 1);
          hi[k] = std::min(n[k] - 1, i[k] + 1);
          const double s = k == 0 ? a.sx : k == 1 ? a.sy : a.sz;
          const double span = (hi[k] - lo[k]) * s;
          g[k].v[(size_t(z) * a.h + y) * a.w + x] =
              span > 0 ? float((a.at(hi[0], hi[1], hi[2]) - a.at(lo[0], lo[1], lo[2])) / span) : 0.0f;
        }
  }
}

}  // namespace

// The gradient fields' cost, each point located once for the three gradient images, is the sum of
// the points' terms taken image by image (fewer samples than one block of the reduction, so its sum
// runs in order): over points mapped outside the source and onto voids of one gradient image only,
// on a volume and on a single slice. A target point next to a void of the target's gradient has no
// gradient to compare and is left out, as one mapped onto a void of the source's is (it was once
// counted as flat).
TEST(AutoFocusGradientField, CostIsTheSumOverThePointsSampledImageByImage) {
  using namespace twk::af;
  const struct {
    const char* name;
    int d;
  } cases[] = {{"volume", 10}, {"single slice", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AfImage target = blobImage(20, c.d), source = blobImage(20, c.d, shiftX(1.2));
    AfImage sg[3], tg[3];
    gradientImages(source, sg);
    gradientImages(target, tg);
    // Voids in the y gradient alone: points next to them are left out although x's is defined.
    for (int y = 3; y < 7; ++y)
      for (int x = 4; x < 9; ++x) sg[1].v[size_t(y) * 20 + x] = std::nanf("");
    // And in the target's x gradient.
    for (int y = 12; y < 15; ++y)
      for (int x = 10; x < 16; ++x) tg[0].v[size_t(y) * 20 + x] = std::nanf("");
    const int one[3] = {1, 1, 1};
    AfSamples collected;
    afCollectSamples(target, one, target, nullptr, 1500, &collected);
    ASSERT_LT(collected.pos.size(), 2048u);
    AfAffine map;
    const double a = 0.06;
    map.a[0][0] = std::cos(a), map.a[0][1] = -std::sin(a), map.a[1][0] = std::sin(a), map.a[1][1] = std::cos(a);
    map.a[0][0] *= 1.03;
    map.b[0] = 2.3, map.b[1] = -1.1;
    for (const int code : {VA_REGMEASURE_GRADIENT_FIELD, VA_REGMEASURE_GRADIENT_FIELD_PLUS}) {
      SCOPED_TRACE(code);
      AfSamples samples = collected;
      AfMeasure measure(code, 0, &source, sg, 4.0);
      measure.prepare(&samples, tg, 3.0);
      ASSERT_EQ(samples.ngf.size(), samples.pos.size());
      double sum = 0, count = 0;
      size_t outside = 0, voids = 0, targetVoids = 0;
      for (size_t i = 0; i < collected.pos.size(); ++i) {
        const double p[3] = {collected.pos[i][0], collected.pos[i][1], collected.pos[i][2]};
        double t[3];
        bool defined = true;
        for (int k = 0; k < 3 && defined; ++k) defined = tg[k].sample(p[0], p[1], p[2], &t[k]);
        if (!defined) {
          ++targetVoids;
          continue;
        }
        const double tnorm = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2] + 9.0);
        const float ngf[3] = {float(t[0] / tnorm), float(t[1] / tnorm), float(t[2] / tnorm)};
        double q[3], g[3];
        map.apply(p, q);
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) ok = sg[k].sample(q[0], q[1], q[2], &g[k]);
        if (!ok) {
          double v;
          (source.sample(q[0], q[1], q[2], &v) ? voids : outside) += 1;
          continue;
        }
        double gt[3];
        for (int k = 0; k < 3; ++k) gt[k] = map.a[0][k] * g[0] + map.a[1][k] * g[1] + map.a[2][k] * g[2];
        const double norm = std::sqrt(gt[0] * gt[0] + gt[1] * gt[1] + gt[2] * gt[2] + 16.0);
        const double dot = (gt[0] * ngf[0] + gt[1] * ngf[1] + gt[2] * ngf[2]) / norm;
        sum += code == VA_REGMEASURE_GRADIENT_FIELD ? dot * dot : dot;
        count += 1;
      }
      EXPECT_GT(outside, 0u);
      EXPECT_GT(voids, 0u);
      EXPECT_GT(targetVoids, 0u);
      EXPECT_EQ(samples.pos.size(), collected.pos.size() - targetVoids);
      EXPECT_EQ(measure.cost(samples, map), -sum / count);
    }
  }
}

// The gradient fields' cost of an affine map, taken for several samples at a time, is the cost the
// same map takes point by point as a second-order map without quadratic terms, to the bit: a full
// three-axis map over an odd number of samples, more than one block of the reduction, some mapped
// outside the source or next to its voids.
TEST(AutoFocusGradientField, AffineCostIsThePointByPointCost) {
  using namespace twk::af;
  const AfImage target = blobImage(23, 9), source = blobImage(23, 9, shiftX(0.7));
  AfImage sg[3], tg[3];
  gradientImages(source, sg);
  gradientImages(target, tg);
  for (int y = 5; y < 9; ++y)
    for (int x = 2; x < 7; ++x) sg[2].v[(size_t(4) * 23 + y) * 23 + x] = std::nanf("");
  const int one[3] = {1, 1, 1};
  AfSamples samples;
  afCollectSamples(target, one, target, nullptr, 4501, &samples);
  ASSERT_EQ(samples.pos.size(), 4501u);
  const AfParams motions[] = {
      {{2.3, -1.1, 0.9}, {3.0, -2.0, 7.0}, {1.03, 0.98, 1.01}, {0.02, -0.03, 0.01}},
      {{-4.0, 3.0, -1.5}, {-6.0, 4.0, -3.0}, {0.95, 1.05, 1.02}, {-0.05, 0.04, 0.02}},
      {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}},
  };
  const double centre[3] = {16.5, 16.5, 6.0};
  for (const int code : {VA_REGMEASURE_GRADIENT_FIELD, VA_REGMEASURE_GRADIENT_FIELD_PLUS}) {
    AfMeasure measure(code, 0, &source, sg, 4.0);
    measure.prepare(&samples, tg, 3.0);
    for (const AfParams& motion : motions) {
      SCOPED_TRACE(testing::Message() << "measure " << code << ", shift " << motion.t[0]);
      AfQuadratic quadratic;
      quadratic.lin = afCompose(motion, centre, AfAffine());
      quadratic.centre[0] = quadratic.centre[1] = 16.5;
      quadratic.centre[2] = 6.0;
      quadratic.scale = 16.5;
      const double affine = measure.cost(samples, quadratic.lin), pointwise = measure.cost(samples, quadratic);
      ASSERT_TRUE(std::isfinite(pointwise));
      EXPECT_EQ(affine, pointwise);
    }
  }
}

// The searches keep the costs they meet: coming back to a point they take its stored cost, and end
// bit for bit where the same search evaluating every point ends, after the same number of points.
TEST(AutoFocusCostCache, SearchesReuseTheCostsOfPointsMetAgain) {
  using namespace twk::af;
  // The source is the target seen through a map of every parameter of the searches (translation,
  // rotation, scale and shear about the centre), so that a point told apart from another by any one
  // parameter alone has a cost of its own.
  const double centre[3] = {23 * 0.75, 23 * 0.75, 15 * 0.75};
  AfParams motion;
  const double t[3] = {1.4, -0.9, 0.6}, r[3] = {1.5, -1.0, 2.0}, sc[3] = {1.03, 0.98, 1.02}, h[3] = {0.02, -0.015, 0.025};
  for (int k = 0; k < 3; ++k) {
    motion.t[k] = t[k];
    motion.r[k] = r[k];
    motion.s[k] = sc[k];
    motion.h[k] = h[k];
  }
  const AfImage target = blobImage(24, 16), source = blobImage(24, 16, afCompose(motion, centre, AfAffine()).inverse());
  const int one[3] = {1, 1, 1};
  AfSamples samples;
  afCollectSamples(target, one, target, nullptr, 4000, &samples);
  AfMeasure measure(VA_REGMEASURE_SIGNAL_DIFFERENCE, 0, &source, nullptr, 0);
  measure.prepare(&samples, nullptr, 0);
  VA_AF3D rec;
  for (int k = 0; k < 3; ++k) {
    rec.translationMax[k] = 6;
    rec.rotationMax[k] = 4;
  }
  rec.rotationGrid = 3;
  rec.scaleGrid = rec.shearGrid = 1;
  // Each search's result as its bits.
  const struct {
    const char* name;
    std::function<std::vector<double>(AfCostCache*)> run;
  } searches[] = {
      {"coarse search",
       [&](AfCostCache* cache) {
         std::vector<double> out;
         for (const AfCandidate& c : afCoarseSearch(rec, measure, samples, centre, AfAffine(), 3.0, false, 3, {}, cache)) {
           const double* p = c.p.t;
           out.insert(out.end(), p, p + 3);
           out.insert(out.end(), c.p.r, c.p.r + 3);
           out.push_back(c.cost);
         }
         return out;
       }},
      {"polish",
       [&](AfCostCache* cache) {
         AfAffine map;
         map.b[0] = 1.0;
         afPolish(measure, samples, centre, 2, false, &map, {}, cache);
         std::vector<double> out(&map.a[0][0], &map.a[0][0] + 9);
         out.insert(out.end(), map.b, map.b + 3);
         return out;
       }},
      {"quadratic polish",
       [&](AfCostCache* cache) {
         AfQuadratic quad;
         quad.lin.b[0] = 2.0;
         for (int k = 0; k < 3; ++k) quad.centre[k] = centre[k];
         quad.scale = centre[0];
         afPolishQuadratic(measure, samples, false, &quad, cache);
         std::vector<double> out(&quad.q[0][0], &quad.q[0][0] + 18);
         out.insert(out.end(), quad.lin.b, quad.lin.b + 3);
         out.insert(out.end(), &quad.lin.a[0][0], &quad.lin.a[0][0] + 9);
         return out;
       }},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.name);
    AfCostCache cached, plain(false);
    const std::vector<double> a = s.run(&cached), b = s.run(&plain);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    EXPECT_EQ(plain.reuses(), 0u);
    EXPECT_GT(cached.reuses(), 0u);
    EXPECT_EQ(cached.evaluations() + cached.reuses(), plain.evaluations());
  }
}

// A stage of many grid points reports while its grid is evaluated, within the stage's quarter of the
// percent, and a stop asked there ends the search before the rest of the grid is evaluated (a fine
// rotation grid, or a costly measure, is seconds of work that would otherwise hear no Esc). The
// reports change nothing of the result.
TEST(AutoFocusCoarseSearch, ReportsWhileAStageRunsAndStopsInsideIt) {
  using namespace twk::af;
  const AfImage target = blobImage(20, 8), source = blobImage(20, 8, shiftX(1.2));
  const double centre[3] = {19 * 0.75, 19 * 0.75, 7 * 0.75};
  const int one[3] = {1, 1, 1};
  AfSamples samples;
  afCollectSamples(target, one, target, nullptr, 2000, &samples);
  AfMeasure measure(VA_REGMEASURE_SIGNAL_DIFFERENCE, 0, &source, nullptr, 0);
  measure.prepare(&samples, nullptr, 0);
  VA_AF3D rec;
  for (int k = 0; k < 3; ++k) {
    rec.translationMax[k] = 6;
    rec.rotationMax[k] = 4;
  }
  rec.rotationGrid = 11;
  rec.scaleGrid = rec.shearGrid = 1;
  const size_t rotationPoints = 11 * 11 * 11;  // from each candidate the translation stage keeps

  std::vector<int> heard;
  AfCostCache whole;
  const std::vector<AfCandidate> quiet = afCoarseSearch(rec, measure, samples, centre, AfAffine(), 3.0, false, 3, {});
  const std::vector<AfCandidate> told = afCoarseSearch(rec, measure, samples, centre, AfAffine(), 3.0, false, 3,
                                                       [&heard](int percent) {
                                                         heard.push_back(percent);
                                                         return true;
                                                       },
                                                       &whole);
  ASSERT_FALSE(quiet.empty());
  ASSERT_EQ(quiet.size(), told.size());
  for (size_t i = 0; i < quiet.size(); ++i) EXPECT_EQ(std::memcmp(&quiet[i], &told[i], sizeof(AfCandidate)), 0) << i;
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  EXPECT_GE(std::count_if(heard.begin(), heard.end(), [](int p) { return p > 0 && p < 25; }), 5);
  EXPECT_GE(std::count_if(heard.begin(), heard.end(), [](int p) { return p > 25 && p < 50; }), 20);

  AfCostCache stopped;
  EXPECT_TRUE(afCoarseSearch(rec, measure, samples, centre, AfAffine(), 3.0, false, 3,
                             [](int percent) { return !(percent > 25 && percent < 50); }, &stopped)
                  .empty());
  EXPECT_LT(stopped.evaluations() + rotationPoints / 2, whole.evaluations());
}

namespace {

// A textured blob of whole-number values moved in the plane by (dx, dy) voxels, on a 20 x 20 x 3
// grid, time point t of the frame.
void putMovedBlob(FRAME* f, int t, double dx, double dy) {
  const DIM3D& d = f->dim;
  const double c = (d.w - 1) / 2.0;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const double u = x - c - dx, v = y - c - dy;
        const double blob = 600.0 * std::exp(-(u * u + 0.7 * v * v) / 30.0);
        const double texture = blob > 60 ? 40 * std::sin(u / 2.0) * std::cos(v / 3.0) + 10 * z : 0;
        twk::setVoxelValue(f, x, y, z, t, std::round(blob + texture + 5));
      }
}

}  // namespace

// A series of real-valued voxels is corrected as the same series of integers: the same motion found
// time point by time point and slice by slice (the engine reads both as the same numbers), the same
// voxels written, and only where a time point's grid reached beyond its own does the real series
// hold the void where the integer one holds 0.
TEST(AutoFocusMotion, ARealValuedSeriesIsCorrectedAsItsIntegers) {
  const DIM3D dims{20, 20, 3, 3};
  const double moves[3][2] = {{0, 0}, {1.5, -1}, {-1, 2}};
  FramePtr ints(PR_FrameCreate(FRM_INT, 16, dims, true)), reals(PR_FrameCreate(FRM_REAL, 64, dims, true));
  for (int t = 0; t < dims.t; ++t) {
    putMovedBlob(ints.get(), t, moves[t][0], moves[t][1]);
    putMovedBlob(reals.get(), t, moves[t][0], moves[t][1]);
  }
  const SPC spc{1, 1, 2};
  VA_AF4D r;
  r.measure = VA_REGMEASURE_GRADIENT_FIELD;
  VA_UralGradBasicParms(&r.ural, 0, 2.0, 1, 2.0);
  r.subsample = 1;
  for (int k = 0; k < 3; ++k) {
    r.translationMax[k] = 6;
    r.rotationMax[k] = 3;
  }
  r.rotationGrid = 7;
  r.scaleGrid = r.shearGrid = 1;
  r.power = 3;
  r.transformType = 1;
  r.interpolation = 1;
  r.mode2D = 1;
  r.algorithm4D = 1;
  CString intReport, realReport;
  FramePtr fromInts(VA_RegisterAF4D_EX(&r, L"series", ints.get(), &spc, nullptr, 0, nullptr, &intReport, false));
  FramePtr fromReals(VA_RegisterAF4D_EX(&r, L"series", reals.get(), &spc, nullptr, 0, nullptr, &realReport, false));
  ASSERT_TRUE(fromInts && fromReals);
  EXPECT_EQ(realReport, intReport);
  // The second time point lay 1.5 voxels along x and -1 along y from the first: found so.
  std::wistringstream lines(std::wstring(intReport.GetString()));
  std::wstring line;
  int found = 0;
  while (std::getline(lines, line)) {
    int t = 0, slice = 0;
    double dx = 0, dy = 0;
    if (std::swscanf(line.c_str(), L"%d\t%d\t%lf\t%lf", &t, &slice, &dx, &dy) == 4 && t == 2) {
      EXPECT_NEAR(dx, 1.5, 0.25) << "slice " << slice;
      EXPECT_NEAR(dy, -1.0, 0.25) << "slice " << slice;
      ++found;
    }
  }
  EXPECT_EQ(found, dims.d);
  int64_t voids = 0;
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) {
          const double real = twk::voxelValue(fromReals.get(), x, y, z, t), whole = twk::voxelValue(fromInts.get(), x, y, z, t);
          if (twk::isUndefinedReal(real)) {
            ++voids;
            EXPECT_EQ(whole, 0) << x << "," << y << "," << z << "," << t;
          } else {
            EXPECT_NEAR(real, whole, 0.5) << x << "," << y << "," << z << "," << t;
          }
        }
  EXPECT_GT(voids, 0);
}
