/*
 * Segments the body, the trachea and the left and right lungs of a volume, one time point after
 * another. VA_SegmentLungsAndTrachea4D checks its inputs, makes the requested ROI frames and, for
 * each time point, builds a TimePoint whose Run goes through a fixed order: read and correct the
 * signal, then Body, DropOutsidePieces, Trachea, Lungs (with Split), RefineEdges and FinishLungs.
 * Each stage fills flat byte masks in a Result, indexed x + w*y + plane*z, which are then written
 * slice by slice into the output frames. Connected-component work packs a byte mask into a
 * one-time-point ROI frame (packMask, labelMask) and unpacks the chosen components again
 * (keepComponents). The float buffer signal_ is shared by the early stages of Run and is freed
 * once the dark mask exists, so later stages that need intensities read the slices from the volume
 * again.
 */
#include "roi/LungSegmentation.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <new>
#include <numbers>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "roi/MaskDistance.h"
#include "roi/RoiComponents.h"
#include "roi/RunComponents.h"
#include "roi/SliceMasks.h"
#include "roi/Thresholds.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace sm = twk::slicemask;

namespace {

// Samples at or above this value are void and are left out of every level, mean, noise estimate
// and mask test below.
constexpr float kVoid = 1e29f;

// Size of one time point. plane and size are computed in int64, so w*h*d cannot overflow int on
// large volumes.
struct Grid {
  int w = 0, h = 0, d = 0;
  int64_t plane() const { return int64_t(w) * h; }
  int64_t size() const { return plane() * d; }
  DIM3D dims() const { return DIM3D{w, h, d, 1}; }
};

void report(const wchar_t* text, bool show) {
  if (show) twk::showNamedError(L"VA_SegmentLungsAndTrachea4D", text);
}

// Every axis must be positive, finite and below 1e59; the filter radii and box margins below
// divide by these spacings.
bool validSpacing(const SPC& s) {
  auto ok = [](double v) { return v > 0 && v < 1e59 && std::isfinite(v); };
  return ok(s.x) && ok(s.y) && ok(s.z);
}

// Peels (> 0) and grows (< 0) the mask by the distances in turn (mm), worked in the box of its
// voxels widened by twice the distances' sum and a voxel on each side, so that every distance met
// lies inside the box: the same result as on the whole grid, at the cost of the box. mode3D as
// twk::maskdist::peelOrGrow. False when memory runs out (the mask is then unchanged).
bool morphologyInBox(std::vector<uint8_t>& mask, const Grid& g, const SPC& spc, bool mode3D,
                     std::initializer_list<double> distances) {
  // Bounds per slice. x0 and y0 start past the far edge and x1 and y1 at -1, so a slice with no
  // voxel keeps x1 < 0. Each slice is written by one task only.
  std::vector<int> x0(size_t(g.d), g.w), x1(size_t(g.d), -1), y0(size_t(g.d), g.h), y1(size_t(g.d), -1);
  tbb::parallel_for(0, g.d, [&](int z) {
    const uint8_t* s = mask.data() + g.plane() * z;
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x)
        if (s[int64_t(y) * g.w + x]) {
          x0[size_t(z)] = std::min(x0[size_t(z)], x);
          x1[size_t(z)] = std::max(x1[size_t(z)], x);
          y0[size_t(z)] = std::min(y0[size_t(z)], y);
          y1[size_t(z)] = std::max(y1[size_t(z)], y);
        }
  });
  int bx0 = g.w, bx1 = -1, by0 = g.h, by1 = -1, bz0 = g.d, bz1 = -1;
  for (int z = 0; z < g.d; ++z)
    if (x1[size_t(z)] >= 0) {
      bx0 = std::min(bx0, x0[size_t(z)]);
      bx1 = std::max(bx1, x1[size_t(z)]);
      by0 = std::min(by0, y0[size_t(z)]);
      by1 = std::max(by1, y1[size_t(z)]);
      bz0 = std::min(bz0, z);
      bz1 = std::max(bz1, z);
    }
  if (bx1 < 0) return true;  // an empty mask stays empty
  double reach = 0;
  for (double d : distances) reach += std::fabs(d);
  // Margin in voxels. For distances {1.5, -1.5} mm and a spacing of 0.7 mm, reach is 3 and mx =
  // ceil(6 / 0.7) + 1 = 10. In the 2D mode the work stays in each slice, so no slices are added.
  const int mx = int(std::ceil(2 * reach / spc.x)) + 1, my = int(std::ceil(2 * reach / spc.y)) + 1,
            mz = mode3D ? int(std::ceil(2 * reach / spc.z)) + 1 : 0;
  bx0 = std::max(0, bx0 - mx);
  bx1 = std::min(g.w - 1, bx1 + mx);
  by0 = std::max(0, by0 - my);
  by1 = std::min(g.h - 1, by1 + my);
  bz0 = std::max(0, bz0 - mz);
  bz1 = std::min(g.d - 1, bz1 + mz);
  const Grid b{bx1 - bx0 + 1, by1 - by0 + 1, bz1 - bz0 + 1};
  std::vector<uint8_t> box;
  // A failed allocation returns false before anything is copied back, so the mask keeps its old
  // content.
  try {
    box.resize(size_t(b.size()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Copies each box row between the mask and the box: in fills the box, !in writes the result
  // back. Voxels outside the box are never touched.
  auto copy = [&](bool in) {
    tbb::parallel_for(0, b.d, [&](int z) {
      for (int y = 0; y < b.h; ++y) {
        uint8_t* whole = mask.data() + g.plane() * (z + bz0) + int64_t(y + by0) * g.w + bx0;
        uint8_t* part = box.data() + b.plane() * z + int64_t(y) * b.w;
        if (in) std::memcpy(part, whole, size_t(b.w));
        else std::memcpy(whole, part, size_t(b.w));
      }
    });
  };
  copy(true);
  // The distances apply in order, so {open, -open} is an opening (peel, then grow) and {-close,
  // close} is a closing. A failure returns before copy(false), so the mask is unchanged.
  for (double d : distances)
    if (!twk::maskdist::peelOrGrow(box.data(), b.dims(), &spc, mode3D, d)) return false;
  copy(false);
  return true;
}

// One pass of a box mean of 2r + 1 samples along n samples with the given stride; the ends repeat
// the edge samples.
void boxLine(float* p, int n, int64_t stride, int r, std::vector<float>& scratch) {
  // A radius of 0 or a line of one sample leaves the line as it is.
  if (r <= 0 || n <= 1) return;
  scratch.resize(size_t(n));
  // The input is copied first because the output overwrites samples that the running sum still
  // needs.
  for (int i = 0; i < n; ++i) scratch[size_t(i)] = p[i * stride];
  auto at = [&](int i) { return scratch[size_t(std::clamp(i, 0, n - 1))]; };
  double sum = 0;
  // The first window is centred on sample 0 with clamped ends. For r = 1 it is at(-1) + at(0) +
  // at(1) = 2*p0 + p1.
  for (int i = -r; i <= r; ++i) sum += at(i);
  const double norm = 1.0 / (2 * r + 1);
  for (int i = 0; i < n; ++i) {
    p[i * stride] = float(sum * norm);
    // Slides the window by one sample: the sample at i + r + 1 enters and the one at i - r leaves.
    sum += at(i + r + 1) - at(i - r);
  }
}

// The box radius (pixels) of three passes that approximate a Gaussian of sigma pixels.
int boxRadius(double sigma) {
  // Sigmas of 0.3 pixels or less, and NaN, give radius 0, so that axis is not smoothed.
  if (!(sigma > 0.3)) return 0;
  const double width = std::sqrt(4.0 * sigma * sigma + 1.0);  // 12 sigma^2 / 3 passes, + 1
  // For sigma 2 pixels: width = sqrt(17) = 4.12 and the radius is lround(1.56) = 2.
  return std::max(1, int(std::lround((width - 1.0) / 2.0)));
}

// In-plane Gaussian of every slice (sigma in mm), voids left as they are.
void smoothSlices(std::vector<float>& v, const Grid& g, const SPC& spc, double sigmaMm) {
  // Radii come from millimetres per axis. A sigma of 1 mm at 0.5 mm spacing is 2 pixels, which
  // gives radius 2.
  const int rx = boxRadius(sigmaMm / spc.x), ry = boxRadius(sigmaMm / spc.y);
  if (!rx && !ry) return;
  // Each slice runs in its own task with its own scratch: three passes, each along the rows and
  // then along the columns.
  tbb::parallel_for(0, g.d, [&](int z) {
    float* s = v.data() + g.plane() * z;
    std::vector<float> scratch;
    for (int pass = 0; pass < 3; ++pass) {
      for (int y = 0; y < g.h; ++y) boxLine(s + int64_t(y) * g.w, g.w, 1, rx, scratch);
      for (int x = 0; x < g.w; ++x) boxLine(s + x, g.h, g.w, ry, scratch);
    }
  });
}

// Divides the signal by its smooth tissue field (mean tissue signal over a Gaussian of sigma mm).
void correctNonuniformity(std::vector<float>& v, const Grid& g, const SPC& spc, double sigmaMm, float tissueLevel) {
  // Tissue values and a tissue indicator are smoothed separately. Their ratio is the mean of the
  // tissue alone near each voxel, so air and void do not pull the field down.
  std::vector<float> weighted(v.size()), weight(v.size());
  double sum = 0;
  int64_t count = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const bool tissue = v[i] > tissueLevel && v[i] < kVoid;
    weight[i] = tissue ? 1.0f : 0.0f;
    weighted[i] = tissue ? v[i] : 0.0f;
    if (tissue) {
      sum += v[i];
      ++count;
    }
  }
  // Without any tissue voxel the signal is left unchanged.
  if (!count) return;
  const float mean = float(sum / double(count));
  smoothSlices(weighted, g, spc, sigmaMm);
  smoothSlices(weight, g, spc, sigmaMm);
  tbb::parallel_for(size_t(0), v.size(), [&](size_t i) {
    // Void voxels, and voxels with less than 0.001 of tissue weight nearby, are left as they are;
    // this avoids dividing by a near-zero weight.
    if (v[i] >= kVoid || weight[i] < 1e-3f) return;
    const float field = weighted[i] / weight[i];
    // Maps the local field to the global tissue mean. With field 80 and mean 100, a voxel is
    // multiplied by 1.25.
    if (field > 0) v[i] *= mean / field;
  });
}

// The noise of the signal: 1.4826 x the median absolute difference of neighbouring voxels along
// the rows, over sqrt 2 (a difference of two voxels has sqrt 2 times their noise).
double rowNoise(const std::vector<float>& v, const Grid& g) {
  std::vector<float> diffs;
  const int64_t lines = int64_t(g.h) * g.d;
  // Samples about 4096 rows at most. With 512 rows and 300 slices there are 153600 lines, so the
  // stride is 37.
  const int64_t stride = std::max<int64_t>(1, lines / 4096);
  for (int64_t line = 0; line < lines; line += stride) {
    const float* row = v.data() + line * g.w;
    for (int x = 0; x + 1 < g.w; ++x)
      if (row[x] < kVoid && row[x + 1] < kVoid) diffs.push_back(std::fabs(row[x + 1] - row[x]));
  }
  // Without any pair of defined neighbours the noise is 0, so an MR dark level becomes 0 before
  // the Otsu cap.
  if (diffs.empty()) return 0;
  // Takes the upper median by partial sorting, without a full sort.
  auto mid = diffs.begin() + ptrdiff_t(diffs.size() / 2);
  std::nth_element(diffs.begin(), mid, diffs.end());
  return 1.4826 * double(*mid) / std::numbers::sqrt2;
}

// Range of the defined values and the Otsu level (a value) of their 256-bin histogram.
bool otsuLevel(const std::vector<float>& v, double* lo, double* hi, double* level) {
  float mn = kVoid, mx = -kVoid;
  for (float s : v)
    if (s < kVoid) {
      mn = std::min(mn, s);
      mx = std::max(mx, s);
    }
  // No defined sample gives false, and the outputs are left untouched.
  if (mn > mx) return false;
  *lo = mn;
  *hi = mx;
  // A constant signal has no histogram range; the level is that value.
  if (!(mx > mn)) {
    *level = mn;
    return true;
  }
  std::vector<int32_t> histogram(256, 0);
  // Maps [mn, mx] onto bins 0..255. Rounding puts mn in bin 0 and mx in bin 255.
  const double scale = 255.0 / (double(mx) - double(mn));
  for (float s : v)
    if (s < kVoid) ++histogram[size_t(std::lround((double(s) - mn) * scale))];
  const int t = VA_OtsuLevel256(histogram.data());
  *level = mn + (t - 0.5) / scale;  // classes [0, t) and [t, 255] of the rounded levels
  return true;
}

// Bytes <-> an ROI frame of one time point.
FramePtr packMask(const std::vector<uint8_t>& m, const Grid& g) {
  // A one-time-point ROI frame of the grid. Null on failure is passed on to the caller to check.
  FramePtr f(PR_FrameCreate(FRM_ROI, 1, g.dims(), true));
  if (!f) return f;
  tbb::parallel_for(0, g.d, [&](int z) { sm::writeRoiSlice(f.get(), z, 0, m.data() + g.plane() * z); });
  return f;
}

void unpackMask(const FRAME* f, int t, std::vector<uint8_t>& m, const Grid& g) {
  // Sized before the parallel reads so that each slice writes its own part.
  m.resize(size_t(g.size()));
  tbb::parallel_for(0, g.d, [&](int z) { sm::readRoiSlice(f, z, t, m.data() + g.plane() * z); });
}

// Labels of the set voxels (6-connected) of a byte mask.
bool labelMask(const std::vector<uint8_t>& m, const Grid& g, twk::cc::RunLabels* labels, FramePtr* packed) {
  *packed = packMask(m, g);
  // False when the packing or the labelling fails; callers treat this as running out of memory.
  // The packed frame is kept as scratch for keepComponents.
  return *packed && twk::cc::labelRoi(packed->get(), 0, 6, false, false, labels);
}

// The voxels of the components for which keep(label) holds, as bytes.
template <class Keep>
void keepComponents(const twk::cc::RunLabels& labels, FRAME* scratch, const Grid& g, std::vector<uint8_t>& out,
                    Keep keep) {
  // Writes the runs of the kept labels into the labelled frame at time point 0, then reads that
  // frame back into out at the grid's size.
  twk::cc::writeRuns(labels, scratch, 0, true, keep);
  unpackMask(scratch, 0, out, g);
}

// Multi-source breadth-first growth inside `inside` (6-connected) from the voxels labelled 1 and 2
// in owner; every reached voxel takes the label of the nearer seed.
void growOwners(std::vector<uint8_t>& owner, const std::vector<uint8_t>& inside, const Grid& g) {
  // Seeds are queued in index order. Breadth-first order means a voxel goes to the seed front that
  // reaches it first in 6-connected steps; ties go to the seed queued earlier.
  std::deque<int64_t> queue;
  for (int64_t i = 0; i < g.size(); ++i)
    if (owner[size_t(i)]) queue.push_back(i);
  const int64_t plane = g.plane();
  while (!queue.empty()) {
    const int64_t i = queue.front();
    queue.pop_front();
    // Splits the flat index back into column, row and slice.
    const int x = int(i % g.w), y = int((i / g.w) % g.h), z = int(i / plane);
    // A neighbour outside the grid is -1 and is skipped.
    const int64_t next[6] = {x > 0 ? i - 1 : -1,         x + 1 < g.w ? i + 1 : -1, y > 0 ? i - g.w : -1,
                             y + 1 < g.h ? i + g.w : -1, z > 0 ? i - plane : -1,   z + 1 < g.d ? i + plane : -1};
    for (int64_t j : next)
      if (j >= 0 && inside[size_t(j)] && !owner[size_t(j)]) {
        owner[size_t(j)] = owner[size_t(i)];
        queue.push_back(j);
      }
  }
}

// The byte masks of one time point, each 1 inside the structure.
struct Result {
  std::vector<uint8_t> body, left, right, trachea;
};

// Segments one time point. The constructor keeps references to the records and the progress guard,
// so these must outlive the object. Run is called once per object.
class TimePoint {
 public:
  TimePoint(const CVol* vol, int t, const VA_SEGLUNG4D& lung, const VA_SEGTRACHEA4D& trachea,
            twk::ProgressGuard& progress, int64_t step, int64_t steps)
      : vol_(vol), t_(t), lung_(lung), trachea_(trachea), spc_(vol->spc), progress_(progress), step_(step),
        steps_(steps) {
    g_.w = vol->frame->dim.w;
    g_.h = vol->frame->dim.h;
    g_.d = vol->frame->dim.d;
  }

  // False on Esc or when memory runs out (*failed set).
  bool Run(Result* out, bool* failed) {
    *failed = false;
    signal_.resize(size_t(g_.size()));
    tbb::parallel_for(0, g_.d, [&](int z) { sm::readSliceValues(vol_->frame, z, t_, signal_.data() + g_.plane() * z); });
    const bool ct = vol_->modality == MODALITY_CT;
    // CT uses noise 1, so airThreshold acts as a stored value; MR scales it by the estimated
    // noise.
    const double noise = ct ? 1.0 : rowNoise(signal_, g_);
    double lo = 0, hi = 0, otsu = 0;
    // The Otsu level of the uncorrected signal separates tissue for the field estimate. The levels
    // are computed again after smoothing.
    if (lung_.nonuniformityCorrection && otsuLevel(signal_, &lo, &hi, &otsu))
      correctNonuniformity(signal_, g_, spc_, lung_.biasFieldPrecision, float(otsu));
    smoothSlices(signal_, g_, spc_, lung_.smoothRadius / 2.0);
    if (!Step(1)) return false;
    // With no defined voxel all levels are 0.
    if (!otsuLevel(signal_, &lo, &hi, &otsu)) otsu = lo = hi = 0;
    // For MR with airThreshold 3 and noise 20 the dark level is 60; an Otsu level of 45 lowers it
    // to 45.
    const double dark = std::min(lung_.airThreshold * noise, otsu);
    // With lo 0, hi 1000 and bodyFilterThreshold 0.1 this is 100, and never less than the dark
    // level.
    const double bright = std::max(dark, lo + lung_.bodyFilterThreshold * (hi - lo));
    if (!Body(float(bright), &out->body, failed) || !Step(3)) return false;
    std::vector<uint8_t> darkMask(size_t(g_.size()));
    tbb::parallel_for(int64_t(0), g_.size(), [&](int64_t i) {
      darkMask[size_t(i)] = out->body[size_t(i)] && signal_[size_t(i)] <= dark;
    });
    // Frees the float signal. RefineEdges reads the raw slices from the frame again.
    signal_.clear();
    signal_.shrink_to_fit();
    const double open = lung_.minLungThickness / 2.0;
    if (open > 0) {
      std::vector<uint8_t> opened = darkMask;
      if (!morphologyInBox(opened, g_, spc_, true, {open, -open})) return *failed = true, false;
      // The AND keeps the opened mask inside the original dark mask, whatever the grow step adds.
      for (size_t i = 0; i < opened.size(); ++i) darkMask[i] = darkMask[i] && opened[i];
    }
    if (!DropOutsidePieces(out->body, &darkMask, failed) || !Step(5)) return false;
    out->trachea.assign(size_t(g_.size()), 0);
    if (!Trachea(out->body, darkMask, &out->trachea, failed) || !Step(6)) return false;
    // The trachea is taken out of the dark voxels before the lungs are labelled, so the airway
    // does not join them.
    for (size_t i = 0; i < darkMask.size(); ++i) darkMask[i] = darkMask[i] && !out->trachea[i];
    if (!Lungs(out->body, darkMask, out, failed) || !Step(8)) return false;
    RefineEdges(out);
    FinishLungs(out);
    return Step(10);
  }

 private:
  // Progress counts ten phases per time point: time point 2 of 5 at phase 3 reports 23 of 50.
  // False means Esc.
  bool Step(int phase) { return progress_.Step(step_ * 10 + phase, steps_ * 10); }

  bool Body(float level, std::vector<uint8_t>* body, bool* failed) {
    std::vector<uint8_t> bright(size_t(g_.size()));
    tbb::parallel_for(int64_t(0), g_.size(), [&](int64_t i) {
      bright[size_t(i)] = signal_[size_t(i)] > level && signal_[size_t(i)] < kVoid;
    });
    FramePtr packed = packMask(bright, g_);
    // Null if packing or extraction failed; both count as running out of memory.
    FramePtr largest(packed ? VA_RoiExtractMaxCC(packed.get(), 0, 26, false, false) : nullptr);
    if (!largest) return *failed = true, false;
    unpackMask(largest.get(), 0, *body, g_);
    tbb::parallel_for(0, g_.d, [&](int z) { sm::fillHoles(body->data() + g_.plane() * z, g_.w, g_.h, -1); });
    return true;
  }

  // Drops the dark pieces (6-connected) with a voxel next to one outside the body.
  bool DropOutsidePieces(const std::vector<uint8_t>& body, std::vector<uint8_t>* darkMask, bool* failed) {
    twk::cc::RunLabels labels;
    FramePtr packed;
    if (!labelMask(*darkMask, g_, &labels, &packed)) return *failed = true, false;
    // One flag per component label.
    std::vector<uint8_t> touches(size_t(labels.count), 0);
    const int64_t plane = g_.plane();
    auto outside = [&](int x, int y, int z) {
      return x >= 0 && y >= 0 && z >= 0 && x < g_.w && y < g_.h && z < g_.d &&
             !body[size_t(int64_t(z) * plane + int64_t(y) * g_.w + x)];
    };
    // Runs are grouped by line y + h*z. The runs of a line lie in [lineStart[line], lineStart[line
    // + 1]).
    for (int64_t line = 0; line < int64_t(g_.h) * g_.d; ++line) {
      const int y = int(line % g_.h), z = int(line / g_.h);
      for (int64_t r = labels.lineStart[size_t(line)]; r < labels.lineStart[size_t(line) + 1]; ++r) {
        const twk::cc::Run& run = labels.runs[size_t(r)];
        uint8_t& touch = touches[labels.label[size_t(r)]];
        // A label already known to touch needs no further checks.
        if (touch) continue;
        // outside is false beyond the grid, so a piece that only reaches the grid border is kept.
        if (outside(run.x0 - 1, y, z) || outside(run.x1 + 1, y, z)) touch = 1;
        for (int x = run.x0; x <= run.x1 && !touch; ++x)
          touch = outside(x, y - 1, z) || outside(x, y + 1, z) || outside(x, y, z - 1) || outside(x, y, z + 1);
      }
    }
    keepComponents(labels, packed.get(), g_, *darkMask, [&](uint32_t l) { return !touches[l]; });
    return true;
  }

  bool Trachea(const std::vector<uint8_t>& body, const std::vector<uint8_t>& darkMask, std::vector<uint8_t>* out,
               bool* failed) {
    // With minRadius 5 mm a blob qualifies at an equivalent radius of 5 to 15 mm.
    const double zone = trachea_.centralZoneWidth / 2.0, rMin = trachea_.minRadius, rMax = 3.0 * trachea_.minRadius;
    std::vector<uint8_t> blobs(size_t(g_.size()), 0);
    tbb::parallel_for(0, g_.d, [&](int z) {
      const uint8_t* b = body.data() + g_.plane() * z;
      const uint8_t* m = darkMask.data() + g_.plane() * z;
      double bodyX = 0;
      int64_t bodyN = 0;
      // The body's mean column on this slice is the centre that the zone is measured from.
      for (int64_t i = 0; i < g_.plane(); ++i)
        if (b[i]) {
          bodyX += double(i % g_.w);
          ++bodyN;
        }
      if (!bodyN) return;
      bodyX /= double(bodyN);
      std::vector<int32_t> labels;
      std::vector<int64_t> sizes;
      const int count = sm::label(m, g_.w, g_.h, true, labels, sizes);
      if (!count) return;
      std::vector<double> sumX(size_t(count) + 1, 0);
      for (int64_t i = 0; i < g_.plane(); ++i)
        if (labels[size_t(i)]) sumX[size_t(labels[size_t(i)])] += double(i % g_.w);
      std::vector<uint8_t> tube(size_t(count) + 1, 0);
      for (int l = 1; l <= count; ++l) {
        // Equivalent radius: 300 pixels of 0.5 x 0.5 mm cover 75 mm², so the radius is sqrt(75 /
        // pi) = 4.89 mm.
        const double area = double(sizes[size_t(l)]) * spc_.x * spc_.y;
        const double radius = std::sqrt(area / std::numbers::pi);
        // The offset is measured along the rows only, in millimetres.
        const double offset = std::fabs(sumX[size_t(l)] / double(sizes[size_t(l)]) - bodyX) * spc_.x;
        tube[size_t(l)] = offset <= zone && radius >= rMin && radius <= rMax;
      }
      uint8_t* o = blobs.data() + g_.plane() * z;
      // Background label 0 maps to tube[0], which is 0.
      for (int64_t i = 0; i < g_.plane(); ++i) o[i] = tube[size_t(labels[size_t(i)])];
    });
    twk::cc::RunLabels labels;
    FramePtr packed;
    if (!labelMask(blobs, g_, &labels, &packed)) return *failed = true, false;
    // The first and last slice of each 3D group of blobs.
    std::vector<int> z0(size_t(labels.count), g_.d), z1(size_t(labels.count), -1);
    for (int64_t line = 0; line < int64_t(g_.h) * g_.d; ++line) {
      const int z = int(line / g_.h);
      for (int64_t r = labels.lineStart[size_t(line)]; r < labels.lineStart[size_t(line) + 1]; ++r) {
        const uint32_t l = labels.label[size_t(r)];
        z0[l] = std::min(z0[l], z);
        z1[l] = std::max(z1[l], z);
      }
    }
    int64_t best = -1;
    for (int64_t l = 0; l < labels.count; ++l) {
      const int span = z1[size_t(l)] - z0[size_t(l)] + 1;
      // A group on a single slice is not taken as a tube.
      if (span < 2) continue;
      // The most slices wins; equal spans go to the group with more voxels.
      if (best < 0 || span > z1[size_t(best)] - z0[size_t(best)] + 1 ||
          (span == z1[size_t(best)] - z0[size_t(best)] + 1 && labels.size[size_t(l)] > labels.size[size_t(best)]))
        best = l;
    }
    // With no candidate the trachea mask stays all zero.
    if (best >= 0) keepComponents(labels, packed.get(), g_, *out, [best](uint32_t l) { return int64_t(l) == best; });
    return true;
  }

  bool Lungs(const std::vector<uint8_t>& body, const std::vector<uint8_t>& darkMask, Result* out, bool* failed) {
    out->left.assign(size_t(g_.size()), 0);
    out->right.assign(size_t(g_.size()), 0);
    twk::cc::RunLabels labels;
    FramePtr packed;
    if (!labelMask(darkMask, g_, &labels, &packed)) return *failed = true, false;
    if (!labels.count) return true;
    std::vector<int64_t> order(size_t(labels.count));
    for (int64_t l = 0; l < labels.count; ++l) order[size_t(l)] = l;
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return labels.size[size_t(a)] > labels.size[size_t(b)]; });
    const int64_t first = order[0];
    // The second piece counts when it holds at least a tenth of the first: sizes 90000 and 9000
    // give two pieces, 90000 and 8999 give one.
    const bool two = labels.count > 1 && labels.size[size_t(order[1])] * 10 >= labels.size[size_t(first)];
    std::vector<uint8_t> owner(size_t(g_.size()), 0);
    if (two) {
      const int64_t second = order[1];
      std::vector<uint8_t> a, b;
      keepComponents(labels, packed.get(), g_, a, [first](uint32_t l) { return int64_t(l) == first; });
      keepComponents(labels, packed.get(), g_, b, [second](uint32_t l) { return int64_t(l) == second; });
      for (size_t i = 0; i < owner.size(); ++i) owner[i] = a[i] ? 1 : b[i] ? 2 : 0;
    } else {
      std::vector<uint8_t> piece;
      keepComponents(labels, packed.get(), g_, piece, [first](uint32_t l) { return int64_t(l) == first; });
      // One piece is split, or else stays owner 1 alone.
      if (!Split(piece, &owner, failed)) return false;
    }
    // Sides: the patient's left lies towards larger columns when the rows run to the patient's left.
    double sum[3] = {0, 0, 0};
    int64_t count[3] = {0, 0, 0};
    double bodyX = 0;
    int64_t bodyN = 0;
    for (int64_t i = 0; i < g_.size(); ++i) {
      const double x = double(i % g_.w);
      if (owner[size_t(i)]) {
        sum[owner[size_t(i)]] += x;
        ++count[owner[size_t(i)]];
      }
      if (body[size_t(i)]) {
        bodyX += x;
        ++bodyN;
      }
    }
    // With two owners, left is the one whose mean column lies towards the left. With one, its mean
    // column is compared with the body's. An owner of 0 leaves that mask empty.
    const bool leftIsLarger = vol_->orient[0] >= 0;
    const double c1 = count[1] ? sum[1] / double(count[1]) : 0, c2 = count[2] ? sum[2] / double(count[2]) : 0;
    uint8_t leftOwner = 0, rightOwner = 0;
    if (count[1] && count[2]) {
      leftOwner = (c1 > c2) == leftIsLarger ? 1 : 2;
      rightOwner = uint8_t(3 - leftOwner);
    } else if (count[1]) {
      // Without body voxels the middle of the grid stands in as the centre.
      const double centre = bodyN ? bodyX / double(bodyN) : g_.w / 2.0;
      ((c1 > centre) == leftIsLarger ? leftOwner : rightOwner) = 1;
    }
    for (size_t i = 0; i < owner.size(); ++i) {
      out->left[i] = leftOwner && owner[i] == leftOwner;
      out->right[i] = rightOwner && owner[i] == rightOwner;
    }
    return true;
  }

  // Splits one piece where it is thinner than the split distance; owner gets 1 and 2 (or 1 alone).
  bool Split(const std::vector<uint8_t>& piece, std::vector<uint8_t>* owner, bool* failed) {
    // Peeling by half of lungSplit removes bridges thinner than lungSplit.
    const double peel = lung_.lungSplit / 2.0;
    if (peel > 0) {
      std::vector<uint8_t> core = piece;
      if (!morphologyInBox(core, g_, spc_, true, {peel})) return *failed = true, false;
      twk::cc::RunLabels labels;
      FramePtr packed;
      if (!labelMask(core, g_, &labels, &packed)) return *failed = true, false;
      if (labels.count >= 2) {
        std::vector<int64_t> order(size_t(labels.count));
        for (int64_t l = 0; l < labels.count; ++l) order[size_t(l)] = l;
        std::stable_sort(order.begin(), order.end(),
                         [&](int64_t a, int64_t b) { return labels.size[size_t(a)] > labels.size[size_t(b)]; });
        // The same one-tenth rule as in Lungs. A smaller second core is taken as a fragment, not a
        // lung.
        if (labels.size[size_t(order[1])] * 10 >= labels.size[size_t(order[0])]) {
          const int64_t a = order[0], b = order[1];
          std::vector<uint8_t> seedA, seedB;
          keepComponents(labels, packed.get(), g_, seedA, [a](uint32_t l) { return int64_t(l) == a; });
          keepComponents(labels, packed.get(), g_, seedB, [b](uint32_t l) { return int64_t(l) == b; });
          for (size_t i = 0; i < owner->size(); ++i) (*owner)[i] = seedA[i] ? 1 : seedB[i] ? 2 : 0;
          // The piece is one 6-connected component containing both seeds, so every voxel of it
          // ends as 1 or 2.
          growOwners(*owner, piece, g_);
          return true;
        }
      }
    }
    // No split: the whole piece is owner 1, and Lungs places it by the body's centre.
    for (size_t i = 0; i < owner->size(); ++i) (*owner)[i] = piece[i] ? 1 : 0;
    return true;
  }

  // The smoothing that keeps the noise out of the dark level also pulls the lungs' edges inwards
  // (the level lies nearer the lungs' side of a blurred edge than its middle). Each lung is grown
  // back, slice by slice, over the pixels within the smoothing's reach (smoothRadius mm) whose own
  // signal lies below the middle of the lung's mean and the mean of the tissue just beyond that
  // reach; the means are local to the slice, so a slow bias field does not move the middle.
  void RefineEdges(Result* out) {
    const double reach = lung_.smoothRadius;
    if (!(reach > 0)) return;
    // Tissue is sampled in the ring between reach and 2 x reach from the lung; far2 is that outer
    // radius squared.
    const double reach2 = reach * reach, far2 = 4 * reach2;
    tbb::parallel_for(0, g_.d, [&](int z) {
      const int64_t plane = g_.plane(), offset = plane * z;
      const uint8_t* body = out->body.data() + offset;
      const uint8_t* tube = out->trachea.data() + offset;
      uint8_t* lungs[2] = {out->left.data() + offset, out->right.data() + offset};
      // Slices without any lung voxel are skipped.
      if (std::none_of(lungs[0], lungs[0] + plane, [](uint8_t v) { return v; }) &&
          std::none_of(lungs[1], lungs[1] + plane, [](uint8_t v) { return v; }))
        return;
      std::vector<float> raw(static_cast<size_t>(plane)), d2;
      // The unsmoothed values, read again because signal_ has been freed.
      sm::readSliceValues(vol_->frame, z, t_, raw.data());
      std::vector<uint8_t> site(static_cast<size_t>(plane)), grown(static_cast<size_t>(plane));
      for (int k = 0; k < 2; ++k) {
        uint8_t* m = lungs[k];
        const uint8_t* other = lungs[1 - k];
        double dark = 0, tissue = 0;
        int64_t nDark = 0, nTissue = 0;
        // A snapshot of the lung before growth, used as the distance source and the connectivity
        // seed.
        for (int64_t i = 0; i < plane; ++i) site[size_t(i)] = m[i];
        for (int64_t i = 0; i < plane; ++i)
          if (m[i] && raw[size_t(i)] < kVoid) {
            dark += raw[size_t(i)];
            ++nDark;
          }
        // No defined lung sample, or below at 569 no tissue in the ring, leaves this lung as it is
        // on the slice.
        if (!nDark) continue;
        // d2 receives each pixel's squared in-plane distance to the snapshot, scaled by the pixel
        // spacing.
        sm::distanceSquared(site.data(), g_.w, g_.h, spc_.x, spc_.y, d2);
        for (int64_t i = 0; i < plane; ++i)
          if (body[i] && !m[i] && !other[i] && !tube[i] && d2[size_t(i)] > reach2 && d2[size_t(i)] <= far2 &&
              raw[size_t(i)] < kVoid) {
            tissue += raw[size_t(i)];
            ++nTissue;
          }
        if (!nTissue) continue;
        // With a lung mean of -850 and a tissue mean of 40 the middle is -405.
        const double middle = 0.5 * (dark / double(nDark) + tissue / double(nTissue));
        for (int64_t i = 0; i < plane; ++i)
          grown[size_t(i)] = m[i] || (body[i] && !other[i] && !tube[i] && d2[size_t(i)] <= reach2 &&
                                      raw[size_t(i)] <= middle);
        // Candidate pixels not connected to the snapshot are dropped.
        sm::keepConnectedTo(grown.data(), site.data(), g_.w, g_.h);
        // The left lung is updated before the right is processed, so the right one cannot take
        // pixels the left has just gained.
        for (int64_t i = 0; i < plane; ++i) m[i] = grown[size_t(i)];
      }
    });
  }

  // Holes of every slice filled; with fringe correction a closing in the slice plane first.
  void FinishLungs(Result* out) {
    // The closing radius is 0 without fringe correction, so only holes are filled.
    const double close = lung_.correctFringes ? lung_.minLungThickness / 2.0 : 0.0;
    std::vector<uint8_t>* masks[2] = {&out->left, &out->right};
    for (int k = 0; k < 2; ++k) {
      std::vector<uint8_t>& m = *masks[k];
      const std::vector<uint8_t>& other = *masks[1 - k];
      if (close > 0) {
        std::vector<uint8_t> closed = m;
        // When the closing runs out of memory it is skipped, and the lung is only hole-filled.
        if (morphologyInBox(closed, g_, spc_, false, {-close, close}))
          for (size_t i = 0; i < m.size(); ++i)
            m[i] = m[i] || (closed[i] && out->body[i] && !other[i] && !out->trachea[i]);
      }
      tbb::parallel_for(0, g_.d, [&](int z) { sm::fillHoles(m.data() + g_.plane() * z, g_.w, g_.h, -1); });
      // Hole filling can cover the trachea, so it is removed again. The right lung gives up pixels
      // the left already holds, so overlaps go to the left.
      for (size_t i = 0; i < m.size(); ++i) m[i] = m[i] && !out->trachea[i] && !(k == 1 && other[i]);
    }
  }

  const CVol* vol_;
  int t_;
  const VA_SEGLUNG4D& lung_;
  const VA_SEGTRACHEA4D& trachea_;
  SPC spc_;
  twk::ProgressGuard& progress_;
  int64_t step_, steps_;
  Grid g_;
  // The float signal of this time point, used by the early stages of Run and empty afterwards.
  std::vector<float> signal_;
};

}  // namespace

bool VA_SegmentLungsAndTrachea4D(const CVol* vol, int t, const VA_SEGLUNG4D* lung, const VA_SEGTRACHEA4D* trachea,
                                 FRAME** lungsOut, FRAME** bodyOut, FRAME** leftOut, FRAME** rightOut,
                                 FRAME** tracheaOut, bool show) {
  // Outputs are cleared first, so every failure leaves them null.
  for (FRAME** out : {lungsOut, bodyOut, leftOut, rightOut, tracheaOut})
    if (out) *out = nullptr;
  if (!lung || !trachea) {
    report(L"Invalid parameters", show);
    return false;
  }
  const FRAME* frame = vol ? vol->frame : nullptr;
  // Needs voxel data of a known element type that is not an ROI.
  if (!frame || !frame->data || frame->type == FRM_ROI || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) {
    report(L"Signal Intensity volume is required", show);
    return false;
  }
  if (!validSpacing(vol->spc)) {
    report(L"Invalid or missing resolution info", show);
    return false;
  }
  // t = -1 selects every time point; other values must be valid indices.
  if (t < -1 || t >= frame->dim.t) {
    report(L"Invalid time point", show);
    return false;
  }
  // For t = -1 with 5 time points: t0 0, t1 4 and 5 output time points.
  const int t0 = t < 0 ? 0 : t, t1 = t < 0 ? frame->dim.t - 1 : t;
  const DIM3D dims{frame->dim.w, frame->dim.h, frame->dim.d, t1 - t0 + 1};
  const bool lungMasks = lung->outputLungMask != 0, tracheaMask = trachea->outputTracheaMask != 0;
  // A frame is made only when its address is given and its record enables it. FramePtr frees it on
  // any early return.
  auto make = [&](bool wanted) { return FramePtr(wanted ? PR_FrameCreate(FRM_ROI, 1, dims, true) : nullptr); };
  FramePtr lungs = make(lungsOut && lungMasks), body = make(bodyOut != nullptr), left = make(leftOut && lungMasks),
           right = make(rightOut && lungMasks), tube = make(tracheaOut && tracheaMask);
  if ((lungsOut && lungMasks && !lungs) || (bodyOut && !body) || (leftOut && lungMasks && !left) ||
      (rightOut && lungMasks && !right) || (tracheaOut && tracheaMask && !tube)) {
    report(L"Not enough memory", show);
    return false;
  }
  twk::ProgressGuard progress(L"Lung and trachea segmentation", show);
  const int64_t steps = t1 - t0 + 1;
  for (int k = t0; k <= t1; ++k) {
    Result r;
    bool failed = false;
    // A fresh TimePoint for each k. A false Run with failed unset is Esc and returns false without
    // a message.
    TimePoint point(vol, k, *lung, *trachea, progress, k - t0, steps);
    if (!point.Run(&r, &failed)) {
      if (failed) report(L"Not enough memory", show);
      return false;
    }
    // Output time points are counted from t0.
    const int out = k - t0;
    const Grid g{frame->dim.w, frame->dim.h, frame->dim.d};
    tbb::parallel_for(0, g.d, [&](int z) {
      const int64_t at = g.plane() * z;
      if (body) sm::writeRoiSlice(body.get(), z, out, r.body.data() + at);
      if (left) sm::writeRoiSlice(left.get(), z, out, r.left.data() + at);
      if (right) sm::writeRoiSlice(right.get(), z, out, r.right.data() + at);
      if (tube) sm::writeRoiSlice(tube.get(), z, out, r.trachea.data() + at);
      if (lungs) {
        // The combined lung mask is built per slice in a local buffer, since no whole mask is kept
        // for it.
        std::vector<uint8_t> both(size_t(g.plane()));
        for (int64_t i = 0; i < g.plane(); ++i)
          both[size_t(i)] = r.left[size_t(at + i)] || r.right[size_t(at + i)] ||
                            (!lung->excludeTrachea && r.trachea[size_t(at + i)]);
        sm::writeRoiSlice(lungs.get(), z, out, both.data());
      }
    });
  }
  // Ownership passes to the caller only after every time point has succeeded.
  if (lungsOut) *lungsOut = lungs.release();
  if (bodyOut) *bodyOut = body.release();
  if (leftOut) *leftOut = left.release();
  if (rightOut) *rightOut = right.release();
  if (tracheaOut) *tracheaOut = tube.release();
  return true;
}
