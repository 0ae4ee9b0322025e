// The layer operations record, the tissue attributes prompt and the main frame's own commands
// (single-curve measurements, the rounding diagnostic, the allocated-memory line).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "AppOptions.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FrameTools.h"
#include "LayerOperations.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "UiHelpers.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;

namespace {

// Builds a 5 x 4 x 3 single-frame volume and sets each voxel to fn(x, y, z); integer frames take
// 16 bits and the other types take 0. The caller owns the returned volume until it is handed to a
// layer.
CVol* volumeOf(FRMTYPE type, const wchar_t* name, const std::function<double(int, int, int)>& fn) {
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(type, type == FRM_INT ? 16 : 0, DIM3D{5, 4, 3, 1}, true);
  vol->name = name;
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) twk::setVoxelValue(vol->frame, x, y, z, 0, fn(x, y, z));
  return vol;
}

// A document whose set holds the layers; marked as given.
struct Fixture {
  // The set is handed to this document after all its layers are appended.
  std::unique_ptr<CDrawDoc> doc = std::make_unique<CDrawDoc>();
  CDrawSet* set = nullptr;
  // Each pair is a volume plus whether its layer starts marked; the layers keep the order of the
  // list, so the first pair is layer 0.
  Fixture(std::vector<std::pair<CVol*, bool>> layers) {
    set = new CDrawSet(doc.get());
    for (auto& [vol, marked] : layers) {
      auto* layer = new CDrawVol;
      // Init receives the address of a local copy, so whatever it does to that pointer leaves the
      // loop variable alone.
      CVol* v = vol;
      layer->Init(&v, nullptr, false);
      layer->marked = marked ? 1 : 0;
      set->AppendLayer(layer);
    }
    CDrawObj* obj = set;
    // AddObject receives a CDrawObj** of the set, which is why the set is first stored in a
    // base-class pointer.
    doc->AddObject(&obj, true);
  }
};

// Each test runs against a scripted UI; ui is declared before installed, so it is built first and
// outlives the installation.
class FrameTools : public ::testing::Test {
 protected:
  twk::ScriptedUi ui;
  twk::ScopedUi installed{ui};
};

// Table of marked-layer mixes: which of the operation codes 1 to 7 become enabled, or the message
// that is raised when the operation is refused.
TEST_F(FrameTools, LayerOperationsEnableWhatTheMarkedLayersAllow) {
  auto roiA = [] { return volumeOf(FRM_ROI, L"a", [](int x, int, int) { return x % 2; }); };
  auto roiB = [] { return volumeOf(FRM_ROI, L"b", [](int, int y, int) { return y % 2; }); };
  auto real = [] { return volumeOf(FRM_REAL, L"r", [](int x, int y, int z) { return x + y + z; }); };
  const struct {
    const char* name;
    std::vector<std::pair<CVol*, bool>> layers;
    bool opens;
    std::vector<int> enabled;
    const wchar_t* message;
  } cases[] = {
      {"two ROIs", {{roiA(), true}, {roiB(), true}}, true, {1, 2, 3, 4, 5, 6, 7}, nullptr},
      {"one ROI", {{roiA(), true}, {roiB(), false}}, true, {5}, nullptr},
      {"ROI and real", {{roiA(), true}, {real(), true}}, true, {6, 7}, nullptr},
      {"one real", {{real(), true}, {roiA(), false}}, false, {}, L"CDlgLayerOpers::OnInitDialog : Invalid layer operand"},
      {"none marked", {{roiA(), false}, {roiB(), false}}, false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.layers);
    // Cleared for each case, so the message checks below see only this case's messages.
    ui.clear();
    TW_LAYEROPERS record;
    EXPECT_EQ(TW_PrepareLayerOperations(f.set, &record), c.opens);
    if (c.message) EXPECT_EQ(ui.lastMessage(), c.message);
    else EXPECT_TRUE(ui.messages.empty());
    if (!c.opens) continue;
    // Each code from 1 to 7 must be enabled exactly when it is listed once; e.g. one marked ROI
    // enables only code 5.
    for (int code = 1; code <= 7; ++code)
      EXPECT_EQ(record.enabled[code], std::count(c.enabled.begin(), c.enabled.end(), code) == 1) << code;
  }
  // A vector-ROI set is no volumetric entity.
  CDrawSet vectorSet;
  TW_LAYEROPERS record;
  ui.clear();
  EXPECT_FALSE(TW_PrepareLayerOperations(&vectorSet, &record));
  EXPECT_EQ(ui.lastMessage(), L"CDlgLayerOpers::OnInitDialog : Volumetric Entity is required");
}

TEST_F(FrameTools, LayerOperationResultIsNamedAndActive) {
  Fixture f({{volumeOf(FRM_ROI, L"a", [](int x, int, int) { return x % 2; }), true},
             {volumeOf(FRM_ROI, L"b", [](int, int y, int) { return y % 2; }), true}});
  TW_LAYEROPERS record;
  ASSERT_TRUE(TW_PrepareLayerOperations(f.set, &record));
  // Code 4 runs XOR on the two marked ROIs and appends the result as a third layer.
  ASSERT_TRUE(TW_RunLayerOperation(record, 4));  // XOR
  ASSERT_EQ(f.set->NumLayers(), 3);
  // The new layer, at index 2, becomes the active one.
  EXPECT_EQ(f.set->GetActive(), 2);
  const CVol* result = f.set->GetActiveVol();
  EXPECT_EQ(result->name, L"XOR result");
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(twk::voxelValue(result->frame, x, y, 1, 0), double((x % 2) != (y % 2)));
  // The prompt that stands in for the dialog lists the enabled operations; Cancel runs nothing.
  ui.cancelValues();
  // A cancelled prompt still makes the dialog call return true; it adds no layer, so the count
  // stays 3.
  EXPECT_TRUE(TW_DlgLayerOpers(f.set));
  EXPECT_EQ(f.set->NumLayers(), 3);
}

// Every ROI result of the dialog is a faint coloured mask: the default ROI opacity, a colour of its own.
TEST_F(FrameTools, LayerOperationResultIsAFaintColouredRoi) {
  const struct {
    int choice;
    const wchar_t* name;
  } cases[] = {{0, L"Union result"}, {1, L"Intersection result"}, {2, L"A_AND_NOT_B result"}, {3, L"XOR result"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    Fixture f({{volumeOf(FRM_ROI, L"a", [](int x, int, int) { return x % 2; }), true},
               {volumeOf(FRM_ROI, L"b", [](int, int y, int) { return y % 2; }), true}});
    // The single answer is the choice index; with two marked ROIs, choices 0 to 3 give the four
    // result names listed above.
    ui.answerValues({double(c.choice)});
    ASSERT_TRUE(TW_DlgLayerOpers(f.set));
    ASSERT_EQ(f.set->NumLayers(), 3);
    const CDrawVol* made = f.set->GetLayer(2);
    EXPECT_EQ(made->GetVol()->name, c.name);
    EXPECT_EQ(made->opacity, 20);
    // Only the low 24 bits are compared, so a colour that is black in its RGB part fails whatever
    // its top byte holds.
    EXPECT_NE(made->filter.roiColor & 0xFFFFFF, 0u);
  }
  // NOT of one marked ROI.
  Fixture f({{volumeOf(FRM_ROI, L"a", [](int x, int, int) { return x % 2; }), true},
             {volumeOf(FRM_ROI, L"b", [](int, int y, int) { return y % 2; }), false}});
  // With one marked ROI, choice 0 is the NOT operation.
  ui.answerValues({0});
  ASSERT_TRUE(TW_DlgLayerOpers(f.set));
  ASSERT_EQ(f.set->NumLayers(), 3);
  EXPECT_EQ(f.set->GetLayer(2)->GetVol()->name, L"NOT result");
  EXPECT_EQ(f.set->GetLayer(2)->opacity, 20);
  EXPECT_NE(f.set->GetLayer(2)->filter.roiColor & 0xFFFFFF, 0u);
}

TEST_F(FrameTools, TissueAttributesEditOnlyTheT1) {
  VA_TISSUEATTRIB attributes;
  attributes.t1 = 1.2;
  // A reserved field set before the prompt must come back unchanged, proving that only t1 is
  // written.
  attributes.reserved[3] = 7;
  ui.answerValues({0.85});
  ASSERT_TRUE(TW_DlgTissueProp(5, &attributes));
  // The last message is the prompt's title, which depends on kind.
  EXPECT_EQ(ui.messages.back(), L"Tissue attributes");
  EXPECT_EQ(attributes.t1, 0.85);
  EXPECT_EQ(attributes.reserved[3], 7);
  ui.cancelValues();
  // Cancel returns false and keeps the T1 of 0.85 written by the previous call.
  EXPECT_FALSE(TW_DlgTissueProp(2, &attributes));
  EXPECT_EQ(ui.messages.back(), L"Tissue Properties");
  EXPECT_EQ(attributes.t1, 0.85);
}

TEST_F(FrameTools, SingleCurveMeasurementsAskForColumnsAndShowTheReport) {
  const fs::path folder = twk::testing::testFolder("frame_tools");
  // The whole options record is saved here and restored at the end, since this test changes its
  // temporary folder.
  const USEROPT saved = TW_Options();
  TW_EditOptions().tempFolder = CString::fromUtf8(folder.string());
  const std::string file = (folder / "curve.txt").string();
  // Three columns named t, a and b, each with three rows.
  std::ofstream(file) << "t a b\n0 1 5\n1 3 4\n2 2 3\n";
  // Equal X and Y columns (2 and 2) are refused after the column caption has been shown.
  ui.answerOpenFile(CString::fromUtf8(file)).answerValues({2, 2});
  EXPECT_FALSE(TW_SingleCurveBasicMeasurement());
  ASSERT_GE(ui.messages.size(), 2u);
  // The next-to-last message is the caption that lists the columns with their 1-based numbers.
  EXPECT_EQ(ui.messages[ui.messages.size() - 2], L"t[1] ,a[2] ,b[3] ");
  EXPECT_EQ(ui.lastMessage(), L"CMainFrame::OnSingleCurveBasicMeasurement : Invalid column indices were specified");
  ui.clear();
  // X = t and Y = b gives y values 5, 4, 3, so the report shows a maximum of 5 at x 0.
  ui.answerOpenFile(CString::fromUtf8(file)).answerValues({1, 3});
  ASSERT_TRUE(TW_SingleCurveBasicMeasurement());
  ASSERT_EQ(ui.shownFileTexts.size(), 1u);
  EXPECT_NE(ui.shownFileTexts[0].Find(L"Maximum\t5\tat x\t0"), -1) << ui.shownFileTexts[0].toUtf8();
  // One column is not a curve.
  std::ofstream(file) << "t\n0\n1\n";
  ui.clear();
  ui.answerOpenFile(CString::fromUtf8(file));
  EXPECT_FALSE(TW_SingleCurveBasicMeasurement());
  EXPECT_EQ(ui.lastMessage(),
            L"CMainFrame::OnSingleCurveBasicMeasurement : " + CString::fromUtf8(file) + L" : At least 2 columns required");
  TW_EditOptions() = saved;
  fs::remove_all(folder);
}

TEST_F(FrameTools, RoundingDiagnosticAndMemoryLine) {
  TW_TestRounding(20000);  // 0.0001 steps: both totals sum the same rounded values
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].Find(L"Tm1"), 0);
  // sum over k = 1..20000 of round(k / 10000), twice: 5000 ones, 5001 ... 15000 ones, then twos
  double total = 0, x = 0;
  // Recomputes the diagnostic's sum in the same way: x grows by 0.0001 each step and is rounded
  // half up.
  for (int i = 0; i < 20000; ++i) total += std::floor((x += 0.0001) + 0.5);
  // The second message holds the doubled total as a whole number.
  EXPECT_NE(ui.messages[1].Find(CString::fromUtf8(std::to_string(int64_t(2 * total)))), -1) << ui.messages[1].toUtf8();
  // The memory line formats the allocator's current total as an unsigned 64-bit count.
  EXPECT_EQ(TW_AllocatedMemoryLine(),
            FmtStr(L"Allocated Memory : %I64u bytes", static_cast<unsigned long long>(PR_GetTotalAllocSize())));
}

}  // namespace
