#include "roi/RoiChambers.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "roi/ByteMasks.h"
#include "roi/MaskDistance.h"
#include "roi/RunComponents.h"
#include "volume/Frame.h"

namespace {

void report(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::ui().messageBox(CString(name) + L" : " + text, L"Tarnwick", MB_OK);
}

// Grows the labels (1..k on the cores) through the region (bytes != 0) by Dijkstra over the 26
// neighbours with steps as long as their offsets on the spacing; distance is scratch of the
// region's size. The lengths are counted in units of 1/64 of the finest spacing (a step's length
// rounded to the unit, 0.8 % of the shortest step at most), so that the fronts run through a
// circular bucket queue in time linear in the voxels instead of through a heap. False when Esc
// stopped it.
bool assignToCores(const DIM3D& dim, const SPC& s, const uint8_t* region, uint32_t* labels, float* distance,
                   twk::ProgressGuard& progress) {
  const int w = dim.w, h = dim.h, d = dim.d;
  const int64_t plane = int64_t(w) * h;
  const double unit = std::min({s.x, s.y, s.z}) / 64.0;
  struct Step {
    int dx, dy, dz;
    uint32_t length;
    int64_t offset;
  };
  std::vector<Step> steps;
  uint32_t longest = 1;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (dx | dy | dz) {
          const double mm = std::sqrt(dx * dx * s.x * s.x + dy * dy * s.y * s.y + dz * dz * s.z * s.z);
          const uint32_t length = std::max<uint32_t>(1, uint32_t(std::lround(mm / unit)));
          steps.push_back({dx, dy, dz, length, dz * plane + int64_t(dy) * w + dx});
          longest = std::max(longest, length);
        }
  auto inGrid = [&](int x, int y, int z) { return x >= 0 && y >= 0 && z >= 0 && x < w && y < h && z < d; };
  // The cores' voxels that touch a voxel of the region outside every core start the fronts; the
  // region's voxels outside the cores count for the progress.
  std::vector<std::vector<int64_t>> starts(size_t(int64_t(h) * d));
  std::vector<int64_t> openPerLine(size_t(int64_t(h) * d), 0);
  tbb::parallel_for(int64_t(0), int64_t(h) * d, [&](int64_t line) {
    const int y = int(line % h), z = int(line / h);
    // Distances are whole units held exactly in the floats (far below 2^24 for any grid).
    for (int x = 0; x < w; ++x) distance[line * w + x] = labels[line * w + x] ? 0.f : std::numeric_limits<float>::infinity();
    for (int x = 0; x < w; ++x) {
      const int64_t i = line * w + x;
      if (!region[i]) continue;
      if (!labels[i]) {
        ++openPerLine[size_t(line)];
        continue;
      }
      for (const Step& st : steps)
        if (inGrid(x + st.dx, y + st.dy, z + st.dz) && region[i + st.offset] && !labels[i + st.offset]) {
          starts[size_t(line)].push_back(i);
          break;
        }
    }
  });
  const int64_t open = std::accumulate(openPerLine.begin(), openPerLine.end(), int64_t(0));
  // Bucket b % (longest + 1) holds the voxels whose tentative distance is b: a step never lands
  // in the bucket being emptied.
  std::vector<std::vector<int64_t>> buckets(size_t(longest) + 1);
  int64_t pending = 0;
  for (std::vector<int64_t>& line : starts) {
    pending += int64_t(line.size());
    buckets[0].insert(buckets[0].end(), line.begin(), line.end());
    line = std::vector<int64_t>();
  }
  int64_t reached = 0;
  for (uint64_t current = 0; pending > 0; ++current) {
    std::vector<int64_t>& bucket = buckets[size_t(current % (uint64_t(longest) + 1))];
    while (!bucket.empty()) {
      const int64_t i = bucket.back();
      bucket.pop_back();
      --pending;
      if (distance[i] != float(current)) continue;
      if (current > 0 && (++reached & 0xFFF) == 0 && !progress.Step(50 + 45 * reached / std::max<int64_t>(open, 1), 100))
        return false;
      const int x = int(i % w), y = int((i / w) % h), z = int(i / plane);
      for (const Step& st : steps) {
        if (!inGrid(x + st.dx, y + st.dy, z + st.dz)) continue;
        const int64_t q = i + st.offset;
        if (!region[q]) continue;
        const float nd = float(current + st.length);
        if (nd < distance[q]) {
          distance[q] = nd;
          labels[q] = labels[i];
          buckets[size_t((current + st.length) % (uint64_t(longest) + 1))].push_back(q);
          ++pending;
        }
      }
    }
  }
  return true;
}

}  // namespace

FRAME** VA_DetectLargestRoiChambers(const VA_CHAMBERDETECT* record, const FRAME* roi, const SPC* spc, int n,
                                    int* count, bool show) {
  const wchar_t* name = L"VA_DetectLargestRoiChambers";
  int ignored = 0;
  if (!count) count = &ignored;
  *count = -1;
  const VA_CHAMBERDETECT r = record ? *record : VA_CHAMBERDETECT{};
  if (!twk::bytemask::isRoi(roi) || roi->dim.t != 1) {
    report(name, L"3D ROI is required", show);
    return nullptr;
  }
  if (!(r.width > 0)) {
    report(name, L"Positive width is required", show);
    return nullptr;
  }
  if (n < 1) {
    report(name, L"At least one chamber is required", show);
    return nullptr;
  }
  if (r.connectivity != 6 && r.connectivity != 18 && r.connectivity != 26) {
    report(name, L"Connectivity should be 6, 18 or 26", show);
    return nullptr;
  }
  if (spc && !(spc->x > 0 && spc->y > 0 && spc->z > 0)) {
    report(name, L"Invalid or missing resolution info", show);
    return nullptr;
  }
  const SPC s = spc ? *spc : SPC{1, 1, 1};
  twk::ProgressGuard progress(L"Detecting largest chambers", show);
  const DIM3D dim{roi->dim.w, roi->dim.h, roi->dim.d, 1};
  const int64_t voxels = twk::bytemask::voxels(dim);
  std::vector<uint8_t> region, core;
  if (!twk::bytemask::unpack(roi, 0, region)) return nullptr;
  // One float per voxel: the peel's squared distances, then the path lengths.
  std::unique_ptr<float[]> scratch(new (std::nothrow) float[size_t(voxels)]);
  if (!scratch) return nullptr;
  try {
    core = region;
  } catch (...) {
    return nullptr;
  }
  if (!twk::maskdist::peelOrGrow(core.data(), dim, &s, true, r.width / 2, scratch.get())) return nullptr;
  if (!progress.Step(25, 100)) return nullptr;
  twk::cc::RunLabels cores;
  {
    FramePtr packed(twk::bytemask::pack(core.data(), dim, [](uint8_t v) { return v != 0; }));
    core = std::vector<uint8_t>();
    if (!packed || !twk::cc::labelRoi(packed.get(), 0, r.connectivity, false, false, &cores)) return nullptr;
  }
  if (!progress.Step(40, 100)) return nullptr;
  // The kept cores by size, largest first (the earlier core on ties), numbered 1..k.
  std::vector<int64_t> order(size_t(cores.count));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return cores.size[size_t(a)] > cores.size[size_t(b)]; });
  const int kept = int(std::min<int64_t>(n, cores.count));
  std::vector<uint32_t> rank(size_t(cores.count), 0);
  for (int k = 0; k < kept; ++k) rank[size_t(order[size_t(k)])] = uint32_t(k + 1);
  *count = 0;
  if (kept == 0) return nullptr;
  std::unique_ptr<uint32_t[]> labels(new (std::nothrow) uint32_t[size_t(voxels)]);
  if (!labels) {
    *count = -1;
    return nullptr;
  }
  tbb::parallel_for(int64_t(0), int64_t(dim.h) * dim.d, [&](int64_t line) {
    std::fill_n(labels.get() + line * dim.w, dim.w, 0u);
    for (int64_t run = cores.lineStart[size_t(line)]; run < cores.lineStart[size_t(line) + 1]; ++run) {
      const uint32_t label = rank[cores.label[size_t(run)]];
      if (!label) continue;
      const twk::cc::Run& span = cores.runs[size_t(run)];
      for (int x = span.x0; x <= span.x1; ++x) labels[size_t(line * dim.w + x)] = label;
    }
  });
  if (!assignToCores(dim, s, region.data(), labels.get(), scratch.get(), progress)) {
    *count = -1;
    return nullptr;
  }
  scratch.reset();
  // The chambers by their final size, largest first.
  std::vector<int64_t> chamberSize(static_cast<size_t>(kept) + 1, 0);
  for (int64_t i = 0; i < voxels; ++i)
    if (region[size_t(i)]) ++chamberSize[labels[size_t(i)]];
  std::vector<uint32_t> byVolume(static_cast<size_t>(kept));
  std::iota(byVolume.begin(), byVolume.end(), 1u);
  std::stable_sort(byVolume.begin(), byVolume.end(), [&](uint32_t a, uint32_t b) { return chamberSize[a] > chamberSize[b]; });
  FRAME** out = static_cast<FRAME**>(pf_calloc(int64_t(kept) * int64_t(sizeof(FRAME*))));
  if (!out) {
    *count = -1;
    return nullptr;
  }
  for (int k = 0; k < kept; ++k) {
    const uint32_t label = byVolume[size_t(k)];
    // labels are only set on region voxels: the cores lie inside the region, and so does every path.
    std::vector<uint8_t>& bytes = region;
    out[k] = PR_FrameCreate(FRM_ROI, 1, dim, true);
    if (!out[k]) {
      PR_FrameArrDelete(&out, kept);
      *count = -1;
      return nullptr;
    }
    FRAME* chamber = out[k];
    tbb::parallel_for(int64_t(0), int64_t(dim.h) * dim.d, [&](int64_t line) {
      uint8_t* bits = twk::frameLine(chamber, line % dim.h, line / dim.h, 0);
      for (int x = 0; x < dim.w; ++x) {
        const int64_t i = line * dim.w + x;
        if (bytes[size_t(i)] && labels[size_t(i)] == label) twk::setBit(bits, x, true);
      }
    });
  }
  progress.Step(100, 100);
  *count = kept;
  return out;
}
