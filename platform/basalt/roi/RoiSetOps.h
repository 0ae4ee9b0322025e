#pragma once
// Unions and differences of ROI frames and their voxel counts per slice, word by word on the packed
// lines (one parallel pass over the lines; the zero padding of the lines stays zero).
//
// Two ROIs combine when their width, height and depth agree; the second operand has the first's
// time points or a single one, which then applies to every time point of the first. Frames
// returned are new and belong to the caller (PR_FrameDelete).

#include <cstdint>

#include "TwkTypes.h"

// a OR b as a new ROI of a's size; null for frames that are not ROIs or do not combine.
FRAME* VA_RoisOR(const FRAME* a, const FRAME* b);
// target |= source, in place; false (target unchanged) when they do not combine.
bool VA_RoiOR(FRAME* target, const FRAME* source);
// a AND NOT b as a new ROI of a's size.
FRAME* VA_RoisAandNotB(const FRAME* a, const FRAME* b);
// True in *multi when the ROI holds voxels on more than one slice (of any time point).
bool VA_RoiIsMultislice(const FRAME* roi, bool* multi);
// Voxels of every slice of time point t: counts[z] for z in 0 .. depth - 1 (the caller's array).
bool VA_RoiSliceNumVox(const FRAME* roi, int t, int64_t* counts);
