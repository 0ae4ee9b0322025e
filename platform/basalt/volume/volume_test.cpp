// Tests of the volume family: frames, boxes of every voxel kind (ROI bit packing at odd widths and
// offsets included), fills, crops, whole-volume reads, ROI curves, dynamic kinds, orthogonal
// projections, undo records, CVol's accessors and copies, and releasing arrays of frames.

#include <gtest/gtest.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "ScriptedUi.h"
#include "ArrayHelpers.h"
#include "BoxHelpers.h"
#include "TwkMem.h"
#include "UndoRec.h"
#include "volume/BoxTransfer.h"
#include "volume/Volume.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A frame kind under test: name labels the trace, and type and bpv are passed to
// VA_VolCreateUniform.
struct Kind {
  const char* name;
  FRMTYPE type;
  int bpv;
};
// One entry per element kind; tests below pick roi, int16 and real by the indices 0, 2 and 4.
const Kind kKinds[] = {{"roi", FRM_ROI, 1}, {"int8", FRM_INT, 8}, {"int16", FRM_INT, 16}, {"int32", FRM_INT, 32},
                       {"real", FRM_REAL, 64}};

// A value per voxel that differs between neighbours and fits the kind.
double pattern(const Kind& k, int x, int y, int z, int t) {
  const int64_t n = x + 3 * y + 7 * z + 11 * t;
  switch (k.bpv) {
    // About one ROI voxel in three is set, so boxes hold both set and clear bits.
    case 1: return (x * 7 + y * 3 + z * 5 + t) % 3 == 0 ? 1 : 0;
    // Each modulus keeps the value inside its width: 251 < 256, 65521 < 65536, and 4294967291 <
    // 2^32 for 32 bits.
    case 8: return double(n % 251);
    case 16: return double((n * 257) % 65521);
    case 32: return double((n * 2654435761ull) % 4294967291ull);
    // Real values include negatives and quarters, all exact in a double: voxel (1, 1, 0, 0) gives
    // 0.5 - 1.25 = -0.75.
    default: return x * 0.5 - y * 1.25 + z * 100 + t * 1e4;
  }
}

FRAME* patterned(const Kind& k, DIM3D dims) {
  // Starts from zero and writes every voxel through setVoxelValue; pattern values already fit the
  // kind, so they are stored unchanged.
  FRAME* f = VA_VolCreateUniform(k.type, dims, 0.0, k.bpv);
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(f, x, y, z, t, pattern(k, x, y, z, t));
  return f;
}

// Element (x, y, z) of a buffer holding a box of w x h voxels per slice.
double bufferValue(const void* buf, twk::VoxelElem e, int64_t w, int64_t h, int64_t x, int64_t y, int64_t z) {
  // Lines follow each other with no gap between slices: an ROI box 19 wide has (19 + 15) / 16 * 2
  // = 4 bytes per line, so line (y, z) starts at byte (z * h + y) * 4.
  const uint8_t* line = static_cast<const uint8_t*>(buf) + (z * h + y) * twk::voxelLineBytes(w, e);
  switch (e) {
    case twk::VoxelElem::Bit: return twk::getBit(line, x) ? 1 : 0;
    case twk::VoxelElem::U8: return line[x];
    case twk::VoxelElem::U16: return reinterpret_cast<const uint16_t*>(line)[x];
    case twk::VoxelElem::U32: return reinterpret_cast<const uint32_t*>(line)[x];
    default: return reinterpret_cast<const double*>(line)[x];
  }
}

// No bit beyond the width of any ROI line is set.
bool roiPaddingClear(const FRAME* f) {
  // Walks every line of every slice and time point and tests bits w through lineBytes * 8 - 1: at
  // width 37 a line has 6 bytes, so bits 37 to 47 must be clear.
  for (int64_t line = 0; line < int64_t(f->dim.h) * f->dim.d * f->dim.t; ++line)
    for (int64_t bit = f->dim.w; bit < f->lineBytes * 8; ++bit)
      if (twk::getBit(f->data + line * f->lineBytes, bit)) return false;
  return true;
}

bool inBox(const RECT3D& b, int x, int y, int z) {
  // Bounds are inclusive, as in RECT3D boxes.
  return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1 && z >= b.z0 && z <= b.z1;
}

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the scripted Ui so that reported errors land in ui_ for lastMessage and messages,
    // and keeps the Ui it replaces for TearDown.
    previous_ = twk::setUi(&ui_);
    allocated_ = PR_GetTotalAllocSize();
  }
  void TearDown() override {
    twk::setUi(previous_);
    // Every test on this fixture must release all it allocates; the total is compared with the
    // value taken in SetUp.
    EXPECT_EQ(PR_GetTotalAllocSize(), allocated_) << "counted memory left allocated";
  }
  twk::ScriptedUi ui_;

 private:
  twk::Ui* previous_ = nullptr;
  int64_t allocated_ = 0;
};

TEST_F(VolumeTest, BoxRoundTripsForEveryKind) {
  // Width 37 gives ROI lines of 6 bytes with 11 padding bits, and the boxes below start and end at
  // offsets that are not byte aligned.
  const DIM3D dims{37, 5, 4, 3};
  const struct { const char* name; RECT3D box; } boxes[] = {
      {"whole", {0, 0, 0, 36, 4, 3}},
      {"odd offset and width", {3, 1, 1, 21, 3, 2}},
      {"one voxel", {36, 4, 3, 36, 4, 3}},
      {"whole lines of some slices", {0, 0, 2, 36, 4, 3}},
      {"word-crossing run", {9, 0, 0, 33, 0, 0}},
  };
  for (const Kind& k : kKinds) {
    FramePtr f(patterned(k, dims));
    for (const auto& c : boxes) {
      SCOPED_TRACE(std::string(k.name) + " " + c.name);
      const RECT3D& b = c.box;
      const int64_t w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1, d = b.z1 - b.z0 + 1;
      const twk::VoxelElem e = twk::voxelElemOf(f.get());
      // Native read of time point 2, the last of the three, so time points on both sides stay
      // untouched by the write below.
      void* buf = VA_VolGetBox(f.get(), 2, &b);
      ASSERT_NE(buf, nullptr);
      // The whole box of the ROI frame takes 6 bytes per line * 5 lines * 4 slices = 120 bytes.
      ASSERT_EQ(VA_VolBoxBytes(f.get(), &b, 0), twk::voxelLineBytes(w, e) * h * d);
      for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(bufferValue(buf, e, w, h, x, y, z), pattern(k, b.x0 + x, b.y0 + y, b.z0 + z, 2))
                << x << "," << y << "," << z;
      if (e == twk::VoxelElem::Bit) {
        // The buffer is laid out as an ROI frame of the box's size, padding clear.
        FRAME view{FRM_ROI, DIM3D{int32_t(w), int32_t(h), int32_t(d), 1}, 1, twk::voxelLineBytes(w, e),
                   static_cast<uint8_t*>(buf)};
        EXPECT_TRUE(roiPaddingClear(&view));
      }

      // A zero frame: after the write, only the box at time point 2 may hold nonzero values.
      FramePtr g(VA_VolCreateUniform(k.type, dims, 0.0, k.bpv));
      ASSERT_TRUE(VA_VolSetBox(g.get(), 2, &b, buf));
      for (int t = 0; t < dims.t; ++t)
        for (int z = 0; z < dims.d; ++z)
          for (int y = 0; y < dims.h; ++y)
            for (int x = 0; x < dims.w; ++x) {
              const double want = t == 2 && inBox(b, x, y, z) ? pattern(k, x, y, z, t) : 0.0;
              ASSERT_EQ(twk::voxelValue(g.get(), x, y, z, t), want) << x << "," << y << "," << z << "," << t;
            }
      if (k.type == FRM_ROI) {
        EXPECT_TRUE(roiPaddingClear(g.get()));
      }
      pf_free(&buf);
    }
  }
}

TEST_F(VolumeTest, BoxesOutsideTheFrameAreRefused) {
  FramePtr f(VA_VolCreateUniform(FRM_INT, DIM3D{4, 4, 2, 2}, 0.0, 16));
  uint16_t buf[64] = {};
  // Refused in turn: x0 of -1, x1 of 4 past width 4, an inverted box with x0 2 > x1 1, and z1 of 2
  // past depth 2.
  const RECT3D boxes[] = {{-1, 0, 0, 2, 2, 0}, {0, 0, 0, 4, 3, 1}, {2, 0, 0, 1, 3, 1}, {0, 0, 1, 3, 3, 2}};
  for (const RECT3D& b : boxes) {
    EXPECT_EQ(VA_VolGetBox(f.get(), 0, &b), nullptr);
    EXPECT_FALSE(VA_VolGetBox(f.get(), 0, &b, buf));
    EXPECT_FALSE(VA_VolSetBox(f.get(), 0, &b, buf));
  }
  // The frame has time points 0 and 1 only.
  EXPECT_FALSE(VA_VolGetBox(f.get(), 2, nullptr, buf));  // no such time point
  EXPECT_FALSE(VA_VolSetBox(f.get(), -1, nullptr, buf));
  EXPECT_FALSE(VA_VolGetBox(f.get(), 0, nullptr, buf, 12));  // no such width
  EXPECT_TRUE(VA_VolGetBox(f.get(), 1, nullptr, buf));
  // All three trailing integers match the integer overload exactly, so the literal 0 is taken as
  // bpv rather than as a null caller buffer.
  void* native = VA_VolGetBox(f.get(), 1, nullptr, 0, 1, 0);  // integer values after bpv 0: a new buffer
  EXPECT_NE(native, nullptr);
  pf_free(&native);
}

TEST_F(VolumeTest, ConversionsBetweenKinds) {
  // Through voxelFromDouble: -3.2 and NaN give 0; 2.5 + 0.5 truncates to 3 and 4.4999 + 0.5 to 4;
  // 70000.4 clamps to 255 or 65535 and gives 70000 in 32 bits; VOID_VALUE gives each width's void
  // or top value.
  const double reals[] = {-3.2, 2.5, 70000.4, VOID_VALUE, kNaN, 4.4999, 0.0};
  FramePtr real(VA_CreateVol(reals, 64, 7, 1, 1, 1));
  ASSERT_NE(real.get(), nullptr);
  const struct { int bpv; double want[7]; } cases[] = {
      {8, {0, 3, 255, 255, 0, 4, 0}},
      {16, {0, 3, 65535, 65535, 0, 4, 0}},
      {32, {0, 3, 70000, 16777215, 0, 4, 0}},
      {1, {1, 1, 1, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpv);
    void* buf = VA_VolGetBox(real.get(), 0, nullptr, c.bpv);
    ASSERT_NE(buf, nullptr);
    for (int x = 0; x < 7; ++x) EXPECT_EQ(bufferValue(buf, twk::voxelElemOfBpv(c.bpv), 7, 1, x, 0, 0), c.want[x]) << x;
    // Writing the doubles into a frame of that width converts the same way.
    FramePtr g(VA_VolCreateUniform(&real->dim, c.bpv, 0.0));
    // The doubles are handed over as a buffer of bpv 64 and converted into the frame's own width.
    ASSERT_TRUE(VA_VolSetBox(g.get(), 0, nullptr, reals, 64));
    for (int x = 0; x < 7; ++x) EXPECT_EQ(twk::voxelValue(g.get(), x, 0, 0, 0), c.want[x]) << x;
    pf_free(&buf);
  }

  // An ROI read as numbers takes the caller's inside and outside values.
  const uint8_t inside[] = {1, 0, 9, 0, 0};
  // Bytes become ROI bits wherever they are nonzero: bits 0 and 2 are set here.
  FramePtr roi(VA_CreateVol(inside, 1, 5, 1, 1, 1));
  uint32_t out[5];
  // Inside voxels read as 100 and outside voxels as 7, in place of the defaults 1 and 0.
  ASSERT_TRUE(VA_VolGetBox(roi.get(), 0, nullptr, out, 32, 100.0, 7.0));
  const uint32_t wantRoi[] = {100, 7, 100, 7, 7};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(out[x], wantRoi[x]);

  // Integer widths clamp; doubles are exact, but for the integer void, which is the real void
  // (read into doubles, written into a real frame, and back into 32 bits).
  const uint32_t ints[] = {300, 70000, 16777214, 16777215};
  // Every value exceeds 255, so each reads as 255 in 8 bits, and the last one is the integer void.
  FramePtr i32(VA_CreateVol(ints, 32, 4, 1, 1, 1));
  uint8_t narrow[4];
  double wide[4];
  ASSERT_TRUE(VA_VolGetBox(i32.get(), 0, nullptr, narrow, 8));
  ASSERT_TRUE(VA_VolGetBox(i32.get(), 0, nullptr, wide, 64));
  FramePtr r64(VA_VolCreateUniform(FRM_REAL, DIM3D{4, 1, 1, 1}, 0.0, 64));
  // Copies frame to frame, so the same conversions apply without a caller buffer.
  ASSERT_TRUE(VA_VolSetBox(r64.get(), 0, nullptr, i32.get(), 0, nullptr));
  uint32_t back[4];
  ASSERT_TRUE(VA_VolGetBox(r64.get(), 0, nullptr, back, 32));
  for (int x = 0; x < 4; ++x) {
    SCOPED_TRACE(ints[x]);
    const double want = ints[x] == VOID_INT_VALUE ? VOID_VALUE : double(ints[x]);
    EXPECT_EQ(narrow[x], 255);
    EXPECT_EQ(wide[x], want);
    EXPECT_EQ(twk::voxelValue(r64.get(), x, 0, 0, 0), want);
    // VOID_VALUE written back to 32 bits becomes the integer void again, so each value comes back
    // unchanged.
    EXPECT_EQ(back[x], ints[x]);
  }

  // Frame to frame across kinds: an ROI into an 8-bit box of a larger frame.
  FramePtr bytes(VA_VolCreateUniform(FRM_INT, DIM3D{8, 2, 1, 2}, 5.0, 8));
  const RECT3D dst{2, 1, 0, 6, 1, 0};
  ASSERT_TRUE(VA_VolSetBox(bytes.get(), 1, &dst, roi.get(), 0, nullptr));
  const double wantBytes[] = {5, 5, 1, 0, 1, 0, 0, 5};
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(twk::voxelValue(bytes.get(), x, 1, 0, 1), wantBytes[x]) << x;
    EXPECT_EQ(twk::voxelValue(bytes.get(), x, 1, 0, 0), 5.0);
  }
  // 4 voxels wide against a source of 5, so the copy is refused.
  const RECT3D wrongSize{2, 1, 0, 5, 1, 0};
  EXPECT_FALSE(VA_VolSetBox(bytes.get(), 1, &wrongSize, roi.get(), 0, nullptr));
}

TEST_F(VolumeTest, OverlappingBoxesWithinOneFrame) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    FramePtr f(patterned(k, DIM3D{21, 3, 2, 1}));
    FramePtr before(VA_VolClone(f.get()));
    // The destination lies 3 voxels to the right of the source and overlaps it. The result must
    // equal a copy of the snapshot, as if the whole source were read before any write, and x 0 to
    // 2 keep their old values.
    const RECT3D src{0, 0, 0, 17, 2, 1}, dst{3, 0, 0, 20, 2, 1};
    ASSERT_TRUE(VA_VolSetBox(f.get(), 0, &dst, f.get(), 0, &src));
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 21; ++x) {
          const double want =
              x >= 3 ? twk::voxelValue(before.get(), x - 3, y, z, 0) : twk::voxelValue(before.get(), x, y, z, 0);
          ASSERT_EQ(twk::voxelValue(f.get(), x, y, z, 0), want) << x;
        }
  }
}

TEST_F(VolumeTest, BitCopiesMatchBitByBitReference) {
  std::mt19937 random(12345);
  std::vector<uint8_t> src(48), dst(48), want(48);
  for (int round = 0; round < 3000; ++round) {
    for (auto& b : src) b = uint8_t(random());
    for (auto& b : dst) b = uint8_t(random());
    want = dst;
    // Offsets are below 70 and n is below 314, so the last bit touched, at most 69 + 312 = 381,
    // stays inside the 384 bits of 48 bytes.
    const int64_t sp = random() % 70, dp = random() % 70, n = random() % (48 * 8 - 70);
    // The reference starts as a copy of dst, so copyBits must also leave every bit outside the run
    // as it was.
    for (int64_t i = 0; i < n; ++i) twk::setBit(want.data(), dp + i, twk::getBit(src.data(), sp + i));
    twk::copyBits(src.data(), sp, dst.data(), dp, n);
    ASSERT_EQ(dst, want) << "sp " << sp << " dp " << dp << " n " << n;
  }
}

TEST_F(VolumeTest, LargeBoxesMatchVoxelReads) {
  // Large enough to run in parallel chunks.
  const DIM3D dims{256, 256, 12, 2};
  const RECT3D boxes[] = {{0, 0, 0, 255, 255, 11}, {5, 3, 1, 250, 254, 10}};
  for (const Kind& k : {kKinds[0], kKinds[2], kKinds[4]}) {
    FramePtr f(patterned(k, dims));
    for (const RECT3D& b : boxes) {
      SCOPED_TRACE(k.name);
      const int64_t w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1, d = b.z1 - b.z0 + 1;
      void* buf = VA_VolGetBox(f.get(), 1, &b);
      ASSERT_NE(buf, nullptr);
      const twk::VoxelElem e = twk::voxelElemOf(f.get());
      int64_t mismatches = 0;
      for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            mismatches += bufferValue(buf, e, w, h, x, y, z) != twk::voxelValue(f.get(), b.x0 + x, b.y0 + y, b.z0 + z, 1);
      EXPECT_EQ(mismatches, 0);
      FramePtr g(VA_VolCreateUniform(k.type, dims, 0.0, k.bpv));
      ASSERT_TRUE(VA_VolSetBox(g.get(), 1, &b, buf));
      void* back = VA_VolGetBox(g.get(), 1, &b);
      // Compares bytes, so for the ROI kind the padding bits of the two buffers must match as
      // well.
      EXPECT_EQ(0, std::memcmp(back, buf, size_t(VA_VolBoxBytes(f.get(), &b, 0))));
      pf_free(&buf);
      pf_free(&back);
    }
  }
}

// Slices read from inside a parallel loop into each thread's own scratch buffer, as the filters
// read them: a slice large enough to be copied in parallel must arrive whole in the buffer of the
// iteration that asked for it, never overwritten by another iteration that the same thread took up
// while it waited for the copy.
TEST_F(VolumeTest, SlicesReadInsideAParallelLoopArriveInTheirOwnThreadsBuffer) {
  // One slice holds 512 * 256 doubles, 1 MiB, read as a whole-slice box.
  const DIM3D dims{512, 256, 96, 1};
  const Kind real = kKinds[4];
  FramePtr f(patterned(real, dims));
  const int64_t plane = int64_t(dims.w) * dims.h;
  // Each thread reuses its own buffer across the iterations it runs.
  tbb::enumerable_thread_specific<std::vector<double>> buffers;
  std::atomic<int64_t> wrong{0};
  // Four threads, so several iterations run at once and threads can wait on one another.
  tbb::task_arena arena(4);
  // Whether a waiting thread takes up another iteration is up to the scheduler: several passes.
  for (int pass = 0; pass < 6; ++pass)
    arena.execute([&] {
      tbb::parallel_for(0, dims.d, [&](int z) {
        std::vector<double>& b = buffers.local();
        b.resize(size_t(plane));
        const RECT3D box{0, 0, z, dims.w - 1, dims.h - 1, z};
        ASSERT_TRUE(VA_VolGetBox(f.get(), 0, &box, b.data(), 64, 1.0, 0.0));
        // Samples every 17th line and 13th column; wrong is atomic because iterations count
        // concurrently.
        for (int y = 0; y < dims.h; y += 17)
          for (int x = 0; x < dims.w; x += 13)
            if (b[size_t(int64_t(y) * dims.w + x)] != pattern(real, x, y, z, 0)) ++wrong;
      });
    });
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(VolumeTest, FillInsideAndOutsideBoxes) {
  // Width 19 leaves ROI padding bits that the fills must keep clear.
  const DIM3D dims{19, 4, 3, 2};
  const struct {
    const char* name;
    RECT3D box;
    bool inside;
    int t;
  } cases[] = {
      {"inside one time point", {2, 1, 0, 16, 2, 1}, true, 1},
      {"inside, clipped", {-5, 2, 1, 30, 9, 1}, true, 0},
      {"outside, every time point", {3, 1, 1, 17, 2, 1}, false, -1},
      {"outside of a box beyond the volume", {40, 0, 0, 50, 1, 1}, false, 0},
  };
  for (const Kind& k : {kKinds[0], kKinds[2], kKinds[4]}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + " " + c.name);
      FramePtr f(VA_VolCreateUniform(k.type, dims, 0.0, k.bpv));
      ASSERT_TRUE(VA_VolFillBox(f.get(), c.t, &c.box, c.inside, 1.0));
      for (int t = 0; t < dims.t; ++t)
        for (int z = 0; z < dims.d; ++z)
          for (int y = 0; y < dims.h; ++y)
            for (int x = 0; x < dims.w; ++x) {
              const bool timeHit = c.t < 0 || c.t == t;
              // A voxel is set when its time point is chosen and its place relative to the box
              // agrees with inside.
              const bool hit = timeHit && inBox(c.box, x, y, z) == c.inside;
              ASSERT_EQ(twk::voxelValue(f.get(), x, y, z, t), hit ? 1.0 : 0.0) << x << "," << y << "," << z << "," << t;
            }
      if (k.type == FRM_ROI) {
        EXPECT_TRUE(roiPaddingClear(f.get()));
      }
    }
  }
  FramePtr f(VA_VolCreateUniform(FRM_ROI, dims, 0.0));
  // x0 5 > x1 4.
  const RECT3D inverted{5, 0, 0, 4, 1, 1};
  EXPECT_FALSE(VA_VolFillBox(f.get(), 0, &inverted, true, 1.0));
  // Time point 2 does not exist, since dims.t is 2.
  EXPECT_FALSE(VA_VolFillBox(f.get(), 2, nullptr, true, 1.0));
  // The four-argument overload with a null box and time point -1 fills the whole frame, up to the
  // last voxel (18, 3, 2, 1).
  ASSERT_TRUE(VA_VolFillBox(f.get(), -1, nullptr, 1.0));
  EXPECT_TRUE(roiPaddingClear(f.get()));
  EXPECT_EQ(twk::voxelValue(f.get(), 18, 3, 2, 1), 1.0);
}

TEST_F(VolumeTest, SlicesAndWholeVolumes) {
  // An 8-bit integer kind.
  const Kind k = kKinds[1];
  FRAME* f = patterned(k, DIM3D{5, 3, 2, 3});
  // The 32-bit integers of time points 1 and 2.
  uint32_t* all = static_cast<uint32_t*>(VA_VolGetAll(f, 1, 0, 0));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(pf_msize(all) >= 2 * 30 * sizeof(uint32_t), true);
  EXPECT_EQ(all[0], uint32_t(pattern(k, 0, 0, 0, 1)));
  EXPECT_EQ(all[30 + 15 + 5 + 4], uint32_t(pattern(k, 4, 1, 1, 2)));
  pf_free(&all);
  double* one = static_cast<double*>(VA_VolGetAll(f, 2, 64, 1));
  // Index 29 is the last voxel, (4, 2, 1), of the single time point read.
  EXPECT_EQ(one[29], pattern(k, 4, 2, 1, 2));
  pf_free(&one);
  // Two time points from time point 2 would need a fourth.
  EXPECT_EQ(VA_VolGetAll(f, 2, 64, 2), nullptr);  // beyond the last time point
  EXPECT_EQ(VA_VolGetAll(f, 0, 12, 1, true), nullptr);
  EXPECT_EQ(ui_.lastMessage(), L"VA_VolGetAll : Invalid number of bits per voxel");

  const uint8_t slice[15] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5};
  ASSERT_TRUE(VA_VolSetSlice(f, 2, 1, slice, 8));
  // Slice 2 is past depth 2.
  EXPECT_FALSE(VA_VolSetSlice(f, 2, 2, slice, 8));
  CVol v;
  // From here f is held by v; CVol destruction releases its frame, as
  // CopyAndDestructionReleaseEverything expects, so the fixture finds no leak.
  v.frame = f;
  // Reads back the slice just written, byte for byte.
  uint8_t* back = static_cast<uint8_t*>(v.GetSlice(2, 1));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(0, std::memcmp(back, slice, 15));
  EXPECT_EQ(twk::voxelValue(f, 0, 0, 0, 2), pattern(k, 0, 0, 0, 2));  // other slices untouched
  pf_free(&back);

  // An ROI read with 8 bits gives one byte per voxel, 1 inside.
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{3, 1, 1, 1}, 0.0));
  twk::setRoiBit(roi.get(), 1, 0, 0, 0, true);
  uint8_t* mask = static_cast<uint8_t*>(VA_VolGetAll(roi.get(), 0, 8));
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(mask[1], 1);
  pf_free(&mask);
}

TEST_F(VolumeTest, CropFourDimensionalBoxes) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    FramePtr f(patterned(k, DIM3D{23, 4, 5, 4}));
    // x 5 to 21, y 1 to 3, z 1 to 3 and t 1 to 2 give 17 x 3 x 3 x 2; the offset 5 shifts ROI bits
    // across byte boundaries.
    const RECT4D box{5, 1, 1, 21, 3, 3, 1, 2};
    FramePtr c(VA_VolCrop(f.get(), &box));
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(c->type, f->type);
    EXPECT_EQ(c->bpv, f->bpv);
    EXPECT_EQ(c->dim.w, 17);
    EXPECT_EQ(c->dim.h, 3);
    EXPECT_EQ(c->dim.d, 3);
    EXPECT_EQ(c->dim.t, 2);
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 17; ++x)
            ASSERT_EQ(twk::voxelValue(c.get(), x, y, z, t), pattern(k, x + 5, y + 1, z + 1, t + 1));
    if (k.type == FRM_ROI) {
      EXPECT_TRUE(roiPaddingClear(c.get()));
    }
  }
  FramePtr f(VA_VolCreateUniform(FRM_REAL, DIM3D{4, 4, 4, 2}, 1.0));
  // t1 of 2 is past the two time points of the frame.
  const RECT4D badTime{0, 0, 0, 3, 3, 3, 1, 2};
  EXPECT_EQ(VA_VolCrop(f.get(), &badTime, false), nullptr);
  // Without showErrors a failure reports nothing.
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(VA_VolCrop(f.get(), &badTime, true), nullptr);
  EXPECT_EQ(ui_.lastMessage(), L"VA_VolCrop : Crop box lies outside the volume");
}

TEST_F(VolumeTest, CreatingFrames) {
  // h * d * t = 8 lines per frame, which is where the factor 8 in the memory check comes from.
  const DIM3D dims{19, 2, 2, 2};
  const struct {
    const char* name;
    int type;
    int bpv;  // 0: the kind's default
    double value;
    int wantBpv;
    double wantValue;
  } cases[] = {
      {"roi set", FRM_ROI, 0, 1.0, 1, 1.0},
      {"roi from void", FRM_ROI, 0, VOID_VALUE, 1, 0.0},
      {"integer default width", FRM_INT, 0, 1e60, 32, 16777215.0},
      {"integer 16 bits", FRM_INT, 16, 1e60, 16, 65535.0},
      {"integer rounding", FRM_INT, 8, 2.5, 8, 3.0},
      {"real", FRM_REAL, 0, -2.25, 64, -2.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FRAME* f = VA_VolCreateUniform(c.type, dims, c.value, c.bpv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bpv, c.wantBpv);
    EXPECT_EQ(PR_VolBpv(f), c.wantBpv);
    // Line bytes of width 19 times 8 lines: 4 bytes per ROI line gives 32, and 8 bytes per real
    // voxel gives 152 * 8.
    EXPECT_EQ(PR_FrameMemSize(f), uint64_t(twk::voxelLineBytes(19, twk::voxelElemOf(f)) * 8));
    EXPECT_EQ(twk::voxelValue(f, 0, 0, 0, 0), c.wantValue);
    EXPECT_EQ(twk::voxelValue(f, 18, 1, 1, 1), c.wantValue);
    if (c.type == FRM_ROI) {
      EXPECT_TRUE(roiPaddingClear(f));
    }
    PR_FrameDelete(&f);
    EXPECT_EQ(f, nullptr);
  }
  // 3 is not one of the frame kinds.
  EXPECT_EQ(VA_VolCreateUniform(3, dims, 0.0), nullptr);
  EXPECT_EQ(VA_VolCreateUniform(FRM_INT, dims, 0.0, 64), nullptr);
  EXPECT_EQ(VA_VolCreateUniform(FRM_REAL, DIM3D{4, 0, 1, 1}, 0.0), nullptr);
  // Here the kind follows from bpv, and 12 is no valid width.
  EXPECT_EQ(VA_VolCreateUniform(&dims, 12, 0.0), nullptr);

  const uint8_t bytes[] = {0, 5, 0, 1, 255, 0};
  // A 3 x 2 ROI from bytes: every nonzero byte (5, 1 and 255) becomes a set bit.
  FramePtr roi(VA_CreateVol(bytes, 1, 3, 2, 1, 1));
  ASSERT_NE(roi.get(), nullptr);
  EXPECT_EQ(roi->type, FRM_ROI);
  const bool want[] = {false, true, false, true, true, false};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(twk::roiBit(roi.get(), i % 3, i / 3, 0, 0), want[i]);
  EXPECT_EQ(VA_CreateVol(nullptr, 64, 2, 2, 1, 1), nullptr);
  EXPECT_EQ(VA_CreateVol(bytes, 12, 2, 2, 1, 1), nullptr);

  // Slots 0 and 2 stay null; deleting the array passes over them.
  FRAME** frames = static_cast<FRAME**>(pf_calloc(3 * sizeof(FRAME*)));
  frames[1] = VA_VolCreateUniform(FRM_REAL, dims, 1.0);
  PR_FrameArrDelete(&frames, 3);
  EXPECT_EQ(frames, nullptr);
}

TEST_F(VolumeTest, RoiCurves) {
  // Voxel value = 100 t + x on a 4 x 3 x 2 volume of 3 time points.
  FRAME* f = VA_VolCreateUniform(FRM_INT, DIM3D{4, 3, 2, 3}, 0.0, 16);
  for (int t = 0; t < 3; ++t)
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) twk::setVoxelValue(f, x, y, z, t, 100 * t + x);
  // A 3D ROI of the voxels with x = 1 and x = 3 in slice 1.
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{4, 3, 2, 1}, 0.0));
  for (int y = 0; y < 3; ++y) {
    twk::setRoiBit(roi.get(), 1, y, 1, 0, true);
    twk::setRoiBit(roi.get(), 3, y, 1, 0, true);
  }
  uint8_t* valid = nullptr;
  double* curve = VA_VolGetRoiTac(f, roi.get(), &valid);
  ASSERT_NE(curve, nullptr);
  for (int t = 0; t < 3; ++t) {
    // Mean of x = 1 and x = 3 is 2, plus 100 t.
    EXPECT_DOUBLE_EQ(curve[t], 100 * t + 2);
    EXPECT_EQ(valid[t], 1);
  }
  pf_free(&curve);
  pf_free(&valid);

  // A 4D ROI that is empty at time point 1; the whole volume without ROI.
  FramePtr roi4(VA_VolCreateUniform(FRM_ROI, DIM3D{4, 3, 2, 3}, 0.0));
  twk::setRoiBit(roi4.get(), 0, 0, 0, 0, true);
  twk::setRoiBit(roi4.get(), 3, 2, 1, 2, true);
  CVol v;
  v.frame = f;
  curve = v.GetRoiTac(roi4.get(), &valid);
  ASSERT_NE(curve, nullptr);
  // Only voxel (0, 0, 0) is set at time point 0 (value 0), none at time point 1, and only (3, 2,
  // 1) at time point 2 (value 203).
  EXPECT_EQ(curve[0], 0.0);
  EXPECT_EQ(curve[1], VOID_VALUE);
  EXPECT_EQ(valid[1], 0);
  EXPECT_EQ(curve[2], 203.0);
  pf_free(&curve);
  pf_free(&valid);
  curve = VA_VolGetRoiTac(f, nullptr);
  // Without an ROI, time point 1 averages x over 0 to 3: 100 + 1.5.
  EXPECT_DOUBLE_EQ(curve[1], 101.5);
  pf_free(&curve);

  // Undefined voxels of real frames (void, NaN, infinite) are left out; a time point of nothing
  // else has no value.
  const double reals[] = {1, VOID_VALUE, 3, std::nan(""), HUGE_VAL, 5, std::nan(""), -HUGE_VAL};
  // 2 voxels per time point over 4 time points: the pairs (1, void), (3, NaN), (inf, 5) and (NaN,
  // -inf).
  FramePtr real(VA_CreateVol(reals, 64, 2, 1, 1, 4));
  curve = VA_VolGetRoiTac(real.get(), nullptr, &valid);
  EXPECT_EQ(curve[0], 1.0);
  EXPECT_EQ(curve[1], 3.0);
  EXPECT_EQ(curve[2], 5.0);
  EXPECT_EQ(curve[3], VOID_VALUE);
  EXPECT_EQ(valid[3], 0);
  pf_free(&curve);
  pf_free(&valid);

  FramePtr wrong(VA_VolCreateUniform(FRM_ROI, DIM3D{4, 3, 1, 1}, 1.0));
  // Depth 1 against depth 2 is refused, and the flags pointer is set to null.
  EXPECT_EQ(VA_VolGetRoiTac(f, wrong.get(), &valid), nullptr);
  EXPECT_EQ(valid, nullptr);
}

TEST_F(VolumeTest, DynamicKinds) {
  const struct {
    const char* name;
    double DYNCRD::*member;
    DYNDIM want;
  } cases[] = {
      {"time", &DYNCRD::time, DYN_TIME},
      {"inversion time", &DYNCRD::inversionTime, DYN_INVERSION_TIME},
      {"echo time", &DYNCRD::echoTime, DYN_ECHO_TIME},
      {"b-value", &DYNCRD::bValue, DYN_BVALUE},
      {"flip angle", &DYNCRD::flipAngle, DYN_FLIP_ANGLE},
      {"spin-lock time", &DYNCRD::spinLockTime, DYN_SPINLOCK_TIME},
      {"repetition time only", &DYNCRD::repetitionTime, DYN_TIME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DYNCRD dyn[3];
    // Only the member under test varies, taking 0, 0.5 and 1.0.
    for (int i = 0; i < 3; ++i) dyn[i].*c.member = 0.5 * i;
    EXPECT_EQ(VA_GetDynType(dyn, 3), c.want);
  }
  // An echo series acquired over time is an echo series.
  DYNCRD dyn[2];
  dyn[1].time = 30;
  dyn[1].echoTime = 0.02;
  // With one record there is nothing to compare.
  EXPECT_EQ(VA_GetDynType(dyn, 2), DYN_ECHO_TIME);
  EXPECT_EQ(VA_GetDynType(dyn, 1), DYN_TIME);
  EXPECT_EQ(VA_GetDynType(nullptr, 2), DYN_UNKNOWN);
}

// Rotation angles about x, y and z in turn; a quarter turn is 90.
VA_VOLPROJ projection(double rx, double ry, double rz) {
  VA_VOLPROJ p;
  p.rotation[0] = rx;
  p.rotation[1] = ry;
  p.rotation[2] = rz;
  return p;
}

TEST_F(VolumeTest, OrthogonalProjectionDimensions) {
  const DIM3D dims{4, 5, 6, 2};
  const SPC spc{0.5, 0.7, 3.0};
  const struct { double rx, ry, rz; DIM3D want; double wantZ; } cases[] = {
      {0, 0, 0, {4, 5, 6, 2}, 3.0},      // native (axial for an axial volume)
      {90, 0, 0, {4, 6, 5, 2}, 0.7},     // about x: coronal
      {0, 90, 0, {6, 5, 4, 2}, 0.5},     // about y: sagittal
      {0, 0, -90, {5, 4, 6, 2}, 3.0},    // in-plane turn
      {180, 0, 450, {5, 4, 6, 2}, 3.0},  // angles reduce modulo 360
  };
  for (const auto& c : cases) {
    // The sum of the angles differs between cases, so it is enough to tell them apart in a
    // failure.
    SCOPED_TRACE(c.rx + c.ry + c.rz);
    const VA_VOLPROJ p = projection(c.rx, c.ry, c.rz);
    DIM3D out;
    SPC outSpc;
    ASSERT_TRUE(VA_VolProjDimensions(&dims, &spc, &p, &out, &outSpc));
    EXPECT_EQ(0, std::memcmp(&out, &c.want, sizeof out));
    EXPECT_EQ(outSpc.z, c.wantZ);
  }
  const VA_VOLPROJ oblique = projection(45, 0, 0);
  DIM3D out;
  EXPECT_FALSE(VA_IsOrthoProj(&oblique));
  // 45 degrees is not a quarter turn, so no dimensions are produced.
  EXPECT_FALSE(VA_VolProjDimensions(&dims, &spc, &oblique, &out));
}

TEST_F(VolumeTest, ProjectionBoxesMapVoxelsOneToOne) {
  const DIM3D dims{3, 4, 5, 1};
  const SPC spc;
  // Every quarter-turn combination: unit voxel boxes of the projection map onto distinct unit
  // voxel boxes of the volume, and back.
  for (int i = 0; i < 64; ++i) {
    // Four angles for each of x, y and z give 64 combinations.
    const VA_VOLPROJ p = projection((i % 4) * 90, ((i / 4) % 4) * 90, (i / 16) * 90);
    SCOPED_TRACE(i);
    DIM3D pd;
    ASSERT_TRUE(VA_VolProjDimensions(&dims, &spc, &p, &pd));
    ASSERT_EQ(int64_t(pd.w) * pd.h * pd.d, 60);
    std::vector<int> hits(60, 0);
    for (int z = 0; z < pd.d; ++z)
      for (int y = 0; y < pd.h; ++y)
        for (int x = 0; x < pd.w; ++x) {
          // z1 stops just short of the next slice, so that converting to an integer box keeps a
          // single slice.
          const DRECT3D in{double(x), double(y), double(z), x + 1.0, y + 1.0, z + 0.9999};
          DRECT3D vol, back;
          ASSERT_TRUE(VA_VolBoxProjConversion(&dims, &spc, &p, &in, &vol, 0));
          RECT3D v;
          ASSERT_TRUE(PR_DRect3DToRect3D(&vol, &v, nullptr));
          ASSERT_TRUE(v.x0 == v.x1 && v.y0 == v.y1 && v.z0 == v.z1);
          ASSERT_TRUE(v.x0 >= 0 && v.x0 < 3 && v.y0 >= 0 && v.y0 < 4 && v.z0 >= 0 && v.z0 < 5);
          // Volume voxel index (z * 4 + y) * 3 + x; the check below requires each of the 60 voxels
          // to be hit exactly once.
          ++hits[(v.z0 * 4 + v.y0) * 3 + v.x0];
          // Direction 1 maps the volume box back onto the projection box it came from.
          ASSERT_TRUE(VA_VolBoxProjConversion(&dims, &spc, &p, &vol, &back, 1));
          EXPECT_NEAR(back.x0, in.x0, 1e-12);
          EXPECT_NEAR(back.z1, in.z1, 1e-12);
        }
    for (int h : hits) ASSERT_EQ(h, 1);
  }
  // A known case: about x by 90, projection y runs along volume z and projection slices run
  // against volume y.
  const VA_VOLPROJ coronal = projection(90, 0, 0);
  const DPOINT3D pt{1.5, 2.5, 0.5};
  DPOINT3D v;
  ASSERT_TRUE(VA_VolProjConversion(&dims, &spc, &coronal, &pt, &v, 0));
  EXPECT_EQ(v.x, 1.5);
  // Projection z 0.5 runs against volume y, giving 4 - 0.5; projection y 2.5 becomes volume z.
  EXPECT_EQ(v.y, 3.5);  // 4 - 0.5
  EXPECT_EQ(v.z, 2.5);
  CVol vol;
  vol.frame = VA_VolCreateUniform(FRM_ROI, dims, 0.0);
  DIM3D pd;
  ASSERT_TRUE(vol.ProjDimensions(&coronal, &pd));
  // The slices of a projection about x number the volume's height, 4.
  EXPECT_EQ(pd.d, 4);
}

TEST_F(VolumeTest, UndoRecordsRestoreFrames) {
  FramePtr f(VA_VolCreateUniform(FRM_ROI, DIM3D{9, 2, 1, 1}, 0.0));
  PR_VIEWFILT filter;
  filter.roiColor = 0x0000FF;
  // Records the frame before the change; applying it later restores this state.
  UNDOREC* before = VA_CompleteUndoRec(&filter, f.get());
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->kind, UNDO_FRAME_CHANGE);
  EXPECT_EQ(before->frame, f.get());

  twk::setRoiBit(f.get(), 4, 1, 0, 0, true);
  PR_VIEWFILT later = filter;
  later.roiColor = 0x00FF00;
  // Records the state after the change together with the newer filter, to redo it.
  UNDOREC* redo = before->GetFrameCurrentState(&later);
  ASSERT_NE(redo, nullptr);
  EXPECT_EQ(redo->filter.roiColor, 0x00FF00);

  UNDOREC copy(*before);  // copies own their snapshots
  // Each copy holds its own snapshot, so deleting before leaves copy usable.
  ASSERT_NE(copy.snapshot, before->snapshot);
  delete before;
  ASSERT_TRUE(copy.ApplyFrameChange());
  EXPECT_FALSE(twk::roiBit(f.get(), 4, 1, 0, 0));
  ASSERT_TRUE(redo->ApplyFrameChange());
  EXPECT_TRUE(twk::roiBit(f.get(), 4, 1, 0, 0));

  // A frame whose shape changed since gets the snapshot's shape back, at the same address.
  FRAME* shape = f.get();
  FramePtr bigger(VA_VolCreateUniform(FRM_INT, DIM3D{3, 3, 3, 1}, 7.0, 8));
  // f now holds a 3 x 3 x 3 integer frame at the same FRAME address, and bigger holds, and later
  // releases, the old ROI contents.
  std::swap(*f, *bigger);
  ASSERT_TRUE(copy.ApplyFrameChange());
  EXPECT_EQ(f.get(), shape);
  EXPECT_EQ(f->type, FRM_ROI);
  EXPECT_EQ(f->dim.w, 9);
  delete redo;
}

// CVol: accessors, deep copies and the setters' checks.

// A volume of the given size holding an integer frame.
void giveFrame(CVol& v, int w, int h, int d, int t) { v.frame = VA_VolCreateUniform(FRM_INT, DIM3D{w, h, d, t}, 0.0, 16); }

TEST(CVolAccessors, CentralCoordinatesShiftByTruncatedHalves) {
  CVol v;
  giveFrame(v, 5, 4, 3, 1);
  const RECT3D start{0, 1, 2, 4, 3, 2};
  RECT3D r = start;
  v.RectToCentralCoords(&r);
  // The truncated half of the size is subtracted: 5 / 2 = 2, 4 / 2 = 2 (so y0 1 gives -1), and 3 /
  // 2 = 1 (so z0 2 gives 1).
  EXPECT_EQ(r.x0, -2);  // width 5: shift 2
  EXPECT_EQ(r.x1, 2);
  EXPECT_EQ(r.y0, -1);  // height 4: shift 2
  EXPECT_EQ(r.z0, 1);   // depth 3: shift 1
  v.RectFromCentralCoords(&r);
  EXPECT_EQ(0, std::memcmp(&r, &start, sizeof r));
}

TEST(CVolAccessors, DynamicTimesNeedDynamicCoordinates) {
  CVol v;
  giveFrame(v, 2, 2, 1, 3);
  // Without dynamic coordinates, times are 0 and the kind is unknown.
  EXPECT_EQ(v.GetMaxTime(), 0.0);
  EXPECT_EQ(v.TimeSpan(), 0.0);
  EXPECT_EQ(v.GetDynType(), DYN_UNKNOWN);

  DYNCRD dyn[3];
  for (int i = 0; i < 3; ++i) {
    dyn[i].time = 10.0 * i + 5;
    dyn[i].timeEnd = 10.0 * i + 12;
  }
  ASSERT_TRUE(v.SetDynamicCoords(dyn, 3));
  // Starts are 5, 15 and 25, and ends are 12, 22 and 32: the span runs from the first start to the
  // last start (20), and the maximum is the last end (32).
  EXPECT_EQ(v.TimeSpan(), 20.0);
  EXPECT_EQ(v.GetMaxTime(), 32.0);
  EXPECT_EQ(v.GetDynType(), DYN_TIME);
  // The frame has 3 time points, so 2 records are refused.
  EXPECT_FALSE(v.SetDynamicCoords(dyn, 2));  // one record per time point
}

TEST(CVolAccessors, KindSizeAndSpacingQueries) {
  CVol v;
  v.frame = VA_VolCreateUniform(FRM_REAL, DIM3D{4, 3, 2, 1}, 0.0);
  v.spc = SPC{0.5, 0.505, 2.0};
  v.SetModality(MODALITY_PET);
  EXPECT_TRUE(v.IsReal3D() && v.IsParamMap() && v.IsPET() && !v.IsPET4D() && !v.IsROI());
  EXPECT_EQ(v.NumSlices(), 2);
  EXPECT_EQ(v.NP(), 12);
  EXPECT_EQ(v.TotNumVox(), 24);
  EXPECT_EQ(v.Bpv(), 64);
  // 0.5 is the smallest spacing; the in-plane spacings 0.5 and 0.505 still count as isotropic
  // pixels, but 2.0 across slices does not make the voxels isotropic.
  EXPECT_DOUBLE_EQ(v.IsoVox(), 0.5);
  // The product of the three spacings times 0.001.
  EXPECT_DOUBLE_EQ(v.GetVoxCM3(), 0.5 * 0.505 * 2.0 * 0.001);
  EXPECT_TRUE(v.IsIsoPix());
  EXPECT_FALSE(v.IsIsotropic());
  // The frame has a single time point, so time point 3 maps to 0.
  EXPECT_EQ(v.effT(3), 0);
  EXPECT_TRUE(v.AllowedDyn(true, false));
  EXPECT_FALSE(v.AllowedDyn(false, true));
}

TEST(CVolCopy, CopiesAreIndependent) {
  CVol a;
  giveFrame(a, 3, 2, 2, 2);
  twk::setVoxelValue(a.frame, 1, 1, 1, 1, 77);
  a.name = L"/data/a.nii";
  DYNCRD dyn[2];
  dyn[1].time = 4;
  a.SetDynamicCoords(dyn, 2);
  a.imgPos = static_cast<DPOINT3D*>(pf_calloc(2 * sizeof(DPOINT3D)));
  a.imgPos[1].z = 3.5;
  a.dicom = static_cast<DICOMREC**>(pf_calloc(2 * sizeof(DICOMREC*)));
  a.numDicom = 2;
  a.dicom[0] = new DICOMREC;
  a.dicom[0]->seriesDescription = L"T1";
  const double o[6] = {0, 1, 0, 0, 0, 1};
  a.SetOrientation(o);

  CVol b(a);
  ASSERT_NE(b.frame, a.frame);
  ASSERT_NE(b.frame->data, a.frame->data);
  ASSERT_NE(b.dyn, a.dyn);
  ASSERT_NE(b.imgPos, a.imgPos);
  ASSERT_NE(b.dicom, a.dicom);
  EXPECT_EQ(twk::voxelValue(b.frame, 1, 1, 1, 1), 77.0);
  EXPECT_EQ(b.dyn[1].time, 4.0);
  EXPECT_EQ(b.imgPos[1].z, 3.5);
  EXPECT_EQ(b.dicom[0]->seriesDescription, L"T1");
  // An empty DICOM slot stays empty in the copy.
  EXPECT_EQ(b.dicom[1], nullptr);
  double ob[6];
  b.GetOrientation(ob);
  EXPECT_EQ(0, std::memcmp(ob, o, sizeof o));

  // Changing the copy must leave every part of a untouched.
  twk::setVoxelValue(b.frame, 1, 1, 1, 1, 5);
  b.dyn[1].time = 9;
  b.dicom[0]->seriesDescription = L"changed";
  EXPECT_EQ(twk::voxelValue(a.frame, 1, 1, 1, 1), 77.0);
  EXPECT_EQ(a.dyn[1].time, 4.0);
  EXPECT_EQ(a.dicom[0]->seriesDescription, L"T1");

  CVol c;
  giveFrame(c, 1, 1, 1, 1);
  c = a;
  // Self-assignment must not release the frame it is about to copy.
  c = c;  // self-assignment keeps the volume
  ASSERT_NE(c.frame, a.frame);
  EXPECT_EQ(c.W(), 3);
  EXPECT_EQ(twk::voxelValue(c.frame, 1, 1, 1, 1), 77.0);
  EXPECT_EQ(c.name, L"/data/a.nii");
}

TEST(CVolCopy, CopyAndDestructionReleaseEverything) {
  // No fixture here, so the allocation total is measured in the test itself.
  const int64_t before = PR_GetTotalAllocSize();
  {
    CVol a;
    giveFrame(a, 8, 8, 2, 1);
    a.dicom = static_cast<DICOMREC**>(pf_calloc(sizeof(DICOMREC*)));
    a.numDicom = 1;
    a.dicom[0] = new DICOMREC;
    CVol b(a);
    CVol c;
    c = b;
  }
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
}

TEST(CVolSetters, ModalityAndOrientationRefuseInvalidValues) {
  CVol v;
  // 0, 1, 2 and 10000 are accepted; 3 and -1 are refused, and the modality stays MR.
  const struct { int value; bool ok; } modalities[] = {{0, true}, {1, true}, {2, true}, {10000, true}, {3, false},
                                                         {-1, false}};
  for (const auto& c : modalities) {
    SCOPED_TRACE(c.value);
    v.modality = MODALITY_MR;
    EXPECT_EQ(v.SetModality(c.value), c.ok);
    EXPECT_EQ(v.GetModality(), c.ok ? c.value : MODALITY_MR);
  }
  // A zero first row cannot be a direction, and a NaN is not finite.
  const double zeroRow[6] = {0, 0, 0, 0, 1, 0};
  const double notFinite[6] = {kNaN, 0, 0, 0, 1, 0};
  EXPECT_FALSE(v.SetOrientation(zeroRow));
  EXPECT_FALSE(v.SetOrientation(notFinite));
  CVol other;
  // The first row 0.6, 0.8, 0 has unit length.
  const double tilted[6] = {0.6, 0.8, 0, 0, 0, 1};
  ASSERT_TRUE(other.SetOrientation(tilted));
  EXPECT_TRUE(v.SetOrientation(&other));
  EXPECT_EQ(v.orient[1], 0.8);
  EXPECT_FALSE(v.SetOrientation(static_cast<CVol*>(nullptr)));
}

TEST(FrameArrays, FreeArraysWithEmptySlots) {
  const int64_t before = PR_GetTotalAllocSize();
  FRAME** frames = static_cast<FRAME**>(pf_calloc(3 * sizeof(FRAME*)));
  frames[0] = VA_VolCreateUniform(FRM_ROI, DIM3D{3, 3, 1, 1}, 1.0);
  frames[2] = VA_VolCreateUniform(FRM_REAL, DIM3D{3, 3, 1, 1}, 1.0);
  // Null slots are passed over, and the array pointer is set to null.
  TW_FreeFrameArray(&frames, 3);
  EXPECT_EQ(frames, nullptr);
  DICOMREC** recs = static_cast<DICOMREC**>(pf_calloc(2 * sizeof(DICOMREC*)));
  recs[1] = new DICOMREC;
  TW_FreeDicomRecArray(&recs, 2);
  EXPECT_EQ(recs, nullptr);
  EXPECT_EQ(PR_GetTotalAllocSize(), before);

  FRAME** none = nullptr;
  TW_FreeFrameArray(&none, 4);  // a null array does nothing
  FRAME** empty = static_cast<FRAME**>(pf_calloc(sizeof(FRAME*)));
  // Count 0 releases the array alone.
  TW_FreeFrameArray(&empty, 0);  // only the array is freed
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
}

// A frame lent through FRAME** stays with the holder unless the call took it, and a frame the call
// writes into an empty slot is held; nothing is leaked or freed twice.
TEST(FrameHolder, HandOffLeavesTheHolderWithWhatTheSlotHolds) {
  const int64_t before = PR_GetTotalAllocSize();
  const DIM3D dims{3, 2, 1, 1};
  FramePtr adopted;  // what a taker keeps
  // take moves the frame out of the slot, leaving the slot empty; refuse leaves the slot as it is;
  // write fills only an empty slot.
  const auto take = [&](FRAME** slot) { adopted.reset(std::exchange(*slot, nullptr)); };
  const auto refuse = [](FRAME** slot) { return *slot != nullptr; };
  const auto write = [&](FRAME** slot) {
    if (!*slot) *slot = VA_VolCreateUniform(FRM_INT, dims, 4.0, 8);
  };

  FramePtr taken(VA_VolCreateUniform(FRM_INT, dims, 1.0, 8));
  FRAME* const lent = taken.get();
  // Once the call returns, the holder holds whatever the slot holds, here nothing.
  take(FrameHandOff(taken));
  EXPECT_EQ(taken.get(), nullptr);
  EXPECT_EQ(adopted.get(), lent);

  FramePtr kept(VA_VolCreateUniform(FRM_INT, dims, 2.0, 8));
  FRAME* const held = kept.get();
  EXPECT_TRUE(refuse(FrameHandOff(kept)));
  EXPECT_EQ(kept.get(), held);

  FramePtr written;
  write(FrameHandOff(written));
  ASSERT_NE(written.get(), nullptr);
  EXPECT_EQ(twk::voxelValue(written.get(), 2, 1, 0, 0), 4.0);

  // A call that frees the lent frame and writes another into the slot leaves the new one held.
  const auto replace = [&](FRAME** slot) {
    PR_FrameDelete(slot);
    *slot = VA_VolCreateUniform(FRM_INT, dims, 5.0, 8);
  };
  FramePtr replaced(VA_VolCreateUniform(FRM_INT, dims, 3.0, 8));
  // The lent frame is freed inside the call, and the holder ends up with its replacement.
  replace(FrameHandOff(replaced));
  ASSERT_NE(replaced.get(), nullptr);
  EXPECT_EQ(twk::voxelValue(replaced.get(), 0, 0, 0, 0), 5.0);

  // Every frame is released before the total is compared.
  adopted.reset();
  kept.reset();
  written.reset();
  replaced.reset();
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
}

TEST(VolumeBoxClip, ClipBoxToDimsCropsTheFrame) {
  FramePtr f(VA_VolCreateUniform(FRM_INT, DIM3D{6, 5, 4, 3}, 0.0, 8));
  twk::setVoxelValue(f.get(), 2, 1, 3, 2, 42);
  // t0 of -1 selects all three time points, whatever t1 is.
  FramePtr whole(PR_ClipBoxToDims(f.get(), nullptr, -1, 2, false));
  ASSERT_NE(whole.get(), nullptr);
  EXPECT_EQ(whole->dim.t, 3);
  EXPECT_EQ(twk::voxelValue(whole.get(), 2, 1, 3, 2), 42.0);
  const RECT3D box{1, 1, 2, 3, 4, 3};
  // Box x 1 to 3, y 1 to 4, z 2 to 3 at time point 2: voxel (2, 1, 3, 2) of f becomes (1, 0, 1, 0)
  // of the crop.
  FramePtr part(PR_ClipBoxToDims(f.get(), &box, 2, 2, false));
  ASSERT_NE(part.get(), nullptr);
  EXPECT_EQ(part->dim.w, 3);
  EXPECT_EQ(part->dim.t, 1);
  EXPECT_EQ(twk::voxelValue(part.get(), 1, 0, 1, 0), 42.0);
  // x1 of 9 is past width 6, and PR_ClipBoxToDims does not clip, so the crop fails.
  const RECT3D outside{4, 0, 0, 9, 1, 1};
  EXPECT_EQ(PR_ClipBoxToDims(f.get(), &outside, 0, 0, false), nullptr);
}

}  // namespace
