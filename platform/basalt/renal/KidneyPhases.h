#pragma once
// Cortex and medulla of a kidney from its arterial and equilibrium phases. On the arterial phase
// the cortex enhances and the medulla has not yet; on the equilibrium phase both hold about the
// same signal. Their ratio tells the two apart whatever the coil's field does (the field divides
// out). Failures are reported as "<function> : <text>" when show is set.

#include "TwkTypes.h"

struct VA_SPLITTHRPARMS;

// Cortex and medulla inside the kidney ROI (time point roiT of roi). The arterial phase is time
// point arterialT of volume, the equilibrium phase time point equilibriumT of equilibrium (the
// equilibrium image registered onto the arterial grid); all three of one width, height and depth.
// Cortex: the kidney voxels whose arterial / equilibrium ratio is at or above the two-class Otsu
// threshold of the ratio over the kidney (256 bins over its 1st to 99th percentile); medulla: the
// rest of the kidney. Each is then cleaned by one opening (a peel and a grow of one voxel). Two new
// ROI frames of one time point. False for mismatched frames, bad time points or an empty kidney.
bool VA_SegmentCtxMdl_FromArterEqilib(const FRAME* equilibrium, const DIM3D* equilibriumDims, int equilibriumT,
                                      const FRAME* volume, const DIM3D* volumeDims, int arterialT, const FRAME* roi,
                                      const DIM3D* roiDims, int roiT, FRAME** cortex, FRAME** medulla,
                                      bool show = true);

// The source of the cortex and medulla threshold split and the threshold to start it at. The
// arterial and equilibrium phases are the 1-based time points arterial and equilibrium of volume;
// the kidney is the ROI at the arterial time point (its only one when it has one). Over the
// kidney's box (grown by the smoothing radius): with the record's N3 flag both phases are corrected
// by the N3 field of the arterial phase (boxes of fewer than four slices are not corrected); with
// its smooth flag both are smoothed by the record's smoothing; the source is scale x equilibrium /
// arterial, so that the medulla lies above the threshold and the cortex below it (void outside the
// box and where the arterial signal is not positive). The threshold: with initial segmentation 0
// the two-class Otsu threshold of the source over the kidney (256 bins over its 1st to 99th
// percentile), with 1 the middle of the source's range over the kidney. A new real frame of one
// time point; null on failure.
FRAME* VA_SegmentByThreshold(const VA_SPLITTHRPARMS* parms, const FRAME* volume, const SPC* spc,
                             const DIM3D* volumeDims, const FRAME* roi, const DIM3D* roiDims, int arterial,
                             int equilibrium, double scale, double* threshold, bool show = true);
