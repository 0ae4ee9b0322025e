// Transform kinds, their coefficient arrays and Poly3D objects, and the 4 x 4 matrix helpers.
#include "registration/Transform.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstring>

#include "TwkMem.h"

// The count of monomials of degree at most n in three variables is (n+3 choose 3); degree 2 gives
// 3*4*5/6 = 10, the four affine terms plus six quadratic ones. Degrees outside
// 1..VA_POLY_MAX_DEGREE give 0, which callers take as a rejection.
int VA_PolyTermCount(int degree) {
  if (degree < 1 || degree > VA_POLY_MAX_DEGREE) return 0;
  return (degree + 1) * (degree + 2) * (degree + 3) / 6;
}

bool VA_PolyTermExponents(int degree, int term, int exponents[3]) {
  if (term < 0 || term >= VA_PolyTermCount(degree)) return false;
  // Terms 0, 1 and 2 are x, y and z, each with exponent 1 on its own variable. Term 3 is the
  // constant, so all three comparisons are false and its exponents are 0 0 0.
  if (term < 4) {
    exponents[0] = term == 0, exponents[1] = term == 1, exponents[2] = term == 2;
    return true;
  }
  // Indices go on from 4. For each degree d, the exponent of x falls first and then that of y, and
  // z takes the rest. For degree 2 this gives 4 xx (2,0,0), 5 xy (1,1,0), 6 xz (1,0,1), 7 yy, 8 yz
  // and 9 zz.
  int i = 4;
  for (int d = 2; d <= degree; ++d)
    for (int ex = d; ex >= 0; --ex)
      for (int ey = d - ex; ey >= 0; --ey, ++i)
        if (i == term) {
          exponents[0] = ex, exponents[1] = ey, exponents[2] = d - ex - ey;
          return true;
        }
  return false;
}

const wchar_t* VA_GetTransformName(int type) {
  static const wchar_t* const names[] = {L"Rigid", L"Affine", L"Polynomial", L"GaussianRBF", L"TPS"};
  return type >= 1 && type <= 5 ? names[type - 1] : L"Unknown";
}

int VA_TransformCoefficientCount(int type, int degree) {
  // Rigid and affine transforms are kept as a full 4 x 4 matrix, so the degree does not matter for
  // them. A polynomial degree outside 1..5 gives 3 x 0 = 0.
  if (type == VA_TRANSFORM_RIGID || type == VA_TRANSFORM_AFFINE) return 16;
  if (type == VA_TRANSFORM_POLYNOMIAL) return 3 * VA_PolyTermCount(degree);
  return 0;
}

void VA_TransformPoint(int type, int degree, const double* c, const double target[3], double source[3]) {
  const double x = target[0], y = target[1], z = target[2];
  // Non-polynomial kinds are read as degree 1, so n = 4 and only the affine part is evaluated.
  if (type != VA_TRANSFORM_POLYNOMIAL) degree = 1;
  const int n = VA_PolyTermCount(degree);
  for (int r = 0; r < 3; ++r) {
    // Polynomial rows lie n coefficients apart and matrix rows 4 apart, so the matrix's last row
    // (0 0 0 1) is never read.
    const double* row = c + (type == VA_TRANSFORM_POLYNOMIAL ? r * n : 4 * r);
    double v = row[0] * x + row[1] * y + row[2] * z + row[3];
    // Terms past the first four use the exponents of the layout; for degree 2, term 5 adds row[5]
    // * x * y.
    for (int i = 4; i < n; ++i) {
      int e[3];
      VA_PolyTermExponents(degree, i, e);
      v += row[i] * std::pow(x, e[0]) * std::pow(y, e[1]) * std::pow(z, e[2]);
    }
    source[r] = v;
  }
}

namespace {

// Each stored term is a double coefficient followed by three int32 exponents: 8 + 12 = 20 bytes.
constexpr int kTermBytes = int(sizeof(double) + 3 * sizeof(int32_t));

}  // namespace

Poly3D* VA_Poly3DCreate(int type, int degree, const double* coefficients) {
  // A matrix becomes three degree-1 polynomials of 4 terms each, read with stride 4 from the 16
  // values, so the last matrix row is skipped.
  if (type == VA_TRANSFORM_RIGID || type == VA_TRANSFORM_AFFINE) degree = 1;
  else if (type != VA_TRANSFORM_POLYNOMIAL) return nullptr;
  const int n = VA_PolyTermCount(degree);
  if (!coefficients || n == 0) return nullptr;
  const int stride = (type == VA_TRANSFORM_POLYNOMIAL) ? n : 4;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < n; ++i)
      if (!std::isfinite(coefficients[r * stride + i])) return nullptr;
  // One block holds the Poly3D, three Polynom headers and 3 x n terms of 20 bytes; degree 2 needs
  // 30 terms, which is 600 bytes of terms.
  const int64_t size = int64_t(sizeof(Poly3D)) + 3 * int64_t(sizeof(Polynom)) + 3 * int64_t(n) * kTermBytes;
  auto* block = static_cast<uint8_t*>(pf_calloc(size));
  if (!block) return nullptr;
  // The object and its polynomials live inside the block, and the returned pointer is the block's
  // start.
  auto* poly = new (block) Poly3D;
  Polynom* polys = new (block + sizeof(Poly3D)) Polynom[3];
  uint8_t* terms = block + sizeof(Poly3D) + 3 * sizeof(Polynom);
  for (int r = 0; r < 3; ++r) {
    Polynom& p = polys[r];
    p.order = degree;
    p.numVars = 3;
    p.numTerms = n;
    p.termStride = kTermBytes;
    // Row r's terms begin r x n x 20 bytes into the term area.
    p.terms = reinterpret_cast<TERM*>(terms + int64_t(r) * n * kTermBytes);
    for (int i = 0; i < n; ++i) {
      uint8_t* t = reinterpret_cast<uint8_t*>(p.GetTerm(i));
      int32_t e[3];
      int ei[3];
      VA_PolyTermExponents(degree, i, ei);
      for (int k = 0; k < 3; ++k) e[k] = ei[k];
      // The 20-byte stride can leave a term's double unaligned, so the fields are copied with
      // memcpy rather than assigned.
      std::memcpy(t, &coefficients[r * stride + i], sizeof(double));
      std::memcpy(t + sizeof(double), e, sizeof e);
    }
  }
  poly->px = &polys[0];
  poly->py = &polys[1];
  poly->pz = &polys[2];
  return poly;
}

void VA_Poly3DDelete(Poly3D** transform) {
  if (transform) pf_free(transform);
}

double* VA_Poly3DCoefficients(const Poly3D* transform, bool affineMatrix, int* degree) {
  if (!transform || !transform->px || !transform->py || !transform->pz) return nullptr;
  const Polynom* rows[3] = {transform->px, transform->py, transform->pz};
  const int order = rows[0]->order;
  const int n = VA_PolyTermCount(order);
  if (n == 0 || rows[1]->order != order || rows[2]->order != order) return nullptr;
  // The 16-value matrix is given only when it is asked for and the order is 1; otherwise the
  // output uses the polynomial layout of 3 x n values.
  const bool matrix = affineMatrix && order == 1;
  auto* c = static_cast<double*>(pf_calloc(int64_t(sizeof(double)) * (matrix ? 16 : 3 * n)));
  if (!c) return nullptr;
  const int stride = matrix ? 4 : n;
  for (int r = 0; r < 3; ++r) {
    const Polynom* p = rows[r];
    if (p->numVars != 3) {
      pf_free(&c);
      return nullptr;
    }
    // Terms may stand in any order in a Poly3D: each is placed by its exponents.
    for (int i = 0; i < p->numTerms; ++i) {
      const int e[3] = {p->Exponent(i, 0), p->Exponent(i, 1), p->Exponent(i, 2)};
      int slot = -1;
      // Each term is placed in the slot whose layout exponents equal its own. A term whose
      // exponents are not in the layout for this order rejects the whole Poly3D.
      for (int j = 0; j < n && slot < 0; ++j) {
        int f[3];
        VA_PolyTermExponents(order, j, f);
        if (f[0] == e[0] && f[1] == e[1] && f[2] == e[2]) slot = j;
      }
      if (slot < 0) {
        pf_free(&c);
        return nullptr;
      }
      // The += adds up terms with the same exponents, and terms that are absent stay 0 from
      // pf_calloc.
      c[r * stride + slot] += p->Coefficient(i);
    }
  }
  // With stride 4 the three rows fill the top of the matrix; this sets the bottom row to 0 0 0 1.
  if (matrix) c[15] = 1.0;
  if (degree) *degree = order;
  return c;
}

void PR_MatxMultiplyMatx(const double a[16], const double b[16], double out[16]) {
  using M = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;
  // The product is evaluated into a temporary before out is written, which lets out be a or b.
  const M product = Eigen::Map<const M>(a) * Eigen::Map<const M>(b);
  Eigen::Map<M> result(out);
  result = product;
}

bool PR_MatxInverse(const double m[16], double out[16]) {
  using M = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;
  const Eigen::Map<const M> a(m);
  if (!a.allFinite()) return false;
  const Eigen::FullPivLU<M> lu(a);
  if (!lu.isInvertible()) return false;
  const M inverse = lu.inverse();
  // The inverse of a nearly singular matrix can overflow. out is written only after every check
  // passes, so it is unchanged on failure.
  if (!inverse.allFinite()) return false;
  Eigen::Map<M> result(out);
  result = inverse;
  return true;
}

namespace {

// This is a Laplace expansion along the first row of the submatrix formed by the rows from m
// onward and the listed columns. Each step moves down one row and drops column j, with alternating
// signs; [a b; c d] gives a*d - b*c. rest holds six columns, matching the cap of n at 6.
double determinantByMinors(const double* m, int n, int stride, const int* columns) {
  if (n == 1) return m[columns[0]];
  double sum = 0.0, sign = 1.0;
  int rest[6];
  for (int j = 0; j < n; ++j, sign = -sign) {
    for (int k = 0, r = 0; k < n; ++k)
      if (k != j) rest[r++] = columns[k];
    sum += sign * m[columns[j]] * determinantByMinors(m + stride, n - 1, stride, rest);
  }
  return sum;
}

}  // namespace

bool PR_MatrixDeterminantByMinors(const double* m, int n, double* determinant) {
  if (!m || !determinant || n < 1 || n > 6) return false;
  for (int i = 0; i < n * n; ++i)
    if (!std::isfinite(m[i])) return false;
  const int columns[6] = {0, 1, 2, 3, 4, 5};
  const double d = determinantByMinors(m, n, n, columns);
  // Finite entries can still give products that overflow.
  if (!std::isfinite(d)) return false;
  *determinant = d;
  return true;
}
