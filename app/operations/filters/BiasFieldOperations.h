#pragma once
// The bias-field corrections of the layer sets: N4 and N3 of the view's time point and BiCal.
// Each adds the corrected volume (or the field) as the new active layer; true when it did.

class CDrawSet;
class CDrawView;
struct VA_BICALZF;

namespace twk::filterops {

// N4 on g_N4Parms (its dialog after the operand): the layer "_N4", or "_N4_BiasField".
bool N4BiasCorrection(CDrawSet& set, CDrawView* view);
// N3 on g_N3Parms (its dialog only withDialog; a cancelled dialog counts as done): the operand's
// name with "_N3" or "_N3_BiasField".
bool VolProc_N3(CDrawSet& set, CDrawView* view, bool withDialog);
// BiCal on the record (its dialog after the operand; silent: the dialog runs silently and the
// elapsed time is not shown), on this set's document or, with the record's all-documents flag, on
// the active set of every open document: "_BiCal" (the source's display filter), "_BiCal_field"
// (colour scheme 3) when the field is asked for, "_workmask" (ROI colour 255) with the work-mask
// flag, the last one active; film view with more than one document. A document's layers are added
// only once all its outputs exist; a failed insertion takes them back, names the document and ends
// the command (documents done before stay corrected).
bool Bical(CDrawSet& set, int silent, VA_BICALZF* record);

}  // namespace twk::filterops
