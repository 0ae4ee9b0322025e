// The command sweep's states of the registration, brain and neck rows (SweepStates.h): the documents
// their users register (two volumes of one head, the moving one a few voxels off, of the same or of
// another contrast, with the landmarks and the target ROI the rows take), a brain mask with sulci,
// brain ROIs of two times, SulciPrint2D prints, the atlas and subject of the brain atlas stages, the
// CerebrA layers, the neck's CT, GRASP MR and DWI series, PET and MR series of the brain FDG-DCE
// registration; the multi-protocol workflows read DICOM folders of their kinds (sweep_fixtures.py's
// sets: a patient's and a phantom's visits, a study of several protocols).
//
// The volumes are made on a 28 x 28 x 14 grid (1 x 1 x 2 mm), large enough for the registrations'
// subsampled search and small enough for a run of a few seconds: a head of scalp, skull, gray and
// white matter and two ventricles in air, in T1, T2, CT or PET contrast.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AtlasRegistration.h"
#include "BrainPhantom.h"
#include "CommandTable.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "VectorRois.h"
#include "Vol.h"
#include "registration/Flexr.h"

namespace twk::sweep {

namespace fs = std::filesystem;

DIM3D& headGrid() {
  static DIM3D grid{28, 28, 14, 1};
  return grid;
}

namespace {
bool& smallTwinOn() {
  static bool on = false;
  return on;
}
}  // namespace

DIM3D SmallTwinGrid(DIM3D grid) {
  const auto half = [](int n, int least) { return std::min(n, std::max(least, (n + 1) / 2)); };
  return DIM3D{half(grid.w, 8), half(grid.h, 8), half(grid.d, 4), grid.t};
}

SmallTwinHead::SmallTwinHead() : was_(headGrid()), wasOn_(smallTwinOn()) {
  if (!wasOn_) headGrid() = SmallTwinGrid(headGrid());
  smallTwinOn() = true;
}

SmallTwinHead::~SmallTwinHead() {
  headGrid() = was_;
  smallTwinOn() = wasOn_;
}

bool SmallTwinHead::On() { return smallTwinOn(); }

std::array<double, 3> fromCentre(double x, double y, double z) {
  const DIM3D& g = headGrid();
  return {x - (g.w - 1) / 2.0, y - (g.h - 1) / 2.0, 2 * (z - (g.d - 1) / 2.0)};
}

std::array<double, 3> toIndex(const std::array<double, 3>& mm) {
  const DIM3D& g = headGrid();
  return {mm[0] + (g.w - 1) / 2.0, mm[1] + (g.h - 1) / 2.0, mm[2] / 2 + (g.d - 1) / 2.0};
}

namespace {

// Half the head grid's extent in millimetres (its voxels are 1 x 1 x 2 mm).
double half() { return headGrid().w / 2.0; }

// The rotation of the angles (degrees about x, then y, then z).
std::array<std::array<double, 3>, 3> rotation(const double angles[3]) {
  const double a = angles[0] * M_PI / 180, b = angles[1] * M_PI / 180, c = angles[2] * M_PI / 180;
  const double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
  const double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  const double rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
  std::array<std::array<double, 3>, 3> yx{}, out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) yx[i][j] += ry[i][k] * rx[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += rz[i][k] * yx[k][j];
  return out;
}

// The smooth field's displacement (mm) at a point of the grid (mm from its centre): at most `warp`
// along x, four fifths of it along y and half along z, varying over some 50 mm (a wave of 56 mm:
// within the head, a bend rather than a ripple).
std::array<double, 3> field(double warp, const std::array<double, 3>& p) {
  const double k = 2 * M_PI / 56;
  return {warp * std::sin(k * p[1] + 0.3) * std::cos(k * p[2] / 1.5), 0.8 * warp * std::sin(k * p[0] + 1.1),
          0.5 * warp * std::cos(k * p[0] * 0.8) * std::sin(k * p[1] * 0.8 + 0.5)};
}

}  // namespace

std::array<double, 3> PLACEMENT::source(const std::array<double, 3>& grid) const {
  std::array<double, 3> p = grid;
  if (warp != 0) {
    const std::array<double, 3> v = field(warp, grid);
    for (int i = 0; i < 3; ++i) p[i] -= v[i];
  }
  const double mm[3] = {shift[0], shift[1], 2 * shift[2]};
  for (int i = 0; i < 3; ++i) p[i] -= mm[i];
  const auto r = rotation(angles);
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) out[i] += r[k][i] * p[k];
  return out;
}

std::array<double, 3> PLACEMENT::target(const std::array<double, 3>& rest) const {
  const auto r = rotation(angles);
  const double mm[3] = {shift[0], shift[1], 2 * shift[2]};
  std::array<double, 3> moved{};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) moved[i] += r[i][k] * rest[k];
    moved[i] += mm[i];
  }
  // The warp's point: y - field(y) = moved, found by fixed-point steps (the field is gentle).
  std::array<double, 3> y = moved;
  for (int step = 0; warp != 0 && step < 20; ++step) {
    const std::array<double, 3> v = field(warp, y);
    for (int i = 0; i < 3; ++i) y[i] = moved[i] + v[i];
  }
  return y;
}

double headRadius(double x, double y, double z) {
  const double a = 0.8 * half(), b = 0.9 * half();
  return std::sqrt(x * x / (a * a) + y * y / (b * b) + z * z / (a * a));
}

double head(double x, double y, double z, CONTRAST contrast) {
  const double r = headRadius(x, y, z);
  auto inEllipsoid = [](double dx, double dy, double dz, double a, double b, double c) {
    return dx * dx / (a * a) + dy * dy / (b * b) + dz * dz / (c * c) <= 1;
  };
  const bool ventricle =
      inEllipsoid(std::fabs(x) - 0.2 * half(), y + 0.1 * half(), z, 0.12 * half(), 0.25 * half(), 0.15 * half());
  // A smooth texture inside the head, so that the similarity measures have edges to follow.
  const double texture = 12 * std::sin(x / 3.0) * std::cos(y / 4.0) + 6 * std::sin(z / 5.0);
  struct {
    double air, scalp, skull, gray, white, csf;
  } const levels[] = {{0, 250, 60, 380, 520, 120},        // T1
                      {0, 150, 40, 500, 300, 900},        // T2
                      {-1000, 40, 900, 38, 28, 5},        // CT (HU)
                      {0, 20, 10, 900, 300, 40}};         // PET
  const auto& l = levels[int(contrast)];
  // The air holds a little noise, as a scanner's does: no slice of the grid is constant.
  if (r > 1) return l.air + 3 * std::fabs(std::fmod(std::sin(x * 12.9898 + y * 78.233 + z * 37.719) * 43758.5453, 1.0));
  const double t = contrast == CONTRAST::CT ? texture / 4 : texture;
  if (r > 0.9) return l.scalp + t;
  if (r > 0.8) return l.skull + t;
  if (ventricle) return l.csf;
  return (r < 0.55 ? l.white : l.gray) + t;
}

std::array<double, 3> restCentre(const CVol* vol) {
  const DIM3D& g = headGrid();
  const DPOINT3D o = vol && vol->imgPos ? vol->imgPos[0] : DPOINT3D{0, 0, 0};
  return {o.x + (g.w - 1) / 2.0 * vol->spc.x, o.y + (g.h - 1) / 2.0 * vol->spc.y, o.z + (g.d - 1) / 2.0 * vol->spc.z};
}

void placeByTags(CVol* vol, const PLACEMENT& place, const std::array<double, 3>& centre, const std::array<double, 3>& away) {
  // The voxel at Y (mm from the grid's centre) shows the head's point place.source(Y): it lies there
  // in the patient. The source is turned by the transposed rotation after the shift, so the grid's
  // axes are the rotation's rows.
  const auto at = [&](const std::array<double, 3>& grid) {
    const std::array<double, 3> p = place.source(grid);
    return std::array<double, 3>{centre[0] + away[0] + p[0], centre[1] + away[1] + p[1], centre[2] + away[2] + p[2]};
  };
  const std::array<double, 3> o = at({0, 0, 0}), ex = at({1, 0, 0}), ey = at({0, 1, 0});
  for (int i = 0; i < 3; ++i) {
    vol->orient[i] = ex[size_t(i)] - o[size_t(i)];
    vol->orient[3 + i] = ey[size_t(i)] - o[size_t(i)];
  }
  if (!vol->imgPos) return;
  for (int z = 0; z < vol->D(); ++z) {
    const std::array<double, 3> corner = at(fromCentre(0, 0, z));
    vol->imgPos[z] = DPOINT3D{corner[0], corner[1], corner[2]};
  }
}

CDrawVol* headLayer(const wchar_t* name, CONTRAST contrast, const PLACEMENT& place, FRMTYPE type, int modality,
                    DIM3D grid, const std::function<double(int)>& gain) {
  return movingHeadSeries(name, contrast, std::vector<PLACEMENT>(size_t(std::max(1, grid.t)), place), type, gain, modality, grid);
}

CDrawVol* movingHeadSeries(const wchar_t* name, CONTRAST contrast, const std::vector<PLACEMENT>& places, FRMTYPE type,
                           const std::function<double(int)>& gain, int modality, DIM3D grid) {
  if (modality < 0)
    modality = contrast == CONTRAST::CT ? MODALITY_CT : contrast == CONTRAST::PET ? MODALITY_PET : MODALITY_MR;
  if (grid.w == 0) grid = headGrid();
  grid.t = int(places.size());
  return fixtureLayer(fixtureVolume(type, grid, modality, name, [=](int x, int y, int z, int t) {
    const std::array<double, 3> p = places[size_t(t)].source(fromCentre(x, y, z));
    return head(p[0], p[1], p[2], contrast) * gain(t);
  }));
}

CDrawVol* headRoi(const wchar_t* name, double fraction, const PLACEMENT& place, int modality, bool column) {
  return fixtureLayer(fixtureVolume(FRM_ROI, headGrid(), modality, name, [=](int x, int y, int z, int) {
    const std::array<double, 3> p = place.source(fromCentre(x, y, z));
    return headRadius(p[0], p[1], column ? 0.0 : p[2]) <= fraction ? 1 : 0;
  }));
}

std::vector<VECTOR_ROI> headLandmarks(const PLACEMENT& place) {
  // Where on the grid, as fractions of its sides: a voxel's centre, moved where the placement puts it.
  const double points[4][3] = {{0.3, 0.35, 0.3}, {0.68, 0.33, 0.4}, {0.5, 0.7, 0.55}, {0.38, 0.55, 0.7}};
  static const char* const labels[4] = {"1", "2", "3", "4"};
  const DIM3D& g = headGrid();
  std::vector<VECTOR_ROI> out;
  for (int i = 0; i < 4; ++i) {
    const double x = std::floor(points[i][0] * g.w), y = std::floor(points[i][1] * g.h), z = std::floor(points[i][2] * g.d);
    const std::array<double, 3> at = place.target(fromCentre(x, y, z));
    // Back to voxel indices: the landmark's voxel is the one about that centre.
    const double cx = at[0] + (g.w - 1) / 2.0, cy = at[1] + (g.h - 1) / 2.0, cz = at[2] / 2 + (g.d - 1) / 2.0;
    out.push_back({{cx, cy, cz, cx + 1, cy + 1, cz + 1}, labels[i]});
  }
  return out;
}

// The points the head's displacement and motion are measured about. Of a 3D block (five slices
// thick): the head's quadrants above and below its middle slice, and its centre, inside the skull,
// so that each block holds tissue edges (their blocks reach the slices from the third to the third
// from the last; the blocks of the head's top and bottom slices, which hold the skull's cap within a
// slice of 2 mm, follow the blur a resampling across the thick slices makes of it, and lie up to a
// voxel off where the head lies). Slice by slice (a registration or correction of each slice in its
// own plane, where one slice may be left behind): two points on every slice, in opposite quadrants
// of its section of the head half way out to its edge, alternating from slice to slice (its grid's
// slices each hold the head).
std::vector<std::array<int, 3>> headPoints(bool sliceBySlice) {
  const DIM3D& g = headGrid();
  std::vector<std::array<int, 3>> out;
  if (sliceBySlice) {
    for (int z = 0; z < g.d; ++z) {
      const double along = fromCentre(0, 0, z)[2] / (0.8 * half());
      const double section = std::sqrt(std::max(0.0, 1 - along * along));
      const double rx = 0.5 * section * 0.8 * half(), ry = 0.5 * section * 0.9 * half();
      const double cx = (g.w - 1) / 2.0, cy = (g.h - 1) / 2.0;
      const int turn = z % 2 ? 1 : -1;
      for (int side : {1, -1}) out.push_back({int(std::lround(cx + side * turn * rx)), int(std::lround(cy + side * ry)), z});
    }
    return out;
  }
  const int x0 = int(std::lround(g.w * 0.29)), x1 = g.w - 1 - x0, y0 = int(std::lround(g.h * 0.29)), y1 = g.h - 1 - y0;
  const int z0 = int(std::lround(g.d * 0.29)), z1 = g.d - 1 - z0;
  for (int z : {z0, z1})
    for (int y : {y0, y1})
      for (int x : {x0, x1}) out.push_back({x, y, z});
  out.push_back({g.w / 2, g.h / 2, g.d / 2});
  out.push_back({g.w / 2 - 1, g.h / 2 - 1, g.d / 2 - 1});
  return out;
}

namespace {

GRID_TRUTH headTruth(GRID_TRUTH::KIND kind, const std::string& name, const std::string& document, int times, bool sliceBySlice = false) {
  GRID_TRUTH truth;
  truth.kind = kind;
  truth.name = name;
  truth.document = document;
  const DIM3D& g = headGrid();
  truth.w = g.w;
  truth.h = g.h;
  truth.d = g.d;
  truth.t = times;
  truth.spacing[0] = truth.spacing[1] = 1;
  truth.spacing[2] = 2;
  truth.sliceBySlice = sliceBySlice;
  truth.points = headPoints(sliceBySlice);
  return truth;
}

}  // namespace

GRID_TRUTH headDisplacementTruth(const std::string& name, const std::string& document, CONTRAST contrast, const CVol* moving,
                                 const PLACEMENT& grid, bool sliceBySlice) {
  GRID_TRUTH truth = headTruth(GRID_TRUTH::KIND::Displacement, name, document, 1, sliceBySlice);
  for (int z = 0; z < truth.d; ++z)
    for (int y = 0; y < truth.h; ++y)
      for (int x = 0; x < truth.w; ++x) {
        const std::array<double, 3> p = grid.source(fromCentre(x, y, z));
        truth.voxels.push_back(float(head(p[0], p[1], p[2], contrast)));
      }
  truth.input = moving;
  return truth;
}

GRID_TRUTH headMotionTruth(const std::string& name, const std::string& document, CONTRAST contrast, int times,
                           const CVol* series, const std::function<double(int)>& gain, bool sliceBySlice) {
  GRID_TRUTH truth = headTruth(GRID_TRUTH::KIND::Motion, name, document, times, sliceBySlice);
  for (int t = 0; t < times; ++t)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) {
          const std::array<double, 3> p = fromCentre(x, y, z);
          truth.voxels.push_back(float(head(p[0], p[1], p[2], contrast) * gain(t)));
        }
  truth.input = series;
  return truth;
}

GRID_TRUTH headRegionTruth(const std::string& name, const std::string& document, double fraction, const PLACEMENT& grid) {
  GRID_TRUTH truth = headTruth(GRID_TRUTH::KIND::Region, name, document, 1);
  for (int z = 0; z < truth.d; ++z)
    for (int y = 0; y < truth.h; ++y)
      for (int x = 0; x < truth.w; ++x) {
        const std::array<double, 3> p = grid.source(fromCentre(x, y, z));
        truth.voxels.push_back(headRadius(p[0], p[1], p[2]) <= fraction ? 1.0f : 0.0f);
      }
  truth.given = 1;
  return truth;
}

CDrawDoc* usersDocument(VARIANT_CONTEXT& c, const wchar_t* title, std::vector<CDrawVol*> layers,
                        std::vector<VECTOR_ROI> rois, bool bystanders) {
  CDrawDoc* doc = openDocument(c.app, title, c.places.files / CString(title).toUtf8(), std::move(layers), rois, false);
  if (!doc) return nullptr;
  if (bystanders && !addUsersSet(doc, true)) return nullptr;
  return doc;
}

bool onlyDocuments(VARIANT_CONTEXT& c, const std::vector<CDrawDoc*>& docs) {
  for (CDrawDoc* d : docs)
    if (!d) return false;
  c.docs = docs;
  ActivateDocument(c.frame, docs.front());
  return true;
}

void closeFixtureDocuments(VARIANT_CONTEXT& c) {
  for (CDrawDoc* doc : c.docs) c.app.CloseDocument(doc);
  c.docs.clear();
}

bool besideFixture(VARIANT_CONTEXT& c, CDrawDoc* doc) {
  if (!doc) return false;
  c.docs.insert(c.docs.begin(), doc);
  ActivateDocument(c.frame, doc);
  return true;
}

namespace {

// The displacement of the moving volumes, in voxels.
constexpr int kShift[3] = {2, -1, 1};

// Labels of the head's tissues (1 scalp, 2 skull, 3 gray, 4 white matter, 5 ventricles), 0 outside.
CDrawVol* headLabels(const wchar_t* name, const int* shift = nullptr) {
  const int s[3] = {shift ? shift[0] : 0, shift ? shift[1] : 0, shift ? shift[2] : 0};
  const double cx = (headGrid().w - 1) / 2.0, cy = (headGrid().h - 1) / 2.0, cz = (headGrid().d - 1) / 2.0;
  return fixtureLayer(fixtureVolume(FRM_INT, headGrid(), MODALITY_MR, name, [=](int x, int y, int z, int) {
    const double dx = x - s[0] - cx, dy = y - s[1] - cy, dz = 2 * (z - s[2] - cz);
    const double v = head(dx, dy, dz, CONTRAST::T1);
    return headRadius(dx, dy, dz) > 1 ? 0 : v < 100 ? 2 : v < 200 ? 5 : v < 300 ? 1 : v < 450 ? 3 : 4;
  }));
}
// Where the moving head of the registration states lies: turned 3 degrees about the left-right axis
// and 4 in the plane, then shifted by 2, -1 and 1 voxels (some 3 mm at the points it is measured
// about); moved in the plane alone (the slice-by-slice registration's); or warped by a smooth field
// of up to 5 mm (a state for deformable registrations that bring such a field back; the one of the
// table leaves half of it on a head this small and is held on the rigid displacement).
PLACEMENT movedRigidly() {
  PLACEMENT p(kShift);
  p.angles[0] = 3;
  p.angles[2] = 4;
  return p;
}
// The two documents of the rigid registrations: turned 3 degrees about the left-right axis and 5 in
// the plane, and shifted 2.4, -1.3 and 1 voxels: no step of a coarse grid of translations holds the
// shift in the plane (a search that stops at its coarse stage lies a fraction of its step off), and
// the turn lies 0.4 mm and more off at the points measured, which a search of translations alone
// does not take back. The shift across the slices is whole: a head sampled between its 2 mm slices
// and resampled back blurs its 1 mm skull into the scalp and brain beside it unevenly near its top
// and bottom, which moves the blocks measured there by up to a voxel.
PLACEMENT turnedFurther() {
  PLACEMENT p;
  p.shift[0] = 2.4;
  p.shift[1] = -1.3;
  p.shift[2] = 1;
  p.angles[0] = 4;
  p.angles[2] = 7;
  return p;
}
PLACEMENT movedInPlane() {
  PLACEMENT p;
  p.shift[0] = 2;
  p.shift[1] = -2;
  p.angles[2] = 5;
  return p;
}
PLACEMENT warped() {
  PLACEMENT p;
  p.warp = 5;
  return p;
}

// Two documents of one head: the target (the T1 volume, the head as its target ROI, the landmarks)
// active, the moving one (the head placed as asked, in the contrast asked, its landmarks moved with
// it). What the moving head shows brought back onto the target's grid is the state's truth.
bool registrationPair(VARIANT_CONTEXT& c, CONTRAST moving, bool targetRoi, const PLACEMENT& place, const char* truth,
                      bool sliceBySlice = false) {
  closeFixtureDocuments(c);
  std::vector<CDrawVol*> fixedLayers{headLayer(L"fixed_t1.nii", CONTRAST::T1)};
  if (targetRoi) fixedLayers.push_back(headRoi(L"head ROI", 1.0, nullptr, MODALITY_MR, true));
  CDrawDoc* fixed = usersDocument(c, L"fixed.twk", fixedLayers, headLandmarks(), true);
  CDrawVol* movingLayer = headLayer(moving == CONTRAST::T1 ? L"moving_t1.nii" : L"moving_t2.nii", moving, place);
  CDrawDoc* other = usersDocument(c, L"moving.twk", {movingLayer}, headLandmarks(place), false);
  if (!onlyDocuments(c, {fixed, other})) return false;
  RecordGridTruth(headDisplacementTruth(truth, "fixed.twk", moving, movingLayer->vol, {}, sliceBySlice));
  return true;
}

// --- the brain ---

// The isotropic grid of the brain masks (1 mm voxels).
const DIM3D kBrainGrid{32, 32, 32, 1};

CVol* isotropic(CVol* vol) {
  vol->spc = SPC{1.0, 1.0, 1.0};
  if (vol->imgPos)
    for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z = double(z);
  return vol;
}

// A brain of the isotropic grid whose surface is cut by sulci 3 mm wide (a fissure between the
// hemispheres, two sulci across): `wider` widens them by a voxel on either side and peels the
// surface of one side, as the brain of a later visit with atrophy.
bool inBrain(int x, int y, int z, bool wider) {
  const double dx = (x - 15.5) / 12, dy = (y - 15.5) / 13, dz = (z - 15.5) / 11;
  const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (r > (wider && x < 10 ? 0.92 : 1.0)) return false;
  if (r < 0.55) return true;
  const int w = wider ? 1 : 0;
  const bool fissure = x >= 14 - w && x <= 16 + w && y < 16;
  const bool across = (z >= 9 - w && z <= 11 - w + 2 * w && y >= 16) || (y >= 7 - w && y <= 9 + w && z > 18);
  return !(fissure || across);
}

CDrawVol* brainMask(const wchar_t* name, bool wider) {
  return fixtureLayer(isotropic(fixtureVolume(FRM_ROI, kBrainGrid, MODALITY_MR, name,
                                              [wider](int x, int y, int z, int) { return inBrain(x, y, z, wider) ? 1 : 0; })));
}

// A SulciPrint2D: one slice of 64 x 32 pixels, the sulci as lines of depths (hundredths of a
// millimetre) or, binary, of ones; `later` moves one line and adds another, as a later visit's print.
CDrawVol* sulciPrint(const wchar_t* name, bool later, bool binary) {
  return fixtureLayer(fixtureVolume(FRM_INT, DIM3D{64, 32, 1, 1}, MODALITY_MR, name, [=](int x, int y, int, int) {
    const bool line = std::abs(y - 8 - (later ? 1 : 0)) <= 1 || std::abs(x - 20) <= 1 ||
                      (std::abs(x + y - 60) <= 1 && x > 30) || (later && std::abs(y - 24) <= 1 && x > 40);
    if (!line) return 0.0;
    return binary ? 1.0 : 100.0 * (1 + (x % 7) + (y % 5));
  }));
}

// The brain atlas of the stages: the template (real voxels), the whole-brain region, the CerebrA
// labels and (but for the three-layer atlas) the general atlas, under the names the stages check.
CDrawDoc* brainAtlasDocument(VARIANT_CONTEXT& c, int layers) {
  std::vector<CDrawVol*> atlas{headLayer(twk::atlas::kTemplateName, CONTRAST::T1, nullptr, FRM_REAL),
                               headRoi(twk::atlas::kWholeBrainName, 0.8), headLabels(twk::atlas::kCerebrAName)};
  if (layers > 3) atlas.push_back(headLabels(twk::atlas::kGeneralName));
  return usersDocument(c, L"brain_atlas.twk", atlas, {}, false);
}

// The CerebrA labels of the head, as the atlas numbers them: white matter 17 (and 68 on the other
// side), ventricles 5 and 41, gray matter 30, the skull and scalp 11 and 62 (out of the brain), and
// unlabelled (0xFFFFFF) on the border of gray and white matter.
CDrawVol* cerebraLabels() {
  const double cx = (headGrid().w - 1) / 2.0, cy = (headGrid().h - 1) / 2.0, cz = (headGrid().d - 1) / 2.0;
  return fixtureLayer(fixtureVolume(FRM_INT, headGrid(), MODALITY_MR, twk::atlas::kCerebrAName, [=](int x, int y, int z, int) {
    const double dx = x - cx, dy = y - cy, dz = 2 * (z - cz);
    const double r = headRadius(dx, dy, dz);
    const double v = head(dx, dy, dz, CONTRAST::T1);
    if (r > 1) return 0.0;
    if (r > 0.8) return dx < 0 ? 11.0 : 62.0;
    if (std::fabs(r - 0.55) < 0.04) return double(0xFFFFFF);
    if (v < 200) return dx < 0 ? 5.0 : 41.0;
    if (r < 0.55) return dx < 0 ? 17.0 : 68.0;
    return 30.0;
  }));
}

// A probability map of a tissue (real voxels in [0, 1]) falling off from the radius given.
CDrawVol* probabilityMap(const wchar_t* name, double centre, double spread) {
  const double cx = (headGrid().w - 1) / 2.0, cy = (headGrid().h - 1) / 2.0, cz = (headGrid().d - 1) / 2.0;
  return fixtureLayer(fixtureVolume(FRM_REAL, headGrid(), MODALITY_MR, name, [=](int x, int y, int z, int) {
    const double r = headRadius(x - cx, y - cy, 2 * (z - cz));
    return std::exp(-(r - centre) * (r - centre) / (2 * spread * spread));
  }));
}

// Sets the FLEXR record's stored initial transform to the user's transform file, as typed into the
// dialog before (the stages' dialogs start from the record's values).
bool storedInitialTransform(VARIANT_CONTEXT& c, const char* preset) {
  auto* record = static_cast<VA_FLEXR3D*>(TW_FindPreset(preset, typeid(VA_FLEXR3D)));
  const std::string file = (c.places.files / "transform.vtf").string();
  if (!record || !fs::is_regular_file(file)) return false;
  const std::wstring path = CString::fromUtf8(file).GetString();
  std::fill(std::begin(record->initialTransformFile), std::end(record->initialTransformFile), L'\0');
  std::copy(path.begin(), path.end(), record->initialTransformFile);
  return true;
}

// --- the neck, PET and DWI ---

// A series of the head over time points (10 s apart), or over b-values (the signal decaying with an
// apparent diffusion coefficient of 0.001 mm2/s).
CDrawVol* headSeries(const wchar_t* name, CONTRAST contrast, int times, const PLACEMENT& place, FRMTYPE type,
                     const std::vector<double>& bValues = {}) {
  DIM3D grid = headGrid();
  grid.t = times;
  const auto decay = [bValues](int t) { return t < int(bValues.size()) ? std::exp(-0.001 * bValues[size_t(t)]) : 1.0; };
  CDrawVol* layer = bValues.empty() ? headLayer(name, contrast, place, type, -1, grid)
                                    : headLayer(name, contrast, place, type, -1, grid, decay);
  if (!bValues.empty() && layer->vol->dyn)
    for (int t = 0; t < layer->vol->T() && t < int(bValues.size()); ++t) layer->vol->dyn[t].bValue = bValues[size_t(t)];
  return layer;
}

// The neck of a T1 MR on the head grid: an elliptic column of soft tissue through every slice (its
// half axes 6 and 7 voxels about the grid's middle; muscle 300 within a ring of subcutaneous fat 500
// two voxels thick), air 0 about it, its sections alike along z as a neck's between the shoulders and
// the skull base. The neck segmentation takes the body above half the seed's median, connected to
// it, over the slices whose section stays narrow: here every slice. The column is a Region truth.
bool inNeck(int x, int y, double less = 0) {
  const double dx = (x - 13.5) / (6.0 - less), dy = (y - 13.5) / (7.0 - less);
  return dx * dx + dy * dy <= 1;
}

CDrawDoc* neckMrDocument(VARIANT_CONTEXT& c) {
  DIM3D grid = headGrid();
  grid.t = 1;
  CVol* neck = fixtureVolume(FRM_INT, grid, MODALITY_MR, L"neck_t1.nii", [](int x, int y, int, int) {
    return !inNeck(x, y) ? 0.0 : inNeck(x, y, 2) ? 300.0 : 500.0;
  });
  // The seed: a box in the middle of the neck, selected.
  CDrawDoc* doc = usersDocument(c, L"neck.twk", {fixtureLayer(neck)}, {{{12, 12, 6, 16, 16, 8}, "seed"}}, false);
  if (!doc) return nullptr;
  for (CDrawObj* obj : doc->objects)
    if (obj && obj->Kind() == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi()) {
      doc->SetSelection({obj});
      RecordGridTruth(RegionOn("neck 1-Dice", "neck.twk", grid, SPC{1, 1, 2.0}, [](int x, int y, int) { return inNeck(x, y); }));
      return doc;
    }
  return nullptr;
}

const bool registered = RegisterVariants({
    {
        {"two documents of one head",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return registrationPair(c, CONTRAST::T1, true, turnedFurther(), "head moved rigidly mm");
         }},
        {"two documents of one head in T1 and T2",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return registrationPair(c, CONTRAST::T2, true, turnedFurther(), "head moved rigidly mm");
         }},
        // The same moved by whole voxels (2, -1 and 1), turned 3 and 4 degrees: for the searches whose
        // fine stage, of the least effort, polishes little beyond a coarse grid subsampled by five
        // (the head 28 voxels across), and the mutual information of T2 onto T1.
        {"two documents of one head moved by whole voxels",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return registrationPair(c, CONTRAST::T1, true, movedRigidly(), "head moved rigidly mm");
         }},
        {"two documents of one head in T1 and T2 moved by whole voxels",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return registrationPair(c, CONTRAST::T2, true, movedRigidly(), "head moved rigidly mm");
         }},
        // The same on a head of 12 x 12 x 6 voxels, for the kidney slice registrations, whose searches
        // take up to ten times as long on a grid of 16 x 16 x 8 and fifty times on the 28 x 28 x 14 head.
        {"two documents of a small head",
         [](const std::string&, VARIANT_CONTEXT& c) {
           HeadGridOf grid(DIM3D{12, 12, 6, 1});
           return registrationPair(c, CONTRAST::T1, true, movedRigidly(), "small head moved rigidly mm");
         }},
        // On ten slices, each of which holds the head (the 14 of the grid reach into the air above
        // and below it, where a slice shows nothing to register), measured slice by slice.
        {"two documents of one head moved in the plane",
         [](const std::string&, VARIANT_CONTEXT& c) {
           HeadGridOf grid(kInPlaneHead);
           return registrationPair(c, CONTRAST::T1, true, movedInPlane(), "head moved in the plane mm", true);
         }},
        {"two documents of one head warped",
         [](const std::string&, VARIANT_CONTEXT& c) { return registrationPair(c, CONTRAST::T1, true, warped(), "head warped mm"); }},
        {"image and labels to register",
         [](const std::string&, VARIANT_CONTEXT& c) {
           // The target image with the region it is registered in, and the image of the other
           // document with its labels (an ROI), the head turned and shifted: the rows bring the
           // target's layers onto the labelled grid, where they show the head as it lies there.
           closeFixtureDocuments(c);
           CDrawVol* targetImage = headLayer(L"target_t1.nii", CONTRAST::T1);
           CDrawDoc* target = usersDocument(c, L"target.twk", {targetImage, headRoi(L"target ROI", 1.0)}, {}, true);
           CDrawDoc* labelled = usersDocument(
               c, L"labelled.twk", {headLayer(L"labelled_t1.nii", CONTRAST::T1, movedRigidly()), headRoi(L"labels", 0.8, movedRigidly())},
               {}, false);
           if (!onlyDocuments(c, {target, labelled})) return false;
           RecordGridTruth(headDisplacementTruth("head moved rigidly mm", "labelled.twk", CONTRAST::T1, targetImage->vol, movedRigidly()));
           RecordGridTruth(headRegionTruth("target region 1-Dice", "labelled.twk", 1.0, movedRigidly()));
           return true;
         }},
        // A knee: the bone's slices (its ROI, marked) under two slices of bright cartilage, soft
        // tissue above; the cartilage's volume is its truth.
        {"knee with its bone ROI",
         [](const std::string&, VARIANT_CONTEXT& c) {
           const DIM3D grid{16, 16, 20, 1};
           CDrawVol* knee = fixtureLayer(fixtureVolume(FRM_INT, grid, MODALITY_MR, L"knee.nii", [](int, int, int z, int) {
             return z < 8 ? 10.0 : z < 10 ? 30.0 : 5.0;
           }));
           CDrawVol* bone = fixtureLayer(fixtureVolume(FRM_ROI, grid, MODALITY_MR, L"bone", [](int, int, int z, int) { return z < 8; }));
           const SPC& spacing = knee->vol->spc;
           RecordTruth("knee.twk", "knee cartilage mm3", 16.0 * 16.0 * 2.0 * spacing.x * spacing.y * spacing.z);
           return besideFixture(c, usersDocument(c, L"knee.twk", {knee, bone}, {}, false));
         }},
        {"hip atlas and patient",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           // The patient turned and shifted a few voxels (the registration states' rigid
           // displacement), on a 20 x 20 x 10 grid; or, aligned before (the second pass, whose grid
           // of keypoints is the finer), a voxel off in x and y and turned 2 degrees in the plane,
           // on a 16 x 16 x 8 grid. Its truth is the patient's head at rest on the atlas's grid.
           const bool secondPass = argument == "aligned";
           HeadGridOf grid(secondPass ? DIM3D{16, 16, 8, 1} : DIM3D{20, 20, 10, 1});
           PLACEMENT place = movedRigidly();
           if (secondPass) {
             place = PLACEMENT();
             place.shift[0] = place.shift[1] = 1;
             place.angles[2] = 2;
           }
           closeFixtureDocuments(c);
           CDrawVol* templateLayer = headLayer(L"template.nii", CONTRAST::T1);
           CDrawDoc* atlas = usersDocument(c, L"hip_atlas.twk", {templateLayer, headRoi(L"hip atlas", 0.9)}, {}, true);
           CDrawVol* patientLayer = headLayer(L"patient.nii", CONTRAST::T1, place);
           CDrawDoc* patient = usersDocument(c, L"patient.twk", {patientLayer}, {}, false);
           if (!onlyDocuments(c, {atlas, patient})) return false;
           // The alignment brings the patient onto the template; the deformable passes bring the
           // template and its atlas onto the patient.
           RecordGridTruth(headDisplacementTruth("patient moved rigidly mm", "hip_atlas.twk", CONTRAST::T1, patientLayer->vol));
           RecordGridTruth(headDisplacementTruth("template on the patient's grid mm", "patient.twk", CONTRAST::T1, templateLayer->vol, place));
           RecordGridTruth(headRegionTruth("hip atlas on the patient's grid 1-Dice", "patient.twk", 0.9, place));
           return true;
         }},
        // The brain.
        // A FLAIR head of an adult's size (96 x 108 x 84 mm): white matter under a gray rim, the two
        // lateral ventricles joined, lesions; the ventricles' volume is its truth.
        {"brain FLAIR",
         [](const std::string&, VARIANT_CONTEXT& c) {
           namespace bp = twk::brainphantom;
           const std::unique_ptr<CVol> phantom(bp::brainPhantom());
           const FRAME* voxels = phantom->frame;
           CVol* flair = fixtureVolume(FRM_INT, DIM3D{bp::W, bp::H, bp::D, 1}, MODALITY_MR, L"flair.nii",
                                       [voxels](int x, int y, int z, int) { return twk::voxelValue(voxels, x, y, z, 0); });
           flair->spc = phantom->spc;
           for (int z = 0; z < flair->D(); ++z) flair->imgPos[z].z = bp::kVoxel * z;
           int64_t ventricle = 0;
           for (int z = 0; z < bp::D; ++z)
             for (int y = 0; y < bp::H; ++y)
               for (int x = 0; x < bp::W; ++x) ventricle += bp::inVentricle(x, y, z);
           const double voxel = bp::kVoxel;
           RecordTruth("brain_flair.twk", "lateral ventricles mm3", double(ventricle) * voxel * voxel * voxel);
           return besideFixture(c, usersDocument(c, L"brain_flair.twk", {fixtureLayer(flair)}, {}, false));
         }},
        {"brain mask with sulci",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawVol* mask = brainMask(L"brain mask", false);
           // The fissure and the two sulci across, cut into the brain's outer shell.
           RecordGridTruth(RegionOn("brain mask's sulci 1-Dice", "brain_mask.twk", *mask->GetVol(), [](int x, int y, int z) {
             const double dx = (x - 15.5) / 12, dy = (y - 15.5) / 13, dz = (z - 15.5) / 11;
             const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
             return r <= 1.0 && r >= 0.55 && !inBrain(x, y, z, false);
           }));
           return besideFixture(c, usersDocument(c, L"brain_mask.twk", {mask}, {}, false));
         }},
        {"brain ROIs of two visits",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return besideFixture(c, usersDocument(c, L"brain_visits.twk",
                                                 {brainMask(L"brain 2020", false), brainMask(L"brain 2021", true)}, {}, false));
         }},
        {"SulciPrint2D of two visits",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return besideFixture(c, usersDocument(c, L"sulciprints.twk",
                                                 {sulciPrint(L"sulciprint2d_2020", false, false),
                                                  sulciPrint(L"sulciprint2d_2021", true, false)},
                                                 {}, false));
         }},
        {"binary SulciPrint2D",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawVol* print = sulciPrint(L"sulciprint2d_binary", false, true);
           // The print's lines of three pixels, each its middle line of one.
           RecordGridTruth(RegionOn("binary print's centre lines 1-Dice", "sulciprint.twk", *print->GetVol(), [](int x, int y, int) {
             return y == 8 || x == 20 || (x + y == 60 && x > 30);
           }));
           return besideFixture(c, usersDocument(c, L"sulciprint.twk", {print}, {}, false));
         }},
        {"brain atlas and subject",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           // The atlas of four layers (or of the three the argument asks), the subject of one.
           // The subject's head turned and shifted (the registration states' rigid displacement):
           // brought onto the template's grid it shows the head at rest there, and the template and
           // the whole-brain region brought onto the subject's grid show them as the subject lies.
           closeFixtureDocuments(c);
           CDrawVol* subjectLayer = headLayer(L"subject_t1.nii", CONTRAST::T1, movedRigidly());
           CDrawDoc* subject = usersDocument(c, L"subject.twk", {subjectLayer}, {}, true);
           CDrawDoc* atlas = brainAtlasDocument(c, argument == "3 layers" ? 3 : 4);
           if (!onlyDocuments(c, {subject, atlas})) return false;
           RecordGridTruth(headDisplacementTruth("subject moved rigidly mm", "brain_atlas.twk", CONTRAST::T1, subjectLayer->vol));
           RecordGridTruth(headDisplacementTruth("template on the subject's grid mm", "subject.twk", CONTRAST::T1,
                                                 atlas->GetActiveSet()->GetLayerVol(0), movedRigidly()));
           RecordGridTruth(headRegionTruth("whole brain on the subject's grid 1-Dice", "subject.twk", 0.8, movedRigidly()));
           return true;
         }},
        {"initial transform typed",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return storedInitialTransform(c, "g_Flexr3dBrainAtlas2SW") && storedInitialTransform(c, "g_Flexr3dBrainAtlas3SW");
         }},
        {"CerebrA layers",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return besideFixture(c, usersDocument(c, L"cerebra.twk",
                                                 {cerebraLabels(), probabilityMap(L"WM", 0.3, 0.2),
                                                  probabilityMap(L"CSF", 0.9, 0.15), headRoi(twk::atlas::kWholeBrainName, 0.8)},
                                                 {}, false));
         }},
        {"template and atlas labels",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return besideFixture(c, usersDocument(c, L"template.twk",
                                                 {headLayer(L"template.nii", CONTRAST::T1, nullptr, FRM_REAL), headLabels(L"atlas")},
                                                 {}, false));
         }},
        // The neck and the PET.
        {"CT and GRASP MR",
         [](const std::string&, VARIANT_CONTEXT& c) {
           closeFixtureDocuments(c);
           CDrawDoc* grasp = usersDocument(c, L"grasp.twk", {headLayer(L"grasp.nii", CONTRAST::T1), headRoi(L"GRASP body", 1.0)}, {},
                                           true);
           CDrawVol* ctLayer = headLayer(L"ct.nii", CONTRAST::CT, movedRigidly());
           CDrawDoc* ct = usersDocument(c, L"ct.twk", {ctLayer, headRoi(L"CT body", 1.0, movedRigidly(), MODALITY_CT)}, {}, false);
           if (!onlyDocuments(c, {grasp, ct})) return false;
           RecordGridTruth(headDisplacementTruth("CT moved rigidly mm", "grasp.twk", CONTRAST::CT, ctLayer->vol));
           return true;
         }},
        {"DWI series with b-values",
         [](const std::string&, VARIANT_CONTEXT& c) {
           closeFixtureDocuments(c);
           CDrawDoc* dwi = usersDocument(
               c, L"dwi.twk", {headSeries(L"dwi.nii", CONTRAST::T2, 3, nullptr, FRM_INT, {0, 200, 800}), headRoi(L"neck ROI", 0.8)}, {},
               true);
           return onlyDocuments(c, {dwi});
         }},
        {"GRASP MR and DWI series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           // The GRASP MR with its body ROI, and the DWI series of the same neck lying a little off.
           closeFixtureDocuments(c);
           CDrawDoc* grasp = usersDocument(c, L"grasp.twk", {headLayer(L"grasp.nii", CONTRAST::T1), headRoi(L"GRASP body", 1.0)}, {},
                                           true);
           CDrawVol* series = headSeries(L"dwi.nii", CONTRAST::T1, 3, movedRigidly(), FRM_INT, {0, 200, 800});
           CDrawDoc* dwi = usersDocument(c, L"dwi.twk", {series, headRoi(L"DWI body ROI", 1.0, movedRigidly())}, {}, false);
           if (!onlyDocuments(c, {grasp, dwi})) return false;
           RecordGridTruth(headDisplacementTruth("DWI moved rigidly mm", "grasp.twk", CONTRAST::T1, series->vol));
           return true;
         }},
        {"PET, MR and MR ROI layers",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawVol* pet = headLayer(L"pet.nii", CONTRAST::PET, movedRigidly(), FRM_REAL);
           if (!besideFixture(c, usersDocument(c, L"pet_mr.twk", {headLayer(L"mr.nii", CONTRAST::T1), pet, headRoi(L"mr ROI", 0.9)},
                                               {}, false)))
             return false;
           RecordGridTruth(headDisplacementTruth("PET moved rigidly mm", "pet_mr.twk", CONTRAST::PET, pet->vol));
           return true;
         }},
        {"neck MR with a seed on the body",
         [](const std::string&, VARIANT_CONTEXT& c) { return besideFixture(c, neckMrDocument(c)); }},
        {"PET and MR series with a target ROI",
         [](const std::string&, VARIANT_CONTEXT& c) {
           closeFixtureDocuments(c);
           CDrawVol* mrSeries = headSeries(L"mr_dce.nii", CONTRAST::T1, 4, nullptr, FRM_INT);
           CDrawVol* petSeries = headSeries(L"pet_fdg.nii", CONTRAST::PET, 4, kShift, FRM_REAL);
           CDrawDoc* mr = usersDocument(c, L"mr.twk", {mrSeries, headRoi(L"brain ROI", 0.8)}, {}, true);
           CDrawDoc* pet = usersDocument(c, L"pet.twk", {petSeries}, {}, false);
           if (!mr || !pet) return false;
           // The target ROI is the MR set's active layer.
           mr->GetActiveSet()->SetActive(1);
           if (!onlyDocuments(c, {mr, pet})) return false;
           // The MR brought onto the PET, on whatever grid its registration crops: the T1 head where the
           // PET shows it, in the patient, measured about the head's points as the PET places them.
           GRID_TRUTH truth;
           truth.kind = GRID_TRUTH::KIND::Displacement;
           truth.name = "MR where the PET shows the head mm";
           const std::array<double, 3> centre = restCentre(petSeries->vol);
           const PLACEMENT place(kShift);
           truth.inPatient = [centre, place](double x, double y, double z, int) {
             const std::array<double, 3> p = place.source({x - centre[0], y - centre[1], z - centre[2]});
             return head(p[0], p[1], p[2], CONTRAST::T1);
           };
           for (const std::array<int, 3>& p : headPoints()) {
             const std::array<double, 3> at = place.target(fromCentre(p[0], p[1], p[2]));
             truth.places.push_back({centre[0] + at[0], centre[1] + at[1], centre[2] + at[2]});
           }
           truth.input = mrSeries->vol;
           RecordGridTruth(std::move(truth));
           return true;
         }},
    },
    {},
    {
        {"Workflows > GRASP Net Segmentation > Register non-oriented VIBE labels to GRASP", {"image and labels to register"}},
        {"Workflows > Knee T1rho modelling > Femur\\\\Tibia atlas registration", {"image and labels to register"}},
        {"Workflows > Knee T1rho modelling > Cartilage detection", {"knee with its bone ROI"}},
        {"Workflows > Hip Atlas Registration > 2nd Pass Deformable Registration to Template", {"hip atlas and patient: aligned"}},
        {"Workflows > Hip Atlas Registration > Aligned Image Deformable Registration to Template", {"hip atlas and patient"}},
        {"Workflows > Hip Atlas Registration > Combined Initial Alignment and Deformable Registration to Template",
         {"hip atlas and patient"}},
        {"Workflows > BrainPrint > Generate SulciPrint2D from BrainMask (6 projections)", {"brain mask with sulci"}},
        {"Workflows > BrainPrint > Generate SulciPrint3D from BrainMask", {"brain mask with sulci"}},
        {"Workflows > BrainPrint > Sulci segmentation from BrainMask", {"brain mask with sulci"}},
        {"Workflows > Brain MR > Measure Surface Atrophy depth", {"brain ROIs of two visits"}},
        {"Workflows > Brain MR > Segment Lateral Ventricle from T1W or FLAIR", {"brain FLAIR"}},
        {"Workflows > BrainPrint > Binary difference of two SulciPrint2D", {"SulciPrint2D of two visits"}},
        {"Workflows > BrainPrint > Depth difference of two SulciPrint2D", {"SulciPrint2D of two visits"}},
        {"Workflows > BrainPrint > Detect Centerlines from binary SulciPrint2D", {"binary SulciPrint2D"}},
        {"Workflows > MRI Brain Atlas > Stage 1: Initial Alignment (AutoFocus3D)", {"brain atlas and subject"}},
        {"Workflows > MRI Brain Atlas > 2SW Stage 2: Template Final Registration and Atlas Overlay (FLEXR-3D)",
         {"brain atlas and subject & initial transform typed"}},
        {"Workflows > MRI Brain Atlas > 3SW Stage 2: Atlas Template Registration and Skull Stripping (FLEXR-3D)",
         {"brain atlas and subject: 3 layers & initial transform typed"}},
        {"System > Test > Assemble CerebrA+ Atlas", {"CerebrA layers"}},
        {"System > Test > Sharpen Template using Atlas", {"template and atlas labels"}},
        {"Workflows > Neck Mutlumodality Project > CT to GRASP Inital Alignment", {"CT and GRASP MR"}},
        {"Workflows > Neck Mutlumodality Project > CT to GRASP FLEXR Registration",
         {"CT and GRASP MR & after: Workflows > Neck Mutlumodality Project > CT to GRASP Inital Alignment"}},
        {"Workflows > Neck Mutlumodality Project > DWI Two point ADC Modelling", {"DWI series with b-values"}},
        {"Workflows > Neck Mutlumodality Project > DWI to GRASP registration", {"GRASP MR and DWI series"}},
        {"Workflows > Neck Mutlumodality Project > PET layer to MR Layer Final Registration (FLEXR)", {"PET, MR and MR ROI layers"}},
        {"Workflows > Neck Registration > Segment Neck ROI", {"neck MR with a seed on the body"}},
        {"Workflows > Brain FDG-DCE > Register MR and PET with a target ROI", {"PET and MR series with a target ROI"}},
        // Its registration takes the other open document as its source: its user has no document of
        // their own open.
        {"Workflows > ADNI workflow -1 > Process Patient Rigid",
         {"cases in: adni_patient", "no document & cases in: adni_patient & later visits known: adni_patient"}},
        {"Workflows > ADNI workflow -1 > Process Patient Elastic", {"cases in: adni_patient & later visits known: adni_patient"}},
        {"Workflows > ADNI workflow -1 > Process phantom Rigid (no signal calibration)",
         {"cases in: adni_phantom & later visits known: adni_phantom"}},
        {"Workflows > ADNI workflow -1 > Process phantom FLEXR (with signal calibration)",
         {"cases in: adni_phantom & later visits known: adni_phantom"}},
        {"Workflows > Brain Multi-protocol Change Tracking > DICOM Multi-protocol Register",
         {"cases in: multiprotocol & later visits known: multiprotocol"}},
    },
});

// The registrations' pairs of one head have a small twin (SweepHead.h): the typed values of their rows go there.
const bool smallTwins = RegisterVariants({.smallTwins = {
    "two documents of one head",
    "two documents of one head in T1 and T2",
    "two documents of a small head",
    "two documents of one head moved in the plane",
    "two documents of one head warped",
    "two documents of one head moved by whole voxels",
    "two documents of one head in T1 and T2 moved by whole voxels",
}});

}  // namespace

}  // namespace twk::sweep
