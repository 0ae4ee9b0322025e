// The brain study batches against a peer in the same run.
// CT brain atrophy: five head CT studies of 512 x 512 x 300 (pydicom, brain_batch_bench_data.py)
// through the whole batch (the DICOM extraction into list files, loading, ICC and CSF masks, the log
// line and the mask document) against dcm2niix converting the same five studies into NIfTI;
// counters: seconds per study of each and their ratio (aim: the batch without mask documents
// within 3x of the conversion alone).
// Lesion case: one FLAIR case folder of 256 x 256 x 48 through the DICOM batch's case step (loading
// the series, the library's segmentation, the new document and its layers) against the library's
// NIfTI batch on the same voxels as one NIfTI file, both in every iteration in alternating order;
// counters: the median seconds of each and their ratio (aim within 1.3x). Both runs use the lesion
// record's defaults.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BenchViews.h"
#include "BrainDialogs.h"
#include "CtBrainAtrophy.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "Gyrelab.h"
#include "ScriptedUi.h"
#include "TestPaths.h"
#include "WmlBatches.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStudies = 5;

QApplication& app() {
  static int argc = 1;
  static char name[] = "bench_brain_batches";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!QApplication::instance()) new QApplication(argc, argv);
  return *static_cast<QApplication*>(QApplication::instance());
}

// This run's outputs, removed when the benchmark ends.
struct RunFolder {
  fs::path path = fs::temp_directory_path() / ("twk_bench_brain_" + std::to_string(::getpid()));
  RunFolder() { fs::create_directories(path / "temp"); }
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
const fs::path& root() {
  static const RunFolder folder;
  return folder.path;
}

// The studies (about 800 MB), written once and kept for later runs.
const fs::path& dataRoot() {
  static const fs::path p = fs::temp_directory_path() / "twk_bench_brain_data";
  return p;
}

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

bool writeData(const std::string& args) {
  const std::string command =
      "/usr/bin/python3 " + std::string(TWK_BENCH_DIR) + "/brain_batch_bench_data.py " + args + " > /dev/null";
  return std::system(command.c_str()) == 0;
}

// Views for the documents the batches open, with the editor's temporary folder in this run's folder.
struct Views : twk::bench::BatchViews {
  Views() : BatchViews(root() / "temp") {}
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CtAtrophyBatchAgainstDcm2niix(benchmark::State& state) {
  app();
  const fs::path data = dataRoot() / "ct";
  if (!fs::exists(data / "dicom") && !writeData("ct " + data.string() + " " + std::to_string(kStudies))) {
    state.SkipWithError("the CT studies were not written");
    return;
  }
  const fs::path masks = root() / "ct_masks", nifti = root() / "ct_nifti";
  fs::create_directories(masks);
  fs::create_directories(nifti);
  Views views;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  double batch = 0, conversion = 0;
  for (auto _ : state) {
    // The dialog's defaults: no several-studies filter, 20 to 360 slices, 3D, ICC 500-1150; the
    // mask documents as the argument says.
    ui.clear();
    ui.answerValues({0, 12, 1, 20, 360, 1, 500, 1150, 6, 7, 0.5, 1040, double(state.range(0))},
                    {wide(data / "dicom"), wide(masks), wide(root() / "ct_log.txt")});
    auto start = std::chrono::steady_clock::now();
    if (!TW_DlgOstrel()) {
      state.SkipWithError(("the batch failed: " + ui.lastMessage().toUtf8()).c_str());
      return;
    }
    batch = secondsSince(start) / kStudies;
    start = std::chrono::steady_clock::now();
    for (int s = 0; s < kStudies; ++s) {
      const std::string command = "dcm2niix -o " + nifti.string() + " -f S" + std::to_string(s) + " -z n -b n " +
                                  (data / "dicom" / ("S" + std::to_string(s))).string() + " > /dev/null 2>&1";
      if (std::system(command.c_str()) != 0) {
        state.SkipWithError("dcm2niix failed");
        return;
      }
    }
    conversion = secondsSince(start) / kStudies;
  }
  state.counters["batch_s_per_study"] = batch;
  state.counters["dcm2niix_s_per_study"] = conversion;
  state.counters["ratio"] = conversion > 0 ? batch / conversion : 0;
}
// Argument: 0 segmentation and log line only, 1 with the mask documents saved as well.
BENCHMARK(BM_CtAtrophyBatchAgainstDcm2niix)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_WmlCaseStepAgainstNiftiBatch(benchmark::State& state) {
  app();
  const fs::path data = dataRoot() / "flair";
  if (!fs::exists(data / "case") && !writeData("flair " + data.string())) {
    state.SkipWithError("the FLAIR case was not written");
    return;
  }
  const fs::path target = root() / "flair_nifti_out";
  fs::create_directories(target);
  Views views;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const auto caseStep = [&]() -> double {
    VA_ROIINFO whiteMatter{};
    double threshold = 0;
    CString status;
    const auto start = std::chrono::steady_clock::now();
    CDrawDoc* doc = ProcessWMLfromDicomFolder(&g_WmlVentrSeg, wide(data / "case"), &whiteMatter, &threshold, &status);
    const double seconds = secondsSince(start);
    if (!doc) {
      state.SkipWithError(("the case step failed: " + status.toUtf8()).c_str());
      return -1;
    }
    TW_DocumentHooks().closeDocument(doc);  // the case step's document is the framework's
    return seconds;
  };
  const auto niftiStep = [&]() -> double {
    ui.clear();
    ui.answerMessage(IDYES);  // "1 Volumes will be processed. Proceed?"
    const auto start = std::chrono::steady_clock::now();
    if (!BP_WMlesionsFlair_BatchProcess(&g_WmlVentrSeg, wide(data / "nifti"), wide(target))) {
      state.SkipWithError("the NIfTI batch failed");
      return -1;
    }
    return secondsSince(start);
  };
  // Both steps in every iteration, their order alternating, so that a loaded machine weighs on
  // both alike; the counters are the medians over the iterations.
  std::vector<double> cases, niftis;
  for (auto _ : state) {
    const bool caseFirst = cases.size() % 2 == 0;
    const double first = caseFirst ? caseStep() : niftiStep();
    const double second = first < 0 ? -1 : caseFirst ? niftiStep() : caseStep();
    if (first < 0 || second < 0) return;
    cases.push_back(caseFirst ? first : second);
    niftis.push_back(caseFirst ? second : first);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double caseMedian = median(cases), niftiMedian = median(niftis);
  state.counters["case_step_s"] = caseMedian;
  state.counters["nifti_batch_s_per_file"] = niftiMedian;
  state.counters["ratio"] = niftiMedian > 0 ? caseMedian / niftiMedian : 0;
}
BENCHMARK(BM_WmlCaseStepAgainstNiftiBatch)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(6);

}  // namespace
