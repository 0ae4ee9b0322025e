// "DICOM Multi-protocol Register" over one examination of 12 series of 192 x 192 x 120 voxels (four
// visits of "AX T1", "AX T2" and "AX FLAIR" of a brain phantom under known rigid motions, written by
// pydicom) against the same eleven registrations run one by one through CDrawSet::RegisterAF3D, on
// the same volumes, preset and brain mask, in the same run. Counters: the workflow's seconds, the
// registrations' seconds, and the workflow's overhead over them in per cent (the assembly from the
// DICOM folder, the brain mask, the WM mask and the calibration).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "AutofocusOperations.h"
#include "BrainMultiProtocol.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "ScriptedUi.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "registration/AutoFocus.h"

namespace fs = std::filesystem;

namespace {

class BenchView : public CDrawView {
 public:
  void RedrawNow() override {}
  void ZoomAll() override {}
};

// Documents get a view without a window; closing removes the views and deletes the document.
struct Hooks {
  std::vector<std::unique_ptr<BenchView>> views;
  Hooks() {
    TW_OPENSERVICES services;
    services.createView = [this](CDrawDoc* doc) {
      views.push_back(std::make_unique<BenchView>());
      doc->AddView(views.back().get());
      return views.back().get();
    };
    TW_DocumentHooks().open = services;
    TW_DocumentHooks().closeDocument = [](CDrawDoc* doc) { close(doc); };
  }
  static void close(CDrawDoc* doc) {
    const std::vector<CDrawView*> shown = doc->Views();
    for (CDrawView* v : shown) doc->RemoveView(v);
    delete doc;
  }
  static void closeAll() {
    for (CDrawDoc* doc : TW_GetAllDocuments()) close(doc);
  }
};

const std::string& examination() {
  static const std::string folder = [] {
    const fs::path root = fs::temp_directory_path() / "bench_multiprotocol";
    fs::create_directories(root);
    const std::string exam = (root / "exam").string();
    if (!fs::exists(exam + "/truth.json")) {
      const std::string command = "/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) +
                                  "/app/segmentation/brain/tests/multiprotocol_phantom.py '" + exam +
                                  "' 4 'AX T1,AX T2,AX FLAIR' big";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the examination could not be written\n");
    }
    TW_EditOptions().tempFolder = CString::fromUtf8(root.string());
    return exam;
  }();
  return folder;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MultiProtocolRegisterAgainstRegistrations(benchmark::State& state) {
  const std::string folder = examination();
  Hooks hooks;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  double workflow = 0, registrations = 0;
  for (auto _ : state) {
    ui.clear();
    ui.answerFolder(CString::fromUtf8(folder))
        .cancelValues()
        .answerValues({})
        .answerValuesText({L"AX T1,AX T2,AX FLAIR"})
        .answerValuesText({L"AX T1"})
        .answerMessage(IDNO)
        .answerValues({});
    auto start = std::chrono::steady_clock::now();
    const bool ok = TW_BrainMultiProtocolDicomRegistration();
    workflow = seconds(start);
    const std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
    CDrawDoc* result = ok && docs.size() == 1 ? docs[0] : nullptr;
    if (!result) {
      state.SkipWithError("the workflow failed");
      break;
    }
    // The same registrations one by one: the eleven further series read from their folders
    // (series_01 .. series_11; series_00 is the target), onto the result's target and brain mask.
    CDrawSet* set = result->GetActiveSet();
    std::vector<std::unique_ptr<CVol>> sources;
    for (int s = 1; s < 12; ++s) {
      char name[32];
      std::snprintf(name, sizeof name, "/series_%02d", s);
      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator(folder + name)) files.push_back(e.path().string());
      std::sort(files.begin(), files.end());
      std::vector<CString> wide;
      for (const std::string& f : files) wide.push_back(CString::fromUtf8(f));
      std::vector<const wchar_t*> list;
      for (const CString& w : wide) list.push_back(w);
      sources.emplace_back(VA_LoadDicomVolume(list.data(), int(list.size()), false));
    }
    // Only the target and the brain mask stay, as the workflow's set stood at its registrations
    // (the WM mask comes after them; beside the brain mask it would make the target ROI ambiguous).
    set->RemoveLayer(set->NumLayers() - 1, true);
    while (set->NumLayers() > 2) set->RemoveLayer(1, true);
    const int kept = set->NumLayers();
    int failed = 0;
    VA_AF3D preset = TW_MultiProtocolRegistrationPreset();
    start = std::chrono::steady_clock::now();
    for (auto& source : sources) {
      if (!source) continue;
      CVol* copy = new CVol(*source);
      CDrawDoc* other = TW_CreateDocumentFromVolume(&copy);
      delete copy;
      set->SetActive(0);
      if (!TW_RegisterAF3D(set, false, nullptr, &preset, nullptr) || set->NumLayers() != kept + 1) ++failed;
      Hooks::close(other);
      if (set->NumLayers() > kept) set->RemoveLayer(set->NumLayers() - 1, true);
    }
    registrations = seconds(start);
    Hooks::closeAll();
    if (failed) {
      state.SkipWithError("a registration run one by one failed");
      break;
    }
  }
  state.counters["workflow_s"] = workflow;
  state.counters["registrations_s"] = registrations;
  state.counters["overhead_pct"] = registrations > 0 ? 100.0 * (workflow - registrations) / registrations : 0;
}
BENCHMARK(BM_MultiProtocolRegisterAgainstRegistrations)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
