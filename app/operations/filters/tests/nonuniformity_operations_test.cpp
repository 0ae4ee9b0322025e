// The non-uniformity commands from their menu rows and the BiCal command over documents: reports
// byte for byte (the swap of the two ROIs included), the all-documents average, the explorer's
// table against separate corrections, Esc in the explorer, and BiCal's layers per document.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../../commands/tests/OperationsTestKit.h"
#include "BiasFieldOperations.h"
#include "BoundedRun.h"
#include "EscAfter.h"
#include "FilterDialogs.h"
#include "NonUniformityOperations.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "filters/NonUniformity.h"
#include "paths/FilePaths.h"

using namespace twk::optest;

namespace {

const DIM3D kDims{40, 40, 12, 1};

// Balls of radius 4 on a 4 x 4 grid in the middle slice, alternately white (100 +- 8) and grey
// (70 +- 10), in a background of 40 +- 5, times a field of +-30 % along x.
struct Phantom {
  CVol* signal;
  CVol* white;
  CVol* grey;
};

Phantom makePhantom(unsigned seed, double scale = 1.0) {
  auto ballOf = [](int x, int y, int z) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int cx = 5 + 10 * i, cy = 5 + 10 * j;
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - 6) * (z - 6) <= 16) return (i + j) % 2 ? 2 : 1;
      }
    return 0;
  };
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0, 1);
  Phantom p;
  p.signal = makeVolume(FRM_REAL, 64, kDims, [&](int x, int y, int z, int) {
    const int c = ballOf(x, y, z);
    const double clean = c == 1 ? 100 + 8 * n(rng) : c == 2 ? 70 + 10 * n(rng) : 40 + 5 * n(rng);
    return scale * clean * (1 + 0.3 * std::sin(M_PI * (x - 19.5) / 39));
  }, L"/data/t1.nii");
  p.white = makeVolume(FRM_ROI, 1, kDims, [&](int x, int y, int z, int) { return ballOf(x, y, z) == 1; },
                       L"/data/white.nii");
  p.grey = makeVolume(FRM_ROI, 1, kDims, [&](int x, int y, int z, int) { return ballOf(x, y, z) == 2; },
                      L"/data/grey.nii");
  return p;
}

std::string narrow(const CString& s) { return s.toUtf8(); }

std::string clipboard() {
  twk::PfHolder<char> text(PR_LoadStrFromClipboard());
  std::string out = text ? text : "";
  return out;
}

// The rows of an explorer table (document rows, not the means): their fields.
std::vector<std::vector<std::string>> tableRows(const CString& table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(narrow(table));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

class NonUniformityCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    installed_ = std::make_unique<twk::ScopedUi>(ui);
    TW_InitFilterDefaults();
  }
  void TearDown() override {
    installed_.reset();
    TW_InitFilterDefaults();
  }
  bool run(const char* path, CDrawDoc* doc) {
    const int id = rowId("Nonuniformity", path);
    EXPECT_NE(id, 0) << path;
    EXPECT_TRUE(TW_CommandEnabled(id, Documents::viewOf(doc))) << path;
    return TW_DispatchCommand(id, Documents::viewOf(doc));
  }
  // A document of the phantom: signal, then the two ROI layers in the given order (marked).
  CDrawDoc* openPhantom(unsigned seed, bool whiteFirst = true, int rois = 2, const wchar_t* title = L"source.twk") {
    const Phantom p = makePhantom(seed);
    std::vector<CDrawVol*> layers{twk::testkit::makeLayer(p.signal)};
    CVol* order[2] = {whiteFirst ? p.white : p.grey, whiteFirst ? p.grey : p.white};
    for (int i = 0; i < 2; ++i) {
      if (i < rois) layers.push_back(twk::testkit::makeLayer(order[i]));
      else delete order[i];
    }
    CDrawDoc* doc = docs.open(layers);
    doc->SetTitle(title);
    doc->GetActiveSet()->SetActive(0);
    return doc;
  }
  twk::ScriptedUi ui;
  Documents docs;

 private:
  std::unique_ptr<twk::ScopedUi> installed_;
};

// The report in the order and formats of the command, built here from the measures of the darker
// ROI (grey) as A and the brighter (white) as B.
std::string expectedReport(const FRAME* s, const CVol* a, const CVol* b) {
  char line[512];
  std::string text = "name | #seeds | average | stddev | non-uniformity\n";
  for (const CVol* roi : {a, b}) {
    uint32_t seeds = 0;
    double avg = 0, sd = 0, nu = 0;
    EXPECT_TRUE(VA_GetBlobStats(s, roi->frame, 0, &seeds, &avg, &sd, &nu));
    std::snprintf(line, sizeof line, "%s > %u / %8.3f / %8.3f / %8.3f\n", narrow(PR_GetFileTitle(roi->name)).c_str(),
                  seeds, avg, sd, nu);
    text += line;
  }
  uint32_t matched = 0;
  double average = 0, deviation = 0;
  EXPECT_TRUE(VA_VolBlobContrastNonPaired(s, a->frame, b->frame, nullptr, &matched, &average, &deviation));
  EXPECT_LT(average, 1.0);
  std::snprintf(line, sizeof line, "Matched (%s\\%s) blobs: %u, contrast average\\stdev = %8.5f\\%8.5f\n",
                narrow(a->name).c_str(), narrow(b->name).c_str(), matched, average, deviation);
  text += line;
  double blob = 0, voxel = 0, portion = 0, threshold = 0;
  EXPECT_TRUE(VA_CalculateCJV(s, a->frame, b->frame, &blob, &voxel));
  EXPECT_TRUE(VA_OptimalLabelSeparation(s, 0, 0.001, a->frame, b->frame, false, &portion, &threshold));
  std::snprintf(line, sizeof line,
                "blob Coefficient of Joint Variation (CJV) : %5.8f\nvoxel Coefficient of Joint Variation (vxCJV) : "
                "%5.8f\nOptimal Separation misclassification portion = %8.6f\nOptimal Threshold = %f\n",
                blob, voxel, portion, threshold);
  return text + line;
}

TEST_F(NonUniformityCommands, BlobContrastReportWithAndWithoutTheSwap) {
  // Grey first: no swap. White first: the contrast white / grey is above 1 and the roles swap, so
  // both orders give the same report.
  for (bool whiteFirst : {false, true}) {
    SCOPED_TRACE(whiteFirst ? "white first (swapped)" : "grey first");
    CDrawDoc* doc = openPhantom(3, whiteFirst);
    CDrawSet* set = doc->GetActiveSet();
    CVol* grey = set->GetLayerVol(whiteFirst ? 2 : 1);
    CVol* white = set->GetLayerVol(whiteFirst ? 1 : 2);
    const std::string expected = expectedReport(set->GetLayerVol(0)->frame, grey, white);
    ui.clear();
    PR_CopyStrToClipboard("");
    EXPECT_TRUE(run("Measure {CV,CJV,Spillover} for two ROI layers ", doc));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(narrow(ui.messages[0]), expected);
    EXPECT_EQ(clipboard(), expected);
    EXPECT_EQ(set->NumLayers(), 3);
    docs.close(doc);
  }
}

TEST_F(NonUniformityCommands, MeasureRefusals) {
  const char* path = "Measure {CV,CJV,Spillover} for two ROI layers ";
  {
    SCOPED_TRACE("one ROI");
    CDrawDoc* doc = openPhantom(4, true, 1);
    ui.clear();
    run(path, doc);
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0], L"CDrawSet::GetTwoMarkedROIs : Two ROIs are required");
    EXPECT_EQ(ui.messages[1], L"CDrawSet::MeasureBlobContrastTwoLayers : Two Enabled ROIs are required");
    docs.close(doc);
  }
  {
    SCOPED_TRACE("4D signal");
    CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{16, 16, 4, 2}, [](int x, int, int, int) { return x; });
    CVol* a = makeVolume(FRM_ROI, 1, DIM3D{16, 16, 4, 1}, [](int x, int, int, int) { return x < 4; });
    CVol* b = makeVolume(FRM_ROI, 1, DIM3D{16, 16, 4, 1}, [](int x, int, int, int) { return x > 8; });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(a), twk::testkit::makeLayer(b)});
    doc->GetActiveSet()->SetActive(0);
    ui.clear();
    run(path, doc);
    EXPECT_EQ(ui.lastMessage(), L"CDrawSet::MeasureBlobContrastTwoLayers : 3D volume is required");
    double v = 0;
    ui.clear();
    EXPECT_FALSE(twk::filterops::MeasureNU(*doc->GetActiveSet(), nullptr, &v, nullptr));
    EXPECT_EQ(ui.lastMessage(), L"CDrawSet::MeasureNU : 3D volume is required");
    docs.close(doc);
  }
  {
    SCOPED_TRACE("no signal");
    CVol* a = makeVolume(FRM_ROI, 1, kDims, [](int x, int, int, int) { return x < 4; });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(a)});
    ui.clear();
    run(path, doc);
    EXPECT_EQ(ui.lastMessage(), L"CDrawSet::MeasureBlobContrastTwoLayers : No suitable volume is present or enabled");
    docs.close(doc);
  }
  {
    SCOPED_TRACE("an empty ROI: the measures are undefined");
    const Phantom p = makePhantom(5);
    delete p.grey;
    CVol* empty = makeVolume(FRM_ROI, 1, kDims, nullptr, L"/data/empty.nii");
    CDrawDoc* doc =
        docs.open({twk::testkit::makeLayer(p.signal), twk::testkit::makeLayer(p.white), twk::testkit::makeLayer(empty)});
    doc->GetActiveSet()->SetActive(0);
    ui.clear();
    PR_CopyStrToClipboard("unchanged");
    run(path, doc);
    EXPECT_EQ(ui.lastMessage(), L"CDrawSet::MeasureBlobContrastTwoLayers : The measures are undefined: an ROI is "
                                L"empty or the two ROIs do not differ");
    EXPECT_EQ(clipboard(), "unchanged");
    ui.clear();
    EXPECT_FALSE(twk::filterops::MeasureNU(*doc->GetActiveSet(), nullptr, nullptr, nullptr));
    EXPECT_EQ(ui.lastMessage(),
              L"CDrawSet::MeasureNU : The measures are undefined: an ROI is empty or the two ROIs do not differ");
    docs.close(doc);
  }
}

TEST_F(NonUniformityCommands, AverageOverAllDocuments) {
  CDrawDoc* first = openPhantom(6);
  CDrawDoc* second = openPhantom(7, false);
  double sums[3] = {0, 0, 0};
  for (CDrawDoc* doc : {first, second}) {
    double v[3];
    ASSERT_TRUE(twk::filterops::MeasureNU(*doc->GetActiveSet(), &v[0], &v[1], &v[2]));
    EXPECT_GT(v[0], 0);
    EXPECT_GT(v[1], 0);
    EXPECT_GT(v[2], 0);
    for (int k = 0; k < 3; ++k) sums[k] += v[k];
  }
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "Average measures for %u documents:\nBlob CJV = %6.6f\nVoxel CJV = %6.6f\nOverlap = %3.10f\n", 2u,
                sums[0] / 2, sums[1] / 2, sums[2] / 2);
  ui.clear();
  EXPECT_TRUE(run("Measure {CJV,Spillover} for two ROI layers (All Documents)", first));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(narrow(ui.messages[0]), expected);
  EXPECT_EQ(clipboard(), expected);
  // A document that cannot be measured is named; no report.
  openPhantom(8, true, 1, L"third.twk");
  ui.clear();
  PR_CopyStrToClipboard("unchanged");
  run("Measure {CJV,Spillover} for two ROI layers (All Documents)", first);
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::MeasureNUAllDocuments : The measures failed for the document third.twk");
  EXPECT_EQ(clipboard(), "unchanged");
}

// Stops the work on the third percent step (the third of the explorer's combinations).
int g_steps = 0;
void stopOnThirdStep(uint64_t value) {
  if (value >= 1 && value <= 99 && ++g_steps == 3) PR_SetInWorkProcess(false);
}

TEST_F(NonUniformityCommands, N4ExplorerTableOverDocuments) {
  CDrawDoc* first = openPhantom(9);
  CDrawDoc* second = openPhantom(10, false);
  // Spline distance 60 and 120 mm, FWHM 0.1 and 0.2, one noise value: four combinations.
  // Fields: min/max spline distance, its grid, min/max FWHM, its grid, min/max noise, its grid.
  ui.answerValues({60, 120, 2, 0.1, 0.2, 2, 0.01, 0.01, 1});
  ASSERT_TRUE(run("N4 Explorer", first)) << narrow(ui.lastMessage());
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(g_N4ExplrParms.splineDistanceGrid, 2);
  ASSERT_EQ(ui.shownFileTexts.size(), 1u);
  const CString table = ui.shownFileTexts[0];
  EXPECT_EQ(narrow(table), clipboard());
  const auto rows = tableRows(table);
  ASSERT_EQ(rows.size(), 8u) << narrow(table);
  const double spline[2] = {60, 120}, fwhm[2] = {0.1, 0.2};
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(rows[r].size(), 9u);
    const int doc = std::stoi(rows[r][0]) - 1, combination = std::stoi(rows[r][1]) - 1;
    EXPECT_EQ(doc, int(r / 4));
    EXPECT_EQ(combination, int(r % 4));
    CDrawSet* set = (doc == 0 ? first : second)->GetActiveSet();
    VA_N4PARAM n4 = g_N4ExplrParms.n4;
    n4.splineDistance = spline[combination / 2];
    n4.fwhm = fwhm[combination % 2];
    n4.noise = 0.01;
    EXPECT_DOUBLE_EQ(std::stod(rows[r][2]), n4.splineDistance);
    FramePtr corrected(VA_VolN4(set->GetLayerVol(0), &n4, 0, nullptr, nullptr, false));
    ASSERT_TRUE(corrected);
    CVol *a = nullptr, *b = nullptr;
    ASSERT_TRUE(set->GetTwoMarkedROIs(&a, &b));
    double blob = 0, voxel = 0;
    ASSERT_TRUE(VA_CalculateCJV(corrected.get(), a->frame, b->frame, &blob, &voxel));
    EXPECT_NEAR(std::stod(rows[r][5]), voxel, 1e-6);
    EXPECT_NEAR(std::stod(rows[r][6]), blob, 1e-6);
  }
  EXPECT_NE(narrow(table).find("\tbest\n"), std::string::npos);
  EXPECT_EQ(narrow(table).find("Incomplete"), std::string::npos);
  EXPECT_EQ(first->GetActiveSet()->NumLayers(), 3);

  // Esc after three combinations: three rows, marked incomplete.
  ui.clear();
  MSGBLOCK block;
  block.progressSink = stopOnThirdStep;
  PR_InitFrameFunctions(&block);
  g_steps = 0;
  CDrawDoc* both[2] = {first, second};
  const bool finished = twk::filterops::TW_NUExplorerWorker(0, 2, both, 2);
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_FALSE(finished);
  ASSERT_EQ(ui.shownFileTexts.size(), 1u);
  EXPECT_EQ(tableRows(ui.shownFileTexts[0]).size(), 3u) << narrow(ui.shownFileTexts[0]);
  EXPECT_EQ(narrow(ui.shownFileTexts[0]).rfind("Incomplete", 0), 0u);

  // A grid of no combination is refused before any work.
  g_N4ExplrParms.noiseGrid = 0;
  ui.clear();
  EXPECT_FALSE(twk::filterops::TW_NUExplorerWorker(0, 2, both, 2));
  EXPECT_EQ(ui.lastMessage(), L"NUExplorer : The parameter grid holds no combination");
  EXPECT_TRUE(ui.shownFileTexts.empty());
}

TEST_F(NonUniformityCommands, ExplorerRoiCountsAndModes) {
  CDrawDoc* first = openPhantom(11, true, 1);
  CDrawDoc* second = openPhantom(12, true, 1);
  g_N4ExplrParms.minSplineDistance = g_N4ExplrParms.maxSplineDistance = 80;
  g_N4ExplrParms.fwhmGrid = 1;
  CDrawDoc* both[2] = {first, second};
  {
    SCOPED_TRACE("one ROI each: no second ROI, the CV of the first");
    ASSERT_TRUE(twk::filterops::TW_NUExplorerWorker(2, 1, both, 2));
    ASSERT_EQ(ui.shownFileTexts.size(), 1u);
    const auto rows = tableRows(ui.shownFileTexts[0]);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][6], "NaN");
    EXPECT_EQ(rows[0][7], "NaN");
    EXPECT_GT(std::stod(rows[0][5]), 0.0);
  }
  {
    SCOPED_TRACE("BiCal explorer: the mode's message");
    ui.clear();
    run("BiCal Explorer", first);
    EXPECT_EQ(ui.lastMessage(), L"TW_NUExplorer : This function is temporarily disabled.");
    EXPECT_TRUE(ui.shownFileTexts.empty());
  }
  {
    SCOPED_TRACE("mixed ROI counts");
    openPhantom(13, true, 2);
    ui.clear();
    run("N4 Explorer", first);
    EXPECT_EQ(ui.lastMessage(), L"TW_NUExplorer : All documents need the same number of enabled ROIs");
    EXPECT_TRUE(ui.shownFileTexts.empty());
    ui.clear();
    EXPECT_FALSE(twk::filterops::TW_NUExplorerWorker(0, 1, Documents::openedAfter(0).data(), 3));
    EXPECT_EQ(ui.lastMessage(), L"NUExplorer : Mismatch in number of ROIs");
  }
}

// The BiCal explorer (behind the mode's message) straight: one row per degree, each equal to BiCal
// run with a precision that gives that degree.
TEST_F(NonUniformityCommands, BicalExplorerRows) {
  const Phantom p = makePhantom(14);
  std::unique_ptr<CVol> signal(p.signal), white(p.white), grey(p.grey);
  VA_BICALEXPLR record = g_BicalExplrParms;
  record.minDegree = 2, record.maxDegree = 3;
  record.minSmoothPower = record.maxSmoothPower = 10, record.smoothPowerGrid = 1;
  record.minEdgeRadius = record.maxEdgeRadius = 3;
  int n = 0;
  bool stopped = true;
  twk::PfHolder<VA_NUEINFO> rows(
      VA_VolBicalExplorer(signal.get(), &record, 0, 1, white->frame, grey->frame, &n, &stopped));
  ASSERT_TRUE(rows);
  EXPECT_FALSE(stopped);
  ASSERT_EQ(n, 2);
  const double extent = std::max({40 * signal->Spc()->x, 40 * signal->Spc()->y, 12 * signal->Spc()->z});
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].setting[0], 2 + i);
    VA_BICALZF b = record.bical;
    b.fieldPrecision = extent / (2 + i + 0.25);
    ASSERT_EQ(VA_BicalFieldDegree(signal->Dim(), signal->Spc(), b.fieldPrecision), 2 + i);
    b.regionSmoothEps = 0.01;
    b.gradientRadius = 3;
    FramePtr corrected(VA_VolBicalZF(&b, signal->frame, signal->Spc(), 0, false));
    ASSERT_TRUE(corrected);
    double blob = 0, voxel = 0;
    ASSERT_TRUE(VA_CalculateCJV(corrected.get(), white->frame, grey->frame, &blob, &voxel));
    EXPECT_DOUBLE_EQ(rows[i].voxelCJV, voxel);
  }
}

// BiCal over all documents: each gets "_BiCal", "_BiCal_field" and "_workmask" as the flags say,
// film view, its source untouched.
TEST_F(NonUniformityCommands, BicalOverAllDocuments) {
  std::vector<CDrawDoc*> opened;
  std::vector<std::vector<double>> sources;
  for (unsigned i = 0; i < 3; ++i) {
    opened.push_back(openPhantom(20 + i, true, 2, i == 1 ? L"second.twk" : L"source.twk"));
    CDrawSet* set = opened.back()->GetActiveSet();
    set->SetFilmView(set->FindViewProjection(Documents::viewOf(opened.back())), false);
    sources.push_back(voxels(set->GetLayerVol(0)->frame));
  }
  VA_BICALZF record = g_BicalParms;
  record.outputField = 1, record.outputWorkMask = 1, record.allDocuments = 1;
  ASSERT_TRUE(twk::filterops::Bical(*opened[0]->GetActiveSet(), 1, &record)) << narrow(ui.lastMessage());
  EXPECT_TRUE(ui.messages.empty());  // silent: no elapsed time
  for (size_t i = 0; i < opened.size(); ++i) {
    SCOPED_TRACE(i);
    CDrawSet* set = opened[i]->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 6);
    EXPECT_EQ(set->GetLayerVol(3)->name, L"t1_BiCal");
    EXPECT_EQ(set->GetLayerVol(4)->name, L"t1_BiCal_field");
    EXPECT_EQ(set->GetLayerVol(5)->name, L"t1_workmask");
    EXPECT_EQ(set->GetLayer(3)->filter.level, set->GetLayer(0)->filter.level);
    EXPECT_EQ(set->GetLayer(4)->filter.scheme, 3);
    EXPECT_TRUE(set->GetLayerVol(5)->IsROI());
    EXPECT_EQ(set->GetLayer(5)->filter.roiColor, 255);
    EXPECT_EQ(set->GetActive(), 5);
    EXPECT_EQ(set->FindViewProjection(Documents::viewOf(opened[i]))->filmView, 1);
    EXPECT_EQ(voxels(set->GetLayerVol(0)->frame), sources[i]);
    EXPECT_TRUE(opened[i]->IsModified());
  }
  // Without the work-mask and field flags, on this document only: "_BiCal" alone, no film view.
  CDrawSet* set = opened[1]->GetActiveSet();
  set->SetFilmView(set->FindViewProjection(Documents::viewOf(opened[1])), false);
  set->SetActive(0);
  record.outputField = record.outputWorkMask = record.allDocuments = 0;
  ASSERT_TRUE(twk::filterops::Bical(*set, 1, &record));
  ASSERT_EQ(set->NumLayers(), 7);
  EXPECT_EQ(set->GetLayerVol(6)->name, L"t1_BiCal");
  EXPECT_EQ(set->FindViewProjection(Documents::viewOf(opened[1]))->filmView, 0);
  EXPECT_EQ(opened[0]->GetActiveSet()->NumLayers(), 6);
}

// Esc as the program's key handler gives it while a command pumps events (the wait between two
// batches of a long loop): the work flag is cleared at the given pump.
int g_pumpsUntilEsc = -1;
bool escAtPump(const wchar_t* text, bool pump) {
  if (!text && pump && g_pumpsUntilEsc >= 0 && g_pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

// "BiCal" and the breast workflow's BiCal from their rows with a gradient radius typed past the
// volume (40 x 40 x 12): refused with the radius, the document as it was. A radius the volume
// holds but whose edge detection takes long stops at Esc, adding nothing.
TEST_F(NonUniformityCommands, BicalRefusesAGradientRadiusPastTheVolumeAndStopsAtEsc) {
  CDrawDoc* doc = openPhantom(40);
  CDrawView* view = Documents::viewOf(doc);
  const int rows[] = {rowId("Nonuniformity", "BiCal"), rowId("Workflows", "Breast-MR  FGT > Correct non-uniformity using BiCal")};
  TWK_EXPECT_BOUNDED([&] {
    for (const int id : rows) {
      SCOPED_TRACE(TW_FindCommandRow(id)->path);
      ui.clear();
      ui.cancelValues();
      TW_DispatchCommand(id, view);
      ASSERT_EQ(ui.prompts.size(), 1u) << narrow(ui.lastMessage());
      const std::vector<twk::PromptField> dialog = ui.prompts[0];
      auto typed = [&](double radius) {
        std::vector<double> numbers;
        for (const twk::PromptField& f : dialog)
          if (f.kind != twk::PromptField::Kind::Text)
            numbers.push_back(f.label == L"Gradient radius (vox)" ? radius : f.number);
        return numbers;
      };
      for (const double radius : {1e5, 1e12, 40.5}) {
        SCOPED_TRACE(radius);
        ui.clear();
        ui.answerValues(typed(radius));
        const DocumentsSnapshot before;
        ASSERT_TRUE(TW_DispatchCommand(id, view));
        EXPECT_EQ(ui.lastMessage(), FmtStr(L"VA_VolBicalZF : Gradient radius %g voxels is more than the volume's 40 voxels", radius));
        EXPECT_EQ(DocumentsSnapshot().ChangesSince(before), "");
      }
      ui.clear();
      ui.answerValues(typed(30));
      MSGBLOCK block;
      block.showMessage = escAtPump;
      PR_InitFrameFunctions(&block);
      g_pumpsUntilEsc = 5;
      const DocumentsSnapshot before;
      TW_DispatchCommand(id, view);
      const bool pressed = g_pumpsUntilEsc < 0;
      g_pumpsUntilEsc = -1;
      MSGBLOCK none;
      PR_InitFrameFunctions(&none);
      EXPECT_TRUE(pressed);
      EXPECT_EQ(DocumentsSnapshot().ChangesSince(before), "");
    }
  });
}

// A failure on the second document leaves the first corrected and the second (and third) as they
// were, and names what failed.
TEST_F(NonUniformityCommands, BicalFailureOnTheSecondDocument) {
  VA_BICALZF record = g_BicalParms;
  record.outputField = 1, record.allDocuments = 1;
  {
    SCOPED_TRACE("no signal in the second");
    CDrawDoc* first = openPhantom(30);
    CVol* roi = makeVolume(FRM_ROI, 1, kDims, [](int x, int, int, int) { return x < 4; });
    CDrawDoc* second = docs.open({twk::testkit::makeLayer(roi)});
    CDrawDoc* third = openPhantom(31);
    EXPECT_FALSE(twk::filterops::Bical(*first->GetActiveSet(), 1, &record));
    EXPECT_EQ(ui.lastMessage(), L"CDrawSet::Bical : Integer or Real volume is required");
    EXPECT_EQ(first->GetActiveSet()->NumLayers(), 5);
    EXPECT_EQ(second->GetActiveSet()->NumLayers(), 1);
    EXPECT_EQ(third->GetActiveSet()->NumLayers(), 3);
    for (CDrawDoc* d : {first, second, third}) docs.close(d);
  }
  {
    SCOPED_TRACE("the second's layers cannot be added");
    ui.clear();
    CDrawDoc* first = openPhantom(32);
    // A set whose base layer is smaller than its signal: no result layer fits it.
    CVol* small = makeVolume(FRM_ROI, 1, DIM3D{20, 20, 12, 1}, [](int x, int, int, int) { return x < 4; });
    const Phantom p = makePhantom(33);
    delete p.white;
    delete p.grey;
    CDrawDoc* second = docs.open({twk::testkit::makeLayer(small), twk::testkit::makeLayer(p.signal)}, L"/data/b.twk");
    second->SetTitle(L"second.twk");
    second->GetActiveSet()->SetActive(1);
    const std::vector<double> before = voxels(p.signal->frame);
    EXPECT_FALSE(twk::filterops::Bical(*first->GetActiveSet(), 1, &record));
    EXPECT_EQ(ui.lastMessage(), L"CDrawSet::Bical : The corrected layers could not be added to the document second.twk");
    EXPECT_EQ(first->GetActiveSet()->NumLayers(), 5);
    EXPECT_EQ(second->GetActiveSet()->NumLayers(), 2);
    EXPECT_EQ(second->GetActiveSet()->GetActive(), 1);
    EXPECT_EQ(voxels(second->GetActiveSet()->GetLayerVol(1)->frame), before);
  }
}

TEST_F(NonUniformityCommands, BicalFromTheMenuShowsTheTime) {
  CDrawDoc* doc = openPhantom(40);
  // The dialog's numbers in order: basis, processing scale, field precision, max correction, air
  // level, low signal, separation, adaptive edge, gradient radius, edge level, gradient inclusion,
  // region smooth eps, background transition, real voxels, field, work mask, all documents.
  const VA_BICALZF r = g_BicalParms;
  ui.answerValues({double(r.basis), r.processingScale, r.fieldPrecision, r.maxCorrection, r.airLevel, r.lowSignal,
                   double(r.separation), double(r.adaptiveEdge), r.gradientRadius, r.edgeLevel, r.gradientInclusion,
                   r.regionSmoothEps, r.backgroundTransition, 0, 0, 1, 0});
  EXPECT_TRUE(TW_DispatchCommand(rowId("Nonuniformity", "BiCal"), Documents::viewOf(doc)));
  EXPECT_FALSE(ui.pendingAnswers());
  ASSERT_EQ(doc->GetActiveSet()->NumLayers(), 5);
  EXPECT_EQ(doc->GetActiveSet()->GetLayerVol(4)->name, L"t1_workmask");
  EXPECT_EQ(ui.lastMessage().Left(15), L"Elapsed time = ");
  // Without an operand: the message.
  CVol* roi = makeVolume(FRM_ROI, 1, kDims, [](int x, int, int, int) { return x < 4; });
  CDrawDoc* bare = docs.open({twk::testkit::makeLayer(roi)});
  ui.clear();
  TW_DispatchCommand(rowId("Nonuniformity", "BiCal"), Documents::viewOf(bare));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::Bical : Integer or Real volume is required");
}

// BiCal on a scan of noise below zero (no foreground to fit): the correction says why and the
// command ends there, without "Elapsed time", without layers and without marking the document
// modified; over all documents, a run in which every correction failed returns false.
TEST_F(NonUniformityCommands, BicalThatCorrectedNothingIsNotDone) {
  auto blankDocument = [this] {
    std::mt19937 rng(5);
    std::normal_distribution<double> n(-50, 5);
    CVol* blank = makeVolume(FRM_REAL, 64, kDims, [&](int, int, int, int) { return n(rng); }, L"/data/blank.nii");
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(blank)});
    doc->SetModifiedFlag(false);
    return doc;
  };
  CDrawDoc* doc = blankDocument();
  const VA_BICALZF r = g_BicalParms;
  ui.answerValues({double(r.basis), r.processingScale, r.fieldPrecision, r.maxCorrection, r.airLevel, r.lowSignal,
                   double(r.separation), double(r.adaptiveEdge), r.gradientRadius, r.edgeLevel, r.gradientInclusion,
                   r.regionSmoothEps, r.backgroundTransition, 0, 1, 1, 0});
  TW_DispatchCommand(rowId("Nonuniformity", "BiCal"), Documents::viewOf(doc));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), L"VA_VolBicalZF : Too few foreground voxels between the edges");
  for (const CString& m : ui.messages) EXPECT_NE(m.Left(15), L"Elapsed time = ");
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
  EXPECT_FALSE(doc->IsModified());

  ui.clear();
  CDrawDoc* other = blankDocument();
  VA_BICALZF record = g_BicalParms;
  record.allDocuments = 1;
  EXPECT_FALSE(twk::filterops::Bical(*doc->GetActiveSet(), 1, &record));
  EXPECT_EQ(ui.messages.size(), 2u);  // one reason per document, no time
  for (CDrawDoc* d : {doc, other}) {
    EXPECT_EQ(d->GetActiveSet()->NumLayers(), 1);
    EXPECT_FALSE(d->IsModified());
  }
}

}  // namespace

namespace {

// Esc during BiCal over all documents stops the command: the document being corrected gets no
// layers, and neither do those after it (it used to skip one document and go on).
TEST_F(NonUniformityCommands, EscStopsBicalOverAllDocuments) {
  std::vector<CDrawDoc*> opened;
  for (unsigned i = 0; i < 3; ++i) opened.push_back(openPhantom(40 + i, true, 2, i == 1 ? L"second.twk" : L"source.twk"));
  VA_BICALZF record = g_BicalParms;
  record.outputField = 1, record.allDocuments = 1;
  {
    twk::testing::EscAfterReports esc(0);
    EXPECT_FALSE(twk::filterops::Bical(*opened[0]->GetActiveSet(), 1, &record));
    EXPECT_TRUE(esc.Pressed());
  }
  for (size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i]->GetActiveSet()->NumLayers(), 3) << i;
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
