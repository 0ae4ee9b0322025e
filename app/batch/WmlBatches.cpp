/*
 * Runs two white-matter lesion batches. Each command asks for the folders and the lesion
 * parameters, lists the cases, empties the target after a Yes, then hands the cases to runBatch.
 * runBatch calls a per-case lambda that returns a document, saves it, logs its row and closes it,
 * then shows the header and rows as one text. For each case, ProcessWMLfromDicomFolder or
 * ProcessTWKdocument picks the algorithm from record->AlgoVersion. segmentCase holds the library's
 * frames in LesionResults, and addLesionLayers turns them into layers. The globals
 * g_WmlBatchSourceFolder, g_WmlBatchTargetFolder and g_WmlVentrSeg are shared by the dialogs, the
 * loop and the log header.
 */
#include "WmlBatches.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "BrainDialogs.h"
#include "BrainOperations.h"
#include "Clock.h"
#include "DicomLoad.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ImageOpen.h"
#include "OperationHelpers.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiDetails.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

namespace {

namespace fs = std::filesystem;

// The last component of a folder path (a trailing separator ignored).
CString folderName(const CString& folder) {
  // For "cases/A/" the path has no filename, so its parent "cases/A" is used and the result is
  // "A".
  fs::path p(std::wstring(folder.GetString()));
  if (!p.has_filename()) p = p.parent_path();
  return CString(p.filename().wstring().c_str());
}

// Closes a document a batch made: its views redrawn, the view caches of its active set freed, then
// closed by the framework (documents outside the framework are deleted).
void closeBatchDocument(CDrawDoc* doc, bool inFramework) {
  // A null document is ignored, so runBatch can pass a failed case's null straight through.
  if (!doc) return;
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  // Without a close hook, even a framework document is deleted directly.
  const auto& close = TW_DocumentHooks().closeDocument;
  if (inFramework && close) close(doc);
  else delete doc;
}

// The frame as a new layer made like the template (AddResultLayer without questions); what the
// layer did not take stays in the holder.
bool addResult(CDrawSet* set, const wchar_t* name, CVol* templateVol, FramePtr& frame) {
  // The frame is released so AddResultLayer can take it through the pointer. Whatever handed holds
  // afterwards goes back into the holder, which frees it.
  FRAME* handed = frame.release();
  const bool added = set->AddResultLayer(false, false, name, templateVol, &handed, -1, 0, -1);
  frame.reset(handed);
  return added;
}

using SegmentFn = FRAME* (*)(const VA_WMLVENTRSEG*, const CVol*, const CVol*, const CVol*, double*, FRAME**, FRAME**,
                             FRAME**, FRAME**, VA_ROIINFO*, bool);

// Only versions 2 and 4 map to an entry point. Any other value gives null, and both per-case
// functions report that as a bad variant.
SegmentFn lesionVariant(int version) {
  return version == 2   ? &BP_SegmentWMlesionsMriFlairUsingVentricle_Algo2
         : version == 4 ? &BP_SegmentWMlesionsMriFlairUsingVentricle_Algo4
                        : nullptr;
}

// The library's results of one case.
struct LesionResults {
  // Each holder owns one frame the library returned. It stays empty where the library returned
  // none.
  FramePtr lesions, gray, ventricle, mprage, white;
};

bool segmentCase(SegmentFn segment, const VA_WMLVENTRSEG* record, const CVol* flair, const CVol* mprage,
                 double* threshold, VA_ROIINFO* whiteMatter, bool wantMprage, LesionResults* out) {
  // Outputs start null, so a part the library does not fill leaves its holder empty.
  FRAME *gray = nullptr, *ventricle = nullptr, *registered = nullptr, *white = nullptr;
  // With wantMprage false the registered-MPRAGE slot is null, and out->mprage stays empty.
  out->lesions.reset(segment(record, flair, mprage, nullptr, threshold, &gray, &ventricle,
                             wantMprage ? &registered : nullptr, &white, whiteMatter, false));
  // The parts are taken into holders even when no lesion frame came back, so they are freed either
  // way.
  out->gray.reset(gray);
  out->ventricle.reset(ventricle);
  out->mprage.reset(registered);
  out->white.reset(white);
  // Success rests only on a non-null lesion frame.
  return bool(out->lesions);
}

// Adds "WML_thr_<threshold>" and the returned parts after it; the last becomes active.
bool addLesionLayers(CDrawSet* set, CVol* flair, double threshold, LesionResults& r) {
  CString lesionName;
  // Width 8 with three decimals: a threshold of 12.5 gives the name "WML_thr_  12.500".
  // TW_WMLBatchLogRow later finds this layer by "WML".
  lesionName.Format(L"WML_thr_%8.3lf", threshold);
  // The lesion layer goes first, modelled on the FLAIR. If it fails, no part is added.
  if (!addResult(set, lesionName, flair, r.lesions)) return false;
  // The order of this table is the order of the new layers.
  const struct {
    FramePtr* frame;
    const wchar_t* name;
  } parts[] = {{&r.mprage, L"registered MPRAGE"},
               {&r.gray, L"gray matter"},
               {&r.ventricle, L"lateral ventricle"},
               {&r.white, L"white matter"}};
  // Empty parts are skipped. A failed add returns false and leaves the layers added so far in the
  // set.
  for (const auto& part : parts)
    if (*part.frame && !addResult(set, part.name, flair, *part.frame)) return false;
  set->SetActiveLayerLast();
  return true;
}

// The folders of the batch: asked, they must exist, differ and not lie inside one another.
bool askBatchFolders() {
  // Empty folders default to the temp folder before the dialog shows them.
  if (g_WmlBatchSourceFolder.IsEmpty()) g_WmlBatchSourceFolder = TW_Options().tempFolder;
  if (g_WmlBatchTargetFolder.IsEmpty()) g_WmlBatchTargetFolder = TW_Options().tempFolder;
  if (!TW_SpecifyTwoFolders(L"Source", L"Target", &g_WmlBatchSourceFolder, &g_WmlBatchTargetFolder, true))
    return false;
  // foldersOverlap covers equal folders and folders nested either way.
  if (twk::batch::foldersOverlap(g_WmlBatchSourceFolder, g_WmlBatchTargetFolder)) {
    twk::ui().messageBox(L"Source and target folders must differ and neither may lie inside the other", L"Tarnwick",
                         MB_OK | MB_ICONSTOP);
    return false;
  }
  return true;
}

// The target is emptied only after the user agreed (No is the default), and never of an open
// document's file; the files directly in it go, those it held when asked (the question's details
// list them).
bool clearTargetAfterYes(const wchar_t* fn) {
  // taken records the files directly in the target before the question, so only those are deleted.
  twk::files::TargetFiles taken(fn, g_WmlBatchTargetFolder);
  taken.DeleteFilesIn(g_WmlBatchTargetFolder);
  // If one of the files is an open document's, the batch stops before asking.
  if (!taken.RefuseOpenDocuments()) return false;
  CString question;
  question.Format(L"All files in %s will be deleted.\nProceed?", g_WmlBatchTargetFolder.GetString());
  // No, or closing the question, leaves the target untouched.
  if (!twk::askYesNoDefaultNoWithDetails(question, taken.Details())) return false;
  return taken.Delete();
}

// Saves the processed document as "<case ID>.twk" in the target folder without questions.
bool saveCaseDocument(CDrawDoc* doc, const CString& caseId) {
  // Case ID "A" saves to "<target>/A.twk". Two cases with the same ID save to the same path.
  const CString path = PR_JoinPath(g_WmlBatchTargetFolder, caseId + L".twk");
  return doc->Save(path, nullptr, false, true, false);
}

// The shared loop of both batches: one case per item; runCase returns the processed document (or
// null) with its status, and tells whether the document lives in the framework.
template <class RunCase>
bool runBatch(const wchar_t* title, const std::vector<CString>& items, RunCase runCase) {
  twk::ProgressGuard progress(title, true);
  CString header;
  // The header reflects g_WmlVentrSeg as the dialog left it, which is the record every case uses.
  TW_WMLBatchLogHeader(&header, &g_WmlVentrSeg);
  const long start = twk::clockMs();
  const unsigned n = unsigned(items.size());
  unsigned succeeded = 0;
  double total = 0;
  CString rows;
  for (unsigned i = 0; i < n; ++i) {
    progress.Step(i, n, 1, 98);  // the batch runs to its end
    CString line;
    line.Format(L"%s : Cases processed %u out of %u", title, i, n);
    // The remaining time is estimated from the start and i of n cases done.
    PR_DisplayRemainingTime(line, start, i, n, true);
    // Each case's time covers loading, segmentation and saving.
    const int64_t t0 = twk::monotonicNanoseconds();
    CString status, caseId;
    VA_ROIINFO whiteMatter;
    double threshold = 0;
    bool inFramework = true;
    // runCase fills the status, case ID, threshold and white-matter statistics, and decides how
    // the document is closed.
    CDrawDoc* doc = runCase(items[i], &whiteMatter, &threshold, &status, &caseId, &inFramework);
    // A case counts only when its document saved and its status is "ok" or empty. A failed save
    // replaces the status. A document returned with a failure status is still saved and logged,
    // but not counted.
    if (doc) {
      if (!saveCaseDocument(doc, caseId)) status.Format(L"Unable to save processed document from %s", items[i].GetString());
      else if (status == L"ok" || status.IsEmpty()) ++succeeded;
    }
    // Nanoseconds to seconds: 2,500,000,000 ns gives 2.5.
    const double seconds = double(twk::monotonicNanoseconds() - t0) * 1e-9;
    // The row is logged before closing, because it reads the document's layers.
    TW_WMLBatchLogRow(&rows, caseId, doc, &whiteMatter, threshold, seconds, status);
    total += seconds;
    // Every case's document is closed before the next case starts.
    closeBatchDocument(doc, inFramework);
  }
  CString text;
  // total is the sum of the case times, not the whole run's time.
  text.Format(L"%u out of %u cases were processed successfully\nExecution time = %8.3lf\n\n", succeeded, n, total);
  text += header;
  text += rows;
  // The function returns true even when every case failed.
  PR_NotepadExeOpenString(TW_Options().tempFolder, text);
  return true;
}

}  // namespace

CDrawDoc* ProcessWMLfromDicomFolder(const VA_WMLVENTRSEG* record, const CString& caseFolder, VA_ROIINFO* whiteMatter,
                                    double* threshold, CString* status) {
  const wchar_t* name = L"ProcessWMLfromDicomFolder";
  // This status stays unless a later step writes a more specific reason.
  status->Format(L"Unknown failure in %s", caseFolder.GetString());
  std::vector<CString> folders = PR_ListSubfoldersInFolder(false, caseFolder, false);
  // Three or more subfolders end the case with a message.
  if (folders.size() >= 3) {
    twk::doc::message(name, L"One or two subfolders are expected : " + caseFolder);
    return nullptr;
  }
  // With no subfolder the case folder itself holds the FLAIR. With one or two, the first is taken
  // as the FLAIR for now.
  CString flairFolder = folders.empty() ? caseFolder : folders[0], mprageFolder;
  if (folders.size() == 2) {
    mprageFolder = folders[1];
    // Listed "T1_MPRAGE", then "FLAIR_AX": the first lacks FLAIR, so they swap. The FLAIR becomes
    // FLAIR_AX, and T1_MPRAGE passes the MPR check.
    if (!PR_SubstringPresentNonCase(folderName(flairFolder), L"FLAIR")) std::swap(flairFolder, mprageFolder);
    if (!PR_SubstringPresentNonCase(folderName(flairFolder), L"FLAIR")) {
      status->Format(L"FLAIR folder not present among two subfolders of %s", caseFolder.GetString());
      return nullptr;
    }
    if (!PR_SubstringPresentNonCase(folderName(mprageFolder), L"MPR")) {
      status->Format(L"MPRAGE folder not present among two subfolders of %s", caseFolder.GetString());
      return nullptr;
    }
  } else if (!PR_SubstringPresentNonCase(folderName(flairFolder), L"FLAIR")) {
    status->Format(L"FLAIR folder not present in %s", caseFolder.GetString());
    return nullptr;
  }
  std::unique_ptr<CVol> flair(TW_LoadDicomFiles(1, flairFolder, false));
  if (!flair || !flair->frame) {
    *status = L"Unable to load image volume : " + flairFolder;
    return nullptr;
  }
  // A FLAIR loaded as an ROI volume is rejected.
  if (flair->IsROI()) {
    CString text;
    text.Format(L"FLAIR volume is ROI in %s", flairFolder.GetString());
    twk::doc::message(name, text);
    return nullptr;
  }
  // Without a second folder mprage stays null, so segmentCase gets no MPRAGE and requests no
  // registered MPRAGE.
  std::unique_ptr<CVol> mprage;
  if (!mprageFolder.IsEmpty()) {
    mprage.reset(TW_LoadDicomFiles(1, mprageFolder, false));
    if (!mprage || !mprage->frame) {
      *status = L"Unable to load image volume : " + mprageFolder;
      return nullptr;
    }
    if (mprage->IsROI()) {
      CString text;
      text.Format(L"MPRAGE volume is ROI in %s", mprageFolder.GetString());
      twk::doc::message(name, text);
      return nullptr;
    }
  }
  // The variant is checked only after both volumes have loaded.
  const SegmentFn segment = lesionVariant(record->AlgoVersion);
  if (!segment) {
    twk::doc::message(name, L"Invalid Algorithm Variant");
    return nullptr;
  }
  LesionResults results;
  if (!segmentCase(segment, record, flair.get(), mprage.get(), threshold, whiteMatter, bool(mprage), &results)) {
    status->Format(L"Failed to segment : %s", caseFolder.GetString());
    return nullptr;
  }
  // The FLAIR is handed over by pointer. Deleting handed frees it only when the document did not
  // take it, because deleting null does nothing.
  CVol* handed = flair.release();
  CDrawDoc* doc = TW_CreateDocumentFromVolume(&handed);
  delete handed;  // a volume the document did not take
  if (!doc) return nullptr;
  CDrawSet* set = doc->GetActiveSet();
  // The new document's first layer is the template for every result layer.
  if (!set || !addLesionLayers(set, set->GetLayerVol(0), *threshold, results)) {
    // The half-built document is closed through the framework hook before null is returned.
    closeBatchDocument(doc, true);
    return nullptr;
  }
  *status = L"ok";
  return doc;
}

bool ProcessTWKdocument(const VA_WMLVENTRSEG* record, CDrawDoc* doc, VA_ROIINFO* whiteMatter, double* threshold,
                        CString* status) {
  status->Format(L"Unknown failure in %s", doc ? doc->GetTitle().GetString() : L"");
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  // A document with no layers, or a first layer without a frame, fails with the "Unknown failure"
  // status.
  CVol* flair = set && set->NumLayers() > 0 ? set->GetLayerVol(0) : nullptr;
  if (!flair || !flair->frame) return false;
  const SegmentFn segment = lesionVariant(record->AlgoVersion);
  if (!segment) {
    twk::doc::message(L"ProcessTWKdocument", L"Unsupported Algorithm Variant");
    return false;
  }
  LesionResults results;
  // The saved-document path never uses an MPRAGE.
  if (!segmentCase(segment, record, flair, nullptr, threshold, whiteMatter, false, &results)) {
    status->Format(L"Failed to segment : %s", doc->GetTitle().GetString());
    return false;
  }
  // When a layer cannot be added, the layers already added stay in the document.
  if (!addLesionLayers(set, flair, *threshold, results)) return false;
  *status = L"ok";
  return true;
}

void TW_WMLBatchLogHeader(CString* text, const VA_WMLVENTRSEG* r) {
  CString& t = *text;
  t.Empty();
  CString line;
  // The flags are printed as 0 or 1.
  line.Format(L"DoN3 = %u\n", unsigned(r->DoN3));
  t += line;
  line.Format(L"UseMprage = %u\n", unsigned(r->UseMprage));
  t += line;
  const struct {
    const wchar_t* format;
    double value;
  } reals1[] = {{L"BmCoreSiLo = %e\n", r->BmCoreSiLo}, {L"BmCoreSiHi = %e\n", r->BmCoreSiHi},
                {L"BmPeel = %e\n", r->BmPeel},         {L"BmGrow = %e\n", r->BmGrow},
                {L"StemWeightThr = %e\n", r->StemWeightThr}, {L"VentPeel = %e\n", r->VentPeel},
                {L"VentGrow = %e\n", r->VentGrow}};
  for (const auto& f : reals1) {
    line.Format(f.format, f.value);
    t += line;
  }
  line.Format(L"VentMaxCC = %u\n", unsigned(r->VentMaxCC));
  t += line;
  line.Format(L"UseWMseedForNormVoxels = %u\n", unsigned(r->UseWMseedForNormVoxels));
  t += line;
  const struct {
    const wchar_t* format;
    double value;
  } reals2[] = {{L"WmDeflateToNormal = %e\n", r->WmDeflateToNormal},
                {L"WMLThresholdStddevMult = %e\n", r->WMLThresholdStddevMult},
                {L"WMLzoneDeflate = %e\n", r->WMLzoneDeflate},
                {L"GMbrightThrKoff = %e\n", r->GMbrightThrKoff}};
  for (const auto& f : reals2) {
    line.Format(f.format, f.value);
    t += line;
  }
  // The header has eight tab-separated columns, and both row forms in TW_WMLBatchLogRow keep that
  // count.
  t += r->DoN3 ? L"\ncaseID\tMprage used\tWML_volume(cm3)\tWML_signal\tWMLthr_n3\tWM_signal\ttime\tStatus\n"
               : L"\ncaseID\tMprage used\tWML_volume(cm3)\tWML_signal\tWMLthr\tWM_signal\ttime\tStatus\n";
}

void TW_WMLBatchLogRow(CString* text, const CString& caseId, CDrawDoc* doc, const VA_ROIINFO* whiteMatter,
                       double threshold, double seconds, const CString& status) {
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) {
    *text += caseId + L"\t\t\t\t\t\t\t" + status + L"\n";
    return;
  }
  // The first layer whose name contains "WML" is taken as the lesion layer, normally the one
  // addLesionLayers named "WML_thr_...".
  CVol* lesion = twk::ops::FindLayerContaining(*set, false, L"WML", false);
  CVol* mprage = twk::ops::FindLayerContaining(*set, false, L"Mprage", false);
  CVol* flair = set->NumLayers() > 0 ? set->GetLayerVol(0) : nullptr;
  CString rowStatus = status.IsEmpty() ? CString(L"ok") : status;
  VA_ROIINFO info;
  uint64_t* histogram = nullptr;
  // Statistics of the FLAIR are computed over the lesion mask only when both layers have frames. A
  // null histogram means no statistics.
  if (lesion && lesion->frame && flair && flair->frame)
    histogram = VA_VolCalcRoiInfo(false, flair->frame, 0, lesion->frame, 0, 0.0, 1.0, false, 0.0, 1, &info);
  CString row, field;
  row = caseId + L"\t";
  field.Format(L"%u\t", mprage ? 1u : 0u);
  row += field;
  if (histogram) {
    // Only info is used, so the histogram is freed at once.
    pf_free(&histogram);
    const SPC& s = lesion->spc;
    // The voxel count times the spacing in millimetres, times 0.001, gives cm3. For example, 2000
    // voxels of 1 x 1 x 2 mm give 4000 mm3, printed as 4.000.
    field.Format(L"%8.3lf\t%e\t%e\t%e\t", double(info.count) * s.x * s.y * s.z * 0.001, info.mean, threshold,
                 whiteMatter ? whiteMatter->mean : 0.0);
  } else {
    // No lesion layer, or an empty one: the case keeps its row with empty measure columns.
    if (!lesion && rowStatus == L"ok") rowStatus = L"WML layer not found";
    // Four tabs fill the volume, signal, threshold and white-matter columns.
    field = L"\t\t\t\t";
  }
  row += field;
  field.Format(L"%8.1lf\t", seconds);
  row += field;
  *text += row + rowStatus + L"\n";
}

bool TW_WMLBatchFromDicomFolder() {
  if (!askBatchFolders()) return false;
  if (!TW_DlgLVWMLSeg(false, &g_WmlVentrSeg, nullptr, TW_MPRAGE_GIVEN_LATER, false)) return false;
  // The cases are found before the target is emptied: a source without them says so and deletes nothing.
  const std::vector<CString> cases = PR_ListSubfoldersInFolder(false, g_WmlBatchSourceFolder, true);
  // An empty source returns false before the target is touched.
  if (cases.empty()) return false;
  if (!clearTargetAfterYes(L"TW_WMLBatchFromDicomFolder")) return false;
  return runBatch(L"WML batch processing from DICOM", cases,
                  [](const CString& folder, VA_ROIINFO* wm, double* threshold, CString* status, CString* caseId,
                     bool* inFramework) {
                    *caseId = folderName(folder);
                    *inFramework = true;
                    // On null, the status set by ProcessWMLfromDicomFolder is replaced by the load
                    // message below.
                    CDrawDoc* doc = ProcessWMLfromDicomFolder(&g_WmlVentrSeg, folder, wm, threshold, status);
                    if (!doc) status->Format(L"Unable to load document from %s", folder.GetString());
                    return doc;
                  });
}

bool TW_WMLBatchFromTwkFolder() {
  if (!askBatchFolders()) return false;
  if (!TW_DlgLVWMLSeg(false, &g_WmlVentrSeg, nullptr, TW_MPRAGE_GIVEN_LATER, false)) return false;
  const std::vector<CString> files = PR_ListFilesInFolder(g_WmlBatchSourceFolder, L".twk", false, false, true);
  // NoDocuments reports an empty source itself, and the batch ends before the target is touched.
  if (twk::batch::NoDocuments(L"TW_WMLBatchFromTwkFolder", files, g_WmlBatchSourceFolder)) return false;
  if (!clearTargetAfterYes(L"TW_WMLBatchFromTwkFolder")) return false;
  return runBatch(L"WML batch processing from TWK documents", files,
                  [](const CString& path, VA_ROIINFO* wm, double* threshold, CString* status, CString* caseId,
                     bool* inFramework) -> CDrawDoc* {
                    *caseId = PR_GetFileTitleName(path);
                    *inFramework = false;
                    CDrawDoc* doc = TW_LoadDocumentNoView(path, false);
                    if (!doc) {
                      status->Format(L"Unable to load document from %s", path.GetString());
                      return nullptr;
                    }
                    // The result is ignored. The document comes back even on failure, so it is
                    // saved and logged with its failure status.
                    ProcessTWKdocument(&g_WmlVentrSeg, doc, wm, threshold, status);
                    return doc;
                  });
}
