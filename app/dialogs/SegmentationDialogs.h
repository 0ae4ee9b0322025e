#pragma once
// The parameter dialogs of the segmentation workflows: dynamic segmentation of a registered
// contrast-enhanced series ("Dynamic Segmentation"), whole-breast and chest-wall contour fitting
// ("Whole Breast Segmentation") and the rodent multi-holder segmentation, with their records and
// presets.

#include <cstdint>

#include "renal/KidneyRecords.h"  // VA_SEGMENTDYN
#include "trace/BreastMR.h"       // VA_WHOLEBREASTMAPFIT

#pragma pack(push, 1)
// Several animal holders in one scan: one region per holder.
struct VA_MOUSEHOLDERSEG {
  int32_t regions = 6;
  int32_t lowSignalThreshold = 3000;
  double chamberSeparation = 3.0;  // mm
  uint8_t outputCroppedVolumes = 1;
  uint8_t outputAtlas = 1;
};
#pragma pack(pop)

// The presets (1-based as the workflows name them); 0 or out of range gives preset 1.
VA_SEGMENTDYN TW_SegmentDynPreset(int preset);
VA_WHOLEBREASTMAPFIT TW_WholeBreastPreset(int preset);
extern VA_MOUSEHOLDERSEG g_MouseHolderParms;

// "Dynamic Segmentation": the non-uniformity box starts checked exactly when the TAC conversion is
// "None" or "Hybrid"; OK stores it. Modal; true on OK.
bool TW_DlgSegmentDCE(VA_SEGMENTDYN* record);
// "Whole Breast Segmentation": two-mode runner (silent last).
bool TW_DlgWholeBreastSeg(VA_WHOLEBREASTMAPFIT* record, bool silent);
// "Rodent Multi-holder Segmentation": two-mode runner (silent first); no range checks.
bool TW_DlgSegmentMouseHolder(bool silent, VA_MOUSEHOLDERSEG* record);
