#pragma once
// Sections of an ROI (a lung): X x Y x Z blocks that each hold about the same number of voxels.
//
// Method: the ROI's voxels are cut along x into X slabs of equal voxel count (each cut at the
// column boundary whose running count lies nearest to its share), each slab along y into Y parts
// the same way, and each part along z into Z blocks; so two blocks differ by at most one column,
// row or slice of voxels. Section k is block (ix, iy, iz) with k = (ix Y + iy) Z + iz.
//
// The static split cuts the union of the ROI's time points once and gives each section the ROI's
// voxels of its block at every time point; sections whose block holds no voxel are left out, so
// there may be fewer than X Y Z. The dynamic split cuts every time point on its own (the sections
// follow a breathing lung) and always gives X Y Z sections.
//
// Sections are new ROI frames of the ROI's size in a pf_malloc array (PR_FrameArrDelete). Counts
// below 1 are refused ("Section counts should be at least 1"), and so are counts above the ROI's
// voxels along their axis and sections that the available memory cannot hold ("Not enough
// memory"), before any section is made; failures are reported as "<function> : <text>" when show
// is set, which also shows progress (Esc stops: false).

#include "TwkTypes.h"

bool VA_4DroiStaticSplit(const FRAME* roi, int x, int y, int z, FRAME*** sections, int* count, bool show);
bool VA_4DroiDynamicSpllit(const FRAME* roi, int x, int y, int z, FRAME*** sections, bool show);
