#pragma once
// "CT Brain Atrophy Batch Analysis" (Applications > CT): from a folder of DICOM files the CT studies
// of each patient are picked (TW_ExtractDICOMfilesCT), and for each study the intracranial cavity
// (ICC, EdgeWave growth) and the cerebrospinal fluid (CSF, ICC under a threshold) are segmented and
// one tab-separated log line written with the volumes and mean Hounsfield values of ICC, CSF and
// brain (ICC XOR CSF); optionally each study is saved with its masks "Icc" and "Csf".
//
// CT studies are loaded as the DICOM loader offers them: integer voxels = Hounsfield units + 1024,
// so the record's signal values (ICC 500 to 1150, CSF below 1040) are stored values.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "CString.h"

class CVol;
struct FRAME;

#pragma pack(push, 1)
struct CT_ATROPHYPARMS {
  wchar_t sourceFolder[2048];     // "Source folder" (empty until chosen)
  uint8_t severalStudies;         // "Patient should have several Studies separated by at least"
  uint32_t separationMonths;      // 0..1000
  uint8_t sliceFilter;            // "Volume should contain between"
  uint32_t minSlices, maxSlices;  // 1..10000
  uint8_t mode3D;                 // "3D mode"
  uint32_t iccLow, iccHigh;       // 0..100000, stored values
  double iccPeel, iccGrow;        // mm, 0..100
  double icc2DPeel;               // mm, 0..100
  uint32_t csfThreshold;          // 0..100000, stored value
  uint8_t outputMasks;            // "Output masks"
  wchar_t maskFolder[2048];       // empty: the temporary work folder
  wchar_t outputLog[2048];        // empty path: no log; starts as "OutLog.txt" in the temporary work folder
};
#pragma pack(pop)

// The batch record, kept between runs until the program exits.
extern CT_ATROPHYPARMS g_CtAtrophyParms;
// The defaults: no source, several studies off (12 months), slices 20 to 360 on, 3D, ICC 500 to
// 1150, peel 6 mm, grow 7 mm, 2D peel 0.5 mm, CSF threshold 1040, masks on, mask folder and log
// empty (filled from the temporary work folder when the runner starts).
void TW_InitCtAtrophyDefaults(CT_ATROPHYPARMS* record);

// "CT Brain Atrophy Batch Analysis" (CDlgOstrel) on the record. With enable false the source,
// mask-folder and log fields with their Browse buttons, the several-studies check, the months and
// minimum-slices fields and the output-masks check are disabled. OK writes the values back.
bool TW_RunCtAtrophyDialog(CT_ATROPHYPARMS* record, bool enable);

// The command: the question about modified open documents (a kept one stops the command), the
// dialog, the folder checks, the question before a log file of that name is written over (No ends
// it), then the documents closed, the study lists into a folder of the job's own made fresh in the
// temporary work folder ("TempFileRef", or "TempFileRef_2", ...), the batch; that folder is removed
// on every path. A case's masks go beside a mask document of that name ("<name>_masks_2.twk", ...).
// True when the batch ran
// and every study succeeded.
bool TW_DlgOstrel();

// Every list file (".txt") of the folder, in order; the log (when a path is set) created anew with
// its header; the summary box at the end. True when every study succeeded.
bool CT_BrainAtrophyBatch(const CString& folder);
// The batch's summary text: status, volumes, seconds, the growth of the allocated bytes (a
// shrinking total shows 0), the peak total and the largest block.
CString CT_BrainAtrophySummary(const wchar_t* status, unsigned volumes, double seconds, int64_t growth, uint64_t peak,
                               uint64_t largest);

// One study of a list file (one DICOM path a line): loaded, segmented, its log line written, its
// masks saved; the document is closed in every case.
bool CT_BrainAtrophyProcess(FILE* log, const CString& tempFolder, unsigned index, const CString& listPath,
                            long startClock, unsigned number, unsigned count);

// The ICC (EdgeWave, then deflated in-plane by the 2D peel) and CSF (ICC AND voxels below the CSF
// threshold) of the volume; both new ROI frames for the caller. False (nothing returned) when the
// in-plane voxel sizes differ by more than 0.01 mm or a step fails.
bool SegmentAtrophyMasks(CVol* vol, FRAME** icc, FRAME** csf, bool show);

// One log line of the volume's study; the six measure fields stay empty when a region is empty.
bool OutputLogLine(FILE* log, CVol* vol, const FRAME* icc, const FRAME* csf);

// The study's name from its first DICOM header: "<patient ID>_<study date>_<series number>_<series
// description>" (the description left out when empty). False without a DICOM header, patient ID or
// study date.
bool CVol_GetDicomBasedName(const CVol* vol, CString* name);

// The list of DICOM paths of a list file: whole lines, CR and LF stripped, empty lines skipped.
bool CT_ReadStudyList(const CString& listPath, std::vector<CString>* paths);
