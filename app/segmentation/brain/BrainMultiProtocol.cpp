#include "BrainMultiProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "AppOptions.h"
#include "AutofocusDialogs.h"
#include "AutofocusOperations.h"
#include "BrainMaskOperations.h"
#include "DicomLoad.h"
#include "DocHooks.h"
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
#include "OpenDicomDir.h"
#include "OwnedPtrArray.h"
#include "Prompts.h"
#include "RoiOperations.h"
#include "RoiRecords.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiHelpers.h"
#include "Vol.h"
#include "anndata/AnnData.h"
#include "dicom/DicomFolders.h"
#include "dicom/DicomTree.h"
#include "dicom/DicomVolume.h"
#include "dicom/VolumeTimes.h"
#include "docsupport/DocSupport.h"
#include "filters/N4Volumes.h"
#include "filters/TextureGradient.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "registration/AutoFocus.h"
#include "registration/Flexr.h"
#include "roi/EdgeWave.h"
#include "volops/SignalCalibration.h"
#include "volume/Frame.h"

namespace fs = std::filesystem;

namespace twk::brainmp {

VolumeArray::~VolumeArray() {
  for (CVol* v : vols) delete v;
}

CVol* VolumeArray::take(size_t i) { return i < vols.size() ? std::exchange(vols[i], nullptr) : nullptr; }

void CloseDocument(CDrawDoc* doc) {
  if (!doc) return;
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  else delete doc;
}

WorkflowEnd::WorkflowEnd() : start(PR_GetPerformanceCounter()) {}

WorkflowEnd::~WorkflowEnd() {
  if (reportTime) PR_GetElapsedTime(start, true);
  if (ok) return;
  twk::ui().messageBox(L"Workflow failed", L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  if (result) {
    result->SaveModified();
    CloseDocument(result);
    result = nullptr;
  }
}

std::vector<CString> SplitProtocols(const CString& text) {
  twk::OwnedPtrArray<CString, int> split;
  *split.Items() = PR_ExtractAllSubstrings(text, L',', split.CountPtr());
  std::vector<CString> out;
  for (int i = 0; i < split.Count(); ++i) out.push_back(*split[i]);
  return out;
}

CString& LastSourceFolder() {
  static CString folder;
  return folder;
}

std::unique_ptr<twk::files::ScratchFolder> MakeWorkFolder(const wchar_t* function) {
  auto work = std::make_unique<twk::files::ScratchFolder>(function, TW_Options().tempFolder, L"DcmFileSets");
  if (!work->Ready()) work.reset();
  return work;
}

namespace {

// The series of one folder loaded through the DICOM tree dialog into a new document: the whole
// series of the folder's first file (every time point), not interactive.
CDrawDoc* loadSeriesFolder(const CString& folder, const CString& firstFile) {
  DICOMLOADREQ request{};
  if (!TW_SetDicomLoadRequest(&request, firstFile, DICOMLOAD_4D, false)) return nullptr;
  CString shown = folder;
  return TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, false);
}

// Deletes the files copied into a set's folder when the set's step ends, on every path.
struct CopiesGuard {
  CString folder;
  ~CopiesGuard() {
    if (!folder.IsEmpty()) TW_DeleteFolderFiles(folder);
  }
};

// Closes a loaded document when the set's step ends, unless it was handed on.
struct DocumentGuard {
  CDrawDoc* doc = nullptr;
  ~DocumentGuard() { CloseDocument(doc); }
};

}  // namespace

bool AssembleDicomFolder(const wchar_t* function, const CString& source, const CString& work, const VolumeRule& rule,
                         VolumeArray* kept) {
  if (!kept) return false;
  // One piece of work from the folder's scan to the last set's load: the file-set builder's
  // progress joins it, so an Esc pressed at any point of the assembly stops it (a guard started
  // later would begin new work and forget the stop), and the copies pump pending events file by
  // file, so that the Esc is seen within the set it was pressed in, not only after the loads.
  twk::ProgressGuard progress(L"Multi-protocol assembly stage", true);
  VA_DICOMTREE tree;
  if (!VA_FolderFullDicomTree(true, nullptr, source, nullptr, false, nullptr, &tree, nullptr, 0, nullptr, nullptr,
                              nullptr, nullptr, false))
    return false;
  // Every volume of 2 to 10000 slices, of any modality, one file set each.
  VA_DICOMFILEEXTRACTOR rules;
  std::wcsncpy(rules.sourceFolder, source.GetString(), 1023);
  std::wcsncpy(rules.targetFolder, work.GetString(), 1023);
  rules.listFiles = 0;
  rules.allVolumes = 1;
  rules.reserved = 0;
  rules.separatedStudies = 0;
  rules.months = 0;
  rules.sliceRange = 1;
  rules.minSlices = 2;
  rules.maxSlices = 10000;
  int count = 0;
  if (!progress.Poll()) return false;
  progress.NestInto(0, 1);
  FILESET** sets = VA_MakeDicomVolumeFileSets(&rules, &tree, &count, true);
  progress.NestInto(0, 100);
  struct SetsGuard {
    FILESET*** sets;
    int count;
    ~SetsGuard() { VA_FreeFileSets(sets, count); }
  } setsGuard{&sets, count};
  if (!sets || !progress.Poll()) return false;

  for (int i = 0; i < count; ++i) {
    if (!progress.Step(i, count, 1, 98)) return false;
    CString folder;
    folder.Format(L"%s/Volume_%u/", work.GetString(), unsigned(i));
    std::error_code ec;
    fs::create_directories(fs::path(twk::pathToNative(folder)), ec);
    if (ec || !PR_FolderExists(folder)) {
      twk::doc::message(function, L"Unable to create a folder : " + folder);
      return false;
    }
    CopiesGuard copies{folder};
    CString first;
    for (int64_t k = 0; k < sets[i]->count; ++k) {
      const fs::path from(twk::pathToNative(sets[i]->files[k]));
      const fs::path to = fs::path(twk::pathToNative(folder)) / from.filename();
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec || !progress.Poll()) return false;
      if (first.IsEmpty()) first = CString::fromUtf8(to.string());
    }
    if (first.IsEmpty()) continue;
    DocumentGuard loaded{loadSeriesFolder(folder, first)};
    if (!loaded.doc || !progress.Poll()) return false;
    CDrawSet* set = loaded.doc->GetActiveSet();
    CDrawVol* layer = set ? set->GetBaseLayer() : nullptr;
    CVol* vol = layer ? layer->GetVol() : nullptr;
    if (!vol || !vol->frame) return false;
    const Take take = rule(vol, loaded.doc);
    if (take == Take::Fail) return false;
    if (take == Take::Keep) {
      layer->FreeViewCaches();
      loaded.doc->PurgeUndoForLayer(layer->LayerId(), vol->frame);
      kept->vols.push_back(std::exchange(layer->vol, nullptr));
    }
  }
  // Esc during the last set's load ends the assembly as well.
  return progress.Step(count, count, 1, 98);
}

bool GroupByProtocol(const wchar_t* function, const std::vector<CString>& protocols, VolumeArray* vols,
                     std::vector<int>* counts) {
  std::vector<std::vector<CVol*>> groups(protocols.size());
  for (CVol* vol : vols->vols) {
    if (!vol) continue;
    CString name;
    const auto at = VA_VolGetProtocolName(vol, &name)
                        ? std::find(protocols.begin(), protocols.end(), name)
                        : protocols.end();
    if (at == protocols.end()) {
      twk::doc::message(function, L"Unexpected protocol name");
      return false;
    }
    groups[size_t(at - protocols.begin())].push_back(vol);
  }
  std::vector<CVol*> ordered;
  counts->assign(protocols.size(), 0);
  for (size_t p = 0; p < groups.size(); ++p) {
    // A listed protocol the folder holds no series of is a group of none, nothing to sort.
    if (!groups[p].empty() && !VA_SortVolumesByTime(groups[p].data(), int(groups[p].size()), true)) return false;
    (*counts)[p] = int(groups[p].size());
    ordered.insert(ordered.end(), groups[p].begin(), groups[p].end());
  }
  vols->vols = std::move(ordered);
  return true;
}

}  // namespace twk::brainmp

namespace mp = twk::brainmp;

bool TW_MoveProtocolToFront(CString** protocols, int count, const wchar_t* name) {
  if (!protocols || !name) return false;
  for (int i = 0; i < count; ++i)
    if (protocols[i] && protocols[i]->Compare(name) == 0) {
      std::swap(protocols[0], protocols[i]);
      return true;
    }
  return false;
}

bool TW_CalibrateProtocolIntensity(CDrawSet& set, int first, int count, const FRAME* mask, double reference) {
  if (count < 1 || first < 0 || first + count > set.NumLayers() || !mask) return false;
  std::vector<uint32_t> medians(size_t(count), 1);
  for (int k = 0; k < count; ++k) {
    CVol* vol = set.GetLayerVol(first + k);
    double median = 0;
    if (!vol || !VA_RoiGetVoxelsMedian(vol->frame, 0, mask, &median, true)) return false;
    const double rounded = std::floor(median + 0.5);
    medians[size_t(k)] = rounded < 1.0 ? 1u : uint32_t(std::min(rounded, 4294967295.0));
  }
  double numerator = reference;
  if (twk::isUndefinedReal(reference)) {
    uint32_t sum = 0;  // the sum of the rounded medians, as an unsigned 32-bit value
    for (uint32_t m : medians) sum += m;
    numerator = double(sum) / count;
  }
  for (int k = 0; k < count; ++k)
    if (!VA_VolMul(set.GetLayerVol(first + k)->frame, numerator / medians[size_t(k)], true)) return false;
  CDrawVol* lead = set.GetLayer(first);
  if (!VA_OptimalIntensWindow(1, lead->GetVol()->frame, 0, &lead->filter, false)) return false;
  for (int k = 1; k < count; ++k) set.GetLayer(first + k)->filter = lead->filter;
  return true;
}

VA_AF3D mp::BrainAutofocusRecord(double rotationMax, int rotationGrid, int power) {
  VA_AF3D r;
  r.measure = 3;
  VA_UralGradBasicParms(&r.ural, 0, 2.6, 0, 1.0);
  r.inflateUnits = 0;
  r.inflate = 3.0;
  r.extraFlag = 0;
  r.miBins = 0;
  r.subsample = 3.0;
  for (int a = 0; a < 3; ++a) {
    r.translationMax[a] = 30.0;
    r.rotationMax[a] = rotationMax;
    r.scaleMax[a] = 0.0;
  }
  r.rotationGrid = rotationGrid;
  r.uniformScale = 0;
  r.scaleGrid = 1;
  r.shearMax = 0.0;
  r.shearGrid = 1;
  r.power = power;
  r.multipass = 0;
  r.transformType = 1;
  r.interpolation = 1;
  r.resliceTargetToSource = 0;
  r.cleanByMask = 0;
  return r;
}

VA_FLEXR3D mp::ElasticFlexrRecord() {
  VA_FLEXR3D r;
  VA_FLEXR_BasicParms(&r);
  r.maxDisplacement = 30.0;
  r.measure = 1;
  r.regularization = 20.0;
  r.precision = 64;
  r.featureScale = 4.5;
  r.regularGridKeypoints = 1;
  r.regularGrid = 5.0;
  r.crossCorrelationRadius = 3;
  r.sameModality = 1;
  r.flowFieldSmoothness = 10.0;
  r.interpolation = 1;
  r.sourceToTarget = 1;
  return r;
}

namespace {

const wchar_t* const kRun = L"TW_BrainMultiProtocolDicomRegistration";

// The workflow's records: the registration preset (rewritten at every run), the brain-segmentation
// and non-uniformity records (reset from the program's at every run) and the deformable record,
// which keeps what its dialog last accepted.
VA_AF3D s_registration;
VA_EW s_brain;
VA_N4PARAM s_n4;

// The deformable record: the elastic patient values of the ADNI workflows.
VA_FLEXR3D s_deformable = mp::ElasticFlexrRecord();

void resetRecords() {
  s_registration = mp::BrainAutofocusRecord(20.0, 7, 1);
  s_brain = g_EdgeWaveBrain;
  s_n4 = g_N4Parms;
}

// One further volume registered onto layer 0 of the set: rigidly (AutoFocus on the preset, the
// brain mask as the target ROI) or deformably (FLEXR on the workflow's record, the brain mask as the
// target ROI). True when the registered layer was added as the set's last layer.
bool registerOnto(CDrawSet& set, CDrawDoc* sourceDoc, bool deformable) {
  const int before = set.NumLayers();
  set.SetActive(0);
  if (!deformable) {
    if (!TW_RegisterAF3D(&set, false, nullptr, &s_registration, nullptr)) return false;
    return set.NumLayers() == before + 1;
  }
  CDrawSet* sourceSet = sourceDoc ? sourceDoc->GetActiveSet() : nullptr;
  CVol* source = sourceSet ? sourceSet->GetBaseVol() : nullptr;
  CVol* target = set.GetLayerVol(0);
  CVol* mask = set.GetLayerVol(before - 1);
  if (!source || !target) return false;
  FramePtr registered;
  {
    FRAME* out = nullptr;
    if (!VA_FLEXRturbo(&s_deformable, source, nullptr, target, mask && mask->IsROI() ? mask : nullptr, &out, nullptr,
                       nullptr, nullptr, nullptr, true, false))
      return false;
    registered.reset(out);
  }
  if (!registered) return false;
  if (!set.AddResultLayer(false, true, source->name, source, FrameHandOff(registered), 100, 0, -1, target->Spc()))
    return false;
  return set.NumLayers() == before + 1;
}

}  // namespace

const VA_AF3D& TW_MultiProtocolRegistrationPreset() { return s_registration; }

bool TW_BrainMultiProtocolDicomRegistration() {
  // 1. Start time; the records.
  mp::WorkflowEnd end;
  resetRecords();

  // 2. The source folder.
  CString source = mp::LastSourceFolder();
  if (!TW_SpecifyFolder(&source)) return false;
  mp::LastSourceFolder() = source;
  // 3. The working folder.
  const std::unique_ptr<twk::files::ScratchFolder> scratch = mp::MakeWorkFolder(kRun);
  if (!scratch) return false;
  const CString work = scratch->Path();
  // 4. N4: its answer only decides whether the correction runs.
  const bool runN4 = TW_DlgAntsN4(&s_n4);
  // 5. EdgeWave parameters; the signal units are relative to the seed average.
  const double oneMm[3] = {1.0, 1.0, 1.0};
  if (!TW_DlgEdgeWave(false, nullptr, oneMm, 0, nullptr, 0, &s_brain)) return false;
  s_brain.siUnits = 1;
  // 6. Protocols and the target protocol.
  CString protocolText = L"AX T1,AX T2,AX T1 POST,AX FLAIR", target = L"AX T1";
  if (!TW_SpecifyStr(L"Protocols", &protocolText)) return false;
  if (!TW_SpecifyStr(L"Target protocol", &target)) return false;
  // 7. The list, the target first.
  std::vector<CString> protocols = mp::SplitProtocols(protocolText);
  if (protocols.empty()) {
    twk::doc::message(kRun, L"Invalid number of protocols");
    return false;
  }
  {
    std::vector<CString*> list;
    for (CString& p : protocols) list.push_back(&p);
    std::vector<CString> moved;
    if (!TW_MoveProtocolToFront(list.data(), int(list.size()), target)) {
      twk::doc::message(kRun, FmtStr(L"Required protocol not found : %s", target.GetString()));
      return false;
    }
    for (CString* p : list) moved.push_back(*p);
    protocols = std::move(moved);
  }
  // 8. Rigid or deformable.
  bool deformable = false;
  if (!PR_AskYesNoCancel(L"Perform deformable registration?", &deformable)) return false;
  if (deformable) {
    if (!TW_DlgFLEXR3D(&s_deformable, nullptr, nullptr, nullptr, nullptr, false)) return false;
  } else {
    s_registration.useTargetRoi = 1;
    if (!TW_DlgAutofocus3D(&s_registration, nullptr, nullptr, nullptr, L"Target ROI", false)) return false;
  }

  // 9-11. The assembly stage: the volumes whose protocol occurs in the list text are kept and must
  // be integer 3D volumes; a series of another protocol (a 4D or a real series among them) is
  // dropped unread, so that what the folder holds beside the study does not stop the run.
  mp::VolumeArray vols;
  const auto rule = [&](CVol* vol, CDrawDoc*) {
    CString name;
    if (!VA_VolGetProtocolName(vol, &name) || !PR_SubstringPresentNonCase(protocolText, name)) return mp::Take::Skip;
    if (!vol->IsINT3D()) {
      twk::doc::message(kRun, L"Integer 3D volume required");
      return mp::Take::Fail;
    }
    return mp::Take::Keep;
  };
  if (!mp::AssembleDicomFolder(kRun, source, work, rule, &vols)) return false;
  // 12. Non-uniformity.
  if (runN4) {
    CString programFolder;
    TW_GetProgramFolder(&programFolder);
    if (!VA_PerformN4correction(&s_n4, programFolder, TW_Options().tempFolder, vols.vols.data(), int(vols.vols.size()),
                                true))
      return false;
  }
  // 13. Protocol then time order.
  std::vector<int> counts;
  if (!mp::GroupByProtocol(kRun, protocols, &vols, &counts)) return false;
  if (vols.vols.empty() || counts[0] < 1) return false;

  // 14-15. The target document and the brain mask.
  {
    CVol* first = vols.take(0);
    end.result = TW_CreateDocumentFromVolume(&first);
    delete first;
  }
  CDrawDoc* result = end.result;
  CDrawSet* set = result ? result->GetActiveSet() : nullptr;
  if (!set) return false;
  if (!twk::brain::VolumeWMseedBasic(*set, nullptr)) return false;
  const int beforeMask = set->NumLayers();
  if (!twk::seg::EdgeWave(*set, false, false, nullptr, &s_brain) || set->NumLayers() != beforeMask + 1) return false;
  set->GetLayerVol(set->NumLayers() - 1)->name = L"brain mask";

  // 16-17. Every further volume registered onto the target; the brain mask stays last.
  {
    twk::ProgressGuard progress(L"Register all the volumes to T1", true);
    const size_t n = vols.vols.size();
    for (size_t i = 1; i < n; ++i) {
      progress.Step(int64_t(i), int64_t(n), 1, 98);
      CVol* vol = vols.take(i);
      CDrawDoc* sourceDoc = TW_CreateDocumentFromVolume(&vol);
      delete vol;
      if (!sourceDoc) return false;
      const bool added = registerOnto(*set, sourceDoc, deformable);
      mp::CloseDocument(sourceDoc);
      if (!added) return false;
      set->SwapLayers(set->NumLayers() - 1, set->NumLayers() - 2);
    }
  }

  // 18. The white-matter mask: the brain mask peeled by 4 mm.
  set->SetActive(set->NumLayers() - 1);
  if (!twk::files::CloneLayer(*set)) return false;
  ROIPEELGROW peel;
  peel.radius = 4.0;
  peel.useVoxels = 0;
  peel.allLayers = 0;
  peel.grow = 0;
  peel.mode3D = 1;
  if (!twk::roiops::RoiPeelGrow(*set, false, peel)) return false;
  CVol* wm = set->GetActiveVol();
  if (!wm || !wm->IsROI()) return false;
  wm->name = L"WM mask";

  // 19-23. Each protocol's layers calibrated to the protocol's mean white-matter median.
  {
    twk::ProgressGuard progress(L"Protocol intensity calibration", true);
    int firstLayer = 0;
    for (size_t p = 0; p < counts.size(); ++p) {
      progress.Step(int64_t(p), int64_t(counts.size()), 1, 98);
      if (counts[p] < 1) continue;
      if (!TW_CalibrateProtocolIntensity(*set, firstLayer, counts[p], wm->frame, VOID_VALUE)) return false;
      firstLayer += counts[p];
    }
  }
  result->RedrawAllViews(true);
  end.ok = true;
  return true;
}
