#include "T1Kidney.h"

#include <algorithm>
#include <memory>

#include "AppOptions.h"
#include "DisplaySwitches.h"
#include "DocDraw.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "EdgeWaveLive.h"
#include "HighObj.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectorRois.h"
#include "Vol.h"
#include "ops/VoxelValues.h"
#include "paths/FilePaths.h"
#include "renal/KidneySeeds.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace {

// The name of the box layer that serves the live tool as its blanket in the constraint mode.
constexpr const wchar_t* kBlanketName = L"blanket";

// The time point the view shows of the set; when it is not the volume's last one the user is asked
// whether to go on. False when the user declines.
bool lastTimeCheck(CDrawSet& set, CDrawView* view, const CVol* vol, int* t) {
  const VA_VOLPROJ* projection = view ? set.FindViewProjection(view) : nullptr;
  *t = std::clamp(projection ? projection->timeIndex : 0, 0, vol->T() - 1);
  if (*t == vol->T() - 1) return true;
  return twk::askYesNo(L"Generally a last timepoint should be selected. Proceed?");
}

// What the constraint mode changes while the live tool takes its copy, and how it is undone: the
// signal's voxels at the working time point, and the box layer that serves as the blanket. Undone
// once, at the first of the step's end and the tool's end.
struct CONSTRAINTS {
  CDrawSet* set = nullptr;
  CVol* signal = nullptr;
  int t = 0;
  FramePtr savedSignal;
  CVol* box = nullptr;
  int active = 0;
  // The volumes' interpolation held off until the tool ends.
  std::shared_ptr<TW_DISPLAY_SWITCHES_HELD> displaySwitches;
  bool finished = false;
  bool accepted = false;

  void restoreSignal() {
    if (!savedSignal) return;
    VA_VolCopy(signal->frame, t, savedSignal.get(), 0);
    savedSignal.reset();
    if (CDrawVol* layer = set->GetLayerOfVol(signal)) layer->FreeViewCaches();
  }
  void finish(bool isAccepted) {
    if (finished) return;
    finished = true;
    accepted = isAccepted;
    restoreSignal();
    // An accepted result took the box layer's place (its volume may even sit at the freed
    // address): the box layer is the one still named so.
    const int index = box ? set->IndexOfVol(box) : -1;
    if (index >= 0 && set->GetLayerVol(index)->name == kBlanketName) {
      CVol* gone = set->GetLayerVol(index);
      set->DeleteLayerVol(&gone);
      if (!isAccepted) set->SetActive(std::min(active, set->NumLayers() - 1));
    }
    box = nullptr;
    displaySwitches.reset();
    if (set->document) CDrawDoc::RedrawAllViews(set->document, true);
  }
};

}  // namespace

namespace twk::kidney {

bool PALVEN3D_T1_KidneyPlaceSeeds(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::PALVEN3D_T1_KidneyPlaceSeeds";
  TW_OPERATION_END end(set.document, true);
  CVol* vol = set.WorkVolSI();
  if (!vol || !vol->frame) {
    twk::doc::message(where, L"Signal Intensity volume is required");
    return false;
  }
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  int t = 0;
  if (!lastTimeCheck(set, view, vol, &t)) return false;
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(true);
  RECT3D box;
  if (!VA_CoronalKidneyPlaceSeedsWithMaxSIbox(0, vol->frame, &vol->spc, &vol->frame->dim, t, nullptr, 4.0, 12.0, 12.0,
                                              &box, true))
    return false;
  const RECT4D seed{box.x0, box.y0, box.z0, box.x1 + 1, box.y1 + 1, box.z1 + 1, t, t};
  if (!TW_CreateVectRoiFromRect(&set, &seed)) return false;
  return set.VolChangeSlice(view, 6, t, (box.z0 + box.z1) / 2, 3);
}

bool PALVEN3D_T1_SegWholeKidney(CDrawSet& set, CDrawView* view, bool blanket) {
  const wchar_t* where = L"CDrawSet::PALVEN3D_T1_SegWholeKidney";
  TW_OPERATION_END end(set.document, true);
  // The volumes' interpolation is off until the step ends, or the live tool it opens ends; then the
  // display switches come back as the user had them, whichever of the two ends first.
  auto displaySwitches = std::make_shared<TW_DISPLAY_SWITCHES_HELD>();
  TW_EditOptions().interpVols = 0;

  CVol* vol = set.WorkVolSI();
  if (!vol || !vol->frame) {
    twk::doc::message(where, L"Signal Intensity volume is required");
    return false;
  }
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  const std::vector<CDrawSet*> seeds = TW_CollectVectRoisOfVolume(&set, view);
  CDrawSet* seed = seeds.size() == 1 ? seeds[0] : nullptr;
  if (!seed || !seed->vroi) {
    twk::doc::message(where, L"Single seed is expected");
    return false;
  }
  const HIGHOBJ& r = *seed->vroi;
  const double w = vol->W(), h = vol->H();
  const DRECT3D box{std::clamp(std::min(r.x0, r.x1), 0.0, w), std::clamp(std::min(r.y0, r.y1), 0.0, h), r.z0,
                    std::clamp(std::max(r.x0, r.x1), 0.0, w), std::clamp(std::max(r.y0, r.y1), 0.0, h), r.z1};
  const CString side = box.x0 + box.x1 < w ? L"RK" : L"LK";
  int t = 0;
  if (!lastTimeCheck(set, view, vol, &t)) return false;
  const CString path = PR_JoinPath(PR_GetFileFolder(vol->name), L"Kidney_" + side + L"_ROI.time");

  if (blanket) {
    return TW_EdgeWaveLive(&set, view, &g_EWLParmsKidney, path,
                           [displaySwitches](bool) mutable { displaySwitches.reset(); });
  }
  if (!set.IsVolumeSet()) {
    twk::doc::message(where, L"Volumetric Entity is required");
    return false;
  }
  int rois = 0;
  CVol* roi = set.WorkVolROI(&rois);
  if (rois > 1) {
    twk::doc::message(where, TW_AMBIGUOUS_LAYERS);
    return false;
  }
  if (!roi || !roi->frame) {
    twk::doc::message(where, L"ROI is not present or enabled");
    return false;
  }
  const int roiT = roi->T() > 1 ? std::min(t, roi->T() - 1) : 0;
  // The seed grows inside the constraint ROI: a vector ROI outside it (a landmark of the user's) is
  // no seed, and the live tool, which takes its seed away on Accept, is not opened on it.
  if (!TW_SeedMeetsRoi(r, roi->frame, roiT)) {
    twk::doc::message(where, L"The seed lies outside the constraint ROI");
    return false;
  }
  RECT3D reach;
  if (!VA_InflateRectClipDim(&box, 200.0, &vol->spc, &vol->frame->dim, &reach)) return false;
  const FramePtr constraint(VA_VolCropTimepoint(roi->frame, roiT, true));
  auto state = std::make_shared<CONSTRAINTS>();
  state->set = &set;
  state->signal = vol;
  state->t = t;
  state->active = set.GetActive();
  state->displaySwitches = displaySwitches;
  state->savedSignal.reset(VA_VolCropTimepoint(vol->frame, t, true));
  FramePtr boxRoi(VA_VolCreateUniform(FRM_ROI, vol->frame->dim, 0.0));
  if (!constraint || !state->savedSignal || !boxRoi || !VA_VolFillBox(boxRoi.get(), t, &reach, true, 1.0)) return false;
  // From here on the state undoes what follows, on every way out; a step that ends with the
  // document as it was (the tool refused or cancelled) leaves its modified flag as it was too.
  twk::doc::ModifiedFlagGuard flag(set.document);
  struct UNDO {
    std::shared_ptr<CONSTRAINTS> state;
    bool toolOpen = false;
    ~UNDO() {
      if (!toolOpen) state->finish(false);
    }
  } undo{state};
  if (!VA_VolCleanMask(vol->frame, t, constraint.get(), false, 0.0, true)) return false;
  if (CDrawVol* layer = set.GetLayerOfVol(vol)) layer->FreeViewCaches();
  if (!set.AddResultLayer(false, false, kBlanketName, vol, FrameHandOff(boxRoi), -1, 0, -1)) return false;
  state->box = set.GetLayerVol(set.NumLayers() - 1);
  set.SetActiveLayerLast();

  const bool opened = TW_EdgeWaveLive(&set, view, &g_EWLParmsKidney, path,
                                      [state](bool accepted) { state->finish(accepted); });
  // The tool has its copy: the signal is whole again whatever came of it.
  state->restoreSignal();
  // A tool still open (the program's floating window) undoes the rest when it ends.
  undo.toolOpen = opened && !state->finished;
  if (undo.toolOpen || state->accepted) flag.Keep();
  return opened;
}

}  // namespace twk::kidney
