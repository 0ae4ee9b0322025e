/*
 * Splits an ROI into x * y * z sections of roughly equal voxel counts. blocksOf first cuts the x
 * axis where the voxels divide most evenly. It then cuts y within each x slab and z within each
 * x-y column, each time from a new histogram of that block's voxels. copyBlock copies a block's
 * voxels into a section frame of the ROI's full size. VA_4DroiStaticSplit cuts once from the
 * voxels of all time points, keeps only sections that hold voxels, and returns their count.
 * VA_4DroiDynamicSpllit cuts again at each time point, so section i holds the i-th block of every
 * time point.
 */
#include "roi/RoiSections.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// A half-open block [x0, x1) x [y0, y1) x [z0, z1).
struct Block {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
};

// Voxels of time points ta..tb inside the block, counted along one axis (0 x, 1 y, 2 z).
std::vector<int64_t> histogram(const FRAME* roi, int ta, int tb, const Block& b, int axis) {
  // Bin i counts the voxels whose coordinate on the axis is lo + i.
  const int lo = axis == 0 ? b.x0 : axis == 1 ? b.y0 : b.z0, hi = axis == 0 ? b.x1 : axis == 1 ? b.y1 : b.z1;
  std::vector<int64_t> total(size_t(std::max(0, hi - lo)), 0);
  std::mutex merge;
  // Each slice counts into its own local histogram and adds it to the total under the mutex; the
  // merge order does not change the sums.
  tbb::parallel_for(b.z0, b.z1, [&](int z) {
    std::vector<int64_t> local(total.size(), 0);
    for (int t = ta; t <= tb; ++t)
      for (int y = b.y0; y < b.y1; ++y) {
        const uint8_t* bits = twk::frameLine(roi, y, z, t);
        for (int x = b.x0; x < b.x1; ++x)
          if (twk::getBit(bits, x)) ++local[size_t((axis == 0 ? x : axis == 1 ? y : z) - lo)];
      }
    std::lock_guard<std::mutex> lock(merge);
    for (size_t i = 0; i < total.size(); ++i) total[i] += local[i];
  });
  return total;
}

// Boundaries of parts of equal count: parts + 1 coordinates from lo to lo + size of the histogram.
std::vector<int> cuts(const std::vector<int64_t>& hist, int lo, int parts) {
  // Each inner cut k is the boundary whose count below lies nearest n * k / parts. The search
  // starts at the previous cut, so cuts never decrease, and the strict < keeps the first of tied
  // candidates. Example: hist {4, 0, 4} with 2 parts gives below {0, 4, 4, 8}; target 4 ties at
  // indices 1 and 2, so the cut is lo + 1. Cuts can coincide and leave empty parts; an all-zero
  // histogram puts every inner cut at lo.
  int64_t n = 0;
  for (int64_t v : hist) n += v;
  std::vector<int64_t> below(hist.size() + 1, 0);  // voxels below each boundary
  for (size_t i = 0; i < hist.size(); ++i) below[i + 1] = below[i] + hist[i];
  std::vector<int> at(size_t(parts) + 1, lo);
  at[size_t(parts)] = lo + int(hist.size());
  size_t from = 0;
  for (int k = 1; k < parts; ++k) {
    const double target = double(n) * k / parts;
    size_t best = from;
    for (size_t b = from; b < below.size(); ++b)
      if (std::fabs(double(below[b]) - target) < std::fabs(double(below[best]) - target)) best = b;
    at[size_t(k)] = lo + int(best);
    from = best;
  }
  return at;
}

// The X x Y x Z blocks of the voxels of time points ta..tb, nested x, then y, then z.
std::vector<Block> blocksOf(const FRAME* roi, int ta, int tb, int nx, int ny, int nz) {
  const Block whole{0, roi->dim.w, 0, roi->dim.h, 0, roi->dim.d};
  std::vector<Block> blocks;
  // lo is 0 at every level because the y and z ranges of the slabs and columns still start at 0.
  const std::vector<int> xs = cuts(histogram(roi, ta, tb, whole, 0), 0, nx);
  for (int i = 0; i < nx; ++i) {
    Block slab = whole;
    slab.x0 = xs[size_t(i)];
    slab.x1 = xs[size_t(i) + 1];
    const std::vector<int> ys = cuts(histogram(roi, ta, tb, slab, 1), 0, ny);
    for (int j = 0; j < ny; ++j) {
      Block part = slab;
      part.y0 = ys[size_t(j)];
      part.y1 = ys[size_t(j) + 1];
      const std::vector<int> zs = cuts(histogram(roi, ta, tb, part, 2), 0, nz);
      for (int k = 0; k < nz; ++k) {
        Block block = part;
        block.z0 = zs[size_t(k)];
        block.z1 = zs[size_t(k) + 1];
        blocks.push_back(block);
      }
    }
  }
  return blocks;
}

// Copies the ROI's voxels of time point t inside the block into the section; their number.
int64_t copyBlock(const FRAME* roi, int t, const Block& b, FRAME* section) {
  // One counter per slice. Each z writes only its own lines of the section and its own counter
  // slot, so the sum needs no lock.
  std::vector<int64_t> counts(size_t(std::max(0, b.z1 - b.z0)), 0);
  tbb::parallel_for(b.z0, b.z1, [&](int z) {
    int64_t n = 0;
    for (int y = b.y0; y < b.y1; ++y) {
      const uint8_t* in = twk::frameLine(roi, y, z, t);
      uint8_t* out = twk::frameLine(section, y, z, t);
      for (int x = b.x0; x < b.x1; ++x)
        if (twk::getBit(in, x)) {
          twk::setBit(out, x, true);
          ++n;
        }
    }
    counts[size_t(z - b.z0)] = n;
  });
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  return total;
}

// The arguments, and whether `frames` frames of the ROI's size fit in the available memory.
bool checkArguments(const wchar_t* name, const FRAME* roi, int x, int y, int z, FRAME*** sections, bool show) {
  if (sections) *sections = nullptr;
  const wchar_t* problem = nullptr;
  // Each count may be at most the ROI's voxels along its axis.
  if (!roi || roi->type != FRM_ROI || roi->bpv != 1 || !roi->data || !sections) problem = L"ROI is required";
  else if (x < 1 || y < 1 || z < 1) problem = L"Section counts should be at least 1";
  else if (x > roi->dim.w || y > roi->dim.h || z > roi->dim.d)
    problem = L"Section counts should not exceed the ROI's voxels along their axes";
  if (problem && show) twk::showNamedError(name, problem);
  return !problem;
}

bool sectionsFit(const wchar_t* name, const FRAME* roi, int64_t frames, bool show) {
  uint64_t total = 0, available = 0;
  const uint64_t bytes = PR_FrameMemSize(roi);
  // A failed memory query or a zero frame size lets the split go ahead. Example: 1,000 MB
  // available and 300 MB frames let 3 frames through, but not 4.
  if (!PR_GetTotalSystemMemory(&total, &available) || bytes == 0 || uint64_t(frames) <= available / bytes) return true;
  if (show) twk::showNamedError(name, L"Not enough memory");
  return false;
}

// Voxels of the ROI over all its time points.
int64_t roiVoxels(const FRAME* roi) {
  int64_t n = 0;
  // A histogram along z of the whole volume over all time points, summed.
  for (int64_t v : histogram(roi, 0, roi->dim.t - 1, Block{0, roi->dim.w, 0, roi->dim.h, 0, roi->dim.d}, 2)) n += v;
  return n;
}

}  // namespace

bool VA_4DroiStaticSplit(const FRAME* roi, int x, int y, int z, FRAME*** sections, int* count, bool show) {
  if (count) *count = 0;
  if (!checkArguments(L"VA_4DroiStaticSplit", roi, x, y, z, sections, show) || !count) return false;
  // Only blocks that hold a voxel become sections.
  if (!sectionsFit(L"VA_4DroiStaticSplit", roi, std::min(int64_t(x) * y * z, roiVoxels(roi)), show)) return false;
  twk::ProgressGuard progress(L"Splitting ROI into sections", show);
  // The blocks come from all time points together, so each section keeps one box over time.
  const std::vector<Block> blocks = blocksOf(roi, 0, roi->dim.t - 1, x, y, z);
  std::vector<FRAME*> made;
  auto dropMade = [&made] {
    for (FRAME*& f : made) PR_FrameDelete(&f);
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Each section is a zero-filled frame of the ROI's full size and every time point.
    FramePtr section(PR_FrameCreate(FRM_ROI, 1, roi->dim, true));
    if (!section) {
      dropMade();
      if (show) twk::showNamedError(L"VA_4DroiStaticSplit", L"Not enough memory");
      return false;
    }
    int64_t voxels = 0;
    for (int t = 0; t < roi->dim.t; ++t) voxels += copyBlock(roi, t, blocks[i], section.get());
    // A section without voxels is dropped here by FramePtr.
    if (voxels) made.push_back(section.release());
    if (!progress.Step(int64_t(i) + 1, int64_t(blocks.size()))) {
      dropMade();
      return false;
    }
  }
  // At least one slot, so the allocation is never empty. An ROI without voxels returns true with
  // count 0.
  auto** array = static_cast<FRAME**>(pf_malloc(int64_t(std::max<size_t>(1, made.size()) * sizeof(FRAME*))));
  if (!array) {
    dropMade();
    return false;
  }
  std::copy(made.begin(), made.end(), array);
  *sections = array;
  *count = int(made.size());
  return true;
}

bool VA_4DroiDynamicSpllit(const FRAME* roi, int x, int y, int z, FRAME*** sections, bool show) {
  if (!checkArguments(L"VA_4DroiDynamicSpllit", roi, x, y, z, sections, show)) return false;
  const int64_t wanted = int64_t(x) * y * z;
  // More sections than an int can count is reported as lack of memory.
  if (wanted > INT32_MAX) {
    if (show) twk::showNamedError(L"VA_4DroiDynamicSpllit", L"Not enough memory");
    return false;
  }
  if (!sectionsFit(L"VA_4DroiDynamicSpllit", roi, wanted, show)) return false;
  const int count = int(wanted);
  // calloc leaves the frames not yet created as null when PR_FrameArrDelete cleans up a partial
  // array.
  auto** array = static_cast<FRAME**>(pf_calloc(int64_t(count) * int64_t(sizeof(FRAME*))));
  if (!array) return false;
  for (int i = 0; i < count; ++i)
    if (!(array[i] = PR_FrameCreate(FRM_ROI, 1, roi->dim, true))) {
      PR_FrameArrDelete(&array, count);
      if (show) twk::showNamedError(L"VA_4DroiDynamicSpllit", L"Not enough memory");
      return false;
    }
  twk::ProgressGuard progress(L"Splitting ROI into sections", show);
  const int64_t steps = int64_t(roi->dim.t) * count;
  for (int t = 0; t < roi->dim.t; ++t) {
    // Blocks are cut from time point t alone. Section i takes the i-th block, in x, then y, then z
    // nesting order, at each time point, so its box can move over time.
    const std::vector<Block> blocks = blocksOf(roi, t, t, x, y, z);
    for (int i = 0; i < count; ++i) {
      copyBlock(roi, t, blocks[size_t(i)], array[i]);
      if (!progress.Step(int64_t(t) * count + i + 1, steps)) {
        PR_FrameArrDelete(&array, count);
        return false;
      }
    }
  }
  *sections = array;
  // The array holds x * y * z frames; this function has no count output.
  return true;
}
