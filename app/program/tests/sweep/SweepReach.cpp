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
      "mismatch|incompatible|is not |are not |were not |was not |^no |\\nno |nothing to|(^|\\n) *error\\b",
      std::regex::icase | std::regex::optimize);
  return words;
}

// A value told in plain text: "= " or a number standing alone ("72.500 mL"), not a digit inside a
// name ("Fill 2D Contours", "[Z0,Z1]", "doc1.twk").
const std::regex& valueWords() {
  static const std::regex words("(^|[^A-Za-z0-9_.])[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?(?![A-Za-z0-9_])|=",
                                std::regex::optimize);
  return words;
}

// The words of work done ("Export done", "saved", "3 file(s) were processed successfully"): the
// run's end, but the work itself is its result.
const std::regex& doneWords() {
  static const std::regex words(
      "success|done|complete|finished|saved|written|wrote|exported|imported|converted|created|generated|processed|copied|"
      "moved|removed|deleted|loaded|computed|calculated|measured|updated|applied|result|found|accepted|registered",
      std::regex::icase | std::regex::optimize);
  return words;
}

// A count of the work done: "3 file(s) were processed successfully", "2 out of 4 cases were
// processed", "Processed files : 2": no value of the user's data.
const std::regex& doneCounts() {
  static const std::regex words(
      "(^|[^0-9.])[0-9]+ (out of [0-9]+ |of [0-9]+ )?([a-z()]+ ){0,3}(were |was |are |is |have been |has been )?(successfully )?"
      "(processed|converted|written|exported|imported|saved|created|generated|copied|moved|removed|deleted|loaded|accepted|"
      "registered|opened|rotated|renamed|extracted|rejected)|"
      "(processed|converted|accepted|rejected|written|exported|created|opened|registered|loaded)( [a-z]+)? ?: ?[0-9]+|"
      "(processed|converted|accepted|written|exported|created)( [a-z]+){0,2} [0-9]+( [a-z()]+){0,2} (out of|of) [0-9]+",
      std::regex::icase | std::regex::optimize);
  return words;
}

// The words of a run that had nothing to do: the in-place step's "<title> : Nothing changed".
const std::regex& nothingWords() {
  static const std::regex words("(^| : )nothing changed\\.?\\s*$", std::regex::icase | std::regex::optimize);
  return words;
}

// The words of a job that did none of its work, which fails it whatever it did before ("0 Volumes
// are processed" after the user's documents closed, "0 out of 4 files were processed OK",
// "Accepted : 0").
const std::regex& noneDoneWords() {
  static const std::regex words(
      "(^|[^0-9.])0 (out of [0-9]+ |of [0-9]+ )?[a-z() ]*(processed|converted|accepted|opened|registered|written|"
      "exported|imported|loaded|created|copied|moved|rotated)|"
      "(processed|converted|accepted|opened|registered|written|exported|imported|loaded|created) ?: ?0([^0-9.]|$)|"
      "(processed|converted|accepted|written|exported|created)( [a-z]+){0,2} 0( [a-z()]+){0,2} (out of|of) [0-9]+",
      std::regex::icase | std::regex::optimize);
  return words;
}

// A count of files skipped, with the list of them and why (what opened is told by the documents).
const std::regex& skippedWords() {
  static const std::regex words("^[0-9]+ files? (were|was) skipped", std::regex::icase | std::regex::optimize);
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

TELLS Tells(const MESSAGE& message) {
  if (IsFailureMessage(message)) return TELLS::Refusal;
  if (std::regex_search(message.text, skippedWords())) return TELLS::Nothing;
  if (std::regex_search(message.text, noneDoneWords())) return TELLS::Refusal;
  // A result in the program's report form ("<function> : <name> = <value>") is no refusal; nor is a
  // report of counts, every line of it "<name> = <number>" ("Number of tests failed = 0"), whatever
  // words the names hold. A count beside other lines ("Mismatched labels:") is read by its words.
  const size_t colon = message.text.find(" : ");
  if (colon != std::string::npos && message.text.find(" = ", colon + 3) != std::string::npos) return TELLS::Result;
  if (countsOnly(message.text)) return TELLS::Result;
  if (std::regex_search(message.text, refusalWords())) return TELLS::Refusal;
  if (std::regex_search(message.text, nothingWords())) return TELLS::Nothing;
  // A value beside the counts of the work done tells a result; the counts alone, or words of work
  // done, tell that the work ended.
  const std::string beyondCounts = std::regex_replace(message.text, doneCounts(), " ");
  if (std::regex_search(beyondCounts, valueWords())) return TELLS::Result;
  if (beyondCounts != message.text || std::regex_search(message.text, doneWords())) return TELLS::Done;
  // A plain text that tells no result refuses in its own words ("Select the seed first").
  return TELLS::Plain;
}

bool IsRefusal(const MESSAGE& message) {
  const TELLS tells = Tells(message);
  return tells == TELLS::Refusal || tells == TELLS::Plain;
}

bool ReportHasRows(const std::string& shown) {
  std::string text = shown;
  // A report written in UTF-16 reads as its characters.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  // A value below the report's first line (its title): a number standing alone or "= <value>".
  static const std::regex value(
      "(^|[^A-Za-z0-9_.])[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?(?![A-Za-z0-9_])|= *[^ \t\r]",
      std::regex::optimize);
  const size_t firstLine = text.find('\n');
  // A report that tells none of the work was done ("0 out of 1 cases were processed") holds no result.
  if (firstLine == std::string::npos || std::regex_search(text, noneDoneWords())) return false;
  // The counts of the work done ("Processed OK 2 files out of 2") are no row of values.
  return std::regex_search(std::regex_replace(text.substr(firstLine + 1), doneCounts(), " "), value);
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

bool EndsInRefusal(const RUN_FACTS& run) {
  for (auto m = run.messages.rbegin(); m != run.messages.rend(); ++m) {
    const TELLS tells = Tells(*m);
    if (tells == TELLS::Refusal || tells == TELLS::Result || tells == TELLS::Done) return tells == TELLS::Refusal;
  }
  return false;
}

size_t WhereTheBodyRan(const std::vector<const RUN_FACTS*>& runs) {
  size_t told = runs.size();
  for (size_t i = 0; i < runs.size(); ++i) {
    const REACH_STEP step = ReachStep(*runs[i]);
    if (step == REACH_STEP::Changed) return i;
    if (PastChecks(step) && told == runs.size()) told = i;
  }
  return told;
}

std::string NoResultReason(const RUN_FACTS& run) {
  const std::vector<std::string> wrong = WrongValues(run);
  if (!wrong.empty()) return wrong.front();
  std::string reason;
  for (const MESSAGE& m : run.messages)
    if (Tells(m) != TELLS::Result) reason = m.text;
  return reason;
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
    // The files a question's details listed follow its words: the question ends before them.
    if (const size_t listed = q.rfind(" [listed: "); listed != std::string::npos) q.erase(listed);
    while (!q.empty() && q.back() == ' ') q.pop_back();
    if (!q.empty() && q.back() != '?' && std::regex_search(q, value) && !std::regex_search(q, refusalWords())) return true;
  }
  return false;
}

std::string OutputKind(const RUN_FACTS& run) {
  // What the run made or changed that is the row's own output, in the order the report prefers.
  std::string kind;
  for (const CHANGE& c : run.changes)
    if (const char* k = OutputOf(c, run); k && kind.empty()) kind = k;
  if (!kind.empty()) return kind;
  if (!run.changedSettings.empty() && SetsSettings(run.rowId)) return "setting";
  if (std::any_of(run.shownTexts.begin(), run.shownTexts.end(), ReportHasRows)) return "report shown";
  if (run.copied) return "text copied";
  const bool told = std::any_of(run.messages.begin(), run.messages.end(), [](const MESSAGE& m) { return Tells(m) == TELLS::Result; }) ||
                    ResultShownInQuestion(run);
  // A value the state's truth contradicts is no result.
  return told && WrongValues(run).empty() ? "value told" : "";
}

REACH_STEP ReachStep(const RUN_FACTS& run, bool enabled) {
  if (!enabled) return REACH_STEP::NotEnabled;
  // Whether the run did anything the user sees: changed the documents, files, windows or settings,
  // showed a text or a window. What of it is the row's own output is OutputKind's.
  const bool didSomething = run.shown || run.copied || !run.changedSettings.empty() ||
                            std::any_of(run.changes.begin(), run.changes.end(), [&run](const CHANGE& c) {
                              return DidSomething(c, run.rowId) || c.kind == CHANGE::Kind::ChangedView ||
                                     c.kind == CHANGE::Kind::ChangedWindow;
                            });
  // A run that ends in a failure or a refusal has no result, whatever it changed or showed before.
  if (EndsInRefusal(run)) {
    if (didSomething) return REACH_STEP::FailedAfterChange;
    return run.questions > 0 ? REACH_STEP::AskedThenRefused : REACH_STEP::Refused;
  }
  // A value the state's truth contradicts is no result but a failure.
  if (!WrongValues(run).empty()) return REACH_STEP::WrongValue;
  const std::string output = OutputKind(run);
  if (!output.empty() && output != "value told") return REACH_STEP::Changed;
  if (!output.empty()) return run.questions > 0 ? REACH_STEP::Asked : REACH_STEP::Said;
  // A plain text of no result refuses where the run did nothing ("Select the seed first").
  if (!didSomething && std::any_of(run.messages.begin(), run.messages.end(), [](const MESSAGE& m) { return Tells(m) == TELLS::Plain; }))
    return run.questions > 0 ? REACH_STEP::AskedThenRefused : REACH_STEP::Refused;
  // "Nothing changed", "Done.", files skipped, a window closed unapplied, a report of its title
  // alone, a removal or a record and nothing made.
  if (!run.messages.empty() || didSomething) return REACH_STEP::NoResult;
  return run.questions > 0 ? REACH_STEP::AskedThenSilent : REACH_STEP::Silent;
}

bool PastChecks(REACH_STEP step) { return step >= REACH_STEP::Said; }

const char* StepName(REACH_STEP step) {
  switch (step) {
    case REACH_STEP::NotEnabled: return "not enabled";
    case REACH_STEP::Silent: return "ended at once without a word";
    case REACH_STEP::Refused: return "refused before any question";
    case REACH_STEP::AskedThenRefused: return "asked, then refused";
    case REACH_STEP::AskedThenSilent: return "asked, then ended without a word";
    case REACH_STEP::FailedAfterChange: return "changed or showed something, then failed or refused";
    case REACH_STEP::WrongValue: return "told a value the state's truth contradicts";
    case REACH_STEP::NoResult: return "ran to its end without a result";
    case REACH_STEP::Said: return "told a result";
    case REACH_STEP::Asked: return "asked, then told a result";
    case REACH_STEP::Changed: return "made its result";
  }
  return "";
}

}  // namespace twk::sweep
