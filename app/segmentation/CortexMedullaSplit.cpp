/*
 * Splits a 3D kidney ROI into cortex and medulla layers, and in the interactive path also
 * collecting-system layers, from a dynamic volume. Both entry points need a set of exactly two
 * layers, the volume and a 3D ROI. The automatic path runs one segmentation and appends two result
 * layers. The interactive path loops: it asks for settings, labels the ROI, adds one candidate
 * layer per non-empty label and zooms the view. It then holds the ROI layer outside the set while
 * the verify dialog runs, drops that layer if the result is accepted, restores it otherwise, and
 * repeats while the dialog asks to.
 */
#include "CortexMedullaSplit.h"

#include <memory>

#include "DocDraw.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "KidneySegVerify.h"
#include "OperationScope.h"
#include "SegmentationDialogs.h"
#include "TwkMem.h"
#include "Vol.h"
#include "renal/DynamicSegmentation.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"

namespace {

void waitCursor() {
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(true);
}

// The set of exactly the volume and a 3D kidney ROI; false after the message.
bool kidneyOperands(CDrawSet& set, const wchar_t* where, CVol** vol, CVol** roi) {
  if (set.NumLayers() != 2) {
    twk::doc::message(where, L"Exactly two raster layers should be present");
    return false;
  }
  if (!set.WorkVolSIandROI(false, true, true, vol, roi)) return false;
  if ((*roi)->T() != 1) {
    twk::doc::message(where, L"3D ROI is required");
    return false;
  }
  return true;
}

// The kidney ROI layer while its candidates are checked: out of the set and owned here. Unless
// the result was accepted it goes back to the end of the set when the scope ends, whatever ended it.
class KidneyRoiKeeper {
 public:
  explicit KidneyRoiKeeper(CDrawSet& set) : set_(set) {}
  ~KidneyRoiKeeper() { PutBack(); }
  KidneyRoiKeeper(const KidneyRoiKeeper&) = delete;
  KidneyRoiKeeper& operator=(const KidneyRoiKeeper&) = delete;

  bool TakeOut(CDrawVol* layer) {
    const int index = set_.IndexOfLayer(layer);
    // Passing false keeps the layer object alive, where removeLayersFrom passes true to delete.
    // held_ takes ownership so the layer is freed if it never goes back.
    if (index < 0 || !set_.RemoveLayer(index, false)) return false;
    held_.reset(layer);
    return true;
  }
  bool PutBack() {
    // Holding nothing counts as success, so the destructor's call after an explicit PutBack or
    // Discard does nothing.
    if (!held_) return true;
    CDrawVol* layer = held_.release();
    if (set_.AppendLayer(layer)) return true;
    // An append that fails leaves the layer in neither the set nor held_, so it is deleted here.
    delete layer;
    return false;
  }
  // The result was accepted: the layer object goes.
  void Discard() { held_.reset(); }

 private:
  CDrawSet& set_;
  std::unique_ptr<CDrawVol> held_;
};

// Removes and deletes the layers from index first on.
void removeLayersFrom(CDrawSet& set, int first) {
  // Removing from the end backwards keeps the indices of the layers still to be removed valid.
  for (int i = set.NumLayers() - 1; i >= first; --i) set.RemoveLayer(i, true);
}

// The candidate layers of the label frame, named by their place in the time-to-peak order.
bool addCandidates(CDrawSet& set, CVol* roi, const FRAME* labels, int count) {
  for (int i = 0; i < count; ++i) {
    // Each label value i gives one candidate, thresholded to the range [i, i].
    FramePtr candidate(VA_VolThreshold(labels, 0, i, i, true));
    if (!candidate) return false;
    if (VA_CheckRoiIsEmpty(false, candidate.get(), nullptr, nullptr)) continue;
    // With count 3, labels 0, 1 and 2 become cortex, medulla and collecting system. With count 2
    // there is no medulla.
    const wchar_t* name = i == 0 ? L"CORTEX" : i >= count - 1 ? L"COLLECTING SYSTEM" : L"MEDULLA";
    const COLORREF colour = set.NewRoiColor();
    if (!set.AddResultLayer(false, true, name, roi, FrameHandOff(candidate), 15, 0, int(colour))) return false;
    // The set holds the volume, the ROI and k candidates, and it breaks once 2 + k >
    // kMaxCandidates + 1. So at most kMaxCandidates candidates are added.
    if (set.NumLayers() > CKidneySegVerifySession::kMaxCandidates + 1) break;
  }
  return true;
}

// Zooms the view onto the kidney's box in its slices.
void zoomToKidney(CDrawSet& set, CDrawView* view, const CVol* roi) {
  if (!view) return;
  RECT3D* boxes = VA_RoiBoundRect(roi->frame);
  // With no box, the -1 sentinel makes the check below return without zooming.
  const RECT3D box = boxes ? boxes[0] : RECT3D{-1, -1, -1, -1, -1, -1};
  pf_free(&boxes);
  DRECT bounds;
  if (box.x0 < 0 || !set.DisplayedBounds(view, &bounds)) return;
  const double w = roi->W(), h = roi->H();
  DRECT world;
  // Voxel bounds map linearly onto the displayed bounds: with w 12 and bounds x from 0 to 24,
  // box.x0 2 gives world.x0 4. The y axis is flipped, because row 0 sits at bounds.y1.
  world.x0 = bounds.x0 + box.x0 * (bounds.x1 - bounds.x0) / w;
  world.x1 = bounds.x0 + box.x1 * (bounds.x1 - bounds.x0) / w;
  world.y1 = bounds.y1 - box.y0 * (bounds.y1 - bounds.y0) / h;
  world.y0 = bounds.y1 - box.y1 * (bounds.y1 - bounds.y0) / h;
  view->ZoomToWorldRect(world);
}

}  // namespace

namespace twk::kidney {

bool AutoSegmentCortexMedulla3D(CDrawSet& set, VA_SEGMENTDYN* record) {
  const wchar_t* where = L"CDrawSet::AutoSegmentCortexMedulla3D";
  TW_OPERATION_END end(set.document, true);
  CVol *vol = nullptr, *roi = nullptr;
  if (!record || !kidneyOperands(set, where, &vol, &roi)) return false;
  if (!TW_DlgSegmentDCE(record)) return false;
  waitCursor();
  FRAME* c = nullptr;
  FRAME* m = nullptr;
  if (!VA_KidneyAutoSegment(record, vol->frame, &vol->spc, roi->frame, vol->dyn, &c, &m, nullptr, true)) return false;
  FramePtr cortex(c), medulla(m);
  const bool added = set.AddResultLayer(false, true, L"cortex", roi, FrameHandOff(cortex), 15, 0, 0x0000FF) &&
                     set.AddResultLayer(false, true, L"medulla", roi, FrameHandOff(medulla), 15, 0, 0xFF0000);
  if (!added) return false;
  set.SetLayerMarked(roi, false);
  return true;
}

bool SegmentCortexMedulla3D(CDrawSet& set, CDrawView* view, VA_SEGMENTDYN* record, const wchar_t* where) {
  TW_OPERATION_END end(set.document, true);
  CVol *vol = nullptr, *roi = nullptr;
  if (!record || !kidneyOperands(set, where, &vol, &roi)) return false;
  CDrawVol* roiLayer = set.GetLayerOfVol(roi);
  // The view can still be null here, and zoomToKidney then does nothing.
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  for (;;) {
    if (!TW_DlgSegmentDCE(record)) return false;
    waitCursor();
    int count = 0;
    FramePtr labels(VA_VolSegmentDynamic(record, vol->frame, &vol->spc, roi->frame, vol->dyn, &count, true));
    if (!labels) return false;
    const int before = set.NumLayers();
    if (!addCandidates(set, roi, labels.get(), count)) {
      // Only this round's candidate layers go, so the set returns to its earlier layer count.
      removeLayersFrom(set, before);
      return false;
    }
    labels.reset();
    zoomToKidney(set, view, roi);
    KidneyRoiKeeper keeper(set);
    if (!keeper.TakeOut(roiLayer)) {
      removeLayersFrom(set, before);
      return false;
    }
    if (set.document) CDrawDoc::RedrawAllViews(set.document, true);
    TW_RestoreArrowCursor();
    // With the ROI layer out, fewer than two layers means no candidate was added. The keeper
    // restores the ROI on return.
    if (set.NumLayers() < 2) {
      twk::doc::message(where, L"No suitable Segments were detected");
      return false;
    }
    bool repeat = false;
    if (TW_DlgKidneySegVerify(view, &set, vol, true, true, false, &repeat)) {
      keeper.Discard();
    } else {
      // On rejection, every layer after the volume goes, then the ROI is appended back, restoring
      // the two-layer set for the next round.
      removeLayersFrom(set, 1);
      if (!keeper.PutBack()) return false;
    }
    if (!repeat) return true;
    if (set.document) CDrawDoc::RedrawAllViews(set.document, true);
  }
}

}  // namespace twk::kidney
