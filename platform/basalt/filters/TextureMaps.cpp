// The texture-gradient magnitude and texture edge maps (definitions in TextureMaps.h), and their
// CVol member forms.
#include "filters/TextureMaps.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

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
  double* radii = high >= 1 ? VA_RerazoRadiusSet(high, &count) : nullptr;
  for (int k = 0; k < count; ++k)
    if (radii[k] >= low - 1e-9 && radii[k] <= high + 1e-9) scales.push_back(radii[k]);
  pf_free(&radii);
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
typedef uint64_t PairBits __attribute__((vector_size(16)));
struct Lanes {
  Pair xy, zw;
};
inline Lanes operator+(Lanes a, Lanes b) { return Lanes{a.xy + b.xy, a.zw + b.zw}; }
inline Lanes operator-(Lanes a, Lanes b) { return Lanes{a.xy - b.xy, a.zw - b.zw}; }
inline Lanes operator*(Lanes a, Lanes b) { return Lanes{a.xy * b.xy, a.zw * b.zw}; }
inline Lanes operator*(double f, Lanes a) { return Lanes{f * a.xy, f * a.zw}; }
inline Lanes& operator+=(Lanes& a, Lanes b) { return a = a + b; }
inline Lanes lanesOf(const double* v) { return Lanes{Pair{v[0], v[1]}, Pair{v[2], v[3]}}; }
inline Lanes absOf(Lanes v) {
  const PairBits mask{~0ull >> 1, ~0ull >> 1};
  return Lanes{reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v.xy) & mask),
               reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v.zw) & mask)};
}

// The tables every voxel of a time point shares. Offsets at the same distance (a shell) share
// their weights, and the scales' balls are nested, so shell h lies in the balls of scales
// firstScale[h] .. S - 1. Four lanes per scale: the axes x, y, z and an unused one.
struct BallTables {
  size_t K = 0, S = 0, H = 0;
  std::vector<int64_t> step;        // linear index offset of each ball offset
  std::vector<int> shell;           // the shell of each offset
  std::vector<double> plus, minus;  // [k * 4 + a]: 1 where d_a > 0 (plus) or d_a < 0 (minus), else 0
  std::vector<size_t> firstScale;   // the smallest scale whose ball holds shell h
  std::vector<double> weightT;      // [k * S + s]: the weight of offset k at scale s, 0 outside its ball
  std::vector<double> shellWeight;  // [s * H + h]: the weight of shell h at scale s
  std::vector<size_t> pairs;        // one offset of each opposite pair (the one with a positive step)
  // A voxel whose whole ball is read: 1 / the plus and minus half-balls' weight sums, [s * 4 + a]
  // (0 where a half-ball is empty).
  std::vector<double> interiorPlus, interiorMinus;
  // The same as lanes, and the step of the cumulative difference at each offset and scale of such a
  // voxel, [k * S + s].
  std::vector<Lanes> plusLanes, minusLanes, signLanes, interiorStep;
  int reach[3] = {0, 0, 0};  // the largest |d_a| of the ball
  // When the centre moves one voxel along x: the offset each offset becomes (-1: it leaves the
  // ball), and the offsets that enter.
  std::vector<int> shiftX;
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
    t.shiftX.assign(t.K, -1);
    for (size_t k = 0; k < t.K; ++k) {
      const int* back = cell(ball[k].d[0] - 1, ball[k].d[1], ball[k].d[2]);
      t.shiftX[k] = back ? *back : -1;
      const int* ahead = cell(ball[k].d[0] + 1, ball[k].d[1], ball[k].d[2]);
      if (!ahead || *ahead < 0) t.enterX.push_back(k);
    }
  }
  for (size_t k = 0; k < t.K; ++k) t.plusLanes.push_back(lanesOf(&t.plus[k * 4])), t.minusLanes.push_back(lanesOf(&t.minus[k * 4])),
                                 t.signLanes.push_back(t.plusLanes.back() - t.minusLanes.back());
  t.interiorStep.resize(t.K * S);
  for (size_t k = 0; k < t.K; ++k)
    for (size_t s = 0; s < S; ++s)
      t.interiorStep[k * S + s] = t.weightT[k * S + s] * (t.plusLanes[k] * lanesOf(&t.interiorPlus[s * 4]) -
                                                          t.minusLanes[k] * lanesOf(&t.interiorMinus[s * 4]));
  return t;
}

// One neighbour read: its value, its offset and the smallest scale whose ball holds it.
struct Sample {
  double value;
  int k;
  int first;
};

// The per-thread work space of the components.
struct Scratch {
  explicit Scratch(const BallTables& t)
      : samples(t.K), invPlus(t.S * 4), invMinus(t.S * 4), g(t.S * 4), emd(t.S * 4), sums(t.S * 4),
        shellSum(t.H) {}
  std::vector<Sample> samples;
  size_t count = 0;  // the samples read
  std::vector<double> invPlus, invMinus, g, emd;
  std::vector<Lanes> sums, shellSum;
  std::vector<Sample> inScale = samples;  // the sorted samples of one scale
  std::vector<Sample> kept = samples, entering = samples;  // the sliding window's parts
};

// The signed components of every scale at voxel i, g[s * 4 + a], from the samples read (interior:
// every offset of the ball, in ball order). The weighted means' difference comes from the shells'
// sums where the whole ball is read (the half-balls' weight sums are then known) and from the
// samples elsewhere. The earth mover's distance walks each scale's samples in value order: the
// difference of the two cumulative distributions is constant between them, so the area is summed
// gap by gap.
void componentsAt(const BallTables& t, int metric, bool interior, bool sorted, const double* v, int64_t i,
                  Scratch& sc) {
  const size_t S = t.S, n = sc.count;
  double* g = sc.g.data();
  const double *ip = sc.invPlus.data(), *im = sc.invMinus.data();
  if (interior) {
    ip = t.interiorPlus.data(), im = t.interiorMinus.data();
    Lanes* shellSum = sc.shellSum.data();
    std::fill(shellSum, shellSum + t.H, Lanes{});
    for (size_t k : t.pairs) {
      const double diff = v[i + t.step[k]] - v[i - t.step[k]];
      shellSum[t.shell[k]] += diff * t.signLanes[k];
    }
    for (size_t s = 0; s < S; ++s) {
      Lanes acc{};
      const double* sw = &t.shellWeight[s * t.H];
      for (size_t h = 0; h < t.H; ++h) acc += sw[h] * shellSum[h];
      acc = acc * lanesOf(ip + s * 4);
      for (int a = 0; a < 2; ++a) g[s * 4 + size_t(a)] = acc.xy[a], g[s * 4 + 2 + size_t(a)] = acc.zw[a];
    }
  } else {
    // sums[s * 4 + part]: the plus and minus weight sums, then the plus and minus weighted sums.
    Lanes* sums = sc.sums.data();
    std::fill(sums, sums + S * 4, Lanes{});
    for (size_t q = 0; q < n; ++q) {
      const size_t k = size_t(sc.samples[q].k);
      const double value = sc.samples[q].value;
      const Lanes p = t.plusLanes[k], m = t.minusLanes[k];
      const double* wk = &t.weightT[k * S];
      for (size_t s = size_t(sc.samples[q].first); s < S; ++s) {
        Lanes* sum = sums + s * 4;
        const Lanes wp = wk[s] * p, wm = wk[s] * m;
        sum[0] += wp, sum[1] += wm, sum[2] += value * wp, sum[3] += value * wm;
      }
    }
    for (size_t s = 0; s < S; ++s)
      for (size_t a = 0; a < 4; ++a) {
        const Lanes* sum = sums + s * 4;
        auto lane = [a](const Lanes& l) { return a < 2 ? l.xy[a] : l.zw[a - 2]; };
        const double tp = lane(sum[0]), tm = lane(sum[1]);
        const bool both = tp > 0 && tm > 0;
        sc.invPlus[s * 4 + a] = both ? 1.0 / tp : 0.0;
        sc.invMinus[s * 4 + a] = both ? 1.0 / tm : 0.0;
        g[s * 4 + a] = both ? lane(sum[2]) / tp - lane(sum[3]) / tm : 0.0;
      }
  }
  if (metric != 1) return;
  if (n == 0) {
    std::fill(g, g + S * 4, 0.0);
    return;
  }
  if (!sorted)
    std::sort(sc.samples.begin(), sc.samples.begin() + ptrdiff_t(n),
              [](const Sample& a, const Sample& b) { return a.value < b.value; });
  // From the largest scale down: each scale's samples are those of the next larger one whose shell
  // lies in its ball, in the same order.
  double* emd = sc.emd.data();
  const Sample* from = sc.samples.data();
  Sample* list = sc.inScale.data();
  size_t count = n;
  for (size_t s = S; s-- > 0;) {
    size_t kept = 0;
    for (size_t q = 0; q < count; ++q) {
      const Sample e = from[q];
      list[kept] = e;
      kept += size_t(e.first) <= s ? 1 : 0;
    }
    count = kept;
    from = list;
    Lanes cum{Pair{0, 0}, Pair{0, 0}}, area = cum;
    double prev = count ? list[0].value : 0.0;
    if (interior) {
      const Lanes* steps = t.interiorStep.data() + s;
      for (size_t q = 0; q < count; ++q) {
        area += (list[q].value - prev) * absOf(cum);
        prev = list[q].value;
        cum += steps[size_t(list[q].k) * S];
      }
    } else {
      const Lanes ps = lanesOf(ip + s * 4), ms = lanesOf(im + s * 4);
      for (size_t q = 0; q < count; ++q) {
        const size_t k = size_t(list[q].k);
        area += (list[q].value - prev) * absOf(cum);
        prev = list[q].value;
        cum += t.weightT[k * S + s] * (t.plusLanes[k] * ps - t.minusLanes[k] * ms);
      }
    }
    for (int a = 0; a < 2; ++a) emd[s * 4 + size_t(a)] = area.xy[a], emd[s * 4 + 2 + size_t(a)] = area.zw[a];
  }
  for (size_t e = 0; e < S * 4; ++e) {
    const bool both = ip[e] > 0 && im[e] > 0;
    g[e] = !both ? 0.0 : g[e] < 0 ? -emd[e] : emd[e];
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
  std::vector<int> firstOf(K);
  for (size_t k = 0; k < K; ++k) firstOf[k] = int(tables.firstScale[size_t(tables.shell[k])]);
  const bool everyVoxelUsable = std::find(use.begin(), use.end(), uint8_t(0)) == use.end();
  const double c = st.coefficient;
  const int w = vol.w, h = vol.h, d = vol.d;
  const double* v = vol.v.data();
  if (comps) comps->assign(size_t(vol.size()) * 3, 0.0);
  for (int z = 0; z < d; ++z) {
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 1), [&](const tbb::blocked_range<int>& r) {
      Scratch sc(tables);
      for (int y = r.begin(); y != r.end(); ++y) {
        bool window = false;  // the samples hold the previous voxel's whole ball, in value order
        double* out = mag.line(y, z);
        for (int x = 0; x < w; ++x) {
          const int64_t i = vol.index(x, y, z);
          out[x] = 0.0;
          if (!use[size_t(i)]) {
            window = false;
            continue;
          }
          // Interior: the whole ball lies inside the volume and every voxel of it is usable.
          bool interior = K > 0 && x >= tables.reach[0] && y >= tables.reach[1] && z >= tables.reach[2] &&
                          x < w - tables.reach[0] && y < h - tables.reach[1] && z < d - tables.reach[2];
          if (interior && !everyVoxelUsable)
            for (size_t k = 0; k < K && interior; ++k) interior = use[size_t(i + tables.step[k])] != 0;
          bool sorted = false;
          if (interior && window && st.metric == 1) {
            // Slide the previous ball one voxel: drop what leaves, merge in what enters.
            size_t m = 0;
            for (size_t q = 0; q < K; ++q) {
              const Sample e = sc.samples[q];
              const int nk = tables.shiftX[size_t(e.k)];
              sc.kept[m] = Sample{e.value, nk, nk >= 0 ? firstOf[size_t(nk)] : 0};
              m += nk >= 0 ? 1 : 0;
            }
            const size_t ne = tables.enterX.size();
            for (size_t q = 0; q < ne; ++q) {
              const size_t k = tables.enterX[q];
              const Sample e{v[i + tables.step[k]], int(k), firstOf[k]};
              size_t p = q;
              for (; p > 0 && e.value < sc.entering[p - 1].value; --p) sc.entering[p] = sc.entering[p - 1];
              sc.entering[p] = e;
            }
            std::merge(sc.kept.begin(), sc.kept.begin() + ptrdiff_t(m), sc.entering.begin(),
                       sc.entering.begin() + ptrdiff_t(ne), sc.samples.begin(),
                       [](const Sample& a, const Sample& b) { return a.value < b.value; });
            sc.count = K;
            sorted = true;
          } else if (interior) {
            // The means of an interior voxel read the volume directly; the samples serve the sort.
            if (st.metric == 1)
              for (size_t k = 0; k < K; ++k) sc.samples[k] = Sample{v[i + tables.step[k]], int(k), firstOf[k]};
            sc.count = K;
          } else {
            sc.count = 0;
            for (size_t k = 0; k < K; ++k) {
              const int nx = x + ball[k].d[0], ny = y + ball[k].d[1], nz = z + ball[k].d[2];
              if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d) continue;
              const int64_t j = vol.index(nx, ny, nz);
              if (use[size_t(j)]) sc.samples[sc.count++] = Sample{v[j], int(k), firstOf[k]};
            }
          }
          window = interior;
          componentsAt(tables, st.metric, interior, sorted, v, i, sc);
          double best = -1, bestG[3] = {0, 0, 0};
          for (size_t s = 0; s < S; ++s) {
            const double* g = &sc.g[s * 4];
            const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            const double shaped = st.magnitude == 1 ? std::log1p(len / c) : st.magnitude == 2 ? len / c : len;
            if (shaped > best) {
              best = shaped;
              std::copy(g, g + 3, bestG);
            }
          }
          out[x] = std::max(best, 0.0);
          if (comps) std::copy(bestG, bestG + 3, &(*comps)[size_t(i) * 3]);
        }
      }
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
// every voxel of the lines written (0 where not usable).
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
              out[x] = 0.0;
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
