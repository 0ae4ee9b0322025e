// N4 non-uniformity correction over an array of volumes.

#include "filters/N4Volumes.h"

#include <utility>

#include "TwkMem.h"
#include "TwkUi.h"
#include "ops/VolumeOps.h"
#include "volume/Frame.h"
#include "volume/Vol.h"

bool VA_PerformN4correction(const VA_N4PARAM* record, const wchar_t* /*programFolder*/, const wchar_t* /*workFolder*/,
                            CVol** vols, int count, bool show) {
  // A negative count or null record or array fails at once; a count of zero returns true with the
  // bar stepped to its end.
  if (!record || !vols || count < 0) return false;
  twk::ProgressGuard progress(L"N4 correction", show);
  for (int i = 0; i < count; ++i) {
    CVol* vol = vols[i];
    // The check runs before each volume's correction, so a bad entry stops the loop with the
    // earlier volumes already replaced.
    if (!vol || !vol->frame || vol->IsROI()) {
      if (show) twk::showNamedError(L"VA_PerformN4correction", L"Invalid volume");
      return false;
    }
    if (!progress.Step(i, count)) return false;
    FramePtr corrected(VA_VolN4(vol, record, 0, nullptr, nullptr, show));
    if (!corrected) return false;
    if (vol->IsINT() && corrected->type == FRM_REAL) {
      const int bits = vol->frame->bpv == 32 ? 24 : vol->frame->bpv;  // below the 32-bit void value
      corrected.reset(VA_VolRealToInteger(corrected.get(), 0.0, bits, show));
      if (!corrected) return false;
    }
    // The volume takes ownership of the corrected frame, and old frees the previous one at the end
    // of the iteration.
    FramePtr old(std::exchange(vol->frame, corrected.release()));
  }
  progress.Step(count, count);
  return true;
}
