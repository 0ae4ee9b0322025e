#pragma once
// The kidney slice curve module: single-slice dynamic series of one kidney (the perfusion series and
// the proton-density (PD) series, each a document of the series and its 3D kidney ROI). Messages
// under the operations' names.

#include "renal/KidneyRecords.h"

class CDrawSet;
class CDrawView;

// The preprocessing of the collecting-system removal; starts with the values of g_SplitThrParms.
extern VA_SPLITTHRPARMS g_SplitThrCollectSys;

namespace twk::kidney {

// "Segment registered Perfusion using Patch4D": the curve-clustering split of the kidney ROI into
// "CORTEX", "MEDULLA" and "COLLECTING SYSTEM" with its verification loop (g_SegmentDynParms); on
// rejection the set is back to the series and the kidney ROI. True when the loop ended without error.
bool PALVEN_CurveModule_PerfSegmentCtxMdl(CDrawSet& set, CDrawView* view);

// The collecting system split off the kidney ROI by the threshold-split dialog ("Ctx+Mdl" and
// "Collecting System") on the preprocessed ratio of the view's time point (not the first) to the
// second; with OK the third layer of the set is removed. True when the split was accepted.
bool PALVEN_CurveModule_RemoveCollectSys(CDrawSet& set, CDrawView* view);

// The static voxels split off the kidney ROI: the first output of the kinetic-model host's current
// model, computed earlier as a parametric map and saved in the temporary work folder as
// "<output name>.im", is loaded, converted to 10-bit integers and split by the threshold-split dialog
// into "static" and "regular"; the integer map is removed again and, when the split was accepted,
// the static part too, so that the volume and the kidney's regular voxels remain. The set holds
// exactly the single-slice series (more than one time point) and its 3D kidney ROI. True when the
// split was accepted.
bool PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI(CDrawSet& set, CDrawView* view);

// "Register Proton Density to Perfusion ": the PD document's kidney ROI (the active set of another
// open volumetric document) registered onto this set's kidney ROI with AutoFocus (g_AF3DPalvenVibe,
// noise values 0, edited first), the PD series resliced onto the perfusion slice (all its time
// points) as a new document named "<PD layer>_PDtoPERF" with a copy of the PD ROI. The perfusion
// series must have more time points than the PD series. True when the document was made.
bool PALVEN_CurveModule_RegisterPDtoPERF(CDrawSet& set, CDrawView* view);

}  // namespace twk::kidney
