// The registration group (the "Fast Registration" row), in its run order: kidney 4D AutoFocus,
// breast-lesion EPI to T1, landmark registration, both again, DTI mosaic, PET 4D to MR 4D,
// AutoFocus from an initial transform, FDG-PET motion correction, the CT lung FLEXR test for the
// landmark-deviation versions 7, 9, 6 and 8, the FLEXR Jacobian map, the FLEXR motion-corrected
// segmentation and the FLEXR neck motion correction (FlexrTests.cpp). A row whose operation is not
// bound is NOT AVAILABLE (tests/abt/not_available.txt).
#include <vector>

#include "AutofocusOperations.h"
#include "AutofocusPresets.h"
#include "BatchDocuments.h"
#include "BrainFdgOperations.h"
#include "BrainFdgRegistration.h"
#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "LandmarkRegistration.h"
#include "MosaicMotion.h"
#include "MultimodalWorkflows.h"
#include "RegistrationTests.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectRois.h"
#include "Vol.h"
#include "docsupport/DocSupport.h"
#include "geometry/GeometryOperations.h"
#include "paths/FilePaths.h"
#include "registration/Transform.h"
#include "roi/RoiOperations.h"

using twk::abt::CloseAllTestDocuments;
using twk::abt::OpenTestDocument;
using twk::abt::RecordRestore;
using twk::abt::TestFolder;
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

namespace {

// The search of an AutoFocus record: translation (mm), rotation (degrees) and its grid, scale and
// its grid, uniform scale; shears are never searched (magnitude 0, grid 1).
void setSearch(VA_AF3D& r, const double translation[3], const double rotation[3], int rotationGrid,
               const double scale[3], int scaleGrid, bool uniform) {
  for (int a = 0; a < 3; ++a) {
    r.translationMax[a] = translation[a];
    r.rotationMax[a] = rotation[a];
    r.scaleMax[a] = scale[a];
  }
  r.rotationGrid = rotationGrid;
  r.scaleGrid = scaleGrid;
  r.uniformScale = uniform ? 1 : 0;
  r.shearMax = 0.0;
  r.shearGrid = 1;
}

// The AutoFocus settings the tests' presets share: the measure with its texture-gradient settings
// (metric 0), no initial or final transformation file, the target ROI mask grown by inflate voxels,
// no noise levels, the histogram bins (0: automatic), the subsample, the search (setSearch), a
// rigid transform with the finetune power in one pass, the interpolation, the result resliced onto
// the target, nothing cleaned by the mask. The target ROI flag is left as it is.
struct AutoFocusSetting {
  int measure = 0;
  double uralRadius = 0.0;  // the high radius, magnitude and normalization of VA_UralGradBasicParms
  int uralMagnitude = 0;
  double uralNormalization = 0.0;
  double inflate = 0.0;
  int miBins = 0;
  double subsample = 0.0;
  double translation[3] = {0, 0, 0};
  double rotation[3] = {0, 0, 0};
  int rotationGrid = 1;
  double scale[3] = {0, 0, 0};
  int scaleGrid = 1;
  bool uniformScale = false;
  int power = 0;
  int interpolation = 2;
};

void setAutoFocus(VA_AF3D& r, const AutoFocusSetting& s) {
  r.measure = s.measure;
  VA_UralGradBasicParms(&r.ural, 0, s.uralRadius, s.uralMagnitude, s.uralNormalization);
  r.initialTransformFile.Empty();
  r.inflateUnits = 0;
  r.inflate = s.inflate;
  r.extraFlag = 0;
  r.sourceNoise = r.targetNoise = 0.0;
  r.miBins = s.miBins;
  r.subsample = s.subsample;
  setSearch(r, s.translation, s.rotation, s.rotationGrid, s.scale, s.scaleGrid, s.uniformScale);
  r.power = s.power;
  r.multipass = 0;
  r.transformType = 1;
  r.interpolation = s.interpolation;
  r.resliceTargetToSource = 0;
  r.cleanByMask = 0;
  r.finalTransformFile.Empty();
}

// A 4D preset: the shared settings, in 3D or slice by slice with the 4D algorithm, writing neither
// the ROI motion nor the time points' transforms.
VA_AF4D autoFocus4D(const AutoFocusSetting& s, bool mode2D, int algorithm4D) {
  VA_AF4D r;
  setAutoFocus(r, s);
  r.mode2D = mode2D ? 1 : 0;
  r.algorithm4D = algorithm4D;
  r.outputRoiMotion = 0;
  r.saveTimepointTransform = 0;
  return r;
}

// Every view of the document on the time point, the middle slice of its first volume layer and
// film view off (mask 7; mask 6 keeps each view's time point), then redrawn.
void showMiddleSlice(CDrawDoc* doc, int mask) {
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  const CVol* first = set ? set->GetLayerVol(0) : nullptr;
  if (!first) return;
  for (CDrawView* view : doc->Views()) set->VolChangeSlice(view, mask, 0, first->D() / 2, 3);
  doc->RedrawAllViews(false);
}

}  // namespace

VA_AF3D ABT_InitialTransformPreset(const CString& transformFile) {
  VA_AF3D r;
  r.initialTransformFile = transformFile;
  r.useTargetRoi = 1;
  r.inflateUnits = 0;
  r.inflate = 0.0;
  r.extraFlag = 0;
  r.sourceNoise = r.targetNoise = 0.0;
  r.miBins = 0;
  r.subsample = 3;
  const double translation[3] = {5, 5, 5}, rotation[3] = {3, 3, 3}, scale[3] = {0, 0, 0};
  setSearch(r, translation, rotation, 3, scale, 1, false);
  r.power = 2;
  r.multipass = 1;
  r.transformType = 1;
  r.interpolation = 2;
  r.resliceTargetToSource = 0;
  r.finalTransformFile.Empty();
  return r;
}

bool ABT_RegWithInitTransform(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/RegWithInitTransform/";
  VA_AF3D record = ABT_InitialTransformPreset(TestPath(root, folder, L"KneeLandmarks.vtf"));
  CDrawDoc* source = OpenTestDocument(TestPath(root, folder, L"KneeSource.twk"));
  if (source) showMiddleSlice(source, 7);
  CDrawDoc* target = source ? OpenTestDocument(TestPath(root, folder, L"KneeTarget.twk")) : nullptr;
  if (target) showMiddleSlice(target, 7);
  CDrawSet* set = target ? target->GetActiveSet() : nullptr;
  CDrawView* view = target ? target->GetActiveOrFirstView() : nullptr;
  bool ran = set && view;
  for (const int measure : {VA_REGMEASURE_MUTUAL_INFO, VA_REGMEASURE_MUTUAL_INFO_NORM}) {
    if (!ran) break;
    record.measure = measure;
    record.extraFlag = 0;
    CString name;
    name.Format(L"FemorInitTrf_%s_Buid%u.im", VA_GetRegMeasureName(measure), 115u);
    ran = TW_RegisterAF3D(set, false, view, &record, nullptr, false) && set->NumLayers() == 3;
    CVol* result = ran ? set->GetLayerVol(2) : nullptr;
    ran = result && result->frame && result->frame->type == FRM_INT &&
          ABT_CompareVolumeWithStandard(result, -1, TestPath(root, folder, name), 0.0, 1e60, name, failureList,
                                        failureCount) &&
          set->RemoveLayer(2, true);
    target->RedrawAllViews(false);
  }
  CloseAllTestDocuments();
  return ran;
}

VA_AF4D ABT_Kidney4DPreset() {
  return autoFocus4D({.measure = VA_REGMEASURE_GRADIENT_FIELD_PLUS, .uralRadius = 3.6, .uralNormalization = 2.0,
                      .inflate = 3.0, .subsample = 2, .translation = {10, 20, 10}, .rotation = {2, 2, 12},
                      .rotationGrid = 20, .power = 1, .interpolation = 2},
                     false, 1);
}

bool ABT_Kidney4DReg(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/PALVEN3D/Kidney4Dreg/";
  CDrawDoc* study = OpenTestDocument(TestPath(root, folder, L"KidneyDCE4D.twk"));
  if (study) showMiddleSlice(study, 6);
  CDrawSet* set = study ? study->GetActiveSet() : nullptr;
  CDrawView* view = study ? study->GetActiveOrFirstView() : nullptr;
  VA_AF4D record = ABT_Kidney4DPreset();
  const bool ran = set && view && TW_RegisterAF4D(set, false, view, &record) &&
                   ABT_CompareWithReferenceDoc(set, TestFolder(root, L"/PALVEN3D/Kidney4Dreg/Results/"),
                                               L"KidneyDCE4D.twk", 0.0, failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

VA_AF4D ABT_MosaicPreset() {
  return autoFocus4D({.measure = VA_REGMEASURE_MUTUAL_INFO_NORM, .uralRadius = 2.6, .uralNormalization = 2.0,
                      .inflate = 3.0, .subsample = 1, .translation = {20, 30, 0}, .rotation = {0, 0, 5},
                      .rotationGrid = 15, .uniformScale = true, .power = 5, .interpolation = 2},
                     true, 1);
}

bool ABT_MosaicReg(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/MosaicReg/";
  OpenTestDocument(TestPath(root, folder, L"KidneyMosaicDti.twk"));
  CDrawDoc* doc = TW_GetSingleVolumetricDoc();
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set || !doc->GetActiveOrFirstView() || !twk::roiops::RoiFillContours2D(*set)) {
    CloseAllTestDocuments();
    return false;
  }
  VA_AF4D record = ABT_MosaicPreset();
  const CString saved = TestPath(root, folder, L"tmp.twk");
  const CString exported = TestPath(root, folder, L"Z.dcm");
  bool ran = TW_MosaicMotionCorrectionInSlice_MI(set, false, &record) &&
             twk::geometry::SetImagePositionOrientation(*set, true) && doc->Save(saved, nullptr, false, true, false);
  twk::batch::closeDocumentNow(doc);
  // The saved document again; its second volume layer (the corrected mosaic) as DICOM files.
  doc = ran ? OpenTestDocument(saved) : nullptr;
  set = doc ? doc->GetActiveSet() : nullptr;
  CVol* corrected = set ? set->GetLayerVol(1) : nullptr;
  ran = corrected && CVol::SaveToDicom(corrected, false, exported, nullptr, false, true, true, false, true);
  twk::batch::closeDocumentNow(doc);
  doc = ran ? twk::abt::LoadTestDicom(TestPath(root, folder), PR_AddFileNameSfx(exported, L"_t0000_n000000"), 2)
            : nullptr;
  set = doc ? doc->GetActiveSet() : nullptr;
  ran = set && ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"DtiMosaicRegResult.twk", 0.0,
                                           failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

namespace {

// Answers the questions a workflow asks on its way, as a user running it for the test would: the
// yes/no questions named with Yes, a three-button question with its first button; everything else
// goes on to the interface that was installed.
class TestAnswers : public twk::abt::ForwardingUi {
 public:
  TestAnswers(std::vector<CString> yes, CString threeButtons)
      : ForwardingUi(twk::ui()), yes_(std::move(yes)), three_(std::move(threeButtons)), scope_(*this) {}
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    if ((type & 0xFu) == MB_YESNO || (type & 0xFu) == MB_YESNOCANCEL)
      for (const CString& question : yes_)
        if (text == question) return IDYES;
    return ForwardingUi::messageBox(text, caption, type);
  }
  int threeButtons(const CString& text, const CString& caption, const CString& b0, const CString& b1,
                   const CString& b2) override {
    return text == three_ ? 0 : ForwardingUi::threeButtons(text, caption, b0, b1, b2);
  }

 private:
  std::vector<CString> yes_;
  CString three_;
  twk::ScopedUi scope_;
};

// The open document whose active set's first layer has the modality; null when none or several.
CDrawDoc* documentOfModality(int modality) {
  CDrawDoc* found = nullptr;
  int matches = 0;
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    const CDrawSet* set = doc->GetActiveSet();
    const CVol* base = set ? set->GetLayerVol(0) : nullptr;
    if (base && base->GetModality() == modality) {
      found = doc;
      ++matches;
    }
  }
  return matches == 1 ? found : nullptr;
}

}  // namespace

void ABT_SetBreastLesionPreset(VA_AF3D& r) {
  // The workflow's target ROI flag stays the user's.
  setAutoFocus(r, {.measure = VA_REGMEASURE_MUTUAL_INFO, .uralRadius = 2.6, .uralMagnitude = 1,
                   .uralNormalization = 4.0, .inflate = 3.0, .subsample = 1, .translation = {10, 10, 10},
                   .rotationGrid = 1, .scale = {0, 0.2, 0}, .scaleGrid = 20, .power = 0, .interpolation = 1});
}

bool ABT_WorkflowBreastLesion(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/Workflow_BreastLesion/";
  // The workflow's record holds the test's preset for the run.
  RecordRestore<VA_AF3D> restore(g_AF3DBreastEPItoT1);
  ABT_SetBreastLesionPreset(g_AF3DBreastEPItoT1);

  CDrawDoc* epi = OpenTestDocument(TestPath(root, folder, L"EPI.twk"));
  CDrawDoc* anatomy = epi ? OpenTestDocument(TestPath(root, folder, L"V_wRoi.twk")) : nullptr;
  CDrawSet* set = anatomy ? anatomy->GetActiveSet() : nullptr;
  CDrawView* view = anatomy ? anatomy->GetActiveOrFirstView() : nullptr;
  bool ran = false;
  if (set && view) {
    const TestAnswers answers({L"Use a single transform for all timepoints?"}, L"4D Registration base timepoint");
    ran = twk::registration::WorkflowBreastLesion_Register_EPItoT1(*set, view, false, false);
  }
  ran = ran && ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"EPI-Anat_reg.twk", 0.0, failureList,
                                           failureCount);
  CloseAllTestDocuments();
  return ran;
}

VA_AF3D ABT_PetMrPreset() {
  VA_AF3D r;
  setAutoFocus(r, {.measure = VA_REGMEASURE_GRADIENT_FIELD, .uralRadius = 3.0, .uralNormalization = 1.0,
                   .subsample = 2, .translation = {10, 10, 10}, .rotation = {20, 20, 20}, .rotationGrid = 7,
                   .power = 1, .interpolation = 2});
  r.useTargetRoi = 1;
  r.resliceTargetToSource = 1;
  return r;
}

bool ABT_RegisterPET4DtoMR4D_NoROIs(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/PetWorkflow/RegisterPET4DtoMR4D_NoROIs/";
  VA_AF3D record = ABT_PetMrPreset();
  const bool opened = OpenTestDocument(TestPath(root, folder, L"PT-4D_t37-t38.twk")) &&
                      OpenTestDocument(TestPath(root, folder, L"MR-4D_t1-t2.twk"));
  bool ran = opened && TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs(false, &record, true);
  // The two documents the registration made (the sources are closed), told by their first layers.
  CDrawDoc* pet = ran ? documentOfModality(MODALITY_PET) : nullptr;
  CDrawDoc* mr = ran ? documentOfModality(MODALITY_MR) : nullptr;
  ran = pet && mr &&
        ABT_CompareWithReferenceDoc(pet->GetActiveSet(), TestFolder(root, folder), L"PET_reg.twk", 0.0, failureList,
                                    failureCount) &&
        ABT_CompareWithReferenceDoc(mr->GetActiveSet(), TestFolder(root, folder), L"MR_reg.twk", 0.0, failureList,
                                    failureCount);
  CloseAllTestDocuments();
  return ran;
}

VA_AF4D ABT_FdgPreset() {
  VA_AF4D r = autoFocus4D({.measure = VA_REGMEASURE_SIGNAL_DIFFERENCE, .uralRadius = 3.0, .uralMagnitude = 1,
                           .uralNormalization = 2.0, .miBins = 16, .subsample = 2, .translation = {25, 25, 25},
                           .rotation = {10, 10, 10}, .rotationGrid = 5, .power = 1, .interpolation = 1},
                          false, 2);
  r.useTargetRoi = 1;
  return r;
}

bool ABT_FDG_MOCO(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/FDG_MOCO/";
  VA_AF4D record = ABT_FdgPreset();
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"FDG_2tms.twk"));
  const bool ran = doc && twk::brain::BRAIN_PETFDG_MotionCorrection(*set, view, &record, true) &&
                   ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"FDG_moco_test.twk", 0.0, failureList,
                                               failureCount);
  CloseAllTestDocuments();
  return ran;
}

std::vector<ABT_TEST> ABT_RegistrationTests() {
  return {
      {L"ABT_Kidney4DReg", {"CDrawSet::RegisterAF4D"}, ABT_Kidney4DReg},
      {L"ABT_WorkflowBreastLesion", {"CDrawSet::WorkflowBreastLesion_Register_EPItoT1"}, ABT_WorkflowBreastLesion},
      {L"ABT_Registration3D_Landmarks", {"CDrawSet::Register3D_WithInitPoints"}, ABT_Registration3D_Landmarks},
      {L"ABT_WorkflowBreastLesion again", {"CDrawSet::WorkflowBreastLesion_Register_EPItoT1"},
       ABT_WorkflowBreastLesion},
      {L"ABT_Registration3D_Landmarks again", {"CDrawSet::Register3D_WithInitPoints"}, ABT_Registration3D_Landmarks},
      {L"ABT_MosaicReg", {"CDrawSet::MosaicMotionCorrectionInSlice_MI"}, ABT_MosaicReg},
      {L"ABT_RegisterPET4DtoMR4D_NoROIs", {"TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs"}, ABT_RegisterPET4DtoMR4D_NoROIs},
      {L"ABT_RegWithInitTransform", {"CDrawSet::RegisterAF3D"}, ABT_RegWithInitTransform},
      {L"ABT_FDG_MOCO", {"CDrawSet::BRAIN_PETFDG_MotionCorrection"}, ABT_FDG_MOCO},
      {L"ABT_FLEXR3D_CTLUNG version 7", {"CDrawSet::FLEXR3D"},
       [](CString root, CString* list, uint32_t* count) { return ABT_FLEXR3D_CTLUNG(7, root, list, count); }},
      {L"ABT_FLEXR3D_CTLUNG version 9", {"CDrawSet::FLEXR3D"},
       [](CString root, CString* list, uint32_t* count) { return ABT_FLEXR3D_CTLUNG(9, root, list, count); }},
      {L"ABT_FLEXR3D_CTLUNG version 6", {"CDrawSet::FLEXR3D"},
       [](CString root, CString* list, uint32_t* count) { return ABT_FLEXR3D_CTLUNG(6, root, list, count); }},
      {L"ABT_FLEXR3D_CTLUNG version 8", {"CDrawSet::FLEXR3D"},
       [](CString root, CString* list, uint32_t* count) { return ABT_FLEXR3D_CTLUNG(8, root, list, count); }},
      {L"ABT_FLEXR3D_JACOBIANMAP", {"CDrawSet::FLEXR3D"}, ABT_FLEXR3D_JACOBIANMAP},
      {L"ABT_FLEXR_MCSEG", {"CDrawSet::FLEXRMCSEG"}, ABT_FLEXR_MCSEG},
      {L"ABT_FLEXR_NeckMotionCorrection", {"CDrawSet::FLEXRMotionCorrect4D"}, ABT_FLEXR_NeckMotionCorrection},
  };
}
