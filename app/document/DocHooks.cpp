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
  // A watcher may unwatch itself (or others) while it runs: each is looked up again by its key.
  std::vector<int> keys;
  keys.reserve(watchers.size());
  for (const auto& w : watchers) keys.push_back(w.first);
  for (int key : keys) {
    const auto found = std::find_if(watchers.begin(), watchers.end(), [key](const auto& w) { return w.first == key; });
    if (found == watchers.end()) continue;
    const TW_OBJECT_WATCHER watcher = found->second;
    watcher(object, how);
  }
}

CDrawObj::~CDrawObj() { TW_NotifyObjectRemoval(this, TW_OBJECT_REMOVAL::Deleted); }
