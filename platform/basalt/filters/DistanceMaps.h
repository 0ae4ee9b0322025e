#pragma once
// Distance maps of ROIs: the distances of every voxel from the ROI's surface.
//
// Distances are exact Euclidean distances between voxel centres on the true spacing (ITK's signed
// Maurer distance map): a voxel outside the ROI is as far as the nearest ROI voxel, a voxel inside
// as far as the nearest voxel outside (as scipy.ndimage.distance_transform_edt measures them with
// its sampling). The volume's edge is not a surface. A null spacing means 1 per axis (voxel units).

#include "TwkTypes.h"

// Distances from the ROI's surface in hundredths of a millimetre as a new 32-bit integer frame of
// the ROI's size: inside voxels measure to the nearest clear voxel, outside voxels to the nearest
// ROI voxel; the side not asked for, and voxels without any surface to measure to, hold the void
// 16,777,215 ("unmeasured"); larger distances are clamped below it.
FRAME* VA_RoiWaveDistance_x100(const FRAME* roi, const SPC* spc, bool inside, bool outside, bool show);

// Inside distance map of time point t in voxel units (spacing 1) or millimetres (spc given) as a
// new 64-bit real frame: 0 outside the ROI.
FRAME* VA_RoiInsideDistance(const FRAME* roi, int t, const SPC* spc, bool show);
