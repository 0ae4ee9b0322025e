// The kinetic-model case test on case documents written in code: references written by a
// re-baseline pass are met by the next run, one changed map gives exactly one entry under its
// ".im" path, every bad input ends on the error path with its messages, and after every case,
// failed or not, the host's conversion records, the user's whole kinetic-model set-up (the input
// function a case clears among it), the option and the open documents are as before.
// An unattended run writes the case's boxes to the log without waiting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BatchFolders.h"
#include "BuildTestDriver.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DynExp.h"
#include "KineticModelHost.h"
#include "KineticSetup.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TestViews.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

namespace fs = std::filesystem;
using twk::testkit::makeLayer;
using twk::testkit::makeVol;

constexpr int kW = 6, kH = 5, kD = 2, kT = 12;

// A 4D MR volume of smooth curves (different in each voxel), its time points 5 s apart.
CVol* curveVolume(int t = kT) {
  CVol* vol = makeVol(FRM_REAL, kW, kH, kD, t, L"/data/curves.nii");
  for (int k = 0; k < t; ++k) vol->dyn[k].time = vol->dyn[k].timeEnd = 5.0 * k;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int k = 0; k < t; ++k)
          twk::setVoxelValue(vol->frame, x, y, z, k, 100 + 10 * x + 3 * y + z + (20 + x) * std::sin(0.3 * k + y));
  return vol;
}

CVol* roiVolume() {
  CVol* roi = makeVol(FRM_ROI, kW, kH, kD, 1, L"roi");
  const RECT3D box{1, 1, 0, kW - 2, kH - 2, kD - 1};
  VA_VolFillBox(roi->frame, 0, &box, true, 1.0);
  return roi;
}

// Writes a case document of the given layers; its kinetic-model block holds the catalogue's
// settings with plain signal conversions.
void writeDocument(const fs::path& path, std::vector<CVol*> layers) {
  fs::create_directories(path.parent_path());
  CDynExp writer;
  ASSERT_TRUE(writer.LoadDomain(CString(KINMODELS_LIBRARY)));
  writer.tissueConc.method = 0;
  writer.ifuncConc.method = 0;
  CDynExp* previous = TW_DocumentDynExp();
  TW_SetDocumentDynExp(&writer);
  CDrawDoc doc;
  std::vector<CDrawVol*> drawn;
  for (CVol* v : layers) drawn.push_back(makeLayer(v));
  twk::testkit::addSet(&doc, drawn);
  const bool saved = doc.Save(CString(path.string().c_str()), nullptr, false, false, false);
  TW_SetDocumentDynExp(previous);
  ASSERT_TRUE(saved);
}

int openDocuments() { return int(TW_GetAllDocuments().size()); }

class DiduCase : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = twk::testing::testFolder("buildtest_didu") / "data";
    fs::create_directories(root_);
    for (const char* name : {"TARNWICK_ABT_LOG", "TARNWICK_ABT_REBASELINE", "TARNWICK_ABT_REBASELINE_LIST"})
      ::unsetenv(name);
    TW_EditOptions().tempFolder = CString::fromUtf8(root_.parent_path().string());
    TW_EditOptions().imageOpenLayout = 2;
    TW_EditOptions().loadDmdbFromTwk = 0;
    views_.install();
    ASSERT_TRUE(host_.LoadDomain(CString(KINMODELS_LIBRARY)));
    // Settings of the user's that no case may leave changed.
    host_.tissueConc.method = 1;
    host_.tissueConc.hct = 0.42;
    host_.tissueConc.flipAngle = 15;
    host_.ifuncConc.method = 3;
    host_.ifuncConc.tr = 0.005;
    std::ofstream(root_ / "users_aif.txt") << "# name: users\n0 0\n5 3\n10 1.5\n";
    ASSERT_TRUE(host_.LoadInputFunction(CString::fromUtf8((root_ / "users_aif.txt").string())));
    TW_SetDynExpHost(&host_);
    TW_SetDocumentDynExp(&host_);  // case documents hand their settings to the program's host
    std::memcpy(&tissueBefore_, &host_.tissueConc, sizeof tissueBefore_);
    std::memcpy(&ifuncBefore_, &host_.ifuncConc, sizeof ifuncBefore_);
    setupBefore_ = twk::files::currentSetupBlock();
  }
  void TearDown() override {
    TW_CloseAllDocumentsBut(nullptr, false);
    TW_SetDynExpHost(nullptr);
    TW_SetDocumentDynExp(nullptr);
    views_.uninstall();
    for (const char* name : {"TARNWICK_ABT_LOG", "TARNWICK_ABT_REBASELINE", "TARNWICK_ABT_REBASELINE_LIST"})
      ::unsetenv(name);
    fs::remove_all(root_.parent_path());
  }

  bool run(int model, int variant = 0) {
    list_.Empty();
    count_ = 0;
    return ABT_DIDU(CString::fromUtf8(root_.string()), model, variant, &list_, &count_);
  }
  // The host's records and the option as before the case; no document left open.
  void expectRestored() const {
    EXPECT_EQ(std::memcmp(&tissueBefore_, &host_.tissueConc, sizeof tissueBefore_), 0);
    EXPECT_EQ(std::memcmp(&ifuncBefore_, &host_.ifuncConc, sizeof ifuncBefore_), 0);
    EXPECT_EQ(host_.NumberIfuncs(), 1);
    EXPECT_EQ(twk::files::currentSetupBlock(), setupBefore_);
    EXPECT_EQ(TW_Options().loadDmdbFromTwk, 0);
    EXPECT_EQ(openDocuments(), 0);
  }
  std::string shown() const {
    std::string text;
    for (const CString& m : ui_.messages) text += m.toUtf8() + "\n";
    return text;
  }
  fs::path caseFolder(const char* sub) const { return root_ / "DIDU" / sub; }

  twk::ScriptedUi ui_;
  twk::ScopedUi scoped_{ui_};
  fs::path root_;
  twk::testing::PresetSnapshot presets_;
  CDynExp host_;
  VA_CONCCONV tissueBefore_, ifuncBefore_;
  std::vector<uint8_t> setupBefore_;
  twk::abt::TestViews views_;
  CString list_;
  uint32_t count_ = 0;
};

TEST_F(DiduCase, ReferencesOfARebaselinePassAreMetAndOneChangedMapGivesOneEntry) {
  writeDocument(caseFolder("M0_SignalMeasurements") / "BP.twk", {curveVolume(), roiVolume()});
  ::setenv("TARNWICK_ABT_REBASELINE", "1", 1);
  ASSERT_TRUE(run(0)) << shown();
  ::unsetenv("TARNWICK_ABT_REBASELINE");
  expectRestored();
  std::vector<fs::path> maps;
  for (const auto& entry : fs::directory_iterator(caseFolder("M0_SignalMeasurements")))
    if (entry.path().extension() == ".im") maps.push_back(entry.path());
  ASSERT_GE(maps.size(), 2u) << "the model gives several maps";
  // The single-curve report of the first calculation is the stored text.
  ASSERT_TRUE(fs::exists(caseFolder("M0_SignalMeasurements") / "ClpbMsg_var0.txt"));
  const bool hasText = true;

  ASSERT_TRUE(run(0)) << shown();
  EXPECT_EQ(count_, 0u) << list_.toUtf8();
  expectRestored();
  if (hasText) {
    EXPECT_TRUE(fs::exists(caseFolder("M0_SignalMeasurements") / "CmpClpbMsg_var0.txt"));
  }

  // One voxel inside the ROI of one map moved by more than the bound.
  {
    const CString path = CString::fromUtf8(maps[0].string());
    std::unique_ptr<CVol> map(VA_RAW_LoadVolume(path, nullptr, nullptr, nullptr, false));
    ASSERT_TRUE(map && map->frame);
    twk::setVoxelValue(map->frame, 2, 2, 1, 0, twk::voxelValue(map->frame, 2, 2, 1, 0) + 0.5);
    ASSERT_TRUE(twk::batch::SaveVolumeAsNifti(map.get(), path, -1, nullptr, false));
  }
  ASSERT_TRUE(run(0)) << shown();
  EXPECT_EQ(count_, 1u) << list_.toUtf8();
  EXPECT_EQ(list_.toUtf8(), "\n" + maps[0].string() + " - FAIL\n");
  expectRestored();

  // A changed stored text is one entry under the stored text's path.
  if (hasText) {
    std::ofstream(caseFolder("M0_SignalMeasurements") / "ClpbMsg_var0.txt", std::ios::app) << "changed\n";
    ASSERT_TRUE(run(0)) << shown();
    EXPECT_NE(list_.toUtf8().find((caseFolder("M0_SignalMeasurements") / "ClpbMsg_var0.txt").string() + " - FAIL"),
              std::string::npos)
        << list_.toUtf8();
    EXPECT_EQ(count_, 2u) << list_.toUtf8();
  }
}

TEST_F(DiduCase, BadCaseDocumentsEndOnTheErrorPathWithTheirMessage) {
  struct Bad {
    const char* what;
    std::function<std::vector<CVol*>()> layers;
    const char* message;
  };
  const std::vector<Bad> cases = {
      {"three layers", [] { return std::vector<CVol*>{curveVolume(), roiVolume(), roiVolume()}; },
       "ABT_DIDU : Exactly 2 layers are required"},
      {"one layer", [] { return std::vector<CVol*>{curveVolume()}; }, "ABT_DIDU : Exactly 2 layers are required"},
      {"no ROI", [] { return std::vector<CVol*>{curveVolume(), curveVolume()}; },
       "ABT_DIDU : Integer volume and ROI are required"},
      {"one time point", [] { return std::vector<CVol*>{curveVolume(1), roiVolume()}; },
       "ABT_DIDU : 4D volume is required"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(caseFolder("M1_Variation"));
    writeDocument(caseFolder("M1_Variation") / "BP.twk", c.layers());
    ui_.clear();
    EXPECT_FALSE(run(1));
    ASSERT_GE(ui_.messages.size(), 2u) << shown();
    EXPECT_EQ(ui_.messages[ui_.messages.size() - 2].toUtf8(), c.message) << shown();
    EXPECT_EQ(ui_.lastMessage().toUtf8(), "Didu Model Failed: 1");
    EXPECT_EQ(count_, 0u);
    expectRestored();
  }
}

TEST_F(DiduCase, MissingInputsAndUnknownCasesEndOnTheErrorPath) {
  struct Bad {
    const char* what;
    int model, variant;
    bool loaded;
    const char* message;  // the box before "Didu Model Failed: <model>" (empty: none)
  };
  // The case document of model 9 exists; its input function "Arterial.txt" does not.
  writeDocument(caseFolder("M9_ExtendedTofts") / "KtransVeVa.twk", {curveVolume(), roiVolume()});
  const std::vector<Bad> cases = {
      {"missing input function", 9, 0, true, "ABT_DIDU : Failed to load Input Function file"},
      {"unsupported model", 99, 0, true, "ABT_DIDU : ABT: Unsupported DIDU model"},
      {"unsupported variant", 9, 1, true, "ABT_DIDU : ABT: Unsupported DIDU model"},
      {"missing case document", 19, 0, true, ""},
      {"no plug-in", 9, 0, false, "ABT_DIDU : Dynamic Expreriment Modelling DLL is not present"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    CDynExp unloaded;
    unloaded.tissueConc = host_.tissueConc;
    unloaded.ifuncConc = host_.ifuncConc;
    TW_SetDynExpHost(c.loaded ? &host_ : &unloaded);
    ui_.clear();
    EXPECT_FALSE(run(c.model, c.variant));
    const std::string failed = "Didu Model Failed: " + std::to_string(c.model);
    ASSERT_FALSE(ui_.messages.empty());
    EXPECT_EQ(ui_.lastMessage().toUtf8(), failed) << shown();
    if (*c.message) {
      ASSERT_GE(ui_.messages.size(), 2u);
      EXPECT_EQ(ui_.messages[ui_.messages.size() - 2].toUtf8(), c.message) << shown();
    }
    EXPECT_EQ(count_, 0u);
    TW_SetDynExpHost(&host_);
    if (!c.loaded) {
      EXPECT_EQ(std::memcmp(&tissueBefore_, &unloaded.tissueConc, sizeof tissueBefore_), 0);
      EXPECT_EQ(TW_Options().loadDmdbFromTwk, 0);
    } else {
      expectRestored();
    }
  }
}

// An unattended run of a failing case: its boxes go to the log and none is shown.
TEST_F(DiduCase, AnUnattendedRunWritesTheCaseBoxesToTheLog) {
  const fs::path log = root_.parent_path() / "abt.log";
  ::setenv("TARNWICK_ABT_LOG", log.c_str(), 1);
  ::setenv("TARNWICK_ABT_ROOT", root_.c_str(), 1);
  ABT_GROUPS groups;
  groups[ABT_DYNAMIC] = {{L"ABT_DIDU model 9 variant 0", {}, [](CString root, CString* list, uint32_t* count) {
                            return ABT_DIDU(root, 9, 0, list, count);
                          }}};
  ABT_SELECTIONS only;
  only.dynamic = true;
  EXPECT_FALSE(ABT_RunGroups(only, groups));
  ::unsetenv("TARNWICK_ABT_ROOT");
  EXPECT_TRUE(ui_.messages.empty()) << shown();
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  const std::string logged = text.str();
  const size_t missing = logged.find("ABT_DIDU : Failed to load Input Function file");
  const size_t failed = logged.find("Didu Model Failed: 9");
  EXPECT_NE(missing, std::string::npos) << logged;
  EXPECT_NE(failed, std::string::npos) << logged;
  EXPECT_LT(missing, failed);
  EXPECT_NE(logged.find("ABT_DIDU model 9 variant 0 - COULD NOT RUN"), std::string::npos) << logged;
  expectRestored();
}

}  // namespace
