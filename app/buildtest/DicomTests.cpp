// The DICOM group: loading series as 3D and 4D volumes, rotate-and-scale with DICOM save and
// reload, DICOM save of a real volume, load-save-reload, PET load and average, raw save and reload.
#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "DicomLoad.h"
#include "DrawDoc.h"
#include "OpenDicomDir.h"

using twk::abt::CloseAllTestDocuments;
using twk::abt::TestPath;

namespace {

// Loads the item of the kind (1 the 3D volume, 2 the 4D volume) that holds the file, through the
// DICOM tree loader without a question; the folder's subfolders are read. Null when nothing loaded.
CDrawDoc* loadDicom(const CString& folder, const CString& file, int kind) {
  DICOMLOADREQ request{};
  if (!TW_SetDicomLoadRequest(&request, file, kind, true)) return nullptr;
  CString shown = folder;
  TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, false);
  return TW_GetSingleVolumetricDoc();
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
      {L"ABT_RotateAndScale", {}, {}},
      loadCase(L"/DICOM_Load/JP2k_samples", L"874.dcm", L"BrainJp2k.twk", 1),
      {L"ABT_RotateAndScale again", {}, {}},
      loadCase(L"/DICOM_Load/IntermingledVolumes", L"IM1", L"DiffusionIntermingled3vol.twk", 2),
      {L"ABT_DICOM_SaveREAL", {}, {}},
      {L"ABT_DicomLoadModifySaveCompare", {}, {}},
      {L"ABT_PET_LoadAverage", {}, {}},
      loadCase(L"/DICOM_Load/DWI_Example1", L"IM17", L"VolA.twk", 2),
      loadCase(L"/DICOM_Load/IVIM_GE_BRAIN", L"I138", L"VolA.twk", 1),
      loadCase(L"/DICOM_Load/IVIM_GE_BRAIN", L"I177", L"VolB.twk", 1),
      loadCase(L"/DICOM_Load/IVIM_GE_BRAIN", L"I176", L"VolC.twk", 1),
      loadCase(L"/DICOM_Load/MovingSliceDicom", L"20c/0881.IMA", L"VolA.twk", 2),
      loadCase(L"/DICOM_Load/MovingSliceDicom", L"20c/1050.IMA", L"VolC.twk", 1),
      loadCase(L"/DICOM_Load/IVIM_Example1", L"IM_0007", L"Example1.twk", 2),
      loadCase(L"/DICOM_Load/MovingSliceDicom", L"20c/1052.IMA", L"VolB.twk", 2),
      loadCase(L"/DicomLoad4D", L"1_0064.dcm", L"VolD.twk", 2),
      {L"ABT_RawSaveDicomReload", {}, {}},
  };
}
