/*
 * Splits the voxels inside a mask of a signal layer into two new ROI layers at a threshold, live,
 * and writes their volumes into a title. Open builds the mask, the source values and the two
 * result layers. After that, SetThreshold, SetSliderPosition, SetOpacity and Default each rewrite
 * both layers through update. A session is ended by one finish, reached through Ok or Cancel, and
 * the destructor cancels a session still open. TW_DlgSplitThr drives a session silently, through a
 * registered window or through a prompt loop. TW_SplitByThreshold wraps it with default colours
 * and gives the record back its mode when the split is not accepted.
 */
#include "SplitThreshold.h"

#include <utility>
#include <algorithm>
#include <cmath>

#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ModifiedFlag.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "Vol.h"
#include "VolProj.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "roi/RoiComponents.h"
#include "roi/Thresholds.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

VA_SPLITTHRVALUE g_SplitThrValue;

namespace {

// Set by TW_SetSplitThrView; while it is empty, TW_DlgSplitThr asks for the threshold by prompt
// instead.
TW_SPLITTHRVIEW g_splitView;

// Rounds half up to two decimals: 0.125 gives floor(12.5 + 0.5) / 100 = 0.13, and -0.125 gives
// floor(-12.0) / 100 = -0.12.
double round2(double v) { return std::floor(v * 100.0 + 0.5) / 100.0; }

// Byte size of an ROI frame's bits without the time dimension (padded line bytes times height
// times depth), computed in size_t so the product does not overflow int.
size_t roiBytes(const FRAME* f) { return size_t(f->lineBytes) * size_t(f->dim.h) * size_t(f->dim.d); }

}  // namespace

CSplitThrSession::CSplitThrSession() = default;

// A session still open is cancelled here, so the result layers do not outlive it; values_ is freed
// whether the session was open or not.
CSplitThrSession::~CSplitThrSession() {
  if (open_) Cancel();
  pf_free(&values_);
}

bool CSplitThrSession::Open(CDrawView* view, CDrawSet* set, const CString& upperName, const CString& lowerName,
                            COLORREF upperColour, COLORREF lowerColour, FRAME** preprocessed, const double* spacing,
                            VA_SPLITTHRVALUE* record) {
  // The preprocessed frame is taken over before any check, so the caller's pointer is cleared and
  // the frame released even when the opening fails.
  FramePtr source(preprocessed ? *preprocessed : nullptr);
  if (preprocessed) *preprocessed = nullptr;
  if (!set || !record) return false;
  view_ = view;
  set_ = set;
  record_ = record;
  upperShort_ = upperName;
  lowerShort_ = lowerName;
  // Without a signal volume and frame the opening fails before anything in the set is changed.
  if (!set->WorkVolNonROIandROI(false, false, false, &volume_, &roi_) || !volume_ || !volume_->frame) return false;
  const VA_VOLPROJ* projection = view ? set->FindViewProjection(view) : nullptr;
  // The view's time point, clamped to the volume's time points; without a view or projection it is
  // 0.
  const int t = std::clamp(projection ? projection->timeIndex : 0, 0, volume_->T() - 1);
  const DIM3D& d = volume_->frame->dim;
  // The mask is the ROI at that time point (time point 0 for a 3D ROI), or, without an ROI, a
  // uniform ROI covering the volume's whole 3D extent.
  mask_.reset(roi_ ? VA_VolCropTimepoint(roi_->frame, roi_->Is4D() ? t : 0, true)
                   : VA_VolCreateUniform(FRM_ROI, DIM3D{d.w, d.h, d.d, 1}, 1.0));
  if (!mask_) return false;
  if (!source) source.reset(VA_VolCropTimepoint(volume_->frame, t, true));
  // A source whose 3D size differs from the mask fails the opening.
  if (!source || source->dim.w != mask_->dim.w || source->dim.h != mask_->dim.h || source->dim.d != mask_->dim.d)
    return false;
  // Voxels the source leaves undefined are not split.
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        if (twk::roiBit(mask_.get(), x, y, z, 0) &&
            twk::isVoidVoxel(source.get(), twk::voxelValue(source.get(), x, y, z, 0)))
          twk::setRoiBit(mask_.get(), x, y, z, 0, false);
  // total_ is the mask's voxel count once undefined voxels are dropped; an empty mask fails here
  // because update divides by total_.
  if (VA_CheckRoiIsEmpty(true, mask_.get(), nullptr, &total_)) return false;
  if (!VA_VolMinMax(source.get(), 0, mask_.get(), &minimum_, &maximum_)) return false;
  // The source values as an array of doubles, handed to VA_ThresholdVol on every update and freed
  // by the destructor.
  values_ = static_cast<double*>(VA_VolGetAll(source.get(), 0, 64, 1, true));
  if (!values_) return false;
  // Voxel volume in mm3; without spacing each voxel counts as 1 mm3.
  voxelMm3_ = spacing ? spacing[0] * spacing[1] * spacing[2] : 1.0;
  // Mode 0 starts at the record's value, any other mode at its fraction of the range: minimum 10,
  // maximum 110 and fraction 0.5 give 60. The clamped result is kept in startValue_ for Default.
  startValue_ = record->mode == 0 ? record->value : minimum_ + (maximum_ - minimum_) * record->fraction;
  // The record takes the threshold only on OK: a cancelled split leaves it as it was.
  threshold_ = std::clamp(startValue_, minimum_, maximum_);
  startValue_ = threshold_;
  const CDrawVol* roiLayer = roi_ ? set->GetLayerOfVol(roi_) : nullptr;
  // The result layers take the ROI layer's opacity, or 20 when there is no ROI layer.
  opacity_ = roiLayer ? roiLayer->opacity : 20;
  CString upperLayer = upperName, lowerLayer = lowerName;
  const CString file = PR_GetFileName(volume_->name);
  if (!file.IsEmpty()) {
    upperLayer = file + L"_" + upperName;
    lowerLayer = file + L"_" + lowerName;
  }
  // The guard is made before any layer is added, so a cancel can put the document's modified flag
  // back as it is here.
  flag_ = std::make_unique<twk::doc::ModifiedFlagGuard>(set->GetDocument());
  activeAtOpen_ = set->GetActiveLayer();
  // The source ROI layer is unmarked while the split shows; a cancel marks it again and OK removes
  // it.
  if (roi_) set->SetLayerMarked(roi_, false);
  // The two layers start as copies of the mask; a copy the insertion did not take goes at the end.
  FRAME* up = VA_VolClone(mask_.get());
  FRAME* low = VA_VolClone(mask_.get());
  // Each new layer is found as the last layer of the set; the lower layer is added only when the
  // upper one was.
  const bool added = up && low && set->AddResultLayer(false, false, upperLayer, volume_, &up, opacity_, 0, int(upperColour));
  if (added) upper_ = set->GetLayer(set->NumLayers() - 1);
  const bool both = added && set->AddResultLayer(false, false, lowerLayer, volume_, &low, opacity_, 0, int(lowerColour));
  if (both) lower_ = set->GetLayer(set->NumLayers() - 1);
  const FramePtr upLeft(up), lowLeft(low);
  // open_ is set before the failure check, so a failed opening is undone by Cancel: it removes an
  // upper layer already added and restores the flag and the mark.
  open_ = true;
  if (!both) {
    Cancel();
    return false;
  }
  // The first update fills both layers and the title at the start threshold.
  update();
  return true;
}

// Both layers get a fresh copy of the mask bits, VA_ThresholdVol splits them at threshold_, and
// the upper count nU gives the lower count as total_ - nU. When the threshold or the count fails
// it returns before the caches, the title and the redraw.
void CSplitThrSession::update() {
  if (!upper_ || !lower_) return;
  CVol* up = upper_->vol;
  CVol* low = lower_->vol;
  if (!up || !low) return;
  upper_->opacity = opacity_;
  lower_->opacity = opacity_;
  std::copy_n(mask_->data, roiBytes(mask_.get()), up->frame->data);
  std::copy_n(mask_->data, roiBytes(mask_.get()), low->frame->data);
  int64_t nU = 0;
  if (!VA_ThresholdVol(values_, threshold_, up->frame, low->frame) || !VA_RoiNumVox(up->frame, 0, -1, &nU)) return;
  // Each layer's unset values and view caches are reset so the views draw the new bits.
  for (CDrawVol* layer : {upper_, lower_}) {
    for (double& v : layer->unsetValues) v = 1e60;
    layer->FreeViewCaches();
  }
  const int64_t nL = total_ - nU;
  // The upper percentage is rounded to a whole number and the lower one is 100 minus it, so the
  // two add to 100. Volumes are in cm3: 2000 voxels of 0.5 mm3 give 1.00 cm3.
  const unsigned pU = unsigned(std::lround(double(nU) * 100.0 / double(total_)));
  const double vU = round2(double(nU) * voxelMm3_ * 0.001), vL = round2(double(nL) * voxelMm3_ * 0.001);
  title_ = FmtStr(L"%s= %3.2lf cm3 (%u%%), %s= %3.2lf cm3 (%u%%)", lowerShort_.GetString(), vL, 100 - pU,
                  upperShort_.GetString(), vU, pU);
  // The ratio shows only when both parts hold voxels, with the smaller side as 1: nL 300 and nU
  // 100 give 3.00/1, and nL 100 and nU 400 give 1/4.00.
  if (nU > 0 && nL > 0) {
    const double r = double(nL) / double(nU);
    title_ += L" , ratio= ";
    title_ += r > 1 ? FmtStr(L"%4.2lf/1", round2(r)) : FmtStr(L"1/%4.2lf", round2(1.0 / r));
  }
  if (CDrawDoc* doc = set_->GetDocument()) CDrawDoc::RedrawAllViews(doc, false);
}

void CSplitThrSession::SetThreshold(double threshold) {
  threshold_ = threshold;
  update();
}

// Maps 0 .. 1000 linearly onto the range, clamping the position first: minimum 10, maximum 110 and
// position 250 give 35.
void CSplitThrSession::SetSliderPosition(int position) {
  position = std::clamp(position, 0, 1000);
  SetThreshold(minimum_ + (maximum_ - minimum_) * position / 1000.0);
}

// Inverse of SetSliderPosition, rounded; a flat range gives 0. A threshold typed outside the range
// gives a position outside 0 .. 1000.
int CSplitThrSession::SliderPosition() const {
  return maximum_ > minimum_ ? int(std::lround((threshold_ - minimum_) / (maximum_ - minimum_) * 1000.0)) : 0;
}

void CSplitThrSession::SetOpacity(int percent) {
  opacity_ = std::clamp(percent, 0, 100);
  update();
}

void CSplitThrSession::Default() { SetThreshold(std::clamp(startValue_, minimum_, maximum_)); }

// Runs once per session, and later calls do nothing. OK keeps the layers, writes the threshold
// into the record and removes the source ROI layer; a cancel removes both result layers and marks
// the ROI layer again.
void CSplitThrSession::finish(bool ok) {
  if (!open_) return;
  open_ = false;
  if (ok) {
    record_->value = threshold_;
    if (roi_) {
      const int index = set_->IndexOfVol(roi_);
      if (index >= 0) set_->RemoveLayer(index, true);
      roi_ = nullptr;
    }
  } else {
    for (CDrawVol* layer : {lower_, upper_}) {
      const int index = layer ? set_->IndexOfLayer(layer) : -1;
      if (index >= 0) set_->RemoveLayer(index, true);
    }
    if (roi_) set_->SetLayerMarked(roi_, true);
  }
  // Only OK keeps the flag as the layers left it; resetting the guard without Keep puts back the
  // flag of the opening.
  if (ok && flag_) flag_->Keep();
  flag_.reset();
  // The layers are forgotten, so a later update does nothing.
  upper_ = lower_ = nullptr;
  // OK leaves the signal layer active; a cancel leaves the set as it was, its active layer (the ROI
  // the user chose to split, say) too.
  const int before = ok || !activeAtOpen_ ? -1 : set_->IndexOfLayer(activeAtOpen_);
  // An active layer that is no longer in the set also falls back to the signal volume.
  if (before >= 0) set_->SetActive(before);
  else set_->SetActiveVol(volume_);
  activeAtOpen_ = nullptr;
  if (CDrawDoc* doc = set_->GetDocument()) CDrawDoc::RedrawAllViews(doc, true);
}

// With keptOnly_ 0 or 1 it refuses while the kept part counts zero voxels, and the session stays
// open; a failed count does not refuse.
bool CSplitThrSession::Ok() {
  if (keptOnly_ >= 0 && open_) {
    CDrawVol* kept = keptOnly_ == 0 ? upper_ : lower_;
    int64_t count = 0;
    if (kept && kept->vol && VA_RoiNumVox(kept->vol->frame, 0, -1, &count) && count == 0) {
      twk::doc::message(L"CDlgSplitThr", L"The threshold leaves no voxel in " + (keptOnly_ == 0 ? upperShort_ : lowerShort_) +
                                             L": it would take the ROI's place empty");
      return false;
    }
  }
  finish(true);
  return true;
}
void CSplitThrSession::Cancel() { finish(false); }

void TW_SetSplitThrView(TW_SPLITTHRVIEW view) { g_splitView = std::move(view); }

bool TW_DlgSplitThr(bool silent, CDrawView* view, CDrawSet* set, const CString& upperName, const CString& lowerName,
                    COLORREF upperColour, COLORREF lowerColour, FRAME** preprocessed, const double* spacing,
                    VA_SPLITTHRVALUE* record, int keptOnly) {
  CSplitThrSession session;
  if (!session.Open(view, set, upperName, lowerName, upperColour, lowerColour, preprocessed, spacing, record))
    return false;
  session.KeepOnly(keptOnly);
  // Silent mode confirms at the start threshold; when that is refused because the kept part is
  // empty, the session is cancelled.
  if (silent) {
    if (session.Ok()) return true;
    session.Cancel();
    return false;
  }
  // Should the window return without ending the session, the session's destructor cancels it.
  if (g_splitView) return g_splitView(session);
  // Headless: the threshold asked until OK takes it (Cancel cancels).
  for (;;) {
    // Each prompt starts from the current threshold; an OK that is refused asks again.
    double threshold = session.Threshold();
    if (!TW_EnterDouble(L"Threshold", &threshold)) {
      session.Cancel();
      return false;
    }
    session.SetThreshold(threshold);
    if (session.Ok()) return true;
  }
}

bool TW_SplitByThreshold(CDrawSet* set, FRAME** preprocessed, int mode, VA_SPLITTHRVALUE* record,
                         const CString& nameA, const CString& nameB, COLORREF colourA, COLORREF colourB,
                         CDrawView* view, int keptOnly) {
  if (!set || !record) {
    // The preprocessed frame is taken whatever happens.
    if (preprocessed) FramePtr(std::exchange(*preprocessed, nullptr)).reset();
    return false;
  }
  // Both colours 0xFFFFFFFF take the set's next ROI colour and its RGB complement: 0x0000FF gives
  // 0xFFFF00.
  if (colourA == 0xFFFFFFFFu && colourB == 0xFFFFFFFFu) {
    colourA = set->NewRoiColor();
    colourB = colourA ^ 0xFFFFFFu;
  }
  // The split starts from the mode asked; a split cancelled or refused gives the record its own back.
  const int previousMode = record->mode;
  record->mode = mode;
  const CVol* base = set->GetBaseVol();
  // Spacing comes from the base volume, or is 1 on every axis without one.
  const double spacing[3] = {base ? base->spc.x : 1.0, base ? base->spc.y : 1.0, base ? base->spc.z : 1.0};
  // Never silent here, so the window or the prompt always runs.
  const bool split = TW_DlgSplitThr(false, view, set, nameA, nameB, colourA, colourB, preprocessed, spacing, record, keptOnly);
  if (!split) record->mode = previousMode;
  return split;
}
