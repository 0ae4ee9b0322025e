#pragma once
// The head the command sweep's registration, brain and motion states are made of
// (SweepVariantsBrain.cpp): scalp, skull, gray and white matter and two ventricles in air, on a
// 28 x 28 x 14 grid of 1 x 1 x 2 mm voxels (or the grid a state sets), in T1, T2, CT or PET
// contrast, placed where a state puts it: at rest, turned and shifted (a rigid displacement), warped
// by a smooth field, or moving from time point to time point. The states of known displacement and
// motion record what the head at rest shows on their grid (SweepTruths.h).

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "SweepFixtures.h"
#include "SweepTruths.h"

class CDrawDoc;
class CDrawVol;

namespace twk::sweep {

struct VARIANT_CONTEXT;

enum class CONTRAST { T1, T2, CT, PET };

// The head's grid: 28 x 28 x 14 voxels, or smaller where a state sets it for its rows.
DIM3D& headGrid();

// The small twin of a state (SweepStates.h, STATE::smallTwin): the same documents, layers, ROIs,
// landmarks and time points, the head made on a grid of half as many voxels along each axis (but
// not below 8 voxels across and 4 slices, nor above its own): half the head's size in millimetres
// on the same voxels, an eighth of the 28 x 28 x 14 head's voxels. While a SmallTwinHead lives, the
// head grid and every grid a state sets for its head (HeadGridOf) are made so.
DIM3D SmallTwinGrid(DIM3D grid);
class SmallTwinHead {
 public:
  SmallTwinHead();
  ~SmallTwinHead();
  SmallTwinHead(const SmallTwinHead&) = delete;
  SmallTwinHead& operator=(const SmallTwinHead&) = delete;
  static bool On();

 private:
  DIM3D was_;
  bool wasOn_;
};

// The head made on a grid of the given size while it lives (its small twin's in a small twin).
class HeadGridOf {
 public:
  explicit HeadGridOf(DIM3D grid) : was_(headGrid()) { headGrid() = SmallTwinHead::On() ? SmallTwinGrid(grid) : grid; }
  ~HeadGridOf() { headGrid() = was_; }
  HeadGridOf(const HeadGridOf&) = delete;
  HeadGridOf& operator=(const HeadGridOf&) = delete;

 private:
  DIM3D was_;
};

// A voxel's place in millimetres from the head grid's centre (its voxels are 1 x 1 x 2 mm), and back
// to voxel indices.
std::array<double, 3> fromCentre(double x, double y, double z);
std::array<double, 3> toIndex(const std::array<double, 3>& mm);
// Where a point in millimetres from the grid's centre lies in the head at rest: 1 on the scalp's outside.
double headRadius(double x, double y, double z);
// The head's signal at a point in millimetres from its centre.
double head(double x, double y, double z, CONTRAST contrast);

// Where the head lies on the grid: turned about the grid's centre (degrees about its x, y and z axes,
// in that order), then shifted (voxels), then warped by a smooth field whose largest displacement is
// `warp` mm. Made of an integer shift alone where a state gives one.
struct PLACEMENT {
  PLACEMENT(const int* voxels = nullptr) {
    for (int i = 0; voxels && i < 3; ++i) shift[i] = voxels[i];
  }
  double shift[3] = {0, 0, 0};
  double angles[3] = {0, 0, 0};
  double warp = 0;
  // The point of the head at rest (mm from its centre) that the grid's point (mm from the grid's
  // centre) shows.
  std::array<double, 3> source(const std::array<double, 3>& grid) const;
  // Where on the grid (mm from its centre) the head's point at rest (mm from its centre) lies.
  std::array<double, 3> target(const std::array<double, 3>& rest) const;
};

// A layer of the head on the grid, placed; of a series, its time point t scaled by gain(t).
// A volume's patient geometry where its voxels show the head placed (its orientation and image
// positions, the head's centre at `centre` in the patient, or `away` from it where the geometry
// misplaces it as another scanner's origin would): a registration by the tags brings it back.
void placeByTags(CVol* vol, const PLACEMENT& place, const std::array<double, 3>& centre,
                 const std::array<double, 3>& away = {0, 0, 0});
// The patient position of the head grid's centre in a volume made at rest by fixtureVolume.
std::array<double, 3> restCentre(const CVol* vol);

CDrawVol* headLayer(const wchar_t* name, CONTRAST contrast, const PLACEMENT& place = {}, FRMTYPE type = FRM_INT,
                    int modality = -1, DIM3D grid = headGrid(),
                    const std::function<double(int)>& gain = [](int t) { return 1 + 0.1 * t; });
// A series of the head whose time point t lies where places[t] puts it (scaled by gain(t)).
CDrawVol* movingHeadSeries(const wchar_t* name, CONTRAST contrast, const std::vector<PLACEMENT>& places,
                           FRMTYPE type = FRM_INT, const std::function<double(int)>& gain = [](int t) { return 1 + 0.1 * t; },
                           int modality = -1, DIM3D grid = {});
// An ROI of the head's points within the fraction of its radius; or, as a column, of the points
// within it in every slice (the head's outline drawn through all of them).
CDrawVol* headRoi(const wchar_t* name, double fraction, const PLACEMENT& place = {}, int modality = MODALITY_MR,
                  bool column = false);
// Four landmarks on the head (one voxel each), where the placement puts them.
std::vector<VECTOR_ROI> headLandmarks(const PLACEMENT& place = {});

// The truths of the head's states (SweepTruths.h), on the head grid of the document of the title,
// their voxels the head at rest in the contrast (its time points scaled by gain for Motion; for
// Displacement, as the grid's placement shows it where the document's grid lies elsewhere in the
// patient than the head's rest):
// Displacement, `given` measured on the moving layer as the state gives it; Motion, on the series;
// Region, the head's points within the fraction of its radius.
GRID_TRUTH headDisplacementTruth(const std::string& name, const std::string& document, CONTRAST contrast,
                                 const CVol* moving, const PLACEMENT& grid = {});
GRID_TRUTH headMotionTruth(const std::string& name, const std::string& document, CONTRAST contrast, int times,
                           const CVol* series, const std::function<double(int)>& gain = [](int t) { return 1 + 0.1 * t; });
GRID_TRUTH headRegionTruth(const std::string& name, const std::string& document, double fraction, const PLACEMENT& grid = {});

// A document of the user's, opened in a window: one set of the layers with the vector ROIs; with
// bystanders, also a set beside of the user's own layer and landmark.
CDrawDoc* usersDocument(VARIANT_CONTEXT& c, const wchar_t* title, std::vector<CDrawVol*> layers,
                        std::vector<VECTOR_ROI> rois, bool bystanders);
// The state's documents are these, the first active, the fixture's closed.
bool onlyDocuments(VARIANT_CONTEXT& c, const std::vector<CDrawDoc*>& docs);
void closeFixtureDocuments(VARIANT_CONTEXT& c);
// A document opened beside the fixture's (which keep the user's parts), made the active one.
bool besideFixture(VARIANT_CONTEXT& c, CDrawDoc* doc);

}  // namespace twk::sweep
