/*
 * Runs connected-component work on bit-packed ROI frames: labelling, keeping the largest
 * components, splitting them out, bounding boxes, holes, voxel counts, boxes and centres. Most
 * paths call twk::cc::labelRoi to turn one time point into RunLabels (runs per line, a label per
 * run, a size and a count per component), choose components with a per-label predicate, and hand
 * that predicate to writeRuns to set their runs in a target frame. Long labellings report through
 * a ProgressGuard whose Step also polls for Esc, so a stop and an out-of-memory failure both
 * surface as a false labelling and are told apart by Stopped().
 */
#include "roi/RoiComponents.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "roi/RunComponents.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

void report(const wchar_t* name, const CString& text, bool show) {
  if (show) twk::showNamedError(name, text);
}

// Every function here reads the mask one bit per voxel through frameLine, so only one-byte ROI
// frames with data pass.
bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->data && f->bpv == 1; }

// The labelling's polls move the bar over from..to percent (3 bands' passes) and pump, so that Esc
// is seen while the passes run.
struct LabelProgress {
  twk::ProgressGuard* guard;
  int64_t from, to;
  // Calls so far; capped at 3 * kLabelBands in stopRequested so the reported position never passes
  // the band's end even if the labelling polls more often.
  int64_t polls = 0;
};

// Callback for labelRoi: answers true, meaning stop, when the guard's Step reports Esc.
bool stopRequested(void* context) {
  auto* p = static_cast<LabelProgress*>(context);
  constexpr int64_t kPolls = 3 * twk::cc::kLabelBands;
  return !p->guard->Step(std::min(++p->polls, kPolls), kPolls, p->from, p->to);
}

// Labels time point t with progress over from..to percent of the bar.
bool labelWithProgress(const FRAME* roi, int t, int connectivity, bool twoD, bool invert, twk::cc::RunLabels* out,
                       twk::ProgressGuard& progress, int64_t from = 1, int64_t to = 90) {
  // The context lives on this stack frame, which outlasts the labelRoi call that uses it; without
  // a band the bar moves over 1..90 %.
  LabelProgress context{&progress, from, to};
  return twk::cc::labelRoi(roi, t, connectivity, twoD, invert, out, &stopRequested, &context);
}

FRAME* newRoi3D(const FRAME* like) {
  return PR_FrameCreate(FRM_ROI, 1, DIM3D{like->dim.w, like->dim.h, like->dim.d, 1}, true);
}

bool validConnectivity(int c) { return c == 6 || c == 18 || c == 26; }

// Keeps, per group (the whole volume, or each slice with twoD), the n largest components.
std::vector<uint8_t> keepLargest(const twk::cc::RunLabels& labels, int n, bool twoD) {
  // One flag per component, indexed by label; writeRuns later reads it as the keep predicate.
  std::vector<uint8_t> keep(size_t(labels.count), 0);
  const int64_t h = labels.dim.h;
  // Group of every component: its slice (from its first run) in 2D, 0 in 3D.
  std::vector<int32_t> group(size_t(labels.count), 0);
  int32_t groups = 1;
  if (twoD) {
    groups = labels.dim.d;
    // Each run writes its component's slice (line / h), so the value left is the slice of the
    // component's last run.
    for (int64_t line = 0; line < h * labels.dim.d; ++line)
      for (int64_t r = labels.lineStart[size_t(line)]; r < labels.lineStart[size_t(line) + 1]; ++r)
        group[labels.label[size_t(r)]] = int32_t(line / h);
  }
  std::vector<std::vector<uint32_t>> members{size_t(groups)};
  for (int64_t c = 0; c < labels.count; ++c) members[size_t(group[size_t(c)])].push_back(uint32_t(c));
  for (auto& m : members) {
    // The stable sort keeps the lower label first on equal sizes: sizes {5, 9, 5} with n = 2 keep
    // labels 1 and 0, not 2.
    std::stable_sort(m.begin(), m.end(), [&](uint32_t a, uint32_t b) { return labels.size[a] > labels.size[b]; });
    // A group with fewer than n components keeps them all.
    for (size_t i = 0; i < m.size() && i < size_t(n); ++i) keep[m[i]] = 1;
  }
  return keep;
}

// Shared body of the two extract functions: the result is a new one-time-point ROI of the input's
// size holding the kept components of time point t.
FRAME* extractLargest(const wchar_t* name, const FRAME* roi, int t, int n, int connectivity, bool twoD, bool show) {
  if (!isRoi(roi) || t < 0 || t >= roi->dim.t) {
    report(name, L"ROI is required", show);
    return nullptr;
  }
  if (!validConnectivity(connectivity) || n < 1) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Connected components", show);
  twk::cc::RunLabels labels;
  if (!labelWithProgress(roi, t, connectivity, twoD, false, &labels, progress)) {
    // A labelling that failed without Esc is reported as a lack of memory; a failed frame creation
    // below returns null with no message.
    if (!progress.Stopped()) report(name, L"Not enough memory", show);
    return nullptr;
  }
  FramePtr out(newRoi3D(roi));
  if (!out) return nullptr;
  const std::vector<uint8_t> keep = keepLargest(labels, n, twoD);
  // Step 95 both moves the bar and gives Esc a last chance before the write.
  if (!progress.Step(95, 100)) return nullptr;
  twk::cc::writeRuns(labels, out.get(), 0, true, [&](uint32_t c) { return keep[c] != 0; });
  return out.release();
}

}  // namespace

// The single largest component, per slice with twoD.
FRAME* VA_RoiExtractMaxCC(const FRAME* roi, int t, int connectivity, bool twoD, bool show) {
  return extractLargest(L"VA_RoiExtractMaxCC", roi, t, 1, connectivity, twoD, show);
}

FRAME* VA_RoiExtractUptoNLargestCCs(const FRAME* roi, int t, int n, int connectivity, bool twoD, bool show) {
  return extractLargest(L"VA_RoiExtractUptoNLargestCCs", roi, t, n, connectivity, twoD, show);
}

// Each component of each time point becomes its own frame of the ROI's full dimensions, its voxels
// set only in the time point it came from; the array is ordered by time point, then by label.
FRAME** VA_RoiSplitConnectedComponents(const FRAME* roi, int connectivity, int* count, bool show) {
  const wchar_t* name = L"VA_RoiSplitConnectedComponents";
  if (count) *count = 0;
  // A null count fails too, since the caller would have no way to learn the array's length.
  if (!isRoi(roi) || !count || !validConnectivity(connectivity)) {
    report(name, L"ROI is required", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Connected components", show);
  std::vector<twk::cc::RunLabels> perTime(size_t(roi->dim.t));
  int64_t total = 0;
  for (int t = 0; t < roi->dim.t; ++t) {
    // Labelling takes 1..50 % split evenly by time point: with 4 time points, t = 1 covers 13..25
    // %.
    const int64_t from = 1 + 49 * t / roi->dim.t, to = 1 + 49 * (t + 1) / roi->dim.t;
    if (!labelWithProgress(roi, t, connectivity, false, false, &perTime[size_t(t)], progress, from, to)) {
      if (!progress.Stopped()) report(name, L"Not enough memory", show);
      return nullptr;
    }
    total += perTime[size_t(t)].count;
    if (!progress.Step(t + 1, roi->dim.t, 1, 50)) return nullptr;
  }
  // No components gives null with *count left at 0.
  if (total == 0) return nullptr;
  // Every component becomes a frame of the ROI's size: refuse what cannot fit.
  uint64_t totalMemory = 0, available = 0;
  const uint64_t bytes = PR_FrameMemSize(roi);
  if (total > int64_t(INT32_MAX) ||
      (PR_GetTotalSystemMemory(&totalMemory, &available) && bytes > 0 && uint64_t(total) > available / bytes)) {
    report(name, FmtStr(L"Not enough memory for %u component layers", unsigned(std::min<int64_t>(total, UINT32_MAX))),
           show);
    return nullptr;
  }
  // pf_calloc leaves the slots not yet filled null when a later creation fails.
  FRAME** frames = static_cast<FRAME**>(pf_calloc(total * int64_t(sizeof(FRAME*))));
  if (!frames) return nullptr;
  int64_t next = 0;
  for (int t = 0; t < roi->dim.t; ++t) {
    const twk::cc::RunLabels& labels = perTime[size_t(t)];
    for (int64_t c = 0; c < labels.count; ++c, ++next) {
      FramePtr f(PR_FrameCreate(FRM_ROI, 1, roi->dim, true));
      if (!f || !progress.Step(next + 1, total, 50, 98)) {
        PR_FrameArrDelete(&frames, int(total));
        return nullptr;
      }
      twk::cc::writeRuns(labels, f.get(), t, false, [c](uint32_t l) { return l == uint32_t(c); });
      frames[next] = f.release();
    }
  }
  *count = int(total);
  return frames;
}

// Boxes of the components of time point t, labelled in 3D without progress; *count is -1 on
// failure and 0, with null, when there are none.
DRECT3D* VA_RoiCCrects(const FRAME* roi, const DIM3D* dims, int t, int connectivity, int* count) {
  if (count) *count = -1;
  if (!isRoi(roi) || !count || t < 0 || t >= roi->dim.t || !validConnectivity(connectivity)) return nullptr;
  // dims, when given, must match the ROI's width, height and depth.
  if (dims && (dims->w != roi->dim.w || dims->h != roi->dim.h || dims->d != roi->dim.d)) return nullptr;
  twk::cc::RunLabels labels;
  if (!twk::cc::labelRoi(roi, t, connectivity, false, false, &labels)) return nullptr;
  *count = 0;
  if (labels.count == 0) return nullptr;
  const std::vector<RECT3D> boxes = twk::cc::componentBoxes(labels);
  DRECT3D* out = static_cast<DRECT3D*>(pf_malloc(int64_t(boxes.size() * sizeof(DRECT3D))));
  if (!out) {
    *count = -1;
    return nullptr;
  }
  for (size_t i = 0; i < boxes.size(); ++i) {
    const RECT3D& b = boxes[i];
    // The inclusive voxel bounds become half-open: a component spanning x 3..5 gives 3.0 to 6.0.
    out[i] = DRECT3D{double(b.x0), double(b.y0), double(b.z0), double(b.x1 + 1), double(b.y1 + 1), double(b.z1 + 1)};
  }
  *count = int(boxes.size());
  return out;
}

namespace {

// Holes of time point t: components of the clear voxels that do not touch the border, set in
// time point dstT of dst (which may be the ROI itself: the labelling is done before writing).
bool holesInto(const FRAME* roi, int t, bool twoD, FRAME* dst, int dstT, twk::ProgressGuard& progress) {
  // The clear voxels are labelled with 6-connectivity whatever the ROI's own connectivity;
  // background is complete before any write, which is why dst may be the ROI itself.
  twk::cc::RunLabels background;
  if (!labelWithProgress(roi, t, 6, twoD, true, &background, progress)) return false;
  // Flags the components touching the volume's border, or each slice's border with twoD; the
  // others are the holes.
  const std::vector<uint8_t> border = twk::cc::componentsOnBorder(background, twoD);
  twk::cc::writeRuns(background, dst, dstT, false, [&](uint32_t c) { return border[c] == 0; });
  return true;
}

}  // namespace

// The holes go into a new single-time-point frame; the input stays unchanged.
FRAME* VA_RoiExtractHoles3D(const FRAME* roi, bool show) {
  const wchar_t* name = L"VA_RoiExtractHoles3D";
  if (!isRoi(roi) || roi->dim.t != 1) {
    report(name, L"3D ROI is required", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"Extract holes", show);
  FramePtr out(newRoi3D(roi));
  if (!out) return nullptr;
  if (!holesInto(roi, 0, false, out.get(), 0, progress)) {
    if (!progress.Stopped()) report(name, L"Not enough memory", show);
    return nullptr;
  }
  return out.release();
}

// Fills in place: the holes are set in the ROI's own time point 0.
bool VA_RoiFillHoles3D(FRAME* roi, bool show) {
  if (!isRoi(roi) || roi->dim.t != 1) {
    report(L"VA_RoiFillHoles3D", L"3D ROI is required", show);
    return false;
  }
  twk::ProgressGuard progress(L"Fill holes", show);
  return holesInto(roi, 0, false, roi, 0, progress);
}

bool VA_FillSliceContours(FRAME* roi, bool show) {
  if (!isRoi(roi)) {
    report(L"VA_FillSliceContours", L"ROI is required", show);
    return false;
  }
  twk::ProgressGuard progress(L"Fill contours", show);
  // Each time point is labelled whole before its holes are written, so filling in place is safe.
  for (int t = 0; t < roi->dim.t; ++t)
    if (!holesInto(roi, t, true, roi, t, progress) || !progress.Step(t + 1, roi->dim.t)) return false;
  return true;
}

bool VA_RoiNumVox(const FRAME* roi, int t, int z, int64_t* count) {
  // t = -1 means every time point and z = -1 every slice.
  if (!isRoi(roi) || !count || t < -1 || t >= roi->dim.t || z < -1 || z >= roi->dim.d) return false;
  const int t0 = t < 0 ? 0 : t, t1 = t < 0 ? roi->dim.t - 1 : t;
  const int z0 = z < 0 ? 0 : z, z1 = z < 0 ? roi->dim.d - 1 : z;
  const int64_t h = roi->dim.h, slices = int64_t(z1 - z0 + 1);
  const int64_t lines = int64_t(t1 - t0 + 1) * slices * h;
  auto countLines = [&](const tbb::blocked_range<int64_t>& r, int64_t acc) {
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      // Flat line index to (y, slice, time): with h = 100 and 3 slices, i = 450 gives y = 50, z0 +
      // 1, t0 + 1.
      const int64_t y = i % h, s = i / h;
      acc += twk::roiLineCount(twk::frameLine(roi, y, z0 + s % slices, t0 + s / slices), roi->dim.w);
    }
    return acc;
  };
  // Counting bits runs at memory speed: up to half a megabyte of bits (four million voxels) one thread
  // is done before the others would have woken up. Lines of a whole number of 16-bit words have no
  // padding bits, so the slices of a time point are one run of words.
  if (lines * roi->dim.w <= (int64_t(1) << 22)) {
    if (roi->dim.w % 16 == 0) {
      int64_t n = 0;
      for (int tt = t0; tt <= t1; ++tt) {
        const uint8_t* run = twk::frameLine(roi, 0, z0, tt);
        const int64_t bytes = slices * h * roi->lineBytes;
        int64_t b = 0;
        for (; b + 8 <= bytes; b += 8) {
          uint64_t word;
          // memcpy reads eight bytes at once without an aligned pointer; the bytes left over are
          // counted one at a time.
          std::memcpy(&word, run + b, 8);
          if (word) n += twk::wordBitCount(word);
        }
        for (; b < bytes; ++b) n += twk::wordBitCount(run[b]);
      }
      *count = n;
      return true;
    }
    *count = countLines(tbb::blocked_range<int64_t>(0, lines), 0);
    return true;
  }
  *count = tbb::parallel_reduce(tbb::blocked_range<int64_t>(0, lines, 256), int64_t(0), countLines,
                                std::plus<int64_t>());
  return true;
}

bool VA_CheckRoiIsEmpty(bool show, const FRAME* roi, const int* t, int64_t* count, const wchar_t* name) {
  int64_t n = 0;
  // A null t counts every time point; a frame that is not an ROI, or a bad *t, counts as empty
  // with *count 0.
  const bool ok = isRoi(roi) && VA_RoiNumVox(roi, t ? *t : -1, -1, &n);
  if (count) *count = ok ? n : 0;
  const bool empty = !ok || n == 0;
  if (empty && show) twk::messageBox(name ? CString(name) + L" - ROI is empty" : CString(L"ROI is empty"));
  return empty;
}

RECT3D* VA_RoiBoundRect(const FRAME* roi) {
  if (!isRoi(roi)) return nullptr;
  // One inclusive box per time point; a time point with no voxels gets all -1.
  RECT3D* boxes = static_cast<RECT3D*>(pf_malloc(int64_t(roi->dim.t) * int64_t(sizeof(RECT3D))));
  if (!boxes) return nullptr;
  bool any = false;
  for (int t = 0; t < roi->dim.t; ++t) {
    RECT3D b{INT32_MAX, INT32_MAX, INT32_MAX, -1, -1, -1};
    for (int z = 0; z < roi->dim.d; ++z)
      for (int y = 0; y < roi->dim.h; ++y) {
        const uint8_t* bits = twk::frameLine(roi, y, z, t);
        if (twk::roiLineCount(bits, roi->dim.w) == 0) continue;
        // The line has at least one set bit, so both scans stop inside it.
        int x0 = 0, x1 = roi->dim.w - 1;
        while (!twk::getBit(bits, x0)) ++x0;
        while (!twk::getBit(bits, x1)) --x1;
        b.x0 = std::min(b.x0, x0);
        b.x1 = std::max(b.x1, x1);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y);
        b.z0 = std::min(b.z0, z);
        b.z1 = std::max(b.z1, z);
      }
    // x1 still -1 means no line of this time point had a voxel.
    if (b.x1 < 0) b = RECT3D{-1, -1, -1, -1, -1, -1};
    else any = true;
    boxes[t] = b;
  }
  // When every time point is empty the array is released with pf_free.
  if (!any) pf_free(&boxes);
  return boxes;
}

// Unweighted mean of the set voxels' indices in voxel units, with no spacing and no half-voxel
// offset; false when time point t is empty.
bool VA_RoiGetMassCenter(const FRAME* roi, int t, DPOINT3D* centre) {
  if (!isRoi(roi) || !centre || t < 0 || t >= roi->dim.t) return false;
  struct Sum {
    double n = 0, x = 0, y = 0, z = 0;
  };
  const int64_t h = roi->dim.h, w = roi->dim.w;
  const Sum s = tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, h * roi->dim.d, 64), Sum{},
      [&](const tbb::blocked_range<int64_t>& r, Sum acc) {
        for (int64_t i = r.begin(); i < r.end(); ++i) {
          const int64_t y = i % h, z = i / h;
          const uint8_t* bits = twk::frameLine(roi, y, z, t);
          int64_t n = 0, sx = 0;
          for (int64_t x = 0; x < w; ++x)
            if (twk::getBit(bits, x)) {
              ++n;
              sx += x;
            }
          // Per-line sums are exact integers before they join the doubles.
          acc.n += double(n);
          acc.x += double(sx);
          acc.y += double(n * y);
          acc.z += double(n * z);
        }
        return acc;
      },
      [](Sum a, const Sum& b) {
        a.n += b.n;
        a.x += b.x;
        a.y += b.y;
        a.z += b.z;
        return a;
      });
  if (s.n == 0) return false;
  *centre = DPOINT3D{s.x / s.n, s.y / s.n, s.z / s.n};
  return true;
}

// Time point 0 of both frames is used; sums run over every slice, but only an in-plane centre and
// angle come back.
bool VA_RoiShapeMassCenterShortAxisSigWeighted(const FRAME* signal, const FRAME* roi, double power, DPOINT* centre,
                                              double* angle) {
  if (!isRoi(roi) || !signal || !signal->data || !centre || !angle) return false;
  if (signal->dim.w != roi->dim.w || signal->dim.h != roi->dim.h || signal->dim.d != roi->dim.d) return false;
  // Weighted sums of 1, x, y, x^2, y^2 and xy over the voxel centres.
  struct Sum {
    double w = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0;
  };
  const int64_t w = roi->dim.w, h = roi->dim.h;
  const Sum s = tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, h * roi->dim.d, 16), Sum{},
      [&](const tbb::blocked_range<int64_t>& r, Sum acc) {
        for (int64_t i = r.begin(); i < r.end(); ++i) {
          const int y = int(i % h), z = int(i / h);
          const uint8_t* bits = twk::frameLine(roi, y, z, 0);
          for (int x = 0; x < int(w); ++x) {
            if (!twk::getBit(bits, x)) continue;
            const double v = twk::voxelValue(signal, x, y, z, 0);
            // Voxels that are not positive, or void in the signal, add no weight.
            if (!(v > 0) || twk::isVoidVoxel(signal, v)) continue;
            // pow is skipped for the common power 1; it can overflow or give NaN, which the next
            // test drops.
            const double weight = power == 1.0 ? v : std::pow(v, power);
            if (!(weight > 0) || !std::isfinite(weight)) continue;
            // Coordinates are voxel centres, so this centre is offset by half a voxel from
            // VA_RoiGetMassCenter's.
            const double cx = x + 0.5, cy = y + 0.5;
            acc.w += weight;
            acc.x += weight * cx;
            acc.y += weight * cy;
            acc.xx += weight * cx * cx;
            acc.yy += weight * cy * cy;
            acc.xy += weight * cx * cy;
          }
        }
        return acc;
      },
      [](Sum a, const Sum& b) {
        a.w += b.w, a.x += b.x, a.y += b.y, a.xx += b.xx, a.yy += b.yy, a.xy += b.xy;
        return a;
      });
  if (!(s.w > 0)) return false;
  const double mx = s.x / s.w, my = s.y / s.w;
  // Weighted second central moments, from E[x^2] - mean^2.
  const double cxx = s.xx / s.w - mx * mx, cyy = s.yy / s.w - my * my, cxy = s.xy / s.w - mx * my;
  // The long axis lies at half the angle of (cxx - cyy, 2 cxy); the short axis across it.
  const double longAxis = 0.5 * std::atan2(2 * cxy, cxx - cyy) * 180.0 / 3.14159265358979323846;
  double shortAxis = longAxis + 90.0;
  // Angles are in degrees and end in (-90, 90]: a shape spread along x has long axis 0 and short
  // axis 90, one spread along y has long axis 90 and short axis 0.
  if (shortAxis > 90.0) shortAxis -= 180.0;
  centre->x = mx;
  centre->y = my;
  *angle = shortAxis;
  return true;
}
