#pragma once
// Documents that a batch opens for one step and closes again.

#include <filesystem>
#include <string>
#include <system_error>

#include "CString.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "TextCodec.h"
#include "paths/FilePaths.h"

namespace twk::batch {

// Closes a document without questions: its views redrawn, the render caches of its active set freed.
// One that is no longer open (closed along with another one) is left alone.
inline void closeDocumentNow(CDrawDoc* doc) {
  if (!TW_IsDocumentOpen(doc)) return;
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

// A folder as it lies on disk (links resolved, no trailing separator), so that two spellings of one
// folder compare equal.
inline std::filesystem::path canonicalFolder(const CString& folder) {
  std::error_code error;
  const std::filesystem::path native(twk::pathToNative(folder));
  std::filesystem::path p = std::filesystem::weakly_canonical(native, error);
  if (error) p = native.lexically_normal();
  std::wstring text = p.wstring();
  while (text.size() > 1 && text.back() == L'/') text.pop_back();
  return std::filesystem::path(text);
}

// Whether two folders are one or one lies inside the other (as they lie on disk): a batch that
// empties its target refuses them before anything is deleted.
inline bool foldersOverlap(const CString& a, const CString& b) { return PR_FoldersSameOrNested(a, b); }

}  // namespace twk::batch
