/*
 * Runs EdgeWave on a binary operand, and hands signal operands to VA_EdgeWaveSignal at time point
 * 0. For an ROI operand, the first time point is cropped and restricted by the limit box. An
 * untouched clone of it is kept as the bound, and the copy is peeled. The peeled core is labelled
 * into components, chosen by the connected-components mode, and written into a fresh ROI. That ROI
 * is then inflated by peel plus grow and clipped back to the clone.
 */
#include "roi/EdgeWave.h"
#include "roi/EdgeWaveRegions.h"

#include <algorithm>
#include <vector>

#include "BoxHelpers.h"
#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "roi/RunComponents.h"
#include "volume/Frame.h"
#include "volops/VolumeOperations.h"
#include "volume/VolumeBox.h"

namespace {

void report(const CString& text, bool show) {
  if (show) twk::showNamedError(L"VA_EdgeWave", text);
}

// Whether a component's runs meet one of the voxel boxes.
std::vector<uint8_t> componentsInBoxes(const twk::cc::RunLabels& labels, const std::vector<RECT3D>& boxes) {
  // The hit vector is indexed by component label. Each line's runs lie in lineStart[line] up to
  // lineStart[line + 1], and the loops treat the box bounds as inclusive.
  std::vector<uint8_t> hit(size_t(labels.count), 0);
  const int64_t h = labels.dim.h;
  for (const RECT3D& b : boxes)
    for (int z = b.z0; z <= b.z1; ++z)
      for (int y = b.y0; y <= b.y1; ++y) {
        const int64_t line = int64_t(z) * h + y;
        for (int64_t r = labels.lineStart[size_t(line)]; r < labels.lineStart[size_t(line) + 1]; ++r) {
          const twk::cc::Run& run = labels.runs[size_t(r)];
          // Two inclusive x ranges overlap when each one starts no later than the other ends.
          if (run.x1 >= b.x0 && run.x0 <= b.x1) hit[labels.label[size_t(r)]] = 1;
        }
      }
  return hit;
}

}  // namespace

// Only these four fields are set; every other field keeps the struct's default.
VA_EW VA_EdgeWaveBasicParms(double siLow, double siHigh, double peel, double grow) {
  VA_EW r;
  r.siLow = siLow;
  r.siHigh = siHigh;
  r.peel = peel;
  r.grow = grow;
  return r;
}

FRAME* VA_EdgeWave(const VA_EW* record, const FRAME* frame, const SPC* spc, const DRECT3D* seeds, int numSeeds,
                   const RECT3D* limit, double* outValue, bool show) {
  if (!record || !frame || !frame->data) {
    report(L"Invalid parameters", show);
    return nullptr;
  }
  // Signal frames return here, so the mode check and seed handling below apply only to ROI
  // operands.
  if (frame->type != FRM_ROI) return VA_EdgeWaveSignal(record, frame, 0, spc, seeds, numSeeds, limit, show);
  const int mode = record->connectedComponents;
  if (mode < 0 || mode > 2) {
    report(L"Invalid connected components mode", show);
    return nullptr;
  }
  std::vector<RECT3D> boxes;
  // Seeds that PR_DRect3DToRect3D rejects are skipped, so boxes can be shorter than numSeeds.
  for (int i = 0; seeds && i < numSeeds; ++i) {
    RECT3D b;
    if (PR_DRect3DToRect3D(&seeds[i], &b, &frame->dim)) boxes.push_back(b);
  }
  if (mode == 2 && boxes.empty()) {
    report(L"At least one seed is expected", show);
    return nullptr;
  }
  (void)outValue;
  twk::ProgressGuard progress(L"EdgeWave", show);
  // The operand's first time point, inside the box limit.
  FramePtr core(VA_VolCropTimepoint(frame, 0, show));
  if (!core) return nullptr;
  if (limit) {
    VA_VolFillBox(core.get(), 0, limit, false, 0.0);
  }
  // The clone is taken before peeling, so it holds the unpeeled operand that bounds the grow-back.
  FramePtr region(VA_VolClone(core.get()));
  // A distanceUnits value of 1 measures in spacing units; any other value, or a null spc, measures
  // in voxels.
  const SPC* distanceSpc = record->distanceUnits == 1 ? spc : nullptr;
  const bool mode3D = record->mode3D != 0;
  const double peel = std::max(0.0, record->peel), grow = std::max(0.0, record->grow);
  // Negative distances are clamped to 0. A zero peel skips deflation, and a null clone fails the
  // whole call.
  bool ok = region && (peel <= 0 || VA_RoiDeflate(core.get(), distanceSpc, mode3D, false, peel, peel, peel, show));
  twk::cc::RunLabels labels;
  ok = ok && twk::cc::labelRoi(core.get(), 0, 26, !mode3D, false, &labels);
  FramePtr result(ok ? PR_FrameCreate(FRM_ROI, 1, core->dim, true) : nullptr);
  if (result) {
    // Mode 1 keeps every component through this start value; modes 0 and 2 start with none kept.
    std::vector<uint8_t> keep(size_t(labels.count), mode == 1 ? 1 : 0);
    if (mode == 0) {
      // A result of -1, as when the core is empty, keeps nothing, so the result is an empty ROI.
      const int64_t best = twk::cc::largestComponent(labels);
      if (best >= 0) keep[size_t(best)] = 1;
    } else if (mode == 2) {
      keep = componentsInBoxes(labels, boxes);
    }
    twk::cc::writeRuns(labels, result.get(), 0, true, [&](uint32_t c) { return keep[c] != 0; });
    // Grown back by peel + grow, never beyond the operand.
    const double reach = peel + grow;
    if (reach > 0) {
      ok = VA_RoiInflate(result.get(), distanceSpc, mode3D, false, reach, reach, reach, show);
      if (ok) ok = VA_VolCleanMask(result.get(), 0, region.get(), false, 0.0, show);
    }
  }
  return ok ? result.release() : nullptr;
}
