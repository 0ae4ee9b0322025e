#pragma once
// How far one run of a row got, for the command sweep's reach: a row is past its input checks only
// where it went on in fact, with a change of the documents or files, something shown, a question
// that no refusal followed, or a message that is no refusal. A refusal is a failure message (the
// program's "<function> : <text>" report or a box with the error or warning icon) or a plain text
// that refuses the input ("ROI is not present or enabled", "No PHI is present"), which the
// program's document model shows without a prefix or an icon.

#include <string>

#include "SweepJudge.h"

namespace twk::sweep {

// The steps of a run, shallow to deep.
enum class REACH_STEP {
  NotEnabled,        // the row's menu item was disabled
  Silent,            // no question, no change, nothing shown, nothing said
  Refused,           // a refusal before any question
  AskedThenRefused,  // questions answered, then a refusal (nothing changed)
  Said,              // a message that is no refusal (a result told), no change
  Asked,             // questions answered and no refusal after them, no change
  Changed,           // a change of the documents or files, or a window or a text shown
};

// A refusal of the input or a failure: a failure message, or a plain text that refuses.
bool IsRefusal(const MESSAGE& message);
// The step a run got to (`enabled` false: NotEnabled).
REACH_STEP ReachStep(const RUN_FACTS& run, bool enabled = true);
// Whether the step is past the row's input checks.
bool PastChecks(REACH_STEP step);
const char* StepName(REACH_STEP step);

}  // namespace twk::sweep
