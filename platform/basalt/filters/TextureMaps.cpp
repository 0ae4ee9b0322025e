// The texture-gradient magnitude and texture edge maps (definitions in TextureMaps.h), and their
// CVol member forms.
#include "filters/TextureMaps.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "filters/FilterCore.h"
#include "filters/Filters.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"

using namespace twk::filters;

namespace {

// One offset of the largest ball.
struct BallOffset {
  int d[3];
  double rho;  // |d|_mm / smallest spacing
};

// The settings both maps share.
struct Settings {
  int metric = 0;
  int weights = 0;
  int magnitude = 0;  // 0 linear, 1 logarithmic, 2 normalised
  double coefficient = 1.0;
  std::vector<double> scales;  // ascending
};

double offsetWeight(int weights, double rho, double radius) {
  const double sigma = radius / 2.0;
  switch (weights) {
    case 1: return std::exp(-rho * rho / (2 * sigma * sigma));
    case 2: {
      const double q = rho + 0.5;
      return q * std::exp(-q * q / (2 * sigma * sigma));
    }
    case 3: return 1.0 - rho / (radius + 1.0);
    default: return 1.0;
  }
}

std::vector<double> scalesOf(double low, double high) {
  if (low > high) std::swap(low, high);
  std::vector<double> scales;
  int count = 0;
  twk::PfHolder<double> radii(high >= 1 ? VA_RerazoRadiusSet(high, &count) : nullptr);
  for (int k = 0; k < count; ++k)
    if (radii[k] >= low - 1e-9 && radii[k] <= high + 1e-9) scales.push_back(radii[k]);
  if (scales.empty()) scales.push_back(std::max(high, 0.0));
  return scales;
}

// The offsets of the ball of radius r (voxels of the smallest spacing) on the spacing, without the
// centre (it lies in no half-ball).
std::vector<BallOffset> ballOf(double radius, const SPC& s, bool inPlane) {
  const double smallest = std::min({s.x, s.y, s.z});
  const double rmm = radius * smallest;
  const int rx = int(std::floor(rmm / s.x + 1e-9)), ry = int(std::floor(rmm / s.y + 1e-9));
  const int rz = inPlane ? 0 : int(std::floor(rmm / s.z + 1e-9));
  std::vector<BallOffset> out;
  for (int dz = -rz; dz <= rz; ++dz)
    for (int dy = -ry; dy <= ry; ++dy)
      for (int dx = -rx; dx <= rx; ++dx) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        const double ax = dx * s.x / smallest, ay = dy * s.y / smallest, az = dz * s.z / smallest;
        const double rho = std::sqrt(ax * ax + ay * ay + az * az);
        if (rho <= radius + 1e-9) out.push_back(BallOffset{{dx, dy, dz}, rho});
      }
  return out;
}

// The usable voxels of time point t, defined and inside the constraint, into use (left empty when
// there is no constraint: the defined voxels are then the usable ones).
bool usableMask(const Volume3& vol, const FRAME* constraint, int t, std::vector<uint8_t>* use) {
  use->clear();
  if (!constraint) return true;
  *use = vol.valid;
  const int ct = constraint->dim.t == 1 ? 0 : t;
  tbb::parallel_for(tbb::blocked_range<int>(0, vol.d), [&](const tbb::blocked_range<int>& r) {
    for (int z = r.begin(); z != r.end(); ++z)
      for (int y = 0; y < vol.h; ++y) {
        const uint8_t* line = twk::frameLine(constraint, y, z, ct);
        for (int x = 0; x < vol.w; ++x)
          if (!twk::getBit(line, x)) (*use)[size_t(vol.index(x, y, z))] = 0;
      }
  });
  return true;
}

// Where a map's values go: the lines of time point t of a frame, or a volume of values.
struct MapLines {
  FRAME* frame = nullptr;
  int t = 0;
  std::vector<double>* values = nullptr;
  int w = 0, h = 0;
  double* line(int y, int z) const {
    return frame ? reinterpret_cast<double*>(twk::frameLine(frame, y, z, t)) : values->data() + (int64_t(z) * h + y) * w;
  }
};

// Four doubles handled together (the axes x, y, z and an unused lane), as two SSE pairs.
typedef double Pair __attribute__((vector_size(16)));
struct Lanes {
  Pair xy, zw;
  double operator[](size_t a) const { return a < 2 ? xy[a] : zw[a - 2]; }
};
inline Lanes operator+(Lanes a, Lanes b) { return Lanes{a.xy + b.xy, a.zw + b.zw}; }
inline Lanes operator-(Lanes a, Lanes b) { return Lanes{a.xy - b.xy, a.zw - b.zw}; }
inline Lanes operator*(Lanes a, Lanes b) { return Lanes{a.xy * b.xy, a.zw * b.zw}; }
inline Lanes operator*(double f, Lanes a) { return Lanes{f * a.xy, f * a.zw}; }
inline Lanes& operator+=(Lanes& a, Lanes b) { return a = a + b; }
inline Lanes lanesOf(const double* v) { return Lanes{Pair{v[0], v[1]}, Pair{v[2], v[3]}}; }

// The tables every voxel of a time point shares. Offsets at the same distance (a shell) share
// their weights, and the scales' balls are nested, so shell h lies in the balls of scales
// firstScale[h] .. S - 1. Four lanes per scale: the axes x, y, z and an unused one.
struct BallTables {
  size_t K = 0, S = 0, H = 0;
  std::vector<int64_t> step;        // linear index offset of each ball offset
  std::vector<int> shell;           // the shell of each offset
  std::vector<int> firstOf;         // the smallest scale whose ball holds offset k
  std::vector<double> plus, minus;  // [k * 4 + a]: 1 where d_a > 0 (plus) or d_a < 0 (minus), else 0
  std::vector<size_t> firstScale;   // the smallest scale whose ball holds shell h
  std::vector<double> weightT;      // [k * S + s]: the weight of offset k at scale s, 0 outside its ball
  std::vector<double> shellWeight;  // [s * H + h]: the weight of shell h at scale s
  std::vector<size_t> pairs;        // one offset of each opposite pair (the one with a positive step)
  // A voxel whose whole ball is read: 1 / the plus and minus half-balls' weight sums, [s * 4 + a]
  // (0 where a half-ball is empty).
  std::vector<double> interiorPlus, interiorMinus;
  // The half-ball flags as lanes, and their difference (each axis's sign of the offset).
  std::vector<Lanes> plusLanes, minusLanes, signLanes;
  // The earth mover's walk packs three lanes a scale (x, y, z), padded to a multiple of four:
  // [k * lanes + s * 3 + a] the weight, the half-ball flags, and the interior step.
  size_t lanes = 0;
  std::vector<double> packedWeight, packedPlus, packedMinus, packedStep;
  int reach[3] = {0, 0, 0};  // the largest |d_a| of the ball
  // Moving the centre along x. The slots number the offsets in ball order with one more, the centre,
  // between (-1, 0, 0) and (1, 0, 0), so that each row (same d_y, d_z) holds consecutive slots: the
  // neighbour in slot j of centre x is in slot j - 1 of centre x + 1, until it leaves the ball at
  // centre x + leaveAfter[k] (d_x plus the row's reach plus 1) or becomes the centre (slot
  // centreSlot). enterX holds the offsets that enter: the last of each row, and (-1, 0, 0) where
  // the old centre enters.
  std::vector<int> slotOf, offsetOfSlot;  // offsetOfSlot: -1 for the centre
  int centreSlot = -1;
  std::vector<int> leaveAfter;
  std::vector<size_t> enterX;
};

BallTables ballTables(const std::vector<BallOffset>& ball, const std::vector<double>& weight, size_t S,
                      const Volume3& vol) {
  BallTables t;
  t.K = ball.size(), t.S = S;
  std::vector<double> rhos;
  for (const BallOffset& o : ball) rhos.push_back(o.rho);
  std::sort(rhos.begin(), rhos.end());
  rhos.erase(std::unique(rhos.begin(), rhos.end()), rhos.end());
  t.H = rhos.size();
  t.shell.resize(t.K), t.step.resize(t.K), t.plus.assign(t.K * 4, 0.0), t.minus.assign(t.K * 4, 0.0);
  t.weightT.assign(t.K * S, 0.0);
  t.firstScale.assign(t.H, S);
  t.shellWeight.assign(S * t.H, 0.0);
  for (size_t k = 0; k < t.K; ++k) {
    const BallOffset& o = ball[k];
    const size_t h = size_t(std::lower_bound(rhos.begin(), rhos.end(), o.rho) - rhos.begin());
    t.shell[k] = int(h);
    t.step[k] = (int64_t(o.d[2]) * vol.h + o.d[1]) * vol.w + o.d[0];
    if (t.step[k] > 0) t.pairs.push_back(k);
    for (int a = 0; a < 3; ++a) {
      t.plus[k * 4 + size_t(a)] = o.d[a] > 0 ? 1.0 : 0.0;
      t.minus[k * 4 + size_t(a)] = o.d[a] < 0 ? 1.0 : 0.0;
      t.reach[a] = std::max(t.reach[a], std::abs(o.d[a]));
    }
    for (size_t s = 0; s < S; ++s) {
      const double w = weight[s * t.K + k];
      t.weightT[k * S + s] = w;
      t.shellWeight[s * t.H + h] = w;  // the same for every offset of the shell
      if (w > 0) t.firstScale[h] = std::min(t.firstScale[h], s);
    }
  }
  t.firstOf.resize(t.K);
  for (size_t k = 0; k < t.K; ++k) t.firstOf[k] = int(t.firstScale[size_t(t.shell[k])]);
  t.interiorPlus.assign(S * 4, 0.0), t.interiorMinus.assign(S * 4, 0.0);
  for (size_t s = 0; s < S; ++s)
    for (int a = 0; a < 3; ++a) {
      double tp = 0, tm = 0;
      for (size_t k = 0; k < t.K; ++k) {
        tp += t.plus[k * 4 + size_t(a)] * weight[s * t.K + k];
        tm += t.minus[k * 4 + size_t(a)] * weight[s * t.K + k];
      }
      t.interiorPlus[s * 4 + size_t(a)] = tp > 0 ? 1.0 / tp : 0.0;
      t.interiorMinus[s * 4 + size_t(a)] = tm > 0 ? 1.0 / tm : 0.0;
    }
  {
    const int bx = 2 * t.reach[0] + 1, by = 2 * t.reach[1] + 1, bz = 2 * t.reach[2] + 1;
    std::vector<int> at(size_t(bx) * by * bz, -1);
    auto cell = [&](int dx, int dy, int dz) -> int* {
      if (std::abs(dx) > t.reach[0] || std::abs(dy) > t.reach[1] || std::abs(dz) > t.reach[2]) return nullptr;
      return &at[(size_t(dz + t.reach[2]) * by + size_t(dy + t.reach[1])) * bx + size_t(dx + t.reach[0])];
    };
    for (size_t k = 0; k < t.K; ++k) *cell(ball[k].d[0], ball[k].d[1], ball[k].d[2]) = int(k);
    t.leaveAfter.assign(t.K, 0);
    t.slotOf.resize(t.K);
    t.offsetOfSlot.assign(t.K + 1, -1);
    for (size_t k = 0; k < t.K; ++k) {
      const int* d = ball[k].d;
      const bool afterCentre = d[2] > 0 || (d[2] == 0 && (d[1] > 0 || (d[1] == 0 && d[0] > 0)));
      t.slotOf[k] = int(k) + (afterCentre ? 1 : 0);
      t.offsetOfSlot[size_t(t.slotOf[k])] = int(k);
      const int* ahead = cell(ball[k].d[0] + 1, ball[k].d[1], ball[k].d[2]);
      if (!ahead || *ahead < 0) t.enterX.push_back(k);
      int rowReach = 0;
      for (int dx = t.reach[0]; dx > 0 && rowReach == 0; --dx) {
        const int* c = cell(dx, ball[k].d[1], ball[k].d[2]);
        if (c && *c >= 0) rowReach = dx;
      }
      t.leaveAfter[k] = ball[k].d[0] + rowReach + 1;
    }
    for (size_t j = 0; j <= t.K; ++j)
      if (t.offsetOfSlot[j] < 0) t.centreSlot = int(j);
  }
  for (size_t k = 0; k < t.K; ++k) t.plusLanes.push_back(lanesOf(&t.plus[k * 4])), t.minusLanes.push_back(lanesOf(&t.minus[k * 4])),
                                 t.signLanes.push_back(t.plusLanes.back() - t.minusLanes.back());
  t.lanes = (3 * S + 3) / 4 * 4;
  t.packedWeight.assign(t.K * t.lanes, 0.0), t.packedPlus.assign(t.K * t.lanes, 0.0);
  t.packedMinus.assign(t.K * t.lanes, 0.0), t.packedStep.assign(t.K * t.lanes, 0.0);
  for (size_t k = 0; k < t.K; ++k)
    for (size_t s = 0; s < S; ++s)
      for (size_t a = 0; a < 3; ++a) {
        const size_t j = k * t.lanes + s * 3 + a;
        t.packedWeight[j] = t.weightT[k * S + s];
        t.packedPlus[j] = t.plus[k * 4 + a], t.packedMinus[j] = t.minus[k * 4 + a];
        t.packedStep[j] = t.packedWeight[j] * (t.packedPlus[j] * t.interiorPlus[s * 4 + a] -
                                               t.packedMinus[j] * t.interiorMinus[s * 4 + a]);
      }
  return t;
}

// One neighbour read: its value, id - x its slot at centre x, and the centre at which it leaves
// the ball.
struct Sample {
  double value;
  int id;
  int leaveAt;
};

// The earth mover's distances of every scale and axis at one voxel, in one walk over its samples
// in value order: between two samples each cumulative difference is constant, so every area grows
// by the gap times its |cumulative difference|, which then steps by the sample's weight. The lanes
// are packed three a scale (x, y, z) and walked 24 at a time, held in registers. These kernels are compiled for AVX2 and for the baseline, the processor choosing at load time,
// without fused multiply-adds, so that both give the same bits.
#define TWK_TEXTURE_KERNEL __attribute__((target_clones("avx2", "default"), noinline))

typedef double Quad __attribute__((vector_size(32)));
typedef uint64_t QuadBits __attribute__((vector_size(32)));
constexpr size_t kQuadsPerWalk = 6;

// What a walk reads: the samples in value order, the offset of each slot, and the packed steps. A voxel whose whole ball is read takes its steps from a table,
// [k * stride + lane]; others compute them from the offset's weights and half-ball flags (same
// layout) and the voxel's own normalisers (1 / the half-balls' weight sums, [lane]).
struct WalkInput {
  const Sample* samples;
  size_t count;
  int x;
  const int* offsetOfSlot;
  size_t stride;
  const double* steps;
  const double *weight, *plus, *minus, *invPlus, *invMinus;
};

template <size_t V, bool Table>
__attribute__((always_inline)) inline void walkLanes(const WalkInput& in, size_t first, double* area) {
  const QuadBits magnitude = QuadBits{} + (~0ull >> 1);
  Quad sum[V], cum[V];
#pragma GCC unroll 8
  for (size_t j = 0; j < V; ++j) sum[j] = Quad{}, cum[j] = Quad{};
  double last = in.samples[0].value;
  for (size_t q = 0; q < in.count; ++q) {
    const Sample e = in.samples[q];
    const double gap = e.value - last;
    last = e.value;
    const size_t base = size_t(in.offsetOfSlot[size_t(e.id - in.x)]) * in.stride + first;
#pragma GCC unroll 8
    for (size_t j = 0; j < V; ++j) {
      sum[j] += gap * reinterpret_cast<Quad>(reinterpret_cast<QuadBits>(cum[j]) & magnitude);
      Quad step;
      if constexpr (Table) {
        __builtin_memcpy(&step, in.steps + base + 4 * j, sizeof step);
      } else {
        Quad w, p, m, ps, ms;
        __builtin_memcpy(&w, in.weight + base + 4 * j, sizeof w);
        __builtin_memcpy(&p, in.plus + base + 4 * j, sizeof p);
        __builtin_memcpy(&m, in.minus + base + 4 * j, sizeof m);
        __builtin_memcpy(&ps, in.invPlus + first + 4 * j, sizeof ps);
        __builtin_memcpy(&ms, in.invMinus + first + 4 * j, sizeof ms);
        step = w * (p * ps - m * ms);
      }
      cum[j] += step;
    }
  }
#pragma GCC unroll 8
  for (size_t j = 0; j < V; ++j) __builtin_memcpy(area + first + 4 * j, &sum[j], sizeof sum[j]);
}

template <bool Table>
__attribute__((always_inline)) inline void walkAll(const WalkInput& in, size_t lanes, double* area) {
  for (size_t first = 0; first < lanes; first += 4 * kQuadsPerWalk) {
    switch (std::min((lanes - first) / 4, kQuadsPerWalk)) {
      case 1: walkLanes<1, Table>(in, first, area); break;
      case 2: walkLanes<2, Table>(in, first, area); break;
      case 3: walkLanes<3, Table>(in, first, area); break;
      case 4: walkLanes<4, Table>(in, first, area); break;
      case 5: walkLanes<5, Table>(in, first, area); break;
      default: walkLanes<6, Table>(in, first, area); break;
    }
  }
}

// lanes: a multiple of 4.
TWK_TEXTURE_KERNEL void walkAreas(const WalkInput& in, size_t lanes, double* area) {
  if (in.count == 0) {
    std::fill(area, area + lanes, 0.0);
    return;
  }
  if (in.steps) walkAll<true>(in, lanes, area);
  else walkAll<false>(in, lanes, area);
}

// The places of n values in ascending order, ties in their order: rank[i] counts the values before
// value i. values holds n values and room for three more (made +infinity here).
// counts: room for n + 3 counts.
TWK_TEXTURE_KERNEL void ranksOf(double* values, size_t n, int64_t* counts, int* rank) {
  typedef int64_t Counts __attribute__((vector_size(32)));
  const size_t quads = (n + 3) / 4;
  for (size_t i = n; i < quads * 4; ++i) values[i] = std::numeric_limits<double>::infinity();
  // Each pair is compared once: the later value of a pair counts the earlier one unless it is
  // smaller, in which case the earlier one counts it.
  std::fill(counts, counts + quads * 4, 0);
  for (size_t i = 0; i < n; ++i) {
    const Quad here = Quad{} + values[i];
    Counts smaller{};
    for (size_t q = i / 4; q < quads; ++q) {
      Quad other;
      __builtin_memcpy(&other, values + 4 * q, sizeof other);
      const Counts after = (Counts{0, 1, 2, 3} + int64_t(4 * q)) > int64_t(i);
      const Counts below = (other < here) & after;
      smaller -= below;
      Counts later;
      __builtin_memcpy(&later, counts + 4 * q, sizeof later);
      later -= after & ~below;
      __builtin_memcpy(counts + 4 * q, &later, sizeof later);
    }
    rank[i] = int(smaller[0] + smaller[1] + smaller[2] + smaller[3]);
  }
  for (size_t i = 0; i < n; ++i) rank[i] += int(counts[i]);
}

// The per-thread work space of one row.
struct Scratch {
  explicit Scratch(const BallTables& t)
      : samples(t.K + 1), keptSpace(t.K + 2), enteringSpace(t.K + 2), arrivals(t.K + 1), arrivalValues(t.K + 4),
        counts(t.K + 4), ranks(t.K + 1), invPlus(t.S * 4), invMinus(t.S * 4), g(t.S * 4),
        sums(t.S * 4), shellSum(t.H * 4), packedInvPlus(t.lanes, 0.0), packedInvMinus(t.lanes, 0.0),
        packedArea(t.lanes) {}
  std::vector<Sample> samples;  // the neighbours read (in value order for the earth mover's distance)
  size_t count = 0;
  // The sliding window's parts, each with a slot before and after it for the merge's bounds; the
  // entering samples as they are read, their values (padded) and their places in value order.
  std::vector<Sample> keptSpace, enteringSpace, arrivals;
  std::vector<double> arrivalValues;
  std::vector<int64_t> counts;
  std::vector<int> ranks;
  std::vector<double> invPlus, invMinus, g;
  std::vector<Lanes> sums, shellSum;
  std::vector<double> packedInvPlus, packedInvMinus, packedArea;  // three lanes a scale
};

// The signed components of every scale at voxel i (centre x of its row), g[s * 4 + a], from the
// samples read (interior: every offset of the ball). The weighted means' difference comes from
// the shells' sums: of the whole ball's opposite pairs where the whole ball is read (the half-balls'
// weight sums are then known), of the samples elsewhere. The earth mover's distance walks the
// samples once in value order: between two samples the difference of the two cumulative
// distributions of a scale is constant, so each scale's area grows gap by gap at the samples its
// ball holds, and its cumulative difference steps there.
void componentsAt(const BallTables& t, int metric, bool interior, const double* v, int64_t i, int x, Scratch& sc) {
  const size_t S = t.S, H = t.H, n = sc.count;
  double* g = sc.g.data();
  const double *ip = sc.invPlus.data(), *im = sc.invMinus.data();
  Lanes* shellSum = sc.shellSum.data();
  if (interior) {
    ip = t.interiorPlus.data(), im = t.interiorMinus.data();
    std::fill(shellSum, shellSum + H, Lanes{});
    for (size_t k : t.pairs) {
      const double diff = v[i + t.step[k]] - v[i - t.step[k]];
      shellSum[t.shell[k]] += diff * t.signLanes[k];
    }
    for (size_t s = 0; s < S; ++s) {
      Lanes acc{};
      const double* sw = &t.shellWeight[s * H];
      for (size_t h = 0; h < H; ++h) acc += sw[h] * shellSum[h];
      acc = acc * lanesOf(ip + s * 4);
      for (size_t a = 0; a < 4; ++a) g[s * 4 + a] = acc[a];
    }
  } else {
    // Per shell: the plus and minus counts, then the plus and minus sums of values; per scale
    // their weighted sums.
    std::fill(shellSum, shellSum + H * 4, Lanes{});
    for (size_t q = 0; q < n; ++q) {
      const size_t k = size_t(t.offsetOfSlot[size_t(sc.samples[q].id - x)]);
      const double value = sc.samples[q].value;
      const Lanes p = t.plusLanes[k], m = t.minusLanes[k];
      Lanes* sum = shellSum + size_t(t.shell[k]) * 4;
      sum[0] += p, sum[1] += m, sum[2] += value * p, sum[3] += value * m;
    }
    Lanes* sums = sc.sums.data();
    for (size_t s = 0; s < S; ++s) {
      Lanes acc[4] = {};
      const double* sw = &t.shellWeight[s * H];
      for (size_t h = 0; h < H; ++h)
        for (int part = 0; part < 4; ++part) acc[part] += sw[h] * shellSum[h * 4 + size_t(part)];
      for (int part = 0; part < 4; ++part) sums[s * 4 + size_t(part)] = acc[part];
    }
    for (size_t s = 0; s < S; ++s)
      for (size_t a = 0; a < 4; ++a) {
        const Lanes* sum = sums + s * 4;
        const double tp = sum[0][a], tm = sum[1][a];
        const bool both = tp > 0 && tm > 0;
        sc.invPlus[s * 4 + a] = both ? 1.0 / tp : 0.0;
        sc.invMinus[s * 4 + a] = both ? 1.0 / tm : 0.0;
        g[s * 4 + a] = both ? sum[2][a] / tp - sum[3][a] / tm : 0.0;
      }
  }
  if (metric != 1) return;
  if (n == 0) {
    std::fill(g, g + S * 4, 0.0);
    return;
  }
  // The packed lanes (three a scale) of the normalisers, and the walk.
  double *packedPlus = sc.packedInvPlus.data(), *packedMinus = sc.packedInvMinus.data();
  if (!interior)
    for (size_t s = 0; s < S; ++s)
      for (size_t a = 0; a < 3; ++a) packedPlus[s * 3 + a] = ip[s * 4 + a], packedMinus[s * 3 + a] = im[s * 4 + a];
  const WalkInput walk{sc.samples.data(), n, x, t.offsetOfSlot.data(), t.lanes,
                       interior ? t.packedStep.data() : nullptr, t.packedWeight.data(), t.packedPlus.data(),
                       t.packedMinus.data(), packedPlus, packedMinus};
  double* area = sc.packedArea.data();
  walkAreas(walk, t.lanes, area);
  // Each distance takes the sign of its means' difference; an empty half-ball gives 0 (selects, no
  // branches on the values).
  for (size_t s = 0; s < S; ++s) {
    for (size_t a = 0; a < 3; ++a) {
      const size_t e = s * 4 + a;
      const double distance = area[s * 3 + a], withSign = g[e] < 0 ? -distance : distance;
      g[e] = (ip[e] > 0) & (im[e] > 0) ? withSign : 0.0;
    }
    g[s * 4 + 3] = 0.0;
  }
}

// What every row of a time point shares.
struct RowContext {
  const Volume3& vol;
  const std::vector<uint8_t>& use;
  const std::vector<BallOffset>& ball;
  const BallTables& tables;
  const Settings& st;
  const MapLines& mag;
  std::vector<double>* comps;
  bool everyVoxelUsable;
};

bool valueOrder(const Sample& a, const Sample& b) { return a.value < b.value; }

// The neighbours of centre x read afresh (in value order for the earth mover's distance).
void readBall(const RowContext& c, int x, int y, int z, Scratch& sc) {
  const Volume3& vol = c.vol;
  const BallTables& t = c.tables;
  sc.count = 0;
  for (size_t k = 0; k < t.K; ++k) {
    const int nx = x + c.ball[k].d[0], ny = y + c.ball[k].d[1], nz = z + c.ball[k].d[2];
    if (nx < 0 || ny < 0 || nz < 0 || nx >= vol.w || ny >= vol.h || nz >= vol.d) continue;
    const int64_t j = vol.index(nx, ny, nz);
    if (c.use[size_t(j)]) sc.samples[sc.count++] = Sample{vol.v[size_t(j)], t.slotOf[k] + x, x + t.leaveAfter[k]};
  }
  if (c.st.metric == 1) std::sort(sc.samples.begin(), sc.samples.begin() + ptrdiff_t(sc.count), valueOrder);
}

// a when c holds, else b, chosen by arithmetic so that the compiler makes no branch of it.
inline const Sample* pick(bool c, const Sample* a, const Sample* b) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return reinterpret_cast<const Sample*>(y ^ ((x ^ y) & (uintptr_t(0) - uintptr_t(c))));
}

// The sorted neighbours of centre x - 1 become those of centre x: the ones that leave the ball or
// become the centre are dropped, the ones that enter are sorted and merged in.
void slideBall(const RowContext& c, int x, int y, int z, Scratch& sc) {
  const Volume3& vol = c.vol;
  const BallTables& t = c.tables;
  Sample* kept = sc.keptSpace.data() + 1;
  Sample* entering = sc.enteringSpace.data() + 1;
  size_t m = 0;
  for (size_t q = 0; q < sc.count; ++q) {
    kept[m] = sc.samples[q];
    m += (sc.samples[q].leaveAt > x) & (sc.samples[q].id - x != t.centreSlot) ? 1 : 0;
  }
  size_t ne = 0;
  for (size_t k : t.enterX) {
    const int nx = x + c.ball[k].d[0], ny = y + c.ball[k].d[1], nz = z + c.ball[k].d[2];
    if (nx >= vol.w || ny < 0 || nz < 0 || ny >= vol.h || nz >= vol.d) continue;
    const int64_t j = vol.index(nx, ny, nz);
    if (!c.use[size_t(j)]) continue;
    sc.arrivalValues[ne] = vol.v[size_t(j)];
    sc.arrivals[ne++] = Sample{vol.v[size_t(j)], t.slotOf[k] + x, x + t.leaveAfter[k]};
  }
  ranksOf(sc.arrivalValues.data(), ne, sc.counts.data(), sc.ranks.data());
  for (size_t q = 0; q < ne; ++q) entering[sc.ranks[q]] = sc.arrivals[q];
  // Merged from both ends at once, without branches on the values: the smaller at the front (the
  // kept one on a tie), the larger at the back (the entering one on a tie), so both ends follow one
  // order. The slots around each part bound it (values are finite).
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  kept[-1].value = entering[-1].value = -kInfinity;
  kept[m].value = entering[ne].value = kInfinity;
  const size_t total = m + ne, half = total / 2;
  const Sample *frontKept = kept, *frontEntering = entering;
  const Sample *backKept = kept + m - 1, *backEntering = entering + ne - 1;
  Sample* out = sc.samples.data();
  for (size_t o = 0; o < half; ++o) {
    const bool front = frontKept->value <= frontEntering->value;
    out[o] = *pick(front, frontKept, frontEntering);
    frontKept += front ? 1 : 0;
    frontEntering += front ? 0 : 1;
    const bool back = backEntering->value >= backKept->value;
    out[total - 1 - o] = *pick(back, backEntering, backKept);
    backEntering -= back ? 1 : 0;
    backKept -= back ? 0 : 1;
  }
  if (total % 2) out[half] = *pick(frontKept->value <= frontEntering->value, frontKept, frontEntering);
  sc.count = total;
}

// One row of the multi-scale texture gradient. The earth mover's distance keeps the sorted
// neighbours from voxel to voxel along the row while its centres are usable.
void gradientRow(const RowContext& c, int y, int z, Scratch& sc) {
  const Volume3& vol = c.vol;
  const BallTables& t = c.tables;
  const Settings& st = c.st;
  const size_t K = t.K, S = t.S;
  const double coefficient = st.coefficient;
  bool window = false;  // the samples hold the previous voxel's neighbours, in value order
  double* out = c.mag.line(y, z);
  for (int x = 0; x < vol.w; ++x) {
    const int64_t i = vol.index(x, y, z);
    out[x] = 0.0;
    if (!c.use[size_t(i)]) {
      // An undefined voxel has no gradient: it stays undefined, so that statistics of the map do
      // not count it as 0. A defined voxel outside the constraint reads 0.
      if (!vol.valid[size_t(i)]) out[x] = VOID_VALUE;
      window = false;
      continue;
    }
    bool interior;
    if (st.metric == 1) {
      if (window) slideBall(c, x, y, z, sc);
      else readBall(c, x, y, z, sc);
      window = true;
      interior = K > 0 && sc.count == K;  // every neighbour of the ball was read
    } else {
      interior = K > 0 && x >= t.reach[0] && y >= t.reach[1] && z >= t.reach[2] && x < vol.w - t.reach[0] &&
                 y < vol.h - t.reach[1] && z < vol.d - t.reach[2];
      if (interior && !c.everyVoxelUsable)
        for (size_t k = 0; k < K && interior; ++k) interior = c.use[size_t(i + t.step[k])] != 0;
      if (interior) sc.count = K;  // the means of an interior voxel read the volume directly
      else readBall(c, x, y, z, sc);
    }
    componentsAt(t, st.metric, interior, vol.v.data(), i, x, sc);
    double best = -1, bestG[3] = {0, 0, 0};
    for (size_t s = 0; s < S; ++s) {
      const double* g = &sc.g[s * 4];
      const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
      const double shaped = st.magnitude == 1 ? std::log1p(len / coefficient) : st.magnitude == 2 ? len / coefficient : len;
      if (shaped > best) {
        best = shaped;
        std::copy(g, g + 3, bestG);
      }
    }
    out[x] = std::max(best, 0.0);
    if (c.comps) std::copy(bestG, bestG + 3, &(*c.comps)[size_t(i) * 3]);
  }
}

// Multi-scale texture gradient of one time point: the shaped magnitude (mag) and, when comps is
// given, the three components of the winning scale. False when stopped.
bool gradientOfTimePoint(const Volume3& vol, const std::vector<uint8_t>& use, const SPC& spc, const Settings& st,
                         const MapLines& mag, std::vector<double>* comps, twk::ProgressGuard& progress,
                         int64_t stepBase, int64_t stepTotal) {
  const bool inPlane = vol.d == 1;
  const std::vector<BallOffset> ball = ballOf(st.scales.back(), spc, inPlane);
  const size_t K = ball.size(), S = st.scales.size();
  // weight[s * K + k]: the weight of offset k at scale s, 0 outside that scale's ball.
  std::vector<double> weight(S * K, 0.0);
  for (size_t s = 0; s < S; ++s)
    for (size_t k = 0; k < K; ++k)
      if (ball[k].rho <= st.scales[s] + 1e-9) weight[s * K + k] = offsetWeight(st.weights, ball[k].rho, st.scales[s]);
  const BallTables tables = ballTables(ball, weight, S, vol);
  const bool everyVoxelUsable = std::find(use.begin(), use.end(), uint8_t(0)) == use.end();
  if (comps) comps->assign(size_t(vol.size()) * 3, 0.0);
  const RowContext context{vol, use, ball, tables, st, mag, comps, everyVoxelUsable};
  for (int z = 0; z < vol.d; ++z) {
    tbb::parallel_for(tbb::blocked_range<int>(0, vol.h, 1), [&](const tbb::blocked_range<int>& r) {
      Scratch sc(tables);
      for (int y = r.begin(); y != r.end(); ++y) gradientRow(context, y, z, sc);
    });
    if (!progress.Step(stepBase + z + 1, stepTotal)) return false;
  }
  return true;
}

bool checkOperands(const wchar_t* name, const FRAME* frame, const SPC* spc, const FRAME* constraint, int time,
                   bool show) {
  if (spc && !(spc->x > 0 && spc->y > 0 && spc->z > 0)) {
    reportError(name, L"Voxel spacing must be positive", show);
    return false;
  }
  if (!frame || !frame->data || (frame->type != FRM_INT && frame->type != FRM_REAL)) {
    reportError(name, L"Integer or Real volume is required", show);
    return false;
  }
  if (time >= frame->dim.t) {
    reportError(name, L"Invalid time point", show);
    return false;
  }
  if (constraint && (constraint->type != FRM_ROI || constraint->dim.w != frame->dim.w ||
                     constraint->dim.h != frame->dim.h || constraint->dim.d != frame->dim.d ||
                     (constraint->dim.t != 1 && constraint->dim.t != frame->dim.t))) {
    reportError(name, L"ROI should match the volume's dimensions", show);
    return false;
  }
  return true;
}

// Runs one map over the time points asked: fill(vol, use, lines of the output) per time point,
// every voxel of the lines written (0 where not usable, the void value where undefined).
template <class Fill>
FRAME* mapOverTime(const wchar_t* name, const wchar_t* title, const FRAME* frame, const FRAME* constraint, int time,
                   bool show, Fill&& fill) {
  const int first = time < 0 ? 0 : time, last = time < 0 ? frame->dim.t - 1 : time;
  const DIM3D dim = frame->dim;
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, DIM3D{dim.w, dim.h, dim.d, last - first + 1}, true));
  if (!out) {
    reportError(name, L"Not enough memory", show);
    return nullptr;
  }
  twk::ProgressGuard progress(title, show);
  const int64_t total = int64_t(last - first + 1) * dim.d;
  for (int t = first; t <= last; ++t) {
    Volume3 vol;
    std::vector<uint8_t> constrained;
    if (!readTimePoint(frame, t, &vol) || !usableMask(vol, constraint, t, &constrained)) {
      reportError(name, L"Not enough memory", show);
      return nullptr;
    }
    const std::vector<uint8_t>& use = constraint ? constrained : vol.valid;
    const MapLines lines{out.get(), t - first, nullptr, dim.w, dim.h};
    if (!fill(vol, use, lines, progress, int64_t(t - first) * dim.d, total)) return nullptr;
  }
  return out.release();
}

CString radiusText(double value) {
  CString text = FmtStr(L"%g", value);
  text.Replace(L'.', L'p');
  text.Replace(L'-', L'm');
  return text;
}

}  // namespace

FRAME* VA_TextureGradientMap(const FRAME* frame, const SPC* spc, const VA_URALGRAD* record, const FRAME* constraint,
                             int time, bool show) {
  const wchar_t* name = L"CVol::DetectGradMagOnly";
  if (!record) {
    reportError(name, L"Invalid parameters", show);
    return nullptr;
  }
  if (!checkOperands(name, frame, spc, constraint, time, show)) return nullptr;
  Settings st;
  st.metric = record->metric == 1 ? 1 : 0;
  st.weights = record->weights;
  st.magnitude = record->magnitude;
  st.coefficient = record->normalization > 0 ? record->normalization : 1.0;
  st.scales = scalesOf(record->lowRadius, record->highRadius);
  const SPC s = spc ? *spc : SPC{};
  return mapOverTime(name, L"Texture gradient", frame, constraint, time, show,
                     [&](const Volume3& vol, const std::vector<uint8_t>& use, const MapLines& lines,
                         twk::ProgressGuard& progress, int64_t base, int64_t total) {
                       return gradientOfTimePoint(vol, use, s, st, lines, nullptr, progress, base, total);
                     });
}

FRAME* VA_TextureEdgeMap(const FRAME* frame, const SPC* spc, const VA_URALEDGE* record, const FRAME* constraint,
                         int time, bool show) {
  const wchar_t* name = L"CVol::DetectEdgeMagOnly";
  if (!record) {
    reportError(name, L"Invalid parameters", show);
    return nullptr;
  }
  if (!checkOperands(name, frame, spc, constraint, time, show)) return nullptr;
  Settings st;
  st.metric = record->distanceMetric == 1 ? 1 : 0;
  st.weights = record->voxelWeights;
  st.scales = scalesOf(record->lowRadius, record->highRadius);
  const double threshold = record->edgeThreshold;
  const SPC s = spc ? *spc : SPC{};
  return mapOverTime(
      name, L"Texture edges", frame, constraint, time, show,
      [&](const Volume3& vol, const std::vector<uint8_t>& use, const MapLines& lines, twk::ProgressGuard& progress,
          int64_t base, int64_t total) {
        const int w = vol.w, h = vol.h, d = vol.d;
        std::vector<double> mag(size_t(vol.size())), g;
        if (!gradientOfTimePoint(vol, use, s, st, MapLines{nullptr, 0, &mag, w, h}, &g, progress, base, total))
          return false;
        auto at = [&](int x, int y, int z) {
          if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) return 0.0;
          const int64_t j = vol.index(x, y, z);
          return use[size_t(j)] ? mag[size_t(j)] : 0.0;
        };
        tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(h) * d, 8), [&](const tbb::blocked_range<int64_t>& r) {
          for (int64_t line = r.begin(); line != r.end(); ++line) {
            const int y = int(line % h), z = int(line / h);
            double* out = lines.line(y, z);
            for (int x = 0; x < w; ++x) {
              const int64_t i = vol.index(x, y, z);
              const double m = mag[size_t(i)];
              out[x] = vol.valid[size_t(i)] ? 0.0 : VOID_VALUE;
              if (!use[size_t(i)] || !(m > threshold)) continue;
              const double* gi = &g[size_t(i) * 3];
              const double len = std::sqrt(gi[0] * gi[0] + gi[1] * gi[1] + gi[2] * gi[2]);
              if (!(len > 0)) continue;
              const int sx = int(std::lround(gi[0] / len)), sy = int(std::lround(gi[1] / len)),
                        sz = int(std::lround(gi[2] / len));
              // Ties within rounding (the two sides of a symmetric step) count as ties.
              const double level = m * (1 + 1e-12);
              if (level >= at(x + sx, y + sy, z + sz) && level >= at(x - sx, y - sy, z - sz)) out[x] = m;
            }
          }
        });
        return true;
      });
}

CString VA_GetUralGradName(const VA_URALGRAD* record) {
  if (!record) return CString(L"UralGrad");
  return FmtStr(L"UralGrad_m%d_w%d_s%d_n", int(record->metric), int(record->weights), int(record->magnitude)) +
         radiusText(record->normalization) + L"_r" + radiusText(record->lowRadius) + L"-" +
         radiusText(record->highRadius);
}

CString VA_GetUralEdgeName(const VA_URALEDGE* record) {
  if (!record) return CString(L"UralEdge");
  const double low = record->lowRadius, high = record->highRadius, threshold = record->edgeThreshold;
  return FmtStr(L"UralEdge_m%d_w%d_r", int(record->distanceMetric), int(record->voxelWeights)) + radiusText(low) +
         L"-" + radiusText(high) + L"_t" + radiusText(threshold);
}

// --- CVol member forms ---

FRAME* CVol::DetectGradMagOnly(const VA_URALGRAD* record, const FRAME* constraint, int time, bool show) const {
  return VA_TextureGradientMap(frame, Spc(), record, constraint, time, show);
}
FRAME* CVol::DetectEdgeMagOnly(const VA_URALEDGE* record, const FRAME* constraint, int time, bool show) const {
  return VA_TextureEdgeMap(frame, Spc(), record, constraint, time, show);
}
CString CVol::CreateGradMapName(const VA_URALGRAD* record) const {
  return PR_GetFileTitleNameAddSfx(name, CString(L"_") + VA_GetUralGradName(record));
}
CString CVol::CreateEdgeMapName(const VA_URALEDGE* record) const {
  return PR_GetFileTitleNameAddSfx(name, CString(L"_") + VA_GetUralEdgeName(record));
}
