// The DICOM folder batches against independent tools on the same data in the same run.
// Conversion: a tree of 20 series of 256 x 256 x 40 (single-image files) converted into NIfTI files
// by "Convert DICOM subfolders to NIFTI files" against dcm2niix on the same tree (aim: within 2
// times). PET tag correction: a 128 x 128 x 47 x 20 series corrected and written by the batch (load,
// correction, DICOM write, tree export) against a python3-pydicom script that reads the files, sets
// the same tags and writes them, timed with its interpreter start (aim: 2 times faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BenchViews.h"
#include "DicomBenchSeries.h"
#include "DicomFolderBatch.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "PetTagCorrection.h"
#include "ScriptedUi.h"
#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(TWK_BATCH_SOURCE_DIR) + "/tests/dicom_batch_fixtures.py";

struct Folders {
  fs::path root, tree, nifti, niix, pet, petTarget, pydicom;
};

const Folders& folders() {
  static const Folders f = [] {
    Folders r;
    r.root = fs::temp_directory_path() / ("twk_bench_dicom_batch_" + std::to_string(::getpid()));
    r.tree = r.root / "tree";
    r.nifti = r.root / "nifti";
    r.niix = r.root / "niix";
    r.pet = r.root / "pet";
    r.petTarget = r.root / "pet_target";
    r.pydicom = r.root / "pydicom";
    for (int i = 0; i < 20; ++i) TW_WriteBenchSeries((r.tree / ("s" + std::to_string(100 + i))).string(), 256, 256, 40);
    fs::create_directories(r.nifti);
    fs::create_directories(r.niix);
    fs::create_directories(r.petTarget);
    std::string durations;
    for (int t = 0; t < 20; ++t) durations += " 30000";
    const std::string command = std::string(TWK_DEBIAN_PYTHON) + " " + kFixtures + " pet128 '" + (r.pet / "case1").string() +
                                "' Dynamic '[11C]PIB' 100000 370 47" + durations;
    if (std::system(command.c_str()) != 0) std::abort();
    return r;
  }();
  return f;
}

// Views for the documents the batches open, with the editor's temporary folder in this run's folder.
struct Views : twk::bench::BatchViews {
  Views() : BatchViews(folders().root / "temp") {}
};

void BM_ConvertDicomSubfolders20x256x256x40(benchmark::State& state) {
  const Folders& f = folders();
  Views views;
  for (auto _ : state) {
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    ui.answerValuesText({CString::fromUtf8(f.tree.string()), CString::fromUtf8(f.nifti.string())});
    if (!twk::batch::TW_ConvertDicomSubfolders(false)) state.SkipWithError("the conversion failed");
  }
}
BENCHMARK(BM_ConvertDicomSubfolders20x256x256x40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Dcm2niix20x256x256x40(benchmark::State& state) {
  const Folders& f = folders();
  const std::string command = "dcm2niix -o '" + f.niix.string() + "' -f %f -z n -b n '" + f.tree.string() + "' > /dev/null 2>&1";
  for (auto _ : state) {
    fs::remove_all(f.niix);
    fs::create_directories(f.niix);
    if (std::system(command.c_str()) != 0) state.SkipWithError("dcm2niix failed");
  }
}
BENCHMARK(BM_Dcm2niix20x256x256x40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PetTagCorrection128x128x47x20(benchmark::State& state) {
  const Folders& f = folders();
  Views views;
  for (auto _ : state) {
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    ui.answerValuesText({CString::fromUtf8(f.pet.string()), CString::fromUtf8(f.petTarget.string())});
    state.PauseTiming();
    fs::remove_all(f.petTarget / "case1");
    state.ResumeTiming();
    if (!twk::batch::TW_BatchFixDicomTagsPerNIHinstruc()) state.SkipWithError("the tag correction failed");
  }
}
BENCHMARK(BM_PetTagCorrection128x128x47x20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PydicomTagCorrection128x128x47x20(benchmark::State& state) {
  const Folders& f = folders();
  const std::string command = std::string(TWK_DEBIAN_PYTHON) + " " + kFixtures + " tagfix '" + (f.pet / "case1").string() +
                              "' '" + f.pydicom.string() + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("the pydicom script failed");
}
BENCHMARK(BM_PydicomTagCorrection128x128x47x20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
