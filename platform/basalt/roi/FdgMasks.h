#pragma once
// The motion-correction target mask of a dynamic brain FDG PET from a brain atlas on the PET's
// grid.

#include "TwkTypes.h"

// The atlas brain (atlas voxels above 0; an integer or ROI frame of the PET's width, height and
// depth, time point 0) inflated in 3D by inflateRadius voxels, without the background of the PET's
// time point t: the voxels whose value lies below bgThreshold x the PET's noise at t (the 2D
// difference noise, VA_VolDiffNoise2D). A new ROI frame of one time point; null (reported when show)
// for frames that do not fit, a radius that is not positive, or a failed step.
FRAME* VA_GetFDGwAtlas_MocoMask(const FRAME* pet, int t, const FRAME* atlas, double inflateRadius, double bgThreshold,
                                bool show);
