// The kinetic-model batch over a folder of documents, and the folder entry of the map feature
// analysis.
#include "ModelBatch.h"

#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "DocMessages.h"
#include "FilePickers.h"
#include "ImageOpen.h"
#include "MapFeatureBatch.h"
#include "ParametricMaps.h"
#include "TwkMem.h"
#include "paths/FilePaths.h"
#include "UiDetails.h"
#include "paths/StagedFiles.h"

namespace twk::batch {
namespace {

// Keeps "LoadDMDBfromTWK" off while the batch runs and gives it back on every path.
class DynExpLoadOff {
 public:
  DynExpLoadOff() : saved_(TW_Options().loadDmdbFromTwk) {}
  ~DynExpLoadOff() { TW_EditOptions().loadDmdbFromTwk = saved_; }
  DynExpLoadOff(const DynExpLoadOff&) = delete;
  DynExpLoadOff& operator=(const DynExpLoadOff&) = delete;
  void SwitchOff() { TW_EditOptions().loadDmdbFromTwk = 0; }

 private:
  uint8_t saved_;
};

// The batch's steps up to the closing messages; processed counts the files finished. started tells
// whether the batch closed the user's documents (every document open after that is one the batch
// opened).
bool runModelBatch(DynExpLoadOff& option, unsigned* processed, CString* report, bool* started) {
  const wchar_t* fn = L"TW_ParmModelBatchTWKfolder";
  CString folder = TW_Options().currentWorkFolder;
  if (!TW_SpecifyFolder(&folder)) return false;
  const std::vector<CString> paths = PR_ListFilesInFolder(folder, L".twk", false, false, false);
  if (paths.empty()) {
    CString text;
    text.Format(L"Folder %s does not contain TWK documents", (const wchar_t*)folder);
    twk::doc::message(fn, text);
    return false;
  }
  CString question;
  question.Format(L"%u TWK files in %s folder will be overwritten.\nProceed?", unsigned(paths.size()),
                  (const wchar_t*)folder);
  // The documents it rewrites, every one by its name, in the question's details.
  std::vector<CString> names;
  for (const CString& path : paths) names.push_back(PR_GetFileTitle(path));
  if (!twk::askYesNoDefaultNoWithDetails(question, twk::StagedFiles::Listing(names))) return false;
  // The batch closes every open document after each file: documents the user changed close only
  // after the question (No: they stay open and the batch does not run). They close once the first
  // document's dialog has set the mode, so that a batch cancelled there leaves them open.
  if (!TW_MayCloseAllDocumentsBut(nullptr)) return false;
  option.SwitchOff();

  CString collected;
  int mode = 0;
  twk::ProgressGuard progress(L"Batch process parametric model", true);
  for (size_t i = 0; i < paths.size(); ++i) {
    // Esc stops between documents: those written so far stay, the next one is not opened.
    if (!progress.Step(int64_t(i), int64_t(paths.size()))) return false;
    {
      // A document of the user's that shows the first file would refuse its opening: the user let it
      // close and its file is overwritten.
      if (i == 0)
        if (CDrawDoc* shown = TW_FindDocumentByPath(paths[0])) closeDocumentNow(shown);
      const DocumentScope doc(TW_OpenImageDocument(paths[i], i == 0, false));
      CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
      if (!set) return false;
      if (!set->DeleteParamMapLayers()) return false;
      CString text;
      bool ok = false;
      if (i == 0) {
        // The first document: the dialog, whose pressed button sets the mode of every run.
        ok = twk::dynamic::ActivateParametricMapCalculation(*set, -1, nullptr, 7, 0, &text, &mode, true, false, 1);
        if (ok && (mode < 1 || mode > 3)) ok = false;
        if (ok) {
          TW_CloseAllDocumentsBut(doc.get(), false);
          *started = true;
        }
      } else {
        ok = twk::dynamic::ActivateParametricMapCalculation(*set, -1, nullptr, 7, mode, &text, nullptr, true, false, 0);
      }
      // A document is written only after its calculation succeeded.
      if (!ok) return false;
      if (mode == 3) collected += text;
      else if (!doc.get()->Save(paths[i], nullptr, false, true, false)) return false;
      ++*processed;
    }
    TW_CloseAllDocumentsBut(nullptr, false);
  }
  if (mode == 3) {
    PR_NotepadExeOpenString(TW_Options().tempFolder, collected);
    if (report) *report = collected;
  } else {
    CString text;
    text.Format(L"%u files were processed", *processed);
    twk::doc::information(text);
  }
  return true;
}

}  // namespace

bool TW_ParmModelBatchTWKfolder(CString* report) {
  unsigned processed = 0;
  bool ok = false, started = false;
  {
    DynExpLoadOff option;
    ok = runModelBatch(option, &processed, report, &started);
  }
  // Once the batch began only its own documents are open, and every exit closes them. Before that
  // (a cancelled folder or dialog, an empty folder, a refused overwrite) the documents open are the
  // user's, and they stay.
  if (started) TW_CloseAllDocumentsBut(nullptr, false);
  CString text;
  if (ok) text.Format(L"Successfully processed %u files", processed);
  else text = L"TWK batch processing failed";
  twk::doc::information(text);
  return ok;
}

bool TW_ParmMapBatchFeatureAnalysisOfFolder(bool silent, bool realOnly, const wchar_t* folder, CString* result) {
  CString chosen = folder ? folder : L"";
  if (!(silent && folder)) {
    if (chosen.IsEmpty()) chosen = TW_Options().currentWorkFolder;
    if (!TW_SpecifyFolder(&chosen)) return false;
  }
  return TW_DlgParmMapBatchFeatureAnalysis(silent, realOnly, chosen, result);
}

}  // namespace twk::batch
