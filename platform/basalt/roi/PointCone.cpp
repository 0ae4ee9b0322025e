// The cone from a point to an ROI (see PointCone.h).

#include "PointCone.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "TwkUi.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Shows the message under the function's name only when show is set, and returns null in every
// case, so each refusal below is a single return.
FRAME* refuse(bool show, const wchar_t* text) {
  if (show) twk::showNamedError(L"VA_MakePointToRoiCone", text);
  return nullptr;
}

}  // namespace

FRAME* VA_MakePointToRoiCone(const DPOINT3D* point, const FRAME* roi, double step, bool show) {
  if (!point || !roi || roi->type != FRM_ROI) return refuse(show, L"ROI is required");
  if (roi->dim.t != 1) return refuse(show, L"3D ROI is required");
  if (!std::isfinite(point->x) || !std::isfinite(point->y) || !std::isfinite(point->z))
    return refuse(show, L"The apex is not a finite point");
  if (!(step > 0) || !std::isfinite(step)) return refuse(show, L"The sampling step must be positive");
  const int w = roi->dim.w, h = roi->dim.h, d = roi->dim.d;
  // Each index in 0..rows-1 stands for one (y, z) line of the ROI. For example, with h = 100, row
  // 250 is y = 50, z = 2, as unpacked at the top of the loop.
  const int64_t rows = int64_t(h) * d;
  // The segments mark the result's bits in place; a bit already set is only read, so the voxels
  // every segment crosses (near the apex) are not written over and over by every thread.
  FramePtr cone(PR_FrameCreate(FRM_ROI, 1, DIM3D{w, h, d, 1}, true));
  if (!cone) return nullptr;
  // Each task sets this once if it met any ROI bit. Relaxed order is enough because it is read
  // only after parallel_for has joined.
  std::atomic<bool> any{false};
  const double ax = point->x, ay = point->y, az = point->z;
  const int64_t lineBytes = roi->lineBytes;
  auto mark = [&cone](int64_t x, int64_t y, int64_t z) {
    uint8_t* byte = twk::frameLine(cone.get(), y, z, 0) + (x >> 3);
    const uint8_t bit = uint8_t(0x80u >> (x & 7));
    std::atomic_ref<uint8_t> cell(*byte);
    if (!(cell.load(std::memory_order_relaxed) & bit)) cell.fetch_or(bit, std::memory_order_relaxed);
  };
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, rows), [&](const tbb::blocked_range<int64_t>& r) {
    bool seen = false;
    for (int64_t row = r.begin(); row != r.end(); ++row) {
      const int y = int(row % h), z = int(row / h);
      const uint8_t* line = twk::frameLine(roi, y, z, 0);
      // Lines without a set byte are skipped whole, before any bit is tested.
      if (std::all_of(line, line + lineBytes, [](uint8_t b) { return b == 0; })) continue;
      for (int x = 0; x < w; ++x) {
        if (!twk::getBit(line, x)) continue;
        seen = true;
        const double dx = x + 0.5 - ax, dy = y + 0.5 - ay, dz = z + 0.5 - az;
        const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
        // For length 2.5 and step 1: samples = 2, so s = 0, 1, 2 sample at f = 0, 0.4, 0.8, and s
        // = 3 (f = 1) lands on the voxel's centre. For length 0, every sample is the centre.
        const int64_t samples = int64_t(std::floor(length / step));
        for (int64_t s = 0; s <= samples + 1; ++s) {
          const double f = s > samples ? 1.0 : length > 0 ? double(s) * step / length : 1.0;
          const int64_t vx = int64_t(std::floor(ax + f * dx)), vy = int64_t(std::floor(ay + f * dy)), vz = int64_t(std::floor(az + f * dz));
          // Samples outside the frame are dropped; the rest of the segment is still marked.
          if (vx < 0 || vy < 0 || vz < 0 || vx >= w || vy >= h || vz >= d) continue;
          mark(vx, vy, vz);
        }
      }
    }
    if (seen) any.store(true, std::memory_order_relaxed);
  });
  // Nothing was marked for an empty ROI, and the FramePtr frees the unused frame.
  if (!any.load()) return refuse(show, L"The ROI is empty");
  return cone.release();
}
