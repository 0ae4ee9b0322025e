// Whole-volume concentration conversion with a voxel-wise pre-contrast T1.

#include "ConcVolume.h"

#include <tbb/blocked_range.h>
#include <sys/mman.h>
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


bool voidT1(double t1) { return t1 == VOID_VALUE || !(t1 > 0) || std::isinf(t1); }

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
  // The result is written once, in parallel: large pages spare the many first-touch page faults.
  {
    const uintptr_t page = 2u << 20, begin = (reinterpret_cast<uintptr_t>(out->data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(out->data) + size_t(out->lineBytes) * d.h * d.d * d.t) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }

  twk::ProgressGuard progress(L"Concentration using T1 map", show);
  const int64_t lines = int64_t(d.h) * d.d;
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  // One line (y, z) at a time: its T lines read once as doubles into one block, every voxel's curve
  // converted side by side (row by row), the T result lines written straight into the new frame.
  // A voxel whose curve holds voids is converted alone on its defined points; a voxel without a
  // usable T1 is void throughout; outside the ROI 0.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines), [&](const tbb::blocked_range<int64_t>& r) {
    const size_t w = size_t(d.w);
    std::vector<double> in(size_t(d.t) * w), result(size_t(d.t) * w), mapLine(w);
    std::vector<double> defined, conc;
    std::vector<int> where;
    defined.reserve(size_t(d.t));
    where.reserve(size_t(d.t));
    conc.reserve(size_t(d.t));
    VA_CONCSETUP voxel = setup;
    for (int64_t line = r.begin(); line != r.end(); ++line) {
      if (stop.load(std::memory_order_relaxed)) return;
      const int64_t y = line % d.h, z = line / d.h;
      for (int64_t t = 0; t < d.t; ++t) twk::lineToDoubles(volume, y, z, t, in.data() + t * d.w);
      if (needsT1) twk::lineToDoubles(t1map, y, z, 0, mapLine.data());
      VA_SignalToConcentrationBatch(setup, in.data(), d.w, d.w, d.t, needsT1 ? mapLine.data() : nullptr, result.data());
      const uint8_t* bits = roi ? twk::frameLine(roi, y, z, 0) : nullptr;
      for (int64_t x = 0; x < d.w; ++x) {
        if (bits && !twk::getBit(bits, x)) {
          for (int64_t t = 0; t < d.t; ++t) result[size_t(t * d.w + x)] = 0.0;  // outside the ROI: 0
          continue;
        }
        if (needsT1 && voidT1(mapLine[size_t(x)])) {
          for (int64_t t = 0; t < d.t; ++t) result[size_t(t * d.w + x)] = VOID_VALUE;
          continue;
        }
        bool gaps = false;
        for (int64_t t = 0; t < d.t && !gaps; ++t) {
          const double v = in[size_t(t * d.w + x)];
          gaps = v == VOID_VALUE || v != v;
        }
        if (!gaps) continue;
        // The curve's defined points alone make its baseline and its conversion.
        if (needsT1) voxel.t10 = mapLine[size_t(x)];
        defined.clear();
        where.clear();
        for (int64_t t = 0; t < d.t; ++t) {
          const double v = in[size_t(t * d.w + x)];
          if (v == VOID_VALUE || v != v) continue;
          defined.push_back(v);
          where.push_back(int(t));
        }
        conc.resize(defined.size());
        const bool ok = !defined.empty() &&
                        VA_SignalToConcentration(voxel, defined.data(), int64_t(defined.size()), conc.data());
        for (int64_t t = 0; t < d.t; ++t) result[size_t(t * d.w + x)] = VOID_VALUE;
        if (!ok) continue;
        for (size_t k = 0; k < where.size(); ++k) result[size_t(where[k] * d.w + x)] = conc[k];
      }
      // The line's results go out time point by time point (whole lines: no scattered writes).
      for (int64_t t = 0; t < d.t; ++t)
        std::memcpy(twk::frameLine(out.get(), y, z, t), result.data() + t * d.w, size_t(d.w) * sizeof(double));
      const int64_t now = done.fetch_add(1) + 1;
      if (std::this_thread::get_id() == mainThread && !progress.Step(now, lines)) stop = true;
    }
  });
  if (stop || progress.Stopped()) return nullptr;
  return out.release();
}
