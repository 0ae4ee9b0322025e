#pragma once
// The truths a state of the command sweep holds about its documents beyond values: what a row's
// output layer must hold where the state was made from known objects and known motion. The state
// records them as it builds its documents (RecordGridTruth, by the document whose grid they lie
// on); after each run the worker measures every layer the run made or whose voxels it changed, on
// that document's grid, against each of them (MeasureAgainst) and reports the measures; the judge
// holds the row's output to the truths its entry of kHeldToTruths names (SweepJudge.h,
// RUN_FACTS::measured), each with how far that row's method may lie and why.
//
// Three kinds, each measured as an error that is 0 for the truth itself and grows with the distance
// from it, in the unit the truth's name ends in:
//  - Region ("... 1-Dice"): the mask of a known object on the grid (a head, a brain, a kidney, a
//    lesion): an ROI layer is held by its overlap with it, 1 - Dice of the voxels of its first time
//    point. A state with a known brain records it as RecordGridTruth({REGION, "brain 1-Dice",
//    "brain.twk", <grid>, <mask>}); a row that makes "brain mask" there is held by an entry
//    {row, "brain 1-Dice", "brain mask", 0.2, "why"}. A truth of one label of a label volume (an
//    atlas) holds the voxels of that value alone (`label`). A region of a series (`t` above 1: the
//    object at each time point of a series where it moves) holds a layer of as many time points at
//    every one of them: the worst time point's 1 - Dice.
//  - Displacement ("... mm"): a moving document made from a fixed one by a known displacement (rigid,
//    or a smooth field): `voxels` hold what the moving document's image becomes when brought back
//    onto the fixed grid exactly. A layer on the fixed grid is held by how far its structures lie
//    from that image's: about each of `points` (voxel indices inside the object), the offset at
//    which the layer's voxels best match the truth's block about the point (normalised
//    correlation, trilinear, to an eighth of a voxel, over the voxels the layer defines: a void,
//    NaN or infinity, or the largest value of an 8- or 16-bit frame, the fill a registration writes
//    beyond its source's grid, holds no structure), in millimetres; the error is the root mean
//    square of the offsets. The identity (or a copy of the moving image) lies as far as the
//    displacement itself (`given`); a layer that matches nowhere lies as far as the search reaches.
//    Of a displacement slice by slice (`sliceBySlice`), each slice's points are matched within
//    its plane, and the error is the worst slice's root mean square: points lie on every slice.
//  - Motion ("... mm"): a series with known motion per time point: `voxels` hold each time point at
//    rest, its signal changing with time. A series of the same time points is held by the motion
//    left between them: each time point's offsets (as above, against the truth's time point) less
//    those of its first time point (a correction may bring every time point onto any one of them);
//    the error is the largest time point's root mean square. A time point that holds another's
//    signal (the sum of its voxels against the truth's differs from the time points' middle one by
//    more than a tenth: the reference time point put in every place) lies as far as the search
//    reaches. The input itself lies as far as its own motion.
//  - Values ("... max |difference|"): what a row makes whose every voxel is a closed form of the
//    voxels of its input (an inversion, a logarithm, a scaling, a copy of a time point, a mirror):
//    `voxels` hold the expected voxels on the expected grid (its time points too), NaN where the
//    voxel must stay undefined (void, NaN or infinite) because its input's was or the form has no
//    value there, infinite where any value (or none) will do (a resampled voxel next to the grid's
//    border or to an undefined one). A layer is held by the largest |difference| of the voxels defined in both; a
//    voxel defined in one and not the other, and a layer on another grid, lies infinitely far.
//    Where `times` are given (a file's time points), the layer's time points must lie at them
//    (seconds, to a millisecond), or it lies infinitely far: a series read with its time points
//    lost or out of order.
//    Where the sign is free (signFree), each time point is held by the smaller of its largest
//    |difference| from the truth and from the truth negated.
//  - Clean ("... rms"): what a denoiser or a non-uniformity correction makes of an image made from a
//    known clean one (noise of a known sigma added, or a smooth field multiplied in): `voxels` hold
//    the clean image (its time points too), NaN outside the region measured. A layer is held by the
//    root mean square of its differences from the clean voxels over the region; with `upToScale`,
//    of its voxels times the one factor that brings them nearest the clean ones (least squares: a
//    correction of a multiplicative field may keep any overall gain). A voxel of the region the
//    layer leaves undefined (void, NaN or infinite) lies infinitely far, and so does a layer on
//    another grid. The noisy input lies as far as its noise; a constant or a blur to nothing as far
//    as the image's own structure.
//  - Nodes ("... nodes mm"): a polyline of known nodes (one the user clicks on voxel centres): `points`
//    hold the voxels, in order, on whose centres its nodes must lie in the plane the view shows, and
//    the slice it must lie on. A polyline the run made or changed is held by the largest distance
//    (mm, in that plane) of its nodes from those centres; another count of nodes, or another slice,
//    lies infinitely far.
//  - Header ("... header |difference|"): the fields of a layer's header a row must have set (each
//    voxel's place in the patient, each time point's echo time): `fields` hold them as `read` reads
//    them from a layer (NaN where any value will do); a layer is held by the largest |difference|,
//    a field missing or not finite, and a layer on another grid, infinitely far. Measured on the
//    layers whose voxels or headers a run changed.
// `given` is the same measure of the input as the state gives it (the moving document's image, the
// series with its motion): a right output lies well within it, a copy or the identity at it.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CDrawVol;
class CVol;

namespace twk::sweep {

struct GRID_TRUTH {
  enum class KIND { Region, Displacement, Motion, Values, Clean, Nodes, Header };
  KIND kind = KIND::Region;
  std::string name;      // as the tables name it; its unit ends it ("head moved rigidly mm", "brain 1-Dice")
  std::string document;  // the title of the document whose grid it lies on
  // The files a row writes that must hold it ("<label>/<path>", '*' any run of characters): where
  // set, the truth holds the volumes read back from the files the run wrote of those names
  // (SweepFilesOut.h), not the layers of the open documents.
  std::string file;
  int w = 0, h = 0, d = 0, t = 1;
  double spacing[3] = {1, 1, 1};  // mm
  std::vector<float> voxels;      // x fastest, then y, z and t
  std::vector<std::array<int, 3>> points;  // where Displacement and Motion are measured (voxel indices)
  std::vector<double> times;  // Values: the time points' times (s) the layer must hold; none: not held
  double given = 0;  // the input's own error as the state gives it
  // Region: 0, a voxel is the layer's where it lies inside (an ROI's, any value but 0); else where
  // it holds this label.
  int label = 0;
  // Clean: the layer's voxels scaled by the factor that brings them nearest the clean ones first.
  bool upToScale = false;
  // Values: each time point may hold the truth's voxels negated (a principal component, whose sign
  // no definition fixes): its error is the smaller of the two.
  bool signFree = false;
  // Displacement and Motion of the slices each in its own plane (a registration or a correction
  // slice by slice): each block one slice thick, searched in its slice's plane alone, the error the
  // worst slice's root mean square (one slice left where it lay shows however well the others came).
  bool sliceBySlice = false;
  // The input as the state gives it (the moving layer, the series with its motion), on the grid:
  // `given` is measured on it before a run that is held to the truth (MeasureGiven).
  const CVol* input = nullptr;
  // Header: the fields expected and how a layer's are read: of its volume, or (readLayer) of the
  // layer that shows it (its display window).
  std::vector<double> fields;
  std::function<std::vector<double>(const CVol&)> read;
  std::function<std::vector<double>(const CDrawVol&)> readLayer;
  // A truth of a result whose grid the run chooses (a common grid cropped to what it holds): its
  // voxels as a function of the place in the patient (mm) and the time point, and its points as
  // places in the patient; where set, it is made on the grid of each layer measured (PlacedOn).
  std::function<double(double x, double y, double z, int t)> inPatient;
  std::vector<std::array<double, 3>> places;
};

// The place in the patient (mm) of every voxel's centre of the volume, x, y and z of each, x fastest
// (then y and z): its slice's image position plus x and y spacings along its row and column
// directions. Empty without image positions.
std::vector<double> PatientPlaces(const CVol& vol);

// The truth made on the volume's grid from its form in the patient (inPatient): the volume's size
// and spacing (the truth's time points), each voxel the form at the voxel's place (PatientPlaces),
// each of `places` within half a voxel of the grid a point at the voxel nearest it. The truth as it
// is where it has no such form or the volume no image positions.
GRID_TRUTH PlacedOn(const GRID_TRUTH& truth, const CVol& vol);

// Whether the volume lies on the truth's grid: its size and spacing, and for Motion, Values and a
// Region of a series its time points.
bool OnGridOf(const GRID_TRUTH& truth, const CVol& vol);
// The error of the volume against the truth (its kind's measure above); the volume on its grid. A
// header truth of a layer's fields (readLayer) is measured on the layer given (infinitely far
// without one).
double MeasureAgainst(const GRID_TRUTH& truth, const CVol& vol, const CDrawVol* layer = nullptr);
// The offsets (voxels) at which the volume's time point t best shows the truth's time point t about
// each of its points; an offset is {nan, nan, nan} where the block matches nowhere within the
// search (the search reaches six voxels in each axis of the plane, three across it). The block is
// matched on the voxels that sample defined ones of the layer, at an offset where they are three
// quarters of it at least.
std::vector<std::array<double, 3>> BlockOffsets(const GRID_TRUTH& truth, const CVol& vol, int t);

// The scale of the volume's time point t against the truth's (the ratio of the sums of their
// voxels, which a motion within the grid and the interpolation that undoes it keep; voids, the
// largest value of an 8- or 16-bit frame and values beyond 1e30 or far beyond the truth's largest
// left out, with the truth's voxels where they lie), and whether it is the time points' middle one
// (the time point holds its own signal).
double SignalScale(const GRID_TRUTH& truth, const CVol& vol, int t);
bool OwnSignal(const GRID_TRUTH& truth, const CVol& vol, int t);

// The offsets behind the measure, for the sweep's verbose log: each time point's offset (voxels) at
// each point, "-" where its block matched nowhere; of a region of a series, each time point's
// 1 - Dice.
std::string DescribeOffsets(const GRID_TRUTH& truth, const CVol& vol);

// The error of a polyline on the slice given, its nodes in voxels of the view's plane (`spacing`
// their size in mm), against a Nodes truth.
double MeasureNodes(const GRID_TRUTH& truth, int slice, const std::vector<std::array<double, 2>>& nodes, const double spacing[2]);

// Measures `given` on the truth's input (where it has one on its grid): before the run, which may
// change it. A truth of files (but where the state gives the figure of the files it was made from),
// or one whose input lies on no grid of it (a new grid, nodes not yet drawn) and that gives no figure
// of its own, is given infinitely far: nothing of it is there.
void MeasureGiven(GRID_TRUTH* truth);

// A Region truth of the voxels of the volume's grid (its size and spacing) where inside holds, on the
// document of that title; with an input (the ROI a row changes in place), `given` is measured on it.
GRID_TRUTH RegionOn(const std::string& name, const std::string& document, const CVol& grid,
                    const std::function<bool(int, int, int)>& inside, const CVol* input = nullptr);
// The same on a grid of that size and spacing, for a region of a document not yet made.
GRID_TRUTH RegionOn(const std::string& name, const std::string& document, const DIM3D& grid, const SPC& spacing,
                    const std::function<bool(int, int, int)>& inside, const CVol* input = nullptr);

// A Region truth of a series: at each time point of the grid (its size, spacing and time points) the
// voxels where inside(x, y, z, t) holds (an object that moves).
GRID_TRUTH RegionOverTime(const std::string& name, const std::string& document, const DIM3D& grid, const SPC& spacing,
                          const std::function<bool(int, int, int, int)>& inside);

// What a view, the program's windows and the documents' drawing objects show, as named facts
// ("view: zoom", "series.twk: objects", "frame: documents"), each a text or a number: a row whose
// result is the view or the objects' order, lock or selection is held to the facts its definition
// leaves after it, computed from the facts before it (SweepViewFacts.h). A fact expected as
// kAnyFact is one the definition leaves open (a view's zoom after a fit to a new frame).
using VIEW_FACTS = std::map<std::string, std::string>;
constexpr const char* kAnyFact = "*";
// The facts that differ between the expected and the actual (a fact missing from one of them
// differs, but an expected kAnyFact): two numbers differ beyond a relative 1e-9 (the rounding of a
// zoom's own arithmetic), texts where they are not the same. `which` names them.
int FactsDiffering(const VIEW_FACTS& expected, const VIEW_FACTS& actual, std::string* which = nullptr);
// A Values truth of what a file was written with, as the fixtures' writer records it beside the
// files (sweep_fixtures.py, write_truth): a line "w h d t sx sy sz", a line of the time points'
// times (empty: none held), then the voxels as little-endian float32, x fastest. False where the
// file is missing or does not hold as many voxels as it declares.
bool ReadRecordedValues(const std::filesystem::path& file, GRID_TRUTH* truth);

// The vector ROIs a file holds (a vector-ROI list, landmarks): each box in voxels of its set (x0 y0 z0
// x1 y1 z1), its time range and its label. The vector ROIs a run made (with `changed`, or changed) are held by the largest
// |difference| of their boxes' bounds and time ranges from the file's, in order (with `anyOrder`,
// both taken in the order of their boxes' bounds: a row whose order no definition fixes); another
// count of them, or with `labels` another label, lies infinitely far.
struct VECTOR_BOX {
  std::string label;
  int t0 = 0, t1 = 0;
  double box[6] = {};
};
struct BOXES_TRUTH {
  std::string name;      // as the tables name it
  std::string document;  // the title of the document the vector ROIs are made in; "" any
  std::vector<VECTOR_BOX> boxes;
  bool labels = true;    // whether the labels are held
  bool anyOrder = false;  // whether the vector ROIs may come in any order
  bool changed = false;   // whether those the run changed are held with those it made
};
double MeasureBoxes(const BOXES_TRUTH& truth, const std::vector<VECTOR_BOX>& made);
// A record of boxes as the fixtures' writer leaves it: a line a box, "label t0 t1 x0 y0 z0 x1 y1 z1".
bool ReadRecordedBoxes(const std::filesystem::path& file, BOXES_TRUTH* truth);

// The truths recorded while a state is built (RecordGridTruth), taken (and cleared) by the worker
// for each state.
void RecordGridTruth(GRID_TRUTH truth);
std::vector<GRID_TRUTH> TakeGridTruths();
// The same of the vector ROIs a state knows a row must make (the boxes of its objects, the box the
// user drags): measured as those read from a file are (MeasureBoxes).
void RecordBoxesTruth(BOXES_TRUTH truth);
std::vector<BOXES_TRUTH> TakeBoxesTruths();

// A truth of the kind whose voxels are the volume's as it stores them (every time point; void, NaN
// and infinite voxels NaN), on its grid: what a batch must write of a case it was made from, held
// in the files it writes of the name `file`.
GRID_TRUTH TruthOfVolume(GRID_TRUTH::KIND kind, const std::string& name, const CVol& vol, const std::string& file);

}  // namespace twk::sweep
