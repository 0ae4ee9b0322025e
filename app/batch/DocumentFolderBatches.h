#pragma once
// Batch jobs over folders of saved documents that prepare training and evaluation data: documents
// to image and label-map NIfTI pairs, one number of time points and a single slice, one anatomical
// orientation, and one NIfTI folder per document. Each job asks for a source and a target folder
// (refused when they are one folder or one holds the other), runs with progress and shows a summary.
// The first three run without the user's documents: "Some documents about to close are modified.
// Proceed?" is asked where they start, and the documents close only once the job's last question
// and check are past (a job cancelled or refused before leaves them open).

#include "CString.h"

namespace twk::batch {

// Documents of three layers (4D image, "whole breast", "FGT") to "<title>_img.nii" (every time
// point) and "<title>_map.nii" (label map: 1 whole breast, 2 FGT); the summary with one line per
// refused document goes to report (may be null) and to the text viewer.
bool TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI(CString* report = nullptr);
// Every document brought to one number of time points (1 to the largest of the folder) and, when
// answered so, to its middle slice; saved under its own name in the target.
bool TW_TWKfolderUnifyNumTimepointsAndSingleSlice();
// Every document rotated to the orientation asked (0 sagittal, 1 axial, 2 coronal) and saved in the
// target; the prompt is pre-filled with the default folders when they are given.
bool TW_ConvertTWKfolderViewToMajorOrientation(const wchar_t* defaultSource, const wchar_t* defaultTarget,
                                               CString* report = nullptr);
// Every document into "<target>/<title>/Img" and ".../ROI", one NIfTI file per volume layer named
// by the layer (made safe and unique inside the case folder; nothing is overwritten).
bool TW_SplitTwkDocsToNiiFolders();

}  // namespace twk::batch
