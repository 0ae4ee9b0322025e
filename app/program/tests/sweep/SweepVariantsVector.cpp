// The command sweep's states of known vector objects: the box the user drags with the vector-ROI
// tool and the seed made 3D recorded as the vector ROIs they must give (SweepTruths.h, BOXES_TRUTH),
// and the polyline being drawn when the tool is cancelled held to the nodes clicked.
#include <algorithm>
#include <cstring>
#include <string>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "MainFrame.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "VolProj.h"

namespace twk::sweep {

namespace {

// The vector ROI the drag of "a tall box drawn" must make: pressed on the centre of voxel (6, 4) and
// released on that of (9, 11) of the slice the view shows with film view off, in voxels of the
// plane (a voxel i spanning [i, i + 1)) 6.5 to 9.5 along x and 4.5 to 11.5 along y, across the one slice shown (to
// 0.9999 of it), at the view's time point. Its label comes from the program's count of vector ROIs,
// not held.
bool draggedBoxKnown(VARIANT_CONTEXT& c) {
  const CDrawSet* set = ActiveSet(c.docs);
  const CDrawView* view = c.frame->ActiveView();
  const VA_VOLPROJ* p = view ? view->GetProjection() : nullptr;
  if (!set || !set->GetDocument() || !p || p->filmView) return false;
  BOXES_TRUTH truth;
  truth.name = "dragged box's vector ROI max |difference|";
  truth.document = set->GetDocument()->GetTitle().toUtf8();
  truth.labels = false;
  VECTOR_BOX box;
  box.t0 = box.t1 = p->timeIndex;
  const double corners[6] = {6.5, 4.5, double(p->slice), 9.5, 11.5, p->slice + 0.9999};
  std::copy(corners, corners + 6, box.box);
  truth.boxes.push_back(box);
  RecordBoxesTruth(std::move(truth));
  return true;
}

// The selected seed of the study (a vector ROI one slice deep) as it must be once made 3D: as deep in
// millimetres as its larger side in the plane, on its owner's base layer's spacing, centred on its
// slice (its bounds across the slices not clipped to the volume); its bounds in the plane, time range
// and label as they were.
bool seedWidenedKnown(VARIANT_CONTEXT& c) {
  const CDrawDoc* doc = c.docs.empty() ? nullptr : c.docs.front();
  if (!doc || doc->selection.size() != 1 || !doc->selection.front() || doc->selection.front()->kind != DRAWOBJ_SET) return false;
  const auto* seed = static_cast<const CDrawSet*>(doc->selection.front());
  const HIGHOBJ* h = seed->IsVectorRoi() ? seed->vroi : nullptr;
  const CVol* base = h && h->owner ? h->owner->GetBaseVol() : nullptr;
  if (!base || h->z1 - h->z0 > 1.0) return false;
  const double depth = std::max((h->x1 - h->x0) * base->spc.x, (h->y1 - h->y0) * base->spc.y) / base->spc.z;
  BOXES_TRUTH truth;
  truth.name = "seed made 3D max |difference|";
  truth.document = doc->GetTitle().toUtf8();
  truth.changed = true;
  VECTOR_BOX box;
  box.label = std::string(h->label, strnlen(h->label, sizeof h->label));
  box.t0 = h->t0;
  box.t1 = h->t1;
  const double corners[6] = {h->x0, h->y0, h->z0 - depth / 2, h->x1, h->y1, h->z1 + depth / 2};
  std::copy(corners, corners + 6, box.box);
  truth.boxes.push_back(box);
  RecordBoxesTruth(std::move(truth));
  return true;
}

const bool registered = RegisterVariants({
    {
        {"the dragged box known", [](const std::string&, VARIANT_CONTEXT& c) { return draggedBoxKnown(c); }},
        {"the selected seed made 3D known", [](const std::string&, VARIANT_CONTEXT& c) { return seedWidenedKnown(c); }},
    },
    {},
    {},
    {},
    {},
    {
        // The box dragged on the slice shown, its vector ROI known.
        {"Vector > Construct vector ROI", FIXTURE::One, "film view off & the dragged box known & a tall box drawn"},
        // The polyline tool cancelled: the polyline being drawn keeps the nodes clicked, its
        // rubber-band point dropped.
        {"Edit > Cancel", FIXTURE::One, "film view off & polyline being drawn & the clicked nodes known"},
        // The study's seed, one slice deep, made as deep as it is wide.
        {"Vector > Vector ROI 2D->3D", FIXTURE::Study, "seed selected & the selected seed made 3D known"},
    },
});

}  // namespace

}  // namespace twk::sweep
