#include "SweepReach.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace twk::sweep {

namespace {

// The words of a refusal of the input: what is required, expected, missing or not allowed. A
// result told in plain text ("Roi difference = 203 voxels", "3 file(s) were processed") has none.
const std::regex& refusalWords() {
  static const std::regex words(
      "required|expected|not present|not found|should (be|have)|must (be|have)|exactly|invalid|cannot|can not|can't|"
      "unable|not supported|unsupported|does not|do not|doesn't|failed|failure|missing|ambiguous|not enabled|not allowed|"
      "not availa?ble|no phi|is empty|are empty|too (few|many|small|large|short|long)|out of range|at least|at most|"
      "mismatch|incompatible|is not |are not |^no |\\nno |nothing to",
      std::regex::icase | std::regex::optimize);
  return words;
}

// A window changed (a view zoomed, a panel opened, the toolbar hidden) is a change only where the row
// did not refuse: a refusal after it tells the window was no result.
bool isChange(const CHANGE& c, bool refused) {
  return c.kind != CHANGE::Kind::RecordedUndo && (c.kind != CHANGE::Kind::ChangedWindow || !refused);
}

}  // namespace

bool IsRefusal(const MESSAGE& message) {
  if (IsFailureMessage(message)) return true;
  // A result in the program's report form ("<function> : <name> = <value>") is no refusal.
  const size_t colon = message.text.find(" : ");
  if (colon != std::string::npos && message.text.find(" = ", colon + 3) != std::string::npos) return false;
  return std::regex_search(message.text, refusalWords());
}

REACH_STEP ReachStep(const RUN_FACTS& run, bool enabled) {
  if (!enabled) return REACH_STEP::NotEnabled;
  const bool refused = std::any_of(run.messages.begin(), run.messages.end(), IsRefusal);
  if (run.shown || std::any_of(run.changes.begin(), run.changes.end(), [refused](const CHANGE& c) { return isChange(c, refused); }))
    return REACH_STEP::Changed;
  if (run.questions > 0) return refused ? REACH_STEP::AskedThenRefused : REACH_STEP::Asked;
  if (refused) return REACH_STEP::Refused;
  return run.messages.empty() ? REACH_STEP::Silent : REACH_STEP::Said;
}

bool PastChecks(REACH_STEP step) { return step >= REACH_STEP::Said; }

const char* StepName(REACH_STEP step) {
  switch (step) {
    case REACH_STEP::NotEnabled: return "not enabled";
    case REACH_STEP::Silent: return "ended at once without a word";
    case REACH_STEP::Refused: return "refused before any question";
    case REACH_STEP::AskedThenRefused: return "asked, then refused";
    case REACH_STEP::Said: return "told a result";
    case REACH_STEP::Asked: return "asked, and went on";
    case REACH_STEP::Changed: return "changed or showed something";
  }
  return "";
}

}  // namespace twk::sweep
