/*
 * Turns an ROI into distance maps in millimetres through ITK distance images. The wave form
 * writes, for every time point, each voxel's distance to the ROI's other side, in hundredths, into
 * a 32-bit integer frame. The inside form writes one real time point: inside voxels get their
 * distance to the clear part, and every other voxel gets zero. Both unpack the ROI into a mask and
 * copy its voxels before inverting it in place. Errors are shown only when show is set.
 */
#include "filters/DistanceMaps.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "itk/ItkDistance.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::itkv;

namespace {

// Only one-byte ROI frames with data pass.
bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->data && f->bpv == 1; }

void report(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::showNamedError(name, text);
}

}  // namespace

FRAME* VA_RoiWaveDistance_x100(const FRAME* roi, const SPC* spc, bool inside, bool outside, bool show) {
  const wchar_t* name = L"VA_RoiWaveDistance_x100";
  if (!isRoi(roi)) {
    report(name, L"ROI is required", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Surface wave distance", show);
  FramePtr out(PR_FrameCreate(FRM_INT, 32, roi->dim, false));
  if (!out) return nullptr;
  for (int t = 0; t < roi->dim.t; ++t) {
    auto mask = unpackRoi(roi, t, spc);
    if (!mask) return nullptr;
    const int64_t n = int64_t(mask->GetPixelContainer()->Size());
    // The ROI voxels, kept before the mask is reused for the inside distances.
    std::vector<uint8_t> in(mask->GetBufferPointer(), mask->GetBufferPointer() + n);
    FloatImage::Pointer toRoi, toClear;
    // When outside is off, toRoi stays null and clear voxels come out void; when inside is off,
    // toClear stays null and ROI voxels come out void.
    if (outside && !(toRoi = distanceToSet(mask, name, show))) return nullptr;
    if (inside) {
      invertMask(mask);
      if (!(toClear = distanceToSet(mask, name, show))) return nullptr;
    }
    uint32_t* dst = reinterpret_cast<uint32_t*>(twk::frameLine(out.get(), 0, 0, t));
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 15), [&](const tbb::blocked_range<int64_t>& r) {
      for (int64_t i = r.begin(); i < r.end(); ++i) {
        const FloatImage::Pointer& side = in[size_t(i)] ? toClear : toRoi;
        uint32_t v = VOID_INT_VALUE;
        if (side) {
          const double d = double(side->GetBufferPointer()[i]) * 100.0;
          // The distance is scaled by 100 and rounded half up, so 2.345 mm gives 235. Values
          // reaching the void code are held one below it, so a distant voxel never reads as void,
          // and a non-finite distance stays void.
          if (std::isfinite(d)) v = d >= double(VOID_INT_VALUE - 1) ? VOID_INT_VALUE - 1 : uint32_t(d + 0.5);
        }
        dst[i] = v;
      }
    });
    // A false step frees the partial frame and returns null.
    if (!progress.Step(t + 1, roi->dim.t)) return nullptr;
  }
  return out.release();
}

FRAME* VA_RoiInsideDistance(const FRAME* roi, int t, const SPC* spc, bool show) {
  const wchar_t* name = L"VA_RoiInsideDistance";
  // A time point out of range gets the same message.
  if (!isRoi(roi) || t < 0 || t >= roi->dim.t) {
    report(name, L"ROI is required", show);
    return nullptr;
  }
  auto mask = unpackRoi(roi, t, spc);
  if (!mask) return nullptr;
  const int64_t n = int64_t(mask->GetPixelContainer()->Size());
  std::vector<uint8_t> in(mask->GetBufferPointer(), mask->GetBufferPointer() + n);
  invertMask(mask);
  FloatImage::Pointer d = distanceToSet(mask, name, show);
  if (!d) return nullptr;
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, DIM3D{roi->dim.w, roi->dim.h, roi->dim.d, 1}, false));
  if (!out) return nullptr;
  double* dst = reinterpret_cast<double*>(out->data);
  const float* src = d->GetBufferPointer();
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 15), [&](const tbb::blocked_range<int64_t>& r) {
    // Clear voxels read 0.
    for (int64_t i = r.begin(); i < r.end(); ++i) dst[i] = in[size_t(i)] ? double(src[i]) : 0.0;
  });
  return out.release();
}
