#pragma once
// The voxels a row must make where each is a closed form of the voxels of its input (an inversion, a
// logarithm, a scaling to an interval, a replaced or voided value, a copied time point, a mirror):
// computed by the sweep from the state's own input as the state gives it, on the grid the row's
// output must have, as Values truths (SweepTruths.h). A run's truths are computed only for the forms
// its row is held to (SweepJudge.h, TruthsOfRow): the other rows' runs carry none.

#include <filesystem>
#include <string>
#include <vector>

#include "SweepStates.h"
#include "SweepTruths.h"

class CDrawDoc;
class CDrawSet;
class CDrawView;

namespace twk::sweep {

struct CHANGE;
struct DOC_PRINT;
struct MEASURED;

// The Values truths of the forms named, each computed from the state's documents (the active one
// first, its view `view`) where the state's name holds the answers the form was written for (not
// where the program's windows are worked with their own values: `windowsOwnValues`); none where its
// input is not in the state.
std::vector<GRID_TRUTH> ClosedFormTruths(const STATE& state, const std::vector<CDrawDoc*>& docs, CDrawView* view,
                                         const std::vector<std::string>& names, bool windowsOwnValues);

// The forms of ROI geometry (SweepVariantsRoiGeometry.cpp), each of the set's ROI whose volume's name
// ends in the name given, counted voxel by voxel; false where the set has none. Distances are
// Euclidean between voxel centres in millimetres, stored as hundredths (halves up):
// - the distance of each voxel inside the ROI (or outside it) to the nearest voxel across its
//   surface, the other side and a voxel with nothing across undefined, at every time point;
// - that of each ROI voxel of time point 0 capped at capMm, 0 outside the ROI;
// - that of each ROI voxel to the edge voxels of its slice's rectangle (a slice not a rectangle: no
//   form), undefined outside the ROI;
// a Region of shell `shell` (from 0) of the ROI's shells of `width` mm (inside distance in
// (k width, (k + 1) width], the last the rest); the ROI peeled by `peel` mm and grown by `grow`;
// the ROI's voxels more than half of whose ball of `radius` voxels is the ROI's; and the zones
// (1 + floor(zones a / (a + b)), distances in voxels) between two ROIs, the smaller inside.
bool SurfaceDistanceForm(CDrawSet* set, const char* roi, bool inside, GRID_TRUTH* truth);
bool CappedInsideDistanceForm(CDrawSet* set, const char* roi, double capMm, GRID_TRUTH* truth);
bool DistanceToSliceEdgesForm(CDrawSet* set, const char* roi, GRID_TRUTH* truth);
bool ShellForm(CDrawSet* set, const char* roi, double width, int shell, int shells, GRID_TRUTH* truth);
bool PeeledAndGrownForm(CDrawSet* set, const char* roi, double peel, double grow, GRID_TRUTH* truth);
bool SmoothedShapeForm(CDrawSet* set, const char* roi, double radius, GRID_TRUTH* truth);
bool ConcentricZonesForm(CDrawSet* set, const char* first, const char* second, int zones, GRID_TRUTH* truth);
// The cone from the set's one vector ROI's centre to the ROI: the voxels the segments from it to
// every ROI voxel's centre pass through, the ROI's own with them (a Region).
bool ConeForm(CDrawSet* set, const char* roi, GRID_TRUTH* truth);
// Records the layers of a document the sweep saves as its users' file, as they were written: each a
// Values truth "<title>_<layer name>" under the folder of truths.
void RecordSavedDocument(CDrawDoc* doc, const std::filesystem::path& truths);
// The Values truths of the files named (SweepVariantsFiles.cpp): what each file a row opens or loads
// was written with, read from the records the fixtures' writer (and RecordSavedDocument) left under
// <root>/truths, where the state (by its name) gives the picker that file; none of a document the
// state holds open already (its open reads no file).
std::vector<GRID_TRUTH> FileTruths(const std::filesystem::path& root, const std::vector<CDrawDoc*>& docs, const std::string& state,
                                   const std::vector<std::string>& names);

// The vector ROIs of the files named (a vector-ROI list, landmarks), from the records under
// <root>/truths; and the vector ROIs a run made (in the documents after it, not before) measured
// against them, one measure a document.
std::vector<BOXES_TRUTH> FileBoxTruths(const std::filesystem::path& root, const std::vector<std::string>& names);
void MeasureFileBoxes(const std::vector<BOXES_TRUTH>& truths, const std::vector<DOC_PRINT>& before,
                      const std::vector<DOC_PRINT>& after, std::vector<MEASURED>* out);

}  // namespace twk::sweep
