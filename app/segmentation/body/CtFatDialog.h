#pragma once
// The CT fat-mask records of the program and their dialog "CT Fat Segmentation" (CDlgWholeFatCT):
// the abdominal record (the "CT Abdominal Segmentation" commands; preset g_CtFatSegParms) and the
// lung-workflow record (the chest-wall fat and muscle of "Segment Lung Muscle and Fat"). Both keep
// the last confirmed values until the program exits.
#include "roi/CtFat.h"

extern VA_CTFATMASKPARM g_CtFatSegParms;
extern VA_CTFATMASKPARM g_CtFatLungParms;

// The defaults of both records (the program's defaults step).
void TW_InitWholeFatCTDefaults();

// "CT Fat Segmentation" on the record: five groups ("Whole fat and muscle segmentation", "Abdomen
// cropping", "SFAT\VFAT separation", "Muscle and IMAT", "Display measurement"); integers for the
// fat limits, bone low, lung high and hole removal, reals for the rest, the muscle limits edited
// as reals and stored truncated toward zero, flags stored as 0 or 1, no range checks. OK writes
// every edited field back; Cancel keeps the record, except what the "BodyMask Parameters" button
// wrote at once. Silent: the stored values pass through the dialog's OK without user input.
bool TW_DlgWholeFatCT(bool silent, VA_CTFATMASKPARM& record);

// "BodyMask Parameters": the body-mask prompt "Detect Body Mask" on the record's body block; on OK
// the radius, threshold and peel/grow are written into the record at once and the peel/grow is
// copied into the block's second peel/grow field.
bool TW_AskBodyMaskParms(VA_CTFATMASKPARM* record);
