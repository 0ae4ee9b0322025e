#pragma once
// Signal-to-concentration conversion of a whole 4D series, voxel by voxel, with the pre-contrast T1
// taken from a T1 map.

#include "DynExp.h"

struct FRAME;

// Converts every voxel's curve of the 4D volume (inside the ROI when one is given: its first time
// point; voxels outside read 0) by the record's method (ConcConv.h; tissue record, no haematocrit)
// into a new real frame of the volume's dimensions. Methods that need a pre-contrast T1 (4, 6 and
// 8) take it from the T1 map's voxel, in seconds, as the program's own T1 mapping gives it (the
// "T1" output of the variable-flip-angle and inversion-recovery models, "sec"); they need a map.
// A voxel whose T1 is void (1e60, NaN) or not positive, and a point whose conversion has no value,
// reads 1e60. Void signal points are left out of the baseline and read 1e60.
// Null, with a message when show is set, for a volume that is not 4D, an ROI or T1 map of other
// width, height or depth (both sizes named), a method that needs a T1 without a map, a record
// that cannot convert, or Esc (silent). Parallel over voxels; progress while it works.
FRAME* VA_WholeVolumeConcentrationConversion_WithT1map(const VA_CONCCONV* record, const FRAME* volume,
                                                        const FRAME* roi, const FRAME* t1map, bool show);
