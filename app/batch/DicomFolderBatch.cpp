// Jobs over trees of DICOM series: smoothing and temporal-shape-means denoising written back as
// DICOM, conversion into NIfTI files or documents, and the helpers that load one DICOM folder.
#include "DicomFolderBatch.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "Clock.h"
#include "DicomLoad.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FilterDialogs.h"
#include "ImageOpen.h"
#include "OpenDicomDir.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomTree.h"
#include "filters/Denoise.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

namespace twk::batch {

VA_VOLSMOOTH g_VolSmoothDicomFolder;
double g_TsmNoiseMultiplier = 1.0;

namespace {

namespace fs = std::filesystem;

// True after "<fn> : Dicom images are not present : <source>" when no series folder was found: a
// job without series says so before it asks or removes anything.
bool noSeriesFolders(const wchar_t* fn, const std::vector<CString>& folders, const CString& source) {
  if (!folders.empty()) return false;
  twk::doc::message(fn, CString(L"Dicom images are not present : ") + source);
  return true;
}

// The documents open now.
std::set<CDrawDoc*> openDocuments() {
  const std::vector<CDrawDoc*> all = TW_GetAllDocuments();
  return std::set<CDrawDoc*>(all.begin(), all.end());
}

// The documents open now that were not open before, in opening order.
std::vector<CDrawDoc*> documentsOpenedSince(const std::set<CDrawDoc*>& before) {
  std::vector<CDrawDoc*> opened;
  for (CDrawDoc* doc : TW_GetAllDocuments())
    if (!before.count(doc)) opened.push_back(doc);
  return opened;
}

// Takes the document of one series as soon as it is loaded (index of count, in tree order); false
// ends the load.
using SeriesDocument = std::function<bool(CDrawDoc* doc, size_t index, size_t count)>;

// Every series of the folder's own files (not of its subfolders) loaded into a new document each,
// through the DICOM tree browser without interaction. reported: the folder named in the message.
// With take, each document is handed over before the next series loads: one series at a time.
bool loadSeriesFolder(const wchar_t* fn, const CString& folder, const CString& reported,
                      const SeriesDocument& take = nullptr) {
  CString dicomFile;
  for (const CString& file : PR_ListFilesInFolder(folder, nullptr, false, false, false)) {
    int kind = 0;
    if (!VA_GetImageFileType(file, &kind)) return false;
    if (kind == 1) {
      dicomFile = file;
      break;
    }
  }
  if (dicomFile.IsEmpty()) {
    twk::doc::message(fn, CString(L"Dicom images are not present : ") + reported);
    return false;
  }
  // The request keeps the load free of questions and the tree to this folder's own files.
  DICOMLOADREQ request;
  if (!TW_SetDicomLoadRequest(&request, dicomFile, DICOMLOAD_4D, false)) {
    twk::doc::message(fn, CString(L"The path is too long for a DICOM load request : ") + dicomFile);
    return false;
  }
  OpenDicomDir browser(folder, nullptr, nullptr, true, true, &request, false, false);
  if (!browser.BuildTree()) return false;
  std::vector<VA_DICOMTREEITEM*> series;
  std::vector<VA_DICOMTREEITEM*> stack;
  for (auto it = browser.Tree().items.rbegin(); it != browser.Tree().items.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    VA_DICOMTREEITEM* item = stack.back();
    stack.pop_back();
    if (item->kind == DCMITEM_SERIES) {
      series.push_back(item);
      continue;
    }
    for (auto it = item->children.rbegin(); it != item->children.rend(); ++it) stack.push_back(it->get());
  }
  if (series.empty()) {
    twk::doc::message(fn, CString(L"Dicom images are not present : ") + reported);
    return false;
  }
  for (size_t k = 0; k < series.size(); ++k) {
    browser.OnSelect(series[k], false, false);
    if (!browser.LoadItem(&request, false)) return false;
    if (take && (!browser.NewDocument() || !take(browser.NewDocument(), k, series.size()))) return false;
  }
  return true;
}

// The folders a DICOM folder is loaded from: its subfolders, or itself when it has none.
std::vector<CString> foldersOf(const wchar_t* folder) {
  std::vector<CString> folders = PR_ListSubfoldersInFolder(false, folder, false);
  if (folders.empty()) folders.push_back(folder);
  return folders;
}

// The base volume of the document's active set taken out of it (the set keeps no reference); the
// document is closed either way. Null when the document has no active set or volume.
CVol* takeBaseVolumeAndClose(CDrawDoc* doc) {
  CVol* vol = nullptr;
  if (CDrawSet* set = doc->GetActiveSet())
    if (CDrawVol* base = set->GetBaseLayer()) {
      set->FreeAllViewCaches();
      vol = base->vol;
      base->vol = nullptr;
    }
  closeDocumentNow(doc);
  return vol;
}

// The volumes of one series folder: loaded one document at a time, which must be the only open one.
bool formVolumesOfSeriesFolder(const wchar_t* fn, const CString& folder, const CString& reported,
                               std::vector<std::unique_ptr<CVol>>* volumes) {
  const std::set<CDrawDoc*> before = openDocuments();
  const bool loaded = loadSeriesFolder(fn, folder, reported);
  std::vector<CDrawDoc*> opened = documentsOpenedSince(before);
  if (!loaded) {
    for (CDrawDoc* doc : opened) closeDocumentNow(doc);
    return false;
  }
  for (size_t k = 0; k < opened.size(); ++k) {
    CDrawDoc* single = TW_GetSingleVolumetricDoc();
    if (!single) {
      for (size_t r = k; r < opened.size(); ++r) closeDocumentNow(opened[r]);
      return false;
    }
    CVol* vol = takeBaseVolumeAndClose(single);
    if (!vol) {
      for (size_t r = k + 1; r < opened.size(); ++r) closeDocumentNow(opened[r]);
      return false;
    }
    volumes->emplace_back(vol);
  }
  return true;
}


CString folderName(const CString& folder) { return PR_GetFileTitle(canonicalFolder(folder).wstring().c_str()); }

// The path of folder below root ("a/b"), empty for root itself.
CString relativePath(const CString& root, const CString& folder) {
  return CString(canonicalFolder(folder).lexically_relative(canonicalFolder(root)).generic_wstring().c_str());
}

bool differentFolders(const wchar_t* fn, const CString& source, const CString& target) {
  if (!foldersOverlap(source, target)) return true;
  twk::doc::message(fn, L"Source and Target folders should be different");
  return false;
}

}  // namespace

std::vector<CString> TW_ListSeriesFolders(const CString& root) {
  std::vector<CString> found;
  std::error_code error;
  std::vector<fs::path> folders;
  const fs::path start(twk::pathToNative(root));
  for (fs::recursive_directory_iterator it(start, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error)) folders.push_back(it->path());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    bool hasFiles = false;
    for (fs::directory_iterator f(folder, error), end; !error && f != end && !hasFiles; f.increment(error))
      hasFiles = f->is_regular_file(error);
    if (hasFiles) found.push_back(CString::fromUtf8(folder.string()));
  }
  return found;
}

bool LoadDocsFromDicomFolder(const wchar_t* folder) {
  for (const CString& one : foldersOf(folder))
    if (!loadSeriesFolder(L"LoadDocsFromDicomFolder", one, folder)) return false;
  return true;
}

bool FormVolumesFromDicomFolder(const wchar_t* folder, std::vector<std::unique_ptr<CVol>>* volumes) {
  if (!volumes) return false;
  volumes->clear();
  for (const CString& one : foldersOf(folder))
    if (!formVolumesOfSeriesFolder(L"FormVolumesFromDicomFolder", one, folder, volumes)) {
      volumes->clear();
      return false;
    }
  return true;
}

bool TW_BatchSmoothDicomFolder(int mode) {
  const wchar_t* fn = L"TW_BatchSmoothDicomFolder";
  CString source = TW_Options().dcmLoadFolder, target = TW_Options().tempFolder;
  if (!TW_SpecifyTwoFolders(L"Source", L"Target", &source, &target, true)) return false;
  if (!differentFolders(fn, source, target)) return false;
  const std::vector<CString> folders = TW_ListSeriesFolders(source);
  if (noSeriesFolders(fn, folders, source)) return false;
  if (mode == 0) {
    if (!TW_DlgVolSmooth(&g_VolSmoothDicomFolder, false)) return false;
  } else if (!TW_EnterDouble(L"Noise multiplier", &g_TsmNoiseMultiplier)) {
    return false;
  }
  const int answer = twk::ui().messageBox(L"Generate new UIDs in saved DICOMs?", L"Tarnwick", MB_YESNOCANCEL | MB_ICONQUESTION);
  if (answer != IDYES && answer != IDNO) return false;
  const bool keepIdentifiers = answer == IDNO;
  // Each series folder is written into the same relative folder of the target: the files there are
  // written over as the target's own are, so they are counted in the question and removed with them.
  std::vector<CString> outputs;
  for (const CString& folder : folders)
    if (const CString relative = relativePath(source, folder); !relative.IsEmpty())
      outputs.push_back(PR_JoinPath(target, relative));
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  for (const CString& output : outputs) taken.DeleteFilesIn(output);
  if (!taken.RefuseOpenDocuments()) return false;
  // Each series is taken as the single open document once loaded: with a document of the user's
  // open the job cannot run, which is said before the target's files are asked about and removed.
  if (!TW_GetAllDocuments().empty()) {
    twk::doc::message(L"TW_GetSingleVolumetricDoc", L"Exactly one document should be opened in Tarnwick.");
    return false;
  }
  // The files go once the first volume is ready to be written: a series the job refuses (a real-valued
  // one, a series too short for the denoising) or values it cannot use end it with the target as it was.
  if (!taken.Ask()) return false;
  bool emptied = false;
  if (!PR_FolderExists(target) && !PR_ClearExistingFolderOrCreateNew(target, true)) return false;

  twk::ProgressGuard progress(L"Batch smooth DICOM subfolders", true);
  const long start = twk::clockMs();
  unsigned found = 0, written = 0;
  const int n = int(folders.size());
  for (int i = 0; i < n; ++i) {
    // Esc stops between series folders: the volumes written so far stay, the next folder is not begun.
    if (!progress.Step(i, n)) return false;
    PR_DisplayRemainingTime(CString(L"Batch smooth DICOM subfolders"), start, i, n, true);
    const CString relative = relativePath(source, folders[size_t(i)]);
    const CString output = relative.IsEmpty() ? target : PR_JoinPath(target, relative);
    std::error_code error;
    fs::create_directories(fs::path(twk::pathToNative(output)), error);
    if (error || !PR_FolderExists(output)) {
      twk::doc::message(fn, CString(L"Unable to create a folder : ") + output);
      return false;
    }
    std::vector<std::unique_ptr<CVol>> volumes;
    if (!formVolumesOfSeriesFolder(L"FormVolumesFromDicomFolder", folders[size_t(i)], folders[size_t(i)], &volumes))
      return false;
    for (size_t j = 0; j < volumes.size(); ++j) {
      CVol* vol = volumes[j].get();
      ++found;
      if (vol->IsReal()) {
        twk::doc::message(fn, L"Real valued volumes are not allowed in this operation");
        return false;
      }
      FramePtr result;
      if (mode == 0) {
        result.reset(VA_VolSmoothWithROI(&g_VolSmoothDicomFolder, vol->frame, -1, nullptr, vol->Spc(), false, true));
      } else {
        double noise = 0;
        if (VA_VolDiffNoise2D(vol->frame, -1, &noise, true)) {
          VA_NLMDENOISE record;
          record.sigma = noise * g_TsmNoiseMultiplier;
          result.reset(VA_VolTemporalShapeMeans(&record, vol->frame, nullptr, true));
        }
      }
      if (!result) return false;
      if (!emptied && !taken.Delete()) return false;
      emptied = true;
      FramePtr old(vol->frame);
      vol->frame = result.release();
      const CString path = PR_JoinPath(output, FmtStr(L"V%u_%u.dcm", unsigned(i), unsigned(j)));
      if (!CVol::SaveToDicom(vol, keepIdentifiers, path, nullptr, false, false, keepIdentifiers, false, false)) {
        twk::doc::message(fn, CString(L"Unable to write ") + path);
        return false;
      }
      ++written;
    }
  }
  progress.End();
  twk::doc::information(FmtStr(L"Ssuccessfully smoothed %u out of %u volumes", written, found));
  return true;
}

bool TW_ConvertDicomSubfolders(bool toDocuments) {
  const wchar_t* fn = L"TW_ConvertDicomSubfolders";
  CString source = TW_Options().dcmLoadFolder, target = TW_Options().tempFolder;
  if (!TW_SpecifyTwoFolders(L"Source", L"Target", &source, &target, true)) return false;
  if (!differentFolders(fn, source, target)) return false;
  const std::vector<CString> folders = TW_ListSeriesFolders(source);
  if (noSeriesFolders(fn, folders, source)) return false;
  // One output name per final folder name: two series folders of one name would overwrite each other.
  std::map<std::wstring, CString> byTitle;
  for (const CString& folder : folders) {
    const CString title = folderName(folder);
    auto [it, inserted] = byTitle.emplace(title.wstr(), folder);
    if (!inserted) {
      twk::doc::message(fn, FmtStr(L"Subfolders %s and %s have the same name", (const wchar_t*)it->second,
                                   (const wchar_t*)folder));
      return false;
    }
  }
  // A file that cannot be deleted does not stop the job; No at the question does.
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  if (!taken.Ask()) return false;
  taken.Delete();

  twk::ProgressGuard progress(L"Converting DICOM subfolders", true);
  const long start = twk::clockMs();
  unsigned converted = 0;
  const int n = int(folders.size());
  for (int i = 0; i < n; ++i) {
    // Esc stops between series folders: the files written so far stay, the next folder is not begun.
    if (!progress.Step(i, n)) return false;
    PR_DisplayRemainingTime(CString(L"Converting DICOM subfolders"), start, i, n, true);
    const CString& folder = folders[size_t(i)];
    const CString title = folderName(folder);
    // Series by series: each is written and its document closed before the next one loads, so that
    // a folder of thousands of series holds one at a time. Only the documents this load opens are
    // converted: the user's own are never touched. A NIfTI file needs no window of the series.
    std::optional<TW_WINDOWLESS_OPEN_SCOPE> windowless;
    if (!toDocuments) windowless.emplace();
    const TW_DICOM_NAMES_SCOPE names;
    auto convert = [&](CDrawDoc* doc, size_t k, size_t count) {
      const CString name = count > 1 ? FmtStr(L"%s_%u", (const wchar_t*)title, unsigned(k)) : title;
      bool ok = false;
      if (toDocuments) {
        const CString path = PR_JoinPath(target, name + L".twk");
        ok = doc->Save(path, doc->GetActiveOrFirstView(), false, false, false);
        closeDocumentNow(doc);
      } else {
        std::unique_ptr<CVol> vol(takeBaseVolumeAndClose(doc));
        const CString path = PR_JoinPath(target, name + L".nii");
        if (vol) ok = SaveVolumeAsNifti(vol.get(), path, -1, nullptr, true);
      }
      converted += ok ? 1 : 0;
      return ok;
    };
    if (!loadSeriesFolder(L"LoadDocsFromDicomFolder", folder, folder, convert)) return false;
  }
  progress.End();
  twk::doc::information(FmtStr(L"Ssuccessfully converted %u volumes", converted));
  return true;
}

}  // namespace twk::batch
