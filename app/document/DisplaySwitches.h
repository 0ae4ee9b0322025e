#pragma once
// The display switches a workflow turns off while it works, held for the user.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "AppOptions.h"

// The smooth interpolation of volumes, ROIs and maps, as the options dialog sets it.
struct TW_DISPLAY_SWITCHES {
  uint8_t interpVols = 1, interpRois = 0, interpPmaps = 1;
};

inline TW_DISPLAY_SWITCHES TW_CurrentDisplaySwitches() {
  const USEROPT& o = TW_Options();
  return TW_DISPLAY_SWITCHES{o.interpVols, o.interpRois, o.interpPmaps};
}

inline void TW_SetDisplaySwitches(const TW_DISPLAY_SWITCHES& switches) {
  USEROPT& o = TW_EditOptions();
  o.interpVols = switches.interpVols;
  o.interpRois = switches.interpRois;
  o.interpPmaps = switches.interpPmaps;
}

// The display switches a workflow turns off while it works (the smooth interpolation of volumes,
// ROIs and maps), given back as they were when it ends, whichever way it ends: the user set them
// in the options dialog, and no row of theirs changes them for good.
//
// Holders may end in any order: a row can close the documents of a live window that held the
// switches before the row started. The one that ends last gives back what the first one found
// (the user's); one that ends while a later one still holds leaves the switches to it and hands
// it what it found.
class TW_DISPLAY_SWITCHES_HELD {
 public:
  TW_DISPLAY_SWITCHES_HELD() : found_(TW_CurrentDisplaySwitches()) { holders().push_back(this); }
  ~TW_DISPLAY_SWITCHES_HELD() {
    std::vector<TW_DISPLAY_SWITCHES_HELD*>& all = holders();
    const auto it = std::find(all.begin(), all.end(), this);
    if (it == all.end()) return;
    if (it + 1 != all.end()) (*(it + 1))->found_ = found_;
    else TW_SetDisplaySwitches(found_);
    all.erase(it);
  }
  TW_DISPLAY_SWITCHES_HELD(const TW_DISPLAY_SWITCHES_HELD&) = delete;
  TW_DISPLAY_SWITCHES_HELD& operator=(const TW_DISPLAY_SWITCHES_HELD&) = delete;

  // The user set one switch in the options dialog while it is held: it is theirs when the holders
  // end (the first one's, which the others hand on).
  static void UserSets(uint8_t TW_DISPLAY_SWITCHES::*field, uint8_t value) {
    if (!holders().empty()) holders().front()->found_.*field = value;
  }

  // The switches as the user has them: what the first holder still holding found, or the options
  // themselves when none holds.
  static TW_DISPLAY_SWITCHES Users() { return holders().empty() ? TW_CurrentDisplaySwitches() : holders().front()->found_; }

 private:
  // Never destroyed: a holder may still end while the program's statics go.
  static std::vector<TW_DISPLAY_SWITCHES_HELD*>& holders() {
    static auto* all = new std::vector<TW_DISPLAY_SWITCHES_HELD*>;
    return *all;
  }
  TW_DISPLAY_SWITCHES found_;
};
