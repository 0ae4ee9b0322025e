// The document and NIfTI folder batches. Split: twenty documents of three layers (256 x 256 x 32:
// a 16-bit image and two ROIs) split into NIfTI folders, against python3-nibabel saving the same
// arrays (the image as int16, the ROIs as uint8) in the same run; counters: seconds of each, their
// ratio, and the peak memory against the largest document's size. Reformat: twenty NIfTI files
// (128 x 128 x 32 float32, spacings varying by file) onto a common 1.5 mm grid, against scipy's
// affine_transform (order 1) of the same files after nibabel reads them; counters: seconds of each
// and the speed-up on the threads given (taskset the run to 4 cores for the 4-thread figure).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BenchKit.h"
#include "BenchViews.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DocumentFolderBatches.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "Vol.h"
#include "registration/NiftiReformat.h"
#include "volume/Frame.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDocs = 20, kW = 256, kH = 256, kD = 32;

// Each call empties and recreates a folder under the temp directory named by this process's id, so
// a second call with the same name wipes what the first left there.
fs::path benchFolder(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("twk_bench_folders_" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// The caller owns the returned volume. Sizing by lineBytes rather than by width covers any row
// padding the frame has, and every byte comes from a hash of its index plus the seed, so the
// content is fixed for a given seed.
CVol* volume(FRMTYPE type, int bpv, const wchar_t* name, int seed) {
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(type, bpv, DIM3D{kW, kH, kD, 1}, true);
  vol->name = name;
  vol->spc = SPC{0.8, 0.8, 2.0};
  const int64_t bytes = vol->frame->lineBytes * kH * kD;
  for (int64_t i = 0; i < bytes; ++i) vol->frame->data[i] = uint8_t((i * 2654435761u + seed) >> 13);
  return vol;
}

void writeDocuments(const fs::path& folder) {
  for (int i = 0; i < kDocs; ++i) {
    auto* doc = new CDrawDoc;
    const fs::path path = folder / ("case" + std::to_string(i) + ".twk");
    doc->SetPathName(wide(path));
    // Each document gets one set of three layers, their seeds offset by one, so the two ROIs of a
    // document and the documents among themselves differ.
    twk::testkit::addSet(doc, {twk::testkit::makeLayer(volume(FRM_INT, 16, L"image", i)),
                               twk::testkit::makeLayer(volume(FRM_ROI, 1, L"lesion", i + 1)),
                               twk::testkit::makeLayer(volume(FRM_ROI, 1, L"organ", i + 2))});
    // The document is saved under the path it was given and then deleted, so only the files stay
    // behind for the split to read.
    doc->Save(wide(path), nullptr, false, true, false);
    delete doc;
  }
}

void BM_SplitTwentyDocuments(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  twk::bench::BatchViews hooks(benchFolder("temp"));
  const fs::path source = benchFolder("split_source"), target = benchFolder("split_target");
  writeDocuments(source);
  double seconds = 0;
  for (auto _ : state) {
    // Clearing first keeps answers left over from the last iteration out of this one; the split
    // then takes the two paths, answers No and then OK, in that order.
    ui.clear();
    ui.answerValuesText({wide(source), wide(target)}).answerMessage(IDNO).answerMessage(IDOK);
    // The target is emptied outside the timed span, so each run writes into a fresh folder and
    // only the split itself is counted.
    fs::remove_all(target);
    fs::create_directories(target);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = twk::batch::TW_SplitTwkDocsToNiiFolders();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError(("the split failed: " + ui.lastMessage().toUtf8()).c_str());
  }
  // Per-run seconds averaged over the two fixed iterations.
  const double ours = seconds / double(state.iterations());
  // The peer saves sixty files of the same shapes and types, but from its own random arrays, so
  // the contents differ from ours while the sizes match.
  const double peer = twk::bench::pythonBestSeconds(
      "import numpy as np\nimport nibabel as nib\nimport os",
      "rng = np.random.default_rng(1)\n"
      "img = rng.integers(0, 4000, (256, 256, 32), dtype=np.int16)\n"
      "roi = (rng.random((256, 256, 32)) > 0.5).astype(np.uint8)\n"
      "out = '" + benchFolder("nibabel").string() + "'\n"
      "aff = np.diag([0.8, 0.8, 2.0, 1.0])",
      "[(nib.save(nib.Nifti1Image(img, aff), out + '/i%d.nii' % k), nib.save(nib.Nifti1Image(roi, aff), out + '/a%d.nii' % k),"
      " nib.save(nib.Nifti1Image(roi, aff), out + '/b%d.nii' % k)) for k in range(20)]");
  state.counters["split_s"] = ours;
  state.counters["nibabel_s"] = peer;
  // -1 marks a Python time that came back as zero or less, which keeps the ratio from dividing by
  // zero.
  state.counters["ratio_to_nibabel"] = peer > 0 ? ours / peer : -1;
  // The largest document: the 16-bit image and two 1-bit ROIs.
  const double documentMb = (double(kW) * kH * kD * 2 + 2.0 * kW * kH * kD / 8) / (1024.0 * 1024.0);
  // The peak covers the whole process so far, including the writing of the documents.
  state.counters["peak_mb"] = twk::bench::peakMegabytes();
  state.counters["document_mb"] = documentMb;
}
BENCHMARK(BM_SplitTwentyDocuments)->Unit(benchmark::kSecond)->Iterations(2);

void BM_ReformatTwentyNiftiFiles(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path source = benchFolder("nifti_source"), target = benchFolder("nifti_target");
  // Spacings grow with k: f00 is 0.8 x 0.9 x 2.0 mm, f19 is 1.18 x 0.9 x 2.95 mm.
  const std::string write =
      "import numpy as np\nimport nibabel as nib\nrng = np.random.default_rng(3)\n"
      "for k in range(20):\n"
      "    z = (0.8 + 0.02 * k, 0.9, 2.0 + 0.05 * k)\n"
      "    nib.save(nib.Nifti1Image((rng.random((128, 128, 32)) * 1000).astype(np.float32), np.diag(list(z) + [1.0])),"
      " '" + source.string() + "/f%02d.nii' % k)\n";
  {
    const fs::path script = benchFolder("scripts") / "write.py";
    FILE* f = std::fopen(script.string().c_str(), "w");
    std::fputs(write.c_str(), f);
    std::fclose(f);
    // A nonzero exit from Python skips the benchmark, since without the files there is nothing to
    // reformat.
    if (std::system(("/usr/bin/python3 " + script.string()).c_str()) != 0) state.SkipWithError("nibabel wrote nothing");
  }
  double resolution = 0, ex = 0, ey = 0, ez = 0;
  int maxT = 0;
  bool single = false;
  // Of the outputs only the extents are used below; the grid size comes from dividing each by 1.5
  // and rounding up, so an extent of 151.04 gives 101 voxels.
  VA_DetermineCommonDimAndResl(wide(source), &resolution, &ex, &ey, &ez, &maxT, &single, false);
  const int w = int(std::ceil(ex / 1.5)), h = int(std::ceil(ey / 1.5)), d = int(std::ceil(ez / 1.5));
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = VA_ReformatToCommonDimAndResl(wide(source), wide(target), 1.5, w, h, d, 1, false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError("the reformat failed");
  }
  const double ours = seconds / double(state.iterations());
  // The scipy side samples the same w x h x d grid at 1.5 / spacing steps, with its offset set so
  // the centres of the input and output grids coincide.
  const double peer = twk::bench::pythonBestSeconds(
      "import numpy as np\nimport nibabel as nib\nimport glob\nfrom scipy.ndimage import affine_transform",
      "files = sorted(glob.glob('" + source.string() + "/*.nii'))\n"
      "shape = (" + std::to_string(w) + ", " + std::to_string(h) + ", " + std::to_string(d) + ")\n"
      "def one(p):\n"
      "    s = nib.load(p)\n"
      "    a = s.get_fdata()\n"
      "    z = np.array(s.header.get_zooms()[:3])\n"
      "    sc = 1.5 / z\n"
      "    off = (np.array(a.shape) - 1) / 2.0 - (np.array(shape) - 1) / 2.0 * sc\n"
      "    return affine_transform(a, sc, off, output_shape=shape, order=1)",
      "[one(p) for p in files]");
  state.counters["reformat_s"] = ours;
  state.counters["scipy_s"] = peer;
  // Unlike the split's ratio, this is peer over ours, so above 1 means faster than scipy.
  state.counters["speedup_vs_scipy"] = peer > 0 ? peer / ours : -1;
}
BENCHMARK(BM_ReformatTwentyNiftiFiles)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
