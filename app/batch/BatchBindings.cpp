// The main-frame rows of the batches over open documents and folders of documents.
#include "CommandTable.h"
#include "DicomFolderBatch.h"
#include "DiffusionBatch.h"
#include "DocumentFolder.h"
#include "DocumentRegistration.h"
#include "DwiStudy.h"
#include "FilePickers.h"
#include "MapFeatureBatch.h"
#include "ModelBatch.h"
#include "PetTagCorrection.h"
#include "TwkMem.h"

namespace {

// "Tarnwick folder : Register with ...": every document of a chosen folder opened, then the batch.
void registerFolder(bool (*batch)()) {
  CString folder;
  if (!TW_SpecifyFolder(&folder) || !TWK_LoadAllTwkDocuments(folder)) return;
  batch();
}

// The folder jobs pump events while they run; a command that arrives meanwhile is refused.
template <typename Job>
void unlessBusy(Job job) {
  if (!PR_InWorkProcess()) job();
}

}  // namespace

TW_COMMAND_BINDINGS(batch_operations) {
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
}
