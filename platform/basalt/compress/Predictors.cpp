// The self-trained causal predictors (Ynet, EquiNet) and the blind-spot denoiser.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "compress/Compression.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

// Solves (M + ridge I) w = v for a symmetric positive semi-definite M by Cholesky; false when it
// is singular even with the ridge.
bool solveNormal(std::vector<double> m, std::vector<double> v, int n, double ridgeDivisor, std::vector<double>* w) {
  // m and v are copies, so the caller's accumulated equations are left untouched by the ridge and
  // the factorisation below.
  double trace = 0;
  for (int i = 0; i < n; ++i) trace += m[size_t(i) * n + i];
  // The ridge is the mean diagonal times 1e-3 / ridgeDivisor: a trace of 4000 over n = 4 with
  // ridgeDivisor 1000 gives 1000 * 1e-3 / 1000 = 0.001. An all-zero diagonal or a non-positive
  // divisor gets 1e-9 instead.
  const double ridge = trace > 0 && ridgeDivisor > 0 ? trace / n * 1e-3 / ridgeDivisor : 1e-9;
  for (int i = 0; i < n; ++i) m[size_t(i) * n + i] += ridge;
  // In-place Cholesky: the lower triangle of m becomes L with M + ridge I = L L^T. Only entries on
  // or below the diagonal are read.
  for (int j = 0; j < n; ++j) {
    double d = m[size_t(j) * n + j];
    for (int k = 0; k < j; ++k) d -= m[size_t(j) * n + k] * m[size_t(j) * n + k];
    // The negated test also catches NaN. A non-positive pivot means no solution, and the callers
    // then keep their previous weights or fail.
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    m[size_t(j) * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = m[size_t(i) * n + j];
      for (int k = 0; k < j; ++k) s -= m[size_t(i) * n + k] * m[size_t(j) * n + k];
      m[size_t(i) * n + j] = s / d;
    }
  }
  // Forward substitution L y = v, overwriting v.
  for (int i = 0; i < n; ++i) {
    double s = v[size_t(i)];
    for (int k = 0; k < i; ++k) s -= m[size_t(i) * n + k] * v[size_t(k)];
    v[size_t(i)] = s / m[size_t(i) * n + i];
  }
  // Back substitution L^T w = y, reading column i of L as row i of L^T.
  for (int i = n - 1; i >= 0; --i) {
    double s = v[size_t(i)];
    for (int k = i + 1; k < n; ++k) s -= m[size_t(k) * n + i] * v[size_t(k)];
    v[size_t(i)] = s / m[size_t(i) * n + i];
  }
  *w = std::move(v);
  return true;
}

// ---- the causal predictor ----

// The neighbourhood of a causal predictor: in-slice offsets (dy < 0, or dy = 0 and dx < 0) and
// previous-slice offsets, each a group of one or two mirrored offsets whose values are summed.
struct Group {
  // The previous-slice offsets are clamped to the slice's edges in features; the in-slice offsets
  // are not.
  int dz;  // 0 this slice, -1 the previous one
  int dy;
  // The offset and its mirror; features reads only the first count of them.
  int dx[2];
  int count;
};

struct Layout {
  std::vector<Group> groups;
  int border = 0;  // voxels this close to the left, right or top edge take the edge detector
  bool previous = false;
  int features() const { return int(groups.size()); }  // no constant: flat regions predict themselves
};

// For r = 2 without mirroring, the in-slice part is the 5-wide window over the two lines above
// plus two voxels to the left: 12 groups. With mirroring it has 3 + 3 + 2 = 8 groups.
Layout layoutOf(const VA_CAUSALPRED& s) {
  Layout l;
  // A radius below 1 is taken as 1.
  const int r = std::max(1, s.radius);
  auto add = [&](int dz, int dy, int dx) {
    if (s.mirror && dx > 0) return;  // the mirrored partner joins the group of -dx
    // A pair is formed only for dx != 0. Offsets of the current line never reach here when
    // mirroring.
    Group g{dz, dy, {dx, -dx}, s.mirror && dx != 0 && !(dz == 0 && dy == 0) ? 2 : 1};
    l.groups.push_back(g);
  };
  for (int dy = -r; dy <= 0; ++dy)
    for (int dx = -r; dx <= r; ++dx)
      if (dy < 0 || dx < 0) {
        // On the current line, a voxel's mirror partner lies to the right and is not yet decoded,
        // so each left neighbour keeps its own weight. dx is stored twice, but count is 1.
        if (dy == 0 && s.mirror) {
          l.groups.push_back(Group{0, 0, {dx, dx}, 1});
          continue;
        }
        add(0, dy, dx);
      }
  l.previous = s.previousSlices > 0;
  // The whole previous slice is known to a decoder, so its full square is used. With mirroring,
  // (dy, dx) and (dy, -dx) share a weight: for a half width of 2 that is 15 groups instead of 25.
  if (l.previous) {
    const int pr = std::max(0, s.previousRadius);
    for (int dy = -pr; dy <= pr; ++dy)
      for (int dx = -pr; dx <= pr; ++dx) add(-1, dy, dx);
  }
  // In-slice offsets reach r voxels left, r right (on lines above) and r lines up. Voxels nearer
  // an edge than that fall back to the edge detector.
  l.border = r;
  return l;
}

struct SliceView {
  const int32_t* cur;
  const int32_t* prev;  // null for none
  int w, h;
};

// Uses only the left, upper and upper-left voxels, so a decoder can repeat it. With a = 10 and b =
// 20: c = 5 gives 20, c = 25 gives 10, and c = 15 gives a + b - c = 15.
int32_t edgeDetector(const SliceView& v, int x, int y) {
  const int32_t* s = v.cur;
  const int w = v.w;
  // On the first column the left neighbour is the voxel above; on the very first voxel everything
  // is 0.
  const int64_t a = x > 0 ? s[size_t(y) * w + x - 1] : (y > 0 ? s[size_t(y - 1) * w + x] : 0);
  const int64_t b = y > 0 ? s[size_t(y - 1) * w + x] : a;
  const int64_t c = x > 0 && y > 0 ? s[size_t(y - 1) * w + x - 1] : b;
  if (c >= std::max(a, b)) return int32_t(std::min(a, b));
  if (c <= std::min(a, b)) return int32_t(std::max(a, b));
  return int32_t(a + b - c);
}

// No bottom margin is needed because only lines above are read. A layout with a previous-slice
// branch needs a previous slice, so slice 0 is predicted entirely by the edge detector.
bool interior(const Layout& l, const SliceView& v, int x, int y) {
  return (!l.previous || v.prev) && y >= l.border && x >= l.border && x < v.w - l.border;
}

// In-slice reads are unclamped and rely on interior() having been checked by the caller.
void features(const Layout& l, const SliceView& v, int x, int y, double* f) {
  size_t i = 0;
  for (const Group& g : l.groups) {
    double sum = 0;
    for (int k = 0; k < g.count; ++k) {
      const int xx = x + g.dx[k], yy = y + g.dy;
      if (g.dz == 0) {
        sum += v.cur[size_t(yy) * v.w + xx];
      } else {
        const int cx = std::clamp(xx, 0, v.w - 1), cy = std::clamp(yy, 0, v.h - 1);
        sum += v.prev[size_t(cy) * v.w + cx];
      }
    }
    f[i++] = sum;
  }
}

// The normal equations of one training slice: its sampled interior voxels as targets.
struct Normal {
  std::vector<double> m, v;
  int64_t samples = 0;
};

// Samples every stride-th voxel. For a 512 x 512 slice and 200000 wanted, stride = ceil(262144 /
// 200000) = 2. The first pass finds the outlier bound; the second accumulates X^T X (lower
// triangle) and X^T y over the samples kept.
Normal normalOf(const VA_CAUSALPRED& s, const Layout& l, const SliceView& v, int sliceIndex) {
  const int n = l.features();
  Normal out;
  out.m.assign(size_t(n) * n, 0);
  out.v.assign(size_t(n), 0);
  const int64_t total = int64_t(v.w) * v.h;
  const int64_t wanted = std::max<int64_t>(1, s.samplesPerSlice);
  const int64_t stride = std::max<int64_t>(1, (total + wanted - 1) / wanted);
  // The offset lies in 0..stride-1 and depends only on the seed, the slice index and the stride.
  // Reconstruction therefore samples the same voxels of the rebuilt slice and gets the same
  // equations.
  const int64_t offset = int64_t((s.seed * 2654435761u + uint64_t(sliceIndex) * 40503u) % uint64_t(stride));
  // Robust fit: the edge detector's mean absolute residual over the sample sets the outlier bound.
  double meanAbs = 0;
  int64_t counted = 0;
  for (int64_t i = offset; i < total; i += stride) {
    const int x = int(i % v.w), y = int(i / v.w);
    if (!interior(l, v, x, y)) continue;
    meanAbs += std::fabs(double(v.cur[size_t(i)]) - edgeDetector(v, x, y));
    ++counted;
  }
  // No interior sample: all-zero equations with 0 samples, which WeightChain treats as too few.
  if (counted == 0) return out;
  meanAbs /= double(counted);
  // With OutlierClip 6 and a mean of 2.5, samples deviating more than 15 from the edge detector
  // are skipped. A zero clip or a zero mean (a flat slice) keeps every sample.
  const double bound = s.outlierClip > 0 && meanAbs > 0 ? s.outlierClip * meanAbs : INFINITY;
  std::vector<double> f(static_cast<size_t>(n));
  for (int64_t i = offset; i < total; i += stride) {
    const int x = int(i % v.w), y = int(i / v.w);
    if (!interior(l, v, x, y)) continue;
    const double target = v.cur[size_t(i)];
    if (std::fabs(target - edgeDetector(v, x, y)) > bound) continue;
    features(l, v, x, y, f.data());
    for (int a = 0; a < n; ++a) {
      out.v[size_t(a)] += f[size_t(a)] * target;
      for (int b = 0; b <= a; ++b) out.m[size_t(a) * n + b] += f[size_t(a)] * f[size_t(b)];
    }
    ++out.samples;
  }
  // Mirrors the accumulated lower triangle into the upper one.
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) out.m[size_t(a) * n + b] = out.m[size_t(b) * n + a];
  return out;
}

// Rounds to the nearest integer and clamps to 0..INT32_MAX, so 41.5 gives 42 and a negative sum
// gives 0. Residuals and reconstruction call this with identical inputs, which makes the round
// trip exact.
int32_t predict(const Layout& l, const SliceView& v, int x, int y, const std::vector<double>& w, double* f) {
  if (w.empty() || !interior(l, v, x, y)) return edgeDetector(v, x, y);
  features(l, v, x, y, f);
  double p = 0;
  for (size_t i = 0; i < w.size(); ++i) p += w[i] * f[i];
  // A non-finite sum falls back to the edge detector rather than producing an undefined integer.
  if (!std::isfinite(p)) return edgeDetector(v, x, y);
  return int32_t(std::clamp(std::round(p), 0.0, double(INT32_MAX)));
}

// The weights of every slice from the normal equations of the slices before it (empty: the edge
// detector). Slice z is fitted on slice z - 1 (and older ones with memory).
class WeightChain {
 public:
  // s_ is held by reference, so the settings must outlive the chain.
  WeightChain(const VA_CAUSALPRED& s, const Layout& l) : s_(s), n_(l.features()) {
    acc_.m.assign(size_t(n_) * n_, 0);
    acc_.v.assign(size_t(n_), 0);
  }
  // Adds the training slice (the slice before the next one) and gives the next slice's weights.
  const std::vector<double>& next(const Normal& slice) {
    // acc = memory * acc + newest. After slices a, b, c with memory 0.97 this gives c + 0.97 b +
    // 0.9409 a; memory 0 keeps only c.
    for (size_t i = 0; i < acc_.m.size(); ++i) acc_.m[i] = acc_.m[i] * s_.memory + slice.m[i];
    for (size_t i = 0; i < acc_.v.size(); ++i) acc_.v[i] = acc_.v[i] * s_.memory + slice.v[i];
    acc_.samples = int64_t(double(acc_.samples) * s_.memory) + slice.samples;
    std::vector<double> w;
    // Only the newest slice's sample count decides. Too few samples or a failed solve keeps the
    // previous weights; an empty vector at the start means the edge detector is used.
    if (slice.samples >= std::max(1, s_.minSamples) && solveNormal(acc_.m, acc_.v, n_, s_.ridgeDivisor, &w))
      weights_ = std::move(w);
    return weights_;
  }
  const std::vector<double>& current() const { return weights_; }

 private:
  const VA_CAUSALPRED& s_;
  int n_;
  Normal acc_;
  std::vector<double> weights_;
};

bool validDims(const DIM3D* d) { return d && d->w > 0 && d->h > 0 && d->d > 0; }

// Whether the volumes, their dimensions and the predictor's radii can be used; when not, fn reports
// "Invalid parameters" if shown.
bool usableArguments(const wchar_t* fn, const VA_CAUSALPRED& s, const int32_t* voxels, const int32_t* residuals,
                     const DIM3D* dims, bool show) {
  // Radius must be 1..8 and previousRadius at most 8. A negative previousRadius passes here and is
  // treated as 0 by layoutOf.
  if (voxels && residuals && validDims(dims) && s.radius >= 1 && s.radius <= 8 && s.previousRadius <= 8) return true;
  if (show) twk::showNamedError(fn, L"Invalid parameters");
  return false;
}

// Slice z of a volume of w x h slices, with the slice before it where there is one.
SliceView sliceOf(const int32_t* volume, int z, int w, int h) {
  // prev is null for z = 0, which makes every voxel of slice 0 non-interior when the
  // previous-slice branch is used.
  const size_t plane = size_t(w) * h;
  return SliceView{volume + plane * z, z > 0 ? volume + plane * (z - 1) : nullptr, w, h};
}

}  // namespace

// The seed is taken as unsigned 32 bits, and Memory is clamped into 0..1.
VA_CAUSALPRED VA_CausalPredictorOf(const YNETPARM& r) {
  VA_CAUSALPRED s;
  s.radius = r.Radius;
  s.previousSlices = r.PreviousSlices;
  s.previousRadius = r.PreviousRadius;
  s.outlierClip = r.OutlierClip;
  s.minSamples = r.MinSamples;
  s.seed = uint64_t(uint32_t(r.Seed));
  s.samplesPerSlice = r.SamplesPerSlice;
  s.memory = std::clamp(r.Memory, 0.0, 1.0);
  s.ridgeDivisor = r.RidgeDivisor;
  s.mirror = false;
  return s;
}

// The seed, sample count and memory are fixed here, so each slice is fitted on the one before it
// alone. Mirroring is on only for Symmetry == 2.
VA_CAUSALPRED VA_CausalPredictorOf(const VA_EQUINET_COMPRESS& r) {
  VA_CAUSALPRED s;
  s.radius = r.Radius;
  s.previousSlices = r.PreviousSlices;
  s.previousRadius = r.PreviousRadius;
  s.outlierClip = r.OutlierClip;
  s.minSamples = r.MinSamples;
  s.seed = 0;
  s.samplesPerSlice = 200000;
  s.memory = 0;
  s.ridgeDivisor = r.RidgeDivisor;
  s.mirror = r.Symmetry == 2;
  return s;
}

// The fits read only original voxels, so the normal equations and the residual loop run in
// parallel. The weight chain is sequential, because weights carry over past slices that cannot be
// fitted.
bool VA_CausalPredictorResiduals(const VA_CAUSALPRED& s, const int32_t* voxels, const DIM3D* dims,
                                 int32_t* residuals, bool show) {
  if (!usableArguments(L"VA_CausalPredictorResiduals", s, voxels, residuals, dims, show)) return false;
  const Layout l = layoutOf(s);
  const int w = dims->w, h = dims->h, d = dims->d;
  const size_t plane = size_t(w) * h;
  auto view = [&](int z) { return sliceOf(voxels, z, w, h); };
  // The training slices' normal equations in parallel, then the chain of weights in slice order.
  std::vector<Normal> normals(static_cast<size_t>(d));
  tbb::parallel_for(0, d, [&](int z) { normals[size_t(z)] = normalOf(s, l, view(z), z); });
  std::vector<std::vector<double>> weights(static_cast<size_t>(d));
  WeightChain chain(s, l);
  // Slice z gets the weights fitted on slice z - 1; weights[0] stays empty, so slice 0 uses the
  // edge detector.
  for (int z = 1; z < d; ++z) weights[size_t(z)] = chain.next(normals[size_t(z - 1)]);
  tbb::parallel_for(0, d, [&](int z) {
    const SliceView v = view(z);
    std::vector<double> f(size_t(l.features()));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = plane * z + size_t(y) * w + x;
        residuals[i] = int32_t(int64_t(voxels[i]) - predict(l, v, x, y, weights[size_t(z)], f.data()));
      }
  });
  return true;
}

// Must be called with the settings used for the residuals. Slices run in order because slice z's
// fit needs slice z - 1 rebuilt.
bool VA_CausalPredictorReconstruct(const VA_CAUSALPRED& s, const int32_t* residuals, const DIM3D* dims,
                                   int32_t* voxels, bool show) {
  if (!usableArguments(L"VA_CausalPredictorReconstruct", s, voxels, residuals, dims, show)) return false;
  const Layout l = layoutOf(s);
  const int w = dims->w, h = dims->h, d = dims->d;
  const size_t plane = size_t(w) * h;
  WeightChain chain(s, l);
  std::vector<double> f(size_t(l.features()));
  for (int z = 0; z < d; ++z) {
    const SliceView v = sliceOf(voxels, z, w, h);
    std::vector<double> none;
    // Slice index z - 1 matches normals[z - 1] of the residual pass, so the sample offset is the
    // same.
    const std::vector<double>& weights = z > 0 ? chain.next(normalOf(s, l, sliceOf(voxels, z - 1, w, h), z - 1)) : none;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = plane * z + size_t(y) * w + x;
        // Raster order matters here: predict reads the left voxels and the lines above from this
        // same buffer, and they were written just before.
        voxels[i] = int32_t(int64_t(residuals[i]) + predict(l, v, x, y, weights, f.data()));
      }
  }
  return true;
}

FRAME* VA_YNet_TrainVolumePredictor(const YNETPARM* record, int epochs, const FRAME* frame, double* figure, bool show) {
  auto fail = [&](const wchar_t* why) -> FRAME* {
    if (show) twk::showNamedError(L"VA_YNet_TrainVolumePredictor", why);
    return nullptr;
  };
  if (!record || !frame || !frame->data || frame->type != FRM_INT) return fail(L"Integer volume is required");
  if (record->Round != 1) return fail(L"Predictions must be rounded");
  VA_CAUSALPRED s = VA_CausalPredictorOf(*record);
  // epochs: the percentage of SamplesPerSlice sampled per slice.
  s.samplesPerSlice = std::max<int64_t>(1, int64_t(record->SamplesPerSlice) * std::clamp(epochs, 1, 100) / 100);
  const DIM3D dims = frame->dim;
  // Each time point is processed as a single-time-point volume.
  const DIM3D one{dims.w, dims.h, dims.d, 1};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, dims, false));
  if (!out) return fail(L"Not enough memory");
  const size_t n = size_t(dims.w) * dims.h * dims.d;
  std::vector<int32_t> res(n);
  double total = 0;
  twk::ProgressGuard progress(L"Ynet", record->Show != 0);
  for (int t = 0; t < dims.t; ++t) {
    // If Step returns false, the function returns null without a report.
    if (!progress.Step(t, dims.t)) return nullptr;
    twk::PfHolder<int32_t> voxels(static_cast<int32_t*>(VA_VolGetAll(frame, t, 0, 1, show)));
    if (!voxels) return nullptr;
    const bool ok = VA_CausalPredictorResiduals(s, voxels, &one, res.data(), show);
    if (!ok) return nullptr;
    size_t i = 0;
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y) {
        double* line = reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, t));
        for (int x = 0; x < dims.w; ++x, ++i) {
          line[x] = res[i];
          total += std::abs(double(res[i]));
        }
      }
  }
  // The mean absolute residual over every voxel of every time point.
  if (figure) *figure = total / (double(n) * dims.t);
  return out.release();
}

bool VA_Volume_EquiNet_Compress3D(const VA_EQUINET_COMPRESS* record, const int32_t* voxels, const DIM3D* dims,
                                  int32_t** residuals, bool show) {
  if (!record || !voxels || !validDims(dims) || !residuals) {
    if (show) twk::showNamedError(L"VA_Volume_EquiNet_Compress3D", L"Invalid parameters");
    return false;
  }
  const DIM3D one{dims->w, dims->h, dims->d, 1};
  const int64_t n = int64_t(one.w) * one.h * one.d;
  // The caller frees the buffer with pf_free. Only the first time point's w x h x d voxels are
  // covered.
  auto* out = static_cast<int32_t*>(pf_malloc(n * int64_t(sizeof(int32_t))));
  if (!out) {
    if (show) twk::showNamedError(L"VA_Volume_EquiNet_Compress3D", L"Not enough memory");
    return false;
  }
  twk::ProgressGuard progress(L"EquiNet", record->Show != 0);
  if (!VA_CausalPredictorResiduals(VA_CausalPredictorOf(*record), voxels, &one, out, show)) {
    // On failure the buffer is freed and *residuals is left unchanged.
    pf_free(&out);
    return false;
  }
  *residuals = out;
  return true;
}

// ---- the blind-spot denoiser ----

namespace {

// Offsets of the blind-spot neighbourhood grouped by symmetry: the in-plane distances (|dx|, |dy|)
// unordered and |dz|, so the filter does not change under flips and in-plane quarter turns.
struct Orbit {
  std::vector<int> offsets;  // dz, dy, dx triples
};

// Offsets (0, 1, 2), (0, -2, 1) and (0, 2, -1) all have key (0, 1, 2). Radius 2 and slice radius 1
// give 5 in-plane orbits and 6 at |dz| = 1: 11 orbits.
std::vector<Orbit> orbitsOf(int radius, int sliceRadius) {
  std::vector<Orbit> orbits;
  std::vector<std::array<int, 3>> keys;
  for (int dz = -sliceRadius; dz <= sliceRadius; ++dz)
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx) {
        if (dz == 0 && dy == 0 && dx == 0) continue;
        // The centre is skipped above, so no orbit contains the voxel itself; this is the blind
        // spot.
        const std::array<int, 3> key{std::abs(dz), std::min(std::abs(dx), std::abs(dy)), std::max(std::abs(dx), std::abs(dy))};
        size_t k = 0;
        while (k < keys.size() && keys[k] != key) ++k;
        if (k == keys.size()) {
          keys.push_back(key);
          orbits.emplace_back();
        }
        orbits[k].offsets.insert(orbits[k].offsets.end(), {dz, dy, dx});
      }
  return orbits;
}

}  // namespace

FRAME* VA_Volume_EquiNet_Denoise(const VA_EQUINET_DENOISE* record, const FRAME* frame, bool show) {
  auto fail = [&](const wchar_t* why) -> FRAME* {
    if (show) twk::showNamedError(L"VA_Volume_EquiNet_Denoise", why);
    return nullptr;
  };
  if (!record || !frame || !frame->data || (frame->type != FRM_INT && frame->type != FRM_REAL))
    return fail(L"Integer or Real volume is required");
  const DIM3D dims = frame->dim;
  const int radius = std::clamp(record->Radius, 1, 5);
  // A single slice gets no slice neighbours; the radii are capped at 5 and 3.
  const int sliceRadius = dims.d > 1 ? std::clamp(record->SliceRadius, 0, 3) : 0;
  const std::vector<Orbit> orbits = orbitsOf(radius, sliceRadius);
  // One extra feature for the constant term.
  const int n = int(orbits.size()) + 1;
  const int64_t plane = int64_t(dims.w) * dims.h, total = plane * dims.d * dims.t;
  // The count compared is every voxel of every time point.
  if (total < std::max(1, record->MinSamples)) return fail(L"Volume is too small");
  twk::ProgressGuard progress(L"EquiNet denoise", record->Show != 0);
  // The voxels as doubles, the undefined voxels of real frames (void, NaN, infinite) taken as the
  // frame's mean; they stay as they are in the result.
  const auto undefined = [&](double value) { return frame->type == FRM_REAL && twk::isUndefinedReal(value); };
  std::vector<double> v(static_cast<size_t>(total));
  double lo = INFINITY, hi = -INFINITY, mean = 0;
  int64_t defined = 0;
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) {
          const double value = twk::voxelValue(frame, x, y, z, t);
          v[size_t(((int64_t(t) * dims.d + z) * dims.h + y) * dims.w + x)] = value;
          if (undefined(value)) continue;
          lo = std::min(lo, value), hi = std::max(hi, value), mean += value, ++defined;
        }
  if (defined == 0) return fail(L"Volume is empty");
  mean /= double(defined);
  // Undefined voxels are replaced by the mean so that their neighbours' features stay finite.
  for (double& value : v)
    if (undefined(value)) value = mean;
  // Replicates the edges in x, y and z; t is never out of range.
  auto at = [&](int64_t x, int64_t y, int64_t z, int64_t t) {
    x = std::clamp<int64_t>(x, 0, dims.w - 1), y = std::clamp<int64_t>(y, 0, dims.h - 1);
    z = std::clamp<int64_t>(z, 0, dims.d - 1);
    return v[size_t(((t * dims.d + z) * dims.h + y) * dims.w + x)];
  };
  auto featuresAt = [&](int64_t i, double* f) {
    const int64_t x = i % dims.w, y = i / dims.w % dims.h, z = i / plane % dims.d, t = i / (plane * dims.d);
    for (size_t k = 0; k < orbits.size(); ++k) {
      double sum = 0;
      const std::vector<int>& o = orbits[k].offsets;
      for (size_t j = 0; j < o.size(); j += 3) sum += at(x + o[j + 2], y + o[j + 1], z + o[j], t);
      f[k] = sum;
    }
    // A constant term, unlike the causal predictor.
    f[orbits.size()] = 1.0;
  };
  // The fit: every voxel of a strided sample predicts itself from its neighbours only.
  const int64_t wanted = std::max<int64_t>(int64_t(std::max(1, record->SamplesThousands)) * 1000, 1);
  // Floor division: 256 x 256 x 64 = 4194304 voxels with 30000 wanted gives stride 139.
  const int64_t stride = std::max<int64_t>(1, total / wanted);
  std::vector<double> m(size_t(n) * n, 0), rhs(static_cast<size_t>(n), 0), f(static_cast<size_t>(n));
  for (int64_t i = 0; i < total; i += stride) {
    featuresAt(i, f.data());
    for (int a = 0; a < n; ++a) {
      rhs[size_t(a)] += f[size_t(a)] * v[size_t(i)];
      for (int b = 0; b <= a; ++b) m[size_t(a) * n + b] += f[size_t(a)] * f[size_t(b)];
    }
  }
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) m[size_t(a) * n + b] = m[size_t(b) * n + a];
  std::vector<double> weights;
  // Chosen so that solveNormal's ridge is the mean diagonal times Ridge: Ridge 0.01 gives divisor
  // 0.1 and a ridge of 0.01 x the mean diagonal. A non-positive Ridge gives 1e-12 x the mean
  // diagonal.
  const double divisor = record->Ridge > 0 ? 1e-3 / record->Ridge : 1e9;
  if (!solveNormal(m, rhs, n, divisor, &weights)) return fail(L"The filter cannot be fitted");
  // Halfway point after the fit. If Step returns false, the function returns null.
  if (!progress.Step(1, 2)) return nullptr;
  FramePtr out(PR_FrameCreate(frame->type, frame->bpv, dims, false));
  if (!out) return fail(L"Not enough memory");
  // One task per line, over all time points, slices and rows.
  tbb::parallel_for(int64_t(0), int64_t(dims.t) * dims.d * dims.h, [&](int64_t line) {
    const int y = int(line % dims.h), z = int(line / dims.h % dims.d), t = int(line / (int64_t(dims.h) * dims.d));
    std::vector<double> g(static_cast<size_t>(n));
    for (int x = 0; x < dims.w; ++x) {
      const int64_t i = ((int64_t(t) * dims.d + z) * dims.h + y) * dims.w + x;
      const double original = twk::voxelValue(frame, x, y, z, t);
      if (undefined(original)) {
        twk::setVoxelValue(out.get(), x, y, z, t, original);
        continue;
      }
      featuresAt(i, g.data());
      double p = 0;
      for (int k = 0; k < n; ++k) p += weights[size_t(k)] * g[size_t(k)];
      if (record->ClipToRange) p = std::clamp(p, lo, hi);
      // With both flags set, the removed part is the input minus the clipped prediction.
      if (record->Residual) p = original - p;
      // Integer frames receive the rounded prediction.
      twk::setVoxelValue(out.get(), x, y, z, t, frame->type == FRM_INT ? std::round(p) : p);
    }
  });
  return out.release();
}
