// Breast MR segmentation: FGT, the left/right column, chest-wall seeds and contours, MapFit masks
// and the FGT measurement.
#include "trace/BreastMR.h"

#include <tbb/combinable.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "filters/Filters.h"
#include "roi/ByteMasks.h"
#include "roi/MaskDistance.h"
#include "roi/RoiStatistics.h"
#include "roi/Thresholds.h"
#include "trace/MapFit.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

void report(const wchar_t* function, const CString& text, bool show) {
  if (show) twk::showNamedError(function, text);
}

int64_t voxelsOf(const DIM3D& d) { return int64_t(d.w) * d.h * d.d; }

// Time point t of the frame as doubles (x fastest, then y, z).
std::vector<double> valuesOf(const FRAME* f, int t) {
  const DIM3D& d = f->dim;
  std::vector<double> v(size_t(voxelsOf(d)));
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      double* line = v.data() + (int64_t(z) * d.h + y) * d.w;
      for (int x = 0; x < d.w; ++x) line[x] = twk::voxelValue(f, x, y, z, t);
    }
  });
  return v;
}

// An ROI's time point (its only one for a 3D ROI) as one byte per voxel.
std::vector<uint8_t> bytesOf(const FRAME* roi, int t) {
  const DIM3D& d = roi->dim;
  const int rt = d.t > 1 ? t : 0;
  std::vector<uint8_t> m(size_t(voxelsOf(d)));
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      uint8_t* line = m.data() + (int64_t(z) * d.h + y) * d.w;
      for (int x = 0; x < d.w; ++x) line[x] = twk::roiBit(roi, x, y, z, rt) ? 1 : 0;
    }
  });
  return m;
}

FRAME* roiOf(const std::vector<uint8_t>& m, const DIM3D& d) { return twk::bytemask::packNonZero(m.data(), d); }

bool sameGrid(const FRAME* a, const FRAME* b) {
  return a && b && a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(k), v.end());
  return v[k];
}

// Every step-th value (enough for percentiles of large volumes).
std::vector<double> sample(const std::vector<double>& v, size_t limit = 2000000) {
  const size_t step = std::max<size_t>(1, v.size() / limit);
  std::vector<double> out;
  out.reserve(v.size() / step + 1);
  for (size_t i = 0; i < v.size(); i += step) out.push_back(v[i]);
  return out;
}

// Gaussian of the given sigmas (voxels) along each axis, zero outside the grid, in place.
void gaussian(std::vector<double>& v, const DIM3D& d, const double sigma[3]) {
  const int n[3] = {d.w, d.h, d.d};
  const int64_t stride[3] = {1, d.w, int64_t(d.w) * d.h};
  for (int axis = 0; axis < 3; ++axis) {
    if (sigma[axis] <= 0 || n[axis] < 2) continue;
    const int r = std::max(1, int(std::ceil(3 * sigma[axis])));
    std::vector<double> k(size_t(2 * r + 1));
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = std::exp(-0.5 * i * i / (sigma[axis] * sigma[axis]));
    for (double& w : k) w /= sum;
    const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
    const int len = n[axis], len1 = n[a1], len2 = n[a2];
    const int64_t step = stride[axis], step1 = stride[a1], step2 = stride[a2];
    tbb::parallel_for(0, len2, [&v, &k, r, len, len1, step, step1, step2](int j2) {
      std::vector<double> line(static_cast<size_t>(len));
      for (int j1 = 0; j1 < len1; ++j1) {
        const int64_t base = int64_t(j1) * step1 + int64_t(j2) * step2;
        for (int i = 0; i < len; ++i) line[size_t(i)] = v[size_t(base + i * step)];
        for (int i = 0; i < len; ++i) {
          double s = 0;
          for (int q = std::max(-r, -i); q <= r && i + q < len; ++q) s += k[size_t(q + r)] * line[size_t(i + q)];
          v[size_t(base + i * step)] = s;
        }
      }
    });
  }
}

// The smooth field of the signal over the weighted voxels: a Gaussian average of sigma mm,
// computed on a grid coarsened to about a quarter sigma per cell and read back trilinearly.
// Where no weight is near, previous (when given) or the weighted mean stands.
std::vector<double> smoothField(const std::vector<double>& signal, const std::vector<uint8_t>& weight, const DIM3D& d,
                                const SPC* spc, double sigmaMm, const std::vector<double>* previous) {
  const double sp[3] = {spc ? spc->x : 1.0, spc ? spc->y : 1.0, spc ? spc->z : 1.0};
  int f[3];
  const int n[3] = {d.w, d.h, d.d};
  int m[3];
  for (int a = 0; a < 3; ++a) {
    f[a] = std::max(1, int(sigmaMm / sp[a] / 4));
    m[a] = (n[a] + f[a] - 1) / f[a];
  }
  const DIM3D cd{m[0], m[1], m[2], 1};
  std::vector<double> num(size_t(voxelsOf(cd)), 0.0), den(num.size(), 0.0);
  double total = 0, count = 0;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const size_t i = size_t((int64_t(z) * d.h + y) * d.w + x);
        if (!weight[i]) continue;
        const size_t c = size_t((int64_t(z / f[2]) * m[1] + y / f[1]) * m[0] + x / f[0]);
        num[c] += signal[i];
        den[c] += 1;
        total += signal[i];
        count += 1;
      }
  const double sigma[3] = {sigmaMm / sp[0] / f[0], sigmaMm / sp[1] / f[1], sigmaMm / sp[2] / f[2]};
  gaussian(num, cd, sigma);
  gaussian(den, cd, sigma);
  const double mean = count > 0 ? total / count : 1.0;
  const double least = 1e-3 * double(f[0]) * f[1] * f[2];
  std::vector<double> coarse(num.size());
  std::vector<uint8_t> known(num.size());
  for (size_t c = 0; c < num.size(); ++c) {
    known[c] = den[c] > least;
    coarse[c] = known[c] ? num[c] / den[c] : mean;
  }
  std::vector<double> field(signal.size());
  tbb::parallel_for(0, d.d, [&](int z) {
    const double cz = std::clamp((z + 0.5) / f[2] - 0.5, 0.0, double(m[2] - 1));
    const int z0 = int(cz), z1 = std::min(z0 + 1, m[2] - 1);
    const double az = cz - z0;
    for (int y = 0; y < d.h; ++y) {
      const double cy = std::clamp((y + 0.5) / f[1] - 0.5, 0.0, double(m[1] - 1));
      const int y0 = int(cy), y1 = std::min(y0 + 1, m[1] - 1);
      const double ay = cy - y0;
      for (int x = 0; x < d.w; ++x) {
        const double cx = std::clamp((x + 0.5) / f[0] - 0.5, 0.0, double(m[0] - 1));
        const int x0 = int(cx), x1 = std::min(x0 + 1, m[0] - 1);
        const double ax = cx - x0;
        const size_t i = size_t((int64_t(z) * d.h + y) * d.w + x);
        auto at = [&](int xx, int yy, int zz) { return size_t((int64_t(zz) * m[1] + yy) * m[0] + xx); };
        const size_t own = at(std::min(x / f[0], m[0] - 1), std::min(y / f[1], m[1] - 1), std::min(z / f[2], m[2] - 1));
        if (!known[own] && previous) {
          field[i] = (*previous)[i];
          continue;
        }
        const double c00 = coarse[at(x0, y0, z0)] * (1 - ax) + coarse[at(x1, y0, z0)] * ax;
        const double c10 = coarse[at(x0, y1, z0)] * (1 - ax) + coarse[at(x1, y1, z0)] * ax;
        const double c01 = coarse[at(x0, y0, z1)] * (1 - ax) + coarse[at(x1, y0, z1)] * ax;
        const double c11 = coarse[at(x0, y1, z1)] * (1 - ax) + coarse[at(x1, y1, z1)] * ax;
        field[i] = (c00 * (1 - ay) + c10 * ay) * (1 - az) + (c01 * (1 - ay) + c11 * ay) * az;
      }
    }
  });
  return field;
}

// The threshold that splits the values of the mask in two by the histogram method (256 bins over
// their range); false for an empty mask or a failed split.
bool twoClassThreshold(const std::vector<double>& v, const std::vector<uint8_t>& mask, int method, double* threshold,
                       bool show) {
  // Undefined values (void, NaN, infinite) have no bin.
  auto counted = [&](size_t i) { return mask[i] && !twk::isUndefinedReal(v[i]); };
  double lo = 1e300, hi = -1e300;
  for (size_t i = 0; i < v.size(); ++i)
    if (counted(i)) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
  if (lo > hi) return false;
  const int bins = 256;
  const double width = hi > lo ? (hi - lo) / bins : 1.0;
  std::vector<uint64_t> histogram(bins, 0);
  for (size_t i = 0; i < v.size(); ++i)
    if (counted(i)) ++histogram[size_t(std::clamp(int((v[i] - lo) / width), 0, bins - 1))];
  // FGT and fat differ widely in amount and signal: the fits get no ratio constraints.
  VA_BIMODALSPLIT record;
  record.constrainMassRatio = 0;
  record.peakRatioLow = 1.0;
  record.peakRatioHigh = 1e6;
  twk::PfHolder<int> cuts(
      VA_SegHist(histogram.data(), bins, method, 2, &record, nullptr, nullptr, nullptr, nullptr, show));
  if (!cuts) return false;
  *threshold = lo + cuts[1] * width;
  return true;
}

// The chest wall on one row (h values from anterior to posterior): from inside the back of the body
// forwards, the first run of dark-to-bright steps (the mean of three voxels in front exceeding the
// three behind by rise), at its largest step; the body's front when there is none; -1 without
// body.
int chestWallOnRow(const double* p, int h, double level, double rise) {
  int front = -1, back = -1;
  for (int y = 0; y < h; ++y)
    if (p[y] > level) {
      if (front < 0) front = y;
      back = y;
    }
  if (front < 0) return -1;
  auto mean = [&](int a, int b) {
    double s = 0;
    for (int y = a; y <= b; ++y) s += p[std::clamp(y, 0, h - 1)];
    return s / (b - a + 1);
  };
  auto stepAt = [&](int y) { return mean(y - 3, y - 1) - mean(y, y + 2); };
  for (int y = back - 3; y > front + 2; --y) {
    if (stepAt(y) <= rise) continue;
    int best = y;
    for (int k = y - 1; k > front + 2 && stepAt(k) > rise; --k)
      if (stepAt(k) > stepAt(best)) best = k;
    return best;
  }
  return front;
}

// The rise of a strong step: a fifth of the median of the values above the level.
double strongRise(const std::vector<double>& values, double level) {
  std::vector<double> inside;
  for (double v : sample(values))
    if (v > level) inside.push_back(v);
  return inside.empty() ? 0.0 : 0.2 * percentile(inside, 50);
}

// The levels of a time point: a tenth of the 99th percentile of its values (every step-th of them
// for large volumes, as sample() takes them) and the rise of a strong step, a fifth of the median
// of those values above the level (strongRise). 8- and 16-bit frames are counted per value, which
// gives the same ranks without the values as doubles.
struct Levels {
  double level = 0, rise = 0;
};

Levels levelsOf(const FRAME* f, int t) {
  Levels out;
  const DIM3D& d = f->dim;
  const size_t n = size_t(voxelsOf(d));
  if (f->type == FRM_INT && (f->bpv == 8 || f->bpv == 16)) {
    const size_t step = std::max<size_t>(1, n / 2000000);
    const size_t bins = f->bpv == 8 ? 256 : 65536;
    tbb::combinable<std::vector<int64_t>> local([bins] { return std::vector<int64_t>(bins, 0); });
    tbb::parallel_for(0, d.d, [&](int z) {
      std::vector<int64_t>& c = local.local();
      if (step == 1) {
        for (int y = 0; y < d.h; ++y) {
          const uint8_t* line = twk::frameLine(f, y, z, t);
          if (f->bpv == 8)
            for (int x = 0; x < d.w; ++x) ++c[line[x]];
          else
            for (int x = 0; x < d.w; ++x) ++c[reinterpret_cast<const uint16_t*>(line)[x]];
        }
        return;
      }
      const size_t plane = size_t(d.w) * size_t(d.h), first = size_t(z) * plane;
      // The sampled voxels of this slice: the multiples of step.
      for (size_t i = (first + step - 1) / step * step; i < first + plane; i += step) {
        const size_t r = i - first;
        const uint8_t* line = twk::frameLine(f, int64_t(r / size_t(d.w)), z, t);
        const size_t x = r % size_t(d.w);
        ++c[f->bpv == 8 ? line[x] : reinterpret_cast<const uint16_t*>(line)[x]];
      }
    });
    std::vector<int64_t> counts(bins, 0);
    local.combine_each([&](const std::vector<int64_t>& c) {
      for (size_t v = 0; v < bins; ++v) counts[v] += c[v];
    });
    // The value of rank k (0-based) among the values from `from` on.
    const auto ranked = [&](int64_t k, size_t from) {
      for (size_t v = from; v < counts.size(); ++v) {
        if (k < counts[v]) return double(v);
        k -= counts[v];
      }
      return 0.0;
    };
    const auto rankOf = [](int64_t count, double p) {
      return std::min(count - 1, int64_t(p / 100.0 * double(count - 1) + 0.5));
    };
    int64_t total = 0;
    for (int64_t c : counts) total += c;
    if (total == 0) return out;
    out.level = 0.1 * ranked(rankOf(total, 99), 0);
    // The values above the level: from the first whole value past it.
    const size_t above = size_t(std::floor(out.level)) + 1;
    int64_t inside = 0;
    for (size_t v = above; v < counts.size(); ++v) inside += counts[v];
    if (inside > 0) out.rise = 0.2 * ranked(rankOf(inside, 50), above);
    return out;
  }
  const std::vector<double> all = valuesOf(f, t);
  out.level = 0.1 * percentile(sample(all), 99);
  out.rise = strongRise(all, out.level);
  return out;
}

// The y where the polyline (sorted along z) crosses row z + 0.5; the nearest end outside it.
double rowCrossing(const std::vector<DPOINT>& yz, double zc) {
  if (yz.empty()) return 0;
  if (zc <= yz.front().y) return yz.front().x;
  if (zc >= yz.back().y) return yz.back().x;
  for (size_t i = 1; i < yz.size(); ++i)
    if (zc <= yz[i].y) {
      const double span = yz[i].y - yz[i - 1].y;
      const double a = span > 1e-12 ? (zc - yz[i - 1].y) / span : 0;
      return yz[i - 1].x + a * (yz[i].x - yz[i - 1].x);
    }
  return yz.back().x;
}

// The chest-wall position y of every sagittal slice x and row z (x fastest) carried by MapFit from
// the seed; empty on failure (reported).
std::vector<double> carryChestWall(const VA_WHOLEBREASTMAPFIT& r, const CVol* vol, const DPOINT3D* points, int n,
                                   const wchar_t* fn, bool show, Levels* levelsOut = nullptr) {
  if (!vol || !vol->frame || !vol->frame->data || !points || n < 2) {
    report(fn, L"Invalid seed", show);
    return {};
  }
  const DIM3D& d = vol->frame->dim;
  if (d.d < 2) {
    report(fn, L"Volume with at least two slices is required", show);
    return {};
  }
  // A radius, step or smoothness beyond the volume's largest side sees nothing more of it, and the
  // carrying's work grows with each (a smoothness of thousands of voxels ran for minutes).
  const int largest = std::max({d.w, d.h, d.d});
  const struct {
    double value;
    const wchar_t* name;
  } sizes[] = {{r.edgeRadius, L"Edge radius"},
               {r.evolutionStep, L"Contour evolution step"},
               {double(r.smoothness), L"Contour smoothness"},
               {r.signatureRadius, L"Signature comparison radius"}};
  for (const auto& size : sizes)
    if (!(size.value <= largest)) {
      report(fn, FmtStr(L"%s %g voxels is more than the volume's %d voxels", size.name, size.value, largest), show);
      return {};
    }
  const int seed = int(std::floor(points[0].x));
  for (int i = 0; i < n; ++i)
    if (int(std::floor(points[i].x)) != seed || seed < 0 || seed >= d.w) {
      report(fn, L"Seed contour must lie in one sagittal slice", show);
      return {};
    }
  // The seed, one point per voxel of its length, in the sagittal frame (u = y, v = z, slice = x).
  std::vector<DPOINT3D> contour;
  for (int i = 0; i + 1 < n; ++i) {
    const double dy = points[i + 1].y - points[i].y, dz = points[i + 1].z - points[i].z;
    const int steps = std::max(1, int(std::ceil(std::hypot(dy, dz))));
    for (int k = 0; k < steps; ++k)
      contour.push_back(DPOINT3D{points[i].y + dy * k / steps, points[i].z + dz * k / steps, seed + 0.5});
  }
  contour.push_back(DPOINT3D{points[n - 1].y, points[n - 1].z, seed + 0.5});
  if (contour.size() < 3) {
    report(fn, L"Invalid seed", show);
    return {};
  }
  // The evolution treats a contour as closed: the open chest-wall line is prolonged beyond both
  // ends, outside the slice, where its agents find no edge and stay, so that the smoothing of the
  // moves neither joins the two ends nor turns their normals.
  const int pad = std::max(3, r.smoothness + 1);
  auto prolong = [&](const DPOINT3D& end, const DPOINT3D& inner, int k) {
    double du = end.x - inner.x, dv = end.y - inner.y;
    const double len = std::hypot(du, dv);
    if (len < 1e-9) du = 0, dv = 1;
    else du /= len, dv /= len;
    // Far enough along the line to leave the slice's rows.
    const double step = std::max(1.0, double(d.d) / pad);
    return DPOINT3D{end.x + du * step * k, end.y + dv * step * k, end.z};
  };
  std::vector<DPOINT3D> padded;
  for (int k = pad; k >= 1; --k) padded.push_back(prolong(contour.front(), contour[1], k + 1));
  padded.insert(padded.end(), contour.begin(), contour.end());
  for (int k = 1; k <= pad; ++k) padded.push_back(prolong(contour.back(), contour[contour.size() - 2], k + 1));
  contour.swap(padded);
  FramePtr sagittal(PR_FrameCreate(FRM_REAL, 64, DIM3D{d.h, d.d, d.w, 1}, false));
  if (!sagittal) return {};
  // Sixteen rows at a time: read along x, written along y into each sagittal line.
  tbb::parallel_for(0, d.d, [&](int z) {
    std::vector<double> rows(16 * size_t(d.w));
    for (int y0 = 0; y0 < d.h; y0 += 16) {
      const int count = std::min(16, d.h - y0);
      for (int k = 0; k < count; ++k)
        for (int x = 0; x < d.w; ++x) rows[size_t(k) * d.w + x] = twk::voxelValue(vol->frame, x, y0 + k, z, 0);
      for (int x = 0; x < d.w; ++x) {
        double* line = reinterpret_cast<double*>(twk::frameLine(sagittal.get(), z, x, 0)) + y0;
        for (int k = 0; k < count; ++k) line[k] = rows[size_t(k) * d.w + x];
      }
    }
  });
  VA_MAPFITAGPARM p;
  p.edgeRadius = r.edgeRadius;
  // Neighbouring sagittal slices are one voxel apart: the chest wall moves little between them, and
  // a search wider than the edge radius would reach the skin.
  p.evolutionStep = std::min(r.evolutionStep, std::max(1.0, r.edgeRadius));
  p.smoothness = r.smoothness;
  p.similarGradient = r.similarGradient;
  p.similarSignature = r.similarSignature;
  p.maxGradient = r.maxGradient;
  p.gradientContourNormal = r.gradientContourNormal;
  // The chest wall's edge turns its direction between the breasts (fat in front of the muscle)
  // and beside them (air in front of it): the direction test would drop the wall there.
  p.similarGradientDirection = 0;
  p.wholeContourSimilarSignature = r.wholeContourSimilarSignature;
  p.ridgeMap = r.ridgeMap;
  p.maxEdge = r.maxEdge;
  p.similarHistogramSignature = r.similarHistogramSignature;
  p.preferDark = r.preferDark;
  SPC sagittalSpc{vol->spc.y, vol->spc.z, vol->spc.x};
  // The chest-wall transition of every row (x, z), as the automatic seed finds it: each step's
  // agents settle on it when it lies within the edge radius, so that MapFit does not wander off
  // onto the skin where a thin breast margin brings it next to the wall. The sagittal frame holds
  // every row's values in a line of its own.
  const Levels levels = levelsOf(vol->frame, 0);
  if (levelsOut) *levelsOut = levels;
  std::vector<int> detected(size_t(d.w) * size_t(d.d), -1);
  tbb::parallel_for(0, d.w, [&](int x) {
    for (int z = 0; z < d.d; ++z) {
      const auto* row = reinterpret_cast<const double*>(twk::frameLine(sagittal.get(), z, x, 0));
      detected[size_t(z) * d.w + size_t(x)] = chestWallOnRow(row, d.h, levels.level, levels.rise);
    }
  });
  const double snap = std::max(2.0, r.edgeRadius);
  auto settle = [&](std::vector<DPOINT3D>& c, int x) {
    for (DPOINT3D& q : c) {
      const int z = int(std::floor(q.y));
      if (z < 0 || z >= d.d) continue;
      const int y = detected[size_t(z) * d.w + size_t(x)];
      if (y >= 0 && std::fabs(y - q.x) <= snap) q.x = y;
    }
  };
  // Carried from the seed's slice to both sides, one gradient per slice, settled on every slice.
  std::vector<std::vector<DPOINT3D>> carried(static_cast<size_t>(d.w));
  settle(contour, seed);
  twk::ProgressGuard progress(L"MapFit", show);
  int* counts = nullptr;
  DPOINT3D** slices = VA_MorphContourMultiAgent(
      &p, sagittal.get(), &sagittalSpc, 0, 0, d.w - 1, contour.data(), int(contour.size()), &counts, show,
      [&](int x, std::vector<DPOINT3D>& c) { settle(c, x); });
  if (!slices) {
    if (!progress.Stopped()) report(fn, L"MapFit failed", show);
    return {};
  }
  for (int x = 0; x < d.w; ++x) carried[size_t(x)].assign(slices[x], slices[x] + counts[x]);
  VA_FreeMorphContours(&slices, &counts, d.w);
  sagittal.reset();
  std::vector<double> wall(size_t(d.w) * size_t(d.d), 0.0);
  for (int x = 0; x < d.w; ++x) {
    std::vector<DPOINT> yz;
    for (const DPOINT3D& q : carried[size_t(x)]) yz.push_back(DPOINT{q.x, q.y});
    std::stable_sort(yz.begin(), yz.end(), [](const DPOINT& a, const DPOINT& b) { return a.y < b.y; });
    for (int z = 0; z < d.d; ++z) wall[size_t(z) * d.w + size_t(x)] = rowCrossing(yz, z + 0.5);
  }
  return wall;
}

// The body (above the record's air level) of time point 0.
std::vector<uint8_t> bodyOf(const CVol* vol, double airThreshold) {
  const FRAME* f = vol->frame;
  const DIM3D& d = f->dim;
  double noise = 0;
  const double level = airThreshold > 0 && VA_VolMeasureNoise(f, VA_NOISE_DIFFERENCE_2D, 0, &noise, false) && noise > 0
                           ? airThreshold * noise
                           : levelsOf(f, 0).level;
  std::vector<uint8_t> body(size_t(voxelsOf(d)));
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      uint8_t* line = body.data() + (int64_t(z) * d.h + y) * d.w;
      for (int x = 0; x < d.w; ++x) line[x] = twk::voxelValue(f, x, y, z, 0) > level;
    }
  });
  return body;
}

void setFrame(FRAME** slot, FRAME* frame) {
  if (slot) *slot = frame;
  else PR_FrameDelete(&frame);
}


}  // namespace

VA_BREASTFGTBATCH VA_BreastFgtBatchDefaults(bool phantom) {
  VA_BREASTFGTBATCH r;
  r.thresholdMethod = 2;
  r.outputMasks = 1;
  r.airThreshold = phantom ? 60 : 20;
  r.correction = 0;
  VA_N3setBasicParms(&r.n3, 2.0);
  r.bical = VA_BICALZF{};
  r.bical.basis = 0;
  r.bical.processingScale = 1.0;
  r.bical.fieldPrecision = 20.0;
  r.bical.maxCorrection = 10.0;
  r.bical.airLevel = 2.0;
  r.bical.lowSignal = phantom ? 0.0 : 5.0;
  r.bical.separation = 0;
  r.bical.adaptiveEdge = 0;
  r.bical.gradientRadius = 3.0;
  r.bical.edgeLevel = 0.0;
  r.bical.gradientInclusion = 0.9;
  r.bical.regionSmoothEps = 0.01;
  r.bical.backgroundTransition = 10.0;
  r.bical.outputReal = 1;
  r.bical.outputField = 0;
  r.bical.outputWorkMask = 0;
  r.bical.allDocuments = 0;
  return r;
}

CString VA_FgtPath(const char16_t* field) {
  std::wstring s;
  for (int i = 0; i < 2048 && field[i]; ++i) s.push_back(wchar_t(field[i]));
  return CString(s.c_str());
}

void VA_SetFgtPath(char16_t* field, const wchar_t* path) {
  std::memset(field, 0, 2048 * sizeof(char16_t));
  for (int i = 0; path && path[i] && i < 2047; ++i) field[i] = char16_t(path[i]);
}

FRAME* VA_BPEbreastFGTseg(double skinPeel, const CVol* vol, const FRAME* wholeBreast, int t, bool show) {
  const wchar_t* fn = L"VA_BPEbreastFGTseg";
  if (!vol || !vol->frame || !vol->frame->data || !wholeBreast || wholeBreast->type != FRM_ROI ||
      !sameGrid(vol->frame, wholeBreast) || t < 0 || t >= vol->frame->dim.t || skinPeel < 0) {
    report(fn, L"Invalid parameters", show);
    return nullptr;
  }
  const DIM3D& d = vol->frame->dim;
  std::vector<uint8_t> mask = bytesOf(wholeBreast, t);
  if (skinPeel > 0 && !twk::maskdist::peelOrGrow(mask.data(), DIM3D{d.w, d.h, d.d, 1}, &vol->spc, true, skinPeel)) return nullptr;
  const std::vector<double> signal = valuesOf(vol->frame, t);
  // Only the breast: the body behind the chest wall holds neither FGT nor fat.
  const double level = 0.1 * percentile(sample(signal), 99), rise = strongRise(signal, level);
  tbb::parallel_for(0, d.d, [&](int z) {
    std::vector<double> row(static_cast<size_t>(d.h));
    for (int x = 0; x < d.w; ++x) {
      for (int y = 0; y < d.h; ++y) row[size_t(y)] = signal[size_t((int64_t(z) * d.h + y) * d.w + x)];
      const int wall = chestWallOnRow(row.data(), d.h, level, rise);
      for (int y = std::max(0, wall); y < d.h; ++y) mask[size_t((int64_t(z) * d.h + y) * d.w + x)] = 0;
    }
  });
  if (std::find(mask.begin(), mask.end(), uint8_t(1)) == mask.end()) {
    report(fn, L"ROI is empty", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"FGT segmentation", show);
  std::vector<uint8_t> weight = mask;
  std::vector<double> field, corrected(signal.size(), 0.0);
  double threshold = 0;
  for (int pass = 0; pass < 2; ++pass) {
    field = smoothField(signal, weight, d, &vol->spc, 15.0, pass ? &field : nullptr);
    for (size_t i = 0; i < signal.size(); ++i) corrected[i] = mask[i] && field[i] > 1e-12 ? signal[i] / field[i] : 0;
    if (!twoClassThreshold(corrected, mask, VA_HISTSEG_OTSU, &threshold, show)) return nullptr;
    // The field again from the fat alone: FGT pulls a mixed average down.
    for (size_t i = 0; i < signal.size(); ++i) weight[i] = mask[i] && corrected[i] >= threshold;
    if (!progress.Step(pass + 1, 2)) return nullptr;
  }
  std::vector<uint8_t> fgt(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) fgt[i] = mask[i] && corrected[i] < threshold;
  return roiOf(fgt, d);
}

namespace {

// VA_BreastsSeparateLR with the body level of time point t given (null: measured).
bool separateLR(int orientation, int t, const FRAME* frame, int* column, bool show, const double* bodyLevel) {
  const wchar_t* fn = L"VA_BreastsSeparateLR";
  if (!frame || !frame->data || !column || t < 0 || t >= frame->dim.t || frame->dim.w < 4) {
    report(fn, L"Invalid parameters", show);
    return false;
  }
  if (orientation != 1) {
    report(fn, L"Axial orientation is required", show);
    return false;
  }
  const DIM3D& d = frame->dim;
  const double level = bodyLevel ? *bodyLevel : levelsOf(frame, t).level;
  std::vector<std::vector<int>> frontOfSlice(static_cast<size_t>(d.d));
  // The anterior body profile: per column, the summed reach of the body's front over the slices.
  std::vector<double> profile(size_t(d.w), 0.0);
  tbb::parallel_for(0, d.d, [&](int z) {
    std::vector<int> front(static_cast<size_t>(d.w), -1);
    int open = d.w;
    for (int y = 0; y < d.h && open > 0; ++y)
      for (int x = 0; x < d.w; ++x)
        if (front[size_t(x)] < 0 && twk::voxelValue(frame, x, y, z, t) > level) {
          front[size_t(x)] = y;
          --open;
        }
    frontOfSlice[size_t(z)].swap(front);
  });
  for (int z = 0; z < d.d; ++z)
    for (int x = 0; x < d.w; ++x)
      if (frontOfSlice[size_t(z)][size_t(x)] >= 0) profile[size_t(x)] += d.h - frontOfSlice[size_t(z)][size_t(x)];
  std::vector<double> smooth(profile.size());
  for (int x = 0; x < d.w; ++x) {
    double s = 0;
    int m = 0;
    for (int k = std::max(0, x - 2); k <= std::min(d.w - 1, x + 2); ++k, ++m) s += profile[size_t(k)];
    smooth[size_t(x)] = s / m;
  }
  const auto right = std::max_element(smooth.begin(), smooth.begin() + d.w / 2);
  const auto left = std::max_element(smooth.begin() + d.w / 2, smooth.end());
  const auto low = std::min_element(right, left + 1);
  const double peak = std::min(*right, *left);
  if (*low >= peak) {
    report(fn, L"The breasts could not be separated", show);
    return false;
  }
  // The middle of the valley floor: a flat sternum gives a run of equal minima.
  const double floor = *low + 0.02 * (peak - *low);
  int a = int(low - smooth.begin()), b = a;
  while (a > int(right - smooth.begin()) && smooth[size_t(a - 1)] <= floor) --a;
  while (b < int(left - smooth.begin()) && smooth[size_t(b + 1)] <= floor) ++b;
  *column = (a + b + 1) / 2;
  return true;
}

}  // namespace

bool VA_BreastsSeparateLR(int orientation, int t, const FRAME* frame, int* column, bool show) {
  return separateLR(orientation, t, frame, column, show, nullptr);
}

bool VA_SagittalAutoSeed_HR(const CVol* vol, int first, int last, int slice, int smoothing, DPOINT3D** points,
                            int* count, bool show) {
  const wchar_t* fn = L"VA_SagittalAutoSeed_HR";
  if (points) *points = nullptr;
  if (count) *count = 0;
  if (!vol || !vol->frame || !vol->frame->data || !points || !count || slice < 0 || slice >= vol->W()) {
    report(fn, L"Invalid parameters", show);
    return false;
  }
  const int h = vol->H(), rows = vol->D();
  first = std::max(0, first);
  last = std::min(rows - 1, last);
  if (first > last) {
    report(fn, L"Invalid parameters", show);
    return false;
  }
  std::vector<double> plane(size_t(h) * size_t(rows));
  for (int z = 0; z < rows; ++z)
    for (int y = 0; y < h; ++y) plane[size_t(z) * h + size_t(y)] = twk::voxelValue(vol->frame, slice, y, z, 0);
  const double level = 0.1 * percentile(plane, 99);
  std::vector<double> inside;
  for (double s : plane)
    if (s > level) inside.push_back(s);
  if (inside.empty()) {
    report(fn, L"No tissue on the slice", show);
    return false;
  }
  const double rise = 0.2 * percentile(inside, 50);
  std::vector<double> wallY;
  std::vector<int> wallZ;
  for (int z = first; z <= last; ++z) {
    const int y = chestWallOnRow(plane.data() + size_t(z) * h, h, level, rise);
    if (y < 0) continue;
    wallY.push_back(y);
    wallZ.push_back(z);
  }
  if (wallY.size() < 2) {
    report(fn, L"No chest wall found on the slice", show);
    return false;
  }
  const int half = std::max(0, smoothing / 2);
  std::vector<double> smoothed(wallY.size());
  for (size_t i = 0; i < wallY.size(); ++i) {
    std::vector<double> window;
    for (size_t k = i >= size_t(half) ? i - size_t(half) : 0; k <= std::min(wallY.size() - 1, i + size_t(half)); ++k)
      window.push_back(wallY[k]);
    smoothed[i] = percentile(window, 50);
  }
  auto* out = static_cast<DPOINT3D*>(pf_malloc(int64_t(wallY.size()) * int64_t(sizeof(DPOINT3D))));
  if (!out) return false;
  for (size_t i = 0; i < wallY.size(); ++i) out[i] = DPOINT3D{slice + 0.5, smoothed[i], wallZ[i] + 0.5};
  *points = out;
  *count = int(wallY.size());
  return true;
}

DPOINT3D* VA_ChestWallSegmentInitialContour(const VA_WHOLEBREASTMAPFIT* record, const FRAME* frame, const SPC* spc,
                                            int slice, DPOINT3D a, DPOINT3D b, int* count, bool show) {
  const wchar_t* fn = L"VA_ChestWallSegmentInitialContour";
  if (count) *count = 0;
  if (!record || !frame || !frame->data || !count || slice < 0 || slice >= frame->dim.w) {
    report(fn, L"Invalid parameters", show);
    return nullptr;
  }
  (void)spc;
  const int h = frame->dim.h, rows = frame->dim.d;
  std::vector<double> plane(size_t(h) * size_t(rows));
  for (int z = 0; z < rows; ++z)
    for (int y = 0; y < h; ++y) plane[size_t(z) * h + size_t(y)] = twk::voxelValue(frame, slice, y, z, 0);
  const double s = std::max(0.5, record->edgeRadius / 2);
  const double sigma[3] = {s, s, 0};
  gaussian(plane, DIM3D{h, rows, 1, 1}, sigma);
  std::vector<double> magnitude(plane.size(), 0.0);
  for (int z = 0; z < rows; ++z)
    for (int y = 0; y < h; ++y) {
      auto at = [&](int yy, int zz) { return plane[size_t(std::clamp(zz, 0, rows - 1)) * h + size_t(std::clamp(yy, 0, h - 1))]; };
      magnitude[size_t(z) * h + size_t(y)] = std::hypot(at(y + 1, z) - at(y - 1, z), at(y, z + 1) - at(y, z - 1)) / 2;
    }
  auto sampleAt = [&](double y, double z) {
    const double fy = std::clamp(y - 0.5, 0.0, double(h - 1)), fz = std::clamp(z - 0.5, 0.0, double(rows - 1));
    const int y0 = int(fy), z0 = int(fz), y1 = std::min(y0 + 1, h - 1), z1 = std::min(z0 + 1, rows - 1);
    const double ay = fy - y0, az = fz - z0;
    auto m = [&](int yy, int zz) { return magnitude[size_t(zz) * h + size_t(yy)]; };
    return (m(y0, z0) * (1 - ay) + m(y1, z0) * ay) * (1 - az) + (m(y0, z1) * (1 - ay) + m(y1, z1) * ay) * az;
  };
  const double dy = b.y - a.y, dz = b.z - a.z, length = std::hypot(dy, dz);
  if (length < 2) {
    report(fn, L"The segment is too short", show);
    return nullptr;
  }
  const int n = int(std::ceil(length)) + 1;
  const double uy = dy / length, uz = dz / length, ny = -uz, nz = uy;
  const int reach = std::max(0, int(std::min(record->evolutionStep, length / 4)));
  const int offsets = 2 * reach + 1;
  // Dynamic programming over the offsets across the segment; the ends stay on the given points.
  std::vector<double> score(size_t(n) * offsets, -1e300);
  std::vector<int> from(score.size(), 0);
  auto allowed = [&](int i, int o) { return std::abs(o - reach) <= std::min(i, n - 1 - i); };
  for (int i = 0; i < n; ++i) {
    const double py = a.y + uy * length * i / (n - 1), pz = a.z + uz * length * i / (n - 1);
    for (int o = 0; o < offsets; ++o) {
      if (!allowed(i, o)) continue;
      const double gain = sampleAt(py + ny * (o - reach), pz + nz * (o - reach));
      if (i == 0) {
        score[size_t(o)] = gain;
        continue;
      }
      for (int q = std::max(0, o - 1); q <= std::min(offsets - 1, o + 1); ++q) {
        const double c = score[size_t(i - 1) * offsets + size_t(q)];
        if (c > -1e299 && c + gain > score[size_t(i) * offsets + size_t(o)]) {
          score[size_t(i) * offsets + size_t(o)] = c + gain;
          from[size_t(i) * offsets + size_t(o)] = q;
        }
      }
    }
  }
  auto* out = static_cast<DPOINT3D*>(pf_malloc(int64_t(n) * int64_t(sizeof(DPOINT3D))));
  if (!out) return nullptr;
  int o = reach;
  for (int i = n - 1; i >= 0; --i) {
    const double py = a.y + uy * length * i / (n - 1), pz = a.z + uz * length * i / (n - 1);
    out[i] = DPOINT3D{slice + 0.5, py + ny * (o - reach), pz + nz * (o - reach)};
    o = from[size_t(i) * offsets + size_t(o)];
  }
  *count = n;
  return out;
}

bool VA_BreastSegmentationMapFit(VA_WHOLEBREASTMAPFIT record, const CVol* vol, const DPOINT3D* points, int n,
                                 FRAME** leftBreast, FRAME** rightBreast, FRAME** leftTissue, FRAME** rightTissue,
                                 bool show) {
  const wchar_t* fn = L"VA_BreastSegmentationMapFit";
  Levels levels;
  const std::vector<double> wall = carryChestWall(record, vol, points, n, fn, show, &levels);
  if (wall.empty()) return false;
  int column = 0;
  if (!separateLR(1, 0, vol->frame, &column, show, &levels.level)) return false;
  const DIM3D& d = vol->frame->dim;
  const std::vector<uint8_t> body = bodyOf(vol, record.airThreshold);
  // Left breast, right breast, left tissue, right tissue: written line by line into their frames.
  FRAME* made[4] = {};
  for (FRAME*& f : made)
    if (!(f = PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true))) {
      for (FRAME*& g : made) PR_FrameDelete(&g);
      return false;
    }
  tbb::parallel_for(0, d.d, [&](int z) {
    std::vector<uint8_t> lines[4];
    for (auto& l : lines) l.resize(size_t(d.w));
    for (int y = 0; y < d.h; ++y) {
      const uint8_t* b = body.data() + (int64_t(z) * d.h + y) * d.w;
      for (int x = 0; x < d.w; ++x) {
        const bool left = x >= column;
        const bool breast = b[x] && y + 0.5 < wall[size_t(z) * d.w + size_t(x)];
        lines[0][size_t(x)] = uint8_t(breast && left);
        lines[1][size_t(x)] = uint8_t(breast && !left);
        lines[2][size_t(x)] = uint8_t(b[x] && left);
        lines[3][size_t(x)] = uint8_t(b[x] && !left);
      }
      for (int k = 0; k < 4; ++k) twk::bytemask::packLine(lines[k].data(), d.w, twk::frameLine(made[k], y, z, 0));
    }
  });
  setFrame(leftBreast, made[0]);
  setFrame(rightBreast, made[1]);
  setFrame(leftTissue, made[2]);
  setFrame(rightTissue, made[3]);
  return true;
}

FRAME* VA_ChestwallSegmentationMapFit(VA_WHOLEBREASTMAPFIT record, const CVol* vol, const DPOINT3D* points, int n,
                                      bool show) {
  const wchar_t* fn = L"VA_ChestwallSegmentationMapFit";
  const std::vector<double> wall = carryChestWall(record, vol, points, n, fn, show);
  if (wall.empty()) return nullptr;
  const DIM3D& d = vol->frame->dim;
  std::vector<uint8_t> mask = bodyOf(vol, record.airThreshold);
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        if (y + 0.5 < wall[size_t(z) * d.w + size_t(x)]) mask[size_t((int64_t(z) * d.h + y) * d.w + x)] = 0;
  });
  return roiOf(mask, d);
}

namespace {

struct FgtSplit {
  std::vector<uint8_t> fgt, fat;
  double voxelCm3 = 0;
};

// The corrected signal of the volume (3D) over the tissue, split inside the breast.
bool splitFgt(const wchar_t* fn, const VA_BREASTFGTBATCH* record, const CVol* vol, const FRAME* breast,
              const FRAME* tissue, FgtSplit* out, bool show) {
  if (!record || !vol || !vol->frame || !vol->frame->data || !vol->IsNonROI3D() || !breast ||
      breast->type != FRM_ROI || !sameGrid(vol->frame, breast) || (tissue && !sameGrid(vol->frame, tissue))) {
    report(fn, L"Invalid parameters", show);
    return false;
  }
  const DIM3D& d = vol->frame->dim;
  const std::vector<uint8_t> inBreast = bytesOf(breast, 0);
  const std::vector<uint8_t> inTissue = tissue ? bytesOf(tissue, 0) : inBreast;
  // Only the tissue takes part in the correction.
  FramePtr masked(PR_FrameCreate(FRM_REAL, 64, DIM3D{d.w, d.h, d.d, 1}, true));
  if (!masked) return false;
  const std::vector<double> signal = valuesOf(vol->frame, 0);
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      auto* line = reinterpret_cast<double*>(twk::frameLine(masked.get(), y, z, 0));
      for (int x = 0; x < d.w; ++x) {
        const size_t i = size_t((int64_t(z) * d.h + y) * d.w + x);
        line[x] = inTissue[i] || inBreast[i] ? signal[i] : 0.0;
      }
    }
  });
  FramePtr corrected;
  if (record->correction == 1) {
    corrected.reset(VA_N3padded(masked.get(), nullptr, &vol->spc, 0, &record->n3, show));
  } else {
    VA_BICALZF bical = record->bical;
    bical.outputReal = 1;
    bical.outputField = bical.outputWorkMask = 0;
    corrected.reset(VA_VolBicalZF(&bical, masked.get(), &vol->spc, 0, show));
  }
  if (!corrected) return false;
  const std::vector<double> c = valuesOf(corrected.get(), 0);
  double threshold = 0;
  if (!twoClassThreshold(c, inBreast, std::clamp(int(record->thresholdMethod), 0, 2), &threshold, show)) {
    report(fn, L"The breast ROI is empty", show);
    return false;
  }
  out->fgt.assign(c.size(), 0);
  out->fat.assign(c.size(), 0);
  for (size_t i = 0; i < c.size(); ++i)
    if (inBreast[i]) (c[i] < threshold ? out->fgt : out->fat)[i] = 1;
  out->voxelCm3 = vol->spc.x * vol->spc.y * vol->spc.z * 0.001;
  return true;
}

void meanStd(const std::vector<double>& v, const std::vector<uint8_t>& m, double* mean, double* sd) {
  double s = 0, s2 = 0, n = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (m[i]) s += v[i], s2 += v[i] * v[i], n += 1;
  *mean = n > 0 ? s / n : 0;
  *sd = n > 1 ? std::sqrt(std::max(0.0, (s2 - s * s / n) / (n - 1))) : 0;
}

int64_t countOf(const std::vector<uint8_t>& m) { return std::count(m.begin(), m.end(), uint8_t(1)); }

}  // namespace

bool VA_ProcessBreastFGT(const wchar_t* caseName, const VA_BREASTFGTBATCH* record, const CVol* vol,
                         const FRAME* const* rois, int numRois, const CVol* const* contrasts, int numContrasts,
                         FRAME** fgt, FRAME** fat, CString* report, bool show) {
  const wchar_t* fn = L"VA_ProcessBreastFGT";
  if (!rois || numRois < 1 || !fgt || !fat || numContrasts < 0 || (numContrasts > 0 && !contrasts)) {
    ::report(fn, L"Invalid parameters", show);
    return false;
  }
  for (int k = 0; k < numContrasts; ++k)
    if (!contrasts[k] || !contrasts[k]->frame || !vol || !sameGrid(contrasts[k]->frame, vol->frame)) {
      ::report(fn, L"Contrasts must match the volume", show);
      return false;
    }
  FgtSplit split;
  if (!splitFgt(fn, record, vol, rois[0], numRois > 1 ? rois[1] : nullptr, &split, show)) return false;
  const double fgtCm3 = double(countOf(split.fgt)) * split.voxelCm3;
  const double fatCm3 = double(countOf(split.fat)) * split.voxelCm3;
  const double total = fgtCm3 + fatCm3;
  if (report) {
    CString text = FmtStr(L"%s\nFGT volume (cm3): %.3f\nFAT volume (cm3): %.3f\nBreast volume (cm3): %.3f\n",
                          caseName ? caseName : L"", fgtCm3, fatCm3, total);
    text += total > 0 ? FmtStr(L"FGT percentage: %.2f\n", 100.0 * fgtCm3 / total) : CString(L"FGT percentage: n/a\n");
    for (int k = 0; k <= numContrasts; ++k) {
      const std::vector<double> v = valuesOf(k == 0 ? vol->frame : contrasts[k - 1]->frame, 0);
      double fm, fs, am, as;
      meanStd(v, split.fgt, &fm, &fs);
      meanStd(v, split.fat, &am, &as);
      text += FmtStr(L"Contrast %d: FGT mean %.3f SD %.3f, FAT mean %.3f SD %.3f\n", k + 1, fm, fs, am, as);
    }
    *report = text;
  }
  *fgt = roiOf(split.fgt, vol->frame->dim);
  *fat = roiOf(split.fat, vol->frame->dim);
  if (!*fgt || !*fat) {
    PR_FrameDelete(fgt);
    PR_FrameDelete(fat);
    return false;
  }
  return true;
}

bool VA_PhantomFGT_Process(const wchar_t* caseTitle, const VA_BREASTFGTBATCH* record, const CVol* vol,
                           const FRAME* roi, const SPC* spc, FILE* log, FRAME** fgt, FRAME** fat, bool show) {
  const wchar_t* fn = L"VA_PhantomFGT_Process";
  FgtSplit split;
  if (!splitFgt(fn, record, vol, roi, nullptr, &split, show)) return false;
  if (spc) split.voxelCm3 = spc->x * spc->y * spc->z * 0.001;
  const double fgtCm3 = double(countOf(split.fgt)) * split.voxelCm3;
  const double fatCm3 = double(countOf(split.fat)) * split.voxelCm3;
  const double total = fgtCm3 + fatCm3;
  if (log) {
    const std::string row =
        twk::formatNarrowArgs("%s\t%.3f\t%.3f\t%.3f\t%.2f\n", CString(caseTitle ? caseTitle : L"").toUtf8().c_str(), fgtCm3,
                         fatCm3, total, total > 0 ? 100.0 * fgtCm3 / total : 0.0);
    if (std::fputs(row.c_str(), log) < 0 || std::fflush(log) != 0) {
      report(fn, L"Unable to write the log", show);
      return false;
    }
  }
  FRAME* a = roiOf(split.fgt, vol->frame->dim);
  FRAME* b = roiOf(split.fat, vol->frame->dim);
  if (!a || !b) {
    PR_FrameDelete(&a);
    PR_FrameDelete(&b);
    return false;
  }
  setFrame(fgt, a);
  setFrame(fat, b);
  return true;
}

bool PR_FindNameNumberInTable(const wchar_t* path, const wchar_t* name, double* number, bool show) {
  const wchar_t* fn = L"PR_FindNameNumberInTable";
  if (!path || !name || !number) {
    report(fn, L"Invalid parameters", show);
    return false;
  }
  std::ifstream in(CString(path).toUtf8(), std::ios::binary);
  if (!in) {
    report(fn, FmtStr(L"Unable to read %s", path), show);
    return false;
  }
  CString wanted(name);
  wanted.MakeUpper();
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value)) continue;
    CString title = CString::fromUtf8(key);
    title.MakeUpper();
    if (title.Compare(wanted) != 0) continue;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) continue;
    *number = v;
    return true;
  }
  report(fn, FmtStr(L"%s is not in the table", name), show);
  return false;
}
