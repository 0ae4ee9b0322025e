// The segmentation group's comparison of every open result document with its "_Cmp" document: the
// open results and the folder's "_Cmp" documents must match one to one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "AppOptions.h"
#include "BuildTestHarness.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ScriptedUi.h"
#include "SegmentationTests.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::testkit::addSet;
using twk::testkit::makeLayer;
using twk::testkit::makeVol;

// One integer layer with a ramp; shift changes one voxel.
std::vector<CDrawVol*> oneLayer(int shift = 0) {
  CVol* image = makeVol(FRM_INT, 8, 6, 3, 1, L"image", 1, 16);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) twk::setVoxelValue(image->frame, x, y, z, 0, x + 8 * y + 48 * z);
  if (shift) twk::setVoxelValue(image->frame, 2, 2, 1, 0, 1000 + shift);
  return {makeLayer(image)};
}

class CompareOpenDocs : public ::testing::Test {
 public:
  void SetUp() override {
    folder_ = twk::testing::testFolder("buildtest_segmentation");
    ::unsetenv("TARNWICK_ABT_REBASELINE");
    savedTemp_ = TW_Options().tempFolder;
    TW_EditOptions().tempFolder = CString::fromUtf8(folder_.string());
  }
  void TearDown() override {
    results_.clear();
    std::filesystem::remove_all(folder_);
    TW_EditOptions().tempFolder = savedTemp_;
  }
  CString path(const char* name) const { return CString::fromUtf8((folder_ / name).string()); }
  CString folder() const { return CString::fromUtf8(folder_.string() + "/"); }
  // A stored "_Cmp" document of one layer.
  void store(const char* name, int shift = 0) {
    CDrawDoc doc;
    addSet(&doc, oneLayer(shift));
    ASSERT_TRUE(doc.Save(path(name), nullptr, false, false, false));
  }
  // An open result document whose path has the given file name (not written).
  void result(const char* name, int shift = 0) {
    results_.push_back(std::make_unique<CDrawDoc>());
    results_.back()->SetPathName(path(name));
    results_.back()->SetTitle(CString::fromUtf8(name));
    addSet(results_.back().get(), oneLayer(shift));
  }
  int openDocuments() { return int(TW_GetAllDocuments().size()); }
  bool run() { return ABT_CompareOpenDocsWithCmp(folder(), &list_, &count_); }

  twk::ScriptedUi ui_;
  twk::ScopedUi scoped_{ui_};
  std::filesystem::path folder_;
  CString savedTemp_;
  std::vector<std::unique_ptr<CDrawDoc>> results_;
  CString list_;
  uint32_t count_ = 0;
};

// A holder segmentation that produced no document does not pass: each "_Cmp" document of the
// folder that no open document claims is one entry under its path.
TEST_F(CompareOpenDocs, EveryUnclaimedCmpDocumentIsAnEntry) {
  store("Holder_1_Cmp.twk");
  store("Holder_2_Cmp.twk");
  ASSERT_EQ(openDocuments(), 0);
  EXPECT_TRUE(run());
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(list_.toUtf8(), (L"\n" + path("Holder_1_Cmp.twk") + L" - FAIL\n\n" + path("Holder_2_Cmp.twk") + L" - FAIL\n").toUtf8());

  // One of the two produced: only the other one is missing.
  list_.Empty();
  count_ = 0;
  result("Holder_2.twk");
  EXPECT_TRUE(run());
  EXPECT_EQ(list_.toUtf8(), (L"\n" + path("Holder_1_Cmp.twk") + L" - FAIL\n").toUtf8());
  EXPECT_EQ(openDocuments(), 1);  // the comparison document is closed again
}

TEST_F(CompareOpenDocs, MatchingResultsPassAndADifferingOneIsOneEntry) {
  store("Holder_1_Cmp.twk");
  store("Holder_2_Cmp.twk");
  store("Atlas_Cmp.twk");
  result("Holder_1.twk");
  result("Holder_2.twk", 7);
  result("Atlas.twk");
  EXPECT_TRUE(run());
  EXPECT_EQ(count_, 1u);
  EXPECT_EQ(list_.toUtf8(), (L"\n" + path("Holder_2_Cmp.twk") + L" - FAIL\n").toUtf8());
  EXPECT_EQ(openDocuments(), 3);
}

TEST_F(CompareOpenDocs, AResultWithoutItsCmpDocumentCannotRun) {
  store("Holder_1_Cmp.twk");
  result("Holder_1.twk");
  result("Holder_3.twk");
  EXPECT_FALSE(run());
  EXPECT_EQ(openDocuments(), 2);
}

TEST_F(CompareOpenDocs, NothingOpenAndNothingStoredPasses) {
  EXPECT_TRUE(run());
  EXPECT_EQ(count_, 0u);
  EXPECT_TRUE(list_.IsEmpty());
}

}  // namespace
