#pragma once
// Voxel access for the imaging core's families: where a voxel of a frame lies, its value as a
// double for any voxel kind, writing a double into any kind, and the bits of ROI frames.
//
// Conversions, used the same way by every box, fill and voxel function:
//   - to an integer voxel: rounded to the nearest integer, negatives and NaN give 0, values above
//     the type's range give its largest value, and the void value 1e60 gives the integer void
//     16777215 (the largest value for 8- and 16-bit frames);
//   - to an ROI voxel: inside when the value is nonzero and defined (not void, NaN or infinite);
//   - from an ROI voxel: the caller's inside and outside values (1 and 0 unless given);
//   - between integer widths: clamped to the target's range; to a real voxel: exact, but for the
//     integer void of a 32-bit voxel, which gives the void value 1e60 (it stays no value).
//
// These helpers do no bounds checks; callers check coordinates against frame->dim first
// (twk::voxelInFrame). Loops over many voxels should take a line pointer once (twk::frameLine)
// and work on the typed line, as the box functions do.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "TwkTypes.h"

namespace twk {

// The element kinds of frames and voxel buffers.
enum class VoxelElem { Invalid, Bit, U8, U16, U32, F64 };

inline VoxelElem voxelElemOfBpv(int bpv) {
  switch (bpv) {
    case 1: return VoxelElem::Bit;
    case 8: return VoxelElem::U8;
    case 16: return VoxelElem::U16;
    case 32: return VoxelElem::U32;
    case 64: return VoxelElem::F64;
    default: return VoxelElem::Invalid;
  }
}

inline VoxelElem voxelElemOf(const FRAME* f) {
  switch (f->type) {
    case FRM_ROI: return f->bpv == 1 ? VoxelElem::Bit : VoxelElem::Invalid;
    case FRM_INT: return f->bpv == 8 || f->bpv == 16 || f->bpv == 32 ? voxelElemOfBpv(f->bpv) : VoxelElem::Invalid;
    case FRM_REAL: return f->bpv == 64 ? VoxelElem::F64 : VoxelElem::Invalid;
    default: return VoxelElem::Invalid;
  }
}

// Bytes of one line of n voxels: ROI lines are padded to whole 16-bit words.
inline int64_t voxelLineBytes(int64_t n, VoxelElem e) {
  switch (e) {
    case VoxelElem::Bit: return (n + 15) / 16 * 2;
    case VoxelElem::U8: return n;
    case VoxelElem::U16: return 2 * n;
    case VoxelElem::U32: return 4 * n;
    case VoxelElem::F64: return 8 * n;
    default: return -1;
  }
}

inline bool voxelInFrame(const FRAME* f, int64_t x, int64_t y, int64_t z, int64_t t) {
  return x >= 0 && y >= 0 && z >= 0 && t >= 0 && x < f->dim.w && y < f->dim.h && z < f->dim.d && t < f->dim.t;
}

// First byte of line y of slice z of time point t.
inline uint8_t* frameLine(const FRAME* f, int64_t y, int64_t z, int64_t t) {
  return f->data + ((t * f->dim.d + z) * f->dim.h + y) * f->lineBytes;
}

// ---- bits: numbered from the most significant bit of byte 0 ----

inline bool getBit(const uint8_t* p, int64_t i) { return (p[i >> 3] >> (7 - (i & 7))) & 1; }
inline void setBit(uint8_t* p, int64_t i, bool v) {
  const uint8_t m = uint8_t(0x80u >> (i & 7));
  if (v) p[i >> 3] |= m;
  else p[i >> 3] &= uint8_t(~m);
}

// Set bits of a word by shifts and masks: the baseline processor has no population-count
// instruction, and the library's replacement costs a call per word.
inline int64_t wordBitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return int64_t((x * 0x0101010101010101ull) >> 56);
}

// Set voxels of one packed ROI line of w voxels, eight bytes at a time; the padding bits past w
// are not counted. ROIs are mostly empty: words without a set bit are passed over.
inline int64_t roiLineCount(const uint8_t* bits, int64_t w) {
  int64_t n = 0;
  const int64_t fullBytes = w / 8;
  int64_t b = 0;
  for (; b + 8 <= fullBytes; b += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bits + b, 8);
    if (word) n += wordBitCount(word);
  }
  uint64_t rest = 0;
  for (int shift = 0; b < fullBytes; ++b, shift += 8) rest |= uint64_t(bits[b]) << shift;
  if (rest) n += wordBitCount(rest);
  if (w % 8) n += wordBitCount(bits[fullBytes] & uint8_t(0xFF00u >> (w % 8)));
  return n;
}

// ---- value conversions ----

template <class D>
inline D voxelFromDouble(double v) {
  if constexpr (std::is_floating_point_v<D>) {
    return D(v);
  } else {
    constexpr D top = std::numeric_limits<D>::max();
    if (!(v > 0.0)) return 0;
    if (twk::isUndefinedReal(v)) return D(std::min<uint64_t>(VOID_INT_VALUE, top));
    if (v >= double(top)) return top;
    return D(v + 0.5);
  }
}

inline bool roiInsideFromDouble(double v) { return v != 0.0 && !isUndefinedReal(v); }

// A voxel that holds no defined value: in a real frame the void value, NaN or an infinity
// (isUndefinedReal), in a 32-bit integer frame the integer void; 8- and 16-bit frames hold none.
// Statistics, windows, histograms and fits leave such voxels out.
template <class T>
inline bool isVoidElem(T v) {
  if constexpr (std::is_floating_point_v<T>) return isUndefinedReal(double(v));
  else if constexpr (std::is_same_v<T, uint32_t>) return v == VOID_INT_VALUE;
  else return false;
}
// The same for a voxel of the frame read as a double.
inline bool isVoidVoxel(const FRAME* f, double v) {
  if (f->type == FRM_REAL) return isUndefinedReal(v);
  return f->type == FRM_INT && f->bpv == 32 && v == double(VOID_INT_VALUE);
}
inline bool roiInsideFromInt(uint32_t v) { return v != 0 && v != VOID_INT_VALUE; }

template <class S, class D>
inline D convertVoxel(S v) {
  if constexpr (std::is_same_v<S, D>) {
    return v;
  } else if constexpr (std::is_floating_point_v<S>) {
    return voxelFromDouble<D>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    if constexpr (std::is_same_v<S, uint32_t>) return v == VOID_INT_VALUE ? D(VOID_VALUE) : D(v);
    else return D(v);
  } else {
    constexpr S top = S(std::numeric_limits<D>::max());
    if constexpr (sizeof(S) > sizeof(D)) return v > top ? std::numeric_limits<D>::max() : D(v);
    else return D(v);
  }
}

template <class S>
inline bool roiInside(S v) {
  if constexpr (std::is_floating_point_v<S>) return roiInsideFromDouble(v);
  else return roiInsideFromInt(uint32_t(v));
}

// ---- lines of any kind ----

// Calls fn with line (y, z) of time point t of an integer or real frame as an array of its voxel
// type (uint8_t, uint16_t, uint32_t or double); nothing for ROI frames or frames of invalid kind.
template <class Fn>
inline void withTypedLine(const FRAME* f, int64_t y, int64_t z, int64_t t, Fn&& fn) {
  const uint8_t* line = frameLine(f, y, z, t);
  switch (voxelElemOf(f)) {
    case VoxelElem::U8: fn(line); break;
    case VoxelElem::U16: fn(reinterpret_cast<const uint16_t*>(line)); break;
    case VoxelElem::U32: fn(reinterpret_cast<const uint32_t*>(line)); break;
    case VoxelElem::F64: fn(reinterpret_cast<const double*>(line)); break;
    default: break;
  }
}

// ---- single voxels of any kind ----

// The voxel as a double (an ROI voxel gives 1 or 0); 0 for a frame of invalid kind.
inline double voxelValue(const FRAME* f, int64_t x, int64_t y, int64_t z, int64_t t) {
  const uint8_t* line = frameLine(f, y, z, t);
  switch (voxelElemOf(f)) {
    case VoxelElem::Bit: return getBit(line, x) ? 1.0 : 0.0;
    case VoxelElem::U8: return line[x];
    case VoxelElem::U16: return reinterpret_cast<const uint16_t*>(line)[x];
    case VoxelElem::U32: return reinterpret_cast<const uint32_t*>(line)[x];
    case VoxelElem::F64: return reinterpret_cast<const double*>(line)[x];
    default: return 0.0;
  }
}

// Writes a double into the voxel with the conversions above.
inline void setVoxelValue(FRAME* f, int64_t x, int64_t y, int64_t z, int64_t t, double v) {
  uint8_t* line = frameLine(f, y, z, t);
  switch (voxelElemOf(f)) {
    case VoxelElem::Bit: setBit(line, x, roiInsideFromDouble(v)); break;
    case VoxelElem::U8: line[x] = voxelFromDouble<uint8_t>(v); break;
    case VoxelElem::U16: reinterpret_cast<uint16_t*>(line)[x] = voxelFromDouble<uint16_t>(v); break;
    case VoxelElem::U32: reinterpret_cast<uint32_t*>(line)[x] = voxelFromDouble<uint32_t>(v); break;
    case VoxelElem::F64: reinterpret_cast<double*>(line)[x] = v; break;
    default: break;
  }
}

inline bool roiBit(const FRAME* f, int64_t x, int64_t y, int64_t z, int64_t t) {
  return getBit(frameLine(f, y, z, t), x);
}
inline void setRoiBit(FRAME* f, int64_t x, int64_t y, int64_t z, int64_t t, bool inside) {
  setBit(frameLine(f, y, z, t), x, inside);
}

}  // namespace twk
