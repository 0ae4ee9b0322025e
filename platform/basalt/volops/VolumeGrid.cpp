// The defined box of a frame and a resampled grid.

#include "volops/VolumeGrid.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "TwkUi.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

bool VA_VolCropOutVoid(const FRAME* frame, double voidValue, RECT3D* box, FRAME** cropped, bool show) {
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(L"VA_VolCropOutVoid", why);
    return false;
  };
  if (!box || !frame || !frame->data || frame->type == FRM_ROI || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid)
    return fail(L"Invalid volume");
  const DIM3D& d = frame->dim;
  // The integer void reads as the real void.
  const double target = voidValue == double(VOID_INT_VALUE) ? VOID_VALUE : voidValue;
  // Per slice (z, t) the x and y extent of its defined voxels, joined afterwards.
  struct Extent {
    // The starting values lie beyond any index, so the first defined voxel sets both ends. x1 = -1
    // marks a slice with no defined voxel.
    int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
  };
  // One extent per (z, t) slice at index s = t x d.d + z. Each task writes only its own entries,
  // so no locking is needed.
  std::vector<Extent> slices(size_t(int64_t(d.d) * d.t));
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.d) * d.t), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double> line;
    for (int64_t s = r.begin(); s != r.end(); ++s) {
      Extent& e = slices[size_t(s)];
      for (int y = 0; y < d.h; ++y) {
        // Every kind of frame is read as doubles, which lets one comparison with target serve
        // integer and real voxels.
        twk::lineToDoubles(frame, y, s % d.d, s / d.d, line);
        for (int x = 0; x < d.w; ++x)
          if (line[size_t(x)] != target) {
            e.x0 = std::min(e.x0, x), e.x1 = std::max(e.x1, x);
            e.y0 = std::min(e.y0, y), e.y1 = std::max(e.y1, y);
          }
      }
    }
  });
  RECT3D b;
  b.x0 = b.y0 = b.z0 = 1 << 30;
  b.x1 = b.y1 = b.z1 = -1;
  for (int64_t s = 0; s < int64_t(slices.size()); ++s) {
    const Extent& e = slices[size_t(s)];
    // Empty slices are skipped, so a time point adds to the box only the z of its slices that hold
    // defined voxels.
    if (e.x1 < 0) continue;
    const int z = int(s % d.d);
    b.x0 = std::min(b.x0, e.x0), b.x1 = std::max(b.x1, e.x1);
    b.y0 = std::min(b.y0, e.y0), b.y1 = std::max(b.y1, e.y1);
    b.z0 = std::min(b.z0, z), b.z1 = std::max(b.z1, z);
  }
  // Testing x1 alone is enough, because any defined voxel sets all six bounds.
  if (b.x1 < 0) return fail(L"Every voxel is void");
  *box = b;
  if (cropped) {
    RECT4D r;
    // The crop keeps all time points, t0 = 0 to t1 = d.t - 1.
    r.x0 = b.x0, r.y0 = b.y0, r.z0 = b.z0, r.x1 = b.x1, r.y1 = b.y1, r.z1 = b.z1, r.t0 = 0, r.t1 = d.t - 1;
    *cropped = VA_VolCrop(frame, &r, show);
    // show is passed to VA_VolCrop, which reports its own failure.
    if (!*cropped) return false;
  }
  return true;
}

bool VA_VolChangeResolutionDim(const DIM3D* dims, const SPC* spc, const SPC* newSpc, DIM3D* newDims, double scale[16]) {
  if (!dims || !spc || !newSpc || !newDims) return false;
  const double from[3] = {spc->x, spc->y, spc->z}, to[3] = {newSpc->x, newSpc->y, newSpc->z};
  for (int a = 0; a < 3; ++a)
    if (!(from[a] > 0) || !(to[a] > 0) || !std::isfinite(from[a]) || !std::isfinite(to[a])) return false;
  const int n[3] = {dims->w, dims->h, dims->d};
  int m[3];
  // For example, 256 voxels of 1 mm at 0.7 mm give round(365.7) = 366. An axis that would round to
  // 0 keeps 1 voxel.
  for (int a = 0; a < 3; ++a) m[a] = std::max(1, int(std::lround(n[a] * from[a] / to[a])));
  *newDims = DIM3D{m[0], m[1], m[2], dims->t};
  if (scale) {
    std::fill(scale, scale + 16, 0.0);
    // The diagonal is newSpc / spc with no translation: new voxel 10 at 0.5 mm, from 1 mm, maps to
    // old voxel 5, and voxel 0 of both grids coincides.
    for (int a = 0; a < 3; ++a) scale[a * 4 + a] = to[a] / from[a];
    scale[15] = 1.0;
  }
  return true;
}
