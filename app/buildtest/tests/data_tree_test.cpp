// The program's core and DICOM groups on a copy of the data tree tests/abt: the committed
// references pass, a reference with five changed voxels gives exactly one entry naming it, and a
// deleted input ends the run naming its test with the options restored.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "AutofocusPresets.h"
#include "BuildTestDriver.h"
#include "CommandTable.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "ScriptedUi.h"
#include "TestFolder.h"

namespace {

namespace fs = std::filesystem;

class DataTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = twk::testing::testFolder("buildtest_tree") / "data";
    fs::copy(fs::path(TWK_SOURCE_DIR) / "tests" / "abt", tree_, fs::copy_options::recursive);
    ::setenv("TARNWICK_ABT_ROOT", tree_.c_str(), 1);
    ::unsetenv("TARNWICK_ABT_LOG");
    ::unsetenv("TARNWICK_ABT_REBASELINE");
    savedTemp_ = TW_Options().tempFolder;
    TW_EditOptions().tempFolder = CString::fromUtf8(tree_.parent_path().string());
    TW_EditOptions().imageOpenLayout = 2;
    saved_ = TW_Options();
    // Documents get a view, as in the program (operations that make documents need one).
    TW_OPENSERVICES services;
    services.createView = [this](CDrawDoc* doc) {
      views_.push_back(std::make_unique<twk::testkit::CountingView>());
      doc->AddView(views_.back().get());
      return static_cast<CDrawView*>(views_.back().get());
    };
    TW_DocumentHooks().open = services;
    TW_DocumentHooks().closeDocument = [](CDrawDoc* doc) {
      const std::vector<CDrawView*> shown = doc->Views();
      for (CDrawView* v : shown) doc->RemoveView(v);
      delete doc;
    };
    groups_[ABT_CORE] = ABT_CoreTests();
    groups_[ABT_DICOM] = ABT_DicomTests();
    // The user options dialog is bound by the program's windows; here a stand-in notes each call's
    // silent flag.
    TW_BindOperation("TW_DlgUserOpt", [this](const TW_COMMAND_CALL& c) { userOptionsCalls_.push_back(c.Flag(0)); });
    // The AutoFocus records hold their start values, as after the program's start-up defaults.
    TW_InitAutofocus3DDefaults();
    TW_InitAutofocus4DDefaults();
  }
  void TearDown() override {
    TW_UnbindOperation("TW_DlgUserOpt");
    TW_CloseAllDocumentsBut(nullptr, false);
    TW_DocumentHooks().open = TW_OPENSERVICES{};
    TW_DocumentHooks().closeDocument = nullptr;
    ::unsetenv("TARNWICK_ABT_ROOT");
    TW_EditOptions().tempFolder = savedTemp_;
    fs::remove_all(tree_.parent_path());
  }
  // The labels of the group's lines in not_available.txt.
  static std::vector<std::string> notAvailable(const std::string& group) {
    std::ifstream in(fs::path(TWK_SOURCE_DIR) / "tests" / "abt" / "not_available.txt");
    std::vector<std::string> labels;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(group + ": ", 0) == 0) labels.push_back(line.substr(group.size() + 2));
    return labels;
  }

  // Every box of the run, for the failure messages.
  std::string shown() const {
    std::string text;
    for (const CString& m : ui_.messages) text += m.toUtf8() + "\n---\n";
    return text;
  }

  twk::ScriptedUi ui_;
  twk::ScopedUi scoped_{ui_};
  std::vector<std::unique_ptr<twk::testkit::CountingView>> views_;
  fs::path tree_;
  CString savedTemp_;
  USEROPT saved_;
  ABT_GROUPS groups_;
  std::vector<bool> userOptionsCalls_;
};

TEST_F(DataTree, TheCommittedReferencesPassAndAChangedReferenceIsOneEntry) {
  ABT_SELECTIONS both;
  both.core = both.dicom = true;
  ASSERT_TRUE(ABT_RunGroups(both, groups_)) << shown();
  std::vector<std::string> labels = notAvailable("core");
  for (const std::string& l : notAvailable("dicom")) labels.push_back(l);
  ASSERT_EQ(ui_.messages.size(), 1u) << ui_.messages.front().toUtf8();
  const std::string summary = ui_.messages[0].toUtf8();
  EXPECT_EQ(summary.rfind("Number of tests failed = " + std::to_string(labels.size()) + "\n", 0), 0u) << summary;
  EXPECT_EQ(summary.find(" - FAIL"), std::string::npos) << summary;
  // The core dialogs applied the user options once, silently.
  EXPECT_EQ(userOptionsCalls_, std::vector<bool>{true});

  // Five voxels of the T1 reference changed in place (its uint8 voxels follow the frame header).
  const fs::path reference = tree_ / "MGH" / "T1.twk";
  std::ifstream in(reference, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t frame = bytes.find("TWKFRM01");
  ASSERT_NE(frame, std::string::npos);
  for (int k = 0; k < 5; ++k) bytes[frame + 48 + 1000 + size_t(k) * 7] ^= 0x10;
  std::ofstream(reference, std::ios::binary | std::ios::trunc) << bytes;
  ui_.clear();
  ASSERT_TRUE(ABT_RunGroups(both, groups_));
  ASSERT_EQ(ui_.messages.size(), 2u);
  EXPECT_EQ(ui_.messages[0].toUtf8().rfind("Mean Abs Difference T1 vs. T1 :  ", 0), 0u) << ui_.messages[0].toUtf8();
  const std::string changed = ui_.messages[1].toUtf8();
  // The difference stops the DICOM group after its first test; the rest are listed as not run.
  const size_t core = notAvailable("core").size();
  EXPECT_EQ(changed.rfind("Number of tests failed = " + std::to_string(core + 1) + "\n\nT1.twk - FAIL\n", 0), 0u)
      << changed;
  EXPECT_EQ(changed.find(" - FAIL"), changed.rfind(" - FAIL")) << changed;
  EXPECT_NE(changed.find("\n/DicomLoad4D/VolD.twk - NOT RUN\n"), std::string::npos) << changed;
}

TEST_F(DataTree, ADeletedInputEndsTheRunNamingItsTest) {
  fs::remove(tree_ / "NIFTI" / "MPRAGE_7mm.nii");
  ABT_SELECTIONS core;
  core.core = true;
  EXPECT_FALSE(ABT_RunGroups(core, groups_));
  // The opener's own message, then the two boxes of the failure path.
  ASSERT_EQ(ui_.messages.size(), 3u);
  EXPECT_EQ(ui_.messages[1].toUtf8().rfind("Automatic Build Test failed\nMemory Residual = ", 0), 0u);
  const std::string list = ui_.messages[2].toUtf8();
  EXPECT_NE(list.find("\nABT_NIFTI_load - FAIL\n\nABT_NIFTI_load - COULD NOT RUN\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\nABT_SegmentRidges - NOT RUN\n"), std::string::npos) << list;
  EXPECT_EQ(TW_Options().imageOpenLayout, saved_.imageOpenLayout);
  EXPECT_EQ(TW_Options().verifyModality, saved_.verifyModality);
  EXPECT_FALSE(BuildTestRunning);
}

}  // namespace
