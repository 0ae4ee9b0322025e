#pragma once
// The task-file batch: images moved onto other grids by transform files, one task a line.
//
// A task file is text (UTF-8), one task a line: "source ; transform file ; output", each path
// relative to the root folder (sources and transform files may also be absolute); blank lines and
// lines whose first non-blank character is '#' are skipped. For each task the source image is
// read, the ".vtf" transform file is read and must have been made for the source's grid (its
// source grid: the image's width, height, depth and spacing) and name a target grid; the source is
// resliced onto that grid through the transform (VA_ResliceTB_EX) with the record's interpolation
// (0 nearest neighbour, 1 linear, 2-4 Hamming-windowed sinc of radius 2-4) and, when the record's
// downscale flag is set, Gaussian anti-aliasing along the axes the target samples more coarsely.
// An ROI source (a file that keeps the ROI kind) is resliced as the fraction of each voxel inside
// (its 0/1 values interpolated) and a voxel is kept where that fraction is at least the record's
// threshold per cent. The result is written as NIfTI to the output path with the target grid's
// spacing and the source's orientation; missing folders of the output inside the root are made.
//
// An output must lie inside the root (no absolute path, no way out through ".."), end in ".nii"
// or ".nii.gz", and be none of the task file's sources; a refused or failing line writes nothing
// and the batch goes on with the next. The log lists every line's outcome.

#include <cstddef>
#include <cstdint>

#include "CString.h"

#pragma pack(push, 1)
struct VA_TRANSFORMBYFILE {
  int32_t interpolation = 0;  // 0 nearest, 1 linear, 2-4 windowed sinc of radius 2-4
  uint8_t downscale = 0;      // 1: Gaussian anti-aliasing before a downsampling
  int32_t threshold = 50;     // per cent (0-99) of an ROI voxel's resliced fraction that keeps it inside
};
#pragma pack(pop)
static_assert(offsetof(VA_TRANSFORMBYFILE, interpolation) == 0 && offsetof(VA_TRANSFORMBYFILE, downscale) == 4 &&
                  offsetof(VA_TRANSFORMBYFILE, threshold) == 5 && sizeof(VA_TRANSFORMBYFILE) == 9,
              "VA_TRANSFORMBYFILE is packed: int32, uint8, int32");

// Runs the tasks; log (may be null) receives "Transform using Task File\n%u out of %u tasks were
// done\n" and one line per task ("Line %d : done : <output>" or "Line %d : <why>"). False, reported
// when show is set, when the task file cannot be read, the record is out of range, the root does
// not exist, or Esc stopped the batch; true otherwise, also when some lines failed.
bool VA_TransformBatchWithTaskFile(const wchar_t* root, const wchar_t* taskFile, const VA_TRANSFORMBYFILE* record,
                                   CString* log = nullptr, bool show = true);
