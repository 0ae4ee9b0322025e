#pragma once
// Documents that the workflows close once their content has moved elsewhere.

#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"

namespace twk::registration {

// Closes a document: with askSave its save question first (Cancel, or a save that fails, keeps it
// open and gives false); its views redrawn and its active set's render caches freed.
inline bool closeWorkflowDocument(CDrawDoc* doc, bool askSave) {
  if (!doc) return true;
  if (askSave && !doc->SaveModified()) return false;
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  else delete doc;
  return true;
}

}  // namespace twk::registration
