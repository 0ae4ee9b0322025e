// FLEXR's grids, images, dense fields and B-spline control grids, and the settings of a record.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "registration/AutoFocus.h"
#include "registration/FlexrCore.h"

namespace twk::flexr {

// Each dimension is halved rounding up, so an odd edge keeps a partial block (w = 5 gives 3). A
// flat grid keeps d = 1 and its z origin, and the spacing doubles.
Grid Grid::coarser() const {
  Grid g = *this;
  g.w = (w + 1) / 2;
  g.h = (h + 1) / 2;
  g.d = flat() ? 1 : (d + 1) / 2;
  g.spacing = 2 * spacing;
  // The centre of block I lies half a fine voxel beyond its first voxel.
  g.origin[0] = origin[0] + 0.5 * spacing;
  g.origin[1] = origin[1] + 0.5 * spacing;
  if (!flat()) g.origin[2] = origin[2] + 0.5 * spacing;
  return g;
}

namespace {

// Position along one axis in voxels; false when it lies beyond the grid. An axis of one voxel
// reads that voxel within half a voxel of it (a flat z axis at any position).
inline bool axisCell(double f, int n, bool anywhere, int* i0, double* t) {
  // An axis of one voxel has no neighbour to blend with. The voxel is accepted within half a
  // voxel, or at any position when anywhere is set.
  if (n == 1) {
    if (!anywhere && std::abs(f) > 0.5) return false;
    *i0 = 0;
    *t = 0;
    return true;
  }
  // The 1e-6 slack accepts positions that land on the last voxel after rounding. Clamping i to n -
  // 2 keeps i + 1 inside the grid: with n = 4 and f = 3, i becomes 2 and t becomes 1, which reads
  // voxel 3 exactly.
  if (!(f >= -1e-6 && f <= n - 1 + 1e-6)) return false;
  int i = int(std::floor(f));
  i = std::clamp(i, 0, n - 2);
  *i0 = i;
  *t = std::clamp(f - i, 0.0, 1.0);
  return true;
}

// Positions outside the grid are pinned to the nearest edge, so this never fails. With n = 4, f =
// -2 gives i = 0, t = 0, and f = 7 gives i = 2, t = 1.
inline void axisClamped(double f, int n, int* i0, double* t) {
  if (n == 1) {
    *i0 = 0;
    *t = 0;
    return;
  }
  f = std::clamp(f, 0.0, double(n - 1));
  int i = std::min(int(f), n - 2);
  *i0 = i;
  *t = f - i;
}

// On an axis of one voxel the upper neighbour reuses the same index, so get is never called
// outside the grid. That axis's t is 0 anyway.
template <class Get>
inline float trilinear(const Grid& g, int x, int y, int z, double tx, double ty, double tz, Get get) {
  const int x1 = g.w > 1 ? x + 1 : x, y1 = g.h > 1 ? y + 1 : y, z1 = g.d > 1 ? z + 1 : z;
  const double c00 = get(x, y, z) * (1 - tx) + get(x1, y, z) * tx;
  const double c10 = get(x, y1, z) * (1 - tx) + get(x1, y1, z) * tx;
  const double c01 = get(x, y, z1) * (1 - tx) + get(x1, y, z1) * tx;
  const double c11 = get(x, y1, z1) * (1 - tx) + get(x1, y1, z1) * tx;
  const double c0 = c00 * (1 - ty) + c10 * ty, c1 = c01 * (1 - ty) + c11 * ty;
  return float(c0 * (1 - tz) + c1 * tz);
}

}  // namespace

// Returns kUndefined when any axis lies beyond the grid. On a flat grid the z coordinate is
// ignored.
float Image::sample(double x, double y, double z) const {
  const Grid& g = grid;
  int i, j, k;
  double tx, ty, tz;
  if (!axisCell((x - g.origin[0]) / g.spacing, g.w, false, &i, &tx) ||
      !axisCell((y - g.origin[1]) / g.spacing, g.h, false, &j, &ty) ||
      !axisCell((z - g.origin[2]) / g.spacing, g.d, g.flat(), &k, &tz))
    return kUndefined;
  return trilinear(g, i, j, k, tx, ty, tz, [&](int a, int b, int c) { return at(a, b, c); });
}

// Four taps per axis come from cubic convolution. A flat grid uses only x and y, and its z weights
// stay {1, 0, 0, 0} at first[2] = 0. Near an edge, or when a tap is NaN, the trilinear result is
// returned instead.
float Image::sampleCubic(double x, double y, double z) const {
  const Grid& g = grid;
  const double f[3] = {(x - g.origin[0]) / g.spacing, (y - g.origin[1]) / g.spacing, (z - g.origin[2]) / g.spacing};
  const int n[3] = {g.w, g.h, g.d};
  const int axes = g.flat() ? 2 : 3;
  int first[3] = {0, 0, 0};
  double w[3][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
  for (int a = 0; a < axes; ++a) {
    const int i = int(std::floor(f[a]));
    // The four taps must lie inside the grid; near the edge the trilinear value serves.
    if (i < 1 || i + 2 > n[a] - 1) return sample(x, y, z);
    const double t = f[a] - i;
    // Cubic convolution (a = -1/2) weights of the taps i - 1 .. i + 2.
    w[a][0] = ((-0.5 * t + 1.0) * t - 0.5) * t;
    w[a][1] = (1.5 * t - 2.5) * t * t + 1.0;
    w[a][2] = ((-1.5 * t + 2.0) * t + 0.5) * t;
    w[a][3] = (0.5 * t - 0.5) * t * t;
    first[a] = i - 1;
  }
  const int tz = axes == 3 ? 4 : 1;
  double sum = 0;
  for (int c = 0; c < tz; ++c)
    for (int b = 0; b < 4; ++b) {
      // The row relies on x being the fastest-varying index, so row[a] is voxel first[0] + a.
      const float* row = v.data() + g.index(first[0], first[1] + b, first[2] + c);
      const double wbc = w[1][b] * w[2][c];
      for (int a = 0; a < 4; ++a) {
        const float value = row[a];
        // Only NaN compares unequal to itself, so any NaN tap makes the whole result fall back to
        // trilinear.
        if (value != value) return sample(x, y, z);
        sum += w[0][a] * wbc * value;
      }
    }
  return float(sum);
}

// Outside the grid this extends the edge values outward, so the position alone never makes the
// result undefined.
float Image::sampleClamped(double x, double y, double z) const {
  const Grid& g = grid;
  int i, j, k;
  double tx, ty, tz;
  axisClamped((x - g.origin[0]) / g.spacing, g.w, &i, &tx);
  axisClamped((y - g.origin[1]) / g.spacing, g.h, &j, &ty);
  axisClamped((z - g.origin[2]) / g.spacing, g.d, &k, &tz);
  return trilinear(g, i, j, k, tx, ty, tz, [&](int a, int b, int c) { return at(a, b, c); });
}

// Averages each 2x2 (or 2x2x2) block of the fine image, skipping NaN voxels. Blocks at odd edges
// hold fewer voxels. A block with no defined voxel stays kUndefined. Each parallel task writes
// only its own output slice.
Image shrink(const Image& in) {
  Image out;
  out.grid = in.grid.coarser();
  const Grid& g = out.grid;
  const Grid& f = in.grid;
  out.v.assign(size_t(g.count()), kUndefined);
  tbb::parallel_for(0, g.d, [&](int z) {
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        double sum = 0;
        int n = 0;
        const int z1 = f.flat() ? 1 : std::min(2 * z + 2, f.d);
        for (int zz = f.flat() ? 0 : 2 * z; zz < z1; ++zz)
          for (int yy = 2 * y; yy < std::min(2 * y + 2, f.h); ++yy)
            for (int xx = 2 * x; xx < std::min(2 * x + 2, f.w); ++xx) {
              const float v = in.at(xx, yy, zz);
              if (v == v) {
                sum += v;
                ++n;
              }
            }
        if (n) out.v[size_t(g.index(x, y, z))] = float(sum / n);
      }
  });
  return out;
}

// Components are interleaved per voxel at 3 * index + c. Positions outside the grid take the edge
// displacement.
void VectorField::sample(double x, double y, double z, double u[3]) const {
  const Grid& g = grid;
  int i, j, k;
  double tx, ty, tz;
  axisClamped((x - g.origin[0]) / g.spacing, g.w, &i, &tx);
  axisClamped((y - g.origin[1]) / g.spacing, g.h, &j, &ty);
  axisClamped((z - g.origin[2]) / g.spacing, g.d, &k, &tz);
  for (int c = 0; c < 3; ++c)
    u[c] = trilinear(g, i, j, k, tx, ty, tz, [&](int a, int b, int e) { return data[3 * g.index(a, b, e) + c]; });
}

// On allocation failure this returns a default VectorField instead of throwing. owner holds the
// buffer that data points into and keeps it alive.
VectorField zeroField(const Grid& grid) {
  VectorField f;
  try {
    auto buffer = std::make_shared<std::vector<float>>(size_t(grid.count()) * 3, 0.0f);
    f.grid = grid;
    f.data = buffer->data();
    f.owner = buffer;
  } catch (const std::bad_alloc&) {
    f = VectorField();
  }
  return f;
}

// Per axis the span count is m = ceil(extent / spacing), so the real spacing extent / m never
// exceeds the request. For example, extent 100 and spacing 30 give m = 4, spacing 25 and 7
// coefficients. The -1e-9 stops an exact multiple (90 / 30) from gaining an extra span.
ControlGrid ControlGrid::over(const Grid& g, double spacing) {
  ControlGrid c;
  const int dims[3] = {g.w, g.h, g.d};
  for (int a = 0; a < 3; ++a) {
    c.origin[a] = g.origin[a];
    const double extent = (dims[a] - 1) * g.spacing;
    if (dims[a] == 1) {
      c.spans[a] = 1;
      c.n[a] = 1;
      c.spacing[a] = g.spacing;
      continue;
    }
    const int m = std::max(1, int(std::ceil(extent / std::max(spacing, 1e-6) - 1e-9)));
    c.spans[a] = m;
    c.spacing[a] = extent / m;
    // A cubic B-spline over m spans needs m + 3 coefficients.
    c.n[a] = m + 3;
  }
  // The three components are stored as separate blocks of count() coefficients each; component k
  // starts at k * count().
  c.coef.assign(size_t(3 * c.count()), 0.0);
  return c;
}

// The span index is clamped, so positions outside the grid use the end span with t clamped to [0,
// 1]. first names the first of four coefficients first .. first + 3, all valid because n = spans +
// 3. The uniform cubic B-spline weights sum to 1 and are 1/6, 4/6, 1/6, 0 at t = 0.
void ControlGrid::basis(int axis, double p, int* first, double w[4]) const {
  if (n[axis] == 1) {
    *first = 0;
    w[0] = 1;
    w[1] = w[2] = w[3] = 0;
    return;
  }
  const double u = (p - origin[axis]) / spacing[axis];
  int i = int(std::floor(u));
  i = std::clamp(i, 0, spans[axis] - 1);
  const double t = std::clamp(u - i, 0.0, 1.0), s = 1 - t;
  w[0] = s * s * s / 6;
  w[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
  w[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
  w[3] = t * t * t / 6;
  *first = i;
}

void ControlGrid::at(double x, double y, double z, double v[3]) const {
  int f[3];
  double w[3][4];
  basis(0, x, &f[0], w[0]);
  basis(1, y, &f[1], w[1]);
  basis(2, z, &f[2], w[2]);
  const int64_t total = count();
  // An axis with a single coefficient takes one tap, weighted 1.
  const int nz = n[2] == 1 ? 1 : 4, ny = n[1] == 1 ? 1 : 4, nx = n[0] == 1 ? 1 : 4;
  v[0] = v[1] = v[2] = 0;
  for (int c = 0; c < nz; ++c)
    for (int b = 0; b < ny; ++b) {
      const double wzy = w[2][c] * w[1][b];
      const int64_t row = (int64_t(f[2] + c) * n[1] + f[1] + b) * n[0] + f[0];
      for (int a = 0; a < nx; ++a) {
        const double ww = wzy * w[0][a];
        for (int k = 0; k < 3; ++k) v[k] += ww * coef[size_t(k * total + row + a)];
      }
    }
}

// The B-spline is separable. Weights depend only on one axis coordinate, so they are computed once
// per voxel index per axis, and each slice is then contracted in three passes. out must already
// hold data for its grid; every voxel gets the displacement times factor.
void ControlGrid::evaluate(VectorField* out, double factor) const {
  const Grid& g = out->grid;
  const int dims[3] = {g.w, g.h, g.d};
  // The basis of every voxel index on each axis.
  std::vector<int> first[3];
  std::vector<std::array<double, 4>> weights[3];
  for (int a = 0; a < 3; ++a) {
    first[a].resize(size_t(dims[a]));
    weights[a].resize(size_t(dims[a]));
    for (int i = 0; i < dims[a]; ++i)
      basis(a, g.origin[a] + i * g.spacing, &first[a][size_t(i)], weights[a][size_t(i)].data());
  }
  const int64_t total = count();
  const int taps[3] = {n[0] == 1 ? 1 : 4, n[1] == 1 ? 1 : 4, n[2] == 1 ? 1 : 4};
  // Each slice task owns its own plane and line buffers and writes a distinct slice, so coef is
  // only read.
  tbb::parallel_for(0, g.d, [&](int z) {
    // Contract z, then y, then x: per slice a plane of n[0] x n[1] and a line of n[0].
    std::vector<double> plane(size_t(3 * n[0] * n[1]), 0.0), line(size_t(3 * n[0]));
    const int fz = first[2][size_t(z)];
    const auto& wz = weights[2][size_t(z)];
    for (int k = 0; k < 3; ++k)
      for (int64_t i = 0; i < int64_t(n[0]) * n[1]; ++i) {
        double s = 0;
        for (int c = 0; c < taps[2]; ++c) s += wz[size_t(c)] * coef[size_t(k * total + int64_t(fz + c) * n[0] * n[1] + i)];
        plane[size_t(k * n[0] * n[1] + i)] = s;
      }
    for (int y = 0; y < g.h; ++y) {
      const int fy = first[1][size_t(y)];
      const auto& wy = weights[1][size_t(y)];
      for (int k = 0; k < 3; ++k)
        for (int i = 0; i < n[0]; ++i) {
          double s = 0;
          for (int b = 0; b < taps[1]; ++b) s += wy[size_t(b)] * plane[size_t(k * n[0] * n[1] + (fy + b) * n[0] + i)];
          line[size_t(k * n[0] + i)] = s;
        }
      float* dst = out->data + 3 * g.index(0, y, z);
      for (int x = 0; x < g.w; ++x) {
        const int fx = first[0][size_t(x)];
        const auto& wx = weights[0][size_t(x)];
        for (int k = 0; k < 3; ++k) {
          double s = 0;
          for (int a = 0; a < taps[0]; ++a) s += wx[size_t(a)] * line[size_t(k * n[0] + fx + a)];
          dst[3 * x + k] = float(s * factor);
        }
      }
    }
  });
}

void ControlGrid::scale(double s) {
  for (double& c : coef) c *= s;
}

// Gaussian-smooths the coefficients along each axis in turn. The sigma is given in the same units
// as spacing and converted to coefficient steps. Ends are extended by repeating the edge value.
// Axes where sigma is below 0.1 step are left unchanged.
void ControlGrid::smooth(double sigmaMm) {
  if (!(sigmaMm > 0)) return;
  const int64_t total = count();
  std::vector<double> tmp;
  for (int a = 0; a < 3; ++a) {
    if (n[a] == 1) continue;
    const double sigma = sigmaMm / spacing[a];
    if (sigma < 0.1) continue;
    // The kernel reaches 3 sigma. Every offset beyond the grid's own reach (n - 1) lands on an end
    // coefficient, so those offsets' weights are summed once into the tail and the work stays that
    // of the grid however wide the kernel is.
    const double reach = std::ceil(3 * sigma);
    // Example: sigma of 2 steps and n = 4 give reach 6 and r = 3, so offsets 4 to 6 go into the
    // tail.
    const int r = int(std::min(reach, double(n[a] - 1)));
    std::vector<double> k(size_t(2 * r + 1));
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = std::exp(-0.5 * i * i / (sigma * sigma));
    double tail = 0;
    if (reach > r) {
      // Summing term by term is capped at about a million terms; wider tails use the erf integral
      // from r + 0.5 to reach + 0.5.
      constexpr double kSummedTerms = 1 << 20;
      if (reach - r <= kSummedTerms) {
        for (double i = r + 1; i <= reach; ++i) tail += std::exp(-0.5 * i * i / (sigma * sigma));
      } else {
        // So many terms that their sum is the integral of the Gaussian over them (midpoint rule).
        const double to = 1 / (sigma * std::sqrt(2.0));
        tail = sigma * std::sqrt(M_PI / 2) * (std::erf((reach + 0.5) * to) - std::erf((r + 0.5) * to));
      }
      sum += 2 * tail;
      // The tail is divided by the same total as the kernel, so all weights together still sum to
      // 1.
      tail /= sum;
    }
    for (double& v : k) v /= sum;
    const int64_t stride = a == 0 ? 1 : a == 1 ? n[0] : int64_t(n[0]) * n[1];
    for (int c = 0; c < 3; ++c) {
      tmp.assign(coef.begin() + c * total, coef.begin() + (c + 1) * total);
      for (int64_t i = 0; i < total; ++i) {
        // pos is this coefficient's coordinate along axis a. i / stride drops the faster axes, and
        // % n[a] drops the slower ones.
        const int pos = int(i / stride % n[a]);
        double s = 0;
        for (int o = -r; o <= r; ++o) {
          const int q = std::clamp(pos + o, 0, n[a] - 1);
          s += k[size_t(o + r)] * tmp[size_t(i + int64_t(q - pos) * stride)];
        }
        // The tail only arises when r = n - 1. Then every offset beyond r runs past an end and
        // lands on the first or last coefficient of this line.
        if (tail > 0) s += tail * (tmp[size_t(i - int64_t(pos) * stride)] + tmp[size_t(i + int64_t(n[a] - 1 - pos) * stride)]);
        coef[size_t(c * total + i)] = s;
      }
    }
  }
}

// Returns the smallest positive spacing among the enabled keypoint kinds, or 0 when none applies.
// Enabled spacings 8 and 5 give 5.
double keypointSpacing(const VA_FLEXRCOMMON& r) {
  double s = 0;
  auto take = [&](bool on, double v) {
    if (on && v > 0) s = s > 0 ? std::min(s, v) : v;
  };
  take(r.regularGridKeypoints, r.regularGrid);
  take(r.featureKeypoints, r.featureDensity);
  take(r.edgeKeypoints, r.edgeGrid);
  take(r.roiSurfaceKeypoints, r.roiSurfaceGrid);
  return s;
}

// On failure this sets error and returns false, possibly leaving s partly filled.
bool settingsOf(const VA_FLEXRCOMMON& r, Settings* s, CString* error) {
  auto bad = [&](const wchar_t* why) {
    *error = why;
    return false;
  };
  switch (r.measure) {
    case VA_REGMEASURE_SIGNAL_DIFFERENCE: s->radius = r.signalDifferenceRadius; break;
    case VA_REGMEASURE_CROSS_CORRELATION: s->radius = r.crossCorrelationRadius; break;
    case VA_REGMEASURE_MUTUAL_INFO:
    // Mutual information falls back to radius 3 when none is given.
    case VA_REGMEASURE_MUTUAL_INFO_NORM: s->radius = r.mutualInfoRadius > 0 ? r.mutualInfoRadius : 3; break;
    case VA_REGMEASURE_MICRO_SEGMENTATION: s->radius = r.microSegmentationRadius; break;
    // The radius is sscRadius kept in 1 .. 3 plus one, so it ranges from 2 to 4.
    case VA_REGMEASURE_SELF_SIMILARITY: s->radius = std::clamp(r.sscRadius, 1, 3) + 1; break;
    default: return bad(L"Unknown similarity measure");
  }
  s->radius = std::clamp(s->radius, 1, 12);
  s->measure = r.measure;
  if (r.precision != 32 && r.precision != 64) return bad(L"Invalid Regularization precision");
  s->doublePrecision = r.precision == 64;
  // Writing !(x > 0) also rejects NaN, which every comparison fails.
  if (!(r.maxDisplacement > 0) || !std::isfinite(r.maxDisplacement)) return bad(L"Max displacement must be positive");
  s->maxDisplacement = r.maxDisplacement;
  if (!(r.regularization > 0) || !std::isfinite(r.regularization))
    return bad(L"Similarity preference over Regularity must be positive");
  s->regularization = r.regularization;
  s->sameModality = r.sameModality != 0;
  // A bin count of zero or less selects 32; any other value is kept within 2 .. 64.
  s->miBins = r.mutualInfoBins > 0 ? std::clamp(r.mutualInfoBins, 2, 64) : 32;
  s->sscRadius = std::clamp(r.sscRadius, 1, 3);
  s->sscPatch = std::clamp(r.sscPatch, 1, 10);
  s->smoothness = std::max(0.0, r.flowFieldSmoothness);
  // The control spacing is at least half the smoothness: keypoint spacing 4 with smoothness 10
  // gives 5.
  s->controlSpacing = std::max(keypointSpacing(r), s->smoothness / 2);
  // Passes are kept within 1 .. 5 and dropPercent within 0 .. 90.
  s->passes = std::clamp(r.hiddenInt1, 1, 5);
  s->dropPercent = std::clamp(r.hiddenValue1, 0.0, 90.0);
  s->membrane = std::max(0.0, r.hiddenValue2);
  s->tolerance = std::max(0.0, r.hiddenValue3);
  s->symmetric = r.hiddenInt2 != 0;
  return true;
}

}  // namespace twk::flexr
