// CDrawSet: inserting and removing layers, loading volume layers and inserting computed results.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "AppOptions.h"
#include "DicomRec.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "docsupport/DocSupport.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ArrayHelpers.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

namespace {

// Numbers the names NewRoiLayer builds, across every set. It advances with each name built, even
// when the insertion then fails.
unsigned g_newRoiCounter = 0;

// -1 asks for the default: 20 for a framed ROI volume and 100 otherwise. Any other value is used
// as given.
int defaultOpacity(const CVol* vol, int percent) {
  if (percent != -1) return percent;
  return vol && vol->frame && vol->IsROI() ? 20 : 100;
}

void markModified(CDrawDoc* doc) {
  if (doc) doc->SetModifiedFlag();
}

}  // namespace

// Takes ownership of the layer and sets its document before storing it; a null layer is refused.
bool CDrawSet::AppendLayer(CDrawObj* layer) {
  if (!layer) return false;
  layer->SetDocument(document);
  entries_.emplace_back(layer);
  return true;
}

bool CDrawSet::RemoveLayer(int i, bool deleteObject) {
  if (i < 0 || i >= NumEntries()) return false;
  std::unique_ptr<CDrawObj> entry = std::move(entries_[size_t(i)]);
  entries_.erase(entries_.begin() + i);
  // Without deleteObject the caller has taken the entry over.
  if (deleteObject) entry.reset();
  else (void)entry.release();
  // After the removal, an active position at or past the removed one moves down by one and is then
  // clamped into the entries. With 4 entries and active 2, removing 1 leaves active 1 and removing
  // 3 leaves 2; removing 0 with active 0 gives -1, clamped to 0.
  const int count = NumEntries();
  if (activeLayer >= i && count >= 1) --activeLayer;
  activeLayer = std::clamp(activeLayer, 0, std::max(0, count - 1));
  // A layer left alone in the set is shown fully opaque.
  if (NumLayers() == 1) GetLayer(0)->opacity = 100;
  return true;
}

bool CDrawSet::DeleteLayerVol(CVol** vol) {
  // The active volume is read before the removal so it can be found again at its new position
  // afterwards.
  const CVol* activeVol = GetActiveVol();
  const CVol* deleted = vol ? *vol : nullptr;
  const int index = IndexOfVol(deleted);
  if (index >= 0) {
    *vol = nullptr;
    RemoveLayer(index, true);
    markModified(document);
  }
  if (deleted && deleted == activeVol) activeLayer = 0;
  else if (index >= 0) {
    const int again = IndexOfVol(activeVol);
    if (again >= 0) activeLayer = again;
  }
  // Once no layer has more than one time point, each view's record in the document's active set
  // goes back to time index 0.
  if (!HasLayer4D() && document) {
    if (CDrawSet* active = document->GetActiveSet())
      for (CDrawView* view : document->Views())
        if (VA_VOLPROJ* p = active->FindViewProjection(view)) p->timeIndex = 0;
  }
  return true;
}

CDrawVol* LoadVolFile(CDrawDoc* doc, const wchar_t* path, const PR_VIEWFILT* filter, bool showProgress) {
  // A null path is classified as an empty one.
  VA_ImageReader file(VA_ClassifyImagePath(path ? path : L""));
  return LoadVolFile(doc, file, filter, showProgress);
}

CDrawVol* LoadVolFile(CDrawDoc* doc, VA_ImageReader& file, const PR_VIEWFILT* initial, bool showProgress) {
  const VA_IMAGEPATH& door = file.File();
  // DICOM files are refused here, with the path in the message.
  if (door.format == VA_IMAGE_DICOM) {
    twk::doc::message(L"LoadVolFile", CString(L"Unable to load the Volume") + L" : " + door.path);
    return nullptr;
  }
  PR_VIEWFILT filter;
  if (initial) filter = *initial;
  // Compressed files (".nii.gz", ".img.gz", MGZ, ...) are read from their gzip stream by the
  // reader itself, as far as their header declares: nothing is inflated to disk, so a file whose
  // stream runs on far beyond its image costs no time, no disk and no file of the user's, and a
  // damaged stream is reported under the user's file name.
  if (door.timeSetBeside && !door.compressed) {
    // A time series stored beside an uncompressed file is refused.
    twk::doc::message(L"LoadVolFile", L"Unsuported functionality at the moment");
    return nullptr;
  }
  bool bigEndian = false;
  CVol* vol = file.Load(&filter, nullptr, &bigEndian, L"VA_RAW_LoadVolume", showProgress);
  if (!vol) return nullptr;
  const TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  const bool buildTest = hooks.buildTestRunning && hooks.buildTestRunning();
  // A dynamic volume of unknown modality asks the user for one through the hook, unless a build
  // test is running or the hook is unset. A refusal, or a modality that SetModality rejects,
  // deletes the volume.
  if (vol->frame && vol->T() > 1 && vol->GetModality() == MODALITY_UNKNOWN && !buildTest && hooks.specifyModality) {
    unsigned modality = MODALITY_UNKNOWN;
    if (!hooks.specifyModality(&modality) || !vol->SetModality(int(modality))) {
      delete vol;
      return nullptr;
    }
  }
  // The loaded volume goes on to the overload that wraps a volume, named by the path.
  return LoadVolFile(doc, &vol, door.path, &filter, showProgress);
}

CDrawVol* LoadVolFile(CDrawDoc* doc, CVol** vol, const wchar_t* name, const PR_VIEWFILT* initial, bool showProgress) {
  if (!vol || !*vol) return nullptr;
  PR_VIEWFILT filter;
  if (initial) filter = *initial;
  (*vol)->name = PR_GetFileTitleName(name ? name : L"");
  auto* layer = new CDrawVol;
  // On failure both the layer and the volume are deleted and *vol is cleared; a message appears
  // only with showProgress.
  if (!layer->Init(vol, &filter, false)) {
    // A volume gives no window when no voxel holds a defined value (every one void, NaN or
    // infinite, as a masked float file may be): refused naming the file the user gave.
    const CVol* read = layer->vol;
    const bool undefined = read && read->frame && !read->IsROI() &&
                           !VA_VolMinMax(read->frame, -1, nullptr, nullptr, nullptr);
    if (showProgress)
      twk::doc::message(L"LoadVolFile", CString(undefined ? L"No defined voxels" : L"Unable to load the Volume") +
                                            L" : " + (name ? name : L""));
    delete layer;
    delete *vol;
    *vol = nullptr;
    return nullptr;
  }
  // The layer gets its document but belongs to no set; the caller inserts it.
  layer->document = doc;
  return layer;
}

bool CDrawSet::AddLayer(CVol** vol, int percent, int scheme, int colour) {
  if (!vol || !*vol || !(*vol)->frame) return false;
  CVol* base = GetBaseVol();
  if (base) {
    // When the set already has a layer with more than one time point, a new dynamic layer must
    // match that count. With set T 10, a new layer with T 5 is refused and one with T 1 is
    // accepted.
    int maxT = 0;
    MaxT(&maxT, nullptr);
    if (maxT > 1 && (*vol)->T() >= 2 && (*vol)->T() != maxT) {
      twk::doc::message(L"CDrawSet::AddLayer", L"Invalid dynamic points");
      return false;
    }
    // VA_LayersAreCompatible decides alone; no message is shown here.
    if (!VA_LayersAreCompatible(*vol, base, 1)) return false;
  }
  auto* layer = new CDrawVol;
  // The base's spatial information is copied onto the new volume. On any failure the layer is
  // deleted here.
  if (!layer->Init(vol, nullptr, false) || (base && !VA_CopyAllSpatialInfo(layer->vol, base))) {
    delete layer;
    return false;
  }
  layer->opacity = defaultOpacity(layer->vol, percent);
  if (layer->vol->IsROI()) {
    // ROI layers get the given colour, or with -1 the first free one from NewRoiColor, and scheme
    // 0. Other layers get the given scheme and a roiColor with all bits set.
    layer->filter.roiColor = int32_t(colour == -1 ? NewRoiColor() : COLORREF(colour));
    layer->filter.scheme = 0;
  } else {
    layer->filter.scheme = scheme;
    layer->filter.roiColor = int32_t(0xFFFFFFFF);
  }
  // The new layer takes the base layer's rectangle and the zoom geometry of the layer WorkVolAny
  // picks.
  if (const CDrawVol* baseLayer = GetBaseLayer()) layer->position = baseLayer->position;
  if (base)
    if (const CDrawVol* working = GetLayerOfVol(WorkVolAny()))
      std::memcpy(layer->zoomGeometry, working->zoomGeometry, sizeof layer->zoomGeometry);
  AppendLayer(layer);
  // A new layer is a change of the document (the operations' results, a layer dropped from another
  // document): it must not be lost without a question.
  markModified(document);
  RefreshLayerPanel();
  return true;
}

bool CDrawSet::AddLayerVol(bool askSpatial, const wchar_t* path, int percent, int scheme, int colour,
                           const PR_VIEWFILT* filter, bool showProgress) {
  // In a set that is not a volume set nothing is loaded, and null goes to insertLoadedLayer, which
  // shows its failure message.
  if (!IsVolumeSet()) return insertLoadedLayer(nullptr, askSpatial, percent, scheme, colour);
  return insertLoadedLayer(LoadVolFile(document, path, filter, showProgress), askSpatial, percent, scheme, colour);
}

bool CDrawSet::AddLayerVol(bool askSpatial, CVol** vol, const wchar_t* layerName, int percent, int scheme, int colour,
                           const PR_VIEWFILT* filter, bool showProgress) {
  if (!IsVolumeSet()) {
    // The volume is deleted here too, because this overload takes *vol whatever happens.
    if (vol) {
      delete *vol;
      *vol = nullptr;
    }
    return insertLoadedLayer(nullptr, askSpatial, percent, scheme, colour);
  }
  return insertLoadedLayer(LoadVolFile(document, vol, layerName, filter, showProgress), askSpatial, percent, scheme,
                           colour);
}

bool CDrawSet::insertLoadedLayer(CDrawVol* layer, bool askSpatial, int percent, int scheme, int colour) {
  // Every failure path deletes the handed-over layer and shows the same message.
  auto fail = [&]() {
    delete layer;
    twk::doc::information(L"Failed to add new layer");
    return false;
  };
  if (!layer) return fail();
  if (const CDrawVol* working = GetLayerOfVol(WorkVolAny()))
    std::memcpy(layer->zoomGeometry, working->zoomGeometry, sizeof layer->zoomGeometry);
  CVol* base = GetBaseVol();
  CVol* vol = layer->vol;
  // Callers reach this only for a volume set, so a base volume exists.
  if (!VA_IsEqualDim(vol, base)) {
    twk::doc::message(L"CDrawSet::AddLayerVol", L"Equal dimensions are expected");
    return fail();
  }
  if (askSpatial) {
    // Asks only when spacing or orientation differs; on yes the base's spatial information
    // replaces the layer's. Without askSpatial it is always copied.
    if (!PR_IsEqualSpc(vol->Spc(), base->Spc()) || !PR_IsEqualOrient(vol->orient, base->orient)) {
      CString question;
      question.Format(L"New layer <%s> spatial information differs from base layer %s.\nProceed anyway?",
                      vol->name.GetString(), base->name.GetString());
      if (!twk::askYesNo(question)) return fail();
      if (!VA_CopyAllSpatialInfo(vol, base)) return fail();
    }
  } else if (!VA_CopyAllSpatialInfo(vol, base)) {
    return fail();
  }
  layer->opacity = defaultOpacity(vol, percent);
  // Unlike AddLayer, the scheme is set for ROI layers too, and a non-ROI layer keeps the roiColor
  // it was loaded with.
  layer->filter.scheme = scheme;
  layer->position = GetBaseLayer()->position;
  if (vol->IsROI()) layer->filter.roiColor = int32_t(colour == -1 ? NewRoiColor() : COLORREF(colour));
  if (!AppendLayer(layer)) return fail();
  markModified(document);
  RefreshLayerPanel();
  return true;
}

bool CDrawSet::AddResultLayer(bool askSpatial, bool showProgress, const wchar_t* layerName, CVol* templateVol,
                              FRAME** result, int percent, int scheme, int colour, const SPC* spacing,
                              const double* orientation, const DPOINT3D* imagePosition, const PR_VIEWFILT* filter) {
  // An ROI layer keeps the first record only: copying the others to delete them at once is waste.
  const bool roi = result && *result && (*result)->type == FRM_ROI;
  // The clone receives *result through its pointer; the unique_ptr deletes the clone on the early
  // returns.
  std::unique_ptr<CVol> vol(
      VA_CloneByReformat(templateVol, result, spacing, orientation, imagePosition, showProgress, roi));
  if (!vol) return false;
  if (vol->IsROI()) VA_MinimizeDicomHeaders(vol.get());
  CString newName;
  // Without a layer name, one is built from the first DICOM record, if there is one; failing to
  // build a name fails the call.
  if (layerName) {
    newName = layerName;
  } else if (!VA_ConstructVolumeName(vol->dicom && vol->numDicom > 0 ? vol->dicom[0] : nullptr, true, true, 16,
                                     TW_Options().tempFolder, L"", &newName)) {
    return false;
  }
  CVol* taken = vol.release();
  // Ownership passes to AddLayerVol, which deletes the volume on failure.
  if (!AddLayerVol(askSpatial, &taken, newName, percent, scheme, colour, filter, showProgress)) return false;
  // An explicit colour is set on the last layer after insertion, whatever its kind.
  if (colour != -1) GetLayer(NumLayers() - 1)->filter.roiColor = colour;
  RefreshLayerPanel();
  return true;
}

bool CDrawSet::AddResultLayerNewGeometry(CVol* source, bool showProgress, const wchar_t* layerName, FRAME** result,
                                         int percent, int scheme, int colour) {
  if (!source || !result || !*result) return false;
  auto owned = std::make_unique<CVol>();
  CVol* vol = owned.get();
  // The frame is taken from the caller at once, so *result is null whatever the outcome.
  vol->frame = *result;
  *result = nullptr;
  auto fail = [] { return false; };
  vol->modality = source->modality;
  vol->unit = source->unit;
  vol->spc = source->spc;
  std::memcpy(vol->orient, source->orient, sizeof vol->orient);
  DICOMREC** records = nullptr;
  int64_t recordCount = 0;
  if (!VA_CloneDicomRecsWithNewGeometry(source, vol->Dim(), vol->Type(), &records, &recordCount)) return fail();
  vol->dicom = records;
  vol->numDicom = recordCount;
  if (vol->IsROI()) VA_MinimizeDicomHeaders(vol);
  // One timing entry per time point: entries the source has are copied, and the rest get time =
  // timeEnd = t. A source with T 3 and a result with T 5 gives copies for 0..2, then 3.0 and 4.0.
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(vol->T()) * int64_t(sizeof(DYNCRD))));
  if (!vol->dyn) return fail();
  const int sourceT = source->frame ? source->T() : 0;
  for (int t = 0; t < vol->T(); ++t) {
    if (source->dyn && t < sourceT) vol->dyn[t] = source->dyn[t];
    else vol->dyn[t].time = vol->dyn[t].timeEnd = double(t);
  }
  CString newName;
  if (layerName) newName = layerName;
  else if (!VA_ConstructVolumeName(vol->dicom && vol->numDicom > 0 ? vol->dicom[0] : nullptr, true, true, 16,
                                   TW_Options().tempFolder, L"", &newName))
    return fail();
  CVol* taken = owned.release();
  // Spatial information is always copied from the base, with no question and no filter.
  if (!AddLayerVol(false, &taken, newName, percent, scheme, colour, nullptr, showProgress)) return false;
  if (colour != -1) GetLayer(NumLayers() - 1)->filter.roiColor = colour;
  RefreshLayerPanel();
  return true;
}

bool CDrawSet::NewRoiLayer(bool is4D) {
  CVol* base = GetBaseVol();
  if (!base || !base->frame) return false;
  // A 3D ROI has one time point; a 4D one takes the set's greatest T, kept at least 1 below.
  int t = 1;
  if (is4D && !MaxT(&t, nullptr)) return false;
  const CString folder = PR_GetFileFolder(base->name);
  CString text = folder;
  if (!folder.IsEmpty()) text += L"\\";
  text += is4D ? L"New ROI 4D" : L"New ROI 3D";
  CString layerName;
  // The name joins the base volume's folder, a backslash, the kind and the counter. For example,
  // the first call with an empty folder gives "New ROI 3D #0".
  layerName.Format(L"%s #%u", text.GetString(), g_newRoiCounter++);
  const DIM3D dims{base->W(), base->H(), base->D(), std::max(1, t)};
  FramePtr frame(VA_VolCreateUniform(FRM_ROI, dims, 0.0));
  if (!frame) return false;
  // The frame is lent to the clone through taken, and whatever the clone leaves there goes back to
  // frame.
  FRAME* taken = frame.release();
  CVol* vol = VA_CloneByReformat(base, &taken, nullptr, nullptr, nullptr, true);
  frame.reset(taken);
  if (!vol) return false;
  VA_MinimizeDicomHeaders(vol);
  // LoadVolFile names the volume again, with the title of layerName.
  vol->name = layerName;
  // The failure was shown by the insertion; the set is as it was.
  if (!AddLayerVol(false, &vol, layerName, -1, 0, -1, nullptr, true)) return false;
  // The new ROI, now the last entry, becomes active.
  activeLayer = NumEntries() - 1;
  RefreshLayerPanel();
  return true;
}

bool CDrawSet::DeleteParamMapLayers() {
  // Walks backwards so a removal never shifts a layer not yet visited. Each framed real-valued
  // layer with one time point is removed.
  for (int i = NumLayers() - 1; i >= 0; --i) {
    CVol* vol = GetLayerVol(i);
    if (vol && vol->frame && vol->IsReal() && vol->T() == 1 && !DeleteLayerVol(&vol)) {
      twk::doc::information(L"Unable to remove Parametric Maps");
      return false;
    }
  }
  return true;
}
