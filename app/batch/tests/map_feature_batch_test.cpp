// The feature analysis of the maps common to a folder of documents: one table row per document x
// ROI x map with moments equal to scipy's and GLCM contrast and homogeneity equal to
// scikit-image's on the entry's bins; the capacity question, repeated names, unticked rows and
// the row buttons.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "EscAfter.h"
#include "FilterDialogs.h"
#include "MapFeatureBatch.h"
#include "PfHolder.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "roi/MapFeatures.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

constexpr int kW = 16, kH = 14;

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

// Map k of document doc: a smooth pattern with a document- and map-dependent scale.
double mapValue(int doc, int k, int x, int y) {
  return (k + 1) * (std::sin(0.7 * x + doc) * std::cos(0.5 * y - k) + 0.05 * x * y) + doc * 0.3;
}

bool inRoi(int r, int x, int y) { return r == 0 ? (x >= 2 && x < 9 && y >= 3 && y < 11) : (x >= 8 && x < 15 && y >= 1 && y < 12); }
const wchar_t* const kRoiNames[] = {L"/data/tumour.nii", L"/data/muscle.nii"};

// A document of an integer anatomy, mapCount real maps ("map0", ...; names may be given) and two
// marked ROIs, saved into the folder.
void writeDocument(Documents& docs, const fs::path& path, int doc, int mapCount, std::vector<std::wstring> names = {}) {
  std::vector<CDrawVol*> layers = {
      makeLayer(makeVolume(FRM_INT, 16, DIM3D{kW, kH, 1, 1}, [](int x, int y, int, int) { return x + y; }, L"/data/anatomy.nii"))};
  for (int k = 0; k < mapCount; ++k) {
    const std::wstring name = k < int(names.size()) ? names[size_t(k)] : L"/data/map" + std::to_wstring(k) + L".nii";
    layers.push_back(makeLayer(makeVolume(FRM_REAL, 64, DIM3D{kW, kH, 1, 1},
                                          [=](int x, int y, int, int) { return mapValue(doc, k, x, y); }, name.c_str())));
  }
  for (int r = 0; r < 2; ++r)
    layers.push_back(makeLayer(makeVolume(FRM_ROI, 0, DIM3D{kW, kH, 1, 1},
                                          [=](int x, int y, int, int) { return inRoi(r, x, y); }, kRoiNames[r])));
  CDrawDoc* d = docs.open(layers, wide(path));
  ASSERT_TRUE(d->Save(wide(path), Documents::viewOf(d), false, true, false));
  docs.close(d);
}

std::vector<std::vector<std::string>> parseTable(const CString& table) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream lines(table.toUtf8());
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

struct RowCase {
  int doc, k, r;
};

// Population mean, variance and skewness (scipy.stats) of the values inside the ROI, and the GLCM
// contrast and homogeneity of scikit-image over the four in-plane directions at distance 1,
// symmetric, summed, on the entry's bins (bin = floor((v - low) / width) + 1 of bins, clipped;
// outside the ROI grey level 0, dropped from the matrix): five numbers per row, in one run.
std::vector<double> reference(const std::vector<RowCase>& rows, const double* low, const double* high, int bins) {
  std::vector<double> input;
  for (const RowCase& c : rows) {
    input.insert(input.end(), {low[c.k], high[c.k], double(bins)});
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) input.push_back(inRoi(c.r, x, y) ? mapValue(c.doc, c.k, x, y) : std::nan(""));
  }
  const std::string body = "from scipy import stats\nfrom skimage.feature import graycomatrix\n"
                           "H, W = " + std::to_string(kH) + ", " + std::to_string(kW) + "\n" +
                           R"(out = []
step = 3 + H * W
for start in range(0, len(values), step):
    low, high, bins = values[start], values[start + 1], int(values[start + 2])
    img = np.array(values[start + 3:start + step]).reshape((H, W))
    inside = ~np.isnan(img)
    v = img[inside]
    width = (high - low) / bins
    q = np.zeros(img.shape, dtype=np.int64)
    q[inside] = np.clip(np.floor((np.clip(v, low, high) - low) / width).astype(np.int64) + 1, 1, bins)
    P = graycomatrix(q.astype(np.uint16), [1], [0, np.pi / 4, np.pi / 2, 3 * np.pi / 4], levels=bins + 1, symmetric=True)
    M = P[1:, 1:, 0, :].sum(axis=2).astype(float)
    M /= M.sum()
    i, j = np.indices(M.shape)
    out += [v.mean(), stats.moment(v, 2), stats.skew(v, bias=True), (M * (i - j) ** 2).sum(), (M / (1.0 + (i - j) ** 2)).sum()]
print(','.join(repr(float(x)) for x in out))
)";
  return python(body, input);
}

// Two documents with two real maps and two ROIs: 2 x 2 x 2 rows under one header; moments and
// GLCM features match the references on each entry's common range and 64 bins.
TEST(MapFeatureBatch, TableRowsMatchScipyAndScikitImage) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const fs::path folder = freshFolder("features_two");
  writeDocument(docs, folder / "a.twk", 0, 2);
  writeDocument(docs, folder / "b.twk", 1, 2);
  twk::testing::PresetSnapshot presets;
  presets.keep(g_Radiom2DBatch);
  g_Radiom2DBatch = VA_PARM_RADIOM2D{};
  CString table;
  const bool ok = twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(folder), &table);
  ASSERT_TRUE(ok) << lastMessage(ui);
  EXPECT_EQ(Documents::openCount(), 0);
  EXPECT_TRUE(ui.shownFileTexts.empty());  // silent: no viewer
  const auto rows = parseTable(table);
  ASSERT_EQ(rows.size(), 9u) << table.toUtf8();
  const std::vector<std::string>& header = rows[0];
  std::map<std::string, size_t> column;
  for (size_t c = 0; c < header.size(); ++c) column[header[c]] = c;
  ASSERT_GE(header.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 4),
            (std::vector<std::string>{"File", "ROI", "Map", "Voxels"}));
  for (const char* name : {"FO_mean", "FO_variance", "FO_skewness", "GLCM_contrast", "GLCM_inverse_difference_moment"})
    ASSERT_TRUE(column.count(name)) << name;
  // The common range of each map over both documents.
  double low[2] = {1e300, 1e300}, high[2] = {-1e300, -1e300};
  for (int doc = 0; doc < 2; ++doc)
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          low[k] = std::min(low[k], mapValue(doc, k, x, y)), high[k] = std::max(high[k], mapValue(doc, k, x, y));
  std::vector<RowCase> cases;
  for (int doc = 0; doc < 2; ++doc)
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k) cases.push_back({doc, k, r});
  const std::vector<double> ref = reference(cases, low, high, 64);
  ASSERT_EQ(ref.size(), 5 * cases.size());
  const char* names[] = {"FO_mean", "FO_variance", "FO_skewness", "GLCM_contrast", "GLCM_inverse_difference_moment"};
  for (size_t row = 1; row <= cases.size(); ++row) {
    SCOPED_TRACE(row);
    const RowCase& c = cases[row - 1];
    const auto& cells = rows[row];
    ASSERT_EQ(cells.size(), header.size());
    EXPECT_EQ(cells[0], c.doc == 0 ? "a.twk" : "b.twk");
    EXPECT_EQ(cells[1], c.r == 0 ? "tumour" : "muscle");
    EXPECT_EQ(cells[2], "map" + std::to_string(c.k));
    int count = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) count += inRoi(c.r, x, y);
    EXPECT_EQ(cells[3], std::to_string(count));
    for (int f = 0; f < 5; ++f) {
      const double expected = ref[(row - 1) * 5 + size_t(f)];
      EXPECT_NEAR(std::stod(cells[column[names[f]]]), expected, 1e-9 * std::max(1.0, std::fabs(expected))) << names[f];
    }
  }
}

// Seven common maps: the question, and six rows kept on Yes; No stops. A repeated map name stops
// the enumeration naming file and map; nothing stays open.
TEST(MapFeatureBatch, CapacityQuestionAndRepeatedNames) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const fs::path folder = freshFolder("features_seven");
  writeDocument(docs, folder / "a.twk", 0, 7);
  writeDocument(docs, folder / "b.twk", 1, 7);
  ui.answerMessage(IDYES);
  CString table;
  ASSERT_TRUE(twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(folder), &table)) << lastMessage(ui);
  EXPECT_EQ(ui.messages.at(0), L"Number of common parameters exceeds current capacity (6). Proceed?");
  EXPECT_EQ(parseTable(table).size(), 1u + 2 * 2 * 6);
  ui.clear();
  ui.answerMessage(IDNO);
  EXPECT_FALSE(twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(folder), &table));
  EXPECT_FALSE(ui.pendingAnswers());

  const fs::path repeated = freshFolder("features_repeated");
  writeDocument(docs, repeated / "a.twk", 0, 2);
  writeDocument(docs, repeated / "b.twk", 1, 2, {L"/data/Ktrans.nii", L"/other/Ktrans.nii"});
  ui.clear();
  EXPECT_FALSE(twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(repeated), &table));
  EXPECT_EQ(lastMessage(ui), "CDlgParmMapBatchFeatureAnalysis::EnumerateMaps : Repeating parametric map names are not "
                             "allowed \nfile : " + (repeated / "b.twk").string() + "\nparameter : Ktrans");
  EXPECT_EQ(Documents::openCount(), 0);

  const fs::path none = freshFolder("features_none");
  ui.clear();
  EXPECT_FALSE(twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(none), &table));
  EXPECT_EQ(lastMessage(ui), "CDlgParmMapBatchFeatureAnalysis::ExtractCommonRealOrIntMaps : No TWK files are found");
}

// Entries stand 1073 bytes apart, so a name can start at any address; near the end of a page the
// C library's wide-string routines misread such a name ("map3" as "map", and the batch failed with
// "Parametric map is not found : map" whenever the heap put an entry there). Each entry here has its
// name in the last bytes of a page.
TEST(MapFeatureBatch, EntryNamesAtAnyAddressAreReadWhole) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::unique_ptr<CVol> map(makeVolume(FRM_REAL, 64, DIM3D{kW, kH, 1, 1},
                                             [](int x, int y, int, int) { return mapValue(0, 3, x, y); }, L"/data/map3.nii"));
  const std::unique_ptr<CVol> roi(makeVolume(FRM_ROI, 0, DIM3D{kW, kH, 1, 1},
                                             [](int x, int y, int, int) { return inRoi(0, x, y); }, kRoiNames[0]));
  VA_PMAPENTRY model;
  ASSERT_TRUE(VA_GetMapEntry(map.get(), &model));
  constexpr size_t kPage = 4096;
  const std::unique_ptr<char, decltype(&std::free)> pages(static_cast<char*>(std::aligned_alloc(kPage, 3 * kPage)), &std::free);
  ASSERT_TRUE(pages);
  VA_PMAPENTRY* aligned = new (pages.get() + 2 * kPage) VA_PMAPENTRY(model);
  for (size_t offset = kPage - 15; offset < kPage; ++offset) {
    if (offset % sizeof(wchar_t) == 0) continue;
    SCOPED_TRACE(offset);
    VA_PMAPENTRY* entry = new (pages.get() + offset) VA_PMAPENTRY(model);
    EXPECT_EQ(VA_MapEntryName(*entry), L"map3");
    VA_SetMapEntryName(entry, L"map3");
    EXPECT_TRUE(VA_GetMapEntry(map.get(), entry));
    EXPECT_EQ(VA_MapEntryName(*entry), L"map3");

    const VA_PMAPENTRY* lists[] = {entry, aligned};
    const int counts[] = {1, 1};
    int common = 0;
    twk::PfHolder<VA_PMAPENTRY> found(VA_FindCommonRealOrIntMapEntries(lists, counts, 2, &common));
    ASSERT_EQ(common, 1);
    EXPECT_EQ(VA_MapEntryName(found.get()[0]), L"map3");

    CVol* maps[] = {map.get()};
    CVol* rois[] = {roi.get()};
    const VA_PARM_RADIOM2D record;
    CString table;
    EXPECT_TRUE(VA_VolEntityProcessFeatures(L"/data/a.twk", &record, true, entry, 1, maps, 1, rois, 1, &table, true))
        << lastMessage(ui);
    const auto rows = parseTable(table);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].at(2), "map3");
  }
  EXPECT_TRUE(ui.messages.empty()) << lastMessage(ui);
}

// The integer anatomy counts as a map when integer maps are allowed; unticking every row gives a
// header-only table; the row buttons complete the width and count from each other.
TEST(MapFeatureBatch, IntegerMapsUntickedRowsAndRowButtons) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const fs::path folder = freshFolder("features_rows");
  writeDocument(docs, folder / "a.twk", 0, 1);
  writeDocument(docs, folder / "b.twk", 1, 1);
  twk::batch::CDlgParmMapBatchFeatureAnalysis all(wide(folder), false, true);
  ASSERT_TRUE(all.ExtractCommonRealOrIntMaps()) << lastMessage(ui);
  ASSERT_EQ(all.Rows(), 2);
  EXPECT_STREQ(all.Entry(0).name, L"anatomy");

  twk::batch::CDlgParmMapBatchFeatureAnalysis dlg(wide(folder), true, true);
  ASSERT_TRUE(dlg.ExtractCommonRealOrIntMaps());
  ASSERT_EQ(dlg.Rows(), 1);
  VA_PMAPENTRY& e = dlg.Entry(0);
  const double span = e.rangeHigh - e.rangeLow;
  ui.answerValues({10});
  ASSERT_TRUE(dlg.OnNumberOfBins(0));
  EXPECT_EQ(e.bins, 10u);
  EXPECT_NEAR(e.binWidth, span / 10, 1e-12 * span);
  ui.answerValues({span / 4});
  ASSERT_TRUE(dlg.OnBinWidth(0));
  EXPECT_EQ(e.bins, 4u);
  ui.answerValuesText({L"0", L"2"});
  ASSERT_TRUE(dlg.OnRange(0));
  EXPECT_EQ(e.rangeLow, 0.0);
  EXPECT_EQ(e.rangeHigh, 2.0);
  EXPECT_EQ(twk::batch::CDlgParmMapBatchFeatureAnalysis::RangeText(e), L"[0.000000e+00 , 2.000000e+00]");
  ui.cancelValues();
  EXPECT_FALSE(dlg.OnBinWidth(0));
  EXPECT_EQ(e.rangeHigh, 2.0);

  dlg.Process(0) = 0;
  CString table;
  ASSERT_TRUE(dlg.OnProcess(&table)) << lastMessage(ui);
  EXPECT_EQ(table, L"File\tROI\tMap\tVoxels\n");
  EXPECT_EQ(Documents::openCount(), 0);
}

}  // namespace

namespace {

// Not a test: the program test (batch_program_test.sh) runs it to write the folder of two
// documents into $TWK_BATCH_FIXTURES/features and the table the batch makes of it into
// $TWK_BATCH_FIXTURES/features_table.txt (UTF-8).
TEST(MapFeatureBatch, DISABLED_WriteProgramFixture) {
  const char* out = std::getenv("TWK_BATCH_FIXTURES");
  ASSERT_NE(out, nullptr);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const fs::path folder = fs::path(out) / "features";
  fs::create_directories(folder);
  writeDocument(docs, folder / "a.twk", 0, 2);
  writeDocument(docs, folder / "b.twk", 1, 2);
  CString table;
  ASSERT_TRUE(twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(folder), &table)) << lastMessage(ui);
  FILE* f = std::fopen((fs::path(out) / "features_table.txt").string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string text = table.toUtf8();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

namespace {

// Esc while the folder's maps are surveyed ends the command: no table is made from the documents
// that were looked at, nothing stays open.
TEST(MapFeatureBatch, EscInTheSurveyEndsWithoutATable) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const fs::path folder = freshFolder("features_esc");
  writeDocument(docs, folder / "a.twk", 0, 2);
  writeDocument(docs, folder / "b.twk", 1, 2);
  const VA_PARM_RADIOM2D saved = g_Radiom2DBatch;
  g_Radiom2DBatch = VA_PARM_RADIOM2D{};
  CString table;
  bool ok = true, pressed = false;
  {
    twk::testing::EscAfterReports esc(0);
    ok = twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(folder), &table);
    pressed = esc.Pressed();
  }
  g_Radiom2DBatch = saved;
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(table.IsEmpty()) << table.toUtf8();
  EXPECT_EQ(Documents::openCount(), 0);
}

}  // namespace
