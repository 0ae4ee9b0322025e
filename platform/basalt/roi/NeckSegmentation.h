#pragma once
// The neck of a head-and-neck MR volume (axial slices, z running along the body) as an ROI, from a
// seed box placed in the neck.
//
// The body is the voxels of time point 0 above half the median signal of the seed box, with the
// holes of every slice filled, connected (6-connected) to the seed box's centre. A seed whose
// median is not above twice the background (the median of the slices' edge voxels) lies in the
// air and is refused. Its cross-section
// area per slice, smoothed along z by a Gaussian whose standard deviation is a twentieth of the
// feature radius, is the profile. The neck's reference area is the smallest smoothed area within
// the seed box's slices; from there the neck runs both ways along z while the smoothed area stays
// below the reference grown by the feature threshold (a relative area change: 0.3 stops where the
// section is 30 % wider than the neck's narrowest), and never further than the feature radius
// from the seed box. The shoulders' widening ends it on one side, the skull base on the other. The
// neck ROI is the body within those slices.

#include "TwkTypes.h"

struct VA_MRINECKSEG {
  double featureRadius = 100;    // mm
  double featureThreshold = 0.3; // relative area change
};

// A new 3D ROI of the volume's slice grid, or null for a frame that is not an integer or real
// volume, a seed box outside the volume, a seed without body signal, bad parameters, no memory or
// Esc (reported with show, as "VA_SegmentNeckFromMri : ...").
FRAME* VA_SegmentNeckFromMri(const FRAME* mr, const SPC* spacing, const VA_MRINECKSEG& parms, const RECT3D& seedBox,
                             bool show);
