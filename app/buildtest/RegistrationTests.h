#pragma once
// The registration group's landmark test (the group's list: ABT_RegistrationTests in
// BuildTestDriver.h).
#include <cstdint>
#include <vector>

#include "CString.h"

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
