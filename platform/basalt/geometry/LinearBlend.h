#pragma once
// The linear blend of the resampler (ITK's linear interpolator, operation for operation) and of the
// flow reslice, and its form over the defined voxels of a support (geometry/Geometry.h, the
// convention).
//
// A continuous index c inside the source ([-0.5, size - 0.5) on every axis) takes its base voxel at
// floor(c), at least 0, and blends along each axis whose fraction is above 0 and whose next voxel
// exists, x first, then y, then z, as a + (b - a) * f.
//
// Over the defined voxels: a support without undefined voxels gives the plain blend, a wholly
// undefined one the void value, and one that holds both is blended once more with value and weight
// carried together: an undefined voxel reads (0, 0), a defined one (value, 1). The weight of the
// whole support is exactly 1, so the sample is the value where the weight is 1, the value
// renormalised (value * (1 / weight)) where it is at least 0.5, and void below that.

#include <cstdint>

#include "TwkTypes.h"

namespace twk::geometry {

// The base voxel of a sample, its fraction along each axis and the axes it blends along.
struct LinearCell {
  int64_t base[3];
  double fraction[3];
  bool along[3];
};

inline LinearCell linearCell(const int64_t size[3], const double c[3]) {
  LinearCell cell;
  for (int a = 0; a < 3; ++a) {
    // Inside the source the truncation is that base: the floor, and 0 for [-0.5, 0).
    cell.base[a] = int64_t(c[a]);
    cell.fraction[a] = c[a] - double(cell.base[a]);
    cell.along[a] = cell.fraction[a] > 0.0 && cell.base[a] + 1 < size[a];
  }
  return cell;
}

// A value and the weight of the defined voxels it was blended from.
struct Weighted {
  double value, weight;
};
inline Weighted operator+(Weighted a, Weighted b) { return {a.value + b.value, a.weight + b.weight}; }
inline Weighted operator-(Weighted a, Weighted b) { return {a.value - b.value, a.weight - b.weight}; }
inline Weighted operator*(Weighted a, double f) { return {a.value * f, a.weight * f}; }

// The blend of the values read(x, y, z) gives (double or Weighted) over the cell's support.
template <class T, class Read>
inline T blendCell(const LinearCell& cell, const Read& read) {
  const int64_t* b = cell.base;
  const double* f = cell.fraction;
  auto row = [&](int64_t y, int64_t z) -> T {
    const T v0 = read(b[0], y, z);
    if (!cell.along[0]) return v0;
    return v0 + (read(b[0] + 1, y, z) - v0) * f[0];
  };
  auto plane = [&](int64_t z) -> T {
    const T v0 = row(b[1], z);
    if (!cell.along[1]) return v0;
    return v0 + (row(b[1] + 1, z) - v0) * f[1];
  };
  const T v0 = plane(b[2]);
  return cell.along[2] ? v0 + (plane(b[2] + 1) - v0) * f[2] : v0;
}

// The sample a blend over the defined voxels gives: void where they hold less than half of the
// support's weight, renormalised where they hold less than all of it.
inline double definedSample(Weighted s) {
  if (!(s.weight >= 0.5)) return VOID_VALUE;
  return s.weight != 1.0 ? s.value * (1.0 / s.weight) : s.value;
}

// The sample over the defined voxels of the cell's support, of the values read(x, y, z) gives,
// undefined(v) telling the undefined ones: the plain blend, and value and weight blended together
// only where the support holds both kinds (a wholly undefined one is void).
template <class Read, class Undefined>
inline double definedBlend(const LinearCell& cell, const Read& read, const Undefined& undefined) {
  bool some = false, all = true;
  const double plain = blendCell<double>(cell, [&](int64_t x, int64_t y, int64_t z) {
    const double v = read(x, y, z);
    const bool u = undefined(v);
    some |= u;
    all &= u;
    return v;
  });
  if (!some) return plain;
  if (all) return VOID_VALUE;
  return definedSample(blendCell<Weighted>(cell, [&](int64_t x, int64_t y, int64_t z) {
    const double v = read(x, y, z);
    return undefined(v) ? Weighted{0.0, 0.0} : Weighted{v, 1.0};
  }));
}

}  // namespace twk::geometry
