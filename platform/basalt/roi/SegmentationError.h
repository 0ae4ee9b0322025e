#pragma once
// Over- and under-segmentation of a measured ROI against a ground-truth ROI.

#include <cstdint>

#include "TwkTypes.h"

// Compares two ROI frames of equal width, height and depth (time point 0 of each):
// over = voxels in the measure and not in the truth, under = voxels in the truth and not in the
// measure, overFraction = over / truth voxels, underFraction = under / truth voxels, difference =
// measure voxels minus truth voxels (negative when the measure is smaller). Counts are voxels; the
// caller scales them. False with "ROIs of different dimensions", "ROI is required" or "Ground
// truth is empty" (no fraction over an empty truth) when show is set.
bool VA_CalculateUnderOverSegmentation(const FRAME* truth, const FRAME* measure, int64_t* over, int64_t* under,
                                       double* overFraction, double* underFraction, int64_t* difference, bool show);
