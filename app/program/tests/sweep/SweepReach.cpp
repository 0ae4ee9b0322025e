#include "SweepReach.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// A value told in plain text: a number after "=" or standing alone ("72.500 mL"), not a digit inside
// a name ("Fill 2D Contours", "[Z0,Z1]", "doc1.twk"); a word after "=" ("Method = Otsu") tells a
// choice, no quantity the row computed.
const std::regex& valueWords() {
  static const std::regex words(
      "(^|[^A-Za-z0-9_.])[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?(?![A-Za-z0-9_])|= *[-+(\\[]* *\\.?[0-9]",
      std::regex::optimize);
  return words;
}

// A number after "=" ("Volume (mm3)=307.2", "Center = (1.5, 2)").
const std::regex& numberAfterEquals() {
  static const std::regex words("= *[-+(\\[]* *\\.?[0-9]", std::regex::optimize);
  return words;
}

// The time the run itself took ("Elapsed time = 0.000 sec", "Time elapsed    0.100 sec", "done in
// 2 s"): how long the work lasted on this machine, no quantity of the user's data.
const std::regex& runTimeWords() {
  static const std::regex words(
      "(elapsed|took|duration|(processing|computation|computing|execution|run|running|processor|cpu|wall|total|registration|"
      "fitting) time|time (taken|spent|used))[^0-9\\n]{0,40}[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?"
      "( *(ms|msec|milliseconds?|s|secs?|seconds?|min|mins|minutes?|h|hrs?|hours?)(?![A-Za-z]))?|"
      "(^|[^A-Za-z])in [0-9]+(\\.[0-9]*)? *(ms|msec|milliseconds?|s|secs?|seconds?|min|mins|minutes?)(?![A-Za-z])",
      std::regex::icase | std::regex::optimize);
  return words;
}

// A request of the user ("Please select 2 ROIs first", "Select two layers of one size"): a count in
// it is what the row asks for, no value it computed.
const std::regex& requestWords() {
  static const std::regex words(
      "(^|[^A-Za-z])please([^A-Za-z]|$)|^ *(select|choose|specify|draw|define|mark|place|pick|open|load|activate|enable|"
      "create|add|click)([^A-Za-z]|$)",
      std::regex::icase | std::regex::optimize);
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
// processed", "Processed files : 2", "Accepted 0, Rejected 2 cases out of 2": no value of the user's
// data.
const std::regex& doneCounts() {
  static const std::regex words(
      "(^|[^0-9.])[0-9]+ (out of [0-9]+ |of [0-9]+ )?([a-z()]+ ){0,3}(were |was |are |is |have been |has been )?(successfully )?"
      "(processed|converted|written|exported|imported|saved|created|generated|copied|moved|removed|deleted|loaded|accepted|"
      "registered|opened|rotated|renamed|extracted|rejected)|"
      "(processed|converted|accepted|rejected|written|exported|created|opened|registered|loaded)( [a-z]+)? ?: ?[0-9]+|"
      "(processed|converted|accepted|rejected|written|exported|created)( [a-z]+){0,2} [0-9]+( [a-z()]+){0,2} (out of|of) [0-9]+|"
      "(processed|converted|accepted|rejected|written|exported|created) [0-9]+(?![0-9.])",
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
// "Accepted : 0", "Accepted files : 0", "Accepted 0, Rejected 2 cases out of 2").
const std::regex& noneDoneWords() {
  static const std::regex words(
      "(^|[^0-9.])0 (out of [0-9]+ |of [0-9]+ )?[a-z() ]*(processed|converted|accepted|opened|registered|written|"
      "exported|imported|loaded|created|copied|moved|rotated)|"
      "(processed|converted|accepted|opened|registered|written|exported|imported|loaded|created)( [a-z]+)? ?:? ?0([^0-9.]|$)|"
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

// The text without the times the run took: what is left tells whether it holds a value of the data.
std::string withoutRunTimes(const std::string& text) { return std::regex_replace(text, runTimeWords(), " "); }

// A value of the data the text tells: a number after "=" or standing alone, beside the times the run
// took and the counts of its work done.
bool holdsAValue(const std::string& text) {
  return std::regex_search(std::regex_replace(withoutRunTimes(text), doneCounts(), " "), valueWords());
}

}  // namespace

bool SaysItFailed(const std::string& text) {
  // The clauses of the text (parted at ",", ";", ":", "!", "?", a line's end and a full stop that is
  // no decimal point): a clause that names a quantity ("<name> = <value>") holds the name's words, the
  // others say what happened.
  // A clause within a line keeps a mark before it, so that the words read only at a line's start
  // ("No ...", "Error ...") are not read at a comma's ("Volume = 3 mL, no holes").
  std::vector<std::string> clauses(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool stop = c == '.' && (i + 1 == text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1])));
    // A colon before a space or the end parts a name from what it names ("Unable to converge:
    // residual = 3.2"); one of a function's scope ("CDrawSet::Band") does not.
    const bool colon = c == ':' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t');
    if (c == '\n') {
      clauses.emplace_back();
    } else if (c == ',' || c == ';' || c == '!' || c == '?' || stop || colon) {
      clauses.emplace_back("_ ");
    } else {
      clauses.back() += c;
    }
  }
  for (const std::string& clause : clauses) {
    if (clause.find_first_not_of("_ \t\r") == std::string::npos || clause.find('=') != std::string::npos) continue;
    if (std::regex_search(clause.substr(clause.find_first_not_of(" \t\r")), refusalWords())) return true;
  }
  return false;
}

TELLS Tells(const MESSAGE& message) {
  if (IsFailureMessage(message)) return TELLS::Refusal;
  if (std::regex_search(message.text, skippedWords())) return TELLS::Nothing;
  if (std::regex_search(message.text, noneDoneWords())) return TELLS::Refusal;
  // Words of failure outside the names of the quantities it tells ("BP_X : Segmentation failed,
  // threshold = 0", "Invalid dimensions\nwidth = 0"): a refusal, whatever value it quotes. A result in
  // the program's report form ("<function> : <name> = <value>") or a report of counts, every line of it
  // "<name> = <number>" ("Number of tests failed = 0"), holds such words only in its names.
  if (SaysItFailed(message.text)) return TELLS::Refusal;
  if (std::regex_search(message.text, nothingWords())) return TELLS::Nothing;
  // The time the run took is no value of the data ("Elapsed time = 0.000 sec"): it tells the work
  // ended. A request's count ("Please select 2 ROIs first") is what it asks for.
  const std::string text = withoutRunTimes(message.text);
  const bool toldTime = text != message.text;
  const bool valueAfterEquals = std::regex_search(text, numberAfterEquals());
  if (!valueAfterEquals && std::regex_search(text, requestWords())) return TELLS::Plain;
  const size_t colon = text.find(" : ");
  if (colon != std::string::npos && valueAfterEquals && text.find(" = ", colon + 3) != std::string::npos) return TELLS::Result;
  if (countsOnly(text)) return TELLS::Result;
  // A value beside the counts of the work done tells a result; the counts alone, or words of work
  // done, tell that the work ended.
  const std::string beyondCounts = std::regex_replace(text, doneCounts(), " ");
  if (std::regex_search(beyondCounts, valueWords())) return TELLS::Result;
  if (toldTime || beyondCounts != text || std::regex_search(text, doneWords())) return TELLS::Done;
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
  const size_t firstLine = text.find('\n');
  // A report that tells none of the work was done ("0 out of 1 cases were processed") holds no result.
  if (firstLine == std::string::npos || std::regex_search(text, noneDoneWords())) return false;
  // A value below the report's first line (its title): a number standing alone or after "=", not the
  // counts of the work done ("Processed OK 2 files out of 2") or the time it took.
  return holdsAValue(text.substr(firstLine + 1));
}

bool ReportTellsNoneDone(const std::string& shown) {
  std::string text = shown;
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return std::regex_search(text, noneDoneWords());
}

bool CopiedAValue(const RUN_FACTS& run) { return run.copied && holdsAValue(run.copiedText); }

bool HoldsAValue(const std::string& text) { return holdsAValue(text); }

bool LogOfAFolder(const std::string& path, const std::string& text, const std::vector<std::string>& folders) {
  const size_t slash = path.rfind('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (extension != "txt" && extension != "log") return false;
  name.resize(dot);
  if (std::find(folders.begin(), folders.end(), name) == folders.end()) return false;
  // Its words without the paths it names (a folder's digits are no value).
  std::string plain = text;
  plain.erase(std::remove(plain.begin(), plain.end(), '\0'), plain.end());
  static const std::regex paths("[^ \t\r\n]*[/\\\\][^ \t\r\n]*", std::regex::optimize);
  return !holdsAValue(std::regex_replace(plain, paths, " "));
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
  // A report shown that tells none of the work was done ("0 out of 2 cases were processed
  // successfully", "Processed files : 2 Accepted files : 0") is the job's own word on its end, as
  // the same words in a message are.
  if (std::any_of(run.shownTexts.begin(), run.shownTexts.end(), ReportTellsNoneDone)) return true;
  for (auto m = run.messages.rbegin(); m != run.messages.rend(); ++m) {
    const TELLS tells = Tells(*m);
    if (tells == TELLS::Refusal || tells == TELLS::Result || tells == TELLS::Done) return tells == TELLS::Refusal;
  }
  return false;
}

size_t WhereTheBodyRan(const std::vector<const RUN_FACTS*>& runs) {
  // The ranks, best first: made and held, told and held, made, told a value other than 0, told 0.
  size_t best = runs.size();
  int bestRank = 5;
  for (size_t i = 0; i < runs.size(); ++i) {
    const REACH_STEP step = ReachStep(*runs[i]);
    if (!PastChecks(step)) continue;
    const bool made = step == REACH_STEP::Changed;
    const int rank = !HeldTruths(*runs[i]).empty() ? (made ? 0 : 1) : made ? 2 : ToldOnlyZeros(*runs[i]) ? 4 : 3;
    if (rank < bestRank) best = i, bestRank = rank;
  }
  return best;
}

bool ToldOnlyZeros(const RUN_FACTS& run) {
  std::vector<std::string> texts;
  for (const MESSAGE& m : run.messages)
    if (Tells(m) == TELLS::Result) texts.push_back(m.text);
  for (size_t from = 0, bar; from < run.agreedTo.size(); from = bar + 3) {
    bar = run.agreedTo.find(" | ", from);
    if (bar == std::string::npos) bar = run.agreedTo.size();
    // A box closed with OK that tells (no question of it).
    std::string q = run.agreedTo.substr(from, bar - from);
    if (const size_t listed = q.rfind(" [listed: "); listed != std::string::npos) q.erase(listed);
    while (!q.empty() && q.back() == ' ') q.pop_back();
    if (!q.empty() && q.back() != '?') texts.push_back(q);
  }
  if (run.copied) texts.push_back(run.copiedText);
  // The numbers standing alone or after "=", beside the times the run took and the counts of its work.
  static const std::regex number("(^|[^A-Za-z0-9_.])[-+]?(([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?)(?![A-Za-z0-9_])",
                                 std::regex::optimize);
  bool any = false;
  for (const std::string& text : texts) {
    const std::string values = std::regex_replace(withoutRunTimes(text), doneCounts(), " ");
    for (auto m = std::sregex_iterator(values.begin(), values.end(), number); m != std::sregex_iterator(); ++m) {
      if (std::strtod((*m)[2].str().c_str(), nullptr) != 0) return false;
      any = true;
    }
  }
  return any;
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
    // The time the run took is no value told.
    std::string q = withoutRunTimes(run.agreedTo.substr(from, bar - from));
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
  // A text copied for the user holds a value, or it is no result (words alone, the heads of a table).
  if (CopiedAValue(run)) return "text copied";
  // A speed test's time told is the quantity it measured.
  const auto toldTime = [](const MESSAGE& m) { return Tells(m) == TELLS::Done && withoutRunTimes(m.text) != m.text; };
  const bool told = std::any_of(run.messages.begin(), run.messages.end(), [](const MESSAGE& m) { return Tells(m) == TELLS::Result; }) ||
                    ResultShownInQuestion(run) ||
                    (TimeIsItsResult(run.rowId) && std::any_of(run.messages.begin(), run.messages.end(), toldTime));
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
  // A value told or a text copied tells a result; the search for a state where the row makes one a
  // user sees goes on.
  const std::string output = OutputKind(run);
  if (!output.empty() && output != "value told" && output != "text copied") return REACH_STEP::Changed;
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
