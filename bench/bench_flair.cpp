// FLAIR-synthesis preparation: the field-of-view score of normalised trios against nibabel and
// numpy counting the same voids, the head mask of a 256^3 T1 against scipy.ndimage (threshold,
// per-slice hole filling, 3 x 3 median), and one trio's normalisation (FLEXR of its two moving
// volumes onto the T1) against elastix's B-spline registration of the same two volumes, each peer
// run on the same files in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchKit.h"
#include "FlairDeformedPair.h"
#include "FlairSynth.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"

namespace {

namespace fs = std::filesystem;

// Each call makes sure the folder exists and returns it. All three benchmarks write their files
// here; the trio benchmark clears only its own subfolder.
fs::path benchFolder() {
  const fs::path p = fs::temp_directory_path() / "twk_bench_flair";
  fs::create_directories(p);
  return p;
}

// An output of 182 x 218 x 182 doubles with a slab of -1 voxels (the cut field of view).
void writeOutput(const fs::path& path, int voidSlices) {
  const int w = 182, h = 218, d = 182;
  std::vector<double> values(size_t(w) * h * d, 0.5);
  // x runs fastest, then y, so the first w*h*voidSlices values are the first voidSlices z-slices;
  // 20 slices give 182*218*20 = 793,520 voxels of -1.
  for (size_t i = 0; i < size_t(w) * h * voidSlices; ++i) values[i] = -1.0;
  const DIM3D dim{w, h, d, 1};
  const SPC spc{1.0, 1.0, 1.0};
  VA_NiftiSaveVol(CString::fromUtf8(path.string()), values.data(), 64, &dim, &spc, nullptr, nullptr, nullptr, 1,
                  nullptr, false);
}

void BM_FovScore50Trios(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path folder = benchFolder();
  const fs::path t2 = folder / "B_t2.proc.nii", flair = folder / "B_fl.proc.nii";
  writeOutput(t2, 20);
  writeOutput(flair, 9);
  const CString t2w = CString::fromUtf8(t2.string()), flw = CString::fromUtf8(flair.string());
  for (auto _ : state) {
    double score = 0;
    // Fifty scores per timed iteration, to match the peer's range(50).
    for (int i = 0; i < 50; ++i) twk::batch::GetFOVscore(false, t2w, flw, &score);
    benchmark::DoNotOptimize(score);
  }
  // The peer's score is 1 minus the larger count of -1 voxels over the grid's voxels. With 20 and
  // 9 void slices, the larger count is 20 slices, giving 1 - 20/182 ≈ 0.890.
  state.counters["python_s"] = twk::bench::pythonBestSeconds(
      "import numpy as np, nibabel as nib",
      "a, b = '" + t2.string() + "', '" + flair.string() + "'",
      "[1.0 - max(np.count_nonzero(np.asarray(nib.load(a).dataobj) == -1), "
      "np.count_nonzero(np.asarray(nib.load(b).dataobj) == -1)) / (182 * 218 * 182) for i in range(50)]");
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
}

void BM_HeadMask256(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int n = 256;
  auto t1 = std::make_unique<CVol>();
  // The frame and the vector below share one layout, index (z*n+y)*n+x. The memcpy copies 2 bytes
  // a voxel, so the frame and the NIfTI file hold the same values.
  t1->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{n, n, n, 1}, true);
  t1->spc = SPC{1.0, 1.0, 1.0};
  std::vector<uint16_t> values(size_t(n) * n * n);
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        // The ellipsoid has semi-axes 90, 105 and 80 voxels. r <= 0.5 is the core at 100, the rest
        // of the ellipsoid is a shell at 70, and outside is background at 10, each with noise of
        // sd 3.
        const double r = std::pow((x - 128) / 90.0, 2) + std::pow((y - 128) / 105.0, 2) + std::pow((z - 128) / 80.0, 2);
        const double v = (r <= 1.0 ? (r <= 0.5 ? 100.0 : 70.0) : 10.0) + noise(random);
        // The value is clamped at 0 because converting a negative double to uint16_t is undefined.
        // The cast truncates, so 12.7 is stored as 12.
        values[(size_t(z) * n + y) * n + x] = uint16_t(std::max(0.0, v));
      }
  std::memcpy(t1->frame->data, values.data(), values.size() * 2);
  const fs::path path = benchFolder() / "head256.nii";
  const DIM3D dim{n, n, n, 1};
  VA_NiftiSaveVol(CString::fromUtf8(path.string()), values.data(), 16, &dim, &t1->spc, nullptr, nullptr, nullptr, 1,
                  nullptr, false);
  for (auto _ : state) {
    // FramePtr owns the mask, so each iteration's mask is freed inside the timed loop.
    FramePtr mask(twk::batch::TW_FLAIRSYNTH_HeadMask(t1.get()));
    benchmark::DoNotOptimize(mask.get());
  }
  // nibabel indexes the data as (x, y, z), so m[:, :, k] is one z-slice. The holes are filled
  // slice by slice, and the median's size of 1 along z keeps it within each slice.
  state.counters["python_s"] = twk::bench::pythonBestSeconds(
      "import numpy as np, nibabel as nib\nfrom scipy import ndimage",
      "v = np.asarray(nib.load('" + path.string() + "').dataobj)",
      "m = v >= 12.0; m = np.stack([ndimage.binary_fill_holes(m[:, :, k]) for k in range(m.shape[2])], 2); "
      "m = ndimage.median_filter(m.astype(np.uint8), size=(3, 3, 1))");
  state.counters["peak_MB"] = twk::bench::peakMegabytes();
}

// One trio: the deformed pair's T1, its T2 as the T2 and again as the FLAIR (two registrations of
// the same size as a real trio's), against elastix run on the same two moving volumes.
void BM_TrioNormalisationAgainstElastix(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path folder = benchFolder() / "trio";
  // Output of earlier runs is removed, so the normalisation and elastix start from an empty
  // folder.
  fs::remove_all(folder);
  fs::create_directories(folder / "out");
  fs::create_directories(folder / "elastix");
  const auto writeText = [](const fs::path& path, const char* text) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(text, f);
      std::fclose(f);
    }
  };
  writeText(folder / "pair.py", twk::flairtest::kDeformedPairScript);
  writeText(folder / "elastix" / "bspline.txt", twk::flairtest::kElastixBSpline);
  // The script gets the folder and the case name; the names read below expect it to write
  // S09_t1.nii and S09_t2.nii. The paths are single-quoted for the shell.
  const std::string python = "/usr/bin/python3 '" + (folder / "pair.py").string() + "' '" + folder.string() + "' S09";
  if (std::system(python.c_str()) != 0) {
    state.SkipWithError("the pair could not be written");
    return;
  }
  const CString t1 = CString::fromUtf8((folder / "S09_t1.nii").string());
  const CString t2 = CString::fromUtf8((folder / "S09_t2.nii").string());
  const CString out = CString::fromUtf8((folder / "out").string());
  // This registers the T2 onto the T1 with the B-spline parameter file, with all of elastix's
  // output discarded.
  const std::string elastix = "elastix -f '" + (folder / "S09_t1.nii").string() + "' -m '" +
                              (folder / "S09_t2.nii").string() + "' -p '" + (folder / "elastix" / "bspline.txt").string() +
                              "' -out '" + (folder / "elastix").string() + "' > /dev/null 2>&1";
  double elastixSeconds = 0;
  for (auto _ : state) {
    CString error;
    // The T2 is passed both as the T2 and as the FLAIR, so the run does two registrations of the
    // size a real trio needs.
    if (!twk::batch::NormalizeOneCase(false, L"", L"", t1, t2, t2, out, &error, false)) {
      state.SkipWithError("the trio's normalisation failed");
      return;
    }
    // The benchmark's clock is paused while elastix runs, so only the normalisation is timed.
    // elastix is timed on its own with steady_clock.
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    // elastix runs twice to match the two moving volumes. Both runs write into the same elastix
    // folder.
    for (int moving = 0; moving < 2; ++moving)
      if (std::system(elastix.c_str()) != 0) {
        state.SkipWithError("elastix failed");
        return;
      }
    elastixSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  // With Iterations(2), this is the sum of both iterations' elastix seconds divided by 2.
  state.counters["elastix_s"] = elastixSeconds / double(state.iterations());
}

}  // namespace

// Each of these benchmarks runs a fixed count of iterations reported in seconds.
BENCHMARK(BM_FovScore50Trios)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_HeadMask256)->Unit(benchmark::kSecond)->Iterations(1);
// UseRealTime reports wall-clock time instead of the main thread's CPU time.
BENCHMARK(BM_TrioNormalisationAgainstElastix)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
