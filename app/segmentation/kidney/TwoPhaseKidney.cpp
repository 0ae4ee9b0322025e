// The two-phase kidney workflow: extraction of the two phases, the seed, the registration of the
// whole-kidney ROI onto the arterial phase, and the cortex and medulla splits.
#include "TwoPhaseKidney.h"

#include <algorithm>

#include "AppOptions.h"
#include "DisplaySwitches.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "DocDraw.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "KidneyDialogs.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "SplitThrParms.h"
#include "SplitThreshold.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectorRois.h"
#include "Vol.h"
#include "docsupport/DocSupport.h"
#include "filters/Filters.h"
#include "geometry/Geometry.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "registration/AutoFocus.h"
#include "registration/Reslice.h"
#include "registration/Transform.h"
#include "renal/KidneyPhases.h"
#include "renal/KidneySeeds.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace {

void waitCursor() {
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(true);
}

// The two layers of the seed and registration steps: the two-phase volume and a two-time-point ROI
// whose equilibrium time point holds the whole kidney. False after the message that says why;
// *proceed false (and true returned) when the user keeps a non-empty arterial ROI.
bool twoPhaseKidney(CDrawSet& set, const wchar_t* where, bool namedLayerCount, CVol** vol, CVol** roi,
                    bool* proceed) {
  *proceed = true;
  if (set.NumLayers() != 2) {
    twk::doc::message(namedLayerCount ? where : nullptr, L"Exactly two raster layers should be present");
    return false;
  }
  if (!set.WorkVolSIandROI(false, true, true, vol, roi)) return false;
  if ((*vol)->T() != 2 || (*roi)->T() != 2) {
    twk::doc::message(where, L"Volume and ROI should have two timepoints");
    return false;
  }
  twk::PfHolder<RECT3D> boxes(VA_RoiBoundRect((*roi)->frame));
  const bool arterial = boxes && boxes[0].x0 >= 0, equilibrium = boxes && boxes[1].x0 >= 0;
  if (!equilibrium) {
    twk::doc::message(where, L"Last timepoint should contain a Whole Kidney ROI");
    return false;
  }
  if (arterial &&
      twk::ui().messageBox(L"Arterial ROI is non-empty and will be replaced", L"Tarnwick", MB_YESNO | MB_ICONQUESTION) !=
          IDYES)
    *proceed = false;
  return true;
}

// The seed boxes the seed step made that still exist. The seed step replaces its own earlier seed
// and the registration step takes the seed away; neither touches a vector ROI of the user's.
std::vector<const CDrawObj*>& madeSeeds() {
  static std::vector<const CDrawObj*> seeds;
  static const int watch = TW_WatchObjectRemoval([](const CDrawObj* object, TW_OBJECT_REMOVAL how) {
    if (how == TW_OBJECT_REMOVAL::Deleted) std::erase(seeds, object);
  });
  (void)watch;
  return seeds;
}

// Deletes the set's seed boxes that the seed step made.
void deleteMadeSeeds(CDrawSet& set) {
  std::vector<CDrawObj*> removed;
  for (CDrawSet* roi : TW_CollectVectRoiObjects(&set))
    if (std::find(madeSeeds().begin(), madeSeeds().end(), roi) != madeSeeds().end()) removed.push_back(roi);
  if (removed.empty()) return;
  CDrawDoc* doc = set.GetDocument();
  if (doc) doc->RemoveObjects(removed);
  for (CDrawObj* roi : removed) delete roi;
  CDrawDoc::RedrawAllViews(doc, true);
}

// A seed box (inclusive voxel bounds) as a vector ROI of the set on time point t, recorded as made
// by the seed step.
bool addSeed(CDrawSet& set, const RECT3D& box, int t) {
  const RECT4D seed{box.x0, box.y0, box.z0, box.x1 + 1, box.y1 + 1, box.z1 + 1, t, t};
  if (!TW_CreateVectRoiFromRect(&set, &seed)) return false;
  const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(&set);
  if (!rois.empty()) madeSeeds().push_back(rois.back());
  return true;
}

void optimalWindow(CDrawVol* layer, int t) {
  if (layer && layer->vol && layer->vol->frame)
    VA_OptimalIntensWindow(1, layer->vol->frame, std::min(t, layer->vol->T() - 1), &layer->filter, false);
}

}  // namespace

namespace twk::kidney {

bool PALVEN_VibeExtractArterialAndEquilibrium(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::PALVEN_VibeExtractArterialAndEquilibrium";
  TW_OPERATION_END end(set.document, true);
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  CVol* vol = set.WorkVolSI();
  if (!vol) {
    twk::doc::message(where, L"Signal Intensity volume is required");
    return false;
  }
  const int T = vol->T();
  if (T == 1) {
    twk::doc::message(where, L"4D volume is required");
    return false;
  }
  // Two time points are the two phases already: nothing to extract, and the user is told so.
  if (T == 2) {
    twk::doc::message(where, L"Volume has two timepoints already");
    return true;
  }
  TW_EditOptions().interpVols = 0;
  int arterial = (view ? std::max(0, view->CurrentTime()) : 0) + 1, equilibrium = T;
  if (!TW_SpecifyTwoInt(L"", L"Arterial phase index", &arterial, L"Equilinbrium phase index", &equilibrium))
    return false;
  if (arterial < 1 || arterial > T - 1 || equilibrium < 2 || equilibrium > T) {
    twk::doc::message(where, L"Incorrect time index is specified");
    return false;
  }
  // The two time points, their dynamic records and DICOM records, in that order.
  const int32_t keep[3] = {2, arterial - 1, equilibrium - 1};
  CVol* phases = vol->CloneByCrop(nullptr, keep, true, true);
  if (!phases) return false;
  CDrawVol* layer = set.GetLayerOfVol(vol);
  layer->ReplaceVol(&phases);
  optimalWindow(layer, 1);
  if (set.document) set.document->SetModifiedFlag();
  set.VolChangeSlice(nullptr, 1 | 2, 1, layer->vol->D() / 2, 0);
  if (set.document && layer->vol->D() > 1)
    for (CDrawView* v : set.document->Views()) v->ZoomAll();
  return true;
}

bool PALVEN_Anatomy_AutoDetectKidneySeed(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::PALVEN_Anatomy_AutoDetectKidneySeed";
  TW_OPERATION_END end(set.document, true);
  CVol *vol = nullptr, *roi = nullptr;
  bool proceed = true;
  if (!twoPhaseKidney(set, where, false, &vol, &roi, &proceed)) return false;
  if (!proceed) return true;
  waitCursor();
  RECT3D box;
  if (!VA_PALVEN_AnatomyDetectSeed(1, vol->frame, &vol->spc, &vol->frame->dim, roi->frame, &roi->frame->dim, 5.0, 10.0,
                                   5.0, &box, true))
    return false;
  // The new seed replaces the seed an earlier run made: it goes only now that the new one is found,
  // so that a refused or declined run leaves it. The user's vector ROIs stay.
  deleteMadeSeeds(set);
  if (!addSeed(set, box, 1)) return false;
  return set.VolChangeSlice(view, 2 | 4, 0, (box.z0 + box.z1) / 2, 3);
}

bool PALVEN_VibeRegisterToKidneyROI(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::PALVEN_VibeRegisterToKidneyROI";
  TW_OPERATION_END end(set.document, true);
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  CVol *vol = nullptr, *roi = nullptr;
  bool proceed = true;
  if (!twoPhaseKidney(set, where, true, &vol, &roi, &proceed)) return false;
  if (!proceed) return true;
  TW_EditOptions().interpVols = 0;
  const FramePtr arterialImage(VA_VolCropTimepoint(vol->frame, 0, true));
  const FramePtr equilibriumImage(VA_VolCropTimepoint(vol->frame, 1, true));
  const FramePtr equilibriumRoi(VA_VolCropTimepoint(roi->frame, 1, true));
  if (!arterialImage || !equilibriumImage || !equilibriumRoi) return false;
  // The similarity is taken over the kidney grown by three of its smallest voxels.
  const FramePtr mask(VA_VolClone(equilibriumRoi.get()));
  const double grow = 3.0 * vol->IsoVox();
  if (!mask || !VA_RoiInflate(mask.get(), &vol->spc, true, false, grow, grow, grow, true)) return false;
  double noise = 0;
  if (!VA_VolEffectiveNoise(arterialImage.get(), 0, &noise, true)) return false;
  VA_AF3D parms = g_AF3DPalvenKidneyRoi;
  parms.useTargetRoi = 1;
  parms.sourceNoise = 0;
  parms.targetNoise = noise;
  if (!TW_DlgAutofocus3D(&parms, nullptr, nullptr, &vol->spc, PR_GetFileTitleName(roi->name), false)) return false;
  waitCursor();
  // The kidney ROI is the target as an image (0 and 1): the measures take signal frames.
  const FramePtr target(VA_VolConvertBits(equilibriumRoi.get(), 16));
  if (!target) return false;
  Poly3D* transform = nullptr;
  const bool registered = VA_RegisterAF3Dto3D(parms, nullptr, arterialImage.get(), &vol->spc, target.get(), mask.get(),
                                              &vol->spc, &transform, true);
  struct Release {
    Poly3D** p;
    ~Release() { VA_Poly3DDelete(p); }
  } release{&transform};
  if (!registered || !transform) return false;
  if (!transform->IsAffine()) {
    twk::doc::message(where, L"Affine transform is required");
    return false;
  }
  double matrix[16], inverse[16];
  transform->GetAffineKoff(matrix);
  if (!PR_MatxInverse(matrix, inverse)) return false;
  const DIM3D grid{vol->W(), vol->H(), vol->D(), 1};
  FramePtr arterialRoi(VA_ResliceAffine(inverse, equilibriumRoi.get(), &grid, 1, 0.0, true));
  const FramePtr resliced(VA_ResliceAffine(inverse, equilibriumImage.get(), &grid, 1, 0.0, true));
  FramePtr registeredFrame(VA_VolCreateUniform(FRM_INT, vol->frame->dim, 0.0, vol->Bpv()));
  if (!arterialRoi || !resliced || !registeredFrame ||
      !VA_VolSetBox(registeredFrame.get(), 0, nullptr, resliced.get(), 0, nullptr))
    return false;

  // The result is in hand: the layer first (its failure changes nothing), then the arterial ROI. A
  // layer taken out again leaves the modified flag as it was. The seed of the step before goes only
  // now, so that a refused or cancelled run leaves it; the user's vector ROIs stay.
  twk::doc::ModifiedFlagGuard flag(set.document);
  if (!set.AddResultLayer(false, true, L"Equilibrium_registered", vol, FrameHandOff(registeredFrame), -1, 0, -1))
    return false;
  CVol* registeredVol = set.GetLayerVol(set.NumLayers() - 1);
  if (!VA_VolSetBox(roi->frame, 0, nullptr, arterialRoi.get(), 0, nullptr)) {
    set.DeleteLayerVol(&registeredVol);
    return false;
  }
  flag.Keep();
  deleteMadeSeeds(set);
  if (CDrawVol* roiLayer = set.GetLayerOfVol(roi)) roiLayer->FreeViewCaches();
  RECT3D kidney;
  const int slice = VA_GetSingleBoundRect(equilibriumRoi.get(), &kidney) ? (kidney.z0 + kidney.z1) / 2 : vol->D() / 2;
  set.VolChangeSlice(view, 1 | 2 | 4, 0, slice, 3);
  set.SwapLayers(1, 2);
  set.SetLayerMarked(registeredVol, false);
  optimalWindow(set.GetLayer(0), 0);
  optimalWindow(set.GetLayer(1), 0);
  if (set.document) set.document->SetModifiedFlag();
  return true;
}

bool PALVEN_Anatomy_CtxMdlSeg(CDrawView& view) {
  const wchar_t* where = L"PALVEN_Anatomy_CtxMdlSeg";
  CDrawSet* set = view.GetActiveSet();
  if (!set) return false;
  TW_OPERATION_END end(set->document, true);
  if (set->NumLayers() != 3) {
    twk::doc::message(where, L"This operation requires exactly three layers");
    return false;
  }
  CVol* vol = set->GetLayerVol(0);
  CVol* registered = set->GetLayerVol(1);
  CVol* roi = set->GetLayerVol(2);
  if (!vol || !registered || !roi || !vol->frame || !registered->frame || !roi->frame) return false;
  if (vol->T() == 1) {
    twk::doc::message(where, L"4D volume is required");
    return false;
  }
  if (roi->T() == 1) {
    twk::doc::message(where, L"4D ROI is required");
    return false;
  }
  FRAME* c = nullptr;
  FRAME* m = nullptr;
  if (!VA_SegmentCtxMdl_FromArterEqilib(registered->frame, &registered->frame->dim, 0, vol->frame, &vol->frame->dim, 0,
                                        roi->frame, &roi->frame->dim, 0, &c, &m, true))
    return false;
  FramePtr cortex(c), medulla(m);
  int64_t cortexCount = 0, medullaCount = 0;
  VA_RoiNumVox(cortex.get(), -1, -1, &cortexCount);
  VA_RoiNumVox(medulla.get(), -1, -1, &medullaCount);
  const double cm3 = vol->spc.x * vol->spc.y * vol->spc.z * 0.001;
  const CString text = FmtStr(L"Cortex volume = %8.2lf cm3\nMedulla volume = %8.2lf cm3", double(cortexCount) * cm3,
                              double(medullaCount) * cm3);
  PR_CopyStrToClipboard(text.GetString());
  twk::doc::information(text);
  const bool added = set->AddResultLayer(false, true, L"Cortex", roi, FrameHandOff(cortex), 20, 0, 0xFF0000) &&
                     set->AddResultLayer(false, true, L"Medulla", roi, FrameHandOff(medulla), 20, 0, 0x00FF00);
  return added;
}

bool PALVEN_VibeSegmentCortexMedulla(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::PALVEN_VibeSegmentCortexMedulla";
  TW_OPERATION_END end(set.document, true);
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  if (set.NumLayers() != 2) {
    twk::doc::message(nullptr, L"Exactly two raster layers should be present");
    return false;
  }
  CVol *vol = nullptr, *roi = nullptr;
  if (!set.WorkVolSIandROI(false, false, true, &vol, &roi)) return false;
  if (vol->T() != 2 || roi->T() != 2) {
    twk::doc::message(where, L"Volume and ROI should have two timepoints");
    return false;
  }
  TW_EditOptions().interpVols = 0;
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  const VA_VOLPROJ* projection = view ? set.FindViewProjection(view) : nullptr;
  if (!projection || projection->timeIndex != 0) {
    twk::doc::message(where, L"Arterial timepoint should be selected");
    return false;
  }
  // An arterial ROI without a voxel has nothing to split: the user is told so.
  const int arterial = 0;
  if (VA_CheckRoiIsEmpty(false, roi->frame, &arterial, nullptr)) {
    twk::doc::message(where, L"ROI is empty");
    return false;
  }
  if (g_PalvenProfile.invokeDialog && !TW_DlgSplitThrParms()) return false;
  waitCursor();
  double threshold = 0;
  FramePtr source(VA_SegmentByThreshold(&g_SplitThrParms, vol->frame, &vol->spc, &vol->frame->dim, roi->frame,
                                        &roi->frame->dim, 1, 2, 100.0, &threshold, true));
  if (!source) return false;
  const CVol* base = set.GetBaseVol();
  const double spacing[3] = {base->spc.x, base->spc.y, base->spc.z};
  VA_SPLITTHRVALUE start;
  start.mode = 0;
  start.value = threshold;
  return TW_DlgSplitThr(false, view, &set, L"Medulla", L"Cortex", 0xFF00FF, 0x00FF00, FrameHandOff(source), spacing,
                        &start);
}

}  // namespace twk::kidney
