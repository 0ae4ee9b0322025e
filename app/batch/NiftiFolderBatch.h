#pragma once
// A folder of NIfTI files brought to common dimensions and resolution (the survey and the
// resampling are the imaging core's: registration/NiftiReformat.h).

namespace twk::batch {

// Asks for the folders, the number of time points (1 to the largest, or the tokens 0: keep each
// file's own, 1000: one time point, the mean), the N x N fitting or the resolution, confirms the
// grid and writes the files into the target.
bool TW_NiftiFolder_UnifyDimAndResol();

}  // namespace twk::batch
