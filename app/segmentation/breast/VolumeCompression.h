#pragma once
// The compression and denoising trials of "System > Test" on the working volume (never an ROI):
// the adjacent-slice residual ("Trivial residual"), the Ynet predictor's residual ("Ynet residual"),
// the EquiNet compression figures against a JPEG-LS size estimate (a report box), and the EquiNet
// denoiser ("denoise"). The three compression trials need an integer (signal intensity) volume;
// the denoiser takes integer or real ones. Result layers take the operand as template and its
// display filter. Messages read "CDrawSet::<operation> : <text>".

#include "CString.h"

class CDrawSet;
class CDrawView;

namespace twk::net {

bool TrivialCompressVolume(CDrawSet& set, CDrawView* view);
bool YNet_CompressVolume(CDrawSet& set, CDrawView* view);
bool EquiNet_CompressVolume(CDrawSet& set, CDrawView* view);
bool EquiNet_DenoiseVolume(CDrawSet& set, CDrawView* view);

// The text of the EquiNet report box from its seven figures; an EquiNet size of 0 per voxel shows
// "n/a" as the improvement.
CString EquiNetReportText(double totalBytes, double equiNetBitsPerVoxel, double equiNetAverageDifference,
                          double locoBitsPerVoxel, double locoAverageDifference, double seconds);

}  // namespace twk::net
