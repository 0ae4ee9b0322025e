/*
 * Runs a volume layer's life cycle: a fresh identity at construction, taking over a volume with
 * Init or ReplaceVol, and destruction. The destructor and ReplaceVol both drop the render caches,
 * purge the layer's undo records and only then delete the volume, so the purge can still match
 * unowned records by the old frame.
 */
#include "DrawVol.h"

#include <atomic>

#include "DocHooks.h"
#include "docsupport/DocSupport.h"
#include "DrawDoc.h"
#include "Vol.h"
#include "volume/Frame.h"

namespace {
// Starts at 1, so no layer gets 0, which PushUndo and PurgeUndoForLayer treat as an unowned
// record; being atomic, layers built at the same time never share an id.
std::atomic<uint64_t> g_nextLayerId{1};
}

CDrawVol::CDrawVol() : layerId_(g_nextLayerId.fetch_add(1)) {
  kind = DRAWOBJ_VOL;
  style.fillColor = style.lineColor = 0xFFFFFF;
}

CDrawVol::~CDrawVol() {
  FreeViewCaches();
  if (vol) purgeUndo();
  delete vol;
}

void CDrawVol::purgeUndo() {
  if (document) document->PurgeUndoForLayer(layerId_, vol ? vol->frame : nullptr);
}

bool CDrawVol::Init(CVol** volume, const PR_VIEWFILT* initial, bool show) {
  if (!volume || !*volume) return false;
  vol = *volume;
  *volume = nullptr;
  // Both must be positive; a filter with width 0 falls through to the computed window.
  if (initial && initial->width > 0 && initial->level > 0) {
    filter = *initial;
    return true;
  }
  int t = 0;
  if (!vol->IsROI() && vol->T() > 1 && !VA_VolGetTimeOfMaxSignal(vol->frame, &t)) return false;
  if (!VA_OptimalIntensWindow(1, vol->frame, t, &filter, show)) return false;
  filter.invert = 0;
  filter.scheme = 0;
  filter.roiColor = 0;
  return true;
}

void CDrawVol::ReplaceVol(CVol** volume) {
  // Passing the layer's own volume does nothing, so that volume is never deleted while still in
  // use.
  if (!volume || *volume == vol) return;
  TW_NotifyObjectRemoval(this, TW_OBJECT_REMOVAL::VolumeReplaced);
  FreeViewCaches();
  if (vol) purgeUndo();
  delete vol;
  vol = *volume;
  *volume = nullptr;
}

void CDrawVol::FreeViewCaches() { caches.clear(); }

int64_t CDrawVol::MemSize() const {
  return int64_t(sizeof(CDrawVol)) + (vol && vol->frame ? int64_t(PR_FrameMemSize(vol->frame)) : 0);
}
