#include "CortexMedullaSplit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "DocDraw.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "KidneyDialogs.h"
#include "KidneySegVerify.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "SegmentationDialogs.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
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
    if (index < 0 || !set_.RemoveLayer(index, false)) return false;
    held_.reset(layer);
    return true;
  }
  bool PutBack() {
    if (!held_) return true;
    CDrawVol* layer = held_.release();
    if (set_.AppendLayer(layer)) return true;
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
  for (int i = set.NumLayers() - 1; i >= first; --i) set.RemoveLayer(i, true);
}

// The candidate layers of the label frame, named by their place in the time-to-peak order.
bool addCandidates(CDrawSet& set, CVol* roi, const FRAME* labels, int count) {
  for (int i = 0; i < count; ++i) {
    FramePtr candidate(VA_VolThreshold(labels, 0, i, i, true));
    if (!candidate) return false;
    if (VA_CheckRoiIsEmpty(false, candidate.get(), nullptr, nullptr)) continue;
    const wchar_t* name = i == 0 ? L"CORTEX" : i >= count - 1 ? L"COLLECTING SYSTEM" : L"MEDULLA";
    const COLORREF colour = set.NewRoiColor();
    if (!set.AddResultLayer(false, true, name, roi, FrameHandOff(candidate), 15, 0, int(colour))) return false;
    if (set.NumLayers() > CKidneySegVerifySession::kMaxCandidates + 1) break;
  }
  return true;
}

// Zooms the view onto the kidney's box in its slices.
void zoomToKidney(CDrawSet& set, CDrawView* view, const CVol* roi) {
  if (!view) return;
  twk::PfHolder<RECT3D> boxes(VA_RoiBoundRect(roi->frame));
  const RECT3D box = boxes ? boxes[0] : RECT3D{-1, -1, -1, -1, -1, -1};
  DRECT bounds;
  if (box.x0 < 0 || !set.DisplayedBounds(view, &bounds)) return;
  const double w = roi->W(), h = roi->H();
  DRECT world;
  world.x0 = bounds.x0 + box.x0 * (bounds.x1 - bounds.x0) / w;
  world.x1 = bounds.x0 + box.x1 * (bounds.x1 - bounds.x0) / w;
  world.y1 = bounds.y1 - box.y0 * (bounds.y1 - bounds.y0) / h;
  world.y0 = bounds.y1 - box.y1 * (bounds.y1 - bounds.y0) / h;
  view->ZoomToWorldRect(world);
}

// The clustering into candidate layers and their verification, repeated while the verification
// asks for a rerun. The input ROI layer is out of the set (held) while the candidates are checked:
// deleted only at the final OK, put back at the end of the set on Cancel, on a rerun and on every
// failure. zoomSingleSliceOnly: the view is zoomed to the ROI only for a one-slice series. The
// document's modified flag stays as it was until a verification is accepted.
bool segmentationLoop(CDrawSet& set, CDrawView* view, VA_SEGMENTDYN* record, const wchar_t* where, CVol* vol,
                      CVol* roi, const bool tissues[3], bool zoomSingleSliceOnly, bool showSegmentation) {
  twk::doc::ModifiedFlagGuard flag(set.document);
  CDrawVol* roiLayer = set.GetLayerOfVol(roi);
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  for (;;) {
    if (!TW_DlgSegmentDCE(record)) return false;
    waitCursor();
    int count = 0;
    FramePtr labels(VA_VolSegmentDynamic(record, vol->frame, &vol->spc, roi->frame, vol->dyn, &count, showSegmentation));
    if (!labels) return false;
    const int before = set.NumLayers();
    if (!addCandidates(set, roi, labels.get(), count)) {
      removeLayersFrom(set, before);
      return false;
    }
    labels.reset();
    if (!zoomSingleSliceOnly || vol->D() == 1) zoomToKidney(set, view, roi);
    KidneyRoiKeeper keeper(set);
    if (!keeper.TakeOut(roiLayer)) {
      removeLayersFrom(set, before);
      return false;
    }
    if (set.document) CDrawDoc::RedrawAllViews(set.document, true);
    TW_RestoreArrowCursor();
    if (set.NumLayers() < 2) {
      twk::doc::message(where, L"No suitable Segments were detected");
      return false;
    }
    bool repeat = false;
    if (TW_DlgKidneySegVerify(view, &set, vol, tissues[0], tissues[1], tissues[2], &repeat)) {
      keeper.Discard();
      flag.Keep();
    } else {
      removeLayersFrom(set, 1);
      if (!keeper.PutBack()) return false;
    }
    if (!repeat) return true;
    if (set.document) CDrawDoc::RedrawAllViews(set.document, true);
  }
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
  // A kidney whose voxels do not part into the two tissues (an empty ROI, curves that do not move
  // or all move alike) has no cortex or no medulla: the row says so and changes nothing.
  if (VA_CheckRoiIsEmpty(false, cortex.get(), nullptr, nullptr) || VA_CheckRoiIsEmpty(false, medulla.get(), nullptr, nullptr)) {
    twk::doc::message(where, L"No suitable Segments were detected");
    return false;
  }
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
  const bool tissues[3] = {true, true, false};
  return segmentationLoop(set, view, record, where, vol, roi, tissues, false, true);
}

bool KidneyDCE_AutoSegmentSymm(CDrawSet& set, CDrawView* view, bool cortex, bool medulla, bool collecting,
                               VA_SEGMENTDYN* record) {
  const wchar_t* where = L"CDrawSet::KidneyDCE_AutoSegmentSymm";
  TW_OPERATION_END end(set.document, true);
  if (!record) return false;
  if (set.NumLayers() != 2) {
    twk::doc::message(where, L"Exactly two raster layers should be present");
    return false;
  }
  CVol* vol = set.WorkVolSI();
  if (!vol) {
    twk::doc::message(where, L"No suitable volume is present or enabled");
    return false;
  }
  if (vol->T() < 2) {
    twk::doc::message(where, L"4D volume is required");
    return false;
  }
  if (!set.IsVolumeSet()) {
    twk::doc::message(where, L"Volumetric Entity is required");
    return false;
  }
  int count = 0;
  CVol* roi = set.WorkVolROI(&count);
  if (count > 1) {
    twk::doc::message(where,
                      L"Ambiguous Layer Configuration.\nUse Layer Control dialog to remove, disable or activate the layers");
    return false;
  }
  if (!roi) {
    twk::doc::message(where, L"ROI is not present or enabled");
    return false;
  }
  const bool tissues[3] = {cortex, medulla, collecting};
  return segmentationLoop(set, view, record, where, vol, roi, tissues, true, false);
}

bool KidneyDCE_AdjustSegmentation(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::KidneyDCE_AdjustSegmentation";
  TW_OPERATION_END end(set.document, true);
  CDrawVol* roiLayer = set.GetActiveLayer();
  if (!roiLayer || !roiLayer->GetVol() || !roiLayer->GetVol()->IsROI()) {
    twk::doc::message(where, L"Active ROI volume is required");
    return false;
  }
  const int tissue = TW_KidneyTissueOfName(PR_GetFileTitleName(roiLayer->GetVol()->name));
  if (tissue == TW_TISSUE_NONE) return false;
  CVol* base = set.GetLayerVol(0);
  if (!base || !base->IsINT4D()) {
    twk::doc::message(where, L"Base 4D volume is required");
    return false;
  }
  // The ROI as it was: an adjustment that gives the same region changes nothing the document holds,
  // and leaves its flag as it was.
  const FRAME* old = roiLayer->GetVol()->frame;
  const size_t oldSize = size_t(old->lineBytes) * size_t(old->dim.h) * size_t(old->dim.d) * size_t(old->dim.t);
  const std::vector<uint8_t> oldBits(old->data, old->data + oldSize);
  const DIM3D oldDims = old->dim;
  const CString oldName = roiLayer->GetVol()->name;
  const bool wasModified = set.document && set.document->IsModified();
  // The set's layers, the active ROI's place and colour are kept; the set becomes the base volume
  // and the ROI alone while the segmentation runs, and gets every other layer back on every path.
  std::vector<CDrawVol*> saved;
  for (int i = 0; i < set.NumLayers(); ++i) saved.push_back(set.GetLayer(i));
  const int roiIndex = set.GetActive();
  const int32_t colour = roiLayer->filter.roiColor;
  std::vector<std::unique_ptr<CDrawVol>> heldOut;
  for (int i = set.NumLayers() - 1; i >= 1; --i) {
    if (i == roiIndex) continue;
    CDrawVol* layer = set.GetLayer(i);
    if (!set.RemoveLayer(i, false)) return false;
    heldOut.emplace_back(layer);
  }
  set.SetActive(0);
  const bool tissues[3] = {tissue == TW_TISSUE_CORTEX, tissue == TW_TISSUE_MEDULLA,
                           tissue == TW_TISSUE_COLLECTING_SYSTEM};
  const bool ok = KidneyDCE_AutoSegmentSymm(set, view, tissues[0], tissues[1], tissues[2], &g_SegmentDynAdjustParms) &&
                  set.NumLayers() == 2;
  // What stands in the ROI's place: the new ROI, the ROI itself when the run failed, or whatever
  // layers the run left after the base volume.
  std::vector<CDrawVol*> replacing;
  for (int i = 1; i < set.NumLayers(); ++i) replacing.push_back(set.GetLayer(i));
  for (int i = set.NumLayers() - 1; i >= 1; --i) set.RemoveLayer(i, false);
  for (size_t i = 1; i < saved.size(); ++i) {
    if (int(i) == roiIndex) {
      for (CDrawVol* layer : replacing) set.AppendLayer(layer);
      continue;
    }
    for (auto& held : heldOut)
      if (held.get() == saved[i]) set.AppendLayer(held.release());
  }
  if (!ok) {
    set.SetActive(std::min(roiIndex, set.NumLayers() - 1));
    return false;
  }
  set.GetLayer(roiIndex)->filter.roiColor = colour;
  set.SetActive(roiIndex);
  if (view) view->ZoomAll();
  const CVol* adjusted = set.GetLayerVol(roiIndex);
  const FRAME* now = adjusted ? adjusted->frame : nullptr;
  if (set.document && now && adjusted->name == oldName && std::memcmp(&now->dim, &oldDims, sizeof oldDims) == 0 &&
      size_t(now->lineBytes) * size_t(now->dim.h) * size_t(now->dim.d) * size_t(now->dim.t) == oldSize &&
      std::equal(oldBits.begin(), oldBits.end(), now->data))
    set.document->SetModifiedFlag(wasModified);
  return true;
}

}  // namespace twk::kidney
