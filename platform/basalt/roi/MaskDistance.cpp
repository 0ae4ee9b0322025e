#include "roi/MaskDistance.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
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

struct Offset {
  int dx, dy, dz;
};

// The offsets other than 0 within reach (squared distance on the spacing up to cap), when there are
// at most kDirectOffsets of them: the six face neighbours of a reach of one voxel, for instance.
// Testing those directly gives what the distances give, at a small part of their cost.
constexpr size_t kDirectOffsets = 48;
bool smallReach(const SPC& s, bool mode3D, double cap, int mx, int my, int mz, std::vector<Offset>* offsets) {
  if (int64_t(2 * mx + 1) * (2 * my + 1) * (2 * mz + 1) > int64_t(64 * kDirectOffsets)) return false;
  for (int dz = mode3D ? -mz : 0; dz <= (mode3D ? mz : 0); ++dz)
    for (int dy = -my; dy <= my; ++dy)
      for (int dx = -mx; dx <= mx; ++dx) {
        if ((dx | dy | dz) == 0) continue;
        const double ox = dx * s.x, oy = dy * s.y, oz = dz * s.z;
        if (ox * ox + oy * oy + oz * oz > cap) continue;
        if (offsets->size() == kDirectOffsets) return false;
        offsets->push_back(Offset{dx, dy, dz});
      }
  return true;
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
  // Only the box of the mask voxels widened by the reach can change, and every site within reach
  // of a voxel of it lies in it: the distances are computed there alone.
  struct Bounds {
    int x0 = INT32_MAX, y0 = INT32_MAX, z0 = INT32_MAX, x1 = -1, y1 = -1, z1 = -1;
  };
  const Bounds b = tbb::parallel_reduce(
      tbb::blocked_range<int>(0, d), Bounds{},
      [&](const tbb::blocked_range<int>& slices, Bounds acc) {
        for (int z = slices.begin(); z != slices.end(); ++z)
          for (int y = 0; y < h; ++y) {
            const uint8_t* line = mask + int64_t(z) * plane + int64_t(y) * w;
            int first = 0;
            while (first < w && !line[first]) ++first;
            if (first == w) continue;
            int last = w - 1;
            while (!line[last]) --last;
            acc.x0 = std::min(acc.x0, first), acc.x1 = std::max(acc.x1, last);
            acc.y0 = std::min(acc.y0, y), acc.y1 = std::max(acc.y1, y);
            acc.z0 = std::min(acc.z0, z), acc.z1 = std::max(acc.z1, z);
          }
        return acc;
      },
      [](Bounds a, const Bounds& c) {
        a.x0 = std::min(a.x0, c.x0), a.x1 = std::max(a.x1, c.x1);
        a.y0 = std::min(a.y0, c.y0), a.y1 = std::max(a.y1, c.y1);
        a.z0 = std::min(a.z0, c.z0), a.z1 = std::max(a.z1, c.z1);
        return a;
      });
  if (b.x1 < 0) return true;  // no mask voxel: nothing to peel, nothing to grow from
  const auto margin = [&](double spacing, int size) {
    const double m = std::floor(r / std::max(spacing, 1e-30)) + 1;
    return m >= size ? size : int(m);
  };
  const int mx = margin(s.x, w), my = margin(s.y, h), mz = mode3D ? margin(s.z, d) : 0;
  const int x0 = std::max(0, b.x0 - mx), x1 = std::min(w - 1, b.x1 + mx);
  const int y0 = std::max(0, b.y0 - my), y1 = std::min(h - 1, b.y1 + my);
  const int z0 = std::max(0, b.z0 - mz), z1 = std::min(d - 1, b.z1 + mz);
  const int bw = x1 - x0 + 1, bh = y1 - y0 + 1, bd = z1 - z0 + 1;
  // A small reach: the offsets within it, tried directly on every voxel of the box.
  std::vector<Offset> offsets;
  if (smallReach(s, mode3D, cap, mx, my, mz, &offsets)) {
    twk::UnfilledVector<uint8_t> result;
    try {
      result.resize(size_t(int64_t(bw) * bh * bd));
    } catch (const std::bad_alloc&) {
      return false;
    }
    const auto lineOf = [&](int64_t l) { return std::pair<int, int>{y0 + int(l % bh), z0 + int(l / bh)}; };
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(bh) * bd), [&](const tbb::blocked_range<int64_t>& lines) {
      for (int64_t l = lines.begin(); l != lines.end(); ++l) {
        const auto [y, z] = lineOf(l);
        const uint8_t* row = mask + int64_t(z) * plane + int64_t(y) * w;
        uint8_t* out = result.data() + l * bw;
        // Peel: set voxels stay until a clear neighbour is found; grow: clear voxels join when a
        // set one is. Neighbours outside the image are no sites.
        for (int x = x0; x <= x1; ++x) out[x - x0] = row[x] != 0;
        for (const Offset& o : offsets) {
          const int ny = y + o.dy, nz = z + o.dz;
          if (ny < 0 || ny >= h || nz < 0 || nz >= d) continue;
          const uint8_t* other = mask + int64_t(nz) * plane + int64_t(ny) * w;
          const int first = std::max(x0, -o.dx), last = std::min(x1, w - 1 - o.dx);
          if (peel) {
            for (int x = first; x <= last; ++x) out[x - x0] &= uint8_t(other[x + o.dx] != 0);
          } else {
            for (int x = first; x <= last; ++x) out[x - x0] |= uint8_t(other[x + o.dx] != 0);
          }
        }
      }
    });
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(bh) * bd), [&](const tbb::blocked_range<int64_t>& lines) {
      for (int64_t l = lines.begin(); l != lines.end(); ++l) {
        const auto [y, z] = lineOf(l);
        std::memcpy(mask + int64_t(z) * plane + int64_t(y) * w + x0, result.data() + l * bw, size_t(bw));
      }
    });
    return true;
  }
  // The distances of the box voxels, x fastest.
  const int64_t boxPlane = int64_t(bw) * bh;
  twk::UnfilledVector<float> own;
  float* f = scratch;
  if (!f) {
    try {
      own.resize(size_t(boxPlane * bd));
    } catch (const std::bad_alloc&) {
      return false;
    }
    f = own.data();
  }
  // Runs fn(line of the box, its first voxel in the mask) for every x line of the box, in parallel.
  const auto boxLines = [&](auto fn) {
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(bh) * bd), [&](const tbb::blocked_range<int64_t>& lines) {
      for (int64_t l = lines.begin(); l != lines.end(); ++l)
        fn(l, int64_t(z0 + int(l / bh)) * plane + int64_t(y0 + int(l % bh)) * w + x0);
    });
  };
  // Sites: the clear voxels when peeling, the mask voxels when growing.
  boxLines([&](int64_t l, int64_t first) {
    float* out = f + l * bw;
    for (int x = 0; x < bw; ++x) out[x] = (mask[first + x] != 0) != peel ? 0.f : kFar;
  });
  const auto pass = [&](int64_t lines, int length, double spacing, auto firstOf, int64_t stride) {
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines), [&](const tbb::blocked_range<int64_t>& range) {
      const size_t count = static_cast<size_t>(length);
      std::vector<double> in(count), z(count + 1);
      std::vector<int> v(count);
      for (int64_t l = range.begin(); l != range.end(); ++l) line(f + firstOf(l), stride, length, spacing, cap, in, v, z);
    });
  };
  pass(int64_t(bh) * bd, bw, s.x, [&](int64_t l) { return l * bw; }, 1);
  pass(int64_t(bw) * bd, bh, s.y, [&](int64_t l) { return (l / bw) * boxPlane + l % bw; }, bw);
  if (mode3D && bd > 1) pass(boxPlane, bd, s.z, [&](int64_t l) { return l; }, boxPlane);
  // Peel: a mask voxel stays when no clear voxel is within reach; grow: a voxel joins when a mask
  // voxel is. Outside the box neither happens.
  boxLines([&](int64_t l, int64_t first) {
    const float* distances = f + l * bw;
    uint8_t* m = mask + first;
    for (int x = 0; x < bw; ++x) {
      const bool near = distances[x] <= cap;
      m[x] = peel ? uint8_t(m[x] && !near) : uint8_t(near);
    }
  });
  return true;
}

}  // namespace twk::maskdist
