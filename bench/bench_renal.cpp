// The kidney segmentations: the curve clustering of a 40-point 128 x 128 x 32 series of a kidney
// phantom (three classes) against scikit-learn's KMeans on the same curves in the same run, and the
// arterial-phase segmentation of a 256 x 256 x 96 phantom, from a box around the kidney and by MIP
// AutoBound from a small seed.
//
// Counters: py_s, the seconds scikit-learn's KMeans (Lloyd, k-means++ seeding, one start, run to
// convergence) needs to cluster the same converted curves (best of three, Debian's own Python);
// input_MB, the series' size; peak_over_input, the growth of the process's peak resident memory
// while the clustering ran, in copies of the series; dice, the whole kidney's overlap with the
// phantom's labels (to show the timed run did the work).
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "TwkMem.h"
#include "renal/DynamicSegmentation.h"
#include "renal/KidneyArterial.h"
#include "renal/KidneyRecords.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {


// The tissue of a point (mm) of a kidney centred at c: 1 cortex, 2 medulla, 3 pelvis, 0 outside
// (the geometry of the tests' phantom: semi-axes 28, 22, 50 mm, a 6 mm cortex, three cortical
// columns, the pelvis towards the midline).
int tissue(double x, double y, double z, const double c[3]) {
  // Offsets from the kidney centre in mm.
  const double u = x - c[0], v = y - c[1], w = z - c[2];
  // Outside the outer ellipsoid: not kidney.
  if ((u / 28) * (u / 28) + (v / 22) * (v / 22) + (w / 50) * (w / 50) > 1) return 0;
  // The inner ellipsoid's semi-axes are 6 mm shorter on every axis, which leaves the cortex shell.
  const bool inner = (u / 22) * (u / 22) + (v / 16) * (v / 16) + (w / 44) * (w / 44) <= 1;
  // The pelvis ellipsoid is centred 6 mm along +x from the kidney centre, with semi-axes 10, 8 and
  // 20 mm.
  const bool pelvis = ((u - 6) / 10) * ((u - 6) / 10) + (v / 8) * (v / 8) + (w / 20) * (w / 20) <= 1;
  bool column = false;
  // Columns are 6 mm thick slabs centred at w = -22, 0 and 22 mm.
  for (int k = -1; k <= 1; ++k) column = column || std::fabs(w - 22 * k) < 3;
  // Pelvis is tested before columns, so it wins where they cross; column voxels elsewhere inside
  // fall through to cortex. Example: (-15, 0, 0) is inner, outside the pelvis (2.1^2 > 1) and in
  // the w = 0 column, so 1; (-15, 0, 10) misses every column, so 2.
  if (inner && pelvis) return 3;
  if (inner && !column) return 2;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Curve clustering against scikit-learn.

constexpr int kW = 128, kH = 128, kD = 32, kT = 40;
// Voxel spacing in mm; the Python text above repeats these values and must change with them.
constexpr double kSx = 1.5, kSy = 1.5, kSz = 3.0;

// The series, the same formula on both sides: gamma-variate curves of the three tissues over 100,
// a static body of 90 and hash noise of +-10 (index i of the voxel in t, z, y, x order).
const char* const kSeriesPython = R"(
W, H, D, T = 128, 128, 32, 40
sx, sy, sz = 1.5, 1.5, 3.0
c = (0.3 * W * sx, 0.5 * H * sy, 0.5 * D * sz)
z, y, x = np.meshgrid((np.arange(D) + 0.5) * sz, (np.arange(H) + 0.5) * sy, (np.arange(W) + 0.5) * sx, indexing='ij')
u, v, w = x - c[0], y - c[1], z - c[2]
kidney = (u / 28) ** 2 + (v / 22) ** 2 + (w / 50) ** 2 <= 1
inner = (u / 22) ** 2 + (v / 16) ** 2 + (w / 44) ** 2 <= 1
pelvis = ((u - 6) / 10) ** 2 + (v / 8) ** 2 + (w / 20) ** 2 <= 1
column = (np.abs(w - 22 * -1) < 3) | (np.abs(w) < 3) | (np.abs(w - 22) < 3)
label = np.where(kidney, 1, 0)
label[kidney & inner & ~column] = 2
label[kidney & inner & pelvis] = 3
body = ((x - W * sx / 2) / (W * sx * 0.47)) ** 2 + ((y - H * sy / 2) / (H * sy * 0.47)) ** 2 <= 1
times = np.arange(T) * 5.0
def curve(arrival, shape, scale, amplitude):
    s = np.clip(times - arrival, 0, None)
    g = np.where(s > 0, s ** (shape - 1) * np.exp(-s / scale), 0.0)
    return 100 + amplitude * g / g.max()
curves = np.stack([np.full(T, 90.0), curve(10, 3, 4, 200), curve(15, 4, 12, 150), curve(40, 5, 25, 150)])
level = curves[label][..., :]                   # D, H, W, T
level = np.where(body[..., None] | (label[..., None] > 0), level, 0.0)
i = np.arange(T * D * H * W, dtype=np.uint64).reshape(T, D, H, W)
noise = (((i * np.uint64(2654435761)) >> np.uint64(20)) & np.uint64(0xFFF)).astype(np.float64) / 4095.0 * 20.0 - 10.0
series = np.clip(np.rint(np.moveaxis(level, 3, 0) + noise), 0, 65535).astype(np.uint16)
roi = label > 0
X = series[:, roi].T.astype(np.float64)
b = X[:, :1]
X = (X - b) / b
)";

// Zero for s <= 0, so a curve stays at its baseline until its arrival time.
double gammaShape(double s, double shape, double scale) { return s > 0 ? std::pow(s, shape - 1) * std::exp(-s / scale) : 0.0; }

// Scales by the largest sampled value, as g / g.max() does in the Python text, so the top sample
// is exactly 100 + amplitude. Example: arrival 10, shape 3, scale 4 gives 7.16 at 15 s and 8.21 at
// 20 s, so the sample at 20 s becomes 300.
std::vector<double> tissueCurve(double arrival, double shape, double scale, double amplitude) {
  std::vector<double> g(kT);
  double top = 0;
  // Stores each sample and updates the running maximum in one pass.
  for (int t = 0; t < kT; ++t) top = std::max(top, g[size_t(t)] = gammaShape(5.0 * t - arrival, shape, scale));
  for (int t = 0; t < kT; ++t) g[size_t(t)] = 100 + amplitude * g[size_t(t)] / top;
  return g;
}

// Builds the same series as the Python text, voxel for voxel, so both clusterings see identical
// curves.
void makeSeries(FramePtr* series, FramePtr* roi) {
  const double c[3] = {0.3 * kW * kSx, 0.5 * kH * kSy, 0.5 * kD * kSz};
  // Indexed by tissue label: 0 is the static body, then cortex, medulla and pelvis.
  const std::vector<double> curves[4] = {std::vector<double>(kT, 90.0), tissueCurve(10, 3, 4, 200),
                                         tissueCurve(15, 4, 12, 150), tissueCurve(40, 5, 25, 150)};
  series->reset(PR_FrameCreate(FRM_INT, 16, DIM3D{kW, kH, kD, kT}, true));
  roi->reset(VA_VolCreateUniform(FRM_ROI, DIM3D{kW, kH, kD, 1}, 0.0));
  // v is indexed with i below, so the data is taken as x fastest, then y, z and time.
  auto* v = reinterpret_cast<uint16_t*>((*series)->data);
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double px = (x + 0.5) * kSx, py = (y + 0.5) * kSy, pz = (z + 0.5) * kSz;
        const int label = tissue(px, py, pz, c);
        const double bx = (px - kW * kSx / 2) / (kW * kSx * 0.47), by = (py - kH * kSy / 2) / (kH * kSy * 0.47);
        // The body is an ellipse in x and y, with radii 0.47 of the field, in every slice; kidney
        // voxels count as inside even beyond it.
        const bool inside = label > 0 || bx * bx + by * by <= 1;
        // The ROI holds kidney voxels only, so only their curves are clustered.
        if (label > 0) twk::setRoiBit(roi->get(), x, y, z, 0, true);
        for (int t = 0; t < kT; ++t) {
          const uint64_t i = ((uint64_t(t) * kD + z) * kH + y) * kW + x;
          // 12 bits of the hashed index mapped onto [-10, 10]; the same formula is in the Python
          // text, so the noise matches without a shared random generator.
          const double noise = double((i * 2654435761ull) >> 20 & 0xFFF) / 4095.0 * 20.0 - 10.0;
          const double value = std::rint((inside ? curves[label][size_t(t)] : 0.0) + noise);
          // Outside voxels are 0 plus noise, so negative values are clamped to 0, as np.clip does
          // in Python.
          v[i] = uint16_t(std::clamp(value, 0.0, 65535.0));
        }
      }
}

// Returns the best of three KMeans fits with seeds 0, 1 and 2, or -1 when no number comes back:
// the script could not be written, or Python or scikit-learn failed.
double sklearnSeconds() {
  const std::string path = "/tmp/bench_renal_kmeans.py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fprintf(f,
                 "import time\nimport numpy as np\nfrom sklearn.cluster import KMeans\n%s\nbest = 1e9\n"
                 "for r in range(3):\n    t = time.perf_counter()\n"
                 "    KMeans(n_clusters=3, init='k-means++', n_init=1, max_iter=1000, tol=0.0, algorithm='lloyd', "
                 "random_state=r).fit(X)\n    best = min(best, time.perf_counter() - t)\nprint(best)\n",
                 kSeriesPython);
    std::fclose(f);
  }
  // One BLAS thread keeps the Python timing single-threaded.
  FILE* p = ::popen(("OPENBLAS_NUM_THREADS=1 /usr/bin/python3 " + path).c_str(), "r");
  double seconds = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    ::pclose(p);
  }
  std::remove(path.c_str());
  return seconds;
}

void BM_CurveClustering128x128x32x40(benchmark::State& state) {
  // Read before makeSeries, so the growth also counts the series and ROI themselves.
  const double before = twk::bench::peakMegabytes();
  FramePtr series, roi;
  makeSeries(&series, &roi);
  const SPC spc{kSx, kSy, kSz};
  std::vector<DYNCRD> dyn(kT);
  for (int t = 0; t < kT; ++t) dyn[size_t(t)].time = 5.0 * t;
  VA_SEGMENTDYN record;
  record.level = 3;
  record.noiseLevel = record.magnitudeThreshold = record.relativeThreshold = 0;  // every kidney voxel
  int count = 0;
  for (auto _ : state) {
    FRAME* labels = VA_VolSegmentDynamic(&record, series.get(), &spc, roi.get(), dyn.data(), &count, false);
    benchmark::DoNotOptimize(labels);
    PR_FrameDelete(&labels);
  }
  // 128 x 128 x 32 x 40 samples of 2 bytes: 41,943,040 bytes, exactly 40 MB.
  const double input = double(kW) * kH * kD * kT * 2 / (1024.0 * 1024.0);
  state.counters["input_MB"] = input;
  state.counters["peak_over_input"] = (twk::bench::peakMegabytes() - before) / input;
  // Runs after the memory counter is read, and outside the timed loop.
  state.counters["py_s"] = sklearnSeconds();
}
BENCHMARK(BM_CurveClustering128x128x32x40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---------------------------------------------------------------------------------------------
// Arterial-phase segmentation.

constexpr int kAW = 256, kAH = 256, kAD = 96;
// Isotropic 1.5 mm voxels.
constexpr double kAS = 1.5;

struct ArterialPhantom {
  FramePtr volume, truth;
  double centre[3];  // voxels
};

// Built once and shared by both arterial benchmarks, so neither pays for making it.
const ArterialPhantom& arterialPhantom() {
  static ArterialPhantom p = [] {
    ArterialPhantom a;
    const double c[3] = {0.3 * kAW * kAS, 0.5 * kAH * kAS, 0.5 * kAD * kAS};
    // Converts mm to a voxel index, since voxel x has its centre at (x + 0.5) * kAS: 0.3 * 256 *
    // 1.5 = 115.2 mm gives 76.3.
    for (int k = 0; k < 3; ++k) a.centre[k] = c[k] / kAS - 0.5;
    a.volume.reset(PR_FrameCreate(FRM_INT, 16, DIM3D{kAW, kAH, kAD, 1}, true));
    a.truth.reset(VA_VolCreateUniform(FRM_ROI, DIM3D{kAW, kAH, kAD, 1}, 0.0));
    std::mt19937 rng(41);
    std::normal_distribution<double> noise(0.0, 10.0);
    // Indexed by label: cortex 300, medulla 100, pelvis 60; label 0 takes the aorta and body
    // branches below instead.
    const double values[4] = {90, 300, 100, 60};
    auto* v = reinterpret_cast<uint16_t*>(a.volume->data);
    for (int z = 0; z < kAD; ++z)
      for (int y = 0; y < kAH; ++y)
        for (int x = 0; x < kAW; ++x) {
          const double px = (x + 0.5) * kAS, py = (y + 0.5) * kAS, pz = (z + 0.5) * kAS;
          const int label = tissue(px, py, pz, c);
          const double bx = (px - kAW * kAS / 2) / (kAW * kAS * 0.47), by = (py - kAH * kAS / 2) / (kAH * kAS * 0.47);
          // The aorta is a 10 mm radius tube along z, centred in x and at 35% of the field in y.
          const double ax = px - kAW * kAS / 2, ay = py - kAH * kAS * 0.35;
          double s = 0;
          if (label > 0) s = values[label];
          else if (ax * ax + ay * ay <= 100) s = 400;  // the aorta
          else if (bx * bx + by * by <= 1) s = 90;
          if (label > 0) twk::setRoiBit(a.truth.get(), x, y, z, 0, true);
          // Noise on both components gives a magnitude that is never negative, and
          // Rayleigh-distributed in the empty background.
          const double value = std::hypot(s + noise(rng), noise(rng));  // Rician
          v[(int64_t(z) * kAH + y) * kAW + x] = uint16_t(std::lround(value));
        }
    return a;
  }();
  return p;
}

// 2 |A and B| / (|A| + |B|), with 0 when both are empty; 900 shared voxels out of 1000 and 1000
// gives 0.9. The loops use a's size for both frames.
double dice(const FRAME* a, const FRAME* b) {
  int64_t both = 0, na = 0, nb = 0;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x) {
        const bool p = twk::roiBit(a, x, y, z, 0), q = twk::roiBit(b, x, y, z, 0);
        both += p && q, na += p, nb += q;
      }
  return na + nb ? 2.0 * double(both) / double(na + nb) : 0.0;
}

void arterial(benchmark::State& state, bool autoBound) {
  const ArterialPhantom& p = arterialPhantom();
  const double* c = p.centre;
  VA_KIDNEYSEGFAP record;
  VA_SetDefault_SegmentKidneyFAP(&record);
  const SPC spc{kAS, kAS, kAS};
  // Boxes in voxels around the centre. The full box, +-22, +-18 and +-38 voxels (33, 27, 57 mm),
  // covers the kidney's 28, 22 and 50 mm semi-axes. The AutoBound seed is a small box 36 to 42 mm
  // from the centre along z, inside the kidney.
  const DRECT3D start = autoBound ? DRECT3D{c[0] - 3, c[1] - 3, c[2] + 24, c[0] + 3, c[1] + 3, c[2] + 28}
                                  : DRECT3D{c[0] - 22, c[1] - 18, c[2] - 38, c[0] + 22, c[1] + 18, c[2] + 38};
  double overlap = 0;
  for (auto _ : state) {
    // Reset from start each time, so every run begins with the same box whatever the call leaves
    // in it.
    DRECT3D box = start;
    FRAME *whole = nullptr, *cortex = nullptr, *medulla = nullptr, *system = nullptr;
    if (!VA_SegmentKidneyFromArterialPhase(&record, p.volume.get(), &spc, 0, autoBound, &box, &whole, &cortex, &medulla,
                                           &system, false)) {
      state.SkipWithError("the segmentation failed");
      break;
    }
    // The overlap is kept out of the timing.
    state.PauseTiming();
    overlap = dice(whole, p.truth.get());
    state.ResumeTiming();
    // All four outputs are freed each iteration so repeated runs do not pile up frames.
    PR_FrameDelete(&whole), PR_FrameDelete(&cortex), PR_FrameDelete(&medulla), PR_FrameDelete(&system);
  }
  state.counters["dice"] = overlap;
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
}

void BM_ArterialKidneyBox256x256x96(benchmark::State& state) { arterial(state, false); }
void BM_ArterialKidneyAutoBound256x256x96(benchmark::State& state) { arterial(state, true); }
BENCHMARK(BM_ArterialKidneyBox256x256x96)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArterialKidneyAutoBound256x256x96)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
