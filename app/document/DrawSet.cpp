// CDrawSet: construction, access, projection records and ROI colours.
#include "DrawSet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "Clock.h"
#include "DeidentifiedRecords.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "MsRand.h"
#include "OwnedPtrArray.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "volume/Frame.h"

const wchar_t* const TW_AMBIGUOUS_LAYERS =
    L"Ambiguous Layer Configuration.\nUse Layer Control dialog to remove, disable or activate the layers";

namespace {

// The ROI palette, COLORREF values (red in the low byte).
constexpr COLORREF kRoiPalette[20] = {0x0000FF, 0xFF0000, 0x00FF00, 0x00FFFF, 0xFFFF00, 0x400080, 0x408000,
                                      0x800040, 0x0050FF, 0x2DE39F, 0xDF9E31, 0xD33D88, 0x7848C8, 0x4FC1B9,
                                      0x8000FF, 0x5028C8, 0xFF5A1E, 0x142850, 0x1E5AFF, 0x000000};

}  // namespace

// Wraps any index, negative ones too, onto the 20 palette entries. For example, -1 gives ((-1 %
// 20) + 20) % 20 = 19 and 45 gives 5, so the array is never read out of range.
COLORREF TW_RoiPaletteColour(int index) { return kRoiPalette[((index % 20) + 20) % 20]; }

// A new set starts as a set object that is marked and fully opaque, with green line and fill, no
// entries, no projection records and active position 0.
CDrawSet::CDrawSet(CDrawDoc* doc) {
  kind = DRAWOBJ_SET;
  marked = 1;
  opacity = 100;
  document = doc;
  style.fillColor = style.lineColor = 0x00FF00;
}

CDrawSet::~CDrawSet() {
  // Each projection record and the vector-ROI record are handed to pf_free by address.
  for (VA_VOLPROJ*& p : projections_) pf_free(&p);
  projections_.clear();
  pf_free(&vroi);
  // One entry at a time, the others still in place: a layer's destruction may look at its set.
  for (std::unique_ptr<CDrawObj>& entry : entries_) entry.reset();
  entries_.clear();
}

// Passes the new document down to every entry, so the set and its layers refer to the same
// document.
void CDrawSet::SetDocument(CDrawDoc* doc) {
  document = doc;
  for (const std::unique_ptr<CDrawObj>& entry : entries_)
    if (entry) entry->SetDocument(doc);
}

// Counts the set object itself plus each entry's own MemSize; the projection records and the
// drawings are not added.
int64_t CDrawSet::MemSize() const {
  int64_t total = int64_t(sizeof(CDrawSet));
  for (const std::unique_ptr<CDrawObj>& entry : entries_)
    if (entry) total += entry->MemSize();
  return total;
}

void CDrawSet::ComputeBounds() {
  // Only a vector-ROI set with entries derives its rectangle; any other set, or an empty one,
  // keeps position unchanged.
  if (!IsVectorRoi() || entries_.empty()) return;
  DRECT u;
  bool first = true;
  for (const std::unique_ptr<CDrawObj>& e : entries_) {
    // Each entry refreshes its own bounds first, and its rectangle is normalised to x0 <= x1 and
    // y0 <= y1 before the union. For example, entries {0,0,10,5} and {12,8,4,2} give {0,0,12,8}.
    e->ComputeBounds();
    DRECT b = e->position;
    if (b.x0 > b.x1) std::swap(b.x0, b.x1);
    if (b.y0 > b.y1) std::swap(b.y0, b.y1);
    if (first) {
      u = b;
      first = false;
    } else {
      u = DRECT{std::min(u.x0, b.x0), std::min(u.y0, b.y0), std::max(u.x1, b.x1), std::max(u.y1, b.y1)};
    }
  }
  position = u;
}

// A vector-ROI record of the vector kind makes the set a vector ROI whatever its entries are, and
// IsVolumeSet then excludes it.
bool CDrawSet::IsVectorRoi() const { return kind == DRAWOBJ_SET && vroi && vroi->kind == HIGHOBJ_VECTOR_ROI; }

bool CDrawSet::IsVolumeSet() const {
  return kind == DRAWOBJ_SET && !IsVectorRoi() && !entries_.empty() && entries_[0] &&
         entries_[0]->kind == DRAWOBJ_VOL;
}

// Shared precondition of the volume-only queries: when the set is not a volume set, it shows the
// fixed message under the caller's prefix and returns false.
bool CDrawSet::guardVolumeSet(const wchar_t* prefix) const {
  if (IsVolumeSet()) return true;
  twk::doc::message(prefix, L"Volumetric Entity is required");
  return false;
}

// --- access ---

int CDrawSet::NumLayers() const {
  int n = 0;
  for (const std::unique_ptr<CDrawObj>& entry : entries_)
    if (entry && entry->kind == DRAWOBJ_VOL) ++n;
  return n;
}

// i counts volume layers only and skips entries of other kinds, so layer index and array position
// can differ. With entries [volume, rectangle, volume], GetLayer(1) is entry 2, and IndexOfVol of
// that layer's volume also gives 2.
CDrawVol* CDrawSet::GetLayer(int i) const {
  if (i < 0) return nullptr;
  for (const std::unique_ptr<CDrawObj>& entry : entries_)
    if (entry && entry->kind == DRAWOBJ_VOL && i-- == 0) return static_cast<CDrawVol*>(entry.get());
  return nullptr;
}

CVol* CDrawSet::GetLayerVol(int i) const {
  const CDrawVol* layer = GetLayer(i);
  return layer ? layer->vol : nullptr;
}

CVol* CDrawSet::GetBaseVol() const { return GetLayerVol(0); }
CDrawVol* CDrawSet::GetBaseLayer() const { return GetLayer(0); }

// Only volume sets and vector-ROI sets are searched; a null vol, or any other kind of set, gives
// null.
CDrawVol* CDrawSet::GetLayerOfVol(const CVol* vol) const {
  if (!vol || (!IsVolumeSet() && !IsVectorRoi())) return nullptr;
  for (const std::unique_ptr<CDrawObj>& entry : entries_)
    if (entry && entry->kind == DRAWOBJ_VOL && static_cast<CDrawVol*>(entry.get())->vol == vol)
      return static_cast<CDrawVol*>(entry.get());
  return nullptr;
}

bool CDrawSet::IsLayerMarked(const CVol* vol) const {
  const CDrawVol* layer = GetLayerOfVol(vol);
  return layer && layer->IsMarked();
}

CDrawVol* CDrawSet::SetLayerMarked(const CVol* vol, bool on) {
  CDrawVol* layer = GetLayerOfVol(vol);
  if (layer) layer->SetMarked(on);
  return layer;
}

// Returns the array position, the index SetActive and SwapLayers use, not a layer index. It gives
// -1 when the volume is not found or the set is neither kind.
int CDrawSet::IndexOfVol(const CVol* vol) const {
  if (!vol || (!IsVolumeSet() && !IsVectorRoi())) return -1;
  for (int i = 0; i < NumEntries(); ++i)
    if (entries_[size_t(i)] && entries_[size_t(i)]->kind == DRAWOBJ_VOL &&
        static_cast<CDrawVol*>(entries_[size_t(i)].get())->vol == vol)
      return i;
  return -1;
}

// A null layer never matches, so it gives -1 rather than finding an emptied entry.
int CDrawSet::IndexOfLayer(const CDrawObj* layer) const {
  for (int i = 0; i < NumEntries(); ++i)
    if (layer && entries_[size_t(i)].get() == layer) return i;
  return -1;
}

// Matches by the frame pointer itself, not by the frame's contents.
CDrawVol* CDrawSet::FindLayerByFrame(const FRAME* frame) const {
  if (!frame) return nullptr;
  for (const std::unique_ptr<CDrawObj>& entry : entries_)
    if (entry && entry->kind == DRAWOBJ_VOL) {
      auto* layer = static_cast<CDrawVol*>(entry.get());
      if (layer->vol && layer->vol->frame == frame) return layer;
    }
  return nullptr;
}

// Returns a layer index, the first match in layer order. It gives -1 for a null name, and also for
// a set that is not a volume set, after the guard's message.
int CDrawSet::FindVolumeLayer(const wchar_t* wanted, bool matchCase) const {
  if (!guardVolumeSet(L"CDrawSet::FindVolumeLayer")) return -1;
  if (!wanted) return -1;
  for (int i = 0; i < NumLayers(); ++i) {
    const CVol* vol = GetLayerVol(i);
    if (!vol) continue;
    if (matchCase ? vol->name.Compare(wanted) == 0 : vol->name.CompareNoCase(wanted) == 0) return i;
  }
  return -1;
}

// Layers without a frame are skipped, and the first layer with the greatest T wins ties. For
// example, layers with T 1, 20, 20 give maxT 20 and index 1. With no framed layer, both outputs
// are 0 and the result is still true.
bool CDrawSet::MaxT(int* maxT, int* index) const {
  if (!guardVolumeSet(L"CDrawSet::MaxT")) return false;
  int best = 0, bestIndex = 0;
  for (int i = 0; i < NumLayers(); ++i) {
    const CVol* vol = GetLayerVol(i);
    if (vol && vol->frame && vol->T() > best) {
      best = vol->T();
      bestIndex = i;
    }
  }
  if (maxT) *maxT = best;
  if (index) *index = bestIndex;
  return true;
}

// True as soon as any framed layer has more than one time point.
bool CDrawSet::HasLayer4D() const {
  for (int i = 0; i < NumLayers(); ++i) {
    const CVol* vol = GetLayerVol(i);
    if (vol && vol->frame && vol->T() > 1) return true;
  }
  return false;
}

// Counts layers that are marked, framed and not ROI; CountMarkedRoi below is the same count with
// the ROI test inverted.
int CDrawSet::CountMarkedNonRoi() const {
  int n = 0;
  for (int i = 0; i < NumLayers(); ++i) {
    const CDrawVol* layer = GetLayer(i);
    if (layer->IsMarked() && layer->vol && layer->vol->frame && !layer->vol->IsROI()) ++n;
  }
  return n;
}

int CDrawSet::CountMarkedRoi() const {
  int n = 0;
  for (int i = 0; i < NumLayers(); ++i) {
    const CDrawVol* layer = GetLayer(i);
    if (layer->IsMarked() && layer->vol && layer->vol->frame && layer->vol->IsROI()) ++n;
  }
  return n;
}

// --- activation and order ---

bool CDrawSet::SetActive(int i) {
  // Bounded by the entry count, not the layer count, because activeLayer is an array position.
  if (i < 0 || i > NumEntries() - 1) {
    twk::doc::message(L"CDrawSet::SetActive", L"Invalid Layer Index");
    return false;
  }
  activeLayer = i;
  return true;
}

// Leaves activeLayer untouched when the volume is not in the set.
bool CDrawSet::SetActiveVol(const CVol* vol) {
  const int i = IndexOfVol(vol);
  if (i < 0) return false;
  activeLayer = i;
  return true;
}

bool CDrawSet::SwapLayers(int i, int j) {
  const int n = NumEntries();
  if (i < 0 || j < 0 || i > n - 1 || j > n - 1) {
    twk::doc::message(L"CDrawSet::SwapLayers", L"Incorrect Layer Index");
    return false;
  }
  // The document is flagged before the swap. activeLayer then follows the entry it pointed at, so
  // the same layer stays active: with active 0, swapping 0 and 2 makes active 2.
  if (document) document->SetModifiedFlag();
  std::swap(entries_[size_t(i)], entries_[size_t(j)]);
  if (activeLayer == i) activeLayer = j;
  else if (activeLayer == j) activeLayer = i;
  return true;
}

int CDrawSet::SetActiveLayerLast() {
  // An empty set gives 0, not -1.
  activeLayer = std::max(0, NumEntries() - 1);
  RefreshLayerPanel();
  return activeLayer;
}

bool CDrawSet::MoveLayer(CDrawVol* layer, CDrawVol* before) {
  const int from = IndexOfLayer(layer);
  if (from < 0) return false;
  // Moving a layer before itself changes nothing and does not flag the document.
  if (layer == before) return true;
  // The entry is taken out before the target is looked up, so before's index is its position after
  // the removal and the insertion lands right in front of it. A before that is not in the set
  // appends instead.
  std::unique_ptr<CDrawObj> moved = std::move(entries_[size_t(from)]);
  entries_.erase(entries_.begin() + from);
  const int to = before ? IndexOfLayer(before) : -1;
  if (to < 0) entries_.push_back(std::move(moved));
  else entries_.insert(entries_.begin() + to, std::move(moved));
  activeLayer = IndexOfLayer(layer);
  if (document) document->SetModifiedFlag();
  RefreshLayerPanel();
  return true;
}

void CDrawSet::RefreshLayerPanel(bool redraw) const {
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  // Either hook may be unset, and then nothing is refreshed.
  if (!hooks.layerPanelSet || !hooks.fillLayerTree) return;
  if (hooks.layerPanelSet() == this) hooks.fillLayerTree(redraw);
}

// --- ROI colours ---

COLORREF CDrawSet::NewRoiColor() const {
  // The used colours are the roiColor values of the framed ROI layers. The first palette entry not
  // among them is returned, in palette order.
  if (!IsVolumeSet()) return 0;
  std::set<COLORREF> used;
  for (int i = 0; i < NumLayers(); ++i) {
    const CDrawVol* layer = GetLayer(i);
    if (layer->vol && layer->vol->frame && layer->vol->IsROI()) used.insert(COLORREF(layer->filter.roiColor));
  }
  for (COLORREF c : kRoiPalette)
    if (!used.count(c)) return c;
  // All taken: a random bright colour that is not grey.
  twk::msSrand(unsigned(uint64_t(twk::monotonicNanoseconds()) & 0xFFFFFFFFu));
  COLORREF candidate = 0;
  // Up to 100 tries. Each channel is a random value scaled to 0..255, and a candidate is kept when
  // its rounded mean is at least 92 and one channel lies more than 32 from the mean. (200, 40, 40)
  // has mean 93 with red 107 away, so it is taken; (100, 100, 100) is grey and drawn again. After
  // 100 misses the last candidate is returned as it is.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int channel[3];
    for (int& c : channel) c = std::clamp(int(std::floor(double(twk::msRand()) / twk::kMsRandMax * 256.0)), 0, 255);
    candidate = RGB(channel[0], channel[1], channel[2]);
    const int mean = int(std::floor((channel[0] + channel[1] + channel[2]) / 3.0 + 0.5));
    const bool grey = std::abs(channel[0] - mean) <= 32 && std::abs(channel[1] - mean) <= 32 &&
                      std::abs(channel[2] - mean) <= 32;
    if (mean >= 92 && !grey) return candidate;
  }
  return candidate;
}

// --- projection records ---

VA_VOLPROJ* CDrawSet::FindViewProjection(const CDrawView* view) const {
  // Linear search. A view has at most one record here, because AddViewProjection adds none for a
  // view that already has one.
  for (VA_VOLPROJ* p : projections_)
    if (p->view == view) return p;
  return nullptr;
}

bool CDrawSet::AddViewProjection(CDrawView* view) {
  if (FindViewProjection(view)) return true;
  // The record comes from pf_malloc, matching the pf_free in the destructor and
  // RemoveViewProjection, and is constructed in place before its fields are set.
  auto* p = static_cast<VA_VOLPROJ*>(pf_malloc(int64_t(sizeof(VA_VOLPROJ))));
  if (!p) return false;
  new (p) VA_VOLPROJ;
  const CVol* base = GetBaseVol();
  // Starts at the middle slice of the base volume: depth 31 gives slice 15. It is 0 when there is
  // no base frame.
  p->slice = base && base->frame ? base->D() / 2 : 0;
  p->projType = 0;
  // With a record given, SetFilmView looks only at the base volume, so it can run before view is
  // set. It turns film view on unless the base has a single slice.
  SetFilmView(p, true);
  p->mode = 1;
  p->timeIndex = 0;
  p->slabThickness = 0;
  p->view = view;
  projections_.push_back(p);
  if (view) view->InvalidateClient();
  return true;
}

void CDrawSet::RemoveViewProjection(const CDrawView* view) {
  // All cached drawings are dropped, not only this view's, and then only the first record for the
  // view is freed.
  drawings.clear();
  for (size_t i = 0; i < projections_.size(); ++i)
    if (projections_[i]->view == view) {
      pf_free(&projections_[i]);
      projections_.erase(projections_.begin() + long(i));
      return;
    }
}

// With a record, only that record changes; with null, every view of the document that has a record
// here changes. Film view is forced off when the base has at most one slice or no frame.
bool CDrawSet::SetFilmView(VA_VOLPROJ* projection, bool on) {
  const CVol* base = GetBaseVol();
  const bool singleSlice = !base || !base->frame || base->D() <= 1;
  if (projection) {
    projection->filmView = on && !singleSlice ? 1 : 0;
    return true;
  }
  if (!document) return false;
  for (CDrawView* view : document->Views())
    if (VA_VOLPROJ* p = FindViewProjection(view)) p->filmView = on && !singleSlice ? 1 : 0;
  return true;
}

bool CDrawSet::VolChangeSlice(CDrawView* view, int mask, int timeIndex, int slice, int filmCode) {
  if (!IsVolumeSet() && !IsVectorRoi()) return false;
  // The film code is checked only when bit 4 is set. For example, mask 3 sets the time index and
  // slice and ignores filmCode.
  if ((mask & 4) && (filmCode < 1 || filmCode > 3)) {
    twk::doc::message(L"CDrawSet::VolChangeSlice", L"Invalid Filmview change code");
    return false;
  }
  // The records changed are those of the active set of each view's document, the set whose time
  // point and slice the view shows and the other commands read, whichever set was called.
  std::vector<CDrawView*> views;
  if (view) views.push_back(view);
  else if (document) views = document->Views();
  // Views whose document has no active set, or whose active set holds no record for them, are
  // skipped, and the call still returns true.
  for (CDrawView* v : views) {
    CDrawDoc* viewDoc = v->GetDocument() ? v->GetDocument() : document;
    const CDrawSet* owner = viewDoc ? viewDoc->GetActiveSet() : nullptr;
    VA_VOLPROJ* p = owner ? owner->FindViewProjection(v) : nullptr;
    if (!p) continue;
    const CVol* base = owner->GetBaseVol();
    const bool singleSlice = !base || !base->frame || base->D() <= 1;
    if (mask & 1) p->timeIndex = timeIndex;
    if (mask & 2) p->slice = slice;
    // Film view changes only for records of projection type 0: code 1 toggles, 2 turns it on, 3
    // turns it off, and a single-slice base always ends with it off.
    if ((mask & 4) && p->projType == 0) {
      if (filmCode == 1) p->filmView = p->filmView ? 0 : 1;
      else p->filmView = filmCode == 2 ? 1 : 0;
      if (singleSlice) p->filmView = 0;
    }
    // A single-slice base is only redrawn; otherwise the view is zoomed to fit.
    if (singleSlice) v->RedrawNow();
    else v->ZoomAll();
  }
  return true;
}

void CDrawSet::FreeAllViewCaches() {
  // Every volume layer frees its own caches, then the set drops its drawings.
  for (int i = 0; i < NumLayers(); ++i) GetLayer(i)->FreeViewCaches();
  drawings.clear();
}

// --- protected health information ---

bool CDrawSet::ExtractPHIrecords(CString*** lines, int* count) {
  // The outputs are cleared first, so a failure leaves *lines null and *count 0.
  if (!lines || !count) return false;
  *lines = nullptr;
  *count = 0;
  twk::OwnedPtrArray<CString> all;
  for (int i = 0; i < NumLayers(); ++i) {
    const CVol* vol = GetLayerVol(i);
    // One layer's failure fails the whole call; the lines gathered so far stay in all and are not
    // handed out.
    if (vol && !VA_VolExtractPHIrecords(vol, all.Items(), all.CountPtr())) return false;
  }
  int64_t n = 0;
  *lines = all.Release(&n);
  *count = int(n);
  return true;
}

namespace {

// The volume sets whose PHI a de-identification covers: every volume set of the set's document
// (the set alone when it has none).
std::vector<CDrawSet*> phiSetsOf(CDrawSet* self) {
  std::vector<CDrawSet*> sets;
  if (self->document)
    for (CDrawObj* obj : self->document->objects)
      if (obj->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVolumeSet()) sets.push_back(static_cast<CDrawSet*>(obj));
  // The set itself is put first when it is not among the document's volume sets (for example when
  // it has no document), so it is always covered.
  if (std::find(sets.begin(), sets.end(), self) == sets.end()) sets.insert(sets.begin(), self);
  return sets;
}

}  // namespace

bool CDrawSet::ExtractDocumentPHIrecords(CString*** lines, int* count) {
  if (!lines || !count) return false;
  *lines = nullptr;
  *count = 0;
  twk::OwnedPtrArray<CString> all;
  // The same gathering as ExtractPHIrecords, over every set phiSetsOf returns.
  for (CDrawSet* set : phiSetsOf(this))
    for (int i = 0; i < set->NumLayers(); ++i) {
      const CVol* vol = set->GetLayerVol(i);
      if (vol && !VA_VolExtractPHIrecords(vol, all.Items(), all.CountPtr())) return false;
    }
  int64_t n = 0;
  *lines = all.Release(&n);
  *count = int(n);
  return true;
}

bool CDrawSet::Deidentify(bool ask) {
  const std::vector<CDrawSet*> sets = phiSetsOf(this);
  if (ask) {
    twk::OwnedPtrArray<CString, int> lines;
    // The listing covers the same sets that the de-identification below changes.
    if (!ExtractDocumentPHIrecords(lines.Items(), lines.CountPtr())) return false;
    CString text;
    for (int i = 0; i < lines.Count(); ++i) text += *lines[i] + L"\n";
    if (lines.Count() == 0) {
      twk::doc::information(L"No PHI is present");
      return true;
    }
    // Cancel: nothing changed, which is no failure.
    if (twk::ui().threeButtons(text, L"Protected Health Info is present", L"Deidentify", L"Cancel", L"") != 0)
      return true;
  }
  // De-identified copies of every layer's DICOM records, one bar over all of them, take the
  // records' place only once every layer is done: Esc or a failure leaves every record as it was.
  std::vector<CVol*> vols;
  // Volumes are collected in set order, then in layer order; layers without a volume are skipped.
  for (CDrawSet* set : sets)
    for (int i = 0; i < set->NumLayers(); ++i)
      if (CVol* vol = set->GetLayerVol(i)) vols.push_back(vol);
  twk::doc::DeidentifiedRecords deidentified(vols);
  // Nothing to de-identify counts as success and leaves the document unflagged.
  if (deidentified.Empty()) return true;
  bool stopped = false;
  CVol* failed = nullptr;
  if (!deidentified.Apply(L"CDrawSet::Deidentify", true, &stopped, &failed)) {
    // Esc stops without a message; anything else is named.
    if (failed) twk::doc::message(L"CDrawSet::Deidentify", L"Failed to de-identify " + failed->name);
    return false;
  }
  // Keep commits the de-identified copies; only then is the document flagged as modified.
  deidentified.Keep();
  if (document) document->SetModifiedFlag();
  return true;
}
