#pragma once
// The segmentation error table: over- and under-segmentation of a measured ROI against the
// ground-truth ROI ("..._true") of every document of a folder, with the column averages.

#include "CString.h"

class CDrawSet;
class CVol;

namespace twk::batch {

// The ground truth: the first volume layer whose title contains "_true" (case-insensitive), which
// must be an ROI ("ROI is not present or enabled"); the measure: the first ROI layer after it whose
// title begins with the truth's title before "_true" (case-insensitive). Both null unless both
// were found.
bool FindGroundTruthAndMeasureLayers(CDrawSet* set, CVol** groundTruth, CVol** measure);
// Asks for the folder and shows the table in the text viewer (and in report, may be null). Any
// failing document ends the job without a table, with a message naming it.
bool TW_CalculateOverUnderSegmentErrorBatch(CString* report = nullptr);

}  // namespace twk::batch
