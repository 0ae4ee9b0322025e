#pragma once
// Segmentation of a registered dynamic (4D) series inside an ROI by the time curves of its voxels,
// the kidney's cortex, medulla and collecting system enhancing one after the other.
//
// The curves: with the record's non-uniformity flag, every time point is first divided by the N3
// field of the ROI box's mean over time (boxes of fewer than four slices are not corrected); with
// its smoothing radius r, every time point takes the mean of the ROI voxels in the box of
// half-width r around each voxel (residual motion and noise). Static voxels (see VA_SEGMENTDYN)
// take no label. The curves are converted by the record's TAC conversion, with b the first time
// point and e the enhancement (peak - b): 0 "None" c; 1 "Hybrid" c - b; 2 "Normalize" (c - b) / e;
// 3 "Linear concentration" (c - b) / b; 4 the same over its L2 norm; 5 the same over its peak.
// They are clustered by k-means into the record's level of classes (k-means++ seeding from each of
// eight fixed seeds, Lloyd iterations until no voxel changes class or the record's iterations are
// spent, and of the eight partitions the one of least within-class sum of squares: one seeding may
// end where a large class is split in two while two small ones merge; the sums are reduced in a
// fixed order, so the result does not depend on the threads). The classes are
// numbered by the time to peak of their mean curves (ties: by the curves' first moment in time), so
// that label 0 is the earliest, cortex-like class and the last label the latest, the collecting
// system. Long work reports progress and stops on Esc. Failures are reported as "<function> :
// <text>" when show is set.

#include "TwkTypes.h"

struct VA_SEGMENTDYN;

// The label frame: a new 32-bit integer frame of the volume's width, height and depth (one time
// point), holding 0 .. count - 1 at the labelled voxels of the ROI (a 3D ROI of the volume's width,
// height and depth) and the void 16777215 elsewhere; count (the record's level) through
// segmentCount. dyn holds the volume's dynamic coordinates (null: time points 0, 1, 2, ...). Null
// on failure or Esc.
FRAME* VA_VolSegmentDynamic(const VA_SEGMENTDYN* record, const FRAME* volume, const SPC* spc, const FRAME* roi,
                            const DYNCRD* dyn, int* segmentCount, bool show = true);

// The automatic split: the same with three classes; the earliest is the cortex, the two later ones
// the medulla (with collectingSystem given: the middle one the medulla, the latest the collecting
// system). New ROI frames of one time point (an empty class gives an empty frame). False on
// failure or Esc.
bool VA_KidneyAutoSegment(const VA_SEGMENTDYN* record, const FRAME* volume, const SPC* spc, const FRAME* roi,
                          const DYNCRD* dyn, FRAME** cortex, FRAME** medulla, FRAME** collectingSystem,
                          bool show = true);
