// The kinetic-model batch over a folder of documents holding noise-free Tofts series: maps saved in
// place equal to the interactive result, the text mode writing no file, a failing document leaving
// its file alone, the option "LoadDMDBfromTWK" given back on every path, and a cancelled batch
// leaving the user's changed document open.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BatchTestKit.h"
#include "CommandTable.h"
#include "DynExp.h"
#include "DynExpDialogs.h"
#include "ImageOpen.h"
#include "ModelBatch.h"
#include "ParametricMaps.h"
#include "ScriptedUi.h"
#include "TestPaths.h"

namespace {

using twk::optest::Documents;
using twk::testkit::makeLayer;
using twk::testkit::makeVol;
using namespace twk::batchtest;
namespace fs = std::filesystem;

constexpr int kW = 6, kH = 4, kD = 1, kT = 40;
constexpr double kKtrans = 0.2, kVe = 0.3;

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

double plasma(double t) {
  const double x = (t - 10) / 15;
  return x <= 0 ? 0.0 : 6 * x * std::exp(1 - x) + 0.8 * (1 - std::exp(-x));
}

std::vector<double> times() {
  std::vector<double> t;
  for (int k = 0; k < kT; ++k) t.push_back(5.0 * k);
  return t;
}

// Tofts tissue curves (Ktrans scaled by 1 + x / 10 along x) in concentration.
CVol* toftsSeries() {
  CVol* vol = makeVol(FRM_REAL, kW, kH, kD, kT, L"/data/dce.nii");
  const std::vector<double> ts = times();
  for (int k = 0; k < kT; ++k) vol->dyn[k].time = vol->dyn[k].timeEnd = ts[size_t(k)];
  for (int x = 0; x < kW; ++x) {
    const double kt = kKtrans * (1 + x / 10.0) / 60, kep = kt / kVe;
    std::vector<double> c(ts.size(), 0.0);
    for (size_t i = 1; i < ts.size(); ++i) {
      const double h = ts[i] - ts[i - 1], e = std::exp(-kep * h);
      const double a = plasma(ts[i - 1]), slope = (plasma(ts[i]) - a) / h;
      c[i] = c[i - 1] * e + kt * (a * (1 - e) / kep + slope * (h / kep - (1 - e) / (kep * kep)));
    }
    for (int y = 0; y < kH; ++y)
      for (int k = 0; k < kT; ++k) twk::setVoxelValue(vol->frame, x, y, 0, k, c[size_t(k)]);
  }
  return vol;
}

// The program's host with model 8, outputs K-trans and Ve, and the input function.
struct Host {
  CDynExp host;
  Host() {
    EXPECT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    host.SetCurrentModel(8);
    const int req[DYNEXP_NUM_OUTPUTS] = {1, 1};
    host.SetParmReq(req, DYNEXP_NUM_OUTPUTS);
    host.tissueConc.method = 0;
    host.ifuncConc.method = 0;
    const fs::path dir = freshFolder("model_batch_aif");
    {
      std::ofstream out(dir / "aif.txt");
      char line[80];
      for (double t : times()) {
        std::snprintf(line, sizeof line, "%.17g %.17g\n", t, plasma(t));
        out << line;
      }
    }
    EXPECT_TRUE(host.LoadInputFunction(wide(dir / "aif.txt")));
    TW_SetDynExpHost(&host);
  }
  ~Host() { TW_SetDynExpHost(nullptr); }
};

// Three saved documents of the series (one with an old map that the batch replaces).
std::vector<fs::path> writeFolder(Documents& docs, const fs::path& folder, bool brokenSecond = false) {
  std::vector<fs::path> paths;
  for (int i = 1; i <= 3; ++i) {
    const fs::path path = folder / ("dce" + std::to_string(i) + ".twk");
    std::vector<CDrawVol*> layers = {makeLayer(brokenSecond && i == 2 ? makeVol(FRM_REAL, kW, kH, kD, 1, L"/data/flat.nii")
                                                                       : toftsSeries())};
    if (i == 1) layers.push_back(makeLayer(makeVol(FRM_REAL, kW, kH, kD, 1, L"/data/old map.nii")));
    CDrawDoc* doc = docs.open(layers, wide(path));
    EXPECT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
    docs.close(doc);
    paths.push_back(path);
  }
  return paths;
}

// The position of mode among the buttons the headless dialog offers for the batch's mask.
int buttonIndex(CDynExp* host, int mode) {
  const std::unique_ptr<CVol> vol(toftsSeries());
  TW_PPMCALC d;
  d.host = host;
  d.vol = vol.get();
  d.mask = 7;
  int index = 0;
  for (int m : {1, 2, 3, 5}) {
    if (m == mode) return index;
    if (TW_PpmCalcButtonEnabled(d, m)) ++index;
  }
  return -1;
}

// Mode 1 on the first document, the same silently on the others: every document reopens with the
// maps of the interactive run on the same series, the old map gone; the option comes back.
TEST(ModelBatch, MapsAreSavedInPlaceEqualToTheInteractiveRun) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  Host host;
  TW_EditOptions().loadDmdbFromTwk = 1;
  const fs::path folder = freshFolder("model_batch_maps");
  const std::vector<fs::path> paths = writeFolder(docs, folder);

  // The interactive result on the same series.
  CDrawDoc* reference = docs.open({makeLayer(toftsSeries())}, L"/data/reference.twk");
  const int mode1 = buttonIndex(&host.host, 1);
  ui.answerValues({double(mode1), 0});
  int chosen = 0;
  ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*reference->GetActiveSet(), -1, nullptr, 7, 0, nullptr,
                                                             &chosen, true, false, 1));
  ASSERT_EQ(chosen, 1);
  // Kept as values: the batch closes every open document, the reference among them.
  ASSERT_EQ(reference->GetActiveSet()->NumLayers(), 3);
  std::vector<CString> expectedNames;
  std::vector<std::vector<double>> expectedVoxels;
  for (int l = 1; l < 3; ++l) {
    expectedNames.push_back(reference->GetActiveSet()->GetLayerVol(l)->name);
    expectedVoxels.push_back(twk::optest::voxels(reference->GetActiveSet()->GetLayerVol(l)->frame));
  }

  ui.clear();
  // The reference document holds unsaved maps: No to the closing question keeps it open and runs
  // nothing; Yes closes it and runs the batch.
  auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string firstBefore = bytes(paths[0]);
  ui.clear();
  ui.answerFolder(wide(folder)).answerMessage(IDYES).answerMessage(IDNO);
  EXPECT_FALSE(twk::batch::TW_ParmModelBatchTWKfolder());
  EXPECT_EQ(ui.messages.at(1), L"Some documents about to close are modified. Proceed?");
  EXPECT_EQ(lastMessage(ui), "TWK batch processing failed");
  EXPECT_EQ(Documents::openCount(), 1);
  EXPECT_EQ(reference->GetActiveSet()->NumLayers(), 3);
  EXPECT_EQ(bytes(paths[0]), firstBefore);

  ui.clear();
  ui.answerFolder(wide(folder)).answerMessage(IDYES).answerMessage(IDYES).answerValues({double(mode1), 0});
  ASSERT_TRUE(twk::batch::TW_ParmModelBatchTWKfolder()) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(lastMessage(ui), "Successfully processed 3 files");
  EXPECT_EQ(TW_Options().loadDmdbFromTwk, 1);
  EXPECT_EQ(Documents::openCount(), 0);
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    CDrawDoc* doc = TW_OpenImageDocument(wide(path), false, false);
    ASSERT_NE(doc, nullptr);
    const CDrawSet* set = doc->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 3);
    for (int l = 1; l < 3; ++l) {
      EXPECT_EQ(set->GetLayerVol(l)->name, expectedNames[size_t(l - 1)]);
      EXPECT_EQ(twk::optest::voxels(set->GetLayerVol(l)->frame), expectedVoxels[size_t(l - 1)]);
    }
    EXPECT_NEAR(twk::voxelValue(set->GetLayerVol(1)->frame, 0, 0, 0, 0), kKtrans, 1e-3 * kKtrans);
    docs.close(doc);
  }
}

// The text mode changes no file and reports every document; a refused overwrite and an empty
// folder end with the failure message; the option comes back on each path.
TEST(ModelBatch, TextModeWritesNothingAndRefusalsFail) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  Host host;
  TW_EditOptions().loadDmdbFromTwk = 1;
  const fs::path folder = freshFolder("model_batch_text");
  const std::vector<fs::path> paths = writeFolder(docs, folder);
  std::vector<std::string> before;
  for (const fs::path& p : paths) before.push_back(readFile(p));

  // One document's text, for comparison (the first document opened, nothing saved).
  CDrawDoc* single = TW_OpenImageDocument(wide(paths[0]), false, false);
  ASSERT_NE(single, nullptr);
  CString one;
  ASSERT_TRUE(twk::dynamic::ActivateParametricMapCalculation(*single->GetActiveSet(), -1, nullptr, 7, 3, &one, nullptr,
                                                             false, false, 1));
  ASSERT_FALSE(one.IsEmpty());
  docs.close(single);

  ui.answerFolder(wide(folder)).answerMessage(IDYES).answerValues({double(buttonIndex(&host.host, 3)), 0});
  CString report;
  ASSERT_TRUE(twk::batch::TW_ParmModelBatchTWKfolder(&report)) << lastMessage(ui);
  EXPECT_EQ(report, one + one + one);
  ASSERT_FALSE(ui.shownFileTexts.empty());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(readFile(paths[i]), before[i]) << paths[i];
  EXPECT_EQ(TW_Options().loadDmdbFromTwk, 1);

  ui.clear();
  ui.answerFolder(wide(folder)).answerMessage(IDNO);
  EXPECT_FALSE(twk::batch::TW_ParmModelBatchTWKfolder());
  EXPECT_EQ(ui.messages.at(0).toUtf8(), "3 TWK files in " + folder.string() + " folder will be overwritten.\nProceed?");
  EXPECT_EQ(lastMessage(ui), "TWK batch processing failed");
  EXPECT_EQ(TW_Options().loadDmdbFromTwk, 1);

  const fs::path empty = freshFolder("model_batch_empty");
  ui.clear();
  ui.answerFolder(wide(empty));
  EXPECT_FALSE(twk::batch::TW_ParmModelBatchTWKfolder());
  EXPECT_EQ(ui.messages.at(0).toUtf8(), "TW_ParmModelBatchTWKfolder : Folder " + empty.string() + " does not contain TWK documents");
  EXPECT_EQ(lastMessage(ui), "TWK batch processing failed");
}

// A document whose calculation fails ends the batch: the documents saved before stay saved, the
// failing one and those after it are untouched, and the option comes back.
TEST(ModelBatch, FailureLeavesTheFailingFileUntouched) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  Host host;
  TW_EditOptions().loadDmdbFromTwk = 1;
  const fs::path folder = freshFolder("model_batch_failure");
  const std::vector<fs::path> paths = writeFolder(docs, folder, true);
  std::vector<std::string> before;
  for (const fs::path& p : paths) before.push_back(readFile(p));
  ui.answerFolder(wide(folder)).answerMessage(IDYES).answerValues({double(buttonIndex(&host.host, 1)), 0});
  EXPECT_FALSE(twk::batch::TW_ParmModelBatchTWKfolder());
  EXPECT_EQ(lastMessage(ui), "TWK batch processing failed");
  EXPECT_NE(readFile(paths[0]), before[0]);
  EXPECT_EQ(readFile(paths[1]), before[1]);
  EXPECT_EQ(readFile(paths[2]), before[2]);
  EXPECT_EQ(TW_Options().loadDmdbFromTwk, 1);
  EXPECT_EQ(Documents::openCount(), 0);
}

// Documents of two regions with their own stored T1 under the gradient-echo conversion: the batch
// in mode 2 runs through every document without asking for tissue attributes, and each saved map
// holds values inside its regions.
TEST(ModelBatch, RegionsWithStoredT1RunWithoutAPrompt) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  Host host;
  host.host.tissueConc.method = 4;
  host.host.tissueConc.tr = 0.005;
  host.host.tissueConc.flipAngle = 15;
  host.host.tissueConc.r1 = 4.5;
  const fs::path folder = freshFolder("model_batch_t1");
  std::vector<fs::path> paths;
  for (int i = 1; i <= 2; ++i) {
    CVol* vol = toftsSeries();
    vol->SetModality(MODALITY_MR);
    for (int64_t v = 0; v < vol->TotNumVox(); ++v) reinterpret_cast<double*>(vol->frame->data)[v] = 100 + 50 * reinterpret_cast<double*>(vol->frame->data)[v];
    CVol* left = makeVol(FRM_ROI, kW, kH, kD, 1, L"/data/left.roi");
    CVol* right = makeVol(FRM_ROI, kW, kH, kD, 1, L"/data/right.roi");
    const RECT3D l{0, 0, 0, 2, kH - 1, 0}, r{3, 0, 0, kW - 1, kH - 1, 0};
    VA_VolFillBox(left->frame, 0, &l, true, 1.0);
    VA_VolFillBox(right->frame, 0, &r, true, 1.0);
    left->tissue.t1 = 1.4;
    right->tissue.t1 = 0.7;
    const fs::path path = folder / ("t1_" + std::to_string(i) + ".twk");
    CDrawDoc* doc = docs.open({makeLayer(vol), makeLayer(left), makeLayer(right)}, wide(path));
    doc->GetActiveSet()->SetActive(0);
    ASSERT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
    docs.close(doc);
    paths.push_back(path);
  }
  // With two ROI candidates the buttons are: voxelwise, ROIs voxelwise, ROIs as curves.
  ui.answerFolder(wide(folder)).answerMessage(IDYES).answerValues({1, 0});
  ASSERT_TRUE(twk::batch::TW_ParmModelBatchTWKfolder()) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  for (const CString& m : ui.messages) EXPECT_NE(m, L"Tissue attributes");
  EXPECT_EQ(lastMessage(ui), "Successfully processed 2 files");
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    CDrawDoc* doc = TW_OpenImageDocument(wide(path), false, false);
    ASSERT_NE(doc, nullptr);
    const CDrawSet* set = doc->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 5);
    EXPECT_EQ(set->GetLayerVol(1)->tissue.t1, 1.4);
    for (int x : {0, kW - 1}) {
      const double k = twk::voxelValue(set->GetLayerVol(3)->frame, x, 1, 0, 0);
      EXPECT_NE(k, VOID_VALUE) << x;
      EXPECT_GT(k, 0) << x;
    }
    docs.close(doc);
  }
}

// The row cancelled at each of its questions while the user has a changed document open: the
// document stays open with its changes, the folder's files stay as they were, and the batch ends
// with its failure message. "Some documents about to close are modified. Proceed?" comes once the
// overwrite is agreed; a Yes there closes the document only when the first document's dialog is
// confirmed, so that a dialog cancelled after it leaves the document open too.
TEST(ModelBatch, CancelledNeverClosesAChangedDocumentUnasked) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  Host host;
  const fs::path folder = freshFolder("model_batch_cancel"), empty = freshFolder("model_batch_cancel_empty");
  const std::vector<fs::path> paths = writeFolder(docs, folder);
  std::vector<std::string> before;
  for (const fs::path& p : paths) before.push_back(readFile(p));
  const int row = twk::optest::rowId("Dynamic Analysis", "Parametric Modelling Batch of TWK folder (BM2)");
  ASSERT_NE(row, 0);
  const CString closing = L"Some documents about to close are modified. Proceed?";
  struct Case {
    const char* name;
    std::function<void(twk::ScriptedUi&)> answers;
    int closingAsked;
  };
  const std::vector<Case> cases = {
      {"folder picker cancelled", [](twk::ScriptedUi& u) { u.cancelPicker(); }, 0},
      {"empty folder", [&](twk::ScriptedUi& u) { u.answerFolder(wide(empty)); }, 0},
      {"No to the overwrite", [&](twk::ScriptedUi& u) { u.answerFolder(wide(folder)).answerMessage(IDNO); }, 0},
      {"No at the closing question",
       [&](twk::ScriptedUi& u) { u.answerFolder(wide(folder)).answerMessage(IDYES).answerMessage(IDNO); }, 1},
      {"Yes at the closing question, the dialog cancelled",
       [&](twk::ScriptedUi& u) { u.answerFolder(wide(folder)).answerMessage(IDYES).answerMessage(IDYES).cancelValues(); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.clear();
    CDrawDoc* mine = docs.open({makeLayer(toftsSeries())}, L"/data/mine.twk");
    mine->SetModifiedFlag();
    c.answers(ui);
    TW_DispatchCommand(row, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(std::count(ui.messages.begin(), ui.messages.end(), closing), c.closingAsked);
    EXPECT_EQ(lastMessage(ui), "TWK batch processing failed");
    ASSERT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{mine});
    EXPECT_TRUE(mine->IsModified());
    EXPECT_EQ(mine->GetActiveSet()->NumLayers(), 1);
    docs.close(mine);
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(readFile(paths[i]), before[i]) << paths[i];
  }
}

}  // namespace
