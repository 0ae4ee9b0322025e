#include <gtest/gtest.h>

#include <cmath>

#include "TwkMem.h"
#include "volume/Vol.h"
#include "ops/VolumeOps.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

FRAME* realFrame(std::initializer_list<double> values) {
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{int(values.size()), 1, 1, 1}, true));
  int x = 0;
  for (double v : values) twk::setVoxelValue(f.get(), x++, 0, 0, 0, v);
  return f.release();
}

}  // namespace

TEST(VolumeOps, RealToIntegerRoundsClampsAndKeepsVoids) {
  const struct { int bits; int bpv; double in; double out; } cases[] = {
      {31, 32, 2.5, 3}, {31, 32, -4, 0}, {31, 32, VOID_VALUE, VOID_INT_VALUE}, {8, 8, 300, 255},
      {12, 16, 5000, 4095}, {16, 16, 1.49, 1}, {12, 16, VOID_VALUE, 0},
      // NaN and the infinities are undefined: the integer void where the voxels hold one.
      {31, 32, std::nan(""), VOID_INT_VALUE}, {31, 32, HUGE_VAL, VOID_INT_VALUE}, {12, 16, -HUGE_VAL, 0},
      {8, 8, HUGE_VAL, 0},
      // A defined value never becomes the 32-bit void: at 24 bits the clamp to 2^24 - 1 and at more
      // bits the value 2^24 - 1 itself take the value below; the values around it stay as they are.
      {24, 32, 2e7, VOID_INT_VALUE - 1}, {24, 32, VOID_INT_VALUE, VOID_INT_VALUE - 1},
      {32, 32, VOID_INT_VALUE, VOID_INT_VALUE - 1}, {32, 32, VOID_INT_VALUE - 0.7, VOID_INT_VALUE - 1},
      {32, 32, VOID_INT_VALUE - 1, VOID_INT_VALUE - 1}, {32, 32, VOID_INT_VALUE + 1.0, VOID_INT_VALUE + 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    FramePtr f(realFrame({c.in}));
    FramePtr i(VA_VolRealToInteger(f.get(), 0.0, c.bits, false));
    ASSERT_NE(i.get(), nullptr);
    EXPECT_EQ(i->type, FRM_INT);
    EXPECT_EQ(i->bpv, c.bpv);
    EXPECT_EQ(twk::voxelValue(i.get(), 0, 0, 0, 0), c.out);
    i.reset();
    f.reset();
  }
  // The copy into 32-bit integers keeps the same rule, and the real void becomes the integer void.
  {
    FramePtr reals(realFrame({double(VOID_INT_VALUE), VOID_VALUE, 7}));
    FramePtr wide(VA_VolConvertBits(reals.get(), 32));
    ASSERT_NE(wide.get(), nullptr);
    EXPECT_EQ(twk::voxelValue(wide.get(), 0, 0, 0, 0), VOID_INT_VALUE - 1);
    EXPECT_EQ(twk::voxelValue(wide.get(), 1, 0, 0, 0), VOID_INT_VALUE);
    EXPECT_EQ(twk::voxelValue(wide.get(), 2, 0, 0, 0), 7);
  }
  FramePtr f(realFrame({1}));
  EXPECT_EQ(VA_VolRealToInteger(f.get(), 0, 33, false), nullptr);
  FramePtr i(VA_VolConvertBits(f.get(), 16));
  EXPECT_EQ(VA_VolRealToInteger(i.get(), 0, 16, false), nullptr);  // not real
  i.reset();
  f.reset();
}

// One bit per voxel: an ROI of the voxels that are neither 0 nor undefined (void, NaN, infinite),
// of every time point.
TEST(VolumeOps, ConvertBitsToAnRoi) {
  FRAME* f = realFrame({3, 0, VOID_VALUE, -7.5, std::nan(""), HUGE_VAL, -HUGE_VAL});
  FRAME* roi = VA_VolConvertBits(f, 1, true, 0);
  ASSERT_NE(roi, nullptr);
  EXPECT_EQ(roi->type, FRM_ROI);
  EXPECT_EQ(roi->bpv, 1);
  const double expected[7] = {1, 0, 0, 1, 0, 0, 0};
  for (int x = 0; x < 7; ++x) EXPECT_EQ(twk::voxelValue(roi, x, 0, 0, 0), expected[x]) << x;
  PR_FrameDelete(&roi);
  PR_FrameDelete(&f);
  FRAME* series = PR_FrameCreate(FRM_INT, 16, DIM3D{3, 2, 2, 2}, true);
  twk::setVoxelValue(series, 2, 1, 1, 1, 40);
  roi = VA_VolConvertBits(series, 1, true, 0);
  ASSERT_NE(roi, nullptr);
  EXPECT_EQ(roi->dim.t, 2);
  int64_t set = 0;
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) set += twk::voxelValue(roi, x, y, z, t) != 0;
  EXPECT_EQ(set, 1);
  EXPECT_EQ(twk::voxelValue(roi, 2, 1, 1, 1), 1.0);
  PR_FrameDelete(&roi);
  PR_FrameDelete(&series);
}

TEST(VolumeOps, RangeQuasiIntegerAndVoids) {
  FramePtr f(realFrame({3, -2, VOID_VALUE, 7.5}));
  double lo, hi;
  ASSERT_TRUE(VA_VolMinMax(f.get(), -1, nullptr, &lo, &hi));
  EXPECT_EQ(lo, -2);
  EXPECT_EQ(hi, 7.5);
  FramePtr mask(PR_FrameCreate(FRM_ROI, 1, f->dim, true));
  twk::setRoiBit(mask.get(), 0, 0, 0, 0, true);
  twk::setRoiBit(mask.get(), 2, 0, 0, 0, true);
  ASSERT_TRUE(VA_VolMinMax(f.get(), 0, mask.get(), &lo, &hi));
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 3);
  twk::setRoiBit(mask.get(), 0, 0, 0, 0, false);
  EXPECT_FALSE(VA_VolMinMax(f.get(), 0, mask.get(), &lo, &hi));  // only a void voxel inside
  EXPECT_FALSE(VA_IsQuasiInteger(f.get()));
  EXPECT_TRUE(VA_VoidVoxPresent(f.get()));
  EXPECT_EQ(VA_VolCountVoidVoxels(f.get()), 1);
  twk::setVoxelValue(f.get(), 3, 0, 0, 0, 8);
  EXPECT_TRUE(VA_IsQuasiInteger(f.get()));
  // NaN and the infinities are kept as they stand: not counted as the void mark an export
  // replaces, and no whole numbers (an integer copy could not hold them).
  for (const double undefined : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    FramePtr g(realFrame({2, undefined, 5}));
    EXPECT_FALSE(VA_VoidVoxPresent(g.get()));
    EXPECT_FALSE(VA_IsQuasiInteger(g.get()));
    ASSERT_TRUE(VA_VolMinMax(g.get(), -1, nullptr, &lo, &hi));
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 5);
    g.reset();
  }
  mask.reset();
  f.reset();
}

TEST(VolumeOps, RealRangeInOnePass) {
  const struct {
    std::initializer_list<double> values;
    bool defined;
    double lo, hi;
    bool whole;
  } cases[] = {{{3, -2, VOID_VALUE, 7.5}, true, -2, 7.5, false},
               {{-1024, 5, VOID_VALUE}, true, -1024, 5, true},
               {{VOID_VALUE, VOID_VALUE}, false, 0, 0, false},
               {{1, std::nan(""), 4}, true, 1, 4, false},
               // An infinity is left out and no whole number: the volume stays real.
               {{1, HUGE_VAL, 4, -HUGE_VAL}, true, 1, 4, false}};
  for (const auto& c : cases) {
    FramePtr f(realFrame(c.values));
    double lo = 0, hi = 0;
    bool whole = false;
    EXPECT_EQ(VA_VolRealRange(f.get(), &lo, &hi, &whole), c.defined);
    if (c.defined) {
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(hi, c.hi);
      EXPECT_EQ(whole, c.whole);
    }
    f.reset();
  }
  FramePtr integer(PR_FrameCreate(FRM_INT, 16, DIM3D{2, 1, 1, 1}, true));
  EXPECT_FALSE(VA_VolRealRange(integer.get(), nullptr, nullptr, nullptr));
  integer.reset();
}

TEST(VolumeOps, MirrorTwiceRestoresVoxelsAndGeometry) {
  for (int axis = 0; axis < 4; ++axis) {
    SCOPED_TRACE(axis);
    CVol vol;
    vol.frame = PR_FrameCreate(FRM_INT, 16, DIM3D{4, 3, 2, 2}, true);
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x) twk::setVoxelValue(vol.frame, x, y, z, t, x + 10 * y + 100 * z + 1000 * t);
    vol.imgPos = static_cast<DPOINT3D*>(pf_malloc(2 * sizeof(DPOINT3D)));
    vol.imgPos[0] = {0, 0, 0};
    vol.imgPos[1] = {0, 0, 2};
    vol.spc = {0.5, 0.5, 2};
    const double orient[6] = {1, 0, 0, 0, 1, 0};
    ASSERT_TRUE(VA_VolMirror(&vol, axis != 3, axis));
    const int w = 3, h = 2, d = 1, t = 1;  // the last voxel comes first along the axis
    EXPECT_EQ(twk::voxelValue(vol.frame, 0, 0, 0, 0), axis == 0 ? w : axis == 1 ? 10 * h : axis == 2 ? 100 * d : 1000 * t);
    if (axis == 0) {
      // The first voxel's world place is the old last voxel's: x = 3 * 0.5.
      EXPECT_DOUBLE_EQ(vol.imgPos[0].x, 1.5);
      EXPECT_DOUBLE_EQ(vol.orient[0], -1);
    }
    ASSERT_TRUE(VA_VolMirror(&vol, axis != 3, axis));
    EXPECT_EQ(twk::voxelValue(vol.frame, 3, 2, 1, 1), 3 + 20 + 100 + 1000);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vol.orient[i], orient[i]);
    EXPECT_DOUBLE_EQ(vol.imgPos[1].z, 2);
    EXPECT_DOUBLE_EQ(vol.imgPos[0].x, 0);
  }
}

TEST(VolumeOps, ConversionsBetweenKinds) {
  CVol roi;
  roi.frame = PR_FrameCreate(FRM_ROI, 1, DIM3D{3, 1, 1, 1}, true);
  twk::setRoiBit(roi.frame, 1, 0, 0, 0, true);
  roi.name = L"/d/roi";
  CVol* ints = VA_RoiToInteger(&roi, false);
  ASSERT_NE(ints, nullptr);
  EXPECT_EQ(ints->Type(), FRM_INT);
  EXPECT_EQ(twk::voxelValue(ints->frame, 1, 0, 0, 0), 1);
  EXPECT_EQ(twk::voxelValue(ints->frame, 0, 0, 0, 0), 0);
  EXPECT_EQ(ints->name, CString(L"/d/roi"));
  CVol* real = VA_VolIntegerToReal(ints, false);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->Type(), FRM_REAL);
  ASSERT_TRUE(VA_VolIntegerToReal(ints, 2.5, 1.0));
  EXPECT_EQ(twk::voxelValue(ints->frame, 1, 0, 0, 0), 3.5);
  EXPECT_EQ(VA_RoiToInteger(ints, false), nullptr);
  delete real;
  delete ints;

  FramePtr board(PR_FrameCreate(FRM_INT, 16, DIM3D{65, 65, 1, 1}, true));
  ASSERT_TRUE(VA_MakeCheckerBoard(board.get(), false));
  EXPECT_EQ(twk::voxelValue(board.get(), 0, 0, 0, 0), 0);
  EXPECT_EQ(twk::voxelValue(board.get(), 8, 0, 0, 0), 1000);
  EXPECT_EQ(twk::voxelValue(board.get(), 8, 8, 0, 0), 0);
  board.reset();
}
