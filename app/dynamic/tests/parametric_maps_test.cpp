// The parametric-map driver on small documents: the checks of the set and their messages, map
// layers with their names and colour schemes, ROI modes, the single-curve report, the tissue
// prompt, and the layer lookup by name part.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>
#include <vector>

#include "BoundedRun.h"
#include "CommandTable.h"
#include "TestPaths.h"
#include "ToftsPhantom.h"
#include "AppOptions.h"
#include "ConcConv.h"
#include "DicomRec.h"
#include "DocTestKit.h"
#include "DynExp.h"
#include "DwiDecaySeries.h"
#include "DynExpDialogs.h"
#include "EscAfter.h"
#include "KineticSetup.h"
#include "OperationHelpers.h"
#include "OperationsTestKit.h"
#include "ParameterDialog.h"
#include "ParametricMaps.h"
#include "RegularisedMapDriver.h"
#include "TacVolume.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using namespace twk::testkit;

namespace {

namespace fs = std::filesystem;

constexpr int kW = 6, kH = 4, kD = 1, kT = 40;
constexpr double kKtrans = 0.2, kVe = 0.3;

double plasma(double t) { return twk::phantom::toftsPlasma(t); }

std::vector<double> toftsCurve(const std::vector<double>& times) { return twk::phantom::toftsTissue(times, kKtrans, kVe); }

// A document whose set holds a real 4D volume of Tofts curves (and the given further layers), the
// program's host loaded with model 8 and an input function.
struct Fixture {
  CDrawDoc doc;
  CountingView view;
  CDrawSet* set = nullptr;
  twk::ScriptedUi script;
  twk::ScopedUi installed{script};
  CDynExp host;

  explicit Fixture(std::vector<std::pair<CVol*, bool>> more = {}, int w = kW, int h = kH, int d = kD) {
    CVol* vol = makeVol(FRM_REAL, w, h, d, kT, L"/data/dce.nii");
    std::vector<double> times;
    for (int k = 0; k < kT; ++k) times.push_back(5.0 * k);
    for (int k = 0; k < kT; ++k) vol->dyn[k].time = vol->dyn[k].timeEnd = times[size_t(k)];
    const std::vector<double> c = toftsCurve(times);
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int k = 0; k < kT; ++k) twk::setVoxelValue(vol->frame, x, y, z, k, c[size_t(k)]);
    std::vector<CDrawVol*> layers{makeLayer(vol)};
    for (auto& [v, marked] : more) layers.push_back(makeLayer(v, marked));
    set = addSet(&doc, layers);
    set->SetActive(0);
    doc.AddView(&view);
    set->AddViewProjection(&view);

    EXPECT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    host.SetCurrentModel(8);
    const int req[DYNEXP_NUM_OUTPUTS] = {1, 1};
    host.SetParmReq(req, DYNEXP_NUM_OUTPUTS);
    host.tissueConc.method = 0;
    host.ifuncConc.method = 0;
    const fs::path dir = twk::testing::testFolder() / "parametric_maps_test";
    fs::create_directories(dir);
    {
      std::ofstream out(dir / "aif.txt");
      char line[80];
      for (double t : times) {
        std::snprintf(line, sizeof line, "%.17g %.17g\n", t, plasma(t));
        out << line;
      }
    }
    EXPECT_TRUE(host.LoadInputFunction(CString((dir / "aif.txt").string().c_str())));
    TW_SetDynExpHost(&host);
    TW_EditOptions().tempFolder = L"C:\\temp";
  }
  ~Fixture() {
    TW_SetDynExpHost(nullptr);
    doc.RemoveView(&view);
  }
  CVol* layer(int i) const { return set->GetLayerVol(i); }
};

CVol* roiVol(std::initializer_list<RECT3D> boxes, const wchar_t* name) {
  CVol* vol = makeVol(FRM_ROI, kW, kH, kD, 1, name);
  for (const RECT3D& b : boxes) VA_VolFillBox(vol->frame, 0, &b, true, 1.0);
  return vol;
}

}  // namespace

TEST(ParametricMaps, SetsWithoutA4DVolumeOrHostAreRefused) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CDynExp host;
  TW_SetDynExpHost(&host);
  CDrawDoc doc;
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1, L"a")), makeLayer(makeVol(FRM_INT, 4, 4, 2, 1, L"b"))});
  EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*set, -1, nullptr, 15, 1, nullptr, nullptr, false, false, 1));
  ASSERT_EQ(script.messages.size(), 1u);
  EXPECT_EQ(script.messages[0], CString(L"4D volume is required"));

  // A 4D set with a host that has no plug-in: false without a message.
  script.clear();
  CDrawSet* set4D = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 5, L"c"))});
  EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*set4D, -1, nullptr, 15, 1, nullptr, nullptr, false, false, 1));
  EXPECT_TRUE(script.messages.empty());
  TW_SetDynExpHost(nullptr);
}

TEST(ParametricMaps, VoxelwiseMapsBecomeLayersNamedByOutput) {
  Fixture f;
  // Outputs 0 and 2 requested: two layers, their schemes by output index.
  const int req[DYNEXP_NUM_OUTPUTS] = {1, 0, 1};
  int chosen = 0;
  ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 8, req, 15, 1, nullptr, &chosen, true, false, 1));
  EXPECT_EQ(chosen, 1);
  EXPECT_TRUE(f.script.messages.empty()) << twk::toUtf8(f.script.lastMessage().wstr());
  ASSERT_EQ(f.set->NumLayers(), 3);
  // Named by the output paths ("<temp folder>\<output>.im"); the layer keeps the file title.
  EXPECT_EQ(f.host.outPath[1], CString(L"C:\\temp\\Ta delay.im"));
  EXPECT_EQ(f.layer(1)->name, CString(L"K-trans"));
  EXPECT_EQ(f.layer(2)->name, CString(L"Ta delay"));
  EXPECT_EQ(f.set->GetLayer(1)->filter.scheme, f.host.GetDefaultClrScheme(8, 0));
  EXPECT_EQ(f.set->GetLayer(2)->filter.scheme, f.host.GetDefaultClrScheme(8, 2));
  EXPECT_TRUE(f.layer(1)->IsParamMap());
  for (int x = 0; x < kW; ++x) EXPECT_NEAR(twk::voxelValue(f.layer(1)->frame, x, 1, 0, 0), kKtrans, 1e-3 * kKtrans);
  EXPECT_TRUE(f.doc.IsModified());
  EXPECT_GT(f.view.redraws, 0);
}

TEST(ParametricMaps, NothingRequestedShowsBothBoxesAndAddsNoLayer) {
  Fixture f;
  const int none[DYNEXP_NUM_OUTPUTS] = {};
  EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 8, none, 15, 1, nullptr, nullptr, false, false, 1));
  ASSERT_EQ(f.script.messages.size(), 2u);
  EXPECT_EQ(f.script.messages[0], CString(L"At least one Output parameter is required"));
  EXPECT_EQ(f.script.messages[1],
            CString(L"CDrawSet::ActivateParametricMapCalculation : At least one Output parameter is required"));
  EXPECT_EQ(f.set->NumLayers(), 1);
}

TEST(ParametricMaps, RoiVoxelwiseLeavesOutsideUndefined) {
  Fixture f({{roiVol({{1, 1, 0, 2, 2, 0}}, L"/data/lesion.roi"), true}});
  ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 8, nullptr, 15, 2, nullptr, nullptr, false, false, 1));
  ASSERT_EQ(f.set->NumLayers(), 4);
  const FRAME* map = f.layer(2)->frame;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      const double v = twk::voxelValue(map, x, y, 0, 0);
      if (inside) EXPECT_NEAR(v, kKtrans, 1e-3 * kKtrans);
      else EXPECT_EQ(v, VOID_VALUE);
    }
}

TEST(ParametricMaps, SingleCurveReportIsExact) {
  // Without ROIs the whole volume is one curve.
  Fixture f;
  CString report;
  ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 8, nullptr, 15, 3, &report, nullptr, false, false, 1));
  EXPECT_EQ(f.set->NumLayers(), 1);
  const CString expected = FmtStr(L"/data/dce.nii\nwhole volume : K-trans\t%e\t1/min\tVe\t%e\t\t\n", kKtrans, kVe);
  // The fitted values differ from the truth in the last digits only.
  EXPECT_EQ(report.GetLength(), expected.GetLength());
  EXPECT_EQ(report.Left(28), expected.Left(28));

  // The report and the table rows from fixed records: a failed fit is "undefined".
  CVol* rois[2] = {roiVol({{0, 0, 0, 1, 1, 0}}, L"left"), roiVol({{3, 0, 0, 4, 1, 0}}, L"right")};
  const double intervals[2 * 2 * 4] = {0.25, 0.2, 0.3, 0, 0.5, 1e60, 1e60, 0,  // curve 0
                                       1e60, 1e60, 1e60, 0, 2.0, 1.0, 5.0, 0};  // curve 1
  const CString names[2] = {L"K-trans", L"Ve"}, units[2] = {L"1/min", L""};
  TW_SINGLECURVE r;
  r.vol = f.layer(0);
  r.rois = rois;
  r.count = 2;
  r.intervals = intervals;
  r.names = names;
  r.units = units;
  r.nReq = 2;
  EXPECT_EQ(TW_SingleCurveReport(r),
            CString(L"/data/dce.nii\nleft : K-trans\t2.500000e-01\t1/min\tVe\t5.000000e-01\t\t\n"
                    L"right : K-trans\tundefined\t1/min\tVe\t2.000000e+00\t\t\n"));
  const struct {
    int r, j;
    const wchar_t *value, *bounds, *spread;
  } rows[] = {
      {0, 0, L"0.25", L"[ 0.200000 , 0.300000 ]", L"20.000"},
      {0, 1, L"0.5", L"", L""},
      {1, 0, L"undefined", L"", L""},
      {1, 1, L"2", L"[ 1.000000 , 5.000000 ]", L"100.000"},  // the spread reaches the value
  };
  for (const auto& c : rows) {
    const TW_SINGLECURVEROW row = TW_SingleCurveRow(r, c.r, c.j);
    EXPECT_EQ(row.value, CString(c.value));
    EXPECT_EQ(row.bounds, CString(c.bounds));
    EXPECT_EQ(row.spread, CString(c.spread));
  }
  delete rois[0];
  delete rois[1];
}

TEST(ParametricMaps, GradientEchoConversionAsksForTheTissueT1) {
  Fixture f;
  f.host.tissueConc.method = 4;
  f.host.tissueConc.tr = 0.005;
  f.host.tissueConc.flipAngle = 15;
  f.host.tissueConc.r1 = 4.5;
  f.script.cancelValues();
  EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 8, nullptr, 15, 1, nullptr, nullptr, false, false, 1));
  ASSERT_EQ(f.script.prompts.size(), 1u);
  EXPECT_EQ(f.script.messages.back(), CString(L"Tissue attributes"));
  EXPECT_EQ(f.set->NumLayers(), 1);
}

// The rows' driver writes the row's model (and the conversions the volume allows) into the
// kinetic-model set-up before its dialog. A run that ends without its maps gives the set-up back
// as it was: "DCDI modelling" cancelled at its dialog leaves model 8 current (before, model 41
// stayed); a run whose dialog was answered unchanged and whose tissue prompt was cancelled leaves
// it too. A hyperparameter the user changed in the dialog is the user's own edit of the set-up (the
// dialog is its editor): it stays.
TEST(ParametricMaps, ARunWithoutItsMapsGivesBackTheSetUpItWrote) {
  const struct {
    const char* what;
    const char* row;
    bool tissuePrompt;  // a conversion that asks for the tissue T1 after the dialog
    bool edited;        // the first hyperparameter changed in the dialog
  } cases[] = {
      {"DCDI modelling cancelled at its dialog", "Liver-Dual compartment\\Dual Input modelling > DCDI modelling", false,
       false},
      {"the tissue prompt cancelled, the dialog as it stood", nullptr, true, false},
      {"the tissue prompt cancelled after an edit in the dialog", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.tissuePrompt) {
      f.host.tissueConc.method = 4;
      f.host.tissueConc.tr = 0.005;
      f.host.tissueConc.flipAngle = 15;
      f.host.tissueConc.r1 = 4.5;
    }
    const std::vector<uint8_t> before = twk::files::setupBlockOf(f.host);
    double parms[DYNEXP_MAX_FREE_PARMS] = {};
    ASSERT_TRUE(f.host.GetFreeParms(8, parms));
    const int n = f.host.GetNumFreeParms(8);
    ASSERT_GT(n, 0);
    if (c.tissuePrompt) {
      std::vector<CString> texts;
      for (int i = 0; i < n; ++i) texts.push_back(TW_RoundTripText(i == 0 && c.edited ? parms[i] * 2 + 1 : parms[i]));
      f.script.answerValues({0, 0}, texts).cancelValues();
    } else {
      f.script.cancelValues();
    }
    const int row = c.row ? twk::optest::rowId("Workflows", c.row) : twk::optest::rowId("Dynamic Analysis", "Calculate Parametric Map");
    ASSERT_NE(row, 0);
    TW_DispatchCommand(row, &f.view);
    EXPECT_FALSE(f.script.pendingAnswers()) << f.script.lastMessage().toUtf8();
    if (c.tissuePrompt) {
      EXPECT_EQ(f.script.messages.back(), CString(L"Tissue attributes"));
    }
    EXPECT_EQ(f.set->NumLayers(), 1);
    EXPECT_EQ(f.host.GetCurrentModel(), 8);
    double after[DYNEXP_MAX_FREE_PARMS] = {};
    ASSERT_TRUE(f.host.GetFreeParms(8, after));
    if (c.edited) {
      EXPECT_EQ(after[0], parms[0] * 2 + 1);
    } else {
      EXPECT_TRUE(twk::files::setupBlockOf(f.host) == before);
    }
  }
}

TEST(ParametricMaps, FindLayerContainingIgnoresCaseAndFolders) {
  Fixture f({{roiVol({}, L"/cortex/left kidney.roi"), true},
             {roiVol({}, L"/data/Renal CORTEX left.roi"), false},
             {roiVol({}, L"/data/cortex right.roi"), true}});
  EXPECT_EQ(twk::ops::FindLayerContaining(*f.set, false, L"cortex", false), f.layer(2));
  EXPECT_EQ(twk::ops::FindLayerContaining(*f.set, false, L"Cortex", true), f.layer(3));
  EXPECT_EQ(twk::ops::FindLayerContaining(*f.set, false, L"medulla", false), nullptr);
  EXPECT_TRUE(f.script.messages.empty());
  EXPECT_EQ(twk::ops::FindLayerContaining(*f.set, true, L"medulla", false), nullptr);
  EXPECT_EQ(f.script.lastMessage(), CString(L"Layer containing MEDULLA not found"));
}

// Esc during a map of 10^5 voxels: the run ends at the next progress step, no layer is added, the
// document is neither modified nor given an undo entry, and nothing stays allocated.
TEST(ParametricMaps, EscStopsAMapOfAHundredThousandVoxels) {
  Fixture f({}, 200, 100, 5);
  f.doc.SetModifiedFlag(false);
  const int layers = f.set->NumLayers();
  const int undo = f.doc.UndoCount();
  const int64_t before = PR_GetTotalAllocSize();
  const int req[DYNEXP_NUM_OUTPUTS] = {1, 1, 1, 1};
  bool stopped = false;
  int reportsAfter = -1;
  {
    twk::testing::EscAtMessage esc(1, false);
    EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 8, req, 15, 1, nullptr, nullptr, true, false, 1));
    stopped = esc.Pressed();
    reportsAfter = esc.ReportsAfter();
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(reportsAfter, 0);
  EXPECT_TRUE(f.script.messages.empty()) << twk::toUtf8(f.script.lastMessage().wstr());
  EXPECT_EQ(f.set->NumLayers(), layers);
  EXPECT_FALSE(f.doc.IsModified());
  EXPECT_EQ(f.doc.UndoCount(), undo);
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
}

// "Extrapolate": the wanted b-values typed at the prompt give a new document of the model curves;
// the source set is not changed.
TEST(ParametricMaps, ExtrapolationOpensANewDocument) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  CDynExp host;
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  host.SetCurrentModel(19);
  const int none[DYNEXP_NUM_OUTPUTS] = {};
  host.SetParmReq(none, DYNEXP_NUM_OUTPUTS);
  host.tissueConc.method = 0;
  TW_SetDynExpHost(&host);
  CVol* vol = twk::phantom::dwiDecaySeries();
  CDrawDoc* doc = docs.open({makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  const int before = twk::optest::Documents::openCount();
  // Buttons offered without ROIs: voxelwise, single curve, Extrapolate (index 2).
  script.answerValues({2, 0}).answerValuesText({L"100 1200"});
  EXPECT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*set, -1, nullptr, 15, 5, nullptr, nullptr, false, false, 1))
      << twk::toUtf8(script.lastMessage().wstr());
  ASSERT_GE(script.prompts.size(), 2u);
  EXPECT_EQ(script.prompts[1][0].label, CString(L"Enter additional B-value (s/mm2)"));
  EXPECT_EQ(set->NumLayers(), 1);
  const std::vector<CDrawDoc*> made = twk::optest::Documents::openedAfter(before);
  ASSERT_EQ(made.size(), 1u);
  const CVol* out = made[0]->GetActiveSet()->GetLayerVol(0);
  ASSERT_EQ(out->T(), 2);
  EXPECT_EQ(out->dyn[1].bValue, 1200);
  EXPECT_NEAR(twk::voxelValue(out->frame, 1, 1, 0, 1), 800.0 * std::exp(-1.2), 0.5);
  TW_SetDynExpHost(nullptr);
}

// The output arrays of the regularised fits follow each model's table: parameter maps, the
// additional map, zeros, and undefined values for an output the regularised fit does not give.
TEST(RegularisedMaps, OutputArraysFollowTheModelsTable) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  FramePtr held[4];
  FRAME* maps[4];
  for (int k = 0; k < 4; ++k) {
    held[k].reset(VA_VolCreateUniform(FRM_REAL, DIM3D{2, 2, 1, 1}, 10.0 + k));
    maps[k] = held[k].get();
  }
  const FramePtr heldAdditional(VA_VolCreateUniform(FRM_REAL, DIM3D{2, 2, 1, 1}, 99.0));
  FRAME* additional = heldAdditional.get();
  struct Case {
    int model;
    std::vector<int> requested;
    std::vector<double> values;  // the first voxel of each entry
  };
  const Case cases[] = {
      {18, {1, 1, 1, 1}, {11, 13, 12, 99}},            // f, Dt, Dp, RMSE
      {52, {0, 1, 0, 1, 1}, {11, 0, 99}},              // alpha, TA (zeros), residual
      {52, {1, 0, 0, 0, 0}, {10}},                     // only K
      {57, {1, 0, 0, 1, 1}, {10, 99, VOID_VALUE}},     // the last output has no regularised map
  };
  for (const Case& c : cases) {
    const int nReq = int(std::count(c.requested.begin(), c.requested.end(), 1));
    double** out = GOMRconvertToDEMPoutput(c.model, int(c.requested.size()), c.requested.data(), nReq, maps, additional);
    ASSERT_NE(out, nullptr) << c.model;
    for (int j = 0; j < nReq; ++j) {
      EXPECT_EQ(out[j][0], c.values[size_t(j)]) << c.model << " entry " << j;
      EXPECT_EQ(out[j][3], c.values[size_t(j)]) << c.model << " entry " << j;
    }
    pf_free_parr(&out, nReq);
  }
  EXPECT_TRUE(script.messages.empty());
  const int one[1] = {1};
  EXPECT_EQ(GOMRconvertToDEMPoutput(8, 1, one, 1, maps, additional), nullptr);
  EXPECT_EQ(script.lastMessage(), CString(L"GOMRconvertToDEMPoutput : Model does not support GoMR"));
}

// Optimisation 7 through the driver: one ROI gives the regularised maps as layers (undefined
// outside the ROI); the whole volume, or two ROIs, give the one-ROI message and change nothing;
// an interactive fit asks for its tolerance, and Cancel there ends quietly.
TEST(RegularisedMaps, DriverFitsTheOneRoiOrRefuses) {
  Fixture f({{roiVol({{1, 1, 0, 3, 2, 0}}, L"/data/lesion.roi"), true}});
  f.host.SetCurrentModel(52);
  ASSERT_EQ(f.host.GetCurrentOptimization(52, nullptr, nullptr), 7);
  EXPECT_TRUE(TW_ModelSupportsGOMR(&f.host, 52));
  const int req[DYNEXP_NUM_OUTPUTS] = {1, 1, 0, 1, 1};
  ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 52, req, 15, 2, nullptr, nullptr, false, false, 1))
      << twk::toUtf8(f.script.lastMessage().wstr());
  EXPECT_TRUE(f.script.messages.empty()) << twk::toUtf8(f.script.lastMessage().wstr());
  ASSERT_EQ(f.set->NumLayers(), 6);
  EXPECT_EQ(f.layer(2)->name, CString(L"K"));
  EXPECT_EQ(f.layer(4)->name, CString(L"TA"));
  EXPECT_EQ(f.set->GetLayer(2)->filter.scheme, f.host.GetDefaultClrScheme(52, 0));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool inside = x >= 1 && x <= 3 && y >= 1 && y <= 2;
      const double k = twk::voxelValue(f.layer(2)->frame, x, y, 0, 0);
      if (inside) {
        EXPECT_GT(k, 0) << x << y;
      } else {
        EXPECT_EQ(k, VOID_VALUE) << x << y;
      }
      EXPECT_EQ(twk::voxelValue(f.layer(4)->frame, x, y, 0, 0), 0.0);
      // Every voxel has the same curve, so the same fit and residual.
      if (inside) {
        EXPECT_NEAR(twk::voxelValue(f.layer(5)->frame, x, y, 0, 0), twk::voxelValue(f.layer(5)->frame, 1, 1, 0, 0),
                    1e-12) << x << y;
      }
    }

  // The whole volume: no ROI.
  f.script.clear();
  f.doc.SetModifiedFlag(false);
  EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*f.set, 52, req, 15, 1, nullptr, nullptr, false, false, 1));
  EXPECT_EQ(f.script.lastMessage(), CString(L"GOMR_CalculateMap : GOMR optimization : exactly one ROI is required"));
  EXPECT_EQ(f.set->NumLayers(), 6);
  EXPECT_FALSE(f.doc.IsModified());

  // Asked for the tolerance; Cancel ends without a message.
  f.script.clear();
  CVol* roi = f.layer(1);
  f.script.cancelValues();
  EXPECT_EQ(GOMR_CalculateMap(false, 52, &f.host, f.layer(0), nullptr, &roi, 1, true), nullptr);
  ASSERT_EQ(f.script.prompts.size(), 1u);
  EXPECT_EQ(f.script.prompts[0][0].label,
            CString(L"Map Regularization fitting error tolerance in signal units.\nIncrease for smoother maps."));
  EXPECT_EQ(f.script.prompts[0][0].number, 1.0);
  EXPECT_EQ(f.script.messages.size(), 1u);  // the prompt's title only

  // Two ROIs; a model without the regularised fit.
  f.script.clear();
  CVol* two[2] = {roi, roi};
  EXPECT_EQ(GOMR_CalculateMap(true, 52, &f.host, f.layer(0), nullptr, two, 2, true), nullptr);
  EXPECT_EQ(f.script.lastMessage(), CString(L"GOMR_CalculateMap : GOMR optimization : exactly one ROI is required"));
  EXPECT_FALSE(TW_ModelSupportsGOMR(&f.host, 8));
  EXPECT_EQ(GOMR_CalculateMap(true, 8, &f.host, f.layer(0), nullptr, &roi, 1, true), nullptr);
  EXPECT_EQ(f.script.lastMessage(), CString(L"GOMR_CalculateMap : GOMR is not supported for this Model"));
}

// "Open TAC as 4D": a silent open gives one voxel carrying the curve; the dialog's size and noise
// (in percent) shape the volume; Cancel, an unreadable file and a file without points make no
// document.
TEST(TacVolume, CurveFileBecomesASyntheticDocument) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  const fs::path dir = twk::testing::testFolder() / "tac_volume_test";
  fs::create_directories(dir);
  const double times[] = {0, 2.5, 5, 10, 20}, values[] = {1, 4, 9.5, 6, 3};
  {
    std::ofstream out(dir / "curve.txt");
    out << "# name: aorta\n";
    for (int k = 0; k < 5; ++k) out << times[k] << "\t" << values[k] << "\n";
    std::ofstream(dir / "empty.txt") << "# nothing but a header\n";
  }
  const CString curve((dir / "curve.txt").string().c_str());
  int before = twk::optest::Documents::openCount();
  CDrawDoc* doc = TW_OpenTacAs4D(MODALITY_MR, curve.GetString(), true);
  ASSERT_NE(doc, nullptr) << twk::toUtf8(script.lastMessage().wstr());
  const CVol* vol = doc->GetActiveSet()->GetLayerVol(0);
  ASSERT_EQ(vol->W() * vol->H() * vol->D(), 1);
  ASSERT_EQ(vol->T(), 5);
  EXPECT_EQ(vol->GetModality(), MODALITY_MR);
  EXPECT_TRUE(vol->name.Find(L"curve") >= 0) << twk::toUtf8(vol->name.wstr());
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(vol->dyn[k].time, times[k]);
    EXPECT_EQ(twk::voxelValue(vol->frame, 0, 0, 0, k), values[k]);
  }
  EXPECT_TRUE(script.messages.empty());

  // Through the dialog: 4 x 3 x 2 voxels, noise 5 % of the curve's peak (another file: a document
  // of the same name is open).
  fs::copy_file(dir / "curve.txt", dir / "curve2.txt", fs::copy_options::overwrite_existing);
  const CString curve2((dir / "curve2.txt").string().c_str());
  script.answerValues({4, 3, 2, 5});
  doc = TW_OpenTacAs4D(MODALITY_PET, curve2.GetString(), false);
  ASSERT_NE(doc, nullptr) << twk::toUtf8(script.lastMessage().wstr());
  vol = doc->GetActiveSet()->GetLayerVol(0);
  EXPECT_EQ(vol->W(), 4);
  EXPECT_EQ(vol->H(), 3);
  EXPECT_EQ(vol->D(), 2);
  double ss = 0;
  int n = 0;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 5; ++k, ++n) ss += std::pow(twk::voxelValue(vol->frame, x, y, z, k) - values[k], 2);
  const double sigma = std::sqrt(ss / n);
  EXPECT_GT(sigma, 0.05 * 9.5 * 0.7);
  EXPECT_LT(sigma, 0.05 * 9.5 * 1.3);
  EXPECT_EQ(twk::optest::Documents::openCount(), before + 2);

  // Cancel on the dialog; no point; no file.
  script.clear();
  script.cancelValues();
  EXPECT_EQ(TW_OpenTacAs4D(MODALITY_PET, curve2.GetString(), false), nullptr);
  EXPECT_EQ(script.messageTypes.size(), script.prompts.size());  // no message box beside the prompt
  script.clear();
  // Each refusal names the file.
  const CString empty((dir / "empty.txt").string().c_str()), missing((dir / "missing.txt").string().c_str());
  EXPECT_EQ(TW_OpenTacAs4D(MODALITY_PET, empty.GetString(), true), nullptr);
  EXPECT_EQ(script.lastMessage(), L"TW_OpenTacAs4D : Invalid TAC text file : " + empty);
  EXPECT_EQ(TW_OpenTacAs4D(MODALITY_PET, missing.GetString(), true), nullptr);
  EXPECT_EQ(script.lastMessage(), L"TW_OpenTacAs4D : Failed to load Dynamic Activity Curve : Unable to read " + missing);
  EXPECT_EQ(twk::optest::Documents::openCount(), before + 2);
}

// "Open TAC as 4D" from its menu row with a size the dialog accepts but no memory holds (10000 x
// 10000 voxels of an 8-point curve, 6.4 GB): refused with the sizes and the file, at once and in
// little memory; no document opens. A curve of a million points (10 MB), one time point of the volume
// each with a header of its own, was read and made into a volume of 4.5 GB: its time points now
// share the headers of the first, and it opens within the few hundred megabytes the bounded run
// may take (its points are still counted first, against what the memory holds of their volume).
TEST(TacVolume, TheCurvesVolumeIsBounded) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  const fs::path dir = twk::testing::testFolder() / "tac_bound_test";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "curve.txt");
    for (int k = 0; k < 8; ++k) out << 2.5 * k << "\t" << 1 + k % 3 << "\n";
    std::ofstream many(dir / "million.txt");
    for (int k = 0; k < 1000000; ++k) many << k << "\t1\n";
  }
  const int id = twk::optest::rowId("File", "Open TAC as 4D");
  const CString curve((dir / "curve.txt").string().c_str()), million((dir / "million.txt").string().c_str());
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      std::vector<double> size;
      const wchar_t* message;
    } cases[] = {
        {{10000, 10000, 1, 0},
         L" : 10000 x 10000 x 1 voxels of the 8-point curve would hold 800000000 values; a curve's volume holds at "
         L"most 33554432"},
        {{2048, 2048, 2, 0},
         L" : 2048 x 2048 x 2 voxels of the 8-point curve would hold 67108864 values; a curve's volume holds at most "
         L"33554432"},
    };
    const int before = twk::optest::Documents::openCount();
    for (const auto& c : cases) {
      script.clear();
      script.answerOpenFile(curve).answerValues(c.size);
      TW_DispatchCommand(id, nullptr);
      EXPECT_EQ(script.lastMessage(), L"TW_OpenTacAs4D : " + curve + c.message);
      EXPECT_EQ(twk::optest::Documents::openCount(), before);
    }
    script.clear();
    script.answerOpenFile(curve).answerValues({64, 64, 1, 0});
    TW_DispatchCommand(id, nullptr);
    EXPECT_EQ(twk::optest::Documents::openCount(), before + 1) << twk::toUtf8(script.lastMessage().wstr());
    script.clear();
    script.answerOpenFile(million).answerValues({1, 1, 1, 0});
    TW_DispatchCommand(id, nullptr);
    const std::vector<CDrawDoc*> made = twk::optest::Documents::openedAfter(before + 1);
    ASSERT_EQ(made.size(), 1u) << twk::toUtf8(script.lastMessage().wstr());
    const CVol* vol = made[0]->GetActiveSet()->GetLayerVol(0);
    EXPECT_EQ(vol->T(), 1000000);
    EXPECT_EQ(vol->dyn[999999].time, 999999.0);
    ASSERT_EQ(vol->numDicom, 1);
    EXPECT_EQ(vol->dicom[0]->dyn.time, 0.0);
  });
}

namespace {

// A one-layer document of the given curves (x, y) -> curve over the dynamic axis, the program's
// host loaded with the plug-in, conversion "Signal".
struct CurveDocument {
  twk::ScriptedUi script;
  twk::ScopedUi installed{script};
  twk::optest::Documents docs;
  CDynExp host;
  CDrawSet* set = nullptr;
  CVol* vol = nullptr;

  CurveDocument(int w, int h, const std::vector<double>& axis, bool bValues,
                const std::function<std::vector<double>(int, int)>& curve, std::vector<CDrawVol*> more = {}) {
    const int T = int(axis.size());
    vol = makeVol(FRM_REAL, w, h, 1, T, bValues ? L"/data/dwi.nii" : L"/data/dce.nii");
    for (int k = 0; k < T; ++k) {
      if (bValues) vol->dyn[k].bValue = axis[size_t(k)];
      else vol->dyn[k].time = vol->dyn[k].timeEnd = axis[size_t(k)];
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::vector<double> c = curve(x, y);
        for (int k = 0; k < T; ++k) twk::setVoxelValue(vol->frame, x, y, 0, k, c[size_t(k)]);
      }
    more.insert(more.begin(), makeLayer(vol));
    set = docs.open(more)->GetActiveSet();
    EXPECT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    host.tissueConc.method = 0;
    host.ifuncConc.method = 0;
    TW_SetDynExpHost(&host);
  }
  ~CurveDocument() { TW_SetDynExpHost(nullptr); }

  // The model's values for the curve of voxel (x, y) alone: the single-curve fit of a one-voxel ROI.
  std::vector<double> singleCurve(int model, int x, int y) {
    FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{vol->W(), vol->H(), 1, 1}, 0.0));
    const RECT3D box{x, y, 0, x, y, 0};
    VA_VolFillBox(roi.get(), 0, &box, true, 1.0);
    const int nReq = host.NumReqOutputParms();
    std::vector<double> fitted(size_t(vol->T()) + 1, VOID_VALUE), intervals(size_t(nReq) * 4, VOID_VALUE);
    VA_TISSUEATTRIB attrib;
    double** maps = host.CalculateDynamicExperiment(vol, roi.get(), &attrib, model, 3, fitted.data(), intervals.data(),
                                                    nullptr, 1);
    std::vector<double> values;
    if (!maps) return values;
    for (int j = 0; j < nReq; ++j) values.push_back(maps[j][0]);
    pf_free_parr(&maps, nReq);
    return values;
  }
};

// Signal of a two-compartment diffusion curve.
std::vector<double> ivim(const std::vector<double>& b, double s0, double f, double d, double dStar) {
  std::vector<double> s;
  for (double v : b) s.push_back(s0 * (f * std::exp(-v * dStar) + (1 - f) * std::exp(-v * d)));
  return s;
}

}  // namespace

// Diffusion maps over a zero background: a voxel whose model writes nothing (an all-zero curve)
// reads void in every map, never the values of the voxel fitted before it; every other voxel holds
// its single-curve fit.
TEST(ParametricMaps, DiffusionMapsLeaveZeroBackgroundVoid) {
  const std::vector<double> b = {0, 10, 20, 40, 80, 150, 300, 500, 700, 1000};
  // Tissue at even x, zero background at odd x: on each line a background voxel follows a tissue one.
  auto curve = [&](int x, int y) {
    if (x % 2) return std::vector<double>(b.size(), 0.0);
    return ivim(b, 900 + 100 * y, 0.08 + 0.04 * x, 0.0008 + 0.0002 * y, 0.02 + 0.01 * x);
  };
  // (Model 54 is not offered by the program; the plug-in's own tests cover its empty curves.)
  for (int model : {17, 18}) {
    SCOPED_TRACE(model);
    CurveDocument d(4, 3, b, true, curve);
    // Each voxel fitted on its own (not the regularised map over a region).
    const int allowed = d.host.GetAllowedOptimization(model);
    for (int method = 0; method < 7; ++method)
      if (allowed & (1 << method)) {
        int grid = 0, iterations = 0;
        d.host.GetCurrentOptimization(model, &grid, &iterations);
        ASSERT_TRUE(d.host.SetCurrentOptimization(model, method, grid, iterations));
        break;
      }
    ASSERT_NE(d.host.GetCurrentOptimization(model, nullptr, nullptr), 7);
    const int all[DYNEXP_NUM_OUTPUTS] = {1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*d.set, model, all, 15, 1, nullptr, nullptr, false, false, 1))
        << twk::toUtf8(d.script.lastMessage().wstr());
    const int nReq = d.host.NumReqOutputParms();
    ASSERT_GT(nReq, 0);
    ASSERT_EQ(d.set->NumLayers(), 1 + nReq);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const std::vector<double> single = x % 2 ? std::vector<double>(size_t(nReq), VOID_VALUE) : d.singleCurve(model, x, y);
        ASSERT_EQ(single.size(), size_t(nReq));
        for (int j = 0; j < nReq; ++j) {
          const double v = twk::voxelValue(d.set->GetLayerVol(1 + j)->frame, x, y, 0, 0);
          if (x % 2) EXPECT_EQ(v, VOID_VALUE) << "output " << j << " at " << x << "," << y;
          else EXPECT_NEAR(v, single[size_t(j)], 1e-9 * std::max(1.0, std::fabs(single[size_t(j)])))
                   << "output " << j << " at " << x << "," << y;
        }
      }
  }
}

// Two regions of different stored T1 under the gradient-echo conversion, in modes 2 and 3: nothing
// is asked, and each region's values are those of its own T1: its single-curve fit, and the
// K-trans of the forward model the signals were made with.
TEST(ParametricMaps, RegionsAreConvertedWithTheirOwnStoredT1) {
  constexpr double kTr = 0.005, kFlip = 15, kR1 = 4.5, kT1[2] = {1.4, 0.7};
  std::vector<double> times;
  for (int k = 0; k < kT; ++k) times.push_back(5.0 * k);
  // A plasma curve that starts after the baseline points.
  auto input = [](double t) {
    const double x = (t - 25) / 15;
    return x <= 0 ? 0.0 : 6 * x * std::exp(1 - x) + 0.8 * (1 - std::exp(-x));
  };
  std::vector<double> conc(times.size(), 0.0);
  const double kt = kKtrans / 60, kep = kt / kVe;
  for (size_t i = 1; i < times.size(); ++i) {
    const double h = times[i] - times[i - 1], e = std::exp(-kep * h);
    const double a = input(times[i - 1]), slope = (input(times[i]) - a) / h;
    conc[i] = conc[i - 1] * e + kt * (a * (1 - e) / kep + slope * (h / kep - (1 - e) / (kep * kep)));
  }
  const double cosA = std::cos(kFlip * 3.14159265358979323846 / 180);
  auto spgr = [&](double r1) {
    const double e = std::exp(-kTr * r1);
    return (1 - e) / (1 - cosA * e);
  };
  // Left half (x < 3) of T1 1.4 s, right half 0.7 s.
  auto curve = [&](int x, int) {
    const double t1 = kT1[x < 3 ? 0 : 1];
    std::vector<double> s;
    for (double c : conc) s.push_back(1000 * spgr(1 / t1 + kR1 * c) / spgr(1 / t1));
    return s;
  };
  const fs::path dir = twk::testing::testFolder() / "region_t1_test";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "aif.txt");
    char line[80];
    for (double t : times) {
      std::snprintf(line, sizeof line, "%.17g %.17g\n", t, input(t));
      out << line;
    }
  }
  for (int mode : {2, 3}) {
    SCOPED_TRACE(mode);
    CVol* left = roiVol({{0, 0, 0, 2, kH - 1, 0}}, L"/data/left.roi");
    CVol* right = roiVol({{3, 0, 0, kW - 1, kH - 1, 0}}, L"/data/right.roi");
    left->tissue.t1 = kT1[0];
    right->tissue.t1 = kT1[1];
    CurveDocument d(kW, kH, times, false, curve, {makeLayer(left), makeLayer(right)});
    d.vol->SetModality(MODALITY_MR);
    d.set->SetActive(0);
    ASSERT_TRUE(d.host.LoadInputFunction(CString((dir / "aif.txt").string().c_str())));
    d.host.tissueConc.method = 4;
    d.host.tissueConc.tr = kTr;
    d.host.tissueConc.flipAngle = kFlip;
    d.host.tissueConc.r1 = kR1;
    const int req[DYNEXP_NUM_OUTPUTS] = {1, 1};
    CString report;
    ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*d.set, 8, req, 15, mode, &report, nullptr, false, false, 1))
        << twk::toUtf8(d.script.lastMessage().wstr());
    EXPECT_TRUE(d.script.prompts.empty());
    // The reference: each region alone with its own record.
    for (int r = 0; r < 2; ++r) {
      CVol* roi = r == 0 ? left : right;
      const int nReq = d.host.NumReqOutputParms();
      std::vector<double> fitted(size_t(kT) + 1, VOID_VALUE), intervals(size_t(nReq) * 4, VOID_VALUE);
      double** maps = d.host.CalculateDynamicExperiment(d.vol, roi->frame, &roi->tissue, 8, mode,
                                                        mode == 3 ? fitted.data() : nullptr,
                                                        mode == 3 ? intervals.data() : nullptr, nullptr, 1);
      ASSERT_NE(maps, nullptr);
      if (mode == 2) {
        ASSERT_EQ(d.set->NumLayers(), 3 + nReq);
        const FRAME* map = d.set->GetLayerVol(3)->frame;
        for (int y = 0; y < kH; ++y)
          for (int x = r == 0 ? 0 : 3; x < (r == 0 ? 3 : kW); ++x) {
            const double v = twk::voxelValue(map, x, y, 0, 0);
            EXPECT_EQ(v, maps[0][int64_t(y) * kW + x]) << x << "," << y;
            EXPECT_NEAR(v, kKtrans, 2e-3 * kKtrans) << x << "," << y;
          }
      } else {
        EXPECT_NEAR(maps[0][0], kKtrans, 2e-3 * kKtrans);
        const CString name = r == 0 ? L"/data/left.roi" : L"/data/right.roi";
        const int at = report.Find(name + L" : K-trans\t");
        ASSERT_GE(at, 0) << twk::toUtf8(report.wstr());
        const double shown = std::wcstod(report.GetString() + at + name.GetLength() + 11, nullptr);
        EXPECT_NEAR(shown, maps[0][0], 1e-6 * kKtrans);
      }
      pf_free_parr(&maps, nReq);
    }
  }
}

// "Extrapolate" with two marked ROIs takes none of them (the whole volume), as with none marked;
// an interactive run is checked before the wanted values are asked: a refusal reopens the dialog.
TEST(ParametricMaps, ExtrapolationWithSeveralRoisTakesTheWholeVolumeAndIsCheckedFirst) {
  const std::vector<double> b = {0, 200, 400, 600, 800};
  auto curve = [&](int, int) {
    std::vector<double> s;
    for (double v : b) s.push_back(800.0 * std::exp(-0.001 * v));
    return s;
  };
  CVol* a = makeVol(FRM_ROI, 4, 3, 1, 1, L"/data/a.roi");
  CVol* c = makeVol(FRM_ROI, 4, 3, 1, 1, L"/data/c.roi");
  const RECT3D boxA{0, 0, 0, 0, 0, 0}, boxC{3, 2, 0, 3, 2, 0};
  VA_VolFillBox(a->frame, 0, &boxA, true, 1.0);
  VA_VolFillBox(c->frame, 0, &boxC, true, 1.0);
  CurveDocument d(4, 3, b, true, curve, {makeLayer(a), makeLayer(c)});
  d.set->SetActive(0);
  d.host.SetCurrentModel(19);
  const int none[DYNEXP_NUM_OUTPUTS] = {};
  d.host.SetParmReq(none, DYNEXP_NUM_OUTPUTS);
  const int before = twk::optest::Documents::openCount();
  // Buttons with ROI candidates: voxelwise, ROI voxelwise, ROIs as curves, Extrapolate (index 3).
  d.script.answerValues({3, 0}).answerValuesText({L"1200"});
  ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*d.set, -1, nullptr, 15, 5, nullptr, nullptr, false, false, 1))
      << twk::toUtf8(d.script.lastMessage().wstr());
  const std::vector<CDrawDoc*> made = twk::optest::Documents::openedAfter(before);
  ASSERT_EQ(made.size(), 1u);
  const CVol* out = made[0]->GetActiveSet()->GetLayerVol(0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_NEAR(twk::voxelValue(out->frame, x, y, 0, 0), 800.0 * std::exp(-1.2), 0.5) << x << "," << y;

  // Interactive, on a volume the model cannot use (a time axis for a b-value model): the problem is
  // told before any value is asked, and the dialog opens again (cancelled here).
  std::vector<double> times = {0, 10, 20, 30, 40};
  CurveDocument timed(4, 3, times, false, curve);
  timed.host.SetCurrentModel(19);
  timed.host.SetParmReq(none, DYNEXP_NUM_OUTPUTS);
  timed.script.answerValues({2, 0}).cancelValues();
  EXPECT_FALSE(twk::dynamic::ActivateParametricMapCalculation(*timed.set, 19, nullptr, 15, 0, nullptr, nullptr, false, false, 1));
  EXPECT_FALSE(timed.script.pendingAnswers());
  bool told = false, asked = false;
  for (const CString& m : timed.script.messages) {
    told |= m.Find(L"dynamic dimension") >= 0;
    asked |= m == L"Extrapolate";
  }
  EXPECT_TRUE(told) << twk::toUtf8(timed.script.lastMessage().wstr());
  EXPECT_FALSE(asked);
}

// "Open TAC as 4D" from its menu row: the curve's volume carries one basic DICOM header per time
// point, in volume order, with the chosen modality, its size, the time point's time and UIDs of one
// series (a SOP instance of its own each).
TEST(TacVolume, TheCurvesVolumeHasOneHeaderPerTimePoint) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  const fs::path dir = twk::testing::testFolder() / "tac_header_test";
  fs::create_directories(dir);
  const double times[] = {0, 2.5, 5, 10, 20}, values[] = {1, 4, 9.5, 6, 3};
  {
    std::ofstream out(dir / "curve.txt");
    for (int k = 0; k < 5; ++k) out << times[k] << "\t" << values[k] << "\n";
  }
  const int id = twk::optest::rowId("File", "Open TAC as 4D");
  ASSERT_NE(id, 0);
  const int before = twk::optest::Documents::openCount();
  script.answerOpenFile(CString((dir / "curve.txt").string().c_str())).answerValues({2, 1, 1, 0});
  TW_DispatchCommand(id, nullptr);
  const std::vector<CDrawDoc*> made = twk::optest::Documents::openedAfter(before);
  ASSERT_EQ(made.size(), 1u) << twk::toUtf8(script.lastMessage().wstr());
  const CVol* vol = made[0]->GetActiveSet()->GetLayerVol(0);
  ASSERT_EQ(vol->T(), 5);
  ASSERT_EQ(vol->D(), 1);
  ASSERT_EQ(vol->numDicom, 5);
  std::set<CString> sops;
  for (int t = 0; t < 5; ++t) {
    SCOPED_TRACE(t);
    const DICOMREC* rec = vol->dicom[t];
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->modality, CString(L"PT"));
    EXPECT_EQ(rec->width, vol->W());
    EXPECT_EQ(rec->height, vol->H());
    EXPECT_EQ(rec->temporalPosition, t + 1);
    EXPECT_EQ(rec->instanceNumber, t + 1);
    EXPECT_EQ(rec->dyn.time, times[t]);
    EXPECT_FALSE(rec->seriesInstanceUid.IsEmpty());
    EXPECT_EQ(rec->seriesInstanceUid, vol->dicom[0]->seriesInstanceUid);
    EXPECT_EQ(rec->studyInstanceUid, vol->dicom[0]->studyInstanceUid);
    sops.insert(rec->sopInstanceUid);
  }
  EXPECT_EQ(sops.size(), 5u);
}
