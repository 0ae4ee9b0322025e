#include "roi/MaskDistance.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "UnfilledVector.h"

namespace twk::maskdist {

namespace {

constexpr float kFar = std::numeric_limits<float>::infinity();

// One line of squared distances (stride apart) replaced by min over q of ((p - q) s)^2 + f(q),
// sites with f beyond cap left out; scratch for n sites and n + 1 bounds.
void line(float* f, int64_t stride, int n, double s, double cap, std::vector<double>& in, std::vector<int>& v,
          std::vector<double>& z) {
  for (int q = 0; q < n; ++q) in[size_t(q)] = f[q * stride];
  int k = -1;
  for (int q = 0; q < n; ++q) {
    if (!(in[size_t(q)] <= cap)) continue;
    const double xq = q * s;
    double sx = -std::numeric_limits<double>::infinity();
    while (k >= 0) {
      const double xv = v[size_t(k)] * s;
      sx = ((in[size_t(q)] + xq * xq) - (in[size_t(v[size_t(k)])] + xv * xv)) / (2 * (xq - xv));
      if (sx <= z[size_t(k)]) --k;
      else break;
    }
    if (k < 0) sx = -std::numeric_limits<double>::infinity();
    ++k;
    v[size_t(k)] = q;
    z[size_t(k)] = sx;
  }
  if (k < 0) {
    for (int p = 0; p < n; ++p) f[p * stride] = kFar;
    return;
  }
  int j = 0;
  for (int p = 0; p < n; ++p) {
    const double xp = p * s;
    while (j < k && z[size_t(j) + 1] < xp) ++j;
    const double dx = xp - v[size_t(j)] * s;
    const double d = dx * dx + in[size_t(v[size_t(j)])];
    f[p * stride] = d <= cap ? float(d) : kFar;
  }
}

// Radii of a few voxels on every axis: the distance of each voxel to the nearest site of its own
// image line (x) in whole voxels, capped just past the radius, then, for every line (dy, dz) of the
// radius's window, the largest such distance whose offset still lies within the radius: a voxel is
// within reach of a site when one line of its window holds a site that near. Bytes throughout, lines
// in parallel; the same voxels as the exact distance map.
struct Window {
  int kx = 0, ky = 0, kz = 0;
  std::vector<int> dy, dz, reach;  // the window's lines and their largest x distance
};

// The window of a radius (cap: its square with the tolerance) on the spacing; false when the radius
// spans too many voxels for it to pay.
bool windowOf(const SPC& s, bool use3D, double cap, Window* w) {
  // One more step of the given length than fit within the cap (the lines out of reach are left out
  // below, by the same sums the distance map compares).
  const auto steps = [cap](double length) { return std::floor(std::sqrt(cap) / length) + 1; };
  const double kx = steps(s.x), ky = steps(s.y), kz = use3D ? steps(s.z) : 0.0;
  if (!(kx <= 100) || !(ky <= 8) || !(kz <= 8)) return false;
  w->kx = int(kx), w->ky = int(ky), w->kz = int(kz);
  for (int dz = -w->kz; dz <= w->kz; ++dz)
    for (int dy = -w->ky; dy <= w->ky; ++dy) {
      const double across = (dy * s.y) * (dy * s.y) + (dz * s.z) * (dz * s.z);
      int m = -1;
      while (m < w->kx && (m + 1) * s.x * ((m + 1) * s.x) + across <= cap) ++m;
      if (m < 0) continue;
      w->dy.push_back(dy);
      w->dz.push_back(dz);
      w->reach.push_back(m);
    }
  return true;
}

void windowPeelOrGrow(uint8_t* mask, const DIM3D& dim, bool peel, const Window& win, uint8_t* rows) {
  const int w = dim.w, h = dim.h, d = dim.d;
  const int far = win.kx + 1;  // beyond every line's reach
  // The x distance of every voxel to the nearest site of its line, at most far.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(h) * d), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t l = r.begin(); l != r.end(); ++l) {
      const uint8_t* m = mask + l * w;
      uint8_t* out = rows + l * w;
      int last = -far;  // the last site seen to the left
      for (int x = 0; x < w; ++x) {
        if ((m[x] != 0) != peel) last = x;
        out[x] = uint8_t(std::min(x - last, far));
      }
      last = w - 1 + far;
      for (int x = w - 1; x >= 0; --x) {
        if ((m[x] != 0) != peel) last = x;
        out[x] = std::min<uint8_t>(out[x], uint8_t(std::min(last - x, far)));
      }
    }
  });
  // A voxel is near a site when a line of its window holds one within that line's reach. Eight
  // voxels at a time: a byte r of a line (at most 101) is within the reach m when 128 + m - r has
  // its top bit, which no byte of the word borrows from its neighbour for.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
  const size_t lines = win.dy.size();
  const int words = w / 8;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(h) * d), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<uint64_t> near(static_cast<size_t>(words) + 1);
    for (int64_t l = r.begin(); l != r.end(); ++l) {
      const int y = int(l % h), z = int(l / h);
      std::fill(near.begin(), near.end(), uint64_t(0));
      uint64_t tail = 0;  // the last w % 8 voxels, one bit each
      for (size_t k = 0; k < lines; ++k) {
        const int yy = y + win.dy[k], zz = z + win.dz[k];
        if (yy < 0 || yy >= h || zz < 0 || zz >= d) continue;
        const uint8_t* row = rows + (int64_t(zz) * h + yy) * w;
        const uint64_t within = kTops + uint64_t(win.reach[k]) * kOnes;
        for (int i = 0; i < words; ++i) {
          uint64_t v;
          std::memcpy(&v, row + 8 * i, 8);
          near[size_t(i)] |= (within - v) & kTops;
        }
        for (int x = 8 * words; x < w; ++x)
          if (row[x] <= win.reach[k]) tail |= uint64_t(1) << (x - 8 * words);
      }
      uint8_t* m = mask + l * w;
      for (int i = 0; i < words; ++i) {
        uint64_t v;
        std::memcpy(&v, m + 8 * i, 8);
        const uint64_t set = ((((v & ~kTops) + ~kTops) | v) & kTops) >> 7;  // 1 in each byte not 0
        const uint64_t n = near[size_t(i)] >> 7;
        v = peel ? set & ~n : n;
        std::memcpy(m + 8 * i, &v, 8);
      }
      for (int x = 8 * words; x < w; ++x) {
        const bool n = (tail >> (x - 8 * words)) & 1;
        m[x] = peel ? uint8_t(m[x] != 0 && !n) : uint8_t(n);
      }
    }
  });
}

}  // namespace

bool peelOrGrow(uint8_t* mask, const DIM3D& dim, const SPC* spc, bool mode3D, double distance, float* scratch) {
  if (distance == 0) return true;
  const bool peel = distance > 0;
  const double r = std::fabs(distance) * (1.0 + 1e-6);
  const double cap = r * r;
  const SPC s = spc ? *spc : SPC{1, 1, 1};
  const int w = dim.w, h = dim.h, d = dim.d;
  const int64_t plane = int64_t(w) * h;
  const int64_t n = int64_t(w) * h * d;
  Window window;
  if (windowOf(s, mode3D && d > 1, cap, &window)) {
    twk::UnfilledVector<uint8_t> own;
    uint8_t* rows = reinterpret_cast<uint8_t*>(scratch);
    if (!rows) {
      try {
        own.resize(size_t(n));
      } catch (const std::bad_alloc&) {
        return false;
      }
      rows = own.data();
    }
    windowPeelOrGrow(mask, dim, peel, window, rows);
    return true;
  }
  std::unique_ptr<float[]> own;
  float* f = scratch;
  if (!f) {
    own.reset(new (std::nothrow) float[size_t(n)]);
    if (!own) return false;
    f = own.get();
  }
  // Sites: the clear voxels when peeling, the mask voxels when growing.
  tbb::parallel_for(int64_t(0), n, [&](int64_t i) { f[i] = (mask[i] != 0) != peel ? 0.f : kFar; });
  const auto pass = [&](int64_t lines, int length, double spacing, auto first, int64_t stride) {
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines), [&](const tbb::blocked_range<int64_t>& range) {
      const size_t count = static_cast<size_t>(length);
      std::vector<double> in(count), z(count + 1);
      std::vector<int> v(count);
      for (int64_t l = range.begin(); l != range.end(); ++l) line(f + first(l), stride, length, spacing, cap, in, v, z);
    });
  };
  pass(int64_t(h) * d, w, s.x, [&](int64_t l) { return l * w; }, 1);
  pass(int64_t(w) * d, h, s.y, [&](int64_t l) { return (l / w) * plane + l % w; }, w);
  if (mode3D && d > 1) pass(plane, d, s.z, [&](int64_t l) { return l; }, plane);
  // Peel: a mask voxel stays when no clear voxel is within reach; grow: a voxel joins when a mask
  // voxel is.
  tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
    const bool near = f[i] <= cap;
    mask[i] = peel ? uint8_t(mask[i] && !near) : uint8_t(near);
  });
  return true;
}

}  // namespace twk::maskdist
