#pragma once
// "Breast FGT prepare compound documents": the case documents of the FGT batch assembled from a
// master folder. For every input document "<case>_T1_PRE_FS.twk" under <master>/T1_Pre_FS (CASE is
// the case name upper-cased, 3 to 6 characters), the series of <master>/DICOMS/CASE/t1_pre_non_FS
// is loaded through the DICOM tree dialog, moved to its middle slice, given the vector ROIs of
// <master>/ROIs/CASE_bilateral_vector.vroi; the input document and the subtraction series sub_1 and
// sub_2 are resliced into it by their DICOM tags; the result is cropped to the vector ROI, given
// the layer <master>/ROIs/CASE_bilateral_ROI.im and split into the left and right breast, saved as
// <compound>/CASE_L.twk and CASE_R.twk. A case whose two results exist is skipped; of a case with one
// of them, only the missing one is written (the existing file is kept as it is); a case without
// its t1_pre_non_FS folder is listed among the failed cases shown at the end; any other failure
// ends the run with a message naming the case and the step. The run closes only the documents it
// opened: the user's open documents stay open and unchanged.

#include "CString.h"

// The run over every input document (true when it ended normally). Messages read
// "TW_FGR_CreateCompoundDocument : <text>".
bool TW_FGR_CreateCompoundDocument(const wchar_t* masterFolder, const wchar_t* compoundFolder);

// The menu command: the master folder of the option "FGT master folder" (asked for when it is
// empty, and remembered), its "Compound" subfolder as the output.
bool TW_FGR_CreateCompoundDocumentCommand();
