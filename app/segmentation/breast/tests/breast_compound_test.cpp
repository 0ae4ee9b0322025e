// The breast FGT compound documents on a master folder made here (breast_phantom.py master): the
// pydicom series of case ABC, its input document, vector-ROI file and ROI; case DEF without its
// series. The left and right documents reopen with the four series and the ROI in one geometry,
// sub_1 (another pixel grid) resliced within interpolation error of scipy; DEF is listed as failed;
// a rerun skips ABC; bad case file names stop the run with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BreastCompoundDocuments.h"
#include "CommandTable.h"
#include "DicomLoad.h"
#include "DocumentFile.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "OpenDicomDir.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;
namespace fs = std::filesystem;

namespace {

std::string script() { return std::string(TWK_SOURCE_DIR) + "/app/segmentation/breast/tests/breast_phantom.py"; }

bool run(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) ADD_FAILURE() << out;
  return rc == 0;
}

void closeDoc(CDrawDoc* doc) {
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
}

std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The master folder: the script's series, the input documents of ABC and DEF (loaded from the
// fat-suppressed series, saved under T1_Pre_FS/sub) and the ROI file.
std::string makeMaster(const char* name) {
  const std::string master = twk::testing::testFolder(name).string();
  run("/usr/bin/python3 " + script() + " master " + master);
  fs::create_directories(master + "/T1_Pre_FS/sub");
  fs::create_directories(master + "/Compound");
  Documents docs;
  std::vector<std::string> series;
  for (const auto& e : fs::directory_iterator(master + "/fs_ABC")) series.push_back(e.path().string());
  std::sort(series.begin(), series.end());
  DICOMLOADREQ request{};
  EXPECT_TRUE(TW_SetDicomLoadRequest(&request, CString::fromUtf8(series.front()), DICOMLOAD_3D, false));
  CString folder = CString::fromUtf8(master + "/fs_ABC");
  CDrawDoc* input = TW_DlgOpenDicomDir(&folder, nullptr, false, true, &request, false);
  EXPECT_NE(input, nullptr);
  if (!input) return master;
  for (const char* file : {"abc_T1_PRE_FS.twk", "def_T1_PRE_FS.twk"})
    EXPECT_TRUE(input->Save(CString::fromUtf8(master + "/T1_Pre_FS/sub/" + file), nullptr, false, false, true));
  closeDoc(input);
  const std::vector<char> roi = readBytes(master + "/roi.raw");
  FramePtr frame(VA_CreateVol(roi.data(), 1, 160, 64, 40, 1));
  const SPC spc{0.8, 0.8, 2.0};
  EXPECT_TRUE(VA_RAW_VolSaveFile(CString::fromUtf8(master + "/ROIs/ABC_bilateral_ROI.im"), frame.get(), 0, &spc,
                                 nullptr, nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr, true));
  return master;
}

}  // namespace

// Applications > "Breast FGT prepare compound documents" on the master folder of the options, with
// two documents of the user's open (one of them changed): the run asks nothing about them, and they
// stay open and unchanged. A rerun skips ABC; a case whose series does not load ends the run with a
// message naming it and the step; of a case with one result, only the missing one is written: the
// existing file (the user's, or one the user has open) is not overwritten.
TEST(BreastCompoundDocuments, CasesAssembledSplitFailedListedAndResumed) {
  const std::string master = makeMaster("compound");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  auto ramp = [](int x, int y, int z, int) { return double(x + 2 * y + 3 * z); };
  CDrawDoc* mine = docs.open({twk::testkit::makeLayer(twk::optest::makeVolume(FRM_INT, 16, DIM3D{6, 5, 4, 1}, ramp))},
                             L"/data/mine.twk");
  CDrawDoc* changed = docs.open(
      {twk::testkit::makeLayer(twk::optest::makeVolume(FRM_INT, 16, DIM3D{5, 5, 3, 1}, ramp, L"/data/other.nii"))},
      L"/data/changed.twk");
  mine->SetModifiedFlag(false);
  changed->SetModifiedFlag();
  const std::vector<double> mineVoxels = twk::optest::voxels(mine->GetActiveSet()->GetBaseVol()->frame);
  const std::vector<double> changedVoxels = twk::optest::voxels(changed->GetActiveSet()->GetBaseVol()->frame);
  auto expectMineUntouched = [&] {
    EXPECT_EQ(TW_GetAllDocuments(), (std::vector<CDrawDoc*>{mine, changed}));
    if (!TW_IsDocumentOpen(mine) || !TW_IsDocumentOpen(changed)) return;
    EXPECT_EQ(twk::optest::voxels(mine->GetActiveSet()->GetBaseVol()->frame), mineVoxels);
    EXPECT_EQ(twk::optest::voxels(changed->GetActiveSet()->GetBaseVol()->frame), changedVoxels);
    EXPECT_EQ(mine->GetActiveSet()->NumLayers(), 1);
    EXPECT_EQ(changed->GetActiveSet()->NumLayers(), 1);
    EXPECT_FALSE(mine->IsModified());
    EXPECT_TRUE(changed->IsModified());
  };
  TW_EditOptions().fgtMasterFolder = CString::fromUtf8(master);
  const int row = twk::optest::rowId("Applications", "Breast FGT prepare compound documents");
  ASSERT_NE(row, 0);
  ASSERT_TRUE(TW_DispatchCommand(row, nullptr));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), CString(L"List of failed cases:\nDEF\n"));
  expectMineUntouched();

  std::vector<char> sub1(size_t(160) * 96 * 40 * 8);
  {
    std::ifstream in(master + "/sub1.raw", std::ios::binary);
    in.read(sub1.data(), std::streamsize(sub1.size()));
  }
  const auto* reference = reinterpret_cast<const double*>(sub1.data());
  int width = 0;
  for (const char* side : {"ABC_R.twk", "ABC_L.twk"}) {
    SCOPED_TRACE(side);
    CDrawDoc* doc = TW_OpenImageDocument(CString::fromUtf8(master + "/Compound/" + side), false, false);
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 5);
    const CVol* base = set->GetLayerVol(0);
    for (int i = 1; i < 5; ++i) {
      EXPECT_EQ(set->GetLayerVol(i)->W(), base->W());
      EXPECT_EQ(set->GetLayerVol(i)->H(), 64);
      EXPECT_EQ(set->GetLayerVol(i)->D(), 40);
    }
    // sub_1 (layer 2) against scipy's reslicing of the same samples, away from the grid's edge.
    const int x0 = width;
    double worst = 0;
    for (int z = 1; z < 39; ++z)
      for (int y = 1; y < 63; ++y)
        for (int x = 1; x < base->W() - 1; ++x) {
          const double ours = twk::voxelValue(set->GetLayerVol(2)->frame, x, y, z, 0);
          const double theirs = reference[(size_t(z) * 96 + y) * 160 + size_t(x0 + x)];
          worst = std::max(worst, std::fabs(ours - theirs));
        }
    EXPECT_LT(worst, 0.1 * 150);  // a tenth of the phantom's sub_1 signal
    width += base->W();
    closeDoc(doc);
  }
  EXPECT_EQ(width, 160);

  // GHI: its input document, and a series folder without a series.
  const std::string left = master + "/Compound/ABC_L.twk";
  const auto written = fs::last_write_time(left);
  fs::copy_file(master + "/T1_Pre_FS/sub/abc_T1_PRE_FS.twk", master + "/T1_Pre_FS/sub/ghi_T1_PRE_FS.twk");
  fs::create_directories(master + "/DICOMS/GHI/t1_pre_non_FS");
  std::ofstream(master + "/DICOMS/GHI/t1_pre_non_FS/notes.txt") << "no images here\n";
  ui.clear();
  ASSERT_TRUE(TW_DispatchCommand(row, nullptr));
  EXPECT_EQ(fs::last_write_time(left), written);
  EXPECT_EQ(ui.lastMessage(), L"TW_FGR_CreateCompoundDocument : Case GHI: the series of " +
                                  CString::fromUtf8(master) + L"/DICOMS/GHI/t1_pre_non_FS was not loaded. " +
                                  L"The run stopped.\nList of failed cases:\nDEF\n");
  expectMineUntouched();

  // ABC's right document gone and its left one a file of the user's: ABC is made again and only
  // the right result is written; the user's file stays as it was.
  fs::remove(master + "/T1_Pre_FS/sub/ghi_T1_PRE_FS.twk");
  const std::string right = master + "/Compound/ABC_R.twk";
  const std::vector<char> leftBytes = readBytes(left);
  fs::remove(right);
  std::ofstream(left, std::ios::binary) << "the user's own left document";
  const std::vector<char> usersLeft = readBytes(left);
  ui.clear();
  ASSERT_TRUE(TW_DispatchCommand(row, nullptr));
  EXPECT_EQ(readBytes(left), usersLeft);
  EXPECT_TRUE(fs::exists(right));
  EXPECT_EQ(ui.lastMessage(), CString(L"List of failed cases:\nDEF\n"));
  expectMineUntouched();

  // The same with the left document open in the program: its file is not written over.
  std::ofstream(left, std::ios::binary).write(leftBytes.data(), std::streamsize(leftBytes.size()));
  fs::remove(right);
  CDrawDoc* shown = TW_OpenImageDocument(CString::fromUtf8(left), false, false);
  ASSERT_NE(shown, nullptr);
  ui.clear();
  ASSERT_TRUE(TW_DispatchCommand(row, nullptr));
  EXPECT_EQ(readBytes(left), leftBytes);
  EXPECT_TRUE(fs::exists(right));
  EXPECT_EQ(ui.lastMessage(), CString(L"List of failed cases:\nDEF\n"));
  EXPECT_TRUE(TW_IsDocumentOpen(shown));
  EXPECT_FALSE(shown->IsModified());
  closeDoc(shown);
  expectMineUntouched();
}

TEST(BreastCompoundDocuments, BadCaseFileNamesStopTheRun) {
  const std::string master = twk::testing::testFolder("compound_names").string();
  fs::create_directories(master + "/T1_Pre_FS");
  fs::create_directories(master + "/Compound");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const struct {
    const char* file;
    const char* message;
  } cases[] = {{"xy_T1_PRE_FS.twk", ": case name should be 3 to 6 characters long."},
               {"abcdefg_T1_PRE_FS.twk", ": case name should be 3 to 6 characters long."},
               {"abc_T1.twk", ": T1_PRE_FS.twk suffix is missing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const auto& e : fs::directory_iterator(master + "/T1_Pre_FS")) fs::remove(e.path());
    const std::string path = master + "/T1_Pre_FS/" + c.file;
    std::ofstream(path) << "not read";
    ui.clear();
    EXPECT_FALSE(TW_FGR_CreateCompoundDocument(CString::fromUtf8(master), CString::fromUtf8(master + "/Compound")));
    EXPECT_EQ(ui.lastMessage(), CString(L"TW_FGR_CreateCompoundDocument : ") + CString::fromUtf8(path + c.message));
  }
  EXPECT_FALSE(TW_FGR_CreateCompoundDocument(CString::fromUtf8(master + "/none"), CString::fromUtf8(master)));
}
