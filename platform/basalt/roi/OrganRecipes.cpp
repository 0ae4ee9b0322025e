/*
 * Gathers several separate ROI and measurement routines that share a few helpers. sumSlices runs
 * parallel per-slice sums, sameGrid compares volume sizes, and report shows errors only on
 * request. Cartilage detection keeps bright voxels within a thickness limit of the bone that
 * connect to its immediate neighbourhood. The longest-axis routine cuts an ROI into equal-length
 * slabs along its principal axis, then labels and tabulates them. Other routines tabulate ROI
 * means across volumes, measure a 2D neighbour irregularity, segment the heart between two lung
 * ROIs, and build a triangle lattice with neighbour links on an ROI slice.
 */
#include "roi/OrganRecipes.h"

#include <Eigen/Dense>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "paths/FilePaths.h"
#include "render/RectHelpers.h"
#include "filters/DistanceMaps.h"
#include "roi/RoiDistance.h"
#include "roi/RunComponents.h"
#include "roi/Thresholds.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

// Nothing happens without show; callers still return their failure value.
void report(const wchar_t* name, const CString& text, bool show) {
  if (show) twk::showNamedError(name, text);
}

// Only w, h and d are compared, not time points or types; a null frame never matches.
bool sameGrid(const FRAME* a, const FRAME* b) {
  return a && b && a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

// Sums over slices in parallel: fn(z, sums) adds into an array of N doubles.
template <size_t N, class Fn>
std::array<double, N> sumSlices(int depth, Fn&& fn) {
  using Sums = std::array<double, N>;
  // Each chunk starts from a zeroed copy and fn adds only into its own s, so the chunks share no
  // state; the join adds element by element.
  return tbb::parallel_reduce(
      tbb::blocked_range<int>(0, depth), Sums{},
      [&](const tbb::blocked_range<int>& r, Sums s) {
        for (int z = r.begin(); z != r.end(); ++z) fn(z, s);
        return s;
      },
      [](Sums a, const Sums& b) {
        for (size_t i = 0; i < N; ++i) a[i] += b[i];
        return a;
      });
}

}  // namespace

FRAME* VA_VolDetectCartilageFromFemurAndTibia3(const VA_GETCARTILAGE* record, const FRAME* volume, const FRAME* bone,
                                               const SPC* spc, bool show) {
  const wchar_t* name = L"VA_VolDetectCartilageFromFemurAndTibia3";
  // The volume must be non-ROI, the bone an ROI on the same grid, and the thickness positive.
  if (!record || !volume || volume->type == FRM_ROI || !bone || bone->type != FRM_ROI || !sameGrid(volume, bone) ||
      !(record->maxThickness > 0)) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  const DIM3D& d = volume->dim;
  // The bone average.
  const auto bs = sumSlices<2>(d.d, [&](int z, std::array<double, 2>& s) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        // s[0] sums and s[1] counts the defined signal of the voxels inside the bone at time point
        // 0.
        if (!twk::roiBit(bone, x, y, z, 0)) continue;
        const double v = twk::voxelValue(volume, x, y, z, 0);
        if (twk::isUndefinedReal(v)) continue;
        s[0] += v;
        s[1] += 1;
      }
  });
  if (bs[1] == 0) {
    report(name, L"Bone mask is empty", show);
    return nullptr;
  }
  // Cartilage must be at least coefficient times the bone mean: 1.2 with a mean of 500 gives 600.
  const double threshold = record->coefficient * bs[0] / bs[1];
  // The distance map is built from a one-time-point copy of the bone, and the copy is freed once
  // the map exists.
  FramePtr boneOne(VA_VolCropTimepoint(bone, 0, show));
  FramePtr distance(boneOne ? VA_RoiWaveDistance_x100(boneOne.get(), spc, false, true, show) : nullptr);
  boneOne.reset();
  if (!distance) return nullptr;
  // limit and adjacent are scaled by 100 to compare with the map's values.
  const double limit = record->maxThickness * 100.0;
  // Next to the bone: within one voxel diagonal of its surface.
  const double sx = spc ? spc->x : 1.0, sy = spc ? spc->y : 1.0, sz = spc ? spc->z : 1.0;
  // 100 times the voxel diagonal: spacing 0.5, 0.5 and 1 give about 122.5.
  const double adjacent = 100.0 * std::sqrt(sx * sx + sy * sy + sz * sz);
  const int64_t plane = int64_t(d.w) * d.h, n = plane * d.d;
  // candidate is 0 for no, 1 for eligible and 2 for reached; its index is z * plane + y * w + x.
  std::vector<uint8_t> candidate(size_t(n), 0);
  std::deque<int64_t> front;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const double dist = twk::voxelValue(distance.get(), x, y, z, 0);
        // Skips bone, non-positive distances, distances past the thickness limit and values at or
        // above the fixed ceiling.
        if (twk::roiBit(bone, x, y, z, 0) || dist <= 0 || dist > limit || dist >= 16777215) continue;
        const double v = twk::voxelValue(volume, x, y, z, 0);
        if (twk::isUndefinedReal(v) || v < threshold) continue;
        const int64_t i = z * plane + int64_t(y) * d.w + x;
        candidate[size_t(i)] = 1;
        // Voxels right next to the bone start as reached and seed the breadth-first front.
        if (dist <= adjacent) {
          candidate[size_t(i)] = 2;
          front.push_back(i);
        }
      }
  // Nothing after this needs the map.
  distance.reset();
  // The candidates connected to the bone's neighbourhood.
  while (!front.empty()) {
    // Breadth-first over the 26 neighbours. Marking 2 on queueing puts each voxel in the queue
    // once, and eligible voxels that are never reached stay 1 and are dropped.
    const int64_t i = front.front();
    front.pop_front();
    const int x = int(i % d.w), y = int(i / d.w % d.h), z = int(i / plane);
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy, nz = z + dz;
          if (nx < 0 || ny < 0 || nz < 0 || nx >= d.w || ny >= d.h || nz >= d.d) continue;
          const int64_t j = nz * plane + int64_t(ny) * d.w + nx;
          if (candidate[size_t(j)] != 1) continue;
          candidate[size_t(j)] = 2;
          front.push_back(j);
        }
  }
  // The output ROI has a single time point.
  FramePtr out(PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true));
  if (!out) {
    report(name, L"Not enough memory", show);
    return nullptr;
  }
  // Only reached voxels go into the ROI.
  for (int64_t i = 0; i < n; ++i)
    if (candidate[size_t(i)] == 2) twk::setRoiBit(out.get(), int(i % d.w), int(i / d.w % d.h), int(i / plane), 0, true);
  return out.release();
}

FRAME* VA_RoiLongestAxis_MeasureNonopverlappingSegments(const CVol* volume, const CVol* roi, const double* orientation,
                                                        int segments, int start, CString* text, bool show) {
  const wchar_t* name = L"VA_RoiLongestAxis_MeasureNonopverlappingSegments";
  // At least two segments are needed.
  if (!volume || !volume->frame || !roi || !roi->frame || roi->frame->type != FRM_ROI ||
      !sameGrid(volume->frame, roi->frame) || segments < 2) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  const FRAME* r = roi->frame;
  const DIM3D& d = r->dim;
  // Spacing comes from the ROI volume, not from the signal volume.
  const double sx = roi->spc.x, sy = roi->spc.y, sz = roi->spc.z;
  std::vector<Eigen::Vector3d> points;
  std::vector<int64_t> where;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        if (twk::roiBit(r, x, y, z, 0)) {
          // points holds mm positions, and where holds the flat index used later for labelling.
          points.emplace_back(x * sx, y * sy, z * sz);
          where.push_back((int64_t(z) * d.h + y) * d.w + x);
        }
  // Two voxels at least are needed for an axis.
  if (points.size() < 2) {
    report(name, L"ROI is empty", show);
    return nullptr;
  }
  // Each segment holds its share of the ROI's voxels: more segments than voxels leave some empty,
  // and their tables would outgrow the ROI itself.
  if (size_t(segments) > points.size()) {
    report(name, FmtStr(L"%d segments are more than the %I64d voxels of the ROI", segments,
                        static_cast<long long>(points.size())), show);
    return nullptr;
  }
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& p : points) mean += p;
  mean /= double(points.size());
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (const auto& p : points) cov += (p - mean) * (p - mean).transpose();
  // Principal component of the positions' covariance; the eigenvector's sign is arbitrary, which
  // the start choice below settles.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(cov);
  Eigen::Vector3d axis = eigen.eigenvectors().col(2);  // the largest eigenvalue comes last
  std::vector<double> along(points.size());
  double lo = 1e300, hi = -1e300;
  for (size_t i = 0; i < points.size(); ++i) {
    // Signed position along the axis, measured from the mean.
    along[i] = (points[i] - mean).dot(axis);
    lo = std::min(lo, along[i]);
    hi = std::max(hi, along[i]);
  }
  const double length = hi - lo;
  std::vector<int> slab(points.size());
  std::vector<int64_t> count(size_t(segments), 0);
  for (size_t i = 0; i < points.size(); ++i) {
    // slab = floor((along - lo) / length * segments), clamped so that the point at hi stays in the
    // last slab: length 50 with 5 segments gives 5 at hi, clamped to 4. Zero length puts every
    // voxel in slab 0.
    slab[i] = length > 0 ? std::min(segments - 1, int((along[i] - lo) / length * segments)) : 0;
    ++count[size_t(slab[i])];
  }
  // With VA_AXISSTART_THICKER, the numbering starts at the end whose slab holds more voxels.
  const bool reverse = start == VA_AXISSTART_POSITIVE ||
                       (start == VA_AXISSTART_THICKER && count[size_t(segments - 1)] > count[0]);
  // The axis sign, the slab indices and the counts are flipped together, so the report and the
  // labels agree.
  if (reverse) {
    axis = -axis;
    for (int& s : slab) s = segments - 1 - s;
    std::reverse(count.begin(), count.end());
  }
  // Labels are 32-bit integers, 1..segments, on the ROI's grid.
  FramePtr labels(PR_FrameCreate(FRM_INT, 32, DIM3D{d.w, d.h, d.d, 1}, true));
  if (!labels) {
    report(name, L"Not enough memory", show);
    return nullptr;
  }
  std::vector<double> sum(size_t(segments), 0.0);
  std::vector<int64_t> defined(size_t(segments), 0);
  for (size_t i = 0; i < points.size(); ++i) {
    const int64_t w = where[i];
    // Flat index back to x, y and z.
    const int x = int(w % d.w), y = int(w / d.w % d.h), z = int(w / (int64_t(d.w) * d.h));
    twk::setVoxelValue(labels.get(), x, y, z, 0, slab[i] + 1);
    const double v = twk::voxelValue(volume->frame, x, y, z, 0);
    // Undefined voxels keep their label but are left out of the mean.
    if (twk::isUndefinedReal(v)) continue;
    sum[size_t(slab[i])] += v;
    ++defined[size_t(slab[i])];
  }
  if (text) {
    // The axis in patient coordinates: row, column and slice-normal directions.
    const double* o = orientation ? orientation : volume->orient;
    const Eigen::Vector3d row(o[0], o[1], o[2]), column(o[3], o[4], o[5]);
    const Eigen::Vector3d patient = axis.x() * row + axis.y() * column + axis.z() * row.cross(column);
    CString t = FmtStr(L"Axis length (mm) = %.2lf\nAxis direction = (%.3lf, %.3lf, %.3lf)\n", length, patient.x(),
                       patient.y(), patient.z());
    t += L"Segment\tVoxels\tVolume (cm3)\tMean\n";
    for (int s = 0; s < segments; ++s) {
      // A slab without defined voxels reports void instead of a mean.
      const CString average = defined[size_t(s)] ? FmtStr(L"%e", sum[size_t(s)] / double(defined[size_t(s)])) : CString(L"void");
      // Volume in cm³ is count times the voxel volume in mm³ times 0.001: 8000 voxels of 1 mm³
      // give 8.
      t += FmtStr(L"%u\t%lld\t%.4lf\t%s\n", unsigned(s + 1), static_cast<long long>(count[size_t(s)]),
                  double(count[size_t(s)]) * sx * sy * sz * 0.001, average.GetString());
    }
    *text = t;
  }
  return labels.release();
}

bool VA_CalcMeanOverAllRois(int t, const CVol* const* volumes, int volumeCount, const CVol* const* rois, int roiCount,
                            CString* text, bool show) {
  const wchar_t* name = L"VA_CalcMeanOverAllRois";
  // text is required, and null arrays are allowed only with a zero count.
  if (!text || volumeCount < 0 || roiCount < 0 || (volumeCount && !volumes) || (roiCount && !rois)) {
    report(name, L"Invalid parameters", show);
    return false;
  }
  CString out = L"ROI";
  // The header row holds one file title per volume.
  for (int v = 0; v < volumeCount; ++v) out += L"\t" + PR_GetFileTitle(volumes[v]->name);
  out += L"\n";
  for (int k = 0; k < roiCount; ++k) {
    const FRAME* roi = rois[k]->frame;
    out += PR_GetFileTitle(rois[k]->name);
    for (int v = 0; v < volumeCount; ++v) {
      const FRAME* f = volumes[v]->frame;
      // Each ROI is checked against each volume; the first mismatch ends the call with text
      // untouched.
      if (!sameGrid(f, roi) || roi->type != FRM_ROI) {
        report(name, L"The ROI does not match the volume", show);
        return false;
      }
      // t is clamped to each volume's time range, and the ROI is always read at time point 0.
      const int tv = std::clamp(t, 0, f->dim.t - 1);
      const auto s = sumSlices<2>(f->dim.d, [&](int z, std::array<double, 2>& acc) {
        for (int y = 0; y < f->dim.h; ++y)
          for (int x = 0; x < f->dim.w; ++x) {
            if (!twk::roiBit(roi, x, y, z, 0)) continue;
            const double value = twk::voxelValue(f, x, y, z, tv);
            if (twk::isUndefinedReal(value)) continue;
            acc[0] += value;
            acc[1] += 1;
          }
      });
      // A mean in %e, or void when no defined voxel lies in the ROI.
      out += s[1] > 0 ? FmtStr(L"\t%e", s[0] / s[1]) : CString(L"\tvoid");
    }
    out += L"\n";
  }
  *text = out;
  return true;
}

bool VA_VolVicIrregularity2D(const FRAME* frame, double* value) {
  if (!frame || !value || !frame->data || frame->type == FRM_ROI) return false;
  const DIM3D& d = frame->dim;
  const auto s = sumSlices<3>(d.d, [&](int z, std::array<double, 3>& acc) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        // For each defined voxel with at least one defined in-slice 8-neighbour, |v - neighbour
        // mean| is summed and later divided by the sum of |v|: v = 10 with a neighbour mean of 8
        // adds 2 to the top and 10 to the bottom.
        const double v = twk::voxelValue(frame, x, y, z, 0);
        if (twk::isUndefinedReal(v)) continue;
        double sum = 0;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            // (dx | dy) == 0 only for the centre voxel itself.
            if ((dx | dy) == 0 || nx < 0 || ny < 0 || nx >= d.w || ny >= d.h) continue;
            const double u = twk::voxelValue(frame, nx, ny, z, 0);
            if (twk::isUndefinedReal(u)) continue;
            sum += u;
            ++n;
          }
        if (!n) continue;
        acc[0] += std::fabs(v - sum / n);
        acc[1] += std::fabs(v);
        acc[2] += 1;
      }
  });
  // False when no voxel contributed; all-zero magnitudes give 0.
  if (s[2] == 0) return false;
  *value = s[1] > 0 ? s[0] / s[1] : 0.0;
  return true;
}

namespace {

// The convex hull (counter-clockwise, no collinear points) of integer points, by the monotone chain.
std::vector<POINT2D> convexHull(std::vector<POINT2D> p) {
  // The monotone chain needs the points sorted by x, then y, without duplicates.
  std::sort(p.begin(), p.end(), [](const POINT2D& a, const POINT2D& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  p.erase(std::unique(p.begin(), p.end(), [](const POINT2D& a, const POINT2D& b) { return a.x == b.x && a.y == b.y; }),
          p.end());
  // One or two distinct points come back as they are, and insideHull treats them as a point or a
  // segment.
  if (p.size() < 3) return p;
  // Positive for a left turn o→a→b; 64-bit products keep large coordinates from overflowing.
  const auto cross = [](const POINT2D& o, const POINT2D& a, const POINT2D& b) {
    return int64_t(a.x - o.x) * (b.y - o.y) - int64_t(a.y - o.y) * (b.x - o.x);
  };
  // 2n slots hold both chains.
  std::vector<POINT2D> h(2 * p.size());
  size_t k = 0;
  // The lower chain: the last point is popped while the turn is not strictly left, so collinear
  // points are dropped.
  for (size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  // The upper chain runs from the second-to-last point back to the first; lower = k + 1 keeps it
  // from popping the lower chain's points.
  for (size_t i = p.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  // The last point repeats the first and is dropped.
  h.resize(k - 1);
  return h;
}

// Whether the pixel lies inside or on the convex polygon (counter-clockwise); a hull of one or two
// points holds the pixels on its segment.
bool insideHull(const std::vector<POINT2D>& h, int x, int y) {
  // An empty hull contains nothing.
  if (h.empty()) return false;
  if (h.size() < 3) {
    const POINT2D& a = h.front();
    const POINT2D& b = h.back();
    // On the segment means a zero cross product and a place inside the segment's bounding box.
    const int64_t c = int64_t(b.x - a.x) * (y - a.y) - int64_t(b.y - a.y) * (x - a.x);
    return c == 0 && x >= std::min(a.x, b.x) && x <= std::max(a.x, b.x) && y >= std::min(a.y, b.y) &&
           y <= std::max(a.y, b.y);
  }
  for (size_t i = 0; i < h.size(); ++i) {
    const POINT2D& a = h[i];
    const POINT2D& b = h[(i + 1) % h.size()];
    // A point strictly right of any counter-clockwise edge is outside; points on the edges count
    // as inside.
    if (int64_t(b.x - a.x) * (y - a.y) - int64_t(b.y - a.y) * (x - a.x) < 0) return false;
  }
  return true;
}

// A new one-bit ROI with one time point on the given grid.
FRAME* roiFrame(const DIM3D& d) { return PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true); }

// Clears the ROI voxels outside `keep` (both ROI frames of one size, time point 0).
void intersectRoi(FRAME* roi, const FRAME* keep) {
  // Works line by line over equal line sizes: ANDing bytes ANDs every packed bit at once.
  const int64_t lines = int64_t(roi->dim.h) * roi->dim.d;
  tbb::parallel_for(int64_t(0), lines, [&](int64_t l) {
    uint8_t* a = roi->data + l * roi->lineBytes;
    const uint8_t* b = keep->data + l * keep->lineBytes;
    for (int64_t i = 0; i < roi->lineBytes; ++i) a[i] &= b[i];
  });
}

// Keeps the largest 3D (26-connected) component of the ROI (an empty ROI stays empty); false when
// the labelling fails.
bool keepLargest(FRAME* roi) {
  twk::cc::RunLabels runs;
  // Labels 26-connected components at time point 0; a negative largest means no component, so the
  // ROI stays as it is.
  if (!twk::cc::labelRoi(roi, 0, 26, false, false, &runs)) return false;
  const int64_t best = twk::cc::largestComponent(runs);
  if (best < 0) return true;
  // Rewrites the ROI from the runs, keeping only those of the largest label.
  twk::cc::writeRuns(runs, roi, 0, true, [&](uint32_t label) { return int64_t(label) == best; });
  return true;
}

}  // namespace

FRAME* VA_VolSegmentHeartCT(const VA_HEARTSEGCT* record, const CVol* ct, const CVol* lung1, const CVol* lung2,
                            bool show) {
  const wchar_t* name = L"VA_VolSegmentHeartCT";
  const FRAME* v = ct ? ct->frame : nullptr;
  const FRAME* a = lung1 ? lung1->frame : nullptr;
  const FRAME* b = lung2 ? lung2->frame : nullptr;
  // The CT must be non-ROI, both lungs ROIs on its grid, and both radii non-negative.
  if (!record || !v || v->type == FRM_ROI || !a || a->type != FRM_ROI || !b || b->type != FRM_ROI ||
      !sameGrid(v, a) || !sameGrid(v, b) || record->opening < 0 || record->closing < 0) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  const DIM3D& d = v->dim;
  twk::ProgressGuard progress(L"Heart segmentation", show);
  // 1. The mediastinum per slice, and the lungs' mean signal.
  FramePtr mediastinum(roiFrame(d));
  if (!mediastinum) return nullptr;
  std::vector<uint8_t> sliceUsed(size_t(d.d), 0);
  // Per slice: the lungs' pixels feed the hull and the lung signal sums, and the mediastinum is
  // every hull pixel in neither lung. Each z writes only its own sliceUsed entry and mediastinum
  // slice.
  const auto lungSum = sumSlices<2>(d.d, [&](int z, std::array<double, 2>& s) {
    std::vector<POINT2D> points;
    bool inA = false, inB = false;
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const bool la = twk::roiBit(a, x, y, z, 0), lb = twk::roiBit(b, x, y, z, 0);
        if (!la && !lb) continue;
        inA |= la;
        inB |= lb;
        points.push_back(POINT2D{x, y});
        const double value = twk::voxelValue(v, x, y, z, 0);
        if (!twk::isUndefinedReal(value)) {
          s[0] += value;
          s[1] += 1;
        }
      }
    // A slice with a single lung has no space between lungs.
    if (!inA || !inB) return;
    sliceUsed[size_t(z)] = 1;
    const std::vector<POINT2D> hull = convexHull(std::move(points));
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        if (!twk::roiBit(a, x, y, z, 0) && !twk::roiBit(b, x, y, z, 0) && insideHull(hull, x, y))
          twk::setRoiBit(mediastinum.get(), x, y, z, 0, true);
  });
  // Without a slice holding both lungs there is no mediastinum.
  if (std::find(sliceUsed.begin(), sliceUsed.end(), 1) == sliceUsed.end()) {
    report(name, L"Lung ROIs do not overlap in any slice", show);
    return nullptr;
  }
  // 2. Candidates from the Otsu threshold of the mediastinum's signal between the lungs' mean and
  //    its upper quartile (values above count in the top bin, so that bone does not draw the
  //    threshold up between soft tissue and bone).
  const double lungMean = lungSum[1] > 0 ? lungSum[0] / lungSum[1] : 0.0;
  const double high = record->maxSI;
  std::vector<double> inside;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        if (twk::roiBit(mediastinum.get(), x, y, z, 0)) {
          const double value = twk::voxelValue(v, x, y, z, 0);
          // Only values from lungMean up to maxSI enter the threshold statistics.
          if (!twk::isUndefinedReal(value) && value >= lungMean && value <= high) inside.push_back(value);
        }
  // The heart ROI is created only when some mediastinum voxel qualifies.
  FramePtr heart(inside.empty() ? nullptr : roiFrame(d));
  if (!heart) {
    report(name, L"Heart is not found", show);
    return nullptr;
  }
  // The upper quartile's position: 100 values give index 75.
  const size_t quartile = inside.size() * 3 / 4;
  std::nth_element(inside.begin(), inside.begin() + ptrdiff_t(quartile), inside.end());
  const double top = inside[quartile];
  double low = lungMean;
  if (top > lungMean) {
    std::array<int32_t, 256> histogram{};
    for (const double value : inside)
      ++histogram[size_t(std::lround(std::min(1.0, (value - lungMean) / (top - lungMean)) * 255.0))];
    // The Otsu bin is mapped back to signal on the same scale.
    low = lungMean + VA_OtsuLevel256(histogram.data()) / 255.0 * (top - lungMean);
  }
  // Heart candidates are the mediastinum voxels from low up to maxSI.
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        if (!twk::roiBit(mediastinum.get(), x, y, z, 0)) continue;
        const double value = twk::voxelValue(v, x, y, z, 0);
        if (!twk::isUndefinedReal(value) && value >= low && value <= high) twk::setRoiBit(heart.get(), x, y, z, 0, true);
      }
  });
  // 3. The opening: peel, the largest piece, grown back inside the candidates.
  const SPC* spc = &ct->spc;
  // A false Poll skips the remaining steps and leads to null.
  bool ok = progress.Poll();
  // The candidates are kept so the regrown heart can be cut back inside them.
  FramePtr candidates(ok ? VA_VolClone(heart.get()) : nullptr);
  ok = candidates != nullptr;
  if (ok && record->opening > 0) {
    const double r = record->opening;
    // The opening radius in mm applies on all three axes: peel, keep the largest piece, grow back,
    // then clip to the candidates.
    ok = VA_RoiDeflate(heart.get(), spc, true, false, r, r, r, show) && keepLargest(heart.get()) &&
         VA_RoiInflate(heart.get(), spc, true, false, r, r, r, show);
    if (ok) intersectRoi(heart.get(), candidates.get());
  }
  // The largest piece is kept again, also when there was no opening.
  ok = ok && progress.Poll() && keepLargest(heart.get());
  // 4. The per-slice closing inside the mediastinum.
  if (ok && record->closing > 0) {
    const double r = record->closing;
    // The closing grows then peels, and its result is clipped to the mediastinum.
    ok = VA_RoiInflate(heart.get(), spc, false, false, r, r, r, show) && VA_RoiDeflate(heart.get(), spc, false, false, r, r, r, show);
    if (ok) intersectRoi(heart.get(), mediastinum.get());
  }
  // Both are freed before the final check.
  candidates.reset();
  mediastinum.reset();
  // The final labelling makes sure a non-empty heart is returned; an earlier failure returns null
  // without this report.
  if (ok && !progress.Stopped()) {
    twk::cc::RunLabels runs;
    if (twk::cc::labelRoi(heart.get(), 0, 26, false, false, &runs) && runs.count > 0) return heart.release();
    report(name, L"Heart is not found", show);
  }
  return nullptr;
}

TRINODE* VA_RoiSliceStructureGraph(const VA_STRUCGRAPHPARM* parameters, const FRAME* slice, int* count) {
  // count is zeroed first, so every null return leaves 0.
  if (count) *count = 0;
  if (!parameters || !slice || slice->type != FRM_ROI || !count || !(parameters->sizeThreshold > 0)) return nullptr;
  const int w = slice->dim.w, h = slice->dim.h;
  // A leg longer than the slice leaves no lattice cell (and would not fit an int).
  if (!(parameters->sizeThreshold < double(std::max(w, h)))) return nullptr;
  // The lattice step is sizeThreshold rounded, at least one pixel.
  const int s = std::max(1, int(std::lround(parameters->sizeThreshold)));
  // (w - 1) / s cells keep the corner (i + 1) * s within the slice: w = 100 and s = 10 give 9
  // cells, with corners up to 90.
  const int cw = (w - 1) / s, ch = (h - 1) / s;  // lattice cells
  if (cw < 1 || ch < 1) return nullptr;
  // A lattice node is set when the ROI pixel at (i * s, j * s) in slice 0, time point 0, is set.
  const auto in = [&](int i, int j) { return twk::roiBit(slice, int64_t(i) * s, int64_t(j) * s, 0, 0); };
  // Index of the kept triangle k (0 upper right, 1 lower left) of cell (i, j), or -1.
  std::vector<int64_t> index(size_t(cw) * ch * 2, -1);
  int64_t n = 0;
  for (int j = 0; j < ch; ++j)
    for (int i = 0; i < cw; ++i) {
      const bool pa = in(i, j), pb = in(i + 1, j), pc = in(i, j + 1), pd = in(i + 1, j + 1);
      const size_t cell = (size_t(j) * cw + i) * 2;
      // Each cell is cut along its a–d diagonal, and a triangle is kept when all three of its
      // corners are set; indices run row by row.
      if (pa && pb && pd) index[cell] = n++;
      if (pa && pd && pc) index[cell + 1] = n++;
    }
  // n must stay below VA_TRINODE_NONE, since that value marks a missing neighbour.
  if (n == 0 || n >= int64_t(VA_TRINODE_NONE)) return nullptr;
  // The caller gets the n-node array, and count tells its size.
  auto* out = static_cast<TRINODE*>(pf_malloc(size_t(n) * sizeof(TRINODE)));
  if (!out) return nullptr;
  // Gives the neighbour's index, or VA_TRINODE_NONE for a cell off the lattice or a triangle that
  // was dropped.
  const auto at = [&](int i, int j, int k) -> uint32_t {
    if (i < 0 || j < 0 || i >= cw || j >= ch) return VA_TRINODE_NONE;
    const int64_t t = index[(size_t(j) * cw + i) * 2 + size_t(k)];
    return t < 0 ? VA_TRINODE_NONE : uint32_t(t);
  };
  for (int j = 0; j < ch; ++j)
    for (int i = 0; i < cw; ++i) {
      const int x0 = i * s, y0 = j * s, x1 = x0 + s, y1 = y0 + s;
      const size_t cell = (size_t(j) * cw + i) * 2;
      if (index[cell] >= 0) {  // a, b, d: edges ab (cell above), bd (cell right), da (own lower left)
        TRINODE& t = out[index[cell]];
        // Vertices (x0, y0), (x1, y0), (x1, y1); the neighbour slots follow the edge order named
        // above.
        t = TRINODE{{x0, x1, x1}, {y0, y0, y1}, {at(i, j - 1, 1), at(i + 1, j, 1), at(i, j, 1)}};
      }
      if (index[cell + 1] >= 0) {  // a, d, c: edges ad (own upper right), dc (cell below), ca (cell left)
        TRINODE& t = out[index[cell + 1]];
        // Vertices (x0, y0), (x1, y1), (x0, y1); neighbours in the same edge order.
        t = TRINODE{{x0, x1, x0}, {y0, y1, y1}, {at(i, j, 0), at(i, j + 1, 0), at(i - 1, j, 0)}};
      }
    }
  *count = int(n);
  return out;
}
