#pragma once
// Signal levels inside a mask and their calibration: the median of the voxels inside an ROI,
// scaling a frame by a factor, the voxel-wise arithmetic between two frames, and the scaling of
// volumes so that their median inside one mask matches a reference volume's.
//
// Void voxels (1e60 in real frames, 16777215 in 32-bit integer frames) are never counted and stay
// void. Failures are reported (prefix: the function's name) when show is set.

#include "TwkTypes.h"

class CVol;

// Operations of VA_ArithmOperation.
enum : int {
  VA_ARITHM_SIGNAL_CHANGE = 11,  // (B - A) / A x 100: the signal change of B against A in percent
};

// The median of the defined voxels of time point t of frame inside roi (an ROI of the frame's
// width, height and depth, with one time point or the frame's): the middle value, or the mean of
// the two middle values of an even count (as numpy's median). False when nothing is inside.
bool VA_RoiGetVoxelsMedian(const FRAME* frame, int t, const FRAME* roi, double* median, bool show);

// Every defined voxel of every time point of frame (integer or real) multiplied by factor, in
// place. Integer voxels are rounded to the nearest integer and clamped to the voxel width (never
// onto the void value). False for an ROI frame or a factor that is not finite.
bool VA_VolMul(FRAME* frame, double factor, bool show);

// A new real frame of the voxel-wise operation op between a and b (equal width, height, depth and
// time points; integer or real). VA_ARITHM_SIGNAL_CHANGE: (b - a) / a x 100, void where a <= 0 or
// either voxel is void. Null for an unknown operation or frames that do not match.
FRAME* VA_ArithmOperation(int op, const FRAME* a, const FRAME* b, bool show);

// Scales every non-ROI volume of vols (count entries; null entries and ROI volumes are skipped) so
// that its median inside mask (time point 0) equals the reference volume's: each is multiplied by
// reference median / own median (VA_VolMul). A volume with no defined voxel in the mask, or a
// median of 0 or less, cannot be scaled and fails the call (volumes before it stay scaled). The
// reference may be one of the volumes (its factor is 1). All volumes need the mask's grid.
bool VA_CalibrateSignalByMask(CVol* const* vols, int count, const CVol* reference, const CVol* mask, bool show);
