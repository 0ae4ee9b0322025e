// The registration group (the "Fast Registration" row), in its run order: kidney 4D AutoFocus,
// breast-lesion EPI to T1, landmark registration, both again, DTI mosaic, PET 4D to MR 4D,
// AutoFocus from an initial transform, FDG-PET motion correction, the CT lung FLEXR test for the
// landmark-deviation versions 7, 9, 6 and 8, the FLEXR Jacobian map, the FLEXR motion-corrected
// segmentation and the FLEXR neck motion correction. A row without a run is a test whose inputs
// and references are not in the data tree yet: it is NOT AVAILABLE (tests/abt/not_available.txt).
#include <vector>

#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "LandmarkRegistration.h"
#include "RegistrationTests.h"
#include "TwkUi.h"
#include "VectRois.h"
#include "Vol.h"
#include "docsupport/DocSupport.h"
#include "registration/Transform.h"

using twk::abt::CloseAllTestDocuments;
using twk::abt::OpenTestDocument;
using twk::abt::TestPath;

namespace {

constexpr const wchar_t* kLandmarkLabel = L"ABT_Registration3D_Landmarks";

// The landmark test's error: its label entry, every document closed, false.
bool landmarkError(CString* failureList, uint32_t* failureCount) {
  return twk::abt::TestError(kLandmarkLabel, failureList, failureCount);
}

// Registers the other open document onto the target set by their landmarks with the setting, and
// compares the "_reg" layer (the set's second) with the standard; the layer is removed afterwards.
// checkType: the layer must hold integer voxels. False when a step cannot run.
bool registerAndCompare(CDrawSet& target, CDrawView* view, const ABT_LANDMARK_SETTING& setting, bool checkType,
                        const CString& standard, const CString& label, CString* failureList,
                        uint32_t* failureCount) {
  g_LandmarkRegisterParms.interpolation = setting.interpolation;
  g_LandmarkRegisterParms.transformType = setting.transform;
  g_LandmarkRegisterParms.degree = setting.degree;
  if (!twk::registration::Register3D_WithInitPoints(target, view, false, false) || target.NumLayers() < 2)
    return false;
  CVol* registered = target.GetLayerVol(1);
  if (!registered || !registered->frame) return false;
  if (checkType && registered->frame->type != FRM_INT) {
    CString message = kLandmarkLabel;
    message += L" : Unexpected resulting volume type in Landmark Registration";
    twk::ui().messageBox(message, L"Tarnwick", MB_OK | MB_ICONERROR);
    return false;
  }
  if (!ABT_CompareVolumeWithStandard(registered, -1, standard, 0.0, 1e60, label, failureList, failureCount))
    return false;
  return target.DeleteLayerVol(&registered);
}

// Opens the target and the source document (in that order of the pair) and gives the target's set
// and view; null set when either does not open.
CDrawSet* openPair(const CString& target, const CString& source, CDrawView** view, int modality = 10000) {
  CDrawDoc* targetDoc = OpenTestDocument(target, modality);
  CDrawDoc* sourceDoc = targetDoc ? OpenTestDocument(source, modality) : nullptr;
  *view = targetDoc ? targetDoc->GetActiveOrFirstView() : nullptr;
  return sourceDoc && *view ? targetDoc->GetActiveSet() : nullptr;
}

}  // namespace

std::vector<ABT_LANDMARK_SETTING> ABT_ProstateLandmarkSettings() {
  std::vector<ABT_LANDMARK_SETTING> settings;
  for (int transform = VA_TRANSFORM_RIGID; transform <= VA_TRANSFORM_POLYNOMIAL; ++transform)
    for (int interpolation = 0; interpolation <= 2; ++interpolation)
      if (transform == VA_TRANSFORM_POLYNOMIAL)
        for (int degree = 1; degree <= 3; ++degree) settings.push_back({transform, interpolation, degree});
      else
        settings.push_back({transform, interpolation, 0});
  return settings;
}

CString ABT_LandmarkStandardName(const ABT_LANDMARK_SETTING& setting) {
  CString name = L"Prostate_UStoMRI_";
  name += VA_GetTransformName(setting.transform);
  name += L"_";
  name += VA_GetInterpolationName(setting.interpolation);
  if (setting.transform == VA_TRANSFORM_POLYNOMIAL) name.AppendFormat(L"_polydeg%u", unsigned(setting.degree));
  name.AppendFormat(L"_build%u.im", 115u);
  return name;
}

bool ABT_Registration3D_Landmarks(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/QM24_RegistrationManual/";
  twk::abt::RecordRestore<NPNTREGPARMS> restore(g_LandmarkRegisterParms);
  // Rigid and affine transforms are not written to the user's transformation file.
  g_LandmarkRegisterParms.transformFile.Empty();

  // The ultrasound (source) onto the MRI (target) by their landmark files, over the 15 settings.
  CDrawDoc* mri = OpenTestDocument(TestPath(root, folder, L"prost_MRI.img"), 1);
  CDrawDoc* us = mri ? OpenTestDocument(TestPath(root, folder, L"prost_US.img"), 1) : nullptr;
  CDrawSet* mriSet = mri ? mri->GetActiveSet() : nullptr;
  CDrawSet* usSet = us ? us->GetActiveSet() : nullptr;
  CDrawView* view = mri ? mri->GetActiveOrFirstView() : nullptr;
  if (!mriSet || !usSet || !view ||
      !twk::files::VectRoiLoad(*usSet, TestPath(root, folder, L"Prostate_US_LM.vroi")) ||
      !twk::files::VectRoiLoad(*mriSet, TestPath(root, folder, L"Prostate_MRI_LM.vroi")))
    return landmarkError(failureList, failureCount);
  for (const ABT_LANDMARK_SETTING& setting : ABT_ProstateLandmarkSettings()) {
    const CString name = ABT_LandmarkStandardName(setting);
    if (!registerAndCompare(*mriSet, view, setting, true, TestPath(root, folder, name), name, failureList,
                            failureCount))
      return landmarkError(failureList, failureCount);
  }
  CloseAllTestDocuments();

  // Three landmarks of a monkey head, rigid and trilinear.
  const ABT_LANDMARK_SETTING rigid{VA_TRANSFORM_RIGID, 1, 0};
  CDrawSet* target = openPair(TestPath(root, folder, L"MonkeyTarget_3landmarks.twk"),
                              TestPath(root, folder, L"MonkeySource_3landmarks.twk"), &view);
  CString standard = L"Monkey3LM_";
  standard += VA_GetTransformName(VA_TRANSFORM_RIGID);
  standard += L"_";
  standard += VA_GetInterpolationName(1);
  standard += L".im";
  standard = TestPath(root, folder, standard);
  if (!target || !registerAndCompare(*target, view, rigid, true, standard, standard, failureList, failureCount))
    return landmarkError(failureList, failureCount);
  CloseAllTestDocuments();

  // A PET onto an MPRAGE, rigid and trilinear; its standard carries the affine name.
  target = openPair(TestPath(root, folder, L"mprage.twk"), TestPath(root, folder, L"pet.twk"), &view);
  standard = L"pet_";
  standard += VA_GetTransformName(VA_TRANSFORM_AFFINE);
  standard += L"_";
  standard += VA_GetInterpolationName(1);
  standard += L".im";
  standard = TestPath(root, folder, standard);
  if (!target || !registerAndCompare(*target, view, rigid, false, standard, standard, failureList, failureCount))
    return landmarkError(failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

std::vector<ABT_TEST> ABT_RegistrationTests() {
  return {
      {L"ABT_Kidney4DReg", {"CDrawSet::RegisterAF4D"}, {}},
      {L"ABT_WorkflowBreastLesion", {"CDrawSet::WorkflowBreastLesion_Register_EPItoT1"}, {}},
      {L"ABT_Registration3D_Landmarks", {"CDrawSet::Register3D_WithInitPoints"}, ABT_Registration3D_Landmarks},
      {L"ABT_WorkflowBreastLesion again", {"CDrawSet::WorkflowBreastLesion_Register_EPItoT1"}, {}},
      {L"ABT_Registration3D_Landmarks again", {"CDrawSet::Register3D_WithInitPoints"}, ABT_Registration3D_Landmarks},
      {L"ABT_MosaicReg", {"CDrawSet::MosaicMotionCorrectionInSlice_MI"}, {}},
      {L"ABT_RegisterPET4DtoMR4D_NoROIs", {"TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs"}, {}},
      {L"ABT_RegWithInitTransform", {"CDrawSet::RegisterAF3D"}, {}},
      {L"ABT_FDG_MOCO", {"CDrawSet::BRAIN_PETFDG_MotionCorrection"}, {}},
      {L"ABT_FLEXR3D_CTLUNG version 7", {"CDrawSet::FLEXR3D"}, {}},
      {L"ABT_FLEXR3D_CTLUNG version 9", {"CDrawSet::FLEXR3D"}, {}},
      {L"ABT_FLEXR3D_CTLUNG version 6", {"CDrawSet::FLEXR3D"}, {}},
      {L"ABT_FLEXR3D_CTLUNG version 8", {"CDrawSet::FLEXR3D"}, {}},
      {L"ABT_FLEXR3D_JACOBIANMAP", {"CDrawSet::FLEXR3D"}, {}},
      {L"ABT_FLEXR_MCSEG", {"CDrawSet::FLEXRMCSEG"}, {}},
      {L"ABT_FLEXR_NeckMotionCorrection", {"CDrawSet::NeckModality_CTtoGRASP_FLEXR"}, {}},
  };
}
