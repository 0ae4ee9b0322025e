#pragma once
// The kidney steps on a T1-weighted 3D or 4D volume ("Workflows > PALVEN3D"): the kidney seed placed
// automatically, and the whole kidney grown from a single seed by the live EdgeWave tool. Messages
// under "CDrawSet::PALVEN3D_T1_KidneyPlaceSeeds" and "CDrawSet::PALVEN3D_T1_SegWholeKidney".

class CDrawSet;
class CDrawView;

namespace twk::kidney {

// "T1: Detect kidney seed": a seed box (VA_CoronalKidneyPlaceSeedsWithMaxSIbox with 4, 12 and 12 mm)
// as a vector ROI on the time point the view shows (the last one, or the user agrees to another).
bool PALVEN3D_T1_KidneyPlaceSeeds(CDrawSet& set, CDrawView* view);

// "T1: Segment whole kidney with BLANKET" (blanket) and "... with CONSTRAINTS": the live EdgeWave
// tool from the set's single seed; its result is to be saved beside the volume's file as
// "Kidney_RK_ROI.time" or "Kidney_LK_ROI.time" (RK when the seed lies in the left half of the image).
// With the blanket the marked ROI is the tool's blanket. With the constraints the growth is kept
// inside the marked ROI: the signal is cleared outside it while the tool takes its copy, and the
// blanket is a box reaching 200 mm around the seed in a layer of its own. The signal's voxels are
// restored on every way out (also when the tool fails or is cancelled), the ROI is never changed,
// and the box layer is gone when the tool ends. The display option InterpVols is off while the step
// (and the tool) runs and is restored afterwards.
bool PALVEN3D_T1_SegWholeKidney(CDrawSet& set, CDrawView* view, bool blanket);

}  // namespace twk::kidney
