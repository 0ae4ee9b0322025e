/*
 * Measures a nodule's volume by partial-volume weighting, where each selected voxel counts as a
 * fraction between the background and a reference attenuation. measure makes two parallel passes
 * over the selected voxels. The first finds the pure attenuation, which decides between solid and
 * ground glass and so picks the reference. The second sums the fractions, a fraction-weighted
 * centroid, pure and partial voxel counts and the solid component. measureRoi checks the arguments
 * and measures over the whole ROI; VA_VolNod_Basic reports that result, while
 * VA_VolNod_MatchDeltaR measures again inside a sphere around the centroid until the equivalent
 * radius settles, and describe turns a measurement into report and clipboard text.
 */
#include "roi/NoduleVolume.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volops/VoxelLines.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// What one pass over the measured voxels gathers.
struct Sums {
  // fraction is the summed voxel fractions; x, y and z are fraction-weighted index sums whose
  // quotient by fraction is the centroid; solid sums the solid-component fractions.
  double fraction = 0, solid = 0, x = 0, y = 0, z = 0;
  // Counts of voxels whose fraction ended at 1 (pure) or between 0 and 1 (partial).
  int64_t pure = 0, partial = 0;
  // Merges the partial sums of two parallel ranges; every field simply adds.
  void add(const Sums& o) {
    fraction += o.fraction;
    solid += o.solid;
    x += o.x;
    y += o.y;
    z += o.z;
    pure += o.pure;
    partial += o.partial;
  }
};

struct Measurement {
  Sums sums;
  // reference is the attenuation that counts as a full voxel; volume is in mm³ and radius is that
  // of the sphere of equal volume.
  double reference = 0, pureAttenuation = 0, volume = 0, radius = 0;
  bool solidNodule = false;
};

// The measured voxels: inside the ROI (time point 0), inside the region when given, and inside the
// sphere when its radius is positive.
struct Selection {
  const FRAME* roi;
  const FRAME* region;
  DPOINT3D centre;
  double radius;  // mm; 0: no sphere
  SPC spacing;
  // The ROI bit comes first, then the region bit, and only then the distance test, which is
  // skipped without a sphere.
  bool contains(int64_t x, int64_t y, int64_t z) const {
    if (!twk::getBit(twk::frameLine(roi, y, z, 0), x)) return false;
    if (region && !twk::getBit(twk::frameLine(region, y, z, 0), x)) return false;
    if (radius <= 0) return true;
    // The offset is taken in voxel indices from a centre also in indices, then scaled to mm per
    // axis, so anisotropic voxels are measured correctly.
    const double dx = (x - centre.x) * spacing.x, dy = (y - centre.y) * spacing.y, dz = (z - centre.z) * spacing.z;
    return dx * dx + dy * dy + dz * dz <= radius * radius;
  }
};

// Reduces over the defined selected voxels, lines in parallel: visit(acc, x, y, z, v) adds a voxel
// to a partial result, join(a, b) merges two.
template <typename T, typename Visit, typename Join>
T reduceSelected(const FRAME* frame, const Selection& s, Visit visit, Join join) {
  // Each range index covers one (y, z) line, with i = z * h + y, in chunks of at least 16 lines.
  const int64_t h = frame->dim.h;
  return tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, h * frame->dim.d, 16), T{},
      [&](const tbb::blocked_range<int64_t>& r, T acc) {
        // The line buffer is reused for every line of a chunk.
        std::vector<double> line;
        for (int64_t i = r.begin(); i < r.end(); ++i) {
          const int64_t y = i % h, z = i / h;
          twk::lineToDoubles(frame, y, z, 0, line);
          for (int64_t x = 0; x < frame->dim.w; ++x) {
            const double v = line[size_t(x)];
            // v == v fails only for NaN; undefined-real markers are skipped as well.
            if (!twk::isUndefinedReal(v) && v == v && s.contains(x, y, z)) visit(acc, x, y, z, v);
          }
        }
        return acc;
      },
      join);
}

bool measure(const FRAME* frame, const Selection& s, const VA_VOLNODEPARM& p, double voxelVolume, Measurement* m) {
  // Every fraction below is measured from this background.
  const double bg = p.background;
  // The pure attenuation: the brightest purePercent % of the voxels that are at least half
  // ground glass (the faint tail of a blurred border does not dilute it).
  const double half = 0.5 * (bg + p.groundGlass);
  // Each chunk gathers its qualifying values, and the join concatenates them.
  std::vector<double> above = reduceSelected<std::vector<double>>(
      frame, s,
      [&](std::vector<double>& acc, int64_t, int64_t, int64_t, double v) {
        if (v >= half) acc.push_back(v);
      },
      [](std::vector<double> a, const std::vector<double>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
      });
  // Without a voxel at least half ground glass there is nothing to measure.
  if (above.empty()) return false;
  // top = ceil(count * percent / 100), never below 1: 37 voxels at 10 % give ceil(3.7) = 4.
  const size_t top = std::max<size_t>(1, size_t(std::ceil(above.size() * std::clamp(p.purePercent, 0.0, 100.0) / 100.0)));
  // Moves the top largest values into the last positions, in no particular order, which the mean
  // does not need.
  std::nth_element(above.begin(), above.end() - int64_t(top), above.end());
  double pure = 0;
  for (size_t i = above.size() - top; i < above.size(); ++i) pure += above[i];
  m->pureAttenuation = pure / double(top);
  m->solidNodule = m->pureAttenuation >= p.threshold;
  // The reference depends on the nodule type, so the fractions below are taken against solid or
  // ground glass.
  m->reference = m->solidNodule ? p.solid : p.groundGlass;

  m->sums = reduceSelected<Sums>(
      frame, s,
      [&](Sums& acc, int64_t x, int64_t y, int64_t z, double v) {
        // The linear fraction, clamped to [0, 1]: background 0, reference 200 and v = 150 give
        // 0.75.
        double f = std::clamp((v - bg) / (m->reference - bg), 0.0, 1.0);
        // lowClamp drops faint voxels only when there is no sphere; inside a sphere they keep
        // their fraction, and highClamp rounds up in both cases.
        if (f < p.lowClamp && s.radius <= 0) f = 0;
        else if (f > p.highClamp) f = 1;
        // Voxels with a zero fraction add nothing and are counted neither pure nor partial.
        if (f <= 0) return;
        acc.fraction += f;
        acc.x += f * double(x);
        acc.y += f * double(y);
        acc.z += f * double(z);
        (f >= 1 ? acc.pure : acc.partial) += 1;
        // The solid component always measures against the solid attenuation, whatever the nodule
        // type, and only for voxels at or above the threshold.
        if (v >= p.threshold) acc.solid += std::clamp((v - bg) / (p.solid - bg), 0.0, 1.0);
      },
      [](Sums a, const Sums& b) {
        a.add(b);
        return a;
      });
  // No contributing voxel means no measurement.
  if (m->sums.fraction <= 0) return false;
  m->volume = m->sums.fraction * voxelVolume;
  // Radius of the sphere of the same volume, cbrt(3V / 4π): 523.6 mm³ gives 5 mm.
  m->radius = std::cbrt(3.0 * m->volume / (4.0 * kPi));
  return true;
}

bool checkArguments(const wchar_t* name, const FRAME* frame, const DIM3D* dims, const SPC* spacing, const FRAME* roi,
                    const VA_VOLNODEPARM* p, const FRAME* region) {
  // A fitting ROI has data, the ROI type, the volume's w, h and d, and at least one time point.
  auto fits = [&](const FRAME* r) {
    return r && r->data && r->type == FRM_ROI && r->dim.w == frame->dim.w && r->dim.h == frame->dim.h &&
           r->dim.d == frame->dim.d && r->dim.t >= 1;
  };
  // The measured frame must be a single-time-point, non-ROI volume with a valid voxel type; dims,
  // when given, must match it, and every spacing must be positive.
  if (!frame || !frame->data || !spacing || !p || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid ||
      frame->type == FRM_ROI || frame->dim.t != 1 || (dims && (dims->w != frame->dim.w || dims->h != frame->dim.h ||
                                                               dims->d != frame->dim.d)) ||
      !fits(roi) || (region && !fits(region)) || !(spacing->x > 0 && spacing->y > 0 && spacing->z > 0)) {
    twk::showNamedError(name, L"Invalid volume or ROI");
    return false;
  }
  // Both references strictly above the background keep the fraction denominators in measure
  // positive.
  if (!(p->groundGlass > p->background && p->solid > p->background && p->lowClamp <= p->highClamp)) {
    twk::showNamedError(name, L"Nodule attenuations must lie above the background attenuation");
    return false;
  }
  return true;
}

void describe(const Measurement& m, double voxelVolume, CString* report, CString* clipboard) {
  // The solid volume is the summed solid fractions times the voxel volume in mm³.
  const double diameter = 2 * m.radius, solid = m.sums.solid * voxelVolume;
  if (report) {
    *report += FmtStr(L"Nodule type\t%s\n", m.solidNodule ? L"solid" : L"ground glass");
    *report += FmtStr(L"Pure attenuation\t%.1lf\n", m.pureAttenuation);
    *report += FmtStr(L"Volume (mm3)\t%.2lf\n", m.volume);
    *report += FmtStr(L"Equivalent diameter (mm)\t%.2lf\n", diameter);
    *report += FmtStr(L"Solid component (mm3)\t%.2lf\n", solid);
    *report += FmtStr(L"Pure voxels\t%I64d\nPartial voxels\t%I64d\n", m.sums.pure, m.sums.partial);
  }
  // report is appended to, while clipboard is replaced by a header line and one row of values.
  if (clipboard)
    *clipboard = FmtStr(L"Volume (mm3)\tEquivalent diameter (mm)\tSolid component (mm3)\n%.3lf\t%.3lf\t%.3lf\n",
                        m.volume, diameter, solid);
}

// The checks and the measurement over the ROI (and region) that both forms start with.
bool measureRoi(const wchar_t* name, const FRAME* frame, const DIM3D* dims, const SPC* spacing, const FRAME* roi,
                const VA_VOLNODEPARM* parms, const FRAME* region, Measurement* m) {
  if (!checkArguments(name, frame, dims, spacing, roi, parms, region)) return false;
  // Radius 0 means no sphere: the whole ROI, cut to the region when one is given, is measured.
  if (!measure(frame, Selection{roi, region, {}, 0, *spacing}, *parms, spacing->x * spacing->y * spacing->z, m)) {
    twk::showNamedError(name, L"No nodule voxels in the ROI");
    return false;
  }
  return true;
}

}  // namespace

bool VA_VolNod_Basic(const FRAME* frame, const DIM3D* dims, const SPC* spacing, const FRAME* roi,
                     const VA_VOLNODEPARM* parms, const FRAME* region, CString* report, CString* clipboard) {
  Measurement m;
  if (!measureRoi(L"VA_VolNod_Basic", frame, dims, spacing, roi, parms, region, &m)) return false;
  const double voxelVolume = spacing->x * spacing->y * spacing->z;
  // The report is reset here, before describe appends to it.
  if (report) *report = L"Method\tbasic partial volume\n";
  describe(m, voxelVolume, report, clipboard);
  return true;
}

bool VA_VolNod_MatchDeltaR(const FRAME* frame, const DIM3D* dims, const SPC* spacing, const FRAME* roi,
                           const VA_VOLNODEPARM* parms, CString* report, CString* clipboard) {
  Measurement m;
  // This form measures without a region.
  if (!measureRoi(L"VA_VolNod_MatchDeltaR", frame, dims, spacing, roi, parms, nullptr, &m)) return false;
  const double voxelVolume = spacing->x * spacing->y * spacing->z;
  int iterations = 0;
  double sphere = 0;
  // At most 50 passes.
  for (; iterations < 50; ++iterations) {
    // The centre is the previous measurement's fraction-weighted centroid in voxel indices, and
    // its fraction is positive because that measure succeeded.
    const DPOINT3D centre{m.sums.x / m.sums.fraction, m.sums.y / m.sums.fraction, m.sums.z / m.sums.fraction};
    // A negative targetDeltaR counts as 0, so the sphere never shrinks below the equivalent
    // radius.
    sphere = m.radius + std::max(0.0, parms->targetDeltaR);
    Measurement next;
    // When the sphere finds nothing, the last successful measurement is kept.
    if (!measure(frame, Selection{roi, nullptr, centre, sphere, *spacing}, *parms, voxelVolume, &next)) break;
    // Converged once the radius changes by less than 0.01 mm; the converging pass is added to
    // iterations before leaving.
    const double change = std::fabs(next.radius - m.radius);
    m = next;
    if (change < 0.01) {
      ++iterations;
      break;
    }
  }
  if (report) {
    *report = L"Method\tpartial volume, DeltaR matched\n";
    *report += FmtStr(L"Iterations\t%d\nMeasured radius (mm)\t%.2lf\n", iterations, sphere);
  }
  describe(m, voxelVolume, report, clipboard);
  return true;
}
