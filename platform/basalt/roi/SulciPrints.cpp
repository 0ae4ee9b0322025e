#include "roi/SulciPrints.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <queue>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "roi/ByteMasks.h"
#include "roi/MaskDistance.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Voxel states of the sulcal-space work, one byte per voxel.
enum : uint8_t {
  kOutside = 0,  // outside the closed mask
  kBrain = 1,    // the brain mask
  kSulcal = 2,   // sulcal space, not yet reached
  kDropped = 3,  // closed but no sulcal space (too thin)
  kTrial = 4,    // reached by the front, arrival still open
  kKnown = 5,    // arrival known
};

void report(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::ui().messageBox(CString(name) + L" : " + text, L"Tarnwick", MB_OK);
}

bool validInput(const wchar_t* name, const FRAME* mask, const SPC* spc, double radius, double thickness, bool show) {
  if (!twk::bytemask::isRoi(mask) || mask->dim.t != 1) {
    report(name, L"3D ROI is required", show);
    return false;
  }
  if (spc && !(spc->x > 0 && spc->y > 0 && spc->z > 0)) {
    report(name, L"Invalid or missing resolution info", show);
    return false;
  }
  if (!(radius > 0) || !(thickness >= 0)) {
    report(name, L"Positive closing radius is required", show);
    return false;
  }
  return true;
}

struct Grid {
  int w, h, d;
  int64_t plane, n;
  double s[3];
  Grid(const DIM3D& dim, const SPC* spc)
      : w(dim.w), h(dim.h), d(dim.d), plane(int64_t(dim.w) * dim.h), n(int64_t(dim.w) * dim.h * dim.d),
        s{spc ? spc->x : 1.0, spc ? spc->y : 1.0, spc ? spc->z : 1.0} {}
};

// The offsets (dx, dy, dz) whose length on the spacing is at most r.
struct Offset {
  int dx, dy, dz;
};
std::vector<Offset> ballOffsets(const Grid& g, double r) {
  std::vector<Offset> ball;
  const double r2 = r * r * (1.0 + 1e-6) * (1.0 + 1e-6);
  const int rx = int(r / g.s[0]), ry = int(r / g.s[1]), rz = int(r / g.s[2]);
  for (int dz = -rz; dz <= rz; ++dz)
    for (int dy = -ry; dy <= ry; ++dy)
      for (int dx = -rx; dx <= rx; ++dx) {
        const double x = dx * g.s[0], y = dy * g.s[1], z = dz * g.s[2];
        if (x * x + y * y + z * z <= r2) ball.push_back({dx, dy, dz});
      }
  return ball;
}

// Closes the mask (a copy of kBrain bytes) inside the box of the mask widened by the radius, then
// writes the states: kOutside, kBrain, kSulcal. The box reaches beyond the grid where the mask
// comes near its edge: outside the grid is background, so that a mask touching the edge is closed
// as one lying in empty space and the edge never fills the space beside it. False when memory runs
// out.
bool closeMask(const Grid& g, const std::vector<uint8_t>& mask, double radius, std::vector<uint8_t>& state) {
  int x0 = g.w, y0 = g.h, z0 = g.d, x1 = -1, y1 = -1, z1 = -1;
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y) {
      const uint8_t* line = mask.data() + z * g.plane + int64_t(y) * g.w;
      for (int x = 0; x < g.w; ++x)
        if (line[x]) {
          x0 = std::min(x0, x), x1 = std::max(x1, x);
          y0 = std::min(y0, y), y1 = std::max(y1, y);
          z0 = std::min(z0, z), z1 = std::max(z1, z);
        }
    }
  state.assign(size_t(g.n), kOutside);
  if (x1 < 0) return true;
  // The ball (and the half voxel the dilation adds) reaches this far beyond the mask's box.
  const double reach = radius + std::min({g.s[0], g.s[1], g.s[2]});
  const int mx = int(reach / g.s[0]) + 2, my = int(reach / g.s[1]) + 2, mz = int(reach / g.s[2]) + 2;
  x0 -= mx, x1 += mx, y0 -= my, y1 += my, z0 -= mz, z1 += mz;
  const DIM3D box{x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1, 1};
  const int64_t bplane = int64_t(box.w) * box.h, bn = bplane * box.d;
  std::unique_ptr<uint8_t[]> closed(new (std::nothrow) uint8_t[size_t(bn)]);
  std::unique_ptr<float[]> scratch(new (std::nothrow) float[size_t(bn)]);
  if (!closed || !scratch) return false;
  // The grid's part of the box: [gx0, gx1] and so on in grid coordinates.
  const int gx0 = std::max(0, x0), gx1 = std::min(g.w - 1, x1);
  tbb::parallel_for(0, box.d, [&](int bz) {
    for (int by = 0; by < box.h; ++by) {
      uint8_t* dst = closed.get() + bz * bplane + int64_t(by) * box.w;
      std::memset(dst, 0, size_t(box.w));
      const int z = bz + z0, y = by + y0;
      if (z < 0 || z >= g.d || y < 0 || y >= g.h) continue;
      std::memcpy(dst + (gx0 - x0), mask.data() + z * g.plane + int64_t(y) * g.w + gx0, size_t(gx1 - gx0 + 1));
    }
  });
  const SPC spc{g.s[0], g.s[1], g.s[2]};
  // Voxels are boxes, not points: a ball that clears the mask keeps half the finest spacing from
  // its voxel centres, so that a gap's voxels level with the surface beside them stay inside.
  const double half = std::min({g.s[0], g.s[1], g.s[2]}) / 2;
  if (!twk::maskdist::peelOrGrow(closed.get(), box, &spc, true, -(radius + half), scratch.get()) ||
      !twk::maskdist::peelOrGrow(closed.get(), box, &spc, true, radius, scratch.get()))
    return false;
  tbb::parallel_for(0, g.d, [&](int z) {
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const int64_t i = z * g.plane + int64_t(y) * g.w + x;
        const bool inBox = x >= x0 && x <= x1 && y >= y0 && y <= y1 && z >= z0 && z <= z1;
        const bool c = inBox && closed[size_t((z - z0) * bplane + int64_t(y - y0) * box.w + (x - x0))];
        state[size_t(i)] = mask[size_t(i)] ? kBrain : c ? kSulcal : kOutside;
      }
  });
  return true;
}

// Opening of the kSulcal voxels by a ball of radius r: a voxel stays when it lies within r (and
// half the coarsest spacing) of a voxel whose ball holds sulcal voxels only (voxels off the grid do
// not count against it); the others become kDropped.
void openSulcalSpace(const Grid& g, std::vector<uint8_t>& state, double r) {
  if (!(r > 0)) return;
  const std::vector<Offset> ball = ballOffsets(g, r);
  // The cores grow back a little further than they were peeled, so that the corners of a piece
  // (one diagonal step from its cores) come back with it.
  const std::vector<Offset> back = ballOffsets(g, r + std::max({g.s[0], g.s[1], g.s[2]}) / 2);
  std::vector<uint8_t> core(size_t(g.n), 0);
  auto inGrid = [&](int x, int y, int z) { return x >= 0 && y >= 0 && z >= 0 && x < g.w && y < g.h && z < g.d; };
  tbb::parallel_for(0, g.d, [&](int z) {
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const int64_t i = z * g.plane + int64_t(y) * g.w + x;
        if (state[size_t(i)] != kSulcal) continue;
        bool whole = true;
        for (const Offset& o : ball) {
          const int qx = x + o.dx, qy = y + o.dy, qz = z + o.dz;
          if (inGrid(qx, qy, qz) && state[size_t(qz * g.plane + int64_t(qy) * g.w + qx)] != kSulcal) {
            whole = false;
            break;
          }
        }
        core[size_t(i)] = whole;
      }
  });
  tbb::parallel_for(0, g.d, [&](int z) {
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const int64_t i = z * g.plane + int64_t(y) * g.w + x;
        if (state[size_t(i)] != kSulcal) continue;
        bool kept = false;
        for (const Offset& o : back) {
          const int qx = x + o.dx, qy = y + o.dy, qz = z + o.dz;
          if (inGrid(qx, qy, qz) && core[size_t(qz * g.plane + int64_t(qy) * g.w + qx)]) {
            kept = true;
            break;
          }
        }
        if (!kept) state[size_t(i)] = kDropped;
      }
  });
}

// The half spacing across the nearest face onto the outside, or a negative value when the voxel
// does not open onto the closed surface.
double surfaceStart(const Grid& g, const std::vector<uint8_t>& state, int x, int y, int z) {
  double best = -1;
  const int c[3] = {x, y, z}, size[3] = {g.w, g.h, g.d};
  const int64_t stride[3] = {1, g.w, g.plane};
  const int64_t i = z * g.plane + int64_t(y) * g.w + x;
  for (int k = 0; k < 3; ++k)
    for (int side = -1; side <= 1; side += 2) {
      const int q = c[k] + side;
      if (q < 0 || q >= size[k]) continue;
      if (state[size_t(i + side * stride[k])] == kOutside && (best < 0 || g.s[k] / 2 < best)) best = g.s[k] / 2;
    }
  return best;
}

// The sulcal space of a mask in the states kOutside, kBrain, kSulcal, kDropped. False when memory
// runs out or Esc stopped it.
bool sulcalSpace(const FRAME* mask, const Grid& g, double radius, double thickness, std::vector<uint8_t>& state,
                 twk::ProgressGuard& progress) {
  std::vector<uint8_t> bytes;
  if (!twk::bytemask::unpack(mask, 0, bytes)) return false;
  if (!progress.Step(5, 100)) return false;
  if (!closeMask(g, bytes, radius, state)) return false;
  bytes = std::vector<uint8_t>();
  if (!progress.Step(40, 100)) return false;
  openSulcalSpace(g, state, thickness / 2);
  return progress.Step(55, 100);
}

// Marks the sulcal voxels 6-connected to the closed surface kKnown (a breadth-first flood); the
// others become kDropped.
void keepOpenSulci(const Grid& g, std::vector<uint8_t>& state) {
  std::deque<int64_t> queue;
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const int64_t i = z * g.plane + int64_t(y) * g.w + x;
        if (state[size_t(i)] == kSulcal && surfaceStart(g, state, x, y, z) > 0) {
          state[size_t(i)] = kKnown;
          queue.push_back(i);
        }
      }
  while (!queue.empty()) {
    const int64_t i = queue.front();
    queue.pop_front();
    const int x = int(i % g.w), y = int((i / g.w) % g.h), z = int(i / g.plane);
    const int c[3] = {x, y, z}, size[3] = {g.w, g.h, g.d};
    const int64_t stride[3] = {1, g.w, g.plane};
    for (int k = 0; k < 3; ++k)
      for (int side = -1; side <= 1; side += 2) {
        if (c[k] + side < 0 || c[k] + side >= size[k]) continue;
        const int64_t q = i + side * stride[k];
        if (state[size_t(q)] == kSulcal) {
          state[size_t(q)] = kKnown;
          queue.push_back(q);
        }
      }
  }
  tbb::parallel_for(int64_t(0), g.n, [&](int64_t i) {
    if (state[size_t(i)] == kSulcal) state[size_t(i)] = kDropped;
  });
}

// First arrivals of the front from the closed surface through the sulcal space (fast marching);
// time is the print frame's storage (floats), labels the ancestor frame's. Reached voxels end
// kKnown. False when Esc stopped it.
bool march(const Grid& g, std::vector<uint8_t>& state, float* time, uint32_t* labels, double patch,
           twk::ProgressGuard& progress) {
  struct Item {
    float t;
    int64_t i;
    bool operator>(const Item& o) const { return t != o.t ? t > o.t : i > o.i; }
  };
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  const int ncx = int((g.w - 1) * g.s[0] / patch) + 1, ncy = int((g.h - 1) * g.s[1] / patch) + 1;
  int64_t sulcal = 0;
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const int64_t i = z * g.plane + int64_t(y) * g.w + x;
        if (state[size_t(i)] != kSulcal) continue;
        ++sulcal;
        const double start = surfaceStart(g, state, x, y, z);
        if (start < 0) continue;
        const int cx = int(x * g.s[0] / patch), cy = int(y * g.s[1] / patch), cz = int(z * g.s[2] / patch);
        time[i] = float(start);
        labels[i] = uint32_t(1 + cx + int64_t(ncx) * (cy + int64_t(ncy) * cz));
        state[size_t(i)] = kTrial;
        heap.push({time[i], i});
      }
  const int64_t stride[3] = {1, g.w, g.plane};
  const int size[3] = {g.w, g.h, g.d};
  int64_t done = 0;
  while (!heap.empty()) {
    const Item top = heap.top();
    heap.pop();
    if (state[size_t(top.i)] != kTrial || time[top.i] != top.t) continue;
    state[size_t(top.i)] = kKnown;
    if ((++done & 0xFFF) == 0 && !progress.Step(55 + 40 * done / std::max<int64_t>(sulcal, 1), 100)) return false;
    const int64_t p = top.i;
    const int pc[3] = {int(p % g.w), int((p / g.w) % g.h), int(p / g.plane)};
    for (int k = 0; k < 3; ++k)
      for (int side = -1; side <= 1; side += 2) {
        if (pc[k] + side < 0 || pc[k] + side >= size[k]) continue;
        const int64_t q = p + side * stride[k];
        const uint8_t sq = state[size_t(q)];
        if (sq != kSulcal && sq != kTrial) continue;
        // The upwind value along each axis: the smaller known neighbour.
        int qc[3] = {pc[0], pc[1], pc[2]};
        qc[k] += side;
        double a[3], hs[3];
        int64_t from[3];
        int m = 0;
        for (int axis = 0; axis < 3; ++axis) {
          double best = std::numeric_limits<double>::infinity();
          int64_t at = -1;
          for (int s2 = -1; s2 <= 1; s2 += 2) {
            if (qc[axis] + s2 < 0 || qc[axis] + s2 >= size[axis]) continue;
            const int64_t r = q + s2 * stride[axis];
            if (state[size_t(r)] == kKnown && time[r] < best) best = time[r], at = r;
          }
          if (at >= 0) a[m] = best, hs[m] = g.s[axis], from[m] = at, ++m;
        }
        // Sort by value and solve sum ((t - a_i) / h_i)^2 = 1 with the smallest values that stay below t.
        for (int i = 1; i < m; ++i)
          for (int j = i; j > 0 && a[j] < a[j - 1]; --j) std::swap(a[j], a[j - 1]), std::swap(hs[j], hs[j - 1]),
                                                          std::swap(from[j], from[j - 1]);
        double t = a[0] + hs[0];
        double sa = 0, sb = 0, sc = 0;
        for (int j = 0; j < m; ++j) {
          if (j > 0 && a[j] >= t) break;
          const double w2 = 1.0 / (hs[j] * hs[j]);
          sa += w2, sb += a[j] * w2, sc += a[j] * a[j] * w2;
          const double disc = sb * sb - sa * (sc - 1.0);
          if (disc < 0) break;
          t = (sb + std::sqrt(disc)) / sa;
        }
        if (sq == kTrial && !(t < time[q])) continue;
        time[q] = float(t);
        labels[q] = labels[from[0]];
        state[size_t(q)] = kTrial;
        heap.push({time[q], q});
      }
  }
  return true;
}

}  // namespace

FRAME* VA_SulciSegmentation_GMCSF(const VA_SULCISEGM_GMCSF* record, const FRAME* mask, const SPC* spc, bool show) {
  const wchar_t* name = L"VA_SulciSegmentation_GMCSF";
  const VA_SULCISEGM_GMCSF r = record ? *record : VA_SULCISEGM_GMCSF{};
  if (!validInput(name, mask, spc, r.closingRadius, r.minThickness, show)) return nullptr;
  twk::ProgressGuard progress(L"Sulci segmentation", show);
  const Grid g(mask->dim, spc);
  std::vector<uint8_t> state;
  if (!sulcalSpace(mask, g, r.closingRadius, r.minThickness, state, progress)) return nullptr;
  keepOpenSulci(g, state);
  return twk::bytemask::pack(state.data(), mask->dim, [](uint8_t s) { return s == kKnown; });
}

bool VA_SulciBasePrint(const VA_SULCIBASEPRINT* record, const FRAME* mask, const SPC* spc, FRAME** print,
                       FRAME** ancestors, bool show) {
  const wchar_t* name = L"VA_SulciBasePrint";
  if (print) *print = nullptr;
  if (ancestors) *ancestors = nullptr;
  const VA_SULCIBASEPRINT r = record ? *record : VA_SULCIBASEPRINT{};
  if (!validInput(name, mask, spc, r.closingRadius, r.minThickness, show)) return false;
  if (!(r.patchSpacing > 0)) {
    report(name, L"Positive patch spacing is required", show);
    return false;
  }
  twk::ProgressGuard progress(L"Sulci print", show);
  const Grid g(mask->dim, spc);
  std::vector<uint8_t> state;
  if (!sulcalSpace(mask, g, r.closingRadius, r.minThickness, state, progress)) return false;
  const DIM3D dims{g.w, g.h, g.d, 1};
  FramePtr depth(PR_FrameCreate(FRM_INT, 32, dims, true)), labels(PR_FrameCreate(FRM_INT, 32, dims, true));
  if (!depth || !labels) return false;
  // The print's 32-bit voxels hold the arrival times as floats until they are converted.
  static_assert(sizeof(float) == sizeof(uint32_t), "arrival times share the print's voxels");
  float* time = reinterpret_cast<float*>(depth->data);
  uint32_t* label = reinterpret_cast<uint32_t*>(labels->data);
  if (!march(g, state, time, label, r.patchSpacing, progress)) return false;
  uint32_t* out = reinterpret_cast<uint32_t*>(depth->data);
  tbb::parallel_for(int64_t(0), g.n, [&](int64_t i) {
    float t;
    std::memcpy(&t, &out[i], sizeof t);
    out[i] = state[size_t(i)] == kKnown ? uint32_t(std::min(double(t) * 100.0 + 0.5, double(VOID_INT_VALUE - 1))) : 0u;
    if (state[size_t(i)] != kKnown) label[i] = 0;
  });
  if (!progress.Step(100, 100)) return false;
  if (print) *print = depth.release();
  if (ancestors) *ancestors = labels.release();
  return true;
}

FRAME* VA_SulciPrint2D_Difference(bool binary, const FRAME* first, const FRAME* second) {
  auto usable = [](const FRAME* f) {
    return f && f->data && f->dim.d == 1 && (f->type == FRM_INT || f->type == FRM_REAL) &&
           twk::voxelElemOf(f) != twk::VoxelElem::Invalid;
  };
  if (!usable(first) || !usable(second) || first->dim.w != second->dim.w || first->dim.h != second->dim.h)
    return nullptr;
  const DIM3D dims{first->dim.w, first->dim.h, 1, 1};
  FRAME* out = binary ? PR_FrameCreate(FRM_INT, 8, dims, true) : PR_FrameCreate(FRM_REAL, 64, dims, true);
  if (!out) return nullptr;
  tbb::parallel_for(0, dims.h, [&](int y) {
    for (int x = 0; x < dims.w; ++x) {
      const double a = twk::voxelValue(first, x, y, 0, 0), b = twk::voxelValue(second, x, y, 0, 0);
      twk::setVoxelValue(out, x, y, 0, 0, binary ? double((a != 0) != (b != 0)) : a - b);
    }
  });
  return out;
}
