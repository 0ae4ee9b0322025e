#pragma once
// ROI frames as one byte per voxel and back, for the family's algorithms that work on byte masks
// without ITK (sulci prints, chambers): one parallel pass over the image lines each way.

#include <oneapi/tbb/parallel_for.h>

#include <cstdint>
#include <vector>

#include "TwkTypes.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::bytemask {

inline int64_t voxels(const DIM3D& d) { return int64_t(d.w) * d.h * d.d; }

// Time point t of an ROI frame as w x h x d bytes (x fastest): value where the bit is set, 0
// elsewhere. False when memory runs out.
inline bool unpack(const FRAME* roi, int t, std::vector<uint8_t>& out, uint8_t value = 1) {
  const DIM3D& d = roi->dim;
  try {
    out.assign(size_t(voxels(d)), 0);
  } catch (...) {
    return false;
  }
  tbb::parallel_for(int64_t(0), int64_t(d.h) * d.d, [&](int64_t line) {
    const int64_t z = line / d.h, y = line % d.h;
    const uint8_t* bits = twk::frameLine(roi, y, z, t);
    uint8_t* dst = out.data() + line * d.w;
    for (int x = 0; x < d.w; ++x)
      if (twk::getBit(bits, x)) dst[x] = value;
  });
  return true;
}

// A new ROI frame of one time point whose voxels are set where keep(byte) holds.
template <class Keep>
FRAME* pack(const uint8_t* bytes, const DIM3D& dims, Keep keep) {
  FRAME* roi = PR_FrameCreate(FRM_ROI, 1, DIM3D{dims.w, dims.h, dims.d, 1}, true);
  if (!roi) return nullptr;
  tbb::parallel_for(int64_t(0), int64_t(dims.h) * dims.d, [&](int64_t line) {
    const int64_t z = line / dims.h, y = line % dims.h;
    uint8_t* bits = twk::frameLine(roi, y, z, 0);
    const uint8_t* src = bytes + line * dims.w;
    for (int x = 0; x < dims.w; ++x)
      if (keep(src[x])) twk::setBit(bits, x, true);
  });
  return roi;
}

inline bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->bpv == 1 && f->data; }

}  // namespace twk::bytemask
