#pragma once
// The records of the kidney workflows and their dialogs: the arterial-phase segmentation
// ("Kidney Segmentation from Arterial Phase"), the two dynamic-segmentation records of the cortex
// and medulla splits, and the two-phase workflow's profile ("ZEDEROvirova Profile"). The records
// live for the whole run of the program and keep the values their dialogs last accepted.

#include "renal/KidneyRecords.h"

// The record of the arterial-phase view commands (the rows' @g_KidneyFAPParms), set by
// VA_SetDefault_SegmentKidneyFAP.
extern VA_KIDNEYSEGFAP g_KidneySegFAP;
// The automatic split (preset 1) and the curve-clustering split (preset 2) of the kidney.
extern VA_SEGMENTDYN g_SegmentDynKidneyAuto;
extern VA_SEGMENTDYN g_SegmentDynParms;
// The rerun of the split on one tissue's ROI (KidneyDCE_AdjustSegmentation; preset 3).
extern VA_SEGMENTDYN g_SegmentDynAdjustParms;

// The two-phase workflow's profile. Only the flag is used: whether the cortex and medulla split of
// the arterial phase shows its preprocessing dialog first. The other two values have no effect.
struct TW_PALVENPROFILE {
  bool invokeDialog = true;
  double reserved1 = 0.4;
  int reserved2 = 250;
};
extern TW_PALVENPROFILE g_PalvenProfile;

// "Kidney Segmentation from Arterial Phase" on the record: two-mode (silent: the stored values pass
// through the dialog's checks at once). The mode is the segmentation's (1 the seed box, 2 MIP
// AutoBound); both show the same fields. True when the values were accepted and written back.
bool TW_DlgKidneySegFAP(VA_KIDNEYSEGFAP* params, bool silent, int mode);

// "ZEDEROvirova Profile": "Invoke dialog", "Parameters" (the preprocessing dialog of the split on
// g_SplitThrParms, at once) and "Load" and "Save", which do nothing. OK stores the flag.
bool TW_DlgPALVENxpProfile();
