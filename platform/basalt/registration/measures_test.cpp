// Comparison measures against numpy (histogram2d for mutual information), closed forms for ZNCC,
// and the patient-geometry transform between an axial and a sagittal grid of one phantom.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "geometry/Dynamic4D.h"
#include "geometry/GeometryTestKit.h"
#include "registration/DicomTransform.h"
#include "registration/Measures.h"
#include "registration/Reslice.h"
#include "roi/RoiComponents.h"

namespace {

using twk::geotest::runPython;
using twk::geotest::testDir;
using twk::geotest::writeRaw;

constexpr char kMeasuresFolder[] = "measures_test";
using Measures = twk::geotest::ScriptedSuite<kMeasuresFolder>;

// All voxels, t slowest then z, y, x.
std::vector<double> allValues(const FRAME* f) {
  // The loop order matches the numpy reshape (t, z, y, x) used by the scripts.
  std::vector<double> v;
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, t));
  return v;
}

// Reads whitespace-separated numbers and stops at the first token that does not parse.
std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}

TEST_F(Measures, RmsdMutualInformationZnccAndTvEqualNumpy) {
  const DIM3D dims{11, 9, 5, 3};
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 100);
  FramePtr a(PR_FrameCreate(FRM_REAL, 64, dims, false)), b(PR_FrameCreate(FRM_REAL, 64, dims, false));
  // The ROI has one time point and is applied at every time point of a and b; the script mirrors
  // this with m[None].
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{dims.w, dims.h, dims.d, 1}, true));
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) {
          const double va = 50 + 30 * std::sin(0.4 * x + t) + 10 * std::cos(0.3 * y * z) + u(rng) * 0.1;
          twk::setVoxelValue(a.get(), x, y, z, t, va);
          // A non-monotonic remap of a with noise: information, not correlation.
          twk::setVoxelValue(b.get(), x, y, z, t, std::fabs(va - 55) * 2 + u(rng) * 0.2);
          if (t == 0) twk::setRoiBit(roi.get(), x, y, z, 0, (x + y + z) % 3 != 0);
        }
  // A void voxel in a is left out everywhere.
  twk::setVoxelValue(a.get(), 2, 2, 2, 1, VOID_VALUE);
  writeRaw("a.raw", allValues(a.get()));
  writeRaw("b.raw", allValues(b.get()));
  writeRaw("roi.raw", allValues(roi.get()));
  const std::string shape = "(3, 5, 9, 11)";
  // The script prints 9 numbers: the RMSD over the ROI, then for each t the MI as ha + hb - hab
  // and the ratio (ha + hb) / hab with 64 bins, then the correlation over all of time point 0, and
  // last a total variation. That total variation sums 2D forward-difference magnitudes per slice
  // and zeroes any difference that touches a void voxel.
  const std::string out = runPython(
      "a = np.fromfile('a.raw').reshape" + shape + "\nb = np.fromfile('b.raw').reshape" + shape +
      "\nm = np.fromfile('roi.raw').reshape(5, 9, 11) > 0\n"
      "ok = (a != 1e60) & m[None]\n"
      "print(repr(np.sqrt(np.mean((a[ok] - b[ok])**2))))\n"
      "def H(c):\n  p = c[c > 0] / c.sum()\n  return -np.sum(p * np.log(p))\n"
      "for t in range(3):\n"
      "  k = ok[t]\n  j = np.histogram2d(a[t][k], b[t][k], bins=64)[0]\n"
      "  ha, hb, hab = H(j.sum(1)), H(j.sum(0)), H(j)\n"
      "  print(repr(ha + hb - hab), repr((ha + hb) / hab))\n"
      "x, y = a[0].ravel(), b[0].ravel()\nprint(repr(np.corrcoef(x, y)[0, 1]))\n"
      "tv = 0.0\nfor t in range(3):\n  for z in range(5):\n    s = a[t, z]\n"
      "    dx = np.zeros_like(s); dy = np.zeros_like(s)\n"
      "    dx[:, :-1] = s[:, 1:] - s[:, :-1]; dy[:-1, :] = s[1:, :] - s[:-1, :]\n"
      "    bad = s == 1e60\n    dx[bad] = 0; dy[bad] = 0\n"
      "    dx[:, :-1][bad[:, 1:]] = 0; dy[:-1, :][bad[1:, :]] = 0\n"
      "    tv += np.sqrt(dx**2 + dy**2).sum()\nprint(repr(tv))\n");
  const std::vector<double> ref = numbers(out);
  ASSERT_EQ(ref.size(), 9u) << out;
  const FRAME* pair[2] = {a.get(), b.get()};
  double v = 0;
  ASSERT_TRUE(VA_VolumeSingleMeasurement(2, pair, roi.get(), VA_SINGLEMEASURE_RMSD, &v, true));
  EXPECT_NEAR(v, ref[0], 1e-9 * ref[0]);
  for (int t = 0; t < 3; ++t) {
    // Measure 3 is checked against ha + hb - hab and measure 4 against (ha + hb) / hab, each at
    // one time point.
    ASSERT_TRUE(VA_VolPairCalculateMutualInfoOverROI(3, a.get(), b.get(), roi.get(), t, &v, true));
    EXPECT_NEAR(v, ref[size_t(1 + 2 * t)], 1e-9) << t;
    ASSERT_TRUE(VA_VolPairCalculateMutualInfoOverROI(4, a.get(), b.get(), roi.get(), t, &v, true));
    EXPECT_NEAR(v, ref[size_t(2 + 2 * t)], 1e-9) << t;
  }
  // The frame headers are copied with t set to 1, so ZNCC covers only time point 0, matching
  // corrcoef over a[0] and b[0] with no ROI.
  FRAME a0 = *a.get(), b0 = *b.get();
  a0.dim.t = b0.dim.t = 1;
  ASSERT_TRUE(VA_VolCalcZNCC(&a0, &b0, nullptr, &v, true));
  EXPECT_NEAR(v, ref[7], 1e-12);
  ASSERT_TRUE(VA_VolMeasureTV(true, a.get(), &v, true));
  EXPECT_NEAR(v, ref[8], 1e-9 * ref[8]);
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(Measures, ZnccOfAnAffineRemapIsOneAndBadPairsAreRefused) {
  const DIM3D dims{6, 5, 4, 1};
  FramePtr a(twk::geotest::smoothVolume(dims)), b(PR_FrameCreate(FRM_REAL, 64, dims, false));
  FramePtr flat(VA_VolCreateUniform(FRM_REAL, dims, 7.0));
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(b.get(), x, y, z, 0, 1e6 - 2.5 * twk::voxelValue(a.get(), x, y, z, 0));
  double v = 0;
  ASSERT_TRUE(VA_VolCalcZNCC(a.get(), b.get(), nullptr, &v, true));
  EXPECT_NEAR(v, -1.0, 1e-12);
  // A uniform volume has zero variance, so ZNCC is refused with the message checked below.
  EXPECT_FALSE(VA_VolCalcZNCC(a.get(), flat.get(), nullptr, &v, true));
  FramePtr emptyRoi(PR_FrameCreate(FRM_ROI, 1, dims, true));
  const FRAME* pair[2] = {a.get(), b.get()};
  // An ROI with no voxels set leaves nothing to measure, so the measurement is refused.
  EXPECT_FALSE(VA_VolumeSingleMeasurement(2, pair, emptyRoi.get(), 0, &v, true));
  FramePtr four(twk::geotest::smoothVolume(DIM3D{6, 5, 4, 3})), five(twk::geotest::smoothVolume(DIM3D{6, 5, 4, 2}));
  EXPECT_FALSE(VA_VolPairCalculateMutualInfoOverROI(3, four.get(), five.get(), nullptr, 0, &v, true));
  // Three refusals give three messages; the second, from the empty ROI, is counted but its text is
  // not checked.
  ASSERT_EQ(ui_.messages.size(), 3u);
  EXPECT_EQ(ui_.messages[0], L"VA_VolCalcZNCC : The correlation of a constant volume is undefined");
  EXPECT_EQ(ui_.messages[2], L"VA_VolPairCalculateMutualInfoOverROI : Equal numbers of time points are expected");
}

TEST_F(Measures, RoiDifferenceCountsTheVoxelsOfOneROIOnly) {
  const DIM3D one{9, 7, 3, 1}, three{9, 7, 3, 3};
  FramePtr a(PR_FrameCreate(FRM_ROI, 1, one, true)), b(PR_FrameCreate(FRM_ROI, 1, three, true));
  for (int x = 0; x < 6; ++x) twk::setRoiBit(a.get(), x, 1, 1, 0, true);  // 6 voxels
  for (int x = 3; x < 9; ++x) twk::setRoiBit(b.get(), x, 1, 1, 0, true);  // 6 voxels, 3 shared
  // b also gets one voxel at time point 2, which a lacks.
  twk::setRoiBit(b.get(), 0, 0, 0, 2, true);
  // a has one time point and b has three; the result takes b's three, and a's single time point is
  // compared against each of them.
  FramePtr x(VA_RoisXOR(a.get(), b.get(), true));
  ASSERT_TRUE(x.get());
  EXPECT_EQ(x.get()->dim.t, 3);
  int64_t n = 0;
  ASSERT_TRUE(VA_RoiNumVox(x.get(), -1, -1, &n));
  // t0: 6 of the XOR; t1: a alone (6); t2: a alone plus b's one voxel (7).
  EXPECT_EQ(n, 6 + 6 + 7);
  FramePtr deeper(PR_FrameCreate(FRM_ROI, 1, DIM3D{9, 7, 4, 1}, true));
  // A different depth is refused with one message.
  EXPECT_EQ(VA_RoisXOR(a.get(), deeper.get(), true), nullptr);
  EXPECT_EQ(ui_.messages.size(), 1u);
}

// A phantom of the patient frame: smooth in every direction.
double phantom(double x, double y, double z) {
  return 100 + 20 * std::sin(0.11 * x) + 15 * std::cos(0.09 * y + 0.03 * z) + 0.4 * z;
}

CVol* sampled(const DIM3D& dims, const SPC& spc, const double orient[6], const DPOINT3D& first, const double slice[3]) {
  // The six orient values give the row direction then the column direction. Slice k starts at
  // first + slice * spc.z * k, and voxel (i, j) lies along row * spc.x * i + col * spc.y * j from
  // that start. Each voxel stores the phantom at that patient position, and the caller owns the
  // result.
  auto* v = new CVol;
  v->frame = PR_FrameCreate(FRM_REAL, 64, dims, false);
  v->spc = spc;
  std::copy(orient, orient + 6, v->orient);
  v->imgPos = static_cast<DPOINT3D*>(pf_malloc(int64_t(dims.d) * int64_t(sizeof(DPOINT3D))));
  for (int k = 0; k < dims.d; ++k)
    v->imgPos[k] = {first.x + slice[0] * spc.z * k, first.y + slice[1] * spc.z * k, first.z + slice[2] * spc.z * k};
  for (int k = 0; k < dims.d; ++k)
    for (int j = 0; j < dims.h; ++j)
      for (int i = 0; i < dims.w; ++i) {
        const DPOINT3D& o = v->imgPos[k];
        const double p[3] = {o.x + orient[0] * spc.x * i + orient[3] * spc.y * j,
                             o.y + orient[1] * spc.x * i + orient[4] * spc.y * j,
                             o.z + orient[2] * spc.x * i + orient[5] * spc.y * j};
        twk::setVoxelValue(v->frame, i, j, k, 0, phantom(p[0], p[1], p[2]));
      }
  return v;
}

TEST_F(Measures, AxialAndSagittalGridsOfOnePhantomResliceIntoEachOtherByTheirTags) {
  // Axial: rows along x (L), columns along y (P), slices up (S). Sagittal: rows along y, columns
  // down (-z), slices along x.
  const double axialOrient[6] = {1, 0, 0, 0, 1, 0}, axialSlice[3] = {0, 0, 1};
  const double sagOrient[6] = {0, 1, 0, 0, 0, -1}, sagSlice[3] = {1, 0, 0};
  // The axial grid spans x -20..19, y -18..17 and z -20..18. The sagittal grid's slices run along
  // x from -24 and its columns run down from z = 22, so the two grids overlap.
  std::unique_ptr<CVol> axial(sampled(DIM3D{40, 36, 20, 1}, SPC{1.0, 1.0, 2.0}, axialOrient, DPOINT3D{-20, -18, -20},
                                      axialSlice));
  std::unique_ptr<CVol> sagittal(sampled(DIM3D{48, 30, 26, 1}, SPC{0.9, 1.5, 1.8}, sagOrient, DPOINT3D{-24, -21, 22},
                                         sagSlice));
  const struct {
    CVol* source;
    CVol* target;
  } pairs[] = {{sagittal.get(), axial.get()}, {axial.get(), sagittal.get()}};
  for (const auto& p : pairs) {
    double m[16];
    // With centring off, m maps a target voxel (i, j, k) to a source voxel position, as the loop
    // below recomputes.
    ASSERT_TRUE(VA_GetInitTransformWithDicomTags(p.source, p.target, false, m, true));
    const DIM3D td = p.target->frame->dim;
    FramePtr out(VA_ResliceTB(2, 1, m, p.source->frame, &td, 1, 0.0, true));
    ASSERT_TRUE(out.get());
    int64_t compared = 0;
    double worst = 0;
    for (int k = 0; k < td.d; ++k)
      for (int j = 0; j < td.h; ++j)
        for (int i = 0; i < td.w; ++i) {
          const double s[3] = {m[0] * i + m[1] * j + m[2] * k + m[3], m[4] * i + m[5] * j + m[6] * k + m[7],
                               m[8] * i + m[9] * j + m[10] * k + m[11]};
          const DIM3D& sd = p.source->frame->dim;
          // Only target voxels whose source position falls inside the source grid are compared;
          // the rest have no source data.
          if (s[0] < 0 || s[1] < 0 || s[2] < 0 || s[0] > sd.w - 1 || s[1] > sd.h - 1 || s[2] > sd.d - 1) continue;
          ++compared;
          worst = std::max(worst, std::fabs(twk::voxelValue(out.get(), i, j, k, 0) - twk::voxelValue(p.target->frame, i, j, k, 0)));
        }
    // Requiring more than 2000 compared voxels makes sure the overlap is real and not a few edge
    // voxels.
    EXPECT_GT(compared, 2000);
    // Linear interpolation of the phantom at these spacings errs by well under one unit.
    EXPECT_LT(worst, 0.5);
  }
  // Centring ignores the positions: the grid centres meet.
  double c[16];
  // With centring on, the transform maps the axial grid centre ((40-1)/2, (36-1)/2, (20-1)/2) =
  // (19.5, 17.5, 9.5) to the sagittal centre (47/2, 29/2, 25/2).
  ASSERT_TRUE(VA_GetInitTransformWithDicomTags(sagittal.get(), axial.get(), true, c, true));
  const double centre[3] = {19.5, 17.5, 9.5};
  for (int r = 0; r < 3; ++r) {
    const double s = c[4 * r] * centre[0] + c[4 * r + 1] * centre[1] + c[4 * r + 2] * centre[2] + c[4 * r + 3];
    EXPECT_NEAR(s, (r == 0 ? 47 : r == 1 ? 29 : 25) / 2.0, 1e-12);
  }
  CVol bare;
  bare.frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{4, 4, 4, 1}, true);
  // bare has a frame but no image positions were set for it, so the tag-based transform is
  // refused.
  EXPECT_FALSE(VA_GetInitTransformWithDicomTags(&bare, axial.get(), false, c, true));
  EXPECT_EQ(ui_.messages.back(), L"VA_GetInitTransformWithDicomTags : Image positions are required in both volumes");
}

}  // namespace

namespace {

// The mean absolute difference against numpy, over an ROI, with a void voxel and an ROI operand.
TEST_F(Measures, MeanAbsoluteDifferenceEqualsNumpy) {
  const DIM3D dims{9, 7, 4, 2};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-50, 50);
  // b is a 16-bit integer frame, so the measure must mix voxel kinds. Its values x*y + z + 90t
  // stay at or below 48 + 3 + 90 = 141.
  FramePtr a(PR_FrameCreate(FRM_REAL, 64, dims, false)), b(PR_FrameCreate(FRM_INT, 16, dims, true));
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{dims.w, dims.h, dims.d, 1}, true));
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) {
          twk::setVoxelValue(a.get(), x, y, z, t, 100 + u(rng));
          twk::setVoxelValue(b.get(), x, y, z, t, double(x * y + z + 90 * t));
          if (t == 0) twk::setRoiBit(roi.get(), x, y, z, 0, (x * 7 + y + z) % 4 != 0);
        }
  // This void voxel is excluded by both reference lines through their 1e60 comparison.
  twk::setVoxelValue(a.get(), 3, 3, 1, 1, VOID_VALUE);
  writeRaw("mad_a.raw", allValues(a.get()));
  writeRaw("mad_b.raw", allValues(b.get()));
  writeRaw("mad_roi.raw", allValues(roi.get()));
  const std::string out = runPython(
      "a = np.fromfile('mad_a.raw').reshape(2, 4, 7, 9)\nb = np.fromfile('mad_b.raw').reshape(2, 4, 7, 9)\n"
      "m = np.fromfile('mad_roi.raw').reshape(4, 7, 9) > 0\nok = (a != 1e60) & m[None]\n"
      "print(repr(np.mean(np.abs(a[ok] - b[ok]))))\n"
      "ok = a != 1e60\nr = np.broadcast_to(m[None], a.shape).astype(float)\n"
      "print(repr(np.mean(np.abs(a[ok] - r[ok]))))\n");
  const std::vector<double> ref = numbers(out);
  ASSERT_EQ(ref.size(), 2u) << out;
  const FRAME* pair[2] = {a.get(), b.get()};
  double v = 0;
  ASSERT_TRUE(VA_VolumeSingleMeasurement(2, pair, roi.get(), VA_SINGLEMEASURE_MEANABSDIFF, &v, true));
  EXPECT_NEAR(v, ref[0], 1e-12 * ref[0]);
  // An ROI of two time points beside the real volume: its voxels are 0 and 1.
  FramePtr roi2(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) twk::setRoiBit(roi2.get(), x, y, z, t, twk::roiBit(roi.get(), x, y, z, 0));
  const FRAME* withRoi[2] = {a.get(), roi2.get()};
  // With an ROI as the second operand, its voxels act as values 0 and 1, matching the second
  // reference.
  ASSERT_TRUE(VA_VolumeSingleMeasurement(2, withRoi, nullptr, VA_SINGLEMEASURE_MEANABSDIFF, &v, true));
  EXPECT_NEAR(v, ref[1], 1e-12 * ref[1]);
  // The root-mean-square measure keeps refusing an ROI operand.
  EXPECT_FALSE(VA_VolumeSingleMeasurement(2, withRoi, nullptr, VA_SINGLEMEASURE_RMSD, &v, false));
  EXPECT_TRUE(ui_.messages.empty());
}

}  // namespace

namespace {

// The largest difference, its first place and the two values there; voids left out.
// Both measures over every pair of integer and real voxel kinds, read in place: the 32-bit integer
// void and the real void leave their voxels out, an ROI keeps only its voxels, and the value is the
// same on every run.
// Undefined voxels (void, and in real frames NaN and the infinities) are left out of every measure.
TEST_F(Measures, MeasuresOfEveryPairOfVoxelKindsLeaveVoidsOut) {
  const DIM3D dims{37, 6, 5, 2};
  const struct {
    FRMTYPE type;
    int bpv;
  } kinds[] = {{FRM_INT, 8}, {FRM_INT, 16}, {FRM_INT, 32}, {FRM_REAL, 64}};
  // Values are (x*seed + 3y + 5z + 11t) mod 200, so they stay in 0..199. The seeds 7 and 13 make a
  // and b differ.
  auto make = [&](FRMTYPE type, int bpv, int seed) {
    FramePtr f(PR_FrameCreate(type, bpv, dims, true));
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x)
            twk::setVoxelValue(f.get(), x, y, z, t, double((x * seed + y * 3 + z * 5 + t * 11) % 200));
    // Only the 32-bit integer and 64-bit real kinds get a void voxel, placed at a different x for
    // each seed.
    if (bpv >= 32) twk::setVoxelValue(f.get(), 2 + seed % 5, 1, 1, 1, VOID_VALUE);  // one void voxel
    // Real frames also get a NaN, +inf and -inf, all at different voxels for the two seeds.
    if (type == FRM_REAL) {
      twk::setVoxelValue(f.get(), 3 + seed % 7, 2, 2, 0, std::nan(""));
      twk::setVoxelValue(f.get(), 1 + seed % 3, 4, 3, 1, HUGE_VAL);
      twk::setVoxelValue(f.get(), 20 + seed % 3, 5, 0, 0, -HUGE_VAL);
    }
    return f;
  };
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{dims.w, dims.h, dims.d, 1}, true));  // for every time point
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) twk::setRoiBit(roi.get(), x, y, z, 0, (x + 2 * y + z) % 3 != 0);
  for (const auto& ka : kinds)
    for (const auto& kb : kinds) {
      SCOPED_TRACE(std::to_string(ka.bpv) + " vs " + std::to_string(kb.bpv));
      FramePtr a(make(ka.type, ka.bpv, 7)), b(make(kb.type, kb.bpv, 13));
      // Each of the 16 kind pairs is measured once over all voxels and once through the
      // one-time-point ROI.
      for (const FRAME* mask : {static_cast<const FRAME*>(nullptr), static_cast<const FRAME*>(roi.get())}) {
        double n = 0, sumAbs = 0, sumSq = 0;
        std::vector<double> pairsA, pairsB;  // time point 1
        for (int t = 0; t < dims.t; ++t)
          for (int z = 0; z < dims.d; ++z)
            for (int y = 0; y < dims.h; ++y)
              for (int x = 0; x < dims.w; ++x) {
                if (mask && !twk::roiBit(mask, x, y, z, 0)) continue;
                const double va = twk::voxelValue(a.get(), x, y, z, t), vb = twk::voxelValue(b.get(), x, y, z, t);
                // A voxel counts as undefined when the 32-bit integer kind holds VOID_INT_VALUE,
                // or when any other kind holds VOID_VALUE or a non-finite value. The 8- and 16-bit
                // kinds never hold either, so all their voxels count.
                const bool voidA = ka.bpv == 32 ? va == VOID_INT_VALUE : va == VOID_VALUE || !std::isfinite(va);
                const bool voidB = kb.bpv == 32 ? vb == VOID_INT_VALUE : vb == VOID_VALUE || !std::isfinite(vb);
                if (voidA || voidB) continue;
                n += 1, sumAbs += std::fabs(va - vb), sumSq += (va - vb) * (va - vb);
                // The defined pairs at time point 1 are kept in scan order to feed the sample
                // mutual information below.
                if (t == 1) pairsA.push_back(va), pairsB.push_back(vb);
              }
        const FRAME* pair[2] = {a.get(), b.get()};
        double mad = 0, rmsd = 0, again = 0;
        ASSERT_TRUE(VA_VolumeSingleMeasurement(2, pair, mask, VA_SINGLEMEASURE_MEANABSDIFF, &mad, true));
        ASSERT_TRUE(VA_VolumeSingleMeasurement(2, pair, mask, VA_SINGLEMEASURE_RMSD, &rmsd, true));
        // Running the first measure again must give a bit-identical result, which is checked with
        // EXPECT_EQ and no tolerance.
        ASSERT_TRUE(VA_VolumeSingleMeasurement(2, pair, mask, VA_SINGLEMEASURE_MEANABSDIFF, &again, true));
        EXPECT_NEAR(mad, sumAbs / n, 1e-12 * (sumAbs / n));
        EXPECT_NEAR(rmsd, std::sqrt(sumSq / n), 1e-12 * std::sqrt(sumSq / n));
        EXPECT_EQ(again, mad);
        // The mutual information of the defined pairs alone.
        double mi = 0;
        ASSERT_TRUE(VA_VolPairCalculateMutualInfoOverROI(3, a.get(), b.get(), mask, 1, &mi, true));
        // The frame MI at time point 1 must equal the MI of exactly the defined pairs collected
        // above.
        EXPECT_DOUBLE_EQ(mi, VA_SampleMutualInfo(3, pairsA.data(), pairsB.data(), int64_t(pairsA.size()), nullptr));
      }
    }
  EXPECT_TRUE(ui_.messages.empty());
  // Samples handed in with undefined ones: a pair holding one has no bin.
  const double sa[] = {1, 2, std::nan(""), 3, 4, HUGE_VAL, 5, VOID_VALUE}, sb[] = {2, 1, 7, 3, -HUGE_VAL, 9, 4, 8};
  const double da[] = {1, 2, 3, 5}, db[] = {2, 1, 3, 4};
  for (const int measure : {3, 4}) {
    const double mi = VA_SampleMutualInfo(measure, sa, sb, 8, nullptr);
    EXPECT_TRUE(std::isfinite(mi));
    EXPECT_DOUBLE_EQ(mi, VA_SampleMutualInfo(measure, da, db, 4, nullptr));
  }
}

TEST_F(Measures, MaxDiffFindsTheFirstLargestDifference) {
  const DIM3D dims{6, 5, 4, 3};
  // a is real and b is 16-bit integer, both uniform at 10, so every difference comes from the
  // voxels set below.
  FramePtr a(VA_VolCreateUniform(FRM_REAL, dims, 10.0)), b(VA_VolCreateUniform(FRM_INT, dims, 10.0, 16));
  twk::setVoxelValue(a.get(), 4, 3, 2, 1, 17.5);
  twk::setVoxelValue(a.get(), 1, 1, 3, 2, 2.5);  // the same difference later: not the one reported
  // This void voxel meets 60000 in b. Counted, it would be the largest difference, so reporting
  // 7.5 shows it is left out.
  twk::setVoxelValue(a.get(), 0, 0, 0, 0, VOID_VALUE);
  twk::setVoxelValue(b.get(), 0, 0, 0, 0, 60000.0);
  double largest = 0, va = 0, vb = 0;
  int32_t where[4] = {};
  ASSERT_TRUE(VA_VolMaxDiff(a.get(), b.get(), &largest, where, &va, &vb, true));
  EXPECT_DOUBLE_EQ(largest, 7.5);
  // The position is returned as x, y, z, t. Time point 1 comes before time point 2 in scan order,
  // so the first 7.5 wins.
  EXPECT_EQ(std::vector<int32_t>(where, where + 4), (std::vector<int32_t>{4, 3, 2, 1}));
  EXPECT_DOUBLE_EQ(va, 17.5);
  EXPECT_DOUBLE_EQ(vb, 10.0);
  FramePtr other(VA_VolCreateUniform(FRM_REAL, DIM3D{6, 5, 4, 2}, 10.0));
  // The time-point counts differ and the call is refused. With false as the last argument, no
  // message is posted.
  EXPECT_FALSE(VA_VolMaxDiff(a.get(), other.get(), &largest, nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(ui_.messages.empty());
}

}  // namespace

namespace {

// Identity of two frames: kind, width, dimensions and voxel bits, with ROI line padding ignored.
TEST_F(Measures, IdenticalVolumesComparesKindSizeAndEveryVoxelBit) {
  const DIM3D dims{13, 4, 3, 2};  // 13 ROI voxels leave 3 padding bits in a 16-bit line word
  FramePtr roiA(PR_FrameCreate(FRM_ROI, 1, dims, true)), roiB(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // The set voxels are the last voxel of the last row of each slice at time point 1, next to the
  // padding bits.
  for (int z = 0; z < 3; ++z) twk::setRoiBit(roiA.get(), 12, 3, z, 1, true), twk::setRoiBit(roiB.get(), 12, 3, z, 1, true);
  bool same = false;
  ASSERT_TRUE(VA_IdenticalVolumes(roiA.get(), roiB.get(), &same));
  EXPECT_TRUE(same);
  // A padding bit is not a voxel.
  twk::frameLine(roiB.get(), 0, 0, 0)[1] |= 0x01;
  ASSERT_TRUE(VA_IdenticalVolumes(roiA.get(), roiB.get(), &same));
  EXPECT_TRUE(same);
  // The last voxel of the last line of the last time point is.
  twk::setRoiBit(roiB.get(), 12, 3, 2, 1, false);
  ASSERT_TRUE(VA_IdenticalVolumes(roiA.get(), roiB.get(), &same));
  EXPECT_FALSE(same);

  FramePtr realA(VA_VolCreateUniform(FRM_REAL, dims, 0.0)), realB(VA_VolCreateUniform(FRM_REAL, dims, 0.0));
  ASSERT_TRUE(VA_IdenticalVolumes(realA.get(), realB.get(), &same));
  EXPECT_TRUE(same);
  // 0.0 and -0.0 compare equal as doubles but differ in the sign bit, and the comparison is
  // bitwise.
  twk::setVoxelValue(realB.get(), 5, 2, 1, 0, -0.0);  // equal as numbers, not as bits
  ASSERT_TRUE(VA_IdenticalVolumes(realA.get(), realB.get(), &same));
  EXPECT_FALSE(same);

  // Another kind, width or size is a difference, not a failure.
  FramePtr int8(VA_VolCreateUniform(FRM_INT, dims, 0.0, 8)), int16(VA_VolCreateUniform(FRM_INT, dims, 0.0, 16));
  FramePtr shorter(VA_VolCreateUniform(FRM_INT, DIM3D{13, 4, 3, 1}, 0.0, 8));
  const std::pair<const FRAME*, const FRAME*> others[] = {
      {int8.get(), int16.get()}, {int8.get(), shorter.get()}, {int8.get(), realA.get()}, {roiA.get(), int8.get()}};
  for (const auto& [a, b] : others) {
    same = true;
    ASSERT_TRUE(VA_IdenticalVolumes(a, b, &same));
    EXPECT_FALSE(same);
  }
  // A null frame or a null result pointer is refused with false, and no message is posted, as the
  // check below shows.
  EXPECT_FALSE(VA_IdenticalVolumes(nullptr, int8.get(), &same));
  EXPECT_FALSE(VA_IdenticalVolumes(int8.get(), int8.get(), nullptr));
  EXPECT_TRUE(ui_.messages.empty());
}

}  // namespace
