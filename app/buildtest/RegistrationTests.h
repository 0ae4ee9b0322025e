#pragma once
// The registration group's tests (the group's list: ABT_RegistrationTests in BuildTestDriver.h):
// landmark registration, AutoFocus from an initial transform, kidney 4D motion correction, the DTI
// mosaic, the workflow registrations (breast-lesion EPI, PET 4D to MR, FDG motion correction) and
// the four FLEXR tests (FlexrTests.cpp). Each takes the data root by value, appends its failures
// and returns false only when a step could not run; every document it opened is closed at its end.
#include <cstdint>
#include <vector>

#include "CString.h"
#include "registration/AutoFocus.h"
#include "registration/Flexr.h"

// One landmark-registration setting: transform kind (VA_TRANSFORM), interpolation (VA_INTERP) and
// polynomial degree (0 for the matrix kinds).
struct ABT_LANDMARK_SETTING {
  int transform = 1;
  int interpolation = 0;
  int degree = 0;
};

// The 15 settings of the prostate pair in run order: rigid, affine, then polynomial (degrees 1, 2,
// 3 within each interpolation), each over the interpolations nearest, trilinear, windowed sinc 2.
std::vector<ABT_LANDMARK_SETTING> ABT_ProstateLandmarkSettings();
// "Prostate_UStoMRI_<transform>_<interpolation>[_polydeg<d>]_build115.im".
CString ABT_LandmarkStandardName(const ABT_LANDMARK_SETTING& setting);

// The ultrasound of a prostate onto its MRI over the 15 settings, three monkey landmarks and a PET
// onto an MPRAGE, each result against its stored standard volume (no voxel may differ). The landmark
// options are put back when it ends, however it ends; a step that cannot run (an input or landmark
// file that does not load, landmarks that do not pair, a result that is not integer, with the box
// "ABT_Registration3D_Landmarks : Unexpected resulting volume type in Landmark Registration") gives
// the test's own entry and false.
bool ABT_Registration3D_Landmarks(CString root, CString* failureList, uint32_t* failureCount);

// AutoFocus 3D from the knee landmark transform file, with mutual information and its normalised
// form; each result (the target set's third layer, integer voxels) against
// "FemorInitTrf_<measure>_Buid115.im". False, without an entry of its own, when a step cannot run,
// when the registration leaves other than three layers in the target set or a result that is not
// integer.
bool ABT_RegWithInitTransform(CString root, CString* failureList, uint32_t* failureCount);
// AutoFocus 4D motion correction of a kidney study within its ROI (normalised gradient field+),
// the set against the study's document in "Results/".
bool ABT_Kidney4DReg(CString root, CString* failureList, uint32_t* failureCount);
// In-slice motion correction of a DTI mosaic (its ROI's contours filled first), saved, reopened,
// exported to DICOM and imported again; the import against "DtiMosaicRegResult.twk".
bool ABT_MosaicReg(CString root, CString* failureList, uint32_t* failureCount);
// The breast-lesion workflow's EPI series onto the T1 anatomy within the lesion ROI, the workflow's
// AutoFocus record holding the test's preset for the run (put back afterwards); the anatomy set
// against "EPI-Anat_reg.twk". The registration's questions (one transform for every b-value, from
// the current one) are answered by the test.
bool ABT_WorkflowBreastLesion(CString root, CString* failureList, uint32_t* failureCount);
// A 4D PET and an MR study of one head onto one grid (signal mode: the MR onto the PET frame
// within the PET brain mask; silent); the two result documents against "PET_reg.twk" and
// "MR_reg.twk".
bool ABT_RegisterPET4DtoMR4D_NoROIs(CString root, CString* failureList, uint32_t* failureCount);
// FDG PET motion correction within the brain mask, the set against "FDG_moco_test.twk".
bool ABT_FDG_MOCO(CString root, CString* failureList, uint32_t* failureCount);

// FLEXR of a head onto itself under a smooth warp with its Jacobian map ("Reg volume" and
// "Jacobian map" added to the target set), against "HeadFlexrRegistration.twk" (1e-10). Exactly
// two documents must be open after it opened its pair: otherwise the box "ABT_FLEXR3D_Jacobian :
// Exactly two open documents are required", its entry and false.
bool ABT_FLEXR3D_JACOBIANMAP(CString root, CString* failureList, uint32_t* failureCount);
// FLEXR of a lung CT at expiration onto inspiration with the preset of the version (6, 7, 8 or 9):
// the landmark deviation of the flow field written to "LandmarkDeviation_v<version>.txt" and
// compared with "CmpLandmarkDeviation_v<version>.txt", then the target set with "Reg volume"
// against "CTlungReg_v<version>.twk". Landmark lists of unequal length stop it before any
// registration ("ABT_FLEXR3D_CTLUNG : Same number of manual landmarks is expected in both
// documents"); a third open document too ("... : Exactly two open documents are required").
bool ABT_FLEXR3D_CTLUNG(int version, CString root, CString* failureList, uint32_t* failureCount);
// The right lung of the view's time point of a breathing 4D MR carried to every time point
// ("<volume>_MCSEG"), the set against "LungMRI4D_Result.twk".
bool ABT_FLEXR_MCSEG(CString root, CString* failureList, uint32_t* failureCount);
// FLEXR 4D motion correction of a neck DCE-MRI series without its dialog ("<volume>_MC"), the set
// against "NeckDCE_Result.twk".
bool ABT_FLEXR_NeckMotionCorrection(CString root, CString* failureList, uint32_t* failureCount);

// The tests' registration presets, as the tests hand them to the features (the fields a test
// leaves hold the record's start values); the benchmark registers with them directly.
VA_AF3D ABT_InitialTransformPreset(const CString& transformFile);  // the measure is set per run
VA_AF4D ABT_Kidney4DPreset();
VA_AF4D ABT_MosaicPreset();
void ABT_SetBreastLesionPreset(VA_AF3D& record);  // the breast-lesion workflow's record
VA_AF3D ABT_PetMrPreset();
VA_AF4D ABT_FdgPreset();
VA_FLEXR3D ABT_FlexrJacobianPreset();
VA_FLEXR3D ABT_FlexrLungPreset(int version);  // 6 to 9
VA_FLEXR3D ABT_FlexrMcsegPreset();
VA_FLEXRMC ABT_FlexrNeckPreset();
