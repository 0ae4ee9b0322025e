#pragma once
// The kinetic-model batch over a folder of documents (ModelBatch.cpp).

class CString;

namespace twk::batch {

// Runs the parametric-map calculation on every ".twk" document of a chosen folder: the dialog on
// the first document (its old parameter maps removed first), the same calculation silently on
// every further one. With map outputs (modes 1, 2) each document is saved over itself after its
// calculation succeeded; with the single-curve text output (mode 3) no file is written and the
// texts of all documents are gathered into one report (shown in the text viewer; written to report
// when given). The option "LoadDMDBfromTWK" is off during the batch and restored on every path.
// The user's open documents (modified ones after their question) close once the first document's
// dialog has set the mode, and the batch's own documents on every exit; a batch that ends before
// that dialog is confirmed leaves the user's documents open. True when every file was processed.
bool TW_ParmModelBatchTWKfolder(CString* report = nullptr);

// The map feature analysis of a folder's documents: unless silent with a folder, the folder is
// asked first (starting from the one of the feature-analysis record); then the analysis dialog
// runs with silent and realOnly. Its result.
bool TW_ParmMapBatchFeatureAnalysisOfFolder(bool silent, bool realOnly, const wchar_t* folder, CString* result);

}  // namespace twk::batch
