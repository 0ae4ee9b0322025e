#pragma once
// One kidney segmented on the arterial phase of a contrast-enhanced volume, from a seed box, into
// the whole kidney, its cortex, medulla and collecting system (VA_KIDNEYSEGFAP holds the settings).
// On the arterial phase the cortex enhances strongly, the medulla little and the collecting system
// not at all; the surrounding tissue stays below the cortex.
//
// Within the bound (mode 1: the seed box itself, drawn around the kidney; mode 2, "MIP AutoBound":
// found from maximum-intensity projections around the seed box):
//  1. with the record's flag, the bound (grown by the steps' reach) is corrected by N3 with its knots
//     the bias precision apart (bounds of fewer than four slices are not corrected);
//  2. intensities are taken relative to the 99th percentile inside the bound;
//  3. blanket: the voxels at or above blanket core low with what they enclose filled in (in 3D,
//     then slice by slice), opened by the blanket peel (peeled, the largest component that touches
//     the seed box kept, grown back inside): the kidney's envelope, cortex around medulla and
//     pelvis, parted from a touching aorta or spleen;
//  4. whole kidney: the blanket and the voxels at or above whole-kidney core low within the
//     whole-kidney peel of it, holes filled, the largest component;
//  5. the feature map: the mean of the kidney's voxels in the box of half-width feature radius around
//     each voxel, in percent of the kidney's mean; cortex at or above the cortex threshold,
//     collecting system below the collecting-system threshold, medulla the rest of the kidney.
// MIP AutoBound: the projection along z of the box reaching the search margin around the seed box's
// centre is cut at blanket core low (relative to the 99th percentile of the seed box grown by
// 10 mm), its holes filled, opened by the blanket peel, and the largest component that meets the
// seed box's projection gives x and y; the projection along y of the voxels inside that silhouette
// only, treated the same, gives z; the bound is that box grown by the bound
// margin. The box passed in is then replaced by the bound.
//
// Boxes are vector-ROI boxes in the volume's voxels (upper bounds one past the last voxel); the
// in-plane bounds are clipped to the volume, the slices too. The results are new ROI frames of one
// time point of the volume's width, height and depth; a tissue that comes out empty is not
// returned (its pointer stays null). Failures are reported as "<function> : <text>" when show is
// set.

#include "TwkTypes.h"

struct VA_KIDNEYSEGFAP;

bool VA_SegmentKidneyFromArterialPhase(const VA_KIDNEYSEGFAP* params, const FRAME* volume, const SPC* spc, int t,
                                       bool autoBound, DRECT3D* box, FRAME** whole, FRAME** cortex, FRAME** medulla,
                                       FRAME** collectingSystem, bool show = true);
