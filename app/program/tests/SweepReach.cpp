#include "SweepReach.h"

#include <algorithm>
#include <cctype>
#include <map>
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

// The words of a result told in plain text: what was made, written or found ("3 file(s) were
// processed successfully", "Export done").
const std::regex& resultWords() {
  static const std::regex words(
      "[0-9]|=|success|done|complete|finished|saved|written|wrote|exported|imported|converted|created|generated|"
      "processed|copied|moved|removed|deleted|loaded|computed|calculated|measured|updated|applied|result|found",
      std::regex::icase | std::regex::optimize);
  return words;
}

// Whether every line of the text that holds anything is "<name> = <number>" (and one does).
bool countsOnly(const std::string& text) {
  static const std::regex count("[^:=]+ = -?[0-9]+(\\.[0-9]+)?[ \t\r]*", std::regex::optimize);
  bool any = false;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      if (!std::regex_match(line, count)) return false;
      any = true;
    }
    start = end + 1;
  }
  return any;
}

}  // namespace

bool IsRefusal(const MESSAGE& message) {
  if (IsFailureMessage(message)) return true;
  // A result in the program's report form ("<function> : <name> = <value>") is no refusal; nor is a
  // report of counts, every line of it "<name> = <number>" ("Number of tests failed = 0"), whatever
  // words the names hold. A count beside other lines ("Mismatched labels:") is read by its words.
  const size_t colon = message.text.find(" : ");
  if (colon != std::string::npos && message.text.find(" = ", colon + 3) != std::string::npos) return false;
  if (countsOnly(message.text)) return false;
  if (std::regex_search(message.text, refusalWords())) return true;
  // A plain text that tells no result refuses in its own words ("Select the seed first").
  return !std::regex_search(message.text, resultWords());
}

std::vector<std::string> ChangedSettings(const SETTINGS_PRINT& before, const SETTINGS_PRINT& after) {
  std::map<std::string, const std::string*> was;
  for (const auto& [name, print] : before) was[name] = &print;
  std::vector<std::string> changed;
  for (const auto& [name, print] : after) {
    auto it = was.find(name);
    if (it == was.end() || *it->second != print) changed.push_back(name);
    if (it != was.end()) was.erase(it);
  }
  for (const auto& [name, print] : was) changed.push_back(name);
  return changed;
}

bool DidSomething(const CHANGE& c, int rowId) {
  switch (c.kind) {
    case CHANGE::Kind::RecordedUndo:
    case CHANGE::Kind::MarkedModified:
    case CHANGE::Kind::ClearedModified: return false;
    case CHANGE::Kind::ChangedView: return MovesTheViewToATimePoint(rowId);
    case CHANGE::Kind::ChangedWindow: return false;
    default: return true;
  }
}

// A result shown in a window the user closes with OK (whose headless form is a question: the GFR's
// report "JZ3C model fit GFR = 0.034 mL/min ...", the list of vector ROIs "Number of VROIs : 3 ..."):
// a question agreed to that asks nothing (no "?" at its end) and tells a value ("<name> = <number>")
// or a count ("<name> : <number>", the number standing alone).
bool ResultShownInQuestion(const RUN_FACTS& run) {
  static const std::regex value(" = [-+]?[0-9.]|[A-Za-z] : [0-9]+( |$)", std::regex::optimize);
  for (size_t from = 0, bar; from < run.agreedTo.size(); from = bar + 3) {
    bar = run.agreedTo.find(" | ", from);
    if (bar == std::string::npos) bar = run.agreedTo.size();
    std::string q = run.agreedTo.substr(from, bar - from);
    while (!q.empty() && q.back() == ' ') q.pop_back();
    if (!q.empty() && q.back() != '?' && std::regex_search(q, value) && !std::regex_search(q, refusalWords())) return true;
  }
  return false;
}

REACH_STEP ReachStep(const RUN_FACTS& run, bool enabled) {
  if (!enabled) return REACH_STEP::NotEnabled;
  const bool refused = std::any_of(run.messages.begin(), run.messages.end(), IsRefusal);
  // A view moved or a window changed (a view zoomed, a panel opened, the toolbar hidden) is what the
  // row did to the windows where no refusal followed it: a refusal after it tells it was no result.
  const bool windowChanged = std::any_of(run.changes.begin(), run.changes.end(), [](const CHANGE& c) {
    return c.kind == CHANGE::Kind::ChangedView || c.kind == CHANGE::Kind::ChangedWindow;
  });
  // So is a change of the program's settings: a dialog that keeps what was typed into it before it
  // refused made no setting of the user's.
  if (run.shown || (windowChanged && !refused) || (!run.changedSettings.empty() && !refused) ||
      std::any_of(run.changes.begin(), run.changes.end(), [&run](const CHANGE& c) { return DidSomething(c, run.rowId); }))
    return REACH_STEP::Changed;
  const bool told = std::any_of(run.messages.begin(), run.messages.end(), [](const MESSAGE& m) { return !IsRefusal(m); }) ||
                    ResultShownInQuestion(run);
  if (run.questions > 0) return refused ? REACH_STEP::AskedThenRefused : told ? REACH_STEP::Asked : REACH_STEP::AskedThenSilent;
  if (refused) return REACH_STEP::Refused;
  return told ? REACH_STEP::Said : REACH_STEP::Silent;
}

bool PastChecks(REACH_STEP step) { return step >= REACH_STEP::Said; }

const char* StepName(REACH_STEP step) {
  switch (step) {
    case REACH_STEP::NotEnabled: return "not enabled";
    case REACH_STEP::Silent: return "ended at once without a word";
    case REACH_STEP::Refused: return "refused before any question";
    case REACH_STEP::AskedThenRefused: return "asked, then refused";
    case REACH_STEP::AskedThenSilent: return "asked, then ended without a word";
    case REACH_STEP::Said: return "told a result";
    case REACH_STEP::Asked: return "asked, then told a result";
    case REACH_STEP::Changed: return "changed or showed something";
  }
  return "";
}

}  // namespace twk::sweep
