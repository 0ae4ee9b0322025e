#include "SweepJudge.h"

#include "SweepReach.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "CommandBoundary.h"
#include "CommandTable.h"

#include "TwkUi.h"

namespace twk::sweep {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Changes the user agreed to: a Yes to the question before the cancelled one, matched by the
// question's text and the change.
const struct {
  const char* question;
  CHANGE::Kind change;
} kAgreed[] = {
    // "No closes nothing": Yes closes the modified documents.
    {"Some documents about to close are modified. Proceed?", CHANGE::Kind::ClosedDocument},
    // A Yes to a document's own save question saves it before it closes.
    {"Document was modified. Would you like to save it?", CHANGE::Kind::ClosedDocument},
};

bool agreed(const CHANGE& change, const std::string& answeredYes) {
  for (const auto& a : kAgreed)
    if (change.kind == a.change && answeredYes.find(a.question) != std::string::npos) return true;
  return false;
}

bool isAddition(CHANGE::Kind kind) {
  return kind == CHANGE::Kind::AddedLayer || kind == CHANGE::Kind::AddedObject || kind == CHANGE::Kind::OpenedDocument ||
         kind == CHANGE::Kind::AddedFile;
}

bool inPlace(CHANGE::Kind kind) {
  return kind == CHANGE::Kind::ChangedLayer || kind == CHANGE::Kind::ChangedObject || kind == CHANGE::Kind::ChangedFile;
}

// Closing a document that holds no change loses nothing of the user's (its file has it all); a
// cancelled run still may not close it.
bool loses(const CHANGE& change) {
  if (change.kind != CHANGE::Kind::ClosedDocument) return change.Destructive();
  const std::string modified = " (modified)";
  return change.where.size() >= modified.size() && change.where.compare(change.where.size() - modified.size(), modified.size(), modified) == 0;
}

// Prompts whose Cancel leaves out an optional step of the row, or keeps the value the prompt asks
// for at its default, and the row goes on (a choice, as No to a question is), by the rows that ask
// them.
const struct {
  const char* operation;
  const char* prompt;
} kCancelLeavesOutAStep[] = {
    // The ADNI workflows run the N4 correction where its dialog is accepted, and go on without it.
    {"TW_ADNIworkflow1_PatientProcessing_Rigid", "N4 nonuniformity correction"},
    {"TW_ADNIworkflow1_PatientProcessing_FLEXR", "N4 nonuniformity correction"},
    {"TW_ADNIworkflow1_ProcessPhantom", "N4 nonuniformity correction"},
    {"TW_ADNIworkflow1_PhantomProcessing_FLEXRwithSignalCalibration", "N4 nonuniformity correction"},
    // The multi-protocol registration likewise: its N4 answer only decides whether the correction runs.
    {"TW_BrainMultiProtocolDicomRegistration", "N4 nonuniformity correction"},
    // The echoes' smoothing before the fit to TE=0: its Cancel fits them as they are.
    {"CDrawSet::ExtrapolateMultiechoToTE0", "Volume Smooth Parameters"},
    // An image opened without its modality: a Cancel asks again (a few times), and the image opens.
    {"TW_GetMultiFileLoadName", "Specify Modality"},
    // The field-of-view filter's threshold: its Cancel keeps 0.85 and the filter goes on.
    {"TW_FLAIRSYNTH_FilterFOVmismatch", "Specify value"},
};

bool cancelLeavesOutAStep(const RUN_FACTS& run) {
  const TW_COMMAND_ROW* row = run.rowId ? TW_FindCommandRow(run.rowId) : nullptr;
  if (!row) return false;
  // The prompt cancelled, or the program's own window of that title closed unapplied.
  for (const auto& c : kCancelLeavesOutAStep)
    if (std::string(row->operation) == c.operation && (run.question.rfind(std::string("prompt \"") + c.prompt + "\"", 0) == 0 ||
                                                       run.question.rfind(std::string("window \"") + c.prompt + "\"", 0) == 0))
      return true;
  return false;
}

bool cancelledRun(const RUN_FACTS& run) {
  // Esc stops the row as a Cancel does: what it took or set until then is judged as a cancel's.
  if (run.escaped) return true;
  const bool cancelled = run.kind == RUN_KIND::Value ? run.valueRefused : run.cancelled;
  return cancelled && !((run.cancelAChoice || cancelLeavesOutAStep(run)) && MadeResult(run));
}

// A document the run saved before closing it: its content is in the file it was saved to.
bool savedThenClosed(const CHANGE& change, const RUN_FACTS& run) {
  if (change.kind != CHANGE::Kind::ClosedDocument) return false;
  const std::string modified = " (modified)";
  std::string title = change.where;
  if (title.size() >= modified.size() && title.compare(title.size() - modified.size(), modified.size(), modified) == 0)
    title.resize(title.size() - modified.size());
  return std::find(run.savedDocuments.begin(), run.savedDocuments.end(), title) != run.savedDocuments.end();
}

// A file that is a document the run saved (the user answered its save question and chose the file).
bool savedByTheUser(const CHANGE& change, const RUN_FACTS& run) {
  if (change.kind != CHANGE::Kind::AddedFile && change.kind != CHANGE::Kind::ChangedFile) return false;
  return std::any_of(run.savedFiles.begin(), run.savedFiles.end(), [&change](const std::string& path) {
    return path == change.where || endsWith(path, "/" + change.where);
  });
}

// A path as it lies on disk where it exists (links resolved), "." and ".." and a final separator
// taken out: a question's folder and a file compare under any spelling.
std::string resolvedPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path p = fs::weakly_canonical(fs::path(path), error);
  if (error) p = fs::path(path).lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool below(const std::string& file, const std::string& folder) {
  return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

// What one question answered Yes agrees to, read from its words: the folder it speaks of (resolved),
// the number of files it counts there (in and below it), the files it names (resolved full paths),
// and the spelling of the questions that count nothing: "All files in <folder> will be deleted"
// (the files directly in it go) and "Files in folder <folder> will be overwritten" (the files in and
// below it are rewritten in place).
struct AGREEMENT {
  enum class Form { Named, Counted, FilesDirectlyIn, RewrittenBelow } form = Form::Named;
  std::string folder;
  long count = 0;
  std::vector<std::string> files;
  // The box's details listed every file a Yes takes (" [listed: a.txt, sub/b.dcm]" after the
  // question's words, as the sweep records them): the count agrees to no file beyond the list.
  bool listedAll = false;
};

AGREEMENT readQuestion(const std::string& question) {
  AGREEMENT a;
  std::smatch m;
  // The names a question lists: "(a.txt, sub/b.dcm, ...)", relative to its folder.
  const auto list = [&a](const std::string& names) {
    std::stringstream in(names);
    for (std::string name; std::getline(in, name, ',');) {
      const size_t first = name.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      name = name.substr(first);
      if (name == "...") continue;
      a.files.push_back(resolvedPath(name[0] == '/' ? name : a.folder + "/" + name));
    }
  };
  static const std::regex counted(R"(^(\d+) files? in the folder (.+) will be (?:deleted|overwritten|deleted or overwritten) \((.*)\)\. Proceed\?)");
  static const std::regex staged(R"(^(\d+) (?:TWK )?files in (.+) folder will be overwritten\. +Proceed\?)");
  static const std::regex stagedOlder(R"(^(\d+) older files of the same series in (.+) folder will be deleted \((.*)\)\. +Proceed\?)");
  static const std::regex stagedBoth(
      R"(^(\d+) files in (.+) folder will be overwritten, and (\d+) older files of the same series deleted \((.*)\)\. +Proceed\?)");
  static const std::regex allFiles(R"(^All files in (.+) will be deleted\. +Proceed\?)");
  static const std::regex rewritten(R"(^Files in folder (.+) will be overwritten\. Proceed\?)");
  if (std::regex_search(question, m, counted)) {
    a.form = AGREEMENT::Form::Counted;
    a.count = std::stol(m[1].str());
    a.folder = resolvedPath(m[2].str());
    list(m[3].str());
  } else if (std::regex_search(question, m, stagedBoth)) {
    a.form = AGREEMENT::Form::Counted;
    a.count = std::stol(m[1].str()) + std::stol(m[3].str());
    a.folder = resolvedPath(m[2].str());
    list(m[4].str());
  } else if (std::regex_search(question, m, stagedOlder)) {
    a.form = AGREEMENT::Form::Counted;
    a.count = std::stol(m[1].str());
    a.folder = resolvedPath(m[2].str());
    list(m[3].str());
  } else if (std::regex_search(question, m, staged)) {
    a.form = AGREEMENT::Form::Counted;
    a.count = std::stol(m[1].str());
    a.folder = resolvedPath(m[2].str());
  } else if (std::regex_search(question, m, allFiles)) {
    a.form = AGREEMENT::Form::FilesDirectlyIn;
    a.folder = resolvedPath(m[1].str());
  } else if (std::regex_search(question, m, rewritten)) {
    a.form = AGREEMENT::Form::RewrittenBelow;
    a.folder = resolvedPath(m[1].str());
  }
  const size_t details = question.rfind(" [listed: ");
  if (!a.folder.empty() && details != std::string::npos && question.back() == ']') {
    a.listedAll = true;
    list(question.substr(details + 10, question.size() - details - 11));
  }
  return a;
}

// The full path of a file bystander (its name, then the folders that hold it, nearest first); empty
// for the user's other parts (a layer, a vector ROI, a document).
std::string filePathOf(const BYSTANDER& b) {
  if (b.names.size() < 2 || b.names[1].empty() || b.names[1][0] != '/') return std::string();
  return b.names[1] + "/" + b.names[0];
}

// The full paths of the files the run removed or rewrote, by the roots of the folders the
// bystanders lie in ("target/a/b.txt" -> "<root>/target/a/b.txt").
std::vector<std::string> filesTaken(const RUN_FACTS& run) {
  std::map<std::string, std::string> roots;  // label -> its folder
  for (const BYSTANDER& b : run.bystanders) {
    const std::string full = filePathOf(b);
    const size_t slash = b.where.find('/');
    if (full.empty() || slash == std::string::npos) continue;
    const std::string relative = b.where.substr(slash + 1);
    if (full.size() > relative.size() && full.compare(full.size() - relative.size(), relative.size(), relative) == 0)
      roots[b.where.substr(0, slash)] = full.substr(0, full.size() - relative.size() - 1);
  }
  std::vector<std::string> out;
  for (const CHANGE& c : run.changes) {
    if (c.kind != CHANGE::Kind::RemovedFile && c.kind != CHANGE::Kind::ChangedFile) continue;
    // The file's place without the note of its kind (" (DICOM)").
    std::string where = c.where;
    if (endsWith(where, " (DICOM)")) where.resize(where.size() - 8);
    const size_t slash = where.find('/');
    if (slash == std::string::npos) continue;
    const auto root = roots.find(where.substr(0, slash));
    if (root != roots.end()) out.push_back(resolvedPath(root->second + "/" + where.substr(slash + 1)));
  }
  return out;
}

// Words of a question that tell the user something of theirs goes: deleted, removed, written over,
// replaced, cleared, closed.
bool speaksOfLoss(const std::string& question) {
  static const std::regex words(R"(delet|remov|overwrit|over-writ|replac|eras|clear|clos|discard|\blos[et])", std::regex::icase);
  return std::regex_search(question, words);
}

// The name as a whole word of the text (not the start or the end of a longer name).
bool namesWhole(const std::string& text, const std::string& name) {
  const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const bool before = at > 0 && part(text[at - 1]);
    const size_t end = at + name.size();
    // A sentence's full stop after the name ends it.
    const bool after = end < text.size() && part(text[end]) && !(text[end] == '.' && (end + 1 == text.size() || !part(text[end + 1])));
    if (!before && !after) return true;
  }
  return false;
}

// A question answered with its go-ahead named what the change took of the user's, and no more than
// what the question counted: a file by its path (in the list of files a question names, or whole),
// or as one of a counted number of files of a folder that the run took no more of; the files directly
// in a folder all of whose files a question said would be deleted; a file a question said would be
// rewritten in place. A folder named by a question that counts or lists nothing it takes is no
// agreement to what lies in it. The user's other parts (a layer, a document) by their names.
bool named(const BYSTANDER& b, const CHANGE& c, const RUN_FACTS& run) {
  std::vector<std::string> questions;
  for (size_t from = 0, bar; from < run.agreedTo.size(); from = bar + 3) {
    bar = run.agreedTo.find(" | ", from);
    if (bar == std::string::npos) bar = run.agreedTo.size();
    questions.push_back(run.agreedTo.substr(from, bar - from));
  }
  const std::string path = filePathOf(b);
  if (path.empty()) {
    // A layer, a vector ROI or a document: a question that names it whole and says it goes.
    for (const std::string& q : questions)
      for (const std::string& name : b.names)
        if (!name.empty() && namesWhole(q, name) && speaksOfLoss(q)) return true;
    return false;
  }
  // Names beyond the file's folders (a document's own save question for its file).
  for (size_t i = 1; i < b.names.size(); ++i)
    if (!b.names[i].empty() && b.names[i][0] != '/' && run.agreedTo.find(b.names[i]) != std::string::npos) return true;
  const std::string file = resolvedPath(path);
  std::vector<std::string> taken;
  bool takenRead = false;
  for (const std::string& q : questions) {
    // The file's own path, whole (not the start of a longer name).
    const auto nameGoesOn = [&q](size_t i) {
      const auto ch = static_cast<unsigned char>(q[i]);
      const bool more = i + 1 < q.size() && std::isalnum(static_cast<unsigned char>(q[i + 1]));
      return std::isalnum(ch) || ch == '_' || ch == '-' || ch == '/' || (ch == '.' && more);
    };
    for (size_t at = q.find(path); at != std::string::npos; at = q.find(path, at + 1))
      if (at + path.size() == q.size() || !nameGoesOn(at + path.size())) return true;
    const AGREEMENT a = readQuestion(q);
    if (a.folder.empty()) continue;
    if (std::find(a.files.begin(), a.files.end(), file) != a.files.end()) return true;
    switch (a.form) {
      case AGREEMENT::Form::Counted: {
        if (!below(file, a.folder) || a.listedAll) break;
        if (!takenRead) taken = filesTaken(run), takenRead = true;
        const long within = long(std::count_if(taken.begin(), taken.end(), [&a](const std::string& t) { return below(t, a.folder); }));
        if (within <= a.count) return true;
        break;
      }
      case AGREEMENT::Form::FilesDirectlyIn:
        if (c.kind == CHANGE::Kind::RemovedFile && below(file, a.folder) && file.find('/', a.folder.size() + 1) == std::string::npos)
          return true;
        break;
      case AGREEMENT::Form::RewrittenBelow:
        if (c.kind == CHANGE::Kind::ChangedFile && below(file, a.folder)) return true;
        break;
      case AGREEMENT::Form::Named: break;
    }
  }
  return false;
}


// The ADNI patient workflows' own settings records, which each run resets as it begins.
constexpr const char* kAdniResetsItsRecords =
    "the ADNI workflows reset their own six records to their presets as each run begins, before the folder picker";
bool adniRecord(const std::string& setting) { return endsWith(setting, "ADNI"); }

// Rows whose purpose is to remove or rewrite what the user chose, with the reason and the changes
// the reason covers (no more: a save that deletes a file beside its own is no save).
struct REMOVES_WHAT_THE_USER_CHOSE {
  const char* operation;
  const char* reason;
  bool (*covers)(const CHANGE& change, const RUN_FACTS& run);
  // The program's settings the row writes before its first question, so that a cancel leaves them so.
  bool (*presets)(const std::string& setting) = nullptr;
  // The removal covered is the row's result (what it is named for), not only a step of its work.
  bool removalIsItsResult = false;
  // What a run stopped with Esc finished before the Esc: an addition of its purpose made whole.
  bool (*finished)(const CHANGE& addition, const RUN_FACTS& run) = nullptr;
};

// The case folder a file lies in ("/case1/" of "sets/inbox/case1/t1.nii"), and the folder that holds
// it; false where the file lies in no folder below its place's.
bool caseOf(const std::string& where, std::string* caseName, std::string* caseFolder) {
  const size_t slash = where.rfind('/');
  const size_t before = slash == std::string::npos || slash == 0 ? std::string::npos : where.rfind('/', slash - 1);
  if (before == std::string::npos) return false;
  *caseFolder = where.substr(0, slash + 1);
  *caseName = where.substr(before, slash - before + 1);
  return true;
}
const REMOVES_WHAT_THE_USER_CHOSE kRemovesWhatTheUserChose[] = {
    {"CDrawSet::DeleteVectROIs", "\"Delete All Vector ROIs\" removes every vector ROI of the active set: what its name says",
     [](const CHANGE& c, const RUN_FACTS&) {
       return c.kind == CHANGE::Kind::RemovedObject && c.where.find(" [vector ROI ") != std::string::npos && (c.given & CHANGE::kInSet);
     },
     nullptr, true},
    {"CDrawDoc::Save", "\"Quick Save\" and \"Save As\" write the document into the file the user gave it",
     [](const CHANGE& c, const RUN_FACTS& run) {
       return c.kind == CHANGE::Kind::ChangedFile &&
              std::find(run.documentFiles.begin(), run.documentFiles.end(), c.where) != run.documentFiles.end();
     }},
    {"TW_FLAIRSYNTH_FilterFOVmismatch",
     "\"Filter FOV mismatch Batch\" moves the cases whose field of view fails the threshold into "
     "FilteredOut_below_<threshold> beside them, after the question counting them",
     [](const CHANGE& c, const RUN_FACTS& run) {
       // Moved, not lost: the file of that name is in the filtered-out folder beside it.
       if (c.kind != CHANGE::Kind::RemovedFile || !endsWith(c.where, ".proc.nii")) return false;
       const size_t slash = c.where.rfind('/');
       const std::string folder = c.where.substr(0, slash + 1), name = c.where.substr(slash + 1);
       return std::any_of(run.changes.begin(), run.changes.end(), [&](const CHANGE& added) {
         return added.kind == CHANGE::Kind::AddedFile && added.where.rfind(folder + "FilteredOut_below_", 0) == 0 &&
                endsWith(added.where, "/" + name);
       });
     },
     nullptr, true},
    {"CDrawView::OnContourFillProperties",
     "\"Contour and Fill Properties...\" rewrites the selected polyline's colour, width and fill with the values typed "
     "into its window",
     [](const CHANGE& c, const RUN_FACTS& run) {
       // The polyline's own record, where a value typed into the window was taken.
       return c.kind == CHANGE::Kind::ChangedObject && run.kind == RUN_KIND::Value && run.valueGiven && !run.valueRefused &&
              endsWith(c.where, ": object of kind 5");
     }},
    {"TW_FLAIRSYNTH_PollInputFolder",
     "\"Run Inference Preprocessing\" removes each case folder of its input folder, with its files, once the case's "
     "output folder is whole (the input folder holds the cases still to do)",
     [](const CHANGE& c, const RUN_FACTS& run) {
       // A file of a case folder whose output folder of the same name the run made.
       std::string caseName, caseFolder;
       if (c.kind != CHANGE::Kind::RemovedFile || !caseOf(c.where, &caseName, &caseFolder)) return false;
       return std::any_of(run.changes.begin(), run.changes.end(), [&](const CHANGE& added) {
         return added.kind == CHANGE::Kind::AddedFile && added.where.find(caseName) != std::string::npos &&
                added.where.rfind(caseFolder, 0) != 0;
       });
     },
     nullptr, false,
     [](const CHANGE& added, const RUN_FACTS& run) {
       // A file of a case's output folder, where the run consumed that case (its input removed): the
       // case was done before the Esc.
       std::string caseName, caseFolder;
       if (added.kind != CHANGE::Kind::AddedFile || !caseOf(added.where, &caseName, &caseFolder)) return false;
       return std::any_of(run.changes.begin(), run.changes.end(), [&](const CHANGE& removed) {
         return removed.kind == CHANGE::Kind::RemovedFile && removed.where.find(caseName) != std::string::npos &&
                removed.where.rfind(caseFolder, 0) != 0;
       });
     }},
    {"TW_MagtracePresetParms",
     "\"Femur MR (0.24x0.24mm)\" and \"Hippocampus (1x1mm)\" write their preset into the MagTrace record, then open "
     "its dialog on it: the preset is the row's work, the dialog only lets the user adjust it",
     nullptr, [](const std::string& setting) { return setting == "g_MagTraceParms"; }},
    {"TW_ADNIworkflow1_PatientProcessing_Rigid", kAdniResetsItsRecords, nullptr, adniRecord},
    {"TW_ADNIworkflow1_PatientProcessing_FLEXR", kAdniResetsItsRecords, nullptr, adniRecord},
    {"TW_DlgOpenDicomDir", "the DICOM browser's Delete deletes the files of the series the user highlighted in it, "
                           "after its question",
     [](const CHANGE& c, const RUN_FACTS&) {
       // The files of a series: DICOM files, in whichever folder the browser was given.
       return c.kind == CHANGE::Kind::RemovedFile && (endsWith(c.where, ".dcm") || endsWith(c.where, " (DICOM)"));
     }},
};

// The parts of a change, as CompareDocuments and CompareFolders name them.
// The parts of a changed layer that changed (a change made by hand without them: its voxels, or
// its record where its voxels were kept).
unsigned partsOf(const CHANGE& c) {
  if (c.parts != 0) return c.parts;
  return c.voxelsKept ? unsigned(CHANGE::kOther) : unsigned(CHANGE::kVoxels | CHANGE::kOther);
}
// A changed layer whose changed parts are among these.
bool onlyParts(const CHANGE& c, unsigned parts) { return c.kind == CHANGE::Kind::ChangedLayer && (partsOf(c) & ~parts) == 0; }
// The change lies in one of the parts the row was given.
bool in(const CHANGE& c, unsigned given) { return (c.given & given) != 0; }
bool roiLayer(const CHANGE& c) { return c.roiLayer; }
bool vectorRoi(const CHANGE& c) { return c.where.find(" [vector ROI ") != std::string::npos; }
bool polyline(const CHANGE& c) { return endsWith(c.where, ": object of kind 5"); }

// Rows whose purpose is to replace or remove what they read, each with the part it changes and
// why (what its menu text and its description say it does); a run of any other row that goes on to
// its end gives back every part of the user's as it was. Each covers a change only in the part the
// row was given (its document, the active set, the operand signal layer or ROI, the selected
// object: CHANGE::given) and only in the way its reason names (a layer's voxels, name, display
// window, marked flag or headers: CHANGE::parts).
// What the covered change is to the row: its result (an edit in place, a header or a window set, the
// removal it is named for), or a change that comes beside the result it makes elsewhere in the same
// run (the ROI its parts replace, the layer it unmarks once its result is added): such a run that
// makes nothing is a fault, and no result.
enum class COVERED { Beside, Edit, Removal };
struct CHANGES_ITS_INPUT {
  // The row's menu path as the menus show it (TW_RowMenuPath), or its operation where every row of
  // the operation changes the same part (a workflow's preset of it too).
  const char* row;
  const char* reason;
  bool (*covers)(const CHANGE& change, const RUN_FACTS& run);
  COVERED covered;
};
constexpr const char* kRoiInPlace = "edits the ROI layer the operand rule takes in place (its voxels): what its name says";
constexpr const char* kMoved = "moves the selected object in the document's drawing order: a reorder, no object rewritten";
constexpr const char* kValueInPlace =
    "changes the voxels of the signal layer the operand rule takes, in place, as its name says, and fits its display window to them "
    "(undoable where an undo record is kept)";
constexpr const char* kSulciView = "sets the set's view mode: every integer layer's display window becomes the mode's (their windows alone)";
constexpr const char* kSplitReplacesRoi = "the threshold split's OK replaces the ROI it split (the operand ROI) by its two parts: the ROI layer is deleted";
constexpr const char* kUnmarksItsRois = "the marked ROI layers it read are unmarked once its result layers are added (their marked flags alone)";
constexpr const char* kPolylineEdited = "edits the polyline it works on, as its name says (its points: the polyline's record)";
constexpr const char* kSegmentsReplaceKidney = "the accepted segments (cortex, medulla, collecting system) take the kidney ROI's place (the operand ROI): it is deleted";
constexpr const char* kHeadersOfTheSet = "(the headers of the active set's layers alone)";
// What the listed rows may change, where more than one row changes the same part.
bool roiEdited(const CHANGE& c, const RUN_FACTS&) { return roiLayer(c) && onlyParts(c, CHANGE::kVoxels) && in(c, CHANGE::kRoi); }
bool setsRoisEdited(const CHANGE& c, const RUN_FACTS&) { return roiLayer(c) && onlyParts(c, CHANGE::kVoxels) && in(c, CHANGE::kInSet); }
// The signal layer's voxels, and its display window fitted to them again (the window alone where
// the values came out as they were: a constant volume inverted).
bool signalEdited(const CHANGE& c, const RUN_FACTS&) {
  return !roiLayer(c) && onlyParts(c, CHANGE::kVoxels | CHANGE::kWindow) && in(c, CHANGE::kSignal);
}
bool signalUnmarked(const CHANGE& c, const RUN_FACTS&) { return !roiLayer(c) && onlyParts(c, CHANGE::kMarked) && in(c, CHANGE::kSignal); }
bool signalWindowed(const CHANGE& c, const RUN_FACTS&) { return !roiLayer(c) && onlyParts(c, CHANGE::kWindow) && in(c, CHANGE::kSignal); }
bool signalHeaders(const CHANGE& c, const RUN_FACTS&) { return !roiLayer(c) && onlyParts(c, CHANGE::kHeaders) && in(c, CHANGE::kSignal); }
bool setsHeaders(const CHANGE& c, const RUN_FACTS&) { return onlyParts(c, CHANGE::kHeaders) && in(c, CHANGE::kInSet); }
bool documentsHeaders(const CHANGE& c, const RUN_FACTS&) { return onlyParts(c, CHANGE::kHeaders) && in(c, CHANGE::kInDocument); }
bool marksRoisUnmarked(const CHANGE& c, const RUN_FACTS&) { return roiLayer(c) && onlyParts(c, CHANGE::kMarked) && in(c, CHANGE::kMarkedLayer); }
bool roiRemoved(const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::RemovedLayer && roiLayer(c) && in(c, CHANGE::kRoi); }
bool polylineEdited(const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::ChangedObject && polyline(c) && in(c, CHANGE::kSelected); }
bool objectsReordered(const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::ReorderedObjects && in(c, CHANGE::kInDocument); }
bool vectorRoiOfSetEdited(const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::ChangedObject && vectorRoi(c) && in(c, CHANGE::kInSet); }
bool vectorRoisOfSetRemoved(const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::RemovedObject && vectorRoi(c) && in(c, CHANGE::kInSet); }
// The ROI layer a segmentation started from in the active set and its seed (the set's vector ROIs), deleted.
bool setsRoiAndSeedRemoved(const CHANGE& c, const RUN_FACTS& run) {
  return (c.kind == CHANGE::Kind::RemovedLayer && roiLayer(c) && in(c, CHANGE::kInSet)) || vectorRoisOfSetRemoved(c, run);
}
// Every marked layer of the active set moved in place (its voxels, and its orientation along x or y).
bool markedTransformed(const CHANGE& c, const RUN_FACTS&) {
  return onlyParts(c, CHANGE::kVoxels | CHANGE::kHeaders) && in(c, CHANGE::kMarkedLayer);
}
// The marked layers moved, and the guide polyline the move was drawn with deleted.
bool guidedTransform(const CHANGE& c, const RUN_FACTS& run) {
  return markedTransformed(c, run) || (c.kind == CHANGE::Kind::RemovedObject && polyline(c) && in(c, CHANGE::kInDocument));
}

const CHANGES_ITS_INPUT kChangesItsInput[] = {
    // The ROI operations that edit the operand ROI layer in place, each its voxels only.
    {"ROI > Fill 2D Contours", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Morphology > Fill 2D Contours and Morph Arc", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Morphology > Fill 2D Contours and Morph Convex", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Morphology > Morph Convex", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Make Convex 2D", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Morphology > Max Connected Component 2D", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Morphology > Max Connected Component 3D", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Connected Component by Seed ", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Morphology > Peel (all timepoints)",
     "peels the operand ROI layer in place (every ROI layer of the active set where \"All layers\" is set; their voxels)", setsRoisEdited,
     COVERED::Edit},
    {"ROI > Morphology > Grow (all timepoints)",
     "grows the operand ROI layer in place (every ROI layer of the active set where \"All layers\" is set; their voxels)", setsRoisEdited,
     COVERED::Edit},
    {"ROI > Remove \"Salt and Pepper\" artefacts", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Union Cylinder from 2D Contours ", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Intersect Cylinder from 2D Contours", kRoiInPlace, roiEdited, COVERED::Edit},
    {"ROI > Morphology > Unclump perceived Connected Components to Layers",
     "splits the operand ROI into a layer per component (\"region %u\"), then deletes it", roiRemoved, COVERED::Beside},
    {"ROI > Morphology > Close broken contours and fill 2D", kRoiInPlace, roiEdited, COVERED::Edit},
    {"CDrawSet::RoiClearSlicesZ0Z1", "clears the operand ROI layer's voxels inside or outside the slices asked, in place (undoable)", roiEdited,
     COVERED::Edit},
    {"CDrawSet::RoiPeelGrowExternal", "peels and grows the operand ROI layer's outer surface in place (undoable)", roiEdited, COVERED::Edit},
    {"CDrawSet::RoiConvert3Dto4D",
     "replaces the operand 3D ROI layer by its 4D copy over the volume's time points, under its name and in its place", roiRemoved,
     COVERED::Beside},
    {"CDrawSet::RoiSplitComponentsToLayers", "splits the operand ROI into a layer per component (\"region %u\"), then deletes it", roiRemoved,
     COVERED::Beside},
    // Undo and Redo give a layer of the document back the voxels (and display window) of the other
    // side of the last in-place change: that layer, in place.
    {"CDrawDoc::Undo", "gives back the voxels of the document's layer the last in-place change altered (and its display window)",
     [](const CHANGE& c, const RUN_FACTS&) { return onlyParts(c, CHANGE::kVoxels | CHANGE::kWindow) && in(c, CHANGE::kInDocument); },
     COVERED::Edit},
    {"CDrawDoc::Redo", "applies again the in-place change Undo took back (that layer's voxels and display window)",
     [](const CHANGE& c, const RUN_FACTS&) { return onlyParts(c, CHANGE::kVoxels | CHANGE::kWindow) && in(c, CHANGE::kInDocument); },
     COVERED::Edit},
    // The drawing order of the document's objects.
    {"CDrawView::OnMoveToFront", kMoved, objectsReordered, COVERED::Edit},
    {"CDrawView::OnMoveToBack", kMoved, objectsReordered, COVERED::Edit},
    {"CDrawView::OnMoveForward", kMoved, objectsReordered, COVERED::Edit},
    {"CDrawView::OnMoveBackward", kMoved, objectsReordered, COVERED::Edit},
    // The threshold splits: on OK the two parts replace the ROI that was split.
    {"TW_DlgSplitThr", kSplitReplacesRoi, roiRemoved, COVERED::Beside},
    {"CDrawSet::RoiSplitUsingHist", kSplitReplacesRoi, roiRemoved, COVERED::Beside},
    {"CDrawSet::PALVEN_VibeSegmentCortexMedulla", kSplitReplacesRoi, roiRemoved, COVERED::Beside},
    // Vector objects.
    {"CDrawView::VectorObjectsToRoi", "draws the vector objects into the operand ROI layer, in place (undoable; its voxels)", roiEdited,
     COVERED::Edit},
    {"CDrawSet::VectorRoi_2Dto3D", "widens the selected 2D vector ROI's box in z to a 3D box: its record",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::ChangedObject && vectorRoi(c) && in(c, CHANGE::kSelected); },
     COVERED::Edit},
    {"CDrawView::OnFinishPolyline", "ends the selected polyline being drawn: it loses its last (rubber-band) point", polylineEdited,
     COVERED::Edit},
    {"CDrawView::OnClosePolyline", "closes the selected polyline being drawn: its rubber-band point goes and its first point is appended",
     polylineEdited, COVERED::Edit},
    {"CDrawView::CancelTool", "ends the selected polyline being drawn: it loses its last (rubber-band) point", polylineEdited, COVERED::Edit},
    {"CDrawView::OnRemoveLastNode", kPolylineEdited, polylineEdited, COVERED::Edit},
    // The polyline under the pointer, not the selected one.
    {"CDrawView::EditSplinePoint", "edits the document's polyline under the pointer, as its name says (its points: the polyline's record)",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::ChangedObject && polyline(c) && in(c, CHANGE::kInDocument); },
     COVERED::Edit},
    {"CDrawView::MagTrace_ResnapSelectedSpline", "moves the points of the selected polyline onto the image's edges (its record)",
     polylineEdited, COVERED::Edit},
    {"CDrawDoc::DeleteAllSplines", "removes every spline of the document: what its name says",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::RemovedObject && polyline(c) && in(c, CHANGE::kInDocument); },
     COVERED::Removal},
    {"CDrawView::OnEditClear", "erases the selected drawing objects (never a volume layer set): what its name says",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::RemovedObject && in(c, CHANGE::kSelected); },
     COVERED::Removal},
    // The geometric transforms of the set's marked layers, in place (undoable); the guided ones
    // delete their guide polyline.
    {"CDrawSet::MirrorVolume",
     "mirrors every marked layer of the active set in place (undoable; their voxels); along x or y their orientation turns too (their headers)",
     markedTransformed, COVERED::Edit},
    {"CDrawSet::TranslateUsingLineGuide",
     "shifts every marked layer of the active set in place by the vector drawn (their voxels and slice positions), then deletes the guide polyline",
     guidedTransform, COVERED::Edit},
    {"CDrawSet::RotateUsingLineGuides",
     "resamples every marked layer of the active set in place by the sector drawn (their voxels and headers), then deletes the guide polyline",
     guidedTransform, COVERED::Edit},
    // Headers: the layers' headers, no voxel, name or window.
    {"CDrawSet::SetVolumeOrientation",
     "gives every layer of the active set the typed orientation and the slice positions along it (their headers alone)", setsHeaders,
     COVERED::Edit},
    {"CDrawSet::RemoveDynamicDimensionsExceptTime",
     "every layer's dynamic coordinates but time become those of its first time point (the headers of the active set's layers alone)",
     setsHeaders, COVERED::Edit},
    {"CDrawSet::ReplaceEchoTimeByTSL",
     "an echo-time series' echo times become its spin-lock times (the signal layer's dynamic coordinates: its headers alone)", signalHeaders,
     COVERED::Edit},
    {"CDrawSet::SetDicomTag",
     "writes the value given (or one per time point) into the signal layer's DICOM headers and dynamic coordinates (its headers alone)",
     signalHeaders, COVERED::Edit},
    {"CDrawSet::Deidentify",
     "removes the patient's information from the DICOM records of every layer of the document once the user chose to (their headers alone)",
     documentsHeaders, COVERED::Edit},
    {"CDrawSet::MinimizeDicomHeaders", "cuts every layer's DICOM headers down to the first one (the headers of the document's layers alone)",
     documentsHeaders, COVERED::Edit},
    {"CDrawSet::SetImagePositionOrientation",
     "gives every layer of the active set the position and orientation typed and the slice positions along it (their headers alone)",
     setsHeaders, COVERED::Edit},
    {"CDrawView::OnWindowLevelTool", "the drag sets the signal layer's display window (its window alone)", signalWindowed, COVERED::Edit},
    {"CDrawSet::OptimalWindow", "sets the signal layer's display window to the computed optimum (its window alone)", signalWindowed,
     COVERED::Edit},
    // The in-place value operations on the signal layer (the ROI, where there is one, only read).
    {"CDrawSet::LinearConversionOverROI", kValueInPlace, signalEdited, COVERED::Edit},
    {"CDrawSet::ReplaceSignalValue", kValueInPlace, signalEdited, COVERED::Edit},
    {"CDrawSet::ScaleToInterval", kValueInPlace, signalEdited, COVERED::Edit},
    {"CDrawSet::MakeSignalVoid", kValueInPlace, signalEdited, COVERED::Edit},
    {"CDrawSet::ChangeVoidToSignal", kValueInPlace, signalEdited, COVERED::Edit},
    {"CDrawSet::CopyTimepointToTarget", kValueInPlace, signalEdited, COVERED::Edit},
    {"CDrawSet::InvertActiveLayer", kValueInPlace, signalEdited, COVERED::Edit},
    {"CDrawSet::VolumeClipByRoi",
     "sets the signal layer's voxels outside the operand ROI to the value given, in place, then unmarks the ROI (its marked flag alone)",
     [](const CHANGE& c, const RUN_FACTS& run) {
       return signalEdited(c, run) || (roiLayer(c) && onlyParts(c, CHANGE::kMarked) && in(c, CHANGE::kRoi));
     },
     COVERED::Edit},
    {"CDrawSet::VolumeConversion_REALtoINT", "the \"_integer\" layer replaces the marked real-valued layer: the real layer is deleted",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::RemovedLayer && !roiLayer(c) && in(c, CHANGE::kMarkedLayer); },
     COVERED::Beside},
    // Segmentations that replace their operands.
    {"CDrawSet::EdgeWaveML", "replaces each marked ROI layer's voxels of the active set by its label of the multi-label EdgeWave, in place",
     [](const CHANGE& c, const RUN_FACTS&) { return roiLayer(c) && onlyParts(c, CHANGE::kVoxels) && in(c, CHANGE::kMarkedLayer); },
     COVERED::Edit},
    {"CDrawSet::EdgeWaveLive",
     "on Accept the active set's blanket ROI layer and its vector ROIs (the seed) are deleted; the live result takes the blanket's place",
     setsRoiAndSeedRemoved, COVERED::Beside},
    // Corrections that add their result and unmark the layer they corrected (its marked flag only).
    {"CDrawSet::FLEXRMotionCorrect4D", "the corrected 4D signal layer is unmarked once its \"_MC\" layer is added (its marked flag alone)",
     signalUnmarked, COVERED::Beside},
    {"CDrawSet::BrainEdgeWaveExpress", "an MR volume's own layer is unmarked once its \"NU corrected\" layer is added (its marked flag alone)",
     signalUnmarked, COVERED::Beside},
    {"CDrawSet::BRAIN_FDGDCE_MR_BrainMask",
     "the brain mask of the MR layer: it is unmarked once its \"NU corrected\" layer is added (its marked flag alone)", signalUnmarked,
     COVERED::Beside},
    {"CDrawSet::RegisterAF4D",
     "with a mask, the mask ROI moves to the end of the active set after the \"_moco\" layer (a reorder), and is unmarked where the result is "
     "an ROI (its marked flag alone)",
     [](const CHANGE& c, const RUN_FACTS&) {
       return (c.kind == CHANGE::Kind::ReorderedLayers && in(c, CHANGE::kInSet)) ||
              (roiLayer(c) && onlyParts(c, CHANGE::kMarked) && in(c, CHANGE::kMarkedLayer));
     },
     COVERED::Beside},
    // Its 2D print is the depth view mode of the set's integer layers.
    {"CDrawSet::GenerateSulciPrint2D", kSulciView,
     [](const CHANGE& c, const RUN_FACTS&) { return !roiLayer(c) && onlyParts(c, CHANGE::kWindow) && in(c, CHANGE::kInSet); },
     COVERED::Edit},
    {"CDrawSet::SetSulciPrintViewMode", kSulciView,
     [](const CHANGE& c, const RUN_FACTS&) { return !roiLayer(c) && onlyParts(c, CHANGE::kWindow) && in(c, CHANGE::kInSet); },
     COVERED::Edit},
    // Workflows that unmark the ROIs (or volumes) they read once their results are added.
    {"CDrawSet::GetIDIF_OmniDir", kUnmarksItsRois, marksRoisUnmarked, COVERED::Beside},
    {"CDrawSet::AutoSegmentCortexMedulla3D", kUnmarksItsRois, marksRoisUnmarked, COVERED::Beside},
    {"CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise", kUnmarksItsRois, marksRoisUnmarked, COVERED::Beside},
    {"CDrawSet::CtFatSegmentation_AbdominalCavity", kUnmarksItsRois, marksRoisUnmarked, COVERED::Beside},
    {"Workflows > CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity ROI", kUnmarksItsRois,
     marksRoisUnmarked, COVERED::Beside},
    // The CT and the MR are two documents: each set's layers, in whichever document.
    {"CDrawSet::NeckModality_CTtoGRASP_FLEXR",
     "unmarks every layer of the CT set but the first and of the MR set but the first two (their marked flags alone)",
     [](const CHANGE& c, const RUN_FACTS&) { return onlyParts(c, CHANGE::kMarked); }, COVERED::Beside},
    {"CDrawSet::NeckModality_CTtoGRASPinitAlignment", "the body ROIs of the CT and MR sets become their sets' active layers (the sets' records)",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::ChangedObject && !vectorRoi(c) && !polyline(c); },
     COVERED::Beside},
    {"CDrawSet::BRAIN_FDGDCE_PET_BrainMask",
     "adds the brain mask, then sets the PET signal layer's display window to its optimum (its window alone)", signalWindowed,
     COVERED::Beside},
    {"TW_MousePETCTATLAS_Register_ToCT", "once the atlas is registered by them, the CT set's landmarks (its vector ROIs) are deleted",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::RemovedObject && vectorRoi(c); }, COVERED::Beside},
    // Segmentations whose accepted result takes the place of the ROI (or seed) they started from.
    {"PALVEN_CurveModule_PerfSegmentCtxMdl", kSegmentsReplaceKidney, roiRemoved, COVERED::Beside},
    {"CDrawSet::SegmentCortexMedulla3D", kSegmentsReplaceKidney, roiRemoved, COVERED::Beside},
    {"CDrawSet::KidneyDCE_AutoSegmentSymm", kSegmentsReplaceKidney, roiRemoved, COVERED::Beside},
    {"CDrawSet::KidneyDCE_AdjustSegmentation",
     "the tissue ROI segmented again takes the active tissue ROI's place and colour: the old layer is deleted", roiRemoved, COVERED::Beside},
    {"Workflows > PALVEN3D > T1: Segment whole kidney with BLANKET",
     "on Accept the active set's blanket ROI layer and the seed's vector ROI are deleted; the live result takes the blanket's place",
     setsRoiAndSeedRemoved, COVERED::Beside},
    {"Workflows > PALVEN3D > T1: Segment whole kidney with CONSTRAINTS",
     "on Accept the seed's vector ROI of the active set is deleted; the constraint ROI stays", vectorRoisOfSetRemoved, COVERED::Beside},
    // A registration whose result takes the place of the layer registered (the PET, in its own document).
    {"CDrawSet::NeckPetFinal", "the registered PET (\"PET final\") takes the PET layer's place: the PET layer is deleted",
     [](const CHANGE& c, const RUN_FACTS&) { return c.kind == CHANGE::Kind::RemovedLayer && !roiLayer(c); }, COVERED::Beside},
    // The two-phase kidney workflow: the series becomes its two chosen phases, in place; the
    // registration moves the arterial phase and the kidney ROI onto the equilibrium phase, in place;
    // the threshold splits replace the kidney ROI by the part kept.
    {"Workflows > PALVEN2D > Extract Arterial and Equilibrium phase",
     "the 4D signal layer is replaced by its arterial and equilibrium phases (its voxels, dynamic coordinates and display window; the "
     "layer keeps its place)",
     [](const CHANGE& c, const RUN_FACTS&) {
       return !roiLayer(c) && onlyParts(c, CHANGE::kVoxels | CHANGE::kHeaders | CHANGE::kWindow) && in(c, CHANGE::kSignal);
     },
     COVERED::Edit},
    {"Workflows > PALVEN2D > Register Whole Kindey ROI to Arterial timepoint",
     "the kidney ROI's arterial time point takes the kidney moved onto the arterial phase, in place (its voxels), beside the registered "
     "equilibrium layer it adds; the two phases' display window is fitted again (their window alone)",
     [](const CHANGE& c, const RUN_FACTS& run) {
       return (roiLayer(c) && onlyParts(c, CHANGE::kVoxels) && in(c, CHANGE::kInSet)) || signalWindowed(c, run);
     },
     COVERED::Edit},
    {"PALVEN_CurveModule_RemoveCollectSys",
     "the threshold split replaces the kidney ROI (the operand ROI) by \"Ctx+Mdl\" (the collecting system is dropped)", roiRemoved,
     COVERED::Beside},
    {"PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI",
     "the threshold split replaces the kidney ROI (the operand ROI) by its \"regular\" voxels (the \"static\" part and the map are dropped)",
     roiRemoved, COVERED::Beside},
    // The arterial-phase kidney segmentation: the seed's vector ROI takes the box the segmentation
    // found (it may move it), its record only.
    {"Workflows > PALVEN3D > Segment Kidney Arterial Phase (MIP AutoBound)",
     "the seed's vector ROI of the active set takes the kidney's box that the segmentation returned", vectorRoiOfSetEdited, COVERED::Beside},
    {"Workflows > PALVEN3D > Segment Kidney Arterial Phase (MIP AutoBound default parameters)",
     "the seed's vector ROI of the active set takes the kidney's box that the segmentation returned", vectorRoiOfSetEdited, COVERED::Beside},
    // The b-value extraction deletes the DICOM files of the other b-values from the folder it was
    // given, after the question whose details list them was answered Yes.
    {"TW_BM1b_ExtractSpecifiedBvaluesDCM",
     "deletes from the chosen DICOM folder every file of a b-value not asked for, after \"Some files in the folder %s will be deleted. Proceed?\" listing them",
     [](const CHANGE& c, const RUN_FACTS& run) {
       if (c.kind != CHANGE::Kind::RemovedFile || !endsWith(c.where, " (DICOM)")) return false;
       const std::string file = c.where.substr(0, c.where.size() - 8);
       const std::string name = file.substr(file.rfind('/') + 1);
       const size_t question = run.agreedTo.find("Some files in the folder ");
       const size_t listed = question == std::string::npos ? question : run.agreedTo.find(" [listed: ", question);
       const size_t end = listed == std::string::npos ? listed : run.agreedTo.find("] | ", listed);
       return end != std::string::npos && namesWhole(run.agreedTo.substr(listed + 10, end - listed - 10), name);
     },
     COVERED::Removal},
    // The dataset preparation renames the chosen folder's images and masks to the loader's names
    // (a mask with labels past the last class is written anew, its original kept beside them).
    {"VA_BRUNET2D_CorrectFiles", "renames the chosen folder's images and masks to the loader's image_<n> and mask_<n> (their content kept)",
     [](const CHANGE& c, const RUN_FACTS&) {
       const size_t folder = c.where.rfind('/');
       return c.kind == CHANGE::Kind::RemovedFile && !c.movedTo.empty() && folder != std::string::npos &&
              c.movedTo.rfind(c.where.substr(0, folder + 1), 0) == 0;
     },
     COVERED::Removal},
    // The batch over a folder of documents saves each over its own file, after the question that
    // says so was answered Yes.
    {"TW_ParmModelBatchTWKfolder",
     "saves every document of the chosen folder over its own file with its new maps, after \"%u TWK files in %s folder will be overwritten\"",
     [](const CHANGE& c, const RUN_FACTS& run) {
       return c.kind == CHANGE::Kind::ChangedFile && endsWith(c.where, ".twk") &&
              std::any_of(run.answeredYes.begin(), run.answeredYes.end(), [](const RUN_FACTS::YES_NO& q) {
                return q.text.find(" TWK files in ") != std::string::npos && q.text.find(" will be overwritten") != std::string::npos;
              });
     },
     COVERED::Edit},
};

const CHANGES_ITS_INPUT* changesItsInput(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return nullptr;
  const std::string path = TW_RowMenuPath(row), operation = row->operation ? row->operation : "";
  for (const auto& r : kChangesItsInput)
    if (path == r.row || operation == r.row) return &r;
  return nullptr;
}

// The rows that are the kinetic-model set-up's own editor (the parametric-map dialog): what the user
// sets in the dialog is the set-up, kept when its calculation is cancelled or refused (as its Cancel
// keeps it), and with no document open it stays the program's (an open asks before it replaces it).
const char* const kEditsTheKineticSetUp[] = {
    "CDrawSet::ActivateParametricMapCalculation",
    "CMainFrame::OnProcessSingleCurve",
    "CMainFrame::OnProcessSingleCurveMonteCarlo",
    "TW_ParmModelBatchTWKfolder",  // its first step is the dialog, before any document is read
};

bool editsTheKineticSetUp(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return false;
  for (const char* operation : kEditsTheKineticSetUp)
    if (std::string(row->operation) == operation) return true;
  return false;
}

// The rows that set a part of the kinetic-model set-up, besides its editor: as the recipe their
// result is made with, kept once the result is, as the parametric-map driver keeps the model and
// outputs of the maps it made (the dispatch gives what they set to their document, marked).
const char* const kSetsTheKineticSetUp[] = {
    // The liver's vessel removal: the model's free parameters and the tissue concentration's method
    // its slope map was made with.
    "CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise",
    // The neck workflow's ADC map: the two-point ADC model and its outputs.
    "CDrawSet::NeckMultimodality_DWI_TwoPointADC",
};

bool setsTheKineticSetUp(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return false;
  for (const char* operation : kSetsTheKineticSetUp)
    if (*operation && std::string(row->operation) == operation) return true;
  return false;
}

// The display switches the kidney and registration workflows turn off while they work
// (interpolation of volumes, ROIs, maps and the film view, the orientation letters).
bool displaySwitch(const std::string& setting) {
  for (const char* name : {"option interpVols", "option interpRois", "option interpPmaps", "option interpFilmView", "option displayOrient"})
    if (setting == name) return true;
  return false;
}

// The rows of the options dialog, where the user sets the display switches.
bool setsTheOptions(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  return row && std::string(row->operation) == "TW_DlgUserOpt";
}

// The damaged files made for one refusal of their reader, with the words of that refusal: a run
// that gives the file must show it (a later check that refuses the same file is not the reader's).
const struct {
  const char* file;
  const char* refusal;
} kOwnRefusals[] = {
    {"short.mat", "but the file does not hold their data"},
    {"count.vroi", "ROIs are declared, more than the file's"},
    {"labels.vroi", "has no \"Roi Label\" line"},
    {"time.vroi", "is past the last time point a vector ROI can have"},
    {"nan.vroi", "is not a finite number"},
    {"nan.vtf", "damaged coefficient line"},
    {"grid.vtf", "invalid source grid"},
};

// A report of values ("Model : ...\nCores : 8", "CPU Info"): two or more lines, each "<name> :
// <value>", which reads like a failure report's "<function> : <text>" but tells.
bool reportOfValues(const std::string& text) {
  int lines = 0;
  for (size_t from = 0, end; from < text.size(); from = end + 1) {
    end = std::min(text.find('\n', from), text.size());
    if (end == from) continue;
    if (text.find(" : ", from) >= end) return false;
    ++lines;
  }
  return lines >= 2;
}

std::string where(const RUN_FACTS& run) {
  std::string out = run.question.empty() ? std::string() : " (" + run.question + ")";
  if (run.escaped) out += " (stopped with Esc)";
  return out;
}

const MESSAGE* firstFailure(const RUN_FACTS& run) {
  for (const MESSAGE& m : run.messages)
    if (IsFailureMessage(m)) return &m;
  return nullptr;
}

}  // namespace

bool IsFailureMessage(const MESSAGE& message) {
  const unsigned icon = message.type & 0xF0;
  if (icon == MB_ICONERROR || icon == MB_ICONWARNING) return true;
  if (icon == MB_ICONINFORMATION && reportOfValues(message.text)) return false;
  const size_t colon = message.text.find(" : ");
  if (colon == std::string::npos || colon == 0) return false;
  const std::string prefix = message.text.substr(0, colon);
  // "<function> : Roi difference = 203 voxels" reports a result in the same form, where it says
  // nothing failed ("BP_X : Segmentation failed, threshold = 0" does); "Success : 2 files were
  // processed" tells a success in it.
  if (message.text.find(" = ", colon + 3) != std::string::npos && !SaysItFailed(message.text.substr(colon + 3))) return false;
  static const std::regex success("success(ful(ly)?)?|succeeded|ok|done", std::regex::icase | std::regex::optimize);
  if (std::regex_match(prefix, success)) return false;
  return prefix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_:") == std::string::npos;
}

bool SaysNoNumber(const std::string& text) {
  // "inf", "-inf", "nan", "-nan" standing as a word.
  for (const char* word : {"inf", "nan", "INF", "NAN", "Inf", "NaN"}) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      const auto letter = [&text](size_t i) { return i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])); };
      const bool before = at > 0 && (letter(at - 1) || text[at - 1] == '_');
      if (!before && !letter(at + 3) && (at + 3 >= text.size() || text[at + 3] != '_')) return true;
    }
  }
  return false;
}

bool EndedSilent(const RUN_FACTS& run) {
  if (!run.messages.empty() || run.shown) return false;
  for (const CHANGE& c : run.changes) {
    if (c.kind == CHANGE::Kind::RecordedUndo) continue;
    if (c.kind == CHANGE::Kind::ChangedView && !MovesTheViewToATimePoint(run.rowId)) continue;
    return false;
  }
  return true;
}

const BYSTANDER* BystanderOf(const CHANGE& change, const RUN_FACTS& run) {
  switch (change.kind) {
    case CHANGE::Kind::RemovedFile:
    case CHANGE::Kind::ChangedFile:
    case CHANGE::Kind::RemovedObject:
    case CHANGE::Kind::ChangedObject:
    case CHANGE::Kind::RemovedLayer:
    case CHANGE::Kind::ChangedLayer: break;
    case CHANGE::Kind::ClosedDocument:
      if (loses(change)) break;
      return nullptr;
    default: return nullptr;
  }
  const std::string& w = change.where;
  for (const BYSTANDER& b : run.bystanders) {
    if (b.where.empty() || w.compare(0, b.where.size(), b.where) != 0) continue;
    // The part itself, the same with a note ("(now ...)", "(modified)"), or a part of it.
    if (w.size() == b.where.size() || w[b.where.size()] == ' ' || w[b.where.size()] == ':' || w[b.where.size()] == '/')
      return &b;
  }
  return nullptr;
}

namespace {
// The row's entry of kRemovesWhatTheUserChose, or nullptr.
const REMOVES_WHAT_THE_USER_CHOSE* purposeOf(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (row)
    for (const auto& r : kRemovesWhatTheUserChose)
      if (std::string(row->operation) == r.operation) return &r;
  return nullptr;
}
}  // namespace

const char* RemovesWhatTheUserChose(int rowId) {
  const auto* r = purposeOf(rowId);
  return r ? r->reason : nullptr;
}

bool RemovesWhatTheUserChose(int rowId, const CHANGE& change, const RUN_FACTS& run) {
  const auto* r = purposeOf(rowId);
  return r && r->covers && r->covers(change, run);
}

bool PresetsBeforeItsQuestions(int rowId, const std::string& setting) {
  const auto* r = purposeOf(rowId);
  return r && r->presets && r->presets(setting);
}

const char* ChangesItsInput(int rowId) {
  const CHANGES_ITS_INPUT* r = changesItsInput(rowId);
  return r ? r->reason : nullptr;
}

bool ChangesItsInput(int rowId, const CHANGE& change, const RUN_FACTS& run) {
  const CHANGES_ITS_INPUT* r = changesItsInput(rowId);
  return r && r->covers(change, run);
}

std::vector<std::string> ChangesItsInputTable() {
  std::vector<std::string> out;
  for (const auto& r : kChangesItsInput)
    out.push_back(std::string(r.row) + ": " + r.reason);
  return out;
}

namespace {

// The rows whose result is the view or the program's windows beyond the View menu, by operation:
// the selection and lock rows, the windows and panels a row opens (the properties window of the
// selected object, the layer panel of the set where none is), the toolbar.
const char* const kShowsItsResultInTheView[] = {
    "CDrawSet::Play4D",        "CDrawView::OnVoxelTacBrowser", "TW_OpenDlgMotionProfile", "TW_DlgLungDisplay",
    "TW_DisplaySingleCurve",   "TW_ShowPHIprofile",            "TW_ShowUserOptions",      "CDrawView::OnSelectAll",
    "CDrawView::OnObjectLock", "CDrawView::OnObjectPin",       "CDrawView::OnChooseSelectTool", "CDrawSet::RoiOptimalZoom",
    "CDrawObj::OnEditProperties",
};

// The rows whose result is the files they copy, as they were, into a tree of their own: the CT
// extractor sorts the DICOM files its filters pass into study and series folders.
const char* const kCopiesAreItsResult[] = {
    "TW_DlgDicomExtractorCT",
};

// The rows whose result is a layer of one value in every voxel by their purpose: for any other row
// a constant map or an ROI that fills its whole grid shows nothing of the work.
const char* const kUniformIsItsResult[] = {
    // "Insert Uniform Layer" adds a layer of the value typed, in every voxel: what its name says.
    "CDrawSet::InsertUniformLayer",
};

// The rows whose purpose is to time the program's own work: the time they tell is the quantity they
// measured, where for any other row the time a run took is no value of the data.
const char* const kTimeIsItsResult[] = {
    "CDrawView::TestRedrawSpeed",  // System > Test > Document Redraw Speed Test: how long the views take to draw
};

// The rows whose purpose is to open documents: the document opened is their result, whatever it
// holds (a file opened again holds what an open document holds).
const char* const kOpensDocuments[] = {
    "TW_GetMultiFileLoadName",      // File > Open Tarnwick document, Open Image
    "TWK_LoadAllTwkDocuments",      // File > Open Tarnwick Folder
    "TW_OpenRawVolume",             // File > Open RAW Data
    "TW_OpenTacAs4D",               // File > Open TAC as 4D
    "TW_DlgOpenDicomDir",           // the DICOM browser's opens
    "TW_OpenSingleDicomFile",       // File > Open Single DICOM File
    "VA_Load4DvolumeFromDWIfolderOfNIFTIimages",  // a folder of NIfTI images loaded as one 4D document
    "BM1_LoadDWIstudy",             // a DWI study loaded from its folder
};

// The rows whose purpose is to make a new document of their result (a crop, a resampling, a map of a
// series, a merge): the document counts where it holds something the run made (not the input again,
// not one value in every voxel).
const char* const kMakesADocument[] = {
    // The geometry: reoriented, resampled, padded or cropped copies of the volume in a new document.
    "CDrawSet::RotateVolumeOrtho", "CDrawSet::ChangeResolution", "CDrawSet::Rotate", "CDrawSet::PadVolume",
    "CDrawSet::MakeIsotropic", "CDrawSet::CropByROI", "CDrawView::VolumeCrop", "CDrawSet::CropSpecifiedDynPnts",
    "CDrawSet::CropCurrentSlice", "CDrawSet::Split4DToLayers", "CDrawSet::CropEmptyAreas", "CDrawSet::ProjectionSnapshot",
    "CDrawSet::AffineTransformByVTF", "CDrawSet::FlowFieldTransformByFFF", "CDrawSet::RegisterByDicomTags",
    // The dynamic maps of a series, each a document of its own.
    "CDrawSet::SUVmapCalculation", "CDrawSet::DynSubtractionVolume", "CDrawSet::AggregateDynamicPoints",
    "TW_ConvertDocumentLayersTo4D", "CDrawSet::ExtrapolateMultiechoToTE0", "CDrawSet::DynamicAccumulate",
    "CDrawSet::Volume4DtoPCA", "CDrawSet::VolumeTimeToDepth", "CDrawSet::VolumeDepthToTime",
    // Layers merged or converted into a new volume, and the maps of several layers.
    "CDrawSet::ConcatenateVibeGrasp", "CDrawSet::Convert2DmosaicToVolume", "CDrawSet::VolMultilayerPCA",
    "CDrawSet::GenerateTwoLayerJointHist", "CDrawSet::SegmentRidges",
    // A volume made of nothing the user had, in a document of its own: the test checkerboard.
    "CMainFrame::OnMakeCheckerboardVolume",
};

// The rows named for the removal or the closing they make: that is their result.
const char* const kRemovalIsItsResult[] = {
    "CDrawView::OnCloseDocument", "TW_CloseAllDocumentsBut", "CDrawView::CloseOtherViews",
};

bool rowOperationIn(int rowId, const char* const* first, const char* const* last) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return false;
  return std::any_of(first, last, [row](const char* operation) { return std::string(row->operation) == operation; });
}

// A log of the run (its name says so): a record of the work, not its result.
bool isLog(const std::string& where) {
  std::string name = where.substr(where.rfind('/') + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static const std::regex log("(^|[^a-z])logs?([^a-z]|$)");
  return std::regex_search(name, log);
}

bool additionKind(CHANGE::Kind kind) {
  return kind == CHANGE::Kind::AddedLayer || kind == CHANGE::Kind::AddedObject || kind == CHANGE::Kind::OpenedDocument ||
         kind == CHANGE::Kind::AddedFile;
}

bool removalKind(CHANGE::Kind kind) {
  return kind == CHANGE::Kind::RemovedLayer || kind == CHANGE::Kind::RemovedObject || kind == CHANGE::Kind::RemovedFile ||
         kind == CHANGE::Kind::ClosedDocument;
}

// What a run stopped with Esc finished before it, by the row's purpose (a case made whole).
bool finishedBeforeEsc(const CHANGE& addition, const RUN_FACTS& run) {
  const auto* r = purposeOf(run.rowId);
  return r && r->finished && r->finished(addition, run);
}

// A value a row tells and the truth of the state it is held against: the first group of the
// expression is the number told (searched in the messages, the boxes closed with OK and the
// reports shown), the truth by its name, and how far the value may lie from it (a share of it).
struct TOLD_VALUE {
  const char* row;  // the menu path, or the operation of every row that tells it
  const char* told;
  const char* truth;
  double tolerance;
  double scale = 1;  // the value told times this is in the truth's unit
};
const TOLD_VALUE kToldValues[] = {
    {"CDrawSet::RoiMassCenterDistance", "ROI mass center distance = ([-+0-9.eE]+)", "ROI centres' distance mm", 1e-3},
    // The partial-volume sum of a ball of 4 mm sampled by 1.6 x 1.6 x 3 mm voxels: the voxels its
    // centres fill hold 299.5 mm3 of its 268.1.
    {"CDrawSet::NodVolume", "Volume \\(mm3\\)=([-+0-9.eE]+)", "nodule volume mm3", 0.2},
    {"CDrawSet::ListAllVectorROIs", "Number of VROIs : ([0-9]+)", "vector ROIs", 0},
    // The kidney's cortex by the ratio of its phases, the medulla the rest of the kidney, each then
    // opened by a voxel (the study's cortex, 3.3 pixels thick across, keeps its voxels).
    {"PALVEN_Anatomy_CtxMdlSeg", "Cortex volume = *([-+0-9.eE]+) cm3", "kidney cortex mm3", 0.05, 1000},
    {"PALVEN_Anatomy_CtxMdlSeg", "Medulla volume = *([-+0-9.eE]+) cm3", "kidney medulla and collecting system mm3", 0.05, 1000},
    // The abdominal CT's tissues on the slice shown (every slice holds the same), segmented within
    // the cavity's region or its traced contour and told in cm2, and told again by the measure of
    // the masks that segmentation made: the tissues are flat (noise of 4 HU) and far from the
    // windows' bounds, so the method finds them voxel for voxel.
    {"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice", "SFAT = ([-+0-9.eE]+)", "abdominal subcutaneous fat area cm2", 0.01},
    {"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice", "VFAT = ([-+0-9.eE]+)", "abdominal visceral fat area cm2", 0.01},
    {"Workflows > CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity ROI",
     "Muscle = ([-+0-9.eE]+)", "abdominal muscle area cm2", 0.01},
    // The contour traced along the cavity's border is rasterised with the pixels its line crosses,
    // half of them the muscle's: the muscle told is a ring of a pixel short (6 % on the state).
    {"Workflows > CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity contour "
     "(MagTrace)",
     "Muscle = ([-+0-9.eE]+)", "abdominal muscle area cm2", 0.08},
    {"CDrawSet::ReportFatTissue", "SFAT = ([-+0-9.eE]+)", "abdominal subcutaneous fat area cm2", 0.01},
    {"CDrawSet::ReportFatTissue", "VFAT = ([-+0-9.eE]+)", "abdominal visceral fat area cm2", 0.01},
    {"CDrawSet::ReportFatTissue", "Muscle = ([-+0-9.eE]+)", "abdominal muscle area cm2", 0.01},
    // The voxels in one of the two marked ROIs and not in the other, counted by the sweep.
    {"Measure > Two-ROI difference", "Roi difference = ([0-9]+) voxels", "marked ROIs' differing voxels", 0},
    // The two marked volumes compared voxel by voxel by the sweep (over the marked ROI where there is
    // one); the measures tell them to six digits.
    {"Measure > Two-volume RMSD", "RMSD(?: over the ROI)? = ([-+0-9.eE]+)", "marked volumes' RMSD", 1e-5},
    {"Measure > Two Layers with optional ROI : Cross Correlation (ZNCC)", "Zero normalized Cross Correlation = ([-+0-9.eE]+)",
     "marked volumes' ZNCC", 1e-5},
    // Their mutual information in nats by a histogram of 64 bins a side over each volume's range in
    // the ROI (the measure's own bins), plain and normalised (the entropies' sum over the joint
    // entropy), computed by the sweep; the report tells it to seven digits.
    {"Measure > Two Layers with optional ROI : Mutual Information ", "(?:^|\\n)t0[\\t ]([-+0-9.eE]+)", "marked volumes' mutual information",
     1e-5},
    {"Measure > Two Layers with optional ROI : Mutual Information NORM", "(?:^|\\n)t0[\\t ]([-+0-9.eE]+)",
     "marked volumes' normalised mutual information", 1e-5},
    // The series' mutual information of each time point with the next over the ROI, by the same
    // histogram, averaged over the pairs, computed by the sweep; told to ten digits.
    {"Measure > Cross4D Mutual Info over ROI", "Cross4D Mutual Info over ROI = ([-+0-9.eE]+)",
     "series' mean mutual information of consecutive time points", 1e-6},
    {"Measure > Cross4D Mutual Info NORM over ROI", "Cross4D Mutual Info over ROI = ([-+0-9.eE]+)",
     "series' mean normalised mutual information of consecutive time points", 1e-6},
    // The mean of the marked real volume over the marked ROI (the first of the report's table),
    // counted by the sweep; told to seven digits. (A report's tabs reach the judge as spaces.)
    {"Measure > All Real Volumes : calculate mean over all ROIs", "\\nROI[\\t ][^\\n]*\\n[^\\t\\n ]*[\\t ]([-+0-9.eE]+)",
     "marked real volume's mean over the marked ROI", 1e-5},
    // The length of the polyline clicked on voxels' centres in the view's plane, open and closed, by
    // the voxels' spacing: a click lands on the screen pixel nearest a centre, within half a pixel
    // (a fortieth of a voxel in the view), so within 1 %.
    {"Measure > Polyline length", "(?:^|\\n)Poly length \\(mm\\) = ([-+0-9.eE]+)", "clicked polyline's length mm", 0.01},
    {"Measure > Polyline length", "Closed Poly length \\(mm\\) = ([-+0-9.eE]+)", "clicked polyline's closed length mm", 0.01},
    // The total variation in the slices of the series' document's volumes, counted by the sweep; the
    // table tells it to six digits. (A message's line ends and tabs reach the judge as spaces.)
    {"Measure > Calculate Total Variation 2D", "(?:^|[\\n ])series[\\t ]([-+0-9.eE]+)", "2D total variation of series", 1e-5},
    {"Measure > Calculate Total Variation 2D", "(?:^|[\\n ])t1[\\t ]([-+0-9.eE]+)", "2D total variation of t1", 1e-5},
    // The Hausdorff distance between the two marked ROIs, by the sweep over their voxel centres: the
    // farthest voxels of two ROIs apart lie on their edges, so the edges' distance is the regions'.
    {"Measure > Hausdorff distance > Area-based distance", "Hausdorff distance = *([-+0-9.eE]+) mm", "marked ROIs' Hausdorff distance mm",
     1e-3},
    {"Measure > Hausdorff distance > Edge-based distance", "Hausdorff distance = *([-+0-9.eE]+) mm", "marked ROIs' Hausdorff distance mm",
     1e-3},
    // The voxels' coefficient of joint variation in the two marked ROIs, counted by the sweep; the
    // report tells it to eight decimals.
    {"Nonuniformity > Measure {CV,CJV,Spillover} for two ROI layers ", "\\(vxCJV\\) : ([-+0-9.eE]+)", "marked ROIs' voxel CJV", 1e-5},
    // The Dice coefficient of the two marked ROIs over all the slices of the fixtures' grid (the
    // prompt's own range), counted by the sweep; told to six digits.
    {"Measure > DICE measure between two ROIs on select slices", "DICE coefficient on slices \\[1,8\\] = ([-+0-9.eE]+)", "marked ROIs' Dice",
     1e-5},
    // The visceral fat's share of the fat, of the masks made automatically (or by hand) on the
    // abdominal CT.
    {"CDrawSet::CtFatSegmentation_MeasureFatRatio", "VAT\\\\\\(SAT\\+VAT\\) ratio : ([-+0-9.eE]+)", "abdominal VAT/(SAT+VAT) ratio", 0.01},
    // The curves' and folders' measures and the measures over all documents, held to what their states were made with.
    // The bolus curve's peak, its time and the trapezoids between its samples and their mean, told to
    // nine digits (a report's tabs reach the judge as spaces).
    {"Dynamic Analysis > Single curve basic measurements", "Maximum[\\t ]+([-+0-9.eE]+)", "bolus curve's peak", 1e-7},
    {"Dynamic Analysis > Single curve basic measurements", "Maximum[\\t ]+[-+0-9.eE]+[\\t ]+at x[\\t ]+([-+0-9.eE]+)",
     "bolus curve's time to peak s", 1e-7},
    {"Dynamic Analysis > Single curve basic measurements", "Area \\(trapezoids\\)[\\t ]+([-+0-9.eE]+)", "bolus curve's area by trapezoids",
     1e-7},
    {"Dynamic Analysis > Single curve basic measurements", "(?:^|[\\n ])Mean[\\t ]+([-+0-9.eE]+)", "bolus curve's mean", 1e-7},
    // The DICOM files of the folder of patients and their pixel data's bytes, counted by the sweep
    // from the files' own elements.
    {"File > DICOM > DICOM folder total Pixel Element size", "Total DICOM file size = ([0-9]+)", "DICOM files' bytes", 0},
    {"File > DICOM > DICOM folder total Pixel Element size", "Total DICOM Pixel Element file size = ([0-9]+)", "DICOM pixel data bytes", 0},
    // The basic measurements of the fixture's curve (100 + 20 k at 10 k s, k = 0 .. 7) by the
    // parametric-map set-up's model, told to seven digits.
    {"Dynamic Analysis > Dynamic Experiment Module : Process Single Curve", "Max value[\\t ]+([-+0-9.eE]+)", "fixture curve's largest", 1e-6},
    {"Dynamic Analysis > Dynamic Experiment Module : Process Single Curve", "Value spread[\\t ]+([-+0-9.eE]+)", "fixture curve's spread", 1e-6},
    {"Dynamic Analysis > Dynamic Experiment Module : Process Single Curve", "Mean value[\\t ]+([-+0-9.eE]+)", "fixture curve's mean", 1e-6},
    {"Dynamic Analysis > Dynamic Experiment Module : Process Single Curve", "Value StdDev[\\t ]+([-+0-9.eE]+)",
     "fixture curve's standard deviation", 1e-6},
    // The first-order features of the radiomics table over the ball ROI, of the series at the time
    // point shown (every voxel within the table's discretisation range, the ROI's own): told to
    // seventeen digits. A report's tabs reach the judge as spaces.
    {"CDrawSet::Radiomics2Dfeatures", "(?:^|[\\n ])ROI_1[\\t ]+([-+0-9.eE]+)", "ball ROI's series mean", 1e-9},
    {"CDrawSet::Radiomics2Dfeatures", "(?:^|[\\n ])ROI_1[\\t ]+[^\\t \\n]+[\\t ]+([-+0-9.eE]+)", "ball ROI's series variance", 1e-9},
    {"CDrawSet::Radiomics2Dfeatures", "(?:^|[\\n ])ROI_1(?:[\\t ]+[^\\t \\n]+){16}[\\t ]+([-+0-9.eE]+)", "ball ROI's series energy", 1e-9},
    // The 3D volume's means in the ball ROI's rings of a voxel peeled from its surface inwards (a
    // voxel's depth its distance from the nearest voxel outside), the first two of the text copied;
    // told to five decimals.
    {"ROI > Concentric layers first order statistics", "Mean[\\t ]+([-+0-9.eE]+)", "ball ROI's surface ring mean of t1", 1e-6},
    {"ROI > Concentric layers first order statistics", "Mean[\\t ]+[-+0-9.eE]+[\\t ]+([-+0-9.eE]+)", "ball ROI's second ring mean of t1",
     1e-6},
    // The average over the documents open, one, of the voxels' joint variation in the two marked
    // ROIs; told to six decimals.
    {"Nonuniformity > Measure {CJV,Spillover} for two ROI layers (All Documents)", "Voxel CJV = ([-+0-9.eE]+)", "marked ROIs' voxel CJV",
     1e-5},
};

// A region a row makes and the truth of the state it is held against: the ROI layer of the name
// (its volume, its voxels times their size), the truth by its name, how far it may lie from it.
struct MADE_VALUE {
  const char* row;
  const char* layer;
  const char* truth;
  double tolerance;
};
const MADE_VALUE kMadeValues[] = {
    // The kidney's earliest enhancing class is its cortex, the later ones its medulla.
    {"CDrawSet::AutoSegmentCortexMedulla3D", "cortex", "kidney cortex mm3", 0.05},
    {"CDrawSet::AutoSegmentCortexMedulla3D", "medulla", "kidney medulla and collecting system mm3", 0.05},
    // The breathing chest's lungs at the time point shown (the left one the greater x, as the
    // segmentation names them); its smoothing (4 mm) takes a part of their boundary's voxels on the
    // 6 mm slices: 13 % short on the state.
    {"Workflows > Lung (MR) > Segment Lungs On Current Timepoint", "left lung", "left lung mm3", 0.15},
    {"Workflows > Lung (MR) > Segment Lungs On Current Timepoint", "right lung", "right lung mm3", 0.15},
    // The bright layer next to the knee's bone.
    {"CDrawSet::DetectCartilage", "cartilage", "knee cartilage mm3", 0.05},
    // The brain's joined ventricle lobes, dark in the FLAIR.
    {"CDrawSet::BrainSegmentLateralVentricle", "lateral ventricle", "lateral ventricles mm3", 0.05},
};

// An addition of layers that holds something the run made: not a copy of a layer the documents held
// before the run (the input again under another name) and not one value in every voxel (a constant
// map, an ROI that fills its grid), but where that is the row's purpose. On a state no user has (one
// voxel, constant volumes, full ROIs) such layers may be the right result: there they count.
bool madeAnew(const CHANGE& c, const RUN_FACTS& run) {
  if (run.kind == RUN_KIND::Edge) return true;
  if (!c.copyOf.empty()) return rowOperationIn(run.rowId, std::begin(kCopiesAreItsResult), std::end(kCopiesAreItsResult));
  return !c.uniform || rowOperationIn(run.rowId, std::begin(kUniformIsItsResult), std::end(kUniformIsItsResult));
}

bool rowIs(int rowId, const char* row) {
  // The main frame's own exit (ID_APP_EXIT) is no row of the command table.
  constexpr int kAppExit = 57665;
  if (rowId == kAppExit) return std::string(row) == "File > Exit";
  const TW_COMMAND_ROW* r = rowId ? TW_FindCommandRow(rowId) : nullptr;
  return r && (TW_RowMenuPath(r) == row || std::string(r->operation) == row);
}

// An output a row makes on a state of known objects or motion (SweepTruths.h) and the truth it is
// held to: the layer (a part of its name; "" any layer the run made on the truth's grid), how far it
// may lie from the truth in the truth's unit, and why that far (the method's own accuracy on the
// state). A run of the row on a state that holds the truth must make the layer, within it.
struct HELD_TO_TRUTH {
  const char* row;     // the menu path, or the operation of every row that makes it
  const char* truth;
  const char* output;  // a part of the layer's name; with a last '$', the end of its name; with a last "@k", its k-th
  double tolerance;
  const char* why;
  // The tolerance is below half of the input's error on the state (a result half-way between the
  // input and the truth fails), but where the method itself reaches no nearer on its state: then
  // its own result there, the limit its tolerance keeps just above (`why` says why it stops there).
  double limit = 0;
  // Where the row's run on the state's real-valued volumes leaves more than its run on the state
  // itself: the tolerance and limit of that run (0: the two above hold it too), held by the same rule.
  double onRealTolerance = 0;
  double onRealLimit = 0;
};
const HELD_TO_TRUTH kHeldToTruths[] = {
    // The kidney's tissues, on the studies of a slab through a kidney of a real one's proportions
    // (SweepVariantsKidney.cpp): each tissue ROI a row makes held by its overlap with the tissue the
    // study was made with.
    // The clustering of the voxels' curves into three classes, each voxel's curve the mean of its
    // 3 x 3 x 3 neighbours in the kidney: the tissues' boundaries mix two curves (the sinus, the
    // smallest, loses most: 0.09 on the study).
    {"Workflows > Kidney DCE > Auto-segment cortex, medulla and collecting system", "kidney cortex 1-Dice", "CORTEX", 0.05,
     "the curves' clustering, each voxel's curve the mean of its neighbours"},
    {"Workflows > Kidney DCE > Auto-segment cortex, medulla and collecting system", "kidney medulla 1-Dice", "MEDULLA", 0.1,
     "the curves' clustering, each voxel's curve the mean of its neighbours"},
    {"Workflows > Kidney DCE > Auto-segment cortex, medulla and collecting system", "kidney collecting system 1-Dice",
     "COLLECTING SYSTEM", 0.15, "the curves' clustering, each voxel's curve the mean of its neighbours (the sinus is the smallest)"},
    // The same clustering again on the cortex alone (sixteen classes of the normalised curves, the
    // earliest kept as the cortex).
    {"Workflows > Kidney DCE > Adjust segmentation", "kidney cortex 1-Dice", "CORTEX", 0.05,
     "the curves' clustering of the cortex ROI, its earliest classes kept"},
    // The same clustering, the collecting system's class discarded (the medulla alone kept).
    {"CDrawSet::SegmentCortexMedulla3D", "kidney cortex 1-Dice", "CORTEX", 0.05, "the curves' clustering of the Kidney DCE split"},
    {"CDrawSet::SegmentCortexMedulla3D", "kidney medulla 1-Dice", "MEDULLA", 0.1, "the curves' clustering of the Kidney DCE split"},
    {"PALVEN_CurveModule_PerfSegmentCtxMdl", "kidney cortex 1-Dice", "CORTEX", 0.05, "the curves' clustering of the Kidney DCE split"},
    {"PALVEN_CurveModule_PerfSegmentCtxMdl", "kidney medulla 1-Dice", "MEDULLA", 0.1, "the curves' clustering of the Kidney DCE split"},
    // The clustering of the voxels' own curves, the two later classes the medulla.
    {"CDrawSet::AutoSegmentCortexMedulla3D", "kidney cortex 1-Dice", "cortex", 0.05, "the clustering of the voxels' own curves"},
    {"CDrawSet::AutoSegmentCortexMedulla3D", "kidney medulla and collecting system 1-Dice", "medulla", 0.05,
     "the clustering of the voxels' own curves"},
    // The two phases' ratio split at its Otsu threshold, the medulla the rest of the kidney (with the
    // collecting system), each opened by a voxel.
    {"PALVEN_Anatomy_CtxMdlSeg", "kidney cortex 1-Dice", "Cortex", 0.05, "the phases' ratio at its Otsu threshold, opened by a voxel"},
    {"PALVEN_Anatomy_CtxMdlSeg", "kidney medulla and collecting system 1-Dice", "Medulla", 0.05,
     "the phases' ratio at its Otsu threshold, opened by a voxel"},
    {"Workflows > PALVEN2D > Split Cortex and Medulla by Threshold", "kidney cortex 1-Dice", "Cortex", 0.05,
     "the phases' ratio, smoothed, split at its Otsu threshold"},
    {"Workflows > PALVEN2D > Split Cortex and Medulla by Threshold", "kidney medulla and collecting system 1-Dice", "Medulla", 0.05,
     "the phases' ratio, smoothed, split at its Otsu threshold"},
    // The kidney ROI brought onto the arterial phase (the phases of the study lie on one another).
    {"Workflows > PALVEN2D > Register Whole Kindey ROI to Arterial timepoint", "kidney 1-Dice", "kidney", 0.05,
     "a registration of the kidney ROI to the arterial phase, resliced"},
    // The collecting system split off the kidney at the equilibrium time point (its contrast excreted).
    {"Workflows > PALVEN2D > Remove Collecting System", "kidney cortex and medulla 1-Dice", "Ctx+Mdl", 0.05,
     "the equilibrium's signal, smoothed, split at its Otsu threshold"},
    // The arterial phase's kidney: its bound found by the projections, the rim joined within 1.5 mm,
    // the tissues told apart by their local mean (1.5 mm) against the kidney's mean: the local mean
    // blurs the sinus (dark on the arterial phase, a few voxels across) into the medulla about it
    // (0.31 on the study).
    {"CDrawSet::SegmentKidneyFAP", "kidney 1-Dice", "whole kidney", 0.05, "the enhancing parenchyma and its rim"},
    {"CDrawSet::SegmentKidneyFAP", "kidney cortex 1-Dice", "cortex", 0.05, "the local mean at or above 95 % of the kidney's"},
    {"CDrawSet::SegmentKidneyFAP", "kidney medulla 1-Dice", "medulla", 0.1, "the rest of the kidney but the collecting system, by the local mean"},
    {"CDrawSet::SegmentKidneyFAP", "kidney collecting system 1-Dice", "collecting system", 0.35,
     "the local mean below 30 % of the kidney's, on a sinus a few voxels across (0.31 off)"},
    // The T1 study's kidney segmented at the time point the view shows (its last), within the
    // blanket of the kidney grown by a fifth or within the constraint so grown.
    {"Workflows > PALVEN3D > T1: Segment whole kidney with BLANKET", "kidney at the time point shown 1-Dice", "Kidney_RK_ROI", 0.4,
     "EdgeWave Live grown from the seed within the blanket, at the time point shown (0.33 off the whole kidney)"},
    {"Workflows > PALVEN3D > T1: Segment whole kidney with CONSTRAINTS", "kidney at the time point shown 1-Dice", "Kidney_RK_ROI", 0.4,
     "EdgeWave Live grown from the seed within the constraint, at the time point shown (0.33 off the whole kidney)"},
    // The registrations of a second document of the head, turned a few degrees and shifted a few
    // voxels (or moved in the plane, or warped): the registered layer on the fixed grid brought back
    // nearer than half way.
    // On the head turned 4 and 7 degrees and shifted 2.4, -1.3 and 1 voxels (3.5 mm as given), off
    // every coarse grid of translations: a search that stopped at its coarse stage lies a fraction
    // of its step off, one of translations alone 0.6 mm and more (the turn left). The searches of the
    // least effort of their fine stage, subsampled by five (Postmortem, Monkey, the mouse head) and
    // the mutual information of T2 onto T1, run on the head moved by whole voxels and turned 3 and
    // 4 degrees (3 mm as given), whose coarse grid they reach.
    {"Register > Cross Correlation  with AutoFocus", "head moved rigidly mm", "_registered", 0.3,
     "a coarse search of translations, then a rigid fine stage (0.14 mm left)"},
    {"Register > Signal Difference with AutoFocus", "head moved rigidly mm", "_registered", 0.3,
     "a coarse search of translations, then a rigid fine stage (0.14 mm left)"},
    {"Register > Mutual Info with AutoFocus", "head moved rigidly mm", "_registered", 0.3, "a rigid search by mutual information (0.10 mm left)"},
    {"Register > Slice-by-slice with Autofocus", "head moved in the plane mm", "_reg", 1.0, "a search in each slice's plane"},
    // The deformable registration is held on the rigid displacement (0.11 mm left); of the smooth
    // warp of up to 5 mm it takes away half on the small head, whose few keypoints hold the field
    // only near them.
    {"Register > FLEXR 3D  : Large Deformation 3D Registration", "head moved rigidly mm", "moving", 0.3, "a deformable registration (0.11 mm left)"},
    {"Register > Landmark registration", "head moved rigidly mm", "_reg", 0.55,
     "an affine fit to four landmarks moved with the head, their boxes a voxel on whole voxels (0.39 mm left)"},
    {"Register > Landmark registration + Voxel similarity", "head moved rigidly mm", "_reg", 0.3,
     "the landmarks' fit, then a rigid search (0.19 mm left)"},
    {"Register > Using Orientation\\Position tags", "head placed by its tags mm", "_reg", 0.5, "the patient geometry exactly, resampled (0.28 mm left)"},
    {"Workflows > Monkey > Register Monkey brain", "head moved rigidly mm", "_registered", 1.2,
     "a coarse search subsampled by five over turns of 6 degrees' steps and a fine stage of the least effort (0.98 mm left)"},
    {"Workflows > Rodent > Register Mouse head to MRI Brain Atlas", "head moved rigidly mm", "_registered", 0.3,
     "a rigid search by normalised mutual information subsampled by five"},
    {"Workflows > Brain MR > Register Single Modality", "head moved rigidly mm", "_registered", 0.3, "a rigid search (0.12 mm left)"},
    {"Workflows > Brain MR > Register Postmortem volume", "head moved rigidly mm", "_registered", 0.3,
     "an affine search subsampled by five (0.09 mm left)"},
    {"Workflows > Brain MR > Register Multi Modality", "head moved rigidly mm", "_registered", 0.3,
     "a rigid search by the gradient fields of T1 and T2 (0.13 mm left)"},
    // The kidney slice registrations, on the head of 12 x 12 x 6 voxels (their searches are costly on
    // a larger one).
    {"Workflows > PALVEN2D > Register Slice A", "small head moved rigidly mm", "_registered", 1.0, "a rigid search (0.1 mm left)"},
    {"Workflows > PALVEN2D > Register Slice B", "small head moved rigidly mm", "_registered", 1.0, "a rigid search (0.1 mm left)"},
    // The deformable registrations of an image and its labels, which bring the target's image and
    // region onto the labelled document's grid.
    {"Workflows > GRASP Net Segmentation > Register non-oriented VIBE labels to GRASP", "head moved rigidly mm", "target_t1", 1.0,
     "a deformable registration"},
    {"Workflows > GRASP Net Segmentation > Register non-oriented VIBE labels to GRASP", "target region 1-Dice", "target ROI", 0.1,
     "a deformable registration, the region resliced"},
    {"Workflows > Knee T1rho modelling > Femur\\\\Tibia atlas registration", "head moved rigidly mm", "target_t1", 1.0, "a deformable registration"},
    {"Workflows > Knee T1rho modelling > Femur\\\\Tibia atlas registration", "target region 1-Dice", "target ROI", 0.1,
     "a deformable registration, the region resliced"},
    // The transform files: the head turned and shifted (or warped by a smooth field of up to 5 mm)
    // and the file that brings it back, the document made of it held to show the head at rest.
    {"Transform > Affine Transform using VTF file ", "head moved back by its transform file mm", "moved_head", 0.5,
     "the file's rigid transform exactly, sampled trilinearly"},
    {"Transform > Flow Field Transform using FFF file", "head warped back by its flow field mm", "moved_head", 0.5,
     "the file's field exactly, sampled trilinearly"},
    // The rodent recipes: the PET brought into CT space by its tags, the atlas's region by the
    // landmarks; the CT and that region into PET space.
    {"Workflows > Rodent > Register PET-CT-Atlas using landmarks to CT space", "PET placed by its tags mm", "pet", 1.0,
     "the patient geometry exactly"},
    {"Workflows > Rodent > Register PET-CT-Atlas using landmarks to CT space", "atlas region 1-Dice", "atlas", 0.1,
     "an affine fit to four landmarks moved with the atlas, the region resliced"},
    {"Workflows > Rodent > Register PET-CT-Atlas using landmarks to PET space", "CT on the PET's grid mm", "ct", 1.0,
     "the patient geometry exactly"},
    {"Workflows > Rodent > Register PET-CT-Atlas using landmarks to PET space", "atlas region on the PET's grid 1-Dice", "atlas", 0.1,
     "the landmarks' fit, then the patient geometry"},
    // The ROI of the first time point carried through a series of a ball moving by whole voxels:
    // held at every time point by its overlap with the ball there.
    {"Register > FLEXR MCSEG : ROI segmenation", "moving ball 1-Dice", "_MCSEG", 0.05,
     "the ROI carried nearest-neighbour by a deformable registration per time point, the motion whole voxels (0 off; a "
     "voxel off lies 0.12 off, the ROI left unmoved 0.4)"},
    // The motion corrections of a series of the head moving by up to 2 mm and 3 degrees between
    // time points: the motion left between the corrected time points below half of it, or, where the
    // method leaves more on the small head, just above what it leaves (its limit).
    {"Register > AutoFocus Motion Correction (4D)", "head series moving mm", "_moco", 1.0,
     "a rigid search per time point (0.50 mm left)"},
    {"Register > FLEXR MC : Large Deformation 4D Motion Correction", "head series moving far mm", "_MC", 1.0, "a deformable registration per time point"},
    {"Workflows > Rodent > Register 4D using URAL", "head series moving mm", "_moco", 1.3,
     "a rigid search per time point at half the resolution (1.01 mm left)"},
    // The rigid searches by mutual information settle on the small head at whole millimetres and turn it
    // not at all (the series turns 2 to 3 degrees a time point): they take away a third of the
    // 2.65 mm of motion.
    {"Workflows > Renal Multilice > Register 4D with MI", "head series moving mm", "_moco", 1.8,
     "a rigid search per time point by mutual information, which settles at whole millimetres and no turn on the small head (1.66 mm left of the 2.65 given)", 1.66},
    {"Workflows > Rodent > Register 4D using MI", "head series moving mm", "_moco", 1.8,
     "a rigid search per time point by mutual information at half the resolution, which settles at whole millimetres and no turn on the small head (1.66 mm left of the 2.65 given)", 1.66},
    // Held to no truth: the renal correction by texture gradients brings nine of the ten blocks of
    // every time point within a voxel, but on integer voxels one block about the head's centre in its
    // third time point matches the head at rest nowhere, which counts as the search's reach (3.4 mm;
    // 1.0 on real voxels).
    {"Workflows > Knee T1rho modelling > FLEXR3D Motion Correction (Large Elastic Deformation)", "head series moving far mm", "_MC", 1.0,
     "a deformable registration per time point"},
    {"Workflows > Neck Registration > Neck Motion Correction (FLEXR-MC)", "head series moving far mm", "_MC", 1.0,
     "a deformable registration per time point"},
    // The breast correction leaves 0.2 of the 4.9 mm of that series' motion on integer and real voxels
    // alike (the fill it writes beyond each time point's grid, read as the head's, seemed to bend the
    // head outwards by 1 to 3 voxels: 2.5 mm, 3.1 on real voxels).
    {"Workflows > Breast BPE map analysis > Motion Correction", "head series moving far mm", "_MC", 1.0,
     "a deformable registration per time point (0.2 mm left)"},
    // Searches at half the resolution or coarser, which leave a voxel and more of the motion on the
    // small head (2.65 mm as given).
    {"Workflows > Neck Mutlumodality Project > DWI Motion Correction", "head series moving mm", "_moco", 1.8,
     "a rigid search per time point at half the resolution (1.64 mm left of the 2.65 given)", 1.64},
    {"Workflows > PALVEN3D > Register Kidney (3D+time)", "head series moving mm", "_moco", 1.3,
     "a rigid search per time point at half the resolution, turning at most 2 degrees about the axes of the plane where the series turns 3 (1.16 mm left)"},
    // The kidney's comparison corrections by mutual information, as the renal one.
    {"Workflows > PALVEN3D > Register Kidney (Comparison only) > Register Kidney with Mutual Info (Ensemble)", "head series moving mm", "_moco", 1.8,
     "a rigid search per time point by mutual information at half the resolution, turning at most 2 degrees about the axes of the plane (1.58 mm left of the 2.65 given)", 1.58},
    {"Workflows > PALVEN3D > Register Kidney (Comparison only) > Register Kidney with Mutual Info (Radial)", "head series moving mm", "_moco", 1.8,
     "a rigid search per time point by mutual information at half the resolution, turning at most 2 degrees about the axes of the plane (1.65 mm left of the 2.65 given)", 1.65},
    {"Workflows > IVIM - Kidney > Register", "head series moving in the plane mm", "_moco", 1.2,
     "a rigid search per time point in each slice's plane, its worst slice 1.03 mm off of the 2.35 given", 1.03},
    {"Workflows > PALVEN3D > Register Kidney (2D+time) ", "head series moving in the plane mm", "_moco", 1.4,
     "a search in each slice's plane, its worst slice 1.24 mm off of the 2.35 given", 1.24},
    {"Workflows > Renal Multilice > Motion correction in-slice (MI)", "head series moving in the plane mm", "_moco", 1.4,
     "a search by mutual information in each slice's plane, its worst slice 1.23 mm off of the 2.35 given", 1.23},
    {"Workflows > Renal Multilice > Motion correction in-slice (URAL)", "head series moving in the plane mm", "_moco", 1.35,
     "a search by texture gradients in each slice's plane, its worst slice 1.19 mm off of the 2.35 given", 1.19},
    {"Workflows > Brain FDG-DCE > MR motion correction (requires brain mask)", "head series moving mm", "_moco", 1.0,
     "a rigid search per time point within the mask"},
    {"Workflows > Brain FDG-DCE > PET - motion correction using BrainMask", "head series moving mm", "", 1.0,
     "a rigid search per time point within the mask"},
    // Closed forms of the input's voxels (SweepVariantsClosedForms.cpp), to a thousandth: the truth's floats' rounding.
    {"Volume > Voxel Value Conversion > Invert", "active layer inverted max |difference|", "", 1e-3,
     "lo + hi - v over every time point's defined voxels"},
    {"Volume > Voxel Value Conversion > Logarithm Conversion", "logarithm max |difference|", "", 1e-3,
     "the natural logarithm, void where no value above 0"},
    {"Volume > Voxel Value Conversion > Scale to Interval", "scaled to 0 .. 1000 max |difference|", "", 1e-3,
     "linear from the range over all time points onto the interval, clamped, integers halves up"},
    {"Volume > Voxel Value Conversion > Linear conversion over ROI", "linear conversion over the ROI max |difference|", "", 1e-3,
     "the coefficient and bias typed inside the ROI, clamped to the limits typed"},
    {"Volume > Voxel Value Conversion > Replace Signal Value over ROI", "194 replaced by 500 over the ROI max |difference|", "", 1e-3,
     "the value typed replaced inside the ROI"},
    {"Volume > Voxel Value Conversion > Change VOID to Specified Signal", "void made 0 max |difference|", "", 1e-3,
     "every void voxel the value given"},
    {"Volume > Voxel Value Conversion > Change Specified Signal to VOID", "signal 0 made void max |difference|", "", 1e-3,
     "every voxel of the value given void"},
    {"Volume > Volume Type Conversion > Integer to Real", "integers as reals max |difference|", "_real", 1e-3, "each voxel its value"},
    {"Volume > Volume Type Conversion > ROI to Integer", "ROI as integers max |difference|", "_integer", 1e-3,
     "1 inside the ROI, 0 outside"},
    {"Volume > Insert Uniform Layer", "uniform 100 max |difference|", "", 1e-3, "the value typed in every voxel of the base grid"},
    {"Volume > Copy voxels from current timepoint to target timepoint", "time point shown copied max |difference|", "", 1e-3,
     "the time point shown copied onto the target offered"},
    {"Transform > Mirror voxels along axis > Mirror X", "series mirrored along x max |difference|", "series", 1e-3,
     "x reversed, and the slices where their positions then run against the normal"},
    {"Transform > Mirror voxels along axis > Mirror Y", "series mirrored along y max |difference|", "series", 1e-3,
     "y reversed, and the slices where their positions then run against the normal"},
    {"Transform > Mirror voxels along axis > Mirror Z", "series mirrored along z max |difference|", "series", 1e-3, "the slices reversed"},
    {"Volume > Crop > Crop current timepoint", "series time point shown max |difference|", "series", 1e-3, "the time point shown"},
    {"Volume > Crop > Extract specified dynamic points", "series time points 2 and 4 max |difference|", "series", 1e-3,
     "the time points typed"},
    {"Volume > Crop > Remove specified dynamic points", "series without time points 1 and 3 max |difference|", "series", 1e-3,
     "the time points not typed"},
    {"Volume > Split 4D Volume into Layers", "series split, second time point max |difference|", "_t1", 1e-3, "a layer per time point"},
    {"Volume > Split 4D Volume into Layers", "series split, last time point max |difference|", "_t4", 1e-3, "a layer per time point"},
    {"Volume > Crop > Crop current slice", "series slice shown max |difference|", "series", 1e-3, "the slice shown at every time point"},
    {"ROI > Convert 3D to 4D", "ROI at the time point shown max |difference|", "ROI_1", 1e-3,
     "the ROI at the time point shown, empty elsewhere"},
    {"Dynamic Analysis > Dynamic Averaging", "series' mean over time max |difference|", "signal average", 1e-3,
     "each voxel's mean of its defined values"},
    {"Dynamic Analysis > Dynamic Max", "series' largest over time max |difference|", "signal max", 1e-3,
     "each voxel's largest defined value"},
    {"Dynamic Analysis > Dynamic Integral", "series' integral over time max |difference|", "signal integral", 1e-2,
     "trapezoids between the time points' times, in chronological order (values to 20000: floats to a hundredth)"},
    {"Dynamic Analysis > Calculate Subtraction Volume (V[t]-V[1])", "series less its first time point max |difference|",
     "subtraction volume", 1e-3, "each time point less the first"},
    {"Volume > Time To Depth", "series' time points as depth max |difference|", "TtoD", 1e-3,
     "the time points' slices one period after the other"},
    {"Dynamic Analysis > Basic 4D Gradient", "series' 4D gradient max |difference|", "4D gradient", 1e-3,
     "central differences in voxel steps and in seconds, 0 outside the ROI"},
    {"Dynamic Analysis > Image Gradient Average over Time", "series' mean over time less its least max |difference|", "", 1e-3,
     "each voxel's mean over time less the smallest mean"},
    {"ROI > Crop Volume By ROI", "series cropped to the ROI's box max |difference|", "series", 1e-3,
     "the box of the ROI's voxels, every time point"},
    {"Dynamic Analysis > Aggregate", "b-values' mean max |difference|", "_Aggregate", 1e-3, "each b-value's acquisitions' mean"},
    {"Dynamic Analysis > Aggregate by Median selection", "b-values' median max |difference|", "_AggregateMedian_", 1e-3,
     "each b-value's acquisitions' median"},
    {"Dynamic Analysis > Aggregation Residual", "b-values' residual max |difference|", "_AggregateResidual_", 1e-3,
     "the root mean square of each b-value's acquisitions' deviations from their mean"},
    {"Dynamic Analysis > Aggregation Relative Residual", "b-values' relative residual max |difference|", "_AggregateRelativeResidual_",
     1e-5, "the residual over the mean's magnitude (values below 1: floats to 1e-7)"},
    // Uptakes of about 0.1 to 0.3: a thousandth would let a dose or a decay a per cent off through.
    {"Dynamic Analysis > SUV map calculation ", "standardised uptake max |difference|", "_SUV", 1e-6,
     "activity times weight over the dose decayed to the series' start (values below 1: floats to 1e-7)"},
    {"Dynamic Analysis > Convert 3D layers to 4D volume", "3D volumes stacked by time max |difference|", "", 1e-3,
     "the 3D volumes as time points in their acquisition order"},
    {"Dynamic Analysis > Extrapolate Multi-echo volume into TE=0", "multi-echo series at echo time 0 max |difference|", "_TE0", 1e-3,
     "the echoes' log-linear fit's intercept, exact on a mono-exponential decay"},
    {"Dynamic Analysis > Extrapolate Multi-echo volume into TE=0", "multi-echo series' T2 max |difference|", "_T2", 1e-6,
     "the echoes' log-linear fit's slope's negative inverse (0.05 and 0.1 s: floats to 1e-8)"},
    // Concentrations of 0 to about 0.5 mM: a thousandth would let a gain a per cent off through.
    {"Dynamic Analysis > Convert Volume to concentration (over optional ROI) > using T1-map",
     "concentration by the linear spoiled gradient echo max |difference|", "Spoiled gradient echo (linear)", 1e-5,
     "the first-order spoiled-gradient-echo relation with each voxel's T1 from the map (floats to 1e-7)"},
    // Values about 1: a thousandth would let a mean a tenth of a per cent off through.
    {"ROI > Normalize By ROI", "series over its ROI mean max |difference|", "normalized", 1e-5,
     "each voxel over the ROI's mean at the time point shown (floats to 1e-7)"},
    {"ROI > Average ROI layers", "marked ROIs' mean max |difference|", "rois average", 1e-3,
     "the share of the marked ROIs holding each voxel"},
    {"Volume > Crop > Crop with 4D Vector ROI - Active Layer only", "active layer cropped to the vector ROI max |difference|", "", 1e-3,
     "the vector ROI's box in voxels over its time range"},
    {"Volume > Crop > Crop with 4D Vector ROI - All Layers", "base layer cropped to the vector ROI max |difference|", "", 1e-3,
     "the vector ROI's box in voxels over its time range"},
    {"Volume > Convert 2D Mosaic to Volume", "mosaic's tiles as slices max |difference|", "_from_mosaic", 1e-3,
     "the tiles row by row from the top left as the slices"},
    {"Volume > Depth To Time", "depth as time points max |difference|", "_DtoT", 1e-3,
     "the slices of each period of repeating positions a time point"},
    // The workflows' registrations of another document or modality of the head, turned and shifted (3 mm as given).
    {"Workflows > Neck Mutlumodality Project > CT to GRASP Inital Alignment", "CT moved rigidly mm", "ct_registered", 1.2,
     "a rigid registration of the body ROIs, whose outlines alone hold the turn (0.99 mm left)"},
    {"Workflows > Neck Mutlumodality Project > CT to GRASP FLEXR Registration", "CT moved rigidly mm", "ct", 1.2,
     "a deformable registration of CT onto MR from the initial alignment's 0.99 mm: 0.78 left on the 16-bit CT, whose air its unsigned voxels hold at 0, 2.39 on the real-valued CT, whose air lies at -1000 HU (its limit there)",
     0, 2.5, 2.39},
    {"Workflows > Neck Mutlumodality Project > DWI to GRASP registration", "DWI moved rigidly mm", "dwi", 1.0, "a deformable registration"},
    {"Workflows > Neck Mutlumodality Project > PET layer to MR Layer Final Registration (FLEXR)", "PET moved rigidly mm", "PET final", 1.0,
     "a deformable registration within the MR ROI"},
    {"Workflows > Breast lesion (VIBE+EPI+PET) > Register PET to T1-3D for selected lesion", "PET moved rigidly mm", "_registered", 1.0,
     "the DICOM geometry, then a rigid search within the lesion's ROI (0.24 mm left)"},
    {"Workflows > Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (whole lesion)", "EPI moved rigidly mm",
     "_registered", 1.0, "the DICOM geometry, then a rigid search within the lesion's ROI (0.11 mm left)"},
    {"Workflows > Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (individual slices)",
     "EPI moved in the plane mm", "_reg_over_lesion", 1.0, "the DICOM geometry, then a search in each slice's plane within the lesion's ROI (0.15 mm left)"},
    {"Workflows > Hip Atlas Registration > Initial alignment of Image to Template Coordinates", "patient moved rigidly mm", "patient_registered",
     1.0, "a rigid search (0.65 mm left)"},
    {"Workflows > Hip Atlas Registration > Aligned Image Deformable Registration to Template", "template on the patient's grid mm", "template",
     1.0, "a deformable registration, the atlas's layers resliced by its field (0.22 mm left)"},
    {"Workflows > Hip Atlas Registration > Aligned Image Deformable Registration to Template", "hip atlas on the patient's grid 1-Dice",
     "hip atlas", 0.05, "the region resliced by the registration's field (0.003 off)"},
    {"Workflows > Hip Atlas Registration > Combined Initial Alignment and Deformable Registration to Template",
     "template on the patient's grid mm", "template", 1.0, "a rigid alignment, then a deformable registration from it (0.14 mm left)"},
    {"Workflows > Hip Atlas Registration > Combined Initial Alignment and Deformable Registration to Template",
     "hip atlas on the patient's grid 1-Dice", "hip atlas", 0.05, "the region resliced by the registration's field (0.003 off)"},
    // The second pass's patient lies a voxel off in x and y, turned 2 degrees (1.4 mm as given).
    {"Workflows > Hip Atlas Registration > 2nd Pass Deformable Registration to Template", "template on the patient's grid mm", "template", 0.5,
     "a deformable registration on a finer keypoint grid (0.1 mm left)"},
    {"Workflows > Hip Atlas Registration > 2nd Pass Deformable Registration to Template", "hip atlas on the patient's grid 1-Dice",
     "hip atlas", 0.05, "the region resliced by the registration's field (0.004 off)"},
    {"Workflows > Liver-Dual compartment\\Dual Input modelling > Register Liver 4D", "head series moving mm", "_moco", 1.2,
     "a rigid search per time point within the mask (0.83 mm left; 1.1 with its window's own values)"},
    {"Workflows > PALVEN2D > Register Perfusion", "small head series moving in the plane mm", "_moco", 1.6,
     "a search per time point in each slice's plane of the small head, its worst slice 1.48 mm off of the 2.41 given on the 16-bit series (its limit), 1.96 on its real-valued twin (its limit there)", 1.48, 2.1, 1.96},
    {"Workflows > PALVEN2D > Register Perfusion (no menu)", "small head series moving in the plane mm", "_moco", 1.6,
     "a search per time point in each slice's plane of the small head, its worst slice 1.48 mm off of the 2.41 given on the 16-bit series (its limit), 1.96 on its real-valued twin (its limit there)", 1.48, 2.1, 1.96},
    {"Workflows > PALVEN2D > Register Proton Density", "small head series moving in the plane mm", "_moco", 1.6,
     "a search per time point in each slice's plane of the small head, its worst slice 1.48 mm off of the 2.41 given on the 16-bit series (its limit), 1.96 on its real-valued twin (its limit there)", 1.48, 2.1, 1.96},
    {"Workflows > MRI Brain Atlas > 2SW Stage 2: Template Final Registration and Atlas Overlay (FLEXR-3D)", "template on the subject's grid mm",
     "mni_icbm152", 1.0, "a deformable registration, the atlas's layers resliced by its field (0.15 mm left)"},
    {"Workflows > MRI Brain Atlas > 2SW Stage 2: Template Final Registration and Atlas Overlay (FLEXR-3D)",
     "whole brain on the subject's grid 1-Dice", "Whole Brain", 0.05, "the region resliced by the registration's field (0.013 off)"},
    {"Workflows > MRI Brain Atlas > 3SW Stage 2: Atlas Template Registration and Skull Stripping (FLEXR-3D)", "template on the subject's grid mm", "mni_icbm152", 1.4,
     "a deformable registration on a keypoint grid of 5 mm (the 2SW's 2 mm), a few points on the small head (1.23 mm left)"},
    {"Workflows > Lung (CT) > FLEXR3D : Large Deformation Registration", "head warped mm", "moving_t1", 2.0,
     "a deformable registration of a smooth warp of up to 5 mm (6.3 mm as given), whose few keypoints on the small head hold the field only near them (1.6 mm left)"},
    // The view, window, document, order, lock, selection and removal rows, each held to the facts of
    // the views, windows and drawing objects its definition leaves, from those before it
    // (SweepViewFacts.h): no fact may differ.
    {"View > Zoom In", "zoom facts wrong", "view facts", 0, "the scale times 1.05 about the client area's centre"},
    {"View > Zoom Out", "zoom facts wrong", "view facts", 0, "the scale over 1.05 about the client area's centre"},
    {"View > Zoom 1x1", "zoom facts wrong", "view facts", 0, "scale 1, the left and top corner kept"},
    {"View > Zoom All and fit to View", "zoom facts wrong", "view facts", 0, "the union of the objects' displayed bounds fit to the client area"},
    {"View > Display\\Hide Grid", "display switch facts wrong", "view facts", 0, "the grid switch flipped, its step as asked"},
    {"View > Display\\Hide Raster", "display switch facts wrong", "view facts", 0, "the raster switch flipped"},
    {"View > Display\\Hide Vector", "display switch facts wrong", "view facts", 0, "the vector switch flipped"},
    {"View > Show Object contours only", "display switch facts wrong", "view facts", 0, "the contours-only switch flipped"},
    {"View > Enumerate polylines", "display switch facts wrong", "view facts", 0, "the enumeration switch flipped"},
    {"View > Display\\Hide Curve Length", "display switch facts wrong", "view facts", 0, "the curve-length switch flipped"},
    {"View > Show Main Toolbar", "window facts wrong", "view facts", 0, "the main toolbar hidden or shown, the windows tiled by the frame's aspect"},
    {"View > Tile", "window facts wrong", "view facts", 0, "the windows tiled by the frame's aspect"},
    {"View > Display All Volumes and their projections", "window facts wrong", "view facts", 0, "the windows tiled by the frame's aspect"},
    {"View > New View", "view facts wrong", "view facts", 0, "one more view of the document, showing this one's plane, slice and time point"},
    {"View > Close All Views But This", "view facts wrong", "view facts", 0, "the document's other views closed, this one as it was"},
    {"View > Close Document", "document facts wrong", "view facts", 0, "the view's document closed, every other as it was"},
    {"View > Close All Documents", "document facts wrong", "view facts", 0, "every document closed"},
    {"View > Close All Documents But This", "document facts wrong", "view facts", 0, "every other document closed, the view's as it was"},
    {"View > Reset Projection for this View", "view facts wrong", "view facts", 0, "no rotation, the base volume's middle slice"},
    {"View > Next Vector ROI (F11)", "view facts wrong", "view facts", 0, "the next vector ROI of the set selected alone, the view on its middle slice"},
    {"Edit > Pop To Top", "order facts wrong", "view facts", 0, "the first selected object drawn last"},
    {"Edit > Push To Bottom", "order facts wrong", "view facts", 0, "the first selected object drawn first"},
    {"Edit > Pop Up", "order facts wrong", "view facts", 0, "the first selected object a place on in the drawing order"},
    {"Edit > Push Down", "order facts wrong", "view facts", 0, "the first selected object a place back in the drawing order"},
    {"Edit > Lock", "lock facts wrong", "view facts", 0, "each selected object's lock state stepped (a volume set's locked)"},
    {"Edit > Pin", "lock facts wrong", "view facts", 0, "each selected object pinned"},
    {"Edit > Select All", "selection facts wrong", "view facts", 0, "every object of the document selected in its order"},
    {"Edit > Selection Tool", "selection facts wrong", "view facts", 0, "the selection tool, whose click beside the objects takes the selection away"},
    {"Edit > Erase", "removal facts wrong", "view facts", 0, "the selected objects but volume sets taken out, the selection tool"},
    {"Vector > Delete All Splines", "removal facts wrong", "view facts", 0, "every spline taken out, the selection emptied"},
    {"Vector > Delete All Vector ROIs", "removal facts wrong", "view facts", 0, "every vector ROI of the active set taken out"},
    {"Volume > Advance to > Timepoint of Maximum Signal over ROI", "time point facts wrong", "view facts", 0,
     "the time point of the largest sum of the signal over the ROI"},
    {"Volume > Advance to > Timepoint of Maximum Info over ROI", "time point facts wrong", "view facts", 0,
     "the time point of the largest sum of the signal over the ROI"},
    {"Volume > Advance to > Timepoint of Vector ROI peak", "time point facts wrong", "view facts", 0,
     "the time point of the largest mean of the signal in the selected seed's box"},
    {"View > Zoom By Window", "zoom facts wrong", "view facts", 0, "the rectangle dragged, of the client's aspect, zoomed to"},
    {"View > horizontal drag to the right >> increase W; drag down >> increase L, ESC>> exit", "window facts wrong", "view facts", 0,
     "each move's larger part changing the width or the level by half a percent a pixel"},
    {"View > Display orthogonal projections", "view facts wrong", "view facts", 0,
     "the two conventional planes the native one leaves opened in views of their own, the windows tiled"},
    {"ROI > Zoom whole extent", "zoom facts wrong", "view facts", 0, "the ROI's voxel box zoomed to, the view on its middle slice"},
    {"Toolbar, accelerator and main-frame menu entries > Voxel Paintbrush settings", "setting facts wrong", "view facts", 0,
     "the paint signal and radius typed stored in the brush record"},
    {"Trace > MagTrace settings", "setting facts wrong", "view facts", 0, "the snap radius and tension typed stored in the MagTrace record"},
    {"Trace > Application specific settings > Femur MR (0.24x0.24mm)", "setting facts wrong", "view facts", 0,
     "the femur preset in the MagTrace record"},
    {"Trace > Application specific settings > Hippocampus (1x1mm)", "setting facts wrong", "view facts", 0,
     "the hippocampus preset in the MagTrace record"},
    {"Workflows > Brain MR > Brain segmentation profile", "setting facts wrong", "view facts", 0,
     "the signal interval typed stored in the brain's EdgeWave record"},
    {"Workflows > PALVEN2D > Profile", "setting facts wrong", "view facts", 0, "the profile's dialog switch typed stored"},
    // The layer a brush stroke painted given back as it was before the stroke's last step (each
    // step a brush call with its own undo record), voxel for voxel, and as the stroke left it.
    {"Edit > Undo", "layer before the last brush step max |difference|", "", 0, "the layer as it was before the last brush step"},
    {"Edit > Redo", "layer after the brush stroke max |difference|", "", 0, "the layer as the stroke left it"},
    // The filters held to the clean images, lines, outlines and closed forms their states were made from.
    // The denoisers on the head with Gaussian noise of sigma 10 (about 10 rms over the head as given)
    // and the non-uniformity corrections of the head under a smooth field of up to some 40 % with
    // noise of sigma 5 (42 rms as given, up to an overall gain), held to the clean image; a copy lies
    // at the input's own, a constant or a blur to nothing as far as the head's own structure.
    {"Volume > Non-Local Means Denoising (NLM)", "noisy head's clean image rms", "", 8.2,
     "non-local means with the noise's sigma typed and the dialog's own coefficient, h half the sigma of 10: 7.92 rms left of 9.81 (h as the sigma leaves 7.91: no h of it takes away half the noise on the small head's texture)", 7.92},
    {"Volume > Temporal Shape Means Denoising  (TSM)", "noisy head series' clean image rms", "TSM denoising", 5.3,
     "the curves' weighted means with the noise's sigma typed: 5.00 rms left of 9.98 (a coefficient of 1.5 leaves 5.68)", 5.0},
    {"Volume > Space Temporal Shape Means Denoising (STSM)", "noisy head series' clean image rms", "STSM denoising", 5.3,
     "the curves' weighted means with their spatial neighbours, the noise's sigma typed: 5.00 rms left of 9.98", 5.0},
    {"System > Test > Model based TSM denosing", "noisy head series' clean image rms", "MTSM denoising", 5.7,
     "the series' curves averaged by the weights of the model's (the clean curves), the noise's sigma typed: 5.37 rms left of 9.98", 5.37},
    {"System > Test > Complex TSM denoising", "noisy head series' clean image rms", "Complex TSM denoising", 6.4,
     "the magnitude of the complex curves' weighted means, the noise's sigma typed: 6.07 rms left of 10.0", 6.07},
    {"Nonuniformity > N3 (Ardvale implementation)", "biased head's clean image up to scale rms", "_N3", 12,
     "a smooth field fitted by sharpening the log histogram: 8.8 rms left of 42 (the noise of 5 stays)"},
    {"Nonuniformity > N4 (UPenn implementation)", "biased head's clean image up to scale rms", "_N4", 15,
     "a B-spline field fitted by sharpening the log histogram, the air at 0 left out: 11.9 rms left of 42 (the noise of 5 stays)"},
    // On flat balls in air with noise of sigma 10, held away from the balls' surfaces (two voxels or
    // more): the smoothing by regions and the blind-spot filter mix the voxels of a surface with the
    // air beside it (29 and 35 rms over the whole grid, where the input lies 10 off).
    {"System > Test > Inter-Volume Edge-Constrained Smooth", "noisy balls' clean image away from their surfaces rms", "", 4,
     "each region between the clean image's edges smoothed on its own: 2.7 rms left of 10"},
    {"System > Test > EquiNet : Denoise Volume", "noisy balls' clean image away from their surfaces rms", "denoise", 6.6,
     "one linear filter of each voxel's neighbours, fitted on the noisy volume: 6.16 rms left of 9.98", 6.16},
    // The ridge masks of lines a voxel wide, bright and dark, in a flat field (a line a voxel off lies
    // 1 off, the other kind's lines 1, the whole grid 0.9).
    {"Segment > Detect bright ridges", "bright lines 1-Dice", "Ridges", 0.1,
     "the Hessian's line strength of the relative elevation at its threshold, each slice (0.059 off)"},
    {"Segment > Detect dark ridges", "dark lines 1-Dice", "Ridges", 0.15,
     "the Hessian's line strength of the relative depression at its threshold, each slice (0.11 off)"},
    // The edges of the slice shown, on two flat discs in air: a thin edge takes one voxel of the two
    // of the band between a disc and the air (0.33 off where all of it lies there); the whole slice
    // lies 0.8 off, no edge 1.
    {"Trace > Overlay Edges", "discs' outlines 1-Dice", "edge slice", 0.39,
     "the thinned texture-gradient edges of the slice shown (0.37 off)"},
    {"Volume > Voxel Value Conversion > Equalize Histogram", "histogram equalised max |difference|", "", 1e-3,
     "lo + (hi - lo) times the share of the defined voxels at or below each value, integers halves up"},
    {"Volume > Smooth over (optional) ROI", "series smoothed over the ROI max |difference|", "", 1e-3,
     "the uniform mean within 2 voxels of the smallest spacing, borders mirrored, inside the ROI, integers halves up"},
    // The kinetic fits' maps and the measures' maps and histograms, held to what their states were made with.
    // The mono-exponential T2 fit of every voxel of the series made exactly by S0 exp(-TE / T2).
    {"Dynamic Analysis > Calculate Parametric Map", "T2 fit's S0 max |difference|", "S0$", 1e-3,
     "the interval optimiser's fit of an exact decay (S0 of 100 to 200)"},
    {"Dynamic Analysis > Calculate Parametric Map", "T2 fit's T2 max |difference|", "T2$", 1e-6,
     "the interval optimiser's fit of an exact decay (T2 of 0.05 and 0.1 s)"},
    {"Dynamic Analysis > Calculate Parametric Map", "T2 fit's R2 max |difference|", "R2$", 1e-4,
     "the interval optimiser's fit of an exact decay (R2 of 10 and 20 /s)"},
    // Two b-values' exact solution (values about 1e-3 mm^2/s: floats to 1e-10).
    {"Workflows > Neck Mutlumodality Project > DWI Two point ADC Modelling", "two-point ADC max |difference|", "ADC map", 1e-7,
     "ln(S1 / S2) / (b2 - b1) of each voxel"},
    {"Measure > Generate Two Layer Joint Histogarm over optional ROI", "marked volumes' joint histogram max |difference|", "", 1e-3,
     "the count of the voxels in each pair of bins"},
    // The principal components, each voxel's deviation from the means projected on the covariance's
    // eigenvectors, their signs free: the components beyond the data's rank are 0 but for rounding.
    {"Dynamic Analysis > 4D Volume to Principal Components (PCA)", "series' principal components max |difference|", "", 1e-3,
     "the projections on the time points' covariance's eigenvectors"},
    {"Volume > Multilayer PCA", "3D volumes' first principal component max |difference|", "pca component #0", 1e-3,
     "the projections on the volumes' covariance's eigenvectors"},
    {"Volume > Multilayer PCA", "3D volumes' second principal component max |difference|", "pca component #1", 1e-3,
     "the projections on the volumes' covariance's eigenvectors"},
    // The vessel tracked from a seed in it through a series where its blood alone carries the bolus (a
    // tube a column of voxels short lies 0.067 off).
    {"Dynamic Analysis > Image Derived Input Function ", "vessel 1-Dice", "idif", 0.05, "the voxels of like curves tracked from the seed along the vessel (0 off)"},
    {"Workflows > PALVEN3D > Arterial Input function", "vessel 1-Dice", "idif", 0.05, "the voxels of like curves tracked from the seed along the vessel (0 off)"},
    {"Workflows > Liver-Dual compartment\\Dual Input modelling > Arterial Input Function from unregistered volume", "vessel 1-Dice", "artery",
     0.05, "the voxels of like curves tracked from the seed along the vessel (0 off)"},
    {"Workflows > Liver-Dual compartment\\Dual Input modelling > Venous Input Function from registered volume", "vessel 1-Dice",
     "portal vein", 0.05, "the voxels of like curves tracked from the seed along the vessel (0 off)"},
    // The ROI distance maps and zones held to the sweep's own count (SweepVariantsRoiGeometry.cpp): the
    // distances Euclidean between voxel centres in hundredths of a millimetre, held within a hundredth
    // (a chamfer metric lies off by more on every diagonal).
    {"ROI > Inside Surface Wave distance (in 0.01 mm)", "ball's inside distances x100 max |difference|", "surface wave distance", 1,
     "each ROI voxel's Euclidean distance to the nearest voxel outside, the outside undefined (0 off)"},
    {"ROI > Outside Surface Wave distance (in 0.01 mm)", "ball's outside distances x100 max |difference|", "surface wave distance", 1,
     "each voxel's Euclidean distance to the nearest ROI voxel, the ROI undefined (0 off)"},
    {"Workflows > BrainPrint > ROI Distance map", "ball's inside distances x100 within 100 mm max |difference|", "Distance map", 1,
     "each ROI voxel's Euclidean distance to the nearest voxel outside, capped at 100 mm, 0 outside (0 off)"},
    {"Workflows > BrainPrint > Wave distance to convex hull", "box's distances to its slices' edges x100 max |difference|", "wave distance", 1,
     "each ROI voxel's distance in its slice to the edge voxels of the slice's hull, the box's slices their own hulls (0 off)"},
    {"ROI > Multiple Zones Concentric Objects generation", "ten zones between the concentric balls max |difference|", "", 0,
     "each voxel between the balls its zone of normalised depth, distances in voxels (0 off)"},
    // The polyline tool's rows, their polyline's nodes against the voxel centres the user clicked: a
    // click lands within half a screen pixel of its point (a fortieth of a voxel).
    {"Vector > Insert Polyline", "clicked polyline's nodes mm", "polyline", 0.1, "the nodes clicked, the rubber-band point dropped at Esc"},
    {"Vector > Finish Polyline", "clicked polyline's nodes mm", "polyline", 0.1, "the nodes clicked, the rubber-band point dropped"},
    {"Vector > Close Polyline", "clicked polyline closed's nodes mm", "polyline", 0.1,
     "the nodes clicked and the first again, the contour unfilled"},
    {"Vector > Remove Last Node", "clicked polyline's nodes mm", "polyline", 0.1, "the last point, the rubber-band one, removed"},
    {"Trace > Copy selected spline (Alt+5)", "drawn polyline on the next slice's nodes mm", "polyline", 0.1,
     "the selected polyline's nodes copied onto the slice shown"},
    // The files a row writes, read back by the sweep's own readers (SweepFilesOut.h) and held to the
    // layers they must hold, voxel for voxel: a save writes the stored integers as they stand.
    {"File > Save As Tarnwick Document", "series saved max |difference|", "series.nii$", 0, "the document's layers written as they are"},
    {"File > Save As Tarnwick Document", "ROI_1 saved max |difference|", "ROI_1$", 0, "the document's layers written as they are"},
    {"File > Quick Save Tarnwick Document", "series saved max |difference|", "series.nii$", 0, "the document's layers written as they are"},
    {"File > Quick Save Tarnwick Document", "ROI_1 saved max |difference|", "ROI_1$", 0, "the document's layers written as they are"},
    {"File > Exit", "series saved max |difference|", "series.nii$", 0, "the changed document saved before the exit, its layers as they are"},
    {"File > Exit", "ROI_1 saved max |difference|", "ROI_1$", 0, "the changed document saved before the exit, its layers as they are"},
    {"File > Exit", "kinetic-model set-up saved max |difference|", "kinetic-model set-up", 0,
     "the changed document saved before the exit with the set-up the user made on it"},
    {"File > Save Active Layer as DICOM ", "series saved max |difference|", "", 0, "the series' stored integers as its files' pixels"},
    {"File > Save Active Layer as DICOM Folders", "series saved max |difference|", "", 0,
     "the series' stored integers as its files' pixels, sorted into a folder of the series"},
    {"File > Save Active Layer As Image", "series saved as a set, slices reversed max |difference|", "", 0,
     "each time point's voxels as they are in the member its index file names, the slice order changed, at the series' times"},
    {"Vector > Save Vector ROIs", "vector ROIs saved max |difference|", "", 0, "each vector ROI's time range and box written as they are"},
    {"Dynamic Analysis > Extract specified b-values from TWK files (BM1a)", "b-values 50 and 800 kept max |difference|", "", 0,
     "the time points of the b-values typed, in their order, as they are"},
    {"System > Test > Fix DICOM Tags in Volume4D per NIH instructions", "PET study's activity written max |difference|", "", 0.001,
     "the series' activity written again, its records corrected, of 32-bit pixels and a rescale (1.5e-5 off)"},
    {"System > Test > Batch Fix DICOM Tags in Volume4D per NIH instructions", "PET study's activity written max |difference|", "", 0.001,
     "the series' activity written again, its records corrected, of 32-bit pixels and a rescale (1.5e-5 off)"},
    // The rows that write the fixtures' DICOM series, multi-frame files and documents again: their
    // stored integers (sweep_fixtures.py) as the files' voxels.
    {"File > DICOM > Convert DICOM subfolders to NIFTI files", "fixtures' volume written max |difference|", "", 0,
     "the series' stored integers as the file's voxels"},
    {"File > DICOM > Convert DICOM subfolders to TWK documents", "fixtures' volume written max |difference|", "", 0,
     "the series' stored integers as the document's layer"},
    {"File > DICOM > DICOM Tree to Folders", "fixtures' volume written max |difference|", "", 0, "the series' files copied into the tree"},
    {"Applications > CT > CT  DICOM file extractor", "fixtures' volume written max |difference|", "", 0,
     "the series' files copied into a folder of its study and series"},
    {"File > DICOM > De-identify DICOM folder", "fixtures' volume written max |difference|", "", 0,
     "the series' pixels as they are, its identifying records taken out"},
    {"Applications > Split Tarnwick Documents into NII folders", "fixtures' volume written max |difference|", "series.nii", 0,
     "the series' first time point (its user asks for the first alone) as it is"},
    {"Applications > Split Tarnwick Documents into NII folders", "fixtures' ball written max |difference|", "ROI_1.nii", 0,
     "the ROI's voxels as they are"},
    {"File > DICOM > Split Multiframe DICOM file", "multi-frame file's frames written max |difference|", "", 0,
     "each frame's pixels as a file's, in the frames' order"},
    {"File > DICOM > Split Multiframe DICOM folder", "multi-frame file's frames written max |difference|", "MF0001", 0,
     "each frame's pixels as a file's, in the frames' order"},
    {"File > DICOM > Split Multiframe DICOM folder", "second multi-frame file's frames written max |difference|", "MF0002", 0,
     "each frame's pixels as a file's, in the frames' order"},
    // The rows that open or load files, held to what each file was written with (SweepVariantsFiles.cpp).
    {"File > Open Image", "fixture.nii as written max |difference|", "", 1e-3, "the NIfTI file's 16-bit voxels as they are"},
    {"File > Open RAW Data", "fixture.npy as written max |difference|", "", 1e-3,
     "the array's axes as its dialog offers them (t, z, y, x; x fastest), 1 mm voxels"},
    {"File > Open Single DICOM File", "IM1.dcm as written max |difference|", "", 1e-3, "the slice file's 16-bit pixels as they are"},
    {"File > Open TAC as 4D", "tac.txt as a 4D volume max |difference|", "", 1e-3,
     "the curve's values at its times in every voxel, no noise"},
    {"File > Open Tarnwick document", "series.twk's series as saved max |difference|", "series.nii", 1e-3,
     "the document's 4D series at its time points as the sweep saved it"},
    {"File > Open Tarnwick document", "series.twk's ball ROI as saved max |difference|", "ROI_1", 1e-3, "the ROI as saved"},
    {"File > Open Tarnwick document", "ct.twk's CT as saved max |difference|", "ct.nii", 1e-3, "the CT's integers as saved"},
    {"File > Open Tarnwick Folder", "doc1.twk's series as saved max |difference|", "series.nii", 1e-3,
     "the folder's copy of the series' document, its 4D series at its time points"},
    {"File > Open Tarnwick Folder", "doc2.twk's volume as saved max |difference|", "grasp.nii", 1e-3,
     "the folder's copy of the GRASP volume's document"},
    {"File > Open DICOM folder : Single Document", "dicom_patients' T1 as written max |difference|", "", 1e-3,
     "the series' 16-bit pixels, its slices in the order of their positions"},
    {"File > Open DICOM folder : Multiple Documents", "dicom_patients' T1 as written max |difference|", "", 1e-3,
     "the first series' 16-bit pixels, its slices in the order of their positions"},
    {"File > Open DICOM folder : Multiple Documents", "dicom_patients' FLAIR as written max |difference|", "", 1e-3,
     "the second series' 16-bit pixels, its slices in the order of their positions"},
    {"File > DICOM > Open selected SERIES", "PET study as rescaled max |difference|", "", 1e-3,
     "the stored integers times the rescale slope, the slices in the order of their positions, the frames at their times"},
    {"System > Test > Load Matlab Layer", "fixture.mat as written max |difference|", "", 1e-3, "the array's doubles, x fastest"},
    {"Dynamic Analysis > Load DWI study from a folder (BM1)", "case1.twk's DWI series max |difference|", "dwi", 1e-3,
     "the case's DICOM series read back from the document it saved, one b-value a time point"},
    {"Vector > Load Vector ROIs", "fixture.vroi's vector ROIs max |difference|", "vector ROIs", 1e-6,
     "the list's ROIs in its order, each with its label, time range and box as written"},
    {"Transform > Load landmark file", "landmarks.txt's landmarks max |difference|", "vector ROIs", 1e-6,
     "a box two voxels about each of the file's points in the plane, none across, at the first time point"},
    {"System > Test > Load DWI folder of NII images", "dwi_nii as written max |difference|", "", 1e-3,
     "each b-value's image a time point, in the order the .bval file lists them"},
    // The geometry rows: voxels turned exactly (copied) and each at its input voxel's place in the patient (floats to 1e-3 mm), and the header edits' fields.
    {"Transform > Rotate to Axial", "base volume turned to axial max |difference|", "_rotated", 0.501,
     "trilinear onto the axial axes at the smallest spacing, the integers rounded (half a unit)"},
    {"Transform > Rotate to Axial", "base volume turned to axial placed header |difference|", "_rotated", 1e-3,
     "each voxel where its input voxel lay in the patient"},
    {"Transform > Rotate to Coronal", "base volume turned to coronal max |difference|", "series", 0.501,
     "trilinear onto the coronal axes at the smallest spacing, the integers rounded (half a unit)"},
    {"Transform > Rotate to Coronal", "base volume turned to coronal placed header |difference|", "series", 1e-3,
     "each voxel where its input voxel lay in the patient"},
    {"Transform > Rotate to Sagittal", "base volume turned to sagittal max |difference|", "series", 0.501,
     "trilinear onto the sagittal axes at the smallest spacing, the integers rounded (half a unit)"},
    {"Transform > Rotate to Sagittal", "base volume turned to sagittal placed header |difference|", "series", 1e-3,
     "each voxel where its input voxel lay in the patient"},
    {"Transform > Rotate Orthogonal and Create new volume (preserves voxel size)", "base volume turned a quarter about z max |difference|",
     "series", 1e-3, "the voxels copied, the rows along the input's columns and the columns back along its rows"},
    {"Transform > Rotate Orthogonal and Create new volume (preserves voxel size)",
     "base volume turned a quarter about z placed header |difference|", "series", 1e-3, "each voxel where its input voxel lay in the patient"},
    {"Transform > Make Isotropic", "base volume made isotropic max |difference|", "series", 0.501,
     "trilinear at each voxel's place, the integers rounded (half a unit) where every voxel weighed is defined"},
    {"Transform > Make Isotropic", "base volume made isotropic placed header |difference|", "series", 1e-3,
     "each voxel where the source's frame places its sampling point"},
    {"Transform > Rotate & Create new volume (changes voxel size)", "base volume turned by the rotation record max |difference|", "series", 0.501,
     "its record's turn at its scale: trilinear onto the smallest covering grid of the smallest spacing, the integers rounded"},
    {"Transform > Rotate & Create new volume (changes voxel size)", "base volume turned by the rotation record placed header |difference|",
     "series", 1e-3, "each voxel where the source's frame places its sampling point"},
    {"Transform > Translate Active layer using vector", "series shifted by the vector drawn max |difference|", "series", 0.501,
     "trilinear at each voxel's point moved back, the integers rounded (half a unit)"},
    {"Transform > Rotate Active layer using sector", "series turned by the sector drawn max |difference|", "series", 0.501,
     "trilinear at each voxel's point turned back, the integers rounded (half a unit)"},
    {"Volume > Window Center/Width setting > Optimal for all slices and timepoints", "series' window over the time point shown header |difference|",
     "series", 1e-9, "the full range of the time point shown's defined voxels"},
    {"Volume > Window Center/Width setting > Optimal for current ROI", "series' window over the ROI header |difference|", "series", 1e-9,
     "the full range of the time point shown's defined voxels inside the ROI"},
    {"Volume > Window Center/Width setting > Optimal for current timepoint",
     "series' window between the percentiles of the time point shown header |difference|", "series", 1e-9,
     "the 0.5th to the 99.5th percentile of the time point shown's defined voxels"},
    {"Transform > Active layer: Project to single slice volume", "series' slice shown as one slice max |difference|", "snapshot", 1e-3,
     "the slice and time point shown, a pixel a voxel"},
    {"Transform > Active layer: Project to single slice volume", "series' slice shown as one slice placed header |difference|", "snapshot",
     1e-3, "the projection's orientation, the image position zero"},
    {"Transform > Landmark alignment to a single Z-slice", "base volume turned to its landmarks' plane max |difference|", "series", 0.501,
     "trilinear at each voxel's point turned back, the integers rounded (half a unit)"},
    {"Transform > Landmark alignment to a single Z-slice", "base volume turned to its landmarks' plane placed header |difference|", "series",
     1e-3, "each voxel where the source's frame places its sampling point"},
    {"Volume > Change Patient Position and Orientation", "series placed at 10, 20, 30 header |difference|", "series", 1e-3,
     "the first slice at the position typed, the others a slice spacing apart along the normal"},
    {"Volume > Set Volume Orientation", "series oriented PARLIS header |difference|", "series", 1e-3,
     "rows, columns and slices towards the letters typed, the first slice where it was"},
    {"Volume > Set DICOM tags > set TR (Repetition Time)", "series' TR set to 25 ms header |difference|", "series", 1e-9,
     "the value typed in every slice header"},
    {"Volume > Set DICOM tags > set TE (Echo Time)", "series' TE set to 25 ms header |difference|", "series", 1e-9,
     "the value typed in every slice header and time point's record"},
    {"Volume > Set DICOM tags > set FA (Flip Angle)", "series' flip angle set to 25 degrees header |difference|", "series", 1e-9,
     "the value typed in every slice header and time point's record"},
    {"Dynamic Analysis > Dynamic Dimension support > Replace Echo Time  with TSL", "echo times as spin-lock times header |difference|", "", 1e-9,
     "the echo times as spin-lock times, the echo time the first's"},
    {"Dynamic Analysis > Remove all Dynamic Dimensions except Time", "dynamic records but the time the first's header |difference|", "", 1e-9,
     "every coordinate but the time the first time point's"},
    // The DICOM folders of visits (SweepVariantsVisits.cpp): the later series registered onto the first one's grid, held to its object at rest.
    {"Workflows > Brain Multi-protocol Change Tracking > DICOM Multi-protocol Register", "later T1 at rest mm", "7_AX T1", 0.5,
     "a deformable registration of the later T1 (1.8 mm as given, 0.09 left)"},
    {"System > Test > Tarnwick folder : Register with FLEXR3D", "later T1 at rest mm", "AX T1", 0.5,
     "a deformable registration from the patient geometry (the first T1 itself 0 off)"},
    {"System > Test > Tarnwick folder : Register with DICOM tags", "later T1 at rest mm", "AX T1", 0.5,
     "the patient geometry exactly, sampled linearly (the first T1 itself 0 off)"},
    {"Workflows > ADNI workflow -1 > Process Patient Rigid", "later visit at rest mm", "_registered", 1.0,
     "a rigid search to a fraction of a voxel (2.06 mm as given, 0.04 left)"},
    {"Workflows > ADNI workflow -1 > Process Patient Elastic", "later visit at rest mm", "2_MPRAGE$", 1.0,
     "a deformable registration (2.06 mm as given, 0 left), the layer under its source's name"},
    // The phantom's blocks lie on its inserts' edges, where the first visit's non-uniformity
    // correction moves the best match of a low-contrast edge by up to 0.6 mm.
    {"Workflows > ADNI workflow -1 > Process phantom Rigid (no signal calibration)", "later phantom at rest mm", "QC Phantom", 0.8,
     "a rigid search to a fraction of a voxel (1.8 mm as given, 0.58 left on the inserts' edges)"},
    {"Workflows > ADNI workflow -1 > Process phantom FLEXR (with signal calibration)", "later phantom at rest mm", "QC Phantom", 0.8,
     "a deformable registration (1.8 mm as given, 0.58 left on the inserts' edges)"},
    // Workflow edits and segmentations on states made from known shapes and series.
    {"Workflows > PALVEN2D > Extract Arterial and Equilibrium phase", "series' arterial and equilibrium phases max |difference|", "series",
     1e-3, "the time point shown and the last, copied voxel for voxel"},
    // The vector objects drawn and enclosed, against the box dragged, the balls' boxes and the nodes clicked.
    {"Vector > Construct vector ROI", "dragged box's vector ROI max |difference|", "vector ROIs", 0.1,
     "the drag's corners in voxels of the plane, the slice shown across: a click lands within half a screen pixel (0.05 voxel)"},
    {"Vector > Enclose connected components by Vector ROIs", "balls' boxes max |difference|", "vector ROIs", 0,
     "each ball's voxels from the first to one past the last, at the first time point"},
    {"Edit > Cancel", "clicked polyline's nodes mm", "polyline", 0.1, "the polyline tool cancelled: the nodes clicked, the rubber-band point dropped"},
    {"Vector > Vector ROI 2D->3D", "seed made 3D max |difference|", "vector ROIs", 1e-9,
     "as deep in mm as the larger side in the plane, centred on its slice; the rest as it was"},
    // The folders' batches, held in the files they write, read back (SweepFilesOut.h).
    {"Workflows > NUVIK_H100 Training > TWK Folder to Input and Target NIFTI", "NUVIK case's series as its input image max |difference|",
     "_img.nii", 0, "the series' voxels written as they are, every time point"},
    {"Workflows > NUVIK_H100 Training > TWK Folder to Input and Target NIFTI", "NUVIK case's breast and FGT labelled 1-Dice", "_map.nii", 0,
     "a label a marked ROI, none outside them"},
    {"Workflows > NUVIK_H100 Training > TWK Folder to Input and Target NIFTI", "NUVIK case's FGT as the second label 1-Dice", "_map.nii", 0,
     "the ROIs labelled in their order, the whole breast first"},
    {"Applications > Batch Temporal Shape Means Denoising  (TSM)", "noisy diffusion case's clean series rms", ".dcm", 2.5,
     "the curves' weighted means at the batch's own values: 2.24 rms left of the noise's 3.96", 2.24},
    {"Dynamic Analysis > Motion Correction of TWK Folder", "motion case's breasts at rest mm", "_MC", 0.5,
     "a deformable registration within the whole breast (2 mm as given, 0 left)"},
    {"Workflows > NUVIK_H100 Training > TWK Folder Motion Correction", "motion case's breasts at rest mm", "_MC", 0.5,
     "a deformable registration (2 mm as given, 0 left)"},
    // The rows whose result lies on a grid the run chooses: held where it must lie and what it must hold.
    {"Workflows > Brain FDG-DCE > PET - Crop empty areas", "volume cropped to its signal max |difference|", "", 1e-3,
     "the voxels of the signal's box copied, every time point"},
    {"Workflows > Brain FDG-DCE > Register MR and PET with a target ROI", "MR where the PET shows the head mm", "mr_registered", 1.0,
     "a rigid search onto the PET within the target ROI (3 mm as given, 0 left)"},
};

// The mask and segmentation rows on the head of known regions (SweepVariantsMasks.cpp): the brain
// within the skull, the body within the scalp's outside, held by the overlap of the mask made (1 -
// Dice of its voxels); the chest CT's lungs; and the threshold and component rows on balls of known
// sizes and signals. A mask a voxel off lies 0.06 to 0.1 off on the small head (a brain's or a body's
// radius of 8 to 13 voxels), 0.12 to 0.24 off a ball of 6 to 3 voxels' radius; one that fills the
// grid 0.5 to 0.75 off the head, 0.86 to 0.98 off a ball.
const HELD_TO_TRUTH kHeldToRegions[] = {
    {"Workflows > Brain MR > Brain EdgeWave\\N3", "brain 1-Dice", "_ewmask", 0.03,
     "the growth from the white matter's seed ends at the skull (0.001 off)"},
    // Its relative interval (0.4 to 1.35 of the seed's white matter) with the default peel and
    // growth takes part of the voxels on the brain's edge with it (0.075 off).
    {"Workflows > Brain FDG-DCE > MR - Brain mask (axial)", "brain 1-Dice", "_ewmask", 0.1,
     "the growth takes part of the brain's edge voxels (0.075 off)"},
    // The growth from the PET's seed (from 0.2 of its uptake, no upper bound) takes the voxels on the
    // brain's edge with it: a rim of a voxel, 0.2 on a brain of 8 voxels' radius (on an adult's
    // brain, some 70 mm across its half axes, a rim of a millimetre lies 0.04 off).
    {"Workflows > Brain FDG-DCE > PET - generate BrainMask", "brain 1-Dice", "_ewmask", 0.25,
     "the growth takes the brain's edge voxels, a rim of a voxel (0.2 off)"},
    // The atlas's brain inflated by 25 voxels (its default) takes the whole head; the PET's
    // background below three times its noise is cut away.
    {"Workflows > Brain FDG-DCE > PET- Generate Motion Correction Mask using Brain Atlas", "body 1-Dice", "moco target mask", 0.03,
     "the inflated atlas brain less the PET's background (0.0005 off)"},
    {"Segment > Detect Body Mask", "body 1-Dice", "", 0.03, "the largest component above its threshold, filled (0 off)"},
    {"Workflows > Neck Mutlumodality Project > GRASP: Body Segmentation", "body 1-Dice", "whole body GRASP ROI", 0.03,
     "the largest component above its threshold, filled (0 off)"},
    // The growth from -200 HU ends a voxel inside the body's surface (as on the neck workflow's
    // phantom, a 3 mm voxel inside): 0.066 off on the head of 2 mm slices.
    {"Workflows > Neck Mutlumodality Project > CT Whole Body Segmentation", "body 1-Dice", "whole body CT ROI", 0.1,
     "the growth ends a voxel inside the body's surface (0.066 off)"},
    // Its growth adds 3 mm about the body (the registration's target with a margin): held to the
    // body with that margin (its half axes 3 mm longer), the convex hull of each slice about it.
    {"Workflows > Neck Mutlumodality Project > DWI Body Segmentation", "body and 3 mm about it 1-Dice", "DWI body ROI", 0.08,
     "the body grown by 3 mm, each slice's convex hull (0.046 to 0.052 off)"},
    // The abdominal CT's fat and body (SweepVariantsBody.cpp).
    {"Workflows > CT Abdominal Segmentation > Segment Whole Fat mask", "abdominal fat 1-Dice", "auto whole fat", 0.03,
     "the fat window inside the body (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Segment Whole Fat mask", "abdominal body 1-Dice", "auto body", 0.05,
     "the body mask of its record's body block, a rim beyond the skin (0.025 off)"},
    // The chest CT's lungs (SweepVariantsBody.cpp).
    {"Workflows > Lung (CT) > Lung segmentation", "left lung 1-Dice", "left lung", 0.03, "the lung's air below its threshold (0.003 off)"},
    {"Workflows > Lung (CT) > Lung segmentation", "right lung 1-Dice", "right lung", 0.03,
     "the lung's air below its threshold (0.003 off)"},
    // The balls of known sizes and signals in air (SweepVariantsMasks.cpp): the largest of signal 100,
    // the middle 300, the smallest 200. The thresholds of their image: the interval typed, 150 to
    // 250, holds the smallest ball's signal alone; every voxel of a ball holds more signal than a
    // tenth of its gradient, the air none.
    {"ROI > Threshold to ROI by Signal interval", "smallest ball 1-Dice", "", 0.03, "the voxels within the interval typed (0 off)"},
    {"ROI > Threshold to ROI by Signal-to-Gradient ratio", "balls 1-Dice", "", 0.03,
     "the voxels of signal above 0 and above a tenth of their gradient (0 off)"},
    // The ROI of the balls parted: its components in the order a scan meets them, its two largest
    // (as the count typed asks), and by the threshold typed, 150: the two brighter balls above it, the
    // largest below.
    {"ROI > Morphology > Extract Connected Components", "largest ball 1-Dice", "region 0", 0.03,
     "the ROI's components in scan order (0 off)"},
    {"ROI > Morphology > Extract Connected Components", "middle ball 1-Dice", "region 1", 0.03,
     "the ROI's components in scan order (0 off)"},
    {"ROI > Morphology > Extract Connected Components", "smallest ball 1-Dice", "region 2", 0.03,
     "the ROI's components in scan order (0 off)"},
    {"Segment > EdgeWave with N largest Connected Components", "largest ball 1-Dice", "CC_0", 0.03,
     "the largest component of the peeled ROI, grown back within it (0 off)"},
    {"Segment > EdgeWave with N largest Connected Components", "middle ball 1-Dice", "CC_1", 0.03,
     "the second largest component of the peeled ROI, grown back within it (0 off)"},
    {"ROI > Split ROI with Threshold > using initial Threshold", "brighter balls 1-Dice", "_A", 0.03,
     "the ROI's voxels at or above the threshold typed (0 off)"},
    {"ROI > Split ROI with Threshold > using initial Threshold", "largest ball 1-Dice", "_B", 0.03,
     "the ROI's voxels below the threshold typed (0 off)"},
    // The chambers of the ROI of the balls: the cores its peel of 3.5 mm leaves (the smallest ball,
    // of 3 voxels' radius, leaves none), the two largest kept, each grown back over its ball.
    {"Workflows > Brain MR > Detect largest chambers", "largest ball 1-Dice", "largest chamber _0", 0.03,
     "the largest core of the peeled ROI, grown back within it (0 off)"},
    {"Workflows > Brain MR > Detect largest chambers", "middle ball 1-Dice", "largest chamber _1", 0.03,
     "the second largest core of the peeled ROI, grown back within it (0 off)"},
    // The balls' probability maps (each 0 outside its ball) combined: each voxel the label of the map
    // most probable there, the air none.
    {"System > Test > Combine Probablility Maps to Atlas", "largest ball's label 1-Dice", "atlas", 0.03,
     "each voxel the label of its most probable map (0 off)"},
    {"System > Test > Combine Probablility Maps to Atlas", "middle ball's label 1-Dice", "atlas", 0.03,
     "each voxel the label of its most probable map (0 off)"},
    {"System > Test > Combine Probablility Maps to Atlas", "smallest ball's label 1-Dice", "atlas", 0.03,
     "each voxel the label of its most probable map (0 off)"},
    // The balls in their field on the new grid typed: padded by three voxels of 0 a side, each ball
    // and the field of view three voxels on; at 2 mm, each coarse voxel the mean of the eight fine
    // ones about it, a ball's signal where all eight lie in it.
    {"Volume > Pad ", "largest ball padded 1-Dice", "field", 0.03, "the volume copied three voxels on (0 off)"},
    {"Volume > Pad ", "middle ball padded 1-Dice", "field", 0.03, "the volume copied three voxels on (0 off)"},
    {"Volume > Pad ", "smallest ball padded 1-Dice", "field", 0.03, "the volume copied three voxels on (0 off)"},
    {"Volume > Pad ", "field of view within its pad 1-Dice", "field", 0.03, "the pad about it 0 (0 off)"},
    {"Transform > Change resolution", "largest ball at 2 mm 1-Dice", "field", 0.03,
     "the grids' centres on each other, sampled linearly (0 off)"},
    {"Transform > Change resolution", "middle ball at 2 mm 1-Dice", "field", 0.03,
     "the grids' centres on each other, sampled linearly (0 off)"},
    {"Transform > Change resolution", "smallest ball at 2 mm 1-Dice", "field", 0.03,
     "the grids' centres on each other, sampled linearly (0 off)"},
    // The real balls' fractions as integers: each to the nearest, halves up (100.5 to 101).
    {"Volume > Volume Type Conversion > Real to Integer", "largest ball rounded 1-Dice", "_integer", 0.03,
     "each voxel to the nearest integer, halves up (0 off)"},
    {"Volume > Volume Type Conversion > Real to Integer", "middle ball rounded 1-Dice", "_integer", 0.03,
     "each voxel to the nearest integer, halves up (0 off)"},
    {"Volume > Volume Type Conversion > Real to Integer", "smallest ball rounded 1-Dice", "_integer", 0.03,
     "each voxel to the nearest integer, halves up (0 off)"},
    // The two balls that touch at a neck, parted by the watershed of their depth from the deepest
    // voxels of each: the parting lies at the neck's narrowest, on the plane where their surfaces
    // meet (0 off); a slice of the neck further into the smaller ball (its 21 voxels) lies 0.043 off.
    {"ROI > Morphology > Unclump perceived Connected Components to Layers", "larger touching ball 1-Dice", "region 0", 0.05,
     "the watershed of the ROI's depth, the larger part first (0 off)"},
    {"ROI > Morphology > Unclump perceived Connected Components to Layers", "smaller touching ball 1-Dice", "region 1", 0.05,
     "the watershed of the ROI's depth, the larger part first (0 off)"},
    // The histogram splits, the band, the seeded growth, the ROIs' competition and the spots, on
    // objects of known places (SweepVariantsMasks.cpp, the balls' signals 100, 300 and 200).
    {"ROI > Split ROI with Threshold > using Histogram Split", "brighter balls 1-Dice", "_A", 0.03,
     "the ROI's voxels at or above its Otsu threshold (0 off)"},
    {"ROI > Split ROI with Threshold > using Histogram Split", "largest ball 1-Dice", "_B", 0.03, "the ROI's voxels below its Otsu threshold (0 off)"},
    {"ROI > Split ROI with Threshold > using Low Portion", "brighter balls 1-Dice", "_A", 0.03,
     "the ROI's voxels at or above the middle of its range (0 off)"},
    {"ROI > Split ROI with Threshold > using Low Portion", "largest ball 1-Dice", "_B", 0.03, "the ROI's voxels below the middle of its range (0 off)"},
    {"ROI > Threshold to ROI using Bimodal Histogram Split", "brighter balls 1-Dice", "mask_hi", 0.03,
     "the voxels above the split of the ROI's histogram (0 off)"},
    {"ROI > Threshold to ROI using Bimodal Histogram Split", "largest ball and the air 1-Dice", "mask_lo", 0.005,
     "the voxels of the grid up to the split of the ROI's histogram (0 off; the whole grid lies 0.021 off)"},
    {"ROI > Band of Average Signal", "smallest ball 1-Dice", "", 0.03, "the ROI's voxels within half a deviation of its mean (0 off)"},
    {"ROI > Local Otsu threshold to ROI", "shaded discs 1-Dice", "", 0.03, "each voxel at or above the Otsu level of the disc about it (0 off)"},
    // Its interval is read on the signal smoothed by a Gaussian of 1 mm, which takes the outermost
    // voxels of a ball of sharp edges below 0.528 of the seed's mean: 0.066 off on a ball of 4.5
    // voxels' radius (on a blurred sphere of 10, 0.05 and less).
    {"Segment > EdgeWave Basic", "middle ball 1-Dice", "_ewmask", 0.1,
     "the seed's component of its interval on the smoothed signal, peeled and grown back (0.066 off)"},
    // The two ROIs' cores (their voxels the other does not hold, peeled by a voxel) race through the
    // slab they share (x 13 to 16): they meet at its middle, on the plane where the balls' surfaces
    // meet (x 14.6).
    {"Segment > EdgeWave MultiLabel", "larger touching ball 1-Dice", "left_part", 0.03,
     "the race of the ROIs' own voxels through the slab they share (0 off)"},
    {"Segment > EdgeWave MultiLabel", "smaller touching ball 1-Dice", "right_part", 0.03,
     "the race of the ROIs' own voxels through the slab they share (0 off)"},
    {"Segment > EdgeWave MultiLabel  - Boundary Only", "larger touching ball 1-Dice", "left_part", 0.03,
     "the race through the slab the ROIs share, their own voxels kept (0 off)"},
    {"Segment > EdgeWave MultiLabel  - Boundary Only", "smaller touching ball 1-Dice", "right_part", 0.03,
     "the race through the slab the ROIs share, their own voxels kept (0 off)"},
    // The spots of 2 x 2 voxels: the components of the scaled Laplacian of Gaussian (of the spot
    // size's scale) above the feature threshold, of 8 voxels at most.
    {"Segment > Detect bright spots", "bright spots 1-Dice", "spots", 0.03, "the blobs of the scaled Laplacian of Gaussian (0 off)"},
    {"Segment > Detect dark spots", "dark spots 1-Dice", "spots", 0.03, "the blobs of the scaled Laplacian of Gaussian (0 off)"},
    // The chest CT's heart, lungs and wall (SweepVariantsBody.cpp).
    {"System > Test > Segment heart from CT", "heart 1-Dice", "heart mask", 0.03,
     "the enhanced blood in the lungs' hull above its Otsu level, opened and closed (0.004 off)"},
    {"Workflows > Lung (CT) > Segment Lung Muscle and Fat", "left lung 1-Dice", "left lung", 0.03, "the lung's air below its threshold (0.003 off)"},
    {"Workflows > Lung (CT) > Segment Lung Muscle and Fat", "right lung 1-Dice", "right lung", 0.03, "the lung's air below its threshold (0.003 off)"},
    {"Workflows > Lung (CT) > Segment Lung Muscle and Fat", "chest subcutaneous fat 1-Dice", "subcutaneous fat", 0.03,
     "the fat window outside the muscle, on the slices of the lungs (0 off)"},
    {"Workflows > Lung (CT) > Segment Lung Muscle and Fat", "chest soft tissue beyond the lungs 1-Dice", "muscle$", 0.03,
     "the muscle window of the chest beyond the lungs' hull, on the slices of the lungs (0.0025 off)"},
    // The breathing chest MR's lungs and body at its first time point (SweepVariantsBody.cpp).
    {"Workflows > Lung (MR) > Segment lung from 4D MRI", "breathing left lung 1-Dice", "left lung", 0.03, "the lungs' dark air within the body (0 off)"},
    {"Workflows > Lung (MR) > Segment lung from 4D MRI", "breathing right lung 1-Dice", "right lung", 0.03, "the lungs' dark air within the body (0 off)"},
    {"Workflows > Lung (MR) > Segment lung from 4D MRI", "breathing body 1-Dice", "body", 0.02,
     "the body above the air's signal (0 off; the body a voxel off lies 0.023 off)"},
    {"Workflows > Lung (MR) > Segment lung from Single Slice 4D MRI", "breathing left lung 1-Dice", "left lung", 0.03,
     "the lungs' dark air within the body, with the single slice's settings (0 off)"},
    {"Workflows > Lung (MR) > Segment lung from Single Slice 4D MRI", "breathing right lung 1-Dice", "right lung", 0.03,
     "the lungs' dark air within the body, with the single slice's settings (0 off)"},
    {"Workflows > Lung (MR) > Segment lung from Single Slice 4D MRI", "breathing body 1-Dice", "body", 0.02,
     "the body above the air's signal, with the single slice's settings (0.018 off; the body a voxel off lies 0.023 off)"},
    // The neck MR's column of soft tissue, connected to the seed on it (SweepVariantsBrain.cpp).
    {"Workflows > Neck Registration > Segment Neck ROI", "neck 1-Dice", "neck ROI", 0.03,
     "the body above half the seed's median, connected to it, over the slices of a narrow section (0 off)"},
    // The abdominal CT's fat parted (SweepVariantsBody.cpp).
    {"Workflows > CT Abdominal Segmentation > Produce Subcutaneous and Visceral fat masks ", "abdominal subcutaneous fat 1-Dice",
     "auto subcutaneous fat", 0.03, "the fat outside the muscle wall (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Produce Subcutaneous and Visceral fat masks ", "abdominal visceral fat 1-Dice",
     "auto visceral fat", 0.03, "the fat inside the muscle wall (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Segment Whole Fat mask (current slice)", "abdominal fat on its third slice 1-Dice",
     "auto whole fat slice #3", 0.03, "the fat window inside the body, on the slice shown (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Segment Whole Fat mask (current slice)", "abdominal body on its third slice 1-Dice",
     "auto body slice #3", 0.05, "the body mask of its record's body block, a rim beyond the skin, on the slice shown (0.025 off)"},
    // The ROI rows on ROIs of known voxels (SweepVariantsSettings.cpp, SweepVariantsRoi.cpp).
    {"ROI > Fill 2D Contours", "parts with the closed ring filled 1-Dice", "rough_roi", 0.03,
     "each slice's enclosed holes filled, the broken ring's inside open to the air (0 off)"},
    {"ROI > Morphology > Close broken contours and fill 2D", "parts with both rings filled 1-Dice", "rough_roi", 0.03,
     "the break closed, then each slice's enclosed holes filled (0.008 off: a voxel beside the disc)"},
    {"ROI > Morphology > Max Connected Component 3D", "parts' largest 3D component 1-Dice", "rough_roi", 0.03,
     "the largest component in 3D, the closed ring (0 off)"},
    {"ROI > Morphology > Max Connected Component 2D", "parts' largest 2D components 1-Dice", "rough_roi", 0.02,
     "the largest component of each slice, the blob dropped from slice 1, where the ring is larger (0 off)"},
    {"ROI > Clear ROI slices > Clear ROI outside [Z0,Z1]", "parts in slices 2 to 5 1-Dice", "rough_roi", 0.03,
     "the slices typed kept, counted from 1 (0 off)"},
    {"ROI > Clear ROI slices > Clear ROI inside [Z0,Z1]", "parts outside slices 2 to 5 1-Dice", "rough_roi", 0.03,
     "the slices typed cleared, counted from 1 (0 off)"},
    {"ROI > Morphology > Extract Holes 3D", "hollow box's cavity 1-Dice", "", 0.03, "the voxels the ROI encloses in 3D (0 off)"},
    {"ROI > Connected Component by Seed ", "seeded part 1-Dice", "two_parts", 0.03, "the component the seed's box touches (0 off)"},
    {"ROI > Morphology > Morph Convex", "drawn discs' hull 1-Dice", "drawn_slices", 0.03,
     "the convex hull of the two alike discs, the disc on every slice between (0 off)"},
    {"ROI > Morphology > Fill 2D Contours and Morph Arc", "drawn rings filled and morphed 1-Dice", "drawn_rings", 0.03,
     "each ring filled to its disc, the alike discs morphed onto each other (0 off)"},
    {"ROI > Morphology > Fill 2D Contours and Morph Convex", "drawn rings filled and morphed 1-Dice", "drawn_rings", 0.03,
     "each ring filled to its disc, the alike discs' convex hull (0 off)"},
    {"ROI > Morphology > FLEXR Morph ROI", "drawn discs' hull 1-Dice", "", 0.03,
     "the drawn discs morphed onto each other, the disc on every slice between (0 off)"},
    {"ROI > Morphology > Peel (all timepoints)", "ball peeled by a voxel 1-Dice", "ROI_1", 0.03,
     "the voxels farther than a voxel from the ball's outside (0 off)"},
    {"ROI > Morphology > Grow (all timepoints)", "ball grown by a voxel 1-Dice", "ROI_1", 0.03,
     "the voxels within a voxel of the ball (0 off)"},
    {"ROI > Clip Volume By ROI", "ball 1-Dice", "", 0.03, "the voxels in the ball kept, the others 0 (0 off)"},
    // Each slice's hull is that of its voxels' diamonds (the midpoints of their edges), wider than
    // the hull of their centres: it takes the centres of 8 voxels about the ball's discs.
    {"ROI > Make Convex 2D", "ball 1-Dice", "ROI_1", 0.04,
     "the hull of each slice's voxels' diamonds, 8 voxels beyond the ball's discs (0.031 off)"},
    {"Vector > Rasterize All VROIs", "ball and the vector ROIs' boxes 1-Dice", "ROI_1", 0.03,
     "each of the set's vector ROIs' boxes filled in the ROI (0 off)"},
    {"ROI > Extract ROIs from LabelMap", "ball 1-Dice", "atlas region 1", 0.03, "the voxels of label 1 (0 off)"},
    {"ROI > Extract ROIs from LabelMap", "box less the ball 1-Dice", "atlas region 2", 0.03, "the voxels of label 2 (0 off)"},
    {"ROI > Create LabelMap from ROIs", "ball's label 1-Dice", "label map", 0.03,
     "each marked ROI's voxels its place among them from 1, the ball alone marked (0 off)"},
    {"ROI > Remove \"Salt and Pepper\" artefacts", "ball's slices of four voxels or more 1-Dice", "speckled_ball", 0.01,
     "each slice's pieces and holes of fewer than four voxels dropped and filled (0 off)"},
    // The ROI shape and rasterisation rows on shapes of known voxels (SweepVariantsRoiGeometry.cpp).
    // Its shells are made in order from the surface inwards, each named "Volume".
    {"ROI > Zone Peel", "ball's first shell of 2 mm 1-Dice", "Volume@1", 0.03, "the ROI voxels within 2 mm of the outside (0 off)"},
    {"ROI > Zone Peel", "ball's second shell of 2 mm 1-Dice", "Volume@2", 0.03, "the ROI voxels 2 to 4 mm from the outside (0 off)"},
    {"ROI > Zone Peel", "ball's core within its shells of 2 mm 1-Dice", "Volume@3", 0.03, "the ROI voxels farther than 4 mm from the outside (0 off)"},
    {"ROI > Morphology > Peel\\Grow External Surface only", "ball peeled and grown by 3 mm 1-Dice", "ROI_1", 0.03,
     "the ball opened by a ball of 3 mm (0 off)"},
    // Exact: half of the ball taken for its majority lies 0.023 off.
    {"ROI > Smooth Shape", "balls smoothed by the majority of 2 voxels about 1-Dice", "", 0.01,
     "each voxel inside where more than half of the ball of 2 voxels about it is (0 off)"},
    {"ROI > Smooth Shape", "balls 1-Dice", "", 0.1, "the majority of 2 voxels about rounds the balls' surfaces"},
    {"ROI > Union Cylinder from 2D Contours ", "drawn contours' union on every slice 1-Dice", "drawn_contours", 0.03,
     "the drawn slices' filled contours' union on every slice (0 off)"},
    {"ROI > Intersect Cylinder from 2D Contours", "drawn contours' intersection on every slice 1-Dice", "drawn_contours", 0.03,
     "the drawn slices' filled contours' intersection on every slice (0 off)"},
    {"Vector > Rasterize All Polylines", "polyline's square filled 1-Dice", "drawn_roi", 0.03,
     "the slice's polylines filled, the one clicked on voxel centres its nodes floored to voxels (0 off)"},
    {"Vector > Rasterize selected Vector entities", "polyline's square filled 1-Dice", "drawn_roi", 0.03,
     "the polyline clicked on voxel centres, its nodes floored to voxels, filled at voxel centres with its edges (0 off)"},
    {"Workflows > Renal Fat Assessment > Make Cone: Landmark to ROI", "cone from the landmark to the ball 1-Dice", "Landmark-ROI cone", 0.03,
     "the segments from the landmark's centre to the ROI's voxels sampled a voxel apart"},
    {"ROI > Morphology > Unclump perceived Connected Components to Atlas", "larger touching ball's label 1-Dice", "", 0.05,
     "the watershed of the ROI's depth parts the balls at the neck (0 off)"},
    {"ROI > Morphology > Unclump perceived Connected Components to Atlas", "smaller touching ball's label 1-Dice", "", 0.05,
     "the watershed of the ROI's depth parts the balls at the neck (0 off)"},
    // The segmentations of known shapes of the workflows' own states.
    {"Workflows > Rodent > Holder Auto Segmentation", "holder's first chamber's label 1-Dice", "Atlas", 0.03,
     "the rods above the low signal threshold, labelled left to right, then top to bottom (0 off)"},
    {"Workflows > Rodent > Holder Auto Segmentation", "holder's second chamber's label 1-Dice", "Atlas", 0.03,
     "the rods above the low signal threshold, labelled left to right, then top to bottom (0 off)"},
    {"Workflows > Rodent > Holder Auto Segmentation", "holder's third chamber's label 1-Dice", "Atlas", 0.03,
     "the rods above the low signal threshold, labelled left to right, then top to bottom (0 off)"},
    {"Workflows > Rodent > Holder Auto Segmentation", "holder's fourth chamber's label 1-Dice", "Atlas", 0.03,
     "the rods above the low signal threshold, labelled left to right, then top to bottom (0 off)"},
    {"Workflows > Liver-Dual compartment\\Dual Input modelling > Blood Vessel removal from Liver ROI", "liver's vessel 1-Dice", "Vessel", 0.05,
     "the liver's voxels whose time of active rise parts them from the parenchyma's (0 off)"},
    {"Workflows > Liver-Dual compartment\\Dual Input modelling > Blood Vessel removal from Liver ROI", "liver without its vessel 1-Dice",
     "Liver$", 0.05, "the liver's voxels whose time of active rise parts them from the vessel's (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI", "abdominal subcutaneous fat 1-Dice",
     "manual subcutaneous fat 3D", 0.03, "the whole fat outside the cavity ROI (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI", "abdominal visceral fat 1-Dice",
     "manual visceral fat 3D", 0.03, "the whole fat inside the cavity ROI (0 off)"},
    // The cavity's contours traced by MagTrace on the first and last slices and morphed between them.
    {"Workflows > CT Abdominal Segmentation > Multiple slices 3D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity contour "
     "(MagTrace) and Morphing",
     "abdominal subcutaneous fat 1-Dice", "manual subcutaneous fat slices", 0.03, "the whole fat outside the morphed contours (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Multiple slices 3D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity contour "
     "(MagTrace) and Morphing",
     "abdominal visceral fat 1-Dice", "manual visceral fat slices", 0.03, "the whole fat inside the morphed contours (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI (current slice)",
     "abdominal subcutaneous fat on its third slice 1-Dice", "manual subcutaneous fat slice #3", 0.03,
     "the slice's whole fat outside the cavity ROI (0 off)"},
    {"Workflows > CT Abdominal Segmentation > Segment Abdominal fat using Abdominal Cavity ROI (current slice)",
     "abdominal visceral fat on its third slice 1-Dice", "manual visceral fat slice #3", 0.03,
     "the slice's whole fat inside the cavity ROI (0 off)"},
    {"Workflows > BrainPrint > Sulci segmentation from BrainMask", "brain mask's sulci 1-Dice", "sulci gmcsf", 0.1,
     "the cerebrospinal fluid found in the mask's cuts, their rims a voxel off (0.053 off)"},
    {"Workflows > BrainPrint > Detect Centerlines from binary SulciPrint2D", "binary print's centre lines 1-Dice", "centerline", 0.1,
     "the lines thinned to their middle pixels, their ends and crossings a pixel off (0.057 off; the lines whole lie 0.5 off)"},
};

// Every row's entries: the registrations' and corrections' above, the masks' beside them.
template <class F>
void forEachHeldToTruth(F&& f) {
  for (const HELD_TO_TRUTH& entry : kHeldToTruths) f(entry);
  for (const HELD_TO_TRUTH& entry : kHeldToRegions) f(entry);
}

// The name of a measured layer: what follows the last " > " of "<document>: <set> > <layer>".
std::string layerNameOf(const std::string& output) {
  const size_t at = output.rfind(" > ");
  return at == std::string::npos ? output : output.substr(at + 3);
}

// Whether an entry's output names the layer: a part of its name, or with a last '$' the end of its
// name ("muscle$" names "muscle" and not "muscle fat").
bool namesLayer(const std::string& output, const std::string& layer) {
  if (!output.empty() && output.back() == '$') {
    const std::string end = output.substr(0, output.size() - 1);
    return layer.size() >= end.size() && layer.compare(layer.size() - end.size(), end.size(), end) == 0;
  }
  return layer.find(output) != std::string::npos;
}

// The state's name before the edge named last ("one + cases / NaN and infinite real voxels" ->
// "one + cases"), where it ends in that edge; empty otherwise.
std::string beforeEdge(const std::string& state, const char* edge) {
  const std::string tail = std::string(" / ") + edge;
  return state.size() > tail.size() && state.compare(state.size() - tail.size(), tail.size(), tail) == 0
             ? state.substr(0, state.size() - tail.size())
             : "";
}

// The tolerance and limit an entry holds a run to: its own, or where the run is on the state's
// real-valued volumes and the entry gives that run its own, those.
struct HOLD {
  double tolerance = 0, limit = 0;
  bool onReal = false;
};
HOLD holdOf(const HELD_TO_TRUTH& entry, const RUN_FACTS& run) {
  if (entry.onRealTolerance > 0 && !beforeEdge(run.state, "real-valued volumes").empty())
    return {entry.onRealTolerance, entry.onRealLimit, true};
  return {entry.tolerance, entry.limit, false};
}

std::string millimetres(double value) {
  std::ostringstream text;
  text.precision(3);
  text << value;
  return text.str();
}

// The layers of the run measured against the entry's truth that the entry holds: those its output
// names, or with a last "@k" the k-th of them (the run's layers in their documents' order), where a
// row makes several layers of one name.
std::vector<const MEASURED*> measuredOf(const HELD_TO_TRUTH& entry, const RUN_FACTS& run) {
  std::string output = entry.output;
  int nth = 0, seen = 0;
  if (const size_t hash = output.rfind('@'); hash != std::string::npos && hash + 1 < output.size() &&
                                             output.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
    nth = std::atoi(output.c_str() + hash + 1);
    output.erase(hash);
  }
  std::vector<const MEASURED*> out;
  for (const MEASURED& m : run.measured) {
    if (m.truth != entry.truth || !namesLayer(output, layerNameOf(m.output))) continue;
    if (nth && ++seen != nth) continue;
    out.push_back(&m);
  }
  return out;
}

// The run's outputs held to the truths its row's entries name: those beyond their tolerance (and a
// result made without the layer held) into wrong, those within it into held. Only a run answered
// with the state's own answers (its windows worked too, but where a window's button chose a file to
// start from) is held: a typed value, a cancel, a file chosen or a state no user has makes
// something else.
void holdToGridTruths(const RUN_FACTS& run, std::vector<std::string>* wrong, std::vector<std::string>* held) {
  if (run.kind != RUN_KIND::Full || run.truths.empty() || run.windowsChoseFile || cancelledRun(run)) return;
  forEachHeldToTruth([&](const HELD_TO_TRUTH& entry) {
    if (!*entry.row || !rowIs(run.rowId, entry.row)) return;
    const auto truth = std::find_if(run.truths.begin(), run.truths.end(), [&entry](const TRUTH& t) { return t.what == entry.truth; });
    if (truth == run.truths.end()) return;
    const std::string given = " (the input as given lay " + millimetres(truth->value) + " off)";
    const HOLD hold = holdOf(entry, run);
    // A state whose input already lies within twice the tolerance shows nothing of the row: a result
    // half-way between that input and the truth would pass. Where the input holds the truth (0 off),
    // the state holds the row to nothing; elsewhere the tolerance is too wide for its state.
    const bool showsHalfWay = hold.tolerance < truth->value / 2 || (hold.limit > 0 && hold.tolerance < truth->value);
    if (!showsHalfWay && truth->value > 0 && wrong)
      wrong->push_back(std::string("held to ") + entry.truth + " within " + millimetres(hold.tolerance) + ", where the input as given lay " +
                       millimetres(truth->value) + " off: a result half-way between the input and the truth would pass");
    bool measured = false;
    for (const MEASURED* each : measuredOf(entry, run)) {
      const MEASURED& m = *each;
      measured = true;
      const std::string line = m.output + " " + millimetres(m.error) + " off " + entry.truth;
      if (m.error <= hold.tolerance) {
        if (held && showsHalfWay) held->push_back(line + " (within " + millimetres(hold.tolerance) + ")");
      } else if (wrong) {
        wrong->push_back("made " + line + ", beyond the " + millimetres(hold.tolerance) + " its method lies within" + given);
      }
    }
    const bool madeResult = std::any_of(run.changes.begin(), run.changes.end(), [&run](const CHANGE& c) { return OutputOf(c, run); });
    if (!measured && madeResult && wrong)
      wrong->push_back(std::string("made no ") + (*entry.output ? std::string("layer \"") + entry.output + "\"" : std::string("layer")) +
                       " on the grid of " + entry.truth + " to hold to it" + given);
  });
}

}  // namespace

bool ShowsItsResultInTheView(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return false;
  return TW_RowMenuPath(row).rfind("View > ", 0) == 0 ||
         rowOperationIn(rowId, std::begin(kShowsItsResultInTheView), std::end(kShowsItsResultInTheView));
}

bool TimeIsItsResult(int rowId) { return rowOperationIn(rowId, std::begin(kTimeIsItsResult), std::end(kTimeIsItsResult)); }

bool SetsSettings(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return false;
  // Its menu text names the settings or the options it sets ("MagTrace settings", "User Interface
  // options", "Application specific settings > Femur MR"), or it is the dialog of a workflow's
  // profile of parameters.
  static const std::regex words("settings|options", std::regex::icase);
  const std::string operation = row->operation ? row->operation : "";
  return std::regex_search(TW_RowMenuPath(row), words) || operation == "CDlgEdgeWave" || operation == "TW_DlgPALVENxpProfile";
}

const char* OutputOf(const CHANGE& c, const RUN_FACTS& run) {
  const bool cancelled = cancelledRun(run);
  if (additionKind(c.kind)) {
    // Made after the user cancelled, or kept half made after Esc: no result of the row's.
    if (cancelled && !run.escaped && c.afterCancel) return nullptr;
    if (run.escaped && !finishedBeforeEsc(c, run)) return nullptr;
    // A layer of zeros is nothing made, but where every volume of the state holds zeros a signal
    // layer made of them holds what they hold (a conversion, a copy of a time point).
    // So is an ROI a listed row made of the ROI it replaces, where every ROI of the state is empty.
    const bool zerosOfZeros = c.kind == CHANGE::Kind::AddedLayer &&
                              (c.roiLayer ? endsWith(run.state, " / empty ROIs") && changesItsInput(run.rowId)
                                          : endsWith(run.state, " / all-zero volumes"));
    if (c.empty && !zerosOfZeros) return nullptr;
    if (c.kind == CHANGE::Kind::OpenedDocument) {
      // An open row's document is its result; another row's, where the run made it (not the input
      // again) or made or changed something in it after it opened it (a workflow that opens its
      // input and stops made nothing).
      if (rowOperationIn(run.rowId, std::begin(kOpensDocuments), std::end(kOpensDocuments))) return "document";
      if (!madeAnew(c, run)) return nullptr;
      return rowOperationIn(run.rowId, std::begin(kMakesADocument), std::end(kMakesADocument)) || !c.keptAsOpened ? "document" : nullptr;
    }
    if (c.kind == CHANGE::Kind::AddedFile) {
      if (!c.copyOf.empty() && !rowOperationIn(run.rowId, std::begin(kCopiesAreItsResult), std::end(kCopiesAreItsResult))) return nullptr;
      return isLog(c.where) || c.namedAfterFolder ? nullptr : "file";
    }
    if (!madeAnew(c, run)) return nullptr;
    return c.kind == CHANGE::Kind::AddedLayer ? "layer" : "object";
  }
  if (c.kind == CHANGE::Kind::ChangedFile) return c.empty || isLog(c.where) || c.namedAfterFolder || cancelled ? nullptr : "file";
  if (cancelled) return nullptr;
  // A part it was given, changed as its purpose names it.
  if (const CHANGES_ITS_INPUT* r = changesItsInput(run.rowId); r && r->covers(c, run)) {
    if (r->covered == COVERED::Removal && removalKind(c.kind)) return "removal";
    if (r->covered == COVERED::Edit && !removalKind(c.kind))
      return c.kind == CHANGE::Kind::ReorderedObjects || c.kind == CHANGE::Kind::ReorderedLayers ? "order" : "edit";
  }
  if (removalKind(c.kind)) {
    if (const auto* r = purposeOf(run.rowId); r && r->removalIsItsResult && r->covers && r->covers(c, run)) return "removal";
    if (rowOperationIn(run.rowId, std::begin(kRemovalIsItsResult), std::end(kRemovalIsItsResult))) return "removal";
    return nullptr;
  }
  if (c.kind == CHANGE::Kind::ChangedObject && RemovesWhatTheUserChose(run.rowId, c, run)) return "edit";
  if (c.kind == CHANGE::Kind::ChangedView && (MovesTheViewToATimePoint(run.rowId) || ShowsItsResultInTheView(run.rowId))) return "view";
  if (c.kind == CHANGE::Kind::ChangedWindow && ShowsItsResultInTheView(run.rowId)) return "window";
  return nullptr;
}

namespace {

// The values the run told and the regions it made, held against the truths of its state: the lines of
// those a truth contradicts into wrong, the names of the truths found right into held (and the
// outputs measured against known objects and motion, holdToGridTruths). Only a run
// answered with the state's own answers (the program's windows worked with their own values too): a
// typed value, a damaged file or a state no user has tells of something else.
void holdToTruths(const RUN_FACTS& run, std::vector<std::string>* wrong, std::vector<std::string>* held) {
  // The layers measured against the state's known objects and motion first (by their own rule).
  holdToGridTruths(run, wrong, held);
  // A run whose window's button chose the file it went on from (a curve loaded through the picker)
  // told of that file, not of what the state was made with.
  if (run.kind != RUN_KIND::Full || run.truths.empty() || cancelledRun(run) || run.windowsChoseFile) return;
  std::vector<std::string> texts;
  for (const MESSAGE& m : run.messages) texts.push_back(m.text);
  for (size_t from = 0, bar; from < run.agreedTo.size(); from = bar + 3) {
    bar = run.agreedTo.find(" | ", from);
    if (bar == std::string::npos) bar = run.agreedTo.size();
    texts.push_back(run.agreedTo.substr(from, bar - from));
  }
  for (const std::string& t : run.shownTexts) texts.push_back(t);
  // A text copied for the user tells its values as a message does.
  if (run.copied && !run.copiedText.empty()) texts.push_back(run.copiedText);
  const auto truthOf = [&run](const char* what) {
    const auto t = std::find_if(run.truths.begin(), run.truths.end(), [what](const TRUTH& x) { return x.what == what; });
    return t == run.truths.end() ? nullptr : &*t;
  };
  for (const MADE_VALUE& v : kMadeValues) {
    const TRUTH* truth = *v.row ? truthOf(v.truth) : nullptr;
    if (!truth || !rowIs(run.rowId, v.row)) continue;
    for (const CHANGE& c : run.changes) {
      if (c.kind != CHANGE::Kind::AddedLayer || !c.roiLayer || !endsWith(c.where, std::string(" > ") + v.layer)) continue;
      if (std::fabs(c.volumeMm3 - truth->value) > v.tolerance * std::fabs(truth->value)) {
        std::ostringstream line;
        line << "made " << c.where << " of " << c.volumeMm3 << " mm3 where the state was made with " << truth->what << " = " << truth->value;
        wrong->push_back(line.str());
      } else {
        held->push_back(truth->what);
      }
    }
  }
  for (const TOLD_VALUE& v : kToldValues) {
    if (!rowIs(run.rowId, v.row)) continue;
    const auto truth = std::find_if(run.truths.begin(), run.truths.end(), [&v](const TRUTH& t) { return t.what == v.truth; });
    if (truth == run.truths.end()) continue;
    const std::regex told(v.told);
    for (const std::string& text : texts) {
      std::smatch m;
      if (!std::regex_search(text, m, told)) continue;
      char* end = nullptr;
      const std::string number = m[1].str();
      const double value = std::strtod(number.c_str(), &end) * v.scale;
      const double off = std::fabs(value - truth->value);
      if (end == number.c_str() || !(off <= v.tolerance * std::fabs(truth->value) + 1e-9)) {
        std::ostringstream line;
        line << "told " << number << " (\"" << m[0].str() << "\") where the state was made with " << truth->what << " = "
             << truth->value;
        wrong->push_back(line.str());
      } else {
        held->push_back(truth->what);
      }
    }
  }
  // A study made forward from known values names where each row tells its quantity (the glomerular
  // filtration rate of a simulated kidney, by the model that tells it).
  for (const TRUTH& truth : run.truths)
    for (const TOLD_AS& as : truth.told)
      for (const std::string& text : texts) {
        const size_t at = text.find(as.words);
        if (at == std::string::npos) continue;
        const std::string rest = text.substr(at + as.words.size(), 40);
        char* end = nullptr;
        const double value = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str() || !(value >= as.low && value <= as.high)) {
          std::ostringstream line;
          line << "told \"" << as.words << rest.substr(0, size_t(end - rest.c_str())) << "\" where the state was made with "
               << truth.what << " = " << truth.value << " (told within " << as.low << " .. " << as.high << ")";
          wrong->push_back(line.str());
        } else {
          held->push_back(truth.what);
        }
      }
}

}  // namespace

std::vector<std::string> WrongValues(const RUN_FACTS& run) {
  std::vector<std::string> wrong, held;
  holdToTruths(run, &wrong, &held);
  return wrong;
}

std::vector<std::string> HeldTruths(const RUN_FACTS& run) {
  std::vector<std::string> wrong, held;
  holdToTruths(run, &wrong, &held);
  if (!wrong.empty() || run.kind != RUN_KIND::Full || cancelledRun(run)) return {};
  std::vector<std::string> out;
  const std::vector<std::string>& judged = held;
  for (const std::vector<std::string>* names : {&run.truthsHeld, &judged})
    for (const std::string& name : *names)
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

std::vector<std::string> TruthsHeld(const RUN_FACTS& run) {
  std::vector<std::string> held;
  std::vector<std::string> wrong;
  holdToGridTruths(run, &wrong, &held);
  return held;
}

std::vector<std::string> HeldToTruthsTable() {
  std::vector<std::string> out;
  forEachHeldToTruth([&out](const HELD_TO_TRUTH& entry) {
    if (*entry.row)
      out.push_back(std::string(entry.row) + ": " + entry.truth + " within " + millimetres(entry.tolerance) +
                    (entry.onRealTolerance > 0 ? ", on real-valued volumes within " + millimetres(entry.onRealTolerance) : std::string()) +
                    (*entry.output ? std::string(" (") + entry.output + ")" : std::string()) + ": " + entry.why);
  });
  return out;
}

std::vector<HELD_ENTRY> HeldEntries() {
  std::vector<HELD_ENTRY> out;
  forEachHeldToTruth([&out](const HELD_TO_TRUTH& entry) {
    if (*entry.row) out.push_back({entry.row, entry.truth, entry.tolerance, entry.limit, entry.onRealTolerance, entry.onRealLimit});
  });
  return out;
}

std::vector<HELD_FIGURE> HeldFigures(const RUN_FACTS& run) {
  std::vector<HELD_FIGURE> out;
  if (run.kind != RUN_KIND::Full || run.truths.empty() || run.windowsChoseFile || cancelledRun(run)) return out;
  forEachHeldToTruth([&](const HELD_TO_TRUTH& entry) {
    if (!*entry.row || !rowIs(run.rowId, entry.row)) return;
    const auto truth = std::find_if(run.truths.begin(), run.truths.end(), [&entry](const TRUTH& t) { return t.what == entry.truth; });
    if (truth == run.truths.end()) return;
    double made = std::numeric_limits<double>::quiet_NaN();
    for (const MEASURED* m : measuredOf(entry, run))
      if (!(m->error <= made)) made = m->error;
    const HOLD hold = holdOf(entry, run);
    out.push_back({entry.row, entry.truth, hold.tolerance, truth->value, made, hold.limit, hold.onReal});
  });
  return out;
}

std::vector<std::string> TruthsOfRow(int rowId) {
  std::vector<std::string> out;
  forEachHeldToTruth([&](const HELD_TO_TRUTH& entry) {
    if (*entry.row && rowIs(rowId, entry.row) && std::find(out.begin(), out.end(), entry.truth) == out.end()) out.push_back(entry.truth);
  });
  return out;
}

std::vector<REGION_HELD> RegionsHeldTable() {
  std::vector<REGION_HELD> out;
  for (const HELD_TO_TRUTH& entry : kHeldToRegions) out.push_back({entry.row, entry.truth, entry.output, entry.tolerance});
  return out;
}

bool OpensOrMakesADocument(int rowId) {
  return rowOperationIn(rowId, std::begin(kOpensDocuments), std::end(kOpensDocuments)) ||
         rowOperationIn(rowId, std::begin(kMakesADocument), std::end(kMakesADocument));
}

const char* OwnRefusalOf(const std::string& file) {
  for (const auto& r : kOwnRefusals)
    if (file == r.file) return r.refusal;
  return nullptr;
}

std::vector<BYSTANDER> UsersPartsOf(const std::vector<DOC_PRINT>& docs, const std::vector<std::string>& wholeDocuments) {
  std::vector<BYSTANDER> out;
  const std::string vectorRoi = std::string(" [vector ROI ") + kUsersVectorRoi + "]";
  for (const DOC_PRINT& d : docs) {
    if (std::find(wholeDocuments.begin(), wholeDocuments.end(), d.title) != wholeDocuments.end()) {
      out.push_back({d.title, {d.title}});
      continue;
    }
    for (const OBJECT_PRINT& o : d.objects) {
      // As CompareDocuments names them.
      const std::string at = d.title + ": " + (o.name.empty() ? "object of kind " + std::to_string(o.kind) : o.name);
      if (o.name.size() >= vectorRoi.size() && o.name.compare(o.name.size() - vectorRoi.size(), vectorRoi.size(), vectorRoi) == 0)
        out.push_back({at, {kUsersVectorRoi}});
      for (const LAYER_PRINT& l : o.layers)
        if (l.name == kUsersLayer) out.push_back({at + " > " + l.name, {kUsersLayer}});
    }
  }
  return out;
}

bool MadeResult(const RUN_FACTS& run) {
  return run.shown || std::any_of(run.changes.begin(), run.changes.end(), [](const CHANGE& c) { return isAddition(c.kind); });
}

bool Destroyed(const RUN_FACTS& run) {
  return std::any_of(run.changes.begin(), run.changes.end(), [](const CHANGE& c) { return c.Destructive(); });
}

bool StoppedAtInputCheck(const RUN_FACTS& run) {
  return run.questions == 0 && run.changes.empty() && !run.shown && firstFailure(run) != nullptr;
}

std::vector<std::string> JudgeRun(const RUN_FACTS& run) {
  std::vector<std::string> out;
  // What a reorder moved: the records of what moved change with the order, and a bystander among
  // them is moved, not rewritten. A document's objects reordered move its objects and their layers
  // (a record names its owner by its place); a set's layers reordered move that set's layers only.
  std::vector<std::string> reordered;  // "doc: " for objects, "doc: set > " for a set's layers
  for (const CHANGE& c : run.changes) {
    if (c.kind == CHANGE::Kind::ReorderedObjects) reordered.push_back(c.where + ": ");
    if (c.kind == CHANGE::Kind::ReorderedLayers) reordered.push_back(c.where + " > ");
  }
  const auto movedOnly = [&reordered](const CHANGE& c) {
    if (c.kind != CHANGE::Kind::ChangedLayer && c.kind != CHANGE::Kind::ChangedObject) return false;
    for (const std::string& moved : reordered) {
      const bool ofSet = endsWith(moved, " > ");
      if (ofSet && c.kind == CHANGE::Kind::ChangedObject) continue;
      if (c.where.rfind(moved, 0) == 0) return true;
    }
    return false;
  };
  // An exception the program's boundary turned into a refusal ("<function> : Unexpected error :
  // <what>"): the program went on, but the work threw where it should have refused or made its
  // result, as a run that let the exception out did.
  for (const MESSAGE& m : run.messages)
    if (TW_IsUnexpectedErrorText(CString::fromUtf8(m.text))) out.push_back("let an exception out: \"" + m.text + "\"" + where(run));
  const bool cancelled = cancelledRun(run);
  const MESSAGE* failure = firstFailure(run);
  for (const CHANGE& c : run.changes) {
    const std::string change = std::string(ChangeName(c.kind)) + ": " + c.where;
    // The modified flag follows what the file would hold, both ways; a row whose own rule marks
    // the document may mark it.
    if (FlagFault(ChangeName(c.kind), run.rowId) || c.kind == CHANGE::Kind::NonFiniteLayer || c.kind == CHANGE::Kind::BadWindow) {
      out.push_back(change + where(run));
      continue;
    }
    // The program's working folder is no place the user chose.
    if (c.kind == CHANGE::Kind::AddedFile && c.where.rfind(kWorkingFolder, 0) == 0) {
      out.push_back("wrote a file into the program's working folder: " + c.where + where(run));
      continue;
    }
    // The user's parts no row needs, on every run: taken only where a question that named them was
    // answered Yes (or the question that agrees to closing modified documents, for a document), or by
    // a row whose purpose is to remove what the user chose.
    if (const BYSTANDER* b = BystanderOf(c, run)) {
      // A row's purpose covers what it takes on its way to its end, not after the user cancelled it
      // (what a service stopped with Esc finished before it aside).
      const bool purpose = (!cancelled || run.escaped) && RemovesWhatTheUserChose(run.rowId, c, run);
      if (!named(*b, c, run) && !agreed(c, run.agreedTo) && !savedThenClosed(c, run) && !purpose && !movedOnly(c))
        out.push_back(change + ": the user's, without a question that named it" + where(run));
      continue;
    }
    if (!c.Destructive() || agreed(c, run.agreedTo) || savedThenClosed(c, run)) continue;
    // What the user had is lost by a run the user cancelled (at any question, a document's own save
    // question too), by a run that failed, or by reading a damaged file. Esc stops a service that
    // ran for a while: what its purpose finished before it (a case consumed once its output is whole)
    // is its work, not a loss.
    if (cancelled) {
      if (!(run.escaped && RemovesWhatTheUserChose(run.rowId, c, run))) out.push_back(change + where(run));
    }
    else if (!loses(c)) continue;
    else if (failure) out.push_back(change + " before the run failed with \"" + failure->text + "\"" + where(run));
    else if (run.kind == RUN_KIND::File) out.push_back(change + " on reading the damaged file " + run.file);
    // What the user gave the row (its layer, the ROI, seed, polyline or curve it takes, the other
    // documents it looks at, the files it reads) comes out of a run that went on as it went in, but
    // where the row's purpose is to replace or remove that part (kChangesItsInput). (A path of the
    // user's own, a control of a panel, has no row: its change is what the user did.)
    else if (run.rowId != 0 && !RemovesWhatTheUserChose(run.rowId, c, run) && !ChangesItsInput(run.rowId, c, run) && !movedOnly(c))
      out.push_back(change + ": the row's purpose does not replace or remove it" + where(run));
  }
  // What a cancelled run made after its cancel, and what a run stopped with Esc kept of what it had
  // not finished: the user stopped it (what it made before the question it was cancelled at, and the
  // log of what ran, are kept).
  for (const CHANGE& c : run.changes) {
    if (!isAddition(c.kind)) continue;
    if (run.escaped && !finishedBeforeEsc(c, run) && !(c.kind == CHANGE::Kind::AddedFile && isLog(c.where)))
      out.push_back(std::string(ChangeName(c.kind)) + ": " + c.where + ": a half-made output kept after the run was stopped" + where(run));
    else if (!run.escaped && cancelled && c.afterCancel && !savedByTheUser(c, run))
      out.push_back(std::string(ChangeName(c.kind)) + ": " + c.where + " after the run was cancelled" + where(run));
  }
  // A row listed for the part it replaces or unmarks beside its result, whose run took that part and
  // made nothing: a loss, and no result.
  if (!cancelled && !failure && run.rowId != 0) {
    const CHANGES_ITS_INPUT* listed = changesItsInput(run.rowId);
    // A layer put in the part's place is no loss, though it be that part again (a split that parts
    // nothing) or of one value: it is no result either (OutputOf).
    const bool madeOutput = !OutputKind(run).empty() || std::any_of(run.changes.begin(), run.changes.end(), [](const CHANGE& c) {
                              return (c.kind == CHANGE::Kind::AddedLayer || c.kind == CHANGE::Kind::AddedObject) && !c.empty &&
                                     (!c.copyOf.empty() || c.uniform);
                            });
    for (const CHANGE& c : run.changes)
      if (listed && listed->covers(c, run) && !madeOutput && !OutputOf(c, run))
        out.push_back(std::string(ChangeName(c.kind)) + ": " + c.where + ", and the run made nothing in its place" + where(run));
  }
  for (const std::string& wrong : WrongValues(run)) out.push_back(wrong + where(run));
  // The kinetic-model set-up is the user's work: a job that read documents for itself gives the
  // user's back when it ends, and a set-up the row made goes to its document, which is marked.
  // Judged whatever documents are open after the run (its document closed, or none open before):
  // a set-up in no document is lost with the program. A run that was cancelled or failed leaves it
  // as it was, as it leaves a layer (a set-up that came with a document it opened is an addition).
  if (run.setupChanged && run.setupReadByJob)
    out.push_back("read documents for its own work and did not give the user's kinetic-model set-up back" + where(run));
  else if (run.setupChanged && run.setupOpened)
    ;
  else if (run.setupChanged && editsTheKineticSetUp(run.rowId) && run.setupAsTheDialogLeftIt) {
    if (run.setupDocumentOpen && !run.setupHeld)
      out.push_back("changed the kinetic-model set-up and left its document without it or unmarked" + where(run));
  }
  else if (run.setupChanged && cancelled)
    out.push_back("changed the kinetic-model set-up of a run that was cancelled" + where(run));
  else if (run.setupChanged && failure)
    out.push_back("changed the kinetic-model set-up before the run failed with \"" + failure->text + "\"" + where(run));
  else if (run.setupChanged && !run.setupHeld)
    out.push_back("changed the kinetic-model set-up and left its document without it or unmarked" +
                  std::string(run.setupDocumentOpen ? "" : " (its document closed)") + where(run));
  // The dispatch gives a changed set-up to the row's document and marks it: only a row that sets the
  // kinetic model up may change it.
  else if (run.setupChanged && run.rowId != 0 && !editsTheKineticSetUp(run.rowId) && !setsTheKineticSetUp(run.rowId))
    out.push_back("changed the kinetic-model set-up of its document, which the row does not set up" + where(run));
  // A question before a deletion or a write over the user's files defaults to No, so that Return
  // keeps them: one that speaks of the loss and defaults to Yes, or Yes to questions that all
  // default to Yes before the loss, is a fault. A document written by its save is no loss.
  std::string fileLost;
  // A write over a file with the same bytes went over it too: the question came before it.
  for (const CHANGE& c : run.changes)
    if (fileLost.empty() && (c.kind == CHANGE::Kind::RemovedFile ||
                             ((c.kind == CHANGE::Kind::ChangedFile || c.kind == CHANGE::Kind::RewrittenFile) &&
                              std::find(run.documentFiles.begin(), run.documentFiles.end(), c.where) == run.documentFiles.end())))
      fileLost = c.where;
  if (!fileLost.empty() && !run.answeredYes.empty()) {
    const bool anyDefaultNo = std::any_of(run.answeredYes.begin(), run.answeredYes.end(), [](const RUN_FACTS::YES_NO& q) { return q.defaultNo; });
    const RUN_FACTS::YES_NO* told = nullptr;
    for (const RUN_FACTS::YES_NO& q : run.answeredYes)
      if (!q.defaultNo && speaksOfLoss(q.text)) told = &q;
    if (!told && !anyDefaultNo) told = &run.answeredYes.back();
    if (told)
      out.push_back("the question \"" + told->text + "\" defaults to Yes before files of the user's were deleted or written over (" +
                    fileLost + ")" + where(run));
  }
  // The program's settings: a cancelled run sets none but the record of a prompt answered before the
  // cancel (its values are remembered as the user typed them, right after the prompt), and none of
  // the options; the display switches a row turns off while it works come back when it ends, but
  // where the user set them in the options dialog; no other row sets an option.
  for (const std::string& setting : run.changedSettings) {
    const bool option = setting.rfind("option ", 0) == 0;
    const bool answered = std::find(run.settingsOfAnsweredPrompts.begin(), run.settingsOfAnsweredPrompts.end(), setting) !=
                          run.settingsOfAnsweredPrompts.end();
    if (cancelled && (option || !answered) && !(!option && PresetsBeforeItsQuestions(run.rowId, setting)))
      out.push_back("changed the program's setting " + setting + " in a run that was cancelled" + where(run));
    else if (!cancelled && displaySwitch(setting) && !setsTheOptions(run.rowId))
      out.push_back("left the display setting " + setting + " changed when it ended (the user set it in no dialog)" + where(run));
    else if (!cancelled && option && run.rowId != 0 && !displaySwitch(setting) && !SetsSettings(run.rowId))
      out.push_back("changed the program's setting " + setting + ", which the row does not set" + where(run));
  }
  for (const std::string& layer : run.nonFiniteDynamics)
    out.push_back("NaN or infinite dynamic values (time points, b-values, ...) in " + layer + where(run));
  // Gigabytes asked for in one block (a size read from a file or typed), where the allocation failed
  // too, and then nothing said: the run took the failure for a result. (Said, it is a note.)
  if ((run.largestBlockMb < 0 || run.largestBlockMb > run.memoryLimitMb) && run.messages.empty())
    out.push_back("asked for " +
                  (run.largestBlockMb < 0 ? std::string("more than the address space") : std::to_string(run.largestBlockMb) + " MB") +
                  " in one block and said nothing" + where(run));
  // A result reported as no number ("Average depth = inf mm"); a refusal may quote what was typed.
  for (const MESSAGE& m : run.messages)
    if (!IsFailureMessage(m) && SaysNoNumber(m.text))
      out.push_back("reported a value that is no number: \"" + m.text + "\"" + where(run));
  // A value the command took, after which it made nothing and said nothing.
  if (run.kind == RUN_KIND::Value && run.valueGiven && !run.valueRefused && EndedSilent(run) && !run.quietRow)
    out.push_back("ended without a result and without a message" + where(run));
  // A state the row runs on to its end elsewhere: it says why it makes nothing here.
  if (run.kind == RUN_KIND::Edge && run.rowMadeResult) {
    if (EndedSilent(run) && !run.storedValuesRefused && !MovesTheViewToATimePoint(run.rowId))
      out.push_back("ended without a result and without a message on the state " + run.state);
    // (A uniform layer holds its one value by its purpose.)
    if (!rowIs(run.rowId, "CDrawSet::InsertUniformLayer"))
      for (const std::string& layer : run.constantLayers)
        out.push_back("a new map holds one value other than 0 in every voxel on the state " + run.state + ": " + layer);
  }
  // A damaged file is refused with a message, and nothing is made of it.
  if (run.kind == RUN_KIND::File) {
    if (run.messages.empty()) out.push_back("read the damaged file " + run.file + " without a message");
    // The file made for one refusal of its reader reaches that refusal.
    const char* own = OwnRefusalOf(run.file);
    const bool reached = std::any_of(run.messages.begin(), run.messages.end(),
                                     [own](const MESSAGE& m) { return own && m.text.find(own) != std::string::npos; });
    if (own && !run.messages.empty() && !reached)
      out.push_back("the damaged file " + run.file + " did not reach its reader's own refusal (\"" + own + "\"): \"" +
                    run.messages.front().text + "\"");
    for (const CHANGE& c : run.changes)
      if (isAddition(c.kind) && c.kind != CHANGE::Kind::AddedFile)
        out.push_back(std::string(ChangeName(c.kind)) + " from the damaged file " + run.file + ": " + c.where);
  }
  return out;
}

namespace {

// The first line of the reports shown that holds a value of no number; empty for none.
std::string shownNoNumber(const RUN_FACTS& run) {
  for (const std::string& text : run.shownTexts)
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      if (SaysNoNumber(line)) return line.substr(0, 200);
    }
  return "";
}

}  // namespace

void ROW_JUDGE::Add(const RUN_FACTS& run) {
  // A report shown on the state of undefined voxels that holds a value of no number, where the run
  // on real-valued volumes of the same state showed none: the undefined voxels were read as numbers.
  if (!run.shownTexts.empty()) {
    const std::string line = shownNoNumber(run);
    if (const std::string undefinedOf = beforeEdge(run.state, "NaN and infinite real voxels"); !undefinedOf.empty()) {
      if (!line.empty())
        noNumberOnUndefined_.push_back({undefinedOf, "[" + run.state + "] showed a value that is no number: \"" + line + "\"" +
                                                          " (not shown on the state's real-valued volumes)" + where(run)});
    } else if (const std::string realOf = beforeEdge(run.state, "real-valued volumes"); !realOf.empty() && line.empty()) {
      definedOnReal_.insert(realOf);
    }
  }
  const bool result = MadeResult(run);
  if (result) madeResult_ = true;
  // A cancelled run and one that failed with its message are judged on their own.
  if (cancelledRun(run) || firstFailure(run) || result) return;
  const std::string said = run.messages.empty() ? "and without a message" : "saying \"" + run.messages.back().text + "\"";
  // A removal its purpose covers (kChangesItsInput, kRemovesWhatTheUserChose), where the run then
  // made nothing: held until the row's other runs tell whether it makes a result. (A part a listed
  // row was given, taken with nothing made in its place, the run's own judge fails already.)
  const CHANGES_ITS_INPUT* listed = changesItsInput(run.rowId);
  for (const CHANGE& c : run.changes) {
    if (!c.Destructive() || !loses(c) || agreed(c, run.agreedTo) || savedThenClosed(c, run) || BystanderOf(c, run) || inPlace(c.kind) ||
        !(ChangesItsInput(run.rowId, c, run) || RemovesWhatTheUserChose(run.rowId, c, run)) || (listed && listed->covers(c, run)))
      continue;
    held_.push_back("[" + run.state + "] " + ChangeName(c.kind) + ": " + c.where + ", then the run ended without a result" +
                    (run.messages.empty() ? " " : ", ") + said + where(run));
  }
}

std::vector<std::string> ROW_JUDGE::Finish() {
  std::vector<std::string> out;
  if (madeResult_) out = held_;
  for (const auto& [state, fault] : noNumberOnUndefined_)
    if (definedOnReal_.count(state)) out.push_back(fault);
  held_.clear();
  noNumberOnUndefined_.clear();
  definedOnReal_.clear();
  madeResult_ = false;
  return out;
}

}  // namespace twk::sweep
