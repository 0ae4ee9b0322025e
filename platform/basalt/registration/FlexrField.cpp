// FLEXR's dense field operations: the exponential of a stationary velocity and composition (plain
// loops that give ITK's filters' bits; the filters themselves kept as their reference), Jacobian
// determinants and 2D signed distances on ITK. Fields are viewed in place (no copies in).
#include <itkComposeDisplacementFieldsImageFilter.h>
#include <itkDisplacementFieldJacobianDeterminantFilter.h>
#include <itkExponentialDisplacementFieldImageFilter.h>
#include <itkImage.h>
#include <itkImportImageContainer.h>
#include <itkMath.h>
#include <itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>
#include <itkVector.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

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

bool exponentialItk(const VectorField& velocity, bool inverse, VectorField* out) {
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

bool composeItk(const VectorField& outer, const VectorField& inner, VectorField* out) {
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

namespace {

// A grid's index <-> millimetre conversions exactly as ITK's image of it holds them (its matrices,
// which come from an SVD inverse and need not be the plain reciprocal of the spacing).
struct Frame {
  double origin[3];
  double toPoint[3][3];  // index -> mm, less the origin
  double toIndex[3][3];  // mm less the origin -> continuous index
  itk::IndexValueType size[3];
};

struct MatrixAccess : FieldImage {
  static constexpr auto toPoint = &MatrixAccess::m_IndexToPhysicalPoint;
  static constexpr auto toIndex = &MatrixAccess::m_PhysicalPointToIndex;
};

Frame frameOf(const Grid& g) {
  auto image = FieldImage::New();
  setGeometry(image.GetPointer(), g);
  const itk::ImageBase<3>& base = *image;
  Frame f;
  for (int i = 0; i < 3; ++i) {
    f.origin[i] = image->GetOrigin()[i];
    for (int j = 0; j < 3; ++j) {
      f.toPoint[i][j] = (base.*MatrixAccess::toPoint)[i][j];
      f.toIndex[i][j] = (base.*MatrixAccess::toIndex)[i][j];
    }
  }
  f.size[0] = g.w;
  f.size[1] = g.h;
  f.size[2] = g.d;
  return f;
}

// ImageBase::TransformIndexToPhysicalPoint, term by term.
inline void indexToPoint(const Frame& f, itk::IndexValueType x, itk::IndexValueType y, itk::IndexValueType z,
                         double p[3]) {
  const itk::IndexValueType index[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    p[i] = f.origin[i];
    for (int j = 0; j < 3; ++j) p[i] += f.toPoint[i][j] * index[j];
  }
}

// x rounded to float. GCC 12 at -O2 drops the rounding of a pair of doubles that go through float
// and back into a vectorised subtraction; the empty asm makes the float value itself be produced.
inline float roundedToFloat(double x) {
  float f = static_cast<float>(x);
  asm("" : "+x"(f));
  return f;
}

// ImageBase::TransformPhysicalPointToContinuousIndex (a point of Coord, an index of Coord).
template <class Coord>
inline void pointToIndex(const Frame& f, const Coord p[3], Coord c[3]) {
  double v[3];
  for (int k = 0; k < 3; ++k) v[k] = p[k] - f.origin[k];
  for (int i = 0; i < 3; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 3; ++j) sum += f.toIndex[i][j] * v[j];
    if constexpr (std::is_same_v<Coord, float>) {
      c[i] = roundedToFloat(sum);
    } else {
      c[i] = sum;
    }
  }
}

// VectorLinearInterpolateNearestNeighborExtrapolateImageFunction::EvaluateAtContinuousIndex: the
// neighbours in ITK's order, zero weights skipped, stopping once the weights make exactly one.
template <class Coord>
inline void interpolate(const float* data, const Frame& f, const Coord c[3], double out[3]) {
  itk::IndexValueType base[3];
  double distance[3];
  for (int a = 0; a < 3; ++a) {
    base[a] = itk::Math::Floor<itk::IndexValueType>(c[a]);
    if (base[a] >= 0) {
      if (base[a] < f.size[a] - 1) {
        distance[a] = c[a] - static_cast<double>(base[a]);
      } else {
        base[a] = f.size[a] - 1;
        distance[a] = 0.0;
      }
    } else {
      base[a] = 0;
      distance[a] = 0.0;
    }
  }
  out[0] = out[1] = out[2] = 0.0;
  double total = 0.0;
  for (unsigned counter = 0; counter < 8; ++counter) {
    double overlap = 1.0;
    itk::IndexValueType n[3];
    unsigned upper = counter;
    for (int a = 0; a < 3; ++a) {
      if (upper & 1) {
        n[a] = base[a] + 1;
        overlap *= distance[a];
      } else {
        n[a] = base[a];
        overlap *= 1.0 - distance[a];
      }
      upper >>= 1;
    }
    if (overlap) {
      const float* v = data + 3 * ((n[2] * f.size[1] + n[1]) * f.size[0] + n[0]);
      for (int k = 0; k < 3; ++k) out[k] += overlap * static_cast<double>(v[k]);
      total += overlap;
    }
    if (total == 1.0) break;
  }
}

// Runs body(y, z) over every row of a grid, in parallel.
template <class Body>
void forRows(const Grid& g, const Body& body) {
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(g.h) * g.d), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t row = r.begin(); row < r.end(); ++row) body(int(row % g.h), int(row / g.h));
  });
}

// A field's buffer, left uninitialised: every voxel is written before it is read.
std::shared_ptr<float[]> buffer(const Grid& g) { return std::shared_ptr<float[]>(new float[size_t(g.count()) * 3]); }

}  // namespace

// ITK's ExponentialDisplacementFieldImageFilter (automatic number of squarings, at most 30), its
// divider, warper (linear, nearest-neighbour outside) and adder done as plain loops in the same
// arithmetic, so the result is ITK's to the bit.
bool exponential(const VectorField& velocity, bool inverse, VectorField* out) {
  try {
    const Grid& g = velocity.grid;
    const int64_t n = g.count();
    const float* in = velocity.data;
    const double maxNorm2 = tbb::parallel_reduce(
        tbb::blocked_range<int64_t>(0, n, 16384), 0.0,
        [&](const tbb::blocked_range<int64_t>& r, double m) {
          for (int64_t i = r.begin(); i < r.end(); ++i) {
            double norm2 = 0.0;
            for (int k = 0; k < 3; ++k) {
              const double value = in[3 * i + k];
              norm2 += value * value;
            }
            if (norm2 > m) m = norm2;
          }
          return m;
        },
        [](double a, double b) { return b > a ? b : a; });
    const double scaled = maxNorm2 / (g.spacing * g.spacing);
    const double iterations = scaled > 0 ? 2.0 + 0.5 * std::log(scaled) / itk::Math::ln2
                                         : std::numeric_limits<double>::min();
    unsigned squarings = 0;
    if (iterations >= 0.0) squarings = std::min(static_cast<unsigned>(iterations + 1.0), 30u);

    auto current = buffer(g);
    float* cur = current.get();
    const double divisor = squarings == 0 ? (inverse ? -1.0 : 1.0)
                                          : (inverse ? -1.0 : 1.0) * static_cast<double>(1u << squarings);
    if (squarings == 0 && !inverse) {
      std::copy(in, in + 3 * n, cur);
    } else {
      tbb::parallel_for(tbb::blocked_range<int64_t>(0, 3 * n, 16384), [&](const tbb::blocked_range<int64_t>& r) {
        for (int64_t i = r.begin(); i < r.end(); ++i) cur[i] = static_cast<float>(in[i] / divisor);
      });
    }
    if (squarings > 0) {
      const Frame f = frameOf(g);
      auto next = buffer(g);
      for (unsigned s = 0; s < squarings; ++s) {
        const float* src = current.get();
        float* dst = next.get();
        // dst = src + src(x + src(x)): the field warped by itself, added.
        forRows(g, [&](int y, int z) {
          int64_t i = g.index(0, y, z);
          for (int x = 0; x < g.w; ++x, ++i) {
            double p[3];
            indexToPoint(f, x, y, z, p);
            for (int a = 0; a < 3; ++a) p[a] += src[3 * i + a];
            double c[3], u[3];
            pointToIndex(f, p, c);
            interpolate(src, f, c, u);
            for (int a = 0; a < 3; ++a) dst[3 * i + a] = src[3 * i + a] + static_cast<float>(u[a]);
          }
        });
        std::swap(current, next);
      }
    }
    out->grid = g;
    out->data = current.get();
    out->owner = current;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ITK's ComposeDisplacementFieldsImageFilter with the nearest-neighbour-extrapolating linear
// interpolator (float coordinates) done as a plain loop in the same arithmetic.
bool compose(const VectorField& outer, const VectorField& inner, VectorField* out) {
  const Grid& g = inner.grid;
  // Fields on different grids go through the filter itself, which judges them (it takes origins
  // that differ by a rounding error and refuses others).
  const Grid& o = outer.grid;
  if (o.w != g.w || o.h != g.h || o.d != g.d || o.spacing != g.spacing || o.origin[0] != g.origin[0] ||
      o.origin[1] != g.origin[1] || o.origin[2] != g.origin[2])
    return composeItk(outer, inner, out);
  try {
    const Frame fi = frameOf(g), fo = frameOf(outer.grid);
    auto result = buffer(g);
    float* dst = result.get();
    const float* w = inner.data;
    const float* u = outer.data;
    forRows(g, [&](int y, int z) {
      int64_t i = g.index(0, y, z);
      for (int x = 0; x < g.w; ++x, ++i) {
        double p1[3], p2[3], d[3];
        indexToPoint(fi, x, y, z, p1);
        for (int a = 0; a < 3; ++a) p2[a] = p1[a] + w[3 * i + a];
        float q[3], c[3];
        for (int a = 0; a < 3; ++a) q[a] = roundedToFloat(p2[a]);
        pointToIndex(fo, q, c);
        interpolate(u, fo, c, d);
        for (int a = 0; a < 3; ++a) dst[3 * i + a] = static_cast<float>((p2[a] + d[a]) - p1[a]);
      }
    });
    out->grid = g;
    out->data = dst;
    out->owner = result;
    return true;
  } catch (const std::bad_alloc&) {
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
