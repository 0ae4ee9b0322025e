// The driver with stand-in groups: the summary and failure boxes of both exits, the options and
// flag restored, the stop rules of the groups, the tests that did not run, the refusal of commands
// during a run, the not-available entries and the unattended log; from the menu rows, the user's
// open documents before a run: the question about changed ones, and a missing data folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "CommandTable.h"
#include "DisplaySwitches.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "ScriptedUi.h"
#include "TestFolder.h"

namespace {

// Every member of the options record, so that a restored record is seen to equal the saved one.
void expectSameOptions(const USEROPT& a, const USEROPT& b) {
#define TWK_SAME(m) EXPECT_TRUE(a.m == b.m) << #m
  TWK_SAME(dicomCompress); TWK_SAME(visualStyle); TWK_SAME(docBackgroundColor); TWK_SAME(interpVols);
  TWK_SAME(interpRois); TWK_SAME(interpPmaps); TWK_SAME(interpFilmView); TWK_SAME(displayOrient);
  TWK_SAME(loadDmdbFromTwk); TWK_SAME(imageOpenLayout); TWK_SAME(projViewConvention); TWK_SAME(volCursor);
  TWK_SAME(autoTile); TWK_SAME(verifyModality); TWK_SAME(defaultInterpolation); TWK_SAME(toolbarAlign);
  TWK_SAME(compressDicomInTwk); TWK_SAME(rawLoadFilterInx); TWK_SAME(rawSave4DFilterInx);
  TWK_SAME(rawSave3DFilterInx); TWK_SAME(twkLoadFilterInx); TWK_SAME(twkSaveFilterInx); TWK_SAME(rawLoadExt);
  TWK_SAME(rawSave3DExt); TWK_SAME(rawSave4DExt); TWK_SAME(twkLoadExt); TWK_SAME(twkSaveExt); TWK_SAME(undoEnabled);
  TWK_SAME(rawLoadFolder); TWK_SAME(rawSave3DFolder); TWK_SAME(rawSave4DFolder); TWK_SAME(twkLoadFolder);
  TWK_SAME(twkSaveFolder); TWK_SAME(dcmLoadFolder); TWK_SAME(tacLoadFolder); TWK_SAME(vroiLoadFolder);
  TWK_SAME(vtfFolder); TWK_SAME(tempFolder); TWK_SAME(currentWorkFolder); TWK_SAME(deidentifySourceFolder);
  TWK_SAME(fastSurferFolder); TWK_SAME(fastSurferGpu); TWK_SAME(fgtMasterFolder); TWK_SAME(networkWorkFolder);
#undef TWK_SAME
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TARNWICK_ABT_LOG");
    ::unsetenv("TARNWICK_ABT_REBASELINE");
    // An existing data folder, named with a trailing separator that the run drops.
    root_ = twk::testing::testFolder("buildtest_driver_root").string();
    ::setenv("TARNWICK_ABT_ROOT", (root_ + "/").c_str(), 1);
    // Options unlike the forced ones, so that the restore is seen.
    USEROPT& o = TW_EditOptions();
    o.loadDmdbFromTwk = 0;
    o.verifyModality = 1;
    o.imageOpenLayout = 2;
    o.projViewConvention = 0;
    o.twkLoadFolder = L"/somewhere/else";
    saved_ = TW_Options();
  }
  void TearDown() override {
    ::unsetenv("TARNWICK_ABT_ROOT");
    ::unsetenv("TARNWICK_ABT_LOG");
  }

  // A test that records a difference under its label.
  static ABT_TEST failing(const wchar_t* label) {
    return {label, {}, [label](CString, CString* list, uint32_t* count) {
              ABT_LogResult(label, false, list, count);
              return true;
            }};
  }
  // A test that passes, noting that it ran and what the run looked like from inside.
  ABT_TEST passing(const wchar_t* label) {
    return {label, {}, [this, label](CString root, CString*, uint32_t*) {
              ran_.push_back(CString(label).toUtf8());
              roots_.push_back(root.toUtf8());
              insideFlag_ = BuildTestRunning && TW_DocumentHooks().buildTestRunning && TW_DocumentHooks().buildTestRunning();
              const USEROPT& o = TW_Options();
              insideForced_ = o.loadDmdbFromTwk == 1 && o.verifyModality == 0 && o.imageOpenLayout == 1 &&
                              o.projViewConvention == 1;
              return true;
            }};
  }
  static ABT_TEST erring(const wchar_t* label) {
    return {label, {}, [](CString, CString*, uint32_t*) { return false; }};
  }
  void expectRestored() {
    expectSameOptions(TW_Options(), saved_);
    EXPECT_FALSE(BuildTestRunning);
    EXPECT_FALSE(TW_DocumentHooks().buildTestRunning());
  }

  twk::ScriptedUi ui_;
  twk::ScopedUi scoped_{ui_};
  USEROPT saved_;
  std::string root_;
  std::vector<std::string> ran_, roots_;
  bool insideFlag_ = false, insideForced_ = false;
};

TEST_F(Driver, DifferencesGoOnAndTheSummaryListsThemWithTheErrorIcon) {
  ABT_GROUPS groups;
  groups[ABT_CORE] = {failing(L"A"), passing(L"middle"), failing(L"B")};
  EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(1), groups));
  EXPECT_EQ(ran_, std::vector<std::string>{"middle"});
  EXPECT_EQ(roots_, std::vector<std::string>{root_});
  EXPECT_TRUE(insideFlag_);
  EXPECT_TRUE(insideForced_);
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].toUtf8(), "Number of tests failed = 2\n\nA - FAIL\n\nB - FAIL\n");
  EXPECT_EQ(ui_.messageTypes[0], unsigned(MB_OK | MB_ICONERROR));
  expectRestored();
}

// A live window holding the display switches off when the run begins and closed during it (the run
// closes every document) gives the user's switches back; the run's restore of the options does not
// put the held-off ones back over them. One still open at the end gives them back when it ends.
TEST_F(Driver, TheDisplaySwitchesHeldWhenTheRunBeganComeBackToTheUser) {
  for (const bool endsDuringTheRun : {true, false}) {
    SCOPED_TRACE(endsDuringTheRun);
    TW_EditOptions().interpVols = 1;
    auto held = std::make_unique<TW_DISPLAY_SWITCHES_HELD>();
    TW_EditOptions().interpVols = 0;
    ABT_GROUPS groups;
    groups[ABT_CORE] = {passing(L"only"),
                        {L"closes the live window", {}, [&](CString, CString*, uint32_t*) {
                           if (endsDuringTheRun) held.reset();
                           return true;
                         }}};
    EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(1), groups));
    EXPECT_EQ(TW_Options().interpVols, endsDuringTheRun ? 1 : 0);
    held.reset();
    EXPECT_EQ(TW_Options().interpVols, 1);
  }
}

TEST_F(Driver, AnErrorEndsTheRunNamingTheTestAndTheTestsThatDidNotRun) {
  ABT_GROUPS groups;
  groups[ABT_CORE] = {failing(L"A"), erring(L"broken"), passing(L"after")};
  groups[ABT_DICOM] = {passing(L"dicom")};
  EXPECT_FALSE(ABT_RunGroups(ABT_MenuSelections(8), groups));
  EXPECT_TRUE(ran_.empty());
  ASSERT_EQ(ui_.messages.size(), 2u);
  const std::string first = ui_.messages[0].toUtf8();
  EXPECT_EQ(first.rfind("Automatic Build Test failed\nMemory Residual = ", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 7), " bytes\n");
  EXPECT_EQ(ui_.messageTypes[0], unsigned(MB_OK));
  EXPECT_EQ(ui_.messages[1].toUtf8(),
            "\nA - FAIL\n\nbroken - COULD NOT RUN\n\nafter - NOT RUN\n\ndicom - NOT RUN\n");
  EXPECT_EQ(ui_.messageTypes[1], unsigned(MB_OK | MB_ICONERROR));
  expectRestored();
}

TEST_F(Driver, AnExceptionIsAnErrorOfItsTestAndRestoresEverything) {
  ABT_GROUPS groups;
  groups[ABT_DICOM] = {{L"", {}, [](CString, CString*, uint32_t*) -> bool { throw std::runtime_error("x"); }}};
  EXPECT_FALSE(ABT_RunGroups(ABT_MenuSelections(4), groups));
  ASSERT_EQ(ui_.messages.size(), 2u);
  EXPECT_EQ(ui_.messages[1].toUtf8(), "\n(unnamed test) - COULD NOT RUN\n");
  expectRestored();
}

// The two menu modes with empty groups run nothing and report 0 with the information icon.
TEST_F(Driver, PetWorkflowAndSlowRegistrationReportNoFailure) {
  ABT_GROUPS groups;
  for (auto& g : groups) g = {passing(L"any")};
  for (int mode : {3, 7}) {
    ui_.clear();
    EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(mode), groups));
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0].toUtf8(), "Number of tests failed = 0\n");
    EXPECT_EQ(ui_.messageTypes[0], unsigned(MB_OK | MB_ICONINFORMATION));
  }
  EXPECT_TRUE(ran_.empty());
  expectRestored();
}

// "Full": the groups in their order; a core failure stops DICOM after its first test, and the rest
// of the DICOM group is listed as not run while the later groups go on.
TEST_F(Driver, FullWithACoreFailureStopsTheDicomGroupAfterItsFirstTest) {
  ABT_GROUPS groups;
  groups[ABT_CORE] = {failing(L"core")};
  groups[ABT_DYNAMIC] = {passing(L"dynamic")};
  groups[ABT_DICOM] = {passing(L"dicom 1"), passing(L"dicom 2"), passing(L"dicom 3")};
  groups[ABT_SEGMENTATION] = {passing(L"segmentation")};
  groups[ABT_REGISTRATION] = {passing(L"registration")};
  EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(0), groups));
  EXPECT_EQ(ran_, (std::vector<std::string>{"dynamic", "dicom 1", "segmentation", "registration"}));
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].toUtf8(),
            "Number of tests failed = 1\n\ncore - FAIL\n\ndicom 2 - NOT RUN\n\ndicom 3 - NOT RUN\n");
  // Without registration the registration group does not run.
  ran_.clear();
  ui_.clear();
  EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(8), groups));
  EXPECT_EQ(ran_, (std::vector<std::string>{"dynamic", "dicom 1", "segmentation"}));
  expectRestored();
}

// A test whose operation is not bound records NOT AVAILABLE instead of running, and that entry
// does not stop the DICOM group.
TEST_F(Driver, UnboundOperationsAreNotAvailable) {
  ABT_GROUPS groups;
  groups[ABT_CORE] = {{L"ABT_IDIF", {"CDrawSet::NoSuchOperationForTheBuildTest"}, [this](CString, CString*, uint32_t*) {
                         ran_.push_back("idif");
                         return true;
                       }},
                      {L"ABT_NotBuilt", {}, {}}};
  groups[ABT_DICOM] = {passing(L"dicom 1"), passing(L"dicom 2")};
  EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(0), groups));
  EXPECT_EQ(ran_, (std::vector<std::string>{"dicom 1", "dicom 2"}));
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].toUtf8(),
            "Number of tests failed = 2\n\nABT_IDIF - NOT AVAILABLE\n\nABT_NotBuilt - NOT AVAILABLE\n");
}

// Commands started from the menus during a run are refused; the run itself goes on.
TEST_F(Driver, CommandsDuringARunAreRefused) {
  ASSERT_TRUE(TW_OperationBound("ABT_RunAutomaticBuildTest"));
  bool dispatched = true;
  ABT_GROUPS groups;
  groups[ABT_CORE] = {{L"inside", {}, [&](CString, CString*, uint32_t*) {
                         dispatched = TW_DispatchCommand(33951, nullptr);  // a second start
                         return true;
                       }}};
  EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(1), groups));
  EXPECT_FALSE(dispatched);
  ASSERT_EQ(ui_.messages.size(), 2u);
  EXPECT_EQ(ui_.messages[0].toUtf8(), "The automatic build test is already running");
  EXPECT_EQ(ui_.messages[1].toUtf8(), "Number of tests failed = 0\n");
  expectRestored();
}

// Unattended: every box goes to the log file, none is shown.
TEST_F(Driver, TheLogTakesEveryBoxOfTheRun) {
  const std::filesystem::path log = twk::testing::testFolder("buildtest_driver") / "abt.log";
  std::filesystem::remove(log);
  ::setenv("TARNWICK_ABT_LOG", log.c_str(), 1);
  ABT_GROUPS groups;
  groups[ABT_CORE] = {{L"boxed", {}, [](CString, CString* list, uint32_t* count) {
                         twk::ui().messageBox(L"Mean Abs Difference a vs. b :  1.0e+00", L"Tarnwick", MB_OK | MB_ICONINFORMATION);
                         ABT_LogResult(L"Ref.twk", false, list, count);
                         return true;
                       }}};
  EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(1), groups));
  EXPECT_TRUE(ui_.messages.empty());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "=== box (information) Tarnwick\nMean Abs Difference a vs. b :  1.0e+00\n=== end\n"
            "=== box (error) Tarnwick\nNumber of tests failed = 1\n\nRef.twk - FAIL\n\n=== end\n");
  // The log interface is gone after the run.
  twk::ui().messageBox(L"after", L"Tarnwick", MB_OK);
  EXPECT_EQ(ui_.messages.size(), 1u);
  std::filesystem::remove_all(log.parent_path());
}

// A document of the user's, as the program has it open.
CDrawDoc* userDocument(bool modified) {
  auto* doc = new CDrawDoc;
  twk::testkit::addSet(doc, {twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 4, 4, 2, 1, L"/data/mine.nii"))});
  doc->SetModifiedFlag(modified);
  return doc;
}

// "Automatic Build Test - EdgeWave" with a changed document open asks before anything closes: No
// keeps the document, changed, and starts nothing (no report, options restored). With stand-in
// tests, Yes closes it before the first test runs.
TEST_F(Driver, AChangedDocumentIsAskedAboutBeforeTheRunClosesIt) {
  const CString closing = L"Some documents about to close are modified. Proceed?";
  CDrawDoc* mine = userDocument(true);
  ui_.answerMessage(IDNO);
  EXPECT_TRUE(TW_DispatchCommand(33951, nullptr));
  EXPECT_FALSE(ui_.pendingAnswers());
  EXPECT_EQ(ui_.messages, std::vector<CString>{closing});
  ASSERT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{mine});
  EXPECT_TRUE(mine->IsModified());
  expectRestored();

  ui_.clear();
  ui_.answerMessage(IDYES);
  size_t openInTest = 99;
  ABT_GROUPS groups;
  groups[ABT_CORE] = {{L"first", {}, [&](CString, CString*, uint32_t*) {
                         openInTest = TW_GetAllDocuments().size();
                         return true;
                       }}};
  EXPECT_TRUE(ABT_RunGroups(ABT_MenuSelections(1), groups));
  EXPECT_FALSE(ui_.pendingAnswers());
  EXPECT_EQ(openInTest, 0u);
  EXPECT_TRUE(TW_GetAllDocuments().empty());
  ASSERT_EQ(ui_.messages.size(), 2u);
  EXPECT_EQ(ui_.messages[0], closing);
  EXPECT_EQ(ui_.messages[1].toUtf8(), "Number of tests failed = 0\n");
  expectRestored();
}

// Without its data folder a run from the menu says which folder is missing and ends on the failure
// path naming its first test, with the user's documents (changed or not) still open and nothing
// asked. A run of empty groups needs no data and closes nothing either.
TEST_F(Driver, WithoutItsDataFolderTheRunSaysSoAndClosesNothing) {
  const std::string missing = root_ + "/missing";
  ::setenv("TARNWICK_ABT_ROOT", missing.c_str(), 1);
  CDrawDoc* changed = userDocument(true);
  CDrawDoc* unchanged = userDocument(false);
  const std::vector<CDrawDoc*> open{changed, unchanged};
  EXPECT_TRUE(TW_DispatchCommand(33951, nullptr));
  ASSERT_EQ(ui_.messages.size(), 3u);
  EXPECT_EQ(ui_.messages[0].toUtf8(), "PR_FolderExists : Folder does not exist : " + missing);
  EXPECT_EQ(ui_.messages[1].toUtf8().rfind("Automatic Build Test failed\nMemory Residual = ", 0), 0u);
  const std::string list = ui_.messages[2].toUtf8();
  EXPECT_EQ(list.rfind("\nABT_MGH_Load - COULD NOT RUN\n\nABT_WMlesionsFLAIR - NOT RUN\n", 0), 0u) << list;
  EXPECT_EQ(TW_GetAllDocuments(), open);
  EXPECT_TRUE(changed->IsModified());
  EXPECT_FALSE(unchanged->IsModified());
  expectRestored();

  ui_.clear();
  EXPECT_TRUE(TW_DispatchCommand(33890, nullptr));  // PET workflow: no test
  EXPECT_EQ(ui_.messages, std::vector<CString>{L"Number of tests failed = 0\n"});
  EXPECT_EQ(TW_GetAllDocuments(), open);
  TW_CloseAllDocumentsBut(nullptr, false);
}

TEST_F(Driver, MenuModesSelectTheirGroups) {
  struct Mode {
    int mode;
    ABT_SELECTIONS s;
  };
  auto sel = [](bool dyn, bool fast, bool slow, bool pet, bool dicom, bool core, bool seg) {
    return ABT_SELECTIONS{dyn, fast, slow, pet, dicom, core, seg};
  };
  const Mode modes[] = {{1, sel(0, 0, 0, 0, 0, 1, 0)}, {2, sel(1, 0, 0, 0, 0, 0, 0)}, {3, sel(0, 0, 0, 1, 0, 0, 0)},
                        {4, sel(0, 0, 0, 0, 1, 0, 0)}, {5, sel(0, 0, 0, 0, 0, 0, 1)}, {6, sel(0, 1, 0, 0, 0, 0, 0)},
                        {7, sel(0, 0, 1, 0, 0, 0, 0)}, {0, sel(1, 1, 0, 1, 1, 1, 1)}, {8, sel(1, 0, 0, 1, 1, 1, 1)}};
  for (const Mode& m : modes) {
    const ABT_SELECTIONS got = ABT_MenuSelections(m.mode);
    EXPECT_EQ(std::vector<bool>({got.dynamic, got.fastRegistration, got.slowRegistration, got.petWorkflow, got.dicom,
                                 got.core, got.segmentation}),
              std::vector<bool>({m.s.dynamic, m.s.fastRegistration, m.s.slowRegistration, m.s.petWorkflow, m.s.dicom,
                                 m.s.core, m.s.segmentation}))
        << m.mode;
  }
  // The nine rows are bound.
  for (int id : {33951, 33876, 33890, 33927, 34248, 34318, 34320, 33849, 33974})
    EXPECT_TRUE(TW_CommandEnabled(id, nullptr)) << id;
}

}  // namespace
