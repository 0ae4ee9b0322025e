#include "CurveModule.h"

#include <memory>

#include "AppOptions.h"
#include "DisplaySwitches.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "CortexMedullaSplit.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "KineticModelHost.h"
#include "KineticSetup.h"
#include "LayerConversions.h"
#include "ModifiedFlag.h"
#include "KidneyDialogs.h"
#include "OperationScope.h"
#include "TwkMem.h"
#include "Vol.h"
#include "RoiViewOperations.h"
#include "SplitThreshold.h"
#include "filters/BiasField.h"
#include "filters/Filters.h"
#include "filters/TextureGradient.h"
#include "dynexp/DynExp.h"
#include "ops/VolumeOps.h"
#include "renal/KidneyPhases.h"
#include "roi/RoiComponents.h"
#include "paths/FilePaths.h"
#include "registration/AutoFocus.h"
#include "registration/Reslice.h"
#include "registration/Transform.h"
#include "volume/Frame.h"

VA_SPLITTHRPARMS g_SplitThrCollectSys = [] {
  VA_SPLITTHRPARMS r;
  VA_N3setBasicParms(&r.n3, 1.0);
  r.smoothing.process3D = 1;
  r.smoothing.radius = 2.0;
  r.smoothing.constrainByMask = 0;
  r.smoothing.kernel = VA_VOXWGHT_MEDIAN;
  VA_UralGradBasicParms(&r.gradient, 1, 3.0, 1, 2.0);
  return r;
}();

namespace {

const wchar_t* kRegister = L"PALVEN_CurveModule_RegisterPDtoPERF";

// A set of exactly the single-slice series and its 3D kidney ROI; false after the message.
bool sliceOperands(CDrawSet& set, bool require4D, CVol** vol, CVol** roi) {
  if (set.NumLayers() != 2) {
    twk::doc::message(kRegister, L"Exactly 2 layers are required");
    return false;
  }
  if (!set.WorkVolSIandROI(false, require4D, true, vol, roi)) return false;
  if ((*roi)->T() != 1) {
    twk::doc::message(kRegister, L"3D ROI is required");
    return false;
  }
  if ((*vol)->D() != 1) {
    twk::doc::message(kRegister, L"Single slice volume is required");
    return false;
  }
  return true;
}

}  // namespace

namespace twk::kidney {

bool PALVEN_CurveModule_PerfSegmentCtxMdl(CDrawSet& set, CDrawView* view) {
  return SegmentCortexMedulla3D(set, view, &g_SegmentDynParms, L"PALVEN_CurveModule_PerfSegmentCtxMdl");
}

bool PALVEN_CurveModule_RemoveCollectSys(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"PALVEN_CurveModule_RemoveCollectSys";
  TW_OPERATION_END end(set.document, true);
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  if (set.NumLayers() != 2) {
    twk::doc::message(where, L"Exactly two raster layers should be present");
    return false;
  }
  CVol *vol = nullptr, *roi = nullptr;
  if (!set.WorkVolSIandROI(false, false, true, &vol, &roi)) return false;
  if (vol->D() != 1) return twk::doc::message(where, L"Single Slice volume is required"), false;
  if (vol->T() < 2) return twk::doc::message(where, L"4D volume is required"), false;
  if (roi->T() != 1) return twk::doc::message(where, L"3D ROI is required"), false;
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  const VA_VOLPROJ* projection = view ? set.FindViewProjection(view) : nullptr;
  if (!projection || projection->timeIndex == 0) {
    twk::doc::message(where, L"Equilibrium timepoint should be selected");
    return false;
  }
  const int t = projection->timeIndex + 1;  // 1-based, as the preprocessing takes it
  // A kidney ROI without a voxel has nothing to split: the user is told so.
  if (VA_CheckRoiIsEmpty(false, roi->frame, nullptr, nullptr)) {
    twk::doc::message(where, L"ROI is empty");
    return false;
  }
  TW_EditOptions().interpVols = 0;
  if (!twk::roiops::RoiOptimalZoom(set, view)) return false;
  const SPC spc{vol->spc.x, vol->spc.x, vol->spc.x};
  double threshold = 0;
  FramePtr source(VA_SegmentByThreshold(&g_SplitThrCollectSys, vol->frame, &spc, &vol->frame->dim, roi->frame,
                                        &roi->frame->dim, t, 2, 100.0, &threshold, true));
  if (!source) return false;
  const CVol* base = set.GetBaseVol();
  const double spacing[3] = {base->spc.x, base->spc.y, base->spc.z};
  VA_SPLITTHRVALUE start;
  start.mode = 0;
  start.value = threshold;
  // "Ctx+Mdl" alone takes the kidney ROI's place.
  if (!TW_DlgSplitThr(false, view, &set, L"Ctx+Mdl", L"Collecting System", 0xFF00FF, 0x00FF00, FrameHandOff(source),
                      spacing, &start, 0))
    return false;
  if (set.NumLayers() > 2) set.RemoveLayer(2, true);
  return true;
}

bool PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI";
  TW_OPERATION_END end(set.document, true);
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  CDynExp* host = TW_DynExpHost();
  if (!host || !host->IsLoaded()) return twk::doc::message(where, L"Dynamic processing DLL is not present"), false;
  if (set.NumLayers() != 2) return twk::doc::message(where, L"Exactly two raster layers should be present"), false;
  CVol *vol = nullptr, *roi = nullptr;
  if (!set.WorkVolSIandROI(false, false, true, &vol, &roi)) return false;
  if (vol->D() != 1) return twk::doc::message(where, L"Single Slice volume is required"), false;
  if (vol->T() < 2) return twk::doc::message(where, L"4D volume is required"), false;
  if (roi->T() != 1) return twk::doc::message(where, L"3D ROI is required"), false;
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  // Only the first output is requested; it is named for model 0 as the parametric-map driver names
  // its outputs (the temporary work folder, the output's name, ".im").
  int flags[DYNEXP_NUM_OUTPUTS] = {1};
  // The request goes into the set-up; a run that ends without its result (the map not read, the
  // split declined) puts the set-up back as it was.
  twk::files::KineticSetupGuard setup(host);
  host->SetParmReq(flags, DYNEXP_NUM_OUTPUTS);
  const CString output = host->GetOutParmName(0, 0);
  if (output.IsEmpty()) return false;
  host->outPath[0] = PR_JoinPath(TW_Options().tempFolder, output + L".im");
  host->outName[0] = output;
  host->outUnits[0] = host->GetOutParmUnits(0, 0);
  // The working layers go again unless the split is accepted: the flag goes back with them.
  twk::doc::ModifiedFlagGuard flag(set.document);
  if (!set.AddLayerVol(false, host->outPath[0], 100, 0, -1, nullptr, true)) return false;
  // The map (third layer) becomes a 10-bit integer layer in its place: volume, kidney ROI, map ->
  // volume, integer map, kidney ROI.
  const auto markVolume = [&](bool marked) {
    if (set.GetLayerOfVol(vol)) set.SetLayerMarked(vol, marked);
  };
  markVolume(false);
  if (!twk::files::VolumeConversion_REALtoINT(set, 10, false) || set.NumLayers() != 3) {
    // The map layer that did not convert leaves with the volume marked again.
    while (set.NumLayers() > 2) set.RemoveLayer(set.NumLayers() - 1, true);
    markVolume(true);
    return false;
  }
  set.SwapLayers(1, 2);
  TW_EditOptions().interpVols = 0;
  if (!twk::roiops::RoiOptimalZoom(set, view)) {
    set.RemoveLayer(1, true);
    markVolume(true);
    return false;
  }
  VA_SPLITTHRVALUE split;
  split.value = 0.0;
  // The "regular" voxels alone take the kidney ROI's place.
  const bool accepted =
      TW_SplitByThreshold(&set, nullptr, 0, &split, L"static", L"regular", 0xFF00FF, 0x00FF00, view, 1);
  // The split, accepted, has replaced the kidney ROI by its two parts ("static" first): the integer
  // map leaves, then the static part, so that the set keeps the volume and the regular voxels.
  set.RemoveLayer(1, true);
  markVolume(true);
  if (accepted) {
    set.RemoveLayer(1, true);
    flag.Keep();
    setup.Keep();
  } else if (view) {
    view->ZoomAll();
  }
  return accepted;
}

bool PALVEN_CurveModule_RegisterPDtoPERF(CDrawSet& set, CDrawView*) {
  TW_OPERATION_END end(set.document, true);
  CVol *perf = nullptr, *perfRoi = nullptr;
  if (!sliceOperands(set, true, &perf, &perfRoi)) return false;
  CDrawDoc* const skip[1] = {set.document};
  int count = 0;
  CDrawDoc* pdDoc = TW_LocateAnotherVolumetricDoc(skip, 1, &count);
  CDrawSet* pdSet = pdDoc ? pdDoc->GetActiveSet() : nullptr;
  if (!pdSet) return false;
  CVol *pd = nullptr, *pdRoi = nullptr;
  if (!sliceOperands(*pdSet, false, &pd, &pdRoi)) return false;
  if (perf->T() <= pd->T()) {
    twk::doc::message(kRegister, L"Perfusion volume is expected to have more timepoints than PD");
    return false;
  }
  g_AF3DPalvenVibe.sourceNoise = 0;
  g_AF3DPalvenVibe.targetNoise = 0;
  if (!TW_DlgAutofocus3D(&g_AF3DPalvenVibe, nullptr, nullptr, &pdRoi->spc, PR_GetFileTitleName(pdRoi->name), false))
    return false;
  // The two kidney ROIs as images (0 and 1): the measures take signal frames.
  const FramePtr source(VA_VolConvertBits(pdRoi->frame, 16)), target(VA_VolConvertBits(perfRoi->frame, 16));
  if (!source || !target) return false;
  Poly3D* transform = nullptr;
  const bool registered = VA_RegisterAF3Dto3D(g_AF3DPalvenVibe, nullptr, source.get(), &pdRoi->spc, target.get(),
                                              nullptr, &perfRoi->spc, &transform, true);
  struct Release {
    Poly3D** p;
    ~Release() { VA_Poly3DDelete(p); }
  } release{&transform};
  if (!registered || !transform) return false;
  const DIM3D grid{perf->W(), perf->H(), perf->D(), pd->T()};
  FramePtr resliced(VA_ResliceTB(transform, pd->frame, &grid, 1, 0.0, true));
  if (!resliced) return false;
  const std::unique_ptr<CVol> moved(pd->CloneByReformat(FrameHandOff(resliced), &perf->spc, perf->orient));
  if (!moved) return false;
  const CString name = PR_AddFileNameSfx(pd->name, L"_PDtoPERF");
  CDrawDoc* doc = TW_CreateDocumentByClone(name, moved.get(), &perf->spc, perf->orient, nullptr, false);
  CDrawSet* newSet = doc ? doc->GetActiveSet() : nullptr;
  if (!newSet) return false;
  FramePtr roiCopy(VA_VolClone(pdRoi->frame));
  if (!roiCopy) return false;
  CDrawVol* pdRoiLayer = pdSet->GetLayerOfVol(pdRoi);
  if (!newSet->AddResultLayer(false, false, PR_GetFileTitleName(pdRoi->name), pdRoi, FrameHandOff(roiCopy), 15, 0,
                              pdRoiLayer ? int(pdRoiLayer->style.fillColor) : -1))
    return false;
  if (CDrawVol* added = newSet->GetLayer(newSet->NumLayers() - 1); added && pdRoiLayer) added->filter = pdRoiLayer->filter;
  CDrawDoc::RedrawAllViews(doc, true);
  return true;
}

}  // namespace twk::kidney
