#include "roi/RunComponents.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace twk::cc {

void parallelLines(int64_t lines, void (*fn)(void*, int64_t, int64_t), void* context) {
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 16),
                    [&](const tbb::blocked_range<int64_t>& r) { fn(context, r.begin(), r.end()); });
}

namespace {

// Runs of set (invert: clear) voxels of one packed line; out null only counts them. The line is
// read 64 voxels at a time (the first voxel in the top bit, as the bytes store them): the voxels
// where a run starts and those just past a run's end are found for the whole word at once; a count
// is the number of starts, and the runs are written by visiting the starts and the ends (counting
// leading zeros), the k-th end closing the k-th run.
int64_t scanLine(const uint8_t* bits, int64_t w, bool invert, Run* out) {
  int64_t starts = 0, ends = 0;
  uint64_t before = 0;  // the last voxel of the previous word, in the top bit
  const int64_t bytes = (w + 7) / 8;
  for (int64_t b = 0; b < bytes; b += 8) {
    uint64_t word = 0;
    const int64_t take = std::min<int64_t>(8, bytes - b);
    if (take == 8) {
      std::memcpy(&word, bits + b, 8);
      word = __builtin_bswap64(word);
    } else {
      for (int64_t k = 0; k < take; ++k) word |= uint64_t(bits[b + k]) << (56 - 8 * k);
    }
    if (invert) word = ~word;
    const int64_t x0 = b * 8;
    if (x0 + 64 > w) word &= ~uint64_t(0) << (x0 + 64 - w);  // voxels past the line are clear
    const uint64_t shifted = (word >> 1) | before;
    uint64_t first = word & ~shifted;  // set voxels whose left neighbour is clear
    before = word << 63;
    if (!out) {
      starts += __builtin_popcountll(first);
      continue;
    }
    uint64_t past = ~word & shifted;  // clear voxels whose left neighbour is set
    for (; first; first ^= (uint64_t(1) << 63) >> __builtin_clzll(first))
      out[starts++].x0 = int32_t(x0 + __builtin_clzll(first));
    for (; past; past ^= (uint64_t(1) << 63) >> __builtin_clzll(past))
      out[ends++].x1 = int32_t(x0 + __builtin_clzll(past) - 1);
  }
  if (out && before) out[ends++].x1 = int32_t(w - 1);
  return starts;
}

// Lock-free union-find over an array of 32-bit slots (the labels' own storage) whose root is the
// smallest index of its set: a link only ever points a root to a smaller index, so concurrent
// unions and finds stay consistent.
class UnionFind {
 public:
  explicit UnionFind(uint32_t* slots) : slots_(slots) {}
  std::atomic_ref<uint32_t> at(uint32_t i) const { return std::atomic_ref<uint32_t>(slots_[i]); }
  void init(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) slots_[i] = uint32_t(i);
  }
  uint32_t find(uint32_t i) const {
    for (;;) {
      uint32_t p = at(i).load(std::memory_order_relaxed);
      if (p == i) return i;
      const uint32_t g = at(p).load(std::memory_order_relaxed);
      // Path halving by a plain store: a slot that is not a root only ever moves to an ancestor,
      // and any ancestor written by a racing thread is as good, so no locked exchange is needed.
      if (g != p) at(i).store(g, std::memory_order_relaxed);
      i = g;
    }
  }
  void unite(uint32_t a, uint32_t b) const {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      uint32_t expected = a;
      if (at(a).compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return;
    }
  }

 private:
  uint32_t* slots_;
};

struct Neighbour {
  int dz, dy;
  int extend;  // 1: runs that touch diagonally connect too
};

std::vector<Neighbour> neighbours(int connectivity, bool twoD) {
  if (twoD) return {{0, -1, connectivity == 6 ? 0 : 1}};
  switch (connectivity) {
    case 6: return {{0, -1, 0}, {-1, 0, 0}};
    case 18: return {{0, -1, 1}, {-1, 0, 1}, {-1, -1, 0}, {-1, 1, 0}};
    default: return {{0, -1, 1}, {-1, -1, 1}, {-1, 0, 1}, {-1, 1, 1}};
  }
}

}  // namespace

namespace {

// Runs body over [0, count) in kLabelBands bands one after the other, each band in parallel, and
// polls stop after each band: the caller's progress moves and Esc is seen while a pass runs.
template <class Body>
bool inBands(int64_t count, int64_t grain, const std::function<bool()>& stopped, Body body) {
  for (int band = 0; band < kLabelBands; ++band) {
    const int64_t from = count * band / kLabelBands, to = count * (band + 1) / kLabelBands;
    if (from < to) tbb::parallel_for(tbb::blocked_range<int64_t>(from, to, grain), body);
    if (stopped()) return false;
  }
  return true;
}

}  // namespace

bool labelRoi(const FRAME* roi, int t, int connectivity, bool twoD, bool invert, RunLabels* out,
              bool (*stop)(void*), void* stopContext) {
  if (!roi || !out || roi->type != FRM_ROI || !roi->data || t < 0 || t >= roi->dim.t) return false;
  if (connectivity != 6 && connectivity != 18 && connectivity != 26) return false;
  const std::function<bool()> stopped = [&] { return stop && stop(stopContext); };
  try {
    RunLabels& L = *out;
    L = RunLabels{};
    L.dim = DIM3D{roi->dim.w, roi->dim.h, roi->dim.d, 1};
    const int64_t w = roi->dim.w, h = roi->dim.h, lines = h * roi->dim.d;
    L.lineStart.assign(size_t(lines) + 1, 0);

    // Pass 1: runs per line, then their offsets, then the runs themselves.
    if (!inBands(lines, 64, stopped, [&](const tbb::blocked_range<int64_t>& r) {
          for (int64_t line = r.begin(); line < r.end(); ++line)
            L.lineStart[size_t(line) + 1] = scanLine(frameLine(roi, line % h, line / h, t), w, invert, nullptr);
        }))
      return false;
    for (int64_t line = 0; line < lines; ++line) L.lineStart[size_t(line) + 1] += L.lineStart[size_t(line)];
    const int64_t numRuns = L.lineStart[size_t(lines)];
    if (numRuns >= int64_t(INT32_MAX)) return false;  // the top bit of a label marks a root below
    L.runs.resize(size_t(numRuns));
    if (!inBands(lines, 64, stopped, [&](const tbb::blocked_range<int64_t>& r) {
          for (int64_t line = r.begin(); line < r.end(); ++line)
            scanLine(frameLine(roi, line % h, line / h, t), w, invert, L.runs.data() + L.lineStart[size_t(line)]);
        }))
      return false;

    // Pass 2: join touching runs of neighbouring lines.
    // The labels' storage holds the union-find's links until the numbers replace them.
    L.label.resize(size_t(numRuns));
    UnionFind sets(L.label.data());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, size_t(numRuns), 1 << 16),
                      [&](const tbb::blocked_range<size_t>& r) { sets.init(r.begin(), r.end()); });
    const std::vector<Neighbour> near = neighbours(connectivity, twoD);
    const bool joined = inBands(lines, 64, stopped, [&](const tbb::blocked_range<int64_t>& r) {
      for (int64_t line = r.begin(); line < r.end(); ++line) {
        const int64_t z = line / h, y = line % h;
        const int64_t a0 = L.lineStart[size_t(line)], a1 = L.lineStart[size_t(line) + 1];
        if (a0 == a1) continue;
        for (const Neighbour& nb : near) {
          const int64_t nz = z + nb.dz, ny = y + nb.dy;
          if (nz < 0 || ny < 0 || ny >= h) continue;
          const int64_t other = L.lineOf(nz, ny);
          int64_t i = a0, j = L.lineStart[size_t(other)];
          const int64_t j1 = L.lineStart[size_t(other) + 1];
          const int e = nb.extend;
          while (i < a1 && j < j1) {
            const Run& a = L.runs[size_t(i)];
            const Run& b = L.runs[size_t(j)];
            if (a.x1 + e < b.x0) {
              ++i;
            } else if (b.x1 + e < a.x0) {
              ++j;
            } else {
              sets.unite(uint32_t(i), uint32_t(j));
              if (a.x1 < b.x1) ++i;
              else ++j;
            }
          }
        }
      }
    });
    if (!joined) return false;

    // Pass 3: number the roots in raster order (a root is its set's first run) and sum the sizes,
    // in parallel over blocks of runs: every run's slot is set to its root and the roots of each
    // block are counted; the roots' slots take their numbers after those of the blocks before
    // (marked by the top bit, as a number may equal another run's index); then every other run
    // takes its root's number.
    uint32_t* slot = L.label.data();
    constexpr uint32_t kRoot = 0x80000000u;
    constexpr int64_t kBlock = 1 << 16;
    const int64_t blocks = (numRuns + kBlock - 1) / kBlock;
    std::vector<int64_t> firstNumber(size_t(blocks) + 1, 0);
    tbb::parallel_for(int64_t(0), blocks, [&](int64_t blk) {
      int64_t roots = 0;
      for (int64_t i = blk * kBlock, e = std::min(numRuns, i + kBlock); i < e; ++i) {
        const uint32_t root = sets.find(uint32_t(i));
        if (root != uint32_t(i)) sets.at(uint32_t(i)).store(root, std::memory_order_relaxed);
        roots += root == uint32_t(i);
      }
      firstNumber[size_t(blk) + 1] = roots;
    });
    for (int64_t blk = 0; blk < blocks; ++blk) firstNumber[size_t(blk) + 1] += firstNumber[size_t(blk)];
    L.count = firstNumber[size_t(blocks)];
    tbb::parallel_for(int64_t(0), blocks, [&](int64_t blk) {
      uint32_t next = uint32_t(firstNumber[size_t(blk)]);
      for (int64_t i = blk * kBlock, e = std::min(numRuns, i + kBlock); i < e; ++i)
        if (slot[i] == uint32_t(i)) slot[i] = kRoot | next++;
    });
    L.size.assign(size_t(L.count), 0);
    tbb::parallel_for(int64_t(0), blocks, [&](int64_t blk) {
      // Runs of one component tend to follow each other: their voxels are summed before one add.
      int64_t current = -1, voxels = 0;
      auto flush = [&] {
        if (current >= 0) std::atomic_ref<int64_t>(L.size[size_t(current)]).fetch_add(voxels, std::memory_order_relaxed);
      };
      for (int64_t i = blk * kBlock, e = std::min(numRuns, i + kBlock); i < e; ++i) {
        const uint32_t v = sets.at(uint32_t(i)).load(std::memory_order_relaxed);
        // A root of another block may have dropped its mark already: the number is the same.
        const uint32_t number = v & kRoot ? v & ~kRoot : sets.at(v).load(std::memory_order_relaxed) & ~kRoot;
        sets.at(uint32_t(i)).store(number, std::memory_order_relaxed);
        const Run& run = L.runs[size_t(i)];
        if (int64_t(number) != current) {
          flush();
          current = number;
          voxels = 0;
        }
        voxels += run.x1 - run.x0 + 1;
      }
      flush();
    });
    return true;
  } catch (const std::bad_alloc&) {
    *out = RunLabels{};
    return false;
  }
}

int64_t largestComponent(const RunLabels& labels) {
  int64_t best = -1;
  for (int64_t c = 0; c < labels.count; ++c)
    if (best < 0 || labels.size[size_t(c)] > labels.size[size_t(best)]) best = c;
  return best;
}

std::vector<RECT3D> componentBoxes(const RunLabels& labels) {
  std::vector<RECT3D> boxes(size_t(labels.count),
                            RECT3D{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN});
  const int64_t h = labels.dim.h, lines = h * labels.dim.d;
  for (int64_t line = 0; line < lines; ++line) {
    const int32_t z = int32_t(line / h), y = int32_t(line % h);
    for (int64_t r = labels.lineStart[size_t(line)]; r < labels.lineStart[size_t(line) + 1]; ++r) {
      RECT3D& b = boxes[labels.label[size_t(r)]];
      const Run& run = labels.runs[size_t(r)];
      b.x0 = std::min(b.x0, run.x0);
      b.x1 = std::max(b.x1, run.x1);
      b.y0 = std::min(b.y0, y);
      b.y1 = std::max(b.y1, y);
      b.z0 = std::min(b.z0, z);
      b.z1 = std::max(b.z1, z);
    }
  }
  return boxes;
}

std::vector<uint8_t> componentsOnBorder(const RunLabels& labels, bool twoD) {
  std::vector<uint8_t> border(size_t(labels.count), 0);
  const int64_t w = labels.dim.w, h = labels.dim.h, d = labels.dim.d, lines = h * d;
  for (int64_t line = 0; line < lines; ++line) {
    const int64_t z = line / h, y = line % h;
    const bool edgeLine = y == 0 || y == h - 1 || (!twoD && (z == 0 || z == d - 1));
    for (int64_t r = labels.lineStart[size_t(line)]; r < labels.lineStart[size_t(line) + 1]; ++r) {
      const Run& run = labels.runs[size_t(r)];
      if (edgeLine || run.x0 == 0 || run.x1 == w - 1) border[labels.label[size_t(r)]] = 1;
    }
  }
  return border;
}

}  // namespace twk::cc
