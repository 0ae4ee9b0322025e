// The command sweep's states of the kidney and liver workflows (SweepStates.h): the studies their users
// work on, each a document of the layout its rows take, opened beside the fixture's documents (which
// keep the user's parts) and made the active one:
// - the dynamic contrast series of a kidney with its kidney ROI (the perfusion study): the cortex
//   enhances first, the medulla later, the collecting system last;
// - one slice of it with its kidney ROI, shown at a later time point, and the proton-density series
//   of that slice (the single-slice studies of PALVEN2D);
// - the two phases of the kidney (arterial, equilibrium) with a two-time-point kidney ROI whose
//   equilibrium time point holds the kidney (and the arterial one too where the user drew both);
// - an isotropic T1 series of the kidney with a seed inside it, its blanket ROI of the series' time
//   points (or a constraint ROI), shown at its last time point;
// - the arterial phase of a kidney of a realistic size with a seed box on it;
// - a 2 x 2 mosaic of one slice of the perfusion series with its kidney ROI, alone;
// - a liver series with its liver ROI, the portal vessels enhancing first (and a slab of it);
// - the kidney of known filtration (sweep_fixtures.py simulates it forward with scipy: GFR 40
//   mL/min), its series with the cortex and medulla ROIs its user drew, for the single-kidney GFR
//   rows; its truth is the state's (StateTruth);
// - the case folders of the Kidney DCE concentration dialogs (raw series and ROIs) and of the GFR
//   dialog (the documents of the PALVEN workflow's steps, of the same kidney), made at the worker's
//   start.
//
// The kidney is an ellipsoid in the grid's centre: its outer shell the cortex, within it the medulla,
// at its centre the renal sinus with the collecting system. The studies of 2 x 2 x 4 mm voxels (the
// dynamic, two-phase, arterial, slice and mosaic studies) hold a slab of 24 mm through the middle of
// a kidney of a real one's proportions (56 x 38 mm in the plane, its cortex half the parenchyma's
// thickness: 6.7 mm, over three pixels, across); the T1 study holds a smaller kidney whole.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "PalvenGfr.h"
#include "ShellQtTestKit.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "VectorRois.h"
#include "io/ImageFiles.h"
#include "VolProj.h"
#include "paths/FilePaths.h"
#include "Vol.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

enum TISSUE { BACKGROUND = 0, CORTEX, MEDULLA, COLLECTING_SYSTEM };

// A grid of the studies: its size and voxel size (mm).
struct GRID {
  DIM3D dims;
  SPC spc;
};

const GRID kPerfusionGrid{{32, 32, 6, 7}, {2.0, 2.0, 4.0}};
const GRID kSliceGrid{{32, 32, 1, 7}, {2.0, 2.0, 6.0}};
const GRID kTwoPhaseGrid{{32, 32, 6, 2}, {2.0, 2.0, 4.0}};
const GRID kT1Grid{{32, 32, 16, 3}, {2.0, 2.0, 2.0}};
const GRID kLiverGrid{{12, 12, 3, 8}, {3.0, 3.0, 5.0}};
const GRID kLiverSlab{{8, 8, 2, 8}, {3.0, 3.0, 5.0}};

// A kidney: the half axes of its outline (mm) and the normalised radii where its cortex and its
// medulla end inward.
struct KIDNEY_SHAPE {
  double ax, ay, az;
  double cortex, medulla;
};
// The slab's kidney: 28 x 19 mm in the plane, 40 across the slices (the slab's six slices lie within
// its middle quarter); the cortex from 0.65 out, the medulla from 0.3 (each 6.7 mm across along y,
// 9.8 along x), the sinus within.
const KIDNEY_SHAPE kSlabKidney{28, 19, 40, 0.65, 0.3};
// The T1 study's kidney, whole on its grid of 64 x 64 x 32 mm: 24 x 13 x 16 mm.
const KIDNEY_SHAPE kWholeKidney{24, 13, 16, 0.72, 0.38};

// The kidney's normalised radius at a point in millimetres from the grid's centre.
double kidneyRadius(double x, double y, double z, const KIDNEY_SHAPE& k = kSlabKidney) {
  return std::sqrt(x * x / (k.ax * k.ax) + y * y / (k.ay * k.ay) + z * z / (k.az * k.az));
}

TISSUE tissueAt(double x, double y, double z, const KIDNEY_SHAPE& k = kSlabKidney) {
  const double r = kidneyRadius(x, y, z, k);
  return r > 1 ? BACKGROUND : r > k.cortex ? CORTEX : r > k.medulla ? MEDULLA : COLLECTING_SYSTEM;
}

// A smooth texture (a few per cent of the signal), so that no tissue is one constant value.
double texture(double x, double y, double z) { return 6 * std::sin(x / 5.0) * std::cos(y / 7.0) + 3 * std::sin(z / 6.0); }

// A volume of the grid whose voxel value is given at points in millimetres from the grid's centre
// (and the time point); as a series read from files: its voxel size, slice positions and times.
CDrawVol* studyLayer(const wchar_t* name, FRMTYPE type, const GRID& g,
                     const std::function<double(double x, double y, double z, int t)>& value) {
  const double cx = (g.dims.w - 1) / 2.0, cy = (g.dims.h - 1) / 2.0, cz = (g.dims.d - 1) / 2.0;
  CVol* vol = fixtureVolume(type, g.dims, MODALITY_MR, name, [&](int x, int y, int z, int t) {
    return value((x - cx) * g.spc.x, (y - cy) * g.spc.y, (z - cz) * g.spc.z, t);
  });
  vol->spc = g.spc;
  for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z = g.spc.z * z;
  return fixtureLayer(vol);
}

// The dynamic contrast signal of the kidney's tissues, as a renal series samples it: two time points
// before the bolus arrives, then the cortex enhancing first (its peak at the first time point after
// the baseline), the medulla later (two after it), both nearly alike at the last (the equilibrium);
// the contrast reaches the collecting system only as it is excreted, over the last two time points.
double perfusion(double x, double y, double z, int t) {
  static const double cortex[7] = {0, 0, 480, 460, 330, 260, 240}, medulla[7] = {0, 0, 120, 300, 380, 300, 250};
  const double base = 80 + texture(x, y, z);
  const int at = std::clamp(t, 0, 6);
  const double excreted = std::max(0.0, (t - 4) / 2.0);
  switch (tissueAt(x, y, z)) {
    case CORTEX: return base + 40 + cortex[at];
    case MEDULLA: return base + 30 + medulla[at];
    case COLLECTING_SYSTEM: return base + 10 + 500 * excreted * excreted;
    default: return base;
  }
}

// The proton-density signal: the kidney brighter than its surroundings, the same at every time point.
double protonDensity(double x, double y, double z, int) {
  return 60 + texture(x, y, z) + (tissueAt(x, y, z) == BACKGROUND ? 0 : 240);
}

// The arterial (t 0) and equilibrium (t 1) phases.
double twoPhases(double x, double y, double z, int t) {
  static const double levels[2][4] = {{60, 420, 160, 90}, {70, 300, 330, 250}};
  return levels[t > 0 ? 1 : 0][tissueAt(x, y, z)] + texture(x, y, z);
}

// The T1-weighted series of the kidney, enhancing slowly.
double t1Weighted(double x, double y, double z, int t) {
  static const double levels[4] = {50, 200, 150, 120}, rise[4] = {0, 40, 50, 10};
  const TISSUE k = tissueAt(x, y, z, kWholeKidney);
  return levels[k] + rise[k] * t + texture(x, y, z);
}

// The liver of the dual-input workflow, in concentration over a low baseline: its arterial and
// portal-venous inputs (the curves of sweep_fixtures.py, 10 s apart), the portal vessels following the
// venous input, early and steeply, and the parenchyma the model's tissue fed a quarter by the artery
// (ve dCe/dt = Fa Ca + Fv Cv - (F + Ki) Ce, C = ve Ce + Ki integral of Ce).
double arterialInput(double t) { return t <= 0 ? 0 : 900 * (t / 10) * std::exp(1 - t / 10); }
double venousInput(double t) { return t <= 0 ? 0 : 500 * (t / 20) * std::exp(1 - t / 20); }
double parenchyma(int t) {
  static const std::vector<double> curve = [] {
    const double F = 100.0 / 6000, ve = 0.3, Ki = 2.0 / 6000, fa = 0.25, dt = 0.01;
    std::vector<double> out;
    double ce = 0, integral = 0, now = 0;
    for (int i = 0; i < 64; ++i) {
      for (; now < 10.0 * i - 1e-9; now += dt) {
        ce += dt * (F * (fa * arterialInput(now) + (1 - fa) * venousInput(now)) - (F + Ki) * ce) / ve;
        integral += dt * ce;
      }
      out.push_back(ve * ce + Ki * integral);
    }
    return out;
  }();
  return curve[size_t(std::clamp(t, 0, int(curve.size()) - 1))];
}
bool inVessel(double x, double, double) { return std::fabs(x - 3) < 2.5; }
bool inLiver(double x, double y, double) { return x * x + y * y <= 169.0; }
double liverSignal(double x, double y, double z, int t) {
  const double base = 20 + texture(x, y, z) / 3;
  if (!inLiver(x, y, z)) return base;
  return base + (inVessel(x, y, z) ? 0.9 * venousInput(10.0 * t) : parenchyma(t));
}

// What a study of the kidney on the grid was made with: the volumes of its tissues, as its voxels'
// centres sample them (the truths the rows' values are held against). A study whose kidney is made
// otherwise records its own.
void recordKidneyTruths(const char* title, const GRID& g) {
  double tissue[4] = {0, 0, 0, 0};
  const double cx = (g.dims.w - 1) / 2.0, cy = (g.dims.h - 1) / 2.0, cz = (g.dims.d - 1) / 2.0;
  for (int z = 0; z < g.dims.d; ++z)
    for (int y = 0; y < g.dims.h; ++y)
      for (int x = 0; x < g.dims.w; ++x)
        tissue[tissueAt((x - cx) * g.spc.x, (y - cy) * g.spc.y, (z - cz) * g.spc.z)] += g.spc.x * g.spc.y * g.spc.z;
  RecordTruth(title, "kidney cortex mm3", tissue[CORTEX]);
  RecordTruth(title, "kidney medulla mm3", tissue[MEDULLA]);
  RecordTruth(title, "kidney collecting system mm3", tissue[COLLECTING_SYSTEM]);
  RecordTruth(title, "kidney medulla and collecting system mm3", tissue[MEDULLA] + tissue[COLLECTING_SYSTEM]);
}

// The kidney's regions on the grid of a study as its voxels' centres sample them (SweepTruths.h): a
// tissue ROI a row makes there is held by its overlap with them (kHeldToTruths, "... 1-Dice").
struct KIDNEY_REGION {
  const char* name;
  bool (*inside)(TISSUE);
};
const KIDNEY_REGION kKidneyRegions[] = {
    {"kidney 1-Dice", [](TISSUE k) { return k != BACKGROUND; }},
    {"kidney cortex 1-Dice", [](TISSUE k) { return k == CORTEX; }},
    {"kidney medulla 1-Dice", [](TISSUE k) { return k == MEDULLA; }},
    {"kidney collecting system 1-Dice", [](TISSUE k) { return k == COLLECTING_SYSTEM; }},
    {"kidney cortex and medulla 1-Dice", [](TISSUE k) { return k == CORTEX || k == MEDULLA; }},
    {"kidney medulla and collecting system 1-Dice", [](TISSUE k) { return k == MEDULLA || k == COLLECTING_SYSTEM; }},
};

void recordKidneyRegions(const char* title, const GRID& g, const KIDNEY_SHAPE& shape = kSlabKidney) {
  const double cx = (g.dims.w - 1) / 2.0, cy = (g.dims.h - 1) / 2.0, cz = (g.dims.d - 1) / 2.0;
  for (const KIDNEY_REGION& region : kKidneyRegions) {
    // An ROI that holds none of it lies 1 off.
    RecordGridTruth(RegionOn(region.name, title, g.dims, g.spc, [&](int x, int y, int z) {
      return region.inside(tissueAt((x - cx) * g.spc.x, (y - cy) * g.spc.y, (z - cz) * g.spc.z, shape));
    }));
  }
}

CDrawVol* kidneyRoi(const wchar_t* name, GRID g, double reach = 1.0, const KIDNEY_SHAPE& shape = kSlabKidney) {
  g.dims.t = 1;
  return studyLayer(name, FRM_ROI, g, [reach, &shape](double x, double y, double z, int) { return kidneyRadius(x, y, z, shape) <= reach; });
}

CDrawSet* mainSet(CDrawDoc* doc) { return doc ? doc->GetActiveSet() : nullptr; }

// A study document of the layers, with vector ROIs, opened in a window; the view shows the time
// point t (the last one for t < 0) with the film view off. Unmodified.
CDrawDoc* study(VARIANT_CONTEXT& c, const wchar_t* title, std::vector<CDrawVol*> layers,
                const std::vector<VECTOR_ROI>& rois = {}, int t = 0) {
  CDrawDoc* doc = openDocument(c.app, title, c.places.files / CString(title).toUtf8(), std::move(layers), rois, false);
  CDrawSet* set = mainSet(doc);
  if (!set) return nullptr;
  for (CDrawView* view : doc->Views()) {
    if (VA_VOLPROJ* p = set->FindViewProjection(view); p && p->filmView) set->SetFilmView(p, false);
    const int last = set->GetLayerVol(0)->T() - 1;
    set->VolChangeSlice(view, 1, t < 0 ? last : std::min(t, last), 0, 0);
  }
  doc->SetModifiedFlag(false);
  return doc;
}

// The documents are the state's alone, the first active: the fixture's are closed (the rows look
// for the other document, or for the only one). The first gets the user's own parts: a layer in a
// set of its own beside the study's, and, with landmark, a one-voxel vector ROI in a corner.
bool onlyStudies(VARIANT_CONTEXT& c, const std::vector<CDrawDoc*>& docs, bool landmark) {
  for (CDrawDoc* d : docs)
    if (!mainSet(d)) return false;
  for (CDrawDoc* doc : c.docs) c.app.CloseDocument(doc);
  CDrawDoc* first = docs.front();
  CDrawSet* set = mainSet(first);
  if (landmark) {
    const CVol* base = set->GetLayerVol(0);
    const double corner[6] = {double(base->W() - 1), 0, double(base->D() - 1), double(base->W()), 1, double(base->D())};
    if (!TW_CreateVectRoiFromLabel(set, corner, 0, base->T() - 1, kUsersVectorRoi)) return false;
  }
  addUsersSet(first, false);
  c.docs = docs;
  ActivateDocument(c.frame, first);
  return true;
}

// The kidney's seed box: a few voxels of the cortex of the grid, on every time point (as the
// document's vector ROIs are made).
VECTOR_ROI seedOn(const GRID& g) {
  const double x = (g.dims.w - 1) / 2.0 - 18.0 / g.spc.x, y = (g.dims.h - 1) / 2.0, z = (g.dims.d - 1) / 2.0;
  return {{std::floor(x) - 1, std::floor(y) - 1, std::floor(z), std::floor(x) + 2, std::floor(y) + 2, std::floor(z) + 1},
          "seed"};
}

bool perfusionStudy(VARIANT_CONTEXT& c) {
  recordKidneyTruths("kidney_perfusion.twk", kPerfusionGrid);
  recordKidneyRegions("kidney_perfusion.twk", kPerfusionGrid);
  return OpenBeside(c, study(c, L"kidney_perfusion.twk",
                             {studyLayer(L"perfusion.nii", FRM_INT, kPerfusionGrid, perfusion), kidneyRoi(L"kidney", kPerfusionGrid)}));
}

CDrawDoc* sliceStudy(VARIANT_CONTEXT& c) {
  recordKidneyRegions("kidney_slice.twk", kSliceGrid);
  return study(c, L"kidney_slice.twk",
               {studyLayer(L"perfusion_slice.nii", FRM_INT, kSliceGrid, perfusion), kidneyRoi(L"kidney", kSliceGrid)}, {}, -1);
}

bool twoPhaseStudy(VARIANT_CONTEXT& c, bool bothPhases) {
  CDrawVol* roi = studyLayer(L"kidney", FRM_ROI, kTwoPhaseGrid, [bothPhases](double x, double y, double z, int t) {
    return (t == 1 || bothPhases) && kidneyRadius(x, y, z) <= 1;
  });
  recordKidneyTruths("kidney_phases.twk", kTwoPhaseGrid);
  recordKidneyRegions("kidney_phases.twk", kTwoPhaseGrid);
  return OpenBeside(c, study(c, L"kidney_phases.twk", {studyLayer(L"phases.nii", FRM_INT, kTwoPhaseGrid, twoPhases), roi}));
}

bool t1Study(VARIANT_CONTEXT& c, bool blanket) {
  CDrawVol* series = studyLayer(L"t1_kidney.nii", FRM_INT, kT1Grid, t1Weighted);
  // The blanket holds the kidney grown by a fifth at every time point of the series; the constraint
  // is one volume.
  CDrawVol* roi = blanket ? studyLayer(L"blanket", FRM_ROI, kT1Grid,
                                       [](double x, double y, double z, int) { return kidneyRadius(x, y, z, kWholeKidney) <= 1.2; })
                          : kidneyRoi(L"constraint", kT1Grid, 1.2, kWholeKidney);
  recordKidneyRegions("kidney_t1.twk", kT1Grid, kWholeKidney);
  // The kidney at the time point the view shows (the last), where the segmentations draw it, and no
  // other: a region of the series.
  const double cx = (kT1Grid.dims.w - 1) / 2.0, cy = (kT1Grid.dims.h - 1) / 2.0, cz = (kT1Grid.dims.d - 1) / 2.0;
  const int shown = kT1Grid.dims.t - 1;
  RecordGridTruth(RegionOverTime("kidney at the time point shown 1-Dice", "kidney_t1.twk", kT1Grid.dims, kT1Grid.spc,
                                 [&](int x, int y, int z, int t) {
                                   return t == shown &&
                                          tissueAt((x - cx) * kT1Grid.spc.x, (y - cy) * kT1Grid.spc.y, (z - cz) * kT1Grid.spc.z,
                                                   kWholeKidney) != BACKGROUND;
                                 }));
  return OpenBeside(c, study(c, L"kidney_t1.twk", {series, roi}, {seedOn(kT1Grid)}, -1));
}

// The arterial phase of the perfusion study with the box the user drew about the kidney.
bool arterialStudy(VARIANT_CONTEXT& c) {
  GRID g = kPerfusionGrid;
  g.dims.t = 1;
  const double cx = (g.dims.w - 1) / 2.0, cy = (g.dims.h - 1) / 2.0;
  const VECTOR_ROI box{{std::floor(cx - 30 / g.spc.x), std::floor(cy - 21 / g.spc.y), 0, std::ceil(cx + 30 / g.spc.x) + 1,
                        std::ceil(cy + 21 / g.spc.y) + 1, double(g.dims.d)},
                       "kidney box"};
  recordKidneyRegions("kidney_arterial.twk", g);
  return OpenBeside(c, study(c, L"kidney_arterial.twk",
                             {studyLayer(L"arterial.nii", FRM_INT, g, [](double x, double y, double z, int) { return perfusion(x, y, z, 2); })},
                             {box}));
}

// The perfusion slice as a scanner stores it: a 2 x 2 mosaic of the slice and three neighbours
// (each tile 16 x 16), one slice, with its kidney ROI; the document alone.
bool mosaicStudy(VARIANT_CONTEXT& c) {
  const GRID g{{32, 32, 1, 7}, {2.0, 2.0, 6.0}};
  auto tile = [](double x, double y, double& tx, double& ty, double& tz) {
    // Tile k of the 2 x 2 mosaic shows slice k of four, 6 mm apart, its pixels twice the size.
    const int k = (x < 0 ? 0 : 1) + (y < 0 ? 0 : 2);
    tx = 2 * (x + (x < 0 ? 16 : -16));
    ty = 2 * (y + (y < 0 ? 16 : -16));
    tz = 6.0 * k - 9.0;
  };
  // Each time point's tiles shifted in the plane (mm of the mosaic) as a patient breathes between
  // acquisitions: every tile's kidney by the same shift, within its tile; the kidney ROI at rest.
  static const double shifts[7][2] = {{0, 0}, {1, -2}, {-1.5, 3}, {1.5, 1}, {-1, -3}, {0.5, 2.5}, {-1.5, -1}};
  const auto at = [&](double x, double y, int t, double s) {
    double tx, ty, tz;
    tile(x, y, tx, ty, tz);
    return perfusion(tx - 2 * s * shifts[t][0], ty - 2 * s * shifts[t][1], tz, t);
  };
  CDrawVol* series = studyLayer(L"mosaic.nii", FRM_INT, g, [&](double x, double y, double, int t) { return at(x, y, t, 1); });
  CDrawVol* roi = studyLayer(L"kidney", FRM_ROI, g, [&](double x, double y, double, int) {
    double tx, ty, tz;
    tile(x, y, tx, ty, tz);
    return kidneyRadius(tx, ty, tz) <= 1;
  });
  if (!onlyStudies(c, {study(c, L"kidney_mosaic.twk", {series, roi}, {}, -1)}, true)) return false;
  // The truth: the mosaic at rest, its signal changing with time; measured about the kidney's edges
  // in every tile (4 to 5 voxels from its centre along each axis).
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Motion;
  truth.name = "kidney mosaic's tiles moving mm";
  truth.document = "kidney_mosaic.twk";
  truth.w = g.dims.w;
  truth.h = g.dims.h;
  truth.d = 1;
  truth.t = g.dims.t;
  truth.spacing[0] = g.spc.x;
  truth.spacing[1] = g.spc.y;
  truth.spacing[2] = g.spc.z;
  const double cx = (g.dims.w - 1) / 2.0, cy = (g.dims.h - 1) / 2.0;
  for (int t = 0; t < truth.t; ++t)
    for (int y = 0; y < truth.h; ++y)
      for (int x = 0; x < truth.w; ++x) truth.voxels.push_back(float(std::round(at((x - cx) * g.spc.x, (y - cy) * g.spc.y, t, 0))));
  for (const int ty : {8, 24})
    for (const int tx : {8, 24})
      for (const std::array<int, 3>& p : {std::array<int, 3>{tx - 5, ty, 0}, {tx + 4, ty, 0}, {tx, ty - 4, 0}, {tx, ty + 3, 0}})
        truth.points.push_back(p);
  truth.input = series->vol;
  RecordGridTruth(std::move(truth));
  return true;
}

// The liver series (of the grid g) with its liver ROI.
bool liverStudy(VARIANT_CONTEXT& c, const GRID& g = kLiverGrid) {
  GRID one = g;
  one.dims.t = 1;
  CDrawVol* roi = studyLayer(L"liver", FRM_ROI, one, [](double x, double y, double z, int) { return inLiver(x, y, z); });
  // The liver's portal vessel and the parenchyma about it, as the voxels' centres sample them.
  const double cx = (g.dims.w - 1) / 2.0, cy = (g.dims.h - 1) / 2.0, cz = (g.dims.d - 1) / 2.0;
  const auto part = [&](bool vessel) {
    return [=](int x, int y, int z) {
      const double px = (x - cx) * g.spc.x, py = (y - cy) * g.spc.y, pz = (z - cz) * g.spc.z;
      return inLiver(px, py, pz) && inVessel(px, py, pz) == vessel;
    };
  };
  RecordGridTruth(RegionOn("liver's vessel 1-Dice", "liver.twk", one.dims, g.spc, part(true)));
  RecordGridTruth(RegionOn("liver without its vessel 1-Dice", "liver.twk", one.dims, g.spc, part(false)));
  return OpenBeside(c, study(c, L"liver.twk", {studyLayer(L"liver_dce.nii", FRM_INT, g, liverSignal), roi}));
}

// --- the case folders of the concentration and GFR dialogs ---

// The DCE acquisition of one slice of 10 x 8 voxels of 10 x 10 x 25 mm (2.5 mL), inversion time
// 300 ms: rows 0-3 cortex, 4-6 medulla, 7 the aorta; a bolus of contrast (mmol/L) 2 s a time point,
// the signal its inversion recovery (M0 30000, relaxivity 4.1 L/(mmol s)).
constexpr double kTi = 0.3, kRelaxivity = 4.1, kM0 = 30000.0;
const SPC kSlabSpc{10, 10, 25};
double contrastAt(int t) {
  const double s = t < 3 ? 0.0 : (t - 3) / 4.0;
  return 1.2 * s * s * std::exp(2.0 - 2.0 * s);
}
double recovery(double t10, double c) { return kM0 * (1 - std::exp(-kTi * (1 / t10 + kRelaxivity * c))); }
// The row's tissue: its T1 (s) and its share of the bolus.
double t10Of(int row) { return row < 4 ? 0.95 : row < 7 ? 1.25 : 1.5; }
double shareOf(int row) { return row < 4 ? 1.0 : row < 7 ? 0.6 : 3.0; }
double sliceSignal(int y, int t) { return recovery(t10Of(y), shareOf(y) * contrastAt(t)); }

// A volume of the slice (10 x 8, depth d, T time points 2 s apart or at the times given), its
// inversion time given.
CVol* sliceVolume(FRMTYPE type, DIM3D d, const wchar_t* name, const std::function<double(int x, int y, int t)>& value,
                  const std::vector<double>& times = {}, double ti = kTi) {
  CVol* vol = fixtureVolume(type, d, MODALITY_MR, name, [&](int x, int y, int, int t) { return value(x, y, t); });
  vol->spc = kSlabSpc;
  for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z = kSlabSpc.z * z;
  for (int t = 0; t < vol->T(); ++t) {
    vol->dyn[t].time = vol->dyn[t].timeEnd = size_t(t) < times.size() ? times[size_t(t)] : 2.0 * t;
    vol->dyn[t].inversionTime = ti;
  }
  return vol;
}

// A raw file of the volume (a ".time" set of ".im" files for a series, one ".im" file otherwise).
bool saveRaw(const fs::path& path, CVol* vol) {
  const bool saved = VA_RAW_VolSaveFile(CString::fromUtf8(path.string()), vol->frame, -1, &vol->spc, nullptr, nullptr,
                                        nullptr, MODALITY_MR, vol->T() > 1 ? RAWSAVE_TIMESET_IM : RAWSAVE_SINGLE, nullptr,
                                        nullptr, vol->dyn, false);
  delete vol;
  return saved;
}

// The raw case folder of the Kidney DCE concentration dialogs: the acquired perfusion series, each
// kidney's and the aorta's registered perfusion, baseline and proton density series and their ROIs.
// The registered series equal the acquired one at their first time point only.
bool kidneyDceCase(VARIANT_CONTEXT&, const fs::path& folder) {
  constexpr int T = 12;
  const DIM3D series{10, 8, 1, T}, one{10, 8, 1, 1};
  auto perfusion = [](int, int y, int t) { return sliceSignal(y, t); };
  bool ok = saveRaw(folder / "Perfusion.time", sliceVolume(FRM_INT, series, L"Perfusion", [&](int x, int y, int t) {
    return perfusion(x, y, t) + (t > 0 && x == 0 && y == 0 ? 1.0 : 0.0);
  }));
  for (const char* prefix : {"LK_", "RK_", "Ao"}) {
    const std::string p(prefix);
    ok = ok && saveRaw(folder / (p + "Perfusion.time"), sliceVolume(FRM_INT, series, L"perfusion", perfusion)) &&
         saveRaw(folder / (p + "Baseline.time"),
                 sliceVolume(FRM_INT, DIM3D{10, 8, 1, 3}, L"baseline", [](int, int y, int) { return recovery(t10Of(y), 0); })) &&
         saveRaw(folder / (p + "ProtonDensity.time"),
                 sliceVolume(FRM_INT, DIM3D{10, 8, 1, 2}, L"pd", [](int, int, int) { return kM0; }));
  }
  for (const auto& [name, inside] :
       {std::pair{"CortexRoi.im", std::function<bool(int, int)>([](int x, int y) { return x > 0 && y < 4; })},
        {"MedulaRoi.im", [](int, int y) { return y >= 4 && y < 7; }},
        {"ParenchymaRoi.im", [](int x, int y) { return x > 0 && y < 7; }}})
    for (const char* side : {"LK_", "RK_"})
      ok = ok && saveRaw(folder / (std::string(side) + name),
                         sliceVolume(FRM_ROI, one, L"roi", [&](int x, int y, int) { return inside(x, y) ? 1 : 0; }));
  return ok && saveRaw(folder / "AoRoi.im", sliceVolume(FRM_ROI, one, L"aorta", [](int, int y, int) { return y == 7 ? 1 : 0; }));
}

// --- the kidney of known filtration ---

// The kidney sweep_fixtures.py simulated (kidney_filtration.txt among the worker's curves): the
// values it was made with ("# truth: gfr=40 plasma_flow=200 ...") and, per frame, the time (s) and
// the blood, cortex and medulla concentrations (mmol/L).
struct FILTRATION_KIDNEY {
  std::map<std::string, double> truth;
  std::vector<double> t, blood, cortex, medulla;
};

bool readFiltrationKidney(const fs::path& root, FILTRATION_KIDNEY* k) {
  std::ifstream in(root / "sets" / "curves" / "kidney_filtration.txt");
  std::string line;
  if (!std::getline(in, line) || line.rfind("# truth:", 0) != 0) return false;
  std::istringstream pairs(line.substr(8));
  for (std::string pair; pairs >> pair;)
    if (const size_t at = pair.find('='); at != std::string::npos) k->truth[pair.substr(0, at)] = std::atof(pair.c_str() + at + 1);
  for (double t, b, c, m; in >> t >> b >> c >> m;) {
    k->t.push_back(t);
    k->blood.push_back(b);
    k->cortex.push_back(c);
    k->medulla.push_back(m);
  }
  return k->truth.count("gfr") && k->t.size() > 10;
}

// The series of the kidney, one slice of 12 x 10 voxels of 10 x 10 x 25 mm (2.5 mL): the 20 voxels
// nearest its centre the medulla, the 40 about them the cortex (100 and 50 mL, as simulated), their
// signal 1000 + 1000 x the concentration, the rest 100. tissue: 0 outside, 1 cortex, 2 medulla.
int filtrationTissue(int x, int y) {
  static const std::vector<int> tissue = [] {
    std::vector<std::pair<double, int>> byRadius;
    for (int i = 0; i < 120; ++i) {
      const double u = (i % 12 - 5.5) / 6.0, v = (i / 12 - 4.5) / 4.0;
      byRadius.emplace_back(std::sqrt(u * u + v * v) + 1e-9 * i, i);
    }
    std::sort(byRadius.begin(), byRadius.end());
    std::vector<int> out(120, 0);
    for (size_t k = 0; k < 60; ++k) out[size_t(byRadius[k].second)] = k < 20 ? 2 : 1;
    return out;
  }();
  return x >= 0 && x < 12 && y >= 0 && y < 10 ? tissue[size_t(y * 12 + x)] : 0;
}

bool filtrationStudy(VARIANT_CONTEXT& c) {
  FILTRATION_KIDNEY k;
  if (!readFiltrationKidney(c.root, &k)) return false;
  const DIM3D dims{12, 10, 1, int(k.t.size())};
  CVol* series = fixtureVolume(FRM_INT, dims, MODALITY_MR, L"filtration.nii", [&](int x, int y, int, int t) {
    const int tissue = filtrationTissue(x, y);
    return tissue == 0 ? 100.0 : 1000 + 1000 * (tissue == 1 ? k.cortex : k.medulla)[size_t(t)];
  });
  for (int t = 0; t < series->T(); ++t) series->dyn[t].time = series->dyn[t].timeEnd = k.t[size_t(t)];
  const auto roi = [&](const wchar_t* name, int tissue) {
    CVol* vol = fixtureVolume(FRM_ROI, DIM3D{12, 10, 1, 1}, MODALITY_MR, name,
                              [tissue](int x, int y, int, int) { return filtrationTissue(x, y) == tissue ? 1.0 : 0.0; });
    vol->spc = kSlabSpc;
    return fixtureLayer(vol);
  };
  series->spc = kSlabSpc;
  return OpenBeside(c, study(c, L"kidney_filtration.twk", {fixtureLayer(series), roi(L"cortex", 1), roi(L"medulla", 2)}));
}

// What the rows tell of the kidney's GFR, and how far each may lie from it: the three-compartment
// fits within 10 %, the surrogates within the bounds app/README.md gives for them.
std::vector<TRUTH> filtrationTruth(const fs::path& root, const std::vector<TOLD_AS>& relative) {
  FILTRATION_KIDNEY k;
  if (!readFiltrationKidney(root, &k)) return {};
  TRUTH gfr{"kidney GFR mL/min", k.truth["gfr"], {}};
  for (const TOLD_AS& r : relative) gfr.told.push_back({r.words, r.low * gfr.value, r.high * gfr.value});
  return {gfr};
}

// The case folder of the GFR dialog: each kidney's anatomy of the two-phase workflow (volume,
// "Equilibrium_registered", kidney ROI; its cortex and medulla of 100 and 50 mL), its perfusion slice
// with "CORTEX" and "MEDULLA", its proton density registered to it, and the aorta slice with its ROI
// and its proton density, all of the kidney of known filtration. The slices are read with a short
// preparation delay (30 ms, equilibrium signal 60000), so that their signal is nearly linear in the
// concentration (relaxivity 4.1, the dialog's).
bool palvenGfrCase(VARIANT_CONTEXT& c, const fs::path& folder) {
  FILTRATION_KIDNEY k;
  if (!readFiltrationKidney(c.root, &k)) return false;
  constexpr double ti = 0.03, m0 = 60000.0;
  const auto readout = [&](double t10, double conc) { return m0 * (1 - std::exp(-ti * (1 / t10 + kRelaxivity * conc))); };
  const int T = int(k.t.size());
  const DIM3D series{10, 8, 1, T}, one{10, 8, 1, 1};
  auto roi = [&](const wchar_t* name, const std::function<bool(int, int)>& inside) {
    return fixtureLayer(sliceVolume(FRM_ROI, one, name, [&](int x, int y, int) { return inside(x, y) ? 1 : 0; }));
  };
  auto slice = [&](const wchar_t* name, DIM3D d, const std::function<double(int, int, int)>& value) {
    return fixtureLayer(sliceVolume(FRM_INT, d, name, value, k.t, ti));
  };
  for (const char* side : {"LK_", "RK_"}) {
    const CString s = CString::fromUtf8(side);
    // The anatomy: 16 x 16 x 9 voxels of 5 x 5 x 8 mm (0.2 mL), arterial and equilibrium phases, the
    // kidney's rim enhancing early: the split finds 500 cortex and 250 medulla voxels.
    const DIM3D d{16, 16, 9, 2};
    auto kidney = [](int x, int y, int z) { return x >= 2 && x < 14 && y >= 2 && y < 15 && z >= 1 && z < 7; };
    auto medulla = [](int x, int y, int z) { return x >= 3 && x < 13 && y >= 3 && y < 14 && z >= 2 && z < 5; };
    auto anatomy = [&](const wchar_t* name, FRMTYPE type, const std::function<double(int, int, int, int)>& value) {
      CVol* vol = fixtureVolume(type, d, MODALITY_MR, name, value);
      vol->spc = SPC{5, 5, 8};
      return fixtureLayer(vol);
    };
    if (!SaveCase(c, folder, (s + L"AnatomyRegistered.twk").GetString(),
                  {anatomy(L"anatomy.nii", FRM_INT,
                           [&](int x, int y, int z, int t) { return !kidney(x, y, z) ? 50.0 : t == 1 ? 800.0 : medulla(x, y, z) ? 300.0 : 1000.0; }),
                   anatomy(L"Equilibrium_registered", FRM_INT, [&](int x, int y, int z, int) { return kidney(x, y, z) ? 800.0 : 50.0; }),
                   anatomy(L"kidney", FRM_ROI, [&](int x, int y, int z, int) { return kidney(x, y, z) ? 1.0 : 0.0; })}) ||
        !SaveCase(c, folder, (s + L"PERF_CtxMdl.twk").GetString(),
                  {slice(L"kidney.nii", series,
                         [&](int, int y, int t) {
                           return y < 4 ? readout(t10Of(y), k.cortex[size_t(t)]) : y < 7 ? readout(t10Of(y), k.medulla[size_t(t)]) : 100.0;
                         }),
                   roi(L"CORTEX", [](int, int y) { return y < 4; }), roi(L"MEDULLA", [](int, int y) { return y >= 4 && y < 7; })}) ||
        !SaveCase(c, folder, (s + L"PDtoPERF.twk").GetString(),
                  {slice(L"pd.nii", DIM3D{10, 8, 1, 3}, [&](int, int, int) { return m0; }),
                   roi(L"kidney", [](int, int y) { return y < 7; })}))
      return false;
  }
  return SaveCase(c, folder, L"AS_PERF_WithROI.twk",
                  {slice(L"aorta.nii", series, [&](int, int y, int t) { return y == 7 ? readout(t10Of(y), k.blood[size_t(t)]) : 100.0; }),
                   roi(L"aorta", [](int, int y) { return y == 7; })}) &&
         SaveCase(c, folder, L"AS_PD.twk", {slice(L"aorta_pd.nii", series, [&](int, int, int) { return m0; })});
}

const bool registered = RegisterVariants({
    {
        {"kidney perfusion study", [](const std::string&, VARIANT_CONTEXT& c) { return perfusionStudy(c); }},
        {"kidney slice study", [](const std::string&, VARIANT_CONTEXT& c) { return OpenBeside(c, sliceStudy(c)); }},
        // The perfusion slice and the proton-density series of the same slice: the two documents alone.
        {"kidney slice and proton density studies",
         [](const std::string&, VARIANT_CONTEXT& c) {
           GRID pd = kSliceGrid;
           pd.dims.t = 3;
           CDrawDoc* density = study(c, L"kidney_pd.twk", {studyLayer(L"pd_slice.nii", FRM_INT, pd, protonDensity), kidneyRoi(L"kidney_pd", pd)});
           return onlyStudies(c, {sliceStudy(c), density}, true);
         }},
        {"two-phase kidney study", [](const std::string&, VARIANT_CONTEXT& c) { return twoPhaseStudy(c, false); }},
        {"two-phase kidney study drawn on both phases", [](const std::string&, VARIANT_CONTEXT& c) { return twoPhaseStudy(c, true); }},
        {"T1 kidney study with its blanket", [](const std::string&, VARIANT_CONTEXT& c) { return t1Study(c, true); }},
        {"T1 kidney study with its constraint", [](const std::string&, VARIANT_CONTEXT& c) { return t1Study(c, false); }},
        {"arterial kidney study", [](const std::string&, VARIANT_CONTEXT& c) { return arterialStudy(c); }},
        {"kidney mosaic study", [](const std::string&, VARIANT_CONTEXT& c) { return mosaicStudy(c); }},
        {"liver study", [](const std::string&, VARIANT_CONTEXT& c) { return liverStudy(c); }},
        {"kidney filtration study", [](const std::string&, VARIANT_CONTEXT& c) { return filtrationStudy(c); }},
        // A slab of it, 8 x 8 x 2 voxels: the dual-input model fits each voxel over a grid of delays.
        {"liver slab", [](const std::string&, VARIANT_CONTEXT& c) { return liverStudy(c, kLiverSlab); }},
        // The GFR dialog's record holds the case folder the user chose the last time (the dialog asks
        // for one only while its record holds none): a folder of cases under the worker's sets, with
        // the user's values for its series: the pre-contrast frames (the bolus arrives after the
        // seventh), the agent's relaxivity, the series' own T1 and the fit weighted by volume (an
        // earlier run's typed values stay in the record otherwise).
        {"GFR case folder",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           const fs::path folder = c.root / "sets" / argument;
           if (!fs::is_directory(folder)) return false;
           g_PalvenGfr = TW_PALVENGFR{};
           g_PalvenGfr.caseFolder = CString::fromUtf8(folder.string());
           g_PalvenGfr.baselineStart = 0;
           g_PalvenGfr.baselineEnd = 4;
           return true;
         }},
        // The tissue ROI the user adjusts: the first cortex, medulla or collecting-system layer, active.
        {"tissue ROI active",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawSet* set = ActiveSet(c.docs);
           for (int i = 0; set && i < set->NumLayers(); ++i)
             if (const CVol* v = set->GetLayerVol(i); v && v->IsROI() && PR_GetFileTitleName(v->name).CompareNoCase(L"CORTEX") == 0)
               return set->SetActive(i);
           return false;
         }},
    },
    {},
    {
        {"Workflows > PALVEN2D > Autodetect Kidney Seed at Equilibrium phase", {"two-phase kidney study"}},
        {"Workflows > PALVEN2D > Register Whole Kindey ROI to Arterial timepoint", {"two-phase kidney study"}},
        {"Workflows > PALVEN2D > Split Cortex and Medulla by Threshold", {"two-phase kidney study drawn on both phases"}},
        {"Workflows > PALVEN2D > Cortex and Medulla from three layers",
         {"two-phase kidney study & after: Workflows > PALVEN2D > Register Whole Kindey ROI to Arterial timepoint"}},
        {"Workflows > PALVEN2D > Register Proton Density to Perfusion ", {"kidney slice and proton density studies"}},
        {"Workflows > PALVEN2D > Segment registered Perfusion using Patch4D", {"kidney slice study"}},
        {"Workflows > PALVEN2D > Remove Collecting System", {"kidney slice study"}},
        // The user sets the split of the static map (its 10-bit values) half way.
        {"Workflows > PALVEN2D > Remove Static Voxels", {"kidney slice study & static-voxel map saved & typed: Threshold = 512"}},
        {"Workflows > PALVEN3D > Segment Cortex and Medulla from registered volume", {"kidney perfusion study"}},
        {"Workflows > PALVEN3D > Auto-Segment Cortex and Medulla from registered volume (FLASH only)", {"kidney perfusion study"}},
        {"Workflows > PALVEN3D > Segment Kidney Arterial Phase (seed box)", {"arterial kidney study"}},
        {"Workflows > PALVEN3D > T1: Segment whole kidney with BLANKET", {"T1 kidney study with its blanket"}},
        {"Workflows > PALVEN3D > T1: Segment whole kidney with CONSTRAINTS", {"T1 kidney study with its constraint"}},
        {"Workflows > Kidney DCE > Auto-segment cortex, medulla and collecting system", {"kidney perfusion study"}},
        // The single-kidney models fit the cortex and medulla of the kidney of known filtration; JZ3C
        // with its aorta's curve loaded as the kinetic models' only input function, the series'
        // conversion "Absolute enhancement" at its signal per mmol/L (1000) and the adult's
        // haematocrit.
        {"Workflows > PALVEN3D > Single kidney: Baumann-Rudin", {"kidney filtration study"}},
        {"Workflows > PALVEN3D > Single kidney: Baumann-Rudin (integral)", {"kidney filtration study"}},
        {"Workflows > PALVEN3D > Single kidney: JZ2C", {"kidney filtration study"}},
        {"Workflows > PALVEN3D > Single kidney: JZ3C (with AIF)",
         {"kidney filtration study & input function loaded: kidney_aorta.txt & typed: Method: = 1 & "
          "typed: Relaxivity r1 of contrast agent = 0.42 | 1000 | 0"}},
        {"Workflows > Kidney DCE > Adjust segmentation",
         {"kidney perfusion study & after: Workflows > Kidney DCE > Auto-segment cortex, medulla and collecting system & tissue ROI active"}},
        {"Workflows > IVIM - Kidney > Register", {"kidney perfusion study"}},
        {"Workflows > Renal Multilice > Motion correction in-slice (MI)", {"kidney perfusion study"}},
        {"Workflows > Renal Multilice > Motion correction in-slice (URAL)", {"kidney perfusion study"}},
        {"Workflows > Renal Multilice > Mosaic Motion correction in-slice (MI)", {"kidney mosaic study"}},
        {"Workflows > Liver-Dual compartment\\Dual Input modelling > Blood Vessel removal from Liver ROI", {"liver study"}},
        {"Workflows > Liver-Dual compartment\\Dual Input modelling > DCDI modelling", {"liver slab & outputs ticked"}},
        {"Workflows > Kidney DCE > Aorta concentration", {"cases in: kidney_dce"}},
        {"Workflows > Kidney DCE > Left kidney concentration", {"cases in: kidney_dce"}},
        {"Workflows > Kidney DCE > Right kidney concentration", {"cases in: kidney_dce"}},
        {"Workflows > PALVEN3D > GFR (model JZ3C): Left kidney", {"GFR case folder: palven_gfr"}},
        {"Workflows > PALVEN3D > GFR (model JZ3C): Right kidney ", {"GFR case folder: palven_gfr"}},
    },
    {
        {"kidney_dce", kidneyDceCase},
        {"palven_gfr", palvenGfrCase},
    },
    {
        {"kidney filtration study",
         [](const std::string&, const fs::path& root) {
           return filtrationTruth(root, {{"Single kidney JZ3C GFR = ", 0.9, 1.1},
                                         {"Single kidney Baumann-Rudin/Diff GFR = ", 0.7, 1.7},
                                         {"Single kidney Baumann-Rudin/Integral GFR = ", 0.9, 2.2},
                                         {"Single kidney JZ2C GFR = ", 1.5, 3.6}});
         }},
        {"GFR case folder",
         [](const std::string&, const fs::path& root) { return filtrationTruth(root, {{"GFR = ", 0.9, 1.1}}); }},
    },
    {
        // The bound the arterial-phase segmentation finds by its projections holds the kidney only
        // where the phase shows one: on the fixtures' ramp (every voxel with signal) it is the grid.
        {"Workflows > PALVEN3D > Segment Kidney Arterial Phase (MIP AutoBound)", FIXTURE::One, "arterial kidney study"},
        {"Workflows > PALVEN3D > Segment Kidney Arterial Phase (MIP AutoBound default parameters)", FIXTURE::One,
         "arterial kidney study"},
    },
});

}  // namespace

}  // namespace twk::sweep
