// CDrawDoc: objects, views, the active set and the helpers over all open documents.
#include "DrawDoc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "AppOptions.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawObj.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "UiDetails.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"

namespace {

// TW_GetAllDocuments hands out at most this many documents; the open list itself is not capped.
constexpr int kMaxDocuments = 2048;

// Every constructed document is appended here and erased in its destructor, so the list is in
// opening order.
std::vector<CDrawDoc*>& openDocuments() {
  static std::vector<CDrawDoc*> documents;
  return documents;
}

// The open documents by what their path names name, so that finding the document of a file costs
// the same however many documents are open (opening a folder of them asked every open one of
// each). A path is kept under its text, under the file it named when it was set (device and
// inode) and under its absolute form with links resolved as far as they exist, which still finds
// the file after a save put a new one in its place. The keys only find candidates: each is
// confirmed as the search always confirmed it, by the text or by PR_SameFile.
class DocumentPaths {
 public:
  // The rising opening number is the key a document is filed under in every index, so Find returns
  // the earliest opened of several matches.
  void Opened(const CDrawDoc* doc) { entries_[doc].opening = ++openings_; }
  // A document never filed is ignored; otherwise its keys leave all three indexes before its entry
  // goes.
  void Closed(const CDrawDoc* doc) {
    const auto found = entries_.find(doc);
    if (found == entries_.end()) return;
    unindex(found->second);
    entries_.erase(found);
  }
  // The old keys are dropped first, so a renamed document is no longer found under its former
  // path; an empty path is filed under the empty text only, with no file or resolved key.
  void Named(const CDrawDoc* doc, const CString& path) {
    Entry& entry = entries_[doc];
    unindex(entry);
    entry.text = path.wstr();
    entry.file = path.IsEmpty() ? std::string() : fileKey(path);
    entry.resolved = path.IsEmpty() ? std::string() : resolvedKey(path);
    byText_[entry.text].emplace(entry.opening, doc);
    if (!entry.file.empty()) byFile_[entry.file].emplace(entry.opening, doc);
    if (!entry.resolved.empty()) byResolved_[entry.resolved].emplace(entry.opening, doc);
  }
  // The first opened of the documents whose path name is the text, else of those naming the same file.
  CDrawDoc* Find(const wchar_t* path) const {
    // An exact text match wins at once, even for an empty path or a name that is no file.
    if (const auto found = byText_.find(std::wstring(path)); found != byText_.end() && !found->second.empty())
      return const_cast<CDrawDoc*>(found->second.begin()->second);
    // An empty path that no document holds as its text names no file either, so the search ends.
    if (!*path) return nullptr;
    const CString text(path);
    ByOpening candidates;
    // Both keys of the asked path gather candidates, merged by opening order, and each candidate
    // is confirmed by PR_SameFile, so a reused inode or an outdated key gives no false match.
    const std::pair<const Keys*, std::string> lookups[] = {{&byFile_, fileKey(text)},
                                                           {&byResolved_, resolvedKey(text)}};
    for (const auto& [keys, key] : lookups)
      if (const auto found = keys->find(key); !key.empty() && found != keys->end())
        candidates.insert(found->second.begin(), found->second.end());
    for (const auto& [opening, doc] : candidates)
      if (PR_SameFile(doc->GetPathName(), path)) return const_cast<CDrawDoc*>(doc);
    return nullptr;
  }

 private:
  using ByOpening = std::map<uint64_t, const CDrawDoc*>;  // by the order of opening
  using Keys = std::unordered_map<std::string, ByOpening>;
  // A document's keys as they were when its path was last set, kept so that unindex removes
  // exactly those.
  struct Entry {
    uint64_t opening = 0;
    std::wstring text;
    std::string file, resolved;
  };

  // The device and inode of the file at the path, empty where nothing stands.
  static std::string fileKey(const CString& path) {
    // The key is st_dev and st_ino joined by a colon, such as "2049:131078"; a path where stat
    // fails gives the empty key, which Named never files.
    struct stat info {};
    if (::stat(twk::pathToNative(path).c_str(), &info) != 0) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }
  // weakly_canonical resolves links through the part of the path that exists and keeps the rest as
  // written, so a file not yet on disk still gets a key; any filesystem error gives the empty key.
  static std::string resolvedKey(const CString& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(twk::pathToNative(path), error);
    if (error) return {};
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    return error ? std::string() : resolved.string();
  }
  // Removes one opening from a key's bucket and erases the bucket once it is empty; a key not
  // present is ignored.
  template <class Map>
  static void drop(Map& keys, const typename Map::key_type& key, uint64_t opening) {
    const auto found = keys.find(key);
    if (found == keys.end()) return;
    found->second.erase(opening);
    if (found->second.empty()) keys.erase(found);
  }
  void unindex(const Entry& entry) {
    drop(byText_, entry.text, entry.opening);
    drop(byFile_, entry.file, entry.opening);
    drop(byResolved_, entry.resolved, entry.opening);
  }

  // entries_ holds each document's current keys; the three maps lead from a key to the documents
  // filed under it, in opening order.
  std::unordered_map<const CDrawDoc*, Entry> entries_;
  uint64_t openings_ = 0;
  std::unordered_map<std::wstring, ByOpening> byText_;
  Keys byFile_, byResolved_;
};

// Never destroyed: a document may close while the program's statics go.
DocumentPaths& documentPaths() {
  static DocumentPaths* paths = new DocumentPaths;
  return *paths;
}

// Objects of documents without volume layers: the same kind, flags and style, and the same bounds
// of their own geometry (recomputed, as drawing does).
bool sameObject(CDrawObj* p, CDrawObj* q) {
  // Two nulls are equal, one null is not. Both bounds are recomputed before the byte comparison of
  // style and position, so cached bounds that are out of date cannot make equal geometry differ.
  if (!p || !q) return p == q;
  p->ComputeBounds();
  q->ComputeBounds();
  return p->kind == q->kind && p->marked == q->marked && p->opacity == q->opacity && p->highlight == q->highlight &&
         std::memcmp(&p->style, &q->style, sizeof(DRAWSTYLE)) == 0 &&
         std::memcmp(&p->position, &q->position, sizeof(DRECT)) == 0;
}

}  // namespace

namespace {
// Null until TW_SetDynExpBlockSource installs a source; a document made while it is null gets no
// dynExpBlock from it.
TW_DYNEXP_BLOCK_SOURCE g_dynExpBlockSource = nullptr;
}  // namespace

void TW_SetDynExpBlockSource(TW_DYNEXP_BLOCK_SOURCE source) { g_dynExpBlockSource = source; }

// The document is listed as open and filed under its initial path name in the constructor, so the
// searches below find it at once.
CDrawDoc::CDrawDoc() : backgroundColor(TW_Options().docBackgroundColor) {
  if (g_dynExpBlockSource) dynExpBlock = g_dynExpBlockSource();
  openDocuments().push_back(this);
  documentPaths().Opened(this);
  documentPaths().Named(this, pathName_);
}

// documentPath_ is set only for a non-empty path marked as a document file; the path index is
// refreshed either way.
void CDrawDoc::SetPathName(const CString& path, bool isDocument) {
  pathName_ = path;
  documentPath_ = isDocument && !path.IsEmpty();
  documentPaths().Named(this, pathName_);
}

namespace {

// Key and watcher pairs; keys rise from 1 and are not reused, so an old key unwatches nothing.
std::vector<std::pair<int, std::function<void(CDrawDoc*)>>>& closingWatchers() {
  static std::vector<std::pair<int, std::function<void(CDrawDoc*)>>> watchers;
  return watchers;
}

}  // namespace

int TW_WatchDocumentClosing(std::function<void(CDrawDoc* closing)> watcher) {
  static int next = 0;
  closingWatchers().emplace_back(++next, std::move(watcher));
  return next;
}

void TW_UnwatchDocumentClosing(int key) {
  auto& watchers = closingWatchers();
  watchers.erase(std::remove_if(watchers.begin(), watchers.end(), [key](const auto& w) { return w.first == key; }),
                 watchers.end());
}

CDrawDoc::~CDrawDoc() {
  // A watcher may unwatch itself (or others) while it runs: each is looked up again by its key.
  std::vector<int> keys;
  // Keys are taken before any watcher runs, so a watcher added during the calls is not told about
  // this document.
  for (const auto& w : closingWatchers()) keys.push_back(w.first);
  for (int key : keys) {
    auto& watchers = closingWatchers();
    const auto found = std::find_if(watchers.begin(), watchers.end(), [key](const auto& w) { return w.first == key; });
    if (found == watchers.end()) continue;
    // The watcher is copied before the call, so it stays alive if it unwatches itself and its
    // entry is erased.
    const std::function<void(CDrawDoc*)> watcher = found->second;
    watcher(this);
  }
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  // The vector-ROI panel is destroyed when it is bound to nothing or to one of this document's
  // objects; a panel bound to another document's object stays.
  if (hooks.vroiPanelOpen && hooks.vroiPanelOpen() && hooks.vroiPanelDestroy) {
    CDrawObj* bound = hooks.vroiPanelObject ? hooks.vroiPanelObject() : nullptr;
    if (!bound || std::find(objects.begin(), objects.end(), bound) != objects.end()) hooks.vroiPanelDestroy();
  }
  // Layers purge their undo records while the history still exists. The objects go in list order;
  // the list is taken whole first (no object's destruction looks at it), so closing is linear.
  std::vector<CDrawObj*> closing;
  closing.swap(objects);
  for (CDrawObj* obj : closing) delete obj;
  selection.clear();
  auto& documents = openDocuments();
  documents.erase(std::remove(documents.begin(), documents.end(), this), documents.end());
  documentPaths().Closed(this);
  // The floating panels close only when the last open document goes.
  if (documents.empty() && hooks.floatingPanelsOpen && hooks.floatingPanelsOpen() && hooks.closeFloatingPanels)
    hooks.closeFloatingPanels();
  pf_free(&storedProjection);
  undo_.clear();
  undoCurrent_ = undoCapacity_ = 0;
  // Views that outlive the document are cut loose so that none keeps pointing at it.
  for (CDrawView* view : views_) view->document_ = nullptr;
}

// True means the caller may go on: the document is unchanged, the user said No, or the save hook
// saved it. Cancel, a failed save or a missing hook gives false.
bool CDrawDoc::SaveModified() {
  if (!IsModified()) return true;
  // The box's title names the document: at Exit the question comes once for each changed one.
  const int answer = twk::ui().messageBox(L"Document was modified. Would you like to save it?",
                                          GetTitle().IsEmpty() ? CString(L"Tarnwick") : GetTitle(),
                                          MB_YESNOCANCEL | MB_ICONQUESTION);
  if (answer == IDCANCEL) return false;
  if (answer == IDNO) return true;
  const auto& save = TW_DocumentHooks().saveDocument;
  return save && save(this);
}

// --- objects ---

bool CDrawDoc::AddObject(CDrawObj** obj, bool take) {
  // A null pointer or null object counts as done. With take the caller's pointer is cleared, as
  // the document now owns the object and deletes it when it is destroyed.
  if (!obj || !*obj) return true;
  CDrawObj* o = *obj;
  objects.push_back(o);
  o->ComputeBounds();
  o->SetDocument(this);
  if (take) *obj = nullptr;
  SetModifiedFlag();
  return true;
}

// The object is taken out of the selection and the list without being deleted; the panel is
// rebound only when the object was listed, while the modified flag is set in every case.
void CDrawDoc::RemoveObject(CDrawObj* obj) {
  selection.erase(std::remove(selection.begin(), selection.end(), obj), selection.end());
  auto it = std::find(objects.begin(), objects.end(), obj);
  if (it != objects.end()) {
    objects.erase(it);
    UpdateVectorRoiPanel();
  }
  SetModifiedFlag();
}

// The removed objects go into a hash set, so the passes over the selection and the objects each
// take linear time; a duplicate in removed does no harm.
void CDrawDoc::RemoveObjects(const std::vector<CDrawObj*>& removed) {
  if (removed.empty()) return;
  const std::unordered_set<const CDrawObj*> gone(removed.begin(), removed.end());
  auto isGone = [&gone](const CDrawObj* o) { return gone.count(o) != 0; };
  selection.erase(std::remove_if(selection.begin(), selection.end(), isGone), selection.end());
  const size_t before = objects.size();
  objects.erase(std::remove_if(objects.begin(), objects.end(), isGone), objects.end());
  if (objects.size() != before) UpdateVectorRoiPanel();
  SetModifiedFlag();
}

// Only the DRAWOBJ_POLY objects, in list order.
std::vector<CDrawObj*> CDrawDoc::GetObjectsArray() const {
  std::vector<CDrawObj*> polylines;
  for (CDrawObj* o : objects)
    if (o && o->kind == DRAWOBJ_POLY) polylines.push_back(o);
  return polylines;
}

void CDrawDoc::SetSelection(const std::vector<CDrawObj*>& chosen) {
  selection = chosen;
  UpdateVectorRoiPanel();
}

void CDrawDoc::UpdateVectorRoiPanel() {
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  if (!hooks.vroiPanelOpen || !hooks.vroiPanelOpen() || !hooks.vroiPanelBind) return;
  if (selection.size() != 1) {
    hooks.vroiPanelBind(nullptr, false);
    return;
  }
  // The panel follows the single selected vector ROI; any other selection leaves it bound to none,
  // so that it never keeps an object that was removed or deselected.
  CDrawObj* only = selection.front();
  if (only && only->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(only)->IsVectorRoi()) hooks.vroiPanelBind(only, true);
  else hooks.vroiPanelBind(nullptr, false);
}

void CDrawDoc::RefreshVectorRoiPanel() {
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  if (hooks.vroiPanelOpen && hooks.vroiPanelOpen() && hooks.vroiPanelRefresh) hooks.vroiPanelRefresh();
}

// The first volume set in object order, whatever is selected; null when the document has none.
CDrawSet* CDrawDoc::GetActiveSet() const {
  for (CDrawObj* o : objects)
    if (o && o->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(o)->IsVolumeSet()) return static_cast<CDrawSet*>(o);
  return nullptr;
}

CVol* CDrawDoc::GetActiveVol() const {
  const CDrawSet* set = GetActiveSet();
  return set ? set->GetBaseVol() : nullptr;
}

CDrawVol* CDrawDoc::GetBaseLayer() const {
  const CDrawSet* set = GetActiveSet();
  return set ? set->GetBaseLayer() : nullptr;
}

// True when a layer of the active set has a frame and the given modality: want3D asks for exactly
// one time frame (T() == 1), want4D for more than one, neither for any count.
bool CDrawDoc::CheckVolumetricType(int modality, bool want3D, bool want4D) const {
  if (want3D && want4D) {
    twk::doc::message(L"CDrawDoc::CheckVolumetricType", L"3D and 4D are requested at the same time");
    return false;
  }
  const CDrawSet* set = GetActiveSet();
  if (!set) return false;
  for (int i = 0; i < set->NumLayers(); ++i) {
    const CVol* vol = set->GetLayerVol(i);
    if (!vol || !vol->frame || vol->GetModality() != modality) continue;
    if (want3D && vol->T() != 1) continue;
    if (want4D && vol->T() <= 1) continue;
    return true;
  }
  return false;
}

// --- views ---

void CDrawDoc::AddView(CDrawView* view) {
  // A view already listed is not added twice; the view is pointed back at this document.
  if (!view || std::find(views_.begin(), views_.end(), view) != views_.end()) return;
  views_.push_back(view);
  view->document_ = this;
}

void CDrawDoc::RemoveView(CDrawView* view) {
  auto it = std::find(views_.begin(), views_.end(), view);
  if (it == views_.end()) return;
  views_.erase(it);
  view->document_ = nullptr;
  // Each set also drops the projection it kept for this view.
  for (CDrawObj* o : objects)
    if (o && o->kind == DRAWOBJ_SET) static_cast<CDrawSet*>(o)->RemoveViewProjection(view);
}

// Falls back to the first view when none is active, and gives null without views.
CDrawView* CDrawDoc::GetActiveOrFirstView() const {
  for (CDrawView* v : views_)
    if (v->IsActive()) return v;
  return views_.empty() ? nullptr : views_.front();
}

CDrawView* CDrawDoc::GetActiveView(bool report) const {
  for (CDrawView* v : views_)
    if (v->IsActive()) return v;
  if (report)
    twk::doc::message(L"CDrawDoc::GetActiveView", GetTitle() + L":" + L"This document does not have Active Views");
  return nullptr;
}

// A single view is returned whether active or not; with several and none active the user is told
// and null comes back; without views, null comes back with no message.
CDrawView* CDrawDoc::GetActiveOrSingleView() const {
  if (views_.size() == 1) return views_.front();
  for (CDrawView* v : views_)
    if (v->IsActive()) return v;
  if (!views_.empty())
    twk::doc::message(L"CDrawDoc::GetActiveOrSingleView",
                      GetTitle() + L":" + L"This document does not have Active Views");
  return nullptr;
}

bool CDrawDoc::HasActiveView() const {
  return std::any_of(views_.begin(), views_.end(), [](const CDrawView* v) { return v->IsActive(); });
}

// The view list is copied so that a redraw that adds or removes views cannot break the loop; the
// active view is redrawn once more after all the others.
void CDrawDoc::RedrawAllViews(CDrawDoc* doc, bool refreshPanel) {
  if (!doc || doc->views_.empty()) return;
  CDrawView* active = nullptr;
  const std::vector<CDrawView*> views = doc->views_;
  for (CDrawView* v : views) {
    if (v->IsActive()) active = v;
    v->RedrawNow();
  }
  if (active) active->RedrawNow();
  if (refreshPanel)
    if (const CDrawSet* set = doc->GetActiveSet()) set->RefreshLayerPanel(true);
}

// --- open documents ---

std::vector<CDrawDoc*> TW_GetAllDocuments() {
  // A copy of the open list in opening order, cut to kMaxDocuments.
  std::vector<CDrawDoc*> docs = openDocuments();
  if (docs.size() > size_t(kMaxDocuments)) docs.resize(size_t(kMaxDocuments));
  return docs;
}

bool TW_IsDocumentOpen(const CDrawDoc* doc) {
  const auto& documents = openDocuments();
  return doc && std::find(documents.begin(), documents.end(), doc) != documents.end();
}

CDrawDoc* TW_FindDocumentByPath(const wchar_t* path) {
  // The same text first: names of volumes made in memory are no files.
  return path ? documentPaths().Find(path) : nullptr;
}

// Returns the only open document, whatever it holds; otherwise the user is told and null comes
// back.
CDrawDoc* TW_GetSingleVolumetricDoc() {
  if (openDocuments().size() == 1) return openDocuments().front();
  twk::doc::message(L"TW_GetSingleVolumetricDoc", L"Exactly one document should be opened in Tarnwick.");
  return nullptr;
}

CDrawDoc* TW_LocateAnotherVolumetricDoc(CDrawDoc* const* skip, int skipCount, int* count) {
  CDrawDoc* first = nullptr;
  int found = 0;
  for (CDrawDoc* d : openDocuments()) {
    // A negative skipCount counts as zero.
    if (skip && std::find(skip, skip + std::max(0, skipCount), d) != skip + std::max(0, skipCount)) continue;
    // The first remaining document with a volume set is returned and every such document is
    // counted; when none remains the user is told.
    if (!d->GetActiveSet()) continue;
    if (!first) first = d;
    ++found;
  }
  if (count) *count = found;
  if (!first) twk::doc::message(L"TW_LocateAnotherVolumetricDoc", L"No suitable Source volume is found");
  return first;
}

// A document is returned only when exactly one open document matches; both 3D and 4D, an unknown
// modality name, no match or several matches give null and the "Unable to locate" note.
CDrawDoc* TW_GetSingleDoc(int modality, bool want3D, bool want4D) {
  const wchar_t* modalityName = TWKDCM_GetModalityName(modality);
  const CString sizeWord = want3D ? L" 3D " : L" 4D ";
  CDrawDoc* result = nullptr;
  if (want3D && want4D) {
    twk::doc::message(L"TW_GetSpecifiedDocuments", L"Can not be 3D and 4D at the same time");
  } else if (modalityName) {
    std::vector<CDrawDoc*> matches;
    for (CDrawDoc* d : openDocuments())
      if (d->CheckVolumetricType(modality, want3D, want4D)) matches.push_back(d);
    if (matches.size() == 1) result = matches.front();
    else if (matches.size() >= 2) twk::doc::message(L"TW_GetSingleDoc", L"More than one suitable document is present");
  }
  if (!result)
    twk::doc::information(CString(L"Unable to locate") + sizeWord + (modalityName ? modalityName : L"") +
                          L" document");
  return result;
}

bool TW_MayCloseAllDocumentsBut(CDrawDoc* keep) {
  // Closing drops the changes unsaved: No is the default, and the details list every modified
  // document the Yes would close.
  CString modified;
  // Each modified document other than keep is listed by its path, or by its title when it has no
  // path, one per line.
  for (const CDrawDoc* d : openDocuments())
    if (d != keep && d->IsModified()) modified += (d->GetPathName().IsEmpty() ? d->GetTitle() : d->GetPathName()) + L"\n";
  return modified.IsEmpty() || twk::askYesNoDefaultNoWithDetails(L"Some documents about to close are modified. Proceed?", modified);
}

void TW_CloseAllDocumentsBut(CDrawDoc* keep, bool ask) {
  if (ask && !TW_MayCloseAllDocumentsBut(keep)) return;
  // The documents to close are listed first, because each close changes the open list.
  std::vector<CDrawDoc*> others;
  for (CDrawDoc* d : openDocuments())
    if (d != keep) others.push_back(d);
  const auto& close = TW_DocumentHooks().closeDocument;
  for (CDrawDoc* d : others) {
    // Closing an earlier one may have closed this one already (a live session's cropped document).
    if (!TW_IsDocumentOpen(d)) continue;
    // Each document's views are redrawn and its active set's view caches freed before the close
    // hook runs; without a hook the document is deleted.
    d->RedrawAllViews(false);
    if (CDrawSet* set = d->GetActiveSet()) set->FreeAllViewCaches();
    if (close) close(d);
    else delete d;
  }
}

// The return value tells whether a comparison was completed and *identical holds the outcome.
// Without volume sets on either side the objects are compared one by one. A set on one side only,
// a different entry count or differing frame data is a completed comparison with *identical false.
bool TW_DocumentsIdentical(CDrawDoc* a, CDrawDoc* b, bool* identical) {
  if (!identical) return false;
  *identical = false;
  if (!a || !b) return false;
  CDrawSet* sa = a->GetActiveSet();
  CDrawSet* sb = b->GetActiveSet();
  if (!sa && !sb) {
    *identical = a->objects.size() == b->objects.size() &&
                 std::equal(a->objects.begin(), a->objects.end(), b->objects.begin(), sameObject);
    return true;
  }
  if (!sa || !sb) return true;
  if (sa->NumEntries() != sb->NumEntries()) return true;
  for (int i = 0; i < sa->NumLayers(); ++i) {
    const CVol* va = sa->GetLayerVol(i);
    const CVol* vb = sb->GetLayerVol(i);
    if (!va || !vb || !PR_FramesHaveIdenticalData(va->frame, vb->frame)) return true;
  }
  // Only vector ROIs owned by each document's active set that overlap times 0..maxT of the first
  // set are compared, pairwise in object order, by label, kind, shape, time span and corners.
  int maxT = 0;
  sa->MaxT(&maxT, nullptr);
  auto collect = [maxT](CDrawDoc* doc, const CDrawSet* owner) {
    std::vector<const HIGHOBJ*> records;
    for (CDrawObj* o : doc->objects) {
      if (!o || o->kind != DRAWOBJ_SET) continue;
      const auto* s = static_cast<const CDrawSet*>(o);
      if (!s->IsVectorRoi() || s->vroi->owner != owner) continue;
      if (s->vroi->t1 < 0 || s->vroi->t0 > maxT) continue;
      records.push_back(s->vroi);
    }
    return records;
  };
  const auto ra = collect(a, sa), rb = collect(b, sb);
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i) {
    const HIGHOBJ &p = *ra[i], &q = *rb[i];
    if (std::strncmp(p.label, q.label, sizeof p.label) != 0 || p.kind != q.kind || p.shape != q.shape ||
        p.t0 != q.t0 || p.t1 != q.t1 || p.x0 != q.x0 || p.y0 != q.y0 || p.z0 != q.z0 || p.x1 != q.x1 ||
        p.y1 != q.y1 || p.z1 != q.z1)
      return false;
  }
  *identical = true;
  return true;
}

// The first layer, across documents in opening order, whose frame is exactly this one.
CDrawVol* TW_FindDrawVolOfFrame(const FRAME* frame) {
  if (!frame) return nullptr;
  for (CDrawDoc* d : openDocuments())
    if (const CDrawSet* set = d->GetActiveSet())
      if (CDrawVol* layer = set->FindLayerByFrame(frame)) return layer;
  return nullptr;
}

CDrawVol* TW_FindDrawVolOfUndoRec(const UNDOREC* record) {
  if (!record || !record->frame) return nullptr;
  for (CDrawDoc* d : openDocuments()) {
    const CDrawSet* set = d->GetActiveSet();
    if (!set) continue;
    for (int i = 0; i < set->NumLayers(); ++i) {
      CDrawVol* layer = set->GetLayer(i);
      if (!layer->vol || layer->vol->frame != record->frame) continue;
      // A layer matches when its volume uses the record's frame and, unless the record's owner is
      // 0, its layer id equals that owner.
      if (record->owner == 0 || layer->LayerId() == record->owner) return layer;
    }
  }
  return nullptr;
}
