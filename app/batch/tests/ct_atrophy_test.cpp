// The CT brain atrophy batch on pydicom-written head CT series (brain_study_phantoms.py ct): the
// log's header and lines against the phantom's truth and the DICOM tags, the study filters, the
// mask documents, the anisotropic refusal, the summary, and the list files' whole lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "CtBrainAtrophy.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "Vol.h"

namespace fs = std::filesystem;
using twk::optest::Documents;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::stringstream s(text);
  while (std::getline(s, item, sep)) out.push_back(item);
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

// The truth of one series from reference.json, read by python.
struct Truth {
  double iccMl = 0, csfMl = 0;
  std::string birth, sex;
  int series = 0, slices = 0;
};
std::map<std::string, Truth> truths(const fs::path& root) {
  const std::string text = run("/usr/bin/python3 -c \"import json;r=json.load(open('" +
                               (root / "reference.json").string() +
                               "'));[print(k,v['icc_ml'],v['csf_ml'],v['birth'],v['sex'],v['series'],v['slices']) "
                               "for k,v in r.items()]\"");
  std::map<std::string, Truth> out;
  std::istringstream in(text);
  std::string key;
  Truth t;
  while (in >> key >> t.iccMl >> t.csfMl >> t.birth >> t.sex >> t.series >> t.slices) out[key] = t;
  return out;
}

const fs::path& phantoms() {
  static const fs::path root = [] {
    const fs::path r = twk::testing::testFolder("ct_atrophy_phantoms");
    run("/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) + "/app/batch/tests/brain_study_phantoms.py ct " +
        r.string());
    return r;
  }();
  return root;
}

// The dialog's numbers in field order: several studies, months, slice filter, minimum, maximum, 3D,
// ICC low and high, peel, grow, 2D peel, CSF threshold, output masks.
std::vector<double> dialogNumbers(bool several, bool masks) {
  return {several ? 1.0 : 0.0, 12, 1, 20, 360, 1, 500, 1150, 6, 7, 0.5, 1040, masks ? 1.0 : 0.0};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* kHeader =
    "PatientID\tBirthdate\tgender\tCT_Date\tSeriesN\tdz_mm\tcomment\tNslices\tKernel\tICC_ml\tICC_Hu\tCSF_ml\tCSF_"
    "Hu\tbrain_ml\tbrain_Hu\n";

}  // namespace

TEST(CtAtrophyList, WholeLinesWithoutTheirLineEnds) {
  const fs::path dir = twk::testing::testFolder("ct_atrophy_lists");
  const std::string longPath = "/" + std::string(299, 'p');
  std::ofstream(dir / "a.txt", std::ios::binary) << "/x/one.dcm\r\n\n/x/two.dcm\n" << longPath;
  std::vector<CString> paths;
  ASSERT_TRUE(CT_ReadStudyList(wide(dir / "a.txt"), &paths));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], L"/x/one.dcm");
  EXPECT_EQ(paths[1], L"/x/two.dcm");
  EXPECT_EQ(paths[2].toUtf8(), longPath);  // 300 characters, no final line feed
  EXPECT_FALSE(CT_ReadStudyList(wide(dir / "missing.txt"), &paths));
}

TEST(CtAtrophyBatch, LogLinesMatchThePhantomsAndTheirTags) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path& root = phantoms();
  const auto truth = truths(root);
  ASSERT_EQ(truth.size(), 6u);
  const fs::path masks = twk::testing::testFolder("ct_atrophy_masks");
  const fs::path log = masks / "OutLog.txt";
  twk::testing::PresetSnapshot presets;
  presets.keep(g_CtAtrophyParms);
  // Several studies 12 months apart and 20 to 360 slices: P1's and P2's 40-slice studies.
  ui.answerValues(dialogNumbers(true, true), {wide(root / "dicom"), wide(masks), wide(log)});
  EXPECT_TRUE(TW_DlgOstrel());
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.lastMessage().toUtf8().rfind("Status: OK\n4 Volumes are processed.\nTime elapsed ", 0), 0u)
      << ui.lastMessage().toUtf8();
  EXPECT_FALSE(fs::exists(fs::path(TW_Options().tempFolder.toUtf8()) / "TempFileRef"));
  const std::string text = readFile(log);
  ASSERT_EQ(text.rfind(kHeader, 0), 0u) << text;
  const auto lines = split(text.substr(std::string(kHeader).size()), '\n');
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    const auto f = split(line, '\t');
    ASSERT_EQ(f.size(), 15u) << line;
    const std::string key = f[0] + "_" + f[3];
    seen.push_back(key);
    SCOPED_TRACE(key);
    ASSERT_TRUE(truth.count(key));
    const Truth& t = truth.at(key);
    EXPECT_EQ(f[1], t.birth);
    EXPECT_EQ(f[2], t.sex);
    EXPECT_EQ(std::stoi(f[4]), t.series);
    EXPECT_NEAR(std::stod(f[5]), 3.0, 1e-6);
    EXPECT_EQ(f[6], "comment");
    EXPECT_EQ(std::stoi(f[7]), t.slices);
    EXPECT_EQ(f[8], "undef");
    EXPECT_NEAR(std::stod(f[9]), t.iccMl, 0.05 * t.iccMl);
    EXPECT_NEAR(std::stod(f[11]), t.csfMl, 0.05 * t.csfMl);
    EXPECT_NEAR(std::stod(f[12]), 8, 3);
    EXPECT_NEAR(std::stod(f[14]), 40, 3);
    EXPECT_NEAR(std::stod(f[13]), std::stod(f[9]) - std::stod(f[11]), 0.01);
    // The mask document reopens with its two masks.
    CString name;
    const std::string prefix = f[0] + "_" + f[3] + "_" + f[4];
    bool found = false;
    for (const auto& entry : fs::directory_iterator(masks))
      if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.path().extension() == ".twk") {
        found = true;
        std::unique_ptr<CDrawDoc> doc(TW_LoadDocumentNoView(wide(entry.path()), false));
        ASSERT_NE(doc, nullptr);
        CDrawSet* set = doc->GetActiveSet();
        ASSERT_EQ(set->NumLayers(), 3);
        EXPECT_EQ(set->GetLayerVol(1)->name, L"Icc");
        EXPECT_EQ(set->GetLayerVol(2)->name, L"Csf");
      }
    EXPECT_TRUE(found);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"P1_20230110", "P1_20240312", "P2_20220502", "P2_20230704"}));
  // dcmdump agrees on the tags of one series.
  const std::string dump = run("dcmdump +P 0010,0020 +P 0008,0020 +P 0020,0011 " +
                               (root / "dicom" / "P1_20240312" / "MR_001.dcm").string());
  EXPECT_NE(dump.find("[P1]"), std::string::npos);
  EXPECT_NE(dump.find("[20240312]"), std::string::npos);
  EXPECT_NE(dump.find("3"), std::string::npos);

  // Without the several-studies filter P3 joins; an empty log path runs without a log.
  fs::remove(log);
  ui.clear();
  ui.answerValues(dialogNumbers(false, false), {wide(root / "dicom"), wide(masks), L""});
  EXPECT_TRUE(TW_DlgOstrel());
  EXPECT_EQ(ui.lastMessage().toUtf8().rfind("Status: OK\n5 Volumes are processed.", 0), 0u)
      << ui.lastMessage().toUtf8();
  EXPECT_FALSE(fs::exists(log));
}

TEST(CtAtrophyBatch, AnisotropicStudyStopsTheBatch) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path& root = phantoms();
  const fs::path out = twk::testing::testFolder("ct_atrophy_aniso");
  twk::testing::PresetSnapshot presets;
  presets.keep(g_CtAtrophyParms);
  ui.answerValues(dialogNumbers(false, true), {wide(root / "aniso"), wide(out), wide(out / "log.txt")});
  EXPECT_FALSE(TW_DlgOstrel());
  bool refused = false;
  for (const auto& m : ui.messages) refused |= m == L"SegmentAtrophyMasks : Equal (Vx,Vy) slice resolution is expected";
  EXPECT_TRUE(refused);
  EXPECT_EQ(ui.lastMessage().toUtf8().rfind("Status: Failed\n1 Volumes are processed.", 0), 0u)
      << ui.lastMessage().toUtf8();
  EXPECT_EQ(readFile(out / "log.txt"), kHeader);
}

// A document the user keeps stops the command before its dialog; a log that cannot be created
// stops the batch before any study, and the summary still counts the list files.
TEST(CtAtrophyBatch, KeptDocumentAndUnwritableLogStopAtOnce) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path& root = phantoms();
  const fs::path out = twk::testing::testFolder("ct_atrophy_stops");
  twk::testing::PresetSnapshot presets;
  presets.keep(g_CtAtrophyParms);
  CDrawDoc* kept = docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 8, 8, 4, 1))});
  kept->SetModifiedFlag(true);
  ui.answerMessage(IDNO);
  EXPECT_FALSE(TW_DlgOstrel());
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.messages.size(), 1u);  // the question only: no dialog, no summary
  docs.close(kept);
  fs::create_directories(out / "log.txt");  // a folder where the log should go
  ui.clear();
  ui.answerValues(dialogNumbers(false, false), {wide(root / "dicom"), wide(out), wide(out / "log.txt")});
  EXPECT_FALSE(TW_DlgOstrel());
  bool refused = false;
  for (const auto& m : ui.messages) refused |= m == L"CT_BrainAtrophyBatch : Unable to create Output Log file";
  EXPECT_TRUE(refused);
  EXPECT_EQ(ui.lastMessage().toUtf8().rfind("Status: Failed\n5 Volumes are processed.", 0), 0u)
      << ui.lastMessage().toUtf8();
}

// The batch from its menu row with a log file of the user's where its log goes, its mask folder
// holding an earlier run's mask document, and a folder of the user's named as its list folder in the
// work folder: the log is written over only after the question that names it (No is its default and
// leaves everything as it was), the earlier mask document stays beside the new one, and the user's
// folder stays whole.
TEST(CtAtrophyBatch, RunAgainKeepsTheUsersLogMasksAndFolderUnlessAsked) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path source = phantoms() / "dicom" / "P1_20240312";
  const fs::path masks = twk::testing::testFolder("ct_atrophy_again");
  const fs::path log = masks / "OutLog.txt";
  const fs::path users = fs::path(TW_Options().tempFolder.toUtf8()) / "TempFileRef";
  fs::create_directories(users);
  std::ofstream(users / "mine.txt") << "the user's";
  std::ofstream(log) << "the user's log";
  twk::testing::PresetSnapshot presets;
  presets.keep(g_CtAtrophyParms);
  const int id = twk::optest::rowId("Toolbar, accelerator and main-frame menu entries", "CT Brain Atrophy Batch Analysis");
  ASSERT_NE(id, 0);
  auto maskDocuments = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(masks))
      if (e.path().extension() == ".twk") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string question = "1 file in the folder " + masks.string() + " will be overwritten (OutLog.txt). Proceed?";
  for (const int answer : {IDNO, IDYES, IDYES}) {
    ui.clear();
    ui.answerValues(dialogNumbers(false, true), {wide(source), wide(masks), wide(log)}).answerMessage(answer);
    TW_DispatchCommand(id, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    const auto at = std::find(ui.messages.begin(), ui.messages.end(), CString::fromUtf8(question));
    ASSERT_NE(at, ui.messages.end()) << ui.lastMessage().toUtf8();
    EXPECT_TRUE(ui.messageTypes[size_t(at - ui.messages.begin())] & MB_DEFBUTTON2);
    if (answer == IDNO) {
      EXPECT_EQ(readFile(log), "the user's log");
      EXPECT_TRUE(maskDocuments().empty());
    }
  }
  EXPECT_EQ(readFile(log).rfind(kHeader, 0), 0u);
  const std::vector<std::string> written = maskDocuments();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], written[0].substr(0, written[0].size() - 4) + "_2.twk");
  EXPECT_EQ(readFile(users / "mine.txt"), "the user's");
  fs::remove_all(users);
}

// A cancelled dialog keeps the record as the user had it, the folders the first run offers (in the
// work folder) too; OK makes what the dialog showed the record.
TEST(CtAtrophyDefaults, ACancelledDialogKeepsTheRecord) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  twk::testing::PresetSnapshot presets;
  presets.keep(g_CtAtrophyParms);
  TW_InitCtAtrophyDefaults(&g_CtAtrophyParms);
  CT_ATROPHYPARMS before;
  std::memcpy(static_cast<void*>(&before), static_cast<const void*>(&g_CtAtrophyParms), sizeof before);
  ui.cancelValues();
  EXPECT_FALSE(TW_DlgOstrel());
  EXPECT_EQ(std::memcmp(&before, &g_CtAtrophyParms, sizeof before), 0);
  // The dialog was offered the work folder for the masks.
  ASSERT_FALSE(ui.prompts.empty());
  bool offered = false;
  for (const auto& field : ui.prompts.back()) offered |= field.text == TW_Options().tempFolder;
  EXPECT_TRUE(offered);
}

TEST(CtAtrophyDefaults, RecordStartsWithTheDialogsDefaults) {
  CT_ATROPHYPARMS r;
  TW_InitCtAtrophyDefaults(&r);
  EXPECT_EQ(r.sourceFolder[0], L'\0');
  EXPECT_EQ(r.severalStudies, 0);
  EXPECT_EQ(r.separationMonths, 12u);
  EXPECT_EQ(r.sliceFilter, 1);
  EXPECT_EQ(r.minSlices, 20u);
  EXPECT_EQ(r.maxSlices, 360u);
  EXPECT_EQ(r.mode3D, 1);
  EXPECT_EQ(r.iccLow, 500u);
  EXPECT_EQ(r.iccHigh, 1150u);
  EXPECT_DOUBLE_EQ(r.iccPeel, 6.0);
  EXPECT_DOUBLE_EQ(r.iccGrow, 7.0);
  EXPECT_DOUBLE_EQ(r.icc2DPeel, 0.5);
  EXPECT_EQ(r.csfThreshold, 1040u);
  EXPECT_EQ(r.outputMasks, 1);
}

// The offscreen run that the program test compares the program's log with: the batch over
// $TWK_CT_FIXTURES/ct/dicom (phantoms the program test wrote) with the dialog's defaults, its log and
// masks under $TWK_CT_FIXTURES/offscreen.
TEST(CtAtrophyBatch, DISABLED_WriteProgramFixture) {
  const char* out = std::getenv("TWK_CT_FIXTURES");
  ASSERT_NE(out, nullptr);
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path root(out);
  const fs::path masks = root / "offscreen";
  fs::create_directories(masks);
  ui.answerValues(dialogNumbers(false, true), {wide(root / "ct" / "dicom"), wide(masks), wide(root / "offscreen_log.txt")});
  ASSERT_TRUE(TW_DlgOstrel()) << ui.lastMessage().toUtf8();
  EXPECT_EQ(ui.lastMessage().toUtf8().rfind("Status: OK\n5 Volumes are processed.", 0), 0u)
      << ui.lastMessage().toUtf8();
}

namespace {

// The summary's memory lines: memory freed during the run shows no leak (not about 4 billion
// bytes), and counts beyond 4 GiB are printed whole.
TEST(CtAtrophySummary, MemoryLinesAreNeitherWrappedNorCut) {
  struct Case {
    int64_t growth;
    uint64_t peak, largest;
    const char* expected;
  };
  const Case cases[] = {
      {-4096, 1000, 500, "Memory leak = 0 bytes\nMemory peak usage = 1000\nMemory max block = 500"},
      {0, 0, 0, "Memory leak = 0 bytes\nMemory peak usage = 0\nMemory max block = 0"},
      {12, 6000000000ULL, 4294967296ULL,
       "Memory leak = 12 bytes\nMemory peak usage = 6000000000\nMemory max block = 4294967296"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.growth);
    EXPECT_EQ(CT_BrainAtrophySummary(L"OK", 2, 1.5, c.growth, c.peak, c.largest).toUtf8(),
              std::string("Status: OK\n2 Volumes are processed.\nTime elapsed    1.500 sec\n") + c.expected);
  }
}

}  // namespace
