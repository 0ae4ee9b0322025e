// The folder jobs that empty their target, each run by its menu row on a target that holds the
// user's files (a table, a text and a saved document): the job asks once, naming the folder and how
// many files go, with every one of them in its details (a Yes takes no file it did not list); No ends it with the target as it was and nothing written; a target holding the
// file of an open document is refused, naming the file, without the question; Yes runs the job as
// before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "FlexrPresets.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

double blobs(int x, int y, int z) {
  const double dx = x - 8, dy = y - 8, dz = z - 4;
  return 50 + 900 * std::exp(-(dx * dx + dy * dy + dz * dz) / 18.0);
}

// folder/name.twk holding the layers.
void saveDocument(Documents& docs, const fs::path& path, const std::vector<CDrawVol*>& layers) {
  CDrawDoc* doc = docs.open(layers, wide(path));
  ASSERT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
  docs.close(doc);
}

CVol* breastSeries() {
  CVol* series = makeVolume(FRM_REAL, 64, DIM3D{16, 16, 8, 2}, [](int x, int y, int z, int) { return blobs(x, y, z); },
                            L"/data/series.nii");
  series->spc = SPC{2, 2, 2};
  return series;
}
CVol* breastBox(int x0, int x1, const wchar_t* name) {
  CVol* box = makeVolume(FRM_ROI, 0, DIM3D{16, 16, 8, 1},
                         [=](int x, int y, int, int) { return x >= x0 && x < x1 && y >= 2 && y < 14; }, name);
  box->spc = SPC{2, 2, 2};
  return box;
}

// A breast case: a 4D series, its FGT and its whole breast (the document jobs work on it).
void breastCase(Documents& docs, const fs::path& source) {
  saveDocument(docs, source / "case1.twk",
               {makeLayer(breastSeries()), makeLayer(breastBox(5, 9, L"FGT")), makeLayer(breastBox(2, 14, L"Whole Breast"))});
}

// A case of the motion correction: the series and the region it is corrected in.
void motionCase(Documents& docs, const fs::path& source) {
  saveDocument(docs, source / "case1.twk", {makeLayer(breastSeries()), makeLayer(breastBox(2, 14, L"Whole Breast"))});
}

// A diffusion case whose time points carry the b-values 0 and 1000.
void diffusionCase(Documents& docs, const fs::path& source) {
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, 2}, [](int x, int, int, int t) { return x + 1000 * t; },
                         L"/data/dwi.nii");
  std::vector<DYNCRD> dyn(2);
  dyn[1].bValue = 1000;
  ASSERT_TRUE(vol->SetDynamicCoords(dyn.data(), 2));
  saveDocument(docs, source / "a.twk", {makeLayer(vol)});
}

struct Job {
  const char* group;
  const char* row;
  std::function<void(Documents&, const fs::path&)> fill;  // the source's work
  // The answers up to the question about the target's files (the folders first).
  std::function<void(twk::ScriptedUi&)> answers;
  unsigned asked;                   // the files the question counts
  std::vector<std::string> after;   // the target after Yes
  // Files of the user's in the target's subfolders that the job writes into (counted in asked).
  std::vector<std::string> inOutputs = {};
  // The target's files the question names, when not all of them (the user's three and inOutputs).
  std::vector<std::string> counted = {};
};

std::vector<Job> jobs() {
  auto none = [](twk::ScriptedUi&) {};
  return {
      {"Applications", "Split Tarnwick Documents into NII folders", breastCase,
       [](twk::ScriptedUi& ui) { ui.answerMessage(IDYES); }, 3, {"case1"}},
      {"Workflows", "NUVIK_H100 Training > TWK Folder Unify Number of Timepoints and Single Slice", breastCase,
       [](twk::ScriptedUi& ui) { ui.answerMessage(IDNO).answerMessage(IDNO); }, 3, {"case1.twk"}},
      {"Workflows", "NUVIK_H100 Training > TWK Folder to Axial Orientation", breastCase,
       [](twk::ScriptedUi& ui) { ui.answerValues({1}); }, 3, {"case1.twk"}},
      {"Workflows", "BPE Workflow > TWK Folder to Axial Orientation", breastCase,
       [](twk::ScriptedUi& ui) { ui.answerValues({1}); }, 3, {"case1.twk"}},
      {"Workflows", "NUVIK_H100 Training > TWK Folder to Input and Target NIFTI", breastCase, none, 3,
       {"case1_img.nii", "case1_map.nii"}},
      // Motion correction removes only the target's documents: the other files stay.
      {"Dynamic Analysis", "Motion Correction of TWK Folder", motionCase,
       [](twk::ScriptedUi& ui) { ui.answerValuesText({L"whole breast"}).answerValues({}); }, 1,
       {"case1.twk", "my_measurements.csv", "report.txt"}, {}, {"my_work.twk"}},
      {"Dynamic Analysis", "Extract specified b-values from TWK files (BM1a)", diffusionCase,
       [](twk::ScriptedUi& ui) { ui.answerValuesText({L"0,1000"}); }, 3, {"a.twk"}},
      {"File", "DICOM > Convert DICOM subfolders to NIFTI files",
       [](Documents&, const fs::path& source) { ASSERT_EQ(dicomFixtures("convert " + quoted(source)), ""); }, none, 3,
       {"S_0.nii", "S_1.nii", "T.nii"}},
      {"File", "DICOM > Convert DICOM subfolders to TWK documents",
       [](Documents&, const fs::path& source) { ASSERT_EQ(dicomFixtures("convert " + quoted(source)), ""); }, none, 3,
       {"S_0.twk", "S_1.twk", "T.twk"}},
      {"Applications", "Batch Smooth DICOM Folder",
       [](Documents&, const fs::path& source) { ASSERT_EQ(dicomFixtures("smooth " + quoted(source)), ""); },
       [](twk::ScriptedUi& ui) { ui.answerValues({1, 0, 2.0, 0, 1}).answerMessage(IDYES); }, 4, {"a", "d"},
       {"a/b/c/V0_0.dcm"}},
      {"System", "Test > Fix DICOM Tags in Volume4D per NIH instructions",
       [](Documents&, const fs::path& source) {
         ASSERT_EQ(dicomFixtures("pet " + quoted(source) + " Dynamic Florbetaben 100000 1 3 30000 30000"), "");
       },
       none, 3, {"PATIENT_1"}},
      {"System", "Test > Batch Fix DICOM Tags in Volume4D per NIH instructions",
       [](Documents&, const fs::path& source) {
         ASSERT_EQ(dicomFixtures("pet " + quoted(source / "case1") + " Dynamic PIB 100000 1 2 1000 1000"), "");
       },
       none, 3, {"case1"}},
  };
}

enum class Answer { No, OpenDocument, Yes };

TEST(TargetFiles, TheUsersFilesGoOnlyAfterYesAndNeverAnOpenDocumentsFile) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  twk::testing::PresetSnapshot presets{g_FlexrMcFolder};
  TW_InitFlexrDefaults();
  g_FlexrMcFolder.regularGrid = 8;
  g_FlexrMcFolder.flowFieldSmoothness = 6;
  for (const Job& job : jobs()) {
    for (Answer run : {Answer::No, Answer::OpenDocument, Answer::Yes}) {
      SCOPED_TRACE(std::string(job.row) + (run == Answer::No ? " : No" : run == Answer::Yes ? " : Yes" : " : open document"));
      ui.clear();
      const fs::path source = freshFolder("target_files_source"), target = freshFolder("target_files_target");
      job.fill(docs, source);
      writeText(target / "my_measurements.csv", "lesion,volume\n1,12.5\n");
      writeText(target / "report.txt", "the user's report");
      for (const std::string& file : job.inOutputs) writeText(target / file, "the user's file of the job's name");
      const fs::path work = target / "my_work.twk";
      CVol* mineVol = makeVolume(FRM_INT, 16, DIM3D{4, 4, 2, 1}, [](int x, int, int, int) { return x; }, L"/data/mine.nii");
      CDrawDoc* mine = docs.open({makeLayer(mineVol)}, wide(work));
      ASSERT_TRUE(mine->Save(wide(work), Documents::viewOf(mine), false, true, false));
      if (run != Answer::OpenDocument) docs.close(mine);
      const auto before = contents(target), sourceBefore = contents(source);

      // The open document's file is named under another spelling of the folder.
      const CString given = run == Answer::OpenDocument ? wide(target) + L"/." : wide(target);
      ui.answerValuesText({wide(source), given});
      job.answers(ui);
      if (run == Answer::No) ui.answerMessage(IDNO);
      if (run == Answer::Yes) ui.answerMessage(IDYES);
      const int id = twk::optest::rowId(job.group, job.row);
      ASSERT_NE(id, 0);
      TW_DispatchCommand(id, nullptr);
      EXPECT_FALSE(ui.pendingAnswers());
      EXPECT_EQ(contents(source), sourceBefore);

      // The question counts the files and names the first three, by their path below the target.
      std::vector<std::string> names = job.counted;
      if (names.empty()) {
        names = {"my_measurements.csv", "my_work.twk", "report.txt"};
        names.insert(names.end(), job.inOutputs.begin(), job.inOutputs.end());
      }
      std::sort(names.begin(), names.end());
      std::string named;
      for (size_t i = 0; i < names.size() && i < 3; ++i) named += (i ? ", " : "") + names[i];
      if (names.size() > 3) named += ", ...";
      const std::string question = (job.asked == 1 ? std::string("1 file") : std::to_string(job.asked) + " files") +
                                   " in the folder " + target.string() + " will be deleted (" + named + "). Proceed?";
      std::vector<std::string> shown;
      for (const CString& m : ui.messages) shown.push_back(m.toUtf8());
      const auto at = std::find(shown.begin(), shown.end(), question);
      const bool asked = at != shown.end();
      // No is the question's default button: Return keeps the files. Its details list every file
      // it counted, the fourth and those in subfolders too, one a line.
      std::vector<std::string> listed;
      if (asked) {
        EXPECT_TRUE(ui.messageTypes[size_t(at - shown.begin())] & MB_DEFBUTTON2);
        std::stringstream lines(ui.messageDetails[size_t(at - shown.begin())].toUtf8());
        for (std::string line; std::getline(lines, line);) listed.push_back(line);
        EXPECT_EQ(listed.size(), size_t(job.asked));
        EXPECT_EQ(listed, names);
      }
      if (run == Answer::Yes) {
        EXPECT_TRUE(asked) << ::testing::PrintToString(shown);
        EXPECT_EQ(listing(target), job.after);
        // Every file of the user's that the Yes took (deleted or written over) was listed to the user.
        const auto after = contents(target);
        for (const auto& [file, bytes] : before) {
          if (bytes == "<folder>") continue;
          const auto now = after.find(file);
          if (now != after.end() && now->second == bytes) continue;
          EXPECT_NE(std::find(listed.begin(), listed.end(), file), listed.end()) << file << " was taken unlisted";
        }
      } else {
        EXPECT_EQ(contents(target), before);
        EXPECT_TRUE(ui.shownFiles.empty()) << "a report was shown";
      }
      if (run == Answer::No) {
        EXPECT_TRUE(asked) << ::testing::PrintToString(shown);
      }
      if (run == Answer::OpenDocument) {
        EXPECT_FALSE(asked);
        const std::string refusal = "Target folder holds the file of an open document : " + target.string() + "/./my_work.twk";
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string& m) {
          return m.size() >= refusal.size() && m.compare(m.size() - refusal.size(), refusal.size(), refusal) == 0;
        })) << ::testing::PrintToString(shown);
        EXPECT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{mine});
        EXPECT_FALSE(mine->IsModified());
      }
      for (CDrawDoc* doc : TW_GetAllDocuments()) docs.close(doc);
    }
  }
}

}  // namespace
