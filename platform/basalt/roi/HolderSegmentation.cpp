/*
 * Splits a multi-animal scan by working on its axial projection. A per-row pass marks the columns
 * holding signal and records their lowest and highest z. A separable distance transform then
 * measures how far each background pixel is from those columns, and thresholding it at half the
 * separation, then labelling 8-connected components, gives the candidate chambers. The chambers
 * are measured, filtered, ordered and mapped from flooded label to chamber number; the box, atlas
 * and crop steps all read that mapping. Out of memory and Esc during cropping clear the result.
 */
#include "roi/HolderSegmentation.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr const wchar_t* kWhere = L"VA_MouseHolderSegmentationAxial";

// Squared distance of every sample to the nearest zero sample along one line (lower envelope of
// parabolas); the samples lie step apart. f holds 0 at the zero samples and infinity elsewhere.
void distanceLine(const double* f, double* d, int n, double step, std::vector<int>& v, std::vector<double>& z) {
  // Works in sample indices and scales by step squared, so d is in squared units of step and the
  // breakpoints in z are in index units. Example: step 0.5 with zeros at 0 and 4 of n = 5 gives
  // the breakpoint s = (0.25*16)/(2*0.25*4) = 2, so samples 0..2 measure to 0, samples 3..4
  // measure to 4, and d[3] = 0.25*1 = 0.25.
  const double s2 = step * step;
  v.assign(size_t(n), 0);
  z.assign(size_t(n) + 1, 0.0);
  int k = -1;
  for (int q = 0; q < n; ++q) {
    // Infinite samples never become parabolas, which also keeps infinity minus infinity out of the
    // breakpoint formula.
    if (!std::isfinite(f[q])) continue;
    // The first finite sample starts the envelope alone, spanning the whole line.
    if (k < 0) {
      k = 0;
      v[0] = q;
      z[0] = -std::numeric_limits<double>::infinity();
      z[1] = std::numeric_limits<double>::infinity();
      continue;
    }
    double s;
    // Pops parabolas whose whole region the new one undercuts; the bottom one is never popped, so
    // k stays at least 0.
    for (;;) {
      const int p = v[size_t(k)];
      s = ((f[q] + s2 * q * q) - (f[p] + s2 * p * p)) / (2.0 * s2 * (q - p));
      if (s > z[size_t(k)] || k == 0) break;
      --k;
    }
    if (s <= z[size_t(k)]) {
      v[size_t(k)] = q;
      z[size_t(k) + 1] = std::numeric_limits<double>::infinity();
      continue;
    }
    // Otherwise the new parabola takes over from the breakpoint s onwards.
    ++k;
    v[size_t(k)] = q;
    z[size_t(k)] = s;
    z[size_t(k) + 1] = std::numeric_limits<double>::infinity();
  }
  // With no finite sample at all, every distance stays infinite.
  if (k < 0) {
    std::fill(d, d + n, std::numeric_limits<double>::infinity());
    return;
  }
  int j = 0;
  for (int q = 0; q < n; ++q) {
    while (z[size_t(j) + 1] < q) ++j;
    const int p = v[size_t(j)];
    d[q] = s2 * double(q - p) * double(q - p) + f[p];
  }
}

// Squared distance in mm of every pixel of a w x h plane to the nearest set pixel.
std::vector<double> distanceMap(const std::vector<uint8_t>& mask, int w, int h, double sx, double sy) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> g(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) g[i] = mask[i] ? 0.0 : inf;
  // Columns are solved first with spacing sy, then each row of those results with sx, which
  // together give the squared Euclidean distance in mm. The row pass needs finished columns, and
  // parallel_for returns only when every column is done. Each task writes only its own column or
  // row.
  tbb::parallel_for(0, w, [&](int x) {
    std::vector<double> f(static_cast<size_t>(h)), d(static_cast<size_t>(h));
    std::vector<int> v;
    std::vector<double> z;
    for (int y = 0; y < h; ++y) f[size_t(y)] = g[size_t(y) * w + x];
    distanceLine(f.data(), d.data(), h, sy, v, z);
    for (int y = 0; y < h; ++y) g[size_t(y) * w + x] = d[size_t(y)];
  });
  tbb::parallel_for(0, h, [&](int y) {
    std::vector<double> f(g.begin() + ptrdiff_t(y) * w, g.begin() + ptrdiff_t(y + 1) * w), d(static_cast<size_t>(w));
    std::vector<int> v;
    std::vector<double> z;
    distanceLine(f.data(), d.data(), w, sx, v, z);
    std::copy(d.begin(), d.end(), g.begin() + ptrdiff_t(y) * w);
  });
  return g;
}

// 8-connected components of a plane; labels 1..n in raster order of their first pixels.
int labelPlane(const std::vector<uint8_t>& mask, int w, int h, std::vector<int>& labels) {
  // Depth-first flood with an explicit stack. A pixel is labelled when it is pushed, so each pixel
  // is pushed at most once and no recursion deepens with region size.
  labels.assign(mask.size(), 0);
  int n = 0;
  std::vector<int> stack;
  for (int start = 0; start < w * h; ++start) {
    if (!mask[size_t(start)] || labels[size_t(start)]) continue;
    labels[size_t(start)] = ++n;
    stack.push_back(start);
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      const int px = p % w, py = p / w;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int qx = px + dx, qy = py + dy;
          if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
          const int q = qy * w + qx;
          if (mask[size_t(q)] && !labels[size_t(q)]) {
            labels[size_t(q)] = n;
            stack.push_back(q);
          }
        }
    }
  }
  return n;
}

// Kept per flooded label: the area and the sums of x and y, which the filter later divides into a
// centre, plus the bounding box of the animal pixels (x1 = -1 means none yet).
struct CHAMBER {
  int label = 0;       // of the flooded plane
  int64_t area = 0;    // animal pixels of the projection
  double cx = 0, cy = 0;
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
};

}  // namespace

bool VA_MouseHolderSegmentationAxial(const FRAME* scan, const SPC* spacing, const VA_HOLDERSEGPARMS& parms,
                                     VA_HOLDERSEGRESULT* result, bool show) {
  if (!result) return false;
  *result = VA_HOLDERSEGRESULT{};
  if (!scan || !scan->data || (scan->type != FRM_INT && scan->type != FRM_REAL)) {
    if (show) twk::showNamedError(kWhere, L"Signal Intensity volume is required");
    return false;
  }
  const SPC spc = spacing ? *spacing : SPC{1.0, 1.0, 1.0};
  // The negated comparison also rejects a NaN separation.
  if (!(spc.x > 0 && spc.y > 0 && spc.z > 0) || parms.regions < 1 || !(parms.chamberSeparation >= 0)) {
    if (show) twk::showNamedError(kWhere, L"Invalid parameters");
    return false;
  }
  const int w = scan->dim.w, h = scan->dim.h, d = scan->dim.d, tcount = std::max(1, scan->dim.t);
  const double threshold = parms.lowSignalThreshold;
  // An animal's voxel: above the threshold and defined (a void, NaN or infinite voxel is no signal).
  const auto signal = [&](int x, int y, int z) {
    // Only time point 0 decides which voxels are signal; the other time points are only copied
    // into the crops.
    const double v = twk::voxelValue(scan, x, y, z, 0);
    return v > threshold && !twk::isVoidVoxel(scan, v);
  };
  twk::ProgressGuard progress(L"Holder segmentation", show);
  try {
    // The axial projection of the animals' voxels, and their extent in z per pixel.
    std::vector<uint8_t> plane(size_t(w) * h, 0);
    std::vector<int> zLow(plane.size(), d), zHigh(plane.size(), -1);
    std::atomic<bool> stopped{false};
    // Rows run in parallel, and each row writes only its own pixels.
    tbb::parallel_for(0, h, [&](int y) {
      if (stopped.load()) return;
      for (int x = 0; x < w; ++x) {
        const size_t p = size_t(y) * w + x;
        for (int z = 0; z < d; ++z)
          if (signal(x, y, z)) {
            plane[p] = 1;
            zLow[p] = std::min(zLow[p], z);
            // z rises through the loop, so the last hit is the column's highest.
            zHigh[p] = z;
          }
      }
      // Esc is polled once per row; the flag makes rows not yet started return at once.
      if (progress.Stopped()) stopped = true;
    });
    if (stopped || !progress.Step(40, 100)) return false;

    // The watershed of the background's distance map from the animals' pixels, flooded up to half
    // the separation: its basins are the chambers.
    const double reach = 0.5 * parms.chamberSeparation;
    const std::vector<double> dist = distanceMap(plane, w, h, spc.x, spc.y);
    std::vector<uint8_t> flooded(plane.size());
    // Squared distances are compared with the squared reach, which avoids a root per pixel. For a
    // reach above 0 every animal pixel (distance 0) is flooded, so each animal pixel carries a
    // label of 1 or more.
    for (size_t i = 0; i < plane.size(); ++i) flooded[i] = dist[i] < reach * reach ? 1 : 0;
    std::vector<int> labels;
    const int n = labelPlane(flooded, w, h, labels);
    if (!progress.Step(55, 100)) return false;

    std::vector<CHAMBER> chambers(size_t(n) + 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t p = size_t(y) * w + x;
        // Only animal pixels count towards a chamber; flooded background only links them.
        if (!plane[p]) continue;
        CHAMBER& c = chambers[size_t(labels[p])];
        if (c.area == 0) {
          c.x0 = c.x1 = x;
          c.y0 = c.y1 = y;
        }
        c.label = labels[p];
        ++c.area;
        c.cx += x;
        c.cy += y;
        c.x0 = std::min(c.x0, x);
        c.x1 = std::max(c.x1, x);
        c.y0 = std::min(c.y0, y);
        c.y1 = std::max(c.y1, y);
      }
    std::vector<CHAMBER> kept;
    int64_t largest = 0;
    for (const CHAMBER& c : chambers) largest = std::max(largest, c.area);
    for (CHAMBER& c : chambers)
      if (c.area > 0 && c.area * 20 >= largest) {
        c.cx /= double(c.area);
        c.cy /= double(c.area);
        kept.push_back(c);
      }
    // The sort is stable, so equal areas keep label order when the count asked for cuts the list.
    std::stable_sort(kept.begin(), kept.end(), [](const CHAMBER& a, const CHAMBER& b) { return a.area > b.area; });
    if (int(kept.size()) > parms.regions) kept.resize(size_t(parms.regions));
    // No chamber left: this is success, with an empty result.
    if (kept.empty()) return true;

    // Left to right by columns, top to bottom within a column.
    double meanWidth = 0;
    for (const CHAMBER& c : kept) meanWidth += c.x1 - c.x0 + 1;
    meanWidth /= double(kept.size());
    std::sort(kept.begin(), kept.end(), [](const CHAMBER& a, const CHAMBER& b) { return a.cx < b.cx; });
    std::vector<int> column(kept.size(), 0);
    for (size_t i = 1; i < kept.size(); ++i)
      column[i] = column[i - 1] + (kept[i].cx - kept[i - 1].cx >= 0.5 * meanWidth ? 1 : 0);
    std::vector<size_t> order(kept.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Sorts by column first, then by the centre's y; ties keep the x order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return column[a] != column[b] ? column[a] < column[b] : kept[a].cy < kept[b].cy;
    });
    std::vector<CHAMBER> sorted;
    for (size_t i : order) sorted.push_back(kept[i]);
    kept.swap(sorted);

    // Maps a flooded label to its 1-based chamber number, with 0 for dropped labels; the atlas
    // reads it.
    std::vector<int> chamberOfLabel(size_t(n) + 1, 0);
    for (size_t k = 0; k < kept.size(); ++k) chamberOfLabel[size_t(kept[k].label)] = int(k) + 1;

    // The boxes: the animals' voxels grown by half the separation.
    const int gx = int(std::ceil(reach / spc.x)), gy = int(std::ceil(reach / spc.y)), gz = int(std::ceil(reach / spc.z));
    for (const CHAMBER& c : kept) {
      int z0 = d, z1 = -1;
      for (int y = c.y0; y <= c.y1; ++y)
        for (int x = c.x0; x <= c.x1; ++x) {
          const size_t p = size_t(y) * w + x;
          // The bounding box may hold pixels of other chambers, so the label check keeps their z
          // range out.
          if (plane[p] && labels[p] == c.label) {
            z0 = std::min(z0, zLow[p]);
            z1 = std::max(z1, zHigh[p]);
          }
        }
      result->boxes.push_back(RECT3D{std::max(0, c.x0 - gx), std::max(0, c.y0 - gy), std::max(0, z0 - gz),
                                     std::min(w - 1, c.x1 + gx), std::min(h - 1, c.y1 + gy), std::min(d - 1, z1 + gz)});
      result->names.push_back(FmtStr(L"Animal_%d", int(result->names.size()) + 1));
    }

    if (parms.atlas) {
      FramePtr atlas(PR_FrameCreate(FRM_INT, 32, DIM3D{w, h, d, 1}, true));
      if (!atlas) throw std::bad_alloc();
      // Planes run in parallel over z, and each task writes only its own lines.
      tbb::parallel_for(0, d, [&](int z) {
        for (int y = 0; y < h; ++y) {
          auto* line = reinterpret_cast<uint32_t*>(twk::frameLine(atlas.get(), y, z, 0));
          for (int x = 0; x < w; ++x) {
            const size_t p = size_t(y) * w + x;
            if (!plane[p]) continue;
            const int k = chamberOfLabel[size_t(labels[p])];
            // Only signal voxels of kept chambers get a label; chamber k of the ordered list
            // writes k + 1.
            if (k && signal(x, y, z)) line[x] = uint32_t(k);
          }
        }
      });
      result->atlas = std::move(atlas);
    }
    if (!progress.Step(70, 100)) return false;

    if (parms.croppedVolumes) {
      // Bytes per voxel, used both to offset each line to x0 and to size the line copy.
      const int bytes = scan->bpv / 8;
      for (size_t k = 0; k < result->boxes.size(); ++k) {
        const RECT3D& b = result->boxes[k];
        const int cw = b.x1 - b.x0 + 1, ch = b.y1 - b.y0 + 1, cd = b.z1 - b.z0 + 1;
        FramePtr crop(PR_FrameCreate(scan->type, scan->bpv, DIM3D{cw, ch, cd, tcount}, false));
        if (!crop) throw std::bad_alloc();
        // One task per (z, t) pair of the crop; each copies cw voxels of every row from the scan's
        // matching line.
        tbb::parallel_for(0, cd * tcount, [&](int zt) {
          const int z = zt % cd, t = zt / cd;
          for (int y = 0; y < ch; ++y)
            std::copy_n(twk::frameLine(scan, b.y0 + y, b.z0 + z, t) + int64_t(b.x0) * bytes, int64_t(cw) * bytes,
                        twk::frameLine(crop.get(), y, z, t));
        });
        result->frames.push_back(std::move(crop));
        // Progress moves from 70 to 100 in equal parts per box, so three boxes report 80, 90 and
        // 100. Esc here drops every crop made so far.
        if (!progress.Step(70 + 30 * int64_t(k + 1) / int64_t(result->boxes.size()), 100)) {
          *result = VA_HOLDERSEGRESULT{};
          return false;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    *result = VA_HOLDERSEGRESULT{};
    if (show) twk::showNamedError(kWhere, L"Not enough memory");
    return false;
  }
  return true;
}
