#pragma once
// The FLEXR parameter dialogs over their records: "FLEXR3D Deformable Registration"
// (CDlgFLEXR3D, VA_FLEXR3D), "FLEXR  Motion Correction" (CDlgFLEXRMC, VA_FLEXRMC) and "FLEXR ROI
// Morph" (CDlgFlexrMorph, VA_FLEXRMORPH), with their runners. The record changes only on an
// accepted OK; Cancel, a refused OK, a refused opening or a silent run whose values fail a check
// leave it as it was.
//
// The 3D and MC dialogs refuse to open ("<class>::OnInitDialog : Invalid Regularization precision")
// on a precision other than 32 or 64, and on a measure code the list does not hold (with
// VA_FLEXR_SetMeasure's message). They grey the fields of the measures not selected and the fields
// of unchecked keypoint kinds. OK with "Self Similarity Context (SSC)" and "Features" off asks
// whether to proceed; No keeps the dialog open. File names hold at most 511 characters: a longer
// one is refused, never cut.

#include "registration/Flexr.h"

class CVol;

// The 3D dialog; the four operands may be null ("From DICOM" is offered with both the source and
// the target; "Operands Info" names the four layers). Silent: the stored values pass through the
// dialog's checks without user input. True when the values were accepted and written back.
bool TW_DlgFLEXR3D(VA_FLEXR3D* record, CVol* source, CVol* sourceRoi, CVol* target, CVol* targetRoi, bool silent);

// The MC dialog (modal); the target ROI (may be null) is named in "Target ROI: %s".
bool TW_DlgFLEXRMC(VA_FLEXRMC* record, CVol* targetRoi);

// The ROI morph dialog (modal): morph radius, morph grid, output baseline.
bool TW_DlgFlexrMorph(VA_FLEXRMORPH* record);
