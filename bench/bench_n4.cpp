// N4 as users run it, against ITK's textbook float pipeline with the same settings on the same input,
// alternating rounds in one process on the same cores (run the binary under one taskset of 4 CPUs):
// a 256^3 T1-like head (scalp, skull, CSF, grey and white matter, ventricles; 16-bit integers as a
// scanner stores them) times a known smooth field, shrink 4, four fitting levels, 4 threads.
//
// The peer is what a user of ITK writes: the volume read as a float image, the mask of voxels above
// the air threshold, ShrinkImageFilter on both, N4BiasFieldCorrectionImageFilter, the log field
// reconstructed at full resolution by BSplineControlPointImageFilter, its exponential and the
// division, all in float. Ours is VA_N4BiasCorrection on the integer frame.
//
// Printed per side: the median and best time of its rounds, the peak resident memory of its call
// above what was resident when the call began (the kernel's high-water mark is reset before each
// call, and freed blocks kept for reuse are given back, so that ours starts on fresh memory as the
// peer does; ours is also timed a second time straight after, reusing its last result's memory), and after the rounds the largest relative difference of the corrected volumes (the peer's
// scaled to keep the fitted voxels' mean, as ours is) and the white matter's coefficient of
// variation before and after each correction. load is the machine's 1-minute load average.
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <itkBSplineControlPointImageFilter.h>
#include <itkBinaryThresholdImageFilter.h>
#include <itkDivideImageFilter.h>
#include <itkExpImageFilter.h>
#include <itkMultiThreaderBase.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>
#include <itkVectorIndexSelectionCastImageFilter.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "TwkMem.h"
#include "filters/BiasField.h"
#include "volume/Frame.h"

namespace {

constexpr int kSize = 256;
constexpr int kThreads = 4;

using FloatImage = itk::Image<float, 3>;
using MaskImage = itk::Image<uint8_t, 3>;

// Tissue labels of the head: 0 air, 1 scalp, 2 skull, 3 CSF, 4 grey matter, 5 white matter.
struct Head {
  std::vector<uint8_t> label;
  FRAME* frame = nullptr;         // 16-bit integers: tissue times the field, noise added
  FloatImage::Pointer image;      // the same values as floats
};

const Head& head() {
  static Head h = [] {
    Head out;
    const int n = kSize;
    const size_t count = size_t(n) * n * n;
    out.label.resize(count);
    out.frame = PR_FrameCreate(FRM_INT, 16, DIM3D{n, n, n, 1}, true);
    out.image = FloatImage::New();
    FloatImage::RegionType region;
    region.SetSize({{size_t(n), size_t(n), size_t(n)}});
    out.image->SetRegions(region);
    out.image->Allocate();
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 4);
    const double tissue[6] = {0, 380, 40, 90, 230, 330};
    auto* v = reinterpret_cast<uint16_t*>(out.frame->data);
    float* f = out.image->GetBufferPointer();
    const double c = (n - 1) / 2.0;
    size_t i = 0;
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x, ++i) {
          // An ellipsoidal head; the cortex folds as a ripple of the grey/white boundary.
          const double ex = (x - c) / 100.0, ey = (y - c) / 118.0, ez = (z - c) / 108.0;
          const double r = std::sqrt(ex * ex + ey * ey + ez * ez);
          const double ripple = 0.04 * std::sin(0.35 * x) * std::sin(0.3 * y) * std::sin(0.33 * z);
          const double vx = (x - c) / 14.0, vy = (y - c + 10) / 30.0, vz = (z - c) / 18.0;
          int label = r > 1 ? 0 : r > 0.95 ? 1 : r > 0.9 ? 2 : r > 0.87 ? 3 : r > 0.72 + ripple ? 4 : 5;
          if (label == 5 && vx * vx + vy * vy + vz * vz < 1) label = 3;
          out.label[i] = uint8_t(label);
          // The known field: about +-25 % across the head, smooth.
          const double field = 1 + 0.25 * std::sin(M_PI * (x - c) / 300.0) + 0.1 * std::cos(M_PI * (y - c) / 400.0) -
                               0.1 * (z - c) / n;
          const double value = label ? std::max(1.0, std::round(tissue[label] * field + noise(rng))) : 0.0;
          v[i] = uint16_t(value);
          f[i] = float(value);
        }
    return out;
  }();
  return h;
}

VA_N4PARAM settings() {
  VA_N4PARAM record;
  record.airThreshold = 10;
  return record;
}

// ITK's textbook float pipeline; the corrected volume as floats.
FloatImage::Pointer itkTextbookN4(const VA_N4PARAM& record, FloatImage* image) {
  auto threshold = itk::BinaryThresholdImageFilter<FloatImage, MaskImage>::New();
  threshold->SetInput(image);
  threshold->SetLowerThreshold(std::nextafter(float(record.airThreshold), 1e30f));
  threshold->SetInsideValue(1);
  threshold->SetOutsideValue(0);
  auto shrinker = itk::ShrinkImageFilter<FloatImage, FloatImage>::New();
  shrinker->SetInput(image);
  shrinker->SetShrinkFactors(4);
  auto maskShrinker = itk::ShrinkImageFilter<MaskImage, MaskImage>::New();
  maskShrinker->SetInput(threshold->GetOutput());
  maskShrinker->SetShrinkFactors(4);
  using Correcter = itk::N4BiasFieldCorrectionImageFilter<FloatImage, MaskImage, FloatImage>;
  auto corrector = Correcter::New();
  corrector->SetInput(shrinker->GetOutput());
  corrector->SetMaskImage(maskShrinker->GetOutput());
  Correcter::VariableSizeArrayType iterations(4);
  iterations.Fill(unsigned(record.iterations));
  corrector->SetMaximumNumberOfIterations(iterations);
  corrector->SetNumberOfFittingLevels(4);
  corrector->SetConvergenceThreshold(1e-6);
  corrector->SetBiasFieldFullWidthAtHalfMaximum(record.fwhm);
  corrector->SetWienerFilterNoise(record.noise);
  Correcter::ArrayType controlPoints;
  controlPoints.Fill(unsigned(std::max(1.0, std::ceil((kSize - 1) / record.splineDistance))) + corrector->GetSplineOrder());
  corrector->SetNumberOfControlPoints(controlPoints);
  corrector->Update();

  using Bspliner = itk::BSplineControlPointImageFilter<Correcter::BiasFieldControlPointLatticeType,
                                                       Correcter::ScalarImageType>;
  auto bspliner = Bspliner::New();
  bspliner->SetInput(corrector->GetLogBiasFieldControlPointLattice());
  bspliner->SetSplineOrder(corrector->GetSplineOrder());
  bspliner->SetSize(image->GetLargestPossibleRegion().GetSize());
  bspliner->SetOrigin(image->GetOrigin());
  bspliner->SetSpacing(image->GetSpacing());
  bspliner->SetDirection(image->GetDirection());
  bspliner->Update();
  auto component = itk::VectorIndexSelectionCastImageFilter<Correcter::ScalarImageType, FloatImage>::New();
  component->SetInput(bspliner->GetOutput());
  component->SetIndex(0);
  auto exp = itk::ExpImageFilter<FloatImage, FloatImage>::New();
  exp->SetInput(component->GetOutput());
  auto divide = itk::DivideImageFilter<FloatImage, FloatImage, FloatImage>::New();
  divide->SetInput1(image);
  divide->SetInput2(exp->GetOutput());
  divide->Update();
  FloatImage::Pointer corrected = divide->GetOutput();
  corrected->DisconnectPipeline();
  return corrected;
}

// Seconds and peak megabytes above the start of one call.
template <class Fn>
std::pair<double, double> measured(Fn&& fn) {
  twk::bench::resetResidentPeak();
  const double start = twk::bench::residentMegabytes();
  const double s = twk::bench::secondsOf(fn);
  return {s, twk::bench::residentPeakMegabytes() - start};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The white matter's coefficient of variation of the values value(i).
template <class Value>
double whiteMatterVariation(const std::vector<uint8_t>& label, Value value) {
  double s = 0, s2 = 0;
  int64_t n = 0;
  for (size_t i = 0; i < label.size(); ++i)
    if (label[i] == 5) {
      const double v = value(i);
      s += v, s2 += v * v, ++n;
    }
  const double mean = s / double(n);
  return std::sqrt(std::max(0.0, s2 / double(n) - mean * mean)) / mean;
}

void BM_N4_256_TextbookFloat(benchmark::State& state) {
  const Head& h = head();
  const VA_N4PARAM record = settings();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(kThreads);
  itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(kThreads);
  const int rounds = int(state.range(0));
  for (auto _ : state) {
    std::vector<double> oursS, reuseS, itkS, oursMB, itkMB;
    for (int r = 0; r < rounds; ++r) {
      FRAME* ours = nullptr;
      auto [s, mb] = measured([&] { ours = VA_N4BiasCorrection(&record, h.frame, nullptr, 0, nullptr, nullptr, false); });
      if (!ours) state.SkipWithError("N4 failed");
      PR_FrameDelete(&ours);
      oursS.push_back(s), oursMB.push_back(mb);
      // Again straight after: the result may take the memory of the one just freed, as when a
      // user corrects one volume after another.
      reuseS.push_back(twk::bench::secondsOf([&] { ours = VA_N4BiasCorrection(&record, h.frame, nullptr, 0, nullptr, nullptr, false); }));
      PR_FrameDelete(&ours);
      FloatImage::Pointer peer;
      std::tie(s, mb) = measured([&] { peer = itkTextbookN4(record, h.image); });
      peer = nullptr;
      itkS.push_back(s), itkMB.push_back(mb);
    }
    state.SetIterationTime(median(oursS));
    state.counters["ours_s"] = median(oursS);
    state.counters["itk_s"] = median(itkS);
    state.counters["ours_best_s"] = *std::min_element(oursS.begin(), oursS.end());
    state.counters["itk_best_s"] = *std::min_element(itkS.begin(), itkS.end());
    state.counters["x_itk_time"] = median(oursS) / median(itkS);
    state.counters["ours_reusing_s"] = median(reuseS);
    state.counters["x_itk_time_reusing"] = median(reuseS) / median(itkS);
    state.counters["ours_MB"] = median(oursMB);
    state.counters["itk_MB"] = median(itkMB);
    state.counters["x_itk_memory"] = median(oursMB) / median(itkMB);
  }
  // The results compared once, outside the timed calls.
  FramePtr ours(VA_N4BiasCorrection(&record, h.frame, nullptr, 0, nullptr, nullptr, false));
  FloatImage::Pointer peer = itkTextbookN4(record, h.image);
  const double* a = reinterpret_cast<const double*>(ours->data);
  const float* b = peer->GetBufferPointer();
  const float* in = h.image->GetBufferPointer();
  double sumIn = 0, sumOut = 0;
  for (size_t i = 0; i < h.label.size(); ++i)
    if (in[i] > record.airThreshold) sumIn += in[i], sumOut += b[i];
  const double scale = sumIn / sumOut;
  double difference = 0;
  for (size_t i = 0; i < h.label.size(); ++i)
    difference = std::max(difference, std::fabs(a[i] - b[i] * scale) / std::max(1.0, std::fabs(b[i] * scale)));
  state.counters["max_rel_diff"] = difference;
  state.counters["wm_cv_before"] = whiteMatterVariation(h.label, [&](size_t i) { return double(in[i]); });
  state.counters["wm_cv_ours"] = whiteMatterVariation(h.label, [&](size_t i) { return a[i]; });
  state.counters["wm_cv_itk"] = whiteMatterVariation(h.label, [&](size_t i) { return double(b[i]); });
  state.counters["rounds"] = rounds;
  state.counters["load"] = twk::bench::loadAverage();
}
BENCHMARK(BM_N4_256_TextbookFloat)->Arg(5)->ArgName("rounds")->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace
