#pragma once
// The noise of one volume by the estimators of Filters.h (VA_VolMeasureNoise).

#include "TwkTypes.h"

// The noise of a frame's time point 0 by the estimator algorithm (VA_NOISEALGO: 0 background,
// 1 effective, 2 median, 3 2D difference); the spacing is accepted for the callers that pass
// their volume's (the estimators count voxels, not millimetres). *noise is written only on
// success; false (reported when show) as VA_VolMeasureNoise.
bool VA_VolumeNoise(const FRAME* frame, const SPC* spacing, int algorithm, double* noise, bool show);
