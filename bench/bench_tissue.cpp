// Body composition and lungs, each against a peer in the same run:
// - lungs and trachea of a 512 x 512 x 300 chest CT (stored = HU + 1024, 0.7 x 0.7 x 1 mm: body,
//   two lung ellipsoids of -850 HU with vessels, a trachea of -1000 HU, noise SD 4) against an ITK
//   pipeline (BinaryThresholdImageFilter at the lungs' window, ConnectedComponentImageFilter,
//   RelabelComponentImageFilter keeping the second and third largest pieces after the outside
//   air, BinaryMorphologicalClosingImageFilter of radius 2), each with its DICE against the true
//   lungs as a counter;
// - the abdominal single-slice chain (whole fat of the slice, then its SAT, VAT, muscle and IMAT
//   with a cavity mask) over 100 slices of 512^2 (0.4 mm pixels), once slice after slice as the
//   multi-slice command runs it and once over the whole volume, against scipy doing the same
//   windows, hole filling, distances and labelling slice by slice (py_s, best of three, Debian's
//   own Python);
// - dynamic MR lungs of 20 time points of 192 x 192 x 40 on the MR 4D preset (tp_per_s).
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryMorphologicalClosingImageFilter.h>
#include <itkBinaryThresholdImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkImage.h>
#include <itkImportImageFilter.h>
#include <itkRelabelComponentImageFilter.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TwkMem.h"
#include "Vol.h"
#include "roi/CtFat.h"
#include "roi/LungSegmentation.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Inclusive test of an axis-aligned ellipse: a point exactly on the rim, such as (cx + a, cy),
// gives 1.0 and counts as inside. The semi-axes a and b must be nonzero.
bool ellipse(double x, double y, double cx, double cy, double a, double b) {
  return (x - cx) * (x - cx) / (a * a) + (y - cy) * (y - cy) / (b * b) <= 1.0;
}

// --- chest CT ---

constexpr int kCw = 512, kCh = 512, kCd = 300;

// Two ellipsoids share the y radius 150, the z radius 120 and the centre y = 250, z = 150. Their x
// ranges are 65..245 and 267..447, so they never touch, and each lung stays a separate piece of
// its own.
bool chestLung(int x, int y, int z) {
  const double r = std::pow((y - 250.0) / 150.0, 2) + std::pow((z - 150.0) / 120.0, 2);
  return std::pow((x - 155.0) / 90.0, 2) + r <= 1 || std::pow((x - 357.0) / 90.0, 2) + r <= 1;
}

// The order of the tests sets priority. Anything outside the 240 x 200 body ellipse is air. From z
// = 200 up, a 12-pixel disc at (255.5, 200) is trachea, whatever lies under it. Next come the
// lungs, with two 4-pixel vessel columns at 40 HU. Inside the 220 x 180 ellipse is soft tissue,
// and the ring outside it is fat at -100.
double chestHu(int x, int y, int z) {
  if (!ellipse(x, y, 255.5, 255.5, 240, 200)) return -1024;
  if (z >= 200 && std::hypot(x - 255.5, y - 200.0) <= 12) return -1000;  // trachea
  if (chestLung(x, y, z)) {
    const bool vessel = std::hypot(x - 170.0, y - 280.0) <= 4 || std::hypot(x - 340.0, y - 220.0) <= 4;
    return vessel ? 40 : -850;
  }
  return ellipse(x, y, 255.5, 255.5, 220, 180) ? 40 : -100;
}

// The CT as a volume of the program's kind (made once).
CVol* chestCt() {
  // The volume is built on the first call and shared by both chest benchmarks. It is never freed.
  // The fixed seed 5 gives the same noise in every run, so the two DICE counters compare like with
  // like.
  static CVol* vol = [] {
    auto* v = new CVol;
    v->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{kCw, kCh, kCd, 1}, false);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 4);
    for (int z = 0; z < kCd; ++z)
      for (int y = 0; y < kCh; ++y) {
        // The frame is 16-bit integer, so each row of slice z at time point 0 is read as uint16_t.
        auto* line = reinterpret_cast<uint16_t*>(twk::frameLine(v->frame, y, z, 0));
        for (int x = 0; x < kCw; ++x) {
          const double hu = chestHu(x, y, z);
          // Stored value = HU + 1024. Noise is added only inside the body, so the outside stays
          // exactly 0. Lung becomes about 174, soft tissue about 1064, fat about 924. The clamp
          // keeps everything in 0..4095.
          line[x] = uint16_t(std::clamp(std::lround(hu + 1024 + (hu > -1024 ? noise(rng) : 0.0)), 0L, 4095L));
        }
      }
    v->spc = SPC{0.7, 0.7, 1.0};
    v->modality = MODALITY_CT;
    return v;
  }();
  return vol;
}

// DICE = 2|R∩T| / (|R| + |T|) over all 78.6 million voxels, with x varying fastest. The truth
// repeats chestHu's tests: lung and inside the body. Counts are 64-bit because the volume size
// overflows an int.
template <class Inside>
double chestDice(Inside inside) {
  int64_t a = 0, b = 0, both = 0;
  for (int z = 0; z < kCd; ++z)
    for (int y = 0; y < kCh; ++y)
      for (int x = 0; x < kCw; ++x) {
        const bool r = inside(x, y, z), t = chestLung(x, y, z) && ellipse(x, y, 255.5, 255.5, 240, 200);
        a += r;
        b += t;
        both += r && t;
      }
  // For example, 100 result voxels and 100 true voxels with 90 shared give 0.9. When both masks
  // are empty the result is 1 rather than a division by zero.
  return a + b ? 2.0 * double(both) / double(a + b) : 1.0;
}

void BM_LungsCt512x512x300(benchmark::State& state) {
  CVol* ct = chestCt();
  VA_SEGLUNG4D lung;  // the CT preset
  lung.biasFieldPrecision = 50;
  lung.smoothRadius = 8;
  lung.airThreshold = 1000;
  lung.correctFringes = 1;
  VA_SEGTRACHEA4D trachea;
  trachea.outputTracheaMask = 1;
  // The masks live outside the loop so that the last iteration's output is still there for the
  // DICE.
  FRAME *left = nullptr, *right = nullptr, *tube = nullptr;
  for (auto _ : state) {
    // Each iteration first releases the previous iteration's masks.
    PR_FrameDelete(&left);
    PR_FrameDelete(&right);
    PR_FrameDelete(&tube);
    if (!VA_SegmentLungsAndTrachea4D(ct, 0, &lung, &trachea, nullptr, nullptr, &left, &right, &tube, false))
      state.SkipWithError("segmentation failed");
  }
  // The DICE is computed only when both lungs came back, and it scores their union against the
  // true lungs.
  if (left && right)
    state.counters["dice"] =
        chestDice([&](int x, int y, int z) { return twk::roiBit(left, x, y, z, 0) || twk::roiBit(right, x, y, z, 0); });
  PR_FrameDelete(&left);
  PR_FrameDelete(&right);
  PR_FrameDelete(&tube);
}
// Three iterations, timed by wall clock.
BENCHMARK(BM_LungsCt512x512x300)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ItkLungPipeline512x512x300(benchmark::State& state) {
  using Input = itk::Image<unsigned short, 3>;
  using Mask = itk::Image<unsigned char, 3>;
  using Labels = itk::Image<unsigned int, 3>;
  CVol* ct = chestCt();
  // The ITK image wraps the CVol's buffer. The false flag leaves ownership with the frame. The
  // x-fastest indexing of the result below assumes the same contiguous layout.
  auto import = itk::ImportImageFilter<unsigned short, 3>::New();
  itk::ImportImageFilter<unsigned short, 3>::SizeType size;
  size[0] = kCw;
  size[1] = kCh;
  size[2] = kCd;
  itk::ImportImageFilter<unsigned short, 3>::RegionType region;
  region.SetSize(size);
  import->SetRegion(region);
  const double spacing[3] = {0.7, 0.7, 1.0};
  import->SetSpacing(spacing);
  import->SetImportPointer(reinterpret_cast<unsigned short*>(ct->frame->data), size_t(kCw) * kCh * kCd, false);
  // The smart pointer keeps the last closing output alive after its filter is released at the end
  // of each iteration.
  Mask::Pointer result;
  for (auto _ : state) {
    // The whole filter chain is built anew in every iteration, so each one runs from scratch
    // instead of reusing outputs that are already up to date.
    auto threshold = itk::BinaryThresholdImageFilter<Input, Mask>::New();
    threshold->SetInput(import->GetOutput());
    threshold->SetLowerThreshold(0);
    // The window 0..600 takes in outside air (0), lung (about 174) and trachea (about 24). Fat
    // (about 924) and tissue fall outside it.
    threshold->SetUpperThreshold(600);  // -424 HU: air and lung
    threshold->SetInsideValue(1);
    threshold->SetOutsideValue(0);
    auto components = itk::ConnectedComponentImageFilter<Mask, Labels>::New();
    components->SetInput(threshold->GetOutput());
    // Relabelling numbers the components by size, largest first.
    auto relabel = itk::RelabelComponentImageFilter<Labels, Labels>::New();
    relabel->SetInput(components->GetOutput());
    // Label 1 is the air around the body; 2 and 3 are the lungs.
    auto lungs = itk::BinaryThresholdImageFilter<Labels, Mask>::New();
    lungs->SetInput(relabel->GetOutput());
    // Labels 2..3 keep the two lung ellipsoids. The trachea, far smaller, ranks below them and is
    // dropped.
    lungs->SetLowerThreshold(2);
    lungs->SetUpperThreshold(3);
    lungs->SetInsideValue(1);
    lungs->SetOutsideValue(0);
    using Ball = itk::BinaryBallStructuringElement<unsigned char, 3>;
    Ball ball;
    // Radius 2 gives a 5 x 5 x 5 ball.
    ball.SetRadius(2);
    ball.CreateStructuringElement();
    auto closing = itk::BinaryMorphologicalClosingImageFilter<Mask, Mask, Ball>::New();
    closing->SetInput(lungs->GetOutput());
    closing->SetKernel(ball);
    // The foreground value must match the inside value 1 set on the lungs filter.
    closing->SetForegroundValue(1);
    // ITK pipelines are lazy: this one call runs threshold, labelling, relabelling and closing.
    closing->Update();
    result = closing->GetOutput();
  }
  const unsigned char* m = result->GetBufferPointer();
  // ITK buffers are stored x fastest, then y, then z.
  state.counters["dice"] = chestDice([&](int x, int y, int z) { return m[(size_t(z) * kCh + y) * kCw + x] != 0; });
}
BENCHMARK(BM_ItkLungPipeline512x512x300)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- abdominal CT, 100 slices of 512^2 at 0.4 x 0.4 x 3 mm (the same formula in numpy below) ---

constexpr int kAn = 512, kAd = 100;
// The centre of a 512-pixel grid: (0 + 511) / 2.
constexpr double kAc = 255.5;

// Returns are checked from the outside in. Outside the 230 x 175 ellipse is air. The next ring is
// fat. The ring after that is muscle at 45, except a band within 6 rows of the centre line at
// -100. The cavity holds a 700 HU vertebra and two fat blobs; the rest is 40.
double abdomenHu(int x, int y) {
  if (!ellipse(x, y, kAc, kAc, 230, 175)) return -1024;
  if (!ellipse(x, y, kAc, kAc, 211, 156)) return -100;                           // SAT, 15 mm
  if (!ellipse(x, y, kAc, kAc, 196, 141)) return std::abs(y - kAc) < 6 ? -100 : 45;  // muscle, streaks
  if (ellipse(x, y, kAc, kAc + 80, 18, 18)) return 700;                            // vertebra
  if (ellipse(x, y, kAc - 70, kAc - 20, 25, 20) || ellipse(x, y, kAc + 60, kAc + 10, 22, 26)) return -100;
  return 40;
}

// The numpy builds the same slice as abdomenHu, assigning in reverse order so that later writes
// win, as the early returns do in the C++. In the chain, stored 874..1014 is -150..-10 HU,
// 1015..1097 is -9..73 HU, and s > 500 is above -524 HU.
const char* kAbdomenNumpy =
    "def ell(x, y, cx, cy, a, b):\n    return ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 <= 1\n"
    "y, x = np.mgrid[0:512, 0:512].astype(float)\nc = 255.5\n"
    "hu = np.full((512, 512), 40.0)\n"
    "hu[ell(x, y, c - 70, c - 20, 25, 20) | ell(x, y, c + 60, c + 10, 22, 26)] = -100\n"
    "hu[ell(x, y, c, c + 80, 18, 18)] = 700\n"
    "wall = ~ell(x, y, c, c, 196, 141)\nhu[wall] = np.where(np.abs(y - c) < 6, -100, 45)[wall]\n"
    "hu[~ell(x, y, c, c, 211, 156)] = -100\nhu[~ell(x, y, c, c, 230, 175)] = -1024\n"
    "v = np.repeat((hu + 1024).astype(np.uint16)[None], 100, axis=0)\n"
    "cavity = ell(x, y, c, c, 196, 141)\n"
    "eight = np.ones((3, 3), bool)\n"
    "def chain(s):\n"
    "    body = ndi.binary_fill_holes(s > 500)\n"
    "    body = ndi.binary_dilation(body, iterations=4)\n"
    "    fat = body & (s >= 874) & (s <= 1014)\n"
    "    lab, n = ndi.label(fat, eight)\n"
    "    fat &= np.bincount(lab.ravel())[lab] >= 13\n"
    "    holes = ndi.binary_fill_holes(fat) & ~fat\n"
    "    lab, n = ndi.label(holes)\n"
    "    fat |= holes & (np.bincount(lab.ravel())[lab] <= 10)\n"
    "    depth = ndi.distance_transform_edt(np.pad(body, 1), sampling=0.4)[1:-1, 1:-1]\n"
    "    vat = fat & cavity\n"
    "    sat = fat & ~cavity & (depth <= 70)\n"
    "    lab, n = ndi.label(sat, eight)\n"
    "    seeds = np.unique(lab[sat & (depth <= 15)])\n"
    "    sat = np.isin(lab, seeds[seeds > 0])\n"
    "    rest = body & ~cavity & ~sat\n"
    "    muscle = rest & (s >= 1015) & (s <= 1097)\n"
    "    pieces = rest & fat\n"
    "    lab, n = ndi.label(pieces, eight)\n"
    "    inner = ndi.distance_transform_edt(pieces, sampling=0.4)\n"
    "    deepest = ndi.maximum(inner, lab, np.arange(1, n + 1)) if n else np.zeros(0)\n"
    "    imat = pieces & (np.concatenate([[0], 2 * deepest])[lab] <= 10)\n"
    "    return sat, vat, muscle, imat\n";

// The volume and the cavity mask are owned by smart pointers and share one static lifetime.
struct AbdomenData {
  std::unique_ptr<CVol> vol;
  FramePtr cavity;
};

// Built on first use, then shared by both abdominal benchmarks.
AbdomenData& abdomen() {
  static AbdomenData data = [] {
    AbdomenData d;
    d.vol = std::make_unique<CVol>();
    d.vol->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{kAn, kAn, kAd, 1}, false);
    d.cavity.reset(PR_FrameCreate(FRM_ROI, 1, DIM3D{kAn, kAn, kAd, 1}, true));
    // The slice is computed once and copied into all 100 slices, so every slice is the same.
    std::vector<uint16_t> slice(size_t(kAn) * kAn);
    for (int y = 0; y < kAn; ++y)
      for (int x = 0; x < kAn; ++x) slice[size_t(y) * kAn + x] = uint16_t(abdomenHu(x, y) + 1024);
    for (int z = 0; z < kAd; ++z)
      for (int y = 0; y < kAn; ++y) {
        // Each row copies 512 pixels of 2 bytes, 1024 bytes in all.
        std::memcpy(twk::frameLine(d.vol->frame, y, z, 0), &slice[size_t(y) * kAn], size_t(kAn) * 2);
        for (int x = 0; x < kAn; ++x)
          if (ellipse(x, y, kAc, kAc, 196, 141)) twk::setRoiBit(d.cavity.get(), x, y, z, 0, true);
      }
    d.vol->spc = SPC{0.4, 0.4, 3.0};  // the body (92 x 70 mm) within the body mask's 100 mm radius
    d.vol->modality = MODALITY_CT;
    return d;
  }();
  return data;
}

// Seconds Python needs for the timed statement after the setup (best of three).

// One slice's chain as the multi-slice command runs it.
bool sliceChain(const AbdomenData& d, const VA_CTFATMASKPARM& record, int z) {
  // The whole-fat step yields the fat, body and muscle-window masks, which feed the cavity, fat
  // and muscle step together with the cavity mask.
  FRAME *fat = nullptr, *body = nullptr, *muscleWindow = nullptr;
  if (!VA_CTsegmentAbdomenWholeFat(d.vol.get(), z, &record, &fat, &body, nullptr, &muscleWindow, nullptr, nullptr,
                                   false))
    return false;
  FRAME *sfat = nullptr, *vfat = nullptr, *muscle = nullptr, *mfat = nullptr;
  const bool ok = VA_SegmentAbdominalCavityFatAndMuscle(z, &record, &d.vol->spc, muscleWindow, body, fat,
                                                        d.cavity.get(), &sfat, &vfat, &muscle, &mfat, false);
  // All seven frames are released whether or not the second call succeeded.
  for (FRAME** f : {&fat, &body, &muscleWindow, &sfat, &vfat, &muscle, &mfat}) PR_FrameDelete(f);
  return ok;
}

// One iteration is all 100 slices in turn.
void BM_AbdominalChain100SlicesOneByOne(benchmark::State& state) {
  const AbdomenData& d = abdomen();
  const VA_CTFATMASKPARM record;
  for (auto _ : state)
    for (int z = 0; z < kAd; ++z)
      if (!sliceChain(d, record, z)) state.SkipWithError("chain failed");
  // The Python time is taken once, after the timed loop, so it adds nothing to the measured time.
  state.counters["py_s"] =
      twk::bench::pythonBestSeconds("import numpy as np\nfrom scipy import ndimage as ndi", kAbdomenNumpy, "[chain(v[z]) for z in range(100)]");
}
BENCHMARK(BM_AbdominalChain100SlicesOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AbdominalChain100SlicesAtOnce(benchmark::State& state) {
  const AbdomenData& d = abdomen();
  VA_CTFATMASKPARM record;
  record.superiorCropping = record.inferiorCropping = 0;  // the same work as slice by slice
  for (auto _ : state) {
    FRAME *fat = nullptr, *body = nullptr, *muscleWindow = nullptr;
    FRAME *sfat = nullptr, *vfat = nullptr, *muscle = nullptr, *mfat = nullptr;
    // Index -1 takes the whole volume. The || short-circuits, so a failed whole-fat step skips the
    // second call.
    if (!VA_CTsegmentAbdomenWholeFat(d.vol.get(), -1, &record, &fat, &body, nullptr, &muscleWindow, nullptr, nullptr,
                                     false) ||
        !VA_SegmentAbdominalCavityFatAndMuscle(-1, &record, &d.vol->spc, muscleWindow, body, fat, d.cavity.get(), &sfat,
                                               &vfat, &muscle, &mfat, false))
      state.SkipWithError("chain failed");
    for (FRAME** f : {&fat, &body, &muscleWindow, &sfat, &vfat, &muscle, &mfat}) PR_FrameDelete(f);
  }
}
BENCHMARK(BM_AbdominalChain100SlicesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- dynamic MR: 20 time points of 192 x 192 x 40, breathing ---

void BM_MrLungs4D20x192x192x40(benchmark::State& state) {
  constexpr int W = 192, H = 192, D = 40, T = 20;
  CVol mr;
  mr.frame = PR_FrameCreate(FRM_INT, 16, DIM3D{W, H, D, T}, false);
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0, 10);
  for (int t = 0; t < T; ++t) {
    // The lungs' z radius follows one sine period over the 20 time points: 16 at t = 5, 10 at t =
    // 15, 13 at t = 0 and t = 10.
    const double height = 13 + 3 * std::sin(2 * 3.141592653589793 * t / T);
    for (int z = 0; z < D; ++z)
      for (int y = 0; y < H; ++y) {
        auto* line = reinterpret_cast<uint16_t*>(twk::frameLine(mr.frame, y, z, t));
        for (int x = 0; x < W; ++x) {
          const double r = std::pow((y - 95.5) / 40.0, 2) + std::pow((z - 19.5) / height, 2);
          const bool lung = std::pow((x - 56.0) / 28.0, 2) + r <= 1 || std::pow((x - 136.0) / 28.0, 2) + r <= 1;
          // Outside the body is 0, lung is 30, other tissue 300.
          const double s = !ellipse(x, y, 95.5, 95.5, 88, 70) ? 0 : lung ? 30 : 300;
          // Taking the magnitude of two noisy channels keeps every value at or above 0. The
          // background becomes pure noise magnitude rather than 0.
          line[x] = uint16_t(std::lround(std::hypot(s + noise(rng), noise(rng))));
        }
      }
  }
  mr.spc = SPC{2.0, 2.0, 5.0};
  mr.modality = MODALITY_MR;
  VA_SEGLUNG4D lung;  // the MR 4D preset
  lung.nonuniformityCorrection = 1;
  lung.biasFieldPrecision = 50;
  lung.smoothRadius = 8;
  lung.airThreshold = 1000;
  lung.correctFringes = 1;
  VA_SEGTRACHEA4D trachea;
  // Only the segmentation call is summed, not the frame release.
  double seconds = 0;
  for (auto _ : state) {
    FRAME *body = nullptr, *left = nullptr, *right = nullptr;
    const auto start = std::chrono::steady_clock::now();
    if (!VA_SegmentLungsAndTrachea4D(&mr, -1, &lung, &trachea, nullptr, &body, &left, &right, nullptr, false))
      state.SkipWithError("segmentation failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (FRAME** f : {&body, &left, &right}) PR_FrameDelete(f);
  }
  // For example, 20 time points x 3 iterations in 6 s gives 10 time points a second.
  state.counters["tp_per_s"] = double(T) * double(state.iterations()) / seconds;
}
BENCHMARK(BM_MrLungs4D20x192x192x40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
