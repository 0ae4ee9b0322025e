// The rodent recipes: the atlas, CT and PET brought into one space, and the multi-animal holder
// scan split into one document per animal.
#include <memory>
#include <vector>

#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "ImageOpen.h"
#include "docsupport/DocSupport.h"
#include "LandmarkRegistration.h"
#include "LayerMerge.h"
#include "ModifiedFlag.h"
#include "MultimodalWorkflows.h"
#include "OperationScope.h"
#include "SegmentationDialogs.h"
#include "TwkMem.h"
#include "VectRois.h"
#include "Vol.h"
#include "VolProj.h"
#include "WorkflowDocuments.h"
#include "paths/FilePaths.h"
#include "registration/DicomTransform.h"
#include "registration/Reslice.h"
#include "roi/HolderSegmentation.h"
#include "volume/Frame.h"

namespace twk::registration {

namespace {

constexpr const wchar_t* kToCT = L"TW_MousePETCTATLAS_Register_ToCT";
constexpr const wchar_t* kToPET = L"TW_MousePETCTATLAS_Register_ToPET";

int openDocumentCount() { return int(TW_GetAllDocuments().size()); }

// The three documents of the recipes, the single-layer checks done; false after their messages.
struct RodentDocuments {
  CDrawDoc* atlas = nullptr;
  CDrawDoc* pet = nullptr;
  CDrawDoc* ct = nullptr;
  CDrawSet* petSet = nullptr;
  CDrawSet* ctSet = nullptr;
  CVol* petVol = nullptr;
  CVol* ctVol = nullptr;
};

bool findDocuments(const wchar_t* where, RodentDocuments& d) {
  if (openDocumentCount() != 3) {
    twk::doc::message(where, L"Exactly 3 documents are required: ROI Atlas with landmarks, CT3D with landmarks, PET4D");
    return false;
  }
  d.atlas = GetSingleRodentAtlas();
  if (!d.atlas) return false;
  d.pet = TW_GetSingleDoc(MODALITY_PET, false, true);
  if (!d.pet) return false;
  d.ct = TW_GetSingleDoc(MODALITY_CT, true, false);
  if (!d.ct) return false;
  d.ctSet = d.ct->GetActiveSet();
  d.petSet = d.pet->GetActiveSet();
  if (!d.ctSet || d.ctSet->NumLayers() != 1) {
    twk::doc::message(where, CString(L"CT: ") + L"Single layer entity is expected");
    return false;
  }
  if (!d.petSet || d.petSet->NumLayers() != 1) {
    twk::doc::message(where, CString(L"PET: ") + L"Single layer entity is expected");
    return false;
  }
  d.ctVol = d.ctSet->GetLayerVol(0);
  d.petVol = d.petSet->GetLayerVol(0);
  return d.ctVol && d.ctVol->frame && d.petVol && d.petVol->frame;
}

// The landmark registration of the atlas onto the CT set (its dialog shown), then the landmarks
// deleted.
bool registerAtlas(RodentDocuments& d) {
  CDrawView* view = d.ct->GetActiveOrFirstView();
  if (!Register3D_WithInitPoints(*d.ctSet, view, false, true)) return false;
  twk::files::DeleteVectROIs(*d.ctSet, 0, false);
  return true;
}

// The parts of the CT that the recipe into PET space takes out of it while it reslices the rest:
// its vector ROIs (the landmarks) and the layers not carried into PET space. They come back in their
// places, with the active layer and the layers' opacities as they were, before the CT's save
// question (a Yes writes the CT as the user has it), or when the recipe stops before.
class HeldCtParts {
 public:
  template <class KEEP>
  HeldCtParts(CDrawDoc& doc, CDrawSet& set, KEEP keep) : doc_(doc), set_(set), active_(set.GetActive()) {
    for (int i = 0; i < set.NumLayers(); ++i) opacities_.push_back(set.GetLayer(i) ? set.GetLayer(i)->opacity : 100);
    std::vector<CDrawObj*> rois;
    for (size_t i = 0; i < doc.objects.size(); ++i) {
      CDrawObj* obj = doc.objects[i];
      if (obj && obj->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi() &&
          static_cast<CDrawSet*>(obj)->vroi->owner == &set) {
        rois.push_back(obj);
        rois_.emplace_back(i, obj);
      }
    }
    doc.RemoveObjects(rois);
    for (int i = set.NumLayers() - 1; i >= 0; --i) {
      CDrawVol* layer = set.GetLayer(i);
      const CVol* vol = set.GetLayerVol(i);
      if ((vol && vol->frame && keep(*vol)) || !set.RemoveLayer(i, false)) continue;
      layers_.emplace_back(i, std::unique_ptr<CDrawVol>(layer));
    }
    if (set.GetActive() >= set.NumLayers()) set.SetActive(std::max(0, set.NumLayers() - 1));
  }
  ~HeldCtParts() { PutBack(); }
  HeldCtParts(const HeldCtParts&) = delete;
  HeldCtParts& operator=(const HeldCtParts&) = delete;

  // The held parts back in their places (once).
  void PutBack() {
    if (!held_) return;
    held_ = false;
    // From the first place to the last, each layer goes before the one that now holds its place.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      CDrawVol* layer = it->second.release();
      set_.AppendLayer(layer);
      if (CDrawVol* next = it->first < set_.NumLayers() - 1 ? set_.GetLayer(it->first) : nullptr) set_.MoveLayer(layer, next);
    }
    for (int i = 0; i < set_.NumLayers() && i < int(opacities_.size()); ++i)
      if (CDrawVol* layer = set_.GetLayer(i)) layer->opacity = opacities_[size_t(i)];
    if (active_ < set_.NumLayers()) set_.SetActive(active_);
    // Each vector ROI back at its place in the drawing order (the first place first): the objects
    // after them, the user's other sets among them, stay after them.
    for (auto& [place, roi] : rois_) {
      CDrawObj* obj = roi.release();
      CDrawObj* added = obj;
      doc_.AddObject(&obj, true);
      auto& objects = doc_.objects;
      objects.pop_back();
      objects.insert(objects.begin() + std::ptrdiff_t(std::min(place, objects.size())), added);
    }
    set_.RefreshLayerPanel();
  }

 private:
  CDrawDoc& doc_;
  CDrawSet& set_;
  int active_;
  bool held_ = true;
  std::vector<int> opacities_;
  std::vector<std::pair<size_t, std::unique_ptr<CDrawObj>>> rois_;  // original place, vector ROI; first place first
  std::vector<std::pair<int, std::unique_ptr<CDrawVol>>> layers_;  // original place, layer; last place first
};

// Removes, from the last layer to the first, every layer the predicate does not keep.
template <class KEEP>
void removeLayersBut(CDrawSet& set, KEEP keep) {
  for (int i = set.NumLayers() - 1; i >= 0; --i) {
    CVol* vol = set.GetLayerVol(i);
    if (vol && vol->frame && keep(*vol)) continue;
    set.RemoveLayer(i, true);
  }
  if (set.GetActive() >= set.NumLayers()) set.SetActive(std::max(0, set.NumLayers() - 1));
}

// A frame resliced into the target volume's grid by the matrix (target voxel -> source voxel),
// trilinear, the voxel kind kept, 0 outside.
FramePtr resliceInto(const double matrix[16], const CVol& source, const CVol& target) {
  return FramePtr(VA_ResliceTB(2, 0, matrix, source.frame, target.Dim(), 1, 0.0, true));
}

// Adds the resliced frame as "<source>_reg" modelled on the source (time points and header) in
// the grid of the target volume, with the source layer's display filter.
bool addRegisteredLayer(CDrawSet& into, FramePtr& frame, CVol& source, const CDrawVol* sourceLayer, CVol& grid) {
  const CString name = PR_AddFileNameSfx(source.name, L"_reg", false);
  const PR_VIEWFILT filter = sourceLayer ? sourceLayer->filter : PR_VIEWFILT{};
  if (!into.AddResultLayer(false, true, name, &source, FrameHandOff(frame), 100, filter.scheme, -1, &grid.spc,
                           grid.orient, grid.imgPos, &filter))
    return false;
  into.GetLayer(into.NumLayers() - 1)->filter = filter;
  return true;
}

}  // namespace

CDrawDoc* GetSingleRodentAtlas() {
  CDrawDoc* mouse = TW_GetDocumentWithNameParts(L"mouse");
  CDrawDoc* rat = TW_GetDocumentWithNameParts(L"rat");
  if (mouse && rat) {
    twk::doc::message(L"GetSingleRodentAtlas", L"Single Rodent Atlas should be present");
    return nullptr;
  }
  if (!mouse && !rat) {
    twk::doc::message(L"GetSingleRodentAtlas", L"Rodent Atlas should be present");
    return nullptr;
  }
  return mouse ? mouse : rat;
}

bool TW_MousePETCTATLAS_Register_ToCT() {
  RodentDocuments d;
  if (!findDocuments(kToCT, d)) return false;
  TW_OPERATION_END end(d.ct, true);
  double matrix[16];
  if (!VA_GetInitTransformWithDicomTags(d.petVol, d.ctVol, false, matrix, false)) return false;
  FramePtr resliced = resliceInto(matrix, *d.petVol, *d.ctVol);
  if (!resliced) return false;
  // The PET's layer and the atlas's come into the CT set; a landmark registration that fails or is
  // cancelled takes them out again and leaves the CT's modified flag and the PET document as they were.
  twk::doc::ModifiedFlagGuard ctFlag(d.ct);
  const int ctLayers = d.ctSet->NumLayers();
  if (!addRegisteredLayer(*d.ctSet, resliced, *d.petVol, d.petSet->GetLayer(0), *d.ctVol)) return false;
  if (!registerAtlas(d)) {
    while (d.ctSet->NumLayers() > ctLayers) d.ctSet->RemoveLayer(d.ctSet->NumLayers() - 1, true);
    d.ctSet->SetActive(0);
    return false;
  }
  ctFlag.Keep();
  // The PET now lives in the CT document; its own document goes (kept when its save is cancelled).
  closeWorkflowDocument(d.pet, true);
  removeLayersBut(*d.ctSet, [](const CVol& v) {
    return ((v.IsINT4D() || v.IsReal4D()) && v.IsPET()) || (v.Is3D() && v.IsCT() && !v.IsROI()) || v.IsROI();
  });
  d.ctSet->RefreshLayerPanel();
  return true;
}

bool TW_MousePETCTATLAS_Register_ToPET() {
  RodentDocuments d;
  if (!findDocuments(kToPET, d)) return false;
  TW_OPERATION_END end(d.pet, true);
  if (!Register3D_WithInitPoints(*d.ctSet, d.ct->GetActiveOrFirstView(), false, true)) return false;
  // The CT's landmarks and its layers that do not go into PET space leave it until it closes.
  HeldCtParts held(*d.ct, *d.ctSet, [](const CVol& v) { return (v.Is3D() && v.IsCT() && !v.IsROI()) || v.IsROI(); });
  double matrix[16];
  if (!VA_GetInitTransformWithDicomTags(d.ctVol, d.petVol, false, matrix, false)) return false;
  // Every layer resliced before any is added, so that a failure leaves the PET set as it was.
  std::vector<FramePtr> frames;
  for (int i = 0; i < d.ctSet->NumLayers(); ++i) {
    CVol* vol = d.ctSet->GetLayerVol(i);
    frames.push_back(resliceInto(matrix, *vol, *d.petVol));
    if (!frames.back()) return false;
  }
  for (int i = 0; i < d.ctSet->NumLayers(); ++i)
    if (!addRegisteredLayer(*d.petSet, frames[size_t(i)], *d.ctSet->GetLayerVol(i), d.ctSet->GetLayer(i), *d.petVol))
      return false;
  // The CT is whole again before its save question; the document goes after it, and stays when the
  // question is cancelled.
  held.PutBack();
  if (d.ct->SaveModified()) closeWorkflowDocument(d.ct, false);
  d.pet->RedrawAllViews(true);
  return true;
}

bool MouseHolderSegmentation(CDrawSet& set, CDrawView* view, bool silent, VA_MOUSEHOLDERSEG& parms) {
  const wchar_t* where = L"CDrawSet::MouseHolderSegmentation";
  TW_OPERATION_END end(set.document, true);
  CVol* scan = set.IsVolumeSet() ? set.GetLayerVol(0) : nullptr;
  if (!scan || !scan->frame) {
    twk::doc::message(where, L"Volumetric Entity is required");
    return false;
  }
  if (!TW_DlgSegmentMouseHolder(silent, &parms)) return false;
  VA_HOLDERSEGPARMS core;
  core.regions = parms.regions;
  core.lowSignalThreshold = parms.lowSignalThreshold;
  core.chamberSeparation = parms.chamberSeparation;
  core.croppedVolumes = parms.outputCroppedVolumes != 0;
  core.atlas = parms.outputAtlas != 0;
  VA_HOLDERSEGRESULT result;
  if (!VA_MouseHolderSegmentationAxial(scan->frame, &scan->spc, core, &result, true)) return false;
  // No animal above the threshold: nothing is made, and the user is told so (the scan is not a
  // holder's, or the threshold is above its animals' signal).
  if (result.boxes.empty()) {
    twk::doc::message(where, L"No animal was found above the low signal threshold");
    return true;
  }

  if (!result.frames.empty()) {
    const VA_VOLPROJ* callerProjection = view ? set.FindViewProjection(view) : nullptr;
    twk::ProgressGuard progress(L"Adding layers", true);
    const int count = int(result.frames.size());
    for (int i = 0; i < count; ++i) {
      if (!progress.Step(int64_t(i) + 1, count, 1, 98)) return false;
      if (!result.frames[size_t(i)]) continue;
      // The animal's volume keeps the scan's header, its first image position moved to the box.
      const RECT3D& b = result.boxes[size_t(i)];
      DPOINT3D origin = scan->imgPos ? scan->imgPos[b.z0] : DPOINT3D{};
      for (int k = 0; k < 3; ++k) {
        double* axis = k == 0 ? &origin.x : k == 1 ? &origin.y : &origin.z;
        *axis += scan->orient[k] * b.x0 * scan->spc.x + scan->orient[3 + k] * b.y0 * scan->spc.y;
      }
      FramePtr frame = std::move(result.frames[size_t(i)]);
      std::unique_ptr<CVol> animal(VA_CloneByReformat(scan, FrameHandOff(frame), nullptr, nullptr,
                                                      scan->imgPos ? &origin : nullptr, false));
      if (!animal) return false;
      const CString folder = PR_GetFileFolder(scan->name);
      CDrawDoc* doc = TW_CreateDocumentByClone(PR_JoinPath(folder, result.names[size_t(i)]), animal.get(), nullptr,
                                               nullptr, nullptr, false);
      if (!doc) return false;
      CDrawView* newView = doc->GetActiveOrFirstView();
      CDrawSet* newSet = doc->GetActiveSet();
      VA_VOLPROJ* projection = newView && newSet ? newSet->FindViewProjection(newView) : nullptr;
      if (!projection) return false;
      if (callerProjection) {
        CDrawView* own = projection->view;
        *projection = *callerProjection;
        projection->view = own;
        const int maxSlice = newSet->GetLayerVol(0) ? newSet->GetLayerVol(0)->D() - 1 : 0;
        if (projection->slice > maxSlice) projection->slice = maxSlice;
      }
      doc->RedrawAllViews(true);
    }
  }
  if (result.atlas) {
    FRAME* atlas = result.atlas.release();
    const bool added = set.AddResultLayerNewGeometry(scan, true, L"Atlas", &atlas, 50, 0, -1);
    if (atlas) PR_FrameDelete(&atlas);
    if (!added) return false;
  }
  return true;
}

}  // namespace twk::registration
