#pragma once
// The brain-mask commands of the layer sets (Workflows > Brain MR, Brain FDG-DCE): the white-matter
// seed, the brain mask by EdgeWave from that seed after N3 correction, its MR variant with the
// parameter dialog, and the largest chambers of a region. Each reports its refusals in message
// boxes, adds its result layers itself, redraws the document and returns true when its result was
// added; a stop by Esc leaves the set as it was.

class CDrawSet;
class CDrawView;
struct VA_EW;

namespace twk::brain {

// "Find White Matter Seed": the white-matter seed box of the non-ROI operand at the view's time
// point (a 10 mm cube searched across the volume's major projection) as a vector ROI of that time
// point; the view (the document's active or first one when null) then shows the box's middle
// slice, round((z0 + z1) / 2), with film view off.
bool VolumeWMseedBasic(CDrawSet& set, CDrawView* view);

// The brain mask of the non-ROI operand at the view's time point: MR volumes are corrected by N3 on
// the N3 command's record first; the white-matter seed of the (corrected) volume starts EdgeWave
// on record, after the "EdgeWave Parameters" dialog when showDialog (Cancel ends the command). A
// non-empty mask is added by the EdgeWave mask layer ("_ewmask"); for MR the corrected volume is
// added first as "NU corrected" and the operand's own layer unmarked.
bool BrainEdgeWaveExpress(CDrawSet& set, CDrawView* view, VA_EW* record, bool showDialog);

// "MR - Brain mask (axial)": an MR signal operand ("MR volume required" otherwise); every view of the
// document goes to time point 0 and the middle slice with film view off; then the brain mask with
// the dialog on the relative 0.4 to 1.35 EdgeWave preset.
bool BRAIN_FDGDCE_MR_BrainMask(CDrawSet& set, CDrawView* view);

// "Detect largest chambers": the ROI operand (3D), the number of chambers (from 1, at least 1) and
// the neck width (from 7.0 mm, positive); adds one layer "largest chamber _<i>" per chamber found,
// largest first, and says so when the region has fewer chambers than asked for.
bool DetectLargestRoiChambers(CDrawSet* set);

// The check of "Assemble NUVIK19K case" (no command runs it): exactly three volume layers, else
// "Exactly 3 layers are required"; changes nothing.
bool AssembleNUVIK19Kcase(CDrawSet* set);

}  // namespace twk::brain
