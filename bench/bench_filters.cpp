// Filters of the imaging core against their peers in the same run, alternating rounds on the same
// cores (run the whole binary under one taskset): N4 of a 256^3 volume with a known field (shrink 4,
// 4 levels) against the plain ITK pipeline with the same settings compiled here (time, peak memory
// and the largest relative difference of the results); non-local means of 128 x 128 x 64 (patch
// radius 2, search radius 5) on 4 threads and on one against scikit-image's fast denoise_nl_means
// run by Debian's Python; the 2D radiomics of a 100 x 100 ROI against scikit-image's GLCM part (the
// counter skimage_s). load is the machine's 1-minute load average; peak_MB the process's peak
// resident memory after the run.
#include <benchmark/benchmark.h>

#include "BenchKit.h"

#include <sys/resource.h>

#include <itkBSplineControlPointImageFilter.h>
#include <itkBinaryThresholdImageFilter.h>
#include <itkCastImageFilter.h>
#include <itkDivideImageFilter.h>
#include <itkExpImageFilter.h>
#include <itkImportImageFilter.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>
#include <itkVectorIndexSelectionCastImageFilter.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "CString.h"
#include "TwkMem.h"
#include "Vol.h"
#include "filters/BiasField.h"
#include "filters/Denoise.h"
#include "roi/Radiomics.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {


// Seconds of a Python statement (best of three) after the setup, run by Debian's Python.

// A volume of w x h x d doubles from value(x, y, z), saved as raw doubles (z, y, x) when a path is given.
FRAME* volume(int w, int h, int d, double (*value)(int, int, int, std::mt19937&), const char* raw) {
  std::mt19937 rng(1);
  FRAME* f = PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, false);
  double* p = reinterpret_cast<double*>(f->data);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) *p++ = value(x, y, z, rng);
  if (raw)
    if (FILE* out = std::fopen(raw, "wb")) {
      std::fwrite(f->data, 8, size_t(w) * h * d, out);
      std::fclose(out);
    }
  return f;
}

// The plain ITK pipeline with the same settings as VA_N4BiasCorrection: the volume (viewed, not
// copied) cast to float, the mask of voxels above the air threshold, both shrunk by 4, N4 on four
// levels with the same knots, the log field at full size, its exponential, the division; the
// corrected volume is scaled to keep the fitted voxels' mean as ours does, so that the two agree.
// Intermediate images are released once used (ReleaseDataFlag), as a careful pipeline does.
itk::Image<double, 3>::Pointer itkN4(const VA_N4PARAM& record, const FRAME* frame) {
  using Double = itk::Image<double, 3>;
  using Float = itk::Image<float, 3>;
  using Mask = itk::Image<uint8_t, 3>;
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const int64_t n = int64_t(w) * h * d;
  auto input = itk::ImportImageFilter<double, 3>::New();
  itk::ImportImageFilter<double, 3>::RegionType region;
  region.SetSize({{size_t(w), size_t(h), size_t(d)}});
  input->SetRegion(region);
  input->SetImportPointer(reinterpret_cast<double*>(frame->data), size_t(n), false);
  auto cast = itk::CastImageFilter<Double, Float>::New();
  cast->SetInput(input->GetOutput());
  cast->ReleaseDataFlagOn();
  auto threshold = itk::BinaryThresholdImageFilter<Float, Mask>::New();
  threshold->SetInput(cast->GetOutput());
  threshold->SetLowerThreshold(std::nextafter(float(record.airThreshold), 1e30f));
  threshold->SetInsideValue(1);
  threshold->SetOutsideValue(0);
  threshold->ReleaseDataFlagOn();
  auto shrink = itk::ShrinkImageFilter<Float, Float>::New();
  shrink->SetInput(cast->GetOutput());
  shrink->SetShrinkFactors(4);
  auto shrinkMask = itk::ShrinkImageFilter<Mask, Mask>::New();
  shrinkMask->SetInput(threshold->GetOutput());
  shrinkMask->SetShrinkFactors(4);
  using Correcter = itk::N4BiasFieldCorrectionImageFilter<Float, Mask, Float>;
  auto n4 = Correcter::New();
  n4->SetInput(shrink->GetOutput());
  n4->SetMaskImage(shrinkMask->GetOutput());
  Correcter::VariableSizeArrayType iterations(4);
  iterations.Fill(unsigned(record.iterations));
  n4->SetMaximumNumberOfIterations(iterations);
  n4->SetNumberOfFittingLevels(4);
  n4->SetConvergenceThreshold(1e-6);
  n4->SetBiasFieldFullWidthAtHalfMaximum(record.fwhm);
  n4->SetWienerFilterNoise(record.noise);
  Correcter::ArrayType controlPoints;
  controlPoints.Fill(unsigned(std::max(1.0, std::ceil(255.0 / record.splineDistance))) + n4->GetSplineOrder());
  n4->SetNumberOfControlPoints(controlPoints);
  n4->Update();
  using Bspliner = itk::BSplineControlPointImageFilter<Correcter::BiasFieldControlPointLatticeType,
                                                       Correcter::ScalarImageType>;
  auto bspliner = Bspliner::New();
  bspliner->SetInput(n4->GetLogBiasFieldControlPointLattice());
  bspliner->SetSplineOrder(n4->GetSplineOrder());
  bspliner->SetSize(region.GetSize());
  bspliner->SetOrigin(input->GetOutput()->GetOrigin());
  bspliner->SetSpacing(input->GetOutput()->GetSpacing());
  bspliner->SetDirection(input->GetOutput()->GetDirection());
  bspliner->Update();  // its output grid is set when it runs, not by the pipeline's information pass
  Correcter::ScalarImageType::Pointer logField = bspliner->GetOutput();
  logField->DisconnectPipeline();
  bspliner = nullptr;
  auto component = itk::VectorIndexSelectionCastImageFilter<Correcter::ScalarImageType, Float>::New();
  component->SetInput(logField);
  component->SetIndex(0);
  component->ReleaseDataFlagOn();
  auto exp = itk::ExpImageFilter<Float, Double>::New();
  exp->SetInput(component->GetOutput());
  exp->ReleaseDataFlagOn();
  auto divide = itk::DivideImageFilter<Double, Double, Double>::New();
  divide->SetInput1(input->GetOutput());
  divide->SetInput2(exp->GetOutput());
  divide->Update();
  n4 = nullptr;
  Double::Pointer result = divide->GetOutput();
  result->DisconnectPipeline();
  const double* in = reinterpret_cast<const double*>(frame->data);
  double* out = result->GetBufferPointer();
  double sumIn = 0, sumOut = 0;
  for (int64_t i = 0; i < n; ++i)
    if (in[i] > record.airThreshold) sumIn += in[i], sumOut += out[i];
  const double scale = sumOut > 0 ? sumIn / sumOut : 1.0;
  for (int64_t i = 0; i < n; ++i) out[i] *= scale;
  return result;
}

// Ours against the plain ITK pipeline in alternating rounds on the same threads: the best time of
// each (ours_s, itk_s, their ratio), the peak resident memory of each run (ours_MB, itk_MB, with the
// 128 MB input both start from), the largest relative difference of the corrected volumes and the
// machine's load.
void BM_N4_256(benchmark::State& state) {
  FRAME* f = volume(256, 256, 256, [](int x, int y, int z, std::mt19937& rng) {
    const double r2 = (x - 128.0) * (x - 128) + (y - 128.0) * (y - 128) + (z - 128.0) * (z - 128);
    const double tissue = r2 < 60 * 60 ? 300 : r2 < 115 * 115 ? 100 : 0;
    return tissue ? tissue * (1 + 0.3 * std::sin(M_PI * (x - 128) / 255)) + std::normal_distribution<double>(0, 3)(rng)
                  : 0.0;
  }, nullptr);
  VA_N4PARAM record;
  record.airThreshold = 10;
  for (auto _ : state) {
    double oursMB = 0, itkMB = 0, difference = 0;
    const int64_t n = int64_t(256) * 256 * 256;
    const twk::bench::Rounds best = twk::bench::alternate(2, [&] {
      twk::bench::resetResidentPeak();
      FRAME* r = nullptr;
      const double s = twk::bench::secondsOf([&] { r = VA_N4BiasCorrection(&record, f, nullptr, 0, nullptr, nullptr, false); });
      oursMB = std::max(oursMB, twk::bench::residentPeakMegabytes());
      {
        const auto peer = itkN4(record, f);
        const double* a = reinterpret_cast<const double*>(r->data);
        const double* b = peer->GetBufferPointer();
        for (int64_t i = 0; i < n; ++i)
          difference = std::max(difference, std::fabs(a[i] - b[i]) / std::max(1.0, std::fabs(b[i])));
      }
      PR_FrameDelete(&r);
      return s;
    }, [&] {
      twk::bench::resetResidentPeak();
      itk::Image<double, 3>::Pointer r;
      const double s = twk::bench::secondsOf([&] { r = itkN4(record, f); });
      itkMB = std::max(itkMB, twk::bench::residentPeakMegabytes());
      return s;
    });
    state.SetIterationTime(best.ours);
    state.counters["ours_s"] = best.ours;
    state.counters["itk_s"] = best.peer;
    state.counters["x_itk_time"] = best.ours / best.peer;
    state.counters["ours_MB"] = oursMB;
    state.counters["itk_MB"] = itkMB;
    state.counters["x_itk_memory"] = oursMB / itkMB;
    state.counters["max_rel_diff"] = difference;
  }
  state.counters["input_MB"] = 256.0 * 256 * 256 * 8 / 1048576;
  state.counters["load"] = twk::bench::loadAverage();
  PR_FrameDelete(&f);
}
BENCHMARK(BM_N4_256)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// Ours on state.range(0) threads against scikit-image's fast denoise_nl_means (one thread: it has
// no threaded path) in alternating rounds on the same cores; x_skimage is how many times faster
// ours is.
void BM_NLM_128x128x64(benchmark::State& state) {
  FRAME* f = volume(128, 128, 64, [](int x, int y, int, std::mt19937& rng) {
    return ((x - 64) * (x - 64) + (y - 64) * (y - 64) < 40 * 40 ? 160.0 : 60.0) +
           std::normal_distribution<double>(0, 10)(rng);
  }, "/tmp/bench_nlm.raw");
  const VA_NLMDENOISE record{1, 2, 5, 10.0, 0.8};
  for (auto _ : state) {
    const twk::bench::Rounds best = twk::bench::alternate(3, [&] {
      tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
      FRAME* r = nullptr;
      const double s = twk::bench::secondsOf([&] { r = VA_VolDenoiseNLM(&record, f, nullptr, -1, false); });
      PR_FrameDelete(&r);
      return s;
    }, [&] {
      return twk::bench::pythonBestSeconds("import numpy as np",
          "from skimage.restoration import denoise_nl_means\nv = np.fromfile('/tmp/bench_nlm.raw').reshape(64, 128, 128)",
          "denoise_nl_means(v, patch_size=5, patch_distance=5, h=8.0, sigma=10.0, fast_mode=True)", 1);
    });
    state.SetIterationTime(best.ours);
    state.counters["ours_s"] = best.ours;
    state.counters["skimage_s"] = best.peer;
    state.counters["x_skimage"] = best.peer / best.ours;
  }
  state.counters["threads"] = double(state.range(0));
  state.counters["load"] = twk::bench::loadAverage();
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
  PR_FrameDelete(&f);
}
BENCHMARK(BM_NLM_128x128x64)->Arg(4)->Arg(1)->ArgName("threads")->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_Radiomics_100x100(benchmark::State& state) {
  FRAME* f = volume(100, 100, 1, [](int x, int y, int, std::mt19937& rng) {
    return 100 + 50 * std::sin(x / 7.0) * std::cos(y / 5.0) + std::normal_distribution<double>(0, 5)(rng);
  }, "/tmp/bench_radiomics.raw");
  CVol vol;
  vol.frame = f;
  VA_PARM_RADIOM2D record;
  record.discretisation.rangeLow = 0;
  record.discretisation.rangeHigh = 200;
  record.discretisation.binWidth = 6.25;  // 32 levels
  // The GLCM part alone, as scikit-image computes it (distance 1, four directions, symmetric).
  record.firstOrder = record.glrlm = record.gldm = 0;
  record.weights = 0;
  for (auto _ : state) {
    CString text;
    benchmark::DoNotOptimize(VA_VolumeRadiomics2D(&record, nullptr, &vol, 0, nullptr, 0, &text, false));
  }
  state.counters["skimage_s"] = twk::bench::pythonBestSeconds("import numpy as np",
      "from skimage.feature import graycomatrix, graycoprops\n"
      "v = np.clip(np.floor(np.fromfile('/tmp/bench_radiomics.raw').reshape(100, 100) / 6.25), 0, 31).astype(np.uint8)",
      "[graycoprops(graycomatrix(v, [1], [0, np.pi/4, np.pi/2, 3*np.pi/4], levels=32, symmetric=True), p) for p in "
      "('contrast', 'dissimilarity', 'homogeneity', 'ASM', 'correlation')]");
}
BENCHMARK(BM_Radiomics_100x100)->Unit(benchmark::kMillisecond);

}  // namespace
