#pragma once
// Lungs, trachea and body of chest CT and of dynamic (4D) MR, time point by time point.
//
// Method, for each time point (slices in parallel inside it):
//   1. signal: with `nonuniformityCorrection` the signal is divided by its smooth tissue field
//      (the tissue's mean over a Gaussian of `biasFieldPrecision` mm in the slice plane, tissue
//      being the voxels above the Otsu level); then it is smoothed in the slice plane by a Gaussian
//      of `smoothRadius` / 2 mm (three box passes per axis);
//   2. the dark level: CT (modality 0) takes `airThreshold` as a stored value, MR takes it times
//      the noise (1.4826 x the median absolute difference of neighbouring voxels along the rows,
//      over sqrt 2); either is lowered to the Otsu level of the smoothed signal (256 bins over its
//      range), so that fat and tissue never count as air. The body level is the larger of the dark
//      level and min + `bodyFilterThreshold` x (max - min);
//   3. body: the largest 26-connected component above the body level, with the enclosed holes of
//      every slice filled (the torso, not the arms beside it, nor the noise of the air; it is not
//      cut to `bodyFilterRadius` around its centre, which would cut the lungs of a real chest);
//   4. dark: the body's voxels at or below the dark level, opened by `minLungThickness` / 2 mm
//      (dark structures thinner than the minimal lung thickness go); the 6-connected dark pieces
//      that touch a voxel outside the body are dropped;
//   5. trachea: on every slice, the dark 8-connected blobs whose centre lies within
//      `centralZoneWidth` / 2 mm of the body's centre (along the rows) and whose equivalent
//      radius lies between `minRadius` and 3 x `minRadius` mm (a tube, not a lung); the trachea is
//      the 6-connected group of such blobs over the most slices (at least two);
//   6. lungs: the dark voxels without the trachea; the two largest 6-connected pieces when the
//      second holds at least a tenth of the first. One piece that holds both lungs is split where
//      it is thinner than `lungSplit` mm: it is peeled by lungSplit / 2, and its voxels go to the
//      nearer (6-connected steps inside it) of the two largest peeled pieces. The piece on the
//      patient's left (larger column where the rows run towards the patient's left) is the left
//      lung. The smoothing pulls the edges inwards, so each lung is grown back on every slice over
//      the pixels within `smoothRadius` mm of it whose unsmoothed signal lies below the middle of
//      the lung's mean and the mean of the tissue just beyond that reach. Every slice's enclosed
//      holes of each lung (vessels) are filled; with `correctFringes` each lung is also closed by
//      minLungThickness / 2 mm in the slice plane (juxtapleural vessels and fringes), inside the
//      body and off the other lung and the trachea.
// The body filter radius, the adaptive filter radius, the filter threshold and the fields the dialog
// does not show are kept in the records for their callers; this method does not need them.

#include "TwkTypes.h"
#include "roi/LungSegRecords.h"

class CVol;

// CVol::SegmentLungsAndTrachea4D: time point t (-1: every time point) of a non-ROI volume with a
// valid spacing. Each output address may be null; the masks made are ROI frames of the volume's
// width, height and depth with the volume's time points (t = -1) or one: lungs (left and right,
// with the trachea unless `excludeTrachea`), body, left lung, right lung, trachea. Lung masks are
// made only with `outputLungMask`, the trachea only with `outputTracheaMask`; a structure that is
// not found gives an empty mask. False, with nothing returned, on failure or Esc; failures are
// reported as "VA_SegmentLungsAndTrachea4D : ..." when show is set (show also shows progress).
bool VA_SegmentLungsAndTrachea4D(const CVol* vol, int t, const VA_SEGLUNG4D* lung, const VA_SEGTRACHEA4D* trachea,
                                 FRAME** lungs, FRAME** body, FRAME** left, FRAME** right, FRAME** tracheaMask,
                                 bool show);
