#include "LiverDualInput.h"

#include <vector>

#include "AutofocusOperations.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "DynExp.h"
#include "KineticModelHost.h"
#include "KineticSetup.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "ParametricMaps.h"
#include "PfHolder.h"
#include "SplitThreshold.h"
#include "TwkMem.h"
#include "Vol.h"
#include "filters/VolumeNoise.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace {

// Time point 0 of the series, kept while it holds the ROI image: written back when the scope ends
// (into the source whatever its voxel type, and into every other non-ROI series of the source's
// grid in the set: the corrected series).
class TimePointZeroKeeper {
 public:
  TimePointZeroKeeper(CDrawSet& set, CVol* source, FramePtr kept) : set_(set), source_(source), kept_(std::move(kept)) {}
  ~TimePointZeroKeeper() {
    for (int i = 0; i < set_.NumLayers(); ++i) {
      CVol* v = set_.GetLayerVol(i);
      if (!v || !v->frame || v->IsROI() || v->T() < 2) continue;
      if (v != source_ && (v->W() != source_->W() || v->H() != source_->H() || v->D() != source_->D())) continue;
      VA_VolSetBox(v->frame, 0, nullptr, kept_.get(), 0, nullptr);
      set_.GetLayer(i)->FreeViewCaches();
    }
  }
  TimePointZeroKeeper(const TimePointZeroKeeper&) = delete;
  TimePointZeroKeeper& operator=(const TimePointZeroKeeper&) = delete;
  const FRAME* Kept() const { return kept_.get(); }

 private:
  CDrawSet& set_;
  CVol* source_;
  FramePtr kept_;
};

}  // namespace

namespace twk::liver {

bool LiverDCDI_LiverRegister4D(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::LiverDCDI_LiverRegister4D";
  TW_OPERATION_END end(set.document, true);
  if (set.NumLayers() != 2) {
    twk::doc::message(where, L"Exactly 2 layers are required");
    return false;
  }
  CVol *vol = nullptr, *roi = nullptr;
  if (!set.WorkVolSIandROI(false, true, true, &vol, &roi)) return false;
  if (roi->T() != 1) {
    twk::doc::message(where, L"3D ROI is required");
    return false;
  }
  // The liver's box: an ROI without a voxel gives the registration nothing to take.
  twk::PfHolder<RECT3D> boxes(VA_RoiBoundRect(roi->frame));
  if (!boxes || boxes[0].x0 < 0) {
    twk::doc::message(where, L"ROI is empty");
    return false;
  }
  const RECT3D box = boxes[0];
  if (set.document) {
    for (CDrawView* v : set.document->GetViews()) set.VolChangeSlice(v, 1 | 2, 0, (box.z0 + box.z1) / 2, 0);
  }
  FramePtr kept(VA_VolCropTimepoint(vol->frame, 0, true));
  if (!kept) return false;
  twk::PfHolder<void> image(VA_VolGetBox(roi->frame, 0, nullptr, 32, 100.0, 0.0));
  if (!image) return false;
  TimePointZeroKeeper keeper(set, vol, std::move(kept));
  const bool replaced = VA_VolSetBox(vol->frame, 0, nullptr, image, 32);
  if (!replaced) return false;
  if (CDrawVol* layer = set.GetLayerOfVol(vol)) layer->FreeViewCaches();
  VA_AF4D& preset = TW_TwoDocumentsAutofocusRecord();
  // Without a background to measure, the registration measures the target's noise itself (0).
  if (!VA_VolumeNoise(keeper.Kept(), &vol->spc, 0, &preset.targetNoise, false)) preset.targetNoise = 0;
  preset.useTargetRoi = 1;
  return TW_RegisterAF4D(&set, true, view, &preset);
}

bool LiverDCDI_BloodVesselSegment_TimeOfActiveRise(CDrawSet& set, CDrawView* view, bool silent) {
  const wchar_t* where = L"CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise";
  TW_OPERATION_END end(set.document, true);
  if (set.NumLayers() != 2) {
    twk::doc::information(FmtStr(L"Exactly %u layers are required.\n%u layers are present", 2u, unsigned(set.NumLayers())));
    return false;
  }
  CVol* vol = set.GetLayerVol(0);
  CVol* liver = set.GetLayerVol(1);
  if (!vol || !liver || vol->IsROI() || !liver->IsROI()) {
    twk::doc::message(where, L"Integer volume and ROI are required");
    return false;
  }
  if (vol->T() < 2) {
    twk::doc::message(where, L"4D volume is required");
    return false;
  }
  CDynExp* host = TW_DynExpHost();
  // The recipe's model settings go into the set-up for its own maps; a run that ends without its
  // result (a prompt cancelled, the split declined, a step failed) puts the set-up back as it was.
  twk::files::KineticSetupGuard setup(host);
  if (host) {
    double free[DYNEXP_MAX_FREE_PARMS] = {0.2, 0.95, 0.9, 0.5};
    host->SetFreeParms(5, free);
    host->tissueConc.method = 2;
  }
  // The recipe asks for one map itself, whatever outputs were ticked for other commands before: the
  // slope of the active rise. Vessels rise early and steeply and lie above the split's threshold, so
  // they land in "Vessel"; the rise time (the model's first output) is shortest in the vessels and
  // would put the parenchyma there instead.
  const int slopeOnly[DYNEXP_NUM_OUTPUTS] = {0, 1};
  // The map and the working copy go again unless the split is accepted: the flag goes back with them.
  twk::doc::ModifiedFlagGuard flag(set.document);
  if (!twk::dynamic::ActivateParametricMapCalculation(set, 5, slopeOnly, 15, 2, nullptr, nullptr, false, true, 1))
    return false;
  if (set.NumLayers() < 3 || !set.SwapLayers(1, 2)) return false;
  CVol* map = set.GetLayerVol(1);
  set.SetLayerMarked(vol, false);
  set.SetLayerMarked(liver, true);
  if (CDrawVol* mapLayer = set.GetLayer(1)) {
    mapLayer->opacity = 100;
    mapLayer->filter.scheme = 0;
  }
  map->name.Empty();
  // The split deletes the region it split once it is accepted; it works on a copy, so that the
  // liver region stays in the set (unmarked) before the further maps and the two results.
  CDrawVol* liverLayer = set.GetLayerOfVol(liver);
  FramePtr copy(VA_VolClone(liver->frame));
  if (!copy || !set.AddResultLayer(false, false, liver->name, liver, FrameHandOff(copy), liverLayer->opacity,
                                   0, liverLayer->filter.roiColor)) {
    set.DeleteLayerVol(&map);
    set.SetLayerMarked(vol, true);
    return false;
  }
  CVol* splitRegion = set.GetLayerVol(set.NumLayers() - 1);
  set.SetLayerMarked(liver, false);
  set.SetLayerMarked(splitRegion, true);
  VA_SPLITTHRVALUE split;
  split.mode = 1;
  split.fraction = 0.2;
  const bool accepted = TW_DlgSplitThr(silent, view, &set, L"Vessel", L"Liver", 0x00FF00, 0x800000, nullptr,
                                       &vol->spc.x, &split);
  if (set.IndexOfVol(splitRegion) >= 0) set.DeleteLayerVol(&splitRegion);
  set.DeleteLayerVol(&map);
  set.SetLayerMarked(vol, true);
  set.SetLayerMarked(liver, !accepted);
  if (!accepted) return false;
  flag.Keep();
  setup.Keep();
  set.SetActive(2);
  return true;
}

}  // namespace twk::liver
