// Kidney filtration: the single-kidney GFR command on 4D phantoms whose curves scipy's odeint
// simulates (platform/basalt/renal/testdata/gfr_simulate.py), its prompts and refusals in one table;
// every GFR row from its menu on kidneys of known filtration (testdata/kidney_filtration.py: the
// plasma with its own delay and transit, a population input); the DCE concentration dialogs on a raw
// case folder; the case-folder GFR on documents written by the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "AutofocusPresets.h"
#include "CommandTable.h"
#include "CurveModule.h"
#include "CurveViewer.h"
#include "DocTestKit.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "DynExp.h"
#include "KidneyConcentration.h"
#include "KidneyGfr.h"
#include "KineticModelHost.h"
#include "KineticSetup.h"
#include "OperationsTestKit.h"
#include "PalvenGfr.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "roi/RoiComponents.h"
#include "renal/GfrModels.h"
#include "testdata/KidneyFiltration.h"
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
      "/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) + "/platform/basalt/renal/testdata/gfr_simulate.py" + args;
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
    TW_InitAutofocus3DDefaults();  // what start-up does
    curves_ = new std::map<std::string, Curves>(simulate(45.0, 110.0, 45.0));
  }
  // Every test starts from the GFR command's record as the program starts with it.
  void SetUp() override { startUp_ = g_ConcConvGFR; }
  void TearDown() override { g_ConcConvGFR = startUp_; }
  VA_CONCCONV startUp_;
  static const Curves& curves(const char* key) { return curves_->at(key); }
  static std::map<std::string, Curves>* curves_;
};
std::map<std::string, Curves>* KidneyGfr::curves_ = nullptr;

// The kidneys of known filtration (cortex 100 mL, medulla 50 mL), simulated once.
const std::vector<twk::kidneytest::FiltrationStudy>& filtrationStudies() {
  static const std::vector<twk::kidneytest::FiltrationStudy> studies = twk::kidneytest::filtrationStudies();
  return studies;
}
const twk::kidneytest::FiltrationStudy& filtration(const std::string& name) {
  for (const auto& s : filtrationStudies())
    if (s.name == name) return s;
  static const twk::kidneytest::FiltrationStudy none;
  ADD_FAILURE() << "no study " << name;
  return none;
}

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
    twk::PfHolder<double> a, b;
    const double ratio = 2.444;  // 44 / 18 to four digits
    ASSERT_TRUE(VA_GFR_BaumannRudin(set->GetLayerVol(0)->frame, set->GetLayerVol(2)->frame, set->GetLayerVol(3)->frame,
                                    c.t.data(), &kSpc, ratio, model == 1, &gfr, &a.p, &b.p, &n, false));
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
  CDrawDoc* doc = nullptr;
  CDrawSet* set = nullptr;

  // clock: the series' and the input function's times start there; baseline: the signal before
  // the bolus.
  Jz3cRun(const Curves& c, int cortexVoxels, int inputs, int aifCount, double aifShift, double clock = 0,
          double baseline = 0) {
    TW_SetDynExpHost(&host);
    const int T = int(c.t.size());
    std::vector<double> times(c.t);
    for (double& t : times) t += clock;
    CVol* vol = volumeOf(FRM_INT, 16, T, times, L"/data/kidney.nii", [&](int i, int t) {
      return baseline + (i < cortexVoxels ? 1000 * c.cortex[size_t(t)] : isMedulla(i) ? 1000 * c.medulla[size_t(t)] : 0.0);
    });
    doc = docs.open({twk::testkit::makeLayer(vol), roiLayer(L"/data/kidney cortex.nii", [&](int i) { return i < cortexVoxels; }),
                     roiLayer(L"/data/Medulla.nii", isMedulla)});
    set = doc->GetActiveSet();
    host.ifuncConc = VA_CONCCONV{};  // method 0: the input function is already a concentration
    for (int k = 0; k < inputs; ++k) {
      INPUTFUNC& f = host.ifunc[k];
      f.count = aifCount;
      for (int i = 0; i < aifCount; ++i) {
        f.times[i] = c.t[size_t(i)] + aifShift;
        f.values[i] = interpolate(c.t, c.input, f.times[i]);
        f.times[i] += clock;
      }
      host.ifuncName[k] = FmtStr(L"AIF%d", k);
    }
  }
  ~Jz3cRun() { TW_SetDynExpHost(nullptr); }
};

}  // namespace


TEST_F(KidneyGfr, SingleKidneyJz3cUsesTheConfirmedRecordAndTheInputFunctionTimes) {
  const Curves& c = curves("jz3c 45 0");
  // The input function at the volume's instants, shifted by 1 s (its own instants), and both on a
  // clock that starts at 6 s (one clock: the series' times start at 0, the input function's move
  // with them).
  const struct {
    double shift, clock;
  } cases[] = {{0, 0}, {1, 0}, {0, 6}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << k.shift << " clock " << k.clock);
    Jz3cRun run(c, kCortexVoxels, 1, int(c.t.size()), k.shift, k.clock);
    // Ratio, method "Absolute enhancement" (second of the list) with r1 1000 and the input function
    // taken as plasma (haematocrit 0), both T1.
    run.ui.answerValues({}).answerValues({1}).answerValues({0, 1000, 0}).answerValues({}).answerValues({});
    ASSERT_TRUE(twk::kidney::GFR_SingleKidney(*run.set, 3, &g_ConcConvGFR));
    ASSERT_EQ(run.shown.titles.size(), 1u);
    double gfr = 0;
    ASSERT_EQ(std::swscanf(run.shown.titles[0].GetString(), L"Single kidney JZ3C GFR = %lf", &gfr), 1);
    EXPECT_NEAR(gfr, 45.0, (k.shift == 0 ? 0.005 : 0.05) * 45.0);
    EXPECT_EQ(g_ConcConvGFR.method, 2u);
    EXPECT_EQ(g_ConcConvGFR.r1, 1000.0);
  }
}

// The conversion the command proposes: "Absolute enhancement" where the record's method is not
// offered (the start-up method), with the haematocrit of the arterial blood: 0.42 at start-up, the
// input function record's where that holds one. The input function is a blood curve here: the fit
// takes its plasma, and the rate told is the study's.
TEST_F(KidneyGfr, SingleKidneyProposesAConcentrationAndThePlasmaOfTheBlood) {
  const Curves& c = curves("jz3c 45 0");
  for (const double recordHct : {0.0, 0.3}) {
    SCOPED_TRACE(recordHct);
    Jz3cRun run(c, kCortexVoxels, 1, int(c.t.size()), 0);
    run.host.ifuncConc.hct = recordHct;
    const double hct = recordHct > 0 ? recordHct : 0.42;
    INPUTFUNC& f = run.host.ifunc[0];
    for (int i = 0; i < f.count; ++i) f.values[i] *= 1 - hct;
    // The method and the haematocrit as proposed; r1 1000 for the signal of 1000 x the concentration.
    run.ui.answerValues({}).answerValues({}).answerValues({hct, 1000, 0}).answerValues({}).answerValues({});
    ASSERT_TRUE(twk::kidney::GFR_SingleKidney(*run.set, 3, &g_ConcConvGFR));
    ASSERT_GE(run.ui.prompts.size(), 3u);
    const twk::PromptField& method = run.ui.prompts[1][0];
    ASSERT_EQ(method.choices.size(), 2u);
    EXPECT_EQ(method.choices[size_t(method.number)], L"Absolute enhancement");
    EXPECT_EQ(run.ui.prompts[2][0].label, L"HCT");
    EXPECT_DOUBLE_EQ(run.ui.prompts[2][0].number, hct);
    ASSERT_EQ(run.shown.titles.size(), 1u);
    double gfr = 0;
    ASSERT_EQ(std::swscanf(run.shown.titles[0].GetString(), L"Single kidney JZ3C GFR = %lf", &gfr), 1);
    EXPECT_NEAR(gfr, 45.0, 0.005 * 45.0);
  }
}

// The single-kidney rows fired from the menu without the curve window (a headless run), each on a
// kidney study simulated by its own model at a known filtration rate (20 and 70 mL/min; scipy's odeint,
// independent of the program's exact convolutions): the result is told in an information message of
// the window's title, and the value told is the rate the study was made with.
TEST_F(KidneyGfr, SingleKidneyRowsTellTheRateTheStudyWasMadeWith) {
  const struct {
    const char* path;
    const wchar_t* label;
    const char* model;                         // the simulation's model
    std::vector<std::vector<double>> answers;  // the value prompts
    double tolerance;                          // relative
  } rows[] = {
      // Ratio as proposed, the conversion record's first method, both T1 values as proposed.
      {"PALVEN3D > Single kidney: Baumann-Rudin", L"Baumann-Rudin/Diff", "br", {{}, {0}, {}, {}}, 0.01},
      {"PALVEN3D > Single kidney: Baumann-Rudin (integral)", L"Baumann-Rudin/Integral", "br", {{}, {0}, {}, {}}, 0.01},
      // Then the metric (L2) and the depth.
      {"PALVEN3D > Single kidney: JZ2C", L"JZ2C", "jz2c", {{}, {0}, {}, {}, {2, 5}}, 0.01},
      // The input function in the host as a concentration: method "Absolute enhancement" with r1 1000
      // for the signals of 1000 x the concentration.
      {"PALVEN3D > Single kidney: JZ3C (with AIF)", L"JZ3C", "jz3c", {{}, {1}, {0, 1000, 0}, {}, {}}, 0.005},
  };
  for (const auto& r : rows)
    for (const double known : {20.0, 70.0}) {
      SCOPED_TRACE(std::string(r.path) + " at " + std::to_string(known));
      const int row = twk::optest::rowId("Workflows", r.path);
      ASSERT_NE(row, 0);
      const Curves& c = curves((std::string(r.model) + (known == 20.0 ? " 20 0" : " 70 0")).c_str());
      Jz3cRun run(c, kCortexVoxels, 1, int(c.t.size()), 0);
      TW_SetCurveViewerView(nullptr);  // the headless program: no curve window
      CDrawDoc* doc = run.doc;
      if (std::string(r.model) != "jz3c") {
        run.docs.close(doc);
        doc = enhancementDoc(run.docs, c);
      }
      for (const auto& a : r.answers) run.ui.answerValues(a);
      ASSERT_FALSE(TW_CurveViewerInstalled());
      TW_DispatchCommand(row, Documents::viewOf(doc));
      EXPECT_FALSE(run.ui.pendingAnswers()) << run.ui.lastMessage().toUtf8();
      ASSERT_FALSE(run.ui.messages.empty());
      const CString told = run.ui.messages.back();
      EXPECT_EQ(run.ui.messageTypes.back(), unsigned(MB_OK | MB_ICONINFORMATION)) << told.toUtf8();
      double gfr = 0;
      ASSERT_EQ(std::swscanf(told.GetString(), (CString(L"Single kidney ") + r.label + L" GFR = %lf").GetString(), &gfr), 1)
          << told.toUtf8();
      EXPECT_NEAR(gfr, known, r.tolerance * known) << told.toUtf8();
      EXPECT_NE(told.Find(L"(mL/min). residual="), -1) << told.toUtf8();
    }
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
    double baseline = 0, aifBaseline = 0;      // the series' and the input function's values before the bolus
  } cases[] = {
      {"equal counts ask nothing and start at 1", kMedullaVoxels, 1, T, 3, {{}, {1}, {0, 1000, 0}, {}, {}}, 0, L"", 1.0},
      {"two input functions", kCortexVoxels, 2, T, 3, {{}, {0}, {}, {}}, 0,
       name + L"Single Input Function is required", 2.444},
      {"an input function of another length", kCortexVoxels, 1, T - 1, 3, {{}, {0}, {}, {}}, 0,
       name + L"Incorrect number of timepoints in AIF", 2.444},
      {"cortex smaller than medulla, No", 10, 1, T, 3, {}, IDNO, L"Cortex is smaller than Medulla. Proceed?", -1},
      {"no cortex ROI", 0, 1, T, 3, {}, 0, name + L"Cortex ROI is required", -1},
      {"model 4 does nothing", kCortexVoxels, 1, T, 4, {}, 0, L"", -1},
      // "Signal" leaves a series of signal as it is: no concentration.
      {"signal taken as concentration", kCortexVoxels, 1, T, 3, {{}, {0}, {}, {}}, 0,
       name + L"Cortex and medulla curves are not concentrations: they do not start from 0 before the bolus (choose "
              L"a concentration conversion)",
       2.444, 1000},
      {"an input function of signal", kCortexVoxels, 1, T, 3, {{}, {1}, {0, 1000, 0}, {}, {}}, 0,
       name + L"Input function is not a concentration: it does not start from 0 before the bolus", 2.444, 0, 500},
      {"blood that is all cells", kCortexVoxels, 1, T, 3, {{}, {1}, {1, 1000, 0}, {}, {}}, 0,
       name + L"The haematocrit must lie in [0, 1)", 2.444},
  };
  for (const auto& k : cases) {
    Jz3cRun run(c, k.cortexVoxels, k.inputs, k.aifCount, 0, 0, k.baseline);
    for (int i = 0; i < run.host.ifunc[0].count; ++i) run.host.ifunc[0].values[i] += k.aifBaseline;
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
}

namespace {

// ---------------------------------------------------------------------------------------------
// Concentration files of a raw case folder.

constexpr double kTi = 0.3, kR1 = 4.1, kM0 = 30000.0;

double recovery(double m0, double t10, double c) { return m0 * (1 - std::exp(-kTi * (1 / t10 + kR1 * c))); }
double bolus(int t) {
  const double s = t < 3 ? 0.0 : (t - 3) / 4.0;
  return 1.2 * s * s * std::exp(2.0 - 2.0 * s);
}

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// A series of 6 x 5 x 2 voxels of 1.5 x 1.5 x 4 mm, T time points 2 s apart.
bool writeSeries(const fs::path& path, int T, const std::function<double(int, int, int)>& value) {
  const DIM3D d{6, 5, 2, T};
  std::vector<uint16_t> v;
  for (int t = 0; t < T; ++t)
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) v.push_back(uint16_t(std::lround(value(x, y + 5 * z, t))));
  std::vector<DYNCRD> dyn(static_cast<size_t>(T));
  for (int t = 0; t < T; ++t) dyn[size_t(t)].time = dyn[size_t(t)].timeEnd = 2.0 * t;
  const SPC spc{1.5, 1.5, 4.0};
  return VA_RAW_VolSaveFile(wide(path), v.data(), 16, &d, -1, &spc, nullptr, nullptr, nullptr, 10000,
                            RAWSAVE_TIMESET_IM, nullptr, nullptr, dyn.data(), false);
}

bool writeRoi(const fs::path& path, const std::function<bool(int, int)>& inside) {
  const DIM3D d{6, 5, 2, 1};
  std::vector<uint8_t> v;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) v.push_back(inside(x, y + 5 * z) ? 1 : 0);
  const SPC spc{1.5, 1.5, 4.0};
  return VA_RAW_VolSaveFile(wide(path), v.data(), 8, &d, -1, &spc, nullptr, nullptr, nullptr, 10000, RAWSAVE_SINGLE,
                            nullptr, nullptr, nullptr, false);
}

// Tissues by row: rows 0-3 cortex (T1 1.2 s, the bolus), rows 4-6 medulla (T1 1.5 s, 0.6 x the
// bolus), rows 7-9 aorta (T1 1.6 s, 3 x the bolus).
double t10Of(int row) { return row < 4 ? 1.2 : row < 7 ? 1.5 : 1.6; }
double scaleOf(int row) { return row < 4 ? 1.0 : row < 7 ? 0.6 : 3.0; }

// The case folder: the registered left-kidney series equal the acquired one at time point
// `same` only (the acquired series differs by one count in a corner voxel elsewhere).
fs::path writeCaseFolder(const char* name, std::vector<int> same = {0}) {
  const fs::path f = twk::testing::testFolder(name);
  constexpr int T = 20;
  const auto perf = [](int x, int row, int t) {
    (void)x;
    return recovery(kM0, t10Of(row), scaleOf(row) * bolus(t));
  };
  EXPECT_TRUE(writeSeries(f / "Perfusion.time", T, [&](int x, int row, int t) {
    const bool kept = std::find(same.begin(), same.end(), t) != same.end();
    return perf(x, row, t) + (!kept && x == 0 && row == 0 ? 1.0 : 0.0);
  }));
  for (const char* p : {"LK_", "Ao"}) {
    const std::string s(p);
    EXPECT_TRUE(writeSeries(f / (s + "Perfusion.time"), T, perf));
    EXPECT_TRUE(writeSeries(f / (s + "Baseline.time"), 3, [&](int, int row, int) { return recovery(kM0, t10Of(row), 0); }));
    EXPECT_TRUE(writeSeries(f / (s + "ProtonDensity.time"), 2, [](int, int, int) { return kM0; }));
  }
  EXPECT_TRUE(writeRoi(f / "LK_CortexRoi.im", [](int x, int row) { return x > 0 && row < 4; }));
  EXPECT_TRUE(writeRoi(f / "LK_MedulaRoi.im", [](int, int row) { return row >= 4 && row < 7; }));
  EXPECT_TRUE(writeRoi(f / "LK_ParenchymaRoi.im", [](int x, int row) { return x > 0 && row < 7; }));
  EXPECT_TRUE(writeRoi(f / "AoRoi.im", [](int, int row) { return row >= 7; }));
  return f;
}

std::vector<double> readCurve(const fs::path& path) {
  std::ifstream in(path);
  std::string header;
  std::getline(in, header);
  std::vector<double> v;
  double t = 0, c = 0;
  while (in >> t >> c) v.push_back(c);
  return v;
}

TEST_F(KidneyGfr, ConcentrationFilesOfACaseFolder) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path f = writeCaseFolder("conc_case");
  // Left kidney and aorta through the command, the folder asked once each.
  ui.answerFolder(wide(f)).answerValues({});
  ASSERT_TRUE(TW_KidneyDCE_ConcConv(1));
  EXPECT_EQ(g_KidneyDceCaseFolder, wide(f));
  EXPECT_EQ(ui.messages.back(), L"Left Kidney Concentration Conversion at time=1");
  ui.answerFolder(wide(f)).answerValues({});
  ASSERT_TRUE(TW_KidneyDCE_ConcConv(3));
  EXPECT_FALSE(ui.pendingAnswers());
  const struct {
    const char* file;
    std::string label;
    double scale;
  } outputs[] = {{"LK_CortexConc.txt", "LK_Cortex", 1.0}, {"LK_MedulaConc.txt", "LK_Medula", 0.6},
                 {"LK_ParenchymaConc.txt", "LK_Parenchyma", -1}, {"AortaConc.txt", "Aorta", 3.0}};
  for (const auto& o : outputs) {
    std::ifstream in(f / o.file);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "# name: " + o.label);
    const std::vector<double> c = readCurve(f / o.file);
    ASSERT_EQ(c.size(), 20u) << o.file;
    for (int t = 0; t < 20; ++t) {
      // Parenchyma: 20 cortex and 15 medulla voxels, averaged voxel by voxel.
      const double expected = o.scale > 0 ? o.scale * bolus(t) : (20 * 1.0 + 15 * 0.6) / 35 * bolus(t);
      EXPECT_NEAR(c[size_t(t)], expected, 0.01 * 1.2 * std::fabs(o.scale > 0 ? o.scale : 1.0)) << o.file << " " << t;
    }
  }
  // A missing medulla ROI leaves its field empty: only the other two files are written.
  fs::remove(f / "LK_MedulaRoi.im");
  fs::remove(f / "LK_MedulaConc.txt");
  ui.answerValues({});
  ASSERT_TRUE(TW_DlgKidneyConcDCE(1));
  EXPECT_EQ(ui.prompts.back()[5].text, L"");
  EXPECT_FALSE(fs::exists(f / "LK_MedulaConc.txt"));
  EXPECT_TRUE(fs::exists(f / "LK_CortexConc.txt"));
  EXPECT_FALSE(ui.pendingAnswers());
}

TEST_F(KidneyGfr, ConcentrationDialogRefusals) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const CString kidney = L"CDlgKidneyConcDCE::OnInitDialog : ", aorta = L"CDlgAortaConcDCE::OnInitDialog : ";
  struct {
    const char* what;
    const char* removed;  // file removed from a fresh case folder
    std::vector<int> same;
    int organ;
    CString message;
  } cases[] = {
      {"right kidney of a left case", nullptr, {0}, 2, kidney + L"Registered Perfusion is missing"},
      {"no acquired perfusion", "Perfusion.time", {0}, 1, kidney + L"Original Perfusion is missing"},
      {"no identical time point", nullptr, {}, 1, kidney + L"Volumes appear not to be registered properly"},
      {"two identical time points", nullptr, {2, 5}, 1, kidney + L"Volumes appear not to be registered properly"},
      {"no baseline", "LK_Baseline.time", {0}, 1, kidney + L"Registered Baseline is missing"},
      {"no proton density", "LK_ProtonDensity.time", {0}, 1, kidney + L"Registered Proton Density is missing"},
      {"no aorta perfusion", "AoPerfusion.time", {0}, 3, aorta + L"Aorta Perfusion is missing"},
      {"no aorta baseline", "AoBaseline.time", {0}, 3, aorta + L"Aorta Baseline is missing"},
      {"no aorta proton density", "AoProtonDensity.time", {0}, 3, aorta + L"Aorta Proton Density is missing"},
      {"no aorta ROI", "AoRoi.im", {0}, 3, aorta + L"Aorta ROI is missing"},
  };
  for (const auto& k : cases) {
    ui.clear();
    const fs::path f = writeCaseFolder("refusals", k.same);
    if (k.removed) fs::remove(f / k.removed);
    g_KidneyDceCaseFolder = wide(f);
    EXPECT_FALSE(k.organ == 3 ? TW_DlgAortaConcDCE() : TW_DlgKidneyConcDCE(k.organ)) << k.what;
    EXPECT_EQ(ui.lastMessage(), k.message) << k.what;
    EXPECT_TRUE(ui.prompts.empty()) << k.what;
    for (const char* out : {"LK_CortexConc.txt", "RK_CortexConc.txt", "AortaConc.txt"})
      EXPECT_FALSE(fs::exists(f / out)) << k.what;
  }
  EXPECT_FALSE(TW_KidneyDCE_ConcConv(4));
  EXPECT_EQ(ui.lastMessage(), L"TW_KidneyDCE_ConcConv : Invalid organ type is specified");
  // A conversion that fails (the medulla ROI of another size) is named and nothing is half-written;
  // the regions after it are not converted.
  const fs::path f = writeCaseFolder("failing");
  const DIM3D small{3, 3, 1, 1};
  std::vector<uint8_t> v(9, 1);
  const SPC spc{1.5, 1.5, 4.0};
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(f / "LK_MedulaRoi.im"), v.data(), 8, &small, -1, &spc, nullptr, nullptr, nullptr,
                                 10000, RAWSAVE_SINGLE, nullptr, nullptr, nullptr, false));
  g_KidneyDceCaseFolder = wide(f);
  ui.clear();
  ui.answerValues({});
  EXPECT_FALSE(TW_DlgKidneyConcDCE(1));
  EXPECT_EQ(ui.lastMessage(), L"CDlgKidneyConcDCE::OnOK : Concentration of LK_Medula could not be calculated");
  EXPECT_TRUE(fs::exists(f / "LK_CortexConc.txt"));
  EXPECT_FALSE(fs::exists(f / "LK_MedulaConc.txt"));
  EXPECT_FALSE(fs::exists(f / "LK_MedulaConc.txt.partial"));
  EXPECT_FALSE(fs::exists(f / "LK_ParenchymaConc.txt"));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Case-folder GFR on the five documents of a left kidney, written by the program.

// Standard T1 values of the dialog, so that both conversions meet the same curves.
constexpr double kT1Cortex = 0.95, kT1Medulla = 1.25, kT1Blood = 1.5;

CVol* seriesVol(FRMTYPE type, int bpv, DIM3D d, const std::vector<double>& times, const wchar_t* name,
                const std::function<double(int, int, int, int)>& value, double ti = kTi) {
  CVol* vol = twk::optest::makeVolume(type, bpv, d, value, name);
  vol->spc = kSpc;
  for (int t = 0; t < d.t; ++t) {
    vol->dyn[t].time = vol->dyn[t].timeEnd = times.empty() ? t : times[size_t(t)];
    vol->dyn[t].inversionTime = ti;
  }
  return vol;
}

// The slices' readout: a short preparation delay and a large equilibrium magnetisation keep their
// signal nearly linear in the concentration (its slope at the blood's peak about half its slope at 0).
constexpr double kSliceTi = 0.03, kSliceM0 = 60000.0;

double sliceSignal(double t10, double c) { return kSliceM0 * (1 - std::exp(-kSliceTi * (1 / t10 + kR1 * c))); }

// A kidney curve's signal at each frame, its noise moved into the signal: a spread of the same
// fraction of the curve's peak enhancement as of its peak concentration.
std::vector<double> kidneySignal(double t10, const std::vector<double>& conc, const std::vector<double>& noise) {
  double peak = 0;
  for (size_t i = 0; i < conc.size(); ++i) peak = std::max(peak, conc[i] - noise[i]);
  const double perConc = peak > 0 ? (sliceSignal(t10, peak) - sliceSignal(t10, 0)) / peak : 0;
  std::vector<double> out;
  for (size_t i = 0; i < conc.size(); ++i) out.push_back(sliceSignal(t10, conc[i] - noise[i]) + perConc * noise[i]);
  return out;
}

bool save(Documents& docs, std::vector<CDrawVol*> layers, const fs::path& path) {
  CDrawDoc* doc = docs.open(layers);
  return doc->Save(wide(path), nullptr, false, false, false);
}

// The anatomy: arterial and equilibrium phases of a kidney block whose rim enhances early, of 0.2 mL
// voxels: the cortex and medulla the split finds hold 500 and 250 of them (100 and 50 mL).
bool writeAnatomy(Documents& docs, const fs::path& path) {
  const DIM3D d{16, 16, 9, 2};
  const auto inKidney = [](int x, int y, int z) { return x >= 2 && x < 14 && y >= 2 && y < 15 && z >= 1 && z < 7; };
  const auto inMedulla = [](int x, int y, int z) { return x >= 3 && x < 13 && y >= 3 && y < 14 && z >= 2 && z < 5; };
  CVol* vol = seriesVol(FRM_INT, 16, d, {}, L"/data/anatomy.nii", [&](int x, int y, int z, int t) {
    if (!inKidney(x, y, z)) return 50.0;
    return t == 1 ? 800.0 : inMedulla(x, y, z) ? 300.0 : 1000.0;
  });
  CVol* eq = seriesVol(FRM_INT, 16, d, {}, L"/data/Equilibrium_registered.nii", [&](int x, int y, int z, int) {
    return inKidney(x, y, z) ? 800.0 : 50.0;
  });
  CVol* roi = seriesVol(FRM_ROI, 1, d, {}, L"/data/kidney.nii",
                        [&](int x, int y, int z, int) { return inKidney(x, y, z) ? 1.0 : 0.0; });
  for (CVol* v : {vol, eq, roi}) v->spc = SPC{5, 5, 8};
  return save(docs, {twk::testkit::makeLayer(vol), twk::testkit::makeLayer(eq), twk::testkit::makeLayer(roi)}, path);
}

// The slices: kidney perfusion with "CORTEX" and "MEDULLA", its registered PD, the aorta slice
// with its ROI and its PD, from the simulated concentrations (the aorta's of its blood).
bool writeSlices(Documents& docs, const fs::path& f, const twk::kidneytest::FiltrationStudy& c,
                 const wchar_t* cortexName = L"CORTEX") {
  const int T = int(c.t.size());
  const DIM3D d{10, 8, 1, T};
  const auto at = [](int x, int y) { return y * 10 + x; };
  const std::vector<double> cortex = kidneySignal(kT1Cortex, c.cortex, c.cortexNoise),
                            medulla = kidneySignal(kT1Medulla, c.medulla, c.medullaNoise);
  CVol* kidney = seriesVol(FRM_INT, 16, d, c.t, L"/data/kidney.nii", [&](int x, int y, int, int t) {
    const int i = at(x, y);
    return isCortex(i) ? cortex[size_t(t)] : isMedulla(i) ? medulla[size_t(t)] : 100.0;
  }, kSliceTi);
  const auto roi = [&](const CString& name, const std::function<bool(int)>& inside) {
    return twk::testkit::makeLayer(seriesVol(FRM_ROI, 1, DIM3D{10, 8, 1, 1}, {0.0}, CString(L"/data/") + name + L".nii",
                                             [&](int x, int y, int, int) { return inside(at(x, y)) ? 1.0 : 0.0; }));
  };
  CVol* pd = seriesVol(FRM_INT, 16, DIM3D{10, 8, 1, 3}, {}, L"/data/pd.nii", [](int, int, int, int) { return kSliceM0; },
                       kSliceTi);
  CVol* aorta = seriesVol(FRM_INT, 16, d, c.t, L"/data/aorta.nii", [&](int x, int y, int, int t) {
    return at(x, y) < 20 ? sliceSignal(kT1Blood, c.blood[size_t(t)]) : 100.0;
  }, kSliceTi);
  CVol* aortaPd = seriesVol(FRM_INT, 16, d, c.t, L"/data/aorta_pd.nii", [](int, int, int, int) { return kSliceM0; },
                            kSliceTi);
  return save(docs, {twk::testkit::makeLayer(kidney), roi(cortexName, isCortex), roi(L"MEDULLA", isMedulla)},
              f / "LK_PERF_CtxMdl.twk") &&
         save(docs, {twk::testkit::makeLayer(pd), roi(L"kidney", [](int i) { return i < 62; })}, f / "LK_PDtoPERF.twk") &&
         save(docs, {twk::testkit::makeLayer(aorta), roi(L"aorta", [](int i) { return i < 20; })},
              f / "AS_PERF_WithROI.twk") &&
         save(docs, {twk::testkit::makeLayer(aortaPd)}, f / "AS_PD.twk");
}

TEST_F(KidneyGfr, CaseFolderGfrOfTheLeftKidney) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path f = twk::testing::testFolder("palven");
  ASSERT_TRUE(writeAnatomy(docs, f / "LK_AnatomyRegistered.twk"));
  double vc = 0, vm = 0;
  ASSERT_TRUE(GetCortexMedullaMass(wide(f / "LK_AnatomyRegistered.twk"), &vc, &vm));
  EXPECT_NEAR(vc, 100.0, 1e-9);
  EXPECT_NEAR(vm, 50.0, 1e-9);
  const twk::kidneytest::FiltrationStudy& c = filtration("G40");
  ASSERT_TRUE(writeSlices(docs, f, c));

  g_PalvenGfr = TW_PALVENGFR{};
  for (const bool standard : {false, true}) {
    ui.clear();
    if (standard) {
      // No PD document is read with the standard T1: remove both.
      fs::remove(f / "LK_PDtoPERF.twk");
      fs::remove(f / "AS_PD.twk");
    }
    // The folder first (the record has none the first time), the dialog with the standard T1 as
    // chosen, then the result window: OK.
    if (!standard) ui.answerFolder(wide(f));
    ui.answerValues({4.1, 0, 0, standard ? 1.0 : 0.0, 0, 1}).answerMessage(IDOK);
    ASSERT_TRUE(TW_DlgPalvenGFR(false)) << standard;
    EXPECT_FALSE(ui.pendingAnswers());
    ASSERT_FALSE(ui.messages.empty());
    const CString report = ui.messages.back();
    double gfr = 0;
    const int at = report.Find(L"GFR = ");
    ASSERT_GE(at, 0) << report.toUtf8();
    ASSERT_EQ(std::swscanf(report.GetString() + at, L"GFR = %lf", &gfr), 1);
    EXPECT_NEAR(gfr, 40.0, 0.05 * 40.0) << standard;
    EXPECT_NE(report.Find(L"Haematocrit = 0.42"), -1) << report.toUtf8();
    // The left kidney's paths, derived from the folder.
    EXPECT_EQ(ui.prompts.front()[1].text, wide(f / "LK_PERF_CtxMdl.twk"));
    EXPECT_EQ(ui.prompts.front()[5].text, wide(f / "LK_AnatomyRegistered.twk"));
    EXPECT_EQ(g_PalvenGfr.useStandardT1, standard);
  }
  // The right kidney derives "RK_" paths whatever the record holds.
  ui.clear();
  ui.cancelValues();
  EXPECT_FALSE(TW_DlgPalvenGFR(true));
  EXPECT_EQ(ui.prompts.front()[1].text, wide(f / "RK_PERF_CtxMdl.twk"));
  EXPECT_EQ(ui.prompts.front()[3].text, wide(f / "RK_PDtoPERF.twk"));
  EXPECT_EQ(g_PalvenGfr.kidneyPerfusion, wide(f / "LK_PERF_CtxMdl.twk"));

  // "Cortex" is not "CORTEX".
  ASSERT_TRUE(writeSlices(docs, f, c, L"Cortex"));
  ui.clear();
  ui.answerValues({});
  EXPECT_TRUE(TW_DlgPalvenGFR(false));
  EXPECT_EQ(ui.lastMessage(), L"CDlgPalvenGFR::GetConc : Unexpected Layer name");
  g_PalvenGfr = TW_PALVENGFR{};
}

// A rate told in a message after the words; NaN when none is.
double toldAfter(const std::vector<CString>& messages, const wchar_t* words) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    const int at = m->Find(words);
    double v = NAN;
    if (at >= 0 && std::swscanf(m->GetString() + at + std::wcslen(words), L"%lf", &v) == 1) return v;
  }
  return NAN;
}

// The bounds of a surrogate's told rate: for a kidney that filters, a fraction of the true rate; for
// one that filters nothing, a rate in mL/min (what app/README.md states for each).
struct SURROGATE_BOUNDS {
  double low, high;                 // told / true
  double noFiltrationLow, noFiltrationHigh;  // mL/min
};

// Every GFR row from its menu, as a user runs it, on the kidneys of known filtration: cortex 100 mL
// with 20 % plasma, medulla 50 mL with 10 %, a population arterial input, frames every 2 to 4 s over
// 5 to 10 min, plasma transits of 0.25 to 15 s, noise-free and at 5 %, two kidneys that filter
// nothing. The single-kidney rows read a series whose signal is 1000 + 1000 x the concentration (40
// cortex and 20 medulla voxels of 2.5 mL), with the aorta's blood curve as the one input function;
// every answer as proposed but r1 (1000, the signal per mmol/L). The case-folder row reads the same
// kidney's documents (inversion-recovery signal; the anatomy's cortex and medulla of 100 and 50 mL).
// JZ3C and the case-folder GFR tell the rate within 10 % (under 5 mL/min where it is 0);
// Baumann-Rudin and JZ2C, surrogates, within the bounds app/README.md states for them.
TEST_F(KidneyGfr, RowsTellTheFiltrationOfKidneysOfKnownRate) {
  const auto& studies = filtrationStudies();
  ASSERT_EQ(studies.size(), 16u) << "the simulation did not run";
  const struct {
    const char* path;
    const wchar_t* told;  // the words before the rate
    SURROGATE_BOUNDS bounds;  // low 0: held to 10 % (5 mL/min)
  } rows[] = {
      {"PALVEN3D > Single kidney: Baumann-Rudin", L"Single kidney Baumann-Rudin/Diff GFR = ", {0.7, 1.7, 150, 300}},
      {"PALVEN3D > Single kidney: Baumann-Rudin (integral)", L"Single kidney Baumann-Rudin/Integral GFR = ",
       {0.9, 2.2, 200, 350}},
      {"PALVEN3D > Single kidney: JZ2C", L"Single kidney JZ2C GFR = ", {1.5, 3.6, 1000, 2500}},
      {"PALVEN3D > Single kidney: JZ3C (with AIF)", L"Single kidney JZ3C GFR = ", {0, 0, 0, 0}},
      {"PALVEN3D > GFR (model JZ3C): Left kidney", L"GFR = ", {0, 0, 0, 0}},
  };
  const auto inCortex = [](int i) { return i < 40; };
  const auto inMedulla = [](int i) { return i >= 40 && i < 60; };
  const fs::path f = twk::testing::testFolder("known_filtration");
  {
    Documents docs;
    ASSERT_TRUE(writeAnatomy(docs, f / "LK_AnatomyRegistered.twk"));
  }
  std::printf("study      true   BR diff  BR int   JZ2C    JZ3C    case folder\n");
  for (const auto& s : studies) {
    SCOPED_TRACE(s.name);
    const int T = int(s.t.size());
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_SetCurveViewerView(nullptr);  // the headless program: the result is told in a message
    CDynExp host;
    TW_SetDynExpHost(&host);
    INPUTFUNC& aif = host.ifunc[0];
    aif.count = T;
    std::copy(s.t.begin(), s.t.end(), aif.times);
    std::copy(s.blood.begin(), s.blood.end(), aif.values);
    host.ifuncName[0] = L"aorta";
    CVol* vol = volumeOf(FRM_INT, 16, T, s.t, L"/data/kidney.nii", [&](int i, int t) {
      return 1000 + 1000 * (inCortex(i) ? s.cortex[size_t(t)] : inMedulla(i) ? s.medulla[size_t(t)] : 0.0);
    });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), roiLayer(L"/data/Renal cortex.nii", inCortex),
                               roiLayer(L"/data/MEDULLA.nii", inMedulla)});
    ASSERT_TRUE(writeSlices(docs, f, s));
    g_PalvenGfr = TW_PALVENGFR{};
    g_PalvenGfr.caseFolder = wide(f);
    std::string line;
    for (const auto& r : rows) {
      SCOPED_TRACE(r.path);
      const int row = twk::optest::rowId("Workflows", r.path);
      ASSERT_NE(row, 0);
      ui.clear();
      if (r.told[0] == L'G') {
        // The case folder's dialog with the pre-contrast frames 0 to 4, the report's OK.
        ui.answerValues({4.1, 0, 4}).answerMessage(IDOK);
      } else {
        // The ratio (2), the conversion proposed with r1 1000, both T1, and for JZ2C its metric and depth.
        ui.answerValues({}).answerValues({}).answerValues({0.42, 1000, 0}).answerValues({}).answerValues({});
        if (std::string(r.path).find("JZ2C") != std::string::npos) ui.answerValues({});
      }
      TW_DispatchCommand(row, Documents::viewOf(doc));
      EXPECT_FALSE(ui.pendingAnswers()) << ui.lastMessage().toUtf8();
      const double told = toldAfter(ui.messages, r.told);
      ASSERT_FALSE(std::isnan(told)) << ui.lastMessage().toUtf8();
      char cell[32];
      std::snprintf(cell, sizeof cell, " %7.1f", told);
      line += cell;
      const SURROGATE_BOUNDS& b = r.bounds;
      if (b.low == 0 && s.gfr > 0) {
        EXPECT_NEAR(told, s.gfr, 0.1 * s.gfr);
      } else if (b.low == 0) {
        EXPECT_LT(told, 5.0);
      } else if (s.gfr > 0) {
        EXPECT_GE(told, b.low * s.gfr);
        EXPECT_LE(told, b.high * s.gfr);
      } else {
        EXPECT_GE(told, b.noFiltrationLow);
        EXPECT_LE(told, b.noFiltrationHigh);
      }
    }
    std::printf("%-6s %6.1f %s\n", s.name.c_str(), s.gfr, line.c_str());
    TW_SetDynExpHost(nullptr);
  }
  g_PalvenGfr = TW_PALVENGFR{};
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The slice curve module: the PD slice series registered onto the perfusion slice.

// An elliptical kidney of semi-axes 16 and 9 mm centred at (cx, cy) mm, turned by angle degrees, on
// a 64 x 64 slice of 1 mm voxels.
bool inKidney(int x, int y, double cx, double cy, double angle) {
  const double a = angle * 3.14159265358979 / 180, u = x + 0.5 - cx, v = y + 0.5 - cy;
  const double p = u * std::cos(a) + v * std::sin(a), q = -u * std::sin(a) + v * std::cos(a);
  return (p / 16) * (p / 16) + (q / 9) * (q / 9) <= 1;
}

CDrawDoc* sliceDoc(Documents& docs, int T, double cx, double cy, double angle, const wchar_t* name) {
  const DIM3D d{64, 64, 1, T};
  const auto make = [&](FRMTYPE type, int bpv, int t, const wchar_t* n, double inside, double outside) {
    CVol* v = twk::optest::makeVolume(type, bpv, DIM3D{d.w, d.h, 1, t}, [&](int x, int y, int, int) {
      return inKidney(x, y, cx, cy, angle) ? inside : outside;
    }, n);
    v->spc = SPC{1, 1, 6};
    return v;
  };
  CVol* series = make(FRM_INT, 16, T, name, 900, 100);
  CVol* roi = make(FRM_ROI, 1, 1, L"/data/kidney roi.nii", 1, 0);
  return docs.open({twk::testkit::makeLayer(series), twk::testkit::makeLayer(roi)});
}

TEST_F(KidneyGfr, ProtonDensityRegisteredOntoThePerfusionSlice) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* perf = sliceDoc(docs, 12, 32, 32, 0, L"/data/perfusion.nii");
  sliceDoc(docs, 3, 34, 32, 3, L"/data/pd.nii");  // 2 mm along x, 3 degrees
  ui.answerValues({});  // the AutoFocus dialog as it stands
  const bool ok = twk::kidney::PALVEN_CurveModule_RegisterPDtoPERF(*perf->GetActiveSet(), Documents::viewOf(perf));
  ASSERT_TRUE(ok);
  const std::vector<CDrawDoc*> all = TW_GetAllDocuments();
  CDrawDoc* made = all.empty() ? nullptr : all.back();
  ASSERT_NE(made, nullptr);
  CDrawSet* set = made->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* moved = set->GetLayerVol(0);
  EXPECT_EQ(PR_GetFileTitleName(moved->name), L"pd_PDtoPERF");
  EXPECT_EQ(moved->T(), 3);
  EXPECT_EQ(PR_GetFileTitleName(set->GetLayerVol(1)->name), L"kidney roi");
  // The resliced PD kidney (above the middle of 100 and 900) against the perfusion ROI.
  int both = 0, a = 0, b = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool p = twk::voxelValue(moved->frame, x, y, 0, 0) > 500, q = inKidney(x, y, 32, 32, 0);
      both += p && q;
      a += p;
      b += q;
    }
  EXPECT_GE(2.0 * both / (a + b), 0.9);

}

TEST_F(KidneyGfr, ProtonDensityWithAsManyTimePointsIsRefused) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* flat = sliceDoc(docs, 3, 32, 32, 0, L"/data/perfusion.nii");
  sliceDoc(docs, 3, 34, 32, 3, L"/data/pd.nii");
  EXPECT_FALSE(twk::kidney::PALVEN_CurveModule_RegisterPDtoPERF(*flat->GetActiveSet(), Documents::viewOf(flat)));
  EXPECT_EQ(ui.lastMessage(), L"PALVEN_CurveModule_RegisterPDtoPERF : Perfusion volume is expected to have more timepoints than PD");
}

}  // namespace

namespace {

TEST_F(KidneyGfr, CurveModuleRefusals) {
  using Operation = bool (*)(CDrawSet&, CDrawView*);
  struct {
    const char* what;
    Operation operation;
    bool thirdLayer;
    CString message;
    bool emptyRoi = false;  // the kidney ROI holds no voxel, the view on a later time point
  } cases[] = {
      {"segmentation, three layers", twk::kidney::PALVEN_CurveModule_PerfSegmentCtxMdl, true,
       L"PALVEN_CurveModule_PerfSegmentCtxMdl : Exactly two raster layers should be present"},
      {"collecting system, three layers", twk::kidney::PALVEN_CurveModule_RemoveCollectSys, true,
       L"PALVEN_CurveModule_RemoveCollectSys : Exactly two raster layers should be present"},
      {"registration, three layers", twk::kidney::PALVEN_CurveModule_RegisterPDtoPERF, true,
       L"PALVEN_CurveModule_RegisterPDtoPERF : Exactly 2 layers are required"},
      {"collecting system on the first time point", twk::kidney::PALVEN_CurveModule_RemoveCollectSys, false,
       L"PALVEN_CurveModule_RemoveCollectSys : Equilibrium timepoint should be selected"},
      {"collecting system of an empty kidney ROI", twk::kidney::PALVEN_CurveModule_RemoveCollectSys, false,
       L"PALVEN_CurveModule_RemoveCollectSys : ROI is empty", true},
  };
  for (const auto& k : cases) {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = sliceDoc(docs, 12, 32, 32, 0, L"/data/perfusion.nii");
    CDrawSet* set = doc->GetActiveSet();
    if (k.thirdLayer) set->AppendLayer(roiLayer(L"/data/extra.nii", [](int) { return false; }));
    if (k.emptyRoi) {
      const FRAME* roi = set->GetLayerVol(1)->frame;
      std::memset(roi->data, 0, size_t(roi->lineBytes) * size_t(roi->dim.h) * size_t(roi->dim.d) * size_t(roi->dim.t));
      set->VolChangeSlice(Documents::viewOf(doc), 1, 1, 0, 0);
    }
    const int layers = set->NumLayers();
    EXPECT_FALSE(k.operation(*set, Documents::viewOf(doc))) << k.what;
    EXPECT_EQ(ui.lastMessage(), k.message) << k.what;
    EXPECT_EQ(set->NumLayers(), layers) << k.what;
  }
}

}  // namespace

namespace {

// The static voxels: the first output of the host's model 0, saved as "<output>.im" in the
// temporary work folder, converted to 10 bits and split into "static" and "regular"; the integer
// map and the static part leave, the kidney's regular voxels stay beside the volume, which is marked
// again. Refusals first: no plug-in, three layers, one time point; a map the program cannot find
// leaves the set as it was.
TEST_F(KidneyGfr, StaticVoxelsSplitOffThePerfusionRoi) {
  const auto op = twk::kidney::PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI;
  const CString name = L"PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI : ";
  {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = sliceDoc(docs, 12, 32, 32, 0, L"/data/perfusion.nii");
    EXPECT_FALSE(op(*doc->GetActiveSet(), Documents::viewOf(doc)));
    EXPECT_EQ(ui.lastMessage(), name + L"Dynamic processing DLL is not present");
  }
  CDynExp host;
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  TW_SetDynExpHost(&host);
  const CString output = host.GetOutParmName(0, 0);
  ASSERT_FALSE(output.IsEmpty());
  const struct {
    const char* what;
    int T;
    bool thirdLayer;
    CString message;
  } refusals[] = {
      {"three layers", 12, true, name + L"Exactly two raster layers should be present"},
      {"one time point", 1, false, name + L"4D volume is required"},
  };
  for (const auto& k : refusals) {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawSet* set = sliceDoc(docs, k.T, 32, 32, 0, L"/data/perfusion.nii")->GetActiveSet();
    if (k.thirdLayer) set->AppendLayer(roiLayer(L"/data/extra.nii", [](int) { return false; }));
    const int layers = set->NumLayers();
    EXPECT_FALSE(op(*set, nullptr)) << k.what;
    EXPECT_EQ(ui.lastMessage(), k.message) << k.what;
    EXPECT_EQ(set->NumLayers(), layers) << k.what;
  }

  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = sliceDoc(docs, 12, 32, 32, 0, L"/data/perfusion.nii");
  CDrawSet* set = doc->GetActiveSet();
  CVol* series = set->GetLayerVol(0);
  // No map saved yet: nothing changes.
  const fs::path map = fs::path(TW_Options().tempFolder.toUtf8()) / (output.toUtf8() + ".im");
  fs::remove(map);
  EXPECT_FALSE(op(*set, Documents::viewOf(doc)));
  EXPECT_EQ(set->NumLayers(), 2);
  EXPECT_TRUE(set->IsLayerMarked(series));

  // The map: 3 over the kidney's left half (x < 32), 200 over the rest, 0 outside.
  int64_t left = 0, kidney = 0;
  std::vector<double> values(64 * 64, 0.0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (inKidney(x, y, 32, 32, 0)) {
        values[size_t(y * 64 + x)] = x < 32 ? 3.0 : 200.0;
        ++kidney;
        left += x < 32;
      }
  const DIM3D dim{64, 64, 1, 1};
  const SPC spc{1, 1, 6};
  ASSERT_TRUE(VA_RAW_VolSaveFile(CString::fromUtf8(map.string()), values.data(), 64, &dim, -1, &spc, nullptr, nullptr,
                                 nullptr, MODALITY_MR, RAWFILE_IM, L"", nullptr, nullptr, false));
  // A threshold under every value of the kidney leaves no regular voxel: refused (the kidney ROI would
  // be replaced by nothing) and asked again; 100 then OK.
  ui.answerValues({1}).answerValues({100});
  EXPECT_TRUE(op(*set, Documents::viewOf(doc))) << ui.lastMessage().toUtf8();
  EXPECT_TRUE(std::any_of(ui.messages.begin(), ui.messages.end(), [](const CString& m) {
    return m.Find(L"CDlgSplitThr : The threshold leaves no voxel in regular") == 0;
  }));
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(0), series);
  EXPECT_TRUE(set->IsLayerMarked(series));
  CVol* regular = set->GetLayerVol(1);
  ASSERT_TRUE(regular->IsROI());
  EXPECT_TRUE(PR_GetFileTitleName(regular->name).toUtf8().ends_with("_regular")) << regular->name.toUtf8();
  // The map's low half (3, under the threshold 100) is the regular part.
  int64_t n = 0;
  ASSERT_TRUE(VA_RoiNumVox(regular->frame, 0, -1, &n));
  EXPECT_EQ(n, left);
  EXPECT_GT(kidney - left, 0);
  TW_SetDynExpHost(nullptr);
}

}  // namespace

namespace {

// "Remove Static Voxels" from its row requests the first output alone in the kinetic-model set-up
// before it reads the map. A run that ends without its result (no map saved, the split cancelled)
// leaves the set-up as the user had it (every output ticked; before, only the first) and the
// document unmarked; accepted, the request stays with the document.
TEST_F(KidneyGfr, StaticVoxelsRowLeavesTheKineticSetUpOnAFailureOrCancel) {
  const int row = twk::optest::rowId("Workflows", "PALVEN2D > Remove Static Voxels");
  ASSERT_NE(row, 0);
  CDynExp host;
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  const CString output = host.GetOutParmName(0, 0);
  ASSERT_FALSE(output.IsEmpty());
  const struct {
    const char* what;
    bool mapSaved;
    bool accept;
  } cases[] = {{"no map saved", false, false}, {"the split cancelled", true, false}, {"accepted", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = sliceDoc(docs, 12, 32, 32, 0, L"/data/perfusion.nii");
    doc->SetModifiedFlag(false);
    // Where the row reads the first output an earlier map calculation saved (the temporary work
    // folder, the test's own).
    const fs::path map = fs::path(TW_Options().tempFolder.toUtf8()) / (output.toUtf8() + ".im");
    ASSERT_TRUE(map.is_absolute());
    fs::remove(map);
    if (c.mapSaved) {
      std::vector<double> values(64 * 64, 0.0);
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
          if (inKidney(x, y, 32, 32, 0)) values[size_t(y * 64 + x)] = x < 32 ? 3.0 : 200.0;
      const DIM3D dim{64, 64, 1, 1};
      const SPC spc{1, 1, 6};
      ASSERT_TRUE(VA_RAW_VolSaveFile(CString::fromUtf8(map.string()), values.data(), 64, &dim, -1, &spc, nullptr,
                                     nullptr, nullptr, MODALITY_MR, RAWFILE_IM, L"", nullptr, nullptr, false));
    }
    const std::vector<int> ticked(DYNEXP_NUM_OUTPUTS, 1);
    host.SetParmReq(ticked.data(), DYNEXP_NUM_OUTPUTS);
    const std::vector<uint8_t> before = twk::files::setupBlockOf(host);
    TW_SetDynExpHost(&host);
    TW_SetDocumentDynExp(&host);
    if (c.accept) ui.answerValues({100});
    else if (c.mapSaved) ui.cancelValues();
    TW_DispatchCommand(row, Documents::viewOf(doc));
    TW_SetDynExpHost(nullptr);
    TW_SetDocumentDynExp(nullptr);
    EXPECT_FALSE(ui.pendingAnswers()) << ui.lastMessage().toUtf8();
    int requested[DYNEXP_NUM_OUTPUTS] = {};
    host.GetParmReq(requested, DYNEXP_NUM_OUTPUTS);
    if (c.accept) {
      EXPECT_EQ(requested[0], 1);
      EXPECT_EQ(requested[1], 0);
      EXPECT_TRUE(doc->IsModified());
    } else {
      EXPECT_EQ(std::vector<int>(requested, requested + DYNEXP_NUM_OUTPUTS), ticked);
      EXPECT_TRUE(twk::files::setupBlockOf(host) == before);
      EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);
      EXPECT_FALSE(doc->IsModified());
    }
    fs::remove(map);
  }
}

}  // namespace

namespace {

// The case folder of the program test: the five documents of a left kidney of known filtration
// (GFR 40 mL/min), written into $TWK_KIDNEY_FIXTURES.
TEST_F(KidneyGfr, DISABLED_WriteProgramFixture) {
  const char* out = std::getenv("TWK_KIDNEY_FIXTURES");
  ASSERT_NE(out, nullptr);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path f(out);
  fs::create_directories(f);
  ASSERT_TRUE(writeAnatomy(docs, f / "LK_AnatomyRegistered.twk"));
  ASSERT_TRUE(writeSlices(docs, f, filtration("G40")));
}

}  // namespace
