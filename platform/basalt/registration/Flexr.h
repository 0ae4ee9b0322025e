#pragma once
// FLEXR, the deformable (flow-field) registration of the imaging core: its records and its four
// entry points. ITK 5.2 does the dense field work inside the .cpp files only.
//
// HOW A REGISTRATION RUNS (VA_FLEXRturbo; the other forms call the same engine)
//  1. Grid and start. The record's initial ".vtf" (kinds 1 to 3) maps target voxels to source
//     voxels; without one VA_FLEXRturbo starts from the two volumes' patient geometry (orientation
//     and image positions, VA_GetInitTransformWithDicomTags) when both carry it and the target's
//     centre falls within the source grid through it, else the grids' centres are laid onto each
//     other (the 4D forms register one grid onto itself). The engine works in
//     the target's millimetre frame on an isotropic working grid of the working resolution (0: the
//     target's finest spacing) over the bounding box of the target ROI grown by "Inflate Target
//     ROI" (voxels or mm; no ROI: the whole target). The target is sampled onto that grid (averaged
//     over the working voxel when it is coarser), the source through the initial transform onto
//     the same grid widened by the max displacement. Target masking: 0 None (the ROI only bounds
//     the work), 1 Zero (target voxels outside the grown ROI read 0), 2 Void (they take no part in
//     the measures); the registered frame is masked the same way (0 or void outside). Keypoints
//     lie inside the grown ROI whatever the masking.
//  2. Pyramid. Level l has the spacing s * 2^l (2 x 2 x 2 block means). The levels are as many as
//     it takes for the coarsest search, at most 4 of its voxels each way, to cover the max
//     displacement (never a level with fewer than 8 voxels across). Each level runs passes (steps
//     4 to 6) until its correction, the weighted mean length of the fitted velocity at the
//     matches, is below a tenth of its voxel (a twentieth at the working resolution): at most 3 on
//     a coarser level, at most 5 at the working resolution (at least hidden integer 1 of them),
//     whose last may take control points as fine as asked (step 5). A pass searches its level's
//     own voxels: the coarsest level's first the max displacement, every other level's first 3
//     voxels about the field composed so far, the further passes 2; a match that would carry its
//     keypoint beyond the max displacement (on any axis) does not count, however many passes add up
//     to it.
//  3. Keypoints (target, the union of the checked kinds): a regular grid (mm); structure-tensor
//     features at the feature scale (detector 0 gradient maxima, 1 the smallest eigenvalue
//     (VA_VolFeaturePointCoords), 2 Foerstner det J / trace J), kept above threshold times the
//     median positive response and at least the density (mm) apart; edge points, the maxima of the
//     scale-normalised gradient over the smoothing radii min..max (voxels) above twice its median,
//     the strongest per cell of the edge grid; ROI-surface points, the grown ROI's boundary voxel
//     nearest each cell centre of the surface grid. A level keeps one keypoint per cell of two of
//     its voxels (one voxel at the working resolution).
//  4. Matching. Per keypoint, every whole-voxel displacement of the level's search is rated by a
//     local measure over a cube of the measure's radius about it (lower is better):
//       0 signal difference: mean squared difference;
//       1 cross correlation: 1 - r (Pearson), 1 - |r| with "Same modality" off;
//       3 mutual information: the mean over the cube of -log p(a, b) / (p(a) p(b)), p the joint
//         distribution of the target and the source as warped so far over the whole level (bins
//         per image over its 0.5 to 99.5 percentiles, each pair of values spread over its four
//         nearest bins, smoothed by a Gaussian of one bin, read bilinearly), so that the few
//         hundred voxels of a cube need not tell a distribution of their own and a change of
//         contrast is followed level by level (radius 0: 3 voxels; bins 0: 32);
//       4 its normalised form: -(H(A) + H(B)) / H(A, B), the entropies the cube's means of
//         -log p(a), -log p(b) and -log p(a, b) under the same distribution;
//       7 micro segmentation: both images are cut into three classes at the terciles of their own
//         values inside the working box; the cost is the share of cube voxels whose classes
//         disagree under the best assignment of one image's classes to the other's (the identity
//         only with "Same modality" on);
//       8 self-similarity context: per voxel twelve descriptors exp(-D / V), D the patch distance
//         (a cube of half-width "patch" / 2, whole voxels) between the pairs of the six neighbours at the SSC
//         radius that lie sqrt(2) radii apart, V their mean; computed once per level for both
//         images; the cost is the mean absolute descriptor difference over a cube of radius + 1.
//     The source is read through the field of the coarser passes (cubic convolution, whose
//     smoothing does not depend on where between voxels a position falls) on the level's grid
//     widened by the search and the cube, so that cubes displaced beyond the target's edge still
//     see the source. Voids, masked voxels and voxels mapped outside the source do not count; a
//     candidate with fewer than half its cube counted is not rated. The best displacement is
//     refined to sub-voxel by a parabola through its neighbours on each axis, all three costs
//     taken over the same cube voxels (those defined for each of them); its confidence is
//     (mean - best) / mean of the costs times the square root of its smallest over its largest
//     curvature. oneTBB runs the keypoints in parallel, within the threads the caller's task arena
//     allows.
//  5. Regularisation. A cubic B-spline control grid (spacing: the keypoint grid (the smallest
//     spacing of the checked kinds), half the flow-field smoothness and two level voxels, the
//     largest of them; on every pass but the last at least the width of the measure's cube, twice
//     its radius in level voxels, as a match tells the mean displacement over its cube and a
//     finer spline would fit errors that no later pass can see) is fitted to the weighted matches by least squares with a bending-energy
//     term: E = mean_w |v(p) - d|^2 + (1 / similarity-over-regularity) (bending + membrane) per
//     control cell. Eigen's conjugate gradient solves it (matrix-free, Jacobi preconditioner) in
//     float or double as "Regularization precision" (32, 64) says, started from ITK's
//     BSplineScatteredDataPointSetToImageFilter; matches left far from the fit (more than three
//     times the median distance and half a level voxel) are dropped and the fit repeated once.
//     The fit is a stationary velocity: ITK's ExponentialDisplacementFieldImageFilter makes it a
//     diffeomorphism, which ComposeDisplacementFieldsImageFilter composes after the coarser
//     levels' field (dense fields live on the working grid, or on one of twice its spacing when
//     the control spacing allows it). Every velocity of the working resolution is smoothed by a
//     Gaussian of FWHM "Flow field smoothness" (mm) before it is used, so that its corrections
//     carry no detail below that size. The inverse field is the exponential of the negated
//     velocities, composed in reverse order.
//  6. Folding and likeness. After every pass the Jacobian determinant of the composed field
//     (DisplacementFieldJacobianDeterminantFilter) must be positive; when it is not, the pass's
//     velocity is halved until it is (at most 12 times). A pass that leaves the target and the
//     source warped by the composed field less alike by their mutual information (64 bins; on
//     the working resolution's images for its own passes, on those of twice its spacing for the
//     coarser levels') is left out and ends its level: a measure that does not fit the images
//     (cross correlation on a change of contrast) or a level too coarse for the field would
//     otherwise tear them apart. The returned flow field is checked again on the output grid; a
//     field that still folds is refused with a message, never returned.
//  7. Outputs: the flow field in the convention of VA_ResliceByFlow (output voxel -> input voxel:
//     target -> source with "Source-to-Target", else the inverse on the source grid); the
//     registered frame (the moving volume resliced by it with the record's interpolation, the
//     source's voxel kind unless "Real voxels", outbound voxels replicated or void); the Jacobian
//     determinant of the returned map in millimetres per voxel of its grid; the keypoints in
//     target voxel coordinates.
//
// The five settings that no dialog shows:
//   hidden integer 1: the least number of passes at the working resolution (1..5; they end
//                     earlier only when a pass makes the images less alike);
//   hidden value 1:   the share (per cent, 0..90) of the least confident matches left out;
//   hidden value 2:   the weight of the membrane (first-derivative) energy beside the bending energy;
//   hidden value 3:   the relative residual at which the conjugate gradient stops (0: its budget);
//   hidden integer 2: symmetric check (1): a match counts only when its source cube, searched back
//                     over the target one voxel about the keypoint, finds its keypoint again.
//
// Failures are reported under the entry point's name (when show is set) and nothing is returned;
// Esc stops silently. Every frame and array returned is new and the caller's (PR_FrameDelete,
// pf_free).

#include <cstdint>

#include "AutoFocus.h"  // the measure codes (VA_REGMEASURE)
#include "TwkTypes.h"

class CVol;

#pragma pack(push, 1)

// The part common to the FLEXR 3D and FLEXR MC records.
struct VA_FLEXRCOMMON {
  wchar_t initialTransformFile[512] = {};  // ".vtf" applied first; empty: none
  wchar_t flowFieldFile[512] = {};         // ".fff" the command writes the flow field to; empty: none
  double maxDisplacement = 0;              // mm
  double workingResolution = 0;            // mm; 0: the target's finest spacing
  int32_t measure = 0;                     // VA_REGMEASURE 0, 1, 3, 4, 7 or 8
  double regularization = 0;               // similarity preference over regularity, 0.01..100
  int32_t precision = 0;                   // 32 or 64 (bits of the solver)
  double inflateTargetRoi = 0;             // growth of the target ROI
  int32_t inflateUnits = 0;                // 0 voxels, 1 mm
  uint8_t featureKeypoints = 0;
  int32_t featureDetector = 0;             // 0 basic (gradient maxima), 1 Tomasi, 2 Foerstner
  double featureScale = 0;                 // mm
  double featureDensity = 0;               // mm between two features at the least
  double featureThreshold = 0;             // in medians of the positive responses
  uint8_t roiSurfaceKeypoints = 0;
  double roiSurfaceGrid = 0;               // mm
  uint8_t edgeKeypoints = 0;
  double edgeMinRadius = 0;                // voxels
  double edgeMaxRadius = 0;                // voxels
  double edgeGrid = 0;                     // mm
  uint8_t regularGridKeypoints = 0;
  double regularGrid = 0;                  // mm
  int32_t crossCorrelationRadius = 0;      // voxels
  uint8_t sameModality = 0;
  int32_t signalDifferenceRadius = 0;      // voxels
  int32_t mutualInfoRadius = 0;            // voxels; 0: automatic
  int32_t mutualInfoBins = 0;              // 0: automatic
  int32_t microSegmentationRadius = 0;     // voxels
  int32_t sscRadius = 0;                   // voxels, 1..3
  int32_t sscPatch = 0;                    // half-width of the patch, 1..10
  int32_t hiddenInt1 = 0;                  // passes at the working resolution (1..5)
  double hiddenValue1 = 0;                 // per cent of the least confident matches left out
  double hiddenValue2 = 0;                 // membrane weight beside the bending energy
  double flowFieldSmoothness = 0;          // mm (FWHM)
  double hiddenValue3 = 0;                 // conjugate-gradient tolerance
  int32_t hiddenInt2 = 0;                  // symmetric check
  int32_t interpolation = 0;               // 0 nearest, 1 trilinear, 2..4 windowed sinc
  uint8_t realVoxels = 0;                  // registered frames of 64-bit reals
  uint8_t outputKeypoints = 0;
  uint8_t replicateOutboundVoxels = 0;     // outbound voxels replicated, else void
  int32_t targetMasking = 0;               // 0 None, 1 Zero, 2 Void
};

struct VA_FLEXR3D : VA_FLEXRCOMMON {
  uint8_t sourceToTarget = 0;  // the flow field on the target grid (else its inverse on the source grid)
  uint8_t jacobianMap = 0;
};

struct VA_FLEXRMC : VA_FLEXRCOMMON {
  int32_t algorithm4D = 0;          // 0 Serial, 1 Radial, 2 Ensemble
  int32_t skipStartingTimePoints = 0;
  int32_t referenceTimePoint = 0;   // 1-based; 0: the current time point
};

// What a run reports.
struct VA_FLEXREXECINFO {
  double elapsedSeconds = 0;
  int64_t memoryLeak = 0;   // counted bytes the run left allocated, beyond what it returned
  double mutualInfo = 0;    // mutual information of target and registered source (64 bins)
};

// The ROI morph.
struct VA_FLEXRMORPH {
  double morphRadius = 0;   // voxels: the largest in-plane displacement between drawn slices
  double morphGrid = 0;     // voxels: keypoint grid in the plane
  uint8_t outputBaseline = 0;
};

#pragma pack(pop)

static_assert(sizeof(VA_FLEXRCOMMON) == 2 * 512 * sizeof(wchar_t) + 16 * 8 + 15 * 4 + 8, "VA_FLEXRCOMMON is packed");
static_assert(sizeof(VA_FLEXR3D) == sizeof(VA_FLEXRCOMMON) + 2, "VA_FLEXR3D is packed");
static_assert(sizeof(VA_FLEXRMC) == sizeof(VA_FLEXRCOMMON) + 12, "VA_FLEXRMC is packed");
static_assert(sizeof(VA_FLEXREXECINFO) == 24 && sizeof(VA_FLEXRMORPH) == 17, "FLEXR records are packed");

// Writes the common part of a record afresh with the settings the program's presets share: smallest-
// eigenvalue features (density 5 mm, threshold 1), edge radii 3 voxels on a grid of 20 mm, an
// ROI-surface grid of 20 mm, radii 3 (signal difference) and 4 (micro segmentation), SSC radius and
// patch 2, and the hidden settings 1, 20, 0.1, 1e-6 and 1. Everything else, the file names, the
// measure and the keypoint kinds included, is zero or empty for the preset to set.
void VA_FLEXR_BasicParms(VA_FLEXRCOMMON* record);

// Registers the source volume onto the target volume (several slices each; time point 0 of
// the ROIs, which must be of their volume's grid). A series over time (a diffusion series over its
// b-values, a dynamic study) takes part by its first time point, its reference volume, and the
// map found for it holds for all its time points. Outputs, each optional (null: not made):
//   registered: the moving volume on the other's grid ("Source-to-Target": the source on the
//               target grid; otherwise the target on the source grid), every time point;
//   flowField:  one displacement per voxel of that output grid (see above);
//   keypoints:  the keypoints used, in target voxel coordinates, with their count;
//   jacobian:   the Jacobian determinant (mm) of the returned map, one double per voxel of its grid.
// verbose writes each level's keypoint and match counts to the status line. corrected (optional)
// tells whether the passes moved anything: false when none was kept (none made the images more
// alike, step 6) or those kept fitted no displacement, so that the map is the start alone.
bool VA_FLEXRturbo(const VA_FLEXR3D* record, const CVol* source, const CVol* sourceRoi, const CVol* target,
                   const CVol* targetRoi, FRAME** registered, DPOINT3D** flowField, DPOINT3D** keypoints,
                   int* keypointCount, double** jacobian, bool show, bool verbose, bool* corrected = nullptr);

// Motion correction of a 4D frame onto its reference time point (the record's, 1-based, or the
// current one for 0): Radial registers every time point onto the reference, Serial each onto its
// neighbour towards the reference (the fields composed), Ensemble each onto the mean of the time
// points already corrected (the reference first, then outwards). The first skip-starting time
// points and the reference are copied bit for bit. Single-slice series are registered in their
// plane. The target ROI (3D, the frame's grid; may be null) bounds the work as in VA_FLEXRturbo.
// Returns the corrected frame (the input's voxel kind unless "Real voxels"); the report, the
// reference's keypoints (voxel coordinates) and, when asked, the displacement (mm) of every voxel
// and time point as a real frame.
FRAME* VA_FLEXR_MC(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi,
                   int currentTimePoint, VA_FLEXREXECINFO* report, DPOINT3D** keypoints, int* keypointCount,
                   FRAME** displacement, bool show);

// Whether VA_FLEXR_MC can start on the frame with the record: the checks of its inputs and of the
// record's values on the first pair it would register (the working grids and the keypoints). False
// after the message a shown run would give, always shown: a caller that runs VA_FLEXR_MC without
// messages (a batch over documents) refuses the record with it before it changes anything.
bool VA_FLEXR_CheckMC(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi,
                      int currentTimePoint);

// Segmentation by motion: the ROI drawn on the current time point (3D, or that time point of a 4D
// ROI) is carried to every other time point by registering that time point onto the current one
// (keypoints as the record says, ROI-surface ones on the drawn ROI) and warping the ROI by the
// inverse field, nearest neighbour. Returns a 4D ROI of the frame's time points (the current one
// as drawn). Further outputs, each optional: the time points registered onto the current one
// (real), the Jacobian determinant and the displacement (mm) of each time point's map (real).
FRAME* VA_FLEXR_MCSEG(const VA_FLEXR3D* record, const FRAME* frame, const SPC* spc, const FRAME* roi,
                      int currentTimePoint, VA_FLEXREXECINFO* report, DPOINT3D** keypoints, int* keypointCount,
                      FRAME** registered, FRAME** jacobian, FRAME** displacement, bool show);

// Interpolates an ROI drawn on some slices (3D) between them: each pair of neighbouring drawn
// slices is registered in the plane (their signed distance maps, cross correlation, search of the
// morph radius, keypoints on the morph grid and on both outlines, both in voxels), and a slice a
// fraction t of the way from the lower slice a to the upper b is inside where
// (1 - t) D_a(exp(-t v)(x)) + t D_b(exp((1 - t) v)(x)) < 0, v the velocity of the pair. Drawn
// slices stay as drawn, slices outside the drawn range empty. The baseline (when asked) is plain
// shape-based interpolation of the same slices: (1 - t) D_a + t D_b < 0.
FRAME* VA_FlexrRoiMorph(const VA_FLEXRMORPH* record, const FRAME* roi, const SPC* spc, FRAME** baseline, bool show);
