// The bias-field correction operations of the layer sets.
#include "BiasFieldOperations.h"

#include <chrono>
#include <utility>
#include <vector>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DocMessages.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FilterDialogs.h"
#include "FilterOperationKit.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "TwkMem.h"
#include "Vol.h"
#include "filters/BiasField.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "volume/Frame.h"

namespace twk::filterops {

bool N4BiasCorrection(CDrawSet& set, CDrawView* view) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol) return false;
  const int t = view ? view->CurrentTime() : 0;
  if (!TW_DlgAntsN4(&g_N4Parms)) return false;
  FramePtr result(VA_VolN4(vol, &g_N4Parms, t, nullptr, nullptr, true));
  if (!result) return false;
  // The text is the whole layer name.
  const wchar_t* layerName = g_N4Parms.outputBiasField ? L"_N4_BiasField" : L"_N4";
  if (!AddFrameAsLayer(set, false, layerName, vol, std::move(result), nullptr)) return false;
  set.SetActiveLayerLast();
  return true;
}

bool VolProc_N3(CDrawSet& set, CDrawView* view, bool withDialog) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol) {
    Named(L"CDrawSet::VolProc_N3", L"Integer or Real volume is required");
    return false;
  }
  const int t = vol->effT(view ? view->CurrentTime() : 0);
  if (t != 0 && !PR_AskYesNo(L"Generally a starting timepoint would be specified.\nProceed anyway?")) return false;
  // A cancelled dialog counts as done.
  if (withDialog && !TW_DlgN3(&g_N3Parms)) return true;
  FramePtr result(VA_N3padded(vol->frame, nullptr, vol->Spc(), t, &g_N3Parms, true));
  if (!result) return false;
  const CString layerName = PR_AddFileNameSfx(vol->name, g_N3Parms.outputBiasField ? L"_N3_BiasField" : L"_N3");
  if (!AddFrameAsLayer(set, true, layerName, vol, std::move(result), nullptr, 100)) return false;
  set.SetActiveLayerLast();
  return true;
}

namespace {

// The BiCal outputs of one document's set, added only once all of them exist; a failed insertion
// takes back the layers added so far, so that the document is either corrected or unchanged (its
// modified flag too).
bool addBicalLayers(CDrawSet& set, CVol* source, FramePtr corrected, FramePtr field, FramePtr workMask) {
  const int layersBefore = set.NumLayers(), activeBefore = set.GetActive();
  twk::doc::ModifiedFlagGuard flag(set.GetDocument());
  // The names and the source's display filter are taken first: adding layers moves the layer array.
  const CString correctedName = PR_AddFileNameSfx(source->name, L"_BiCal"),
                fieldName = PR_AddFileNameSfx(source->name, L"_BiCal_field"),
                maskName = PR_AddFileNameSfx(source->name, L"_workmask");
  const PR_VIEWFILT* sourceFilter = LayerFilter(set, source);
  PR_VIEWFILT filter;
  if (sourceFilter) filter = *sourceFilter;
  auto undo = [&] {
    while (set.NumLayers() > layersBefore) set.RemoveLayer(set.NumLayers() - 1, true);
    set.SetActive(activeBefore);
    set.RefreshLayerPanel();
    return false;
  };
  if (!AddFrameAsLayer(set, false, correctedName, source, std::move(corrected), sourceFilter ? &filter : nullptr))
    return undo();
  set.SetActiveLayerLast();
  if (field) {
    if (!AddFrameAsLayer(set, false, fieldName, source, std::move(field), nullptr)) return undo();
    set.SetActiveLayerLast();
    set.GetActiveLayer()->filter.scheme = 3;
  }
  if (workMask) {
    if (!AddFrameAsLayer(set, false, maskName, source, std::move(workMask), nullptr, -1, 255)) return undo();
    set.SetActiveLayerLast();
    set.GetActiveLayer()->filter.roiColor = 255;
  }
  flag.Keep();
  return true;
}

}  // namespace

bool Bical(CDrawSet& set, int silentFlag, VA_BICALZF* record) {
  const wchar_t* name = L"CDrawSet::Bical";
  const bool silent = silentFlag != 0;
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol || !vol->frame || !record) {
    Named(name, L"Integer or Real volume is required");
    return false;
  }
  if (!TW_DlgBicalZF(silent, vol, record)) return false;
  // The documents to correct: every open one with the all-documents flag, else this set's.
  std::vector<CDrawSet*> sets;
  std::vector<CDrawDoc*> docs;
  if (record->allDocuments) {
    for (CDrawDoc* doc : TW_GetAllDocuments()) docs.push_back(doc), sets.push_back(doc->GetActiveSet());
  }
  if (sets.empty()) docs.push_back(set.GetDocument()), sets.push_back(&set);
  const auto start = std::chrono::steady_clock::now();
  // One bar across the documents: each correction's own progress joins it, so that an Esc stays
  // seen after the correction it stopped has returned.
  twk::ProgressGuard progress(L"BiCal", true);
  size_t correctedCount = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    progress.NestInto(int64_t(100 * i / sets.size()), int64_t(100 * (i + 1) / sets.size()));
    CDrawSet* s = sets[i];
    CVol* source = s ? s->WorkVolNonRoi() : nullptr;
    if (!source || !source->frame) {
      Named(name, L"Integer or Real volume is required");
      return false;
    }
    FRAME* workMask = nullptr;
    FRAME* field = nullptr;
    FramePtr corrected(VA_VolBicalZFOutputs(record, source->frame, source->Spc(), 0,
                                            record->outputWorkMask ? &workMask : nullptr, &field, true));
    FramePtr fieldHeld(field), maskHeld(workMask);
    if (!corrected) {
      // Esc stops the whole command (the documents corrected so far keep their layers); a
      // correction that failed on its own skips its document.
      if (progress.Stopped()) return false;
      continue;
    }
    if (!addBicalLayers(*s, source, std::move(corrected), std::move(fieldHeld), std::move(maskHeld))) {
      Named(name, CString(L"The corrected layers could not be added to the document ") +
                      (docs[i] ? docs[i]->GetTitle() : CString()));
      return false;
    }
    // Only a document that got its layers is modified.
    if (docs[i]) docs[i]->SetModifiedFlag();
    ++correctedCount;
    if (sets.size() > 1 && docs[i])
      for (CDrawView* view : docs[i]->Views()) s->SetFilmView(s->FindViewProjection(view), true);
    if (docs[i] && docs[i] != set.GetDocument()) CDrawDoc::RedrawAllViews(docs[i], true);
  }
  progress.End();
  // Every correction failed (each said why): nothing was done, so no time is reported.
  if (correctedCount == 0) return false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!silent) twk::doc::information(FmtStr(L"Elapsed time = %8.3lf sec", seconds));
  return true;
}

}  // namespace twk::filterops
