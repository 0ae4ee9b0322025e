// Kidney filtration: the single-kidney GFR command on 4D phantoms whose curves scipy's odeint
// simulates (platform/basalt/renal/testdata/gfr_simulate.py), its prompts and refusals in one table;
// the DCE concentration dialogs on a raw case folder; the case-folder GFR on documents written by
// the program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CurveViewer.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "DynExp.h"
#include "KidneyConcentration.h"
#include "KidneyGfr.h"
#include "KineticModelHost.h"
#include "OperationsTestKit.h"
#include "PalvenGfr.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "renal/GfrModels.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;
using twk::optest::Documents;

namespace {

struct Curves {
  std::vector<double> t, input, cortex, medulla;
};

// "<model> <gfr> <noise>" -> curves, for the simulation's volumes.
std::map<std::string, Curves> simulate(double vm2, double vc, double vm) {
  std::map<std::string, Curves> out;
  char args[128];
  std::snprintf(args, sizeof args, " %.17g %.17g %.17g", vm2, vc, vm);
  const std::string command =
      "/usr/bin/python3 " TWK_SOURCE_DIR "/platform/basalt/renal/testdata/gfr_simulate.py" + std::string(args);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  Curves* current = nullptr;
  while (std::fgets(line, sizeof line, pipe)) {
    char model[16];
    double gfr = 0, noise = 0, v[4];
    if (std::sscanf(line, "case %15s %lf %lf", model, &gfr, &noise) == 3) {
      char key[64];
      std::snprintf(key, sizeof key, "%s %g %g", model, gfr, noise);
      current = &out[key];
    } else if (current && std::sscanf(line, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) == 4) {
      current->t.push_back(v[0]);
      current->input.push_back(v[1]);
      current->cortex.push_back(v[2]);
      current->medulla.push_back(v[3]);
    }
  }
  if (pclose(pipe) != 0) out.clear();
  return out;
}

// 44 cortex and 18 medulla voxels of 2.5 mL (110 and 45 mL) in a 10 x 8 x 1 slice.
constexpr int kCortexVoxels = 44, kMedullaVoxels = 18;
const SPC kSpc{10, 10, 25};
bool isCortex(int i) { return i < kCortexVoxels; }
bool isMedulla(int i) { return i >= kCortexVoxels && i < kCortexVoxels + kMedullaVoxels; }

CVol* volumeOf(FRMTYPE type, int bpv, int T, const std::vector<double>& times, const wchar_t* name,
               const std::function<double(int, int)>& value) {
  CVol* vol = twk::optest::makeVolume(type, bpv, DIM3D{10, 8, 1, T}, [&](int x, int y, int, int t) {
    return value(y * 10 + x, t);
  }, name);
  vol->spc = kSpc;
  for (int t = 0; t < T; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = times[size_t(t)];
  return vol;
}

CDrawVol* roiLayer(const wchar_t* name, const std::function<bool(int)>& inside, bool marked = true) {
  CVol* roi = volumeOf(FRM_ROI, 1, 1, {0.0}, name, [&](int i, int) { return inside(i) ? 1.0 : 0.0; });
  return twk::testkit::makeLayer(roi, marked);
}

struct Captured {
  std::vector<CString> titles;
  Captured() {
    TW_SetCurveViewerView([this](const TW_CURVEVIEWER& v) {
      titles.push_back(v.title);
      return true;
    });
  }
  ~Captured() { TW_SetCurveViewerView(nullptr); }
};

class KidneyGfr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    twk::segtest::app();
    curves_ = new std::map<std::string, Curves>(simulate(45.0, 110.0, 45.0));
  }
  static const Curves& curves(const char* key) { return curves_->at(key); }
  static std::map<std::string, Curves>* curves_;
};
std::map<std::string, Curves>* KidneyGfr::curves_ = nullptr;

// The enhancement phantom (x 100 as integers over 500 and 300) with ROIs "Renal cortex" and
// "MEDULLA", and an unmarked "cortex" layer over the medulla before them that must be skipped.
CDrawDoc* enhancementDoc(Documents& docs, const Curves& c) {
  const int T = int(c.t.size());
  CVol* vol = volumeOf(FRM_INT, 16, T, c.t, L"/data/kidney.nii", [&](int i, int t) {
    return isCortex(i) ? 500 + 100 * c.cortex[size_t(t)] : isMedulla(i) ? 300 + 100 * c.medulla[size_t(t)] : 100.0;
  });
  return docs.open({twk::testkit::makeLayer(vol), roiLayer(L"/data/cortex.nii", isMedulla, false),
                    roiLayer(L"/data/Renal cortex.nii", isCortex), roiLayer(L"/data/MEDULLA.nii", isMedulla)});
}

TEST_F(KidneyGfr, SingleKidneyBaumannRudinTitleAndValue) {
  const Curves& c = curves("br 45 0");
  for (int model : {0, 1}) {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Captured shown;
    CDrawSet* set = enhancementDoc(docs, c)->GetActiveSet();
    // Ratio as proposed, the conversion record's first method, both T1 values as proposed.
    ui.answerValues({}).answerValues({0}).answerValues({}).answerValues({});
    ASSERT_TRUE(twk::kidney::GFR_SingleKidney(*set, model, &g_ConcConvGFR));
    EXPECT_FALSE(ui.pendingAnswers());
    ASSERT_EQ(shown.titles.size(), 1u);
    // The same fit straight from the core gives the exact title.
    double gfr = 0;
    int n = 0;
    double *a = nullptr, *b = nullptr;
    const double ratio = 2.444;  // 44 / 18 to four digits
    ASSERT_TRUE(VA_GFR_BaumannRudin(set->GetLayerVol(0)->frame, set->GetLayerVol(2)->frame, set->GetLayerVol(3)->frame,
                                    c.t.data(), &kSpc, ratio, model == 1, &gfr, &a, &b, &n, false));
    pf_free(&a);
    pf_free(&b);
    EXPECT_EQ(shown.titles[0], FmtStr(L"Single kidney %s GFR = %8.3lf(mL/min). residual=%8.6lf",
                                      model == 0 ? L"Baumann-Rudin/Diff" : L"Baumann-Rudin/Integral", gfr, 0.0));
    EXPECT_NEAR(gfr, 45.0, 0.01 * 45.0);
    EXPECT_EQ(ui.prompts[0][0].label, L"Ctx:Mdl mass ratio");
    EXPECT_DOUBLE_EQ(ui.prompts[0][0].number, ratio);
    EXPECT_EQ(set->NumLayers(), 4);  // nothing added
  }
}

double interpolate(const std::vector<double>& t, const std::vector<double>& v, double x) {
  if (x <= t.front()) return v.front();
  if (x >= t.back()) return v.back();
  size_t j = 1;
  while (t[j] < x) ++j;
  return v[j - 1] + (x - t[j - 1]) / (t[j] - t[j - 1]) * (v[j] - v[j - 1]);
}

// The three-compartment phantom: signals 1000 x concentration, the input function (in mmol/L) in
// the host; converted with "Absolute enhancement" and r1 1000 as confirmed in the dialog.
struct Jz3cRun {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed{ui};
  Captured shown;
  CDynExp host;
  CDrawSet* set = nullptr;

  Jz3cRun(const Curves& c, int cortexVoxels, int inputs, int aifCount, double aifShift) {
    TW_SetDynExpHost(&host);
    const int T = int(c.t.size());
    CVol* vol = volumeOf(FRM_INT, 16, T, c.t, L"/data/kidney.nii", [&](int i, int t) {
      return i < cortexVoxels ? 1000 * c.cortex[size_t(t)] : isMedulla(i) ? 1000 * c.medulla[size_t(t)] : 0.0;
    });
    set = docs.open({twk::testkit::makeLayer(vol), roiLayer(L"/data/kidney cortex.nii", [&](int i) { return i < cortexVoxels; }),
                     roiLayer(L"/data/Medulla.nii", isMedulla)})
              ->GetActiveSet();
    host.ifuncConc = VA_CONCCONV{};  // method 0: the input function is already a concentration
    for (int k = 0; k < inputs; ++k) {
      INPUTFUNC& f = host.ifunc[k];
      f.count = aifCount;
      for (int i = 0; i < aifCount; ++i) {
        f.times[i] = c.t[size_t(i)] + aifShift;
        f.values[i] = interpolate(c.t, c.input, f.times[i]);
      }
      host.ifuncName[k] = FmtStr(L"AIF%d", k);
    }
  }
  ~Jz3cRun() { TW_SetDynExpHost(nullptr); }
};

}  // namespace


TEST_F(KidneyGfr, SingleKidneyJz3cUsesTheConfirmedRecordAndTheInputFunctionTimes) {
  const Curves& c = curves("jz3c 45 0");
  // The input function at the volume's instants, and shifted by 1 s (its own instants).
  for (double shift : {0.0, 1.0}) {
    Jz3cRun run(c, kCortexVoxels, 1, int(c.t.size()), shift);
    // Ratio, method "Absolute enhancement" (second of the list) with r1 1000, both T1.
    run.ui.answerValues({}).answerValues({1}).answerValues({0, 1000, 0}).answerValues({}).answerValues({});
    ASSERT_TRUE(twk::kidney::GFR_SingleKidney(*run.set, 3, &g_ConcConvGFR)) << shift;
    ASSERT_EQ(run.shown.titles.size(), 1u);
    double gfr = 0;
    ASSERT_EQ(std::swscanf(run.shown.titles[0].GetString(), L"Single kidney JZ3C GFR = %lf", &gfr), 1);
    EXPECT_NEAR(gfr, 45.0, (shift == 0 ? 0.005 : 0.05) * 45.0) << shift;
    EXPECT_EQ(g_ConcConvGFR.method, 2u);
    EXPECT_EQ(g_ConcConvGFR.r1, 1000.0);
  }
  g_ConcConvGFR.method = 4;
  g_ConcConvGFR.r1 = 4.2;
}

TEST_F(KidneyGfr, SingleKidneyPromptsAndRefusals) {
  const Curves& c = curves("jz3c 45 0");
  const int T = int(c.t.size());
  const CString name = L"CDrawSet::GFR_SingleKidney : ";
  struct {
    const char* what;
    int cortexVoxels, inputs, aifCount, model;
    std::vector<std::vector<double>> answers;  // value prompts in order
    int messageAnswer;                         // the question's answer, 0 when none is asked
    CString lastMessage;                       // empty: the run reaches the result
    double firstRatio;
  } cases[] = {
      {"equal counts ask nothing and start at 1", kMedullaVoxels, 1, T, 3, {{}, {0}, {}, {}}, 0, L"", 1.0},
      {"two input functions", kCortexVoxels, 2, T, 3, {{}, {0}, {}, {}}, 0,
       name + L"Single Input Function is required", 2.444},
      {"an input function of another length", kCortexVoxels, 1, T - 1, 3, {{}, {0}, {}, {}}, 0,
       name + L"Incorrect number of timepoints in AIF", 2.444},
      {"cortex smaller than medulla, No", 10, 1, T, 3, {}, IDNO, L"Cortex is smaller than Medulla. Proceed?", -1},
      {"no cortex ROI", 0, 1, T, 3, {}, 0, name + L"Cortex ROI is required", -1},
      {"model 4 does nothing", kCortexVoxels, 1, T, 4, {}, 0, L"", -1},
  };
  for (const auto& k : cases) {
    Jz3cRun run(c, k.cortexVoxels, k.inputs, k.aifCount, 0);
    if (k.cortexVoxels == 0) run.set->SetLayerMarked(run.set->GetLayerVol(1), false);
    if (k.messageAnswer) run.ui.answerMessage(k.messageAnswer);
    for (const auto& a : k.answers) run.ui.answerValues(a);
    const bool ok = twk::kidney::GFR_SingleKidney(*run.set, k.model, &g_ConcConvGFR);
    EXPECT_EQ(ok, k.lastMessage.IsEmpty() && k.model < 4) << k.what;
    EXPECT_FALSE(run.ui.pendingAnswers()) << k.what;
    // The messages other than the value prompts: none, or the expected one last.
    std::vector<CString> told;
    for (size_t i = 0; i < run.ui.messages.size(); ++i)
      if (run.ui.messageTypes[i] != twk::ScriptedUi::kPromptEntry) told.push_back(run.ui.messages[i]);
    if (k.lastMessage.IsEmpty()) {
      EXPECT_TRUE(told.empty()) << k.what << ": " << told.front().toUtf8();
    } else {
      ASSERT_FALSE(told.empty()) << k.what;
      EXPECT_EQ(told.back(), k.lastMessage) << k.what;
    }
    if (k.firstRatio > 0) {
      ASSERT_FALSE(run.ui.prompts.empty()) << k.what;
      EXPECT_DOUBLE_EQ(run.ui.prompts[0][0].number, k.firstRatio) << k.what;
    }
    EXPECT_EQ(run.shown.titles.size(), ok ? 1u : 0u) << k.what;
  }
  g_ConcConvGFR.method = 4;
}

}  // namespace
