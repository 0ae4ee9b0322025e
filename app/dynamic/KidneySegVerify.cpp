/*
 * Checks and post-processes a kidney segmentation whose set holds a base volume in layer 0 and
 * candidate ROIs in the layers after it. Open reads each candidate's time-activity curve over
 * layer 0 in dynamic order, along with its colour and a tissue row taken from its file title. The
 * view or the headless prompt then changes the rows, time, alpha and constraint through the
 * session's methods. Ok merges the candidates of each tissue on copies and changes the set only
 * after every step has worked. TW_DlgKidneySegVerify runs this sequence, using the registered view
 * when there is one.
 */
#include "KidneySegVerify.h"

#include <algorithm>

#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "ViewGeometry.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "renal/RoiBits.h"
#include "roi/RoiShape.h"
#include "volume/Frame.h"
#include "volume/VolumeCurves.h"

namespace {

TW_KIDNEYSEGVERIFYVIEW g_view;

// Rows 0 to 2 are the tissues and row 3 is NONE. TW_KidneyTissueName clamps its row into that
// range, so -1 gives CORTEX and 7 gives NONE.
const wchar_t* const kTissues[4] = {L"CORTEX", L"MEDULLA", L"COLLECTING SYSTEM", L"NONE"};

}  // namespace

const wchar_t* TW_KidneyTissueName(int row) { return kTissues[std::clamp(row, 0, 3)]; }

// Compares only the three tissues, case-insensitively; "cortex" gives 0, and "NONE" or any other
// title gives TW_TISSUE_NONE.
int TW_KidneyTissueOfName(const CString& name) {
  for (int row = 0; row < 3; ++row)
    if (name.CompareNoCase(kTissues[row]) == 0) return row;
  return TW_TISSUE_NONE;
}

bool CKidneySegVerifySession::Open(CDrawView* view, CDrawSet* set, CVol* base, bool cortexAllowed,
                                   bool medullaAllowed, bool collectingSystemAllowed) {
  const wchar_t* where = L"CDlgKidneySegVerify::OnInitDialog";
  if (!set || !set->IsVolumeSet()) {
    twk::doc::message(where, L"Volumetric Entity is required");
    return false;
  }
  const int layers = set->NumLayers();
  // Layer 0 plus between 1 and kMaxCandidates candidates.
  if (layers < 2 || layers > kMaxCandidates + 1) {
    twk::doc::message(where, L"Invalid number of Layers");
    return false;
  }
  view_ = view;
  set_ = set;
  base_ = base ? base : set->GetBaseVol();
  allowed_[0] = cortexAllowed;
  allowed_[1] = medullaAllowed;
  allowed_[2] = collectingSystemAllowed;
  CVol* first = set->GetLayerVol(0);
  if (!first || !first->frame || !base_ || !base_->frame) return false;
  // At least 1, so the clamps below to 0..timeCount_-1 always have a valid range.
  timeCount_ = std::max(1, base_->T());
  const VA_VOLPROJ* projection = view ? set->FindViewProjection(view) : nullptr;
  time_ = std::clamp(projection ? projection->timeIndex : 0, 0, timeCount_ - 1);
  alpha_ = std::clamp(set->GetLayer(1)->opacity, 0, 100);
  // The times of the dynamic dimension, and each candidate's curve in that order.
  twk::PfHolder<double> values;
  CString axisName, axisUnit;
  // Uses the dynamic dimension's values when there are any; otherwise the indices 0..T-1 serve as
  // times.
  if (first->GetDynamicDimension(&axisName, &axisUnit, &values.p) && values)
    times_.assign(values.get(), values.get() + first->T());
  else
    for (int t = 0; t < first->T(); ++t) times_.push_back(double(t));
  const int n = layers - 1;
  twk::ProgressGuard progress(L"Calculate Tac curves", true);
  for (int k = 0; k < n; ++k) {
    CDrawVol* layer = set->GetLayer(k + 1);
    colours_.push_back(layer->filter.roiColor);
    rows_.push_back(TW_KidneyTissueOfName(PR_GetFileTitleName(layer->vol->name)));
    // A candidate that is not an ROI gets no curve, which makes Open fail with the members already
    // filled so far left in place.
    twk::PfHolder<double> curve(layer->vol->IsROI() ? VA_VolGetRoiTac(first->frame, layer->vol->frame) : nullptr);
    if (!curve) return false;
    first->TacToDynamicOrder(curve);
    curves_.emplace_back(curve.get(), curve.get() + first->T());
    // Cancelling the progress stops Open with false.
    if (!progress.Step(k + 1, n)) return false;
  }
  return true;
}

void CKidneySegVerifySession::redraw() {
  if (!view_) return;
  view_->DisplayVoxelInfo(set_, true);
  if (CDrawDoc* doc = set_->GetDocument()) CDrawDoc::RedrawAllViews(doc, false);
  else view_->RedrawNow();
}

void CKidneySegVerifySession::SetTimeIndex(int t) {
  time_ = std::clamp(t, 0, timeCount_ - 1);
  if (view_) set_->VolChangeSlice(view_, 1, time_, 0, 0);
  redraw();
}

void CKidneySegVerifySession::StepTime(bool forward) {
  if (view_) {
    // The view does the scrolling, and the time index is then read back from its projection so
    // time_ follows it.
    view_->ScrollSlices(forward ? TW_VK_RIGHT : TW_VK_LEFT, 1);
    if (const VA_VOLPROJ* p = set_->FindViewProjection(view_)) time_ = std::clamp(p->timeIndex, 0, timeCount_ - 1);
  }
  redraw();
}

void CKidneySegVerifySession::SetAlpha(int alpha) {
  alpha_ = std::clamp(alpha, 0, 100);
  for (int i = 0; i < set_->NumLayers(); ++i) {
    CDrawVol* layer = set_->GetLayer(i);
    // Only ROI layers take the alpha; layer 0 takes it too when it is an ROI.
    if (layer->vol && layer->vol->frame && layer->vol->IsROI()) layer->opacity = alpha_;
  }
  redraw();
}

void CKidneySegVerifySession::Key(int key) {
  // Only keys from TW_VK_LEFT to TW_VK_DOWN scroll.
  if (!view_ || key < TW_VK_LEFT || key > TW_VK_DOWN) return;
  view_->ScrollSlices(key, 1);
  if (const VA_VOLPROJ* p = set_->FindViewProjection(view_)) time_ = std::clamp(p->timeIndex, 0, timeCount_ - 1);
  redraw();
}

void CKidneySegVerifySession::Wheel(int delta) {
  if (!view_ || delta == 0) return;
  // A negative delta scrolls down and a positive delta scrolls up.
  set_->ScrollVolume(view_, delta < 0 ? TW_VK_DOWN : TW_VK_UP);
  redraw();
}

CString CKidneySegVerifySession::TimeText() const { return FmtStr(L"Time index = %u", unsigned(time_)); }
CString CKidneySegVerifySession::AlphaText() const { return FmtStr(L"Alpha = %u", unsigned(alpha_)); }

bool CKidneySegVerifySession::Ok() {
  const int n = Candidates();
  for (int k = 0; k < n; ++k)
    if (rows_[size_t(k)] < TW_TISSUE_NONE && !allowed_[rows_[size_t(k)]]) rows_[size_t(k)] = TW_TISSUE_NONE;
  if (std::all_of(rows_.begin(), rows_.end(), [](int r) { return r == TW_TISSUE_NONE; })) return true;

  // The new ROI of every kept candidate (the first of its tissue), made on copies.
  std::vector<FramePtr> merged(static_cast<size_t>(n));
  std::vector<CDrawVol*> layers(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) layers[size_t(k)] = set_->GetLayer(k + 1);
  int firstCortex = -1;
  // For rows {0,2,0,3}, candidate 1 gets a clone and candidate 3 is united into it, candidate 2
  // gets its own clone, and candidates 3 and 4 keep an empty slot.
  for (int tissue = 0; tissue < 3; ++tissue) {
    int first = -1;
    for (int k = 0; k < n; ++k) {
      if (rows_[size_t(k)] != tissue) continue;
      const FRAME* roi = layers[size_t(k)]->vol->frame;
      if (first < 0) {
        first = k;
        merged[size_t(k)].reset(VA_VolClone(roi));
        if (!merged[size_t(k)]) return false;
      } else if (!VA_RoiBitOperation(merged[size_t(first)].get(), roi, VA_ROIBIT_UNION, true)) {
        return false;
      }
    }
    if (tissue == TW_TISSUE_CORTEX) firstCortex = first;
  }
  // The cortex's 2D convex hull is ANDed into every other merged ROI.
  if (constrain && firstCortex >= 0) {
    const FramePtr hull(VA_RoiConvexHull2D(merged[size_t(firstCortex)].get(), true));
    if (!hull) return false;
    for (int k = 0; k < n; ++k)
      if (k != firstCortex && merged[size_t(k)] && !VA_RoisAND(merged[size_t(k)].get(), hull.get(), true)) return false;
  }

  // All of it worked: the set takes it.
  for (int k = 0; k < n; ++k) {
    CDrawVol* layer = layers[size_t(k)];
    if (!merged[size_t(k)]) {
      CVol* gone = layer->vol;
      set_->DeleteLayerVol(&gone);
      continue;
    }
    // A new volume of the layer with the merged voxels (the layer's undo records go with the old one).
    CVol* fresh = new CVol(*layer->vol);
    PR_FrameDelete(&fresh->frame);
    fresh->frame = merged[size_t(k)].release();
    fresh->name = TW_KidneyTissueName(rows_[size_t(k)]);
    layer->ReplaceVol(&fresh);
  }
  set_->SetActive(1);
  for (int i = 1; i + 1 < set_->NumLayers(); ++i) set_->GetLayer(i)->filter.roiColor = set_->NewRoiColor();
  if (CDrawDoc* doc = set_->GetDocument()) {
    doc->SetModifiedFlag();
    CDrawDoc::RedrawAllViews(doc, true);
  }
  return true;
}

bool TW_DlgKidneySegVerify(CDrawView* view, CDrawSet* set, CVol* base, bool cortexAllowed, bool medullaAllowed,
                           bool collectingSystemAllowed, bool* rerun) {
  // Cleared first, so every false return other than Rerun reports no rerun.
  if (rerun) *rerun = false;
  CKidneySegVerifySession session;
  if (!session.Open(view, set, base, cortexAllowed, medullaAllowed, collectingSystemAllowed)) return false;
  int result = TW_VERIFY_CANCEL;
  if (g_view) {
    result = g_view(session);
  } else {
    // Headless: the rows as a prompt, then the constraint and "Rerun".
    std::vector<twk::PromptField> fields;
    // The fields go candidates first, then the constraint, then Rerun; the reads below rely on
    // that order.
    const std::vector<CString> tissues{kTissues[0], kTissues[1], kTissues[2], kTissues[3]};
    for (int k = 0; k < session.Candidates(); ++k)
      fields.push_back(twk::PromptField::choice(FmtStr(L"Candidate %d", k + 1), tissues, session.Row(k)));
    fields.push_back(twk::PromptField::check(L"Constrain result by Cortex ROI", session.constrain));
    fields.push_back(twk::PromptField::check(L"Rerun", false));
    if (twk::ui().askValues(L"Verify and Postprocess Kidney Segmentation result", fields)) {
      for (int k = 0; k < session.Candidates(); ++k)
        session.SetRow(k, std::clamp(int(fields[size_t(k)].number), 0, 3));
      session.constrain = fields[fields.size() - 2].number != 0;
      result = fields.back().number != 0 ? TW_VERIFY_RERUN : TW_VERIFY_OK;
    }
  }
  // Rerun returns false with *rerun set and never calls Ok.
  if (result == TW_VERIFY_RERUN) {
    if (rerun) *rerun = true;
    return false;
  }
  return result == TW_VERIFY_OK && session.Ok();
}

void TW_SetKidneySegVerifyView(TW_KIDNEYSEGVERIFYVIEW view) { g_view = std::move(view); }
