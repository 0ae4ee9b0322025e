#pragma once
// The document hooks of the build test's tests: every document that opens gets a counting view, as
// in the program (operations that make documents need one), and a closed document is deleted.

#include <memory>
#include <vector>

#include "DocHooks.h"
#include "DocTestKit.h"
#include "DrawDoc.h"

namespace twk::abt {

class TestViews {
 public:
  // Installs the hooks; the views live as long as this object.
  void install() {
    TW_OPENSERVICES services;
    services.createView = [this](CDrawDoc* doc) {
      views_.push_back(std::make_unique<twk::testkit::CountingView>());
      doc->AddView(views_.back().get());
      return static_cast<CDrawView*>(views_.back().get());
    };
    TW_DocumentHooks().open = services;
    TW_DocumentHooks().closeDocument = [](CDrawDoc* doc) {
      const std::vector<CDrawView*> shown = doc->Views();
      for (CDrawView* v : shown) doc->RemoveView(v);
      delete doc;
    };
  }
  // Removes the hooks (after the documents are closed).
  static void uninstall() {
    TW_DocumentHooks().open = TW_OPENSERVICES{};
    TW_DocumentHooks().closeDocument = nullptr;
  }

 private:
  std::vector<std::unique_ptr<twk::testkit::CountingView>> views_;
};

}  // namespace twk::abt
