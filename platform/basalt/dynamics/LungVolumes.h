#pragma once
// Volumes of a breathing organ over time: the volume of a 4D region of interest at every time point
// and the spirometry indices of such a volume curve.

#include "TwkTypes.h"

class CVol;

// The volume of the ROI at every time point: its voxel count times the voxel volume
// spc.x * spc.y * spc.z (mm3 for spacings in millimetres), as a new pf_malloc array of T doubles
// in stored time order. The time points are counted in parallel; the padding bits of the lines do
// not count. Null when the frame is not an ROI frame or memory runs out.
// CVol::GetRoiVolumeCurve is the member form (the volume's own spacing).
double* VA_RoiVolumeCurve(const FRAME* roi, const SPC& spc);

// Spirometry indices of a volume curve of n points over strictly increasing times (seconds); the
// indices come in the curve's volume unit:
//   FVC    forced vital capacity: the largest volume minus the smallest.
//   FEV1   forced expiratory volume in one second: from every local maximum i of the curve (a point
//          not below its predecessor and above its successor) the volume may fall over the next
//          second; the drop is volume[i] minus the smallest volume of the linearly interpolated
//          curve on [times[i], times[i] + 1] (cut at the last time). FEV1 is the largest drop.
//   tidal  tidal volume: the median of the peak-to-trough amplitudes of the breathing cycles. The
//          turning points are found with a hysteresis of 5 % of the FVC: the curve turns where it
//          has moved away from its running extreme by more than that, so jitter of the segmentation
//          makes no cycles; the first and the last point count as turning points when the curve
//          leaves or reaches them by more than the hysteresis. Every peak followed by a trough
//          gives one amplitude; the median of an even count is the mean of the two middle ones.
//          0 when the curve holds no peak followed by a trough.
// A constant curve gives 0 for all three. False (outputs untouched) for n < 2, null arrays,
// non-finite values or times that do not increase.
bool VA_SpirometryCalculate(const double* volume, const double* times, int n, double* fvc, double* fev1,
                            double* tidal);

// The displacement of the diaphragm under a lung ROI of a 4D volume, in centimetres per time point
// (a new pf_malloc array of T values in stored time order). The cranio-caudal axis is the voxel
// axis closest to the patient's head-feet direction (the row and column directions and the slice
// step between the first and last image positions, else the normal of the rows and columns). At
// every time point each line of voxels along that axis that meets the ROI gives its most inferior
// ROI voxel; the mean position of these voxels is the level of the ROI's inferior surface. The
// displacement is the level at the first time point minus the level at each time point: positive
// when the surface has moved towards the feet (inspiration). Time points where the ROI is empty
// take the level linearly interpolated from their nearest non-empty neighbours (held at the ends);
// an ROI empty everywhere gives 0. Null for a volume that is not an ROI or failed allocation, with
// "VA_LungDiaphragmDisplacementCM : ..." when show is set.
double* VA_LungDiaphragmDisplacementCM(const CVol* roi, bool show);
