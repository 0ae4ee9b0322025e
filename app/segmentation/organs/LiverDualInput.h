#pragma once
// "Workflows > Liver-Dual compartment\Dual Input modelling": the preparation of a DCE liver series
// for dual-input modelling, on a set of exactly the 4D signal volume and the liver ROI. Messages
// under the operations' names ("CDrawSet::LiverDCDI_LiverRegister4D",
// "CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise").

class CDrawSet;
class CDrawView;

namespace twk::liver {

// "Register Liver 4D": the series motion-corrected onto the liver. Every view moves to time point
// 0 and the ROI's middle slice; time point 0 of the series is replaced by the ROI image (100
// inside, 0 outside) while AutoFocus 4D (the two-document record, its noise taken from the kept
// time point and its mask flag set; its dialog shown) registers every time point onto it. Time
// point 0 is written back into the source series whatever its voxel type, and into the corrected
// series, on every path after the replacement (success, Cancel, failure). True when the corrected
// series was added.
bool LiverDCDI_LiverRegister4D(CDrawSet& set, CDrawView* view);

// "Blood Vessel removal from Liver ROI": the time of active rise (kinetic model 5, free parameters
// 0.2, 0.95, 0.9, 0.5, the domain's conversion method 2) mapped over the liver, the liver ROI split
// on that map by the threshold-split dialog (relative, 0.2) into "Vessel" (green) and "Liver"
// (dark blue), the map deleted. On acceptance the layers are the volume, the unmarked liver, the
// further maps of the model and the two results, layer 2 active. True when the split was accepted.
bool LiverDCDI_BloodVesselSegment_TimeOfActiveRise(CDrawSet& set, CDrawView* view, bool silent);

}  // namespace twk::liver
