// The folder jobs that empty or write over a folder, each run by its menu row and stopped at each of
// its questions, or on a source without work: with a changed document of the user's open and files
// in the target, nothing of either folder is removed or written over, the document stays open and
// changed (also where the job that closes it was let to), no report passes for a result, and a job
// that ends without work says why.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "BrainDialogs.h"
#include "BrainOperations.h"
#include "BreastOperations.h"
#include "CtBrainAtrophy.h"
#include "FlexrPresets.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

struct Folders {
  fs::path source, target;
};

// A saved 4D case with its "Whole Breast" region: the folder motion correction gets as far as its
// FLEXR dialog on it.
void saveMotionCase(const fs::path& path) {
  Documents docs;
  CVol* series = makeVolume(FRM_REAL, 64, DIM3D{8, 8, 4, 2},
                            [](int x, int y, int z, int t) { return 10 + x + y + z + t; }, L"/data/series.nii");
  CVol* roi = makeVolume(FRM_ROI, 0, DIM3D{8, 8, 4, 1},
                         [](int x, int y, int, int) { return x > 1 && x < 6 && y > 1 && y < 6; },
                         L"/data/Whole Breast.nii");
  CDrawDoc* doc = docs.open({makeLayer(series), makeLayer(roi)}, wide(path));
  EXPECT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
  docs.close(doc);
}

void trioInputs(const fs::path& folder) {
  for (const char* name : {"S01_t1.nii", "S01_t2.nii", "S01_fl.nii"}) writeText(folder / name, "");
}

// A folder of normalised trios and the log of an earlier filter run in it.
void normalisedTrios(const fs::path& folder) {
  for (const char* name : {"S01_t1.proc.nii", "S01_t2.proc.nii", "S01_fl.proc.nii"}) writeText(folder / name, "");
}
void earlierFilterLog(const fs::path& folder) {
  writeText(folder / (folder.filename().string() + "_filtered.txt"), "S00_t1.proc : 9.000000e-01\n");
}

// A gzip archive of a tar of one file, as a DICOM case archive is made.
void caseArchive(const fs::path& archive) {
  const fs::path work = freshFolder("questions_archive");
  const std::string command = "cd '" + work.string() + "' && echo slice > a.dcm && tar cf case.tar a.dcm && gzip -c case.tar > '" +
                              archive.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

struct Job {
  const char* group;
  const char* row;
  const char* stop;                                         // the question answered No or Cancel, or the source
  std::function<void(const Folders&)> fill;                 // source (and target) content beyond the target's files
  std::function<void(twk::ScriptedUi&, const Folders&)> answers;
  std::function<std::string(const Folders&)> says;          // a message the job must show ("": none asked for)
};

void twoFolders(twk::ScriptedUi& ui, const Folders& f) { ui.answerValuesText({wide(f.source), wide(f.target)}); }
// The two folders, then the job's further answers.
std::function<void(twk::ScriptedUi&, const Folders&)> afterFolders(std::function<void(twk::ScriptedUi&)> more) {
  return [more](twk::ScriptedUi& ui, const Folders& f) {
    twoFolders(ui, f);
    more(ui);
  };
}
void nothing(const Folders&) {}
std::string noMessage(const Folders&) { return {}; }

const char* const kMoco = "Motion Correction of TWK Folder";
const char* const kMocoBreast = "NUVIK_H100 Training > TWK Folder Motion Correction";
const char* const kPet = "Test > Fix DICOM Tags in Volume4D per NIH instructions";
const char* const kPetBatch = "Test > Batch Fix DICOM Tags in Volume4D per NIH instructions";
const char* const kFlairBatch = "FLAIR Synthesis > Register and Normalize {T1,T2,FLAIR}  Batch";
const char* const kFlairConvert = "FLAIR Synthesis > Convert DICOM folders into NIFTI trios {T1,T2,FLAIR}";
const char* const kFov = "FLAIR Synthesis > Filter FOV mismatch Batch";
const char* const kWmlDicom = "DICOM Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement";
const char* const kWmlTwk = "TWK Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement";
const char* const kPairs = "NUVIK_H100 Training > TWK Folder to Input and Target NIFTI";
const char* const kUnify = "NUVIK_H100 Training > TWK Folder Unify Number of Timepoints and Single Slice";
const char* const kMajor = "Breast Unet 2D > Convert TWK folder to Major Orientation";
const char* const kAxial = "NUVIK_H100 Training > TWK Folder to Axial Orientation";
const char* const kAxialBpe = "BPE Workflow > TWK Folder to Axial Orientation";
const char* const kCtFrame = "Toolbar, accelerator and main-frame menu entries";

// The jobs that run without the user's documents ask "Some documents about to close are modified.
// Proceed?" first: the answers to it, then the job's own.
std::function<void(twk::ScriptedUi&, const Folders&)> closingThen(int answer,
                                                                   std::function<void(twk::ScriptedUi&, const Folders&)> more = {}) {
  return [answer, more](twk::ScriptedUi& ui, const Folders& f) {
    ui.answerMessage(answer);
    if (more) more(ui, f);
  };
}

std::vector<Job> jobs() {
  auto folderMessage = [](const char* prefix, const char* suffix = "") {
    return [=](const Folders& f) { return prefix + f.source.string() + suffix; };
  };
  auto text = [](const char* message) { return [=](const Folders&) { return std::string(message); }; };
  auto twoJunkDocuments = [](const Folders& f) {
    writeText(f.source / "a.twk", "a");
    writeText(f.source / "b.twk", "b");
  };
  auto motionCase = [](const Folders& f) { saveMotionCase(f.source / "case1.twk"); };
  auto trios = [](const Folders& f) { trioInputs(f.source); };
  auto oneCase = [](const Folders& f) { fs::create_directories(f.source / "case1"); };
  return {
      // Folder motion correction: an empty source, the target ROI name, the FLEXR dialog.
      {"Dynamic Analysis", kMoco, "empty source", nothing, twoFolders,
       folderMessage("TW_FLEXR_PerformFolderMoCo : Folder ", " does not contain TWK documents")},
      {"Dynamic Analysis", kMoco, "target ROI name", twoJunkDocuments,
       afterFolders([](twk::ScriptedUi& ui) { ui.cancelValues(); }), noMessage},
      {"Dynamic Analysis", kMoco, "FLEXR dialog", motionCase,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerValuesText({L"whole breast"}).cancelValues(); }),
       noMessage},
      {"Workflows", kMocoBreast, "target ROI name", twoJunkDocuments,
       afterFolders([](twk::ScriptedUi& ui) { ui.cancelValues(); }), noMessage},
      {"Workflows", kMocoBreast, "FLEXR dialog", motionCase,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerValuesText({}).cancelValues(); }),
       noMessage},
      // PET tag correction: a source without a DICOM file, without cases, a first case without one.
      {"System", kPet, "no DICOM file", [](const Folders& f) { writeText(f.source / "notes.txt", "n"); }, twoFolders,
       folderMessage("VA_FindOneDicomFileInFolder : No DICOM file found in ")},
      {"System", kPetBatch, "no case folder", nothing, twoFolders,
       folderMessage("TW_BatchFixDicomTagsPerNIHinstruc : No subfolders of ", " were found")},
      {"System", kPetBatch, "first case without DICOM",
       [](const Folders& f) { writeText(f.source / "case1" / "notes.txt", "n"); }, twoFolders,
       folderMessage("TW_BatchFixDicomTagsPerNIHinstruc : Unable to locate DICOM file in folder ", "/case1")},
      // FLAIR register batch: its restart question, the restart on a source without files and its
      // "Proceed?"; a resume stopped at "Proceed?" keeps the log it would have added to.
      {"Workflows", kFlairBatch, "resume or restart", trios,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerMessage(IDCANCEL); }), noMessage},
      {"Workflows", kFlairBatch, "restart, empty source", nothing,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerMessage(IDNO); }),
       text("TW_FLAIRSYNTH_RegisterAndNormalizeBatch : No source files are found")},
      {"Workflows", kFlairBatch, "restart, Proceed?", trios,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerMessage(IDNO).answerMessage(IDNO); }),
       text("1 cases to process were detected.\nProceed?")},
      {"Workflows", kFlairBatch, "resume, Proceed?",
       [](const Folders& f) {
         trioInputs(f.source);
         fs::create_directories(f.target / "Reject");
         writeText(f.target / (f.source.filename().string() + ".txt"), "S00_t1 : WM seed is void\n");
       },
       afterFolders([](twk::ScriptedUi& ui) { ui.answerMessage(IDYES).answerMessage(IDNO); }),
       text("1 cases to process were detected.\nProceed?")},
      {"Workflows", kFlairConvert, "empty source", nothing, twoFolders,
       text("TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios : No source files are found")},
      // The archive check stops before the target is emptied: at an archive of the one tar file
      // whose extraction is not supported (also after an archive it rejects), at a file that is no
      // gzip.
      {"Workflows", kFlairConvert, "an archive of one tar file",
       [](const Folders& f) { caseArchive(f.source / "case.tar.gz"); }, twoFolders,
       text("TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios : 7zip was removed and unsupported")},
      {"Workflows", kFlairConvert, "a rejected archive, then one of one tar file",
       [](const Folders& f) {
         caseArchive(f.source / "a_case.gz");
         caseArchive(f.source / "b_case.tar.gz");
       },
       twoFolders, text("TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios : 7zip was removed and unsupported")},
      {"Workflows", kFlairConvert, "an archive that is no gzip",
       [](const Folders& f) { writeText(f.source / "case.tar.gz", "plain text"); }, twoFolders,
       text("TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios : gz file is expected")},
      // The FOV filter writes its log into the folder it filters: an earlier run's log stays.
      {"Workflows", kFov, "Proceed?", [](const Folders& f) {
         normalisedTrios(f.source);
         earlierFilterLog(f.source);
       },
       [](twk::ScriptedUi& ui, const Folders& f) { ui.answerFolder(wide(f.source)).answerMessage(IDNO); },
       text("1 cases to filter were detected.\nProceed?")},
      {"Workflows", kFov, "no trio", [](const Folders& f) { earlierFilterLog(f.source); },
       [](twk::ScriptedUi& ui, const Folders& f) { ui.answerFolder(wide(f.source)); },
       text("TW_FLAIRSYNTH_FilterFOVmismatch : No source files are found")},
      // White-matter lesion batches: the lesion dialog, the question before the target is emptied,
      // a source without cases.
      {"Applications", kWmlDicom, "lesion dialog", oneCase,
       afterFolders([](twk::ScriptedUi& ui) { ui.cancelValues(); }), noMessage},
      {"Applications", kWmlDicom, "All files will be deleted", oneCase,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerValues({}).answerMessage(IDNO); }),
       [](const Folders& f) { return "All files in " + f.target.string() + " will be deleted.\nProceed?"; }},
      {"Applications", kWmlDicom, "no case folder", nothing,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerValues({}); }),
       folderMessage("PR_FindAllSubfoldersInFolder : No subfolders found in : ")},
      {"Applications", kWmlTwk, "no document", nothing,
       afterFolders([](twk::ScriptedUi& ui) { ui.answerValues({}); }),
       folderMessage("TW_WMLBatchFromTwkFolder : No TWK files found in ")},
      // DICOM conversion and the segmentation error table on a source without work.
      {"File", "DICOM > Convert DICOM subfolders to NIFTI files", "no series", nothing, twoFolders,
       folderMessage("TW_ConvertDicomSubfolders : Dicom images are not present : ")},
      {"File", "DICOM > Convert DICOM subfolders to TWK documents", "no series", nothing, twoFolders,
       folderMessage("TW_ConvertDicomSubfolders : Dicom images are not present : ")},
      {"Applications", "Calculate over\\under segmentation error vs. Ground Truth", "no document", nothing,
       [](twk::ScriptedUi& ui, const Folders& f) { ui.answerFolder(wide(f.source)); },
       folderMessage("TW_CalculateOverUnderSegmentErrorBatch : No TWK files found in ")},
      // The jobs that run without the user's documents: No at the question about the changed one
      // ends them; after Yes, a job stopped at a later question or check still leaves it open.
      {"Workflows", kPairs, "No at the closing question", motionCase, closingThen(IDNO), noMessage},
      {"Workflows", kPairs, "folders", motionCase, closingThen(IDYES, [](twk::ScriptedUi& ui, const Folders&) {
         ui.cancelValues();
       }), noMessage},
      {"Workflows", kPairs, "empty source", nothing, closingThen(IDYES, twoFolders),
       folderMessage("TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI : No TWK files found in ")},
      {"Workflows", kUnify, "No at the closing question", motionCase, closingThen(IDNO), noMessage},
      {"Workflows", kUnify, "Unify number of timepoints?", motionCase,
       closingThen(IDYES, afterFolders([](twk::ScriptedUi& ui) { ui.answerMessage(IDCANCEL); })), noMessage},
      {"Workflows", kUnify, "number of timepoints", motionCase,
       closingThen(IDYES, afterFolders([](twk::ScriptedUi& ui) { ui.answerMessage(IDYES).cancelValues(); })),
       noMessage},
      {"Workflows", kUnify, "single slice", motionCase,
       closingThen(IDYES, afterFolders([](twk::ScriptedUi& ui) { ui.answerMessage(IDNO).answerMessage(IDCANCEL); })),
       noMessage},
      {"Workflows", kMajor, "No at the closing question", motionCase, closingThen(IDNO), noMessage},
      {"Workflows", kMajor, "orientation", motionCase,
       closingThen(IDYES, afterFolders([](twk::ScriptedUi& ui) { ui.cancelValues(); })), noMessage},
      {"Workflows", kAxial, "invalid orientation", motionCase,
       closingThen(IDYES, afterFolders([](twk::ScriptedUi& ui) { ui.answerValues({3}); })),
       text("TW_ConvertTWKfolderViewToMajorOrientation : Invalid orientation")},
      {"Workflows", kAxialBpe, "folders", motionCase, closingThen(IDYES, [](twk::ScriptedUi& ui, const Folders&) {
         ui.cancelValues();
       }), noMessage},
      // The breast FGT batches and the CT atrophy batch: their dialogs and folder checks.
      {"Applications", "Breast FGT batch process", "dialog", nothing,
       closingThen(IDYES, [](twk::ScriptedUi& ui, const Folders&) { ui.cancelValues(); }), noMessage},
      {"Applications", "Breast Phantom FGT batch process", "source folder", nothing,
       closingThen(IDYES, [](twk::ScriptedUi& ui, const Folders&) { ui.answerValues({}); }),
       text("TW_BreastPhantomFGTbatch : Source folder is missing")},
      {"Applications", "ISMRM run test", "dialog", nothing,
       closingThen(IDYES, [](twk::ScriptedUi& ui, const Folders&) { ui.cancelValues(); }), noMessage},
      {kCtFrame, "CT Brain Atrophy Batch Analysis", "No at the closing question", nothing, closingThen(IDNO),
       noMessage},
      {kCtFrame, "CT Brain Atrophy Batch Analysis", "dialog", nothing,
       closingThen(IDYES, [](twk::ScriptedUi& ui, const Folders&) { ui.cancelValues(); }), noMessage},
      {kCtFrame, "CT Brain Atrophy Batch Analysis", "source folder", nothing,
       closingThen(IDYES, [](twk::ScriptedUi& ui, const Folders&) { ui.answerValues({}); }),
       text("PR_FolderExists : Folder does not exist : ")},
  };
}

TEST(FolderJobQuestions, StoppedAtEachQuestionNothingIsRemovedAndTheChangedDocumentStays) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  twk::testing::PresetSnapshot presets{g_WmlVentrSeg, g_WmlBatchSourceFolder, g_WmlBatchTargetFolder, g_FlexrMcFolder,
                                       g_BreastFgtBatch, g_BreastPhantomFgtBatch, g_CtAtrophyParms};
  TW_InitFlexrDefaults();  // as the program fills its presets at start-up
  for (const Job& job : jobs()) {
    SCOPED_TRACE(std::string(job.row) + " : " + job.stop);
    ui.clear();
    const Folders f{freshFolder("questions_source"), freshFolder("questions_target")};
    writeText(f.target / "old.twk", "a result of an earlier run");
    writeText(f.target / "notes.txt", "the user's notes");
    job.fill(f);
    CVol* image = makeVolume(FRM_INT, 16, DIM3D{4, 4, 2, 1}, [](int x, int, int, int) { return x; }, L"/data/mine.nii");
    CDrawDoc* mine = docs.open({makeLayer(image)}, L"/data/mine.twk");
    mine->SetModifiedFlag(true);
    const auto source = contents(f.source), target = contents(f.target);
    job.answers(ui, f);
    const int id = twk::optest::rowId(job.group, job.row);
    ASSERT_NE(id, 0);
    TW_DispatchCommand(id, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(contents(f.target), target);
    EXPECT_EQ(contents(f.source), source);
    EXPECT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{mine});
    EXPECT_TRUE(mine->IsModified());
    EXPECT_TRUE(ui.shownFiles.empty()) << "a report was shown";
    if (const std::string says = job.says(f); !says.empty()) {
      std::vector<std::string> shown;
      for (const CString& m : ui.messages) shown.push_back(m.toUtf8());
      EXPECT_NE(std::find(shown.begin(), shown.end(), says), shown.end()) << ::testing::PrintToString(shown);
    }
    for (CDrawDoc* doc : TW_GetAllDocuments()) docs.close(doc);
  }
}

}  // namespace
