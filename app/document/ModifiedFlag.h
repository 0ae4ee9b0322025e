#pragma once
// A document's modified flag across work that may end without its result.

#include "DrawDoc.h"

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

}  // namespace twk::doc
