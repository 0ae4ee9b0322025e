#pragma once
// The settings of the omni-directional blood-vessel tracking that makes an image-derived input
// function (IDIF): voxels whose time curves resemble each other are followed along a vessel,
// within the diameter and turning limits, and the vessel's mean curve becomes the input function.

#include <cstdint>

#pragma pack(push, 1)
// Byte-packed (87 bytes): every field follows the previous one without a gap.
struct VA_IDIFOMNIDIR {
  uint32_t conversion = 0;        // data conversion: 0 signal unchanged, 1 enhancement
  double reserved = 2.0;          // kept for the tracking; 2.0 in every preset
  double maxLength = 20;          // longest vessel followed, mm
  double minDiameter = 5;         // mm
  double maxDiameter = 5;         // mm
  double maxTurn = 30;            // largest turn between steps, degrees
  uint8_t bidirectional = 1;      // track both ways from the seed
  uint8_t adaptive = 1;           // adapt the reference curve as the track goes on
  int32_t norm = 2;               // curve distance: 1 L1, 2 L2
  double peakTimeTolerance = 20;  // s
  double peakLowThreshold = 70;   // % of the seed's peak signal
  int32_t higherSignal = 0;       // higher-signal voxels chosen by 0 percentage, 1 volume
  double higherPercentage = 100;  // %
  double higherVolume = 200;      // mm3
  uint8_t trackingMap = 0;        // also produce a tracking map
};
#pragma pack(pop)
static_assert(sizeof(VA_IDIFOMNIDIR) == 87, "VA_IDIFOMNIDIR is 87 bytes, byte-packed");

#include "TwkTypes.h"

class CVol;

// The image-derived input function of a dynamic (4D) volume: the blood vessel nearest the seed box
// is tracked and its voxels returned as a new 3D ROI frame (null when no vessel was found, on bad
// arguments, or when Esc stopped the work).
//
// Curves. Every voxel's curve is its signal over the time points (data conversion 0) or its
// relative enhancement (S - S0) / S0 over its pre-contrast mean S0 (data conversion 1). The
// pre-contrast time points are those before the reference curve first rises above its first value
// by a tenth of its rise. A curve's peak is its largest value (after the pre-contrast mean is taken
// off when comparing shapes), its peak time the time of that value.
//
// Reference. The reference curve is that of the seed-box voxel whose curve has the highest peak.
// The seed box must hold an enhancing voxel: a reference whose rise over its pre-contrast mean is
// not above six times the noise of the box's curves (the robust spread of successive differences)
// gives "No enhancing vessel was found in the seed box".
//
// Acceptance. A voxel is accepted when
//   - the distance between its curve and the reference, both taken off their pre-contrast means
//     and divided by their rise, is at most reserved / 10 (the record's value at offset 4; 2.0: 0.2),
//     the distance being the mean absolute difference (norm 1) or the root mean square difference
//     (norm 2) over the time points;
//   - its peak time lies within the peak time tolerance of the reference's;
//   - its peak is at least the low-threshold percentage of the reference's peak.
// With "Adaptive" the reference becomes the mean curve of the voxels accepted so far after every
// step.
//
// Tracking. The accepted voxels within a ball around the reference voxel (radius 1.5 x the maximum
// diameter plus two steps) give the vessel's first axis (their principal direction) and centre.
// From there the track moves in steps of the finest voxel spacing along the axis, forwards and,
// with "Bi-directional", backwards. At each step the candidate voxels are those of the slab one
// step thick across the axis, within the maximum diameter's radius plus a step of it; they are
// examined in parallel. The accepted ones give the new centre (their centroid) and the new axis
// (from the centroid two steps back, or the last centre, to it), which turns at most "Max turn"
// degrees from the previous axis. The cross-section's radius is that of the accepted voxels' area,
// kept between half the minimum and half the maximum diameter; the accepted voxels within it of the
// axis join the vessel. The track ends when a step finds fewer accepted voxels than a quarter of
// the minimum diameter's disc (at least one), leaves the volume, or reaches "Max length" (the
// whole track; half of it each way when bi-directional).
//
// Higher-signal voxels. Of the vessel's voxels, those with the highest peaks are kept: the given
// percentage of them (choice 0) or as many as fill the given volume in mm3 (choice 1).
//
// Outputs, each optional: *tracking, a 32-bit integer frame holding the step index (1 at the seed,
// growing along the track both ways) of every vessel voxel and 0 elsewhere; *fitness, a real frame
// holding the similarity 1 - distance (at least 0) of every examined voxel and 0 elsewhere.
//
// Refused (null, with the message under "CVol::GetIDIF_OmniDir" when show is set): a volume that is
// not a 4D non-ROI volume, a seed box outside the volume, a minimum diameter above the maximum or
// not positive, a length not positive, a norm other than 1 or 2, a conversion other than 0 or 1.
// The times are those of the volume's dynamic coordinates (the time point index without them).
FRAME* VA_VolGetIDIF_OmniDir(const CVol* vol, const VA_IDIFOMNIDIR* record, const RECT3D* seedBox,
                             FRAME** tracking, FRAME** fitness, bool show);
