// The automatic build test's registration group: its wall time through the driver and harness
// against the same landmark registrations called directly (the pairs opened, their landmark files
// loaded, the 17 registrations of the landmark test, twice as the group runs it) in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AppOptions.h"
#include "BenchViews.h"
#include "BuildTestDriver.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ImageOpen.h"
#include "LandmarkRegistration.h"
#include "RegistrationTests.h"
#include "AbtBenchKit.h"
#include "ScriptedUi.h"
#include "VectRois.h"
#include "Vol.h"

namespace {

namespace fs = std::filesystem;

fs::path copyTree() { return twk::bench::CopyAbtTree("reg_"); }

CString wide(const fs::path& p) { return twk::bench::WidePath(p); }

struct Views : twk::bench::BatchViews {
  Views() : BatchViews(fs::temp_directory_path()) {}
  ~Views() { TW_CloseAllDocumentsBut(nullptr, false); }
};

void BM_RegistrationGroupThroughTheHarness(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  Views views;
  const fs::path tree = copyTree();
  ::setenv("TARNWICK_ABT_ROOT", tree.c_str(), 1);
  ABT_GROUPS groups;
  groups[ABT_REGISTRATION] = ABT_RegistrationTests();
  for (auto _ : state) {
    ui.clear();
    if (!ABT_RunGroups(ABT_MenuSelections(6), groups) || ui.messages.empty() ||
        ui.messages.back().toUtf8().find(" - FAIL") != std::string::npos) {
      state.SkipWithError("the registration group did not pass");
      break;
    }
  }
  ::unsetenv("TARNWICK_ABT_ROOT");
  fs::remove_all(tree);
}
BENCHMARK(BM_RegistrationGroupThroughTheHarness)->Unit(benchmark::kMillisecond)->UseRealTime();

// Registers the source of the open pair onto the target with the setting and drops the result.
void registerOnce(CDrawSet* target, CDrawView* view, const ABT_LANDMARK_SETTING& setting) {
  g_LandmarkRegisterParms.interpolation = setting.interpolation;
  g_LandmarkRegisterParms.transformType = setting.transform;
  g_LandmarkRegisterParms.degree = setting.degree;
  if (target && twk::registration::Register3D_WithInitPoints(*target, view, false, false)) {
    CVol* result = target->GetLayerVol(1);
    target->DeleteLayerVol(&result);
  }
}

void BM_LandmarkRegistrationsDirectly(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  Views views;
  const fs::path tree = copyTree();
  const fs::path folder = tree / "QM24_RegistrationManual";
  const NPNTREGPARMS saved = g_LandmarkRegisterParms;
  g_LandmarkRegisterParms.transformFile.Empty();
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      CDrawDoc* mri = TW_OpenImageDocument(wide(folder / "prost_MRI.img"), true, false, 1);
      CDrawDoc* us = TW_OpenImageDocument(wide(folder / "prost_US.img"), true, false, 1);
      if (mri && us) {
        twk::files::VectRoiLoad(*us->GetActiveSet(), wide(folder / "Prostate_US_LM.vroi"));
        twk::files::VectRoiLoad(*mri->GetActiveSet(), wide(folder / "Prostate_MRI_LM.vroi"));
        for (const ABT_LANDMARK_SETTING& setting : ABT_ProstateLandmarkSettings())
          registerOnce(mri->GetActiveSet(), mri->GetActiveOrFirstView(), setting);
      }
      TW_CloseAllDocumentsBut(nullptr, false);
      for (const char* pair : {"MonkeyTarget_3landmarks.twk|MonkeySource_3landmarks.twk", "mprage.twk|pet.twk"}) {
        const std::string names = pair;
        const size_t bar = names.find('|');
        CDrawDoc* target = TW_OpenImageDocument(wide(folder / names.substr(0, bar)), true, false);
        benchmark::DoNotOptimize(TW_OpenImageDocument(wide(folder / names.substr(bar + 1)), true, false));
        if (target) registerOnce(target->GetActiveSet(), target->GetActiveOrFirstView(), {1, 1, 0});
        TW_CloseAllDocumentsBut(nullptr, false);
      }
    }
  }
  g_LandmarkRegisterParms = saved;
  fs::remove_all(tree);
}
BENCHMARK(BM_LandmarkRegistrationsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

