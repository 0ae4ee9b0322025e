/*
 * Combines ROI frames byte by byte over their packed lines, and counts voxels per slice. combine
 * admits two operands only when both are ROIs with the same width, height, depth and line stride,
 * and b has a's time points or just one. eachLine then walks every line of a in parallel and
 * writes op of the matching lines into dst. The multislice test and the per-slice counts scan
 * slices in parallel, using roiLineCount on each line.
 */
#include "roi/RoiSetOps.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <atomic>
#include <functional>

#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->bpv == 1 && f->data; }

bool combine(const FRAME* a, const FRAME* b) {
  // Equal lineBytes lets eachLine apply op at the same byte offsets in both lines; a b with one
  // time point serves every time point of a.
  return isRoi(a) && isRoi(b) && a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d &&
         (b->dim.t == a->dim.t || b->dim.t == 1) && a->lineBytes == b->lineBytes;
}

// dst line = op(a line, b line) over every line of a's size; b's time point follows a's or stays 0.
template <class Op>
void eachLine(FRAME* dst, const FRAME* a, const FRAME* b, Op op) {
  const int64_t h = a->dim.h, d = a->dim.d, lines = int64_t(a->dim.t) * d * h;
  const int64_t bytes = a->lineBytes;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 512), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      // The flat index runs y fastest, then z, then t: with h = 4 and d = 3, i = 17 gives y = 1, z
      // = 1, t = 1.
      const int64_t y = i % h, z = (i / h) % d, t = i / (h * d);
      const uint8_t* la = twk::frameLine(a, y, z, t);
      const uint8_t* lb = twk::frameLine(b, y, z, b->dim.t == 1 ? 0 : t);
      uint8_t* out = twk::frameLine(dst, y, z, t);
      for (int64_t k = 0; k < bytes; ++k) out[k] = op(la[k], lb[k]);
    }
  });
}

}  // namespace

FRAME* VA_RoisOR(const FRAME* a, const FRAME* b) {
  if (!combine(a, b)) return nullptr;
  FRAME* out = PR_FrameCreate(FRM_ROI, 1, a->dim, false);
  if (!out) return nullptr;
  eachLine(out, a, b, [](uint8_t x, uint8_t y) { return uint8_t(x | y); });
  return out;
}

bool VA_RoiOR(FRAME* target, const FRAME* source) {
  if (!combine(target, source)) return false;
  // target is both a and dst; each byte is read by the same iteration that writes it, so no line
  // is read after being changed.
  eachLine(target, target, source, [](uint8_t x, uint8_t y) { return uint8_t(x | y); });
  return true;
}

FRAME* VA_RoisAandNotB(const FRAME* a, const FRAME* b) {
  if (!combine(a, b)) return nullptr;
  FRAME* out = PR_FrameCreate(FRM_ROI, 1, a->dim, false);
  if (!out) return nullptr;
  eachLine(out, a, b, [](uint8_t x, uint8_t y) { return uint8_t(x & ~y); });
  return out;
}

bool VA_RoiIsMultislice(const FRAME* roi, bool* multi) {
  if (!isRoi(roi) || !multi) return false;
  const int64_t d = roi->dim.d, h = roi->dim.h;
  // first holds whichever non-empty slice any thread finds first, not the lowest; a second,
  // different z sets more.
  std::atomic<int64_t> first{-1};
  std::atomic<bool> more{false};
  // A slice holds voxels when any of its lines at any time point does.
  tbb::parallel_for(int64_t(0), d, [&](int64_t z) {
    for (int64_t t = 0; t < roi->dim.t && !more; ++t)
      for (int64_t y = 0; y < h; ++y)
        if (twk::roiLineCount(twk::frameLine(roi, y, z, t), roi->dim.w)) {
          int64_t expected = -1;
          if (!first.compare_exchange_strong(expected, z) && expected != z) more = true;
          // Ends this slice's scan at its first non-empty line; once more is set, other slices
          // stop their time loop early.
          return;
        }
  });
  *multi = more;
  return true;
}

bool VA_RoiSliceNumVox(const FRAME* roi, int t, int64_t* counts) {
  if (!isRoi(roi) || !counts || t < 0 || t >= roi->dim.t) return false;
  const int64_t h = roi->dim.h;
  tbb::parallel_for(int64_t(0), int64_t(roi->dim.d), [&](int64_t z) {
    int64_t n = 0;
    for (int64_t y = 0; y < h; ++y) n += twk::roiLineCount(twk::frameLine(roi, y, z, t), roi->dim.w);
    // Each z writes only its own slot, so the parallel writes never overlap; counts needs depth
    // entries.
    counts[z] = n;
  });
  return true;
}
