// The sulci print, the distance map and the chambers of a 256^3 brain-like mask against ITK in the
// same run: VA_SulciBasePrint and VA_RoiDist against itk::SignedMaurerDistanceMapImageFilter on the
// same mask, VA_DetectLargestRoiChambers against ITK's BinaryErodeImageFilter (a ball of the same
// half width) followed by ConnectedComponentImageFilter. Each of ours reports its peak resident
// memory beyond what the process held before the call ("peak_MB"), beside the size of four copies
// of the mask as 32-bit integers ("limit_MB").
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkImage.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TwkMem.h"
#include "roi/RoiChambers.h"
#include "roi/RoiDistance.h"
#include "roi/SulciPrints.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr int kN = 256;
using Mask = itk::Image<uint8_t, 3>;

// A folded brain: an ellipsoid (radii 100, 115, 90 voxels) whose surface is cut by grooves
// 3 voxels wide and up to 20 voxels deep along a grid of latitudes and longitudes, 1 mm voxels.
const std::vector<uint8_t>& brain() {
  static std::vector<uint8_t> v = [] {
    std::vector<uint8_t> out(size_t(kN) * kN * kN, 0);
    for (int z = 0; z < kN; ++z)
      for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
          const double px = (x - 127.5) / 100, py = (y - 127.5) / 115, pz = (z - 127.5) / 90;
          const double r = std::sqrt(px * px + py * py + pz * pz);
          if (r > 1.0) continue;
          const double lon = std::atan2(py, px), lat = std::asin(std::clamp(pz / std::max(r, 1e-9), -1.0, 1.0));
          const double depth = (1.0 - r) * 100;  // voxels below the surface, roughly
          const double groove = std::min(std::fabs(std::remainder(lon, 0.3)) * 100 * r,
                                         std::fabs(std::remainder(lat, 0.35)) * 100 * r);
          const double groovDepth = 8 + 12 * std::fabs(std::sin(3 * lon + 2 * lat));
          if (groove < 1.5 && depth < groovDepth) continue;
          out[(size_t(z) * kN + y) * kN + x] = 1;
        }
    return out;
  }();
  return v;
}

FRAME* brainRoi() { return VA_CreateVol(brain().data(), 1, kN, kN, kN, 1); }

Mask::Pointer brainImage() {
  auto image = Mask::New();
  Mask::RegionType region;
  region.SetSize({kN, kN, kN});
  image->SetRegions(region);
  image->Allocate();
  std::memcpy(image->GetBufferPointer(), brain().data(), brain().size());
  return image;
}

long statusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long value = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) value = std::atol(line + std::strlen(key));
  std::fclose(f);
  return value;
}

// Peak resident memory of a call beyond the resident memory before it (the kernel's high-water mark
// is reset first), in MB.
template <class Fn>
double peakMB(Fn&& fn) {
  twk::bench::resetResidentPeak();
  const long before = statusKb("VmRSS:");
  fn();
  return double(statusKb("VmHWM:") - before) / 1024.0;
}

const double kLimitMB = 4.0 * 4.0 * kN * kN * kN / (1 << 20);

void BM_SulciBasePrint256(benchmark::State& state) {
  FramePtr mask(brainRoi());
  const SPC spc{1, 1, 1};
  const VA_SULCIBASEPRINT parms;
  double peak = 0, sulcal = 0;
  for (auto _ : state) {
    FRAME *print = nullptr, *ancestors = nullptr;
    peak = peakMB([&] { VA_SulciBasePrint(&parms, mask.get(), &spc, &print, &ancestors, false); });
    if (!print) state.SkipWithError("no print");
    sulcal = 0;
    if (print)
      for (size_t i = 0; i < size_t(kN) * kN * kN; ++i) sulcal += reinterpret_cast<const uint32_t*>(print->data)[i] != 0;
    PR_FrameDelete(&print);
    PR_FrameDelete(&ancestors);
  }
  state.counters["peak_MB"] = peak;
  state.counters["limit_MB"] = kLimitMB;
  state.counters["sulcal_voxels"] = sulcal;
}
BENCHMARK(BM_SulciBasePrint256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ItkMaurerDistance256(benchmark::State& state) {
  Mask::Pointer image = brainImage();
  for (auto _ : state) {
    using Maurer = itk::SignedMaurerDistanceMapImageFilter<Mask, itk::Image<float, 3>>;
    auto maurer = Maurer::New();
    maurer->SetInput(image);
    maurer->SetBackgroundValue(0);
    maurer->SetInsideIsPositive(true);
    maurer->SetUseImageSpacing(true);
    maurer->Update();
    benchmark::DoNotOptimize(maurer->GetOutput()->GetBufferPointer());
  }
}
BENCHMARK(BM_ItkMaurerDistance256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RoiDist256(benchmark::State& state) {
  FramePtr mask(brainRoi());
  const SPC spc{1, 1, 1};
  double peak = 0;
  for (auto _ : state) {
    FRAME* map = nullptr;
    peak = peakMB([&] { map = VA_RoiDist(mask.get(), &spc, 0, 100, 100.0, false); });
    if (!map) state.SkipWithError("no map");
    PR_FrameDelete(&map);
  }
  state.counters["peak_MB"] = peak;
  state.counters["limit_MB"] = kLimitMB;
}
BENCHMARK(BM_RoiDist256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_DetectLargestRoiChambers256(benchmark::State& state) {
  FramePtr mask(brainRoi());
  const SPC spc{1, 1, 1};
  VA_CHAMBERDETECT record;
  record.width = 7.0;
  double peak = 0;
  int count = 0;
  for (auto _ : state) {
    FRAME** chambers = nullptr;
    peak = peakMB([&] { chambers = VA_DetectLargestRoiChambers(&record, mask.get(), &spc, 3, &count, false); });
    if (count < 0) state.SkipWithError("failed");
    PR_FrameArrDelete(&chambers, std::max(count, 0));
  }
  state.counters["peak_MB"] = peak;
  state.counters["limit_MB"] = kLimitMB;
  state.counters["chambers"] = count;
}
BENCHMARK(BM_DetectLargestRoiChambers256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ItkErodeAndComponents256(benchmark::State& state) {
  Mask::Pointer image = brainImage();
  for (auto _ : state) {
    using Ball = itk::BinaryBallStructuringElement<uint8_t, 3>;
    Ball ball;
    ball.SetRadius(3);  // half of the 7 mm width on 1 mm voxels
    ball.CreateStructuringElement();
    auto erode = itk::BinaryErodeImageFilter<Mask, Mask, Ball>::New();
    erode->SetInput(image);
    erode->SetKernel(ball);
    erode->SetForegroundValue(1);
    erode->SetBoundaryToForeground(true);
    auto components = itk::ConnectedComponentImageFilter<Mask, itk::Image<uint32_t, 3>>::New();
    components->SetInput(erode->GetOutput());
    components->FullyConnectedOn();
    components->Update();
    benchmark::DoNotOptimize(components->GetObjectCount());
  }
}
BENCHMARK(BM_ItkErodeAndComponents256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
