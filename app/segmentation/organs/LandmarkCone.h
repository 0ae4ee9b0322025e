#pragma once
// "Renal Fat Assessment > Make Cone: Landmark to ROI": the cone-shaped ROI from a single landmark
// (a vector ROI of the set) to the set's ROI. Messages under "CDrawSet::MakeConeLandmarkToRoi".

class CDrawSet;
class CDrawView;

namespace twk::kidney {

// The ROI operand (3D: "3D ROI is required") and exactly one landmark ("Single Landmark is
// required"): every vector ROI of the document that belongs to the set, its box ordered and
// clipped in-plane to the ROI's width and height. The box centre is the apex of the cone
// (VA_MakePointToRoiCone, roi/PointCone.h, sampled every voxel), added as the ROI layer
// "Landmark-ROI cone". True when the layer was added; otherwise the set is as before.
bool MakeConeLandmarkToRoi(CDrawSet& set, CDrawView* view);

}  // namespace twk::kidney
