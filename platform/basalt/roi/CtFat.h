#pragma once
// Body composition of abdominal CT: whole fat and body masks, the separation of the fat into
// subcutaneous (SAT, SFAT) and visceral (VAT, VFAT) fat with the muscle of the abdominal wall and
// the intramuscular fat (IMAT, MFAT) in it, with or without a contour of the abdominal cavity.
//
// Signal values are the volume's stored integers: Hounsfield units + 1024, as CT series load
// (the record's defaults: fat 874..1014 = -150..-10 HU, muscle 1015..1097 = -9..73 HU, lung up to
// 430 = -594 HU, bone from 1400 = 376 HU). Masks are ROI frames of the volume's size (one time
// point); a run on one slice fills that slice only. Work goes slice by slice, slices in parallel.
//
// Whole fat (VA_CTsegmentAbdomenWholeFat):
//   1. the body: the body-foreground detection (VA_DetectBodyForeground) with the record's body
//      block (radius, relative threshold, peel or grow);
//   2. per slice, the fat window inside the body; specks smaller than a disc of the smooth radius
//      (8-connected pieces of fewer than pi r^2 pixels) are removed, and enclosed holes of at most
//      `holeRemoval` pixels are filled (noise and tiny vessels inside fat);
//   3. whole-volume runs only: superior cropping at the diaphragm clears the fat of the thoracic
//      slices: the slices whose lung portion (enclosed voxels up to `lungHigh` over body voxels)
//      exceeds `lungPortionThreshold`, from the most superior such slice down to the end of that
//      run (the lung bases); inferior cropping clears the pelvic slices the same way from the inferior end,
//      where bone (from `boneLow`) exceeds `pelvicBonePercent` percent of the body. Superior is the
//      direction in which the slices' image positions grow (the slice index without positions).
// Outputs, each when asked: whole fat, body, bone, the muscle window inside the body (the soft
// tissue the cavity step reads), lung (the air enclosed by the body: dark pixels not connected to
// the body's border), and the fat window before cleaning and cropping.
//
// Separation with a cavity contour (VA_SegmentAbdominalCavityFatAndMuscle), per slice, with the
// depth of a pixel its distance (mm) to the nearest pixel outside the body:
//   VAT  = whole fat inside the cavity;
//   SAT  = whole fat outside the cavity no deeper than `sfatMaxThickness`, the 8-connected pieces
//          that reach within `sfatExternalSurfaceMaxDepth` of the body's surface;
//   skin = the non-SAT pixels outside the cavity within 5 mm of the surface (plus the body's own
//          grow) that connect to the surface through such pixels;
//   muscle = the muscle window outside the cavity, SAT and skin: the wall between SAT and cavity;
//   IMAT = whole fat outside the cavity, SAT and skin in 8-connected pieces no thicker than
//          `imatMaxThickness` mm (twice the deepest inside distance); only with `segmentIMAT`.
//
// Separation by the structure graph (VA_CTproduceFatMasksUsingStructureGraph), per slice of the
// whole fat: the slice's structure graph (VA_RoiSliceStructureGraph) with triangle legs of half
// `sfatStructureMaxDepth` mm; SAT grows over neighbouring triangles from those within
// `sfatExternalSurfaceMaxDepth` of the surface, no deeper than `sfatMaxThickness`, so that fat
// bridges thinner than a triangle do not carry it through the abdominal wall; the fat pixels within
// one triangle size of the SAT triangles (8-connected through fat) join it. IMAT: the other fat's
// pieces no thicker than `imatMaxThickness` lying within `sfatMaxThickness` of the surface; VAT:
// the rest.

#include <cstdint>

#include "TwkTypes.h"

class CVol;

#pragma pack(push, 1)
// The CT fat-mask record (192 bytes). Fields without a use here are kept for the records that
// callers fill; their defaults are those the program sets.
struct VA_CTFATMASKPARM {
  // The body-mask block (the body-foreground detection's settings).
  int32_t bodyMode = 1;
  uint8_t bodyReserved[16] = {};
  double bodyRadius = 100.0;         // mm from the body's axis
  double bodyRelativeThreshold = 0.01;
  double bodyPeelGrow = 3.0;         // mm; negative peels
  double bodyPeelGrowApplied = 5.0;  // the peel or grow the detection applies (copied from bodyPeelGrow)
  int32_t bodyPasses = 1;
  int32_t fatLow = 874;
  int32_t fatHigh = 1014;
  double fatReserved = 3.0;
  double smoothRadius = 2.0;         // pixels
  int32_t muscleLow = 1015;
  int32_t muscleHigh = 1097;
  int32_t reserved1 = 10;
  int32_t reserved2 = 10;
  double reserved3 = 5.0;
  uint8_t reserved4[8] = {};
  double reserved5 = 2.0;
  int32_t reserved6 = 1100;
  uint8_t superiorCropping = 1;
  int32_t reserved7 = 100;
  int32_t lungHigh = 430;
  double lungPortionThreshold = 0.02;  // lung voxels over body voxels of a slice
  uint8_t inferiorCropping = 1;
  int32_t boneLow = 1400;
  double pelvicBonePercent = 7.5;      // bone voxels over body voxels of a slice, percent
  int32_t holeRemoval = 10;            // pixels
  double sfatMaxThickness = 70.0;             // mm
  double sfatExternalSurfaceMaxDepth = 15.0;  // mm
  double sfatStructureMaxDepth = 6.5;         // mm
  uint8_t segmentIMAT = 1;
  double imatMaxThickness = 10.0;             // mm
  uint8_t displayMeasurement = 1;
};
#pragma pack(pop)
static_assert(sizeof(VA_CTFATMASKPARM) == 192, "VA_CTFATMASKPARM is 192 bytes");

// CVol::CTsegmentAbdomenWholeFat: slice -1 for the whole volume, else that slice. The volume must
// be a 3D CT with a valid spacing ("3D CT volume is required", "Invalid or missing resolution
// info"). Each output address may be null; the masks made are new (PR_FrameDelete). False, with
// nothing returned, on failure or Esc; failures are reported as "VA_CTsegmentAbdomenWholeFat : ..."
// when show is set (show also shows progress).
bool VA_CTsegmentAbdomenWholeFat(const CVol* vol, int slice, const VA_CTFATMASKPARM* record, FRAME** wholeFat,
                                 FRAME** body, FRAME** bone, FRAME** muscleWindow, FRAME** lung,
                                 FRAME** fatWindow, bool show);

// The cavity separation of slice `slice` (-1: every slice) from the masks above and a cavity mask
// (3D; one time point), all of one size; spacing in mm. Outputs as asked (mfat only with
// segmentIMAT).
bool VA_SegmentAbdominalCavityFatAndMuscle(int slice, const VA_CTFATMASKPARM* record, const SPC* spacing,
                                           const FRAME* muscleWindow, const FRAME* body, const FRAME* wholeFat,
                                           const FRAME* cavity, FRAME** sfat, FRAME** vfat, FRAME** muscle,
                                           FRAME** mfat, bool show);

// The plain split of whole fat by a cavity: SAT outside, VAT inside (slice, or -1 for all).
bool VA_SegmentWholeFatWithAbdominalCavity(int slice, const FRAME* wholeFat, const FRAME* cavity, FRAME** sfat,
                                           FRAME** vfat, bool show);

// CVol::CTproduceFatMasksUsingStructureGraph: whole fat of the whole volume, then the structure
// graph separation.
bool VA_CTproduceFatMasksUsingStructureGraph(const CVol* vol, const VA_CTFATMASKPARM* record, FRAME** sfat,
                                             FRAME** vfat, FRAME** imat, bool show);
