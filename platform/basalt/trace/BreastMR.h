#pragma once
// Breast MR segmentation of the imaging core: the whole breast's fibroglandular tissue (FGT), the
// column that separates the two breasts, the chest-wall seed of a sagittal slice, the chest-wall
// contour between two points, the MapFit masks of breasts, tissue and chest wall, the FGT and fat
// measurement with its report, and the table lookup of the threshold batches.
//
// Geometry: axial volumes as the scanner writes them: x runs across the patient (low x is the
// patient's right), y from anterior (0) to posterior, z along the body. A sagittal slice is the
// plane x = slice; its rows are the axial slices z, its columns the y positions.
//
// Body: voxels above the air level, which is the record's air threshold times the noise of time
// point 0 (the two-dimensional difference estimator, VA_NOISE_DIFFERENCE_2D); where the record is
// not given the air level is a tenth of the volume's 99th percentile.

#include <cstdint>
#include <cstdio>

#include "CString.h"
#include "TwkTypes.h"
#include "filters/BiasField.h"  // VA_N3PARM, VA_BICALZF

class CVol;

#pragma pack(push, 1)
// Contour fitting of the whole breast and the chest wall.
struct VA_WHOLEBREASTMAPFIT {
  double airThreshold = 5.0;
  double edgeRadius = 4.0;       // voxels
  double evolutionStep = 40.0;   // voxels
  int32_t smoothness = 100;      // voxels
  double signatureRadius = 5.0;  // voxels
  uint8_t similarGradient = 0, similarSignature = 0, maxGradient = 1, gradientContourNormal = 1,
          similarGradientDirection = 0, wholeContourSimilarSignature = 0, ridgeMap = 0, maxEdge = 0,
          similarHistogramSignature = 0, preferDark = 0;
};

// The breast FGT batch record (12442 bytes, the layout the batches hand over). Paths are UTF-16.
struct VA_BREASTFGTBATCH {
  char16_t sourceFolder[2048] = {};
  int32_t thresholdMethod = 2;     // 0 Otsu, 1 bimodal Gauss, 2 bimodal Laplace
  uint8_t outputMasks = 1;
  char16_t outputFolder[2048] = {};
  char16_t outputLog[2048] = {};
  int32_t airThreshold = 20;       // 0 .. 10000
  int32_t correction = 0;          // non-uniformity correction: 0 BiCal, 1 N3
  VA_N3PARM n3;
  VA_BICALZF bical;
};
#pragma pack(pop)
static_assert(sizeof(VA_BREASTFGTBATCH) == 12442, "VA_BREASTFGTBATCH is 12442 bytes");

// The record's defaults: the FGT batch (phantom false) or the phantom batch (air threshold 60, no
// low-signal cut in BiCal). N3 as VA_N3setBasicParms with 2.0.
VA_BREASTFGTBATCH VA_BreastFgtBatchDefaults(bool phantom);
// A path field as text and back (cut to the field's 2047 characters).
CString VA_FgtPath(const char16_t* field);
void VA_SetFgtPath(char16_t* field, const wchar_t* path);

// The FGT of the whole breast at time point t: the whole-breast ROI peeled by skinPeel millimetres
// (the skin) and cut at the chest wall (found on every sagittal row as VA_SagittalAutoSeed_HR finds
// it, so that the muscle behind it stays out), the signal inside it divided by its smooth field (a normalised Gaussian average of
// 15 mm over the fat, found again after a first split), and the corrected signal split into two
// classes by Otsu's threshold of its 256-bin histogram; FGT is the darker class (T1 without fat
// suppression). A new ROI frame of one time point; null for bad arguments, an empty peeled ROI or
// Esc.
FRAME* VA_BPEbreastFGTseg(double skinPeel, const CVol* vol, const FRAME* wholeBreast, int t, bool show);

// The column that separates the breasts (orientation 1, axial; other orientations are refused):
// the anterior body profile (over every slice, the sum of how far the body reaches forward in each
// column) smoothed over 5 columns, its maxima in the two halves of the width (the breasts) and
// the minimum between them.
bool VA_BreastsSeparateLR(int orientation, int t, const FRAME* frame, int* column, bool show);

// Chest-wall points of sagittal slice `slice` for the rows first .. last (clipped to the slice's
// rows): along each row, from the posterior end of the body forwards, the first strong
// dark-to-bright step (muscle into breast fat: a rise of a fifth of the body's median over three
// voxels), else the body's front; the positions are then smoothed by a running median over
// `smoothing` rows. Voxel coordinates (x = slice + 0.5) in a new pf_malloc array of *count points.
bool VA_SagittalAutoSeed_HR(const CVol* vol, int first, int last, int slice, int smoothing, DPOINT3D** points,
                            int* count, bool show);

// The chest-wall contour between two points of sagittal slice `slice` (voxel coordinates): one
// point per voxel step along the segment, each on the line across the segment within the record's
// evolution step (at most a quarter of the segment's length) at the strongest gradient (the
// Gaussian derivative of sigma = edge radius / 2 of the MapFit gradient), joined by dynamic
// programming so that neighbours differ by at most one voxel (spc is not used: the search runs in
// voxels). A new pf_malloc array.
DPOINT3D* VA_ChestWallSegmentInitialContour(const VA_WHOLEBREASTMAPFIT* record, const FRAME* frame, const SPC* spc,
                                            int slice, DPOINT3D a, DPOINT3D b, int* count, bool show);

// MapFit of the breasts: the seed (the chest-wall contour of one sagittal slice, n voxel points)
// is carried through every sagittal slice by VA_MorphContourMultiAgent with the record's edge
// settings; on each slice the body in front of the contour is the breast and the body is the
// tissue; both are split at the separating column into the right (low x) and left side. Four new
// ROI frames; false (nothing returned) for a bad seed, a volume of one slice or Esc.
bool VA_BreastSegmentationMapFit(VA_WHOLEBREASTMAPFIT record, const CVol* vol, const DPOINT3D* points, int n,
                                 FRAME** leftBreast, FRAME** rightBreast, FRAME** leftTissue, FRAME** rightTissue,
                                 bool show);
// The chest wall of the same MapFit: the body on and behind the carried contour.
FRAME* VA_ChestwallSegmentationMapFit(VA_WHOLEBREASTMAPFIT record, const CVol* vol, const DPOINT3D* points, int n,
                                      bool show);

// FGT and fat of a breast: the volume (3D) is corrected for non-uniformity over the tissue ROI
// (rois[1], or the breast when there is one ROI) by the record's choice (BiCal or N3 block), and
// the breast ROI (rois[0]) is split by the record's threshold method on the corrected signal's
// histogram: FGT below the threshold, fat at or above it. The report gives the case name, the FGT,
// fat and breast volumes in cm3, the FGT percentage and the mean and standard deviation of every
// contrast (the volume first, then the extra 3D contrasts) in FGT and fat. Two new ROI frames.
bool VA_ProcessBreastFGT(const wchar_t* caseName, const VA_BREASTFGTBATCH* record, const CVol* vol,
                         const FRAME* const* rois, int numRois, const CVol* const* contrasts, int numContrasts,
                         FRAME** fgt, FRAME** fat, CString* report, bool show);

// The phantom measurement: FGT and fat of the ROI as above (no tissue ROI: the ROI itself), and
// the log row "case\tFGT cm3\tfat cm3\ttotal cm3\tFGT percent\n" written to log when given.
bool VA_PhantomFGT_Process(const wchar_t* caseTitle, const VA_BREASTFGTBATCH* record, const CVol* vol,
                           const FRAME* roi, const SPC* spc, FILE* log, FRAME** fgt, FRAME** fat, bool show);

// The number of the line whose name equals name, ignoring case, in a table of lines
// "name number" (tab or blanks between). False when the file cannot be read or the name is
// missing (reported when show).
bool PR_FindNameNumberInTable(const wchar_t* path, const wchar_t* name, double* number, bool show);
