#pragma once
// The image-derived input function of a dynamic series: the blood vessel near the set's seed is
// tracked (VA_VolGetIDIF_OmniDir, dynamics/IdifOmniDir.h) and its voxels added as an ROI layer,
// with the fitness map and, on request, the tracking map. Messages under "CDrawSet::GetIDIF_OmniDir".

#include "dynamics/IdifOmniDir.h"

class CDrawSet;
class CDrawView;

namespace twk::dynorgan {

// The document is marked modified; the operand is the 4D non-ROI volume ("4D volume is required")
// whose dynamic dimension is time ("Time dynamic dimension is required"); the seed box is that of
// the set's single (or single selected) seed. The "Image Derived Input Function (IDIF)" dialog
// runs on record (silent: its values confirmed at once); anything but OK ends the command. The
// vessel mask is added under name (null: "idif") after every ROI layer is unmarked, then "Fitness
// map" (colour scheme 1) and, when the record asks for it, "tracking info" (scheme 1, its window
// spanning its values). The volume layer is active again and the view's selection cleared. True
// when the input-function layer was added; on any failure the set's layers are as before.
bool GetIDIF_OmniDir(CDrawSet& set, CDrawView* view, VA_IDIFOMNIDIR* record, const wchar_t* name, bool silent);

}  // namespace twk::dynorgan
