#pragma once
// A document's modified flag across work that may end without its result, and across work that
// changes layers' voxels in place and may leave them as they were.

#include <vector>

#include "DrawDoc.h"

class CDrawVol;

namespace twk::doc {

// Holds the document's modified flag as it was when made and puts it back when it goes out of
// scope, unless Keep() was called once the result is in the document. For work whose steps mark the
// document on their way (a layer added and taken out again when a later step fails or is
// cancelled): the failure leaves the flag as the user had it, not marked for a change undone.
class ModifiedFlagGuard {
 public:
  explicit ModifiedFlagGuard(CDrawDoc* doc) : doc_(doc), was_(doc && doc->IsModified()) {}
  ~ModifiedFlagGuard() {
    if (doc_) doc_->SetModifiedFlag(was_);
  }
  ModifiedFlagGuard(const ModifiedFlagGuard&) = delete;
  ModifiedFlagGuard& operator=(const ModifiedFlagGuard&) = delete;

  // The document holds the result (or a part that stays): its flag is left as the work set it.
  void Keep() { doc_ = nullptr; }

 private:
  CDrawDoc* doc_;
  bool was_;
};

// What the in-place changes of layers' voxels came to since the tally was last reset: the guarded
// layers that changed, and those left as they were (and of these, the ROIs holding no voxel). The
// command dispatch resets it before a row runs and reads it afterwards, to tell the user once when
// the row's in-place work changed nothing and the row said nothing itself.
struct IN_PLACE_TALLY {
  int changed = 0;
  int unchanged = 0;
  int unchangedEmptyRois = 0;
};
IN_PLACE_TALLY& InPlaceTally();

// An in-place change of layers' voxels: Guard pushes a layer's undo record before its voxels change,
// and when the scope ends, on every way out, the document is marked modified for each guarded layer
// that changed (CDrawDoc::MarkIfLayerChanged). An operation that finds nothing to change (a convex
// ROI made convex, a value replaced that no voxel holds) leaves the flag as it was.
class InPlaceChange {
 public:
  explicit InPlaceChange(CDrawDoc* doc) : doc_(doc) {}
  ~InPlaceChange() {
    if (doc_)
      for (const CDrawVol* layer : layers_) doc_->MarkIfLayerChanged(layer);
  }
  InPlaceChange(const InPlaceChange&) = delete;
  InPlaceChange& operator=(const InPlaceChange&) = delete;

  void Guard(CDrawVol* layer) {
    if (!doc_ || !layer) return;
    doc_->PushUndoForLayer(layer);
    layers_.push_back(layer);
  }

 private:
  CDrawDoc* doc_;
  std::vector<const CDrawVol*> layers_;
};

}  // namespace twk::doc
