// The main-frame rows of the batches over open documents and folders of documents.
#include "CommandTable.h"
#include "DocumentFolder.h"
#include "DocumentRegistration.h"
#include "FilePickers.h"
#include "MapFeatureBatch.h"
#include "ModelBatch.h"

namespace {

// "Tarnwick folder : Register with ...": every document of a chosen folder opened, then the batch.
void registerFolder(bool (*batch)()) {
  CString folder;
  if (!TW_SpecifyFolder(&folder) || !TWK_LoadAllTwkDocuments(folder)) return;
  batch();
}

}  // namespace

TW_COMMAND_BINDINGS(batch_operations) {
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
