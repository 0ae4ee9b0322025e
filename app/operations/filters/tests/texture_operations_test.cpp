// The texture map commands from their Volume rows and silent calls: the constraint question, the
// time-point question of 4D volumes, the single-scale radius in millimetres, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../../../commands/tests/OperationsTestKit.h"
#include "BoundedRun.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TextureOperations.h"
#include "TwkMem.h"
#include "filters/TextureMaps.h"
#include "paths/FilePaths.h"

using namespace twk::optest;

namespace {

// Noise around 100 with a step of 60 at x = 8, and a box ROI.
CVol* image(DIM3D dims, const wchar_t* name = L"/data/knee.nii") {
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0, 4);
  CVol* vol = makeVolume(FRM_REAL, 64, dims,
                         [&](int x, int, int, int t) { return 100 + (x >= 8 ? 60.0 + 20 * t : 0.0) + n(rng); });
  vol->name = name;
  return vol;
}
CVol* boxRoi(DIM3D dims) {
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{dims.w, dims.h, dims.d, 1},
                         [](int x, int y, int, int) { return x >= 4 && x < 12 && y >= 3 && y < 9 ? 1.0 : 0.0; });
  roi->name = L"/data/box.roi";
  return roi;
}

std::vector<double> timePoint(const FRAME* f, int t) {
  std::vector<double> v;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, t));
  return v;
}

class TextureCommands : public ::testing::Test {
 protected:
  void SetUp() override { installed_ = std::make_unique<twk::ScopedUi>(ui); }
  void TearDown() override {
    installed_.reset();
    PR_SetInWorkProcess(false);
  }
  bool run(const char* path, CDrawDoc* doc) {
    const int id = rowId("Volume", path);
    EXPECT_NE(id, 0) << path;
    EXPECT_TRUE(TW_CommandEnabled(id, Documents::viewOf(doc))) << path;
    return TW_DispatchCommand(id, Documents::viewOf(doc));
  }
  twk::ScriptedUi ui;
  Documents docs;

 private:
  std::unique_ptr<twk::ScopedUi> installed_;
};

// The edge command asks whether the ROI constrains the map: No computes the whole image, Yes only
// inside the ROI; each run adds one active layer named by the setting.
TEST_F(TextureCommands, EdgeCommandAsksForTheConstraint) {
  const DIM3D dims{16, 12, 6, 1};
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(image(dims)), twk::testkit::makeLayer(boxRoi(dims))});
  CDrawSet* set = doc->GetActiveSet();
  CVol* vol = set->GetLayerVol(0);
  CVol* roi = set->GetLayerVol(1);
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer);
    set->SetActive(0);  // the image again, not the map of the first run
    doc->SetModifiedFlag(false);
    ui.clear();
    ui.answerMessage(answer).answerValues({0, 1, 1.0, 2.0, 15.0});
    run("Texture Edge Detector with optional Constraint ROI", doc);
    EXPECT_FALSE(ui.pendingAnswers());
    ASSERT_EQ(ui.messages.size(), 2u);  // the question and the dialog
    EXPECT_EQ(ui.messages[0], CString(L"Layer: box.roi\nFolder: /data\nUse as a constraint of this operation?"));
    EXPECT_EQ(g_UralEdgeParms.edgeThreshold, 15.0);
    const int last = set->NumLayers() - 1;
    ASSERT_EQ(last, answer == IDNO ? 2 : 3);
    EXPECT_EQ(set->GetActive(), last);
    EXPECT_TRUE(doc->IsModified());
    const VA_URALEDGE record = g_UralEdgeParms;
    EXPECT_EQ(set->GetLayerVol(last)->name, PR_GetFileTitleName(vol->name) + L"_" + VA_GetUralEdgeName(&record));
    FramePtr expected(
        VA_TextureEdgeMap(vol->frame, vol->Spc(), &record, answer == IDYES ? roi->frame : nullptr, -1, false));
    ASSERT_TRUE(expected.get());
    EXPECT_EQ(timePoint(set->GetLayerVol(last)->frame, 0), timePoint(expected.get(), 0));
    // The step lies partly outside the ROI: only the unconstrained map marks it there.
    const double outside = twk::voxelValue(set->GetLayerVol(last)->frame, 7, 10, 2, 0) +
                           twk::voxelValue(set->GetLayerVol(last)->frame, 8, 10, 2, 0);
    if (answer == IDNO) EXPECT_GT(outside, 0.0);
    else EXPECT_EQ(outside, 0.0);
  }
}

// A single-scale radius of 3 mm on spacings 0.5, 0.5 and 2 runs at 6 voxels; the record keeps
// millimetres. A zero spacing is refused with the layer's name.
TEST_F(TextureCommands, SingleScaleRadiusIsMillimetres) {
  const DIM3D dims{16, 12, 4, 1};
  CVol* vol = image(dims);
  vol->spc = SPC{0.5, 0.5, 2.0};
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  twk::testing::PresetSnapshot presets;
  presets.keep(g_SingleScaleTextureGradParms);
  ui.answerValues({1, 0, 0, 1.0, 3.0});
  run("Single Scale Texture Gradient", doc);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(g_SingleScaleTextureGradParms.lowRadius, 3.0);
  EXPECT_EQ(g_SingleScaleTextureGradParms.highRadius, 3.0);
  ASSERT_EQ(set->NumLayers(), 2);
  VA_URALGRAD seen{1, 0, 0, 1.0, 6.0, 6.0};
  EXPECT_EQ(set->GetLayerVol(1)->name, CString(L"knee_") + VA_GetUralGradName(&seen));
  FramePtr expected(VA_TextureGradientMap(vol->frame, vol->Spc(), &seen, nullptr, -1, false));
  EXPECT_EQ(timePoint(set->GetLayerVol(1)->frame, 0), timePoint(expected.get(), 0));

  // Cancel in the dialog leaves the record and the set as they were.
  ui.clear();
  set->SetActive(0);
  ui.cancelValues();
  run("Single Scale Texture Gradient", doc);
  EXPECT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(g_SingleScaleTextureGradParms.lowRadius, 3.0);

  ui.clear();
  set->SetActive(0);
  vol->spc = SPC{0.5, 0.0, 2.0};
  ui.answerValues({1, 0, 0, 1.0, 3.0});
  run("Single Scale Texture Gradient", doc);
  EXPECT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::TextureGradientLayer : Voxel spacing must be positive: knee.nii"));
}

// A single-scale radius whose ball is wider than the volume (in voxels of the smallest spacing) is
// refused with its value before any work, every field at its maximum too; the widest ball the
// volume holds still gives its map. With little memory and processor time.
TEST_F(TextureCommands, SingleScaleRadiusBeyondTheVolumeIsRefused) {
  const DIM3D dims{16, 12, 4, 1};
  CVol* vol = image(dims);
  vol->spc = SPC{0.5, 0.5, 2.0};
  CVol* slice = image(DIM3D{16, 12, 1, 1}, L"/data/slice.nii");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawDoc* single = docs.open({twk::testkit::makeLayer(slice)}, L"/data/slice.twk");
  twk::testing::PresetSnapshot presets;
  presets.keep(g_SingleScaleTextureGradParms);
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      CDrawDoc* doc;
      std::vector<double> answer;  // metric, weights, magnitude, normalization, radius (mm)
      const wchar_t* message;      // null: the map is made
    } cases[] = {
        {doc, {1, 3, 2, 10000, 1000},
         L"CDrawSet::TextureGradientLayer : Radius 1000 mm is larger than the volume (16 x 12 x 4 voxels of 0.5 mm)"},
        {doc, {0, 0, 0, 1, 8.5},
         L"CDrawSet::TextureGradientLayer : Radius 8.5 mm is larger than the volume (16 x 12 x 4 voxels of 0.5 mm)"},
        {doc, {0, 0, 0, 1, 8}, nullptr},
        {single, {0, 0, 0, 1, 17},
         L"CDrawSet::TextureGradientLayer : Radius 17 mm is larger than the slice (16 x 12 voxels of 1 mm)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.answer[4]);
      ui.clear();
      c.doc->GetActiveSet()->SetActive(0);
      ui.answerValues(c.answer);
      const DocumentsSnapshot before;
      run("Single Scale Texture Gradient", c.doc);
      EXPECT_FALSE(ui.pendingAnswers());
      if (c.message) {
        EXPECT_EQ(ui.lastMessage(), CString(c.message));
        EXPECT_EQ(DocumentsSnapshot().ChangesSince(before), "");
      } else {
        EXPECT_EQ(c.doc->GetActiveSet()->NumLayers(), 2);
      }
    }
  });
}

// A 4D volume: No to "Process all timepoints?" computes the view's time point only; a silent call
// computes all of them within the ROI as found.
TEST_F(TextureCommands, FourDimensionalVolumeTimePoints) {
  const DIM3D dims{16, 12, 4, 3};
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(image(dims))});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  CVol* vol = set->GetLayerVol(0);
  ASSERT_TRUE(set->VolChangeSlice(view, 1, 2, 0, 0));
  ASSERT_EQ(view->CurrentTime(), 2);
  ui.answerMessage(IDNO).answerValues({0, 0, 0, 1.0, 1.0, 2.0});
  run("Multiscale Texture Gradient", doc);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.messages.at(0), CString(L"Process all timepoints?"));
  ASSERT_EQ(set->NumLayers(), 2);
  const FRAME* map = set->GetLayerVol(1)->frame;
  EXPECT_EQ(map->dim.t, 1);
  const VA_URALGRAD record = g_MultiscaleTextureGradParms;
  FramePtr expected(VA_TextureGradientMap(vol->frame, vol->Spc(), &record, nullptr, 2, false));
  EXPECT_EQ(timePoint(map, 0), timePoint(expected.get(), 0));

  // Silently: every time point, the ROI as found, no question.
  CDrawDoc* withRoi = docs.open({twk::testkit::makeLayer(image(dims)), twk::testkit::makeLayer(boxRoi(dims))});
  CDrawSet* set2 = withRoi->GetActiveSet();
  set2->SetActive(0);
  ui.clear();
  VA_URALGRAD silent{0, 0, 0, 1.0, 1.0, 2.0};
  ASSERT_TRUE(twk::filterops::TextureGradientLayer(*set2, Documents::viewOf(withRoi), nullptr, &silent, true, false,
                                                    false));
  EXPECT_TRUE(ui.messages.empty());
  const FRAME* all = set2->GetLayerVol(2)->frame;
  EXPECT_EQ(all->dim.t, 3);
  FramePtr inRoi(VA_TextureGradientMap(set2->GetLayerVol(0)->frame, set2->GetLayerVol(0)->Spc(), &silent, set2->GetLayerVol(1)->frame, -1,
                                       false));
  for (int t = 0; t < 3; ++t) EXPECT_EQ(timePoint(all, t), timePoint(inRoi.get(), t)) << t;
}

// The texture rows on a float map whose right quarter is NaN, with a +Inf and a -Inf voxel inside:
// each map is void (1e60) at exactly those voxels and defined elsewhere (a map writing 0 there has
// statistics that count the zeros), and equals, voxel for voxel, the map of its twin that holds the
// void value at the same voxels.
TEST_F(TextureCommands, UndefinedVoxelsStayUndefinedInTheMaps) {
  const DIM3D dims{16, 12, 4, 1};
  auto undefinedAt = [](int x, int y, int z) {
    return x >= 12 || (x == 3 && y == 4 && z == 1) || (x == 6 && y == 7 && z == 2);
  };
  auto withUndefined = [&](bool twin) {
    CVol* vol = image(dims, twin ? L"/data/twin.nii" : L"/data/nan.nii");
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) {
          if (!undefinedAt(x, y, z)) continue;
          const double undefined = x >= 12 ? std::nan("") : y == 4 ? HUGE_VAL : -HUGE_VAL;
          twk::setVoxelValue(vol->frame, x, y, z, 0, twin ? VOID_VALUE : undefined);
        }
    return vol;
  };
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(withUndefined(false))});
  CDrawDoc* twinDoc = docs.open({twk::testkit::makeLayer(withUndefined(true))}, L"/data/twin.twk");
  twk::testing::PresetSnapshot presets;
  presets.keep(g_MultiscaleTextureGradParms);
  presets.keep(g_SingleScaleTextureGradParms);
  presets.keep(g_UralEdgeParms);
  const struct {
    const char* row;
    std::vector<double> answer;
  } rows[] = {{"Multiscale Texture Gradient", {1, 0, 0, 1.0, 1.0, 2.0}},
              {"Single Scale Texture Gradient", {0, 1, 1, 2.0, 2.0}},
              {"Texture Edge Detector with optional Constraint ROI", {0, 0, 1.0, 2.0, 5.0}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    std::vector<double> maps[2];
    for (CDrawDoc* d : {doc, twinDoc}) {
      CDrawSet* set = d->GetActiveSet();
      set->SetActive(0);
      ui.clear();
      ui.answerValues(r.answer);
      const int before = set->NumLayers();
      run(r.row, d);
      EXPECT_FALSE(ui.pendingAnswers());
      ASSERT_EQ(set->NumLayers(), before + 1) << ui.lastMessage().toUtf8();
      maps[d == twinDoc] = timePoint(set->GetLayerVol(before)->frame, 0);
    }
    size_t wrong = 0, edges = 0;
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) {
          const double v = maps[0][size_t((z * dims.h + y) * dims.w + x)];
          wrong += undefinedAt(x, y, z) ? v != VOID_VALUE : !std::isfinite(v);
          edges += !undefinedAt(x, y, z) && v > 0;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(edges, 0u);  // a map, not zeros
    EXPECT_EQ(maps[0], maps[1]);
  }
}

// While other work runs (the in-work flag is set) the texture rows do nothing and ask nothing.
TEST_F(TextureCommands, RefusedWhileWorkRuns) {
  const DIM3D dims{16, 12, 4, 1};
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(image(dims))});
  PR_SetInWorkProcess(true);
  run("Multiscale Texture Gradient", doc);
  run("Texture Edge Detector with optional Constraint ROI", doc);
  PR_SetInWorkProcess(false);
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
