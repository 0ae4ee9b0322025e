#pragma once
// The lung workflows of the layer sets: lungs, trachea and body of dynamic MR and of CT, the split
// of a lung ROI into sections, and the chest wall's fat and muscle outside the lungs of a CT with
// its per-slice table. Free functions bound to the rows of the CDrawSet operations of the same
// names; messages read "CDrawSet::<operation> : <text>".

#include "roi/LungSegRecords.h"

class CDrawSet;
class CDrawView;

namespace twk::tissue {

// Every time point of the signal volume after the lung dialog on the records: "body" (magenta),
// "left lung" (red), "right lung" (blue), "trachea" (green), each when produced.
bool SegmentLungsTracheaBody(CDrawSet& set, VA_SEGLUNG4D* lung, VA_SEGTRACHEA4D* trachea);
// The view's time point (silent: the records pass the dialog without user input): "left lung",
// "right lung", "trachea".
bool SegmentLungsAndTrachea(CDrawSet& set, bool silent, VA_SEGLUNG4D* lung, VA_SEGTRACHEA4D* trachea,
                            CDrawView* view);
// The ROI operand split into X x Y x Z sections of equal voxel count (static: one set of blocks for
// every time point; dynamic: per time point), added as "<name> section <k>" at opacity 30. The
// counts are asked with 1, 1, 2 each time; counts below 1 are refused and asked again.
bool LungSplitSections(CDrawSet& set, bool dynamic);
// The chest wall of a 3D CT outside the lungs' slice-wise hull: "left lung", "right lung", "chest
// area", "subcutaneous fat", "muscle", "muscle fat", with the per-slice volume table in the text
// viewer when the lung-workflow CT fat record asks for the measurement.
bool CTlung_SegmentMuscleFatOutsideTheLung(CDrawSet& set);

}  // namespace twk::tissue
