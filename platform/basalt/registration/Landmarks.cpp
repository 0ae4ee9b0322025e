// Landmark fits (rigid by Kabsch, affine and polynomial by least squares), Gaussian radial basis
// function fields and the plane through landmarks, on Eigen.
#include "registration/Landmarks.h"

#include <Eigen/Dense>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "CString.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "registration/Transform.h"

namespace {

// Used only to turn the plane angles from radians into degrees.
constexpr double kPi = 3.14159265358979323846;

using Mat = Eigen::MatrixXd;
using Vec3 = Eigen::Vector3d;

// Shows the message under the given name only when show is set, and always returns false so that a
// caller can `return report(...)` in one step.
bool report(bool show, const wchar_t* name, const CString& text) {
  if (show) twk::showNamedError(name, text);
  return false;
}

// A null pointer, a non-finite component, or a zero or negative component all fail. Later code
// divides by these spacings.
bool validSpacing(const SPC* s) {
  return s && std::isfinite(s->x) && std::isfinite(s->y) && std::isfinite(s->z) && s->x > 0 && s->y > 0 && s->z > 0;
}

// Checks every coordinate of the first n points; with n of zero or less it returns true.
bool finitePoints(const DPOINT3D* p, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(p[i].x) || !std::isfinite(p[i].y) || !std::isfinite(p[i].z)) return false;
  return true;
}

// Voxel index times spacing gives millimetres: index (2,3,4) with spacing (0.5,0.5,2) becomes
// (1,1.5,8).
Vec3 mm(const DPOINT3D& p, const SPC& s) { return Vec3(p.x * s.x, p.y * s.y, p.z * s.z); }

// Least squares of design * x = rhs with columns scaled to unit norm (the monomials of voxel
// indices span many orders of magnitude); false when the design is rank deficient.
bool solveScaled(const Mat& design, const Mat& rhs, Mat* x) {
  // Each column's Euclidean norm becomes its scale factor.
  Eigen::VectorXd scale = design.colwise().norm().transpose();
  for (Eigen::Index j = 0; j < scale.size(); ++j)
    if (!(scale(j) > 0)) scale(j) = 1.0;
  // Dividing each column by its norm gives every column unit length, so the rank threshold
  // compares columns on one footing.
  const Mat scaled = design * scale.cwiseInverse().asDiagonal();
  Eigen::ColPivHouseholderQR<Mat> qr(scaled);
  qr.setThreshold(1e-10);
  // A pivot below 1e-10 relative to the largest counts as zero; any lost rank rejects the fit
  // instead of returning an arbitrary minimiser.
  if (qr.rank() < design.cols()) return false;
  *x = scale.cwiseInverse().asDiagonal() * qr.solve(rhs);
  // Solving with the scaled design gives y = S x, so multiplying by S^-1 recovers x. A non-finite
  // result is treated like a failed solve.
  return x->allFinite();
}

}  // namespace

// Fits a map from target voxel indices to source voxel indices and returns its ncoef coefficients
// in pf memory; the caller frees them with pf_free. errors1 gets each pair's forward residual in
// source millimetres, and errors2 gets the inverse residual in target millimetres (zero for
// polynomials). targetDims is only range-checked here.
double* VA_FindOptimalTransform(int type, int degree, const DPOINT3D* source, const DPOINT3D* target, int count,
                                const SPC* sourceSpc, const SPC* targetSpc, double* errors1, double* errors2,
                                double* rmse1, double* rmse2, bool show, const DIM3D* targetDims) {
  const wchar_t* name = L"VA_FindOptimalTransform";
  auto fail = [&](const CString& why) -> double* {
    report(show, name, why);
    return nullptr;
  };
  if (type != VA_TRANSFORM_RIGID && type != VA_TRANSFORM_AFFINE && type != VA_TRANSFORM_POLYNOMIAL)
    return fail(L"Unknown transform type");
  if (type == VA_TRANSFORM_POLYNOMIAL && VA_PolyTermCount(degree) == 0) return fail(L"Invalid polynomial degree");
  if (!source || !target || count < 0) return fail(L"No landmarks");
  if (!validSpacing(sourceSpc) || !validSpacing(targetSpc)) return fail(L"Invalid voxel size");
  if (targetDims && (targetDims->w < 1 || targetDims->h < 1 || targetDims->d < 1)) return fail(L"Invalid target grid");
  if (!finitePoints(source, count) || !finitePoints(target, count)) return fail(L"Invalid landmark position");
  // The fewest pairs that can determine the fit: 3 for rigid, 4 for affine, and one per monomial
  // term for a polynomial.
  const int needed = type == VA_TRANSFORM_RIGID ? 3 : type == VA_TRANSFORM_AFFINE ? 4 : VA_PolyTermCount(degree);
  if (count < needed) return fail(FmtStr(L"At least %d landmark pairs are required", needed));
  const SPC& ss = *sourceSpc;
  const SPC& ts = *targetSpc;
  const int terms = type == VA_TRANSFORM_POLYNOMIAL ? VA_PolyTermCount(degree) : 4;
  const int ncoef = VA_TransformCoefficientCount(type, degree);
  // Starts zeroed, so entries 12 to 14 of a matrix stay 0. With c[15] set to 1, a rigid or affine
  // result reads as a row-major 4x4 homogeneous matrix.
  std::vector<double> c(size_t(ncoef), 0.0);

  if (type == VA_TRANSFORM_RIGID) {
    // Kabsch in millimetres: s = R t + T.
    Vec3 cs = Vec3::Zero(), ct = Vec3::Zero();
    for (int i = 0; i < count; ++i) cs += mm(source[i], ss), ct += mm(target[i], ts);
    cs /= count;
    ct /= count;
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    // Cross-covariance of the centred target and source positions in millimetres. Its SVD H = U S
    // V^T gives the best rotation R = V D U^T.
    for (int i = 0; i < count; ++i) h += (mm(target[i], ts) - ct) * (mm(source[i], ss) - cs).transpose();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Vec3 sv = svd.singularValues();
    // A second singular value that is negligible next to the first means the points are collinear
    // or coincident. The 1e-300 floor makes an all-zero H fail as well.
    if (!(sv(1) > 1e-9 * std::max(sv(0), 1e-300))) return fail(L"Landmarks are degenerate (all on one line)");
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // D flips the last axis when V U^T is a reflection, so R always has determinant +1.
    d(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1.0 : 1.0;
    const Eigen::Matrix3d r = svd.matrixV() * d * svd.matrixU().transpose();
    const Vec3 t = cs - r * ct;
    // Into voxel indices: M = Ssrc^-1 [R | T] Stgt.
    const double sv3[3] = {ss.x, ss.y, ss.z}, tv3[3] = {ts.x, ts.y, ts.z};
    for (int i = 0; i < 3; ++i) {
      // Target index to millimetres (times ts_j), rotate, then back to source index (divide by
      // ss_i). With R = I, ts.x = 1 and ss.x = 0.5 the coefficient is 2, so target index 10 maps
      // to source index 20.
      for (int j = 0; j < 3; ++j) c[size_t(4 * i + j)] = r(i, j) * tv3[j] / sv3[i];
      c[size_t(4 * i + 3)] = t(i) / sv3[i];
    }
    c[15] = 1.0;
  } else {
    // Each row holds the monomials of one target landmark's voxel index. The three columns of rhs
    // are the source x, y and z, all solved at once.
    Mat design(count, terms), rhs(count, 3);
    for (int i = 0; i < count; ++i) {
      const double p[3] = {target[i].x, target[i].y, target[i].z};
      for (int k = 0; k < terms; ++k) {
        int e[3];
        // Affine uses the degree-1 terms, so the four columns give one row of a 3x4 matrix.
        VA_PolyTermExponents(type == VA_TRANSFORM_POLYNOMIAL ? degree : 1, k, e);
        design(i, k) = std::pow(p[0], e[0]) * std::pow(p[1], e[1]) * std::pow(p[2], e[2]);
      }
      rhs(i, 0) = source[i].x, rhs(i, 1) = source[i].y, rhs(i, 2) = source[i].z;
    }
    Mat x;
    if (!solveScaled(design, rhs, &x))
      return fail(type == VA_TRANSFORM_AFFINE ? L"Landmarks are degenerate (all in one plane)"
                                              : L"Landmarks are degenerate for a polynomial of this degree");
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < terms; ++k) c[size_t(r * terms + k)] = x(k, r);
    if (type == VA_TRANSFORM_AFFINE) c[15] = 1.0;
  }

  // Errors of the transform and, for the matrices, of its inverse.
  double inverse[16];
  const bool matrix = type != VA_TRANSFORM_POLYNOMIAL;
  // The inverse is needed for the backward errors; a singular matrix aborts before anything is
  // allocated.
  if (matrix && !PR_MatxInverse(c.data(), inverse)) return fail(L"Invalid Transformation Matrix");
  double sum1 = 0, sum2 = 0;
  for (int i = 0; i < count; ++i) {
    const double t[3] = {target[i].x, target[i].y, target[i].z};
    double s[3];
    VA_TransformPoint(type, degree, c.data(), t, s);
    // Residual of the mapped target landmark against its source landmark, with each axis scaled by
    // the source spacing.
    const double e1 = std::hypot((s[0] - source[i].x) * ss.x, (s[1] - source[i].y) * ss.y, (s[2] - source[i].z) * ss.z);
    double e2 = 0.0;
    if (matrix) {
      const double q[3] = {source[i].x, source[i].y, source[i].z};
      double back[3];
      // The inverse matrix maps the source landmark back onto the target grid; the gap is measured
      // in target millimetres.
      VA_TransformPoint(VA_TRANSFORM_AFFINE, 1, inverse, q, back);
      e2 = std::hypot((back[0] - t[0]) * ts.x, (back[1] - t[1]) * ts.y, (back[2] - t[2]) * ts.z);
    }
    if (errors1) errors1[i] = e1;
    if (errors2) errors2[i] = e2;
    sum1 += e1 * e1;
    sum2 += e2 * e2;
  }
  // Root mean square over the pairs. Count is at least `needed` here, so the division is never by
  // zero.
  if (rmse1) *rmse1 = std::sqrt(sum1 / count);
  if (rmse2) *rmse2 = std::sqrt(sum2 / count);
  double* out = pf_duplicate(c.data(), ncoef);
  if (!out) return fail(L"Not enough memory");
  return out;
}

// Returns a field over the target grid in pf memory. Adding a voxel's entry to its target index
// gives its source index. The map is the affine part plus a Gaussian radial basis interpolation of
// the landmark residuals in source millimetres.
DPOINT3D* VA_PerformGaussRBF(double sigma, double lambda, bool affine, const DPOINT3D* source, const DPOINT3D* target,
                             int count, const DIM3D* sourceDims, const SPC* sourceSpc, const DIM3D* targetDims,
                             const SPC* targetSpc, VA_FLOWFIELDINFO* info, bool show) {
  const wchar_t* name = L"VA_PerformGaussRBF";
  auto fail = [&](const CString& why) -> DPOINT3D* {
    report(show, name, why);
    return nullptr;
  };
  if (!(sigma > 0) || !std::isfinite(sigma)) return fail(L"Sigma must be positive");
  if (!(lambda >= 0) || !std::isfinite(lambda)) return fail(L"Lambda must not be negative");
  if (!source || !target || count < 1) return fail(L"No landmarks");
  if (!finitePoints(source, count) || !finitePoints(target, count)) return fail(L"Invalid landmark position");
  if (!sourceDims || !targetDims || !validSpacing(sourceSpc) || !validSpacing(targetSpc) || targetDims->w < 1 ||
      targetDims->h < 1 || targetDims->d < 1)
    return fail(L"Invalid grid");
  const SPC& ss = *sourceSpc;
  const SPC& ts = *targetSpc;
  // The affine part (target index -> source index), or the identity between the grids' millimetres.
  double a[16] = {ts.x / ss.x, 0, 0, 0, 0, ts.y / ss.y, 0, 0, 0, 0, ts.z / ss.z, 0, 0, 0, 0, 1};
  if (affine) {
    double* fit = VA_FindOptimalTransform(VA_TRANSFORM_AFFINE, 1, source, target, count, sourceSpc, targetSpc, nullptr,
                                          nullptr, nullptr, nullptr, show, targetDims);
    // The fit has already shown its own message, so this returns without reporting a second one.
    if (!fit) return nullptr;
    std::copy(fit, fit + 16, a);
    pf_free(&fit);
  }
  // Residual displacements in source millimetres at the target landmarks (target millimetres).
  std::vector<Vec3> centres(static_cast<size_t>(count));
  Mat d(count, 3);
  for (int i = 0; i < count; ++i) {
    centres[size_t(i)] = mm(target[i], ts);
    const double t[3] = {target[i].x, target[i].y, target[i].z};
    double s[3];
    VA_TransformPoint(VA_TRANSFORM_AFFINE, 1, a, t, s);
    // What the affine part leaves unexplained at landmark i, in source millimetres; the basis
    // functions must reproduce this.
    d(i, 0) = (source[i].x - s[0]) * ss.x, d(i, 1) = (source[i].y - s[1]) * ss.y, d(i, 2) = (source[i].z - s[2]) * ss.z;
  }
  // Distances are in target millimetres, so sigma is too: sigma = 10 gives g = 0.005, and a centre
  // 10 mm away has weight exp(-0.5) ≈ 0.61.
  const double g = 1.0 / (2.0 * sigma * sigma);
  Mat k(count, count);
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < count; ++j)
      k(i, j) = std::exp(-g * (centres[size_t(i)] - centres[size_t(j)]).squaredNorm()) + (i == j ? lambda : 0.0);
  Eigen::FullPivLU<Mat> lu(k);
  lu.setThreshold(1e-12);
  // Coincident target landmarks give two identical rows; with lambda 0 the matrix is then
  // singular.
  if (!lu.isInvertible()) return fail(L"Landmarks are degenerate (two target landmarks coincide)");
  const Mat w = lu.solve(d);
  if (!w.allFinite()) return fail(L"Landmarks are degenerate (two target landmarks coincide)");
  const int64_t nx = targetDims->w, ny = targetDims->h, nz = targetDims->d;
  auto* field = static_cast<DPOINT3D*>(pf_malloc(nx * ny * nz * int64_t(sizeof(DPOINT3D))));
  if (!field) return fail(L"Not enough memory");
  // One task per (y, z) line at index z*ny + y. Each task writes only its own nx entries, so the
  // tasks never overlap.
  tbb::parallel_for(int64_t(0), ny * nz, [&](int64_t line) {
    const int64_t y = line % ny, z = line / ny;
    for (int64_t x = 0; x < nx; ++x) {
      const Vec3 p(double(x) * ts.x, double(y) * ts.y, double(z) * ts.z);
      Vec3 u = Vec3::Zero();
      // Each voxel sums all count kernels, so the cost grows as voxels times landmarks.
      for (int j = 0; j < count; ++j) u += std::exp(-g * (p - centres[size_t(j)]).squaredNorm()) * w.row(j).transpose();
      const double t[3] = {double(x), double(y), double(z)};
      double s[3];
      VA_TransformPoint(VA_TRANSFORM_AFFINE, 1, a, t, s);
      // Affine source index plus the basis offset converted to source voxels, minus the target
      // index.
      field[line * nx + x] = DPOINT3D{s[0] + u(0) / ss.x - t[0], s[1] + u(1) / ss.y - t[1], s[2] + u(2) / ss.z - t[2]};
    }
  });
  // Info is written only when the field was built.
  if (info) {
    info->sourceDim = *sourceDims;
    info->sourceSpc = ss;
    info->targetDim = *targetDims;
    info->targetSpc = ts;
  }
  return field;
}

// Fits the least-squares plane n·p + d = 0 through the points in their given units. The normal is
// the scatter matrix's eigenvector with the smallest eigenvalue, and error is the root mean square
// distance to the plane.
bool VA_CalculateOptimalPlane(const DPOINT3D* points, int count, double plane[4], double* error, bool show) {
  const wchar_t* name = L"VA_CalculateOptimalPlane";
  if (!points || !plane || count < 3) return report(show, name, L"At least 3 landmarks are required");
  if (!finitePoints(points, count)) return report(show, name, L"Invalid landmark position");
  Vec3 centre = Vec3::Zero();
  for (int i = 0; i < count; ++i) centre += Vec3(points[i].x, points[i].y, points[i].z);
  centre /= count;
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (int i = 0; i < count; ++i) {
    const Vec3 q = Vec3(points[i].x, points[i].y, points[i].z) - centre;
    scatter += q * q.transpose();
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(scatter);
  const Vec3 ev = eig.eigenvalues();  // ascending
  // A middle eigenvalue that is negligible next to the largest means the points lie on one line,
  // where no single plane fits.
  if (!(ev(1) > 1e-12 * std::max(ev(2), 1e-300))) return report(show, name, L"Landmarks are degenerate (all on one line)");
  Vec3 normal = eig.eigenvectors().col(0).normalized();
  // Points the normal to non-negative z so that the same points always give the same plane sign.
  if (normal(2) < 0) normal = -normal;
  plane[0] = normal(0), plane[1] = normal(1), plane[2] = normal(2);
  plane[3] = -normal.dot(centre);
  // The smallest eigenvalue is the sum of squared distances along the normal; clamping drops tiny
  // negative rounding before the square root.
  if (error) *error = std::sqrt(std::max(ev(0), 0.0) / count);
  return true;
}

// Gives, in degrees, the x then y turns that carry the z axis onto the plane normal. For n = (0,
// -0.5, 0.866): ax = asin(0.5) = 30° and ay = atan2(0, 0.866) = 0°.
bool VA_CalculateRotationByPlane(const double plane[4], double* angleX, double* angleY, bool show) {
  const wchar_t* name = L"VA_CalculateRotationByPlane";
  if (!plane || !angleX || !angleY) return report(show, name, L"No plane");
  Vec3 n(plane[0], plane[1], plane[2]);
  if (!n.allFinite() || !(n.norm() > 0)) return report(show, name, L"Invalid plane");
  n.normalize();
  // With nz not negative, ay stays within [-90°, 90°].
  if (n(2) < 0) n = -n;
  // The turned z axis is Ry(ay) Rx(ax) e_z = (sin ay cos ax, -sin ax, cos ay cos ax).
  const double ax = std::asin(std::clamp(-n(1), -1.0, 1.0));
  const double ay = std::atan2(n(0), n(2));
  *angleX = ax * 180.0 / kPi;
  *angleY = ay * 180.0 / kPi;
  return true;
}

// Samples the target-grid field at each target landmark by trilinear interpolation and compares
// target plus displacement with the source landmark in source millimetres. It writes a
// tab-separated table ending in mean, population SD and maximum. Any landmark off the grid aborts
// the report, and text is left untouched.
bool VA_FlowFieldLandmarkDeviation(const DPOINT3D* field, const DIM3D* targetDims, const SPC* sourceSpc,
                                   const DPOINT3D* source, const DPOINT3D* target, int count, CString* text,
                                   bool show) {
  const wchar_t* name = L"VA_FlowFieldLandmarkDeviation";
  if (!field || !targetDims || !text) return report(show, name, L"No flow field");
  if (!source || !target || count < 1) return report(show, name, L"No landmarks");
  if (!validSpacing(sourceSpc)) return report(show, name, L"Invalid voxel size");
  const int w = targetDims->w, h = targetDims->h, d = targetDims->d;
  if (w < 1 || h < 1 || d < 1) return report(show, name, L"Invalid target grid");
  if (!finitePoints(source, count) || !finitePoints(target, count)) return report(show, name, L"Invalid landmark position");
  auto at = [&](int x, int y, int z) -> const DPOINT3D& { return field[(int64_t(z) * h + y) * w + x]; };
  CString out = FmtStr(L"Landmark deviation of the flow field (mm): %d pairs\n", count);
  out += L"Pair\tTarget x\tTarget y\tTarget z\tMapped x\tMapped y\tMapped z\tSource x\tSource y\tSource z\tDeviation\n";
  std::vector<double> deviations(size_t(count), 0.0);
  for (int i = 0; i < count; ++i) {
    const DPOINT3D& p = target[i];
    const double c[3] = {p.x, p.y, p.z};
    const int n[3] = {w, h, d};
    int lo[3], hi[3];
    double f[3];
    for (int a = 0; a < 3; ++a) {
      // The grid covers each voxel's half-width, so coordinates run from -0.5 to n - 0.5.
      if (c[a] < -0.5 || c[a] > n[a] - 0.5)
        return report(show, name, FmtStr(L"Landmark %d lies outside the flow field's grid", i + 1));
      // Within half a voxel of the edge the edge voxel's displacement holds.
      const double v = std::clamp(c[a], 0.0, double(n[a] - 1));
      // Capping lo makes v = n - 1 give lo = hi = n - 1 with f = 0. For n = 4: c = 3.3 clamps to
      // that edge voxel, while c = 1.25 gives lo = 1, hi = 2 and f = 0.25.
      lo[a] = std::min(int(std::floor(v)), n[a] - 1);
      hi[a] = std::min(lo[a] + 1, n[a] - 1);
      f[a] = v - lo[a];
    }
    DPOINT3D u{0, 0, 0};
    // Bits 0, 1 and 2 of k choose the high or low x, y and z corner; the eight weights sum to 1.
    for (int k = 0; k < 8; ++k) {
      const int x = k & 1 ? hi[0] : lo[0], y = k & 2 ? hi[1] : lo[1], z = k & 4 ? hi[2] : lo[2];
      const double weight = (k & 1 ? f[0] : 1 - f[0]) * (k & 2 ? f[1] : 1 - f[1]) * (k & 4 ? f[2] : 1 - f[2]);
      const DPOINT3D& v = at(x, y, z);
      u.x += weight * v.x;
      u.y += weight * v.y;
      u.z += weight * v.z;
    }
    const DPOINT3D mapped{p.x + u.x, p.y + u.y, p.z + u.z};
    const DPOINT3D& q = source[i];
    const double dx = (mapped.x - q.x) * sourceSpc->x, dy = (mapped.y - q.y) * sourceSpc->y,
                 dz = (mapped.z - q.z) * sourceSpc->z;
    deviations[size_t(i)] = std::sqrt(dx * dx + dy * dy + dz * dz);
    out += FmtStr(L"%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", i + 1, p.x, p.y, p.z, mapped.x,
                  mapped.y, mapped.z, q.x, q.y, q.z, deviations[size_t(i)]);
  }
  double mean = 0, largest = 0;
  for (double v : deviations) {
    mean += v;
    largest = std::max(largest, v);
  }
  mean /= count;
  double spread = 0;
  for (double v : deviations) spread += (v - mean) * (v - mean);
  // The SD divides by count, not count - 1, so a single pair reports 0.
  out += FmtStr(L"Mean\t%.3f\tSD\t%.3f\tMax\t%.3f\n", mean, std::sqrt(spread / count), largest);
  *text = out;
  return true;
}
