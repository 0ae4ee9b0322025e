// Breast MR segmentation:
//   the whole breast of a 512 x 512 x 160 breast phantom (noise, EdgeWave of the air, inversion,
//   largest 6-connected component, as "Whole Breast Segmentation" runs it) against scipy doing the
//   usual pipeline on the same volume in the same run (threshold, label, largest component,
//   binary_fill_holes; aim: 3 times faster);
//   MapFit of the breasts from a chest-wall contour over 160 sagittal slices against the contour
//   carried alone by the multi-agent evolution over the same slices (aim: within 1.5 times);
//   the FGT batch's work per case (BiCal of the pre-contrast volume, the FGT/fat split and its
//   statistics) over 10 phantom cases of 160 x 96 x 40.
// scipy runs in /usr/bin/python3 and times only its own operation (manual time).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "TwkMem.h"
#include "Vol.h"
#include "filters/Filters.h"
#include "roi/EdgeWaveRegions.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "trace/BreastMR.h"
#include "trace/MapFit.h"
#include "volume/Frame.h"

namespace {

// Two half-ellipsoid breasts of fat (300) with FGT blobs (150) in front of a chest wall (200)
// from row wall on; air |N(0, 5)|; 0.8 x 0.8 x 2 mm. Low x is the patient's right.
CVol* breastPhantom(int w, int h, int d, unsigned seed) {
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{w, h, d, 1}, true);
  vol->spc = SPC{0.8, 0.8, 2.0};
  auto* v = reinterpret_cast<uint16_t*>(vol->frame->data);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 5);
  const int wall = h * 7 / 12;
  const double ax = w / 5.3, ay = wall * 0.7, az = d * 0.38;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double s = y >= wall ? 200 : 0;
        for (double xc : {w / 4.0, w * 3 / 4.0}) {
          const double r = std::pow((x + 0.5 - xc) / ax, 2) + std::pow((wall - y - 0.5) / ay, 2) +
                           std::pow((z + 0.5 - d / 2.0) / az, 2);
          if (y < wall && r <= 1) s = std::fmod(x * 0.37 + y * 0.21 + z * 0.5, 7.0) < 1.2 ? 150 : 300;
        }
        const double f = 1 + 0.2 * (x - w / 2.0) / (w / 2.0);
        v[(size_t(z) * h + y) * w + x] = uint16_t(std::lround(std::fabs(s * f + noise(rng))));
      }
  return vol;
}

double pythonSeconds(const std::string& script) {
  const std::string path = "/tmp/bench_breast_" + std::to_string(::getpid()) + ".py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  FILE* pipe = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
  if (!pipe) return -1;
  double seconds = -1;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
  ::pclose(pipe);
  std::remove(path.c_str());
  return seconds;
}

void BM_WholeBreast512(benchmark::State& state) {
  CVol* vol = breastPhantom(512, 512, 160, 3);
  for (auto _ : state) {
    double noise = 0;
    VA_VolMeasureNoise(vol, VA_NOISE_DIFFERENCE_2D, 0, &noise, false, false);
    VA_EW ew;
    ew.siLow = 0, ew.siHigh = 3 * noise, ew.siUnits = 0, ew.textureSimilarity = 0, ew.distanceUnits = 1;
    ew.peel = 3, ew.grow = 6, ew.connectedComponents = 0, ew.thinEdge = 0, ew.gaussianDownscale = 0;
    FramePtr air(VA_VolEdgeWave(vol, &ew, nullptr, 0, false, 0, false));
    if (!air || !VA_RoiInvert(air.get(), false)) state.SkipWithError("EdgeWave failed");
    FramePtr breast(VA_RoiExtractMaxCC(air.get(), 0, 6, false, false));
    benchmark::DoNotOptimize(breast.get());
  }
  delete vol;
}
BENCHMARK(BM_WholeBreast512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WholeBreast512Scipy(benchmark::State& state) {
  // The same phantom in numpy (the breasts' interior pattern does not matter to this pipeline).
  const std::string script = R"(
import time, numpy as np
from scipy import ndimage
w, h, d = 512, 512, 160
wall = h * 7 // 12
z, y, x = np.ogrid[:d, :h, :w]
v = np.where(y >= wall, 200.0, 0.0) * np.ones((d, h, w))
for xc in (w / 4.0, w * 3 / 4.0):
    r = ((x + 0.5 - xc) / (w / 5.3)) ** 2 + ((wall - y - 0.5) / (wall * 0.7)) ** 2 + ((z + 0.5 - d / 2.0) / (d * 0.38)) ** 2
    v[(r <= 1) & (y < wall)] = 300
v = np.abs(v + np.random.default_rng(3).normal(0, 5, v.shape)).astype(np.uint16)
t0 = time.perf_counter()
body = v > 15
labels, n = ndimage.label(body)
sizes = np.bincount(labels.ravel()); sizes[0] = 0
largest = labels == sizes.argmax()
filled = ndimage.binary_fill_holes(largest)
print(time.perf_counter() - t0)
)";
  for (auto _ : state) {
    const double s = pythonSeconds(script);
    if (s < 0) state.SkipWithError("python3 with scipy failed");
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_WholeBreast512Scipy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// The chest-wall contour of the middle sagittal slice, one point per row.
std::vector<DPOINT3D> wallContour(const CVol* vol) {
  std::vector<DPOINT3D> c;
  const int wall = vol->H() * 7 / 12;
  for (int z = 0; z < vol->D(); ++z) c.push_back(DPOINT3D{vol->W() / 2 + 0.5, double(wall), z + 0.5});
  return c;
}

void BM_MapFitBreast160(benchmark::State& state) {
  CVol* vol = breastPhantom(160, 256, 80, 5);
  const std::vector<DPOINT3D> seed = wallContour(vol);
  VA_WHOLEBREASTMAPFIT record;
  record.edgeRadius = 3, record.evolutionStep = 10, record.smoothness = 5;
  for (auto _ : state) {
    FRAME *lb = nullptr, *rb = nullptr, *lt = nullptr, *rt = nullptr;
    if (!VA_BreastSegmentationMapFit(record, vol, seed.data(), int(seed.size()), &lb, &rb, &lt, &rt, false))
      state.SkipWithError("MapFit failed");
    for (FRAME* f : {lb, rb, lt, rt}) PR_FrameDelete(&f);
  }
  delete vol;
}
BENCHMARK(BM_MapFitBreast160)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ContourCarried160(benchmark::State& state) {
  CVol* vol = breastPhantom(160, 256, 80, 5);
  // The sagittal frame the breast MapFit carries the contour through (y, z, x).
  const DIM3D& d = vol->frame->dim;
  FramePtr sagittal(PR_FrameCreate(FRM_INT, 16, DIM3D{d.h, d.d, d.w, 1}, false));
  auto* out = reinterpret_cast<uint16_t*>(sagittal->data);
  const auto* in = reinterpret_cast<const uint16_t*>(vol->frame->data);
  for (int x = 0; x < d.w; ++x)
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y) out[(size_t(x) * d.d + z) * d.h + y] = in[(size_t(z) * d.h + y) * d.w + x];
  std::vector<DPOINT3D> contour;
  for (const DPOINT3D& p : wallContour(vol)) contour.push_back(DPOINT3D{p.y, p.z, p.x});
  VA_MAPFITAGPARM parms;
  parms.edgeRadius = 3, parms.evolutionStep = 3, parms.smoothness = 5;
  for (auto _ : state) {
    int* counts = nullptr;
    DPOINT3D** carried = VA_MorphContourMultiAgent(&parms, sagittal.get(), nullptr, 0, 0, d.w - 1, contour.data(),
                                                   int(contour.size()), &counts, false);
    if (!carried) state.SkipWithError("carry failed");
    VA_FreeMorphContours(&carried, &counts, d.w);
  }
  delete vol;
}
BENCHMARK(BM_ContourCarried160)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FgtCasePer10(benchmark::State& state) {
  std::vector<CVol*> cases;
  for (unsigned k = 0; k < 10; ++k) cases.push_back(breastPhantom(160, 96, 40, 10 + k));
  const VA_BREASTFGTBATCH record = VA_BreastFgtBatchDefaults(false);
  std::vector<FramePtr> breasts;
  for (CVol* vol : cases) breasts.emplace_back(VA_VolThreshold(vol->frame, 0, 240, 1e9, false));
  for (auto _ : state) {
    for (size_t k = 0; k < cases.size(); ++k) {
      FramePtr corrected(VA_VolBicalZF(&record.bical, cases[k]->frame, cases[k]->Spc(), 0, false));
      const FRAME* rois[1] = {breasts[k].get()};
      FRAME *fgt = nullptr, *fat = nullptr;
      CString report;
      if (!VA_ProcessBreastFGT(L"case", &record, cases[k], rois, 1, nullptr, 0, &fgt, &fat, &report, false))
        state.SkipWithError("FGT failed");
      PR_FrameDelete(&fgt);
      PR_FrameDelete(&fat);
    }
  }
  state.counters["per_case_ms"] = benchmark::Counter(double(state.iterations()) * 10,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (CVol* vol : cases) delete vol;
}
BENCHMARK(BM_FgtCasePer10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
