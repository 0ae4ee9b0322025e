#include "AtlasRegistration.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "AutofocusDialogs.h"
#include "AutofocusOperations.h"
#include "AutofocusPresets.h"
#include "DocDraw.h"
#include "docsupport/DocSupport.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FlexrDialogs.h"
#include "FlexrOperations.h"
#include "FlexrPresets.h"
#include "ModifiedFlag.h"
#include "OperationHelpers.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "registration/Reslice.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

VA_AF3D g_AF3DBrainAtlasStage1;
VA_FLEXR3D g_Flexr3dBrainAtlas2SW, g_Flexr3dBrainAtlas3SW;

namespace {

// The FLEXR values the two Stage 2 records share; the 2SW and 3SW columns differ in precision,
// feature keypoints, regular grid, SSC settings and smoothness.
void writeFlexrStage2(VA_FLEXR3D& r, int precision, double featureScale, double featureDensity, double grid,
                      int sscRadius, int sscPatch, double smoothness) {
  r = VA_FLEXR3D{};
  VA_FLEXR_BasicParms(&r);
  r.maxDisplacement = 15.0;
  r.measure = VA_REGMEASURE_CROSS_CORRELATION;
  r.regularization = 50.0;
  r.precision = precision;
  r.featureScale = featureScale;
  r.featureDensity = featureDensity;
  r.regularGridKeypoints = 1;
  r.regularGrid = grid;
  r.crossCorrelationRadius = 2;
  r.sameModality = 1;
  r.mutualInfoRadius = 3;
  r.mutualInfoBins = 16;
  r.sscRadius = sscRadius;
  r.sscPatch = sscPatch;
  r.flowFieldSmoothness = smoothness;
  r.hiddenValue3 = 1e-10;  // a tighter solver tolerance than the other presets'
  r.interpolation = 1;
  r.targetMasking = 2;
}

}  // namespace

void TW_InitBrainAtlasStage1Defaults() {
  // Stage 1: an affine registration by mutual information over a wide search (60 mm, 20 degrees
  // on a grid of 5, uniform scale up to 0.3 on a grid of 20), subsampled by 4, trilinear result.
  VA_AF3D& r = g_AF3DBrainAtlasStage1;
  r.measure = VA_REGMEASURE_MUTUAL_INFO;
  VA_UralGradBasicParms(&r.ural, 0, 2.6, 0, 1.0);
  r.inflateUnits = 0;
  r.inflate = 0.0;
  r.extraFlag = 0;
  r.miBins = 0;
  r.subsample = 4.0;
  for (int a = 0; a < 3; ++a) {
    r.translationMax[a] = 60.0;
    r.rotationMax[a] = 20.0;
    r.scaleMax[a] = 0.3;
  }
  r.rotationGrid = 5;
  r.uniformScale = 1;
  r.scaleGrid = 20;
  r.shearMax = 0.0;
  r.shearGrid = 1;
  r.power = 1;
  r.multipass = 0;
  r.transformType = 2;
  r.interpolation = 1;
  r.resliceTargetToSource = 0;
  r.cleanByMask = 0;

  writeFlexrStage2(g_Flexr3dBrainAtlas2SW, 32, 2.0, 2.0, 2.0, 2, 2, 5.0);
  writeFlexrStage2(g_Flexr3dBrainAtlas3SW, 64, 4.5, 5.0, 5.0, 0, 0, 10.0);
}

namespace twk::atlas {

const wchar_t* const kTemplateName = L"mni_icbm152_t1_tal_nlin_sym_09c";
const wchar_t* const kWholeBrainName = L"Whole Brain";
const wchar_t* const kCerebrAName = L"CerebrA_atlas";
const wchar_t* const kGeneralName = L"General Atlas";

namespace {

constexpr double kVoid = 1e60;
constexpr int32_t kUnlabelled = 0xFFFFFF;

using twk::PfHolder;

// The open documents, freed on every way out.

int volumeLayers(const CDrawDoc* doc) {
  const CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  return set && set->IsVolumeSet() ? set->NumLayers() : 0;
}

enum class Stage { One, TwoSW, ThreeSW };

// The atlas and the subject of a brain stage.
struct BrainPair {
  CDrawDoc* atlasDoc = nullptr;
  CDrawDoc* subjectDoc = nullptr;
  CDrawSet* atlas = nullptr;
  CDrawSet* subject = nullptr;
  CVol* subjectVol = nullptr;
};

// Pairs the two open documents of a brain stage and runs the stage's checks, in the order of
// their messages. False after the message (silently when there is no document array).
bool pairBrainDocuments(const wchar_t* fn, Stage stage, BrainPair* out) {
  const std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
  if (docs.empty()) return false;
  if (docs.size() != 2) {
    twk::showNamedError(fn, L"Exactly two open documents are required");
    return false;
  }
  const int counts[2] = {volumeLayers(docs[0]), volumeLayers(docs[1])};
  int subject = 0;
  if (stage == Stage::TwoSW) {
    subject = counts[0] > 1 ? 1 : 0;
    if (counts[subject] > 2) {
      twk::showNamedError(fn, L"Target brain document should have one layer");
      return false;
    }
  } else {
    subject = counts[0] == 1 ? 0 : 1;
    if (counts[subject] != 1) {
      twk::showNamedError(fn, L"One layer document is required");
      return false;
    }
  }
  const int atlas = 1 - subject;
  // The three-step way uses layers 0 to 2 of the atlas; three or more serve.
  if (stage == Stage::ThreeSW && counts[atlas] < 3) {
    twk::showNamedError(fn, L"Three layer document is required");
    return false;
  }
  BrainPair p;
  p.subjectDoc = docs[subject];
  p.atlasDoc = docs[atlas];
  p.subject = p.subjectDoc->GetActiveSet();
  p.atlas = p.atlasDoc->GetActiveSet();
  p.subjectVol = p.subject ? p.subject->GetLayerVol(0) : nullptr;
  const CVol* v = p.subjectVol;
  const bool validSubject = v && v->frame &&
                            (stage == Stage::TwoSW ? !v->IsROI3D() : (!v->IsROI() && v->Is3D()));
  if (!validSubject) {
    twk::showNamedError(fn, CString(L"Invalid volume type") + L" : " + p.subjectDoc->GetTitle());
    return false;
  }
  if (!p.atlas || !VerifyAtlasEntity(*p.atlas, stage == Stage::ThreeSW ? 3 : 4)) return false;
  *out = p;
  return true;
}

void redrawBoth(const BrainPair& p) {
  if (p.atlasDoc) p.atlasDoc->RedrawAllViews(false);
  if (p.subjectDoc && p.subjectDoc != p.atlasDoc) p.subjectDoc->RedrawAllViews(false);
}

// The FLEXR dialog of a Stage 2 on its record and its two checks. False after a message or on
// Cancel.
bool stage2Dialog(const wchar_t* fn, const BrainPair& p, VA_FLEXR3D* record) {
  CVol* templ = p.atlas->GetLayerVol(0);
  CVol* brain = p.atlas->GetLayerVol(1);
  if (!TW_DlgFLEXR3D(record, p.subjectVol, nullptr, templ, brain, false)) return false;
  if (record->initialTransformFile[0] == 0) {
    twk::showNamedError(fn, L"Initial transform is required");
    return false;
  }
  if (record->sourceToTarget) {
    twk::showNamedError(fn, L"Source-to-Target option should be OFF");
    return false;
  }
  return true;
}

// A Stage 2 after its dialog: the engine's flow field on the subject's grid (subject voxel -> atlas
// voxel), then the overlay, as one piece of work under one progress guard that their own guards
// join, so that an Esc seen anywhere (at a step's last report too) stops the rest and no further
// work begins. A run that fails (the engine reports) or is stopped leaves the subject's set as it
// was: the overlay's layers added so far go, with the document's flag.
bool runStage2(const wchar_t* fn, const BrainPair& p, VA_FLEXR3D* record, AtlasOverlay form) {
  CDrawSet& subject = *p.subject;
  const int layers = subject.NumLayers(), active = subject.GetActive();
  twk::doc::ModifiedFlagGuard flag(subject.GetDocument());
  bool done = false;
  {
    twk::ProgressGuard progress(L"Atlas registration", true);
    PfHolder<DPOINT3D> flow;
    done = VA_FLEXRturbo(record, p.subjectVol, nullptr, p.atlas->GetLayerVol(0), p.atlas->GetLayerVol(1), nullptr,
                         &flow.p, nullptr, nullptr, nullptr, true, false) &&
           flow.p && !progress.Stopped() &&
           OverlayAtlasByFlow(fn, *p.atlas, subject, flow.p, form, record->interpolation, &progress) &&
           !progress.Stopped();
  }
  if (done) {
    flag.Keep();
  } else {
    while (subject.NumLayers() > layers) subject.RemoveLayer(subject.NumLayers() - 1, true);
    subject.SetActive(std::min(active, subject.NumLayers() - 1));
    subject.RefreshLayerPanel();
  }
  return done;
}

}  // namespace

bool VerifyAtlasEntity(const CDrawSet& atlas, int layers) {
  const wchar_t* const fn = L"VerifyAtlasEntity";
  if (!atlas.IsVolumeSet() || atlas.NumLayers() < layers) {
    twk::showNamedError(fn, L"Atlas document requires at least 4 layers");
    return false;
  }
  struct Expected {
    const wchar_t* name;
    bool (CVol::*kind)() const;
    const wchar_t* message;
  };
  static const Expected expected[4] = {
      {kTemplateName, &CVol::IsReal3D, L"Atlas document layer0: Real3D is expected named mni_icbm152_t1_tal_nlin_sym_09c"},
      {kWholeBrainName, &CVol::IsROI3D, L"Atlas document layer1: ROI3D is expected named Whole Brain"},
      {kCerebrAName, &CVol::IsINT3D, L"Atlas document layer2: INT3D is expected named CerebrA_atlas"},
      {kGeneralName, &CVol::IsINT3D, L"Atlas document layer3: INT3D is expected named General Atlas"},
  };
  for (int i = 0; i < layers && i < 4; ++i) {
    const CVol* vol = atlas.GetLayerVol(i);
    if (!vol || !vol->frame || !(vol->*expected[i].kind)() || vol->name.Compare(expected[i].name) != 0) {
      twk::showNamedError(fn, expected[i].message);
      return false;
    }
  }
  return true;
}

bool OverlayAtlasByFlow(const wchar_t* fn, CDrawSet& atlas, CDrawSet& subjectSet, const DPOINT3D* flow,
                        AtlasOverlay form, int templateInterpolation, const twk::ProgressGuard* work) {
  const auto unable = [fn, work](const CString& name) {
    if (!work || !work->Stopped()) twk::showNamedError(fn, L"Unable to add the atlas layer " + name);
  };
  CVol* subject = subjectSet.GetLayerVol(0);
  if (!flow || !subject || !subject->frame) return false;
  const DIM3D grid = subject->frame->dim;

  // The frame of a layer resliced into the subject's grid, all its time points.
  auto reslice = [&](const CVol* vol, int interpolation, double outside) {
    DIM3D dims{grid.w, grid.h, grid.d, vol->frame->dim.t};
    return FramePtr(VA_ResliceByFlow(vol->frame, -1, flow, &dims, interpolation, outside, true));
  };
  // The frame wrapped in a volume of like's kind in the subject's geometry and added to the
  // subject's set (the volume passes to the set, which deletes it when it cannot be added).
  auto add = [&](const CVol* like, FramePtr frame, const CString& name, int opacity, int scheme,
                 const PR_VIEWFILT* filter, bool marked) {
    bool added = false;
    if (frame) {
      CVol* vol = like->CloneByReformat(FrameHandOff(frame), &subject->spc, subject->orient, subject->imgPos, false);
      if (vol) {
        if (vol->IsROI()) vol->MinimizeDicomHeaders();
        vol->name = name;
        const int32_t colour = filter ? filter->roiColor : -1;
        added = subjectSet.AddLayerVol(false, &vol, name, opacity, scheme, colour, filter, true);
      }
    }
    if (added) {
      CDrawVol* layer = subjectSet.GetLayer(subjectSet.NumLayers() - 1);
      if (filter) layer->filter = *filter;
      layer->opacity = opacity;
      subjectSet.SetLayerMarked(layer->vol, marked);
    } else {
      unable(name);
    }
    return added;
  };

  if (form == AtlasOverlay::EveryLayer) {
    for (int i = 0; i < atlas.NumLayers(); ++i) {
      CDrawVol* layer = atlas.GetLayer(i);
      const CVol* vol = layer ? layer->vol : nullptr;
      if (!vol || !vol->frame) continue;
      if (!add(vol, reslice(vol, vol->IsReal() ? 1 : 0, kVoid), vol->name, layer->opacity, layer->filter.scheme,
               &layer->filter, i == 3))
        return false;
    }
    return true;
  }

  // The skull-stripped form: the subject clipped by the resliced whole-brain region.
  CDrawVol* templLayer = atlas.GetLayer(0);
  const CVol* brain = atlas.GetLayerVol(1);
  const CVol* labels = atlas.GetLayerVol(2);
  CDrawVol* subjectLayer = subjectSet.GetLayer(0);
  if (!templLayer || !templLayer->vol || !brain || !labels) return false;
  FramePtr mask = reslice(brain, 1, 0.0);
  FramePtr clipped(mask ? VA_VolClone(subject->frame) : nullptr);
  if (!clipped || !VA_VolCleanMask(clipped.get(), -1, mask.get(), false, 0.0, true)) {
    unable(L"clipped volume");
    return false;
  }
  mask.reset();
  if (!add(subject, std::move(clipped), L"clipped volume", 100, subjectLayer->filter.scheme, nullptr, true))
    return false;
  const CVol* templ = templLayer->vol;
  if (!add(templ, reslice(templ, templateInterpolation, kVoid), templ->name, templLayer->opacity,
           templLayer->filter.scheme, &templLayer->filter, false))
    return false;
  return add(labels, reslice(labels, 0, kVoid), L"atlas", 100, 1, nullptr, true);
}

bool BrainAtlas_Stage1(CDrawView* view) {
  const wchar_t* const fn = L"CDrawSet::BrainAtlas_Stage1";
  BrainPair p;
  if (!pairBrainDocuments(fn, Stage::One, &p)) return false;
  // The registration runs with the atlas's layer 1 active; one that fails or is stopped with Esc
  // gives the atlas its active layer back (a part of its file, which the run does not change).
  const int active = p.atlas->GetActive();
  p.atlas->SetActive(1);
  const int before = p.atlas->NumLayers();
  if (!TW_RegisterAF3D(p.atlas, true, view, &g_AF3DBrainAtlasStage1, kTemplateName, true) ||
      p.atlas->NumLayers() <= before) {
    p.atlas->SetActive(std::min(active, p.atlas->NumLayers() - 1));
    p.atlas->RefreshLayerPanel();
    return false;
  }
  redrawBoth(p);
  return true;
}

bool BrainAtlas_2SW_Stage2() {
  const wchar_t* const fn = L"CDrawSet::BrainAtlas_2SW_Stage2";
  BrainPair p;
  if (!pairBrainDocuments(fn, Stage::TwoSW, &p)) return false;
  if (!stage2Dialog(fn, p, &g_Flexr3dBrainAtlas2SW)) return false;
  const bool done = runStage2(fn, p, &g_Flexr3dBrainAtlas2SW, AtlasOverlay::EveryLayer);
  redrawBoth(p);
  return done;
}

bool BrainAtlas_3SW_Stage2(VA_FLEXR3D* record) {
  const wchar_t* const fn = L"CDrawSet::BrainAtlas_3SW_Stage2";
  if (!record) record = &g_Flexr3dBrainAtlas3SW;
  BrainPair p;
  if (!pairBrainDocuments(fn, Stage::ThreeSW, &p)) return false;
  if (!stage2Dialog(fn, p, record)) return false;
  const bool done = runStage2(fn, p, record, AtlasOverlay::SkullStripped);
  redrawBoth(p);
  return done;
}

bool AddCerebrAAtlas(CDrawSet& set) {
  const wchar_t* const fn = L"CDrawSet::AddCerebrAAtlas";
  CVol* labels = twk::ops::FindLayerContaining(set, true, kCerebrAName, true);
  if (!labels) return false;
  CVol* wm = twk::ops::FindLayerContaining(set, true, L"WM", true);
  if (!wm) return false;
  CVol* csf = twk::ops::FindLayerContaining(set, true, L"CSF", true);
  if (!csf) return false;
  CVol* brain = twk::ops::FindLayerContaining(set, true, kWholeBrainName, true);
  if (!brain) return false;
  for (const CVol* v : {wm, csf, brain}) {
    if (!v->frame || !labels->frame || !VA_IsEqualDim(v, labels)) {
      twk::showNamedError(fn, L"Equal dimensions are expected");
      return false;
    }
  }
  const DIM3D dim = labels->frame->dim;
  const int64_t n = int64_t(dim.w) * dim.h * dim.d;
  PfHolder<double> labelValues;
  PfHolder<uint8_t> mask;
  PfHolder<double> wmP, csfP;
  labelValues.p = static_cast<double*>(VA_VolGetAll(labels->frame, 0, 64, 1, true));
  mask.p = static_cast<uint8_t*>(VA_VolGetAll(brain->frame, 0, 8, 1, true));
  wmP.p = static_cast<double*>(VA_VolGetAll(wm->frame, 0, 64, 1, true));
  csfP.p = static_cast<double*>(VA_VolGetAll(csf->frame, 0, 64, 1, true));
  if (!labelValues.p || !mask.p || !wmP.p || !csfP.p) return false;
  // The labels as integers; an undefined one (void, NaN or infinite) is unlabelled.
  std::vector<int32_t> label(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double v = labelValues.p[i];
    label[size_t(i)] = twk::isUndefinedReal(v) ? kUnlabelled : int32_t(twk::voxelFromDouble<uint32_t>(v));
  }

  // Pass 1: the brain mask follows the labels (11 and 62 out, every other label in).
  for (int64_t i = 0; i < n; ++i) {
    const int32_t l = label[size_t(i)];
    if (l == 11 || l == 62) mask.p[i] = 0;
    else if (l != kUnlabelled) mask.p[i] = 1;
  }
  // Pass 2: the tissue classes inside the mask.
  std::vector<int32_t> classes(size_t(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (!mask.p[i]) continue;
    const int32_t l = label[size_t(i)];
    int32_t c = 2000;
    switch (l) {
      case 5: case 29: case 37: case 41: case 56: case 80: case 88: case 92:
        c = 3000;
        break;
      case 17: case 39: case 68: case 90:
        c = 1000;
        break;
      case kUnlabelled:
        // Classed by the tissue probabilities; undefined where either is.
        c = twk::isUndefinedReal(wmP.p[i]) || twk::isUndefinedReal(csfP.p[i]) ? int32_t(VOID_INT_VALUE)
            : wmP.p[i] > csfP.p[i]                                            ? 1000
                                                                              : 3000;
        break;
      default:
        break;
    }
    classes[size_t(i)] = c;
  }
  FramePtr map(VA_CreateVol(classes.data(), 32, dim.w, dim.h, dim.d, 1));
  if (!map) return false;
  if (!set.AddResultLayer(false, true, kGeneralName, labels, FrameHandOff(map), 100, 0, -1)) return false;
  if (CDrawDoc* doc = set.GetDocument()) doc->RedrawAllViews(true);
  return true;
}

// --- hip atlas ---

bool FindHipAtlasDocuments(const wchar_t* fn, CDrawDoc** atlas, CDrawDoc** patient) {
  const std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
  if (docs.size() != 2) {
    twk::showNamedError(fn, L"Exactly two open documents are required");
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    const CDrawSet* set = docs[i]->GetActiveSet();
    if (set && set->IsVolumeSet() && twk::ops::FindLayerContaining(*set, i == 1, L"atlas", true)) {
      *atlas = docs[i];
      *patient = docs[1 - i];
      return true;
    }
  }
  twk::showNamedError(fn, L"Atlas document is not present");
  return false;
}

namespace {

// The hip documents prepared: first layers active, the patient's view in its standard projection,
// a "ground_truth" second patient layer shown green.
bool arrangeHipDocuments(CDrawDoc* atlasDoc, CDrawDoc* patientDoc) {
  CDrawSet* atlas = atlasDoc->GetActiveSet();
  CDrawSet* patient = patientDoc->GetActiveSet();
  if (!atlas || !patient || !patient->IsVolumeSet()) return false;
  atlas->SetActive(0);
  patient->SetActive(0);
  if (CDrawView* v = patientDoc->GetActiveOrFirstView()) v->OnResetProjection();
  if (patient->NumLayers() == 2) {
    CDrawVol* second = patient->GetLayer(1);
    if (second && second->vol && second->vol->name.Find(L"ground_truth") >= 0) second->filter.roiColor = 0x00FF00;
  }
  return true;
}

bool prepareHipDocuments(const wchar_t* fn, CDrawDoc** atlasDoc, CDrawDoc** patientDoc) {
  return FindHipAtlasDocuments(fn, atlasDoc, patientDoc) && arrangeHipDocuments(*atlasDoc, *patientDoc);
}

// What arrangeHipDocuments changes in the two documents (their active layers, the ground truth's
// colour), put back when the row ends before its registration starts: a refusal or a cancelled
// dialog leaves the documents as the user had them.
class HipPreparationUndo {
 public:
  HipPreparationUndo(CDrawDoc* atlasDoc, CDrawDoc* patientDoc) {
    for (CDrawDoc* doc : {atlasDoc, patientDoc}) {
      CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
      if (!set) continue;
      Kept k{set, set->GetActive(), {}};
      for (int i = 0; i < set->NumLayers(); ++i)
        if (CDrawVol* layer = set->GetLayer(i)) k.colours.emplace_back(layer, layer->filter.roiColor);
      kept_.push_back(std::move(k));
    }
  }
  HipPreparationUndo(const HipPreparationUndo&) = delete;
  HipPreparationUndo& operator=(const HipPreparationUndo&) = delete;
  ~HipPreparationUndo() {
    if (started_) return;
    for (const Kept& k : kept_) {
      for (const auto& [layer, colour] : k.colours) layer->filter.roiColor = colour;
      if (k.active >= 0 && k.active < k.set->NumLayers()) k.set->SetActive(k.active);
    }
  }
  void started() { started_ = true; }

 private:
  struct Kept {
    CDrawSet* set;
    int active;
    std::vector<std::pair<CDrawVol*, int32_t>> colours;
  };
  std::vector<Kept> kept_;
  bool started_ = false;
};

}  // namespace

bool HipAtlasPrealignment(CDrawSet&, CDrawView* view) {
  const wchar_t* const fn = L"CDrawSet::HipAtlasPrealignment";
  CDrawDoc *atlasDoc = nullptr, *patientDoc = nullptr;
  if (!prepareHipDocuments(fn, &atlasDoc, &patientDoc)) return false;
  return TW_RegisterAF3D(atlasDoc->GetActiveSet(), true, view, &g_AF3DHipAtlas, nullptr);
}

bool HipAtlasFLEXRregistration(CDrawSet&, CDrawView*, VA_FLEXR3D* record) {
  const wchar_t* const fn = L"CDrawSet::HipAtlasFLEXRregistration";
  CDrawDoc *atlasDoc = nullptr, *patientDoc = nullptr;
  if (!record || !FindHipAtlasDocuments(fn, &atlasDoc, &patientDoc)) return false;
  CDrawSet* atlas = atlasDoc->GetActiveSet();
  CDrawSet* patient = patientDoc->GetActiveSet();
  if (!atlas || !patient) return false;
  if (patient->NumLayers() >= 3) {
    twk::showNamedError(fn, L"Invalid layer operand");
    return false;
  }
  // The patient's second layer (a ground truth) leaves the operands for the registration; a run
  // that ends without its result (cancelled, refused) gives its mark back, and one that ends with
  // it marks the document whose file now holds the layer unmarked.
  CVol* second = patient->NumLayers() == 2 ? patient->GetLayerVol(1) : nullptr;
  const bool secondMarked = second && patient->IsLayerMarked(second);
  if (secondMarked) patient->SetLayerMarked(second, false);
  const bool done = twk::registration::FLEXR3D(*atlas, record, false);
  if (secondMarked) {
    if (!done) patient->SetLayerMarked(second, true);
    else patientDoc->SetModifiedFlag();
  }
  return done;
}

bool HipAtlas_CombineInitialAndFLEXR(CDrawSet&, CDrawView* view) {
  const wchar_t* const fn = L"CDrawSet::HipAtlas_CombineInitialAndFLEXR";
  CDrawDoc *atlasDoc = nullptr, *patientDoc = nullptr;
  if (!FindHipAtlasDocuments(fn, &atlasDoc, &patientDoc)) return false;
  HipPreparationUndo undo(atlasDoc, patientDoc);
  if (!arrangeHipDocuments(atlasDoc, patientDoc)) return false;
  CDrawSet* atlas = atlasDoc->GetActiveSet();
  CDrawSet* patient = patientDoc->GetActiveSet();

  // The transform that AutoFocus writes and FLEXR starts from.
  VA_AF3D& af = g_AF3DHipAtlas;
  VA_FLEXR3D& flexr = g_Flexr3dHipAtlas;
  // The two file names the row sets itself go back when it ends before AutoFocus starts (a cancelled
  // dialog, a refusal): the user's records keep what the user set.
  struct TransformNamesBack {
    VA_AF3D& af;
    VA_FLEXR3D& flexr;
    const CString finalFile;
    std::vector<wchar_t> initialFile;
    bool started = false;
    ~TransformNamesBack() {
      if (started) return;
      af.finalTransformFile = finalFile;
      std::copy(initialFile.begin(), initialFile.end(), flexr.initialTransformFile);
    }
  } namesBack{af, flexr, af.finalTransformFile,
              std::vector<wchar_t>(std::begin(flexr.initialTransformFile), std::end(flexr.initialTransformFile))};
  if (af.finalTransformFile.IsEmpty()) af.finalTransformFile = PR_JoinPath(TW_Options().tempFolder, L"InitTransform.vtf");
  const size_t capacity = sizeof flexr.initialTransformFile / sizeof flexr.initialTransformFile[0];
  if (size_t(af.finalTransformFile.GetLength()) >= capacity) {
    twk::showNamedError(fn, L"The transform file path is too long");
    return false;
  }
  std::memset(flexr.initialTransformFile, 0, sizeof flexr.initialTransformFile);
  std::wcsncpy(flexr.initialTransformFile, af.finalTransformFile.GetString(), capacity - 1);

  int candidates = 0;
  CVol* roi = atlas->WorkVolROI(&candidates);
  if (candidates > 1) {
    twk::showNamedError(
        fn, L"Ambiguous Layer Configuration.\nUse Layer Control dialog to remove, disable or activate the layers");
    return false;
  }
  af.useTargetRoi = roi ? 1 : 0;
  CVol* atlasVol = atlas->GetActiveVol();
  CVol* patientVol = patient->GetActiveVol();
  if (!atlasVol || !patientVol) return false;
  if (!TW_DlgAutofocus3D(&af, atlasVol, patientVol, &atlasVol->spc, roi ? roi->name.GetString() : L"", false))
    return false;

  CVol *target = nullptr, *targetRoi = nullptr;
  if (!atlas->WorkVolNonROIandROI(false, false, true, &target, &targetRoi)) return false;
  CVol* source = patient->WorkVolNonRoi();
  if (!source) {
    twk::showNamedError(fn, L"No suitable Source volume is present or enabled");
    return false;
  }
  if (!TW_DlgFLEXR3D(&flexr, source, nullptr, target, targetRoi, false)) return false;

  // AutoFocus writes the initial transform; only the layers it added go again, so that no layer
  // of the user's is lost, and the atlas document, left as it was, keeps its modified flag.
  std::vector<const CDrawVol*> before;
  for (int i = 0; i < atlas->NumLayers(); ++i) before.push_back(atlas->GetLayer(i));
  const CDrawVol* activeBefore = atlas->GetActiveLayer();
  const bool atlasModified = atlasDoc->IsModified();
  undo.started();
  namesBack.started = true;
  const bool registered = TW_RegisterAF3D(atlas, false, view, &af, nullptr);
  for (int i = atlas->NumLayers() - 1; i >= 0; --i) {
    const CDrawVol* layer = atlas->GetLayer(i);
    bool known = false;
    for (const CDrawVol* b : before) known = known || b == layer;
    if (!known) atlas->RemoveLayer(i, true);
  }
  for (int i = 0; i < atlas->NumLayers(); ++i)
    if (atlas->GetLayer(i) == activeBefore) atlas->SetActive(i);
  if (!atlasModified) atlasDoc->SetModifiedFlag(false);
  if (!registered) return false;
  atlasDoc->RedrawAllViews(false);
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(true);
  const bool done = twk::registration::FLEXR3D(*atlas, &flexr, true);
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(false);
  if (done) flexr.flowFieldFile[0] = 0;
  return done;
}

}  // namespace twk::atlas
