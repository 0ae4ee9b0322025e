// The resampler and the exact geometry functions against independent references: scipy.ndimage's
// affine_transform with our target-to-source matrix, ITK's ResampleImageFilter called directly,
// numpy's rot90, nibabel's world coordinates and axis codes of saved NIfTI files, and closed forms.

#include <gtest/gtest.h>

#include <itkAffineTransform.h>
#include <itkDiscreteGaussianImageFilter.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>
#include <itkWindowedSincInterpolateImageFunction.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "GeometryTestKit.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "geometry/Geometry.h"
#include "io/ImageFiles.h"
#include "render/ProjectionGeometry.h"
#include "itk/ItkImageViews.h"
#include "volume/Frame.h"
#include "volops/VolumeOperations.h"
#include "volume/VoxelAccess.h"

namespace {

std::string& g_dir = twk::geotest::testDir();

using twk::geotest::readRaw;
using twk::geotest::runPython;
using twk::geotest::smoothVolume;
using twk::geotest::values;
using twk::geotest::writeRaw;

class Geometry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = twk::testing::testFolder("geometry_test").string();
  }
  void SetUp() override { installed_ = std::make_unique<twk::ScopedUi>(ui_); }
  twk::ScriptedUi ui_;
  std::unique_ptr<twk::ScopedUi> installed_;
};

TEST_F(Geometry, RotationEqualsScipyAffineTransformWithOurMatrix) {
  const DIM3D dims{14, 12, 9, 1};
  const SPC spc{1.0, 1.3, 2.1};
  FramePtr src(smoothVolume(dims));
  writeRaw("src.raw", values(src.get()));
  const struct {
    int interpolation;
    double ax, ay, az, scale;
    bool preserve;
  } cases[] = {{1, 10, 20, 30, 1.0, false}, {0, 10, 20, 30, 1.0, false}, {1, -35, 5, 80, 1.5, false},
               {1, 0, 0, 25, 1.0, true},   {0, 90, 45, 0, 0.7, false}};
  // Our results first, then every reference in one run of Python.
  std::vector<FramePtr> outs(std::size(cases));
  std::vector<std::array<double, 16>> matrices(std::size(cases));
  std::ostringstream py;
  py.precision(17);
  py << "a = np.fromfile('src.raw').reshape(" << dims.d << "," << dims.h << "," << dims.w << ")\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const double iso = std::min({spc.x, spc.y, spc.z}) / c.scale;
    const SPC target = c.preserve ? spc : SPC{iso, iso, iso};
    double* m = matrices[i].data();
    outs[i].reset(VA_VolRotation(src.get(), &spc, nullptr, &target, c.ax, c.ay, c.az, c.preserve, false, c.interpolation,
                               false, 50, m, true));
    ASSERT_TRUE(outs[i].get());
    const DIM3D& od = outs[i].get()->dim;
    // scipy indexes (z, y, x): the matrix with its axes reversed.
    py << "M = np.array([";
    for (int r = 2; r >= 0; --r) {
      py << "[";
      for (int k = 2; k >= 0; --k) py << m[4 * r + k] << ",";
      py << m[4 * r + 3] << "],";
    }
    py << "])\nndi.affine_transform(a, M[:, :3], offset=M[:, 3], output_shape=(" << od.d << "," << od.h << ","
       << od.w << "), order=" << c.interpolation << ", mode='constant', cval=0.0).tofile('ref" << i << ".raw')\n";
  }
  runPython(py.str());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "interp " << c.interpolation << " angles " << c.ax << "," << c.ay << "," << c.az);
    const double* m = matrices[i].data();
    const DIM3D& od = outs[i].get()->dim;
    const std::vector<double> ref = readRaw("ref" + std::to_string(i) + ".raw", size_t(od.w) * od.h * od.d);
    const std::vector<double> ours = values(outs[i].get());
    int64_t inside = 0, bad = 0;
    for (int z = 0; z < od.d; ++z)
      for (int y = 0; y < od.h; ++y)
        for (int x = 0; x < od.w; ++x) {
          const double p[3] = {m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
                               m[8] * x + m[9] * y + m[10] * z + m[11]};
          const int n[3] = {dims.w, dims.h, dims.d};
          bool in = true;
          // Nearest neighbour: a point near a rounding tie may pick either voxel.
          for (int k = 0; k < 3; ++k) {
            in = in && p[k] >= 0 && p[k] <= n[k] - 1;
            if (c.interpolation == 0) in = in && std::fabs(p[k] - std::floor(p[k]) - 0.5) > 1e-6;
          }
          if (!in) continue;
          ++inside;
          const size_t j = (size_t(z) * od.h + y) * od.w + x;
          if (std::fabs(ours[j] - ref[j]) > 1e-6) ++bad;
        }
    EXPECT_GT(inside, 100);
    EXPECT_EQ(bad, 0);
  }
}

// ITK's physical transform of a target-to-source index matrix (origin 0, identity direction),
// spelled out from the convention here rather than taken from the resampler's own adapter, so that
// the references below stay independent of it.
itk::AffineTransform<double, 3>::Pointer physicalTransformOf(const double m[16], const SPC& spc, const SPC& target) {
  auto transform = itk::AffineTransform<double, 3>::New();
  itk::AffineTransform<double, 3>::MatrixType a;
  itk::AffineTransform<double, 3>::OutputVectorType b;
  const double ss[3] = {spc.x, spc.y, spc.z}, ts[3] = {target.x, target.y, target.z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a(r, c) = ss[r] * m[4 * r + c] / ts[c];
    b[r] = ss[r] * m[4 * r + 3];
  }
  transform->SetMatrix(a);
  transform->SetOffset(b);
  return transform;
}

TEST_F(Geometry, WindowedSincEqualsItkResampleFilter) {
  const DIM3D dims{16, 15, 10, 1};
  const SPC spc{0.9, 0.9, 1.8};
  FramePtr src(smoothVolume(dims));
  const SPC target{0.9, 0.9, 0.9};
  double m[16];
  FramePtr out(VA_VolRotation(src.get(), &spc, nullptr, &target, 12, -7, 33, false, false, VA_INTERP_WSINC3, false, 50,
                                m, true));
  ASSERT_TRUE(out.get());
  // The same resampling spelled out with ITK: physical transform of the documented convention.
  using Image = itk::Image<double, 3>;
  auto input = twk::itkv::viewTimePoint<double>(src.get(), 0, &spc);
  const double ts[3] = {target.x, target.y, target.z};
  auto filter = itk::ResampleImageFilter<Image, Image>::New();
  filter->SetInput(input);
  filter->SetTransform(physicalTransformOf(m, spc, target));
  filter->SetInterpolator(itk::WindowedSincInterpolateImageFunction<Image, 3>::New());
  filter->SetDefaultPixelValue(VOID_VALUE);
  Image::SizeType size;
  size[0] = out.get()->dim.w;
  size[1] = out.get()->dim.h;
  size[2] = out.get()->dim.d;
  filter->SetSize(size);
  filter->SetOutputSpacing(ts);
  filter->Update();
  const double* ref = filter->GetOutput()->GetBufferPointer();
  const std::vector<double> ours = values(out.get());
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], ref[i]) << i;
}

TEST_F(Geometry, OutsideValuesAndIntegerSincClampedNotWrapped) {
  const DIM3D dims{12, 12, 6, 1};
  const SPC spc{1, 1, 1};
  // Hard 0/255 edges make a windowed sinc overshoot both ends of the 8-bit range.
  std::vector<uint8_t> bytes(size_t(dims.w) * dims.h * dims.d);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = ((i % 12) / 3) % 2 ? 255 : 0;
  FramePtr u8(VA_CreateVol(bytes.data(), 8, dims.w, dims.h, dims.d, 1));
  std::vector<double> reals(bytes.begin(), bytes.end());
  FramePtr real(VA_CreateVol(reals.data(), 64, dims.w, dims.h, dims.d, 1));
  for (int interp : {VA_INTERP_WSINC2, VA_INTERP_WSINC4}) {
    FramePtr ri(VA_VolRotation(u8.get(), &spc, nullptr, &spc, 0, 0, 20, false, false, interp, false, 50, nullptr, true));
    FramePtr rr(VA_VolRotation(real.get(), &spc, nullptr, &spc, 0, 0, 20, false, false, interp, false, 50, nullptr, true));
    ASSERT_TRUE(ri && rr);
    int over = 0, under = 0;
    for (int z = 0; z < rr.get()->dim.d; ++z)
      for (int y = 0; y < rr.get()->dim.h; ++y)
        for (int x = 0; x < rr.get()->dim.w; ++x) {
          const double r = twk::voxelValue(rr.get(), x, y, z, 0), i = twk::voxelValue(ri.get(), x, y, z, 0);
          if (r == VOID_VALUE) {
            EXPECT_EQ(i, 0);  // outside: void in real results, 0 in integer ones
            continue;
          }
          over += r > 255.5;
          under += r < -0.5;
          EXPECT_EQ(i, std::clamp(std::floor(r + 0.5), 0.0, 255.0)) << x << "," << y << "," << z;
        }
    EXPECT_GT(over, 0);
    EXPECT_GT(under, 0);
  }
}

// The smooth volume with the voxels where undefined(x, y, z) holds set to value.
template <class F>
FRAME* withUndefined(const DIM3D& dims, double value, F&& undefined) {
  FRAME* f = smoothVolume(dims);
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x)
        if (undefined(x, y, z)) twk::setVoxelValue(f, x, y, z, 0, value);
  return f;
}

// A rotation of a volume whose corner block is undefined, through each interpolation. NaN, the void
// value and +Inf give one result to the bit. Linear: every voxel inside the source is the trilinear
// mean of its defined corners (weights renormalised), void where they hold less than half the
// weight; nearest: the nearest voxel, void where it is undefined; every interpolation: where its
// support is wholly defined the voxel is the whole volume's to the bit, and no voxel is void but
// where undefined voxels hold most of the weight (the void value was read as 1e60 x weight).
TEST_F(Geometry, UndefinedVoxelsAreInterpolatedOverTheDefinedPartOnly) {
  const DIM3D dims{12, 10, 7, 1};
  const SPC spc{1.0, 1.2, 2.0}, target{0.8, 0.8, 0.8};
  auto undefined = [](int x, int y, int z) { return x >= 7 && y >= 4 && z >= 2; };
  FramePtr whole(smoothVolume(dims));
  const std::vector<double> source = values(whole.get());
  auto at = [&](int x, int y, int z) { return source[(size_t(z) * dims.h + y) * dims.w + x]; };
  const struct {
    int interpolation, radius;  // the support reaches radius voxels around the point's cell
  } interpolations[] = {{VA_INTERP_NEAREST, 1}, {VA_INTERP_LINEAR, 1}, {VA_INTERP_WSINC3, 3}};
  for (const auto& ip : interpolations) {
    SCOPED_TRACE(ip.interpolation);
    double m[16];
    FramePtr plain(VA_VolRotation(whole.get(), &spc, nullptr, &target, 10, -8, 25, false, false, ip.interpolation,
                                  false, 50, m, true));
    ASSERT_TRUE(plain.get());
    const DIM3D out = plain.get()->dim;
    const std::vector<double> expectedWhole = values(plain.get());
    std::vector<double> first;
    for (double mark : {std::nan(""), 1e60, HUGE_VAL}) {
      SCOPED_TRACE(mark);
      FramePtr src(withUndefined(dims, mark, undefined));
      FramePtr r(VA_VolRotation(src.get(), &spc, nullptr, &target, 10, -8, 25, false, false, ip.interpolation, false,
                                50, nullptr, true));
      ASSERT_TRUE(r.get());
      const std::vector<double> got = values(r.get());
      if (first.empty()) first = got;
      else ASSERT_EQ(got, first);  // the twins agree to the bit (NaN read as void already)
    }
    int voids = 0, partial = 0;
    for (int z = 0; z < out.d; ++z)
      for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
          const size_t i = (size_t(z) * out.h + y) * out.w + x;
          const double got = first[i];
          double c[3];
          for (int r = 0; r < 3; ++r) c[r] = m[4 * r] * x + m[4 * r + 1] * y + m[4 * r + 2] * z + m[4 * r + 3];
          const int n[3] = {dims.w, dims.h, dims.d};
          bool inside = true, whollyDefined = true;
          for (int r = 0; r < 3; ++r) inside = inside && c[r] >= 0 && c[r] <= n[r] - 1;
          if (!inside) continue;  // the edge's clamping is ITK's; the volume test covers it
          int lo[3];
          for (int r = 0; r < 3; ++r) lo[r] = int(std::floor(c[r]));
          // The support, one voxel wider on each side: a point on a voxel's plane may fall in either cell.
          for (int dz = -ip.radius; dz <= ip.radius + 1; ++dz)
            for (int dy = -ip.radius; dy <= ip.radius + 1; ++dy)
              for (int dx = -ip.radius; dx <= ip.radius + 1; ++dx) {
                const int sx = std::clamp(lo[0] + dx, 0, n[0] - 1), sy = std::clamp(lo[1] + dy, 0, n[1] - 1),
                          sz = std::clamp(lo[2] + dz, 0, n[2] - 1);
                whollyDefined = whollyDefined && !undefined(sx, sy, sz);
              }
          if (whollyDefined) {
            ASSERT_EQ(got, expectedWhole[i]) << x << "," << y << "," << z;
            continue;
          }
          ++partial;
          voids += got == VOID_VALUE;
          ASSERT_TRUE(got == VOID_VALUE || (got > 0 && got < 400)) << got;
          bool halfway = false;  // rounded either way
          for (int r = 0; r < 3; ++r) halfway = halfway || std::fabs(c[r] - std::floor(c[r]) - 0.5) < 1e-9;
          if (ip.interpolation == VA_INTERP_NEAREST && !halfway) {
            const int nx = int(std::floor(c[0] + 0.5)), ny = int(std::floor(c[1] + 0.5)), nz = int(std::floor(c[2] + 0.5));
            ASSERT_EQ(got, undefined(nx, ny, nz) ? VOID_VALUE : at(nx, ny, nz)) << x << "," << y << "," << z;
          } else if (ip.interpolation == VA_INTERP_LINEAR) {
            double weight = 0, sum = 0;
            for (int k = 0; k < 8; ++k) {
              const int sx = std::min(lo[0] + (k & 1), n[0] - 1), sy = std::min(lo[1] + (k >> 1 & 1), n[1] - 1),
                        sz = std::min(lo[2] + (k >> 2), n[2] - 1);
              double wk = 1;
              for (int r = 0; r < 3; ++r) {
                const double f = c[r] - lo[r];
                wk *= (k >> r & 1) ? f : 1 - f;
              }
              if (undefined(sx, sy, sz)) continue;
              weight += wk;
              sum += wk * at(sx, sy, sz);
            }
            if (std::fabs(weight - 0.5) < 1e-9) continue;  // on the rule's edge
            if (weight < 0.5) ASSERT_EQ(got, VOID_VALUE) << x << "," << y << "," << z;
            else ASSERT_NEAR(got, sum / weight, 1e-9 * std::fabs(sum / weight)) << x << "," << y << "," << z;
          }
        }
    // Both kinds of partial voxels were met: void ones and renormalised ones.
    EXPECT_GT(voids, 0);
    EXPECT_GT(partial - voids, 0);
  }
}

// The sampling over the defined voxels spelled out with ITK's filters, three images through each:
// the defined values (0 at undefined voxels), the defined flags and ones. With the downscale each is
// smoothed by ITK's Gaussian first and the values become g(values) * g(ones) / g(flags) at defined
// voxels (0 at undefined ones, whose flags stay 0). Each is then resampled by ITK's interpolator;
// a target voxel is void outside the source and where the flags' sample is below half the ones',
// else the values' sample times ones' / flags' where those differ.
std::vector<double> definedSamplesByItk(const std::vector<double>& source, const DIM3D& dims, const SPC& spc,
                                        const double m[16], const DIM3D& out, const SPC& target, int interpolation,
                                        bool gaussian) {
  using Image = itk::Image<double, 3>;
  const size_t n = source.size();
  auto image = [&](auto value) {
    Image::Pointer im = twk::itkv::newImage<double>(dims, &spc, false);
    for (size_t i = 0; i < n; ++i) im->GetBufferPointer()[i] = value(i);
    return im;
  };
  auto undefined = [&](size_t i) { return twk::isUndefinedReal(source[i]); };
  Image::Pointer values = image([&](size_t i) { return undefined(i) ? 0.0 : source[i]; });
  Image::Pointer flags = image([&](size_t i) { return undefined(i) ? 0.0 : 1.0; });
  Image::Pointer ones = image([](size_t) { return 1.0; });
  if (gaussian) {
    const double ss[3] = {spc.x, spc.y, spc.z}, ts[3] = {target.x, target.y, target.z};
    double variance[3];
    for (int k = 0; k < 3; ++k) {
      const double sigma = ts[k] > ss[k] ? std::sqrt(ts[k] * ts[k] - ss[k] * ss[k]) / 2.3548200450309493 : 0.0;
      variance[k] = sigma * sigma;
    }
    auto smoothed = [&](Image* in) {
      auto g = itk::DiscreteGaussianImageFilter<Image, Image>::New();
      g->SetInput(in);
      g->SetVariance(variance);
      g->SetUseImageSpacing(true);
      g->SetMaximumKernelWidth(64);
      g->Update();
      return Image::Pointer(g->GetOutput());
    };
    Image::Pointer gv = smoothed(values), gf = smoothed(flags), g1 = smoothed(ones);
    for (size_t i = 0; i < n; ++i) {
      const double f = gf->GetBufferPointer()[i], one = g1->GetBufferPointer()[i];
      values->GetBufferPointer()[i] = undefined(i) ? 0.0 : f == one ? gv->GetBufferPointer()[i] : gv->GetBufferPointer()[i] * (one / f);
    }
  }
  auto resampled = [&](Image* in) {
    auto filter = itk::ResampleImageFilter<Image, Image>::New();
    filter->SetInput(in);
    filter->SetTransform(physicalTransformOf(m, spc, target));
    switch (interpolation) {
      case VA_INTERP_NEAREST: filter->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<Image>::New()); break;
      case VA_INTERP_WSINC2: filter->SetInterpolator(itk::WindowedSincInterpolateImageFunction<Image, 2>::New()); break;
      case VA_INTERP_WSINC4: filter->SetInterpolator(itk::WindowedSincInterpolateImageFunction<Image, 4>::New()); break;
      default: filter->SetInterpolator(itk::LinearInterpolateImageFunction<Image>::New()); break;
    }
    filter->SetDefaultPixelValue(std::nan(""));
    const Image::SizeType size{{size_t(out.w), size_t(out.h), size_t(out.d)}};
    filter->SetSize(size);
    const double ts[3] = {target.x, target.y, target.z};
    filter->SetOutputSpacing(ts);
    filter->Update();
    const double* p = filter->GetOutput()->GetBufferPointer();
    return std::vector<double>(p, p + size_t(out.w) * out.h * out.d);
  };
  std::vector<double> v = resampled(values);
  const std::vector<double> weight = resampled(flags), whole = resampled(ones);
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(weight[i]) || !(weight[i] >= 0.5 * whole[i])) v[i] = VOID_VALUE;
    else if (weight[i] != whole[i]) v[i] *= whole[i] / weight[i];
  }
  return v;
}

// The resampler reads undefined voxels in place and weighs the defined ones only where a sample's
// support may reach an undefined voxel (blocks of 8^3 next to one): the result is ITK's own
// filters run on the defined values, flags and ones, to the bit, for undefined voxels on both
// sides of a block's edge, a block holding one NaN, a wholly undefined block, a voxel in the
// last, partial block, and each kind of undefined value (NaN, +Inf, -Inf, 1e60) mixed in one volume.
TEST_F(Geometry, UndefinedVoxelsNearBlockEdgesGiveItksDefinedWeightsToTheBit) {
  const DIM3D dims{26, 21, 19, 1};
  const SPC spc{1.0, 1.1, 1.3};
  FramePtr whole(smoothVolume(dims));
  std::vector<double> source = values(whole.get());
  auto at = [&](int x, int y, int z) -> double& { return source[(size_t(z) * dims.h + y) * dims.w + x]; };
  const double kinds[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e60};
  int next = 0;
  auto mark = [&](int x, int y, int z) { at(x, y, z) = kinds[next++ % 4]; };
  for (int z = 0; z < 8; ++z)
    for (int y = 8; y < 16; ++y)
      for (int x = 8; x < 16; ++x) mark(x, y, z);  // a whole block
  mark(3, 4, 12);    // one NaN in its block
  mark(15, 2, 9);    // both sides of the edge between two blocks along x
  mark(16, 2, 9);
  mark(23, 17, 7);   // the last slice of a block's row along z
  mark(25, 20, 18);  // the last voxel, in the partial block
  FramePtr masked(VA_CreateVol(source.data(), 64, dims.w, dims.h, dims.d, 1));
  std::vector<double> voids(source);
  for (double& v : voids)
    if (twk::isUndefinedReal(v)) v = VOID_VALUE;
  FramePtr maskedByVoid(VA_CreateVol(voids.data(), 64, dims.w, dims.h, dims.d, 1));
  const struct {
    int interpolation;
    bool gaussian;
    double spacing;
  } cases[] = {{VA_INTERP_NEAREST, false, 0.8}, {VA_INTERP_LINEAR, false, 0.8}, {VA_INTERP_LINEAR, true, 1.7},
               {VA_INTERP_WSINC2, false, 0.9}, {VA_INTERP_WSINC4, true, 1.7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "interpolation " << c.interpolation << " gaussian " << c.gaussian);
    const SPC target{c.spacing, c.spacing, c.spacing};
    double m[16];
    FramePtr got(VA_VolRotation(masked.get(), &spc, nullptr, &target, 9, -6, 21, false, false, c.interpolation,
                                c.gaussian, 50, m, true));
    FramePtr byVoid(VA_VolRotation(maskedByVoid.get(), &spc, nullptr, &target, 9, -6, 21, false, false,
                                   c.interpolation, c.gaussian, 50, nullptr, true));
    ASSERT_TRUE(got && byVoid);
    const std::vector<double> ours = values(got.get());
    EXPECT_EQ(values(byVoid.get()), ours);
    const std::vector<double> want = definedSamplesByItk(source, dims, spc, m, got->dim, target, c.interpolation,
                                                         c.gaussian);
    int voidCount = 0, renormalised = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i], want[i]) << i;
      voidCount += ours[i] == VOID_VALUE;
    }
    // Both kinds of voxels near undefined ones were met: void ones and renormalised ones (but for
    // the nearest voxel, which is never renormalised).
    const std::vector<double> plain = values(FramePtr(VA_VolRotation(whole.get(), &spc, nullptr, &target, 9, -6, 21,
                                                                     false, false, c.interpolation, c.gaussian, 50,
                                                                     nullptr, true)).get());
    for (size_t i = 0; i < ours.size(); ++i) renormalised += ours[i] != VOID_VALUE && ours[i] != plain[i];
    EXPECT_GT(voidCount, 0);
    if (c.interpolation != VA_INTERP_NEAREST) {
      EXPECT_GT(renormalised, 0);
    }
  }
}

// The Gaussian downscale of a map defined in a ball (100, undefined outside) keeps its rim: it
// weighs the defined voxels of its kernel alone, so every defined voxel still reads 100 and the
// same voxels are defined as without the Gaussian (NaN spread over the kernel ate the rim, and the
// void value was smoothed in as a number). The integer void of a 32-bit frame is undefined too.
TEST_F(Geometry, GaussianDownscaleOfAMaskedMapKeepsItsRim) {
  const DIM3D dims{24, 24, 20, 1};
  const SPC spc{1, 1, 1}, coarse{2.5, 2.5, 2.5};
  auto inBall = [](int x, int y, int z) { return (x - 11.5) * (x - 11.5) + (y - 11.5) * (y - 11.5) + (z - 9.5) * (z - 9.5) < 64; };
  DIM3D grid;
  double m[16];
  ASSERT_TRUE(VA_RotationGrid(&dims, &spc, &coarse, 0, 0, 0, false, false, &grid, m));
  const struct {
    const char* name;
    int bpv;
    double undefined;
  } cases[] = {{"NaN", 64, std::nan("")}, {"void", 64, 1e60}, {"integer void", 32, double(VOID_INT_VALUE)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> v(size_t(dims.w) * dims.h * dims.d);
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) v[(size_t(z) * dims.h + y) * dims.w + x] = inBall(x, y, z) ? 100 : c.undefined;
    std::vector<uint32_t> ints(v.size());
    for (size_t i = 0; i < v.size(); ++i) ints[i] = uint32_t(c.bpv == 32 ? v[i] : 0);
    FramePtr map(c.bpv == 64 ? VA_CreateVol(v.data(), 64, dims.w, dims.h, dims.d, 1)
                             : VA_CreateVol(ints.data(), 32, dims.w, dims.h, dims.d, 1));
    const double voidMark = c.bpv == 64 ? VOID_VALUE : double(VOID_INT_VALUE);
    FramePtr plain(VA_VolResample(map.get(), &spc, m, &grid, &coarse, VA_INTERP_LINEAR, false, 50, true));
    FramePtr smooth(VA_VolResample(map.get(), &spc, m, &grid, &coarse, VA_INTERP_LINEAR, true, 50, true));
    ASSERT_TRUE(plain.get() && smooth.get());
    const std::vector<double> a = values(plain.get()), b = values(smooth.get());
    int defined = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i] == voidMark, b[i] == voidMark) << i;
      if (a[i] == voidMark) continue;
      ++defined;
      ASSERT_NEAR(a[i], 100, 1e-9) << i;
      ASSERT_NEAR(b[i], 100, 1e-9) << i;
    }
    // The ball of radius 8 mm holds about 2145 mm^3: some 137 voxels of 2.5 mm.
    EXPECT_GT(defined, 100);
  }
}

TEST_F(Geometry, RoiFollowsBinaryThresholdAndQuarterTurnsAgreeWithTheResampler) {
  const DIM3D dims{9, 7, 5, 2};
  std::vector<uint8_t> bytes(size_t(dims.w) * dims.h * dims.d * dims.t);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (i * 7919) % 5 < 2;
  FramePtr roi(VA_CreateVol(bytes.data(), 1, dims.w, dims.h, dims.d, dims.t));
  CVol vol;
  vol.frame = VA_VolClone(roi.get());
  vol.spc = SPC{1, 1, 1};
  VA_ROT rot;
  rot.axis[0] = 3;
  rot.angle[0] = 90;
  CVol* turned = vol.OrthoRotate(&rot, true);
  ASSERT_TRUE(turned);
  for (int interp : {VA_INTERP_NEAREST, VA_INTERP_LINEAR}) {
    FramePtr resampled(VA_VolRotation(roi.get(), &vol.spc, nullptr, &vol.spc, 0, 0, 90, false, false, interp, false, 50,
                                        nullptr, true));
    ASSERT_TRUE(resampled.get());
    EXPECT_TRUE(PR_FramesHaveIdenticalData(resampled.get(), turned->frame));
  }
  delete turned;
  // A half-voxel shift puts every voxel at 0.5 between two: threshold 49 keeps the union, 50 none.
  const double shift[16] = {1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const DIM3D grid{dims.w - 1, dims.h, dims.d, 1};
  FramePtr low(VA_VolResample(roi.get(), &vol.spc, shift, &grid, &vol.spc, VA_INTERP_LINEAR, false, 49, true));
  FramePtr high(VA_VolResample(roi.get(), &vol.spc, shift, &grid, &vol.spc, VA_INTERP_LINEAR, false, 50, true));
  ASSERT_TRUE(low && high);
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < grid.w; ++x) {
          const bool a = twk::roiBit(roi.get(), x, y, z, t), b = twk::roiBit(roi.get(), x + 1, y, z, t);
          EXPECT_EQ(twk::roiBit(low.get(), x, y, z, t), a || b);
          EXPECT_EQ(twk::roiBit(high.get(), x, y, z, t), a && b);
        }
}

// Every one of the 24 orthogonal orientations, reached by some quarter-turn triple (a, b, c) about
// the axes 1, 2, 3, comes back bit-identical through the record (3, 2, 1) with (-c, b, -a): the
// network commands rotate a volume to axial that way and its label map back.
TEST_F(Geometry, InverseRecordUndoesEveryOrthogonalOrientation) {
  const DIM3D dims{5, 4, 3, 2};
  std::vector<uint16_t> v(size_t(dims.w) * dims.h * dims.d * dims.t);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i * 131 % 977);
  CVol vol;
  vol.frame = VA_CreateVol(v.data(), 16, dims.w, dims.h, dims.d, dims.t);
  vol.spc = SPC{0.5, 0.7, 2.0};
  std::vector<std::vector<double>> orientations;
  for (int i = 0; i < 64; ++i) {
    const double a = (i % 4) * 90.0 - 90.0, b = (i / 4 % 4) * 90.0 - 90.0, c = (i / 16) * 90.0 - 90.0;
    SCOPED_TRACE(testing::Message() << a << " " << b << " " << c);
    if (a == 0 && b == 0 && c == 0) continue;  // no rotation at all: the commands skip it
    VA_ROT forward;
    forward.axis[0] = 1, forward.axis[1] = 2, forward.axis[2] = 3;
    forward.angle[0] = a, forward.angle[1] = b, forward.angle[2] = c;
    VA_ROT back;
    back.axis[0] = 3, back.axis[1] = 2, back.axis[2] = 1;
    back.angle[0] = -c, back.angle[1] = b, back.angle[2] = -a;
    std::unique_ptr<CVol> turned(vol.OrthoRotate(&forward, true));
    ASSERT_TRUE(turned);
    std::vector<double> key = values(turned->frame);
    key.insert(key.end(), {double(turned->W()), double(turned->H()), double(turned->D())});
    if (std::find(orientations.begin(), orientations.end(), key) == orientations.end()) orientations.push_back(key);
    if (VA_RotIsIdentity(&back)) continue;
    std::unique_ptr<CVol> restored(turned->OrthoRotate(&back, true));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->W(), dims.w);
    EXPECT_EQ(restored->H(), dims.h);
    EXPECT_EQ(restored->D(), dims.d);
    EXPECT_TRUE(PR_FramesHaveIdenticalData(restored->frame, vol.frame));
  }
  EXPECT_EQ(orientations.size(), 24u);  // the identity too: three half turns
}

TEST_F(Geometry, OrthogonalRotationIsBitExactAgainstNumpyRot90) {
  const DIM3D dims{6, 5, 4, 1};
  std::vector<uint16_t> v(size_t(dims.w) * dims.h * dims.d);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i * 37 % 1000);
  std::vector<double> asDouble(v.begin(), v.end());
  writeRaw("ortho.raw", asDouble);
  CVol vol;
  vol.frame = VA_CreateVol(v.data(), 16, dims.w, dims.h, dims.d, 1);
  vol.spc = SPC{0.5, 0.7, 2.0};
  // numpy axes: 0 z, 1 y, 2 x; a turn about x rotates (z, y), about y (x, z), about z (y, x).
  const struct {
    int axes[3];
    double angles[3];
    const char* numpy;
  } cases[] = {
      {{1, 0, 0}, {90, 0, 0}, "np.rot90(a, 1, axes=(0, 1))"},
      {{2, 0, 0}, {90, 0, 0}, "np.rot90(a, 1, axes=(2, 0))"},
      {{3, 0, 0}, {90, 0, 0}, "np.rot90(a, 1, axes=(1, 2))"},
      {{3, 0, 0}, {-90, 0, 0}, "np.rot90(a, -1, axes=(1, 2))"},
      {{1, 0, 0}, {180, 0, 0}, "np.rot90(a, 2, axes=(0, 1))"},
      {{3, 1, 0}, {90, 270, 0}, "np.rot90(np.rot90(a, 1, axes=(1, 2)), 3, axes=(0, 1))"},
      {{2, 3, 1}, {90, 180, -90}, "np.rot90(np.rot90(np.rot90(a, 1, axes=(2, 0)), 2, axes=(1, 2)), -1, axes=(0, 1))"},
  };
  std::string py = "a = np.fromfile('ortho.raw').reshape(4, 5, 6)\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    py += std::string("r = ") + cases[i].numpy + "\nr.astype(np.float64).tofile('ortho_ref" + std::to_string(i) +
          ".raw')\nprint(*r.shape)\n";
  std::istringstream shapes(runPython(py));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.numpy);
    VA_ROT rot;
    for (int k = 0; k < 3; ++k) {
      rot.axis[k] = c.axes[k];
      rot.angle[k] = c.angles[k];
    }
    CVol* out = vol.OrthoRotate(&rot, true);
    ASSERT_TRUE(out);
    int d = 0, h = 0, w = 0;
    shapes >> d >> h >> w;
    ASSERT_EQ(out->W(), w);
    ASSERT_EQ(out->H(), h);
    ASSERT_EQ(out->D(), d);
    EXPECT_EQ(values(out->frame), readRaw("ortho_ref" + std::to_string(i) + ".raw", size_t(w) * h * d));
    // The spacing turns with the axes (the three sizes differ, so each axis is known by its size).
    const double sp[3] = {0.5, 0.7, 2.0};
    const int n[3] = {6, 5, 4};
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j)
        if ((k == 0 ? w : k == 1 ? h : d) == n[j]) {
          EXPECT_EQ((&out->spc.x)[k], sp[j]);
        }
    delete out;
  }
  VA_ROT none;
  EXPECT_EQ(vol.OrthoRotate(&none, true), nullptr);
  EXPECT_EQ(ui_.lastMessage(), CString(L"CVol::OrthoRotate : Rotation is not specified"));
  VA_ROT odd;
  odd.axis[0] = 1;
  odd.angle[0] = 45;
  EXPECT_EQ(vol.OrthoRotate(&odd, true), nullptr);
}

// World positions (three numbers each) of voxels of saved NIfTI files, read by nibabel in one run.
std::vector<double> nibabelWorld(const std::vector<std::pair<std::string, std::array<double, 3>>>& points) {
  std::ostringstream py;
  py.precision(17);
  py << "import nibabel as nib\n";
  for (const auto& [file, v] : points)
    py << "print(*(nib.load('" << file << "').affine @ [" << v[0] << "," << v[1] << "," << v[2] << ",1])[:3])\n";
  std::istringstream in(runPython(py.str()));
  std::vector<double> out;
  double x;
  while (in >> x) out.push_back(x);
  EXPECT_EQ(out.size(), 3 * points.size());
  out.resize(3 * points.size());
  return out;
}

bool saveNifti(const CVol* vol, const std::string& name) {
  const std::vector<double> v = values(vol->frame);
  const DPOINT3D* last = vol->imgPos ? &vol->imgPos[vol->D() - 1] : nullptr;
  return VA_NiftiSaveVol(CString::fromUtf8(g_dir + "/" + name), v.data(), 64, vol->Dim(), vol->Spc(), vol->orient,
                         vol->imgPos, last, MODALITY_MR, nullptr, true);
}

// The index of the largest voxel of time point 0.
std::array<double, 3> peak(const FRAME* f) {
  std::array<double, 3> best{0, 0, 0};
  double top = -1;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) {
        const double v = twk::voxelValue(f, x, y, z, 0);
        if (v != VOID_VALUE && v > top) {
          top = v;
          best = {double(x), double(y), double(z)};
        }
      }
  return best;
}

TEST_F(Geometry, MarkersKeepTheirWorldPositionInSavedNifti) {
  // An oblique source with a single bright marker.
  const DIM3D dims{11, 9, 7, 1};
  CVol vol;
  vol.frame = VA_VolCreateUniform(FRM_REAL, dims, 0.0);
  vol.spc = SPC{1.0, 1.0, 2.0};
  const double c = std::cos(0.3), s = std::sin(0.3);
  const double orient[6] = {c, s, 0, -s, c, 0};
  vol.SetOrientation(orient);
  const DPOINT3D start{-20, 15, 40};
  vol.SetImagePositions(&start);
  const std::array<double, 3> marker{3, 6, 2};
  twk::setVoxelValue(vol.frame, 3, 6, 2, 0, 1000);
  ASSERT_TRUE(saveNifti(&vol, "marker_src.nii"));

  VA_ROT rot;
  rot.axis[0] = 2;
  rot.angle[0] = 90;
  rot.axis[1] = 3;
  rot.angle[1] = 180;
  CVol* ortho = vol.OrthoRotate(&rot, true);
  ASSERT_TRUE(ortho);
  ASSERT_TRUE(saveNifti(ortho, "marker_ortho.nii"));
  const std::array<double, 3> orthoPeak = peak(ortho->frame);
  delete ortho;

  const SPC iso{1, 1, 1};
  double m[16];
  FramePtr turned(VA_VolRotation(vol.frame, &vol.spc, nullptr, &iso, 25, -10, 40, false, false, VA_INTERP_NEAREST, false,
                                 50, m, true));
  ASSERT_TRUE(turned.get());
  CVol* free = VA_CloneResampled(&vol, FrameHandOff(turned), m, &iso, true);
  ASSERT_TRUE(free);
  ASSERT_TRUE(saveNifti(free, "marker_free.nii"));
  // Every target voxel lies in the patient where the matrix says it samples the source: the peak
  // voxel through the target's saved geometry and through the source's, both read by nibabel.
  const std::array<double, 3> q = peak(free->frame);
  std::array<double, 3> p;
  for (int r = 0; r < 3; ++r) p[size_t(r)] = m[4 * r] * q[0] + m[4 * r + 1] * q[1] + m[4 * r + 2] * q[2] + m[4 * r + 3];
  const std::vector<double> w = nibabelWorld(
      {{"marker_src.nii", marker}, {"marker_ortho.nii", orthoPeak}, {"marker_free.nii", q}, {"marker_src.nii", p}});
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(w[3 + size_t(k)], w[size_t(k)], 1e-6);  // the quarter turns keep the marker exactly
    EXPECT_NEAR(w[6 + size_t(k)], w[9 + size_t(k)], 1e-6);
    // Nearest neighbour: the sampled point is within half a voxel of the marker on every axis.
    EXPECT_LE(std::fabs(p[size_t(k)] - marker[size_t(k)]), 0.5 + 1e-9);
  }
  // The orientation of a rotation agrees with the geometry of its document.
  double o[6];
  DPOINT3D first;
  ASSERT_TRUE(VA_DicomOrientation_ChangeByRotation(&vol, 25, -10, 40, free->Dim(), &iso, o, &first));
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(o[k], free->orient[k], 1e-12);
  EXPECT_NEAR(first.x, free->imgPos[0].x, 1e-9);
  EXPECT_NEAR(first.z, free->imgPos[0].z, 1e-9);
  delete free;
}

TEST_F(Geometry, SpecifiedOrientationLettersMatchNibabelAxisCodes) {
  CVol vol;
  vol.frame = VA_VolCreateUniform(FRM_INT, DIM3D{4, 3, 5, 1}, 7.0);
  vol.spc = SPC{1, 2, 3};
  const wchar_t* cases[] = {L"APRLSI", L"SILRAP", L"ISRLPA", L"LRSIPA"};
  std::string py = "import nibabel as nib\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(vol.SetSpecifiedOrientation3AXIS(cases[i])) << CString(cases[i]).toUtf8();
    const std::string file = "letters" + std::to_string(i) + ".nii";
    ASSERT_TRUE(saveNifti(&vol, file));
    py += "print(''.join(nib.aff2axcodes(nib.load('" + file + "').affine)))\n";
  }
  std::istringstream codes(runPython(py));
  for (const wchar_t* letters : cases) {
    // Index x grows towards the right edge, y towards the bottom, z towards the last slice.
    const std::string want{char(letters[3]), char(letters[1]), char(letters[5])};
    std::string got;
    codes >> got;
    EXPECT_EQ(got, want) << CString(letters).toUtf8();
  }
  for (const wchar_t* bad : {L"SILRA", L"SIIRAP", L"SILRSI", L"SILRAX", L"SSLRAP"}) {
    EXPECT_FALSE(vol.SetSpecifiedOrientation3AXIS(bad)) << CString(bad).toUtf8();
    EXPECT_EQ(ui_.lastMessage(), CString(L"CVol::SetSpecifiedOrientation3AXIS : Orientation letters should be three "
                                         L"pairs of opposite directions"));
  }
}

TEST_F(Geometry, GridsOfIsotropicAndResolutionChanges) {
  // Make Isotropic on 0.5 x 0.5 x 3 mm: 0.5 mm and six times the slices.
  const DIM3D dims{20, 16, 8, 1};
  const SPC spc{0.5, 0.5, 3};
  const SPC iso{0.5, 0.5, 0.5};
  DIM3D grid;
  ASSERT_TRUE(VA_RotationGrid(&dims, &spc, &iso, 0, 0, 0, false, false, &grid, nullptr));
  EXPECT_EQ(grid.w, 20);
  EXPECT_EQ(grid.h, 16);
  EXPECT_EQ(grid.d, 48);
  // One slice turned about z stays one slice when asked.
  const DIM3D flat{20, 16, 1, 1};
  ASSERT_TRUE(VA_RotationGrid(&flat, &spc, &iso, 0, 0, 30, false, true, &grid, nullptr));
  EXPECT_EQ(grid.d, 1);

  CVol vol;
  vol.frame = VA_VolCreateUniform(FRM_INT, DIM3D{10, 10, 4, 3}, 42.0);
  vol.spc = SPC{1, 1, 3};
  const SPC half{0.5, 0.5, 1.5};
  CVol* fine = VA_VolChangeResolution(&vol, &half, VA_INTERP_LINEAR, true);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->W(), 20);
  EXPECT_EQ(fine->D(), 8);
  EXPECT_EQ(fine->T(), 3);
  // Same field of view: every voxel keeps the uniform value (the edge clamps, nothing falls outside).
  for (double v : values(fine->frame)) ASSERT_EQ(v, 42.0);
  delete fine;
  for (SPC bad : {SPC{0.0005, 1, 1}, SPC{1, -1, 1}, SPC{1, 1, std::nan("")}}) {
    EXPECT_EQ(VA_VolChangeResolution(&vol, &bad, VA_INTERP_LINEAR, true), nullptr);
    EXPECT_EQ(ui_.lastMessage(), CString(L"VA_VolChangeResolution : Invalid resolution is specified"));
  }
}

TEST_F(Geometry, PadGrowsEveryAxisAndKeepsTheVoxels) {
  const DIM3D dims{3, 2, 2, 2};
  std::vector<uint8_t> bytes(size_t(dims.w) * dims.h * dims.d * dims.t);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i + 1);
  for (int bpv : {8, 1}) {
    FramePtr f(VA_CreateVol(bytes.data(), bpv, dims.w, dims.h, dims.d, dims.t));
    for (bool endOnly : {false, true}) {
      DIM3D nd;
      FramePtr p(VA_VolumePad(f.get(), 2, 1, 3, endOnly, 0.0, &nd, true));
      ASSERT_TRUE(p.get());
      const int k = endOnly ? 1 : 2, ox = endOnly ? 0 : 2, oy = endOnly ? 0 : 1, oz = endOnly ? 0 : 3;
      EXPECT_EQ(nd.w, 3 + 2 * k);
      EXPECT_EQ(nd.h, 2 + 1 * k);
      EXPECT_EQ(nd.d, 2 + 3 * k);
      EXPECT_EQ(nd.t, 2);
      double sum = 0, want = 0;
      for (int t = 0; t < nd.t; ++t)
        for (int z = 0; z < nd.d; ++z)
          for (int y = 0; y < nd.h; ++y)
            for (int x = 0; x < nd.w; ++x) sum += twk::voxelValue(p.get(), x, y, z, t);
      for (int t = 0; t < dims.t; ++t)
        for (int z = 0; z < dims.d; ++z)
          for (int y = 0; y < dims.h; ++y)
            for (int x = 0; x < dims.w; ++x) {
              want += twk::voxelValue(f.get(), x, y, z, t);
              EXPECT_EQ(twk::voxelValue(p.get(), x + ox, y + oy, z + oz, t), twk::voxelValue(f.get(), x, y, z, t));
            }
      EXPECT_EQ(sum, want);  // the border holds only the pad value
    }
  }
  FramePtr f(VA_CreateVol(bytes.data(), 8, dims.w, dims.h, dims.d, dims.t));
  EXPECT_EQ(VA_VolumePad(f.get(), 1, -1, 0, false, 0.0, nullptr, true), nullptr);
  EXPECT_EQ(ui_.lastMessage(), CString(L"VA_VolumePad : Pad size must not be negative"));
}

TEST_F(Geometry, RoiBoundsOverAllTimes) {
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{8, 6, 5, 3}, 0.0));
  RECT3D box;
  ASSERT_TRUE(VA_RoiBoundRectAllTimes(roi.get(), &box));
  EXPECT_GT(box.x0, box.x1);  // empty
  twk::setRoiBit(roi.get(), 2, 4, 1, 0, true);
  twk::setRoiBit(roi.get(), 6, 1, 3, 2, true);
  ASSERT_TRUE(VA_RoiBoundRectAllTimes(roi.get(), &box));
  EXPECT_EQ(box.x0, 2);
  EXPECT_EQ(box.x1, 6);
  EXPECT_EQ(box.y0, 1);
  EXPECT_EQ(box.y1, 4);
  EXPECT_EQ(box.z0, 1);
  EXPECT_EQ(box.z1, 3);
  ASSERT_TRUE(VA_GetSingleBoundRect(roi.get(), &box));
  EXPECT_EQ(box.x1, 2);
  EXPECT_EQ(box.z1, 1);
}

TEST_F(Geometry, LandmarkFilesFromNumpySavetxt) {
  runPython("np.savetxt('marks.txt', np.array([[1, 2, 3], [4.5, 0, 0], [9, 7, 4]]))\n"
            "open('bad.txt', 'w').write('1 2 3\\n4 x 5\\n')\n"
            "open('outside.txt', 'w').write('# x y z\\n1 2 3\\n\\n10.6, 1, 1\\n')\n");
  FramePtr f(VA_VolCreateUniform(FRM_INT, DIM3D{10, 8, 5, 1}, 0.0));
  int n = 0;
  DPOINT3D* points = VA_LoadLandmarkFile(f.get(), CString::fromUtf8(g_dir + "/marks.txt"), &n, true);
  ASSERT_TRUE(points);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(points[1].x, 4.5);
  EXPECT_EQ(points[2].z, 4);
  pf_free(&points);
  const struct {
    const char* file;
    const wchar_t* message;
  } bad[] = {{"bad.txt", L" : Invalid landmark line 2"}, {"outside.txt", L" : Landmark 2 is outside the volume"}};
  for (const auto& b : bad) {
    const CString path = CString::fromUtf8(g_dir + "/" + b.file);
    EXPECT_EQ(VA_LoadLandmarkFile(f.get(), path, &n, true), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ui_.lastMessage(), L"VA_LoadLandmarkFile : " + path + b.message);
  }
}

// Simulates Esc: the second pump after the start (the first progress report) clears the work flag.
int pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  if (pumpsUntilEsc >= 0 && pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

// Esc stops the resampling wherever it runs: ITK's filters, and with undefined voxels the
// Gaussian and the scan lines over the defined voxels.
TEST_F(Geometry, EscStopsAResampleSilently) {
  const DIM3D dims{40, 40, 30, 3};
  FramePtr whole(smoothVolume(dims));
  FramePtr masked(withUndefined(dims, std::nan(""), [](int x, int y, int) { return x + y < 20; }));
  const SPC spc{1, 1, 1}, coarse{1.5, 1.5, 1.5};
  const struct {
    const char* name;
    const FRAME* frame;
    bool gaussian;
  } cases[] = {{"whole", whole.get(), true}, {"masked", masked.get(), true}, {"masked", masked.get(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " gaussian " << c.gaussian);
    MSGBLOCK block;
    block.showMessage = escAfterPumps;
    PR_InitFrameFunctions(&block);
    pumpsUntilEsc = 1;
    FramePtr out(VA_VolRotation(c.frame, &spc, nullptr, &coarse, 10, 10, 10, false, false, VA_INTERP_LINEAR, c.gaussian,
                                50, nullptr, true));
    pumpsUntilEsc = -1;
    MSGBLOCK none;
    PR_InitFrameFunctions(&none);
    EXPECT_EQ(out.get(), nullptr);
    EXPECT_TRUE(ui_.messages.empty());
  }
}

}  // namespace

TEST_F(Geometry, LineGuideShiftAndSectorTurnInPlace) {
  auto fill = [](CVol& vol, DIM3D d) {
    vol.frame = PR_FrameCreate(FRM_INT, 16, d, true);
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) twk::setVoxelValue(vol.frame, x, y, z, 0, 1 + x + 20 * y + 400 * z);
  };
  const DIM3D d{14, 10, 5, 1};
  auto source = [](int x, int y, int z) { return 1.0 + x + 20 * y + 400 * z; };
  auto inside = [&](int x, int y, int z) { return x >= 0 && y >= 0 && z >= 0 && x < d.w && y < d.h && z < d.d; };
  {
    CVol vol;
    fill(vol, d);
    const FRAME* frame = vol.frame;
    const uint8_t* data = frame->data;
    const DPOINT3D vector[2] = {{3, 3, 1}, {5, 2, 2}};  // (2, -1, 1)
    ASSERT_TRUE(vol.ShiftUsingVector(nullptr, vector, VA_INTERP_NEAREST));
    EXPECT_EQ(vol.frame, frame);
    EXPECT_NE(vol.frame->data, data);  // new voxels swapped into the same frame
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x)
          ASSERT_EQ(twk::voxelValue(vol.frame, x, y, z, 0),
                    inside(x - 2, y + 1, z - 1) ? source(x - 2, y + 1, z - 1) : 0.0) << x << y << z;
    const DPOINT3D none[2] = {{1, 1, 1}, {1, 1, 1}};
    EXPECT_FALSE(vol.ShiftUsingVector(nullptr, none, VA_INTERP_NEAREST));
    EXPECT_EQ(ui_.lastMessage(), CString(L"CVol::ShiftUsingVector : Shift vector is zero"));
  }
  {
    // A quarter turn about z in millimetres on voxels twice as tall as wide: the arm of 4 voxels
    // along x (4 mm) turns onto the arm of 2 voxels along y (4 mm). The voxel dx, dy from the apex
    // comes from (2 dy, -dx / 2), which is a voxel centre for even dx.
    CVol vol;
    fill(vol, d);
    vol.spc = SPC{1, 2, 1};
    const DPOINT3D sector[3] = {{10, 4, 2}, {6, 4, 2}, {6, 6, 2}};
    ASSERT_TRUE(vol.RotateUsingSector(nullptr, sector, VA_INTERP_NEAREST));
    int checked = 0;
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; x += 1) {
          const int dx = x - 6, dy = y - 4;
          if (dx % 2 != 0) continue;
          const int sx = 6 + 2 * dy, sy = 4 - dx / 2;
          ASSERT_EQ(twk::voxelValue(vol.frame, x, y, z, 0), inside(sx, sy, z) ? source(sx, sy, z) : 0.0)
              << x << " " << y << " " << z;
          ++checked;
        }
    EXPECT_GT(checked, 100);
    const struct {
      DPOINT3D p[3];
      const wchar_t* message;
    } refused[] = {
        {{{8, 4, 2}, {6, 4, 2}, {10, 4, 2}}, L"CVol::RotateUsingSector : Rotation is not specified"},
        {{{8, 4, 2}, {6, 4, 2}, {2, 4, 2}}, L"CVol::RotateUsingSector : Sector arms should not lie on one line"},
        {{{6, 4, 2}, {6, 4, 2}, {2, 4, 2}}, L"CVol::RotateUsingSector : Sector arms should not be empty"},
    };
    for (const auto& r : refused) {
      EXPECT_FALSE(vol.RotateUsingSector(nullptr, r.p, VA_INTERP_NEAREST));
      EXPECT_EQ(ui_.lastMessage(), CString(r.message));
    }
  }
}

// The record of axes 1, 2, 3 with the converted view angles turns a volume exactly as the view
// shows it: for every quarter-turn triple, the rotated volume's own view has the patient
// directions of the source seen through the angles, and the record (3, 2, 1) with (-c', b', -a')
// brings it back. A sagittal-stored volume turned by the converted angles VA_RotateToSpecifiedOrient
// gives for the axial plane is axial ("AX R>L A>P"); with the view's angles taken as they are it
// would not be (the record turns in its own order).
TEST_F(Geometry, ViewAnglesConvertToTheRecordThatTurnsAsTheViewShows) {
  const DIM3D dims{5, 4, 3, 1};
  std::vector<uint16_t> v(size_t(dims.w) * dims.h * dims.d);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i);
  const double sagittal[6] = {0, 1, 0, 0, 0, -1}, oblique[6] = {0, 0, 1, 1, 0, 0};
  auto record = [](int a0, int a1, int a2, const double angles[3]) {
    VA_ROT r;
    r.axis[0] = a0, r.axis[1] = a1, r.axis[2] = a2;
    for (int k = 0; k < 3; ++k) r.angle[k] = angles[k];
    return r;
  };
  int differing = 0;
  for (const double* orient : {sagittal, oblique}) {
    CVol vol;
    vol.frame = VA_CreateVol(v.data(), 16, dims.w, dims.h, dims.d, dims.t);
    vol.spc = SPC{0.5, 0.7, 2.0};
    std::copy(orient, orient + 6, vol.orient);
    for (int i = 0; i < 64; ++i) {
      const double view[3] = {(i % 4) * 90.0, (i / 4 % 4) * 90.0, (i / 16) * 90.0};
      SCOPED_TRACE(testing::Message() << orient[1] << orient[2] << " : " << view[0] << " " << view[1] << " " << view[2]);
      VA_VOLPROJ proj;
      VA_InitVOLPROJ(&proj);
      std::copy(view, view + 3, proj.rotation);
      CString seen, own;
      ASSERT_TRUE(VA_VolGetProjText(&vol, &proj, &seen));
      double turns[3];
      ASSERT_TRUE(VA_ViewAnglesToOrthoRotation(view, turns));
      differing += turns[0] != view[0] || turns[1] != view[1] || turns[2] != view[2];
      const VA_ROT forward = record(1, 2, 3, turns);
      if (VA_RotIsIdentity(&forward)) {
        ASSERT_TRUE(VA_VolGetProjText(&vol, nullptr, &own));
        EXPECT_EQ(own, seen);
        continue;
      }
      std::unique_ptr<CVol> turned(vol.OrthoRotate(&forward, true));
      ASSERT_TRUE(turned);
      ASSERT_TRUE(VA_VolGetProjText(turned.get(), nullptr, &own));
      EXPECT_EQ(own, seen);
      const double backAngles[3] = {-turns[2], turns[1], -turns[0]};
      const VA_ROT back = record(3, 2, 1, backAngles);
      std::unique_ptr<CVol> restored(turned->OrthoRotate(&back, true));
      ASSERT_TRUE(restored);
      EXPECT_TRUE(PR_FramesHaveIdenticalData(restored->frame, vol.frame));
    }
    DPOINT3D angles{0, 0, 0};
    ASSERT_TRUE(VA_RotateToSpecifiedOrient(&vol, VA_PROJ_CONVENTION_RADIOLOGICAL, 1, &angles, false));
    const double view[3] = {angles.x, angles.y, angles.z};
    double turns[3];
    ASSERT_TRUE(VA_ViewAnglesToOrthoRotation(view, turns));
    std::unique_ptr<CVol> axial(vol.OrthoRotate(std::make_unique<VA_ROT>(record(1, 2, 3, turns)).get(), true));
    ASSERT_TRUE(axial);
    CString text;
    ASSERT_TRUE(VA_VolGetProjText(axial.get(), nullptr, &text));
    EXPECT_EQ(text, CString(L"AX R>L A>P"));
  }
  EXPECT_GT(differing, 0) << "the record's order differs from the view's";
  const double off[3] = {45, 0, 0};
  double turns[3];
  EXPECT_FALSE(VA_ViewAnglesToOrthoRotation(off, turns));
}
