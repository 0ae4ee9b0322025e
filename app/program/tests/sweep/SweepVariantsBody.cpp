// The command sweep's states of the body, breast, lung and batch rows: the folders and file their
// users pick, the documents of the folder batches, and the studies the rows read (an axial breast MR
// of three contrasts, an abdominal CT, a chest CT with its lungs and a nodule), each made as its
// scanner would give it and opened beside the state's documents (SweepStates.h).
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "volume/VolumeProjection.h"
#include "DlgLungDisplay.h"
#include "LungDisplay.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "VolProj.h"
#include "Vol.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

// "a, b, c": the names, trimmed.
std::vector<std::string> names(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t first = item.find_first_not_of(' '), last = item.find_last_not_of(' ');
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
  }
  return out;
}

// A scanner's noise: a fixed value in [-1, 1] for each voxel.
double noise(int x, int y, int z, int t) {
  uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u ^ uint32_t(t) * 2654435761u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return double(h % 2001u) / 1000.0 - 1.0;
}

using VOXELS = std::function<double(int, int, int, int)>;

// A volume of the grid at the spacing (the slices' positions follow it), made in the state's edge.
CVol* study(FRMTYPE type, DIM3D dims, SPC spacing, int modality, const wchar_t* name, const VOXELS& value) {
  CVol* vol = fixtureVolume(type, dims, modality, name, value);
  vol->spc = spacing;
  for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z = vol->imgPos[z].z / 2.0 * spacing.z;
  return vol;
}

CDrawVol* layerOf(CVol* vol, bool marked = true) { return fixtureLayer(vol, marked); }

// A document of the layers beside the state's, the active one.
bool openBeside(VARIANT_CONTEXT& c, const wchar_t* title, std::vector<CDrawVol*> layers, const std::vector<VECTOR_ROI>& rois = {}) {
  CDrawDoc* doc = openDocument(c.app, title, c.root / "reach" / CString(title).toUtf8(), std::move(layers), rois, false);
  if (!doc) return false;
  c.docs.insert(c.docs.begin(), doc);
  ActivateDocument(c.frame, doc);
  return true;
}

// --- the axial breast MR: 64 x 40 pixels of 2 mm, 8 slices of 4 mm; the chest wall (200) from
// row 23 to the back, two half-ellipsoid breasts of fat (300) in front of it with fibroglandular
// spheres (150, rising by 60 a contrast), air about 0, noise of 5 and a field of +-20 % ---

constexpr DIM3D kBreastGrid{64, 40, 8, 1};
const SPC kBreastSpacing{2.0, 2.0, 4.0};
constexpr int kWall = 23;

struct SPHERE {
  double x, y, z, radius;  // voxels, mm
};
const SPHERE kFgt[] = {{12, 15, 2.8, 9}, {20, 15, 5.2, 9}, {16, 12.5, 4, 6}, {44, 15, 5.2, 9}, {52, 15, 2.8, 8}, {48, 12.5, 4, 6}};

// 0 outside, 1 fat of a breast, 2 FGT, 3 the chest wall, at the voxel centre (cx, cy, cz) of the
// 64 x 40 x 8 grid (a finer grid samples it at fractions).
int breastTissue(double cx, double cy, double cz, int seed) {
  if (cy >= kWall) return 3;
  bool breast = false;
  for (const double centre : {16.0, 48.0}) {
    const double dx = (cx - centre) / 12, dy = (kWall - cy) / 16, dz = (cz - 4) / 3.5;
    breast = breast || dx * dx + dy * dy + dz * dz <= 1;
  }
  if (!breast) return 0;
  for (const SPHERE& s : kFgt) {
    const double dx = (cx - s.x - seed) * kBreastSpacing.x, dy = (cy - s.y) * kBreastSpacing.y, dz = (cz - s.z) * kBreastSpacing.z;
    if (dx * dx + dy * dy + dz * dz <= s.radius * s.radius) return 2;
  }
  return 1;
}
int breastTissue(int x, int y, int z, int seed) { return breastTissue(x + 0.5, y + 0.5, z + 0.5, seed); }

// The signal of a voxel of a grid `fine` times finer than the 64 x 40 x 8 one.
double breastSignal(int x, int y, int z, int contrast, int seed, int fine = 1) {
  static const double level[] = {0, 300, 150, 200};
  const double cx = (x + 0.5) / fine, cy = (y + 0.5) / fine, cz = (z + 0.5) / fine;
  const int tissue = breastTissue(cx, cy, cz, seed);
  const double value = level[tissue] + (tissue == 2 ? 60 * contrast : 0);
  const double field = 1 + 0.2 * ((cx - 32) / 32) * std::cos(M_PI * (cy / 40 - 0.5)) * std::cos(M_PI * (cz / 8 - 0.5));
  return std::fabs(value * field + 5 * noise(x, y, z, contrast + 7 * seed));
}

DIM3D breastGrid(int fine) { return DIM3D{kBreastGrid.w * fine, kBreastGrid.h * fine, kBreastGrid.d * fine, 1}; }
SPC breastSpacing(int fine) { return SPC{kBreastSpacing.x / fine, kBreastSpacing.y / fine, kBreastSpacing.z / fine}; }

CDrawVol* breastContrast(const wchar_t* name, int contrast, int seed, int fine = 1) {
  return layerOf(study(FRM_INT, breastGrid(fine), breastSpacing(fine), MODALITY_MR, name,
                       [contrast, seed, fine](int x, int y, int z, int) { return breastSignal(x, y, z, contrast, seed, fine); }));
}

CDrawVol* breastMask(const wchar_t* name, int seed, int fine = 1) {
  return layerOf(study(FRM_ROI, breastGrid(fine), breastSpacing(fine), MODALITY_MR, name, [seed, fine](int x, int y, int z, int) {
    const int tissue = breastTissue((x + 0.5) / fine, (y + 0.5) / fine, (z + 0.5) / fine, seed);
    return tissue == 1 || tissue == 2 ? 1.0 : 0.0;
  }));
}

// --- CT: stored values are Hounsfield units + 1024; pixels of 1.6 mm, slices of 3 mm; the body's
// wall of subcutaneous fat (15 mm) and muscle (12 mm) about the abdominal cavity or the chest ---

const SPC kCtSpacing{1.6, 1.6, 3.0};
constexpr int kCtSide = 128;

bool inEllipse(double x, double y, double cx, double cy, double a, double b) {
  return ((x - cx) / a) * ((x - cx) / a) + ((y - cy) / b) * ((y - cy) / b) <= 1;
}

// The wall's tissue at a pixel: 0 air, 1 subcutaneous fat, 2 muscle, 3 inside the cavity.
int ctWall(int x, int y) {
  const double c = (kCtSide - 1) / 2.0, a = 57.5, b = 44, sat = 15 / kCtSpacing.x, muscle = 12 / kCtSpacing.x;
  if (!inEllipse(x, y, c, c, a, b)) return 0;
  if (!inEllipse(x, y, c, c, a - sat, b - sat)) return 1;
  if (!inEllipse(x, y, c, c, a - sat - muscle, b - sat - muscle)) return 2;
  return 3;
}

double ctStored(double hu, int x, int y, int z) { return hu <= -1000 ? 0 : hu + 1024 + 4 * noise(x, y, z, 3); }

// The wall's signal at a pixel (air, subcutaneous fat, muscle), or NaN inside the cavity.
double wallSignal(int x, int y, int z) {
  switch (ctWall(x, y)) {
    case 0: return ctStored(-1024, x, y, z);
    case 1: return ctStored(-100, x, y, z);
    case 2: return ctStored(45, x, y, z);
    default: return std::nan("");
  }
}

// The visceral fat: three ellipses in the abdominal cavity.
bool inVisceralFat(int x, int y) {
  const double c = (kCtSide - 1) / 2.0;
  return inEllipse(x, y, c - 17, c - 5, 6, 5) || inEllipse(x, y, c + 15, c + 2, 5.5, 6.5) || inEllipse(x, y, c, c - 12, 5, 4);
}

double abdomenSignal(int x, int y, int z) {
  const double c = (kCtSide - 1) / 2.0;
  if (const double wall = wallSignal(x, y, z); !std::isnan(wall)) return wall;
  if (inEllipse(x, y, c, c + 20, 7, 7)) return ctStored(700, x, y, z);  // the vertebra
  if (inVisceralFat(x, y)) return ctStored(-100, x, y, z);
  return ctStored(40, x, y, z);
}

// What the abdominal CT was made with, in each slice (every slice holds the same tissues): the areas
// of its subcutaneous fat, its visceral fat and its muscle wall (cm2), and the visceral fat's share of
// the fat.
void recordAbdomenTruths() {
  int64_t subcutaneous = 0, visceral = 0, muscle = 0;
  for (int y = 0; y < kCtSide; ++y)
    for (int x = 0; x < kCtSide; ++x) {
      const int wall = ctWall(x, y);
      subcutaneous += wall == 1;
      muscle += wall == 2;
      visceral += wall == 3 && inVisceralFat(x, y);
    }
  const double pixel = kCtSpacing.x * kCtSpacing.y * 0.01;
  RecordTruth("abdomen.twk", "abdominal subcutaneous fat area cm2", double(subcutaneous) * pixel);
  RecordTruth("abdomen.twk", "abdominal visceral fat area cm2", double(visceral) * pixel);
  RecordTruth("abdomen.twk", "abdominal muscle area cm2", double(muscle) * pixel);
  RecordTruth("abdomen.twk", "abdominal VAT/(SAT+VAT) ratio", double(visceral) / double(visceral + subcutaneous));
}

// The chest: the wall, two lungs (-850) about the middle slice, the heart (enhanced blood, 250)
// between them, the trachea (-1000) above it, a solid nodule of 4 mm radius in the left lung
// (larger x).
constexpr int kChestSlices = 12;
constexpr int kLungOffset = 26;
int lungSide(double x, double y, double z, double scale) {
  const double c = (kCtSide - 1) / 2.0;
  for (const int side : {1, -1}) {
    const double dx = (x - (c + side * kLungOffset)) / (13 * scale), dy = (y - c) / (20 * scale), dz = (z - 5.5) / (5 * scale);
    if (dx * dx + dy * dy + dz * dz <= 1) return side;
  }
  return 0;
}
bool inNodule(int x, int y, int z) {
  const double c = (kCtSide - 1) / 2.0, dx = (x - (c + kLungOffset)) * kCtSpacing.x, dy = (y - c) * kCtSpacing.y,
               dz = (z - 5) * kCtSpacing.z;
  return dx * dx + dy * dy + dz * dz <= 16;
}
bool inHeart(int x, int y, int z) {
  const double c = (kCtSide - 1) / 2.0, dx = (x - c) / 8, dy = (y - (c + 4)) / 11, dz = (z - 5.5) / 4;
  return dx * dx + dy * dy + dz * dz <= 1;
}
double chestSignal(int x, int y, int z, double scale) {
  const double c = (kCtSide - 1) / 2.0;
  if (const double wall = wallSignal(x, y, z); !std::isnan(wall)) return wall;
  if (z >= 9 && inEllipse(x, y, c, c - 12, 4, 4)) return ctStored(-1000, x, y, z);
  if (inNodule(x, y, z)) return ctStored(40, x, y, z);
  if (const int side = lungSide(x, y, z, scale); side != 0) {
    // The lung's texture (vessels and airways): a pattern that the breath carries with the lung,
    // varying along all three axes so that it holds corners in 3D, as a lung's branching does.
    const double u = (x - (c + side * kLungOffset)) / scale, v = (y - c) / scale, w = (z - 5.5) / scale;
    return ctStored(-820 + 90 * std::sin(u / 1.7) * std::cos(v / 2.3) * std::cos(w / 1.3), x, y, z);
  }
  if (inHeart(x, y, z)) return ctStored(250, x, y, z);
  return ctStored(40, x, y, z);
}

// The chest CT; with coarse 2, every other pixel of it (3.2 mm pixels).
CDrawVol* chestCt(const wchar_t* name, double scale, int coarse = 1) {
  return layerOf(study(FRM_INT, DIM3D{kCtSide / coarse, kCtSide / coarse, kChestSlices, 1},
                       SPC{kCtSpacing.x * coarse, kCtSpacing.y * coarse, kCtSpacing.z}, MODALITY_CT, name,
                       [scale, coarse](int x, int y, int z, int) { return chestSignal(coarse * x, coarse * y, z, scale); }));
}
CDrawVol* lungRoi(const wchar_t* name, int side) {
  return layerOf(study(FRM_ROI, DIM3D{kCtSide, kCtSide, kChestSlices, 1}, kCtSpacing, MODALITY_CT, name,
                       [side](int x, int y, int z, int) { return lungSide(x, y, z, 1.0) == side ? 1.0 : 0.0; }));
}
// A region of a CT of the body (its pixels' tissue given) as a Region truth of its document: the
// segmentations' layers are held to it by their overlap.
GRID_TRUTH ctRegionTruth(const char* name, const char* document, int slices, const std::function<bool(int, int, int)>& in) {
  return RegionOn(name, document, DIM3D{kCtSide, kCtSide, slices, 1}, kCtSpacing, in);
}
// The chest CT's lung (the left one the greater x).
GRID_TRUTH lungTruth(const char* name, int side) {
  return ctRegionTruth(name, "chest.twk", kChestSlices, [side](int x, int y, int z) { return lungSide(x, y, z, 1.0) == side; });
}
// The abdominal CT's fat: the subcutaneous fat of its wall and the visceral fat in its cavity.
bool inAbdominalFat(int x, int y) {
  const double c = (kCtSide - 1) / 2.0;
  const int wall = ctWall(x, y);
  return wall == 1 || (wall == 3 && !inEllipse(x, y, c, c + 20, 7, 7) &&
                       (inEllipse(x, y, c - 17, c - 5, 6, 5) || inEllipse(x, y, c + 15, c + 2, 5.5, 6.5) || inEllipse(x, y, c, c - 12, 5, 4)));
}

// The chest CT's heart (the enhanced blood between the lungs), and its wall's subcutaneous fat and
// muscle on the slices that hold lung (the chest's segmentation of fat and muscle works there alone).
void recordChestTruths() {
  RecordGridTruth(ctRegionTruth("heart 1-Dice", "chest.twk", kChestSlices, [](int x, int y, int z) { return ctWall(x, y) == 3 && inHeart(x, y, z); }));
  const auto lungSlice = [](int z) { return std::fabs(z - 5.5) < 5; };
  RecordGridTruth(ctRegionTruth("chest subcutaneous fat 1-Dice", "chest.twk", kChestSlices,
                                [lungSlice](int x, int y, int z) { return lungSlice(z) && ctWall(x, y) == 1; }));
  // Its muscle: the soft tissue of the chest outside the lungs' hull (each row of a slice within its
  // lung voxels' outermost, where the hull of the two lungs side by side lies), its wall's muscle and
  // the cavity's tissue beyond the lungs (this chest's lungs leave a band of it above and below them),
  // but the trachea's air.
  // Each row's outermost lung voxels, found once.
  std::vector<std::array<int, 2>> span(size_t(kChestSlices) * kCtSide, std::array<int, 2>{kCtSide, -1});
  for (int z = 0; z < kChestSlices; ++z)
    for (int y = 0; y < kCtSide; ++y)
      for (int x = 0; x < kCtSide; ++x)
        if (lungSide(x, y, z, 1.0) != 0) {
          std::array<int, 2>& row = span[size_t(z) * kCtSide + size_t(y)];
          row = {std::min(row[0], x), std::max(row[1], x)};
        }
  RecordGridTruth(ctRegionTruth("chest soft tissue beyond the lungs 1-Dice", "chest.twk", kChestSlices, [lungSlice, &span](int x, int y, int z) {
    if (!lungSlice(z)) return false;
    const int wall = ctWall(x, y);
    if (wall == 2) return true;
    if (wall != 3) return false;
    const double c = (kCtSide - 1) / 2.0;
    if (z >= 9 && inEllipse(x, y, c, c - 12, 4, 4)) return false;
    const std::array<int, 2>& row = span[size_t(z) * kCtSide + size_t(y)];
    return x < row[0] || x > row[1];
  }));
}

// The box the reader drew about the nodule.
CDrawVol* noduleRoi(const wchar_t* name) {
  const int c = (kCtSide - 1) / 2 + kLungOffset;
  return layerOf(study(FRM_ROI, DIM3D{kCtSide, kCtSide, kChestSlices, 1}, kCtSpacing, MODALITY_CT, name,
                       [c](int x, int y, int z, int) {
                         return std::abs(x - c) <= 5 && std::abs(y - (kCtSide - 1) / 2) <= 5 && std::abs(z - 5) <= 2 ? 1.0 : 0.0;
                       }));
}

// A polyline through volume voxel points in the plane the view shows (the slice of the first point),
// as the user draws it there; null where a point does not lie in the view's projection.
CDrawPoly* polylineThrough(CDrawSet& set, CDrawView* view, const std::vector<DPOINT3D>& points, bool closed) {
  const VA_VOLPROJ* p = set.FindViewProjection(view);
  const CVol* base = set.GetBaseVol();
  if (!p || !base || points.empty()) return nullptr;
  auto* poly = new CDrawPoly(1, int(points.size()), false, 0, closed, p->slice, p->rotation);
  poly->pointsPerContour[0] = int(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    DPOINT3D q;
    DRECT world{};
    if (!VA_VolProjConversion(base->Dim(), base->Spc(), p, &points[i], &q, 1)) {
      delete poly;
      return nullptr;
    }
    if (i == 0) poly->slice = int(std::floor(q.z));
    const DRECT3D box{q.x, q.y, q.z, q.x, q.y, q.z};
    if (!set.VolBoxToWorldRect(view, &box, int(std::floor(q.z)), &world)) {
      delete poly;
      return nullptr;
    }
    poly->points[i] = DPOINT{world.x0, world.y1};
  }
  poly->ComputeBounds();
  return poly;
}

// The contour of the abdominal cavity the user traces on a slice of the axial view: a closed
// polyline of 24 points on the cavity's border.
CDrawPoly* cavityContour(CDrawSet& set, CDrawView* view, int slice) {
  const double c = (kCtSide - 1) / 2.0 + 0.5, a = 57.5 - 27 / kCtSpacing.x, b = 44 - 27 / kCtSpacing.x;
  std::vector<DPOINT3D> points;
  for (int i = 0; i < 24; ++i) {
    const double angle = 2 * M_PI * i / 24;
    points.push_back(DPOINT3D{c + a * std::cos(angle), c + b * std::sin(angle), slice + 0.5});
  }
  return polylineThrough(set, view, points, true);
}

// The active document's first view and set.
bool activeView(VARIANT_CONTEXT& c, CDrawDoc** doc, CDrawView** view, CDrawSet** set) {
  *doc = c.docs.empty() ? nullptr : c.docs.front();
  *view = *doc ? (*doc)->GetActiveOrFirstView() : nullptr;
  *set = *doc ? (*doc)->GetActiveSet() : nullptr;
  return *view && *set;
}

// --- the folders of the batches ---

bool fgtCases(VARIANT_CONTEXT& c, const fs::path& folder) {
  // Each case: the pre-contrast volume, three contrasts and the breasts' ROI (five layers), on a grid
  // twice as fine as the breast study's (the batch's BiCal finds too few voxels between the edges
  // of the coarser one).
  for (const auto& [title, seed] : {std::pair{L"caseA.twk", 0}, {L"caseB.twk", 1}})
    if (!SaveCase(c, folder, title,
                  {breastContrast(L"pre.nii", 0, seed, 2), breastContrast(L"c1.nii", 1, seed, 2),
                   breastContrast(L"c2.nii", 2, seed, 2), breastContrast(L"c3.nii", 3, seed, 2), breastMask(L"breasts", seed, 2)}))
      return false;
  // The thresholds the reader set per case (the comparison reads them): above every voxel of the
  // breasts, so that the reader's region is the breasts whole and each automatic threshold, which
  // parts the dark FGT from the fat, differs from it by the fat (fgtComparisonTruth).
  std::ofstream(folder / "CaseThrTable.txt") << "caseA 1000\ncaseB 1000\n";
  return true;
}

// The share of the breasts' voxels (the cases' ROI, on their grid twice as fine) that is fat, in per
// cent rounded as the threshold comparison rounds a case's, averaged over the two cases: what the
// automatic thresholds (Otsu's, the valley's) differ by from the reader's region of the whole breasts.
double fatShareOfFgtCases() {
  constexpr int fine = 2;
  const DIM3D g = breastGrid(fine);
  double sum = 0;
  for (const int seed : {0, 1}) {
    int64_t fat = 0, breasts = 0;
    for (int z = 0; z < g.d; ++z)
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          const int tissue = breastTissue((x + 0.5) / fine, (y + 0.5) / fine, (z + 0.5) / fine, seed);
          breasts += tissue == 1 || tissue == 2;
          fat += tissue == 1;
        }
    sum += std::floor(double(fat) * 100.0 / double(breasts) + 0.5);
  }
  return sum / 2;
}

bool phantomCases(VARIANT_CONTEXT& c, const fs::path& folder) {
  for (const auto& [title, seed] : {std::pair{L"phantomA.twk", 0}, {L"phantomB.twk", 1}})
    if (!SaveCase(c, folder, title, {breastContrast(L"phantom.nii", 0, seed, 2), breastMask(L"breasts", seed, 2)})) return false;
  return true;
}

bool noduleCases(VARIANT_CONTEXT& c, const fs::path& folder) {
  for (const wchar_t* title : {L"noduleA.twk", L"noduleB.twk"})
    if (!SaveCase(c, folder, title, {chestCt(L"chest.nii", 1.0), noduleRoi(L"nodule")})) return false;
  return true;
}

// Maps of the same names in every document, and the regions they are read over.
bool mapCases(VARIANT_CONTEXT& c, const fs::path& folder) {
  for (const auto& [title, scale] : {std::pair{L"mapsA.twk", 1.0}, {L"mapsB.twk", 1.3}}) {
    auto map = [scale = scale](const wchar_t* name, double k) {
      return layerOf(study(FRM_REAL, kGrid, SPC{1, 1, 2}, MODALITY_MR, name,
                           [scale, k](int x, int y, int z, int) { return scale * k * (twk::sweep::signal(x, y, z, 3) / 100); }));
    };
    if (!SaveCase(c, folder, title, {map(L"ktrans.nii", 0.1), map(L"ve.nii", 0.3), ballRoi(L"tumour"), boxRoi(true)})) return false;
  }
  return true;
}

// The reader's ground truth and the measured region, as their names pair them.
bool truthCases(VARIANT_CONTEXT& c, const fs::path& folder) {
  for (const auto& [title, grow] : {std::pair{L"truthA.twk", 0}, {L"truthB.twk", 1}}) {
    CDrawVol* measured = layerOf(study(FRM_ROI, kGrid, SPC{1, 1, 2}, MODALITY_MR, L"lesion_auto", [grow = grow](int x, int y, int z, int) {
      return (x - 8) * (x - 8) + (y - 8) * (y - 8) + 4 * (z - 4) * (z - 4) <= 16 + 8 * grow ? 1.0 : 0.0;
    }));
    if (!SaveCase(c, folder, title, {volume3D(L"t1.nii"), ballRoi(L"lesion_TRUE"), measured})) return false;
  }
  return true;
}

// A breast series of two time points, the second moved by a voxel, with the breasts' ROI named as
// the motion correction's row names it: the right half of the breast study (32 columns), so that a
// run stays within a second.
bool motionCases(VARIANT_CONTEXT& c, const fs::path& folder) {
  const DIM3D grid{32, 40, 8, 2};
  CDrawVol* series = layerOf(study(FRM_INT, grid, kBreastSpacing, MODALITY_MR, L"dce.nii",
                                   [](int x, int y, int z, int t) { return breastSignal(std::max(0, x - t), y, z, t, 0); }));
  CDrawVol* breast = layerOf(study(FRM_ROI, DIM3D{32, 40, 8, 1}, kBreastSpacing, MODALITY_MR, L"whole breast",
                                   [](int x, int y, int z, int) {
                                     const int tissue = breastTissue(x, y, z, 0);
                                     return tissue == 1 || tissue == 2 ? 1.0 : 0.0;
                                   }));
  return SaveCase(c, folder, L"motion.twk", {series, breast});
}

// The breast study as the chest-wall rows are worked on: its sagittal slice through the right
// breast shown; the automatic chest-wall seed drawn there and selected (MapFit's seed); the breasts
// segmented by MapFit from it (the FGT\FAT measurement's layers).
#define SAGITTAL_BREAST "breast document & film view off & sagittal view"
#define SEEDED_BREAST SAGITTAL_BREAST " & after: Workflows > Breast-MR  FGT > Sagittal: Chest Wall AutoSeed HR & polyline selected"
#define SEGMENTED_BREAST SEEDED_BREAST " & after: Workflows > Breast-MR  FGT > Segment Whole Breast with MapFit"

const bool registered = RegisterVariants({
    {
        // The folders the user picks, in the order the row asks for them (its first folder, its
        // second, its third): folders of cases under the worker's sets.
        {"cases in",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           const std::vector<std::string> folders = names(argument);
           fs::path* places[] = {&c.places.source, &c.places.target, &c.places.output};
           if (folders.empty() || folders.size() > 3) return false;
           for (size_t i = 0; i < folders.size(); ++i) {
             const fs::path folder = c.root / "sets" / folders[i];
             if (!fs::is_directory(folder)) return false;
             *places[i] = folder;
           }
           return true;
         }},
        // An axial breast MR of three contrasts (pre-contrast first), as the scanner gives it.
        {"breast document",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return openBeside(c, L"breast.twk", {breastContrast(L"pre.nii", 0, 0), breastContrast(L"c1.nii", 1, 0),
                                                breastContrast(L"c2.nii", 2, 0)});
         }},
        // The view shows the sagittal slice through the right breast (low x), as the chest-wall rows
        // are worked on.
        {"sagittal view",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawDoc* doc;
           CDrawView* view;
           CDrawSet* set;
           if (!activeView(c, &doc, &view, &set)) return false;
           VA_VOLPROJ* p = set->FindViewProjection(view);
           const CVol* base = set->GetBaseVol();
           if (!p || !base || p->filmView) return false;
           p->rotation[0] = -90, p->rotation[1] = 0, p->rotation[2] = -90;
           const DPOINT3D voxel{std::min(16, base->W() - 1) + 0.5, 0.5, 0.5};
           DPOINT3D shown;
           if (!VA_VolProjConversion(base->Dim(), base->Spc(), p, &voxel, &shown, 1)) return false;
           p->slice = int(std::floor(shown.z));
           set->FreeAllViewCaches();
           doc->RedrawAllViews(false);
           return true;
         }},
        // The segment the user draws along the chest wall on the sagittal slice: two points, from
        // the first slice to the last.
        {"chest wall segment",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawDoc* doc;
           CDrawView* view;
           CDrawSet* set;
           if (!activeView(c, &doc, &view, &set)) return false;
           const CVol* base = set->GetBaseVol();
           if (!base) return false;
           const double x = std::min(16, base->W() - 1) + 0.5, y = std::min(kWall, base->H() - 1) + 0.5;
           CDrawPoly* segment = polylineThrough(*set, view, {{x, y, 0.5}, {x, y, base->D() - 0.5}}, false);
           if (!segment) return false;
           CDrawObj* obj = segment;
           doc->AddObject(&obj, true);
           doc->SetSelection({segment});
           return true;
         }},
        // An abdominal CT with the reader's region of the abdominal cavity.
        {"abdominal CT",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawVol* ct = layerOf(study(FRM_INT, DIM3D{kCtSide, kCtSide, 4, 1}, kCtSpacing, MODALITY_CT, L"abdomen.nii",
                                        [](int x, int y, int z, int) { return abdomenSignal(x, y, z); }));
           CDrawVol* cavity = layerOf(study(FRM_ROI, DIM3D{kCtSide, kCtSide, 4, 1}, kCtSpacing, MODALITY_CT, L"abdominal cavity",
                                            [](int x, int y, int, int) { return ctWall(x, y) == 3 ? 1.0 : 0.0; }));
           if (!openBeside(c, L"abdomen.twk", {ct, cavity})) return false;
           RecordGridTruth(ctRegionTruth("abdominal fat 1-Dice", "abdomen.twk", 4, [](int x, int y, int) { return inAbdominalFat(x, y); }));
           RecordGridTruth(ctRegionTruth("abdominal body 1-Dice", "abdomen.twk", 4, [](int x, int y, int) { return ctWall(x, y) != 0; }));
           RecordGridTruth(ctRegionTruth("abdominal subcutaneous fat 1-Dice", "abdomen.twk", 4, [](int x, int y, int) { return ctWall(x, y) == 1; }));
           RecordGridTruth(ctRegionTruth("abdominal visceral fat 1-Dice", "abdomen.twk", 4,
                                         [](int x, int y, int) { return ctWall(x, y) == 3 && inAbdominalFat(x, y); }));
           // The fat and the body on the slice the view shows (its third): the segmentation of the current slice.
           RecordGridTruth(ctRegionTruth("abdominal fat on its third slice 1-Dice", "abdomen.twk", 4,
                                         [](int x, int y, int z) { return z == 2 && inAbdominalFat(x, y); }));
           RecordGridTruth(ctRegionTruth("abdominal body on its third slice 1-Dice", "abdomen.twk", 4,
                                         [](int x, int y, int z) { return z == 2 && ctWall(x, y) != 0; }));
           // The fat outside the cavity and inside it on that slice: the cavity's parting of the current slice.
           RecordGridTruth(ctRegionTruth("abdominal subcutaneous fat on its third slice 1-Dice", "abdomen.twk", 4,
                                         [](int x, int y, int z) { return z == 2 && ctWall(x, y) == 1; }));
           RecordGridTruth(ctRegionTruth("abdominal visceral fat on its third slice 1-Dice", "abdomen.twk", 4,
                                         [](int x, int y, int z) { return z == 2 && ctWall(x, y) == 3 && inAbdominalFat(x, y); }));
           recordAbdomenTruths();
           return true;
         }},
        // The contour of the cavity the user traced on the slice the view shows, selected.
        {"cavity contour on the slice shown",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawDoc* doc;
           CDrawView* view;
           CDrawSet* set;
           if (!activeView(c, &doc, &view, &set)) return false;
           const VA_VOLPROJ* projection = set->FindViewProjection(view);
           CDrawPoly* contour = projection ? cavityContour(*set, view, projection->slice) : nullptr;
           if (!contour) return false;
           CDrawObj* obj = contour;
           doc->AddObject(&obj, true);  // the document takes it
           doc->SetSelection({contour});
           return true;
         }},
        // The contours of the cavity the user traced on the first and last slices, selected.
        {"cavity contours selected",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawDoc* doc;
           CDrawView* view;
           CDrawSet* set;
           const CVol* base = nullptr;
           if (!activeView(c, &doc, &view, &set) || !(base = set->GetBaseVol())) return false;
           std::vector<CDrawObj*> traced;
           for (const int slice : {0, base->D() - 1}) {
             CDrawPoly* contour = cavityContour(*set, view, slice);
             if (!contour) return false;
             CDrawObj* obj = contour;
             doc->AddObject(&obj, true);  // the document takes it
             traced.push_back(contour);
           }
           doc->SetSelection(traced);
           return true;
         }},
        // A breathing chest MR (magnitude): the body 300 in air 0, two lungs of 30 whose height
        // follows the breath over six time points, a texture of +-9 over it all; 3 x 3 x 6 mm voxels.
        // The lungs' volumes at the first time point (the one a view shows first) are its truth.
        {"breathing chest MR",
         [](const std::string&, VARIANT_CONTEXT& c) {
           constexpr int W = 64, H = 56, D = 20, T = 6;
           const auto height = [](int t) { return 6.5 + 1.5 * std::sin(2 * M_PI * t / T); };
           const auto lung = [height](int x, int y, int z, int t, int side) {
             return std::pow((x - (31.5 + side * 13)) / 9.0, 2) + std::pow((y - 27.5) / 13.0, 2) + std::pow((z - 9.5) / height(t), 2) <= 1;
           };
           CVol* vol = fixtureVolume(FRM_INT, DIM3D{W, H, D, T}, MODALITY_MR, L"breathing.nii", [lung](int x, int y, int z, int t) {
             const bool body = std::pow((x - 31.5) / 28.0, 2) + std::pow((y - 27.5) / 22.0, 2) <= 1;
             const double tissue = !body ? 0.0 : lung(x, y, z, t, -1) || lung(x, y, z, t, 1) ? 30.0 : 300.0;
             return tissue + double((x * 7 + y * 13 + z * 5 + t * 3) % 19) - 9.0;
           });
           vol->spc = SPC{3.0, 3.0, 6.0};
           for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z = 6.0 * z;
           for (const int side : {1, -1}) {
             int64_t voxels = 0;
             for (int z = 0; z < D; ++z)
               for (int y = 0; y < H; ++y)
                 for (int x = 0; x < W; ++x) voxels += lung(x, y, z, 0, side);
             RecordTruth("breathing.twk", side > 0 ? "left lung mm3" : "right lung mm3", double(voxels) * 3.0 * 3.0 * 6.0);
           }
           // The lungs and the body at the first time point as regions: the masks made of the series
           // are held by their overlap with them.
           for (const int side : {1, -1})
             RecordGridTruth(RegionOn(side > 0 ? "breathing left lung 1-Dice" : "breathing right lung 1-Dice", "breathing.twk",
                                          DIM3D{W, H, D, 1}, SPC{3.0, 3.0, 6.0}, [lung, side](int x, int y, int z) { return lung(x, y, z, 0, side); }));
           RecordGridTruth(RegionOn("breathing body 1-Dice", "breathing.twk", DIM3D{W, H, D, 1}, SPC{3.0, 3.0, 6.0}, [](int x, int y, int) {
             return std::pow((x - 31.5) / 28.0, 2) + std::pow((y - 27.5) / 22.0, 2) <= 1;
           }));
           return openBeside(c, L"breathing.twk", {fixtureLayer(vol)});
         }},
        // A chest CT with its lungs (the CT and the two lung ROIs alone).
        {"chest CT",
         [](const std::string&, VARIANT_CONTEXT& c) {
           // The nodule is a ball of 4 mm.
           RecordTruth("chest.twk", "nodule volume mm3", 4.0 / 3.0 * M_PI * 64.0);
           RecordGridTruth(lungTruth("left lung 1-Dice", 1));
           RecordGridTruth(lungTruth("right lung 1-Dice", -1));
           recordChestTruths();
           return openBeside(c, L"chest.twk", {chestCt(L"chest.nii", 1.0), lungRoi(L"left lung", 1), lungRoi(L"right lung", -1)});
         }},
        // The box the reader drew about the nodule, the region the nodule rows read, active.
        {"nodule region",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawSet* set = ActiveSet(c.docs);
           if (!set) return false;
           for (int i = 0; i < set->NumLayers(); ++i)
             if (CVol* v = set->GetLayerVol(i); v && v->IsROI()) set->SetLayerMarked(v, false);
           return AddLayer(c.docs, noduleRoi(L"nodule"), true);
         }},
        // The program's own lung display, as the program shows it (the scripted state has no stand-in
        // for a window of curves); put away again after the row.
        {"the program's lung display",
         [](const std::string&, VARIANT_CONTEXT&) {
           TW_InstallLungDisplayDialog();
           return true;
         }},
        {"the lung display put away",
         [](const std::string&, VARIANT_CONTEXT&) {
           TW_SetLungDisplayView(nullptr);
           return true;
         },
         VARIANT_WHEN::After},
        // The second document active (the first stays open beside it).
        {"second document active",
         [](const std::string&, VARIANT_CONTEXT& c) {
           if (c.docs.size() < 2) return false;
           std::swap(c.docs[0], c.docs[1]);
           ActivateDocument(c.frame, c.docs.front());
           return true;
         }},
    },
    {},
    {
        {"Workflows > FLAIR Synthesis > Register and Normalize Signal of {T2,FLAIR} to T1 (single case)",
         {"file chosen: sets/flair/head_t1.nii"}},
        {"Workflows > FLAIR Synthesis > Convert DICOM folders into NIFTI trios {T1,T2,FLAIR}", {"cases in: archives"}},
        {"Workflows > FLAIR Synthesis > Run Inference Preprocessing", {"cases in: flair_inbox"}},
        {"Applications > Breast FGT batch process", {"cases in: fgt"}},
        {"Workflows > Breast-MR  FGT > Batch process", {"cases in: fgt"}},
        {"Applications > ISMRM run test", {"cases in: fgt"}},
        {"Applications > Breast Phantom FGT batch process", {"cases in: phantom"}},
        {"Applications > Measure Nodule Volume", {"cases in: nodules"}},
        {"Applications > Radiomics Features Batch Analysis (Single Layer over Multiple ROIs)", {"cases in: maps"}},
        {"Applications > Calculate over\\under segmentation error vs. Ground Truth", {"cases in: truth"}},
        {"Applications > Region Heterogeneity Analysis Batch process", {"cases in: maps"}},
        {"Applications > BiCal Batch Processing", {"cases in: bical"}},
        {"Workflows > NUVIK_H100 Training > TWK Folder Motion Correction", {"cases in: motion & motion case at rest known"}},
        {"Workflows > Breast-MR  FGT > Separate Left and Right", {"breast document"}},
        {"Workflows > Breast-MR  FGT > Sagittal: Chest Wall AutoSeed HR", {SAGITTAL_BREAST}},
        {"Workflows > Breast-MR  FGT > Sagittal:  Detect initial Chest Wall seed contour", {SAGITTAL_BREAST " & chest wall segment"}},
        {"Workflows > Breast-MR  FGT > Segment Whole Breast with MapFit", {SEEDED_BREAST}},
        {"Workflows > Breast-MR  FGT > Segment Chest Wall with MapFit", {SEEDED_BREAST}},
        {"Workflows > Breast-MR  FGT > LB: Measure and Report FGT\\FAT on Multilayer Volume", {SEGMENTED_BREAST}},
        {"Workflows > Breast-MR  FGT > RB: Measure and Report FGT\\\\FAT on Multilayer Volume", {SEGMENTED_BREAST}},
        {"Workflows > VIBE\\GRASP processing > Merge VIBE\\GRASP Series", {"two documents & second document active"}},
        {"Workflows > CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI",
         {"abdominal CT & after: Workflows > CT Abdominal Segmentation > Segment Whole Fat mask"}},
        {"Workflows > CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI (current slice)",
         {"abdominal CT & film view off & after: Workflows > CT Abdominal Segmentation > Segment Whole Fat mask (current slice)"}},
        {"Workflows > CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity ROI",
         {"abdominal CT & film view off"}},
        // The contour of the cavity traced on the slice shown.
        {"Workflows > CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity contour "
         "(MagTrace)",
         {"abdominal CT & film view off & cavity contour on the slice shown"}},
        {"Workflows > CT Abdominal Segmentation > Multiple slices 3D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity "
         "contour (MagTrace) and Morphing",
         {"abdominal CT & film view off & cavity contours selected"}},
        {"Workflows > CT Abdominal Segmentation > Measure {SAT,VAT,MAT and Muscle} ",
         {"abdominal CT & film view off & after: Workflows > CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, "
          "MAT and Muscle using Abdominal Cavity ROI"}},
        {"Workflows > CT Abdominal Segmentation > Measure VAT/(SAT+VAT) ratio",
         {"abdominal CT & after: Workflows > CT Abdominal Segmentation > Produce Subcutaneous and Visceral fat masks "}},
        {"Workflows > CT Abdominal Segmentation > Measure VAT/(SAT+VAT) ratio (current slice)",
         {"abdominal CT & film view off & after: Workflows > CT Abdominal Segmentation > Produce Subcutaneous and Visceral fat "
          "masks "}},
        {"Workflows > Lung (CT) > Basic Measure Nodule Volume", {"chest CT & nodule region"}},
        {"Workflows > Lung (CT) > Iterative Measure Nodule Volume", {"chest CT & nodule region"}},
        {"Workflows > Lung (CT) > Segment Lung Muscle and Fat", {"chest CT"}},
        {"Workflows > Lung (CT) > Lung segmentation", {"chest CT"}},
        {"Workflows > CT Abdominal Segmentation > Produce Subcutaneous and Visceral fat masks ", {"abdominal CT"}},
        {"System > Test > Segment heart from CT", {"chest CT"}},
        {"Workflows > Lung (MR) > Segment Lungs On Current Timepoint", {"breathing chest MR"}},
        {"Workflows > Lung (MR) > Display Lung Curves",
         {"4D ROIs left and right & the program's lung display & the lung display put away"}},
    },
    {
        {"fgt", fgtCases},
        {"phantom", phantomCases},
        {"nodules", noduleCases},
        {"maps", mapCases},
        {"truth", truthCases},
        {"motion", motionCases},
    },
    {
        // The comparison of the automatic FGT thresholds with the reader's (the ISMRM run test): each
        // differs from the reader's region of the whole breasts by their fat, as the cases were made
        // (the share's mean over the cases told in per cent; the valley and Otsu's threshold both
        // lie in the gap between the FGT and the fat, so within a point of it).
        {"cases in",
         [](const std::string& argument, const fs::path&) {
           if (argument != "fgt") return std::vector<TRUTH>{};
           const double share = fatShareOfFgtCases();
           return std::vector<TRUTH>{{"breasts' fat share %", share, {{"OtsuAvg = ", share - 1, share + 1}, {"ZigAvg = ", share - 1, share + 1}}}};
         }},
    },
});

// The motion cases' series at rest (each time point as made, unmoved), held in the series a folder's
// motion correction writes: the blocks about the breasts' edges across x (the motion's axis) and
// about the FGT spheres. The input lies as far as the voxel it was moved.
const bool registeredMotionAtRest = RegisterVariants({
    {
        {"motion case at rest known",
         [](const std::string&, VARIANT_CONTEXT&) {
           const NO_FIXTURE_EDGE made;
           const DIM3D grid{32, 40, 8, 2};
           const std::unique_ptr<CVol> rest(study(FRM_INT, grid, kBreastSpacing, MODALITY_MR, L"dce.nii",
                                                  [](int x, int y, int z, int t) { return breastSignal(x, y, z, t, 0); }));
           GRID_TRUTH truth = TruthOfVolume(GRID_TRUTH::KIND::Motion, "motion case's breasts at rest mm", *rest, "*/motion.twk");
           truth.points = {{5, 20, 4}, {27, 20, 4}, {8, 15, 3}, {16, 15, 4}, {24, 15, 5}, {16, 9, 4}};
           truth.given = kBreastSpacing.x;
           RecordGridTruth(std::move(truth));
           return true;
         }},
    },
    {},
    {},
});

}  // namespace

}  // namespace twk::sweep
