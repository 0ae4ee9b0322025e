// Transforms, their files and the reslicers against independent references: scipy.ndimage's
// affine_transform and map_coordinates (orders 0 and 1) on the same target-to-source mapping,
// Eigen's inverse and determinant, bit-exact file round trips and damaged files.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "geometry/Geometry.h"
#include "geometry/GeometryTestKit.h"
#include "paths/FilePaths.h"
#include "registration/Reslice.h"
#include "registration/Transform.h"
#include "registration/TransformFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::geotest::readRaw;
using twk::geotest::runPython;
using twk::geotest::smoothVolume;
using twk::geotest::testDir;
using twk::geotest::values;
using twk::geotest::writeRaw;

// Every file a test writes or reads is named under the suite's test directory, so a loader opens
// exactly the path its writer used.
CString testPath(const std::string& name) { return CString::fromUtf8(testDir() + "/" + name); }

// A quadratic target-to-source map near the identity (degree 2, layout of Transform.h).
std::vector<double> quadraticCoefficients() {
  // Three rows of ten terms each, in the order the Python script below lists them: x, y, z, 1,
  // x*x, x*y, x*z, y*y, y*z, z*z.
  std::vector<double> c(30, 0.0);
  // Each row's first four entries are the x, y and z factors and the constant, so with the later
  // entries zero this is an ordinary affine row.
  const double affine[3][4] = {{0.97, 0.05, -0.02, 0.8}, {-0.04, 1.03, 0.03, -0.6}, {0.02, -0.01, 0.95, 0.4}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) c[10 * r + k] = affine[r][k];
  // These small entries bend the map away from the affine part. For example, c[4] and c[5] are row
  // 0's x*x and x*y factors, which the closed form in Poly3DCarriesTheCoefficientLayout checks.
  c[4] = 0.004, c[5] = -0.002, c[13] = 0.003, c[17] = -0.0025, c[26] = 0.006, c[28] = 0.001;
  return c;
}

// A constexpr character array with static storage can serve as the non-type template argument of
// ScriptedSuite.
constexpr char kRegistrationFolder[] = "registration_test";
using Registration = twk::geotest::ScriptedSuite<kRegistrationFolder>;

// Compares a resliced frame with scipy's result at every target voxel whose source point lies inside
// the source (scipy's constant mode and ours differ only in the half voxel beyond the last centre);
// voxels mapped well outside must hold the outside value.
void expectMatchesReference(const FRAME* out, const std::vector<double>& ref, const DIM3D& src, int order,
                            double outside, const std::function<void(const double*, double*)>& map) {
  // The flattened values run x fastest, then y, then z, which matches the index j built below.
  const std::vector<double> ours = values(out);
  int64_t inside = 0, outsideCount = 0, bad = 0;
  // The extent of the source along each axis. The voxel centres along an axis run from 0 to n-1.
  const int n[3] = {src.w, src.h, src.d};
  for (int z = 0; z < out->dim.d; ++z)
    for (int y = 0; y < out->dim.h; ++y)
      for (int x = 0; x < out->dim.w; ++x) {
        // The target voxel's index coordinates. The map turns them into source coordinates.
        const double t[3] = {double(x), double(y), double(z)};
        double p[3];
        map(t, p);
        // A voxel is compared only when it is strictly inside or far outside. A point in the band
        // between, such as p = -0.7 or p = n - 0.5, is neither and goes unchecked.
        bool in = true, far = false;
        for (int k = 0; k < 3; ++k) {
          in = in && p[k] >= 0 && p[k] <= n[k] - 1;
          // Far means more than one voxel beyond the grid on some axis. Any nearest or linear
          // sample there must be the outside value in both implementations.
          far = far || p[k] < -1 || p[k] > n[k];
          // Nearest neighbour: a point near a rounding tie may pick either voxel.
          if (order == 0) in = in && std::fabs(p[k] - std::floor(p[k]) - 0.5) > 1e-6;
        }
        // The same x-fastest index as values() and as the raw files written by numpy's tofile in C
        // order.
        const size_t j = (size_t(z) * out->dim.h + y) * out->dim.w + x;
        if (far) {
          ++outsideCount;
          if (ours[j] != outside) ++bad;
        } else if (in) {
          ++inside;
          // The test is written as a negated <= so that a NaN in either result counts as bad.
          if (!(std::fabs(ours[j] - ref[j]) <= 1e-9)) ++bad;
        }
      }
  // These guards keep the comparison from passing vacuously: enough inside voxels must be checked,
  // and at least one far voxel must be present.
  EXPECT_GT(inside, 200);
  EXPECT_GT(outsideCount, 0);
  EXPECT_EQ(bad, 0);
}

TEST_F(Registration, AffineAndPolynomialReslicesEqualScipy) {
  // The fields are width, height, depth and time points. The target below differs from the source
  // in every spatial extent.
  const DIM3D src{15, 13, 9, 1};
  FramePtr volume(smoothVolume(src));
  writeRaw("src.raw", values(volume.get()));
  const DIM3D target{17, 12, 10, 1};
  // Affine: rotation about z with a shear and a translation that pushes part of the grid outside.
  const double m[16] = {0.95, -0.2, 0.05, 2.3, 0.25, 0.9, 0.0, -1.7, 0.02, 0.03, 1.05, -0.8, 0, 0, 0, 1};
  const std::vector<double> quad = quadraticCoefficients();
  std::ostringstream py;
  // Seventeen significant digits let every double reach Python unchanged, so both sides apply the
  // same numbers.
  py.precision(17);
  // numpy holds the volume as depth, height, width, so axis 0 is z.
  py << "a = np.fromfile('src.raw').reshape(" << src.d << "," << src.h << "," << src.w << ")\n"
     << "M = np.array([";
  // The matrix is rewritten in scipy's z, y, x axis order: rows are taken from last to first and
  // the three linear columns are reversed, with the translation kept last. For example, scipy's
  // row 0 is {m[10], m[9], m[8], m[11]}.
  for (int r = 2; r >= 0; --r) py << "[" << m[4 * r + 2] << "," << m[4 * r + 1] << "," << m[4 * r] << "," << m[4 * r + 3] << "],";
  py << "])\nq = np.array([";
  for (double v : quad) py << v << ",";
  // The terms mirror the coefficient layout of quadraticCoefficients, so q reproduces the same
  // polynomial map.
  py << "]).reshape(3, 10)\n"
     << "z, y, x = np.mgrid[0:" << target.d << ", 0:" << target.h << ", 0:" << target.w << "].astype(float)\n"
     << "terms = [x, y, z, np.ones_like(x), x*x, x*y, x*z, y*y, y*z, z*z]\n"
     << "p = [sum(q[r, i] * terms[i] for i in range(10)) for r in range(3)]\n"
     << "for order in (0, 1):\n"
     << "  ndi.affine_transform(a, M[:, :3], offset=M[:, 3], output_shape=(" << target.d << "," << target.h << ","
     << target.w << "), order=order, mode='constant', cval=-7.0).tofile('aff%d.raw' % order)\n"
     << "  ndi.map_coordinates(a, [p[2], p[1], p[0]], order=order, mode='constant', cval=-7.0).tofile('quad%d.raw' % order)\n";
  runPython(py.str());
  // The number of target voxels, which is the length of each reference file.
  const size_t n = size_t(target.w) * target.h * target.d;
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    // Each reslice is checked against scipy only where expectMatchesReference's inside and far
    // rules apply, using the same point mapping.
    FramePtr affine(VA_ResliceAffine(m, volume.get(), &target, order, -7.0, true));
    ASSERT_TRUE(affine.get());
    expectMatchesReference(affine.get(), readRaw("aff" + std::to_string(order) + ".raw", n), src, order, -7.0,
                           [&](const double* t, double* s) { VA_TransformPoint(2, 1, m, t, s); });
    FramePtr poly(VA_ResliceTB(VA_TRANSFORM_POLYNOMIAL, 2, quad.data(), volume.get(), &target, order, -7.0, true));
    ASSERT_TRUE(poly.get());
    const auto quadMap = [&](const double* t, double* s) { VA_TransformPoint(3, 2, quad.data(), t, s); };
    expectMatchesReference(poly.get(), readRaw("quad" + std::to_string(order) + ".raw", n), src, order, -7.0, quadMap);
    // The Poly3D form of the same transform samples identically.
    Poly3D* p = VA_Poly3DCreate(VA_TRANSFORM_POLYNOMIAL, 2, quad.data());
    ASSERT_TRUE(p);
    FramePtr viaPoly(VA_ResliceTB(p, volume.get(), &target, order, -7.0, true));
    VA_Poly3DDelete(&p);
    ASSERT_TRUE(viaPoly.get());
    const std::vector<double> a = values(viaPoly.get()), b = values(poly.get());
    for (size_t j = 0; j < n; ++j) ASSERT_NEAR(a[j], b[j], 1e-9) << j;
  }
  // Successful reslicing must not have produced any user messages.
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(Registration, ScaleReslicesEqualScipyInTheNetworkLibrarysForm) {
  // In-plane scalings as the network library makes them: 64 x 48 to 40 x 80 (x shrinks by 1.6, y
  // grows by 1/0.6), both orders, against scipy at every voxel whose source point lies inside.
  const DIM3D src{64, 48, 3, 2};
  // One smooth time point is generated. The two-time-point source below holds it once and then
  // doubled, so a mix-up between time points would show.
  FramePtr volume(smoothVolume(DIM3D{64, 48, 3, 1}));
  FramePtr two(PR_FrameCreate(FRM_REAL, 0, src, true));
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
          twk::setVoxelValue(two.get(), x, y, z, t, twk::voxelValue(volume.get(), x, y, z, 0) * (t + 1));
  // The first function in this document that flattens every time point. It is needed because the
  // scaled frames have two.
  auto every = [](const FRAME* f) {  // every time point, x fastest
    std::vector<double> v;
    for (int t = 0; t < f->dim.t; ++t)
      for (int z = 0; z < f->dim.d; ++z)
        for (int y = 0; y < f->dim.h; ++y)
          for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, t));
    return v;
  };
  writeRaw("scale_src.raw", every(two.get()));
  const DIM3D target{40, 80, 3, 2};
  double m[16];
  // The factors are target-to-source per axis: x becomes 64/40 = 1.6 and y becomes 48/80 = 0.6,
  // with z left unchanged.
  VA_SetScaleTransform(m, 64.0 / 40, 48.0 / 80, 1.0);
  runPython("a = np.fromfile('scale_src.raw').reshape(2, 3, 48, 64)\n"
            "for order in (0, 1):\n"
            "  np.stack([ndi.affine_transform(a[t], [1.0, 0.6, 1.6], output_shape=(3, 80, 40), order=order,"
            " mode='constant', cval=0.0) for t in range(2)]).tofile('scale%d.raw' % order)\n");
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    FramePtr out(VA_ResliceAffine_EX(m, two.get(), nullptr, nullptr, &target, nullptr, order, false, 0, FRM_INVALID,
                                     true, 0.0, true));
    ASSERT_TRUE(out.get());
    EXPECT_EQ(out->type, FRM_REAL);
    const std::vector<double> ours = every(out.get());
    const std::vector<double> ref = readRaw("scale" + std::to_string(order) + ".raw", ours.size());
    int64_t compared = 0, bad = 0;
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 80; ++y)
          for (int x = 0; x < 40; ++x) {
            // Target rows whose source y lies past the last centre 47 are skipped. For example, y
            // = 79 maps to 47.4 and is skipped, while y = 78 maps to 46.8 and is compared. Along x
            // the largest value is 39 * 1.6 = 62.4 < 63, so every column is compared.
            if (y * 0.6 > 47) continue;  // the half voxel beyond the last centre
            const size_t j = ((size_t(t) * 3 + z) * 80 + y) * 40 + x;
            ++compared;
            if (!(std::fabs(ours[j] - ref[j]) <= 1e-9)) ++bad;
          }
    // Rows 0 to 78 are compared, so 79 * 40 * 3 * 2 = 18960 voxels.
    EXPECT_GT(compared, 18000);
    EXPECT_EQ(bad, 0);
  }
  // Labels keep their integer kind; forms the layer does not take are refused.
  FramePtr labels(PR_FrameCreate(FRM_INT, 8, DIM3D{8, 6, 1, 1}, true));
  const DIM3D wide{16, 12, 1, 1};
  double up[16];
  // A factor of 0.5 per in-plane axis grows the 8 x 6 labels to 16 x 12.
  VA_SetScaleTransform(up, 0.5, 0.5, 1.0);
  FramePtr grown(VA_ResliceAffine_EX(up, labels.get(), nullptr, nullptr, &wide, nullptr, 0, false, 0, FRM_INVALID, true,
                                     0.0, true));
  ASSERT_TRUE(grown.get());
  EXPECT_EQ(grown->type, FRM_INT);
  EXPECT_EQ(grown->bpv, 8);
  const SPC spacing{1, 1, 1};
  // The call is refused once a source spacing is given, and the refusal is reported as an
  // unsupported form.
  EXPECT_EQ(VA_ResliceAffine_EX(up, labels.get(), &spacing, nullptr, &wide, nullptr, 0, false, 0, FRM_INVALID, true, 0.0,
                                true),
            nullptr);
  EXPECT_EQ(ui_.lastMessage(), CString(L"VA_ResliceAffine_EX : Unsupported reslice form"));
  // An interpolation order of 3 is refused as well.
  EXPECT_EQ(VA_ResliceAffine_EX(up, labels.get(), nullptr, nullptr, &wide, nullptr, 3, false, 0, FRM_INVALID, true, 0.0,
                                true),
            nullptr);
}

TEST_F(Registration, FlowFieldResliceEqualsScipyAndKeepsIntegerKinds) {
  const DIM3D src{12, 11, 7, 2};
  FramePtr volume(smoothVolume(src));
  // An integer copy: results are rounded and the outside value 0 is used.
  FramePtr ints(PR_FrameCreate(FRM_INT, 16, src, false));
  for (int t = 0; t < src.t; ++t)
    for (int z = 0; z < src.d; ++z)
      for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) twk::setVoxelValue(ints.get(), x, y, z, t, twk::voxelValue(volume.get(), x, y, z, t));
  writeRaw("flowsrc.raw", values(volume.get()));
  const DIM3D target{10, 12, 8, 1};
  // One displacement per target voxel, stored x fastest.
  std::vector<DPOINT3D> field(size_t(target.w) * target.h * target.d);
  for (int z = 0; z < target.d; ++z)
    for (int y = 0; y < target.h; ++y)
      for (int x = 0; x < target.w; ++x)
        field[(size_t(z) * target.h + y) * target.w + x] = {1.3 + 0.4 * std::sin(0.7 * y), -0.6 + 0.05 * x * z,
                                                            0.3 * std::cos(0.5 * x) - 0.2};
  std::vector<double> coords;
  // The displacements are flattened to x, y, z triples, so in Python f[..., 0] is the x
  // displacement.
  for (const auto& v : field) coords.insert(coords.end(), {v.x, v.y, v.z});
  writeRaw("flow.raw", coords);
  runPython("a = np.fromfile('flowsrc.raw').reshape(" + std::to_string(src.d) + "," + std::to_string(src.h) + "," +
            std::to_string(src.w) + ")\nf = np.fromfile('flow.raw').reshape(" + std::to_string(target.d) + "," +
            std::to_string(target.h) + "," + std::to_string(target.w) +
            ", 3)\nz, y, x = np.mgrid[0:" + std::to_string(target.d) + ", 0:" + std::to_string(target.h) + ", 0:" +
            std::to_string(target.w) + "].astype(float)\nfor order in (0, 1):\n"
            "  ndi.map_coordinates(a, [z + f[..., 2], y + f[..., 1], x + f[..., 0]], order=order, mode='constant', "
            "cval=0.0).tofile('flow%d.raw' % order)\n");
  const size_t n = size_t(target.w) * target.h * target.d;
  const auto flowMap = [&](const double* t, double* s) {
    // The target coordinates passed in are whole numbers, so truncating them to size_t finds the
    // voxel's own displacement.
    const DPOINT3D& v = field[(size_t(t[2]) * target.h + size_t(t[1])) * target.w + size_t(t[0])];
    s[0] = t[0] + v.x, s[1] = t[1] + v.y, s[2] = t[2] + v.z;
  };
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    // A time point of -1 reslices every time point, which the dim.t of 2 confirms.
    FramePtr out(VA_ResliceByFlow(volume.get(), -1, field.data(), &target, order, 0.0, true));
    ASSERT_TRUE(out.get());
    EXPECT_EQ(out.get()->dim.t, 2);
    expectMatchesReference(out.get(), readRaw("flow" + std::to_string(order) + ".raw", n), src, order, 0.0, flowMap);
    // One time point alone gives that time point of the whole.
    FramePtr second(VA_ResliceByFlow(volume.get(), 1, field.data(), &target, order, 0.0, true));
    ASSERT_TRUE(second.get());
    EXPECT_EQ(second.get()->dim.t, 1);
    for (int z = 0; z < target.d; ++z)
      for (int x = 0; x < target.w; ++x)
        ASSERT_EQ(twk::voxelValue(second.get(), x, 5, z, 0), twk::voxelValue(out.get(), x, 5, z, 1));
    FramePtr integer(VA_ResliceByFlow(ints.get(), -1, field.data(), &target, order, 0.0, true));
    ASSERT_TRUE(integer.get());
    // The result keeps the 16-bit width of the integer source.
    EXPECT_EQ(integer.get()->bpv, 16);
    // The integer result is the real one rounded (the integer source was rounded too, which
    // moves a linear blend by less than one).
    const std::vector<double> real = values(out.get());
    const std::vector<double> got = values(integer.get());
    // Nearest-neighbour samples pick the same voxel, so they must equal exactly. A linear blend of
    // values each rounded by less than a half can differ from the rounded real blend by at most
    // one. For example, 3.4 and 3.6 blended at 0.5 give 3.5, which rounds to 4, while the rounded
    // sources 3 and 4 blend to 3.5.
    for (size_t j = 0; j < n; ++j) ASSERT_LE(std::fabs(got[j] - std::round(real[j])), order == 0 ? 0.0 : 1.0) << j;
  }
}

// The flow reslice samples exactly as the general resampler does through a point map: every voxel
// kind, both interpolations, the outside values, and flows that land on the edges of the source
// (the half-voxel borders and just inside or outside them, halves for rounding, NaN and infinities),
// and sources holding undefined voxels (the infinity, the void value, the 32-bit integer void).
TEST_F(Registration, FlowResliceIsTheResamplerSampleForSample) {
  const DIM3D src{7, 6, 5, 2}, target{9, 8, 4, 1};
  const int64_t n = int64_t(target.w) * target.h * target.d;
  // A fixed seed makes the field, and therefore any failure, reproducible.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> near(-1.5, 1.5);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<DPOINT3D> field(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Splits the flat index back into x, y, z, with x fastest.
    const int x = int(i % target.w), y = int(i / target.w % target.h), z = int(i / target.w / target.h);
    // Offsets that put the sample at chosen source coordinates along one axis, the others random.
    DPOINT3D v{near(rng), near(rng), near(rng)};
    // pick cycles through 17 cases as i advances. Cases 0 to 12 choose an edge value, case 13
    // gives a zero flow, and cases 14 to 16 keep random offsets. The axis that gets the chosen
    // value changes every 17 voxels.
    const int pick = int(i % 17), axis = int(i / 17 % 3);
    const double size = axis == 0 ? src.w : axis == 1 ? src.h : src.d;
    // The half-voxel borders and the doubles just either side of them, the last and second-to-last
    // centres, rounding halves, NaN, both infinities and a huge finite value.
    const double edges[] = {-0.5, std::nextafter(-0.5, -1.0), std::nextafter(-0.5, 0.0), size - 0.5,
                            std::nextafter(size - 0.5, 0.0), size - 1.0, size - 1.5, 2.5, -0.25, nan, inf, -inf, 1e300};
    if (pick < 13)
      (axis == 0 ? v.x : axis == 1 ? v.y : v.z) = edges[pick] - (axis == 0 ? x : axis == 1 ? y : z);
    else if (pick == 13)
      v = {0.0, 0.0, 0.0};
    field[size_t(i)] = v;
  }
  FramePtr real(smoothVolume(src));
  // An infinity and a void value in the real source test how undefined voxels spread through
  // interpolation.
  twk::setVoxelValue(real.get(), 3, 2, 2, 0, inf);
  twk::setVoxelValue(real.get(), 4, 3, 1, 1, VOID_VALUE);
  std::vector<FramePtr> sources;
  sources.emplace_back(std::move(real));
  // Integer sources of 8, 16 and 32 bits, followed by a one-bit ROI frame, are filled below.
  for (int bpv : {8, 16, 32}) sources.emplace_back(PR_FrameCreate(FRM_INT, bpv, src, true));
  sources.emplace_back(PR_FrameCreate(FRM_ROI, 1, src, true));
  for (size_t s = 1; s < sources.size(); ++s)
    for (int t = 0; t < src.t; ++t)
      for (int z = 0; z < src.d; ++z)
        for (int y = 0; y < src.h; ++y)
          for (int x = 0; x < src.w; ++x) {
            // The factor widens the value range with the width: the 32-bit frame reaches 22 *
            // 150000 = 3300000.
            const double v = double((x * 37 + y * 11 + z * 5 + t * 3) % 23) * (s == 3 ? 150000.0 : s == 2 ? 2000.0 : 9.0);
            // The ROI frame holds only 0 or 1.
            twk::setVoxelValue(sources[s].get(), x, y, z, t, s == 4 ? double((x + y + z + t) % 3 == 0) : v);
          }
  // The 32-bit frame's void, sampled over the defined voxels as the real frame's NaN and void are.
  twk::setVoxelValue(sources[3].get(), 2, 3, 2, 0, double(VOID_INT_VALUE));
  VA_RESAMPLE_MAP map;
  // Target coordinates arrive as doubles, so llround recovers the voxel index used to look up its
  // displacement. The first argument is not used.
  map.point = [&](int, const double* t, double* s) {
    const DPOINT3D& v = field[(size_t(std::llround(t[2])) * target.h + size_t(std::llround(t[1]))) * target.w +
                              size_t(std::llround(t[0]))];
    s[0] = t[0] + v.x, s[1] = t[1] + v.y, s[2] = t[2] + v.z;
  };
  // Unit spacing on both grids makes the resampler's point map work in the same index coordinates
  // as the flow.
  const SPC unit{1.0, 1.0, 1.0};
  for (const FramePtr& source : sources)
    for (int order : {0, 1})
      for (double outside : {VA_RESAMPLE_DEFAULT_OUTSIDE, 0.0, -7.0, 1e60}) {
        SCOPED_TRACE(::testing::Message() << "type " << source->type << " bpv " << source->bpv << " order " << order
                                          << " outside " << outside);
        FramePtr got(VA_ResliceByFlow(source.get(), -1, field.data(), &target, order, outside, true));
        FramePtr want(VA_VolResampleMapped(source.get(), &unit, map, &target, &unit, order, false, 50, outside, true));
        ASSERT_TRUE(got && want);
        ASSERT_EQ(got->dim.t, src.t);
        // Equal line sizes are required before memcmp, so both results must have the same voxel
        // width.
        ASSERT_EQ(got->lineBytes, want->lineBytes);
        for (int t = 0; t < src.t; ++t)
          for (int z = 0; z < target.d; ++z)
            for (int y = 0; y < target.h; ++y)
              ASSERT_EQ(std::memcmp(twk::frameLine(got.get(), y, z, t), twk::frameLine(want.get(), y, z, t),
                                    size_t(got->lineBytes)),
                        0)
                  << "t " << t << " y " << y << " z " << z;
        // One time point alone is that time point of the whole.
        FramePtr one(VA_ResliceByFlow(source.get(), 1, field.data(), &target, order, outside, true));
        ASSERT_TRUE(one);
        ASSERT_EQ(one->dim.t, 1);
        for (int z = 0; z < target.d; ++z)
          for (int y = 0; y < target.h; ++y)
            ASSERT_EQ(std::memcmp(twk::frameLine(one.get(), y, z, 0), twk::frameLine(got.get(), y, z, 1),
                                  size_t(got->lineBytes)),
                      0);
      }
}

TEST_F(Registration, TransformFileWithTimePointsReslicesEachTimePointByItsOwnSet) {
  const DIM3D src{9, 8, 6, 3};
  FramePtr volume(smoothVolume(src));
  std::vector<double> sets;
  for (int t = 0; t < 3; ++t) {
    // One affine set per time point, each translated further as t grows, so a result drawn from
    // the wrong set would differ.
    const double m[16] = {1, 0, 0, 0.5 * t, 0, 1, 0, -0.3 * t, 0, 0, 1, 0.2 * t, 0, 0, 0, 1};
    sets.insert(sets.end(), m, m + 16);
  }
  const DIM3D target{9, 8, 6, 1};
  const SPC spc{1.0, 1.0, 1.0};
  // Three sets for three time points, each time point using its own set.
  FramePtr all(VA_ResliceTB_EX(2, 1, sets.data(), 3, volume.get(), &src, &spc, &target, &spc, 1, false, 50, 0.0, true));
  ASSERT_TRUE(all.get());
  for (int t = 0; t < 3; ++t) {
    // A shallow copy that views only time point t: its data points at that time point's first line
    // and dim.t is 1. It borrows the volume's memory, so the volume must outlive it.
    FRAME one = *volume.get();
    one.dim.t = 1;
    one.data = twk::frameLine(volume.get(), 0, 0, t);
    FramePtr single(VA_ResliceAffine(sets.data() + 16 * t, &one, &target, 1, 0.0, true));
    ASSERT_TRUE(single.get());
    for (int z = 0; z < target.d; ++z)
      for (int y = 0; y < target.h; ++y)
        for (int x = 0; x < target.w; ++x)
          ASSERT_EQ(twk::voxelValue(all.get(), x, y, z, t), twk::voxelValue(single.get(), x, y, z, 0));
  }
  // Three sets for a volume of two time points is refused.
  FRAME two = *volume.get();
  two.dim.t = 2;
  // The two-time-point view reuses the same data, but three sets no longer match it, so the call
  // returns null with one message.
  EXPECT_EQ(VA_ResliceTB_EX(2, 1, sets.data(), 3, &two, &src, &spc, &target, &spc, 1, false, 50, 0.0, true), nullptr);
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0], L"VA_ResliceTB : Transformation has unsuitable number of timepoints");
}

TEST_F(Registration, MatrixHelpersAgreeWithEigen) {
  using M = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;
  const double a[16] = {0.9, -0.3, 0.1, 4.0, 0.25, 1.1, -0.05, -2.0, -0.1, 0.2, 0.95, 7.5, 0, 0, 0, 1};
  const double b[16] = {1.2, 0.0, 0.3, -1.0, 0.1, 0.8, 0.0, 3.0, 0.0, -0.2, 1.0, 0.5, 0, 0, 0, 1};
  double product[16], inverse[16], det = 0;
  PR_MatxMultiplyMatx(a, b, product);
  EXPECT_LT((Eigen::Map<const M>(product) - Eigen::Map<const M>(a) * Eigen::Map<const M>(b)).norm(), 1e-14);
  ASSERT_TRUE(PR_MatxInverse(a, inverse));
  EXPECT_LT((Eigen::Map<const M>(inverse) * Eigen::Map<const M>(a) - M::Identity()).norm(), 1e-14);
  ASSERT_TRUE(PR_MatrixDeterminantByMinors(a, 4, &det));
  EXPECT_NEAR(det, Eigen::Map<const M>(a).determinant(), 1e-14);
  // In place, and refusals that leave the output alone.
  double c[16];
  std::copy(a, a + 16, c);
  // The output aliases the first input. The result must still equal the product computed into a
  // separate array.
  PR_MatxMultiplyMatx(c, b, c);
  EXPECT_EQ(std::vector<double>(c, c + 16), std::vector<double>(product, product + 16));
  // The second row is twice the first, so the determinant is zero.
  const double singular[16] = {1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Only the first entry is 42 and the rest are zero. Only that first entry is checked for being
  // left alone.
  double untouched[16] = {42};
  EXPECT_FALSE(PR_MatxInverse(singular, untouched));
  EXPECT_EQ(untouched[0], 42);
  // A singular matrix still has a determinant, which is exactly 0, so this call succeeds where the
  // inverse fails.
  EXPECT_TRUE(PR_MatrixDeterminantByMinors(singular, 4, &det));
  EXPECT_EQ(det, 0.0);
  const double nan[16] = {NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(PR_MatxInverse(nan, untouched));
  EXPECT_FALSE(PR_MatrixDeterminantByMinors(nan, 4, &det));
  // An order of 7 is refused. The array holds only 16 values.
  EXPECT_FALSE(PR_MatrixDeterminantByMinors(a, 7, &det));
}

TEST_F(Registration, Poly3DCarriesTheCoefficientLayout) {
  const std::vector<double> quad = quadraticCoefficients();
  Poly3D* p = VA_Poly3DCreate(VA_TRANSFORM_POLYNOMIAL, 2, quad.data());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->IsAffine());
  const double at[3] = {3.5, -2.0, 7.25};
  DPOINT3D in{at[0], at[1], at[2]}, out;
  // Calc and VA_TransformPoint must agree on the same coefficients to within 1e-12.
  p->Calc(&in, &out);
  double expected[3];
  VA_TransformPoint(3, 2, quad.data(), at, expected);
  EXPECT_NEAR(out.x, expected[0], 1e-12);
  EXPECT_NEAR(out.y, expected[1], 1e-12);
  EXPECT_NEAR(out.z, expected[2], 1e-12);
  // Closed form of the x row at that point.
  EXPECT_NEAR(expected[0], 0.97 * 3.5 + 0.05 * -2 - 0.02 * 7.25 + 0.8 + 0.004 * 3.5 * 3.5 - 0.002 * 3.5 * -2, 1e-12);
  int degree = 0;
  // A copy of the coefficients comes back in the same layout, with its degree. The caller frees it
  // with pf_free.
  double* back = VA_Poly3DCoefficients(p, false, &degree);
  ASSERT_TRUE(back);
  EXPECT_EQ(degree, 2);
  EXPECT_EQ(std::vector<double>(back, back + 30), quad);
  pf_free(&back);
  double linear[16];
  // A quadratic is not affine, so the call reports false. It still fills in the linear part: the
  // translation 0.8, the y factor of row 1 (1.03) and a final 1.
  EXPECT_FALSE(p->GetAffineKoff(linear));
  EXPECT_EQ(linear[3], 0.8);
  EXPECT_EQ(linear[5], 1.03);
  EXPECT_EQ(linear[15], 1.0);
  VA_Poly3DDelete(&p);
  // Deleting through the pointer's address also sets it to null.
  EXPECT_EQ(p, nullptr);

  const double m[16] = {1.1, 0.1, 0, 2, 0, 0.9, 0.2, -3, 0.05, 0, 1, 0.5, 0, 0, 0, 1};
  Poly3D* affine = VA_Poly3DCreate(VA_TRANSFORM_AFFINE, 0, m);
  ASSERT_TRUE(affine);
  double koff[16];
  EXPECT_TRUE(affine->GetAffineKoff(koff));
  EXPECT_EQ(std::vector<double>(koff, koff + 16), std::vector<double>(m, m + 16));
  VA_Poly3DDelete(&affine);
  // An infinite first coefficient is refused when the Poly3D is created.
  const double bad[16] = {INFINITY};
  EXPECT_EQ(VA_Poly3DCreate(VA_TRANSFORM_AFFINE, 0, bad), nullptr);
  EXPECT_EQ(VA_Poly3DCreate(VA_TRANSFORM_GAUSS_RBF, 0, m), nullptr);
  // A cubic in three variables has 20 terms per row, so three rows give 60. Degree 2 gives the 30
  // used above.
  EXPECT_EQ(VA_TransformCoefficientCount(3, 3), 60);
}

TEST_F(Registration, TransformFilesRoundTripBitExact) {
  // Values whose decimal forms are long: only an exact writer gives them back bit for bit.
  double m[16] = {0.1 + 0.2, 1.0 / 3.0, -2.0 / 7.0, 123.456789012345678, 1e-300, 0.9999999999999999, std::sqrt(2.0),
                  -0.0, 5e-324, -1.7976931348623157e308, 0.7, 3.14159, 0, 0, 0, 1};
  // The target grid has five time points, which the loader must report back.
  const DIM3D sd{128, 128, 40, 1}, td{256, 250, 100, 5};
  const SPC ss{0.9375, 0.9375, 3.3}, ts{0.5, 0.5, 1.0 / 3.0};
  const CString affinePath = testPath("a.vtf");
  ASSERT_TRUE(VTF_Save(affinePath, 2, &sd, &ss, &td, &ts, m, true));
  VA_VTFINFO info;
  double* back = VTF_Load(affinePath, &info, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::memcmp(back, m, sizeof m), 0);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.timePoints, 1);
  EXPECT_TRUE(info.hasTarget);
  EXPECT_EQ(std::memcmp(&info.sourceSpc, &ss, sizeof ss), 0);
  EXPECT_EQ(std::memcmp(&info.targetSpc, &ts, sizeof ts), 0);
  EXPECT_EQ(info.targetDim.t, 5);
  pf_free(&back);

  // A quadratic of three time points without a target grid.
  VA_VTFINFO poly;
  // A polynomial record without a target grid is saved through VTF_SaveEx, and hasTarget must come
  // back false.
  poly.type = 3;
  poly.degree = 2;
  poly.timePoints = 3;
  poly.sourceDim = sd;
  poly.sourceSpc = ss;
  std::vector<double> sets;
  for (int t = 0; t < 3; ++t)
    for (double v : quadraticCoefficients()) sets.push_back(v * (1 + t / 3.0));
  const CString polyPath = testPath("q.vtf");
  ASSERT_TRUE(VTF_SaveEx(polyPath, poly, sets.data(), true));
  back = VTF_Load(polyPath, &info, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::memcmp(back, sets.data(), sets.size() * sizeof(double)), 0);
  EXPECT_EQ(info.type, 3);
  EXPECT_EQ(info.degree, 2);
  EXPECT_EQ(info.timePoints, 3);
  EXPECT_FALSE(info.hasTarget);
  pf_free(&back);

  // Flow fields.
  const DIM3D fd{7, 5, 3, 1};
  std::vector<DPOINT3D> field(size_t(fd.w) * fd.h * fd.d);
  // The x parts are sevenths, the y parts square roots and the z parts tiny values, none of which
  // a short decimal form would keep exactly.
  for (size_t i = 0; i < field.size(); ++i) field[i] = {i / 7.0, -std::sqrt(double(i)), 1e-17 * double(i)};
  const CString flowPath = testPath("f.fff");
  ASSERT_TRUE(VA_SaveFlowField(flowPath, &sd, &ss, &fd, &ts, field.data(), true));
  VA_FLOWFIELDINFO fi;
  DPOINT3D* loaded = VA_LoadFlowField(flowPath, &fi, true);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::memcmp(loaded, field.data(), field.size() * sizeof(DPOINT3D)), 0);
  EXPECT_EQ(fi.sourceDim.w, 128);
  EXPECT_EQ(fi.targetDim.d, 3);
  EXPECT_EQ(std::memcmp(&fi.targetSpc, &ts, sizeof ts), 0);
  pf_free(&loaded);
  EXPECT_TRUE(ui_.messages.empty());
}

std::string fileBytes(const CString& path) {
  std::ifstream in(twk::pathToNative(path), std::ios::binary);
  // Reads the whole file as raw bytes.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void putBytes(const CString& path, const std::string& bytes) {
  // Overwrites the file with exactly these bytes. The stream is a temporary, so the file is closed
  // at the end of the statement.
  std::ofstream(twk::pathToNative(path), std::ios::binary) << bytes;
}

TEST_F(Registration, DamagedTransformFilesAreRefusedWithTheirCause) {
  const double m[16] = {1, 0, 0, 2, 0, 1, 0, 3, 0, 0, 1, 4, 0, 0, 0, 1};
  const DIM3D sd{10, 10, 5, 1};
  const SPC ss{1, 1, 2};
  const CString good = testPath("good.vtf");
  ASSERT_TRUE(VTF_Save(good, 2, &sd, &ss, nullptr, nullptr, m, true));
  const std::string text = fileBytes(good);
  // Replaces the first occurrence of a header fragment in the good file's text to build one
  // damaged variant.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* what;
    std::string bytes;
    const wchar_t* cause;
  } cases[] = {
      {"truncated mid-row", text.substr(0, text.size() - 20), L"truncated file"},
      {"without its end", text.substr(0, text.size() - 4), L"truncated file"},
      {"empty", "", L"not a transformation file"},
      {"another file", "P3\n2 2\n", L"not a transformation file"},
      {"newer version", replaced("transform 1", "transform 2"), L"unsupported version of the transformation file"},
      {"unknown kind", replaced("type 2", "type 7"), L"unknown transform type"},
      {"count of another kind", replaced("coefficients 16", "coefficients 30"),
       L"the number of coefficients does not match the transform type"},
      {"bad number", replaced("\n1 0 0 2\n", "\n1 0 x 2\n"), L"damaged coefficient line"},
      {"zero spacing", replaced("source 10 10 5 1 1 1 2", "source 10 10 5 1 1 0 2"), L"invalid source grid"},
      {"trailing text", text + "1 2 3\n", L"unexpected text after the end"},
      {"a hundred thousand time points declared", replaced("timepoints 1", "timepoints 100000"), L"truncated file"},
  };
  const CString bad = testPath("bad.vtf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    putBytes(bad, c.bytes);
    ui_.clear();
    VA_VTFINFO info;
    // A sentinel type shows that a failed load leaves the caller's record untouched.
    info.type = 99;
    EXPECT_EQ(VTF_Load(bad, &info, true), nullptr);
    EXPECT_EQ(info.type, 99);
    ASSERT_EQ(ui_.messages.size(), 1u);
    // Each refusal gives exactly one message: the loader name, the path and the cause.
    EXPECT_EQ(ui_.messages[0], L"VTF_Load : " + bad + L" : " + c.cause);
  }
  ui_.clear();
  // With a null record and the last argument false, a missing file gives null and no message.
  EXPECT_EQ(VTF_Load(testPath("absent.vtf"), nullptr, false), nullptr);
  EXPECT_TRUE(ui_.messages.empty());

  // Flow fields: truncated, grown, another magic, another version.
  const DIM3D fd{4, 3, 2, 1};
  std::vector<DPOINT3D> field(24, DPOINT3D{0.5, 0.25, -1});
  const CString flow = testPath("good.fff");
  ASSERT_TRUE(VA_SaveFlowField(flow, &sd, &ss, &fd, &ss, field.data(), true));
  const std::string bytes = fileBytes(flow);
  std::string otherVersion = bytes;
  // Byte 8 is changed to the value 2, which the loader reports as an unsupported version.
  otherVersion[8] = 2;
  std::string otherMagic = bytes;
  // Changing the first byte makes the loader report a file that is not a flow field.
  otherMagic[0] = 'X';
  struct BAD_FLOW {
    const char* what;
    std::string bytes;
    const wchar_t* cause;
  };
  std::vector<BAD_FLOW> flows = {
      {"truncated payload", bytes.substr(0, bytes.size() - 5), L"truncated file"},
      {"truncated header", bytes.substr(0, 30), L"truncated file"},
      {"grown", bytes + "x", L"the file size does not match its grid"},
      {"another magic", otherMagic, L"not a flow field file"},
      {"another version", otherVersion, L"unsupported version of the flow field file"},
  };
  // A header whose grid no file holds: 2^31 - 1 voxels a side (their product overflows 64 bits), and
  // a displacement of NaN.
  std::string huge = bytes;
  const int32_t side = INT32_MAX;
  // These three 32-bit sides go into the header. Their product, about 9.9e27, is larger than 2^64
  // (about 1.8e19). The load must still fail only as a truncated file.
  for (int k = 0; k < 3; ++k) std::memcpy(&huge[12 + 40 + 4 * k], &side, 4);
  std::string notFinite = bytes;
  const double nan = std::nan("");
  // The file's last eight bytes become a NaN, which the loader must reject as not finite.
  std::memcpy(&notFinite[notFinite.size() - 8], &nan, 8);
  flows.push_back({"a grid of 2^31 - 1 voxels a side", huge, L"truncated file"});
  flows.push_back({"a displacement of NaN", notFinite, L"a displacement is not a finite number"});
  const CString badFlow = testPath("bad.fff");
  for (const BAD_FLOW& c : flows) {
    SCOPED_TRACE(c.what);
    putBytes(badFlow, c.bytes);
    ui_.clear();
    VA_FLOWFIELDINFO info;
    EXPECT_EQ(VA_LoadFlowField(badFlow, &info, true), nullptr);
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0], L"VA_LoadFlowField : " + badFlow + L" : " + c.cause);
  }
}

TEST_F(Registration, SaveNamesAndConfirmation) {
  // A name without the extension is moved into the output folder with a .vtf extension. A name
  // that already ends in .VTF keeps its own path, and an empty name stays empty.
  EXPECT_EQ(VA_VTF_GetSaveName(L"scan.nii", L"/data/out"), CString(L"/data/out/scan.vtf"));
  EXPECT_EQ(VA_VTF_GetSaveName(L"/a/b/T.VTF", L"/data/out"), CString(L"/a/b/T.VTF"));
  EXPECT_EQ(VA_VTF_GetSaveName(L"", L"/data/out"), CString(L""));
  VA_VTFINFO info;
  info.sourceDim = DIM3D{64, 64, 20, 1};
  info.sourceSpc = SPC{1, 1, 3};
  const DIM3D same{64, 64, 20, 4}, other{64, 64, 21, 1};
  const SPC spc{1, 1, 3};
  // The same spatial grid and spacing are accepted without a question, even though the time-point
  // counts differ.
  EXPECT_TRUE(VTF_LoadConfirm(info, &same, &spc));
  EXPECT_TRUE(ui_.messages.empty());
  // Queued answers: the first question gets No and the second gets Yes, so the same mismatch is
  // first refused and then accepted.
  ui_.answerMessage(IDNO).answerMessage(IDYES);
  EXPECT_FALSE(VTF_LoadConfirm(info, &other, &spc));
  EXPECT_TRUE(VTF_LoadConfirm(info, &other, &spc));
  ASSERT_EQ(ui_.messages.size(), 2u);
  // The question names the mismatching grid.
  EXPECT_NE(ui_.messages[0].Find(L"64 x 64 x 21"), -1);
}

}  // namespace
