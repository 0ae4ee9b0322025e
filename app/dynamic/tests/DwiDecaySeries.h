#pragma once
// The diffusion series of the extrapolation tests: 2 x 2 voxels of one slice at b-values 0, 200,
// .. 800 s/mm2, every voxel decaying as 800 exp(-0.001 b).

#include <cmath>

#include "DocTestKit.h"
#include "volume/VoxelAccess.h"

namespace twk::phantom {

inline CVol* dwiDecaySeries() {
  CVol* vol = twk::testkit::makeVol(FRM_REAL, 2, 2, 1, 5, L"/data/dwi.nii");
  for (int k = 0; k < 5; ++k) {
    vol->dyn[k].bValue = 200.0 * k;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) twk::setVoxelValue(vol->frame, x, y, 0, k, 800.0 * std::exp(-0.001 * 200.0 * k));
  }
  return vol;
}

}  // namespace twk::phantom
