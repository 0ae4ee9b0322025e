// The breast FGT batches over case documents made here from nibabel phantoms (breast_phantom.py):
// the phantom batch's log rows against the phantoms' FGT percentages, the FGT batch over every
// case with its log rows, computed masks and resumption, the threshold comparison against numpy's
// XOR counts and statistics, the dialog's paths, and the runners' refusals.
#include <gtest/gtest.h>
#include <QApplication>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BreastFgtBatch.h"
#include "BreastOperations.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "RecordDialog.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "Vol.h"
#include "filters/BiasField.h"
#include "paths/FilePaths.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "roi/Thresholds.h"
#include "volops/VolumeOperations.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;
namespace fs = std::filesystem;

namespace {

std::string script() { return std::string(TWK_SOURCE_DIR) + "/app/segmentation/breast/tests/breast_phantom.py"; }

std::string run(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) ADD_FAILURE() << out;
  return out;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, '\t');) out.push_back(f);
  return out;
}

void closeDoc(CDrawDoc* doc) {
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
}

// n phantom cases as documents in <folder>/source/sub (a subfolder, which the batches search):
// two layers (volume, breast ROI), or five (the volume four times, then the ROI).
std::map<std::string, double> makeCases(const std::string& folder, int n, bool five) {
  Documents docs;
  const std::string images = folder + "/images";
  fs::create_directories(images);
  fs::create_directories(folder + "/source/sub");
  run("/usr/bin/python3 " + script() + " cases " + images + " " + std::to_string(n));
  std::map<std::string, double> truth;
  std::ifstream in(images + "/reference.txt");
  std::string name;
  double value;
  while (in >> name >> value) truth[name] = value;
  for (int k = 0; k < n; ++k) {
    const std::string base = images + "/case_" + std::to_string(k);
    CDrawDoc* doc = TW_OpenImageDocument(CString::fromUtf8(base + ".nii"), false, false, 1);
    CDrawDoc* maskDoc = TW_OpenImageDocument(CString::fromUtf8(base + "_breast.nii"), false, false, 1);
    EXPECT_TRUE(doc && maskDoc);
    if (!doc || !maskDoc) continue;
    CDrawSet* set = doc->GetActiveSet();
    CVol* vol = set->GetLayerVol(0);
    for (int i = 0; five && i < 3; ++i) {
      FramePtr copy(VA_VolClone(vol->frame));
      EXPECT_TRUE(set->AddResultLayer(false, false, FmtStr(L"E%d", i + 1), vol, FrameHandOff(copy), -1, 0, -1));
    }
    FramePtr roi(VA_VolThreshold(maskDoc->GetActiveSet()->GetLayerVol(0)->frame, 0, 0.5, 1e9, false));
    EXPECT_TRUE(set->AddResultLayer(false, false, L"breast", vol, FrameHandOff(roi), -1, 0, -1));
    closeDoc(maskDoc);
    const std::string path = folder + "/source/sub/case_" + std::to_string(k) + ".twk";
    EXPECT_TRUE(doc->Save(CString::fromUtf8(path), nullptr, false, false, true));
    closeDoc(doc);
  }
  return truth;
}

VA_BREASTFGTBATCH recordFor(const std::string& folder, bool phantom) {
  VA_BREASTFGTBATCH r = VA_BreastFgtBatchDefaults(phantom);
  fs::create_directories(folder + "/out");
  VA_SetFgtPath(r.sourceFolder, CString::fromUtf8(folder + "/source"));
  VA_SetFgtPath(r.outputFolder, CString::fromUtf8(folder + "/out"));
  VA_SetFgtPath(r.outputLog, CString::fromUtf8(folder + "/out/log.txt"));
  return r;
}

}  // namespace

// The phantom batch: the exact header, one row per case with the FGT percentage within 5 points
// of the phantom's, and the mask documents with both masks.
TEST(BreastFgtBatch, PhantomBatchLogsFgtPercentages) {
  const std::string folder = twk::testing::testFolder("phantom_batch").string();
  const std::map<std::string, double> truth = makeCases(folder, 3, false);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VA_BREASTFGTBATCH record = recordFor(folder, true);
  ASSERT_TRUE(MR_BreastPhantomFgtBatch(&record, false));
  EXPECT_EQ(ui.lastMessage(), CString(L"Completed all tests normally. Number of tests: 3"));
  const std::vector<std::string> log = lines(folder + "/out/log.txt");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "case\tFGTvolume\tFATvolume\tTotalVolume\tFGTpercentage");
  for (size_t i = 1; i < log.size(); ++i) {
    const std::vector<std::string> f = fields(log[i]);
    ASSERT_EQ(f.size(), 5u) << log[i];
    SCOPED_TRACE(f[0]);
    EXPECT_NEAR(std::stod(f[4]), truth.at(f[0]), 5.0);
    EXPECT_NEAR(std::stod(f[1]) + std::stod(f[2]), std::stod(f[3]), 0.01);
  }
  Documents reopen;
  CDrawDoc* masks = TW_OpenImageDocument(CString::fromUtf8(folder + "/out/case_1_masks.twk"), false, false);
  ASSERT_NE(masks, nullptr);
  EXPECT_EQ(masks->GetActiveSet()->NumLayers(), 4);
}

// The FGT batch over every case (not a fixed range of the list): one row per case under the
// exact header, masks computed (not copies of the inputs), and a rerun that skips every case.
TEST(BreastFgtBatch, FgtBatchProcessesEveryCaseAndResumes) {
  const std::string folder = twk::testing::testFolder("fgt_batch").string();
  makeCases(folder, 3, true);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VA_BREASTFGTBATCH record = recordFor(folder, false);
  ASSERT_TRUE(MR_BreastFgtBatch(&record, false)) << ui.lastMessage().toUtf8();
  std::vector<std::string> log = lines(folder + "/out/log.txt");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "case\tVBR\tVFG E1mean E1std E2mean E2std PREmean PREstd GRoverLR");
  for (size_t i = 1; i < log.size(); ++i) {
    const std::vector<std::string> f = fields(log[i]);
    ASSERT_EQ(f.size(), 10u);
    EXPECT_GT(std::stod(f[1]), std::stod(f[2]));  // the breast holds more than its FGT
    EXPECT_GT(std::stod(f[2]), 0.0);
    EXPECT_LT(std::stod(f[7]), 250.0);  // the pre-contrast signal in the FGT is FGT's, not fat's
  }
  {
    Documents reopen;
    CDrawDoc* masks = TW_OpenImageDocument(CString::fromUtf8(folder + "/out/case_0_masks.twk"), false, false);
    ASSERT_NE(masks, nullptr);
    CDrawSet* set = masks->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 3);
    EXPECT_EQ(PR_GetFileTitleName(set->GetLayerVol(0)->name), CString(L"PRE non FS - BiCal"));
    EXPECT_EQ(PR_GetFileTitleName(set->GetLayerVol(1)->name), CString(L"FGT mask"));
    EXPECT_EQ(PR_GetFileTitleName(set->GetLayerVol(2)->name), CString(L"FAT mask"));
    int64_t fgt = 0, fat = 0;
    ASSERT_TRUE(VA_RoiNumVox(set->GetLayerVol(1)->frame, -1, -1, &fgt));
    ASSERT_TRUE(VA_RoiNumVox(set->GetLayerVol(2)->frame, -1, -1, &fat));
    EXPECT_GT(fgt, 0);
    EXPECT_GT(fat, fgt);
  }
  const auto written = fs::last_write_time(folder + "/out/case_0_masks.twk");
  ui.answerMessage(IDYES);  // the first run's log is written over; its mask documents stay
  ASSERT_TRUE(MR_BreastFgtBatch(&record, false));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_NE(std::find(ui.messages.begin(), ui.messages.end(),
                      CString::fromUtf8("1 file in the folder " + folder + "/out will be overwritten (log.txt). Proceed?")),
            ui.messages.end());
  log = lines(folder + "/out/log.txt");
  EXPECT_EQ(log.size(), 1u);  // every case skipped
  EXPECT_EQ(fs::last_write_time(folder + "/out/case_0_masks.twk"), written);
}

// A contrast layer of 32-bit integers holding the void in a third of its voxels (FGT voxels among
// them): the batch's contrast mean and SD are those of its defined voxels, 300 and 0, and the void
// is no value of them.
TEST(BreastFgtBatch, TheFgtMeansLeaveTheVoidOut) {
  const std::string folder = twk::testing::testFolder("fgt_batch_void").string();
  makeCases(folder, 1, true);
  const std::string path = folder + "/source/sub/case_0.twk";
  {
    Documents edit;
    CDrawDoc* doc = TW_OpenImageDocument(CString::fromUtf8(path), false, false);
    ASSERT_NE(doc, nullptr);
    CVol* e1 = doc->GetActiveSet()->GetLayerVol(1);
    const DIM3D d = e1->frame->dim;
    FramePtr ints(PR_FrameCreate(FRM_INT, 32, d, false));
    ASSERT_TRUE(ints);
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) twk::setVoxelValue(ints.get(), x, y, z, 0, (x + y + z) % 3 ? 300.0 : VOID_VALUE);
    PR_FrameDelete(&e1->frame);
    e1->frame = ints.release();
    ASSERT_TRUE(doc->Save(CString::fromUtf8(path), nullptr, false, false, true));
  }
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VA_BREASTFGTBATCH record = recordFor(folder, false);
  ASSERT_TRUE(MR_BreastFgtBatch(&record, false)) << ui.lastMessage().toUtf8();
  const std::vector<std::string> log = lines(folder + "/out/log.txt");
  ASSERT_EQ(log.size(), 2u);
  const std::vector<std::string> f = fields(log[1]);
  ASSERT_EQ(f.size(), 10u) << log[1];
  EXPECT_GT(std::stod(f[2]), 0.0);  // an FGT to measure
  EXPECT_EQ(f[3], "300.000");
  EXPECT_EQ(f[4], "0.000");
  EXPECT_LT(std::stod(f[5]), 250.0);  // the second contrast, a copy of the pre-contrast volume
}

// The runners: the dialog shows the record's last paths (empty at first), and a missing source
// folder, a missing output folder or an empty log name refuses the run before any case.
TEST(BreastFgtBatch, RunnersCheckTheDialogsFolders) {
  const std::string folder = twk::testing::testFolder("runner_checks").string();
  fs::create_directories(folder + "/source");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  g_BreastPhantomFgtBatch = VA_BreastFgtBatchDefaults(true);
  const CString source = CString::fromUtf8(folder + "/source"), missing = CString::fromUtf8(folder + "/none");
  const struct {
    CString source, output, log;
    const wchar_t* message;
  } cases[] = {
      {missing, source, source + L"/log.txt", L"TW_BreastPhantomFGTbatch : Source folder is missing"},
      {source, missing, source + L"/log.txt", L"TW_BreastPhantomFGTbatch : Output folder is missing"},
      {source, source, L"", L"TW_BreastPhantomFGTbatch : Invalid output log"},
  };
  CString shown[3] = {L"", L"", L""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ui.clear();
    ui.answerValues({1, 0, 2, 60}, {c.source, c.output, c.log});
    EXPECT_FALSE(TW_BreastPhantomFGTbatch());
    EXPECT_EQ(ui.lastMessage(), CString(c.message));
    ASSERT_EQ(ui.prompts.size(), 1u);
    int text = 0;
    for (const twk::PromptField& f : ui.prompts[0]) {
      if (f.kind == twk::PromptField::Kind::Text) {
        EXPECT_EQ(f.text, shown[text]);
        ++text;
      }
    }
    EXPECT_EQ(text, 3);
    shown[0] = c.source, shown[1] = c.output, shown[2] = c.log;
  }
}

// The dialog's window: each "&Browse" stands beside the path it sets, so the output folder's and the
// log's buttons (both in "Locations") are told apart and each fills its own field.
TEST(BreastFgtBatch, EachBrowseButtonStandsBesideItsPath) {
  static int argc = 1;
  static char name[] = "breast_batch_test";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InstallRecordDialog();
  VA_BREASTFGTBATCH record = VA_BreastFgtBatchDefaults(false);
  ui.answerFolder(L"/data/fgt/cases").answerFolder(L"/data/fgt/out").answerSaveFile(L"/data/fgt/out/run.txt");
  {
    twk::DialogScript script;
    twk::ScopedDialogScript scripted(script);
    script.press(L"Source folder > &Browse").press(L"Output folder > &Browse").press(L"Output log > &Browse").ok();
    ASSERT_TRUE(TW_DlgBreastFgtBatch(&record));
    EXPECT_FALSE(script.pending());
  }
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(VA_FgtPath(record.sourceFolder), L"/data/fgt/cases");
  EXPECT_EQ(VA_FgtPath(record.outputFolder), L"/data/fgt/out");
  EXPECT_EQ(VA_FgtPath(record.outputLog), L"/data/fgt/out/run.txt");
  TW_RemoveRecordDialog();
}

// The comparison: per case "case FGcount Otsu% Zigalga%" followed by an empty line, the
// percentages equal to numpy's XOR counts of the masks, a case whose table mask is empty reads
// "n/a" and stays out of the averages, which equal numpy's mean and sample standard deviation.
TEST(BreastFgtBatch, ThresholdComparisonMatchesNumpy) {
  const std::string folder = twk::testing::testFolder("compare").string();
  makeCases(folder, 3, true);
  std::ofstream(folder + "/source/CaseThrTable.txt") << "CASE_0\t230\ncase_1 200\ncase_2\t-5\n";
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  g_BreastFgtBatch = recordFor(folder, false);
  ASSERT_TRUE(CompareZigalgaOtsuToTable()) << ui.lastMessage().toUtf8();
  const std::vector<std::string> log = lines(folder + "/out/log.txt");
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "case\tFGcount\tOtsuDiffPercent\tZalgDiffPercent");

  // numpy's reference: the same corrected volume and thresholds, masks and XOR counts in numpy.
  std::ostringstream py;
  py << "import numpy as np\n";
  const double table[3] = {230, 200, -5};
  for (int k = 0; k < 3; ++k) {
    Documents reopen;
    CDrawDoc* doc = TW_OpenImageDocument(
        CString::fromUtf8(folder + "/source/sub/case_" + std::to_string(k) + ".twk"), false, false);
    ASSERT_NE(doc, nullptr);
    CVol* vol = doc->GetActiveSet()->GetLayerVol(0);
    FramePtr roi(VA_VolClone(doc->GetActiveSet()->GetLayerVol(4)->frame));
    ASSERT_TRUE(VA_FillSliceContours(roi.get(), false));
    FramePtr c(VA_N3padded(vol->frame, nullptr, vol->Spc(), 0, &g_BreastFgtBatch.n3, false));
    ASSERT_TRUE(c && VA_VolCleanMask(c.get(), 0, roi.get(), false, 1e60, false));
    double* zig = VA_VolSegHist(c.get(), roi.get(), 0, VA_HISTSEG_VALLEY, 2, nullptr, 1e60, 256, false);
    twk::PfHolder<double> otsu(VA_VolSegHist(c.get(), roi.get(), 0, VA_HISTSEG_OTSU, 2, nullptr, 1e60, 256, false));
    ASSERT_TRUE(zig && otsu);
    const std::string raw = folder + "/c" + std::to_string(k) + ".raw";
    {
      std::ofstream out(raw, std::ios::binary);
      for (int z = 0; z < c->dim.d; ++z)
        for (int y = 0; y < c->dim.h; ++y)
          for (int x = 0; x < c->dim.w; ++x) {
            const double v = twk::voxelValue(c.get(), x, y, z, 0);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
          }
    }
    py.precision(17);
    py << "c = np.fromfile('" << raw << "', dtype='<f8')\n"
       << "zig = (c >= 0) & (c <= " << zig[1] << ")\notsu = (c >= 0) & (c <= " << otsu[1] << ")\n"
       << "tab = (c >= -1e-100) & (c <= " << table[k] << ")\nfg = int(tab.sum())\n"
       << "pct = lambda m: 'n/a' if fg == 0 else str(int(np.floor(np.logical_xor(m, tab).sum() * 100.0 / fg + 0.5)))\n"
       << "print('case_" << k << "\\t%d\\t%s\\t%s' % (fg, pct(otsu), pct(zig)))\n";
    pf_free(&zig);
  }
  const std::string pyPath = folder + "/reference.py";
  std::ofstream(pyPath) << py.str();
  std::istringstream expected(run("/usr/bin/python3 " + pyPath));
  std::vector<double> otsuPct, zigPct;
  for (int k = 0; k < 3; ++k) {
    std::string row;
    std::getline(expected, row);
    EXPECT_EQ(log[size_t(1 + 2 * k)], row);
    EXPECT_EQ(log[size_t(2 + 2 * k)], "");
    const std::vector<std::string> f = fields(row);
    if (f.size() == 4 && f[2] != "n/a") otsuPct.push_back(std::stod(f[2])), zigPct.push_back(std::stod(f[3]));
  }
  EXPECT_EQ(fields(log[5])[2], "n/a");
  ASSERT_EQ(otsuPct.size(), 2u);
  std::ostringstream stats;
  stats << "import numpy as np\n"
        << "o = np.array([" << otsuPct[0] << "," << otsuPct[1] << "]); z = np.array([" << zigPct[0] << ","
        << zigPct[1] << "])\n"
        << "print('OtsuAvg = %.10g\\nOtsu Stdev = %.10g' % (o.mean(), o.std(ddof=1)))\n"
        << "print('ZigAvg = %.10g\\nZig Stdev = %.10g' % (z.mean(), z.std(ddof=1)))\n";
  std::ofstream(folder + "/stats.py") << stats.str();
  const std::string boxes = run("/usr/bin/python3 " + folder + "/stats.py");
  ASSERT_GE(ui.messages.size(), 2u);
  EXPECT_EQ((ui.messages[ui.messages.size() - 2] + L"\n" + ui.messages.back() + L"\n").toUtf8(), boxes);

  // A case missing from the table ends the batch.
  std::ofstream(folder + "/source/CaseThrTable.txt") << "case_0 230\n";
  ui.clear();
  ui.answerMessage(IDYES);  // the first run's log is written over
  EXPECT_FALSE(CompareZigalgaOtsuToTable());
  EXPECT_EQ(ui.lastMessage(), CString(L"Failed to process case 1"));
}
