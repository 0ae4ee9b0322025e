// FLEXR's engine: the pyramid, the matching and fitting of every level, the composition of the
// level fields and the folding check (Flexr.h, steps 2 to 6).
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "TwkUi.h"
#include "geometry/Dynamic4D.h"
#include "registration/FlexrCore.h"

namespace twk::flexr {

namespace {

constexpr int kCoarsestRadius = 4;  // voxels of the coarsest search each way
constexpr int kFinerRadius = 3;     // voxels of the finer levels' search each way
constexpr int kMaxLevels = 6;
constexpr int kMaxHalvings = 12;
constexpr int kCoarsePasses = 3;   // passes at most on a level coarser than the working resolution
constexpr int kFinestPasses = 5;   // and at the working resolution, its final pass included
constexpr double kConverged = 0.1;         // a correction below this share of a level voxel ends the level,
constexpr double kConvergedFinest = 0.05;  // and of a voxel of the working resolution

// The source image through the field onto a grid (cubic: the images the matching compares).
Image warp(const Image& source, const Grid& g, const VectorField& field, bool cubic = false) {
  Image out;
  out.grid = g;
  out.v.resize(size_t(g.count()));
  tbb::parallel_for(0, g.d, [&](int z) {
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const double p[3] = {g.px(x), g.py(y), g.pz(z)};
        double u[3];
        field.sample(p[0], p[1], p[2], u);
        const double q[3] = {p[0] + u[0], p[1] + u[1], p[2] + u[2]};
        out.v[size_t(g.index(x, y, z))] = cubic ? source.sampleCubic(q[0], q[1], q[2]) : source.sample(q[0], q[1], q[2]);
      }
  });
  return out;
}

// The level voxels of the keypoints, one per cell of cell x cell voxels, where the target is defined.
std::vector<std::array<int, 3>> levelVoxels(const std::vector<Keypoint>& keypoints, const Image& level, int cell) {
  const Grid& g = level.grid;
  std::vector<std::array<int, 3>> out;
  std::unordered_set<int64_t> taken;
  for (const Keypoint& k : keypoints) {
    const int x = int(std::lround((k.p[0] - g.origin[0]) / g.spacing));
    const int y = int(std::lround((k.p[1] - g.origin[1]) / g.spacing));
    const int z = g.flat() ? 0 : int(std::lround((k.p[2] - g.origin[2]) / g.spacing));
    if (x < 0 || y < 0 || z < 0 || x >= g.w || y >= g.h || z >= g.d) continue;
    if (!(level.at(x, y, z) == level.at(x, y, z))) continue;
    const int64_t key = (int64_t(z / cell) * ((g.h + cell - 1) / cell) + y / cell) * ((g.w + cell - 1) / cell) + x / cell;
    if (!taken.insert(key).second) continue;
    out.push_back({x, y, z});
  }
  return out;
}

// Leaves out the given share of the least confident matches.
void dropWeakest(std::vector<Match>* matches, double percent) {
  std::vector<double> w;
  for (const Match& m : *matches)
    if (m.weight > 0) w.push_back(m.weight);
  if (w.empty() || percent <= 0) return;
  const size_t k = std::min(w.size() - 1, size_t(std::floor(w.size() * percent / 100.0)));
  std::nth_element(w.begin(), w.begin() + k, w.end());
  const double floor = w[k];
  for (Match& m : *matches)
    if (m.weight < floor) m.weight = 0;
}

// Mutual information of the target and a warped source of its level where both are defined (the
// warped image may lie on a wider grid of the same lattice).
double levelMutualInformation(const Image& T, const Image& W) {
  const Grid& g = T.grid;
  const Grid& gw = W.grid;
  int off[3];
  for (int a = 0; a < 3; ++a) off[a] = int(std::lround((g.origin[a] - gw.origin[a]) / g.spacing));
  std::vector<double> a, b;
  a.reserve(size_t(g.count()));
  b.reserve(size_t(g.count()));
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const int wx = x + off[0], wy = y + off[1], wz = z + off[2];
        if (wx < 0 || wy < 0 || wz < 0 || wx >= gw.w || wy >= gw.h || wz >= gw.d) continue;
        const float va = T.at(x, y, z), vb = W.at(wx, wy, wz);
        if (va != va || vb != vb) continue;
        a.push_back(va);
        b.push_back(vb);
      }
  if (a.size() < 16) return 0;
  return VA_SampleMutualInfo(3, a.data(), b.data(), int64_t(a.size()), nullptr);
}

bool report(CString* error, const wchar_t* text) {
  *error = text;
  return false;
}

}  // namespace

bool registerProblem(const Problem& pr, twk::ProgressGuard* guard, int from, int to, bool verbose, Solution* sol,
                     CString* error) {
  const Settings& s = pr.settings;
  const Grid& g0 = pr.target.grid;
  const double s0 = g0.spacing;
  // Levels until the coarsest search covers the max displacement; never below 8 voxels across.
  int levels = 1;
  {
    Grid g = g0;
    while (levels < kMaxLevels && s.maxDisplacement > kCoarsestRadius * g.spacing) {
      const Grid c = g.coarser();
      if (c.w < 8 || c.h < 8 || (!c.flat() && c.d < 8)) break;
      g = c;
      ++levels;
    }
  }
  std::vector<Image> targets{pr.target}, sources{pr.source};
  for (int l = 1; l < levels; ++l) {
    targets.push_back(shrink(targets.back()));
    sources.push_back(shrink(sources.back()));
  }
  // Dense fields on the working grid, or on one of twice its spacing when the finest control
  // spacing is at least eight working voxels.
  const double finestControl = std::max(s.controlSpacing, 2 * s0);
  const int factor = finestControl >= 8 * s0 ? 2 : 1;
  Grid fg = g0;
  fg.spacing = s0 * factor;
  fg.w = (g0.w - 1 + factor - 1) / factor + 1;
  fg.h = (g0.h - 1 + factor - 1) / factor + 1;
  fg.d = g0.flat() ? 1 : (g0.d - 1 + factor - 1) / factor + 1;
  VectorField phi = zeroField(fg);
  if (phi.empty()) return report(error, L"Not enough memory");

  sol->velocities.clear();
  sol->velocityScales.clear();
  sol->levels = levels;
  // Every level from the coarsest runs passes until its correction is small: a single pass per
  // level leaves a fraction of a large displacement unrecovered, as the fit's regularity shrinks
  // each correction and only the next pass sees what is left. The working resolution runs at least
  // the record's passes, then one more whose control points may be as fine as asked.
  std::vector<int> budget(static_cast<size_t>(levels));
  for (int l = 0; l < levels; ++l) budget[size_t(l)] = l == 0 ? std::max(s.passes, kFinestPasses) : kCoarsePasses;
  int total = 0;
  for (int b : budget) total += b;
  int pass = 0;
  double alike = 0;
  int alikeLevel = -1;
  for (int l = levels - 1; l >= 0; --l) {
    const Image& T = targets[size_t(l)];
    const double sl = T.grid.spacing;
    for (int k = 0; k < budget[size_t(l)]; ++k, ++pass) {
      // The last pass of the working resolution: the record's passes are done and the correction
      // has come down, or the budget is spent.
      const bool finalPass = l == 0 && k + 1 == budget[0];
      const int p0 = int(from + (to - from) * int64_t(pass) / int64_t(total));
      const int p1 = int(from + (to - from) * int64_t(pass + 1) / int64_t(total));
      if (guard && !guard->Step(0, 100, p0, p1)) return report(error, L"");
      // The source through the field so far, on the level's grid widened by the search and the
      // cube, so that candidates near the edge are rated on whole cubes wherever the source reaches.
      Grid wide = T.grid;
      {
        const int pad = kCoarsestRadius + s.radius + 1;
        const int p[3] = {pad, pad, T.grid.flat() ? 0 : pad};
        wide.w += 2 * p[0];
        wide.h += 2 * p[1];
        wide.d += 2 * p[2];
        for (int a = 0; a < 3; ++a) wide.origin[a] -= p[a] * sl;
      }
      const Image W = warp(sources[size_t(l)], wide, phi, true);
      // The images a pass must not make less alike: the working resolution's for its own passes,
      // those of twice its spacing for every coarser pass (a coarse level's images are too blurred
      // to tell a field that tears structures apart from one that aligns them).
      const int ref = std::min(l, 1);
      if (alikeLevel != ref) {
        alike = levelMutualInformation(targets[size_t(ref)], warp(sources[size_t(ref)], targets[size_t(ref)].grid, phi));
        alikeLevel = ref;
      }
      LevelMatcher matcher(s, T, W);
      const auto voxels = levelVoxels(pr.keypoints, T, l == 0 ? 1 : 2);
      // The coarsest level's first pass searches the max displacement, a finer level's first pass
      // three voxels about the coarser field, the further passes two.
      const double reach = std::ceil(s.maxDisplacement / sl - 1e-9);
      const int radius = int(std::clamp(reach, 1.0, double(pass == 0 ? kCoarsestRadius : k == 0 ? kFinerRadius : 2)));
      std::vector<Match> matches(voxels.size());
      const size_t chunk = 1024;
      for (size_t b = 0; b < voxels.size(); b += chunk) {
        matcher.match(voxels, b, std::min(voxels.size(), b + chunk), radius, &matches);
        if (guard && !guard->Step(int64_t(b + chunk), int64_t(voxels.size()) * 2, p0, p1)) return report(error, L"");
      }
      // The field may not carry a keypoint beyond the max displacement (on any axis, as the
      // search is a cube), however many passes add up to it.
      const double limit = s.maxDisplacement + 0.5 * sl;
      for (Match& m : matches) {
        if (!(m.weight > 0)) continue;
        double u[3];
        phi.sample(m.p[0] + m.d[0], m.p[1] + m.d[1], m.p[2] + m.d[2], u);
        for (int a = 0; a < 3; ++a)
          if (std::abs(m.d[a] + u[a]) > limit) m.weight = 0;
      }
      dropWeakest(&matches, s.dropPercent);
      size_t used = 0;
      for (const Match& m : matches) used += m.weight > 0;
      if (verbose) {
        twk::ui().setStatusText(FmtStr(L"FLEXR level %d (%.2f mm): %u keypoints, %u matches", l, sl,
                                       unsigned(voxels.size()), unsigned(used)));
      }
      // A match gives the mean displacement over its cube, and its error varies over less than a
      // cube (where the displacement changes across the image, matches lean towards whole source
      // voxels). A spline finer than the cube would fit that error, and no later pass could see it
      // again through cubes of the same size; so every pass but the last takes control points at
      // least a cube width (twice the radius in level voxels) apart.
      double spacing = std::max(s.controlSpacing, 2 * sl);
      if (!finalPass) spacing = std::max(spacing, 2.0 * s.radius * sl);
      ControlGrid cg = ControlGrid::over(g0, spacing);
      if (!fitVelocity(s, matches, sl, &cg)) return report(error, L"The regularisation failed");
      // The working resolution's corrections carry no detail below the flow field's smoothness.
      if (l == 0 && s.smoothness > 0) cg.smooth(s.smoothness / 2.3548);
      if (guard && !guard->Step(3, 4, p0, p1)) return report(error, L"");
      // exp(v) composed after the field so far; halved while the result folds.
      double scale = 1;
      VectorField composed;
      bool folded = true;
      for (int h = 0; h <= kMaxHalvings && folded; ++h, scale *= 0.5) {
        VectorField v = zeroField(fg), psi;
        if (v.empty()) return report(error, L"Not enough memory");
        cg.evaluate(&v, scale);
        if (!exponential(v, false, &psi)) return report(error, L"Not enough memory");
        v = VectorField();
        if (!compose(phi, psi, &composed)) return report(error, L"Not enough memory");
        double minimum = 0;
        if (!minimumJacobian(composed, &minimum)) return report(error, L"Not enough memory");
        folded = !(minimum > 0);
      }
      if (folded) return report(error, L"The flow field folds (non-positive Jacobian determinant)");
      scale *= 2;
      cg.scale(scale);
      // The size of the correction: the weighted mean of its length at the matches.
      double moved = 0, weights = 0;
      for (const Match& m : matches) {
        if (!(m.weight > 0)) continue;
        double v[3];
        cg.at(m.p[0], m.p[1], m.p[2], v);
        moved += m.weight * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        weights += m.weight;
      }
      moved = weights > 0 ? moved / weights : 0;
      const double after = levelMutualInformation(targets[size_t(ref)], warp(sources[size_t(ref)], targets[size_t(ref)].grid, composed));
      // A pass that leaves the images less alike by their mutual information (which no contrast
      // fools) is left out, and its level ends: a measure that does not fit the images (cross
      // correlation on a change of contrast) or a level too coarse for the field would otherwise
      // tear the images apart, and no later pass could bring them back.
      if (after < alike) {
        // The working resolution still takes its final pass when that may have finer control
        // points (else it would only repeat this one).
        if (l != 0 || finalPass || spacing <= std::max(s.controlSpacing, 2 * sl)) break;
        pass += budget[0] - k - 2;
        k = budget[0] - 2;
        continue;
      }
      alike = after;
      sol->velocities.push_back(std::move(cg));
      sol->velocityScales.push_back(scale);
      phi = composed;
      if (finalPass) break;
      // Converged: the correction is below a tenth of a level voxel, a twentieth at the working
      // resolution, whose passes keep on until the record's number is done and then take their
      // final pass.
      if (moved < (l == 0 ? kConvergedFinest : kConverged) * sl && k + 1 >= (l == 0 ? s.passes : 1)) {
        if (l != 0) {
          pass += budget[size_t(l)] - k - 1;
          break;
        }
        pass += budget[0] - k - 2;
        k = budget[0] - 2;
      }
    }
  }
  sol->field = phi;
  return true;
}

bool partialMap(const Solution& sol, double fraction, bool inverse, VectorField* out) {
  const Grid& fg = sol.field.grid;
  const size_t n = sol.velocities.size();
  VectorField acc;
  for (size_t i = 0; i < n; ++i) {
    // Forward: exp(f v1) o ... o exp(f vn); inverse: exp(-f vn) o ... o exp(-f v1).
    const size_t k = inverse ? n - 1 - i : i;
    VectorField v = zeroField(fg), e;
    if (v.empty()) return false;
    sol.velocities[k].evaluate(&v, fraction);
    if (!exponential(v, inverse, &e)) return false;
    if (acc.empty()) {
      acc = e;
      continue;
    }
    VectorField next;
    if (!compose(acc, e, &next)) return false;
    acc = next;
  }
  if (acc.empty()) acc = zeroField(fg);
  *out = acc;
  return !acc.empty();
}

bool inverseField(const Solution& sol, VectorField* out) { return partialMap(sol, 1.0, true, out); }

Image warpedSource(const Problem& pr, const VectorField& field) { return warp(pr.source, pr.target.grid, field); }

double mutualInformation(const Image& a, const Image& b) {
  std::vector<double> sa, sb;
  const size_t step = std::max<size_t>(1, a.v.size() / 2000000);
  for (size_t i = 0; i < a.v.size() && i < b.v.size(); i += step) {
    if (a.v[i] != a.v[i] || b.v[i] != b.v[i]) continue;
    sa.push_back(a.v[i]);
    sb.push_back(b.v[i]);
  }
  if (sa.empty()) return 0;
  return VA_SampleMutualInfo(3, sa.data(), sb.data(), int64_t(sa.size()), nullptr);
}

}  // namespace twk::flexr
