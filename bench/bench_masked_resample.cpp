// Resampling of volumes with undefined voxels against the same volume without them and against
// ITK's ResampleImageFilter, in alternating rounds of one process on the same cores: a real volume
// of 256^3 (0.9 x 0.9 x 1.4 mm) and one of 512 x 512 x 300 (0.7 x 0.7 x 1.0 mm), each whole, with
// 48 % void (NaN outside the inscribed ellipsoid, as a brain mask leaves a head) and with 1 %
// scattered NaN.
//
// The rows' resamplings (BM_MaskedResample, op): 0 "Make Isotropic" (onto the finest spacing, the
// rotation's grid at angles 0), 1 "Change resolution" (1.2 mm, no Gaussian), 2 a free rotation by
// (10, -8, 25) degrees keeping the grid, 3 the Gaussian downscale (2 mm with the downscale's
// Gaussian), all linear. The peer is ITK's ResampleImageFilter with its linear interpolator on the
// same image, matrix and grid (op 3: DiscreteGaussianImageFilter first, with the same variances):
// what a user of ITK writes, which reads the undefined voxels as numbers. Also the flow reslice of
// the 256^3 volume through a smooth field (BM_MaskedFlowReslice) and the feature response map of a
// 192^3 volume (BM_MaskedFeatureMap), each against its run on the volume without undefined voxels.
//
// Printed per case, per mask (none, void48, nan1): the median processor time of its rounds (all
// threads; *_cpu_s) and its peak resident memory above what was resident when the call began
// (*_MB; the kernel's high-water mark is reset before each call), the ratios to the volume without
// undefined voxels (x_unmasked_*) and to ITK on the same volume (x_itk_*), the extra memory in
// source frames (extra_frames), and load, the machine's 1-minute load average. Aim: masked within
// 1.3 times of unmasked and of ITK, memory within one extra frame; the flow reslice and the
// feature map within 1.2 times of their unmasked runs.
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <itkDiscreteGaussianImageFilter.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TwkMem.h"
#include "filters/Features.h"
#include "geometry/Geometry.h"
#include "geometry/ItkGeometry.h"
#include "itk/ItkImageViews.h"
#include "registration/Reslice.h"
#include "volume/Frame.h"

namespace {

using Image = itk::Image<double, 3>;

constexpr int kRounds = 3;
// The flow reslice and the feature map take seconds: more rounds, for a steadier median.
constexpr int kShortRounds = 7;

double processorSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Processor seconds and peak megabytes above the start of one call; the call's result is freed
// outside the measure by the callable's return value (a function that frees it).
struct Measure {
  double cpu = 0, megabytes = 0;
};
Measure measured(const std::function<std::function<void()>()>& run) {
  twk::bench::resetResidentPeak();
  const double start = twk::bench::residentMegabytes();
  const double c0 = processorSeconds();
  std::function<void()> release = run();
  Measure m{processorSeconds() - c0, twk::bench::residentPeakMegabytes() - start};
  release();
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// A smooth head-like real volume, the same values in every run.
FRAME* realVolume(const DIM3D& dims) {
  FRAME* f = PR_FrameCreate(FRM_REAL, 64, dims, false);
  double* v = reinterpret_cast<double*>(f->data);
  tbb::parallel_for(0, dims.d, [&](int z) {
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x)
        v[(int64_t(z) * dims.h + y) * dims.w + x] =
            1000 + 400 * std::sin(0.05 * x) * std::cos(0.07 * y) + 3.0 * z + 20 * std::sin(0.9 * x + 0.7 * y + 1.3 * z);
  });
  return f;
}

enum Mask { kNone = 0, kVoid48 = 1, kNan1 = 2 };
const char* const kMaskNames[] = {"none", "void48", "nan1"};

// The volume with its undefined voxels: NaN outside the inscribed ellipsoid (47.6 % of the box),
// or NaN at 1 % of the voxels drawn at random.
FRAME* masked(const FRAME* whole, Mask mask) {
  FRAME* f = VA_VolClone(whole);
  const DIM3D d = f->dim;
  double* v = reinterpret_cast<double*>(f->data);
  if (mask == kVoid48) {
    tbb::parallel_for(0, d.d, [&](int z) {
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const double ex = (x + 0.5) / (d.w / 2.0) - 1, ey = (y + 0.5) / (d.h / 2.0) - 1, ez = (z + 0.5) / (d.d / 2.0) - 1;
          if (ex * ex + ey * ey + ez * ez >= 1) v[(int64_t(z) * d.h + y) * d.w + x] = std::nan("");
        }
    });
  } else if (mask == kNan1) {
    std::mt19937_64 rng(150);
    const int64_t n = int64_t(d.w) * d.h * d.d;
    std::uniform_int_distribution<int64_t> at(0, n - 1);
    for (int64_t k = 0; k < n / 100; ++k) v[at(rng)] = std::nan("");
  }
  return f;
}

// ITK's resampling of the frame as a user of ITK writes it (the Gaussian first when asked).
Image::Pointer itkResample(const FRAME* f, const SPC& spc, const double m[16], const DIM3D& out, const SPC& target,
                           bool gaussian) {
  Image::Pointer input = twk::itkv::viewTimePoint<double>(f, 0, &spc);
  if (gaussian) {
    const double ss[3] = {spc.x, spc.y, spc.z}, ts[3] = {target.x, target.y, target.z};
    double variance[3];
    for (int k = 0; k < 3; ++k) {
      const double sigma = ts[k] > ss[k] ? std::sqrt(ts[k] * ts[k] - ss[k] * ss[k]) / 2.3548200450309493 : 0.0;
      variance[k] = sigma * sigma;
    }
    auto g = itk::DiscreteGaussianImageFilter<Image, Image>::New();
    g->SetInput(input);
    g->SetVariance(variance);
    g->SetUseImageSpacing(true);
    g->SetMaximumKernelWidth(64);
    g->Update();
    input = g->GetOutput();
    input->DisconnectPipeline();
  }
  auto filter = itk::ResampleImageFilter<Image, Image>::New();
  filter->SetInput(input);
  filter->SetTransform(twk::itkv::resamplerTransform(m, spc, target));
  filter->SetInterpolator(itk::LinearInterpolateImageFunction<Image>::New());
  filter->SetDefaultPixelValue(VOID_VALUE);
  const Image::SizeType size{{size_t(out.w), size_t(out.h), size_t(out.d)}};
  filter->SetSize(size);
  const double ts[3] = {target.x, target.y, target.z};
  filter->SetOutputSpacing(ts);
  filter->Update();
  Image::Pointer result = filter->GetOutput();
  result->DisconnectPipeline();
  return result;
}

struct Sizes {
  DIM3D dims;
  SPC spc;
};
const Sizes kSizes[] = {{{256, 256, 256, 1}, {0.9, 0.9, 1.4}}, {{512, 512, 300, 1}, {0.7, 0.7, 1.0}}};

// The matrix, grid and Gaussian of row op on a volume of the size.
struct Row {
  double m[16];
  DIM3D out;
  SPC target;
  bool gaussian = false;
};
Row rowOf(int op, const Sizes& s) {
  Row r;
  const DIM3D& d = s.dims;
  if (op == 0 || op == 2) {
    const double fine = std::min({s.spc.x, s.spc.y, s.spc.z});
    r.target = op == 0 ? SPC{fine, fine, fine} : s.spc;
    const double angles[3] = {op == 2 ? 10.0 : 0.0, op == 2 ? -8.0 : 0.0, op == 2 ? 25.0 : 0.0};
    VA_RotationGrid(&d, &s.spc, &r.target, angles[0], angles[1], angles[2], op == 2, false, &r.out, r.m);
    return r;
  }
  // Change resolution and the downscale: centres on centres, as VA_VolChangeResolution places them.
  const double t = op == 1 ? 1.2 : 2.0;
  r.target = SPC{t, t, t};
  r.gaussian = op == 3;
  const double n[3] = {double(d.w), double(d.h), double(d.d)}, sp[3] = {s.spc.x, s.spc.y, s.spc.z};
  int m[3];
  std::fill(r.m, r.m + 16, 0.0);
  for (int k = 0; k < 3; ++k) {
    m[k] = std::max(1, int(std::floor(n[k] * sp[k] / t + 0.5)));
    r.m[5 * k] = t / sp[k];
    r.m[4 * k + 3] = ((n[k] - 1) / 2 * sp[k] - (m[k] - 1) / 2.0 * t) / sp[k];
  }
  r.m[15] = 1;
  r.out = DIM3D{m[0], m[1], m[2], 1};
  return r;
}

// Ours on a frame: the resampler the row calls.
std::function<void()> oursOn(const FRAME* f, const Sizes& s, const Row& r) {
  FRAME* out = VA_VolResample(f, &s.spc, r.m, &r.out, &r.target, VA_INTERP_LINEAR, r.gaussian, 50, false);
  if (!out) std::abort();
  return [out]() mutable { PR_FrameDelete(&out); };
}

void BM_MaskedResample(benchmark::State& state) {
  const Sizes& s = kSizes[state.range(0)];
  const int op = int(state.range(1));
  const Row r = rowOf(op, s);
  FramePtr whole(realVolume(s.dims));
  const double frameMB = double(s.dims.w) * s.dims.h * s.dims.d * 8 / 1048576.0;
  for (auto _ : state) {
    double unmaskedCpu = 0, unmaskedMB = 0;
    for (Mask mask : {kNone, kVoid48, kNan1}) {
      FramePtr source(mask == kNone ? nullptr : masked(whole.get(), mask));
      const FRAME* f = mask == kNone ? whole.get() : source.get();
      std::vector<double> oursS, oursMB, plainS, plainMB, itkS, itkMB;
      for (int round = 0; round < kRounds; ++round) {
        Measure m = measured([&] { return oursOn(f, s, r); });
        oursS.push_back(m.cpu), oursMB.push_back(m.megabytes);
        if (mask != kNone) {
          m = measured([&] { return oursOn(whole.get(), s, r); });
          plainS.push_back(m.cpu), plainMB.push_back(m.megabytes);
        }
        m = measured([&] {
          Image::Pointer peer = itkResample(f, s.spc, r.m, r.out, r.target, r.gaussian);
          return std::function<void()>([peer]() mutable { peer = nullptr; });
        });
        itkS.push_back(m.cpu), itkMB.push_back(m.megabytes);
      }
      const std::string name = kMaskNames[mask];
      const double ours = median(oursS), itk = median(itkS), mb = median(oursMB);
      if (mask == kNone) {
        unmaskedCpu = ours, unmaskedMB = mb;
        state.SetIterationTime(ours);
      } else {
        // The volume without undefined voxels again, in the same rounds as this mask.
        unmaskedCpu = median(plainS), unmaskedMB = median(plainMB);
        state.counters["x_unmasked_" + name] = ours / unmaskedCpu;
        state.counters["extra_frames_" + name] = (mb - unmaskedMB) / frameMB;
      }
      state.counters[name + "_cpu_s"] = ours;
      state.counters[name + "_MB"] = mb;
      state.counters["itk_" + name + "_cpu_s"] = itk;
      state.counters["itk_" + name + "_MB"] = median(itkMB);
      state.counters["x_itk_" + name] = ours / itk;
    }
  }
  state.counters["frame_MB"] = frameMB;
  state.counters["load"] = twk::bench::loadAverage();
}
BENCHMARK(BM_MaskedResample)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"size", "op"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// Masked against unmasked runs of fn(frame) on the volume of dims, each mask in its own rounds.
template <class Run>
void maskedAgainstUnmasked(benchmark::State& state, const DIM3D& dims, Run&& run) {
  FramePtr whole(realVolume(dims));
  const double frameMB = double(dims.w) * dims.h * dims.d * 8 / 1048576.0;
  for (auto _ : state) {
    for (Mask mask : {kVoid48, kNan1}) {
      FramePtr source(masked(whole.get(), mask));
      std::vector<double> oursS, oursMB, plainS, plainMB;
      for (int round = 0; round < kShortRounds; ++round) {
        Measure m = measured([&] { return run(source.get()); });
        oursS.push_back(m.cpu), oursMB.push_back(m.megabytes);
        m = measured([&] { return run(whole.get()); });
        plainS.push_back(m.cpu), plainMB.push_back(m.megabytes);
      }
      const std::string name = kMaskNames[mask];
      state.counters[name + "_cpu_s"] = median(oursS);
      state.counters[name + "_MB"] = median(oursMB);
      state.counters["none_cpu_s"] = median(plainS);
      state.counters["none_MB"] = median(plainMB);
      state.counters["x_unmasked_" + name] = median(oursS) / median(plainS);
      state.counters["extra_frames_" + name] = (median(oursMB) - median(plainMB)) / frameMB;
      if (mask == kVoid48) state.SetIterationTime(median(oursS));
    }
  }
  state.counters["load"] = twk::bench::loadAverage();
}

void BM_MaskedFlowReslice(benchmark::State& state) {
  const DIM3D dims = kSizes[0].dims;
  // A smooth field of up to 3 voxels along each axis.
  std::vector<DPOINT3D> field(size_t(dims.w) * dims.h * dims.d);
  tbb::parallel_for(0, dims.d, [&](int z) {
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x)
        field[(size_t(z) * dims.h + y) * dims.w + x] = {3 * std::sin(0.02 * y + 0.01 * z), 2.5 * std::cos(0.03 * x),
                                                        2 * std::sin(0.025 * (x + y))};
  });
  maskedAgainstUnmasked(state, dims, [&](const FRAME* f) {
    FRAME* out = VA_ResliceByFlow(f, 0, field.data(), &dims, VA_INTERP_LINEAR, VA_RESAMPLE_DEFAULT_OUTSIDE, false);
    if (!out) std::abort();
    return std::function<void()>([out]() mutable { PR_FrameDelete(&out); });
  });
}
BENCHMARK(BM_MaskedFlowReslice)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_MaskedFeatureMap(benchmark::State& state) {
  const DIM3D dims{192, 192, 192, 1};
  const SPC spc{1, 1, 1};
  const VA_FEATUREDETECT record{1, 2.0, 5.0, 1.0};
  maskedAgainstUnmasked(state, dims, [&](const FRAME* f) {
    FRAME* out = VA_VolFeatureResponseMap(&record, f, &spc, nullptr, false);
    if (!out) std::abort();
    return std::function<void()>([out]() mutable { PR_FrameDelete(&out); });
  });
}
BENCHMARK(BM_MaskedFeatureMap)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace
