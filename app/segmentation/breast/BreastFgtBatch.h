#pragma once
// The breast FGT folder batches: the FGT batch over five-layer case documents (three integer
// contrasts and the pre-contrast volume, then the breast ROI), the phantom batch over two-layer
// documents (volume and ROI), and the comparison of table thresholds with the automatic valley
// ("Zigalga") and Otsu thresholds. The runners ask about the open documents, run the dialog
// "Breast FTG Batch" on their record and check its folders; the workers open every ".twk" case
// under the source folder (subfolders included, in name order), process it and close it again. The
// open documents close (when the user let them) only once the worker has its cases and its log: a
// runner cancelled or refused before that leaves them open.
// A case whose mask document ("<case>_masks.twk" in the output folder) exists is skipped by the
// FGT batch, so that a stopped run can be resumed.

#include <cstdio>

#include "CString.h"
#include "trace/BreastMR.h"

class CVol;

// "Breast FTG Batch" (CDlgBreastFgtBatch) on the record: its last paths, the flags, the drop lists,
// the air threshold (0 to 10000) and the N3 and BiCal buttons on the dialog's copies of those
// blocks. OK writes everything back; Cancel leaves the record as it was.
bool TW_DlgBreastFgtBatch(VA_BREASTFGTBATCH* record);

// Runners of the menus (true when the worker ran and succeeded).
bool TW_BreastFGTbatch();
bool TW_BreastPhantomFGTbatch();
bool TW_ProcessCompareTableThresholdsToAuto();

// Workers.
bool MR_BreastFgtBatch(VA_BREASTFGTBATCH* record, bool show);
bool MR_BreastPhantomFgtBatch(VA_BREASTFGTBATCH* record, bool show);
bool CompareZigalgaOtsuToTable();

// One case of the comparison: the ROI's slice contours filled, the volume corrected by N3 (the
// record's block of g_BreastFgtBatch) and cleared outside the ROI, the valley and Otsu masks and
// the table mask (the case's threshold in "CaseThrTable.txt" of the source folder), and the
// percentages of their symmetric differences with the table mask; the row, followed by an empty
// line, goes to the log. A table mask without voxels gives "n/a" (the percentages are NaN).
bool TW_CompareCaseThresholds(const wchar_t* caseTitle, CVol* vol, CVol* roi, FILE* log, double* otsuPercent,
                              double* zigalgaPercent);
