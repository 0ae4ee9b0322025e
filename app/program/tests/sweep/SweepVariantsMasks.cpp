// The command sweep's states of known objects for the mask and segmentation rows (SweepStates.h,
// SweepTruths.h): the head of SweepHead.h, whose brain (within the skull) and body (the head within
// its scalp's outside) are known, in the contrast and the form each row's users give it: an MR
// volume, a head CT, a PET series with the brain atlas on its grid, a diffusion series over b-values.
// Each state records the head's regions as Region truths of its document, and the rows are held by
// their masks' overlap with them (SweepJudge.cpp, kHeldToRegions). They run in place of the
// one-document fixture, whose ramp holds signal in every voxel, so that a mask of the body or the
// brain is the whole grid there. Beside them, balls of known sizes and signals in air for the
// threshold, connected-component and chamber rows, and their probability maps for the atlas made of
// such maps.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "Vol.h"

namespace twk::sweep {

namespace {

// The head's regions as fractions of its radius: the brain within the skull, the body within the
// scalp's outside. The brain masks' head has a skull of a fifth of its radius (2.2 to 2.5 mm) where
// SweepHead.h's is a tenth (1.1 mm, thinner than a voxel's diagonal, so that a growth from the brain
// steps over it into the scalp): its brain is SweepHead.h's shrunk to 0.7 of the head's radius.
constexpr double kBrain = 0.8;
constexpr double kThickSkullBrain = 0.7;
constexpr double kBody = 1.0;

// The skull of a state's head: SweepHead.h's (a tenth of the radius); thick (the brain masks'); or
// none, the scalp's tissue in its place (the neck of the diffusion series, whose body mask's users
// image soft tissue with no dark shell under the skin).
enum class SKULL { Thin, Thick, None };

// The head's signal at a point (mm from its centre); with a thick skull, the brain within 0.7 of the
// radius (SweepHead.h's brain shrunk into it), the skull out to 0.9, the scalp beyond.
double headSignal(double x, double y, double z, CONTRAST contrast, SKULL skull) {
  const double r = headRadius(x, y, z);
  if (skull == SKULL::Thin || r > 0.9) return head(x, y, z, contrast);  // the scalp and the air
  if (skull == SKULL::None) {
    if (r <= kBrain) return head(x, y, z, contrast);
    const double k = 0.95 / r;  // the scalp's signal along the same direction
    return head(x * k, y * k, z * k, contrast);
  }
  if (r > kThickSkullBrain) {
    const double k = 0.85 / r;  // the skull's signal along the same direction
    return head(x * k, y * k, z * k, contrast);
  }
  const double k = kBrain / kThickSkullBrain;
  return head(x * k, y * k, z * k, contrast);
}

// The grid of a state's head: the head grid (slices of 2 mm), or with `iso` as many slices of 1 mm
// as the grid is wide (the brain masks' heads, as their users have them on 1 mm volumes), so that
// the skull lies between the brain and the scalp as thick across the slices as in their plane.
DIM3D maskGrid(bool iso, int times) {
  DIM3D grid = headGrid();
  if (iso) grid.d = grid.w;
  grid.t = times;
  return grid;
}
double sliceMm(bool iso) { return iso ? 1.0 : 2.0; }

// The point (mm from the head's centre) a voxel of the grid shows.
struct AT {
  double x, y, z;
};
AT pointOf(const DIM3D& grid, bool iso, int x, int y, int z) {
  return {x - (grid.w - 1) / 2.0, y - (grid.h - 1) / 2.0, sliceMm(iso) * (z - (grid.d - 1) / 2.0)};
}

// The head's voxels on the grid in the contrast, time point t scaled by gain(t); with `still` air,
// the air holds 0 (a scanner's background cut to zero, as the magnitude images of the body masks'
// users hold it) instead of the head's faint noise. A CT holds its integers as they load: Hounsfield
// units + 1024.
CDrawVol* maskHead(const wchar_t* name, CONTRAST contrast, int times, FRMTYPE type, bool still, bool iso,
                   const std::function<double(int)>& gain, SKULL skull = SKULL::Thin) {
  const DIM3D grid = maskGrid(iso, times);
  const int modality = contrast == CONTRAST::CT ? MODALITY_CT : contrast == CONTRAST::PET ? MODALITY_PET : MODALITY_MR;
  const double offset = contrast == CONTRAST::CT ? 1024 : 0;
  CVol* vol = fixtureVolume(type, grid, modality, name, [=](int x, int y, int z, int t) {
    const AT p = pointOf(grid, iso, x, y, z);
    if (still && headRadius(p.x, p.y, p.z) > 1) return 0.0;
    return (headSignal(p.x, p.y, p.z, contrast, skull) + offset) * gain(t);
  });
  if (iso) {
    vol->spc.z = 1.0;
    for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z /= 2.0;
  }
  return fixtureLayer(vol);
}

const auto kSteady = [](int) { return 1.0; };

// The head's region within the fraction of its radius as a Region truth of the document, on the grid;
// with a margin (mm), the body and the margin about it (its half axes that much longer).
GRID_TRUTH regionTruth(const std::string& name, const std::string& document, double fraction, bool iso, double margin = 0) {
  const DIM3D grid = maskGrid(iso, 1);
  return RegionOn(name, document, grid, SPC{1, 1, sliceMm(iso)}, [&](int x, int y, int z) {
    const AT p = pointOf(grid, iso, x, y, z);
    if (margin <= 0) return headRadius(p.x, p.y, p.z) <= fraction;
    const double a = 0.8 * grid.w / 2 + margin, b = 0.9 * grid.w / 2 + margin;
    return p.x * p.x / (a * a) + p.y * p.y / (b * b) + p.z * p.z / (a * a) <= 1;
  });
}

// Records the head's brain and body as Region truths of the document.
void recordRegions(const std::string& document, bool iso) {
  RecordGridTruth(regionTruth("brain 1-Dice", document, iso ? kThickSkullBrain : kBrain, iso));
  RecordGridTruth(regionTruth("body 1-Dice", document, kBody, iso));
}

// The MR head (T1 on 1 mm voxels, its air still) in a document of its own beside the fixture's.
bool mrHead(VARIANT_CONTEXT& c) {
  if (!besideFixture(c, usersDocument(c, L"head_mr.twk", {maskHead(L"head_t1.nii", CONTRAST::T1, 1, FRM_INT, true, true, kSteady, SKULL::Thick)}, {},
                                      false)))
    return false;
  recordRegions("head_mr.twk", true);
  return true;
}

// The head CT (its integers Hounsfield units + 1024, the air's noise about 24).
bool ctHead(VARIANT_CONTEXT& c) {
  if (!besideFixture(c, usersDocument(c, L"head_ct.twk", {maskHead(L"head_ct.nii", CONTRAST::CT, 1, FRM_INT, false, false, kSteady)}, {},
                                      false)))
    return false;
  recordRegions("head_ct.twk", false);
  return true;
}

// A dynamic PET series of the head on 1 mm voxels (its uptake rising over three time points); with
// `atlas`, the brain atlas on its grid beside it (an integer label volume, marked), the series active.
bool petHead(VARIANT_CONTEXT& c, bool atlas) {
  std::vector<CDrawVol*> layers{maskHead(L"head_pet.nii", CONTRAST::PET, 3, FRM_REAL, false, true, [](int t) { return 0.5 + 0.25 * t; },
                                         SKULL::Thick)};
  if (atlas) {
    const DIM3D grid = maskGrid(true, 1);
    CVol* labels = fixtureVolume(FRM_INT, grid, MODALITY_MR, L"brain atlas", [grid](int x, int y, int z, int) {
      const AT p = pointOf(grid, true, x, y, z);
      return headRadius(p.x, p.y, p.z) <= kThickSkullBrain ? 1.0 : 0.0;
    });
    labels->spc.z = 1.0;
    for (int z = 0; z < labels->D(); ++z) labels->imgPos[z].z /= 2.0;
    layers.push_back(fixtureLayer(labels));
  }
  CDrawDoc* doc = usersDocument(c, L"head_pet.twk", layers, {}, false);
  if (!besideFixture(c, doc)) return false;
  doc->GetActiveSet()->SetActive(0);
  recordRegions("head_pet.twk", true);
  return true;
}

// A diffusion series of the head over b-values 0, 200 and 800 s/mm2 (T2 contrast, the signal
// decaying with an apparent diffusion coefficient of 0.001 mm2/s), its air still, its scalp on its
// brain with no skull between (a neck's soft tissue). Beside the body, the body with the 3 mm its
// growth adds about it (the registration target its users make of it).
bool dwiHead(VARIANT_CONTEXT& c) {
  const std::vector<double> b{0, 200, 800};
  CDrawVol* dwi = maskHead(L"head_dwi.nii", CONTRAST::T2, int(b.size()), FRM_INT, true, false,
                           [b](int t) { return std::exp(-0.001 * b[size_t(t)]); }, SKULL::None);
  if (dwi->vol->dyn)
    for (int t = 0; t < dwi->vol->T(); ++t) dwi->vol->dyn[t].bValue = b[size_t(t)];
  if (!besideFixture(c, usersDocument(c, L"head_dwi.twk", {dwi}, {}, false))) return false;
  recordRegions("head_dwi.twk", false);
  RecordGridTruth(regionTruth("body and 3 mm about it 1-Dice", "head_dwi.twk", kBody, false, 3.0));
  return true;
}

// Balls of known sizes and signals with air between them, for the threshold and connected-component
// rows: on the one-document fixture, whose ramp holds signal in every voxel and whose ROI is one ball,
// a threshold takes the whole grid and a split into components parts nothing. On a grid of 32 x 24
// x 16 voxels of 1 mm: the largest ball dim, the middle one brightest, the smallest between, each
// three voxels of air or more from the others; in the order a scan of slices, rows and columns meets
// them, the largest first, then the middle, then the smallest. Two balls that touch at a neck
// (their centres 9 voxels apart, radii 6 and 4: a neck of about 2 voxels' radius), on 28 x 20 x 16,
// for the split of the components the eye perceives.
struct BALL {
  const char* truth;  // the Region truth of the ball alone
  double x, y, z, r;  // voxels
  double signal;
};
const DIM3D kBallsGrid{32, 24, 16, 1};
const std::vector<BALL> kBallsApart = {
    {"largest ball 1-Dice", 8, 11, 8, 6, 100},
    {"middle ball 1-Dice", 21, 8, 7, 4.5, 300},
    {"smallest ball 1-Dice", 22, 18, 9, 3, 200},
};
const DIM3D kTouchingGrid{28, 20, 16, 1};
const std::vector<BALL> kBallsTouching = {
    {"larger touching ball 1-Dice", 9, 10, 8, 6, 150},
    {"smaller touching ball 1-Dice", 18, 10, 8, 4, 150},
};

// The ball a voxel lies in, or -1: where two balls overlap, the one on its side of the plane through
// the circle where their surfaces meet (the nearer by the power of the point, |p - c|^2 - r^2), the
// part a split at their neck gives each.
int ballAt(const std::vector<BALL>& balls, int x, int y, int z) {
  int at = -1;
  double least = 0;
  for (size_t i = 0; i < balls.size(); ++i) {
    const BALL& b = balls[i];
    const double power = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + (z - b.z) * (z - b.z) - b.r * b.r;
    if (power <= 0 && (at < 0 || power < least)) {
      at = int(i);
      least = power;
    }
  }
  return at;
}

// A volume on the grid of 1 mm voxels (its slices as fixtureVolume places them, 1 mm apart).
CVol* isoVolume(FRMTYPE type, const DIM3D& grid, const wchar_t* name, const std::function<double(int, int, int)>& value) {
  CVol* vol = fixtureVolume(type, grid, MODALITY_MR, name, [value](int x, int y, int z, int) { return value(x, y, z); });
  vol->spc.z = 1.0;
  for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z /= 2.0;
  return vol;
}

// The voxels of the grid (1 mm voxels) where inside holds as a Region truth of the document.
GRID_TRUTH regionOf(const std::string& name, const std::string& document, const DIM3D& grid,
                    const std::function<bool(int, int, int)>& inside) {
  return RegionOn(name, document, grid, SPC{1.0, 1.0, 1.0}, inside);
}

// A document of the balls: their image (each ball its signal, the air 0), and with `roi` the ROI of
// the balls beside it, active; each ball recorded as a Region truth, and, of the balls apart, their
// union and the brighter two (above 150, between the smallest's and the largest's signals).
bool ballsDocument(VARIANT_CONTEXT& c, const wchar_t* title, const DIM3D& grid, const std::vector<BALL>& balls, bool roi) {
  const auto inside = [&balls](int x, int y, int z) { return ballAt(balls, x, y, z); };
  std::vector<CDrawVol*> layers{fixtureLayer(isoVolume(FRM_INT, grid, L"balls.nii", [&balls, inside](int x, int y, int z) {
    const int at = inside(x, y, z);
    return at < 0 ? 0.0 : balls[size_t(at)].signal;
  }))};
  if (roi)
    layers.push_back(fixtureLayer(
        isoVolume(FRM_ROI, grid, L"balls_roi", [inside](int x, int y, int z) { return inside(x, y, z) >= 0 ? 1.0 : 0.0; })));
  CDrawDoc* doc = usersDocument(c, title, layers, {}, false);
  if (!besideFixture(c, doc)) return false;
  if (roi) doc->GetActiveSet()->SetActive(1);
  const std::string document = CString(title).toUtf8();
  for (size_t i = 0; i < balls.size(); ++i)
    RecordGridTruth(regionOf(balls[i].truth, document, grid, [inside, i](int x, int y, int z) { return inside(x, y, z) == int(i); }));
  if (&balls == &kBallsApart) {
    RecordGridTruth(regionOf("balls 1-Dice", document, grid, [inside](int x, int y, int z) { return inside(x, y, z) >= 0; }));
    RecordGridTruth(regionOf("brighter balls 1-Dice", document, grid, [&balls, inside](int x, int y, int z) {
      const int at = inside(x, y, z);
      return at >= 0 && balls[size_t(at)].signal > 150;
    }));
  }
  return true;
}

// Probability maps of the balls apart, for the combination of maps into an atlas: one real map per
// ball (in the balls' order), highest at its centre (1) and falling to a half at its surface, 0
// outside it; each ball recorded as a Region truth of the label the atlas gives its map (the map's
// place among the maps, from 1).
bool probabilityMapsOfBalls(VARIANT_CONTEXT& c) {
  const std::vector<BALL>& balls = kBallsApart;
  std::vector<CDrawVol*> maps;
  static const wchar_t* const names[] = {L"largest_ball_p.nii", L"middle_ball_p.nii", L"smallest_ball_p.nii"};
  for (size_t i = 0; i < balls.size(); ++i)
    maps.push_back(fixtureLayer(isoVolume(FRM_REAL, kBallsGrid, names[i], [&balls, i](int x, int y, int z) {
      if (ballAt(balls, x, y, z) != int(i)) return 0.0;
      const BALL& b = balls[i];
      const double r2 = ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + (z - b.z) * (z - b.z)) / (b.r * b.r);
      return 1 - 0.5 * r2;
    })));
  CDrawDoc* doc = usersDocument(c, L"ball_maps.twk", maps, {}, false);
  if (!besideFixture(c, doc)) return false;
  static const char* const truths[] = {"largest ball's label 1-Dice", "middle ball's label 1-Dice", "smallest ball's label 1-Dice"};
  for (size_t i = 0; i < balls.size(); ++i) {
    GRID_TRUTH truth = regionOf(truths[i], "ball_maps.twk", kBallsGrid, [&balls, i](int x, int y, int z) { return ballAt(balls, x, y, z) == int(i); });
    truth.label = int(i) + 1;
    RecordGridTruth(std::move(truth));
  }
  return true;
}

// The balls apart on a dim field (10: the volume's own field of view, every voxel of it signal),
// for the rows that make a new grid of it: the padding typed (3 mm, three voxels a side, filled with
// 0) and another resolution typed (2 mm). Each ball is recorded as a Region truth of its signal (a
// label) on the grid the row must make, where it must lie there: padded, three voxels on along each
// axis, the field of view the box the pad surrounds; at 2 mm, where the grids' centres meet, each
// voxel of the coarse grid halfway between two of the fine one along each axis, linearly sampled the
// mean of its eight, so that its signal is the ball's where all eight lie in the ball (a mean with the
// field's 10 is no ball's signal).
enum class NEW_GRID { Padded, Coarser };
constexpr double kField = 10;
constexpr int kPad = 3;

bool ballsInAField(VARIANT_CONTEXT& c, NEW_GRID made) {
  const std::vector<BALL>& balls = kBallsApart;
  const DIM3D grid = kBallsGrid;
  const auto signal = [&balls](int x, int y, int z) {
    const int at = ballAt(balls, x, y, z);
    return at < 0 ? kField : balls[size_t(at)].signal;
  };
  if (!besideFixture(c, usersDocument(c, L"field.twk", {fixtureLayer(isoVolume(FRM_INT, grid, L"field.nii", signal))}, {}, false)))
    return false;
  static const char* const padNames[] = {"largest ball padded 1-Dice", "middle ball padded 1-Dice", "smallest ball padded 1-Dice"};
  static const char* const coarseNames[] = {"largest ball at 2 mm 1-Dice", "middle ball at 2 mm 1-Dice", "smallest ball at 2 mm 1-Dice"};
  for (size_t i = 0; i < balls.size(); ++i) {
    const int label = int(balls[i].signal);
    GRID_TRUTH truth;
    if (made == NEW_GRID::Padded) {
      const DIM3D padded{grid.w + 2 * kPad, grid.h + 2 * kPad, grid.d + 2 * kPad, 1};
      truth = regionOf(padNames[i], "field_pad", padded, [&](int x, int y, int z) {
        return ballAt(balls, x - kPad, y - kPad, z - kPad) == int(i);
      });
    } else {
      const DIM3D coarse{grid.w / 2, grid.h / 2, grid.d / 2, 1};
      truth = regionOf(coarseNames[i], "field", coarse, [&](int x, int y, int z) {
        for (int k = 0; k < 8; ++k)
          if (ballAt(balls, 2 * x + (k & 1), 2 * y + (k >> 1 & 1), 2 * z + (k >> 2 & 1)) != int(i)) return false;
        return true;
      });
      truth.spacing[0] = truth.spacing[1] = truth.spacing[2] = 2;
    }
    truth.label = label;
    RecordGridTruth(std::move(truth));
  }
  if (made == NEW_GRID::Padded) {
    const DIM3D padded{grid.w + 2 * kPad, grid.h + 2 * kPad, grid.d + 2 * kPad, 1};
    RecordGridTruth(regionOf("field of view within its pad 1-Dice", "field_pad", padded, [&grid](int x, int y, int z) {
      return x >= kPad && x < grid.w + kPad && y >= kPad && y < grid.h + kPad && z >= kPad && z < grid.d + kPad;
    }));
  }
  return true;
}

// The balls apart as a real volume whose values hold fractions no integer layer holds, for the
// conversion of real voxels to integers: the largest ball 100.5 (a half, which rounds up), the middle
// 299.7, the smallest 199.4 and the air 0.6. Each ball is recorded as a Region truth of the integer
// it rounds to, to the nearest with halves up (101, 300 and 199), on the real volume's grid; a
// conversion that cut the fractions off, rounded halves to even or rounded up leaves one empty.
bool realBalls(VARIANT_CONTEXT& c) {
  const std::vector<BALL>& balls = kBallsApart;
  static const double fractions[] = {100.5, 299.7, 199.4};
  constexpr double kAir = 0.6;
  const auto value = [&balls](int x, int y, int z) {
    const int at = ballAt(balls, x, y, z);
    return at < 0 ? kAir : fractions[at];
  };
  if (!besideFixture(c, usersDocument(c, L"real_balls.twk", {fixtureLayer(isoVolume(FRM_REAL, kBallsGrid, L"real_balls.nii", value))},
                                      {}, false)))
    return false;
  static const char* const truths[] = {"largest ball rounded 1-Dice", "middle ball rounded 1-Dice", "smallest ball rounded 1-Dice"};
  static const int rounded[] = {101, 300, 199};
  for (int i = 0; i < 3; ++i) {
    GRID_TRUTH truth = regionOf(truths[i], "real_balls.twk", kBallsGrid, [&balls, i](int x, int y, int z) { return ballAt(balls, x, y, z) == i; });
    truth.label = rounded[i];
    RecordGridTruth(std::move(truth));
  }
  return true;
}

const bool registered = RegisterVariants({
    {
        {"MR head of known brain and body", [](const std::string&, VARIANT_CONTEXT& c) { return mrHead(c); }},
        {"CT head of known brain and body", [](const std::string&, VARIANT_CONTEXT& c) { return ctHead(c); }},
        {"PET series of a head of known brain", [](const std::string&, VARIANT_CONTEXT& c) { return petHead(c, false); }},
        {"PET series of a head of known brain with its atlas", [](const std::string&, VARIANT_CONTEXT& c) { return petHead(c, true); }},
        {"diffusion series of a head of known body", [](const std::string&, VARIANT_CONTEXT& c) { return dwiHead(c); }},
        {"balls apart of known sizes and signals",
         [](const std::string&, VARIANT_CONTEXT& c) { return ballsDocument(c, L"balls.twk", kBallsGrid, kBallsApart, false); }},
        {"balls apart with their ROI",
         [](const std::string&, VARIANT_CONTEXT& c) { return ballsDocument(c, L"balls.twk", kBallsGrid, kBallsApart, true); }},
        {"real balls apart of fractional values", [](const std::string&, VARIANT_CONTEXT& c) { return realBalls(c); }},
        {"balls apart in a field to pad", [](const std::string&, VARIANT_CONTEXT& c) { return ballsInAField(c, NEW_GRID::Padded); }},
        {"balls apart in a field to resample", [](const std::string&, VARIANT_CONTEXT& c) { return ballsInAField(c, NEW_GRID::Coarser); }},
        {"two balls touching at a neck with their ROI",
         [](const std::string&, VARIANT_CONTEXT& c) { return ballsDocument(c, L"touching_balls.twk", kTouchingGrid, kBallsTouching, true); }},
        {"probability maps of balls apart", [](const std::string&, VARIANT_CONTEXT& c) { return probabilityMapsOfBalls(c); }},
    },
    {},
    {},
    {},
    {},
    {
        // The brain masks of an MR head.
        {"Workflows > Brain MR > Brain EdgeWave\\N3", FIXTURE::One, "MR head of known brain and body"},
        {"Workflows > Brain FDG-DCE > MR - Brain mask (axial)", FIXTURE::One, "MR head of known brain and body"},
        // The body masks.
        {"Segment > Detect Body Mask", FIXTURE::One, "MR head of known brain and body"},
        {"Workflows > Neck Mutlumodality Project > GRASP: Body Segmentation", FIXTURE::One, "MR head of known brain and body"},
        {"Workflows > Neck Mutlumodality Project > CT Whole Body Segmentation", FIXTURE::One, "CT head of known brain and body"},
        {"Workflows > Neck Mutlumodality Project > DWI Body Segmentation", FIXTURE::One, "diffusion series of a head of known body"},
        // The abdominal CT's whole fat and body (on the study's CT, which holds no fat, the fat is
        // empty beside the body).
        {"Workflows > CT Abdominal Segmentation > Segment Whole Fat mask", FIXTURE::One, "abdominal CT"},
        // The PET's brain mask and its motion-correction target.
        {"Workflows > Brain FDG-DCE > PET - generate BrainMask", FIXTURE::One, "PET series of a head of known brain"},
        {"Workflows > Brain FDG-DCE > PET- Generate Motion Correction Mask using Brain Atlas", FIXTURE::One,
         "PET series of a head of known brain with its atlas"},
        // The thresholds of the balls' image: the interval typed holds the smallest ball's signal
        // alone; the signal-to-gradient ratio, every voxel of signal.
        {"ROI > Threshold to ROI by Signal interval", FIXTURE::One,
         "balls apart of known sizes and signals & typed: Specify signal range = 150 | 250"},
        {"ROI > Threshold to ROI by Signal-to-Gradient ratio", FIXTURE::One, "balls apart of known sizes and signals"},
        // The ROI of the balls parted: into its components, its two largest, and by the threshold
        // typed between the largest ball's signal and the others'.
        {"ROI > Morphology > Extract Connected Components", FIXTURE::One, "balls apart with their ROI"},
        {"Segment > EdgeWave with N largest Connected Components", FIXTURE::One,
         "balls apart with their ROI & typed: Number of largest regions to extract = 2"},
        {"ROI > Split ROI with Threshold > using initial Threshold", FIXTURE::One, "balls apart with their ROI & typed: Threshold = 150"},
        // The chambers of the ROI of the balls: the two largest, as the count typed asks (the necks
        // between them are air).
        {"Workflows > Brain MR > Detect largest chambers", FIXTURE::One, "balls apart with their ROI & typed: Number of chambers = 2"},
        // The balls' probability maps combined into an atlas of their labels.
        {"System > Test > Combine Probablility Maps to Atlas", FIXTURE::One, "probability maps of balls apart"},
        // The balls in their field padded by the 3 mm typed, and resampled to the 2 mm typed (the
        // fixture's states answer the volume's own: the series again, bit for bit).
        {"Volume > Pad ", FIXTURE::One, "balls apart in a field to pad & typed: Pad size (mm) = 3"},
        {"Transform > Change resolution", FIXTURE::One, "balls apart in a field to resample & typed: Specify Valid Resolution = 2 | 2 | 2"},
        // The real balls' fractions rounded to integers (the study's real volume holds the CT's
        // integers, which the conversion gives back as they were).
        {"Volume > Volume Type Conversion > Real to Integer", FIXTURE::Study, "real balls apart of fractional values"},
        // The two balls that touch parted at their neck.
        {"ROI > Morphology > Unclump perceived Connected Components to Layers", FIXTURE::One,
         "two balls touching at a neck with their ROI"},
    },
});

}  // namespace

// The threshold, split, seeded-growth, competition and spot rows on objects of known places, in
// place of the one-document fixture, whose ramp holds signal in every voxel and whose ROI is one
// ball: the balls apart with their ROI (the histogram splits and the band of the ROI's mean), the
// balls apart with a seed box in the middle ball (the seeded growth), the two balls touching at a
// neck with two ROIs that overlap about the neck (the competition of ROIs), and small spots brighter
// and darker than a flat field (the spot detectors).
namespace {

// The balls apart with their ROI active, each ball's signal falling by a tenth from its centre to its
// surface (100 to 90, 300 to 270, 200 to 180: the histogram's modes apart, each of some width, as a
// bimodal fit of the histogram takes them; on three spikes of one bin each the sweep's runs of its
// fit took twice as long), and as truths the brighter balls and the largest ball with the air (the voxels
// below the brighter balls' signals on the whole grid).
bool ballsWithTheAir(VARIANT_CONTEXT& c) {
  const std::vector<BALL>& balls = kBallsApart;
  const auto signal = [&balls](int x, int y, int z) {
    const int at = ballAt(balls, x, y, z);
    if (at < 0) return 0.0;
    const BALL& b = balls[size_t(at)];
    const double r2 = ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + (z - b.z) * (z - b.z)) / (b.r * b.r);
    return std::round(b.signal * (1 - 0.1 * r2));
  };
  std::vector<CDrawVol*> layers{
      fixtureLayer(isoVolume(FRM_INT, kBallsGrid, L"balls.nii", signal)),
      fixtureLayer(isoVolume(FRM_ROI, kBallsGrid, L"balls_roi", [&balls](int x, int y, int z) { return ballAt(balls, x, y, z) >= 0 ? 1.0 : 0.0; }))};
  CDrawDoc* doc = usersDocument(c, L"balls.twk", layers, {}, false);
  if (!besideFixture(c, doc)) return false;
  doc->GetActiveSet()->SetActive(1);
  RecordGridTruth(regionOf("brighter balls 1-Dice", "balls.twk", kBallsGrid, [&balls](int x, int y, int z) {
    const int at = ballAt(balls, x, y, z);
    return at >= 0 && balls[size_t(at)].signal > 150;
  }));
  RecordGridTruth(regionOf("largest ball and the air 1-Dice", "balls.twk", kBallsGrid, [&balls](int x, int y, int z) {
    const int at = ballAt(balls, x, y, z);
    return at < 0 || balls[size_t(at)].signal < 150;
  }));
  return true;
}

// The balls apart (their image alone) with a seed box inside the middle ball (voxels 19 to 22, 6 to
// 9 and 5 to 8 of its 4.5 voxels' radius about 21, 8, 7), selected.
bool ballsWithASeed(VARIANT_CONTEXT& c) {
  const auto signal = [](int x, int y, int z) {
    const int at = ballAt(kBallsApart, x, y, z);
    return at < 0 ? 0.0 : kBallsApart[size_t(at)].signal;
  };
  CDrawDoc* doc = usersDocument(c, L"seeded_balls.twk", {fixtureLayer(isoVolume(FRM_INT, kBallsGrid, L"balls.nii", signal))},
                                {{{19, 6, 5, 23, 10, 9}, "seed"}}, false);
  if (!doc) return false;
  for (CDrawObj* obj : doc->objects)
    if (obj && obj->Kind() == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi()) doc->SetSelection({obj});
  if (!besideFixture(c, doc)) return false;
  for (size_t i = 0; i < kBallsApart.size(); ++i)
    RecordGridTruth(regionOf(kBallsApart[i].truth, "seeded_balls.twk", kBallsGrid,
                             [i](int x, int y, int z) { return ballAt(kBallsApart, x, y, z) == int(i); }));
  return true;
}

// The two balls touching at a neck (the plane where their surfaces meet at x = 14.6) with two ROIs,
// both marked, that share the balls between them and overlap about the neck: the balls at x <= 16
// and at x >= 13. A competition of the two from the voxels each holds alone parts the shared slab
// near its middle, each ball to its ROI.
bool touchingBallsInTwoRois(VARIANT_CONTEXT& c) {
  const std::vector<BALL>& balls = kBallsTouching;
  const auto inside = [&balls](int x, int y, int z) { return ballAt(balls, x, y, z) >= 0; };
  std::vector<CDrawVol*> layers{
      fixtureLayer(isoVolume(FRM_INT, kTouchingGrid, L"balls.nii",
                             [&balls](int x, int y, int z) { return ballAt(balls, x, y, z) < 0 ? 0.0 : balls[size_t(ballAt(balls, x, y, z))].signal; })),
      fixtureLayer(isoVolume(FRM_ROI, kTouchingGrid, L"left_part", [inside](int x, int y, int z) { return inside(x, y, z) && x <= 16 ? 1.0 : 0.0; })),
      fixtureLayer(isoVolume(FRM_ROI, kTouchingGrid, L"right_part", [inside](int x, int y, int z) { return inside(x, y, z) && x >= 13 ? 1.0 : 0.0; }))};
  CDrawDoc* doc = usersDocument(c, L"touching_balls.twk", layers, {}, false);
  if (!besideFixture(c, doc)) return false;
  doc->GetActiveSet()->SetActive(1);
  for (size_t i = 0; i < balls.size(); ++i)
    RecordGridTruth(regionOf(balls[i].truth, "touching_balls.twk", kTouchingGrid,
                             [&balls, i](int x, int y, int z) { return ballAt(balls, x, y, z) == int(i); }));
  return true;
}

// Small spots in a flat field of 100 on 24 x 24 x 6 voxels of 1 mm: each a square of 2 x 2 voxels in
// one slice (the detectors' start values take spots of up to 8 voxels: the scaled Laplacian of a
// cross of five reaches 9), the bright ones 170, the dark ones 30, five voxels or more apart; the
// bright spots and the dark spots each a Region truth.
struct SPOT {
  int x, y, z;
  bool bright;
};
const DIM3D kSpotsGrid{24, 24, 6, 1};
const SPOT kSpots[] = {{6, 6, 2, true}, {17, 7, 3, true}, {7, 17, 3, true}, {17, 17, 2, false}, {12, 12, 4, false}};

// The spot a voxel lies in (its square, from its corner x, y on), or nullptr.
const SPOT* spotAt(int x, int y, int z) {
  for (const SPOT& s : kSpots)
    if (z == s.z && x >= s.x && x <= s.x + 1 && y >= s.y && y <= s.y + 1) return &s;
  return nullptr;
}

bool spotsInAField(VARIANT_CONTEXT& c) {
  const auto signal = [](int x, int y, int z) {
    const SPOT* s = spotAt(x, y, z);
    return s ? (s->bright ? 170.0 : 30.0) : 100.0;
  };
  if (!besideFixture(c, usersDocument(c, L"spots.twk", {fixtureLayer(isoVolume(FRM_INT, kSpotsGrid, L"spots.nii", signal))}, {}, false)))
    return false;
  RecordGridTruth(regionOf("bright spots 1-Dice", "spots.twk", kSpotsGrid, [](int x, int y, int z) {
    const SPOT* s = spotAt(x, y, z);
    return s && s->bright;
  }));
  RecordGridTruth(regionOf("dark spots 1-Dice", "spots.twk", kSpotsGrid, [](int x, int y, int z) {
    const SPOT* s = spotAt(x, y, z);
    return s && !s->bright;
  }));
  return true;
}

// Discs brighter than their surround on a field whose signal rises across the grid, for the local
// threshold: 32 x 32 x 2 voxels of 1 mm, the field 20 + 4 x (20 to 144), each disc 60 above the
// field about it; discs of 2 voxels' radius every 6 voxels (centres 3, 9, ... 27 along x and y), so
// that every disc of 5 voxels' radius about a voxel holds disc and field, and no one threshold parts
// the discs on the left from the field on the right. The discs are a Region truth.
const DIM3D kShadedGrid{32, 32, 2, 1};
bool inShadedDisc(int x, int y) {
  const int dx = (x + 3) % 6 - 3, dy = (y + 3) % 6 - 3;
  return dx * dx + dy * dy <= 4;
}

bool shadedDiscs(VARIANT_CONTEXT& c) {
  const auto signal = [](int x, int y, int) { return 20.0 + 4.0 * x + (inShadedDisc(x, y) ? 60.0 : 0.0); };
  if (!besideFixture(c, usersDocument(c, L"shaded.twk", {fixtureLayer(isoVolume(FRM_INT, kShadedGrid, L"shaded_discs.nii", signal))}, {},
                                      false)))
    return false;
  RecordGridTruth(regionOf("shaded discs 1-Dice", "shaded.twk", kShadedGrid, [](int x, int y, int) { return inShadedDisc(x, y); }));
  return true;
}

const bool registeredObjects = RegisterVariants({
    {
        {"balls apart with their ROI and the air", [](const std::string&, VARIANT_CONTEXT& c) { return ballsWithTheAir(c); }},
        {"balls apart with a seed in the middle one", [](const std::string&, VARIANT_CONTEXT& c) { return ballsWithASeed(c); }},
        {"two balls touching in two ROIs that overlap at the neck",
         [](const std::string&, VARIANT_CONTEXT& c) { return touchingBallsInTwoRois(c); }},
        {"bright and dark spots in a flat field", [](const std::string&, VARIANT_CONTEXT& c) { return spotsInAField(c); }},
        {"discs on a shaded field", [](const std::string&, VARIANT_CONTEXT& c) { return shadedDiscs(c); }},
    },
    {},
    {},
    {},
    {},
    {
        // The ROI of the balls split by its histogram: at its Otsu threshold, at the low portion's
        // start (the middle of the ROI's range), by the bimodal split (the low mask over the whole
        // grid, the air with it); the band of the ROI's mean and half its deviation.
        {"ROI > Split ROI with Threshold > using Histogram Split", FIXTURE::One, "balls apart with their ROI"},
        {"ROI > Split ROI with Threshold > using Low Portion", FIXTURE::One, "balls apart with their ROI"},
        {"ROI > Threshold to ROI using Bimodal Histogram Split", FIXTURE::One, "balls apart with their ROI and the air"},
        {"ROI > Band of Average Signal", FIXTURE::One, "balls apart with their ROI"},
        // The local threshold of the discs on their shaded field.
        {"ROI > Local Otsu threshold to ROI", FIXTURE::One, "discs on a shaded field"},
        // The growth from the seed in the middle ball.
        {"Segment > EdgeWave Basic", FIXTURE::One, "balls apart with a seed in the middle one"},
        // The two ROIs' competition over the balls they share.
        {"Segment > EdgeWave MultiLabel", FIXTURE::One, "two balls touching in two ROIs that overlap at the neck"},
        {"Segment > EdgeWave MultiLabel  - Boundary Only", FIXTURE::One, "two balls touching in two ROIs that overlap at the neck"},
        // The spots of the flat field.
        {"Segment > Detect bright spots", FIXTURE::One, "bright and dark spots in a flat field"},
        {"Segment > Detect dark spots", FIXTURE::One, "bright and dark spots in a flat field"},
        // The lungs of the breathing chest MR (SweepVariantsBody.cpp).
        {"Workflows > Lung (MR) > Segment lung from 4D MRI", FIXTURE::One, "breathing chest MR"},
        // With the single slice's settings, on the same series.
        {"Workflows > Lung (MR) > Segment lung from Single Slice 4D MRI", FIXTURE::One, "breathing chest MR"},
        // The abdominal CT's fat on the slice shown (SweepVariantsBody.cpp).
        {"Workflows > CT Abdominal Segmentation > Segment Whole Fat mask (current slice)", FIXTURE::One, "abdominal CT & film view off"},
    },
});

// The touching balls' labels in the atlas of the perceived components (after the balls' document):
// the larger ball, which a scan meets first, label 1, the smaller label 2, each a Region truth of
// its label.
const bool touchingLabels = RegisterVariants({
    {
        {"the touching balls' labels known",
         [](const std::string&, VARIANT_CONTEXT&) {
           static const char* const truths[] = {"larger touching ball's label 1-Dice", "smaller touching ball's label 1-Dice"};
           for (int i = 0; i < 2; ++i) {
             GRID_TRUTH truth = regionOf(truths[i], "touching_balls.twk", kTouchingGrid,
                                         [i](int x, int y, int z) { return ballAt(kBallsTouching, x, y, z) == i; });
             truth.label = i + 1;
             RecordGridTruth(std::move(truth));
           }
           return true;
         }},
    },
    {},
    {},
});

// The boxes of the balls apart as the vector ROIs that enclose the ROI's components must hold them:
// each ball's voxels from its first to one past its last along x, y and z, at the first time point.
// Which component a box is numbered by (its label) is the order the components are found in, which
// no definition fixes: held in any order, without labels.
const bool ballBoxes = RegisterVariants({
    {
        {"the balls' boxes known",
         [](const std::string&, VARIANT_CONTEXT&) {
           BOXES_TRUTH truth;
           truth.name = "balls' boxes max |difference|";
           truth.document = "balls.twk";
           truth.labels = false;
           truth.anyOrder = true;
           for (size_t i = 0; i < kBallsApart.size(); ++i) {
             int lo[3] = {kBallsGrid.w, kBallsGrid.h, kBallsGrid.d}, hi[3] = {-1, -1, -1};
             for (int z = 0; z < kBallsGrid.d; ++z)
               for (int y = 0; y < kBallsGrid.h; ++y)
                 for (int x = 0; x < kBallsGrid.w; ++x) {
                   if (ballAt(kBallsApart, x, y, z) != int(i)) continue;
                   const int at[3] = {x, y, z};
                   for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], at[a]), hi[a] = std::max(hi[a], at[a]);
                 }
             VECTOR_BOX box;
             for (int a = 0; a < 3; ++a) box.box[a] = lo[a], box.box[a + 3] = hi[a] + 1;
             truth.boxes.push_back(box);
           }
           RecordBoxesTruth(std::move(truth));
           return true;
         }},
    },
    {},
    {},
    {},
    {},
    {
        // A vector ROI about each ball of the ROI of the balls apart.
        {"Vector > Enclose connected components by Vector ROIs", FIXTURE::One, "balls apart with their ROI & the balls' boxes known"},
    },
});

}  // namespace

}  // namespace twk::sweep
