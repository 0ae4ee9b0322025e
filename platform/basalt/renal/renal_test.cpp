#include <algorithm>
// The kidney segmentations of the imaging core on small fixtures with known answers and on the numpy
// kidney phantom (testdata/kidney_phantom.py): ROI bit operations, seeds, the patient side, the
// two-phase cortex and medulla split, the curve clustering and the arterial-phase segmentation.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "renal/DynamicSegmentation.h"
#include "renal/KidneyArterial.h"
#include "renal/KidneyPhases.h"
#include "renal/KidneyRecords.h"
#include "renal/KidneySeeds.h"
#include "renal/RoiBits.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "testdata/KidneyPhantom.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::kidneytest::dice;
using twk::kidneytest::labelRoi;
using twk::kidneytest::Phantom;

FramePtr roiOf(const DIM3D& dims, const std::vector<int>& voxels) {
  FramePtr f(VA_VolCreateUniform(FRM_ROI, dims, 0.0));
  for (int i : voxels) {
    const int x = i % dims.w, y = (i / dims.w) % dims.h, z = (i / (dims.w * dims.h)) % dims.d,
              t = i / (dims.w * dims.h * dims.d);
    twk::setRoiBit(f.get(), x, y, z, t, true);
  }
  return f;
}

std::vector<int> setVoxels(const FRAME* f) {
  std::vector<int> out;
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x)
          if (twk::roiBit(f, x, y, z, t)) out.push_back(((t * f->dim.d + z) * f->dim.h + y) * f->dim.w + x);
  return out;
}

TEST(RoiBits, UnionIntersectionAndDifferenceInPlace) {
  // 17 voxels wide, so that a line spans two words and its padding must stay clear.
  const DIM3D dims{17, 2, 2, 1};
  const std::vector<int> a = {0, 5, 16, 20, 40}, b = {5, 16, 33, 40, 67};
  const struct {
    int operation;
    std::vector<int> expected;
  } cases[] = {{VA_ROIBIT_UNION, {0, 5, 16, 20, 33, 40, 67}},
               {VA_ROIBIT_INTERSECTION, {5, 16, 40}},
               {VA_ROIBIT_DIFFERENCE, {0, 20}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    FramePtr x = roiOf(dims, a), y = roiOf(dims, b);
    ASSERT_TRUE(VA_RoiBitOperation(x.get(), y.get(), c.operation, false));
    EXPECT_EQ(setVoxels(x.get()), c.expected);
    EXPECT_EQ(setVoxels(y.get()), b);  // the second ROI is not touched
  }
  // A mask of one time point applies to every time point.
  FramePtr four = roiOf(DIM3D{17, 2, 2, 2}, {5, 6, 68 + 5, 68 + 7});
  FramePtr mask = roiOf(dims, {5, 7});
  ASSERT_TRUE(VA_RoisAND(four.get(), mask.get(), false));
  EXPECT_EQ(setVoxels(four.get()), (std::vector<int>{5, 68 + 5, 68 + 7}));
}

TEST(RoiBits, ComplementOfOneOperandKeepsThePaddingClear) {
  // 17 voxels wide: the complement of whole bytes must not leak into the padding of the lines.
  const DIM3D dims{17, 2, 2, 2};
  FramePtr x = roiOf(dims, {0, 5, 16, 20, 67, 68 + 3});
  ASSERT_TRUE(VA_RoiBitOperation(x.get(), nullptr, VA_ROIBIT_COMPLEMENT, false));
  const std::vector<int> got = setVoxels(x.get());
  EXPECT_EQ(got.size(), size_t(17 * 2 * 2 * 2 - 6));
  for (int v : {0, 5, 16, 20, 67, 68 + 3}) EXPECT_EQ(std::count(got.begin(), got.end(), v), 0) << v;
  int64_t count = 0;
  ASSERT_TRUE(VA_RoiNumVox(x.get(), -1, -1, &count));
  EXPECT_EQ(count, int64_t(got.size()));  // counts read whole words: padding bits would add to them
  ASSERT_TRUE(VA_RoiBitOperation(x.get(), nullptr, VA_ROIBIT_COMPLEMENT, false));
  EXPECT_EQ(setVoxels(x.get()), (std::vector<int>{0, 5, 16, 20, 67, 68 + 3}));
}

TEST(RoiBits, RefusesMismatchedFramesAndLeavesThemUnchanged) {
  twk::ScriptedUi ui;
  twk::ScopedUi scope(ui);
  FramePtr a = roiOf(DIM3D{8, 2, 2, 1}, {1, 2});
  FramePtr wider = roiOf(DIM3D{9, 2, 2, 1}, {1});
  FramePtr threeTimes = roiOf(DIM3D{8, 2, 2, 3}, {1});
  FramePtr values(VA_VolCreateUniform(FRM_INT, DIM3D{8, 2, 2, 1}, 1.0));
  EXPECT_FALSE(VA_RoiBitOperation(a.get(), wider.get(), VA_ROIBIT_UNION));
  EXPECT_FALSE(VA_RoiBitOperation(a.get(), threeTimes.get(), VA_ROIBIT_UNION));
  EXPECT_FALSE(VA_RoiBitOperation(a.get(), values.get(), VA_ROIBIT_UNION));
  EXPECT_FALSE(VA_RoiBitOperation(a.get(), a.get(), 4));
  EXPECT_EQ(setVoxels(a.get()), (std::vector<int>{1, 2}));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_RoiBitOperation : Invalid operation"));
}

TEST(KidneySeeds, InflatedBoxIsCentredOnTheSeedAndClipped) {
  const DIM3D dims{100, 80, 40, 1};
  const SPC spc{2.0, 2.0, 4.0};
  const struct {
    DRECT3D seed;
    double mm;
    RECT3D expected;
  } cases[] = {
      {{40, 30, 10, 50, 40, 20}, 20.0, {34, 24, 9, 54, 44, 19}},     // centre voxel (44, 34, 14)
      {{0, 0, 0, 4, 4, 2}, 20.0, {0, 0, 0, 11, 11, 5}},              // clipped at the low corner
      {{90, 70, 30, 100, 80, 40}, 200.0, {0, 0, 0, 99, 79, 39}},     // the whole volume
      {{50, 30, 10, 40, 20, 5}, 0.0, {44, 24, 7, 44, 24, 7}},        // a reversed box is normalised
  };
  for (const auto& c : cases) {
    RECT3D out;
    ASSERT_TRUE(VA_InflateRectClipDim(&c.seed, c.mm, &spc, &dims, &out));
    EXPECT_EQ(out.x0, c.expected.x0);
    EXPECT_EQ(out.y0, c.expected.y0);
    EXPECT_EQ(out.z0, c.expected.z0);
    EXPECT_EQ(out.x1, c.expected.x1);
    EXPECT_EQ(out.y1, c.expected.y1);
    EXPECT_EQ(out.z1, c.expected.z1);
  }
  const DRECT3D outside{200, 200, 200, 210, 210, 210};
  RECT3D out;
  EXPECT_FALSE(VA_InflateRectClipDim(&outside, 0.0, &spc, &dims, &out));
}

TEST(KidneySeeds, PatientSideFollowsTheOrientation) {
  const DIM3D dims{100, 80, 40, 1};
  const SPC spc{1.0, 1.0, 1.0};
  const double axial[6] = {1, 0, 0, 0, 1, 0}, mirrored[6] = {-1, 0, 0, 0, 1, 0}, coronal[6] = {1, 0, 0, 0, 0, -1},
               sagittal[6] = {0, 1, 0, 0, 0, -1}, invalid[6] = {0, 0, 0, 0, 0, 0};
  const struct {
    const double* orientation;
    DRECT3D box;
    const wchar_t* side;
  } cases[] = {
      {axial, {10, 30, 10, 30, 50, 20}, L"Right"},  // image left = patient right
      {axial, {70, 30, 10, 90, 50, 20}, L"Left"},
      {axial, {40, 30, 10, 60, 50, 20}, L"Left"},   // centred exactly on the middle
      {mirrored, {10, 30, 10, 30, 50, 20}, L"Left"},
      {coronal, {70, 0, 0, 90, 10, 10}, L"Left"},
      {invalid, {10, 30, 10, 30, 50, 20}, L"Right"},  // no orientation: the standard axial one
      // A sagittal volume: x runs front to back; the slice normal (row x column) is -x, so the
      // slices (z) run from the patient's left to the right.
      {sagittal, {40, 30, 2, 60, 50, 8}, L"Left"},
      {sagittal, {40, 30, 30, 60, 50, 38}, L"Right"},
  };
  for (const auto& c : cases) {
    CString side;
    ASSERT_TRUE(VA_WhichPatientSideIsRect(&dims, &spc, c.orientation, &c.box, &side));
    EXPECT_EQ(side, CString(c.side));
  }
}

// The phantom once for the suite (its script takes a few seconds).
class KidneyPhantomTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    phantom_ = new Phantom;
    ASSERT_TRUE(twk::kidneytest::makePhantom(twk::testing::testFolder("still").string(), "--series 40", phantom_));
    ASSERT_TRUE(phantom_->series);
  }
  static void TearDownTestSuite() {
    delete phantom_;
    phantom_ = nullptr;
  }
  // The arterial and equilibrium phases as one frame of two time points.
  static FramePtr twoPhases(const Phantom& p) {
    const DIM3D d{p.arterial->dim.w, p.arterial->dim.h, p.arterial->dim.d, 2};
    FramePtr f(PR_FrameCreate(FRM_INT, 16, d, true));
    const int64_t bytes = p.arterial->lineBytes * d.h * d.d;
    std::copy_n(p.arterial->data, bytes, f->data);
    std::copy_n(p.equilibrium->data, bytes, f->data + bytes);
    return f;
  }
  static Phantom* phantom_;
};
Phantom* KidneyPhantomTest::phantom_ = nullptr;

TEST_F(KidneyPhantomTest, TwoPhaseSeedLiesInsideTheKidney) {
  const Phantom& p = *phantom_;
  FramePtr volume = twoPhases(p);
  // The kidney ROI: empty arterial time point, the whole kidney on the equilibrium one.
  FramePtr kidney = labelRoi(p.labelsEq.get(), {1, 2, 3});
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, volume->dim, 0.0));
  ASSERT_TRUE(VA_VolSetBox(roi.get(), 1, nullptr, kidney.get(), 0, nullptr));
  RECT3D box;
  ASSERT_TRUE(VA_PALVEN_AnatomyDetectSeed(1, volume.get(), &p.spacing, &volume->dim, roi.get(), &roi->dim, 5.0, 10.0,
                                          5.0, &box, false));
  EXPECT_EQ(box.x1 - box.x0, 6);  // 5 mm on each side of 1.5 mm voxels
  double boxSum = 0, boxCount = 0;
  for (int z = box.z0; z <= box.z1; ++z)
    for (int y = box.y0; y <= box.y1; ++y)
      for (int x = box.x0; x <= box.x1; ++x) {
        ASSERT_TRUE(twk::roiBit(kidney.get(), x, y, z, 0)) << x << "," << y << "," << z;
        boxSum += twk::voxelValue(p.arterial.get(), x, y, z, 0), boxCount += 1;
      }
  // It covers a brighter part of the kidney on the arterial phase than the kidney's mean.
  double kidneySum = 0, kidneyCount = 0;
  for (int z = 0; z < kidney->dim.d; ++z)
    for (int y = 0; y < kidney->dim.h; ++y)
      for (int x = 0; x < kidney->dim.w; ++x)
        if (twk::roiBit(kidney.get(), x, y, z, 0))
          kidneySum += twk::voxelValue(p.arterial.get(), x, y, z, 0), kidneyCount += 1;
  EXPECT_GT(boxSum / boxCount, kidneySum / kidneyCount);

  twk::ScriptedUi ui;
  twk::ScopedUi scope(ui);
  FramePtr empty(VA_VolCreateUniform(FRM_ROI, volume->dim, 0.0));
  FramePtr oneTime(VA_VolCropTimepoint(volume.get(), 0));
  EXPECT_FALSE(VA_PALVEN_AnatomyDetectSeed(2, volume.get(), &p.spacing, nullptr, roi.get(), nullptr, 5, 10, 5, &box));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_PALVEN_AnatomyDetectSeed : Invalid mode"));
  EXPECT_FALSE(VA_PALVEN_AnatomyDetectSeed(1, oneTime.get(), &p.spacing, nullptr, roi.get(), nullptr, 5, 10, 5, &box));
  EXPECT_FALSE(VA_PALVEN_AnatomyDetectSeed(1, volume.get(), &p.spacing, nullptr, empty.get(), nullptr, 5, 10, 5, &box));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_PALVEN_AnatomyDetectSeed : ROI is empty"));
}

TEST_F(KidneyPhantomTest, T1SeedLiesInsideTheKidney) {
  const Phantom& p = *phantom_;
  FramePtr kidney = labelRoi(p.labels.get(), {1, 2, 3});
  // The last time point of the series: the whole kidney enhanced.
  const int last = p.series->dim.t - 1;
  RECT3D box;
  ASSERT_TRUE(VA_CoronalKidneyPlaceSeedsWithMaxSIbox(0, p.series.get(), &p.spacing, &p.series->dim, last, nullptr, 4.0,
                                                     12.0, 12.0, &box, false));
  for (int z = box.z0; z <= box.z1; ++z)
    for (int y = box.y0; y <= box.y1; ++y)
      for (int x = box.x0; x <= box.x1; ++x) ASSERT_TRUE(twk::roiBit(kidney.get(), x, y, z, 0)) << x << "," << y << "," << z;
  EXPECT_EQ(box.x1 - box.x0, 6);  // 4 mm on each side of 1.5 mm voxels, rounded to 3 voxels
}

TEST_F(KidneyPhantomTest, CortexAndMedullaFromTheRatioOfThePhases) {
  const Phantom& p = *phantom_;
  FramePtr kidney = labelRoi(p.labels.get(), {1, 2, 3});
  FRAME* cortex = nullptr;
  FRAME* medulla = nullptr;
  ASSERT_TRUE(VA_SegmentCtxMdl_FromArterEqilib(p.equilibrium.get(), nullptr, 0, p.arterial.get(), nullptr, 0,
                                               kidney.get(), nullptr, 0, &cortex, &medulla, false));
  FramePtr c(cortex), m(medulla);
  FramePtr trueCortex = labelRoi(p.labels.get(), {1}), rest = labelRoi(p.labels.get(), {2, 3});
  EXPECT_GE(dice(c.get(), trueCortex.get()), 0.85);
  EXPECT_GE(dice(m.get(), rest.get()), 0.85);
}

TEST_F(KidneyPhantomTest, ThresholdSplitSourcePutsTheMedullaAboveTheCortex) {
  const Phantom& p = *phantom_;
  FramePtr volume = twoPhases(p);
  FramePtr kidney = labelRoi(p.labels.get(), {1, 2, 3});
  VA_SPLITTHRPARMS parms;
  VA_N3setBasicParms(&parms.n3, 1.0);
  parms.smoothing.radius = 1.0;
  parms.smoothing.kernel = VA_VOXWGHT_MEDIAN;
  for (int initial : {0, 1}) {
    SCOPED_TRACE(initial);
    parms.initialSegmentation = initial;
    double threshold = 0;
    FramePtr source(VA_SegmentByThreshold(&parms, volume.get(), &p.spacing, nullptr, kidney.get(), nullptr, 1, 2, 100.0,
                                          &threshold, false));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type, FRM_REAL);
    EXPECT_EQ(source->dim.t, 1);
    EXPECT_EQ(twk::voxelValue(source.get(), 0, 0, 0, 0), VOID_VALUE);  // outside the kidney's box
    // Equilibrium over arterial in percent: about 67 in the cortex, 200 in the medulla.
    int64_t cortexBelow = 0, cortexCount = 0, medullaAbove = 0, medullaCount = 0;
    for (int z = 0; z < source->dim.d; ++z)
      for (int y = 0; y < source->dim.h; ++y)
        for (int x = 0; x < source->dim.w; ++x) {
          const int label = int(twk::voxelValue(p.labels.get(), x, y, z, 0));
          const double v = twk::voxelValue(source.get(), x, y, z, 0);
          if (label == 1) ++cortexCount, cortexBelow += v < threshold;
          if (label == 2) ++medullaCount, medullaAbove += v >= threshold;
        }
    EXPECT_GT(threshold, 80.0);
    EXPECT_LT(threshold, 190.0);
    EXPECT_GE(double(cortexBelow) / double(cortexCount), 0.9);
    // About a tenth of the medulla voxels share their volume with the cortex and fall below (the
    // Otsu threshold of the raw ratio in numpy leaves 89 % above it, after a 3 x 3 x 3 median 87 %).
    EXPECT_GE(double(medullaAbove) / double(medullaCount), 0.85);
  }
}

TEST_F(KidneyPhantomTest, CurveClusteringOrdersTheTissuesByTimeToPeak) {
  const Phantom& p = *phantom_;
  FramePtr kidney = labelRoi(p.labels.get(), {1, 2, 3});
  std::vector<DYNCRD> dyn(size_t(p.series->dim.t));
  for (size_t i = 0; i < dyn.size(); ++i) dyn[i].time = 5.0 * double(i);
  VA_SEGMENTDYN record;
  record.level = 3;
  record.iterations = 400;
  record.smoothResidualMotion = 0;
  int count = 0;
  FramePtr labels(VA_VolSegmentDynamic(&record, p.series.get(), &p.spacing, kidney.get(), dyn.data(), &count, false));
  ASSERT_TRUE(labels);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(twk::voxelValue(labels.get(), 0, 0, 0, 0), double(VOID_INT_VALUE));
  for (int label = 0; label < 3; ++label) {
    SCOPED_TRACE(label);
    FramePtr found(VA_VolThreshold(labels.get(), 0, label, label, false));
    FramePtr truth = labelRoi(p.labels.get(), {label + 1});
    EXPECT_GE(dice(found.get(), truth.get()), 0.85);
  }
  // The same answer again (fixed seeding, sums in a fixed order).
  FramePtr again(VA_VolSegmentDynamic(&record, p.series.get(), &p.spacing, kidney.get(), dyn.data(), &count, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(std::memcmp(labels->data, again->data, size_t(labels->lineBytes * labels->dim.h * labels->dim.d)), 0);

  // The automatic split: two classes, the earlier the cortex.
  FRAME* cortex = nullptr;
  FRAME* medulla = nullptr;
  ASSERT_TRUE(VA_KidneyAutoSegment(&record, p.series.get(), &p.spacing, kidney.get(), dyn.data(), &cortex, &medulla,
                                   nullptr, false));
  FramePtr c(cortex), m(medulla);
  FramePtr trueCortex = labelRoi(p.labels.get(), {1}), rest = labelRoi(p.labels.get(), {2, 3});
  EXPECT_GE(dice(c.get(), trueCortex.get()), 0.85);
  EXPECT_GE(dice(m.get(), rest.get()), 0.85);
}

// A kidney whose textured cortex holds most of its voxels and whose collecting system is small (an
// ellipsoid of 24 x 13 x 16 mm half axes on 2 x 2 x 4 mm voxels: cortex, medulla and collecting
// system enhancing 2, 4 and 6 time points after the bolus). One k-means++ seeding ends in a
// partition of twice the least within-class sum of squares, the cortex split in two and the
// medulla and collecting system merged; the kept partition is the three tissues, and the automatic
// split's cortex is the cortex.
TEST(KidneyCurveClustering, ASmallCollectingSystemBesideALargeTexturedCortexIsItsOwnClass) {
  const DIM3D dims{32, 32, 6, 6};
  const SPC spacing{2, 2, 4};
  FramePtr series(VA_VolCreateUniform(FRM_INT, dims, 0.0, 16));
  FramePtr kidney(VA_VolCreateUniform(FRM_ROI, DIM3D{32, 32, 6, 1}, 0.0));
  std::vector<FramePtr> tissues;
  for (int i = 0; i < 3; ++i) tissues.emplace_back(VA_VolCreateUniform(FRM_ROI, DIM3D{32, 32, 6, 1}, 0.0));
  const auto bolus = [](int t, double peak) { return t <= 0 ? 0.0 : (t / peak) * std::exp(1 - t / peak); };
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) {
        const double mx = (x - 15.5) * 2, my = (y - 15.5) * 2, mz = (z - 2.5) * 4;
        const double r = std::sqrt(mx * mx / 576 + my * my / 169 + mz * mz / 256);
        const int tissue = r > 1 ? -1 : r > 0.72 ? 0 : r > 0.38 ? 1 : 2;
        const double base = 80 + 6 * std::sin(mx / 5) * std::cos(my / 7) + 3 * std::sin(mz / 6);
        for (int t = 0; t < dims.t; ++t) {
          const double enhanced = tissue == 0 ? 40 + 500 * bolus(t, 2) : tissue == 1 ? 30 + 400 * bolus(t, 4) : 10 + 300 * bolus(t, 6);
          twk::setVoxelValue(series.get(), x, y, z, t, base + (tissue < 0 ? 0 : enhanced));
        }
        if (tissue < 0) continue;
        twk::setRoiBit(kidney.get(), x, y, z, 0, true);
        twk::setRoiBit(tissues[size_t(tissue)].get(), x, y, z, 0, true);
      }
  std::vector<DYNCRD> dyn(size_t(dims.t));
  for (size_t i = 0; i < dyn.size(); ++i) dyn[i].time = 10.0 * double(i);
  VA_SEGMENTDYN record;
  record.level = 3;
  int count = 0;
  FramePtr labels(VA_VolSegmentDynamic(&record, series.get(), &spacing, kidney.get(), dyn.data(), &count, false));
  ASSERT_TRUE(labels);
  for (int label = 0; label < 3; ++label) {
    SCOPED_TRACE(label);
    FramePtr found(VA_VolThreshold(labels.get(), 0, label, label, false));
    EXPECT_EQ(dice(found.get(), tissues[size_t(label)].get()), 1.0);
  }
  FRAME* cortex = nullptr;
  FRAME* medulla = nullptr;
  ASSERT_TRUE(VA_KidneyAutoSegment(&record, series.get(), &spacing, kidney.get(), dyn.data(), &cortex, &medulla, nullptr, false));
  FramePtr c(cortex), m(medulla);
  EXPECT_EQ(dice(c.get(), tissues[0].get()), 1.0);
}

TEST_F(KidneyPhantomTest, CurveClusteringLeavesStaticVoxelsAndRefusesBadInput) {
  const Phantom& p = *phantom_;
  // The whole body as the ROI: the tissue that does not enhance stays unlabelled.
  FramePtr body(VA_VolCreateUniform(FRM_ROI, DIM3D{p.series->dim.w, p.series->dim.h, p.series->dim.d, 1}, 1.0));
  VA_SEGMENTDYN record;
  record.level = 3;
  // Air holds Rician noise of sigma 10 only: its curves rise by some 25 above their first time
  // point by chance, more than the default thresholds (5, and half the first time point) admit; a
  // noise level of four sigma leaves them out.
  record.noiseLevel = 40.0;
  int count = 0;
  FramePtr labels(VA_VolSegmentDynamic(&record, p.series.get(), &p.spacing, body.get(), nullptr, &count, false));
  ASSERT_TRUE(labels);
  const int cx = int(p.centre[0]), cy = int(p.centre[1]);
  EXPECT_EQ(twk::voxelValue(labels.get(), 2, 2, 2, 0), double(VOID_INT_VALUE));        // air
  EXPECT_EQ(twk::voxelValue(labels.get(), cx, cy, 3, 0), double(VOID_INT_VALUE));       // soft tissue below the kidney
  EXPECT_LT(twk::voxelValue(labels.get(), cx, cy, int(p.centre[2]), 0), 3.0);           // the kidney is labelled

  twk::ScriptedUi ui;
  twk::ScopedUi scope(ui);
  FramePtr oneTime(VA_VolCropTimepoint(p.series.get(), 0));
  EXPECT_FALSE(VA_VolSegmentDynamic(&record, oneTime.get(), &p.spacing, body.get(), nullptr, &count));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_VolSegmentDynamic : 4D volume is required"));
  FramePtr roi4D(VA_VolCreateUniform(FRM_ROI, p.series->dim, 1.0));
  EXPECT_FALSE(VA_VolSegmentDynamic(&record, p.series.get(), &p.spacing, roi4D.get(), nullptr, &count));
  record.level = 17;
  EXPECT_FALSE(VA_VolSegmentDynamic(&record, p.series.get(), &p.spacing, body.get(), nullptr, &count));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_VolSegmentDynamic : Invalid parameters"));
}

struct ArterialResult {
  FramePtr whole, cortex, medulla, system;
  DRECT3D box;
};

ArterialResult segmentArterial(const Phantom& p, bool autoBound, DRECT3D box) {
  ArterialResult r;
  r.box = box;
  VA_KIDNEYSEGFAP record;
  VA_SetDefault_SegmentKidneyFAP(&record);
  FRAME *w = nullptr, *c = nullptr, *m = nullptr, *s = nullptr;
  EXPECT_TRUE(VA_SegmentKidneyFromArterialPhase(&record, p.arterial.get(), &p.spacing, 0, autoBound, &r.box, &w, &c,
                                                &m, &s, false));
  r.whole.reset(w), r.cortex.reset(c), r.medulla.reset(m), r.system.reset(s);
  return r;
}

TEST_F(KidneyPhantomTest, ArterialPhaseSegmentationFromABoxAroundTheKidney) {
  const Phantom& p = *phantom_;
  const double* c = p.centre;
  // A box drawn around the kidney (28, 22, 50 mm semi-axes), a few voxels wide of it.
  const DRECT3D box{c[0] - 22, c[1] - 18, c[2] - 38, c[0] + 22, c[1] + 18, c[2] + 38};
  ArterialResult r = segmentArterial(p, false, box);
  ASSERT_TRUE(r.whole && r.cortex && r.medulla);
  FramePtr whole = labelRoi(p.labels.get(), {1, 2, 3}), cortex = labelRoi(p.labels.get(), {1}),
           medulla = labelRoi(p.labels.get(), {2});
  EXPECT_GE(dice(r.whole.get(), whole.get()), 0.9);
  EXPECT_GE(dice(r.cortex.get(), cortex.get()), 0.8);
  EXPECT_GE(dice(r.medulla.get(), medulla.get()), 0.75);
  EXPECT_EQ(r.box.x0, box.x0);  // the box stays as it was
  EXPECT_EQ(r.box.z1, box.z1);
}

TEST_F(KidneyPhantomTest, ArterialPhaseAutoBoundFromASmallSeed) {
  const Phantom& p = *phantom_;
  const double* c = p.centre;
  // A small seed in the kidney's upper cortex.
  const DRECT3D seed{c[0] - 3, c[1] - 3, c[2] + 24, c[0] + 3, c[1] + 3, c[2] + 28};
  ArterialResult r = segmentArterial(p, true, seed);
  ASSERT_TRUE(r.whole && r.cortex && r.medulla);
  FramePtr whole = labelRoi(p.labels.get(), {1, 2, 3}), cortex = labelRoi(p.labels.get(), {1}),
           medulla = labelRoi(p.labels.get(), {2});
  EXPECT_GE(dice(r.whole.get(), whole.get()), 0.9);
  EXPECT_GE(dice(r.cortex.get(), cortex.get()), 0.8);
  EXPECT_GE(dice(r.medulla.get(), medulla.get()), 0.75);
  // The bound found encloses the kidney (37 x 29 x 67 voxels) and not much more.
  EXPECT_LE(r.box.x0, c[0] - 18);
  EXPECT_GE(r.box.x1, c[0] + 18);
  EXPECT_LE(r.box.z0, c[2] - 33);
  EXPECT_GE(r.box.z1, c[2] + 33);
  EXPECT_LT(r.box.x1 - r.box.x0, 50);
  EXPECT_LT(r.box.z1 - r.box.z0, 80);
}

TEST_F(KidneyPhantomTest, ArterialPhaseRefusesASeedOutsideTheVolume) {
  const Phantom& p = *phantom_;
  twk::ScriptedUi ui;
  twk::ScopedUi scope(ui);
  VA_KIDNEYSEGFAP record;
  DRECT3D outside{500, 500, 10, 520, 520, 20};
  FRAME *w = nullptr, *c = nullptr, *m = nullptr, *s = nullptr;
  EXPECT_FALSE(VA_SegmentKidneyFromArterialPhase(&record, p.arterial.get(), &p.spacing, 0, false, &outside, &w, &c,
                                                 &m, &s, true));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_SegmentKidneyFromArterialPhase : The seed box lies outside the volume"));
  EXPECT_FALSE(w || c || m || s);
}

}  // namespace
