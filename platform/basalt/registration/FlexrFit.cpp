// FLEXR regularisation: a cubic B-spline velocity fitted to the weighted matches by least squares
// with a bending-energy term, solved by Eigen's conjugate gradient without forming the matrix and
// started from ITK's scattered-data B-spline approximation (Flexr.h, step 5).
#include <itkBSplineScatteredDataPointSetToImageFilter.h>
#include <itkImage.h>
#include <itkPointSet.h>
#include <itkVector.h>

#include <Eigen/Core>
#include <Eigen/IterativeLinearSolvers>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "itk/ItkImageViews.h"
#include "registration/FlexrCore.h"

namespace twk::flexr {

namespace {

// Centred cubic B-spline and its first two derivatives.
double bspline(double x, int derivative) {
  const double a = std::abs(x);
  if (a >= 2) return 0;
  const double s = x < 0 ? -1 : 1;
  if (a < 1) {
    if (derivative == 0) return 2.0 / 3 - a * a + 0.5 * a * a * a;
    if (derivative == 1) return s * (-2 * a + 1.5 * a * a);
    return -2 + 3 * a;
  }
  const double b = 2 - a;
  if (derivative == 0) return b * b * b / 6;
  if (derivative == 1) return -s * 0.5 * b * b;
  return b;
}

// The Gram matrix of one axis, integral over the domain [0, spans] (parametric units) of the
// derivative-th derivatives of basis k and l (basis k centred at k - 1), stored as bands -3..3.
struct Gram {
  int n = 1;
  std::vector<double> band;  // n x 7
  double at(int k, int off) const { return band[size_t(k * 7 + off + 3)]; }
};

Gram gramOf(int n, int spans, int derivative) {
  Gram g;
  g.n = n;
  g.band.assign(size_t(n) * 7, 0.0);
  if (n == 1) {
    g.band[3] = derivative == 0 ? 1.0 : 0.0;
    return g;
  }
  // Four-point Gauss-Legendre per unit interval is exact for the products (degree 6 at most).
  const double xg[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526};
  const double wg[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538};
  for (int i = 0; i < spans; ++i)
    for (int q = 0; q < 4; ++q) {
      const double u = i + 0.5 + 0.5 * xg[q], wq = 0.5 * wg[q];
      for (int k = i; k <= i + 3; ++k)
        for (int l = i; l <= i + 3; ++l)
          g.band[size_t(k * 7 + (l - k) + 3)] += wq * bspline(u - (k - 1), derivative) * bspline(u - (l - 1), derivative);
    }
  return g;
}

// One match's basis: the first control index of each axis and the weights.
struct Footprint {
  int64_t base = 0;
  float w[64];
  int taps = 0;
};

// y = G x along one axis of an n0 x n1 x n2 array (x fastest): out[o][p][i] = sum G(p, k) in[o][p + k][i],
// in parallel over the outer index.
template <class Scalar>
void applyAxis(const Gram& G, int axis, const int n[3], const Scalar* in, Scalar* out) {
  const int64_t inner = axis == 0 ? 1 : axis == 1 ? n[0] : int64_t(n[0]) * n[1];
  const int len = n[axis];
  const int64_t outer = int64_t(n[0]) * n[1] * n[2] / (inner * len);
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, outer, std::max<int64_t>(1, 4096 / (inner * len))),
                    [&](const tbb::blocked_range<int64_t>& r) {
                      for (int64_t o = r.begin(); o < r.end(); ++o) {
                        const Scalar* src = in + o * inner * len;
                        Scalar* dst = out + o * inner * len;
                        for (int p = 0; p < len; ++p) {
                          Scalar* d = dst + p * inner;
                          const int k0 = std::max(-3, -p), k1 = std::min(3, len - 1 - p);
                          if (inner == 1) {
                            double acc = 0;
                            for (int k = k0; k <= k1; ++k) acc += G.at(p, k) * double(src[p + k]);
                            *d = Scalar(acc);
                            continue;
                          }
                          std::fill(d, d + inner, Scalar(0));
                          for (int k = k0; k <= k1; ++k) {
                            const Scalar gk = Scalar(G.at(p, k));
                            const Scalar* sk = src + (p + k) * inner;
                            for (int64_t i = 0; i < inner; ++i) d[i] += gk * sk[i];
                          }
                        }
                      }
                    });
}

template <class Scalar>
struct FitOperator;

}  // namespace
}  // namespace twk::flexr

namespace Eigen::internal {
template <class Scalar>
struct traits<twk::flexr::FitOperator<Scalar>> : public traits<Eigen::SparseMatrix<Scalar>> {};
}  // namespace Eigen::internal

namespace twk::flexr {
namespace {

// The normal matrix (1 / W) sum w b b^T + lambda (bending + membrane) + a tiny ridge, applied
// without being formed.
template <class ScalarT>
struct FitOperator : public Eigen::EigenBase<FitOperator<ScalarT>> {
  using Scalar = ScalarT;
  using RealScalar = ScalarT;
  using StorageIndex = int;
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  enum { ColsAtCompileTime = Eigen::Dynamic, MaxColsAtCompileTime = Eigen::Dynamic, IsRowMajor = false };

  int n[3] = {1, 1, 1};
  int64_t size = 0;
  const std::vector<Footprint>* prints = nullptr;
  std::vector<std::vector<size_t>> colours[2];  // match blocks of four control layers, even and odd
  std::vector<Scalar> weights;  // normalised by their sum
  Gram g[3][3];                 // axis, derivative order
  double lambda = 0, membrane = 0, ridge = 0;

  Eigen::Index rows() const { return Eigen::Index(size); }
  Eigen::Index cols() const { return Eigen::Index(size); }

  template <class Rhs>
  Eigen::Product<FitOperator, Rhs, Eigen::AliasFreeProduct> operator*(const Eigen::MatrixBase<Rhs>& x) const {
    return Eigen::Product<FitOperator, Rhs, Eigen::AliasFreeProduct>(*this, x.derived());
  }

  void apply(const Scalar* x, Scalar* y) const {
    for (int64_t i = 0; i < size; ++i) y[i] = Scalar(ridge * double(x[i]));
    // Data term: blocks of matches whose footprints do not overlap every other block run in parallel.
    for (int colour = 0; colour < 2; ++colour) {
      const auto& blocks = colours[colour];
      tbb::parallel_for(size_t(0), blocks.size(), [&](size_t bi) {
        for (size_t k : blocks[bi]) {
          const Footprint& f = (*prints)[k];
          const double wk = weights[k];
          if (wk == 0) continue;
          double s = 0;
          int t = 0;
          forTaps(f, [&](int64_t idx) { s += f.w[t++] * double(x[idx]); });
          s *= wk;
          t = 0;
          forTaps(f, [&](int64_t idx) { y[idx] += Scalar(s * f.w[t++]); });
        }
      });
    }
    // Bending and membrane energies by Kronecker products of the axes' Gram matrices.
    const size_t count = static_cast<size_t>(size);
    std::vector<Scalar> X[3], t1(count), s0(count), s1(count), s2(count), out(count);
    for (int a = 0; a < 3; ++a) {
      X[a].resize(size_t(size));
      applyAxis(g[0][a], 0, n, x, X[a].data());
    }
    // XY(a, b) = Gy_b Gx_a x, collected into the sums that Gz_0, Gz_1 and Gz_2 take.
    auto addY = [&](int a, int b, std::vector<Scalar>& acc, double factor) {
      applyAxis(g[1][b], 1, n, X[a].data(), t1.data());
      for (int64_t i = 0; i < size; ++i) acc[size_t(i)] += Scalar(factor * double(t1[size_t(i)]));
    };
    std::fill(s0.begin(), s0.end(), Scalar(0));
    std::fill(s1.begin(), s1.end(), Scalar(0));
    std::fill(s2.begin(), s2.end(), Scalar(0));
    addY(2, 0, s0, 1);
    addY(0, 2, s0, 1);
    addY(1, 1, s0, 2);
    addY(1, 0, s0, membrane);
    addY(0, 1, s0, membrane);
    addY(1, 0, s1, 2);
    addY(0, 1, s1, 2);
    addY(0, 0, s1, membrane);
    addY(0, 0, s2, 1);
    for (int c = 0; c < 3; ++c) {
      const std::vector<Scalar>& s = c == 0 ? s0 : c == 1 ? s1 : s2;
      applyAxis(g[2][c], 2, n, s.data(), out.data());
      for (int64_t i = 0; i < size; ++i) y[i] += Scalar(lambda * double(out[size_t(i)]));
    }
  }

  // The diagonal (for the Jacobi preconditioner).
  Vector diagonal() const {
    Vector d(size);
    for (int64_t i = 0; i < size; ++i) {
      const int x = int(i % n[0]), y = int(i / n[0] % n[1]), z = int(i / (int64_t(n[0]) * n[1]));
      auto G = [&](int axis, int order, int p) { return g[axis][order].at(p, 0); };
      const double bend = G(0, 2, x) * G(1, 0, y) * G(2, 0, z) + G(0, 0, x) * G(1, 2, y) * G(2, 0, z) +
                          G(0, 0, x) * G(1, 0, y) * G(2, 2, z) +
                          2 * (G(0, 1, x) * G(1, 1, y) * G(2, 0, z) + G(0, 1, x) * G(1, 0, y) * G(2, 1, z) +
                               G(0, 0, x) * G(1, 1, y) * G(2, 1, z));
      const double memb = G(0, 1, x) * G(1, 0, y) * G(2, 0, z) + G(0, 0, x) * G(1, 1, y) * G(2, 0, z) +
                          G(0, 0, x) * G(1, 0, y) * G(2, 1, z);
      d[i] = Scalar(ridge + lambda * (bend + membrane * memb));
    }
    for (size_t k = 0; k < prints->size(); ++k) {
      const Footprint& f = (*prints)[k];
      int t = 0;
      forTaps(f, [&](int64_t idx) {
        d[idx] += Scalar(double(weights[k]) * f.w[t] * f.w[t]);
        ++t;
      });
    }
    return d;
  }

  template <class Fn>
  void forTaps(const Footprint& f, Fn&& fn) const {
    const int tz = n[2] == 1 ? 1 : 4, ty = n[1] == 1 ? 1 : 4, tx = n[0] == 1 ? 1 : 4;
    for (int c = 0; c < tz; ++c)
      for (int b = 0; b < ty; ++b) {
        const int64_t row = f.base + (int64_t(c) * n[1] + b) * n[0];
        for (int a = 0; a < tx; ++a) fn(row + a);
      }
  }
};

// The Jacobi preconditioner of a FitOperator.
template <class Scalar>
class JacobiPreconditioner {
 public:
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  JacobiPreconditioner() = default;
  template <class M>
  JacobiPreconditioner& analyzePattern(const M&) { return *this; }
  template <class M>
  JacobiPreconditioner& factorize(const M& m) { return compute(m); }
  template <class M>
  JacobiPreconditioner& compute(const M& m) {
    inverse_ = m.diagonal().cwiseInverse();
    return *this;
  }
  template <class Rhs>
  Vector solve(const Eigen::MatrixBase<Rhs>& b) const { return inverse_.cwiseProduct(b.derived()); }
  Eigen::ComputationInfo info() { return Eigen::Success; }

 private:
  Vector inverse_;
};

}  // namespace
}  // namespace twk::flexr

namespace Eigen::internal {
template <class Scalar, typename Rhs>
struct generic_product_impl<twk::flexr::FitOperator<Scalar>, Rhs, SparseShape, DenseShape, GemvProduct>
    : generic_product_impl_base<twk::flexr::FitOperator<Scalar>, Rhs,
                                generic_product_impl<twk::flexr::FitOperator<Scalar>, Rhs>> {
  template <typename Dest>
  static void scaleAndAddTo(Dest& dst, const twk::flexr::FitOperator<Scalar>& lhs, const Rhs& rhs, const Scalar& alpha) {
    const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> x = rhs;
    Eigen::Matrix<Scalar, Eigen::Dynamic, 1> y(x.size());
    lhs.apply(x.data(), y.data());
    dst += alpha * y;
  }
};
}  // namespace Eigen::internal

namespace twk::flexr {

namespace {

// ITK's scattered-data approximation of the matches as the start of the solver (3D grids only).
bool scatteredStart(const ControlGrid& grid, const std::vector<Match>& matches, std::vector<double>* start) {
  using VectorType = itk::Vector<float, 3>;
  using PointSetType = itk::PointSet<VectorType, 3>;
  using LatticeType = itk::Image<VectorType, 3>;
  using Filter = itk::BSplineScatteredDataPointSetToImageFilter<PointSetType, LatticeType>;
  try {
    twk::itkv::capThreads();
    auto points = PointSetType::New();
    auto weights = Filter::WeightsContainerType::New();
    itk::IdentifierType id = 0;
    for (const Match& m : matches) {
      if (!(m.weight > 0)) continue;
      PointSetType::PointType p;
      for (int a = 0; a < 3; ++a) {
        const double hi = grid.origin[a] + grid.spans[a] * grid.spacing[a];
        p[a] = std::clamp(m.p[a], grid.origin[a], hi - 1e-6 * grid.spacing[a]);
      }
      VectorType v;
      for (int a = 0; a < 3; ++a) v[a] = float(m.d[a]);
      points->SetPoint(id, p);
      points->SetPointData(id, v);
      weights->InsertElement(id, m.weight);
      ++id;
    }
    if (id == 0) return false;
    auto filter = Filter::New();
    // The filter sums a lattice per work unit over its share of the points, so that the sums
    // would depend on the number of processors; one work unit makes the start (and so the
    // registration) the same on any machine. The points are a few thousand matches.
    filter->SetNumberOfWorkUnits(1);
    Filter::PointType origin;
    Filter::SpacingType spacing;
    Filter::SizeType size;
    Filter::ArrayType controlPoints, order;
    for (int a = 0; a < 3; ++a) {
      origin[a] = grid.origin[a];
      spacing[a] = grid.spacing[a];
      size[a] = itk::SizeValueType(grid.spans[a] + 1);
      controlPoints[a] = unsigned(grid.n[a]);
      order[a] = 3;
    }
    filter->SetInput(points);
    filter->SetPointWeights(weights);
    filter->SetOrigin(origin);
    filter->SetSpacing(spacing);
    filter->SetSize(size);
    filter->SetSplineOrder(order);
    filter->SetNumberOfControlPoints(controlPoints);
    filter->SetNumberOfLevels(1);
    filter->SetGenerateOutputImage(false);
    filter->Update();
    const LatticeType* lattice = filter->GetPhiLattice();
    const auto latticeSize = lattice->GetLargestPossibleRegion().GetSize();
    for (int a = 0; a < 3; ++a)
      if (int(latticeSize[a]) != grid.n[a]) return false;
    const int64_t total = grid.count();
    start->assign(size_t(3 * total), 0.0);
    const VectorType* buffer = lattice->GetBufferPointer();
    for (int64_t i = 0; i < total; ++i)
      for (int c = 0; c < 3; ++c) (*start)[size_t(c * total + i)] = buffer[i][c];
    return true;
  } catch (const itk::ExceptionObject&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <class Scalar>
bool solve(FitOperator<Scalar>& op, const std::vector<Match>& matches, const std::vector<double>& start,
           double tolerance, ControlGrid* grid) {
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  const int64_t total = grid->count();
  bool ok[3] = {true, true, true};
  auto one = [&](int c) {
    Vector b = Vector::Zero(total), x0(total);
    for (size_t k = 0; k < matches.size(); ++k) {
      const double wk = op.weights[k];
      if (wk == 0) continue;
      const Footprint& f = (*op.prints)[k];
      int t = 0;
      op.forTaps(f, [&](int64_t idx) { b[idx] += Scalar(wk * matches[k].d[c] * f.w[t++]); });
    }
    for (int64_t i = 0; i < total; ++i) x0[i] = Scalar(start[size_t(c * total + i)]);
    Eigen::ConjugateGradient<FitOperator<Scalar>, Eigen::Lower | Eigen::Upper, JacobiPreconditioner<Scalar>> cg;
    cg.setMaxIterations(400);
    const double floor = sizeof(Scalar) == 4 ? 1e-5 : 1e-10;
    // The setting is the squared relative residual |r|^2 / |b|^2.
    cg.setTolerance(Scalar(tolerance > 0 ? std::max(std::sqrt(tolerance), floor) : floor));
    cg.compute(op);
    const Vector x = cg.solveWithGuess(b, x0);
    if (!x.allFinite()) {
      ok[c] = false;
      return;
    }
    for (int64_t i = 0; i < total; ++i) grid->coef[size_t(c * total + i)] = double(x[i]);
  };
  tbb::parallel_invoke([&] { one(0); }, [&] { one(1); }, [&] { one(2); });
  return ok[0] && ok[1] && ok[2];
}

template <class Scalar>
bool fitWith(const Settings& s, const std::vector<Match>& matches, const std::vector<Footprint>& prints, bool warm,
             ControlGrid* grid) {
  FitOperator<Scalar> op;
  for (int a = 0; a < 3; ++a) op.n[a] = grid->n[a];
  op.size = grid->count();
  op.prints = &prints;
  {
    // Footprints span four control layers of the slowest axis that has them.
    const int axis = grid->n[2] > 1 ? 2 : 1;
    const int64_t layer = axis == 2 ? int64_t(grid->n[0]) * grid->n[1] : grid->n[0];
    const int layers = grid->n[axis];
    std::vector<std::vector<size_t>> blocks(size_t(layers / 4 + 2));
    for (size_t k = 0; k < prints.size(); ++k) blocks[size_t(prints[k].base / layer % layers / 4)].push_back(k);
    for (size_t b = 0; b < blocks.size(); ++b)
      if (!blocks[b].empty()) op.colours[b % 2].push_back(std::move(blocks[b]));
  }
  for (int a = 0; a < 3; ++a)
    for (int d = 0; d < 3; ++d) op.g[a][d] = gramOf(grid->n[a], grid->spans[a], d);
  double wsum = 0;
  for (const Match& m : matches) wsum += m.weight;
  op.weights.resize(matches.size());
  for (size_t k = 0; k < matches.size(); ++k) op.weights[k] = Scalar(wsum > 0 ? matches[k].weight / wsum : 0.0);
  // The energies per control cell, so that the ratio means the same on every grid.
  double cells = 1;
  for (int a = 0; a < 3; ++a)
    if (grid->n[a] > 1) cells *= grid->spans[a];
  op.lambda = 1.0 / (s.regularization * cells);
  op.membrane = s.membrane;
  op.ridge = 1e-9 / cells;
  std::vector<double> start;
  // The first fit starts from the scattered-data approximation, a refit from the fit before.
  if (warm || grid->n[2] == 1 || !scatteredStart(*grid, matches, &start)) start = grid->coef;
  return solve(op, matches, start, s.tolerance, grid);
}

}  // namespace

bool fitVelocity(const Settings& s, const std::vector<Match>& input, double levelSpacing, ControlGrid* grid) {
  try {
    std::vector<Match> matches;
    for (const Match& m : input)
      if (m.weight > 0) matches.push_back(m);
    std::fill(grid->coef.begin(), grid->coef.end(), 0.0);
    if (matches.empty()) return true;
    auto footprints = [&](const std::vector<Match>& ms) {
      std::vector<Footprint> prints(ms.size());
      for (size_t k = 0; k < ms.size(); ++k) {
        int f[3];
        double w[3][4];
        for (int a = 0; a < 3; ++a) grid->basis(a, ms[k].p[a], &f[a], w[a]);
        Footprint& fp = prints[k];
        fp.base = (int64_t(f[2]) * grid->n[1] + f[1]) * grid->n[0] + f[0];
        const int tz = grid->n[2] == 1 ? 1 : 4, ty = grid->n[1] == 1 ? 1 : 4, tx = grid->n[0] == 1 ? 1 : 4;
        int t = 0;
        for (int c = 0; c < tz; ++c)
          for (int b = 0; b < ty; ++b)
            for (int a = 0; a < tx; ++a) fp.w[t++] = float(w[2][c] * w[1][b] * w[0][a]);
        fp.taps = t;
      }
      return prints;
    };
    auto run = [&](const std::vector<Match>& ms, bool warm) {
      const auto prints = footprints(ms);
      return s.doublePrecision ? fitWith<double>(s, ms, prints, warm, grid) : fitWith<float>(s, ms, prints, warm, grid);
    };
    if (!run(matches, false)) return false;
    // Matches far from the fit (three times the median distance and half a level voxel) are
    // dropped and the fit repeated once.
    std::vector<double> residual(matches.size());
    for (size_t k = 0; k < matches.size(); ++k) {
      double v[3];
      grid->at(matches[k].p[0], matches[k].p[1], matches[k].p[2], v);
      residual[k] = std::hypot(v[0] - matches[k].d[0], v[1] - matches[k].d[1], v[2] - matches[k].d[2]);
    }
    std::vector<double> sorted = residual;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double limit = std::max(3 * sorted[sorted.size() / 2], 0.5 * levelSpacing);
    std::vector<Match> kept;
    for (size_t k = 0; k < matches.size(); ++k)
      if (residual[k] <= limit) kept.push_back(matches[k]);
    if (kept.size() == matches.size() || kept.empty()) return true;
    return run(kept, true);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace twk::flexr
