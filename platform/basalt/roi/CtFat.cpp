/*
 * Builds CT body-composition masks one slice at a time. A whole-fat pass thresholds the signal
 * inside a detected body to give whole fat, bone, muscle window and lung, then can clear fat on
 * thoracic and pelvic end slices. Two passes split that whole fat into SAT, VAT, muscle and IMAT,
 * one with a cavity mask and one with a triangle structure graph; a plain cavity split is also
 * offered. Each public function first nulls its outputs, checks its inputs and allocates full-size
 * masks. It then runs a per-slice lambda through forSlices and passes the masks to the caller only
 * on success. The structure-graph entry first calls the whole-fat function on every slice and
 * reuses its fat and body masks.
 */
#include "roi/CtFat.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "ops/BodyForeground.h"
#include "roi/OrganRecipes.h"
#include "roi/SliceMasks.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace sm = twk::slicemask;

namespace {

// Slices handled between two progress reports (each chunk runs its slices in parallel).
constexpr int kChunk = 8;

// Without show, failures give no message at all; the callers still return false.
void report(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::showNamedError(name, text);
}

// Each axis must be strictly positive, finite and below a fixed bound; one bad axis rejects the
// spacing.
bool validSpacing(const SPC& s) {
  auto ok = [](double v) { return v > 0 && v < 1e59 && std::isfinite(v); };
  return ok(s.x) && ok(s.y) && ok(s.z);
}

// The split functions read mask bytes directly, so a mask must be a one-byte ROI frame with its
// data present.
bool isRoi(const FRAME* f) { return f && f->type == FRM_ROI && f->bpv == 1 && f->data; }

// Compares only width, height and depth; time points and line bytes are not compared here.
bool sameGrid(const FRAME* a, const FRAME* b) {
  return a && b && a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

// The mask has one time point. The FramePtr owns it until a success path releases it into an
// output.
FramePtr newMask(const DIM3D& dims) { return FramePtr(PR_FrameCreate(FRM_ROI, 1, DIM3D{dims.w, dims.h, dims.d, 1}, true)); }

// Runs fn(z) for the slices z0..z1, kChunk slices in parallel between two progress steps; false
// when Esc stopped the work.
template <class Fn>
bool forSlices(int z0, int z1, twk::ProgressGuard& progress, int64_t from, int64_t to, Fn fn) {
  // When z1 < z0, n is at most 0: no work is done and the result is true. For 20 slices, the
  // chunks are 0..7, 8..15 and 16..19, with progress steps at 8, 16 and 20 of 20.
  const int n = z1 - z0 + 1;
  for (int start = 0; start < n; start += kChunk) {
    const int end = std::min(n, start + kChunk);
    tbb::parallel_for(start, end, [&](int i) { fn(z0 + i); });
    // After Esc, the slices of finished chunks are already written and later ones are not; the
    // callers then return false.
    if (!progress.Step(end, n, from, to)) return false;
  }
  return true;
}

// Whether higher slice indices lie further superior (towards the head): the slices' image
// positions along the patient's z; the index itself when positions are unknown or flat.
bool superiorIsIncreasing(const CVol* vol) {
  // Example: imgPos z running from -300 to 0 gives dz = 300, so higher indices are superior. dz =
  // 0 or NaN also gives true, because of !(dz < 0).
  const int d = vol->frame->dim.d;
  if (!vol->imgPos || d < 2) return true;
  const double dz = vol->imgPos[d - 1].z - vol->imgPos[0].z;
  return !(dz < 0);
}

// The slices cleared by a crop: walking from one end, the run of flagged slices that starts at
// the first flagged one, together with every slice between it and that end. Empty: none flagged.
std::vector<int> cropFromEnd(const std::vector<uint8_t>& flagged, bool fromHighEnd) {
  // Example: flagged = [0,1,1,0,1,0] from the high end. The walk skips 5, runs over 4 and stops at
  // 3, so it clears {4,5}. From the low end it runs over 1..2 and clears {2,1,0}. A later separate
  // run, such as slice 4 here, is left alone.
  const int d = int(flagged.size());
  std::vector<int> cleared;
  int z = fromHighEnd ? d - 1 : 0;
  const int step = fromHighEnd ? -1 : 1;
  auto inside = [d](int k) { return k >= 0 && k < d; };
  while (inside(z) && !flagged[size_t(z)]) z += step;
  if (!inside(z)) return cleared;
  while (inside(z) && flagged[size_t(z)]) z += step;
  // z is the first slice past the run: everything from there back to the end is cleared.
  for (int k = z - step; inside(k); k -= step) cleared.push_back(k);
  return cleared;
}

// One slice of a frame with one time point as a new frame of depth 1.
FramePtr cropSlice(const FRAME* frame, int z) {
  // Row copies assume the new frame's lineBytes equals the source's, since type, bpv and width are
  // the same.
  FramePtr one(PR_FrameCreate(frame->type, frame->bpv, DIM3D{frame->dim.w, frame->dim.h, 1, 1}, false));
  // Null on allocation failure; the caller then has no body and returns false.
  if (!one) return one;
  for (int y = 0; y < frame->dim.h; ++y)
    std::memcpy(twk::frameLine(one.get(), y, 0, 0), twk::frameLine(frame, y, z, 0), size_t(frame->lineBytes));
  return one;
}

// Only the body block of the record is copied; the other fields do not reach the detection.
VA_BODYFORG bodyParameters(const VA_CTFATMASKPARM* r) {
  VA_BODYFORG b;
  b.mode = r->bodyMode;
  b.bodyRadius = r->bodyRadius;
  b.relativeThreshold = r->bodyRelativeThreshold;
  b.peelGrow = r->bodyPeelGrow;
  b.peelGrowApplied = r->bodyPeelGrowApplied;
  b.passes = r->bodyPasses;
  return b;
}

// Squared depths (mm^2) of a slice: the distance of every pixel to the nearest pixel outside the
// body (the slice's edge counts as outside).
void depthSquared(const uint8_t* body, int w, int h, const SPC& spc, std::vector<float>& out) {
  // A frame of one pixel of clear border around the slice, so that the edge is outside.
  const int W = w + 2, H = h + 2;
  // Site 1 marks the pixels distances are measured to (outside and the added border); body pixels
  // are 0.
  std::vector<uint8_t> site(size_t(W) * H, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) site[size_t(y + 1) * W + x + 1] = body[size_t(y) * w + x] ? 0 : 1;
  std::vector<float> padded;
  // Distances come back squared, in mm^2, scaled by the x and y spacing.
  sm::distanceSquared(site.data(), W, H, spc.x, spc.y, padded);
  // The border is dropped again, so out matches the slice pixel for pixel.
  out.resize(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[size_t(y) * w + x] = padded[size_t(y + 1) * W + x + 1];
}

// The deepest inside distance (mm) of every 8-connected piece of the mask, by label.
std::vector<float> pieceDepths(const uint8_t* mask, int w, int h, const SPC& spc, std::vector<int32_t>& labels,
                               int* count) {
  std::vector<int64_t> sizes;
  *count = sm::label(mask, w, h, true, labels, sizes);
  std::vector<uint8_t> site(size_t(w) * h);
  // The mask is inverted, so each mask pixel gets its squared distance to the nearest non-mask
  // pixel.
  for (size_t i = 0; i < site.size(); ++i) site[i] = mask[i] ? 0 : 1;
  std::vector<float> d2;
  sm::distanceSquared(site.data(), w, h, spc.x, spc.y, d2);
  std::vector<float> deepest(size_t(*count) + 1, 0.0f);
  for (size_t i = 0; i < site.size(); ++i)
    if (labels[i]) deepest[size_t(labels[i])] = std::max(deepest[size_t(labels[i])], d2[i]);
  // Index 0 (background) stays 0; the other entries turn from mm^2 into mm.
  for (float& v : deepest) v = std::sqrt(std::min(v, 1e29f));
  return deepest;
}

// Pixels of cand reached from the set pixels of seed through 8-connected steps inside cand within
// `steps` steps; seed pixels are kept.
void growWithin(uint8_t* seed, const uint8_t* cand, int w, int h, int steps) {
  // A dist of -1 means not visited. Breadth-first order makes dist the 8-connected step count from
  // the nearest seed.
  std::vector<int32_t> dist(size_t(w) * h, -1);
  std::deque<int64_t> queue;
  for (int64_t i = 0; i < int64_t(w) * h; ++i)
    if (seed[i]) {
      dist[size_t(i)] = 0;
      queue.push_back(i);
    }
  while (!queue.empty()) {
    const int64_t i = queue.front();
    queue.pop_front();
    // Example with steps = 2: seeds add neighbours at 1, those add at 2, and pixels at 2 stop
    // expanding. With steps <= 0, nothing grows.
    if (dist[size_t(i)] >= steps) continue;
    const int x = int(i % w), y = int(i / w);
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if ((!dx && !dy) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const int64_t j = int64_t(ny) * w + nx;
        // Seed pixels expand even when they lie outside cand, but only cand pixels are added.
        if (!cand[j] || dist[size_t(j)] >= 0) continue;
        dist[size_t(j)] = dist[size_t(i)] + 1;
        seed[j] = 1;
        queue.push_back(j);
      }
  }
}

}  // namespace

bool VA_CTsegmentAbdomenWholeFat(const CVol* vol, int slice, const VA_CTFATMASKPARM* record, FRAME** wholeFatOut,
                                 FRAME** bodyOut, FRAME** boneOut, FRAME** muscleOut, FRAME** lungOut,
                                 FRAME** fatWindowOut, bool show) {
  const wchar_t* name = L"VA_CTsegmentAbdomenWholeFat";
  // Nulling every output first means a false return leaves no output set.
  for (FRAME** out : {wholeFatOut, bodyOut, boneOut, muscleOut, lungOut, fatWindowOut})
    if (out) *out = nullptr;
  if (!record) {
    report(name, L"Invalid parameters", show);
    return false;
  }
  const FRAME* frame = vol ? vol->frame : nullptr;
  if (!frame || !frame->data || frame->type == FRM_ROI || frame->dim.t != 1 || vol->modality != MODALITY_CT ||
      twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) {
    report(name, L"3D CT volume is required", show);
    return false;
  }
  if (!validSpacing(vol->spc)) {
    report(name, L"Invalid or missing resolution info", show);
    return false;
  }
  const DIM3D dims = frame->dim;
  // -1 selects every slice; any other value must be a valid slice index.
  if (slice < -1 || slice >= dims.d) {
    report(name, L"Invalid slice", show);
    return false;
  }
  twk::ProgressGuard progress(L"Whole fat segmentation", show);
  const VA_BODYFORG bodyParms = bodyParameters(record);
  FramePtr body;
  if (slice < 0) {
    body.reset(VA_DetectBodyForeground(&bodyParms, frame, &vol->spc, 0, show));
  } else {
    // For one slice, detection runs on a depth-1 copy, and its rows are pasted into that slice of
    // a full-size body mask.
    FramePtr one = cropSlice(frame, slice);
    FramePtr oneBody(one ? VA_DetectBodyForeground(&bodyParms, one.get(), &vol->spc, 0, show) : nullptr);
    if (oneBody && (body = newMask(dims)))
      for (int y = 0; y < dims.h; ++y)
        std::memcpy(twk::frameLine(body.get(), y, slice, 0), twk::frameLine(oneBody.get(), y, 0, 0),
                    size_t(body->lineBytes));
  }
  // No message is given from here for a failed detection or allocation; after Esc, progress
  // reports the stop.
  if (!body || progress.Stopped()) return false;

  // The masks not asked for are not made (a slice run would otherwise fill whole volumes of zeros);
  // the lung (enclosed air) is looked for only when asked or for the crop of whole-volume runs.
  const bool crop = slice < 0 && (record->superiorCropping || record->inferiorCropping);
  // Whole fat is always made, even when not asked for, because the lambda and the crop write to
  // it.
  const bool needLung = lungOut || crop;
  FramePtr whole = newMask(dims), bone = boneOut ? newMask(dims) : nullptr,
           muscle = muscleOut ? newMask(dims) : nullptr, lung = lungOut ? newMask(dims) : nullptr,
           window = fatWindowOut ? newMask(dims) : nullptr;
  if (!whole || (boneOut && !bone) || (muscleOut && !muscle) || (lungOut && !lung) || (fatWindowOut && !window)) {
    report(name, L"Not enough memory", show);
    return false;
  }
  const int z0 = slice < 0 ? 0 : slice, z1 = slice < 0 ? dims.d - 1 : slice;
  const int w = dims.w, h = dims.h;
  const int64_t n = int64_t(w) * h;
  // Each worker writes only index z, so the counters need no locking.
  std::vector<int64_t> bodyCount(size_t(dims.d), 0), lungCount(size_t(dims.d), 0), boneCount(size_t(dims.d), 0);
  const double r = record->smoothRadius;
  // Example: r = 2 gives pi * 4 = 12.57, so pieces under 13 pixels are removed. With r <= 0,
  // minSpeck is 0.
  const int64_t minSpeck = r > 0 ? int64_t(std::ceil(std::numbers::pi * r * r)) : 0;
  const float fatLo = float(record->fatLow), fatHi = float(record->fatHigh);
  const float muscleLo = float(record->muscleLow), muscleHi = float(record->muscleHigh);
  const float lungHi = float(record->lungHigh), boneLo = float(record->boneLow);
  const bool ran = forSlices(z0, z1, progress, 10, 95, [&](int z) {
    // Buffers belong to each call, so parallel slices share nothing but the read-only inputs and
    // their own output slices.
    std::vector<float> v(static_cast<size_t>(n));
    std::vector<uint8_t> b(static_cast<size_t>(n)), fat(static_cast<size_t>(n)), win(static_cast<size_t>(n)), mus(static_cast<size_t>(n)), bo(static_cast<size_t>(n)), lu(static_cast<size_t>(n));
    sm::readSliceValues(frame, z, 0, v.data());
    sm::readRoiSlice(body.get(), z, 0, b.data());
    int64_t nb = 0, nl = 0, nbone = 0;
    for (int64_t i = 0; i < n; ++i) {
      // Vectors start at zero, so pixels outside the body stay 0 in every per-slice mask.
      if (!b[size_t(i)]) continue;
      const float s = v[size_t(i)];
      ++nb;
      // The window bounds are inclusive. With the defaults, a value of 900 is fat, 1050 is muscle
      // and 400 is lung candidate.
      win[size_t(i)] = s >= fatLo && s <= fatHi;
      mus[size_t(i)] = s >= muscleLo && s <= muscleHi;
      bo[size_t(i)] = s >= boneLo && s < 1e29f;
      lu[size_t(i)] = s <= lungHi;
      nbone += bo[size_t(i)];
    }
    // Air that reaches the body's border (the grown rim of outside air, an open mouth of the
    // skin) is outside air, not lung: only the enclosed dark pixels count.
    if (needLung) {
      std::vector<uint8_t> open(static_cast<size_t>(n), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int64_t i = int64_t(y) * w + x;
          if (!lu[size_t(i)]) continue;
          // The image-edge tests come first, so the neighbour reads at i - 1, i + 1, i - w and i +
          // w never leave the slice.
          const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1 || !b[size_t(i - 1)] ||
                              !b[size_t(i + 1)] || !b[size_t(i - w)] || !b[size_t(i + w)];
          open[size_t(i)] = border;
        }
      std::vector<uint8_t> outsideAir = lu;
      // outsideAir is cut down to the dark pixels connected to a border dark pixel; removing these
      // leaves the enclosed lung.
      sm::keepConnectedTo(outsideAir.data(), open.data(), w, h);
      for (int64_t i = 0; i < n; ++i) {
        lu[size_t(i)] = lu[size_t(i)] && !outsideAir[size_t(i)];
        nl += lu[size_t(i)];
      }
    }
    // nl stays 0 when the lung is not needed; only crop runs read the counts.
    bodyCount[size_t(z)] = nb;
    lungCount[size_t(z)] = nl;
    boneCount[size_t(z)] = nbone;
    // The window keeps the raw threshold result; only the copy is cleaned.
    fat = win;
    sm::removeSmall(fat.data(), w, h, minSpeck);
    // A holeRemoval of 0 or less skips hole filling.
    if (record->holeRemoval > 0) sm::fillHoles(fat.data(), w, h, record->holeRemoval);
    sm::writeRoiSlice(whole.get(), z, 0, fat.data());
    if (window) sm::writeRoiSlice(window.get(), z, 0, win.data());
    if (muscle) sm::writeRoiSlice(muscle.get(), z, 0, mus.data());
    if (bone) sm::writeRoiSlice(bone.get(), z, 0, bo.data());
    if (lung) sm::writeRoiSlice(lung.get(), z, 0, lu.data());
  });
  // After Esc, the FramePtrs drop every mask made so far.
  if (!ran) return false;

  if (slice < 0 && (record->superiorCropping || record->inferiorCropping)) {
    const bool up = superiorIsIncreasing(vol);
    std::vector<uint8_t> thoracic(size_t(dims.d), 0), pelvic(size_t(dims.d), 0);
    for (int z = 0; z < dims.d; ++z) {
      const double nb = double(bodyCount[size_t(z)]);
      if (nb <= 0) continue;
      // Slices without body are never flagged. Example: 1000 lung over 40000 body gives 0.025 >
      // 0.02, so the slice is thoracic; 3200 bone gives 8% > 7.5, so it is pelvic.
      thoracic[size_t(z)] = double(lungCount[size_t(z)]) / nb > record->lungPortionThreshold;
      pelvic[size_t(z)] = 100.0 * double(boneCount[size_t(z)]) / nb > record->pelvicBonePercent;
    }
    std::vector<int> cleared;
    // Superior cropping walks from the superior end, which is the high index end when up.
    if (record->superiorCropping) cleared = cropFromEnd(thoracic, up);
    if (record->inferiorCropping) {
      // A slice found by both crops is listed twice; clearing it twice gives the same result.
      const std::vector<int> pelvis = cropFromEnd(pelvic, !up);
      cleared.insert(cleared.end(), pelvis.begin(), pelvis.end());
    }
    for (int z : cleared) {
      const RECT3D box{0, 0, z, w - 1, h - 1, z};
      // Only the whole-fat mask is cleared; window, bone, muscle and lung keep the cropped slices.
      VA_VolFillBox(whole.get(), 0, &box, true, 0.0);
    }
  }
  if (wholeFatOut) *wholeFatOut = whole.release();
  // Masks not asked for, including whole fat and body, stay with their FramePtr and are dropped on
  // return.
  if (bodyOut) *bodyOut = body.release();
  if (boneOut) *boneOut = bone.release();
  if (muscleOut) *muscleOut = muscle.release();
  if (lungOut) *lungOut = lung.release();
  if (fatWindowOut) *fatWindowOut = window.release();
  return true;
}

bool VA_SegmentAbdominalCavityFatAndMuscle(int slice, const VA_CTFATMASKPARM* record, const SPC* spacing,
                                           const FRAME* muscleWindow, const FRAME* body, const FRAME* wholeFat,
                                           const FRAME* cavity, FRAME** sfatOut, FRAME** vfatOut, FRAME** muscleOut,
                                           FRAME** mfatOut, bool show) {
  const wchar_t* name = L"VA_SegmentAbdominalCavityFatAndMuscle";
  for (FRAME** out : {sfatOut, vfatOut, muscleOut, mfatOut})
    if (out) *out = nullptr;
  // Missing or bad spacing and a missing record share this check; the message tells them apart.
  if (!record || !spacing || !validSpacing(*spacing)) {
    report(name, !record ? L"Invalid parameters" : L"Invalid or missing resolution info", show);
    return false;
  }
  // The muscle window is optional, but when given it must match the others.
  if (!isRoi(body) || !isRoi(wholeFat) || !isRoi(cavity) || (muscleWindow && !isRoi(muscleWindow)) ||
      !sameGrid(body, wholeFat) || !sameGrid(body, cavity) || (muscleWindow && !sameGrid(body, muscleWindow))) {
    report(name, L"Masks of one size are required", show);
    return false;
  }
  const DIM3D dims = body->dim;
  if (slice < -1 || slice >= dims.d) {
    report(name, L"Invalid slice", show);
    return false;
  }
  // Only the masks asked for are made.
  const bool wantMuscle = muscleOut && muscleWindow, wantMfat = mfatOut && record->segmentIMAT != 0;
  FramePtr sfat = sfatOut ? newMask(dims) : nullptr, vfat = vfatOut ? newMask(dims) : nullptr,
           muscle = wantMuscle ? newMask(dims) : nullptr, mfat = wantMfat ? newMask(dims) : nullptr;
  if ((sfatOut && !sfat) || (vfatOut && !vfat) || (wantMuscle && !muscle) || (wantMfat && !mfat)) {
    report(name, L"Not enough memory", show);
    return false;
  }
  const SPC spc = *spacing;
  const int w = dims.w, h = dims.h;
  const int64_t n = int64_t(w) * h;
  const double maxT = record->sfatMaxThickness, ext = record->sfatExternalSurfaceMaxDepth;
  // Example: a bodyPeelGrow of 3 gives 8 mm; a negative peel leaves 5 mm.
  const double skinDepth = 5.0 + std::max(0.0, record->bodyPeelGrow);
  twk::ProgressGuard progress(L"SAT\\VAT separation", show);
  const int z0 = slice < 0 ? 0 : slice, z1 = slice < 0 ? dims.d - 1 : slice;
  const bool ran = forSlices(z0, z1, progress, 0, 100, [&](int z) {
    // m stays zero without a muscle window, so mus is then empty.
    std::vector<uint8_t> b(static_cast<size_t>(n)), f(static_cast<size_t>(n)), c(static_cast<size_t>(n)), m(static_cast<size_t>(n), 0);
    sm::readRoiSlice(body, z, 0, b.data());
    // A slice without body is skipped, and its output slices keep their initial content.
    if (std::find(b.begin(), b.end(), 1) == b.end()) return;
    sm::readRoiSlice(wholeFat, z, 0, f.data());
    sm::readRoiSlice(cavity, z, 0, c.data());
    if (muscleWindow) sm::readRoiSlice(muscleWindow, z, 0, m.data());
    std::vector<float> depth2;
    // Depths stay squared and are compared with squared thresholds, so no roots are taken per
    // pixel.
    depthSquared(b.data(), w, h, spc, depth2);
    std::vector<uint8_t> vat(static_cast<size_t>(n)), sat(static_cast<size_t>(n)), seed(static_cast<size_t>(n)), skin(static_cast<size_t>(n)), edge(static_cast<size_t>(n), 0);
    for (int64_t i = 0; i < n; ++i) {
      const bool fat = f[size_t(i)] && b[size_t(i)];
      vat[size_t(i)] = fat && c[size_t(i)];
      // With maxT = 70, fat outside the cavity qualifies up to a depth2 of 4900 mm^2.
      sat[size_t(i)] = fat && !c[size_t(i)] && depth2[size_t(i)] <= maxT * maxT;
      seed[size_t(i)] = sat[size_t(i)] && depth2[size_t(i)] <= ext * ext;
    }
    // Only SAT pieces that touch a seed within ext of the surface (225 mm^2 by default) survive.
    sm::keepConnectedTo(sat.data(), seed.data(), w, h);
    // The skin: the shallow non-SAT pixels outside the cavity connected to the surface.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int64_t i = int64_t(y) * w + x;
        skin[size_t(i)] = b[size_t(i)] && !c[size_t(i)] && !sat[size_t(i)] && depth2[size_t(i)] <= skinDepth * skinDepth;
        if (!skin[size_t(i)]) continue;
        // The same ordering as in the lung border keeps the neighbour indices inside the slice.
        const bool onEdge = x == 0 || y == 0 || x == w - 1 || y == h - 1 || !b[size_t(i - 1)] || !b[size_t(i + 1)] ||
                            !b[size_t(i - w)] || !b[size_t(i + w)];
        edge[size_t(i)] = onEdge;
      }
    // Skin is only the shallow pixels joined to the body's edge; deeper isolated pockets are not
    // skin.
    sm::keepConnectedTo(skin.data(), edge.data(), w, h);
    std::vector<uint8_t> mus(static_cast<size_t>(n)), rest(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const bool wall = b[size_t(i)] && !c[size_t(i)] && !sat[size_t(i)] && !skin[size_t(i)];
      mus[size_t(i)] = wall && m[size_t(i)];
      // rest is the wall's fat, the candidates for IMAT.
      rest[size_t(i)] = wall && f[size_t(i)];
    }
    std::vector<uint8_t> imf(static_cast<size_t>(n), 0);
    if (mfat) {
      std::vector<int32_t> labels;
      int count = 0;
      const std::vector<float> deepest = pieceDepths(rest.data(), w, h, spc, labels, &count);
      for (int64_t i = 0; i < n; ++i)
        imf[size_t(i)] = labels[size_t(i)] && 2.0 * deepest[size_t(labels[size_t(i)])] <= record->imatMaxThickness;
    }
    if (sfat) sm::writeRoiSlice(sfat.get(), z, 0, sat.data());
    if (vfat) sm::writeRoiSlice(vfat.get(), z, 0, vat.data());
    if (muscle) sm::writeRoiSlice(muscle.get(), z, 0, mus.data());
    if (mfat) sm::writeRoiSlice(mfat.get(), z, 0, imf.data());
  });
  if (!ran) return false;
  if (sfatOut) *sfatOut = sfat.release();
  if (vfatOut) *vfatOut = vfat.release();
  // wantMuscle, not muscleOut, decides, so without a window *muscleOut stays null.
  if (wantMuscle) *muscleOut = muscle.release();
  if (wantMfat) *mfatOut = mfat.release();
  return true;
}

bool VA_SegmentWholeFatWithAbdominalCavity(int slice, const FRAME* wholeFat, const FRAME* cavity, FRAME** sfatOut,
                                           FRAME** vfatOut, bool show) {
  const wchar_t* name = L"VA_SegmentWholeFatWithAbdominalCavity";
  if (sfatOut) *sfatOut = nullptr;
  if (vfatOut) *vfatOut = nullptr;
  // lineBytes must match because the loop below walks whole lines byte by byte, padding included.
  if (!isRoi(wholeFat) || !isRoi(cavity) || !sameGrid(wholeFat, cavity) || wholeFat->lineBytes != cavity->lineBytes) {
    report(name, L"Masks of one size are required", show);
    return false;
  }
  const DIM3D dims = wholeFat->dim;
  if (slice < -1 || slice >= dims.d) {
    report(name, L"Invalid slice", show);
    return false;
  }
  FramePtr sfat = newMask(dims), vfat = newMask(dims);
  if (!sfat || !vfat) {
    report(name, L"Not enough memory", show);
    return false;
  }
  const int z0 = slice < 0 ? 0 : slice, z1 = slice < 0 ? dims.d - 1 : slice;
  // Slices run in parallel without progress, so this split cannot be stopped with Esc.
  tbb::parallel_for(z0, z1 + 1, [&](int z) {
    for (int y = 0; y < dims.h; ++y) {
      const uint8_t* f = twk::frameLine(wholeFat, y, z, 0);
      const uint8_t* c = twk::frameLine(cavity, y, z, 0);
      uint8_t* s = twk::frameLine(sfat.get(), y, z, 0);
      uint8_t* v = twk::frameLine(vfat.get(), y, z, 0);
      for (int64_t k = 0; k < wholeFat->lineBytes; ++k) {
        // With 0/1 bytes, f & ~c is 1 only for fat outside the cavity, since ~1 clears the low
        // bit.
        s[k] = uint8_t(f[k] & ~c[k]);
        v[k] = uint8_t(f[k] & c[k]);
      }
    }
  });
  if (sfatOut) *sfatOut = sfat.release();
  if (vfatOut) *vfatOut = vfat.release();
  return true;
}

bool VA_CTproduceFatMasksUsingStructureGraph(const CVol* vol, const VA_CTFATMASKPARM* record, FRAME** sfatOut,
                                             FRAME** vfatOut, FRAME** imatOut, bool show) {
  const wchar_t* name = L"VA_CTproduceFatMasksUsingStructureGraph";
  for (FRAME** out : {sfatOut, vfatOut, imatOut})
    if (out) *out = nullptr;
  twk::ProgressGuard progress(L"Subcutaneous and visceral fat", show);
  FRAME *wholeRaw = nullptr, *bodyRaw = nullptr;
  // Whole-volume run with only whole fat and body asked for; it reports its own failures.
  if (!VA_CTsegmentAbdomenWholeFat(vol, -1, record, &wholeRaw, &bodyRaw, nullptr, nullptr, nullptr, nullptr, show))
    return false;
  FramePtr whole(wholeRaw), body(bodyRaw);
  const DIM3D dims = whole->dim;
  FramePtr sfat = newMask(dims), vfat = newMask(dims), imat = newMask(dims);
  if (!sfat || !vfat || !imat) {
    report(name, L"Not enough memory", show);
    return false;
  }
  const SPC spc = vol->spc;
  const int w = dims.w, h = dims.h;
  const int64_t n = int64_t(w) * h;
  const double maxT = record->sfatMaxThickness, ext = record->sfatExternalSurfaceMaxDepth;
  // Legs of half the structure depth: fat as deep as that (twice as thick) always holds a
  // triangle whatever the lattice's phase, a bridge thinner than a leg never does.
  const int size = std::max(1, int(std::lround(record->sfatStructureMaxDepth / (2.0 * spc.x))));
  // Atomic because slices run in parallel; the allocation failure is reported after the run.
  std::atomic<bool> failed{false};
  const bool ran = forSlices(0, dims.d - 1, progress, 50, 100, [&](int z) {
    std::vector<uint8_t> b(static_cast<size_t>(n)), f(static_cast<size_t>(n));
    sm::readRoiSlice(whole.get(), z, 0, f.data());
    // Slices without fat are skipped, and their output slices keep their initial content.
    if (std::find(f.begin(), f.end(), 1) == f.end()) return;
    sm::readRoiSlice(body.get(), z, 0, b.data());
    std::vector<float> depth2;
    depthSquared(b.data(), w, h, spc, depth2);
    // The slice's fat as a frame of its own for the structure graph.
    FramePtr one(PR_FrameCreate(FRM_ROI, 1, DIM3D{w, h, 1, 1}, true));
    if (!one) {
      failed = true;
      return;
    }
    sm::writeRoiSlice(one.get(), 0, 0, f.data());
    const VA_STRUCGRAPHPARM graphParms{double(size)};
    int count = 0;
    // count is set by the call; PfHolder owns the triangle array for this slice.
    twk::PfHolder<TRINODE> triangles(VA_RoiSliceStructureGraph(&graphParms, one.get(), &count));
    std::vector<uint8_t> sat(static_cast<size_t>(n), 0);
    if (triangles) {
      auto depthAt = [&](int x, int y) { return depth2[size_t(y) * w + x]; };
      std::vector<uint8_t> allowed(static_cast<size_t>(count)), reached(static_cast<size_t>(count), 0);
      std::vector<int> queue;
      for (int k = 0; k < count; ++k) {
        const TRINODE& t = triangles[k];
        float deepest = 0;
        for (int v = 0; v < 3; ++v)
          deepest = std::max(deepest, depthAt(std::clamp(t.x[v], 0, w - 1), std::clamp(t.y[v], 0, h - 1)));
        allowed[size_t(k)] = deepest <= maxT * maxT;
        // Seeds must also lie within ext; allowed triangles carry SAT on, but only from a seed.
        if (allowed[size_t(k)] && deepest <= ext * ext) {
          reached[size_t(k)] = 1;
          queue.push_back(k);
        }
      }
      // Breadth-first over neighbour indices. The queue grows as it is read and ends as the list
      // of every reached triangle; missing or out-of-range neighbours are skipped.
      for (size_t q = 0; q < queue.size(); ++q)
        for (uint32_t next : triangles[queue[q]].neighbour)
          if (next != VA_TRINODE_NONE && next < uint32_t(count) && allowed[next] && !reached[next]) {
            reached[next] = 1;
            queue.push_back(int(next));
          }
      // The reached triangles' pixels (inside or on an edge), fat only.
      for (int k : queue) {
        const TRINODE& t = triangles[k];
        // The pixel loop runs over the triangle's bounding box, clipped to the slice.
        const int x0 = std::max(0, std::min({t.x[0], t.x[1], t.x[2]})), x1 = std::min(w - 1, std::max({t.x[0], t.x[1], t.x[2]}));
        const int y0 = std::max(0, std::min({t.y[0], t.y[1], t.y[2]})), y1 = std::min(h - 1, std::max({t.y[0], t.y[1], t.y[2]}));
        for (int y = y0; y <= y1; ++y)
          for (int x = x0; x <= x1; ++x) {
            int64_t s[3];
            for (int e = 0; e < 3; ++e) {
              const int a = e, c = (e + 1) % 3;
              s[e] = int64_t(t.x[c] - t.x[a]) * (y - t.y[a]) - int64_t(t.y[c] - t.y[a]) * (x - t.x[a]);
            }
            // Either winding passes when all three edge products share a sign or are zero.
            // Example: triangle (0,0),(4,0),(0,4) gives 4, 8, 4 at (1,1), which is in; at (4,4) it
            // gives 16 and -16, which is out.
            const bool in = (s[0] >= 0 && s[1] >= 0 && s[2] >= 0) || (s[0] <= 0 && s[1] <= 0 && s[2] <= 0);
            if (in && f[size_t(y) * w + x]) sat[size_t(y) * w + x] = 1;
          }
      }
    }
    std::vector<uint8_t> shallowFat(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) shallowFat[size_t(i)] = f[size_t(i)] && depth2[size_t(i)] <= maxT * maxT;
    // SAT grows at most `size` steps through fat no deeper than maxT, which fills pixels the
    // triangles missed.
    growWithin(sat.data(), shallowFat.data(), w, h, size);
    std::vector<uint8_t> rest(static_cast<size_t>(n)), im(static_cast<size_t>(n), 0), vat(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) rest[size_t(i)] = f[size_t(i)] && !sat[size_t(i)];
    if (record->segmentIMAT) {
      std::vector<int32_t> labels;
      int pieces = 0;
      const std::vector<float> deepest = pieceDepths(rest.data(), w, h, spc, labels, &pieces);
      std::vector<uint8_t> shallow(size_t(pieces) + 1, 1);
      for (int64_t i = 0; i < n; ++i)
        if (labels[size_t(i)] && depth2[size_t(i)] > maxT * maxT) shallow[size_t(labels[size_t(i)])] = 0;
      for (int64_t i = 0; i < n; ++i) {
        const int32_t l = labels[size_t(i)];
        im[size_t(i)] = l && shallow[size_t(l)] && 2.0 * deepest[size_t(l)] <= record->imatMaxThickness;
      }
    }
    // VAT is the non-SAT fat left after IMAT, so the three masks never overlap.
    for (int64_t i = 0; i < n; ++i) vat[size_t(i)] = rest[size_t(i)] && !im[size_t(i)];
    sm::writeRoiSlice(sfat.get(), z, 0, sat.data());
    sm::writeRoiSlice(vfat.get(), z, 0, vat.data());
    sm::writeRoiSlice(imat.get(), z, 0, im.data());
  });
  if (!ran) return false;
  if (failed) {
    report(name, L"Not enough memory", show);
    return false;
  }
  if (sfatOut) *sfatOut = sfat.release();
  if (vfatOut) *vfatOut = vfat.release();
  // Without segmentIMAT the empty IMAT mask is dropped, and *imatOut stays null.
  if (imatOut && record->segmentIMAT) *imatOut = imat.release();
  return true;
}
