// The diffusion batches: b-values kept in a DICOM folder written by pydicom (the other files
// deleted only after Yes) and in copies of saved 4D documents.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "DiffusionBatch.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "ScriptedUi.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string last(const twk::ScriptedUi& ui) { return ui.lastMessage().toUtf8(); }

std::string fixtures(const std::string& args) {
  const std::string command = std::string(TWK_DEBIAN_PYTHON) + " " + TWK_BATCH_SOURCE_DIR +
                              "/tests/dicom_batch_fixtures.py " + args + " 2>&1";
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (pipe) ::pclose(pipe);
  return text;
}

TEST(DiffusionBatch, IntegerListAndCommonValues) {
  const double values[] = {0, 499.5, 1000.49, 2.5e3};
  EXPECT_EQ(twk::batch::TW_FormatIntegerList(values, 4).toUtf8(), " 0  500  1000  2500 ");
  EXPECT_EQ(twk::batch::TW_FormatIntegerList(values, 0).toUtf8(), "");
  double first[] = {0, 500, 1000, 50};
  int count = 4, uncommonCount = 1;
  double uncommon[10] = {50};
  const double other[] = {1000, 0, 800, 800};
  twk::batch::TW_SplitCommonValues(first, &count, uncommon, &uncommonCount, other, 4);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::vector<double>(first, first + 2), (std::vector<double>{0, 1000}));
  EXPECT_EQ(std::vector<double>(uncommon, uncommon + uncommonCount), (std::vector<double>{50, 500, 800}));
}

// BM1b: "0,1000" deletes exactly the b = 500 files after Yes and nothing after No; an absent
// value is named.
TEST(DiffusionBatch, DicomFolderKeepsTheChosenBvalues) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const auto folder = freshFolder("bm1b");
  ASSERT_EQ(fixtures("dwi '" + folder.string() + "'"), "");
  std::vector<std::string> all = listing(folder);
  ASSERT_EQ(all.size(), 12u);

  ui.answerFolder(wide(folder)).answerValuesText({L"0,1000"}).answerMessage(IDNO);
  EXPECT_FALSE(twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM());
  ASSERT_GE(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].toUtf8(), "b-values present :  0  500  1000 ");
  EXPECT_EQ(last(ui), "Some files in the folder " + folder.string() + " will be deleted. Proceed?");
  EXPECT_EQ(listing(folder), all);

  ui.clear();
  ui.answerFolder(wide(folder)).answerValuesText({L"700, 0"});
  EXPECT_FALSE(twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM());
  EXPECT_EQ(last(ui), "TW_BM1b_ExtractSpecifiedBvaluesDCM : Specified b-value = 700 is not present in any files");
  EXPECT_EQ(listing(folder), all);

  ui.clear();
  ui.answerFolder(wide(folder)).answerValuesText({L""});
  EXPECT_FALSE(twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM());
  EXPECT_EQ(listing(folder), all);

  ui.clear();
  ui.answerFolder(wide(folder)).answerValuesText({L"1000,0"}).answerMessage(IDYES);
  ASSERT_TRUE(twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM()) << last(ui);
  std::vector<std::string> kept;
  for (const std::string& name : all)
    if (name < "dwi_005.dcm" || name > "dwi_008.dcm") kept.push_back(name);
  EXPECT_EQ(listing(folder), kept);
}

// A 4x3x2 volume whose time points carry the b-values (or times) given; voxel x + 10y + 100z + 1000b.
CVol* dwi(const std::vector<double>& bvalues, bool asTime, const wchar_t* name) {
  const int T = int(bvalues.size());
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, T},
                         [&](int x, int y, int z, int t) { return x + 10 * y + 100 * z + 1000 * bvalues[size_t(t)]; }, name);
  std::vector<DYNCRD> dyn(size_t(T));
  for (int t = 0; t < T; ++t) {
    if (asTime) dyn[size_t(t)].time = 10.0 * t;
    else dyn[size_t(t)].bValue = bvalues[size_t(t)];
  }
  EXPECT_TRUE(vol->SetDynamicCoords(dyn.data(), T));
  return vol;
}

CVol* roi() {
  return makeVolume(FRM_ROI, 0, DIM3D{4, 3, 2, 1}, [](int x, int, int, int) { return x > 1; }, L"/data/lesion.nii");
}

void save(Documents& docs, std::vector<CDrawVol*> layers, const fs::path& path) {
  layers[0]->filter.level = 700;
  layers[0]->filter.width = 300;
  layers[0]->filter.scheme = 3;
  CDrawDoc* doc = docs.open(layers, wide(path));
  ASSERT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
  docs.close(doc);
}

// BM1a: the caption lists the common and uncommon values; "0,1000" leaves two time points in both
// documents, equal to their sources, with the layers' display filters; a document whose fourth
// dimension is time stops the job naming it.
TEST(DiffusionBatch, DocumentsKeepTheChosenBvalues) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("bm1a_source"), target = freshFolder("bm1a_target");
  save(docs, {makeLayer(dwi({0, 500, 1000}, false, L"/data/a.nii")), makeLayer(roi())}, source / "a.twk");
  save(docs, {makeLayer(dwi({0, 1000}, false, L"/data/b.nii"))}, source / "b.twk");
  ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"0,1000"});
  ASSERT_TRUE(twk::batch::TW_BM1a_ExtractSpecifiedBvaluesTWK(false)) << last(ui);
  EXPECT_EQ(last(ui), "Success : 2 files were processed");
  bool captioned = false;
  for (const CString& m : ui.messages) captioned = captioned || m.toUtf8() == "b-values present : common( 0  1000 ) uncommon( 500 )";
  EXPECT_TRUE(captioned);
  EXPECT_EQ(listing(target), (std::vector<std::string>{"a.twk", "b.twk"}));
  EXPECT_EQ(Documents::openCount(), 0);
  for (const char* name : {"a.twk", "b.twk"}) {
    SCOPED_TRACE(name);
    CDrawDoc* doc = TW_OpenImageDocument(wide(target / name), false, false);
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), name[0] == 'a' ? 2 : 1);
    const CVol* vol = set->GetLayerVol(0);
    ASSERT_EQ(vol->T(), 2);
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(vol->dyn[t].bValue, t == 0 ? 0.0 : 1000.0);
      EXPECT_EQ(twk::voxelValue(vol->frame, 3, 2, 1, t), 3 + 20 + 100 + (t == 0 ? 0.0 : 1000000.0));
    }
    EXPECT_EQ(set->GetLayer(0)->filter.scheme, 3);
    EXPECT_EQ(set->GetLayer(0)->filter.level, 700);
    if (name[0] == 'a') EXPECT_TRUE(set->GetLayerVol(1)->IsROI3D());
    docs.close(doc);
  }

  save(docs, {makeLayer(dwi({0, 1, 2}, true, L"/data/c.nii"))}, source / "c.twk");
  ui.clear();
  ui.answerValuesText({wide(source), wide(target)});
  EXPECT_FALSE(twk::batch::TW_BM1a_ExtractSpecifiedBvaluesTWK(false));
  EXPECT_EQ(last(ui), "TW_BM1a_ExtractSpecifiedBvaluesTWK : Invalid Dynamic dimension in " + (source / "c.twk").string());
  EXPECT_EQ(Documents::openCount(), 0);
}

}  // namespace
