/*
 * Computes, for each voxel, the distance to the nearest set voxel of a byte mask. It does this by
 * taking ITK's signed Maurer map and clamping the negative inside values to zero. An empty mask
 * gets an all-infinity image of the same grid. invertMask turns a mask into its complement, so the
 * same routine also gives distances to clear voxels.
 */
#include "itk/ItkDistance.h"

#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace twk::itkv {

FloatImage::Pointer distanceToSet(MaskImage* mask, const wchar_t* name, bool show) {
  capThreads();
  const int64_t n = int64_t(mask->GetPixelContainer()->Size());
  const uint8_t* m = mask->GetBufferPointer();
  bool any = false;
  // The scan stops at the first set voxel. With none set, every distance is infinite, so the image
  // is filled directly.
  for (int64_t i = 0; i < n && !any; ++i) any = m[i] != 0;
  if (!any) {
    auto inf = FloatImage::New();
    inf->CopyInformation(mask);
    inf->SetRegions(mask->GetLargestPossibleRegion());
    inf->Allocate();
    inf->FillBuffer(std::numeric_limits<float>::infinity());
    return inf;
  }
  using Maurer = itk::SignedMaurerDistanceMapImageFilter<MaskImage, FloatImage>;
  auto maurer = Maurer::New();
  maurer->SetInput(mask);
  maurer->SetBackgroundValue(0);
  // Inside voxels come out negative here; the clamp below maps them to 0, e.g. -2.5 becomes 0
  // while 3.0 stays 3.0.
  maurer->SetInsideIsPositive(false);
  maurer->SetSquaredDistance(false);
  maurer->SetUseImageSpacing(true);
  if (!update(maurer, name, show)) return nullptr;
  FloatImage::Pointer out = maurer->GetOutput();
  // Detached so the returned image is no longer tied to the local filter's pipeline.
  out->DisconnectPipeline();
  float* d = out->GetBufferPointer();
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 15), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) d[i] = std::max(d[i], 0.0f);
  });
  return out;
}

void invertMask(MaskImage* mask) {
  uint8_t* m = mask->GetBufferPointer();
  const int64_t n = int64_t(mask->GetPixelContainer()->Size());
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 16), [&](const tbb::blocked_range<int64_t>& r) {
    // Any nonzero value becomes 0 and zero becomes 1, so the result is always 0/1 whatever the
    // input's set value.
    for (int64_t i = r.begin(); i < r.end(); ++i) m[i] = m[i] ? 0 : 1;
  });
}

}  // namespace twk::itkv
