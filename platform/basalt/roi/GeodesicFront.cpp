#include "roi/GeodesicFront.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "TwkMem.h"
#include "UnfilledVector.h"

namespace twk::geo {

namespace {

// Volume-sized buffers are allocated without zeroing, so that their first touch happens in the
// parallel loop that fills them.
template <class T>
using Buffer = twk::UnfilledVector<T>;

struct Step {
  int dx, dy, dz;
  float length;
  int64_t offset;        // in the box
  int64_t globalOffset;  // in the grid
};

// The box of the voxels the fronts may reach: the sources' box widened by the reach on each axis.
struct Box {
  int x0 = 0, y0 = 0, z0 = 0, w = 0, h = 0, d = 0;
  int64_t size() const { return int64_t(w) * h * d; }
};

// The steps of a front on the grid (26 neighbours, or the 8 in-plane ones per slice) and the width
// of its distance buckets: half the shortest step, never so narrow that the ring of pending buckets
// grows past 4096.
struct StepTable {
  std::vector<Step> steps;
  double width = 1;
  size_t ringSize = 2;

  StepTable(const Grid& g, const Box& box) {
    float shortest = std::numeric_limits<float>::max(), longest = 0.f;  // of the steps of some length
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx | dy | dz) == 0 || (!g.mode3D && dz != 0)) continue;
          const float length =
              float(std::sqrt(dx * dx * g.sx * g.sx + dy * dy * g.sy * g.sy + dz * dz * g.sz * g.sz));
          steps.push_back(Step{dx, dy, dz, length, (int64_t(dz) * box.h + dy) * box.w + dx,
                               (int64_t(dz) * g.dim.h + dy) * g.dim.w + dx});
          if (length > 0) shortest = std::min(shortest, length);
          longest = std::max(longest, length);
        }
    width = std::max(double(shortest) / 2, double(longest) / 4094);
    if (!(width > 0) || !std::isfinite(width)) width = 1;
    ringSize = size_t(std::floor(double(longest) / width)) + 2;
  }

  int64_t bucketOf(float distance) const { return int64_t(double(distance) / width); }
};

// A step of a front into a voxel: the distance there, the distance of the voxel it comes from,
// that voxel (box index) and its label. Keys compare by (distance, previous distance, previous).
struct Proposal {
  int64_t to;
  int64_t globalTo;
  float distance;
  float fromDistance;
  uint32_t label;
  uint8_t step;  // the step taken: the voxel it comes from is to minus the step's offset
};

bool better(float d, float pd, int64_t p, float d0, float pd0, int64_t p0) {
  if (d != d0) return d < d0;
  if (pd != pd0) return pd < pd0;
  return p < p0;
}

using Item = int64_t;  // a voxel of the box

// The fronts' pending voxels by distance: bucket b holds the voxels at distances in
// [b * width, (b + 1) * width). The width is half the shortest step, so a step from a voxel always
// lands in a later bucket: the voxels of one bucket never change each other, and when a bucket is
// taken its voxels' keys are final. Steps are at most `longest` long, so the pending buckets lie
// within a window of ring.size() buckets and a ring of vectors holds them (Dial's queue).
struct Buckets {
  std::vector<std::vector<Item>> ring;
  int64_t pending = 0;
};

class Fronts {
 public:
  Fronts(const Grid& g, uint32_t* labels, const uint8_t* pass, double reach,
         const Box& box, const twk::ProgressGuard& progress)
      : g_(g), labels_(labels), pass_(pass), reach_(reach), box_(box), progress_(progress), table_(g, box),
        steps_(table_.steps), width_(table_.width), ringSize_(table_.ringSize) {}

  bool allocate() {
    try {
      const size_t n = size_t(box_.size());
      distance_.resize(n);
      state_.resize(n);

      fromDistance_.resize(n);
      via_.resize(n);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // First touch in parallel, so that the pages are faulted in by every thread.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, distance_.size(), 1 << 16), [&](const tbb::blocked_range<size_t>& r) {
      std::fill(distance_.begin() + ptrdiff_t(r.begin()), distance_.begin() + ptrdiff_t(r.end()),
                std::numeric_limits<float>::infinity());
      std::fill(fromDistance_.begin() + ptrdiff_t(r.begin()), fromDistance_.begin() + ptrdiff_t(r.end()), 0.f);
      std::fill(via_.begin() + ptrdiff_t(r.begin()), via_.begin() + ptrdiff_t(r.end()), kNoStep);
    });
    return true;
  }

  Buckets newBuckets() const {
    Buckets b;
    b.ring.resize(ringSize_);
    return b;
  }

  int64_t bucketOf(float distance) const { return int64_t(double(distance) / width_); }

  // Queues a voxel; a step that does not reach a later bucket than the one being taken (`current`;
  // only with zero or extreme spacings) joins the current bucket.
  void push(Buckets& b, float distance, int64_t voxel, int64_t current) const {
    const int64_t bucket = std::max(bucketOf(distance), current);
    b.ring[size_t(bucket) % ringSize_].push_back(voxel);
    ++b.pending;
  }

  // Global voxel of a box voxel.
  int64_t global(int x, int y, int z) const {
    return (int64_t(z + box_.z0) * g_.dim.h + (y + box_.y0)) * g_.dim.w + (x + box_.x0);
  }

  // The states of the planes [z0, z1] of the box: what a step may enter. Sources are never
  // entered (their distance is 0).
  void classify(int z0, int z1) {
    for (int z = z0; z <= z1; ++z)
      for (int y = 0; y < box_.h; ++y) {
        const int64_t k = (int64_t(z) * box_.h + y) * box_.w, gk = global(0, y, z);
        for (int x = 0; x < box_.w; ++x)
          state_[size_t(k + x)] = labels_[size_t(gk + x)] ? 0 : pass_[size_t(gk + x)];
      }
  }

  // Sources of the planes [z0, z1] of the box with an enterable neighbour go to bucket 0 (after
  // every plane is classified).
  void seed(int z0, int z1, Buckets& buckets) {
    for (int z = z0; z <= z1; ++z)
      for (int y = 0; y < box_.h; ++y)
        for (int x = 0; x < box_.w; ++x) {
          const int64_t k = (int64_t(z) * box_.h + y) * box_.w + x;
          if (labels_[size_t(global(x, y, z))] == 0) continue;
          distance_[size_t(k)] = 0.f;
          bool open = false;
          for (const Step& s : steps_) {
            const int nx = x + s.dx, ny = y + s.dy, nz = z + s.dz;
            if (nx < 0 || ny < 0 || nz < 0 || nx >= box_.w || ny >= box_.h || nz >= box_.d) continue;
            if (state_[size_t(k + s.offset)]) {
              open = true;
              break;
            }
          }
          if (open) push(buckets, 0.f, k, -1);
        }
  }

  // Takes the voxels of bucket `bucket` of the slab [z0, z1]: each steps to its neighbours; steps
  // out of the slab go to the outboxes below and above (they land in later buckets there too).
  bool run(int z0, int z1, int64_t bucket, Buckets& buckets, std::vector<Proposal>& down, std::vector<Proposal>& up) {
    std::vector<Item>& items = buckets.ring[size_t(bucket) % ringSize_];
    const double limit = reach_ + 1e-4;
    const int64_t plane = int64_t(box_.w) * box_.h;
    // In memory order, so that neighbouring voxels are taken together (the order of a bucket does
    // not change the result).
    std::sort(items.begin(), items.end());
    for (size_t n = 0; n < items.size(); ++n) {
      const int64_t i = items[n];
      const float distance = distance_[size_t(i)];
      // A voxel is queued again only when a shorter step moves it to an earlier bucket: it is
      // taken in the bucket of its final distance, once.
      if (std::max(bucketOf(distance), bucket) != bucket) continue;
      if ((n & 0xFFFF) == 0xFFFF && progress_.Stopped()) return false;
      const int z = int(i / plane), y = int((i % plane) / box_.w), x = int(i % box_.w);
      const int64_t gi = global(x, y, z);
      if (state_[size_t(i)] == 2 && distance > 0.f) continue;  // an edge voxel is reached, not passed
      const uint32_t label = labels_[size_t(gi)];
      for (const Step& s : steps_) {
        const int nx = x + s.dx, ny = y + s.dy, nz = z + s.dz;
        if (nx < 0 || ny < 0 || nz < 0 || nx >= box_.w || ny >= box_.h || nz >= box_.d) continue;
        const int64_t j = i + s.offset;
        if (!state_[size_t(j)]) continue;
        const float nd = distance + s.length;
        if (nd > limit) continue;
        // A voxel already nearer cannot take the step (it may be in a neighbouring slab and
        // shorten meanwhile: then it is nearer still).
        if (nd > std::atomic_ref<float>(distance_[size_t(j)]).load(std::memory_order_relaxed)) continue;
        const Proposal p{j, gi + s.globalOffset, nd, distance, label, uint8_t(&s - steps_.data())};
        if (nz < z0) down.push_back(p);
        else if (nz > z1) up.push_back(p);
        else if (apply(p)) push(buckets, nd, j, bucket);
      }
    }
    buckets.pending -= int64_t(items.size());
    items.clear();
    return true;
  }

  // Takes a proposal when it beats the voxel's key, or when it comes from the voxel's own
  // predecessor with a new label; true when the voxel moved to an earlier bucket (it must be
  // queued there; in its bucket it is queued already, and that bucket is not yet taken).
  bool apply(const Proposal& p) {
    const size_t j = size_t(p.to);
    const float old = distance_[j];
    if (old == 0.f) return false;  // a source
    const uint8_t via = via_[j];
    const int64_t from = via == kNoStep ? std::numeric_limits<int64_t>::max() : p.to - steps_[via].offset;
    const int64_t pFrom = p.to - steps_[p.step].offset;
    const size_t gj = size_t(p.globalTo);
    if (better(p.distance, p.fromDistance, pFrom, distance_[j], fromDistance_[j], from)) {
      const bool earlier = p.distance < old && (old == std::numeric_limits<float>::infinity() ||
                                                 bucketOf(p.distance) < bucketOf(old));
      std::atomic_ref<float>(distance_[j]).store(p.distance, std::memory_order_relaxed);
      fromDistance_[j] = p.fromDistance;
      via_[j] = p.step;
      labels_[gj] = p.label;
      return earlier;
    }
    if (pFrom == from && p.distance == distance_[j] && p.fromDistance == fromDistance_[j] && labels_[gj] != p.label)
      labels_[gj] = p.label;
    return false;
  }

 private:
  static constexpr uint8_t kNoStep = 0xFF;

  const Grid& g_;
  uint32_t* labels_;
  const uint8_t* pass_;
  double reach_;
  Box box_;
  const twk::ProgressGuard& progress_;
  const StepTable table_;
  const std::vector<Step>& steps_;
  const double width_;
  const size_t ringSize_;
  Buffer<float> distance_, fromDistance_;
  Buffer<uint8_t> via_;
  Buffer<uint8_t> state_;  // per box voxel: 0 blocked or a source, 1 free, 2 reached but never left
};

// The sources' box widened by the reach (the whole grid for an unbounded reach); empty without
// sources (the voxels for which isSource(label) holds).
template <class T, class IsSource>
Box boxOf(const Grid& g, const T* labels, double reach, IsSource isSource) {
  const DIM3D& d = g.dim;
  struct Bounds {
    int x0 = INT32_MAX, y0 = INT32_MAX, z0 = INT32_MAX, x1 = -1, y1 = -1, z1 = -1;
  };
  const Bounds b = tbb::parallel_reduce(
      tbb::blocked_range<int>(0, d.d), Bounds{},
      [&](const tbb::blocked_range<int>& r, Bounds acc) {
        for (int z = r.begin(); z != r.end(); ++z)
          for (int y = 0; y < d.h; ++y) {
            const T* line = labels + (size_t(z) * d.h + y) * d.w;
            int first = 0, last = d.w - 1;
            // Byte masks skip runs of empty bytes eight at a time.
            const auto empty8 = [&](int x) {
              if constexpr (sizeof(T) == 1) {
                uint64_t v;
                std::memcpy(&v, line + x, 8);
                return v == 0;
              } else {
                return false;
              }
            };
            while (first + 8 <= d.w && empty8(first)) first += 8;
            while (first < d.w && !isSource(line[first])) ++first;
            if (first == d.w) continue;
            while (last - 7 > first && empty8(last - 7)) last -= 8;
            while (!isSource(line[last])) --last;
            acc.x0 = std::min(acc.x0, first);
            acc.x1 = std::max(acc.x1, last);
            acc.y0 = std::min(acc.y0, y);
            acc.y1 = std::max(acc.y1, y);
            acc.z0 = std::min(acc.z0, z);
            acc.z1 = std::max(acc.z1, z);
          }
        return acc;
      },
      [](Bounds a, const Bounds& c) {
        a.x0 = std::min(a.x0, c.x0);
        a.y0 = std::min(a.y0, c.y0);
        a.z0 = std::min(a.z0, c.z0);
        a.x1 = std::max(a.x1, c.x1);
        a.y1 = std::max(a.y1, c.y1);
        a.z1 = std::max(a.z1, c.z1);
        return a;
      });
  Box box;
  if (b.x1 < 0) return box;
  // A path moves at most one voxel per axis a step, each at least that axis's spacing long.
  const auto margin = [&](double spacing, int size) {
    const double m = std::floor((reach + 1e-4) / std::max(spacing, 1e-30)) + 1;
    return m >= size ? size : int(m);
  };
  const int mx = margin(g.sx, d.w), my = margin(g.sy, d.h), mz = g.mode3D ? margin(g.sz, d.d) : 0;
  box.x0 = std::max(0, b.x0 - mx);
  box.y0 = std::max(0, b.y0 - my);
  box.z0 = std::max(0, b.z0 - mz);
  box.w = std::min(d.w - 1, b.x1 + mx) - box.x0 + 1;
  box.h = std::min(d.h - 1, b.y1 + my) - box.y0 + 1;
  box.d = std::min(d.d - 1, b.z1 + mz) - box.z0 + 1;
  return box;
}

// A block of words, unfilled.
class Words {
 public:
  Words() = default;
  explicit Words(size_t n) : n_(n) {
    p_.reset(static_cast<uint64_t*>(std::malloc(std::max<size_t>(n * sizeof(uint64_t), 1))));
    if (!p_) throw std::bad_alloc();
  }
  uint64_t* data() { return p_.get(); }
  const uint64_t* data() const { return p_.get(); }
  uint64_t* begin() { return p_.get(); }
  uint64_t* end() { return p_.get() + n_; }
  const uint64_t* begin() const { return p_.get(); }
  const uint64_t* end() const { return p_.get() + n_; }
  size_t size() const { return p_ ? n_ : 0; }
  bool empty() const { return !p_; }
  uint64_t& operator[](size_t i) { return p_[i]; }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint64_t[], Free> p_;
  size_t n_ = 0;
};

// Bit lines over the box, bit i of word k of a line being voxel x = 64 k + i: the sets of the
// one-label growth's dilations.
struct BitBox {
  int w = 0, h = 0, d = 0, words = 0;
  Words bits;

  BitBox() = default;
  BitBox(int width, int height, int depth)
      : w(width), h(height), d(depth), words((width + 63) / 64), bits(size_t(words) * size_t(height) * size_t(depth)) {}
  uint64_t* line(int y, int z) { return bits.data() + (size_t(z) * size_t(h) + size_t(y)) * size_t(words); }
  const uint64_t* line(int y, int z) const {
    return bits.data() + (size_t(z) * size_t(h) + size_t(y)) * size_t(words);
  }
};

// Bit boxes of one size kept for reuse: a fresh one costs a page fault per 4 KB as it is filled,
// and the growth goes through a few dozen of them.
class BitBoxes {
 public:
  BitBoxes(int w, int h, int d) : w_(w), h_(h), d_(d) {}
  BitBox take() {
    if (spare_.empty()) return BitBox(w_, h_, d_);
    BitBox b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give(BitBox& b) {
    if (!b.bits.empty()) spare_.push_back(std::move(b));
    b = BitBox();
  }

 private:
  int w_, h_, d_;
  std::vector<BitBox> spare_;
};

// Runs fn(z) for the planes [z0, z1] in parallel.
template <class Fn>
void forPlanes(int z0, int z1, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<int>(z0, z1 + 1), [&](const tbb::blocked_range<int>& r) {
    for (int z = r.begin(); z != r.end(); ++z) fn(z);
  });
}

// The voxels of a one-label growth as bit sets of the box: sources, free voxels (passable, not a
// source) and the voxels a path may go on from (the sources and the free voxels not "reached but
// never left").
struct GrowthBits {
  BitBox source, free, movable;
};

// Eight bytes as eight bits (the first byte the lowest bit), each set where the byte is not 0; and
// where the byte is 2.
inline uint64_t nonZeroBytes(uint64_t v) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, high = 0x8080808080808080ull;
  const uint64_t top = (((v & low7) + low7) | v) & high;  // bit 7 of each byte: the byte is not 0
  return ((top >> 7) * 0x0102040810204080ull) >> 56;
}
inline uint64_t twoBytes(uint64_t v) { return ~nonZeroBytes(v ^ 0x0202020202020202ull) & 0xFF; }

// The growth's bit sets of the box from the grid's mask and pass bytes (box origin x0, y0, z0).
GrowthBits growthBits(const Grid& g, const uint8_t* mask, const uint8_t* pass, const Box& box, BitBoxes& pool) {
  GrowthBits b{pool.take(), pool.take(), pool.take()};
  forPlanes(0, box.d - 1, [&](int z) {
    for (int y = 0; y < box.h; ++y) {
      const size_t first =
          (size_t(z + box.z0) * size_t(g.dim.h) + size_t(y + box.y0)) * size_t(g.dim.w) + size_t(box.x0);
      const uint8_t* m = mask + first;
      const uint8_t* p = pass + first;
      uint64_t* src = b.source.line(y, z);
      uint64_t* fr = b.free.line(y, z);
      uint64_t* mo = b.movable.line(y, z);
      for (int k = 0; k < b.free.words; ++k) {
        uint64_t sm = 0, pm = 0, p2 = 0;
        const int x0 = 64 * k, n = std::min(64, box.w - x0);
        int i = 0;
        for (; i + 8 <= n; i += 8) {
          uint64_t mv, pv;
          std::memcpy(&mv, m + x0 + i, 8);
          std::memcpy(&pv, p + x0 + i, 8);
          sm |= nonZeroBytes(mv) << i;
          pm |= nonZeroBytes(pv) << i;
          p2 |= twoBytes(pv) << i;
        }
        for (; i < n; ++i) {
          sm |= uint64_t(m[x0 + i] != 0) << i;
          pm |= uint64_t(p[x0 + i] != 0) << i;
          p2 |= uint64_t(p[x0 + i] == 2) << i;
        }
        src[k] = sm;
        fr[k] = pm & ~sm;
        mo[k] = sm | (pm & ~p2);
      }
    }
  });
  return b;
}

// in grown by one step (to the in-plane neighbours, or to all 26) within allowed, into out (not in):
// in | also | (D(in & movable) & allowed), movable being the voxels a step may start from; also (may
// be null) joins the result. Only the words with an allowed voxel left to take gather their
// neighbour lines, each widened along x as it is read.
void dilate(const BitBox& in, const BitBox* also, BitBox& out, const BitBox& movable, const BitBox& allowed,
            bool threeD) {
  const int words = in.words, h = in.h, d = in.d;
  forPlanes(0, d - 1, [&](int z) {
    const uint64_t* sets[9];
    const uint64_t* moves[9];
    for (int y = 0; y < h; ++y) {
      int n = 0;
      for (int dz = threeD ? -1 : 0; dz <= (threeD ? 1 : 0); ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          if (z + dz >= 0 && z + dz < d && y + dy >= 0 && y + dy < h) {
            sets[n] = in.line(y + dy, z + dz);
            moves[n++] = movable.line(y + dy, z + dz);
          }
      const uint64_t* s = in.line(y, z);
      const uint64_t* more = also ? also->line(y, z) : nullptr;
      const uint64_t* a = allowed.line(y, z);
      uint64_t* o = out.line(y, z);
      for (int k = 0; k < words; ++k) {
        const uint64_t base = more ? s[k] | more[k] : s[k];
        const uint64_t open = a[k] & ~base;
        if (!open) {
          o[k] = base;
          continue;
        }
        uint64_t reach = 0;
        for (int i = 0; i < n; ++i) {
          const uint64_t c = sets[i][k] & moves[i][k];
          const uint64_t before = k > 0 ? sets[i][k - 1] & moves[i][k - 1] : 0;
          const uint64_t after = k + 1 < words ? sets[i][k + 1] & moves[i][k + 1] : 0;
          reach |= c | c << 1 | c >> 1 | before >> 63 | after << 63;
        }
        o[k] = base | (reach & open);
      }
    }
  });
}

// The voxels a one-label growth surely reaches, found without distances: a path of a in-plane
// steps and b steps of any kind is never longer than a times the longest in-plane step plus b times
// the longest step, so every voxel reached by such a path, in any order of its steps, whose bound
// lies within the reach (less the float sums' rounding) is reached. S(a, b), the voxels of those
// paths, is S(a - 1, b) grown by an in-plane step together with S(a, b - 1) grown by any step.
// False when the reach allows too many steps for the sets to pay (the distances decide then), or on
// Esc (*stopped).
bool surelyReached(const Grid& g, const GrowthBits& bits, double limit, const std::vector<Step>& steps,
                   const twk::ProgressGuard& progress, BitBoxes& pool, BitBox& sure, bool* stopped) {
  float inPlane = 0.f, any = 0.f;
  for (const Step& s : steps) {
    any = std::max(any, s.length);
    if (s.dz == 0) inPlane = std::max(inPlane, s.length);
  }
  if (!(inPlane > 0.f)) return false;
  const double budget = limit * (1 - 1e-5);
  const auto inPlaneSteps = [&](int b) { return int(std::floor((budget - b * double(any)) / inPlane)); };
  if (inPlaneSteps(0) > 24) return false;
  const BitBox& box = bits.free;
  const auto grown = [&](const BitBox& in, const BitBox* also, bool threeD) {
    BitBox out = pool.take();
    dilate(in, also, out, bits.movable, bits.free, threeD);
    return out;
  };
  std::vector<BitBox> previous;  // S(a, b - 1)
  const auto giveAll = [&](std::vector<BitBox>& sets) {
    for (BitBox& set : sets) pool.give(set);
  };
  for (int b = 0; inPlaneSteps(b) >= 0 && (b == 0 || g.mode3D); ++b) {
    const int top = inPlaneSteps(b);
    std::vector<BitBox> current(size_t(top) + 1);
    for (int a = 0; a <= top; ++a) {
      if (progress.Stopped()) {
        giveAll(previous), giveAll(current);
        return *stopped = true, false;
      }
      BitBox& set = current[size_t(a)];
      // S(a, b - 1) grown by any step.
      BitBox below;
      if (b > 0 && a < int(previous.size())) {
        below = grown(previous[size_t(a)], nullptr, true);
        pool.give(previous[size_t(a)]);
      }
      if (a > 0) {
        set = grown(current[size_t(a) - 1], below.bits.empty() ? nullptr : &below, false);
        pool.give(below);
      } else if (!below.bits.empty()) {
        set = std::move(below);
      } else {
        set = pool.take();
        std::copy(bits.source.bits.begin(), bits.source.bits.end(), set.bits.begin());
      }
    }
    BitBox& last = current[size_t(top)];
    if (b == 0) {
      sure = pool.take();
      std::copy(last.bits.begin(), last.bits.end(), sure.bits.begin());
    } else {
      forPlanes(0, box.d - 1, [&](int z) {
        uint64_t* to = sure.line(0, z);
        const uint64_t* from = last.line(0, z);
        for (size_t k = 0; k < size_t(box.h) * size_t(box.words); ++k) to[k] |= from[k];
      });
    }
    giveAll(previous);
    previous = std::move(current);
  }
  giveAll(previous);
  return true;
}

// One front: every source is alike, so only a voxel's distance decides whether it is reached.
// Each voxel of the box keeps one byte of state (what it is and how far the front has come) beside
// its distance, both by box index, so that a step is an offset: only the voxels on the box's faces
// check their neighbours' coordinates. Voxels are taken by buckets as in Fronts, in slabs of planes
// that hand their steps into a neighbouring slab over after each bucket; a voxel's distance is the
// least float sum over its paths whatever the order of the work, so the reached voxels are grow's.
class MaskFront {
 public:
  // State bits: passable (not a source), reached but never left, a source, distance held (its
  // bucket pending), taken (distance final), on a face of the box.
  static constexpr uint8_t kFree = 1, kEdge = 2, kSource = 4, kQueued = 8, kTaken = 16, kFace = 32;

  struct Proposal {
    int64_t to;
    float distance;
  };

  // within (may be null): the free voxels the front may enter; sure (may be null): voxels known to
  // be reached, which join the mask whatever the front does.
  // adds: the voxels the front reaches are added to the mask, which keeps its others; else the
  // box's mask is written anew.
  MaskFront(const Grid& g, uint8_t* mask, const uint8_t* pass, double reach, const Box& box, float* distance,
            uint8_t* state, bool adds, const twk::ProgressGuard& progress)
      : g_(g), mask_(mask), pass_(pass), limit_(reach + 1e-4), box_(box), plane_(int64_t(box.w) * box.h),
        distance_(distance), state_(state), adds_(adds), progress_(progress), table_(g, box) {
    const auto shorter = [](const Step& a, const Step& b) { return a.length < b.length; };
    forward_ = table_.steps;
    std::stable_sort(forward_.begin(), forward_.end(), shorter);
    for (const Step& s : forward_) backward_.push_back(Step{-s.dx, -s.dy, -s.dz, s.length, -s.offset, -s.globalOffset});
    strict_ = !forward_.empty() && double(forward_.front().length) >= 2 * table_.width;
  }

  size_t ringSize() const { return table_.ringSize; }
  int64_t plane() const { return plane_; }

  int64_t global(int x, int y, int z) const {
    return (int64_t(z + box_.z0) * g_.dim.h + (y + box_.y0)) * g_.dim.w + (x + box_.x0);
  }

  // A voxel's state is stored after the distance it vouches for, and read before it: a
  // neighbouring slab that sees a voxel queued sees its distance (the buffer holds garbage before).
  uint8_t state(int64_t k) const { return std::atomic_ref<uint8_t>(state_[k]).load(std::memory_order_acquire); }
  void setState(int64_t k, uint8_t s) { std::atomic_ref<uint8_t>(state_[k]).store(s, std::memory_order_release); }
  float distance(int64_t k) const { return std::atomic_ref<float>(distance_[k]).load(std::memory_order_relaxed); }
  void setDistance(int64_t k, float d) { std::atomic_ref<float>(distance_[k]).store(d, std::memory_order_relaxed); }

  // The states of the planes [z0, z1] of the box.
  void classify(int z0, int z1) {
    for (int z = z0; z <= z1; ++z)
      for (int y = 0; y < box_.h; ++y) {
        const uint8_t* m = mask_ + global(0, y, z);
        const uint8_t* p = pass_ + global(0, y, z);
        uint8_t* out = state_ + int64_t(z) * plane_ + int64_t(y) * box_.w;
        const bool faceLine = z == 0 || y == 0 || z + 1 == box_.d || y + 1 == box_.h;
        for (int x = 0; x < box_.w; ++x) {
          const uint8_t s = m[x] ? kSource : p[x] == 0 ? 0 : p[x] == 2 ? uint8_t(kFree | kEdge) : kFree;
          out[x] = faceLine || x == 0 || x + 1 == box_.w ? uint8_t(s | kFace) : s;
        }
      }
  }

  // Whether the neighbour of k by step s lies in the box (k on a face).
  bool inBox(int64_t k, const Step& s) const {
    const int x = int(k % box_.w) + s.dx, y = int((k / box_.w) % box_.h) + s.dy, z = int(k / plane_) + s.dz;
    return x >= 0 && y >= 0 && z >= 0 && x < box_.w && y < box_.h && z < box_.d;
  }

  // A slab's pending voxels by bucket, each as its index from the slab's first voxel.
  using Items = Buffer<uint32_t>;
  struct Slab {
    int z0 = 0, z1 = -1;
    int64_t first = 0, end = 0;  // its box indices
    std::vector<Items> ring;
    size_t pending = 0;
    std::vector<Proposal> down, up;  // steps into the slabs below and above
  };

  void push(Slab& slab, float distance, int64_t k, int64_t current) const {
    const int64_t bucket = std::max(table_.bucketOf(distance), current);
    slab.ring[size_t(bucket) % slab.ring.size()].push_back(uint32_t(k - slab.first));
    ++slab.pending;
  }

  // The free voxels of the planes [z0, z1] next to a source start at the length of their shortest
  // step from one (the sources are taken first, all at distance 0).
  void seed(Slab& slab) {
    for (int64_t k = slab.first; k < slab.end; ++k) {
      const uint8_t own = state_[k];
      if (!(own & kFree)) continue;
      // The steps back to a source, shortest first: the first found is the one.
      float best = std::numeric_limits<float>::infinity();
      for (const Step& s : backward_) {
        if ((own & kFace) && !inBox(k, s)) continue;
        if (std::atomic_ref<uint8_t>(state_[k + s.offset]).load(std::memory_order_relaxed) & kSource) {
          best = s.length;
          break;
        }
      }
      if (!(best <= limit_)) continue;
      setDistance(k, best);
      setState(k, uint8_t(own | kQueued));
      push(slab, best, k, 0);
    }
  }

  // A step of length sum d into voxel k of this slab: queued when it is new, or moved to an earlier
  // bucket (or taken already, which only steps of almost no length can improve).
  inline void offer(int64_t k, float d, Slab& slab, int64_t current) {
    const uint8_t s = state(k);
    if (!(s & kFree)) return;
    if (s & (kQueued | kTaken)) {
      const float old = distance(k);
      if (!(d < old)) return;
      setDistance(k, d);
      if (!(s & kTaken) && table_.bucketOf(d) >= table_.bucketOf(old)) return;
    } else {
      setDistance(k, d);
    }
    setState(k, uint8_t((s & ~kTaken) | kQueued));
    push(slab, d, k, current);
  }

  // Takes the voxels of bucket `bucket` of the slab [z0, z1]; steps out of the slab go to the
  // outboxes below and above.
  bool run(Slab& slab, int64_t bucket) {
    Items& items = slab.ring[size_t(bucket) % slab.ring.size()];
    const int64_t first = slab.first, end = slab.end;
    // In memory order, so that neighbouring voxels are taken together (the order of a bucket does
    // not change the distances).
    std::sort(items.begin(), items.end());
    for (size_t n = 0; n < items.size(); ++n) {
      if ((n & 0xFFFF) == 0xFFFF && progress_.Stopped()) return false;
      const int64_t k = first + items[n];
      const uint8_t own = state(k);
      if (!(own & kQueued)) continue;  // taken from an earlier bucket
      setState(k, uint8_t((own & ~kQueued) | kTaken));
      if (own & kEdge) continue;  // an edge voxel is reached, not passed
      const float d = distance(k);
      // Shortest steps first: past the reach, every later step is too.
      for (const Step& s : forward_) {
        const float nd = d + s.length;
        if (nd > limit_) break;
        if ((own & kFace) && !inBox(k, s)) continue;
        const int64_t j = k + s.offset;
        const uint8_t st = state(j);
        // A voxel not free, or taken (when every step passes a whole bucket, nothing taken can
        // come nearer), cannot take the step.
        if (!(st & kFree) || ((st & kTaken) && strict_)) continue;
        if (j >= first && j < end) {
          offer(j, nd, slab, bucket);
          continue;
        }
        // A neighbour slab's voxel already as near cannot take the step.
        if ((st & (kQueued | kTaken)) && !(nd < distance(j))) continue;
        (j < first ? slab.down : slab.up).push_back(Proposal{j, nd});
      }
    }
    slab.pending -= items.size();
    items.clear();
    return true;
  }

  // Every voxel reached joins the mask (1), over the planes [z0, z1] of the box.
  void finish(int z0, int z1) {
    for (int z = z0; z <= z1; ++z)
      for (int y = 0; y < box_.h; ++y) {
        uint8_t* m = mask_ + global(0, y, z);
        const uint8_t* st = state_ + int64_t(z) * plane_ + int64_t(y) * box_.w;
        if (adds_) {
          for (int x = 0; x < box_.w; ++x)
            if (st[x] & (kQueued | kTaken)) m[x] = 1;
        } else {
          for (int x = 0; x < box_.w; ++x) m[x] = (st[x] & (kSource | kQueued | kTaken)) != 0;
        }
      }
  }

 private:
  const Grid& g_;
  uint8_t* mask_;
  const uint8_t* pass_;
  const double limit_;
  const Box box_;
  const int64_t plane_;
  float* distance_;
  uint8_t* state_;
  const bool adds_;
  const twk::ProgressGuard& progress_;
  const StepTable table_;
  std::vector<Step> forward_, backward_;  // the steps and the steps reversed, shortest first
  bool strict_ = false;                   // every step passes at least two buckets
};

// Sets the mask's voxels of the box (its origin in the grid) that the bits hold.
void markSure(const Grid& g, uint8_t* mask, const Box& box, const BitBox& sure) {
  forPlanes(0, box.d - 1, [&](int z) {
    for (int y = 0; y < box.h; ++y) {
      uint8_t* m =
          mask + (size_t(z + box.z0) * size_t(g.dim.h) + size_t(y + box.y0)) * size_t(g.dim.w) + size_t(box.x0);
      const uint64_t* su = sure.line(y, z);
      for (int x = 0; x < box.w; ++x) m[x] |= uint8_t((su[x >> 6] >> (x & 63)) & 1);
    }
  });
}

}  // namespace

namespace {

// The one front over a box of the grid (see MaskFront); false on Esc or when memory ran out.
bool runFront(const Grid& g, uint8_t* mask, const uint8_t* pass, double reach, const Box& box, float* scratch,
              bool adds, const twk::ProgressGuard& progress, int slabPlanes) {
  Buffer<float> ownDistance;
  Buffer<uint8_t> state;
  float* distance = scratch;
  try {
    state.resize(size_t(box.size()));
    if (!distance) {
      ownDistance.resize(size_t(box.size()));
      distance = ownDistance.data();
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  MaskFront front(g, mask, pass, reach, box, distance, state.data(), adds, progress);
  const int planes = !g.mode3D ? 1 : slabPlanes > 0 ? slabPlanes : std::clamp(box.d / 16, 4, 16);
  const int count = (box.d + planes - 1) / planes;
  std::vector<MaskFront::Slab> slabs(static_cast<size_t>(count));
  for (int s = 0; s < count; ++s) {
    MaskFront::Slab& slab = slabs[size_t(s)];
    slab.z0 = s * planes;
    slab.z1 = std::min(box.d, (s + 1) * planes) - 1;
    slab.first = int64_t(slab.z0) * front.plane();
    slab.end = int64_t(slab.z1 + 1) * front.plane();
    slab.ring.resize(front.ringSize());
  }
  tbb::parallel_for(0, count, [&](int s) { front.classify(slabs[size_t(s)].z0, slabs[size_t(s)].z1); });
  tbb::parallel_for(0, count, [&](int s) { front.seed(slabs[size_t(s)]); });
  std::atomic<bool> stopped{false};
  for (int64_t bucket = 0;; ++bucket) {
    size_t left = 0;
    bool here = false;
    for (const MaskFront::Slab& slab : slabs) {
      left += slab.pending;
      here = here || !slab.ring[size_t(bucket) % slab.ring.size()].empty();
    }
    if (left == 0) break;
    if (!here) continue;
    tbb::parallel_for(0, count, [&](int s) {
      if (!front.run(slabs[size_t(s)], bucket)) stopped = true;
    });
    if (stopped || progress.Stopped()) return false;
    // Hand the steps over: slab s takes what s - 1 sent up and s + 1 sent down, in the order sent.
    tbb::parallel_for(0, count, [&](int s) {
      for (const std::vector<MaskFront::Proposal>* sent :
           {s > 0 ? &slabs[size_t(s - 1)].up : nullptr, s + 1 < count ? &slabs[size_t(s + 1)].down : nullptr}) {
        if (!sent) continue;
        for (const MaskFront::Proposal& p : *sent) front.offer(p.to, p.distance, slabs[size_t(s)], bucket + 1);
      }
    });
    for (MaskFront::Slab& slab : slabs) {
      slab.down.clear();
      slab.up.clear();
    }
  }
  tbb::parallel_for(0, count, [&](int s) { front.finish(slabs[size_t(s)].z0, slabs[size_t(s)].z1); });
  return true;
}

// The boxes (of the grid) in which the distances decide the open voxels: each open voxel's path
// from a source takes at most `margin` - 1 steps, so it lies within `margin` voxels of the open
// voxel on every axis (in its slice per slice). Overlapping boxes are merged until none overlap, so
// that the fronts of the boxes never meet; many open voxels share one box around them all.
std::vector<Box> openBoxes(const std::vector<std::array<int, 3>>& open, const Box& within, int margin, bool mode3D) {
  const auto around = [&](int x0, int y0, int z0, int x1, int y1, int z1) {
    const int zm = mode3D ? margin : 0;
    const int bx0 = std::max(within.x0, x0 - margin), by0 = std::max(within.y0, y0 - margin),
              bz0 = std::max(within.z0, z0 - zm);
    const int bx1 = std::min(within.x0 + within.w - 1, x1 + margin), by1 = std::min(within.y0 + within.h - 1, y1 + margin),
              bz1 = std::min(within.z0 + within.d - 1, z1 + zm);
    return Box{bx0, by0, bz0, bx1 - bx0 + 1, by1 - by0 + 1, bz1 - bz0 + 1};
  };
  std::vector<Box> boxes;
  if (open.size() > 4096) {
    int x0 = INT32_MAX, y0 = INT32_MAX, z0 = INT32_MAX, x1 = -1, y1 = -1, z1 = -1;
    for (const auto& v : open) {
      x0 = std::min(x0, v[0]), y0 = std::min(y0, v[1]), z0 = std::min(z0, v[2]);
      x1 = std::max(x1, v[0]), y1 = std::max(y1, v[1]), z1 = std::max(z1, v[2]);
    }
    boxes.push_back(around(x0, y0, z0, x1, y1, z1));
    return boxes;
  }
  for (const auto& v : open) boxes.push_back(around(v[0], v[1], v[2], v[0], v[1], v[2]));
  const auto overlap = [](const Box& a, const Box& b) {
    return a.x0 < b.x0 + b.w && b.x0 < a.x0 + a.w && a.y0 < b.y0 + b.h && b.y0 < a.y0 + a.h && a.z0 < b.z0 + b.d &&
           b.z0 < a.z0 + a.d;
  };
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < boxes.size() && !merged; ++i)
      for (size_t j = i + 1; j < boxes.size(); ++j)
        if (overlap(boxes[i], boxes[j])) {
          const Box& a = boxes[i];
          const Box& b = boxes[j];
          const int x0 = std::min(a.x0, b.x0), y0 = std::min(a.y0, b.y0), z0 = std::min(a.z0, b.z0);
          const int x1 = std::max(a.x0 + a.w, b.x0 + b.w), y1 = std::max(a.y0 + a.h, b.y0 + b.h),
                    z1 = std::max(a.z0 + a.d, b.z0 + b.d);
          boxes[i] = Box{x0, y0, z0, x1 - x0, y1 - y0, z1 - z0};
          boxes.erase(boxes.begin() + ptrdiff_t(j));
          merged = true;
          break;
        }
  }
  return boxes;
}

}  // namespace

bool growMask(const Grid& g, uint8_t* mask, const uint8_t* pass, double reach, const twk::ProgressGuard& progress,
              float* scratch, int slabPlanes) {
  if (!(reach > 0)) return true;
  const Box box = boxOf(g, mask, reach, [](uint8_t m) { return m != 0; });
  if (box.size() == 0) return true;
  // Most voxels are surely reached by the dilations; the distances decide the rest (the open
  // voxels), each in a box just large enough to hold every path to it.
  const double limit = reach + 1e-4;
  const StepTable table(g, box);
  float shortest = std::numeric_limits<float>::max();
  for (const Step& s : table.steps) shortest = std::min(shortest, s.length);
  const double rounds = shortest > 0.f ? std::floor(limit / shortest * (1 + 1e-5)) + 1 : 1e9;
  if (rounds > 32) return runFront(g, mask, pass, reach, box, scratch, false, progress, slabPlanes);
  BitBox sure;
  std::vector<std::array<int, 3>> open;  // grid coordinates
  {
    BitBoxes pool(box.w, box.h, box.d);
    const GrowthBits bits = growthBits(g, mask, pass, box, pool);
    bool stopped = false;
    if (!surelyReached(g, bits, limit, table.steps, progress, pool, sure, &stopped)) {
      if (stopped) return false;
      return runFront(g, mask, pass, reach, box, scratch, false, progress, slabPlanes);
    }
    std::vector<std::vector<std::array<int, 3>>> perPlane(static_cast<size_t>(box.d));
    forPlanes(0, box.d - 1, [&](int z) {
      for (int y = 0; y < box.h; ++y) {
        const uint64_t* fr = bits.free.line(y, z);
        const uint64_t* su = sure.line(y, z);
        for (int k = 0; k < sure.words; ++k)
          for (uint64_t left = fr[k] & ~su[k]; left; left &= left - 1)
            perPlane[size_t(z)].push_back({box.x0 + 64 * k + __builtin_ctzll(left), box.y0 + y, box.z0 + z});
      }
    });
    for (const auto& p : perPlane) open.insert(open.end(), p.begin(), p.end());
  }
  // The open voxels' boxes are apart, and the sure voxels join the mask only after them: each
  // front starts from the mask's sources alone.
  for (const Box& b : openBoxes(open, box, int(rounds) + 1, g.mode3D))
    if (!runFront(g, mask, pass, reach, b, scratch, true, progress, slabPlanes)) return false;
  markSure(g, mask, box, sure);
  return true;
}

bool grow(const Grid& g, uint32_t* labels, const uint8_t* pass, double reach, const twk::ProgressGuard& progress,
          int slabPlanes) {
  if (!(reach > 0)) return true;
  const Box box = boxOf(g, labels, reach, [](uint32_t label) { return label != 0; });
  if (box.size() == 0) return true;
  Fronts fronts(g, labels, pass, reach, box, progress);
  if (!fronts.allocate()) return false;
  const int planes = !g.mode3D ? 1 : slabPlanes > 0 ? slabPlanes : std::clamp(box.d / 16, 4, 16);
  const int slabs = (box.d + planes - 1) / planes;
  std::vector<Buckets> buckets;
  for (int s = 0; s < slabs; ++s) buckets.push_back(fronts.newBuckets());
  std::vector<std::vector<Proposal>> down(static_cast<size_t>(slabs)), up(static_cast<size_t>(slabs));
  std::atomic<bool> stopped{false};
  tbb::parallel_for(0, slabs, [&](int s) { fronts.classify(s * planes, std::min(box.d, (s + 1) * planes) - 1); });
  tbb::parallel_for(0, slabs, [&](int s) {
    fronts.seed(s * planes, std::min(box.d, (s + 1) * planes) - 1, buckets[size_t(s)]);
  });
  // Every slab takes the same bucket at once; the steps into a neighbouring slab land in a later
  // bucket there and are handed over before it is taken, so every voxel is taken once, with its
  // final key, whatever the slabs and threads.
  for (int64_t bucket = 0;; ++bucket) {
    int64_t pending = 0;
    bool here = false;
    for (const Buckets& b : buckets) {
      pending += b.pending;
      here = here || !b.ring[size_t(bucket) % b.ring.size()].empty();
    }
    if (pending == 0) return true;
    if (!here) continue;
    tbb::parallel_for(0, slabs, [&](int s) {
      if (!fronts.run(s * planes, std::min(box.d, (s + 1) * planes) - 1, bucket, buckets[size_t(s)], down[size_t(s)],
                      up[size_t(s)]))
        stopped = true;
    });
    if (stopped || progress.Stopped()) return false;
    // Hand the steps over: slab s takes what s - 1 sent up and s + 1 sent down, in the order sent.
    tbb::parallel_for(0, slabs, [&](int s) {
      for (const std::vector<Proposal>* sent : {s > 0 ? &up[size_t(s - 1)] : nullptr,
                                                s + 1 < slabs ? &down[size_t(s + 1)] : nullptr}) {
        if (!sent) continue;
        for (const Proposal& p : *sent)
          if (fronts.apply(p)) fronts.push(buckets[size_t(s)], p.distance, p.to, bucket + 1);
      }
    });
    for (int s = 0; s < slabs; ++s) {
      down[size_t(s)].clear();
      up[size_t(s)].clear();
    }
  }
}

}  // namespace twk::geo
