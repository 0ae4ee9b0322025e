/*
 * Converts between packed ROI lines or typed voxel lines and per-pixel byte or float slices,
 * labels 2D components with a two-pass union-find, and builds squared Euclidean distances from
 * one-dimensional lower envelopes. label feeds fillHoles (4-connected, on the inverted mask),
 * removeSmall and keepConnectedTo (both 8-connected), and each of these rewrites the caller's mask
 * in place. distanceSquared runs envelope over every row, then every column, with one set of
 * scratch vectors shared by both passes. Callers own every buffer and must size each slice at w
 * times h.
 */
#include "roi/SliceMasks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "volume/VoxelAccess.h"

namespace twk::slicemask {

namespace {

// Marks pixels that are not sites and voxels that are void; envelope treats any value at or above
// it as absent, not as a parabola.
constexpr float kFar = 1e30f;

// Union-find over provisional labels, the smallest label as root.
int32_t findRoot(std::vector<int32_t>& parent, int32_t a) {
  while (parent[size_t(a)] != a) {
    // Path halving: each step points a node at its grandparent, so later searches get shorter.
    parent[size_t(a)] = parent[size_t(parent[size_t(a)])];
    a = parent[size_t(a)];
  }
  return a;
}

void unite(std::vector<int32_t>& parent, int32_t a, int32_t b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
  // When the roots are equal, the labels are already joined and nothing changes.
  if (a < b) parent[size_t(b)] = a;
  else if (b < a) parent[size_t(a)] = b;
}

// One line of the squared distance transform: f holds 0 at sites and kFar elsewhere on input and
// the squared distances (scaled by step^2) on output. v, z, g are scratch of n, n + 1, n entries.
void envelope(float* f, int n, int stride, double step2, std::vector<int>& v, std::vector<double>& z,
              std::vector<double>& g) {
  for (int q = 0; q < n; ++q) g[size_t(q)] = f[q * stride];
  int k = -1;
  for (int q = 0; q < n; ++q) {
    // On the column pass this test keeps a pixel with a finite row distance as a parabola base,
    // while a pixel that is still far is skipped.
    if (g[size_t(q)] >= kFar) continue;
    if (k < 0) {
      k = 0;
      v[0] = q;
      z[0] = -1e300;
      z[1] = 1e300;
      continue;
    }
    double s = 0;
    for (;;) {
      const int p = v[size_t(k)];
      // Abscissa, in index units, where parabola q meets parabola p; step2 cancels out, so the
      // breakpoints in z compare directly with indices.
      s = ((g[size_t(q)] + step2 * q * q) - (g[size_t(p)] + step2 * p * p)) / (2.0 * step2 * (q - p));
      if (s > z[size_t(k)] || k == 0) break;
      --k;
    }
    if (s <= z[size_t(k)]) {
      v[size_t(k)] = q;
      z[size_t(k)] = -1e300;
      z[size_t(k) + 1] = 1e300;
      continue;
    }
    ++k;
    v[size_t(k)] = q;
    z[size_t(k)] = s;
    z[size_t(k) + 1] = 1e300;
  }
  if (k < 0) return;  // no site on this line: everything stays far
  int j = 0;
  for (int q = 0; q < n; ++q) {
    while (z[size_t(j) + 1] < q) ++j;
    const int p = v[size_t(j)];
    f[q * stride] = float(step2 * double(q - p) * double(q - p) + g[size_t(p)]);
  }
}

}  // namespace

void readRoiSlice(const FRAME* roi, int z, int t, uint8_t* out) {
  const int w = roi->dim.w, h = roi->dim.h;
  for (int y = 0; y < h; ++y) {
    const uint8_t* bits = twk::frameLine(roi, y, z, t);
    uint8_t* row = out + int64_t(y) * w;
    for (int x = 0; x < w; ++x) row[x] = twk::getBit(bits, x) ? 1 : 0;
  }
}

void writeRoiSlice(FRAME* roi, int z, int t, const uint8_t* in) {
  const int w = roi->dim.w, h = roi->dim.h;
  for (int y = 0; y < h; ++y) {
    uint8_t* bits = twk::frameLine(roi, y, z, t);
    // Clears the whole line, padding included, so bits cleared in the input and bits past w never
    // survive.
    std::memset(bits, 0, size_t(roi->lineBytes));
    const uint8_t* row = in + int64_t(y) * w;
    // Bits are packed most significant first, with pixel x in byte x / 8.
    for (int x = 0; x < w; ++x)
      if (row[x]) bits[x >> 3] |= uint8_t(0x80u >> (x & 7));
  }
}

void readSliceValues(const FRAME* frame, int z, int t, float* out) {
  const int w = frame->dim.w, h = frame->dim.h;
  const twk::VoxelElem e = twk::voxelElemOf(frame);
  for (int y = 0; y < h; ++y) {
    const uint8_t* line = twk::frameLine(frame, y, z, t);
    float* row = out + int64_t(y) * w;
    switch (e) {
      case twk::VoxelElem::U8:
        for (int x = 0; x < w; ++x) row[x] = line[x];
        break;
      case twk::VoxelElem::U16: {
        const auto* p = reinterpret_cast<const uint16_t*>(line);
        for (int x = 0; x < w; ++x) row[x] = p[x];
        break;
      }
      case twk::VoxelElem::U32: {
        const auto* p = reinterpret_cast<const uint32_t*>(line);
        // Void integer voxels read as kFar, like unset distances.
        for (int x = 0; x < w; ++x) row[x] = p[x] == VOID_INT_VALUE ? kFar : float(p[x]);
        break;
      }
      case twk::VoxelElem::F64: {
        const auto* p = reinterpret_cast<const double*>(line);
        // !(p == p) catches NaN alongside the library's undefined marker.
        for (int x = 0; x < w; ++x) row[x] = twk::isUndefinedReal(p[x]) || !(p[x] == p[x]) ? kFar : float(p[x]);
        break;
      }
      case twk::VoxelElem::Bit:
        for (int x = 0; x < w; ++x) row[x] = twk::getBit(line, x) ? 1.0f : 0.0f;
        break;
      default:
        // Element types not listed read as 0.
        std::fill(row, row + w, 0.0f);
    }
  }
}

int label(const uint8_t* mask, int w, int h, bool eight, std::vector<int32_t>& labels, std::vector<int64_t>& sizes) {
  const int64_t n = int64_t(w) * h;
  labels.assign(static_cast<size_t>(n), 0);
  // Entry 0 is a placeholder, so provisional label l indexes parent[l] directly.
  std::vector<int32_t> parent(1, 0);
  int32_t next = 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int64_t i = int64_t(y) * w + x;
      if (!mask[i]) continue;
      int32_t found = 0;
      auto join = [&](int64_t j) {
        const int32_t l = labels[size_t(j)];
        if (!l) return;
        if (!found) found = l;
        else unite(parent, found, l);
      };
      // Only neighbours already visited in raster order are checked. Example: the two arms of a V
      // get labels 1 and 2, which unite on the row where the arms meet.
      if (x > 0) join(i - 1);
      if (y > 0) {
        join(i - w);
        if (eight) {
          if (x > 0) join(i - w - 1);
          if (x + 1 < w) join(i - w + 1);
        }
      }
      if (!found) {
        parent.push_back(next);
        found = next++;
      }
      labels[size_t(i)] = found;
    }
  // Roots numbered in raster order of their first pixel.
  std::vector<int32_t> number(parent.size(), 0);
  int count = 0;
  // sizes[0] stays 0 for clear pixels; an empty mask returns 0 with only that entry.
  sizes.assign(1, 0);
  for (int64_t i = 0; i < n; ++i) {
    if (!labels[size_t(i)]) continue;
    const int32_t root = findRoot(parent, labels[size_t(i)]);
    if (!number[size_t(root)]) {
      number[size_t(root)] = ++count;
      sizes.push_back(0);
    }
    labels[size_t(i)] = number[size_t(root)];
    ++sizes[size_t(labels[size_t(i)])];
  }
  return count;
}

void fillHoles(uint8_t* mask, int w, int h, int64_t maxArea) {
  const int64_t n = int64_t(w) * h;
  std::vector<uint8_t> clear(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) clear[size_t(i)] = mask[i] ? 0 : 1;
  std::vector<int32_t> labels;
  std::vector<int64_t> sizes;
  const int count = label(clear.data(), w, h, false, labels, sizes);
  std::vector<uint8_t> border(size_t(count) + 1, 0);
  // Marks clear components that reach the top or bottom row, and the next loop marks those that
  // reach the left or right column; label 0 may be marked as well, but the l test below skips it.
  for (int x = 0; x < w; ++x) border[size_t(labels[size_t(x)])] = border[size_t(labels[size_t(n - w + x)])] = 1;
  for (int y = 0; y < h; ++y)
    border[size_t(labels[size_t(int64_t(y) * w)])] = border[size_t(labels[size_t(int64_t(y) * w + w - 1)])] = 1;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t l = labels[size_t(i)];
    // A maxArea of 0 fills nothing, since every hole holds at least one pixel.
    if (l && !border[size_t(l)] && (maxArea < 0 || sizes[size_t(l)] <= maxArea)) mask[i] = 1;
  }
}

void removeSmall(uint8_t* mask, int w, int h, int64_t minArea) {
  // Every component holds at least one pixel, so a limit of 1 or less would clear nothing.
  if (minArea <= 1) return;
  std::vector<int32_t> labels;
  std::vector<int64_t> sizes;
  label(mask, w, h, true, labels, sizes);
  const int64_t n = int64_t(w) * h;
  for (int64_t i = 0; i < n; ++i)
    if (labels[size_t(i)] && sizes[size_t(labels[size_t(i)])] < minArea) mask[i] = 0;
}

void distanceSquared(const uint8_t* site, int w, int h, double sx, double sy, std::vector<float>& out) {
  const int64_t n = int64_t(w) * h;
  out.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[size_t(i)] = site[i] ? 0.0f : kFar;
  const int m = std::max(w, h);
  // Sized by the longer side so that the row and column passes can share the scratch.
  std::vector<int> v(size_t(m) + 1);
  std::vector<double> z(size_t(m) + 2), g(size_t(m) + 1);
  for (int y = 0; y < h; ++y) envelope(out.data() + int64_t(y) * w, w, 1, sx * sx, v, z, g);
  // Uses the row pass's squared distances as parabola heights, so the result is the minimum of dx²
  // + dy² over all sites.
  for (int x = 0; x < w; ++x) envelope(out.data() + x, h, w, sy * sy, v, z, g);
}

void keepConnectedTo(uint8_t* mask, const uint8_t* seed, int w, int h) {
  // Kept per thread: slice recipes call this for every slice, and fresh pages cost more than the
  // labelling itself.
  thread_local std::vector<int32_t> labels;
  thread_local std::vector<int64_t> sizes;
  const int count = label(mask, w, h, true, labels, sizes);
  // keep[0] stays 0, so clear pixels stay clear, and seeds on clear pixels keep nothing.
  std::vector<uint8_t> keep(size_t(count) + 1, 0);
  const int64_t n = int64_t(w) * h;
  for (int64_t i = 0; i < n; ++i)
    if (seed[i] && labels[size_t(i)]) keep[size_t(labels[size_t(i)])] = 1;
  // Rewrites every pixel as 0 or 1, so any nonzero mask value that is kept comes out as 1.
  for (int64_t i = 0; i < n; ++i) mask[i] = keep[size_t(labels[size_t(i)])];
}

}  // namespace twk::slicemask
