// Tests of the shared imaging types: DICOM records, polynomials, array, interval, box and stream
// helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "ArrayHelpers.h"
#include "BoxHelpers.h"
#include "DicomRec.h"
#include "PfHolder.h"
#include "Polynom.h"
#include "StreamHelpers.h"
#include "TestFolder.h"
#include "TwkMem.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appending to the copy's path and finding the source unchanged shows the copy holds its own text
// rather than sharing the source's.
TEST(DicomRecord, CopyDuplicatesTexts) {
  DICOMREC a;
  a.filePath = L"/dicom/IM0001";
  a.seriesInstanceUid = L"1.2.3";
  a.echoTime = 0.01;
  DICOMREC b(a);
  b.filePath += L"x";
  EXPECT_EQ(a.filePath, L"/dicom/IM0001");
  EXPECT_EQ(b.seriesInstanceUid, L"1.2.3");
  EXPECT_EQ(b.echoTime, 0.01);
}

// Terms written at a stride that leaves the doubles unaligned.
struct PolyFixture {
  std::vector<uint8_t> bytes;
  Polynom p;
  // Each term is an 8-byte coefficient, numVars int32 exponents and one spare byte, so for 3
  // variables the stride is 21. Terms start at offset 1 of the buffer, which puts every
  // coefficient at an odd address; memcpy is used to write them for that reason.
  PolyFixture(int numVars, std::initializer_list<std::pair<double, std::vector<int32_t>>> terms) {
    p.numVars = numVars;
    p.numTerms = int(terms.size());
    p.termStride = 8 + 4 * numVars + 1;
    bytes.assign(size_t(p.termStride) * terms.size() + 1, 0);
    size_t at = 1;
    for (const auto& [c, e] : terms) {
      std::memcpy(&bytes[at], &c, 8);
      if (!e.empty()) std::memcpy(&bytes[at + 8], e.data(), 4 * e.size());
      at += size_t(p.termStride);
    }
    // p.terms points into bytes, so the fixture must stay alive while p is used.
    p.terms = reinterpret_cast<TERM*>(&bytes[1]);
  }
};

// With x = 1.5, y = -2, z = 4: 2 * 2.25 * -2 = -9, and the -3 exponent on y counts as 0, so the
// last term is -0.5 * 4 = -2. The total is 3 - 9 - 2 = -8.
TEST(Polynomials, EvaluateTermsAndAffineTransforms) {
  // 3 + 2 x^2 y - 0.5 z with a negative exponent counting as power 0.
  PolyFixture f(3, {{3.0, {0, 0, 0}}, {2.0, {2, 1, 0}}, {-0.5, {0, -3, 1}}});
  f.p.order = 3;
  const double x[3] = {1.5, -2.0, 4.0};
  EXPECT_DOUBLE_EQ(f.p.TermExponent(1, x), 1.5 * 1.5 * -2.0);
  EXPECT_DOUBLE_EQ(f.p.TermExponent(2, x), 4.0);
  EXPECT_DOUBLE_EQ(f.p.Calc(x), 3.0 + 2.0 * 2.25 * -2.0 - 0.5 * 4.0);

  // With no variables a term's exponent product is the empty product 1.0; with no terms Calc sums
  // nothing and gives 0.
  PolyFixture noVars(0, {{2.5, {}}});
  EXPECT_EQ(noVars.p.TermExponent(0, x), 1.0);
  PolyFixture noTerms(3, {});
  EXPECT_EQ(noTerms.p.Calc(x), 0.0);

  // x' = 1 + 2x, y' = y - z, z' = 3: affine.
  PolyFixture px(3, {{1.0, {0, 0, 0}}, {2.0, {1, 0, 0}}});
  PolyFixture py(3, {{1.0, {0, 1, 0}}, {-1.0, {0, 0, 1}}});
  PolyFixture pz(3, {{3.0, {0, 0, 0}}});
  px.p.order = py.p.order = pz.p.order = 1;
  Poly3D t{&px.p, &py.p, &pz.p};
  EXPECT_TRUE(t.IsAffine());
  DPOINT3D pt{1, 2, 5};
  // Input and output are the same point, so Calc must read all coordinates before writing. (1, 2,
  // 5) maps to (1 + 2, 2 - 5, 3).
  t.Calc(&pt, &pt);
  EXPECT_EQ(pt.x, 3.0);
  EXPECT_EQ(pt.y, -3.0);
  EXPECT_EQ(pt.z, 3.0);
  // Only the declared order changes, not the terms, yet the transform stops counting as affine.
  pz.p.order = 2;
  EXPECT_FALSE(t.IsAffine());
}

TEST(DoubleArrays, SearchAndReduce) {
  const double v[] = {3, kNaN, 7, 7, -1};
  // The NaN at index 1 never compares equal, so searching for NaN gives -1. The repeated 7 reports
  // its first index, 2.
  const struct { double x; int64_t index; } finds[] = {{7, 2}, {kNaN, -1}, {4, -1}, {-1, 4}};
  for (const auto& c : finds) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(PR_FindValueD(v, 5, c.x), c.index);
  }
  const double w[] = {2, 9, 1, 9, 4};
  // Preset to 99 so the test shows the index is actually written.
  int64_t at = 99;
  EXPECT_EQ(PR_ArrayMaxD(w, 5, &at), 9.0);
  EXPECT_EQ(at, 1);  // first of equal maxima
  EXPECT_EQ(PR_ArrayMinD(w, 5), 1.0);
  EXPECT_EQ(PR_ArrayMinD(w, 1), 2.0);
  EXPECT_EQ(PR_ArraySumD(w, 5), 25.0);
  // Empty arrays are not read.
  EXPECT_EQ(PR_ArrayMinD(nullptr, 0), VOID_VALUE);
  EXPECT_EQ(PR_ArrayMaxD(nullptr, 0, &at), VOID_VALUE);
  EXPECT_EQ(at, -1);

  // Subtracting 2.5 gives -1.5, 2.5, -0.5, 5.5 and 0.5; the two negatives clip to 0. Dividing by
  // 0.5 then doubles 5.5 to 11.
  double u[] = {1, 5, 2, 8, 3};
  PR_ArraySubtractClipD(u, 5, 2.5);
  const double clipped[] = {0, 2.5, 0, 5.5, 0.5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(u[i], clipped[i]);
  PR_ArrayDivideD(u, 0.5, 5);
  EXPECT_EQ(u[3], 11.0);
}

TEST(Intervals, SquareRoots) {
  // {-4, 9} clamps the lower bound to 0, giving (0, 3). {4, -1} has a negative upper bound and
  // gives the full void range. {9, 4} has roots 3 and 2, which are swapped into ascending order.
  const struct { INTERVAL in; INTERVAL ordered; } cases[] = {
      {{-4, 9}, {0, 3}}, {{4, -1}, {-VOID_VALUE, VOID_VALUE}}, {{9, 4}, {2, 3}}, {{0, 0}, {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.lo);
    INTERVAL out{};
    PR_IntervalSqrtOrdered(&out, &c.in);
    EXPECT_EQ(out.lo, c.ordered.lo);
    EXPECT_EQ(out.hi, c.ordered.hi);
    // This repeats the call with dst equal to src to cover aliasing.
    INTERVAL same = c.in;
    PR_IntervalSqrtOrdered(&same, &same);
    EXPECT_EQ(same.lo, c.ordered.lo);
  }
  // Unlike the ordered form, the lower bound is not clamped: -1 becomes the void value, and 16
  // becomes 4.
  INTERVAL r{-1, 16};
  PR_IntervalSqrt(&r);
  EXPECT_EQ(r.lo, VOID_VALUE);
  EXPECT_EQ(r.hi, 4.0);
}

TEST(ArrayHelpers, MinMaxExcludingVoid) {
  const double allVoid[] = {VOID_VALUE, VOID_VALUE};
  const double mixed[] = {VOID_VALUE, 3, -2};
  // lo starts at the ignored value, so the int-count form starts from the first kept element, 3.
  double lo = VOID_VALUE, hi = 0;
  EXPECT_FALSE(PR_ArrayMinMaxExcludingD(allVoid, 2, VOID_VALUE, &lo, &hi));
  EXPECT_FALSE(PR_ArrayMinMaxExcludingD(mixed, 0, VOID_VALUE, &lo, &hi));
  ASSERT_TRUE(PR_ArrayMinMaxExcludingD(mixed, 3, VOID_VALUE, &lo, &hi));
  EXPECT_EQ(lo, -2.0);
  EXPECT_EQ(hi, 3.0);

  // The int-count form continues from the caller's values unless *min is the ignored value.
  lo = -10;
  hi = 1;
  ASSERT_TRUE(PR_ArrayMinMaxExcludingD(mixed, 3, VOID_VALUE, &lo, &hi));
  EXPECT_EQ(lo, -10.0);
  EXPECT_EQ(hi, 3.0);
  // The 64-bit form always starts afresh.
  lo = -10;
  hi = 100;
  ASSERT_TRUE(PR_ArrayMinMaxExcludingD(mixed, int64_t(3), VOID_VALUE, &lo, &hi));
  EXPECT_EQ(lo, -2.0);
  EXPECT_EQ(hi, 3.0);
  // A null max is neither read nor written.
  lo = 0.5;
  ASSERT_TRUE(PR_ArrayMinMaxExcludingD(mixed, 3, VOID_VALUE, &lo, nullptr));
  EXPECT_EQ(lo, -2.0);
  lo = VOID_VALUE;
  ASSERT_TRUE(PR_ArrayMinMaxExcludingD(mixed, int64_t(3), VOID_VALUE, &lo, nullptr));
  EXPECT_EQ(lo, -2.0);

  // With factor 3, the void element in the middle stays unscaled.
  double s[] = {2, VOID_VALUE, -1};
  PR_ArrayScaleExcludingVoid(s, 3, 3);
  EXPECT_EQ(s[0], 6.0);
  EXPECT_EQ(s[1], VOID_VALUE);
  EXPECT_EQ(s[2], -3.0);

  // 0xFFFFFFFF + 2 is 2^32 + 1, which wraps modulo 2^32 to 1.
  const uint32_t big[] = {0xFFFFFFFFu, 2};
  EXPECT_EQ(PR_SumU32(big, 2), 1u);  // wraps
}

TEST(ArrayHelpers, PercentPosition) {
  // -5 in [0, 10] gives -500, clamped to 0. 15 gives 1500, clamped to 1000. 0.0004 gives floor(0.4
  // + 0.5) = 0, and 0.0006 gives floor(1.1) = 1. 3 in [3, 3] is 0/0 = NaN, so 0. 4 in [3, 3] is
  // +inf, so 1000.
  const struct { double value, low, high; int pos; } cases[] = {
      {-5, 0, 10, 0}, {15, 0, 10, 1000}, {5, 0, 10, 500}, {0.0004, 0, 1, 0}, {0.0006, 0, 1, 1}, {3, 3, 3, 0},
      {4, 3, 3, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(PR_PercentPos1000(c.value, c.low, c.high), c.pos);
  }
}

TEST(ArrayHelpers, IntArrayGrowsAndSorts) {
  IntArray a;
  // The duplicate 5 shows that equal values are all kept.
  for (int v : {5, -2, 9, 0, 5}) ASSERT_TRUE(a.Append(v));
  EXPECT_TRUE(PR_BubbleSortInt(&a));
  const int32_t sorted[] = {-2, 0, 5, 5, 9};
  ASSERT_EQ(a.count, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.values[i], sorted[i]);
}

TEST(ArrayHelpers, CountedCopies) {
  twk::PfHolder<void> filled;
  ASSERT_TRUE(PR_AllocFilled(&filled.p, 5, 0xAB));
  EXPECT_EQ(static_cast<uint8_t*>(filled.get())[4], 0xAB);

  int x = 1, y = 2;
  void* ptrs[] = {&x, nullptr, &y};
  void** dup = nullptr;
  ASSERT_TRUE(PR_DupPtrArray(&dup, 3, ptrs));
  EXPECT_EQ(dup[2], &y);
  pf_free(&dup);

  DYNCRD dyn[2];
  dyn[1].bValue = 800;
  twk::PfHolder<void> records;
  ASSERT_TRUE(PR_DupRecords72(&records.p, 2, dyn));
  // Reading bValue from the second record checks the 72-byte step between records.
  EXPECT_EQ(static_cast<DYNCRD*>(records.get())[1].bValue, 800.0);
}

TEST(BoxHelpers, DoubleBoxToVoxelBounds) {
  const DIM3D dims{10, 10, 10, 1};
  // A bound less than 1e-5 above an integer ends one voxel lower: 5.0 becomes 4 and 3.000001
  // becomes 2. A box from 2.0 to 2.0 cannot drop below its lower bound, so it stays 2. -0.5 floors
  // to -1 and is not lowered, because 0.5 is not below 1e-5. Clipping maps x -3..12 to 0..9 and z
  // 8.5..20 to 8..9.
  const struct {
    const char* name;
    DRECT3D in;
    bool withDims;
    bool ok;
    RECT3D out;
  } cases[] = {
      {"integer upper bound ends before it", {2.0, 0, 0, 5.0, 1.5, 1.5}, false, true, {2, 0, 0, 4, 1, 1}},
      {"fractional upper bound", {2.0, 0, 0, 5.3, 1.5, 1.5}, false, true, {2, 0, 0, 5, 1, 1}},
      {"zero-size box keeps its voxel", {2.0, 0, 0, 2.0, 0.5, 0.5}, false, true, {2, 0, 0, 2, 0, 0}},
      {"just above an integer", {1.2, 0, 0, 3.000001, 0.5, 0.5}, false, true, {1, 0, 0, 2, 0, 0}},
      {"negative bounds floor downwards", {-1.5, 0, 0, -0.5, 0.5, 0.5}, false, true, {-2, 0, 0, -1, 0, 0}},
      {"clipped to the volume", {-3, 4, 8.5, 12, 6.5, 20}, true, true, {0, 4, 8, 9, 6, 9}},
      {"wholly outside", {11, 0, 0, 14, 1, 1}, true, false, {}},
      {"not finite", {kNaN, 0, 0, 1, 1, 1}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // r is zeroed so that memcmp over the whole struct compares defined bytes.
    RECT3D r{};
    ASSERT_EQ(PR_DRect3DToRect3D(&c.in, &r, c.withDims ? &dims : nullptr), c.ok);
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(&r, &c.out, sizeof r));
    }
  }
}

TEST(BoxHelpers, MarginStaysInsideTheVolume) {
  const DIM3D dims{40, 40, 40, 1};
  // The margin is min(3, lo, size - 1 - hi). At lo 0 it is 0, so x is kept. At hi 38 of 40 it is
  // 1, giving 19..39. Where lo is -2 it is negative, so that axis is skipped.
  const struct { const char* name; RECT3D in, out; } cases[] = {
      {"touching the lower x edge", {0, 10, 10, 5, 20, 20}, {0, 7, 7, 5, 23, 23}},
      {"ten voxels inside", {10, 10, 10, 29, 29, 29}, {7, 7, 7, 32, 32, 32}},
      {"one voxel from the upper edge", {20, 20, 20, 38, 30, 30}, {19, 17, 17, 39, 33, 33}},
      {"beyond an edge", {-2, 10, 10, 45, 12, 12}, {-2, 7, 7, 45, 15, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RECT3D r = c.in;
    PR_ExpandBoxByMargin(&r, &dims);
    EXPECT_EQ(0, std::memcmp(&r, &c.out, sizeof r));
  }
}

TEST(BoxHelpers, OverlapOfClosedBoxes) {
  // The boxes are closed, so touching at x = 2 counts as overlap and yields the degenerate
  // intersection x 2..2, y 1..2. At 2.1 the boxes are apart.
  const DRECT3D a{0, 0, 0, 2, 2, 2};
  const DRECT3D touching{2, 1, 1, 3, 3, 3};
  const DRECT3D apart{2.1, 0, 0, 3, 1, 1};
  DRECT3D out;
  ASSERT_TRUE(PR_BoxesOverlap(&a, &touching, &out));
  EXPECT_EQ(out.x0, 2.0);
  EXPECT_EQ(out.x1, 2.0);
  EXPECT_EQ(out.y0, 1.0);
  EXPECT_FALSE(PR_BoxesOverlap(&a, &apart, nullptr));
}

TEST(StreamHelpers, ReadFieldsAndRecords) {
  const std::filesystem::path dir = twk::testing::testFolder("shared_test_streams");
  const std::string path = (dir / "records.bin").string();
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The high bit is set, so reading into 64 bits must keep the value unsigned rather than
    // sign-extend it.
    const uint32_t big = 0xF0000001u;
    fwrite(&big, 4, 1, f);
    DYNCRD r[2];
    r[0].time = 1;
    r[1].time = 2;
    fwrite(r, sizeof r, 1, f);
    fclose(f);
  }
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint64_t u = 0;
  ASSERT_EQ(PR_FileReadUInt32To64(f, &u), 1u);
  EXPECT_EQ(u, 0xF0000001ull);
  // More records to read than to allocate is refused before anything is read.
  EXPECT_EQ(PR_FileReadRecords72(f, 1, 2), nullptr);
  DYNCRD* recs = static_cast<DYNCRD*>(PR_FileReadRecords72(f, 3, 2));
  ASSERT_NE(recs, nullptr);
  EXPECT_EQ(recs[1].time, 2.0);
  // The allocation holds 3 records but only 2 are read, so the third is zero.
  EXPECT_EQ(recs[2].time, 0.0);  // the rest is zero
  pf_free(&recs);
  // At the end of the file the read fails and nothing stays allocated.
  const int64_t before = PR_GetTotalAllocSize();
  EXPECT_EQ(PR_FileReadRecords72(f, 1, 1), nullptr);
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
  int32_t i32 = 5;
  EXPECT_EQ(PR_FileReadInt32(f, &i32), 0u);
  fclose(f);
}

}  // namespace
