#pragma once
// How far one run of a row got, for the command sweep's reach: a row's body ran on a state only
// where its run there ended in no failure or refusal and left its own output (SweepJudge.h,
// OutputOf): a layer, an object, a document or a file it wrote that holds something (not of no
// bytes, not all zero, not a copy of a file the user had, not a log), a part it was given changed as
// its purpose names it, the view or the program's windows for the rows whose result they are, a
// setting for the settings rows, a report shown with rows of values, a text copied for the user, or
// a value told ("= ", a number standing alone; "Number of VROIs : 3"). Removals, documents closed,
// files put aside, logs and settings records are no result by themselves (but for the rows named for
// the removal); nor are words of a result without a value ("Done.", "Export done", "3 files were
// processed": the work itself must be seen), "<title> : Nothing changed", a count of files skipped,
// a modal window the sweep closed unapplied, a report of its title alone, an undo step or a mark. A
// run that fails or refuses at its end has no result whatever it changed or showed before (a log
// written before "Failed to process case 0", documents closed before "COULD NOT RUN"); a job that
// tells it did none of its work ("0 Volumes are processed") failed; a value told that the state's
// truth contradicts is a failure too. A refusal is a failure message (the program's "<function> :
// <text>" report or a box with the error or warning icon), a plain text that refuses the input ("ROI
// is not present or enabled", "No PHI is present", "Error: 3 of 3 files were not written"), which the
// program's document model shows without a prefix or an icon, or any other plain text that tells no
// result ("Select the seed first"). A digit in a name ("Fill 2D Contours") is no value told.
// Questions answered and then a silent end is no going on.

#include <string>
#include <utility>
#include <vector>

#include "SweepJudge.h"

namespace twk::sweep {

// The program's settings as prints by name (a record's bytes, an option's value).
using SETTINGS_PRINT = std::vector<std::pair<std::string, std::string>>;
// The names of the settings whose prints differ between before and after (one missing on either side
// counts as changed).
std::vector<std::string> ChangedSettings(const SETTINGS_PRINT& before, const SETTINGS_PRINT& after);

// The steps of a run, shallow to deep.
enum class REACH_STEP {
  NotEnabled,        // the row's menu item was disabled
  Silent,            // no question, no change, nothing shown, nothing said
  Refused,           // a refusal before any question
  AskedThenRefused,  // questions answered, then a refusal (nothing changed)
  AskedThenSilent,   // questions answered, then nothing changed, shown or said
  FailedAfterChange, // something changed or shown, then a failure or refusal at the end
  WrongValue,        // a value told that the state's truth contradicts
  NoResult,          // the run ended without a refusal and without its output ("Nothing changed", "Done.", a removal alone)
  Said,              // a result told, no change
  Asked,             // questions answered, then a result told, no change
  Changed,           // its own output: a layer, an object, a document, a file, ... (OutputKind)
};

// What a message tells.
enum class TELLS {
  Refusal,   // a failure, a refusal of the input, a job that did none of its work
  Plain,     // a plain text of no result ("Select the seed first", "Layer x will be used as ..."): a refusal
             // where the run made nothing, a note beside what it made
  Nothing,   // the body ran and had nothing to do ("Nothing changed"), or files were skipped
  Done,      // words of work done without a value ("Done.", "Export done", "2 files were processed"):
             // the run's end, but no result by itself
  Result,    // a value told
};
TELLS Tells(const MESSAGE& message);
// Whether a text says that something failed or was refused in words outside the names of the
// quantities it tells ("Segmentation failed, threshold = 0"; not "Number of tests failed = 0").
bool SaysItFailed(const std::string& text);
// Whether a report shown tells that none of the work was done ("0 out of 2 cases were rotated").
bool ReportTellsNoneDone(const std::string& shown);
// Whether the run copied a text for the user that holds a value (a number not part of a name).
bool CopiedAValue(const RUN_FACTS& run);
// Whether a text holds a value of the data: a number standing alone or after "=", beside the time the
// run took and the counts of its work done.
bool HoldsAValue(const std::string& text);
// Whether a file the run wrote is its log of a folder it worked on: a text file (".txt", ".log")
// named after one of the folders (its name, a folder's name among `folders`) that holds no value
// beyond the counts of the work done ("Accepted 0, Rejected 2 cases out of 2", the cases' names).
bool LogOfAFolder(const std::string& path, const std::string& text, const std::vector<std::string>& folders);
// Whether every value the run told (its messages and boxes of a result, the text it copied) is 0:
// on a state whose truth it does not hold, a value that tells nothing of the data.
bool ToldOnlyZeros(const RUN_FACTS& run);
// A refusal of the input or a failure: a failure message, a plain text that refuses, or a plain
// text that tells no result.
bool IsRefusal(const MESSAGE& message);
// Whether a text shown for the user (a report written to a file and shown) holds a value below its
// title: a report of its title and its column heads alone tells nothing.
bool ReportHasRows(const std::string& text);
// Whether the change is something the row did to the user's documents, files or windows: not an
// undo step, a mark (a fault of its own) or a view moved (always for a row whose result is the view
// moved to a time point). Whether it is the row's output is OutputOf's (SweepJudge.h).
bool DidSomething(const CHANGE& change, int rowId = 0);
// The kind of the row's own output the run left ("layer", "file", "value told", ...; "" none): what
// the report names beside the state where the row's body ran.
std::string OutputKind(const RUN_FACTS& run);
// Whether the run ends in a failure or a refusal: the last message that tells a refusal or a result
// is a refusal (a plain note of no result is neither) (a batch that reports a failed case and then what it processed ends in its result).
bool EndsInRefusal(const RUN_FACTS& run);
// The step a run got to (`enabled` false: NotEnabled).
REACH_STEP ReachStep(const RUN_FACTS& run, bool enabled = true);
// Whether the step is past the row's input checks: the body ran to its result.
bool PastChecks(REACH_STEP step);
const char* StepName(REACH_STEP step);
// Of a row's answered runs on its states, in the order they ran, the one whose state the report
// names: the first where what the body made or told was held to a truth (a change before a value
// told), else the first where it ran to a result a user sees (a change), else the first where it told
// a value other than 0, else the first where it told one; runs.size() where the body ran on none.
size_t WhereTheBodyRan(const std::vector<const RUN_FACTS*>& runs);
// Why a run has no result: its last refusal, or the message that told nothing was done ("" where none).
std::string NoResultReason(const RUN_FACTS& run);

}  // namespace twk::sweep
