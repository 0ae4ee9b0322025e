/*
 * Tracks a blood vessel through a 4D time series from the set's seed box and adds its mask as an
 * ROI layer, followed by the fitness map and, when asked for, the tracking map. The operand, the
 * seed box and the dialog are all checked before any work starts. The tracking call then yields up
 * to three frames, and ROI layers are unmarked. Layers are added under a modified-flag guard, and
 * any failed addition removes every layer this call added.
 */
#include "VesselInputFunction.h"

#include <vector>

#include "BoxHelpers.h"
#include "DocDraw.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "IdifPresets.h"
#include "ModifiedFlag.h"
#include "OperationHelpers.h"
#include "OperationScope.h"
#include "Vol.h"
#include "ops/VolumeOps.h"
#include "volume/Frame.h"

namespace twk::dynorgan {

bool GetIDIF_OmniDir(CDrawSet& set, CDrawView* view, VA_IDIFOMNIDIR* record, const wchar_t* name, bool silent) {
  const wchar_t* where = L"CDrawSet::GetIDIF_OmniDir";
  TW_OPERATION_END end(set.document, true);
  if (!record) return false;
  CVol* vol = set.WorkVolNonROI4D();
  if (!vol) {
    twk::doc::message(where, L"4D volume is required");
    return false;
  }
  if (vol->GetDynType() != DYN_TIME) {
    twk::doc::message(where, L"Time dynamic dimension is required");
    return false;
  }
  const int wh[2] = {vol->W(), vol->H()};
  DRECT3D seed;
  RECT3D box;
  if (!twk::ops::ExtractOperSeedBox(set, view, wh, &seed)) return false;
  // Converting the seed to whole voxels fails when it lies outside the volume's dimensions, which
  // gives the message.
  if (!PR_DRect3DToRect3D(&seed, &box, vol->Dim())) {
    twk::doc::message(where, L"The seed lies outside the volume");
    return false;
  }
  // The dialog runs before the wait cursor; anything but OK returns false with the set untouched.
  if (!TW_DlgBloodVesselFinderDir(record, silent)) return false;
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(true);

  FRAME* trackingOut = nullptr;
  FRAME* fitnessOut = nullptr;
  FramePtr mask(VA_VolGetIDIF_OmniDir(vol, record, &box, &trackingOut, &fitnessOut, true));
  // The two out-frames are owned right away, so they are released even when the mask is null and
  // the call returns.
  FramePtr tracking(trackingOut), fitness(fitnessOut);
  if (!mask) return false;

  // Every ROI layer is unmarked before the results come in.
  for (int i = 0; i < set.NumLayers(); ++i) {
    CVol* layer = set.GetLayerVol(i);
    if (layer && layer->IsROI()) set.SetLayerMarked(layer, false);
  }
  // The count is taken after unmarking, so undo removes only layers this call added, from the last
  // one down. It returns false so that each failed step can end with return undo().
  const int before = set.NumLayers();
  // Keep() is reached only after every requested layer was added.
  twk::doc::ModifiedFlagGuard flag(set.document);
  auto undo = [&] {
    for (int i = set.NumLayers() - 1; i >= before; --i) set.RemoveLayer(i, true);
    return false;
  };
  if (!set.AddResultLayer(false, true, name ? name : L"idif", vol, FrameHandOff(mask), 50, 0, int(set.NewRoiColor())))
    return undo();
  if (fitness && !set.AddResultLayer(false, true, L"Fitness map", vol, FrameHandOff(fitness), 50, 1, -1)) return undo();
  if (record->trackingMap && tracking) {
    double lo = 0, hi = 0;
    // The window spans the map's values; for example, lo 0 and hi 40 give width 40 and level 20. A
    // constant map (lo = hi = 7) gives width 0, which is raised to 1 with level 7.
    if (!VA_VolMinMax(tracking.get(), 0, nullptr, &lo, &hi)) return undo();
    PR_VIEWFILT window;
    window.width = hi - lo;
    window.level = (hi + lo) / 2;
    window.scheme = 1;
    if (window.width <= 0) window.width = 1;
    if (!set.AddResultLayer(false, true, L"tracking info", vol, FrameHandOff(tracking), 50, 1, -1, nullptr, nullptr,
                            nullptr, &window))
      return undo();
  }
  // The 4D operand is made the active layer after the results are added.
  set.SetActiveVol(vol);
  if (view) view->ClearSelection();
  flag.Keep();
  return true;
}

}  // namespace twk::dynorgan
