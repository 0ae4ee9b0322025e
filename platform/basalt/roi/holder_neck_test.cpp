// The multi-animal holder segmentation and the neck segmentation of an MR volume on phantoms with
// a known truth: six cylinders in a 2 x 3 holder (one of them dim) and a body of shoulders, neck and
// head.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "ScriptedUi.h"
#include "TwkMem.h"
#include "roi/HolderSegmentation.h"
#include "roi/NeckSegmentation.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// The holder: 120 x 80 x 30 voxels of 0.5 x 0.5 x 1 mm; cylinders of radius 8 mm along z (slices
// 3..26) on a 2 x 3 grid, 4 mm apart; chamber k sits in column k / 2 and row k % 2.
constexpr int kW = 120, kH = 80, kD = 30;
constexpr double kRadius = 16;  // voxels
int centreX(int k) { return 20 + (k / 2) * 40; }
int centreY(int k) { return 20 + (k % 2) * 40; }

// The animal (0..5) a voxel belongs to, -1 for none.
int animalAt(int x, int y, int z) {
  if (z < 3 || z > 26) return -1;
  for (int k = 0; k < 6; ++k) {
    const double dx = x - centreX(k), dy = y - centreY(k);
    if (dx * dx + dy * dy <= kRadius * kRadius) return k;
  }
  return -1;
}

// The scan, two time points (the second twice the first); animal `dim` at dimValue, the others at
// 5000, a background of 100 with a ripple below every threshold used.
FramePtr holderScan(int dim, double dimValue) {
  FramePtr f(PR_FrameCreate(FRM_INT, 16, DIM3D{kW, kH, kD, 2}, true));
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const int k = animalAt(x, y, z);
          const double v = k < 0 ? 100 + 50 * std::sin(x * 0.7 + y * 0.3) : (k == dim ? dimValue : 5000);
          twk::setVoxelValue(f.get(), x, y, z, t, v * (t + 1));
        }
  return f;
}

double labelDice(const FRAME* atlas, int label, int animal) {
  int64_t both = 0, ours = 0, theirs = 0;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const bool a = twk::voxelValue(atlas, x, y, z, 0) == label, b = animalAt(x, y, z) == animal;
        both += a && b;
        ours += a;
        theirs += b;
      }
  return ours + theirs ? 2.0 * both / double(ours + theirs) : 0.0;
}

const SPC kHolderSpacing{0.5, 0.5, 1.0};

}  // namespace

// Six animals give six chambers in reading order by columns, each crop holding its animal with the
// half separation around it and both time points; the atlas labels match the truth. A dim animal
// below the threshold is left out and the others keep their order.
TEST(HolderSegmentation, ChambersCropsAndAtlasFollowTheAnimals) {
  const struct {
    const char* name;
    double dimValue;
    std::vector<int> animals;  // the truth's animals in the result's order
  } cases[] = {{"all bright", 4000, {0, 1, 2, 3, 4, 5}}, {"one dim", 2000, {0, 1, 2, 4, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FramePtr scan = holderScan(3, c.dimValue);
    VA_HOLDERSEGPARMS parms;
    parms.lowSignalThreshold = 3000;
    VA_HOLDERSEGRESULT result;
    ASSERT_TRUE(VA_MouseHolderSegmentationAxial(scan.get(), &kHolderSpacing, parms, &result, false));
    ASSERT_EQ(result.frames.size(), c.animals.size());
    ASSERT_EQ(result.names.size(), c.animals.size());
    ASSERT_TRUE(result.atlas);
    for (size_t i = 0; i < c.animals.size(); ++i) {
      const int k = c.animals[i];
      EXPECT_EQ(result.names[i], FmtStr(L"Animal_%d", int(i) + 1));
      // The animal's box grown by 1.5 mm: 3 voxels in x and y, 2 in z.
      const RECT3D& b = result.boxes[i];
      EXPECT_EQ(b.x0, centreX(k) - 16 - 3);
      EXPECT_EQ(b.x1, centreX(k) + 16 + 3);
      EXPECT_EQ(b.y0, centreY(k) - 16 - 3);
      EXPECT_EQ(b.y1, centreY(k) + 16 + 3);
      EXPECT_EQ(b.z0, 1);
      EXPECT_EQ(b.z1, 28);
      const FRAME* crop = result.frames[i].get();
      ASSERT_EQ(crop->dim.w, b.x1 - b.x0 + 1);
      ASSERT_EQ(crop->dim.t, 2);
      EXPECT_EQ(crop->bpv, 16);
      for (int t = 0; t < 2; ++t)
        EXPECT_EQ(twk::voxelValue(crop, centreX(k) - b.x0, centreY(k) - b.y0, 10 - b.z0, t),
                  twk::voxelValue(scan.get(), centreX(k), centreY(k), 10, t));
      EXPECT_GE(labelDice(result.atlas.get(), int(i) + 1, k), 0.95);
    }
  }
}

// The separation decides what is one chamber: chambers 4 mm apart merge once the separation asked
// exceeds the gap (two columns of animals touch within a chamber then), and the number of regions
// keeps the largest; a scan with nothing above the threshold gives no chamber and no failure;
// frames that are no signal volumes are refused.
TEST(HolderSegmentation, SeparationRegionCountAndRefusals) {
  const FramePtr scan = holderScan(-1, 0);
  VA_HOLDERSEGPARMS parms;
  VA_HOLDERSEGRESULT result;
  parms.chamberSeparation = 4.5;
  ASSERT_TRUE(VA_MouseHolderSegmentationAxial(scan.get(), &kHolderSpacing, parms, &result, false));
  EXPECT_EQ(result.frames.size(), 1u);
  parms.chamberSeparation = 3.0;
  parms.regions = 4;
  parms.croppedVolumes = false;
  ASSERT_TRUE(VA_MouseHolderSegmentationAxial(scan.get(), &kHolderSpacing, parms, &result, false));
  EXPECT_TRUE(result.frames.empty());
  EXPECT_EQ(result.boxes.size(), 4u);
  ASSERT_TRUE(result.atlas);
  // Equal areas keep the labelling order (rows first), then the reading order: the fourth is animal 4.
  EXPECT_GE(labelDice(result.atlas.get(), 4, 4), 0.95);

  parms = VA_HOLDERSEGPARMS{};
  parms.lowSignalThreshold = 20000;
  ASSERT_TRUE(VA_MouseHolderSegmentationAxial(scan.get(), &kHolderSpacing, parms, &result, false));
  EXPECT_TRUE(result.frames.empty());
  EXPECT_TRUE(result.boxes.empty());
  EXPECT_FALSE(result.atlas);

  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{8, 8, 4, 1}, true));
  EXPECT_FALSE(VA_MouseHolderSegmentationAxial(roi.get(), &kHolderSpacing, VA_HOLDERSEGPARMS{}, &result, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_MouseHolderSegmentationAxial : Signal Intensity volume is required");
  parms = VA_HOLDERSEGPARMS{};
  parms.regions = 0;
  EXPECT_FALSE(VA_MouseHolderSegmentationAxial(scan.get(), &kHolderSpacing, parms, &result, true));
}

namespace {

// The body: 64 x 64 x 80 voxels of 2 mm. Shoulders (an ellipse of 26 x 12 voxels) up to slice 24,
// the neck (a circle of 8 voxels) from slice 25 to 49, the head (a sphere of 13 voxels about slice
// 62) above; MR signal 800 in the body, 600 in a spine column, 0 outside, with a ripple.
constexpr int kNw = 64, kNh = 64, kNd = 80;

bool inShoulders(int x, int y, int z) {
  const double dx = (x - 32) / 26.0, dy = (y - 32) / 12.0;
  return z < 25 && dx * dx + dy * dy <= 1;
}
bool inNeck(int x, int y, int z) { return z >= 25 && z < 50 && (x - 32) * (x - 32) + (y - 32) * (y - 32) <= 64; }
bool inHead(int x, int y, int z) { return (x - 32) * (x - 32) + (y - 32) * (y - 32) + (z - 62) * (z - 62) <= 169; }

FramePtr neckVolume() {
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{kNw, kNh, kNd, 1}, true));
  for (int z = 0; z < kNd; ++z)
    for (int y = 0; y < kNh; ++y)
      for (int x = 0; x < kNw; ++x) {
        const bool body = inShoulders(x, y, z) || inNeck(x, y, z) || inHead(x, y, z);
        const bool spine = std::abs(x - 32) <= 1 && std::abs(y - 36) <= 1;
        const double v = body ? (spine ? 600 : 800) + 40 * std::sin(x * 0.9 + z * 0.4) : 10 + 5 * std::cos(y * 1.3);
        twk::setVoxelValue(f.get(), x, y, z, 0, v);
      }
  return f;
}

}  // namespace

// The neck between the shoulders' widening and the head: Dice of at least 0.85 with the phantom's
// neck from a seed anywhere in it, nothing of the shoulders below their transition; a seed in the
// air and bad parameters are refused.
TEST(NeckSegmentation, TheNeckLiesBetweenShouldersAndHead) {
  const FramePtr mr = neckVolume();
  const SPC spc{2, 2, 2};
  for (const RECT3D seed : {RECT3D{30, 30, 35, 34, 34, 38}, RECT3D{28, 29, 28, 33, 35, 30}, RECT3D{31, 31, 44, 33, 33, 46}}) {
    FramePtr neck(VA_SegmentNeckFromMri(mr.get(), &spc, VA_MRINECKSEG{}, seed, false));
    ASSERT_TRUE(neck);
    int64_t both = 0, ours = 0, theirs = 0, shoulders = 0;
    for (int z = 0; z < kNd; ++z)
      for (int y = 0; y < kNh; ++y)
        for (int x = 0; x < kNw; ++x) {
          const bool a = twk::roiBit(neck.get(), x, y, z, 0), b = inNeck(x, y, z);
          both += a && b;
          ours += a;
          theirs += b;
          shoulders += a && z < 22;
        }
    EXPECT_GE(2.0 * both / double(ours + theirs), 0.85) << seed.z0;
    EXPECT_EQ(shoulders, 0);
  }

  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  EXPECT_FALSE(VA_SegmentNeckFromMri(mr.get(), &spc, VA_MRINECKSEG{}, RECT3D{1, 1, 35, 3, 3, 37}, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_SegmentNeckFromMri : Seed holds no body signal");
  EXPECT_FALSE(VA_SegmentNeckFromMri(mr.get(), &spc, VA_MRINECKSEG{0, 0.3}, RECT3D{30, 30, 35, 34, 34, 38}, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_SegmentNeckFromMri : Invalid parameters");
  EXPECT_FALSE(VA_SegmentNeckFromMri(mr.get(), &spc, VA_MRINECKSEG{}, RECT3D{70, 70, 90, 80, 80, 95}, true));
}

// Undefined voxels in the neck and on the edges (NaN, +Inf and -Inf in turn, or the void value at the
// same places) are no signal: the same neck either way, without them.
TEST(NeckSegmentation, UndefinedVoxelsAreNoSignalWhateverTheyHold) {
  const SPC spc{2, 2, 2};
  const double kinds[3] = {std::nan(""), INFINITY, -INFINITY};
  std::vector<std::vector<bool>> necks;
  for (const bool asVoid : {false, true}) {
    SCOPED_TRACE(asVoid ? "void" : "NaN and infinite");
    const FramePtr mr = neckVolume();
    int k = 0;
    for (int z = 0; z < kNd; ++z)
      for (int y = 0; y < kNh; ++y)
        for (int x = 0; x < kNw; ++x)
          if ((inNeck(x, y, z) && (x + 2 * y + 3 * z) % 11 == 0) || (y == 0 && x % 3 == 0) || (x == 32 && y == 32 && z == 36))
            twk::setVoxelValue(mr.get(), x, y, z, 0, asVoid ? VOID_VALUE : kinds[k++ % 3]);
    FramePtr neck(VA_SegmentNeckFromMri(mr.get(), &spc, VA_MRINECKSEG{}, RECT3D{30, 30, 35, 34, 34, 38}, false));
    ASSERT_TRUE(neck);
    std::vector<bool> bits;
    for (int z = 0; z < kNd; ++z)
      for (int y = 0; y < kNh; ++y)
        for (int x = 0; x < kNw; ++x) bits.push_back(twk::roiBit(neck.get(), x, y, z, 0));
    necks.push_back(bits);
  }
  EXPECT_TRUE(necks[0] == necks[1]) << "the necks of NaN and void voxels differ";
}

// Undefined voxels inside the animals and in the background (NaN, +Inf and -Inf in turn, or the void
// value at the same places) are no signal: the same atlas either way, none of them labelled.
TEST(HolderSegmentation, UndefinedVoxelsAreNoSignalWhateverTheyHold) {
  const double kinds[3] = {std::nan(""), INFINITY, -INFINITY};
  std::vector<std::vector<double>> atlases;
  for (const bool asVoid : {false, true}) {
    SCOPED_TRACE(asVoid ? "void" : "NaN and infinite");
    const FramePtr bytes = holderScan(3, 4000);
    FramePtr scan(PR_FrameCreate(FRM_REAL, 64, bytes->dim, false));
    std::vector<size_t> undefined;
    int k = 0;
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < kD; ++z)
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) {
            const bool hole = (x * 3 + y * 5 + z) % 13 == 0;
            twk::setVoxelValue(scan.get(), x, y, z, t, hole ? (asVoid ? VOID_VALUE : kinds[k++ % 3]) : twk::voxelValue(bytes.get(), x, y, z, t));
            if (hole && t == 0) undefined.push_back((size_t(z) * kH + y) * kW + x);
          }
    VA_HOLDERSEGPARMS parms;
    parms.lowSignalThreshold = 3000;
    VA_HOLDERSEGRESULT result;
    ASSERT_TRUE(VA_MouseHolderSegmentationAxial(scan.get(), &kHolderSpacing, parms, &result, false));
    ASSERT_TRUE(result.atlas);
    std::vector<double> atlas;
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) atlas.push_back(twk::voxelValue(result.atlas.get(), x, y, z, 0));
    for (const size_t i : undefined) EXPECT_EQ(atlas[i], 0.0) << i;
    atlases.push_back(std::move(atlas));
  }
  EXPECT_TRUE(atlases[0] == atlases[1]) << "the atlases of NaN and void voxels differ";
}
