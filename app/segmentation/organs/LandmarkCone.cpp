/*
 * Builds a cone-shaped ROI layer that runs from one landmark to the set's 3D ROI. It checks the
 * ROI operand, then takes each vector ROI object collected from the set that has a box and reduces
 * that box to its centre, giving one candidate landmark per object. Exactly one landmark must
 * result. The cone is added as a new result layer, and each refusal posts a message under one
 * source name and returns false.
 */
#include "LandmarkCone.h"

#include <algorithm>
#include <vector>

#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "HighObj.h"
#include "OperationScope.h"
#include "TwkMem.h"
#include "VectorRois.h"
#include "Vol.h"
#include "render/RectHelpers.h"
#include "roi/PointCone.h"
#include "volume/Frame.h"

namespace twk::kidney {

bool MakeConeLandmarkToRoi(CDrawSet& set, CDrawView*) {
  const wchar_t* where = L"CDrawSet::MakeConeLandmarkToRoi";
  TW_OPERATION_END end(set.document, true);
  int roiCount = 0;
  CVol* roi = set.WorkVolROI(&roiCount);
  if (!roi) {
    twk::doc::message(where, L"ROI is not present or enabled");
    return false;
  }
  if (roi->T() != 1) {
    twk::doc::message(where, L"3D ROI is required");
    return false;
  }
  const DRECT frame{0, 0, double(roi->W()), double(roi->H())};
  std::vector<DPOINT3D> landmarks;
  const std::vector<CDrawSet*> objects = TW_CollectVectRoiObjects(&set);
  int count = int(objects.size());
  for (int i = 0; i < count; ++i) {
    const HIGHOBJ* r = objects[i]->vroi;
    if (!r) continue;
    DRECT plane{r->x0, r->y0, r->x1, r->y1};
    PR_DrectNormalize(&plane);
    DRECT clipped;
    // A box lying wholly outside the ROI's frame is kept unclipped, so the landmark can then sit
    // outside the ROI's width and height.
    if (!PR_IntersectDrects(&plane, &frame, &clipped)) clipped = plane;
    landmarks.push_back(DPOINT3D{(clipped.x0 + clipped.x1) / 2, (clipped.y0 + clipped.y1) / 2, (r->z0 + r->z1) / 2});
  }
  if (landmarks.size() != 1) {
    twk::doc::message(where, L"Single Landmark is required");
    return false;
  }
  // A null cone returns false without posting any message.
  FramePtr cone(VA_MakePointToRoiCone(&landmarks[0], roi->frame, 1.0, true));
  if (!cone) return false;
  return set.AddResultLayer(false, true, L"Landmark-ROI cone", roi, FrameHandOff(cone), 50, 0, int(set.NewRoiColor()));
}

}  // namespace twk::kidney
