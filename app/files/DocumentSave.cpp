// Saving a document: the protected-health-information choice, the save-file dialog, the write into
// memory (de-identified when the user chose so, the open document keeping its records), a temporary
// file beside the target that is read back and compared before it replaces the target, and the
// modified flag cleared only when all of that succeeded. A cancel at any question writes nothing and
// reports nothing; the file of another open document is never written.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "ArrayHelpers.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DeidentifiedRecords.h"
#include "DicomRec.h"
#include "DrawObj.h"
#include "DrawSet.h"
#include "DynExp.h"
#include "FilePickers.h"
#include "KineticSetup.h"
#include "OwnedPtrArray.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "serial/MemFile.h"

namespace {

CDynExp* g_documentDynExp = nullptr;
TW_RECENT_FILE_SINK g_recentFiles;

CString temporaryNameBeside(const CString& target) {
  return target + FmtStr(L".~verify%d", int(::getpid()));
}

// The verification reads the written file like any document, but must not change the application's
// kinetic-model settings while doing so.
class ScopedNoDynExpLoad {
 public:
  ScopedNoDynExpLoad() : saved_(TW_Options().loadDmdbFromTwk) { TW_EditOptions().loadDmdbFromTwk = 0; }
  ~ScopedNoDynExpLoad() { TW_EditOptions().loadDmdbFromTwk = saved_; }

 private:
  uint8_t saved_;
};

// The name the save-file dialog starts with: the title of a document's own file, or for a document
// opened from an image (or made without a file) the image's title with the document extension, so
// that accepting the dialog never names the image itself.
CString initialSaveName(const CDrawDoc& doc) {
  if (doc.HasDocumentPath()) return PR_GetFileTitleName(doc.GetPathName());
  CString title = PR_GetFileTitle(doc.GetPathName());
  if (title.IsEmpty()) title = doc.GetTitle();
  if (title.IsEmpty()) return CString();
  if (PR_GetFileExt(title).CompareNoCase(L"gz") == 0) title = PR_GetFileName(title);
  return PR_GetFileName(title) + L".twk";
}

// Another document with a window whose file the path names, under any spelling. A document read
// without a window (a job's, a check's) is the job's own, and passed over.
CDrawDoc* shownDocumentOfFile(const CString& path, const CDrawDoc* self) {
  for (CDrawDoc* doc : TW_GetAllDocuments())
    if (doc != self && !doc->Views().empty() &&
        (doc->GetPathName().Compare(path) == 0 || PR_SameFile(doc->GetPathName(), path)))
      return doc;
  return nullptr;
}

}  // namespace

CDynExp* TW_DocumentDynExp() {
  if (g_documentDynExp) return g_documentDynExp;
  static const std::unique_ptr<CDynExp> own = std::make_unique<CDynExp>();
  return own.get();
}

void TW_SetDocumentDynExp(CDynExp* dynExp) {
  g_documentDynExp = dynExp;
  // New documents start with the set-up of the application's host.
  TW_SetDynExpBlockSource(dynExp ? &twk::files::currentSetupBlock : nullptr);
}

void TW_SetRecentFileSink(TW_RECENT_FILE_SINK sink) { g_recentFiles = std::move(sink); }

void TW_AddToRecentFiles(const CString& path) {
  if (g_recentFiles) g_recentFiles(path);
}

bool TW_CheckTempFolder() {
  const CString folder = TW_Options().tempFolder;
  if (!folder.IsEmpty() && PR_UsableFolder(folder, false)) return true;
  twk::ui().messageBox(FmtStr(L"Current Tarnwick temporary folder %s is not usable.\nPlease set temporary folder to an "
                              L"accessible folder",
                              folder.GetString()),
                       L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  return false;
}

void TW_InstallDocumentFileServices() {
  // The close and exit questions save the document with the view the user works in, so that the
  // file keeps that view's slice and plane.
  TW_DocumentHooks().saveDocument = [](CDrawDoc* doc) {
    return doc && doc->Save(nullptr, doc->GetActiveOrFirstView(), true, true, true);
  };
}

bool CDrawDoc::Save(const wchar_t* path, CDrawView* view, bool askName, bool setPathName, bool showMessages,
                    bool* cancelled) {
  if (cancelled) *cancelled = false;
  twk::OwnedPtrArray<CString, int> phi;
  MFILE* mf = nullptr;
  CString temporary;
  std::optional<twk::ProgressGuard> checking;
  // While a de-identified file is written, every volume layer holds de-identified copies of its
  // DICOM records; the document's own come back when the scope ends, on every way out.
  std::optional<twk::doc::DeidentifiedRecords> deidentified;
  auto cleanUp = [&]() {
    checking.reset();
    deidentified.reset();
    PR_MemFileClose(&mf);
    phi.Reset();
    if (!temporary.IsEmpty()) std::remove(twk::pathToNative(temporary).c_str());
  };
  auto fail = [&]() {
    cleanUp();
    if (showMessages) PR_ShowStop(L"TWK file save failed");
    return false;
  };
  // The user stopped the save at a question: nothing was written and nothing is reported.
  auto cancel = [&]() {
    if (cancelled) *cancelled = true;
    cleanUp();
    return false;
  };

  // A quick save needs a document path of its own; a caller that gives a name does not. A document
  // opened from an image has none: from a view the quick save becomes "Save As"; a caller without a
  // view (a workflow, where no dialog may appear) gets the message.
  const bool quickSave = !path && !askName;
  if (quickSave && !HasDocumentPath()) {
    if (!view) {
      twk::doc::message(L"CDrawDoc::Save", CString(L"QuickSave name does not exist") + L" : " + GetDocumentPath());
      return fail();
    }
    askName = true;
    setPathName = true;
  }
  if (!TW_CheckTempFolder()) return fail();
  CString target = path ? CString(path) : !askName ? GetPathName() : initialSaveName(*this);
  // Only a Tarnwick document may be replaced: never an image, a text or any other file; and never
  // the file of another open document, whose window would go on showing what the file no longer
  // holds (its next save would then drop this one).
  auto refuseTarget = [&]() {
    if (CDrawDoc* other = shownDocumentOfFile(target, this)) {
      twk::doc::message(L"CDrawDoc::Save", target + L" is the file of the open document " + other->GetTitle() +
                                               L": not overwritten. Close that document first, or choose another name.");
      return true;
    }
    if (!PR_FileExists(target) || TW_IsTarnwickDocumentFile(target)) return false;
    twk::doc::message(L"CDrawDoc::Save", target + L" is not a Tarnwick document: not overwritten");
    return true;
  };

  // The file the user de-identified stays so: its quick saves leave the information out as well.
  bool deidentify = quickSave && writesDeidentified_;
  if (askName) {
    CDrawSet* set = GetActiveSet();
    // Every volume set's records (a failure has said why: no save).
    if (set && !set->ExtractDocumentPHIrecords(phi.Items(), phi.CountPtr())) return fail();
    deidentify = false;
    if (phi.Count() > 0) {
      std::vector<const wchar_t*> lines;
      for (int i = 0; i < phi.Count(); ++i) lines.push_back(phi[i]->GetString());
      const int choice = TW_ThreeButtonMsgBox(L"Protected Health Info is present", lines.data(), phi.Count(),
                                              L"Deidentify and Save", L"Save", L"Cancel");
      if (choice == 2) return cancel();
      deidentify = choice == 0;
    }
    // The information is removed once a file is chosen, and only from what is written.
    if (!TW_GetFileSaveName(TW_FILTER_DOCUMENT, &TW_EditOptions().twkSaveFolder, &TW_EditOptions().twkSaveFilterInx,
                            &TW_EditOptions().twkSaveExt, &target))
      return cancel();
  }
  if (refuseTarget()) return fail();

  // The written file: the target, or the file a symbolic link names, so that the link stays.
  CString written = target;
  {
    std::error_code error;
    const std::filesystem::path native = twk::pathToNative(target);
    if (std::filesystem::is_symlink(native, error)) {
      const std::filesystem::path resolved = std::filesystem::canonical(native, error);
      if (!error) written = CString::fromUtf8(resolved.string());
    }
  }

  if (deidentify) {
    deidentified.emplace(*this);
    bool stopped = false;
    if (!deidentified->Apply(L"CDrawDoc::Save", showMessages, &stopped)) return stopped ? cancel() : fail();
  }
  mf = WriteToMemFile(view, showMessages);
  if (!mf) return fail();
  // The bytes go to a file beside the target; only a file that reads back as what was meant to be
  // written replaces the target, so a failed save keeps the last good file.
  temporary = temporaryNameBeside(written);
  // The bytes go to a temporary file, but a failure names the file the user chose.
  CString writeFailure;
  if (!twk::saveMemFile(mf, temporary, 0, target, &writeFailure)) {
    if (showMessages) twk::showNamedError(L"PR_MemFileSaveToFile", writeFailure);
    return fail();
  }
  checking.emplace(L"Checking file content consistency", showMessages);

  std::unique_ptr<CDrawDoc> check(new CDrawDoc);
  bool loaded = false;
  {
    ScopedNoDynExpLoad keepSettings;
    loaded = check->Load(temporary, false);
  }
  if (!loaded) {
    check.reset();
    twk::doc::information(FmtStr(L"Failed to load document : %s", target.GetString()));
    twk::doc::message(L"CDrawDoc::Save", L"Loading Check document failed");
    return fail();
  }
  // Compared while the de-identified records are in place: the file must hold what was meant to be
  // written.
  bool identical = false;
  if (!TW_DocumentsIdentical(this, check.get(), &identical) || !identical) {
    twk::doc::message(L"CDrawDoc::Save", L"Verify saved document failed");
    return fail();
  }
  checking.reset();
  check.reset();
  // The document's own records are back before anything else can look at them.
  deidentified.reset();
  bool equal = false;
  if (!PR_MemFileCompareToFile(mf, temporary, 0, &equal, showMessages) || !equal) {
    twk::doc::message(L"CDrawDoc::Save", L"Save failed : MemFile differs from the saved file");
    return fail();
  }
  // Checked again at the last moment: the target may have changed while the document was written.
  if (refuseTarget()) return fail();
  if (std::rename(twk::pathToNative(temporary).c_str(), twk::pathToNative(written).c_str()) != 0) {
    twk::doc::message(L"CDrawDoc::Save",
                      CString(L"Unable to replace file ") + target + L" : " + CString(std::strerror(errno)));
    return fail();
  }
  temporary.Empty();
  SetModifiedFlag(false);
  twk::files::setupSaved(*this);
  if (setPathName) {
    SetPathName(target);
    writesDeidentified_ = deidentify;
    // The windows show the new name (the title of a document is its file's name).
    SetTitle(PR_GetFileTitle(target));
    if (const auto& retitled = TW_DocumentHooks().retitled) retitled(this);
    TW_AddToRecentFiles(target);
  }
  cleanUp();
  return true;
}
