/*
 * Computes per-voxel results along the time axis of 4D volume frames: subtraction from the first
 * time point, mean, maximum, integral, grouping by a dynamic coordinate, a multi-echo T2 fit,
 * mutual information between consecutive time points, IVIM residuals, a 4D gradient, enhancement
 * maps and a time-wise texture-gradient maximum, plus reshaping between slices and time points.
 * Many functions read through forLines, which gives a callback each (y, z) line of a range of time
 * points as doubles converted by readLine, in parallel; the callback writes the matching line of a
 * 64-bit real output through realLine. Void voxels arrive as VOID_VALUE and are tested with
 * isUndefinedReal, so each result is built from defined samples only. Failures return null or
 * false after an optional named message, and outputs stay in FramePtr until release, so early
 * returns free them.
 */
#include "geometry/Dynamic4D.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "DicomRec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "docsupport/DocSupport.h"
#include "dynamics/Dynamics.h"
#include "filters/Filters.h"
#include "filters/TextureMaps.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Needs a frame with data and a voxel element readLine can convert; ROI frames are refused
// although readLine handles bits, so the maps below read integer or real intensities.
bool usable(const FRAME* f) {
  return f && f->data && twk::voxelElemOf(f) != twk::VoxelElem::Invalid && f->type != FRM_ROI;
}

// One line of time point t as doubles; void voxels read as VOID_VALUE.
void readLine(const FRAME* f, int64_t y, int64_t z, int64_t t, double* out) {
  const uint8_t* line = twk::frameLine(f, y, z, t);
  const int64_t w = f->dim.w;
  // 8- and 16-bit values and bits convert directly; a 32-bit VOID_INT_VALUE becomes VOID_VALUE;
  // doubles are copied as stored, so a stored void stays void; any other element reads as zeros.
  // out must hold dim.w doubles.
  switch (twk::voxelElemOf(f)) {
    case twk::VoxelElem::U8: for (int64_t x = 0; x < w; ++x) out[x] = line[x]; break;
    case twk::VoxelElem::U16:
      for (int64_t x = 0; x < w; ++x) out[x] = reinterpret_cast<const uint16_t*>(line)[x];
      break;
    case twk::VoxelElem::U32:
      for (int64_t x = 0; x < w; ++x) {
        const uint32_t v = reinterpret_cast<const uint32_t*>(line)[x];
        out[x] = v == VOID_INT_VALUE ? VOID_VALUE : double(v);
      }
      break;
    case twk::VoxelElem::F64: std::memcpy(out, line, size_t(w) * sizeof(double)); break;
    case twk::VoxelElem::Bit: for (int64_t x = 0; x < w; ++x) out[x] = twk::getBit(line, x) ? 1 : 0; break;
    default: std::fill(out, out + w, 0.0); break;
  }
}

// Calls fn(y, z, lines) for every line of the w x h x d grid in parallel, lines[t] holding line
// (y, z) of time point t0 + t as doubles.
template <class Fn>
void forLines(const FRAME* f, int t0, int t1, Fn&& fn) {
  // n is the count of time points t0..t1, e.g. t0 = 2, t1 = 4 gives three lines per call. Each
  // thread's buffer holds n × w doubles and is overwritten for the next (y, z), so fn must not
  // keep the line pointers after it returns.
  const int64_t h = f->dim.h, n = t1 - t0 + 1, w = f->dim.w;
  tbb::enumerable_thread_specific<std::vector<double>> buffers;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, h * f->dim.d, 16), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<double>& buffer = buffers.local();
    buffer.resize(size_t(n * w));
    std::vector<const double*> lines(static_cast<size_t>(n));
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      // Lines are numbered y fastest: with h = 8, i = 19 is y 3, z 2.
      const int64_t y = i % h, z = i / h;
      for (int64_t t = 0; t < n; ++t) {
        readLine(f, y, z, t0 + t, buffer.data() + t * w);
        lines[size_t(t)] = buffer.data() + t * w;
      }
      // fn runs on several threads at once, so it may write only line (y, z) of its outputs or
      // thread-local state.
      fn(y, z, lines.data());
    }
  });
}

// Valid only on 64-bit FRM_REAL frames, which is how every output here is created.
double* realLine(FRAME* f, int64_t y, int64_t z, int64_t t) {
  return reinterpret_cast<double*>(twk::frameLine(f, y, z, t));
}

bool checkInterval(const FRAME* f, int t0, int t1, const wchar_t* name, bool show) {
  // Accepts 0 ≤ t0 ≤ t1 < dim.t; a single time point (t0 == t1) passes.
  if (t0 < 0 || t1 < t0 || t1 >= f->dim.t) {
    if (show) twk::showNamedError(name, L"Invalid time interval");
    return false;
  }
  return true;
}

// Reports when asked and returns null, so a caller can refuse in one return statement.
FRAME* failFrame(const wchar_t* name, const wchar_t* why, bool show) {
  if (show) twk::showNamedError(name, why);
  return nullptr;
}

}  // namespace

// Keeps all T time points: time point t holds frame[t] − frame[0], so time point 0 is zero
// wherever it is defined. Values 5, 8, 3 over time give 0, 3, −2; a void at either time point
// gives void.
FRAME* VA_VolDynSubtraction(const FRAME* frame, bool show) {
  const wchar_t* name = L"VA_VolDynSubtraction";
  if (!usable(frame)) return failFrame(name, L"Integer or Real volume is required", show);
  if (frame->dim.t < 2) return failFrame(name, L"4D volume is required", show);
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, frame->dim, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  const int T = frame->dim.t;
  forLines(frame, 0, T - 1, [&](int64_t y, int64_t z, const double* const* lines) {
    for (int t = 0; t < T; ++t) {
      double* dst = realLine(out.get(), y, z, t);
      for (int64_t x = 0; x < frame->dim.w; ++x) {
        const double a = lines[t][x], b = lines[0][x];
        dst[x] = twk::isUndefinedReal(a) || twk::isUndefinedReal(b) ? VOID_VALUE : a - b;
      }
    }
  });
  return out.release();
}

namespace {

// A 3D real map of each voxel's defined values over t0..t1 reduced by reduce(values, count).
template <class Reduce>
FRAME* reduceOverTime(const FRAME* frame, int t0, int t1, const wchar_t* name, bool show, Reduce&& reduce) {
  // The output is one time point on the input grid; reduce gets the n lines of t0..t1 and the
  // column x, and its return value is stored as it is.
  if (!usable(frame)) return failFrame(name, L"Integer or Real volume is required", show);
  if (!checkInterval(frame, t0, t1, name, show)) return nullptr;
  const DIM3D d{frame->dim.w, frame->dim.h, frame->dim.d, 1};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, d, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  const int n = t1 - t0 + 1;
  forLines(frame, t0, t1, [&](int64_t y, int64_t z, const double* const* lines) {
    double* dst = realLine(out.get(), y, z, 0);
    for (int64_t x = 0; x < d.w; ++x) dst[x] = reduce(lines, x, n);
  });
  return out.release();
}

}  // namespace

namespace {

// The mean over t0..t1 of a frame of 8- or 16-bit voxels, which cannot hold the void value: every
// line summed straight from the time points into one accumulator line, no conversion buffers.
template <class V>
FRAME* averageNarrow(const FRAME* frame, int t0, int t1) {
  // Returns null only when the output cannot be created; the caller then takes the general path.
  const DIM3D d{frame->dim.w, frame->dim.h, frame->dim.d, 1};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, d, false));
  if (!out) return nullptr;
  const double n = t1 - t0 + 1;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.h) * d.d, 8), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<uint32_t> sum(static_cast<size_t>(d.w));
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      const int64_t y = i % d.h, z = i / d.h;
      // The accumulator is reset per line because one vector serves every line of the task's
      // range.
      std::fill(sum.begin(), sum.end(), 0u);
      for (int t = t0; t <= t1; ++t) {
        const V* line = reinterpret_cast<const V*>(twk::frameLine(frame, y, z, t));
        for (int64_t x = 0; x < d.w; ++x) sum[size_t(x)] += line[x];
      }
      double* dst = realLine(out.get(), y, z, 0);
      // The sum is divided by the count as a double: three time points summing to 301 give
      // 100.333.
      for (int64_t x = 0; x < d.w; ++x) dst[x] = sum[size_t(x)] / n;
    }
  });
  return out.release();
}

}  // namespace

// The integer path is taken only for 8- or 16-bit voxels on an interval checked without a message;
// other element types, a longer interval or a failed allocation fall through to reduceOverTime,
// which checks again and reports when show is set.
FRAME* VA_VolDynamicAverage(const FRAME* frame, int t0, int t1, bool show) {
  // Sums of up to 65,536 16-bit values fit 32 bits.
  if (usable(frame) && t1 - t0 < 65536 && checkInterval(frame, t0, t1, L"VA_VolDynamicAverage", false)) {
    const twk::VoxelElem e = twk::voxelElemOf(frame);
    FRAME* out = e == twk::VoxelElem::U8    ? averageNarrow<uint8_t>(frame, t0, t1)
                 : e == twk::VoxelElem::U16 ? averageNarrow<uint16_t>(frame, t0, t1)
                                            : nullptr;
    if (out) return out;
  }
  // Averages defined values only: 10, void, 20 give 15; a voxel void at every time point stays
  // void.
  return reduceOverTime(frame, t0, t1, L"VA_VolDynamicAverage", show, [](const double* const* lines, int64_t x, int n) {
    double sum = 0;
    int count = 0;
    for (int t = 0; t < n; ++t)
      if (!twk::isUndefinedReal(lines[t][x])) {
        sum += lines[t][x];
        ++count;
      }
    return count ? sum / count : VOID_VALUE;
  });
}

// The starting value of best is never returned: the first defined value replaces it through any,
// so −3, void, −7 give −3 and an all-void voxel gives VOID_VALUE.
FRAME* VA_VolDynamicMax(const FRAME* frame, int t0, int t1, bool show) {
  return reduceOverTime(frame, t0, t1, L"VA_VolDynamicMax", show, [](const double* const* lines, int64_t x, int n) {
    double best = -VOID_VALUE;
    bool any = false;
    for (int t = 0; t < n; ++t)
      if (!twk::isUndefinedReal(lines[t][x])) {
        best = any ? std::max(best, lines[t][x]) : lines[t][x];
        any = true;
      }
    return any ? best : VOID_VALUE;
  });
}

// order[i] is the stored time index of the i-th point of the walk, and t0 and t1 are positions in
// that walk, not stored time points. Every one of the T entries of order is range-checked, not
// only those of the interval.
FRAME* VA_VolDynamicIntegral(const FRAME* frame, const DYNCRD* dyn, const int* order, int t0, int t1, bool show) {
  const wchar_t* name = L"VA_VolDynamicIntegral";
  if (!usable(frame)) return failFrame(name, L"Integer or Real volume is required", show);
  if (!dyn || !order) return failFrame(name, L"Dynamic coordinates are required", show);
  if (!checkInterval(frame, t0, t1, name, show)) return nullptr;
  const int T = frame->dim.t;
  for (int i = 0; i < T; ++i)
    if (order[i] < 0 || order[i] >= T) return failFrame(name, L"Invalid time order", show);
  const DIM3D d{frame->dim.w, frame->dim.h, frame->dim.d, 1};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, d, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  // The whole frame's lines are read (time points in stored order); the sum walks the order. A
  // curve with an undefined point inside the interval has no integral over it: the voxel is void
  // (the sum of the defined pieces would be the integral of a shorter interval).
  forLines(frame, 0, T - 1, [&](int64_t y, int64_t z, const double* const* lines) {
    double* dst = realLine(out.get(), y, z, 0);
    for (int64_t x = 0; x < d.w; ++x) {
      double sum = 0;
      // With t0 == t1 the loop does not run and the voxel is 0 when its single point is defined.
      bool defined = !twk::isUndefinedReal(lines[order[t0]][x]);
      for (int i = t0; i < t1 && defined; ++i) {
        const double a = lines[order[i]][x], b = lines[order[i + 1]][x];
        defined = !twk::isUndefinedReal(b);
        // Trapezoid rule: values 2 and 4 at times 0 and 10 add 0.5 × 6 × 10 = 30. The sign follows
        // the time difference, so a walk that goes back in time subtracts.
        if (defined) sum += 0.5 * (a + b) * (dyn[order[i + 1]].time - dyn[order[i]].time);
      }
      dst[x] = defined ? sum : VOID_VALUE;
    }
  });
  return out.release();
}

// Type 0 gives the mean, 1 the median, 2 the population standard deviation (root of the mean
// squared deviation) and 3 that deviation over |mean|; the output has one time point per group of
// equal coordinate.
CVol* VA_AggregateVolume4D(int type, bool all, const CVol* vol, bool show) {
  const wchar_t* name = L"VA_AggregateVolume4D";
  auto fail = [&](const wchar_t* why) -> CVol* {
    if (show) twk::showNamedError(name, why);
    return nullptr;
  };
  if (!vol || !usable(vol->frame)) return fail(L"Integer or Real volume is required");
  if (vol->T() < 2 || !vol->dyn) return fail(L"4D volume is required");
  if (type < 0 || type > 3) return fail(L"Invalid Aggregate type");
  const DYNDIM kind = vol->GetDynType();
  // Grouping uses a dynamic coordinate other than time, read through VA_DynCoordinate.
  if (kind == DYN_TIME || kind == DYN_UNKNOWN) return fail(L"Invalid Dynamic dimension");
  // Groups of time indices.
  std::vector<std::vector<int>> groups;
  const int T = vol->T();
  auto value = [&](int t) { return VA_DynCoordinate(vol->dyn[t], kind); };
  // Coordinates 1, 1, 2, 1 group as {0, 1, 3}, {2} with all and as runs {0, 1}, {2}, {3} without;
  // groups keep the order of their first member.
  for (int t = 0; t < T; ++t) {
    std::vector<int>* group = nullptr;
    if (all) {
      // With all, a group is created only when no first value matches, so first values are
      // distinct and at most one group matches. The pointer into groups stays valid because
      // push_back runs only when no group was found.
      for (auto& g : groups)
        if (value(g[0]) == value(t)) group = &g;
    } else if (!groups.empty() && value(groups.back().back()) == value(t)) {
      group = &groups.back();
    }
    if (group) group->push_back(t);
    else groups.push_back({t});
  }
  const int G = int(groups.size());
  const DIM3D d{vol->W(), vol->H(), vol->D(), G};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, d, false));
  if (!out) return fail(L"Not enough memory");
  forLines(vol->frame, 0, T - 1, [&](int64_t y, int64_t z, const double* const* lines) {
    std::vector<double> v;
    for (int g = 0; g < G; ++g) {
      double* dst = realLine(out.get(), y, z, g);
      for (int64_t x = 0; x < d.w; ++x) {
        v.clear();
        for (int t : groups[size_t(g)])
          if (!twk::isUndefinedReal(lines[t][x])) v.push_back(lines[t][x]);
        if (v.empty()) {
          dst[x] = VOID_VALUE;
          continue;
        }
        // Example for the median: defined values 3, 9, 4, 1 sort to 1, 3, 4, 9 and the middle pair
        // gives 3.5.
        const double mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
        if (type == 1) {
          std::sort(v.begin(), v.end());
          const size_t m = v.size() / 2;
          dst[x] = v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
        } else if (type == 0) {
          dst[x] = mean;
        } else {
          double ss = 0;
          for (double a : v) ss += (a - mean) * (a - mean);
          const double residual = std::sqrt(ss / double(v.size()));
          // Values 2 and 6 give mean 4 and deviation 2, so type 3 yields 0.5; a zero mean gives 0
          // instead of a division.
          dst[x] = type == 2 ? residual : (mean != 0 ? residual / std::fabs(mean) : 0.0);
        }
      }
    }
  });
  // The clone takes the output frame through FrameHandOff.
  CVol* result = VA_CloneByReformat(vol, FrameHandOff(out), nullptr, nullptr, nullptr, show);
  if (!result) return nullptr;
  // The copied coordinates are replaced by G records, each the first member's of its group; if
  // allocation fails the result keeps a null dyn.
  pf_free(&result->dyn);
  result->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(G) * int64_t(sizeof(DYNCRD))));
  if (result->dyn)
    for (int g = 0; g < G; ++g) result->dyn[g] = vol->dyn[groups[size_t(g)][0]];
  // The records of the first time point stand for every group.
  if (result->dicom && result->numDicom > vol->D()) {
    for (int64_t i = vol->D(); i < result->numDicom; ++i) delete result->dicom[i];
    result->numDicom = vol->D();
  }
  return result;
}

// stable_sort keeps the input order of equal first times, and a null volume or one without dyn
// counts as time 0; n of 0 is accepted.
bool VA_SortVolumeArrayByTime(CVol** volumes, int n, bool show) {
  if (!volumes || n < 0) {
    if (show) twk::showNamedError(L"VA_SortVolumeArrayByTime", L"Invalid volume array");
    return false;
  }
  auto timeOf = [](const CVol* v) { return v && v->dyn ? v->dyn[0].time : 0.0; };
  std::stable_sort(volumes, volumes + n, [&](const CVol* a, const CVol* b) { return timeOf(a) < timeOf(b); });
  return true;
}

// Both outputs are cleared before any further check, so every later failure leaves them null; on
// success the caller owns both volumes.
bool VA_FoldMultiechoVolume4D(const CVol* vol, const VA_VOLSMOOTH* smooth, double airThreshold, CVol** s0, CVol** t2,
                              bool show) {
  const wchar_t* name = L"CVol::FoldMultiechoVolume4D";
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(name, why);
    return false;
  };
  if (!s0 || !t2) return false;
  *s0 = *t2 = nullptr;
  if (!vol || !usable(vol->frame) || vol->T() < 2 || !vol->dyn) return fail(L"4D volume is required");
  const int T = vol->T();
  std::vector<double> te(static_cast<size_t>(T));
  for (int t = 0; t < T; ++t) te[size_t(t)] = vol->dyn[t].echoTime;
  // Echo times that are all equal leave no slope to fit.
  if (*std::max_element(te.begin(), te.end()) - *std::min_element(te.begin(), te.end()) <= 0)
    return fail(L"Echo times should differ");
  // The smoothed echoes, when asked for, are the only copy of the series made here.
  FramePtr smoothed(smooth ? VA_VolSmoothWithROI(smooth, vol->frame, -1, nullptr, vol->Spc(), false, show) : nullptr);
  // A smoothing failure returns without a message here; VA_VolSmoothWithROI received show.
  if (smooth && !smoothed) return false;
  const FRAME* source = smoothed ? smoothed.get() : vol->frame;
  const DIM3D d{vol->W(), vol->H(), vol->D(), 1};
  FramePtr a(PR_FrameCreate(FRM_REAL, 64, d, false));
  FramePtr b(PR_FrameCreate(FRM_REAL, 64, d, false));
  if (!a || !b) return fail(L"Not enough memory");
  forLines(source, 0, T - 1, [&](int64_t y, int64_t z, const double* const* lines) {
    double* out0 = realLine(a.get(), y, z, 0);
    double* out1 = realLine(b.get(), y, z, 0);
    for (int64_t x = 0; x < d.w; ++x) {
      // ln S = ln S0 - TE / T2, weighted by S^2 (the variance of ln S goes as 1 / S^2).
      double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, top = 0;
      bool defined = false;
      for (int t = 0; t < T; ++t) {
        const double s = lines[t][x];
        if (twk::isUndefinedReal(s)) continue;
        defined = true;
        top = std::max(top, s);
        // A non-positive sample has no logarithm and is skipped from the fit, but it still makes
        // the voxel defined and counts toward its peak.
        if (!(s > 0)) continue;
        const double w = s * s, l = std::log(s);
        sw += w;
        sx += w * te[size_t(t)];
        sy += w * l;
        sxx += w * te[size_t(t)] * te[size_t(t)];
        sxy += w * te[size_t(t)] * l;
      }
      // A voxel of no defined echo has no signal to call air or to fit: it stays undefined.
      if (!defined) {
        out0[x] = out1[x] = VOID_VALUE;
        continue;
      }
      // Weighted least-squares normal equations; det > 0 needs at least two distinct echo times
      // among positive samples. S = 100 at TE 0 and 50 at TE 0.05 give slope ln 0.5 / 0.05 ≈
      // −13.86, so T2 ≈ 0.0721 and S0 = 100, as two points are fitted exactly whatever their
      // weights.
      const double det = sw * sxx - sx * sx;
      const double slope = det > 0 ? (sw * sxy - sx * sy) / det : 0.0;
      // Air (peak at or below the threshold), an unfittable voxel or a signal that does not decay
      // gives 0, not void; a negative slope is needed for a positive T2.
      if (top <= airThreshold || !(det > 0) || !(slope < 0)) {
        out0[x] = out1[x] = 0;
        continue;
      }
      // (sy − slope·sx) / sw is the fitted ln S at TE 0.
      out0[x] = std::exp((sy - slope * sx) / sw);
      out1[x] = -1.0 / slope;
    }
  });
  // The smoothed copy is freed before the two clones are made, so the three never coexist.
  smoothed.reset();
  *s0 = VA_CloneByReformat(vol, FrameHandOff(a), nullptr, nullptr, nullptr, show);
  *t2 = *s0 ? VA_CloneByReformat(vol, FrameHandOff(b), nullptr, nullptr, nullptr, show) : nullptr;
  // The T2 clone is tried only after the S0 clone succeeds; deleting a null pointer does nothing.
  if (!*s0 || !*t2) {
    delete *s0;
    delete *t2;
    *s0 = *t2 = nullptr;
    return false;
  }
  (*s0)->name = PR_AddFileNameSfx((*s0)->name, L"_TE0");
  (*t2)->name = PR_AddFileNameSfx((*t2)->name, L"_T2");
  (*t2)->unit = L"sec";
  // Each output keeps the first echo's coordinates and only the first D DICOM records.
  for (CVol* v : {*s0, *t2}) {
    if (v->dyn) v->dyn[0] = vol->dyn[0];
    if (v->dicom && v->numDicom > vol->D()) {
      for (int64_t i = vol->D(); i < v->numDicom; ++i) delete v->dicom[i];
      v->numDicom = vol->D();
    }
  }
  return true;
}

// Builds a 64 × 64 joint histogram of defined pairs over ranges taken from their own minima and
// maxima and measures entropies in natural logarithms. Measure 3 returns Ha + Hb − Hab; any other
// measure returns (Ha + Hb) / Hab, or 0 when Hab is 0. The result is both returned and stored in
// *value.
double VA_SampleMutualInfo(int measure, const double* a, const double* b, int64_t n, double* value) {
  constexpr int kBins = 64;
  // Only pairs of two defined samples count: a void, NaN or infinite sample has no bin.
  auto defined = [&](int64_t i) { return !twk::isUndefinedReal(a[i]) && !twk::isUndefinedReal(b[i]); };
  double alo = HUGE_VAL, ahi = -HUGE_VAL, blo = HUGE_VAL, bhi = -HUGE_VAL;
  int64_t pairs = 0;
  for (int64_t i = 0; i < n; ++i)
    if (defined(i)) {
      ++pairs;
      alo = std::min(alo, a[i]), ahi = std::max(ahi, a[i]);
      blo = std::min(blo, b[i]), bhi = std::max(bhi, b[i]);
    }
  // No pairs gives the range [−0.5, 0.5]; constant samples such as all 7 give [6.5, 7.5], so bin
  // never divides by zero.
  auto widen = [pairs](double* lo, double* hi) {
    if (pairs == 0) *lo = *hi = 0;
    // numpy widens an empty range by 0.5 on either side.
    if (*hi == *lo) {
      *lo -= 0.5;
      *hi += 0.5;
    }
  };
  widen(&alo, &ahi);
  widen(&blo, &bhi);
  // v − lo is never negative for a defined sample, so the cast floors; the maximum reaches kBins
  // and is clamped into the last bin. Over 0..10, v = 10 gives 64 → 63 and v = 5 gives 32.
  auto bin = [](double v, double lo, double hi) {
    const int k = int((v - lo) / (hi - lo) * kBins);
    return std::clamp(k, 0, kBins - 1);
  };
  std::vector<double> joint(kBins * kBins, 0.0), pa(kBins, 0.0), pb(kBins, 0.0);
  for (int64_t i = 0; i < n; ++i)
    if (defined(i)) joint[size_t(bin(a[i], alo, ahi) * kBins + bin(b[i], blo, bhi))] += 1;
  for (int i = 0; i < kBins; ++i)
    for (int j = 0; j < kBins; ++j) {
      pa[size_t(i)] += joint[size_t(i * kBins + j)];
      pb[size_t(j)] += joint[size_t(i * kBins + j)];
    }
  // With no pairs every count is zero, so no term divides by total and the result is 0.
  const double total = double(pairs);
  double ha = 0, hb = 0, hab = 0;
  for (double c : joint)
    if (c > 0) hab -= c / total * std::log(c / total);
  for (double c : pa)
    if (c > 0) ha -= c / total * std::log(c / total);
  for (double c : pb)
    if (c > 0) hb -= c / total * std::log(c / total);
  // Identical a and b spread evenly over all 64 bins give Ha = Hb = Hab = ln 64: measure 3 yields
  // ≈ 4.16, the other 2.
  const double v = measure == 3 ? ha + hb - hab : (hab > 0 ? (ha + hb) / hab : 0.0);
  if (value) *value = v;
  return v;
}

// Averages SampleMutualInfo over the T − 1 consecutive pairs (t, t + 1); the ROI may have one time
// point for all or one per time point.
bool VA_Vol4D_CalculateMutualInfoOverROI(int measure, const FRAME* frame, const FRAME* roi, double* value, bool show) {
  const wchar_t* name = L"VA_Vol4D_CalculateMutualInfoOverROI";
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(name, why);
    return false;
  };
  if (!value) return false;
  if (!usable(frame)) return fail(L"Integer or Real volume is required");
  if (frame->dim.t < 2) return fail(L"4D volume is required");
  if (measure != 3 && measure != 4) return fail(L"Unknown measure");
  if (roi && (roi->type != FRM_ROI || roi->dim.w != frame->dim.w || roi->dim.h != frame->dim.h ||
              roi->dim.d != frame->dim.d || (roi->dim.t != 1 && roi->dim.t != frame->dim.t)))
    return fail(L"ROI does not match the volume");
  const int T = frame->dim.t;
  // Each time point's defined voxels inside the ROI, in one fixed voxel order.
  std::vector<std::vector<double>> values(static_cast<size_t>(T));
  // Each task fills only its own values[t], so tasks share no written state.
  tbb::parallel_for(0, T, [&](int t) {
    std::vector<double>& v = values[size_t(t)];
    std::vector<double> line(static_cast<size_t>(frame->dim.w));
    for (int z = 0; z < frame->dim.d; ++z)
      for (int y = 0; y < frame->dim.h; ++y) {
        readLine(frame, y, z, t, line.data());
        for (int x = 0; x < frame->dim.w; ++x)
          if (!roi || twk::roiBit(roi, x, y, z, roi->dim.t == 1 ? 0 : t)) v.push_back(line[size_t(x)]);
      }
  });
  std::vector<double> per(static_cast<size_t>(T - 1));
  tbb::parallel_for(0, T - 1, [&](int t) {
    const std::vector<double>& a = values[size_t(t)];
    // Sample i of a is paired with sample i of b, the same voxel when both time points take the
    // same ROI voxels; the count is that of a.
    VA_SampleMutualInfo(measure, a.data(), values[size_t(t + 1)].data(), int64_t(a.size()), &per[size_t(t)]);
  });
  // Emptiness is tested after the pairs are measured; SampleMutualInfo on zero samples returns 0
  // without dividing.
  if (values[0].empty()) return fail(L"ROI is empty");
  *value = std::accumulate(per.begin(), per.end(), 0.0) / double(T - 1);
  return true;
}

// Time points become further slices: d = 20 and T = 5 give 100 slices, slice 47 being time point
// 2, slice 7. The depth is checked against INT32_MAX because DIM3D holds int.
FRAME* VA_VolumeTimeToDepth(const FRAME* frame, bool show) {
  const wchar_t* name = L"VA_VolumeTimeToDepth";
  if (!frame || !frame->data || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid)
    return failFrame(name, L"Invalid volume", show);
  const int64_t depth = int64_t(frame->dim.d) * frame->dim.t;
  if (depth > INT32_MAX) return failFrame(name, L"Volume is too large", show);
  FramePtr out(PR_FrameCreate(frame->type, frame->bpv, DIM3D{frame->dim.w, frame->dim.h, int(depth), 1}, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  // Slices are stored z + t * depth: the same bytes in the same order.
  std::memcpy(out->data, frame->data, size_t(PR_FrameMemSize(frame)));
  return out.release();
}

// period is the first slice k whose position matches slice 0 within 0.001 on each axis: D = 60
// with a match at k = 20 gives 20 slices × 3 time points. No positions, no match or D not a
// multiple of the period is refused; dims receives the new shape.
FRAME* VA_VolumeDepthToTime(const CVol* vol, DIM3D* dims, bool show) {
  const wchar_t* name = L"VA_VolumeDepthToTime";
  if (!vol || !vol->frame || !vol->frame->data || vol->T() != 1) return failFrame(name, L"3D volume is required", show);
  const int D = vol->D();
  int period = 0;
  if (vol->imgPos)
    for (int k = 1; k < D && !period; ++k) {
      const DPOINT3D& a = vol->imgPos[0];
      const DPOINT3D& b = vol->imgPos[k];
      if (std::fabs(a.x - b.x) < 0.001 && std::fabs(a.y - b.y) < 0.001 && std::fabs(a.z - b.z) < 0.001) period = k;
    }
  if (period == 0 || D % period != 0) return failFrame(name, L"No repeating slice positions are found", show);
  const DIM3D d{vol->W(), vol->H(), period, D / period};
  FramePtr out(PR_FrameCreate(vol->frame->type, vol->frame->bpv, d, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  std::memcpy(out->data, vol->frame->data, size_t(PR_FrameMemSize(vol->frame)));
  if (dims) *dims = d;
  return out.release();
}

// Zeroed records allocated with pf_calloc, time and timeEnd set to the index: n = 3 gives 0, 1, 2;
// n < 1 gives null.
DYNCRD* VA_AllocDynCrd(int n) {
  if (n < 1) return nullptr;
  auto* dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(n) * int64_t(sizeof(DYNCRD))));
  if (dyn)
    for (int i = 0; i < n; ++i) dyn[i].time = dyn[i].timeEnd = double(i);
  return dyn;
}

// grid is the smallest square side holding every slice: n = 10 gives 4, so 16 tiles of which 6
// stay unwritten. Slice k goes to column k % grid, row k / grid, so slice 5 lands at column 1, row
// 1; each time point becomes one slice.
FRAME* VA_VolumeUserToVolumeMosaic(const FRAME* frame, bool show) {
  const wchar_t* name = L"VA_VolumeUserToVolumeMosaic";
  if (!frame || !frame->data || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid)
    return failFrame(name, L"Invalid volume", show);
  const int n = frame->dim.d;
  int grid = 1;
  while (int64_t(grid) * grid < n) ++grid;
  const DIM3D d{frame->dim.w * grid, frame->dim.h * grid, 1, frame->dim.t};
  FramePtr out(PR_FrameCreate(frame->type, frame->bpv, d, true));
  if (!out) return failFrame(name, L"Not enough memory", show);
  // One task per time point: tiles side by side share the bytes of ROI lines.
  tbb::parallel_for(0, d.t, [&](int t) {
    for (int k = 0; k < n; ++k) {
      const int x0 = (k % grid) * frame->dim.w, y0 = (k / grid) * frame->dim.h;
      for (int y = 0; y < frame->dim.h; ++y)
        for (int x = 0; x < frame->dim.w; ++x)
          twk::setVoxelValue(out.get(), x0 + x, y0 + y, 0, t, twk::voxelValue(frame, x, y, k, t));
    }
  });
  return out.release();
}

namespace {

// A 3D map that matches the w x h x d grid of a series.
bool matchesGrid(const CVol* map, const FRAME* series) {
  // Compares w, h and d only; a map with several time points passes, and only its time point 0 is
  // read below.
  return map && usable(map->frame) && map->frame->dim.w == series->dim.w && map->frame->dim.h == series->dim.h &&
         map->frame->dim.d == series->dim.d;
}

}  // namespace

// The model is S(b) = A[(1 − f)e^(−b·Dt) + f·e^(−b·Dp)], or A·e^(−b·Dt) where Dp is void; each
// voxel gets the root mean square of measured minus model over its defined b-values. A comes from
// s0 or from a least-squares fit.
FRAME* VA_RecoverIvimResidual(const CVol* base, const CVol* s0, const CVol* f, const CVol* dp, const CVol* dt,
                              bool show) {
  const wchar_t* name = L"VA_RecoverIvimResidual";
  if (!base || !usable(base->frame) || !base->dyn) return failFrame(name, L"Integer or Real volume is required", show);
  const FRAME* series = base->frame;
  const int T = series->dim.t;
  if (T < 2) return failFrame(name, L"4D volume is required", show);
  if (!matchesGrid(f, series) || !matchesGrid(dp, series) || !matchesGrid(dt, series) ||
      (s0 && !matchesGrid(s0, series)))
    return failFrame(name, L"Parameter maps should match the volume's dimensions", show);
  std::vector<double> b(static_cast<size_t>(T));
  for (int t = 0; t < T; ++t) b[size_t(t)] = base->dyn[t].bValue;
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, DIM3D{series->dim.w, series->dim.h, series->dim.d, 1}, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  const int64_t w = series->dim.w;
  // A second thread-local buffer holds the four parameter lines, apart from the series lines that
  // forLines supplies.
  tbb::enumerable_thread_specific<std::vector<double>> buffers;
  forLines(series, 0, T - 1, [&](int64_t y, int64_t z, const double* const* lines) {
    std::vector<double>& p = buffers.local();
    p.resize(size_t(4 * w));
    double *fv = p.data(), *dpv = fv + w, *dtv = dpv + w, *s0v = dtv + w;
    readLine(f->frame, y, z, 0, fv);
    readLine(dp->frame, y, z, 0, dpv);
    readLine(dt->frame, y, z, 0, dtv);
    if (s0) readLine(s0->frame, y, z, 0, s0v);
    double* dst = realLine(out.get(), y, z, 0);
    for (int64_t x = 0; x < w; ++x) {
      const double fx = fv[x], dpx = dpv[x], dtx = dtv[x];
      // f must be defined even where a void Dp makes the voxel mono-exponential.
      if (twk::isUndefinedReal(fx) || twk::isUndefinedReal(dtx) || (s0 && twk::isUndefinedReal(s0v[x]))) {
        dst[x] = VOID_VALUE;
        continue;
      }
      const bool mono = twk::isUndefinedReal(dpx);
      auto shape = [&](double bv) {
        return mono ? std::exp(-bv * dtx) : (1 - fx) * std::exp(-bv * dtx) + fx * std::exp(-bv * dpx);
      };
      double amplitude = s0 ? s0v[x] : 0.0;
      // Least-squares amplitude Σ S·m / Σ m²: S = 100 and 50 where the model gives 1 and 0.5 yield
      // 125 / 1.25 = 100 and a residual of 0.
      if (!s0) {
        double sym = 0, smm = 0;
        for (int t = 0; t < T; ++t)
          if (!twk::isUndefinedReal(lines[t][x])) {
            const double m = shape(b[size_t(t)]);
            sym += lines[t][x] * m;
            smm += m * m;
          }
        amplitude = smm > 0 ? sym / smm : 0.0;
      }
      double sum = 0;
      int n = 0;
      for (int t = 0; t < T; ++t)
        if (!twk::isUndefinedReal(lines[t][x])) {
          const double r = lines[t][x] - amplitude * shape(b[size_t(t)]);
          sum += r * r;
          ++n;
        }
      // A voxel with no defined time point is void.
      dst[x] = n ? std::sqrt(sum / n) : VOID_VALUE;
    }
  });
  return out.release();
}

// Corners may come in either order and are clamped to the volume: x0 = −5, x1 = 3 on width 10 give
// 0..3. The chosen time point has the highest mean over defined box voxels; ties go to the
// earliest, as max_element returns the first.
bool VA_VolGetBoxPeak(const FRAME* frame, const RECT3D* box, int* timeIndex, bool show) {
  const wchar_t* name = L"VA_VolGetBoxPeak";
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(name, why);
    return false;
  };
  if (!usable(frame) || !box || !timeIndex) return fail(L"Integer or Real volume is required");
  if (frame->dim.t < 2) return fail(L"4D volume is required");
  const int64_t x0 = std::max<int64_t>(0, std::min(box->x0, box->x1)),
                x1 = std::min<int64_t>(frame->dim.w - 1, std::max(box->x0, box->x1));
  const int64_t y0 = std::max<int64_t>(0, std::min(box->y0, box->y1)),
                y1 = std::min<int64_t>(frame->dim.h - 1, std::max(box->y0, box->y1));
  const int64_t z0 = std::max<int64_t>(0, std::min(box->z0, box->z1)),
                z1 = std::min<int64_t>(frame->dim.d - 1, std::max(box->z0, box->z1));
  if (x0 > x1 || y0 > y1 || z0 > z1) return fail(L"Box is outside the volume");
  const int T = frame->dim.t;
  // −HUGE_VAL marks time points with no defined voxel so they cannot win.
  std::vector<double> mean(static_cast<size_t>(T), -HUGE_VAL);
  tbb::parallel_for(0, T, [&](int t) {
    std::vector<double> line(static_cast<size_t>(frame->dim.w));
    double sum = 0;
    int64_t n = 0;
    for (int64_t z = z0; z <= z1; ++z)
      for (int64_t y = y0; y <= y1; ++y) {
        readLine(frame, y, z, t, line.data());
        for (int64_t x = x0; x <= x1; ++x)
          if (!twk::isUndefinedReal(line[size_t(x)])) {
            sum += line[size_t(x)];
            ++n;
          }
      }
    if (n) mean[size_t(t)] = sum / double(n);
  });
  const auto peak = std::max_element(mean.begin(), mean.end());
  if (*peak == -HUGE_VAL) return fail(L"Box holds no defined voxel");
  *timeIndex = int(peak - mean.begin());
  return true;
}

// Each voxel of every time point gets sqrt(gx² + gy² + gz² + gt²): spatial differences in voxel
// units with no spacing, the temporal one per unit of dyn time between chronological neighbours.
// Outside the ROI the value is 0; a void centre or difference gives void.
FRAME* VA_VolBasicGradient4D(const FRAME* frame, const DYNCRD* dyn, const FRAME* roi, int type, bool show) {
  const wchar_t* name = L"VA_VolBasicGradient4D";
  if (!usable(frame)) return failFrame(name, L"Integer or Real volume is required", show);
  const DIM3D dim = frame->dim;
  if (dim.t < 2 || !dyn) return failFrame(name, L"4D volume is required", show);
  if (type != 0) return failFrame(name, L"Invalid gradient type", show);
  if (roi && (roi->type != FRM_ROI || roi->dim.w != dim.w || roi->dim.h != dim.h || roi->dim.d != dim.d ||
              (roi->dim.t != 1 && roi->dim.t != dim.t)))
    return failFrame(name, L"ROI should match the volume's dimensions", show);
  const int T = dim.t;
  // Chronological neighbours: rank[k] is the time index of the k-th time point by time.
  std::vector<int> rank(static_cast<size_t>(T));
  std::iota(rank.begin(), rank.end(), 0);
  // Equal times are refused after the sort because a zero time step would divide by zero.
  std::stable_sort(rank.begin(), rank.end(), [&](int a, int b) { return dyn[a].time < dyn[b].time; });
  for (int k = 1; k < T; ++k)
    if (!(dyn[rank[size_t(k)]].time > dyn[rank[size_t(k - 1)]].time))
      return failFrame(name, L"Times should differ", show);
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, dim, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  const int64_t w = dim.w, h = dim.h, d = dim.d;
  // Central difference of a line pair, one-sided where only one neighbour exists.
  auto centred = [](const double* lo, const double* mid, const double* hi, int64_t x, double step) {
    if (!lo) return twk::isUndefinedReal(mid[x]) || twk::isUndefinedReal(hi[x]) ? VOID_VALUE : (hi[x] - mid[x]) / step;
    if (!hi) return twk::isUndefinedReal(mid[x]) || twk::isUndefinedReal(lo[x]) ? VOID_VALUE : (mid[x] - lo[x]) / step;
    return twk::isUndefinedReal(lo[x]) || twk::isUndefinedReal(hi[x]) ? VOID_VALUE : (hi[x] - lo[x]) / (2 * step);
  };
  tbb::enumerable_thread_specific<std::vector<double>> buffers;
  // A cancelled progress returns null, and out is freed by its FramePtr.
  twk::ProgressGuard progress(L"4D gradient", show);
  // One parallel pass per time point (in chronological order), progress after each.
  for (int k = 0; k < T; ++k) {
    const int t = rank[size_t(k)];
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, h * d, 16), [&](const tbb::blocked_range<int64_t>& r) {
      std::vector<double>& buf = buffers.local();
      // Seven lines: 0 the centre, 1–2 the y neighbours, 3–4 the z neighbours, 5–6 the previous
      // and next time points by time.
      buf.resize(size_t(7 * w));
      double* line[7];
      for (int i = 0; i < 7; ++i) line[i] = buf.data() + i * w;
      for (int64_t i = r.begin(); i < r.end(); ++i) {
        const int64_t y = i % h, z = i / h;
        double* dst = realLine(out.get(), y, z, t);
        readLine(frame, y, z, t, line[0]);
        // y, z and time neighbours (null where the grid ends).
        const double* ny0 = y > 0 ? (readLine(frame, y - 1, z, t, line[1]), line[1]) : nullptr;
        const double* ny1 = y + 1 < h ? (readLine(frame, y + 1, z, t, line[2]), line[2]) : nullptr;
        const double* nz0 = z > 0 ? (readLine(frame, y, z - 1, t, line[3]), line[3]) : nullptr;
        const double* nz1 = z + 1 < d ? (readLine(frame, y, z + 1, t, line[4]), line[4]) : nullptr;
        const double* nt0 = k > 0 ? (readLine(frame, y, z, rank[size_t(k - 1)], line[5]), line[5]) : nullptr;
        const double* nt1 = k + 1 < T ? (readLine(frame, y, z, rank[size_t(k + 1)], line[6]), line[6]) : nullptr;
        const double tPrev = k > 0 ? dyn[rank[size_t(k - 1)]].time : 0,
                     tNext = k + 1 < T ? dyn[rank[size_t(k + 1)]].time : 0;
        const double tHere = dyn[t].time;
        const uint8_t* roiLine = roi ? twk::frameLine(roi, y, z, roi->dim.t == 1 ? 0 : t) : nullptr;
        for (int64_t x = 0; x < w; ++x) {
          if (roiLine && !twk::getBit(roiLine, x)) {
            dst[x] = 0;
            continue;
          }
          const double* c = line[0];
          double gx = VOID_VALUE;
          if (w == 1)
            gx = 0;
          else if (x == 0)
            gx = twk::isUndefinedReal(c[1]) || twk::isUndefinedReal(c[0]) ? VOID_VALUE : c[1] - c[0];
          else if (x == w - 1)
            gx = twk::isUndefinedReal(c[x]) || twk::isUndefinedReal(c[x - 1]) ? VOID_VALUE : c[x] - c[x - 1];
          else
            gx = twk::isUndefinedReal(c[x + 1]) || twk::isUndefinedReal(c[x - 1]) ? VOID_VALUE : (c[x + 1] - c[x - 1]) / 2;
          const double gy = ny0 || ny1 ? centred(ny0, c, ny1, x, 1.0) : 0.0;
          const double gz = nz0 || nz1 ? centred(nz0, c, nz1, x, 1.0) : 0.0;
          double gt = VOID_VALUE;
          // Times 0, 10, 30 with values 5, 15, 45 give (45 − 5) / 30 ≈ 1.33 at the middle and (15
          // − 5) / 10 = 1 at the first. T ≥ 2, so nt1 exists whenever nt0 is null.
          if (!nt0)
            gt = twk::isUndefinedReal(c[x]) || twk::isUndefinedReal(nt1[x]) ? VOID_VALUE : (nt1[x] - c[x]) / (tNext - tHere);
          else if (!nt1)
            gt = twk::isUndefinedReal(c[x]) || twk::isUndefinedReal(nt0[x]) ? VOID_VALUE : (c[x] - nt0[x]) / (tHere - tPrev);
          else
            gt = twk::isUndefinedReal(nt0[x]) || twk::isUndefinedReal(nt1[x]) ? VOID_VALUE : (nt1[x] - nt0[x]) / (tNext - tPrev);
          dst[x] = twk::isUndefinedReal(gx) || twk::isUndefinedReal(gy) || twk::isUndefinedReal(gz) || twk::isUndefinedReal(gt) || twk::isUndefinedReal(c[x])
                       ? VOID_VALUE
                       : std::sqrt(gx * gx + gy * gy + gz * gz + gt * gt);
        }
      }
    });
    if (!progress.Step(k + 1, T)) return nullptr;
  }
  return out.release();
}

// Returns the interleaved gradient g[3i + k] of the time-averaged volume after its minimum is
// subtracted; *averaged receives that shifted mean. The caller owns both, g from pf_malloc.
double* VA_ImageGradAverageOverTimeSubtractMin(const FRAME* frame, FRAME** averaged, bool show) {
  const wchar_t* name = L"VA_ImageGradAverageOverTimeSubtractMin";
  if (averaged) *averaged = nullptr;
  if (!averaged) return nullptr;
  // The condition keeps dim.t of a null or unusable frame from being read; the average then
  // refuses silently and this function reports.
  FramePtr mean(VA_VolDynamicAverage(frame, 0, frame && usable(frame) ? frame->dim.t - 1 : 0, false));
  if (!mean) {
    failFrame(name, L"Integer or Real volume is required", show);
    return nullptr;
  }
  const int64_t w = mean->dim.w, h = mean->dim.h, d = mean->dim.d, n = w * h * d;
  auto* a = reinterpret_cast<double*>(mean->data);  // one time point of contiguous lines
  // The minimum is taken over defined voxels: values 7, 9, 12 along x become 0, 2, 5.
  double low = HUGE_VAL;
  for (int64_t i = 0; i < n; ++i)
    if (!twk::isUndefinedReal(a[i])) low = std::min(low, a[i]);
  auto* g = static_cast<double*>(pf_malloc(3 * n * int64_t(sizeof(double))));
  if (!g) {
    failFrame(name, L"Not enough memory", show);
    return nullptr;
  }
  tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
    if (!twk::isUndefinedReal(a[i])) a[i] -= low;
  });
  const int64_t step[3] = {1, w, w * h}, size[3] = {w, h, d};
  // Interior voxels take (after − before) / 2, border voxels a one-sided difference, and an axis
  // of size 1 or a void neighbour gives 0: from 0, 2, 5 the x components are 2, 2.5, 3.
  tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
    const int64_t at[3] = {i % w, (i / w) % h, i / (w * h)};
    for (int k = 0; k < 3; ++k) {
      double v = 0;
      if (size[k] > 1) {
        const bool lo = at[k] > 0, hi = at[k] + 1 < size[k];
        const double before = a[lo ? i - step[k] : i], after = a[hi ? i + step[k] : i];
        v = twk::isUndefinedReal(before) || twk::isUndefinedReal(after) ? 0.0 : (after - before) / ((lo && hi) ? 2.0 : 1.0);
      }
      g[3 * i + k] = v;
    }
  });
  *averaged = mean.release();
  return g;
}

// Reads the ROI at time point 0 and times in seconds. Early enhancement is 100(S1 − S0)/S0; voxels
// with a positive defined S0 and early ≥ threshold are marked with the slope of percent
// enhancement per minute over t ≥ 1, or with early itself when T == 2. The report gains one
// tab-separated row, after a header when asked.
FRAME* VA_BreastBPEmapAnalysisAndReport(const FRAME* frame, const FRAME* roi, const SPC* spc, const double* times,
                                        double threshold, bool header, CString* report, bool show) {
  const wchar_t* name = L"VA_BreastBPEmapAnalysisAndReport";
  if (report) *report = CString();
  if (!usable(frame) || !times || !spc) return failFrame(name, L"Integer or Real volume is required", show);
  const DIM3D dim = frame->dim;
  const int T = dim.t;
  if (T < 2) return failFrame(name, L"4D volume is required", show);
  if (!roi || roi->type != FRM_ROI || roi->dim.w != dim.w || roi->dim.h != dim.h || roi->dim.d != dim.d)
    return failFrame(name, L"ROI should match the volume's dimensions", show);
  if (!(threshold >= 0 && threshold <= 100)) return failFrame(name, L"Threshold percentage should lie in [0,100]", show);
  // Post-contrast times in minutes, and their least-squares denominators.
  std::vector<double> minutes(static_cast<size_t>(T));
  for (int t = 0; t < T; ++t) minutes[size_t(t)] = times[t] / 60.0;
  // mt is the mean post-contrast minute and stt the sum of squared deviations from it, the slope's
  // denominator when T > 2.
  double mt = 0;
  for (int t = 1; t < T; ++t) mt += minutes[size_t(t)];
  mt /= (T - 1);
  double stt = 0;
  for (int t = 1; t < T; ++t) stt += (minutes[size_t(t)] - mt) * (minutes[size_t(t)] - mt);
  if (T > 2 && !(stt > 0)) return failFrame(name, L"Times should differ", show);
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, DIM3D{dim.w, dim.h, dim.d, 1}, true));
  if (!out) return failFrame(name, L"Not enough memory", show);
  struct Sums {
    int64_t roi = 0, bpe = 0;
    double early = 0, slope = 0;
  };
  tbb::enumerable_thread_specific<Sums> sums;
  forLines(frame, 0, T - 1, [&](int64_t y, int64_t z, const double* const* lines) {
    const uint8_t* mask = twk::frameLine(roi, y, z, 0);
    double* dst = realLine(out.get(), y, z, 0);
    Sums& s = sums.local();
    for (int64_t x = 0; x < dim.w; ++x) {
      if (!twk::getBit(mask, x)) continue;
      // Every ROI voxel counts toward the ROI total, including those left unmarked below.
      ++s.roi;
      const double s0 = lines[0][x];
      if (twk::isUndefinedReal(s0) || !(s0 > 0) || twk::isUndefinedReal(lines[1][x])) continue;
      // S0 = 200 and S1 = 260 give 30 %, marked under a threshold of 25.
      const double early = 100 * (lines[1][x] - s0) / s0;
      if (!(early >= threshold)) continue;
      double slope = early;
      if (T > 2) {
        double sxy = 0;
        bool defined = true;
        for (int t = 1; t < T && defined; ++t) {
          defined = !twk::isUndefinedReal(lines[t][x]);
          // Σ(tm − mt)·y / stt is the least-squares slope because Σ(tm − mt) = 0 cancels the mean
          // of y. Minutes 1, 2, 3 with enhancement 30, 40, 50 give mt = 2, stt = 2, sxy = 20 and a
          // slope of 10 %/min.
          sxy += (minutes[size_t(t)] - mt) * 100 * (lines[t][x] - s0) / s0;
        }
        if (!defined) continue;
        slope = sxy / stt;
      }
      dst[x] = slope;
      ++s.bpe;
      s.early += early;
      s.slope += slope;
    }
  });
  // Per-thread sums are merged after the parallel pass.
  Sums total;
  for (const Sums& s : sums) {
    total.roi += s.roi;
    total.bpe += s.bpe;
    total.early += s.early;
    total.slope += s.slope;
  }
  if (total.roi == 0) return failFrame(name, L"ROI is empty", show);
  if (report) {
    // Voxel volume is the spacing product divided by 1000, from mm³ to cm³: 0.5 × 0.5 × 2 gives
    // 0.0005 cm³.
    const double cm3 = spc->x * spc->y * spc->z / 1000.0;
    const double n = double(total.bpe);
    if (header)
      *report += L"ROI voxels\tROI volume (cm3)\tBPE voxels\tBPE volume (cm3)\tBPE fraction (%)\t"
                 L"Mean early enhancement (%)\tMean slope (%/min)\n";
    *report += FmtStr(L"%lld\t%.4lf\t%lld\t%.4lf\t%.4lf\t%.4lf\t%.4lf\n", static_cast<long long>(total.roi),
                      double(total.roi) * cm3, static_cast<long long>(total.bpe), n * cm3,
                      100.0 * n / double(total.roi), n > 0 ? total.early / n : 0.0, n > 0 ? total.slope / n : 0.0);
  }
  return out.release();
}

// Keeps, per voxel, the maximum over time points of the texture-gradient map; the ROI is applied
// only at the end, giving 0 outside it, and a voxel never defined becomes void.
FRAME* VA_MSTG_Aggregate4D(const CVol* vol, const VA_URALGRAD* record, double noise, const FRAME* roi, bool show) {
  const wchar_t* name = L"CVol::MSTG_Aggregate4D";
  if (!vol || !usable(vol->frame) || !record) return failFrame(name, L"Integer or Real volume is required", show);
  const DIM3D dim = vol->frame->dim;
  if (roi && (roi->type != FRM_ROI || roi->dim.w != dim.w || roi->dim.h != dim.h || roi->dim.d != dim.d))
    return failFrame(name, L"ROI should match the volume's dimensions", show);
  VA_URALGRAD settings = *record;
  // The settings are a copy, so the caller's record is unchanged; with magnitude 2 and a positive
  // noise, the noise becomes the normalization.
  if (noise > 0 && settings.magnitude == 2) settings.normalization = noise;
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, DIM3D{dim.w, dim.h, dim.d, 1}, false));
  if (!out) return failFrame(name, L"Not enough memory", show);
  const int64_t n = int64_t(dim.w) * dim.h * dim.d;
  auto* top = reinterpret_cast<double*>(out->data);
  std::fill(top, top + n, -HUGE_VAL);
  twk::ProgressGuard progress(L"Multiscale texture gradient 4D", show);
  for (int t = 0; t < dim.t; ++t) {
    // The texture-gradient magnitude of the time point over the whole volume (the ROI masks the
    // maximum afterwards).
    FramePtr magnitude(VA_TextureGradientMap(vol->frame, vol->Spc(), &settings, nullptr, t, show));
    if (!magnitude) return nullptr;
    // The map is read as n contiguous doubles of one time point, the same layout as out.
    const auto* m = reinterpret_cast<const double*>(magnitude->data);
    tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
      // Each index is written by one iteration only, so the parallel update has no conflicting
      // writes.
      if (!twk::isUndefinedReal(m[i]) && m[i] > top[i]) top[i] = m[i];
    });
    // Each map is freed before the next time point, so only one is held at a time.
    magnitude.reset();
    if (!progress.Step(t + 1, dim.t)) return nullptr;
  }
  tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
    const int64_t x = i % dim.w, y = (i / dim.w) % dim.h, z = i / (int64_t(dim.w) * dim.h);
    if (roi && !twk::getBit(twk::frameLine(roi, y, z, 0), x)) top[i] = 0;
    else if (top[i] == -HUGE_VAL) top[i] = VOID_VALUE;
  });
  return out.release();
}
