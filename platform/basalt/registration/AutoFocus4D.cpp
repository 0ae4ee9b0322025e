// AutoFocus registration of 4D volumes and slice by slice: motion correction of a series onto its
// base time point, a 4D source onto a 3D target, and the in-plane registration of every slice. Each
// registration is the 3D engine's (AfCore: afPrepare, afRegister); the results are resliced by the
// one reslicer of registration (VA_ResliceAffine).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AfCore.h"
#include "AutoFocus.h"
#include "Reslice.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using namespace twk::af;

namespace {

bool fail(const wchar_t* name, const wchar_t* why, bool show) {
  if (show) twk::showNamedError(name, why);
  return false;
}

// Outside the source: 0 in integer and ROI frames, the void value in real ones.
double outsideOf(const FRAME* f) { return f->type == FRM_REAL ? VOID_VALUE : 0.0; }

int64_t timePointBytes(const FRAME* f) { return f->lineBytes * f->dim.h * f->dim.d; }

// Slice z of time point t as a new single-slice frame.
FRAME* sliceOf(const FRAME* f, int t, int z) {
  FramePtr s(PR_FrameCreate(f->type, f->bpv, DIM3D{f->dim.w, f->dim.h, 1, 1}, false));
  if (!s) return nullptr;
  std::memcpy(s->data, twk::frameLine(f, 0, z, t), size_t(f->lineBytes) * f->dim.h);
  return s.release();
}

// Copies a single time point (or single slice) into time point t (at slice z) of out.
void putTimePoint(FRAME* out, int t, const FRAME* one) {
  std::memcpy(twk::frameLine(out, 0, 0, t), one->data, size_t(timePointBytes(one)));
}
void putSlice(FRAME* out, int t, int z, const FRAME* one) {
  std::memcpy(twk::frameLine(out, 0, z, t), one->data, size_t(out->lineBytes) * out->dim.h);
}

// Reslices a one-time-point frame by a millimetre map onto a grid.
FRAME* resliceBy(const AfAffine& map, const FRAME* one, const SPC& srcSpc, const DIM3D& dims, const SPC& tgtSpc,
                 int interpolation, bool show) {
  double m[16];
  afAffineToIndexMatrix(map, srcSpc, tgtSpc, m);
  const DIM3D d{dims.w, dims.h, dims.d, 1};
  return VA_ResliceAffine(m, one, &d, std::clamp(interpolation, 0, 4), outsideOf(one), show);
}

// Translation of the centre (mm) and rotation angles (degrees, R = Rz Ry Rx) of a map.
void motionOf(const AfAffine& m, const double centre[3], double t[3], double r[3]) {
  double q[3];
  m.apply(centre, q);
  for (int k = 0; k < 3; ++k) t[k] = q[k] - centre[k];
  r[1] = -std::asin(std::clamp(m.a[2][0], -1.0, 1.0)) * 180 / M_PI;
  r[0] = std::atan2(m.a[2][1], m.a[2][2]) * 180 / M_PI;
  r[2] = std::atan2(m.a[1][0], m.a[0][0]) * 180 / M_PI;
}

// Whether the target ROI of a slice (none: every slice) reaches it.
bool maskReaches(const FRAME* msk) {
  if (!msk || msk->type != FRM_ROI) return true;
  for (int y = 0; y < msk->dim.h; ++y)
    for (int x = 0; x < msk->dim.w; ++x)
      if (twk::roiBit(msk, x, y, 0, 0)) return true;
  return false;
}

// Whether a pair of single slices holds something to register it by: the target ROI reaches it and
// neither slice is constant or undefined throughout (the brain of a masked head does not reach the
// head's first and last slices, a lesion's ROI only its own slices).
bool sliceHasSignal(const FRAME* src, const SPC* srcSpc, const FRAME* tgt, const SPC* tgtSpc, const FRAME* msk) {
  if (!maskReaches(msk)) return false;
  AfImage s, g;
  return afImageFromFrame(src, 0, srcSpc, &s) && afImageFromFrame(tgt, 0, tgtSpc, &g) && !afConstantImage(s) &&
         !afConstantImage(g);
}

// Registers a pair of single slices from *map. A pair with nothing to register it by (no signal,
// too few target samples, or none the source overlaps) keeps *map: *registered tells which. False
// on failure (reported) or Esc.
bool registerSlice(const wchar_t* name, const VA_AF3D& rec, const FRAME* src, const SPC* srcSpc, const FRAME* tgt,
                   const FRAME* msk, const SPC* tgtSpc, twk::ProgressGuard* guard, int from, int to, AfAffine* map,
                   double* cost, bool show, bool* registered) {
  *registered = false;
  if (!sliceHasSignal(src, srcSpc, tgt, tgtSpc, msk)) return true;
  AfPrepared p;
  if (!afPrepare(name, rec, src, 0, srcSpc, tgt, 0, msk, tgtSpc, &p, show)) return false;
  AfAffine found;
  bool tooLittle = false;
  if (!afRegister(name, rec, p, *map, guard, from, to, &found, cost, show, &tooLittle)) return tooLittle;
  *map = found;
  *registered = true;
  return true;
}

// The refusal of a slice-wise run in which no slice could be registered.
void noSliceRegistered(const wchar_t* name, bool maskReachedAny, bool show) {
  fail(name,
       maskReachedAny
           ? L"No slice can be registered: in every slice the source or the target is constant or holds too few "
             L"defined voxels"
           : L"Target mask is empty",
       show);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FRAME* VA_RegisterAF4Dto3D(const VA_AF3D& record, const wchar_t* folder, const FRAME* source, const SPC* srcSpc,
                           const FRAME* target, const FRAME* mask, const SPC* tgtSpc, bool singleTransform, int baseT,
                           double* finalCost, bool show) {
  const wchar_t* name = L"VA_RegisterAF4Dto3D";
  (void)folder;
  if (!source || !source->data || !target || !target->data || !srcSpc || !tgtSpc) {
    fail(name, L"Invalid volume", show);
    return nullptr;
  }
  if (target->dim.t != 1) {
    fail(name, L"Target volume must be 3D", show);
    return nullptr;
  }
  const int n = source->dim.t;
  baseT = std::clamp(baseT, 0, n - 1);
  twk::ProgressGuard guard(L"AutoFocus registration", show);
  const DIM3D out{target->dim.w, target->dim.h, target->dim.d, n};
  FramePtr result(PR_FrameCreate(source->type, source->bpv, out, source->type == FRM_ROI));
  if (!result) {
    fail(name, L"Not enough memory", show);
    return nullptr;
  }
  double costSum = 0;
  AfAffine shared;
  const int registrations = singleTransform ? 1 : n;
  for (int i = 0; i < registrations; ++i) {
    const int t = singleTransform ? baseT : i;
    AfPrepared p;
    if (!afPrepare(name, record, source, t, srcSpc, target, 0, mask, tgtSpc, &p, show)) return nullptr;
    AfAffine map;
    double cost = 0;
    if (!afRegister(name, record, p, afCentreMap(p.source, p.target), &guard, 100 * i / registrations,
                    100 * (i + 1) / registrations, &map, &cost, show))
      return nullptr;
    costSum += cost;
    if (singleTransform) shared = map;
    if (!singleTransform) {
      FramePtr one(VA_VolCropTimepoint(source, t));
      FramePtr moved(one ? resliceBy(map, one.get(), *srcSpc, out, *tgtSpc, record.interpolation, show) : nullptr);
      if (!moved) return nullptr;
      putTimePoint(result.get(), t, moved.get());
    }
  }
  if (singleTransform) {
    for (int t = 0; t < n; ++t) {
      FramePtr one(VA_VolCropTimepoint(source, t));
      FramePtr moved(one ? resliceBy(shared, one.get(), *srcSpc, out, *tgtSpc, record.interpolation, show) : nullptr);
      if (!moved) return nullptr;
      putTimePoint(result.get(), t, moved.get());
    }
  }
  if (finalCost) *finalCost = costSum / registrations;
  return result.release();
}

// ---------------------------------------------------------------------------------------------

FRAME* VA_RegisterAF4D_EX(const VA_AF4D* record, const wchar_t* layerName, const FRAME* frame, const SPC* spc,
                          const FRAME* mask, int currentT, int* baseT, CString* report, bool show) {
  const wchar_t* name = L"VA_RegisterAF4D_EX";
  if (!record || !frame || !frame->data || !spc) {
    fail(name, L"Invalid volume", show);
    return nullptr;
  }
  if (frame->dim.t < 2) {
    fail(name, L"4D volume is required", show);
    return nullptr;
  }
  if (record->algorithm4D < 0 || record->algorithm4D > 3) {
    fail(name, L"Unknown 4D algorithm", show);
    return nullptr;
  }
  const int n = frame->dim.t;
  const int base = std::clamp(currentT, 0, n - 1);
  const bool serial = record->algorithm4D == 0 || record->algorithm4D == 2;
  const bool forward = record->algorithm4D >= 2;
  const bool mode2D = record->mode2D || frame->dim.d == 1;
  const int slices = mode2D ? frame->dim.d : 1;
  const VA_AF3D& rec = *record;

  // The time points to register, in order of their registration (serial: outwards from the base).
  std::vector<int> order;
  for (int t = base + 1; t < n; ++t) order.push_back(t);
  if (!forward)
    for (int t = base - 1; t >= 0; --t) order.push_back(t);

  twk::ProgressGuard guard(L"AutoFocus motion correction", show);
  FramePtr result(VA_VolClone(frame));  // the base and the time points not registered stay as they are
  if (!result) {
    fail(name, L"Not enough memory", show);
    return nullptr;
  }
  // Per time point and slice: the map base grid mm -> time point mm.
  std::vector<std::vector<AfAffine>> maps(n, std::vector<AfAffine>(slices));
  std::vector<double> costs(n, 0.0);
  const int64_t work = int64_t(order.size()) * slices;
  int64_t done = 0;
  // In slices, one with nothing to register it by keeps its place (the identity step); the run
  // fails only when no slice at all can be registered.
  bool anyRegistered = false, maskReachedAny = false;
  for (int t : order) {
    const int neighbour = !serial ? base : (t > base ? t - 1 : t + 1);
    for (int z = 0; z < slices; ++z, ++done) {
      const int from = int(100 * done / std::max<int64_t>(1, work)), to = int(100 * (done + 1) / std::max<int64_t>(1, work));
      AfAffine step;
      if (mode2D) {
        FramePtr src(sliceOf(frame, t, z)), tgt(sliceOf(frame, neighbour, z));
        FramePtr msk(mask && rec.useTargetRoi ? sliceOf(mask, 0, z) : nullptr);
        if (!src || !tgt) {
          fail(name, L"Not enough memory", show);
          return nullptr;
        }
        maskReachedAny = maskReachedAny || maskReaches(msk.get());
        bool registered = false;
        if (!registerSlice(name, rec, src.get(), spc, tgt.get(), msk.get(), spc, &guard, from, to, &step, &costs[t],
                           show, &registered))
          return nullptr;
        anyRegistered = anyRegistered || registered;
      } else {
        AfPrepared p;
        if (!afPrepare(name, rec, frame, t, spc, frame, neighbour, mask, spc, &p, show)) return nullptr;
        if (!afRegister(name, rec, p, AfAffine(), &guard, from, to, &step, &costs[t], show)) return nullptr;
      }
      // Serial: the neighbour's map followed by this step, polished against the base so that the
      // small errors of the steps do not add up along the series.
      maps[t][z] = serial && neighbour != base ? maps[neighbour][z].then(step) : step;
      if (serial && neighbour != base && rec.power > 0) {
        AfPrepared onBase;
        bool prepared;
        if (mode2D) {
          FramePtr src(sliceOf(frame, t, z)), tgt(sliceOf(frame, base, z));
          FramePtr msk(mask && rec.useTargetRoi ? sliceOf(mask, 0, z) : nullptr);
          // A slice with nothing to compare with the base's keeps its chained map.
          if (src && tgt && !sliceHasSignal(src.get(), spc, tgt.get(), spc, msk.get())) continue;
          prepared = src && tgt && afPrepare(name, rec, src.get(), 0, spc, tgt.get(), 0, msk.get(), spc, &onBase, show);
        } else {
          prepared = afPrepare(name, rec, frame, t, spc, frame, base, mask, spc, &onBase, show);
        }
        if (!prepared) return nullptr;
        afPolishPrepared(rec, onBase, &maps[t][z]);
      }
    }
  }
  if (mode2D && !anyRegistered) {
    noSliceRegistered(name, maskReachedAny, show);
    return nullptr;
  }
  // Reslice every registered time point (or slice) onto the base grid.
  for (int t : order) {
    for (int z = 0; z < slices; ++z) {
      FramePtr one(mode2D ? sliceOf(frame, t, z) : VA_VolCropTimepoint(frame, t));
      const DIM3D dims{frame->dim.w, frame->dim.h, mode2D ? 1 : frame->dim.d, 1};
      FramePtr moved(one ? resliceBy(maps[t][z], one.get(), *spc, dims, *spc, rec.interpolation, show) : nullptr);
      if (!moved) return nullptr;
      if (mode2D) putSlice(result.get(), t, z, moved.get());
      else putTimePoint(result.get(), t, moved.get());
    }
    if (!guard.Poll()) return nullptr;
  }

  if (baseT) *baseT = base;
  if (report) {
    const double centre[3] = {(frame->dim.w - 1) * 0.5 * spc->x, (frame->dim.h - 1) * 0.5 * spc->y,
                              (frame->dim.d - 1) * 0.5 * spc->z};
    // The mask's centroid for the ROI motion.
    double roiCentre[3] = {0, 0, 0};
    bool roi = false;
    if (record->outputRoiMotion && mask && mask->type == FRM_ROI) {
      double sum[3] = {0, 0, 0}, count = 0;
      for (int z = 0; z < mask->dim.d; ++z)
        for (int y = 0; y < mask->dim.h; ++y)
          for (int x = 0; x < mask->dim.w; ++x)
            if (twk::roiBit(mask, x, y, z, 0)) {
              sum[0] += x * spc->x;
              sum[1] += y * spc->y;
              sum[2] += z * spc->z;
              count += 1;
            }
      if (count > 0) {
        roi = true;
        for (int k = 0; k < 3; ++k) roiCentre[k] = sum[k] / count;
      }
    }
    CString text;
    text.Format(L"AutoFocus motion correction of %s\r\nAlgorithm: %s%s\r\nMeasure: %s\r\nBase timepoint: %d\r\n",
                layerName ? layerName : L"", serial ? L"Serial" : L"Radial", forward ? L" Forward" : L"",
                VA_GetRegMeasureName(rec.measure), base + 1);
    text += L"Timepoint\tSlice\tdX mm\tdY mm\tdZ mm\tRotX deg\tRotY deg\tRotZ deg\tMeasure";
    if (roi) text += L"\tROI dX mm\tROI dY mm\tROI dZ mm";
    text += L"\r\n";
    for (int t = 0; t < n; ++t) {
      for (int z = 0; z < slices; ++z) {
        double tr[3], r[3];
        motionOf(maps[t][z], centre, tr, r);
        CString line;
        line.Format(L"%d\t%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.6g", t + 1, mode2D ? z + 1 : 0, tr[0], tr[1], tr[2],
                    r[0], r[1], r[2], costs[t]);
        text += line;
        if (roi) {
          double q[3];
          maps[t][z].apply(roiCentre, q);
          line.Format(L"\t%.3f\t%.3f\t%.3f", q[0] - roiCentre[0], q[1] - roiCentre[1], q[2] - roiCentre[2]);
          text += line;
        }
        text += L"\r\n";
        if (record->saveTimepointTransform) {
          double m[16];
          afAffineToIndexMatrix(maps[t][z], *spc, *spc, m);
          for (int row = 0; row < 3; ++row) {
            line.Format(L"\t%.9g %.9g %.9g %.9g\r\n", m[row * 4], m[row * 4 + 1], m[row * 4 + 2], m[row * 4 + 3]);
            text += line;
          }
        }
      }
    }
    *report = text;
  }
  return result.release();
}

// ---------------------------------------------------------------------------------------------

bool VA_RegisterSliceBySliceAllowed(const DIM3D* srcDims, const SPC* srcSpc, const DIM3D* tgtDims, const SPC* tgtSpc,
                                    bool show) {
  const bool ok = srcDims && srcSpc && tgtDims && tgtSpc && srcDims->d == tgtDims->d && tgtSpc->z > 0 &&
                  std::fabs(srcSpc->z - tgtSpc->z) <= 0.01 * tgtSpc->z;
  if (!ok)
    fail(L"VA_RegisterSliceBySliceAllowed",
         L"Slice-by-slice registration requires the same number of slices and slice spacing", show);
  return ok;
}

FRAME* VA_RegisterAF3Dto3D_SliceBySlice(const VA_AF3D& record, int t, const FRAME* source, const SPC* srcSpc,
                                        const FRAME* target, const FRAME* mask, const SPC* tgtSpc, bool show) {
  const wchar_t* name = L"VA_RegisterAF3Dto3D_SliceBySlice";
  if (!source || !source->data || !target || !target->data || !srcSpc || !tgtSpc) {
    fail(name, L"Invalid volume", show);
    return nullptr;
  }
  if (!VA_RegisterSliceBySliceAllowed(&source->dim, srcSpc, &target->dim, tgtSpc, show)) return nullptr;
  if (t >= source->dim.t) {
    fail(name, L"Invalid time point", show);
    return nullptr;
  }
  const int n = source->dim.t, depth = target->dim.d;
  const DIM3D out{target->dim.w, target->dim.h, depth, n};
  FramePtr result(PR_FrameCreate(source->type, source->bpv, out, source->type == FRM_ROI));
  if (!result) {
    fail(name, L"Not enough memory", show);
    return nullptr;
  }
  twk::ProgressGuard guard(L"Slice-by-slice registration", show);
  const DIM3D sliceDims{target->dim.w, target->dim.h, 1, 1};
  const int registrations = t >= 0 ? 1 : n;
  // A slice with nothing to register it by keeps the place the registration starts from, the
  // slices' centres together, and the run goes on; it fails only when no slice at all can be
  // registered.
  bool anyRegistered = false, maskReachedAny = false;
  for (int z = 0; z < depth; ++z) {
    FramePtr tgt(sliceOf(target, 0, z));
    FramePtr msk(mask && record.useTargetRoi ? sliceOf(mask, 0, z) : nullptr);
    maskReachedAny = maskReachedAny || maskReaches(msk.get());
    AfAffine shared;
    for (int k = 0; k < n; ++k) {
      const int from = 100 * (z * n + k) / (depth * n), to = 100 * (z * n + k + 1) / (depth * n);
      AfAffine map = shared;
      if (k < registrations) {
        FramePtr src(sliceOf(source, t >= 0 ? t : k, z));
        if (!src || !tgt) {
          fail(name, L"Not enough memory", show);
          return nullptr;
        }
        AfImage s, g;
        if (!afImageFromFrame(src.get(), 0, srcSpc, &s) || !afImageFromFrame(tgt.get(), 0, tgtSpc, &g)) {
          fail(name, L"Invalid volume", show);
          return nullptr;
        }
        map = afCentreMap(s, g);
        bool registered = false;
        if (!registerSlice(name, record, src.get(), srcSpc, tgt.get(), msk.get(), tgtSpc, &guard, from, to, &map,
                           nullptr, show, &registered))
          return nullptr;
        anyRegistered = anyRegistered || registered;
        shared = map;
      }
      FramePtr one(sliceOf(source, k, z));
      FramePtr moved(one ? resliceBy(map, one.get(), *srcSpc, sliceDims, *tgtSpc, record.interpolation, show) : nullptr);
      if (!moved) return nullptr;
      putSlice(result.get(), k, z, moved.get());
    }
  }
  if (!anyRegistered) {
    noSliceRegistered(name, maskReachedAny, show);
    return nullptr;
  }
  return result.release();
}
