// The main-frame rows of the batches over open documents and folders of documents.
#include "AppOptions.h"
#include "BatchDialogs.h"
#include "CommandTable.h"
#include "TextureBatch.h"
#include "DicomFolderBatch.h"
#include "DiffusionBatch.h"
#include "DocDraw.h"
#include "DocumentFolder.h"
#include "DocumentFolderBatches.h"
#include "DocumentRegistration.h"
#include "DwiStudy.h"
#include "FilePickers.h"
#include "FlairSynth.h"
#include "MapFeatureBatch.h"
#include "ModelBatch.h"
#include "NiftiFolderBatch.h"
#include "NoduleBatch.h"
#include "RoiDialogs.h"
#include "SegmentationErrorTable.h"
#include "TwkMem.h"
#include "paths/FilePaths.h"
#include "PetTagCorrection.h"
#include "registration/TaskFileBatch.h"

namespace {

// "Tarnwick folder : Register with ...": every document of a chosen folder opened, then the batch.
void registerFolder(bool (*batch)()) {
  CString folder;
  if (!TW_SpecifyFolder(&folder) || !TWK_LoadAllTwkDocuments(folder)) return;
  batch();
}

// A folder job started while another runs (its progress pumps the menus) is refused.
void whenIdle(bool (*job)()) {
  if (!PR_InWorkProcess()) job();
}

// "Measure Nodule Volume": the folder and results file, the nodule parameters, then the batch.
bool measureNoduleVolumes() {
  CDlgBatchIO dialog;
  if (!dialog.DoModal() || !TW_DlgNodVol()) return false;
  return VA_VolumeNod_BatchProcess(&g_NodVolParms, dialog.inputFolder, dialog.resultsFile);
}

// The wait cursor while the task batch runs, the arrow back on every way out.
class WaitCursor {
 public:
  WaitCursor() { set(true); }
  ~WaitCursor() { set(false); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  static void set(bool wait) {
    if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(wait);
  }
};

// "Transform using Task File": the dialog, then the batch under the wait cursor; its log is shown.
bool transformUsingTaskFile() {
  CDlgTransformBatch dialog;
  if (!dialog.DoModal()) return false;
  VA_TRANSFORMBYFILE record;
  record.interpolation = dialog.interpolation;
  record.downscale = dialog.gaussianDownscale != 0 ? 1 : 0;
  record.threshold = dialog.threshold;
  CString log;
  bool ok = false;
  {
    const WaitCursor cursor;
    ok = VA_TransformBatchWithTaskFile(dialog.rootFolder, dialog.taskFile, &record, &log, true);
  }
  if (!log.IsEmpty()) PR_NotepadExeOpenString(TW_Options().tempFolder, log);
  return ok;
}

// The folder jobs pump events while they run; a command that arrives meanwhile is refused.
template <typename Job>
void unlessBusy(Job job) {
  if (!PR_InWorkProcess()) job();
}

}  // namespace

TW_COMMAND_BINDINGS(batch_operations) {
  TW_RegisterPreset("g_TextrBatchParms", &g_TextrBatchParms);
  TW_RegisterPreset("g_VolSmoothDicomFolder", &twk::batch::g_VolSmoothDicomFolder);
  TW_RegisterPreset("g_TsmNoiseMultiplier", &twk::batch::g_TsmNoiseMultiplier);
  TW_BindOperation("TW_BatchSmoothDicomFolder", [](const TW_COMMAND_CALL& c) {
    unlessBusy([&] { twk::batch::TW_BatchSmoothDicomFolder(c.Int(0)); });
  });
  // The rows pass 1 for the NIfTI files and 0 for the documents.
  TW_BindOperation("TW_ConvertDicomSubfolders", [](const TW_COMMAND_CALL& c) {
    unlessBusy([&] { twk::batch::TW_ConvertDicomSubfolders(!c.Flag(0)); });
  });
  TW_BindOperation("TW_BM1b_ExtractSpecifiedBvaluesDCM", [](const TW_COMMAND_CALL&) {
    unlessBusy([] { twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM(); });
  });
  TW_BindOperation("TW_BM1a_ExtractSpecifiedBvaluesTWK", [](const TW_COMMAND_CALL& c) {
    unlessBusy([&] { twk::batch::TW_BM1a_ExtractSpecifiedBvaluesTWK(c.Flag(0)); });
  });
  TW_BindOperation("BM1_LoadDWIstudy", [](const TW_COMMAND_CALL&) {
    unlessBusy([] { twk::batch::TW_BM1_LoadDWIstudyCommand(); });
  });
  TW_BindOperation("TW_FixDicomTagsPerNIHinstruc", [](const TW_COMMAND_CALL&) {
    unlessBusy([] { twk::batch::TW_FixDicomTagsPerNIHinstruc(); });
  });
  TW_BindOperation("TW_BatchFixDicomTagsPerNIHinstruc", [](const TW_COMMAND_CALL&) {
    unlessBusy([] { twk::batch::TW_BatchFixDicomTagsPerNIHinstruc(); });
  });
  TW_BindOperation("TW_RegisterAllOpenedDocuments", [](const TW_COMMAND_CALL&) {
    registerFolder(&twk::batch::TW_RegisterAllOpenedDocuments);
  });
  TW_BindOperation("TW_RegisterAllOpenedDocumentsWithDICOMtags", [](const TW_COMMAND_CALL&) {
    registerFolder(&twk::batch::TW_RegisterAllOpenedDocumentsWithDICOMtags);
  });
  TW_BindOperation("TW_FLEXR_PerformFolderMoCo", [](const TW_COMMAND_CALL& c) {
    const CString name = c.IsNull(0) ? CString() : c.Text(0);
    twk::batch::TW_FLEXR_PerformFolderMoCo(c.IsNull(0) ? nullptr : (const wchar_t*)name);
  });
  TW_BindOperation("TW_ParmModelBatchTWKfolder", [](const TW_COMMAND_CALL&) { twk::batch::TW_ParmModelBatchTWKfolder(); });
  TW_BindOperation("TW_DlgParmMapBatchFeatureAnalysis", [](const TW_COMMAND_CALL& c) {
    twk::batch::TW_ParmMapBatchFeatureAnalysisOfFolder(c.Flag(0), c.Flag(1), nullptr, nullptr);
  });
  TW_BindOperation("TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI", [](const TW_COMMAND_CALL&) {
    whenIdle([] { return twk::batch::TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI(); });
  });
  TW_BindOperation("TW_TWKfolderUnifyNumTimepointsAndSingleSlice", [](const TW_COMMAND_CALL&) {
    whenIdle(&twk::batch::TW_TWKfolderUnifyNumTimepointsAndSingleSlice);
  });
  // The rows differ only in their default folders, which no option names: every row starts empty.
  TW_BindOperation("TW_ConvertTWKfolderViewToMajorOrientation", [](const TW_COMMAND_CALL&) {
    whenIdle([] { return twk::batch::TW_ConvertTWKfolderViewToMajorOrientation(nullptr, nullptr); });
  });
  TW_BindOperation("TW_SplitTwkDocsToNiiFolders", [](const TW_COMMAND_CALL&) {
    whenIdle(&twk::batch::TW_SplitTwkDocsToNiiFolders);
  });
  TW_BindOperation("TW_CalculateOverUnderSegmentErrorBatch", [](const TW_COMMAND_CALL&) {
    whenIdle([] { return twk::batch::TW_CalculateOverUnderSegmentErrorBatch(); });
  });
  TW_BindOperation("TW_NiftiFolder_UnifyDimAndResol", [](const TW_COMMAND_CALL&) {
    whenIdle(&twk::batch::TW_NiftiFolder_UnifyDimAndResol);
  });
  TW_BindOperation("VA_VolumeNod_BatchProcess", [](const TW_COMMAND_CALL&) { whenIdle(&measureNoduleVolumes); });
  TW_BindOperation("VA_TransformBatchWithTaskFile", [](const TW_COMMAND_CALL&) { whenIdle(&transformUsingTaskFile); });
  // FLAIR synthesis: the default folders are the prompts' empty starting texts.
  TW_BindOperation("TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios", [](const TW_COMMAND_CALL&) {
    CString source, target;
    twk::batch::TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios(false, nullptr, &source, &target, true);
  });
  TW_BindOperation("TW_FLAIRSYNTH_RegisterAndNormalize",
                   [](const TW_COMMAND_CALL&) { twk::batch::TW_FLAIRSYNTH_RegisterAndNormalize(); });
  TW_BindOperation("TW_FLAIRSYNTH_RegisterAndNormalizeBatch", [](const TW_COMMAND_CALL&) {
    CString source, target;
    twk::batch::TW_FLAIRSYNTH_RegisterAndNormalizeBatch(false, &source, &target);
  });
  TW_BindOperation("TW_FLAIRSYNTH_FilterFOVmismatch",
                   [](const TW_COMMAND_CALL&) { twk::batch::TW_FLAIRSYNTH_FilterFOVmismatch(false); });
  TW_BindOperation("TW_FLAIRSYNTH_PollInputFolder",
                   [](const TW_COMMAND_CALL&) { twk::batch::TW_FLAIRSYNTH_PollInputFolder(); });
}
