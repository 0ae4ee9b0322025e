// The texture gradient, the edge detector built on it, and the edge-constrained smoothing that
// smooths the regions between the edges one by one.
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "CString.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "filters/FilterCore.h"
#include "filters/Filters.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::filters;

namespace {

// Texture weights of the gradient records: 0 constant, 1 Gaussian, 2 Rayleigh, 3 radial.
double textureWeight(int weights, double rho, double radius) {
  switch (weights) {
    case 1: return kernelWeight(1, rho, radius);
    case 2: return kernelWeight(3, rho, radius);
    case 3: return kernelWeight(2, rho, radius);
    default: return 1.0;
  }
}

// Solves the n x n system m u = r (n <= 3, rows of three) by elimination with partial pivoting;
// false when a pivot vanishes against the matrix's scale.
bool solveSmall(int n, double m[3][3], double r[3], double u[3]) {
  double scale = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) scale = std::max(scale, std::fabs(m[i][j]));
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(m[i][c]) > std::fabs(m[pivot][c])) pivot = i;
    if (!(std::fabs(m[pivot][c]) > 1e-9 * scale)) return false;
    std::swap(m[c], m[pivot]);
    std::swap(r[c], r[pivot]);
    for (int i = c + 1; i < n; ++i) {
      const double f = m[i][c] / m[c][c];
      for (int j = c; j < n; ++j) m[i][j] -= f * m[c][j];
      r[i] -= f * r[c];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double v = r[c];
    for (int j = c + 1; j < n; ++j) v -= m[c][j] * u[j];
    u[c] = v / m[c][c];
  }
  return true;
}

// The gradient at a defined voxel whose ball holds undefined voxels. A half ball cut by them
// averages its defined voxels alone, whose centroid is not the whole half's: the plain difference
// of the two means would shrink the component and mix in the other axes. The means are read
// instead as values of a plane at the centroids of the defined parts (the voxel itself stands for a
// half with no defined voxel: a one-sided difference), the plane's slope is solved from the three
// differences, and each component is given over the whole ball's baseline, so that a linear ramp
// has the same gradient at the mask's edge as inside it. Either metric takes it so: the earth
// mover's distance compares two halves of one shape. An axis with no defined neighbour on either
// side has no slope (0). at(k) is the buffer index of ball offset k, or -1 when undefined.
template <class At>
void cutBallGradient(const Volume3& vol, const std::vector<Offset>& ball, const At& at, double centre,
                     const double baseline[3], double out[3]) {
  double w[2][3] = {{0, 0, 0}, {0, 0, 0}}, sum[2][3] = {{0, 0, 0}, {0, 0, 0}};
  double pos[2][3][3] = {};  // weighted offsets of each half: [side][axis of the half][coordinate]
  for (size_t k = 0; k < ball.size(); ++k) {
    const int64_t j = at(k);
    if (j < 0) continue;
    const Offset& o = ball[k];
    const double v = vol.v[size_t(j)];
    const int da[3] = {o.dx, o.dy, o.dz};
    for (int a = 0; a < 3; ++a) {
      if (da[a] == 0) continue;
      const int side = da[a] > 0 ? 0 : 1;
      w[side][a] += o.weight;
      sum[side][a] += o.weight * v;
      for (int c = 0; c < 3; ++c) pos[side][a][c] += o.weight * da[c];
    }
  }
  int axes[3], n = 0;
  double m[3][3], r[3];
  for (int a = 0; a < 3; ++a) {
    out[a] = 0;
    if (!(baseline[a] > 0) || (w[0][a] <= 0 && w[1][a] <= 0)) continue;
    double mean[2], at3[2][3];
    for (int side = 0; side < 2; ++side) {
      const bool any = w[side][a] > 0;
      mean[side] = any ? sum[side][a] / w[side][a] : centre;
      for (int c = 0; c < 3; ++c) at3[side][c] = any ? pos[side][a][c] / w[side][a] : 0.0;
    }
    axes[n] = a;
    r[n] = mean[0] - mean[1];
    for (int c = 0; c < 3; ++c) m[n][c] = at3[0][c] - at3[1][c];
    ++n;
  }
  if (n == 0) return;
  // The rows keep the columns of the axes solved for; an axis without slope is left out.
  double reduced[3][3], slope[3] = {0, 0, 0}, rhs[3];
  for (int i = 0; i < n; ++i) {
    rhs[i] = r[i];
    for (int j = 0; j < n; ++j) reduced[i][j] = m[i][axes[j]];
  }
  if (!solveSmall(n, reduced, rhs, slope)) {
    // A degenerate cut: each axis alone over its own centroids.
    for (int i = 0; i < n; ++i) slope[i] = m[i][axes[i]] > 0 ? r[i] / m[i][axes[i]] : 0.0;
  }
  for (int i = 0; i < n; ++i) out[axes[i]] = baseline[axes[i]] * slope[i];
}

// The gradient of one time point at one radius: per voxel the three components, NaN at undefined
// voxels. The lines go in batches of about a million ball offsets, and Esc is seen between two
// batches (false then): a wide ball takes long on a large volume.
bool gradientAtRadius(const Volume3& vol, int metric, int weights, double radius, bool inPlane, double* g,
                      twk::ProgressGuard& progress) {
  std::vector<Offset> ball = ballOffsets(radius, nullptr, inPlane, 0);
  for (Offset& o : ball) o.weight = textureWeight(weights, o.rho, radius);
  // The whole ball's baseline along each axis: the distance between the centroids of its halves.
  double baseline[3] = {0, 0, 0};
  {
    double wp[3] = {0, 0, 0}, wm[3] = {0, 0, 0}, pp[3] = {0, 0, 0}, pm[3] = {0, 0, 0};
    for (const Offset& o : ball) {
      const int da[3] = {o.dx, o.dy, o.dz};
      for (int a = 0; a < 3; ++a) {
        if (da[a] > 0) wp[a] += o.weight, pp[a] += o.weight * da[a];
        else if (da[a] < 0) wm[a] += o.weight, pm[a] += o.weight * da[a];
      }
    }
    for (int a = 0; a < 3; ++a)
      if (wp[a] > 0 && wm[a] > 0) baseline[a] = pp[a] / wp[a] - pm[a] / wm[a];
  }
  const int w = vol.w, h = vol.h, d = vol.d;
  // A voxel whose ball lies inside the volume reads its neighbours at fixed index steps; the rest
  // mirror at the borders. Both visit the ball in the same order, so the sums are the same.
  int reach[3] = {0, 0, 0};
  std::vector<int64_t> step(ball.size());
  for (size_t k = 0; k < ball.size(); ++k) {
    const Offset& o = ball[k];
    reach[0] = std::max(reach[0], std::abs(o.dx));
    reach[1] = std::max(reach[1], std::abs(o.dy));
    reach[2] = std::max(reach[2], std::abs(o.dz));
    step[k] = (int64_t(o.dz) * h + o.dy) * w + o.dx;
  }
  const int64_t lines = int64_t(h) * d;
  const int64_t batch = std::max<int64_t>(1, (int64_t(1) << 20) / std::max<int64_t>(1, int64_t(ball.size()) * w));
  for (int64_t first = 0; first < lines; first += batch) {
    if (!progress.Poll()) return false;
    const tbb::blocked_range<int64_t> range(first, std::min(lines, first + batch), 4);
    tbb::parallel_for(range, [&](const tbb::blocked_range<int64_t>& r) {
      std::vector<double> plus[3], minus[3];
      for (int64_t line = r.begin(); line != r.end(); ++line) {
        const int y = int(line % h), z = int(line / h);
        const bool lineInside = y - reach[1] >= 0 && y + reach[1] < h && z - reach[2] >= 0 && z + reach[2] < d;
        for (int x = 0; x < w; ++x) {
          const int64_t i = vol.index(x, y, z);
          double* gi = g + size_t(i) * 3;
          // An undefined voxel has no gradient: it stays undefined, never a flat 0.
          if (!vol.valid[size_t(i)]) {
            gi[0] = gi[1] = gi[2] = std::numeric_limits<double>::quiet_NaN();
            continue;
          }
          const bool inside = lineInside && x - reach[0] >= 0 && x + reach[0] < w;
          auto neighbour = [&](size_t k) {
            const Offset& o = ball[k];
            return inside ? i + step[k] : vol.index(mirror(x + o.dx, w), mirror(y + o.dy, h), mirror(z + o.dz, d));
          };
          double sp[3] = {0, 0, 0}, sm[3] = {0, 0, 0}, wp[3] = {0, 0, 0}, wm[3] = {0, 0, 0};
          for (int a = 0; a < 3; ++a) plus[a].clear(), minus[a].clear();
          bool cut = false;
          for (size_t k = 0; k < ball.size(); ++k) {
            const Offset& o = ball[k];
            const int64_t j = neighbour(k);
            if (!vol.valid[size_t(j)]) {
              cut = true;
              continue;
            }
            const double v = vol.v[size_t(j)];
            const int da[3] = {o.dx, o.dy, o.dz};
            for (int a = 0; a < 3; ++a) {
              if (da[a] > 0) {
                sp[a] += o.weight * v, wp[a] += o.weight;
                if (metric == 1) plus[a].push_back(v);
              } else if (da[a] < 0) {
                sm[a] += o.weight * v, wm[a] += o.weight;
                if (metric == 1) minus[a].push_back(v);
              }
            }
          }
          if (cut) {
            cutBallGradient(vol, ball, [&](size_t k) {
              const int64_t j = neighbour(k);
              return vol.valid[size_t(j)] ? j : int64_t(-1);
            }, vol.v[size_t(i)], baseline, gi);
            continue;
          }
          for (int a = 0; a < 3; ++a) {
            double value = 0;
            if (wp[a] > 0 && wm[a] > 0) {
              value = sp[a] / wp[a] - sm[a] / wm[a];
              if (metric == 1 && !plus[a].empty() && plus[a].size() == minus[a].size()) {
                // Earth mover's distance of two equal-sized samples: the mean distance of their
                // sorted values, with the sign of the difference of the means.
                std::sort(plus[a].begin(), plus[a].end());
                std::sort(minus[a].begin(), minus[a].end());
                double emd = 0;
                for (size_t k = 0; k < plus[a].size(); ++k) emd += std::fabs(plus[a][k] - minus[a][k]);
                emd /= double(plus[a].size());
                value = value < 0 ? -emd : emd;
              }
            }
            gi[a] = value;
          }
        }
      }
    });
  }
  return true;
}

// Gradient components (3 per voxel) of a time point over the admissible radii low..high: at each
// voxel the components of the radius of largest magnitude. False when stopped.
bool multiscaleGradient(const Volume3& vol, int metric, int weights, double low, double high, std::vector<double>* g,
                        twk::ProgressGuard& progress) {
  if (low > high) std::swap(low, high);
  int count = 0;
  twk::PfHolder<double> radii(VA_RerazoRadiusSet(std::max(high, 1.0), &count));
  std::vector<double> scales;
  for (int k = 0; k < count; ++k)
    if (radii[k] >= low - 1e-9 && radii[k] <= high + 1e-9) scales.push_back(radii[k]);
  if (scales.empty()) scales.push_back(std::max(1.0, high));
  const bool inPlane = vol.d == 1;
  const size_t n = size_t(vol.size());
  g->assign(n * 3, 0.0);
  std::vector<double> scale(scales.size() > 1 ? n * 3 : 0);
  for (size_t s = 0; s < scales.size(); ++s) {
    double* target = scales.size() > 1 ? scale.data() : g->data();
    if (!gradientAtRadius(vol, metric, weights, scales[s], inPlane, target, progress)) return false;
    if (scales.size() > 1)
      for (size_t i = 0; i < n; ++i) {
        const double* a = &scale[i * 3];
        double* b = &(*g)[i * 3];
        // An undefined voxel keeps the NaN every radius gives it.
        if (!vol.valid[i] || a[0] * a[0] + a[1] * a[1] + a[2] * a[2] > b[0] * b[0] + b[1] * b[1] + b[2] * b[2])
          std::copy(a, a + 3, b);
      }
    if (!progress.Step(int64_t(s) + 1, int64_t(scales.size()))) return false;
  }
  return true;
}

FRAME* realFrameOf(int w, int h, int d, const std::vector<double>& values, size_t stride, size_t offset) {
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, false));
  if (!f) return nullptr;
  double* p = reinterpret_cast<double*>(f->data);
  const size_t n = size_t(w) * size_t(h) * size_t(d);
  // NaN (an undefined voxel's gradient) is written as the void.
  for (size_t i = 0; i < n; ++i) {
    const double v = values[i * stride + offset];
    p[i] = v == v ? v : VOID_VALUE;
  }
  return f.release();
}

// Edge flags of a time point (1 = edge); false when stopped or the noise cannot be had.
bool edgeMap(const VA_URALEDGE* record, const FRAME* frame, const Volume3& vol, int t, const std::vector<uint8_t>* within,
             bool thin, std::vector<uint8_t>* edges, twk::ProgressGuard& progress, bool show) {
  std::vector<double> g;
  if (!multiscaleGradient(vol, record->distanceMetric, record->voxelWeights, record->lowRadius, record->highRadius, &g,
                          progress))
    return false;
  double threshold = record->edgeThreshold;
  if (!(threshold > 0)) {
    double noise = 0;
    if (!VA_VolEffectiveNoise(frame, t, &noise, show)) return false;
    threshold = 2.0 * noise;
  }
  const size_t n = size_t(vol.size());
  std::vector<double> mag(n);
  for (size_t i = 0; i < n; ++i) mag[i] = std::sqrt(g[3 * i] * g[3 * i] + g[3 * i + 1] * g[3 * i + 1] + g[3 * i + 2] * g[3 * i + 2]);
  edges->assign(n, 0);
  const int w = vol.w, h = vol.h, d = vol.d;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(h) * d, 16), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t line = r.begin(); line != r.end(); ++line) {
      const int y = int(line % h), z = int(line / h);
      for (int x = 0; x < w; ++x) {
        const int64_t i = vol.index(x, y, z);
        if (!vol.valid[size_t(i)] || mag[size_t(i)] <= threshold) continue;
        if (within && !(*within)[size_t(i)]) continue;
        if (thin) {
          // The ridge along the gradient's main axis: no neighbour on that axis is larger.
          const double* gi = &g[size_t(i) * 3];
          int a = 0;
          for (int k = 1; k < 3; ++k)
            if (std::fabs(gi[k]) > std::fabs(gi[a])) a = k;
          const int p[3] = {x, y, z}, n3[3] = {w, h, d};
          bool ridge = true;
          for (int s = -1; s <= 1; s += 2) {
            int q[3] = {p[0], p[1], p[2]};
            q[a] += s;
            if (q[a] < 0 || q[a] >= n3[a]) continue;
            if (mag[size_t(vol.index(q[0], q[1], q[2]))] > mag[size_t(i)]) ridge = false;
          }
          if (!ridge) continue;
        }
        (*edges)[size_t(i)] = 1;
      }
    }
  });
  return true;
}

// Labels of the 6-connected parts of the non-edge voxels (1, 2, ...); edge and void voxels 0.
std::vector<int32_t> labelRegions(const Volume3& vol, const std::vector<uint8_t>& edges) {
  const int64_t n = vol.size();
  std::vector<int32_t> parent(size_t(n), -1);
  auto find = [&](int32_t a) {
    while (parent[size_t(a)] != a) a = parent[size_t(a)] = parent[size_t(parent[size_t(a)])];
    return a;
  };
  auto open = [&](int64_t i) { return vol.valid[size_t(i)] && !edges[size_t(i)]; };
  for (int z = 0; z < vol.d; ++z)
    for (int y = 0; y < vol.h; ++y)
      for (int x = 0; x < vol.w; ++x) {
        const int64_t i = vol.index(x, y, z);
        if (!open(i)) continue;
        parent[size_t(i)] = int32_t(i);
        const int64_t back[3] = {x > 0 ? i - 1 : -1, y > 0 ? i - vol.w : -1, z > 0 ? i - int64_t(vol.w) * vol.h : -1};
        for (int64_t j : back)
          if (j >= 0 && open(j)) {
            const int32_t a = find(int32_t(i)), b = find(int32_t(j));
            if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
          }
      }
  std::vector<int32_t> label(size_t(n), 0);
  int32_t next = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (parent[size_t(i)] < 0) continue;
    const int32_t root = find(int32_t(i));
    if (root == i) label[size_t(i)] = ++next;
    else label[size_t(i)] = label[size_t(root)];
  }
  return label;
}

// Each edge voxel joins the neighbouring region whose neighbours' mean is nearest its own value,
// in passes from the regions inward, so the edge itself is not blurred.
void assignEdgeVoxels(const Volume3& vol, std::vector<int32_t>& label) {
  const int w = vol.w, h = vol.h, d = vol.d;
  for (int pass = 0; pass < 64; ++pass) {
    std::vector<std::pair<int64_t, int32_t>> joins;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int64_t i = vol.index(x, y, z);
          if (label[size_t(i)] != 0 || !vol.valid[size_t(i)]) continue;
          int32_t best = 0;
          double bestDistance = 0;
          std::vector<std::pair<int32_t, std::pair<double, int>>> sums;
          for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx) {
                const int xx = x + dx, yy = y + dy, zz = z + dz;
                if (xx < 0 || yy < 0 || zz < 0 || xx >= w || yy >= h || zz >= d) continue;
                const int64_t j = vol.index(xx, yy, zz);
                const int32_t l = label[size_t(j)];
                if (l == 0) continue;
                auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == l; });
                if (it == sums.end()) sums.push_back({l, {vol.v[size_t(j)], 1}});
                else it->second.first += vol.v[size_t(j)], ++it->second.second;
              }
          for (const auto& s : sums) {
            const double distance = std::fabs(s.second.first / s.second.second - vol.v[size_t(i)]);
            if (best == 0 || distance < bestDistance) best = s.first, bestDistance = distance;
          }
          if (best) joins.push_back({i, best});
        }
    if (joins.empty()) return;
    for (const auto& j : joins) label[size_t(j.first)] = j.second;
  }
}

// Smooths values within the regions of label (voxels of label 0 keep their values).
bool smoothRegions(const VA_IVCS* record, const Volume3& vol, const std::vector<int32_t>& label, double* out,
                   twk::ProgressGuard& progress) {
  const bool inPlane = vol.d == 1;
  const int kernel = record->filter == 1 ? VA_VOXWGHT_MEDIAN : record->filter == 2 ? VA_VOXWGHT_GAUSSIAN : VA_VOXWGHT_UNIFORM;
  auto counts = [&](int64_t i, int64_t j) { return label[size_t(i)] == label[size_t(j)]; };
  auto change = [&](int64_t i) { return label[size_t(i)] != 0; };
  auto quiet = [&](int, int) { return progress.Poll(); };
  // The radii go up to 100 voxels on volumes of any size: the folded ball keeps a large one within
  // the volume's cost.
  if (!neighbourhoodFilter(vol, foldedBallOffsets(record->regionalRadius, nullptr, inPlane, kernel, vol.w, vol.h, vol.d),
                           kernel, counts, change, out, quiet))
    return false;
  if (record->finalRadius > 0) {
    Volume3 first = vol;
    first.v.assign(out, out + vol.size());
    if (!neighbourhoodFilter(first, foldedBallOffsets(record->finalRadius, nullptr, inPlane, 0, vol.w, vol.h, vol.d), 0,
                             counts, change, out, quiet))
      return false;
  }
  return true;
}

bool checkIvcs(const wchar_t* name, const VA_IVCS* record, bool show) {
  if (!record || record->filter < 0 || record->filter > 2 || record->regionalRadius < 1 || record->regionalRadius > 100 ||
      record->finalRadius < -1 || record->finalRadius > 100) {
    reportError(name, L"Invalid parameters", show);
    return false;
  }
  return true;
}

}  // namespace

void VA_UralGradBasicParms(VA_URALGRAD* settings, int metric, double highRadius, int magnitude, double normalization) {
  if (!settings) return;
  settings->metric = metric;
  settings->weights = 0;
  settings->magnitude = magnitude;
  settings->normalization = normalization;
  settings->lowRadius = 1.0;
  settings->highRadius = highRadius;
}

void VA_UralEdgeBasicParms(VA_URALEDGE* edge, double radius, double threshold) {
  if (!edge) return;
  *edge = VA_URALEDGE{};
  edge->lowRadius = radius;
  edge->highRadius = radius;
  edge->edgeThreshold = threshold;
}

double* VA_RerazoRadiusSet(double maxRadius, int* count) {
  if (count) *count = 0;
  if (!(maxRadius >= 1) || maxRadius > 1000 || !count) return nullptr;
  const int top = int(std::floor(maxRadius * maxRadius + 1e-9));
  std::vector<double> radii;
  for (int n = 1; n <= top; ++n) {
    // Legendre: n is a sum of three squares unless n = 4^a (8b + 7).
    int m = n;
    while (m % 4 == 0) m /= 4;
    if (m % 8 != 7) radii.push_back(std::sqrt(double(n)));
  }
  auto* out = static_cast<double*>(pf_malloc(int64_t(radii.size() * sizeof(double))));
  if (!out) return nullptr;
  std::copy(radii.begin(), radii.end(), out);
  *count = int(radii.size());
  return out;
}

bool VA_DetectGrad3D(const VA_URALGRAD* record, const FRAME* frame, int t, const SPC* spc, FRAME** gx, FRAME** gy,
                     FRAME** gz, FRAME** magnitude, bool show) {
  (void)spc;  // radii are in voxels
  const wchar_t* name = L"VA_DetectGrad3D";
  if (!record || !isSignalFrame(frame)) {
    reportError(name, L"Integer or Real volume is required", show);
    return false;
  }
  Volume3 vol;
  if (!readTimePoint(frame, t, &vol)) {
    reportError(name, L"Invalid time point", show);
    return false;
  }
  twk::ProgressGuard progress(L"Texture gradient", show);
  std::vector<double> g;
  if (!multiscaleGradient(vol, record->metric, record->weights, record->lowRadius, record->highRadius, &g, progress))
    return false;
  const double c = record->normalization > 0 ? record->normalization : 1.0;
  const size_t n = size_t(vol.size());
  FRAME** outs[3] = {gx, gy, gz};
  for (int a = 0; a < 3; ++a)
    if (outs[a] && !(*outs[a] = realFrameOf(vol.w, vol.h, vol.d, g, 3, size_t(a)))) return false;
  if (magnitude) {
    std::vector<double> m(n);
    std::vector<double> mean;
    if (record->magnitude == 2) {
      mean.resize(n);
      auto all = [](int64_t, int64_t) { return true; };
      auto every = [](int64_t) { return true; };
      neighbourhoodFilter(vol, ballOffsets(std::max(1.0, record->highRadius), nullptr, vol.d == 1, 0), 0, all, every,
                          mean.data(), [](int, int) { return true; });
    }
    for (size_t i = 0; i < n; ++i) {
      const double len = std::sqrt(g[3 * i] * g[3 * i] + g[3 * i + 1] * g[3 * i + 1] + g[3 * i + 2] * g[3 * i + 2]);
      m[i] = !vol.valid[i] ? VOID_VALUE
             : record->magnitude == 1 ? std::log1p(len / c)
             : record->magnitude == 2 ? len / (c + std::fabs(mean[i]))
                                      : len;
    }
    if (!(*magnitude = realFrameOf(vol.w, vol.h, vol.d, m, 1, 0))) return false;
  }
  return true;
}

FRAME* VA_DetectEdge3D(const VA_URALEDGE* record, const FRAME* frame, int t, const SPC* spc, const FRAME* roi, bool thin,
                       bool show) {
  (void)spc;
  const wchar_t* name = L"VA_DetectEdge3D";
  if (!record || !isSignalFrame(frame)) {
    reportError(name, L"Integer or Real volume is required", show);
    return nullptr;
  }
  Volume3 vol;
  if (!readTimePoint(frame, t, &vol)) {
    reportError(name, L"Invalid time point", show);
    return nullptr;
  }
  std::vector<uint8_t> within;
  if (roi) {
    if (roi->type != FRM_ROI || roi->dim.w != vol.w || roi->dim.h != vol.h || roi->dim.d != vol.d) {
      reportError(name, L"The ROI does not match the volume", show);
      return nullptr;
    }
    within.resize(size_t(vol.size()));
    for (int z = 0; z < vol.d; ++z)
      for (int y = 0; y < vol.h; ++y)
        for (int x = 0; x < vol.w; ++x) within[size_t(vol.index(x, y, z))] = twk::roiBit(roi, x, y, z, 0);
  }
  twk::ProgressGuard progress(L"Edge detection", show);
  std::vector<uint8_t> edges;
  if (!edgeMap(record, frame, vol, t, roi ? &within : nullptr, thin, &edges, progress, show)) return nullptr;
  return VA_CreateVol(edges.data(), 1, vol.w, vol.h, vol.d, 1);
}

namespace {

// The regions of time point te of the edge volume, edge voxels joined to their nearest region.
bool constrainedRegions(const VA_IVCS* record, const FRAME* edges, int te, std::vector<int32_t>* label,
                        twk::ProgressGuard& progress, bool show) {
  Volume3 edgeVol;
  if (!readTimePoint(edges, te, &edgeVol)) return false;
  std::vector<uint8_t> edgeFlags;
  if (!edgeMap(&record->edge, edges, edgeVol, te, nullptr, record->thinEdges != 0, &edgeFlags, progress, show))
    return false;
  *label = labelRegions(edgeVol, edgeFlags);
  assignEdgeVoxels(edgeVol, *label);
  return true;
}

// Smooths time point k of smoothed into the same time point of result within the regions.
bool smoothTimePoint(const VA_IVCS* record, const FRAME* smoothed, int k, const std::vector<int32_t>& label,
                     FRAME* result, twk::ProgressGuard& progress) {
  Volume3 vol;
  if (!readTimePoint(smoothed, k, &vol)) return false;
  std::vector<double> out(vol.v.size());
  return smoothRegions(record, vol, label, out.data(), progress) && writeTimePoint(result, k, out.data());
}

}  // namespace

FRAME* VA_IntervolConstrainedSmooth(const VA_IVCS* record, int t, bool allTimes, const FRAME* edges,
                                    const FRAME* smoothed, const SPC* spc, bool show) {
  (void)spc;
  const wchar_t* name = L"VA_IntervolConstrainedSmooth";
  if (!checkIvcs(name, record, show)) return nullptr;
  if (!isSignalFrame(edges) || !isSignalFrame(smoothed)) {
    reportError(name, L"Integer or Real volume is required", show);
    return nullptr;
  }
  if (edges->dim.w != smoothed->dim.w || edges->dim.h != smoothed->dim.h || edges->dim.d != smoothed->dim.d) {
    reportError(name, L"Equal dimensions are expected", show);
    return nullptr;
  }
  const int te = std::min(t, edges->dim.t - 1);
  if (t < 0 || t >= smoothed->dim.t || te < 0) {
    reportError(name, L"Invalid time point", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Edge-constrained smoothing", show);
  std::vector<int32_t> label;
  if (!constrainedRegions(record, edges, te, &label, progress, show)) return nullptr;
  FramePtr result(VA_VolClone(smoothed));
  if (!result) return nullptr;
  const int t0 = allTimes ? 0 : t, t1 = allTimes ? smoothed->dim.t - 1 : t;
  for (int k = t0; k <= t1; ++k)
    if (!smoothTimePoint(record, smoothed, k, label, result.get(), progress)) return nullptr;
  return result.release();
}

FRAME* VA_SingleVolConstrainedSmooth(const VA_IVCS* record, const FRAME* frame, const SPC* spc, bool show) {
  (void)spc;
  const wchar_t* name = L"VA_SingleVolConstrainedSmooth";
  if (!checkIvcs(name, record, show)) return nullptr;
  if (!isSignalFrame(frame)) {
    reportError(name, L"Integer or Real volume is required", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Edge-constrained smoothing", show);
  FramePtr result(VA_VolClone(frame));
  if (!result) return nullptr;
  for (int t = 0; t < frame->dim.t; ++t) {
    std::vector<int32_t> label;
    if (!constrainedRegions(record, frame, t, &label, progress, show) ||
        !smoothTimePoint(record, frame, t, label, result.get(), progress)) {
      return nullptr;
    }
  }
  return result.release();
}
