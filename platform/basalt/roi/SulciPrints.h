#pragma once
// Sulci of a brain mask: the sulcal space, the sulci print (sulcal depth) with the map of the
// surface patches the depths were reached from, and the comparison of two-dimensional prints.
//
// Sulcal space: the closing of the brain mask by a ball of radius closingRadius (millimetres on
// the true spacing, a voxel joining the ball when its centre lies within the radius) less the mask
// itself, which is the space a smooth envelope of the brain holds between its folds. Pieces of it
// that hold no ball of diameter minThickness are dropped (a morphological opening by a ball of
// radius minThickness / 2), so are the slivers that the closing leaves between the staircase steps
// of a voxelised surface; so are the pieces that do not open onto the closed surface (cavities
// enclosed by the brain are no sulci). A voxel opens onto the closed surface when one of its six
// face neighbours lies inside the grid outside the closed mask; the grid's edge is no surface.
//
// Sulci print: for every voxel of the sulcal space its depth below the closed surface, measured
// inside the sulcal space: the first-arrival time of a front that starts on the closed surface (the
// voxels that open onto it start at half their spacing across that face) and runs at unit speed
// through the sulcal space by the first-order upwind (fast marching) scheme of the eikonal
// equation on the true spacing, which is exact for plane fronts whatever their direction and
// follows the sulcus around its bends. Values are hundredths of a millimetre (32-bit integers);
// voxels outside the sulcal space hold 0.
// Ancestor map: the closed surface is cut into patches by a grid of patchSpacing millimetres
// (cell (x sx / p, y sy / p, z sz / p), numbered from 1 in x, then y, then z order); every voxel of
// the print takes the patch label of the voxel its depth was reached from, so that each sulcus
// keeps the labels of the surface it opens onto. 0 outside the sulcal space.

#include <cstdint>

#include "TwkTypes.h"

#pragma pack(push, 1)
// Parameters of VA_SulciSegmentation_GMCSF.
struct VA_SULCISEGM_GMCSF {
  double closingRadius = 4.0;  // mm: radius of the ball that closes the mask over its folds
  double minThickness = 2.0;   // mm: thinner pieces of the sulcal space are dropped
};

// Parameters of VA_SulciBasePrint.
struct VA_SULCIBASEPRINT {
  double closingRadius = 4.0;  // mm, as above
  double minThickness = 2.0;   // mm, as above
  double patchSpacing = 5.0;   // mm: side of the grid cells that cut the closed surface into patches
};
#pragma pack(pop)

// The sulcal space of time point 0 of a 3D brain mask as a new ROI. Null for a frame that is not
// a 3D ROI, non-positive radii or spacing ("<function> : <reason>" with show), no memory, or Esc.
FRAME* VA_SulciSegmentation_GMCSF(const VA_SULCISEGM_GMCSF* record, const FRAME* mask, const SPC* spc, bool show);

// The sulci print and the ancestor map of a 3D brain mask as two new 32-bit integer frames of the
// mask's size (either output may be null when not wanted). False (outputs null) on the failures
// above or Esc.
bool VA_SulciBasePrint(const VA_SULCIBASEPRINT* record, const FRAME* mask, const SPC* spc, FRAME** print,
                       FRAME** ancestors, bool show);

// Two single-slice prints of equal width and height (integer or real voxels of time point 0):
// binary, the exclusive or of their non-zero pixels (1 where exactly one is non-zero, else 0) as
// 8-bit integers; depth, the signed difference first - second as real voxels. Null for anything
// else.
FRAME* VA_SulciPrint2D_Difference(bool binary, const FRAME* first, const FRAME* second);
