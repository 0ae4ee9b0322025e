/*
 * Segments one kidney from one time point of a signal volume, starting from a seed box. When the
 * bound is automatic, two clipped maximum projections around the seed give a tighter box;
 * otherwise the seed box itself is the bound. The bound is grown into a work box and read, with
 * optional N3 bias correction. Within the bound, voxels are cut at a fraction of their 99th
 * percentile, filled, opened to keep the part that meets the seed, and grown by a rim into the
 * whole kidney. The kidney is then split into cortex, medulla and collecting system by each
 * voxel's local mean relative to the kidney mean. The CVol members only pass their frame and
 * spacing.
 */
#include "renal/KidneyArterial.h"

#include <algorithm>
#include <cmath>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "filters/BiasField.h"
#include "renal/KidneyRecords.h"
#include "renal/RenalGrids.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

using twk::renal::Grid;
using twk::renal::Mask;

namespace {

constexpr const wchar_t* kName = L"VA_SegmentKidneyFromArterialPhase";

// Always returns false, so that every error path can end with return fail(...); the text is shown
// only when show is set.
bool fail(const wchar_t* text, bool show) {
  if (show) twk::showNamedError(kName, text);
  return false;
}

// The voxels a vector-ROI box covers, clipped to the volume.
bool voxelBox(const DRECT3D& b, const DIM3D& dims, RECT3D* out) {
  // The corners may come in either order, so each axis is sorted first.
  const double lo[3] = {std::min(b.x0, b.x1), std::min(b.y0, b.y1), std::min(b.z0, b.z1)};
  const double hi[3] = {std::max(b.x0, b.x1), std::max(b.y0, b.y1), std::max(b.z0, b.z1)};
  int a[3], c[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = int(std::floor(lo[k]));
    // Edges map to the voxels they cover, with at least one voxel per axis. For example, 2.0..5.0
    // gives voxels 2..4; 2.3..2.6 gives floor 2 and ceil 3 - 1 = 2, a single voxel 2; 2.0..2.0
    // gives max(2, 1) = 2.
    c[k] = std::max(a[k], int(std::ceil(hi[k])) - 1);
  }
  *out = RECT3D{a[0], a[1], a[2], c[0], c[1], c[2]};
  // A false result here is what the caller reports as a seed box outside the volume.
  return twk::renal::clipBox(out, dims);
}

// The millimetre margin becomes a voxel radius per axis. The result is not clipped, so every
// caller clips it afterwards.
RECT3D grown(const RECT3D& b, const SPC& spc, double mm) {
  int rx = 0, ry = 0, rz = 0;
  twk::renal::radiiInVoxels(spc, mm, &rx, &ry, &rz);
  return RECT3D{b.x0 - rx, b.y0 - ry, b.z0 - rz, b.x1 + rx, b.y1 + ry, b.z1 + rz};
}

// A mask of the grid of `outer` holding the voxels of `inner`.
Mask boxMask(const RECT3D& outer, const RECT3D& inner) {
  const Grid g = twk::renal::gridOf(outer);
  Mask m(size_t(g.size()), 0);
  // Only the overlap of the two boxes is set, and indices are taken relative to outer's origin.
  for (int z = std::max(inner.z0, outer.z0); z <= std::min(inner.z1, outer.z1); ++z)
    for (int y = std::max(inner.y0, outer.y0); y <= std::min(inner.y1, outer.y1); ++y)
      for (int x = std::max(inner.x0, outer.x0); x <= std::min(inner.x1, outer.x1); ++x)
        m[size_t(g.index(x - outer.x0, y - outer.y0, z - outer.z0))] = 1;
  return m;
}

// The largest component that meets the seed (false when none does).
bool largestTouching(Mask& mask, const Grid& g, const Mask& seed) {
  // The short-circuit keeps the largest component only after at least one touching component is
  // left.
  return twk::renal::keepComponentsTouching(mask, g, seed) && twk::renal::keepLargestComponent(mask, g);
}

// The bound found from the projections around the seed box.
bool autoBound(const VA_KIDNEYSEGFAP& p, const FRAME* frame, const SPC& spc, int t, const RECT3D& seed, RECT3D* bound,
               bool show) {
  // The search box is centred on the seed's middle voxel (integer halves) and spans searchMargin
  // each way. It does not depend on the seed's size.
  const int cx = (seed.x0 + seed.x1) / 2, cy = (seed.y0 + seed.y1) / 2, cz = (seed.z0 + seed.z1) / 2;
  RECT3D search = grown(RECT3D{cx, cy, cz, cx, cy, cz}, spc, p.searchMargin);
  twk::renal::clipBox(&search, frame->dim);
  const Grid g = twk::renal::gridOf(search);
  const std::vector<double> v = twk::renal::readValues(frame, t, search);
  if (v.empty()) return fail(L"Not enough memory", show);
  // The reference is taken within 10 mm of the seed, so a bright structure elsewhere in the search
  // box does not set the level.
  RECT3D around = grown(seed, spc, 10.0);
  twk::renal::clipBox(&around, frame->dim);
  const Mask aroundMask = boxMask(search, around);
  double reference = 0;
  if (!twk::renal::percentile(v, &aroundMask, 99.0, &reference) || !(reference > 0))
    return fail(L"No enhancing tissue is found around the seed", show);
  const double level = p.blanketCoreLow * reference;
  // Each projection is a flat grid of depth 1. The in-plane spacings are kept, so peel and grow
  // act in millimetres.
  const Grid axial{g.w, g.h, 1}, coronal{g.w, g.d, 1};
  const SPC axialSpc{spc.x, spc.y, 1.0}, coronalSpc{spc.x, spc.z, 1.0};
  Mask seedXY(size_t(axial.size()), 0), seedXZ(size_t(coronal.size()), 0);
  // The seed is projected into both planes and clipped to the search box, so indices stay on the
  // projection grids.
  for (int y = std::max(seed.y0, search.y0); y <= std::min(seed.y1, search.y1); ++y)
    for (int x = std::max(seed.x0, search.x0); x <= std::min(seed.x1, search.x1); ++x)
      seedXY[size_t(axial.index(x - search.x0, y - search.y0, 0))] = 1;
  for (int z = std::max(seed.z0, search.z0); z <= std::min(seed.z1, search.z1); ++z)
    for (int x = std::max(seed.x0, search.x0); x <= std::min(seed.x1, search.x1); ++x)
      seedXZ[size_t(coronal.index(x - search.x0, z - search.z0, 0))] = 1;
  // The kidney's silhouette in a projection cut at the level: holes filled, opened by the blanket
  // peel with the largest part that meets the seed kept (the opening parts it from a touching
  // aorta or spleen).
  auto silhouette = [&](Mask& m, const Grid& grid, const SPC& s, const Mask& seedMask) {
    if (!twk::renal::fillHoles(m, grid, show)) return false;
    Mask opened = m;
    if (!twk::renal::peel(opened, grid, s, p.blanketPeel, show)) return false;
    if (!largestTouching(opened, grid, seedMask)) return false;
    if (!twk::renal::grow(opened, grid, s, p.blanketPeel, show)) return false;
    for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(m[i] & opened[i]);
    return twk::renal::countSet(m) > 0;
  };
  // The projection along z gives the kidney's x and y; the projection along y of the columns of
  // that silhouette only (so that a structure beside the kidney does not stretch it) gives z.
  std::vector<double> mipXY(size_t(axial.size()), -1e300);
  // Undefined voxels are skipped. A column with no defined value keeps -1e300.
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const double value = v[size_t(g.index(x, y, z))];
        if (!twk::isUndefinedReal(value)) mipXY[size_t(axial.index(x, y, 0))] = std::max(mipXY[size_t(axial.index(x, y, 0))], value);
      }
  Mask xy(mipXY.size());
  for (size_t i = 0; i < xy.size(); ++i) xy[i] = mipXY[i] >= level ? 1 : 0;
  if (!silhouette(xy, axial, axialSpc, seedXY)) return fail(L"No kidney is found around the seed", show);
  std::vector<double> mipXZ(size_t(coronal.size()), -1e300);
  // Only columns inside the xy silhouette contribute. A structure beside the kidney in x or y
  // therefore cannot lengthen its z extent.
  for (int z = 0; z < g.d; ++z)
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        const double value = v[size_t(g.index(x, y, z))];
        if (!twk::isUndefinedReal(value) && xy[size_t(axial.index(x, y, 0))])
          mipXZ[size_t(coronal.index(x, z, 0))] = std::max(mipXZ[size_t(coronal.index(x, z, 0))], value);
      }
  Mask xz(mipXZ.size());
  for (size_t i = 0; i < xz.size(); ++i) xz[i] = mipXZ[i] >= level ? 1 : 0;
  if (!silhouette(xz, coronal, coronalSpc, seedXZ)) return fail(L"No kidney is found around the seed", show);
  // The box starts inverted so that the min/max passes fill it. Both silhouettes hold at least one
  // voxel (silhouette checks countSet), so every edge is set.
  RECT3D found{g.w, g.h, g.d, -1, -1, -1};
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      if (xy[size_t(axial.index(x, y, 0))]) {
        found.x0 = std::min(found.x0, x), found.x1 = std::max(found.x1, x);
        found.y0 = std::min(found.y0, y), found.y1 = std::max(found.y1, y);
      }
  for (int z = 0; z < g.d; ++z)
    for (int x = 0; x < g.w; ++x)
      if (xz[size_t(coronal.index(x, z, 0))]) found.z0 = std::min(found.z0, z), found.z1 = std::max(found.z1, z);
  // x and y come from the axial silhouette and z from the coronal one. Adding the search origin
  // returns them to volume indices.
  found = RECT3D{found.x0 + search.x0, found.y0 + search.y0, found.z0 + search.z0,
                 found.x1 + search.x0, found.y1 + search.y0, found.z1 + search.z0};
  *bound = grown(found, spc, p.boundMargin);
  twk::renal::clipBox(bound, frame->dim);
  return true;
}

}  // namespace

// A null record is ignored; otherwise every field returns to its default.
void VA_SetDefault_SegmentKidneyFAP(VA_KIDNEYSEGFAP* record) {
  if (record) *record = VA_KIDNEYSEGFAP{};
}

bool VA_SegmentKidneyFromArterialPhase(const VA_KIDNEYSEGFAP* params, const FRAME* volume, const SPC* spc, int t,
                                       bool autoBoundMode, DRECT3D* box, FRAME** whole, FRAME** cortex,
                                       FRAME** medulla, FRAME** collectingSystem, bool show) {
  // A null or wrong-typed volume and any missing output pointer give the same message.
  if (!params || !volume || !volume->data || (volume->type != FRM_INT && volume->type != FRM_REAL) || !box ||
      !whole || !cortex || !medulla || !collectingSystem)
    return fail(L"Signal Intensity volume is required", show);
  if (t < 0 || t >= volume->dim.t) return fail(L"Invalid time index", show);
  const VA_KIDNEYSEGFAP& p = *params;
  // The negated comparisons also reject NaN parameters.
  if (!(p.blanketPeel >= 0) || !(p.wholePeel >= 0) || !(p.featureRadius >= 0) || !(p.biasPrecision > 0))
    return fail(L"Invalid parameters", show);
  // Without spacing, a value-initialised SPC is used.
  const SPC s = spc ? *spc : SPC{};
  RECT3D seed;
  if (!voxelBox(*box, volume->dim, &seed)) return fail(L"The seed box lies outside the volume", show);
  // Whenever a Step returns false, the call ends with false and no message.
  twk::ProgressGuard progress(L"Kidney segmentation", show);
  RECT3D bound = seed;
  // Without automatic bounding, the bound stays the seed box itself.
  if (autoBoundMode && !autoBound(p, volume, s, t, seed, &bound, show)) return false;

  // The work box: the bound grown by the reach of the steps.
  const double reach = std::max({p.blanketPeel, p.wholePeel, p.featureRadius}) + 2.0 * std::max({s.x, s.y, s.z});
  // The work box reaches beyond the bound by the largest radius plus two of the largest spacings,
  // so peel, grow and the feature mean see voxels past the bound's edge. For example, radii 3, 5
  // and 4 mm with spacing 0.8 x 0.8 x 2 mm give 5 + 4 = 9 mm.
  RECT3D work = grown(bound, s, reach);
  twk::renal::clipBox(&work, volume->dim);
  const Grid g = twk::renal::gridOf(work);
  std::vector<double> values;
  // Correction runs only on at least 4 slices of a one-time-point crop. The corrected frame is
  // therefore read whole at time 0.
  if (p.correctNonuniformity && g.d >= 4) {
    const RECT4D crop{work.x0, work.y0, work.z0, work.x1, work.y1, work.z1, t, t};
    FramePtr part(VA_VolCrop(volume, &crop, show));
    if (!part) return false;
    VA_N3PARM n3;
    VA_N3setBasicParms(&n3, 2.0);
    n3.fieldSmoothness = p.biasPrecision;
    FramePtr corrected(VA_N3padded(part.get(), nullptr, &s, 0, &n3, show));
    if (!corrected) return false;
    values = twk::renal::readValues(corrected.get(), 0, twk::renal::wholeBox(corrected->dim));
  } else {
    values = twk::renal::readValues(volume, t, work);
  }
  if (values.empty()) return fail(L"Not enough memory", show);
  if (!progress.Step(1, 5)) return false;

  // Every later threshold and mask is limited to the bound, while the work box only supplies
  // margin.
  const Mask inBound = boxMask(work, bound);
  double reference = 0;
  if (!twk::renal::percentile(values, &inBound, 99.0, &reference) || !(reference > 0))
    return fail(L"No enhancing tissue is found in the bound", show);
  // The blanket: the enhancing core (the cortex) with what it encloses filled in (medulla and
  // pelvis), then opened by the blanket peel with the largest part that meets the seed kept: the
  // opening parts the kidney from a touching aorta or spleen.
  Mask blanket(values.size(), 0);
  for (size_t i = 0; i < blanket.size(); ++i)
    blanket[i] = inBound[i] && !twk::isUndefinedReal(values[i]) && values[i] >= p.blanketCoreLow * reference ? 1 : 0;
  // The AND after filling keeps the blanket inside the bound.
  if (!twk::renal::fillHoles(blanket, g, show)) return false;
  for (size_t i = 0; i < blanket.size(); ++i) blanket[i] = uint8_t(blanket[i] & inBound[i]);
  Mask opened = blanket;
  if (!twk::renal::peel(opened, g, s, p.blanketPeel, show)) return false;
  // The seed is mapped onto the work grid. Only the opened part that meets it survives.
  if (!largestTouching(opened, g, boxMask(work, seed))) return fail(L"No kidney is found at the seed", show);
  if (!twk::renal::grow(opened, g, s, p.blanketPeel, show)) return false;
  // The AND restores the blanket's own edges where the opened, regrown part covers it, dropping
  // what the opening severed.
  for (size_t i = 0; i < blanket.size(); ++i) blanket[i] = uint8_t(blanket[i] & opened[i]);
  if (!progress.Step(2, 5)) return false;

  // The whole kidney: the blanket and its rim.
  Mask kidney = blanket;
  // The rim consists of voxels within wholePeel of the blanket that lie in the bound and reach
  // wholeCoreLow of the reference. The blanket itself is always kept.
  if (!twk::renal::grow(kidney, g, s, p.wholePeel, show)) return false;
  for (size_t i = 0; i < kidney.size(); ++i)
    kidney[i] = blanket[i] || (kidney[i] && inBound[i] && !twk::isUndefinedReal(values[i]) &&
                               values[i] >= p.wholeCoreLow * reference)
                    ? 1
                    : 0;
  if (!twk::renal::fillHoles(kidney, g, show) || !twk::renal::keepLargestComponent(kidney, g))
    return fail(L"No kidney is found at the seed", show);
  if (!progress.Step(3, 5)) return false;

  // The tissues by the feature map.
  double sum = 0;
  int64_t count = 0;
  // The kidney mean uses only defined values. It must be positive, since it divides every feature.
  for (size_t i = 0; i < kidney.size(); ++i)
    if (kidney[i] && !twk::isUndefinedReal(values[i])) sum += values[i], ++count;
  if (count == 0 || !(sum > 0)) return fail(L"No kidney is found at the seed", show);
  const double mean = sum / double(count);
  int rx = 0, ry = 0, rz = 0;
  twk::renal::radiiInVoxels(s, p.featureRadius, &rx, &ry, &rz);
  // Each local value is a box mean over kidney voxels only, with box radii given by featureRadius.
  const std::vector<double> local = twk::renal::maskedBoxMean(values, kidney, g, rx, ry, rz);
  Mask c(kidney.size(), 0), m(kidney.size(), 0), cs(kidney.size(), 0);
  for (size_t i = 0; i < kidney.size(); ++i) {
    if (!kidney[i]) continue;
    // The feature is the local mean as a percentage of the kidney mean. For example, local 120
    // over mean 100 gives 120: that voxel is cortex at a cortex threshold of 110. Cortex is tested
    // first, so a voxel meeting both thresholds counts as cortex.
    const double feature = 100.0 * local[i] / mean;
    if (feature >= p.cortexThreshold) c[i] = 1;
    else if (feature < p.collectingSystemThreshold) cs[i] = 1;
    else m[i] = 1;
  }
  if (!progress.Step(4, 5)) return false;

  // The whole kidney is always returned. An empty tissue class returns null.
  FramePtr outWhole(twk::renal::maskToRoi(kidney, work, volume->dim));
  if (!outWhole) return fail(L"Not enough memory", show);
  FramePtr outCortex, outMedulla, outSystem;
  if (twk::renal::countSet(c) && !(outCortex = FramePtr(twk::renal::maskToRoi(c, work, volume->dim))))
    return fail(L"Not enough memory", show);
  if (twk::renal::countSet(m) && !(outMedulla = FramePtr(twk::renal::maskToRoi(m, work, volume->dim))))
    return fail(L"Not enough memory", show);
  if (twk::renal::countSet(cs) && !(outSystem = FramePtr(twk::renal::maskToRoi(cs, work, volume->dim))))
    return fail(L"Not enough memory", show);
  *whole = outWhole.release();
  *cortex = outCortex.release();
  *medulla = outMedulla.release();
  *collectingSystem = outSystem.release();
  // The bound is returned as voxel edges (last index + 1). Passed back through voxelBox, it
  // selects the same voxels.
  if (autoBoundMode)
    *box = DRECT3D{double(bound.x0), double(bound.y0), double(bound.z0), double(bound.x1 + 1), double(bound.y1 + 1),
                   double(bound.z1 + 1)};
  return true;
}

// Segments within the given box as the bound; the box is not changed.
bool CVol::SegmentKidneyFromArterialPhase_BoundRect(const VA_KIDNEYSEGFAP* params, int t, DRECT3D* box,
                                                    FRAME** whole, FRAME** cortex, FRAME** medulla,
                                                    FRAME** collectingSystem, bool show) const {
  return VA_SegmentKidneyFromArterialPhase(params, frame, &spc, t, false, box, whole, cortex, medulla,
                                           collectingSystem, show);
}

// Finds the bound from the projections around the box and writes it back into the box.
bool CVol::SegmentKidneyFromArterialPhase_AutoBound(const VA_KIDNEYSEGFAP* params, int t, DRECT3D* box,
                                                    FRAME** whole, FRAME** cortex, FRAME** medulla,
                                                    FRAME** collectingSystem, bool show) const {
  return VA_SegmentKidneyFromArterialPhase(params, frame, &spc, t, true, box, whole, cortex, medulla,
                                           collectingSystem, show);
}
