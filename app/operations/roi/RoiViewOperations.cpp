// ROI operations that act on the view and the vector ROIs: zooming the view onto the ROI and
// enclosing the ROI's connected components by vector ROIs.
#include <algorithm>
#include <cmath>
#include <vector>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "HighObj.h"
#include "RoiOperationFrame.h"
#include "RoiViewOperations.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "VectorRois.h"
#include "roi/RoiComponents.h"

namespace twk::roiops {

namespace {

// Boxes match only when all six corners differ by at most 1e-6.
bool sameBox(const DRECT3D& a, const HIGHOBJ& b) {
  const double d[6] = {a.x0 - b.x0, a.y0 - b.y0, a.z0 - b.z0, a.x1 - b.x1, a.y1 - b.y1, a.z1 - b.z1};
  for (double v : d)
    if (std::fabs(v) > 1e-6) return false;
  return true;
}

}  // namespace

bool RoiOptimalZoom(CDrawSet& set, CDrawView* view) {
  // Only this view is redrawn, on every way out.
  struct RedrawView {
    CDrawView* view;
    ~RedrawView() {
      if (view) view->InvalidateClient();
    }
  } redraw{view};
  CVol* roi = RoiOperand(&set);
  if (!roi) {
    Named(L"CDrawSet::RoiOptimalZoom", L"ROI is not present or enabled");
    return false;
  }
  // The view is checked only after the operand, so a missing ROI is reported even without a view.
  if (!view) return false;
  RECT3D* boxes = VA_RoiBoundRect(roi->frame);
  if (!boxes) return false;
  // A 3D ROI always uses box 0; a 4D one uses the view's time clamped to its last point.
  const int t = roi->frame->dim.t < 2 ? 0 : std::min(view->CurrentTime(), roi->frame->dim.t - 1);
  // The box is copied before the array is freed.
  const RECT3D box = boxes[t];
  pf_free(&boxes);
  if (box.x0 < 0) return false;  // nothing at this time point
  // The view moves to the box's middle slice: z 2..4 gives 3.
  set.VolChangeSlice(view, 6, 0, (box.z0 + box.z1) / 2, 3);
  DRECT bounds;
  if (!set.DisplayedBounds(view, &bounds)) return false;
  const double w = roi->frame->dim.w, h = roi->frame->dim.h;
  DRECT world;
  // Voxel columns map linearly onto the displayed bounds. With w = 12 and bounds 0..24, box.x0 = 5
  // gives 10.
  world.x0 = bounds.x0 + box.x0 * (bounds.x1 - bounds.x0) / w;
  world.x1 = bounds.x0 + box.x1 * (bounds.x1 - bounds.x0) / w;
  // Rows run downward from the top, so box.y0 maps to the upper world edge (bounds.y1) and box.y1
  // to the lower one.
  world.y1 = bounds.y1 - box.y0 * (bounds.y1 - bounds.y0) / h;
  world.y0 = bounds.y1 - box.y1 * (bounds.y1 - bounds.y0) / h;
  view->ZoomToWorldRect(world);
  return true;
}

bool RoiEncloseCCByVectRois(CDrawSet& set, CDrawView* view) {
  OperationEnd end(set.GetDocument(), false);
  CVol* roi = RoiOperand(&set);
  if (!roi) return false;
  twk::ProgressGuard progress(L"Enclose ROI connected components by VROIs", true);
  int created = 0, matched = 0, largestT = 0;
  double largest = -1;
  DRECT3D largestBox;
  const int times = roi->frame->dim.t;
  bool stopped = false;
  for (int t = 0; t < times && !stopped; ++t) {
    // The bar runs over the time points and, within one, over its components; Esc stops after the
    // component at hand (the VROIs made so far stay, each whole, and the summary counts them).
    if (!progress.Step(int64_t(t), int64_t(times))) break;
    int count = 0;
    // A negative count signals the core's failure.
    DRECT3D* boxes = VA_RoiCCrects(roi->frame, &roi->frame->dim, t, 26, &count);
    if (count < 0) return false;
    // Existing VROIs are collected once per time point, so those made at earlier time points are
    // compared, but not those made within this one.
    const std::vector<CDrawSet*> existing = TW_CollectVectRoiObjects(&set);
    int found = int(existing.size());
    for (int c = 0; c < count; ++c) {
      // The bar counts components across all time points: with 2 time points of 4 components, t =
      // 1 and c = 2 report 6 of 8.
      if (!progress.Step(int64_t(t) * count + c, int64_t(times) * count)) {
        stopped = true;
        break;
      }
      const DRECT3D& b = boxes[c];
      bool same = false;
      for (int i = 0; i < found && !same; ++i) {
        const HIGHOBJ* v = existing[i]->vroi;
        same = v && v->t0 <= t && t <= v->t1 && sameBox(b, *v);
      }
      if (same) {
        ++matched;
        continue;
      }
      const double corners[6] = {b.x0, b.y0, b.z0, b.x1, b.y1, b.z1};
      // Each label names the component and time point, such as cc_1_t0.
      if (!TW_CreateVectRoiFromLabel(&set, corners, t, t, FmtStr(L"cc_%u_t%u", unsigned(c), unsigned(t)).GetString())) {
        pf_free(&boxes);
        return false;
      }
      ++created;
      // The size is the box's volume in voxel units. A strict comparison keeps the first of equal
      // boxes.
      const double size = (b.x1 - b.x0) * (b.y1 - b.y0) * (b.z1 - b.z0);
      if (size > largest) {
        largest = size;
        largestBox = b;
        largestT = t;
      }
    }
    pf_free(&boxes);
  }
  if (created > 0 && view)
    set.VolChangeSlice(view, 7, largestT, int(std::floor((largestBox.z0 + largestBox.z1) / 2)), 3);
  // Exactly one new VROI shows no message. None shows a message that says whether matching VROIs
  // were already present.
  if (created >= 2) {
    twk::messageBox(FmtStr(L"%u VROIs were created", unsigned(created)), MB_OK | MB_ICONINFORMATION);
  } else if (created == 0) {
    twk::messageBox(matched ? L"No new VROIs were created because matching VROI instances were present"
                            : L"No new VROIs were created",
                    MB_OK | MB_ICONINFORMATION);
  }
  // The operation also succeeds when Esc stopped it partway.
  return true;
}

}  // namespace twk::roiops
