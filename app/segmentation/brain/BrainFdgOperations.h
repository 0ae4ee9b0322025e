#pragma once
// The brain FDG PET commands of the layer sets (Workflows > Brain FDG-DCE): the PET brain mask,
// the motion-correction target mask from a brain atlas and the motion correction of the PET frames
// from the shown time point on. Each reports its refusals in message boxes, adds its result layer
// itself and redraws the document on every path.
class CDrawSet;
class CDrawView;
struct VA_AF4D;
namespace twk::brain {
// "PET - generate BrainMask": the brain mask of the set's 4D PET ("4D PET volume is required"
// otherwise) by the brain-mask command on the relative 0.2 preset (the dialog when showDialog); the
// new layer's window is then made optimal for the shown time point.
bool BRAIN_FDGDCE_PET_BrainMask(CDrawSet& set, CDrawView* view, bool showDialog);
// "PET- Generate Motion Correction Mask using Brain Atlas": the first marked integer 3D layer is the
// atlas ("Brain atlas INT3D is required"); after "PET MOCO mask" (inflate radius in voxels,
// background threshold in noise units) the atlas brain, inflated, without the PET's background at
// the shown time point, its largest 26-connected component with each slice's holes filled, is
// added as "moco target mask" (opacity 25 %, red).
bool BRAIN_FDG_MocoMask(CDrawSet& set, CDrawView* view);
// "PET - motion correction using BrainMask": the frames of the 4D PET ("PET volume required") from
// the shown time point on are registered onto that time point (AutoFocus 4D on record, after its
// dialog; the ROI operand, when there is one, as target mask); the frames before it are copied
// unchanged. The result "<name>_moco" takes the PET layer's display filter; the report is shown when
// the record asks for the time points' transforms.
bool BRAIN_PETFDG_MotionCorrection(CDrawSet& set, CDrawView* view, VA_AF4D* record, bool silent);
}  // namespace twk::brain
