/*
 * Converts between sets of ROI masks and integer label maps in both directions, averages ROI
 * coverage into a real-valued map, and cuts one ROI into shells by depth. ROI inputs must share w,
 * h and d. The results are newly created frames or pf-allocated arrays that pass to the caller,
 * and null means invalid input or failure. Splitting scans the label map twice: first to find
 * which labels occur, then to set bits, so frames are made only for labels that are present.
 */
#include "roi/LabelMaps.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "paths/ValueText.h"
#include "filters/DistanceMaps.h"
#include "roi/RoiDistance.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Time points are not compared; each caller handles t itself.
bool sameGrid(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

// At least one slot, so a count of zero still asks for a block.
FRAME** newArray(int n) { return static_cast<FRAME**>(pf_calloc(int64_t(std::max(n, 1)) * int64_t(sizeof(FRAME*)))); }

}  // namespace

FRAME* VA_MakeAtlas(const FRAME* const* rois, int count) {
  if (!rois || count < 1 || !rois[0]) return nullptr;
  int times = 1;
  for (int i = 0; i < count; ++i) {
    if (!rois[i] || rois[i]->type != FRM_ROI || !sameGrid(rois[i], rois[0])) return nullptr;
    times = std::max(times, rois[i]->dim.t);
  }
  FramePtr out(PR_FrameCreate(FRM_INT, 32, DIM3D{rois[0]->dim.w, rois[0]->dim.h, rois[0]->dim.d, times}, true));
  if (!out) return nullptr;
  // ROIs are painted in index order, so where they overlap the higher index wins: a voxel in ROIs
  // 0 and 2 ends up as 3.
  for (int t = 0; t < times; ++t)
    for (int i = 0; i < count; ++i) {
      const FRAME* r = rois[i];
      // A single-time-point ROI repeats over every time point; an ROI with fewer time points, but
      // more than one, leaves the later ones untouched.
      const int rt = r->dim.t == 1 ? 0 : t;
      if (rt >= r->dim.t) continue;
      for (int z = 0; z < r->dim.d; ++z)
        for (int y = 0; y < r->dim.h; ++y) {
          const uint8_t* bits = twk::frameLine(r, y, z, rt);
          uint32_t* dst = reinterpret_cast<uint32_t*>(twk::frameLine(out.get(), y, z, t));
          for (int x = 0; x < r->dim.w; ++x)
            if (twk::getBit(bits, x)) dst[x] = uint32_t(i + 1);
        }
    }
  return out.release();
}

FRAME** VA_AtlasSplit(const FRAME* labels, const wchar_t* list, int labelCount, int** outLabels, int* count,
                      bool show) {
  if (count) *count = 0;
  if (outLabels) *outLabels = nullptr;
  // labelCount 1 is refused because no label would pass the exclusive bound below; 0 means no
  // bound other than kMaxLabel.
  if (!labels || !count || labelCount < 0 || labelCount == 1 || labels->type == FRM_ROI ||
      labels->type == FRM_INVALID)
    return nullptr;
  const int64_t n = int64_t(labels->dim.w) * labels->dim.h * labels->dim.d * labels->dim.t;
  // The labels asked for (all when the list is empty); labels beyond this bound are not regions.
  constexpr int kMaxLabel = 1 << 24;
  std::vector<uint8_t> asked;
  const bool all = !list || !*list;
  if (!all) {
    twk::PfHolder<int> values;
    int k = 0;
    if (!PR_ExtractIntegers(list, &values.p, &k) || k < 1) {
      if (show) twk::showNamedError(L"VA_AtlasSplit", L"Invalid region list");
      return nullptr;
    }
    // Values outside 1..kMaxLabel-1 are dropped silently; if none remain, nothing is asked for and
    // no frame results.
    for (int i = 0; i < k; ++i)
      if (values[i] >= 1 && values[i] < kMaxLabel) {
        if (size_t(values[i]) >= asked.size()) asked.resize(size_t(values[i]) + 1, 0);
        asked[size_t(values[i])] = 1;
      }
  }
  // labelCount is exclusive, so 5 admits labels 1 to 4.
  const int bound = labelCount > 0 ? labelCount : kMaxLabel;
  auto labelAt = [&](int64_t i) {
    // Decodes the flat index with x fastest, then y, z and t: on a 4 x 3 x 2 grid, i = 30 is x 2,
    // y 1, z 0, t 1.
    const int64_t x = i % labels->dim.w, y = i / labels->dim.w % labels->dim.h;
    const int64_t s = i / (int64_t(labels->dim.w) * labels->dim.h);
    const double v = twk::voxelValue(labels, x, y, s % labels->dim.d, s / labels->dim.d);
    // A voxel without a value (the void of an integer map, NaN or the void of a real one) is in no
    // region.
    if (twk::isVoidVoxel(labels, v)) return 0;
    // Rounds to the nearest label, halves upwards: 2.5 is label 3 and 2.4 is label 2.
    const double l = std::floor(v + 0.5);
    const bool region = l >= 1 && l < bound && (all || (size_t(l) < asked.size() && asked[size_t(l)]));
    return region ? int(l) : 0;
  };
  // Which labels occur, then one frame for each.
  std::vector<uint8_t> present;
  for (int64_t i = 0; i < n; ++i)
    if (const int l = labelAt(i)) {
      if (size_t(l) >= present.size()) present.resize(size_t(l) + 1, 0);
      present[size_t(l)] = 1;
    }
  std::vector<int> wanted;
  for (size_t l = 1; l < present.size(); ++l)
    if (present[l]) wanted.push_back(int(l));
  if (wanted.empty()) return nullptr;
  // Frames follow ascending label order, the same order as outLabels.
  FRAME** frames = newArray(int(wanted.size()));
  if (!frames) return nullptr;
  for (size_t k = 0; k < wanted.size(); ++k) {
    frames[k] = PR_FrameCreate(FRM_ROI, 1, labels->dim, true);
    if (!frames[k]) {
      if (show) twk::showNamedError(L"VA_AtlasSplit", L"Not enough memory");
      PR_FrameArrDelete(&frames, int(wanted.size()));
      return nullptr;
    }
  }
  // Maps a label to its frame, with -1 for labels that have none.
  std::vector<int> slot(present.size(), -1);
  for (size_t k = 0; k < wanted.size(); ++k) slot[size_t(wanted[k])] = int(k);
  for (int64_t i = 0; i < n; ++i) {
    const int l = labelAt(i);
    if (!l) continue;
    const int64_t x = i % labels->dim.w, y = i / labels->dim.w % labels->dim.h;
    const int64_t s = i / (int64_t(labels->dim.w) * labels->dim.h);
    twk::setRoiBit(frames[slot[size_t(l)]], x, y, s % labels->dim.d, s / labels->dim.d, true);
  }
  if (outLabels) {
    *outLabels = static_cast<int*>(pf_malloc(int64_t(wanted.size() * sizeof(int))));
    if (*outLabels) std::copy(wanted.begin(), wanted.end(), *outLabels);
  }
  *count = int(wanted.size());
  return frames;
}

FRAME* VA_AverageRois(const FRAME* const* rois, int count, double normalisation, double background) {
  if (!rois || count < 1 || !rois[0]) return nullptr;
  for (int i = 0; i < count; ++i)
    if (!rois[i] || rois[i]->type != FRM_ROI || rois[i]->dim.t != 1 || !sameGrid(rois[i], rois[0])) return nullptr;
  const DIM3D dims{rois[0]->dim.w, rois[0]->dim.h, rois[0]->dim.d, 1};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, dims, false));
  if (!out) return nullptr;
  // A background of -1 asks for void voxels.
  const double empty = background == -1 ? VOID_VALUE : background;
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y) {
      double* dst = reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, 0));
      for (int x = 0; x < dims.w; ++x) {
        // Counts the ROIs holding the voxel: 3 of 4 ROIs with normalisation 100 give 75.
        int in = 0;
        for (int i = 0; i < count; ++i) in += twk::roiBit(rois[i], x, y, z, 0);
        // The fraction first: a normalisation near the largest number stays finite.
        dst[x] = in ? normalisation * (double(in) / double(count)) : empty;
      }
    }
  return out.release();
}

FRAME** VA_RoiOnionPeel(const FRAME* roi, const SPC* spc, int t, double width, int n, bool show) {
  if (!roi || roi->type != FRM_ROI || n < 1 || !(width > 0) || t < 0 || t >= roi->dim.t) return nullptr;
  const DIM3D dims{roi->dim.w, roi->dim.h, roi->dim.d, 1};
  // Every shell is a frame of the ROI's size: more shells than voxels, or more than the memory
  // holds, are refused before any is made.
  const int64_t voxels = int64_t(dims.w) * dims.h * dims.d;
  if (n > voxels) {
    if (show)
      twk::showNamedError(L"VA_RoiOnionPeel", FmtStr(L"%d layers are more than the volume's %I64d voxels", n, voxels));
    return nullptr;
  }
  uint64_t total = 0, available = 0;
  const uint64_t shellBytes =
      uint64_t(twk::voxelLineBytes(dims.w, twk::VoxelElem::Bit)) * uint64_t(dims.h) * uint64_t(dims.d);
  // Refused when n shells of the ROI's bit size exceed the available memory; if the memory query
  // fails, this check is skipped.
  if (PR_GetTotalSystemMemory(&total, &available) && shellBytes > 0 && uint64_t(n) > available / shellBytes) {
    if (show) twk::showNamedError(L"VA_RoiOnionPeel", L"Not enough memory");
    return nullptr;
  }
  FramePtr depth(VA_RoiInsideDistance(roi, t, spc, show));
  if (!depth) return nullptr;
  FRAME** shells = newArray(n);
  bool ok = shells != nullptr;
  for (int k = 0; ok && k < n; ++k) ok = (shells[k] = PR_FrameCreate(FRM_ROI, 1, dims, true)) != nullptr;
  const double* d = reinterpret_cast<const double*>(depth->data);
  bool any = false;
  for (int z = 0; ok && z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) {
        // The depth map is read as doubles on the ROI's grid.
        const double v = d[(size_t(z) * dims.h + y) * dims.w + x];
        // Voxels without a positive depth go into no shell.
        if (v <= 0) continue;
        // In double: a depth many widths deep must not overflow the shell index.
        const double k = std::min(double(n - 1), std::ceil(v / width - 1e-9) - 1);
        // Shell k holds depths in (k*width, (k+1)*width]: with width 2, depth 2 goes to shell 0
        // and 2.5 to shell 1. Depths past n widths join the last shell, and the 1e-9 keeps exact
        // multiples from rounding up a shell.
        twk::setRoiBit(shells[std::max(int(k), 0)], x, y, z, 0, true);
        any = true;
      }
  depth.reset();
  // When a shell cannot be made, or no voxel had a positive depth, the array and its shells are
  // released.
  if (!ok || !any) PR_FrameArrDelete(&shells, n);
  return shells;
}
