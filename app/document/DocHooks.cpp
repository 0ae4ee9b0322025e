#include "DocHooks.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "DrawObj.h"

TW_DOCUMENT_HOOKS& TW_DocumentHooks() {
  static TW_DOCUMENT_HOOKS hooks;
  return hooks;
}

namespace {

// Never destroyed: objects may still go after the other statics of the process are gone.
std::vector<std::pair<int, TW_OBJECT_WATCHER>>& removalWatchers() {
  static auto* watchers = new std::vector<std::pair<int, TW_OBJECT_WATCHER>>;
  return *watchers;
}

}  // namespace

int TW_WatchObjectRemoval(TW_OBJECT_WATCHER watcher) {
  static int next = 0;
  removalWatchers().emplace_back(++next, std::move(watcher));
  return next;
}

void TW_UnwatchObjectRemoval(int key) {
  auto& watchers = removalWatchers();
  watchers.erase(std::remove_if(watchers.begin(), watchers.end(), [key](const auto& w) { return w.first == key; }),
                 watchers.end());
}

void TW_NotifyObjectRemoval(const CDrawObj* object, TW_OBJECT_REMOVAL how) {
  auto& watchers = removalWatchers();
  if (watchers.empty() || !object) return;
  // Keys grow along the list. A watcher may unwatch itself or others, or watch anew, while it is
  // told: those present at the start are told once each, found again by their keys (no copy of the
  // list: the vector-ROI drawing makes and deletes its rectangles at every paint).
  const int last = watchers.back().first;
  for (int told = 0;;) {
    const auto next = std::upper_bound(watchers.begin(), watchers.end(), told,
                                       [](int key, const auto& w) { return key < w.first; });
    if (next == watchers.end() || next->first > last) break;
    told = next->first;
    // A copy: the watcher may end its own watch.
    const TW_OBJECT_WATCHER watcher = next->second;
    watcher(object, how);
  }
}

CDrawObj::~CDrawObj() { TW_NotifyObjectRemoval(this, TW_OBJECT_REMOVAL::Deleted); }
