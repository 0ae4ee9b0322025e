/*
 * Builds a body mask for time point t of a volume. It thresholds at a fraction of the defined
 * value range and keeps the largest 26-connected component. It then clips that component to the
 * body radius around its mass centre in x and y, fills slice contours and 3D holes, and optionally
 * peels or grows it. Finally it clears voxels without a value. It returns a new ROI frame, or null
 * on failure, with an error shown when show is set.
 */
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "TwkMem.h"
#include "TwkUi.h"
#include "ops/BodyForeground.h"
#include "ops/VolumeOps.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

FRAME* VA_DetectBodyForeground(const VA_BODYFORG* parms, const FRAME* frame, const SPC* spacing, int t, bool show) {
  const wchar_t* name = L"VA_DetectBodyForeground";
  auto fail = [&](const wchar_t* text) -> FRAME* {
    if (show && text) twk::showNamedError(name, text);
    return nullptr;
  };
  if (!parms || !frame || !frame->data || !spacing || frame->type == FRM_ROI || t < 0 || t >= frame->dim.t ||
      twk::voxelElemOf(frame) == twk::VoxelElem::Invalid)
    return fail(L"Invalid volume");
  if (!(parms->bodyRadius > 0)) return fail(L"Body radius should be positive");
  double lo = 0, hi = 0;
  if (!VA_VolMinMax(frame, t, nullptr, &lo, &hi)) return fail(L"The volume holds no defined voxel");
  // The cut sits a fraction of the way up the range: lo 0, hi 1000 and relativeThreshold 0.2 give
  // 200.
  const double threshold = lo + parms->relativeThreshold * (hi - lo);
  FramePtr candidates(VA_VolThreshold(frame, t, std::nextafter(threshold, 1e300), 1e59, false));
  if (!candidates) return fail(nullptr);
  FramePtr body(VA_RoiExtractMaxCC(candidates.get(), 0, 26, false, show));
  // Frees the candidate mask early, so it and later work never hold memory together.
  candidates.reset();
  DPOINT3D centre;
  if (!body) return fail(nullptr);
  if (!VA_RoiGetMassCenter(body.get(), 0, &centre)) return fail(L"No body voxel above the threshold");
  // Only what lies within the body radius of the body's axis.
  const double r2 = parms->bodyRadius * parms->bodyRadius;
  const int64_t h = body->dim.h;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, h * body->dim.d, 64), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      // Lines are numbered with y fastest: h 256 and i 513 give y 1 and z 2.
      const int64_t y = i % h, z = i / h;
      uint8_t* line = twk::frameLine(body.get(), y, z, 0);
      const double dy = (double(y) - centre.y) * spacing->y;
      for (int64_t x = 0; x < body->dim.w; ++x) {
        const double dx = (double(x) - centre.x) * spacing->x;
        // Distance is in physical units and ignores z, so the kept region is a cylinder along z.
        if (dx * dx + dy * dy > r2) twk::setBit(line, x, false);
      }
    }
  });
  const double change = parms->peelGrow;
  const bool ok = VA_FillSliceContours(body.get(), show) && VA_RoiFillHoles3D(body.get(), show) &&
                  (change == 0 || VA_RoiPeelGrow(body.get(), spacing, change < 0 ? -change : 0, change > 0 ? change : 0,
                                                 true, 0, nullptr, show));
  if (!ok) return nullptr;
  // The fills and the growth take in the undefined voxels they enclose or reach (a NaN or infinite
  // patch inside the body): a voxel without a value is never part of the mask. 8- and 16-bit
  // frames hold no undefined voxel.
  if (frame->type == FRM_REAL || frame->bpv == 32) {
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, h * body->dim.d, 64), [&](const tbb::blocked_range<int64_t>& r) {
      for (int64_t i = r.begin(); i < r.end(); ++i) {
        const int64_t y = i % h, z = i / h;
        uint8_t* mask = twk::frameLine(body.get(), y, z, 0);
        twk::withTypedLine(frame, y, z, t, [&](const auto* values) {
          for (int64_t x = 0; x < body->dim.w; ++x)
            if (twk::isVoidElem(values[x])) twk::setBit(mask, x, false);
        });
      }
    });
  }
  // The caller takes ownership of the mask.
  return body.release();
}
