// Filters against independent references: scipy.ndimage and scikit-image run by Debian's Python on
// the same volumes (saved as .npy), closed forms and phantoms of known noise.

#include <gtest/gtest.h>

#include <itkBSplineControlPointImageFilter.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "TestFolder.h"
#include "TestTools.h"
#include "UndefinedVoxels.h"
#include "PackedText.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "filters/BiasField.h"
#include "filters/Denoise.h"
#include "filters/Features.h"
#include "filters/FilterCore.h"
#include "roi/Radiomics.h"
#include "filters/Filters.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

std::string g_dir;

// Runs a script in the test folder with numpy as np and scipy.ndimage as ndi; its output.
std::string python(const std::string& script) {
  std::string out;
  const bool ok = twk::test::runPython("import numpy as np, os\nfrom scipy import ndimage as ndi\nos.chdir('" + g_dir +
                                           "')\n" + script,
                                       &out);
  EXPECT_TRUE(ok) << out;
  return out;
}

// A .npy array of 3 (z, y, x) or 4 (t, z, y, x) axes as a real frame.
FRAME* loadFrame(const std::string& name) {
  int ndim = 0;
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  void* data = nullptr;
  EXPECT_TRUE(VA_NumpyLoad(CString::fromUtf8(g_dir + "/" + name), &ndim, shape, &type, &data, false)) << name;
  if (!data) return nullptr;
  EXPECT_EQ(type, DTYPE_FLOAT64) << name;
  const int t = ndim == 4 ? int(shape[0]) : 1, o = ndim == 4 ? 1 : 0;
  FRAME* f = VA_CreateVol(data, 64, int(shape[o + 2]), int(shape[o + 1]), int(shape[o]), t);
  pf_free(&data);
  return f;
}

std::vector<double> values(const FRAME* f, int t = 0) {
  std::vector<double> v;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, t));
  return v;
}

double maxDifference(const FRAME* a, const FRAME* b, int t = 0) {
  const std::vector<double> va = values(a, t), vb = values(b, t);
  EXPECT_EQ(va.size(), vb.size());
  double m = 0;
  for (size_t i = 0; i < std::min(va.size(), vb.size()); ++i) m = std::max(m, std::fabs(va[i] - vb[i]));
  return m;
}

class Filters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = twk::testing::testFolder("filters_test").string();
    // A random volume and the scipy references (z, y, x; reflect borders), an ROI, the ROI
    // smoothing as numpy normalised convolution, and a volume with one void voxel.
    python(R"(
rng = np.random.default_rng(3)
v = rng.normal(100, 20, (8, 10, 12))
np.save('v.npy', v)
zz, yy, xx = np.mgrid[-3:4, -3:4, -3:4]
def ball(r):
    b = (zz**2 + yy**2 + xx**2 <= r * r + 1e-9).astype(float)
    n = int(np.floor(r))
    return b[3-n:4+n, 3-n:4+n, 3-n:4+n]
b2 = ball(2.0)
np.save('gauss2.npy', ndi.gaussian_filter(v, sigma=1.0, truncate=2.0, mode='reflect'))
np.save('box2.npy', ndi.uniform_filter(v, size=5, mode='reflect'))
np.save('ball2.npy', ndi.correlate(v, b2 / b2.sum(), mode='reflect'))
np.save('median15.npy', ndi.median_filter(v, footprint=ball(1.5) > 0, mode='reflect'))
roi = np.zeros(v.shape); roi[1:6, 2:8, 3:10] = 1; roi[3, 4, 5] = 0
np.save('roi.npy', roi)
num = ndi.correlate(v * roi, b2, mode='reflect'); den = ndi.correlate(roi, b2, mode='reflect')
np.save('roismooth.npy', np.where(roi > 0, num / np.where(den > 0, den, 1), v))
full = ndi.correlate(v, b2 / b2.sum(), mode='reflect')
np.save('roismooth_open.npy', np.where(roi > 0, full, v))
w = v.copy(); w[4, 5, 6] = 1e60
valid = (w != 1e60).astype(float)
num = ndi.correlate(np.where(valid > 0, w, 0), b2, mode='reflect'); den = ndi.correlate(valid, b2, mode='reflect')
np.save('void.npy', w)
np.save('voidsmooth.npy', np.where(valid > 0, num / den, 1e60))
)");
  }
};

TEST_F(Filters, SmoothingEqualsScipy) {
  FramePtr v(loadFrame("v.npy"));
  ASSERT_TRUE(v.get());
  const SPC spc{1, 1, 1};
  {
    SCOPED_TRACE("separable Gaussian");
    FramePtr r(VA_VolConvoluteSeparable3D(v.get(), 0, &spc, VA_VOXWGHT_GAUSSIAN, 2.0, false));
    FramePtr ref(loadFrame("gauss2.npy"));
    ASSERT_TRUE(r.get());
    EXPECT_LT(maxDifference(r.get(), ref.get()), 1e-9);
  }
  {
    SCOPED_TRACE("separable uniform");
    FramePtr r(VA_VolConvoluteSeparable3D(v.get(), 0, &spc, VA_VOXWGHT_UNIFORM, 2.0, false));
    FramePtr ref(loadFrame("box2.npy"));
    ASSERT_TRUE(r.get());
    EXPECT_LT(maxDifference(r.get(), ref.get()), 1e-9);
  }
  const struct {
    const char* reference;
    int kernel;
    double radius;
  } cases[] = {{"ball2.npy", VA_VOXWGHT_UNIFORM, 2.0}, {"median15.npy", VA_VOXWGHT_MEDIAN, 1.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    VA_VOLSMOOTH record;
    record.kernel = c.kernel;
    record.radius = c.radius;
    FramePtr r(VA_VolSmoothWithROI(&record, v.get(), -1, nullptr, &spc, false, false));
    FramePtr ref(loadFrame(c.reference));
    ASSERT_TRUE(r.get());
    EXPECT_LT(maxDifference(r.get(), ref.get()), 1e-9);
  }
}

TEST_F(Filters, RoiSmoothingIsNormalisedConvolution) {
  FramePtr v(loadFrame("v.npy")), roiReal(loadFrame("roi.npy"));
  ASSERT_TRUE(v.get() && roiReal.get());
  const std::vector<double> mask = values(roiReal.get());
  std::vector<uint8_t> bytes(mask.begin(), mask.end());
  FramePtr roi(VA_CreateVol(bytes.data(), 1, v.get()->dim.w, v.get()->dim.h, v.get()->dim.d, 1));
  const SPC spc{1, 1, 1};
  VA_VOLSMOOTH record;
  record.radius = 2.0;
  for (int constrain = 0; constrain <= 1; ++constrain) {
    SCOPED_TRACE(constrain);
    record.constrainByMask = uint8_t(constrain);
    FramePtr r(VA_VolSmoothWithROI(&record, v.get(), 0, roi.get(), &spc, false, false));
    FramePtr ref(loadFrame(constrain ? "roismooth.npy" : "roismooth_open.npy"));
    ASSERT_TRUE(r.get());
    EXPECT_LT(maxDifference(r.get(), ref.get()), 1e-9);
  }
}

TEST_F(Filters, VoidVoxelsAreLeftOutAndStayVoid) {
  FramePtr v(loadFrame("void.npy")), ref(loadFrame("voidsmooth.npy"));
  ASSERT_TRUE(v.get() && ref.get());
  const SPC spc{1, 1, 1};
  VA_VOLSMOOTH record;
  record.radius = 2.0;
  FramePtr r(VA_VolSmoothWithROI(&record, v.get(), -1, nullptr, &spc, false, false));
  ASSERT_TRUE(r.get());
  EXPECT_EQ(twk::voxelValue(r.get(), 6, 5, 4, 0), 1e60);
  EXPECT_LT(maxDifference(r.get(), ref.get()), 1e-9);
  FramePtr s(VA_VolConvoluteSeparable3D(v.get(), 0, &spc, VA_VOXWGHT_GAUSSIAN, 2.0, false));
  ASSERT_TRUE(s.get());
  EXPECT_EQ(twk::voxelValue(s.get(), 6, 5, 4, 0), 1e60);
  EXPECT_LT(std::fabs(twk::voxelValue(s.get(), 5, 5, 4, 0) - 100), 60);  // not dragged towards 1e60
}

// A line 10, 20, -, 40, 50 whose third voxel holds no value, of each kind, smoothed by the uniform
// kernel of radius 1 (three voxels, the border mirrored): the means of the defined neighbours, the
// third voxel still without a value (integer voxels round the means).
TEST_F(Filters, SeparableSmoothingLeavesEveryKindOfVoidOut) {
  const SPC spc{1, 1, 1};
  for (const auto& kind : twk::testing::undefinedVoxelKinds()) {
    SCOPED_TRACE(kind.what);
    FramePtr line(PR_FrameCreate(kind.type, kind.bpv, DIM3D{5, 1, 1, 1}, true));
    const double values[5] = {10, 20, kind.value, 40, 50};
    for (int x = 0; x < 5; ++x) twk::setVoxelValue(line.get(), x, 0, 0, 0, values[x]);
    FramePtr s(VA_VolConvoluteSeparable3D(line.get(), 1, &spc, VA_VOXWGHT_UNIFORM, 1.0, false));
    ASSERT_TRUE(s.get());
    const bool integers = kind.type == FRM_INT;
    const double want[5] = {integers ? 13.0 : 40.0 / 3, 15, 0, 45, integers ? 47.0 : 140.0 / 3};
    for (int x = 0; x < 5; ++x) {
      const double v = twk::voxelValue(s.get(), x, 0, 0, 0);
      if (x == 2) EXPECT_TRUE(twk::isVoidVoxel(s.get(), v)) << v;
      else EXPECT_NEAR(v, want[x], 1e-12) << x;
    }
  }
}

TEST_F(Filters, SmoothingRefusesBadInput) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  FramePtr v(VA_VolCreateUniform(FRM_REAL, DIM3D{6, 5, 4, 1}, 3.0));
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{6, 5, 3, 1}, 1.0));
  EXPECT_EQ(VA_VolConvoluteSeparable3D(v.get(), 0, nullptr, VA_VOXWGHT_MEDIAN, 2, true), nullptr);
  VA_VOLSMOOTH record;
  EXPECT_EQ(VA_VolSmoothWithROI(&record, v.get(), -1, roi.get(), nullptr, false, true), nullptr);
  EXPECT_EQ(VA_VolSmoothWithROI(&record, v.get(), 3, nullptr, nullptr, false, true), nullptr);
  record.radius = 0;
  EXPECT_EQ(VA_VolSmoothWithROI(&record, v.get(), -1, nullptr, nullptr, false, true), nullptr);
  ASSERT_EQ(ui.messages.size(), 4u);
  EXPECT_EQ(ui.messages[0], L"VA_VolConvoluteSeparable3D : Separable smoothing needs a weighted kernel");
  EXPECT_EQ(ui.messages[1], L"VA_VolSmoothWithROI : The ROI does not match the volume");
  EXPECT_EQ(ui.messages[2], L"VA_VolSmoothWithROI : Invalid time point");
  // A constant volume smooths to itself; one slice smooths in its plane.
  record.radius = 2;
  FramePtr same(VA_VolSmoothWithROI(&record, v.get(), -1, nullptr, nullptr, false, false));
  ASSERT_TRUE(same.get());
  EXPECT_LT(maxDifference(same.get(), v.get()), 1e-12);
}

// Noise phantoms: blocks, a ramp and a ball (64 x 64 x 16) with Gaussian noise of sigma 10, and
// the magnitude of the same with complex Gaussian noise (Rician, zero background).
TEST_F(Filters, NoiseEstimatorsRecoverSigma) {
  const std::string out = python(R"(
from skimage.restoration import estimate_sigma
rng = np.random.default_rng(11)
zz, yy, xx = np.mgrid[:16, :64, :64]
clean = 100.0 + 0.8 * xx
clean[(xx - 32)**2 + (yy - 32)**2 + (zz - 8)**2 * 4 < 15**2] = 300
clean[:, :10, :] = 40
g = clean + rng.normal(0, 10, clean.shape)
np.save('gauss.npy', g)
obj = np.zeros(clean.shape); obj[:, 12:52, 12:52] = 200
ric = np.abs(obj + rng.normal(0, 10, clean.shape) + 1j * rng.normal(0, 10, clean.shape))
np.save('rician.npy', ric)
print(estimate_sigma(g))
)");
  const double skimageSigma = std::atof(out.c_str());
  FramePtr g(loadFrame("gauss.npy")), r(loadFrame("rician.npy"));
  ASSERT_TRUE(g.get() && r.get());
  for (int algorithm : {VA_NOISE_EFFECTIVE, VA_NOISE_MEDIAN, VA_NOISE_DIFFERENCE_2D}) {
    SCOPED_TRACE(algorithm);
    double noise = 0;
    ASSERT_TRUE(VA_VolMeasureNoise(g.get(), algorithm, 0, &noise, false));
    EXPECT_NEAR(noise, 10.0, 1.0);
  }
  double noise = 0;
  ASSERT_TRUE(VA_VolMeasureNoise(r.get(), VA_NOISE_BACKGROUND, 0, &noise, false));
  EXPECT_NEAR(noise, 10.0, 1.0);
  ASSERT_TRUE(VA_VolEffectiveNoise(g.get(), 0, &noise, false));
  EXPECT_NEAR(noise, skimageSigma, 0.1 * skimageSigma);
}

// The 2D difference noise against numpy's medians of the same differences (in-plane neighbours
// along x and y, pairs of zeros left out): whole-numbered volumes of 16 and 8 bits and as reals
// (counted per value), an odd and an even count of differences, and fractional and wide-ranged
// values (stored and sorted).
TEST_F(Filters, DifferenceNoiseEqualsNumpysMedians) {
  const std::string out = python(R"(
rng = np.random.default_rng(4)
def noise(v):
    d = []
    for z in range(v.shape[0]):
        s = v[z]
        for a, b in ((s[:, 1:], s[:, :-1]), (s[1:, :], s[:-1, :])):
            keep = (a != 0) | (b != 0)
            d.append((a - b)[keep])
    d = np.concatenate(d)
    return np.median(np.abs(d - np.median(d))) / 0.6744897501960817 / np.sqrt(2.0), d.size
vols = {
  'u16': np.clip(np.rint(1000 + 40 * rng.standard_normal((7, 33, 29))), 0, None),
  'u16even': np.rint(300 + 25 * rng.standard_normal((4, 20, 21))),
  'u8': np.clip(np.rint(120 + 9 * rng.standard_normal((5, 24, 23))), 0, 255),
  'frac': 50 + 3.3 * rng.standard_normal((5, 19, 17)),
  'wide': np.rint(1e6 * rng.standard_normal((4, 18, 16))),
}
vols['u16'][:, :6, :] = 0
vols['u8'][:, :, :5] = 0
for k, v in vols.items():
    np.save(k + '.npy', v)
    n, count = noise(v)
    print(k, repr(n), count)
)");
  std::istringstream lines(out);
  std::string name;
  double expected = 0;
  long count = 0;
  int cases = 0;
  bool evenSeen = false, oddSeen = false;
  while (lines >> name >> expected >> count) {
    SCOPED_TRACE(name);
    ++cases;
    (count % 2 ? oddSeen : evenSeen) = true;
    FramePtr real(loadFrame(name + ".npy"));
    ASSERT_TRUE(real);
    double noise = -1;
    ASSERT_TRUE(VA_VolMeasureNoise(real.get(), VA_NOISE_DIFFERENCE_2D, 0, &noise, false));
    EXPECT_NEAR(noise, expected, 1e-12 * expected);
    if (name.rfind("u", 0) != 0) continue;
    FramePtr ints(PR_FrameCreate(FRM_INT, name == "u8" ? 8 : 16, real->dim, true));
    for (int z = 0; z < real->dim.d; ++z)
      for (int y = 0; y < real->dim.h; ++y)
        for (int x = 0; x < real->dim.w; ++x)
          twk::setVoxelValue(ints.get(), x, y, z, 0, twk::voxelValue(real.get(), x, y, z, 0));
    ASSERT_TRUE(VA_VolMeasureNoise(ints.get(), VA_NOISE_DIFFERENCE_2D, 0, &noise, false));
    EXPECT_NEAR(noise, expected, 1e-12 * expected);
  }
  EXPECT_EQ(cases, 5);
  EXPECT_TRUE(evenSeen && oddSeen);
}

// Frames of 2^24 voxels and more count their differences in one pass over the type's whole span:
// a 16.8-million-voxel 8-bit slice that is zero but for a block gives the noise of the block alone
// with its zero border, measured as reals (pairs of zeros are left out of both).
TEST_F(Filters, LargeIntegerFramesCountTheirDifferencesInOnePass) {
  const int w = 4096, h = 4100, side = 300;
  FramePtr large(PR_FrameCreate(FRM_INT, 8, DIM3D{w, h, 1, 1}, true));
  FramePtr block(PR_FrameCreate(FRM_REAL, 64, DIM3D{side + 2, side + 2, 1, 1}, true));
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(0, 2);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int v = (x % 2 ? 110 : 100) + value(rng);
      twk::setVoxelValue(large.get(), 1000 + x, 2000 + y, 0, 0, v);
      twk::setVoxelValue(block.get(), 1 + x, 1 + y, 0, 0, v);
    }
  double fromLarge = -1, fromBlock = -2;
  ASSERT_TRUE(VA_VolMeasureNoise(large.get(), VA_NOISE_DIFFERENCE_2D, 0, &fromLarge, false));
  ASSERT_TRUE(VA_VolMeasureNoise(block.get(), VA_NOISE_DIFFERENCE_2D, 0, &fromBlock, false));
  EXPECT_GT(fromBlock, 1);
  EXPECT_EQ(fromLarge, fromBlock);
}

TEST_F(Filters, NoiseOfTheAskedTimePointAndBadInput) {
  // Two time points of white noise, sigma 5 and 20.
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0, 1);
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{40, 40, 6, 2}, true));
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < 6; ++z)
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) twk::setVoxelValue(f.get(), x, y, z, t, 500 + (t ? 20 : 5) * n(rng));
  for (int algorithm : {VA_NOISE_EFFECTIVE, VA_NOISE_MEDIAN, VA_NOISE_DIFFERENCE_2D}) {
    SCOPED_TRACE(algorithm);
    double a = 0, b = 0;
    ASSERT_TRUE(VA_VolMeasureNoise(f.get(), algorithm, 0, &a, false));
    ASSERT_TRUE(VA_VolMeasureNoise(f.get(), algorithm, 1, &b, false));
    EXPECT_NEAR(a, 5, 0.5);
    EXPECT_NEAR(b, 20, 2);
  }
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  FramePtr flat(VA_VolCreateUniform(FRM_INT, DIM3D{8, 8, 4, 1}, 7.0));
  double noise = -1;
  EXPECT_FALSE(VA_VolMeasureNoise(flat.get(), VA_NOISE_BACKGROUND, 0, &noise, true));
  EXPECT_FALSE(VA_VolMeasureNoise(f.get(), VA_NOISE_MEDIAN, 2, &noise, true));
  EXPECT_FALSE(VA_VolMeasureNoise(f.get(), 4, 0, &noise, true));
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_EQ(ui.messages[0], L"VA_VolMeasureNoise : Constant volume: noise cannot be measured");
  EXPECT_EQ(ui.messages[1], L"VA_VolMeasureNoise : Invalid time point");
  EXPECT_EQ(ui.messages[2], L"VA_VolMeasureNoise : Unknown noise algorithm");
}

// The difference noise of volumes with over a million in-plane differences (their medians are
// ranked in parallel) equals the median absolute deviation taken here by partial sorting: integer
// noise with many ties and zero background (an even count), real values of both signs (odd).
TEST_F(Filters, DifferenceNoiseOfLargeVolumesEqualsTheSortedMedians) {
  struct Case {
    const char* name;
    FRMTYPE type;
    int bpv, w, h, d;
  };
  const Case cases[] = {{"integer, ties, zeros", FRM_INT, 16, 256, 256, 12}, {"real, both signs", FRM_REAL, 64, 257, 256, 9}};
  std::mt19937 rng(23);
  std::normal_distribution<double> n(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePtr f(PR_FrameCreate(c.type, c.bpv, DIM3D{c.w, c.h, c.d, 1}, true));
    for (int z = 0; z < c.d; ++z)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const double v = c.type == FRM_INT ? (y < c.h / 4 ? 0.0 : std::round(std::fabs(40 + 2 * n(rng))))
                                             : -3 + 0.5 * n(rng) + (x > c.w / 2 ? 6 : 0);
          twk::setVoxelValue(f.get(), x, y, z, 0, v);
        }
    std::vector<double> diffs;
    for (int z = 0; z < c.d; ++z)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const double v = twk::voxelValue(f.get(), x, y, z, 0);
          for (const auto& [nx, ny] : {std::pair{x + 1, y}, std::pair{x, y + 1}}) {
            if (nx >= c.w || ny >= c.h) continue;
            const double u = twk::voxelValue(f.get(), nx, ny, z, 0);
            if (v != 0 || u != 0) diffs.push_back(u - v);
          }
        }
    ASSERT_GT(diffs.size(), size_t(1) << 20);
    const auto median = [](std::vector<double> a) {
      const size_t k = a.size() / 2;
      std::nth_element(a.begin(), a.begin() + ptrdiff_t(k), a.end());
      double m = a[k];
      if (a.size() % 2 == 0) m = 0.5 * (m + *std::max_element(a.begin(), a.begin() + ptrdiff_t(k)));
      return m;
    };
    const double centre = median(diffs);
    for (double& v : diffs) v = std::fabs(v - centre);
    const double expected = median(diffs) * (1.0 / 0.6744897501960817) / std::sqrt(2.0);
    double noise = 0;
    ASSERT_TRUE(VA_VolMeasureNoise(f.get(), VA_NOISE_DIFFERENCE_2D, 0, &noise, false));
    EXPECT_EQ(noise, expected);
    EXPECT_GT(noise, 0.0);
  }
}

// A ball wider than the volume, folded by the mirrored border's period, gives the neighbourhood
// filter the same result as the ball offset by offset: weighted kernels, the median (neighbours
// counted as often as the ball reaches them), minimum and maximum; within regions, with a void voxel.
TEST_F(Filters, FoldedBallFiltersAsTheWholeBall) {
  using namespace twk::filters;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 100);
  const struct {
    int w, h, d;
    double radius;
  } volumes[] = {{5, 4, 3, 9.0}, {5, 4, 3, 3.0}, {6, 5, 1, 7.5}, {1, 1, 1, 4.0}};
  for (const auto& c : volumes) {
    Volume3 vol;
    vol.w = c.w, vol.h = c.h, vol.d = c.d;
    for (int64_t i = 0; i < vol.size(); ++i) vol.v.push_back(std::round(u(rng))), vol.valid.push_back(1);
    if (vol.size() > 2) vol.valid[2] = 0, vol.hasVoid = true;
    auto counts = [&](int64_t i, int64_t j) { return (i % c.w < 2) == (j % c.w < 2); };
    auto every = [](int64_t) { return true; };
    auto go = [](int, int) { return true; };
    for (const int kernel : {0, 1, 4, 5, 6}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.d) + " radius " +
                   std::to_string(c.radius) + " kernel " + std::to_string(kernel));
      const bool inPlane = c.d == 1;
      const std::vector<Offset> ball = ballOffsets(c.radius, nullptr, inPlane, kernel);
      const std::vector<Offset> folded = foldedBallOffsets(c.radius, nullptr, inPlane, kernel, c.w, c.h, c.d);
      EXPECT_LE(folded.size(), size_t(8 * vol.size()));
      EXPECT_LT(folded.size(), ball.size());
      std::vector<double> whole(size_t(vol.size())), ours(size_t(vol.size()));
      ASSERT_TRUE(neighbourhoodFilter(vol, ball, kernel, counts, every, whole.data(), go));
      ASSERT_TRUE(neighbourhoodFilter(vol, folded, kernel, counts, every, ours.data(), go));
      for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(ours[i], whole[i], 1e-9 * std::fabs(whole[i])) << i;
    }
  }
  // A ball within the period is left as it is.
  EXPECT_EQ(foldedBallOffsets(2.0, nullptr, false, 0, 5, 5, 5).size(), ballOffsets(2.0, nullptr, false, 0).size());
}

// A noisy step along x: the edge-constrained smoothing cuts the noise at least threefold on both
// sides and keeps the rise where it was (from below the midpoint to above it within one voxel).
TEST_F(Filters, EdgeConstrainedSmoothingKeepsTheStep) {
  std::mt19937 rng(9);
  std::normal_distribution<double> n(0, 10);
  const int w = 32, h = 24, d = 6;
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, true));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) twk::setVoxelValue(f.get(), x, y, z, 0, (x < 16 ? 100 : 200) + n(rng));
  VA_IVCS record;
  record.edge.lowRadius = record.edge.highRadius = 2.0;
  record.edge.edgeThreshold = 40;
  FramePtr r(VA_SingleVolConstrainedSmooth(&record, f.get(), nullptr, false));
  ASSERT_TRUE(r.get());
  auto spread = [&](const FRAME* frame, int x0, int x1, double level) {
    double s = 0;
    int count = 0;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = x0; x <= x1; ++x) s += std::pow(twk::voxelValue(frame, x, y, z, 0) - level, 2), ++count;
    return std::sqrt(s / count);
  };
  EXPECT_LT(spread(r.get(), 2, 13, 100), spread(f.get(), 2, 13, 100) / 3);
  EXPECT_LT(spread(r.get(), 18, 29, 200), spread(f.get(), 18, 29, 200) / 3);
  // Profile of the row means: below 150 up to x = 15, above from x = 16.
  for (int x = 12; x < 20; ++x) {
    double s = 0;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y) s += twk::voxelValue(r.get(), x, y, z, 0);
    s /= d * h;
    if (x <= 15) EXPECT_LT(s, 125) << x;
    else EXPECT_GT(s, 175) << x;
  }
}

TEST_F(Filters, RadiusSetAndShapeSmoothing) {
  int count = 0;
  double* radii = VA_RerazoRadiusSet(3.0, &count);
  ASSERT_TRUE(radii);
  // sqrt(n) for n = 1..9 without 7 (no sum of three squares).
  const std::vector<double> expected{1, std::sqrt(2.), std::sqrt(3.), 2, std::sqrt(5.), std::sqrt(6.), std::sqrt(8.), 3};
  ASSERT_EQ(count, int(expected.size()));
  for (int i = 0; i < count; ++i) EXPECT_NEAR(radii[i], expected[size_t(i)], 1e-12);
  pf_free(&radii);
  EXPECT_EQ(VA_RerazoRadiusSet(0.5, &count), nullptr);
  // A cube with a one-voxel spike: the spike goes, the cube's inside stays.
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{20, 20, 20, 1}, true));
  for (int z = 5; z < 15; ++z)
    for (int y = 5; y < 15; ++y)
      for (int x = 5; x < 15; ++x) twk::setRoiBit(roi.get(), x, y, z, 0, true);
  twk::setRoiBit(roi.get(), 16, 10, 10, 0, true);
  twk::setRoiBit(roi.get(), 15, 10, 10, 0, true);
  FramePtr s(VA_RoiSmoothShape(roi.get(), 2.0));
  ASSERT_TRUE(s.get());
  EXPECT_FALSE(twk::roiBit(s.get(), 16, 10, 10, 0));
  EXPECT_TRUE(twk::roiBit(s.get(), 10, 10, 10, 0));
  EXPECT_TRUE(twk::roiBit(s.get(), 5, 10, 10, 0));    // a face's middle stays
  EXPECT_FALSE(twk::roiBit(s.get(), 5, 5, 5, 0));     // a corner rounds off
}

// The shape smoothing against scipy's count of ROI voxels in the ball (outside the volume counts as
// outside): a voxel stays when more than half of the ball is inside. Radii from one voxel to the
// volume's largest side, a 2D ROI (the ball lies in its plane) and an ROI of two time points.
TEST_F(Filters, ShapeSmoothingKeepsTheVoxelsWhoseBallIsMostlyInside) {
  python(R"(
rng = np.random.default_rng(5)
def blobs(shape):
    return (ndi.gaussian_filter(rng.normal(0, 1, shape), 1.5) > 0).astype(float)
def ball(r, planar):
    n = int(np.floor(r + 1e-9))
    nz = 0 if planar else n
    zz, yy, xx = np.mgrid[-nz:nz+1, -n:n+1, -n:n+1]
    return (np.sqrt(xx**2 + yy**2 + zz**2) <= r + 1e-9 * max(1.0, r)).astype(float)
def smooth(roi, r, planar):
    b = ball(r, planar)
    return (ndi.correlate(roi, b, mode='constant', cval=0) >= b.sum() // 2 + 1).astype(float)
cube = blobs((9, 11, 13))
np.save('shape.npy', cube)
for r in (1.0, 1.5, 2.5, 4.0, 13.0):
    np.save('shape_%g.npy' % r, smooth(cube, r, False))
flat = blobs((1, 17, 15))
np.save('flat.npy', flat)
np.save('flat_3.npy', smooth(flat, 3.0, True))
two = np.stack([blobs((6, 7, 8)), blobs((6, 7, 8))])
np.save('two.npy', two)
np.save('two_2.npy', np.stack([smooth(two[0], 2.0, False), smooth(two[1], 2.0, False)]))
)");
  auto roiOf = [](const FRAME* real) {
    std::vector<uint8_t> bits;
    for (int t = 0; t < real->dim.t; ++t)
      for (double v : values(real, t)) bits.push_back(v > 0);
    return FramePtr(VA_CreateVol(bits.data(), 1, real->dim.w, real->dim.h, real->dim.d, real->dim.t));
  };
  const struct {
    const char* roi;
    double radius;
    const char* reference;
  } cases[] = {{"shape.npy", 1.0, "shape_1.npy"},   {"shape.npy", 1.5, "shape_1.5.npy"},
               {"shape.npy", 2.5, "shape_2.5.npy"}, {"shape.npy", 4.0, "shape_4.npy"},
               {"shape.npy", 13.0, "shape_13.npy"}, {"flat.npy", 3.0, "flat_3.npy"},
               {"two.npy", 2.0, "two_2.npy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reference));
    FramePtr real(loadFrame(c.roi)), expected(loadFrame(c.reference));
    ASSERT_TRUE(real.get() && expected.get());
    FramePtr roi(roiOf(real.get()));
    FramePtr smoothed(VA_RoiSmoothShape(roi.get(), c.radius));
    ASSERT_TRUE(smoothed.get());
    for (int t = 0; t < roi->dim.t; ++t) {
      std::vector<double> got;
      for (int z = 0; z < roi->dim.d; ++z)
        for (int y = 0; y < roi->dim.h; ++y)
          for (int x = 0; x < roi->dim.w; ++x) got.push_back(twk::roiBit(smoothed.get(), x, y, z, t));
      EXPECT_EQ(got, values(expected.get(), t)) << "time point " << t;
    }
  }
  // Past the largest side the radius is refused.
  FramePtr real(loadFrame("shape.npy"));
  FramePtr roi(roiOf(real.get()));
  EXPECT_EQ(VA_RoiSmoothShape(roi.get(), 13.5), nullptr);
}

// Pearson correlation of two equal-length samples.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= double(a.size()), mb /= double(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// Coefficient of variation of the values where label equals the given one.
double variation(const std::vector<double>& v, const std::vector<int>& label, int which) {
  double s = 0, s2 = 0;
  int n = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (label[i] == which) s += v[i], s2 += v[i] * v[i], ++n;
  const double mean = s / n;
  return std::sqrt(std::max(0.0, s2 / n - mean * mean)) / mean;
}

namespace {

// N4 by ITK's own filters with the settings of VA_N4BiasCorrection: a float copy of the fitted
// voxels (positive, above the air threshold, inside the mask when given) and their mask, both
// shrunk (by 4, every axis kept at 8 voxels or more), N4 on four levels with knots every spline
// distance, the log field evaluated at full size, and the volume divided by the field scaled to
// keep the fitted voxels' mean. Values as doubles, x fastest.
std::vector<double> itkN4(const VA_N4PARAM& record, const FRAME* frame, const SPC& spc, const FRAME* roi) {
  using Float = itk::Image<float, 3>;
  using Mask = itk::Image<uint8_t, 3>;
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const itk::Size<3> size{{size_t(w), size_t(h), size_t(d)}};
  Float::SpacingType spacing;
  spacing[0] = spc.x, spacing[1] = spc.y, spacing[2] = spc.z;
  auto image = Float::New();
  image->SetRegions(Float::RegionType(size));
  image->SetSpacing(spacing);
  image->Allocate();
  auto mask = Mask::New();
  mask->SetRegions(Mask::RegionType(size));
  mask->SetSpacing(spacing);
  mask->Allocate();
  std::vector<double> v;
  std::vector<uint8_t> fitted;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double value = twk::voxelValue(frame, x, y, z, 0);
        const bool use = value > 0 && value > record.airThreshold;
        image->GetBufferPointer()[v.size()] = use ? float(value) : 0.0f;
        fitted.push_back(use && (!roi || twk::roiBit(roi, x, y, z, 0)));
        mask->GetBufferPointer()[v.size()] = fitted.back();
        v.push_back(value);
      }
  itk::ShrinkImageFilter<Float, Float>::ShrinkFactorsType factors;
  const int sizes[3] = {w, h, d};
  for (int a = 0; a < 3; ++a) factors[a] = unsigned(std::clamp(sizes[a] / 8, 1, 4));
  auto shrinkImage = itk::ShrinkImageFilter<Float, Float>::New();
  shrinkImage->SetInput(image);
  shrinkImage->SetShrinkFactors(factors);
  auto shrinkMask = itk::ShrinkImageFilter<Mask, Mask>::New();
  shrinkMask->SetInput(mask);
  shrinkMask->SetShrinkFactors(factors);
  using Correcter = itk::N4BiasFieldCorrectionImageFilter<Float, Mask, Float>;
  auto n4 = Correcter::New();
  n4->SetInput(shrinkImage->GetOutput());
  n4->SetMaskImage(shrinkMask->GetOutput());
  Correcter::VariableSizeArrayType iterations(4);
  iterations.Fill(unsigned(record.iterations));
  n4->SetMaximumNumberOfIterations(iterations);
  n4->SetNumberOfFittingLevels(4);
  n4->SetConvergenceThreshold(1e-6);
  n4->SetBiasFieldFullWidthAtHalfMaximum(record.fwhm);
  n4->SetWienerFilterNoise(record.noise);
  Correcter::ArrayType controlPoints;
  for (int a = 0; a < 3; ++a)
    controlPoints[a] =
        unsigned(std::max(1.0, std::ceil((sizes[a] - 1) * spacing[a] / record.splineDistance))) + n4->GetSplineOrder();
  n4->SetNumberOfControlPoints(controlPoints);
  n4->Update();
  using Bspliner = itk::BSplineControlPointImageFilter<Correcter::BiasFieldControlPointLatticeType,
                                                       Correcter::ScalarImageType>;
  auto bspliner = Bspliner::New();
  bspliner->SetInput(n4->GetLogBiasFieldControlPointLattice());
  bspliner->SetSplineOrder(n4->GetSplineOrder());
  bspliner->SetSize(size);
  bspliner->SetOrigin(image->GetOrigin());
  bspliner->SetSpacing(spacing);
  bspliner->SetDirection(image->GetDirection());
  bspliner->Update();
  const auto* logField = bspliner->GetOutput()->GetBufferPointer();
  double sumIn = 0, sumOut = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (fitted[i]) sumIn += v[i], sumOut += v[i] / std::exp(double(logField[i][0]));
  const double scale = sumOut / sumIn;
  for (size_t i = 0; i < v.size(); ++i) v[i] /= std::exp(double(logField[i][0])) * scale;
  return v;
}

std::vector<uint64_t> g_n4Sunk;
void n4StopInTheField(uint64_t value) {
  g_n4Sunk.push_back(value);
  if (value == 91) PR_SetInWorkProcess(false);
}

}  // namespace

// N4 equals ITK's own filters with its settings on grids the shrink does not divide (so that the
// shrunk voxels sit off the corner), with unequal spacings, with and without a mask ROI; it
// reports through the evaluation of its field at full size and stops on Esc there, silently.
TEST_F(Filters, N4EqualsItksFiltersAndReportsThroughItsField) {
  const DIM3D dims{45, 38, 70, 1};
  const SPC spc{0.9, 1.1, 0.7};
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0, 2);
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, dims, true));
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) {
        const double r = std::hypot((x - 22) / 18.0, (y - 19) / 15.0, (z - 35) / 30.0);
        const double tissue = r < 0.45 ? 300 : r < 1 ? 100 : 0;
        twk::setVoxelValue(f.get(), x, y, z, 0, tissue ? tissue * (1 + 0.004 * x + 0.003 * z) + noise(rng) : 0);
        twk::setRoiBit(roi.get(), x, y, z, 0, x > 3 && z < 60);
      }
  VA_N4PARAM record;
  record.airThreshold = 10;
  record.splineDistance = 30;
  record.iterations = 20;
  for (const FRAME* mask : {static_cast<const FRAME*>(nullptr), static_cast<const FRAME*>(roi.get())}) {
    SCOPED_TRACE(mask ? "mask" : "no mask");
    FramePtr corrected(VA_N4BiasCorrection(&record, f.get(), &spc, 0, mask, nullptr, false));
    ASSERT_TRUE(corrected);
    const std::vector<double> ours = values(corrected.get()), itk = itkN4(record, f.get(), spc, mask);
    double worst = 0;
    for (size_t i = 0; i < itk.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - itk[i]) / std::max(1.0, std::fabs(itk[i])));
    EXPECT_LT(worst, 1e-12);
  }

  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  MSGBLOCK block;
  block.progressSink = [](uint64_t value) { g_n4Sunk.push_back(value); };
  PR_InitFrameFunctions(&block);
  g_n4Sunk.clear();
  FramePtr reported(VA_N4BiasCorrection(&record, f.get(), &spc, 0, nullptr, nullptr, true));
  ASSERT_TRUE(reported);
  // The full-size field (90 .. 93 %) is evaluated in bands that each report.
  EXPECT_GE(std::count_if(g_n4Sunk.begin(), g_n4Sunk.end(), [](uint64_t v) { return v >= 90 && v <= 92; }), 6);
  // The read that fills the fit's shrunk copy reports before the fit starts (0 .. 3 %).
  EXPECT_GE(std::count_if(g_n4Sunk.begin(), g_n4Sunk.end(), [](uint64_t v) { return v <= 2; }), 4);

  block.progressSink = n4StopInTheField;
  PR_InitFrameFunctions(&block);
  g_n4Sunk.clear();
  EXPECT_EQ(VA_N4BiasCorrection(&record, f.get(), &spc, 0, nullptr, nullptr, true), nullptr);
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
  EXPECT_EQ(std::count_if(g_n4Sunk.begin(), g_n4Sunk.end(), [](uint64_t v) { return v >= 93 && v <= 99; }), 0);
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

// A 64^3 two-tissue phantom (a ball of 100 with a core of 300, background 0, noise sigma 2) times
// a smooth field of +-30 %: N4 cuts each tissue's variation to 0.4 of before or less, N3 and BiCal
// to half, and the fields they find correlate with the true one.
TEST_F(Filters, BiasFieldsOfAKnownField) {
  const int n = 64;
  std::mt19937 rng(21);
  std::normal_distribution<double> noise(0, 2);
  std::vector<double> truth;
  std::vector<int> label;
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, n, 1}, true));
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double c = (n - 1) / 2.0;
        const double r = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
        const int tissue = r < 0.21 * n ? 2 : r < 0.46 * n ? 1 : 0;
        const double field = 1 + 0.3 * std::sin(M_PI * (x - c) / (n - 1)) * std::cos(M_PI * (y - c) / (2 * n - 2));
        const double clean = tissue == 2 ? 300 : tissue == 1 ? 100 : 0;
        twk::setVoxelValue(f.get(), x, y, z, 0, tissue ? clean * field + noise(rng) : 0);
        label.push_back(tissue);
        truth.push_back(field);
      }
  VA_N4PARAM record;
  record.airThreshold = 10;
  record.splineDistance = 200;
  record.iterations = 200;
  FRAME* fieldFrame = nullptr;
  FramePtr corrected(VA_N4BiasCorrection(&record, f.get(), nullptr, 0, nullptr, &fieldFrame, false));
  FramePtr field(fieldFrame);
  ASSERT_TRUE(corrected.get() && field.get());
  const std::vector<double> before = values(f.get()), after = values(corrected.get()), found = values(field.get());
  for (int tissue : {1, 2}) {
    SCOPED_TRACE(tissue);
    EXPECT_LE(variation(after, label, tissue), 0.4 * variation(before, label, tissue));
  }
  std::vector<double> a, b;
  for (size_t i = 0; i < found.size(); ++i)
    if (label[i]) a.push_back(found[i]), b.push_back(truth[i]);
  EXPECT_GE(correlation(a, b), 0.98);
  // The output-field record gives the field itself; too few slices are refused.
  record.outputBiasField = 1;
  FramePtr only(VA_N4BiasCorrection(&record, f.get(), nullptr, 0, nullptr, nullptr, false));
  ASSERT_TRUE(only.get());
  EXPECT_LT(maxDifference(only.get(), field.get()), 1e-9);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  FramePtr thin(VA_VolCreateUniform(FRM_REAL, DIM3D{32, 32, 3, 1}, 5.0));
  EXPECT_EQ(VA_N4BiasCorrection(&record, thin.get(), nullptr, 0, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"VA_N4BiasCorrection : A volume of at least 4 slices is required");
  // BiCal too, and its field degree follows the precision.
  VA_BICALZF bical;
  bical.outputReal = 1;
  FramePtr bicalCorrected(VA_VolBicalZF(&bical, f.get(), nullptr, 0, true));
  ASSERT_TRUE(bicalCorrected.get()) << ui.lastMessage().toUtf8();
  const std::vector<double> bicalAfter = values(bicalCorrected.get());
  for (int tissue : {1, 2}) {
    SCOPED_TRACE(tissue);
    EXPECT_LE(variation(bicalAfter, label, tissue), 0.5 * variation(before, label, tissue));
  }
  // N3 with its basic settings: each tissue's variation to half of before or less, its field
  // following the true one; the output-field flag gives that field.
  VA_N3PARM n3;
  VA_N3setBasicParms(&n3, 2.0);
  FramePtr n3Corrected(VA_N3padded(f.get(), nullptr, nullptr, 0, &n3, true));
  ASSERT_TRUE(n3Corrected.get()) << ui.lastMessage().toUtf8();
  const std::vector<double> n3After = values(n3Corrected.get());
  for (int tissue : {1, 2}) {
    SCOPED_TRACE(tissue);
    EXPECT_LE(variation(n3After, label, tissue), 0.5 * variation(before, label, tissue));
  }
  n3.outputBiasField = 1;
  FramePtr n3Field(VA_N3padded(f.get(), nullptr, nullptr, 0, &n3, true));
  ASSERT_TRUE(n3Field.get());
  const std::vector<double> n3Found = values(n3Field.get());
  a.clear(), b.clear();
  for (size_t i = 0; i < n3Found.size(); ++i)
    if (label[i]) a.push_back(n3Found[i]), b.push_back(truth[i]);
  EXPECT_GE(correlation(a, b), 0.98);
  const DIM3D dims{256, 256, 40, 1};
  const SPC spacing{1, 1, 3};
  EXPECT_EQ(VA_BicalFieldDegree(&dims, &spacing, 20.0), 12);
  EXPECT_EQ(VA_BicalFieldDegree(&dims, &spacing, 5.0), 22);
}

// mricron-data's ch2 head at 2 mm times a smooth field of +-30 %. Tissues: grey and white matter
// as intensity bands of the clean image inside the brain (ch2bet). Each correction must reduce
// both tissues' variation (BiCal's plain least squares made it worse: regions the edges leave
// holding two tissues read the contrast as field). N4 also reads part of the anatomy as field (on
// the clean head alone it finds a field of about +-20 %), so the known field is checked as the
// ratio of the fields N4 finds on the biased and on the clean head, fitted over the brain.
namespace {

std::vector<uint64_t> g_n3Sunk;
int g_n3PumpsUntilEsc = -1;
void n3Sink(uint64_t value) { g_n3Sunk.push_back(value); }
bool n3Pump(const wchar_t*, bool) {
  if (g_n3PumpsUntilEsc >= 0 && g_n3PumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

}  // namespace

TEST_F(Filters, N3ReportsFromItsFirstReadAndStopsOnEscThere) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const DIM3D dims{48, 48, 40, 2};
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, dims, true));
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x)
          twk::setVoxelValue(f.get(), x, y, z, t, (x > 4 && x < 43 ? 100.0 : 1.0) * (1 + 0.01 * y) + 7 * t);
  MSGBLOCK block;
  block.progressSink = n3Sink;
  block.showMessage = n3Pump;
  PR_InitFrameFunctions(&block);
  VA_N3PARM n3;
  VA_N3setBasicParms(&n3, 2.0);
  n3.iterations = 5;
  g_n3Sunk.clear();
  FramePtr corrected(VA_N3padded(f.get(), nullptr, nullptr, 1, &n3, true));
  ASSERT_TRUE(corrected) << ui.lastMessage().toUtf8();
  std::vector<uint64_t> percents;
  for (uint64_t v : g_n3Sunk)
    if (v >= 1 && v <= 99) percents.push_back(v);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // Reading the time point that is not fitted and the fitted one moves the bar before the
  // percentile and the samples (2 %) are reached; the other time point's read and division report
  // at the end.
  const auto firstPast2 = std::find_if(percents.begin(), percents.end(), [](uint64_t p) { return p > 2; });
  EXPECT_GE(firstPast2 - percents.begin(), 16);
  EXPECT_GE(std::count_if(percents.begin(), percents.end(), [](uint64_t p) { return p >= 90; }), 32);
  EXPECT_EQ(g_n3Sunk.back(), PR_MSG_END);

  // Esc while the first volume is read: nothing comes back, no message, and no percent past the
  // read's share was reported.
  for (const int pumps : {1, 20}) {
    SCOPED_TRACE(pumps);
    g_n3Sunk.clear();
    ui.clear();
    g_n3PumpsUntilEsc = pumps;
    EXPECT_EQ(VA_N3padded(f.get(), nullptr, nullptr, 1, &n3, true), nullptr);
    EXPECT_TRUE(ui.messages.empty());
    uint64_t highest = 0;
    for (uint64_t v : g_n3Sunk)
      if (v >= 1 && v <= 99) highest = std::max(highest, v);
    EXPECT_LE(highest, pumps == 1 ? 1u : 2u);
  }
  g_n3PumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

TEST_F(Filters, BiasFieldsOfTheCh2Head) {
  const char* ch2 = "/usr/share/mricron/templates/ch2.nii.gz";
  const char* bet = "/usr/share/mricron/templates/ch2bet.nii.gz";
  TWK_REQUIRE_TOOL(std::filesystem::exists(ch2) && std::filesystem::exists(bet), "the ch2 templates of mricron-data");
  python(std::string("import nibabel as nib\nch2, bet = '") + ch2 + "', '" + bet + R"('
a = np.asanyarray(nib.load(ch2).dataobj).astype(float)[::2, ::2, ::2].transpose(2, 1, 0)  # (z, y, x) at 2 mm
b = np.asanyarray(nib.load(bet).dataobj)[::2, ::2, ::2].transpose(2, 1, 0) > 0
z, y, x = np.mgrid[:a.shape[0], :a.shape[1], :a.shape[2]]
field = 1 + 0.3 * np.sin(np.pi * (x / (a.shape[2] - 1) - 0.5)) * np.cos(0.5 * np.pi * (y / (a.shape[1] - 1) - 0.5) + 0.3 * (z / a.shape[0]))
label = np.where(b & (a >= 78) & (a <= 92), 1.0, np.where(b & (a >= 106) & (a <= 118), 2.0, 0.0))
np.save('ch2_clean.npy', a); np.save('ch2_biased.npy', a * field); np.save('ch2_field.npy', field)
np.save('ch2_label.npy', label); np.save('ch2_brain.npy', b.astype(float))
)");
  FramePtr clean(loadFrame("ch2_clean.npy")), biased(loadFrame("ch2_biased.npy")), truth(loadFrame("ch2_field.npy")),
      labels(loadFrame("ch2_label.npy")), brainValues(loadFrame("ch2_brain.npy"));
  ASSERT_TRUE(clean.get() && biased.get() && truth.get() && labels.get() && brainValues.get());
  const SPC spacing{2, 2, 2};
  std::vector<int> label;
  for (double v : values(labels.get())) label.push_back(int(v));
  std::vector<uint8_t> brain;
  for (double v : values(brainValues.get())) brain.push_back(v > 0);
  const std::vector<double> before = values(biased.get());
  auto check = [&](const char* method, const FRAME* corrected, double ratio) {
    ASSERT_TRUE(corrected) << method;
    const std::vector<double> after = values(corrected);
    for (int tissue : {1, 2})
      EXPECT_LE(variation(after, label, tissue), ratio * variation(before, label, tissue)) << method << " tissue " << tissue;
  };
  VA_N4PARAM n4;
  n4.airThreshold = 10;
  FramePtr n4Corrected(VA_N4BiasCorrection(&n4, biased.get(), &spacing, 0, nullptr, nullptr, false));
  check("N4", n4Corrected.get(), 0.8);
  {
    FramePtr mask(VA_CreateVol(brain.data(), 1, clean->dim.w, clean->dim.h, clean->dim.d, 1));
    FRAME* onBiased = nullptr;
    FRAME* onClean = nullptr;
    FramePtr a1(VA_N4BiasCorrection(&n4, biased.get(), &spacing, 0, mask.get(), &onBiased, false));
    FramePtr a2(VA_N4BiasCorrection(&n4, clean.get(), &spacing, 0, mask.get(), &onClean, false));
    FramePtr f1(onBiased), f2(onClean);
    ASSERT_TRUE(f1.get() && f2.get());
    const std::vector<double> found = values(f1.get()), spurious = values(f2.get()), known = values(truth.get());
    std::vector<double> a, b;
    for (size_t i = 0; i < found.size(); ++i)
      if (brain[i]) a.push_back(found[i] / spurious[i]), b.push_back(known[i]);
    EXPECT_GE(correlation(a, b), 0.97);
  }
  VA_N3PARM n3;
  VA_N3setBasicParms(&n3, 2.0);
  FramePtr n3Corrected(VA_N3padded(biased.get(), nullptr, &spacing, 0, &n3, false));
  check("N3", n3Corrected.get(), 0.6);
  VA_BICALZF bical;
  bical.outputReal = 1;
  FramePtr bicalCorrected(VA_VolBicalZF(&bical, biased.get(), &spacing, 0, false));
  check("BiCal", bicalCorrected.get(), 0.95);
}

// Non-local means on a noisy piecewise-constant phantom against scikit-image's fast
// denoise_nl_means with the same patch, search distance, h and sigma.
TEST_F(Filters, NonLocalMeansAgainstScikitImage) {
  const std::string out = python(R"(
from skimage.restoration import denoise_nl_means
from skimage.metrics import peak_signal_noise_ratio as psnr
rng = np.random.default_rng(4)
zz, yy, xx = np.mgrid[:24, :48, :48]
clean = np.full((24, 48, 48), 60.0)
clean[(xx - 24)**2 + (yy - 24)**2 < 14**2] = 160
clean[:, 5:15, 30:44] = 110
noisy = clean + rng.normal(0, 10, clean.shape)
np.save('nlm_clean.npy', clean); np.save('nlm_noisy.npy', noisy)
den = denoise_nl_means(noisy, patch_size=3, patch_distance=3, h=0.8 * 10, sigma=10, fast_mode=True)
print(psnr(clean, noisy, data_range=100), psnr(clean, den, data_range=100))
)");
  double noisyPsnr = 0, skimagePsnr = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf", &noisyPsnr, &skimagePsnr), 2) << out;
  FramePtr clean(loadFrame("nlm_clean.npy")), noisy(loadFrame("nlm_noisy.npy"));
  ASSERT_TRUE(clean.get() && noisy.get());
  const VA_NLMDENOISE record{1, 1, 3, 10.0, 0.8};
  FramePtr den(VA_VolDenoiseNLM(&record, noisy.get(), nullptr, -1, false));
  ASSERT_TRUE(den.get());
  auto psnr = [&](const FRAME* f) {
    const std::vector<double> a = values(clean.get()), b = values(f);
    double mse = 0;
    for (size_t i = 0; i < a.size(); ++i) mse += (a[i] - b[i]) * (a[i] - b[i]);
    return 10 * std::log10(100.0 * 100.0 / (mse / double(a.size())));
  };
  EXPECT_NEAR(psnr(noisy.get()), noisyPsnr, 1e-6);
  EXPECT_GE(psnr(den.get()), noisyPsnr + 6);
  EXPECT_GE(psnr(den.get()), skimagePsnr - 0.3) << "skimage " << skimagePsnr;
}

// Non-local means equals the direct sum over every offset and patch voxel (mirrored borders, a
// void left out and kept void) on a volume that spans several of the work's tiles, in 3D and 2D.
TEST_F(Filters, NonLocalMeansEqualsTheDirectSum) {
  auto reflect = [](int i, int n) {  // d c b a | a b c d | d c b a
    while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - i - 1;
    return i;
  };
  const int w = 20, h = 40, d = 20;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 8);
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, true));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) twk::setVoxelValue(f.get(), x, y, z, 0, (x + y > 25 ? 100 : 40) + noise(rng));
  twk::setVoxelValue(f.get(), 7, 33, 17, 0, VOID_VALUE);
  const std::vector<double> v = values(f.get());
  double fill = 0;
  for (double a : v)
    if (a != VOID_VALUE) fill += a;
  fill /= double(v.size() - 1);
  auto at = [&](int x, int y, int z) {
    const double a = v[size_t((int64_t(reflect(z, d)) * h + reflect(y, h)) * w +
                              reflect(x, w))];
    return a == VOID_VALUE ? fill : a;
  };
  auto valid = [&](int x, int y, int z) {
    return v[size_t((int64_t(reflect(z, d)) * h + reflect(y, h)) * w +
                    reflect(x, w))] != VOID_VALUE;
  };
  for (uint8_t use3D : {uint8_t(1), uint8_t(0)}) {
    SCOPED_TRACE(int(use3D));
    const VA_NLMDENOISE record{use3D, 1, 2, 6.0, 1.5};
    FramePtr result(VA_VolDenoiseNLM(&record, f.get(), nullptr, 0, false));
    ASSERT_TRUE(result.get());
    const std::vector<double> got = values(result.get());
    const int pz = use3D ? 1 : 0, sz = use3D ? 2 : 0;
    const double hh = 1.5 * 6.0, patchVolume = 9.0 * (2 * pz + 1);
    double worst = 0;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = size_t((int64_t(z) * h + y) * w + x);
          if (v[i] == VOID_VALUE) {
            EXPECT_EQ(got[i], VOID_VALUE);
            continue;
          }
          double sw = 0, sv = 0;
          for (int oz = -sz; oz <= sz; ++oz)
            for (int oy = -2; oy <= 2; ++oy)
              for (int ox = -2; ox <= 2; ++ox) {
                if (!valid(x + ox, y + oy, z + oz)) continue;
                double dist = 0;
                for (int uz = -pz; uz <= pz; ++uz)
                  for (int uy = -1; uy <= 1; ++uy)
                    for (int ux = -1; ux <= 1; ++ux) {
                      const double t = at(x + ux, y + uy, z + uz) - at(x + ox + ux, y + oy + uy, z + oz + uz);
                      dist += t * t;
                    }
                const double e = std::max(dist / patchVolume - 2 * 36.0, 0.0) / (hh * hh);
                if (e > 5.0) continue;
                sw += std::exp(-e);
                sv += std::exp(-e) * at(x + ox, y + oy, z + oz);
              }
          worst = std::max(worst, std::abs(got[i] - sv / sw));
        }
    EXPECT_LT(worst, 1e-9);
  }
}

// NLM-D: one weight set from the patches of all time points beats denoising each on its own.
TEST_F(Filters, NonLocalMeans4DBeatsFrameWise) {
  std::mt19937 rng(8);
  std::normal_distribution<double> noise(0, 10);
  const DIM3D dims{32, 32, 8, 4};
  FramePtr clean(PR_FrameCreate(FRM_REAL, 64, dims, true)), noisy(PR_FrameCreate(FRM_REAL, 64, dims, true));
  for (int t = 0; t < 4; ++t)
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          const double v = (x > 8 && x < 22 && y > 10 ? 100 + 15 * t : 50) + (y < 6 ? 40 : 0);
          twk::setVoxelValue(clean.get(), x, y, z, t, v);
          twk::setVoxelValue(noisy.get(), x, y, z, t, v + noise(rng));
        }
  const VA_NLMDENOISE record{1, 1, 2, 10.0, 0.8};
  FramePtr frameWise(VA_VolDenoiseNLM(&record, noisy.get(), nullptr, -1, false));
  FramePtr together(VA_VolDenoiseNLMD(&record, noisy.get(), nullptr, false));
  ASSERT_TRUE(frameWise.get() && together.get());
  auto rmse = [&](const FRAME* f) {
    double s = 0;
    int64_t n = 0;
    for (int t = 0; t < 4; ++t) {
      const std::vector<double> a = values(clean.get(), t), b = values(f, t);
      for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]), ++n;
    }
    return std::sqrt(s / double(n));
  };
  EXPECT_LT(rmse(together.get()), rmse(frameWise.get()));
  EXPECT_LT(rmse(frameWise.get()), rmse(noisy.get()) / 2);
}

// The incoherence of a ramp in time is 0; of white noise sigma the map's closed form is
// sqrt(6) sigma / delta^2 and the normalised one 1 (both in expectation).
TEST_F(Filters, IncoherenceOfRampAndNoise) {
  std::mt19937 rng(2);
  std::normal_distribution<double> noise(0, 4);
  CVol vol;
  vol.frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{16, 16, 8, 40}, true);
  for (int t = 0; t < 40; ++t)
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          twk::setVoxelValue(vol.frame, x, y, z, t, x < 8 ? 10 + 3.0 * t : 100 + noise(rng));
  FRAME *map = nullptr, *second = nullptr;
  ASSERT_TRUE(VA_VolIncoherence2map(&vol, 0.5, &map, &second, false));
  FramePtr m(map), n(second);
  double sm = 0, sn = 0;
  int count = 0;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 16; ++y) {
      EXPECT_NEAR(twk::voxelValue(map, 3, y, z, 0), 0.0, 1e-9);
      EXPECT_NEAR(twk::voxelValue(second, 3, y, z, 0), 0.0, 1e-9);
      for (int x = 8; x < 16; ++x) sm += std::pow(twk::voxelValue(map, x, y, z, 0), 2), sn += twk::voxelValue(second, x, y, z, 0), ++count;
    }
  EXPECT_NEAR(std::sqrt(sm / count), std::sqrt(6.0) * 4 / 0.25, 0.05 * std::sqrt(6.0) * 4 / 0.25);
  EXPECT_NEAR(sn / count, 1.0, 0.1);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol flat;
  flat.frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{4, 4, 4, 2}, true);
  EXPECT_FALSE(VA_VolIncoherence2map(&flat, 0.1, &map, &second, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_VolIncoherence2map : 4D volume of at least 3 time points is required");
}

// Slice gains of +-10 % on a volume smooth along z are removed to 1 %.
TEST_F(Filters, SliceStreaksRemoved) {
  const int d = 20;
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> gain(0.9, 1.1);
  std::vector<double> gains(d);
  for (double& g : gains) g = gain(rng);
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{40, 40, d, 1}, true));
  auto clean = [](int x, int y, int z) {
    return (x - 20) * (x - 20) + (y - 20) * (y - 20) < 300 ? 200 + 2.0 * x + 1.5 * z + y : 5.0;
  };
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) twk::setVoxelValue(f.get(), x, y, z, 0, clean(x, y, z) * gains[size_t(z)]);
  FramePtr r(VA_VolRemoveSliceStreaks(f.get(), 0, false));
  ASSERT_TRUE(r.get());
  std::vector<double> ratio(d);
  for (int z = 0; z < d; ++z) ratio[size_t(z)] = twk::voxelValue(r.get(), 20, 20, z, 0) / clean(20, 20, z);
  // What remains is a smooth trend at most (left to the anatomy); slice to slice it is gone.
  for (int z = 1; z + 1 < d; ++z)
    EXPECT_NEAR(ratio[size_t(z)], (ratio[size_t(z - 1)] + ratio[size_t(z + 1)]) / 2, 0.01) << z;
}

// Three squares in one slice: the Tomasi detector finds their 12 corners.
TEST_F(Filters, TomasiFindsTwelveCorners) {
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{80, 40, 1, 1}, true));
  const int corners[3][2] = {{6, 8}, {32, 12}, {56, 6}};
  for (const auto& c : corners)
    for (int y = c[1]; y < c[1] + 16; ++y)
      for (int x = c[0]; x < c[0] + 16; ++x) twk::setVoxelValue(f.get(), x, y, 0, 0, 100);
  const VA_FEATUREDETECT record{1, 1.5, 5.0, 1.0};
  int count = 0;
  POINT3D* points = VA_VolFeaturePointCoords(&record, f.get(), nullptr, nullptr, &count, false);
  ASSERT_EQ(count, 12);
  for (int i = 0; i < count; ++i) {
    bool near = false;
    for (const auto& c : corners)
      for (int cx : {c[0], c[0] + 15})
        for (int cy : {c[1], c[1] + 15}) near |= std::abs(points[i].x - cx) <= 1 && std::abs(points[i].y - cy) <= 1;
    EXPECT_TRUE(near) << points[i].x << "," << points[i].y;
  }
  pf_free(&points);
  FramePtr map(VA_VolFeatureResponseMap(&record, f.get(), nullptr, nullptr, false));
  ASSERT_TRUE(map.get());
  EXPECT_GT(twk::voxelValue(map.get(), 6, 8, 0, 0), 10 * std::fabs(twk::voxelValue(map.get(), 14, 8, 0, 0)));
}

// A real frame of w x h x d voxels valued f(x, y, z).
template <class F>
FRAME* realFrame(int w, int h, int d, F&& f) {
  FRAME* frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, true);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) twk::setVoxelValue(frame, x, y, z, 0, f(x, y, z));
  return frame;
}

// A constant volume whose half x >= 8 is undefined (NaN, the void value, +Inf): on its defined half
// both response maps read what the volume without undefined voxels reads (0 up to rounding; the
// zero fill read -355 to -13,059 there), the undefined half is void, and the three kinds of
// undefined voxels give one map to the bit.
TEST_F(Filters, FeatureMapsOfAHalfUndefinedConstantVolumeReadItsDefinedHalf) {
  const SPC spc{1, 1, 1};
  FramePtr whole(realFrame(16, 16, 8, [](int, int, int) { return 100.0; }));
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    const VA_FEATUREDETECT record{type, type ? 1.5 : 4.0, 5.0, 1.0};
    FramePtr reference(VA_VolFeatureResponseMap(&record, whole.get(), &spc, nullptr, false));
    ASSERT_TRUE(reference.get());
    std::vector<double> first;
    for (double undefined : {std::nan(""), 1e60, HUGE_VAL}) {
      SCOPED_TRACE(undefined);
      FramePtr half(realFrame(16, 16, 8, [&](int x, int, int) { return x >= 8 ? undefined : 100.0; }));
      FramePtr map(VA_VolFeatureResponseMap(&record, half.get(), &spc, nullptr, false));
      ASSERT_TRUE(map.get());
      for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x) {
            const double r = twk::voxelValue(map.get(), x, y, z, 0);
            if (x >= 8) {
              ASSERT_EQ(r, VOID_VALUE) << x << "," << y << "," << z;
            } else {
              ASSERT_NEAR(r, twk::voxelValue(reference.get(), x, y, z, 0), 1e-9) << x << "," << y << "," << z;
            }
          }
      const std::vector<double> v = values(map.get());
      if (first.empty()) first = v;
      else EXPECT_EQ(v, first);
    }
  }
}

// Squares on a slice whose columns x >= 24 are undefined: farther from them than the smoothing's
// reach the map is the whole slice's map, nearer it responds no more than the whole slice's
// corners (the cut is read as a border of the volume), no feature point lies on an undefined
// voxel, and the corners of the square clear of them are found as in the whole slice.
TEST_F(Filters, FeatureMapAwayFromUndefinedVoxelsIsTheWholeVolumesMap) {
  const SPC spc{1, 1, 1};
  auto squares = [](int x, int y, int) {
    return (x >= 4 && x < 12 && y >= 4 && y < 14) || (x >= 14 && x < 30 && y >= 16 && y < 24) ? 100.0 : 10.0;
  };
  FramePtr whole(realFrame(36, 28, 1, squares));
  FramePtr cut(realFrame(36, 28, 1, [&](int x, int y, int z) { return x >= 24 ? std::nan("") : squares(x, y, z); }));
  // Tomasi at 1.5 mm: one voxel of derivative smoothing, one of difference, three of integration.
  const int reach = 5;
  const VA_FEATUREDETECT record{1, 1.5, 3.0, 1.0};
  FramePtr a(VA_VolFeatureResponseMap(&record, whole.get(), &spc, nullptr, false));
  FramePtr b(VA_VolFeatureResponseMap(&record, cut.get(), &spc, nullptr, false));
  ASSERT_TRUE(a.get() && b.get());
  double largest = 0;
  for (double v : values(a.get())) largest = std::max(largest, std::fabs(v));
  for (int y = 0; y < 28; ++y)
    for (int x = 0; x < 36; ++x) {
      const double r = twk::voxelValue(b.get(), x, y, 0, 0);
      if (x >= 24) ASSERT_EQ(r, VOID_VALUE) << x << "," << y;
      else if (x < 24 - reach) ASSERT_NEAR(r, twk::voxelValue(a.get(), x, y, 0, 0), 1e-12 * largest) << x << "," << y;
      else ASSERT_LE(std::fabs(r), largest) << x << "," << y;  // the cut is a border, not a corner
    }
  int count = 0;
  POINT3D* points = VA_VolFeaturePointCoords(&record, cut.get(), &spc, nullptr, &count, false);
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) EXPECT_LT(points[i].x, 24) << points[i].x << "," << points[i].y;
  for (const auto& [cx, cy] : {std::pair{4, 4}, {11, 4}, {4, 13}, {11, 13}}) {
    bool found = false;
    for (int i = 0; i < count; ++i) found |= std::abs(points[i].x - cx) <= 1 && std::abs(points[i].y - cy) <= 1;
    EXPECT_TRUE(found) << cx << "," << cy;
  }
  pf_free(&points);
}

// The separable smoothing's normalised sums, spelled out: at each defined voxel the Gaussian-weighted
// mean of the defined voxels of its box (weights exp(-k^2 / (2 sigma^2)), sigma = radius / 2, half
// width floor(radius), the border mirrored). The sum of the defined voxels' weights is shared by
// every array smoothed over one set of defined voxels.
std::vector<double> normalisedGaussian(const std::vector<double>& v, const std::vector<bool>& defined, int w, int h,
                                       int d, double radius) {
  const int half = int(std::floor(radius));
  const double sigma = radius / 2;
  auto mirrored = [](int i, int n) { return i < 0 ? -i - 1 : i >= n ? 2 * n - i - 1 : i; };
  std::vector<double> out(v.size(), VOID_VALUE);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (!defined[(size_t(z) * h + y) * w + x]) continue;
        double sum = 0, weight = 0;
        for (int k = -half; k <= half; ++k)
          for (int j = -half; j <= half; ++j)
            for (int i = -half; i <= half; ++i) {
              const size_t at = (size_t(mirrored(z + k, d)) * h + mirrored(y + j, h)) * w + mirrored(x + i, w);
              if (!defined[at]) continue;
              const double wk = std::exp(-(i * i) / (2 * sigma * sigma)) * std::exp(-(j * j) / (2 * sigma * sigma)) *
                                std::exp(-(k * k) / (2 * sigma * sigma));
              sum += wk * v[at];
              weight += wk;
            }
        out[(size_t(z) * h + y) * w + x] = sum / weight;
      }
  return out;
}

// Harris's response of a volume with undefined voxels of every kind scattered through it, against
// its steps spelled out: the smoothing of sigma scale / 2 over the defined voxels, central
// differences reading an undefined neighbour as the voxel itself, the six products each smoothed
// over the defined voxels at sigma scale, det - 0.005 trace^3. The products share the volume's
// defined voxels; near the undefined ones every product is renormalised by their weights. The
// volume is whole but for the scattered voxels, or also undefined outside a ball (rows of x whose
// defined voxels span different columns from one slice to the next).
TEST_F(Filters, FeatureMapOfAMaskedVolumeIsItsNormalisedSumsSpelledOut) {
  for (const bool ball : {false, true}) {
    SCOPED_TRACE(ball ? "defined inside a ball" : "scattered undefined voxels");
    const int w = 11, h = 10, d = 9;
    const SPC spc{1, 1, 1};
    std::vector<double> v(size_t(w) * h * d);
    std::vector<bool> defined(v.size(), true);
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          v[(size_t(z) * h + y) * w + x] = 100 + 30 * std::sin(0.7 * x) * std::cos(0.5 * y) + 4.0 * z * x - 2.0 * y * y;
    const double kinds[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e60};
    const int marks[][3] = {{0, 0, 0}, {5, 4, 4}, {6, 4, 4}, {5, 5, 4}, {10, 9, 8}, {2, 7, 6}, {8, 1, 2}};
    FramePtr frame(realFrame(w, h, d, [&](int x, int y, int z) { return v[(size_t(z) * h + y) * w + x]; }));
    int k = 0;
    for (const auto& m : marks) {
      const size_t i = (size_t(m[2]) * h + m[1]) * w + m[0];
      defined[i] = false;
      twk::setVoxelValue(frame.get(), m[0], m[1], m[2], 0, kinds[k++ % 4]);
    }
    if (ball)
      for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            if (std::pow(x - 5.0, 2) + std::pow(y - 4.5, 2) + std::pow(z - 4.0, 2) > 16) {
              defined[(size_t(z) * h + y) * w + x] = false;
              twk::setVoxelValue(frame.get(), x, y, z, 0, kinds[(x + y + z) % 4]);
            }
    const double scale = 2.0;
    const VA_FEATUREDETECT record{0, scale, 5.0, 1.0};
    FramePtr map(VA_VolFeatureResponseMap(&record, frame.get(), &spc, nullptr, false));
    ASSERT_TRUE(map.get());

    const std::vector<double> s = normalisedGaussian(v, defined, w, h, d, scale);
    auto at = [&](int x, int y, int z) { return (size_t(z) * h + y) * w + x; };
    std::vector<std::vector<double>> products(6, std::vector<double>(v.size(), 0.0));
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = at(x, y, z);
          if (!defined[i]) continue;
          auto read = [&](int xx, int yy, int zz) {
            auto mirrored = [](int c, int n) { return c < 0 ? -c - 1 : c >= n ? 2 * n - c - 1 : c; };
            const size_t j = at(mirrored(xx, w), mirrored(yy, h), mirrored(zz, d));
            return defined[j] ? s[j] : s[i];
          };
          const double g[3] = {(read(x + 1, y, z) - read(x - 1, y, z)) / 2, (read(x, y + 1, z) - read(x, y - 1, z)) / 2,
                               (read(x, y, z + 1) - read(x, y, z - 1)) / 2};
          const int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
          for (int p = 0; p < 6; ++p) products[size_t(p)][i] = g[pairs[p][0]] * g[pairs[p][1]];
        }
    for (auto& p : products) p = normalisedGaussian(p, defined, w, h, d, 2 * scale);
    double largest = 0;
    std::vector<double> want(v.size(), VOID_VALUE);
    for (size_t i = 0; i < v.size(); ++i) {
      if (!defined[i]) continue;
      const double a = products[0][i], b = products[1][i], c = products[2][i], xy = products[3][i],
                   xz = products[4][i], yz = products[5][i];
      const double det = a * (b * c - yz * yz) - xy * (xy * c - yz * xz) + xz * (xy * yz - b * xz);
      want[i] = det - 0.005 * (a + b + c) * (a + b + c) * (a + b + c);
      largest = std::max(largest, std::fabs(want[i]));
    }
    ASSERT_GT(largest, 0);
    const std::vector<double> got = values(map.get());
    for (size_t i = 0; i < got.size(); ++i) {
      if (!defined[i]) ASSERT_EQ(got[i], VOID_VALUE) << i;
      else ASSERT_NEAR(got[i], want[i], 1e-9 * largest) << i;
    }
  }
}

// The first data row of a radiomics table (settings line, column names, rows) by column name.
std::map<std::string, double> radiomicsRow(const CString& text, int row = 0) {
  std::istringstream lines(text.toUtf8());
  std::string settings, header, line;
  std::getline(lines, settings);
  std::getline(lines, header);
  for (int i = 0; i <= row; ++i) std::getline(lines, line);
  std::map<std::string, double> out;
  std::istringstream names(header), values(line);
  std::string name, value;
  std::getline(names, name, '\t');
  std::getline(values, value, '\t');
  while (std::getline(names, name, '\t') && std::getline(values, value, '\t'))
    out[name] = value == "NaN" ? std::nan("") : std::stod(value);
  return out;
}

// A typed 3 x 3 slice with its GLCM contrast worked out by hand for each aggregation: per
// direction (1,0): 8/12, (0,1): 8/12, (1,1): 20/8, (-1,1): 0.
TEST_F(Filters, RadiomicsOfATypedSlice) {
  const double levels[9] = {1, 1, 2, 1, 2, 3, 2, 3, 3};
  CVol vol;
  vol.frame = VA_CreateVol(levels, 64, 3, 3, 1, 1);
  VA_PARM_RADIOM2D record;
  record.discretisation.rangeLow = 0.5;
  record.discretisation.rangeHigh = 3.5;
  record.discretisation.binWidth = 1;
  const double r2 = std::sqrt(2.0);
  const struct {
    int weights;
    double contrast;
  } cases[] = {{0, (8.0 / 12 + 8.0 / 12 + 20.0 / 8 + 0) / 4},
               {1, 36.0 / 40},
               {2, 36.0 / 40},
               {3, (8 + 8 + 20 / r2) / (24 + 16 / r2)},
               {4, (8 + 8 + 20 / 2.0) / (24 + 16 / 2.0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights);
    record.weights = c.weights;
    CString text;
    ASSERT_TRUE(VA_VolumeRadiomics2D(&record, nullptr, &vol, 0, nullptr, 0, &text, false));
    std::map<std::string, double> row = radiomicsRow(text);
    EXPECT_NEAR(row["GLCM_contrast"], c.contrast, 1e-12);
    EXPECT_NEAR(row["FO_mean"], 2.0, 1e-12);
    EXPECT_NEAR(row["FO_variance"], 6.0 / 9, 1e-12);
    // Runs along (1,0): level 1 of length 2 and 1, level 2 of length 1 (x3), level 3 of 1 and 2.
    if (c.weights == 0) {
      EXPECT_GT(row["GLRLM_short_runs_emphasis"], 0.5);
    }
  }
  // Refusals: an undefined discretisation, a distance list that does not read.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CString text;
  VA_PARM_RADIOM2D undefined;
  EXPECT_FALSE(VA_VolumeRadiomics2D(&undefined, nullptr, &vol, 0, nullptr, 0, &text, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_VolumeRadiomics2D : Histogram-based discretization is undefined.");
  twk::setPackedText(record.distances, 32, L"1, x");
  EXPECT_FALSE(VA_VolumeRadiomics2D(&record, nullptr, &vol, 0, nullptr, 0, &text, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_VolumeRadiomics2D : The distance list must hold positive integers");
  // 31 characters are the most (the field is byte-packed: written without assuming alignment).
  twk::setPackedText(record.distances, 32, L"1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1");
  ASSERT_TRUE(VA_VolumeRadiomics2D(&record, nullptr, &vol, 0, nullptr, 0, &text, true)) << ui.lastMessage().toUtf8();
  const wchar_t one = L'1';
  std::memcpy(reinterpret_cast<char*>(record.distances) + 31 * sizeof(wchar_t), &one, sizeof one);
  EXPECT_FALSE(VA_VolumeRadiomics2D(&record, nullptr, &vol, 0, nullptr, 0, &text, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_VolumeRadiomics2D : The distance list is longer than 31 characters");
  // A bin width far below the range: its grey levels are refused before the co-occurrence matrix
  // of their square is made (a typed 1e-5 asked for 11 GB); 4096 levels still work.
  twk::setPackedText(record.distances, 32, L"1");
  VA_PARM_RADIOM2D fine = record;
  fine.discretisation.binWidth = 1e-5;
  EXPECT_FALSE(VA_VolumeRadiomics2D(&fine, nullptr, &vol, 0, nullptr, 0, &text, true));
  EXPECT_EQ(ui.lastMessage(),
            L"VA_VolumeRadiomics2D : The bin width 1e-05 gives 300000 grey levels, more than the 4096 the features take");
  fine.discretisation.binWidth = 3.0 / 4096;
  EXPECT_TRUE(VA_VolumeRadiomics2D(&fine, nullptr, &vol, 0, nullptr, 0, &text, true)) << ui.lastMessage().toUtf8();
}

// A working resolution other than the volume's own: a 0.5 mm image made of 2 x 2 copies of each
// pixel of a 1 mm one, worked at 1 mm, gives the 1 mm image's table (the resampled centres fall
// between equal copies), for the whole slice and over an ROI; the slices stay as they are.
TEST_F(Filters, RadiomicsAtAnotherResolution) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 100);
  const int n = 12, depth = 3;
  FramePtr fine(PR_FrameCreate(FRM_REAL, 64, DIM3D{2 * n, 2 * n, depth, 1}, true));
  FramePtr coarse(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, depth, 1}, true));
  FramePtr fineRoi(PR_FrameCreate(FRM_ROI, 1, DIM3D{2 * n, 2 * n, depth, 1}, true));
  FramePtr coarseRoi(PR_FrameCreate(FRM_ROI, 1, DIM3D{n, n, depth, 1}, true));
  for (int z = 0; z < depth; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double v = u(rng);
        const bool inside = (x - 5) * (x - 5) + (y - 6) * (y - 6) < 16;
        twk::setVoxelValue(coarse.get(), x, y, z, 0, v);
        twk::setRoiBit(coarseRoi.get(), x, y, z, 0, inside);
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            twk::setVoxelValue(fine.get(), 2 * x + dx, 2 * y + dy, z, 0, v);
            twk::setRoiBit(fineRoi.get(), 2 * x + dx, 2 * y + dy, z, 0, inside);
          }
      }
  auto volume = [](FramePtr& f, double size, const wchar_t* name) {
    auto v = std::make_unique<CVol>();
    v->frame = f.release();
    v->spc = SPC{size, size, 2.0};
    v->name = name;
    return v;
  };
  auto fineVol = volume(fine, 0.5, L"/data/fine.nii"), coarseVol = volume(coarse, 1.0, L"/data/coarse.nii");
  auto fineRoiVol = volume(fineRoi, 0.5, L"/data/lesion.nii"), coarseRoiVol = volume(coarseRoi, 1.0, L"/data/lesion.nii");
  VA_PARM_RADIOM2D record;
  record.discretisation.rangeLow = 0;
  record.discretisation.rangeHigh = 100;
  record.discretisation.binWidth = 12.5;
  twk::setPackedText(record.distances, 32, L"1,2");
  for (bool withRoi : {false, true}) {
    SCOPED_TRACE(withRoi);
    CVol* fineRois[] = {fineRoiVol.get()};
    CVol* coarseRois[] = {coarseRoiVol.get()};
    CString atNative, atCoarse;
    record.resolution = 0;
    ASSERT_TRUE(VA_VolumeRadiomics2D(&record, nullptr, coarseVol.get(), 0, coarseRois, withRoi, &atNative, false));
    record.resolution = 1.0;
    ASSERT_TRUE(VA_VolumeRadiomics2D(&record, nullptr, fineVol.get(), 0, fineRois, withRoi, &atCoarse, false));
    const std::map<std::string, double> expected = radiomicsRow(atNative), got = radiomicsRow(atCoarse);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [feature, value] : expected) {
      if (std::isnan(value)) EXPECT_TRUE(std::isnan(got.at(feature))) << feature;
      else EXPECT_NEAR(got.at(feature), value, 1e-9 * std::max(1.0, std::fabs(value))) << feature;
    }
    if (withRoi) {
      EXPECT_NE(atCoarse.Find(L"lesion\t"), -1) << atCoarse.toUtf8();  // the row keeps the ROI's name
    }
  }
  record.resolution = -1;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CString text;
  EXPECT_FALSE(VA_VolumeRadiomics2D(&record, nullptr, fineVol.get(), 0, nullptr, 0, &text, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_VolumeRadiomics2D : Invalid working resolution");
}

// GLCM features against scikit-image's graycomatrix/graycoprops (outside-ROI pixels an extra
// level that is dropped), and first order against scipy's population moments.
TEST_F(Filters, RadiomicsAgainstScikitImage) {
  const std::string out = python(R"(
from skimage.feature import graycomatrix, graycoprops
from scipy import stats
rng = np.random.default_rng(6)
img = ndi.gaussian_filter(rng.random((1, 30, 34)), 2) * 400 + rng.normal(0, 5, (1, 30, 34))
img = np.clip(img, 0, 199.9)
yy, xx = np.mgrid[:30, :34]
roi = ((yy - 15)**2 + (xx - 16)**2 < 12**2).astype(float)[None]
np.save('rad_img.npy', img); np.save('rad_roi.npy', roi)
q = np.floor(img[0] / 25).astype(int)
q[roi[0] == 0] = 8
# At Chebyshev distance d the diagonal offsets are (d, d): distance d sqrt 2 at 45 degrees.
def props(dist):
    out = []
    for d in dist:
        for dd, angles in ((d, [0, np.pi / 2]), (d * np.sqrt(2), [np.pi / 4, 3 * np.pi / 4])):
            P = graycomatrix(q, [dd], angles, levels=9, symmetric=True)[:8, :8]
            out.append([graycoprops(P, p)[0] for p in ('contrast', 'dissimilarity', 'homogeneity', 'ASM', 'correlation')])
    return np.concatenate(out, axis=1).mean(axis=1)
for dist in ([1], [1, 2]):
    print(' '.join(repr(float(x)) for x in props(dist)))
v = img[0][roi[0] > 0]
print(repr(float(v.mean())), repr(float(v.var())), repr(float(stats.skew(v))), repr(float(stats.kurtosis(v))))
)");
  std::istringstream lines(out);
  FramePtr img(loadFrame("rad_img.npy")), roiReal(loadFrame("rad_roi.npy"));
  ASSERT_TRUE(img.get() && roiReal.get());
  CVol vol, roi;
  vol.frame = VA_VolClone(img.get());
  const std::vector<double> mask = values(roiReal.get());
  std::vector<uint8_t> bytes(mask.begin(), mask.end());
  roi.frame = VA_CreateVol(bytes.data(), 1, 34, 30, 1, 1);
  roi.name = L"/data/roi.nii";
  CVol* rois[1] = {&roi};
  VA_PARM_RADIOM2D record;
  record.discretisation.rangeLow = 0;
  record.discretisation.rangeHigh = 200;
  record.discretisation.binWidth = 25;
  record.weights = 0;
  for (const wchar_t* distances : {L"1", L"1,2"}) {
    SCOPED_TRACE(CString(distances).toUtf8());
    twk::setPackedText(record.distances, 32, distances);
    CString text;
    ASSERT_TRUE(VA_VolumeRadiomics2D(&record, nullptr, &vol, 0, rois, 1, &text, false));
    std::map<std::string, double> row = radiomicsRow(text);
    double ref[5];
    lines >> ref[0] >> ref[1] >> ref[2] >> ref[3] >> ref[4];
    const char* names[5] = {"GLCM_contrast", "GLCM_dissimilarity", "GLCM_inverse_difference_moment",
                            "GLCM_angular_second_moment", "GLCM_correlation"};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(row[names[k]], ref[k], 1e-9 * std::max(1.0, std::fabs(ref[k]))) << names[k];
  }
  double moments[4];
  lines >> moments[0] >> moments[1] >> moments[2] >> moments[3];
  CString text;
  ASSERT_TRUE(VA_VolumeRadiomics2D(&record, nullptr, &vol, 0, rois, 1, &text, false));
  std::map<std::string, double> row = radiomicsRow(text);
  const char* names[4] = {"FO_mean", "FO_variance", "FO_skewness", "FO_kurtosis"};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(row[names[k]], moments[k], 1e-9 * std::max(1.0, std::fabs(moments[k]))) << names[k];
  EXPECT_NE(text.Find(L"\nROI\tFO_mean"), -1);
  EXPECT_EQ(text.Left(22), L"Radiomics 2D features:");
}

// Three curves (a rise, a washout and a peak) over three regions with noise sigma 10: TSM cuts
// the error to a third or less and keeps each region's mean within 2 %; the complex form of
// the same curves (imaginary part zero) gives their magnitude.
TEST_F(Filters, TemporalShapeMeansOnThreeCurves) {
  const int w = 30, h = 20, d = 4, T = 12;
  std::mt19937 rng(13);
  std::normal_distribution<double> noise(0, 10);
  auto curve = [](int region, int t) {
    switch (region) {
      case 0: return 100 + 150 * (1 - std::exp(-t / 3.0));
      case 1: return 300 - 12.0 * t;
      default: return 120 + 180 * std::exp(-std::pow(t - 4.0, 2) / 4.0);
    }
  };
  const DIM3D dims{w, h, d, T};
  FramePtr clean(PR_FrameCreate(FRM_REAL, 64, dims, true)), noisy(PR_FrameCreate(FRM_REAL, 64, dims, true)),
      zero(PR_FrameCreate(FRM_REAL, 64, dims, true));
  for (int t = 0; t < T; ++t)
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double v = curve(x / 10, t);
          twk::setVoxelValue(clean.get(), x, y, z, t, v);
          twk::setVoxelValue(noisy.get(), x, y, z, t, v + noise(rng));
        }
  const VA_NLMDENOISE record{0, 0, 0, 10.0, 1.0};
  FramePtr r(VA_VolTemporalShapeMeans(&record, noisy.get(), nullptr, false));
  ASSERT_TRUE(r.get());
  auto rmse = [&](const FRAME* f) {
    double s = 0;
    int n = 0;
    for (int t = 0; t < T; ++t) {
      const std::vector<double> a = values(clean.get(), t), b = values(f, t);
      for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]), ++n;
    }
    return std::sqrt(s / n);
  };
  EXPECT_LT(rmse(r.get()), rmse(noisy.get()) / 3);
  for (int region = 0; region < 3; ++region) {
    double got = 0, want = 0;
    for (int t = 0; t < T; ++t)
      for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
          for (int x = 10 * region; x < 10 * region + 10; ++x)
            got += twk::voxelValue(r.get(), x, y, z, t), want += twk::voxelValue(clean.get(), x, y, z, t);
    EXPECT_NEAR(got / want, 1.0, 0.02) << region;
  }
  FramePtr m(VA_ComplexVolTemporalShapeMeans(&record, noisy.get(), zero.get(), nullptr, false));
  ASSERT_TRUE(m.get());
  EXPECT_LT(rmse(m.get()), rmse(noisy.get()) / 3);
  // STSM in groups of 6 time points and the model-based form guided by the clean curves.
  VA_NLMDENOISE groups = record;
  groups.searchRadius = 6;
  FramePtr st(VA_VolSpaceTemporalShapeMeans(&groups, noisy.get(), nullptr, nullptr, false));
  FramePtr mb(VA_VolModelBasedTemporalShapeMeans(&record, noisy.get(), nullptr, clean.get(), false));
  ASSERT_TRUE(st.get() && mb.get());
  EXPECT_LT(rmse(st.get()), rmse(noisy.get()) / 3);
  EXPECT_LT(rmse(mb.get()), rmse(noisy.get()) / 3);
  FramePtr flat(PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, true));
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  EXPECT_EQ(VA_VolModelBasedTemporalShapeMeans(&record, noisy.get(), nullptr, flat.get(), true), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"VA_VolModelBasedTemporalShapeMeans : wrong model type");
}

}  // namespace

// The texture gradient reads the border of a volume mirrored; a voxel whose ball lies inside reads
// its neighbours directly. The volume tiled 3 x 3 x 3 with mirrored copies puts every voxel of the
// middle copy inside, with the very neighbours the border voxels of the volume itself mirror to:
// the middle copy's gradient must equal the volume's to the bit, for every metric and weight, with
// void voxels and with the ball wider than an axis.
TEST_F(Filters, TextureGradientInsideEqualsItsMirroredBorder) {
  const int w = 7, h = 6, d = 5;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 100);
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, true));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        twk::setVoxelValue(f.get(), x, y, z, 0, (x * 3 + y * 5 + z) % 11 == 4 ? VOID_VALUE : u(rng) + 10 * x);
  auto mirrored = [](int i, int n) { return i < 0 ? -i - 1 : i >= n ? 2 * n - i - 1 : i; };
  FramePtr tiled(PR_FrameCreate(FRM_REAL, 64, DIM3D{3 * w, 3 * h, 3 * d, 1}, true));
  for (int z = 0; z < 3 * d; ++z)
    for (int y = 0; y < 3 * h; ++y)
      for (int x = 0; x < 3 * w; ++x)
        twk::setVoxelValue(tiled.get(), x, y, z, 0,
                           twk::voxelValue(f.get(), mirrored(x - w, w), mirrored(y - h, h), mirrored(z - d, d), 0));
  const struct {
    int metric, weights;
    double radius;
  } cases[] = {{0, 0, 2.0}, {0, 1, 3.0}, {1, 0, 2.2}, {1, 2, 3.0}, {0, 3, 4.5}, {1, 3, 5.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "metric " << c.metric << ", weights " << c.weights << ", radius " << c.radius);
    VA_URALGRAD record{};
    record.metric = c.metric;
    record.weights = c.weights;
    record.lowRadius = record.highRadius = c.radius;
    FRAME *g[3] = {nullptr, nullptr, nullptr}, *t[3] = {nullptr, nullptr, nullptr};
    ASSERT_TRUE(VA_DetectGrad3D(&record, f.get(), 0, nullptr, &g[0], &g[1], &g[2], nullptr, false));
    ASSERT_TRUE(VA_DetectGrad3D(&record, tiled.get(), 0, nullptr, &t[0], &t[1], &t[2], nullptr, false));
    FramePtr held[6] = {FramePtr(g[0]), FramePtr(g[1]), FramePtr(g[2]), FramePtr(t[0]), FramePtr(t[1]), FramePtr(t[2])};
    int differing = 0;
    double largest = 0;
    for (int a = 0; a < 3; ++a)
      for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const double plain = twk::voxelValue(g[a], x, y, z, 0);
            differing += plain != twk::voxelValue(t[a], x + w, y + h, z + d, 0);
            largest = std::max(largest, std::fabs(plain));
          }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(largest, 1.0);  // a gradient, not zeros
  }
}

// A linear ramp masked to a ball, its outside undefined (NaN, +Inf, -Inf or the void value): every
// defined voxel has the gradient the whole ramp has there, up to the mask's edge, where the half
// balls are cut (their plain means would shrink the component across the edge and mix in the
// others), and every undefined voxel has none (the void, never a flat 0).
TEST_F(Filters, TextureGradientOfAMaskedRampIsTheRampsUpToTheMasksEdge) {
  const int n = 17;
  const double c = (n - 1) / 2.0;
  auto ramp = [](int x, int y, int z) { return 100 + 3.0 * x - 2.0 * y + 5.0 * z; };
  auto inBall = [&](int x, int y, int z) { return (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c) <= 4.6 * 4.6; };
  FramePtr whole(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, n, 1}, true));
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) twk::setVoxelValue(whole.get(), x, y, z, 0, ramp(x, y, z));
  const struct {
    int weights;
    double low, high;
  } settings[] = {{0, 1.0, 2.6}, {1, 3.0, 3.0}};
  const struct {
    const char* what;
    double outside;
  } kinds[] = {{"NaN", std::nan("")}, {"+Inf", HUGE_VAL}, {"-Inf", -HUGE_VAL}, {"void", VOID_VALUE}};
  for (const auto& s : settings) {
    VA_URALGRAD record{};
    record.weights = s.weights;
    record.lowRadius = s.low;
    record.highRadius = s.high;
    FRAME* r[3] = {nullptr, nullptr, nullptr};
    ASSERT_TRUE(VA_DetectGrad3D(&record, whole.get(), 0, nullptr, &r[0], &r[1], &r[2], nullptr, false));
    FramePtr reference[3] = {FramePtr(r[0]), FramePtr(r[1]), FramePtr(r[2])};
    for (const auto& k : kinds) {
      SCOPED_TRACE(testing::Message() << k.what << ", weights " << s.weights << ", radius " << s.high);
      FramePtr masked(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, n, 1}, true));
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x)
            twk::setVoxelValue(masked.get(), x, y, z, 0, inBall(x, y, z) ? ramp(x, y, z) : k.outside);
      FRAME* g[3] = {nullptr, nullptr, nullptr};
      ASSERT_TRUE(VA_DetectGrad3D(&record, masked.get(), 0, nullptr, &g[0], &g[1], &g[2], nullptr, false));
      FramePtr held[3] = {FramePtr(g[0]), FramePtr(g[1]), FramePtr(g[2])};
      int wrong = 0, defined = 0, rim = 0;
      double worst = 0;
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            if (!inBall(x, y, z)) {
              for (int a = 0; a < 3; ++a) wrong += twk::voxelValue(g[a], x, y, z, 0) != VOID_VALUE;
              continue;
            }
            ++defined;
            rim += !inBall(x + 3, y, z) || !inBall(x - 3, y, z) || !inBall(x, y + 3, z) || !inBall(x, y - 3, z) ||
                   !inBall(x, y, z + 3) || !inBall(x, y, z - 3);
            for (int a = 0; a < 3; ++a) {
              const double expected = twk::voxelValue(reference[a].get(), x, y, z, 0);
              worst = std::max(worst, std::fabs(twk::voxelValue(g[a], x, y, z, 0) - expected) / std::fabs(expected));
            }
          }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(rim, defined / 2);  // most of the ball lies at its edge: the cut balls are tested
      EXPECT_LT(worst, 1e-9);
    }
  }
}
