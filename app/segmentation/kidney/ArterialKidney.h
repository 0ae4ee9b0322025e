#pragma once
// "Segment Kidney Arterial Phase": one kidney of a contrast-enhanced volume segmented on the
// arterial phase that the view shows, from a single seed box (a vector ROI of the set), into the
// layers "<side> whole kidney", "<side> cortex", "<side> medulla" and "<side> collecting system"
// (the side "Left" or "Right" of the patient). Messages under "CDrawSet::SegmentKidneyFAP".

#include "renal/KidneyRecords.h"

class CDrawSet;
class CDrawView;

namespace twk::kidney {

// Mode 1: the seed box is the kidney's bound; mode 2 (MIP AutoBound): the bound is found from
// maximum-intensity projections around it, and the seed takes the bound. The parameters pass
// through "Kidney Segmentation from Arterial Phase" (silent: without user input); OK writes them
// back into params. True when every layer the segmentation returned was added.
bool SegmentKidneyFAP(CDrawSet& set, int mode, bool silent, CDrawView* view, VA_KIDNEYSEGFAP* params);

}  // namespace twk::kidney
