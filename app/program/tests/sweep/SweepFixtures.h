#pragma once
// The documents the sweeps run on, made in code: a 4D series, 3D volumes, ROI layers, vector ROIs
// and a polyline on a 16 x 16 x 8 grid (1 x 1 x 2 mm) with a ball in it, whose signal rises with time.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TwkTypes.h"
#include "Vol.h"

class CDrawApp;
class CDrawDoc;
class CDrawSet;
class CDrawVol;
class CMainFrame;
class CVol;

namespace twk::sweep {

// The states no user fixture has, in which the volumes made after SetFixtureEdge are made: one
// voxel, one slice (the voxels about the grid's centre), constant or all-zero volumes, empty ROIs or
// ROIs filling the volume, two time points or time points all equal to the first, real voxels near
// 1e32, real-valued volumes, real-valued volumes holding undefined voxels (a 2 x 2 x 2 patch of NaN,
// one of +Inf in every time point and one of -Inf in the second time point, or the first of a 3D
// volume: kUndefinedPatches), and their void twin: the same volumes with the stored void value
// (VOID_VALUE, 1e60) at each of those voxels. None: as the fixtures are.
enum class EDGE { None, OneVoxel, OneSlice, Constant, Zero, EmptyRoi, FullRoi, TwoTimePoints, EqualTimePoints, Huge, Real, Undefined, Void };
void SetFixtureEdge(EDGE edge);
// The edge the volumes are made in now.
EDGE FixtureEdge();
// Whether a volume made since ForgetFixtureEdgeChange differs from what it would be in no edge (its
// grid, its type or its voxels), as far as the edge can change it: an edge state where it is false
// is the state it was made from, voxel for voxel (no 4D series to cut to two time points, no ROI to
// empty). Marked by hand where a state's builder changes its volumes for the edge otherwise.
void ForgetFixtureEdgeChange();
void MarkFixtureEdgeChange();
bool FixtureEdgeChanged();
// The volumes of the documents, made since ForgetFixtureVolumes, whose dynamic records were written
// past their last time point (by the builder of a state: a series cut to fewer time points by the
// edge, given the records of the time points it meant); by name. Empty where none was.
void ForgetFixtureVolumes();
std::vector<std::wstring> FixtureRecordsOverrun(const std::vector<CDrawDoc*>& docs);

// The undefined voxels of EDGE::Undefined: a patch of up to 2 x 2 x 2 voxels from the corner at
// the given fractions of the volume's grid (cut at its border), its value, and whether it stands in
// every time point or in the second alone (the first of a 3D volume). On the fixtures' 16 x 16 x 8
// grid the NaN patch lies in the ball (the series' curves and ROI_1's statistics meet it), the +Inf
// patch in the background outside both ROIs, the -Inf patch in ROI_2.
struct UNDEFINED_PATCH {
  double x, y, z;  // fractions of the width, height and depth
  double value;
  bool everyTimePoint;
};
extern const UNDEFINED_PATCH kUndefinedPatches[3];
// The patch's value at a voxel of a grid (dims: the volume's full grid), or false outside it.
bool undefinedPatchAt(const DIM3D& dims, int x, int y, int z, int t, double* value);

// A volume of the given voxels, with dynamic coordinates (10 s per time point) and slice positions
// as a series read from DICOM files has them.
CVol* fixtureVolume(FRMTYPE type, DIM3D dims, int modality, const wchar_t* name,
                    const std::function<double(int, int, int, int)>& value);
// Inside the ball about (8, 8, 4).
bool inBall(int x, int y, int z);
// The series' signal at a voxel and time point.
double signal(int x, int y, int z, int t);
// A layer of the volume (taken), its window fitting the voxels.
CDrawVol* fixtureLayer(CVol* vol, bool marked = true);

extern const DIM3D kGrid;

CDrawVol* series4D();
CDrawVol* volume3D(const wchar_t* name, int modality = MODALITY_MR);
CDrawVol* ballRoi(const wchar_t* name = L"ROI_1");
CDrawVol* boxRoi(bool marked);

// A vector ROI's box in voxels (x0 y0 z0 x1 y1 z1) and its label.
struct VECTOR_ROI {
  double box[6];
  const char* label;
};

// A document in a window of the application: one set of the layers named as the document, the
// vector ROIs over all its time points, and with polyline a square polyline in slice 4; unmodified.
CDrawDoc* openDocument(CDrawApp& drawApp, const wchar_t* title, const std::filesystem::path& path,
                       std::vector<CDrawVol*> layers, const std::vector<VECTOR_ROI>& vectorRois, bool polyline);

// The vector ROIs openDocument made on a set of the state being built, as it was given them (each
// over all the set's time points, 0 to t1): what a row's truth takes of them is the generator's,
// not read back through the program's records. Empty for a set openDocument did not make; forgotten
// as each state is built.
struct MADE_VECTOR_ROI {
  double box[6];
  int t0, t1;
};
std::vector<MADE_VECTOR_ROI> MadeVectorRoisOf(const CDrawSet* set);
void ForgetMadeVectorRois();

// The user's own layer (kUsersLayer) in a set of its own beside the document's active set, which
// stays active; with landmark, the user's landmark (kUsersVectorRoi) on that set, a one-voxel box in
// a corner of its last slice (outside any crop or seed, apart from the landmarks a registration takes
// from the set it registers). The document is left unmodified; nullptr where the landmark could not
// be made.
CDrawSet* addUsersSet(CDrawDoc* doc, bool landmark);

struct PLACES;

// Gives the folder back what its pristine copy holds, in place: what differs from the copy (an entry
// of another kind, a file of other bytes or permissions) is removed and copied anew, what the copy
// does not hold is removed, and the rest is left as it is; the folder itself stays (a process whose
// working folder it is goes on writing into it).
void RestoreFolder(const std::filesystem::path& folder, const std::filesystem::path& pristine);

// Back to no document: the panels released, every other window closed and every document closed
// unsaved, with the questions this asks answered by the sweep's defaults at places.
void CloseEverything(CDrawApp& drawApp, CMainFrame* frame, const PLACES& places);

// The volumes made while it lives are made in no edge (the folders of cases, made at the worker's
// start, are the same in every state): a truth of how a case was made, recorded in an edge state.
struct NO_FIXTURE_EDGE {
  const EDGE was = FixtureEdge();
  NO_FIXTURE_EDGE() { SetFixtureEdge(EDGE::None); }
  ~NO_FIXTURE_EDGE() { SetFixtureEdge(was); }
  NO_FIXTURE_EDGE(const NO_FIXTURE_EDGE&) = delete;
  NO_FIXTURE_EDGE& operator=(const NO_FIXTURE_EDGE&) = delete;
};

}  // namespace twk::sweep
