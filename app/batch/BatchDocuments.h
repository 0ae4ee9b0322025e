#pragma once
// Documents that a batch opens for one step and closes again.

#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"

namespace twk::batch {

// Closes a document without questions: its views redrawn, the render caches of its active set freed.
inline void closeDocumentNow(CDrawDoc* doc) {
  if (!doc) return;
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  else delete doc;
}

// A document the batch opened, closed when the scope ends whatever happened in it.
class DocumentScope {
 public:
  explicit DocumentScope(CDrawDoc* doc) : doc_(doc) {}
  ~DocumentScope() { closeDocumentNow(doc_); }
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;
  CDrawDoc* get() const { return doc_; }

 private:
  CDrawDoc* doc_;
};

}  // namespace twk::batch
