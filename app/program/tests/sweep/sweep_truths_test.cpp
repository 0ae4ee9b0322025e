// The measures of the command sweep's truths of known objects and motion (SweepTruths.h) on a
// phantom of the states' size: a layer brought back, half way or left where it lay, a series
// corrected onto any of its time points or copied, a region by its overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "SweepFixtures.h"
#include "SweepTruths.h"
#include "TwkMem.h"
#include "Vol.h"

using namespace twk::sweep;

namespace {

// A textured ellipsoid holding two blobs on a 28 x 28 x 14 grid of 1 x 1 x 2 mm, placed by a turn
// about the grid's z axis (degrees) and a shift (mm); its points in millimetres from the grid's
// centre.
double phantomAt(double x, double y, double z) {
  const double r = std::sqrt(x * x / 121.0 + y * y / 144.0 + z * z / 110.0);
  if (r > 1) return 0;
  const bool blob = (x - 3) * (x - 3) + (y + 2) * (y + 2) + z * z < 9 || (x + 4) * (x + 4) + (y - 3) * (y - 3) + (z - 3) * (z - 3) < 6;
  return (r > 0.85 ? 300 : blob ? 120 : 400) + 12 * std::sin(x / 3.0) * std::cos(y / 4.0) + 6 * std::sin(z / 5.0);
}

struct MOVE {
  double x = 0, y = 0, z = 0, degrees = 0;
};

const DIM3D kPhantomGrid{28, 28, 14, 1};

std::array<double, 3> mmFromCentre(int x, int y, int z) { return {x - 13.5, y - 13.5, 2 * (z - 6.5)}; }

// The phantom's voxel moved: the point of the phantom at rest that the grid's point shows.
double moved(const MOVE& m, int x, int y, int z) {
  const std::array<double, 3> p = mmFromCentre(x, y, z);
  const double a = m.degrees * M_PI / 180, px = p[0] - m.x, py = p[1] - m.y;
  return phantomAt(std::cos(a) * px + std::sin(a) * py, -std::sin(a) * px + std::cos(a) * py, p[2] - m.z);
}

std::unique_ptr<CVol> phantomSeries(const std::vector<MOVE>& moves, double gainPerTimePoint = 0.2) {
  DIM3D grid = kPhantomGrid;
  grid.t = int(moves.size());
  return std::unique_ptr<CVol>(fixtureVolume(FRM_REAL, grid, MODALITY_MR, L"phantom", [&](int x, int y, int z, int t) {
    return moved(moves[size_t(t)], x, y, z) * (1 + gainPerTimePoint * t);
  }));
}

GRID_TRUTH phantomTruth(GRID_TRUTH::KIND kind, int times) {
  GRID_TRUTH truth;
  truth.kind = kind;
  truth.name = "phantom mm";
  truth.w = kPhantomGrid.w;
  truth.h = kPhantomGrid.h;
  truth.d = kPhantomGrid.d;
  truth.t = times;
  truth.spacing[2] = 2;
  for (int t = 0; t < times; ++t)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) truth.voxels.push_back(float(moved({}, x, y, z) * (1 + 0.2 * t)));
  for (int z : {4, 9})
    for (int y : {8, 19})
      for (int x : {8, 19}) truth.points.push_back({x, y, z});
  truth.points.push_back({14, 14, 7});
  return truth;
}

// The root mean square of a move's displacement at the truth's points (mm).
double displacementAt(const GRID_TRUTH& truth, const MOVE& m) {
  double sum = 0;
  for (const auto& p : truth.points) {
    const std::array<double, 3> at = mmFromCentre(p[0], p[1], p[2]);
    const double a = m.degrees * M_PI / 180;
    const double dx = std::cos(a) * at[0] - std::sin(a) * at[1] + m.x - at[0], dy = std::sin(a) * at[0] + std::cos(a) * at[1] + m.y - at[1];
    sum += dx * dx + dy * dy + m.z * m.z;
  }
  return std::sqrt(sum / double(truth.points.size()));
}

}  // namespace

// A layer brought back onto the fixed grid is measured by how far its structures lie from the
// truth's: the truth itself lies nowhere, the moving image as given (the identity, a copy) as far as
// its displacement, a registration half way half as far, one a voxel off a voxel, and a layer that
// shows nothing of the truth as far as the search reaches.
TEST(SweepTruths, ADisplacementIsMeasuredWhereTheLayersStructuresLie) {
  const GRID_TRUTH truth = phantomTruth(GRID_TRUTH::KIND::Displacement, 1);
  const MOVE full{2, -1, 2, 4}, half{1, -0.5, 1, 2}, voxel{1, 0, 0, 0};
  const double reach = std::sqrt(6.0 * 6 + 6.0 * 6 + 6.0 * 6);
  const struct {
    const char* name;
    std::vector<MOVE> layer;
    double low, high;
  } cases[] = {
      {"the truth itself", {MOVE{}}, 0, 0.15},
      {"the moving image as given", {full}, 0.9 * displacementAt(truth, full), 1.1 * displacementAt(truth, full)},
      {"half way", {half}, 0.9 * displacementAt(truth, half), 1.1 * displacementAt(truth, half)},
      {"a voxel off along x", {voxel}, 0.85, 1.15},
      {"a voxel and a slice off", {MOVE{1, 0, 2, 0}}, 0.9 * std::sqrt(5.0), 1.1 * std::sqrt(5.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<CVol> layer = phantomSeries(c.layer);
    ASSERT_TRUE(OnGridOf(truth, *layer));
    const double error = MeasureAgainst(truth, *layer);
    EXPECT_GE(error, c.low);
    EXPECT_LE(error, c.high);
  }
  // The identity lies well beyond a voxel, half way still beyond it.
  EXPECT_GT(displacementAt(truth, full), 2.5);
  EXPECT_GT(displacementAt(truth, half), 1.2);
  // A constant layer matches nowhere; a layer of another grid is not measured.
  const std::unique_ptr<CVol> constant(fixtureVolume(FRM_REAL, kPhantomGrid, MODALITY_MR, L"c", [](int, int, int, int) { return 100.0; }));
  EXPECT_NEAR(MeasureAgainst(truth, *constant), reach, 1e-9);
  const std::unique_ptr<CVol> other(fixtureVolume(FRM_REAL, DIM3D{28, 28, 12, 1}, MODALITY_MR, L"o", [](int x, int y, int z, int) {
    return moved({}, x, y, z);
  }));
  EXPECT_FALSE(OnGridOf(truth, *other));
}

// A motion correction is measured by the motion left between its time points: a copy of the input
// keeps its motion, a series brought onto any one of its time points keeps none, and one time
// point left where it was keeps that one's.
TEST(SweepTruths, MotionIsMeasuredBetweenTheTimePoints) {
  const GRID_TRUTH truth = phantomTruth(GRID_TRUTH::KIND::Motion, 3);
  const MOVE first{}, second{1.5, -1, 1, 3}, third{-1, 1.5, 0, -2};
  const double motion = std::max(displacementAt(truth, second), displacementAt(truth, third));
  const struct {
    const char* name;
    std::vector<MOVE> series;
    double low, high;
  } cases[] = {
      {"the input as given (a copy)", {first, second, third}, 0.9 * motion, 1.1 * motion},
      {"every time point at rest", {first, first, first}, 0, 0.15},
      {"every time point where the second lay", {second, second, second}, 0, 0.2},
      {"the third left where it lay", {first, first, third}, 0.9 * displacementAt(truth, third), 1.1 * displacementAt(truth, third)},
  };
  const double reach = std::sqrt(6.0 * 6 + 6.0 * 6 + 6.0 * 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<CVol> series = phantomSeries(c.series);
    ASSERT_TRUE(OnGridOf(truth, *series));
    const double error = MeasureAgainst(truth, *series);
    EXPECT_GE(error, c.low);
    EXPECT_LE(error, c.high);
  }
  // The first time point put in every place matches everywhere but holds none of the others'
  // signal: it lies as far as the search reaches.
  const std::unique_ptr<CVol> copies = phantomSeries({first, first, first}, 0);
  EXPECT_NEAR(MeasureAgainst(truth, *copies), reach, 1e-9);
  EXPECT_TRUE(OwnSignal(truth, *phantomSeries({first, first, first}), 2));
  EXPECT_FALSE(OwnSignal(truth, *copies, 2));
  // A corrected time point keeps its signal though the voxels its grid did not reach hold the void
  // (or a value far beyond the signal) and the head lies a voxel off; so does the input, its head
  // moved.
  DIM3D grid = kPhantomGrid;
  grid.t = 3;
  const std::unique_ptr<CVol> voids(fixtureVolume(FRM_REAL, grid, MODALITY_MR, L"v", [&](int x, int y, int z, int t) {
    if (t > 0 && x < 2) return t == 1 ? 1e60 : 30000.0;
    return moved(t == 2 ? MOVE{1, 0, 0, 0} : first, x, y, z) * (1 + 0.2 * t);
  }));
  EXPECT_TRUE(OwnSignal(truth, *voids, 1));
  EXPECT_TRUE(OwnSignal(truth, *voids, 2));
  EXPECT_NEAR(MeasureAgainst(truth, *voids), 1, 0.2);
  // So does a 16-bit integer series whose corrected time points hold its largest value (the void
  // written there) all about the head.
  const std::unique_ptr<CVol> intVoids(fixtureVolume(FRM_INT, grid, MODALITY_MR, L"i", [&](int x, int y, int z, int t) {
    const double v = moved(first, x, y, z) * (1 + 0.2 * t);
    return t > 0 && v == 0 ? 65535.0 : v;
  }));
  ASSERT_EQ(intVoids->frame->bpv, 16);
  EXPECT_TRUE(OwnSignal(truth, *intVoids, 1));
  // A time point brought back from half a slice away holds at each voxel the mean of the object's
  // points half a slice above and below it (the interpolation a correction of that move makes): its
  // shell and blobs mix with their neighbours across the thick slices, which moves a median of the
  // object's voxels by a tenth, but it keeps its own signal and lies where it should.
  const std::unique_ptr<CVol> halfSlice(fixtureVolume(FRM_REAL, grid, MODALITY_MR, L"h", [&](int x, int y, int z, int t) {
    const double v = t == 1 ? 0.5 * (moved(MOVE{0, 0, 1, 0}, x, y, z) + moved(MOVE{0, 0, -1, 0}, x, y, z)) : moved(first, x, y, z);
    return v * (1 + 0.2 * t);
  }));
  EXPECT_TRUE(OwnSignal(truth, *halfSlice, 1));
  EXPECT_NEAR(SignalScale(truth, *halfSlice, 1), 1, 0.02);
  EXPECT_LT(MeasureAgainst(truth, *halfSlice), 1.0);
  EXPECT_TRUE(OwnSignal(truth, *phantomSeries({first, second, third}), 1));
  EXPECT_TRUE(OwnSignal(truth, *phantomSeries({first, second, third}), 2));
  // A series of other time points is not measured.
  EXPECT_FALSE(OnGridOf(truth, *phantomSeries({first, second})));
}

// A displacement of each slice in its own plane (a registration slice by slice) is measured slice by
// slice: blocks one slice thick about points on every slice, the error the worst slice's. One slice
// left where it lay (the first, the middle or the last of ten) lies as far as its own move, which the
// mean over the grid's points (the 3D measure's, its blocks five slices thick) dilutes among the
// slices brought back; every slice brought back lies nowhere.
TEST(SweepTruths, ASliceBySliceDisplacementIsHeldByItsWorstSlice) {
  const DIM3D grid{28, 28, 10, 1};
  const MOVE inPlane{2, -2, 0, 5};
  const auto layer = [&](int leftOut) {
    return std::unique_ptr<CVol>(fixtureVolume(FRM_REAL, grid, MODALITY_MR, L"slices", [&](int x, int y, int z, int) {
      return moved(z == leftOut ? inPlane : MOVE{}, x, y, z + 2);
    }));
  };
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Displacement;
  truth.name = "phantom moved in the plane mm";
  truth.w = grid.w;
  truth.h = grid.h;
  truth.d = grid.d;
  truth.spacing[2] = 2;
  for (int z = 0; z < grid.d; ++z)
    for (int y = 0; y < grid.h; ++y)
      for (int x = 0; x < grid.w; ++x) truth.voxels.push_back(float(moved({}, x, y, z + 2)));
  for (int z = 0; z < grid.d; ++z)
    for (int side : {1, -1}) truth.points.push_back({14 + side * (z % 2 ? 3 : -3), 14 + side * 3, z});
  GRID_TRUTH across = truth;
  truth.sliceBySlice = true;
  // The move at a slice's two points, for the bounds: its turn about the grid's centre and its shift.
  double own = 0;
  for (const auto& p : truth.points) {
    if (p[2] != 0) continue;
    const std::array<double, 3> at = mmFromCentre(p[0], p[1], p[2]);
    const double a = inPlane.degrees * M_PI / 180;
    const double dx = std::cos(a) * at[0] - std::sin(a) * at[1] + inPlane.x - at[0], dy = std::sin(a) * at[0] + std::cos(a) * at[1] + inPlane.y - at[1];
    own += (dx * dx + dy * dy) / 2;
  }
  own = std::sqrt(own);
  EXPECT_LT(MeasureAgainst(truth, *layer(-1)), 0.15);
  for (int leftOut : {0, 5, 9}) {
    SCOPED_TRACE(leftOut);
    const std::unique_ptr<CVol> made = layer(leftOut);
    // As far as its move at least (a block turned by it matches a little farther off, or nowhere
    // within the search's reach in the plane).
    EXPECT_GT(MeasureAgainst(truth, *made), 0.8 * own);
    EXPECT_LE(MeasureAgainst(truth, *made), std::sqrt(6.0 * 6 + 6.0 * 6) + 1e-9);
    // Over every point, the slice left out weighs a tenth.
    EXPECT_LT(MeasureAgainst(across, *made), 0.55 * own);
  }
}

// The voxels a registration or correction writes where its grid reached beyond the moving image's
// hold no structure, whatever stands for them: the void of a real frame (1e60, NaN, an infinity) or
// the largest value of a 16-bit frame. A layer a voxel off with such a strip along its side (cutting
// into the object, up to the blocks about the points beside it) lies a voxel off; read as numbers,
// the strip's 1e60 at the blocks' edges would pull every block beside it away from its match.
TEST(SweepTruths, UndefinedVoxelsHoldNoStructure) {
  const MOVE voxel{1, 0, 0, 0};
  // One time point a voxel off with the strip of its first seven columns; or a series of two, the
  // first at rest, the second so.
  const auto strip = [&](FRMTYPE type, double fill, int times) {
    DIM3D grid = kPhantomGrid;
    grid.t = times;
    return std::unique_ptr<CVol>(fixtureVolume(type, grid, MODALITY_MR, L"strip", [&](int x, int y, int z, int t) {
      if (t == times - 1 && x < 7) return fill;
      return moved(t == times - 1 ? voxel : MOVE{}, x, y, z) * (1 + 0.2 * t);
    }));
  };
  const struct {
    const char* name;
    FRMTYPE type;
    double fill;
  } fills[] = {{"the void value", FRM_REAL, VOID_VALUE},
               {"NaN", FRM_REAL, std::numeric_limits<double>::quiet_NaN()},
               {"an infinity", FRM_REAL, std::numeric_limits<double>::infinity()},
               {"the largest value of a 16-bit frame", FRM_INT, 65535.0}};
  const GRID_TRUTH displacement = phantomTruth(GRID_TRUTH::KIND::Displacement, 1);
  const GRID_TRUTH motion = phantomTruth(GRID_TRUTH::KIND::Motion, 2);
  for (const auto& f : fills) {
    SCOPED_TRACE(f.name);
    const double off = MeasureAgainst(displacement, *strip(f.type, f.fill, 1));
    EXPECT_GE(off, 0.85);
    EXPECT_LE(off, 1.15);
    // The series whose second time point lies a voxel off keeps that voxel of motion.
    const double left = MeasureAgainst(motion, *strip(f.type, f.fill, 2));
    EXPECT_GE(left, 0.85);
    EXPECT_LE(left, 1.15);
  }
}

// A region is measured by its overlap with the known object's mask (1 - Dice).
TEST(SweepTruths, ARegionIsMeasuredByItsOverlap) {
  GRID_TRUTH truth = phantomTruth(GRID_TRUTH::KIND::Region, 1);
  int64_t inside = 0;
  for (float& v : truth.voxels) {
    v = v > 0 ? 1.0f : 0.0f;
    inside += v > 0;
  }
  const int64_t all = int64_t(kPhantomGrid.w) * kPhantomGrid.h * kPhantomGrid.d;
  const auto roi = [](const std::function<bool(int, int, int)>& in) {
    return std::unique_ptr<CVol>(fixtureVolume(FRM_ROI, kPhantomGrid, MODALITY_MR, L"r", [&](int x, int y, int z, int) { return in(x, y, z) ? 1.0 : 0.0; }));
  };
  const auto object = [](int x, int y, int z) { return moved({}, x, y, z) > 0; };
  EXPECT_NEAR(MeasureAgainst(truth, *roi(object)), 0, 1e-12);
  EXPECT_NEAR(MeasureAgainst(truth, *roi([](int, int, int) { return false; })), 1, 1e-12);
  EXPECT_NEAR(MeasureAgainst(truth, *roi([](int, int, int) { return true; })), 1 - 2.0 * double(inside) / double(inside + all), 1e-12);
  // The object's half (x below the centre) overlaps by two thirds.
  int64_t half = 0;
  for (int z = 0; z < kPhantomGrid.d; ++z)
    for (int y = 0; y < kPhantomGrid.h; ++y)
      for (int x = 0; x < 14; ++x) half += object(x, y, z);
  EXPECT_NEAR(MeasureAgainst(truth, *roi([&](int x, int y, int z) { return x < 14 && object(x, y, z); })),
              1 - 2.0 * double(half) / double(half + inside), 1e-12);
  // A label of a label volume (an atlas: the object's half below the centre 2, its other half 3,
  // the air 1) is measured by the voxels of that value alone; a truth of no label takes every voxel
  // but 0.
  const std::unique_ptr<CVol> atlas(fixtureVolume(FRM_INT, kPhantomGrid, MODALITY_MR, L"atlas", [&](int x, int y, int z, int) {
    return !object(x, y, z) ? 1.0 : x < 14 ? 2.0 : 3.0;
  }));
  const struct {
    int label;
    double error;
  } labels[] = {{2, 1 - 2.0 * double(half) / double(half + inside)},
                {3, 1 - 2.0 * double(inside - half) / double(2 * inside - half)},
                {1, 1},
                {0, 1 - 2.0 * double(inside) / double(inside + all)}};
  for (const auto& l : labels) {
    truth.label = l.label;
    EXPECT_NEAR(MeasureAgainst(truth, *atlas), l.error, 1e-12) << "label " << l.label;
  }
  // A volume clipped outside the object holds the object whether its clipped voxels are 0 or
  // undefined (the void value, NaN, an infinity of a real frame; the largest value of a 16-bit
  // frame, which stands for the void there): an undefined voxel is no voxel of the region.
  truth.label = 0;
  const struct {
    FRMTYPE type;
    double clipped;
  } clips[] = {{FRM_REAL, 0.0},
               {FRM_REAL, VOID_VALUE},
               {FRM_REAL, std::numeric_limits<double>::quiet_NaN()},
               {FRM_REAL, std::numeric_limits<double>::infinity()},
               {FRM_INT, 0.0},
               {FRM_INT, 65535.0}};
  for (const auto& c : clips) {
    SCOPED_TRACE(c.clipped);
    const std::unique_ptr<CVol> clipped(fixtureVolume(c.type, kPhantomGrid, MODALITY_MR, L"clipped", [&](int x, int y, int z, int) {
      return object(x, y, z) ? 100.0 + x : c.clipped;
    }));
    EXPECT_NEAR(MeasureAgainst(truth, *clipped), 0, 1e-12);
  }
}

// A region of a series (an object that moves, one region per time point) holds a layer of as many
// time points at every one of them, by its worst time point's overlap; a region of one time point
// keeps the measure of a layer's first.
TEST(SweepTruths, ARegionOfASeriesIsHeldAtEveryTimePoint) {
  // A ball of 4 voxels' radius moving 2 voxels along x and 1 along y a time point.
  const DIM3D grid{20, 18, 10, 4};
  const DIM3D one{grid.w, grid.h, grid.d, 1};
  const auto ball = [](int t, int x, int y, int z) {
    const double dx = x - (5.5 + 2 * t), dy = y - (7.5 + t), dz = z - 4.5;
    return dx * dx + dy * dy + dz * dz <= 16;
  };
  const GRID_TRUTH truth =
      RegionOverTime("moving ball 1-Dice", "series", grid, SPC{1, 1, 1}, [&](int x, int y, int z, int t) { return ball(t, x, y, z); });
  ASSERT_EQ(truth.t, grid.t);
  ASSERT_EQ(truth.voxels.size(), size_t(grid.w) * grid.h * grid.d * grid.t);
  // 1 - Dice of the ball at rest against the ball at time point t, counted here on the grid.
  const auto apart = [&](int t) {
    int64_t a = 0, b = 0, both = 0;
    for (int z = 0; z < grid.d; ++z)
      for (int y = 0; y < grid.h; ++y)
        for (int x = 0; x < grid.w; ++x) {
          a += ball(0, x, y, z);
          b += ball(t, x, y, z);
          both += ball(0, x, y, z) && ball(t, x, y, z);
        }
    return 1 - 2.0 * double(both) / double(a + b);
  };
  ASSERT_GT(apart(grid.t - 1), 0.9);  // the last time point's ball lies clear of the first's
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    FRMTYPE type;
    std::function<double(int, int, int, int)> value;
    double error;
  } cases[] = {
      {"the ROI right at every time point", FRM_ROI, [&](int x, int y, int z, int t) { return ball(t, x, y, z) ? 1.0 : 0.0; }, 0},
      {"the ROI left at the first time point's place", FRM_ROI, [&](int x, int y, int z, int) { return ball(0, x, y, z) ? 1.0 : 0.0; },
       apart(grid.t - 1)},
      {"the ROI right but one time point behind", FRM_ROI,
       [&](int x, int y, int z, int t) { return ball(t == 2 ? 1 : t, x, y, z) ? 1.0 : 0.0; }, apart(1)},
      {"the ROI lost at one time point", FRM_ROI, [&](int x, int y, int z, int t) { return t != 3 && ball(t, x, y, z) ? 1.0 : 0.0; }, 1},
      {"a volume of the object, void about it", FRM_REAL, [&](int x, int y, int z, int t) { return ball(t, x, y, z) ? 100.0 + x : VOID_VALUE; }, 0},
      {"a volume void in the object at one time point", FRM_REAL,
       [&](int x, int y, int z, int t) { return ball(t, x, y, z) ? (t == 2 ? VOID_VALUE : 100.0) : 0.0; }, 1},
      {"a volume undefined in the object at one time point", FRM_REAL,
       [&](int x, int y, int z, int t) { return ball(t, x, y, z) ? (t == 1 ? nan : 100.0) : 0.0; }, 1},
      {"an integer volume whose largest value fills the object at one time point", FRM_INT,
       [&](int x, int y, int z, int t) { return ball(t, x, y, z) ? (t == 3 ? 65535.0 : 100.0) : 0.0; }, 1},
  };
  const GRID_TRUTH atRest = RegionOn("ball at rest 1-Dice", "series", one, SPC{1, 1, 1}, [&](int x, int y, int z) { return ball(0, x, y, z); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<CVol> layer(fixtureVolume(c.type, grid, MODALITY_MR, L"layer", c.value));
    layer->spc = SPC{1, 1, 1};
    ASSERT_TRUE(OnGridOf(truth, *layer));
    EXPECT_NEAR(MeasureAgainst(truth, *layer), c.error, 1e-12);
    // The region of one time point reads the layer's first alone.
    ASSERT_TRUE(OnGridOf(atRest, *layer));
    EXPECT_NEAR(MeasureAgainst(atRest, *layer), 0, 1e-12);
  }
  // A layer of one time point (the ROI as drawn) is not on the series' grid.
  const std::unique_ptr<CVol> drawn(fixtureVolume(FRM_ROI, one, MODALITY_MR, L"drawn", [&](int x, int y, int z, int) { return ball(0, x, y, z) ? 1.0 : 0.0; }));
  drawn->spc = SPC{1, 1, 1};
  EXPECT_FALSE(OnGridOf(truth, *drawn));
  EXPECT_EQ(MeasureAgainst(truth, *drawn), std::numeric_limits<double>::infinity());
  EXPECT_NEAR(MeasureAgainst(atRest, *drawn), 0, 1e-12);
}

// The voxels of a closed form are measured by their largest |difference| from the expected ones
// over the voxels defined in both; a voxel defined in one alone (a void read as 0, a value lost to
// void), another grid or other time points lie infinitely far.
TEST(SweepTruths, ClosedFormValuesAreMeasuredVoxelByVoxel) {
  const DIM3D grid{6, 5, 4, 3};
  // Undefined at one voxel; any value (or none) at another (a resampled voxel beside the border).
  const auto expected = [](int x, int y, int z, int t) {
    if (x == 4 && y == 0 && z == 1) return std::numeric_limits<double>::infinity();
    return x == 1 && y == 2 && z == 3 ? std::nan("") : 10.0 * x + y + 0.5 * z + 100 * t;
  };
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Values;
  truth.name = "form max |difference|";
  truth.w = grid.w;
  truth.h = grid.h;
  truth.d = grid.d;
  truth.t = grid.t;
  truth.spacing[2] = 2;
  for (int t = 0; t < grid.t; ++t)
    for (int z = 0; z < grid.d; ++z)
      for (int y = 0; y < grid.h; ++y)
        for (int x = 0; x < grid.w; ++x) truth.voxels.push_back(float(expected(x, y, z, t)));
  const double inf = std::numeric_limits<double>::infinity();
  const auto real = [&](const std::function<double(int, int, int, int)>& at, DIM3D dims = {6, 5, 4, 3}) {
    return std::unique_ptr<CVol>(fixtureVolume(FRM_REAL, dims, MODALITY_MR, L"made", [&](int x, int y, int z, int t) {
      const double e = at(x, y, z, t);
      return std::isnan(e) ? VOID_VALUE : std::isinf(e) ? 5.0 : e;
    }));
  };
  const struct {
    const char* name;
    std::unique_ptr<CVol> made;
    double error;
  } cases[] = {
      {"the form itself", real([&](int x, int y, int z, int t) {
         const double e = expected(x, y, z, t);
         return std::isinf(e) ? 3.0 : e;
       }),
       0},
      {"the form, void where any value will do", real([&](int x, int y, int z, int t) {
         const double e = expected(x, y, z, t);
         return std::isinf(e) ? std::nan("") : e;
       }),
       0},
      {"a voxel off by 0.25 in the last time point",
       real([&](int x, int y, int z, int t) { return expected(x, y, z, t) + (x == 5 && y == 4 && z == 0 && t == 2 ? 0.25 : 0); }), 0.25},
      {"the undefined voxel read as 0", real([&](int x, int y, int z, int t) {
         const double e = expected(x, y, z, t);
         return std::isnan(e) ? 0.0 : e;
       }),
       inf},
      {"a defined voxel made void",
       real([&](int x, int y, int z, int t) { return x == 0 && y == 0 && z == 0 && t == 1 ? std::nan("") : expected(x, y, z, t); }), inf},
      {"the time points in another order", real([&](int x, int y, int z, int t) { return expected(x, y, z, (t + 1) % 3); }), 200},
      {"one time point of the series", real(expected, {6, 5, 4, 1}), inf},
      {"another grid", real(expected, {5, 6, 4, 3}), inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double error = MeasureAgainst(truth, *c.made);
    if (std::isinf(c.error)) EXPECT_TRUE(std::isinf(error)) << error;
    else EXPECT_NEAR(error, c.error, 1e-6);
  }
  // A principal component's sign is free: where the truth says so, each time point is held by the
  // nearer of the form and its negation, and a component wrong beyond its sign is still wrong.
  const auto negated = [&](int x, int y, int z, int t) { return t == 1 ? -expected(x, y, z, t) : expected(x, y, z, t); };
  const struct {
    const char* name;
    bool signFree;
    std::unique_ptr<CVol> made;
    double error;
  } signs[] = {
      {"a time point negated, its sign bound", false, real(negated), 2 * 155.5},
      {"a time point negated, its sign free", true, real(negated), 0},
      {"the form itself, its sign free", true, real(expected), 0},
      {"a time point negated and a voxel off by 0.25, its sign free", true,
       real([&](int x, int y, int z, int t) { return negated(x, y, z, t) + (x == 2 && y == 1 && z == 1 && t == 1 ? 0.25 : 0); }), 0.25},
      {"a time point halved, its sign free", true,
       real([&](int x, int y, int z, int t) { return t == 1 ? expected(x, y, z, t) / 2 : expected(x, y, z, t); }), 155.5 / 2},
  };
  for (const auto& c : signs) {
    SCOPED_TRACE(c.name);
    truth.signFree = c.signFree;
    EXPECT_NEAR(MeasureAgainst(truth, *c.made), c.error, 1e-6);
  }
  truth.signFree = false;
  // Where the truth knows its time points' times (a file's), the layer's must be them: its voxels
  // right at other times (time points lost, renumbered or out of order) lie infinitely far.
  truth.times = {0, 10, 20};
  const struct {
    const char* name;
    std::vector<double> times;
    bool right;
  } timed[] = {
      {"the file's times", {0, 10, 20}, true},
      {"a millisecond's rounding", {0, 10.0004, 20}, true},
      {"the time points renumbered", {0, 1, 2}, false},
      {"the last time point's time lost", {0, 10, 0}, false},
  };
  for (const auto& c : timed) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<CVol> made = real(expected);
    for (int t = 0; t < made->T(); ++t) made->dyn[t].time = c.times[size_t(t)];
    EXPECT_EQ(std::isinf(MeasureAgainst(truth, *made)), !c.right);
  }
  truth.times.clear();
  // A 16-bit integer frame holds no void: its 0 where the form is undefined is a value.
  truth.voxels.assign(truth.voxels.size(), 7.0f);
  truth.voxels[0] = std::numeric_limits<float>::quiet_NaN();
  const std::unique_ptr<CVol> ints(
      fixtureVolume(FRM_INT, grid, MODALITY_MR, L"ints", [](int x, int y, int z, int t) { return x + y + z + t ? 7.0 : 0.0; }));
  EXPECT_TRUE(std::isinf(MeasureAgainst(truth, *ints)));
}

TEST(SweepTruths, ViewFactsAreHeldFactByFact) {
  const VIEW_FACTS expected = {{"view: zoom", "2.1"}, {"view: left", "-3.5"}, {"series.twk: objects", "set a | polyline b"},
                               {"view: slice", kAnyFact}};
  const struct {
    const char* name;
    VIEW_FACTS actual;
    int differing;
  } cases[] = {
      {"the facts themselves, an open fact at any value",
       {{"view: zoom", "2.1"}, {"view: left", "-3.5"}, {"series.twk: objects", "set a | polyline b"}, {"view: slice", "4"}}, 0},
      {"a zoom within its arithmetic's rounding",
       {{"view: zoom", "2.1000000000000001"}, {"view: left", "-3.5"}, {"series.twk: objects", "set a | polyline b"}, {"view: slice", "0"}}, 0},
      {"the zoom unchanged (the row did nothing)",
       {{"view: zoom", "2"}, {"view: left", "-3.5"}, {"series.twk: objects", "set a | polyline b"}, {"view: slice", "0"}}, 1},
      {"the zoom off in its fifth digit",
       {{"view: zoom", "2.10001"}, {"view: left", "-3.5"}, {"series.twk: objects", "set a | polyline b"}, {"view: slice", "0"}}, 1},
      {"the objects in another order and the scroll moved",
       {{"view: zoom", "2.1"}, {"view: left", "-3"}, {"series.twk: objects", "polyline b | set a"}, {"view: slice", "0"}}, 2},
      {"a fact gone (a document closed) and one more (a view opened)",
       {{"view: zoom", "2.1"}, {"view: left", "-3.5"}, {"view: slice", "0"}, {"other.twk: objects", "set c"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string which;
    EXPECT_EQ(FactsDiffering(expected, c.actual, &which), c.differing) << which;
    EXPECT_EQ(which.empty(), c.differing == 0) << which;
  }
}

// A denoiser's or a correction's output against the clean image its state was made from: the root
// mean square of the differences over the region (the truth's defined voxels), up to an overall gain
// where the truth allows it; an undefined voxel of the region is never a value.
TEST(SweepTruths, CleanImageIsMeasuredByItsRootMeanSquareOverTheRegion) {
  const DIM3D grid{6, 5, 4, 2};
  const auto clean = [](int x, int y, int z, int t) { return 100.0 + 10 * x + 5 * y + 3 * z + 20 * t; };
  const auto inRegion = [](int x, int y, int) { return x >= 1 && x <= 4 && y >= 1; };
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Clean;
  truth.name = "clean image rms";
  truth.w = grid.w;
  truth.h = grid.h;
  truth.d = grid.d;
  truth.t = grid.t;
  truth.spacing[2] = 2;
  double sum = 0, squares = 0;
  int count = 0;
  for (int t = 0; t < grid.t; ++t)
    for (int z = 0; z < grid.d; ++z)
      for (int y = 0; y < grid.h; ++y)
        for (int x = 0; x < grid.w; ++x) {
          const bool in = inRegion(x, y, z);
          truth.voxels.push_back(in ? float(clean(x, y, z, t)) : std::numeric_limits<float>::quiet_NaN());
          if (!in) continue;
          sum += clean(x, y, z, t);
          squares += clean(x, y, z, t) * clean(x, y, z, t);
          ++count;
        }
  const double mean = sum / count, spread = std::sqrt(squares / count - mean * mean), rms = std::sqrt(squares / count);
  const double inf = std::numeric_limits<double>::infinity();
  const auto real = [&](const std::function<double(int, int, int, int)>& at, DIM3D dims = {6, 5, 4, 2}) {
    return std::unique_ptr<CVol>(fixtureVolume(FRM_REAL, dims, MODALITY_MR, L"made", at));
  };
  const struct {
    const char* name;
    std::unique_ptr<CVol> made;
    double plain, upToScale;
  } cases[] = {
      {"the clean image", real(clean), 0, 0},
      {"noise of +-3 in a checkerboard", real([&](int x, int y, int z, int t) { return clean(x, y, z, t) + ((x + y + z + t) % 2 ? 3 : -3); }), 3,
       -1},
      {"a constant at the region's mean", real([&](int, int, int, int) { return mean; }), spread, spread},
      {"the clean image under a gain of 1.5", real([&](int x, int y, int z, int t) { return 1.5 * clean(x, y, z, t); }), 0.5 * rms, 0},
      {"undefined voxels outside the region", real([&](int x, int y, int z, int t) { return inRegion(x, y, z) ? clean(x, y, z, t) : VOID_VALUE; }),
       0, 0},
      {"a voxel of the region undefined",
       real([&](int x, int y, int z, int t) { return x == 2 && y == 2 && z == 1 && t == 1 ? std::nan("") : clean(x, y, z, t); }), inf, inf},
      {"a voxel of the region void",
       real([&](int x, int y, int z, int t) { return x == 4 && y == 4 && z == 3 && t == 0 ? VOID_VALUE : clean(x, y, z, t); }), inf, inf},
      {"one time point of the series", real(clean, {6, 5, 4, 1}), inf, inf},
      {"another grid", real(clean, {5, 6, 4, 2}), inf, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool scaled : {false, true}) {
      truth.upToScale = scaled;
      const double want = scaled ? c.upToScale : c.plain;
      const double error = MeasureAgainst(truth, *c.made);
      if (want < 0) continue;  // the checkerboard's best gain is not 1: measured plain alone
      if (std::isinf(want)) EXPECT_TRUE(std::isinf(error)) << error;
      else EXPECT_NEAR(error, want, 1e-9 * (1 + want)) << (scaled ? "up to scale" : "plain");
    }
  }
}

// A polyline of known nodes (the voxel centres the user clicked) is held by its farthest node, in
// millimetres of the plane's voxels: a click's fraction of a pixel passes, a node a voxel off, the
// nodes in another order, a node more or fewer (a closed contour's repeated first node, the
// rubber-band point) and the nodes on another slice do not.
TEST(SweepTruths, APolylinesNodesAreMeasuredAgainstTheCentresClicked) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Nodes;
  truth.points = {{5, 6, 4}, {10, 6, 4}, {10, 11, 4}};
  const double spacing[2] = {1.0, 2.0};
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<std::array<double, 2>> nodes;
    double error;
    int slice = 4;
  } cases[] = {
      {"on the centres", {{5.5, 6.5}, {10.5, 6.5}, {10.5, 11.5}}, 0},
      {"a fortieth of a voxel off", {{5.525, 6.5}, {10.5, 6.5}, {10.5, 11.5}}, 0.025},
      {"a voxel off along y (2 mm)", {{5.5, 6.5}, {10.5, 7.5}, {10.5, 11.5}}, 2},
      {"on the voxels' corners", {{5, 6}, {10, 6}, {10, 11}}, std::hypot(0.5, 1.0)},
      {"in the other order", {{10.5, 11.5}, {10.5, 6.5}, {5.5, 6.5}}, std::hypot(5.0, 10.0)},
      {"closed, its first node again", {{5.5, 6.5}, {10.5, 6.5}, {10.5, 11.5}, {5.5, 6.5}}, inf},
      {"a node short", {{5.5, 6.5}, {10.5, 6.5}}, inf},
      {"on the next slice", {{5.5, 6.5}, {10.5, 6.5}, {10.5, 11.5}}, inf, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double error = MeasureNodes(truth, c.slice, c.nodes, spacing);
    if (std::isinf(c.error)) EXPECT_EQ(error, c.error);
    else EXPECT_NEAR(error, c.error, 1e-9);
  }
}

// A file's record as the fixtures' writer leaves it: its grid, its times and its voxels read back; a
// record cut short, or declaring times it does not list for each time point, is none.
TEST(SweepTruths, AFilesRecordIsReadAsItWasWritten) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("sweep_truths_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::vector<float> voxels{1, 2, 3, 4, 5, 6, std::nanf(""), 8, 9, 10, 11, 12};
  const auto write = [&](const char* name, const std::string& head, size_t count) {
    std::ofstream out(folder / name, std::ios::binary);
    out << head;
    out.write(reinterpret_cast<const char*>(voxels.data()), std::streamsize(count * sizeof(float)));
    return folder / name;
  };
  GRID_TRUTH truth;
  ASSERT_TRUE(ReadRecordedValues(write("whole.truth", "3 2 1 2 1 1.5 2\n0 12.5\n", 12), &truth));
  EXPECT_EQ(truth.kind, GRID_TRUTH::KIND::Values);
  EXPECT_EQ(truth.w * 10000 + truth.h * 1000 + truth.d * 100 + truth.t, 32102);
  EXPECT_DOUBLE_EQ(truth.spacing[1], 1.5);
  EXPECT_EQ(truth.times, (std::vector<double>{0, 12.5}));
  ASSERT_EQ(truth.voxels.size(), 12u);
  EXPECT_TRUE(std::isnan(truth.voxels[6]));
  EXPECT_EQ(truth.voxels[11], 12.0f);
  ASSERT_TRUE(ReadRecordedValues(write("untimed.truth", "3 2 1 2 1 1 1\n\n", 12), &truth));
  EXPECT_TRUE(truth.times.empty());
  EXPECT_FALSE(ReadRecordedValues(write("short.truth", "3 2 1 2 1 1 1\n\n", 11), &truth));
  EXPECT_FALSE(ReadRecordedValues(write("times.truth", "3 2 1 2 1 1 1\n0\n", 12), &truth));
  EXPECT_FALSE(ReadRecordedValues(folder / "missing.truth", &truth));
  std::filesystem::remove_all(folder);
}

// The vector ROIs a run made against a file's: the largest difference of their bounds and time
// ranges, in order (or in any order where the truth lets it); another count, another label (where
// labels are held) or a bound of no number lie infinitely far.
TEST(SweepTruths, VectorRoisAreHeldToTheFilesBoxes) {
  BOXES_TRUTH truth;
  truth.boxes = {{"lesion", 0, 4, {2, 2, 1, 7, 7, 4}}, {"cyst", 1, 1, {0, 3, 2, 4, 5, 3}}};
  const double inf = std::numeric_limits<double>::infinity();
  const auto with = [&](const std::function<void(std::vector<VECTOR_BOX>&)>& change) {
    std::vector<VECTOR_BOX> made = truth.boxes;
    change(made);
    return made;
  };
  const struct {
    const char* name;
    std::vector<VECTOR_BOX> made;
    bool labels;
    double error;
    bool anyOrder = false;
  } cases[] = {
      {"the file's boxes", truth.boxes, true, 0},
      {"a bound half a voxel off", with([](auto& m) { m[1].box[4] += 0.5; }), true, 0.5},
      {"x and y swapped", with([](auto& m) { std::swap(m[1].box[0], m[1].box[1]); std::swap(m[1].box[3], m[1].box[4]); }), true, 3},
      {"the time range cut to its first point", with([](auto& m) { m[0].t1 = 0; }), true, 4},
      {"one box lost", with([](auto& m) { m.pop_back(); }), true, inf},
      {"the boxes in another order", with([](auto& m) { std::swap(m[0], m[1]); }), true, inf},
      {"the boxes in another order, any order held", with([](auto& m) { std::swap(m[0], m[1]); }), true, 0, true},
      {"one box twice, any order held", with([](auto& m) { m[1] = m[0]; }), false, 3, true},
      {"a bound off in another order", with([](auto& m) { std::swap(m[0], m[1]); m[0].box[0] += 0.25; }), true, 0.25, true},
      {"a label lost", with([](auto& m) { m[1].label = "1"; }), true, inf},
      {"a label not held", with([](auto& m) { m[1].label = "1"; }), false, 0},
      {"a bound of no number", with([](auto& m) { m[0].box[2] = std::nan(""); }), true, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    truth.labels = c.labels;
    truth.anyOrder = c.anyOrder;
    const double error = MeasureBoxes(truth, c.made);
    if (std::isinf(c.error)) EXPECT_TRUE(std::isinf(error)) << error;
    else EXPECT_NEAR(error, c.error, 1e-9);
  }
  // The record as the fixtures' writer leaves it.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("sweep_boxes_" + std::to_string(::getpid()));
  std::ofstream(file) << "lesion 0 4 2.0 2.0 1.0 7.0 7.0 4.0\ncyst 1 1 0 3 2 4 5 3\n";
  BOXES_TRUTH read;
  ASSERT_TRUE(ReadRecordedBoxes(file, &read));
  read.labels = true;
  truth.labels = true;
  truth.anyOrder = false;
  EXPECT_EQ(MeasureBoxes(read, truth.boxes), 0);
  std::ofstream(file) << "lesion 0 4 2.0 2.0\n";
  EXPECT_FALSE(ReadRecordedBoxes(file, &read));
  std::filesystem::remove(file);
}

// A header truth holds the fields a layer's header must have (here every voxel's place in the
// patient) by their largest |difference|; a field left out (NaN) is not held; a layer whose header
// lacks them, or of another grid, lies infinitely far.
TEST(SweepTruths, HeaderFieldsAreMeasuredByTheirLargestDifference) {
  const DIM3D grid{4, 3, 2, 1};
  const auto layer = [&](const double orient[6], DPOINT3D first, double sliceStep) {
    std::unique_ptr<CVol> v(fixtureVolume(FRM_INT, grid, MODALITY_MR, L"placed", [](int, int, int, int) { return 1.0; }));
    v->spc = SPC{1, 2, 3};
    for (int i = 0; i < 6; ++i) v->orient[i] = orient[i];
    for (int z = 0; z < grid.d; ++z) v->imgPos[z] = DPOINT3D{first.x, first.y, first.z + sliceStep * z};
    return v;
  };
  const double axial[6] = {1, 0, 0, 0, 1, 0}, flipped[6] = {1, 0, 0, 0, -1, 0};
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Header;
  truth.name = "placed header |difference|";
  truth.w = grid.w;
  truth.h = grid.h;
  truth.d = grid.d;
  truth.spacing[1] = 2;
  truth.spacing[2] = 3;
  truth.read = PatientPlaces;
  truth.fields = PatientPlaces(*layer(axial, {10, 20, 30}, 3));
  ASSERT_EQ(truth.fields.size(), size_t(4 * 3 * 2 * 3));
  EXPECT_DOUBLE_EQ(truth.fields[3 * (1 + 4 * 2 + 12 * 1) + 1], 20 + 2 * 2);  // voxel (1, 2, 1): y
  EXPECT_DOUBLE_EQ(truth.fields[3 * (1 + 4 * 2 + 12 * 1) + 2], 33);          // and z
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::unique_ptr<CVol> made;
    double error;
  } cases[] = {
      {"the places themselves", layer(axial, {10, 20, 30}, 3), 0},
      {"the first slice 0.5 mm off along x", layer(axial, {10.5, 20, 30}, 3), 0.5},
      {"the columns running the other way", layer(flipped, {10, 20, 30}, 3), 8},
      {"the slices running the other way", layer(axial, {10, 20, 30}, -3), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(OnGridOf(truth, *c.made));
    EXPECT_NEAR(MeasureAgainst(truth, *c.made), c.error, 1e-12);
  }
  // A field left out is not held; a layer without slice positions, or of another grid, is not right.
  const std::unique_ptr<CVol> off = layer(axial, {10, 20, 30}, -3);
  for (size_t i = 3 * 12; i < truth.fields.size(); ++i) truth.fields[i] = std::nan("");
  EXPECT_NEAR(MeasureAgainst(truth, *off), 0, 1e-12);
  pf_free(&off->imgPos);
  EXPECT_EQ(MeasureAgainst(truth, *off), inf);
  const std::unique_ptr<CVol> other(fixtureVolume(FRM_INT, DIM3D{3, 4, 2, 1}, MODALITY_MR, L"other", [](int, int, int, int) { return 1.0; }));
  EXPECT_FALSE(OnGridOf(truth, *other));
  EXPECT_EQ(MeasureAgainst(truth, *other), inf);
}

// A truth taken from a volume as it is stored: the volume itself lies 0 off, every time point of it
// is held, and its undefined voxels stay undefined (a layer defining one lies infinitely far).
TEST(SweepTruths, ATruthOfAVolumeHoldsItsVoxelsAsStored) {
  const DIM3D grid{6, 5, 4, 3};
  const auto value = [](int x, int y, int z, int t) { return 10.0 * x + y + 3 * z + 7 * t; };
  const std::unique_ptr<CVol> made(fixtureVolume(FRM_REAL, grid, MODALITY_MR, L"made", [&](int x, int y, int z, int t) {
    return x == 1 && y == 1 && z == 1 && t == 2 ? VOID_VALUE : value(x, y, z, t);
  }));
  const GRID_TRUTH truth = TruthOfVolume(GRID_TRUTH::KIND::Values, "made max |difference|", *made, "*/made.nii");
  EXPECT_EQ(truth.file, "*/made.nii");
  EXPECT_EQ(truth.t, 3);
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char* what;
    std::function<double(int, int, int, int)> voxel;
    double error;
  } cases[] = {
      {"the volume again", [&](int x, int y, int z, int t) { return x == 1 && y == 1 && z == 1 && t == 2 ? VOID_VALUE : value(x, y, z, t); }, 0},
      {"its last time point 2 higher",
       [&](int x, int y, int z, int t) { return x == 1 && y == 1 && z == 1 && t == 2 ? VOID_VALUE : value(x, y, z, t) + (t == 2 ? 2 : 0); }, 2},
      {"its undefined voxel defined", value, inf},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<CVol> layer(fixtureVolume(FRM_REAL, grid, MODALITY_MR, L"layer", c.voxel));
    EXPECT_DOUBLE_EQ(MeasureAgainst(truth, *layer), c.error) << c.what;
  }
  const std::unique_ptr<CVol> first(fixtureVolume(FRM_REAL, DIM3D{6, 5, 4, 1}, MODALITY_MR, L"first", value));
  EXPECT_EQ(MeasureAgainst(truth, *first), inf) << "one time point of three";
}

// A truth in the patient's space is made on the grid of each layer measured, from every voxel's
// place: a layer on any grid (another size, origin or spacing) that shows the object where it lies
// in the patient is right, one whose object or header lies 2 mm off is 2 mm off.
TEST(SweepTruths, PatientSpaceTruthsAreMadeOnTheLayersOwnGrid) {
  const auto object = [](double x, double y, double z) {
    return 100 * std::sin(x / 4) + 80 * std::cos(y / 5) + 60 * std::sin(z / 6) + 20 * std::sin(x * y / 30);
  };
  // A layer of the grid given (size, spacing, first voxel's place) whose voxel at place p holds the
  // object at p + off; its header placed `headerOff` mm along x from where its voxels were made.
  const auto layer = [&](DIM3D dims, SPC spc, DPOINT3D first, double off, double headerOff) {
    std::unique_ptr<CVol> v(fixtureVolume(FRM_REAL, dims, MODALITY_MR, L"placed", [&](int x, int y, int z, int) {
      return object(first.x + x * spc.x - off, first.y + y * spc.y, first.z + z * spc.z);
    }));
    v->spc = spc;
    const double axial[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) v->orient[i] = axial[i];
    for (int z = 0; z < dims.d; ++z) v->imgPos[z] = DPOINT3D{first.x + headerOff, first.y, first.z + spc.z * z};
    return v;
  };
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Displacement;
  truth.name = "object in the patient mm";
  truth.inPatient = [&](double x, double y, double z, int) { return object(x, y, z); };
  truth.places = {{0, 0, 0}, {2, -2, 2}, {-2, 2, -2}};
  const struct {
    const char* name;
    std::unique_ptr<CVol> made;
    double error;
  } cases[] = {
      {"on the grid it was made on", layer({16, 16, 8, 1}, {1, 1, 2}, {-8, -8, -8}, 0, 0), 0},
      {"on a cropped grid of its own", layer({14, 14, 6, 1}, {1, 1, 2}, {-7, -6, -5}, 0, 0), 0},
      {"at a finer spacing", layer({20, 20, 8, 1}, {0.8, 0.8, 2}, {-8, -8, -8}, 0, 0), 0},
      {"the object 2 mm off along x", layer({14, 14, 6, 1}, {1, 1, 2}, {-7, -6, -5}, 2, 0), 2},
      {"its header 2 mm off along x", layer({14, 14, 6, 1}, {1, 1, 2}, {-7, -6, -5}, 0, 2), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GRID_TRUTH placed = PlacedOn(truth, *c.made);
    ASSERT_TRUE(OnGridOf(placed, *c.made));
    ASSERT_EQ(placed.points.size(), truth.places.size());
    // To the block search's eighth of a voxel, its blocks clipped by the grid's border.
    EXPECT_NEAR(MeasureAgainst(placed, *c.made), c.error, 0.2);
  }
  // The input as given is measured on its own grid.
  const std::unique_ptr<CVol> moved = layer({16, 16, 8, 1}, {1, 1, 2}, {-8, -8, -8}, 2, 0);
  truth.input = moved.get();
  MeasureGiven(&truth);
  EXPECT_NEAR(truth.given, 2, 0.2);
}
