/*
 * Distance-based work on 1-bit ROI frames. Peel and grow both go through morph. It unpacks one
 * time point to a byte per voxel, lets twk::maskdist::peelOrGrow change it, then packs it back.
 * When there are several time points, they are built in a clone that is copied over the ROI only
 * at the end. VA_RoiPeelGrow and VA_RoiContourSimpleClosureAndFill2D build on those two calls. The
 * other measures unpack a time point into an ITK mask (unpackRoi) and take distance maps by
 * distanceToSet or ITK's distance filters. They hand back new 32-bit integer frames of one time
 * point, or plain numbers.
 */
#include "roi/RoiDistance.h"

#include <itkBinaryContourImageFilter.h>
#include <itkContourMeanDistanceImageFilter.h>
#include <itkHausdorffDistanceImageFilter.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UnfilledVector.h"
#include "filters/DistanceMaps.h"
#include "itk/ItkDistance.h"
#include "roi/MaskDistance.h"
#include "roi/RoiComponents.h"
#include "roi/RoiShape.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using namespace twk::itkv;

namespace {

bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->data && f->bpv == 1; }

void report(const wchar_t* name, const CString& text, bool show) {
  if (show) twk::showNamedError(name, text);
}

// Slices never reach each other in 2D mode: their distance in z is beyond any radius.
constexpr double kApartInZ = 1e6;

// Time point t of an ROI frame as one byte (0 or 1) per voxel, lines in parallel.
void unpackBits(const FRAME* roi, int t, uint8_t* out) {
  // Lines are numbered z * h + y, so line / h is the slice, line % h is the row, and line * w is
  // the line's first byte in out. out must hold w * h * d bytes.
  const DIM3D& d = roi->dim;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.h) * d.d, 64), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t line = r.begin(); line < r.end(); ++line) {
      const uint8_t* bits = twk::frameLine(roi, line % d.h, line / d.h, t);
      uint8_t* dst = out + line * d.w;
      for (int x = 0; x < d.w; ++x) dst[x] = twk::getBit(bits, x);
    }
  });
}

// The bytes (nonzero: inside) written over time point t of an ROI frame, whole bytes at a time; the
// bits past the width keep what they hold.
void packBits(const uint8_t* bytes, FRAME* roi, int t) {
  // Each group of eight voxels is built into one byte, with the first voxel in the high bit, and
  // stored whole. The last w % 8 voxels go one by one through setBit. Example: width 10 writes one
  // whole byte and two single bits per line.
  const DIM3D& d = roi->dim;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.h) * d.d, 64), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t line = r.begin(); line < r.end(); ++line) {
      uint8_t* bits = twk::frameLine(roi, line % d.h, line / d.h, t);
      const uint8_t* src = bytes + line * d.w;
      int x = 0;
      for (; x + 8 <= d.w; x += 8) {
        uint8_t byte = 0;
        for (int k = 0; k < 8; ++k) byte = uint8_t(byte << 1 | (src[x + k] != 0));
        bits[x >> 3] = byte;
      }
      for (; x < d.w; ++x) twk::setBit(bits, x, src[x] != 0);
    }
  });
}

// Peel (deflate) or grow (inflate) by the ellipsoid of radii rx, ry, rz millimetres on spc (voxels
// without): the exact Euclidean distance on the spacing divided by the radii, against 1 with a
// tolerance of 1e-6 (twk::maskdist, within the ROI's box widened by the radii); per slice in 2D mode.
bool morph(const wchar_t* name, bool grow, FRAME* roi, const SPC* spc, bool mode3D, bool allTimePoints, double rx,
           double ry, double rz, bool show) {
  if (!isRoi(roi)) {
    report(name, L"ROI is required", show);
    return false;
  }
  // The negated test also refuses NaN radii.
  if (!(rx > 0 && ry > 0 && rz > 0) || !std::isfinite(rx) || !std::isfinite(ry) || !std::isfinite(rz)) {
    report(name, L"Radius should be positive", show);
    return false;
  }
  const SPC base = spc ? *spc : SPC{1, 1, 1};
  // Dividing the spacing by the radii turns the ellipsoid into the unit ball. Example: with
  // spacing 0.5 mm and rx 2 mm, the x spacing becomes 0.25, so a voxel four voxels away along x
  // measures exactly 1.
  const SPC scaled{base.x / rx, base.y / ry, base.z / rz};
  const int times = allTimePoints ? roi->dim.t : 1;
  // The buffer holds a single time point, and each time point is unpacked into it in turn.
  const DIM3D dim{roi->dim.w, roi->dim.h, roi->dim.d, 1};
  const size_t n = size_t(dim.w) * dim.h * dim.d;
  twk::ProgressGuard progress(grow ? L"Grow ROI" : L"Peel ROI", show);
  // UnfilledVector leaves the bytes unset; unpackBits writes every one of them before use.
  twk::UnfilledVector<uint8_t> mask;
  try {
    mask.resize(n);
  } catch (const std::bad_alloc&) {
    report(name, L"Not enough memory", show);
    return false;
  }
  // Several time points are built in a copy, so that a failure or Esc leaves the ROI as it was.
  FramePtr result(times > 1 ? VA_VolClone(roi) : nullptr);
  if (times > 1 && !result) return false;
  for (int t = 0; t < times; ++t) {
    unpackBits(roi, t, mask.data());
    // Grow passes -1 and peel passes 1. Any failure of peelOrGrow is reported as lack of memory.
    if (!twk::maskdist::peelOrGrow(mask.data(), dim, &scaled, mode3D, grow ? -1.0 : 1.0)) {
      report(name, L"Not enough memory", show);
      return false;
    }
    // Esc is checked before packing. So with a single time point, which is written straight into
    // the ROI, a stop still leaves the ROI untouched. With several, the unfinished clone is
    // dropped by FramePtr.
    if (!progress.Step(t + 1, times)) return false;
    packBits(mask.data(), times > 1 ? result.get() : roi, t);
  }
  // Here times > 1, so the clone holds every time point and the whole frame's bytes are copied
  // back.
  if (result) std::memcpy(roi->data, result->data, PR_FrameMemSize(roi));
  return true;
}

}  // namespace

bool VA_RoiInflate(FRAME* roi, const SPC* spc, bool mode3D, bool allTimePoints, double rx, double ry, double rz,
                   bool show) {
  return morph(L"VA_RoiInflate", true, roi, spc, mode3D, allTimePoints, rx, ry, rz, show);
}

bool VA_RoiDeflate(FRAME* roi, const SPC* spc, bool mode3D, bool allTimePoints, double rx, double ry, double rz,
                   bool show) {
  return morph(L"VA_RoiDeflate", false, roi, spc, mode3D, allTimePoints, rx, ry, rz, show);
}

bool VA_RoiPeelGrow(FRAME* roi, const SPC* spc, double peel, double grow, bool mode3D, int reserved, const void* unused,
                    bool show) {
  const wchar_t* name = L"VA_RoiPeelGrow";
  (void)reserved;
  (void)unused;
  if (!isRoi(roi)) {
    report(name, L"ROI is required", show);
    return false;
  }
  // NaN fails both comparisons and is refused as well.
  if (!(peel >= 0 && grow >= 0)) {
    report(name, L"Peel and grow should not be negative", show);
    return false;
  }
  // The result is built in a clone and copied over the ROI only when every time point succeeded,
  // so a failure or Esc leaves the ROI unchanged.
  FramePtr result(VA_VolClone(roi));
  if (!result) return false;
  bool ok = true;
  for (int t = 0; t < roi->dim.t && ok; ++t) {
    // The enclosed holes (per time point) stay holes; the filled shape is peeled and grown.
    FramePtr one(VA_VolCropTimepoint(roi, t, show));
    FramePtr holes(one && mode3D ? VA_RoiExtractHoles3D(one.get(), show) : nullptr);
    // In slice mode the holes are the slice-filled copy minus the ROI itself. The fill adds the
    // enclosed areas, and the byte-wise and-not removes the ROI's own voxels from them.
    if (one && !mode3D) {
      holes.reset(VA_VolClone(one.get()));
      ok = holes && VA_FillSliceContours(holes.get(), show);
      if (ok) {
        for (int64_t i = 0; i < int64_t(PR_FrameMemSize(one.get())); ++i) holes->data[i] &= uint8_t(~one->data[i]);
      }
    }
    // A missing crop or holes frame ends the loop through ok.
    ok = ok && one && holes;
    if (ok) {
      // The holes are filled first, so peeling works only from the outer surface. After growing,
      // the same voxels are cleared again, so the holes come back exactly as they were even where
      // the grow reached into them.
      for (int64_t i = 0; i < int64_t(PR_FrameMemSize(one.get())); ++i) one->data[i] |= holes->data[i];
      // The crop has a single time point, hence allTimePoints false; the same radius is used on
      // all three axes.
      if (peel > 0) ok = VA_RoiDeflate(one.get(), spc, mode3D, false, peel, peel, peel, show);
      if (ok && grow > 0) ok = VA_RoiInflate(one.get(), spc, mode3D, false, grow, grow, grow, show);
      if (ok) {
        for (int64_t i = 0; i < int64_t(PR_FrameMemSize(one.get())); ++i) one->data[i] &= uint8_t(~holes->data[i]);
        // The whole box of the single-time-point crop is written into time point t of the clone.
        const RECT3D whole{0, 0, 0, roi->dim.w - 1, roi->dim.h - 1, roi->dim.d - 1};
        ok = VA_VolSetBox(result.get(), t, &whole, one.get(), 0, &whole);
      }
    }
  }
  if (ok) std::memcpy(roi->data, result->data, PR_FrameMemSize(roi));
  return ok;
}

bool VA_RoiGetPeelProfile(const FRAME* volume, int t, const FRAME* roi, int step, double** mean, double** stdev,
                          double** skewness, double** kurtosis, double** median, int* count, bool show) {
  const wchar_t* name = L"VA_RoiGetPeelProfile";
  // count is zeroed first, so every early return leaves 0 there.
  if (count) *count = 0;
  if (!volume || !isRoi(roi) || !count || t < 0 || t >= volume->dim.t || volume->dim.w != roi->dim.w ||
      volume->dim.h != roi->dim.h || volume->dim.d != roi->dim.d) {
    report(name, L"Volume and ROI of one size are required", show);
    return false;
  }
  if (step < 1) {
    report(name, L"Layer step should be positive", show);
    return false;
  }
  // The rings are the depth below the ROI's surface: an empty ROI has none, and one that fills the
  // volume has no voxel outside it to measure the depth from.
  int64_t inside = 0;
  const int64_t voxels = int64_t(roi->dim.w) * roi->dim.h * roi->dim.d;
  // Only time point 0 of the ROI is counted and measured, while values are read from time point t
  // of the volume.
  VA_RoiNumVox(roi, 0, -1, &inside);
  if (inside == 0 || inside == voxels) {
    report(name,
           inside == 0 ? L"ROI is empty: it has no depth"
                       : L"ROI fills the whole volume: no voxel lies outside it to measure its depth from",
           show);
    return false;
  }
  // With a null spacing the depth is in voxels. The map is read below as one double per voxel,
  // positive inside the ROI.
  FramePtr depth(VA_RoiInsideDistance(roi, 0, nullptr, show));
  if (!depth) return false;
  const int64_t w = roi->dim.w, h = roi->dim.h, n = w * h * roi->dim.d;
  const double* d = reinterpret_cast<const double*>(depth->data);
  double deepest = 0;
  for (int64_t i = 0; i < n; ++i) deepest = std::max(deepest, d[i]);
  // Example: deepest 5 and step 2 give ceil(2.5) = 3 rings. The 1e-9 keeps a depth a hair above an
  // exact multiple, such as 4.0000000001 with step 2, from adding an empty third ring.
  const int rings = int(std::ceil(deepest / step - 1e-9));
  std::vector<std::vector<double>> values(size_t(std::max(rings, 0)));
  for (int64_t i = 0; i < n; ++i) {
    // Voxels at depth 0 or less lie outside the ROI.
    if (d[i] <= 0) continue;
    const int64_t x = i % w, y = (i / w) % h, z = i / (w * h);
    const double v = twk::voxelValue(volume, x, y, z, t);
    // Undefined reals, and the void value of 32-bit integer volumes, are left out of every ring.
    if (twk::isUndefinedReal(v) || (volume->type == FRM_INT && volume->bpv == 32 && v == double(VOID_INT_VALUE))) continue;
    // Examples with step 2: depth 1 gives ceil(0.5) - 1 = 0, depth 2 gives ceil(1 - 1e-9) - 1 = 0,
    // and depth 2.24 gives 1, so a ring holds its upper bound. The min keeps the deepest voxels in
    // the last ring; the max below catches depths too small to round up to 1.
    const int k = std::min(rings - 1, int(std::ceil(d[i] / step - 1e-9)) - 1);
    values[size_t(std::max(k, 0))].push_back(v);
  }
  // The depth map is freed before the five output arrays are allocated.
  depth.reset();
  double* out[5] = {};
  double** targets[5] = {mean, stdev, skewness, kurtosis, median};
  for (int k = 0; k < 5; ++k) {
    // The arrays get at least one entry, so no allocation is empty. calloc zeroes them, so a ring
    // whose statistics fail keeps 0 in every array.
    out[k] = static_cast<double*>(pf_calloc(int64_t(std::max(rings, 1)) * int64_t(sizeof(double))));
    if (!out[k]) {
      // On failure every array allocated so far is freed and nothing reaches the caller.
      for (auto& p : out) pf_free(&p);
      return false;
    }
  }
  for (int r = 0; r < rings; ++r) {
    VA_ROIINFO info;
    if (!VA_StatisticsOfValues(values[size_t(r)].data(), int64_t(values[size_t(r)].size()), &info)) continue;
    out[0][r] = info.mean;
    out[1][r] = info.stdev;
    out[2][r] = info.skewness;
    out[3][r] = info.kurtosis;
    out[4][r] = info.median;
  }
  // Arrays with a null target are freed here; the others pass to the caller.
  for (int k = 0; k < 5; ++k) {
    if (targets[k]) *targets[k] = out[k];
    else pf_free(&out[k]);
  }
  *count = rings;
  return rings > 0;
}

bool VA_MeasureDICE(const FRAME* a, int ta, const FRAME* b, int tb, int z0, int z1, double* dice, int64_t* countA,
                    int64_t* countB) {
  if (!isRoi(a) || !isRoi(b) || !dice || a->dim.w != b->dim.w || a->dim.h != b->dim.h || a->dim.d != b->dim.d)
    return false;
  // The slice range is checked against a's depth; b has the same depth by the test above.
  if (ta < 0 || ta >= a->dim.t || tb < 0 || tb >= b->dim.t || z0 < 0 || z1 >= a->dim.d || z1 < z0) return false;
  int64_t na = 0, nb = 0, both = 0;
  const int64_t w = a->dim.w;
  for (int z = z0; z <= z1; ++z)
    for (int y = 0; y < a->dim.h; ++y) {
      const uint8_t* la = twk::frameLine(a, y, z, ta);
      const uint8_t* lb = twk::frameLine(b, y, z, tb);
      for (int64_t x = 0; x < w; ++x) {
        const bool ia = twk::getBit(la, x), ib = twk::getBit(lb, x);
        na += ia;
        nb += ib;
        both += ia && ib;
      }
    }
  *dice = na + nb > 0 ? 2.0 * double(both) / double(na + nb) : 0.0;
  if (countA) *countA = na;
  if (countB) *countB = nb;
  return true;
}

bool VA_HausfdoffDist(bool edgeBased, const FRAME* a, const FRAME* b, const SPC* spc, double* hausdorff,
                      double* average) {
  if (!isRoi(a) || !isRoi(b) || a->dim.w != b->dim.w || a->dim.h != b->dim.h || a->dim.d != b->dim.d) return false;
  // Emptiness is checked over every time point, but only time point 0 is unpacked below, with the
  // one spacing spc for both masks.
  if (VA_CheckRoiIsEmpty(false, a, nullptr, nullptr) || VA_CheckRoiIsEmpty(false, b, nullptr, nullptr)) return false;
  capThreads();
  auto ma = unpackRoi(a, 0, spc), mb = unpackRoi(b, 0, spc);
  if (!ma || !mb) return false;
  MaskImage::Pointer ia = ma, ib = mb;
  // Edge based: each mask is replaced by its face-connected contour (fully connected off) before
  // the Hausdorff filter sees it.
  if (edgeBased) {
    for (MaskImage::Pointer* m : {&ia, &ib}) {
      // DisconnectPipeline detaches the contour image from its filter, so it stays valid after the
      // filter goes out of scope at the end of the iteration.
      auto contour = itk::BinaryContourImageFilter<MaskImage, MaskImage>::New();
      contour->SetInput(*m);
      contour->SetForegroundValue(1);
      contour->SetBackgroundValue(0);
      contour->SetFullyConnected(false);
      if (!update(contour, L"VA_HausfdoffDist", false)) return false;
      *m = contour->GetOutput();
      (*m)->DisconnectPipeline();
    }
  }
  auto hd = itk::HausdorffDistanceImageFilter<MaskImage, MaskImage>::New();
  hd->SetInput1(ia);
  hd->SetInput2(ib);
  hd->SetUseImageSpacing(true);
  if (!update(hd, L"VA_HausfdoffDist", false)) return false;
  // Area based: the average comes from the Hausdorff filter itself.
  double avg = hd->GetAverageHausdorffDistance();
  if (edgeBased) {
    auto mean = itk::ContourMeanDistanceImageFilter<MaskImage, MaskImage>::New();
    // The contour mean distance takes the original masks ma and mb, not the contours built above.
    mean->SetInput1(ma);
    mean->SetInput2(mb);
    mean->SetUseImageSpacing(true);
    if (!update(mean, L"VA_HausfdoffDist", false)) return false;
    avg = mean->GetMeanDistance();
  }
  // Both outputs are written only after every filter has run.
  if (hausdorff) *hausdorff = hd->GetHausdorffDistance();
  if (average) *average = avg;
  return true;
}

FRAME* VA_ProduceMultipleZoneConcentricObjects(const VA_MZCO* record, const FRAME* first, const FRAME* second,
                                               bool show) {
  const wchar_t* name = L"VA_ProduceMultipleZoneConcentricObjects";
  if (!record || !isRoi(first) || !isRoi(second) || first->dim.w != second->dim.w ||
      first->dim.h != second->dim.h || first->dim.d != second->dim.d) {
    report(name, L"Two ROIs of one size are required", show);
    return nullptr;
  }
  // record->method is not read; only zones matters.
  if (record->zones < 1) {
    report(name, L"Number of zones should be positive", show);
    return nullptr;
  }
  int64_t countFirst = 0, countSecond = 0;
  VA_RoiNumVox(first, 0, -1, &countFirst);
  VA_RoiNumVox(second, 0, -1, &countSecond);
  if (countFirst == 0 || countSecond == 0) {
    report(name, L"ROI is empty", show);
    return nullptr;
  }
  // On equal counts the first ROI becomes the inner one.
  const FRAME* inner = countFirst <= countSecond ? first : second;
  const FRAME* outer = inner == first ? second : first;
  twk::ProgressGuard progress(L"Concentric zones", show);
  // No spacing is passed, so both distance maps are in voxels.
  auto innerMask = unpackRoi(inner, 0, nullptr);
  auto outerMask = unpackRoi(outer, 0, nullptr);
  if (!innerMask || !outerMask) return nullptr;
  FloatImage::Pointer toInner = distanceToSet(innerMask, name, show);
  if (!toInner) return nullptr;
  // Distance to the clear voxels of the outer ROI (the volume's edge is no surface).
  invertMask(outerMask);
  FloatImage::Pointer toOutside = distanceToSet(outerMask, name, show);
  if (!toOutside) return nullptr;
  // The frame is zero-filled, so every voxel not labelled below holds 0.
  FramePtr out(PR_FrameCreate(FRM_INT, 32, DIM3D{outer->dim.w, outer->dim.h, outer->dim.d, 1}, true));
  if (!out) {
    report(name, L"Not enough memory", show);
    return nullptr;
  }
  const uint8_t* in = innerMask->GetBufferPointer();
  const uint8_t* clear = outerMask->GetBufferPointer();
  const float* a = toInner->GetBufferPointer();
  const float* b = toOutside->GetBufferPointer();
  const int64_t w = outer->dim.w, h = outer->dim.h, zones = record->zones;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, h * outer->dim.d, 16), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t line = r.begin(); line < r.end(); ++line) {
      uint32_t* dst = reinterpret_cast<uint32_t*>(twk::frameLine(out.get(), line % h, line / h, 0));
      for (int64_t x = 0; x < w; ++x) {
        const int64_t i = line * w + x;
        // Skipped: voxels of the inner ROI, and voxels outside the outer ROI (set in clear after
        // the inversion).
        if (in[i] || clear[i]) continue;
        // b is infinite when the outer ROI fills the volume: every voxel is then in zone 1.
        const double s = std::isfinite(b[i]) ? double(a[i]) / (double(a[i]) + double(b[i])) : 0.0;
        // Example: with 10 zones, a = 3 and b = 1 give s = 0.75, so the zone is 1 + 7 = 8. The min
        // holds an s of 1 to zone 10 instead of 11.
        dst[x] = uint32_t(std::min<int64_t>(zones, 1 + int64_t(std::floor(s * double(zones)))));
      }
    }
  });
  return out.release();
}

bool VA_RoiContourSimpleClosureAndFill2D(FRAME* roi, const SPC* spc, double distance, int z0, int z1, bool show) {
  const wchar_t* name = L"VA_RoiContourSimpleClosureAndFill2D";
  if (!isRoi(roi)) {
    report(name, L"ROI is required", show);
    return false;
  }
  if (!(distance > 0) || !std::isfinite(distance)) {
    report(name, L"Distance should be positive", show);
    return false;
  }
  if (z0 < 0 || z1 < z0 || z1 >= roi->dim.d) {
    report(name, L"Invalid slice range", show);
    return false;
  }
  // The closing works in a clone, so a failure or Esc leaves the ROI unchanged, and its result is
  // only ever or-ed in.
  FramePtr closed(VA_VolClone(roi));
  if (!closed) return false;
  // Example: distance 4 mm gives a grow and then a peel of 2 mm. mode3D false keeps each slice on
  // its own, and allTimePoints true covers every time point.
  const double r = distance / 2;
  bool ok = VA_RoiInflate(closed.get(), spc, false, true, r, r, r, show) &&
            VA_RoiDeflate(closed.get(), spc, false, true, r, r, r, show) && VA_FillSliceContours(closed.get(), show);
  if (ok) {
    // Whole line bytes are or-ed. Only slices z0..z1 of each time point take the closed result;
    // the other slices keep their voxels as they were.
    const int64_t bytes = twk::voxelLineBytes(roi->dim.w, twk::VoxelElem::Bit);
    for (int t = 0; t < roi->dim.t; ++t)
      for (int z = z0; z <= z1; ++z)
        for (int y = 0; y < roi->dim.h; ++y) {
          uint8_t* dst = twk::frameLine(roi, y, z, t);
          const uint8_t* src = twk::frameLine(closed.get(), y, z, t);
          for (int64_t i = 0; i < bytes; ++i) dst[i] |= src[i];
        }
  }
  return ok;
}

FRAME* VA_RoiDist(const FRAME* roi, const SPC* spc, int t, int multiplier, double cap, bool show) {
  const wchar_t* name = L"VA_RoiDist";
  if (!isRoi(roi) || t < 0 || t >= roi->dim.t) {
    report(name, L"ROI is required", show);
    return nullptr;
  }
  // !(cap > 0) also refuses a NaN cap.
  if (multiplier < 1 || !(cap > 0)) {
    report(name, L"Positive scale is required", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Distance map", show);
  auto mask = unpackRoi(roi, t, spc);
  if (!mask) return nullptr;
  const int64_t n = int64_t(mask->GetPixelContainer()->Size());
  // The frame is not zero-filled; every voxel is written below.
  FRAME* out = PR_FrameCreate(FRM_INT, 32, DIM3D{roi->dim.w, roi->dim.h, roi->dim.d, 1}, false);
  if (!out) return nullptr;
  // The ROI's voxels are kept in the output while the mask turns into the clear voxels' sites.
  uint32_t* dst = reinterpret_cast<uint32_t*>(out->data);
  const uint8_t* m = mask->GetBufferPointer();
  // This copy must come before invertMask, which turns the mask into the clear voxels that
  // distanceToSet measures from.
  tbb::parallel_for(int64_t(0), n, [&](int64_t i) { dst[i] = m[i]; });
  invertMask(mask);
  FloatImage::Pointer d = distanceToSet(mask, name, show);
  if (!d) {
    PR_FrameDelete(&out);
    return nullptr;
  }
  // Example: cap 2.5 and multiplier 10 give top 25. A voxel at 1.414 stores floor(14.14 + 0.5) =
  // 14, and one at 3.1 would give 31 but stores 25. Any distance beyond the cap, however large,
  // comes out as top.
  const double top = std::floor(cap * multiplier + 0.5);
  const float* src = d->GetBufferPointer();
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 15), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i)
      dst[i] = dst[i] ? uint32_t(std::min(std::floor(double(src[i]) * multiplier + 0.5), top)) : 0u;
  });
  return out;
}

// The two unnamed factors are not read.
FRAME* VA_CalcWaveDistanceToConvexHull(const FRAME* roi, const SPC* spc, int t, double, double, bool show) {
  const wchar_t* name = L"VA_CalcWaveDistanceToConvexHull";
  if (!isRoi(roi) || t < 0 || t >= roi->dim.t) {
    report(name, L"ROI is required", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Wave distance to convex hull", show);
  FramePtr one(VA_VolCropTimepoint(roi, t, false));
  if (!one) return nullptr;
  FramePtr hull(VA_RoiConvexHull2D(one.get(), false));
  if (!hull || !progress.Step(20, 100)) return nullptr;
  const DIM3D& dim = one->dim;
  // Slices never reach each other: their distance in z is beyond any in-plane one.
  const SPC apart{spc ? spc->x : 1.0, spc ? spc->y : 1.0, kApartInZ};
  // Two copies are needed because sites is rewritten into the boundary below, while the neighbour
  // tests must keep reading the full hull from inHull.
  auto inHull = unpackRoi(hull.get(), 0, &apart);
  auto sites = unpackRoi(hull.get(), 0, &apart);
  if (!inHull || !sites) return nullptr;
  const uint8_t* in = inHull->GetBufferPointer();
  uint8_t* boundary = sites->GetBufferPointer();
  const int64_t plane = int64_t(dim.w) * dim.h;
  // Slices run in parallel; each z writes only its own plane of sites.
  tbb::parallel_for(0, dim.d, [&](int z) {
    for (int y = 0; y < dim.h; ++y)
      for (int x = 0; x < dim.w; ++x) {
        const int64_t i = z * plane + int64_t(y) * dim.w + x;
        if (!in[i]) continue;
        // A hull voxel on the slice's border counts as boundary. The tests on x and y come first,
        // so the reads at i - 1, i + 1 and i ± w stay inside the slice. Voxels outside the hull
        // are already 0 in sites.
        const bool edge = x == 0 || y == 0 || x == dim.w - 1 || y == dim.h - 1 || !in[i - 1] || !in[i + 1] ||
                          !in[i - dim.w] || !in[i + dim.w];
        boundary[i] = edge ? 1 : 0;
      }
  });
  // The distance is to the nearest boundary voxel, so boundary voxels themselves measure 0.
  FloatImage::Pointer d = distanceToSet(sites, name, show);
  if (!d || !progress.Step(90, 100)) return nullptr;
  FRAME* out = PR_FrameCreate(FRM_INT, 32, DIM3D{dim.w, dim.h, dim.d, 1}, false);
  if (!out) return nullptr;
  uint32_t* dst = reinterpret_cast<uint32_t*>(out->data);
  const float* src = d->GetBufferPointer();
  tbb::parallel_for(0, dim.d, [&](int z) {
    for (int y = 0; y < dim.h; ++y) {
      // The original ROI is read, not the hull: only its voxels receive a distance.
      const uint8_t* bits = twk::frameLine(one.get(), y, z, 0);
      for (int x = 0; x < dim.w; ++x) {
        const int64_t i = z * plane + int64_t(y) * dim.w + x;
        // Example: spacing 0.8 mm and a voxel three voxels along x from the nearest boundary give
        // 2.4 mm, stored as 240. Values at or above VOID_INT_VALUE - 1 are held there, so a
        // measured distance never equals the void.
        const double v = double(src[i]) * 100.0;
        dst[i] = twk::getBit(bits, x) && std::isfinite(v)
                     ? (v >= double(VOID_INT_VALUE - 1) ? VOID_INT_VALUE - 1 : uint32_t(v + 0.5))
                     : VOID_INT_VALUE;
      }
    }
  });
  return out;
}
