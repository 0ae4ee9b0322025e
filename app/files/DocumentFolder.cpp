// Opening every document of a folder, the question before a job empties a folder, and the
// checkerboard test volume of the System menu.
#include "DocumentFolder.h"

#include <vector>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "ImageOpen.h"
#include "KineticSetup.h"
#include "Vol.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "io/ImageFiles.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

bool TWK_LoadAllTwkDocuments(const wchar_t* folder) {
  const wchar_t* fn = L"TWK_LoadAllTwkDocuments";
  const std::vector<CString> files = PR_ListFilesInFolder(folder, L"twk", false, false, false);
  const int count = int(files.size());
  if (count < 1) {
    twk::doc::message(fn, L"No TWK files are found");
    return false;
  }
  twk::ProgressGuard progress(L"Load Tarnwick folder", true);
  const TW_USER_OPEN_SCOPE usersOpen;
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    if (!progress.Step(i, count, 1, 98)) {
      ok = false;
      break;
    }
    CDrawDoc* doc = TW_OpenImageDocument(files[i], true, true);
    ok = doc != nullptr;
    if (doc) doc->RedrawAllViews(false);
  }
  return ok;
}

bool TW_MakeCheckerboardVolume() {
  const DIM3D dims{65, 65, 1, 1};
  const FramePtr frame(VA_VolCreateUniform(FRM_INT, dims, VOID_VALUE));
  bool ok = frame && VA_MakeCheckerBoard(frame.get(), true);
  const CString path = PR_JoinPath(TW_Options().currentWorkFolder.IsEmpty() ? TW_Options().tempFolder : TW_Options().currentWorkFolder,
                                   L"CheckerBoard.im");
  if (ok) {
    const SPC spc{1, 1, 1};
    ok = VA_RAW_VolSaveFile(path, frame.get(), -1, &spc, nullptr, nullptr, nullptr, MODALITY_UNKNOWN, 5, L"", nullptr,
                            nullptr, true);
  }
  return ok && TW_OpenImageDocument(path, false, true) != nullptr;
}

namespace twk::files {
namespace {

// The folder's files of the extensions (all when null); true after the refusal's message when one
// of them is the file of an open document, which would stay open without its file.
bool holdsOpenDocumentFile(const wchar_t* fn, const CString& folder, const wchar_t* extensions,
                           std::vector<CString>* files, const std::vector<CString>& subfolders = {}) {
  *files = PR_ListFilesInFolder(folder, extensions, false, false, false);
  for (const CString& subfolder : subfolders)
    if (PR_FolderExists(subfolder, false))
      for (const CString& file : PR_ListFilesInFolder(subfolder, extensions, false, false, false)) files->push_back(file);
  for (const CString& file : *files)
    if (TW_FindDocumentByPath(file)) {
      twk::doc::message(fn, L"Target folder holds the file of an open document : " + file);
      return true;
    }
  return false;
}

}  // namespace

bool RefuseOpenDocumentFiles(const wchar_t* fn, const CString& folder) {
  std::vector<CString> files;
  return !holdsOpenDocumentFile(fn, folder, nullptr, &files);
}

bool MayEmptyFolder(const wchar_t* fn, const CString& folder, const wchar_t* extensions,
                    const std::vector<CString>& subfolders) {
  std::vector<CString> files;
  if (holdsOpenDocumentFile(fn, folder, extensions, &files, subfolders)) return false;
  if (files.empty()) return true;
  const unsigned count = unsigned(files.size());
  return twk::askYesNo(count == 1
                           ? FmtStr(L"1 file in the folder %s will be deleted. Proceed?", (const wchar_t*)folder)
                           : FmtStr(L"%u files in the folder %s will be deleted. Proceed?", count,
                                    (const wchar_t*)folder));
}

}  // namespace twk::files
