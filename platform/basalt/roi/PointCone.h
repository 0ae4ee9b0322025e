#pragma once
// The cone from a point to an ROI: every voxel that a straight segment from the point (the apex)
// to a voxel of the ROI passes through.

#include "TwkTypes.h"

// point: the apex in the volume's box coordinates, where voxel (x, y, z) covers [x, x + 1) along
// each axis (its centre at x + 0.5); a landmark box's centre is such a point. Every voxel of the
// 3D ROI frame roi is joined to the apex by a segment from the apex to the voxel's centre, sampled
// every `step` voxels from the apex (and at its end); each sample marks the voxel it falls in.
// The result is a new 3D ROI frame of the ROI's dimensions holding those voxels: the ROI itself,
// the apex's voxel when it lies inside the frame, and everything between (samples outside the frame
// are left out). The segments are sampled in parallel (oneTBB). Null (with a message under
// "VA_MakePointToRoiCone" when show is set) for a null or non-ROI frame, a 4D ROI, an empty ROI, a
// point that is not finite, or a step that is not positive.
FRAME* VA_MakePointToRoiCone(const DPOINT3D* point, const FRAME* roi, double step, bool show);
