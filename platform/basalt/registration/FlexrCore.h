#pragma once
// The inner pieces of FLEXR (Flexr.h tells the method), shared by its .cpp files; no ITK here.
//   - Grid, Image: an isotropic grid in the working frame (target millimetres) and floats on it
//     (NaN: undefined), sampled trilinearly at millimetre positions;
//   - VectorField: three floats (mm) per voxel of a grid, whose buffer may belong to ITK;
//   - ControlGrid: a cubic B-spline velocity over a grid's box;
//   - Settings: what the engine takes from a record;
//   - the keypoints, the matching, the fit and the dense field operations (FlexrField.cpp, ITK);
//   - Engine: one registration of two working images.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "CString.h"
#include "Flexr.h"
#include "TwkMem.h"
#include "TwkTypes.h"

namespace twk::flexr {

constexpr float kUndefined = std::numeric_limits<float>::quiet_NaN();

struct Grid {
  int w = 0, h = 0, d = 0;
  double spacing = 1;
  double origin[3] = {0, 0, 0};  // mm of voxel (0, 0, 0)

  int64_t count() const { return int64_t(w) * h * d; }
  bool flat() const { return d == 1; }
  int64_t index(int x, int y, int z) const { return (int64_t(z) * h + y) * w + x; }
  double px(double i) const { return origin[0] + i * spacing; }
  double py(double j) const { return origin[1] + j * spacing; }
  double pz(double k) const { return origin[2] + k * spacing; }
  // The grid of twice the spacing made by 2 x 2 x 2 block means (a flat axis stays flat).
  Grid coarser() const;
};

struct Image {
  Grid grid;
  std::vector<float> v;

  float at(int x, int y, int z) const { return v[size_t(grid.index(x, y, z))]; }
  // Trilinear value at a millimetre position; NaN outside the grid or next to an undefined voxel.
  // A flat grid reads its one slice at any z.
  float sample(double x, double y, double z) const;
  // Cubic convolution (Keys, a = -1/2) where its 4 x 4 x 4 taps are inside and defined, else the
  // trilinear value. Its smoothing does not depend on where between voxels a position falls, as
  // the trilinear one does, which would draw matches towards whole source voxels.
  float sampleCubic(double x, double y, double z) const;
  // The same with positions clamped into the grid (never NaN for lack of room).
  float sampleClamped(double x, double y, double z) const;
};

// 2 x 2 x 2 block means of the defined voxels (NaN where a block has none).
Image shrink(const Image& in);
// Normalised Gaussian smoothing (sigma in voxels; undefined voxels take no weight and stay so).
Image gaussian(const Image& in, double sigmaVoxels);

struct VectorField {
  Grid grid;
  float* data = nullptr;        // x, y, z per voxel, voxels x fastest
  std::shared_ptr<void> owner;  // keeps the buffer alive

  bool empty() const { return !data; }
  // Trilinear displacement at a millimetre position, the position clamped into the grid.
  void sample(double x, double y, double z, double u[3]) const;
};
// A zero field of the grid (a counted-free std::vector buffer); empty on lack of memory.
VectorField zeroField(const Grid& grid);

// A cubic B-spline over the box of a grid: control point k of an axis sits at origin + (k - 1) c,
// spans [origin + i c, origin + (i + 1) c) use control points i..i + 3. A flat axis has one
// control point of weight 1.
struct ControlGrid {
  double origin[3] = {0, 0, 0};
  double spacing[3] = {1, 1, 1};
  int spans[3] = {1, 1, 1};
  int n[3] = {1, 1, 1};  // control points per axis (spans + 3, or 1 on a flat axis)
  std::vector<double> coef;  // component-major: coef[c * count + index], index x fastest

  int64_t count() const { return int64_t(n[0]) * n[1] * n[2]; }
  // A grid over the box of g with control spacing near (not above) spacing; coefficients zero.
  static ControlGrid over(const Grid& g, double spacing);
  // Basis of a coordinate on one axis: the first control index and four weights (one on a flat
  // axis: first index 0, weights 1, 0, 0, 0).
  void basis(int axis, double p, int* first, double w[4]) const;
  void at(double x, double y, double z, double v[3]) const;
  // Writes the velocity at every voxel of the field's grid.
  void evaluate(VectorField* out, double scale = 1.0) const;
  void scale(double s);
  // Smooths the coefficients by a Gaussian of sigma mm (separable, per axis in control spacings).
  void smooth(double sigmaMm);
};

struct Keypoint {
  double p[3];  // mm in the working frame
};

struct Match {
  double p[3];  // mm
  double d[3];  // displacement, mm
  double weight = 0;
};

// What the engine takes from a record.
struct Settings {
  int measure = 1;
  double maxDisplacement = 10;   // mm
  double regularization = 1;     // similarity over regularity
  bool doublePrecision = true;
  int radius = 3;                // measure cube radius (voxels)
  bool sameModality = true;
  int miBins = 8;
  int sscRadius = 2, sscPatch = 2;
  double controlSpacing = 10;    // mm, before the level's own bound
  double smoothness = 0;         // mm FWHM of the finest level's velocity
  int passes = 1;                // at the working resolution
  double dropPercent = 20;
  double membrane = 0.1;
  double tolerance = 1e-6;
  bool symmetric = true;
};

// Settings of a record (the measure's own radius and so on). False with a message for values the
// engine cannot use.
bool settingsOf(const VA_FLEXRCOMMON& record, Settings* s, CString* error);
// The smallest keypoint spacing of the checked kinds (mm), 0 when none is checked.
double keypointSpacing(const VA_FLEXRCOMMON& record);

// ---- keypoints (FlexrKeypoints.cpp) ----
// The keypoints of the record's kinds on the target working image, inside the mask (one byte per
// voxel of the target grid; empty: everywhere). The ROI-surface kind uses the mask's boundary.
bool findKeypoints(const VA_FLEXRCOMMON& record, const Image& target, const std::vector<uint8_t>& mask,
                   std::vector<Keypoint>* out, CString* error);

// ---- matching (FlexrMatch.cpp) ----
// One level's images and the measure's per-level data.
class LevelMatcher {
 public:
  // The warped source lies on a grid of the target's spacing and voxel lattice that may be wider
  // (so that cubes displaced beyond the target's edge still see the source).
  //
  // Candidates of one keypoint are rated together, its target cube read once for all of them;
  // direct rates each on its own, voxel by voxel, with the very same sums (the same costs to the
  // bit), the reference the shared rating is held to.
  LevelMatcher(const Settings& s, const Image& target, const Image& warped, bool direct = false);
  ~LevelMatcher();
  LevelMatcher(const LevelMatcher&) = delete;
  LevelMatcher& operator=(const LevelMatcher&) = delete;
  // The best displacement of keypoints begin..end - 1 (level voxel positions) within radius
  // voxels into out[begin..end - 1] (its size: the keypoints'); unmatched keypoints get weight 0.
  // Runs in parallel (oneTBB).
  void match(const std::vector<std::array<int, 3>>& voxels, size_t begin, size_t end, int radius,
             std::vector<Match>* out) const;
 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

// ---- regularisation (FlexrFit.cpp) ----
// Fits the control grid's coefficients to the matches (see Flexr.h, step 5). False on lack of
// memory or when the solver fails.
bool fitVelocity(const Settings& s, const std::vector<Match>& matches, double levelSpacing, ControlGrid* grid);

// ---- dense fields (FlexrField.cpp, ITK) ----
// exp(v) (or exp(-v) with inverse) by scaling and squaring.
bool exponential(const VectorField& velocity, bool inverse, VectorField* out);
// outer o inner: out(x) = inner(x) + outer(x + inner(x)).
bool compose(const VectorField& outer, const VectorField& inner, VectorField* out);
// The same two through ITK's filters: the reference the loops above match bit for bit.
bool exponentialItk(const VectorField& velocity, bool inverse, VectorField* out);
bool composeItk(const VectorField& outer, const VectorField& inner, VectorField* out);
// The smallest Jacobian determinant of x -> x + u(x) over the field's grid.
bool minimumJacobian(const VectorField& field, double* minimum);
// The Jacobian determinant (mm) of a map of the voxels of an output grid of dims (spacing
// outSpc) to positions of an input grid (voxel indices, spacing inSpc), map(x, y, z, position):
// written to out when given (dims voxels), its smallest value times sign to minimum. Computed in
// slabs so that only a few slices of the map are ever held.
bool flowJacobian(const std::function<void(int, int, int, double*)>& map, const DIM3D& dims, const SPC& outSpc,
                  const SPC& inSpc, double sign, double* out, double* minimum);
// The signed Euclidean distance (voxels; negative inside) of a binary slice of w x h to its
// outline, which runs halfway between inside voxels and their outside neighbours (+-0.5 there).
bool signedDistance2D(const uint8_t* mask, int w, int h, std::vector<float>* out);

// ---- the engine (FlexrEngine.cpp) ----
struct Problem {
  Image target;               // working grid; NaN where masked or void
  Image source;               // the source through the initial map, on a widened grid of the same spacing
  std::vector<uint8_t> mask;  // keypoint region, per voxel of the target's grid (empty: all)
  std::vector<Keypoint> keypoints;
  Settings settings;
};

struct Solution {
  VectorField field;                     // the composed map x -> x + field(x) (mm)
  std::vector<ControlGrid> velocities;   // in the order they were composed (outermost first)
  std::vector<double> velocityScales;    // halvings applied to each
  int levels = 0;
};

// Registers the problem's source onto its target. Progress over from..to of the guard (may be
// null); false with an error text on failure, false with an empty text on Esc.
bool registerProblem(const Problem& problem, twk::ProgressGuard* guard, int from, int to, bool verbose,
                     Solution* solution, CString* error);
// The inverse map of a solution on the same grid.
bool inverseField(const Solution& solution, VectorField* out);
// The map of a fraction of the way: exp(f v1) o ... o exp(f vn), or with inverse
// exp(-f vn) o ... o exp(-f v1).
bool partialMap(const Solution& solution, double fraction, bool inverse, VectorField* out);
// The source image warped by the solution's field onto the target grid.
Image warpedSource(const Problem& problem, const VectorField& field);
// Mutual information (64 bins over each image's range) of two images of one grid where both are
// defined.
double mutualInformation(const Image& a, const Image& b);

// ---- the inputs of one registration (FlexrSetup.cpp) ----
// Time points of frames (integer or real volumes; ROIs of their volume's grid, may be null).
struct Inputs {
  const FRAME* source = nullptr;
  int sourceT = 0;
  SPC sourceSpc;
  const FRAME* sourceRoi = nullptr;
  const FRAME* target = nullptr;
  int targetT = 0;
  SPC targetSpc;
  const FRAME* targetRoi = nullptr;
  int targetRoiT = 0;
  // The start without an initial transform file: target voxel -> source voxel through the two
  // volumes' patient geometry (4 x 4, rows of four), or null for the grids' centres.
  const double* patientMap = nullptr;
};

// A registration made ready: the problem and the maps between the voxel grids.
struct Setup {
  Problem problem;
  DIM3D sourceDims, targetDims;  // time points 1
  SPC sourceSpc, targetSpc;
  bool polynomial = false;       // the initial map: polynomial of degree, else the matrix
  int degree = 1;
  std::vector<double> coefficients;
  double matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double inverse[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::vector<uint8_t> targetMask;  // the grown target ROI per target voxel (empty: none)
  int masking = 0;                  // 0 None, 1 Zero, 2 Void

  // The initial map: target voxel index -> source voxel index, and back.
  void toSource(const double t[3], double s[3]) const;
  void toTarget(const double s[3], double t[3]) const;
  // The whole map of a target voxel (through the field, working mm) to a source index, and of a
  // source voxel (through the inverse field) to a target index.
  void forward(const VectorField& field, int x, int y, int z, double s[3]) const;
  void backward(const VectorField& inverse, int x, int y, int z, double t[3]) const;
  bool insideTargetMask(const double t[3]) const;
};

// A frame that shows time point t of another without copying (never freed).
FRAME timePointView(const FRAME* frame, int t);

// Checks the inputs and makes the working images and keypoints. False with an error text.
bool setUp(const VA_FLEXRCOMMON& record, const Inputs& in, Setup* out, CString* error);

// The flow field of the forward map on the target grid, or of the backward map on the source
// grid: a new pf_malloc array, null on lack of memory.
DPOINT3D* flowOf(const Setup& setup, const VectorField& field, bool forwardMap);
// The moving frame's time point resliced by the map onto the other grid (forwardMap: the source
// onto the target grid), with the record's interpolation, outbound voxels replicated or void, the
// masking, and real voxels when asked. Null on failure (reported when show).
FRAME* resliceBy(const Setup& setup, const VA_FLEXRCOMMON& record, const FRAME* moving, int movingT,
                 const VectorField& field, bool forwardMap, const wchar_t* name, bool show);

// ---- outputs shared by the entry points (FlexrTurbo.cpp) ----
// +1 when the initial map keeps the orientation, -1 when it mirrors.
double orientationSign(const Setup& setup);
// The Jacobian determinant of the returned map on its grid (from the flow when given, else from
// the field), into out when given; false with "The flow field folds ..." when it is not positive
// (times the orientation sign) everywhere.
bool checkedJacobian(const Setup& setup, const VectorField& field, bool forwardMap, const DPOINT3D* flow, double* out,
                     CString* error);
// The keypoints in target voxel coordinates (a new pf_malloc array), null when there are none.
DPOINT3D* keypointsOf(const Setup& setup, int* count);

// ---- motion correction (FlexrMotion.cpp) ----
// VA_FLEXR_MC, with each corrected time point's flow field (reference grid -> that time point's
// voxels) in flows when given (empty for the time points left as they are).
FRAME* motionCorrect(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi,
                     int currentTimePoint, VA_FLEXREXECINFO* report, DPOINT3D** keypoints, int* keypointCount,
                     FRAME** displacement, bool show, std::vector<std::vector<DPOINT3D>>* flows);

}  // namespace twk::flexr
