// The command sweep's states for the rows that change an ROI whose voxels are known: the regions
// they must make recorded as Region truths (SweepTruths.h) of the fixture's own ROIs (its ball, 8,
// 8, 4 with half axes of 4, 4 and 2 voxels, and its box), on the runs the sweep makes of them
// already (ROW_TRUE_STATE: the state is the fixture's, nothing of it changed), the ball speckled for
// the salt and pepper removal, the interslice morph given the ROI drawn on slices apart in place of
// the ball, which it left as it was, and the morphology rows held on their users' ROIs.
#include <functional>
#include <string>
#include <vector>

#include "CommandSweep.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "SweepFixtures.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"

namespace twk::sweep {

namespace {

bool inBox(int x, int y, int z) { return x >= 2 && x < 7 && y >= 9 && y < 14 && z >= 2 && z < 6; }

bool onGrid(int x, int y, int z) { return x >= 0 && y >= 0 && z >= 0 && x < kGrid.w && y < kGrid.h && z < kGrid.d; }

// Whether the region holds the voxel and its six face neighbours (those on the grid): what a peel by
// one voxel keeps (the voxels farther than a voxel from the region's outside; the grid's border is
// no outside). `all` false: whether it holds the voxel or one of them (what a growth by one voxel makes).
bool crossIn(const std::function<bool(int, int, int)>& in, int x, int y, int z, bool all) {
  static const int step[7][3] = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const auto& s : step) {
    const int a = x + s[0], b = y + s[1], c = z + s[2];
    if (!onGrid(a, b, c)) continue;
    if (in(a, b, c) != all) return !all;
  }
  return all;
}

// The fixture's ROIs as the rows should leave them, recorded on the active document (the series'):
// its ball and box each peeled and grown by one voxel (the Euclidean ball of a voxel's radius, its
// six face neighbours), each alone (the voxels a clip by it keeps), and the ball as the label map of
// the marked ROIs (the ball alone) labels it.
bool fixtureRoisKnown(VARIANT_CONTEXT& c) {
  CDrawSet* set = ActiveSet(c.docs);
  if (!set || !set->GetDocument()) return false;
  const CVol* grid = nullptr;
  for (int i = 0; i < set->NumLayers(); ++i)
    if (const CVol* v = set->GetLayerVol(i); v && v->frame && v->IsROI() && v->W() == kGrid.w && v->H() == kGrid.h && v->D() == kGrid.d)
      grid = v;
  // A state no user has of another grid (a voxel, a slice) is the fixture's as the edge makes it:
  // nothing of it is known here, and no truth holds a run there.
  if (!grid) return FixtureEdge() != EDGE::None;
  const std::string document = set->GetDocument()->GetTitle().toUtf8();
  const std::function<bool(int, int, int)> ball = inBall, box = inBox;
  RecordGridTruth(RegionOn("ball 1-Dice", document, *grid, ball));
  RecordGridTruth(RegionOn("box 1-Dice", document, *grid, box));
  // The ball with the boxes of the set's vector ROIs burnt in (a box's voxel i spans [i, i + 1)).
  std::vector<DRECT3D> boxes;
  for (const CDrawObj* o : set->GetDocument()->objects)
    if (const auto* s = o && o->kind == DRAWOBJ_SET ? static_cast<const CDrawSet*>(o) : nullptr; s && s->IsVectorRoi() && s->vroi->owner == set)
      boxes.push_back(DRECT3D{s->vroi->x0, s->vroi->y0, s->vroi->z0, s->vroi->x1, s->vroi->y1, s->vroi->z1});
  RecordGridTruth(RegionOn("ball and the vector ROIs' boxes 1-Dice", document, *grid, [ball, boxes](int x, int y, int z) {
    for (const DRECT3D& b : boxes)
      if (x >= b.x0 && x + 1 <= b.x1 && y >= b.y0 && y + 1 <= b.y1 && z >= b.z0 && z + 1 <= b.z1) return true;
    return ball(x, y, z);
  }));
  // The label map of the marked ROIs (the ball alone): the ball's voxels its label, 1.
  GRID_TRUTH label = RegionOn("ball's label 1-Dice", document, *grid, ball);
  label.label = 1;
  RecordGridTruth(std::move(label));
  RecordGridTruth(RegionOn("ball peeled by a voxel 1-Dice", document, *grid,
                           [ball](int x, int y, int z) { return crossIn(ball, x, y, z, true); }));
  RecordGridTruth(RegionOn("ball grown by a voxel 1-Dice", document, *grid,
                           [ball](int x, int y, int z) { return crossIn(ball, x, y, z, false); }));
  RecordGridTruth(RegionOn("box peeled by a voxel 1-Dice", document, *grid,
                           [box](int x, int y, int z) { return crossIn(box, x, y, z, true); }));
  RecordGridTruth(RegionOn("box grown by a voxel 1-Dice", document, *grid,
                           [box](int x, int y, int z) { return crossIn(box, x, y, z, false); }));
  return true;
}

// The fixture's ball as a rough drawing leaves it, active: three specks of one voxel apart from it
// and two pinholes of one voxel inside it. The salt and pepper removal, by its defaults, drops the
// pieces of fewer than four voxels of each slice (6-connected) and fills the holes of fewer than four:
// the ball's slices 3 to 5 are what it leaves (its poles, one voxel on slices 2 and 6, are such
// pieces too).
bool speckledBall(VARIANT_CONTEXT& c) {
  const auto speck = [](int x, int y, int z) { return (x == 2 && y == 2 && z == 4) || (x == 13 && y == 3 && z == 3) || (x == 3 && y == 13 && z == 5); };
  const auto pinhole = [](int x, int y, int z) { return (x == 8 && y == 8 && z == 4) || (x == 7 && y == 9 && z == 3); };
  CDrawVol* roi = fixtureLayer(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"speckled_ball", [=](int x, int y, int z, int) {
    return (inBall(x, y, z) && !pinhole(x, y, z)) || speck(x, y, z) ? 1.0 : 0.0;
  }));
  const CVol* vol = roi->vol;
  if (!AddLayer(c.docs, roi, true)) return false;
  const CDrawSet* set = ActiveSet(c.docs);
  if (!set || set->GetActiveVol() != vol || !set->GetDocument()) return false;
  RecordGridTruth(RegionOn("ball's slices of four voxels or more 1-Dice", set->GetDocument()->GetTitle().toUtf8(), *vol,
                           [](int x, int y, int z) { return z >= 3 && z <= 5 && inBall(x, y, z); }, vol));
  return true;
}

// Two alike closed rings about (8, 8) drawn on slices 1 and 6 (voxels 2 to 3 from the centre),
// active: each filled is the disc of radius 3, and the morph between alike discs is that disc on
// every slice between.
bool ringsOnSlicesApart(VARIANT_CONTEXT& c) {
  const auto r2 = [](int x, int y) { return (x - 8) * (x - 8) + (y - 8) * (y - 8); };
  CDrawVol* roi = fixtureLayer(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"drawn_rings", [r2](int x, int y, int z, int) {
    return (z == 1 || z == 6) && r2(x, y) >= 4 && r2(x, y) <= 9 ? 1.0 : 0.0;
  }));
  const CVol* vol = roi->vol;
  if (!AddLayer(c.docs, roi, true)) return false;
  const CDrawSet* set = ActiveSet(c.docs);
  if (!set || set->GetActiveVol() != vol || !set->GetDocument()) return false;
  RecordGridTruth(RegionOn("drawn rings filled and morphed 1-Dice", set->GetDocument()->GetTitle().toUtf8(), *vol,
                           [r2](int x, int y, int z) { return z >= 1 && z <= 6 && r2(x, y) <= 9; }, vol));
  return true;
}

// A label map of the fixture's ROIs, active: the ball's voxels 1, the box's outside the ball 2, the
// rest 0. Its regions split off are the ball and the box less the ball.
bool labelMapOfBallAndBox(VARIANT_CONTEXT& c) {
  CDrawVol* map = fixtureLayer(fixtureVolume(FRM_INT, kGrid, MODALITY_MR, L"labels.nii", [](int x, int y, int z, int) {
    return inBall(x, y, z) ? 1.0 : inBox(x, y, z) ? 2.0 : 0.0;
  }));
  const CVol* vol = map->vol;
  if (!AddLayer(c.docs, map, true)) return false;
  const CDrawSet* set = ActiveSet(c.docs);
  if (!set || set->GetActiveVol() != vol || !set->GetDocument()) return false;
  const std::string document = set->GetDocument()->GetTitle().toUtf8();
  RecordGridTruth(RegionOn("ball 1-Dice", document, *vol, inBall));
  RecordGridTruth(RegionOn("box less the ball 1-Dice", document, *vol, [](int x, int y, int z) { return inBox(x, y, z) && !inBall(x, y, z); }));
  return true;
}

const bool registered = RegisterVariants({
    {
        {"the fixture's ROIs' regions known", [](const std::string&, VARIANT_CONTEXT& c) { return fixtureRoisKnown(c); }},
        {"the ball speckled with pinholes", [](const std::string&, VARIANT_CONTEXT& c) { return speckledBall(c); }},
        {"rings drawn on slices apart", [](const std::string&, VARIANT_CONTEXT& c) { return ringsOnSlicesApart(c); }},
        {"a label map of the ball and the box active", [](const std::string&, VARIANT_CONTEXT& c) { return labelMapOfBallAndBox(c); }},
    },
    {},
    {},
    {},
    {},
    {
        // The rows that change the fixture's ROIs, held on the runs they make there.
        {"ROI > Morphology > Peel (all timepoints)", FIXTURE::One, "the fixture's ROIs' regions known"},
        {"ROI > Morphology > Grow (all timepoints)", FIXTURE::One, "the fixture's ROIs' regions known"},
        {"ROI > Clip Volume By ROI", FIXTURE::One, "the fixture's ROIs' regions known"},
        {"ROI > Make Convex 2D", FIXTURE::One, "the fixture's ROIs' regions known"},
        {"ROI > Create LabelMap from ROIs", FIXTURE::One, "the fixture's ROIs' regions known"},
        {"Vector > Rasterize All VROIs", FIXTURE::One, "the fixture's ROIs' regions known"},
        {"ROI > Extract ROIs from LabelMap", FIXTURE::One, "a label map of the ball and the box active"},
        {"ROI > Remove \"Salt and Pepper\" artefacts", FIXTURE::One, "the ball speckled with pinholes"},
        // The morph between drawn slices on two alike discs five slices apart (on the ball it left
        // the ball as it was).
        {"ROI > Morphology > FLEXR Morph ROI", FIXTURE::One, "ROI drawn on slices apart"},
        // The rows whose users' ROIs (SweepVariantsSettings.cpp) hold what they change, held there
        // in place of the fixture's ball, on which a row that made something else would not be
        // run on them.
        {"ROI > Fill 2D Contours", FIXTURE::One, "ROI of parts with holes"},
        {"ROI > Morphology > Close broken contours and fill 2D", FIXTURE::One, "ROI of parts with holes & typed: Close max distance = 3 | 1"},
        {"ROI > Morphology > Max Connected Component 2D", FIXTURE::One, "ROI of parts with holes"},
        {"ROI > Morphology > Max Connected Component 3D", FIXTURE::One, "ROI of parts with holes"},
        {"ROI > Clear ROI slices > Clear ROI outside [Z0,Z1]", FIXTURE::One, "ROI of parts with holes & typed: Specify interval [Z0,Z1] = 2 | 5"},
        {"ROI > Clear ROI slices > Clear ROI inside [Z0,Z1]", FIXTURE::One, "ROI of parts with holes & typed: Specify interval [Z0,Z1] = 2 | 5"},
        {"ROI > Morphology > Extract Holes 3D", FIXTURE::One, "hollow ROI"},
        {"ROI > Connected Component by Seed ", FIXTURE::One, "ROI of two parts, a seed in one"},
        {"ROI > Morphology > Morph Convex", FIXTURE::One, "ROI drawn on slices apart"},
        {"ROI > Morphology > Fill 2D Contours and Morph Arc", FIXTURE::One, "rings drawn on slices apart"},
        {"ROI > Morphology > Fill 2D Contours and Morph Convex", FIXTURE::One, "rings drawn on slices apart"},
    },
});

}  // namespace

}  // namespace twk::sweep
