// FLEXR matching: per keypoint a discrete search of a local measure, sub-voxel refinement and a
// confidence weight (Flexr.h, step 4).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "registration/AutoFocus.h"
#include "registration/FlexrCore.h"

namespace twk::flexr {

namespace {

constexpr uint8_t kNoLabel = 255;

// Values at fractions of the sorted defined values of an image (a thinned sample of them).
std::vector<float> quantiles(const Image& im, std::initializer_list<double> fractions) {
  std::vector<float> sample;
  const size_t step = std::max<size_t>(1, im.v.size() / 200000);
  for (size_t i = 0; i < im.v.size(); i += step)
    if (im.v[i] == im.v[i]) sample.push_back(im.v[i]);
  std::vector<float> out;
  if (sample.empty()) {
    for (size_t i = 0; i < fractions.size(); ++i) out.push_back(0);
    return out;
  }
  std::sort(sample.begin(), sample.end());
  for (double f : fractions) out.push_back(sample[std::min(sample.size() - 1, size_t(f * (sample.size() - 1) + 0.5))]);
  return out;
}

// The bin coordinate (0 .. bins - 1, continuous) of every voxel over the image's range (the 0.5 and
// 99.5 percentiles), NaN where undefined.
std::vector<float> binPositions(const Image& im, int bins) {
  const auto q = quantiles(im, {0.005, 0.995});
  const float lo = q[0], hi = q[1] > q[0] ? q[1] : q[0] + 1;
  const float scale = float(bins - 1) / (hi - lo);
  std::vector<float> out(im.v.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, im.v.size(), 8192), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      const float v = im.v[i];
      out[i] = v != v ? kUndefined : std::clamp((v - lo) * scale, 0.0f, float(bins - 1));
    }
  });
  return out;
}

// Bilinear value of a bins x bins table (row: the target's bin) at continuous bin coordinates.
inline float tableAt(const float* table, int bins, float a, float b) {
  const int ia = std::min(int(a), bins - 2), ib = std::min(int(b), bins - 2);
  const float fa = a - float(ia), fb = b - float(ib);
  const float* r0 = table + ia * bins + ib;
  const float* r1 = r0 + bins;
  return (1 - fa) * ((1 - fb) * r0[0] + fb * r0[1]) + fa * ((1 - fb) * r1[0] + fb * r1[1]);
}

// Linear value of a table of bins at a continuous bin coordinate.
inline float lineAt(const float* line, int bins, float a) {
  const int i = std::min(int(a), bins - 2);
  const float f = a - float(i);
  return (1 - f) * line[i] + f * line[i + 1];
}

// Three classes at the image's own terciles.
std::vector<uint8_t> classImage(const Image& im) {
  const auto q = quantiles(im, {1.0 / 3, 2.0 / 3});
  std::vector<uint8_t> out(im.v.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, im.v.size(), 8192), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      const float v = im.v[i];
      out[i] = v != v ? kNoLabel : v <= q[0] ? 0 : v <= q[1] ? 1 : 2;
    }
  });
  return out;
}

// Box sum of half-width r along every axis of a grid (zero beyond the edges), in place.
void boxSum(std::vector<float>& v, const Grid& g, int r) {
  const int dims[3] = {g.w, g.h, g.d};
  for (int axis = 0; axis < (g.flat() ? 2 : 3); ++axis) {
    const int n = dims[axis];
    const int64_t stride = axis == 0 ? 1 : axis == 1 ? g.w : int64_t(g.w) * g.h;
    const int64_t lines = g.count() / n;
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 256), [&](const tbb::blocked_range<int64_t>& range) {
      std::vector<double> prefix(size_t(n) + 1);
      for (int64_t l = range.begin(); l < range.end(); ++l) {
        int64_t base;
        if (axis == 0) base = l * g.w;
        else if (axis == 1) base = (l / g.w) * int64_t(g.w) * g.h + l % g.w;
        else base = l;
        prefix[0] = 0;
        for (int i = 0; i < n; ++i) prefix[size_t(i) + 1] = prefix[size_t(i)] + v[size_t(base + i * stride)];
        for (int i = 0; i < n; ++i) {
          const int a = std::max(0, i - r), b = std::min(n - 1, i + r);
          v[size_t(base + i * stride)] = float(prefix[size_t(b) + 1] - prefix[size_t(a)]);
        }
      }
    });
  }
}

// Self-similarity context descriptors (channels per voxel, uint8): pairs of the six neighbours at
// the radius that lie sqrt(2) radii apart (twelve; four in a flat grid), D the patch distance of
// the pair, V the mean of a voxel's D, exp(-D / V) quantised.
std::vector<uint8_t> sscDescriptors(const Image& im, int radius, int patch, int* channels) {
  const Grid& g = im.grid;
  std::vector<std::array<int, 6>> pairs;
  const int R = radius;
  const int axes = g.flat() ? 2 : 3;
  for (int a = 0; a < axes; ++a)
    for (int b = a + 1; b < axes; ++b)
      for (int sa : {-1, 1})
        for (int sb : {-1, 1}) {
          std::array<int, 6> p{0, 0, 0, 0, 0, 0};
          p[size_t(a)] = sa * R;
          p[size_t(3 + b)] = sb * R;
          pairs.push_back(p);
        }
  *channels = int(pairs.size());
  const int64_t n = g.count();
  std::vector<float> mean(static_cast<size_t>(n), 0.0f), dist(static_cast<size_t>(n));
  auto value = [&](int x, int y, int z) {
    x = std::clamp(x, 0, g.w - 1);
    y = std::clamp(y, 0, g.h - 1);
    z = std::clamp(z, 0, g.d - 1);
    const float v = im.at(x, y, z);
    return v == v ? v : 0.0f;
  };
  auto distances = [&](const std::array<int, 6>& p) {
    tbb::parallel_for(0, g.d, [&](int z) {
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          const float e = value(x + p[0], y + p[1], z + p[2]) - value(x + p[3], y + p[4], z + p[5]);
          dist[size_t(g.index(x, y, z))] = e * e;
        }
    });
    boxSum(dist, g, patch / 2);
  };
  for (const auto& p : pairs) {
    distances(p);
    tbb::parallel_for(int64_t(0), n, [&](int64_t i) { mean[size_t(i)] += dist[size_t(i)] / float(pairs.size()); });
  }
  // A floor on V keeps flat regions from amplifying noise.
  double global = 0;
  for (float m : mean) global += m;
  global /= double(std::max<int64_t>(1, n));
  const float floorV = float(std::max(1e-12, 0.01 * global));
  std::vector<uint8_t> out(size_t(n * int64_t(pairs.size())));
  for (size_t c = 0; c < pairs.size(); ++c) {
    distances(pairs[c]);
    tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
      const float v = std::max(mean[size_t(i)], floorV);
      out[size_t(i * int64_t(pairs.size())) + c] = uint8_t(std::lround(255.0 * std::exp(-dist[size_t(i)] / v)));
    });
  }
  return out;
}

// The rows of a target cube and of the warped rows beside it, for sums of N candidates at once.
struct CubeWalk {
  const float* target;  // the cube's centre
  const float* warped;  // x = 0 of the candidates' centre row and slice
  int64_t targetRow, targetSlice, warpedRow, warpedSlice;
  const int* lo;  // the cube's first and last offsets on each axis, on the stride's lattice
  const int* hi;
  int stride;

  // The sums of the warped values, their squares and their products with the target's of N
  // candidates whose centres lie at x = shift[l], each in cost()'s order (voxel by voxel, x
  // fastest). With holes the voxels where the target is undefined are left out.
  template <int N, bool holes>
  void add(const int* shift, double* s2, double* s22, double* s12) const {
    double b1[N], b2[N], ab[N];
    for (int l = 0; l < N; ++l) b1[l] = b2[l] = ab[l] = 0;
    for (int dz = lo[2]; dz <= hi[2]; dz += stride)
      for (int dy = lo[1]; dy <= hi[1]; dy += stride) {
        const float* ta = target + dz * targetSlice + dy * targetRow;
        const float* wb = warped + dz * warpedSlice + dy * warpedRow;
        for (int dx = lo[0]; dx <= hi[0]; dx += stride) {
          const float af = ta[dx];
          if (holes && af != af) continue;
          const double a = af;
          for (int l = 0; l < N; ++l) {
            const float b = wb[shift[l] + dx];
            b1[l] += b;
            b2[l] += double(b) * b;
            ab[l] += a * b;
          }
        }
      }
    for (int l = 0; l < N; ++l) s2[l] = b1[l], s22[l] = b2[l], s12[l] = ab[l];
  }
};

}  // namespace

struct LevelMatcher::Data {
  Settings s;
  const Image* target = nullptr;
  const Image* warped = nullptr;
  std::vector<uint8_t> labelsT, labelsW;  // micro-segmentation classes
  // Mutual information: the bin coordinates of both images and, from their joint histogram over
  // the level (the source as warped so far), -log p(a, b) / (p(a) p(b)) and -log p(a, b) per pair
  // of bins and -log p(a), -log p(b) per bin.
  std::vector<float> binT, binW;
  std::vector<float> pointwise, joint, marginalT, marginalW;
  std::vector<uint8_t> descT, descW;      // SSC
  int channels = 0;
  double flatVariance = 0;                // target cubes below this variance are not matched
  int offset[3] = {0, 0, 0};              // target voxel + offset = warped voxel
  bool direct = false;                    // every candidate rated on its own (see LevelMatcher)

  // The sums of a target cube that every candidate of cross correlation or signal difference
  // shares: n, the sum of its values and of their squares over the voxels of the stride that lie
  // inside its grid (offsets lo..hi on each axis) and are defined there, in the order cost() adds
  // them. A candidate whose warped cube lies inside its grid and is defined at all of those voxels
  // counts exactly them. Whole: the cube lies inside and is defined at every voxel of the stride.
  struct TargetSums {
    bool shared = false;  // cross correlation or signal difference, candidates rated together
    bool whole = false;
    int lo[3] = {0, 0, 0}, hi[3] = {-1, -1, -1};
    int n = 0;
    double s1 = 0, s11 = 0;
  };
  TargetSums targetSums(const int t[3], int stride) const;

  // The cost of the target cube about t against the warped cube about w; NaN when fewer than half
  // of the cube's voxels count.
  // With a stride of 2 every second voxel of the cube on each axis (the coarse search). With a
  // support (one byte per cube offset, x fastest) only the offsets it marks count.
  double cost(const int t[3], const int w[3], std::vector<int>& hist, int stride = 1,
              const uint8_t* support = nullptr) const;
  // The costs of count candidates w0 + (j step, 0, 0) against the target cube about t (sums: its
  // targetSums at the stride) into out[j], each equal to the bit to cost(t, w, hist, stride). On
  // cross correlation or signal difference the target is read once for all of them and each
  // candidate whose warped cube lies inside its grid adds only its own sums over the voxels where
  // the target is inside and defined; any other candidate goes through cost().
  void rateRow(const int t[3], const TargetSums& sums, const int w0[3], int step, int count, int stride,
               std::vector<int>& hist, double* out) const;
  // The costs of the target cubes about t0 and t1 against the one warped cube about w into out,
  // each equal to the bit to cost(t, w, hist): on whole cubes of cross correlation or signal
  // difference the warped cube is read once for both.
  void ratePair(const int t0[3], const int t1[3], const int w[3], std::vector<int>& hist, double out[2]) const;
  // The five costs of a sub-voxel refinement along an axis over one support (see supportOf):
  // out = cost(t, wb), cost(t, wb - e), cost(t, wb + e), cost(t + e, wb), cost(t - e, wb) for the
  // unit step e of the axis, each equal to the bit to cost(..., support). The support marks the
  // voxels every one of them counts, so cross correlation and signal difference read each cube
  // once for all five.
  void rateSupported(const int t[3], const int wb[3], int axis, const uint8_t* support, std::vector<int>& hist,
                     double out[5]) const;
  // Cross correlation or signal difference of n counted voxels from their sums.
  double correlationCost(int n, double s1, double s2, double s11, double s22, double s12) const;
  // The cube offsets y at which the target is defined at t + y + k and the warped source at
  // w + y + k for every k of -1, 0, 1 along the axis: the voxels that every cost of a sub-voxel
  // refinement along it can count, so that its costs are all taken over the same voxels.
  void supportOf(const int t[3], const int w[3], int axis, std::vector<uint8_t>* support) const;
  // Whether the cubes about t and w grown by one voxel lie inside their grids and are defined
  // throughout (then every support is whole).
  bool wholeCubes(const int t[3], const int w[3]) const;
  // Whether the target cube about t is flat (or mostly undefined).
  bool flatTarget(const int t[3]) const;
  // The mutual-information tables from the joint histogram of the two images where both are
  // defined (each pair of voxels spread over its four nearest bins, then smoothed by a Gaussian of
  // one bin).
  void jointStatistics();
};

void LevelMatcher::Data::jointStatistics() {
  const int B = s.miBins;
  const Grid& g = target->grid;
  const Grid& gw = warped->grid;
  // One histogram per slice, summed in slice order: the same sums on any number of threads.
  std::vector<double> slices(size_t(g.d) * B * B, 0.0);
  tbb::parallel_for(0, g.d, [&](int z) {
    double* h = slices.data() + size_t(z) * B * B;
    for (int y = 0; y < g.h; ++y) {
      const int wy = y + offset[1], wz = z + offset[2];
      if (wy < 0 || wz < 0 || wy >= gw.h || wz >= gw.d) continue;
      for (int x = 0; x < g.w; ++x) {
        const int wx = x + offset[0];
        if (wx < 0 || wx >= gw.w) continue;
        const float a = binT[size_t(g.index(x, y, z))], b = binW[size_t(gw.index(wx, wy, wz))];
        if (a != a || b != b) continue;
        const int ia = std::min(int(a), B - 2), ib = std::min(int(b), B - 2);
        const double fa = a - ia, fb = b - ib;
        h[ia * B + ib] += (1 - fa) * (1 - fb);
        h[ia * B + ib + 1] += (1 - fa) * fb;
        h[(ia + 1) * B + ib] += fa * (1 - fb);
        h[(ia + 1) * B + ib + 1] += fa * fb;
      }
    }
  });
  using Histogram = std::vector<double>;
  Histogram h(size_t(B) * B, 0.0);
  for (int z = 0; z < g.d; ++z)
    for (size_t i = 0; i < h.size(); ++i) h[i] += slices[size_t(z) * B * B + i];
  // Gaussian smoothing of one bin along both axes.
  const double k[3] = {std::exp(-0.5), 1.0, std::exp(-0.5)};
  for (int axis = 0; axis < 2; ++axis) {
    Histogram o(h.size(), 0.0);
    for (int i = 0; i < B; ++i)
      for (int j = 0; j < B; ++j) {
        double sum = 0, ws = 0;
        for (int e = -1; e <= 1; ++e) {
          const int ii = axis == 0 ? i + e : i, jj = axis == 1 ? j + e : j;
          if (ii < 0 || jj < 0 || ii >= B || jj >= B) continue;
          sum += k[e + 1] * h[size_t(ii * B + jj)];
          ws += k[e + 1];
        }
        o[size_t(i * B + j)] = sum / ws;
      }
    h.swap(o);
  }
  double total = 0;
  for (double v : h) total += v;
  pointwise.assign(size_t(B) * B, 0.0f);
  joint.assign(size_t(B) * B, 0.0f);
  marginalT.assign(size_t(B), 0.0f);
  marginalW.assign(size_t(B), 0.0f);
  if (!(total > 0)) return;
  // A floor of a millionth keeps pairs never seen finite (and unlikely).
  const double floor = 1e-6;
  std::vector<double> pa(size_t(B), 0.0), pb(size_t(B), 0.0);
  for (int i = 0; i < B; ++i)
    for (int j = 0; j < B; ++j) {
      const double p = h[size_t(i * B + j)] / total;
      pa[size_t(i)] += p;
      pb[size_t(j)] += p;
    }
  for (int i = 0; i < B; ++i) {
    marginalT[size_t(i)] = float(-std::log(pa[size_t(i)] + floor));
    marginalW[size_t(i)] = float(-std::log(pb[size_t(i)] + floor));
  }
  for (int i = 0; i < B; ++i)
    for (int j = 0; j < B; ++j) {
      const double p = h[size_t(i * B + j)] / total + floor;
      joint[size_t(i * B + j)] = float(-std::log(p));
      pointwise[size_t(i * B + j)] = float(-std::log(p / ((pa[size_t(i)] + floor) * (pb[size_t(j)] + floor))));
    }
}

bool LevelMatcher::Data::flatTarget(const int t[3]) const {
  const Grid& g = target->grid;
  const int r = s.radius, rz = g.flat() ? 0 : r;
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int z = std::max(0, t[2] - rz); z <= std::min(g.d - 1, t[2] + rz); ++z)
    for (int y = std::max(0, t[1] - r); y <= std::min(g.h - 1, t[1] + r); ++y)
      for (int x = std::max(0, t[0] - r); x <= std::min(g.w - 1, t[0] + r); ++x) {
        const float v = target->at(x, y, z);
        if (v != v) continue;
        sum += v;
        sum2 += double(v) * v;
        ++n;
      }
  if (2 * n < (2 * r + 1) * (2 * r + 1) * (2 * rz + 1)) return true;
  return sum2 / n - (sum / n) * (sum / n) <= flatVariance;
}

LevelMatcher::LevelMatcher(const Settings& s, const Image& target, const Image& warped, bool direct)
    : data_(new Data) {
  Data& d = *data_;
  d.s = s;
  d.direct = direct;
  d.target = &target;
  d.warped = &warped;
  for (int a = 0; a < 3; ++a)
    d.offset[a] = int(std::lround((target.grid.origin[a] - warped.grid.origin[a]) / target.grid.spacing));
  switch (s.measure) {
    case VA_REGMEASURE_MUTUAL_INFO:
    case VA_REGMEASURE_MUTUAL_INFO_NORM:
      d.binT = binPositions(target, s.miBins);
      d.binW = binPositions(warped, s.miBins);
      d.jointStatistics();
      break;
    case VA_REGMEASURE_MICRO_SEGMENTATION:
      d.labelsT = classImage(target);
      d.labelsW = classImage(warped);
      break;
    case VA_REGMEASURE_SELF_SIMILARITY:
      d.descT = sscDescriptors(target, s.sscRadius, s.sscPatch, &d.channels);
      d.descW = sscDescriptors(warped, s.sscRadius, s.sscPatch, &d.channels);
      break;
    default: break;
  }
  // Cubes of the target flatter than a twentieth of its spread carry no match (air, flat tissue).
  double sum = 0, sum2 = 0;
  int64_t count = 0;
  for (size_t i = 0; i < target.v.size(); i += 7) {
    const float v = target.v[i];
    if (v != v) continue;
    sum += v;
    sum2 += double(v) * v;
    ++count;
  }
  if (count > 1) d.flatVariance = std::max(0.0, sum2 / count - (sum / count) * (sum / count)) * 0.05 * 0.05;
}

LevelMatcher::~LevelMatcher() = default;

void LevelMatcher::Data::supportOf(const int t[3], const int wt[3], int axis, std::vector<uint8_t>* support) const {
  const Grid& g = target->grid;
  const int r = s.radius;
  const int rz = g.flat() ? 0 : r;
  const int side = 2 * r + 1;
  if (direct) {
    // Voxel by voxel: six look-ups per cube offset.
    support->assign(size_t(side) * side * (2 * rz + 1), 0);
    auto defined = [](const Image& im, int x, int y, int z) {
      const Grid& on = im.grid;
      if (x < 0 || y < 0 || z < 0 || x >= on.w || y >= on.h || z >= on.d) return false;
      const float v = im.at(x, y, z);
      return v == v;
    };
    for (int dz = -rz; dz <= rz; ++dz)
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          bool ok = true;
          for (int k = -1; k <= 1 && ok; ++k) {
            const int e[3] = {axis == 0 ? k : 0, axis == 1 ? k : 0, axis == 2 ? k : 0};
            ok = defined(*target, t[0] + dx + e[0], t[1] + dy + e[1], t[2] + dz + e[2]) &&
                 defined(*warped, wt[0] + offset[0] + dx + e[0], wt[1] + offset[1] + dy + e[1],
                         wt[2] + offset[2] + dz + e[2]);
          }
          (*support)[size_t(((dz + rz) * side + dy + r) * side + dx + r)] = ok;
        }
    return;
  }
  // Whether each image is defined over the cube grown by one voxel along the axis, row by row
  // (one bounds check per row and the defined test once per voxel, not once per use).
  const int grow[3] = {axis == 0, axis == 1, axis == 2};
  const int sx = side + 2 * grow[0], sy = side + 2 * grow[1], sz = 2 * rz + 1 + 2 * grow[2];
  const int64_t plane = int64_t(sx) * sy;
  std::vector<uint8_t> definedT(size_t(plane * sz)), definedW(size_t(plane * sz));
  auto fill = [&](const Image& im, const int c[3], std::vector<uint8_t>& out) {
    const Grid& on = im.grid;
    const int x0 = c[0] - r - grow[0], y0 = c[1] - r - grow[1], z0 = c[2] - rz - grow[2];
    const int xa = std::max(0, -x0), xb = std::min(sx, on.w - x0);  // columns inside the grid
    for (int z = 0; z < sz; ++z)
      for (int y = 0; y < sy; ++y) {
        uint8_t* row = out.data() + z * plane + int64_t(y) * sx;
        std::fill(row, row + sx, uint8_t(0));
        const int gy = y0 + y, gz = z0 + z;
        if (gy < 0 || gz < 0 || gy >= on.h || gz >= on.d) continue;
        const float* v = im.v.data() + on.index(0, gy, gz);
        for (int x = xa; x < xb; ++x) row[x] = v[x0 + x] == v[x0 + x];
      }
  };
  fill(*target, t, definedT);
  const int w[3] = {wt[0] + offset[0], wt[1] + offset[1], wt[2] + offset[2]};
  fill(*warped, w, definedW);
  const int64_t stride = axis == 0 ? 1 : axis == 1 ? sx : plane;
  support->assign(size_t(side) * side * (2 * rz + 1), 0);
  uint8_t* out = support->data();
  for (int z = 0; z <= 2 * rz; ++z)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        // The grown cube's voxel of this offset, then its neighbours k = -1, +1 along the axis.
        const int64_t i = (z + grow[2]) * plane + int64_t(y + grow[1]) * sx + x + grow[0];
        *out++ = definedT[size_t(i - stride)] && definedW[size_t(i - stride)] && definedT[size_t(i)] &&
                 definedW[size_t(i)] && definedT[size_t(i + stride)] && definedW[size_t(i + stride)];
      }
}

bool LevelMatcher::Data::wholeCubes(const int t[3], const int wt[3]) const {
  const int r = s.radius + 1;
  const int w[3] = {wt[0] + offset[0], wt[1] + offset[1], wt[2] + offset[2]};
  auto whole = [&](const Image& im, const int c[3]) {
    const Grid& on = im.grid;
    const int rz = on.flat() ? 0 : r;
    if (c[0] - r < 0 || c[1] - r < 0 || c[2] - rz < 0 || c[0] + r >= on.w || c[1] + r >= on.h || c[2] + rz >= on.d)
      return false;
    for (int z = c[2] - rz; z <= c[2] + rz; ++z)
      for (int y = c[1] - r; y <= c[1] + r; ++y) {
        const float* row = im.v.data() + on.index(c[0] - r, y, z);
        for (int x = 0; x <= 2 * r; ++x)
          if (row[x] != row[x]) return false;
      }
    return true;
  };
  return whole(*target, t) && whole(*warped, w);
}

double LevelMatcher::Data::cost(const int t[3], const int wt[3], std::vector<int>& hist, int stride,
                                const uint8_t* support) const {
  const Grid& g = target->grid;
  const Grid& gw = warped->grid;
  // The warped cube's centre on the warped image's own (wider) grid.
  const int w[3] = {wt[0] + offset[0], wt[1] + offset[1], wt[2] + offset[2]};
  const int r = s.radius;
  const int rz = g.flat() ? 0 : r;
  const int along = 2 * (r / stride) + 1, alongZ = 2 * (rz / stride) + 1;
  const int full = along * along * alongZ;
  // Both cubes inside the grid, or voxel by voxel checks.
  auto inside = [&](const int c[3], const Grid& on) {
    return c[0] - r >= 0 && c[1] - r >= 0 && c[2] - rz >= 0 && c[0] + r < on.w && c[1] + r < on.h && c[2] + rz < on.d;
  };
  const bool fast = inside(t, g) && inside(w, gw);
  const float* tv = target->v.data();
  const float* wv = warped->v.data();
  const int m = s.measure;
  int n = 0;
  double s1 = 0, s2 = 0, s11 = 0, s22 = 0, s12 = 0;
  const int bins = m == VA_REGMEASURE_MICRO_SEGMENTATION ? 3 : s.miBins;
  const bool histogram = m == VA_REGMEASURE_MICRO_SEGMENTATION;
  const bool mutual = m == VA_REGMEASURE_MUTUAL_INFO || m == VA_REGMEASURE_MUTUAL_INFO_NORM;
  if (histogram) std::fill(hist.begin(), hist.begin() + bins * bins, 0);
  const int rs = r / stride * stride, rzs = rz / stride * stride;
  for (int dz = -rzs; dz <= rzs; dz += stride)
    for (int dy = -rs; dy <= rs; dy += stride) {
      const int ty = t[1] + dy, tz = t[2] + dz, wy = w[1] + dy, wz = w[2] + dz;
      if (!fast && (ty < 0 || tz < 0 || ty >= g.h || tz >= g.d || wy < 0 || wz < 0 || wy >= gw.h || wz >= gw.d)) continue;
      int x0 = -rs, x1 = rs;
      if (!fast) {
        x0 = std::max({-rs, -t[0], -w[0]});
        x1 = std::min({rs, g.w - 1 - t[0], gw.w - 1 - w[0]});
        // Stay on the stride's lattice.
        x0 = -rs + (x0 + rs + stride - 1) / stride * stride;
        if (x0 > x1) continue;
      }
      const int64_t ti = g.index(t[0], ty, tz), wi = gw.index(w[0], wy, wz);
      // The support's row of this dy, dz (indexed by dx + r).
      const uint8_t* row = support ? support + ((dz + rz) * (2 * r + 1) + dy + r) * (2 * r + 1) + r : nullptr;
      if (m == VA_REGMEASURE_CROSS_CORRELATION || m == VA_REGMEASURE_SIGNAL_DIFFERENCE) {
        for (int dx = x0; dx <= x1; dx += stride) {
          const float a = tv[ti + dx], b = wv[wi + dx];
          if (a != a || b != b || (row && !row[dx])) continue;
          ++n;
          s1 += a;
          s2 += b;
          s11 += double(a) * a;
          s22 += double(b) * b;
          s12 += double(a) * b;
        }
      } else if (mutual) {
        const float* ba = binT.data() + ti;
        const float* bb = binW.data() + wi;
        const float* pmi = pointwise.data();
        for (int dx = x0; dx <= x1; dx += stride) {
          const float a = ba[dx], b = bb[dx];
          if (a != a || b != b || (row && !row[dx])) continue;
          ++n;
          if (m == VA_REGMEASURE_MUTUAL_INFO) {
            s12 += tableAt(pmi, bins, a, b);
          } else {
            s11 += tableAt(joint.data(), bins, a, b);
            s22 += lineAt(marginalT.data(), bins, a) + lineAt(marginalW.data(), bins, b);
          }
        }
      } else if (histogram) {
        const uint8_t* la = labelsT.data() + ti;
        const uint8_t* lb = labelsW.data() + wi;
        for (int dx = x0; dx <= x1; dx += stride) {
          if (la[dx] == kNoLabel || lb[dx] == kNoLabel || (row && !row[dx])) continue;
          ++n;
          ++hist[size_t(la[dx] * bins + lb[dx])];
        }
      } else {
        const int c = channels;
        for (int dx = x0; dx <= x1; dx += stride) {
          if (tv[ti + dx] != tv[ti + dx] || wv[wi + dx] != wv[wi + dx] || (row && !row[dx])) continue;
          const uint8_t* da = descT.data() + (ti + dx) * c;
          const uint8_t* db = descW.data() + (wi + dx) * c;
          int sum = 0;
          for (int k = 0; k < c; ++k) sum += std::abs(int(da[k]) - int(db[k]));
          ++n;
          s12 += sum;
        }
      }
    }
  if (2 * n < full || n < 4) return std::numeric_limits<double>::quiet_NaN();
  switch (m) {
    case VA_REGMEASURE_SIGNAL_DIFFERENCE:
    case VA_REGMEASURE_CROSS_CORRELATION: return correlationCost(n, s1, s2, s11, s22, s12);
    // The pointwise mutual information of the cube's pairs of values under the level's joint
    // distribution (its mean, negated), and the normalised form (H(A) + H(B)) / H(A, B) with the
    // entropies taken as the cube's means of -log p.
    case VA_REGMEASURE_MUTUAL_INFO: return s12 / n;
    case VA_REGMEASURE_MUTUAL_INFO_NORM: return s11 > 0 ? -s22 / s11 : -1.0;
    case VA_REGMEASURE_MICRO_SEGMENTATION: {
      static const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
      int best = 0;
      for (int p = 0; p < (s.sameModality ? 1 : 6); ++p) {
        int agree = 0;
        for (int i = 0; i < 3; ++i) agree += hist[size_t(i * 3 + perms[p][i])];
        best = std::max(best, agree);
      }
      return 1.0 - double(best) / n;
    }
    default: return s12 / (double(n) * channels * 255.0);
  }
}

double LevelMatcher::Data::correlationCost(int n, double s1, double s2, double s11, double s22, double s12) const {
  if (s.measure == VA_REGMEASURE_SIGNAL_DIFFERENCE) return (s11 - 2 * s12 + s22) / n;
  const double va = n * s11 - s1 * s1, vb = n * s22 - s2 * s2;
  if (!(va > 0) || !(vb > 0)) return 1.0;
  const double rr = (n * s12 - s1 * s2) / std::sqrt(va * vb);
  return s.sameModality ? 1 - rr : 1 - std::abs(rr);
}

LevelMatcher::Data::TargetSums LevelMatcher::Data::targetSums(const int t[3], int stride) const {
  TargetSums out;
  const int m = s.measure;
  if (direct || (m != VA_REGMEASURE_CROSS_CORRELATION && m != VA_REGMEASURE_SIGNAL_DIFFERENCE)) return out;
  const Grid& g = target->grid;
  const int r = s.radius, rz = g.flat() ? 0 : r;
  const int rs = r / stride * stride, rzs = rz / stride * stride;
  const int reach[3] = {rs, rs, rzs}, size[3] = {g.w, g.h, g.d};
  out.shared = true;
  out.whole = t[0] - r >= 0 && t[1] - r >= 0 && t[2] - rz >= 0 && t[0] + r < g.w && t[1] + r < g.h && t[2] + rz < g.d;
  for (int a = 0; a < 3; ++a) {
    // The lattice offsets -reach, -reach + stride, ... that fall inside the grid.
    const int first = std::max(-reach[a], -t[a]);
    out.lo[a] = -reach[a] + (first + reach[a] + stride - 1) / stride * stride;
    out.hi[a] = std::min(reach[a], size[a] - 1 - t[a]);
  }
  for (int dz = out.lo[2]; dz <= out.hi[2]; dz += stride)
    for (int dy = out.lo[1]; dy <= out.hi[1]; dy += stride) {
      const float* row = target->v.data() + g.index(t[0], t[1] + dy, t[2] + dz);
      for (int dx = out.lo[0]; dx <= out.hi[0]; dx += stride) {
        const float a = row[dx];
        if (a != a) {
          out.whole = false;
          continue;
        }
        ++out.n;
        out.s1 += a;
        out.s11 += double(a) * a;
      }
    }
  return out;
}

void LevelMatcher::Data::rateRow(const int t[3], const TargetSums& sums, const int w0[3], int step, int count,
                                 int stride, std::vector<int>& hist, double* out) const {
  const Grid& g = target->grid;
  const Grid& gw = warped->grid;
  const int r = s.radius, rz = g.flat() ? 0 : r;
  const int along = 2 * (r / stride) + 1, alongZ = 2 * (rz / stride) + 1;
  const int full = along * along * alongZ;
  auto single = [&](int j) {
    const int w[3] = {w0[0] + j * step, w0[1], w0[2]};
    out[j] = cost(t, w, hist, stride);
  };
  if (!sums.shared) {
    for (int j = 0; j < count; ++j) single(j);
    return;
  }
  // The candidates whose warped cube lies inside its grid, a few at a time; each keeps its own
  // sums in cost()'s order, so sharing the target's reads changes no bit.
  constexpr int kLanes = 9;
  const int wy = w0[1] + offset[1], wz = w0[2] + offset[2];
  const bool rowsInside = wy - r >= 0 && wz - rz >= 0 && wy + r < gw.h && wz + rz < gw.d;
  for (int first = 0; first < count; first += kLanes) {
    int lane[kLanes], shift[kLanes], lanes = 0;
    for (int j = first; j < std::min(count, first + kLanes); ++j) {
      const int wx = w0[0] + j * step + offset[0];
      if (rowsInside && wx - r >= 0 && wx + r < gw.w) {
        lane[lanes] = j;
        shift[lanes++] = wx;
      } else {
        single(j);
      }
    }
    if (!lanes) continue;
    double s2[kLanes], s22[kLanes], s12[kLanes];
    // Four candidates at a time, whose twelve sums stay in registers and add side by side.
    for (int l = 0; l < lanes;) {
      const int group = std::min(4, lanes - l);
      const CubeWalk walk{target->v.data() + g.index(t[0], t[1], t[2]), warped->v.data() + gw.index(0, wy, wz),
                          g.w,  int64_t(g.w) * g.h, gw.w, int64_t(gw.w) * gw.h, sums.lo, sums.hi, stride};
      // A whole cube skips the check for undefined target voxels.
      auto addGroup = [&](auto holes) {
        constexpr bool h = decltype(holes)::value;
        switch (group) {
          case 4: walk.add<4, h>(shift + l, s2 + l, s22 + l, s12 + l); break;
          case 3: walk.add<3, h>(shift + l, s2 + l, s22 + l, s12 + l); break;
          case 2: walk.add<2, h>(shift + l, s2 + l, s22 + l, s12 + l); break;
          default: walk.add<1, h>(shift + l, s2 + l, s22 + l, s12 + l); break;
        }
      };
      if (sums.whole) addGroup(std::false_type{});
      else addGroup(std::true_type{});
      l += group;
    }
    for (int l = 0; l < lanes; ++l) {
      // A sum of squares is NaN exactly when an undefined warped voxel was read where the target
      // is defined: that cube counts fewer voxels and is rated on its own.
      if (s22[l] != s22[l]) {
        single(lane[l]);
        continue;
      }
      out[lane[l]] = 2 * sums.n < full || sums.n < 4
                         ? std::numeric_limits<double>::quiet_NaN()
                         : correlationCost(sums.n, sums.s1, s2[l], sums.s11, s22[l], s12[l]);
    }
  }
}

void LevelMatcher::Data::rateSupported(const int t[3], const int wb[3], int axis, const uint8_t* support,
                                       std::vector<int>& hist, double out[5]) const {
  const int m = s.measure;
  if (direct || (m != VA_REGMEASURE_CROSS_CORRELATION && m != VA_REGMEASURE_SIGNAL_DIFFERENCE)) {
    int tm[3] = {t[0], t[1], t[2]}, tp[3] = {t[0], t[1], t[2]};
    int wl[3] = {wb[0], wb[1], wb[2]}, wh[3] = {wb[0], wb[1], wb[2]};
    ++tm[axis];
    --tp[axis];
    --wl[axis];
    ++wh[axis];
    out[0] = cost(t, wb, hist, 1, support);
    out[1] = cost(t, wl, hist, 1, support);
    out[2] = cost(t, wh, hist, 1, support);
    out[3] = cost(tm, wb, hist, 1, support);
    out[4] = cost(tp, wb, hist, 1, support);
    return;
  }
  const Grid& g = target->grid;
  const Grid& gw = warped->grid;
  const int r = s.radius, rz = g.flat() ? 0 : r;
  const int side = 2 * r + 1;
  const int full = side * side * (2 * rz + 1);
  const int64_t stepT = axis == 0 ? 1 : axis == 1 ? g.w : int64_t(g.w) * g.h;
  const int64_t stepW = axis == 0 ? 1 : axis == 1 ? gw.w : int64_t(gw.w) * gw.h;
  const int w[3] = {wb[0] + offset[0], wb[1] + offset[1], wb[2] + offset[2]};
  // Every voxel of the support is inside both grids and defined in every cube read here, so each
  // cost counts exactly the support's voxels, in cost()'s order. In one pass over the support: target
  // t against the warped cube and its two neighbours (the target's sums shared), and the warped cube
  // against the two neighbouring target cubes (the warped cube's sums shared); each sum adds the
  // voxels in the same order as a pass of its own.
  int n = 0;
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0, ab = 0;
  double l1 = 0, l2 = 0, al = 0, h1 = 0, h2 = 0, ah = 0;
  double m1 = 0, m2 = 0, mb = 0, p1 = 0, p2 = 0, pb = 0;
  for (int dz = -rz; dz <= rz; ++dz)
    for (int dy = -r; dy <= r; ++dy) {
      const uint8_t* row = support + ((dz + rz) * side + dy + r) * side + r;
      const float* ta = target->v.data() + g.index(t[0], t[1] + dy, t[2] + dz);
      const float* wa = warped->v.data() + gw.index(w[0], w[1] + dy, w[2] + dz);
      for (int dx = -r; dx <= r; ++dx) {
        if (!row[dx]) continue;
        const float a = ta[dx], b = wa[dx], bl = wa[dx - stepW], bh = wa[dx + stepW];
        const float am = ta[dx + stepT], ap = ta[dx - stepT];
        ++n;
        a1 += a;
        a2 += double(a) * a;
        b1 += b;
        b2 += double(b) * b;
        ab += double(a) * b;
        l1 += bl;
        l2 += double(bl) * bl;
        al += double(a) * bl;
        h1 += bh;
        h2 += double(bh) * bh;
        ah += double(a) * bh;
        m1 += am;
        m2 += double(am) * am;
        mb += double(am) * b;
        p1 += ap;
        p2 += double(ap) * ap;
        pb += double(ap) * b;
      }
    }
  if (2 * n < full || n < 4) {
    for (int k = 0; k < 5; ++k) out[k] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  out[0] = correlationCost(n, a1, b1, a2, b2, ab);
  out[1] = correlationCost(n, a1, l1, a2, l2, al);
  out[2] = correlationCost(n, a1, h1, a2, h2, ah);
  out[3] = correlationCost(n, m1, b1, m2, b2, mb);
  out[4] = correlationCost(n, p1, b1, p2, b2, pb);
}

void LevelMatcher::Data::ratePair(const int t0[3], const int t1[3], const int wt[3], std::vector<int>& hist,
                                  double out[2]) const {
  const Grid& g = target->grid;
  const Grid& gw = warped->grid;
  const int r = s.radius, rz = g.flat() ? 0 : r;
  const int m = s.measure;
  const int w[3] = {wt[0] + offset[0], wt[1] + offset[1], wt[2] + offset[2]};
  auto inside = [&](const int c[3], const Grid& on) {
    return c[0] - r >= 0 && c[1] - r >= 0 && c[2] - rz >= 0 && c[0] + r < on.w && c[1] + r < on.h && c[2] + rz < on.d;
  };
  if (direct || (m != VA_REGMEASURE_CROSS_CORRELATION && m != VA_REGMEASURE_SIGNAL_DIFFERENCE) ||
      !inside(t0, g) || !inside(t1, g) || !inside(w, gw)) {
    out[0] = cost(t0, wt, hist);
    out[1] = cost(t1, wt, hist);
    return;
  }
  // Every sum in cost()'s order; the warped cube's own sums are the same for both.
  double s2 = 0, s22 = 0, s1[2] = {0, 0}, s11[2] = {0, 0}, s12[2] = {0, 0};
  int n = 0;
  for (int dz = -rz; dz <= rz; ++dz)
    for (int dy = -r; dy <= r; ++dy) {
      const float* ta = target->v.data() + g.index(t0[0], t0[1] + dy, t0[2] + dz);
      const float* tb = target->v.data() + g.index(t1[0], t1[1] + dy, t1[2] + dz);
      const float* wb = warped->v.data() + gw.index(w[0], w[1] + dy, w[2] + dz);
      for (int dx = -r; dx <= r; ++dx) {
        const float a0 = ta[dx], a1 = tb[dx], b = wb[dx];
        ++n;
        s2 += b;
        s22 += double(b) * b;
        s1[0] += a0;
        s11[0] += double(a0) * a0;
        s12[0] += double(a0) * b;
        s1[1] += a1;
        s11[1] += double(a1) * a1;
        s12[1] += double(a1) * b;
      }
    }
  // A sum of squares is NaN exactly when an undefined voxel was read: that pair counts fewer
  // voxels and is rated on its own.
  const int* t[2] = {t0, t1};
  for (int k = 0; k < 2; ++k)
    out[k] = s22 != s22 || s11[k] != s11[k] ? cost(t[k], wt, hist)
             : n < 4                       ? std::numeric_limits<double>::quiet_NaN()
                                           : correlationCost(n, s1[k], s2, s11[k], s22, s12[k]);
}

void LevelMatcher::match(const std::vector<std::array<int, 3>>& voxels, size_t begin, size_t end, int radius,
                         std::vector<Match>* out) const {
  const Data& d = *data_;
  const Grid& g = d.target->grid;
  const int R = std::max(1, radius);
  const int Rz = g.flat() ? 0 : R;
  const int side = 2 * R + 1, sideZ = 2 * Rz + 1;
  constexpr double kUnrated = -std::numeric_limits<double>::infinity();
  tbb::enumerable_thread_specific<std::vector<int>> hists([] { return std::vector<int>(64 * 64); });
  tbb::enumerable_thread_specific<std::vector<double>> tables;
  tbb::enumerable_thread_specific<std::vector<uint8_t>> supports;
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, 4), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<int>& hist = hists.local();
    std::vector<double>& c = tables.local();
    std::vector<uint8_t>& support = supports.local();
    std::vector<double> coarse;  // a row of the coarse search
    for (size_t k = range.begin(); k < range.end(); ++k) {
      Match& mt = (*out)[k];
      const auto& v = voxels[k];
      const int t[3] = {v[0], v[1], v[2]};
      mt.p[0] = g.px(t[0]);
      mt.p[1] = g.py(t[1]);
      mt.p[2] = g.pz(t[2]);
      mt.d[0] = mt.d[1] = mt.d[2] = 0;
      mt.weight = 0;
      if (d.flatTarget(t)) continue;
      c.assign(size_t(side) * side * sideZ, kUnrated);
      const Data::TargetSums cube = d.targetSums(t, 1);
      auto entry = [&](int dx, int dy, int dz) -> double& {
        return c[size_t(((dz + Rz) * side + dy + R) * side + dx + R)];
      };
      // The cost of a displacement, rated once when first asked (NaN: not rated, or outside).
      auto cost = [&](int dx, int dy, int dz) {
        if (std::abs(dx) > R || std::abs(dy) > R || std::abs(dz) > Rz) return std::numeric_limits<double>::quiet_NaN();
        double& e = entry(dx, dy, dz);
        if (e == kUnrated) {
          const int w[3] = {t[0] + dx, t[1] + dy, t[2] + dz};
          d.rateRow(t, cube, w, 1, 1, 1, hist, &e);
        }
        return e;
      };
      // Rates the displacements dx0..dx1 of a row not rated yet together (an already rated one
      // between them is rated again to the same value).
      auto rateSpan = [&](int dx0, int dx1, int dy, int dz) {
        dx0 = std::max(dx0, -R);
        dx1 = std::min(dx1, R);
        if (std::abs(dy) > R || std::abs(dz) > Rz) return;
        while (dx0 <= dx1 && entry(dx0, dy, dz) != kUnrated) ++dx0;
        while (dx1 >= dx0 && entry(dx1, dy, dz) != kUnrated) --dx1;
        if (dx0 > dx1) return;
        const int w[3] = {t[0] + dx0, t[1] + dy, t[2] + dz};
        d.rateRow(t, cube, w, 1, dx1 - dx0 + 1, 1, hist, &entry(dx0, dy, dz));
      };
      // A search on every second displacement, rated on every second voxel of the cube, then a
      // descent over the whole-voxel neighbours of the best on whole cubes until none is better.
      // The measures vary smoothly over a voxel, so the coarse search brackets the minimum.
      double best = std::numeric_limits<double>::infinity(), worst = -best, sum = 0;
      int count = 0, b[3] = {0, 0, 0};
      auto better = [&](double e, int dx, int dy, int dz) {
        return e < best || (e == best && dx * dx + dy * dy + dz * dz < b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
      };
      const int step = R >= 2 ? 2 : 1;
      const int stride = d.s.radius >= 2 && R >= 2 ? 2 : 1;
      const int across = 2 * R / step + 1;  // displacements of a row of the search
      coarse.resize(size_t(across));
      const Data::TargetSums strided = stride == 1 ? cube : d.targetSums(t, stride);
      for (int dz = -Rz; dz <= Rz; dz += (Rz ? step : 1))
        for (int dy = -R; dy <= R; dy += step) {
          if (stride == 1) {
            if (step == 1) rateSpan(-R, R, dy, dz);
          } else {
            const int w[3] = {t[0] - R, t[1] + dy, t[2] + dz};
            d.rateRow(t, strided, w, step, across, stride, hist, coarse.data());
          }
          for (int dx = -R; dx <= R; dx += step) {
            const double e = stride == 1 ? cost(dx, dy, dz) : coarse[(dx + R) / step];
            if (e != e) continue;
            ++count;
            sum += e;
            worst = std::max(worst, e);
            if (better(e, dx, dy, dz)) best = e, b[0] = dx, b[1] = dy, b[2] = dz;
          }
        }
      if (count < 2) continue;
      // The contrast of the coarse search; the descent works on whole cubes from its best.
      const double mean = sum / count, coarseBest = best, coarseWorst = worst;
      if (stride > 1) {
        best = cost(b[0], b[1], b[2]);
        if (best != best) continue;
      }
      for (bool moved = true; moved;) {
        moved = false;
        const int c0[3] = {b[0], b[1], b[2]};
        for (int dz = c0[2] - (Rz ? 1 : 0); dz <= c0[2] + (Rz ? 1 : 0); ++dz)
          for (int dy = c0[1] - 1; dy <= c0[1] + 1; ++dy) {
            rateSpan(c0[0] - 1, c0[0] + 1, dy, dz);
            for (int dx = c0[0] - 1; dx <= c0[0] + 1; ++dx) {
              const double e = cost(dx, dy, dz);
              if (e != e) continue;
              if (better(e, dx, dy, dz)) best = e, b[0] = dx, b[1] = dy, b[2] = dz, moved = true;
            }
          }
      }
      if (!(coarseWorst > coarseBest) || !(mean > coarseBest)) continue;
      const double contrast = (mean - coarseBest) / (coarseWorst - coarseBest);
      // Sub-voxel refinement and the curvature on each axis, on the symmetric cost about the best
      // displacement b: Cs(e) = (cost(T(t), W(t + b + e)) + cost(T(t - e), W(t + b))) / 2, which
      // for a source that is the target moved by b is the same for e and -e. The one-sided cost
      // is not (the cubes take in different voxels at their borders), and a parabola through it
      // would pull every match off by a fraction of a voxel.
      const int lim[3] = {R, R, Rz};
      double sub[3] = {0, 0, 0}, kmin = std::numeric_limits<double>::infinity(), kmax = 0;
      const int wb[3] = {t[0] + b[0], t[1] + b[1], t[2] + b[2]};
      // With whole cubes every cost counts every voxel: the search's costs serve, and the target
      // cubes moved by one voxel are those the symmetric check below asks for.
      const bool whole = d.wholeCubes(t, wb);
      double back[3][2];
      bool backKnown[3] = {false, false, false};
      for (int a = 0; a < (g.flat() ? 2 : 3); ++a) {
        if (std::abs(b[a]) == lim[a]) {
          kmin = 0;
          continue;
        }
        int lo[3] = {b[0], b[1], b[2]}, hi[3] = {b[0], b[1], b[2]};
        --lo[a];
        ++hi[a];
        int tm[3] = {t[0], t[1], t[2]}, tp[3] = {t[0], t[1], t[2]};
        ++tm[a];  // T(t - e) for e = -1 along the axis
        --tp[a];  // and for e = +1
        double c0, cm, cp;
        if (whole) {
          d.ratePair(tm, tp, wb, hist, back[a]);
          backKnown[a] = true;
          c0 = best;
          cm = 0.5 * (cost(lo[0], lo[1], lo[2]) + back[a][0]);
          cp = 0.5 * (cost(hi[0], hi[1], hi[2]) + back[a][1]);
        } else {
          // Every cost of the refinement over the same voxels (see supportOf).
          d.supportOf(t, wb, a, &support);
          double five[5];
          d.rateSupported(t, wb, a, support.data(), hist, five);
          c0 = five[0];
          cm = 0.5 * (five[1] + five[3]);
          cp = 0.5 * (five[2] + five[4]);
        }
        if (cm != cm || cp != cp || c0 != c0) {
          kmin = 0;
          continue;
        }
        const double k2 = cm - 2 * c0 + cp;
        if (k2 > 0) sub[a] = std::clamp(0.5 * (cm - cp) / k2, -0.5, 0.5);
        kmin = std::min(kmin, std::max(0.0, k2));
        kmax = std::max(kmax, k2);
      }
      if (!(kmax > 0)) continue;
      double weight = contrast * std::sqrt(std::max(0.0, kmin) / kmax);
      if (d.s.symmetric && weight > 0) {
        // The warped cube at the best displacement searched back over the six neighbours of the
        // keypoint: none may fit it better than the keypoint itself.
        const int w[3] = {t[0] + b[0], t[1] + b[1], t[2] + b[2]};
        const int faces[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
        for (int f = 0; f < (g.flat() ? 4 : 6); ++f) {
          const int tt[3] = {t[0] + faces[f][0], t[1] + faces[f][1], t[2] + faces[f][2]};
          if (tt[0] < 0 || tt[1] < 0 || tt[2] < 0 || tt[0] >= g.w || tt[1] >= g.h || tt[2] >= g.d) continue;
          // Faces are -x, +x, -y, ...: the target moved by -1 is the back cost of e = +1.
          const int axis = f / 2;
          const double cb = backKnown[axis] ? back[axis][f % 2 == 0 ? 1 : 0] : d.cost(tt, w, hist);
          if (cb == cb && cb < best) {
            weight = 0;
            break;
          }
        }
      }
      if (!(weight > 0)) continue;
      mt.d[0] = (b[0] + sub[0]) * g.spacing;
      mt.d[1] = (b[1] + sub[1]) * g.spacing;
      mt.d[2] = (b[2] + sub[2]) * g.spacing;
      mt.weight = weight;
    }
  });
}

}  // namespace twk::flexr
