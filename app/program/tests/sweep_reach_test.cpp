// The command sweep's reach on crafted runs: how far a run got, and whether that is past the row's
// input checks. A refusal in plain text (no "<function> : " prefix, no icon, as the ROI operand's
// checks write it) and a refusal after the questions are not; a result told, a change or a question
// no refusal followed are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SweepReach.h"
#include "TwkUi.h"

using namespace twk::sweep;

namespace {

// Builds the RUN_FACTS a case needs from its questions, messages and changes; rowId and
// changedSettings keep their RUN_FACTS defaults, and the later tests set them on the returned
// object.
RUN_FACTS facts(int questions, std::vector<MESSAGE> messages, std::vector<CHANGE> changes = {}, bool shown = false,
                std::string agreedTo = "") {
  RUN_FACTS r;
  r.questions = questions;
  r.agreedTo = std::move(agreedTo);
  r.messages = std::move(messages);
  r.changes = std::move(changes);
  // With nothing else set, shown alone makes a run Changed, as the case "a text file shown"
  // expects.
  r.shown = shown;
  return r;
}

}  // namespace

// Each message pairs the box text with its MB_ flags, so the same words can be checked with and
// without an icon; a run is judged on its messages, its changes and any text it agreed to.
TEST(SweepReach, OnlyARunThatWentOnInFactIsPastItsChecks) {
  const CHANGE added{CHANGE::Kind::AddedLayer, "series.twk: set > map"};
  // One row per case: the name feeds SCOPED_TRACE, so a failure names the case rather than its
  // index.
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
      {"a result told in plain text", facts(0, {{"3 file(s) were processed successfully", MB_OK}}), REACH_STEP::Said},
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
      {"a list shown in a box closed with OK, its count first",
       facts(1, {}, {}, false, "Number of VROIs : 3  lesion: [t0 , t4]  reference: [t0 , t4]  | "), REACH_STEP::Asked},
      {"a box agreed to that names a kind of volume, no count",
       facts(1, {}, {}, false, "Layer : 3D volume of the study  Use it as the constraint | "), REACH_STEP::AskedThenSilent},
      {"a layer made after a question", facts(1, {}, {added}), REACH_STEP::Changed},
      {"a layer made, then a refusal", facts(0, {{"ROI is not present or enabled", MB_OK}}, {added}), REACH_STEP::Changed},
      {"a text file shown", facts(0, {}, {}, true), REACH_STEP::Changed},
      {"the processor's report of values",
       facts(0, {{"Model : Intel(R) Xeon(R) Processor\nSockets : 1\nCores : 8\nTBB threads : 8", MB_OK | MB_ICONINFORMATION}}),
       REACH_STEP::Said},
      {"a failure report of two lines", facts(0, {{"CDrawView::OnVolMagTrace : MagTrace requires the original projection.\nUse Main menu > View > Reset Projection for this View", MB_OK}}),
       REACH_STEP::Refused},
      {"a view zoomed", facts(0, {}, {{CHANGE::Kind::ChangedWindow, "series.twk"}}), REACH_STEP::Changed},
      {"the toolbar hidden", facts(0, {}, {{CHANGE::Kind::ChangedWindow, "the program's windows: toolbar"}}), REACH_STEP::Changed},
      {"a view moved, then a refusal",
       facts(0, {{"CDrawView::OnVolMagTrace : Film View is not allowed", MB_OK}}, {{CHANGE::Kind::ChangedWindow, "series.twk"}}),
       REACH_STEP::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the StepName strings makes a failure print readable step names instead of enum
    // values.
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
    // Ties PastChecks to the enum's order: every expected step at or after Said must count as past
    // the checks, and every step before it must not.
    EXPECT_EQ(PastChecks(ReachStep(c.run)), c.step >= REACH_STEP::Said);
  }
  // The same facts that give Changed in the table above give NotEnabled when false is passed as
  // the second argument, so that argument decides the result before the facts do.
  EXPECT_EQ(ReachStep(facts(1, {}, {added}), false), REACH_STEP::NotEnabled);
  // Checked on its own because the table's loop never expects NotEnabled.
  EXPECT_FALSE(PastChecks(REACH_STEP::NotEnabled));
}

// Only what a row did to the user's documents, files or windows, or a result it told: a view moved
// before the refusal, a plain text that tells no result, or questions and then a silent end are no
// going on.
TEST(SweepReach, AViewMovedAPlainRefusalOrASilentEndAfterQuestionsIsNoGoingOn) {
  // ChangedView and MarkedModified are kinds the first test does not use: a moved view counts as
  // Changed only when no refusal follows, and a mark alone leaves the run Silent.
  const CHANGE view{CHANGE::Kind::ChangedView, "series.twk"};
  const CHANGE marked{CHANGE::Kind::MarkedModified, "series.twk"};
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"the view moved, then a refusal", facts(0, {{"CDrawSet::Band : 3D volume is required", MB_OK}}, {view}),
       REACH_STEP::Refused},
      {"a mark, nothing else", facts(0, {}, {marked}), REACH_STEP::Silent},
      {"the view moved, no refusal", facts(0, {}, {view}), REACH_STEP::Changed},
      {"a plain refusal in words of its own", facts(0, {{"Please select the seed first", MB_OK}}), REACH_STEP::Refused},
      {"questions, then nothing", facts(2, {}), REACH_STEP::AskedThenSilent},
      {"questions, then a plain refusal", facts(1, {{"Select two layers of one size", MB_OK}}), REACH_STEP::AskedThenRefused},
      {"questions, then a result told", facts(1, {{"Volume = 12 ml", MB_OK}}), REACH_STEP::Asked},
      {"a result told in words", facts(0, {{"Export done", MB_OK}}), REACH_STEP::Said},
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
  // The record is a byte string built with an explicit length, so ChangedSettings must compare it
  // byte for byte; the case "one byte of a record" differs from it in a single byte.
  const SETTINGS_PRINT before{{"g_BrushParms", std::string("\x01\x02", 2)}, {"option visualStyle", "0"}};
  const struct {
    const char* name;
    SETTINGS_PRINT after;
    // The names ChangedSettings should report: a name whose value differs, one present only after,
    // and one present only before all count.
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
    // Each case changes at most one name, so the order of the names ChangedSettings returns is not
    // tested here.
    EXPECT_EQ(ChangedSettings(before, p.after), p.changed);
  }

  // One question with a changed setting gives Changed, while the same question without one gives
  // AskedThenSilent (the table's last case).
  RUN_FACTS accepted = facts(1, {});
  accepted.changedSettings = {"g_MagTraceParms"};
  // A changed setting counts as something done even when no question was asked.
  RUN_FACTS quiet = facts(0, {});
  quiet.changedSettings = {"option visualStyle"};
  // The refusal after the question outweighs the changed setting, so this run stays
  // AskedThenRefused.
  RUN_FACTS refusedAfter = facts(1, {{"CDrawSet::MouseHolderSegmentation : Volumetric Entity is required", MB_OK}});
  refusedAfter.changedSettings = {"g_MouseHolderParms"};
  const struct {
    const char* name;
    RUN_FACTS run;
    REACH_STEP step;
  } cases[] = {
      {"a settings dialog accepted with other values", accepted, REACH_STEP::Changed},
      {"a setting changed without a question", quiet, REACH_STEP::Changed},
      {"the dialog's values kept, then a refusal", refusedAfter, REACH_STEP::AskedThenRefused},
      {"the dialog accepted with the same values", facts(1, {}), REACH_STEP::AskedThenSilent},
  };
  // Only the step is checked here; PastChecks is already tied to the step order by the earlier
  // loops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(StepName(ReachStep(c.run)), StepName(c.step));
  }
}
