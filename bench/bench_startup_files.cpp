// Start-up through CDrawApp::InitInstance, headless (a scripted UI answers, the offscreen platform),
// in a program folder holding the kinetic-model plug-in and one of the program's own files at N and
// 10 N parts: the options file of N lines, the profile of N keys or N recent entries, the PHI profile
// of N rules. Each iteration writes the file, starts the program and closes its main frame (which
// writes the options file and the profile back), so that every start reads the file at its size.
// Beside the time: the peak of resident memory over what the process held before the start and the
// file's bytes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchKit.h"
#include "DrawApp.h"
#include "MainFrame.h"
#include "ScriptedUi.h"
#include "TestPaths.h"

namespace fs = std::filesystem;

namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "bench_startup_files";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The program folder, removed when the process ends.
struct ProgramFolder {
  ProgramFolder() : path(fs::temp_directory_path() / ("bench_startup_files_" + std::to_string(::getpid()))) {
    fs::create_directories(path);
    fs::create_symlink(KINMODELS_LIBRARY, path / "libKinmodels.so");
  }
  ~ProgramFolder() {
    std::error_code error;
    fs::remove_all(path, error);
  }
  fs::path path;
};

fs::path programFolder() {
  static const ProgramFolder folder;
  return folder.path;
}

enum class Shape { None, OptionLines, ProfileKeys, RecentEntries, PhiRules };

// The file of the shape with n parts, written into the folder; its name and text.
std::pair<std::string, std::string> fileOf(Shape shape, int64_t n) {
  std::string text;
  switch (shape) {
    case Shape::None: return {};
    case Shape::OptionLines: {
      // Lines the reader takes, the numeric keys in turn.
      static const char* const lines[] = {"InterpVols:=1",      "InterpRois:=0",        "VolCursor:=1",
                                          "ToolbarAlign:=2",    "ImageOpenLayout:=0",   "VisualStyle:=0",
                                          "DefaultInterpolation:=1", "DocBakgroundColor:=12607584"};
      for (int64_t i = 0; i < n; ++i) (text += lines[i % 8]) += '\n';
      return {"TarnwickConfig.txt", text};
    }
    case Shape::ProfileKeys:
      text = "[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:640:480\n[Other]\n";
      for (int64_t i = 0; i < n; ++i) text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
      return {"Tarnwick.ini", text};
    case Shape::RecentEntries:
      text = "[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:640:480\n[Recent%20File%20List]\n";
      for (int64_t i = 1; i <= n; ++i)
        text += "File" + std::to_string(i) + "=/data/studies/case" + std::to_string(i) + "/head.nii\n";
      return {"Tarnwick.ini", text};
    case Shape::PhiRules:
      for (int64_t i = 0; i < n; ++i) {
        char rule[40];
        std::snprintf(rule, sizeof rule, "(%04X,%04X) remove\n", unsigned(0x0011 + 2 * (i / 0x10000)),
                      unsigned(i % 0x10000));
        text += rule;
      }
      return {"TarnwickPHIprofile.txt", text};
  }
  return {};
}

void startUp(benchmark::State& state, Shape shape) {
  application();
  const fs::path folder = programFolder();
  const auto [name, text] = fileOf(shape, state.range(0));
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* own : {"TarnwickConfig.txt", "Tarnwick.ini", "TarnwickPHIprofile.txt"}) fs::remove(folder / own);
    if (!name.empty()) std::ofstream(folder / name, std::ios::binary) << text;
    ui.clear();
    twk::bench::resetResidentPeak();
    const double before = twk::bench::residentPeakMegabytes();
    state.ResumeTiming();
    {
      CDrawApp app;
      app.SetProgramFolder(CString::fromUtf8(folder.string()));
      app.SetInstallQtUi(false);
      if (!app.InitInstance()) state.SkipWithError("start-up failed");
      else app.MainFrame()->close();
    }
    state.PauseTiming();
    peak = std::max(peak, twk::bench::residentPeakMegabytes() - before);
    if (!ui.messages.empty()) state.SkipWithError(("start-up said: " + ui.lastMessage().toUtf8()).c_str());
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
  state.counters["file_KB"] = double(text.size()) / 1024.0;
}

void BM_StartUpBare(benchmark::State& state) { startUp(state, Shape::None); }
void BM_StartUpOptionsFileLines(benchmark::State& state) { startUp(state, Shape::OptionLines); }
void BM_StartUpProfileKeys(benchmark::State& state) { startUp(state, Shape::ProfileKeys); }
void BM_StartUpProfileRecentEntries(benchmark::State& state) { startUp(state, Shape::RecentEntries); }
void BM_StartUpPhiProfileRules(benchmark::State& state) { startUp(state, Shape::PhiRules); }

}  // namespace

BENCHMARK(BM_StartUpBare)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpOptionsFileLines)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpProfileKeys)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpProfileRecentEntries)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpPhiProfileRules)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
