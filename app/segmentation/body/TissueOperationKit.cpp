/*
 * Helpers that the tissue operations share. Each helper reports its refusals through Message,
 * which passes the source name and text to the document message sink, so callers only need to test
 * the returned value.
 */
#include "TissueOperationKit.h"

#include "DocMessages.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "VolProj.h"
#include "paths/FilePaths.h"

namespace twk::tissue {

void Message(const wchar_t* where, const CString& text) { twk::doc::message(where, text); }

CVol* WorkVolume(CDrawSet& set, const wchar_t* where) {
  if (!set.IsVolumeSet()) {
    Message(where, L"Signal Intensity volume is required");
    return nullptr;
  }
  // Counts the marked layers whose volume has a frame and integer voxels. The count decides below
  // whether a missing signal volume gets reported here.
  int integers = 0;
  for (int i = 0; i < set.NumLayers(); ++i) {
    const CDrawVol* layer = set.GetLayer(i);
    const CVol* vol = layer ? layer->GetVol() : nullptr;
    if (vol && vol->frame && layer->IsMarked() && vol->IsINT()) ++integers;
  }
  CVol* vol = set.WorkVolSI();
  // The message appears only when WorkVolSI finds nothing and fewer than two marked integer layers
  // exist. With two or more, the null result is left to the pick's own report.
  if (!vol && integers < 2) Message(where, L"Signal Intensity volume is required");
  return vol;
}

bool ViewSlice(CDrawSet& set, CDrawView* view, const wchar_t* where, int* slice) {
  if (!view) {
    // This refusal names L"CDrawView::CurrentTime" as its source, not the caller's where.
    Message(L"CDrawView::CurrentTime", L"NULL View is not allowed in this operation");
    return false;
  }
  if (view->IsFilmView(nullptr)) {
    Message(where, L"Single slice processing is not availble in Film View mode");
    return false;
  }
  const VA_VOLPROJ* projection = set.FindViewProjection(view);
  // With no projection the function returns false silently, and *slice keeps its previous value.
  if (!projection) return false;
  *slice = projection->slice;
  return true;
}

bool AddLayer(CDrawSet& set, const CString& name, CVol* templateVol, FramePtr& frame, int percent, int colour) {
  // A null frame returns false without touching the set.
  return frame && set.AddResultLayer(false, false, name, templateVol, FrameHandOff(frame), percent, 0, colour);
}

CVol* LastLayerContaining(const CDrawSet& set, bool report, const wchar_t* text) {
  CString wanted(text ? text : L"");
  wanted.MakeUpper();
  // Scans from the last layer back to the first, so the newest matching layer wins. Both sides are
  // uppercased, and a null text counts as empty.
  for (int i = set.NumLayers() - 1; i >= 0; --i) {
    CVol* vol = set.GetLayerVol(i);
    if (!vol) continue;
    CString title = PR_GetFileTitleName(vol->name);
    title.MakeUpper();
    if (title.Find(wanted) != -1) return vol;
  }
  if (report)
    twk::ui().messageBox(FmtStr(L"Layer containing %s not found", static_cast<const wchar_t*>(wanted)), L"Tarnwick",
                         MB_OK | MB_ICONSTOP);
  return nullptr;
}

}  // namespace twk::tissue
