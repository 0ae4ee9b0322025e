// The command sweep's reach on crafted runs: how far a run got, and whether the row's body ran there
// to its result. A refusal in plain text (no "<function> : " prefix, no icon, as the ROI operand's
// checks write it), a refusal after the questions and a failure after a change are not; a result
// told or a change that no failure followed are.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "SweepFixtures.h"
#include "SweepReach.h"
#include "SweepTruths.h"
#include "TwkUi.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

using namespace twk::sweep;

namespace {

RUN_FACTS facts(int questions, std::vector<MESSAGE> messages, std::vector<CHANGE> changes = {}, bool shown = false,
                std::string agreedTo = "") {
  RUN_FACTS r;
  r.questions = questions;
  r.agreedTo = std::move(agreedTo);
  r.messages = std::move(messages);
  r.changes = std::move(changes);
  r.shown = shown;
  return r;
}

RUN_FACTS shownText(std::string text) {
  RUN_FACTS r = facts(0, {}, {}, true);
  r.shownTexts = {std::move(text)};
  return r;
}

// The row of the operation (its first row that is no update handler), or of the menu path.
int rowOf(const char* operationOrPath) {
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if ((std::string(row->operation) == operationOrPath || TW_RowMenuPath(row) == operationOrPath) && row->family != TW_UPDATE_HANDLER)
      return row->id;
  return 0;
}

RUN_FACTS ofRow(const char* operationOrPath, RUN_FACTS r) {
  r.rowId = rowOf(operationOrPath);
  EXPECT_NE(r.rowId, 0) << operationOrPath;
  return r;
}

// The text as a file written in UTF-16 holds it.
std::string utf16(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

}  // namespace

TEST(SweepReach, OnlyARunThatWentOnInFactIsPastItsChecks) {
  const CHANGE added{CHANGE::Kind::AddedLayer, "series.twk: set > map"};
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"a plain-text refusal of the ROI operand", facts(0, {{"ROI is not present or enabled", MB_OK}}), REACH_STEP::Refused},
      {"the ambiguous layers, in two lines",
       facts(0, {{"Ambiguous Layer Configuration.\nUse Layer Control dialog to remove, disable or activate the layers", MB_OK}}),
       REACH_STEP::Refused},
      {"nothing to strip, with the information icon", facts(0, {{"No PHI is present", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::Refused},
      {"a file the row could not read", facts(0, {{"Failed to load /data/a.vroi", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::Refused},
      {"the program's failure report", facts(0, {{"CDrawSet::Band : 3D volume is required", MB_OK}}), REACH_STEP::Refused},
      {"a box with the error icon", facts(0, {{"The volume is too large", MB_OK | MB_ICONERROR}}), REACH_STEP::Refused},
      {"a refusal after the questions", facts(2, {{"Volumetric Entity is required", MB_OK}}), REACH_STEP::AskedThenRefused},
      {"nothing at all", facts(0, {}), REACH_STEP::Silent},
      {"an undo step and nothing else", facts(0, {}, {{CHANGE::Kind::RecordedUndo, "series.twk"}}), REACH_STEP::Silent},
      {"a result told in the report form", facts(0, {{"CDrawSet::RoiDifference : Roi difference = 203 voxels", MB_OK}}),
       REACH_STEP::Said},
      {"a question, and a result told after it", facts(1, {{"Effective Noise = 0.4", MB_OK}}), REACH_STEP::Asked},
      {"a count of files processed, nothing seen made", facts(0, {{"3 file(s) were processed successfully", MB_OK}}), REACH_STEP::NoResult},
      {"a value beside a count of files processed", facts(0, {{"3 file(s) were processed, mean volume = 12.5 mL", MB_OK}}), REACH_STEP::Said},
      {"a count told, whose name says failed", facts(0, {{"Number of tests failed = 0\n", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::Said},
      {"a refusal naming a value on a later line",
       facts(0, {{"Invalid dimensions\nwidth = 0", MB_OK}}), REACH_STEP::Refused},
      {"counts beside a refusal (the landmarks' labels)",
       facts(0, {{"Source number of landmarks = 2\nTarget number of landmarks = 3\nMismatched labels:\nTarget label: x \n",
                  MB_OK}}),
       REACH_STEP::Refused},
      {"a result shown in a window closed with OK (its headless form a question)",
       facts(2, {}, {}, false, "JZ3C model fit GFR = 0.034 mL/min Cortex volume = 72.500 mL | "), REACH_STEP::Asked},
      {"a question agreed to that asks about a value",
       facts(1, {}, {}, false, "Maximum concentration is  31.2 mmol/L. Proceed? | "), REACH_STEP::AskedThenSilent},
      {"a question agreed to that names a count, and asks", facts(1, {}, {}, false, "Threshold = 3 will be used? | "),
       REACH_STEP::AskedThenSilent},
      {"a question that counts, asks, and listed its files in its details",
       facts(1, {}, {}, false, "Files : 4 in the folder will be deleted. Proceed? [listed: a.txt, b.txt, c.txt, d.txt] | "),
       REACH_STEP::AskedThenSilent},
      {"a list shown in a box closed with OK, its count first",
       facts(1, {}, {}, false, "Number of VROIs : 3  lesion: [t0 , t4]  reference: [t0 , t4]  | "), REACH_STEP::Asked},
      {"a box agreed to that names a kind of volume, no count",
       facts(1, {}, {}, false, "Layer : 3D volume of the study  Use it as the constraint | "), REACH_STEP::AskedThenSilent},
      {"a layer made after a question", facts(1, {}, {added}), REACH_STEP::Changed},
      {"a layer made, then a refusal", facts(0, {{"ROI is not present or enabled", MB_OK}}, {added}),
       REACH_STEP::FailedAfterChange},
      {"a report shown", shownText("series.twk\nLayer\tIrregularity2D\t\nseries.nii:\t1.250000e-01\n"), REACH_STEP::Changed},
      {"the processor's report of values",
       facts(0, {{"Model : Intel(R) Xeon(R) Processor\nSockets : 1\nCores : 8\nTBB threads : 8", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::Said},
      {"a failure report of two lines", facts(0, {{"CDrawView::OnVolMagTrace : MagTrace requires the original projection.\nUse Main menu > View > Reset Projection for this View", MB_OK}}),
       REACH_STEP::Refused},
      {"a view zoomed by Zoom In", ofRow("View > Zoom In", facts(0, {}, {{CHANGE::Kind::ChangedWindow, "series.twk"}})), REACH_STEP::Changed},
      {"the toolbar hidden by its row",
       ofRow("View > Show Main Toolbar", facts(0, {}, {{CHANGE::Kind::ChangedWindow, "the program's windows: toolbar"}})), REACH_STEP::Changed},
      {"a view moved, then a refusal",
       facts(0, {{"CDrawView::OnVolMagTrace : Film View is not allowed", MB_OK}}, {{CHANGE::Kind::ChangedWindow, "series.twk"}}),
       REACH_STEP::FailedAfterChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
    EXPECT_EQ(PastChecks(ReachStep(c.run)), c.step >= REACH_STEP::Said);
  }
  EXPECT_EQ(ReachStep(facts(1, {}, {added}), false), REACH_STEP::NotEnabled);
  EXPECT_FALSE(PastChecks(REACH_STEP::NotEnabled));
}

// Only what a row did to the user's documents, files or windows, or a result it told: a view moved
// before the refusal, a plain text that tells no result, or questions and then a silent end are no
// going on.
TEST(SweepReach, AViewMovedAPlainRefusalOrASilentEndAfterQuestionsIsNoGoingOn) {
  const CHANGE view{CHANGE::Kind::ChangedView, "series.twk"};
  const CHANGE marked{CHANGE::Kind::MarkedModified, "series.twk"};
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"the view moved, then a refusal", facts(0, {{"CDrawSet::Band : 3D volume is required", MB_OK}}, {view}),
       REACH_STEP::FailedAfterChange},
      {"a mark, nothing else", facts(0, {}, {marked}), REACH_STEP::Silent},
      {"the view moved to the next vector ROI, no refusal", ofRow("View > Next Vector ROI (F11)", facts(0, {}, {view})), REACH_STEP::Changed},
      {"a plain refusal in words of its own", facts(0, {{"Please select the seed first", MB_OK}}), REACH_STEP::Refused},
      {"questions, then nothing", facts(2, {}), REACH_STEP::AskedThenSilent},
      {"questions, then a plain refusal", facts(1, {{"Select two layers of one size", MB_OK}}), REACH_STEP::AskedThenRefused},
      {"questions, then a result told", facts(1, {{"Volume = 12 ml", MB_OK}}), REACH_STEP::Asked},
      {"words of a result, nothing seen made", facts(0, {{"Export done", MB_OK}}), REACH_STEP::NoResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
    EXPECT_EQ(PastChecks(ReachStep(c.run)), c.step >= REACH_STEP::Said);
  }
  // A row whose result is the view moved to a time point moved it.
  RUN_FACTS advanced = facts(0, {}, {view});
  advanced.rowId = 35230;  // Volume > Advance to > Timepoint of Maximum Info over ROI
  EXPECT_EQ(ReachStep(advanced), REACH_STEP::Changed);
}

// A settings dialog accepted with other values changed the program's settings: something done that
// the user meets the next time, where no refusal followed it (a dialog that keeps what was typed
// before its row refused made no setting of the user's).
TEST(SweepReach, AChangedSettingIsSomethingDoneWhereNoRefusalFollowed) {
  const SETTINGS_PRINT before{{"g_BrushParms", std::string("\x01\x02", 2)}, {"option visualStyle", "0"}};
  const struct {
    const char* name;
    SETTINGS_PRINT after;
    std::vector<std::string> changed;
  } prints[] = {
      {"nothing changed", before, {}},
      {"one byte of a record", {{"g_BrushParms", std::string("\x01\x03", 2)}, {"option visualStyle", "0"}}, {"g_BrushParms"}},
      {"an option", {{"g_BrushParms", std::string("\x01\x02", 2)}, {"option visualStyle", "2"}}, {"option visualStyle"}},
      {"a record registered in the run",
       {{"g_BrushParms", std::string("\x01\x02", 2)}, {"g_MagTraceParms", "x"}, {"option visualStyle", "0"}},
       {"g_MagTraceParms"}},
      {"a record gone", {{"option visualStyle", "0"}}, {"g_BrushParms"}},
  };
  for (const auto& p : prints) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(ChangedSettings(before, p.after), p.changed);
  }

  RUN_FACTS accepted = ofRow("Trace > MagTrace settings", facts(1, {}));
  accepted.changedSettings = {"g_MagTraceParms"};
  RUN_FACTS quiet = ofRow("File > User Interface options", facts(0, {}));
  quiet.changedSettings = {"option visualStyle"};
  RUN_FACTS refusedAfter = facts(1, {{"CDrawSet::MouseHolderSegmentation : Volumetric Entity is required", MB_OK}});
  refusedAfter.changedSettings = {"g_MouseHolderParms"};
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"a settings dialog accepted with other values", accepted, REACH_STEP::Changed},
      {"a setting changed without a question", quiet, REACH_STEP::Changed},
      {"the dialog's values kept, then a refusal", refusedAfter, REACH_STEP::FailedAfterChange},
      {"the dialog accepted with the same values", facts(1, {}), REACH_STEP::AskedThenSilent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
  }
}

// A run that ends in a failure or a refusal has no result, whatever it changed or showed before it;
// a batch that tells a failed case and then what it processed ends in its result.
TEST(SweepReach, AFailureAtTheEndTakesAwayWhatTheRunChangedOrShowedBefore) {
  const CHANGE log{CHANGE::Kind::AddedFile, "output/batch_log.txt"};
  const CHANGE closed{CHANGE::Kind::ClosedDocument, "series.twk"};
  const CHANGE emptied{CHANGE::Kind::RemovedFile, "target/case_1/dyn.twk"};
  const CHANGE curve{CHANGE::Kind::OpenedDocument, "curve.tac"};
  RUN_FACTS trained = facts(2, {{"Training failed", MB_OK | MB_ICONERROR}}, {}, true);
  trained.shownTexts = {"epoch 1 loss = 0.75\nepoch 2 loss = 0.61\n"};
  RUN_FACTS licence = facts(1, {{"FastSurfer : license file not found", MB_OK}});
  licence.shown = licence.copied = true;
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"a log written, then the case failed", facts(2, {{"Failed to process case 0", MB_OK}}, {log}), REACH_STEP::FailedAfterChange},
      {"the user's document closed, then the build test could not run",
       facts(1, {{"Automatic Build Test failed\nMemory Residual = 0 bytes\n", MB_OK},
                 {"\nABT_Segmentation - COULD NOT RUN\n", MB_OK | MB_ICONERROR}},
             {closed}),
       REACH_STEP::FailedAfterChange},
      {"nothing processed, after the documents closed",
       facts(0, {{"Status: OK\n0 Volumes are processed.\nTime elapsed    0.100 sec\n", MB_OK}}, {closed}),
       REACH_STEP::FailedAfterChange},
      {"the target folder emptied, then a refusal",
       facts(3, {{"CDrawDoc::MotionCorrection : 4D volume is required", MB_OK}}, {emptied}), REACH_STEP::FailedAfterChange},
      {"the input curve opened, then a refusal",
       facts(2, {{"At least one Output parameter is required", MB_OK | MB_ICONWARNING}}, {curve}), REACH_STEP::FailedAfterChange},
      {"a training log shown, then the training failed", trained, REACH_STEP::FailedAfterChange},
      {"a command line copied, then a refusal", licence, REACH_STEP::FailedAfterChange},
      {"a note of what the row uses, beside the layer it made",
       facts(1, {{"Layer brain ROI will be used as a 'Target ROI' to constrain registration.", MB_OK}},
             {{CHANGE::Kind::AddedLayer, "mr.twk: set > registered"}}),
       REACH_STEP::Changed},
      {"a case failed, then what was processed told",
       facts(1, {{"Case 2 failed to read", MB_OK}, {"Success : 2 files were processed", MB_OK | MB_ICONINFORMATION}},
             {{CHANGE::Kind::AddedFile, "output/case_1.nii"}}),
       REACH_STEP::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
    EXPECT_EQ(PastChecks(ReachStep(c.run)), c.step >= REACH_STEP::Said);
    EXPECT_EQ(EndsInRefusal(c.run), c.step == REACH_STEP::FailedAfterChange);
  }
}

// Messages that tell no result: the in-place step's "Nothing changed" (a digit in the row's title is
// no value), files skipped with nothing opened; a count of nothing processed is a failure; the
// success told in the failure report's form is a result.
TEST(SweepReach, NothingChangedASkipCountOrNothingProcessedIsNoResult) {
  const CHANGE opened{CHANGE::Kind::OpenedDocument, "PAT_1 T1"};
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"Fill 2D Contours, nothing changed", facts(0, {{"Fill 2D Contours : Nothing changed", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::NoResult},
      {"Max Connected Component 3D, nothing changed",
       facts(1, {{"Max Connected Component 3D : Nothing changed", MB_OK | MB_ICONINFORMATION}}), REACH_STEP::NoResult},
      {"Clear ROI outside [Z0,Z1], nothing changed",
       facts(1, {{"Clear ROI outside [Z0,Z1] : Nothing changed", MB_OK | MB_ICONINFORMATION}}), REACH_STEP::NoResult},
      {"Morph Convex, nothing changed", facts(0, {{"Morph Convex : Nothing changed", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::NoResult},
      {"files skipped, nothing opened",
       facts(1, {{"9 files were skipped (not DICOM or damaged):\n/cases/notes.txt : not a DICOM file\n", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::NoResult},
      {"files skipped beside the series opened",
       facts(1, {{"2 files were skipped (not DICOM or damaged):\n/cases/notes.txt : invalid preamble\n", MB_OK | MB_ICONINFORMATION}},
             {opened}),
       REACH_STEP::Changed},
      {"no volume processed", facts(1, {{"Status: OK\n0 Volumes are processed.\nTime elapsed    0.100 sec\nMemory leak = 0 bytes\n", MB_OK}}),
       REACH_STEP::AskedThenRefused},
      {"none of the files processed", facts(1, {{"TWK folder MOCO\n0 out of 4 files were processed OK\n", MB_OK}}),
       REACH_STEP::AskedThenRefused},
      {"none of the cases accepted", facts(1, {{"Out of 2 cases:\nAccepted : 0\nRejected : 2", MB_OK}}), REACH_STEP::AskedThenRefused},
      {"none of the files converted", facts(1, {{"TWK folder to NIFTI pairs\nProcessed OK 0 files out of 2\n", MB_OK}}),
       REACH_STEP::AskedThenRefused},
      {"no file processed, told as a success", facts(1, {{"Success : 0 files were processed", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::AskedThenRefused},
      {"files processed, told as a success, nothing seen made",
       facts(1, {{"Success : 2 files were processed", MB_OK | MB_ICONINFORMATION}}), REACH_STEP::NoResult},
      {"some of the cases processed, nothing seen made", facts(1, {{"2 out of 4 cases were processed successfully\n\n", MB_OK}}),
       REACH_STEP::NoResult},
      {"a digit only in a name, no result told", facts(0, {{"Select a 3D volume of the 4D series", MB_OK}}), REACH_STEP::Refused},
      {"a value told after a name with a digit", facts(0, {{"Vicinity irregularity 2D : 0.125", MB_OK}}), REACH_STEP::Said},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
    EXPECT_EQ(PastChecks(ReachStep(c.run)), c.step >= REACH_STEP::Said);
  }
  // Why the body made nothing, for the report.
  EXPECT_EQ(NoResultReason(cases[0].run), "Fill 2D Contours : Nothing changed");
}

// What is shown tells a result only where it holds one: a report with a row of values, a window worked
// and closed with OK that changed what the user sees or set, a text copied that holds a value (told,
// as a message tells one); a modal window the sweep closed unapplied, one worked with OK that changed
// nothing, or a report of its title and column heads alone, is none, and a report that tells none of
// the work was done refuses.
TEST(SweepReach, AWindowClosedUnappliedOrAReportOfItsTitleAloneIsNoResult) {
  RUN_FACTS closedUnapplied = facts(0, {}, {}, true);
  RUN_FACTS worked = facts(0, {}, {}, true);
  worked.windowsWorked = true;
  RUN_FACTS workedAndSet = ofRow("File > User Interface options", worked);
  workedAndSet.changedSettings = {"TW_Options().tempFolder"};
  RUN_FACTS copied = facts(0, {}, {}, true);
  copied.copied = true;
  copied.copiedText = "Ring\tMean\tSD\n1\t12.5\t0.4\n";
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"User Interface options closed unapplied", closedUnapplied, REACH_STEP::NoResult},
      {"a window worked and closed with OK, nothing set", worked, REACH_STEP::NoResult},
      {"a window worked and closed with OK, a setting set", workedAndSet, REACH_STEP::Changed},
      {"a table copied for the user", copied, REACH_STEP::Said},
      {"the irregularity report of a document with no real layer", shownText("series.twk\nLayer\tIrregularity2D\t\n\n"),
       REACH_STEP::NoResult},
      {"the irregularity report of two such documents",
       shownText("doc1.twk\nLayer\tIrregularity2D\t\n\ndoc2.twk\nLayer\tIrregularity2D\t\n\n"), REACH_STEP::NoResult},
      {"the mean over ROIs of documents with no real layer", shownText("series.twk\ngrasp.twk\n"), REACH_STEP::NoResult},
      {"a report with a row", shownText("series.twk\nLayer\tIrregularity2D\t\nreal_1:\t3.2e-02\n\n"), REACH_STEP::Changed},
      {"a report of values named", shownText("Volume statistics\nMean = 12.5\n"), REACH_STEP::Changed},
      {"a report of its title in UTF-16", shownText(utf16("series.twk\nLayer\tIrregularity2D\t\n\n")), REACH_STEP::NoResult},
      {"a report with a row in UTF-16", shownText(utf16("Mean over ROI\nlesion 12.5\n")), REACH_STEP::Changed},
      // The counts of the work done are no row of values.
      {"a report of the files converted", shownText("TWK folder to NIFTI pairs\nProcessed OK 2 files out of 2\n"), REACH_STEP::NoResult},
      // A report that tells none of the work was done refuses, as the same words in a message do.
      {"a report of no case processed, the cases below it",
       shownText(utf16("\xff\xfe" "0 out of 1 cases were processed successfully\ncase_1 : 2 series, no FLAIR segmented\n")),
       REACH_STEP::FailedAfterChange},
      {"a report of no file converted", shownText("TWK folder to NIFTI pairs\nProcessed OK 0 files out of 2\ndoc1.twk : incorrect number of layers\n"),
       REACH_STEP::FailedAfterChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
  }
}

// The report names the state where the body ran to a result a user sees, not the first state past
// its checks; where it only told a result, the first state that told one.
TEST(SweepReach, TheReportNamesTheStateWhereTheBodyRan) {
  const RUN_FACTS logThenFailed = facts(1, {{"Failed to process case 0", MB_OK}}, {{CHANGE::Kind::AddedFile, "output/log.txt"}});
  const RUN_FACTS told = facts(0, {{"Effective Noise = 0.4", MB_OK}});
  const RUN_FACTS made = facts(1, {}, {{CHANGE::Kind::AddedLayer, "series.twk: set > map"}});
  const RUN_FACTS nothing = facts(0, {{"Fill 2D Contours : Nothing changed", MB_OK | MB_ICONINFORMATION}});
  EXPECT_EQ(WhereTheBodyRan({&logThenFailed, &told, &made}), 2u);
  EXPECT_EQ(WhereTheBodyRan({&logThenFailed, &told}), 1u);
  EXPECT_EQ(WhereTheBodyRan({&logThenFailed, &nothing}), 2u);
  EXPECT_EQ(WhereTheBodyRan({}), 0u);
}

// The row's body ran to its result only where the row's own output was seen: what it wrote (holding
// something, not a copy of the user's file, not a log), a part it was given changed as its purpose
// names it, a value told that the state's truth does not contradict, the view or windows only for
// the rows whose result they are, a setting only for the settings rows. A removal, a document
// closed, files put aside, a log or a settings record alone, "Done." and a refusal in words of its
// own ("Error: ... were not written") are none; a half-made output kept after Esc is none.
TEST(SweepReach, ReachIsTheRowsOwnOutput) {
  const auto with = [](RUN_FACTS r, const std::function<void(RUN_FACTS&)>& more) {
    more(r);
    return r;
  };
  const CHANGE layer{CHANGE::Kind::AddedLayer, "series.twk: set > map"};
  CHANGE zeros = layer;
  zeros.empty = true;
  CHANGE emptyFile{CHANGE::Kind::AddedFile, "output/case_1.nii"};
  emptyFile.empty = true;
  CHANGE putAside{CHANGE::Kind::AddedFile, "target/Rejects/t1/IM1.dcm"};
  putAside.copyOf = "source/t1/IM1.dcm";
  CHANGE sorted{CHANGE::Kind::AddedFile, "target/STUDY_1/SERIES_1/IM000001.dcm"};
  sorted.copyOf = "source/dicom/IM1.dcm";
  const CHANGE rejected{CHANGE::Kind::RemovedFile, "source/t1/IM1.dcm (DICOM)"};
  const CHANGE emptied{CHANGE::Kind::RemovedFile, "target/case_1/target.nii"};
  const CHANGE closed{CHANGE::Kind::ClosedDocument, "series.twk"};
  const CHANGE window{CHANGE::Kind::ChangedWindow, "the program's windows: window CurveWindow \"Single curve\" 1 shown"};
  const CHANGE log{CHANGE::Kind::AddedFile, "output/training_log.txt"};
  const CHANGE written{CHANGE::Kind::AddedFile, "output/case_1.nii"};
  const CHANGE caseOutput{CHANGE::Kind::AddedFile, "target/case1/case1_t1.proc.nii"};
  const CHANGE consumed{CHANGE::Kind::RemovedFile, "sets/flair_inbox/case1/case1_t1.nii"};
  const CHANGE halfMade{CHANGE::Kind::AddedFile, "target/case2/case2_t1.proc.nii"};
  const auto distance = [](const char* told) {
    RUN_FACTS r = ofRow("Measure > Distance between ROI Center of Mass", facts(0, {{told, MB_OK | MB_ICONINFORMATION}}));
    r.truths = {{"ROI centres' distance mm", 5.0990195, {}}};
    return r;
  };
  const auto nodule = [](const char* volume) {
    RUN_FACTS r = ofRow("Workflows > Lung (CT) > Iterative Measure Nodule Volume",
                        facts(1, {{std::string("Method=partial volume, DeltaR matched\nVolume (mm3)=") + volume + "\n", MB_OK | MB_ICONINFORMATION}}));
    r.truths = {{"nodule volume mm3", 268.08, {}}};
    return r;
  };
  // A kidney simulated with a GFR of 40 mL/min: each model's value held in its own range.
  const auto filtration = [](const char* told) {
    RUN_FACTS r = ofRow("Workflows > PALVEN3D > Single kidney: Baumann-Rudin (integral)", facts(1, {{told, MB_OK | MB_ICONINFORMATION}}));
    r.truths = {{"kidney GFR mL/min", 40, {{"Single kidney JZ3C GFR = ", 36, 44}, {"Single kidney Baumann-Rudin/Integral GFR = ", 36, 88}}}};
    return r;
  };
  // The kidney's tissues the automatic split makes, held against what the study was made with.
  const auto tissues = [](double cortexMm3) {
    CHANGE cortex{CHANGE::Kind::AddedLayer, "kidney_perfusion.twk: kidney_perfusion.twk > cortex", true};
    cortex.volumeMm3 = cortexMm3;
    CHANGE medulla{CHANGE::Kind::AddedLayer, "kidney_perfusion.twk: kidney_perfusion.twk > medulla", true};
    medulla.volumeMm3 = 19200 - cortexMm3;
    RUN_FACTS r = ofRow("Workflows > PALVEN3D > Auto-Segment Cortex and Medulla from registered volume (FLASH only)",
                        facts(1, {}, {cortex, medulla}));
    r.truths = {{"kidney cortex mm3", 11264, {}}, {"kidney medulla and collecting system mm3", 7936, {}}};
    return r;
  };
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
    const char* output;  // the kind of output the report names, "" none
  } cases[] = {
      {"the kidney's cortex and medulla made", tissues(11264), REACH_STEP::Changed, "layer"},
      {"half the kidney's cortex made its medulla", tissues(6176), REACH_STEP::WrongValue, "layer"},
      {"a layer made", facts(1, {}, {layer}), REACH_STEP::Changed, "layer"},
      {"a new layer of zeros", facts(1, {}, {zeros}), REACH_STEP::NoResult, ""},
      {"a file of no bytes written", facts(1, {}, {emptyFile}), REACH_STEP::NoResult, ""},
      {"a file written", facts(1, {}, {written}), REACH_STEP::Changed, "file"},
      {"the target emptied, nothing written",
       ofRow("Workflows > NUVIK_H100 Training > TWK Folder to Input and Target NIFTI", facts(2, {}, {emptied})), REACH_STEP::NoResult, ""},
      {"the inputs put in Rejects",
       ofRow("Workflows > FLAIR Synthesis > Convert DICOM folders into NIFTI trios {T1,T2,FLAIR}",
             facts(2, {{"Processed files : 2 Accepted files : 2", MB_OK}}, {rejected, putAside})),
       REACH_STEP::NoResult, ""},
      {"the DICOM files sorted into study and series folders by the CT extractor",
       ofRow("Applications > CT > CT  DICOM file extractor", facts(1, {}, {sorted})), REACH_STEP::Changed, "file"},
      {"the user's document closed by a row that is not named for it", facts(1, {}, {closed}), REACH_STEP::NoResult, ""},
      {"the document closed by Close Document", ofRow("View > Close Document", facts(0, {}, {closed})), REACH_STEP::Changed, "removal"},
      {"a window shown by Process Single Curve, no fit told",
       ofRow("Dynamic Analysis > Dynamic Experiment Module : Process Single Curve", facts(3, {}, {window})), REACH_STEP::NoResult, ""},
      {"a settings record written by a row that sets no settings",
       with(ofRow("ROI > Morphology > Grow (all timepoints)", facts(1, {})), [](RUN_FACTS& r) { r.changedSettings = {"g_RoiGrowParms"}; }),
       REACH_STEP::NoResult, ""},
      {"an option written by a row that sets no options",
       with(facts(0, {}), [](RUN_FACTS& r) { r.changedSettings = {"option autoTile"}; }), REACH_STEP::NoResult, ""},
      {"Done. in an OK box, nothing measured", facts(1, {{"Done.", MB_OK | MB_ICONINFORMATION}}), REACH_STEP::NoResult, ""},
      {"a plain box of files not written", facts(1, {{"Error: 3 of 3 files were not written", MB_OK}}), REACH_STEP::AskedThenRefused, ""},
      {"a plain box of files that were not written", facts(1, {{"3 of 3 files were not written", MB_OK}}), REACH_STEP::AskedThenRefused, ""},
      {"a plain box of an error while files were written", facts(1, {{"Error while 3 files were written", MB_OK}}),
       REACH_STEP::AskedThenRefused, ""},
      {"a log written and nothing else", facts(1, {}, {log}), REACH_STEP::NoResult, ""},
      {"the distance told", distance("ROI mass center distance = 5.099019514"), REACH_STEP::Said, "value told"},
      {"the distance told one per cent long", distance("ROI mass center distance = 5.150009705"), REACH_STEP::WrongValue, ""},
      {"the nodule told near its volume", nodule("307.20"), REACH_STEP::Asked, "value told"},
      {"the surrogate GFR told inside its range",
       filtration("Single kidney Baumann-Rudin/Integral GFR =   55.600(mL/min). residual=0.001"), REACH_STEP::Asked, "value told"},
      {"the surrogate GFR told past its range",
       filtration("Single kidney Baumann-Rudin/Integral GFR =  194.800(mL/min). residual=0.001"), REACH_STEP::WrongValue, ""},
      {"the three-compartment GFR told half the truth",
       filtration("Single kidney JZ3C GFR =   20.000(mL/min). residual=0.001"), REACH_STEP::WrongValue, ""},
      {"the nodule told twelve times its volume", nodule("3202.56"), REACH_STEP::WrongValue, ""},
      {"the cases the service finished before Esc",
       with(ofRow("Workflows > FLAIR Synthesis > Run Inference Preprocessing", facts(1, {}, {consumed, caseOutput})),
            [](RUN_FACTS& r) { r.escaped = true; }),
       REACH_STEP::Changed, "file"},
      {"a case half made when Esc stopped the service",
       with(ofRow("Workflows > FLAIR Synthesis > Run Inference Preprocessing", facts(1, {}, {halfMade})),
            [](RUN_FACTS& r) { r.escaped = true; }),
       REACH_STEP::NoResult, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
    EXPECT_EQ(OutputKind(c.run), c.output);
  }
  // The value the truth contradicts is the reason the report names.
  EXPECT_NE(NoResultReason(distance("ROI mass center distance = 5.150009705")).find("5.15"), std::string::npos);
}

// The values the rows tell on states made with known values, held where each row tells them: the
// noise measures on an image of known sigma, the cardiac output of a bolus of known dose and output
// (its statistics shown as a text), the threshold comparison on cases whose reader's region is the
// breasts whole (the automatic thresholds differ from it by the fat), the abdominal CT's tissue areas
// by the single-slice segmentations and the measure of their masks. A value near the truth is the
// row's result held to it; 0, a value past the method's range or the truth's quantity told by another
// row (the volumes of a multi-slice segmentation) is not held, and only the first two are wrong.
TEST(SweepReach, AValueToldIsHeldToTheTruthOfItsState) {
  const TRUTH noise{"image noise sigma", 5, {{"Background Noise = ", 4.5, 5.5}, {"Effective Noise = ", 3, 5.5}}};
  const TRUTH output{"cardiac output L/min", 5, {{"Estimated CO = ", 4.75, 5.25}}};
  const TRUTH fatShare{"breasts' fat share %", 81, {{"OtsuAvg = ", 80, 82}, {"ZigAvg = ", 80, 82}}};
  const std::vector<TRUTH> areas{{"abdominal subcutaneous fat area cm2", 70.4, {}},
                                 {"abdominal visceral fat area cm2", 6.4, {}},
                                 {"abdominal muscle area cm2", 44.8, {}}};
  const auto told = [](const char* row, const std::string& text, std::vector<TRUTH> truths) {
    RUN_FACTS r = ofRow(row, facts(0, {{text, MB_OK | MB_ICONINFORMATION}}));
    r.truths = std::move(truths);
    return r;
  };
  const auto stats = [&output](const char* estimate, bool fileChosen = false) {
    RUN_FACTS r = ofRow("Dynamic Analysis > Cardiac Output Measurement and Correction",
                        shownText(std::string("Dose = 10.00\nRecirculation start = 20.00\nEstimated CO = ") + estimate +
                                  " L\\min\nSignal peak =  17.617\n"));
    r.windowsWorked = true;
    r.windowsChoseFile = fileChosen;
    r.truths = {output};
    return r;
  };
  const auto tissue = [](double sfat, double vfat, double muscle) {
    char text[200];
    std::snprintf(text, sizeof text, "Tissue area in cm2\nSFAT = %lf\nVFAT = %lf\nMFAT = %lf\nMuscle = %lf\n", sfat, vfat, 0.0, muscle);
    return std::string(text);
  };
  const auto shownOfRow = [](const char* row, const std::string& text, std::vector<TRUTH> truths) {
    RUN_FACTS r = ofRow(row, shownText(text));
    r.truths = std::move(truths);
    return r;
  };
  const auto copiedOfRow = [](const char* row, const std::string& text, std::vector<TRUTH> truths) {
    RUN_FACTS r = ofRow(row, facts(0, {}));
    r.copied = true;
    r.copiedText = text;
    r.truths = std::move(truths);
    return r;
  };
  const std::vector<TRUTH> rings{{"ball ROI's surface ring mean of t1", 191.571428, {}}, {"ball ROI's second ring mean of t1", 197.222222, {}}};
  const char* singleSlice = "Workflows > CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity "
                            "contour (MagTrace)";
  const char* measure = "Workflows > CT Abdominal Segmentation > Measure {SAT,VAT,MAT and Muscle} ";
  const char* multiSlice = "Workflows > CT Abdominal Segmentation > Multiple slices 3D : Segment SAT, VAT, MAT and Muscle using Abdominal "
                           "Cavity contour (MagTrace) and Morphing";
  const struct {
    const char* name;
    RUN_FACTS run;
    bool held, wrong;
  } cases[] = {
      {"the background noise near the image's sigma", told("Volume > Noise > Background Noise", "Background Noise = 4.881", {noise}), true, false},
      {"the background noise of 0 on the noisy image", told("Volume > Noise > Background Noise", "Background Noise = 0", {noise}), false, true},
      {"the background noise off by its method's range", told("Volume > Noise > Background Noise", "Background Noise = 5.51", {noise}), false,
       true},
      {"the effective noise within its method's range", told("Volume > Noise > Effective Noise", "Effective Noise = 3.6", {noise}), true, false},
      {"the background noise on a state of no known noise", told("Volume > Noise > Background Noise", "Background Noise = 0", {}), false, false},
      {"the cardiac output of the bolus", stats("5.03"), true, false},
      {"a cardiac output of 0 (no dose typed)", stats("0.00"), false, true},
      {"the cardiac output off by its tolerance", stats("5.30"), false, true},
      {"a cardiac output of 0 of the curve a window's button loaded, not the state's bolus",
       stats("0.00", true), false, false},
      {"the thresholds' difference by the fat",
       told("Applications > ISMRM run test", "ZigAvg = 81\nZig Stdev = 1.414213562", {fatShare}), true, false},
      {"the thresholds' difference of 0", told("Applications > ISMRM run test", "OtsuAvg = 0\nOtsu Stdev = 0", {fatShare}), false, true},
      {"the areas of the segmentation", told(singleSlice, tissue(70.4, 6.4, 44.8), areas), true, false},
      {"the areas of the mask's measure, within 1 %", told(measure, tissue(70.0, 6.42, 44.5), areas), true, false},
      {"areas of 0 on the abdomen", told(singleSlice, tissue(0, 0, 0), areas), false, true},
      {"the subcutaneous fat told as the visceral", told(singleSlice, tissue(6.4, 6.4, 44.8), areas), false, true},
      {"the muscle off by its tolerance", told(measure, tissue(70.4, 6.4, 45.3), areas), false, true},
      {"the volumes of a multi-slice segmentation, held by no area", told(multiSlice, tissue(84.5, 7.7, 53.8), areas), false, false},
      {"the total variation of each volume told in its table",
       told("Measure > Calculate Total Variation 2D", "name\tTV\nseries\t1.036203e+05\nt1\t2.502462e+04\n",
            {{"2D total variation of series", 103620.31, {}}, {"2D total variation of t1", 25024.62, {}}}),
       true, false},
      {"the total variation of one volume told for another",
       told("Measure > Calculate Total Variation 2D", "name\tTV\nseries\t2.502462e+04\nt1\t2.502462e+04\n",
            {{"2D total variation of series", 103620.31, {}}, {"2D total variation of t1", 25024.62, {}}}),
       false, true},
      // As the driver reads a run's report back: the message's line ends and tabs as spaces.
      {"the total variation told in its table, its lines and tabs read back as spaces",
       told("Measure > Calculate Total Variation 2D", "name TV series 1.036203e+05 t1 2.502462e+04 ",
            {{"2D total variation of series", 103620.31, {}}, {"2D total variation of t1", 25024.62, {}}}),
       true, false},
      {"the total variation doubled, read back as spaces",
       told("Measure > Calculate Total Variation 2D", "name TV series 2.072406e+05 t1 5.004925e+04 ",
            {{"2D total variation of series", 103620.31, {}}, {"2D total variation of t1", 25024.62, {}}}),
       false, true},
      {"the two volumes' mutual information in its report, its tabs read back as spaces",
       shownOfRow("Measure > Two Layers with optional ROI : Mutual Information ",
                  "t1.nii : t2.nii : over ROI_1\nMeasurement of Mutual Info\nt0 2.956612e+00\n", {{"marked volumes' mutual information", 2.956612, {}}}),
       true, false},
      {"the two volumes' mutual information in another base",
       shownOfRow("Measure > Two Layers with optional ROI : Mutual Information ",
                  "t1.nii : t2.nii : over ROI_1\nMeasurement of Mutual Info\nt0 4.265489e+00\n", {{"marked volumes' mutual information", 2.956612, {}}}),
       false, true},
      {"the series' mutual information over its ROI",
       told("Measure > Cross4D Mutual Info NORM over ROI", "Cross4D Mutual Info over ROI = 1.707152013",
            {{"series' mean normalised mutual information of consecutive time points", 1.707152, {}}}),
       true, false},
      {"the series' mutual information over the whole grid",
       told("Measure > Cross4D Mutual Info NORM over ROI", "Cross4D Mutual Info over ROI = 1.753719285",
            {{"series' mean normalised mutual information of consecutive time points", 1.707152, {}}}),
       false, true},
      {"the real volume's mean over the ROI in the report's table",
       shownOfRow("Measure > All Real Volumes : calculate mean over all ROIs", "series.twk\nROI t1_real.nii\nROI_1 3.493740e+02\n",
                  {{"marked real volume's mean over the marked ROI", 349.374, {}}}),
       true, false},
      {"the real volume's mean over the whole grid",
       shownOfRow("Measure > All Real Volumes : calculate mean over all ROIs", "series.twk\nROI t1_real.nii\nROI_1 1.535350e+02\n",
                  {{"marked real volume's mean over the marked ROI", 349.374, {}}}),
       false, true},
      {"the clicked polyline's lengths, a click's pixel off",
       told("Measure > Polyline length", "Poly length (mm) = 21.03225806\nClosed Poly length (mm) = 28.04301075",
            {{"clicked polyline's length mm", 21, {}}, {"clicked polyline's closed length mm", 28, {}}}),
       true, false},
      {"the clicked polyline's lengths along x alone",
       told("Measure > Polyline length", "Poly length (mm) = 14.02150538\nClosed Poly length (mm) = 14.02150538",
            {{"clicked polyline's length mm", 21, {}}, {"clicked polyline's closed length mm", 28, {}}}),
       false, true},
      {"the rings' means in the text copied",
       copiedOfRow("ROI > Concentric layers first order statistics", "Mean\t 191.57143\t 197.22222\nStdev\t 5.2\t 3.1\n", rings), true,
       false},
      {"the rings' means of another ROI in the text copied",
       copiedOfRow("ROI > Concentric layers first order statistics", "Mean\t 152.40000\t 160.10000\nStdev\t 5.2\t 3.1\n", rings), false,
       true},
      {"the marked ROIs' difference counted",
       told("Measure > Two-ROI difference", "CDrawSet::SingleMeasurement : Roi difference = 203 voxels", {{"marked ROIs' differing voxels", 203, {}}}),
       true, false},
      {"the marked ROIs' difference a voxel short",
       told("Measure > Two-ROI difference", "CDrawSet::SingleMeasurement : Roi difference = 202 voxels", {{"marked ROIs' differing voxels", 203, {}}}),
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!HeldTruths(c.run).empty(), c.held);
    EXPECT_EQ(!WrongValues(c.run).empty(), c.wrong);
    if (c.wrong) {
      EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(REACH_STEP::WrongValue));
    }
  }
  // The report's reason names the value told and the truth.
  const std::string why = NoResultReason(stats("0.00"));
  EXPECT_NE(why.find("Estimated CO = 0.00"), std::string::npos) << why;
  EXPECT_NE(why.find("cardiac output L/min = 5"), std::string::npos) << why;
}

// A row held to a truth of its state's known displacement or motion (SweepJudge.cpp, kHeldToTruths):
// its output measured within its method's tolerance is held to the truth and is its result; the
// identity, a copy of the moving image, a registration half way, a motion correction that copies its
// series, and a result made without the layer the truth holds are failures, not results. Only a run
// answered with the state's own answers is held (its windows worked too).
TEST(SweepReach, AnOutputIsHeldToTheTruthOfItsState) {
  const char* registration = "Register > Cross Correlation  with AutoFocus";
  const char* correction = "Register > AutoFocus Motion Correction (4D)";
  const auto run = [](const char* row, const char* truth, double given, const std::string& layer, double error,
                      const std::function<void(RUN_FACTS&)>& more = nullptr) {
    CHANGE added{CHANGE::Kind::AddedLayer, layer};
    RUN_FACTS r = ofRow(row, facts(1, {}, {added}));
    r.truths = {{truth, given, {}}};
    if (error >= 0) r.measured = {{truth, layer, error}};
    if (more) more(r);
    return r;
  };
  const std::string registered = "fixed.twk: fixed.twk > moving_t1.nii_registered";
  const std::string corrected = "motion.twk: motion.twk > moving.nii_moco";
  const char* byFile = "Transform > Affine Transform using VTF file ";
  const char* byField = "Transform > Flow Field Transform using FFF file";
  const std::string fromFile = "moved_head:  > moved_head";
  const char* inverted = "Volume > Voxel Value Conversion > Invert";
  const std::string invertedLayer = "series.twk: series.twk > series.nii";
  const char* chestMuscle = "Workflows > Lung (CT) > Segment Lung Muscle and Fat";
  const char* chestTissue = "chest soft tissue beyond the lungs 1-Dice";
  const auto withMuscleFat = [chestTissue](RUN_FACTS& r) { r.measured.push_back({chestTissue, "chest.twk: chest.twk > muscle fat", 1.0}); };
  // The shells of an ROI, made in order and each named "Volume": each held to its own shell.
  const char* shells = "ROI > Zone Peel";
  const char* firstShell = "ball's first shell of 2 mm 1-Dice";
  const std::string shellLayer = "series.twk: series.twk > Volume";
  const auto shellsMade = [=](double first, double second) {
    return [=](RUN_FACTS& r) {
      r.truths.push_back({"ball's second shell of 2 mm 1-Dice", 1, {}});
      r.measured = {{firstShell, shellLayer, first}, {"ball's second shell of 2 mm 1-Dice", shellLayer, 1.0},
                    {firstShell, shellLayer, 1.0}, {"ball's second shell of 2 mm 1-Dice", shellLayer, second}};
    };
  };
  const char* neckCt = "Workflows > Neck Mutlumodality Project > CT to GRASP FLEXR Registration";
  const char* ctMoved = "CT moved rigidly mm";
  const std::string ctLayer = "neck.twk: neck.twk > ct";
  const char* perfusion = "Workflows > PALVEN2D > Register Perfusion";
  const char* inPlane = "small head series moving in the plane mm";
  const std::string perfusionLayer = "small.twk: small.twk > perfusion.nii_moco";
  const auto onReal = [](RUN_FACTS& r) { r.state = "one / real-valued volumes"; };
  const struct {
    const char* name;
    RUN_FACTS run;
    bool held, wrong;
  } cases[] = {
      {"brought back within a voxel", run(registration, "head moved rigidly mm", 3.1, registered, 0.3), true, false},
      {"the identity (the moving image resliced as it lay)", run(registration, "head moved rigidly mm", 3.1, registered, 3.1), false, true},
      {"half way", run(registration, "head moved rigidly mm", 3.1, registered, 1.55), false, true},
      {"a result without the registered layer", run(registration, "head moved rigidly mm", 3.1, "fixed.twk: fixed.twk > head ROI_copy", -1),
       false, true},
      {"its windows worked, brought back", run(registration, "head moved rigidly mm", 3.1, registered, 0.3, [](RUN_FACTS& r) { r.windowsWorked = true; }),
       true, false},
      {"its windows worked, half way", run(registration, "head moved rigidly mm", 3.1, registered, 1.55, [](RUN_FACTS& r) { r.windowsWorked = true; }),
       false, true},
      {"its windows worked, a window's button chose the transform to start from",
       run(registration, "head moved rigidly mm", 3.1, registered, 3.1, [](RUN_FACTS& r) { r.windowsWorked = r.windowsChoseFile = true; }),
       false, false},
      {"cancelled after it made the identity",
       run(registration, "head moved rigidly mm", 3.1, registered, 3.1, [](RUN_FACTS& r) { r.cancelled = true; }), false, false},
      {"a value typed", run(registration, "head moved rigidly mm", 3.1, registered, 3.1, [](RUN_FACTS& r) { r.kind = RUN_KIND::Value; }),
       false, false},
      {"a state of another truth", run(registration, "head warped mm", 3.1, registered, 3.1), false, false},
      {"a row held to no truth", run("ROI > Morphology > Grow (all timepoints)", "head moved rigidly mm", 3.1, registered, 3.1), false, false},
      // A state whose input lies within twice the row's tolerance shows nothing of it: a result
      // half-way between its input and the truth would pass. Where the input holds the truth the
      // state holds the row to nothing; elsewhere the tolerance is too wide for the state.
      {"brought back, on a state moved less than twice the tolerance", run(registration, "head moved rigidly mm", 0.5, registered, 0.1),
       false, true},
      {"on a state whose input holds the truth", run(registration, "head moved rigidly mm", 0, registered, 0), false, false},
      // A row whose method reaches no nearer than half way on its state is held just above its own
      // result (its limit): that, not half way, is what it must reach.
      {"a method held at its limit", run("Workflows > Renal Multilice > Register 4D with MI", "head series moving mm", 2.65, corrected, 1.66),
       true, false},
      {"a method short of its limit", run("Workflows > Renal Multilice > Register 4D with MI", "head series moving mm", 2.65, corrected, 2.0),
       false, true},
      // A row whose run on the state's real-valued volumes leaves more than its run on the state
      // itself is held to each run's own: the 16-bit run tight (below half way, or just above its own
      // limit), the real-valued run just above its limit there.
      {"the neck's CT registered on the 16-bit CT", run(neckCt, ctMoved, 3.06, ctLayer, 0.78), true, false},
      {"the neck's CT half way on the 16-bit CT", run(neckCt, ctMoved, 3.06, ctLayer, 1.53), false, true},
      {"the neck's CT at the real-valued run's limit on the 16-bit CT", run(neckCt, ctMoved, 3.06, ctLayer, 2.39), false, true},
      {"the neck's CT at its limit on the real-valued CT", run(neckCt, ctMoved, 3.06, ctLayer, 2.39, onReal), true, false},
      {"the neck's CT short of its limit on the real-valued CT", run(neckCt, ctMoved, 3.06, ctLayer, 2.6, onReal), false, true},
      {"the perfusion at its limit on the 16-bit series", run(perfusion, inPlane, 2.41, perfusionLayer, 1.48), true, false},
      {"the perfusion at the real-valued run's limit on the 16-bit series", run(perfusion, inPlane, 2.41, perfusionLayer, 1.96), false, true},
      {"the perfusion at its limit on the real-valued series", run(perfusion, inPlane, 2.41, perfusionLayer, 1.96, onReal), true, false},
      {"the perfusion short of its limit on the real-valued series", run(perfusion, inPlane, 2.41, perfusionLayer, 2.2, onReal), false, true},
      {"the motion corrected", run(correction, "head series moving mm", 2.6, corrected, 0.4), true, false},
      {"the series copied", run(correction, "head series moving mm", 2.6, corrected, 2.6), false, true},
      // A file's transform applied exactly leaves only the sampling's blur: its result a voxel off,
      // or the moved head as it lay (the file not applied), fails.
      {"a transform file applied", run(byFile, "head moved back by its transform file mm", 3.1, fromFile, 0.2), true, false},
      {"a transform file's result a voxel off", run(byFile, "head moved back by its transform file mm", 3.1, fromFile, 1.0), false, true},
      {"a transform file not applied", run(byFile, "head moved back by its transform file mm", 3.1, fromFile, 3.1), false, true},
      {"a flow field applied", run(byField, "head warped back by its flow field mm", 6.3, fromFile, 0.3), true, false},
      {"a flow field's result a voxel off", run(byField, "head warped back by its flow field mm", 6.3, fromFile, 1.0), false, true},
      // A closed form of the input's voxels: the form to its floats' rounding, a voxel a whole step
      // off, or a void read as a value (infinitely far) fails.
      {"a closed form made", run(inverted, "active layer inverted max |difference|", 246, invertedLayer, 0), true, false},
      {"a closed form a step off", run(inverted, "active layer inverted max |difference|", 246, invertedLayer, 1), false, true},
      {"a closed form's void read as a value",
       run(inverted, "active layer inverted max |difference|", 246, invertedLayer, std::numeric_limits<double>::infinity()), false, true},
      // An entry that names its layer's whole name ("muscle$") holds that layer alone, not one whose
      // name holds it (the empty "muscle fat" beside the chest's "muscle").
      {"the muscle right beside an empty muscle fat", run(chestMuscle, chestTissue, 1, "chest.twk: chest.twk > muscle", 0.0025, withMuscleFat),
       true, false},
      {"the muscle wrong beside an empty muscle fat", run(chestMuscle, chestTissue, 1, "chest.twk: chest.twk > muscle", 0.3, withMuscleFat),
       false, true},
      // An entry that names the k-th layer of a name ("Volume@2") holds that layer alone: each shell
      // right where it was made, a shell made out of order or wrong fails.
      {"each shell its own", run(shells, firstShell, 1, shellLayer, -1, shellsMade(0, 0)), true, false},
      {"the shells in the other order", run(shells, firstShell, 1, shellLayer, -1, shellsMade(1.0, 1.0)), false, true},
      {"the second shell wrong, the first right", run(shells, firstShell, 1, shellLayer, -1, shellsMade(0, 0.4)), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!TruthsHeld(c.run).empty(), c.held);
    EXPECT_EQ(!WrongValues(c.run).empty(), c.wrong);
    if (c.wrong) {
      EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(REACH_STEP::WrongValue));
    }
    if (c.held) {
      EXPECT_EQ(OutputKind(c.run), "layer");
    }
  }
  // The report's reason names the output and how far it lay.
  const std::string why = NoResultReason(run(registration, "head moved rigidly mm", 3.1, registered, 1.55));
  EXPECT_NE(why.find("moving_t1.nii_registered 1.55 off head moved rigidly mm"), std::string::npos) << why;
  // Every row held names its tolerance and why.
  for (const std::string& entry : HeldToTruthsTable()) EXPECT_NE(entry.find(" within "), std::string::npos) << entry;
}

// The workflows' registrations of a second document or modality of the head moved by a known
// displacement: each row's result (its layer, as the row names it on the state) is held where it
// lies as far as the row's method brought it on the state, and fails where it lies as far as the
// input as the state gives it (the identity, or the layer not registered); a layer the row makes
// beside its result (a region, the input resliced by its geometry alone) is not what is held.
TEST(SweepReach, TheWorkflowsRegistrationsAreHeldToTheHeadTheyMoved) {
  const struct {
    const char* row;
    const char* truth;
    const char* layer;  // "<document>: <set> > <layer>", as the run reports it
    double reached;     // where the row's method brought it on the state (mm, or 1 - Dice)
    double given;       // the input as the state gives it
  } cases[] = {
      {"Workflows > Breast lesion (VIBE+EPI+PET) > Register PET to T1-3D for selected lesion", "PET moved rigidly mm",
       "breast_t1.twk: breast_t1.twk > pet_reg_registered", 0.24, 3.0},
      {"Workflows > Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (whole lesion)", "EPI moved rigidly mm",
       "breast_t1.twk: breast_t1.twk > epi_reg_registered", 0.11, 3.0},
      {"Workflows > Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (individual slices)",
       "EPI moved in the plane mm", "breast_t1.twk: breast_t1.twk > epi_reg_reg_over_lesion", 0.15, 2.92},
      {"Workflows > Neck Mutlumodality Project > CT to GRASP Inital Alignment", "CT moved rigidly mm", "grasp.twk: grasp.twk > ct_registered",
       0.99, 3.06},
      {"Workflows > Neck Mutlumodality Project > CT to GRASP FLEXR Registration", "CT moved rigidly mm", "grasp.twk: grasp.twk > ct", 0.78,
       3.06},
      {"Workflows > Neck Mutlumodality Project > DWI to GRASP registration", "DWI moved rigidly mm", "grasp.twk: grasp.twk > dwi", 0.14, 3.0},
      {"Workflows > Neck Mutlumodality Project > PET layer to MR Layer Final Registration (FLEXR)", "PET moved rigidly mm",
       "pet_mr.twk: pet_mr.twk > PET final", 0.1, 3.0},
      {"Workflows > Hip Atlas Registration > Initial alignment of Image to Template Coordinates", "patient moved rigidly mm",
       "hip_atlas.twk: hip_atlas.twk > patient_registered", 0.65, 2.99},
      {"Workflows > Hip Atlas Registration > 2nd Pass Deformable Registration to Template", "template on the patient's grid mm",
       "patient.twk: patient.twk > template", 0.1, 1.44},
      {"Workflows > Hip Atlas Registration > 2nd Pass Deformable Registration to Template", "hip atlas on the patient's grid 1-Dice",
       "patient.twk: patient.twk > hip atlas", 0.004, 1.0},
      {"Workflows > Hip Atlas Registration > Combined Initial Alignment and Deformable Registration to Template",
       "template on the patient's grid mm", "patient.twk: patient.twk > template", 0.14, 3.03},
      {"Workflows > MRI Brain Atlas > 2SW Stage 2: Template Final Registration and Atlas Overlay (FLEXR-3D)",
       "template on the subject's grid mm", "subject.twk: subject.twk > mni_icbm152_t1_tal_nlin_sym_09c", 0.15, 3.0},
      {"Workflows > MRI Brain Atlas > 3SW Stage 2: Atlas Template Registration and Skull Stripping (FLEXR-3D)",
       "template on the subject's grid mm", "subject.twk: subject.twk > mni_icbm152_t1_tal_nlin_sym_09c", 1.23, 3.0},
      {"Workflows > Lung (CT) > FLEXR3D : Large Deformation Registration", "head warped mm", "fixed.twk: fixed.twk > moving_t1", 1.57, 6.3},
      {"Workflows > Liver-Dual compartment\\Dual Input modelling > Register Liver 4D", "head series moving mm",
       "motion.twk: motion.twk > moving_moco", 0.83, 2.65},
      {"Workflows > PALVEN2D > Register Slice A", "small head moved rigidly mm", "fixed.twk: fixed.twk > moving_t1_registered", 0.1, 3.01},
      {"Workflows > PALVEN2D > Register Slice B", "small head moved rigidly mm", "fixed.twk: fixed.twk > moving_t1_registered", 0.1, 3.01},
      {"Workflows > PALVEN2D > Register Perfusion", "small head series moving in the plane mm", "motion.twk: motion.twk > moving_moco", 1.48,
       2.41},
      {"Workflows > PALVEN2D > Register Perfusion (no menu)", "small head series moving in the plane mm",
       "motion.twk: motion.twk > moving_moco", 1.48, 2.41},
      {"Workflows > PALVEN2D > Register Proton Density", "small head series moving in the plane mm", "motion.twk: motion.twk > moving_moco",
       1.48, 2.41},
  };
  const auto run = [](const char* row, const char* truth, double given, const std::vector<MEASURED>& measured) {
    RUN_FACTS r = ofRow(row, facts(1, {}, {{CHANGE::Kind::AddedLayer, measured.front().output}}));
    r.truths = {{truth, given, {}}};
    r.measured = measured;
    return r;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row) + ": " + c.truth);
    const RUN_FACTS reached = run(c.row, c.truth, c.given, {{c.truth, c.layer, c.reached}});
    EXPECT_FALSE(TruthsHeld(reached).empty());
    EXPECT_TRUE(WrongValues(reached).empty());
    const RUN_FACTS identity = run(c.row, c.truth, c.given, {{c.truth, c.layer, c.given}});
    EXPECT_TRUE(TruthsHeld(identity).empty());
    EXPECT_FALSE(WrongValues(identity).empty());
    // A region or another layer beside the result, right or wrong, holds nothing of the row's.
    const RUN_FACTS beside = run(c.row, c.truth, c.given, {{c.truth, "fixed.twk: fixed.twk > head ROI", c.reached}});
    EXPECT_TRUE(TruthsHeld(beside).empty());
    EXPECT_FALSE(WrongValues(beside).empty());
  }
}

// The mask and segmentation rows held to their state's objects (SweepJudge.cpp, kHeldToRegions),
// each an ellipsoid on its state's grid: the head's (28 x 28 x 14 voxels of 1 x 1 x 2 mm; the head
// 11.2, 12.6 and 11.2 mm across its half axes; the brain masks' 28 x 28 x 28 of 1 mm, its brain
// within 0.7 of it), the body with 3 mm about it, and the chest CT's lungs (128 x 128 x 12 voxels;
// 13, 20 and 5 voxels, 26 voxels either side of the middle), the abdominal CT's body and fat, and
// balls of 1 mm voxels (three apart on 32 x 24 x 16 voxels, of radii 6, 4.5 and 3; two of radii 6
// and 4 touching at a neck on 28 x 20 x 16, each part on its side of the plane where their surfaces
// meet), alone or together. The object's own mask is held; the mask three voxels off or a tenth of
// its width (and a voxel off, where the method finds the edge exactly), the mask that fills the grid
// (a body or brain found in a volume with signal everywhere, a threshold that takes every voxel), an
// empty mask and a result without the layer held are failures, not results.
TEST(SweepReach, AMaskIsHeldToItsStatesObjectByItsOverlap) {
  struct OBJECT {
    DIM3D grid;
    double centre[3], axes[3];  // voxels
    bool column = false;        // an elliptic column through every slice (its z axis unused)
    double wall = 0;            // voxels: only the shell of that thickness under its surface
    // Or balls (x, y, z, radius in voxels), each point of them in the one whose power |p - c|^2 -
    // r^2 is least, the object those of `kept`.
    std::vector<std::array<double, 4>> balls = {};
    std::vector<int> kept = {};
    bool box = false;  // the box of the half axes about the centre in place of the ellipsoid
    bool air = false;  // with the balls kept, every voxel of no ball
    // Or the voxels where it holds (of the voxel's indices), for the objects of other shapes.
    std::function<bool(int, int, int)> in = nullptr;
  };
  const auto objectOf = [](const std::string& truth) {
    const std::vector<std::array<double, 4>> apart{{8, 11, 8, 6}, {21, 8, 7, 4.5}, {22, 18, 9, 3}};
    const std::vector<std::array<double, 4>> touching{{9, 10, 8, 6}, {18, 10, 8, 4}};
    const auto balls = [](const std::vector<std::array<double, 4>>& of, std::vector<int> kept) {
      OBJECT o{of.size() == 3 ? DIM3D{32, 24, 16, 1} : DIM3D{28, 20, 16, 1}, {}, {}};
      o.balls = of;
      o.kept = std::move(kept);
      return o;
    };
    if (truth == "largest ball 1-Dice") return balls(apart, {0});
    if (truth == "middle ball 1-Dice") return balls(apart, {1});
    if (truth == "smallest ball 1-Dice") return balls(apart, {2});
    // The atlas of the balls' probability maps: each ball's label.
    if (truth == "largest ball's label 1-Dice") return balls(apart, {0});
    if (truth == "middle ball's label 1-Dice") return balls(apart, {1});
    if (truth == "smallest ball's label 1-Dice") return balls(apart, {2});
    // The balls in their field padded by three voxels a side, and resampled to voxels twice as wide
    // (their centres where the fine grid's voxels 2i + 0.5 lie).
    const auto moved = [&apart](double by, double scale) {
      std::vector<std::array<double, 4>> out;
      for (const auto& b : apart) out.push_back({(b[0] + by) * scale, (b[1] + by) * scale, (b[2] + by) * scale, b[3] * scale});
      return out;
    };
    const auto on = [&balls](DIM3D grid, const std::vector<std::array<double, 4>>& of, int kept) {
      OBJECT o = balls(of, {kept});
      o.grid = grid;
      return o;
    };
    if (truth == "largest ball padded 1-Dice") return on({38, 30, 22, 1}, moved(3, 1), 0);
    if (truth == "middle ball padded 1-Dice") return on({38, 30, 22, 1}, moved(3, 1), 1);
    if (truth == "smallest ball padded 1-Dice") return on({38, 30, 22, 1}, moved(3, 1), 2);
    if (truth == "field of view within its pad 1-Dice") return OBJECT{{38, 30, 22, 1}, {18.5, 14.5, 10.5}, {16, 12, 8}, false, 0, {}, {}, true};
    if (truth == "largest ball at 2 mm 1-Dice") return on({16, 12, 8, 1}, moved(-0.5, 0.5), 0);
    if (truth == "middle ball at 2 mm 1-Dice") return on({16, 12, 8, 1}, moved(-0.5, 0.5), 1);
    if (truth == "smallest ball at 2 mm 1-Dice") return on({16, 12, 8, 1}, moved(-0.5, 0.5), 2);
    // The real balls' fractions rounded: each ball's integer.
    if (truth == "largest ball rounded 1-Dice") return balls(apart, {0});
    if (truth == "middle ball rounded 1-Dice") return balls(apart, {1});
    if (truth == "smallest ball rounded 1-Dice") return balls(apart, {2});
    if (truth == "balls 1-Dice") return balls(apart, {0, 1, 2});
    if (truth == "brighter balls 1-Dice") return balls(apart, {1, 2});
    if (truth == "larger touching ball 1-Dice") return balls(touching, {0});
    if (truth == "smaller touching ball 1-Dice") return balls(touching, {1});
    if (truth == "largest ball and the air 1-Dice") {
      OBJECT o = balls(apart, {0});
      o.air = true;
      return o;
    }
    const auto shaped = [](DIM3D grid, std::function<bool(int, int, int)> in) {
      OBJECT o{grid, {}, {}};
      o.in = std::move(in);
      return o;
    };
    const auto ellipse = [](double x, double y, double cx, double cy, double a, double b) {
      return (x - cx) * (x - cx) / (a * a) + (y - cy) * (y - cy) / (b * b) <= 1;
    };
    // The discs of 2 voxels' radius every 6 voxels on 32 x 32 x 2; the spots, squares of 2 x 2 voxels
    // on 24 x 24 x 6.
    if (truth == "shaded discs 1-Dice")
      return shaped({32, 32, 2, 1}, [](int x, int y, int) {
        const int dx = ((x % 6) + 6 + 3) % 6 - 3, dy = ((y % 6) + 6 + 3) % 6 - 3;
        return x >= 0 && y >= 0 && dx * dx + dy * dy <= 4;
      });
    const auto squares = [](std::vector<std::array<int, 3>> corners) {
      return [corners](int x, int y, int z) {
        for (const auto& c : corners)
          if (z == c[2] && x >= c[0] && x <= c[0] + 1 && y >= c[1] && y <= c[1] + 1) return true;
        return false;
      };
    };
    if (truth == "bright spots 1-Dice") return shaped({24, 24, 6, 1}, squares({{6, 6, 2}, {17, 7, 3}, {7, 17, 3}}));
    if (truth == "dark spots 1-Dice") return shaped({24, 24, 6, 1}, squares({{17, 17, 2}, {12, 12, 4}}));
    // The chest CT's heart (128 x 128 x 12 voxels), its wall's fat and muscle (the muscle standing for
    // the soft tissue beyond the lungs) on the slices of its lungs (1 to 10); the abdominal CT's
    // subcutaneous and visceral fat (its wall's and three small ellipses in its cavity), the fat and the
    // body on its third slice alone.
    if (truth == "heart 1-Dice") return OBJECT{{128, 128, 12, 1}, {63.5, 67.5, 5.5}, {8, 11, 4}};
    const auto wall = [ellipse](int x, int y, double inner) {
      return ellipse(x, y, 63.5, 63.5, 57.5 - inner, 44 - inner) && !ellipse(x, y, 63.5, 63.5, 57.5 - inner - (inner ? 7.5 : 9.375), 44 - inner - (inner ? 7.5 : 9.375));
    };
    if (truth == "chest subcutaneous fat 1-Dice")
      return shaped({128, 128, 12, 1}, [wall](int x, int y, int z) { return z >= 1 && z <= 10 && wall(x, y, 0); });
    if (truth == "chest soft tissue beyond the lungs 1-Dice")
      return shaped({128, 128, 12, 1}, [wall](int x, int y, int z) { return z >= 1 && z <= 10 && wall(x, y, 9.375); });
    if (truth == "abdominal subcutaneous fat 1-Dice") return shaped({128, 128, 4, 1}, [wall](int x, int y, int) { return wall(x, y, 0); });
    if (truth == "abdominal visceral fat 1-Dice")
      return shaped({128, 128, 4, 1}, [ellipse](int x, int y, int) {
        return ellipse(x, y, 46.5, 58.5, 6, 5) || ellipse(x, y, 78.5, 65.5, 5.5, 6.5) || ellipse(x, y, 63.5, 51.5, 5, 4);
      });
    if (truth == "abdominal fat on its third slice 1-Dice")
      return shaped({128, 128, 4, 1}, [wall](int x, int y, int z) { return z == 2 && wall(x, y, 0); });
    if (truth == "abdominal body on its third slice 1-Dice") {
      OBJECT o = shaped({128, 128, 4, 1}, [ellipse](int x, int y, int z) { return z == 2 && ellipse(x, y, 63.5, 63.5, 57.5, 44); });
      o.axes[0] = 57.5;  // moved a tenth of its width
      return o;
    }
    // The breathing chest MR's lungs and body at its first time point (64 x 56 x 20 voxels); the neck's
    // column (28 x 28 x 14).
    if (truth == "breathing left lung 1-Dice") return OBJECT{{64, 56, 20, 1}, {44.5, 27.5, 9.5}, {9, 13, 6.5}};
    if (truth == "breathing right lung 1-Dice") return OBJECT{{64, 56, 20, 1}, {18.5, 27.5, 9.5}, {9, 13, 6.5}};
    if (truth == "breathing body 1-Dice") return OBJECT{{64, 56, 20, 1}, {31.5, 27.5, 0}, {28, 22, 1}, true};
    if (truth == "neck 1-Dice") return OBJECT{{28, 28, 14, 1}, {13.5, 13.5, 0}, {6, 7, 1}, true};
    // The ROIs drawn for the ROI rows, as those rows should leave them: an ROI of parts (a closed ring
    // about (5, 5) in slice 1, the ring broken at (7, 5) and (8, 5) in slice 5, a blob of 2 x 2 x 2
    // about (12.5, 11.5) in slices 1 and 2), a hollow box's cavity, the part of two a seed's box
    // touches, two alike discs about (8, 8) on slices 1 and 6 and the slices between; the fixture's
    // ball (8, 8, 4; half axes 4, 4 and 2 voxels) and its six-neighbour peel and growth.
    const auto drawn = [](std::function<bool(int, int, int)> inside) {
      OBJECT o{{16, 16, 8, 1}, {}, {}};
      o.in = std::move(inside);
      return o;
    };
    const auto r2 = [](int x, int y, int cx, int cy) { return (x - cx) * (x - cx) + (y - cy) * (y - cy); };
    const auto ring = [r2](int x, int y) { return r2(x, y, 5, 5) >= 4 && r2(x, y, 5, 5) <= 9; };
    const auto parts = [ring](int x, int y, int z) {
      const bool blob = (z == 1 || z == 2) && (x == 12 || x == 13) && (y == 11 || y == 12);
      return blob || (z == 1 && ring(x, y)) || (z == 5 && ring(x, y) && !(y == 5 && (x == 7 || x == 8)));
    };
    if (truth == "parts with the closed ring filled 1-Dice")
      return drawn([=](int x, int y, int z) { return parts(x, y, z) || (z == 1 && r2(x, y, 5, 5) <= 9); });
    if (truth == "parts with both rings filled 1-Dice")
      return drawn([=](int x, int y, int z) { return parts(x, y, z) || ((z == 1 || z == 5) && r2(x, y, 5, 5) <= 9); });
    if (truth == "parts' largest 3D component 1-Dice") return drawn([=](int x, int y, int z) { return z == 1 && ring(x, y); });
    if (truth == "parts' largest 2D components 1-Dice") return drawn([=](int x, int y, int z) { return parts(x, y, z) && !(z == 1 && x >= 12); });
    if (truth == "parts outside slices 2 to 5 1-Dice") return drawn([=](int x, int y, int z) { return (z < 1 || z > 4) && parts(x, y, z); });
    if (truth == "parts in slices 2 to 5 1-Dice") return drawn([=](int x, int y, int z) { return z >= 1 && z <= 4 && parts(x, y, z); });
    if (truth == "hollow box's cavity 1-Dice")
      return drawn([](int x, int y, int z) { return x >= 6 && x <= 9 && y >= 6 && y <= 9 && z >= 3 && z <= 4; });
    if (truth == "seeded part 1-Dice")
      return drawn([](int x, int y, int z) { return x >= 1 && x <= 7 && y >= 1 && y <= 7 && z >= 1 && z <= 4; });
    if (truth == "drawn rings filled and morphed 1-Dice") return drawn([=](int x, int y, int z) { return z >= 1 && z <= 6 && r2(x, y, 8, 8) <= 9; });
    if (truth == "drawn discs' hull 1-Dice") return drawn([=](int x, int y, int z) { return z >= 1 && z <= 6 && r2(x, y, 8, 8) <= 9; });
    const auto ball = [r2](int x, int y, int z) { return r2(x, y, 8, 8) + 4 * (z - 4) * (z - 4) <= 16; };
    const auto cross = [ball](int x, int y, int z, bool all) {
      const int at[7][3] = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
      int in = 0, seen = 0;
      for (const auto& a : at) {
        const int u = x + a[0], v = y + a[1], w = z + a[2];
        if (u < 0 || v < 0 || w < 0 || u >= 16 || v >= 16 || w >= 8) continue;
        ++seen;
        in += ball(u, v, w);
      }
      return all ? in == seen : in > 0;
    };
    if (truth == "ball 1-Dice" || truth == "ball's label 1-Dice") return drawn(ball);
    if (truth == "box less the ball 1-Dice")
      return drawn([=](int x, int y, int z) { return x >= 2 && x <= 6 && y >= 9 && y <= 13 && z >= 2 && z <= 5 && !ball(x, y, z); });
    // The series document's vector ROIs: the lesion's box (x and y 2..6, z 1..3), the reference's (x
    // and y 9..13, z 3..5) and its user's one voxel (14, 0, 7).
    if (truth == "ball and the vector ROIs' boxes 1-Dice")
      return drawn([=](int x, int y, int z) {
        const bool lesion = x >= 2 && x <= 6 && y >= 2 && y <= 6 && z >= 1 && z <= 3;
        const bool reference = x >= 9 && x <= 13 && y >= 9 && y <= 13 && z >= 3 && z <= 5;
        return ball(x, y, z) || lesion || reference || (x == 14 && y == 0 && z == 7);
      });
    if (truth == "ball's slices of four voxels or more 1-Dice") return drawn([=](int x, int y, int z) { return z >= 3 && z <= 5 && ball(x, y, z); });
    if (truth == "ball peeled by a voxel 1-Dice") return drawn([=](int x, int y, int z) { return cross(x, y, z, true); });
    if (truth == "ball grown by a voxel 1-Dice") return drawn([=](int x, int y, int z) { return cross(x, y, z, false); });
    const double lung = truth == "left lung 1-Dice" ? 1 : -1;
    if (truth == "brain 1-Dice") return OBJECT{{28, 28, 28, 1}, {13.5, 13.5, 13.5}, {0.7 * 11.2, 0.7 * 12.6, 0.7 * 11.2}};
    if (truth == "body 1-Dice") return OBJECT{{28, 28, 14, 1}, {13.5, 13.5, 6.5}, {11.2, 12.6, 5.6}};
    if (truth == "body and 3 mm about it 1-Dice") return OBJECT{{28, 28, 14, 1}, {13.5, 13.5, 6.5}, {14.2, 15.6, 7.1}};
    // The abdominal CT's body (an ellipse of 57.5 and 44 pixels in each of its 4 slices) and its fat
    // (the subcutaneous fat, 15 mm under the skin, its greater part).
    if (truth == "abdominal body 1-Dice") return OBJECT{{128, 128, 4, 1}, {63.5, 63.5, 0}, {57.5, 44, 1}, true};
    if (truth == "abdominal fat 1-Dice") return OBJECT{{128, 128, 4, 1}, {63.5, 63.5, 0}, {57.5, 44, 1}, true, 15 / 1.6};
    return OBJECT{{128, 128, 12, 1}, {63.5 + lung * 26, 63.5, 5.5}, {13, 20, 5}};
  };
  const auto mask = [](const OBJECT& o, int shift, bool whole) {
    std::unique_ptr<CVol> made(fixtureVolume(FRM_ROI, o.grid, MODALITY_MR, L"mask", [&o, shift, whole](int x, int y, int z, int) {
      if (o.in) return whole || o.in(x - shift, y, z) ? 1.0 : 0.0;
      if (!o.balls.empty()) {
        int at = -1;
        double least = 0;
        for (size_t i = 0; i < o.balls.size(); ++i) {
          const auto& b = o.balls[i];
          const double power = (x - shift - b[0]) * (x - shift - b[0]) + (y - b[1]) * (y - b[1]) + (z - b[2]) * (z - b[2]) - b[3] * b[3];
          if (power <= 0 && (at < 0 || power < least)) {
            at = int(i);
            least = power;
          }
        }
        return whole || std::find(o.kept.begin(), o.kept.end(), at) != o.kept.end() || (o.air && at < 0) ? 1.0 : 0.0;
      }
      const auto in = [&](double less) {
        const double px = (x - shift - o.centre[0]) / (o.axes[0] - less), py = (y - o.centre[1]) / (o.axes[1] - less),
                     pz = o.column ? 0.0 : (z - o.centre[2]) / (o.axes[2] - less);
        if (o.box) return std::fabs(px) <= 1 && std::fabs(py) <= 1 && std::fabs(pz) <= 1;
        return px * px + py * py + pz * pz <= 1;
      };
      return whole || (in(0) && !(o.wall > 0 && in(o.wall))) ? 1.0 : 0.0;
    }));
    // The balls' grids are of 1 mm voxels.
    if (!o.balls.empty()) made->spc.z = 1.0;
    return made;
  };
  const std::vector<REGION_HELD> entries = RegionsHeldTable();
  ASSERT_FALSE(entries.empty());
  for (const REGION_HELD& entry : entries) {
    SCOPED_TRACE(entry.row + ": " + entry.truth);
    const OBJECT object = objectOf(entry.truth);
    const std::unique_ptr<CVol> own = mask(object, 0, false);
    GRID_TRUTH truth;
    truth.kind = GRID_TRUTH::KIND::Region;
    truth.name = entry.truth;
    truth.w = object.grid.w;
    truth.h = object.grid.h;
    truth.d = object.grid.d;
    truth.spacing[0] = own->spc.x;
    truth.spacing[1] = own->spc.y;
    truth.spacing[2] = own->spc.z;
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) truth.voxels.push_back(float(twk::voxelValue(own->frame, x, y, z, 0)));
    // An output that names its layer's whole name's end ("muscle$") names the layer of that name.
    // One that names the k-th layer of a name ("Volume@2") names the k-th of the layers of that
    // name the run made (the others here lie off it).
    std::string named = entry.output.empty() ? std::string("mask") : entry.output;
    if (named.back() == '$') named.pop_back();
    int nth = 1;
    if (const size_t at = named.rfind('@'); at != std::string::npos) {
      nth = std::atoi(named.c_str() + at + 1);
      named.erase(at);
    }
    const std::string layer = "state.twk: state.twk > " + named;
    const auto run = [&](double error, const std::string& name) {
      RUN_FACTS r = ofRow(entry.row.c_str(), facts(1, {}, {CHANGE{CHANGE::Kind::AddedLayer, name}}));
      r.truths = {{entry.truth, 1, {}}};
      if (error >= 0) {
        for (int k = 1; k < nth; ++k) r.measured.push_back({entry.truth, name, 1.0});
        r.measured.push_back({entry.truth, name, error});
      }
      return r;
    };
    const struct {
      const char* name;
      double error;
      bool held;
    } cases[] = {
        {"the object's mask", MeasureAgainst(truth, *own), true},
        // A voxel off is beyond the tolerance of the rows whose method finds the object's edge
        // exactly; three voxels off beyond every row's.
        {"the mask three voxels off (a tenth of its width, where that is more)",
         MeasureAgainst(truth, *mask(object, std::max(3, int(std::lround(object.axes[0] / 10))), false)), false},
        {"the whole grid", MeasureAgainst(truth, *mask(object, 0, true)), false},
        {"an empty mask (the object moved off the grid)", MeasureAgainst(truth, *mask(object, 1000, false)), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const RUN_FACTS r = run(c.error, layer);
      EXPECT_EQ(!TruthsHeld(r).empty(), c.held) << c.error;
      EXPECT_EQ(!WrongValues(r).empty(), !c.held) << c.error;
      if (!c.held) {
        EXPECT_STREQ(StepName(ReachStep(r)), StepName(REACH_STEP::WrongValue));
      }
    }
    // Where the method finds the object's edge exactly (within 0.03), a mask a voxel off fails too.
    if (entry.tolerance <= 0.03) {
      const double off = MeasureAgainst(truth, *mask(object, 1, false));
      EXPECT_FALSE(WrongValues(run(off, layer)).empty()) << off;
    }
    // A result made without the layer held, where the entry names one, is no result either.
    if (!entry.output.empty()) {
      EXPECT_FALSE(WrongValues(run(-1, "state.twk: state.twk > NU corrected")).empty());
    }
  }
}

// What a message tells of the data: a quantity the row computed. The time the run took, a word after
// "=", the count in a request and a message that says it failed (with an icon or without) tell none;
// the near cases that do tell one are read as results.
TEST(SweepReach, ATimeAChoiceARequestOrWordsOfFailureAreNoValueTold) {
  const struct {
    const char* text;
    unsigned type;
    TELLS tells;
  } messages[] = {
      {"Elapsed time = 0.000 sec", MB_OK, TELLS::Done},
      {"CDrawSet::RoiSkeleton : Elapsed time = 0.012 sec", MB_OK | MB_ICONINFORMATION, TELLS::Done},
      {"Registration done in 2.5 s", MB_OK, TELLS::Done},
      {"Time elapsed    0.100 sec", MB_OK, TELLS::Done},
      {"Method = Otsu", MB_OK, TELLS::Plain},
      {"Please select 2 ROIs first", MB_OK, TELLS::Plain},
      {"Select 2 layers of one size", MB_OK, TELLS::Plain},
      {"BP_X : Segmentation failed, threshold = 0", MB_OK, TELLS::Refusal},
      {"BP_X : Segmentation failed, threshold = 0", MB_OK | MB_ICONERROR, TELLS::Refusal},
      {"Segmentation failed, threshold = 0", MB_OK, TELLS::Refusal},
      {"Threshold = 0, segmentation failed", MB_OK, TELLS::Refusal},
      {"Unable to converge: residual = 3.2", MB_OK, TELLS::Refusal},
      {"Error: 3 of 3 files were not written", MB_OK, TELLS::Refusal},
      // The near cases: a value of the data, whatever the words of its name.
      {"Method = Otsu\nThreshold = 112", MB_OK, TELLS::Result},
      {"Time to peak = 12.5 s", MB_OK, TELLS::Result},
      {"Elapsed time = 0.020 sec\nDice = 0.82", MB_OK, TELLS::Result},
      {"Number of tests failed = 0\n", MB_OK | MB_ICONINFORMATION, TELLS::Result},
      {"CDrawSet::RoiDifference : Roi difference = 203 voxels", MB_OK, TELLS::Result},
      {"Volume = 3 mL, no holes", MB_OK, TELLS::Result},
      {"Selected ROI volume = 12 mL", MB_OK, TELLS::Result},
      {"Effective Noise = 0.4", MB_OK, TELLS::Result},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(int(Tells({m.text, m.type})), int(m.tells));
  }
  // Told alone, they reach nothing; the time told in a box closed with OK neither.
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"the time it took", facts(0, {{"Elapsed time = 0.000 sec", MB_OK}}), REACH_STEP::NoResult},
      // A speed test's time is what it measured.
      {"the time a speed test measured", ofRow("System > Test > Document Redraw Speed Test", facts(0, {{"Elapsed time = 0.394 s", MB_OK}})),
       REACH_STEP::Said},
      {"the time another test row took", ofRow("System > Test > Make Checkerboard Volume", facts(0, {{"Elapsed time = 0.394 s", MB_OK}})),
       REACH_STEP::NoResult},
      {"the method chosen", facts(1, {{"Method = Otsu", MB_OK}}), REACH_STEP::AskedThenRefused},
      {"two ROIs asked for", facts(0, {{"Please select 2 ROIs first", MB_OK}}), REACH_STEP::Refused},
      {"a failure quoting its threshold", facts(1, {{"BP_X : Segmentation failed, threshold = 0", MB_OK}}),
       REACH_STEP::AskedThenRefused},
      {"a layer made, then a failure quoting its threshold",
       facts(1, {{"BP_X : Segmentation failed, threshold = 0", MB_OK}}, {{CHANGE::Kind::AddedLayer, "series.twk: set > mask"}}),
       REACH_STEP::FailedAfterChange},
      {"the time in a box closed with OK", facts(1, {}, {}, false, "Elapsed time = 0.000 sec | "), REACH_STEP::AskedThenSilent},
      {"a value and the time in a box closed with OK", facts(1, {}, {}, false, "Elapsed time = 1.2 sec  Dice = 0.8 | "),
       REACH_STEP::Asked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
  }
  // A failure in the program's report form that quotes a value is the failure a loss before it is
  // judged by.
  EXPECT_TRUE(IsFailureMessage({"BP_X : Segmentation failed, threshold = 0", MB_OK}));
  EXPECT_FALSE(IsFailureMessage({"BP_X : Segmentation threshold = 0", MB_OK}));
}

// A report shown that tells none of the work was done ends the run in a refusal, as the same words in
// a message do: the files the run wrote again beside it are not its result; a log of a folder, a text
// copied without a value and a file of no bytes are none either.
TEST(SweepReach, NoneDoneShownALogOfAFolderAndACopyOfWordsAreNoResult) {
  const CHANGE saved{CHANGE::Kind::AddedFile, "target/case_1/flair_axial.twk"};
  const auto shownWith = [](const char* text, std::vector<CHANGE> changes) {
    RUN_FACTS r = facts(2, {}, std::move(changes), true);
    r.shownTexts = {text};
    return r;
  };
  CHANGE log{CHANGE::Kind::AddedFile, "target/flair_archives.txt"};
  log.namedAfterFolder = true;
  RUN_FACTS wordsCopied = facts(0, {}, {}, true);
  wordsCopied.copied = true;
  wordsCopied.copiedText = "Layer\tMean\tSD\n";
  RUN_FACTS namesCopied = wordsCopied;
  namesCopied.copiedText = "ROI_1\tROI_2\tcase_3\n";
  RUN_FACTS valueCopied = wordsCopied;
  valueCopied.copiedText = "Layer\tArea (mm2)\nSAT\t0\nVAT\t12.5\n";
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"the cases saved again beside \"0 out of 2 cases were processed successfully\"",
       shownWith("0 out of 2 cases were processed successfully\ncase_1 : no FLAIR\n", {saved}), REACH_STEP::FailedAfterChange},
      {"the cases saved again beside \"0 out of 2 cases were rotated\"", shownWith("0 out of 2 cases were rotated\n", {saved}),
       REACH_STEP::FailedAfterChange},
      {"a log beside \"Accepted 0, Rejected 2 cases out of 2\"",
       shownWith("Accepted 0, Rejected 2 cases out of 2\nSingle TAR file is required : /sets/a.tar.gz\n", {log}),
       REACH_STEP::FailedAfterChange},
      {"\"Processed files : 2 Accepted files : 0\" told", facts(2, {{"Processed files : 2\nAccepted files : 0\n", MB_OK}}, {log}),
       REACH_STEP::FailedAfterChange},
      {"the cases rotated", shownWith("2 out of 2 cases were rotated\n", {saved}), REACH_STEP::Changed},
      {"a log of the folder alone", facts(2, {}, {log}), REACH_STEP::NoResult},
      {"the heads of a table copied", wordsCopied, REACH_STEP::NoResult},
      {"names copied", namesCopied, REACH_STEP::NoResult},
      {"a table of values copied", valueCopied, REACH_STEP::Said},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
  }
  // A log is a text file named after a folder the run worked on that tells no value beyond the
  // counts of its work; a results file of the same name, or an image, is no log.
  const std::vector<std::string> folders{"source", "flair_archives", "case_1"};
  const char* counts = "Accepted 0, Rejected 2 cases out of 2\nSingle TAR file is required : /w/12/flair_archives/a_1.tar.gz\n";
  const struct {
    const char* path;
    const char* text;
    bool log;
  } files[] = {
      {"target/flair_archives.txt", counts, true},
      {"target/source.LOG", "Processed files : 2\n", true},
      {"target/flair_archives.txt", "case_1 lesion volume = 1.25 mL\n", false},
      {"target/results.txt", counts, false},
      {"target/flair_archives.nii", counts, false},
      {"target/case_1/case_1.csv", counts, false},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(LogOfAFolder(f.path, f.text, folders), f.log);
  }
  // A file of no bytes, as the folders' prints tell it, written anew or over a file of the user's, is
  // no result; one that holds bytes is.
  const FOLDER_PRINT none, had{{"layer.png", FILE_PRINT{120, 7}}}, noBytes{{"layer.png", FILE_PRINT{0, 0}}},
      written{{"layer.png", FILE_PRINT{96, 9}}};
  const struct {
    const char* name;
    const FOLDER_PRINT& before;
    const FOLDER_PRINT& after;
    REACH_STEP step;
  } writes[] = {
      {"a file of no bytes written", none, noBytes, REACH_STEP::NoResult},
      {"a file written over with no bytes", had, noBytes, REACH_STEP::NoResult},
      {"a file written", none, written, REACH_STEP::Changed},
      {"a file written over", had, written, REACH_STEP::Changed},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(StepName(ReachStep(facts(1, {}, CompareFolders("output", w.before, w.after)))), StepName(w.step));
  }
}

// The state the report names: where what the body made or told was held to a truth, before where
// nothing held it; among values told that no truth holds, one that is not 0 before one that is (the
// noise measured on the noise-free fixture is 0).
TEST(SweepReach, TheReportNamesTheStateWhereATruthHeldTheRowFirst) {
  const auto noise = [](const char* told) { return facts(0, {{told, MB_OK | MB_ICONINFORMATION}}); };
  const RUN_FACTS zero = noise("Background Noise = 0.000");
  const RUN_FACTS noisy = noise("Background Noise = 4.880");
  const RUN_FACTS made = facts(1, {}, {{CHANGE::Kind::AddedLayer, "series.twk: set > map"}});
  RUN_FACTS madeAndHeld = made;
  madeAndHeld.truthsHeld = {"head displacement"};
  RUN_FACTS distance = ofRow("Measure > Distance between ROI Center of Mass",
                             facts(0, {{"ROI mass center distance = 5.099019514", MB_OK | MB_ICONINFORMATION}}));
  distance.truths = {{"ROI centres' distance mm", 5.0990195, {}}};
  EXPECT_EQ(WhereTheBodyRan({&zero, &noisy}), 1u);
  EXPECT_EQ(WhereTheBodyRan({&noisy, &zero}), 0u);
  EXPECT_EQ(WhereTheBodyRan({&zero, &made}), 1u);
  EXPECT_EQ(WhereTheBodyRan({&made, &distance}), 1u);
  EXPECT_EQ(WhereTheBodyRan({&distance, &madeAndHeld}), 1u);
  EXPECT_EQ(WhereTheBodyRan({&zero, &zero}), 0u);
  EXPECT_TRUE(ToldOnlyZeros(zero));
  EXPECT_FALSE(ToldOnlyZeros(noisy));
  EXPECT_FALSE(ToldOnlyZeros(facts(0, {{"Elapsed time = 0.000 sec\nArea = 0.5", MB_OK}})));

  // The truths held: the judge's own check of the value told, and the worker's; none where a truth
  // contradicts the run, or on a run of typed values.
  EXPECT_EQ(HeldTruths(distance), std::vector<std::string>{"ROI centres' distance mm"});
  RUN_FACTS both = distance;
  both.truthsHeld = {"ROI centres' distance mm", "head displacement"};
  EXPECT_EQ(HeldTruths(both), (std::vector<std::string>{"ROI centres' distance mm", "head displacement"}));
  RUN_FACTS wrong = distance;
  wrong.messages = {{"ROI mass center distance = 5.150009705", MB_OK | MB_ICONINFORMATION}};
  wrong.truthsHeld = {"head displacement"};
  EXPECT_TRUE(HeldTruths(wrong).empty());
  RUN_FACTS typed = distance;
  typed.kind = RUN_KIND::Value;
  EXPECT_TRUE(HeldTruths(typed).empty());
  EXPECT_TRUE(HeldTruths(made).empty());
  // The program's windows worked with their own values are held as the answered runs are.
  RUN_FACTS windows = wrong;
  windows.windowsWorked = true;
  EXPECT_EQ(ReachStep(windows), REACH_STEP::WrongValue);
  windows.messages = distance.messages;
  EXPECT_EQ(HeldTruths(windows), (std::vector<std::string>{"head displacement", "ROI centres' distance mm"}));
}

// A kidney row held to the tissues its study was made with (kHeldToTruths, "... 1-Dice"), each ROI
// measured by its overlap with the tissue's region on the study's grid (32 x 32 x 6 voxels of 2 x 2
// x 4 mm, a kidney of 28 x 19 mm in the plane, its sinus within 0.3 of it): the tissue itself is held;
// a kidney that fills the grid (a segmentation of a volume where every voxel has signal), a
// collecting system five times the study's, and the tissue moved by a voxel or grown by one are
// failures, not results.
TEST(SweepReach, AKidneyTissueIsHeldByItsOverlapWithTheStudys) {
  const DIM3D grid{32, 32, 6, 1};
  const auto radius = [](double x, double y, double z) {
    const double px = (x - 15.5) * 2, py = (y - 15.5) * 2, pz = (z - 2.5) * 4;
    return std::sqrt(px * px / (28.0 * 28.0) + py * py / (19.0 * 19.0) + pz * pz / (40.0 * 40.0));
  };
  const auto region = [&](const char* name, double within) {
    GRID_TRUTH t;
    t.name = name;
    t.document = "kidney.twk";
    t.w = grid.w, t.h = grid.h, t.d = grid.d;
    t.spacing[0] = t.spacing[1] = 2, t.spacing[2] = 4;
    for (int z = 0; z < grid.d; ++z)
      for (int y = 0; y < grid.h; ++y)
        for (int x = 0; x < grid.w; ++x) t.voxels.push_back(radius(x, y, z) <= within ? 1.0f : 0.0f);
    t.given = 1;
    return t;
  };
  const GRID_TRUTH kidney = region("kidney 1-Dice", 1.0), sinus = region("kidney collecting system 1-Dice", 0.3);
  const auto roi = [&](const std::function<bool(int, int, int)>& inside) {
    std::unique_ptr<CVol> v(fixtureVolume(FRM_ROI, grid, MODALITY_MR, L"roi", [&](int x, int y, int z, int) { return inside(x, y, z) ? 1.0 : 0.0; }));
    v->spc = SPC{2, 2, 4};
    return v;
  };
  // The region grown until it holds five times its voxels (about the sinus's size 4,864 against 896 mm3).
  int64_t sinusVoxels = 0;
  for (float v : sinus.voxels) sinusVoxels += v > 0;
  double grown = 0.3;
  for (int64_t n = 0; n < 5 * sinusVoxels; grown += 0.01) {
    n = 0;
    for (int z = 0; z < grid.d; ++z)
      for (int y = 0; y < grid.h; ++y)
        for (int x = 0; x < grid.w; ++x) n += radius(x, y, z) <= grown;
  }
  const char* dce = "Workflows > Kidney DCE > Auto-segment cortex, medulla and collecting system";
  const char* arterial = "Workflows > PALVEN3D > Segment Kidney Arterial Phase (MIP AutoBound)";
  const auto run = [](const char* row, const GRID_TRUTH& truth, const std::string& layer, const CVol& made) {
    RUN_FACTS r = ofRow(row, facts(1, {}, {CHANGE{CHANGE::Kind::AddedLayer, layer}}));
    r.truths = {{truth.name, truth.given, {}}};
    r.measured = {{truth.name, layer, MeasureAgainst(truth, made)}};
    return r;
  };
  const std::string system = "kidney.twk: kidney.twk > COLLECTING SYSTEM", whole = "kidney.twk: kidney.twk > Right whole kidney";
  const struct {
    const char* name;
    RUN_FACTS run;
    bool held;
  } cases[] = {
      {"the collecting system", run(dce, sinus, system, *roi([&](int x, int y, int z) { return radius(x, y, z) <= 0.3; })), true},
      {"a collecting system five times the study's", run(dce, sinus, system, *roi([&](int x, int y, int z) { return radius(x, y, z) <= grown; })),
       false},
      {"the collecting system moved by a voxel",
       run(dce, sinus, system, *roi([&](int x, int y, int z) { return radius(x, y - 1, z) <= 0.3; })), false},
      {"the whole kidney", run(arterial, kidney, whole, *roi([&](int x, int y, int z) { return radius(x, y, z) <= 1; })), true},
      {"a whole kidney that fills the grid", run(arterial, kidney, whole, *roi([](int, int, int) { return true; })), false},
      {"the whole kidney grown by a voxel",
       run(arterial, kidney, whole, *roi([&](int x, int y, int z) {
         for (int dz = -1; dz <= 1; ++dz)
           for (int dy = -1; dy <= 1; ++dy)
             for (int dx = -1; dx <= 1; ++dx)
               if (radius(x + dx, y + dy, z + dz) <= 1) return true;
         return false;
       })),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!TruthsHeld(c.run).empty(), c.held) << c.run.measured.front().error;
    EXPECT_EQ(WrongValues(c.run).empty(), c.held);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.held ? REACH_STEP::Changed : REACH_STEP::WrongValue));
  }
}
