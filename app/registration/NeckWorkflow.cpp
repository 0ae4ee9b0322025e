// The neck multimodality workflow: body masks of the GRASP MR, the CT and the DWI series, the CT
// and the PET brought onto the GRASP MR, the DWI motion correction's record, the two-point ADC
// map, the DWI onto the GRASP MR, and the neck ROI of an MR volume.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "AutofocusOperations.h"
#include "AutofocusPresets.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "EdgeWaveOperations.h"
#include "FlexrDialogs.h"
#include "FlexrOperations.h"
#include "KineticModelHost.h"
#include "ModifiedFlag.h"
#include "MultimodalWorkflows.h"
#include "OperationHelpers.h"
#include "OperationScope.h"
#include "CropOperations.h"
#include "ParametricMaps.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "RoiOperations.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "VolProj.h"
#include "WorkflowDocuments.h"
#include "anndata/AnnData.h"
#include "dynexp/DynExp.h"
#include "filters/Filters.h"
#include "filters/TextureGradient.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "roi/EdgeWave.h"
#include "roi/NeckSegmentation.h"
#include "roi/RoiShape.h"
#include "volume/Frame.h"

namespace twk::registration {

VA_FLEXR3D g_Flexr3dNeckCtToGrasp, g_Flexr3dNeckPetFinal, g_Flexr3dNeckDwiToGrasp;
double g_TwoPointAdcB1 = 200, g_TwoPointAdcB2 = 800;

namespace {

// The transform file of step 3, fixed when the defaults are set.
CString& initialAlignmentFile() {
  static CString path;
  return path;
}

enum { VOID_MASK = 2, NO_MASK = 0 };

// The ROI layers of a set held out of it while a registration runs, so that none of them becomes
// its source mask. They are the user's regions: when the scope ends they come back in their places
// between the other layers, on every way out. A registration that fails or is cancelled also gets
// back the active layer, the base layer's opacity and the document's modified flag as they were;
// one that made its result (Registered) keeps what it set of those.
class HeldOutRois {
 public:
  explicit HeldOutRois(CDrawSet& set) : set_(set), flag_(set.GetDocument()), active_(set.GetActive()) {
    if (const CDrawVol* base = set.GetLayer(0)) baseOpacity_ = base->opacity;
    for (int i = set.NumLayers() - 1; i >= 0; --i) {
      CDrawVol* layer = set.GetLayer(i);
      if (!layer || !layer->vol || !layer->vol->IsROI() || !set.RemoveLayer(i, false)) continue;
      held_.emplace_back(i, std::unique_ptr<CDrawVol>(layer));
    }
  }
  ~HeldOutRois() {
    // The layer the registration left active stays active in its new place.
    CDrawVol* active = registered_ ? set_.GetActiveLayer() : nullptr;
    // From the first place to the last, each layer goes before the one that now holds its place.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      CDrawVol* layer = it->second.release();
      set_.AppendLayer(layer);
      if (CDrawVol* next = it->first < set_.NumLayers() - 1 ? set_.GetLayer(it->first) : nullptr)
        set_.MoveLayer(layer, next);
    }
    if (registered_) {
      if (active)
        for (int i = 0; i < set_.NumLayers(); ++i)
          if (set_.GetLayer(i) == active) set_.SetActive(i);
    } else {
      if (CDrawVol* base = set_.GetLayer(0)) base->opacity = baseOpacity_;
      if (active_ < set_.NumLayers()) set_.SetActive(active_);
    }
    set_.RefreshLayerPanel();
  }
  HeldOutRois(const HeldOutRois&) = delete;
  HeldOutRois& operator=(const HeldOutRois&) = delete;

  // The registration made its result: the document keeps the flag it set.
  void Registered() {
    registered_ = true;
    flag_.Keep();
  }

 private:
  CDrawSet& set_;
  twk::doc::ModifiedFlagGuard flag_;
  int active_;
  int baseOpacity_ = 100;
  bool registered_ = false;
  std::vector<std::pair<int, std::unique_ptr<CDrawVol>>> held_;  // original place, layer; last place first
};

constexpr const wchar_t* kInitialAlignmentLayer = L"CT in GRASP coordinates initial alignment";

// The marks of the layers and the active layer of the sets a step arranges for its registration (the
// ROIs made active, the other layers unmarked). A step that ends without its result puts them back;
// one that keeps its result marks each document whose arrangement it changed, whose file holds it.
class OperandArrangement {
 public:
  void Hold(CDrawSet* set) {
    HELD held{set, set->GetActive(), {}};
    for (int i = 0; i < set->NumLayers(); ++i)
      if (CVol* v = set->GetLayerVol(i)) held.marks.emplace_back(v, set->IsLayerMarked(v));
    sets_.push_back(std::move(held));
  }
  ~OperandArrangement() {
    if (kept_) return;
    for (const HELD& h : sets_) {
      for (const auto& [vol, marked] : h.marks)
        if (h.set->IndexOfVol(vol) >= 0 && h.set->IsLayerMarked(vol) != marked) h.set->SetLayerMarked(vol, marked);
      if (h.active < h.set->NumLayers() && h.set->GetActive() != h.active) h.set->SetActive(h.active);
      h.set->RefreshLayerPanel();
    }
  }
  OperandArrangement() = default;
  OperandArrangement(const OperandArrangement&) = delete;
  OperandArrangement& operator=(const OperandArrangement&) = delete;

  void Keep() {
    kept_ = true;
    for (const HELD& h : sets_) {
      bool changed = h.set->GetActive() != h.active;
      for (const auto& [vol, marked] : h.marks)
        changed = changed || (h.set->IndexOfVol(vol) >= 0 && h.set->IsLayerMarked(vol) != marked);
      if (CDrawDoc* doc = h.set->GetDocument(); doc && changed) doc->SetModifiedFlag();
    }
  }

 private:
  struct HELD {
    CDrawSet* set;
    int active;
    std::vector<std::pair<CVol*, bool>> marks;
  };
  std::vector<HELD> sets_;
  bool kept_ = false;
};

// One column of the neck records' table.
struct NECKFLEXR {
  double maxDisplacement, workingResolution;
  int measure, crossCorrelationRadius;
  bool sameModality;
  int miRadius, miBins, sscRadius, sscPatch;
  double smoothness;
  bool realVoxels;
  int masking;
  bool sourceToTarget;
};

void writeNeckRecord(VA_FLEXR3D& r, const NECKFLEXR& c) {
  r = VA_FLEXR3D{};
  r.maxDisplacement = c.maxDisplacement;
  r.workingResolution = c.workingResolution;
  r.measure = c.measure;
  r.regularization = 10;
  r.precision = 64;
  r.inflateTargetRoi = 0;
  r.inflateUnits = 0;
  r.featureKeypoints = 0;
  r.featureDetector = 0;
  r.roiSurfaceKeypoints = 0;
  r.roiSurfaceGrid = 10;
  r.edgeKeypoints = 0;
  r.edgeMinRadius = r.edgeMaxRadius = 3;
  r.edgeGrid = 4;
  r.regularGridKeypoints = 1;
  r.regularGrid = 4;
  r.crossCorrelationRadius = c.crossCorrelationRadius;
  r.sameModality = c.sameModality ? 1 : 0;
  r.signalDifferenceRadius = 1;
  r.mutualInfoRadius = c.miRadius;
  r.mutualInfoBins = c.miBins;
  r.microSegmentationRadius = 1;
  r.sscRadius = c.sscRadius;
  r.sscPatch = c.sscPatch;
  r.hiddenInt1 = 1;
  r.hiddenValue1 = 1.0;
  r.hiddenValue2 = 1.0;
  r.flowFieldSmoothness = c.smoothness;
  r.hiddenValue3 = 1e-6;
  r.hiddenInt2 = 1;
  r.interpolation = 1;
  r.realVoxels = c.realVoxels ? 1 : 0;
  r.outputKeypoints = 0;
  r.replicateOutboundVoxels = 0;
  r.targetMasking = c.masking;
  r.sourceToTarget = c.sourceToTarget ? 1 : 0;
  r.jacobianMap = 0;
}

// The first volume layer of the set that the predicate takes; null when none.
template <class TAKE>
CVol* firstLayer(const CDrawSet& set, TAKE take) {
  for (int i = 0; i < set.NumLayers(); ++i)
    if (CVol* v = set.GetLayerVol(i); v && v->frame && take(*v)) return v;
  return nullptr;
}

// The DWI layer: the first MR non-ROI volume of several time points.
CVol* dwiLayer(const CDrawSet& set) {
  return firstLayer(set, [](const CVol& v) { return v.IsMR() && !v.IsROI() && v.T() > 1; });
}

std::vector<CDrawDoc*> openDocuments() { return TW_GetAllDocuments(); }

// The CT and MR sets of the two open documents (by their base volumes' modality).
bool findCtAndMrSets(const wchar_t* where, CDrawSet** ct, CDrawSet** mr) {
  const std::vector<CDrawDoc*> docs = openDocuments();
  if (docs.size() != 2) {
    twk::doc::message(where, L"Exactly two documents are required");
    return false;
  }
  CDrawSet* a = docs[0]->GetActiveSet();
  CDrawSet* b = docs[1]->GetActiveSet();
  if (!a || !b) {
    twk::doc::message(nullptr, L"Operand is not present");
    return false;
  }
  const CVol* baseA = a->GetBaseVol();
  if (baseA && baseA->IsCT()) {
    *ct = a;
    *mr = b;
  } else {
    *ct = b;
    *mr = a;
  }
  const CVol* ctBase = (*ct)->GetBaseVol();
  const CVol* mrBase = (*mr)->GetBaseVol();
  if (!ctBase || !mrBase || !ctBase->IsCT() || !mrBase->IsMR()) {
    twk::doc::message(where, L"Unsuitable modalities");
    return false;
  }
  return true;
}

// The set's ROI by the operand rule; null after the bare messages (no volume, several ROIs, none).
CVol* operandRoi(CDrawSet& set) {
  if (!set.IsVolumeSet()) {
    twk::doc::message(nullptr, L"Volumetric Entity is required");
    return nullptr;
  }
  int count = 0;
  CVol* roi = set.WorkVolROI(&count);
  if (count > 1) {
    twk::doc::message(nullptr, TW_AMBIGUOUS_LAYERS);
    return nullptr;
  }
  if (!roi) {
    twk::doc::message(nullptr, L"ROI is not present or enabled");
    return nullptr;
  }
  return roi;
}

// The set's ROI by the operand rule made the active layer; false after the bare messages.
bool activateRoi(CDrawSet& set) {
  CVol* roi = operandRoi(set);
  return roi && set.SetActiveVol(roi);
}

// The EdgeWave preset shared by the body masks of the CT (step 2) and the DWI (step 6).
// The interval is absolute and the largest component is kept.
VA_EW bodyEdgeWave(double low, double high, double peel, double grow) {
  VA_EW r = VA_EdgeWaveBasicParms(low, high, peel, grow);
  r.siUnits = 0;
  r.connectedComponents = 0;
  return r;
}

}  // namespace

VA_AF3D NeckInitialAlignmentPreset() {
  VA_AF3D r;
  r.measure = 0;
  r.ural = VA_URALGRAD{};
  r.ural.metric = r.ural.weights = r.ural.magnitude = 0;
  r.ural.normalization = r.ural.lowRadius = r.ural.highRadius = 0;
  r.initialTransformFile = L"";
  r.useTargetRoi = 1;
  r.inflateUnits = 0;
  r.inflate = 20;
  r.extraFlag = 0;
  r.sourceNoise = r.targetNoise = 0;
  r.miBins = 0;
  r.reserved1 = r.reserved2 = 0;
  r.subsample = 5;
  r.translationMax[0] = 50;
  r.translationMax[1] = 100;
  r.translationMax[2] = 1000;
  for (double& a : r.rotationMax) a = 40;
  r.rotationGrid = 5;
  r.uniformScale = 1;
  for (double& s : r.scaleMax) s = 0;
  r.scaleGrid = 1;
  r.shearMax = 0;
  r.shearGrid = 1;
  r.power = 1;
  r.multipass = 0;
  r.transformType = 1;
  r.interpolation = 0;
  r.resliceTargetToSource = 0;
  r.cleanByMask = 0;
  r.finalTransformFile = initialAlignmentFile();
  return r;
}

CString NeckInitialAlignmentFile() { return initialAlignmentFile(); }

bool WholeBodyCtRoi(CDrawSet& set, CDrawView* view) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* ct = firstLayer(set, [](const CVol& v) { return v.IsCT() && !v.IsROI() && v.T() == 1; });
  if (!ct) return false;
  set.SetActiveVol(ct);
  // The body lies from -200 HU up, in the CT's own values: a CT loaded as its stored integers holds
  // Hounsfield units + 1024 (its air about 0, which an interval from -200 would take in with the
  // body); one that holds values below 0 holds Hounsfield units.
  const double offset = VA_CtHoldsStoredIntegers(ct->frame) ? 1024.0 : 0.0;
  VA_EW preset = bodyEdgeWave(-200 + offset, 10000 + offset, 2, 10);
  const int before = set.NumLayers();
  if (!twk::seg::EdgeWave(set, true, false, view, &preset) || set.NumLayers() <= before) return false;
  set.SetActiveLayerLast();
  if (!twk::roiops::RoiFillContours2D(set)) return false;
  set.GetLayerVol(set.NumLayers() - 1)->name = L"whole body CT ROI";
  return true;
}

bool NeckModality_CTtoGRASPinitAlignment(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::NeckModality_CTtoGRASPinitAlignment";
  TW_OPERATION_END end(set.GetDocument(), true);
  CDrawSet* ct = nullptr;
  CDrawSet* mr = nullptr;
  if (!findCtAndMrSets(where, &ct, &mr)) return false;
  // The body ROIs stay active with the alignment made; without it the sets are as they were.
  OperandArrangement arrangement;
  arrangement.Hold(ct);
  arrangement.Hold(mr);
  if (!activateRoi(*ct) || !activateRoi(*mr)) return false;
  VA_AF3D preset = NeckInitialAlignmentPreset();
  CDrawView* mrView = mr->GetDocument() && mr->GetDocument() != set.GetDocument()
                          ? mr->GetDocument()->GetActiveOrFirstView()
                          : view;
  const int before = mr->NumLayers();
  if (!TW_RegisterAF3D(mr, true, mrView, &preset, nullptr) || mr->NumLayers() <= before) return false;
  mr->GetLayerVol(mr->NumLayers() - 1)->name = kInitialAlignmentLayer;
  arrangement.Keep();
  mr->RefreshLayerPanel();
  return true;
}

bool NeckModality_CTtoGRASP_FLEXR() {
  const wchar_t* where = L"CDrawSet::NeckModality_CTtoGRASP_FLEXR";
  CDrawSet* ct = nullptr;
  CDrawSet* mr = nullptr;
  if (!findCtAndMrSets(where, &ct, &mr)) return false;
  // The initial alignment must come from step 3 on these documents: its file exists and the MR
  // set holds step 3's layer (a file left by an earlier pair of documents is not used alone).
  std::error_code error;
  const std::filesystem::path file(CString(g_Flexr3dNeckCtToGrasp.initialTransformFile).toUtf8());
  if (!std::filesystem::is_regular_file(file, error) || mr->FindVolumeLayer(kInitialAlignmentLayer, true) < 0) {
    twk::doc::message(where, L"Run CT to GRASP Inital Alignment first");
    return false;
  }
  TW_OPERATION_END end(mr->GetDocument(), true);
  // The registration's operands: the first layer of the CT set, the first two of the MR set. They
  // stay so with the registered layers made; without them the sets are as they were.
  OperandArrangement arrangement;
  arrangement.Hold(ct);
  arrangement.Hold(mr);
  for (int i = 1; i < ct->NumLayers(); ++i) ct->SetLayerMarked(ct->GetLayerVol(i), false);
  for (int i = 2; i < mr->NumLayers(); ++i) mr->SetLayerMarked(mr->GetLayerVol(i), false);
  ct->SetActive(0);
  mr->SetActive(0);
  const int64_t start = PR_GetPerformanceCounter();
  if (!FLEXR3D(*mr, &g_Flexr3dNeckCtToGrasp, false)) return false;
  arrangement.Keep();
  PR_GetElapsedTime(start, true);
  return true;
}

bool NeckPetFinal(CDrawSet& set) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* pet = firstLayer(set, [](const CVol& v) { return v.GetModality() == MODALITY_PET && !v.IsROI() && v.T() == 1; });
  CVol* mr = firstLayer(set, [](const CVol& v) { return v.IsMR() && !v.IsROI(); });
  CVol* roi = firstLayer(set, [](const CVol& v) { return v.IsROI() && v.IsMR() && v.T() == 1; });
  if (!pet || !mr || !roi) return false;
  if (!TW_DlgFLEXR3D(&g_Flexr3dNeckPetFinal, pet, nullptr, mr, roi, false)) return false;
  FRAME* registered = nullptr;
  if (!VA_FLEXRturbo(&g_Flexr3dNeckPetFinal, pet, nullptr, mr, roi, &registered, nullptr, nullptr, nullptr, nullptr,
                     true, false))
    return false;
  FramePtr result(registered);
  const CDrawVol* layer = set.GetLayerOfVol(pet);
  const int opacity = layer ? layer->opacity : 100;
  const PR_VIEWFILT filter = layer ? layer->filter : PR_VIEWFILT{};
  if (!set.AddResultLayer(false, true, L"PET final", pet, FrameHandOff(result), opacity, filter.scheme,
                          filter.roiColor, nullptr, nullptr, nullptr, &filter))
    return false;
  set.DeleteLayerVol(&pet);
  return true;
}

bool MriNeckSegmentNeck(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::MriNeckSegmentNeck";
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol || !vol->frame) {
    twk::doc::message(where, L"4D volume is required");
    return false;
  }
  VA_MRINECKSEG parms;
  if (!TW_SpecifyTwoDouble(L"Neck Segmentation", L"Feature Radius (mm)", &parms.featureRadius, L"Feature Threshold",
                           &parms.featureThreshold))
    return false;
  const int wh[2] = {vol->W(), vol->H()};
  DRECT3D seed;
  if (!twk::ops::ExtractOperSeedBox(set, view, wh, &seed)) return false;
  // Seed boxes run to one past their last voxel.
  const RECT3D box{int(std::floor(seed.x0)), int(std::floor(seed.y0)), int(std::floor(seed.z0)),
                   std::max(int(std::floor(seed.x0)), int(std::ceil(seed.x1)) - 1),
                   std::max(int(std::floor(seed.y0)), int(std::ceil(seed.y1)) - 1),
                   std::max(int(std::floor(seed.z0)), int(std::ceil(seed.z1)) - 1)};
  FramePtr neck(VA_SegmentNeckFromMri(vol->frame, &vol->spc, parms, box, true));
  if (!neck) return false;
  if (!set.AddResultLayer(false, true, L"neck ROI", vol, FrameHandOff(neck), -1, 0, int(set.NewRoiColor())))
    return false;
  set.SetActiveLayerLast();
  if (set.GetDocument()) set.GetDocument()->RedrawAllViews(true);
  return true;
}

bool DwiBodyRoi(CDrawSet& set, CDrawView* view) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* dwi = dwiLayer(set);
  if (!dwi) return false;
  // The DWI layer is the operand of the growth; a run that ends without the ROI (its prompt or
  // question cancelled, nothing grown) gives the set its active layer and the document its flag back.
  const int active = set.GetActive();
  twk::doc::ModifiedFlagGuard flag(set.GetDocument());
  auto fail = [&set, active] {
    set.SetActive(active);
    return false;
  };
  set.SetActiveVol(dwi);
  if (view && !set.VolChangeSlice(view, 1, 0, 0, 0)) return fail();
  double noise = 0;
  if (!VA_VolMeasureNoise(dwi, 3, 0, &noise, true, false)) return fail();
  VA_EW preset = bodyEdgeWave(2 * noise, 1e60, 1, 3);
  const int before = set.NumLayers();
  if (!twk::seg::EdgeWave(set, true, false, view, &preset) || set.NumLayers() <= before) return fail();
  flag.Keep();
  CVol* roi = set.GetLayerVol(set.NumLayers() - 1);
  FramePtr hull(VA_RoiConvexHull2D(roi->frame, true));
  if (!hull) return false;
  PR_FrameDelete(&roi->frame);
  roi->frame = hull.release();
  if (CDrawVol* layer = set.GetLayerOfVol(roi)) layer->FreeViewCaches();
  roi->name = L"DWI body ROI";
  return true;
}

bool NeckMultimodality_DWI_TwoPointADC(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::NeckMultimodality_DWI_TwoPointADC";
  TW_OPERATION_END end(set.GetDocument(), true);
  if (!TW_DynExpHost() || !TW_DynExpHost()->IsLoaded()) return false;
  CVol* dwi = dwiLayer(set);
  if (!dwi) return false;
  set.SetActiveVol(dwi);
  if (dwi->GetDynType() != DYN_BVALUE) {
    twk::doc::message(where, L"B-value dynamic dimension required");
    return false;
  }
  CVol* roi = operandRoi(set);
  if (!roi) return false;
  if (roi->T() != 1) {
    twk::doc::message(where, L"3D ROI is required");
    return false;
  }
  double b1 = g_TwoPointAdcB1, b2 = g_TwoPointAdcB2;
  if (!TW_SpecifyTwoDouble(L"Two point ADC", L"b[1]", &b1, L"b[2]", &b2)) return false;
  g_TwoPointAdcB1 = b1;
  g_TwoPointAdcB2 = b2;
  twk::PfHolder<double> values;
  if (!dwi->GetDynamicDimension(nullptr, nullptr, &values.p, true) || !values) return false;
  // The b-values in stored time-point order.
  std::vector<double> bValues(values.get(), values.get() + dwi->T());
  for (int t = 0; t < dwi->T(); ++t) bValues[size_t(t)] = dwi->dyn ? dwi->dyn[t].bValue : bValues[size_t(t)];
  int32_t list[3] = {2, -1, -1};
  for (int k = 0; k < 2; ++k) {
    const double b = k == 0 ? b1 : b2;
    for (int t = 0; t < dwi->T() && list[k + 1] < 0; ++t)
      if (std::fabs(bValues[size_t(t)] - b) < 1e-100) list[k + 1] = t;
    if (list[k + 1] < 0) {
      twk::doc::message(where, FmtStr(L"b-val=%e not present", b));
      return false;
    }
  }
  const std::vector<CDrawDoc*> before = openDocuments();
  if (!twk::ops::CropSpecifiedDynPnts(set, view, list, true, false)) return false;
  CDrawDoc* cropped = nullptr;
  for (CDrawDoc* doc : openDocuments())
    if (std::find(before.begin(), before.end(), doc) == before.end()) cropped = doc;
  if (!cropped) return false;
  int others = 0;
  CDrawDoc* self = set.GetDocument();
  CDrawDoc* located = TW_LocateAnotherVolumetricDoc(&self, 1, &others);
  if (others != 1 || located != cropped) {
    // The cropped document stays for the user to see what was made.
    twk::doc::message(where, L"Exactly two open documents are required");
    return false;
  }
  // The temporary document goes on every path from here.
  struct CLOSE {
    CDrawDoc* doc;
    ~CLOSE() { closeWorkflowDocument(doc, false); }
  } closeCropped{cropped};
  CDrawSet* temporary = cropped->GetActiveSet();
  if (!temporary) return false;
  int requested[20];
  std::fill(std::begin(requested), std::end(requested), 1);
  int mode = 0;
  const int layersBefore = temporary->NumLayers();
  if (!twk::dynamic::ActivateParametricMapCalculation(*temporary, 19, requested, 15, 0, nullptr, &mode, true, false, 1))
    return false;
  if (temporary->NumLayers() <= layersBefore) return false;
  // The model's ADC map among the maps the driver added (its last one may be another output, the
  // fit's residual); the last one when none is named so.
  CVol* map = temporary->GetLayerVol(temporary->NumLayers() - 1);
  for (int i = layersBefore; i < temporary->NumLayers(); ++i) {
    CString title = PR_GetFileTitle(temporary->GetLayerVol(i)->name);
    title.MakeUpper();
    if (title.Find(L"ADC") >= 0) {
      map = temporary->GetLayerVol(i);
      break;
    }
  }
  FramePtr copy(map && map->frame ? VA_VolClone(map->frame) : nullptr);
  if (!copy) return false;
  return set.AddResultLayer(false, true, L"ADC map", map, FrameHandOff(copy), -1, 1, -1);
}

bool DwiBodyRoiRegister() {
  CDrawDoc* grasp = nullptr;
  CDrawDoc* dwi = nullptr;
  for (CDrawDoc* doc : openDocuments()) {
    CDrawSet* set = doc->GetActiveSet();
    const CVol* base = set && set->IsVolumeSet() ? set->GetLayerVol(0) : nullptr;
    if (!base || !base->IsMR()) continue;
    if (base->T() == 1 && !grasp) grasp = doc;
    if (base->T() > 1 && !dwi) dwi = doc;
  }
  if (!grasp || !dwi) return false;
  CDrawSet* graspSet = grasp->GetActiveSet();
  CDrawSet* dwiSet = dwi->GetActiveSet();
  TW_OPERATION_END end(grasp, true);
  HeldOutRois rois(*graspSet);
  graspSet->SetActive(0);
  grasp->RedrawAllViews(true);
  dwiSet->SetActive(0);
  const CVol* base = graspSet->GetLayerVol(0);
  g_Flexr3dNeckDwiToGrasp.workingResolution = std::min({base->Vx(), base->Vy(), base->Vz()});
  if (!FLEXR3D(*dwiSet, &g_Flexr3dNeckDwiToGrasp, false)) return false;
  rois.Registered();
  if (CVol* registered = twk::ops::FindLayerContaining(*graspSet, false, L"DWI body ROI", false))
    graspSet->DeleteLayerVol(&registered);
  return true;
}

}  // namespace twk::registration

void TW_InitNeckWorkflowDefaults() {
  using namespace twk::registration;
  initialAlignmentFile() = PR_JoinPath(TW_Options().tempFolder, L"CTtoGRASPinitAlign.vtf");
  //                                     disp res meas cc  same  MI     SSC   smooth real  mask       s->t
  writeNeckRecord(g_Flexr3dNeckCtToGrasp, {50, 2, 1, 3, false, 2, 8, 2, 2, 10, true, VOID_MASK, true});
  writeNeckRecord(g_Flexr3dNeckPetFinal, {40, 2, 3, 0, true, 3, 16, 0, 0, 20, true, NO_MASK, true});
  writeNeckRecord(g_Flexr3dNeckDwiToGrasp, {40, 0, 3, 3, false, 3, 16, 2, 2, 30, false, VOID_MASK, false});
  const CString file = initialAlignmentFile();
  wcsncpy(g_Flexr3dNeckCtToGrasp.initialTransformFile, file.GetString(),
          std::size(g_Flexr3dNeckCtToGrasp.initialTransformFile) - 1);
  g_TwoPointAdcB1 = 200;
  g_TwoPointAdcB2 = 800;
  // The DWI motion correction's record (the row "DWI Motion Correction" passes g_AF4DNeckDwi).
  TW_InitNeckAutofocusDefaults();
}
