#pragma once
// The cortex and medulla splits of a whole-kidney ROI on a registered dynamic (4D) acquisition, on
// a set of exactly the volume and the 3D kidney ROI. Messages under the operations' names
// ("CDrawSet::AutoSegmentCortexMedulla3D", "CDrawSet::SegmentCortexMedulla3D").

#include "renal/KidneyRecords.h"

class CDrawSet;
class CDrawView;

namespace twk::kidney {

// "Auto-Segment Cortex and Medulla from registered volume (FLASH only)": the dynamic segmentation
// dialog on record, then the two-class split (VA_KidneyAutoSegment) into the layers "cortex" and
// "medulla"; the kidney ROI is unmarked. True when both layers were added.
bool AutoSegmentCortexMedulla3D(CDrawSet& set, VA_SEGMENTDYN* record);

// "Segment Cortex and Medulla from registered volume": the dynamic segmentation dialog on record,
// the clustering of the kidney's voxel curves (VA_VolSegmentDynamic) into candidate layers
// "CORTEX", "MEDULLA" and "COLLECTING SYSTEM" (16 at most), the view zoomed to the kidney, and the
// verification dialog, repeated while it asks for a rerun. While the candidates are checked the
// kidney ROI layer is out of the set, held here: it is deleted only when the result is accepted
// and put back at the end of the set on rejection or on any failure, so it is never lost. True
// when the loop ended without error, the result accepted or not.
// where: the name its messages carry.
bool SegmentCortexMedulla3D(CDrawSet& set, CDrawView* view, VA_SEGMENTDYN* record,
                            const wchar_t* where = L"CDrawSet::SegmentCortexMedulla3D");

}  // namespace twk::kidney
