#pragma once
// How far one run of a row got, for the command sweep's reach: a row is past its input checks only
// where it did something to the user's documents, files or windows (an undo step or a mark alone is
// none, nor is a view moved before a refusal), or changed the program's settings (a settings dialog
// accepted with other values: the user meets them the next time), or told a result. A result told is a message that is
// no refusal and tells one: a number, a value ("= "), or words of a result ("saved", "processed",
// "done", ...). A refusal is a failure message (the program's "<function> : <text>" report or a box
// with the error or warning icon), a plain text that refuses the input ("ROI is not present or
// enabled", "No PHI is present"), which the program's document model shows without a prefix or an
// icon, or any other plain text that tells no result ("Select the seed first"). Questions answered
// and then a silent end is no going on.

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
  Said,              // a result told, no change
  Asked,             // questions answered, then a result told, no change
  Changed,           // a change of the documents, files or settings, or a window or a text shown
};

// A refusal of the input or a failure: a failure message, a plain text that refuses, or a plain
// text that tells no result.
bool IsRefusal(const MESSAGE& message);
// Whether the change is something the row did to the user's documents, files or windows whatever it
// said: not an undo step, a mark (a fault of its own) or a view moved (which counts only where no
// refusal followed it, and always for a row whose result is the view moved to a time point).
bool DidSomething(const CHANGE& change, int rowId = 0);
// The step a run got to (`enabled` false: NotEnabled).
REACH_STEP ReachStep(const RUN_FACTS& run, bool enabled = true);
// Whether the step is past the row's input checks.
bool PastChecks(REACH_STEP step);
const char* StepName(REACH_STEP step);

}  // namespace twk::sweep
