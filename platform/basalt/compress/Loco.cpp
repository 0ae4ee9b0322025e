// The size estimate of a lossless JPEG-LS (LOCO-I) coder: the regular mode with its 365 gradient
// contexts, bias correction and limited-length Golomb-Rice codes, and the run mode with its
// adaptive run lengths and run-interruption contexts, as the standard codes one image of one
// component without restart markers. Only code lengths are summed; no bit stream is written.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "TwkMem.h"
#include "compress/Compression.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr int kJ[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct LocoCoder {
  int maxval, range, qbpp, limit, t1, t2, t3;
  int reset = 64;
  int A[367], B[367], C[367], N[367], Nn[367];
  int runIndex = 0;
  double bits = 0;
  double absError = 0;

  explicit LocoCoder(int maxValue) : maxval(maxValue) {
    range = maxval + 1;
    qbpp = 0;
    while ((1LL << qbpp) < range) ++qbpp;
    const int bpp = std::max(2, qbpp);
    limit = 2 * (bpp + std::max(8, bpp));
    if (maxval >= 128) {
      const int factor = (std::min(maxval, 4095) + 128) / 256;
      t1 = std::clamp(factor * (3 - 2) + 2, 1, maxval);
      t2 = std::clamp(factor * (7 - 3) + 3, t1, maxval);
      t3 = std::clamp(factor * (21 - 4) + 4, t2, maxval);
    } else {
      const int factor = 256 / (maxval + 1);
      t1 = std::clamp(std::max(2, 3 / std::max(factor, 1)), 1, maxval);
      t2 = std::clamp(std::max(3, 7 / std::max(factor, 1)), t1, maxval);
      t3 = std::clamp(std::max(4, 21 / std::max(factor, 1)), t2, maxval);
    }
    const int a0 = std::max(2, (range + 32) / 64);
    for (int q = 0; q < 367; ++q) A[q] = a0, B[q] = 0, C[q] = 0, N[q] = 1, Nn[q] = 0;
  }

  int quantize(int d) const {
    if (d <= -t3) return -4;
    if (d <= -t2) return -3;
    if (d <= -t1) return -2;
    if (d < 0) return -1;
    if (d == 0) return 0;
    if (d < t1) return 1;
    if (d < t2) return 2;
    if (d < t3) return 3;
    return 4;
  }

  int reduce(int e) const {
    if (e < 0) e += range;
    if (e >= (range + 1) / 2) e -= range;
    return e;
  }

  void golomb(int value, int k, int codeLimit) {
    const int high = value >> k;
    bits += high < codeLimit - qbpp - 1 ? high + 1 + k : codeLimit;
  }

  void regular(int ix, int ra, int rb, int rc, int rd) {
    int q = 81 * quantize(rd - rb) + 9 * quantize(rb - rc) + quantize(rc - ra);
    int sign = 1;
    if (q < 0) sign = -1, q = -q;
    int px;
    if (rc >= std::max(ra, rb)) px = std::min(ra, rb);
    else if (rc <= std::min(ra, rb)) px = std::max(ra, rb);
    else px = ra + rb - rc;
    px = std::clamp(px + sign * C[q], 0, maxval);
    absError += std::abs(ix - px);
    int err = reduce(sign * (ix - px));
    int k = 0;
    while ((N[q] << k) < A[q]) ++k;
    int mapped;
    if (k == 0 && 2 * B[q] <= -N[q]) mapped = err >= 0 ? 2 * err + 1 : -2 * (err + 1);
    else mapped = err >= 0 ? 2 * err : -2 * err - 1;
    golomb(mapped, k, limit);
    B[q] += err;
    A[q] += std::abs(err);
    if (N[q] == reset) {
      A[q] >>= 1;
      B[q] = B[q] >= 0 ? B[q] >> 1 : -((1 - B[q]) >> 1);
      N[q] >>= 1;
    }
    ++N[q];
    if (B[q] <= -N[q]) {
      B[q] += N[q];
      if (C[q] > -128) --C[q];
      if (B[q] <= -N[q]) B[q] = -N[q] + 1;
    } else if (B[q] > 0) {
      B[q] -= N[q];
      if (C[q] < 127) ++C[q];
      if (B[q] > 0) B[q] = 0;
    }
  }

  void runLength(int count, bool endOfLine) {
    while (count >= (1 << kJ[runIndex])) {
      bits += 1;
      count -= 1 << kJ[runIndex];
      if (runIndex < 31) ++runIndex;
    }
    if (endOfLine) {
      if (count > 0) bits += 1;
    } else {
      bits += 1 + kJ[runIndex];
    }
  }

  void interruption(int ix, int ra, int rb) {
    const int riType = ra == rb ? 1 : 0;
    const int px = riType ? ra : rb;
    absError += std::abs(ix - px);
    int err = ix - px;
    if (!riType && ra > rb) err = -err;
    err = reduce(err);
    const int q = 365 + riType;
    const int temp = riType ? A[q] + (N[q] >> 1) : A[q];
    int k = 0;
    while ((N[q] << k) < temp) ++k;
    int map = 0;
    if (k == 0 && err > 0 && 2 * Nn[q] < N[q]) map = 1;
    else if (err < 0 && 2 * Nn[q] >= N[q]) map = 1;
    else if (err < 0 && k != 0) map = 1;
    const int mapped = 2 * std::abs(err) - riType - map;
    golomb(mapped, k, limit - kJ[runIndex] - 1);
    if (err < 0) ++Nn[q];
    A[q] += (mapped + 1 - riType) >> 1;
    if (N[q] == reset) {
      A[q] >>= 1;
      N[q] >>= 1;
      Nn[q] >>= 1;
    }
    ++N[q];
    if (runIndex > 0) --runIndex;
  }

  // One image of width x height samples, row after row.
  void image(const std::vector<int>& px, int width, int height) {
    std::vector<int> prevBuf(size_t(width) + 2, 0), currBuf(size_t(width) + 2, 0);
    int* prev = prevBuf.data() + 1;
    int* curr = currBuf.data() + 1;
    for (int y = 0; y < height; ++y) {
      const int* row = px.data() + size_t(y) * width;
      for (int x = 0; x < width; ++x) curr[x] = row[x];
      curr[-1] = prev[0];         // Ra of the first sample is the sample above it
      prev[width] = prev[width - 1];  // Rd of the last sample
      int x = 0;
      while (x < width) {
        const int ra = curr[x - 1], rb = prev[x], rc = prev[x - 1], rd = prev[x + 1];
        if (rd == rb && rb == rc && rc == ra) {
          int count = 0;
          while (x + count < width && curr[x + count] == ra) ++count;
          const bool endOfLine = x + count == width;
          runLength(count, endOfLine);
          x += count;
          if (!endOfLine) {
            interruption(curr[x], curr[x - 1], prev[x]);
            ++x;
          }
        } else {
          regular(curr[x], ra, rb, rc, rd);
          ++x;
        }
      }
      std::swap(prev, curr);
    }
  }
};

}  // namespace

bool VA_Volume_EstimateLOCOI_size(const FRAME* frame, double* averageDifference, double* bits) {
  if (!frame || !frame->data || frame->type != FRM_INT || !bits) return false;
  const DIM3D dims = frame->dim;
  // The sample precision of the frame: its bit depth, or what its largest value needs for 32 bits.
  int maxval = frame->bpv == 8 ? 255 : 65535;
  if (frame->bpv == 32) {
    uint32_t top = 0;
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y) {
        const uint32_t* line = reinterpret_cast<const uint32_t*>(twk::frameLine(frame, y, z, 0));
        for (int x = 0; x < dims.w; ++x) top = std::max(top, line[x]);
      }
    if (top > 0x7fffffffu) return false;
    int precision = 2;
    while (precision < 31 && (uint64_t(1) << precision) <= top) ++precision;
    maxval = int((uint64_t(1) << precision) - 1);
  }
  std::vector<double> sliceBits(size_t(dims.d), 0), sliceError(size_t(dims.d), 0);
  tbb::parallel_for(0, dims.d, [&](int z) {
    std::vector<int> px(size_t(dims.w) * dims.h);
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) px[size_t(y) * dims.w + x] = int(twk::voxelValue(frame, x, y, z, 0));
    LocoCoder coder(maxval);
    coder.image(px, dims.w, dims.h);
    sliceBits[size_t(z)] = coder.bits;
    sliceError[size_t(z)] = coder.absError;
  });
  double total = 0, error = 0;
  for (int z = 0; z < dims.d; ++z) total += sliceBits[size_t(z)], error += sliceError[size_t(z)];
  *bits = total;
  if (averageDifference) *averageDifference = error / (double(dims.w) * dims.h * dims.d);
  return true;
}
