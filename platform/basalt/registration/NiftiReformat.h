#pragma once
// A folder of NIfTI files brought to common dimensions and resolution.
//
// The survey reads the headers of every ".nii" and ".nii.gz" file of a folder (not below):
// resolution = the finest in-plane spacing (the smaller of x and y over all files, mm); extents =
// the largest field of view per axis (width x spacing, height x spacing, depth x spacing, mm);
// maxTimepoints = the most time points; singleSlice = every file has one slice.
//
// The reformat writes every file of the source folder as "<title>.nii" into the target folder,
// resampled about its centre (the centre of the source grid lands on the centre of the new grid,
// the orientation is kept and the image positions follow) with linear interpolation on the imaging
// core's resampler (VA_ResliceAffine); voxels that map outside the source are 0. Integer files stay
// integer (values rounded), real files stay real. The new grid:
//  - resolution > 0: width x height x depth voxels of resolution mm (a depth of 1 keeps the source's
//    slice spacing and samples the source's middle depth, (depth - 1) / 2);
//  - resolution 0 (the "N x N" fitting): width x height voxels of square pixels whose size fits the
//    source's larger in-plane field of view (max(width x sx, height x sy) / N), depth as above;
//    width and height 0 keep every file's own grid (only the time points change).
// The time points: n > 0 gives n (the first n, or the last repeated with its time extrapolated, as
// VA_VolChangeNumberTimepoints); the token 0 keeps each file's own; the token -1 writes one time
// point, the mean over all of them.
//
// Failures (a folder without NIfTI files, a file that cannot be read or has no geometry, a bad
// grid or token, a file that cannot be written) are reported naming the file when show is set;
// files written before stay. Progress runs over the files; Esc stops between them.

#include <vector>

#include "CString.h"

bool VA_DetermineCommonDimAndResl(const wchar_t* folder, double* resolution, double* extentX, double* extentY,
                                  double* extentZ, int* maxTimepoints, bool* singleSlice, bool show);
bool VA_ReformatToCommonDimAndResl(const wchar_t* source, const wchar_t* target, double resolution, int width,
                                   int height, int depth, int timepoints, bool show);
// The files the reformat writes for the NIfTI files of the source folder ("<title>.nii" in the
// target), in the order it writes them.
std::vector<CString> VA_ReformatOutputPaths(const wchar_t* source, const wchar_t* target);
