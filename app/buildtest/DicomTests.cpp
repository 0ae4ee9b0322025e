// The DICOM group: loading series as 3D and 4D volumes, rotate-and-scale with DICOM save and
// reload, DICOM save of a real volume, load-save-reload, PET load and average, raw save and reload.
#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "DicomLoad.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DynamicOperations.h"
#include "FilterOperations.h"
#include "GeometryDialogs.h"
#include "LayerConversions.h"
#include "GeometryOperations.h"
#include "OpenDicomDir.h"
#include "BatchFolders.h"
#include "Vol.h"
#include "paths/FilePaths.h"

#include <filesystem>
#include <system_error>

using twk::abt::CloseAllTestDocuments;
using twk::abt::OpenTestDocument;
using twk::abt::TestError;
using twk::abt::TestFolder;
using twk::abt::TestPath;

namespace {

// The DICOM tree loader of the tests.
CDrawDoc* loadDicom(const CString& folder, const CString& file, int kind) {
  return twk::abt::LoadTestDicom(folder, file, kind);
}

}  // namespace

// One load case: the file's item loaded with the mode, its volume against the reference document's.
bool ABT_DicomLoadCase(const wchar_t* folder, const wchar_t* file, const wchar_t* reference, int mode, CString root,
                       CString* failureList, uint32_t* failureCount) {
  const CString referencePath = TestPath(root, folder, reference);
  CDrawDoc* loaded = loadDicom(TestPath(root, folder), TestPath(root, folder, file), mode);
  const CVol* volume = loaded ? loaded->GetActiveVol() : nullptr;
  const bool ran = volume && ABT_CompareVolumeWithReferenceDoc(volume, loaded, referencePath, 1e-8, referencePath,
                                                               failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

namespace {

// Saves the volume as DICOM files named from name (one file per image, "<title>_tTTTT_nNNNNNN"),
// new identifiers, the volume's own dynamic coordinates.
bool saveDicom(CVol* volume, const CString& name) {
  return CVol::SaveToDicom(volume, false, name, nullptr, false, true, true, false, true);
}

// The first file that saveDicom writes for the name ("X.dcm" gives "X_t0000_n000000.dcm").
CString firstSavedFile(const CString& name) {
  const int dot = name.ReverseFind(L'.');
  CString first = dot > 0 ? name.Left(dot) : name;
  first += L"_t0000_n000000";
  if (dot > 0) first += name.Mid(dot);
  return first;
}

}  // namespace

// A sagittal series loaded, saved as DICOM beside it, reloaded: the same volume.
bool ABT_DicomLoadSaveReload(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/DicomLoadModifySaveCompareA/";
  CDrawDoc* source = loadDicom(TestPath(root, folder), TestPath(root, folder, L"MPRAGE_0006.dcm"), DICOMLOAD_3D);
  CVol* volume = source ? source->GetActiveVol() : nullptr;
  const CString saved = TestPath(root, folder, L"X.dcm");
  if (!volume || !saveDicom(volume, saved)) {
    CloseAllTestDocuments();
    return false;
  }
  // The saved series keeps the description that names a loaded document: the source steps aside
  // so that the reloaded one can open beside it.
  source->SetPathName(source->GetPathName() + L" (source)", false);
  const CString reloadedPath = firstSavedFile(saved);
  DICOMLOADREQ request{};
  CString shown = TestPath(root, folder);
  CDrawDoc* reloaded = TW_SetDicomLoadRequest(&request, reloadedPath, DICOMLOAD_3D, true)
                           ? TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, false)
                           : nullptr;
  bool match = false;
  const bool ran = reloaded && reloaded != source && reloaded->GetActiveVol() &&
                   volume->IsMatchingVolume(reloaded->GetActiveVol(), 1e-8, &match);
  if (ran) ABT_LogResult(reloadedPath, match, failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

// The rotate-and-scale test: for interpolations 0, 1 and 2 the series is rotated by 45 degrees about
// each axis at twice its finest resolution into a new document, which (a) equals its reference
// document within 1e-7 and (b) saved as DICOM and reloaded matches itself within 0.02.
bool ABT_RotateAndScale(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/RotateScale/";
  const wchar_t* saveFolder = L"/RotateScale_SaveDicom/";
  for (int interpolation = 0; interpolation <= 2; ++interpolation) {
    CDrawDoc* source = loadDicom(TestPath(root, folder), TestPath(root, folder, L"IM_0003.dcm"), DICOMLOAD_3D);
    CDrawSet* set = source ? source->GetActiveSet() : nullptr;
    if (!set) {
      CloseAllTestDocuments();
      return false;
    }
    VOLROTATEPARM record;
    record.scale = 2.0;
    record.angle[0] = record.angle[1] = record.angle[2] = 45.0;
    record.interpolation = interpolation;
    bool rotated = false;
    CDrawDoc* result = nullptr;
    if (twk::geometry::Rotate(*set, false, source->GetActiveOrFirstView(), &record, 100, L"_rotated", &rotated, true)) {
      int count = 0;
      result = TW_LocateAnotherVolumetricDoc(&source, 1, &count);
    }
    CVol* volume = result ? result->GetActiveVol() : nullptr;
    CString reference;
    reference.Format(L"RotateScale_Interp%u.twk", unsigned(interpolation));
    if (!volume || !ABT_CompareWithReferenceDoc(result->GetActiveSet(), TestFolder(root, folder), reference, 1e-7,
                                                failureList, failureCount)) {
      CloseAllTestDocuments();
      return false;
    }
    CString name;
    name.Format(L"Yinterp%u.dcm", unsigned(interpolation));
    const CString saved = TestPath(root, saveFolder, name);
    if (!saveDicom(volume, saved)) {
      CloseAllTestDocuments();
      return false;
    }
    // The source steps aside: the reloaded series may take its name.
    source->SetPathName(source->GetPathName() + L" (source)", false);
    DICOMLOADREQ request{};
    CString shown = TestPath(root, saveFolder);
    CDrawDoc* reloaded = TW_SetDicomLoadRequest(&request, firstSavedFile(saved), DICOMLOAD_3D, true)
                             ? TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, false)
                             : nullptr;
    bool match = false;
    if (!reloaded || !reloaded->GetActiveVol() || !volume->IsMatchingVolume(reloaded->GetActiveVol(), 0.02, &match)) {
      CloseAllTestDocuments();
      return false;
    }
    ABT_LogResult(saved, match, failureList, failureCount);
    CloseAllTestDocuments();
  }
  return true;
}

// A real volume (the series converted to reals and smoothed) saved as one DICOM file into an empty
// folder and reloaded: the largest difference stays below 0.009 (what the stored values keep).
bool ABT_DicomSaveReal(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/DicomLoadModifySaveCompareA/";
  CDrawDoc* source = loadDicom(TestPath(root, folder), TestPath(root, folder, L"MPRAGE_0006.dcm"), DICOMLOAD_3D);
  CDrawSet* set = source ? source->GetActiveSet() : nullptr;
  if (!set || !twk::files::SiVolumeToParamMap(*set)) {
    CloseAllTestDocuments();
    return false;
  }
  set->SetActiveLayerLast();
  if (!twk::filterops::SmoothVolume(*set, true)) {
    CloseAllTestDocuments();
    return false;
  }
  CVol* last = set->GetLayerVol(set->NumLayers() - 1);
  const CString saveFolder = TestPath(root, L"/DicomSaveLoadREAL/");
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(saveFolder.toUtf8()), error);
  if (!last || !CVol::SaveToDicom(last, false, saveFolder, nullptr, false, false, false, false, true)) {
    CloseAllTestDocuments();
    return false;
  }
  const CString written = PR_FindOneFileInFolder(saveFolder, true);
  source->SetPathName(source->GetPathName() + L" (source)", false);
  DICOMLOADREQ request{};
  CString shown = saveFolder;
  CDrawDoc* reloaded = !written.IsEmpty() && TW_SetDicomLoadRequest(&request, written, DICOMLOAD_3D, true)
                           ? TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, false)
                           : nullptr;
  const bool ran = reloaded && reloaded->GetActiveVol() &&
                   ABT_CompareMaxDiff(last->frame, reloaded->GetActiveVol()->frame, 0.009, L"ABT_DICOM_SaveREAL",
                                      failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

// A dynamic PET loaded as 4D, averaged over all its time points into a new layer, saved as a raw
// volume: the saved file reads back equal, and the average equals the stored reference.
bool ABT_PetLoadAverage(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/PetWorkflow/DicomLoad/";
  CDrawDoc* doc = loadDicom(TestPath(root, folder), TestPath(root, folder, L"PET_0001.dcm"), DICOMLOAD_4D);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  CVol* base = set ? set->GetBaseVol() : nullptr;
  if (!base) {
    CloseAllTestDocuments();
    return false;
  }
  if (CDrawView* view = doc->GetActiveOrFirstView()) set->VolChangeSlice(view, 1 | 2 | 4, 0, base->D() / 2, 3);
  if (!twk::geometry::DynamicAccumulate(*set, 0, false)) {
    CloseAllTestDocuments();
    return false;
  }
  CVol* average = set->GetLayerVol(set->NumLayers() - 1);
  const CString saved = TestPath(root, folder, L"PET_DynAverage.im");
  bool passed = false;
  if (!average || !twk::batch::SaveVolumeAsNifti(average, saved, -1, nullptr, false) ||
      !average->CompareToStandard(-1, saved, 1e-6, 1e60, &passed)) {
    CloseAllTestDocuments();
    return false;
  }
  ABT_LogResult(L"PET_DynAverage.im", passed, failureList, failureCount);
  // The file just written cannot disagree with itself: the stored reference decides.
  const bool ran = ABT_CompareVolumeWithStandard(average, -1, TestPath(root, folder, L"PET_DynAverage_ref.im"), 1e-6,
                                                 1e60, L"PET_DynAverage_ref.im", failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

// Raw volumes of 8- and 32-bit voxels saved as DICOM and reloaded: the same volumes.
bool ABT_RawSaveDicomReload(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/IMsaveDICOMload_Compare/";
  const wchar_t* inputs[] = {L"test_case_unsigned_char.im", L"test_case_unsigned_int.im"};
  const wchar_t* names[] = {L"X.dcm", L"Y.dcm"};
  for (int i = 0; i < 2; ++i) {
    CDrawDoc* source = OpenTestDocument(TestPath(root, folder, inputs[i]));
    CDrawSet* set = source ? source->GetActiveSet() : nullptr;
    CVol* volume = set ? set->GetLayerVol(0) : nullptr;
    const CString saved = TestPath(root, folder, names[i]);
    if (!volume || !saveDicom(volume, saved)) {
      CloseAllTestDocuments();
      return false;
    }
    DICOMLOADREQ request{};
    CString shown = TestPath(root, folder);
    if (TW_SetDicomLoadRequest(&request, firstSavedFile(saved), DICOMLOAD_3D, true))
      TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, false);
    // Exactly the source and the reloaded document are open.
    const std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
    CDrawDoc* reloaded = nullptr;
    if (docs.size() == 2) reloaded = docs[0] == source ? docs[1] : docs[0];
    bool match = false;
    if (!reloaded || !reloaded->GetActiveVol() || !volume->IsMatchingVolume(reloaded->GetActiveVol(), 1e-8, &match)) {
      CloseAllTestDocuments();
      return false;
    }
    ABT_LogResult(saved, match, failureList, failureCount);
    CloseAllTestDocuments();
  }
  return true;
}

namespace {

// A load case as a row of the group.
ABT_TEST loadCase(const wchar_t* folder, const wchar_t* file, const wchar_t* reference, int mode) {
  CString label = folder;
  label += L"/";
  label += reference;
  return {label, {}, [=](CString root, CString* list, uint32_t* count) {
            return ABT_DicomLoadCase(folder, file, reference, mode, root, list, count);
          }};
}

}  // namespace

std::vector<ABT_TEST> ABT_DicomTests() {
  // In run order. A row without a run is a test not built yet; it is NOT AVAILABLE.
  return {
      loadCase(L"/DICOM_Load/CT_Mouse_Electrodes", L"1.2.826.0.1.3417726.3.28640.20170210144933716.dcm", L"VolA.twk", 1),
      loadCase(L"/DICOM_Load/IVIM_GE_BRAIN", L"I223", L"VolD.twk", 2),
      {L"ABT_RotateAndScale", {"CDrawSet::Rotate"}, ABT_RotateAndScale},
      loadCase(L"/DICOM_Load/JP2k_samples", L"874.dcm", L"BrainJp2k.twk", 1),
      {L"ABT_RotateAndScale again", {"CDrawSet::Rotate"}, ABT_RotateAndScale},
      loadCase(L"/DICOM_Load/IntermingledVolumes", L"IM1", L"DiffusionIntermingled3vol.twk", 2),
      {L"ABT_DICOM_SaveREAL", {"CDrawSet::SiVolumeToParamMap", "CDrawSet::SmoothVolume"}, ABT_DicomSaveReal},
      {L"ABT_DicomLoadModifySaveCompare", {}, ABT_DicomLoadSaveReload},
      {L"ABT_PET_LoadAverage", {"CDrawSet::DynamicAccumulate"}, ABT_PetLoadAverage},
      loadCase(L"/DICOM_Load/DWI_Example1", L"IM17", L"VolA.twk", 2),
      loadCase(L"/DICOM_Load/IVIM_GE_BRAIN", L"I138", L"VolA.twk", 1),
      loadCase(L"/DICOM_Load/IVIM_GE_BRAIN", L"I177", L"VolB.twk", 1),
      loadCase(L"/DICOM_Load/IVIM_GE_BRAIN", L"I176", L"VolC.twk", 1),
      loadCase(L"/DICOM_Load/MovingSliceDicom", L"20c/0881.IMA", L"VolA.twk", 2),
      loadCase(L"/DICOM_Load/MovingSliceDicom", L"20c/1050.IMA", L"VolC.twk", 1),
      loadCase(L"/DICOM_Load/IVIM_Example1", L"IM_0007", L"Example1.twk", 2),
      loadCase(L"/DICOM_Load/MovingSliceDicom", L"20c/1052.IMA", L"VolB.twk", 2),
      loadCase(L"/DicomLoad4D", L"1_0064.dcm", L"VolD.twk", 2),
      {L"ABT_RawSaveDicomReload", {}, ABT_RawSaveDicomReload},
  };
}
