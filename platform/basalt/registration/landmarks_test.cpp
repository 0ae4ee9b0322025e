// Landmark fits against closed forms and numpy.linalg.lstsq, Gaussian RBF fields, planes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TwkMem.h"
#include "geometry/Geometry.h"
#include "geometry/GeometryTestKit.h"
#include "registration/Landmarks.h"
#include "registration/Transform.h"

namespace {

using twk::geotest::runPython;
using twk::geotest::testDir;

// A known target-to-source affine map (voxel indices).
const double kAffine[16] = {1.05, 0.03, -0.02, 4.5, -0.04, 0.97, 0.06, -3.25, 0.01, -0.05, 1.1, 2.0, 0, 0, 0, 1};

std::vector<DPOINT3D> sixTargets() {
  return {{10, 12, 3}, {40, 15, 5}, {22, 44, 8}, {35, 38, 14}, {8, 30, 11}, {28, 6, 17}};
}

DPOINT3D apply(const double* m, int type, int degree, const DPOINT3D& p) {
  const double in[3] = {p.x, p.y, p.z};
  double out[3];
  VA_TransformPoint(type, degree, m, in, out);
  return {out[0], out[1], out[2]};
}

constexpr char kLandmarksFolder[] = "landmarks_test";
using Landmarks = twk::geotest::ScriptedSuite<kLandmarksFolder>;

// Source landmarks are made from the targets by kAffine itself, so each fit has an exact answer:
// the coefficients must come back to 1e-9 and both residuals must be essentially zero.
TEST_F(Landmarks, ExactPairsGiveTheirAffineAndRigidAndPolynomialTransforms) {
  // Source and target spacings differ on every axis, yet the affine fit still returns kAffine
  // unchanged, because the affine is expressed in voxel indices on both sides.
  const SPC ss{0.8, 0.8, 2.5}, ts{1.0, 1.2, 1.5};
  const std::vector<DPOINT3D> target = sixTargets();
  std::vector<DPOINT3D> source;
  // Calling apply with (2, 1) and the 16-entry affine maps each target voxel to a source voxel,
  // the same direction the fit is expected to return.
  for (const auto& p : target) source.push_back(apply(kAffine, 2, 1, p));
  // e1 and e2 are per-landmark outputs, so they are sized to the pair count; e1 is resized to 14
  // before the quadratic fit.
  std::vector<double> e1(6), e2(6);
  double r1 = -1, r2 = -1;
  // The returned coefficient array is allocated by the callee and is released with pf_free after
  // each fit.
  double* c = VA_FindOptimalTransform(2, 0, source.data(), target.data(), 6, &ss, &ts, e1.data(), e2.data(), &r1, &r2,
                                      true, nullptr);
  ASSERT_TRUE(c);
  // All 16 entries are compared, so the fitted matrix must also reproduce kAffine's last row of 0,
  // 0, 0, 1.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(c[i], kAffine[i], 1e-9) << i;
  EXPECT_LT(r1, 1e-9);
  EXPECT_LT(r2, 1e-9);
  pf_free(&c);

  // Rigid in millimetres: a rotation of 5, -3, 4 degrees and a shift, through anisotropic grids.
  double r[3][3];
  VA_RotationMatrix(5, -3, 4, r);
  const double shift[3] = {3, -2, 4};
  std::vector<DPOINT3D> rigidSource;
  // Each target voxel is scaled to millimetres by ts, rotated and shifted in millimetres, then
  // divided by ss to become a source voxel. The voxel-space matrix is therefore diag(1/ss) R
  // diag(ts), with translation shift/ss.
  for (const auto& p : target) {
    const double q[3] = {p.x * ts.x, p.y * ts.y, p.z * ts.z};
    double s[3];
    for (int i = 0; i < 3; ++i) s[i] = r[i][0] * q[0] + r[i][1] * q[1] + r[i][2] * q[2] + shift[i];
    rigidSource.push_back({s[0] / ss.x, s[1] / ss.y, s[2] / ss.z});
  }
  c = VA_FindOptimalTransform(1, 0, rigidSource.data(), target.data(), 6, &ss, &ts, e1.data(), e2.data(), &r1, &r2,
                              true, nullptr);
  ASSERT_TRUE(c);
  const double sv[3] = {ss.x, ss.y, ss.z}, tv[3] = {ts.x, ts.y, ts.z};
  for (int i = 0; i < 3; ++i) {
    // Worked example: c[0] = r[0][0] * 1.0 / 0.8 and c[4*2+2] = r[2][2] * 1.5 / 2.5, which are the
    // entries of the scaled rotation described above.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(c[4 * i + j], r[i][j] * tv[j] / sv[i], 1e-9);
    EXPECT_NEAR(c[4 * i + 3], shift[i] / sv[i], 1e-9);
  }
  EXPECT_LT(r1, 1e-9);
  pf_free(&c);

  // A quadratic from twelve landmarks in general position.
  std::vector<double> quad(30, 0.0);
  // The quadratic has 10 coefficients per output row. Its first four take the matching affine row
  // in the same order, and four of the remaining terms (indices 4, 15, 29, 22) are then made
  // nonzero so the fit cannot be a pure affine.
  for (int row = 0; row < 3; ++row)
    for (int k = 0; k < 4; ++k) quad[size_t(10 * row + k)] = kAffine[4 * row + k];
  quad[4] = 0.002, quad[15] = -0.003, quad[29] = 0.004, quad[22] = 0.001;
  // A fixed seed makes the 14 random landmarks reproducible. z is halved, so z stays in [0, 20).
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> at(0, 40);
  std::vector<DPOINT3D> qt, qs;
  // Fourteen pairs are used, above the minimum of 10 that the refusal test requires for degree 2.
  for (int i = 0; i < 14; ++i) {
    qt.push_back({at(rng), at(rng), at(rng) / 2});
    qs.push_back(apply(quad.data(), 3, 2, qt.back()));
  }
  e1.resize(14);
  // The second error buffer and the second residual are passed as null here, so the fit must
  // accept their absence.
  c = VA_FindOptimalTransform(3, 2, qs.data(), qt.data(), 14, &ss, &ts, e1.data(), nullptr, &r1, nullptr, true, nullptr);
  ASSERT_TRUE(c);
  for (int i = 0; i < 30; ++i) EXPECT_NEAR(c[i], quad[size_t(i)], 1e-8) << i;
  EXPECT_LT(r1, 1e-8);
  pf_free(&c);
  // None of the three fits may post a message.
  EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(Landmarks, NoisyPairsGiveNumpyLeastSquares) {
  const SPC spc{1, 1, 1};
  const std::vector<DPOINT3D> target = sixTargets();
  std::mt19937 rng(17);
  // Noise with a standard deviation of 0.5 voxel and a fixed seed means no affine can fit exactly,
  // but the least-squares answer is still fixed.
  std::normal_distribution<double> noise(0, 0.5);
  std::vector<DPOINT3D> source;
  for (const auto& p : target) {
    DPOINT3D s = apply(kAffine, 2, 1, p);
    source.push_back({s.x + noise(rng), s.y + noise(rng), s.z + noise(rng)});
  }
  std::ostringstream py;
  // Seventeen significant digits let numpy read back exactly the doubles used here.
  py.precision(17);
  py << "t = np.array([";
  // Each target row gets a trailing 1, so lstsq solves t x = s for a 4x3 x whose last row is the
  // translation. Transposing and ravelling x gives the row-major 3x4 layout of c's first 12
  // entries.
  for (const auto& p : target) py << "[" << p.x << "," << p.y << "," << p.z << ",1],";
  py << "])\ns = np.array([";
  for (const auto& p : source) py << "[" << p.x << "," << p.y << "," << p.z << "],";
  py << "])\nx = np.linalg.lstsq(t, s, rcond=None)[0]\nprint(' '.join(repr(v) for v in x.T.ravel()))\n";
  std::istringstream in(runPython(py.str()));
  std::vector<double> ref;
  for (double v; in >> v;) ref.push_back(v);
  ASSERT_EQ(ref.size(), 12u);
  double r1 = 0, r2 = 0;
  double* c = VA_FindOptimalTransform(2, 0, source.data(), target.data(), 6, &spc, &spc, nullptr, nullptr, &r1, &r2,
                                      true, nullptr);
  ASSERT_TRUE(c);
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(c[i], ref[size_t(i)], 1e-9) << i;
  // Because the noise cannot be absorbed, the residual must be clearly positive.
  EXPECT_GT(r1, 0.05);
  pf_free(&c);
}

TEST_F(Landmarks, TooFewOrDegenerateLandmarksAreRefused) {
  const SPC spc{1, 1, 1};
  const std::vector<DPOINT3D> line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {5, 5, 5}};
  const std::vector<DPOINT3D> flat = {{0, 0, 4}, {10, 0, 4}, {0, 10, 4}, {10, 10, 4}, {5, 3, 4}};
  const std::vector<DPOINT3D> six = sixTargets();
  // Each case gives a type, degree and pair count, and the same points serve as both source and
  // target, so only the count or the geometry can trigger the refusal.
  const struct {
    int type, degree, count;
    const std::vector<DPOINT3D>* points;
    const wchar_t* message;
  } cases[] = {
      {2, 0, 3, &six, L"At least 4 landmark pairs are required"},
      {1, 0, 2, &six, L"At least 3 landmark pairs are required"},
      {3, 2, 6, &six, L"At least 10 landmark pairs are required"},
      {2, 0, 5, &flat, L"Landmarks are degenerate (all in one plane)"},
      {1, 0, 5, &line, L"Landmarks are degenerate (all on one line)"},
      {5, 0, 6, &six, L"Unknown transform type"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.type << " " << k.count);
    // Clearing before each case makes exactly one message per refusal checkable.
    ui_.clear();
    EXPECT_EQ(VA_FindOptimalTransform(k.type, k.degree, k.points->data(), k.points->data(), k.count, &spc, &spc,
                                      nullptr, nullptr, nullptr, nullptr, true, nullptr),
              nullptr);
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0], CString(L"VA_FindOptimalTransform : ") + k.message);
  }
  // Two coinciding target landmarks leave the radial basis functions without a solution.
  const std::vector<DPOINT3D> twice = {{3, 3, 3}, {3, 3, 3}};
  const DIM3D dims{8, 8, 8, 1};
  ui_.clear();
  // Two identical target landmarks at (3, 3, 3) should make the RBF return null with a single
  // message.
  EXPECT_EQ(VA_PerformGaussRBF(20, 0, false, twice.data(), twice.data(), 2, &dims, &spc, &dims, &spc, nullptr, true),
            nullptr);
  EXPECT_EQ(ui_.messages.size(), 1u);
}

TEST_F(Landmarks, GaussianRbfWithoutRegularisationCarriesEveryLandmark) {
  const SPC ss{1.0, 1.0, 2.0}, ts{0.5, 0.5, 1.0};
  const DIM3D sd{30, 30, 12, 1}, td{48, 44, 20, 1};
  const std::vector<DPOINT3D> target = {{10, 12, 3}, {40, 15, 5}, {22, 30, 8}, {35, 38, 14}, {8, 30, 11}};
  std::vector<DPOINT3D> source;
  // The source is a smooth map of the target with scale 0.5, a small shear in x by y, and shifts.
  for (const auto& p : target) source.push_back({p.x * 0.5 + 1.5 - 0.02 * p.y, p.y * 0.5 - 0.7, p.z * 0.5 + 0.3});
  // The landmarks must be carried exactly both with and without the affine part, since the
  // regularisation is 0.
  for (bool affine : {false, true}) {
    SCOPED_TRACE(affine);
    VA_FLOWFIELDINFO info;
    DPOINT3D* field = VA_PerformGaussRBF(15.0, 0.0, affine, source.data(), target.data(), 5, &sd, &ss, &td, &ts, &info,
                                         true);
    ASSERT_TRUE(field);
    for (size_t i = 0; i < target.size(); ++i) {
      const auto& t = target[i];
      // The field is laid out z-major over the target grid. The targets have integer coordinates,
      // so each one falls on a voxel, and voxel index plus displacement must equal the source
      // landmark.
      const DPOINT3D& v = field[(size_t(t.z) * td.h + size_t(t.y)) * td.w + size_t(t.x)];
      EXPECT_NEAR(t.x + v.x, source[i].x, 1e-9);
      EXPECT_NEAR(t.y + v.y, source[i].y, 1e-9);
      EXPECT_NEAR(t.z + v.z, source[i].z, 1e-9);
    }
    // The info block records the grids and spacings it was given.
    EXPECT_EQ(info.targetDim.w, 48);
    EXPECT_EQ(info.sourceSpc.z, 2.0);
    pf_free(&field);
  }
}

TEST_F(Landmarks, PlaneAndItsRotationMakeTheLandmarksOneSlice) {
  // Points on the plane with normal n through (20, 30, 10), with a little spread off it.
  const double n[3] = {0.2, -0.3, 0.932737905308882};
  const double u[3] = {1, 0, -n[0] / n[2]}, w[3] = {0, 1, -n[1] / n[2]};
  std::vector<DPOINT3D> pts;
  const double off[6] = {0.1, -0.1, 0.05, -0.05, 0.0, 0.0};
  for (int i = 0; i < 6; ++i) {
    // a runs -15, -8, -1, 6, 13, 20, and b alternates -12, 3, -12, 3, -12, 3, so the points spread
    // across the plane rather than along one line.
    const double a = 7.0 * i - 15, b = 5.0 * ((i * 3) % 6) - 12;
    // Each point moves off the plane by off[i] along the unit normal, so its distance from the
    // true plane is |off[i]|.
    pts.push_back({20 + a * u[0] + b * w[0] + off[i] * n[0], 30 + a * u[1] + b * w[1] + off[i] * n[1],
                   10 + a * u[2] + b * w[2] + off[i] * n[2]});
  }
  double plane[4], error = -1;
  ASSERT_TRUE(VA_CalculateOptimalPlane(pts.data(), 6, plane, &error, true));
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // The normal is compared componentwise, so the fit must also return the same sign as n.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(plane[k], n[k] / len, 1e-2);
  // The error is the RMS distance from the fitted plane, no more than that from the true one.
  double sum = 0;
  for (const auto& p : pts) {
    // With a unit normal, plane[0..2]·p + plane[3] is the signed distance of p from the fitted
    // plane.
    const double dist = plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3];
    sum += dist * dist;
  }
  EXPECT_NEAR(error, std::sqrt(sum / 6), 1e-12);
  // The bound is the RMS of the off values. A least-squares plane cannot do worse than the true
  // plane.
  EXPECT_LE(error, std::sqrt((0.01 + 0.01 + 0.0025 + 0.0025) / 6) + 1e-12);
  double ax = 0, ay = 0;
  ASSERT_TRUE(VA_CalculateRotationByPlane(plane, &ax, &ay, true));
  double r[3][3];
  // The angles returned for the plane must turn the z axis onto the normal, so the third column of
  // the rotation equals plane[0..2].
  VA_RotationMatrix(ax, ay, 0, r);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[k][2], plane[k], 1e-12);
  const DPOINT3D collinear[3] = {{0, 0, 0}, {1, 2, 3}, {2, 4, 6}};
  // Three collinear points and a count of two are both refused, one message each, which gives the
  // total of 2 checked below.
  EXPECT_FALSE(VA_CalculateOptimalPlane(collinear, 3, plane, &error, true));
  EXPECT_FALSE(VA_CalculateOptimalPlane(collinear, 2, plane, &error, true));
  EXPECT_EQ(ui_.messages.size(), 2u);
}

// A field linear in the voxel position is carried exactly by the trilinear interpolation, so the
// deviation of a landmark is known in closed form: the source landmark's offset from A p + b in
// source millimetres. Landmarks outside the grid, and no landmarks, are refused with a message.
TEST_F(Landmarks, FlowFieldDeviationIsTheDistanceOfTheCarriedLandmarkFromItsPartner) {
  const DIM3D dims{12, 10, 6, 1};
  const SPC spc{1.5, 2.0, 4.0};
  // u(p) = M p + b (voxels), on every voxel of the grid.
  const double m[3][3] = {{0.02, -0.01, 0.03}, {0.015, 0.01, -0.02}, {0.0, 0.02, 0.05}};
  const double b[3] = {1.25, -0.5, 0.75};
  std::vector<DPOINT3D> field(size_t(dims.w) * dims.h * dims.d);
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) {
        const double p[3] = {double(x), double(y), double(z)};
        double u[3];
        for (int r = 0; r < 3; ++r) u[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + b[r];
        field[(size_t(z) * dims.h + y) * dims.w + x] = {u[0], u[1], u[2]};
      }
  // (0, 9, 5) sits on the last row and last slice of the 12x10x6 grid, so indices up to w-1, h-1
  // and d-1 count as inside.
  const std::vector<DPOINT3D> target = {{2.3, 4.7, 1.2}, {10.6, 0.2, 4.9}, {0.0, 9.0, 5.0}, {5.5, 5.5, 2.5}};
  // Source landmarks offset from the carried point by these voxel steps.
  const double offset[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, -0.5, 0.25}, {-2, 1, -1}};
  std::vector<DPOINT3D> source;
  std::vector<double> expected;
  for (size_t i = 0; i < target.size(); ++i) {
    const double p[3] = {target[i].x, target[i].y, target[i].z};
    double q[3];
    // Worked example for pair 4: the offset (-2, 1, -1) scaled by (1.5, 2, 4) gives (-3, 2, -4)
    // mm, a deviation of sqrt(29) ≈ 5.385. Pair 2 gives 1.5 and pair 3 gives sqrt(2).
    for (int r = 0; r < 3; ++r) q[r] = p[r] + m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + b[r] + offset[i][r];
    source.push_back({q[0], q[1], q[2]});
    expected.push_back(std::hypot(offset[i][0] * spc.x, offset[i][1] * spc.y, offset[i][2] * spc.z));
  }
  CString text;
  ASSERT_TRUE(VA_FlowFieldLandmarkDeviation(field.data(), &dims, &spc, source.data(), target.data(), 4, &text, true));
  std::istringstream lines(text.toUtf8());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Landmark deviation of the flow field (mm): 4 pairs");
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("Pair\tTarget x", 0), 0u) << line;
  double mean = 0, largest = 0;
  for (size_t i = 0; i < target.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    int number = 0;
    // After the pair number, each row holds ten values: 0-2 are the target, 3-5 the carried point,
    // and 9 the deviation in millimetres.
    double v[10];
    fields >> number;
    for (double& x : v) fields >> x;
    EXPECT_EQ(number, int(i) + 1);
    EXPECT_NEAR(v[0], target[i].x, 6e-4);
    EXPECT_NEAR(v[3], source[i].x - offset[i][0], 6e-4) << "the carried point";
    EXPECT_NEAR(v[4], source[i].y - offset[i][1], 6e-4);
    EXPECT_NEAR(v[5], source[i].z - offset[i][2], 6e-4);
    EXPECT_NEAR(v[9], expected[i], 6e-4) << i;
    // The expected summary is a mean of about 2.075 mm over the four pairs and a maximum of about
    // 5.385 mm.
    mean += expected[i] / 4;
    largest = std::max(largest, expected[i]);
  }
  ASSERT_TRUE(std::getline(lines, line));
  std::istringstream summary(line);
  std::string word;
  double value = 0;
  summary >> word >> value;
  EXPECT_EQ(word, "Mean");
  EXPECT_NEAR(value, mean, 6e-4);
  // The word and value between Mean and Max are read but not checked.
  summary >> word >> value >> word >> value;
  EXPECT_EQ(word, "Max");
  EXPECT_NEAR(value, largest, 6e-4);
  EXPECT_TRUE(ui_.messages.empty());

  const struct {
    DPOINT3D target;
    int count;
    const wchar_t* message;
  } refused[] = {{{12.0, 4.0, 2.0}, 1, L"Landmark 1 lies outside the flow field's grid"},
                 {{3.0, -0.6, 2.0}, 1, L"Landmark 1 lies outside the flow field's grid"},
                 {{3.0, 4.0, 2.0}, 0, L"No landmarks"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    ui_.clear();
    EXPECT_FALSE(VA_FlowFieldLandmarkDeviation(field.data(), &dims, &spc, source.data(), &r.target, r.count, &text, true));
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0], CString(L"VA_FlowFieldLandmarkDeviation : ") + r.message);
  }
}

}  // namespace
