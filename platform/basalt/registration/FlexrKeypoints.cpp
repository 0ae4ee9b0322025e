// FLEXR keypoints on the target working image: a regular grid, structure-tensor features, edge
// points and ROI-surface points (Flexr.h, step 3).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "PfHolder.h"
#include "TwkMem.h"
#include "filters/Features.h"
#include "registration/FlexrCore.h"
#include "volume/Frame.h"

namespace twk::flexr {

namespace {

// Normalised Gaussian convolution along one axis (undefined voxels take no weight and stay
// undefined).
void convolveAxis(const Image& in, Image* out, int axis, const std::vector<float>& k) {
  const Grid& g = in.grid;
  const int r = int(k.size() / 2);
  const int n = axis == 0 ? g.w : axis == 1 ? g.h : g.d;
  // Voxels lie x fastest, then y, then z, so this is the index step between neighbours along the
  // axis.
  const int64_t stride = axis == 0 ? 1 : axis == 1 ? g.w : int64_t(g.w) * g.h;
  out->grid = g;
  out->v.resize(in.v.size());
  // Each line holds the n voxels along the axis. Example: a 100 x 80 x 10 grid along y has n = 80
  // and 80000 / 80 = 1000 lines.
  const int64_t lines = g.count() / n;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 256), [&](const tbb::blocked_range<int64_t>& range) {
    for (int64_t l = range.begin(); l < range.end(); ++l) {
      // The first voxel of line l along the axis.
      int64_t base;
      // For axis 1, l runs over (x, z) pairs as l = z w + x, giving base z w h + x (w = 4, h = 3,
      // l = 5: z = 1, x = 1, base 13). For axis 2, l is already x + y w.
      if (axis == 0) base = l * g.w;
      else if (axis == 1) base = (l / g.w) * int64_t(g.w) * g.h + l % g.w;
      else base = l;
      for (int i = 0; i < n; ++i) {
        const float c = in.v[size_t(base + i * stride)];
        // A NaN centre voxel is left undefined rather than filled in from its neighbours.
        if (c != c) {
          out->v[size_t(base + i * stride)] = kUndefined;
          continue;
        }
        // Only in-range, defined neighbours add weight, so at borders and beside holes the result
        // is the weighted mean of fewer voxels. Example: taps (a, b, c) at i = 0 give (b v0 + c
        // v1) / (b + c).
        double s = 0, ws = 0;
        for (int o = -r; o <= r; ++o) {
          const int q = i + o;
          if (q < 0 || q >= n) continue;
          const float v = in.v[size_t(base + q * stride)];
          if (v != v) continue;
          s += k[size_t(o + r)] * v;
          ws += k[size_t(o + r)];
        }
        out->v[size_t(base + i * stride)] = ws > 0 ? float(s / ws) : kUndefined;
      }
    }
  });
}

}  // namespace

Image gaussian(const Image& in, double sigmaVoxels) {
  // Sigmas of 0.3 voxels or less, and NaN, return the input unchanged.
  if (!(sigmaVoxels > 0.3)) return in;
  // Offsets past the image's longest axis never meet a voxel: the kernel stops there.
  const int longest = std::max({in.grid.w, in.grid.h, in.grid.d});
  // Example: sigma 1.5 gives r = ceil(4.5) = 5, an 11-tap kernel.
  const int r = int(std::min(std::ceil(3 * sigmaVoxels), double(longest)));
  std::vector<float> k(size_t(2 * r + 1));
  // The weights are left unnormalised because convolveAxis divides by the sum of the weights it
  // actually uses.
  for (int i = -r; i <= r; ++i) k[size_t(i + r)] = float(std::exp(-0.5 * i * i / (sigmaVoxels * sigmaVoxels)));
  Image a, b;
  convolveAxis(in, &a, 0, k);
  convolveAxis(a, &b, 1, k);
  // A flat grid skips the third pass, so its result is the second buffer.
  if (in.grid.flat()) return b;
  convolveAxis(b, &a, 2, k);
  return a;
}

namespace {

// Central-difference gradient (per mm) at a voxel; 0 across undefined neighbours.
void gradientAt(const Image& im, int x, int y, int z, double g[3]) {
  const Grid& gr = im.grid;
  auto v = [&](int a, int b, int c) {
    // Clamping repeats the border voxel, so at an edge the difference spans one voxel but is still
    // divided by two spacings.
    a = std::clamp(a, 0, gr.w - 1);
    b = std::clamp(b, 0, gr.h - 1);
    c = std::clamp(c, 0, gr.d - 1);
    return im.at(a, b, c);
  };
  const float c0 = v(x, y, z);
  auto diff = [&](float m, float p) {
    // An undefined neighbour takes the centre's value, which makes that side a one-sided
    // difference.
    if (m != m) m = c0;
    if (p != p) p = c0;
    // Example: neighbours 10 and 14 at 0.5 mm spacing give 4 / 1 = 4 per mm.
    return double(p - m) / (2 * gr.spacing);
  };
  g[0] = diff(v(x - 1, y, z), v(x + 1, y, z));
  g[1] = diff(v(x, y - 1, z), v(x, y + 1, z));
  g[2] = gr.flat() ? 0.0 : diff(v(x, y, z - 1), v(x, y, z + 1));
  // An undefined centre would make every component NaN, so it is zeroed instead.
  if (c0 != c0) g[0] = g[1] = g[2] = 0;
}

// Rounds the millimetre point to its nearest voxel and accepts it only inside the grid, inside the
// mask when one is given, and where the target is defined; a flat grid always uses slice 0.
bool insideMask(const Image& target, const std::vector<uint8_t>& mask, const double p[3]) {
  const Grid& g = target.grid;
  // lround picks the nearest voxel centre, and a point half a voxel outside the grid still maps to
  // an edge voxel.
  const int x = int(std::lround((p[0] - g.origin[0]) / g.spacing));
  const int y = int(std::lround((p[1] - g.origin[1]) / g.spacing));
  const int z = g.flat() ? 0 : int(std::lround((p[2] - g.origin[2]) / g.spacing));
  if (x < 0 || y < 0 || z < 0 || x >= g.w || y >= g.h || z >= g.d) return false;
  const int64_t i = g.index(x, y, z);
  // An empty mask restricts nothing.
  if (!mask.empty() && !mask[size_t(i)]) return false;
  return target.v[size_t(i)] == target.v[size_t(i)];
}

// Keeps, per cell of the given size, the candidate with the largest score (ties: the first).
std::vector<Keypoint> bestPerCell(const std::vector<Keypoint>& points, const std::vector<double>& score,
                                  const Grid& g, double cell) {
  std::unordered_map<int64_t, size_t> best;
  // Cells per row and per slice, plus two. The +1 shift below lets a point up to one cell before
  // the origin keep a non-negative index.
  const int64_t cx = int64_t(std::ceil(g.w * g.spacing / cell)) + 2, cy = int64_t(std::ceil(g.h * g.spacing / cell)) + 2;
  for (size_t i = 0; i < points.size(); ++i) {
    const int64_t a = int64_t(std::floor((points[i].p[0] - g.origin[0]) / cell)) + 1;
    const int64_t b = int64_t(std::floor((points[i].p[1] - g.origin[1]) / cell)) + 1;
    const int64_t c = int64_t(std::floor((points[i].p[2] - g.origin[2]) / cell)) + 1;
    // Linear cell key with x fastest. Example: cx = 12, cy = 10 and cell (a, b, c) = (3, 2, 1)
    // give key (10 + 2) 12 + 3 = 147.
    const int64_t key = (c * cy + b) * cx + a;
    auto it = best.find(key);
    // Only a strictly larger score replaces the holder, so an equal score keeps the earlier point.
    if (it == best.end()) best.emplace(key, i);
    else if (score[i] > score[it->second]) it->second = i;
  }
  std::vector<size_t> kept;
  for (const auto& e : best) kept.push_back(e.second);
  // Sorting the kept indices restores input order and makes the output independent of the map's
  // unspecified iteration order.
  std::sort(kept.begin(), kept.end());
  std::vector<Keypoint> out;
  for (size_t i : kept) out.push_back(points[i]);
  return out;
}

// Places a lattice of the given spacing centred in the grid's box and keeps the points that pass
// insideMask.
void regularGrid(const Image& target, const std::vector<uint8_t>& mask, double spacing, std::vector<Keypoint>* out) {
  const Grid& g = target.grid;
  // The span from the first to the last voxel centre on each axis.
  const double ext[3] = {(g.w - 1) * g.spacing, (g.h - 1) * g.spacing, (g.d - 1) * g.spacing};
  int n[3];
  double start[3];
  for (int a = 0; a < 3; ++a) {
    // Example: a 99 mm extent and 10 mm spacing give floor(9.9) + 1 = 10 points spanning 90 mm,
    // starting 4.5 mm in.
    n[a] = std::max(1, int(std::floor(ext[a] / spacing)) + 1);
    // The grid centred in the box.
    start[a] = g.origin[a] + 0.5 * (ext[a] - (n[a] - 1) * spacing);
  }
  // A flat grid gets a single plane at the origin's z.
  if (g.flat()) n[2] = 1, start[2] = g.origin[2];
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) {
        Keypoint kp{{start[0] + i * spacing, start[1] + j * spacing, start[2] + k * spacing}};
        if (insideMask(target, mask, kp.p)) out->push_back(kp);
      }
}

// The response of detector 0 (gradient magnitude) or 2 (Foerstner: det J / trace J) at the
// feature scale on a level image.
std::vector<double> ownResponse(const Image& level, int detector, double scaleMm) {
  const Grid& g = level.grid;
  // Pre-smoothing at half the feature scale in voxels. Example: a 4 mm scale at 1 mm voxels gives
  // sigma 2.
  const Image smooth = gaussian(level, 0.5 * scaleMm / g.spacing);
  std::vector<double> r(size_t(g.count()), 0.0);
  // Detector 0 returns the smoothed gradient magnitude in units per mm at every voxel.
  if (detector == 0) {
    tbb::parallel_for(0, g.d, [&](int z) {
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          double gr[3];
          gradientAt(smooth, x, y, z, gr);
          r[size_t(g.index(x, y, z))] = std::sqrt(gr[0] * gr[0] + gr[1] * gr[1] + gr[2] * gr[2]);
        }
    });
    return r;
  }
  // Products of the gradient, smoothed at the integration scale.
  const int np = g.flat() ? 3 : 6;
  std::vector<Image> prod(static_cast<size_t>(np));
  for (auto& p : prod) {
    p.grid = g;
    p.v.assign(size_t(g.count()), 0.0f);
  }
  tbb::parallel_for(0, g.d, [&](int z) {
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        double gr[3];
        gradientAt(smooth, x, y, z, gr);
        const size_t i = size_t(g.index(x, y, z));
        // Tensor entries in the order xx, yy, xy, then zz, xz, yz when the grid has depth.
        prod[0].v[i] = float(gr[0] * gr[0]);
        prod[1].v[i] = float(gr[1] * gr[1]);
        prod[2].v[i] = float(gr[0] * gr[1]);
        if (np == 6) {
          prod[3].v[i] = float(gr[2] * gr[2]);
          prod[4].v[i] = float(gr[0] * gr[2]);
          prod[5].v[i] = float(gr[1] * gr[2]);
        }
      }
  });
  // The integration scale is the full feature scale, twice the pre-smoothing.
  for (auto& p : prod) p = gaussian(p, scaleMm / g.spacing);
  tbb::parallel_for(int64_t(0), g.count(), [&](int64_t k) {
    const size_t i = size_t(k);
    const double xx = prod[0].v[i], yy = prod[1].v[i], xy = prod[2].v[i];
    double det, tr;
    if (np == 3) {
      det = xx * yy - xy * xy;
      tr = xx + yy;
    } else {
      const double zz = prod[3].v[i], xz = prod[4].v[i], yz = prod[5].v[i];
      // Determinant of [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]] by cofactor expansion along its
      // first row.
      det = xx * (yy * zz - yz * yz) - xy * (xy * zz - yz * xz) + xz * (xy * yz - yy * xz);
      tr = xx + yy + zz;
    }
    // In 2D, det / trace equals l1 l2 / (l1 + l2) for the eigenvalues, so it is large only where
    // gradients vary in both directions. A zero tensor gives 0.
    r[i] = tr > 0 ? det / tr : 0.0;
  });
  return r;
}

// Voxels whose response exceeds threshold times the median of the positive responses and is the
// largest within density mm (ties to the lower index), as keypoints.
void selectMaxima(const Image& level, const std::vector<double>& r, double threshold, double density,
                  std::vector<Keypoint>* out) {
  const Grid& g = level.grid;
  std::vector<double> positive;
  for (double v : r)
    if (v > 0) positive.push_back(v);
  // With no positive response there is no median, and no keypoints are added.
  if (positive.empty()) return;
  auto mid = positive.begin() + positive.size() / 2;
  // nth_element places the upper median at size / 2. Example: {1, 2, 3, 4} gives 3.
  std::nth_element(positive.begin(), mid, positive.end());
  const double floor = threshold * *mid;
  // A radius past the grid's longest axis reaches no further voxel.
  const int rad = int(std::clamp(std::floor(density / g.spacing), 1.0, double(std::max({g.w, g.h, g.d}))));
  const double rad2 = (density / g.spacing) * (density / g.spacing);
  std::vector<int64_t> candidates;
  for (int64_t i = 0; i < int64_t(r.size()); ++i)
    if (r[size_t(i)] > floor && r[size_t(i)] > 0) candidates.push_back(i);
  std::vector<uint8_t> keep(candidates.size(), 0);
  tbb::parallel_for(size_t(0), candidates.size(), [&](size_t c) {
    const int64_t i = candidates[c];
    const int x = int(i % g.w), y = int(i / g.w % g.h), z = int(i / (int64_t(g.w) * g.h));
    const int rz = g.flat() ? 0 : rad;
    for (int dz = -rz; dz <= rz; ++dz)
      for (int dy = -rad; dy <= rad; ++dy)
        for (int dx = -rad; dx <= rad; ++dx) {
          // Tests against the unrounded squared radius, so the neighbourhood is a ball, not a box.
          if (dx * dx + dy * dy + dz * dz > rad2) continue;
          const int xx = x + dx, yy = y + dy, zz = z + dz;
          if (xx < 0 || yy < 0 || zz < 0 || xx >= g.w || yy >= g.h || zz >= g.d) continue;
          const int64_t j = g.index(xx, yy, zz);
          // A larger neighbour, or an equal one at a lower index, disqualifies the candidate. On a
          // plateau only the lowest index survives. The return leaves only this candidate's lambda
          // call.
          if (r[size_t(j)] > r[size_t(i)] || (r[size_t(j)] == r[size_t(i)] && j < i)) return;
        }
    // Each candidate writes its own flag, so the parallel loop needs no lock, and the serial pass
    // below emits keypoints in ascending voxel order.
    keep[c] = 1;
  });
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (!keep[c]) continue;
    const int64_t i = candidates[c];
    out->push_back(Keypoint{{g.px(double(i % g.w)), g.py(double(i / g.w % g.h)), g.pz(double(i / (int64_t(g.w) * g.h)))}});
  }
}

// Detects features on a reduced level and keeps those that pass insideMask on the full target.
// Detector 1 goes to the library's volume feature detector; 0 and 2 use ownResponse and
// selectMaxima.
bool features(const VA_FLEXRCOMMON& rec, const Image& target, const std::vector<uint8_t>& mask,
              std::vector<Keypoint>* out, CString* error) {
  if (rec.featureDetector < 0 || rec.featureDetector > 2) {
    *error = L"Unknown feature detector";
    return false;
  }
  if (!(rec.featureScale > 0) || !(rec.featureDensity > 0) || !(rec.featureThreshold >= 0)) {
    *error = L"Invalid feature settings";
    return false;
  }
  // The features of a scale are found on the coarsest level whose voxels are at most half of it.
  Image level = target;
  // Shrinking also stops once the width or height falls below 32 voxels, whatever the scale.
  while (level.grid.spacing * 2 <= rec.featureScale / 2 && std::min(level.grid.w, level.grid.h) >= 32)
    level = shrink(level);
  std::vector<Keypoint> found;
  if (rec.featureDetector == 1) {
    const Grid& g = level.grid;
    std::vector<double> values(level.v.size());
    // Undefined voxels are handed to the library as VOID_VALUE instead of NaN.
    for (size_t i = 0; i < values.size(); ++i) values[i] = level.v[i] == level.v[i] ? double(level.v[i]) : VOID_VALUE;
    FramePtr frame(VA_CreateVol(values.data(), 64, g.w, g.h, g.d, 1));
    if (!frame) {
      *error = L"Not enough memory";
      return false;
    }
    VA_FEATUREDETECT fd;
    fd.type = 1;
    fd.scale = rec.featureScale;
    fd.density = rec.featureDensity;
    fd.threshold = rec.featureThreshold;
    const SPC spc{g.spacing, g.spacing, g.spacing};
    int count = 0;
    // The library's coordinates are converted to millimetres on the level's grid via px, py and
    // pz.
    twk::PfHolder<POINT3D> points(VA_VolFeaturePointCoords(&fd, frame.get(), &spc, nullptr, &count, false));
    for (int i = 0; i < count; ++i)
      found.push_back(Keypoint{{g.px(points[i].x), g.py(points[i].y), g.pz(points[i].z)}});
  } else {
    selectMaxima(level, ownResponse(level, rec.featureDetector, rec.featureScale), rec.featureThreshold,
                 rec.featureDensity, &found);
  }
  // Points found on a coarser level are checked against the full-resolution target and mask.
  for (const Keypoint& k : found)
    if (insideMask(target, mask, k.p)) out->push_back(k);
  return true;
}

// For each whole-voxel smoothing radius, takes the scale-normalised gradient. Keeps each voxel's
// maximum, thresholds at twice the median of the positive values, and keeps the strongest point
// per edgeGrid cell.
bool edges(const VA_FLEXRCOMMON& rec, const Image& target, const std::vector<uint8_t>& mask,
           std::vector<Keypoint>* out, CString* error) {
  if (!(rec.edgeGrid > 0) || !(rec.edgeMinRadius >= 0) || !(rec.edgeMaxRadius >= rec.edgeMinRadius)) {
    *error = L"Invalid edge settings";
    return false;
  }
  const Grid& g = target.grid;
  // One smoothing per radius: a radius past the working grid's longest axis smooths nothing more.
  const int longest = std::max({g.w, g.h, g.d});
  // The radius is compared in voxels against the longest axis.
  if (rec.edgeMaxRadius > longest) {
    error->Format(L"Edge max radius %g (vox) exceeds the working grid (%d voxels)", rec.edgeMaxRadius, longest);
    return false;
  }
  std::vector<double> strength(size_t(g.count()), 0.0);
  // Example: radii 0.4 and 2.6 give r0 = 1 and r1 = 3, so three smoothings.
  const int r0 = std::max(1, int(std::lround(rec.edgeMinRadius))), r1 = std::max(r0, int(std::lround(rec.edgeMaxRadius)));
  for (int r = r0; r <= r1; ++r) {
    const Image s = gaussian(target, r);
    tbb::parallel_for(0, g.d, [&](int z) {
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          double gr[3];
          gradientAt(s, x, y, z, gr);
          // Scale-normalised: the gradient times the smoothing radius in millimetres.
          const double m = std::sqrt(gr[0] * gr[0] + gr[1] * gr[1] + gr[2] * gr[2]) * r * g.spacing;
          double& best = strength[size_t(g.index(x, y, z))];
          // Each voxel is written only by the thread of its own z slice, so the running maximum
          // needs no lock.
          best = std::max(best, m);
        }
    });
  }
  std::vector<double> positive;
  for (double v : strength)
    if (v > 0) positive.push_back(v);
  // A uniform image yields no edge points but is not an error.
  if (positive.empty()) return true;
  auto mid = positive.begin() + positive.size() / 2;
  std::nth_element(positive.begin(), mid, positive.end());
  // Only voxels strictly above twice the upper median of the positive strengths become candidates.
  const double floor = 2 * *mid;
  std::vector<Keypoint> candidates;
  std::vector<double> score;
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const double s = strength[size_t(g.index(x, y, z))];
        if (s <= floor) continue;
        Keypoint k{{g.px(x), g.py(y), g.pz(z)}};
        if (!insideMask(target, mask, k.p)) continue;
        candidates.push_back(k);
        score.push_back(s);
      }
  const auto kept = bestPerCell(candidates, score, g, rec.edgeGrid);
  out->insert(out->end(), kept.begin(), kept.end());
  return true;
}

// Takes mask voxels with a 6-neighbour outside the mask where the target is defined, and keeps per
// roiSurfaceGrid cell the one nearest the cell centre.
bool surface(const VA_FLEXRCOMMON& rec, const Image& target, const std::vector<uint8_t>& mask,
             std::vector<Keypoint>* out, CString* error) {
  if (!(rec.roiSurfaceGrid > 0)) {
    *error = L"Invalid ROI surface grid";
    return false;
  }
  // Without a mask there is no surface, which is still success.
  if (mask.empty()) return true;
  const Grid& g = target.grid;
  std::vector<Keypoint> candidates;
  std::vector<double> score;
  const double cell = rec.roiSurfaceGrid;
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        if (!mask[size_t(g.index(x, y, z))]) continue;
        bool boundary = false;
        // On a flat grid the last two offsets are the voxel itself, which is in the mask, so they
        // never mark a boundary.
        const int dz = g.flat() ? 0 : 1;
        const int nb[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -dz}, {0, 0, dz}};
        for (const auto& o : nb) {
          const int a = x + o[0], b = y + o[1], c = z + o[2];
          // Neighbours beyond the grid are ignored, so the image border alone does not make a mask
          // voxel a boundary.
          if (a < 0 || b < 0 || c < 0 || a >= g.w || b >= g.h || c >= g.d) continue;
          if (!mask[size_t(g.index(a, b, c))]) boundary = true;
        }
        if (!boundary) continue;
        Keypoint k{{g.px(x), g.py(y), g.pz(z)}};
        if (target.v[size_t(g.index(x, y, z))] != target.v[size_t(g.index(x, y, z))]) continue;
        // Nearest the centre of its cell scores highest.
        double dist = 0;
        for (int a = 0; a < (g.flat() ? 2 : 3); ++a) {
          const double u = (k.p[a] - g.origin[a]) / cell;
          // Signed distance in mm from the cell centre along the axis. Example: cell 10, offset 13
          // gives u = 1.3 and e = (0.3 - 0.5) 10 = -2.
          const double e = (u - std::floor(u) - 0.5) * cell;
          dist += e * e;
        }
        candidates.push_back(k);
        // The distance is negated so that bestPerCell, which keeps the largest score, keeps the
        // nearest point.
        score.push_back(-dist);
      }
  const auto kept = bestPerCell(candidates, score, g, cell);
  out->insert(out->end(), kept.begin(), kept.end());
  return true;
}

}  // namespace

// Appends keypoints in the order regular grid, features, edges, ROI surface. It fails on the first
// invalid setting, leaving the points already added in out, and fails when nothing is found at
// all.
bool findKeypoints(const VA_FLEXRCOMMON& rec, const Image& target, const std::vector<uint8_t>& mask,
                   std::vector<Keypoint>* out, CString* error) {
  out->clear();
  if (!rec.regularGridKeypoints && !rec.featureKeypoints && !rec.edgeKeypoints && !rec.roiSurfaceKeypoints) {
    *error = L"No keypoint kind is selected";
    return false;
  }
  if (rec.regularGridKeypoints) {
    if (!(rec.regularGrid > 0)) {
      *error = L"Invalid regular grid";
      return false;
    }
    // A grid far finer than the voxels places nothing more, only more of the same: its points per
    // axis are bounded by the voxels' (the loop over them did not end for a spacing of 1e-5 mm).
    const Grid& g = target.grid;
    // Example: with 1 mm voxels, a 0.4 mm grid is rejected and a 0.5 mm grid is accepted.
    if (rec.regularGrid * 2 < g.spacing) {
      *error = FmtStr(L"Regular grid %g mm is finer than half the voxel size (%g mm)", rec.regularGrid, g.spacing);
      return false;
    }
    regularGrid(target, mask, rec.regularGrid, out);
  }
  // Each kind writes its own error text when it fails.
  if (rec.featureKeypoints && !features(rec, target, mask, out, error)) return false;
  if (rec.edgeKeypoints && !edges(rec, target, mask, out, error)) return false;
  if (rec.roiSurfaceKeypoints && !surface(rec, target, mask, out, error)) return false;
  // Selected kinds can each succeed yet add nothing, as with an empty mask or a uniform image.
  if (out->empty()) {
    *error = L"No keypoints found";
    return false;
  }
  return true;
}

}  // namespace twk::flexr
