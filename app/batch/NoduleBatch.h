#pragma once
// The nodule-volume batch: "Measure Nodule Volume" over a folder of documents.

#include "CString.h"

struct VA_VOLNODEPARM;

// Every ".twk" document of the folder (not below), loaded without a view: its signal volume and
// nodule ROI taken by the operand rules of the single "Measure Nodule Volume" command (one 3D
// non-ROI volume, one ROI), measured by VA_VolNod_Basic with the record. The results file gets a
// header line ("File" and the single command's clipboard header) and one tab-separated row per
// document: its file title, then the single command's clipboard values. A document that does not
// open or cannot be measured stops the batch with a message naming it; nothing is written then.
// table (may be null) receives the text written.
bool VA_VolumeNod_BatchProcess(const VA_VOLNODEPARM* record, const wchar_t* inputFolder, const wchar_t* resultsFile,
                               CString* table = nullptr);
