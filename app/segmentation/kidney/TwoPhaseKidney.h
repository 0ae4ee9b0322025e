#pragma once
// The two-phase kidney workflow ("Workflows > PALVEN2D"): a contrast-enhanced dynamic series reduced
// to its arterial (time point 1) and equilibrium (time point 2) phases; a whole-kidney ROI drawn on
// the equilibrium phase gets a seed box, is carried over to the arterial phase by registration, and
// the kidney is split into cortex and medulla. Each step works on one layer set and reports its own
// failures under its operation's name ("CDrawSet::PALVEN_..."); every step ends with the views
// redrawn and the arrow cursor back.

class CDrawSet;
class CDrawView;

namespace twk::kidney {

// "Extract Arterial and Equilibrium phase": the signal layer's volume reduced in place to the two
// time points asked for ("Arterial phase index", "Equilinbrium phase index", 1-based), with their
// dynamic records; a volume of two time points is left as it is.
bool PALVEN_VibeExtractArterialAndEquilibrium(CDrawSet& set, CDrawView* view);

// "Autodetect Kidney Seed at Equilibrium phase": on a set of exactly the two-phase volume and a
// two-time-point ROI whose equilibrium time point holds the whole kidney, a seed box on the
// equilibrium phase (VA_PALVEN_AnatomyDetectSeed with 5, 10 and 5 mm) as a vector ROI, in place of
// the set's vector ROIs (kept when the step ends without a seed).
bool PALVEN_Anatomy_AutoDetectKidneySeed(CDrawSet& set, CDrawView* view);

// "Register Whole Kindey ROI to Arterial timepoint": the equilibrium image registered onto the
// equilibrium ROI (AutoFocus on a working copy of g_AF3DPalvenKidneyRoi, after its dialog); the
// ROI resliced by the inverse transform fills the arterial time point, the equilibrium image
// resliced the same way becomes the layer "Equilibrium_registered". The kidney ROI, the layers and
// the set's vector ROIs (deleted) change only when the registration succeeded with an affine
// transform.
bool PALVEN_VibeRegisterToKidneyROI(CDrawSet& set, CDrawView* view);

// On the view's active set of exactly three layers (volume, "Equilibrium_registered", kidney ROI):
// the layers "Cortex" and "Medulla" (VA_SegmentCtxMdl_FromArterEqilib) and their volumes, shown and
// put on the clipboard.
bool PALVEN_Anatomy_CtxMdlSeg(CDrawView& view);

// The threshold split of the kidney ROI on the arterial phase into "Medulla" and "Cortex", with the
// preprocessing dialog first when the profile asks for it.
bool PALVEN_VibeSegmentCortexMedulla(CDrawSet& set, CDrawView* view);

}  // namespace twk::kidney
