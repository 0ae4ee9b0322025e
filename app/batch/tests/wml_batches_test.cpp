// The white-matter lesion batches on pydicom-written case folders (brain_study_phantoms.py): a FLAIR
// with an MPRAGE of the same head rotated 4 degrees, a FLAIR directly in its case folder, a case of
// three subfolders; the report's header, summary and rows, the saved documents, the document batch
// over saved copies, and the folder and question rules before anything is deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BrainDialogs.h"
#include "BrainOperations.h"
#include "CommandTable.h"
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
#include "WmlBatches.h"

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

// The case folders, written once per process; the lesion volume of the truth (cm3).
struct Phantoms {
  fs::path root;
  double lesionCm3 = 0;
};
const Phantoms& phantoms() {
  static const Phantoms p = [] {
    Phantoms out;
    out.root = twk::testing::testFolder("brain_study_phantoms");
    run("/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) + "/app/batch/tests/brain_study_phantoms.py lesions " +
        (out.root / "cases").string());
    std::ifstream in(out.root / "cases" / "reference.json");
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t colon = json.find(':');
    if (colon != std::string::npos) out.lesionCm3 = std::stod(json.substr(colon + 1));
    return out;
  }();
  return p;
}

CString wide(const fs::path& p) { return CString(p.wstring().c_str()); }

// The lesion dialog's answers: algorithm 2, no correction (the phantom has no bias field), MPRAGE
// use as given, the remaining values at their defaults.
std::vector<double> dialogValues(bool useMprage) {
  return {2, 0, 0, useMprage ? 1.0 : 0.0, 1.5, 0.4, 3.1, 1.5, 6.4, 0.05, 2, 1, 30, 0, 5, 2, 3, 1, 12};
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::stringstream s(text);
  while (std::getline(s, item, sep)) out.push_back(item);
  return out;
}

// The rows of a report after its column header, by case ID.
struct Row {
  std::vector<std::string> fields;
};
std::vector<Row> rowsOf(const std::string& report) {
  std::vector<Row> rows;
  const size_t header = report.find("\ncaseID\t");
  if (header == std::string::npos) return rows;
  const auto lines = split(report.substr(header + 1), '\n');
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) rows.push_back({split(lines[i], '\t')});
  return rows;
}
const Row* rowFor(const std::vector<Row>& rows, const std::string& id) {
  for (const auto& r : rows)
    if (!r.fields.empty() && r.fields[0] == id) return &r;
  return nullptr;
}

std::vector<std::string> layerNames(CDrawDoc* doc) {
  std::vector<std::string> names;
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  for (int i = 0; set && i < set->NumLayers(); ++i) names.push_back(set->GetLayerVol(i)->name.toUtf8());
  return names;
}

}  // namespace

TEST(WmlBatchReport, HeaderCarriesTheParameterBlockAndTheCorrectionsColumn) {
  VA_WMLVENTRSEG r;
  r.DoN3 = 1;
  CString text = L"old";
  TW_WMLBatchLogHeader(&text, &r);
  const std::string on = text.toUtf8();
  EXPECT_EQ(on,
            "DoN3 = 1\nUseMprage = 0\nBmCoreSiLo = 4.000000e-01\nBmCoreSiHi = 1.500000e+00\nBmPeel = 3.100000e+00\n"
            "BmGrow = 6.400000e+00\nStemWeightThr = 5.000000e-02\nVentPeel = 2.000000e+00\nVentGrow = 3.000000e+01\n"
            "VentMaxCC = 1\nUseWMseedForNormVoxels = 0\nWmDeflateToNormal = 5.000000e+00\n"
            "WMLThresholdStddevMult = 2.000000e+00\nWMLzoneDeflate = 3.000000e+00\nGMbrightThrKoff = 1.500000e+00\n"
            "\ncaseID\tMprage used\tWML_volume(cm3)\tWML_signal\tWMLthr_n3\tWM_signal\ttime\tStatus\n");
  r.DoN3 = 0;
  TW_WMLBatchLogHeader(&text, &r);
  EXPECT_NE(text.toUtf8().find("\tWMLthr\tWM_signal"), std::string::npos);
  // A case without a document: its status in the last of eight columns.
  CString rows;
  TW_WMLBatchLogRow(&rows, L"case9", nullptr, nullptr, 0, 0, L"Unable to load document from /x/case9");
  EXPECT_EQ(rows.toUtf8(), "case9\t\t\t\t\t\t\tUnable to load document from /x/case9\n");
}

// A document without a lesion layer keeps its row: empty measure columns and its status, no box.
TEST(WmlBatchReport, DocumentWithoutLesionLayerKeepsItsRow) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 8, 8, 4, 1))});
  CString rows;
  TW_WMLBatchLogRow(&rows, L"case4", doc, nullptr, 0, 2.5, L"");
  TW_WMLBatchLogRow(&rows, L"case5", doc, nullptr, 0, 2.5, L"Failed to segment : case5");
  EXPECT_EQ(rows.toUtf8(),
            "case4\t0\t\t\t\t\t     2.5\tWML layer not found\n"
            "case5\t0\t\t\t\t\t     2.5\tFailed to segment : case5\n");
  EXPECT_TRUE(ui.messages.empty());
}

TEST(WmlBatchFolders, RefusesEqualOrNestedFoldersAndEmptiesTheTargetOnlyAfterYes) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path root = twk::testing::testFolder("wml_folders");
  fs::create_directories(root / "src" / "inner");
  fs::create_directories(root / "dst");
  std::ofstream(root / "dst" / "keep.txt") << "x";
  twk::testing::PresetSnapshot presets;
  presets.keep(g_WmlVentrSeg);
  // Nested and equal folders are refused before any dialog.
  for (const fs::path& target : {root / "src" / "inner", root / "src" / "." / ""}) {
    ui.answerValuesText({wide(root / "src"), wide(target)});
    EXPECT_FALSE(TW_WMLBatchFromDicomFolder());
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(ui.lastMessage(), L"Source and target folders must differ and neither may lie inside the other");
  }
  // Cancel in the lesion dialog, then No to the question: the target keeps its files.
  ui.answerValuesText({wide(root / "src"), wide(root / "dst")}).cancelValues();
  EXPECT_FALSE(TW_WMLBatchFromDicomFolder());
  ui.answerValuesText({wide(root / "src"), wide(root / "dst")})
      .answerValues(dialogValues(false), {L""})
      .answerMessage(IDNO);
  EXPECT_FALSE(TW_WMLBatchFromDicomFolder());
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), CString(L"All files in ") + wide(root / "dst") + L" will be deleted.\nProceed?");
  EXPECT_TRUE(fs::exists(root / "dst" / "keep.txt"));

  // A target that holds the file of an open document is refused before the question, from the
  // menu row: the document's file and the other files stay.
  CDrawDoc* open =
      docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 8, 8, 4, 1))}, wide(root / "dst" / "my_work.twk"));
  ASSERT_TRUE(open->Save(wide(root / "dst" / "my_work.twk"), Documents::viewOf(open), false, true, false));
  ui.clear();
  ui.answerValuesText({wide(root / "src"), wide(root / "dst")}).answerValues(dialogValues(false), {L""});
  const int row = twk::optest::rowId("Applications", "DICOM Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement");
  ASSERT_NE(row, 0);
  TW_DispatchCommand(row, nullptr);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), L"TW_WMLBatchFromDicomFolder : Target folder holds the file of an open document : " +
                                  wide(root / "dst" / "my_work.twk"));
  EXPECT_TRUE(fs::exists(root / "dst" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root / "dst" / "my_work.twk"));
  EXPECT_TRUE(TW_IsDocumentOpen(open));
  docs.close(open);
}

// The DICOM batch over the three cases, then the document batch over copies of its documents.
TEST(WmlBatchDicom, ReportsEveryCaseAndSavesDocumentsThatTheDocumentBatchRepeats) {
  twk::segtest::app();
  Documents docs;
  const Phantoms& p = phantoms();
  ASSERT_GT(p.lesionCm3, 0.5);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path out = twk::testing::testFolder("wml_dicom_out");
  twk::testing::PresetSnapshot presets{g_WmlVentrSeg};
  ui.answerValuesText({wide(p.root / "cases"), wide(out)}).answerValues(dialogValues(true), {L""}).answerMessage(IDYES);
  ASSERT_TRUE(TW_WMLBatchFromDicomFolder());
  EXPECT_FALSE(ui.pendingAnswers());
  const CString caseC = wide(p.root / "cases" / "caseC");
  bool threeShown = false;
  for (const auto& m : ui.messages)
    threeShown |= m == L"ProcessWMLfromDicomFolder : One or two subfolders are expected : " + caseC;
  EXPECT_TRUE(threeShown);
  ASSERT_FALSE(ui.shownFileTexts.empty());
  const std::string report = ui.shownFileTexts.back().toUtf8();
  EXPECT_EQ(report.rfind("2 out of 3 cases were processed successfully\nExecution time = ", 0), 0u) << report;
  EXPECT_NE(report.find("\n\nDoN3 = 0\nUseMprage = 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\ncaseID\tMprage used\tWML_volume(cm3)\tWML_signal\tWMLthr\tWM_signal\ttime\tStatus\n"),
            std::string::npos);
  const auto rows = rowsOf(report);
  ASSERT_EQ(rows.size(), 3u) << report;
  const struct {
    const char* id;
    const char* mprage;
  } okCases[] = {{"caseA", "1"}, {"caseB_flair", "0"}};
  for (const auto& c : okCases) {
    SCOPED_TRACE(c.id);
    const Row* row = rowFor(rows, c.id);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->fields.size(), 8u);
    EXPECT_EQ(row->fields[1], c.mprage);
    EXPECT_NEAR(std::stod(row->fields[2]), p.lesionCm3, 0.15 * p.lesionCm3);
    EXPECT_NEAR(std::stod(row->fields[3]), 900, 30);  // mean FLAIR signal of the lesions
    // The library's healthy white-matter level (on its working copy's scale) lies under the threshold.
    EXPECT_GT(std::stod(row->fields[5]), 0);
    EXPECT_GT(std::stod(row->fields[4]), std::stod(row->fields[5]));
    EXPECT_EQ(row->fields[7], "ok");
    // The saved document reopens with its layers.
    std::unique_ptr<CDrawDoc> doc(TW_LoadDocumentNoView(wide(out / (std::string(c.id) + ".twk")), false));
    ASSERT_NE(doc, nullptr);
    const auto names = layerNames(doc.get());
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[1].rfind("WML_thr_", 0), 0u);
    EXPECT_EQ(names.back(), "white matter");
    EXPECT_EQ(std::count(names.begin(), names.end(), "registered MPRAGE"), c.mprage[0] == '1' ? 1 : 0);
  }
  const Row* refused = rowFor(rows, "caseC");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->fields.back(), "Unable to load document from " + caseC.toUtf8());
  EXPECT_FALSE(fs::exists(out / "caseC.twk"));

  // The document batch over copies of the saved documents, and one file that is no document.
  const fs::path copies = twk::testing::testFolder("wml_twk_in"), out2 = twk::testing::testFolder("wml_twk_out");
  for (const char* id : {"caseA", "caseB_flair"})
    fs::copy_file(out / (std::string(id) + ".twk"), copies / (std::string(id) + ".twk"));
  std::ofstream(copies / "broken.twk") << "not a document";
  ui.clear();
  ui.answerValuesText({wide(copies), wide(out2)}).answerValues(dialogValues(false), {L""}).answerMessage(IDYES);
  ASSERT_TRUE(TW_WMLBatchFromTwkFolder());
  ASSERT_FALSE(ui.shownFileTexts.empty());
  const std::string report2 = ui.shownFileTexts.back().toUtf8();
  EXPECT_EQ(report2.rfind("2 out of 3 cases were processed successfully\n", 0), 0u) << report2;
  const auto rows2 = rowsOf(report2);
  ASSERT_EQ(rows2.size(), 3u) << report2;
  for (const auto& c : okCases) {
    const Row *a = rowFor(rows, c.id), *b = rowFor(rows2, c.id);
    ASSERT_NE(b, nullptr);
    for (int f : {1, 2, 3, 4, 5, 7}) EXPECT_EQ(a->fields[size_t(f)], b->fields[size_t(f)]) << c.id << " column " << f;
    EXPECT_TRUE(fs::exists(out2 / (std::string(c.id) + ".twk")));
  }
  const Row* broken = rowFor(rows2, "broken");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->fields.back(), "Unable to load document from " + (copies / "broken.twk").string());
}

TEST(WmlBatchRows, BothBatchesAreBound) {
  EXPECT_TRUE(TW_OperationBound("TW_WMLBatchFromDicomFolder"));
  EXPECT_TRUE(TW_OperationBound("TW_WMLBatchFromTwkFolder"));
}

// The lesion prompt of the three batches, by their menu rows: a brain-mask interval that holds no
// signal above zero is refused at the prompt, naming the field, and asked again (Cancel then ends
// the batch with the record and the target as they were); an interval that holds signal goes on.
TEST(WmlBatchRows, TheLesionPromptRefusesAnEmptyBrainMaskInterval) {
  twk::segtest::app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  twk::testing::PresetSnapshot presets{g_WmlVentrSeg, g_WmlBatchSourceFolder, g_WmlBatchTargetFolder};
  const fs::path root = twk::testing::testFolder("wml_interval");
  fs::create_directories(root / "src");
  fs::create_directories(root / "dst");
  std::ofstream(root / "src" / "case1.nii") << "a volume the batch is not let to read";
  std::ofstream(root / "dst" / "notes.txt") << "the user's notes";
  const CString low = L"Signal low (relative to seed) : Please enter a number below Signal high (relative to seed).";
  const CString high = L"Signal high (relative to seed) : Please enter a number above 0.";
  const struct {
    double low, high;
    CString says;  // empty: the values pass
  } cases[] = {{1e12, 1.5, low}, {1.5, 1.5, low}, {0.4, 0, high}, {0.4, -1, high}, {-1, -0.5, high},
               {1e12, 1e12, low}, {0, 1.5, L""}, {0.4, 1e12, L""}};
  const char* const rows[] = {"NIFTI Folder : White Matter Lesions (FLAIR) batch measurement",
                              "DICOM Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement",
                              "TWK Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement"};
  for (const char* row : rows) {
    const int id = twk::optest::rowId("Applications", row);
    ASSERT_NE(id, 0) << row;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(row) + " : " + std::to_string(c.low) + " .. " + std::to_string(c.high));
      ui.clear();
      const VA_WMLVENTRSEG before = g_WmlVentrSeg;
      std::vector<double> values = dialogValues(false);
      values[5] = c.low;
      values[7] = c.high;
      ui.answerValuesText({wide(root / "src"), wide(root / "dst")}).answerValues(values, {L""});
      if (!c.says.IsEmpty()) ui.cancelValues();
      else if (row == rows[0]) ui.answerMessage(IDNO);  // "1 Volumes will be processed. Proceed?"
      TW_DispatchCommand(id, nullptr);
      EXPECT_FALSE(ui.pendingAnswers());
      EXPECT_TRUE(fs::exists(root / "dst" / "notes.txt"));
      EXPECT_TRUE(fs::exists(root / "src" / "case1.nii"));
      const bool refused = std::find(ui.messages.begin(), ui.messages.end(), c.says) != ui.messages.end();
      if (!c.says.IsEmpty()) {
        EXPECT_TRUE(refused) << ui.lastMessage().toUtf8();
        EXPECT_EQ(g_WmlVentrSeg.BmCoreSiLo, before.BmCoreSiLo);
        EXPECT_EQ(g_WmlVentrSeg.BmCoreSiHi, before.BmCoreSiHi);
      } else {
        for (const CString& m : ui.messages) EXPECT_EQ(m.toUtf8().find("(relative to seed) :"), std::string::npos);
        EXPECT_EQ(g_WmlVentrSeg.BmCoreSiLo, c.low);
        EXPECT_EQ(g_WmlVentrSeg.BmCoreSiHi, c.high);
      }
    }
  }
}
