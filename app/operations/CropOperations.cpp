// Crops of the active set into new documents: a box of a 4D vector ROI (one layer or all of them,
// with the other vector ROIs that meet the box), the current slice, a list of time points, and a 4D
// volume split into one layer per time point. The new document opens in its own window with the
// projection of the view the command came from; the source keeps its layers.
#include "CropOperations.h"

#include <algorithm>
#include <vector>

#include "CommandTable.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "BoxHelpers.h"
#include "ImageOpen.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "ViewGeometry.h"
#include "Vol.h"
#include "VectorRois.h"
#include "dynamics/Dynamics.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"

// Declared here so the crops below can call it before its definition; it returns true on every
// path, even when either side has no projection.
bool TW_SyncCroppedDocumentView(CDrawDoc* newDoc, CDrawView* sourceView);

namespace {

// "<file title of name with the suffix>.twk".
CString documentName(const wchar_t* name, const wchar_t* suffix) {
  return PR_GetFileTitleName(PR_AddFileNameSfx(name, suffix)) + L".twk";
}

// A null document is ignored; when the close hook is set it takes the document, and only without a
// hook is the document deleted directly.
void destroyDocument(CDrawDoc* doc) {
  if (!doc) return;
  const auto& close = TW_DocumentHooks().closeDocument;
  if (close) close(doc);
  else delete doc;
}

// The new document's window fitted into the frame and shown, its views redrawn (the active one last).
void showNewDocument(CDrawDoc* doc) {
  // The fitting hook is optional: without it, or without any view, the document's views are only
  // redrawn.
  if (CDrawView* view = doc->GetActiveOrFirstView(); view && TW_ViewHooks().showFitted) TW_ViewHooks().showFitted(view);
  CDrawDoc::RedrawAllViews(doc, true);
}

// A time list {count, t0, t1, ...}.
std::vector<int32_t> timeList(const std::vector<int32_t>& times) {
  // The count goes first; for example times {3, 5} give {2, 3, 5}.
  std::vector<int32_t> list{int32_t(times.size())};
  list.insert(list.end(), times.begin(), times.end());
  return list;
}

// The list of a 3D layer in a crop by time points: its one time point.
const int32_t kFirstTimePoint[2] = {1, 0};

// Copies the whole display filter of the source layer onto the target; with either one null the
// target stays as it is.
void takeDisplay(CDrawVol* target, const CDrawVol* source) {
  if (target && source) target->filter = source->filter;
}

}  // namespace

bool TW_SyncCroppedDocumentView(CDrawDoc* newDoc, CDrawView* sourceView) {
  CDrawSet* newSet = newDoc ? newDoc->GetActiveSet() : nullptr;
  CDrawView* newView = newDoc ? newDoc->GetActiveOrFirstView() : nullptr;
  CDrawDoc* sourceDoc = sourceView ? sourceView->GetDocument() : nullptr;
  CDrawSet* sourceSet = sourceDoc ? sourceDoc->GetActiveSet() : nullptr;
  VA_VOLPROJ* target = newSet && newView ? newSet->FindViewProjection(newView) : nullptr;
  const VA_VOLPROJ* source = sourceSet ? sourceSet->FindViewProjection(sourceView) : nullptr;
  // With no projection on either side the crop's own projection stays, and the call still counts
  // as success.
  if (!target || !source) return true;
  // The copy takes every field of the source projection but its view, which is put back so that
  // the record stays tied to the new document's view.
  CDrawView* owner = target->view;
  *target = *source;
  target->view = owner;
  // The middle slice of the projection, the first time point ...
  const CVol* base = newSet->GetBaseVol();
  DIM3D projected;
  // The crop can have fewer slices than the source, so the source slice is replaced by the middle
  // one: a projected depth of 9 gives slice 4. Without dimensions the copied slice stays.
  if (base && base->frame && base->ProjDimensions(target, &projected)) target->slice = projected.d / 2;
  target->timeIndex = 0;
  // ... unless the source shows a time point whose dynamic value the crop kept.
  int sourceT = 0, sourceIndex = 0, newT = 0, newIndex = 0;
  // The match is tried only when the source has more than one time point and the crop has some;
  // the layer index that MaxT reports on each side picks the layers whose coordinates are
  // compared.
  if (sourceSet->MaxT(&sourceT, &sourceIndex) && sourceT > 1 && newSet->MaxT(&newT, &newIndex)) {
    const CVol* from = sourceSet->GetLayerVol(sourceIndex);
    const CVol* to = newSet->GetLayerVol(newIndex);
    const int t = source->timeIndex;
    // A source time index outside the source layer's range leaves the crop at its first time
    // point.
    if (from && to && from->dyn && to->dyn && t >= 0 && t < from->T()) {
      const DYNDIM kind = from->GetDynType();
      // Time points are matched by their coordinate of the source's dynamic kind, not by index,
      // since a crop by time points renumbers them: keeping source points 2 and 5 makes source
      // point 5 the crop's index 1. The first equal value wins.
      const double value = VA_DynCoordinate(from->dyn[t], kind);
      for (int i = 0; i < to->T(); ++i)
        if (VA_DynCoordinate(to->dyn[i], kind) == value) {
          target->timeIndex = i;
          break;
        }
    }
  }
  return true;
}

namespace twk::ops {

// Exactly one vector ROI of the active set's volume is chosen; with none or several the result is
// null, and the message is shown only when report is set.
CDrawSet* OperVectRoi(CDrawView& view, bool report) {
  const wchar_t* name = L"CDrawView::OperVectRoi";
  CDrawSet* owner = view.GetActiveSet();
  std::vector<CDrawSet*> rois;
  if (owner) rois = TW_CollectVectRoisOfVolume(owner, &view);
  CDrawSet* chosen = nullptr;
  if (rois.size() == 1) {
    chosen = rois[0];
  } else if (report) {
    twk::doc::message(
        name, rois.empty() ? L"4D Vector ROI is required" : L"More than one Vector ROI is present and none selected");
  }
  return chosen;
}

CDrawDoc* VolumeCrop(CDrawView& view, bool allLayers, const RECT4D* givenBox, const wchar_t* suffix, bool cloneFlag) {
  const wchar_t* name = L"CDrawView::VolumeCrop";
  if (!suffix) suffix = L"_cropped";
  CDrawSet* vroi = nullptr;
  // Without a given box, the one vector ROI gives both the box and the set to crop.
  if (!givenBox && !(vroi = OperVectRoi(view, true))) return nullptr;
  CDrawDoc* doc = view.GetDocument();
  if (!doc) return nullptr;
  CDrawSet* active = view.GetActiveSet();
  // The view must show the active set, since its projection is copied into the new document.
  if (!active || !active->FindViewProjection(&view)) return nullptr;
  CDrawSet* set = givenBox ? active : vroi->vroi->owner;
  if (!set || !set->GetBaseVol()) {
    twk::doc::message(name, L"Base entity is not present");
    return nullptr;
  }
  RECT4D box;
  if (givenBox) {
    box = *givenBox;
  } else {
    const HIGHOBJ* r = vroi->vroi;
    // The ROI's real corners become voxel corners within the base volume's dimensions; its time
    // range is taken as it stands.
    const DRECT3D d{r->x0, r->y0, r->z0, r->x1, r->y1, r->z1};
    RECT3D b;
    if (!PR_DRect3DToRect3D(&d, &b, set->GetBaseVol()->Dim())) {
      twk::doc::message(name, L"Invalid Box");
      return nullptr;
    }
    box = RECT4D{b.x0, b.y0, b.z0, b.x1, b.y1, b.z1, r->t0, r->t1};
  }
  // With allLayers layer 0 makes the document and the other layers are added below; otherwise only
  // the active layer is cropped.
  CDrawVol* sourceLayer = allLayers ? set->GetLayer(0) : set->GetActiveLayer();
  CVol* source = sourceLayer ? sourceLayer->vol : nullptr;
  if (!source || !source->frame) return nullptr;
  auto boxFor = [&box](const CVol* v) {
    RECT4D b = box;
    // A 3D volume has one time point, so its box is held at time 0 whatever range the ROI has.
    if (v->Is3D()) b.t0 = b.t1 = 0;
    return b;
  };
  const RECT4D first = boxFor(source);
  CDrawDoc* newDoc = TW_CreateDocumentByCrop(documentName(source->name, suffix), source, &first, nullptr, cloneFlag, true);
  if (!newDoc) return nullptr;
  CDrawSet* newSet = newDoc->GetActiveSet();
  // Once the document exists, every failure destroys it, so no half-built document is left open.
  auto fail = [newDoc]() -> CDrawDoc* {
    destroyDocument(newDoc);
    return nullptr;
  };
  if (!newSet || !TW_SyncCroppedDocumentView(newDoc, &view)) return fail();
  newDoc->SetModifiedFlag();
  takeDisplay(newSet->GetLayer(0), sourceLayer);
  if (allLayers) {
    // Named after the source document; a name to save under, not a file that exists.
    newDoc->SetPathName(documentName(doc->GetTitle(), suffix), false);
    // Starts at 1 because layer 0 made the document. Layers without voxels are skipped, but a
    // failed crop of any other layer drops the whole document.
    for (int i = 1; i < set->NumLayers(); ++i) {
      CDrawVol* layer = set->GetLayer(i);
      if (!layer || !layer->vol || !layer->vol->frame) continue;
      const RECT4D b = boxFor(layer->vol);
      if (!TW_CropToNewLayer(newSet, true, PR_AddFileNameSfx(layer->vol->name, suffix), layer->vol, &b, nullptr,
                             layer->opacity, layer->filter.scheme, int(layer->filter.roiColor), cloneFlag, true))
        return fail();
      CDrawVol* added = newSet->GetLayer(newSet->NumLayers() - 1);
      takeDisplay(added, layer);
      // The marked state comes along; CropSpecifiedDynPnts crops only marked layers.
      if (added) added->SetMarked(set->IsLayerMarked(layer->vol));
    }
    // The other vector ROIs of the set that meet the box come along, in the crop's coordinates.
    const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(set);
    int count = int(rois.size());
    // Same order as RECT4D: the three lower corners, the three upper ones, then the time range.
    const int32_t limits[8] = {box.x0, box.y0, box.z0, box.x1, box.y1, box.z1, box.t0, box.t1};
    for (int i = 0; i < count; ++i) {
      // Only the ROI that defined the box is skipped; with a given box vroi is null, so every
      // vector ROI of the set is tested.
      if (rois[i] == vroi) continue;
      HIGHOBJ r = *rois[i]->vroi;
      // The test clips a copy, so the source ROI stays unchanged; an ROI that misses the box is
      // left out.
      if (!TW_IntersectVectRoiBounds(&r, limits)) continue;
      const double b[6] = {r.x0, r.y0, r.z0, r.x1, r.y1, r.z1};
      TW_CreateVectRoiFromLabel(newSet, b, r.t0, r.t1, static_cast<const char*>(nullptr));
    }
  }
  // The crop is a new document: the source, unchanged, keeps its modified flag.
  newSet->RefreshLayerPanel();
  showNewDocument(newDoc);
  return newDoc;
}

bool CropSpecifiedDynPnts(CDrawSet& set, CDrawView* view, const int32_t* givenList, bool keep, bool current) {
  const wchar_t* where = L"CDrawSet::CropSpecifiedDynPnts";
  CDrawDoc* document = set.GetDocument();
  TW_OPERATION_END end(document, false);
  int T = 0;
  if (!set.MaxT(&T, nullptr) || T < 1) return false;
  std::vector<int32_t> times;
  if (givenList) {
    // A given list is {count, t0, t1, ...} with 0-based points, checked against T.
    times.assign(givenList + 1, givenList + 1 + givenList[0]);
    for (int32_t t : times)
      if (t < 0 || t >= T) {
        twk::doc::message(where, L"Invalid dynamic points");
        return false;
      }
  } else if (current) {
    if (!view) return false;
    times.push_back(view->CurrentTime());
  } else {
    CString text;
    if (!TW_SpecifyStr(L"Enter dynamic indices (base 1) separated by commas", &text)) return false;
    twk::PfHolder<int> values;
    int count = 0;
    // Text that holds no list of indices is said, as an index out of range is.
    if (!PR_ExtractIntegers(text, &values.p, &count) || count < 1) {
      twk::doc::message(where, L"Invalid dynamic points");
      return false;
    }
    for (int i = 0; i < count; ++i) {
      // The prompt is 1-based: with T = 4 the text "1,3" gives times {0, 2}.
      if (values[i] < 1 || values[i] > T) {
        twk::doc::message(where, L"Invalid dynamic points");
        return false;
      }
      times.push_back(values[i] - 1);
    }
  }
  // Without keep the chosen points are the ones dropped: with T = 4, times {0, 2} become {1, 3}.
  if (!keep) {
    std::vector<int32_t> rest;
    for (int t = 0; t < T; ++t)
      if (std::find(times.begin(), times.end(), t) == times.end()) rest.push_back(t);
    // Dropping every time point would leave an empty crop.
    if (rest.empty()) {
      twk::doc::message(where, L"No dynamic points present");
      return false;
    }
    times = rest;
  }
  const std::vector<int32_t> list = timeList(times);
  // The marked layers; with none, nothing is made.
  std::vector<CDrawVol*> layers;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (CDrawVol* layer = set.GetLayer(i); layer && layer->IsMarked() && layer->vol && layer->vol->frame)
      layers.push_back(layer);
  // No marked layer with voxels returns false without a message.
  if (layers.empty()) return false;
  // Without a document the name comes from "volume"; with an empty path it comes from the layer's
  // own name.
  const CString sourceName = document ? document->GetPathName() : CString(L"volume");
  CDrawDoc* newDoc = nullptr;
  CDrawSet* newSet = nullptr;
  for (CDrawVol* layer : layers) {
    // A 3D layer takes its one time point whatever the list holds.
    const int32_t* layerList = layer->vol->Is3D() ? kFirstTimePoint : list.data();
    // The first marked layer makes the document; each later one becomes a layer of it, and any
    // failure destroys the document.
    if (!newDoc) {
      newDoc = TW_CreateDocumentByCrop(documentName(sourceName.IsEmpty() ? layer->vol->name : sourceName, L"_cropped"),
                                       layer->vol, nullptr, layerList, true, true);
      if (!newDoc) return false;
      newSet = newDoc->GetActiveSet();
      if (!newSet || !TW_SyncCroppedDocumentView(newDoc, view)) {
        destroyDocument(newDoc);
        return false;
      }
    } else if (!TW_CropToNewLayer(newSet, true, PR_AddFileNameSfx(layer->vol->name, L"_cropped"), layer->vol, nullptr,
                                  layerList, layer->opacity, layer->filter.scheme, int(layer->filter.roiColor), true,
                                  true)) {
      destroyDocument(newDoc);
      return false;
    }
    takeDisplay(newSet->GetLayer(newSet->NumLayers() - 1), layer);
  }
  // The time points go into a new document: the source, unchanged, keeps its modified flag.
  showNewDocument(newDoc);
  return true;
}

bool CropCurrentSlice(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::CropCurrentSlice";
  TW_OPERATION_END end(set.GetDocument(), false);
  // A film view is refused before its projection is looked up.
  if (view && view->IsFilmView(nullptr)) {
    twk::doc::message(where, L"Film View is not allowed");
    return false;
  }
  CVol* base = set.GetBaseVol();
  const VA_VOLPROJ* record = view ? set.FindViewProjection(view) : nullptr;
  // With no view the record is null, so the view is dereferenced below only when it exists.
  if (!base || !base->frame || !record) return false;
  int T = 1;
  set.MaxT(&T, nullptr);
  // The whole width and height at the current slice, over every time point: W = H = 256, slice 10
  // and T = 1 give {0, 0, 10, 255, 255, 10, 0, 0}.
  const RECT4D box{0, 0, record->slice, base->W() - 1, base->H() - 1, record->slice, 0, std::max(T, 1) - 1};
  CString suffix;
  // The slice in the name is 1-based: slice 10 gives " slice11".
  suffix.Format(L" slice%u", unsigned(record->slice + 1));
  // All layers are cropped to the slice, and VolumeCrop shows the new document.
  CDrawDoc* newDoc = VolumeCrop(*view, true, &box, suffix, true);
  if (!newDoc) return false;
  TW_SyncCroppedDocumentView(newDoc, view);
  CDrawDoc::RedrawAllViews(newDoc, false);
  return true;
}

bool Split4DToLayers(CDrawSet& set, CDrawView* view) {
  CDrawDoc* document = set.GetDocument();
  TW_OPERATION_END end(document, false);
  CVol* vol = set.WorkVolNonROI4D();
  if (!vol) return false;
  const CString sourceName = document && !document->GetPathName().IsEmpty() ? document->GetPathName() : vol->name;
  const int32_t first[2] = {1, 0};
  // Time point 0 makes the document's first layer; the list {1, 0} selects only that point.
  CDrawDoc* newDoc = TW_CreateDocumentByCrop(documentName(sourceName, L"_layers"), vol, nullptr, first, false, true);
  if (!newDoc) return false;
  CDrawSet* newSet = newDoc->GetActiveSet();
  auto fail = [newDoc] {
    destroyDocument(newDoc);
    return false;
  };
  if (!newSet || !TW_SyncCroppedDocumentView(newDoc, view)) return fail();
  // Every time-point layer takes the first layer's colour scheme.
  const int scheme = newSet->GetLayer(0) ? newSet->GetLayer(0)->filter.scheme : 0;
  // Each further time point becomes a layer of its own: T = 3 gives the document's layer plus
  // "_t1" and "_t2".
  for (int t = 1; t < vol->T(); ++t) {
    CString suffix;
    suffix.Format(L"_t%u", unsigned(t));
    const int32_t list[2] = {1, t};
    if (!TW_CropToNewLayer(newSet, true, PR_AddFileNameSfx(vol->name, suffix), vol, nullptr, list, 100, scheme,
                           int(0xFFFFFFFF), false, true))
      return fail();
  }
  // The 3D ROI layers of the source come whole.
  for (int i = 0; i < set.NumLayers(); ++i) {
    CDrawVol* layer = set.GetLayer(i);
    CVol* roi = layer ? layer->vol : nullptr;
    // Only 3D ROI layers come along, each cropped to its whole extent at time 0.
    if (!roi || !roi->frame || !roi->IsROI3D()) continue;
    const RECT4D whole{0, 0, 0, roi->W() - 1, roi->H() - 1, roi->D() - 1, 0, 0};
    if (!TW_CropToNewLayer(newSet, true, roi->name, roi, &whole, nullptr, layer->opacity, 0,
                           int(layer->filter.roiColor), false, true))
      return fail();
  }
  showNewDocument(newDoc);
  return true;
}

}  // namespace twk::ops

TW_COMMAND_BINDINGS(crop_operations) {
  TW_BindOperation("CDrawView::VolumeCrop", [](const TW_COMMAND_CALL& c) {
    // No box and no suffix are passed, so the box comes from the one vector ROI and the suffix is
    // "_cropped"; flag 0 chooses all layers and flag 3 is the clone flag.
    if (c.view) twk::ops::VolumeCrop(*c.view, c.Flag(0), nullptr, nullptr, c.Flag(3));
  });
  TW_BindOperation("CDrawSet::CropSpecifiedDynPnts", [](const TW_COMMAND_CALL& c) {
    // No list is passed, so the time points come from the view's current time when flag 3 is set,
    // or from the prompt; flag 2 keeps the chosen points instead of dropping them.
    if (c.set) twk::ops::CropSpecifiedDynPnts(*c.set, c.view, nullptr, c.Flag(2), c.Flag(3));
  });
  TW_BindOperation("CDrawSet::CropCurrentSlice", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::ops::CropCurrentSlice(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::Split4DToLayers", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::ops::Split4DToLayers(*c.set, c.view);
  });
}
