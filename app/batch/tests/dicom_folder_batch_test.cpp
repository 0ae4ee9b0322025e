// The DICOM folder batches on trees written by pydicom: conversion against dcm2niix, smoothing
// against scipy.ndimage, the PET tag correction read back by pydicom, and the refusals that must
// leave every source file in place.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "DicomFolderBatch.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "EscAfter.h"
#include "ImageOpen.h"
#include "ManyPartsDicom.h"
#include "PetTagCorrection.h"
#include "ScriptedUi.h"
#include "TestPaths.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

#ifndef TWK_BATCH_SOURCE_DIR
#error "TWK_BATCH_SOURCE_DIR must be defined"
#endif

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string fixtures(const std::string& args) {
  return run(std::string(TWK_DEBIAN_PYTHON) + " " + TWK_BATCH_SOURCE_DIR + "/tests/dicom_batch_fixtures.py " + args +
             " 2>&1");
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Every file below a folder, relative, sorted.
std::vector<std::string> filesBelow(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string last(const twk::ScriptedUi& ui) { return ui.lastMessage().toUtf8(); }

bool hasMessage(const twk::ScriptedUi& ui, const std::string& text) {
  for (const CString& m : ui.messages)
    if (m.toUtf8() == text) return true;
  return false;
}

// A document of the user's own, open while the batch runs.
CDrawDoc* userDocument(Documents& docs) {
  return docs.open({makeLayer(makeVolume(FRM_INT, 16, DIM3D{4, 3, 2, 1}, [](int x, int y, int z, int) { return x + 10 * y + 100 * z; },
                                         L"/data/user.nii"))},
                   L"/data/user.twk");
}

bool userDocumentIntact(CDrawDoc* doc) {
  const std::vector<CDrawDoc*> all = TW_GetAllDocuments();
  if (std::find(all.begin(), all.end(), doc) == all.end()) return false;
  const CVol* vol = doc->GetActiveSet()->GetBaseVol();
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        if (twk::voxelValue(vol->frame, x, y, z, 0) != x + 10 * y + 100 * z) return false;
  return true;
}

// Conversion to NIfTI: a folder of two series gives S_0 and S_1, one of one series T; T equals
// dcm2niix's volume; the user's document stays open and unchanged. The document mode writes the
// same voxels.
TEST(DicomFolderBatch, ConversionNamesVoxelsAndTheUsersDocument) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("convert_source"), target = freshFolder("convert_target"),
             documents = freshFolder("convert_documents");
  ASSERT_EQ(fixtures("convert " + q(source)), "");
  CDrawDoc* mine = userDocument(docs);
  ui.answerValuesText({wide(source), wide(target)});
  ASSERT_TRUE(twk::batch::TW_ConvertDicomSubfolders(false)) << last(ui);
  EXPECT_EQ(last(ui), "Ssuccessfully converted 3 volumes");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"S_0.nii", "S_1.nii", "T.nii"}));
  EXPECT_TRUE(userDocumentIntact(mine));
  EXPECT_EQ(Documents::openCount(), 1);
  const std::string compared =
      fixtures("niix " + q(source / "lvl1" / "lvl2" / "T") + " " + q(freshFolder("convert_niix")) + " " + q(target / "T.nii"));
  double voxels = 1, affine = 1;
  ASSERT_EQ(std::sscanf(compared.c_str(), "%lf %lf", &voxels, &affine), 2) << compared;
  EXPECT_LE(voxels, 1e-6);
  EXPECT_LE(affine, 1e-4);

  ui.answerValuesText({wide(source), wide(documents)});
  ASSERT_TRUE(twk::batch::TW_ConvertDicomSubfolders(true)) << last(ui);
  EXPECT_EQ(listing(documents), (std::vector<std::string>{"S_0.twk", "S_1.twk", "T.twk"}));
  EXPECT_TRUE(userDocumentIntact(mine));
  for (const char* name : {"S_1", "T"}) {
    SCOPED_TRACE(name);
    CDrawDoc* saved = TW_OpenImageDocument(wide(documents / (std::string(name) + ".twk")), false, false);
    CDrawDoc* nifti = TW_OpenImageDocument(wide(target / (std::string(name) + ".nii")), false, false);
    ASSERT_TRUE(saved && nifti);
    const CVol* a = saved->GetActiveSet()->GetBaseVol();
    const CVol* b = nifti->GetActiveSet()->GetBaseVol();
    ASSERT_EQ(a->TotNumVox(), b->TotNumVox());
    double worst = 0;
    for (int z = 0; z < a->D(); ++z)
      for (int y = 0; y < a->H(); ++y)
        for (int x = 0; x < a->W(); ++x)
          worst = std::max(worst, std::abs(twk::voxelValue(a->frame, x, y, z, 0) - twk::voxelValue(b->frame, x, y, z, 0)));
    EXPECT_EQ(worst, 0);
    docs.close(saved);
    docs.close(nifti);
  }
}

// Series of one name in a folder are converted one by one, each document closed before the next
// series loads: the documents name their volumes as when all of them were open at once ("_2", "_3"
// after the first), and no document stays open.
TEST(DicomFolderBatch, SeriesOfOneNameKeepTheirNumberedNames) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("same_names_source"), target = freshFolder("same_names_target");
  fs::create_directories(source / "S");
  for (int i = 1; i <= 3; ++i) {
    const std::string bytes =
        twk::testing::manyPartsDicom({.seriesUid = "1.2.826.0.1.3680043.10.1151.50." + std::to_string(i)});
    std::ofstream(source / "S" / ("im" + std::to_string(i) + ".dcm"), std::ios::binary) << bytes;
  }
  ui.answerValuesText({wide(source), wide(target)});
  ASSERT_TRUE(twk::batch::TW_ConvertDicomSubfolders(true)) << last(ui);
  EXPECT_EQ(listing(target), (std::vector<std::string>{"S_0.twk", "S_1.twk", "S_2.twk"}));
  EXPECT_EQ(Documents::openCount(), 0);
  std::vector<CString> names;
  for (const char* file : {"S_0.twk", "S_1.twk", "S_2.twk"}) {
    CDrawDoc* doc = TW_OpenImageDocument(wide(target / file), false, false);
    ASSERT_TRUE(doc) << file;
    names.push_back(doc->GetActiveSet()->GetBaseVol()->name);
    docs.close(doc);
  }
  EXPECT_EQ(names[1], names[0] + L"_2");
  EXPECT_EQ(names[2], names[0] + L"_3");
}

// Equal and nested folders and two series folders of one name are refused before anything is
// deleted: every source file stays.
TEST(DicomFolderBatch, RefusalsLeaveTheSourceInPlace) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("refuse_source");
  ASSERT_EQ(fixtures("convert " + q(source)), "");
  fs::create_directories(source / "inner");
  const auto outside = freshFolder("refuse_outside");
  const std::vector<std::string> before = filesBelow(source);
  struct Case {
    const char* label;
    fs::path from, to;
    int job;  // 0 NIfTI, 1 documents, 2 smoothing, 3 PET one case, 4 PET batch
    std::string message;
  };
  const std::string different = " : Source and Target folders should be different";
  const std::vector<Case> cases = {
      {"equal", source, source, 0, "TW_ConvertDicomSubfolders" + different},
      {"target inside", source, source / "inner", 1, "TW_ConvertDicomSubfolders" + different},
      {"source inside", source / "lvl1", source, 2, "TW_BatchSmoothDicomFolder" + different},
      {"pet equal", source, source, 3, "TW_FixDicomTagsPerNIHinstruc" + different},
      {"pet nested", source, source / "inner", 4, "TW_BatchFixDicomTagsPerNIHinstruc" + different},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ui.clear();
    ui.answerValuesText({wide(c.from), wide(c.to)});
    bool ok = true;
    switch (c.job) {
      case 0: ok = twk::batch::TW_ConvertDicomSubfolders(false); break;
      case 1: ok = twk::batch::TW_ConvertDicomSubfolders(true); break;
      case 2: ok = twk::batch::TW_BatchSmoothDicomFolder(0); break;
      case 3: ok = twk::batch::TW_FixDicomTagsPerNIHinstruc(); break;
      default: ok = twk::batch::TW_BatchFixDicomTagsPerNIHinstruc(); break;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(hasMessage(ui, c.message)) << last(ui);
    EXPECT_EQ(filesBelow(source), before);
  }
  // Two series folders named S at different depths would write one S.nii.
  fs::create_directories(source / "other" / "S");
  fs::copy_file(source / "lvl1" / "lvl2" / "T" / "third_001.dcm", source / "other" / "S" / "x.dcm");
  ui.clear();
  ui.answerValuesText({wide(source), wide(outside)});
  EXPECT_FALSE(twk::batch::TW_ConvertDicomSubfolders(false));
  EXPECT_EQ(last(ui), "TW_ConvertDicomSubfolders : Subfolders " + (source / "lvl1" / "S").string() + " and " +
                          (source / "other" / "S").string() + " have the same name");
  EXPECT_TRUE(listing(outside).empty());
}

// The smoothing batch mirrors a three-level tree; each output is valid DICOM and equals scipy's
// Gaussian (radius 2 voxels) within rounding; a real-valued series and another open document stop it with their messages.
TEST(DicomFolderBatch, SmoothingMirrorsTheTreeAndEqualsScipy) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("smooth_source"), target = freshFolder("smooth_target");
  ASSERT_EQ(fixtures("smooth " + q(source)), "");
  const VA_VOLSMOOTH saved = twk::batch::g_VolSmoothDicomFolder;
  // Process 3D, Separable, Radius, Constrain by mask, Kernel (Gaussian).
  ui.answerValuesText({wide(source), wide(target)}).answerValues({1, 0, 2.0, 0, 1}).answerMessage(IDYES);
  ASSERT_TRUE(twk::batch::TW_BatchSmoothDicomFolder(0)) << last(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(last(ui), "Ssuccessfully smoothed 2 out of 2 volumes");
  EXPECT_EQ(filesBelow(target), (std::vector<std::string>{"a/b/c/V0_0.dcm", "d/V1_0.dcm"}));
  EXPECT_EQ(Documents::openCount(), 0);
  for (const auto& [in, out] : {std::pair{source / "a" / "b" / "c", target / "a" / "b" / "c" / "V0_0.dcm"},
                                std::pair{source / "d", target / "d" / "V1_0.dcm"}}) {
    SCOPED_TRACE(out.string());
    EXPECT_EQ(run("dcmdump -q " + q(out) + " >/dev/null 2>&1; echo $?"), "0");
    const std::string difference = fixtures("gauss " + q(in) + " " + q(out));
    char* end = nullptr;
    const double d = std::strtod(difference.c_str(), &end);
    ASSERT_NE(end, difference.c_str()) << difference;
    EXPECT_LE(d, 0.5 + 1e-9);
  }

  const auto real = freshFolder("smooth_real");
  ASSERT_EQ(fixtures("real " + q(real)), "");
  ui.clear();
  ui.answerValuesText({wide(real), wide(freshFolder("smooth_real_out"))}).answerValues({1, 1, 2.0, 0, 1}).answerMessage(IDNO);
  EXPECT_FALSE(twk::batch::TW_BatchSmoothDicomFolder(0));
  EXPECT_EQ(last(ui), "TW_BatchSmoothDicomFolder : Real valued volumes are not allowed in this operation");
  EXPECT_EQ(Documents::openCount(), 0);

  CDrawDoc* mine = userDocument(docs);
  ui.clear();
  ui.answerValuesText({wide(source), wide(freshFolder("smooth_busy_out"))}).answerValues({1, 1, 2.0, 0, 1}).answerMessage(IDNO);
  EXPECT_FALSE(twk::batch::TW_BatchSmoothDicomFolder(0));
  EXPECT_EQ(last(ui), "TW_GetSingleVolumetricDoc : Exactly one document should be opened in Tarnwick.");
  EXPECT_TRUE(userDocumentIntact(mine));
  EXPECT_EQ(Documents::openCount(), 1);
  twk::batch::g_VolSmoothDicomFolder = saved;
}

TEST(PetTagCorrection, TracerCategoryTable) {
  const std::vector<std::pair<const wchar_t*, const char*>> cases = {
      {L"[11C]PIB", "Amyloid_PIB"},       {L"18F-Florbetaben", "Amyloid_Florbetaben"}, {L"PIB PI2620", "Amyloid_PIB"},
      {L"PI2620 then PIB", "Amyloid_PIB"}, {L"MK6240", "Tau_MK6240"},                   {L"18F-PI2620", "Tau_PI2620"},
      {L"PI-2620", "Unknown"},             {L"FDG", "Unknown"},                         {L"pib", "Unknown"},
      {L"", "Unknown"}};
  for (const auto& [text, category] : cases) {
    CString out;
    twk::batch::GetTracerCategory(text, &out);
    EXPECT_EQ(out.toUtf8(), category) << CString(text).toUtf8();
  }
}

// All files of the case's STUDY_1 series folder, read back by pydicom: "instance|acq time|...".
std::vector<std::string> petRows(const fs::path& study, const std::string& tags) {
  std::vector<std::string> rows;
  std::stringstream lines(fixtures("tagsdir " + q(study) + " " + tags));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) rows.push_back(line);
  std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  return rows;
}

// The batch: a [11C]PIB case of 47 slices and 3 frames and a case starting 23:59:50 without a
// dose; read back, every header holds the table's values, the times advance by the frame
// durations and wrap at midnight, and the log has one line per case.
TEST(PetTagCorrection, BatchWritesTheTableAndTheLog) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("pet_source"), target = freshFolder("pet_target");
  ASSERT_EQ(fixtures("pet " + q(source / "case1") + " Dynamic '[11C]PIB' 100000 370 47 30000 30000 60000"), "");
  ASSERT_EQ(fixtures("pet " + q(source / "late") + " Dynamic FDG 235950 - 2 30000 30000"), "");
  CDrawDoc* mine = userDocument(docs);
  ui.answerValuesText({wide(source), wide(target)});
  CString log;
  ASSERT_TRUE(twk::batch::TW_BatchFixDicomTagsPerNIHinstruc(&log)) << last(ui);
  EXPECT_TRUE(userDocumentIntact(mine));
  EXPECT_EQ(Documents::openCount(), 1);
  EXPECT_FALSE(fs::exists(target / "FixTagTempDir"));
  ASSERT_TRUE(fs::is_directory(target / "case1" / "PATIENT_1" / "STUDY_1"));
  const std::string text = log.toUtf8();
  EXPECT_NE(text.find("Number of cases : 2\nSource folder : " + source.string() + "\nOutput folder : " + target.string() +
                      "\n\nID\tStudyDate\tRadiopharmaceutical\tRadionuclideTotalDose\tRadiopharmaceuticalStartTime\tSeriesTime\n"
                      "case1\t20240102\tAmyloid_PIB\t370\t095500.000000\t100000\nlate\t20240102\tUnknown\tnone\t095500.000000\t235950\n"),
            std::string::npos)
      << text;
  ASSERT_FALSE(ui.shownFileTexts.empty());

  // Instance, Acquisition Time, Series Description, Study Description, Number of Time Slices,
  // Images in Acquisition, Image Type, Model, Series Type, corrections, Scatter Fraction, Content Time.
  const std::string tags = "00200013 00080032 0008103E 00081030 00540101 00201002 00080008 00081090 00541000 00541100 "
                           "00541101 00541105 00541323 00080033 0020000E";
  const std::vector<std::string> rows = petRows(target / "case1" / "PATIENT_1" / "STUDY_1", tags);
  ASSERT_EQ(rows.size(), 141u);
  std::set<std::string> uids;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    const char* times[] = {"100000", "100030", "100100"};
    const std::string expected = std::to_string(i + 1) + "|" + times[i / 47] +
                                 ".000000|Dynamic Amyloid_PIB|Dynamic Amyloid_PIB|3|47|['ORIGINAL', 'PRIMARY', 'DYNAMIC', "
                                 "'AC']|Biograph_mMR|['DYNAMIC', 'IMAGE']|DLYD|measured|Model-based|-|-|";
    EXPECT_EQ(rows[i].substr(0, expected.size()), expected);
    uids.insert(rows[i].substr(rows[i].rfind('|') + 1));
  }
  EXPECT_EQ(uids.size(), 1u);
  const std::vector<std::string> late = petRows(target / "late" / "PATIENT_1" / "STUDY_1", "00200013 00080032");
  EXPECT_EQ(late, (std::vector<std::string>{"1|235950.000000", "2|235950.000000", "3|000020.000000", "4|000020.000000"}));
}

// A missing frame duration names the element and the file; an integer case stops the batch with
// its message; both end in "Batch processing failure"; cases written before stay.
TEST(PetTagCorrection, BatchFailures) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("pet_bad_source"), target = freshFolder("pet_bad_target");
  ASSERT_EQ(fixtures("pet " + q(source / "a_good") + " Dynamic PIB 100000 1 2 1000 1000"), "");
  ASSERT_EQ(fixtures("smooth " + q(source / "b_integer")), "");
  ui.answerValuesText({wide(source), wide(target)});
  EXPECT_FALSE(twk::batch::TW_BatchFixDicomTagsPerNIHinstruc());
  EXPECT_TRUE(hasMessage(ui, "TW_BatchFixDicomTagsPerNIHinstruc : Real value 4D volume is not present in " +
                                 (source / "b_integer").string()));
  EXPECT_EQ(last(ui), "Batch processing failure");
  EXPECT_TRUE(fs::is_directory(target / "a_good" / "PATIENT_1" / "STUDY_1"));
  EXPECT_FALSE(fs::exists(target / "FixTagTempDir"));

  const auto noDuration = freshFolder("pet_noduration"), out = freshFolder("pet_noduration_out");
  ASSERT_EQ(fixtures("pet " + q(noDuration / "c") + " Dynamic PIB 100000 1 2 - -"), "");
  ui.clear();
  ui.answerValuesText({wide(noDuration), wide(out)});
  EXPECT_FALSE(twk::batch::TW_BatchFixDicomTagsPerNIHinstruc());
  ASSERT_GE(ui.messages.size(), 2u);
  const std::string message = ui.messages[ui.messages.size() - 2].toUtf8();
  EXPECT_EQ(message.rfind("PerformTagCorrection : Actual Frame Duration is missing in " + (noDuration / "c").string(), 0), 0u)
      << message;
  EXPECT_EQ(last(ui), "Batch processing failure");
}

// The single job writes PATIENT_1/STUDY_1 into the target and closes only its own document; a
// cancelled prompt closes nothing.
TEST(PetTagCorrection, SingleJobKeepsTheUsersDocuments) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("pet_single_source"), target = freshFolder("pet_single_target");
  ASSERT_EQ(fixtures("pet " + q(source) + " Dynamic Florbetaben 100000 1 3 30000 30000"), "");
  CDrawDoc* mine = userDocument(docs);
  ui.cancelValues();
  EXPECT_FALSE(twk::batch::TW_FixDicomTagsPerNIHinstruc());
  EXPECT_TRUE(userDocumentIntact(mine));
  ui.answerValuesText({wide(source), wide(target)});
  ASSERT_TRUE(twk::batch::TW_FixDicomTagsPerNIHinstruc()) << last(ui);
  EXPECT_TRUE(userDocumentIntact(mine));
  EXPECT_EQ(Documents::openCount(), 1);
  EXPECT_FALSE(fs::exists(target / "FixTagTempDir"));
  const std::vector<std::string> rows = petRows(target / "PATIENT_1" / "STUDY_1", "00200013 0008103E");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front(), "1|Dynamic Amyloid_Florbetaben");
}

// "Fix DICOM Tags in Volume4D per NIH instructions" from its menu row, a second time into the target
// of the first (3 slices x 2 frames) with a shorter series (2 x 2): the one question counts and
// names the earlier result below the target with the target's own file; No leaves it all; after Yes
// the series folder holds the new series alone, never 4 new files beside 2 old ones, and a folder
// of the user's named as the job's work folder stays whole. The batch row run again replaces each
// case's folder after its question instead of failing on it.
TEST(PetTagCorrection, SecondRunIntoTheTargetReplacesOnlyWhatItsQuestionCounted) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto first = freshFolder("pet_again_first"), second = freshFolder("pet_again_second");
  const auto target = freshFolder("pet_again_target");
  ASSERT_EQ(fixtures("pet " + q(first) + " Dynamic Florbetaben 100000 1 3 30000 30000"), "");
  ASSERT_EQ(fixtures("pet " + q(second) + " Dynamic Florbetaben 100000 1 2 30000 30000"), "");
  const int single = twk::optest::rowId("System", "Test > Fix DICOM Tags in Volume4D per NIH instructions");
  ASSERT_NE(single, 0);
  ui.answerValuesText({wide(first), wide(target)});
  TW_DispatchCommand(single, nullptr);
  const fs::path series = target / "PATIENT_1" / "STUDY_1" / "SERIES_1";
  ASSERT_EQ(filesBelow(series).size(), 6u) << last(ui);
  writeText(target / "FixTagTempDir" / "mine.txt", "the user's folder of that name");
  writeText(target / "notes.txt", "the user's notes");
  const auto before = contents(target);

  const std::string question = "7 files in the folder " + target.string() +
                               " will be deleted (PATIENT_1/STUDY_1/SERIES_1/IM000001, PATIENT_1/STUDY_1/SERIES_1/IM000002, "
                               "PATIENT_1/STUDY_1/SERIES_1/IM000003, ...). Proceed?";
  for (const int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    ui.clear();
    ui.answerValuesText({wide(second), wide(target)}).answerMessage(answer);
    TW_DispatchCommand(single, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_TRUE(hasMessage(ui, question)) << last(ui);
    if (answer == IDNO) {
      EXPECT_EQ(contents(target), before);
    }
  }
  EXPECT_EQ(petRows(target / "PATIENT_1" / "STUDY_1", "00200013").size(), 4u);
  EXPECT_EQ(filesBelow(series).size(), 4u);
  EXPECT_EQ(readFile(target / "FixTagTempDir" / "mine.txt"), "the user's folder of that name");
  EXPECT_FALSE(fs::exists(target / "notes.txt"));
  EXPECT_EQ(listing(target), (std::vector<std::string>{"FixTagTempDir", "PATIENT_1"}));

  // The batch, twice into one target.
  const auto cases = freshFolder("pet_again_cases"), out = freshFolder("pet_again_out");
  ASSERT_EQ(fixtures("pet " + q(cases / "case1") + " Dynamic PIB 100000 1 2 1000 1000"), "");
  const int batch = twk::optest::rowId("System", "Test > Batch Fix DICOM Tags in Volume4D per NIH instructions");
  ASSERT_NE(batch, 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ui.clear();
    ui.answerValuesText({wide(cases), wide(out)});
    if (run == 1) ui.answerMessage(IDYES);
    TW_DispatchCommand(batch, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_NE(last(ui), "Batch processing failure");
    EXPECT_EQ(filesBelow(out / "case1").size(), 4u);
  }
  EXPECT_TRUE(hasMessage(ui, "4 files in the folder " + out.string() +
                                 " will be deleted (case1/PATIENT_1/STUDY_1/SERIES_1/IM000001, "
                                 "case1/PATIENT_1/STUDY_1/SERIES_1/IM000002, case1/PATIENT_1/STUDY_1/SERIES_1/IM000003, "
                                 "...). Proceed?"))
      << last(ui);
}

}  // namespace

namespace {

// "Batch Temporal Shape Means Denoising (TSM)" from its menu row takes each 4D series as the single
// open document: with a document of the user's open it refuses before it asks about the target's
// files, which stay; a series it cannot denoise ends it with the target's files in place; with none
// open and a 4D series it denoises the series into the target after the question.
TEST(DicomFolderBatch, TsmBatchRefusesAnOpenDocumentBeforeTheTargetIsEmptied) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("tsm_source"), target = freshFolder("tsm_target");
  ASSERT_EQ(fixtures("dwi " + q(source / "dwi")), "");
  writeText(target / "my_notes.txt", "the user's notes");
  const int row = twk::optest::rowId("Applications", "Batch Temporal Shape Means Denoising  (TSM)");
  ASSERT_NE(row, 0);
  const double multiplier = twk::batch::g_TsmNoiseMultiplier;

  CDrawDoc* mine = userDocument(docs);
  ui.answerValuesText({wide(source), wide(target)}).answerValues({1.0}).answerMessage(IDNO).answerMessage(IDYES);
  TW_DispatchCommand(row, nullptr);
  EXPECT_EQ(last(ui), "TW_GetSingleVolumetricDoc : Exactly one document should be opened in Tarnwick.");
  EXPECT_TRUE(ui.pendingAnswers()) << "the target's question was asked";
  EXPECT_EQ(filesBelow(target), (std::vector<std::string>{"my_notes.txt"}));
  EXPECT_TRUE(userDocumentIntact(mine));
  docs.close(mine);

  // A series the denoising refuses (3D) ends the job after the question with the target as it was.
  const auto flat = freshFolder("tsm_flat");
  ASSERT_EQ(fixtures("smooth " + q(flat)), "");
  ui.clear();
  ui.answerValuesText({wide(flat), wide(target)}).answerValues({1.0}).answerMessage(IDNO).answerMessage(IDYES);
  TW_DispatchCommand(row, nullptr);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(last(ui), "VA_VolTemporalShapeMeans : 4D volume of at least 3 time points is required");
  EXPECT_EQ(filesBelow(target), (std::vector<std::string>{"my_notes.txt"}));
  EXPECT_EQ(Documents::openCount(), 0);

  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerValues({1.0}).answerMessage(IDNO).answerMessage(IDYES);
  TW_DispatchCommand(row, nullptr);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(last(ui), "Ssuccessfully smoothed 1 out of 1 volumes");
  EXPECT_EQ(filesBelow(target), (std::vector<std::string>{"dwi/V0_0.dcm"}));
  EXPECT_EQ(Documents::openCount(), 0);
  twk::batch::g_TsmNoiseMultiplier = multiplier;
}

// Esc stops the conversion and the smoothing before their next series folder: what was written
// for the folders before stays whole, no later folder is written, no success is reported and no
// document stays open.
TEST(DicomFolderBatch, EscStopsBeforeTheNextSeriesFolder) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("esc_convert_source"), target = freshFolder("esc_convert_target");
  ASSERT_EQ(fixtures("convert " + q(source)), "");
  {
    twk::testing::EscAfterReports esc(0);
    ui.answerValuesText({wide(source), wide(target)});
    EXPECT_FALSE(twk::batch::TW_ConvertDicomSubfolders(false));
    EXPECT_TRUE(esc.Pressed());
  }
  EXPECT_LT(listing(target).size(), 3u);
  EXPECT_NE(last(ui), "Ssuccessfully converted 3 volumes");
  EXPECT_EQ(Documents::openCount(), 0);

  const auto smooth = freshFolder("esc_smooth_source"), smoothed = freshFolder("esc_smooth_target");
  ASSERT_EQ(fixtures("smooth " + q(smooth)), "");
  const VA_VOLSMOOTH saved = twk::batch::g_VolSmoothDicomFolder;
  ui.clear();
  {
    twk::testing::EscAfterReports esc(0);
    ui.answerValuesText({wide(smooth), wide(smoothed)}).answerValues({1, 0, 2.0, 0, 1}).answerMessage(IDYES);
    EXPECT_FALSE(twk::batch::TW_BatchSmoothDicomFolder(0));
    EXPECT_TRUE(esc.Pressed());
  }
  twk::batch::g_VolSmoothDicomFolder = saved;
  EXPECT_LT(filesBelow(smoothed).size(), 2u);
  EXPECT_NE(last(ui), "Ssuccessfully smoothed 2 out of 2 volumes");
  EXPECT_EQ(Documents::openCount(), 0);
}

}  // namespace
