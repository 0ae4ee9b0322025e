/*
 * Finds bright or dark spots in the first time point of a signal frame and returns them as a
 * one-time-point ROI. The frame is read into a float buffer, undefined voxels are filled from
 * their defined neighbours, and featureOf turns that buffer into a contrast feature: over the
 * whole volume in 3D mode, or slice by slice otherwise. Voxels whose feature reaches the threshold
 * become candidates, and the undefined mask keeps filled voxels out. The candidates are labelled
 * into connected components, and only those no larger than maxSpotSize are written out.
 */
#include "roi/Detectors.h"

#include <itkImportImageFilter.h>
#include <itkLaplacianRecursiveGaussianImageFilter.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "itk/ItkImageViews.h"
#include "roi/FloatImages.h"
#include "roi/RunComponents.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Errors are shown only when show is set; callers still return null either way.
void report(const CString& text, bool show) {
  if (show) twk::showNamedError(L"VA_VolDetectSpots", text);
}

using twk::itkv::FImage;

// Feature of the block (one slice in 2D, the volume in 3D): -+ sigma^2 LoG / background.
template <unsigned D>
bool featureOf(const float* values, float* feature, const int* size, const double* sp, double sigmaVoxels,
               double smoothVoxels, bool bright, float floor, bool show) {
  using namespace twk::itkv;
  // Sigma arrives in voxels and becomes physical units through the finest spacing. For example,
  // spacing 0.5, 0.5, 2 with sigma 1.5 voxels gives 0.75 mm on every axis.
  const double voxel = *std::min_element(sp, sp + D);
  auto image = twk::itkv::floatImageOf<D>(values, size, sp);
  auto log = itk::LaplacianRecursiveGaussianImageFilter<FImage<D>, FImage<D>>::New();
  log->SetInput(image);
  log->SetSigma(sigmaVoxels * voxel);
  log->SetNormalizeAcrossScale(true);
  if (!update(log, L"VA_VolDetectSpots", show)) return false;
  size_t n = 1;
  for (unsigned k = 0; k < D; ++k) n *= size_t(size[k]);
  std::vector<float> magnitude(n);
  // The background is measured on the absolute signal, so negative values add to it rather than
  // cancelling out.
  for (size_t i = 0; i < n; ++i) magnitude[i] = std::fabs(values[i]);
  auto absImage = twk::itkv::floatImageOf<D>(magnitude.data(), size, sp);
  auto smooth = itk::SmoothingRecursiveGaussianImageFilter<FImage<D>, FImage<D>>::New();
  smooth->SetInput(absImage);
  // The smoothing sigma is at least half a voxel, so a smooth radius of 0 still smooths a little.
  smooth->SetSigma(std::max(0.5, smoothVoxels) * voxel);
  if (!update(smooth, L"VA_VolDetectSpots", show)) return false;
  // Both outputs stay alive through the filter smart pointers until the function returns, so
  // reading the raw buffers here is valid.
  const float* response = log->GetOutput()->GetBufferPointer();
  const float* background = smooth->GetOutput()->GetBufferPointer();
  for (size_t i = 0; i < n; ++i) {
    // The normalised LoG is negative at the centre of a bright blob, so negating it makes bright
    // spots positive. Without the negation, the same threshold selects dark spots.
    const float r = bright ? -response[i] : response[i];
    // The floor keeps the ratio finite where the smoothed background is near zero.
    feature[i] = r / std::max(background[i], floor);
  }
  return true;
}

}  // namespace

FRAME* VA_VolDetectSpots(bool bright, const VA_DETECTSPOTS* record, const FRAME* frame, const SPC* spc, bool show) {
  // Rejects a null record or frame, a frame without data, ROI frames, frames with more than one
  // time point, and element types that voxelElemOf cannot classify.
  if (!record || !frame || !frame->data || frame->type == FRM_ROI || frame->dim.t != 1 ||
      twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) {
    report(L"Invalid parameters", show);
    return nullptr;
  }
  if (record->maxSpotSize < 1) {
    report(L"Invalid spot size", show);
    return nullptr;
  }
  twk::itkv::capThreads();
  twk::ProgressGuard progress(L"Detecting spots", show);
  const DIM3D& d = frame->dim;
  // The product is taken in size_t so that large volumes do not overflow int.
  const size_t n = size_t(d.w) * d.h * d.d;
  std::vector<float> values(n);
  // Undefined voxels (NaN, infinities, the void value) hold no signal: they are never spots, and the
  // filters read them as the mean of their defined neighbours (of the whole volume where none is
  // defined), so that no undefined voxel stands for a dark or bright spot of 0 among its neighbours.
  std::vector<uint8_t> undefined(n, 0);
  // These sentinels are replaced by the first defined voxel; after the defined == 0 check they
  // always hold real bounds.
  float lo = 1e30f, hi = -1e30f;
  double sum = 0;
  size_t defined = 0;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const double v = twk::voxelValue(frame, x, y, z, 0);
        const size_t i = (size_t(z) * d.h + y) * d.w + x;
        // Void and non-finite voxels are flagged and left at 0 in values until the fill pass
        // below.
        if (twk::isVoidVoxel(frame, v) || !std::isfinite(v)) {
          undefined[i] = 1;
          continue;
        }
        const float f = float(v);
        values[i] = f;
        lo = std::min(lo, f);
        hi = std::max(hi, f);
        sum += v;
        ++defined;
      }
  if (defined == 0) {
    report(L"No defined voxel", show);
    return nullptr;
  }
  // Only defined voxels feed a fill, so the filled values do not depend on scan order: a voxel
  // filled earlier is still flagged undefined and is skipped as a neighbour.
  if (defined < n) {
    const float mean = float(sum / double(defined));
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const size_t i = (size_t(z) * d.h + y) * d.w + x;
          if (!undefined[i]) continue;
          double near = 0;
          int count = 0;
          // The 3x3x3 window is clamped at the borders. It spans neighbouring slices even when the
          // feature is later computed per slice.
          for (int k = std::max(0, z - 1); k <= std::min(d.d - 1, z + 1); ++k)
            for (int j = std::max(0, y - 1); j <= std::min(d.h - 1, y + 1); ++j)
              for (int m = std::max(0, x - 1); m <= std::min(d.w - 1, x + 1); ++m) {
                const size_t at = (size_t(k) * d.h + j) * d.w + m;
                if (!undefined[at]) {
                  near += values[at];
                  ++count;
                }
              }
          // When all neighbours in the window are undefined, the whole-volume mean of the defined
          // voxels is used instead.
          values[i] = count ? float(near / count) : mean;
        }
  }
  // The floor is one millionth of the defined range, with 1e-12 as a lower bound. For example,
  // values from 0 to 4000 give a floor of 0.004; a constant volume gives 1e-12.
  const float floor = std::max(1e-6f * (hi - lo), 1e-12f);
  // A single-slice volume always takes the per-slice path, whatever the record asks.
  const bool mode3D = record->mode3D != 0 && d.d > 1;
  const double size = record->maxSpotSize;
  // The radius is that of a ball (3D) or disc (2D) of maxSpotSize voxels. With a size of 8, 3D
  // gives cbrt(24/(4π)) ≈ 1.24 and sigma ≈ 0.72; 2D gives sqrt(8/π) ≈ 1.60 and sigma ≈ 1.13.
  const double radius = mode3D ? std::cbrt(3.0 * size / (4.0 * std::numbers::pi)) : std::sqrt(size / std::numbers::pi);
  const double sigma = std::max(0.5, radius / std::sqrt(mode3D ? 3.0 : 2.0));
  std::vector<float> feature(n);
  // Without spc, every axis has a spacing of 1.
  const double sp[3] = {spc ? spc->x : 1.0, spc ? spc->y : 1.0, spc ? spc->z : 1.0};
  if (mode3D) {
    const int dims[3] = {d.w, d.h, d.d};
    if (!featureOf<3>(values.data(), feature.data(), dims, sp, sigma, record->smoothRadius, bright, floor, show))
      return nullptr;
  } else {
    const int dims[2] = {d.w, d.h};
    const size_t plane = size_t(d.w) * d.h;
    // Each slice is an independent 2D block at offset plane*z in both buffers. Only this path
    // reports progress, and Esc makes it return null.
    for (int z = 0; z < d.d; ++z) {
      if (!featureOf<2>(values.data() + plane * z, feature.data() + plane * z, dims, sp, sigma, record->smoothRadius,
                        bright, floor, show))
        return nullptr;
      if (!progress.Step(z + 1, d.d)) return nullptr;
    }
  }
  FramePtr candidates(PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true));
  if (!candidates) return nullptr;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y) {
      uint8_t* line = twk::frameLine(candidates.get(), y, z, 0);
      for (int x = 0; x < d.w; ++x)
        if (!undefined[(size_t(z) * d.h + y) * d.w + x] && feature[(size_t(z) * d.h + y) * d.w + x] >= record->featureThreshold)
          twk::setBit(line, x, true);
    }
  twk::cc::RunLabels labels;
  // The connectivity is 26, and !mode3D keeps components within single slices in per-slice mode.
  const bool labelled = twk::cc::labelRoi(candidates.get(), 0, 26, !mode3D, false, &labels);
  // If labelling fails, spots stays empty and the function returns null.
  FramePtr spots(labelled ? PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true) : nullptr);
  if (spots)
    twk::cc::writeRuns(labels, spots.get(), 0, true,
                       [&](uint32_t c) { return labels.size[c] <= int64_t(record->maxSpotSize); });
  return spots.release();
}
