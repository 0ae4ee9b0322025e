// Folder batches over saved documents: image and label-map pairs, unified time points and single
// slices, one anatomical orientation, and NIfTI folders per document.
#include "DocumentFolderBatches.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "Clock.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "GeometryOperations.h"
#include "ImageOpen.h"
#include "OperationHelpers.h"
#include "Prompts.h"
#include "RoiLabelMapOperations.h"
#include "RoiOperationFrame.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "volops/VolumeTimepoints.h"

namespace twk::batch {
namespace {

// Asks for the two folders (pre-filled) and keeps them apart. The target is emptied later, after
// TargetFiles's question, once every other question was answered and the job will run.
bool specifyFolders(const wchar_t* fn, CString* source, CString* target) {
  if (!TW_SpecifyTwoFolders(L"Source folder", L"Target folder", source, target, true)) return false;
  return RefuseOverlappingFolders(fn, *source, *target);
}

CString targetPath(const CString& folder, const CString& document, const wchar_t* suffix) {
  return PR_JoinPath(folder, PR_GetFileTitleName(document) + suffix);
}

// The entry position (what SwapLayers takes) of volume layer i.
int entryOf(const CDrawSet& set, int i) { return set.IndexOfLayer(set.GetLayer(i)); }

// The checks and writes of one document of the pair conversion; the error line when it fails.
CString convertPair(CDrawSet* set, const CString& path, const CString& target) {
  const wchar_t* p = path;
  if (!set || set->NumLayers() != 3) return FmtStr(L"%s : incorrect number of layers\n", p);
  CVol* image = CDrawSet::WorkVolNonRoi(set, nullptr);
  if (!image || !image->Is4D()) return FmtStr(L"%s : missing 4D image layer\n", p);
  int fgt = set->FindVolumeLayer(L"FGT", true);
  if (fgt < 0) return FmtStr(L"%s : can not find FGT layer\n", p);
  int breast = set->FindVolumeLayer(L"whole breast", false);
  if (breast < 0) return FmtStr(L"%s : can not find whole breast layer\n", p);
  if (fgt < breast) {
    // SwapLayers keeps the active index on its layer.
    if (!set->SwapLayers(entryOf(*set, fgt), entryOf(*set, breast))) return FmtStr(L"%s : invalid layers\n", p);
    std::swap(fgt, breast);
  }
  if (breast != 1 || fgt != 2 || set->GetLayerVol(0) != image) return FmtStr(L"%s : invalid layers\n", p);
  if (!twk::roiops::CreateLabelMapFromROIs(*set)) return FmtStr(L"%s : failed label map\n", p);
  CVol* labels = twk::ops::FindLayerContaining(*set, false, L"label map", true);
  if (!labels) return FmtStr(L"%s : failed label map\n", p);
  const CDrawVol* imageLayer = set->GetLayerOfVol(image);
  if (!SaveVolumeAsNifti(image, targetPath(target, path, L"_img.nii"), -1, imageLayer ? &imageLayer->filter : nullptr))
    return FmtStr(L"%s : failed save image\n", p);
  if (!SaveVolumeAsNifti(labels, targetPath(target, path, L"_map.nii"), -1, nullptr))
    return FmtStr(L"%s : failed save label map\n", p);
  return CString();
}

// Every view of the document on the middle slice of the first layer at time point 0, refitted.
void resetViews(CDrawDoc* doc, CDrawSet* set) {
  const CVol* first = set->GetLayerVol(0);
  const int middle = first && first->frame ? first->D() / 2 : 0;
  const bool single = first && first->frame && first->D() == 1;
  for (CDrawView* view : doc->Views()) {
    if (!set->FindViewProjection(view)) continue;
    set->VolChangeSlice(view, 1 | 2, 0, middle, 0);
    if (single) view->RedrawNow();
    else view->ZoomAll();
  }
}

// A file title of a layer name that stays inside its folder: the name's title, invalid characters
// replaced, never empty, "." or "..".
CString layerFileTitle(const CVol* vol) {
  CString title = PR_GetFileTitleName(PR_LayerNameRemoveExtraInfo(vol->name));
  PR_FilenameReplaceInvalidChars(&title);
  title.Trim();
  if (title.IsEmpty() || title == L"." || title == L"..") title = L"layer";
  return title;
}

// "<folder>/<title>.nii", or with "_2", "_3", ... when that name was taken in this case or a file
// of it exists already.
CString uniqueNiftiPath(const CString& folder, const CString& title, std::set<std::wstring>* taken) {
  CString path = PR_JoinPath(folder, title + L".nii");
  for (int k = 2;; ++k) {
    CString key = path;
    key.MakeLower();
    if (!taken->count(key.wstr()) && !PR_FileExists(path)) {
      taken->insert(key.wstr());
      return path;
    }
    path = PR_JoinPath(folder, FmtStr(L"%s_%d.nii", (const wchar_t*)title, k));
  }
}

// Closes all open documents when the job's end comes, once the job has started (before that the open
// documents are the user's, and a job that ends there leaves them open). Modified ones are asked
// about.
class CloseAllAtEnd {
 public:
  CloseAllAtEnd() = default;
  ~CloseAllAtEnd() {
    if (started_) TW_CloseAllDocumentsBut(nullptr, true);
  }
  CloseAllAtEnd(const CloseAllAtEnd&) = delete;
  CloseAllAtEnd& operator=(const CloseAllAtEnd&) = delete;
  void Started() { started_ = true; }

 private:
  bool started_ = false;
};

bool makeFolder(const wchar_t* fn, const CString& folder) {
  std::error_code error;
  if (PR_FolderExists(folder) || std::filesystem::create_directories(twk::pathToNative(folder), error)) return true;
  twk::doc::message(fn, L"Unable to create a folder : " + folder);
  return false;
}

}  // namespace

bool TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI(CString* report) {
  const wchar_t* fn = L"TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI";
  // The job runs without the user's documents: they are asked about first (No keeps them open and
  // ends the job) and close once the folders are given, the documents found and the target found
  // usable.
  if (!TW_MayCloseAllDocumentsBut(nullptr)) return false;
  CString source, target;
  if (!specifyFolders(fn, &source, &target)) return false;
  const std::vector<CString> documents = FolderDocuments(source);
  if (NoDocuments(fn, documents, source) || !PR_UsableFolder(target, true)) return false;
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  if (!taken.Ask()) return false;
  TW_CloseAllDocumentsBut(nullptr, false);
  if (!taken.Delete()) return false;

  CString errors;
  unsigned converted = 0;
  bool ok = true;
  {
    twk::ProgressGuard progress(L"Workflow NUVIKH100 : convert TWK folder to NIFTI folder", true);
    for (size_t i = 0; i < documents.size(); ++i) {
      if (!progress.Step(int64_t(i), int64_t(documents.size()), 1, 98)) {
        ok = false;
        break;
      }
      const DocumentScope doc(TW_OpenImageDocument(documents[i], false, false));
      if (!doc.get()) {
        ok = false;
        break;
      }
      const CString error = convertPair(doc.get()->GetActiveSet(), documents[i], target);
      if (error.IsEmpty()) ++converted;
      else errors += error;
    }
  }
  if (ok) {
    CString text = FmtStr(L"TWK folder to NIFTI pairs\nProcessed OK %u files out of %u\n", converted,
                          unsigned(documents.size()));
    text += errors;
    if (report) *report = text;
    PR_NotepadExeOpenString(TW_Options().tempFolder, text);
  }
  TW_CloseAllDocumentsBut(nullptr, true);
  return ok;
}

bool TW_TWKfolderUnifyNumTimepointsAndSingleSlice() {
  const wchar_t* fn = L"TW_TWKfolderUnifyNumTimepointsAndSingleSlice";
  // The job runs without the user's documents: they are asked about first (No keeps them open and
  // ends the job) and close once every question is answered and the target found usable.
  if (!TW_MayCloseAllDocumentsBut(nullptr)) return false;
  CloseAllAtEnd closeAtEnd;
  CString source, target;
  if (!specifyFolders(fn, &source, &target)) return false;
  const std::vector<CString> documents = FolderDocuments(source);
  if (NoDocuments(fn, documents, source)) return false;
  const int64_t n = int64_t(documents.size());

  // Pass 1: the range of time points and the multislice cases.
  int minT = 0, maxT = 0;
  unsigned multislice = 0;
  {
    twk::ProgressGuard progress(L"Detect the NumTms range", true);
    for (int64_t i = 0; i < n; ++i) {
      if (!progress.Step(i, n, 1, 98)) return false;
      const DocumentScope doc(TW_OpenImageDocument(documents[size_t(i)], false, false));
      CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
      int t = 0, index = 0;
      if (!set || !set->IsVolumeSet() || !set->MaxT(&t, &index)) return false;
      if (i == 0 || t < minT) minT = t;
      if (i == 0 || t > maxT) maxT = t;
      if (const CVol* base = set->GetBaseVol(); base && base->frame && base->D() > 1) ++multislice;
    }
  }

  bool unify = false, single = true;
  int common = maxT;
  // Cancel ends the job here, before anything is removed; No keeps every number of time points.
  const int unifyAnswer =
      twk::ui().messageBox(L"Unify number of timepoints?", L"Tarnwick", MB_YESNOCANCEL | MB_ICONQUESTION);
  if (unifyAnswer == IDCANCEL) return false;
  if (unifyAnswer == IDYES) {
    if (!TW_SpecifyInt(FmtStr(L"Number of timepoints [%u,%u]\nSpecify common number", unsigned(minT), unsigned(maxT)),
                       &common))
      return false;
    // A number outside the folder's range would make up time points nobody asked for.
    if (common < 1 || common > maxT) {
      twk::doc::message(fn, FmtStr(L"Number of timepoints must be within [1,%u]", unsigned(maxT)));
      return false;
    }
    unify = true;
  }
  if (multislice > 0) {
    const int answer = twk::ui().messageBox(
        FmtStr(L"There are %u Multislice cases.\nMake them all Single Slice?", multislice), L"Tarnwick",
        MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL) return false;
    single = answer == IDYES;
  }

  // Every other question is answered: the one about the target's files comes last, then the
  // documents close and the target is emptied.
  if (!PR_UsableFolder(target, true)) return false;
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  if (!taken.Ask()) return false;
  TW_CloseAllDocumentsBut(nullptr, false);
  closeAtEnd.Started();
  if (!taken.Delete()) return false;

  // Pass 2: every layer changed, the views reset, the document saved in the target.
  unsigned processed = 0;
  {
    twk::ProgressGuard progress(L"Unify number of timepoints", true);
    for (int64_t i = 0; i < n; ++i) {
      if (!progress.Step(i, n, 1, 98)) return false;
      const CString& path = documents[size_t(i)];
      const DocumentScope doc(TW_OpenImageDocument(path, false, false));
      CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
      if (!set || !set->IsVolumeSet()) return false;
      for (int k = 0; k < set->NumLayers(); ++k) {
        CVol* vol = set->GetLayerVol(k);
        if (!vol || !vol->frame) return false;
        if (unify && vol->T() > 1 && !VA_VolChangeNumberTimepoints(vol, common, true)) return false;
        if (single && vol->D() > 1 && !VA_VolMakeSingleSlice(vol, true)) return false;
        // The layer's cached values and render caches belong to the frame it had.
        twk::roiops::ResetLayerCache(set->GetLayer(k));
      }
      resetViews(doc.get(), set);
      if (!doc.get()->Save(PR_JoinPath(target, PR_GetFileTitle(path)), doc.get()->GetActiveOrFirstView(), false, false,
                           false))
        return false;
      ++processed;
    }
  }
  twk::doc::information(FmtStr(L"Unify number timepoints and single slice\n%u files were processed OK", processed));
  return true;
}

bool TW_ConvertTWKfolderViewToMajorOrientation(const wchar_t* defaultSource, const wchar_t* defaultTarget,
                                               CString* report) {
  const wchar_t* fn = L"TW_ConvertTWKfolderViewToMajorOrientation";
  // The job runs with none of the user's documents open: one kept open (No at the question) ends it
  // here, before anything is asked or removed. They close once every answer is checked and the
  // target found usable.
  if (!TW_MayCloseAllDocumentsBut(nullptr)) return false;
  CloseAllAtEnd closeAtEnd;
  CString source = defaultSource ? defaultSource : L"", target = defaultTarget ? defaultTarget : L"";
  if (!specifyFolders(fn, &source, &target)) return false;
  // Every answer is checked before the target is emptied.
  int code = 1;
  if (!TW_SpecifyInt(L"Specify orientation: SAG(0), AXIAL(1), CORONAL(2)", &code)) return false;
  if (code < 0 || code > 2) {
    twk::doc::message(fn, L"Invalid orientation");
    return false;
  }
  const std::vector<CString> documents = FolderDocuments(source);
  if (NoDocuments(fn, documents, source) || !PR_UsableFolder(target, true)) return false;
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  if (!taken.Ask()) return false;
  TW_CloseAllDocumentsBut(nullptr, false);
  closeAtEnd.Started();
  if (!TW_GetAllDocuments().empty() || !taken.Delete()) return false;

  static const wchar_t* const names[] = {L"Sagittal", L"Axial", L"Coronal"};
  unsigned rotatedCount = 0;
  CString rotatedList, shortList;
  {
    twk::ProgressGuard progress(FmtStr(L"Batch: View to Native projection : %s", names[code]), true);
    const int64_t n = int64_t(documents.size());
    for (int64_t i = 0; i < n; ++i) {
      if (!progress.Step(i, n, 1, 98)) return false;
      const CString& path = documents[size_t(i)];
      CDrawDoc* doc = TW_OpenImageDocument(path, false, false);
      CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
      if (!set) return false;
      // The result is the document the rotation opens: every one open before it is skipped.
      const std::vector<CDrawDoc*> before = TW_GetAllDocuments();
      bool rotated = false;
      if (!twk::geometry::Rotate(*set, false, doc->GetActiveOrFirstView(), nullptr, code, L"_rotated", &rotated, true))
        return false;
      if (rotated) {
        ++rotatedCount;
        rotatedList += PR_GetFileTitleName(path) + L"\n";
      }
      int count = 0;
      CDrawDoc* result = TW_LocateAnotherVolumetricDoc(before.data(), int(before.size()), &count);
      if (!result || !result->GetActiveSet()) return false;
      if (!result->Save(PR_JoinPath(target, PR_GetFileTitle(path)), result->GetActiveOrFirstView(), false, false, false))
        return false;
      const CVol* base = result->GetActiveSet()->GetBaseVol();
      if (base && base->frame && base->T() < 4) shortList += path + L"\n";
      TW_CloseAllDocumentsBut(nullptr, true);
    }
  }
  CString text = FmtStr(L"TWK folder to major orientation\n%u out of %u cases were rotated\n", rotatedCount,
                        unsigned(documents.size()));
  text += rotatedList + L"ShortList (<4):\n" + shortList;
  if (report) *report = text;
  PR_NotepadExeOpenString(TW_Options().tempFolder, text);
  return true;
}

bool TW_SplitTwkDocsToNiiFolders() {
  const wchar_t* fn = L"TW_SplitTwkDocsToNiiFolders";
  CString source, target;
  if (!specifyFolders(fn, &source, &target)) return false;
  const std::vector<CString> documents = FolderDocuments(source);
  if (documents.empty()) {
    twk::doc::message(fn, L"No TWK files are found");
    return false;
  }
  const int answer = twk::ui().messageBox(L"Save only first timepoint of 4D layers?", L"Tarnwick",
                                          MB_YESNOCANCEL | MB_ICONQUESTION);
  if (answer == IDCANCEL) return false;
  const int timeIndex = answer == IDYES ? 0 : -1;
  if (!ClearTarget(fn, target, false)) return false;

  const int64_t n = int64_t(documents.size());
  const long start = twk::clockMs();
  unsigned processed = 0;
  {
    twk::ProgressGuard progress(L"Load Tarnwick folder", true);
    for (int64_t i = 0; i < n; ++i) {
      if (!progress.Step(i, n, 1, 98)) return false;
      if (i > 0) PR_DisplayRemainingTime(FmtStr(L"Cases processed %u out of %u", unsigned(i), unsigned(n)), start, i, n, true);
      const CString& path = documents[size_t(i)];
      const DocumentScope doc(TW_OpenImageDocument(path, false, false));
      CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
      if (!set || !set->IsVolumeSet()) return false;
      const CString caseFolder = PR_JoinPath(target, PR_GetFileTitleName(path));
      const CString images = PR_JoinPath(caseFolder, L"Img"), rois = PR_JoinPath(caseFolder, L"ROI");
      if (!makeFolder(fn, caseFolder) || !makeFolder(fn, images) || !makeFolder(fn, rois)) return false;
      std::set<std::wstring> taken;
      for (int k = 0; k < set->NumLayers(); ++k) {
        const CVol* vol = set->GetLayerVol(k);
        if (!vol || !vol->frame) continue;
        const CDrawVol* layer = set->GetLayer(k);
        const CString file = uniqueNiftiPath(vol->IsROI() ? rois : images, layerFileTitle(vol), &taken);
        if (!SaveVolumeAsNifti(vol, file, vol->T() > 1 ? timeIndex : -1, layer ? &layer->filter : nullptr)) {
          twk::doc::message(fn, L"Failed to save file : " + file);
          return false;
        }
      }
      ++processed;
    }
  }
  twk::doc::information(FmtStr(L"%u TWK files were successfully processed", processed));
  return true;
}

}  // namespace twk::batch
