// Whole-volume concentration conversion with a voxel-wise pre-contrast T1.

#include "ConcVolume.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ConcConv.h"
#include "TwkMem.h"
#include "TwkTypes.h"
#include "TwkUi.h"
#include "volume/Frame.h"
#include "volops/VoxelLines.h"
#include "volume/VoxelAccess.h"

namespace {

const wchar_t* const kName = L"VA_WholeVolumeConcentrationConversion_WithT1map";

bool sameSize(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

CString sizeText(const FRAME* f) { return FmtStr("%d x %d x %d", f->dim.w, f->dim.h, f->dim.d); }


bool voidT1(double t1) { return twk::isUndefinedReal(t1) || !(t1 > 0); }

}  // namespace

FRAME* VA_WholeVolumeConcentrationConversion_WithT1map(const VA_CONCCONV* record, const FRAME* volume,
                                                        const FRAME* roi, const FRAME* t1map, bool show) {
  auto fail = [&](const CString& why) -> FRAME* {
    if (show) twk::showNamedError(kName, why);
    return nullptr;
  };
  if (!record || !volume || !volume->data || twk::voxelElemOf(volume) == twk::VoxelElem::Invalid)
    return fail(L"Invalid volume");
  if (volume->dim.t < 2) return fail(L"4D volume is required");
  if (roi && (!roi->data || roi->type != FRM_ROI || !sameSize(roi, volume)))
    return fail(L"ROI of the volume's dimensions is required");
  if (t1map && (!t1map->data || twk::voxelElemOf(t1map) == twk::VoxelElem::Invalid))
    return fail(L"Invalid T1 map");
  if (t1map && !sameSize(t1map, volume))
    return fail(L"T1 map of " + sizeText(t1map) + L" does not match the volume of " + sizeText(volume));
  const int method = int(record->method);
  if (method < 0 || method >= VA_NUM_CONC_METHODS) return fail(L"Invalid concentration method");
  const bool needsT1 = VA_ConcRequiresTissueAttrib(method);
  if (needsT1 && !t1map) return fail(L"T1 map is required");
  VA_CONCSETUP setup;
  setup.record = *record;
  setup.record.hct = 0;
  setup.blood = false;
  setup.t10 = -1;  // the record alone; each voxel's T1 is checked where it is read
  const CString problem = VA_ConcConvProblem(setup);
  setup.t10 = 0;
  if (!problem.IsEmpty()) return fail(problem);

  const DIM3D d = volume->dim;
  FramePtr out(PR_FrameCreate(FRM_REAL, 0, d, false));  // every line is written below
  if (!out) return fail(L"Memory allocation failure");

  twk::ProgressGuard progress(L"Concentration using T1 map", show);
  // The work goes in runs of whole lines of one slice, about 2048 voxels: a run is one contiguous
  // block of each time point. A real series (and a real map) is read where it lies and converted
  // straight into the new frame; other voxel kinds are read into a block first.
  const int64_t w = d.w, runLines = std::clamp<int64_t>(2048 / w, 1, d.h), runsPerSlice = (d.h + runLines - 1) / runLines;
  const int64_t timeStride = int64_t(d.h) * d.d * w;  // doubles from one time point to the next
  const bool direct = twk::voxelElemOf(volume) == twk::VoxelElem::F64 && volume->lineBytes == w * 8 &&
                      out->lineBytes == w * 8;
  const bool directMap = needsT1 && twk::voxelElemOf(t1map) == twk::VoxelElem::F64 && t1map->lineBytes == w * 8;
  const int64_t lines = int64_t(d.h) * d.d;
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  // Every voxel's curve is converted side by side with the others of its run; then, voxel by voxel:
  // outside the ROI 0; without a usable T1 void throughout; a curve that holds voids is converted
  // alone on its defined points.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, runsPerSlice * d.d), [&](const tbb::blocked_range<int64_t>& r) {
    const size_t most = size_t(runLines * w);
    std::vector<double> in(direct ? 0 : size_t(d.t) * most), result(direct ? 0 : size_t(d.t) * most);
    std::vector<double> mapRun(needsT1 && !directMap ? most : 0);
    std::vector<uint8_t> undefined(most);
    std::vector<double> defined, conc;
    std::vector<int> where;
    defined.reserve(size_t(d.t));
    where.reserve(size_t(d.t));
    conc.reserve(size_t(d.t));
    VA_CONCSETUP voxel = setup;
    for (int64_t run = r.begin(); run != r.end(); ++run) {
      if (stop.load(std::memory_order_relaxed)) return;
      const int64_t z = run / runsPerSlice, y0 = run % runsPerSlice * runLines;
      const int64_t runHeight = std::min(runLines, int64_t(d.h) - y0), count = runHeight * w;
      const double* signal;
      double* target;
      int64_t stride;
      if (direct) {
        signal = reinterpret_cast<const double*>(twk::frameLine(volume, y0, z, 0));
        target = reinterpret_cast<double*>(twk::frameLine(out.get(), y0, z, 0));
        stride = timeStride;
      } else {
        for (int64_t t = 0; t < d.t; ++t)
          for (int64_t k = 0; k < runHeight; ++k) twk::lineToDoubles(volume, y0 + k, z, t, in.data() + t * count + k * w);
        signal = in.data();
        target = result.data();
        stride = count;
      }
      const double* t10 = nullptr;
      if (needsT1 && directMap) {
        t10 = reinterpret_cast<const double*>(twk::frameLine(t1map, y0, z, 0));
      } else if (needsT1) {
        for (int64_t k = 0; k < runHeight; ++k) twk::lineToDoubles(t1map, y0 + k, z, 0, mapRun.data() + k * w);
        t10 = mapRun.data();
      }
      VA_SignalToConcentrationBatch(setup, signal, stride, count, d.t, t10, target, nullptr, undefined.data());
      for (int64_t q = 0; q < count; ++q) {
        const uint8_t* bits = roi ? twk::frameLine(roi, y0 + q / w, z, 0) : nullptr;
        if (bits && !twk::getBit(bits, q % w)) {
          for (int64_t t = 0; t < d.t; ++t) target[t * stride + q] = 0.0;  // outside the ROI: 0
          continue;
        }
        if (needsT1 && voidT1(t10[q])) {
          for (int64_t t = 0; t < d.t; ++t) target[t * stride + q] = VOID_VALUE;
          continue;
        }
        if (!undefined[size_t(q)]) continue;
        bool gaps = false;
        for (int64_t t = 0; t < d.t && !gaps; ++t) {
          const double v = signal[t * stride + q];
          gaps = twk::isUndefinedReal(v);
        }
        if (!gaps) continue;  // the points without value are void already
        // The curve's defined points alone make its baseline and its conversion.
        if (needsT1) voxel.t10 = t10[q];
        defined.clear();
        where.clear();
        for (int64_t t = 0; t < d.t; ++t) {
          const double v = signal[t * stride + q];
          if (twk::isUndefinedReal(v)) continue;
          defined.push_back(v);
          where.push_back(int(t));
        }
        conc.resize(defined.size());
        const bool ok = !defined.empty() &&
                        VA_SignalToConcentration(voxel, defined.data(), int64_t(defined.size()), conc.data());
        for (int64_t t = 0; t < d.t; ++t) target[t * stride + q] = VOID_VALUE;
        if (!ok) continue;
        for (size_t k = 0; k < where.size(); ++k) target[where[k] * stride + q] = conc[k];
      }
      if (!direct)
        for (int64_t t = 0; t < d.t; ++t)
          for (int64_t k = 0; k < runHeight; ++k)
            std::memcpy(twk::frameLine(out.get(), y0 + k, z, t), result.data() + t * count + k * w, size_t(w) * sizeof(double));
      const int64_t now = done.fetch_add(runHeight) + runHeight;
      if (std::this_thread::get_id() == mainThread && !progress.Step(now, lines)) stop = true;
    }
  });
  if (stop || progress.Stopped()) return nullptr;
  return out.release();
}
