// Over- and under-segmentation counts of a measured ROI against the ground truth, in one parallel
// pass over the lines.

#include "roi/SegmentationError.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <array>

#include "TwkUi.h"
#include "volume/VoxelAccess.h"

// Compares time point 0 of both ROIs voxel by voxel and writes only the outputs that are not null;
// for example, truth of 100 voxels and a measure of 90, 10 of them outside the truth, give over
// 10, under 20, fractions 0.1 and 0.2, and difference -10.
bool VA_CalculateUnderOverSegmentation(const FRAME* truth, const FRAME* measure, int64_t* over, int64_t* under,
                                       double* overFraction, double* underFraction, int64_t* difference, bool show) {
  const wchar_t* fn = L"VA_CalculateUnderOverSegmentation";
  // Reports only when show is set, and returns false so each check can return it directly.
  auto refuse = [&](const wchar_t* why) {
    if (show) twk::showNamedError(fn, why);
    return false;
  };
  if (!truth || !measure || !truth->data || !measure->data || truth->type != FRM_ROI || measure->type != FRM_ROI)
    return refuse(L"ROI is required");
  const DIM3D& a = truth->dim;
  const DIM3D& b = measure->dim;
  if (a.w != b.w || a.h != b.h || a.d != b.d) return refuse(L"ROIs of different dimensions");
  // Per line: truth count, measure count, measure and not truth, truth and not measure.
  using Counts = std::array<int64_t, 4>;
  // Line l is slice z = l / h, row y = l % h.
  const int64_t lines = int64_t(a.h) * a.d;
  const Counts sum = tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, lines), Counts{},
      [&](const tbb::blocked_range<int64_t>& r, Counts c) {
        for (int64_t l = r.begin(); l < r.end(); ++l) {
          const uint8_t* pt = twk::frameLine(truth, l % a.h, l / a.h, 0);
          const uint8_t* pm = twk::frameLine(measure, l % a.h, l / a.h, 0);
          for (int64_t x = 0; x < a.w; ++x) {
            const bool t = twk::getBit(pt, x), m = twk::getBit(pm, x);
            c[0] += t;
            c[1] += m;
            c[2] += m && !t;
            c[3] += t && !m;
          }
        }
        return c;
      },
      [](Counts x, const Counts& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
        return x;
      });
  // Checked before any output is written, so a failure leaves them untouched and the fractions
  // never divide by zero.
  if (sum[0] == 0) return refuse(L"Ground truth is empty");
  if (over) *over = sum[2];
  if (under) *under = sum[3];
  if (overFraction) *overFraction = double(sum[2]) / double(sum[0]);
  if (underFraction) *underFraction = double(sum[3]) / double(sum[0]);
  if (difference) *difference = sum[1] - sum[0];
  return true;
}
