#pragma once
// PresetSnapshot: a scope that copies every registered preset record (TW_RegisterPreset) and the
// program's options when it opens and puts them all back when it closes, so that a test may change
// presets and options (through a dialog, a row's arguments or by hand) and leaves the next test the
// values it found. The record a test changes itself joins the scope with keep(): it may have no
// "@name" registration, or one in a binding library that this test program does not link.
//   twk::testing::PresetSnapshot presets;
//   presets.keep(g_BrushParms);        or  twk::testing::PresetSnapshot presets{g_BrushParms};
// It stands beside the command table's tests (not in tests/support) because it reads the preset
// registry of app/commands.

#include <functional>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "CommandTable.h"

namespace twk::testing {

class PresetSnapshot {
 public:
  PresetSnapshot() : options_(TW_Options()), restores_(TW_SnapshotPresets()) {}
  // The same with records to keep() at once (a fixture's member: PresetSnapshot presets{g_X};).
  template <class... T>
  explicit PresetSnapshot(T&... records) : PresetSnapshot() {
    (keep(records), ...);
  }
  ~PresetSnapshot() {
    // Back to front: a record copied twice (registered and kept) ends with its earliest copy.
    for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) (*it)();
    TW_EditOptions() = options_;
  }
  PresetSnapshot(const PresetSnapshot&) = delete;
  PresetSnapshot& operator=(const PresetSnapshot&) = delete;

  // Adds a record, registered or not; its values now are put back at the end.
  template <class T>
  void keep(T& record) {
    restores_.push_back([&record, copy = T(record)] { record = copy; });
  }

 private:
  USEROPT options_;
  std::vector<TW_PRESET_RESTORE> restores_;
};

}  // namespace twk::testing
