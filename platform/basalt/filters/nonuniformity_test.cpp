// The non-uniformity measures against numpy and scipy.ndimage (label, mean, center_of_mass) run by
// Debian's Python on a two-class phantom under a known multiplicative field, the edge cases of
// undefined measures, and N4 seen through the measure.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "filters/BiasField.h"
#include "filters/NonUniformity.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Tests the non-uniformity measures (voxel and blob CJV, nearest-blob contrast, per-class blob
// statistics and optimal label separation) against values that a Python script computes with numpy
// and scipy.ndimage from the same .npy files. SetUpTestSuite writes the phantom, its biased copy
// and the white and grey masks into a folder whose path g_dir holds, and loadFrame reads them back
// as frames. The reference script prints plain numbers that numbers() reads in order, so the order
// of its prints fixes the meaning of ref[0] to ref[14]. The other tests build small frames in
// place to check NaN results, refusals and face-only connectivity.
std::string g_dir;

std::string python(const std::string& script) {
  std::string out;
  // Each script first changes into g_dir, so it can use bare file names. A failed run is only a
  // non-fatal expectation that reports the captured output, and whatever was printed is still
  // returned.
  const bool ok = twk::test::runPython(
      "import numpy as np, os\nfrom scipy import ndimage as ndi\nos.chdir('" + g_dir + "')\n" + script, &out);
  EXPECT_TRUE(ok) << out;
  return out;
}

// A (z, y, x) .npy array as a real frame, or as an ROI frame (nonzero inside).
FRAME* loadFrame(const std::string& name, bool roi = false) {
  int ndim = 0;
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  void* data = nullptr;
  EXPECT_TRUE(VA_NumpyLoad(CString::fromUtf8(g_dir + "/" + name), &ndim, shape, &type, &data, false)) << name;
  // On a failed load this returns null, and each caller's ASSERT on all its frames then stops the
  // test.
  if (!data) return nullptr;
  EXPECT_EQ(type, DTYPE_FLOAT64) << name;
  // numpy stores (z, y, x) with x varying fastest, so shape[2] is the width and shape[0] the
  // depth. The flat index i in the loop below walks the voxels in that order.
  const int w = int(shape[2]), h = int(shape[1]), d = int(shape[0]);
  FRAME* f = nullptr;
  if (roi) {
    std::vector<uint8_t> bytes(size_t(w) * h * d);
    // The mask is saved as 0.0 and 1.0 doubles and becomes one byte per voxel, either 1 or 0. That
    // byte buffer is passed with 1 where real data is passed with 64.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<const double*>(data)[i] != 0;
    f = VA_CreateVol(bytes.data(), 1, w, h, d, 1);
  } else {
    f = VA_CreateVol(data, 64, w, h, d, 1);
  }
  pf_free(&data);
  return f;
}

// Parsing stops at the first token that is not a number. A line such as "16 1.02 0.3" gives three
// entries, so counts printed with len() are read as ordinary values.
std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// The bound is absolute for |b| up to 1 and relative above it. With tolerance 1e-12 it is 1e-12
// for b = 0.5 and 2.5e-10 for b = 250.
void expectRelative(double a, double b, double tolerance, const char* what) {
  EXPECT_LE(std::fabs(a - b), tolerance * std::max(1.0, std::fabs(b))) << what << ": " << a << " vs " << b;
}

class NonUniformity : public ::testing::Test {
 protected:
  // The phantom: 52 x 52 x 30 voxels, background 40 +- 5, balls of radius 5 on a 4 x 4 x 2 grid,
  // alternately white (100 +- 8) and grey (70 +- 10), times a smooth field of +-30 %.
  static void SetUpTestSuite() {
    g_dir = twk::testing::testFolder("nonuniformity_test").string();
    // Each ball holds the voxels within squared distance 25 of its centre. The colour follows the
    // parity of i + j + k, so neighbouring balls differ and each class gets 16 balls. The field's
    // sine runs over x from about -1 to 1, while the cosine over y stays between about 0.71 and 1,
    // so intensities are scaled by roughly 0.7 to 1.3.
    python(R"(
rng = np.random.default_rng(46)
shape = (30, 52, 52)
zz, yy, xx = np.mgrid[:30, :52, :52]
white = np.zeros(shape, bool); grey = np.zeros(shape, bool)
for k, cz in enumerate((8, 21)):
    for j, cy in enumerate((8, 20, 32, 44)):
        for i, cx in enumerate((8, 20, 32, 44)):
            ball = (xx - cx)**2 + (yy - cy)**2 + (zz - cz)**2 <= 25
            (white if (i + j + k) % 2 == 0 else grey)[ball] = True
clean = rng.normal(40, 5, shape)
clean[white] = rng.normal(100, 8, white.sum())
clean[grey] = rng.normal(70, 10, grey.sum())
field = 1 + 0.3 * np.sin(np.pi * (xx - 25.5) / 51) * np.cos(np.pi * (yy - 25.5) / 102)
np.save('clean.npy', clean); np.save('biased.npy', clean * field)
np.save('white.npy', white.astype(float)); np.save('grey.npy', grey.astype(float))
)");
  }
};

// The reference measures of signal s on ROIs a and b, printed in the order of the checks below.
std::string referenceScript(const char* signal, const char* a, const char* b) {
  // The printed values are the voxel CJV, the blob CJV, the contrast count, mean and std, then
  // count, mean, std and std/mean for A's blobs and then for B's, then the misclassified portion
  // and its threshold. Each blob of A is paired with the B blob whose centre of mass is nearest.
  // The threshold search tries K + 1 = 1001 evenly spaced values from the lowest to the highest
  // voxel, and argmin keeps the first minimum.
  return std::string("s = np.load('") + signal + "'); A = np.load('" + a + "') > 0; B = np.load('" + b + R"(') > 0
print(repr((s[A].std() + s[B].std()) / abs(s[A].mean() - s[B].mean())))
la, na = ndi.label(A); lb, nb = ndi.label(B)
ma = np.array(ndi.mean(s, la, range(1, na + 1))); mb = np.array(ndi.mean(s, lb, range(1, nb + 1)))
print(repr((ma.std() + mb.std()) / abs(ma.mean() - mb.mean())))
ca = np.array(ndi.center_of_mass(A, la, range(1, na + 1))); cb = np.array(ndi.center_of_mass(B, lb, range(1, nb + 1)))
near = [int(np.argmin(((cb - c)**2).sum(1))) for c in ca]
contrast = ma / mb[near]
print(len(contrast), repr(contrast.mean()), repr(contrast.std()))
for m in (ma, mb): print(len(m), repr(m.mean()), repr(m.std()), repr(m.std() / m.mean()))
va, vb = s[A], s[B]
lo, hi = min(va.min(), vb.min()), max(va.max(), vb.max())
K = int(np.ceil(1 / 0.001 - 1e-9))
T = lo + np.arange(K + 1) * (0.001 * (hi - lo))
dark, bright = (va, vb) if va.mean() <= vb.mean() else (vb, va)
wrong = (dark[None, :] > T[:, None]).sum(1) + (bright[None, :] <= T[:, None]).sum(1)
k = int(np.argmin(wrong))
print(repr(wrong[k] / (va.size + vb.size)), repr(T[k]))
)";
}

TEST_F(NonUniformity, MeasuresEqualNumpyAndScipy) {
  FramePtr s(loadFrame("biased.npy")), white(loadFrame("white.npy", true)), grey(loadFrame("grey.npy", true));
  ASSERT_TRUE(s && white && grey);
  // Both orders: the contrast of white over grey (above 1) and of grey over white.
  const struct {
    const char* a;
    const char* b;
    const FRAME* fa;
    const FRAME* fb;
  } orders[] = {{"white.npy", "grey.npy", white.get(), grey.get()}, {"grey.npy", "white.npy", grey.get(), white.get()}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.a);
    const std::vector<double> ref = numbers(python(referenceScript("biased.npy", o.a, o.b)));
    // The 15 numbers are 1 + 1 + 3 + 4 + 4 + 2, matching the prints of referenceScript.
    ASSERT_EQ(ref.size(), 15u);
    double blob = 0, voxel = 0;
    // The blob CJV is written to the first pointer and the voxel CJV to the second, the reverse of
    // the print order.
    ASSERT_TRUE(VA_CalculateCJV(s.get(), o.fa, o.fb, &blob, &voxel));
    expectRelative(voxel, ref[0], 1e-12, "voxel CJV");
    expectRelative(blob, ref[1], 1e-12, "blob CJV");
    uint32_t count = 0;
    double average = 0, deviation = 0;
    ASSERT_TRUE(VA_VolBlobContrastNonPaired(s.get(), o.fa, o.fb, nullptr, &count, &average, &deviation));
    EXPECT_EQ(count, uint32_t(ref[2]));
    expectRelative(average, ref[3], 1e-12, "contrast average");
    expectRelative(deviation, ref[4], 1e-10, "contrast deviation");
    const FRAME* rois[2] = {o.fa, o.fb};
    for (int r = 0; r < 2; ++r) {
      uint32_t seeds = 0;
      double avg = 0, sd = 0, nu = 0;
      ASSERT_TRUE(VA_GetBlobStats(s.get(), rois[r], 0, &seeds, &avg, &sd, &nu));
      // ROI r reads its four values from ref[5 + 4r], so r = 1 starts at ref[9].
      EXPECT_EQ(seeds, uint32_t(ref[5 + 4 * r]));
      expectRelative(avg, ref[6 + 4 * r], 1e-12, "blob average");
      expectRelative(sd, ref[7 + 4 * r], 1e-10, "blob deviation");
      expectRelative(nu, ref[8 + 4 * r], 1e-10, "non-uniformity");
    }
    double portion = 0, threshold = 0;
    // The step 0.001 matches the one hard-coded in the reference script.
    ASSERT_TRUE(VA_OptimalLabelSeparation(s.get(), 0, 0.001, o.fa, o.fb, false, &portion, &threshold));
    EXPECT_NEAR(portion, ref[13], 1e-9);
    // The threshold is compared exactly, so it has to be formed as lo + k * (step * (hi - lo))
    // with the same rounding as the script's T[k].
    EXPECT_EQ(threshold, ref[14]);
  }
}

// The measure sees the field: N4 on the biased phantom cuts the voxel CJV by 30 % or more, close
// to that of the clean phantom.
TEST_F(NonUniformity, N4LowersTheVoxelCJV) {
  FramePtr s(loadFrame("biased.npy")), clean(loadFrame("clean.npy")), white(loadFrame("white.npy", true)),
      grey(loadFrame("grey.npy", true));
  ASSERT_TRUE(s && clean && white && grey);
  double before = 0, after = 0, ideal = 0;
  ASSERT_TRUE(VA_CalculateCJV(s.get(), white.get(), grey.get(), nullptr, &before));
  ASSERT_TRUE(VA_CalculateCJV(clean.get(), white.get(), grey.get(), nullptr, &ideal));
  VA_N4PARAM record;
  // The corrected frame is measured against the same masks as the biased and clean frames.
  FramePtr corrected(VA_N4BiasCorrection(&record, s.get(), nullptr, 0, nullptr, nullptr, false));
  ASSERT_TRUE(corrected);
  ASSERT_TRUE(VA_CalculateCJV(corrected.get(), white.get(), grey.get(), nullptr, &after));
  RecordProperty("voxel_cjv_biased", std::to_string(before));
  RecordProperty("voxel_cjv_after_n4", std::to_string(after));
  RecordProperty("voxel_cjv_clean", std::to_string(ideal));
  // The result must fall to 70 % of the biased value or lower, but not more than 10 % below the
  // clean phantom's CJV.
  EXPECT_LE(after, 0.7 * before) << "before " << before << " ideal " << ideal;
  EXPECT_GE(after, ideal * 0.9);
}

// Undefined measures are NaN; frames that do not fit and empty classes are refused.
TEST_F(NonUniformity, UndefinedAndRefusedMeasures) {
  const DIM3D dims{12, 10, 6, 1};
  // The left half holds 10 + y (10 to 19) and the right half holds 40 + z (40 to 45), so any
  // threshold from 19 up to just below 40 separates them.
  FramePtr s(PR_FrameCreate(FRM_REAL, 64, dims, true)), constant(VA_VolCreateUniform(FRM_REAL, dims, 50.0));
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) twk::setVoxelValue(s.get(), x, y, z, 0, x < 6 ? 10 + y : 40 + z);
  FramePtr left(VA_VolCreateUniform(FRM_ROI, dims, 0.0)), right(VA_VolCreateUniform(FRM_ROI, dims, 0.0)),
      empty(VA_VolCreateUniform(FRM_ROI, dims, 0.0)), small(VA_VolCreateUniform(FRM_ROI, DIM3D{12, 10, 5, 1}, 1.0));
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) twk::setRoiBit(x < 6 ? left.get() : right.get(), x, y, z, 0, true);
  double blob = 0, voxel = 0, portion = 0, threshold = 0;
  // Two separated classes: no misclassification at a threshold between them.
  ASSERT_TRUE(VA_OptimalLabelSeparation(s.get(), 0, 0.001, left.get(), right.get(), false, &portion, &threshold));
  EXPECT_EQ(portion, 0.0);
  EXPECT_GE(threshold, 19.0);
  EXPECT_LT(threshold, 40.0);
  {
    SCOPED_TRACE("identical ROIs");
    // Identical ROIs give equal means, so the denominator is zero.
    ASSERT_TRUE(VA_CalculateCJV(s.get(), left.get(), left.get(), &blob, &voxel));
    EXPECT_TRUE(std::isnan(blob) && std::isnan(voxel));
  }
  {
    SCOPED_TRACE("constant signal");
    // A constant signal gives zero spread and zero mean difference, so the measure is 0 / 0.
    ASSERT_TRUE(VA_CalculateCJV(constant.get(), left.get(), right.get(), &blob, &voxel));
    EXPECT_TRUE(std::isnan(blob) && std::isnan(voxel));
    ASSERT_TRUE(VA_OptimalLabelSeparation(constant.get(), 0, 0.001, left.get(), right.get(), false, &portion, &threshold));
    // Here lo equals hi, so every candidate threshold is 50.
    EXPECT_EQ(threshold, 50.0);
  }
  {
    SCOPED_TRACE("empty ROI");
    ASSERT_TRUE(VA_CalculateCJV(s.get(), left.get(), empty.get(), &blob, &voxel));
    EXPECT_TRUE(std::isnan(blob) && std::isnan(voxel));
    EXPECT_FALSE(VA_OptimalLabelSeparation(s.get(), 0, 0.001, left.get(), empty.get(), false, &portion, &threshold));
    // n starts at 7 to show that a refused contrast call still writes the count as 0.
    uint32_t n = 7;
    double a = 0, d = 0, u = 0;
    EXPECT_FALSE(VA_VolBlobContrastNonPaired(s.get(), left.get(), empty.get(), nullptr, &n, &a, &d));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(VA_GetBlobStats(s.get(), empty.get(), 0, &n, &a, &d, &u));
  }
  {
    SCOPED_TRACE("frames that do not fit");
    EXPECT_FALSE(VA_CalculateCJV(s.get(), left.get(), small.get(), &blob, &voxel));
    // The voxel CJV is set to NaN even though the call is refused.
    EXPECT_TRUE(std::isnan(voxel));
    // A real frame used as an ROI is refused.
    EXPECT_FALSE(VA_CalculateCJV(s.get(), left.get(), s.get(), &blob, &voxel));
    // A step of 0 is refused, and so is 1 as the second argument.
    EXPECT_FALSE(VA_OptimalLabelSeparation(s.get(), 0, 0.0, left.get(), right.get(), false, &portion, &threshold));
    EXPECT_FALSE(VA_OptimalLabelSeparation(s.get(), 1, 0.001, left.get(), right.get(), false, &portion, &threshold));
    FramePtr fourD(VA_VolCreateUniform(FRM_REAL, DIM3D{12, 10, 6, 2}, 1.0));
    // A frame with two time points is refused.
    EXPECT_FALSE(VA_CalculateCJV(fourD.get(), left.get(), right.get(), &blob, &voxel));
  }
}

// Blobs join through faces only: two cubes touching at an edge are two blobs (as scipy's default
// structure), a void voxel is left out of its blob's mean.
TEST_F(NonUniformity, BlobsJoinThroughFaces) {
  const DIM3D dims{40, 8, 4, 1};
  FramePtr s(PR_FrameCreate(FRM_REAL, 64, dims, true)), roi(VA_VolCreateUniform(FRM_ROI, dims, 0.0));
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 40; ++x) twk::setVoxelValue(s.get(), x, y, z, 0, x < 20 ? 10.0 : 30.0);
  // Marks an inclusive x and y range through all four slices.
  auto box = [&](int x0, int y0, int x1, int y1) {
    for (int z = 0; z < 4; ++z)
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) twk::setRoiBit(roi.get(), x, y, z, 0, true);
  };
  box(0, 0, 9, 3);    // blob 1, 10
  // Blob 1 ends at x = 9 and y = 3, while this box starts at x = 10 and y = 4. The two touch only
  // along edges, which breaks face connectivity.
  box(10, 4, 19, 7);  // touches blob 1 at an edge only: blob 2, 10
  // The gap at x = 20 keeps this box apart from blob 2.
  box(21, 0, 38, 7);  // blob 3, 30 (a line of 18 runs across byte boundaries)
  // This voxel lies inside blob 3.
  twk::setVoxelValue(s.get(), 25, 2, 1, 0, VOID_VALUE);
  uint32_t seeds = 0;
  double average = 0, deviation = 0, nu = 0;
  ASSERT_TRUE(VA_GetBlobStats(s.get(), roi.get(), 0, &seeds, &average, &deviation, &nu));
  EXPECT_EQ(seeds, 3u);
  // The blob means are 10, 10 and 30, and the void voxel leaves blob 3 at 30, so their average is
  // 50/3.
  EXPECT_NEAR(average, 50.0 / 3, 1e-12);
}

}  // namespace
