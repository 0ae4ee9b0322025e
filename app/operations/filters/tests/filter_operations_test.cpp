// The filter commands from their menu rows: operands, prompts and dialogs scripted, results as
// layers; the Qt dialogs of their records driven offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <random>
#include <set>
#include <cwchar>
#include <chrono>
#include <thread>
#include <sstream>

#include "../../../commands/tests/OperationsTestKit.h"
#include "../../../files/tests/DicomTestKit.h"
#include "BicalBatch.h"
#include "BoundedRun.h"
#include "FilterDialogs.h"
#include "PackedText.h"
#include "PfHolder.h"
#include "RadiomicsOperations.h"
#include "ParameterDialog.h"
#include "RecordDialog.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TextureEdgeDialog.h"
#include "HighObj.h"
#include "ScriptedUi.h"
#include "VectorRois.h"
#include "paths/FilePaths.h"
#include "roi/RoiComponents.h"

using namespace twk::optest;

namespace {

// White noise of sigma 5 at time point 0 and 20 at time point 1 around 500.
CVol* noisyVolume(int t = 2) {
  std::mt19937 rng(17);
  std::normal_distribution<double> n(0, 1);
  return makeVolume(FRM_REAL, 64, DIM3D{32, 32, 8, t},
                    [&](int, int, int, int k) { return 500 + (k ? 20 : 5) * n(rng); });
}

class FilterCommands : public ::testing::Test {
 protected:
  void SetUp() override { installed_ = std::make_unique<twk::ScopedUi>(ui); }
  void TearDown() override { installed_.reset(); }
  // Runs the row of the menu path for the document's view.
  bool run(const char* group, const char* path, CDrawDoc* doc) {
    const int id = rowId(group, path);
    EXPECT_NE(id, 0) << path;
    EXPECT_TRUE(TW_CommandEnabled(id, Documents::viewOf(doc))) << path;
    return TW_DispatchCommand(id, Documents::viewOf(doc));
  }
  twk::ScriptedUi ui;
  Documents docs;

 private:
  std::unique_ptr<twk::ScopedUi> installed_;
};

TEST_F(FilterCommands, NoiseCommandsMeasureTheViewsTimePoint) {
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(noisyVolume())});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const struct {
    const char* path;
    const wchar_t* title;
  } rows[] = {{"Noise > Effective Noise", L"Effective Noise = "},
              {"Noise > Median Noise", L"Median Noise = "},
              {"Noise > Local 2D Difference Noise", L"Local 2D Difference Noise = "}};
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(set->VolChangeSlice(view, 1, t, 0, 0));
    ASSERT_EQ(view->CurrentTime(), t);
    doc->SetModifiedFlag(false);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.path);
      ui.clear();
      run("Volume", r.path, doc);
      ASSERT_EQ(ui.messages.size(), 1u);
      const CString text = ui.messages[0];
      ASSERT_EQ(text.Left(int(std::wcslen(r.title))), r.title);
      const double value = std::wcstod(text.GetString() + std::wcslen(r.title), nullptr);
      EXPECT_NEAR(value, t ? 20 : 5, t ? 2 : 0.5);
    }
  }
  EXPECT_FALSE(doc->IsModified());
  EXPECT_EQ(set->NumLayers(), 1);
}

// Through its menu row: an MR magnitude image whose air (the border around a square body) holds
// Rayleigh noise of sigma 10, the magnitude of complex Gaussian noise of that sigma; the body holds
// 500 with noise. The background estimate is that sigma (a measure stuck at 0, or one reading the
// body, fails).
TEST_F(FilterCommands, BackgroundNoiseIsTheSigmaOfTheAirsRayleighNoise) {
  for (const double sigma : {4.0, 10.0}) {
    SCOPED_TRACE(sigma);
    std::mt19937 rng(23);
    std::normal_distribution<double> n(0, 1);
    CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{64, 64, 8, 1}, [&](int x, int y, int, int) {
      const double re = sigma * n(rng), im = sigma * n(rng);
      const bool body = x >= 16 && x < 48 && y >= 16 && y < 48;
      return body ? 500 + re : std::hypot(re, im);
    });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)}, sigma < 5 ? L"/data/air_4.twk" : L"/data/air_10.twk");
    doc->SetModifiedFlag(false);
    ui.clear();
    run("Volume", "Noise > Background Noise", doc);
    ASSERT_EQ(ui.messages.size(), 1u);
    const CString title = L"Background Noise = ";
    ASSERT_EQ(ui.messages[0].Left(title.GetLength()), title);
    EXPECT_NEAR(std::wcstod(ui.messages[0].GetString() + title.GetLength(), nullptr), sigma, 0.05 * sigma);
    EXPECT_FALSE(doc->IsModified());
  }
}

// The same body with its air undefined (NaN outside a masked head, or the void value) or cropped
// away has no background to measure: the row says so (a noise of 0 fails).
TEST_F(FilterCommands, BackgroundNoiseWithoutADefinedBackgroundIsRefused) {
  const struct {
    const char* what;
    double air;  // 0: the volume is the body alone
  } cases[] = {{"NaN air", std::nan("")}, {"void air", VOID_VALUE}, {"no air", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(23);
    std::normal_distribution<double> n(0, 10);
    const bool cropped = c.air == 0;
    const int side = cropped ? 32 : 64;
    CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{side, side, 8, 1}, [&](int x, int y, int, int) {
      const bool body = cropped || (x >= 16 && x < 48 && y >= 16 && y < 48);
      return body ? 500 + n(rng) : c.air;
    });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)}, CString(L"/data/") + CString::fromUtf8(c.what) + L".twk");
    ui.clear();
    run("Volume", "Noise > Background Noise", doc);
    EXPECT_EQ(ui.messages,
              std::vector<CString>{L"VA_VolMeasureNoise : No defined background voxels: noise cannot be measured"});
  }
}

TEST_F(FilterCommands, SmoothOverRoiAddsTheSmoothedLayer) {
  CVol* vol = noisyVolume(1);
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{32, 32, 8, 1}, [](int x, int, int, int) { return x < 16 ? 1 : 0; },
                         L"/data/roi.nii");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi)});
  CDrawSet* set = doc->GetActiveSet();
  set->SetActive(0);
  g_VolSmoothParms = VA_VOLSMOOTH{};
  g_VolSmoothParms.constrainByMask = 1;
  // Process 3D, Separable, Radius, Constrain by mask, Kernel.
  ui.answerValues({1, 0, 2.0, 1, 0});
  run("Volume", "Smooth over (optional) ROI", doc);
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetActive(), 2);
  const FRAME* out = set->GetLayerVol(2)->frame;
  // Inside the ROI the noise falls, outside the voxels are the source's.
  EXPECT_EQ(twk::voxelValue(out, 20, 10, 3, 0), twk::voxelValue(vol->frame, 20, 10, 3, 0));
  double s = 0;
  for (int y = 4; y < 28; ++y) s += std::pow(twk::voxelValue(out, 8, y, 4, 0) - 500, 2);
  EXPECT_LT(std::sqrt(s / 24), 2.5);
  EXPECT_EQ(set->GetLayer(2)->filter.level, set->GetLayer(0)->filter.level);
  EXPECT_TRUE(doc->IsModified());
}

TEST_F(FilterCommands, SmoothingRefusals) {
  CVol* roi4d = makeVolume(FRM_ROI, 1, DIM3D{32, 32, 8, 2}, [](int, int, int, int) { return 1; }, L"/data/roi4.nii");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(noisyVolume(1)), twk::testkit::makeLayer(roi4d)});
  doc->GetActiveSet()->SetActive(0);
  run("Volume", "Smooth over (optional) ROI", doc);
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::SmoothVolume : 3D ROI is required");
  // Separable with the median kernel: the core refuses, nothing is added.
  doc->GetActiveSet()->SetLayerMarked(roi4d, false);
  ui.clear();
  ui.answerValues({1, 1, 2.0, 0, 4});
  run("Volume", "Smooth over (optional) ROI", doc);
  EXPECT_EQ(ui.lastMessage(), L"VA_VolConvoluteSeparable3D : Separable smoothing needs a weighted kernel");
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);
  // Inter-volume smoothing needs a second signal layer.
  ui.clear();
  run("System", "Test > Inter-Volume Edge-Constrained Smooth", doc);
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::ConstrainedSmooth : No suitable volume is present or enabled");
}

TEST_F(FilterCommands, SmoothShapeAddsARedRoi) {
  CVol* vol = noisyVolume(1);
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{32, 32, 8, 1},
                         [](int x, int y, int, int) { return x > 5 && x < 20 && y > 5 && y < 20; }, L"/data/roi.nii");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi)});
  ui.answerValues({2.0});
  run("ROI", "Smooth Shape", doc);
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_TRUE(set->GetLayerVol(2)->IsROI());
  EXPECT_EQ(set->GetLayer(2)->filter.roiColor, 0x0000FFu);
  EXPECT_EQ(set->GetActive(), 2);
}

// A radius typed past the volume, or not above 0, is refused with its value before any work, and
// the document stays as it was; the largest radius the volume allows still smooths. Run with little memory and time:
// the ball of such a radius would never be walked.
TEST_F(FilterCommands, SmoothingRadiiBeyondTheVolumeAreRefused) {
  CDrawDoc* doc = openBallCase(docs);
  CDrawSet* set = doc->GetActiveSet();
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      const char* path;
      std::vector<double> answer;  // the prompt's value, or the smoothing dialog's fields
      const wchar_t* message;
    } cases[] = {
        {"Smooth Shape", {1e5}, L"CDrawSet::RoiSmoothShape : Smooth radius 100000 is larger than the volume (32 x 32 x 16 voxels)"},
        {"Smooth Shape", {33}, L"CDrawSet::RoiSmoothShape : Smooth radius 33 is larger than the volume (32 x 32 x 16 voxels)"},
        {"Smooth Shape", {0}, L"CDrawSet::RoiSmoothShape : Smooth radius 0 must be positive"},
        {"Smooth Shape", {-1}, L"CDrawSet::RoiSmoothShape : Smooth radius -1 must be positive"},
        // Process 3D, Separable, Radius, Constrain by mask, Kernel.
        {"Smooth over (optional) ROI", {1, 0, 1000, 0, 0},
         L"CDrawSet::SmoothVolume : Radius 1000 is larger than the volume (32 x 32 x 16 voxels)"},
        {"Smooth over (optional) ROI", {0, 1, 40, 0, 1},
         L"CDrawSet::SmoothVolume : Radius 40 is larger than the slice (32 x 32 voxels)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + std::to_string(c.answer[c.answer.size() == 1 ? 0 : 2]));
      set->SetActive(std::string(c.path) == "Smooth Shape" ? 1 : 0);
      ui.answerValues(c.answer);
      const DocumentsSnapshot before;
      EXPECT_TRUE(run(std::string(c.path) == "Smooth Shape" ? "ROI" : "Volume", c.path, doc));
      EXPECT_EQ(ui.lastMessage(), c.message);
      EXPECT_FALSE(ui.pendingAnswers());
      EXPECT_EQ(DocumentsSnapshot().ChangesSince(before), "");
    }
    // The whole extent: every voxel's ball holds more outside than inside the small ball ROI. The
    // prompt still shows its first radius: a refused one is not kept.
    set->SetActive(1);
    ui.answerValues({32});
    EXPECT_TRUE(run("ROI", "Smooth Shape", doc));
    EXPECT_EQ(ui.prompts.back()[0].number, 2.0);
    ASSERT_EQ(set->NumLayers(), 3);
    int64_t inside = -1;
    ASSERT_TRUE(VA_RoiNumVox(set->GetLayerVol(2)->frame, -1, -1, &inside));
    EXPECT_EQ(inside, 0);
  });
}

// A density wider than the volume leaves the strongest feature point alone, at once: every other
// voxel lies within it. Run with little memory and time: the ball of such a density was once
// walked offset by offset.
TEST_F(FilterCommands, FeaturePointDensityPastTheVolumeKeepsTheStrongestPoint) {
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{40, 30, 1, 1},
                         [](int x, int y, int, int) { return x >= 8 && x < 20 && y >= 6 && y < 22 ? 100.0 : 0.0; });
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  TWK_EXPECT_BOUNDED([&] {
    for (double density : {1e9, 1e5}) {
      SCOPED_TRACE(density);
      for (CDrawSet* v : TW_CollectVectRoiObjects(doc->GetActiveSet())) {
        doc->RemoveObject(v);
        delete v;
      }
      ui.answerValues({1.5, density, 1.0});
      EXPECT_TRUE(run("Segment", "Feature point detection > Tomasi Feature points", doc));
      EXPECT_EQ(TW_CollectVectRoiObjects(doc->GetActiveSet()).size(), 1u);
    }
  });
}

// The feature rows with values they cannot use: each is refused with the value typed, or says
// that no point passed the threshold, and the document stays as it was. The volume is 80 x 40
// voxels of 1 mm, so a scale past 80 mm smooths it flat.
TEST_F(FilterCommands, FeatureRowsRefuseValuesTheVolumeCannotUseWithTheValue) {
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{80, 40, 1, 1}, [](int x, int y, int, int) {
    return x >= 32 && x < 48 && y >= 12 && y < 28 ? 100.0 : 0.0;
  });
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  const struct {
    const char* row;
    std::vector<double> typed;
    const wchar_t* message;
  } cases[] = {
      {"Tomasi Feature points", {1e5, 5, 1},
       L"VA_VolFeaturePointCoords : Spatial scale 100000 mm is more than the volume can use (80 mm)"},
      {"Basic Feature detector", {1e12, 5, 1},
       L"VA_VolFeaturePointCoords : Spatial scale 1e+12 mm is more than the volume can use (80 mm)"},
      {"Basic Feature detector", {0, 5, 1}, L"VA_VolFeaturePointCoords : Spatial scale 0 mm must be positive"},
      {"Tomasi Feature points", {1.5, 0, 1}, L"VA_VolFeaturePointCoords : Density 0 mm must be positive"},
      {"Basic Feature detector", {1.5, -1, 1}, L"VA_VolFeaturePointCoords : Density -1 mm must be positive"},
      {"Tomasi Feature points", {1.5, 5, -1}, L"VA_VolFeaturePointCoords : Threshold -1 must not be negative"},
      {"Tomasi Feature points", {1.5, 5, 1e12}, L"VA_VolFeaturePointCoords : No feature point is above the threshold"},
      {"Tomasi Feature response map", {1e5},
       L"VA_VolFeatureResponseMap : Spatial scale 100000 mm is more than the volume can use (80 mm)"},
      {"Basic Feature response map", {1e12},
       L"VA_VolFeatureResponseMap : Spatial scale 1e+12 mm is more than the volume can use (80 mm)"},
  };
  TWK_EXPECT_BOUNDED([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.row);
      SCOPED_TRACE(c.typed[0]);
      ui.clear();
      ui.answerValues(c.typed);
      const DocumentsSnapshot before;
      run("Segment", (std::string("Feature point detection > ") + c.row).c_str(), doc);
      EXPECT_FALSE(ui.pendingAnswers());
      EXPECT_EQ(ui.lastMessage(), c.message);
      EXPECT_EQ(DocumentsSnapshot().ChangesSince(before), "");
    }
    // A refused value is not proposed again: each map run with its proposal makes its layer.
    for (const char* row : {"Tomasi Feature response map", "Basic Feature response map"}) {
      SCOPED_TRACE(row);
      ui.clear();
      ui.answerValues({});
      const int layers = doc->GetActiveSet()->NumLayers();
      run("Segment", (std::string("Feature point detection > ") + row).c_str(), doc);
      EXPECT_EQ(doc->GetActiveSet()->NumLayers(), layers + 1) << ui.lastMessage().toUtf8();
    }
  });
}

// "Basic Feature response map" of a constant 16 x 16 x 8 volume whose half x >= 8 is undefined (NaN,
// or the void value): the defined half reads what the volume without undefined voxels reads (the
// zero fill read -355 to -13,059 there), the undefined half is undefined, and NaN and the void
// value give the same layer.
TEST_F(FilterCommands, BasicFeatureMapReadsTheDefinedHalfAsTheWholeVolume) {
  auto mapOf = [&](double undefined) {
    CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{16, 16, 8, 1},
                           [&](int x, int, int, int) { return x >= 8 ? undefined : 100.0; });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
    CDrawSet* set = doc->GetActiveSet();
    ui.clear();
    ui.answerValues({4.0});
    run("Segment", "Feature point detection > Basic Feature response map", doc);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(set->NumLayers(), 2) << ui.lastMessage().toUtf8();
    return set->NumLayers() == 2 ? voxels(set->GetLayerVol(1)->frame) : std::vector<double>();
  };
  const std::vector<double> whole = mapOf(100.0), nan = mapOf(std::nan("")), voided = mapOf(1e60);
  ASSERT_EQ(whole.size(), size_t(16 * 16 * 8));
  ASSERT_EQ(nan.size(), whole.size());
  EXPECT_EQ(voided, nan);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i % 16 >= 8) ASSERT_TRUE(twk::isUndefinedReal(nan[i])) << i;
    else ASSERT_NEAR(nan[i], whole[i], 1e-9) << i;
  }
}

TEST_F(FilterCommands, EdgeConstrainedSmoothingKeepsTheLayerActive) {
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(noisyVolume(1))});
  CDrawSet* set = doc->GetActiveSet();
  // Edge noise shown; filter and radii asked (the edge settings are the record's).
  g_IvcsParms = VA_IVCS{};
  g_IvcsParms.edge.edgeThreshold = 40;
  ui.answerValues({0, 3, 1});
  run("Volume", "Volume Edge-constrained Smooth", doc);
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetActive(), 0);
  ASSERT_FALSE(ui.prompts.empty());
  EXPECT_EQ(ui.prompts[0][2].text.Trim(), L"5.00");  // the edge noise level, one decimal
}

// Both radii at their largest (100 voxels) on a small 4D volume: the smoothing ends at once with
// its layer, each filter, with little memory and processor time.
TEST_F(FilterCommands, EdgeConstrainedSmoothingOfTheLargestRadiiEnds) {
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0, 5);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(makeVolume(
      FRM_REAL, 64, DIM3D{16, 16, 6, 2}, [&](int x, int, int, int) { return (x < 8 ? 300 : 500) + n(rng); }))});
  CDrawSet* set = doc->GetActiveSet();
  TWK_EXPECT_BOUNDED([&] {
    for (const double filter : {0, 1, 2}) {
      SCOPED_TRACE(filter);
      g_IvcsParms = VA_IVCS{};
      g_IvcsParms.edge.edgeThreshold = 40;
      ui.answerValues({filter, 100, 100});
      const int layers = set->NumLayers();
      run("Volume", "Volume Edge-constrained Smooth", doc);
      EXPECT_FALSE(ui.pendingAnswers());
      ASSERT_EQ(set->NumLayers(), layers + 1) << ui.lastMessage().toUtf8();
      EXPECT_EQ(set->GetLayerVol(layers)->T(), 2);
    }
  });
}

TEST_F(FilterCommands, N4OfTheViewsTimePointNamedByItsWholeName) {
  // A 4D volume whose second time point carries a left-right field.
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{24, 24, 8, 2}, [](int x, int y, int z, int t) {
    const bool inside = (x - 12) * (x - 12) + (y - 12) * (y - 12) < 100 && z > 0 && z < 7;
    return inside ? 100.0 * (t ? 0.7 + 0.6 * x / 23.0 : 1.0) : 0.0;
  });
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  g_N4Parms = VA_N4PARAM{};
  ASSERT_TRUE(set->VolChangeSlice(view, 1, 1, 0, 0));
  for (int run = 0; run < 2; ++run) {
    ui.answerValues({10, 50, 200, 0.1, 0.01, 0});
    this->run("Nonuniformity", "N4 (UPenn implementation)", doc);
  }
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"_N4");
  EXPECT_EQ(set->GetLayerVol(2)->name, L"_N4");
  EXPECT_EQ(set->GetActive(), 2);
  // The field of time point 1 divides both: time point 1 flattens, time point 0 gains the inverse tilt.
  const FRAME* out = set->GetLayerVol(1)->frame;
  const double left1 = twk::voxelValue(out, 5, 12, 4, 1), right1 = twk::voxelValue(out, 19, 12, 4, 1);
  const double left0 = twk::voxelValue(out, 5, 12, 4, 0), right0 = twk::voxelValue(out, 19, 12, 4, 0);
  const double tilt = (0.7 + 0.6 * 19 / 23.0) / (0.7 + 0.6 * 5 / 23.0) - 1;
  EXPECT_LT(std::fabs(right1 / left1 - 1), 0.8 * tilt);
  EXPECT_LT(right0, left0);
  // Cancel adds nothing.
  ui.cancelValues();
  run("Nonuniformity", "N4 (UPenn implementation)", doc);
  EXPECT_EQ(set->NumLayers(), 3);
}

// N3 from its row: at time point 0 nothing is asked; at another time point the question comes
// first and No adds nothing; the output-field flag names the layer "_N3_BiasField".
TEST_F(FilterCommands, N3AsksOnlyAwayFromTheFirstTimePoint) {
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{24, 24, 8, 2}, [](int x, int y, int z, int) {
    const bool inside = (x - 12) * (x - 12) + (y - 12) * (y - 12) < 100 && z > 0 && z < 7;
    return inside ? 100.0 * (0.7 + 0.6 * x / 23.0) : 0.0;
  });
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  ui.answerValues({200, 20, 1, 0.15, 0.01, 1, 0, 0});
  run("Nonuniformity", "N3 (Ardvale implementation)", doc);
  for (const CString& m : ui.messages) EXPECT_EQ(m.Find(L"Proceed anyway?"), -1) << m.toUtf8();
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"vol_N3");
  EXPECT_EQ(set->GetActive(), 1);
  // The left-right ramp loses at least half of its tilt.
  const FRAME* out = set->GetLayerVol(1)->frame;
  const double tilt = (0.7 + 0.6 * 19 / 23.0) / (0.7 + 0.6 * 5 / 23.0) - 1;
  EXPECT_LT(std::fabs(twk::voxelValue(out, 19, 12, 4, 0) / twk::voxelValue(out, 5, 12, 4, 0) - 1), 0.5 * tilt);
  set->SetActive(0);
  ASSERT_TRUE(set->VolChangeSlice(view, 1, 1, 0, 0));
  ui.clear();
  ui.answerMessage(IDNO);
  run("Nonuniformity", "N3 (Ardvale implementation)", doc);
  EXPECT_EQ(ui.lastMessage(), L"Generally a starting timepoint would be specified.\nProceed anyway?");
  EXPECT_EQ(set->NumLayers(), 2);
  ui.answerMessage(IDYES).answerValues({200, 20, 1, 0.15, 0.01, 1, 0, 1});
  run("Nonuniformity", "N3 (Ardvale implementation)", doc);
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(2)->name, L"vol_N3_BiasField");
  EXPECT_FALSE(ui.pendingAnswers());
}

TEST_F(FilterCommands, NlmAsksForTheFourDVariantOnlyOnFourDVolumes) {
  CDrawDoc* doc3 = docs.open({twk::testkit::makeLayer(noisyVolume(1))});
  g_NlmParms = VA_NLMDENOISE{1, 1, 2, 5.0, 0.8};
  ui.answerValues({1, 1, 2, 5.0, 0.8});
  run("Volume", "Non-Local Means Denoising (NLM)", doc3);
  EXPECT_EQ(doc3->GetActiveSet()->NumLayers(), 2);
  EXPECT_EQ(doc3->GetActiveSet()->GetActive(), 1);
  for (const CString& m : ui.messages) EXPECT_NE(m, L"Volume is 4D. Use the NLM-D variant?");
  CDrawDoc* doc4 = docs.open({twk::testkit::makeLayer(noisyVolume(2))});
  ui.clear();
  ui.answerValues({1, 1, 2, 5.0, 0.8}).answerMessage(IDCANCEL);
  run("Volume", "Non-Local Means Denoising (NLM)", doc4);
  EXPECT_EQ(doc4->GetActiveSet()->NumLayers(), 1);
  EXPECT_EQ(ui.lastMessage(), L"Volume is 4D. Use the NLM-D variant?");
  ui.answerValues({1, 1, 2, 5.0, 0.8}).answerMessage(IDYES);
  run("Volume", "Non-Local Means Denoising (NLM)", doc4);
  EXPECT_EQ(doc4->GetActiveSet()->NumLayers(), 2);
}

TEST_F(FilterCommands, IncoherenceLayerNameAndScheme) {
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(
      makeVolume(FRM_REAL, 64, DIM3D{8, 8, 4, 5}, [](int x, int, int, int t) { return x + 2.0 * t; }, L"/data/lung.nii"))});
  ui.answerValues({0.5});
  run("Workflows", "Lung (MR) > Calculate Layer Voxelwise Incoherence2 Map", doc);
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"lung_incogerence2");
  EXPECT_EQ(set->GetLayer(1)->filter.scheme, 1);
}

TEST_F(FilterCommands, TomasiPointsBecomeVectorRois) {
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{80, 40, 1, 1}, [](int x, int y, int, int) {
    const int c[3][2] = {{6, 8}, {32, 12}, {56, 6}};
    for (const auto& k : c)
      if (x >= k[0] && x < k[0] + 16 && y >= k[1] && y < k[1] + 16) return 100.0;
    return 0.0;
  });
  vol->spc = SPC{1, 1, 1};
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  ui.answerValues({1.5, 5.0, 1.0});
  run("Segment", "Feature point detection > Tomasi Feature points", doc);
  const std::vector<CDrawSet*> vrois = TW_CollectVectRoiObjects(doc->GetActiveSet());
  int count = int(vrois.size());
  EXPECT_EQ(count, 12);
  for (int i = 0; i < count; ++i) {
    const HIGHOBJ* r = vrois[i]->vroi;
    EXPECT_EQ(r->x1 - r->x0, 4);
    EXPECT_EQ(r->z1 - r->z0, 4);
    EXPECT_EQ(r->t0, 0);
    EXPECT_EQ(r->t1, 0);
  }
}

TEST_F(FilterCommands, RadiomicsUndefinedFlowAndSilentRefusal) {
  CVol* vol = noisyVolume(1);
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{32, 32, 8, 1}, [](int x, int y, int, int) { return x > 4 && y > 4 && x < 20; },
                         L"/data/tumour.nii");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi)});
  doc->GetActiveSet()->SetActive(0);
  g_Radiom2DReal = VA_PARM_RADIOM2D{};
  // Silent: the undefined discretisation refuses, nothing opens, nothing is written.
  ui.clear();
  EXPECT_FALSE(twk::filterops::Radiomics2Dfeatures(*doc->GetActiveSet(), true, Documents::viewOf(doc), false));
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(g_Radiom2DReal.discretisation.binWidth, 1e60);
  // Modal: OK with "Undefined" stops, the 3D ROI statistics over the ROI define it (its clip,
  // method, model and segments asked headless; range: the ROI's values), a second OK closes.
  double low = 1e300, high = -1e300;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        if (twk::roiBit(roi->frame, x, y, z, 0)) {
          low = std::min(low, twk::voxelValue(vol->frame, x, y, z, 0));
          high = std::max(high, twk::voxelValue(vol->frame, x, y, z, 0));
        }
  const std::vector<double> fields{1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1};
  ui.answerValues(fields, {L"1", L"Undefined"}).answerValues({1, 0, 0, 2});
  ui.answerValues(fields, {L"1", L"Undefined"});
  run("Measure", "Radiomics 2D features - Active ROI", doc);
  const ROISTATPRESET& disc = g_Radiom2DReal.discretisation;
  EXPECT_DOUBLE_EQ(disc.rangeLow, low);
  EXPECT_DOUBLE_EQ(disc.rangeHigh, high);
  EXPECT_GT(disc.binWidth, 0);
  EXPECT_LT(disc.binWidth, high - low);
  EXPECT_EQ(disc.clip, 1);
  bool stopped = false, statistics = false;
  for (const CString& m : ui.messages) {
    stopped |= m == L"Histogram-based discretization is undefined.";
    statistics |= m.Find(L"ROI Stats3D > [") == 0 && m.Find(L"over [tumour]") != -1;
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(statistics);
  EXPECT_FALSE(ui.pendingAnswers());
  // The window's "Change" button runs the statistics at once: cancelled, the discretisation stays;
  // accepted with other values, the dialog's OK takes the new one.
  const ROISTATPRESET kept = disc;
  static int argc = 1;
  static char name[] = "filter_operations_test";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
  TW_InstallRecordDialog();
  {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    ui.cancelValues();
    script.press(L"Change").ok();
    run("Measure", "Radiomics 2D features - Active ROI", doc);
    EXPECT_FALSE(script.pending());
    EXPECT_EQ(std::memcmp(&kept, &g_Radiom2DReal.discretisation, sizeof kept), 0);
    EXPECT_FALSE(ui.pendingAnswers());
  }
  {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    ui.answerValues({0, 0, 0, 2});  // no clipping this time
    script.press(L"Change").ok();
    run("Measure", "Radiomics 2D features - Active ROI", doc);
    EXPECT_FALSE(script.pending());
    EXPECT_EQ(g_Radiom2DReal.discretisation.clip, 0);
    EXPECT_DOUBLE_EQ(g_Radiom2DReal.discretisation.rangeLow, low);
    EXPECT_FALSE(ui.pendingAnswers());
  }
  TW_RemoveRecordDialog();
  g_Radiom2DReal.discretisation = kept;
  // The table went to the clipboard (only): one row named after the ROI.
  twk::PfHolder<char> clip(PR_LoadStrFromClipboard());
  ASSERT_TRUE(clip);
  EXPECT_NE(std::string(clip.get()).find("\ntumour\t"), std::string::npos);
}

// First-order skewness and kurtosis of the menu row's table: 0 and 0 over a single-valued region
// (no NaN), 0 and -2 over two values in equal numbers (the closed forms of the moments).
TEST_F(FilterCommands, RadiomicsMomentsOfFlatAndTwoValuedRegions) {
  const struct {
    const char* name;
    double (*value)(int x, int y, int z);
    double skewness, kurtosis;
  } cases[] = {{"single value", [](int, int, int) { return 500.0; }, 0, 0},
               {"two values", [](int x, int, int) { return x % 2 ? 520.0 : 480.0; }, 0, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside the ROI the image varies; inside (x 4..11, y 4..11, every slice) it follows the case.
    CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{16, 16, 4, 1}, [&](int x, int y, int z, int) {
      return x >= 4 && x < 12 && y >= 4 && y < 12 ? c.value(x, y, z) : double(7 * x + 3 * y + z);
    });
    CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{16, 16, 4, 1},
                           [](int x, int y, int, int) { return x >= 4 && x < 12 && y >= 4 && y < 12; }, L"/data/flat.nii");
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi)});
    doc->GetActiveSet()->SetActive(0);
    g_Radiom2DReal = VA_PARM_RADIOM2D{};
    g_Radiom2DReal.discretisation.rangeLow = 0;
    g_Radiom2DReal.discretisation.rangeHigh = 1000;
    g_Radiom2DReal.discretisation.binWidth = 25;
    ui.clear();
    // First order only, with the header row, to the clipboard.
    ui.answerValues({1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1}, {L"1", L""});
    ASSERT_TRUE(run("Measure", "Radiomics 2D features - Active ROI", doc));
    EXPECT_FALSE(ui.pendingAnswers());
    char* clip = PR_LoadStrFromClipboard();
    ASSERT_TRUE(clip);
    std::istringstream lines{std::string(clip)};
    pf_free(&clip);
    std::string line, header, row;
    std::getline(lines, line);  // the settings line
    std::getline(lines, header);
    std::getline(lines, row);
    auto cells = [](const std::string& text) {
      std::vector<std::string> out;
      std::istringstream in(text);
      for (std::string cell; std::getline(in, cell, '\t');) out.push_back(cell);
      return out;
    };
    const std::vector<std::string> names = cells(header), values = cells(row);
    ASSERT_EQ(names.size(), values.size());
    ASSERT_EQ(values[0], "flat");
    for (const auto& [name, expected] : {std::pair{"FO_skewness", c.skewness}, std::pair{"FO_kurtosis", c.kurtosis}}) {
      const auto at = std::find(names.begin(), names.end(), name);
      ASSERT_NE(at, names.end()) << name;
      const std::string& cell = values[size_t(at - names.begin())];
      EXPECT_NE(cell, "NaN") << name;
      EXPECT_NEAR(std::atof(cell.c_str()), expected, 1e-12) << name;
    }
  }
}

// A user who takes a second over every prompt.
class SlowUi : public twk::ScriptedUi {
 public:
  bool askValues(const CString& title, std::vector<twk::PromptField>& fields) override {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return ScriptedUi::askValues(title, fields);
  }
};

// The TSM time box reports the filter's own time: the second spent in its dialog is not part of it.
// Judged against the command's whole time rather than a fixed bound, which a busy machine (or a
// sanitizer build beside other work) can pass with the filter alone.
TEST(FilterTimeBoxes, TsmTimeLeavesOutTheDialog) {
  SlowUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(noisyVolume(6))});
  ui.answerValues({});
  const int id = rowId("Volume", "Temporal Shape Means Denoising  (TSM)");
  ASSERT_NE(id, 0);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);
  const CString prefix = L"TSM time (sec) = ";
  double seconds = -1;
  for (const CString& m : ui.messages)
    if (m.Find(prefix) == 0) seconds = std::wcstod(m.GetString() + prefix.GetLength(), nullptr);
  ASSERT_GE(seconds, 0) << ui.lastMessage().toUtf8();
  // The dialog took at least a second of the whole (the figure is told to a few decimals).
  EXPECT_LT(seconds, whole - 0.95) << "whole command " << whole << " s";
}

// "Active layer: Project to single slice volume": a sagittal view of a 30 x 24 x 10 volume gives a
// 24 x 10 single-slice document holding exactly the values of the sagittal slice shown; the
// layer keeps the operand's display filter; a second snapshot under the same name is refused.
TEST_F(FilterCommands, SnapshotOfASagittalViewHasTheViewsSize) {
  const int slice = 7;
  CVol* vol = makeVolume(FRM_INT, 32, DIM3D{30, 24, 10, 1},
                         [](int x, int y, int z, int) { return 10000 * z + 100 * y + x; });
  vol->spc = SPC{1, 1, 1};
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  VA_VOLPROJ* proj = set->FindViewProjection(view);
  ASSERT_TRUE(proj);
  proj->rotation[0] = -90, proj->rotation[1] = 0, proj->rotation[2] = -90;  // sagittal
  proj->slice = slice;
  set->GetLayer(0)->filter.level = 1234;
  const int before = Documents::openCount();
  run("Transform", "Active layer: Project to single slice volume", doc);
  const auto opened = Documents::openedAfter(before);
  ASSERT_EQ(opened.size(), 1u) << ui.lastMessage().toUtf8();
  CDrawSet* made = opened[0]->GetActiveSet();
  ASSERT_EQ(made->NumLayers(), 1);
  const CVol* snap = made->GetLayerVol(0);
  EXPECT_EQ(snap->W(), 24);
  EXPECT_EQ(snap->H(), 10);
  EXPECT_EQ(snap->D(), 1);
  EXPECT_EQ(PR_GetFileTitle(snap->name), L"snapshot");
  EXPECT_EQ(made->GetLayer(0)->filter.level, 1234);
  EXPECT_TRUE(opened[0]->IsModified());
  // The pixels are one sagittal plane of the volume (one x for all), each (y, z) once.
  std::set<int> values, expected;
  int x = -1;
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 24; ++c) {
      const int v = int(twk::voxelValue(snap->frame, c, r, 0, 0));
      values.insert(v - v % 100);
      if (x < 0) x = v % 100;
      EXPECT_EQ(v % 100, x);
    }
  for (int z = 0; z < 10; ++z)
    for (int y = 0; y < 24; ++y) expected.insert(10000 * z + 100 * y);
  EXPECT_EQ(values, expected);
  // The name is taken now.
  ui.clear();
  run("Transform", "Active layer: Project to single slice volume", doc);
  EXPECT_EQ(Documents::openedAfter(before).size(), 1u);
  EXPECT_FALSE(ui.messages.empty());
  // Slices twice as thick: the picture keeps its proportions at the finest spacing (1 mm).
  opened[0]->SetPathName(L"/data/first_snapshot.twk");  // frees the name
  CVol* second = makeVolume(FRM_INT, 16, DIM3D{30, 24, 10, 1}, [](int, int y, int, int) { return y; });
  CDrawDoc* other = docs.open({twk::testkit::makeLayer(second)}, L"/data/thick.twk");
  VA_VOLPROJ* p2 = other->GetActiveSet()->FindViewProjection(Documents::viewOf(other));
  p2->rotation[0] = -90, p2->rotation[2] = -90;
  const int count = Documents::openCount();
  run("Transform", "Active layer: Project to single slice volume", other);
  const auto again = Documents::openedAfter(count);
  ASSERT_EQ(again.size(), 1u) << ui.lastMessage().toUtf8();
  const CVol* tall = again[0]->GetActiveSet()->GetLayerVol(0);
  EXPECT_EQ(tall->W(), 24);
  EXPECT_EQ(tall->H(), 20);
  EXPECT_EQ(tall->spc.x, 1.0);
  EXPECT_EQ(tall->spc.y, 1.0);
}

TEST_F(FilterCommands, NtupleFileReadsBackWithNumpy) {
  CVol* a = makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, 1}, [](int x, int y, int z, int) { return x + 10 * y + 100 * z; },
                       L"/data/ktrans.nii");
  CVol* b = makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, 1}, [](int x, int, int, int) { return x == 2 ? 1e60 : 0.5 * x; },
                       L"/data/ve.nii");
  CVol* i = makeVolume(FRM_INT, 16, DIM3D{4, 3, 2, 1}, [](int, int, int, int) { return 3; }, L"/data/int.nii");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(i), twk::testkit::makeLayer(a)});
  run("Dynamic Analysis", "Output Parametric Map N-tuple file", doc);
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::OutputParamMapNtupleFile : At least two REAL volumes are required");
  doc->GetActiveSet()->AppendLayer(twk::testkit::makeLayer(b));
  const std::string path = twk::testing::testFile("maps.txt");
  std::remove(path.c_str());  // a file from an earlier run would bring the overwrite question
  ui.answerSaveFile(CString::fromUtf8(path)).answerMessage(IDYES);
  run("Dynamic Analysis", "Output Parametric Map N-tuple file", doc);
  const std::vector<double> got = numpyReference({0}, {1}, "float",
      "np.loadtxt('" + path + "', skiprows=1).ravel()");
  std::vector<double> expected;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        for (double v : {double(x), double(y), double(z), x + 10.0 * y + 100 * z, x == 2 ? std::nan("") : 0.5 * x})
          expected.push_back(v);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k)
    if (std::isnan(expected[k])) EXPECT_TRUE(std::isnan(got[k])) << k;
    else EXPECT_EQ(got[k], expected[k]) << k;
}

// The Qt dialogs of the records, offscreen.
class FilterDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "filter_operations_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
    TW_InstallRecordDialog();
  }
  static void TearDownTestSuite() { TW_RemoveRecordDialog(); }
};

TEST_F(FilterDialogs, SmoothDialogRangesAndMask) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VA_VOLSMOOTH record{1, 0, 2.0, 1, 0};
  {
    SCOPED_TRACE("cancel without a mask clears the constrain flag only");
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.set(L"Radius (vox)", L"7").cancel();
    EXPECT_FALSE(TW_DlgVolSmooth(&record, false));
    EXPECT_EQ(record.constrainByMask, 0);
    EXPECT_EQ(record.radius, 2.0);
  }
  {
    SCOPED_TRACE("Maximal SI cannot be confirmed");
    const VA_VOLSMOOTH before = record;
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.choose(L"Kernel", 6).ok().cancel();
    EXPECT_FALSE(TW_DlgVolSmooth(&record, true));
    EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0);
    EXPECT_EQ(ui.lastMessage(), L"Kernel : Please enter an integer between 0 and 4.");
  }
  {
    SCOPED_TRACE("OK stores the edits");
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.choose(L"Kernel", 4).set(L"Radius (vox)", L"1.5").check(L"Constrain by mask", true).ok();
    EXPECT_TRUE(TW_DlgVolSmooth(&record, true));
    EXPECT_EQ(record.kernel, 4);
    EXPECT_EQ(record.radius, 1.5);
    EXPECT_EQ(record.constrainByMask, 1);
  }
}

TEST_F(FilterDialogs, ConstrainedSmoothDialog) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  g_IvcsParms = VA_IVCS{};
  const VA_IVCS before = g_IvcsParms;
  {
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.set(L"Regional smooth radius (vox)", L"0").ok().set(L"Final smooth radius (vox)", L"-1").cancel();
    EXPECT_FALSE(TW_DlgIntervolConstrSmooth(L"a", L"b", 4.26));
    EXPECT_EQ(std::memcmp(&before, &g_IvcsParms, sizeof before), 0);
  }
  {
    SCOPED_TRACE("Default resets the edge settings at once; Cancel keeps them");
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    g_IvcsParms.edge = VA_URALEDGE{1, 2, 5.0, 8.0, 99.0};
    script.press(L"Default").set(L"Final smooth radius (vox)", L"-1").cancel();
    EXPECT_FALSE(TW_DlgIntervolConstrSmooth(L"a", L"b", 4.26));
    EXPECT_EQ(g_IvcsParms.finalRadius, before.finalRadius);
    EXPECT_EQ(g_IvcsParms.edge.distanceMetric, 0);
    EXPECT_EQ(g_IvcsParms.edge.lowRadius, 3.0);
    EXPECT_NEAR(g_IvcsParms.edge.edgeThreshold, 8.6, 1e-12);  // twice the noise rounded to 4.3
  }
  {
    SCOPED_TRACE("Edge Settings edits the record's edge settings (kept on Cancel); OK stores the radii");
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.press(L"Edge Settings").set(L"Edge signal threshold", L"25").ok().cancel();
    EXPECT_FALSE(TW_DlgIntervolConstrSmooth(L"a", L"b", 4.26));
    EXPECT_EQ(g_IvcsParms.edge.edgeThreshold, 25.0);
    script.set(L"Final smooth radius (vox)", L"-1").ok();
    EXPECT_TRUE(TW_DlgIntervolConstrSmooth(L"a", L"b", 4.26));
    EXPECT_EQ(g_IvcsParms.finalRadius, -1);
    EXPECT_EQ(g_IvcsParms.edge.edgeThreshold, 25.0);
  }
}

TEST_F(FilterDialogs, BiasFieldAndDenoisingDialogs) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  {
    SCOPED_TRACE("N4: a noise of 0 is refused, Cancel keeps the record byte for byte");
    VA_N4PARAM record;
    const VA_N4PARAM before = record;
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.set(L"Noise [0-1.0]", L"0").ok().cancel();
    EXPECT_FALSE(TW_DlgAntsN4(&record));
    EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0);
    EXPECT_EQ(ui.lastMessage(), L"Noise [0-1.0] : Please enter a number between 1e-06 and 1.");
  }
  {
    SCOPED_TRACE("NLM: the TSM variant greys the radii and stores them unchanged; variant 3 refuses");
    VA_NLMDENOISE record{0, 7, 9, 1.0, 1.0};
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.set(L"Noise sigma", L"3").ok();
    EXPECT_TRUE(TW_DlgNLMdenoise(false, 1, &record, nullptr));
    EXPECT_EQ(record.patchRadius, 7);
    EXPECT_EQ(record.searchRadius, 9);
    EXPECT_EQ(record.sigma, 3.0);
    EXPECT_FALSE(TW_DlgNLMdenoise(false, 3, &record, nullptr));
    EXPECT_EQ(ui.lastMessage(), L"CDlgNLMdenoise::OnInitDialog : Invalid dialog variant");
  }
  {
    SCOPED_TRACE("NLM: Get noise shows the operand's difference noise; a failed estimate keeps the sigma");
    std::unique_ptr<CVol> noisy(noisyVolume());
    double expected = 0;
    ASSERT_TRUE(VA_VolDiffNoise2D(noisy->frame, -1, &expected, false));
    EXPECT_GT(expected, 4.0);
    EXPECT_LT(expected, 25.0);
    VA_NLMDENOISE record{0, 1, 2, 1.0, 1.0};
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.press(L"Get noise").ok();
    EXPECT_TRUE(TW_DlgNLMdenoise(false, 0, &record, noisy.get()));
    EXPECT_EQ(record.sigma, expected);
    std::unique_ptr<CVol> flat(makeVolume(FRM_REAL, 64, DIM3D{16, 16, 4, 1}, [](int, int, int, int) { return 7.0; }));
    ui.clear();
    script.press(L"Get noise").ok();
    EXPECT_TRUE(TW_DlgNLMdenoise(false, 0, &record, flat.get()));
    EXPECT_EQ(record.sigma, expected);
    EXPECT_FALSE(ui.messages.empty());
  }
  {
    SCOPED_TRACE("BiCal: the background transition loses its fraction");
    VA_BICALZF record;
    record.backgroundTransition = 12.75;
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.choose(L"Region separation", 2).set(L"Gradient inclusion [0,1]", L"0.5").ok();
    EXPECT_TRUE(TW_DlgBicalZF(false, nullptr, &record));
    EXPECT_EQ(record.backgroundTransition, 12.0);
    EXPECT_EQ(record.separation, 2);
    EXPECT_EQ(record.gradientInclusion, 0.5);
  }
  {
    SCOPED_TRACE("BiCal: \"max deg\" follows the field precision as it is typed");
    std::unique_ptr<CVol> vol(makeVolume(FRM_REAL, 64, DIM3D{96, 80, 40, 1},
                                         [](int x, int y, int z, int) { return 500 + 3 * ((x * 7 + y * 3 + z) % 11); }));
    vol->spc = SPC{1.5, 1.5, 3.0};
    VA_BICALZF record;
    record.fieldPrecision = 20;
    CString shown[4];
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.read(L"max deg", &shown[0])
        .set(L"Field precision (mm)", L"5")
        .read(L"max deg", &shown[1])
        .set(L"Field precision (mm)", L"200")
        .read(L"max deg", &shown[2])
        .set(L"Field precision (mm)", L"x")
        .read(L"max deg", &shown[3])
        .cancel();
    EXPECT_FALSE(TW_DlgBicalZF(false, vol.get(), &record));
    const double precisions[3] = {20, 5, 200};
    for (int i = 0; i < 3; ++i) {
      CString expected;
      expected.Format(L"max deg=%u", unsigned(VA_BicalFieldDegree(vol->Dim(), vol->Spc(), precisions[i])));
      EXPECT_EQ(shown[i], expected) << i;
    }
    EXPECT_NE(shown[0], shown[1]);
    EXPECT_EQ(shown[3], L"max deg=0");  // a precision that does not read
    EXPECT_EQ(record.fieldPrecision, 20);
  }
}

}  // namespace

// The BiCal folder batch on a pydicom tree: src/p/q holds one series, src/r two series of the same
// description. The NIfTI outputs are mirrored below the target and read by nibabel, a second run
// keeps the first run's files, the DICOM outputs are read by dcmdump, equal and nested folders
// are refused, and Esc after the first volume keeps it.
namespace {

namespace fs = std::filesystem;

// Writes the tree with the DICOM test fixtures' pydicom helpers: 24 x 24 x 8 uint16 slices of a
// ball of 200 times a left-right field of 0.75 to 1.25, noise sigma 3, background 0.
void writeBatchTree(const fs::path& root) {
  const std::string script = R"(
import sys, numpy as np
sys.path.insert(0, sys.argv[2])
from dicom_fixtures import base, pixels, place, save, MR
from pydicom.uid import generate_uid
root = sys.argv[1]
rng = np.random.default_rng(5)
z, y, x = np.mgrid[:8, :24, :24]
ball = ((x - 11.5)**2 + (y - 11.5)**2 + ((z - 3.5) * 2)**2) < 10**2
study = (generate_uid(), "20240101", "Batch", generate_uid())
for folder, number in (("p/q", 1), ("r", 2), ("r", 3)):
    series = generate_uid()
    field = 0.75 + 0.5 * x / 23.0
    vol = np.where(ball, 200 * field + rng.normal(0, 3, ball.shape), 0).clip(0, None).round()
    for k in range(8):
        ds = base(MR, "MR", ("Batch^Case", "B1", "F"), study, series, number, "T1")
        place(ds, float(k), instance=k + 1)
        pixels(ds, vol[k])
        save(ds, f"{root}/{folder}/s{number}_{k}.dcm")
)";
  const fs::path file = root.parent_path() / "batch_tree.py";
  std::ofstream(file) << script;
  int status = 0;
  const std::string out = twk::dicomtest::run("/usr/bin/python3 " + file.string() + " " + root.string() + " " + TWK_SOURCE_DIR +
                                    "/app/files/tests 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << out;
}

std::vector<fs::path> filesBelow(const fs::path& root, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().extension() == extension) out.push_back(fs::relative(it->path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

const fs::path* g_escWatch = nullptr;
bool escOnceAVolumeIsWritten(const wchar_t*, bool) {
  if (g_escWatch && !filesBelow(*g_escWatch, ".nii").empty()) PR_SetInWorkProcess(false);
  return true;
}

}  // namespace

TEST_F(FilterDialogs, ExplorersAndTheSingleScaleGradient) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitFilterDefaults();
  {
    SCOPED_TRACE("N4 Explorer: its N4 parameters stay only when the explorer ends with OK");
    const VA_N4EXPLR before = g_N4ExplrParms;
    EXPECT_EQ(before.n4.iterations, 50);
    EXPECT_EQ(before.n4.splineDistance, 0.0);
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    // The embedded record starts with zeros the N4 dialog's ranges refuse: they are typed in.
    auto n4Values = [&script] {
      script.press(L"N4 Parameters").set(L"Number of iterations", L"77").set(L"Spline distance (mm)", L"150");
      script.set(L"FWHM", L"0.15").set(L"Noise [0-1.0]", L"0.01").ok();
    };
    n4Values();
    script.cancel();
    EXPECT_FALSE(TW_DlgN4Explr());
    EXPECT_EQ(std::memcmp(&before, &g_N4ExplrParms, sizeof before), 0);
    script.set(L"Min spline distance (mm)", L"0").ok().cancel();
    EXPECT_FALSE(TW_DlgN4Explr());
    EXPECT_EQ(ui.lastMessage(), L"Min spline distance (mm) : Please enter a number between 1 and 1000.");
    n4Values();
    script.set(L"Min FWHM", L"0.3").set(L"Max FWHM", L"0.2").set(L"Noise grid", L"4").ok();
    EXPECT_TRUE(TW_DlgN4Explr());
    EXPECT_EQ(g_N4ExplrParms.n4.iterations, 77);
    EXPECT_EQ(g_N4ExplrParms.n4.splineDistance, 150.0);
    EXPECT_EQ(g_N4ExplrParms.minFwhm, 0.3);  // stored as entered, not ordered
    EXPECT_EQ(g_N4ExplrParms.maxFwhm, 0.2);
    EXPECT_EQ(g_N4ExplrParms.noiseGrid, 4);
  }
  {
    SCOPED_TRACE("BiCal Explorer: integer pairs ordered on opening, edge radii as they are");
    VA_BICALEXPLR record;
    record.minSmoothPower = 50, record.maxSmoothPower = 10, record.minDegree = 12, record.maxDegree = 5;
    record.minEdgeRadius = 5, record.maxEdgeRadius = 2;
    const VA_BICALEXPLR before = record;
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.press(L"BiCal parameters").choose(L"Basis functions", 3).ok().cancel();
    EXPECT_FALSE(TW_DlgBicalExplorer(&record));
    EXPECT_EQ(std::memcmp(&before, &record, sizeof before), 0);
    script.press(L"BiCal parameters").choose(L"Basis functions", 3).ok().ok();
    EXPECT_TRUE(TW_DlgBicalExplorer(&record));
    EXPECT_EQ(record.bical.basis, 3);
    EXPECT_EQ(record.minSmoothPower, 10);
    EXPECT_EQ(record.maxSmoothPower, 50);
    EXPECT_EQ(record.minDegree, 5);
    EXPECT_EQ(record.maxDegree, 12);
    EXPECT_EQ(record.minEdgeRadius, 5.0);
    EXPECT_EQ(record.maxEdgeRadius, 2.0);
  }
  {
    SCOPED_TRACE("Single-scale gradient: one radius for both; Cancel and a refused radius keep the record");
    VA_URALGRAD record{1, 2, 1, 3.0, 2.0, 5.0};
    const VA_URALGRAD before = record;
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.set(L"Radius (mm)", L"1001").ok().cancel();
    EXPECT_FALSE(TW_DlgTextrGradSS(&record));
    EXPECT_EQ(std::memcmp(&before, &record, sizeof before), 0);
    script.set(L"Radius (mm)", L"3.5").choose(L"Magnitude measure", 2).ok();
    EXPECT_TRUE(TW_DlgTextrGradSS(&record));
    EXPECT_EQ(record.lowRadius, 3.5);
    EXPECT_EQ(record.highRadius, 3.5);
    EXPECT_EQ(record.magnitude, 2);
    EXPECT_EQ(record.metric, 1);
  }
  {
    SCOPED_TRACE("BiCal batch: its BiCal parameters button edits the record at once");
    BICALBATCHPARM batch = g_BicalBatchParms;
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.press(L"BiCal parameters").choose(L"Basis functions", 4).ok().cancel();
    EXPECT_FALSE(TW_DlgBicalBatch(&batch));
    EXPECT_EQ(batch.bical.basis, 4);
  }
  {
    SCOPED_TRACE("BiCal batch: the folders start empty; each group's Browse folder fills its own at once");
    TW_InitBicalBatchDefaults();
    BICALBATCHPARM batch = g_BicalBatchParms;
    EXPECT_EQ(twk::packedText(batch.sourceFolder, 512), L"");
    EXPECT_EQ(twk::packedText(batch.targetFolder, 512), L"");
    twk::ScriptedUi pickers;
    twk::ScopedUi installedUi(pickers);
    pickers.answerFolder(L"/data/bical/in").answerFolder(L"/data/bical/out");
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.press(L"Output > Browse folder").press(L"Input > Browse folder").cancel();
    EXPECT_FALSE(TW_DlgBicalBatch(&batch));
    EXPECT_FALSE(pickers.pendingAnswers());
    EXPECT_EQ(twk::packedText(batch.targetFolder, 512), L"/data/bical/in");
    EXPECT_EQ(twk::packedText(batch.sourceFolder, 512), L"/data/bical/out");
    // Shown in the dialog: OK keeps them.
    pickers.answerFolder(L"/data/bical/other");
    script.press(L"Input > Browse folder").ok();
    EXPECT_TRUE(TW_DlgBicalBatch(&batch));
    EXPECT_EQ(twk::packedText(batch.sourceFolder, 512), L"/data/bical/other");
    EXPECT_EQ(twk::packedText(batch.targetFolder, 512), L"/data/bical/in");
  }
  TW_InitFilterDefaults();
}

TEST_F(FilterCommands, BicalBatchMirrorsTheTreeAndKeepsWhatIsThere) {
  const fs::path root = twk::testing::testFolder() / "bical_batch";
  fs::remove_all(root);
  const fs::path src = root / "src", nii = root / "nii", dcm = root / "dcm";
  fs::create_directories(src);
  fs::create_directories(nii);
  fs::create_directories(dcm);
  writeBatchTree(src);
  BICALBATCHPARM record = g_BicalBatchParms;
  record.bical.fieldPrecision = 5;  // the phantom is 18 mm wide: a field of degree 3
  auto folders = [&](const fs::path& source, const fs::path& target, int format) {
    twk::setPackedText(record.sourceFolder, 512, CString::fromUtf8(source.string()));
    twk::setPackedText(record.targetFolder, 512, CString::fromUtf8(target.string()));
    record.format = format;
  };

  // NIfTI: p/q/T1.nii, r/T1.nii and r/T1_2.nii (the second series of r does not overwrite the first).
  folders(src, nii, 2);
  ASSERT_TRUE(PerformBicalBatch(&record)) << ui.lastMessage().toUtf8();
  const std::vector<fs::path> first = filesBelow(nii, ".nii");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].parent_path(), fs::path("p/q"));
  EXPECT_EQ(first[1].parent_path(), fs::path("r"));
  EXPECT_EQ(first[2].parent_path(), fs::path("r"));
  EXPECT_NE(first[1].filename(), first[2].filename());
  EXPECT_TRUE(filesBelow(nii, ".dcm").empty());  // nothing of the sources is copied into the target
  // nibabel: the shape, and the tilt of the ball's left against its right half gone.
  const std::string check = twk::dicomtest::run("/usr/bin/python3 -c \"import sys, nibabel as nib, numpy as np\n"
                                  "for p in sys.argv[1:]:\n"
                                  "    a = np.asanyarray(nib.load(p).dataobj).astype(float)\n"
                                  "    m = a > 50\n"
                                  "    l = a[:12][m[:12]].mean(); r = a[12:][m[12:]].mean()\n"
                                  "    print(a.shape, round(r / l, 3))\" " +
                                  (nii / first[0]).string() + " " + (nii / first[1]).string() + " 2>&1");
  double ratio = 0;
  ASSERT_EQ(std::sscanf(check.c_str(), "(24, 24, 8) %lf", &ratio), 1) << check;
  EXPECT_LT(std::fabs(ratio - 1), 0.06) << check;  // the source's halves differ by 18 %
  // A second run writes new names and leaves the first run's files as they were.
  const auto stamp = fs::last_write_time(nii / first[0]);
  ASSERT_TRUE(PerformBicalBatch(&record));
  EXPECT_EQ(filesBelow(nii, ".nii").size(), 6u);
  EXPECT_EQ(fs::last_write_time(nii / first[0]), stamp);

  // DICOM: one series "vol" per volume, read by dcmdump.
  folders(src, dcm, 0);
  ASSERT_TRUE(PerformBicalBatch(&record)) << ui.lastMessage().toUtf8();
  const std::vector<fs::path> slices = filesBelow(dcm, ".dcm");
  EXPECT_EQ(slices.size(), 24u);
  int status = 0;
  const std::string dump = twk::dicomtest::run("dcmdump +P 0028,0100 +P 0020,000e " + (dcm / "p/q/vol_t0000_n000000.dcm").string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("BitsAllocated"), std::string::npos) << dump;
  EXPECT_TRUE(fs::exists(dcm / "r/vol_2_t0000_n000000.dcm"));

  // Refusals, nothing written: no target, a target inside the source, the same folder spelt
  // differently, a missing target.
  const struct {
    fs::path source, target;
    const wchar_t* message;
  } refusals[] = {{src, "", L"PerformBicalBatch : Target folder should be specified"},
                  {src, src / "p", L"PerformBicalBatch : Source and Target folders should be different"},
                  {src / "r", src, L"PerformBicalBatch : Source and Target folders should be different"},
                  {src, src / "p" / "..", L"PerformBicalBatch : Source and Target folders should be different"},
                  {src, root / "missing", L"PerformBicalBatch : Specified folder does not exist"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.target.string());
    folders(r.source, r.target, 2);
    ui.clear();
    EXPECT_FALSE(PerformBicalBatch(&record));
    EXPECT_EQ(ui.lastMessage(), r.message);
  }
  EXPECT_TRUE(filesBelow(src, ".nii").empty());

  // From the Applications menu: Cancel keeps the record byte for byte; OK stores the folders and
  // the format, then runs the batch.
  const int row = rowId("Applications", "BiCal Batch Processing");
  ASSERT_TRUE(TW_CommandEnabled(row, nullptr));
  const fs::path menu = root / "menu";
  fs::create_directories(menu);
  const BICALBATCHPARM before = g_BicalBatchParms;
  ui.clear();
  ui.cancelValues();
  TW_DispatchCommand(row, nullptr);
  EXPECT_EQ(std::memcmp(&before, &g_BicalBatchParms, sizeof before), 0);
  ui.answerValues({0, 2}, {CString::fromUtf8(src.string()), CString::fromUtf8(menu.string())});
  TW_DispatchCommand(row, nullptr);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(twk::packedText(g_BicalBatchParms.targetFolder, 512), CString::fromUtf8(menu.string()));
  EXPECT_EQ(g_BicalBatchParms.format, 2);
  EXPECT_EQ(filesBelow(menu, ".nii").size(), 3u);
  TW_InitBicalBatchDefaults();

  // Esc once the first volume is written: false, no message, that volume kept.
  const fs::path stopped = root / "stopped";
  fs::create_directories(stopped);
  folders(src, stopped, 2);
  MSGBLOCK block;
  block.showMessage = escOnceAVolumeIsWritten;
  PR_InitFrameFunctions(&block);
  g_escWatch = &stopped;
  ui.clear();
  const bool finished = PerformBicalBatch(&record);
  g_escWatch = nullptr;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
  const std::vector<fs::path> kept = filesBelow(stopped, ".nii");
  ASSERT_GE(kept.size(), 1u);
  EXPECT_LT(kept.size(), 3u);
  fs::remove_all(root);
}
