// MapFit: the multi-agent contour evolution over a slice range.
#include "trace/MapFit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "trace/MagTrace.h"
#include "volume/Frame.h"

namespace {

// Holds one slice's working values (NaN where a voxel has no value) and their gradient. compute
// replaces both for each new slice, and the destructor frees whatever the last compute left.
struct SliceGradient {
  int w = 0, h = 0;
  double* g = nullptr;  // 3 per voxel
  double* values = nullptr;
  ~SliceGradient() {
    pf_free(&g);
    pf_free(&values);
  }
  bool compute(const FRAME* frame, int z, int t, double sigma) {
    // Both arrays are freed before anything can fail, so a failed compute leaves no gradient of an
    // earlier slice behind.
    pf_free(&g);
    pf_free(&values);
    FramePtr slice(VA_VolCropSlice(frame, z, t));
    // NaN as the undefined value makes the gradient leave valueless voxels out rather than read
    // them as dark.
    values = slice ? VA_GetEdgeWorkVol(slice.get(), std::nan("")) : nullptr;
    slice.reset();
    if (!values) return false;
    w = frame->dim.w;
    h = frame->dim.h;
    // Only normalization is set, which the gradient takes as sigma. Strength 0, perSlice 1 and no
    // mask give two gradient components per voxel, with the z component 0.
    VA_URALGRAD grad{};
    grad.normalization = sigma;
    const DIM3D dims{w, h, 1, 1};
    g = VA_DetectGrad3D(&grad, 0, 1, values, nullptr, &dims, false);
    return g != nullptr;
  }
  // Bilinear between voxel centres; false outside the slice.
  bool at(double x, double y, double* gx, double* gy, double* v) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    // Voxel centres sit at i + 0.5, so subtracting 0.5 puts them on integers. The clamp holds the
    // outer half voxel at the border value. Example: x = 3.75 gives fx = 3.25, x0 = 3, x1 = 4 and
    // weights 0.75 and 0.25.
    const double fx = std::clamp(x - 0.5, 0.0, double(w - 1)), fy = std::clamp(y - 0.5, 0.0, double(h - 1));
    // When fx equals w - 1, x0 and x1 both become w - 1 and ax is 0, so no read passes the last
    // column.
    const int x0 = std::min(int(fx), w - 1), y0 = std::min(int(fy), h - 1);
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double ax = fx - x0, ay = fy - y0;
    const double wts[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
    const int64_t idx[4] = {int64_t(y0) * w + x0, int64_t(y0) * w + x1, int64_t(y1) * w + x0, int64_t(y1) * w + x1};
    *gx = *gy = *v = 0;
    for (int k = 0; k < 4; ++k) {
      *gx += wts[k] * g[idx[k] * 3];
      *gy += wts[k] * g[idx[k] * 3 + 1];
      // A voxel without a value counts as 0 (dark), as the edge maps read it.
      if (!std::isnan(values[idx[k]])) *v += wts[k] * values[idx[k]];
    }
    return true;
  }
};

// Unit normals of a closed contour (the direction through the neighbours turned by 90 degrees).
std::vector<DPOINT> normals(const std::vector<DPOINT3D>& c) {
  // The contour is closed, so the neighbour indices wrap around. The chord from the previous to
  // the next point is turned to (-dy, dx). Example: a = (0,0), b = (2,0) gives the normal (0,1).
  // Coinciding neighbours give (0,0), and that agent cannot move.
  const size_t n = c.size();
  std::vector<DPOINT> out(n);
  for (size_t i = 0; i < n; ++i) {
    const DPOINT3D& a = c[(i + n - 1) % n];
    const DPOINT3D& b = c[(i + 1) % n];
    double nx = -(b.y - a.y), ny = b.x - a.x;
    const double len = std::hypot(nx, ny);
    out[i] = len > 0 ? DPOINT{nx / len, ny / len} : DPOINT{0, 0};
  }
  return out;
}

// One step of the evolution onto the slice of grad: each agent's signed move along its normal.
void evolve(const VA_MAPFITAGPARM& p, const SliceGradient& grad, const std::vector<DPOINT3D>& contour,
            std::vector<DPOINT>& lastGradient, std::vector<DPOINT3D>& out) {
  const size_t n = contour.size();
  const std::vector<DPOINT> nrm = normals(contour);
  std::vector<double> move(n, 0.0);
  // A negative step is treated as 0, so only the agent's own position is sampled.
  const double step = std::max(0.0, p.evolutionStep);
  for (size_t i = 0; i < n; ++i) {
    double best = 0, bestS = 0, bestV = 0;
    bool found = false;
    // Samples are taken every quarter voxel from -step to +step; a step of 10 gives 81 samples.
    // The tolerance keeps the sample at +step in range.
    for (double s = -step; s <= step + 1e-9; s += 0.25) {
      double gx, gy, v;
      if (!grad.at(contour[i].x + s * nrm[i].x, contour[i].y + s * nrm[i].y, &gx, &gy, &v)) continue;
      const double mag = std::hypot(gx, gy);
      if (mag <= 1e-12) continue;
      // The direction filter applies only once the agent has a non-zero gradient from an earlier
      // slice.
      if (p.similarGradientDirection && (lastGradient[i].x != 0 || lastGradient[i].y != 0) &&
          gx * lastGradient[i].x + gy * lastGradient[i].y < 0)
        continue;
      double score = p.maxGradient ? mag : 1.0;
      if (p.gradientContourNormal) score *= std::fabs(gx * nrm[i].x + gy * nrm[i].y) / mag;
      // A candidate wins only when it beats the best score by more than a relative 1e-12. Within
      // that margin, the darker value wins when preferDark is set, otherwise the smaller move.
      // Equal moves such as -s and +s keep the earlier one, -s.
      const bool tie = found && std::fabs(score - best) <= 1e-12 * std::max(1.0, best);
      const bool better = !found || score > best * (1 + 1e-12) ||
                          (tie && (p.preferDark ? v < bestV : std::fabs(s) < std::fabs(bestS)));
      if (better) {
        best = score;
        bestS = s;
        bestV = v;
        found = true;
      }
    }
    move[i] = found ? bestS : 0.0;
  }
  // Smoothing of the moves along the closed contour.
  const int r = std::max(0, p.smoothness);
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    int m = 0;
    // The window i - r .. i + r wraps around the contour. m caps it at n entries, so with n = 4
    // and r = 5, k runs from -5 to -2 and covers each point exactly once.
    for (int k = -r; k <= r && m < int(n); ++k, ++m) sum += move[(i + n + size_t((k % int(n) + int(n)) % int(n))) % n];
    const double s = m ? sum / m : 0.0;
    // Each point moves along its normal from the start of this step; z is kept.
    out[i] = DPOINT3D{contour[i].x + s * nrm[i].x, contour[i].y + s * nrm[i].y, contour[i].z};
    double gx, gy, v;
    // An agent's previous gradient is replaced only where its new position has a non-zero
    // gradient.
    if (grad.at(out[i].x, out[i].y, &gx, &gy, &v) && std::hypot(gx, gy) > 1e-12) lastGradient[i] = DPOINT{gx, gy};
  }
}

}  // namespace

void VA_FreeMorphContours(DPOINT3D*** contours, int** counts, int slices) {
  if (contours && *contours) {
    for (int i = 0; i < slices; ++i) pf_free(&(*contours)[i]);
    pf_free(contours);
  }
  if (counts) pf_free(counts);
}

DPOINT3D** VA_MorphContourMultiAgent(const VA_MAPFITAGPARM* parms, const FRAME* frame, const SPC* spc, int t, int z0,
                                     int z1, const DPOINT3D* contour, int count, int** counts, bool show) {
  // Forwards with an empty settle, which the loop then skips.
  return VA_MorphContourMultiAgent(parms, frame, spc, t, z0, z1, contour, count, counts, show, {});
}

DPOINT3D** VA_MorphContourMultiAgent(const VA_MAPFITAGPARM* parms, const FRAME* frame, const SPC*, int t, int z0,
                                     int z1, const DPOINT3D* contour, int count, int** counts, bool show,
                                     const std::function<void(int, std::vector<DPOINT3D>&)>& settle) {
  const wchar_t* fn = L"VA_MorphContourMultiAgent";
  // *counts is cleared first, so every failure leaves it null.
  if (counts) *counts = nullptr;
  if (!parms || !frame || !frame->data || !contour || !counts || count < 3 || t < 0 || t >= frame->dim.t) {
    if (show) twk::showNamedError(fn, L"Invalid parameters");
    return nullptr;
  }
  const int depth = frame->dim.d;
  // The seed slice comes from the first point alone.
  const int seed = int(std::floor(contour[0].z));
  if (z0 > z1 || z0 < 0 || z1 >= depth || seed < 0 || seed >= depth) {
    if (show) twk::showNamedError(fn, L"Invalid slice range");
    return nullptr;
  }
  const int slices = z1 - z0 + 1;
  // The arrays are zeroed, so slots that were never filled stay null with count 0 when everything
  // is freed.
  auto** out = static_cast<DPOINT3D**>(pf_calloc(int64_t(slices) * int64_t(sizeof(DPOINT3D*))));
  *counts = static_cast<int*>(pf_calloc(int64_t(slices) * int64_t(sizeof(int))));
  if (!out || !*counts) {
    VA_FreeMorphContours(&out, counts, slices);
    return nullptr;
  }
  auto keep = [&](int z, const std::vector<DPOINT3D>& c) {
    // Slices outside z0 .. z1 are accepted without being stored.
    if (z < z0 || z > z1) return true;
    auto* copy = static_cast<DPOINT3D*>(pf_malloc(int64_t(c.size()) * int64_t(sizeof(DPOINT3D))));
    if (!copy) return false;
    std::copy(c.begin(), c.end(), copy);
    out[z - z0] = copy;
    (*counts)[z - z0] = int(c.size());
    return true;
  };
  const std::vector<DPOINT3D> start(contour, contour + count);
  bool ok = keep(seed, start);
  // Example: an edge radius of 3 gives sigma 1.5; the floor is 0.5.
  const double sigma = std::max(0.5, parms->edgeRadius / 2);
  SliceGradient grad;
  twk::ProgressGuard progress(L"MapFit", show);
  int done = 0;
  // Up from the contour's slice, then down from it; each direction starts from the drawn contour.
  for (int direction : {1, -1}) {
    std::vector<DPOINT3D> current = start;
    std::vector<DPOINT> lastGradient(size_t(count), DPOINT{0, 0});
    // The seed slice's gradient primes each agent's previous gradient for the direction filter on
    // the first carried slice. If this compute fails, the gradients stay zero and the filter is
    // off for that step.
    if (grad.compute(frame, seed, t, sigma))
      for (size_t i = 0; i < current.size(); ++i) {
        double gx, gy, v;
        if (grad.at(current[i].x, current[i].y, &gx, &gy, &v)) lastGradient[i] = DPOINT{gx, gy};
      }
    for (int z = seed + direction; ok && z >= z0 && z <= z1; z += direction) {
      // A false return from Step ends the carry and the whole call fails.
      if (!progress.Step(++done, slices)) {
        ok = false;
        break;
      }
      if (!grad.compute(frame, z, t, sigma)) {
        ok = false;
        break;
      }
      // Every point is set to the centre of the new slice before it evolves.
      for (DPOINT3D& q : current) q.z = z + 0.5;
      std::vector<DPOINT3D> next;
      evolve(*parms, grad, current, lastGradient, next);
      current.swap(next);
      if (settle) settle(z, current);
      ok = keep(z, current);
    }
  }
  progress.End();
  // On any failure, all kept contours and counts are freed.
  if (!ok) {
    VA_FreeMorphContours(&out, counts, slices);
    return nullptr;
  }
  return out;
}
