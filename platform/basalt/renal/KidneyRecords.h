#pragma once
// The parameter records of the kidney segmentations: the dynamic segmentation by voxel curves
// (VA_SEGMENTDYN), the preprocessing before a threshold split (VA_SPLITTHRPARMS) and the
// segmentation of one kidney on the arterial phase (VA_KIDNEYSEGFAP). Byte-packed, fields in the
// order the dialogs show them.

#include <cstdint>

#include "filters/BiasField.h"
#include "filters/Filters.h"
#include "registration/AutoFocus.h"

#pragma pack(push, 1)

// Segmentation of a registered dynamic series by the time curves of its voxels (VA_VolSegmentDynamic).
// A voxel whose enhancement (the peak of its curve above its first time point) is at most the noise
// level, below the magnitude threshold (signal units) or below the relative threshold times its
// first time point is static: it takes no label.
struct VA_SEGMENTDYN {
  double noiseLevel = 0.0;
  double magnitudeThreshold = 5.0;
  double relativeThreshold = 0.5;
  int32_t smoothResidualMotion = 0;  // radius (voxels) of the mean of the ROI's neighbours taken per time point
  int32_t iterations = 1000;         // k-means iterations at most
  int32_t level = 16;                // number of classes, 2 .. 16
  int32_t tacConversion = 3;  // "None", "Hybrid", "Normalize", "Linear concentration", "... L2-norm", "... Peak-norm"
  uint8_t correctNonuniformity = 0;  // the curves are divided by the N3 field of their mean over time
  uint8_t reserved = 1;              // not shown; kept as it is
};

// "Preprocess for Split by Threshold": what the workflows apply before a threshold split.
struct VA_SPLITTHRPARMS {
  int32_t initialSegmentation = 0;  // 0 "Histogram Optimization" (Otsu), 1 "Visual Split" (the middle of the range)
  int32_t n3Correction = 1;
  int32_t smooth = 1;
  VA_N3PARM n3;                     // the basic settings with subsampling 1
  VA_VOLSMOOTH smoothing;           // 3D, radius 2, median kernel
  VA_URALGRAD gradient;             // earth mover distance, radius 3, logarithm, 2.0; not edited here
};

// "Kidney Segmentation from Arterial Phase". Intensities are taken relative to the 99th percentile
// of the arterial phase inside the kidney's bound (the enhancing cortex), thresholds of the
// feature map in percent of the whole kidney's mean.
struct VA_KIDNEYSEGFAP {
  uint8_t correctNonuniformity = 1;  // N3 of the bound before segmenting
  double biasPrecision = 150.0;      // mm between the knots of the N3 field
  // Not shown by the dialog.
  double searchMargin = 120.0;       // mm around the seed box that the maximum-intensity projections cover
  double boundMargin = 3.0;          // mm added around the bound that the projections find
  // Shown again.
  double blanketCoreLow = 0.55;      // the enhancing parenchyma: at or above this fraction
  double blanketPeel = 6.0;          // mm of the opening that parts the kidney from touching bright structures
  double wholeCoreLow = 0.45;        // the rim joins the kidney at or above this fraction ...
  double wholePeel = 1.5;            // ... within this many mm of the blanket
  double featureRadius = 1.5;        // mm of the local mean that the tissues are told apart by
  double cortexThreshold = 95.0;     // cortex: local mean at or above this percent of the kidney's mean
  double collectingSystemThreshold = 30.0;  // collecting system: below this percent
};

#pragma pack(pop)

static_assert(sizeof(VA_SEGMENTDYN) == 42, "VA_SEGMENTDYN is 42 bytes");
static_assert(sizeof(VA_KIDNEYSEGFAP) == 81, "VA_KIDNEYSEGFAP is 81 bytes");

// The start values of the arterial-phase record (the initialisers above).
void VA_SetDefault_SegmentKidneyFAP(VA_KIDNEYSEGFAP* record);
