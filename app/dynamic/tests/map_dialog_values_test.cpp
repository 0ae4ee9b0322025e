// "Dynamic Analysis > Calculate Parametric Map" from its menu row with values typed into its dialog
// (headless: the dialog asks through the value prompt): values that are not finite numbers, delay
// ranges the acquisition cannot use, series whose times do not advance and extrapolation values
// below zero are refused with a message and leave the document as it was; a delay search bounded
// by the acquisition finishes, and Esc stops it inside a voxel.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "TestPaths.h"
#include "ToftsPhantom.h"
#include "CommandTable.h"
#include "DocTestKit.h"
#include "DynExp.h"
#include "DwiDecaySeries.h"
#include "DynExpDialogs.h"
#include "EscAfter.h"
#include "OperationsTestKit.h"
#include "ParametricMaps.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "volume/VoxelAccess.h"

using namespace twk::testkit;
using twk::optest::Documents;

namespace {

namespace fs = std::filesystem;

constexpr double kTrueKtrans = 0.2, kTrueVe = 0.3;

double bolus(double t) { return twk::phantom::toftsPlasma(t); }

std::vector<double> toftsTissue(const std::vector<double>& times) {
  return twk::phantom::toftsTissue(times, kTrueKtrans, kTrueVe);
}

std::vector<double> timesEvery(int count, double step) {
  std::vector<double> t;
  for (int k = 0; k < count; ++k) t.push_back(step * k);
  return t;
}

// A one-layer document of w x 1 voxels over the given times, every voxel the Tofts curve of the
// acquisition (curveTimes: the times the curve was made on, when the recorded ones differ), opened
// with a view; the program's host loaded with the plug-in, model 8 fitted by its delay search
// (method 3), K-trans and the delay requested, and the input function over the curve's times.
struct MapDocument {
  twk::ScriptedUi script;
  twk::ScopedUi installed{script};
  Documents docs;
  CDynExp host;
  CDrawDoc* doc = nullptr;
  CDrawSet* set = nullptr;

  explicit MapDocument(const std::vector<double>& times, int w = 2, std::vector<double> curveTimes = {}) {
    if (curveTimes.empty()) curveTimes = times;
    const int T = int(times.size());
    CVol* vol = makeVol(FRM_REAL, w, 1, 1, T, L"/data/dce.nii");
    for (int k = 0; k < T; ++k) vol->dyn[k].time = vol->dyn[k].timeEnd = times[size_t(k)];
    const std::vector<double> c = toftsTissue(curveTimes);
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < T; ++k) twk::setVoxelValue(vol->frame, x, 0, 0, k, c[size_t(k)]);
    doc = docs.open({makeLayer(vol)});
    set = doc->GetActiveSet();
    doc->SetModifiedFlag(false);

    EXPECT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    host.tissueConc.method = 0;
    host.ifuncConc.method = 0;
    host.SetCurrentModel(8);
    const int req[DYNEXP_NUM_OUTPUTS] = {1, 0, 1};
    host.SetParmReq(req, DYNEXP_NUM_OUTPUTS);
    int grid = 0, iterations = 0;
    host.GetCurrentOptimization(8, &grid, &iterations);
    host.SetCurrentOptimization(8, 3, grid, iterations);
    const fs::path file = twk::testing::testFolder() / "map_dialog_values_aif.txt";
    {
      std::ofstream out(file);
      char line[80];
      const double last = std::max(curveTimes.back(), times.back());
      for (double t = 0; t <= last + 1e-9; t += 2.5) {
        std::snprintf(line, sizeof line, "%.17g %.17g\n", t, bolus(t));
        out << line;
      }
    }
    EXPECT_TRUE(host.LoadInputFunction(CString(file.string().c_str())));
    TW_SetDynExpHost(&host);
  }
  ~MapDocument() { TW_SetDynExpHost(nullptr); }

  // The row, as the menu runs it.
  void runRow() {
    const int id = twk::optest::rowId("Dynamic Analysis", "Calculate Parametric Map");
    ASSERT_NE(id, 0);
    TW_DispatchCommand(id, Documents::viewOf(doc));
  }
  bool told(const CString& text) const {
    for (const CString& m : script.messages)
      if (m == text) return true;
    return false;
  }
  std::vector<double> freeParms(int model) const {
    std::vector<double> v(DYNEXP_MAX_FREE_PARMS, 0.0);
    host.GetFreeParms(model, v.data());
    v.resize(size_t(host.GetNumFreeParms(model)));
    return v;
  }
};

// The dialog's answer: "Process All voxelwise", no model volume, and the hyperparameters typed.
void typeIntoDialog(twk::ScriptedUi& script, std::vector<CString> hyperparameters) {
  script.answerValues({0, 0}, std::move(hyperparameters));
}

}  // namespace

// Text that is not a finite number in a hyperparameter keeps the dialog open with a message naming
// the parameter and the text; the user cancels, and nothing changed.
TEST(ParametricMapRow, HyperparametersThatAreNotFiniteNumbersAreRefused) {
  const struct {
    std::vector<CString> typed;
    const wchar_t* message;
  } cases[] = {
      {{L"5", L"10", L"0", L"inf"}, L"Max arterial delay (sec) : \"inf\" is not a finite number"},
      {{L"5", L"10", L"0", L"nan"}, L"Max arterial delay (sec) : \"nan\" is not a finite number"},
      {{L"nan"}, L"K-trans max (1/min) : \"nan\" is not a finite number"},
      {{L"5", L"-inf"}, L"Ve max : \"-inf\" is not a finite number"},
      {{L"5", L"10", L"-1e999"}, L"Min arterial delay (sec) : \"-1e999\" is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(twk::toUtf8(c.message));
    MapDocument m(timesEvery(12, 5));
    const std::vector<double> before = m.freeParms(8);
    typeIntoDialog(m.script, c.typed);
    m.script.cancelValues();
    m.runRow();
    EXPECT_TRUE(m.told(c.message)) << twk::toUtf8(m.script.lastMessage().wstr());
    EXPECT_EQ(m.script.prompts.size(), 2u);  // asked again after the message
    EXPECT_FALSE(m.script.pendingAnswers());
    EXPECT_EQ(m.set->NumLayers(), 1);
    EXPECT_FALSE(m.doc->IsModified());
    EXPECT_EQ(m.freeParms(8), before);
  }
}

// A delay bound far beyond the acquisition (55 s here) is searched only as far as the acquisition
// reaches: the run ends, and the maps hold the fit of the curve (no delay).
TEST(ParametricMapRow, DelaySearchKeepsToTheAcquisition) {
  const std::vector<CString> ranges[] = {{L"0", L"1e9"}, {L"-1e9", L"0"}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(twk::toUtf8(range[0].wstr()) + " .. " + twk::toUtf8(range[1].wstr()));
    MapDocument m(timesEvery(12, 5));
    typeIntoDialog(m.script, {L"5", L"10", range[0], range[1]});
    m.runRow();
    ASSERT_EQ(m.set->NumLayers(), 3) << twk::toUtf8(m.script.lastMessage().wstr());
    for (int x = 0; x < 2; ++x) {
      EXPECT_NEAR(twk::voxelValue(m.set->GetLayerVol(1)->frame, x, 0, 0, 0), kTrueKtrans, 2e-3 * kTrueKtrans);
      EXPECT_EQ(twk::voxelValue(m.set->GetLayerVol(2)->frame, x, 0, 0, 0), 0.0);
    }
    EXPECT_EQ(m.freeParms(8)[3], range[1] == L"0" ? 0.0 : 1e9);  // the typed value is kept
  }
}

// The other delay searches of the dialog's models keep to the acquisition as well: the exchange
// model's steps (5 s) and the Kety-Schmidt model's quarter seconds up to a maximum of 1e9 s end.
TEST(ParametricMapRow, OtherDelaySearchesKeepToTheAcquisition) {
  const struct {
    int model;
    int modality;
    int delayOutput;
    std::vector<CString> typed;
  } cases[] = {
      {43, MODALITY_MR, 4, {L"1", L"1", L"5", L"5", L"2", L"0", L"1e9", L"5"}},
      {48, MODALITY_PET, 2, {L"0.95", L"500", L"300", L"1e9", L"0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    MapDocument m(timesEvery(12, 5), 1);
    m.set->GetLayerVol(0)->SetModality(c.modality);
    m.host.SetCurrentModel(c.model);
    int req[DYNEXP_NUM_OUTPUTS] = {};
    req[c.delayOutput] = 1;
    m.host.SetParmReq(req, DYNEXP_NUM_OUTPUTS);
    typeIntoDialog(m.script, c.typed);
    m.runRow();
    ASSERT_EQ(m.set->NumLayers(), 2) << twk::toUtf8(m.script.lastMessage().wstr());
    const double delay = twk::voxelValue(m.set->GetLayerVol(1)->frame, 0, 0, 0, 0);
    EXPECT_GE(delay, 0.0);
    EXPECT_LE(delay, 55.0);
  }
}

// A delay range that the acquisition cannot use, or a series whose time points do not advance,
// gives no fit: the model says why and no map is added (not maps of the fitter's start point).
TEST(ParametricMapRow, FitsThatCannotBeMadeAreRefused) {
  const struct {
    const char* name;
    std::vector<double> times;
    std::vector<CString> typed;
    const wchar_t* message;
  } cases[] = {
      {"delays after the last time point", timesEvery(12, 5), {L"5", L"10", L"500", L"600"},
       L"M8_ModelInit : Min arterial delay (sec) 500 lies after the last time point (55 sec)"},
      {"delays before the first time point", timesEvery(12, 5), {L"5", L"10", L"-600", L"-500"},
       L"M8_ModelInit : Max arterial delay (sec) -500 lies before the first time point (-55 sec)"},
      {"equal time points", std::vector<double>(12, 20.0), {L"5", L"10", L"0", L"0"},
       L"IsValidDynamicComponent : Dynamic component Time: all values are constant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapDocument m(c.times, 2, timesEvery(12, 5));
    typeIntoDialog(m.script, c.typed);
    m.runRow();
    EXPECT_TRUE(m.told(c.message)) << twk::toUtf8(m.script.lastMessage().wstr());
    EXPECT_EQ(m.set->NumLayers(), 1);
    EXPECT_FALSE(m.doc->IsModified());
  }
}

// On a series whose time points are all equal, the input-function models that fit without a delay
// search (RPF integration, transit convolution, water exchange) and the peak analysis each say why,
// and no map of the fitter's start values is added.
TEST(ParametricMapRow, ModelsWithoutADelaySearchNeedAdvancingTimes) {
  for (const auto& [model, allOutputs] : std::initializer_list<std::pair<int, bool>>{{10, false}, {13, false}, {14, false}, {2, true}}) {
    SCOPED_TRACE(model);
    MapDocument m(std::vector<double>(12, 20.0), 2, timesEvery(12, 5));
    m.host.SetCurrentModel(model);
    int req[DYNEXP_NUM_OUTPUTS] = {};
    for (int i = 0; i < DYNEXP_NUM_OUTPUTS; ++i) req[i] = allOutputs || i == 0;
    m.host.SetParmReq(req, DYNEXP_NUM_OUTPUTS);
    typeIntoDialog(m.script, {});
    m.runRow();
    EXPECT_TRUE(m.told(L"IsValidDynamicComponent : Dynamic component Time: all values are constant"))
        << twk::toUtf8(m.script.lastMessage().wstr());
    EXPECT_EQ(m.set->NumLayers(), 1);
    EXPECT_FALSE(m.doc->IsModified());
  }
}

// Delays at which the input function is flat over the whole acquisition (it starts at 10 s; the
// acquisition spans 55 s) fit nothing: no voxel holds a start point, and the run says so.
TEST(ParametricMapRow, DelaysThatLeaveNoInputFitNothing) {
  MapDocument m(timesEvery(12, 5));
  typeIntoDialog(m.script, {L"5", L"10", L"50", L"55"});
  m.runRow();
  EXPECT_EQ(m.script.lastMessage(), CString(L"CDrawSet::ActivateParametricMapCalculation : K-trans : no voxel could be fitted"));
  EXPECT_EQ(m.set->NumLayers(), 1);
  EXPECT_FALSE(m.doc->IsModified());

  // With one delay that leaves the bolus in the acquisition, that delay is the fit.
  m.script.clear();
  typeIntoDialog(m.script, {L"5", L"10", L"44", L"55"});
  m.runRow();
  ASSERT_EQ(m.set->NumLayers(), 3) << twk::toUtf8(m.script.lastMessage().wstr());
  EXPECT_EQ(twk::voxelValue(m.set->GetLayerVol(2)->frame, 0, 0, 0, 0), 44.0);
}

// One voxel whose delay search runs over 330 s: Esc pressed while that search runs (the fourth
// pump after the start) ends the run there. Nothing is added and the document is as it was.
TEST(ParametricMapRow, EscStopsTheDelaySearchOfAVoxel) {
  MapDocument m(timesEvery(12, 30), 1);
  typeIntoDialog(m.script, {L"5", L"10", L"0", L"330"});
  bool stopped = false;
  int reportsAfter = -1;
  {
    twk::testing::EscAtMessage esc(4, true);
    m.runRow();
    stopped = esc.Pressed();
    reportsAfter = esc.ReportsAfter();
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(reportsAfter, 0);
  EXPECT_EQ(m.set->NumLayers(), 1);
  EXPECT_FALSE(m.doc->IsModified());
}

// "Extrapolate" to wanted b-values that are not finite numbers of 0 or more: the value is named,
// and no document of NaN or infinite voxels is made.
TEST(ParametricMapRow, ExtrapolationValuesMustBeFiniteAndNotNegative) {
  const struct {
    const wchar_t* typed;
    const wchar_t* named;
  } cases[] = {{L"nan", L"nan"}, {L"100 -inf", L"-inf"}, {L"-1e6", L"-1e6"}, {L"200, void", L"void"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(twk::toUtf8(c.typed));
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    Documents docs;
    CDynExp host;
    ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    host.SetCurrentModel(19);
    host.tissueConc.method = 0;
    TW_SetDynExpHost(&host);
    CVol* vol = twk::phantom::dwiDecaySeries();
    CDrawDoc* doc = docs.open({makeLayer(vol)});
    doc->SetModifiedFlag(false);
    const int before = Documents::openCount();
    // Buttons without ROIs: voxelwise, single curve, Extrapolate (index 2).
    script.answerValues({2, 0}).answerValuesText({c.typed});
    TW_DispatchCommand(twk::optest::rowId("Dynamic Analysis", "Calculate Parametric Map"), Documents::viewOf(doc));
    EXPECT_EQ(script.lastMessage(), L"CDynExp::VolExtrapolateModel : \"" + CString(c.named) +
                                         L"\" cannot be extrapolated to: enter finite numbers of 0 or more");
    EXPECT_FALSE(script.pendingAnswers());
    EXPECT_EQ(Documents::openCount(), before);
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
    EXPECT_FALSE(doc->IsModified());
    TW_SetDynExpHost(nullptr);
  }
}

// A stored hyperparameter that is not a finite number (a caller that presses the button at once)
// is refused by the model before any fit.
TEST(ParametricMapRow, StoredValuesThatAreNotFiniteNumbersAreRefused) {
  MapDocument m(timesEvery(12, 5));
  std::vector<double> parms = m.freeParms(8);
  parms[0] = std::nan("");
  m.host.SetFreeParms(8, parms.data());
  EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*m.set, 8, nullptr, 15, 1, nullptr, nullptr, true,
                                                              false, 1));
  EXPECT_TRUE(m.told(L"DIDU_ModelInit : K-trans max (1/min) : nan is not a finite number"))
      << twk::toUtf8(m.script.lastMessage().wstr());
  EXPECT_EQ(m.set->NumLayers(), 1);
  EXPECT_FALSE(m.doc->IsModified());
}
