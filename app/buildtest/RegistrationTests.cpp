// The registration group (the "Fast Registration" row), in its run order: kidney 4D AutoFocus,
// breast-lesion EPI to T1, landmark registration, both again, DTI mosaic, PET 4D to MR 4D,
// AutoFocus from an initial transform, FDG-PET motion correction, the CT lung FLEXR test for the
// landmark-deviation versions 7, 9, 6 and 8, the FLEXR Jacobian map, the FLEXR motion-corrected
// segmentation and the FLEXR neck motion correction. A row without a run is a test whose inputs
// and references are not in the data tree yet: it is NOT AVAILABLE (tests/abt/not_available.txt).
#include <vector>

#include "BuildTestDriver.h"

std::vector<ABT_TEST> ABT_RegistrationTests() {
  return {
      {L"ABT_Kidney4DReg", {"CDrawSet::RegisterAF4D"}, {}},
      {L"ABT_WorkflowBreastLesion", {"CDrawSet::WorkflowBreastLesion_Register_EPItoT1"}, {}},
      {L"ABT_Registration3D_Landmarks", {"CDrawSet::Register3D_WithInitPoints"}, {}},
      {L"ABT_WorkflowBreastLesion again", {"CDrawSet::WorkflowBreastLesion_Register_EPItoT1"}, {}},
      {L"ABT_Registration3D_Landmarks again", {"CDrawSet::Register3D_WithInitPoints"}, {}},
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
