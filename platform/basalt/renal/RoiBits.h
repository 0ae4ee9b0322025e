#pragma once
// Bitwise operations between two ROI frames of one width, height and depth, in place on the first:
// the merges and constraints of the kidney segmentation check. The second ROI may have one time
// point (applied to every time point of the first) or the first's time points. Failures are
// reported as "<function> : <text>" when show is set; the first ROI is then unchanged.

#include "TwkTypes.h"

// Operations of VA_RoiBitOperation.
enum : int {
  VA_ROIBIT_UNION = 1,         // a | b
  VA_ROIBIT_INTERSECTION = 2,  // a & b
  VA_ROIBIT_DIFFERENCE = 3,    // a & ~b
  VA_ROIBIT_COMPLEMENT = 5,    // ~a (one operand: b is not read and may be null)
};

bool VA_RoiBitOperation(FRAME* a, const FRAME* b, int operation, bool show = true);
// The intersection: a keeps only the voxels that mask holds.
bool VA_RoisAND(FRAME* a, const FRAME* mask, bool show = true);
