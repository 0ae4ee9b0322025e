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

// The usable voxels of time point t: defined and inside the constraint.
bool usableMask(const Volume3& vol, const FRAME* constraint, int t, std::vector<uint8_t>* use) {
  *use = vol.valid;
  if (!constraint) return true;
  const int ct = constraint->dim.t == 1 ? 0 : t;
  for (int z = 0; z < vol.d; ++z)
    for (int y = 0; y < vol.h; ++y) {
      const uint8_t* line = twk::frameLine(constraint, y, z, ct);
      for (int x = 0; x < vol.w; ++x)
        if (!twk::getBit(line, x)) (*use)[size_t(vol.index(x, y, z))] = 0;
    }
  return true;
}

// Multi-scale texture gradient of one time point: the shaped magnitude (mag) and, when comps is
// given, the three components of the winning scale. False when stopped.
bool gradientOfTimePoint(const Volume3& vol, const std::vector<uint8_t>& use, const SPC& spc, const Settings& st,
                         std::vector<double>* mag, std::vector<double>* comps, twk::ProgressGuard& progress,
                         int64_t stepBase, int64_t stepTotal) {
  const bool inPlane = vol.d == 1;
  const std::vector<BallOffset> ball = ballOf(st.scales.back(), spc, inPlane);
  const size_t K = ball.size(), S = st.scales.size();
  // weight[s * K + k]: the weight of offset k at scale s, 0 outside that scale's ball.
  std::vector<double> weight(S * K, 0.0);
  for (size_t s = 0; s < S; ++s)
    for (size_t k = 0; k < K; ++k)
      if (ball[k].rho <= st.scales[s] + 1e-9) weight[s * K + k] = offsetWeight(st.weights, ball[k].rho, st.scales[s]);
  const double c = st.coefficient;
  const int w = vol.w, h = vol.h, d = vol.d;
  mag->assign(size_t(vol.size()), 0.0);
  if (comps) comps->assign(size_t(vol.size()) * 3, 0.0);
  for (int z = 0; z < d; ++z) {
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 1), [&](const tbb::blocked_range<int>& r) {
      std::vector<double> values;
      std::vector<int> which;
      std::vector<int> order;
      for (int y = r.begin(); y != r.end(); ++y)
        for (int x = 0; x < w; ++x) {
          const int64_t i = vol.index(x, y, z);
          if (!use[size_t(i)]) continue;
          values.clear(), which.clear();
          for (size_t k = 0; k < K; ++k) {
            const int nx = x + ball[k].d[0], ny = y + ball[k].d[1], nz = z + ball[k].d[2];
            if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d) continue;
            const int64_t j = vol.index(nx, ny, nz);
            if (!use[size_t(j)]) continue;
            values.push_back(vol.v[size_t(j)]);
            which.push_back(int(k));
          }
          const size_t n = values.size();
          if (st.metric == 1) {
            order.resize(n);
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [&](int a, int b) { return values[size_t(a)] < values[size_t(b)]; });
          }
          double best = -1, bestG[3] = {0, 0, 0};
          for (size_t s = 0; s < S; ++s) {
            const double* ws = &weight[s * K];
            double tp[3] = {0, 0, 0}, tm[3] = {0, 0, 0}, sp[3] = {0, 0, 0}, sm[3] = {0, 0, 0};
            for (size_t e = 0; e < n; ++e) {
              const BallOffset& o = ball[size_t(which[e])];
              const double wk = ws[which[e]];
              if (wk <= 0) continue;
              for (int a = 0; a < 3; ++a) {
                if (o.d[a] > 0) tp[a] += wk, sp[a] += wk * values[e];
                else if (o.d[a] < 0) tm[a] += wk, sm[a] += wk * values[e];
              }
            }
            double g[3] = {0, 0, 0};
            for (int a = 0; a < 3; ++a)
              if (tp[a] > 0 && tm[a] > 0) g[a] = sp[a] / tp[a] - sm[a] / tm[a];
            if (st.metric == 1) {
              double cp[3] = {0, 0, 0}, cm[3] = {0, 0, 0}, emd[3] = {0, 0, 0};
              int last = -1;  // the previous entry of this scale in value order
              for (size_t q = 0; q < n; ++q) {
                const int e = order[q];
                const double wk = ws[which[size_t(e)]];
                if (wk <= 0) continue;
                if (last >= 0) {
                  const double width = values[size_t(e)] - values[size_t(last)];
                  if (width > 0)
                    for (int a = 0; a < 3; ++a)
                      if (tp[a] > 0 && tm[a] > 0) emd[a] += std::fabs(cp[a] / tp[a] - cm[a] / tm[a]) * width;
                }
                const BallOffset& o = ball[size_t(which[size_t(e)])];
                for (int a = 0; a < 3; ++a) {
                  if (o.d[a] > 0) cp[a] += wk;
                  else if (o.d[a] < 0) cm[a] += wk;
                }
                last = e;
              }
              for (int a = 0; a < 3; ++a) g[a] = g[a] < 0 ? -emd[a] : emd[a];
            }
            const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            const double shaped = st.magnitude == 1 ? std::log1p(len / c) : st.magnitude == 2 ? len / c : len;
            if (shaped > best) {
              best = shaped;
              std::copy(g, g + 3, bestG);
            }
          }
          (*mag)[size_t(i)] = std::max(best, 0.0);
          if (comps) std::copy(bestG, bestG + 3, &(*comps)[size_t(i) * 3]);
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

// Runs one map over the time points asked: fill(vol, use, t, out values) per time point.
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
    std::vector<uint8_t> use;
    if (!readTimePoint(frame, t, &vol) || !usableMask(vol, constraint, t, &use)) {
      reportError(name, L"Not enough memory", show);
      return nullptr;
    }
    std::vector<double> values;
    if (!fill(vol, use, t, &values, progress, int64_t(t - first) * dim.d, total)) return nullptr;
    for (int z = 0; z < dim.d; ++z)
      for (int y = 0; y < dim.h; ++y) {
        auto* line = reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, t - first));
        const double* src = &values[size_t(vol.index(0, y, z))];
        for (int x = 0; x < dim.w; ++x) line[x] = use[size_t(vol.index(x, y, z))] ? src[x] : 0.0;
      }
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
                     [&](const Volume3& vol, const std::vector<uint8_t>& use, int, std::vector<double>* values,
                         twk::ProgressGuard& progress, int64_t base, int64_t total) {
                       return gradientOfTimePoint(vol, use, s, st, values, nullptr, progress, base, total);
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
      [&](const Volume3& vol, const std::vector<uint8_t>& use, int, std::vector<double>* values,
          twk::ProgressGuard& progress, int64_t base, int64_t total) {
        std::vector<double> mag, g;
        if (!gradientOfTimePoint(vol, use, s, st, &mag, &g, progress, base, total)) return false;
        values->assign(mag.size(), 0.0);
        const int w = vol.w, h = vol.h, d = vol.d;
        auto at = [&](int x, int y, int z) {
          if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) return 0.0;
          const int64_t j = vol.index(x, y, z);
          return use[size_t(j)] ? mag[size_t(j)] : 0.0;
        };
        tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(h) * d, 8), [&](const tbb::blocked_range<int64_t>& r) {
          for (int64_t line = r.begin(); line != r.end(); ++line) {
            const int y = int(line % h), z = int(line / h);
            for (int x = 0; x < w; ++x) {
              const int64_t i = vol.index(x, y, z);
              const double m = mag[size_t(i)];
              if (!use[size_t(i)] || !(m > threshold)) continue;
              const double* gi = &g[size_t(i) * 3];
              const double len = std::sqrt(gi[0] * gi[0] + gi[1] * gi[1] + gi[2] * gi[2]);
              if (!(len > 0)) continue;
              const int sx = int(std::lround(gi[0] / len)), sy = int(std::lround(gi[1] / len)),
                        sz = int(std::lround(gi[2] / len));
              // Ties within rounding (the two sides of a symmetric step) count as ties.
              const double level = m * (1 + 1e-12);
              if (level >= at(x + sx, y + sy, z + sz) && level >= at(x - sx, y - sy, z - sz)) (*values)[size_t(i)] = m;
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
