// The resampler: every time point of a frame through ITK's ResampleImageFilter with an affine
// transform or a point mapping of our own, in the convention Geometry.h describes. Real sources are viewed in place and real
// results are written straight into the new frame; integer and ROI time points pass through one
// image of doubles (floats for ROIs) that is converted back in one parallel pass. A time point
// with undefined voxels costs what one without them does: one pass that weighs the defined voxels
// only where a sample's support may reach an undefined one (see resampleDefined).
#include "geometry/Geometry.h"

#include <itkCastImageFilter.h>
#include <itkDiscreteGaussianImageFilter.h>
#include <itkGaussianOperator.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMath.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>
#include <itkTransform.h>
#include <itkWindowedSincInterpolateImageFunction.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "geometry/ItkGeometry.h"
#include "geometry/LinearBlend.h"
#include "itk/ItkImageViews.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::itkv;

namespace {

constexpr const wchar_t* kName = L"VA_VolResample";

template <class TOut>
typename itk::InterpolateImageFunction<TOut, double>::Pointer makeInterpolator(int code) {
  switch (code) {
    case VA_INTERP_NEAREST: return itk::NearestNeighborInterpolateImageFunction<TOut, double>::New().GetPointer();
    case VA_INTERP_WSINC2: return itk::WindowedSincInterpolateImageFunction<TOut, 2>::New().GetPointer();
    case VA_INTERP_WSINC3: return itk::WindowedSincInterpolateImageFunction<TOut, 3>::New().GetPointer();
    case VA_INTERP_WSINC4: return itk::WindowedSincInterpolateImageFunction<TOut, 4>::New().GetPointer();
    default: return itk::LinearInterpolateImageFunction<TOut, double>::New().GetPointer();
  }
}

// A transform that maps physical points (origin 0, identity direction) through a point function on
// voxel indices: p_src = Ssrc * f(t, Stgt^-1 * p_tgt). It has no parameters; ITK samples it point by
// point.
class PointMapTransform : public itk::Transform<double, 3, 3> {
 public:
  using Self = PointMapTransform;
  using Pointer = itk::SmartPointer<Self>;
  itkTypeMacro(PointMapTransform, Transform);

  static Pointer make(const std::function<void(int, const double*, double*)>* map, int t, const SPC& s, const SPC& tg) {
    Pointer p = new Self;
    p->UnRegister();
    p->map_ = map;
    p->t_ = t;
    p->src_[0] = s.x, p->src_[1] = s.y, p->src_[2] = s.z;
    p->tgt_[0] = tg.x, p->tgt_[1] = tg.y, p->tgt_[2] = tg.z;
    return p;
  }

  OutputPointType TransformPoint(const InputPointType& p) const override {
    const double in[3] = {p[0] / tgt_[0], p[1] / tgt_[1], p[2] / tgt_[2]};
    double out[3];
    (*map_)(t_, in, out);
    OutputPointType q;
    for (int k = 0; k < 3; ++k) q[k] = out[k] * src_[k];
    return q;
  }
  void SetParameters(const ParametersType&) override {}
  void SetFixedParameters(const FixedParametersType&) override {}
  void ComputeJacobianWithRespectToParameters(const InputPointType&, JacobianType& j) const override { j.SetSize(3, 0); }

 private:
  PointMapTransform() : itk::Transform<double, 3, 3>(0) {}
  const std::function<void(int, const double*, double*)>* map_ = nullptr;
  int t_ = 0;
  double src_[3] = {1, 1, 1}, tgt_[3] = {1, 1, 1};
};

// Gaussian variances (mm^2) per axis that bring the source to the target's coarser resolution;
// false when no axis is coarser.
bool downscaleVariance(const SPC& s, const SPC& t, double variance[3]) {
  const double ss[3] = {s.x, s.y, s.z}, ts[3] = {t.x, t.y, t.z};
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    const double sigma = ts[k] > ss[k] ? std::sqrt(ts[k] * ts[k] - ss[k] * ss[k]) / 2.3548200450309493 : 0.0;
    variance[k] = sigma * sigma;
    any = any || sigma > 0;
  }
  return any;
}

// The source smoothed by the downscale's Gaussian; null when stopped or failed.
template <class TImage>
typename TImage::Pointer gaussianOf(TImage* source, const double* variance, bool show, int from, int to) {
  auto gauss = itk::DiscreteGaussianImageFilter<TImage, TImage>::New();
  gauss->SetInput(source);
  gauss->SetVariance(variance);
  gauss->SetUseImageSpacing(true);
  gauss->SetMaximumKernelWidth(64);
  if (!update(gauss, kName, show, from, to)) return nullptr;
  typename TImage::Pointer result = gauss->GetOutput();
  result->DisconnectPipeline();
  return result;
}

// The source resampled onto the target grid through the interpolator (voxels that map outside it
// hold outside), into output when given (its buffer kept) or a new image; null when stopped or
// failed.
template <class TImage>
typename TImage::Pointer resampledOf(TImage* source, const itk::Transform<double, 3, 3>* transform, const DIM3D& tdims,
                                     const SPC& tspc, itk::InterpolateImageFunction<TImage, double>* interpolator,
                                     double outside, TImage* output, bool show, int from, int to) {
  using P = typename TImage::PixelType;
  auto filter = itk::ResampleImageFilter<TImage, TImage, double>::New();
  filter->SetInput(source);
  filter->SetTransform(transform);
  filter->SetInterpolator(interpolator);
  filter->SetDefaultPixelValue(P(outside));
  typename TImage::SizeType size;
  size[0] = itk::SizeValueType(tdims.w);
  size[1] = itk::SizeValueType(tdims.h);
  size[2] = itk::SizeValueType(tdims.d);
  filter->SetSize(size);
  typename TImage::SpacingType spacing;
  spacing[0] = tspc.x;
  spacing[1] = tspc.y;
  spacing[2] = tspc.z;
  filter->SetOutputSpacing(spacing);
  typename TImage::PointType origin;
  origin.Fill(0.0);
  filter->SetOutputOrigin(origin);
  if (output) filter->GraftOutput(output);
  if (!update(filter, kName, show, from, to)) return nullptr;
  typename TImage::Pointer result = filter->GetOutput();
  if (!output) {
    result->DisconnectPipeline();
    return result;
  }
  // The graft keeps the caller's buffer; a filter that allocated anew is copied over.
  if (result->GetBufferPointer() != output->GetBufferPointer()) {
    const int64_t n = int64_t(tdims.w) * tdims.h * tdims.d;
    std::copy(result->GetBufferPointer(), result->GetBufferPointer() + n, output->GetBufferPointer());
  }
  return output;
}

// Runs fn(begin, end) over [0, n) in parallel blocks.
template <class Fn>
void inBlocks(int64_t n, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 16384),
                    [&](const tbb::blocked_range<int64_t>& r) { fn(r.begin(), r.end()); });
}

// Runs fn(begin, end) over [0, n) in parallel, in 16 slabs with the progress from..to reported
// between two (when a progress message runs; Esc stops the work there). False when stopped.
template <class Fn>
bool inSlabs(int64_t n, bool show, int from, int to, Fn&& fn) {
  const bool reporting = show && PR_InWorkProcess();
  constexpr int64_t kSlabs = 16;
  for (int64_t s = 0; s < kSlabs; ++s) {
    tbb::parallel_for(tbb::blocked_range<int64_t>(n * s / kSlabs, n * (s + 1) / kSlabs),
                      [&](const tbb::blocked_range<int64_t>& r) { fn(r.begin(), r.end()); });
    if (reporting && !PR_SendMessageInterval(from, to, s + 1, kSlabs, true)) return false;
  }
  return true;
}

// Whether a time point holds undefined voxels (NaN, an infinity, the void value; the void of a
// 32-bit integer frame). 8- and 16-bit frames hold none.
template <class P>
bool hasUndefined(const Image3<P>* image) {
  if constexpr (!std::is_floating_point_v<P> && !std::is_same_v<P, uint32_t>) {
    return false;
  } else {
    const P* v = image->GetBufferPointer();
    const int64_t n = int64_t(image->GetBufferedRegion().GetNumberOfPixels());
    return tbb::parallel_reduce(
        tbb::blocked_range<int64_t>(0, n, 16384), false,
        [&](const tbb::blocked_range<int64_t>& r, bool found) {
          for (int64_t i = r.begin(); i != r.end() && !found; ++i) found = twk::isVoidElem(v[i]);
          return found;
        },
        [](bool a, bool b) { return a || b; });
  }
}

// Time points with undefined voxels (see resampleOne) are sampled over their defined voxels in
// the same pass as the plain interpolation: the source is read in place (NaN, the infinities and
// the void value as they stand), and a sample whose support may reach an undefined voxel - its base
// voxel lies in a marked block - weighs the defined voxels of the support alone. Every other
// sample is the plain interpolator's, to the bit.

// Which blocks of 8 x 8 x 8 source voxels hold samples whose support may reach an undefined voxel:
// a block is marked when it, or a block up to `below` blocks before it or `above` blocks after it
// on each axis, holds one.
class UndefinedBlocks {
 public:
  UndefinedBlocks(const double* v, const int64_t size[3], int below, int above) {
    for (int a = 0; a < 3; ++a) n_[a] = (size[a] + kSide - 1) >> kShift;
    std::vector<uint8_t> holds(size_t(n_[0] * n_[1] * n_[2]), 0);
    // Each task a slab of block rows, so that no two tasks write one block's flag.
    tbb::parallel_for(int64_t(0), n_[2], [&](int64_t bz) {
      for (int64_t z = bz << kShift; z < std::min(size[2], (bz + 1) << kShift); ++z)
        for (int64_t y = 0; y < size[1]; ++y) {
          const double* line = v + (z * size[1] + y) * size[0];
          uint8_t* flags = holds.data() + (bz * n_[1] + (y >> kShift)) * n_[0];
          for (int64_t bx = 0; bx < n_[0]; ++bx) {
            bool any = false;
            for (int64_t x = bx << kShift; x < std::min(size[0], (bx + 1) << kShift); ++x)
              any |= twk::isUndefinedReal(line[x]);
            flags[bx] |= uint8_t(any);
          }
        }
    });
    marked_.assign(holds.size(), 0);
    tbb::parallel_for(int64_t(0), n_[2], [&](int64_t bz) {
      for (int64_t by = 0; by < n_[1]; ++by)
        for (int64_t bx = 0; bx < n_[0]; ++bx) {
          bool any = false;
          for (int64_t z = std::max<int64_t>(0, bz - below); z <= std::min(n_[2] - 1, bz + above) && !any; ++z)
            for (int64_t y = std::max<int64_t>(0, by - below); y <= std::min(n_[1] - 1, by + above) && !any; ++y)
              for (int64_t x = std::max<int64_t>(0, bx - below); x <= std::min(n_[0] - 1, bx + above) && !any; ++x)
                any = holds[size_t((z * n_[1] + y) * n_[0] + x)] != 0;
          marked_[size_t((bz * n_[1] + by) * n_[0] + bx)] = uint8_t(any);
        }
    });
  }

  // Whether samples of the continuous index c (inside the source) read defined voxels only.
  bool clean(const double* c) const {
    // Truncation is the floor inside the source but for [-0.5, 0), whose voxel is the first.
    const int64_t x = int64_t(c[0]) >> kShift, y = int64_t(c[1]) >> kShift, z = int64_t(c[2]) >> kShift;
    return !marked_[size_t((z * n_[1] + y) * n_[0] + x)];
  }

 private:
  static constexpr int kShift = 3;
  static constexpr int64_t kSide = int64_t(1) << kShift;
  int64_t n_[3];
  std::vector<uint8_t> marked_;
};

// The source of a sampling over the defined voxels: its voxels and the blocks near undefined ones.
struct DefinedSource {
  const double* v;
  int64_t size[3];
  const UndefinedBlocks* blocks;
  double at(int64_t x, int64_t y, int64_t z) const { return v[(z * size[1] + y) * size[0] + x]; }
};

using RealInterpolator = itk::InterpolateImageFunction<Image3<double>, double>;

// Nearest neighbour: the void value where the nearest voxel is undefined.
class DefinedNearest : public itk::NearestNeighborInterpolateImageFunction<Image3<double>, double> {
 public:
  using Self = DefinedNearest;
  using Superclass = itk::NearestNeighborInterpolateImageFunction<Image3<double>, double>;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(DefinedNearest, NearestNeighborInterpolateImageFunction);

  OutputType EvaluateAtContinuousIndex(const ContinuousIndexType& c) const override {
    const double v = Superclass::EvaluateAtContinuousIndex(c);
    return twk::isUndefinedReal(v) ? VOID_VALUE : v;
  }

 protected:
  DefinedNearest() = default;
};

// Linear: value and weight of the defined voxels blended together where the support may hold
// undefined voxels (LinearBlend.h).
class DefinedLinear : public itk::LinearInterpolateImageFunction<Image3<double>, double> {
 public:
  using Self = DefinedLinear;
  using Superclass = itk::LinearInterpolateImageFunction<Image3<double>, double>;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(DefinedLinear, LinearInterpolateImageFunction);
  const DefinedSource* source = nullptr;

  OutputType EvaluateAtContinuousIndex(const ContinuousIndexType& c) const override {
    const double at[3] = {c[0], c[1], c[2]};
    if (source->blocks->clean(at)) return Superclass::EvaluateAtContinuousIndex(c);
    return twk::geometry::definedBlend(
        twk::geometry::linearCell(source->size, at),
        [this](int64_t x, int64_t y, int64_t z) { return source->at(x, y, z); },
        [](double v) { return twk::isUndefinedReal(v); });
  }

 protected:
  DefinedLinear() = default;
};

// Windowed sinc of radius R: where the support may hold undefined voxels, the sum of the defined
// voxels' terms renormalised to the whole kernel's weight (the sum of its weights, which is not 1),
// void where they hold less than half of it. The weights, the mirrored border and the order of the
// sums are ITK's, so a support without undefined voxels gives the plain sinc to the bit.
template <unsigned R>
class DefinedSinc : public itk::WindowedSincInterpolateImageFunction<Image3<double>, R> {
 public:
  using Self = DefinedSinc;
  using Superclass = itk::WindowedSincInterpolateImageFunction<Image3<double>, R>;
  using Pointer = itk::SmartPointer<Self>;
  using typename Superclass::ContinuousIndexType;
  using typename Superclass::OutputType;
  itkNewMacro(Self);
  itkTypeMacro(DefinedSinc, WindowedSincInterpolateImageFunction);
  const DefinedSource* source = nullptr;

  OutputType EvaluateAtContinuousIndex(const ContinuousIndexType& c) const override {
    const double at[3] = {c[0], c[1], c[2]};
    if (source->blocks->clean(at)) return Superclass::EvaluateAtContinuousIndex(c);
    constexpr int kWidth = 2 * int(R);
    int64_t base[3];
    double weight[3][kWidth];
    for (int a = 0; a < 3; ++a) {
      base[a] = itk::Math::Floor<int64_t>(c[a]);
      const double distance = c[a] - double(base[a]);
      double x = distance + R;
      for (int i = 0; i < kWidth; ++i) {
        if (distance == 0.0) {
          weight[a][i] = i == int(R) - 1 ? 1 : 0;
        } else {
          x -= 1.0;
          const double px = itk::Math::pi * x;
          weight[a][i] = window_(x) * (x == 0.0 ? 1.0 : std::sin(px) / px);
        }
      }
    }
    auto clamped = [&](int a, int i) { return std::clamp<int64_t>(base[a] - int(R) + 1 + i, 0, source->size[a] - 1); };
    double value = 0, defined = 0, whole = 0;
    for (int k = 0; k < kWidth; ++k)
      for (int j = 0; j < kWidth; ++j)
        for (int i = 0; i < kWidth; ++i) {
          const double w = weight[0][i] * weight[1][j] * weight[2][k];
          whole += w;
          const double v = source->at(clamped(0, i), clamped(1, j), clamped(2, k));
          if (twk::isUndefinedReal(v)) continue;
          value += v * weight[0][i] * weight[1][j] * weight[2][k];
          defined += w;
        }
    if (!(defined >= 0.5 * whole)) return VOID_VALUE;
    return defined != whole ? value * (whole / defined) : value;
  }

 protected:
  DefinedSinc() = default;

 private:
  itk::Function::HammingWindowFunction<R> window_;
};

template <class T>
RealInterpolator::Pointer withSource(const DefinedSource* source) {
  auto interpolator = T::New();
  interpolator->source = source;
  return interpolator.GetPointer();
}

RealInterpolator::Pointer makeDefinedInterpolator(int code, const DefinedSource* source) {
  switch (code) {
    case VA_INTERP_NEAREST: return DefinedNearest::New().GetPointer();
    case VA_INTERP_WSINC2: return withSource<DefinedSinc<2>>(source);
    case VA_INTERP_WSINC3: return withSource<DefinedSinc<3>>(source);
    case VA_INTERP_WSINC4: return withSource<DefinedSinc<4>>(source);
    default: return withSource<DefinedLinear>(source);
  }
}


// Linear sampling over the defined voxels through an affine transform into output, scan line by
// scan line as ResampleImageFilter walks them for a linear transform: the continuous indices of a
// line's two ends from the images' and the transform's own mappings, each voxel's index blended
// between them by its place in the line, inside where every coordinate lies in [-0.5, size - 0.5),
// so that every index is the filter's to the bit and a wholly defined support gives its sample.
// Target rows run in parallel without the filter's calls per voxel; false when stopped.
bool linearDefinedScanlines(const Image3<double>* source, const itk::Transform<double, 3, 3>* transform,
                            const DefinedSource& defined, double outside, Image3<double>* output, bool show, int from,
                            int to) {
  const auto region = output->GetLargestPossibleRegion();
  const int64_t w = int64_t(region.GetSize(0)), h = int64_t(region.GetSize(1)), d = int64_t(region.GetSize(2));
  double* out = output->GetBufferPointer();
  const double limit[3] = {double(defined.size[0]) - 0.5, double(defined.size[1]) - 0.5, double(defined.size[2]) - 0.5};
  return inSlabs(h * d, show, from, to, [&](int64_t r0, int64_t r1) {
    for (int64_t row = r0; row != r1; ++row) {
      Image3<double>::IndexType index;
      index[0] = 0;
      index[1] = row % h;
      index[2] = row / h;
      itk::Point<double, 3> point;
      itk::ContinuousIndex<double, 3> start, end;
      output->TransformIndexToPhysicalPoint(index, point);
      source->TransformPhysicalPointToContinuousIndex(transform->TransformPoint(point), start);
      index[0] = w;
      output->TransformIndexToPhysicalPoint(index, point);
      source->TransformPhysicalPointToContinuousIndex(transform->TransformPoint(point), end);
      const double step[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
      double* line = out + row * w;
      for (int64_t x = 0; x < w; ++x) {
        const double alpha = double(x) / double(w);
        const double c[3] = {start[0] + alpha * step[0], start[1] + alpha * step[1], start[2] + alpha * step[2]};
        if (!(c[0] >= -0.5 && c[0] < limit[0] && c[1] >= -0.5 && c[1] < limit[1] && c[2] >= -0.5 && c[2] < limit[2])) {
          line[x] = outside;
          continue;
        }
        const twk::geometry::LinearCell cell = twk::geometry::linearCell(defined.size, c);
        auto read = [&](int64_t sx, int64_t sy, int64_t sz) { return defined.at(sx, sy, sz); };
        line[x] = defined.blocks->clean(c) ? twk::geometry::blendCell<double>(cell, read)
                                           : twk::geometry::definedBlend(cell, read, [](double v) {
                                               return twk::isUndefinedReal(v);
                                             });
      }
    }
  });
}

// The downscale's Gaussian normalised over the defined voxels of each kernel, into a new image of
// the source grid: NaN at the undefined voxels, which stay undefined, and at a defined voxel the
// Gaussian of the defined values (0 at undefined voxels) scaled by the whole kernel's weight over
// the defined voxels' weight. Value and weight are convolved together, with ITK's kernels, mirror
// border and order of sums (z, then y, then x), so a kernel without undefined voxels gives ITK's
// Gaussian to the bit. Null when stopped.
template <class TIn>
Image3<double>::Pointer definedGaussianOf(const Image3<TIn>* input, const double* variance, bool show, int from,
                                          int to) {
  const TIn* in = input->GetBufferPointer();
  const auto region = input->GetLargestPossibleRegion();
  const int64_t size[3] = {int64_t(region.GetSize(0)), int64_t(region.GetSize(1)), int64_t(region.GetSize(2))};
  const int64_t n = size[0] * size[1] * size[2];
  const DIM3D sdims{int(size[0]), int(size[1]), int(size[2]), 1};
  const SPC sspc{input->GetSpacing()[0], input->GetSpacing()[1], input->GetSpacing()[2]};
  Image3<double>::Pointer image = newImage<double>(sdims, &sspc, false);
  double* value = image->GetBufferPointer();
  std::vector<double> weight(static_cast<size_t>(n));
  inBlocks(n, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const bool defined = !twk::isVoidElem(in[i]);
      value[i] = defined ? double(in[i]) : 0.0;
      weight[size_t(i)] = defined ? 1.0 : 0.0;
    }
  });
  // ITK's kernel for each axis; the weight of a wholly defined kernel, summed as the passes sum.
  const double spacing[3] = {sspc.x, sspc.y, sspc.z};
  std::vector<double> kernels[3];
  double whole = 1.0;
  for (int axis : {2, 1, 0}) {
    itk::GaussianOperator<double, 3> op;
    op.SetDirection(axis);
    op.SetVariance(variance[axis] / (spacing[axis] * spacing[axis]));
    op.SetMaximumKernelWidth(64);
    op.SetMaximumError(0.01);
    op.CreateDirectional();
    for (itk::SizeValueType k = 0; k < op.Size(); ++k) kernels[axis].push_back(op[k]);
    double sum = 0;
    for (double c : kernels[axis]) sum += c * whole;
    whole = sum;
  }
  // Each axis: the lines along it, as rows of w voxels (z and y) or as single lines (x), in groups
  // convolved in place: row r of a group reads rows clamp(r - radius + k), k = 0 .. 2 radius.
  int pass = 0;
  for (int axis : {2, 1, 0}) {
    const std::vector<double>& kernel = kernels[axis];
    const int64_t radius = int64_t(kernel.size() / 2), length = size[axis];
    const int passFrom = from + (to - from) * pass / 3, passTo = from + (to - from) * (pass + 1) / 3;
    ++pass;
    // A lone 1 leaves the volume as it is.
    if (std::count(kernel.begin(), kernel.end(), 0.0) == int64_t(kernel.size()) - 1 && kernel[size_t(radius)] == 1.0)
      continue;
    const int64_t rowWidth = axis == 0 ? 1 : size[0];
    const int64_t rowStride = axis == 0 ? 1 : axis == 1 ? size[0] : size[0] * size[1];
    // Groups: for z, one per y (rows x at z = 0 .. d - 1); for y, one per z; for x, one per line.
    const int64_t groups = axis == 2 ? size[1] : axis == 1 ? size[2] : size[1] * size[2];
    const int64_t groupStride = axis == 1 ? size[0] * size[1] : size[0];
    const bool done = inSlabs(groups, show, passFrom, passTo, [&](int64_t g0, int64_t g1) {
      std::vector<double> values(size_t(length * rowWidth)), weights(size_t(length * rowWidth));
      for (int64_t g = g0; g != g1; ++g) {
        double* v = value + g * groupStride;
        double* w = weight.data() + g * groupStride;
        for (int64_t row = 0; row < length; ++row) {
          std::copy_n(v + row * rowStride, rowWidth, values.data() + row * rowWidth);
          std::copy_n(w + row * rowStride, rowWidth, weights.data() + row * rowWidth);
        }
        for (int64_t row = 0; row < length; ++row) {
          double* vo = v + row * rowStride;
          double* wo = w + row * rowStride;
          std::fill_n(vo, rowWidth, 0.0);
          std::fill_n(wo, rowWidth, 0.0);
          for (int64_t k = 0; k <= 2 * radius; ++k) {
            const double c = kernel[size_t(k)];
            const int64_t first = std::clamp<int64_t>(row - radius + k, 0, length - 1) * rowWidth;
            const double* vi = values.data() + first;
            const double* wi = weights.data() + first;
            for (int64_t x = 0; x < rowWidth; ++x) {
              vo[x] += c * vi[x];
              wo[x] += c * wi[x];
            }
          }
        }
      }
    });
    if (!done) return nullptr;
  }
  inBlocks(n, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const double w = weight[size_t(i)];
      if (twk::isVoidElem(in[i])) value[i] = std::numeric_limits<double>::quiet_NaN();
      else if (w != whole) value[i] *= whole / w;
    }
  });
  return image;
}

// One time point with undefined voxels into output (see resampleOne).
template <class TIn>
bool resampleDefined(Image3<TIn>* input, const itk::Transform<double, 3, 3>* transform, const DIM3D& tdims,
                     const SPC& tspc, int interpolation, const double* variance, double outside,
                     Image3<double>* output, bool show, int from, int to) {
  using Image = Image3<double>;
  Image::Pointer source;
  if (variance) {
    const int mid = from + (to - from) / 3;
    source = definedGaussianOf<TIn>(input, variance, show, from, mid);
    if (!source) return false;
    from = mid;
  } else if constexpr (std::is_same_v<TIn, double>) {
    source = input;
  } else {
    // A 32-bit integer time point as doubles, its void as NaN.
    const auto region = input->GetLargestPossibleRegion();
    const DIM3D sdims{int(region.GetSize(0)), int(region.GetSize(1)), int(region.GetSize(2)), 1};
    const SPC sspc{input->GetSpacing()[0], input->GetSpacing()[1], input->GetSpacing()[2]};
    source = newImage<double>(sdims, &sspc, false);
    const TIn* in = input->GetBufferPointer();
    double* v = source->GetBufferPointer();
    inBlocks(int64_t(region.GetNumberOfPixels()), [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) v[i] = twk::isVoidElem(in[i]) ? std::numeric_limits<double>::quiet_NaN() : double(in[i]);
    });
  }
  const auto region = source->GetLargestPossibleRegion();
  DefinedSource defined{source->GetBufferPointer(),
                        {int64_t(region.GetSize(0)), int64_t(region.GetSize(1)), int64_t(region.GetSize(2))},
                        nullptr};
  // The nearest voxel needs no blocks; a sample's support reaches the block after its base's, and
  // a sinc's (radius 2 to 4) the one before it too.
  std::unique_ptr<UndefinedBlocks> blocks;
  if (interpolation != VA_INTERP_NEAREST) {
    blocks = std::make_unique<UndefinedBlocks>(defined.v, defined.size, interpolation == VA_INTERP_LINEAR ? 0 : 1, 1);
    defined.blocks = blocks.get();
  }
  if (interpolation == VA_INTERP_LINEAR &&
      transform->GetTransformCategory() == itk::Transform<double, 3, 3>::TransformCategoryEnum::Linear)
    return linearDefinedScanlines(source, transform, defined, outside, output, show, from, to);
  return resampledOf<Image>(source, transform, tdims, tspc, makeDefinedInterpolator(interpolation, &defined), outside,
                            output, show, from, to) != nullptr;
}

// One time point: source image (any pixel type) -> resampled image of TOut pixels. The output
// image may view memory of its own (a container set before the run is kept by ITK's allocation).
// A time point with undefined voxels is sampled over its defined part (resampleDefined): the
// interpolation weighs the defined voxels of its support alone, renormalised to the whole
// support's weight, and a target voxel is undefined (void) where the defined voxels hold less than
// half of that weight (with nearest interpolation: where the nearest voxel is undefined; with
// linear interpolation along one axis: where the nearer neighbour is). The Gaussian downscale is
// the normalised one over the defined voxels of its kernel and keeps undefined voxels undefined.
// NaN, the infinities and the void value are one: each gives the same result.
template <class TIn, class TOut>
bool resampleOne(typename Image3<TIn>::Pointer input, const itk::Transform<double, 3, 3>* transform,
                 const DIM3D& tdims, const SPC& tspc, int interpolation, const double* variance, double outside,
                 typename Image3<TOut>::Pointer output, bool show, int from, int to) {
  using OutImage = Image3<TOut>;
  if constexpr (std::is_same_v<TOut, double>) {
    if (output && hasUndefined<TIn>(input))
      return resampleDefined<TIn>(input, transform, tdims, tspc, interpolation, variance, outside, output, show, from,
                                  to);
  }
  typename OutImage::Pointer source;
  if constexpr (std::is_same_v<TIn, TOut>) {
    source = input;
  } else {
    auto cast = itk::CastImageFilter<Image3<TIn>, OutImage>::New();
    cast->SetInput(input);
    if (!update(cast, kName, show, from, from)) return false;
    source = cast->GetOutput();
    source->DisconnectPipeline();
  }
  if (variance) {
    source = gaussianOf<OutImage>(source, variance, show, from, from + (to - from) / 3);
    if (!source) return false;
    from += (to - from) / 3;
  }
  return resampledOf<OutImage>(source, transform, tdims, tspc, makeInterpolator<OutImage>(interpolation), outside, output,
                               show, from, to) != nullptr;
}

// Writes an image of doubles (or floats) into time point t of an integer or ROI frame.
template <class P>
void storeTimePoint(const Image3<P>* image, FRAME* out, int t, int binaryThreshold) {
  const P* in = image->GetBufferPointer();
  const int64_t w = out->dim.w, h = out->dim.h;
  const twk::VoxelElem elem = twk::voxelElemOf(out);
  tbb::parallel_for(int64_t(0), int64_t(out->dim.d) * h, [&](int64_t i) {
    const int64_t z = i / h, y = i % h;
    const P* src = in + (z * h + y) * w;
    uint8_t* line = twk::frameLine(out, y, z, t);
    switch (elem) {
      case twk::VoxelElem::Bit:
        for (int64_t x = 0; x < w; ++x) twk::setBit(line, x, double(src[x]) * 100.0 > binaryThreshold);
        break;
      case twk::VoxelElem::U8:
        for (int64_t x = 0; x < w; ++x) line[x] = twk::voxelFromDouble<uint8_t>(src[x]);
        break;
      case twk::VoxelElem::U16:
        for (int64_t x = 0; x < w; ++x) reinterpret_cast<uint16_t*>(line)[x] = twk::voxelFromDouble<uint16_t>(src[x]);
        break;
      case twk::VoxelElem::U32:
        for (int64_t x = 0; x < w; ++x) reinterpret_cast<uint32_t*>(line)[x] = twk::voxelFromDouble<uint32_t>(src[x]);
        break;
      default: break;
    }
  });
}

// An image of the target grid whose pixels are time point t of a real frame (no copy).
Image3<double>::Pointer viewOutput(FRAME* out, int t, const SPC& tspc) {
  return viewTimePoint<double>(out, t, &tspc);
}

}  // namespace

FRAME* VA_VolResample(const FRAME* frame, const SPC* spc, const double matrix[16], const DIM3D* targetDims,
                      const SPC* targetSpc, int interpolation, bool gaussianDownscale, int binaryThreshold, bool show) {
  VA_RESAMPLE_MAP map;
  map.matrices = matrix;
  map.matrixCount = 1;
  return VA_VolResampleMapped(frame, spc, map, targetDims, targetSpc, interpolation, gaussianDownscale, binaryThreshold,
                              VA_RESAMPLE_DEFAULT_OUTSIDE, show);
}

FRAME* VA_VolResampleMapped(const FRAME* frame, const SPC* spc, const VA_RESAMPLE_MAP& map, const DIM3D* targetDims,
                            const SPC* targetSpc, int interpolation, bool gaussianDownscale, int binaryThreshold,
                            double outside, bool show) {
  auto fail = [&](const wchar_t* why) -> FRAME* {
    if (show) twk::showNamedError(kName, why);
    return nullptr;
  };
  if (!frame || !frame->data || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) return fail(L"Invalid volume");
  if (!targetDims || !targetSpc || targetDims->w < 1 || targetDims->h < 1 || targetDims->d < 1)
    return fail(L"Invalid target grid");
  const SPC s = spc ? *spc : SPC{};
  const SPC t = *targetSpc;
  for (double v : {s.x, s.y, s.z, t.x, t.y, t.z})
    if (!std::isfinite(v) || !(v > 0)) return fail(L"Invalid voxel size");
  if (!map.point) {
    if (!map.matrices || (map.matrixCount != 1 && map.matrixCount != frame->dim.t)) return fail(L"Invalid transform");
    for (int i = 0; i < 16 * map.matrixCount; ++i)
      if ((i % 16) < 12 && !std::isfinite(map.matrices[i])) return fail(L"Invalid transform");
  }
  if (interpolation < VA_INTERP_NEAREST || interpolation > VA_INTERP_WSINC4) return fail(L"Unknown interpolation");
  const bool defaultOutside = std::isnan(outside);
  const DIM3D tdims{targetDims->w, targetDims->h, targetDims->d, frame->dim.t};
  FramePtr out(PR_FrameCreate(frame->type, frame->bpv, tdims, frame->type == FRM_ROI));
  if (!out) return fail(L"Not enough memory");
  capThreads();
  twk::ProgressGuard progress(L"Resampling", show);
  bool ok = true;
  try {
    double variance[3];
    const double* var = gaussianDownscale && downscaleVariance(s, t, variance) ? variance : nullptr;
    const int n = frame->dim.t;
    Image3<double>::Pointer work;
    Image3<float>::Pointer mask;
    for (int k = 0; k < n && ok; ++k) {
      itk::Transform<double, 3, 3>::Pointer transform;
      if (map.point)
        transform = PointMapTransform::make(&map.point, k, s, t).GetPointer();
      else
        transform = resamplerTransform(map.matrices + 16 * (map.matrixCount == 1 ? 0 : k), s, t).GetPointer();
      const int from = int(1 + 97.0 * k / n), to = int(1 + 97.0 * (k + 1) / n);
      switch (twk::voxelElemOf(frame)) {
        case twk::VoxelElem::F64:
          ok = resampleOne<double, double>(viewTimePoint<double>(frame, k, &s), transform, tdims, t, interpolation, var,
                                           defaultOutside ? VOID_VALUE : outside, viewOutput(out.get(), k, t), show, from, to);
          break;
        case twk::VoxelElem::Bit: {
          if (!mask) mask = newImage<float>(tdims, &t, false);
          ok = resampleOne<uint8_t, float>(unpackRoi(frame, k, &s), transform, tdims, t, interpolation, var, 0.0, mask,
                                           show, from, to);
          if (ok) storeTimePoint<float>(mask, out.get(), k, std::clamp(binaryThreshold, 0, 100));
          break;
        }
        default: {
          if (!work) work = newImage<double>(tdims, &t, false);
          withPixelType(frame, [&](auto pixel) {
            using P = decltype(pixel);
            ok = resampleOne<P, double>(viewTimePoint<P>(frame, k, &s), transform, tdims, t, interpolation, var,
                                        defaultOutside ? 0.0 : outside, work, show, from, to);
          });
          if (ok) storeTimePoint<double>(work, out.get(), k, 0);
          break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(L"Not enough memory");
  } catch (const itk::ExceptionObject& e) {
    if (show) twk::showNamedError(kName, CString(e.GetDescription()));
    return nullptr;
  }
  return ok ? out.release() : nullptr;
}
