// FLEXR's dense field operations on ITK: the exponential of a stationary velocity, composition,
// Jacobian determinants and 2D signed distances. Fields are viewed in place (no copies in).
#include <itkComposeDisplacementFieldsImageFilter.h>
#include <itkDisplacementFieldJacobianDeterminantFilter.h>
#include <itkExponentialDisplacementFieldImageFilter.h>
#include <itkImage.h>
#include <itkImportImageContainer.h>
#include <itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>
#include <itkVector.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <limits>
#include <new>

#include "itk/ItkImageViews.h"
#include "registration/FlexrCore.h"

namespace twk::flexr {

namespace {

using FieldPixel = itk::Vector<float, 3>;
using FieldImage = itk::Image<FieldPixel, 3>;
static_assert(sizeof(FieldPixel) == 3 * sizeof(float), "an ITK vector of three floats is three floats");

void setGeometry(FieldImage* image, const Grid& g) {
  FieldImage::RegionType region;
  region.SetSize(0, itk::SizeValueType(g.w));
  region.SetSize(1, itk::SizeValueType(g.h));
  region.SetSize(2, itk::SizeValueType(g.d));
  image->SetRegions(region);
  FieldImage::SpacingType spacing;
  spacing.Fill(g.spacing);
  image->SetSpacing(spacing);
  FieldImage::PointType origin;
  for (int a = 0; a < 3; ++a) origin[a] = g.origin[a];
  image->SetOrigin(origin);
}

// The field's own buffer as an ITK image (not owned: the field must outlive it).
FieldImage::Pointer view(const VectorField& f) {
  auto image = FieldImage::New();
  setGeometry(image.GetPointer(), f.grid);
  auto container = FieldImage::PixelContainer::New();
  container->SetImportPointer(reinterpret_cast<FieldPixel*>(f.data), itk::SizeValueType(f.grid.count() * 1), false);
  image->SetPixelContainer(container);
  return image;
}

// A field that keeps an ITK output image alive.
struct Holder {
  FieldImage::Pointer image;
};

VectorField adopt(FieldImage* image, const Grid& grid) {
  VectorField f;
  auto holder = std::make_shared<Holder>();
  holder->image = image;
  f.grid = grid;
  f.data = reinterpret_cast<float*>(image->GetBufferPointer());
  f.owner = holder;
  return f;
}

template <class Filter>
bool run(Filter* filter) {
  twk::itkv::capThreads();
  return twk::itkv::update(filter, L"FLEXR", false);
}

}  // namespace

bool exponential(const VectorField& velocity, bool inverse, VectorField* out) {
  try {
    using Filter = itk::ExponentialDisplacementFieldImageFilter<FieldImage, FieldImage>;
    auto filter = Filter::New();
    auto in = view(velocity);
    filter->SetInput(in);
    filter->SetAutomaticNumberOfIterations(true);
    filter->SetMaximumNumberOfIterations(30);
    filter->SetComputeInverse(inverse);
    if (!run(filter.GetPointer())) return false;
    FieldImage::Pointer result = filter->GetOutput();
    result->DisconnectPipeline();
    *out = adopt(result.GetPointer(), velocity.grid);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const itk::ExceptionObject&) {
    return false;
  }
}

bool compose(const VectorField& outer, const VectorField& inner, VectorField* out) {
  try {
    using Filter = itk::ComposeDisplacementFieldsImageFilter<FieldImage, FieldImage>;
    auto filter = Filter::New();
    auto a = view(outer), b = view(inner);
    filter->SetDisplacementField(a);
    filter->SetWarpingField(b);
    // Where the inner field carries a voxel out of the outer's grid, the outer field is read at the
    // nearest border point (as the exponential reads its field, and as every other sampling of a
    // field does); ITK's default takes it as zero there, which tears the map along the border.
    filter->SetInterpolator(
        itk::VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<FieldImage, float>::New());
    if (!run(filter.GetPointer())) return false;
    FieldImage::Pointer result = filter->GetOutput();
    result->DisconnectPipeline();
    *out = adopt(result.GetPointer(), inner.grid);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const itk::ExceptionObject&) {
    return false;
  }
}

bool minimumJacobian(const VectorField& field, double* minimum) {
  try {
    using Filter = itk::DisplacementFieldJacobianDeterminantFilter<FieldImage, float>;
    auto filter = Filter::New();
    auto in = view(field);
    filter->SetInput(in);
    filter->SetUseImageSpacingOn();
    if (!run(filter.GetPointer())) return false;
    const float* j = filter->GetOutput()->GetBufferPointer();
    const int64_t n = field.grid.count();
    *minimum = tbb::parallel_reduce(
        tbb::blocked_range<int64_t>(0, n, 16384), std::numeric_limits<double>::infinity(),
        [&](const tbb::blocked_range<int64_t>& r, double m) {
          for (int64_t i = r.begin(); i < r.end(); ++i) m = std::min(m, double(j[i]));
          return m;
        },
        [](double a, double b) { return std::min(a, b); });
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const itk::ExceptionObject&) {
    return false;
  }
}

bool flowJacobian(const std::function<void(int, int, int, double*)>& map, const DIM3D& dims, const SPC& outSpc,
                  const SPC& inSpc, double sign, double* out, double* minimum) {
  using Pixel = itk::Vector<double, 3>;
  using MapImage = itk::Image<Pixel, 3>;
  using Filter = itk::DisplacementFieldJacobianDeterminantFilter<MapImage, double>;
  try {
    const int slab = 16;
    const int64_t plane = int64_t(dims.w) * dims.h;
    double least = std::numeric_limits<double>::infinity();
    for (int z0 = 0; z0 < dims.d; z0 += slab) {
      // The slab with one slice of context on either side.
      const int a = std::max(0, z0 - 1), b = std::min(dims.d - 1, z0 + slab);
      auto image = MapImage::New();
      MapImage::RegionType region;
      region.SetSize(0, itk::SizeValueType(dims.w));
      region.SetSize(1, itk::SizeValueType(dims.h));
      region.SetSize(2, itk::SizeValueType(b - a + 1));
      image->SetRegions(region);
      MapImage::SpacingType spacing;
      spacing[0] = outSpc.x;
      spacing[1] = outSpc.y;
      spacing[2] = outSpc.z;
      image->SetSpacing(spacing);
      image->Allocate();
      Pixel* p = image->GetBufferPointer();
      // The displacement in millimetres: input position minus output position.
      tbb::parallel_for(a, b + 1, [&](int z) {
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) {
            double q[3];
            map(x, y, z, q);
            Pixel& v = p[(z - a) * plane + int64_t(y) * dims.w + x];
            v[0] = inSpc.x * q[0] - outSpc.x * x;
            v[1] = inSpc.y * q[1] - outSpc.y * y;
            v[2] = inSpc.z * q[2] - outSpc.z * z;
          }
      });
      auto filter = Filter::New();
      filter->SetInput(image);
      filter->SetUseImageSpacingOn();
      if (!run(filter.GetPointer())) return false;
      const double* j = filter->GetOutput()->GetBufferPointer();
      const int last = std::min(dims.d, z0 + slab);
      const double* first = j + (z0 - a) * plane;
      const int64_t n = (last - z0) * plane;
      if (out) std::copy(first, first + n, out + z0 * plane);
      for (int64_t i = 0; i < n; ++i) least = std::min(least, sign * first[i]);
    }
    if (minimum) *minimum = least;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const itk::ExceptionObject&) {
    return false;
  }
}

bool signedDistance2D(const uint8_t* mask, int w, int h, std::vector<float>* out) {
  using Mask = itk::Image<uint8_t, 2>;
  using Distance = itk::Image<float, 2>;
  try {
    auto image = Mask::New();
    Mask::RegionType region;
    region.SetSize(0, itk::SizeValueType(w));
    region.SetSize(1, itk::SizeValueType(h));
    image->SetRegions(region);
    image->Allocate();
    std::copy(mask, mask + int64_t(w) * h, image->GetBufferPointer());
    auto filter = itk::SignedMaurerDistanceMapImageFilter<Mask, Distance>::New();
    filter->SetInput(image);
    filter->SetInsideIsPositive(false);
    filter->SetUseImageSpacing(false);
    filter->SetSquaredDistance(false);
    filter->SetBackgroundValue(0);
    if (!run(filter.GetPointer())) return false;
    // ITK puts 0 on the outline's own (inside) pixels and 1 on their outside neighbours; half a
    // voxel less puts the zero between them, so that "< 0" is exactly the mask and a blend of two
    // maps does not lose the outline's ring.
    const float* d = filter->GetOutput()->GetBufferPointer();
    out->resize(size_t(int64_t(w) * h));
    for (int64_t i = 0; i < int64_t(w) * h; ++i) (*out)[size_t(i)] = d[i] - 0.5f;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const itk::ExceptionObject&) {
    return false;
  }
}

}  // namespace twk::flexr
