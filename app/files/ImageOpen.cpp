// Opening document and image files as new documents, and NumPy arrays through the raw-volume dialog.
#include "ImageOpen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "AppOptions.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FilePickers.h"
#include "KineticSetup.h"
#include "Prompts.h"
#include "RawVolumeSettings.h"
#include "TextCodec.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "docsupport/DocSupport.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "render/ProjectionGeometry.h"
#include "volume/Frame.h"

namespace {

// A user who keeps cancelling the modality question is not asked for ever.
constexpr int kMaxModalityCancels = 10;

// The windowless opens running (TW_WINDOWLESS_OPEN_SCOPE) and the opens of many documents
// (TW_OPEN_MANY_SCOPE).
int g_windowlessOpens = 0;
// Depth counters rather than flags, so nested scopes stack and only the outermost one's end brings
// either count back to zero.
int g_manyOpens = 0;

// Whether the door lets a file in: DICOM files (for the DICOM loader's message), MGH and compressed
// files go on to the load; any other file must have a header the readers accept, read here once
// and kept for the load ("VA_RAW_FileInfo : <path> : <why>" otherwise).
bool isImageFile(VA_ImageReader& file) {
  const VA_IMAGEPATH& door = file.File();
  if (door.format == VA_IMAGE_DICOM || door.format == VA_IMAGE_MGH || door.compressed) return true;
  DIM3D dim;
  SPC spc;
  // The dim and spc read here are scratch outputs; only ReadHeader's verdict is used, and it alone
  // decides whether a plain image file reaches LoadVolFile.
  return file.ReadHeader(&dim, &spc, L"VA_RAW_FileInfo", true);
}

// Puts the layer into a new layer set of the document; false (the layer deleted) without one.
bool adoptLayer(CDrawDoc* doc, CDrawVol* layer) {
  // A failed load arrives here as null, which turns the whole open into a failure.
  if (!layer) return false;
  layer->highlight = 2;
  auto* set = new CDrawSet(doc);
  set->highlight = 1;
  set->AppendLayer(layer);
  // An ROI layer takes a fresh colour from its new set only when it has none yet (0), so a colour
  // the loader already gave it is kept.
  if (layer->vol->IsROI() && layer->filter.roiColor == 0) layer->filter.roiColor = int32_t(set->NewRoiColor());
  CDrawObj* obj = set;
  doc->AddObject(&obj, true);
  return true;
}

// The active set fills the unit square of the base volume's diameter.
bool placeActiveSet(CDrawDoc* doc) {
  CDrawSet* active = doc->GetActiveSet();
  // Without an active set the open fails even when the load itself succeeded; this check guards
  // both the document-file and the image paths.
  if (!active) return false;
  // Example: a base diameter of 300 gives the rectangle {0, 0, 300, 300}, and the base layer gets
  // the same rectangle so the set and its layer line up.
  const double d = active->GetBaseVol()->UnivoxDiam();
  active->position = DRECT{0, 0, d, d};
  active->GetBaseLayer()->position = active->position;
  return true;
}

// Tears down a document that an open gave up on, in order: the stored projection is freed,
// modified state is handled, views are redrawn and view caches freed. When the shell set a
// closeDocument hook, the document goes to that hook instead of delete.
void closeDocument(CDrawDoc* doc) {
  if (!doc) return;
  pf_free(&doc->storedProjection);
  doc->SaveModified();
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  const auto& close = TW_DocumentHooks().closeDocument;
  if (close) close(doc);
  else delete doc;
}

// The time point of the largest signal of the set's operand volume, inside its ROI when there is one.
int timeOfMaxSignal(CDrawSet* set) {
  CVol *vol = nullptr, *roi = nullptr;
  // Falls back to the base volume when no operand pair can be had or it has no non-ROI volume; any
  // ROI found is still used below.
  if (!set->WorkVolNonROIandROI(false, false, false, &vol, &roi) || !vol) vol = set->GetBaseVol();
  int t = 0;
  if (!vol || !vol->frame) return 0;
  if (roi && roi->frame) {
    // The ROI's time-activity curve is scanned for its largest defined value; with a strict
    // greater-than the first maximum wins, e.g. {3, 7, 7, 2} gives time point 1.
    twk::PfHolder<double> curve(vol->GetRoiTac(roi->frame));
    if (curve) {
      double best = -VOID_VALUE;
      for (int i = 0; i < vol->T(); ++i)
        if (!twk::isUndefinedReal(curve[i]) && curve[i] > best) {
          best = curve[i];
          t = i;
        }
      // When every point of the curve is undefined, t stays 0.
      return t;
    }
  }
  // Without an ROI or its curve, the library finds the peak time over the whole frame.
  VA_VolGetTimeOfMaxSignal(vol->frame, &t);
  return t;
}

// Acts only on a base volume of unknown modality with the verify option on; a given default is
// applied silently, otherwise the user is asked, at most kMaxModalityCancels cancels in a row
// before giving up.
void settleModality(CDrawDoc* doc, CDrawSet* set, int defaultModality) {
  CVol* base = set->GetBaseVol();
  if (!base || base->GetModality() != MODALITY_UNKNOWN || !TW_Options().verifyModality) return;
  if (defaultModality != MODALITY_UNKNOWN) {
    base->SetModality(defaultModality);
    return;
  }
  int maxT = 0;
  // A dynamic set is first moved to its time point of largest signal, so the user sees the telling
  // frame when asked; the move marks the document modified.
  if (base->T() >= 2 && set->MaxT(&maxT, nullptr) && maxT > 1) {
    doc->SetModifiedFlag();
    set->VolChangeSlice(nullptr, 1, timeOfMaxSignal(set), 0, 0);
  }
  unsigned modality = unsigned(base->GetModality());
  for (int cancels = 0; cancels < kMaxModalityCancels;) {
    if (!TW_SpecifyModality(&modality)) {
      ++cancels;
      continue;
    }
    if (base->SetModality(int(modality))) return;
  }
}

}  // namespace

bool CDrawDoc::OnOpenDocument(const wchar_t* path, bool show) {
  if (!path || !*path) return false;
  // The extension comparison ignores case, so "A.TWK" is read as a document file too.
  if (PR_GetFileExt(path).CompareNoCase(L"twk") == 0) {
    if (!Load(path, show)) return false;
  } else {
    // The door: the file is classified once here, and its header read at most once on the way.
    VA_ImageReader file(VA_ClassifyImagePath(path));
    // The && short-circuits: a file refused at the door is never handed to LoadVolFile.
    if (!isImageFile(file) || !adoptLayer(this, LoadVolFile(this, file, nullptr, show))) return false;
  }
  return placeActiveSet(this);
}

bool CDrawDoc::OnOpenVolume(CVol** vol, bool show) {
  if (!vol || !*vol) return false;
  const CString name = (*vol)->name;
  // The name is copied before LoadVolFile gets the volume pointer.
  return adoptLayer(this, LoadVolFile(this, vol, name, nullptr, show)) && placeActiveSet(this);
}

namespace {

// The open of a new document filled by fill (a file or a volume) under path: its view, layout,
// modality and zoom.
CDrawDoc* openDocument(const CString& path, const std::function<bool(CDrawDoc*)>& fill, bool applyLayout,
                       int defaultModality) {
  const wchar_t* fn = L"CDrawApp::OpenDocumentFile";
  const TW_OPENSERVICES& services = TW_DocumentHooks().open;
  auto* doc = new CDrawDoc;
  // No view exists yet, so a failed fill is undone by a plain delete rather than closeDocument.
  if (!fill(doc)) {
    delete doc;
    return nullptr;
  }
  // An image keeps its name as the title and in the recent files, but is no document path: a save
  // must never write a document over the image it came from.
  doc->SetPathName(path, PR_GetFileExt(path).CompareNoCase(L"twk") == 0);
  doc->SetTitle(PR_GetFileTitle(path));
  // Only paths that exist on disk enter the recent files; a computed volume named by a path not
  // yet written stays out.
  if (PR_FileExists(path)) TW_AddToRecentFiles(path);
  CDrawView* view = nullptr;
  // No createView hook, or a live TW_WINDOWLESS_OPEN_SCOPE, leaves the document without a view;
  // everything below then skips its view steps.
  if (services.createView && g_windowlessOpens == 0) {
    view = services.createView(doc);
    if (!view) {
      closeDocument(doc);
      return nullptr;
    }
  }

  // Cleared after fill and view creation, so loading does not count as an edit; the modality step
  // below may set it again.
  doc->SetModifiedFlag(false);
  CDrawSet* set = doc->GetActiveSet();
  if (!set) {
    closeDocument(doc);
    return nullptr;
  }
  CVol* base = set->GetBaseVol();
  // Every view shows the set through its own projection record.
  for (CDrawView* v : doc->Views()) set->AddViewProjection(v);
  view = doc->GetActiveOrFirstView();
  VA_VOLPROJ* record = view ? set->FindViewProjection(view) : nullptr;

  // A document file's stored projection is copied into every projection record with projType reset
  // to 0; a single-slice base forces each record out of film view.
  if (doc->storedProjection) {
    doc->storedProjection->projType = 0;
    for (VA_VOLPROJ* p : set->Projections()) {
      VA_CopyVOLPROJ(p, doc->storedProjection);
      if (base->D() == 1) p->filmView = 0;
    }
  } else {
    if (!base->IsValidSpc()) {
      twk::doc::message(fn, L"Invalid or missing resolution info");
      closeDocument(doc);
      return nullptr;
    }
    // Example: with applyLayout on and option 2, a 40-slice image gets layout 2, while a 1-slice
    // image always gets 1.
    const int layout = !applyLayout ? 1 : base->D() == 1 ? 1 : TW_Options().imageOpenLayout;
    // Only 0, 1 and 2 are known; any other option value aborts the open.
    if (layout < 0 || layout > 2) {
      twk::doc::message(fn, L"Unknow Image Open layout");
      closeDocument(doc);
      return nullptr;
    }
    if (record) {
      if (layout == 0) {
        set->SetFilmView(record, true);
      } else {
        record->filmView = 0;
        // Layouts 1 and 2 start at the middle slice: D=40 gives slice 20, D=1 gives slice 0.
        record->slice = base->D() / 2;
      }
    }
    // The convention turns the view first, so that the orthogonal views find its plane shown and
    // do not open a second view of it.
    if (view && services.applyProjectionConvention) services.applyProjectionConvention(view);
    if (layout == 2 && view && services.createOrthogonalViews) services.createOrthogonalViews(view);
  }
  if (view && services.showFitted) services.showFitted(view);
  // Freed whether it was applied or not; the document keeps no stored projection after opening.
  pf_free(&doc->storedProjection);

  settleModality(doc, set, defaultModality);
  if (view) view->ZoomAll();
  doc->RedrawAllViews(false);
  return doc;
}

// True, after telling the user, when a document is already open under path; the caller then opens
// nothing.
bool refusePresent(const CString& path) {
  if (!TW_FindDocumentByPath(path)) return false;
  twk::doc::message(L"CDrawApp::OpenDocumentFile", L"Document with requested name is already present");
  return true;
}

}  // namespace

TW_WINDOWLESS_OPEN_SCOPE::TW_WINDOWLESS_OPEN_SCOPE() { ++g_windowlessOpens; }
TW_WINDOWLESS_OPEN_SCOPE::~TW_WINDOWLESS_OPEN_SCOPE() { --g_windowlessOpens; }

TW_OPEN_MANY_SCOPE::TW_OPEN_MANY_SCOPE() { ++g_manyOpens; }

TW_OPEN_MANY_SCOPE::~TW_OPEN_MANY_SCOPE() {
  // Only the scope whose end brings the count to zero triggers the held-back layout, and only when
  // the shell supplied that hook.
  if (--g_manyOpens > 0) return;
  if (const auto& layOut = TW_DocumentHooks().open.layOutHeldBack) layOut();
}

bool TW_OpeningMany() { return g_manyOpens > 0; }

CDrawDoc* TW_OpenImageDocument(const wchar_t* pathText, bool applyLayout, bool showProgress, int defaultModality) {
  if (!pathText || !*pathText) return nullptr;
  const CString path = pathText;
  if (refusePresent(path)) return nullptr;
  // The lambda captures path by reference, which holds because openDocument calls fill before
  // returning.
  return openDocument(
      path, [&](CDrawDoc* doc) { return doc->OnOpenDocument(path, showProgress); }, applyLayout, defaultModality);
}

CString TW_DocumentFailureCause(const wchar_t* pathText) {
  const CString path = pathText ? pathText : L"";
  std::error_code error;
  const std::filesystem::path native = twk::pathToNative(path);
  // is_regular_file is false both for a missing path and for an error in error, so both give the
  // first cause.
  if (!std::filesystem::is_regular_file(native, error)) return L"The file does not exist or cannot be read.";
  const auto size = std::filesystem::file_size(native, error);
  // file_size reports failure only through error here, so the size is not used when error is set.
  if (error) return L"The file cannot be read.";
  if (size == 0) return L"The file is empty.";
  if (!TW_IsTarnwickDocumentFile(path)) return L"Its first line is no Tarnwick document header.";
  return L"The file is damaged or cut short.";
}

CDrawDoc* TW_OpenUserFile(const wchar_t* pathText, bool applyLayout, bool showProgress) {
  if (!pathText || !*pathText) return nullptr;
  const CString path = pathText;
  // Checked before the open, so a file refused as already open gets only the refusal message, not
  // the failure message as well.
  const bool present = TW_FindDocumentByPath(path) != nullptr;
  // While this lives, the kinetic set-up state counts the open as the user's, so takeReadSetup may
  // ask before replacing changed settings.
  const TW_USER_OPEN_SCOPE usersOpen;
  CDrawDoc* doc = TW_OpenImageDocument(path, applyLayout, showProgress);
  if (!doc && !present && PR_GetFileExt(path).CompareNoCase(L"twk") == 0)
    twk::doc::message(L"CDrawApp::OpenDocumentFile",
                      FmtStr(L"Failed to load document : %s", static_cast<const wchar_t*>(path)) + L"\n" +
                          TW_DocumentFailureCause(path));
  return doc;
}

CDrawDoc* TW_OpenVolumeDocument(CVol** vol, bool applyLayout, bool showProgress, int defaultModality) {
  if (!vol || !*vol) return nullptr;
  // From here the unique_ptr owns the volume and *vol is cleared: on the early returns (empty name
  // or document present) it is deleted.
  std::unique_ptr<CVol> volume(*vol);
  *vol = nullptr;
  const CString path = volume->name;
  if (path.IsEmpty() || refusePresent(path)) return nullptr;
  return openDocument(
      path,
      [&](CDrawDoc* doc) {
        // Released before the call so the unique_ptr no longer deletes the volume once it has been
        // handed to OnOpenVolume.
        CVol* taken = volume.release();
        return doc->OnOpenVolume(&taken, showProgress);
      },
      applyLayout, defaultModality);
}

CDrawDoc* TW_CreateDocumentFromVolume(CVol** vol) {
  if (!vol || !*vol) return nullptr;
  CDrawDoc* doc = TW_OpenVolumeDocument(vol, false, false);
  // Marked modified because no file holds the volume's content yet.
  if (doc) doc->SetModifiedFlag(true);
  return doc;
}

CDrawDoc* TW_CreateDocument(FRAME** frame, const wchar_t* name) {
  if (!frame || !*frame) return nullptr;
  // Only a single time point is accepted; dim.t of 2 or more is refused before a volume is made.
  if ((*frame)->dim.t > 1) {
    twk::doc::message(L"TW_CreateDocument", L"3D volume is required");
    return nullptr;
  }
  CVol* vol = VA_CreateBasicVolume(name, frame);
  CDrawDoc* doc = TW_CreateDocumentFromVolume(&vol);
  delete vol;
  return doc;
}

bool GetFullPathCheckPresent(const wchar_t* name, CString* full) {
  const wchar_t* fn = L"GetFullPathCheckPresent";
  std::error_code error;
  std::filesystem::path path;
  // absolute resolves a relative name against the working folder; lexically_normal then folds
  // "a/./b/../c" to "a/c" without touching the disk.
  if (name && *name) path = std::filesystem::absolute(std::filesystem::path(twk::pathToNative(name)), error);
  const CString text = path.empty() ? CString() : CString::fromUtf8(path.lexically_normal().string());
  // A null or empty name, a failed resolution or a path of over 4000 characters all give the same
  // message.
  if (!name || !*name || error || text.IsEmpty() || text.GetLength() > 4000) {
    twk::doc::message(fn, L"Document name error");
    return false;
  }
  if (TW_FindDocumentByPath(text)) {
    twk::doc::message(fn, L"Document with requested name is already present");
    return false;
  }
  if (full) *full = text;
  return true;
}

namespace {

// Opens the volume (taken) under its name (it is its full path), without layout.
CDrawDoc* openComputedVolume(CVol* vol, bool showProgress) {
  // The name is read first: TW_OpenVolumeDocument takes the volume and deletes it when the open
  // fails, after which vol must not be touched.
  const CString name = vol->name;
  CDrawDoc* doc = TW_OpenVolumeDocument(&vol, false, showProgress);
  if (doc) {
    doc->SetModifiedFlag(true);
    // A name to save under, not a file this document came from: a save asks first.
    doc->SetPathName(name, false);
  }
  return doc;
}

// Exactly one box, as a 4D box of the volume (a 3D box spans every time point).
bool cropBox(const CVol* source, const RECT3D* box3, const RECT4D* box4, RECT4D* box) {
  // Equal null-ness of the two pointers means neither or both boxes were given; each is refused.
  if (!source || !source->frame || (box3 == nullptr) == (box4 == nullptr)) return false;
  if (box4) {
    *box = *box4;
  } else {
    *box = RECT4D{box3->x0, box3->y0, box3->z0, box3->x1, box3->y1, box3->z1, 0, source->T() - 1};
  }
  return true;
}

}  // namespace

CDrawDoc* TW_CreateDocumentByClone(const wchar_t* name, const CVol* source, const SPC* spacing,
                                   const double* orientation, const DPOINT3D* position, bool showProgress) {
  CString full;
  if (!source || !GetFullPathCheckPresent(name, &full)) return nullptr;
  CVol* vol = source->CloneByReformat(nullptr, spacing, orientation, position, showProgress);
  if (!vol) return nullptr;
  vol->name = full;
  CDrawDoc* doc = openComputedVolume(vol, showProgress);
  if (!doc) return nullptr;
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = doc->GetActiveOrFirstView();
  VA_VOLPROJ* record = set && view ? set->FindViewProjection(view) : nullptr;
  // The reset below needs the view's projection record; a document without one is closed rather
  // than returned half set up.
  if (!record) {
    closeDocument(doc);
    return nullptr;
  }
  // NumLayers()-1 picks the last layer; GetLayer may return null, which skips the scheme reset.
  if (CDrawVol* last = set->GetLayer(set->NumLayers() - 1)) last->filter.scheme = 0;
  // Zero rotation on all three axes shows the reformatted volume in its native plane.
  record->rotation[0] = record->rotation[1] = record->rotation[2] = 0;
  doc->RedrawAllViews(false);
  return doc;
}

CDrawDoc* TW_CreateDocumentByCrop(const wchar_t* name, const CVol* source, const RECT3D* box3, const RECT4D* box4,
                                  bool showProgress) {
  RECT4D box;
  if (!cropBox(source, box3, box4, &box)) {
    twk::doc::message(L"TW_CreateDocumentByCrop", L"Invalid cropping parameters");
    return nullptr;
  }
  // Forwards to the box-or-time-list form with the 4D box, no time list and cloneFlag on.
  return TW_CreateDocumentByCrop(name, source, &box, nullptr, true, showProgress);
}

bool TW_CropToNewLayer(CDrawSet* set, bool askSpatial, const wchar_t* name, const CVol* source, const RECT3D* box3,
                       const RECT4D* box4, int percent, int scheme, int colour, bool showProgress) {
  RECT4D box;
  if (!set || !cropBox(source, box3, box4, &box)) return false;
  // Same forwarding as the document crop: the 4D box, no time list, cloneFlag on.
  return TW_CropToNewLayer(set, askSpatial, name, source, &box, nullptr, percent, scheme, colour, true, showProgress);
}

CDrawDoc* TW_CreateDocumentByCrop(const wchar_t* name, const CVol* source, const RECT4D* box, const int32_t* timeList,
                                  bool cloneFlag, bool showProgress) {
  if (!source || !source->frame || (box == nullptr) == (timeList == nullptr)) {
    twk::doc::message(L"TW_CreateDocumentByCrop", L"Invalid cropping parameters");
    return nullptr;
  }
  CString full;
  if (!GetFullPathCheckPresent(name, &full)) return nullptr;
  CVol* vol = source->CloneByCrop(box, timeList, cloneFlag, showProgress);
  if (!vol) return nullptr;
  vol->name = full;
  return openComputedVolume(vol, showProgress);
}

bool TW_CropToNewLayer(CDrawSet* set, bool askSpatial, const wchar_t* name, const CVol* source, const RECT4D* box,
                       const int32_t* timeList, int percent, int scheme, int colour, bool cloneFlag,
                       bool showProgress) {
  if (!set || !source || !source->frame || (box == nullptr) == (timeList == nullptr)) return false;
  CVol* vol = source->CloneByCrop(box, timeList, cloneFlag, showProgress);
  if (!vol) return false;
  // An ROI crop has its DICOM headers minimized before it becomes a layer.
  if (vol->frame && vol->IsROI()) vol->MinimizeDicomHeaders(showProgress);
  CString layerName = name ? name : L"";
  // A null name becomes empty; characters not allowed in file names are replaced, and the result
  // is both the volume's and the layer's name.
  PR_FilenameReplaceInvalidChars(&layerName);
  vol->name = layerName;
  return set->AddLayerVol(askSpatial, &vol, layerName, percent, scheme, colour, nullptr, showProgress);
}

bool TW_LoadRoisFromFolder(int mode, const wchar_t* folder, const wchar_t* const* paths, int n, CVol*** volumes,
                           int* count) {
  // Outputs are reset first, so a caller sees null and 0 after any failure.
  if (!volumes || !count) return false;
  *volumes = nullptr;
  *count = 0;
  std::vector<CVol*> loaded;
  // Every volume read so far is deleted, so a failure leaves nothing allocated.
  auto fail = [&]() {
    for (CVol* v : loaded) delete v;
    return false;
  };
  // Modes other than 2 and 3 load nothing and succeed with an empty result.
  if (mode == 2 || mode == 3) {
    for (int i = 0; paths && i < n; ++i) {
      if (mode == 3) {
        CString ext = PR_GetFileExt(paths[i]);
        // Lower-cased before the comparison, so ".IM" and ".im" both count.
        if (ext.MakeLower() != L"im") continue;
      }
      CVol* vol = VA_RAW_LoadVolume(paths[i], nullptr, nullptr, nullptr, false);
      if (!vol) return fail();
      loaded.push_back(vol);
    }
    // The check runs after loading: with n=6, three ".im" files pass; two or four fail, as does
    // any odd n.
    if (mode == 3 && (n % 2 != 0 || int(loaded.size()) != n / 2)) {
      twk::doc::message(L"TW_LoadRoisFromFolder",
                        CString(L"Unexpected number of loaded OBRIX files") + L" " + (folder ? folder : L""));
      return fail();
    }
  }
  if (loaded.empty()) return true;
  // The byte count is computed in 64 bits before allocation.
  auto** out = static_cast<CVol**>(pf_malloc(int64_t(loaded.size()) * int64_t(sizeof(CVol*))));
  if (!out) return fail();
  std::copy(loaded.begin(), loaded.end(), out);
  *volumes = out;
  *count = int(loaded.size());
  return true;
}

bool TW_OpenRawVolume() {
  CString path;
  int filterIndex = 0;
  CString extension = L"npy";
  // The picker starts in the stored raw-load folder and is passed its address; a cancel returns
  // false without opening.
  if (!TW_GetFileLoadName(TW_FILTER_NUMPY, &TW_EditOptions().rawLoadFolder, &filterIndex, &extension, &path)) return false;
  return TW_OpenRawVolumeFile(path);
}

bool TW_OpenRawVolumeFile(const wchar_t* path) {
  const wchar_t* fn = L"TW_OpenRawVolume";
  int ndim = 0;
  uint64_t npShape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  twk::PfHolder<void> data;
  // data's holder frees the loaded array on every return below.
  if (!VA_NumpyLoad(path, &ndim, npShape, &type, &data.p, true)) return false;

  uint64_t shape[4] = {1, 1, 1, 1};
  if (ndim < 2 || ndim > 4) {
    twk::doc::message(fn, CString(path) + FmtStr(L" : Wrong number of dimensions (%d; a volume has 2 to 4)", ndim));
    return false;
  }
  // An array with a 0 in its shape holds no voxel: no answer of the dialog could make a volume of it.
  for (int i = 0; i < ndim; ++i)
    if (npShape[i] == 0) {
      twk::doc::message(fn, CString(path) + FmtStr(L" : the array holds no element (axis %d of its shape is 0)", i));
      return false;
    }
  // Shapes are right-aligned into four slots: a 2D array {a, b} becomes {1, 1, a, b}, a 3D one {a,
  // b, c} becomes {1, a, b, c}.
  for (int i = 0; i < ndim; ++i) shape[4 - ndim + i] = npShape[i];

  int dims[4] = {0, 0, 0, 0};
  double voxel[3] = {1.0, 1.0, 1.0};
  int dynamicKind = 0;
  CString values, order;
  if (!TW_SpecifyRawVolume(shape, type, dims, voxel, &dynamicKind, &values, &order)) return false;
  // The array is reordered to the axis order the dialog returned before any dimension from dims is
  // applied to it.
  if (!PR_NormalizeAxisOrder(data.p, type, shape, order)) return false;
  const DIM3D dim{dims[0], dims[1], dims[2], dims[3]};
  if (values.IsEmpty())
    for (int t = 0; t < dim.t; ++t) values.AppendFormat(t ? L",%d" : L"%d", t);

  if (PR_IsComplexType(type)) {
    bool inverse = false;
    if (!PR_AskYesNoCancel(L"Complex data is detected.\nUse inverse Fourier transform?", &inverse)) return false;
    // The inverse transform runs over dim.d*dim.t planes, each dim.w by dim.h.
    if (inverse && !PR_InverseFourier2D(data.p, type, dim.w, dim.h, int64_t(dim.d) * dim.t)) return false;
    int mode = 1;
    if (!TW_SpecifyInt(L"Specify complex converison\n1:Magnitude 2:Re 3:Im 4:Phase", &mode)) return false;
    if (mode < 1 || mode > 4) {
      twk::doc::message(fn, L"Invalid Complex conversion mode");
      return false;
    }
    // Computed in 64 bits: 512*512*300*40 is 3,145,728,000, past the int32 range.
    const int64_t count = int64_t(dim.w) * dim.h * dim.d * dim.t;
    // Replaces the buffer and sets type to the real type of the chosen conversion.
    if (!PR_ComplexToRealConversion(&data.p, &type, count, mode)) return false;
  }
  const SPC spc{voxel[0], voxel[1], voxel[2]};
  CVol* vol = VA_LoadRawData(data.p, type, &dim, &spc, dynamicKind, values, path, true);
  if (!vol) return false;
  // The raw volume opens like an image, with the layout applied and progress shown.
  return TW_OpenVolumeDocument(&vol, true, true) != nullptr;
}
