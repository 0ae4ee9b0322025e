// The diffusion batches: b-values kept in a DICOM folder written by pydicom (the other files
// deleted only after Yes) and in copies of saved 4D documents.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "CommandTable.h"
#include "DicomNesting.h"
#include "DiffusionBatch.h"
#include "DwiStudy.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "EscAfter.h"
#include "NestedDicom.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string last(const twk::ScriptedUi& ui) { return ui.lastMessage().toUtf8(); }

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

// BM1b: "0,1000" deletes exactly the b = 500 files, which the question's details list, after Yes
// and nothing after No; an absent value is named.
TEST(DiffusionBatch, DicomFolderKeepsTheChosenBvalues) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const auto folder = freshFolder("bm1b");
  ASSERT_EQ(dicomFixtures("dwi '" + folder.string() + "'"), "");
  std::vector<std::string> all = listing(folder);
  ASSERT_EQ(all.size(), 12u);

  ui.answerFolder(wide(folder)).answerValuesText({L"0,1000"}).answerMessage(IDNO);
  EXPECT_FALSE(twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM());
  ASSERT_EQ(ui.prompts.size(), 1u);
  ASSERT_EQ(ui.prompts[0].size(), 1u);
  EXPECT_EQ(ui.prompts[0][0].label.toUtf8(), "b-values present :  0  500  1000 ");
  EXPECT_EQ(ui.prompts[0][0].text.toUtf8(), " 0  500  1000 ");
  EXPECT_EQ(last(ui), "Some files in the folder " + folder.string() + " will be deleted. Proceed?");
  // Its details list the files of b = 500, every one the Yes would take.
  EXPECT_EQ(ui.messageDetails.back(), L"dwi_005.dcm\ndwi_006.dcm\ndwi_007.dcm\ndwi_008.dcm");
  EXPECT_EQ(listing(folder), all);

  ui.clear();
  ui.answerFolder(wide(folder)).answerValuesText({L"700, 0"});
  EXPECT_FALSE(twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM());
  EXPECT_EQ(last(ui), "TW_BM1b_ExtractSpecifiedBvaluesDCM : Specified b-value = 700 is not present in any files");
  EXPECT_EQ(listing(folder), all);

  // A list of no whole b-value ends the job saying so, through the row as the user runs it: nothing
  // asked after it, nothing deleted.
  const int row = twk::optest::rowId("Dynamic Analysis", "Extract specified b-values from DICOM files (BM1b)");
  ASSERT_NE(row, 0);
  for (const wchar_t* text : {L"", L"text", L" 1e12  1e12 ", L" nan  inf "}) {
    ui.clear();
    ui.answerFolder(wide(folder)).answerValuesText({text});
    TW_DispatchCommand(row, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(last(ui), "TW_BM1b_ExtractSpecifiedBvaluesDCM : No b-value is specified : " + CString(text).toUtf8());
    EXPECT_EQ(listing(folder), all);
  }

  ui.clear();
  ui.answerFolder(wide(folder)).answerValuesText({L"1000,0"}).answerMessage(IDYES);
  ASSERT_TRUE(twk::batch::TW_BM1b_ExtractSpecifiedBvaluesDCM()) << last(ui);
  std::vector<std::string> kept;
  for (const std::string& name : all)
    if (name < "dwi_005.dcm" || name > "dwi_008.dcm") kept.push_back(name);
  EXPECT_EQ(listing(folder), kept);
}

// "Load DWI study from a folder (BM1)" of a DICOM map folder holding, beside its series, a file
// whose sequences nest beyond what the toolkit may read and a run-length file whose two frames
// declare 17 GB: the batch's folder load left them out without a word. The document is made of the
// series, and the skipped files are named once, as a list, each with its cause.
TEST(DiffusionBatch, DwiStudyNamesTheDicomFilesItsFolderLoadSkipped) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto root = freshFolder("bm1_skipped"), output = freshFolder("bm1_skipped_out");
  const fs::path caseFolder = root / "Case1" / "IVIM_D";
  fs::create_directories(caseFolder);
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(twk::testing::writeNestedDicom((caseFolder / ("good_" + std::to_string(i) + ".dcm")).string(),
                                               {.depth = 2, .instance = i}));
  const fs::path deep = caseFolder / "deep.dcm", rle = caseFolder / "rle.dcm";
  ASSERT_TRUE(twk::testing::writeNestedDicom(deep.string(), {.depth = 3000, .seriesUid = "1.2.826.0.1.3680043.10.1114.9", .instance = 9}));
  ASSERT_TRUE(twk::testing::writeNestedDicom(
      rle.string(), {.rleFrames = 2, .rows = 65535, .seriesUid = "1.2.826.0.1.3680043.10.1114.8", .instance = 8}));
  const int row = twk::optest::rowId("Dynamic Analysis", "Load DWI study from a folder (BM1)");
  ASSERT_NE(row, 0);
  ui.answerValuesText({wide(root), L""}).answerMessage(IDYES).answerFolder(wide(output));
  TW_DispatchCommand(row, nullptr);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(last(ui), "1 documents were successfully constructed");
  EXPECT_EQ(listing(output), (std::vector<std::string>{"case1.twk"}));
  int lists = 0;
  for (const CString& m : ui.messages) {
    if (m.Find(L"files were skipped") < 0) continue;
    ++lists;
    EXPECT_GE(m.Find(wide(deep) + L" : " + CString::fromUtf8(twk::dicom::nestingTooDeepReason())), 0) << m.toUtf8();
    EXPECT_GE(m.Find(wide(rle) + L" : the frames of the multi-frame file cannot be split : its header declares 2 frames"), 0)
        << m.toUtf8();
  }
  EXPECT_EQ(lists, 1);
}

// A 4x3x2 volume whose time points carry the b-values (or times) given; voxel x + 10y + 100z + 1000b.
CVol* dwi(const std::vector<double>& bvalues, bool asTime, const wchar_t* name) {
  const int T = int(bvalues.size());
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, T},
                         [&](int x, int y, int z, int t) { return x + 10 * y + 100 * z + 1000 * bvalues[size_t(t)]; }, name);
  std::vector<DYNCRD> dyn(static_cast<size_t>(T));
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
  for (const auto& fields : ui.prompts)
    for (const auto& f : fields) captioned = captioned || f.label.toUtf8() == "b-values present : common( 0  1000 ) uncommon( 500 )";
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
    if (name[0] == 'a') {
      EXPECT_TRUE(set->GetLayerVol(1)->IsROI3D());
    }
    docs.close(doc);
  }

  save(docs, {makeLayer(dwi({0, 1, 2}, true, L"/data/c.nii"))}, source / "c.twk");
  ui.clear();
  ui.answerValuesText({wide(source), wide(target)});
  EXPECT_FALSE(twk::batch::TW_BM1a_ExtractSpecifiedBvaluesTWK(false));
  EXPECT_EQ(last(ui), "TW_BM1a_ExtractSpecifiedBvaluesTWK : Invalid Dynamic dimension in " + (source / "c.twk").string());
  EXPECT_EQ(Documents::openCount(), 0);
}

double frameSum(const FRAME* f) {
  double sum = 0;
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x) sum += twk::voxelValue(f, x, y, z, t);
  return sum;
}

// BM1 on NIfTI maps and ROI folders: the unpaired folders are reported, integer maps are scaled by
// their parameter, the ROI aligned by the geometry equals scipy's nearest-neighbour resampling,
// and folder names that differ only in case are refused.
TEST(DiffusionBatch, DwiStudyFromMapsAndRois) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto root = freshFolder("bm1"), output = freshFolder("bm1_out");
  const std::string sums = dicomFixtures("bm1 '" + (root / "img").string() + "' '" + (root / "roi").string() + "'");
  double dstar = 0, d = 0;
  int roiVoxels = 0;
  ASSERT_EQ(std::sscanf(sums.c_str(), "%lf %lf %d", &dstar, &d, &roiVoxels), 3) << sums;
  ui.answerMessage(IDYES).answerFolder(wide(output));
  ASSERT_TRUE(twk::batch::BM1_LoadDWIstudy(wide(root / "img"), wide(root / "roi"), false)) << last(ui);
  ASSERT_GE(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].toUtf8(), "1 Image//ROI pairs were found.\nFollowing Image folders have no matches:\n" +
                                         (root / "img" / "Case2").string() + "\nFollowing ROI folders have no matches:\n" +
                                         (root / "roi" / "Other").string() +
                                         "\nUse Orientation\\Position tags to align the ROIs in DICOM or NIFTI formats?\n");
  EXPECT_EQ(last(ui), "1 documents were successfully constructed");
  EXPECT_EQ(listing(output), (std::vector<std::string>{"case1.twk"}));
  EXPECT_EQ(Documents::openCount(), 0);
  CDrawDoc* doc = TW_OpenImageDocument(wide(output / "case1.twk"), false, false);
  ASSERT_NE(doc, nullptr);
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 3);
  std::map<std::string, const CVol*> byToken;
  for (int i = 0; i < 3; ++i) {
    const CVol* vol = set->GetLayerVol(i);
    const std::string name = vol->name.toUtf8();
    byToken[name.substr(name.find_last_of("\\/") + 1)] = vol;
  }
  ASSERT_TRUE(byToken.count("IVIM_DSTAR") && byToken.count("IVIM_D") && byToken.count("lesion.nii")) << byToken.begin()->first;
  EXPECT_TRUE(byToken["IVIM_DSTAR"]->IsReal());
  EXPECT_NEAR(frameSum(byToken["IVIM_DSTAR"]->frame), dstar, 1e-9);
  EXPECT_NEAR(frameSum(byToken["IVIM_D"]->frame), d, 1e-12);
  const std::unique_ptr<CVol> expected(VA_RAW_CreateVol(wide(root / "bm1_expected.nii"), false));
  ASSERT_TRUE(expected);
  const CVol* lesion = byToken["lesion.nii"];
  ASSERT_TRUE(lesion->IsROI());
  int differ = 0;
  for (int z = 0; z < lesion->D(); ++z)
    for (int y = 0; y < lesion->H(); ++y)
      for (int x = 0; x < lesion->W(); ++x)
        differ += (twk::voxelValue(lesion->frame, x, y, z, 0) != 0) != (twk::voxelValue(expected->frame, x, y, z, 0) != 0);
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(frameSum(lesion->frame), roiVoxels);
  docs.close(doc);

  fs::create_directories(root / "img" / "case1");
  fs::copy_file(root / "img" / "Case1" / "IVIM_DSTAR.nii", root / "img" / "case1" / "IVIM_DSTAR.nii");
  ui.clear();
  EXPECT_FALSE(twk::batch::BM1_LoadDWIstudy(wide(root / "img"), wide(root / "roi"), false));
  EXPECT_EQ(last(ui), "BM1_LoadDWIstudy : Image folders " + (root / "img" / "Case1").string() + " and " +
                          (root / "img" / "case1").string() + " would write the same document");
}

}  // namespace

namespace {

// Esc stops BM1a between documents, in either pass: stopped in the survey nothing is asked and the
// target keeps its files; stopped in the writing the documents written so far stay, whole, and no
// success is reported. A document that holds none of the chosen b-values is named.
TEST(DiffusionBatch, Bm1aStopsOnEscAndNamesADocumentWithoutTheValues) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("bm1a_esc_source"), target = freshFolder("bm1a_esc_target");
  save(docs, {makeLayer(dwi({0, 500, 1000}, false, L"/data/a.nii"))}, source / "a.twk");
  save(docs, {makeLayer(dwi({0, 1000}, false, L"/data/b.nii"))}, source / "b.twk");
  { FILE* f = std::fopen((target / "keep.txt").string().c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  {
    twk::testing::EscAfterReports esc(0);
    ui.answerValuesText({wide(source), wide(target)});
    EXPECT_FALSE(twk::batch::TW_BM1a_ExtractSpecifiedBvaluesTWK(true));
    EXPECT_TRUE(esc.Pressed());
  }
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(listing(target), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(Documents::openCount(), 0);
  {
    // Two reports in the survey, then the first of the writing.
    twk::testing::EscAfterReports esc(2);
    ui.clear();
    // The target's file goes after Yes to the question that names it.
    ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"0,1000"}).answerMessage(IDYES);
    EXPECT_FALSE(twk::batch::TW_BM1a_ExtractSpecifiedBvaluesTWK(true));
    EXPECT_TRUE(esc.Pressed());
  }
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(listing(target), (std::vector<std::string>{"a.twk"}));
  EXPECT_NE(last(ui), "Success : 2 files were processed");
  EXPECT_EQ(Documents::openCount(), 0);

  // b holds no 500.
  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"500"}).answerMessage(IDYES);
  EXPECT_FALSE(twk::batch::TW_BM1a_ExtractSpecifiedBvaluesTWK(false));
  EXPECT_EQ(last(ui), "TW_BM1a_ExtractSpecifiedBvaluesTWK : None of the specified b-values is present in " +
                          (source / "b.twk").string());
  EXPECT_EQ(Documents::openCount(), 0);
}

// Esc stops BM1 before the next case: the document of the case at hand is saved whole, no later
// one is made, and no success is reported.
TEST(DiffusionBatch, Bm1StopsOnEscBetweenCases) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto root = freshFolder("bm1_esc"), output = freshFolder("bm1_esc_out");
  const std::string sums = dicomFixtures("bm1 '" + (root / "img").string() + "' '" + (root / "roi").string() + "'");
  ASSERT_TRUE(fs::exists(root / "img" / "Case2")) << sums;
  ui.answerFolder(wide(output));
  {
    twk::testing::EscAfterReports esc(0);
    EXPECT_FALSE(twk::batch::BM1_LoadDWIstudy(wide(root / "img"), L"", true)) << last(ui);
    EXPECT_TRUE(esc.Pressed());
  }
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(listing(output), (std::vector<std::string>{"case1.twk"}));
  EXPECT_NE(last(ui), "2 documents were successfully constructed");
  EXPECT_EQ(Documents::openCount(), 0);
}

}  // namespace
