#pragma once
// The largest chambers of a region: the parts that narrow necks join.
//
// Method: the region is peeled by half the neck width (a voxel goes when a clear voxel lies within
// width / 2 millimetres on the true spacing), which cuts every neck narrower than the width; the
// remaining cores are labelled (26-connected, or 6 / 18 as the record says) and the N largest are
// kept. Every voxel of the region then goes to the kept core it is nearest to along paths inside
// the region (Dijkstra over the 26 neighbours, each step as long as its offset on the spacing,
// counted in 1/64 of the finest spacing), so that the chambers share the region between them and
// the necks are split where their paths meet. Voxels that no path reaches (pieces of the region
// without a kept core) belong to no chamber.

#include <cstdint>

#include "TwkTypes.h"

#pragma pack(push, 1)
// Parameters of VA_DetectLargestRoiChambers.
struct VA_CHAMBERDETECT {
  double width = 7.0;          // mm: necks narrower than this separate chambers
  int32_t connectivity = 26;   // of the cores: 6, 18 or 26
};
#pragma pack(pop)

// The at most n largest chambers of time point 0 of a 3D region as new ROI frames of the region's
// size, largest first, none of them empty; *count receives how many (fewer than n when the region
// has fewer cores, 0 when the peel leaves nothing). A pf_malloc array that the caller releases with
// PR_FrameArrDelete; null with *count 0 for an empty result. Null with *count -1 on failure: a
// frame that is not a 3D ROI, a width <= 0, n < 1 or a bad connectivity ("<function> : <reason>"
// with show), no memory, or Esc.
FRAME** VA_DetectLargestRoiChambers(const VA_CHAMBERDETECT* record, const FRAME* roi, const SPC* spc, int n,
                                    int* count, bool show);
