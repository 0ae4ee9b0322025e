// Comparison measures of frames: one parallel pass over the lines of the frames, read in place.
#include "registration/Measures.h"

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <cmath>
#include <type_traits>
#include <vector>

#include "TwkUi.h"
#include "geometry/Dynamic4D.h"
#include "volops/VolumeOperations.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"

namespace {

// Returns false so that a check can end with "return report(...)"; the error is shown only when
// show is set.
bool report(bool show, const wchar_t* name, const wchar_t* why) {
  if (show) twk::showNamedError(name, why);
  return false;
}

// A frame counts as a volume only when it has voxels, is not an ROI and has a voxel kind that
// twk::voxelElemOf recognises. Functions that accept an ROI in place of a volume test for that
// themselves.
bool volume(const FRAME* f) {
  return f && f->data && f->type != FRM_ROI && twk::voxelElemOf(f) != twk::VoxelElem::Invalid;
}

// Only width, height and depth are compared. Each caller checks time points itself, because some
// of them accept a frame of one time point beside one of many.
bool sameGrid(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

// The ROI (or null) fits the volume of T time points.
bool roiFits(const FRAME* roi, const FRAME* v, int T) {
  // An ROI of one time point is accepted against any T, since callers read it at time point 0 for
  // every t.
  return !roi || (roi->type == FRM_ROI && roi->data && sameGrid(roi, v) && (roi->dim.t == 1 || roi->dim.t == T));
}

// Calls fn(x, va, vb) for every voxel of line (y, z) at time points ta, tb defined in both (neither
// void, NaN nor infinite) and inside the ROI (at time point tr).
template <class Fn>
void forPairs(const FRAME* a, const FRAME* b, const FRAME* roi, int ta, int tb, int tr, int64_t y, int64_t z,
              std::vector<double>& la, std::vector<double>& lb, Fn&& fn) {
  // Both lines are converted into buffers that the caller keeps per thread, so later lines of the
  // same width reuse the storage.
  twk::lineToDoubles(a, y, z, ta, la);
  twk::lineToDoubles(b, y, z, tb, lb);
  // The mask is read at tr, which the caller has already mapped to 0 for an ROI of one time point.
  const uint8_t* mask = roi ? twk::frameLine(roi, y, z, tr) : nullptr;
  for (int64_t x = 0; x < a->dim.w; ++x) {
    // Voxel x is inside the ROI when bit x of its line is set.
    if (mask && !twk::getBit(mask, x)) continue;
    if (twk::isUndefinedReal(la[size_t(x)]) || twk::isUndefinedReal(lb[size_t(x)])) continue;
    fn(la[size_t(x)], lb[size_t(x)]);
  }
}

// Per-thread accumulator for VA_VolCalcZNCC. The first pass fills n, sa and sb; the second pass,
// about the means, fills saa, sbb and sab. la and lb are that thread's line buffers.
struct Sums {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, sd = 0;
  std::vector<double> la, lb;
};

}  // namespace

namespace {

// Calls fn with line y of slice z of time point t in place, typed by the frame's voxels (integer
// and real frames), or as doubles in scratch (ROI lines: 1 and 0).
template <class Fn>
void withTypedLine(const FRAME* f, int64_t y, int64_t z, int64_t t, std::vector<double>& scratch, Fn&& fn) {
  // For the four listed kinds, fn is instantiated with the voxel's own element type, so the loop
  // in addLine reads raw voxels without a conversion pass. Every other kind, ROI lines included,
  // is converted into scratch and passed as doubles.
  const uint8_t* line = twk::frameLine(f, y, z, t);
  switch (twk::voxelElemOf(f)) {
    case twk::VoxelElem::U8: fn(line); break;
    case twk::VoxelElem::U16: fn(reinterpret_cast<const uint16_t*>(line)); break;
    case twk::VoxelElem::U32: fn(reinterpret_cast<const uint32_t*>(line)); break;
    case twk::VoxelElem::F64: fn(reinterpret_cast<const double*>(line)); break;
    default:
      twk::lineToDoubles(f, y, z, t, scratch);
      fn(static_cast<const double*>(scratch.data()));
      break;
  }
}

// A voxel as a double; the 32-bit integer void becomes the real void, so that one value is tested.
template <class T>
inline double voxelAsDouble(T v) {
  // Once 32-bit voids become VOID_VALUE, isUndefinedReal is the only test needed. Converted 8- and
  // 16-bit values are finite and never 1e60, so none of them counts as void.
  if constexpr (std::is_same_v<T, uint32_t>) return v == VOID_INT_VALUE ? VOID_VALUE : double(v);
  else return double(v);
}

struct DiffSums {
  double n = 0, sd = 0;  // voxels compared; the sum of |a - b| or of (a - b)^2
};

// Adds one line pair: the voxels defined in both and inside the mask (null: every voxel).
template <bool Absolute, class A, class B>
void addLine(const A* a, const B* b, const uint8_t* mask, int64_t w, DiffSums& s) {
  // Each line is summed into locals in a fixed x order and added to s once, so a line's
  // contribution does not depend on which thread handles it.
  double n = 0, sd = 0;
  for (int64_t x = 0; x < w; ++x) {
    if (mask && !twk::getBit(mask, x)) continue;
    const double va = voxelAsDouble(a[x]), vb = voxelAsDouble(b[x]);
    if (twk::isUndefinedReal(va) || twk::isUndefinedReal(vb)) continue;
    const double d = va - vb;
    n += 1;
    sd += Absolute ? std::fabs(d) : d * d;
  }
  s.n += n;
  s.sd += sd;
}

}  // namespace

bool VA_VolumeSingleMeasurement(int count, const FRAME* const* frames, const FRAME* roi, int measure, double* value,
                                bool show) {
  const wchar_t* name = L"VA_VolumeSingleMeasurement";
  // Exactly two frames are compared; any other count fails.
  if (count != 2 || !frames || !value) return report(show, name, L"Two volumes are required");
  if (measure != VA_SINGLEMEASURE_RMSD && measure != VA_SINGLEMEASURE_MEANABSDIFF)
    return report(show, name, L"Unknown measure");
  const FRAME* a = frames[0];
  const FRAME* b = frames[1];
  const bool absolute = measure == VA_SINGLEMEASURE_MEANABSDIFF;
  // The mean absolute difference also compares an ROI with a volume (the build test's layers).
  auto usable = [&](const FRAME* f) { return volume(f) || (absolute && f && f->type == FRM_ROI && f->data); };
  if (!usable(a) || !usable(b)) return report(show, name, L"Integer or Real volume is required");
  // Unlike the mutual information function, both frames must have the same number of time points
  // here.
  if (!sameGrid(a, b) || a->dim.t != b->dim.t) return report(show, name, L"Equal dimensions are expected");
  if (!roiFits(roi, a, a->dim.t)) return report(show, name, L"ROI does not match the volumes");
  const int64_t w = a->dim.w, h = a->dim.h, d = a->dim.d, T = a->dim.t;
  // One pass over the lines, read in place; the line sums are joined in a fixed order, so that the
  // value is the same on every run whatever the threads do.
  const DiffSums total = tbb::parallel_deterministic_reduce(
      tbb::blocked_range<int64_t>(0, T * d * h, 16), DiffSums{},
      [&](const tbb::blocked_range<int64_t>& lines, DiffSums s) {
        // These buffers are filled only when a frame falls through to withTypedLine's default
        // branch.
        std::vector<double> scratchA, scratchB;  // ROI lines only
        for (int64_t i = lines.begin(); i != lines.end(); ++i) {
          // The flat line index puts y fastest, then z, then t. For example, with h = 4 and d = 3,
          // i = 17 gives y = 17 % 4 = 1, z = (17 / 4) % 3 = 1 and t = 17 / 12 = 1.
          const int64_t y = i % h, z = (i / h) % d, t = i / (h * d);
          const uint8_t* mask = roi ? twk::frameLine(roi, y, z, roi->dim.t == 1 ? 0 : t) : nullptr;
          // The nested dispatch gives one addLine instantiation for each pair of element types of
          // a and b.
          withTypedLine(a, y, z, t, scratchA, [&](const auto* la) {
            withTypedLine(b, y, z, t, scratchB, [&](const auto* lb) {
              if (absolute) addLine<true>(la, lb, mask, w, s);
              else addLine<false>(la, lb, mask, w, s);
            });
          });
        }
        return s;
      },
      [](DiffSums x, const DiffSums& y) {
        x.n += y.n;
        x.sd += y.sd;
        return x;
      });
  // The count is zero when the ROI is empty or every pair holds a void. This check guards the
  // division below.
  if (total.n == 0) return report(show, name, L"No voxels to compare (empty ROI or void volumes)");
  *value = absolute ? total.sd / total.n : std::sqrt(total.sd / total.n);
  return true;
}

bool VA_IdenticalVolumes(const FRAME* a, const FRAME* b, bool* identical) {
  // Only the frames' presence is checked here; every comparison of kind, size and voxels is left
  // to PR_FramesHaveIdenticalData.
  if (!a || !b || !identical || !a->data || !b->data) return false;
  *identical = PR_FramesHaveIdenticalData(a, b);
  return true;
}

bool VA_VolMaxDiff(const FRAME* a, const FRAME* b, double* maxDiff, int32_t where[4], double* valueA, double* valueB,
                   bool show) {
  const wchar_t* name = L"VA_VolMaxDiff";
  if (!a || !b || !a->data || !b->data || !maxDiff) return report(show, name, L"Two volumes are required");
  if (!sameGrid(a, b) || a->dim.t != b->dim.t) return report(show, name, L"Equal dimensions are expected");
  // Best difference found by one thread. diff starts at -1 so that any defined pair, even one
  // differing by 0, replaces it; at = -1 means none was found yet.
  struct Largest {
    double diff = -1, va = 0, vb = 0;
    int64_t at = -1;  // line index * width + x: the first place of the largest difference
    std::vector<double> la, lb;
  };
  const int64_t w = a->dim.w, h = a->dim.h, d = a->dim.d, T = a->dim.t;
  tbb::enumerable_thread_specific<Largest> local;
  tbb::parallel_for(int64_t(0), T * d * h, [&](int64_t i) {
    Largest& s = local.local();
    const int64_t y = i % h, z = (i / h) % d, t = i / (h * d);
    twk::lineToDoubles(a, y, z, t, s.la);
    twk::lineToDoubles(b, y, z, t, s.lb);
    for (int64_t x = 0; x < w; ++x) {
      const double va = s.la[size_t(x)], vb = s.lb[size_t(x)];
      if (twk::isUndefinedReal(va) || twk::isUndefinedReal(vb)) continue;
      const double diff = std::fabs(va - vb);
      // at orders voxels by x, then y, z and t, so the smallest at among equal differences is the
      // first occurrence in that order.
      const int64_t at = i * w + x;
      // Ties go to the smaller at. The result therefore does not depend on how tbb divides lines
      // among threads.
      if (diff > s.diff || (diff == s.diff && at < s.at)) s.diff = diff, s.va = va, s.vb = vb, s.at = at;
    }
  });
  Largest best;
  // The per-thread winners are merged with the same rule, giving the global first position of the
  // largest difference.
  for (const Largest& s : local)
    if (s.diff > best.diff || (s.diff == best.diff && s.at < best.at)) best.diff = s.diff, best.va = s.va, best.vb = s.vb, best.at = s.at;
  // best.at stays -1 only when no thread saw a pair defined in both frames.
  if (best.at < 0) return report(show, name, L"No voxels to compare (void volumes)");
  *maxDiff = best.diff;
  if (where) {
    // Decomposes at the same way it was built. For example, with w = 10, h = 4, d = 3 and at =
    // 173: x = 3, line = 17, y = 1, z = 1, t = 1.
    const int64_t line = best.at / w;
    where[0] = int32_t(best.at % w);
    where[1] = int32_t(line % h);
    where[2] = int32_t((line / h) % d);
    where[3] = int32_t(line / (h * d));
  }
  if (valueA) *valueA = best.va;
  if (valueB) *valueB = best.vb;
  return true;
}

FRAME* VA_RoisXOR(const FRAME* a, const FRAME* b, bool show) {
  const wchar_t* name = L"VA_RoisXOR";
  if (!a || !b || a->type != FRM_ROI || b->type != FRM_ROI || !a->data || !b->data) {
    report(show, name, L"Two ROIs are required");
    return nullptr;
  }
  if (!sameGrid(a, b)) {
    report(show, name, L"Equal dimensions are expected");
    return nullptr;
  }
  // The output takes the larger time-point count. Frames with fewer time points are handled by
  // lineOf below.
  const int T = std::max(a->dim.t, b->dim.t);
  FramePtr out(PR_FrameCreate(FRM_ROI, 1, DIM3D{a->dim.w, a->dim.h, a->dim.d, T}, true));
  if (!out) {
    report(show, name, L"Not enough memory");
    return nullptr;
  }
  const int64_t h = a->dim.h, d = a->dim.d, bytes = out->lineBytes;
  // A one-time-point ROI supplies its only line at every t. Past a frame's last time point lineOf
  // gives null, which is read as all zero bytes, so the XOR copies the other ROI's line there.
  auto lineOf = [](const FRAME* f, int64_t y, int64_t z, int t) -> const uint8_t* {
    if (f->dim.t == 1) return twk::frameLine(f, y, z, 0);
    return t < f->dim.t ? twk::frameLine(f, y, z, t) : nullptr;
  };
  tbb::parallel_for(int64_t(0), int64_t(T) * d * h, [&](int64_t i) {
    const int64_t y = i % h, z = (i / h) % d;
    const int t = int(i / (h * d));
    const uint8_t* la = lineOf(a, y, z, t);
    const uint8_t* lb = lineOf(b, y, z, t);
    uint8_t* lo = twk::frameLine(out.get(), y, z, t);
    // The whole stored line is XORed byte by byte over the output's lineBytes, which covers
    // several voxels per byte.
    for (int64_t k = 0; k < bytes; ++k) lo[k] = uint8_t((la ? la[k] : 0) ^ (lb ? lb[k] : 0));
    // Bits past the last voxel are cleared, so set padding bits in either input cannot leave set
    // bits beyond the ROI's width.
    twk::clearRoiPadding(lo, a->dim.w, bytes);
  });
  // Ownership passes from the FramePtr to the caller only after every line is written.
  return out.release();
}

bool VA_VolPairCalculateMutualInfoOverROI(int measure, const FRAME* a, const FRAME* b, const FRAME* roi, int t,
                                          double* value, bool show) {
  const wchar_t* name = L"VA_VolPairCalculateMutualInfoOverROI";
  // Without an output there is nothing to report to, so the function fails silently.
  if (!value) return false;
  if (measure != 3 && measure != 4) return report(show, name, L"Unknown measure");
  if (!volume(a) || !volume(b)) return report(show, name, L"Integer or Real volume is required");
  if (!sameGrid(a, b)) return report(show, name, L"Equal dimensions are expected");
  const int T = std::max(a->dim.t, b->dim.t);
  // Each frame must have either one time point or the larger count T.
  if ((a->dim.t != 1 && a->dim.t != T) || (b->dim.t != 1 && b->dim.t != T))
    return report(show, name, L"Equal numbers of time points are expected");
  if (t < 0 || t >= T) return report(show, name, L"Invalid time point");
  if (!roiFits(roi, a, T)) return report(show, name, L"ROI does not match the volumes");
  // A frame of one time point is always read at time point 0, whatever t is asked for.
  const int ta = a->dim.t == 1 ? 0 : t, tb = b->dim.t == 1 ? 0 : t, tr = roi && roi->dim.t == 1 ? 0 : t;
  // The pairs in one fixed voxel order (slice by slice, gathered in parallel).
  const int64_t h = a->dim.h, d = a->dim.d;
  // Each slice gets its own vectors, so the parallel tasks never write to shared storage. Joining
  // them in z order afterwards gives the same sample sequence on every run.
  std::vector<std::vector<double>> pa(static_cast<size_t>(d)), pb(static_cast<size_t>(d));
  tbb::parallel_for(int64_t(0), d, [&](int64_t z) {
    std::vector<double> la, lb;
    for (int64_t y = 0; y < h; ++y)
      forPairs(a, b, roi, ta, tb, tr, y, z, la, lb, [&](double va, double vb) {
        pa[size_t(z)].push_back(va);
        pb[size_t(z)].push_back(vb);
      });
  });
  std::vector<double> sa, sb;
  for (int64_t z = 0; z < d; ++z) {
    sa.insert(sa.end(), pa[size_t(z)].begin(), pa[size_t(z)].end());
    sb.insert(sb.end(), pb[size_t(z)].begin(), pb[size_t(z)].end());
  }
  if (sa.empty()) return report(show, name, L"No voxels to compare (empty ROI or void volumes)");
  // The paired samples go to VA_SampleMutualInfo in slice, row and column order.
  VA_SampleMutualInfo(measure, sa.data(), sb.data(), int64_t(sa.size()), value);
  return true;
}

bool VA_VolCalcZNCC(const FRAME* a, const FRAME* b, const FRAME* roi, double* value, bool show) {
  const wchar_t* name = L"VA_VolCalcZNCC";
  if (!value) return false;
  if (!volume(a) || !volume(b)) return report(show, name, L"Integer or Real volume is required");
  if (!sameGrid(a, b)) return report(show, name, L"Equal dimensions are expected");
  // Only single-time-point volumes are correlated, and the ROI must then have one time point as
  // well.
  if (a->dim.t != 1 || b->dim.t != 1) return report(show, name, L"3D volume is required");
  if (!roiFits(roi, a, 1)) return report(show, name, L"ROI does not match the volumes");
  const int64_t h = a->dim.h, d = a->dim.d;
  tbb::enumerable_thread_specific<Sums> local;
  tbb::parallel_for(int64_t(0), d * h, [&](int64_t i) {
    Sums& s = local.local();
    forPairs(a, b, roi, 0, 0, 0, i % h, i / h, s.la, s.lb, [&](double va, double vb) {
      s.n += 1, s.sa += va, s.sb += vb;
    });
  });
  // The first pass gives only counts and plain sums; the means come from them.
  double n = 0, ma = 0, mb = 0;
  for (const Sums& s : local) n += s.n, ma += s.sa, mb += s.sb;
  if (n == 0) return report(show, name, L"No voxels to compare (empty ROI or void volumes)");
  ma /= n;
  mb /= n;
  // Second pass about the means: no cancellation for volumes with a large offset.
  tbb::enumerable_thread_specific<Sums> second;
  tbb::parallel_for(int64_t(0), d * h, [&](int64_t i) {
    Sums& s = second.local();
    forPairs(a, b, roi, 0, 0, 0, i % h, i / h, s.la, s.lb, [&](double va, double vb) {
      s.saa += (va - ma) * (va - ma), s.sbb += (vb - mb) * (vb - mb), s.sab += (va - ma) * (vb - mb);
    });
  });
  double saa = 0, sbb = 0, sab = 0;
  for (const Sums& s : second) saa += s.saa, sbb += s.sbb, sab += s.sab;
  // Writing !(x > 0) also rejects a NaN sum. A zero variance in either volume leaves r undefined.
  if (!(saa > 0) || !(sbb > 0)) return report(show, name, L"The correlation of a constant volume is undefined");
  *value = sab / std::sqrt(saa * sbb);
  return true;
}

bool VA_VolMeasureTV(bool twoD, const FRAME* frame, double* value, bool show) {
  const wchar_t* name = L"VA_VolMeasureTV";
  if (!value) return false;
  if (!volume(frame)) return report(show, name, L"Integer or Real volume is required");
  const int64_t w = frame->dim.w, h = frame->dim.h, d = frame->dim.d, T = frame->dim.t;
  // Per-thread buffers hold the current line, the line below (y + 1) and the same line in the next
  // slice (z + 1), with the running sum.
  struct Lines {
    std::vector<double> here, below, next;
    double sum = 0;
  };
  tbb::enumerable_thread_specific<Lines> local;
  tbb::parallel_for(int64_t(0), T * d * h, [&](int64_t i) {
    Lines& l = local.local();
    const int64_t y = i % h, z = (i / h) % d, t = i / (h * d);
    twk::lineToDoubles(frame, y, z, t, l.here);
    // The neighbouring lines are read only when they exist. Otherwise dy or dz is 0 below and the
    // stale buffer is never indexed.
    if (y + 1 < h) twk::lineToDoubles(frame, y + 1, z, t, l.below);
    if (!twoD && z + 1 < d) twk::lineToDoubles(frame, y, z + 1, t, l.next);
    // A void at either end gives 0, so a void voxel adds nothing instead of a difference near
    // 1e60.
    auto diff = [](double from, double to) {
      return twk::isUndefinedReal(from) || twk::isUndefinedReal(to) ? 0.0 : to - from;
    };
    for (int64_t x = 0; x < w; ++x) {
      const double v = l.here[size_t(x)];
      const double dx = x + 1 < w ? diff(v, l.here[size_t(x + 1)]) : 0.0;
      const double dy = y + 1 < h ? diff(v, l.below[size_t(x)]) : 0.0;
      const double dz = !twoD && z + 1 < d ? diff(v, l.next[size_t(x)]) : 0.0;
      // For example, v = 2, right neighbour 5, voxel below 6 and next slice 2 give dx = 3, dy = 4
      // and dz = 0, which adds 5.
      l.sum += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  });
  double sum = 0;
  for (const Lines& l : local) sum += l.sum;
  *value = sum;
  return true;
}
