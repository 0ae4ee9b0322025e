/*
 * Segments one kidney of the set's work volume from a single seed box, at the time point the
 * view's projection shows. The seed's box is ordered and clipped to the image, then tells the
 * patient side, which prefixes every layer name. After the parameter dialog, mode 1 or mode 2
 * segmentation fills up to four frames. The seed is rewritten with the resulting box, the view
 * moves to its middle slice, and each returned frame becomes a coloured layer. Scope objects end
 * the operation and restore display switches on every return.
 */
#include "ArterialKidney.h"

#include <algorithm>
#include <cmath>

#include "AppOptions.h"
#include "DisplaySwitches.h"
#include "DocDraw.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "KidneyDialogs.h"
#include "OperationScope.h"
#include "TwkMem.h"
#include "VectorRois.h"
#include "Vol.h"
#include "volume/Frame.h"

namespace twk::kidney {

bool SegmentKidneyFAP(CDrawSet& set, int mode, bool silent, CDrawView* view, VA_KIDNEYSEGFAP* params) {
  const wchar_t* where = L"CDrawSet::SegmentKidneyFAP";
  TW_OPERATION_END end(set.document, true);
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  if (!params) return false;
  CVol* vol = set.WorkVolSI();
  if (!vol || !vol->frame) return false;
  if (!view && set.document) view = set.document->GetActiveOrFirstView();
  if (view && view->IsFilmView(nullptr)) {
    twk::doc::message(where, L"Film View is not allowed");
    return false;
  }
  VA_VOLPROJ* projection = view ? set.FindViewProjection(view) : nullptr;
  // With no projection the time index is 0; a projection index of 7 on a volume with T() of 5 is
  // clamped to 4.
  const int t = std::clamp(projection ? projection->timeIndex : 0, 0, vol->T() - 1);

  // The seed: the single vector ROI of the set, its in-plane box ordered and clipped to the image.
  const std::vector<CDrawSet*> seeds = TW_CollectVectRoiObjects(&set);
  int count = int(seeds.size());
  CDrawSet* seed = count == 1 ? seeds[0] : nullptr;
  if (!seed || !seed->vroi) {
    twk::doc::message(where, L"Single seed is expected");
    return false;
  }
  const HIGHOBJ& r = *seed->vroi;
  const double w = vol->W(), h = vol->H();
  // Example: x0=300, x1=-10 on a 256-wide image gives a box from 0 to 256 in x; z is taken as it
  // stands.
  DRECT3D box{std::clamp(std::min(r.x0, r.x1), 0.0, w), std::clamp(std::min(r.y0, r.y1), 0.0, h), r.z0,
              std::clamp(std::max(r.x0, r.x1), 0.0, w), std::clamp(std::max(r.y0, r.y1), 0.0, h), r.z1};
  CString side;
  if (!vol->WhichPatientSideIsRect(projection, &box, &side)) return false;
  const CString prefix = side + L" ";

  if (!TW_DlgKidneySegFAP(params, silent, mode)) return false;
  FRAME *whole = nullptr, *cortex = nullptr, *medulla = nullptr, *system = nullptr;
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(true);
  bool done = false;
  if (mode == 1) {
    done = vol->SegmentKidneyFromArterialPhase_BoundRect(params, t, &box, &whole, &cortex, &medulla, &system, true);
  } else if (mode == 2) {
    done = vol->SegmentKidneyFromArterialPhase_AutoBound(params, t, &box, &whole, &cortex, &medulla, &system, true);
    if (projection) projection->projType = 0;
  } else {
    twk::doc::message(where, L"Invalid mode");
    return false;
  }
  // The frames are wrapped before the success check, so they are released on failure as well.
  FramePtr frames[4] = {FramePtr(whole), FramePtr(cortex), FramePtr(medulla), FramePtr(system)};
  if (!done) return false;

  TW_EditOptions().interpVols = 0;
  TW_EditOptions().interpRois = 0;
  HIGHOBJ& moved = *seed->vroi;
  // The segmentation gets the box by pointer and may change it, as mode 2 does, so the seed takes
  // its final bound.
  moved.x0 = box.x0, moved.y0 = box.y0, moved.z0 = box.z0;
  moved.x1 = box.x1, moved.y1 = box.y1, moved.z1 = box.z1;
  // Example: z0=10, z1=21 gives 15.5, which rounds to slice 16.
  set.VolChangeSlice(view, 2, 0, int(std::lround((box.z0 + box.z1) * 0.5)), 0);

  const wchar_t* names[4] = {L"whole kidney", L"cortex", L"medulla", L"collecting system"};
  const COLORREF colours[4] = {0x00FF00, 0x0000FF, 0xFF0000, 0x00FFFF};
  CVol* wholeVol = nullptr;
  for (int i = 0; i < 4; ++i) {
    if (!frames[i]) continue;
    // The whole-kidney layer is unmarked only when cortex and medulla both came back.
    if (i == 1 && frames[2] && wholeVol) set.SetLayerMarked(wholeVol, false);
    if (!set.AddResultLayer(false, true, prefix + names[i], vol, FrameHandOff(frames[i]), -1, 0, int(colours[i])))
      return false;
    // The whole-kidney volume is read right after its add, while it is still the last layer.
    if (i == 0) wholeVol = set.GetLayerVol(set.NumLayers() - 1);
  }
  if (set.document) set.document->SetModifiedFlag();
  return true;
}

}  // namespace twk::kidney
