#pragma once
// The grids of two volumes brought together: the box of a frame's defined voxels (cutting away the
// void that reslicing leaves outside its source) and a finer grid over the same field of view.

#include "TwkTypes.h"

// The smallest box holding every voxel, at any time point, that is not voidValue (compared as read:
// an integer frame's 16777215 is the void 1e60 of a real frame), and the frame cropped to it (a new
// frame of the same kind, all time points; null when box only is wanted). False (reported when
// show) for a bad frame, or when every voxel is void.
bool VA_VolCropOutVoid(const FRAME* frame, double voidValue, RECT3D* box, FRAME** cropped, bool show);

// The grid of spacing newSpc over the field of view of dims voxels of spacing spc: per axis
// max(1, round(n x spc / newSpc)) voxels; scale (4 x 4, row-major, homogeneous) maps a voxel of the
// new grid to the old grid's voxel coordinates (diagonal newSpc / spc). False for a spacing that is
// not positive.
bool VA_VolChangeResolutionDim(const DIM3D* dims, const SPC* spc, const SPC* newSpc, DIM3D* newDims, double scale[16]);
