#pragma once
// Masks of one slice as one byte per pixel (0 or 1, w x h, x fastest), for the tissue recipes that
// work slice by slice: reading and writing slices of frames, 2D components, holes, and the exact
// Euclidean distance to a set of pixels on the true pixel spacing.
//
// Distances: the lower envelope of parabolas along every row, then every column (Felzenszwalb and
// Huttenlocher), squared millimetres between pixel centres, as
// scipy.ndimage.distance_transform_edt measures them with its sampling. Components: 8-connected
// or 4-connected, numbered from 1 in raster order of their first pixel, as scipy.ndimage.label
// numbers them. Holes: the 4-connected clear components that do not touch the slice's edge, as
// scipy.ndimage.binary_fill_holes finds them.

#include <cstdint>
#include <vector>

#include "TwkTypes.h"

namespace twk::slicemask {

// Slice z of time point t of an ROI frame as bytes, and back (the slice is overwritten).
void readRoiSlice(const FRAME* roi, int z, int t, uint8_t* out);
void writeRoiSlice(FRAME* roi, int z, int t, const uint8_t* in);
// Slice z of time point t of an integer or real frame as floats (void voxels read as 1e30).
void readSliceValues(const FRAME* frame, int z, int t, float* out);

// Components of the set pixels: labels (w x h; 0 for clear pixels) and sizes (index 0 unused);
// the number of components.
int label(const uint8_t* mask, int w, int h, bool eightConnected, std::vector<int32_t>& labels,
          std::vector<int64_t>& sizes);
// Fills the holes of at most maxArea pixels (every hole when maxArea < 0).
void fillHoles(uint8_t* mask, int w, int h, int64_t maxArea);
// Clears the 8-connected components of fewer than minArea pixels.
void removeSmall(uint8_t* mask, int w, int h, int64_t minArea);
// Squared distance (mm^2) from every pixel to the nearest pixel whose site byte is nonzero; a
// slice without any site gives 1e30 everywhere.
void distanceSquared(const uint8_t* site, int w, int h, double sx, double sy, std::vector<float>& out);
// The pixels set in mask that are 8-connected, within mask, to a pixel set in seed.
void keepConnectedTo(uint8_t* mask, const uint8_t* seed, int w, int h);

}  // namespace twk::slicemask
