#pragma once
// Texture maps of a volume: the texture-gradient magnitude (one scale or many) and the texture
// edge map built on it. Both return a new real frame (64-bit) of the volume's width, height and
// depth, of one time point (time >= 0) or of all (time < 0).
//
// The texture gradient at voxel p, radius r (voxels of the smallest spacing s):
//   The ball is the set of offsets d with |d|_mm <= r s + 1e-9 (so the ball is round in
//   millimetres); rho = |d|_mm / s. Along axis a the two opposite half-balls are the offsets with
//   d_a > 0 ("plus") and d_a < 0 ("minus"); offsets with d_a = 0 belong to neither.
//   Each offset weighs, with sigma = r / 2 (the record's voxel weights):
//     0 constant  w = 1
//     1 Gaussian  w = exp(-rho^2 / (2 sigma^2))
//     2 Rayleigh  w = q exp(-q^2 / (2 sigma^2)), q = rho + 0.5
//     3 radial    w = 1 - rho / (r + 1)
//   Only neighbours inside the volume, inside the constraint ROI (when one is given) and not void
//   (1e60 in real frames, 16,777,215 in 32-bit integer frames) are read; each half-ball's weights
//   are normalised over the neighbours read.
//   The signed component g_a of the two weighted value distributions P (plus) and M (minus):
//     metric 0  g_a = mean_w(P) - mean_w(M)
//     metric 1  g_a = sign * EMD(P, M), the earth mover's distance of the two weighted
//               distributions, the L1 distance of their cumulative distributions
//               (integral of |F_P(x) - F_M(x)| dx), signed as mean_w(P) - mean_w(M) (+ for 0).
//   A half-ball without a neighbour read gives g_a = 0.
//   The magnitude L = sqrt(g_x^2 + g_y^2 + g_z^2), shaped by the magnitude measure with the
//   coefficient c (the record's normalisation; 1 when not above 0):
//     0 linear L,   1 logarithmic ln(1 + L / c),   2 normalised L / c.
//   A defined voxel outside the constraint gives 0; an undefined voxel (void, NaN or infinite)
//   gives the void value 1e60. Neither is read as data.
// Multi-scale: the scales are the admissible radii of VA_RerazoRadiusSet(high) within
// [low, high] (low and high taken in order), ascending; when none lies there, the high radius
// alone. At each voxel the map holds the largest shaped magnitude over the scales.
//
// The edge map (VA_URALEDGE): the multi-scale linear magnitude M of the record's metric, weights
// and radii, with the components of the scale that gave it. A voxel keeps M where M is above the
// edge signal threshold and not below M at the two neighbours p +- round(g / |g|) along the
// gradient direction (ties within a relative 1e-12 are ties) (a neighbour outside the volume or the constraint counts as 0); elsewhere 0
// (the void value at undefined voxels).
//
// Single slices (depth 1) use discs in their plane.

#include "CString.h"
#include "TwkTypes.h"
#include "filters/TextureGradient.h"

// The texture-gradient magnitude of time point time (< 0: every time point) of frame, spacing spc
// (null: 1 mm), within constraint (an ROI of the frame's width, height and depth, one time point or
// the frame's; null: everywhere). Null, with a message when show is set, for bad arguments or no
// memory; null without a message when Esc stopped it.
FRAME* VA_TextureGradientMap(const FRAME* frame, const SPC* spc, const VA_URALGRAD* record, const FRAME* constraint,
                             int time, bool show);
// The texture edge map (see above), with the same arguments.
FRAME* VA_TextureEdgeMap(const FRAME* frame, const SPC* spc, const VA_URALEDGE* record, const FRAME* constraint,
                         int time, bool show);

// Names that are stable per setting: "UralGrad_m%d_w%d_s%d_n%g_r%g-%g" (metric, weights,
// magnitude measure, coefficient, low and high radius) and "UralEdge_m%d_w%d_r%g-%g_t%g". Every
// gradient name contains "UralGrad" and every edge name "UralEdge".
CString VA_GetUralGradName(const VA_URALGRAD* record);
CString VA_GetUralEdgeName(const VA_URALEDGE* record);
