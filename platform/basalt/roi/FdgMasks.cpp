// The motion-correction target mask of a brain FDG PET from a brain atlas.

#include "roi/FdgMasks.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <vector>

#include "TwkUi.h"
#include "filters/Filters.h"
#include "roi/RoiDistance.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

FRAME* VA_GetFDGwAtlas_MocoMask(const FRAME* pet, int t, const FRAME* atlas, double inflateRadius, double bgThreshold,
                                bool show) {
  const wchar_t* const name = L"VA_GetFDGwAtlas_MocoMask";
  // Every validation failure returns null through this lambda, and an error is shown only when
  // show is set.
  auto fail = [&](const wchar_t* why) -> FRAME* {
    if (show) twk::showNamedError(name, why);
    return nullptr;
  };
  if (!pet || !pet->data || pet->type == FRM_ROI || twk::voxelElemOf(pet) == twk::VoxelElem::Invalid)
    return fail(L"Invalid volume");
  if (t < 0 || t >= pet->dim.t) return fail(L"Invalid time point");
  if (!atlas || !atlas->data || atlas->type == FRM_REAL || twk::voxelElemOf(atlas) == twk::VoxelElem::Invalid ||
      atlas->dim.w != pet->dim.w || atlas->dim.h != pet->dim.h || atlas->dim.d != pet->dim.d)
    return fail(L"Atlas of the volume's dimensions is required");
  if (!(inflateRadius > 0)) return fail(L"Radius should be positive");
  const DIM3D d{pet->dim.w, pet->dim.h, pet->dim.d, 1};
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, d, true));
  if (!roi) return fail(L"Not enough memory");
  FRAME* r = roi.get();
  // Each task owns its own line buffer and writes only the bit lines of its own planes, so the
  // tasks never write the same memory.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, d.d), [&](const tbb::blocked_range<int64_t>& range) {
    std::vector<double> line;
    for (int64_t z = range.begin(); z != range.end(); ++z)
      for (int64_t y = 0; y < d.h; ++y) {
        twk::lineToDoubles(atlas, y, z, 0, line);
        uint8_t* bits = twk::frameLine(r, y, z, 0);
        for (int64_t x = 0; x < d.w; ++x)
          if (line[size_t(x)] > 0 && !twk::isUndefinedReal(line[size_t(x)])) twk::setBit(bits, x, true);
      }
  });
  // Inflation comes before the background cut, so the voxels that inflation adds are also checked
  // against the PET floor; cutting first and inflating afterwards would put background back.
  if (!VA_RoiInflate(r, nullptr, true, false, inflateRadius, inflateRadius, inflateRadius, show)) return nullptr;
  double noise = 0;
  if (!VA_VolDiffNoise2D(pet, t, &noise, show)) return nullptr;
  // For example, bgThreshold 2 and noise 5 give a floor of 10: a PET value of 9.9 is cleared and a
  // value of 10 is kept.
  const double floorValue = bgThreshold * noise;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, d.d), [&](const tbb::blocked_range<int64_t>& range) {
    std::vector<double> line;
    for (int64_t z = range.begin(); z != range.end(); ++z)
      for (int64_t y = 0; y < d.h; ++y) {
        twk::lineToDoubles(pet, y, z, t, line);
        uint8_t* bits = twk::frameLine(r, y, z, 0);
        for (int64_t x = 0; x < d.w; ++x)
          if (twk::isUndefinedReal(line[size_t(x)]) || line[size_t(x)] < floorValue) twk::setBit(bits, x, false);
      }
  });
  // The caller owns the returned frame, while every earlier return leaves the frame to be freed by
  // roi.
  return roi.release();
}
