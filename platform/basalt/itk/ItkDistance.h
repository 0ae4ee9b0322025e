#pragma once
// Euclidean distance maps of byte masks (ITK's signed Maurer distance map), for the .cpp files of
// the ITK-using families (this header includes ITK; see ItkImageViews.h for the rule). Distances
// are exact Euclidean distances between voxel centres on the mask's spacing.

#include "itk/ItkImageViews.h"

namespace twk::itkv {

// Distance of every voxel to the nearest nonzero voxel of the mask (0 on those voxels); +infinity
// everywhere when the mask has none. Null on failure or Esc (reported under name when show is set).
FloatImage::Pointer distanceToSet(MaskImage* mask, const wchar_t* name, bool show);

// Flips a 0/1 mask in place (the distance to the clear voxels is the distance to the flipped set).
void invertMask(MaskImage* mask);

}  // namespace twk::itkv
