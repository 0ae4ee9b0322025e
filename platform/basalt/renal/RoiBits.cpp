/*
 * Bitwise operations on ROI frames, in place on the first operand, with each line of a frame
 * stored as lineBytes bytes. Complement needs only the first frame. The other operations first
 * check that both frames are ROIs of equal width, height, depth and lineBytes, then combine them
 * byte by byte. Every check comes before any write, so a refused call leaves the first frame as it
 * was.
 */
#include "renal/RoiBits.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "TwkUi.h"

namespace {

// The frame must be of ROI type, have bpv 1 and hold data; a null frame fails too.
bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->bpv == 1 && f->data; }

}  // namespace

bool VA_RoiBitOperation(FRAME* a, const FRAME* b, int operation, bool show) {
  const wchar_t* name = L"VA_RoiBitOperation";
  auto fail = [&](const wchar_t* text) {
    if (show) twk::showNamedError(name, text);
    return false;
  };
  // Complement is handled before the two-operand checks, so b is never read here and may be null.
  if (operation == VA_ROIBIT_COMPLEMENT) {
    if (!isRoi(a)) return fail(L"ROI is required");
    // Whole bytes inverted, then the padding beyond the width cleared again.
    const int64_t lines = int64_t(a->dim.h) * a->dim.d * a->dim.t;
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 256), [&](const tbb::blocked_range<int64_t>& r) {
      for (int64_t l = r.begin(); l != r.end(); ++l) {
        uint8_t* line = a->data + l * a->lineBytes;
        for (int64_t i = 0; i < a->lineBytes; ++i) line[i] = uint8_t(~line[i]);
        int64_t i = a->dim.w / 8;
        // With w 10, i is 1 and w % 8 is 2, so line[1] is masked with 0xC0 to keep its two high
        // bits; the following bytes are zeroed.
        if (a->dim.w % 8 && i < a->lineBytes) line[i++] &= uint8_t(0xFF << (8 - a->dim.w % 8));
        for (; i < a->lineBytes; ++i) line[i] = 0;
      }
    });
    return true;
  }
  if (!isRoi(a) || !isRoi(b)) return fail(L"ROI is required");
  if (a->dim.w != b->dim.w || a->dim.h != b->dim.h || a->dim.d != b->dim.d || a->lineBytes != b->lineBytes)
    return fail(L"ROIs of equal dimensions are expected");
  // A single-time-point b is applied to every time point of a; otherwise b must have a's time
  // points.
  if (b->dim.t != 1 && b->dim.t != a->dim.t) return fail(L"ROIs of equal dimensions are expected");
  if (operation < VA_ROIBIT_UNION || operation > VA_ROIBIT_DIFFERENCE) return fail(L"Invalid operation");
  // Whole lines of bytes: the padding of ROI lines is clear in both, and stays clear.
  const int64_t volumeBytes = a->lineBytes * a->dim.h * a->dim.d;
  const int64_t total = volumeBytes * a->dim.t;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, total, 1 << 16), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i != r.end(); ++i) {
      // For a one-time-point b the index wraps every volumeBytes, so each time point of a reads
      // the same volume of b.
      const uint8_t m = b->data[b->dim.t == 1 ? i % volumeBytes : i];
      uint8_t& v = a->data[i];
      switch (operation) {
        case VA_ROIBIT_UNION: v = uint8_t(v | m); break;
        case VA_ROIBIT_INTERSECTION: v = uint8_t(v & m); break;
        // Only difference can reach the default, because the range check above has already refused
        // every other value.
        default: v = uint8_t(v & ~m); break;
      }
    }
  });
  return true;
}

bool VA_RoisAND(FRAME* a, const FRAME* mask, bool show) {
  return VA_RoiBitOperation(a, mask, VA_ROIBIT_INTERSECTION, show);
}
