#include "DocSupport.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ArrayHelpers.h"
#include "DicomRec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UnfilledVector.h"
#include "volume/Vol.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

CVol* VA_CloneByReformat(const CVol* templateVol, FRAME** frame, const SPC* spacing, const double* orientation,
                         const DPOINT3D* position, bool show, bool firstRecordOnly) {
  if (!templateVol) return nullptr;
  FRAME* voxels = frame ? *frame : nullptr;
  FramePtr copied;
  if (!voxels) {
    copied.reset(VA_VolClone(templateVol->frame));
    if (!copied) {
      if (show) twk::showNamedError(L"CVol::CloneByReformat", L"Unable to copy the voxels");
      return nullptr;
    }
    voxels = copied.get();
  }
  CVol* vol = new CVol;
  vol->name = templateVol->name;
  vol->unit = templateVol->unit;
  vol->modality = templateVol->modality;
  vol->spc = spacing ? *spacing : templateVol->spc;
  std::memcpy(vol->orient, orientation ? orientation : templateVol->orient, sizeof vol->orient);
  vol->frame = voxels;
  const DIM3D* srcDim = templateVol->frame ? &templateVol->frame->dim : nullptr;
  const int t = voxels->dim.t, d = voxels->dim.d;
  if (srcDim && srcDim->t == t && templateVol->dyn) vol->dyn = pf_duplicate(templateVol->dyn, t);
  if (!vol->dyn) {
    vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(t) * int64_t(sizeof(DYNCRD))));
    if (vol->dyn)
      for (int i = 0; i < t; ++i) vol->dyn[i].time = vol->dyn[i].timeEnd = double(i);
  }
  if (srcDim && srcDim->d == d && templateVol->imgPos) vol->imgPos = pf_duplicate(templateVol->imgPos, d);
  if (position) {
    // The slices follow the first along the normal of the orientation, one spacing apart.
    if (!vol->imgPos) vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(d) * int64_t(sizeof(DPOINT3D))));
    if (vol->imgPos) {
      const double* o = vol->orient;
      const double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
      for (int z = 0; z < d; ++z) {
        vol->imgPos[z].x = position->x + n[0] * vol->spc.z * z;
        vol->imgPos[z].y = position->y + n[1] * vol->spc.z * z;
        vol->imgPos[z].z = position->z + n[2] * vol->spc.z * z;
      }
    }
  }
  if (templateVol->dicom && templateVol->numDicom > 0) {
    const int64_t records = firstRecordOnly ? 1 : templateVol->numDicom;
    vol->dicom = static_cast<DICOMREC**>(pf_calloc(records * int64_t(sizeof(DICOMREC*))));
    if (vol->dicom) {
      vol->numDicom = records;
      for (int64_t i = 0; i < vol->numDicom; ++i)
        if (templateVol->dicom[i]) vol->dicom[i] = new DICOMREC(*templateVol->dicom[i]);
    }
  }
  if (!vol->dyn) {
    // Out of memory: give the frame back to the caller untouched.
    vol->frame = nullptr;
    delete vol;
    if (show) twk::showNamedError(L"CVol::CloneByReformat", L"Memory allocation failure");
    return nullptr;
  }
  // The volume holds the voxels: the copy, or the caller's frame (its slot cleared).
  if (copied) copied.release();
  else if (frame) *frame = nullptr;
  return vol;
}

bool VA_MinimizeDicomHeaders(CVol* vol) {
  if (!vol) return false;
  if (!vol->dicom || vol->numDicom <= 1) return true;
  for (int64_t i = 1; i < vol->numDicom; ++i) {
    delete vol->dicom[i];
    vol->dicom[i] = nullptr;
  }
  vol->numDicom = 1;
  return true;
}

bool VA_CloneDicomRecsWithNewGeometry(const CVol* source, const DIM3D* dim, FRMTYPE kind, DICOMREC*** records,
                                      int64_t* count) {
  if (!records || !count || !dim) return false;
  *records = nullptr;
  *count = 0;
  if (!source || !source->dicom || source->numDicom <= 0) return true;
  const int64_t n = int64_t(dim->d) * dim->t;
  if (n <= 0) return false;
  auto* out = static_cast<DICOMREC**>(pf_calloc(n * int64_t(sizeof(DICOMREC*))));
  if (!out) return false;
  int bits = 16;
  if (kind == FRM_ROI) bits = 8;
  else if (kind == FRM_REAL) bits = 32;
  else if (source->frame && source->frame->bpv == 32) bits = 32;
  for (int64_t i = 0; i < n; ++i) {
    const DICOMREC* src = source->dicom[std::min(i, source->numDicom - 1)];
    DICOMREC* rec = src ? new DICOMREC(*src) : new DICOMREC;
    rec->width = uint16_t(dim->w);
    rec->height = uint16_t(dim->h);
    rec->bitsAllocated = bits;
    rec->instanceNumber = int32_t(i + 1);
    rec->temporalPosition = int32_t(i / std::max(1, dim->d) + 1);
    rec->numberOfFrames = 1;
    if (kind == FRM_REAL) {
      rec->rescaleSlope = 1;
      rec->rescaleIntercept = 0;
    }
    out[i] = rec;
  }
  *records = out;
  *count = n;
  return true;
}

bool VA_CopyAllSpatialInfo(CVol* dst, const CVol* src) {
  if (!dst || !src) return false;
  dst->spc = src->spc;
  std::memcpy(dst->orient, src->orient, sizeof dst->orient);
  if (src->imgPos && src->frame && dst->frame && src->frame->dim.d == dst->frame->dim.d) {
    DPOINT3D* positions = pf_duplicate(src->imgPos, src->frame->dim.d);
    if (!positions) return false;
    pf_free(&dst->imgPos);
    dst->imgPos = positions;
  }
  return true;
}

bool VA_IsEqualDim(const CVol* a, const CVol* b) {
  if (!a || !b || !a->frame || !b->frame) return false;
  const DIM3D &p = a->frame->dim, &q = b->frame->dim;
  return p.w == q.w && p.h == q.h && p.d == q.d;
}

bool VA_LayersAreCompatible(const CVol* layer, const CVol* base, int mode) {
  if (!VA_IsEqualDim(layer, base)) return false;
  if (mode == 1) return layer->T() == 1 || base->T() == 1 || layer->T() == base->T();
  return true;
}

bool VA_ConstructVolumeName(const DICOMREC* record, bool withNumber, bool withDescription, int maxDescription,
                            const wchar_t* folder, const wchar_t* suffix, CString* name) {
  if (!name) return false;
  CString title;
  if (record && withNumber) title.Format(L"%d", record->seriesNumber);
  if (record && withDescription) {
    CString description = record->seriesDescription;
    if (description.IsEmpty()) description = record->protocolName;
    description.Trim();
    if (maxDescription > 0 && description.GetLength() > maxDescription) description = description.Left(maxDescription);
    PR_FilenameReplaceInvalidChars(&description);
    if (!description.IsEmpty()) {
      if (!title.IsEmpty()) title += L"_";
      title += description;
    }
  }
  if (title.IsEmpty()) title = L"Volume";
  if (suffix) title += suffix;
  CString out;
  if (folder && *folder) {
    out = folder;
    if (out[out.GetLength() - 1] != L'\\' && out[out.GetLength() - 1] != L'/') out += L"\\";
  }
  *name = out + title;
  return true;
}

bool VA_VolGetTimeOfMaxSignal(const FRAME* frame, int* t) {
  if (!frame || !frame->data || !t || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) return false;
  *t = 0;
  if (frame->dim.t <= 1) return true;
  double best = -1e308;
  for (int ti = 0; ti < frame->dim.t; ++ti) {
    double sum = 0;
    for (int z = 0; z < frame->dim.d; ++z)
      for (int y = 0; y < frame->dim.h; ++y)
        for (int x = 0; x < frame->dim.w; ++x) {
          const double v = twk::voxelValue(frame, x, y, z, ti);
          if (!twk::isVoidVoxel(frame, v)) sum += v;
        }
    if (sum > best) {
      best = sum;
      *t = ti;
    }
  }
  return true;
}

bool VA_VolGetTimeOfMaxSignal(const FRAME* frame, const FRAME* roi, int64_t* t, bool show) {
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(L"VA_VolGetTimeOfMaxSignal", why);
    return false;
  };
  if (!t) return false;
  if (!frame || !frame->data || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) return fail(L"Invalid volume");
  if (roi && (!roi->data || roi->type != FRM_ROI || roi->dim.w != frame->dim.w || roi->dim.h != frame->dim.h ||
              roi->dim.d != frame->dim.d || (roi->dim.t != 1 && roi->dim.t != frame->dim.t)))
    return fail(L"ROI of the volume's dimensions is required");
  *t = 0;
  const DIM3D& d = frame->dim;
  if (d.t <= 1) return true;
  // One partial sum per slice of each time point, added up per time point in a fixed order so that
  // the answer does not depend on the scheduling.
  std::vector<double> sums(size_t(int64_t(d.d) * d.t), 0.0);
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.d) * d.t), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t s = r.begin(); s != r.end(); ++s) {
      const int64_t z = s % d.d, ti = s / d.d;
      double sum = 0;
      for (int64_t y = 0; y < d.h; ++y) {
        const uint8_t* bits = roi ? twk::frameLine(roi, y, z, roi->dim.t == 1 ? 0 : ti) : nullptr;
        for (int64_t x = 0; x < d.w; ++x) {
          if (bits && !twk::getBit(bits, x)) continue;
          const double v = twk::voxelValue(frame, x, y, z, ti);
          if (!twk::isVoidVoxel(frame, v)) sum += v;
        }
      }
      sums[size_t(s)] = sum;
    }
  });
  double best = -1e308;
  for (int64_t ti = 0; ti < d.t; ++ti) {
    double sum = 0;
    for (int64_t z = 0; z < d.d; ++z) sum += sums[size_t(ti * d.d + z)];
    if (sum > best) {
      best = sum;
      *t = ti;
    }
  }
  return true;
}

namespace {

// Smallest and largest defined voxel of one line, inside the mask line when one is given.
template <class T>
void lineRange(const T* line, int64_t w, const uint8_t* mask, bool void32, double* lo, double* hi) {
  for (int64_t x = 0; x < w; ++x) {
    if (mask && !twk::getBit(mask, x)) continue;
    const T v = line[x];
    if constexpr (std::is_floating_point_v<T>) {
      if (twk::isUndefinedReal(v)) continue;
    } else {
      if (void32 && uint32_t(v) == VOID_INT_VALUE) continue;
    }
    *lo = std::min(*lo, double(v));
    *hi = std::max(*hi, double(v));
  }
}

// Smallest and largest defined voxel of time point t (inside the mask when given), one pass over
// the slices in parallel; false when there is none.
bool frameRange(const FRAME* frame, int t, const FRAME* mask, double* lo, double* hi) {
  const DIM3D& d = frame->dim;
  const int mt = mask && mask->dim.t > 1 ? t : 0;
  struct Range {
    double lo = 1e308, hi = -1e308;
  };
  const Range r = tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, int64_t(d.d) * d.h), Range{},
      [&](const tbb::blocked_range<int64_t>& rows, Range acc) {
        for (int64_t row = rows.begin(); row != rows.end(); ++row) {
          const int64_t y = row % d.h, z = row / d.h;
          const uint8_t* line = twk::frameLine(frame, y, z, t);
          const uint8_t* m = mask ? twk::frameLine(mask, y, z, mt) : nullptr;
          switch (twk::voxelElemOf(frame)) {
            case twk::VoxelElem::U8: lineRange(line, d.w, m, false, &acc.lo, &acc.hi); break;
            case twk::VoxelElem::U16: lineRange(reinterpret_cast<const uint16_t*>(line), d.w, m, false, &acc.lo, &acc.hi); break;
            case twk::VoxelElem::U32: lineRange(reinterpret_cast<const uint32_t*>(line), d.w, m, true, &acc.lo, &acc.hi); break;
            case twk::VoxelElem::F64: lineRange(reinterpret_cast<const double*>(line), d.w, m, false, &acc.lo, &acc.hi); break;
            default: break;
          }
        }
        return acc;
      },
      [](Range a, const Range& b) {
        a.lo = std::min(a.lo, b.lo);
        a.hi = std::max(a.hi, b.hi);
        return a;
      });
  if (r.lo > r.hi) return false;
  *lo = r.lo;
  *hi = r.hi;
  return true;
}

// The voxels the percentile window ranks: every step-th voxel of time point t in linear order
// (within the mask's time point mt when one is given), defined ones only. visit(value) for those of
// lines [first, last) (line = z * height + y).
template <class Visit>
void visitCandidates(const FRAME* frame, int t, const FRAME* mask, int mt, int64_t step, int64_t first, int64_t last,
                     Visit&& visit) {
  const int64_t w = frame->dim.w, h = frame->dim.h;
  // The element type and the kind of void value are decided once, outside the loop over voxels;
  // lines without a mask and every voxel wanted take a plain loop.
  auto lines = [&](auto* typed, auto isVoidValue) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
    for (int64_t line = first; line < last; ++line) {
      const int64_t y = line % h, z = line / h, base = line * w;
      const T* values = reinterpret_cast<const T*>(twk::frameLine(frame, y, z, t));
      if (!mask && step == 1) {
        for (int64_t x = 0; x < w; ++x) {
          const double v = double(values[x]);
          if (!isVoidValue(v)) visit(v);
        }
        continue;
      }
      const uint8_t* m = mask ? twk::frameLine(mask, y, z, mt) : nullptr;
      for (int64_t x = (step - base % step) % step; x < w; x += step) {
        if (m && !twk::getBit(m, x)) continue;
        const double v = double(values[x]);
        if (!isVoidValue(v)) visit(v);
      }
    }
  };
  const auto never = [](double) { return false; };
  const auto realVoid = [](double v) { return twk::isUndefinedReal(v); };
  const auto intVoid = [](double v) { return v == double(VOID_INT_VALUE); };
  const bool real = frame->type == FRM_REAL, int32Voids = frame->type == FRM_INT && frame->bpv == 32;
  switch (twk::voxelElemOf(frame)) {
    case twk::VoxelElem::U8: lines(static_cast<const uint8_t*>(nullptr), never); break;
    case twk::VoxelElem::U16: lines(static_cast<const uint16_t*>(nullptr), never); break;
    case twk::VoxelElem::U32:
      if (int32Voids) lines(static_cast<const uint32_t*>(nullptr), intVoid);
      else lines(static_cast<const uint32_t*>(nullptr), never);
      break;
    case twk::VoxelElem::F64:
      if (real) lines(static_cast<const double*>(nullptr), realVoid);
      else lines(static_cast<const double*>(nullptr), never);
      break;
    default: break;
  }
}

// The values of ranks (n - 1) * 0.005 and (n - 1) * 0.995 + 0.5 of the n candidate voxels, as
// sorting them all would give. A sample of lines sets two thresholds that a few per cent of the
// values lie beyond; one parallel pass counts the values, keeps only those strictly beyond them and
// counts those equal to them, and the ranks are selected among the kept ones or fall on a threshold
// itself. (A map that is 0 over most of the volume has its low threshold at 0: the zeros are counted,
// never gathered.) Where the kept values cannot hold a rank (a sample far from the whole), every value
// is collected and selected from. False when no voxel is defined.
bool percentileWindow(const FRAME* frame, int t, const FRAME* mask, int mt, int64_t step, double* lo, double* hi) {
  const int64_t lines = int64_t(frame->dim.h) * frame->dim.d;
  // The sample: up to 256 lines, spread over the volume, and every k-th candidate of each, about
  // eight thousand values at most (enough for thresholds near the 1.5 per cent ranks).
  std::vector<double> sample;
  const int64_t sampleEvery = std::max<int64_t>(1, lines / 256);
  const int64_t perLine = (int64_t(frame->dim.w) + step - 1) / step;
  const int64_t sampleStep = std::max<int64_t>(1, (lines + sampleEvery - 1) / sampleEvery * perLine / 8192);
  sample.reserve(size_t((lines + sampleEvery - 1) / sampleEvery * (perLine / sampleStep + 1)));
  for (int64_t line = 0; line < lines; line += sampleEvery)
    visitCandidates(frame, t, mask, mt, step * sampleStep, line, line + 1, [&](double v) { sample.push_back(v); });
  struct Part {
    int64_t count = 0, atBelow = 0, atAbove = 0;
    std::vector<double> low, high;
  };
  const int64_t chunks = std::min<int64_t>(lines, 256);
  std::vector<Part> parts(static_cast<size_t>(chunks));
  bool thresholds = !sample.empty();
  double below = 0, above = 0;
  if (thresholds) {
    const size_t margin = sample.size() / 64;
    std::nth_element(sample.begin(), sample.begin() + ptrdiff_t(margin), sample.end());
    below = sample[margin];
    std::nth_element(sample.begin(), sample.end() - 1 - ptrdiff_t(margin), sample.end());
    above = sample[sample.size() - 1 - margin];
  }
  // A real frame read whole (no mask, every voxel), the common case of maps, is counted two values at
  // a time without branches.
  const bool plainReal = !mask && step == 1 && frame->type == FRM_REAL && twk::voxelElemOf(frame) == twk::VoxelElem::F64;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, chunks), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t c = r.begin(); c != r.end(); ++c) {
      // Counted in locals, which stay in registers; the part gets them at the end.
      Part& part = parts[size_t(c)];
      int64_t count = 0, atLow = 0, atHigh = 0;
      if (plainReal) {
        // Without thresholds nothing is gathered: no value lies beyond infinite ones.
        const double lowT = thresholds ? below : -HUGE_VAL, highT = thresholds ? above : HUGE_VAL;
        const int64_t w = frame->dim.w, h = frame->dim.h;
        // Two values at a time: each comparison gives -1 per true lane, subtracted from the counts;
        // the rare pair holding a value beyond a threshold is gathered on the spot.
        using Values = double __attribute__((vector_size(16)));
        using Counts = int64_t __attribute__((vector_size(16)));
        const Values voids = {VOID_VALUE, VOID_VALUE}, lows = {lowT, lowT}, highs = {highT, highT};
        auto gather = [&](double a, bool low, bool high) {
          if (low) part.low.push_back(a);
          else if (high) part.high.push_back(a);
        };
        for (int64_t line = lines * c / chunks, end = lines * (c + 1) / chunks; line < end; ++line) {
          const auto* v = reinterpret_cast<const double*>(twk::frameLine(frame, line % h, line / h, t));
          Counts okCounts = {}, lowCounts = {}, highCounts = {};
          int64_t x = 0;
          for (; x + 2 <= w; x += 2) {
            Values a;
            std::memcpy(&a, v + x, sizeof a);
            // Defined as twk::isUndefinedReal has it: within the void value either way (NaN never is).
            const Counts ok = (a < voids) & (-voids < a);
            okCounts -= ok;
            lowCounts -= a == lows;
            highCounts -= a == highs;
            const Counts low = ok & (a < lows), high = ok & (a > highs);
            if (__builtin_expect(((low[0] | low[1]) | (high[0] | high[1])) != 0, 0)) {
              gather(a[0], low[0] != 0, high[0] != 0);
              gather(a[1], low[1] != 0, high[1] != 0);
            }
          }
          count += okCounts[0] + okCounts[1];
          atLow += lowCounts[0] + lowCounts[1];
          atHigh += highCounts[0] + highCounts[1];
          for (; x < w; ++x) {
            const double a = v[x];
            const bool ok = !twk::isUndefinedReal(a);
            count += ok;
            atLow += a == lowT;
            atHigh += a == highT;
            gather(a, ok && a < lowT, ok && a > highT);
          }
        }
        if (!thresholds) atLow = atHigh = 0;
        part.count = count, part.atBelow = atLow, part.atAbove = atHigh;
        continue;
      }
      visitCandidates(frame, t, mask, mt, step, lines * c / chunks, lines * (c + 1) / chunks, [&](double v) {
        ++count;
        if (!thresholds || (v > below && v < above)) return;  // most values lie between the two
        if (v < below) part.low.push_back(v);
        else if (v == below) ++atLow;
        if (v > above) part.high.push_back(v);
        else if (v == above) ++atHigh;
      });
      part.count = count, part.atBelow = atLow, part.atAbove = atHigh;
    }
  });
  int64_t n = 0;
  size_t lowCount = 0, highCount = 0, atBelow = 0, atAbove = 0;
  for (const Part& part : parts) {
    n += part.count, lowCount += part.low.size(), highCount += part.high.size();
    atBelow += size_t(part.atBelow), atAbove += size_t(part.atAbove);
  }
  if (n == 0) return false;
  const size_t iLo = size_t(double(n - 1) * 0.005), iHi = size_t(double(n - 1) * 0.995 + 0.5);
  const size_t fromTop = size_t(n - 1) - iHi;
  if (thresholds && lowCount + atBelow > iLo && highCount + atAbove > fromTop) {
    // Rank iLo from the bottom: among the values below the low threshold, or the threshold itself.
    if (iLo < lowCount) {
      std::vector<double> low;
      low.reserve(lowCount);
      for (const Part& part : parts) low.insert(low.end(), part.low.begin(), part.low.end());
      std::nth_element(low.begin(), low.begin() + ptrdiff_t(iLo), low.end());
      *lo = low[iLo];
    } else {
      *lo = below;
    }
    // Rank fromTop from the top: among the values above the high threshold, or the threshold itself.
    if (fromTop < highCount) {
      std::vector<double> high;
      high.reserve(highCount);
      for (const Part& part : parts) high.insert(high.end(), part.high.begin(), part.high.end());
      const size_t at = highCount - 1 - fromTop;
      std::nth_element(high.begin(), high.begin() + ptrdiff_t(at), high.end());
      *hi = high[at];
    } else {
      *hi = above;
    }
    return true;
  }
  std::vector<double> values;
  values.reserve(size_t(n));
  visitCandidates(frame, t, mask, mt, step, 0, lines, [&](double v) { values.push_back(v); });
  std::nth_element(values.begin(), values.begin() + ptrdiff_t(iLo), values.end());
  *lo = values[iLo];
  std::nth_element(values.begin(), values.begin() + ptrdiff_t(iHi), values.end());
  *hi = values[iHi];
  return true;
}

bool optimalWindow(const wchar_t* name, int mode, const FRAME* frame, int t, const FRAME* mask, PR_VIEWFILT* filter,
                   bool show) {
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(name, why);
    return false;
  };
  if (!frame || !frame->data || !filter || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid)
    return fail(L"Invalid volume");
  if (t < 0 || t >= frame->dim.t) return fail(L"Invalid time point");
  if (mask && (!mask->data || mask->type != FRM_ROI || mask->dim.w != frame->dim.w || mask->dim.h != frame->dim.h ||
               mask->dim.d != frame->dim.d || (mask->dim.t != 1 && mask->dim.t != frame->dim.t)))
    return fail(L"ROI of the volume's dimensions is required");
  if (frame->type == FRM_ROI) {
    filter->level = 0.5;
    filter->width = 1.0;
    return true;
  }
  double lo, hi;
  if (mode == 1) {
    // A regular sample of at most about four million voxels is enough for the percentiles.
    const int64_t total = int64_t(frame->dim.w) * frame->dim.h * frame->dim.d;
    const int64_t step = std::max<int64_t>(1, total / (int64_t(1) << 22));
    const int mt = mask && mask->dim.t > 1 ? t : 0;
    if (!percentileWindow(frame, t, mask, mt, step, &lo, &hi)) return fail(L"No defined voxels");
  } else if (!frameRange(frame, t, mask, &lo, &hi)) {
    return fail(L"No defined voxels");
  }
  double width = hi - lo;
  if (!(width > 0)) width = 1.0;
  filter->level = lo + (hi - lo) / 2;
  filter->width = width;
  return true;
}

}  // namespace

bool VA_OptimalIntensWindow(int mode, const FRAME* frame, int t, PR_VIEWFILT* filter, bool show) {
  return optimalWindow(L"VA_OptimalIntensWindow", mode, frame, t, nullptr, filter, show);
}

bool VA_OptimalIntensWindowInMask(int mode, const FRAME* frame, int t, const FRAME* mask, PR_VIEWFILT* filter,
                                  bool show) {
  if (!mask) {
    if (show) twk::showNamedError(L"VA_OptimalIntensWindowInMask", L"ROI of the volume's dimensions is required");
    return false;
  }
  return optimalWindow(L"VA_OptimalIntensWindowInMask", mode, frame, t, mask, filter, show);
}

const wchar_t* VA_ImageOpenLayoutTypeName(int layout) {
  static const wchar_t* const names[] = {L"FilmView", L"Single Slice", L"Axial, Sagittal and Coronal projections"};
  return layout >= 0 && layout < 3 ? names[layout] : L"Unknown";
}

const wchar_t* VA_ProjViewConventionTypeName(int convention) {
  static const wchar_t* const names[] = {L"Original Data", L"Radiological", L"Neurological"};
  return convention >= 0 && convention < 3 ? names[convention] : L"Unknown";
}

const wchar_t* VA_GetInterpolationName(int interpolation) {
  static const wchar_t* const names[] = {L"Nearest Neighbor", L"Tri linear", L"Wsinc2", L"Wsinc3", L"Wsinc4"};
  return interpolation >= 0 && interpolation < 5 ? names[interpolation] : L"Unknown";
}
