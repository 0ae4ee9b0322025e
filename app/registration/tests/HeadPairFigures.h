#pragma once
// Accuracy of a registration of one head pair written by bench/flexr_head_pairs.py: the endpoint
// errors of a target -> source flow field (in target voxels) against the known displacement inside
// the brain, the 3-class Dice of the moving labels carried by nearest neighbour, and the smallest
// Jacobian in the brain. The accuracy test and the benchmark read the same figures.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "volume/Vol.h"

namespace twk::headpairs {

constexpr double kSpacing = 1.5;  // the pairs' voxels (mm)

// n values of a raw little-endian file; empty when the file is shorter.
template <typename T>
std::vector<T> readRaw(const std::string& path, size_t n) {
  std::vector<T> v(n);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T)));
  return f ? v : std::vector<T>();
}

struct Figures {
  double mean = 0, p95 = 0, dice = 0, minJacobian = 0;
};

// dir ends with the folder separator. All zero when a file of the pair cannot be read.
inline Figures figures(const std::string& dir, const DIM3D& d, const std::string& pair, const DPOINT3D* flow,
                       const double* jacobian) {
  const size_t n = size_t(d.w) * d.h * d.d;
  const auto u = readRaw<double>(dir + pair + "_truth.raw", 3 * n);
  const auto brain = readRaw<uint8_t>(dir + "brain.raw", n);
  const auto tc = readRaw<uint8_t>(dir + "target_classes.raw", n);
  const auto sc = readRaw<uint8_t>(dir + pair + "_classes.raw", n);
  Figures r;
  if (u.empty() || brain.empty() || tc.empty() || sc.empty()) return r;
  std::vector<double> e;
  double inter[3] = {0, 0, 0}, sa[3] = {0, 0, 0}, sb[3] = {0, 0, 0};
  r.minJacobian = 1e300;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const size_t i = (size_t(z) * d.h + y) * d.w + x;
        if (!brain[i]) continue;
        e.push_back(std::hypot(flow[i].x * kSpacing - u[3 * i], flow[i].y * kSpacing - u[3 * i + 1],
                               flow[i].z * kSpacing - u[3 * i + 2]));
        r.minJacobian = std::min(r.minJacobian, jacobian[i]);
        const int sx = std::clamp(int(std::lround(x + flow[i].x)), 0, d.w - 1);
        const int sy = std::clamp(int(std::lround(y + flow[i].y)), 0, d.h - 1);
        const int sz = std::clamp(int(std::lround(z + flow[i].z)), 0, d.d - 1);
        const int a = tc[i], b = sc[(size_t(sz) * d.h + sy) * d.w + sx];
        sa[a] += 1;
        sb[b] += 1;
        if (a == b) inter[a] += 1;
      }
  for (double v : e) r.mean += v;
  r.mean /= double(e.size());
  std::sort(e.begin(), e.end());
  r.p95 = e[size_t(0.95 * double(e.size() - 1) + 0.5)];
  for (int k = 0; k < 3; ++k) r.dice += 2 * inter[k] / (sa[k] + sb[k]) / 3;
  return r;
}

}  // namespace twk::headpairs
