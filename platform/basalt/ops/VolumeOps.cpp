/*
 * Converts voxel frames between real, integer and ROI kinds, scans frames for value ranges,
 * whole-number content and void or undefined voxels, mirrors a volume along one axis, and fills a
 * checkerboard pattern. Every pass is split into one task per (z, t) slice through forSlices on
 * TBB. Reductions keep per-slice partial results and merge them once per slice, under a mutex or
 * into an atomic. All value conversion goes through convertInto, which maps undefined input to the
 * destination's void: the real void mark, the 32-bit integer void, or 0 for 8- and 16-bit frames.
 * New volumes built around converted frames take the source's name, unit, spacing, modality,
 * orientation, image positions and dynamic coordinates.
 */
#include "ops/VolumeOps.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// The stored void mark itself (1e60, or the integer void of 32-bit frames): what a file format
// cannot hold and an export must replace. NaN and the infinities are written as they stand.
bool isVoidMark(const FRAME* f, double v) {
  // Only real frames and 32-bit integer frames can hold the mark; 8- and 16-bit integer frames and
  // ROI frames always give false.
  return f->type == FRM_REAL ? v == VOID_VALUE : f->type == FRM_INT && f->bpv == 32 && v == double(VOID_INT_VALUE);
}

// The largest unsigned value of the element width; any width other than 8 or 16 gets the 32-bit
// maximum.
double maxOfBits(int bpv) { return bpv == 8 ? 255.0 : bpv == 16 ? 65535.0 : 4294967295.0; }

// Runs body(slice index over z + t * depth) in parallel.
template <class F>
void forSlices(const FRAME* f, F body) {
  // Slice index s stands for z = s % d and t = s / d; for example, with d = 40 and t = 3 there are
  // 120 slices, and slice 85 is z = 5, t = 2.
  const int64_t slices = int64_t(f->dim.d) * f->dim.t;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, slices), [&](const tbb::blocked_range<int64_t>& r) {
    // Different slices run at the same time, so body may write only to its own slice or must guard
    // shared state.
    for (int64_t s = r.begin(); s < r.end(); ++s) body(int(s % f->dim.d), int(s / f->dim.d));
  });
}

// A defined value converted into a 32-bit integer voxel never becomes the void mark: one that
// would takes the value below it.
template <class D>
D definedInteger(double v) {
  const D out = twk::voxelFromDouble<D>(v);
  if constexpr (std::is_same_v<D, uint32_t>) return out == VOID_INT_VALUE ? D(VOID_INT_VALUE - 1) : out;
  else return out;
}

// Real lines into integer lines of one element type, a line pointer per row (the loader converts
// whole-number real volumes of hundreds of millions of voxels this way).
template <class D>
void realIntoInteger(const FRAME* src, FRAME* dst, double scale, double offset, double bias, bool round, double maxValue) {
  // 8- and 16-bit integers have no void mark, so undefined reals become 0 there.
  const D voidOut = dst->bpv == 32 ? D(VOID_INT_VALUE) : D(0);
  forSlices(src, [&](int z, int t) {
    for (int y = 0; y < src->dim.h; ++y) {
      const auto* in = reinterpret_cast<const double*>(twk::frameLine(src, y, z, t));
      D* out = reinterpret_cast<D*>(twk::frameLine(dst, y, z, t));
      for (int x = 0; x < src->dim.w; ++x) {
        double v = in[x];
        if (twk::isUndefinedReal(v)) {
          out[x] = voidOut;
          continue;
        }
        // The order is scale and offset, then bias, then rounding, then clamping; for example, 3.6
        // rounds to 4, -2 clamps to 0, and with 12 bits (maxValue 4095) 5000 becomes 4095.
        v = v * scale + offset + bias;
        if (round) v = std::floor(v + 0.5);
        out[x] = definedInteger<D>(std::clamp(v, 0.0, maxValue));
      }
    }
  });
}

// Value conversion of every voxel from src into dst (same dimensions).
void convertInto(const FRAME* src, FRAME* dst, double scale, double offset, double bias, bool round, double maxValue) {
  // The line-pointer path is used only for a 64-bit real source and an 8-, 16- or 32-bit integer
  // destination; every other pairing takes the per-voxel path below.
  if (src->type == FRM_REAL && src->bpv == 64 && dst->type == FRM_INT) {
    if (dst->bpv == 8) return realIntoInteger<uint8_t>(src, dst, scale, offset, bias, round, maxValue);
    if (dst->bpv == 16) return realIntoInteger<uint16_t>(src, dst, scale, offset, bias, round, maxValue);
    if (dst->bpv == 32) return realIntoInteger<uint32_t>(src, dst, scale, offset, bias, round, maxValue);
  }
  forSlices(src, [&](int z, int t) {
    for (int y = 0; y < src->dim.h; ++y)
      for (int x = 0; x < src->dim.w; ++x) {
        double v = twk::voxelValue(src, x, y, z, t);
        // ROI voxels are read as 0 or 1 before scaling.
        if (src->type == FRM_ROI) v = v != 0 ? 1 : 0;
        if (twk::isVoidVoxel(src, v)) {
          // Real into real keeps an undefined value as it stands (NaN stays NaN).
          v = dst->type == FRM_REAL ? (src->type == FRM_REAL ? v : VOID_VALUE)
                                    : (dst->bpv == 32 ? double(VOID_INT_VALUE) : 0.0);
        } else {
          // Real destinations are neither rounded nor clamped, so maxValue does nothing there and
          // callers pass 0.
          v = v * scale + offset + bias;
          if (dst->type == FRM_INT) {
            if (round) v = std::floor(v + 0.5);
            v = std::clamp(v, 0.0, maxValue);
            // A 32-bit result passes through definedInteger so that a defined value is never
            // stored as the void mark.
            if (dst->bpv == 32) v = double(definedInteger<uint32_t>(v));
          }
        }
        twk::setVoxelValue(dst, x, y, z, t, v);
      }
  });
}

void copyVolumeInfo(const CVol* from, CVol* to) {
  to->name = from->name;
  to->unit = from->unit;
  to->spc = from->spc;
  to->modality = from->modality;
  std::copy(from->orient, from->orient + 6, to->orient);
  // The image positions are duplicated with D() entries, one per slice, the same count
  // VA_VolMirror walks.
  if (from->imgPos) to->imgPos = pf_duplicate(from->imgPos, from->D());
  if (from->dyn) to->SetDynamicCoords(from->dyn, from->T());
}

// A volume like vol around a new frame (records of the volume are not copied: their voxel kind
// would no longer match).
CVol* volumeAround(const CVol* vol, FRAME* frame) {
  CVol* out = new CVol;
  out->frame = frame;
  copyVolumeInfo(vol, out);
  return out;
}

}  // namespace

FRAME* VA_VolRealToInteger(const FRAME* frame, double bias, int bits, bool show) {
  if (!frame || frame->type != FRM_REAL || bits < 1 || bits > 32) {
    if (show) twk::showNamedError(L"VA_VolRealToInteger", L"Real valued volume and 1 to 32 bits are required");
    return nullptr;
  }
  const int bpv = bits <= 8 ? 8 : bits <= 16 ? 16 : 32;
  // Every voxel is written: the frame may take a freed volume's memory (a series loaded again).
  FramePtr out(PR_FrameCreateUnfilled(FRM_INT, bpv, frame->dim));
  // A failed creation returns null without an error message, even when show is set.
  if (!out) return nullptr;
  convertInto(frame, out.get(), 1.0, 0.0, bias, true, std::ldexp(1.0, bits) - 1);
  return out.release();
}

// bpv 1 yields an ROI of the voxels that are nonzero and not void; 8, 16 and 32 yield integer
// frames and 64 a real frame; any other width, or a null frame, yields null. The last two
// arguments are ignored.
FRAME* VA_VolConvertBits(const FRAME* frame, int bpv, int, int) {
  if (frame && bpv == 1) {
    FRAME* roi = PR_FrameCreate(FRM_ROI, 1, frame->dim, true);
    if (!roi) return nullptr;
    forSlices(frame, [&](int z, int t) {
      for (int y = 0; y < frame->dim.h; ++y)
        for (int x = 0; x < frame->dim.w; ++x) {
          const double v = twk::voxelValue(frame, x, y, z, t);
          if (v != 0 && !twk::isVoidVoxel(frame, v)) twk::setVoxelValue(roi, x, y, z, t, 1.0);
        }
    });
    return roi;
  }
  if (!frame || (bpv != 8 && bpv != 16 && bpv != 32 && bpv != 64)) return nullptr;
  FramePtr out(PR_FrameCreate(bpv == 64 ? FRM_REAL : FRM_INT, bpv, frame->dim, false));
  if (!out) return nullptr;
  // Rounding affects only integer destinations, and values clamp to the width's maximum; for
  // example, 300 from a 16-bit frame becomes 255 in an 8-bit frame.
  convertInto(frame, out.get(), 1.0, 0.0, 0.0, true, bpv == 64 ? 0 : maxOfBits(bpv));
  return out.release();
}

CVol* VA_VolIntegerToReal(const CVol* vol, bool show) {
  if (!vol || !vol->frame || vol->Type() != FRM_INT) {
    if (show) twk::showNamedError(L"VA_VolIntegerToReal", L"Signal Intensity volume is required");
    return nullptr;
  }
  // A 64-bit target gives a real frame; through convertInto, integer voids become VOID_VALUE.
  FramePtr real(VA_VolConvertBits(vol->frame, 64));
  return real ? volumeAround(vol, real.release()) : nullptr;
}

// Converts in place to value × scale + offset with no rounding. Unlike VA_VolMirror, the frame's
// address changes: the old frame is deleted and vol->frame points to the new one.
bool VA_VolIntegerToReal(CVol* vol, double scale, double offset) {
  if (!vol || !vol->frame || vol->Type() != FRM_INT) return false;
  FramePtr real(PR_FrameCreate(FRM_REAL, 64, vol->frame->dim, false));
  if (!real) return false;
  convertInto(vol->frame, real.get(), scale, offset, 0.0, false, 0);
  PR_FrameDelete(&vol->frame);
  vol->frame = real.release();
  return true;
}

CVol* VA_RoiToInteger(const CVol* roi, bool show) {
  if (!roi || !roi->frame || roi->Type() != FRM_ROI) {
    if (show) twk::showNamedError(L"VA_RoiToInteger", L"ROI is not present or enabled");
    return nullptr;
  }
  // The result holds 1 where the ROI is set and 0 everywhere else.
  FramePtr ints(VA_VolConvertBits(roi->frame, 8));
  return ints ? volumeAround(roi, ints.release()) : nullptr;
}

bool VA_VolMinMax(const FRAME* frame, int t, const FRAME* mask, double* minimum, double* maximum) {
  // t = -1 scans every time point; any other t in range restricts the scan to that time point.
  if (!frame || !frame->data || t < -1 || t >= frame->dim.t) return false;
  // The mask must be an ROI with the frame's width, height and depth, and either one time point
  // (used for every t) or as many time points as the frame.
  if (mask && (mask->type != FRM_ROI || mask->dim.w != frame->dim.w || mask->dim.h != frame->dim.h ||
               mask->dim.d != frame->dim.d || (mask->dim.t != 1 && mask->dim.t != frame->dim.t)))
    return false;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  std::mutex m;
  forSlices(frame, [&](int z, int tt) {
    // Slices of other time points are still scheduled but return at once.
    if (t >= 0 && tt != t) return;
    double l = std::numeric_limits<double>::infinity(), h = -l;
    const int mt = mask && mask->dim.t > 1 ? tt : 0;
    for (int y = 0; y < frame->dim.h; ++y)
      for (int x = 0; x < frame->dim.w; ++x) {
        if (mask && !twk::roiBit(mask, x, y, z, mt)) continue;
        const double v = twk::voxelValue(frame, x, y, z, tt);
        if (twk::isVoidVoxel(frame, v)) continue;
        l = std::min(l, v);
        h = std::max(h, v);
      }
    // The lock is taken once per slice to merge that slice's partials, not once per voxel.
    std::lock_guard<std::mutex> lock(m);
    lo = std::min(lo, l);
    hi = std::max(hi, h);
  });
  // lo > hi when no voxel passed the mask and void tests; the outputs are then left untouched.
  if (lo > hi) return false;
  if (minimum) *minimum = lo;
  if (maximum) *maximum = hi;
  return true;
}

bool VA_IsQuasiInteger(const FRAME* frame) {
  if (!frame || !frame->data) return false;
  // Every non-real frame counts as whole.
  if (frame->type != FRM_REAL) return true;
  std::atomic<bool> whole{true};
  forSlices(frame, [&](int z, int t) {
    // Once any slice finds a fractional value, the others stop at their next line, so the result
    // can be decided before every voxel is read.
    for (int y = 0; y < frame->dim.h && whole; ++y)
      for (int x = 0; x < frame->dim.w; ++x) {
        const double v = twk::voxelValue(frame, x, y, z, t);
        // NaN and the infinities are no whole numbers: a volume holding them stays real.
        if (v != VOID_VALUE && !(std::isfinite(v) && v == std::floor(v))) whole = false;
      }
  });
  return whole;
}

// True when the lowest defined value is not negative, and also when VA_VolMinMax fails; for
// example, a minimum of -1024 gives false and a minimum of 0 gives true.
bool VA_CtHoldsStoredIntegers(const FRAME* frame) {
  double lowest = 0;
  return !(VA_VolMinMax(frame, -1, nullptr, &lowest, nullptr) && lowest < 0);
}

// A single pass over the frame: NaN and infinities are left out of the range but make whole false,
// and the void mark is skipped. A frame holding nothing else returns false.
bool VA_VolRealRange(const FRAME* frame, double* minimum, double* maximum, bool* whole) {
  if (!frame || !frame->data || frame->type != FRM_REAL || frame->bpv != 64) return false;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool allWhole = true;
  std::mutex m;
  forSlices(frame, [&](int z, int t) {
    double l = std::numeric_limits<double>::infinity(), h = -l;
    bool w = true;
    for (int y = 0; y < frame->dim.h; ++y) {
      const auto* line = reinterpret_cast<const double*>(twk::frameLine(frame, y, z, t));
      for (int x = 0; x < frame->dim.w; ++x) {
        const double v = line[x];
        if (v == VOID_VALUE) continue;
        if (!std::isfinite(v)) {
          w = false;
          continue;
        }
        l = std::min(l, v);
        h = std::max(h, v);
        w = w && v == std::floor(v);
      }
    }
    std::lock_guard<std::mutex> lock(m);
    lo = std::min(lo, l);
    hi = std::max(hi, h);
    allWhole = allWhole && w;
  });
  if (lo > hi) return false;
  if (minimum) *minimum = lo;
  if (maximum) *maximum = hi;
  if (whole) *whole = allWhole;
  return true;
}

int64_t VA_VolCountVoidVoxels(const FRAME* frame) {
  // Only real frames and 32-bit integer frames can hold the void mark, so all other kinds return 0
  // at once.
  if (!frame || !frame->data || frame->type == FRM_ROI || (frame->type == FRM_INT && frame->bpv != 32)) return 0;
  std::atomic<int64_t> count{0};
  forSlices(frame, [&](int z, int t) {
    int64_t n = 0;
    for (int y = 0; y < frame->dim.h; ++y)
      for (int x = 0; x < frame->dim.w; ++x) n += isVoidMark(frame, twk::voxelValue(frame, x, y, z, t));
    // Each slice adds its own count to the atomic once.
    count += n;
  });
  return count;
}

bool VA_VoidVoxPresent(const FRAME* frame) { return VA_VolCountVoidVoxels(frame) > 0; }

// Counts isVoidElem for each element through its typed line, whereas VA_VolCountVoidVoxels tests
// isVoidMark alone.
int64_t VA_VolCountUndefinedVoxels(const FRAME* frame) {
  if (!frame || !frame->data || !(frame->type == FRM_REAL || (frame->type == FRM_INT && frame->bpv == 32))) return 0;
  std::atomic<int64_t> count{0};
  forSlices(frame, [&](int z, int t) {
    int64_t n = 0;
    for (int y = 0; y < frame->dim.h; ++y)
      twk::withTypedLine(frame, y, z, t, [&](const auto* line) {
        for (int x = 0; x < frame->dim.w; ++x) n += twk::isVoidElem(line[x]);
      });
    count += n;
  });
  return count;
}

// axis 0 is x, 1 is y, 2 is z and 3 is t. Each output line (y, z, t) is read from the source at
// the mirrored position.
bool VA_VolMirror(CVol* vol, bool keepWorld, int axis) {
  if (!vol || !vol->frame || !vol->frame->data || axis < 0 || axis > 3) return false;
  FRAME* f = vol->frame;
  const DIM3D d = f->dim;
  FramePtr out(PR_FrameCreate(f->type, f->bpv, d, true));
  if (!out) return false;
  const int64_t line = f->lineBytes;
  forSlices(f, [&](int z, int t) {
    const int sz = axis == 2 ? d.d - 1 - z : z, st = axis == 3 ? d.t - 1 - t : t;
    for (int y = 0; y < d.h; ++y) {
      const int sy = axis == 1 ? d.h - 1 - y : y;
      const uint8_t* src = twk::frameLine(f, sy, sz, st);
      uint8_t* dst = twk::frameLine(out.get(), y, z, t);
      if (axis != 0) {
        // For axes other than x only the order of lines changes, so each line is copied whole.
        std::memcpy(dst, src, size_t(line));
      } else {
        // An x mirror reverses each line voxel by voxel; for example, with w = 5, output x = 0
        // reads source x = 4.
        for (int x = 0; x < d.w; ++x) twk::setVoxelValue(out.get(), x, y, z, t, twk::voxelValue(f, d.w - 1 - x, sy, sz, st));
      }
    }
  });
  // The frame keeps its address (undo records and views hold it): the mirrored voxels move in.
  std::swap(vol->frame->data, out->data);
  out.reset();
  // The dynamic coordinates hold one entry per time point and are reversed along with t.
  if (axis == 3 && vol->dyn) std::reverse(vol->dyn, vol->dyn + d.t);
  // The DICOM entries are reversed within each time point, and only when there is exactly one
  // entry per slice of every time point.
  if (axis == 2 && vol->dicom && vol->numDicom == int64_t(d.d) * d.t)
    for (int t = 0; t < d.t; ++t) std::reverse(vol->dicom + int64_t(t) * d.d, vol->dicom + int64_t(t + 1) * d.d);
  if (keepWorld && axis < 3) {
    // The first voxel now lies where the last one was along the axis; the axis direction turns.
    const double spacing = axis == 0 ? vol->spc.x : vol->spc.y;
    if (axis < 2) {
      double* dir = vol->orient + 3 * axis;
      const int n = axis == 0 ? d.w : d.h;
      if (vol->imgPos)
        for (int z = 0; z < d.d; ++z) {
          // The origin moves along the row or column direction by the axis extent; for example, w
          // = 256 with spc.x = 0.5 moves it 127.5 mm.
          vol->imgPos[z].x += dir[0] * spacing * (n - 1);
          vol->imgPos[z].y += dir[1] * spacing * (n - 1);
          vol->imgPos[z].z += dir[2] * spacing * (n - 1);
        }
      for (int i = 0; i < 3; ++i) dir[i] = -dir[i];
    } else if (vol->imgPos) {
      // A z mirror reverses the order of the slice positions instead of shifting them.
      std::reverse(vol->imgPos, vol->imgPos + d.d);
    }
  }
  return true;
}

bool VA_MakeCheckerBoard(FRAME* frame, bool show) {
  if (!frame || !frame->data) {
    if (show) twk::showNamedError(L"VA_MakeCheckerBoard", L"Volume is required");
    return false;
  }
  // The high value depends on the frame kind: 1 for an ROI, 255 for 8-bit integers and 1000 for
  // everything else.
  const double high = frame->type == FRM_ROI ? 1 : (frame->type == FRM_INT && frame->bpv == 8) ? 255 : 1000;
  forSlices(frame, [&](int z, int t) {
    for (int y = 0; y < frame->dim.h; ++y)
      for (int x = 0; x < frame->dim.w; ++x)
        twk::setVoxelValue(frame, x, y, z, t, ((x / 8 + y / 8 + z / 8) % 2) ? high : 0);
  });
  return true;
}
