#pragma once
// The working grids of the kidney segmentations: a box of a frame read into plain arrays (doubles
// for signal, one byte per voxel for masks, x fastest), the morphology and component steps on such
// masks, the masked box mean and the histogram thresholds. Internal to the renal family.

#include <cstdint>
#include <vector>

#include "TwkTypes.h"

namespace twk::renal {

struct Grid {
  int w = 0, h = 0, d = 0;
  int64_t size() const { return int64_t(w) * h * d; }
  int64_t index(int x, int y, int z) const { return (int64_t(z) * h + y) * w + x; }
};

inline Grid gridOf(const RECT3D& box) { return Grid{box.x1 - box.x0 + 1, box.y1 - box.y0 + 1, box.z1 - box.z0 + 1}; }
inline RECT3D wholeBox(const DIM3D& d) { return RECT3D{0, 0, 0, d.w - 1, d.h - 1, d.d - 1}; }
// The box clipped to the dimensions; false when nothing is left.
bool clipBox(RECT3D* box, const DIM3D& dims);

using Mask = std::vector<uint8_t>;

// Time point t of the frame inside the box as doubles (voids stay 1e60; ROIs read 1 and 0).
std::vector<double> readValues(const FRAME* frame, int t, const RECT3D& box);
// Time point t of an ROI inside the box as 1 and 0.
Mask readMask(const FRAME* roi, int t, const RECT3D& box);
// A new ROI frame of dims (one time point) holding the mask at the box, clear elsewhere.
FRAME* maskToRoi(const Mask& mask, const RECT3D& box, const DIM3D& dims);

// Grows or peels the mask by mm on the spacing (exact Euclidean distances, VA_RoiInflate and
// VA_RoiDeflate); zero does nothing. False on failure or Esc (the mask is then unchanged).
bool grow(Mask& mask, const Grid& g, const SPC& spc, double mm, bool show);
bool peel(Mask& mask, const Grid& g, const SPC& spc, double mm, bool show);
// Fills the enclosed holes in 3D, then those of every slice.
bool fillHoles(Mask& mask, const Grid& g, bool show);

// Keeps the 26-connected components of the mask that hold a voxel of seed; false (mask emptied)
// when none does.
bool keepComponentsTouching(Mask& mask, const Grid& g, const Mask& seed);
// Keeps the largest 26-connected component; false for an empty mask.
bool keepLargestComponent(Mask& mask, const Grid& g);
// Counts the set voxels.
int64_t countSet(const Mask& mask);

// The mean of values over the box of half-widths (rx, ry, rz) voxels around every voxel, taken
// over the voxels where weight is set (sums of value x weight over sums of weight, separable running
// sums); 0 where the box holds none.
std::vector<double> maskedBoxMean(const std::vector<double>& values, const Mask& weight, const Grid& g, int rx, int ry,
                                  int rz);

// The voxels whose whole box of half-widths (rx, ry, rz) voxels is set inside the grid (a box
// erosion; the grid's outside counts as clear).
Mask erodeBox(const Mask& mask, const Grid& g, int rx, int ry, int rz);

// The value at the given percent of the values where mask is set (null: all), linear between the
// sorted values; false when there are none.
bool percentile(const std::vector<double>& values, const Mask* mask, double percent, double* out);
// The two-class Otsu threshold of the values where mask is set (null: all), on bins bins over their
// range: the low edge of the upper class's first bin (the first maximum of the between-class
// variance). False when fewer than two distinct values are present.
bool otsuThreshold(const std::vector<double>& values, const Mask* mask, int bins, double* threshold);

// Half-widths in voxels of mm on each axis of the spacing (at least 0).
void radiiInVoxels(const SPC& spc, double mm, int* rx, int* ry, int* rz);

}  // namespace twk::renal
