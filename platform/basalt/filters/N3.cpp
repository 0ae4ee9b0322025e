// N3 bias-field correction: histogram sharpening of the log intensities and a least-squares
// cubic B-spline fit of the residual field on sampled voxels.
//
// The fit is a penalised least-squares fit over the whole control lattice, not the local
// (multilevel B-spline approximation) fit of a scattered-data filter: with knots 200 mm apart a
// head spans about one knot interval, and a local fit averages every control point over four
// intervals, which flattens a field that varies inside one interval to a small fraction of its
// size. The normal matrix depends only on the samples, so it is factored once per fitted time
// point and each iteration solves for a new right-hand side.
#include <Eigen/Dense>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/combinable.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <memory>
#include <atomic>
#include <cmath>
#include <complex>
#include <functional>
#include <utility>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UnfilledVector.h"
#include "filters/BiasField.h"
#include "filters/FilterCore.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

using namespace twk::filters;

namespace {

constexpr int kBins = 200;

// Storage that is not cleared when it is sized: each large buffer below is written in full by a
// parallel pass, so its pages are first touched there, by many threads and in bands that report,
// instead of all at once by one thread before the work starts.
template <class T>
using LargeVector = twk::UnfilledVector<T>;

// Sharpened expectation of every histogram bin: the histogram of values deconvolved (Wiener) by a
// Gaussian of the FWHM, then E[true | observed] per bin.
std::vector<double> sharpen(const LargeVector<double>& values, double lo, double binWidth, double fwhm, double noise) {
  const int n = 2 * kBins;  // zero-padded
  std::vector<std::complex<double>> h(size_t(n), 0.0), g(size_t(n), 0.0);
  // Whole counts, so the parallel histogram equals the serial one.
  tbb::combinable<std::array<int64_t, kBins>> counts([] { return std::array<int64_t, kBins>{}; });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, values.size(), 16384), [&](const tbb::blocked_range<size_t>& r) {
    std::array<int64_t, kBins>& c = counts.local();
    for (size_t k = r.begin(); k != r.end(); ++k) ++c[size_t(std::clamp(int((values[k] - lo) / binWidth), 0, kBins - 1))];
  });
  counts.combine_each([&](const std::array<int64_t, kBins>& c) {
    for (int b = 0; b < kBins; ++b) h[size_t(b)] += double(c[size_t(b)]);
  });
  const double sigmaBins = fwhm / (2 * std::sqrt(2 * std::log(2.0))) / binWidth;
  double gsum = 0;
  for (int k = 0; k < n; ++k) {
    const int d = k <= n / 2 ? k : k - n;  // centred, wrapped
    const double w = std::exp(-0.5 * d * d / std::max(sigmaBins * sigmaBins, 1e-12));
    g[size_t(k)] = w;
    gsum += w;
  }
  for (auto& x : g) x /= gsum;
  auto dft = [n](const std::vector<std::complex<double>>& in, bool inverse) {
    std::vector<std::complex<double>> out(static_cast<size_t>(n));
    const double sign = inverse ? 1.0 : -1.0;
    for (int k = 0; k < n; ++k) {
      std::complex<double> s = 0;
      for (int j = 0; j < n; ++j) s += in[size_t(j)] * std::polar(1.0, sign * 2 * M_PI * double(k) * j / n);
      out[size_t(k)] = inverse ? s / double(n) : s;
    }
    return out;
  };
  const auto H = dft(h, false), G = dft(g, false);
  std::vector<std::complex<double>> F(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k)
    F[size_t(k)] = std::conj(G[size_t(k)]) * H[size_t(k)] / (std::norm(G[size_t(k)]) + noise);
  std::vector<std::complex<double>> f = dft(F, true);
  std::vector<double> truth(kBins);
  for (int b = 0; b < kBins; ++b) truth[size_t(b)] = std::max(0.0, f[size_t(b)].real());
  // E[true | observed b] = sum_x x f(x) g(b - x) / sum_x f(x) g(b - x).
  std::vector<double> expected(kBins);
  for (int b = 0; b < kBins; ++b) {
    double num = 0, den = 0;
    for (int x = 0; x < kBins; ++x) {
      const int d = b - x;
      const double w = truth[size_t(x)] * g[size_t(d >= 0 ? d : d + n)].real();
      num += (lo + (x + 0.5) * binWidth) * w;
      den += w;
    }
    expected[size_t(b)] = den > 0 ? num / den : lo + (b + 0.5) * binWidth;
  }
  return expected;
}

// A uniform cubic B-spline over a box: along each axis the domain [origin, origin + extent] is
// split into spans intervals, and spans + 3 control points carry the field.
struct SplineLattice {
  double origin[3] = {0, 0, 0}, extent[3] = {1, 1, 1};
  int spans[3] = {1, 1, 1};
  int points(int a) const { return spans[a] + 3; }
  int unknowns() const { return points(0) * points(1) * points(2); }
  // The first control point of the 4 that carry position p along axis a, and their weights.
  int weights(int a, double p, double w[4]) const {
    const double u = std::clamp((p - origin[a]) / extent[a], 0.0, 1.0 - 1e-12) * spans[a];
    const int first = std::min(int(u), spans[a] - 1);
    const double t = u - first, s = 1 - t;
    w[0] = s * s * s / 6;
    w[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
    w[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
    w[3] = t * t * t / 6;
    return first;
  }
  // Calls add(control point index, weight) for the 64 control points of a position.
  template <class Add>
  void forEach(const double position[3], Add&& add) const {
    double wx[4], wy[4], wz[4];
    const int x0 = weights(0, position[0], wx), y0 = weights(1, position[1], wy), z0 = weights(2, position[2], wz);
    for (int c = 0; c < 4; ++c)
      for (int b = 0; b < 4; ++b) {
        const int row = ((z0 + c) * points(1) + y0 + b) * points(0) + x0;
        const double wzy = wz[c] * wy[b];
        for (int a = 0; a < 4; ++a) add(row + a, wzy * wx[a]);
      }
  }
  double value(const Eigen::VectorXd& phi, const double position[3]) const {
    double v = 0;
    forEach(position, [&](int i, double w) { v += phi[i] * w; });
    return v;
  }
};

// Runs body(from, to) over [0, count) in 16 bands one after the other and calls between(band + 1,
// 16) after each, so that long parallel passes move the bar and see Esc; false when between says
// stop.
template <class Body>
bool inBands(int64_t count, const std::function<bool(int64_t, int64_t)>& between, Body body) {
  constexpr int64_t kBands = 16;
  for (int64_t band = 0; band < kBands; ++band) {
    body(count * band / kBands, count * (band + 1) / kBands);
    if (!between(band + 1, kBands)) return false;
  }
  return true;
}

// A time point as doubles (x fastest) with a defined flag per voxel.
struct N3Volume {
  int w = 0, h = 0, d = 0;
  LargeVector<double> v;
  LargeVector<uint8_t> valid;
  int64_t size() const { return int64_t(w) * h * d; }
  int64_t index(int x, int y, int z) const { return (int64_t(z) * h + y) * w + x; }
};

// Reads time point t slice by slice in bands, so that reading a large volume moves the bar (over
// between's range) and sees Esc; false when a slice cannot be read or between says stop.
bool readInBands(const FRAME* frame, int t, N3Volume* vol, const std::function<bool(int64_t, int64_t)>& between) {
  vol->w = frame->dim.w;
  vol->h = frame->dim.h;
  vol->d = frame->dim.d;
  vol->v.resize(size_t(vol->size()));
  vol->valid.resize(size_t(vol->size()));
  const size_t plane = size_t(vol->w) * size_t(vol->h);
  std::atomic<bool> read{true};
  const bool whole = inBands(vol->d, between, [&](int64_t z0, int64_t z1) {
    tbb::parallel_for(int(z0), int(z1), [&](int z) {
      if (!readSlice(frame, t, z, vol->v.data() + plane * size_t(z), vol->valid.data() + plane * size_t(z)))
        read = false;
    });
  });
  return whole && read;
}

// The least-squares fit of sampled values by the lattice, with a small penalty on the second
// differences of the control points (the field stays smooth where no sample constrains it).
class SplineFit {
 public:
  SplineFit(const SplineLattice& lattice, LargeVector<std::array<double, 3>> positions)
      : lattice_(lattice), positions_(std::move(positions)) {}

  // between(band, bands) runs after each band of the samples; false from it stops the factoring.
  bool Factor(const std::function<bool(int64_t, int64_t)>& between) {
    const int n = lattice_.unknowns();
    tbb::combinable<Eigen::MatrixXd> partial([n] { return Eigen::MatrixXd::Zero(n, n); });
    const bool whole = inBands(int64_t(positions_.size()), between, [&](int64_t from, int64_t to) {
      tbb::parallel_for(tbb::blocked_range<size_t>(size_t(from), size_t(to), 4096),
                        [&](const tbb::blocked_range<size_t>& r) {
        Eigen::MatrixXd& m = partial.local();
        int index[64];
        double weight[64];
        for (size_t k = r.begin(); k != r.end(); ++k) {
          int j = 0;
          lattice_.forEach(positions_[k].data(), [&](int i, double w) { index[j] = i, weight[j++] = w; });
          for (int a = 0; a < 64; ++a)
            for (int b = 0; b <= a; ++b) m(std::max(index[a], index[b]), std::min(index[a], index[b])) += weight[a] * weight[b];
        }
      });
    });
    if (!whole) return false;
    Eigen::MatrixXd normal = partial.combine([](const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return a + b; });
    normal = normal.selfadjointView<Eigen::Lower>();
    // Second differences along each axis of the lattice.
    const double lambda = 1e-3 * normal.diagonal().mean();
    const int p[3] = {lattice_.points(0), lattice_.points(1), lattice_.points(2)};
    const int stride[3] = {1, p[0], p[0] * p[1]};
    for (int a = 0; a < 3; ++a)
      for (int z = 0; z < p[2]; ++z)
        for (int y = 0; y < p[1]; ++y)
          for (int x = 0; x < p[0]; ++x) {
            const int at[3] = {x, y, z};
            if (at[a] + 2 >= p[a]) continue;
            const int i[3] = {(z * p[1] + y) * p[0] + x, 0, 0};
            const int idx[3] = {i[0], i[0] + stride[a], i[0] + 2 * stride[a]};
            const double c[3] = {1, -2, 1};
            for (int u = 0; u < 3; ++u)
              for (int v = 0; v < 3; ++v) normal(idx[u], idx[v]) += lambda * c[u] * c[v];
          }
    normal.diagonal().array() += 1e-9 * normal.diagonal().mean();
    solver_.compute(normal);
    return solver_.info() == Eigen::Success;
  }

  // The control points that fit values (one per sample), and the fitted values at the samples.
  Eigen::VectorXd Solve(const LargeVector<double>& values, LargeVector<double>* fitted) const {
    const int n = lattice_.unknowns();
    tbb::combinable<Eigen::VectorXd> partial([n] { return Eigen::VectorXd::Zero(n); });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, positions_.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
      Eigen::VectorXd& rhs = partial.local();
      for (size_t k = r.begin(); k != r.end(); ++k)
        lattice_.forEach(positions_[k].data(), [&](int i, double w) { rhs[i] += w * values[k]; });
    });
    const Eigen::VectorXd phi =
        solver_.solve(partial.combine([](const Eigen::VectorXd& a, const Eigen::VectorXd& b) { return Eigen::VectorXd(a + b); }));
    fitted->resize(positions_.size());
    tbb::parallel_for(size_t(0), positions_.size(), [&](size_t k) { (*fitted)[k] = lattice_.value(phi, positions_[k].data()); });
    return phi;
  }

 private:
  const SplineLattice& lattice_;
  LargeVector<std::array<double, 3>> positions_;
  Eigen::LDLT<Eigen::MatrixXd> solver_;
};

// The lattice of the record's knot distance over the volume, grown by half a knot on each side
// when padded.
SplineLattice latticeFor(const N3Volume& vol, const SPC& s, const VA_N3PARM* record) {
  SplineLattice lattice;
  const double spacing[3] = {s.x, s.y, s.z};
  const int size[3] = {vol.w, vol.h, vol.d};
  for (int a = 0; a < 3; ++a) {
    const double full = (size[a] - 1) * spacing[a];
    const double pad = record->padVolume ? 0.5 * record->fieldSmoothness : 0.0;
    lattice.origin[a] = -pad;
    lattice.extent[a] = std::max(full + 2 * pad, spacing[a]);
    lattice.spans[a] = int(std::max(1.0, std::ceil(lattice.extent[a] / record->fieldSmoothness)));
  }
  return lattice;
}

// The log field of one time point as fitted control points; false when stopped or failed.
bool fitField(const N3Volume& vol, const std::vector<int64_t>& samples, const SPC& s, const VA_N3PARM* record,
              const SplineLattice& lattice, Eigen::VectorXd* phi, twk::ProgressGuard& progress, bool show) {
  const size_t n = samples.size();
  LargeVector<double> u(n), field(n);
  LargeVector<std::array<double, 3>> positions(n);
  tbb::parallel_for(size_t(0), n, [&](size_t k) {
    const int64_t i = samples[k];
    u[k] = std::log(vol.v[size_t(i)]);
    field[k] = 0;
    positions[k] = {double(i % vol.w) * s.x, double(i / vol.w % vol.h) * s.y, double(i / (int64_t(vol.w) * vol.h)) * s.z};
  });
  SplineFit fit(lattice, std::move(positions));
  if (!fit.Factor([&](int64_t band, int64_t bands) { return progress.Step(band, bands, 5, 25); })) {
    if (show && !progress.Stopped()) twk::showNamedError(L"VA_N3padded", L"The field cannot be fitted");
    return false;
  }
  *phi = Eigen::VectorXd::Zero(lattice.unknowns());
  const int iterations = std::max(1, record->iterations);
  // Each iteration moves the bar three times: after the sharpening, the residual and the fit.
  auto step = [&](int it, int phase) { return progress.Step(3 * it + phase, 3 * iterations, 25, 80); };
  LargeVector<double> r(n), residual(n);
  for (int it = 0; it < iterations; ++it) {
    using Range = std::pair<double, double>;
    const Range range = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, n, 16384), Range{1e300, -1e300},
        [&](const tbb::blocked_range<size_t>& b, Range m) {
          for (size_t k = b.begin(); k != b.end(); ++k) {
            r[k] = u[k] - field[k];
            m.first = std::min(m.first, r[k]), m.second = std::max(m.second, r[k]);
          }
          return m;
        },
        [](Range a, Range b) { return Range{std::min(a.first, b.first), std::max(a.second, b.second)}; });
    const double lo = range.first, hi = range.second;
    const double binWidth = std::max(hi - lo, 1e-9) / kBins;
    const std::vector<double> expected = sharpen(r, lo, binWidth, record->fwhm, record->noise);
    if (!step(it, 1)) return false;
    // The residual of the log intensities against their sharpened expectation, its mean removed
    // (a constant is no field).
    tbb::parallel_for(size_t(0), n, [&](size_t k) {
      const double pos = (r[k] - lo) / binWidth - 0.5;
      const int b = std::clamp(int(std::floor(pos)), 0, kBins - 2);
      const double f = std::clamp(pos - b, 0.0, 1.0);
      residual[k] = u[k] - (expected[size_t(b)] * (1 - f) + expected[size_t(b + 1)] * f);
    });
    // The mean in sample order, as one sum (the same value on every run and thread count).
    double mean = 0;
    for (size_t k = 0; k < n; ++k) mean += residual[k] / double(n);
    tbb::parallel_for(size_t(0), n, [&](size_t k) { residual[k] -= mean; });
    if (!step(it, 2)) return false;
    LargeVector<double> next;
    *phi = fit.Solve(residual, &next);
    double change = 0, total = 0;
    for (size_t k = 0; k < n; ++k) {
      change += (next[k] - field[k]) * (next[k] - field[k]);
      total += next[k] * next[k];
    }
    field.swap(next);
    if (!step(it, 3)) return false;
    if (it > 0 && change <= 1e-6 * std::max(total, 1e-300)) break;  // 0.1 % in RMS
  }
  return true;
}

}  // namespace

void VA_N3setBasicParms(VA_N3PARM* record, double subsample) {
  if (!record) return;
  *record = VA_N3PARM{};
  record->subsample = subsample;
}

FRAME* VA_N3padded(const FRAME* frame, const RECT3D* box, const SPC* spc, int t, const VA_N3PARM* record, bool show) {
  const wchar_t* name = L"VA_N3padded";
  auto fail = [&](const wchar_t* text) -> FRAME* {
    if (show) twk::showNamedError(name, text);
    return nullptr;
  };
  if (!record || !frame || !frame->data || (frame->type != FRM_INT && frame->type != FRM_REAL))
    return fail(L"Integer or Real volume is required");
  if (!(record->fieldSmoothness > 0) || record->iterations < 0 || !(record->subsample >= 1) || !(record->fwhm > 0) ||
      record->noise < 0)
    return fail(L"Invalid parameters");
  if (frame->dim.d < 4) return fail(L"A volume of at least 4 slices is required");
  if (t < 0 || t >= frame->dim.t) return fail(L"Invalid time point");
  const SPC s = spc ? *spc : SPC{};
  twk::ProgressGuard progress(L"N3 bias field correction", show);
  // The bar over start..end percent across the bands of a pass.
  auto between = [&progress](int64_t start, int64_t end) {
    return std::function<bool(int64_t, int64_t)>(
        [&progress, start, end](int64_t i, int64_t n) { return progress.Step(i, n, start, end); });
  };
  FramePtr result(PR_FrameCreate(FRM_REAL, 64, frame->dim, false));
  if (!result) return fail(L"Not enough memory");
  const int step = std::max(1, int(std::lround(record->subsample)));
  LargeVector<double> field;
  const int64_t times = frame->dim.t;
  for (int k = 0; k < frame->dim.t; ++k) {
    // The field's fit reads its volume over the first 2 % of the bar; the time points it divides
    // are read over the first half of their share of 90..99 %.
    const bool fits = field.empty() || record->dynamicField;
    const int64_t from = 90 + 9 * k / times, to = std::max(from, 90 + 9 * (k + 1) / times), half = (from + to) / 2;
    N3Volume vol;
    if (!readInBands(frame, k, &vol, fits ? between(0, k != t && !record->dynamicField ? 1 : 2) : between(from, half)))
      return progress.Stopped() ? nullptr : fail(L"Not enough memory");
    if (fits) {
      N3Volume fitted;
      const N3Volume* source = &vol;
      if (k != t && !record->dynamicField) {
        if (!readInBands(frame, t, &fitted, between(1, 2))) return progress.Stopped() ? nullptr : fail(L"Not enough memory");
        source = &fitted;
      }
      // Samples: every step-th voxel above a tenth of the 99th percentile (and inside the box).
      // The defined values in slice order: counted per slice, then copied to their offsets.
      const size_t plane = size_t(source->w) * size_t(source->h);
      std::vector<size_t> offsets(size_t(source->d) + 1, 0);
      tbb::parallel_for(0, source->d, [&](int z) {
        const uint8_t* valid = source->valid.data() + plane * size_t(z);
        offsets[size_t(z) + 1] = size_t(std::count(valid, valid + plane, uint8_t(1)));
      });
      for (int z = 0; z < source->d; ++z) offsets[size_t(z) + 1] += offsets[size_t(z)];
      LargeVector<double> sorted(offsets.back());
      const bool collected = inBands(source->d, between(2, 3), [&](int64_t z0, int64_t z1) {
        tbb::parallel_for(int(z0), int(z1), [&](int z) {
          size_t at = offsets[size_t(z)];
          for (size_t i = plane * size_t(z); i < plane * size_t(z + 1); ++i)
            if (source->valid[i]) sorted[at++] = source->v[i];
        });
      });
      if (!collected) return nullptr;
      if (sorted.empty()) return fail(L"No defined voxels");
      auto p99 = sorted.begin() + size_t(0.99 * double(sorted.size() - 1));
      std::nth_element(sorted.begin(), p99, sorted.end());
      if (!progress.Step(3, 100)) return nullptr;
      const double floor = std::max(0.1 * *p99, 1e-12);
      std::vector<int64_t> samples;
      LargeVector<uint8_t> fittedVoxel(source->v.size());
      for (int z = 0; z < source->d; ++z) {
        if (!progress.Step(z, source->d, 3, 5)) return nullptr;
        for (int y = 0; y < source->h; ++y)
          for (int x = 0; x < source->w; ++x) {
            const int64_t i = source->index(x, y, z);
            const bool inside = !box || (x >= box->x0 && x <= box->x1 && y >= box->y0 && y <= box->y1 &&
                                         z >= box->z0 && z <= box->z1);
            const bool kept = inside && source->valid[size_t(i)] && source->v[size_t(i)] >= floor;
            fittedVoxel[size_t(i)] = kept ? 1 : 0;
            if (kept && x % step == 0 && y % step == 0 && z % step == 0) samples.push_back(i);
          }
      }
      if (samples.size() < 64) return fail(L"Too few voxels above the background");
      const SplineLattice lattice = latticeFor(*source, s, record);
      if (lattice.unknowns() > 4096) return fail(L"The field smoothness is too fine for the volume");
      Eigen::VectorXd phi;
      if (!fitField(*source, samples, s, record, lattice, &phi, progress, show)) return nullptr;
      if (!progress.Step(80, 100)) return nullptr;
      // The field at every voxel (each is written below); scaled so that the fitted voxels keep
      // their mean.
      field.resize(source->v.size());
      const bool evaluated = inBands(source->d, between(80, 90), [&](int64_t z0, int64_t z1) {
        tbb::parallel_for(int(z0), int(z1), [&](int z) {
          for (int y = 0; y < source->h; ++y)
            for (int x = 0; x < source->w; ++x) {
              const double position[3] = {x * s.x, y * s.y, z * s.z};
              field[size_t(source->index(x, y, z))] = std::exp(lattice.value(phi, position));
            }
        });
      });
      if (!evaluated) return nullptr;
      // The sums per slice in parallel, added in slice order (the same total on every run).
      std::vector<double> before(size_t(source->d), 0.0), after(size_t(source->d), 0.0);
      tbb::parallel_for(0, source->d, [&](int z) {
        for (size_t i = plane * size_t(z); i < plane * size_t(z + 1); ++i)
          if (fittedVoxel[i]) before[size_t(z)] += source->v[i], after[size_t(z)] += source->v[i] / field[i];
      });
      double beforeSum = 0, afterSum = 0;
      for (int z = 0; z < source->d; ++z) beforeSum += before[size_t(z)], afterSum += after[size_t(z)];
      const double scale = beforeSum > 0 ? afterSum / beforeSum : 1.0;
      if (!progress.Step(90, 100)) return nullptr;
      tbb::parallel_for(size_t(0), field.size(), [&](size_t i) { field[i] *= scale; });
    }
    // The result's time point is written in the same pass (a real frame's lines are whole doubles,
    // x fastest, slices in the order z + t * depth), so its pages are first touched here, in bands
    // that report, and no copy of the volume follows.
    double* out = reinterpret_cast<double*>(result->data + size_t(k) * size_t(vol.d) * size_t(vol.h) * size_t(result->lineBytes));
    const bool divided = inBands(int64_t(vol.v.size()), between(fits ? from : half, to), [&](int64_t i0, int64_t i1) {
      tbb::parallel_for(size_t(i0), size_t(i1), [&](size_t i) {
        out[i] = !vol.valid[i] ? VOID_VALUE : record->outputBiasField ? field[i] : vol.v[i] / field[i];
      });
    });
    if (!divided) return nullptr;
  }
  return result.release();
}
