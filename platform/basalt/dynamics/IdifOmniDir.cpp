// Omni-directional vessel tracking for the image-derived input function (see IdifOmniDir.h).

#include "IdifOmniDir.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"

namespace {

const wchar_t* kWhere = L"CVol::GetIDIF_OmniDir";

using Vec = std::array<double, 3>;

Vec add(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec scale(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec& a) { return std::sqrt(dot(a, a)); }
Vec unit(const Vec& a) {
  const double n = norm(a);
  return n > 0 ? scale(a, 1.0 / n) : Vec{0, 0, 0};
}

// A curve's shape: taken off its pre-contrast mean and divided by its rise.
struct SHAPE {
  double peak = 0;      // largest value of the converted curve
  double peakTime = 0;  // its time
  double rise = 0;      // peak - pre-contrast mean
};

class Tracker {
 public:
  Tracker(const CVol* vol, const VA_IDIFOMNIDIR& r) : vol_(vol), r_(r) {
    w_ = vol->W();
    h_ = vol->H();
    d_ = vol->D();
    t_ = vol->T();
    elem_ = twk::voxelElemOf(vol->frame);
    timeBytes_ = int64_t(vol->frame->lineBytes) * h_ * d_;
    sp_ = {vol->Vx(), vol->Vy(), vol->Vz()};
    times_.resize(size_t(t_));
    for (int i = 0; i < t_; ++i) times_[size_t(i)] = vol->dyn ? vol->dyn[i].time : double(i);
  }

  bool inside(int x, int y, int z) const { return x >= 0 && y >= 0 && z >= 0 && x < w_ && y < h_ && z < d_; }
  int64_t index(int x, int y, int z) const { return (int64_t(z) * h_ + y) * w_ + x; }
  Vec position(int x, int y, int z) const { return {x * sp_[0], y * sp_[1], z * sp_[2]}; }

  // The voxel's values over the time points, read as their own type (voxelValue's doubles).
  template <class P>
  void gather(const uint8_t* line, int x, double* c) const {
    for (int i = 0; i < t_; ++i) c[i] = double(reinterpret_cast<const P*>(line + i * timeBytes_)[x]);
  }

  // The converted curve of a voxel.
  void curve(int x, int y, int z, std::vector<double>& c) const {
    c.resize(size_t(t_));
    const uint8_t* line = twk::frameLine(vol_->frame, y, z, 0);
    switch (elem_) {
      case twk::VoxelElem::U8: gather<uint8_t>(line, x, c.data()); break;
      case twk::VoxelElem::U16: gather<uint16_t>(line, x, c.data()); break;
      case twk::VoxelElem::U32: gather<uint32_t>(line, x, c.data()); break;
      case twk::VoxelElem::F64: gather<double>(line, x, c.data()); break;
      default:
        for (int i = 0; i < t_; ++i) c[size_t(i)] = twk::voxelValue(vol_->frame, x, y, z, i);
    }
    if (r_.conversion == 1) {
      double s0 = 0;
      for (int i = 0; i < base_; ++i) s0 += c[size_t(i)];
      s0 /= base_;
      for (double& v : c) v = s0 != 0 ? (v - s0) / std::fabs(s0) : 0;
    }
  }

  SHAPE shape(const std::vector<double>& c) const {
    SHAPE s;
    int at = 0;
    for (int i = 1; i < t_; ++i)
      if (c[size_t(i)] > c[size_t(at)]) at = i;
    double b = 0;
    for (int i = 0; i < base_; ++i) b += c[size_t(i)];
    b /= base_;
    s.peak = c[size_t(at)];
    s.peakTime = times_[size_t(at)];
    s.rise = s.peak - b;
    return s;
  }

  // The distance between the normalised curve and the normalised reference.
  double distance(const std::vector<double>& c, const SHAPE& s) const {
    if (!(s.rise > 0)) return 1e30;
    const double b = s.peak - s.rise;
    double sum = 0;
    for (int i = 0; i < t_; ++i) {
      const double diff = (c[size_t(i)] - b) / s.rise - refNorm_[size_t(i)];
      sum += r_.norm == 1 ? std::fabs(diff) : diff * diff;
    }
    sum /= t_;
    return r_.norm == 1 ? sum : std::sqrt(sum);
  }

  void setReference(const std::vector<double>& c) {
    ref_ = c;
    refShape_ = shape(c);
    refNorm_.resize(size_t(t_));
    const double b = refShape_.peak - refShape_.rise;
    for (int i = 0; i < t_; ++i) refNorm_[size_t(i)] = refShape_.rise > 0 ? (c[size_t(i)] - b) / refShape_.rise : 0;
  }

  // Whether the voxel's curve is defined at every time point (no void, NaN or infinite value).
  bool definedCurve(int x, int y, int z) const {
    for (int i = 0; i < t_; ++i)
      if (twk::isVoidVoxel(vol_->frame, twk::voxelValue(vol_->frame, x, y, z, i))) return false;
    return true;
  }

  // Examines a voxel: its similarity (1 - distance, at least 0) and whether it is accepted. A curve
  // undefined at a time point is no vessel's: similarity 0, never accepted.
  bool examine(int x, int y, int z, double* similarity, std::vector<double>& buffer) const {
    *similarity = 0;
    if (!definedCurve(x, y, z)) return false;
    curve(x, y, z, buffer);
    const SHAPE s = shape(buffer);
    const double dist = distance(buffer, s);
    *similarity = std::max(0.0, 1.0 - dist);
    if (dist > tolerance_) return false;
    if (std::fabs(s.peakTime - refShape_.peakTime) > r_.peakTimeTolerance) return false;
    return s.peak >= r_.peakLowThreshold / 100.0 * refShape_.peak;
  }

  const CVol* vol_;
  VA_IDIFOMNIDIR r_;
  twk::VoxelElem elem_ = twk::VoxelElem::Invalid;
  int64_t timeBytes_ = 0;  // from a voxel to itself one time point on
  int w_ = 0, h_ = 0, d_ = 0, t_ = 0;
  Vec sp_;
  std::vector<double> times_;
  int base_ = 1;
  double tolerance_ = 0.2;
  std::vector<double> ref_, refNorm_;
  SHAPE refShape_;
};

// The pre-contrast time points of a curve: before it first rises above its first value by a tenth
// of its rise (at least one).
int preContrastCount(const std::vector<double>& c) {
  const double first = c[0];
  const double peak = *std::max_element(c.begin(), c.end());
  const double level = first + 0.1 * (peak - first);
  int n = 0;
  while (n < int(c.size()) && c[size_t(n)] <= level) ++n;
  return std::max(1, n);
}

// The principal direction of the points (largest eigenvector of their scatter, power iteration).
Vec principalAxis(const std::vector<Vec>& points) {
  Vec mean{0, 0, 0};
  for (const Vec& p : points) mean = add(mean, p);
  mean = scale(mean, 1.0 / double(points.size()));
  double m[3][3] = {};
  for (const Vec& p : points) {
    const Vec q = sub(p, mean);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] += q[size_t(i)] * q[size_t(j)];
  }
  Vec v{0.577, 0.577, 0.577};
  for (int it = 0; it < 100; ++it) {
    Vec n{0, 0, 0};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) n[size_t(i)] += m[i][j] * v[size_t(j)];
    if (norm(n) == 0) return {1, 0, 0};
    v = unit(n);
  }
  return v;
}

// Turns u towards v by at most maxTurn degrees.
Vec limitTurn(const Vec& u, const Vec& v, double maxTurnDeg) {
  const double c = std::clamp(dot(u, v), -1.0, 1.0);
  const double angle = std::acos(c);
  const double limit = std::max(0.0, maxTurnDeg) * M_PI / 180.0;
  if (angle <= limit) return v;
  Vec perp = sub(v, scale(u, c));
  if (norm(perp) < 1e-12) return u;
  perp = unit(perp);
  return add(scale(u, std::cos(limit)), scale(perp, std::sin(limit)));
}

// What the tracking noted of the voxels it looked at, by voxel index: the best similarity seen and
// the step that joined the voxel to the vessel (0: not joined). Only the track's neighbourhood is
// ever looked at, so a small table holds it (open addressing, grown at half load) instead of maps
// of the whole grid whose pages would be faulted in, and cleared, for a few voxels each.
class VoxelNotes {
 public:
  struct Note {
    int64_t voxel = -1;
    float similarity = 0;
    int32_t step = 0;
  };

  VoxelNotes() : table_(1024) {}

  // The voxel's note, or null when it was never looked at.
  const Note* find(int64_t voxel) const {
    for (size_t k = slot(voxel);; k = (k + 1) & (table_.size() - 1)) {
      if (table_[k].voxel == voxel) return &table_[k];
      if (table_[k].voxel < 0) return nullptr;
    }
  }

  // The voxel's note, made (similarity 0, not joined) when there is none; *made tells which.
  Note& at(int64_t voxel, bool* made = nullptr) {
    if (2 * (count_ + 1) > table_.size()) grow();
    size_t k = slot(voxel);
    while (table_[k].voxel >= 0 && table_[k].voxel != voxel) k = (k + 1) & (table_.size() - 1);
    if (made) *made = table_[k].voxel < 0;
    if (table_[k].voxel < 0) {
      table_[k].voxel = voxel;
      ++count_;
    }
    return table_[k];
  }

 private:
  size_t slot(int64_t voxel) const {
    return size_t((uint64_t(voxel) * 0x9E3779B97F4A7C15ull) >> 20) & (table_.size() - 1);
  }
  void grow() {
    std::vector<Note> old(table_.size() * 2);
    old.swap(table_);
    count_ = 0;
    for (const Note& n : old)
      if (n.voxel >= 0) at(n.voxel) = n;
  }

  std::vector<Note> table_;
  size_t count_ = 0;
};

bool refuse(bool show, const wchar_t* text) {
  if (show) twk::showNamedError(kWhere, text);
  return false;
}

// The message that refuses the record, or null when it is sound.
const wchar_t* refusal(const VA_IDIFOMNIDIR& r) {
  if (!(r.minDiameter > 0) || !(r.maxDiameter >= r.minDiameter))
    return L"The minimum diameter must be positive and not above the maximum diameter";
  if (!(r.maxLength > 0)) return L"The maximum length must be positive";
  if (r.norm != 1 && r.norm != 2) return L"The norm must be 1 or 2";
  if (r.conversion > 1) return L"Invalid data conversion";
  return nullptr;
}

// The seed box cut to the volume; false when nothing of it is left.
bool clampSeedBox(const Tracker& k, RECT3D* box) {
  box->x0 = std::max(box->x0, 0);
  box->y0 = std::max(box->y0, 0);
  box->z0 = std::max(box->z0, 0);
  box->x1 = std::min(box->x1, k.w_ - 1);
  box->y1 = std::min(box->y1, k.h_ - 1);
  box->z1 = std::min(box->z1, k.d_ - 1);
  return box->x0 <= box->x1 && box->y0 <= box->y1 && box->z0 <= box->z1;
}

// The reference: the seed-box voxel with the highest peak (signal values decide; the conversion
// follows once the pre-contrast time points are known). Sets the tracker's pre-contrast count,
// reference curve and tolerance; false when the box holds no enhancing vessel (its rise is not
// above six times the noise of the box's signal).
bool chooseReference(const CVol* vol, const VA_IDIFOMNIDIR& r, const RECT3D& box, Tracker* k, int* rx, int* ry,
                     int* rz) {
  *rx = box.x0, *ry = box.y0, *rz = box.z0;
  double best = -1e300;
  std::vector<double> diffs;
  for (int z = box.z0; z <= box.z1; ++z)
    for (int y = box.y0; y <= box.y1; ++y)
      for (int x = box.x0; x <= box.x1; ++x) {
        // A curve undefined at a time point is neither the reference nor part of the noise.
        if (!k->definedCurve(x, y, z)) continue;
        double peak = -1e300, prev = 0;
        for (int i = 0; i < k->t_; ++i) {
          const double v = twk::voxelValue(vol->frame, x, y, z, i);
          if (i > 0) diffs.push_back(std::fabs(v - prev));
          prev = v;
          peak = std::max(peak, v);
        }
        double first = twk::voxelValue(vol->frame, x, y, z, 0);
        if (r.conversion == 1) peak = first != 0 ? (peak - first) / std::fabs(first) : 0;
        if (peak > best) {
          best = peak;
          *rx = x;
          *ry = y;
          *rz = z;
        }
      }
  std::vector<double> raw(size_t(k->t_));
  for (int i = 0; i < k->t_; ++i) raw[size_t(i)] = twk::voxelValue(vol->frame, *rx, *ry, *rz, i);
  k->base_ = preContrastCount(raw);
  // The noise of the box's signal: the median successive difference, as a standard deviation.
  std::nth_element(diffs.begin(), diffs.begin() + ptrdiff_t(diffs.size() / 2), diffs.end());
  const double noise = diffs.empty() ? 0 : diffs[diffs.size() / 2] * 1.4826 / std::sqrt(2.0);
  const SHAPE rawShape = k->shape(raw);
  if (!(rawShape.rise > 6 * noise) || !(rawShape.rise > 0) || k->base_ >= k->t_) return false;
  std::vector<double> c;
  k->curve(*rx, *ry, *rz, c);
  k->setReference(c);
  k->tolerance_ = r.reserved / 10.0;
  return true;
}

struct HIT {
  int x, y, z;
};

// The walk along the vessel from the seed: cross-sections a step apart across the current axis,
// the axis turned towards the centroids found. It notes the voxels looked at, and lists those
// examined and joined, so that nothing walks the grid.
class VesselWalk {
 public:
  VesselWalk(Tracker& k, const VA_IDIFOMNIDIR& r, twk::ProgressGuard& progress, const Vec& seed)
      : k_(k), r_(r), progress_(progress), seed_(seed), refSum_(size_t(k.t_), 0.0) {
    stepMm_ = std::min({k.sp_[0], k.sp_[1], k.sp_[2]});
    maxRadius_ = r.maxDiameter / 2;
    minRadius_ = r.minDiameter / 2;
    minCount_ = std::max(1.0, 0.25 * M_PI * minRadius_ * minRadius_ * stepMm_ / (k.sp_[0] * k.sp_[1] * k.sp_[2]));
  }

  // The first axis: the principal direction of the accepted voxels of a ball around the seed;
  // false when fewer than three are accepted.
  bool firstAxis(Vec* axis) {
    const double ballRadius = 1.5 * r_.maxDiameter + 2 * stepMm_;
    const Vec half{ballRadius, ballRadius, ballRadius};
    std::vector<HIT> ball =
        scan(sub(seed_, half), add(seed_, half), [&](const Vec& p) { return norm(sub(p, seed_)) <= ballRadius; });
    if (ball.size() < 3) return false;
    std::vector<Vec> points;
    for (const HIT& h : ball) points.push_back(k_.position(h.x, h.y, h.z));
    *axis = principalAxis(points);
    return true;
  }

  // The seed's own cross-section, then the walks along the axis (both ways when bidirectional);
  // false when stopped.
  bool track(const Vec& axis) {
    std::vector<HIT> joined;
    section(seed_, axis, 1, &joined);
    adapt(joined);
    const double each = r_.bidirectional ? r_.maxLength / 2 : r_.maxLength;
    if (!follow(axis, each, 1)) return false;
    return !r_.bidirectional || follow(scale(axis, -1), each, 1);
  }

  VoxelNotes notes;
  std::vector<int64_t> examinedList, joinedList;

 private:
  // Examines the voxels of a box of positions that pass the filter, in parallel; returns the
  // accepted ones (not yet in the vessel).
  template <class Wanted>
  std::vector<HIT> scan(const Vec& lo, const Vec& hi, const Wanted& wanted) {
    const Tracker& k = k_;
    const int x0 = std::max(0, int(std::floor(lo[0] / k.sp_[0]))), x1 = std::min(k.w_ - 1, int(std::ceil(hi[0] / k.sp_[0])));
    const int y0 = std::max(0, int(std::floor(lo[1] / k.sp_[1]))), y1 = std::min(k.h_ - 1, int(std::ceil(hi[1] / k.sp_[1])));
    const int z0 = std::max(0, int(std::floor(lo[2] / k.sp_[2]))), z1 = std::min(k.d_ - 1, int(std::ceil(hi[2] / k.sp_[2])));
    std::vector<HIT> hits;
    if (x0 > x1 || y0 > y1 || z0 > z1) return hits;
    const int rows = (z1 - z0 + 1) * (y1 - y0 + 1);
    // Each row's examined voxels, in order: the notes are read during the parallel examination
    // and written after it.
    struct SEEN {
      HIT at;
      int64_t voxel;
      float similarity;
      bool accepted;
    };
    std::vector<std::vector<SEEN>> perRow(static_cast<size_t>(rows));
    // A cross-section's box is small: it runs as one task, without waking the other threads for
    // every step of the tracking; larger boxes (the first ball) are split by rows.
    const int64_t boxVoxels = int64_t(rows) * (x1 - x0 + 1);
    const int grain = boxVoxels < 65536 ? std::max(rows, 1) : 1;
    tbb::parallel_for(tbb::blocked_range<int>(0, rows, size_t(grain)), [&](const tbb::blocked_range<int>& range) {
      std::vector<double> buffer;
      for (int row = range.begin(); row != range.end(); ++row) {
        const int z = z0 + row / (y1 - y0 + 1), y = y0 + row % (y1 - y0 + 1);
        for (int x = x0; x <= x1; ++x) {
          if (!wanted(k.position(x, y, z))) continue;
          const int64_t i = k.index(x, y, z);
          const VoxelNotes::Note* note = notes.find(i);
          if (note && note->step != 0) continue;
          double s = 0;
          const bool ok = k.examine(x, y, z, &s, buffer);
          perRow[size_t(row)].push_back(SEEN{{x, y, z}, i, float(s), ok});
        }
      }
    });
    for (const auto& row : perRow)
      for (const SEEN& seen : row) {
        bool made = false;
        VoxelNotes::Note& note = notes.at(seen.voxel, &made);
        if (made || seen.similarity > note.similarity) note.similarity = seen.similarity;
        if (made) examinedList.push_back(seen.voxel);
        if (seen.accepted) hits.push_back(seen.at);
      }
    return hits;
  }

  // With an adaptive record, the reference becomes the mean curve of every voxel joined so far.
  void adapt(const std::vector<HIT>& hits) {
    if (!r_.adaptive || hits.empty()) return;
    std::vector<double> buffer;
    for (const HIT& h : hits) {
      k_.curve(h.x, h.y, h.z, buffer);
      for (int i = 0; i < k_.t_; ++i) refSum_[size_t(i)] += buffer[size_t(i)];
      ++refCount_;
    }
    std::vector<double> mean(size_t(k_.t_));
    for (int i = 0; i < k_.t_; ++i) mean[size_t(i)] = refSum_[size_t(i)] / double(refCount_);
    k_.setReference(mean);
  }

  // One cross-section at centre c across axis u: the accepted voxels of the slab; those within the
  // kept radius of the axis join the vessel with the step index. Returns the accepted voxels.
  std::vector<HIT> section(const Vec& centre, const Vec& u, int index, std::vector<HIT>* joined) {
    const double reach = maxRadius_ + stepMm_;
    const Vec ext{reach + stepMm_, reach + stepMm_, reach + stepMm_};
    std::vector<HIT> hits = scan(sub(centre, ext), add(centre, ext), [&](const Vec& p) {
      const Vec q = sub(p, centre);
      const double along = dot(q, u);
      if (std::fabs(along) > stepMm_ / 2) return false;
      return norm(sub(q, scale(u, along))) <= reach;
    });
    joined->clear();
    if (double(hits.size()) < minCount_) return hits;
    Vec centroid{0, 0, 0};
    for (const HIT& h : hits) centroid = add(centroid, k_.position(h.x, h.y, h.z));
    centroid = scale(centroid, 1.0 / double(hits.size()));
    const double area = double(hits.size()) * k_.sp_[0] * k_.sp_[1] * k_.sp_[2] / stepMm_;
    const double radius = std::clamp(std::sqrt(area / M_PI), minRadius_, maxRadius_);
    for (const HIT& h : hits) {
      const Vec q = sub(k_.position(h.x, h.y, h.z), centroid);
      if (norm(sub(q, scale(u, dot(q, u)))) > radius + 1e-9) continue;
      const int64_t i = k_.index(h.x, h.y, h.z);
      VoxelNotes::Note& note = notes.at(i);
      if (note.step != 0) continue;
      note.step = index;
      joinedList.push_back(i);
      joined->push_back(h);
    }
    return hits;
  }

  // Follows the vessel from the seed along one direction; false when stopped.
  bool follow(Vec u, double length, int firstIndex) {
    Vec centre = seed_;
    std::vector<Vec> centroids{seed_};
    std::vector<HIT> joined;
    int index = firstIndex;
    for (double travelled = 0; travelled + stepMm_ <= length + 1e-9; travelled += stepMm_) {
      if (!progress_.Poll()) return false;
      const Vec next = add(centre, scale(u, stepMm_));
      const std::vector<HIT> hits = section(next, u, ++index, &joined);
      if (joined.empty() && double(hits.size()) < minCount_) break;
      Vec centroid{0, 0, 0};
      for (const HIT& h : hits) centroid = add(centroid, k_.position(h.x, h.y, h.z));
      centroid = scale(centroid, 1.0 / double(hits.size()));
      centroids.push_back(centroid);
      const Vec from = centroids.size() >= 3 ? centroids[centroids.size() - 3] : centre;
      const Vec wantedAxis = unit(sub(centroid, from));
      if (norm(wantedAxis) > 0) u = unit(limitTurn(u, wantedAxis, r_.maxTurn));
      // The new centre lies on the axis a step on, pulled across it onto the vessel's centroid.
      const Vec q = sub(centroid, next);
      centre = add(next, sub(q, scale(u, dot(q, u))));
      adapt(joined);
    }
    return true;
  }

  Tracker& k_;
  const VA_IDIFOMNIDIR& r_;
  twk::ProgressGuard& progress_;
  const Vec seed_;
  std::vector<double> refSum_;
  int64_t refCount_ = 0;
  double stepMm_ = 1, maxRadius_ = 0, minRadius_ = 0, minCount_ = 1;
};

// The joined voxels of the higher signal: by their curves' peaks, the record's percentage of them
// or its volume (ml of voxels), at least one. Empty when none joined.
std::vector<int64_t> higherSignalVoxels(const CVol* vol, const VA_IDIFOMNIDIR& r, const Tracker& k,
                                        std::vector<int64_t> joinedList) {
  std::vector<std::pair<double, int64_t>> vessel;
  std::sort(joinedList.begin(), joinedList.end());
  std::vector<double> c;
  for (const int64_t i : joinedList) {
    const int x = int(i % k.w_), y = int((i / k.w_) % k.h_), z = int(i / (int64_t(k.w_) * k.h_));
    k.curve(x, y, z, c);
    vessel.push_back({*std::max_element(c.begin(), c.end()), i});
  }
  if (vessel.empty()) return {};
  size_t keep = vessel.size();
  if (r.higherSignal == 0)
    keep = size_t(std::ceil(double(vessel.size()) * std::clamp(r.higherPercentage, 0.0, 100.0) / 100.0));
  else
    keep = size_t(std::ceil(std::max(0.0, r.higherVolume) / vol->VoxSz()));
  keep = std::clamp<size_t>(keep, 1, vessel.size());
  std::sort(vessel.begin(), vessel.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int64_t> kept(keep);
  for (size_t j = 0; j < keep; ++j) kept[j] = vessel[j].second;
  return kept;
}

}  // namespace

FRAME* VA_VolGetIDIF_OmniDir(const CVol* vol, const VA_IDIFOMNIDIR* record, const RECT3D* seedBox,
                             FRAME** tracking, FRAME** fitness, bool show) {
  if (!vol || !vol->frame || !record || !seedBox) return nullptr;
  if (vol->IsROI() || vol->T() < 2) return refuse(show, L"4D volume is required"), nullptr;
  const VA_IDIFOMNIDIR& r = *record;
  if (const wchar_t* why = refusal(r)) return refuse(show, why), nullptr;

  Tracker k(vol, r);
  RECT3D box = *seedBox;
  if (!clampSeedBox(k, &box)) return refuse(show, L"The seed box lies outside the volume"), nullptr;

  twk::ProgressGuard progress(L"Tracking the blood vessel", show);
  if (!progress.Poll()) return nullptr;

  int rx = 0, ry = 0, rz = 0;
  if (!chooseReference(vol, r, box, &k, &rx, &ry, &rz))
    return refuse(show, L"No enhancing vessel was found in the seed box"), nullptr;

  VesselWalk walk(k, r, progress, k.position(rx, ry, rz));
  Vec axis0;
  if (!walk.firstAxis(&axis0)) return refuse(show, L"No enhancing vessel was found in the seed box"), nullptr;
  if (!walk.track(axis0)) return nullptr;

  const std::vector<int64_t> kept = higherSignalVoxels(vol, r, k, walk.joinedList);
  if (kept.empty()) return refuse(show, L"No enhancing vessel was found in the seed box"), nullptr;

  const DIM3D dims{k.w_, k.h_, k.d_, 1};
  FramePtr mask(PR_FrameCreate(FRM_ROI, 1, dims, true));
  if (!mask) return nullptr;
  for (const int64_t i : kept) twk::setRoiBit(mask.get(), i % k.w_, (i / k.w_) % k.h_, i / (int64_t(k.w_) * k.h_), 0, true);
  if (tracking) {
    FramePtr map(PR_FrameCreate(FRM_INT, 32, dims, true));
    if (!map) return nullptr;
    for (const int64_t i : kept)
      twk::setVoxelValue(map.get(), i % k.w_, (i / k.w_) % k.h_, i / (int64_t(k.w_) * k.h_), 0, walk.notes.find(i)->step);
    *tracking = map.release();
  }
  if (fitness) {
    // Zeroed: the voxels never examined keep 0.
    FramePtr map(PR_FrameCreate(FRM_REAL, 64, dims, true));
    if (!map) return nullptr;
    for (const int64_t i : walk.examinedList) {
      auto* line = reinterpret_cast<double*>(twk::frameLine(map.get(), (i / k.w_) % k.h_, i / (int64_t(k.w_) * k.h_), 0));
      line[i % k.w_] = walk.notes.find(i)->similarity;
    }
    *fitness = map.release();
  }
  return mask.release();
}
