// The harness on small reference documents written by the document code: what each kind of
// difference records, which boxes it shows, and which comparisons end a run as errors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BuildTestHarness.h"
#include "AppOptions.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "BatchFolders.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::testkit::addSet;
using twk::testkit::makeLayer;
using twk::testkit::makeVol;

// An integer volume with a ramp, a real volume and an ROI with a block: one set of three layers.
std::vector<CDrawVol*> threeLayers() {
  CVol* image = makeVol(FRM_INT, 12, 10, 4, 1, L"image", 1, 16);
  CVol* real = makeVol(FRM_REAL, 12, 10, 4, 1, L"real");
  CVol* roi = makeVol(FRM_ROI, 12, 10, 4, 1, L"mask");
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        twk::setVoxelValue(image->frame, x, y, z, 0, x + 12 * y + 120 * z);
        twk::setVoxelValue(real->frame, x, y, z, 0, 0.25 * x - y + z);
        twk::setRoiBit(roi->frame, x, y, z, 0, x > 2 && x < 9 && y > 1 && y < 8);
      }
  return {makeLayer(image), makeLayer(real), makeLayer(roi)};
}

class Harness : public ::testing::Test {
 public:  // the cases' changes reach the result set
  void SetUp() override {
    folder_ = twk::testing::testFolder("buildtest_harness");
    ::unsetenv("TARNWICK_ABT_REBASELINE");
    savedTemp_ = TW_Options().tempFolder;
    TW_EditOptions().tempFolder = CString::fromUtf8(folder_.string());  // document files need a work folder
    // The reference: a document file of the three layers.
    CDrawDoc reference;
    addSet(&reference, threeLayers());
    ASSERT_TRUE(reference.Save(path("Ref.twk"), nullptr, false, false, false));
    result_ = std::make_unique<CDrawDoc>();
    set_ = addSet(result_.get(), threeLayers());
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    TW_EditOptions().tempFolder = savedTemp_;
  }

  CString path(const char* name) const { return CString::fromUtf8((folder_ / name).string()); }
  CString folder() const { return CString::fromUtf8(folder_.string() + "/"); }
  bool compare(double tolerance = 0.0, const wchar_t* name = L"Ref.twk") {
    return ABT_CompareWithReferenceDoc(set_, folder(), name, tolerance, &list_, &count_);
  }
  FRAME* layer(int i) { return set_->GetLayerVol(i)->frame; }
  int openDocuments() { return int(TW_GetAllDocuments().size()); }

  twk::ScriptedUi ui_;
  twk::ScopedUi scoped_{ui_};
  std::filesystem::path folder_;
  CString savedTemp_;
  std::unique_ptr<CDrawDoc> result_;
  CDrawSet* set_ = nullptr;
  CString list_;
  uint32_t count_ = 0;
};

TEST_F(Harness, LogResultWritesOneEntryPerFailureSeparatedByEmptyLines) {
  ABT_LogResult(L"A", false, &list_, &count_);
  ABT_LogResult(L"ok", true, &list_, &count_);
  ABT_LogResult(L"B", false, &list_, &count_);
  EXPECT_EQ(list_.toUtf8(), "\nA - FAIL\n\nB - FAIL\n");
  EXPECT_EQ(count_, 2u);
  ABT_RecordNotAvailable(L"ABT_IDIF", &list_, &count_);
  EXPECT_EQ(list_.toUtf8(), "\nA - FAIL\n\nB - FAIL\n\nABT_IDIF - NOT AVAILABLE\n");
  EXPECT_EQ(count_, 3u);
}

// Each kind of difference against the reference: entry, box text, and the reference closed after.
TEST_F(Harness, DifferencesRecordOneEntryAndShowTheFirstDifferingLayer) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> change;
    double tolerance;
    bool fails;
    std::string box;  // empty: no box
  };
  const Case cases[] = {
      {"identical", [](Harness&) {}, 0.0, false, ""},
      {"one layer more",
       [](Harness& h) { h.set_->AppendLayer(makeLayer(makeVol(FRM_REAL, 12, 10, 4, 1, L"extra"))); }, 0.0, true, ""},
      {"five ROI voxels",
       [](Harness& h) {
         for (int x = 0; x < 5; ++x) twk::setRoiBit(h.layer(2), x, 9, 3, 0, !twk::roiBit(h.layer(2), x, 9, 3, 0));
       },
       0.0, true, "mask : ROI difference is 5 voxels"},
      // 480 voxels; one voxel 48 higher: a mean difference of 0.1.
      {"tolerance equal to the mean difference", [](Harness& h) { twk::setVoxelValue(h.layer(1), 3, 3, 1, 0, 0.75 - 3 + 1 + 48); },
       0.1, false, ""},
      {"tolerance 0", [](Harness& h) { twk::setVoxelValue(h.layer(1), 3, 3, 1, 0, 0.75 - 3 + 1 + 48); }, 0.0, true,
       "Mean Abs Difference real vs. real :  1.000000e-01"},
      {"first differing layer only",
       [](Harness& h) {
         twk::setVoxelValue(h.layer(0), 0, 0, 0, 0, 4800);
         twk::setRoiBit(h.layer(2), 0, 0, 0, 0, true);
       },
       0.0, true, "Mean Abs Difference image vs. image :  1.000000e+01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ui_.clear();
    c.change(*this);
    const int before = openDocuments();
    ASSERT_TRUE(compare(c.tolerance));
    EXPECT_EQ(openDocuments(), before);  // the reference is closed
    EXPECT_EQ(list_.toUtf8(), c.fails ? "\nRef.twk - FAIL\n" : "");
    EXPECT_EQ(count_, c.fails ? 1u : 0u);
    if (c.box.empty()) {
      EXPECT_TRUE(ui_.messages.empty());
    } else {
      ASSERT_EQ(ui_.messages.size(), 1u);
      EXPECT_EQ(ui_.messages[0].toUtf8(), c.box);
      EXPECT_EQ(ui_.messageTypes[0], unsigned(MB_OK | MB_ICONINFORMATION));
    }
    list_ = CString();
    count_ = 0;
    TearDown();
  }
}

// Two ROIs that the identity test tells apart (a voxel kind of another width is not possible for
// an ROI, so the sets differ by a voxel that the XOR sees): the tolerance plays no part.
TEST_F(Harness, RoiLayersFailWhateverTheTolerance) {
  twk::setRoiBit(layer(2), 0, 0, 0, 0, true);
  ASSERT_TRUE(compare(1e9));
  EXPECT_EQ(count_, 1u);
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].toUtf8(), "mask : ROI difference is 1 voxels");
}

// A layer of another size is a difference naming both sizes, not a comparison that cannot run.
TEST_F(Harness, OtherDimensionsAreADifferenceNotAnError) {
  CDrawDoc other;
  std::vector<CDrawVol*> layers = threeLayers();
  delete layers[1];
  layers[1] = makeLayer(makeVol(FRM_REAL, 12, 10, 5, 1, L"real"));
  set_ = addSet(&other, layers);
  ASSERT_TRUE(compare());
  EXPECT_EQ(list_.toUtf8(), "\nRef.twk - FAIL\n");
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].toUtf8(), "real : 12 x 10 x 5 x 1 differs from the reference size 12 x 10 x 4 x 1");
}

TEST_F(Harness, AReferenceThatDoesNotOpenIsAnErrorWithNothingRecorded) {
  EXPECT_FALSE(compare(0.0, L"Missing.twk"));
  std::ofstream(folder_ / "Broken.twk") << "not a document";
  EXPECT_FALSE(compare(0.0, L"Broken.twk"));
  EXPECT_TRUE(list_.IsEmpty());
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(openDocuments(), 1);  // only the result
}

// Re-baselining writes the result as the reference and records nothing; the next run compares.
TEST_F(Harness, RebaselineWritesTheResultAsTheReference) {
  twk::setVoxelValue(layer(0), 1, 1, 1, 0, 9999);
  ::setenv("TARNWICK_ABT_REBASELINE", "Other.twk,Ref.twk", 1);
  EXPECT_TRUE(ABT_Rebaselining(L"/any/where/Ref.twk"));
  EXPECT_FALSE(ABT_Rebaselining(L"Ref.twk.old"));
  ASSERT_TRUE(compare());
  ::unsetenv("TARNWICK_ABT_REBASELINE");
  EXPECT_EQ(count_, 0u);
  ASSERT_TRUE(compare());
  EXPECT_EQ(count_, 0u);
  EXPECT_TRUE(ui_.messages.empty());
}

// A test label in the list re-baselines every reference of that test while it runs, and only then.
TEST_F(Harness, ATestLabelRebaselinesEveryReferenceOfItsTest) {
  twk::setVoxelValue(layer(0), 1, 1, 1, 0, 9999);
  ::setenv("TARNWICK_ABT_REBASELINE", "ABT_Other,ABT_Mine", 1);
  EXPECT_FALSE(ABT_Rebaselining(L"Ref.twk"));
  {
    const ABT_RebaselineScope other(L"ABT_Unlisted");
    EXPECT_FALSE(ABT_Rebaselining(L"Ref.twk"));
  }
  {
    const ABT_RebaselineScope mine(L"ABT_Mine");
    EXPECT_TRUE(ABT_Rebaselining(L"Ref.twk"));
    ASSERT_TRUE(compare());
  }
  EXPECT_STREQ(std::getenv("TARNWICK_ABT_REBASELINE"), "ABT_Other,ABT_Mine");
  EXPECT_FALSE(ABT_Rebaselining(L"Ref.twk"));
  ::unsetenv("TARNWICK_ABT_REBASELINE");
  EXPECT_EQ(count_, 0u);
  ASSERT_TRUE(compare());  // the written reference holds the changed voxel
  EXPECT_EQ(count_, 0u);
  EXPECT_TRUE(ui_.messages.empty());
}

// The other comparison kinds: a stored volume, a text file, the largest difference.
TEST_F(Harness, StandardVolumeTextFileAndLargestDifference) {
  const CVol* image = set_->GetLayerVol(0);
  const CString standard = path("image_ref.im");
  ASSERT_TRUE(twk::batch::SaveVolumeAsNifti(image, standard, -1, nullptr, false));
  ASSERT_TRUE(ABT_CompareVolumeWithStandard(image, -1, standard, 0.0, 0.0, L"image_ref.im", &list_, &count_));
  EXPECT_EQ(count_, 0u);
  twk::setVoxelValue(layer(0), 2, 2, 2, 0, 7);
  ASSERT_TRUE(ABT_CompareVolumeWithStandard(image, -1, standard, 0.0, 0.0, L"image_ref.im", &list_, &count_));
  EXPECT_EQ(list_.toUtf8(), "\nimage_ref.im - FAIL\n");
  // Another size: a difference.
  CVol* small = makeVol(FRM_INT, 3, 3, 3, 1, L"small", 1, 16);
  ASSERT_TRUE(ABT_CompareVolumeWithStandard(small, -1, standard, 0.0, 0.0, L"image_ref.im", &list_, &count_));
  EXPECT_EQ(count_, 2u);
  delete small;
  // A truncated standard cannot be read: an error.
  std::filesystem::resize_file(folder_ / "image_ref.im", 40);
  EXPECT_FALSE(ABT_CompareVolumeWithStandard(image, -1, standard, 0.0, 0.0, L"image_ref.im", &list_, &count_));
  EXPECT_EQ(count_, 2u);

  std::ofstream(folder_ / "made.txt") << "a\tb\n1\t2\n";
  std::ofstream(folder_ / "expected.txt") << "a\tb\n1\t2\n";
  std::ofstream(folder_ / "other.txt") << "a\tb\n1\t3\n";
  ASSERT_TRUE(ABT_CompareTextFiles(path("made.txt"), path("expected.txt"), &list_, &count_));
  EXPECT_EQ(count_, 2u);
  ASSERT_TRUE(ABT_CompareTextFiles(path("made.txt"), path("other.txt"), &list_, &count_));
  EXPECT_EQ(count_, 3u);
  EXPECT_NE(list_.toUtf8().find("other.txt - FAIL\n"), std::string::npos);
  EXPECT_FALSE(ABT_CompareTextFiles(path("made.txt"), path("absent.txt"), &list_, &count_));

  FramePtr a(VA_VolCreateUniform(FRM_REAL, DIM3D{4, 4, 4, 1}, 1.0)), b(VA_VolCreateUniform(FRM_REAL, DIM3D{4, 4, 4, 1}, 1.0));
  twk::setVoxelValue(b.get(), 1, 2, 3, 0, 1.25);
  ASSERT_TRUE(ABT_CompareMaxDiff(a.get(), b.get(), 0.2501, L"ABT_DICOM_SaveREAL", &list_, &count_));
  EXPECT_EQ(count_, 3u);
  ASSERT_TRUE(ABT_CompareMaxDiff(a.get(), b.get(), 0.25, L"ABT_DICOM_SaveREAL", &list_, &count_));  // strictly below
  EXPECT_EQ(count_, 4u);
  FramePtr c(VA_VolCreateUniform(FRM_REAL, DIM3D{4, 4, 5, 1}, 1.0));
  EXPECT_FALSE(ABT_CompareMaxDiff(a.get(), c.get(), 0.01, L"ABT_DICOM_SaveREAL", &list_, &count_));

  // A text difference under the test's own label.
  ASSERT_TRUE(ABT_CompareTextFiles(path("made.txt"), path("other.txt"), &list_, &count_, L"ABT_Radiomics2D_INT"));
  EXPECT_EQ(count_, 5u);
  EXPECT_NE(list_.toUtf8().find("\nABT_Radiomics2D_INT - FAIL\n"), std::string::npos);
}

}  // namespace
