// The size estimate of a lossless JPEG-LS (LOCO-I) coder: the regular mode with its 365 gradient
// contexts, bias correction and limited-length Golomb-Rice codes, and the run mode with its
// adaptive run lengths and run-interruption contexts, as the standard codes one image of one
// component without restart markers. Only code lengths are summed; no bit stream is written.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "TwkMem.h"
#include "compress/Compression.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr int kJ[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The coder's thresholds for a sample precision (maxval up to 2^31 - 1).
struct LocoThresholds {
  int64_t maxval, range;
  int qbpp, limit, t1, t2, t3;

  explicit LocoThresholds(int64_t maxValue) : maxval(maxValue) {
    range = maxval + 1;
    qbpp = 0;
    while ((int64_t(1) << qbpp) < range) ++qbpp;
    const int bpp = std::max(2, qbpp);
    limit = 2 * (bpp + std::max(8, bpp));
    const int top = int(std::min<int64_t>(maxval, 65535));
    if (maxval >= 128) {
      const int factor = (std::min(top, 4095) + 128) / 256;
      t1 = std::clamp(factor * (3 - 2) + 2, 1, top);
      t2 = std::clamp(factor * (7 - 3) + 3, t1, top);
      t3 = std::clamp(factor * (21 - 4) + 4, t2, top);
    } else {
      const int factor = 256 / (top + 1);
      t1 = std::clamp(std::max(2, 3 / std::max(factor, 1)), 1, top);
      t2 = std::clamp(std::max(3, 7 / std::max(factor, 1)), t1, top);
      t3 = std::clamp(std::max(4, 21 / std::max(factor, 1)), t2, top);
    }
  }

  template <class S>
  int quantize(S d) const {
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
};

// The quantised gradient of every difference -maxval..maxval, for precisions up to 16 bits (the
// branches of quantize mispredict on noisy images; one table read does not).
struct GradientTable {
  std::vector<int8_t> values;
  int offset = 0;

  explicit GradientTable(const LocoThresholds& t) {
    if (t.maxval > 65535) return;
    offset = int(t.maxval);
    values.resize(size_t(2 * t.maxval + 1));
    for (int d = -offset; d <= offset; ++d) values[size_t(d + offset)] = int8_t(t.quantize(d));
  }
};

// The smallest k with n << k >= a (n >= 1): a and n << (bit_width(a) - bit_width(n)) share their
// highest bit, so that shift or one more is the answer (0 when a does not exceed n).
inline int golombParameter(int n, int64_t a) {
  const int k = std::max(0, int(std::bit_width(uint64_t(a))) - int(std::bit_width(unsigned(n))));
  return k + int((int64_t(n) << k) < a);
}

// The error mapped to a non-negative code value: 0, -1, 1, -2, ... give 0, 1, 2, 3, ...
template <class S>
inline S mapError(S e) {
  using U = std::make_unsigned_t<S>;
  return S(U(e) << 1) ^ (e >> (8 * sizeof(S) - 1));
}

// The state of one context. A sums absolute errors: 64 of them overflow 32 bits at 32-bit precision.
struct LocoContext {
  int64_t A;
  int B, C, N, Nn;
};

// The coder over samples held as S: int up to 16 bits, int64_t above (sums and doubled errors of
// 31-bit samples do not fit an int). kTable: the gradients are quantised by the table.
template <class S, bool kTable>
struct LocoCoder {
  const LocoThresholds& t;
  const int8_t* gradient;  // the table's entry of difference 0 (kTable)
  int reset = 64;
  LocoContext ctx[367];
  int runIndex = 0;
  int64_t bits = 0;
  int64_t absError = 0;

  LocoCoder(const LocoThresholds& thresholds, const GradientTable& table)
      : t(thresholds), gradient(kTable ? table.values.data() + table.offset : nullptr) {
    const int64_t a0 = std::max<int64_t>(2, (t.range + 32) / 64);
    for (LocoContext& c : ctx) c = LocoContext{a0, 0, 0, 1, 0};
  }

  int quantize(S d) const {
    if constexpr (kTable) return gradient[d];
    else return t.quantize(d);
  }

  S reduce(S e) const {
    if (e < 0) e += S(t.range);
    if (e >= S((t.range + 1) / 2)) e -= S(t.range);
    return e;
  }

  void golomb(S value, int k, int codeLimit) {
    const S high = value >> k;
    const int full = codeLimit - t.qbpp - 1;
    bits += high < full ? int64_t(high) + 1 + k : codeLimit;
  }

  void regular(S ix, S ra, S rb, S rc, S rd) {
    // Written as selects rather than branches: on noisy images every one of them is a coin toss.
    const int signed_q = 81 * quantize(rd - rb) + 9 * quantize(rb - rc) + quantize(rc - ra);
    const int negative = signed_q >> 31;  // 0 or -1
    const int q = (signed_q ^ negative) - negative;
    LocoContext& c = ctx[q];
    const S low = std::min(ra, rb), high = std::max(ra, rb);
    S px = ra + rb - rc;
    px = rc >= high ? low : px;
    px = rc <= low ? high : px;
    px = std::clamp<S>(px + ((c.C ^ negative) - negative), 0, S(t.maxval));
    absError += std::abs(ix - px);
    const S err = reduce(((ix - px) ^ S(negative)) - S(negative));
    const int k = golombParameter(c.N, c.A);
    // With k = 0 and a negative bias the mapping is that of -err - 1 (= ~err).
    const S flip = -S(k == 0 && 2 * c.B <= -c.N);
    golomb(mapError<S>(err ^ flip), k, t.limit);
    c.B += int(err);
    c.A += std::abs(err);
    if (c.N == reset) {
      c.A >>= 1;
      c.B = c.B >= 0 ? c.B >> 1 : -((1 - c.B) >> 1);
      c.N >>= 1;
    }
    ++c.N;
    if (c.B <= -c.N) {
      c.B += c.N;
      if (c.C > -128) --c.C;
      if (c.B <= -c.N) c.B = -c.N + 1;
    } else if (c.B > 0) {
      c.B -= c.N;
      if (c.C < 127) ++c.C;
      if (c.B > 0) c.B = 0;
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

  void interruption(S ix, S ra, S rb) {
    const int riType = ra == rb ? 1 : 0;
    const S px = riType ? ra : rb;
    absError += std::abs(ix - px);
    S err = ix - px;
    if (!riType && ra > rb) err = -err;
    err = reduce(err);
    LocoContext& c = ctx[365 + riType];
    const int64_t temp = riType ? c.A + (c.N >> 1) : c.A;
    const int k = golombParameter(c.N, temp);
    int map = 0;
    if (k == 0 && err > 0 && 2 * c.Nn < c.N) map = 1;
    else if (err < 0 && 2 * c.Nn >= c.N) map = 1;
    else if (err < 0 && k != 0) map = 1;
    const S mapped = 2 * std::abs(err) - riType - map;
    golomb(mapped, k, t.limit - kJ[runIndex] - 1);
    if (err < 0) ++c.Nn;
    c.A += (mapped + 1 - riType) >> 1;
    if (c.N == reset) {
      c.A >>= 1;
      c.N >>= 1;
      c.Nn >>= 1;
    }
    ++c.N;
    if (runIndex > 0) --runIndex;
  }

  // One image of width x height samples, its rows read in turn by row(y, out).
  template <class ReadRow>
  void image(int width, int height, ReadRow row) {
    std::vector<S> prevBuf(size_t(width) + 2, 0), currBuf(size_t(width) + 2, 0);
    S* prev = prevBuf.data() + 1;
    S* curr = currBuf.data() + 1;
    for (int y = 0; y < height; ++y) {
      row(y, curr);
      curr[-1] = prev[0];             // Ra of the first sample is the sample above it
      prev[width] = prev[width - 1];  // Rd of the last sample
      int x = 0;
      while (x < width) {
        const S ra = curr[x - 1], rb = prev[x], rc = prev[x - 1], rd = prev[x + 1];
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

// Code length and absolute prediction error of slice z of the first time point, its lines read
// straight from the frame's voxels of type T into samples of type S.
template <class T, class S, bool kTable>
void codeSlice(const FRAME* frame, int z, const LocoThresholds& thresholds, const GradientTable& table, int64_t* bits,
               int64_t* error) {
  const int w = frame->dim.w;
  LocoCoder<S, kTable> coder(thresholds, table);
  coder.image(w, frame->dim.h, [&](int y, S* out) {
    const T* line = reinterpret_cast<const T*>(twk::frameLine(frame, y, z, 0));
    for (int x = 0; x < w; ++x) out[x] = S(line[x]);
  });
  *bits = coder.bits, *error = coder.absError;
}

}  // namespace

bool VA_Volume_EstimateLOCOI_size(const FRAME* frame, double* averageDifference, double* bits) {
  if (!frame || !frame->data || frame->type != FRM_INT || !bits) return false;
  const DIM3D dims = frame->dim;
  // The sample precision of the frame: its bit depth, or what its largest value needs for 32 bits.
  int64_t maxval = frame->bpv == 8 ? 255 : 65535;
  if (frame->bpv == 32) {
    const uint32_t top = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, dims.d), uint32_t(0),
        [&](const tbb::blocked_range<int>& slices, uint32_t largest) {
          for (int z = slices.begin(); z < slices.end(); ++z)
            for (int y = 0; y < dims.h; ++y) {
              const uint32_t* line = reinterpret_cast<const uint32_t*>(twk::frameLine(frame, y, z, 0));
              for (int x = 0; x < dims.w; ++x) largest = std::max(largest, line[x]);
            }
          return largest;
        },
        [](uint32_t a, uint32_t b) { return std::max(a, b); });
    if (top > 0x7fffffffu) return false;
    int precision = 2;
    while (precision < 31 && (uint64_t(1) << precision) <= top) ++precision;
    maxval = int64_t((uint64_t(1) << precision) - 1);
  }
  const LocoThresholds thresholds(maxval);
  const GradientTable table(thresholds);
  std::vector<int64_t> sliceBits(size_t(dims.d), 0), sliceError(size_t(dims.d), 0);
  tbb::parallel_for(0, dims.d, [&](int z) {
    int64_t* b = &sliceBits[size_t(z)];
    int64_t* e = &sliceError[size_t(z)];
    if (frame->bpv == 8) codeSlice<uint8_t, int, true>(frame, z, thresholds, table, b, e);
    else if (frame->bpv == 16) codeSlice<uint16_t, int, true>(frame, z, thresholds, table, b, e);
    else if (!table.values.empty()) codeSlice<uint32_t, int, true>(frame, z, thresholds, table, b, e);
    else codeSlice<uint32_t, int64_t, false>(frame, z, thresholds, table, b, e);
  });
  int64_t total = 0, error = 0;
  for (int z = 0; z < dims.d; ++z) total += sliceBits[size_t(z)], error += sliceError[size_t(z)];
  *bits = double(total);
  if (averageDifference) *averageDifference = double(error) / (double(dims.w) * dims.h * dims.d);
  return true;
}
