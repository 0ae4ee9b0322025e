#pragma once
// FLAIR-synthesis data preparation: one brain MR case (T1, T2 and FLAIR NIfTI files, or the T1
// and T2 pair of an inference case) brought onto the T1 grid and intensity-normalised; the batch
// over a folder of trios, the field-of-view filter of normalised trios, the polling service that
// prepares uploaded pairs for inference, the check of DICOM case archives, and the selection of a
// T1/T2/FLAIR trio among a case's DICOM series.
//
// A case is named by its T1 file, whose path without extension ends with "_t1"; its partners are
// "_t2.nii" and "_fl.nii" beside it. The outputs are "<title>.proc.nii" files of 64-bit reals on
// the T1 grid: head voxels divided by the mean T1 signal of a white-matter seed box, 0 outside the
// head, -1 where any registered volume falls outside its field of view.

#include <cstdint>
#include <memory>
#include <vector>

#include "CString.h"
#include "TwkTypes.h"
#include "volume/Frame.h"

class CVol;
class CDlgOpenDicomDir;
struct DICOMREC;
struct VA_FLEXR3D;

namespace twk::batch {

// The registration of one moving volume onto the T1 volume: the moving volume on the T1 grid as a
// new frame, void where it falls outside the moving volume's field of view. The preset is the
// case's FLEXR record, the head mask a 3D ROI volume of the T1 grid.
using FlairSynthRegistration = bool (*)(const VA_FLEXR3D* preset, CVol* moving, CVol* t1, CVol* headMask,
                                        FramePtr* registered, bool show);

// The registration of the preparation: the initial transform from the scanner geometry of both
// volumes, saved as a transform file (kind 2) under the preset's initial-transform name, then
// FLEXR with the head mask as target mask.
bool TW_FLAIRSYNTH_RegisterFlexr(const VA_FLEXR3D* preset, CVol* moving, CVol* t1, CVol* headMask,
                                 FramePtr* registered, bool show);
// The rigid stand-in of the fast tests and benchmarks: the moving volume resliced onto the T1 grid
// by the scanner geometry alone (linear interpolation, void outside).
bool TW_FLAIRSYNTH_RegisterRigid(const VA_FLEXR3D* preset, CVol* moving, CVol* t1, CVol* headMask,
                                 FramePtr* registered, bool show);

// The initial-transform file of the preset: the option "RAW Save3D Folder" + "\DicomTags.vtf", in
// the temporary work folder when that option is empty or not a usable folder.
CString TW_FLAIRSYNTH_InitialTransformPath();
// Zero-fills the record and writes the preparation's FLEXR preset.
void TW_FLAIRSYNTH_InitFlexrPreset(VA_FLEXR3D* record);
// The head mask of a T1 volume (noise threshold at 4 sigma, slice contours filled, salt and
// pepper removed) as a new ROI frame; null on failure or when nothing is head.
FRAME* TW_FLAIRSYNTH_HeadMask(CVol* t1);

// The trio operation: true when the three ".proc.nii" files stand in the output folder. *error is
// "unspecified failure", "WM seed average is zero" or "WM seed is void" on failure. The flag and
// the two first folders are carried for the callers and not used.
bool NormalizeOneCase(bool flag, CString programFolder, CString tempFolder, const wchar_t* t1Path, const wchar_t* t2Path,
                      const wchar_t* flairPath, CString outputFolder, CString* error, bool show,
                      FlairSynthRegistration registration = TW_FLAIRSYNTH_RegisterFlexr);
// The pair operation of the inference service (T1 and T2), with the trio's tests and error texts
// (error may be null); registration and masking show progress.
bool NormalizeOneCaseTwoNiftiFiles(CString programFolder, CString tempFolder, const wchar_t* t1Path,
                                   const wchar_t* t2Path, CString outputFolder, bool flag, CString* error = nullptr,
                                   FlairSynthRegistration registration = TW_FLAIRSYNTH_RegisterFlexr);
// "Register and Normalize Signal of {T2,FLAIR} to T1 (single case)".
bool TW_FLAIRSYNTH_RegisterAndNormalize(FlairSynthRegistration registration = TW_FLAIRSYNTH_RegisterFlexr);

// "Register and Normalize {T1,T2,FLAIR}  Batch": every trio of a NIfTI folder, resumable, the
// failed cases copied into the target's "Reject" folder and logged. The folders are the prompt's
// starting texts.
bool TW_FLAIRSYNTH_RegisterAndNormalizeBatch(bool flag, CString* sourceFolder, CString* targetFolder,
                                             FlairSynthRegistration registration = TW_FLAIRSYNTH_RegisterFlexr);
// Whether the case of the T1 file was processed (its three outputs stand in the target folder) or
// rejected (its three inputs stand in the target's "Reject" folder) before.
bool TW_FLAIRSYNTH_IsCaseDone(CString targetFolder, CString t1Path);
// "Filter FOV mismatch Batch".
bool TW_FLAIRSYNTH_FilterFOVmismatch(bool flag);
// The field-of-view score of a normalised trio: 1 - max(void T2, void FLAIR) / voxels of the T2
// output, the voids being the voxels equal to -1.
bool GetFOVscore(bool flag, const wchar_t* t2Output, const wchar_t* flairOutput, double* score);

// "Run Inference Preprocessing": polls the input folder once a second and prepares each uploaded
// case folder into the output folder. False when the folder prompt is cancelled; true once Esc
// stopped the service. A failed case is reported once and skipped while the service runs.
bool TW_FLAIRSYNTH_PollInputFolder(FlairSynthRegistration registration = TW_FLAIRSYNTH_RegisterFlexr);
// One service case: the case folder's T1 and T2 files normalised into output\<case>_tmp, which is
// then renamed output\<case>; the input case folder is removed on success. error (may be null)
// receives the failure's text.
bool FLAIRsynth_PerformTwoNiftiProcessing(CString programFolder, CString tempFolder, const wchar_t* caseFolder,
                                          CString outputFolder, CString* error = nullptr,
                                          FlairSynthRegistration registration = TW_FLAIRSYNTH_RegisterFlexr);

// "Convert DICOM folders into NIFTI trios {T1,T2,FLAIR}": checks the gzip-compressed tar archives
// of a folder; archives that do not hold exactly one tar file are rejected and logged; the
// extraction of a valid archive is not supported and stops the command. Every archive is checked
// before the target is emptied, so a command that stops leaves the target as it was. Only the
// folders are used.
bool TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios(bool flag, void* frame, CString* sourceFolder, CString* targetFolder,
                                                 bool show);
// The bytes free for files in a folder, as the archive conversion asks before it decompresses an
// archive into the work folder (-1 when unknown). Replaceable, so that a test can stand for a full disk.
extern int64_t (*g_FlairWorkFolderFreeBytes)(const CString& folder);
// Writes the conversion log (target\<source title>.txt), sorted rejects, and shows it.
bool SaveLogFile(const wchar_t* sourceFolder, CString targetFolder, int processed, wchar_t** rejects,
                 int64_t rejectCount);

// Series selection (no menu command calls these).
// Deletes the file of every record whose series description is none of "AX T1", "AX T1 PRE",
// "AX T2", "AX FLAIR" (exact, letter case included).
void TW_FLAIRSYNTH_PruneSeries(DICOMREC** records, int64_t count);
// Loads every series of a wanted description (one volume per series instance UID, slices by
// position) and keeps the suitable ones in *volumes; reasons receives " <reason>" per rejected
// volume. False (nothing kept) when a series does not load.
bool TW_FLAIRSYNTH_LoadSeries(CDlgOpenDicomDir* dialog, const CString* descriptions, int descriptionCount,
                              DICOMREC** records, int64_t recordCount, std::vector<std::unique_ptr<CVol>>* volumes,
                              bool requireFatSat, CString* reasons);
// Picks the volume of C with the largest in-plane size, then those of A and B closest to it (ties
// keep the earlier one). False (outputs null) when any array is empty.
bool TW_FLAIRSYNTH_ChooseTrio(CVol** a, int64_t countA, CVol** b, int64_t countB, CVol** c, int64_t countC,
                              CVol** outA, CVol** outB, CVol** outC);
// Slice spacing below 6 mm, scan options holding "fs" when fat saturation is required, a 3D
// non-ROI volume of several slices; reason receives the first failed test's text.
bool TW_FLAIRSYNTH_IsSuitable(const CVol* vol, bool requireFatSat, CString* reason);
// Writes folder + title + "_t1.nii", "_t2.nii", "_fl.nii" with each volume's geometry.
bool TW_FLAIRSYNTH_SaveTrio(const wchar_t* folder, CString name, const CVol* t1, const CVol* t2, const CVol* flair);

}  // namespace twk::batch
