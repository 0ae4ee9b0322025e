// The program's groups on a copy of the data tree tests/abt: the committed
// references pass, a reference with five changed voxels gives exactly one entry naming it, and a
// deleted input ends the run naming its test with the options restored; the segmentation and
// registration tests leave the user's lung and landmark records as they were on every path; the
// BiCal brain measures keep their tolerances.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "AutofocusPresets.h"
#include "BuildTestDriver.h"
#include "CommandTable.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ImageOpen.h"
#include "LandmarkRegistration.h"
#include "LungPresets.h"
#include "RegistrationTests.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TestViews.h"
#include "TwkMem.h"
#include "Vol.h"
#include "volume/Frame.h"

namespace {

namespace fs = std::filesystem;

// A file of the data tree set aside for a case, a copy of another file of the tree in its place
// when one is named; the file is put back when the case ends.
class SetAside {
 public:
  SetAside(const fs::path& tree, const char* remove, const char* replaceWith)
      : target_(tree / remove), kept_(target_.string() + ".kept") {
    fs::rename(target_, kept_);
    if (replaceWith) fs::copy_file(tree / replaceWith, target_);
  }
  ~SetAside() {
    fs::remove(target_);
    fs::rename(kept_, target_);
  }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

 private:
  fs::path target_;
  fs::path kept_;
};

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
    views_.install();
    groups_[ABT_CORE] = ABT_CoreTests();
    groups_[ABT_DICOM] = ABT_DicomTests();
    groups_[ABT_SEGMENTATION] = ABT_SegmentationTests();
    groups_[ABT_REGISTRATION] = ABT_RegistrationTests();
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
    views_.uninstall();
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
  twk::abt::TestViews views_;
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

// The records the segmentation and registration tests write, as the user left them.
struct UserRecords {
  TW_LUNGSEGPRESET lung = g_LungSegParms;
  NPNTREGPARMS landmarks = g_LandmarkRegisterParms;
  VA_AF3D breast = g_AF3DBreastEPItoT1;
  bool unchanged() const {
    const NPNTREGPARMS& now = g_LandmarkRegisterParms;
    const VA_AF3D& af = g_AF3DBreastEPItoT1;
    return std::memcmp(&lung, &g_LungSegParms, sizeof lung) == 0 && now.interpolation == landmarks.interpolation &&
           now.transformType == landmarks.transformType && now.degree == landmarks.degree &&
           now.sigma == landmarks.sigma && now.transformFile == landmarks.transformFile &&
           af.measure == breast.measure && af.inflate == breast.inflate && af.subsample == breast.subsample &&
           af.translationMax[1] == breast.translationMax[1] && af.scaleMax[1] == breast.scaleMax[1] &&
           af.power == breast.power && af.interpolation == breast.interpolation &&
           af.initialTransformFile == breast.initialTransformFile && af.finalTransformFile == breast.finalTransformFile;
  }
};

// Values the tests' presets do not hold, so that a record left behind shows.
void userValues() {
  g_AF3DBreastEPItoT1.measure = 5;
  g_AF3DBreastEPItoT1.inflate = 7.5;
  g_AF3DBreastEPItoT1.subsample = 4;
  g_AF3DBreastEPItoT1.translationMax[1] = 33;
  g_AF3DBreastEPItoT1.scaleMax[1] = 0.05;
  g_AF3DBreastEPItoT1.power = 9;
  g_AF3DBreastEPItoT1.interpolation = 3;
  g_AF3DBreastEPItoT1.initialTransformFile = L"/nowhere/start.vtf";
  g_AF3DBreastEPItoT1.finalTransformFile = L"/nowhere/final.vtf";
  g_LungSegParms.lung.airThreshold = 17.0;
  g_LungSegParms.trachea.minRadius = 3.25;
  g_LandmarkRegisterParms.interpolation = 4;
  g_LandmarkRegisterParms.transformType = 5;
  g_LandmarkRegisterParms.degree = 4;
  g_LandmarkRegisterParms.transformFile = L"/nowhere/user.vtf";
}

TEST_F(DataTree, SegmentationAndRegistrationGroupsPassAndLeaveTheUsersRecords) {
  userValues();
  const UserRecords before;
  ABT_SELECTIONS both;
  both.segmentation = both.fastRegistration = true;
  ASSERT_TRUE(ABT_RunGroups(both, groups_)) << shown();
  std::vector<std::string> labels = notAvailable("segmentation");
  for (const std::string& l : notAvailable("registration")) labels.push_back(l);
  ASSERT_EQ(ui_.messages.size(), 1u) << shown();
  const std::string summary = ui_.messages[0].toUtf8();
  EXPECT_EQ(summary.rfind("Number of tests failed = " + std::to_string(labels.size()) + "\n", 0), 0u) << summary;
  EXPECT_EQ(summary.find(" - FAIL"), std::string::npos) << summary;
  EXPECT_TRUE(before.unchanged());
}

TEST_F(DataTree, TheProstateSettingsRunInTheirOrderUnderTheirStandardNames) {
  const int expected[15][3] = {{1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {2, 0, 0}, {2, 1, 0}, {2, 2, 0}, {3, 0, 1}, {3, 0, 2},
                               {3, 0, 3}, {3, 1, 1}, {3, 1, 2}, {3, 1, 3}, {3, 2, 1}, {3, 2, 2}, {3, 2, 3}};
  const std::vector<ABT_LANDMARK_SETTING> settings = ABT_ProstateLandmarkSettings();
  ASSERT_EQ(settings.size(), 15u);
  for (size_t k = 0; k < settings.size(); ++k) {
    EXPECT_EQ(settings[k].transform, expected[k][0]) << k;
    EXPECT_EQ(settings[k].interpolation, expected[k][1]) << k;
    EXPECT_EQ(settings[k].degree, expected[k][2]) << k;
  }
  EXPECT_EQ(ABT_LandmarkStandardName(settings[0]).toUtf8(), "Prostate_UStoMRI_Rigid_Nearest Neighbor_build115.im");
  EXPECT_EQ(ABT_LandmarkStandardName(settings[14]).toUtf8(), "Prostate_UStoMRI_Polynomial_Wsinc2_polydeg3_build115.im");
  // Every standard of the loop is in the data tree.
  for (const ABT_LANDMARK_SETTING& setting : settings)
    EXPECT_TRUE(fs::exists(tree_ / "QM24_RegistrationManual" / ABT_LandmarkStandardName(setting).toUtf8()))
        << ABT_LandmarkStandardName(setting).toUtf8();
}

// Inputs that stop a test: the run ends naming it, and the user's records are as they were.
TEST_F(DataTree, InputsThatStopATestLeaveTheUsersRecords) {
  struct Case {
    const char* remove;       // a file of the tree deleted
    const char* replaceWith;  // or copied over it (another number of landmarks)
    bool segmentation;
    const char* entries;      // in the failure list
  };
  const Case cases[] = {
      {"QM24_RegistrationManual/Prostate_US_LM.vroi", nullptr, false,
       "\nABT_Registration3D_Landmarks - FAIL\n\nABT_Registration3D_Landmarks - COULD NOT RUN\n"},
      {"QM24_RegistrationManual/Prostate_US_LM.vroi", "QM24_RegistrationManual/MonkeySource_list.vroi", false,
       "\nABT_Registration3D_Landmarks - FAIL\n\nABT_Registration3D_Landmarks - COULD NOT RUN\n"},
      {"QM24_RegistrationManual/pet.twk", nullptr, false,
       "\nABT_Registration3D_Landmarks - FAIL\n\nABT_Registration3D_Landmarks - COULD NOT RUN\n"},
      {"LungSegCurrTm3D/LungMri_Result.twk", nullptr, true, "\nABT_LungSegCurrTm3D - COULD NOT RUN\n"},
      {"MouseHolder/Animal_3_Cmp.twk", nullptr, true, "\nABT_MouseHolder - COULD NOT RUN\n"},
      {"KidneySegFAP/KidneyAP_Result.twk", nullptr, true, "\nABT_KidneySegFAP - COULD NOT RUN\n"},
      // A breast document whose polyline is a closed contour, not the two-point segment.
      {"MapFit_WholeBreast/BR001.twk", "AbdominalFatSeg/Abdomen.twk", true, "\nABT_MapFit_WholeBreast - COULD NOT RUN\n"},
      {"MapFit_WholeBreast/BR001_RBmask.im", nullptr, true, "\nABT_MapFit_WholeBreast - COULD NOT RUN\n"},
      // A CT document without the cavity contour.
      {"AbdominalFatSeg/Abdomen.twk", "KidneySegFAP/KidneyAP.twk", true, "\nABT_AbdominalFatSeg - COULD NOT RUN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    const SetAside aside(tree_, c.remove, c.replaceWith);
    userValues();
    const UserRecords before;
    ui_.clear();
    ABT_SELECTIONS one;
    one.segmentation = c.segmentation;
    one.fastRegistration = !c.segmentation;
    EXPECT_FALSE(ABT_RunGroups(one, groups_));
    ASSERT_FALSE(ui_.messages.empty());
    const std::string list = ui_.messages.back().toUtf8();
    EXPECT_NE(list.find(c.entries), std::string::npos) << list;
    EXPECT_TRUE(before.unchanged());
  }
}

// A registration whose result is not integer (a real-valued ultrasound: its ANALYZE header turned
// to float voxels) is the test's error with its box, and the options come back.
TEST_F(DataTree, ANonIntegerLandmarkResultStopsTheTestWithItsMessage) {
  const fs::path header = tree_ / "QM24_RegistrationManual" / "prost_US.hdr";
  const fs::path image = tree_ / "QM24_RegistrationManual" / "prost_US.img";
  std::ifstream hin(header, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(hin)), std::istreambuf_iterator<char>());
  hin.close();
  ASSERT_EQ(bytes.size(), 348u);
  const int16_t datatype = 16, bitpix = 32;  // float32 (little-endian, as nibabel wrote it)
  std::memcpy(&bytes[70], &datatype, 2);
  std::memcpy(&bytes[72], &bitpix, 2);
  std::ofstream(header, std::ios::binary | std::ios::trunc) << bytes;
  std::ifstream iin(image, std::ios::binary);
  std::string voxels((std::istreambuf_iterator<char>(iin)), std::istreambuf_iterator<char>());
  iin.close();
  std::string real(voxels.size() * 2, '\0');
  for (size_t i = 0; i + 1 < voxels.size(); i += 2) {
    int16_t v = 0;
    std::memcpy(&v, &voxels[i], 2);
    const float f = float(v) + 0.25f;
    std::memcpy(&real[i * 2], &f, 4);
  }
  std::ofstream(image, std::ios::binary | std::ios::trunc) << real;

  userValues();
  const UserRecords before;
  ABT_SELECTIONS registration;
  registration.fastRegistration = true;
  EXPECT_FALSE(ABT_RunGroups(registration, groups_));
  ASSERT_GE(ui_.messages.size(), 3u) << shown();
  EXPECT_EQ(ui_.messages[0].toUtf8(),
            "ABT_Registration3D_Landmarks : Unexpected resulting volume type in Landmark Registration")
      << shown();
  const std::string list = ui_.messages.back().toUtf8();
  EXPECT_NE(list.find("\nABT_Registration3D_Landmarks - FAIL\n\nABT_Registration3D_Landmarks - COULD NOT RUN\n"),
            std::string::npos)
      << list;
  EXPECT_TRUE(before.unchanged());
}

// A "_Cmp" document of an animal the holder segmentation did not produce is one entry under its
// path; the group still runs to its end.
TEST_F(DataTree, AHolderComparisonDocumentWithoutItsAnimalIsOneEntry) {
  const fs::path folder = tree_ / "MouseHolder";
  fs::copy_file(folder / "Animal_4_Cmp.twk", folder / "Animal_5_Cmp.twk");
  ABT_SELECTIONS segmentation;
  segmentation.segmentation = true;
  ASSERT_TRUE(ABT_RunGroups(segmentation, groups_)) << shown();
  const std::string summary = ui_.messages.back().toUtf8();
  const std::string entry = "\n" + (folder / "Animal_5_Cmp.twk").string() + " - FAIL\n";
  EXPECT_NE(summary.find(entry), std::string::npos) << summary;
  EXPECT_EQ(summary.find(" - FAIL"), summary.rfind(" - FAIL")) << summary;
  EXPECT_EQ(summary.rfind("Number of tests failed = " + std::to_string(notAvailable("segmentation").size() + 1) + "\n", 0),
            0u)
      << summary;
}

// A BiCal brain case against its expected values: within 0.0001 of both CJV values and 0.00001 of
// the separation it passes, beyond any of them it is one entry under the document's name; without
// its expected values, or without a third layer to measure (a tissue ROI removed from the
// document), it cannot run.
TEST_F(DataTree, BrainBicalMeasuresKeepTheirTolerancesAndNeedBothTissueRois) {
  const fs::path folder = tree_ / "Bical";
  const fs::path values = folder / "expected_values.txt";
  std::ifstream in(values);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string key = "Brain_BiasY.twk ";
  const size_t at = original.find(key);
  ASSERT_NE(at, std::string::npos) << original;
  const size_t end = original.find('\n', at);
  std::istringstream fields(original.substr(at + key.size(), end - at - key.size()));
  double e[3] = {0, 0, 0};
  ASSERT_TRUE(fields >> e[0] >> e[1] >> e[2]);
  const ABT_TEST* row = nullptr;
  for (const ABT_TEST& t : groups_[ABT_CORE])
    if (t.label == L"ABT_Bical brain variant 3") row = &t;
  ASSERT_TRUE(row && row->run);

  struct Case {
    const char* what;
    double shift[3];      // added to the stored values
    bool dropLine;        // the case's line removed
    bool dropRoi;         // the grey-matter ROI removed from the document
    bool ran;
    const char* entry;    // in the failure list (empty: none)
  };
  const Case cases[] = {
      {"as stored", {0, 0, 0}, false, false, true, ""},
      {"blob CJV just within", {0.00009, 0, 0}, false, false, true, ""},
      {"voxel CJV beyond", {0, -0.00011, 0}, false, false, true, "\nBrain_BiasY.twk - FAIL\n"},
      {"separation just within", {0, 0, 0.000009}, false, false, true, ""},
      {"separation beyond", {0, 0, 0.000011}, false, false, true, "\nBrain_BiasY.twk - FAIL\n"},
      {"no expected values", {0, 0, 0}, true, false, false, "\nABT_Bical - FAIL\n"},
      {"one tissue ROI", {0, 0, 0}, false, true, false, "\nABT_Bical - FAIL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream line;
    line.precision(17);
    if (!c.dropLine) line << key << e[0] + c.shift[0] << ' ' << e[1] + c.shift[1] << ' ' << e[2] + c.shift[2];
    std::ofstream(values, std::ios::trunc) << original.substr(0, at) << line.str()
                                           << original.substr(c.dropLine ? end + 1 : end);
    const fs::path document = folder / "Brain_BiasY.twk";
    const fs::path kept = document.string() + ".kept";
    if (c.dropRoi) {
      fs::copy_file(document, kept);
      CDrawDoc* doc = TW_OpenImageDocument(CString::fromUtf8(document.string()), false, false);
      ASSERT_TRUE(doc && doc->GetActiveSet() && doc->GetActiveSet()->NumLayers() == 3);
      ASSERT_TRUE(doc->GetActiveSet()->RemoveLayer(2, true));
      ASSERT_TRUE(doc->Save(CString::fromUtf8(document.string()), nullptr, false, false, false));
      TW_CloseAllDocumentsBut(nullptr, false);
    }
    CString list;
    uint32_t count = 0;
    ui_.clear();
    EXPECT_EQ(row->run(CString::fromUtf8(tree_.string()), &list, &count), c.ran) << shown();
    EXPECT_EQ(list.toUtf8(), c.entry);
    EXPECT_EQ(count, *c.entry ? 1u : 0u);
    if (c.dropRoi) {
      fs::remove(document);
      fs::rename(kept, document);
    }
  }
  std::ofstream(values, std::ios::trunc) << original;
}

// Registration tests called on their own with inputs that stop them: each returns false with its
// own entry where it has one (the AutoFocus, mosaic and workflow tests have none), shows the box
// named for its check, closes every document and leaves the workflow's record as the user had it.
TEST_F(DataTree, RegistrationTestsStopOnInputsTheyCannotRunWith) {
  using TestRun = bool (*)(CString, CString*, uint32_t*);
  struct Case {
    const char* name;
    TestRun test;
    const char* remove;       // a file of the tree set aside
    const char* replaceWith;  // and this file copied in its place
    const char* entries;      // the failure list afterwards
    const char* box;          // the last box, when the test shows one
  };
  const Case cases[] = {
      {"initial transform file", ABT_RegWithInitTransform, "RegWithInitTransform/KneeLandmarks.vtf", nullptr, "", nullptr},
      {"reference of the EPI registration", ABT_WorkflowBreastLesion, "Workflow_BreastLesion/EPI-Anat_reg.twk",
       nullptr, "", nullptr},
      {"kidney study", ABT_Kidney4DReg, "PALVEN3D/Kidney4Dreg/KidneyDCE4D.twk", nullptr, "", nullptr},
      {"mosaic reference", ABT_MosaicReg, "MosaicReg/DtiMosaicRegResult.twk", nullptr, "", nullptr},
      {"expiration without landmarks",
       [](CString root, CString* list, uint32_t* count) { return ABT_FLEXR3D_CTLUNG(7, root, list, count); },
       "FLEXR/CTLUNG/CT_Expiration.twk", "FLEXR/CTLUNG/CTlungReg_v7.twk", "\nABT_FLEXR3D_CTLUNG - FAIL\n",
       "ABT_FLEXR3D_CTLUNG : Same number of manual landmarks is expected in both documents"},
      {"Jacobian reference", ABT_FLEXR3D_JACOBIANMAP, "FLEXR_Jacobian/HeadFlexrRegistration.twk", nullptr,
       "\nABT_FLEXR3D_JACOBIANMAP - FAIL\n", nullptr},
      {"lung series", ABT_FLEXR_MCSEG, "FLEXR/MCSEG/LungMRI4D.twk", nullptr, "\nABT_FLEXR_MCSEG - FAIL\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SetAside aside(tree_, c.remove, c.replaceWith);
    userValues();
    const UserRecords before;
    ui_.clear();
    CString list;
    uint32_t count = 0;
    EXPECT_FALSE(c.test(CString::fromUtf8(tree_.string()), &list, &count));
    EXPECT_EQ(list.toUtf8(), c.entries);
    EXPECT_EQ(count, *c.entries ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(ui_.lastMessage().toUtf8(), c.box) << shown();
    }
    EXPECT_EQ(TW_GetAllDocuments().size(), 0u);
    EXPECT_TRUE(before.unchanged());
  }
}

// The initial-transform test requires exactly three layers in its target after the registration:
// a target document of three layers (a fourth after the registration) stops it, without an entry.
// The Jacobian test requires exactly its two documents open: a third stops it with its box.
TEST_F(DataTree, RegistrationTestsRequireTheirLayerAndDocumentCounts) {
  const CString root = CString::fromUtf8(tree_.string());
  const CString knee = CString::fromUtf8((tree_ / "RegWithInitTransform" / "KneeTarget.twk").string());
  CDrawDoc* doc = TW_OpenImageDocument(knee, true, false);
  ASSERT_NE(doc, nullptr);
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  FRAME* frame = VA_VolClone(set->GetLayerVol(0)->frame);
  CVol* copy = set->GetLayerVol(0)->CloneByReformat(&frame);
  if (frame) PR_FrameDelete(&frame);
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(set->AddLayer(&copy, 100, 0, -1));
  ASSERT_TRUE(doc->Save(knee, nullptr, false, true, false));
  TW_CloseAllDocumentsBut(nullptr, false);
  CString list;
  uint32_t count = 0;
  EXPECT_FALSE(ABT_RegWithInitTransform(root, &list, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(list.IsEmpty()) << list.toUtf8();

  ASSERT_NE(TW_OpenImageDocument(CString::fromUtf8((tree_ / "FDG_MOCO" / "FDG_2tms.twk").string()), true, false),
            nullptr);
  ui_.clear();
  EXPECT_FALSE(ABT_FLEXR3D_JACOBIANMAP(root, &list, &count));
  EXPECT_EQ(list.toUtf8(), "\nABT_FLEXR3D_JACOBIANMAP - FAIL\n");
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ui_.lastMessage().toUtf8(), "ABT_FLEXR3D_Jacobian : Exactly two open documents are required");
  EXPECT_EQ(TW_GetAllDocuments().size(), 0u);
}

}  // namespace
