#pragma once
// The white-matter lesion batches over folders of cases: one DICOM case folder per subfolder of the
// source ("DICOM Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement") and saved
// documents (".twk", "TWK Folder : ..."). Each case is segmented with the lesion record
// g_WmlVentrSeg through the brain library, saved as "<case ID>.twk" in the target folder, and
// reported as one tab-separated row shown in the text viewer.
#include "CString.h"
#include "Gyrelab.h"
#include "roi/RoiStatistics.h"

class CDrawDoc;

// The commands: the two folders (they must exist, differ and not lie inside each other), the lesion
// dialog on g_WmlVentrSeg (MPRAGE controls enabled), the cases of the source (none: said, and the
// batch ends), the question "All files in <target> will be deleted.\nProceed?" before the target
// folder is emptied, then every case. True when the batch ran to its end.
bool TW_WMLBatchFromDicomFolder();
bool TW_WMLBatchFromTwkFolder();

// One DICOM case folder: the FLAIR images in the folder itself or in its one subfolder, or FLAIR
// and MPRAGE in its two subfolders (told apart by "FLAIR" and "MPR" in the folder names, ignoring
// case). Returns a new document around the FLAIR with the layers "WML_thr_<threshold>" and, where
// the library returned them, "registered MPRAGE", "gray matter", "lateral ventricle" and "white
// matter" (the last active), or null with the reason in status. whiteMatter receives the library's
// white-matter statistics and threshold the lesion threshold.
CDrawDoc* ProcessWMLfromDicomFolder(const VA_WMLVENTRSEG* record, const CString& caseFolder,
                                    VA_ROIINFO* whiteMatter, double* threshold, CString* status);

// One saved document: the first layer of its active set is the FLAIR (no MPRAGE); the result
// layers are added to the document. True on success ("ok" in status), else the reason.
bool ProcessTWKdocument(const VA_WMLVENTRSEG* record, CDrawDoc* doc, VA_ROIINFO* whiteMatter, double* threshold,
                        CString* status);

// Replaces text with the parameter block of the record and the column header ("WMLthr_n3" as the
// fifth column with nonuniformity correction on, else "WMLthr").
void TW_WMLBatchLogHeader(CString* text, const VA_WMLVENTRSEG* record);

// Appends one row: without a document the case ID and the status in the last column; with one the
// lesion volume (cm3) and mean FLAIR signal in the first layer named "WML", the threshold, the
// white-matter signal, the seconds and the status ("ok" when empty). A document without a lesion
// layer, or with an empty one, keeps its row with empty measure columns.
void TW_WMLBatchLogRow(CString* text, const CString& caseId, CDrawDoc* doc, const VA_ROIINFO* whiteMatter,
                       double threshold, double seconds, const CString& status);
