// The main frame's DICOM folder commands.
#include "DicomFolderCommands.h"

#include <cwctype>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawSet.h"
#include "FilePickers.h"
#include "ImageOpen.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomFolders.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"

namespace {

// The name, or name_2, name_3, ... when that was taken (case-insensitively); taken then holds it.
CString freeName(const CString& name, std::set<std::wstring>* taken) {
  CString free = name;
  for (unsigned k = 2;; ++k) {
    CString key = free;
    key.MakeLower();
    if (taken->insert(key.wstr()).second) return free;
    free = name + FmtStr(L"_%u", k);
  }
}

// The output name of a file of the source folder: its path below the folder without the extension,
// folders joined by '_'; a name taken already gets "_2", "_3", ...
CString splitName(const CString& source, const CString& file, std::set<std::wstring>* taken) {
  CString folder(source), path(file);
  folder.Replace(L'\\', L'/');
  path.Replace(L'\\', L'/');
  folder.TrimRight(L'/');
  CString relative = path.Left(folder.GetLength() + 1) == folder + L"/" ? path.Mid(folder.GetLength() + 1) : PR_GetFileTitle(path);
  relative = PR_GetFileName(relative);
  relative.Replace(L'/', L'_');
  return freeName(relative, taken);
}

// The stems the files of the folder use: a file "x.dcm" (or "x.ima") takes "x", a frame "x_0001.dcm"
// takes "x" too, so that a new split beside them takes a name of its own and writes over none.
std::set<std::wstring> stemsIn(const CString& folder) {
  std::set<std::wstring> taken;
  for (const CString& file : PR_ListFilesInFolder(folder, nullptr, false, true, false)) {
    CString stem = PR_GetFileTitleName(file);
    stem.MakeLower();
    taken.insert(stem.wstr());
    const int n = stem.GetLength();
    if (n > 5 && stem[n - 5] == L'_' && std::iswdigit(stem[n - 4]) && std::iswdigit(stem[n - 3]) &&
        std::iswdigit(stem[n - 2]) && std::iswdigit(stem[n - 1]))
      taken.insert(stem.Left(n - 5).wstr());
  }
  return taken;
}

}  // namespace

bool TW_DeidentifyDicomFolderCommand() {
  const wchar_t* fn = L"TW_DeidentifyDicomFolderCommand";
  CString source = TW_Options().deidentifySourceFolder, target;
  if (!TW_SpecifyTwoFolders(L"Source", L"Target (empty=overwrite)", &source, &target, false)) return false;
  TW_EditOptions().deidentifySourceFolder = source;
  // One folder under any spelling (a link, "<source>/.") is the source itself: de-identified in place,
  // after its question.
  if (target.IsEmpty() || PR_SameFile(source, target)) {
    if (!twk::askYesNoDefaultNo(FmtStr(L"Files in folder %s will be overwritten. Proceed?", source.GetString())))
      return false;
    return VA_DeidentifyDicomFolder(source, target, true);
  }
  // A copy into the source, or around it, would read or write its own files.
  if (PR_FoldersSameOrNested(source, target)) {
    twk::doc::message(fn, L"Source and Target folders should not lie one inside the other");
    return false;
  }
  // The tree is copied into a folder of the job's own and de-identified from there into the target:
  // only the copied files are de-identified, never files of the user's that lie in the target
  // already. Its patients take numbers no patient folder of the target holds, so that no file there
  // is written over and no folder holds two patients; the target's DICOMDIR, indexing the
  // de-identified files with the others, is the one file written over, after its question.
  const CString dicomdir = PR_JoinPath(target, L"DICOMDIR");
  twk::files::TargetFiles taken(fn, target);
  taken.Overwrite(dicomdir);
  if (!taken.Ask()) return false;
  const twk::files::ScratchFolder work(fn, TW_Options().tempFolder, L"DeidentifyDicomFolder");
  if (!work.Ready() || !VA_DicomTreeToFolders(source, work.Path(), true, true, target)) return false;
  // The copy's own index names the patients: the target's is written anew from the de-identified files.
  // Each patient of the copy takes its folder's name (PAT00001, ...: numbered in the order the patients
  // were found, after those the target holds) as the Patient ID and Name the profile emptied, so that
  // the index lists the copy's patients as the source held them, apart and each whole.
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(twk::pathToNative(PR_JoinPath(work.Path(), L"DICOMDIR"))), ec);
  if (!VA_DeidentifyDicomFolder(work.Path(), target, true, nullptr, true)) return false;
  return VA_WriteDicomDir(target, true);
}

bool TW_DicomTreeToFoldersCommand() {
  const wchar_t* fn = L"TW_DicomTreeToFoldersCommand";
  CString source = TW_Options().dcmLoadFolder, target;
  if (!TW_SpecifyTwoFolders(L"Source Folder", L"Target Folder", &source, &target, true)) return false;
  // Copying a folder into itself would read its own copies.
  if (PR_FoldersSameOrNested(source, target)) {
    twk::doc::message(fn, L"Source and Target folders should not lie one inside the other");
    return false;
  }
  // The patients take new folders beside those there; only the DICOMDIR, indexing them all, is written
  // over, after its question.
  twk::files::TargetFiles taken(fn, target);
  taken.Overwrite(PR_JoinPath(target, L"DICOMDIR"));
  if (!taken.Ask()) return false;
  return VA_DicomTreeToFolders(source, target, true, true);
}

bool TW_DicomFolderTotalPixelSizeCommand() {
  CString folder = TW_Options().dcmLoadFolder;
  if (!TW_SpecifyFolder(&folder)) return false;
  int64_t total = 0, pixels = 0;
  if (!VA_DicomFolderTotalPixSize(folder, &total, &pixels, true)) return false;
  twk::ui().messageBox(FmtStr(L"Total DICOM file size = %I64d\nTotal DICOM Pixel Element file size = %I64d",
                              static_cast<long long>(total), static_cast<long long>(pixels)),
                       L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  return true;
}

bool TW_SplitMultiframeDicomFileCommand(const CString& startFolder) {
  CString folder = startFolder, extension, file;
  int filterIndex = 0;
  if (!TW_GetFilteredLoadName(L"", &folder, &filterIndex, &extension, &file)) return false;
  CString target;
  if (!TW_SpecifyFolder(&target)) return false;
  // The frames take a name no file of the target uses: an earlier split there stays whole.
  std::set<std::wstring> taken = stemsIn(target);
  const CString stem = PR_GetFileTitleName(file);
  const CString name = freeName(stem, &taken);
  // Named as before when the name is free (a single-frame file copied under its own name).
  return TWKDCM_SplitMultiframeFile(file, target, name == stem ? nullptr : name.GetString(), true, true);
}

bool TW_SplitMultiframeDicomFolderCommand() {
  CString source, target;
  if (!TW_SpecifyTwoFolders(L"Source folder", L"Target folder", &source, &target, true)) return false;
  return TW_SplitMultiframeDicomFolder(source, target);
}

bool TW_SplitMultiframeDicomFolder(const CString& source, const CString& target) {
  // Writing the split files among the files it splits would read and write one folder.
  if (PR_FoldersSameOrNested(source, target)) {
    twk::doc::message(L"Split Multiframe DICOM folder", L"Source and Target folders should not lie one inside the other");
    return false;
  }
  const std::vector<CString> files = PR_ListFilesInFolder(source, nullptr, true, false, false);
  const int n = int(files.size());
  // The names of an earlier split in the target are taken: the new files get names of their own.
  std::set<std::wstring> taken = stemsIn(target);
  twk::ProgressGuard progress(L"Split Multi-frame DICOMs", true);
  int done = 0;
  bool stopped = false;
  for (; done < n; ++done) {
    if (!progress.Step(done, n, 1, 98)) {
      stopped = true;
      break;
    }
    const CString name = splitName(source, files[done], &taken);
    if (!TWKDCM_SplitMultiframeFile(files[done], target, name, true, false)) break;
  }
  progress.End();
  const CString failed = done < n ? files[size_t(done)] : CString();
  if (done == n) return true;
  twk::doc::message(L"Split Multiframe DICOM folder",
                    FmtStr(stopped ? L"Stopped by the user before %s: %u of %u files were split"
                                   : L"Unable to split %s: %u of %u files were split",
                           failed.GetString(), unsigned(done), unsigned(n)));
  return false;
}

CDrawDoc* TW_LoadDwiFolderOfNiiImagesCommand() {
  static CString folder;
  if (!TW_SpecifyFolder(&folder)) return nullptr;
  CVol* vol = VA_Load4DvolumeFromDWIfolderOfNIFTIimages(TW_Options().tempFolder, folder, true);
  if (!vol) return nullptr;
  return TW_OpenVolumeDocument(&vol, true, true);
}
