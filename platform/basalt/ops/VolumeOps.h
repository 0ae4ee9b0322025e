#pragma once
// Voxel-kind conversions, value ranges, void voxels, mirroring and test patterns of the imaging core.
// Frames returned are new and belong to the caller (PR_FrameDelete); volumes returned are new.
// Void voxels are 1e60 in real frames and 16777215 in 32-bit integer frames; conversions carry them
// across (a void that a narrower integer frame cannot mark becomes 0 there).

#include <cstdint>

#include "TwkTypes.h"

class CVol;

// A real frame as unsigned integers of bits result bits (1..32; 8-, 16- or 32-bit voxels): each
// value plus bias, rounded to the nearest integer and clamped to [0, 2^bits - 1]; a defined value
// that would land on the 32-bit void (16777215) takes 16777214, so it stays defined. Null for a frame
// that is not real or bits out of range (reported when show is set).
FRAME* VA_VolRealToInteger(const FRAME* frame, double bias, int bits, bool show);
// A copy with bpv bits per voxel: 8, 16, 32 (integers, clamped; a defined value never becomes the
// 32-bit void, as above) or 64 (reals); an ROI becomes 0/1.
// bpv 1 gives an ROI of the voxels that are neither 0 nor void.
// The two further arguments are accepted for the callers that pass them and change nothing.
FRAME* VA_VolConvertBits(const FRAME* frame, int bpv, int reserved1 = 0, int reserved2 = 0);
// A copy of an integer volume with real voxels (geometry and records copied).
CVol* VA_VolIntegerToReal(const CVol* vol, bool show);
// Converts an integer volume to real voxels in place: value * scale + offset.
bool VA_VolIntegerToReal(CVol* vol, double scale, double offset);
// A copy of an ROI volume as 8-bit integers, 1 inside and 0 outside.
CVol* VA_RoiToInteger(const CVol* roi, bool show);

// Minimum and maximum of the defined voxels of time point t (-1: all), inside mask when given (an
// ROI of the frame's width, height and depth, one time point or the frame's). False when no voxel
// counts.
bool VA_VolMinMax(const FRAME* frame, int t, const FRAME* mask, double* minimum, double* maximum);
// Whether a CT's voxels are its stored integers (Hounsfield units + 1024, as CT series load) rather
// than Hounsfield units: no defined voxel below 0, where a CT in Hounsfield units holds its air
// about -1000. An empty frame counts as stored integers.
bool VA_CtHoldsStoredIntegers(const FRAME* frame);
// Every defined voxel of a real frame is a whole number (integer frames always are); a NaN or an
// infinity makes it false, as integer voxels could not keep it.
bool VA_IsQuasiInteger(const FRAME* frame);
// The minimum and maximum of the defined voxels of a real frame (all time points) and whether every
// one of them is a whole number, in one pass. False for a frame that is not real or holds no defined
// voxel (void voxels, 1e60, are left out; NaN and the infinities are left out and count as not
// whole).
bool VA_VolRealRange(const FRAME* frame, double* minimum, double* maximum, bool* whole);
// The frame holds at least one void voxel: the void mark 1e60 (16777215 in 32-bit integer frames),
// which exports replace; NaN and the infinities are kept as they stand and not counted.
bool VA_VoidVoxPresent(const FRAME* frame);
int64_t VA_VolCountVoidVoxels(const FRAME* frame);
// The voxels without a defined value, all time points: the void mark, NaN and the infinities in
// real frames, the integer void in 32-bit integer frames; 0 for other frames.
int64_t VA_VolCountUndefinedVoxels(const FRAME* frame);

// Reverses the voxel order along axis 0 (x), 1 (y), 2 (z) or 3 (time points) in place. With
// keepWorld (spatial axes only) orientation and image positions change so that every voxel keeps
// its place in the patient: mirroring twice restores the volume exactly.
bool VA_VolMirror(CVol* vol, bool keepWorld, int axis);

// Fills the frame with a checkerboard of 8-voxel cubes alternating 0 and 1000 (the largest value of
// 8-bit frames, 1 in ROI frames).
bool VA_MakeCheckerBoard(FRAME* frame, bool show);
