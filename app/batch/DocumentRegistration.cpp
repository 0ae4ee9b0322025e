// Registration of every open document onto one target document, and the motion correction of a
// folder of documents into another folder.
#include "DocumentRegistration.h"

#include <memory>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "Clock.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FlexrDialogs.h"
#include "FlexrOperations.h"
#include "FlexrPresets.h"
#include "ImageOpen.h"
#include "OperationHelpers.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "registration/DicomTransform.h"
#include "registration/Flexr.h"
#include "registration/Reslice.h"
#include "volume/Frame.h"

namespace twk::batch {
namespace {

CString documentName(const CDrawDoc* doc) {
  if (!doc->GetPathName().IsEmpty()) return PR_GetFileTitle(doc->GetPathName());
  return doc->GetTitle();
}

// The validation of the "all open documents" batches: the open documents in order and the one
// target among them.
bool validateOpenDocuments(const wchar_t* fn, std::vector<CDrawDoc*>* documents, CDrawDoc** target) {
  *documents = TW_GetAllDocuments();
  if (documents->size() < 2) {
    twk::doc::message(fn, L"At least two opened documents are required");
    return false;
  }
  *target = nullptr;
  int candidates = 0;
  for (CDrawDoc* doc : *documents) {
    CDrawSet* set = doc->GetActiveSet();
    if (!set || !set->IsVolumeSet()) {
      twk::doc::message(fn, CString(L"Document has no active layer set : ") + documentName(doc));
      return false;
    }
    const CVol* first = set->GetLayerVol(0);
    const wchar_t* fault = nullptr;
    if (!first || !first->Is3D()) fault = L"3D base volume is required";
    else if (first->IsROI()) fault = L"Integer or Real volume is required";
    else if (set->NumLayers() < 1 || set->NumLayers() > 2) fault = L"One or two layer entity is expected";
    else if (set->NumLayers() == 2 && !set->GetLayerVol(1)->IsROI3D()) fault = L"3D ROI is required";
    if (fault) {
      twk::doc::message(fn, fault);
      return false;
    }
    if (set->NumLayers() == 2) {
      ++candidates;
      *target = doc;
    }
  }
  if (candidates != 1) {
    twk::doc::message(fn, L"Exactly one document is expected with two layers");
    return false;
  }
  return true;
}

// The shared steps of the two "all open documents" batches; register makes the source's frame on
// the target's grid.
template <class Register>
bool registerAllDocuments(const wchar_t* fn, bool flexr, Register&& registerOne) {
  std::vector<CDrawDoc*> documents;
  CDrawDoc* targetDoc = nullptr;
  if (!validateOpenDocuments(fn, &documents, &targetDoc)) return false;
  CDrawSet* target = targetDoc->GetActiveSet();
  if (flexr && !TW_DlgFLEXR3D(&g_Flexr3dAllDocuments, nullptr, nullptr, nullptr, nullptr, false)) return false;
  CVol *targetVol = nullptr, *targetRoi = nullptr;
  if (!target->WorkVolNonROIandROI(true, false, true, &targetVol, &targetRoi) || !targetVol || !targetRoi) return false;

  for (CDrawDoc* doc : documents) {
    // A document closed along with one closed before it (a live session's crop) is no longer there.
    if (doc == targetDoc || !TW_IsDocumentOpen(doc)) continue;
    CDrawSet* set = doc->GetActiveSet();
    CVol* source = set->WorkVolNonRoi();
    if (!source) return false;
    FramePtr registered;
    if (!registerOne(source, targetVol, targetRoi, &registered) || !registered) return false;
    const CDrawVol* sourceLayer = set->GetLayerOfVol(source);
    const PR_VIEWFILT filter = sourceLayer ? sourceLayer->filter : PR_VIEWFILT{};
    if (!target->AddResultLayer(false, true, source->name, source, FrameHandOff(registered), 100, filter.scheme, -1,
                                &targetVol->spc, targetVol->orient, targetVol->imgPos, &filter))
      return false;
    if (CDrawVol* added = target->GetLayer(target->NumLayers() - 1)) added->filter = filter;
    // A cancelled save question keeps that document open; its layer stays in the target.
    if (!doc->SaveModified()) continue;
    closeDocumentNow(doc);
  }
  target->SwapLayers(1, target->NumLayers() - 1);
  targetDoc->RedrawAllViews(true);
  return true;
}

}  // namespace

bool TW_RegisterAllOpenedDocuments() {
  return registerAllDocuments(L"TW_RegisterAllOpenedDocuments", true,
                              [](CVol* source, CVol* target, CVol* targetRoi, FramePtr* out) {
                                FRAME* frame = nullptr;
                                const bool ok = VA_FLEXRturbo(&g_Flexr3dAllDocuments, source, nullptr, target,
                                                              targetRoi, &frame, nullptr, nullptr, nullptr, nullptr,
                                                              true, false);
                                out->reset(frame);
                                return ok;
                              });
}

bool TW_RegisterAllOpenedDocumentsWithDICOMtags() {
  return registerAllDocuments(L"TW_RegisterAllOpenedDocumentsWithDICOMtags", false,
                              [](CVol* source, CVol* target, CVol*, FramePtr* out) {
                                double matrix[16];
                                if (!VA_GetInitTransformWithDicomTags(source, target, false, matrix, true)) return false;
                                const DIM3D dims = target->tdim(1);
                                out->reset(VA_ResliceTB(2, 0, matrix, source->frame, &dims, 1, 0.0, true));
                                return bool(*out);
                              });
}

bool TW_FLEXR_PerformFolderMoCo(const wchar_t* proposedRoiName, CString* report) {
  const wchar_t* fn = L"TW_FLEXR_PerformFolderMoCo";
  CString sourceFolder = TW_Options().tempFolder, targetFolder = TW_Options().tempFolder;
  if (!TW_SpecifyTwoFolders(L"Source folder", L"Target folder", &sourceFolder, &targetFolder, true)) return false;
  // Folders compared as they lie on disk: the target's documents go, which must never reach the source.
  if (!RefuseOverlappingFolders(fn, sourceFolder, targetFolder) || !PR_UsableFolder(targetFolder, true)) return false;

  const std::vector<CString> files = PR_ListFilesInFolder(sourceFolder, L".twk", false, false, false);
  const int count = int(files.size());
  if (count < 1) {
    CString text;
    text.Format(L"Folder %s does not contain TWK documents", (const wchar_t*)sourceFolder);
    twk::doc::message(fn, text);
    return false;
  }
  if (!PR_CheckUniqueFileTitles(files, true)) return false;
  CString roiName = proposedRoiName ? proposedRoiName : L"";
  if (!TW_SpecifyStr(L"Specify common name of Target ROI", &roiName)) return false;

  const long start = twk::clockMs();
  unsigned processed = 0;
  CString log;
  std::unique_ptr<twk::ProgressGuard> progress;
  bool asked = false;  // the dialog runs on the first document that reaches it
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      PR_SendMessageInterval(1, 98, i, count, true);
      CString line;
      line.Format(L"Cases processed %u out of %u", unsigned(i), unsigned(count));
      PR_DisplayRemainingTime(line, start, i, count, true);
    }
    const DocumentScope current(TW_OpenImageDocument(files[i], true, false));
    CDrawDoc* doc = current.get();
    if (!doc) return false;
    CDrawView* view = doc->GetActiveOrFirstView();
    CDrawSet* set = doc->GetActiveSet();
    CVol *series = nullptr, *unused = nullptr;
    if (!set || !set->WorkVolNonROIandROI(false, true, false, &series, &unused) || !series) return false;
    CVol* roi = twk::ops::FindLayerContaining(*set, false, roiName, true);
    if (!roi) {
      log.AppendFormat(L"Failed to find the %s layer in %s\n", (const wchar_t*)roiName, files[i].GetString());
      continue;
    }
    set->SetLayerMarked(roi, true);
    set->SetActiveVol(roi);
    if (view && !set->VolChangeSlice(view, 1, 0, 0, 0)) return false;
    if (!asked) {
      asked = true;
      if (!TW_DlgFLEXRMC(&g_FlexrMcFolder, roi)) return false;
      // The corrections run without the engine's messages (the job shows its own progress), so
      // values the engine cannot use are refused here, with its message, while nothing is changed.
      CVol *volume = nullptr, *targetRoi = nullptr;
      if (!set->WorkVolNonROIandROI(false, true, true, &volume, &targetRoi) || !volume) return false;
      VA_FLEXRMC checked = g_FlexrMcFolder;
      checked.referenceTimePoint = 0;
      if (!VA_FLEXR_CheckMC(&checked, volume->frame, &volume->spc, targetRoi ? targetRoi->frame : nullptr,
                            view ? view->CurrentTime() : 0))
        return false;
      // The dialog was the last other question: only now, after the question about them, do the
      // target's old documents go, before the first document is corrected and saved there.
      twk::files::TargetFiles taken(fn, targetFolder);
      taken.DeleteFilesIn(targetFolder, L".twk");
      if (!taken.Ask() || !taken.Delete()) return false;
      CString title;
      title.Format(L"%s : %s", L"Motion correction of Tarnwick folder", (const wchar_t*)sourceFolder);
      progress = std::make_unique<twk::ProgressGuard>(title, true);
    }
    if (!twk::registration::FLEXRMotionCorrect4D(*set, &g_FlexrMcFolder, true, view, false)) return false;
    if (!set->DeleteLayerVol(&series)) return false;
    const CString saved = PR_JoinPath(targetFolder, PR_GetFileTitleName(files[i]) + L".twk");
    if (!doc->Save(saved, view, false, false, false)) return false;
    ++processed;
  }
  CString text;
  text.Format(L"TWK folder MOCO\n%u out of %u files were processed OK\n", processed, unsigned(count));
  text += log;
  if (report) *report = text;
  PR_NotepadExeOpenString(TW_Options().tempFolder, text);
  return true;
}

}  // namespace twk::batch
