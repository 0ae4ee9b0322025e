#pragma once
// "Load DWI study from a folder (BM1)" (DwiStudy.cpp): one document per case from a folder of image
// subfolders (DICOM series or NIfTI parametric maps) and an optional folder of ROI subfolders paired
// by name, saved as "<lower-cased image subfolder name>.twk". Messages read "<function> : <text>".

#include "CString.h"

class CDrawDoc;
class CVol;

namespace twk::batch {

// The command: the two folders (remembered until exit), then BM1_LoadDWIstudy.
bool TW_BM1_LoadDWIstudyCommand();

// The batch over given folders; roiFolder empty: no ROIs. Two image subfolders whose names differ
// only in case would write one document: refused before anything is written, naming both.
bool BM1_LoadDWIstudy(const CString& imageFolder, const CString& roiFolder, bool show);

// One case's document (open, marked modified), or null with its message.
CDrawDoc* FormDocumentFromPair(const CString& imageFolder, const CString& roiFolder, bool align);

// The name made to end in its IVIM parameter token ("IVIM_DSTAR", "IVIM_DP", "IVIM_DT", "IVIM_D",
// "IVIM_FP", "IVIM_F": the first found, case-insensitive, in that order): the name's folder, "\"
// and the token; integer voxels become real ones scaled by the token (F, FP 0.001; DP, DSTAR
// 0.0001; D, DT 0.000001). "Unable to derive a valid DWI parameter name : <name>" without a token.
bool FixParametricMapLayerNameAndValues(CVol* vol);

// The layer resliced onto the reference's grid by the transform of the two volumes' DICOM
// geometry (windowed-sinc interpolation; ROIs thresholded at one half) and given the reference's
// orientation and image positions. Both must have the same dimensions ("Equal dimensions are
// expected").
bool RegisterNiftiLayerDicomCenter(const CVol* reference, CVol* layer);

}  // namespace twk::batch
