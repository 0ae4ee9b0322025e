/*
 * Finds line-shaped structures that stand out from their local background in one time point of a
 * frame. VA_VolDetectRelativeRidges reads the time point into floats and sets undefined voxels
 * aside in a mask. It may resample the values onto a finer grid with refine() and carry the mask
 * along with refinedUndefined(). It then has strengthOf() work per slice, or on the whole volume
 * in 3D mode, to get the relative elevation over a smoothed background and its Hessian line
 * objectness. The strength is zeroed where undefined, scaled to a maximum of 1, and returned as a
 * map or thresholded mask, together with the base volume and its spacing.
 */
#include "roi/Ridges.h"

#include <itkBoxMeanImageFilter.h>
#include <itkHessianRecursiveGaussianImageFilter.h>
#include <itkHessianToObjectnessMeasureImageFilter.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>
#include <itkWindowedSincInterpolateImageFunction.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "itk/ItkImageViews.h"
#include "roi/FloatImages.h"
#include "roi/RoiShape.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Used both for shown errors and for the error reports of failing ITK updates.
const wchar_t* const kName = L"VA_VolDetectRelativeRidges";

void report(const CString& text, bool show) {
  if (show) twk::showNamedError(kName, text);
}

using twk::itkv::FImage;

// The image resampled onto a grid finer by factor on the first `axes` axes.
typename FImage<3>::Pointer refine(FImage<3>* image, double factor, int axes, int interpolation, bool show) {
  using Resample = itk::ResampleImageFilter<FImage<3>, FImage<3>>;
  auto filter = Resample::New();
  filter->SetInput(image);
  auto size = image->GetLargestPossibleRegion().GetSize();
  auto spacing = image->GetSpacing();
  auto origin = image->GetOrigin();
  for (int k = 0; k < axes; ++k) {
    const double old = spacing[k];
    // Each refined size is rounded and kept at least 1: 101 voxels refined by 2.5 gives
    // round(252.5) = 253.
    size[k] = itk::SizeValueType(std::max(1.0, std::round(size[k] * factor)));
    spacing[k] = old / factor;
    // ITK origins are voxel centres, so the outer edge at origin - old/2 is kept: origin 0,
    // spacing 1, factor 2 gives -0.5 + 0.25 = -0.25.
    origin[k] = origin[k] - 0.5 * old + 0.5 * spacing[k];  // the same field of view
  }
  filter->SetSize(size);
  filter->SetOutputSpacing(spacing);
  filter->SetOutputOrigin(origin);
  filter->SetOutputDirection(image->GetDirection());
  // Interpolation 0 is nearest neighbour, 2 to 4 a windowed sinc of that radius, and any other
  // value linear; sourceReach() must follow the same codes.
  switch (interpolation) {
    case 0: filter->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<FImage<3>, double>::New()); break;
    case 2: filter->SetInterpolator(itk::WindowedSincInterpolateImageFunction<FImage<3>, 2>::New()); break;
    case 3: filter->SetInterpolator(itk::WindowedSincInterpolateImageFunction<FImage<3>, 3>::New()); break;
    case 4: filter->SetInterpolator(itk::WindowedSincInterpolateImageFunction<FImage<3>, 4>::New()); break;
    default: filter->SetInterpolator(itk::LinearInterpolateImageFunction<FImage<3>, double>::New()); break;
  }
  if (!twk::itkv::update(filter, kName, show)) return nullptr;
  typename FImage<3>::Pointer out = filter->GetOutput();
  // Detached so the returned image outlives the filter that made it.
  out->DisconnectPipeline();
  return out;
}

// The first and last source index (clamped to 0..n-1) that the interpolation of refine() reads for
// output index i on an axis refined by factor: the nearest voxel, the two linear neighbours of
// nonzero weight, or the windowed sinc's 2 x radius.
void sourceReach(int interpolation, int i, double factor, int n, int* lo, int* hi) {
  // Factor 2, output index 0: c = 0.25 - 0.5 = -0.25, base -1, and linear reads
  // clamp(-1)..clamp(0), so only source voxel 0.
  const double c = (i + 0.5) / factor - 0.5;  // the output voxel's centre in source indices
  const double base = std::floor(c);
  auto clamp = [n](double k) { return int(std::clamp(k, 0.0, double(n - 1))); };
  switch (interpolation) {
    case 0: *lo = *hi = clamp(std::floor(c + 0.5)); break;
    case 2:
    case 3:
    case 4:
      *lo = clamp(base - interpolation + 1);
      *hi = clamp(base + interpolation);
      break;
    default:
      *lo = clamp(base);
      *hi = c > base ? clamp(base + 1) : *lo;
      break;
  }
}

// The undefined voxels of the source (size: its width, height and depth) carried onto the grid
// that refine() makes of its first `axes` axes (fine: that grid's size): a refined voxel is
// undefined when its interpolation reads an undefined source voxel. The voxels read form a box,
// so its OR is taken along one axis at a time.
std::vector<uint8_t> refinedUndefined(const std::vector<uint8_t>& undefined, const int* size, const int* fine,
                                      int axes, double factor, int interpolation) {
  // Each pass refines one axis of the current layout, so later passes work on grids already
  // refined on the earlier axes.
  std::vector<uint8_t> current = undefined;
  int dims[3] = {size[0], size[1], size[2]};
  for (int axis = 0; axis < axes; ++axis) {
    int next[3] = {dims[0], dims[1], dims[2]};
    next[axis] = fine[axis];
    std::vector<int> lo(size_t(next[axis])), hi(size_t(next[axis]));
    for (int i = 0; i < next[axis]; ++i)
      sourceReach(interpolation, i, factor, dims[axis], &lo[size_t(i)], &hi[size_t(i)]);
    // The stride is taken from dims, which already holds the refined sizes of the axes done
    // before.
    const int64_t stride = axis == 0 ? 1 : axis == 1 ? int64_t(dims[0]) : int64_t(dims[0]) * dims[1];
    std::vector<uint8_t> out(size_t(next[0]) * size_t(next[1]) * size_t(next[2]), 0);
    for (int z = 0; z < next[2]; ++z)
      for (int y = 0; y < next[1]; ++y)
        for (int x = 0; x < next[0]; ++x) {
          int q[3] = {x, y, z};
          const int i = q[axis];
          q[axis] = 0;
          // Start of the source line along the axis through this voxel, since q[axis] was set to
          // 0.
          const int64_t first = (int64_t(q[2]) * dims[1] + q[1]) * dims[0] + q[0];
          uint8_t any = 0;
          // Stops at the first undefined source voxel it reaches.
          for (int k = lo[size_t(i)]; k <= hi[size_t(i)] && !any; ++k) any = current[size_t(first + k * stride)];
          out[size_t((int64_t(z) * next[1] + y) * next[0] + x)] = any;
        }
    current.swap(out);
    dims[axis] = next[axis];
  }
  return current;
}

// Relative elevation and its objectness for one block (a slice in 2D, the volume in 3D).
template <unsigned D>
bool strengthOf(const float* base, float* strength, const int* size, const double* sp, const VA_RIDGEPARM& r,
                bool bright, bool show) {
  using namespace twk::itkv;
  size_t n = 1;
  for (unsigned k = 0; k < D; ++k) n *= size_t(size[k]);
  auto image = twk::itkv::floatImageOf<D>(base, size, sp);
  std::vector<float> background(n);
  // Kernel 0 uses a box mean of radius round(smoothRadius) voxels, at least 1; any other kernel
  // uses a Gaussian.
  if (r.kernel == 0) {
    auto mean = itk::BoxMeanImageFilter<FImage<D>, FImage<D>>::New();
    mean->SetInput(image);
    typename FImage<D>::SizeType radius;
    radius.Fill(itk::SizeValueType(std::max(1.0, std::round(r.smoothRadius))));
    mean->SetRadius(radius);
    if (!update(mean, kName, show)) return false;
    std::copy_n(mean->GetOutput()->GetBufferPointer(), n, background.begin());
  } else {
    auto smooth = itk::SmoothingRecursiveGaussianImageFilter<FImage<D>, FImage<D>>::New();
    smooth->SetInput(image);
    typename itk::SmoothingRecursiveGaussianImageFilter<FImage<D>, FImage<D>>::SigmaArrayType sigma;
    // The sigma is in voxels converted to mm: smoothRadius 3 and spacing 0.5 give 1.5 × 0.5 = 0.75
    // mm; the least is half a voxel.
    for (unsigned k = 0; k < D; ++k) sigma[k] = std::max(0.5, r.smoothRadius / 2.0) * sp[k];
    smooth->SetSigmaArray(sigma);
    if (!update(smooth, kName, show)) return false;
    std::copy_n(smooth->GetOutput()->GetBufferPointer(), n, background.begin());
  }
  float scale = 0;
  for (size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(background[i]));
  // Keeps the divisor away from zero where the background nears 0: 1e-6 of the largest absolute
  // background, never below 1e-12.
  const float floor = std::max(1e-6f * scale, 1e-12f);
  std::vector<float> elevation(n);
  for (size_t i = 0; i < n; ++i) {
    const float b = std::max(std::fabs(background[i]), floor);
    // Elevation is relative to the background's magnitude: value 12 over background 10 gives 0.2
    // when bright. Negative results are clipped to 0.
    const float e = (bright ? base[i] - background[i] : background[i] - base[i]) / b;
    elevation[i] = std::max(0.f, e);
  }
  auto elevated = twk::itkv::floatImageOf<D>(elevation.data(), size, sp);
  using Hessian = itk::HessianRecursiveGaussianImageFilter<FImage<D>>;
  auto hessian = Hessian::New();
  hessian->SetInput(elevated);
  // The Hessian scale is the finest spacing of the block.
  hessian->SetSigma(*std::min_element(sp, sp + D));
  using Objectness = itk::HessianToObjectnessMeasureImageFilter<typename Hessian::OutputImageType, FImage<D>>;
  auto objectness = Objectness::New();
  objectness->SetInput(hessian->GetOutput());
  // Object dimension 1 asks for line-like objects, and elevation is non-negative, hence bright
  // objects.
  objectness->SetObjectDimension(1);
  objectness->SetBrightObject(true);
  objectness->SetScaleObjectnessMeasure(false);
  if (!update(objectness, kName, show)) return false;
  std::copy_n(objectness->GetOutput()->GetBufferPointer(), n, strength);
  return true;
}

}  // namespace

bool VA_VolDetectRelativeRidges(bool bright, const VA_RIDGEPARM* record, const FRAME* frame, int t, const SPC* spc,
                                bool, FRAME** base, FRAME** ridges, SPC* outSpc, bool show) {
  // ROI frames, a missing frame or data, outputs or record, an invalid voxel type and an
  // out-of-range time point are all rejected.
  if (!record || !frame || !frame->data || frame->type == FRM_ROI || t < 0 || t >= frame->dim.t || !base ||
      !ridges || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) {
    report(L"Invalid parameters", show);
    return false;
  }
  // Written as a negated range so that a NaN coefficient fails too; output must be 0, 1 or 2.
  if (!(record->resolutionCoefficient >= 1.0 && record->resolutionCoefficient <= 10.0) ||
      record->output < 0 || record->output > 2) {
    report(L"Invalid parameters", show);
    return false;
  }
  *base = nullptr;
  *ridges = nullptr;
  twk::itkv::capThreads();
  twk::ProgressGuard progress(L"Detecting ridges", show);
  const DIM3D& d = frame->dim;
  // Undefined voxels (void, NaN, infinite) are read as 0 by the filters and kept aside: they, and
  // every refined voxel interpolated from one, are undefined in the base and the outputs.
  std::vector<float> values(size_t(d.w) * d.h * d.d);
  std::vector<uint8_t> undefined(values.size(), 0);
  bool anyUndefined = false;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const double v = twk::voxelValue(frame, x, y, z, t);
        const size_t i = (size_t(z) * d.h + y) * d.w + x;
        const bool none = twk::isVoidVoxel(frame, v);
        values[i] = none ? 0.f : float(v);
        undefined[i] = none;
        anyUndefined = anyUndefined || none;
      }
  // A single slice always goes through the 2D path, even when 3D mode is asked for.
  const bool mode3D = record->mode3D != 0 && d.d > 1;
  // Without spc every spacing is taken as 1.
  double sp[3] = {spc ? spc->x : 1.0, spc ? spc->y : 1.0, spc ? spc->z : 1.0};
  int size[3] = {d.w, d.h, d.d};
  // A coefficient of exactly 1 keeps the source grid, spacing and mask as they are.
  if (record->resolutionCoefficient > 1.0) {
    const int sizes[3] = {d.w, d.h, d.d};
    // In 2D mode only the in-plane axes are refined, so the slice count stays.
    const int axes = mode3D ? 3 : 2;
    auto image = twk::itkv::floatImageOf<3>(values.data(), sizes, sp);
    auto fine = refine(image, record->resolutionCoefficient, axes, record->interpolation, show);
    if (!fine) return false;
    const auto s = fine->GetLargestPossibleRegion().GetSize();
    for (int k = 0; k < 3; ++k) {
      size[k] = int(s[k]);
      sp[k] = fine->GetSpacing()[k];
    }
    // From here on values, size and sp describe the refined grid.
    values.assign(fine->GetBufferPointer(), fine->GetBufferPointer() + size_t(size[0]) * size[1] * size[2]);
    if (anyUndefined)
      undefined = refinedUndefined(undefined, sizes, size, axes, record->resolutionCoefficient, record->interpolation);
  }
  if (!progress.Poll()) return false;
  std::vector<float> strength(values.size());
  if (mode3D) {
    if (!strengthOf<3>(values.data(), strength.data(), size, sp, *record, bright, show)) return false;
  } else {
    const size_t plane = size_t(size[0]) * size[1];
    for (int z = 0; z < size[2]; ++z) {
      // Each slice is a plane of the row-major buffer, and strengthOf<2> reads only the first two
      // entries of size and sp.
      if (!strengthOf<2>(values.data() + plane * z, strength.data() + plane * z, size, sp, *record, bright, show))
        return false;
      if (!progress.Step(z + 1, size[2])) return false;
    }
  }
  // Zeroed before the maximum is taken, so undefined voxels cannot set the scale.
  if (anyUndefined)
    for (size_t i = 0; i < strength.size(); ++i)
      if (undefined[i]) strength[i] = 0.f;
  float top = 0;
  for (float s : strength) top = std::max(top, s);
  // If the strength is zero everywhere it is left at zero.
  if (top > 0)
    for (float& s : strength) s /= top;

  const DIM3D grid{size[0], size[1], size[2], 1};
  std::vector<double> baseValues(values.begin(), values.end());
  if (anyUndefined)
    for (size_t i = 0; i < baseValues.size(); ++i)
      if (undefined[i]) baseValues[i] = VOID_VALUE;
  // The base volume holds the values actually filtered, refined when resampling was done, with
  // undefined voxels written as VOID_VALUE.
  FramePtr baseFrame(VA_CreateVol(baseValues.data(), 64, grid.w, grid.h, grid.d, 1));
  FramePtr out;
  if (record->output == 0) {
    std::vector<double> map(strength.begin(), strength.end());
    if (anyUndefined)
      for (size_t i = 0; i < map.size(); ++i)
        if (undefined[i]) map[i] = VOID_VALUE;
    out.reset(VA_CreateVol(map.data(), 64, grid.w, grid.h, grid.d, 1));
  } else {
    std::vector<uint8_t> mask(strength.size());
    for (size_t i = 0; i < mask.size(); ++i)
      mask[i] = strength[i] >= record->strengthThreshold && top > 0 && !(anyUndefined && undefined[i]) ? 1 : 0;
    out.reset(VA_CreateVol(mask.data(), 1, grid.w, grid.h, grid.d, 1));
    if (out && record->output == 2) {
      // Output 2 passes the mask through VA_RoiMakeMiddlePlain, with its last argument true in 2D
      // mode.
      out.reset(VA_RoiMakeMiddlePlain(out.get(), 0.0, nullptr, !mode3D));
    }
  }
  // On a failed creation both FramePtr objects release what they hold, and *base and *ridges stay
  // null.
  if (!baseFrame || !out) return false;
  *base = baseFrame.release();
  *ridges = out.release();
  // The spacing returned is that of the output grid, which is finer when resampled.
  if (outSpc) *outSpc = SPC{sp[0], sp[1], sp[2]};
  return true;
}
