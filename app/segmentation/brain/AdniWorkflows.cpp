#include "AdniWorkflows.h"

#include <functional>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "AutofocusDialogs.h"
#include "AutofocusOperations.h"
#include "BrainMaskOperations.h"
#include "BrainMultiProtocol.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "EdgeWaveDialog.h"
#include "EdgeWaveOperations.h"
#include "FilePickers.h"
#include "FilterDialogs.h"
#include "FlexrDialogs.h"
#include "FrameTools.h"
#include "ImageOpen.h"
#include "LayerConversions.h"
#include "Prompts.h"
#include "RoiOperations.h"
#include "RoiRecords.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "dicom/VolumeTimes.h"
#include "docsupport/DocSupport.h"
#include "filters/Filters.h"
#include "filters/N4Volumes.h"
#include "paths/ValueText.h"
#include "renal/RoiBits.h"
#include "roi/EdgeWave.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "volops/SignalCalibration.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"

namespace mp = twk::brainmp;

namespace {

// The ADNI rigid records: rotations up to 7 degrees at full finetune power.
VA_AF3D autofocusPreset(int rotationGrid) { return mp::BrainAutofocusRecord(7.0, rotationGrid, 5); }

VA_EW edgeWavePreset() { return VA_EdgeWaveBasicParms(0.528, 1.35, 2.9, 6.4); }

VA_N4PARAM n4Preset() {
  VA_N4PARAM r;
  r.airThreshold = 0.0;
  r.iterations = 50;
  r.splineDistance = 200.0;
  r.fwhm = 0.1;
  r.noise = 0.01;
  r.outputBiasField = 0;
  return r;
}

// The deformable record of the rigid phantom workflow's Yes: the elastic patient values, kept
// between runs as its dialog last accepted them.
VA_FLEXR3D s_phantomDeformable = mp::ElasticFlexrRecord();

}  // namespace

VA_N4PARAM g_N4ParmsADNI = n4Preset();
VA_EW g_EdgeWaveADNI = edgeWavePreset();
VA_FLEXR3D g_Flexr3dPatientADNI = mp::ElasticFlexrRecord(), g_Flexr3dPhantomADNI = mp::ElasticFlexrRecord();
VA_AF3D g_AutofocusPatientADNI = autofocusPreset(7), g_AutofocusPhantomADNI = autofocusPreset(11);

void TW_InitADNIworkflowDefaults() {
  g_N4ParmsADNI = n4Preset();
  g_EdgeWaveADNI = edgeWavePreset();
  g_Flexr3dPatientADNI = g_Flexr3dPhantomADNI = mp::ElasticFlexrRecord();
  g_AutofocusPatientADNI = autofocusPreset(7);
  g_AutofocusPhantomADNI = autofocusPreset(11);
}

bool TW_AddNonAirRegMask(CDrawSet& set, double noiseFactor) {
  CVol* base = set.GetBaseVol();
  if (!base || !base->frame) return false;
  double noise = 0;
  if (!VA_VolDiffNoise2D(base->frame, 0, &noise, true)) return false;
  FramePtr region(VA_VolThreshold(base->frame, 0, noise * noiseFactor, VOID_VALUE, true));
  if (!region) return false;
  FramePtr largest(VA_RoiExtractMaxCC(region.get(), 0, 6, false, true));
  if (!largest) return false;
  if (!set.AddResultLayer(false, true, L"non-air reg mask", base, FrameHandOff(largest), 50, 0, -1)) return false;
  set.GetLayerVol(set.NumLayers() - 1)->name = L"non-air reg mask";
  set.SetActiveLayerLast();
  return true;
}

namespace {

// What the opening of a run asks and prepares.
struct Opening {
  CString source, work;
  std::unique_ptr<twk::files::ScratchFolder> scratch;  // the work folder, while the run lasts
  bool runN4 = false;
};

// Common opening steps: records reset, the folder, the work folder, the N4 dialog.
bool openRun(const wchar_t* function, Opening* o) {
  TW_InitADNIworkflowDefaults();
  o->source = mp::LastSourceFolder();
  if (!TW_SpecifyFolder(&o->source)) return false;
  mp::LastSourceFolder() = o->source;
  o->scratch = mp::MakeWorkFolder(function);
  if (!o->scratch) return false;
  o->work = o->scratch->Path();
  o->runN4 = TW_DlgAntsN4(&g_N4ParmsADNI);
  return true;
}

bool runN4(const Opening& o, mp::VolumeArray& vols) {
  if (!o.runN4) return true;
  CString programFolder;
  TW_GetProgramFolder(&programFolder);
  return VA_PerformN4correction(&g_N4ParmsADNI, programFolder, TW_Options().tempFolder, vols.vols.data(),
                                int(vols.vols.size()), true);
}

// The patient and FLEXR phantom filter: integer 3D, slice spacing below 2.0 mm, sagittal; then the
// protocol test. A failing orientation query or a missing protocol name fails the run after the
// loaded document's save offer.
mp::Take usableSagittal(CVol* vol, CDrawDoc* doc, const std::function<bool(const CString&)>& protocolWanted) {
  if (!vol->IsINT3D() || !(vol->spc.z < 2.0)) return mp::Take::Skip;
  const int projection = vol->GetMajorProjType();
  CString name;
  if (projection < 0 || !VA_VolGetProtocolName(vol, &name)) {
    doc->SaveModified();
    return mp::Take::Fail;
  }
  if (projection != 0) return mp::Take::Skip;
  return protocolWanted(name) ? mp::Take::Keep : mp::Take::Skip;
}

// The volume handed to a new source document (null on failure). A folder of several visits holds
// volumes of one name (the same protocol and series number at each visit): a document of that name
// already open (the result document, made of the first) would refuse the next one, so the document
// is opened under the name with a number added, and its volume keeps its own name (the registered
// layer is named after it).
CDrawDoc* sourceDocument(mp::VolumeArray& vols, size_t i) {
  CVol* vol = vols.take(i);
  if (!vol) return nullptr;
  const CString name = vol->name;
  for (int n = 2; !name.IsEmpty() && TW_FindDocumentByPath(vol->name); ++n) vol->name = FmtStr(L"%s_%d", name.GetString(), n);
  CDrawDoc* doc = TW_CreateDocumentFromVolume(&vol);
  delete vol;
  if (CDrawSet* set = doc ? doc->GetActiveSet() : nullptr)
    if (CVol* base = set->GetBaseVol()) base->name = name;
  return doc;
}

// FLEXR of the source document's first volume onto the target (inside the target mask); the
// registered frame added under the source's name with the target's spacing; the jacobian buffer of
// the registration into *jacobian when asked (the previous one freed).
bool flexrOnto(CDrawSet& set, const VA_FLEXR3D* record, CDrawDoc* sourceDoc, CVol* target, CVol* targetMask,
               double** jacobian, bool flags) {
  CDrawSet* sourceSet = sourceDoc->GetActiveSet();
  CVol* source = sourceSet ? sourceSet->GetBaseVol() : nullptr;
  if (!source) return false;
  FRAME* out = nullptr;
  double* jac = nullptr;
  if (!VA_FLEXRturbo(record, source, nullptr, target, targetMask, &out, nullptr, nullptr, nullptr,
                     jacobian ? &jac : nullptr, true, flags))
    return false;
  FramePtr registered(out);
  if (jacobian) {
    pf_free(jacobian);
    *jacobian = jac;
  }
  if (!registered) return false;
  return set.AddResultLayer(false, true, source->name, source, FrameHandOff(registered), 100, 0, -1, target->Spc());
}

// A held jacobian buffer, freed on every path.
using JacobianBuffer = twk::PfHolder<double>;

// The jacobian buffer (the target's grid) as "jacobian map": undefined (1e60) outside mask, colour
// scheme 1. False on a failure.
bool addJacobianMap(CDrawSet& set, JacobianBuffer& jac, CVol* target, const FRAME* mask, double level, double width) {
  FramePtr map(VA_CreateVol(jac.p, 64, target->W(), target->H(), target->D(), 1));
  pf_free(&jac.p);
  if (!map) return false;
  if (!VA_VolCleanMask(map.get(), 0, mask, false, VOID_VALUE, true)) return false;
  if (!set.AddResultLayer(false, true, L"jacobian map", target, FrameHandOff(map), 100, 1, -1)) return false;
  CDrawVol* layer = set.GetLayer(set.NumLayers() - 1);
  layer->GetVol()->name = L"jacobian map";
  if (width > 0) {
    layer->filter.level = level;
    layer->filter.width = width;
  }
  layer->filter.scheme = 1;
  return true;
}

// Every volume after the first registered onto layer 0 of set, in order (progress "Perform FLEXR
// registration"): each becomes a document, registerOne(sourceDoc, i, n, layers before) adds its
// registered layer, which is then swapped below the set's last layer. A source whose registration
// fails (or adds no single layer) is offered for saving; every source document is closed. False on
// the first failure.
bool registerEachOnto(CDrawSet& set, mp::VolumeArray& vols,
                      const std::function<bool(CDrawDoc*, size_t, size_t, int)>& registerOne) {
  twk::ProgressGuard progress(L"Perform FLEXR registration", true);
  const size_t n = vols.vols.size();
  for (size_t i = 1; i < n; ++i) {
    progress.Step(int64_t(i), int64_t(n), 1, 98);
    CDrawDoc* sourceDoc = sourceDocument(vols, i);
    if (!sourceDoc) return false;
    set.SetActive(0);
    const int before = set.NumLayers();
    const bool ok = registerOne(sourceDoc, i, n, before) && set.NumLayers() == before + 1;
    if (!ok) sourceDoc->SaveModified();
    mp::CloseDocument(sourceDoc);
    if (!ok) return false;
    set.SwapLayers(set.NumLayers() - 1, set.NumLayers() - 2);
  }
  return true;
}

// The patient workflows (Rigid, Elastic).
bool patientWorkflow(bool elastic) {
  const wchar_t* const run =
      elastic ? L"TW_ADNIworkflow1_PatientProcessing_FLEXR" : L"TW_ADNIworkflow1_PatientProcessing_Rigid";
  mp::WorkflowEnd end;
  end.reportTime = false;
  CString protocolText = L"MPRAGE", target = L"MPRAGE";
  Opening o;
  if (!openRun(run, &o)) return false;
  const double oneMm[3] = {1.0, 1.0, 1.0};
  if (!TW_DlgEdgeWave(false, nullptr, oneMm, 0, nullptr, 0, &g_EdgeWaveADNI)) return false;
  g_EdgeWaveADNI.siUnits = 1;
  if (!TW_SpecifyStr(L"Protocols", &protocolText)) return false;
  if (!TW_SpecifyStr(L"Target protocol", &target)) return false;
  std::vector<CString> protocols = mp::SplitProtocols(protocolText);
  if (protocols.empty()) {
    twk::doc::message(run, L"Invalid number of protocols");
    return false;
  }
  {
    std::vector<CString*> list;
    for (CString& p : protocols) list.push_back(&p);
    if (!TW_MoveProtocolToFront(list.data(), int(list.size()), target)) {
      twk::doc::message(run, FmtStr(L"Required protocol not found : %s", target.GetString()));
      return false;
    }
    std::vector<CString> moved;
    for (CString* p : list) moved.push_back(*p);
    protocols = std::move(moved);
  }
  if (elastic) {
    if (!TW_DlgFLEXR3D(&g_Flexr3dPatientADNI, nullptr, nullptr, nullptr, nullptr, false)) return false;
  } else {
    g_AutofocusPatientADNI.useTargetRoi = 1;
    if (!TW_DlgAutofocus3D(&g_AutofocusPatientADNI, nullptr, nullptr, nullptr, L"Target ROI", false)) return false;
  }

  mp::VolumeArray vols;
  const auto rule = [&](CVol* vol, CDrawDoc* doc) {
    return usableSagittal(vol, doc, [&](const CString& name) { return PR_SubstringPresentNonCase(protocolText, name); });
  };
  if (!mp::AssembleDicomFolder(run, o.source, o.work, rule, &vols)) return false;
  if (!VA_SortVolumesByTime(vols.vols.data(), int(vols.vols.size()), true)) return false;
  if (!runN4(o, vols)) return false;
  std::vector<int> counts;
  if (!mp::GroupByProtocol(run, protocols, &vols, &counts)) return false;
  if (vols.vols.empty() || counts[0] < 1) return false;

  end.result = sourceDocument(vols, 0);
  CDrawSet* set = end.result ? end.result->GetActiveSet() : nullptr;
  if (!set) return false;
  if (!twk::brain::VolumeWMseedBasic(*set, nullptr)) return false;
  const int beforeMask = set->NumLayers();
  if (!twk::seg::EdgeWave(*set, false, false, nullptr, &g_EdgeWaveADNI) || set->NumLayers() != beforeMask + 1)
    return false;
  set->GetLayerVol(set->NumLayers() - 1)->name = L"brain mask";
  if (elastic) {
    set->SetActive(set->NumLayers() - 1);
    if (!twk::roiops::RoiFillContours2D(*set)) return false;
    set->SetLayerMarked(set->GetLayerVol(1), false);
    if (!TW_AddNonAirRegMask(*set, 2.0)) return false;
  }

  JacobianBuffer jacobian;
  const auto registerOne = [&](CDrawDoc* sourceDoc, size_t i, size_t n, int before) {
    if (!elastic) return TW_RegisterAF3D(set, false, nullptr, &g_AutofocusPatientADNI, nullptr);
    // "non-air reg mask" stays the last layer.
    CVol* mask = set->GetLayerVol(before - 1);
    return flexrOnto(*set, &g_Flexr3dPatientADNI, sourceDoc, set->GetLayerVol(0), mask,
                     i + 1 == n ? &jacobian.p : nullptr, true);
  };
  if (!registerEachOnto(*set, vols, registerOne)) return false;

  if (elastic) {
    // With a single kept volume no registration ran and there is no jacobian map to add.
    if (!jacobian.p) {
      twk::doc::message(run, L"Only one volume was kept: no jacobian map is added", MB_OK | MB_ICONINFORMATION);
    } else {
      const int mask = set->FindVolumeLayer(L"brain mask", true);
      if (mask < 0) return false;
      if (!addJacobianMap(*set, jacobian, set->GetLayerVol(0), set->GetLayerVol(mask)->frame, 1.0, 0.1)) return false;
      const int last = set->NumLayers() - 1;
      set->SetLayerMarked(set->GetLayerVol(last - 1), false);
      set->SwapLayers(last, last - 1);
    }
  }

  // The WM and GM masks.
  if (elastic) {
    const int brain = set->FindVolumeLayer(L"brain mask", true);
    if (brain < 0) return false;
    set->SetActive(brain);
  } else {
    set->SetActive(set->NumLayers() - 1);
  }
  if (!twk::files::CloneLayer(*set)) return false;
  ROIPEELGROW peel;
  peel.radius = 4.0;
  peel.useVoxels = 0;
  peel.allLayers = 0;
  peel.grow = 0;
  peel.mode3D = 1;
  if (!twk::roiops::RoiPeelGrow(*set, false, peel)) return false;
  set->GetActiveVol()->name = L"WM mask";
  const int brainAt = set->FindVolumeLayer(L"brain mask", true), wmAt = set->FindVolumeLayer(L"WM mask", true);
  if (brainAt < 0 || wmAt < 0) {
    twk::doc::message(run, L"Invalid layer operand");
    return false;
  }
  CVol* brainMask = set->GetLayerVol(brainAt);
  CVol* wmMask = set->GetLayerVol(wmAt);
  FramePtr gm(VA_VolClone(brainMask->frame));
  if (!gm || !VA_RoiBitOperation(gm.get(), wmMask->frame, VA_ROIBIT_DIFFERENCE, true)) return false;
  if (!set->AddResultLayer(false, true, L"GM mask", wmMask, FrameHandOff(gm), 50, 0, -1)) return false;
  set->GetLayerVol(set->NumLayers() - 1)->name = L"GM mask";

  if (!elastic) {
    // Each protocol's layers brought to a white-matter median of 1000; the target protocol's
    // signal change from its earliest to its latest volume inside the brain mask.
    twk::ProgressGuard progress(L"Protocol intensity calibration", true);
    const FRAME* wm = set->GetLayerVol(set->FindVolumeLayer(L"WM mask", true))->frame;
    int first = 0;
    for (size_t p = 0; p < counts.size(); ++p) {
      progress.Step(int64_t(p), int64_t(counts.size()), 1, 98);
      if (counts[p] < 1) continue;
      if (!TW_CalibrateProtocolIntensity(*set, first, counts[p], wm, 1000.0)) return false;
      first += counts[p];
    }
    progress.End();
    CVol* earliest = set->GetLayerVol(0);
    CVol* latest = set->GetLayerVol(counts[0] - 1);
    FramePtr change(VA_ArithmOperation(VA_ARITHM_SIGNAL_CHANGE, earliest->frame, latest->frame, true));
    if (!change) return false;
    const FRAME* brain = set->GetLayerVol(set->FindVolumeLayer(L"brain mask", true))->frame;
    if (!VA_VolCleanMask(change.get(), 0, brain, false, VOID_VALUE, true)) return false;
    if (!set->AddResultLayer(false, true, L"signal change", earliest, FrameHandOff(change), 100, 8, -1)) return false;
    CDrawVol* layer = set->GetLayer(set->NumLayers() - 1);
    layer->GetVol()->name = L"signal change";
    layer->filter.scheme = 8;
  }
  end.result->RedrawAllViews(true);
  end.ok = true;
  return true;
}

}  // namespace

bool TW_ADNIworkflow1_PatientProcessing_Rigid() { return patientWorkflow(false); }
bool TW_ADNIworkflow1_PatientProcessing_FLEXR() { return patientWorkflow(true); }

bool TW_ADNIworkflow1_PhantomProcessing_FLEXRwithSignalCalibration() {
  const wchar_t* const run = L"TW_ADNIworkflow1_PhantomProcessing_FLEXRwithSignalCalibration";
  mp::WorkflowEnd end;
  end.reportTime = false;
  CString target = L"QC Phantom Sagittal MPRAGE";
  Opening o;
  if (!openRun(run, &o)) return false;
  if (!TW_SpecifyStr(L"Target protocol", &target)) return false;
  if (!TW_DlgFLEXR3D(&g_Flexr3dPhantomADNI, nullptr, nullptr, nullptr, nullptr, false)) return false;

  mp::VolumeArray vols;
  const auto rule = [&](CVol* vol, CDrawDoc* doc) {
    return usableSagittal(vol, doc, [&](const CString& name) { return name == target; });
  };
  if (!mp::AssembleDicomFolder(run, o.source, o.work, rule, &vols)) return false;
  if (!VA_SortVolumesByTime(vols.vols.data(), int(vols.vols.size()), true)) return false;
  if (!runN4(o, vols)) return false;
  VA_SortVolumesByTime(vols.vols.data(), int(vols.vols.size()), true);
  if (vols.vols.empty()) return false;

  end.result = sourceDocument(vols, 0);
  CDrawSet* set = end.result ? end.result->GetActiveSet() : nullptr;
  if (!set) return false;
  if (!TW_AddNonAirRegMask(*set, 2.0)) return false;

  JacobianBuffer jacobian;
  const auto registerOne = [&](CDrawDoc* sourceDoc, size_t, size_t, int before) {
    return flexrOnto(*set, &g_Flexr3dPhantomADNI, sourceDoc, set->GetLayerVol(0), set->GetLayerVol(before - 1),
                     &jacobian.p, false);
  };
  if (!registerEachOnto(*set, vols, registerOne)) return false;
  // Every volume layer, the mask included, calibrated to the reference's median in the mask.
  std::vector<CVol*> all;
  for (int i = 0; i < set->NumLayers(); ++i) all.push_back(set->GetLayerVol(i));
  if (!VA_CalibrateSignalByMask(all.data(), int(all.size()), set->GetLayerVol(0),
                                set->GetLayerVol(set->NumLayers() - 1), true))
    return false;
  if (jacobian.p) {
    if (set->NumLayers() < 1) {
      twk::doc::message(L"CDrawSet::FindVolumeLayer", L"Volumetric Entity is required");
    } else if (const int mask = set->FindVolumeLayer(L"non-air reg mask", true); mask >= 0) {
      if (!addJacobianMap(*set, jacobian, set->GetLayerVol(0), set->GetLayerVol(mask)->frame, 0, 0)) return false;
    }
  }
  end.result->RedrawAllViews(true);
  end.ok = true;
  return true;
}

bool TW_ADNIworkflow1_ProcessPhantom() {
  const wchar_t* const run = L"TW_ADNIworkflow1_ProcessPhantom";
  mp::WorkflowEnd end;
  CString protocolText = L"QC Phantom Sagittal MPRAGE", target = L"QC Phantom Sagittal MPRAGE";
  Opening o;
  if (!openRun(run, &o)) return false;
  if (!TW_SpecifyStr(L"Protocols", &protocolText)) return false;
  if (!TW_SpecifyStr(L"Target protocol", &target)) return false;
  if (mp::SplitProtocols(protocolText).size() != 1) {
    twk::doc::message(run, L"Invalid number of protocols");
    return false;
  }
  bool deformable = false;
  if (!PR_AskYesNoCancel(L"Perform deformable registration?", &deformable)) return false;
  if (deformable) {
    if (!TW_DlgFLEXR3D(&s_phantomDeformable, nullptr, nullptr, nullptr, nullptr, false)) return false;
  } else {
    g_AutofocusPhantomADNI.useTargetRoi = 1;
    if (!TW_DlgAutofocus3D(&g_AutofocusPhantomADNI, nullptr, nullptr, nullptr, L"Target ROI", false)) return false;
  }

  mp::VolumeArray vols;
  const auto rule = [&](CVol* vol, CDrawDoc* doc) {
    if (!vol->IsINT3D()) {
      twk::doc::message(run, L"Integer 3D volume required");
      doc->SaveModified();
      return mp::Take::Fail;
    }
    CString name;
    if (!VA_VolGetProtocolName(vol, &name)) {
      doc->SaveModified();
      return mp::Take::Fail;
    }
    return PR_SubstringPresentNonCase(protocolText, name) ? mp::Take::Keep : mp::Take::Skip;
  };
  if (!mp::AssembleDicomFolder(run, o.source, o.work, rule, &vols)) return false;
  VA_SortVolumesByTime(vols.vols.data(), int(vols.vols.size()), true);
  if (!runN4(o, vols)) return false;
  if (vols.vols.empty()) return false;

  end.result = sourceDocument(vols, 0);
  CDrawSet* set = end.result ? end.result->GetActiveSet() : nullptr;
  if (!set) return false;
  if (!TW_AddNonAirRegMask(*set, 2.0)) return false;
  {
    twk::ProgressGuard progress(L"Register all available volumes to Target", true);
    const size_t n = vols.vols.size();
    for (size_t i = 1; i < n; ++i) {
      progress.Step(int64_t(i), int64_t(n), 1, 98);
      CDrawDoc* sourceDoc = sourceDocument(vols, i);
      if (!sourceDoc) return false;
      set->SetActive(0);
      const int before = set->NumLayers();
      bool ok = deformable ? flexrOnto(*set, &s_phantomDeformable, sourceDoc, set->GetLayerVol(0),
                                       set->GetLayerVol(before - 1), nullptr, false)
                           : TW_RegisterAF3D(set, false, nullptr, &g_AutofocusPhantomADNI, nullptr);
      ok = ok && set->NumLayers() == before + 1;
      if (!ok) sourceDoc->SaveModified();
      mp::CloseDocument(sourceDoc);
      if (!ok) return false;
      set->SwapLayers(set->NumLayers() - 1, set->NumLayers() - 2);
    }
  }
  end.result->RedrawAllViews(true);
  end.ok = true;
  return true;
}
