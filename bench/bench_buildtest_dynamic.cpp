// The build test's dynamic group: its wall time through the driver and harness (the kinetic-model
// cases with their text and map comparisons, the map batch features, the TAC, the liver vessels, the
// save-load and the aggregation) against the same work called directly on the same documents
// (result text, then maps; nothing compared), in the same run. The ratio is the harness's overhead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BenchViews.h"
#include "BuildTestDriver.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DynExp.h"
#include "ImageOpen.h"
#include "KineticModelHost.h"
#include "LiverDualInput.h"
#include "MapFeatureBatch.h"
#include "ParametricMaps.h"
#include "AbtBenchKit.h"
#include "ScriptedUi.h"
#include "TacVolume.h"
#include "TestPaths.h"
#include "Vol.h"
#include "geometry/Dynamic4D.h"

namespace {

namespace fs = std::filesystem;

CString wide(const fs::path& p) { return twk::bench::WidePath(p); }

// A fresh copy of the data tree, the program's kinetic-model host with the plug-in, views for the
// documents and the work folder; everything put back at the end.
struct DynamicRun {
  DynamicRun() : views(fs::temp_directory_path()), savedTemp(TW_Options().tempFolder) {
    tree = twk::bench::CopyAbtTree("dyn_");
    loaded = host.LoadDomain(CString(KINMODELS_LIBRARY));
    TW_SetDynExpHost(&host);
    TW_SetDocumentDynExp(&host);
    TW_EditOptions().tempFolder = wide(fs::temp_directory_path());
  }
  ~DynamicRun() {
    TW_CloseAllDocumentsBut(nullptr, false);
    TW_SetDynExpHost(nullptr);
    TW_SetDocumentDynExp(nullptr);
    TW_EditOptions().tempFolder = savedTemp;
    fs::remove_all(tree);
  }
  twk::ScriptedUi ui;
  twk::ScopedUi scoped{ui};
  twk::bench::BatchViews views;
  CString savedTemp;
  fs::path tree;
  CDynExp host;
  bool loaded = false;
};

// The case documents of the tree and their models (document.txt: "--model <m> ... <document>").
struct CaseDocument {
  fs::path path;
  int model;
};
std::vector<CaseDocument> caseDocuments(const fs::path& tree) {
  std::vector<CaseDocument> out;
  for (const auto& entry : fs::recursive_directory_iterator(tree / "DIDU")) {
    if (entry.path().filename() != "document.txt") continue;
    std::ifstream in(entry.path());
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    int model = -1;
    std::string document;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "--model" && i + 1 < words.size()) model = std::atoi(words[i + 1].c_str());
      if (words[i].size() > 4 && words[i].substr(words[i].size() - 4) == ".twk" && document.empty()) document = words[i];
    }
    if (model >= 0 && !document.empty()) out.push_back({entry.path().parent_path() / document, model});
  }
  return out;
}

// Opens a case document, calculates its result text (mode 3) and its maps (mode 2) with every
// output requested, and closes it; false when either calculation failed.
bool calculateCase(const CaseDocument& c) {
  int requested[20];
  for (int& r : requested) r = 1;
  CDrawDoc* doc = TW_OpenImageDocument(wide(c.path), true, false);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  CString text;
  const bool calculated =
      set &&
      twk::dynamic::ActivateParametricMapCalculation(*set, c.model, requested, 15, 3, &text, nullptr, false, false, 0) &&
      twk::dynamic::ActivateParametricMapCalculation(*set, c.model, requested, 15, 2, nullptr, nullptr, false, false, 0);
  TW_CloseAllDocumentsBut(nullptr, false);
  return calculated;
}

void BM_DynamicGroupThroughTheHarness(benchmark::State& state) {
  DynamicRun run;
  ::setenv("TARNWICK_ABT_ROOT", run.tree.c_str(), 1);
  ABT_GROUPS groups;
  groups[ABT_DYNAMIC] = ABT_DynamicTests();
  for (auto _ : state) {
    run.ui.clear();
    if (!run.loaded || !ABT_RunGroups(ABT_MenuSelections(2), groups) || run.ui.messages.empty() ||
        run.ui.messages.back().toUtf8().find(" - FAIL") != std::string::npos) {
      state.SkipWithError("the dynamic group did not pass");
      break;
    }
  }
  ::unsetenv("TARNWICK_ABT_ROOT");
}
BENCHMARK(BM_DynamicGroupThroughTheHarness)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same calculations directly: each case document opened, the result text (mode 3) and the
// maps (mode 2) calculated, the document closed; then the map batch features of the BM3 folder, the
// TAC opened, the liver vessels removed on the last time point, the Ktrans/Ve document saved and
// reopened, the aggregation made.
void BM_DynamicMapsDirectly(benchmark::State& state) {
  DynamicRun run;
  const std::vector<CaseDocument> cases = caseDocuments(run.tree);
  const uint8_t option = TW_Options().loadDmdbFromTwk;
  TW_EditOptions().loadDmdbFromTwk = 1;
  for (auto _ : state) {
    for (const CaseDocument& c : cases) {
      if (!calculateCase(c)) {
        state.SkipWithError("a case did not calculate");
        break;
      }
    }
    CString table;
    if (!twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(run.tree / "DIDU" / "BM3"), &table)) {
      state.SkipWithError("the map batch did not run");
      break;
    }
    CDrawDoc* liver = TW_OpenImageDocument(wide(run.tree / "BloodVesselSegmentation" / "Vbvs.twk"), true, false);
    CDrawSet* liverSet = liver ? liver->GetActiveSet() : nullptr;
    CDrawView* liverView = liver ? liver->GetActiveOrFirstView() : nullptr;
    int maxT = 0, index = 0;
    if (!liverSet || !liverSet->MaxT(&maxT, &index)) {
      state.SkipWithError("the liver series did not open");
      break;
    }
    liverSet->VolChangeSlice(liverView, 1, maxT - 1, 0, 0);
    benchmark::DoNotOptimize(twk::liver::LiverDCDI_BloodVesselSegment_TimeOfActiveRise(*liverSet, liverView, true));
    liverSet->VolChangeSlice(liverView, 1, 0, 0, 0);
    TW_CloseAllDocumentsBut(nullptr, false);
    CDrawDoc* maps = TW_OpenImageDocument(wide(run.tree / "DIDU" / "M8_KtransVe" / "KtransVe.twk"), true, false);
    if (maps && maps->Save(wide(run.tree / "DIDU" / "M8_KtransVe" / "SaveKtransVe.twk"), nullptr, false, false, false))
      benchmark::DoNotOptimize(TW_OpenImageDocument(wide(run.tree / "DIDU" / "M8_KtransVe" / "SaveKtransVe.twk"), true, false));
    TW_CloseAllDocumentsBut(nullptr, false);
    benchmark::DoNotOptimize(TW_OpenTacAs4D(1, wide(run.tree / "LoadTacAs4D" / "TestTac.txt"), true));
    CDrawDoc* series = TW_OpenImageDocument(wide(run.tree / "DynamicAggregate" / "V0.twk"), true, false);
    if (const CVol* base = series && series->GetActiveSet() ? series->GetActiveSet()->GetBaseVol() : nullptr) {
      CVol* aggregate = VA_AggregateVolume4D(0, true, base, true);
      benchmark::DoNotOptimize(TW_CreateDocumentFromVolume(&aggregate));
      delete aggregate;
    }
    TW_CloseAllDocumentsBut(nullptr, false);
  }
  TW_EditOptions().loadDmdbFromTwk = option;
  state.counters["cases"] = double(cases.size());
}
BENCHMARK(BM_DynamicMapsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One kinetic-model case of the group by its place among the case documents (sorted by path):
// result text and maps as above, the processor time of every thread counted. The counter "model"
// names the case's model.
void BM_DynamicCase(benchmark::State& state) {
  DynamicRun run;
  std::vector<CaseDocument> cases = caseDocuments(run.tree);
  std::sort(cases.begin(), cases.end(), [](const CaseDocument& a, const CaseDocument& b) { return a.path < b.path; });
  const size_t index = size_t(state.range(0));
  if (index >= cases.size()) {
    state.SkipWithError("no such case");
    return;
  }
  const CaseDocument& c = cases[index];
  const uint8_t option = TW_Options().loadDmdbFromTwk;
  TW_EditOptions().loadDmdbFromTwk = 1;
  for (auto _ : state) {
    if (!calculateCase(c)) {
      state.SkipWithError("the case did not calculate");
      break;
    }
  }
  TW_EditOptions().loadDmdbFromTwk = option;
  state.counters["model"] = c.model;
  state.SetLabel(c.path.parent_path().filename().string());
}
BENCHMARK(BM_DynamicCase)->DenseRange(0, 27)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
