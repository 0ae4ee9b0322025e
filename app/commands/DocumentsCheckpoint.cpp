/*
 * Rolls open documents back to an earlier state. The constructor records, for each open document,
 * its modified flag, undo position, object and selection lists, and the layer entries and active
 * layer of each set. Restore closes documents missing from that record, undoes back to the
 * recorded position, deletes objects added since, reorders the surviving layers, then restores
 * selection and flag. Only raw pointers are kept, so Restore first checks that each document is
 * still open and each set still in its document.
 */
#include "DocumentsCheckpoint.h"

#include <algorithm>

#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawObj.h"
#include "DrawSet.h"

namespace {

bool holds(const std::vector<CDrawObj*>& list, const CDrawObj* object) {
  return std::find(list.begin(), list.end(), object) != list.end();
}

// Puts the set's layers back: those added go, those that stayed return to their places.
void restoreLayers(CDrawSet* set, const std::vector<CDrawObj*>& entries, int active) {
  // Walks backwards so removing an entry does not shift the indices still to be visited.
  for (int i = set->NumEntries() - 1; i >= 0; --i)
    if (!holds(entries, set->GetEntry(i))) set->RemoveLayer(i, true);
  // place is the next slot to fill. For recorded [A,B,C] and current [C,A], with B deleted: A is
  // swapped from 1 to 0, giving [A,C]. B is not found and is skipped. C is already at place 1.
  int place = 0;
  for (CDrawObj* entry : entries) {
    int at = place;
    while (at < set->NumEntries() && set->GetEntry(at) != entry) ++at;
    if (at == set->NumEntries()) continue;  // deleted by the command: nothing to put back
    if (at != place) set->SwapLayers(place, at);
    ++place;
  }
  // The saved index may exceed the layers left after deletions, so it is clamped into range; an
  // empty set gives 0.
  set->activeLayer = std::clamp(active, 0, std::max(0, set->NumEntries() - 1));
  set->RefreshLayerPanel(false);
}

}  // namespace

TW_DOCUMENTS_CHECKPOINT::TW_DOCUMENTS_CHECKPOINT() {
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    DOCUMENT_STATE state;
    state.doc = doc;
    state.modified = doc->IsModified();
    state.undoCurrent = doc->UndoCurrent();
    // Only the pointer lists are copied, so changes inside surviving objects are not put back by
    // these.
    state.objects = doc->objects;
    state.selection = doc->selection;
    for (CDrawObj* object : doc->objects) {
      // Only sets have a layer order to record; null entries and other objects are skipped.
      if (!object || object->kind != DRAWOBJ_SET) continue;
      auto* set = static_cast<CDrawSet*>(object);
      SET_STATE layers;
      layers.set = set;
      layers.active = set->activeLayer;
      for (int i = 0; i < set->NumEntries(); ++i) layers.entries.push_back(set->GetEntry(i));
      state.sets.push_back(std::move(layers));
    }
    documents_.push_back(std::move(state));
  }
}

void TW_DOCUMENTS_CHECKPOINT::Restore() {
  // The documents the command opened hold nothing but its half-made results: closed unasked.
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    // A document counts as opened by the command when the record does not hold it.
    const bool before = std::any_of(documents_.begin(), documents_.end(),
                                    [doc](const DOCUMENT_STATE& s) { return s.doc == doc; });
    if (before || !TW_IsDocumentOpen(doc)) continue;
    doc->SetModifiedFlag(false);
    // When a closeDocument hook is set, it does the closing; otherwise the document is deleted
    // directly.
    if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
    else delete doc;
  }
  for (const DOCUMENT_STATE& state : documents_) {
    CDrawDoc* doc = state.doc;
    if (!TW_IsDocumentOpen(doc)) continue;
    // The voxel changes recorded since: undone, and their records gone with the redo entries.
    if (doc->UndoCurrent() > state.undoCurrent) {
      while (doc->UndoCurrent() > state.undoCurrent && doc->CanUndo()) doc->Undo();
      doc->DiscardRedo();
    }
    // This is a copy, because RemoveObject changes doc->objects while the loop runs.
    const std::vector<CDrawObj*> now = doc->objects;
    for (CDrawObj* object : now)
      if (!holds(state.objects, object)) {
        doc->RemoveObject(object);
        delete object;
      }
    // This runs after the removals, so only recorded sets still in the document are reordered.
    for (const SET_STATE& layers : state.sets)
      if (holds(doc->objects, layers.set)) restoreLayers(layers.set, layers.entries, layers.active);
    std::vector<CDrawObj*> selection;
    for (CDrawObj* object : state.selection)
      if (holds(doc->objects, object)) selection.push_back(object);
    // Selected objects that the command deleted are dropped, and SetSelection runs only when the
    // result differs.
    if (selection != doc->selection) doc->SetSelection(selection);
    doc->SetModifiedFlag(state.modified);
    CDrawDoc::RedrawAllViews(doc, true);
  }
}
