// The command sweep's states of known motion and placement (SweepStates.h, SweepTruths.h): a series
// of the head (SweepHead.h) that moves from time point to time point by known rigid motions, in
// three dimensions or in the plane of its slices, for the motion corrections; two documents of one
// head whose DICOM geometry (orientation and image positions) places the moving one, for the
// registrations by tags; the head moved (or warped) with the transform file (or flow field) that
// brings it back, for the rows that apply such files. Each state records what its documents would
// show at rest, and the rows are held to bring them back (SweepJudge.cpp, kHeldToTruths). They run
// in place of the fixtures on which the rows' work shows nothing (ROW_TRUE_STATE): the series of
// the fixture does not move, the documents of the two-document fixture lie on one grid, and the
// fixture's transform file and flow field move no voxel.
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "SweepFixtures.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "registration/Transform.h"
#include "registration/TransformFiles.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

// The series' time points: the first at rest, the others turned (degrees) and shifted (voxels) as
// a patient moves between acquisitions, by up to 2 mm and 3 degrees (`far`: twice that, for the
// deformable corrections, whose fields settle within a slice); in the plane, the same without the
// motion across it.
std::vector<PLACEMENT> motion(bool inPlane, bool far = false) {
  const double moves[5][6] = {{0, 0, 0, 0, 0, 0},
                              {1.5, -1, 0.5, 2, 0, 2},
                              {-1, 2, -0.5, 0, -2, -1},
                              {2, 1, 0.5, -2, 0, -3},
                              {-1.5, -1.5, 0, 0, 2, 2}};
  std::vector<PLACEMENT> out;
  const double k = far ? 2 : 1;
  for (const auto& m : moves) {
    PLACEMENT p;
    p.shift[0] = k * m[0];
    p.shift[1] = k * m[1];
    p.shift[2] = inPlane ? 0 : k * m[2];
    p.angles[0] = inPlane ? 0 : k * m[3];
    p.angles[1] = inPlane ? 0 : k * m[4];
    p.angles[2] = k * m[5];
    out.push_back(p);
  }
  return out;
}

// A document beside the fixture's of a series of the head moving, in the contrast asked (a PET's
// uptake rises), with the correction's target ROI where asked (the head and the air about it: a
// correction that keeps only the voxels of its target keeps the head's); its truth the series at
// rest.
struct MOVING_SERIES {
  bool inPlane = false;
  bool far = false;
  CONTRAST contrast = CONTRAST::T1;
  bool mask = false;
  double maskRadius = 1.25;  // of the head's: the head and the air about it; 0.8 the brain
};

bool movingSeries(VARIANT_CONTEXT& c, const MOVING_SERIES& m) {
  const std::vector<PLACEMENT> places = motion(m.inPlane, m.far);
  const CONTRAST contrast = m.contrast;
  const auto gain = [contrast](int t) { return contrast == CONTRAST::PET ? 0.5 + 0.25 * t : 1 + 0.2 * t; };
  CDrawVol* series = movingHeadSeries(contrast == CONTRAST::PET ? L"pet_moving.nii" : L"moving.nii", contrast, places,
                                      contrast == CONTRAST::PET ? FRM_REAL : FRM_INT, gain);
  std::vector<CDrawVol*> layers{series};
  if (m.mask) layers.push_back(headRoi(m.maskRadius < 1 ? L"brain mask" : L"head mask", m.maskRadius));
  CDrawDoc* doc = usersDocument(c, L"motion.twk", layers, {}, false);
  if (!besideFixture(c, doc)) return false;
  // The series is the set's active layer (the ROI beside it is the correction's target).
  doc->GetActiveSet()->SetActive(0);
  const char* name = m.inPlane ? "head series moving in the plane mm" : m.far ? "head series moving far mm" : "head series moving mm";
  RecordGridTruth(headMotionTruth(name, "motion.twk", contrast, int(places.size()), series->vol, gain));
  return true;
}

// Where a moving head is placed on its grid: turned 3 degrees about x and 4 about z, shifted 2, -1
// and 1 voxels.
PLACEMENT placed() {
  PLACEMENT p;
  p.shift[0] = 2;
  p.shift[1] = -1;
  p.shift[2] = 1;
  p.angles[0] = 3;
  p.angles[2] = 4;
  return p;
}

// Two documents of one head placed by their DICOM geometry: the target at rest (its rows along x,
// its columns along y, slices along z); the moving one's voxels show the head turned and shifted,
// and its orientation and image positions say where its grid lies in the patient, so that the head
// lies where the target's does. `centred`: the head is turned alone, and the image positions place
// the grid at a scanner's other origin (40, -25 and 30 mm away): only the orientations with the
// centres put together bring it back.
bool placedByTags(VARIANT_CONTEXT& c, bool centred) {
  closeFixtureDocuments(c);
  PLACEMENT place = placed();
  if (centred) place.shift[0] = place.shift[1] = place.shift[2] = 0;
  CDrawVol* fixedLayer = headLayer(L"fixed_t1.nii", CONTRAST::T1);
  CDrawVol* movingLayer = headLayer(L"moving_t1.nii", CONTRAST::T1, place);
  placeByTags(movingLayer->vol, place, restCentre(fixedLayer->vol),
              centred ? std::array<double, 3>{40, -25, 30} : std::array<double, 3>{0, 0, 0});
  CDrawDoc* fixed = usersDocument(c, L"fixed.twk", {fixedLayer}, {}, true);
  CDrawDoc* other = usersDocument(c, L"moving.twk", {movingLayer}, {}, false);
  if (!onlyDocuments(c, {fixed, other})) return false;
  RecordGridTruth(headDisplacementTruth(centred ? "head centred by its tags mm" : "head placed by its tags mm", "fixed.twk",
                                        CONTRAST::T1, movingLayer->vol));
  return true;
}

// The rodent study of the PET, CT and atlas recipes (the three documents they need): the CT at rest
// with its landmarks (and the user's layer and landmark in a set of their own); the PET series
// acquired on a grid placed by its tags (the head turned and shifted in its voxels, its geometry
// placing it where the CT's is); the atlas, its template and its region moved rigidly, its landmarks
// moved with them. Into CT space the PET comes by its tags and the atlas's region by the landmarks;
// into PET space the CT and the atlas's region come as the PET's grid shows the head.
bool rodentStudy(VARIANT_CONTEXT& c) {
  closeFixtureDocuments(c);
  // A study of one voxel has nothing to move: its documents lie at rest (the recipes, which take the
  // landmarks away once they registered, make an empty layer of a voxel moved off its grid).
  const bool oneVoxel = FixtureEdge() == EDGE::OneVoxel;
  PLACEMENT petPlace;
  petPlace.shift[0] = oneVoxel ? 0 : -1;
  petPlace.shift[1] = oneVoxel ? 0 : 2;
  petPlace.angles[2] = oneVoxel ? 0 : -3;
  const PLACEMENT atlasPlace = oneVoxel ? PLACEMENT() : placed();
  CDrawVol* ct = headLayer(L"ct.nii", CONTRAST::CT);
  CDrawVol* pet = movingHeadSeries(L"pet.nii", CONTRAST::PET, std::vector<PLACEMENT>(3, petPlace), FRM_REAL);
  placeByTags(pet->vol, petPlace, restCentre(ct->vol));
  CDrawVol* atlasImage = headLayer(L"mouse_atlas.nii", CONTRAST::T1, atlasPlace);
  CDrawDoc* ctDoc = usersDocument(c, L"ct.twk", {ct}, headLandmarks(), true);
  CDrawDoc* petDoc = usersDocument(c, L"pet.twk", {pet}, {}, false);
  CDrawDoc* atlas = usersDocument(c, L"mouse_atlas.twk", {atlasImage, headRoi(L"atlas", 0.8, atlasPlace)}, headLandmarks(atlasPlace), false);
  if (!onlyDocuments(c, {ctDoc, petDoc, atlas})) return false;
  RecordGridTruth(headDisplacementTruth("PET placed by its tags mm", "ct.twk", CONTRAST::PET, pet->vol));
  RecordGridTruth(headRegionTruth("atlas region 1-Dice", "ct.twk", 0.8));
  RecordGridTruth(headDisplacementTruth("CT on the PET's grid mm", "pet.twk", CONTRAST::CT, ct->vol, petPlace));
  RecordGridTruth(headRegionTruth("atlas region on the PET's grid 1-Dice", "pet.twk", 0.8, petPlace));
  return true;
}

// The head moved and the file that brings it back, written into a folder of the worker's (taken
// away after the run) for the state's user to choose: a transform file (".vtf": the affine matrix
// from the voxel indices of the head at rest to those of the moved head, the turn and shift of
// placed()) or a flow field (".fff": per voxel of the head at rest, the offset to the voxel of the
// warped head that shows it). The document of the moved head is active beside the fixture's; the
// document the row makes of it is named after its layer, and is held to show the head at rest.
bool movedWithItsFile(VARIANT_CONTEXT& c, bool flow) {
  PLACEMENT place = placed();
  if (flow) {
    place = PLACEMENT();
    place.warp = 5;
  }
  CDrawVol* moved = headLayer(L"moved_head.nii", CONTRAST::T1, place);
  if (!besideFixture(c, usersDocument(c, L"moved_head.twk", {moved}, {}, false))) return false;
  const fs::path folder = c.root / "transform_files";
  std::error_code error;
  fs::create_directories(folder, error);
  c.madeFolders.push_back(folder);
  const DIM3D grid = headGrid();
  const SPC spacing{1, 1, 2};
  // Where the moved head shows the point of the head at rest at the voxel (voxel indices).
  const auto source = [&place](double x, double y, double z) { return toIndex(place.target(fromCentre(x, y, z))); };
  bool written = false;
  if (flow) {
    std::vector<DPOINT3D> field;
    for (int z = 0; z < grid.d; ++z)
      for (int y = 0; y < grid.h; ++y)
        for (int x = 0; x < grid.w; ++x) {
          const std::array<double, 3> at = source(x, y, z);
          field.push_back(DPOINT3D{at[0] - x, at[1] - y, at[2] - z});
        }
    written = VA_SaveFlowField(CString::fromUtf8((folder / "moved_head.fff").string()), &grid, &spacing, &grid, &spacing,
                               field.data(), false);
  } else {
    // The rigid map is affine: its columns are where the unit steps go, its translation where the
    // origin goes.
    const std::array<double, 3> o = source(0, 0, 0), ex = source(1, 0, 0), ey = source(0, 1, 0), ez = source(0, 0, 1);
    double m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 3; ++i) {
      m[4 * i + 0] = ex[size_t(i)] - o[size_t(i)];
      m[4 * i + 1] = ey[size_t(i)] - o[size_t(i)];
      m[4 * i + 2] = ez[size_t(i)] - o[size_t(i)];
      m[4 * i + 3] = o[size_t(i)];
    }
    written = VTF_Save(CString::fromUtf8((folder / "moved_head.vtf").string()), VA_TRANSFORM_RIGID, &grid, &spacing, &grid,
                       &spacing, m, false);
  }
  if (!written) return false;
  RecordGridTruth(headDisplacementTruth(flow ? "head warped back by its flow field mm" : "head moved back by its transform file mm",
                                        "moved_head", CONTRAST::T1, moved->vol));
  return true;
}

// A series of a ball that moves by whole voxels from time point to time point (1 mm voxels, 20 x 20
// x 16, four time points: up to 3 voxels along x and 1 along y and across the slices), with the ROI of
// the ball drawn on the first time point beside it, for the rows that carry an ROI through the time
// points. The ball (radius 6, signal 200) holds a smaller brighter one off its centre (radius 2,
// signal 320) and a texture of +-30: the menu's correction matches the time points within the ROI
// alone (its surroundings void, not grown), which finds nothing in a flat ball, and nothing in a
// ball of radius 5, whose inside holds no whole block of its search (it left that ROI unmoved). The
// tissue about it (60, a texture of +-40) moves with it, as a patient's body does. Recorded: the
// ball at each time point, a Region truth of the series.
const DIM3D kBallSeriesGrid{20, 20, 16, 4};
constexpr int kBallMoves[4][3] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 1}};

bool inMovingBall(int x, int y, int z, int t) {
  const double dx = x - (7.5 + kBallMoves[t][0]), dy = y - (8.5 + kBallMoves[t][1]), dz = z - (7.0 + kBallMoves[t][2]);
  return dx * dx + dy * dy + dz * dz <= 36;
}

double ballSeriesSignal(int x, int y, int z, int t) {
  const double dx = x - (7.5 + kBallMoves[t][0]), dy = y - (8.5 + kBallMoves[t][1]), dz = z - (7.0 + kBallMoves[t][2]);
  if (dx * dx + dy * dy + dz * dz > 36) return 60 + 25 * std::sin(0.9 * dx) * std::cos(0.7 * dy) + 15 * std::sin(1.1 * dz + 0.3 * dx);
  const double ix = dx - 2, iy = dy + 1.5;
  return (ix * ix + iy * iy + dz * dz <= 4 ? 320 : 200) + 30 * std::sin(1.2 * dx + 0.4 * dz) * std::cos(0.8 * dy - 0.5 * dz);
}

// A volume of the grid on 1 mm voxels (its slices 1 mm apart).
CVol* ballSeriesVolume(FRMTYPE type, DIM3D grid, const wchar_t* name, const std::function<double(int, int, int, int)>& value) {
  CVol* vol = fixtureVolume(type, grid, MODALITY_MR, name, value);
  vol->spc.z = 1.0;
  for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z /= 2.0;
  return vol;
}

bool movingBallSeries(VARIANT_CONTEXT& c) {
  const DIM3D grid = kBallSeriesGrid;
  CDrawVol* series = fixtureLayer(ballSeriesVolume(FRM_INT, grid, L"moving_ball.nii", ballSeriesSignal));
  const DIM3D one{grid.w, grid.h, grid.d, 1};
  CDrawVol* roi = fixtureLayer(ballSeriesVolume(FRM_ROI, one, L"ball_roi", [](int x, int y, int z, int) {
    return inMovingBall(x, y, z, 0) ? 1.0 : 0.0;
  }));
  CDrawDoc* doc = usersDocument(c, L"moving_ball.twk", {series, roi}, {}, false);
  if (!besideFixture(c, doc)) return false;
  // The series is the set's active layer, the ROI (of the first time point) marked beside it.
  doc->GetActiveSet()->SetActive(0);
  RecordGridTruth(RegionOverTime("moving ball 1-Dice", "moving_ball.twk", grid, SPC{1.0, 1.0, 1.0},
                                 inMovingBall));
  return true;
}

const bool registered = RegisterVariants({
    {
        {"series of a moving head", [](const std::string&, VARIANT_CONTEXT& c) { return movingSeries(c, {}); }},
        {"series of a head moving in the plane",
         [](const std::string&, VARIANT_CONTEXT& c) { return movingSeries(c, {true, false, CONTRAST::T1, false}); }},
        {"series of a head moving far with its mask",
         [](const std::string&, VARIANT_CONTEXT& c) { return movingSeries(c, {false, true, CONTRAST::T1, true}); }},
        {"series of a moving head with its brain mask",
         [](const std::string&, VARIANT_CONTEXT& c) { return movingSeries(c, {false, false, CONTRAST::T1, true, 0.8}); }},
        {"PET series of a moving head with its mask",
         [](const std::string&, VARIANT_CONTEXT& c) { return movingSeries(c, {false, false, CONTRAST::PET, true}); }},
        {"two documents of one head placed by their tags", [](const std::string&, VARIANT_CONTEXT& c) { return placedByTags(c, false); }},
        {"two documents of one head centred by their tags", [](const std::string&, VARIANT_CONTEXT& c) { return placedByTags(c, true); }},
        {"rodent PET, CT and atlas placed apart", [](const std::string&, VARIANT_CONTEXT& c) { return rodentStudy(c); }},
        {"head moved with its transform file", [](const std::string&, VARIANT_CONTEXT& c) { return movedWithItsFile(c, false); }},
        {"head warped with its flow field", [](const std::string&, VARIANT_CONTEXT& c) { return movedWithItsFile(c, true); }},
        {"series of a moving ball with its ROI at the first time point", [](const std::string&, VARIANT_CONTEXT& c) { return movingBallSeries(c); }},
    },
    {},
    {},
    {},
    {},
    {
        // The registrations of two documents: the fixture's two lie on one grid.
        {"Register > Cross Correlation  with AutoFocus", FIXTURE::Two, "two documents of one head"},
        {"Register > Signal Difference with AutoFocus", FIXTURE::Two, "two documents of one head"},
        {"Register > Mutual Info with AutoFocus", FIXTURE::Two, "two documents of one head in T1 and T2"},
        {"Register > Slice-by-slice with Autofocus", FIXTURE::Two, "two documents of one head moved in the plane"},
        {"Register > FLEXR 3D  : Large Deformation 3D Registration", FIXTURE::Two, "two documents of one head"},
        {"Register > Landmark registration", FIXTURE::Two, "two documents of one head"},
        {"Register > Landmark registration + Voxel similarity", FIXTURE::Two, "two documents of one head"},
        {"Register > Using Orientation\\Position tags", FIXTURE::Two, "two documents of one head placed by their tags"},
        {"Register > Using Orientation tags with Centering", FIXTURE::Two, "two documents of one head centred by their tags"},
        {"Workflows > Monkey > Register Monkey brain", FIXTURE::Two, "two documents of one head"},
        {"Workflows > Rodent > Register Mouse head to MRI Brain Atlas", FIXTURE::Two, "two documents of one head"},
        {"Workflows > Brain MR > Register Single Modality", FIXTURE::Two, "two documents of one head"},
        {"Workflows > Brain MR > Register Postmortem volume", FIXTURE::Two, "two documents of one head"},
        {"Workflows > Brain MR > Register Multi Modality", FIXTURE::Two, "two documents of one head in T1 and T2"},
        {"Workflows > PALVEN2D > Register Slice A", FIXTURE::Two, "two documents of a small head"},
        {"Workflows > PALVEN2D > Register Slice B", FIXTURE::Two, "two documents of a small head"},
        // The rodent recipes: the fixture's study lies on one grid with the same landmarks.
        {"Workflows > Rodent > Register PET-CT-Atlas using landmarks to CT space", FIXTURE::Study, "rodent PET, CT and atlas placed apart"},
        {"Workflows > Rodent > Register PET-CT-Atlas using landmarks to PET space", FIXTURE::Study, "rodent PET, CT and atlas placed apart"},
        // The transform files: the fixture's file moves no voxel.
        {"Transform > Affine Transform using VTF file ", FIXTURE::One,
         "head moved with its transform file & file chosen: transform_files/moved_head.vtf"},
        {"Transform > Flow Field Transform using FFF file", FIXTURE::One,
         "head warped with its flow field & file chosen: transform_files/moved_head.fff"},
        // The ROI carried through the time points: the fixture's series does not move.
        {"Register > FLEXR MCSEG : ROI segmenation", FIXTURE::One, "series of a moving ball with its ROI at the first time point"},
        // The motion corrections: the fixture's series does not move.
        {"Register > AutoFocus Motion Correction (4D)", FIXTURE::One, "series of a moving head"},
        {"Register > FLEXR MC : Large Deformation 4D Motion Correction", FIXTURE::One, "series of a head moving far with its mask"},
        {"Workflows > Renal Multilice > Register 4D with MI", FIXTURE::One, "series of a moving head"},
        {"Workflows > Renal Multilice > Register 4D with URAL", FIXTURE::One, "series of a moving head"},
        {"Workflows > Rodent > Register 4D using MI", FIXTURE::One, "series of a moving head"},
        {"Workflows > Rodent > Register 4D using URAL", FIXTURE::One, "series of a moving head"},
        // The FLEXR corrections of the knee, the neck and the breast take the target ROI beside the series.
        {"Workflows > Knee T1rho modelling > FLEXR3D Motion Correction (Large Elastic Deformation)", FIXTURE::One,
         "series of a head moving far with its mask"},
        {"Workflows > Neck Registration > Neck Motion Correction (FLEXR-MC)", FIXTURE::One, "series of a head moving far with its mask"},
        {"Workflows > Neck Mutlumodality Project > DWI Motion Correction", FIXTURE::One, "series of a moving head"},
        {"Workflows > Breast BPE map analysis > Motion Correction", FIXTURE::One, "series of a head moving far with its mask"},
        {"Workflows > PALVEN3D > Register Kidney (3D+time)", FIXTURE::One, "series of a moving head"},
        {"Workflows > PALVEN3D > Register Kidney (Comparison only) > Register Kidney with Mutual Info (Ensemble)", FIXTURE::One,
         "series of a moving head"},
        {"Workflows > PALVEN3D > Register Kidney (Comparison only) > Register Kidney with Mutual Info (Radial)", FIXTURE::One,
         "series of a moving head"},
        // The corrections within each slice's plane (the IVIM kidney's searches no shift across the slices).
        {"Workflows > IVIM - Kidney > Register", FIXTURE::One, "series of a head moving in the plane"},
        {"Workflows > PALVEN3D > Register Kidney (2D+time) ", FIXTURE::One, "series of a head moving in the plane"},
        {"Workflows > Renal Multilice > Motion correction in-slice (MI)", FIXTURE::One, "series of a head moving in the plane"},
        {"Workflows > Renal Multilice > Motion correction in-slice (URAL)", FIXTURE::One, "series of a head moving in the plane"},
        // The corrections within a brain mask.
        {"Workflows > Brain FDG-DCE > MR motion correction (requires brain mask)", FIXTURE::One, "series of a moving head with its brain mask"},
        {"Workflows > Brain FDG-DCE > PET - motion correction using BrainMask", FIXTURE::One, "PET series of a moving head with its mask"},
    },
});

// The moving heads' series have a small twin (SweepHead.h): the typed values of their rows go there.
const bool smallTwins = RegisterVariants({.smallTwins = {
    "series of a moving head",
    "series of a head moving in the plane",
    "series of a head moving far with its mask",
    "series of a moving head with its brain mask",
    "PET series of a moving head with its mask",
}});

}  // namespace

}  // namespace twk::sweep
