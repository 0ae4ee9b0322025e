#include "roi/GeodesicFront.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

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
      : g_(g), labels_(labels), pass_(pass), reach_(reach), box_(box), progress_(progress) {
    float shortest = std::numeric_limits<float>::max(), longest = 0.f;  // of the steps of some length
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx | dy | dz) == 0 || (!g.mode3D && dz != 0)) continue;
          const float length =
              float(std::sqrt(dx * dx * g.sx * g.sx + dy * dy * g.sy * g.sy + dz * dz * g.sz * g.sz));
          steps_.push_back(Step{dx, dy, dz, length, (int64_t(dz) * box.h + dy) * box.w + dx,
                                (int64_t(dz) * g.dim.h + dy) * g.dim.w + dx});
          if (length > 0) shortest = std::min(shortest, length);
          longest = std::max(longest, length);
        }
    // Half the shortest step; never so narrow that the ring grows past 4096 buckets.
    width_ = std::max(double(shortest) / 2, double(longest) / 4094);
    if (!(width_ > 0) || !std::isfinite(width_)) width_ = 1;
    ringSize_ = size_t(std::floor(double(longest) / width_)) + 2;
  }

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
  std::vector<Step> steps_;
  double width_ = 0;
  size_t ringSize_ = 0;
  Buffer<float> distance_, fromDistance_;
  Buffer<uint8_t> via_;
  Buffer<uint8_t> state_;  // per box voxel: 0 blocked or a source, 1 free, 2 reached but never left
};

// The sources' box widened by the reach (the whole grid for an unbounded reach); empty without sources.
Box boxOf(const Grid& g, const uint32_t* labels, double reach) {
  const DIM3D& d = g.dim;
  struct Bounds {
    int x0 = INT32_MAX, y0 = INT32_MAX, z0 = INT32_MAX, x1 = -1, y1 = -1, z1 = -1;
  };
  const Bounds b = tbb::parallel_reduce(
      tbb::blocked_range<int>(0, d.d), Bounds{},
      [&](const tbb::blocked_range<int>& r, Bounds acc) {
        for (int z = r.begin(); z != r.end(); ++z)
          for (int y = 0; y < d.h; ++y) {
            const uint32_t* line = labels + (size_t(z) * d.h + y) * d.w;
            int first = -1, last = -1;
            for (int x = 0; x < d.w; ++x)
              if (line[x]) {
                if (first < 0) first = x;
                last = x;
              }
            if (first < 0) continue;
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

}  // namespace

bool grow(const Grid& g, uint32_t* labels, const uint8_t* pass, double reach, const twk::ProgressGuard& progress,
          int slabPlanes) {
  if (!(reach > 0)) return true;
  const Box box = boxOf(g, labels, reach);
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
