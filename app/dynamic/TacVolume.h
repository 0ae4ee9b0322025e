#pragma once
// A time-activity-curve file as a synthetic 4D document, so that the tools for dynamic volumes
// (parametric maps, single-curve fits) work on a curve.

#include <cstdint>
#include <functional>

#include "TwkTypes.h"

class CDrawDoc;

// Opens the curve file at path (asked with the curve-file picker when empty) as a new document
// whose volume carries the curve in every voxel: silent gives one voxel without noise, otherwise
// the "TAC Volume Attributes" dialog asks the size and the noise. modality: 0 CT, 1 MR, 2 PET;
// 10000 asks for it. Null when cancelled (quietly) or when the file cannot be read or the volume
// would hold more than TW_TAC_VOLUME_MOST_VALUES values (voxels x time points) or need more memory
// than the process may take (reported, naming the file). The curve's points are counted before
// they are read: a curve of more points than the smallest such volume may have is refused then.
CDrawDoc* TW_OpenTacAs4D(int modality, const wchar_t* path, bool silent);
constexpr int64_t TW_TAC_VOLUME_MOST_VALUES = int64_t(1) << 25;

// The "TAC Volume Attributes" dialog on its defaults (32 x 32 x 1, noise 0 %): on OK, width,
// height and depth with one time point, and the noise in percent as entered.
bool TW_DlgTacVolume(DIM3D* dims, double* noise);

// "Dynamic Experiment Module : Process Single Curve": a curve file chosen by the user opens as a
// one-voxel 4D document (PET, silently), whose window minimise() minimises (the program's; may be
// empty); an ROI layer "roi" covering the whole volume is added and made active, the
// parametric-map driver fits the model to that single curve (model 0, mask 4, modal dialog, results
// shown), and the document is closed without saving. False when the file is not opened or the fit
// gives no result.
bool TW_ProcessSingleCurve(const std::function<void(CDrawDoc* doc)>& minimise);
// "Process Single Curve with Monte Carlo": the curve file opens through the "TAC Volume Attributes"
// dialog (a volume of noisy copies of the curve, PET), and the driver fits every voxel (model 0,
// mask 1, modal dialog); the document stays open with its maps.
bool TW_ProcessSingleCurveMonteCarlo();
