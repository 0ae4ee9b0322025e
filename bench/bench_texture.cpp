// Texture maps and the region heterogeneity batch. The multi-scale texture gradient (radii 1 to 3
// voxels) of a 128 x 128 x 64 noisy volume on 4 threads, by both metrics, against ITK's
// GradientMagnitudeRecursiveGaussianImageFilter of sigma 3 on the same volume in the same run; the
// batch over 10 saved documents of 128 x 128 x 32 with 3 ROIs (radii 0, 2, 3 mm) against the same
// rings, maps and statistics called directly on the frames, also in turns within one run.
#include <benchmark/benchmark.h>
#include <itkGradientMagnitudeRecursiveGaussianImageFilter.h>
#include <itkImage.h>
#include <itkMultiThreaderBase.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "../app/document/tests/DocTestKit.h"
#include "AppOptions.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "TextureBatch.h"
#include "TwkMem.h"
#include "filters/TextureMaps.h"
#include "ops/VolumeOps.h"
#include "roi/LabelMaps.h"
#include "roi/RoiDistance.h"
#include "roi/RoiSetOps.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// One thread cap for both sides: the TBB limits below and ITK's global default both use it, so
// ours and ITK run on the same number of threads.
constexpr int kThreads = 4;

// Fills a w x h x d volume (z, y, x order) with mean 100 plus 0.2 per row, and Gaussian noise of
// SD 5 in the left half of x and SD 20 in the right half. For example, x = 10, y = 50 in a width
// of 128 has SD 5 around 110. The same seed always gives the same volume.
std::vector<double> noise(int w, int h, int d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0, 1);
  std::vector<double> v(size_t(w) * h * d);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) v[(size_t(z) * h + y) * w + x] = 100 + (x < w / 2 ? 5 : 20) * n(rng) + 0.2 * y;
  return v;
}

// The seed-1 volume is generated once per process. Each call builds its frame from a local copy of
// it, so the cached values are never handed out.
FRAME* volume128() {
  static std::vector<double> v = noise(128, 128, 64, 1);
  std::vector<double> copy = v;
  return VA_CreateVol(copy.data(), 64, 128, 128, 64, 1);
}

void BM_TextureGradient(benchmark::State& state) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, kThreads);
  FramePtr frame(volume128());
  // The first field is the metric from the benchmark argument, run as 1 and then 0. The last two
  // fields are the ones DirectWork::run sets to its radius, here 1.0 and 3.0.
  VA_URALGRAD record{int32_t(state.range(0)), 0, 0, 1.0, 1.0, 3.0};
  for (auto _ : state) {
    FramePtr map(VA_TextureGradientMap(frame.get(), nullptr, &record, nullptr, 0, false));
    benchmark::DoNotOptimize(map.get());
  }
}
BENCHMARK(BM_TextureGradient)->Arg(1)->Arg(0)->ArgName("metric")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ItkGradientMagnitudeRecursiveGaussian(benchmark::State& state) {
  // Process-wide and left in place after the benchmark, so ITK keeps kThreads threads for the rest
  // of the run.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(kThreads);
  using Image = itk::Image<double, 3>;
  auto image = Image::New();
  Image::RegionType region;
  region.SetSize({128, 128, 64});
  image->SetRegions(region);
  image->Allocate();
  // Same size and seed as volume128, so ITK filters exactly the values our gradient map sees.
  // ITK's x-fastest buffer matches the z, y, x layout.
  static std::vector<double> v = noise(128, 128, 64, 1);
  std::copy(v.begin(), v.end(), image->GetBufferPointer());
  for (auto _ : state) {
    // A new filter each iteration, so Update always computes rather than finding an output that is
    // already up to date.
    auto filter = itk::GradientMagnitudeRecursiveGaussianImageFilter<Image, Image>::New();
    filter->SetInput(image);
    filter->SetSigma(3.0);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetBufferPointer());
  }
}
BENCHMARK(BM_ItkGradientMagnitudeRecursiveGaussian)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the batch ---

constexpr int kDocs = 10;
const DIM3D kDims{128, 128, 32, 1};

// An image volume of kDims filled voxel by voxel from noise() with the given seed. The caller owns
// the returned volume.
CVol* image(unsigned seed) {
  std::vector<double> v = noise(kDims.w, kDims.h, kDims.d, seed);
  auto* vol = twk::testkit::makeVol(FRM_REAL, kDims.w, kDims.h, kDims.d, 1, L"T1.nii", 1, 64);
  for (int z = 0; z < kDims.d; ++z)
    for (int y = 0; y < kDims.h; ++y)
      for (int x = 0; x < kDims.w; ++x)
        twk::setVoxelValue(vol->frame, x, y, z, 0, v[(size_t(z) * kDims.h + y) * kDims.w + x]);
  return vol;
}
// Sets the ROI bit of every grid voxel within r voxels of the centre (squared distance <= r * r).
// The loops cover only the grid, so spheres near an edge are clipped.
CVol* sphere(const wchar_t* name, int cx, int cy, int cz, int r) {
  auto* roi = twk::testkit::makeVol(FRM_ROI, kDims.w, kDims.h, kDims.d, 1, name, 1, 1);
  for (int z = 0; z < kDims.d; ++z)
    for (int y = 0; y < kDims.h; ++y)
      for (int x = 0; x < kDims.w; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
          twk::setBit(twk::frameLine(roi->frame, y, z, 0), x, true);
  return roi;
}

// On construction, writes kDocs documents into folder/cases. Document i holds the image of seed i
// + 1 and the spheres A, B and C. It then points the batch record at those cases, a log file and
// the radii 0, 2 and 3.
struct BatchSetup {
  std::filesystem::path folder;
  TXTRBATCHPARMS record;
  BatchSetup() {
    folder = std::filesystem::temp_directory_path() / "twk_bench_texture";
    // Clearing the folder first leaves exactly kDocs cases for the batch, whatever an earlier run
    // left behind.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "cases");
    TW_EditOptions().tempFolder = CString::fromUtf8(folder.string());  // saving needs a work folder
    for (int i = 0; i < kDocs; ++i) {
      CDrawDoc doc;
      twk::testkit::addSet(&doc, {twk::testkit::makeLayer(image(unsigned(i + 1))),
                                  twk::testkit::makeLayer(sphere(L"A.roi", 40, 40, 16, 10)),
                                  twk::testkit::makeLayer(sphere(L"B.roi", 88, 60, 16, 8)),
                                  twk::testkit::makeLayer(sphere(L"C.roi", 64, 96, 16, 12))});
      const CString path = CString::fromUtf8((folder / "cases" / ("case" + std::to_string(i) + ".twk")).string());
      doc.Save(path, nullptr, false, false, false);
    }
    TW_TextrAnalysisBatchDefaults(&record);
    std::wcsncpy(record.sourceFolder, CString::fromUtf8((folder / "cases").string()).GetString(), 2047);
    std::wcsncpy(record.outputLog, CString::fromUtf8((folder / "log.txt").string()).GetString(), 2047);
    std::wcsncpy(record.radii, L"0,2,3", 2047);
  }
};
// Built on first use and shared by BM_HeterogeneityBatch and BM_HeterogeneityBatchOverhead, so the
// documents are written only once per process.
BatchSetup& batchSetup() {
  static BatchSetup s;
  return s;
}

void BM_HeterogeneityBatch(benchmark::State& state) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, kThreads);
  BatchSetup& s = batchSetup();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  for (auto _ : state) {
    ui.clear();
    // The answers are queued again after every clear: kDocs IDYES replies for the scripted UI to
    // give to the batch's questions.
    for (int i = 0; i < kDocs; ++i) ui.answerMessage(IDYES);
    if (!TW_TextureAnalysisBatchProcess(&s.record)) {
      // Static so the text passed to SkipWithError outlives this block.
      static std::string why;
      why = "the batch failed: " + ui.lastMessage().toUtf8();
      state.SkipWithError(why.c_str());
    }
  }
}
BENCHMARK(BM_HeterogeneityBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same work on the frames: rings, union, maps at 2 and 3 mm, statistics of 4 ROIs each.
struct DirectWork {
  // images[i] and rois[i] rebuild document i with the same seeds, centres and radii as BatchSetup,
  // but as plain volumes.
  std::vector<std::unique_ptr<CVol>> images;
  std::vector<std::vector<std::unique_ptr<CVol>>> rois;
  DirectWork() {
    for (int i = 0; i < kDocs; ++i) {
      images.emplace_back(image(unsigned(i + 1)));
      rois.emplace_back();
      rois.back().emplace_back(sphere(L"A.roi", 40, 40, 16, 10));
      rois.back().emplace_back(sphere(L"B.roi", 88, 60, 16, 8));
      rois.back().emplace_back(sphere(L"C.roi", 64, 96, 16, 12));
    }
  }
  // For each document, each of the 3 ROIs yields 4 frames: a ring, two onion-peel shells and a
  // clone of the ROI, 12 in all. Their union is the mask. Statistics of all 12 are then taken on
  // the raw image (radius 0) and on the gradient maps of radius 2 and 3 inside the mask.
  void run() const {
    const SPC spc{1, 1, 1};
    for (int i = 0; i < kDocs; ++i) {
      std::vector<FramePtr> all;
      for (const auto& roi : rois[size_t(i)]) {
        FramePtr grown(VA_VolClone(roi->frame));
        // Inflating a clone by 3 in each axis and then removing the original leaves only the band
        // just outside the ROI.
        VA_RoiInflate(grown.get(), &spc, true, true, 3, 3, 3, false);
        all.emplace_back(VA_RoisAandNotB(grown.get(), roi->frame));
        FRAME** shells = VA_RoiOnionPeel(roi->frame, &spc, 0, 2.0, 2, false);
        // Each of the two shells goes into a FramePtr, and only the array itself is freed.
        for (int k = 0; k < 2; ++k) all.emplace_back(shells[k]);
        pf_free(&shells);
        all.emplace_back(VA_VolClone(roi->frame));
      }
      // The mask starts as all[0], which the OR loop visits again without changing the union.
      FramePtr mask(VA_VolClone(all[0].get()));
      for (const FramePtr& f : all) VA_RoiOR(mask.get(), f.get());
      for (double r : {0.0, 2.0, 3.0}) {
        FramePtr map;
        const FRAME* measured = images[size_t(i)]->frame;
        if (r > 0) {
          VA_URALGRAD record{0, 0, 0, 1.0, r, r};
          map.reset(VA_TextureGradientMap(measured, &spc, &record, mask.get(), -1, false));
          measured = map.get();
        }
        for (const FramePtr& roi : all) {
          double lo = 0, hi = 0;
          // The ROI's own minimum and maximum set the value range for its statistics.
          VA_VolMinMax(measured, 0, roi.get(), &lo, &hi);
          VA_ROIINFO info;
          twk::PfHolder<uint64_t> h(
              VA_VolCalcRoiInfo(false, measured, 0, roi.get(), 0, lo, hi, true, 1e60, 100, &info));
        }
      }
    }
  }
};

void BM_HeterogeneityDirect(benchmark::State& state) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, kThreads);
  const DirectWork work;
  for (auto _ : state) work.run();
}
BENCHMARK(BM_HeterogeneityDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The batch and the direct work in turns (which goes first alternates), each timed on its own, so
// that the machine's drift during a run weighs on both alike. The time is the batch's; the counters
// give the median of the pairs' overheads and the direct work's median time.
void BM_HeterogeneityBatchOverhead(benchmark::State& state) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, kThreads);
  BatchSetup& s = batchSetup();
  const DirectWork work;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  auto seconds = [](auto&& job) {
    const auto start = std::chrono::steady_clock::now();
    job();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto batch = [&] {
    ui.clear();
    for (int i = 0; i < kDocs; ++i) ui.answerMessage(IDYES);
    if (!TW_TextureAnalysisBatchProcess(&s.record)) state.SkipWithError("the batch failed");
  };
  std::vector<double> overheads, directs;
  for (auto _ : state) {
    double tb = 0, td = 0;
    // The order follows the number of pairs done so far: an even count runs the batch first, an
    // odd count runs the direct work first.
    if (overheads.size() % 2 == 0) {
      tb = seconds(batch);
      td = seconds([&] { work.run(); });
    } else {
      td = seconds([&] { work.run(); });
      tb = seconds(batch);
    }
    state.SetIterationTime(tb);
    // Overhead as a percentage of the direct time. For example, tb = 1.2 s and td = 1.0 s give 20.
    overheads.push_back(100.0 * (tb / td - 1.0));
    directs.push_back(td * 1000.0);
  }
  // Taken by value so the stored series stay unsorted. An even count averages the two middle
  // values (16 values: indices 7 and 8), an odd count uses the middle value twice, and an empty
  // series gives 0.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  };
  state.counters["overhead_pct"] = median(overheads);
  state.counters["direct_ms"] = median(directs);
}
// Sixteen iterations give eight pairs with the batch first and eight with the direct work first.
BENCHMARK(BM_HeterogeneityBatchOverhead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);

}  // namespace
