/*
 * Builds a one-bit ROI of the neck from an MR volume and a seed box, in stages that hand data
 * along as plain byte arrays. First the inputs are checked and the seed box is clamped to the
 * volume. A body threshold then comes from the seed median, and seeds no brighter than twice the
 * edge background are refused. Next a thresholded, hole-filled mask is built slice by slice in
 * parallel, and only its 6-connected part grown from the seed centre is kept. Finally the
 * per-slice area of that part is smoothed along z, and the slices around the narrowest section
 * become the ROI. The progress guard is stepped between stages, and memory failure anywhere in the
 * try block ends in the same report and null result.
 */
#include "roi/NeckSegmentation.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Prefix of every error message this function shows.
constexpr const wchar_t* kWhere = L"VA_SegmentNeckFromMri";

// Fills the clear regions of a w x h slice that do not reach its border (4-connected).
void fillSliceHoles(std::vector<uint8_t>& mask, int w, int h) {
  // outside marks the clear pixels reachable from the slice border, so mask is only read while the
  // flood runs; an explicit stack keeps large slices off the call stack.
  std::vector<uint8_t> outside(mask.size(), 0);
  std::vector<int> stack;
  auto seed = [&](int x, int y) {
    const int p = y * w + x;
    if (!mask[size_t(p)] && !outside[size_t(p)]) {
      outside[size_t(p)] = 1;
      stack.push_back(p);
    }
  };
  // Every border pixel is offered as a seed; corners are offered twice, but the outside check
  // turns the second offer into a no-op.
  for (int x = 0; x < w; ++x) seed(x, 0), seed(x, h - 1);
  for (int y = 0; y < h; ++y) seed(0, y), seed(w - 1, y);
  while (!stack.empty()) {
    const int p = stack.back();
    stack.pop_back();
    // Recovers the pixel from its flat index p = y * w + x; with w = 10, p = 23 gives x = 3 and y
    // = 2.
    const int x = p % w, y = p / w;
    if (x > 0) seed(x - 1, y);
    if (x + 1 < w) seed(x + 1, y);
    if (y > 0) seed(x, y - 1);
    if (y + 1 < h) seed(x, y + 1);
  }
  // Whatever the border flood did not reach becomes body. A clear centre enclosed by a ring of set
  // pixels is never reached, so it turns to 1, while set pixels stay 1.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = outside[i] ? 0 : 1;
}

}  // namespace

FRAME* VA_SegmentNeckFromMri(const FRAME* mr, const SPC* spacing, const VA_MRINECKSEG& parms, const RECT3D& seedBox,
                             bool show) {
  if (!mr || !mr->data || (mr->type != FRM_INT && mr->type != FRM_REAL)) {
    if (show) twk::showNamedError(kWhere, L"Signal Intensity volume is required");
    return nullptr;
  }
  const int w = mr->dim.w, h = mr->dim.h, d = mr->dim.d;
  // Without spacing, voxels count as 1 mm on each axis.
  const SPC spc = spacing ? *spacing : SPC{1, 1, 1};
  // The corners may come in either order: min/max sorts them and clamping cuts the box to the
  // volume, so x0 = -5, x1 = 20 with w = 16 gives 0..15.
  const RECT3D b{std::max(0, std::min(seedBox.x0, seedBox.x1)), std::max(0, std::min(seedBox.y0, seedBox.y1)),
                 std::max(0, std::min(seedBox.z0, seedBox.z1)), std::min(w - 1, std::max(seedBox.x0, seedBox.x1)),
                 std::min(h - 1, std::max(seedBox.y0, seedBox.y1)), std::min(d - 1, std::max(seedBox.z0, seedBox.z1))};
  // A box lying wholly outside ends up inverted after clamping: x0 = x1 = 40 with w = 16 gives
  // 40..15.
  if (b.x0 > b.x1 || b.y0 > b.y1 || b.z0 > b.z1) {
    if (show) twk::showNamedError(kWhere, L"Seed is outside the volume");
    return nullptr;
  }
  // Written as negated comparisons so that NaN parameters are refused too.
  if (!(parms.featureRadius > 0) || !(parms.featureThreshold > 0) || !(spc.z > 0)) {
    if (show) twk::showNamedError(kWhere, L"Invalid parameters");
    return nullptr;
  }
  twk::ProgressGuard progress(L"Neck segmentation", show);
  try {
    std::vector<double> seedValues;
    for (int z = b.z0; z <= b.z1; ++z)
      for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x)
          if (const double v = twk::voxelValue(mr, x, y, z, 0); !twk::isVoidVoxel(mr, v)) seedValues.push_back(v);
    // The undefined voxels (void, NaN, infinite) are no signal: neither seed, background nor body.
    if (seedValues.empty()) {
      if (show) twk::showNamedError(kWhere, L"Seed holds no body signal");
      return nullptr;
    }
    // nth_element places the middle value (the upper one of two for an even count) without a full
    // sort.
    std::nth_element(seedValues.begin(), seedValues.begin() + ptrdiff_t(seedValues.size() / 2), seedValues.end());
    const double seedMedian = seedValues[seedValues.size() / 2];
    const double threshold = 0.5 * seedMedian;
    // The background: the median of the voxels on the slices' edges. A seed no brighter than
    // twice that lies in the air.
    std::vector<double> edge;
    // Gathers each slice's rim: rows 0 and h-1 in full, columns 0 and w-1 without their corners,
    // which the rows already hold.
    const auto edgeVoxel = [&](int x, int y, int z) {
      if (const double v = twk::voxelValue(mr, x, y, z, 0); !twk::isVoidVoxel(mr, v)) edge.push_back(v);
    };
    for (int z = 0; z < d; ++z) {
      for (int x = 0; x < w; ++x) edgeVoxel(x, 0, z), edgeVoxel(x, h - 1, z);
      for (int y = 1; y + 1 < h; ++y) edgeVoxel(0, y, z), edgeVoxel(w - 1, y, z);
    }
    if (!edge.empty()) std::nth_element(edge.begin(), edge.begin() + ptrdiff_t(edge.size() / 2), edge.end());
    // The background never goes below 0 and is 0 when the rim holds no defined voxel.
    const double background = edge.empty() ? 0.0 : std::max(0.0, edge[edge.size() / 2]);
    // With seed median 300 and background 120, 300 > 240 passes and the threshold becomes 150; a
    // non-positive median fails the first test.
    if (!(threshold > 0) || seedMedian <= 2 * background) {
      if (show) twk::showNamedError(kWhere, L"Seed holds no body signal");
      return nullptr;
    }

    // The body: above the threshold, slice holes filled, connected to the seed's centre.
    const size_t np = size_t(w) * h;
    // body holds d slices of w * h bytes, indexed (z * h + y) * w + x.
    std::vector<uint8_t> body(np * size_t(d), 0);
    // Each slice fills its own buffer and copies into its own part of body, so the parallel slices
    // never write the same bytes.
    tbb::parallel_for(0, d, [&](int z) {
      std::vector<uint8_t> slice(np);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double v = twk::voxelValue(mr, x, y, z, 0);
          slice[size_t(y) * w + x] = !twk::isVoidVoxel(mr, v) && v > threshold;
        }
      fillSliceHoles(slice, w, h);
      std::copy(slice.begin(), slice.end(), body.begin() + ptrdiff_t(np * size_t(z)));
    });
    // A false Step means the run is to stop, and the partial result is dropped.
    if (!progress.Step(40, 100)) return nullptr;
    // Flat index of the seed box's centre voxel by integer halving: x from 10 to 15 gives 12.
    const int64_t start = (int64_t((b.z0 + b.z1) / 2) * h + (b.y0 + b.y1) / 2) * w + (b.x0 + b.x1) / 2;
    // Growth needs a start inside the body; a centre below the threshold and outside any filled
    // hole gives nothing to grow from.
    if (!body[size_t(start)]) {
      if (show) twk::showNamedError(kWhere, L"Seed holds no body signal");
      return nullptr;
    }
    // Depth-first flood over the 6 face neighbours; connected doubles as the visited mark, so each
    // voxel is pushed once at most.
    std::vector<uint8_t> connected(body.size(), 0);
    std::vector<int64_t> stack{start};
    connected[size_t(start)] = 1;
    while (!stack.empty()) {
      const int64_t p = stack.back();
      stack.pop_back();
      const int x = int(p % w), y = int((p / w) % h), z = int(p / int64_t(np));
      // -1 stands for a neighbour past the volume's edge, which the q >= 0 test skips.
      const int64_t next[6] = {x > 0 ? p - 1 : -1, x + 1 < w ? p + 1 : -1, y > 0 ? p - w : -1, y + 1 < h ? p + w : -1,
                               z > 0 ? p - int64_t(np) : -1, z + 1 < d ? p + int64_t(np) : -1};
      for (int64_t q : next)
        if (q >= 0 && body[size_t(q)] && !connected[size_t(q)]) {
          connected[size_t(q)] = 1;
          stack.push_back(q);
        }
    }
    if (!progress.Step(70, 100)) return nullptr;

    // The smoothed cross-section area profile along z.
    std::vector<double> area(size_t(d), 0.0), smooth(size_t(d), 0.0);
    // Area in mm² is the slice's connected count times spc.x * spc.y: 2000 voxels at 0.5 x 0.5 mm
    // give 500 mm².
    for (int z = 0; z < d; ++z)
      area[size_t(z)] = double(std::count(connected.begin() + ptrdiff_t(np * size_t(z)),
                                          connected.begin() + ptrdiff_t(np * size_t(z + 1)), uint8_t(1))) *
                        spc.x * spc.y;
    // The standard deviation in slices: a radius of 100 mm over 2.5 mm slices gives sigma = 2, and
    // reach = ceil(6) = 6.
    const double sigma = parms.featureRadius / 20.0 / spc.z;
    const int reach = std::max(1, int(std::ceil(3 * sigma)));
    for (int z = 0; z < d; ++z) {
      double sum = 0, weight = 0;
      for (int k = -reach; k <= reach; ++k) {
        // Clamping repeats the first or last slice beyond the volume's ends, so the end slices are
        // not pulled towards zero.
        const int zz = std::clamp(z + k, 0, d - 1);
        // Without a positive sigma only k = 0 weighs, which leaves the area unsmoothed.
        const double wk = sigma > 0 ? std::exp(-0.5 * k * k / (sigma * sigma)) : (k == 0);
        sum += wk * area[size_t(zz)];
        weight += wk;
      }
      // Dividing by the summed weights keeps a constant profile unchanged.
      smooth[size_t(z)] = sum / weight;
    }
    // The narrowest smoothed slice inside the seed box's z range; on ties the lowest z is kept.
    int zRef = b.z0;
    for (int z = b.z0; z <= b.z1; ++z)
      if (smooth[size_t(z)] < smooth[size_t(zRef)]) zRef = z;
    // A reference of 600 mm² with threshold 0.3 lets the neck run through slices up to 780 mm².
    const double limit = smooth[size_t(zRef)] * (1.0 + parms.featureThreshold);
    // The distance cap is counted in slices from the box's centre slice, not from zRef: 100 mm
    // over 2.5 mm slices allows 40.
    const int maxSteps = int(parms.featureRadius / spc.z);
    const int zCentre = (b.z0 + b.z1) / 2;
    // Both ends move one slice at a time and stop at the first slice that is too wide, past the
    // cap or outside the volume.
    int zLow = zRef, zHigh = zRef;
    while (zLow > 0 && zCentre - (zLow - 1) <= maxSteps && smooth[size_t(zLow - 1)] <= limit) --zLow;
    while (zHigh + 1 < d && (zHigh + 1) - zCentre <= maxSteps && smooth[size_t(zHigh + 1)] <= limit) ++zHigh;

    // FramePtr owns the new one-bit, one-time-point ROI, so a throw or an early return frees it.
    FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{w, h, d, 1}, true));
    // A failed creation goes to the same memory report as the vectors.
    if (!roi) throw std::bad_alloc();
    // Only the slices zLow..zHigh get bits. Each z writes its own lines, so the parallel writes do
    // not overlap.
    tbb::parallel_for(zLow, zHigh + 1, [&](int z) {
      for (int y = 0; y < h; ++y) {
        uint8_t* line = twk::frameLine(roi.get(), y, z, 0);
        for (int x = 0; x < w; ++x)
          if (connected[np * size_t(z) + size_t(y) * w + x]) twk::setBit(line, x, true);
      }
    });
    // Ownership passes to the caller.
    return roi.release();
  } catch (const std::bad_alloc&) {
    if (show) twk::showNamedError(kWhere, L"Not enough memory");
    return nullptr;
  }
}
