/*
 * Implements the three FDG PET commands. Each creates a RedrawAtEnd guard for the set's document
 * first, so the redraw happens on every return path. The shownTime helper gives the time index of
 * the view's projection; the mask and motion-correction commands use it. Intermediate frames are
 * held in FramePtr owners, and each result is handed to AddResultLayer through FrameHandOff.
 */
#include "BrainFdgOperations.h"

#include <algorithm>
#include <cstring>

#include "AppOptions.h"
#include "AutofocusDialogs.h"
#include "BrainMaskOperations.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "EdgeWaveDialog.h"
#include "Prompts.h"
#include "SegOperationEnd.h"
#include "TwkMem.h"
#include "Vol.h"
#include "VolProj.h"
#include "paths/FilePaths.h"
#include "registration/AutoFocus.h"
#include "roi/FdgMasks.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace twk::brain {

namespace {

// Falls back to the document's active or first view. Example: with no view or no projection for
// this set, the time index is 0.
int shownTime(CDrawSet& set, CDrawView* view) {
  if (!view && set.GetDocument()) view = set.GetDocument()->GetActiveOrFirstView();
  const VA_VOLPROJ* p = view ? set.FindViewProjection(view) : nullptr;
  return p ? p->timeIndex : 0;
}

// Copies time point `from` of src into time point `to` of dst (same kind and grid).
void copyTimePoint(FRAME* dst, int to, const FRAME* src, int from) {
  // One whole time point is depth × height × line bytes. Example: 4 slices of 128 lines of 256
  // bytes gives 131072 bytes.
  const size_t bytes = size_t(src->dim.d) * size_t(src->dim.h) * size_t(src->lineBytes);
  std::memcpy(twk::frameLine(dst, 0, 0, to), twk::frameLine(src, 0, 0, from), bytes);
}

}  // namespace

bool BRAIN_FDGDCE_PET_BrainMask(CDrawSet& set, CDrawView* view, bool showDialog) {
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  if (!set.WorkVolPET4D()) {
    twk::doc::message(L"CDrawSet::BRAIN_FDGDCE_PET_BrainMask", L"4D PET volume is required");
    return false;
  }
  // A failed or refused brain-mask step returns before the window is touched.
  if (!BrainEdgeWaveExpress(set, view, &g_EdgeWaveRel02, showDialog)) return false;
  return set.OptimalWindow(view, 1);
}

bool BRAIN_FDG_MocoMask(CDrawSet& set, CDrawView* view) {
  const wchar_t* const name = L"CDrawSet::BRAIN_FDG_MocoMask";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  CVol* pet = set.WorkVolPET4D();
  if (!pet) {
    twk::doc::message(name, L"4D PET volume is required");
    return false;
  }
  CVol* atlas = nullptr;
  // The scan stops at the first marked integer 3D layer, so layer order decides which atlas is
  // used.
  for (int i = 0; i < set.NumLayers() && !atlas; ++i) {
    CVol* v = set.GetLayerVol(i);
    if (v && set.IsLayerMarked(v) && v->IsINT3D()) atlas = v;
  }
  if (!atlas) {
    twk::doc::message(name, L"Brain atlas INT3D is required");
    return false;
  }
  // These are the prompt's starting values on every run; cancelling the prompt returns false and
  // adds nothing.
  double radius = 25.0, threshold = 3.0;
  if (!TW_SpecifyTwoDouble(L"PET MOCO mask", L"Inflate rad (vox)", &radius, L"Background threshold (*noise)",
                           &threshold))
    return false;
  FramePtr mask(VA_GetFDGwAtlas_MocoMask(pet->frame, shownTime(set, view), atlas->frame, radius, threshold, true));
  if (!mask) return false;
  // The largest component is taken before each slice's holes are filled; if either step fails, no
  // layer is added.
  FramePtr largest(VA_RoiExtractMaxCC(mask.get(), 0, 26, false, true));
  if (!largest || !VA_FillSliceContours(largest.get(), true)) return false;
  return set.AddResultLayer(false, true, L"moco target mask", atlas, FrameHandOff(largest), 25, 0, 255);
}

bool BRAIN_PETFDG_MotionCorrection(CDrawSet& set, CDrawView* view, VA_AF4D* record, bool silent) {
  const wchar_t* const name = L"CDrawSet::BRAIN_PETFDG_MotionCorrection";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  if (!record) return false;
  CVol* pet = nullptr;
  CVol* roi = nullptr;
  if (!set.WorkVolNonROIandROI(false, false, false, &pet, &roi)) return false;
  if (!pet || !pet->frame || !pet->Is4D() || !pet->IsPET()) {
    twk::doc::message(name, L"PET volume required");
    return false;
  }
  // Clamps the shown time into 0 to T−1. Example: shown index 7 with T = 5 gives t0 = 4.
  const int t0 = std::min(std::max(shownTime(set, view), 0), pet->T() - 1);
  // Keeps time points t0 through T−1, so the registration sees T − t0 frames.
  FramePtr frames(PR_ClipBoxToDims(pet->frame, nullptr, t0, pet->T() - 1, true));
  if (!frames) return false;
  // The ROI is cloned so the registration gets its own mask; without an ROI the mask is null.
  FramePtr mask(roi && roi->frame ? VA_VolClone(roi->frame) : nullptr);
  if (!TW_DlgAutofocus4D(record, shownTime(set, view), &pet->spc, pet->D() == 1, silent)) return false;
  // Set after the dialog, so the dialog's choice for this field is overridden.
  record->useTargetRoi = 1;
  CString report;
  int base = 0;
  FramePtr corrected(VA_RegisterAF4D_EX(record, pet->name, frames.get(), &pet->spc, mask.get(), 0, &base, &report,
                                        true));
  if (!corrected) return false;
  if (record->saveTimepointTransform) PR_NotepadExeOpenString(TW_Options().tempFolder, report);
  // The frames before t0 as they were, the later ones corrected.
  FramePtr result(PR_FrameCreate(pet->frame->type, pet->frame->bpv, pet->frame->dim, false));
  // The corrected frames must match the PET's type and bytes per voxel and have T − t0 time
  // points, which keeps the copy loop in range. Example: T = 10 and t0 = 3 require 7.
  if (!result || corrected->type != result->type || corrected->bpv != result->bpv ||
      corrected->dim.t != pet->T() - t0)
    return false;
  // Example: with t0 = 3, time point 5 comes from corrected index 2.
  for (int t = 0; t < pet->T(); ++t) {
    if (t < t0) copyTimePoint(result.get(), t, pet->frame, t);
    else copyTimePoint(result.get(), t, corrected.get(), t - t0);
  }
  // The PET layer's display filter is saved before the result is added; a PET without a layer
  // gives a default filter.
  CDrawVol* source = set.GetLayerOfVol(pet);
  const PR_VIEWFILT filter = source ? source->filter : PR_VIEWFILT{};
  if (!set.AddResultLayer(false, true, PR_AddFileNameSfx(pet->name, L"_moco"), pet, FrameHandOff(result), 100, 0, -1))
    return false;
  // The result is taken to be the last layer, where it lands after AddResultLayer.
  set.GetLayer(set.NumLayers() - 1)->filter = filter;
  return true;
}

}  // namespace twk::brain
