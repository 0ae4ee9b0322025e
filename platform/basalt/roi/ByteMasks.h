#pragma once
// ROI frames as one byte per voxel and back, for the family's algorithms that work on byte masks
// without ITK (sulci prints, chambers): one parallel pass over the image lines each way.

#include <oneapi/tbb/parallel_for.h>

#include <cstdint>
#include <cstring>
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

// Line of n bytes as ROI bits, set where the byte is not 0 (eight bytes at a time: each made 0 or
// 1, then gathered into one byte, the first voxel in its highest bit). Bytes of the line past the
// last voxel's are left as they are.
inline void packLine(const uint8_t* src, int64_t n, uint8_t* bits) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kTops = 0x8080808080808080ull;
  int64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    uint64_t v;
    std::memcpy(&v, src + x, 8);
    const uint64_t ones = ((((v & kLow7) + kLow7) | v) & kTops) >> 7;
    bits[x >> 3] = uint8_t((ones * 0x8040201008040201ull) >> 56);
  }
  if (x < n) {
    uint8_t last = 0;
    for (int64_t i = x; i < n; ++i)
      if (src[i]) last |= uint8_t(0x80u >> (i - x));
    bits[x >> 3] = last;
  }
}

// A new ROI frame of one time point whose voxels are set where the byte is not 0.
inline FRAME* packNonZero(const uint8_t* bytes, const DIM3D& dims) {
  FRAME* roi = PR_FrameCreate(FRM_ROI, 1, DIM3D{dims.w, dims.h, dims.d, 1}, true);
  if (!roi) return nullptr;
  tbb::parallel_for(int64_t(0), int64_t(dims.h) * dims.d, [&](int64_t line) {
    packLine(bytes + line * dims.w, dims.w, twk::frameLine(roi, line % dims.h, line / dims.h, 0));
  });
  return roi;
}

inline bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->bpv == 1 && f->data; }

}  // namespace twk::bytemask
