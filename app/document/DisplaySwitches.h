#pragma once
// The display switches a workflow turns off while it works, held for the user.

#include <cstdint>

#include "AppOptions.h"

// The display switches a workflow turns off while it works (the smooth interpolation of volumes,
// ROIs and maps), given back as they were when it ends, whichever way it ends: the user set them
// in the options dialog, and no row of theirs changes them for good.
class TW_DISPLAY_SWITCHES_HELD {
 public:
  TW_DISPLAY_SWITCHES_HELD()
      : interpVols_(TW_Options().interpVols), interpRois_(TW_Options().interpRois), interpPmaps_(TW_Options().interpPmaps) {}
  ~TW_DISPLAY_SWITCHES_HELD() {
    USEROPT& o = TW_EditOptions();
    o.interpVols = interpVols_;
    o.interpRois = interpRois_;
    o.interpPmaps = interpPmaps_;
  }
  TW_DISPLAY_SWITCHES_HELD(const TW_DISPLAY_SWITCHES_HELD&) = delete;
  TW_DISPLAY_SWITCHES_HELD& operator=(const TW_DISPLAY_SWITCHES_HELD&) = delete;

 private:
  uint8_t interpVols_, interpRois_, interpPmaps_;
};
