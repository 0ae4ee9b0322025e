// The region heterogeneity batch on documents made here: the log's bytes, its rows against scipy
// and numpy, the ring layers against scipy's distance transform, the refusals, Esc, and the dialog.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "../../commands/tests/OperationsTestKit.h"
#include "ExternalTools.h"
#include "RecordDialog.h"
#include "ScriptedUi.h"
#include "TextureBatch.h"
#include "TextureOperations.h"
#include "TwkMem.h"
#include "filters/TextureMaps.h"
#include "paths/FilePaths.h"

using namespace twk::optest;
namespace fs = std::filesystem;

namespace {

const DIM3D kDims{40, 40, 30, 1};

CVol* noisyImage(const wchar_t* name, unsigned seed, double mean, double sd) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0, 1);
  CVol* vol = makeVolume(FRM_REAL, 64, kDims, [&](int x, int, int, int) { return mean + 0.5 * x + sd * n(rng); });
  vol->name = name;
  vol->spc = SPC{1, 1, 1};
  return vol;
}
// A sphere of radius 10 mm about the centre (1 mm voxels), or an empty ROI.
CVol* sphereRoi(const wchar_t* name, bool empty) {
  CVol* roi = makeVolume(FRM_ROI, 1, kDims, [&](int x, int y, int z, int) {
    return !empty && (x - 20) * (x - 20) + (y - 20) * (y - 20) + (z - 15) * (z - 15) <= 100 ? 1.0 : 0.0;
  });
  roi->name = name;
  roi->spc = SPC{1, 1, 1};
  return roi;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Raw dumps for the Python checks: doubles of an image, bytes 0/1 of an ROI, x fastest.
void dump(const CVol* vol, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const FRAME* f = vol->frame;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) {
        const double v = twk::voxelValue(f, x, y, z, 0);
        if (f->type == FRM_ROI) out.put(v != 0 ? 1 : 0);
        else out.write(reinterpret_cast<const char*>(&v), sizeof v);
      }
}

int countRows(const std::string& log) {
  int lines = 0;
  for (char c : log) lines += c == '\n';
  return lines - 12;  // eleven header lines and the column header
}

// Esc as the program's progress pump sees it: the given pump clears the work flag.
int g_pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  if (g_pumpsUntilEsc >= 0 && g_pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

class TextureBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    installed_ = std::make_unique<twk::ScopedUi>(ui);
    root = twk::testing::testFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    cases = root / "cases";
    fs::create_directories(cases);
    TW_TextrAnalysisBatchDefaults(&record);
    copy(record.sourceFolder, cases.string());
    copy(record.outputLog, (root / "heterogeneity.txt").string());
  }
  void TearDown() override { installed_.reset(); }
  static void copy(wchar_t (&to)[2048], const std::string& text) {
    std::wcsncpy(to, CString::fromUtf8(text).GetString(), 2047);
  }
  // A saved document of the layers under the cases folder; closed again.
  void saveCase(const char* name, std::vector<CVol*> vols) {
    std::vector<CDrawVol*> layers;
    for (CVol* v : vols) layers.push_back(twk::testkit::makeLayer(v));
    const CString path = CString::fromUtf8((cases / name).string());
    CDrawDoc* doc = docs.open(layers, path);
    ASSERT_TRUE(doc->Save(path, nullptr, false, false, false));
    docs.close(doc);
  }
  void twoCases() {
    saveCase("caseA.twk", {noisyImage(L"T1.nii", 1, 200, 20), noisyImage(L"T2w.nii", 2, 80, 5),
                           sphereRoi(L"R.roi", false), sphereRoi(L"E.roi", true)});
    saveCase("caseB.twk", {noisyImage(L"T1.nii", 3, 150, 30), noisyImage(L"T2w.nii", 4, 90, 8),
                           sphereRoi(L"R.roi", false), sphereRoi(L"E.roi", true)});
  }
  std::string log() { return readFile(root / "heterogeneity.txt"); }

  twk::ScriptedUi ui;
  Documents docs;
  TXTRBATCHPARMS record;
  fs::path root, cases;

 private:
  std::unique_ptr<twk::ScopedUi> installed_;
};

const char* kHeaderTail =
    "Texture radii (mm) = 0,2,3,4\n"
    "Outer layer width (mm) = 3\n"
    "Inner layer width (mm) = 2\n"
    "Num inner layers       = 2\n"
    "Hist num bins          = 100\n"
    "Hist range min         = full\n"
    "Hist range max         = full\n"
    "Exclude outside range  = 1\n"
    "Texture gradient       = 0\n"
    "Voxel Weight Type       = 0\n"
    "caseID\t modality\t ROI\t TxtrR[mm]\t vol[mm3]\tmean\t stdev\t skew\t kurt\t entr\n";

// Two documents of two images, a sphere ROI and an empty one: the header's bytes, four rows per
// image and ROI, the ring layers, and every row's statistics against scipy.stats and numpy.
TEST_F(TextureBatch, LogRowsAndRingsOnTwoDocuments) {
  twoCases();
  // No to the close question keeps the documents open (with their new layers) to look at.
  ui.answerMessage(IDNO).answerMessage(IDNO);
  const int before = Documents::openCount();
  ASSERT_TRUE(TW_TextureAnalysisBatchProcess(&record));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), CString(L"2 file(s) were processed successfully"));
  // Return keeps the case open: No is the close question's default, as everywhere it is asked.
  int asked = 0;
  for (size_t m = 0; m < ui.messages.size(); ++m)
    if (ui.messages[m] == CString(L"Some documents about to close are modified. Proceed?")) {
      ++asked;
      EXPECT_EQ(ui.messageTypes[m] & 0xF00u, unsigned(MB_DEFBUTTON2));
    }
  EXPECT_EQ(asked, 2);
  const std::string text = log();
  EXPECT_EQ(text.substr(0, text.find("Texture radii")), "Source folder = " + cases.string() + "\n");
  ASSERT_NE(text.find(kHeaderTail), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // 4 radii x 2 images x 6 ROI layers (R, E, R_or, E_or, R_ir1, R_co) per document.
  EXPECT_EQ(countRows(text), 2 * 4 * 2 * 6);
  EXPECT_NE(text.find("caseA\tT2w\tE\t3\t0\t-999\t-999\t-999\t-999\t-999\n"), std::string::npos);

  const std::vector<CDrawDoc*> opened = Documents::openedAfter(before);
  ASSERT_EQ(opened.size(), 2u);
  CDrawDoc* a = opened[0];
  CDrawSet* set = a->GetActiveSet();
  for (const wchar_t* name : {L"R_or", L"R_ir1", L"R_co", L"E_or"}) EXPECT_GE(set->FindVolumeLayer(name, true), 0) << name;
  EXPECT_LT(set->FindVolumeLayer(L"E_co", true), 0);
  // Every layer of the first document and, per row, the layer it measured.
  std::ofstream map(root / "layers.txt");
  for (int i = 0; i < set->NumLayers(); ++i) {
    CVol* vol = set->GetLayerVol(i);
    const std::string name = PR_GetFileTitleName(vol->name).toUtf8();
    dump(vol, root / (name + ".raw"));
    map << name << "\t" << (vol->frame->type == FRM_ROI ? "roi" : "image") << "\n";
  }
  map.close();
  for (const char* image : {"T1", "T2w"})
    for (double r : {2.0, 3.0, 4.0}) {
      VA_URALGRAD seen{0, 0, 0, 1.0, r, r};
      const CString expected = CString::fromUtf8(image) + L"_" + VA_GetUralGradName(&seen);
      EXPECT_GE(set->FindVolumeLayer(expected, true), 0) << expected.toUtf8();
      std::ofstream(root / "measured.txt", std::ios::app) << image << "\t" << r << "\t" << expected.toUtf8() << "\n";
    }
  std::string out;
  ASSERT_TRUE(twk::test::runPython(R"(
import numpy as np, os, sys
from scipy import stats, ndimage
os.chdir(')" + root.string() + R"(')
shape = (30, 40, 40)
kinds = dict(l.rstrip('\n').split('\t') for l in open('layers.txt'))
def load(name):
    if kinds[name] == 'roi': return np.fromfile(name + '.raw', np.uint8).reshape(shape) > 0
    return np.fromfile(name + '.raw').reshape(shape)
measured = {}
for l in open('measured.txt'):
    img, r, name = l.rstrip('\n').split('\t'); measured[(img, float(r))] = name
rows = [l.rstrip('\n').split('\t') for l in open('heterogeneity.txt').readlines()[12:]]
bad = 0; checked = 0
for row in rows:
    case, img, roi, r = row[0], row[1], row[2], float(row[3])
    if case != 'caseA': continue
    vals = [float(x) for x in row[4:]]
    mask = load(roi)
    data = load(img if r == 0 else measured[(img, r)])
    n = int(mask.sum())
    if abs(vals[0] - n) > 1e-9: bad += 1; print('volume', row)
    if n == 0:
        if vals[1:] != [-999.0] * 5: bad += 1; print('empty', row)
        continue
    v = data[mask]
    lo, hi = v.min(), v.max()
    h, _ = np.histogram(v, bins=100, range=(lo, hi))
    p = h[h > 0] / h.sum()
    ref = [v.mean(), v.std(), stats.skew(v), stats.kurtosis(v), -(p * np.log(p)).sum()]
    for got, want in zip(vals[1:], ref):
        if abs(got - want) > 1e-9 * max(1.0, abs(want)): bad += 1; print('stat', row, ref)
    checked += 1
# The rings: the outer ring's volume and the inner shells against the distance transform.
R = load('R'); orr = load('R_or'); ir1 = load('R_ir1'); co = load('R_co')
expect = 4 / 3 * np.pi * (13 ** 3 - 10 ** 3)
if abs(orr.sum() - expect) > 0.05 * expect: bad += 1; print('outer', orr.sum(), expect)
if (orr & R).any(): bad += 1; print('outer overlaps')
d = ndimage.distance_transform_edt(R, sampling=(1, 1, 1))
band1 = R & (d <= 2); core = R & (d > 2)
for got, want, name in ((ir1, band1, 'ir1'), (co, core, 'co')):
    wrong = got != want
    if (np.abs(d[wrong] - 2) > 1.0).any(): bad += 1; print('shell', name, wrong.sum())
if (ir1 | co).sum() != R.sum() or (ir1 & co).any(): bad += 1; print('shells do not split the ROI')
print('checked', checked)
sys.exit(1 if bad or checked != 4 * 2 * 4 else 0)
)",
                                   &out))
      << out;
}

// From the row, with the user's documents open (one modified): each case closes after its question
// (No keeps it open, with its new layers), the user's documents stay open whatever the answers
// (the close of every document once took them with the first case, asking nothing of the unmodified
// one, and closed it on No too).
TEST_F(TextureBatch, TheUsersDocumentsStayOpenFromTheRow) {
  twoCases();
  CDrawDoc* mine = docs.open({twk::testkit::makeLayer(noisyImage(L"mine.nii", 5, 100, 10))});
  CDrawDoc* changed = docs.open({twk::testkit::makeLayer(noisyImage(L"changed.nii", 6, 100, 10))});
  changed->SetModifiedFlag(true);
  const int before = Documents::openCount();
  const int row = rowId("Applications", "Region Heterogeneity Analysis Batch process");
  ASSERT_NE(row, 0);
  ui.answerValues({3, 2, 2, 100, 0, 100000, 0, 1, 0, 1},
                  {CString::fromUtf8(cases.string()), CString::fromUtf8((root / "heterogeneity.txt").string()), L"0,2"});
  ui.answerMessage(IDNO).answerMessage(IDYES);
  ASSERT_TRUE(TW_DispatchCommand(row, nullptr));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), CString(L"2 file(s) were processed successfully"));
  EXPECT_TRUE(TW_IsDocumentOpen(mine));
  EXPECT_TRUE(TW_IsDocumentOpen(changed));
  EXPECT_TRUE(changed->IsModified());
  const std::vector<CDrawDoc*> opened = Documents::openedAfter(before);
  ASSERT_EQ(opened.size(), 1u);  // caseA, kept by the No
  EXPECT_GE(opened[0]->GetActiveSet()->FindVolumeLayer(L"R_or", true), 0);
}

// Outer width 0 makes no "_or"; a set without an ROI is refused.
TEST_F(TextureBatch, RingsFollowTheWidths) {
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(noisyImage(L"T1.nii", 1, 200, 20)),
                             twk::testkit::makeLayer(sphereRoi(L"R.roi", false))});
  CDrawSet* set = doc->GetActiveSet();
  record.outerWidth = 0;
  record.innerLayers = 3;
  ASSERT_TRUE(GenerateRoiRings(&record, set));
  EXPECT_LT(set->FindVolumeLayer(L"R_or", true), 0);
  for (const wchar_t* name : {L"R_ir2", L"R_ir1", L"R_co"}) EXPECT_GE(set->FindVolumeLayer(name, true), 0) << name;
  EXPECT_EQ(set->NumLayers(), 5);

  CDrawDoc* plain = docs.open({twk::testkit::makeLayer(noisyImage(L"T1.nii", 1, 200, 20))});
  EXPECT_FALSE(GenerateRoiRings(&record, plain->GetActiveSet()));
  EXPECT_EQ(ui.lastMessage(), CString(L"GenerateRoiRings : ROI is not present or enabled"));
}

// A constant region: its stdev, skewness, kurtosis and entropy are 0 (never NaN); the volume is
// the voxel count times the three spacings.
TEST_F(TextureBatch, ConstantRegionRow) {
  CVol* flat = makeVolume(FRM_INT, 16, DIM3D{10, 10, 4, 1}, [](int, int, int, int) { return 7.0; }, L"/d/flat.nii");
  CVol* box = makeVolume(FRM_ROI, 1, DIM3D{10, 10, 4, 1},
                         [](int x, int y, int z, int) { return x < 2 && y < 2 && z < 2 ? 1.0 : 0.0; }, L"/d/box.roi");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(flat), twk::testkit::makeLayer(box)}, L"/d/case7.twk");
  FILE* out = std::tmpfile();
  ASSERT_TRUE(out);
  CVol* rois[] = {box};
  for (uint8_t full : {1, 0}) {
    record.fullRange = full;
    ASSERT_TRUE(TW_WriteRoiTextureStats(&record, out, doc, flat, rois, 1, flat, 0.0));
  }
  std::string text(size_t(std::ftell(out)), '\0');
  std::rewind(out);
  ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
  std::fclose(out);
  EXPECT_EQ(text, "case7\tflat\tbox\t0\t16\t7\t0\t0\t0\t0\n"
                  "case7\tflat\tbox\t0\t16\t7\t0\t0\t0\t0\n");
}

// Refusals before anything opens: radii that are negative or not numbers, an empty folder, an
// unwritable log. No log is left behind by the first three.
TEST_F(TextureBatch, RefusalsBeforeAnyDocumentOpens) {
  const struct {
    const wchar_t* radii;
    bool documents;
    const char* log;
    const wchar_t* message;
  } cases_[] = {
      {L"0,-2,3", true, "heterogeneity.txt", L"TW_TextureAnalysisBatchProcess : Texture radii should not be negative"},
      {L"0,2,x", true, "heterogeneity.txt", L"TW_TextureAnalysisBatchProcess : Texture radii should be a list of numbers"},
      {L"0,2", false, "heterogeneity.txt", L"TW_TextureAnalysisBatchProcess : No TWK files are found"},
      {L"0,2", true, "missing/heterogeneity.txt", L"TW_TextureAnalysisBatchProcess : Unable to create Output Log file"},
  };
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.log);
    ui.clear();
    fs::remove_all(cases);
    fs::create_directories(cases);
    if (c.documents) saveCase("caseA.twk", {noisyImage(L"T1.nii", 1, 200, 20), sphereRoi(L"R.roi", false)});
    fs::remove(root / "heterogeneity.txt");
    std::wcsncpy(record.radii, c.radii, 2047);
    copy(record.outputLog, (root / c.log).string());
    const int before = Documents::openCount();
    EXPECT_FALSE(TW_TextureAnalysisBatchProcess(&record));
    EXPECT_EQ(ui.lastMessage(), CString(c.message));
    EXPECT_EQ(Documents::openCount(), before);
    EXPECT_FALSE(fs::exists(root / "heterogeneity.txt"));
  }
}

// A radius whose ball is wider than the images (a value typed in millimetres far beyond them) is
// refused with its value before any map is made: the ball's offsets alone would fill the memory.
TEST_F(TextureBatch, ARadiusBeyondTheImagesIsRefused) {
  twoCases();
  std::wcsncpy(record.radii, L"0,1e12", 2047);
  ui.answerMessage(IDYES);  // closing the document given rings
  EXPECT_FALSE(TW_TextureAnalysisBatchProcess(&record));
  const bool refused = std::any_of(ui.messages.begin(), ui.messages.end(), [](const CString& m) {
    return m.Find(L"CalculateGradientMaps : Texture radius 1e+12 mm is larger than the volume T1.nii (") == 0;
  });
  EXPECT_TRUE(refused) << ui.lastMessage().toUtf8();
}

// A document without an ROI and Esc in the middle end the batch with the rows written so far in a
// closed log; nothing is saved.
TEST_F(TextureBatch, FailuresKeepTheRowsWrittenSoFar) {
  twoCases();
  saveCase("caseC.twk", {noisyImage(L"T1.nii", 5, 100, 10)});
  const auto stamp = fs::last_write_time(cases / "caseA.twk");
  ui.answerMessage(IDYES).answerMessage(IDYES);  // closing the two documents given rings
  EXPECT_FALSE(TW_TextureAnalysisBatchProcess(&record));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), CString(L"GenerateRoiRings : ROI is not present or enabled"));
  EXPECT_EQ(countRows(log()), 2 * 4 * 2 * 6);
  EXPECT_EQ(fs::last_write_time(cases / "caseA.twk"), stamp);

  // Esc while the first document is measured.
  fs::remove(cases / "caseC.twk");
  ui.clear();
  ui.answerMessage(IDYES).answerMessage(IDYES);  // the first run's log written over; closing
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  g_pumpsUntilEsc = 6;
  EXPECT_FALSE(TW_TextureAnalysisBatchProcess(&record));
  g_pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  const int rows = countRows(log());
  EXPECT_GE(rows, 0);
  EXPECT_LT(rows, 4 * 2 * 6);
  EXPECT_EQ(log().substr(log().size() - 1), "\n");
  EXPECT_EQ(Documents::openCount(), 0);

  // From the row, a radius wider than the volume (1e12 mm: voxels of 1 mm) is refused with its value
  // before any map of the first document is made (it once overflowed and ended the program); the case
  // closes as ever.
  ui.clear();
  const int row = rowId("Applications", "Region Heterogeneity Analysis Batch process");
  ASSERT_NE(row, 0);
  ui.answerValues({3, 2, 2, 100, 0, 100000, 0, 1, 0, 1},
                  {CString::fromUtf8(cases.string()), CString::fromUtf8((root / "heterogeneity.txt").string()), L"0,1e12"});
  ui.answerMessage(IDYES).answerMessage(IDYES);  // the earlier log written over; closing the case
  ASSERT_TRUE(TW_DispatchCommand(row, nullptr));
  EXPECT_FALSE(ui.pendingAnswers());
  bool said = false;
  for (const CString& m : ui.messages)
    said = said || m.Find(L"CalculateGradientMaps : Texture radius 1e+12 mm is larger than the volume ") == 0;
  EXPECT_TRUE(said) << ui.lastMessage().toUtf8();
  EXPECT_EQ(Documents::openCount(), 0);
}

// The dialog: defaults, refusals that keep it open, Cancel leaves the record byte for byte, and
// the values persist to the next run.
TEST_F(TextureBatch, DialogChecksAndKeepsItsValues) {
  TW_TextrAnalysisBatchDefaults(&g_TextrBatchParms);
  ui.cancelValues();
  EXPECT_FALSE(TW_DlgTextrAnalysisBatch());
  ASSERT_EQ(ui.prompts.size(), 1u);
  const std::vector<twk::PromptField>& shown = ui.prompts[0];
  ASSERT_EQ(shown.size(), 13u);
  EXPECT_EQ(shown[0].text, TW_Options().tempFolder);
  EXPECT_EQ(shown[2].text, CString(L"0,2,3,4"));
  const double defaults[] = {3.0, 2.0, 2, 100, 0.0, 100000.0, 0, 1, 0, 1};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(shown[3 + i].number, defaults[i]) << shown[3 + i].label.toUtf8();
  TXTRBATCHPARMS before;
  std::memcpy(&before, &g_TextrBatchParms, sizeof before);
  EXPECT_EQ(std::memcmp(&before, &g_TextrBatchParms, sizeof before), 0);

  // OK with refused values first: each is reported and asked again; the last set runs the batch
  // (on an empty folder here: "No TWK files are found") and the dialog ends with OK.
  const CString folder = CString::fromUtf8(cases.string()), logPath = CString::fromUtf8((root / "h.txt").string());
  const std::vector<CString> texts = {folder, logPath, L"0,2"};
  ui.clear();
  ui.answerValues({3, 2, 101, 100, 0, 100, 1, 1, 0, 0}, texts)        // 101 inner layers
      .answerValues({3, 2, -1, 100, 0, 100, 1, 1, 0, 0}, texts)       // a negative count
      .answerValues({3, 2, 2, 1, 0, 100, 1, 1, 0, 0}, texts)          // 1 bin
      .answerValues({3, 2, 2, 100, 500, 100, 1, 1, 0, 0}, texts)      // minimum above maximum
      .answerValues({3, 2, 2, 100, 100, 100, 1, 1, 0, 0}, texts)      // minimum = maximum
      .answerValues({4, 1, 2, 64, 10, 900, 2, 0, 1, 0}, texts);
  EXPECT_TRUE(TW_DlgTextrAnalysisBatch());
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.prompts.size(), 6u);
  EXPECT_EQ(ui.lastMessage(), CString(L"TW_TextureAnalysisBatchProcess : No TWK files are found"));
  EXPECT_EQ(g_TextrBatchParms.outerWidth, 4.0);
  EXPECT_EQ(g_TextrBatchParms.innerLayers, 2);
  EXPECT_EQ(g_TextrBatchParms.bins, 64);
  EXPECT_EQ(g_TextrBatchParms.rangeMax, 900.0);
  EXPECT_EQ(g_TextrBatchParms.voxelWeights, 2);
  EXPECT_EQ(g_TextrBatchParms.excludeOutside, 0);
  EXPECT_EQ(g_TextrBatchParms.textureGradient, 1);
  EXPECT_EQ(g_TextrBatchParms.fullRange, 0);
  EXPECT_EQ(CString(g_TextrBatchParms.outputLog), logPath);
  // The next run shows them.
  ui.clear();
  ui.cancelValues();
  TW_DlgTextrAnalysisBatch();
  EXPECT_EQ(ui.prompts.at(0)[1].text, logPath);
  EXPECT_EQ(ui.prompts.at(0)[8].number, 900.0);

  // A path longer than 2047 characters is refused, never cut.
  std::memcpy(&before, &g_TextrBatchParms, sizeof before);
  ui.clear();
  const CString longPath = folder + L"/" + CString(std::wstring(2100, L'a').c_str());
  ui.answerValues({3, 2, 2, 100, 0, 100, 0, 1, 0, 1}, {folder, longPath, L"0"}).cancelValues();
  EXPECT_FALSE(TW_DlgTextrAnalysisBatch());
  EXPECT_EQ(ui.messages.at(1), CString(L"CDlgTextrAnalysisBatch : Output log is longer than 2047 characters"));
  EXPECT_EQ(std::memcmp(&before, &g_TextrBatchParms, sizeof before), 0);
}

// The dialog's window offscreen: a range refusal and the minimum-above-maximum refusal keep it
// open, Cancel leaves the record byte for byte; the browse button fills the source folder and OK
// runs the batch from the window.
class TextureBatchWindow : public TextureBatch {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "texture_batch_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
    TW_InstallRecordDialog();
  }
  static void TearDownTestSuite() { TW_RemoveRecordDialog(); }
};

TEST_F(TextureBatchWindow, RefusalsCancelBrowseAndOk) {
  TW_TextrAnalysisBatchDefaults(&g_TextrBatchParms);
  TXTRBATCHPARMS before;
  std::memcpy(&before, &g_TextrBatchParms, sizeof before);
  {
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.set(L"Number of inner layers (without core)", L"101")
        .ok()
        .set(L"Number of inner layers (without core)", L"3")
        .check(L"Use full range", false)
        .set(L"Value range: minimum", L"500")
        .set(L"Value range: maximum", L"100")
        .ok()
        .cancel();
    EXPECT_FALSE(TW_DlgTextrAnalysisBatch());
    EXPECT_FALSE(script.pending());
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_NE(ui.messages[0].Find(L"Number of inner layers (without core)"), -1);
    EXPECT_EQ(ui.messages[1], CString(L"CDlgTextrAnalysisBatch : The range minimum should be below the maximum"));
    EXPECT_EQ(std::memcmp(&before, &g_TextrBatchParms, sizeof before), 0);
  }
  {
    ui.clear();
    const CString folder = CString::fromUtf8(cases.string());
    ui.answerFolder(folder);
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.press(L"Browse source folder").set(L"Output log", CString::fromUtf8((root / "w.txt").string())).ok();
    EXPECT_TRUE(TW_DlgTextrAnalysisBatch());
    EXPECT_EQ(CString(g_TextrBatchParms.sourceFolder), folder);
    EXPECT_EQ(ui.lastMessage(), CString(L"TW_TextureAnalysisBatchProcess : No TWK files are found"));
  }
}

}  // namespace
