// Adjacent-slice or adjacent-time residuals and the order-0 entropy size of symbols.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "TwkMem.h"
#include "compress/Compression.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

// Returns a new 64-bit real frame of the same dimensions, released from its FramePtr to the
// caller. It returns null for a missing frame or data, a type other than FRM_INT or FRM_REAL, or a
// failed allocation.
FRAME* VA_AdjacentTimeOrSliceResidual(const FRAME* frame) {
  if (!frame || !frame->data || (frame->type != FRM_INT && frame->type != FRM_REAL)) return nullptr;
  const DIM3D dims = frame->dim;
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, dims, false));
  if (!out) return nullptr;
  const bool overTime = dims.t > 1;
  // One line per task: its value minus the same line of the previous slice (or time point).
  tbb::parallel_for(int64_t(0), int64_t(dims.t) * dims.d * dims.h, [&](int64_t i) {
    // Splits the flat task index with y fastest, then z, then t; e.g. with h = 5 and d = 6, i = 37
    // gives y = 2, z = 1, t = 1.
    const int y = int(i % dims.h), z = int(i / dims.h % dims.d), t = int(i / (int64_t(dims.h) * dims.d));
    double* dst = reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, t));
    // With more than one time point the difference runs over time even when d > 1. The first slice
    // or time point is copied unchanged, so summing along the axis gives the input back.
    const bool first = overTime ? t == 0 : z == 0;
    for (int x = 0; x < dims.w; ++x) {
      const double v = twk::voxelValue(frame, x, y, z, t);
      dst[x] = first ? v : v - (overTime ? twk::voxelValue(frame, x, y, z, t - 1) : twk::voxelValue(frame, x, y, z - 1, t));
    }
  });
  return out.release();
}

// Returns the order-0 entropy size in bits, the sum over distinct symbols of -k·log2(k/n), where k
// is the symbol's count. For example {1, 1, 2} gives 2·0.585 + 1.585 ≈ 2.75. A single distinct
// symbol gives 0. Sorting a copy puts equal symbols into runs.
bool PR_EntropyCompSz(const uint32_t* symbols, int64_t count, double* bits) {
  if (!symbols || count < 1 || !bits) return false;
  std::vector<uint32_t> sorted(symbols, symbols + count);
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  const double n = double(count);
  for (int64_t i = 0; i < count;) {
    int64_t j = i;
    while (j < count && sorted[size_t(j)] == sorted[size_t(i)]) ++j;
    const double k = double(j - i);
    total -= k * std::log2(k / n);
    i = j;
  }
  *bits = total;
  return true;
}
