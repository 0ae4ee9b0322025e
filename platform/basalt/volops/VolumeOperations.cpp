// Voxel-wise operations between layers, masking, and the time point of most signal.

#include "volops/VolumeOperations.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "TwkUi.h"
#include "volume/Vol.h"
#include "docsupport/DocSupport.h"
#include "ops/VoxelValues.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"

namespace {

using twk::VoxelElem;

CVol* failed(bool show, const wchar_t* function, const wchar_t* why) {
  if (show) twk::showNamedError(function, why);
  return nullptr;
}

// Only width, height and depth are compared; callers check time points separately.
bool sameGrid(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

// One line of ROI bits of the result from the operands' lines.
void roiLine(int code, const std::vector<const uint8_t*>& src, uint8_t* dst, int64_t bytes) {
  // Each byte carries eight voxels' bits, so every operation works bytewise.
  const size_t n = src.size();
  for (int64_t i = 0; i < bytes; ++i) {
    // all starts at 0xFF, so with one operand it equals that operand.
    uint8_t any = 0, all = 0xFF, parity = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t b = src[k][i];
      any |= b;
      all &= b;
      parity ^= b;
    }
    switch (code) {
      case VA_LAYEROP_UNION: dst[i] = any; break;
      case VA_LAYEROP_INTERSECT: dst[i] = all; break;
      case VA_LAYEROP_A_AND_NOT_B: {
        uint8_t rest = 0;
        // The first operand minus the union of all the others: src0 = 1101 and rest = 0101 give
        // 1000.
        for (size_t k = 1; k < n; ++k) rest |= src[k][i];
        dst[i] = uint8_t(src[0][i] & ~rest);
        break;
      }
      // With more than two ROIs, XOR keeps the voxels that lie inside an odd number of them.
      case VA_LAYEROP_XOR: dst[i] = parity; break;
      // NOT keeps the voxels inside none of the operands. It also sets the padding bits past the
      // width, which the caller clears.
      default: dst[i] = uint8_t(~any); break;  // NOT
    }
  }
}

}  // namespace

const wchar_t* VA_LayerOperationName(int code) {
  switch (code) {
    case VA_LAYEROP_UNION: return L"Union";
    case VA_LAYEROP_INTERSECT: return L"Intersection";
    case VA_LAYEROP_A_AND_NOT_B: return L"A_AND_NOT_B";
    case VA_LAYEROP_XOR: return L"XOR";
    case VA_LAYEROP_NOT: return L"NOT";
    case VA_LAYEROP_ABS_DIFF: return L"AbsDiff";
    case VA_LAYEROP_MAX_ZERO_DIFF: return L"MaxZeroDiff";
    default: return L"Unknown";
  }
}

CVol* VA_OperationOnVolumes(int code, CVol* const* operands, int count, bool show) {
  const wchar_t* fn = L"VA_OperationOnVolumes";
  // Valid codes lie from VA_LAYEROP_UNION to VA_LAYEROP_MAX_ZERO_DIFF.
  if (code < VA_LAYEROP_UNION || code > VA_LAYEROP_MAX_ZERO_DIFF) return failed(show, fn, L"Invalid layer operation");
  if (!operands || count < 1) return failed(show, fn, L"No suitable volume is present or enabled");
  for (int i = 0; i < count; ++i) {
    const CVol* v = operands[i];
    if (!v || !v->frame || !v->frame->data || twk::voxelElemOf(v->frame) == VoxelElem::Invalid)
      return failed(show, fn, L"Invalid operand volume");
  }
  // Codes up to VA_LAYEROP_NOT combine ROIs into an ROI. The codes above it are the differences of
  // two volumes into a real frame.
  const bool roiOperation = code <= VA_LAYEROP_NOT;
  if (roiOperation) {
    for (int i = 0; i < count; ++i)
      if (!operands[i]->IsROI()) return failed(show, fn, L"ROI operands are required");
    if (count < (code == VA_LAYEROP_NOT ? 1 : 2)) return failed(show, fn, L"At least two ROIs are required");
  } else if (count != 2) {
    return failed(show, fn, L"Exactly two volumes are required");
  }
  const FRAME* first = operands[0]->frame;
  int maxT = 1;
  for (int i = 0; i < count; ++i) {
    if (!sameGrid(first, operands[i]->frame)) return failed(show, fn, L"Equal dimensions are expected");
    maxT = std::max(maxT, operands[i]->T());
  }
  const CVol* templateVol = nullptr;
  for (int i = 0; i < count; ++i) {
    const int T = operands[i]->T();
    // Each operand has either one time point, used at every t, or maxT. Counts 1, 5, 5 pass; 1, 3,
    // 5 fail.
    if (T != 1 && T != maxT) return failed(show, fn, L"Invalid dynamic points");
    // The first operand with maxT time points supplies the geometry and headers of the result.
    if (!templateVol && T == maxT) templateVol = operands[i];
  }

  const DIM3D dims{first->dim.w, first->dim.h, first->dim.d, maxT};
  FramePtr out(PR_FrameCreate(roiOperation ? FRM_ROI : FRM_REAL, 0, dims, roiOperation));
  if (!out) return failed(show, fn, L"Not enough memory");
  // One task unit per (z, t) slab of the result.
  const int64_t slabs = int64_t(dims.d) * maxT;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, slabs), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<const uint8_t*> lines(static_cast<size_t>(count));
    std::vector<double> a, b;
    for (int64_t s = r.begin(); s != r.end(); ++s) {
      const int64_t z = s % dims.d, t = s / dims.d;
      for (int64_t y = 0; y < dims.h; ++y) {
        uint8_t* dst = twk::frameLine(out.get(), y, z, t);
        if (roiOperation) {
          for (int k = 0; k < count; ++k) {
            const FRAME* f = operands[k]->frame;
            // An operand with one time point is read at time 0 for every t.
            lines[size_t(k)] = twk::frameLine(f, y, z, f->dim.t == 1 ? 0 : t);
          }
          roiLine(code, lines, dst, out->lineBytes);
          // Bits past the width in the last byte are cleared, since NOT sets them.
          twk::clearRoiPadding(dst, dims.w, out->lineBytes);
          continue;
        }
        const FRAME* fa = operands[0]->frame;
        const FRAME* fb = operands[1]->frame;
        twk::lineToDoubles(fa, y, z, fa->dim.t == 1 ? 0 : t, a);
        twk::lineToDoubles(fb, y, z, fb->dim.t == 1 ? 0 : t, b);
        auto* values = reinterpret_cast<double*>(dst);
        for (int64_t x = 0; x < dims.w; ++x) {
          const double p = a[size_t(x)], q = b[size_t(x)];
          // A void in either operand makes the result voxel void.
          if (twk::isUndefinedReal(p) || twk::isUndefinedReal(q)) {
            values[x] = VOID_VALUE;
          } else {
            const double diff = p - q;
            // ABS_DIFF gives |A - B|. MAX_ZERO_DIFF floors A - B at 0, so 3 - 5 gives 0 and 5 - 3
            // gives 2.
            values[x] = code == VA_LAYEROP_ABS_DIFF ? std::fabs(diff) : std::max(0.0, diff);
          }
        }
      }
    }
  });

  // The new frame is handed to a clone of templateVol, which takes that volume's geometry. A
  // failed clone returns null, with reporting left to VA_CloneByReformat through show.
  CVol* vol = VA_CloneByReformat(templateVol, FrameHandOff(out), nullptr, nullptr, nullptr, show);
  if (!vol) return nullptr;
  // Only ROI results have their DICOM headers minimized.
  if (roiOperation) VA_MinimizeDicomHeaders(vol);
  return vol;
}

bool VA_VolCleanMask(FRAME* frame, int t, const FRAME* mask, bool inside, double value, bool show) {
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(L"VA_VolCleanMask", why);
    return false;
  };
  if (!frame || !frame->data || twk::voxelElemOf(frame) == VoxelElem::Invalid) return fail(L"Invalid volume");
  if (!mask || !mask->data || mask->type != FRM_ROI || !sameGrid(frame, mask) ||
      (mask->dim.t != 1 && mask->dim.t != frame->dim.t))
    return fail(L"ROI of the volume's dimensions is required");
  if (t < -1 || t >= frame->dim.t) return fail(L"Invalid time point");
  const DIM3D& d = frame->dim;
  // t = -1 covers every time point; otherwise only time point t is changed.
  const int64_t t0 = t < 0 ? 0 : t, numT = t < 0 ? d.t : 1;
  auto maskLine = [&](int64_t y, int64_t z, int64_t ti) {
    return twk::frameLine(mask, y, z, mask->dim.t == 1 ? 0 : ti);
  };
  // 8- and 16-bit voxels cannot mark a void (it would read as their largest value): the frame is
  // widened to 32 bits first, as making a signal void does, when any voxel is to change.
  const bool toVoid = twk::isUndefinedReal(value) && twk::voxelFromDouble<uint32_t>(value) == VOID_INT_VALUE;
  if (toVoid && frame->type == FRM_INT && frame->bpv < 32) {
    // Searches for any voxel whose mask bit equals inside and stops at the first one found. The
    // frame is widened only when some voxel would change.
    const bool any = tbb::parallel_reduce(
        tbb::blocked_range<int64_t>(0, numT * d.d), false,
        [&](const tbb::blocked_range<int64_t>& r, bool found) {
          for (int64_t s = r.begin(); s != r.end() && !found; ++s)
            for (int64_t y = 0; y < d.h && !found; ++y) {
              const uint8_t* bits = maskLine(y, s % d.d, t0 + s / d.d);
              for (int64_t x = 0; x < d.w && !found; ++x) found = twk::getBit(bits, x) == inside;
            }
          return found;
        },
        [](bool a, bool b) { return a || b; });
    // Widening runs with show off, and its failure is reported here as lack of memory.
    if (any && !VA_VolWidenTo32Bits(frame, false)) return fail(L"Not enough memory");
  }
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, numT * d.d), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t s = r.begin(); s != r.end(); ++s) {
      const int64_t z = s % d.d, ti = t0 + s / d.d;
      // Each line is set to value where its mask bit equals inside.
      for (int64_t y = 0; y < d.h; ++y) twk::setLineWhereMask(frame, y, z, ti, maskLine(y, z, ti), inside, value);
    }
  });
  return true;
}

FRAME* VA_MarkVoidVox(const FRAME* frame, int t, bool show) {
  auto fail = [&](const wchar_t* why) -> FRAME* {
    if (show) twk::showNamedError(L"VA_MarkVoidVox", why);
    return nullptr;
  };
  if (!frame || !frame->data || twk::voxelElemOf(frame) == VoxelElem::Invalid) return fail(L"Invalid volume");
  if (t < 0 || t >= frame->dim.t) return fail(L"Invalid time point");
  const DIM3D& d = frame->dim;
  FramePtr mark(PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, d.d, 1}, true));
  if (!mark) return fail(L"Not enough memory");
  // An ROI frame has no void voxels, so no bit is set for it.
  if (frame->type != FRM_ROI) {
    FRAME* out = mark.get();
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, d.d), [&](const tbb::blocked_range<int64_t>& r) {
      std::vector<double> line;
      for (int64_t z = r.begin(); z != r.end(); ++z)
        for (int64_t y = 0; y < d.h; ++y) {
          twk::lineToDoubles(frame, y, z, t, line);
          uint8_t* bits = twk::frameLine(out, y, z, 0);
          for (int64_t x = 0; x < d.w; ++x)
            if (twk::isUndefinedReal(line[size_t(x)])) twk::setBit(bits, x, true);
        }
    });
  }
  return mark.release();
}

bool VA_VolMul(FRAME* frame, int t, double factor, bool show) {
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(L"VA_VolMul", why);
    return false;
  };
  // Only 64-bit real frames are scaled, and void voxels are left as they are.
  if (!frame || !frame->data || frame->type != FRM_REAL || frame->bpv != 64) return fail(L"Real volume is required");
  if (t < -1 || t >= frame->dim.t) return fail(L"Invalid time point");
  const DIM3D& d = frame->dim;
  const int64_t perVolume = int64_t(d.w) * d.h * d.d;
  // t = -1 scales all time points. Otherwise scaling starts at t x w x h x d; a 64x64x20 frame at
  // t = 2 starts at double 163840.
  double* v = reinterpret_cast<double*>(frame->data) + (t < 0 ? 0 : t * perVolume);
  const int64_t n = t < 0 ? perVolume * d.t : perVolume;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 15), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i != r.end(); ++i)
      if (!twk::isUndefinedReal(v[i])) v[i] *= factor;
  });
  return true;
}

int64_t VA_VolCountVoxels(const FRAME* frame, double value) {
  // Returns -1 for an invalid frame. A NaN value matches no voxel.
  if (!frame || !frame->data || twk::voxelElemOf(frame) == VoxelElem::Invalid) return -1;
  const DIM3D& d = frame->dim;
  const int64_t slices = int64_t(d.d) * d.t;
  if (frame->type == FRM_REAL && frame->bpv == 64) {
    // Real frames are counted straight on their contiguous doubles.
    const double* v = reinterpret_cast<const double*>(frame->data);
    return tbb::parallel_reduce(
        tbb::blocked_range<int64_t>(0, slices * d.w * d.h, 1 << 16), int64_t(0),
        [&](const tbb::blocked_range<int64_t>& r, int64_t sum) {
          // Each comparison adds 1 or 0, so only exact matches count.
          for (int64_t i = r.begin(); i != r.end(); ++i) sum += v[i] == value;
          return sum;
        },
        std::plus<int64_t>());
  }
  // Other frames are read line by line as doubles, so integer voids compare as the real void.
  return tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, slices), int64_t(0),
      [&](const tbb::blocked_range<int64_t>& r, int64_t sum) {
        std::vector<double> line;
        for (int64_t s = r.begin(); s != r.end(); ++s)
          for (int64_t y = 0; y < d.h; ++y) {
            twk::lineToDoubles(frame, y, s % d.d, s / d.d, line);
            for (int64_t x = 0; x < d.w; ++x) sum += line[size_t(x)] == value;
          }
        return sum;
      },
      std::plus<int64_t>());
}

bool VA_VolGetTimeOfMaxInfo(const FRAME* frame, const FRAME* roi, int64_t* t, bool show) {
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(L"VA_VolGetTimeOfMaxInfo", why);
    return false;
  };
  // Without an output pointer the call fails unreported.
  if (!t) return false;
  if (!frame || !frame->data || twk::voxelElemOf(frame) == VoxelElem::Invalid) return fail(L"Invalid volume");
  if (roi && (!roi->data || roi->type != FRM_ROI || !sameGrid(frame, roi) || (roi->dim.t != 1 && roi->dim.t != frame->dim.t)))
    return fail(L"ROI of the volume's dimensions is required");
  *t = 0;
  const DIM3D& d = frame->dim;
  // With a single time point the answer is 0, and no voxel is read.
  if (d.t <= 1) return true;
  // One partial sum per slice, added up per time point afterwards in a fixed order; the ROI's
  // voxels are counted on the way, as an ROI without voxels has no time point of most signal.
  std::vector<double> sums(size_t(int64_t(d.d) * d.t), 0.0);
  std::vector<int64_t> inRoi(sums.size(), 0);
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.d) * d.t), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double> line;
    for (int64_t s = r.begin(); s != r.end(); ++s) {
      const int64_t z = s % d.d, ti = s / d.d;
      double sum = 0;
      int64_t count = 0;
      for (int64_t y = 0; y < d.h; ++y) {
        twk::lineToDoubles(frame, y, z, ti, line);
        const uint8_t* bits = roi ? twk::frameLine(roi, y, z, roi->dim.t == 1 ? 0 : ti) : nullptr;
        for (int64_t x = 0; x < d.w; ++x) {
          const bool inside = !bits || twk::getBit(bits, x);
          // Voids inside the ROI still count, so an ROI that covers only voids is not empty.
          count += inside;
          if (!twk::isUndefinedReal(line[size_t(x)]) && inside) sum += line[size_t(x)];
        }
      }
      sums[size_t(s)] = sum;
      inRoi[size_t(s)] = count;
    }
  });
  // The call fails only when the ROI holds no voxel at any time point.
  if (roi && std::all_of(inRoi.begin(), inRoi.end(), [](int64_t n) { return n == 0; })) return fail(L"ROI is empty");
  // Starting at -HUGE_VAL lets all-negative sums still be chosen.
  double best = -HUGE_VAL;
  for (int ti = 0; ti < d.t; ++ti) {
    double sum = 0;
    // Slice sums are added in fixed z order, so the result does not depend on how tasks were
    // scheduled.
    for (int z = 0; z < d.d; ++z) sum += sums[size_t(int64_t(ti) * d.d + z)];
    // Strict > keeps the earliest time point on ties: sums 4, 7, 7 give t = 1.
    if (sum > best) {
      best = sum;
      *t = ti;
    }
  }
  return true;
}
