// Views for the documents a batch benchmark opens: every opened document gets a counting view, and
// closing a document deletes it. The hooks are installed for the object's lifetime.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "AppOptions.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DrawDoc.h"

namespace twk::bench {

class BatchViews {
 public:
  // `temp` becomes the editor's temporary folder; it is created when missing.
  explicit BatchViews(const std::filesystem::path& temp) {
    std::filesystem::create_directories(temp);
    TW_EditOptions().tempFolder = CString::fromUtf8(temp.string());
    TW_OPENSERVICES services;
    services.createView = [this](CDrawDoc* doc) { return add(doc); };
    TW_DocumentHooks().open = services;
    TW_DocumentHooks().closeDocument = [](CDrawDoc* doc) {
      const std::vector<CDrawView*> shown = doc->Views();
      for (CDrawView* v : shown) doc->RemoveView(v);
      delete doc;
    };
  }
  ~BatchViews() {
    TW_DocumentHooks().open = TW_OPENSERVICES{};
    TW_DocumentHooks().closeDocument = nullptr;
  }
  BatchViews(const BatchViews&) = delete;
  BatchViews& operator=(const BatchViews&) = delete;

  // Gives `doc` a view that lives as long as this object.
  CDrawView* add(CDrawDoc* doc) {
    views_.push_back(std::make_unique<twk::testkit::CountingView>());
    doc->AddView(views_.back().get());
    return views_.back().get();
  }

 private:
  std::vector<std::unique_ptr<twk::testkit::CountingView>> views_;
};

}  // namespace twk::bench
