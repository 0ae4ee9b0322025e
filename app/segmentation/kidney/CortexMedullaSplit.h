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

// The symmetric split of a kidney ROI of a DCE series (the set of exactly two layers: the 4D signal
// volume and the ROI) into "CORTEX", "MEDULLA" and "COLLECTING SYSTEM" candidates by the curve
// clustering on record, each tissue allowed in the verification only with its flag; the view is
// zoomed to the ROI for a one-slice series. The input ROI is held out of the set while the
// candidates are verified: deleted at the final OK, put back on Cancel, on "Rerun" (which runs
// again on it) and on every failure ("No suitable Segments were detected" among them). Messages
// under "CDrawSet::KidneyDCE_AutoSegmentSymm". True when the loop ended without error.
bool KidneyDCE_AutoSegmentSymm(CDrawSet& set, CDrawView* view, bool cortex, bool medulla, bool collecting,
                               VA_SEGMENTDYN* record);

// The rerun of that split on the active tissue ROI alone (its tissue read from its name; another
// name ends silently) over the base 4D integer volume, on g_SegmentDynAdjustParms: the set holds
// only those two layers while it runs. On success the new ROI takes the old layer's place and its
// colour and the view is fitted to all objects. The set's other layers come back in their order on
// every path. Messages under "CDrawSet::KidneyDCE_AdjustSegmentation".
bool KidneyDCE_AdjustSegmentation(CDrawSet& set, CDrawView* view);

}  // namespace twk::kidney
