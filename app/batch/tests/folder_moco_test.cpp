// The folder motion correction: a folder of saved 4D documents corrected by FLEXR MC into another
// folder, with its report, its refusals and the target's other files left alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "CommandTable.h"
#include "DocumentRegistration.h"
#include "FlexrPresets.h"
#include "ImageOpen.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

double blobs(double x, double y, double z) {
  static const double b[][5] = {{10, 12, 8, 4.0, 900}, {22, 9, 11, 3.0, 700}, {16, 22, 6, 5.0, 800},
                                {26, 24, 12, 3.5, 600}, {8, 26, 10, 3.0, 650}, {18, 15, 14, 2.5, 500}};
  double v = 50;
  for (const auto& k : b) {
    const double dx = x - k[0], dy = y - k[1], dz = (z - k[2]) * 1.5;
    v += k[4] * std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * k[3] * k[3]));
  }
  return v;
}

constexpr int kW = 32, kH = 32, kD = 18, kT = 3;

// Time point t moved by (t * sx, -t * sy) voxels of 2 mm.
CVol* series(double sx, double sy) {
  CVol* v = makeVolume(FRM_REAL, 64, DIM3D{kW, kH, kD, kT},
                       [=](int x, int y, int z, int t) { return blobs(x - sx * t, y + sy * t, z); }, L"/data/series.nii");
  v->spc = SPC{2, 2, 2};
  return v;
}

CVol* box(const wchar_t* name) {
  CVol* r = makeVolume(FRM_ROI, 0, DIM3D{kW, kH, kD, 1},
                       [](int x, int y, int z, int) { return x >= 4 && x < 28 && y >= 4 && y < 28 && z >= 2 && z < 16; }, name);
  r->spc = SPC{2, 2, 2};
  return r;
}

double difference(const FRAME* a, int t, const FRAME* b, int r) {
  double sum = 0;
  int n = 0;
  for (int z = 2; z < a->dim.d - 2; ++z)
    for (int y = 6; y < a->dim.h - 6; ++y)
      for (int x = 6; x < a->dim.w - 6; ++x, ++n)
        sum += std::fabs(twk::voxelValue(a, x, y, z, t) - twk::voxelValue(b, x, y, z, r));
  return sum / n;
}

// Five documents case1..case5 in the folder; case3 has no "whole breast" layer.
void writeCases(Documents& docs, const std::filesystem::path& folder) {
  for (int i = 1; i <= 5; ++i) {
    std::vector<CDrawVol*> layers = {makeLayer(series(0.2 * i, 0.1 * i))};
    layers.push_back(makeLayer(box(i == 3 ? L"/data/tumour.nii" : L"/data/Whole Breast.nii")));
    const CString path = wide(folder / ("case" + std::to_string(i) + ".twk"));
    CDrawDoc* doc = docs.open(layers, path);
    ASSERT_TRUE(doc->Save(path, Documents::viewOf(doc), false, true, false));
    docs.close(doc);
  }
}

VA_FLEXRMC fastRecord() {
  TW_InitFlexrDefaults();
  VA_FLEXRMC r = g_FlexrMcFolder;
  r.regularGrid = 8;
  r.flowFieldSmoothness = 6;
  return r;
}

// Four of five documents are corrected into the target as "<title>.twk" with "_MC" layers whose
// time points come onto the first; the one without the ROI is named in the report; a foreign file
// in the target stays, an old document there goes.
TEST(FolderMotionCorrection, ReportsFourOfFiveAndTheTargetReopens) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("moco_source"), target = freshFolder("moco_target");
  writeCases(docs, source);
  { FILE* f = std::fopen((target / "notes.txt").string().c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  { FILE* f = std::fopen((target / "old.twk").string().c_str(), "w"); std::fputs("old", f); std::fclose(f); }
  twk::testing::PresetSnapshot presets;
  presets.keep(g_FlexrMcFolder);
  g_FlexrMcFolder = fastRecord();
  // The old document goes after Yes to the question that counts it; the foreign file is not counted.
  ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"whole breast"}).answerValues({}).answerMessage(IDYES);
  CString report;
  const bool ok = twk::batch::TW_FLEXR_PerformFolderMoCo(nullptr, &report);
  ASSERT_TRUE(ok) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_TRUE(std::any_of(ui.messages.begin(), ui.messages.end(), [&](const CString& m) {
    return m.toUtf8() == "1 file in the folder " + target.string() + " will be deleted (old.twk). Proceed?";
  }));
  EXPECT_EQ(report.toUtf8(), "TWK folder MOCO\n4 out of 5 files were processed OK\nFailed to find the whole breast layer in " +
                                 (source / "case3.twk").string() + "\n");
  ASSERT_FALSE(ui.shownFileTexts.empty());
  EXPECT_EQ(listing(target), (std::vector<std::string>{"case1.twk", "case2.twk", "case4.twk", "case5.twk", "notes.txt"}));
  EXPECT_EQ(readFile(target / "notes.txt"), "keep");
  EXPECT_EQ(Documents::openCount(), 0);
  for (int i : {1, 5}) {
    SCOPED_TRACE(i);
    CDrawDoc* doc = TW_OpenImageDocument(wide(target / ("case" + std::to_string(i) + ".twk")), false, false);
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 2);
    CVol* corrected = set->GetLayerVol(0);
    EXPECT_EQ(corrected->name, L"series_MC");
    ASSERT_EQ(corrected->T(), kT);
    // The motion left is under 1 mm: each corrected time point differs from the first by less
    // than the first differs from itself moved by 1 mm (half a voxel) along x or y.
    const std::unique_ptr<CVol> original(series(0.2 * i, 0.1 * i));
    const std::unique_ptr<CVol> oneMm(makeVolume(FRM_REAL, 64, DIM3D{kW, kH, kD, 3}, [](int x, int y, int z, int t) {
      return t == 0 ? blobs(x, y, z) : t == 1 ? blobs(x - 0.5, y, z) : blobs(x, y - 0.5, z);
    }));
    const double limit = std::min(difference(oneMm->frame, 1, oneMm->frame, 0), difference(oneMm->frame, 2, oneMm->frame, 0));
    for (int t = 1; t < kT; ++t) {
      const double before = difference(original->frame, t, original->frame, 0);
      const double after = difference(corrected->frame, t, corrected->frame, 0);
      EXPECT_LT(after, limit) << "time point " << t << ": " << before << " -> " << after;
    }
    docs.close(doc);
  }
}

// The same folder twice, a target inside the source, a source inside the target: refused before
// anything is removed; cancelling the first FLEXR dialog writes nothing.
TEST(FolderMotionCorrection, RefusedFoldersAndCancelWriteNothing) {
  // The program fills its presets at start-up; this test must not lean on another one having done so.
  TW_InitFlexrDefaults();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("moco_refused_source");
  writeCases(docs, source);
  std::filesystem::create_directories(source / "inner");
  const auto before = listing(source);
  struct Case {
    const char* what;
    std::filesystem::path source, target;
  };
  const std::vector<Case> cases = {{"same", source, source},
                                   {"same by another spelling", source, source / "inner" / ".."},
                                   {"target inside", source, source / "inner"},
                                   {"source inside", source / "inner", source}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.clear();
    ui.answerValuesText({wide(c.source), wide(c.target)});
    EXPECT_FALSE(twk::batch::TW_FLEXR_PerformFolderMoCo(L"whole breast"));
    EXPECT_EQ(lastMessage(ui), "TW_FLEXR_PerformFolderMoCo : Source and Target folders should be different");
    EXPECT_EQ(listing(source), before);
  }
  const auto target = freshFolder("moco_refused_target");
  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"whole breast"}).cancelValues();
  EXPECT_FALSE(twk::batch::TW_FLEXR_PerformFolderMoCo(L"whole breast"));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_TRUE(listing(target).empty());
  EXPECT_EQ(Documents::openCount(), 0);
  // The proposed name is what the prompt starts from.
  ASSERT_GE(ui.prompts.size(), 2u);
  EXPECT_EQ(ui.prompts[1][0].text, L"whole breast");
  // Two files whose titles differ only in case.
  const auto twins = freshFolder("moco_twins");
  fs::copy_file(source / "case1.twk", twins / "case1.twk");
  fs::copy_file(source / "case1.twk", twins / "CASE1.twk");
  ui.clear();
  ui.answerValuesText({wide(twins), wide(target)});
  EXPECT_FALSE(twk::batch::TW_FLEXR_PerformFolderMoCo(nullptr));
  EXPECT_FALSE(ui.messages.empty());
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_TRUE(listing(target).empty());
  // An empty source folder.
  const auto empty = freshFolder("moco_empty");
  ui.clear();
  ui.answerValuesText({wide(empty), wide(target)});
  EXPECT_FALSE(twk::batch::TW_FLEXR_PerformFolderMoCo(nullptr));
  EXPECT_EQ(lastMessage(ui), "TW_FLEXR_PerformFolderMoCo : Folder " + empty.string() + " does not contain TWK documents");
}


// Values the engine cannot use, typed into the dialog of "Motion Correction of TWK Folder": the
// job says why with the engine's message and leaves the target folder as it was (its old document
// included), though the corrections themselves run without the engine's messages.
TEST(FolderMotionCorrection, ValuesTheEngineCannotUseAreRefusedWithItsMessage) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("moco_values_source"), target = freshFolder("moco_values_target");
  writeCases(docs, source);
  { FILE* f = std::fopen((target / "old.twk").string().c_str(), "w"); std::fputs("old", f); std::fclose(f); }
  twk::testing::PresetSnapshot presets;
  presets.keep(g_FlexrMcFolder);
  g_FlexrMcFolder = fastRecord();
  const int id = twk::optest::rowId("Dynamic Analysis", "Motion Correction of TWK Folder");
  ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"whole breast"}).cancelValues();
  TW_DispatchCommand(id, nullptr);
  ASSERT_EQ(ui.prompts.size(), 3u) << lastMessage(ui);
  const std::vector<twk::PromptField> dialog = ui.prompts[2];
  const struct {
    const wchar_t* field;
    double value;
    const char* message;
  } cases[] = {
      {L"Max displacement (mm)", 0, "VA_FLEXR_MC : Max displacement must be positive"},
      {L"Max displacement (mm)", -1, "VA_FLEXR_MC : Max displacement must be positive"},
      {L"Working resolution (mm)", -1, "VA_FLEXR_MC : Invalid working resolution"},
      {L"Working resolution (mm)", 1e5, "VA_FLEXR_MC : Working resolution is coarser than the volume"},
      {L"Regular grid (mm)", 0, "VA_FLEXR_MC : Invalid regular grid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<double> numbers;
    bool typed = false;
    for (const twk::PromptField& f : dialog) {
      if (f.kind == twk::PromptField::Kind::Text) continue;
      typed = typed || f.label == c.field;
      numbers.push_back(f.label == c.field ? c.value : f.number);
    }
    ASSERT_TRUE(typed);
    ui.clear();
    g_FlexrMcFolder = fastRecord();
    ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"whole breast"}).answerValues(numbers);
    ASSERT_TRUE(TW_DispatchCommand(id, nullptr));
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(lastMessage(ui), c.message);
    EXPECT_EQ(listing(target), std::vector<std::string>{"old.twk"});
    EXPECT_EQ(Documents::openCount(), 0);
  }
}
}  // namespace

namespace {

// Not a test: the program test (batch_program_test.sh) runs it to write its folder of documents
// into $TWK_BATCH_FIXTURES/moco_source.
TEST(FolderMotionCorrection, DISABLED_WriteProgramFixture) {
  const char* out = std::getenv("TWK_BATCH_FIXTURES");
  ASSERT_NE(out, nullptr);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const fs::path source = fs::path(out) / "moco_source";
  fs::create_directories(source);
  writeCases(docs, source);
}

}  // namespace
