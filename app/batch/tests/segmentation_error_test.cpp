// The segmentation error table: shifted spheres against numpy's counts, the pairing of the truth
// with its measure, and the documents that stop the batch with a message naming them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "SegmentationErrorTable.h"
#include "ScriptedUi.h"
#include "roi/SegmentationError.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

constexpr int kW = 24, kH = 20, kD = 12;

CVol* sphere(double cx, double cy, double cz, double r, const wchar_t* name, int w = kW) {
  CVol* v = makeVolume(FRM_ROI, 0, DIM3D{w, kH, kD, 1}, [=](int x, int y, int z, int) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r;
  }, name);
  v->spc = SPC{0.8, 0.9, 2.5};
  return v;
}

CVol* background() {
  CVol* v = makeVolume(FRM_INT, 16, DIM3D{kW, kH, kD, 1}, [](int x, int, int, int) { return x; }, L"/data/ct.nii");
  v->spc = SPC{0.8, 0.9, 2.5};
  return v;
}

fs::path saveDocument(Documents& docs, const fs::path& folder, const std::string& name, const std::vector<CDrawVol*>& layers) {
  const fs::path path = folder / (name + ".twk");
  CDrawDoc* doc = docs.open(layers, wide(path));
  EXPECT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
  docs.close(doc);
  return path;
}

// numpy's five values of a truth sphere and a measured sphere (radius r, the measure moved by
// shift voxels along x), in the table's order.
std::vector<double> numpyRow(double r, int shift) {
  return python("x, y, z = np.meshgrid(np.arange(24), np.arange(20), np.arange(12), indexing='ij')\n"
                "r, s = values\n"
                "t = (x - 11) ** 2 + (y - 10) ** 2 + (z - 6) ** 2 <= r * r\n"
                "m = (x - 11 - s) ** 2 + (y - 10) ** 2 + (z - 6) ** 2 <= r * r\n"
                "v = 0.8 * 0.9 * 2.5 * 0.001\n"
                "o, u = np.sum(m & ~t), np.sum(t & ~m)\n"
                "print(','.join(repr(float(a)) for a in (o * v, u * v, o / t.sum(), u / t.sum(), (m.sum() - t.sum()) * v)))\n",
                {r, double(shift)});
}

std::vector<double> numbers(const std::string& line) {
  std::vector<double> out;
  size_t tab = line.find('\t');
  while (tab != std::string::npos) {
    const size_t next = line.find('\t', tab + 1);
    out.push_back(std::stod(line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1)));
    tab = next;
  }
  return out;
}

// Two documents of spheres shifted by 3 and 2 voxels: each row equals numpy's values (printed with
// %e: six significant digits), rows are parted by an empty line, the Average is the column mean.
TEST(SegmentationErrorTable, ShiftedSpheresAgainstNumpy) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto folder = freshFolder("segerror");
  const fs::path a = saveDocument(docs, folder, "case1",
                                  {makeLayer(background()), makeLayer(sphere(11, 10, 6, 5, L"Liver_TRUE")),
                                   makeLayer(sphere(14, 10, 6, 5, L"liver_seg"))});
  const fs::path b = saveDocument(docs, folder, "case2",
                                  {makeLayer(background()), makeLayer(sphere(13, 10, 6, 4, L"liver_seg_early")),
                                   makeLayer(sphere(11, 10, 6, 4, L"liver_true")), makeLayer(sphere(13, 10, 6, 4, L"kidney")),
                                   makeLayer(sphere(13, 10, 6, 4, L"LIVER_seg"))});
  ui.answerFolder(wide(folder));
  CString report;
  ASSERT_TRUE(twk::batch::TW_CalculateOverUnderSegmentErrorBatch(&report)) << lastMessage(ui);
  EXPECT_EQ(Documents::openCount(), 0);
  const std::string text = report.toUtf8();
  ASSERT_FALSE(ui.shownFileTexts.empty());
  EXPECT_EQ(ui.shownFileTexts.back().toUtf8(), text);
  const std::string head = "2 out of 2 cases were processed successfully\n\n"
                           "Name\tOverSegCM3\tUnderSegCM3\tOverSegFraction\tUnderSegFraction\tDifferenceCM3\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Rows: "<path>\t...\n\n" twice, then the Average line.
  std::vector<std::string> lines;
  for (size_t at = head.size(), end; at <= text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')), a.string());
  EXPECT_EQ(lines[2].substr(0, lines[2].find('\t')), b.string());
  EXPECT_EQ(lines[4].substr(0, 8), "Average\t");
  const std::vector<double> first = numbers(lines[0]), second = numbers(lines[2]), average = numbers(lines[4]);
  const std::vector<double> refA = numpyRow(5, 3), refB = numpyRow(4, 2);
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(refA.size(), 5u);
  ASSERT_EQ(refB.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(first[size_t(k)], refA[size_t(k)], 1e-5 * std::abs(refA[size_t(k)]) + 1e-12);
    EXPECT_NEAR(second[size_t(k)], refB[size_t(k)], 1e-5 * std::abs(refB[size_t(k)]) + 1e-12);
    EXPECT_NEAR(average[size_t(k)], (refA[size_t(k)] + refB[size_t(k)]) / 2, 1e-5 * std::abs(refA[size_t(k)]) + 1e-12);
  }
  EXPECT_GT(first[0], 0);
  EXPECT_DOUBLE_EQ(first[4], 0);  // equal spheres: the difference is nil
}

// The truth is the first "_true" layer, the measure the first ROI after it beginning with its stem.
TEST(SegmentationErrorTable, FindsTheMeasureAfterTheTruthOnly) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  struct Case {
    std::vector<const wchar_t*> names;
    int truth, measure;  // layer indices, -1 for none
  };
  const std::vector<Case> cases = {
      {{L"liver_true", L"liver_seg"}, 1, 2},
      {{L"liver_seg", L"liver_true"}, -1, -1},
      {{L"LIVER_True", L"spleen", L"Liver manual"}, 1, 3},
      {{L"tumour_true_a", L"tumour"}, 1, 2},
      {{L"liver"}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CString(c.names[0]).toUtf8());
    std::vector<CDrawVol*> layers{makeLayer(background())};
    for (const wchar_t* n : c.names) layers.push_back(makeLayer(sphere(11, 10, 6, 3, n)));
    CDrawDoc* doc = docs.open(layers);
    CDrawSet* set = doc->GetActiveSet();
    CVol *truth = nullptr, *measure = nullptr;
    ui.clear();
    EXPECT_EQ(twk::batch::FindGroundTruthAndMeasureLayers(set, &truth, &measure), c.truth >= 0);
    EXPECT_EQ(truth, c.truth >= 0 ? set->GetLayerVol(c.truth) : nullptr);
    EXPECT_EQ(measure, c.measure >= 0 ? set->GetLayerVol(c.measure) : nullptr);
    docs.close(doc);
  }
}

// A document without a truth, one with an empty truth and one whose layers differ in size stop
// the batch with a message naming that document, and no table is shown.
TEST(SegmentationErrorTable, FailingDocumentsAreNamed) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  struct Case {
    const char* name;
    std::vector<CVol*> rois;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"notruth", {sphere(11, 10, 6, 3, L"liver_seg")}, "Failed to find GroundTruth and Measure in "});
  cases.push_back({"empty", {sphere(11, 10, 6, 0.5, L"liver_true"), sphere(11, 10, 6, 3, L"liver_seg")},
                   "TW_CalculateOverUnderSegmentErrorBatch : Ground truth is empty in "});
  twk::setRoiBit(cases.back().rois[0]->frame, 11, 10, 6, 0, false);
  cases.push_back({"sizes", {sphere(11, 10, 6, 3, L"liver_true"), sphere(11, 10, 6, 3, L"liver_seg", kW + 2)},
                   "TW_CalculateOverUnderSegmentErrorBatch : Ground truth and Measure differ in dimensions in "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = freshFolder(std::string("segerror_") + c.name);
    std::vector<CDrawVol*> layers{makeLayer(background())};
    for (CVol* roi : c.rois) layers.push_back(makeLayer(roi));
    const fs::path path = saveDocument(docs, folder, c.name, layers);
    ui.clear();
    ui.answerFolder(wide(folder));
    EXPECT_FALSE(twk::batch::TW_CalculateOverUnderSegmentErrorBatch());
    EXPECT_EQ(lastMessage(ui), c.message + path.string());
    EXPECT_TRUE(ui.shownFileTexts.empty());
    EXPECT_EQ(Documents::openCount(), 0);
  }
}

// The core's counts on a table of small frames; an empty truth and unequal sizes are refused.
TEST(SegmentationErrorTable, CoreCountsAndRefusals) {
  auto roi = [](int w, std::vector<int> inside) {
    FRAME* f = PR_FrameCreate(FRM_ROI, 0, DIM3D{w, 1, 1, 1}, true);
    for (int x : inside) twk::setRoiBit(f, x, 0, 0, 0, true);
    return FramePtr(f);
  };
  const FramePtr truth = roi(20, {0, 1, 2, 3, 17}), measure = roi(20, {2, 3, 4, 5, 6, 17, 19}), empty = roi(20, {}),
                 wide20 = roi(21, {1});
  int64_t over = -1, under = -1, difference = 0;
  double of = -1, uf = -1;
  ASSERT_TRUE(VA_CalculateUnderOverSegmentation(truth.get(), measure.get(), &over, &under, &of, &uf, &difference, false));
  EXPECT_EQ(over, 4);
  EXPECT_EQ(under, 2);
  EXPECT_DOUBLE_EQ(of, 4.0 / 5.0);
  EXPECT_DOUBLE_EQ(uf, 2.0 / 5.0);
  EXPECT_EQ(difference, 2);
  EXPECT_FALSE(VA_CalculateUnderOverSegmentation(empty.get(), measure.get(), &over, &under, &of, &uf, &difference, false));
  EXPECT_FALSE(VA_CalculateUnderOverSegmentation(truth.get(), wide20.get(), &over, &under, &of, &uf, &difference, false));
}

}  // namespace

namespace {

// Not a test: the program test (folder_batches_program_test.sh) runs it to write its folders into
// $TWK_BATCH_FIXTURES: "split_source" (two documents of an image and two ROIs), "segerror" (two
// documents of a truth and a measure) and the table the headless batch makes of it.
TEST(SegmentationErrorTable, DISABLED_WriteProgramFixture) {
  const char* out = std::getenv("TWK_BATCH_FIXTURES");
  ASSERT_NE(out, nullptr);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const fs::path split = fs::path(out) / "split_source", segerror = fs::path(out) / "segerror";
  fs::create_directories(split);
  fs::create_directories(segerror);
  for (int i = 1; i <= 2; ++i) {
    saveDocument(docs, split, "case" + std::to_string(i),
                 {makeLayer(background()), makeLayer(sphere(11, 10, 6, 3 + i, L"lesion")),
                  makeLayer(sphere(12, 10, 6, 2 + i, L"core"))});
    saveDocument(docs, segerror, "case" + std::to_string(i),
                 {makeLayer(background()), makeLayer(sphere(11, 10, 6, 4, L"liver_true")),
                  makeLayer(sphere(11 + i, 10, 6, 4, L"liver_seg"))});
  }
  ui.answerFolder(wide(segerror));
  CString report;
  ASSERT_TRUE(twk::batch::TW_CalculateOverUnderSegmentErrorBatch(&report));
  FILE* f = std::fopen((fs::path(out) / "segerror_table.txt").string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(report.toUtf8().c_str(), f);
  std::fclose(f);
}

}  // namespace
