#include "SweepTruths.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

// The block about a point: seven voxels along each axis of the plane, five across it (or as many
// slices as the grid has).
constexpr int kBlock[3] = {3, 3, 2};
// How far the search reaches (voxels), and the correlation below which a block matches nowhere.
constexpr int kReach[3] = {6, 6, 3};
constexpr double kLeastCorrelation = 0.5;
// How far a time point's scale against the truth's may differ from the time points' middle one
// (interpolation blurs the voxels a little; another time point put in its place differs by its
// signal's change, a fifth a time point in the states).
constexpr double kSignalTolerance = 0.1;
// A value beyond this many times the truth's largest is no signal of any time point (the states'
// gains part their time points by at most three times): a fill a correction wrote.
constexpr double kFarBeyondSignal = 4;

// A time point of a volume as floats, x fastest; where asked, its void voxels NaN, and so the
// largest value of an 8- or 16-bit integer frame, which stands for the void there (what a
// correction writes where its grid reached beyond the time point's).
std::vector<float> timePoint(const CVol& vol, int t, bool voidsAsNan = false) {
  const FRAME* f = vol.frame;
  const double top = f->type == FRM_INT && f->bpv <= 16 ? double((1u << f->bpv) - 1) : std::numeric_limits<double>::infinity();
  const int w = f->dim.w, h = f->dim.h, d = f->dim.d;
  std::vector<float> out(size_t(w) * size_t(h) * size_t(d));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double v = twk::voxelValue(f, x, y, z, t);
        out[(size_t(z) * h + y) * w + x] = voidsAsNan && (twk::isVoidVoxel(f, v) || v >= top) ? std::numeric_limits<float>::quiet_NaN() : float(v);
      }
  return out;
}

// Trilinear, the grid's border voxels standing beyond it; NaN where a voxel it weighs is undefined
// (NaN: a void, or what stands for it), a voxel of no weight left out.
double sample(const std::vector<float>& v, int w, int h, int d, double x, double y, double z) {
  x = std::clamp(x, 0.0, double(w - 1));
  y = std::clamp(y, 0.0, double(h - 1));
  z = std::clamp(z, 0.0, double(d - 1));
  const int x0 = std::min(int(x), w - 1), y0 = std::min(int(y), h - 1), z0 = std::min(int(z), d - 1);
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1), z1 = std::min(z0 + 1, d - 1);
  const double fx = x - x0, fy = y - y0, fz = z - z0;
  const auto at = [&](int i, int j, int k) { return double(v[(size_t(k) * h + j) * w + i]); };
  const auto mix = [](double a, double b, double f) { return f == 0 ? a : f == 1 ? b : a * (1 - f) + b * f; };
  const double c00 = mix(at(x0, y0, z0), at(x1, y0, z0), fx), c10 = mix(at(x0, y1, z0), at(x1, y1, z0), fx);
  const double c01 = mix(at(x0, y0, z1), at(x1, y0, z1), fx), c11 = mix(at(x0, y1, z1), at(x1, y1, z1), fx);
  return mix(mix(c00, c10, fy), mix(c01, c11, fy), fz);
}

double lengthMm(const std::array<double, 3>& u, const double spacing[3]) {
  return std::sqrt(u[0] * u[0] * spacing[0] * spacing[0] + u[1] * u[1] * spacing[1] * spacing[1] +
                   u[2] * u[2] * spacing[2] * spacing[2]);
}

// How far a block that matches nowhere counts: the search's reach.
double reachMm(const GRID_TRUTH& truth) {
  const std::array<double, 3> reach{double(kReach[0]), double(kReach[1]), double(truth.d > 1 && !truth.sliceBySlice ? kReach[2] : 0)};
  return lengthMm(reach, truth.spacing);
}

// The largest |difference| of the volume's voxels from the expected ones, over the voxels defined in
// both; infinite where a voxel is defined in one alone (an undefined voxel read as a value, or a value
// lost). An infinite expected voxel is not held (any value, or none, will do there).
double largestDifference(const GRID_TRUTH& truth, const CVol& vol) {
  const FRAME* f = vol.frame;
  double most = 0;
  for (int t = 0; t < truth.t; ++t) {
    double as[2] = {0, 0};  // from the truth, and from the truth negated
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) {
          const double made = twk::voxelValue(f, x, y, z, t);
          const double want = truth.voxels[((size_t(t) * truth.d + z) * truth.h + y) * truth.w + x];
          if (std::isinf(want)) continue;
          const bool madeDefined = std::isfinite(made) && !twk::isVoidVoxel(f, made);
          if (madeDefined != !std::isnan(want)) return std::numeric_limits<double>::infinity();
          if (madeDefined) {
            as[0] = std::max(as[0], std::fabs(made - want));
            as[1] = std::max(as[1], std::fabs(made + want));
          }
        }
    most = std::max(most, truth.signFree ? std::min(as[0], as[1]) : as[0]);
  }
  return most;
}

// The root mean square of the volume's differences from the clean voxels over the region (the
// truth's defined voxels), the volume's voxels scaled first where the truth is up to scale; infinite
// where a voxel of the region is undefined in the volume.
double cleanApart(const GRID_TRUTH& truth, const CVol& vol) {
  const FRAME* f = vol.frame;
  double oo = 0, oc = 0, cc = 0;
  int64_t n = 0;
  for (int t = 0; t < truth.t; ++t)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) {
          const double clean = truth.voxels[((size_t(t) * truth.d + z) * truth.h + y) * truth.w + x];
          if (std::isnan(clean)) continue;
          const double made = twk::voxelValue(f, x, y, z, t);
          if (!std::isfinite(made) || twk::isVoidVoxel(f, made)) return std::numeric_limits<double>::infinity();
          oo += made * made;
          oc += made * clean;
          cc += clean * clean;
          ++n;
        }
  if (n == 0) return std::numeric_limits<double>::infinity();
  // sum (s o - c)^2 = s^2 oo - 2 s oc + cc; without a scale s = 1, with one s = oc / oo.
  const double s = !truth.upToScale ? 1.0 : oo > 0 ? oc / oo : 0.0;
  return std::sqrt(std::max(0.0, s * s * oo - 2 * s * oc + cc) / double(n));
}

// 1 - Dice of the volume's time point t against the region's at t. A void voxel (and the largest
// value of an 8- or 16-bit frame, which stands for it there) is no voxel of the layer's region.
double regionApart(const GRID_TRUTH& truth, const CVol& vol, int t) {
  const size_t plane = size_t(truth.w) * size_t(truth.h) * size_t(truth.d);
  const std::vector<float> layer = timePoint(vol, t, true);
  const float* want = truth.voxels.data() + plane * size_t(t);
  int64_t both = 0, made = 0, known = 0;
  for (size_t i = 0; i < plane; ++i) {
    const double value = layer[i];
    const bool in = !std::isnan(value) && (truth.label ? value == truth.label : value != 0);
    const bool wanted = want[i] != 0;
    made += in;
    known += wanted;
    both += in && wanted;
  }
  return made + known == 0 ? 0.0 : 1.0 - 2.0 * double(both) / double(made + known);
}

std::vector<GRID_TRUTH>& recorded() {
  static std::vector<GRID_TRUTH> r;
  return r;
}

}  // namespace

bool OnGridOf(const GRID_TRUTH& truth, const CVol& vol) {
  if (!vol.frame || vol.W() != truth.w || vol.H() != truth.h || vol.D() != truth.d) return false;
  // A region of a series (one per time point) is held at every time point; a region of one time
  // point is measured on a layer's first, whatever its time points.
  const bool series = truth.kind == GRID_TRUTH::KIND::Motion || truth.kind == GRID_TRUTH::KIND::Values ||
                      truth.kind == GRID_TRUTH::KIND::Clean ||
                      truth.kind == GRID_TRUTH::KIND::Header ||
                      (truth.kind == GRID_TRUTH::KIND::Region && truth.t > 1);
  if (series && vol.T() != truth.t) return false;
  const double s[3] = {vol.spc.x, vol.spc.y, vol.spc.z};
  for (int i = 0; i < 3; ++i)
    if (!(std::fabs(s[i] - truth.spacing[i]) <= 1e-6 * truth.spacing[i])) return false;
  return true;
}

std::vector<std::array<double, 3>> BlockOffsets(const GRID_TRUTH& truth, const CVol& vol, int t) {
  const int w = truth.w, h = truth.h, d = truth.d;
  // Undefined voxels (the void a correction writes where its grid reached beyond the time point's,
  // or the largest value of an 8- or 16-bit frame standing for it) hold no structure: a block is
  // matched on its voxels that sample defined ones alone, not on the void read as a number (1e60 in
  // a real frame, against the 0 an integer frame holds there).
  const std::vector<float> layer = timePoint(vol, std::min(t, vol.T() - 1), true);
  const size_t plane = size_t(w) * size_t(h) * size_t(d);
  const float* want = truth.voxels.data() + plane * size_t(std::min(t, truth.t - 1));
  const int bz = truth.sliceBySlice ? 0 : std::min(kBlock[2], (d - 1) / 2), rz = d > 1 && !truth.sliceBySlice ? kReach[2] : 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::array<double, 3>> out;
  for (const std::array<int, 3>& p : truth.points) {
    // The truth's block about the point, less its mean.
    std::vector<std::array<int, 3>> at;
    std::vector<double> e;
    for (int k = -bz; k <= bz; ++k)
      for (int j = -kBlock[1]; j <= kBlock[1]; ++j)
        for (int i = -kBlock[0]; i <= kBlock[0]; ++i) {
          const int x = p[0] + i, y = p[1] + j, z = p[2] + k;
          if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) continue;
          at.push_back({x, y, z});
          e.push_back(want[(size_t(z) * h + y) * w + x]);
        }
    double mean = 0;
    for (double v : e) mean += v;
    mean /= std::max<size_t>(1, e.size());
    double ee = 0;
    for (double& v : e) {
      v -= mean;
      ee += v * v;
    }
    if (e.size() < 8 || !(ee > 0)) {
      out.push_back({nan, nan, nan});
      continue;
    }
    // The correlation of the layer's voxels at the offset with the truth's block: over the voxels
    // the layer defines there, at least three quarters of the block (an offset whose block lies
    // mostly in the undefined matches nowhere).
    const auto correlation = [&](double ux, double uy, double uz) {
      double so = 0, soo = 0, seo = 0, se = 0, see = 0;
      size_t n = 0;
      for (size_t b = 0; b < at.size(); ++b) {
        const double o = sample(layer, w, h, d, at[b][0] + ux, at[b][1] + uy, at[b][2] + uz);
        if (std::isnan(o)) continue;
        ++n;
        so += o;
        soo += o * o;
        seo += e[b] * o;
        se += e[b];
        see += e[b] * e[b];
      }
      if (n == at.size()) {
        const double oo = soo - so * so / double(n);
        return oo > 0 ? seo / std::sqrt(ee * oo) : -1.0;
      }
      if (4 * n < 3 * at.size()) return -1.0;
      const double oo = soo - so * so / double(n), eo = seo - se * so / double(n), e2 = see - se * se / double(n);
      return oo > 0 && e2 > 0 ? eo / std::sqrt(e2 * oo) : -1.0;
    };
    std::array<double, 3> best{0, 0, 0};
    double bestR = -2;
    for (int uz = -rz; uz <= rz; ++uz)
      for (int uy = -kReach[1]; uy <= kReach[1]; ++uy)
        for (int ux = -kReach[0]; ux <= kReach[0]; ++ux) {
          const double r = correlation(ux, uy, uz);
          if (r > bestR) {
            bestR = r;
            best = {double(ux), double(uy), double(uz)};
          }
        }
    // Finer steps about the best, to an eighth of a voxel.
    for (double step = 0.5; step >= 0.125; step /= 2) {
      const std::array<double, 3> centre = best;
      for (int k = rz ? -1 : 0; k <= (rz ? 1 : 0); ++k)
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i) {
            const double r = correlation(centre[0] + i * step, centre[1] + j * step, centre[2] + k * step);
            if (r > bestR) {
              bestR = r;
              best = {centre[0] + i * step, centre[1] + j * step, centre[2] + k * step};
            }
          }
    }
    out.push_back(bestR >= kLeastCorrelation ? best : std::array<double, 3>{nan, nan, nan});
  }
  return out;
}

double MeasureAgainst(const GRID_TRUTH& truth, const CVol& vol, const CDrawVol* layer) {
  if (!OnGridOf(truth, vol)) return std::numeric_limits<double>::infinity();
  if (truth.kind == GRID_TRUTH::KIND::Region) {
    // A void voxel (and the largest value of an 8- or 16-bit frame, which stands for it there) is
    // no voxel of the layer's region: a volume clipped to void outside a region holds that region.
    // A region of a series (the object as it moves) is held by its worst time point.
    double worst = 0;
    for (int t = 0; t < std::max(1, truth.t); ++t) worst = std::max(worst, regionApart(truth, vol, t));
    return worst;
  }
  if (truth.kind == GRID_TRUTH::KIND::Values) {
    // The time points where the truth knows them: a millisecond apart at most, in their order.
    for (size_t t = 0; t < truth.times.size(); ++t)
      if (!vol.dyn || t >= size_t(vol.T()) || !(std::fabs(vol.dyn[t].time - truth.times[t]) <= 1e-3))
        return std::numeric_limits<double>::infinity();
    return largestDifference(truth, vol);
  }
  if (truth.kind == GRID_TRUTH::KIND::Clean) return cleanApart(truth, vol);
  if (truth.kind == GRID_TRUTH::KIND::Header) {
    const std::vector<double> made = truth.readLayer ? (layer ? truth.readLayer(*layer) : std::vector<double>{})
                                     : truth.read    ? truth.read(vol)
                                                     : std::vector<double>{};
    if (made.size() != truth.fields.size()) return std::numeric_limits<double>::infinity();
    double most = 0;
    for (size_t i = 0; i < made.size(); ++i) {
      if (std::isnan(truth.fields[i])) continue;
      if (!std::isfinite(made[i])) return std::numeric_limits<double>::infinity();
      most = std::max(most, std::fabs(made[i] - truth.fields[i]));
    }
    return most;
  }
  const double reach = reachMm(truth);
  // The root mean square of the offsets (mm) over the points; slice by slice, the worst slice's.
  const auto rms = [&](const std::vector<std::array<double, 3>>& u, const std::vector<std::array<double, 3>>* from) {
    std::map<int, std::pair<double, int>> slices;  // a slice (all of them, but slice by slice) -> sum of squares, points
    for (size_t k = 0; k < u.size() && k < truth.points.size(); ++k) {
      std::array<double, 3> off = u[k];
      if (from)
        for (int i = 0; i < 3; ++i) off[i] -= (*from)[k][i];
      const double mm = std::isnan(off[0]) ? reach : lengthMm(off, truth.spacing);
      std::pair<double, int>& slice = slices[truth.sliceBySlice ? truth.points[k][2] : 0];
      slice.first += mm * mm;
      ++slice.second;
    }
    double worst = slices.empty() ? reach : 0;
    for (const auto& [z, slice] : slices) worst = std::max(worst, std::sqrt(slice.first / double(slice.second)));
    return worst;
  };
  if (truth.kind == GRID_TRUTH::KIND::Displacement) return rms(BlockOffsets(truth, vol, 0), nullptr);
  const std::vector<std::array<double, 3>> first = BlockOffsets(truth, vol, 0);
  double most = 0;
  for (int t = 1; t < truth.t; ++t)
    most = std::max(most, OwnSignal(truth, vol, t) ? rms(BlockOffsets(truth, vol, t), &first) : reach);
  return most;
}

double SignalScale(const GRID_TRUTH& truth, const CVol& vol, int t) {
  const std::vector<float> layer = timePoint(vol, std::min(t, vol.T() - 1), true);
  const float* want = truth.voxels.data() + layer.size() * size_t(std::min(t, truth.t - 1));
  // The sums of the layer's and the truth's voxels: a head moved within the grid keeps its sum, and
  // so does the interpolation that brings it back (its weights sum to one), though it mixes thin
  // layers across thick slices with their neighbours (a half-slice move of the head turns much of
  // its skull into the values of the scalp and the brain beside it, which moves a median of the
  // head's voxels by a sixth); another time point's signal does not keep it. The voids a correction
  // writes beyond its grid, and values far beyond any time point's signal written there, are left
  // out with the truth's voxels where they lie (the air about the head, whose sum is next to none).
  const float most = *std::max_element(want, want + layer.size());
  double made = 0, wanted = 0;
  for (size_t i = 0; i < layer.size(); ++i) {
    const float v = layer[i];
    if (!std::isfinite(v) || std::fabs(v) >= 1e30f || std::fabs(v) > kFarBeyondSignal * most) continue;
    made += v;
    wanted += want[i];
  }
  return most > 0 && wanted > 0 ? made / wanted : 0;
}

bool OwnSignal(const GRID_TRUTH& truth, const CVol& vol, int t) {
  // Against the middle scale of the time points: a correction may treat its reference time point
  // apart (copied as it is, the others cleaned by its mask), a series of copies has each its own.
  std::vector<double> scales;
  for (int i = 0; i < truth.t; ++i) scales.push_back(SignalScale(truth, vol, i));
  const double scale = scales[size_t(std::min(t, truth.t - 1))];
  const auto middle = scales.begin() + std::ptrdiff_t(scales.size() / 2);
  std::nth_element(scales.begin(), middle, scales.end());
  return *middle > 0 && std::fabs(scale / *middle - 1) <= kSignalTolerance;
}

std::string DescribeOffsets(const GRID_TRUTH& truth, const CVol& vol) {
  if (truth.kind == GRID_TRUTH::KIND::Header && OnGridOf(truth, vol) && truth.read) {
    // The field farthest off: its place among the fields, made and expected.
    const std::vector<double> made = truth.read(vol);
    if (made.size() != truth.fields.size()) return std::to_string(made.size()) + " fields of " + std::to_string(truth.fields.size());
    size_t worst = 0;
    double most = -1;
    for (size_t i = 0; i < made.size(); ++i)
      if (!std::isnan(truth.fields[i]) && !(std::fabs(made[i] - truth.fields[i]) <= most)) most = std::fabs(made[i] - truth.fields[i]), worst = i;
    std::ostringstream out;
    out << "field " << worst << ": " << (made.empty() ? 0.0 : made[worst]) << " for " << (made.empty() ? 0.0 : truth.fields[worst]);
    return out.str();
  }
  if (truth.kind == GRID_TRUTH::KIND::Values || truth.kind == GRID_TRUTH::KIND::Header || truth.kind == GRID_TRUTH::KIND::Clean ||
      (truth.kind == GRID_TRUTH::KIND::Region && truth.t < 2) || !OnGridOf(truth, vol))
    return "";
  std::ostringstream out;
  out.precision(2);
  out << std::fixed;
  if (truth.kind == GRID_TRUTH::KIND::Region) {
    // A region of a series: each time point's 1 - Dice.
    for (int t = 0; t < truth.t; ++t) out << (t ? " | " : "") << "t" << t << ": " << regionApart(truth, vol, t);
    return out.str();
  }
  const int times = truth.kind == GRID_TRUTH::KIND::Motion ? truth.t : 1;
  for (int t = 0; t < times; ++t) {
    out << (t ? " | " : "") << "t" << t << ":";
    if (truth.kind == GRID_TRUTH::KIND::Motion && t > 0) out << " (signal x" << SignalScale(truth, vol, t) / SignalScale(truth, vol, 0) << ")";
    for (const std::array<double, 3>& u : BlockOffsets(truth, vol, t)) {
      if (std::isnan(u[0])) out << " -";
      else out << " (" << u[0] << "," << u[1] << "," << u[2] << ")";
    }
  }
  return out.str();
}

double MeasureNodes(const GRID_TRUTH& truth, int slice, const std::vector<std::array<double, 2>>& nodes, const double spacing[2]) {
  if (nodes.size() != truth.points.size()) return std::numeric_limits<double>::infinity();
  double most = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (truth.points[i][2] != slice) return std::numeric_limits<double>::infinity();
    const double dx = (nodes[i][0] - (truth.points[i][0] + 0.5)) * spacing[0], dy = (nodes[i][1] - (truth.points[i][1] + 0.5)) * spacing[1];
    most = std::max(most, std::sqrt(dx * dx + dy * dy));
  }
  return most;
}

void MeasureGiven(GRID_TRUTH* truth) {
  // A file the row must write is none before it; a result on a grid the state holds no layer of (a
  // new document's, a polyline's nodes) is nothing of the input's: both lie infinitely far.
  const double nothing = std::numeric_limits<double>::infinity();
  if (!truth->file.empty()) truth->given = truth->given > 0 ? truth->given : nothing;
  else if (truth->input && truth->inPatient) truth->given = MeasureAgainst(PlacedOn(*truth, *truth->input), *truth->input);
  else if (truth->input && OnGridOf(*truth, *truth->input)) truth->given = MeasureAgainst(*truth, *truth->input);
  else if (!(truth->given > 0)) truth->given = nothing;
}

GRID_TRUTH RegionOverTime(const std::string& name, const std::string& document, const DIM3D& grid, const SPC& spacing,
                          const std::function<bool(int, int, int, int)>& inside) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Region;
  truth.name = name;
  truth.document = document;
  truth.w = grid.w;
  truth.h = grid.h;
  truth.d = grid.d;
  truth.t = std::max(1, grid.t);
  truth.spacing[0] = spacing.x;
  truth.spacing[1] = spacing.y;
  truth.spacing[2] = spacing.z;
  truth.voxels.reserve(size_t(truth.w) * size_t(truth.h) * size_t(truth.d) * size_t(truth.t));
  for (int t = 0; t < truth.t; ++t)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) truth.voxels.push_back(inside(x, y, z, t) ? 1.0f : 0.0f);
  truth.given = 1;
  return truth;
}

GRID_TRUTH RegionOn(const std::string& name, const std::string& document, const DIM3D& grid, const SPC& spacing,
                    const std::function<bool(int, int, int)>& inside, const CVol* input) {
  GRID_TRUTH truth = RegionOverTime(name, document, DIM3D{grid.w, grid.h, grid.d, 1}, spacing,
                                    [&inside](int x, int y, int z, int) { return inside(x, y, z); });
  truth.input = input;
  return truth;
}

GRID_TRUTH RegionOn(const std::string& name, const std::string& document, const CVol& grid,
                    const std::function<bool(int, int, int)>& inside, const CVol* input) {
  return RegionOn(name, document, DIM3D{grid.W(), grid.H(), grid.D(), 1}, grid.spc, inside, input);
}


bool ReadRecordedValues(const std::filesystem::path& file, GRID_TRUTH* truth) {
  std::ifstream in(file, std::ios::binary);
  std::string sizes, times;
  if (!in || !std::getline(in, sizes) || !std::getline(in, times)) return false;
  GRID_TRUTH made;
  made.kind = GRID_TRUTH::KIND::Values;
  std::istringstream grid(sizes);
  if (!(grid >> made.w >> made.h >> made.d >> made.t >> made.spacing[0] >> made.spacing[1] >> made.spacing[2])) return false;
  if (made.w < 1 || made.h < 1 || made.d < 1 || made.t < 1 || made.w > 4096 || made.h > 4096 || made.d > 4096 || made.t > 4096) return false;
  std::istringstream listed(times);
  for (double e; listed >> e;) made.times.push_back(e);
  if (!made.times.empty() && made.times.size() != size_t(made.t)) return false;
  const size_t count = size_t(made.w) * size_t(made.h) * size_t(made.d) * size_t(made.t);
  made.voxels.resize(count);
  static_assert(sizeof(float) == 4, "float32 voxels");
  if (!in.read(reinterpret_cast<char*>(made.voxels.data()), std::streamsize(count * sizeof(float)))) return false;
  *truth = std::move(made);
  return true;
}

double MeasureBoxes(const BOXES_TRUTH& truth, const std::vector<VECTOR_BOX>& madeAsGiven) {
  if (madeAsGiven.size() != truth.boxes.size()) return std::numeric_limits<double>::infinity();
  std::vector<VECTOR_BOX> made = madeAsGiven, wanted = truth.boxes;
  if (truth.anyOrder) {
    const auto byBounds = [](const VECTOR_BOX& a, const VECTOR_BOX& b) {
      return std::lexicographical_compare(a.box, a.box + 6, b.box, b.box + 6);
    };
    std::sort(made.begin(), made.end(), byBounds);
    std::sort(wanted.begin(), wanted.end(), byBounds);
  }
  double most = 0;
  for (size_t k = 0; k < made.size(); ++k) {
    const VECTOR_BOX &m = made[k], &w = wanted[k];
    if (truth.labels && m.label != w.label) return std::numeric_limits<double>::infinity();
    most = std::max({most, std::fabs(double(m.t0 - w.t0)), std::fabs(double(m.t1 - w.t1))});
    for (int i = 0; i < 6; ++i) {
      const double d = std::fabs(m.box[i] - w.box[i]);
      if (!std::isfinite(d)) return std::numeric_limits<double>::infinity();
      most = std::max(most, d);
    }
  }
  return most;
}

bool ReadRecordedBoxes(const std::filesystem::path& file, BOXES_TRUTH* truth) {
  std::ifstream in(file);
  if (!in) return false;
  BOXES_TRUTH made;
  for (std::string text; std::getline(in, text);) {
    if (text.empty()) continue;
    std::istringstream line(text);
    VECTOR_BOX b;
    if (!(line >> b.label >> b.t0 >> b.t1 >> b.box[0] >> b.box[1] >> b.box[2] >> b.box[3] >> b.box[4] >> b.box[5])) return false;
    made.boxes.push_back(b);
  }
  if (made.boxes.empty()) return false;
  *truth = std::move(made);
  return true;
}

std::vector<double> PatientPlaces(const CVol& vol) {
  std::vector<double> out;
  if (!vol.frame || !vol.imgPos) return out;
  const double* o = vol.orient;
  out.reserve(size_t(vol.W()) * vol.H() * vol.D() * 3);
  for (int z = 0; z < vol.D(); ++z)
    for (int y = 0; y < vol.H(); ++y)
      for (int x = 0; x < vol.W(); ++x) {
        const DPOINT3D& p = vol.imgPos[z];
        out.push_back(p.x + x * vol.spc.x * o[0] + y * vol.spc.y * o[3]);
        out.push_back(p.y + x * vol.spc.x * o[1] + y * vol.spc.y * o[4]);
        out.push_back(p.z + x * vol.spc.x * o[2] + y * vol.spc.y * o[5]);
      }
  return out;
}

GRID_TRUTH PlacedOn(const GRID_TRUTH& truth, const CVol& vol) {
  const std::vector<double> at = truth.inPatient ? PatientPlaces(vol) : std::vector<double>{};
  if (at.empty()) return truth;
  GRID_TRUTH out = truth;
  out.w = vol.W();
  out.h = vol.H();
  out.d = vol.D();
  out.spacing[0] = vol.spc.x;
  out.spacing[1] = vol.spc.y;
  out.spacing[2] = vol.spc.z;
  const size_t n = at.size() / 3;
  out.voxels.resize(n * size_t(std::max(1, truth.t)));
  for (int t = 0; t < std::max(1, truth.t); ++t)
    for (size_t i = 0; i < n; ++i) out.voxels[size_t(t) * n + i] = float(truth.inPatient(at[3 * i], at[3 * i + 1], at[3 * i + 2], t));
  out.points.clear();
  const double half = 0.5 * std::sqrt(vol.spc.x * vol.spc.x + vol.spc.y * vol.spc.y + vol.spc.z * vol.spc.z);
  for (const std::array<double, 3>& p : truth.places) {
    size_t best = 0;
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
      const double dx = at[3 * i] - p[0], dy = at[3 * i + 1] - p[1], dz = at[3 * i + 2] - p[2];
      if (dx * dx + dy * dy + dz * dz < nearest) nearest = dx * dx + dy * dy + dz * dz, best = i;
    }
    if (std::sqrt(nearest) <= half)
      out.points.push_back({int(best % size_t(out.w)), int(best / size_t(out.w) % size_t(out.h)), int(best / (size_t(out.w) * out.h))});
  }
  return out;
}

void RecordGridTruth(GRID_TRUTH truth) { recorded().push_back(std::move(truth)); }

namespace {
std::vector<BOXES_TRUTH>& recordedBoxes() {
  static std::vector<BOXES_TRUTH> boxes;
  return boxes;
}
}  // namespace

void RecordBoxesTruth(BOXES_TRUTH truth) { recordedBoxes().push_back(std::move(truth)); }

std::vector<BOXES_TRUTH> TakeBoxesTruths() {
  std::vector<BOXES_TRUTH> out = std::move(recordedBoxes());
  recordedBoxes().clear();
  return out;
}

std::vector<GRID_TRUTH> TakeGridTruths() {
  std::vector<GRID_TRUTH> out = std::move(recorded());
  recorded().clear();
  return out;
}

GRID_TRUTH TruthOfVolume(GRID_TRUTH::KIND kind, const std::string& name, const CVol& vol, const std::string& file) {
  GRID_TRUTH truth;
  truth.kind = kind;
  truth.name = name;
  truth.file = file;
  truth.w = vol.W();
  truth.h = vol.H();
  truth.d = vol.D();
  truth.t = vol.T();
  truth.spacing[0] = vol.spc.x;
  truth.spacing[1] = vol.spc.y;
  truth.spacing[2] = vol.spc.z;
  for (int t = 0; t < vol.T(); ++t) {
    const std::vector<float> voxels = timePoint(vol, t, true);
    truth.voxels.insert(truth.voxels.end(), voxels.begin(), voxels.end());
  }
  return truth;
}

int FactsDiffering(const VIEW_FACTS& expected, const VIEW_FACTS& actual, std::string* which) {
  const auto number = [](const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
  };
  const auto same = [&number](const std::string& a, const std::string& b) {
    double x = 0, y = 0;
    if (number(a, &x) && number(b, &y)) return x == y || std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
    return a == b;
  };
  int differing = 0;
  const auto note = [&](const std::string& fact, const std::string& want, const std::string& got) {
    ++differing;
    if (which) *which += (which->empty() ? "" : "; ") + fact + " " + got + " (expected " + want + ")";
  };
  for (const auto& [fact, want] : expected) {
    if (want == kAnyFact) continue;
    const auto it = actual.find(fact);
    if (it == actual.end()) note(fact, want, "none");
    else if (!same(want, it->second)) note(fact, want, it->second);
  }
  for (const auto& [fact, got] : actual)
    if (!expected.count(fact)) note(fact, "none", got);
  return differing;
}

}  // namespace twk::sweep
