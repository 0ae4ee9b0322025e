#pragma once
// "Convert Volume to concentration (over optional ROI) > using T1-map": the 4D operand converted
// to concentration voxel by voxel, the pre-contrast T1 read from the set's T1-map layer.

#include "DynExp.h"

class CDrawSet;

// The conversion record the command's dialog edits (kept for the program's run).
extern VA_CONCCONV g_ConcConvT1map;

// The T1 map of the set: the first real 3D layer whose name contains "T1-map" (case-sensitive);
// null when there is none.
CVol* TW_FindT1mapLayer(CDrawSet& set);

namespace twk::dynamic {

// Operand 4D (ROI optional); the concentration dialog offers methods 2, 7 and 8 with a T1 map and
// method 2 alone without; the result "<volume> - <method name>" is added with colour scheme 1.
// A T1 map of other width, height or depth than the series is refused before the dialog.
bool ConcentrationUsingT1map(CDrawSet& set);

}  // namespace twk::dynamic
