#include "BreastCompoundDocuments.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "BreastOperations.h"
#include "Clock.h"
#include "CropOperations.h"
#include "DicomLoad.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "FilePickers.h"
#include "OpenDicomDir.h"
#include "TransformOperations.h"
#include "TwkMem.h"
#include "VectRois.h"
#include "Vol.h"
#include "paths/FilePaths.h"

namespace {

const wchar_t* const kRun = L"TW_FGR_CreateCompoundDocument";

void message(const CString& text) { twk::doc::message(kRun, text); }

void closeDocument(CDrawDoc* doc) {
  if (!TW_IsDocumentOpen(doc)) return;  // closed along with another one
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  else delete doc;
}

// The documents a case opened; those still open are closed when the case ends, on every path.
class CaseDocuments {
 public:
  ~CaseDocuments() {
    for (CDrawDoc* doc : docs_) closeDocument(doc);
  }
  CDrawDoc* keep(CDrawDoc* doc) {
    if (doc) docs_.push_back(doc);
    return doc;
  }
  void close(CDrawDoc* doc) {
    docs_.erase(std::remove(docs_.begin(), docs_.end(), doc), docs_.end());
    closeDocument(doc);
  }

 private:
  std::vector<CDrawDoc*> docs_;
};

std::vector<CString> filesIn(const wchar_t* folder, const wchar_t* extensions, bool below) {
  std::vector<CString> list = PR_ListFilesInFolder(folder, extensions, below, false, false);
  std::sort(list.begin(), list.end(), [](const CString& a, const CString& b) { return a.Compare(b) < 0; });
  return list;
}

// The DICOM tree dialog on the series folder, loading its 3D volume into a new document.
CDrawDoc* loadSeries(const CString& folder) {
  const std::vector<CString> files = filesIn(folder, nullptr, false);
  if (files.empty()) return nullptr;
  DICOMLOADREQ request{};
  if (!TW_SetDicomLoadRequest(&request, files.front(), DICOMLOAD_3D, false)) return nullptr;
  CString shown = folder;
  return TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, true);
}

// The source's layers resliced into the set by their DICOM tags; the source's document closes.
bool resliceInto(CDrawSet& set, CaseDocuments& docs, CDrawDoc* other) {
  CDrawSet* source = other ? other->GetActiveSet() : nullptr;
  const bool ok = source && twk::registration::RegisterByDicomTags(set, false, false, nullptr, false, false, source);
  if (other) docs.close(other);
  return ok;
}

// One case into its left and right documents. Only the documents the case opens are touched, and
// they close on every way out; the user's documents stay as they are. False with the step that
// failed in failure (after that step's own message, where it has one).
bool assembleCase(const CString& input, const CString& name, const CString& caseFolder, const CString& rois,
                  const CString& leftPath, const CString& rightPath, CString* failure) {
  CaseDocuments docs;
  const CString seriesFolder = PR_JoinPath(caseFolder, L"t1_pre_non_FS");
  CDrawDoc* series = docs.keep(loadSeries(seriesFolder));
  CDrawSet* set = series ? series->GetActiveSet() : nullptr;
  CDrawView* view = series ? series->GetActiveOrFirstView() : nullptr;
  CVol* first = set ? set->GetLayerVol(0) : nullptr;
  if (!first || !view) {
    *failure = L"the series of " + seriesFolder + L" was not loaded";
    return false;
  }
  set->VolChangeSlice(view, 7, 0, first->D() / 2, 3);
  const CString vectorRois = PR_JoinPath(rois, name + L"_bilateral_vector.vroi");
  if (!twk::files::VectRoiLoad(*set, vectorRois)) {
    *failure = L"the vector ROIs of " + vectorRois + L" were not loaded";
    return false;
  }
  // The input document is read for the case alone: one the user has open stays as it is.
  if (!resliceInto(*set, docs, docs.keep(TW_LoadDocumentNoView(input, false)))) {
    *failure = input + L" was not resliced into the series";
    return false;
  }
  for (const wchar_t* sub : {L"sub_1", L"sub_2"}) {
    const CString folder = PR_JoinPath(caseFolder, sub);
    if (!resliceInto(*set, docs, docs.keep(loadSeries(folder)))) {
      *failure = L"the series of " + folder + L" was not loaded and resliced";
      return false;
    }
  }
  CDrawDoc* cropped = docs.keep(twk::ops::VolumeCrop(*view, true, nullptr, nullptr, false));
  if (!cropped) {
    *failure = L"the crop to the vector ROI failed";
    return false;
  }
  docs.close(series);
  CDrawSet* croppedSet = cropped->GetActiveSet();
  CDrawView* croppedView = cropped->GetActiveOrFirstView();
  const CString roi = PR_JoinPath(rois, name + L"_bilateral_ROI.im");
  if (!croppedSet || !croppedView || !croppedSet->AddLayerVol(false, roi, -1, 0, -1, nullptr, false)) {
    *failure = roi + L" was not added";
    return false;
  }
  cropped->RedrawAllViews(true);
  CDrawDoc *right = nullptr, *left = nullptr;
  const bool split = twk::breast::SplitLeftRight(*croppedSet, croppedView, &right, &left);
  docs.keep(right);
  docs.keep(left);
  if (!split) {
    *failure = L"the breasts were not separated";
    return false;
  }
  docs.close(cropped);
  // A result that exists already (the one side of an earlier run, or a file of the user's) is kept:
  // only the missing side is written.
  for (const auto& [doc, path] : {std::pair{left, leftPath}, std::pair{right, rightPath}})
    if (!PR_FileExists(path) && !doc->Save(path, nullptr, false, false, true)) {
      *failure = path + L" was not saved";
      return false;
    }
  return true;
}

}  // namespace

bool TW_FGR_CreateCompoundDocument(const wchar_t* masterFolder, const wchar_t* compoundFolder) {
  if (!masterFolder || !compoundFolder || !PR_FolderExists(masterFolder) || !PR_FolderExists(compoundFolder))
    return false;
  const CString master(masterFolder), compound(compoundFolder);
  const std::vector<CString> inputs = filesIn(PR_JoinPath(master, L"T1_Pre_FS"), L"twk", true);
  if (inputs.empty()) return false;
  const CString suffix = L"_T1_PRE_FS.twk";
  CString failed;
  twk::ProgressGuard progress(L"Compound breast data...", true);
  const long start = twk::clockMs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!PR_DisplayRemainingTime(L"Compound breast data...", start, int64_t(i), int64_t(inputs.size()), true))
      return false;
    const CString& path = inputs[i];
    CString tail = path.Right(suffix.GetLength()), wanted = suffix;
    if (path.GetLength() < suffix.GetLength() || tail.MakeUpper() != wanted.MakeUpper()) {
      message(path + L": T1_PRE_FS.twk suffix is missing");
      return false;
    }
    const CString title = PR_GetFileTitle(path);
    CString name = title.Left(title.GetLength() - suffix.GetLength());
    name.MakeUpper();
    if (name.GetLength() < 3 || name.GetLength() > 6) {
      message(path + L": case name should be 3 to 6 characters long.");
      return false;
    }
    const CString leftPath = PR_JoinPath(compound, name + L"_L.twk"), rightPath = PR_JoinPath(compound, name + L"_R.twk");
    if (PR_FileExists(leftPath) && PR_FileExists(rightPath)) continue;
    const CString caseFolder = PR_JoinPath(PR_JoinPath(master, L"DICOMS"), name);
    // A case without its series is listed at the end; the run goes on.
    if (!PR_FolderExists(PR_JoinPath(caseFolder, L"t1_pre_non_FS"))) {
      failed += name + L"\n";
      continue;
    }
    CString failure;
    if (!assembleCase(path, name, caseFolder, PR_JoinPath(master, L"ROIs"), leftPath, rightPath, &failure)) {
      progress.End();
      message(L"Case " + name + L": " + failure + L". The run stopped." +
              (failed.IsEmpty() ? CString() : CString(L"\nList of failed cases:\n") + failed));
      return false;
    }
  }
  twk::doc::information(failed.IsEmpty() ? CString(L"All cases where processed")
                                         : CString(L"List of failed cases:\n") + failed);
  return true;
}

bool TW_FGR_CreateCompoundDocumentCommand() {
  CString master = TW_Options().fgtMasterFolder;
  if (master.IsEmpty() || !PR_FolderExists(master)) {
    if (!TW_SpecifyFolder(&master)) return false;
    TW_EditOptions().fgtMasterFolder = master;
  }
  return TW_FGR_CreateCompoundDocument(master, PR_JoinPath(master, L"Compound"));
}
