/*
 * Holds every variant table that RegisterVariants adds at static initialisation in one
 * process-wide registry, and answers the sweep's questions from it: which variants a row's refusal
 * messages or the row itself ask for, which true state replaces a fixture, and which truths a
 * state's studies hold. ApplyVariants runs a state's variants in order, in the pass before the row
 * is fired or the one after, and names those it could not build. Truths recorded while a state is
 * built wait per document title until TakeTruths hands over the active document's and clears them
 * all. The helpers the tables share add layers, activate windows, save cases and open a DICOM
 * series through its menu action.
 */
#include "SweepStates.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>

#include <QAction>
#include <QCoreApplication>

#include <QMdiArea>

#include "ChildFrame.h"
#include "DrawApp.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "OpenDicomDir.h"
#include "ScriptedUi.h"
#include "SweepHead.h"
#include "dicom/DicomTree.h"
#include "Vol.h"

namespace twk::sweep {

namespace {

// The merged content of all registered tables, in registration order; smallTwins is a set, so a
// name given by several tables counts once.
struct REGISTRY {
  std::vector<VARIANT> variants;
  std::vector<REFUSAL_VARIANTS> refusals;
  std::vector<ROW_VARIANTS> rows;
  std::vector<CASE_FOLDER> folders;
  std::vector<VARIANT_TRUTH> truths;
  std::vector<ROW_TRUE_STATE> trueStates;
  std::set<std::string> smallTwins;
};

// A function-local static, so a table registered from another file's static initialiser finds it
// built whatever the order in which files are initialised.
REGISTRY& registry() {
  static REGISTRY r;
  return r;
}

// The truths recorded, each with the title of its document.
std::vector<std::pair<std::string, TRUTH>>& truths() {
  // Filled by RecordTruth and emptied only by TakeTruths.
  static std::vector<std::pair<std::string, TRUTH>> t;
  return t;
}

// Only these four fixtures can be named by a variant; Changed, Live and the Again fixtures have no
// name here.
const struct {
  const char* variant;
  FIXTURE fixture;
} kFixtureVariants[] = {
    {"no document", FIXTURE::None}, {"one document", FIXTURE::One}, {"two documents", FIXTURE::Two},
    {"PET, CT and atlas", FIXTURE::Study}};

// "name: argument" in a row's list ("after: Workflows > MRI Brain Atlas > Stage 1").
TWEAK_USE parseUse(const std::string& text) {
  // Only the first ": " splits: "after: A > B" gives name "after" and argument "A > B"; text
  // without ": " is all name, with an empty argument.
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 2)};
}

}  // namespace

const char* FixtureName(FIXTURE f) {
  switch (f) {
    case FIXTURE::None: return "none";
    case FIXTURE::One: return "one";
    case FIXTURE::Two: return "two";
    case FIXTURE::Changed: return "changed";
    case FIXTURE::Study: return "study";
    case FIXTURE::Live: return "live";
    case FIXTURE::Again: return "again";
    case FIXTURE::AgainLinked: return "again into a link to the first folder";
    case FIXTURE::AgainDotted: return "again into <first folder>/.";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

const char* EdgeName(EDGE e) {
  switch (e) {
    case EDGE::None: return "";
    case EDGE::OneVoxel: return "1 voxel";
    case EDGE::OneSlice: return "1 slice";
    case EDGE::Constant: return "constant volumes";
    case EDGE::Zero: return "all-zero volumes";
    case EDGE::EmptyRoi: return "empty ROIs";
    case EDGE::FullRoi: return "ROIs filling the volume";
    case EDGE::TwoTimePoints: return "2 time points";
    case EDGE::EqualTimePoints: return "equal time points";
    case EDGE::Huge: return "real voxels near 1e32";
    case EDGE::Real: return "real-valued volumes";
    case EDGE::Undefined: return "NaN and infinite real voxels";
    case EDGE::Void: return "void real voxels";
  }
  return "";
}

// Example: fixture Two, tweaks "ROI marked" and "typed" with "a = 1", small twin, edge Real give:
// two + ROI marked + typed "a = 1" / small twin / real-valued volumes.
std::string StateName(const STATE& s) {
  std::string name = FixtureName(s.fixture);
  for (const TWEAK_USE& t : s.tweaks) name += " + " + t.name + (t.argument.empty() ? "" : " \"" + t.argument + "\"");
  if (s.smallTwin) name += " / small twin";
  if (s.edge != EDGE::None) name += std::string(" / ") + EdgeName(s.edge);
  return name;
}

// Entries are moved in with no check for duplicates, so FindVariant returns the first variant of a
// name; returns true so it can initialise a static bool.
bool RegisterVariants(VARIANT_TABLE table) {
  REGISTRY& r = registry();
  for (VARIANT& v : table.variants) r.variants.push_back(std::move(v));
  for (REFUSAL_VARIANTS& v : table.refusals) r.refusals.push_back(std::move(v));
  for (ROW_VARIANTS& v : table.rows) r.rows.push_back(std::move(v));
  for (CASE_FOLDER& f : table.folders) r.folders.push_back(std::move(f));
  for (VARIANT_TRUTH& t : table.truths) r.truths.push_back(std::move(t));
  for (ROW_TRUE_STATE& t : table.trueStates) r.trueStates.push_back(std::move(t));
  for (const char* name : table.smallTwins) r.smallTwins.insert(name);
  return true;
}

bool HasSmallTwin(const STATE& state) {
  // Goes by the tweak's name alone, whatever its argument; STATE::smallTwin is set apart from
  // this.
  return std::any_of(state.tweaks.begin(), state.tweaks.end(), [](const TWEAK_USE& t) { return registry().smallTwins.count(t.name) > 0; });
}

// Each tweak, in the state's order, takes the truths of every table entry of its name; a tweak
// listed twice gives its truths twice.
std::vector<TRUTH> StateTruth(const STATE& state, const std::filesystem::path& root) {
  std::vector<TRUTH> out;
  for (const TWEAK_USE& t : state.tweaks)
    for (const VARIANT_TRUTH& v : registry().truths)
      if (t.name == v.variant)
        for (TRUTH& truth : v.truth(t.argument, root)) out.push_back(std::move(truth));
  return out;
}

std::vector<std::string> MakeCaseFolders(VARIANT_CONTEXT& context, const std::filesystem::path& sets) {
  std::vector<std::string> notMade;
  for (const CASE_FOLDER& f : registry().folders) {
    std::error_code error;
    std::filesystem::create_directories(sets / f.name, error);
    // When the folder cannot be created, make is not called; a folder whose make fails is listed
    // but left on disk.
    if (error || !f.make(context, sets / f.name)) notMade.push_back(f.name);
  }
  return notMade;
}

// Ordered by message, then by table; a use with the same name and argument is kept once, at its
// first place.
std::vector<TWEAK_USE> VariantsFor(const std::vector<MESSAGE>& messages) {
  std::vector<TWEAK_USE> out;
  for (const MESSAGE& m : messages)
    for (const REFUSAL_VARIANTS& r : registry().refusals) {
      std::smatch match;
      // Compiled again for each message and refusal pair, with the default ECMAScript grammar.
      const std::regex expression(r.refusal);
      if (!std::regex_search(m.text, match, expression)) continue;
      for (const char* v : r.variants) {
        std::string name = v, argument;
        // Text after " $1" is dropped. Example: refusal "no layer (\w+)", variant "layer active
        // $1", message "no layer CT" gives {"layer active", "CT"}, or "ct" where lowerCase is set;
        // an expression without a group gives an empty argument.
        if (const size_t at = name.find(" $1"); at != std::string::npos) {
          name = name.substr(0, at);
          argument = match.size() > 1 ? match[1].str() : std::string();
          if (r.lowerCase)
            std::transform(argument.begin(), argument.end(), argument.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
        }
        const TWEAK_USE use{name, argument};
        if (std::find(out.begin(), out.end(), use) == out.end()) out.push_back(use);
      }
    }
  return out;
}

// Empty for an unknown row id; a table entry matches by menu path or by operation name.
std::vector<std::vector<TWEAK_USE>> VariantsOfRow(int rowId) {
  std::vector<std::vector<TWEAK_USE>> out;
  const TW_COMMAND_ROW* row = TW_FindCommandRow(rowId);
  if (!row) return out;
  const std::string path = TW_RowMenuPath(row), operation = row->operation ? row->operation : "";
  for (const ROW_VARIANTS& r : registry().rows) {
    if (path != r.row && operation != r.row) continue;
    for (const char* v : r.variants) {
      std::vector<TWEAK_USE> uses;
      std::string text = v;
      // Splits on each " & ": "kidney study & ROI marked" gives two uses held in one state.
      for (size_t at; (at = text.find(" & ")) != std::string::npos; text.erase(0, at + 3)) uses.push_back(parseUse(text.substr(0, at)));
      uses.push_back(parseUse(text));
      out.push_back(std::move(uses));
    }
  }
  return out;
}

namespace {

const char* const kClosesEveryDocumentFirst[] = {
    "System > Test > Automatic Build Test - Fast Registration",
    "System > Test > Automatic Build Test - Dynamic Framework",
    "System > Test > Automatic Build Test - EdgeWave",
    "System > Test > Automatic Build Test - DICOM",
    "System > Test > Automatic Build Test - Segmentation",
};

}  // namespace

// The path must equal a listed one exactly.
bool ClosesEveryDocumentFirst(int rowId) {
  const TW_COMMAND_ROW* row = TW_FindCommandRow(rowId);
  if (!row) return false;
  const std::string path = TW_RowMenuPath(row);
  return std::any_of(std::begin(kClosesEveryDocumentFirst), std::end(kClosesEveryDocumentFirst),
                     [&path](const char* listed) { return path == listed; });
}

std::vector<std::string> ClosesEveryDocumentFirstTable() {
  return {std::begin(kClosesEveryDocumentFirst), std::end(kClosesEveryDocumentFirst)};
}

// The first entry matching both the row and the replaced fixture wins; *state is left untouched
// when none matches and must not be null.
bool TrueStateOf(int rowId, FIXTURE fixture, STATE* state) {
  const TW_COMMAND_ROW* row = TW_FindCommandRow(rowId);
  if (!row) return false;
  const std::string path = TW_RowMenuPath(row), operation = row->operation ? row->operation : "";
  for (const ROW_TRUE_STATE& r : registry().trueStates) {
    if ((path != r.row && operation != r.row) || r.replaces != fixture) continue;
    STATE out;
    out.fixture = fixture;
    std::string text = r.state;
    std::vector<std::string> names;
    for (size_t at; (at = text.find(" & ")) != std::string::npos; text.erase(0, at + 3)) names.push_back(text.substr(0, at));
    names.push_back(text);
    for (const std::string& name : names) {
      FIXTURE named;
      // A fixture's name changes the starting fixture instead of becoming a tweak: "two documents
      // & ROI marked" over One gives fixture Two with the tweak "ROI marked".
      if (FixtureVariant(name, &named)) out.fixture = named;
      else out.tweaks.push_back(parseUse(name));
    }
    *state = out;
    return true;
  }
  return false;
}

// Only "file chosen" and "typed" tweaks give answers; any other tweak is ignored here.
void GiveAnswers(const STATE& state, const PLACES& places, SweepUi& ui) {
  const auto trimmed = [](std::string t) {
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  for (const TWEAK_USE& t : state.tweaks) {
    if (t.name == "file chosen") {
      // The argument is taken relative to the folder that holds places.files.
      ui.chosenFile = (places.files.parent_path() / t.argument).string();
    } else if (t.name == "typed") {
      // Example: "Threshold = 10 | 20" gives title "Threshold" and values "10" and "20"; without "
      // = " the tweak gives no answer; only spaces are trimmed.
      const size_t equals = t.argument.find(" = ");
      if (equals == std::string::npos) continue;
      SweepUi::ANSWER answer{trimmed(t.argument.substr(0, equals)), {}};
      std::string values = t.argument.substr(equals + 3);
      for (size_t bar; (bar = values.find('|')) != std::string::npos; values.erase(0, bar + 1))
        answer.values.push_back(trimmed(values.substr(0, bar)));
      answer.values.push_back(trimmed(values));
      ui.answers.push_back(std::move(answer));
    }
  }
}

bool FixtureVariant(const std::string& name, FIXTURE* fixture) {
  for (const auto& f : kFixtureVariants)
    if (name == f.variant) {
      if (fixture) *fixture = f.fixture;
      return true;
    }
  return false;
}

const VARIANT* FindVariant(const std::string& name) {
  for (const VARIANT& v : registry().variants)
    if (name == v.name) return &v;
  return nullptr;
}

// Runs once for each VARIANT_WHEN; a variant of the other pass is skipped.
std::vector<std::string> ApplyVariants(const STATE& state, VARIANT_WHEN when, VARIANT_CONTEXT& context) {
  std::vector<std::string> notBuilt;
  for (const TWEAK_USE& t : state.tweaks) {
    const VARIANT* v = FindVariant(t.name);
    const std::string name = t.name + (t.argument.empty() ? "" : " \"" + t.argument + "\"");
    if (!v) {
      // An unknown name is listed only in the Before pass, so the After pass does not list it
      // again.
      if (when == VARIANT_WHEN::Before) notBuilt.push_back(name + " (no such variant)");
      continue;
    }
    if (v->when != when) continue;
    // In the state's small twin, the variants that make a head make it on the twin's grid.
    std::optional<SmallTwinHead> twin;
    // The twin exists only while this one variant's apply runs, and only for a small-twin state
    // and a name in smallTwins.
    if (state.smallTwin && registry().smallTwins.count(t.name)) twin.emplace();
    if (!v->apply(t.argument, context)) notBuilt.push_back(name);
  }
  return notBuilt;
}

// A second value for the same document and what replaces the first, keeping its third field; a new
// pair is appended with that field empty.
void RecordTruth(const std::string& document, const std::string& what, double value) {
  auto& t = truths();
  const auto same = std::find_if(t.begin(), t.end(), [&](const auto& x) { return x.first == document && x.second.what == what; });
  if (same != t.end()) same->second.value = value;
  else t.push_back({document, {what, value, {}}});
}

// Returns the active document's truths in the order recorded, but drops those of every document.
std::vector<TRUTH> TakeTruths(const std::string& activeDocument) {
  std::vector<TRUTH> out;
  for (const auto& [document, truth] : truths())
    if (document == activeDocument) out.push_back(truth);
  truths().clear();
  return out;
}

// The first document is the active one; null where there are no documents or it has no active set.
CDrawSet* ActiveSet(const std::vector<CDrawDoc*>& docs) { return docs.empty() ? nullptr : docs.front()->GetActiveSet(); }

bool AddLayer(const std::vector<CDrawDoc*>& docs, CDrawVol* layer, bool active) {
  CDrawSet* set = ActiveSet(docs);
  if (!set) {
    // The volume is taken off the layer and both are deleted, so the caller owns neither
    // afterwards.
    CVol* vol = layer->vol;
    layer->vol = nullptr;
    delete layer;
    delete vol;
    return false;
  }
  set->AppendLayer(layer);
  // The appended layer is the last one, so its index is the count less one.
  if (active) set->SetActive(set->NumLayers() - 1);
  return true;
}

void ActivateDocument(CMainFrame* frame, CDrawDoc* doc) {
  // Nothing happens where the document has no view or the view has no child frame.
  if (!doc) return;
  if (CDrawView* view = doc->GetActiveOrFirstView())
    if (CChildFrame* child = CChildFrame::OfView(view)) frame->MdiArea()->setActiveSubWindow(child);
}

bool SaveCase(VARIANT_CONTEXT& context, const std::filesystem::path& folder, const wchar_t* title,
              std::vector<CDrawVol*> layers) {
  // The file is named by the title in UTF-8, directly inside the folder.
  const std::filesystem::path path = folder / CString(title).toUtf8();
  CDrawDoc* doc = openDocument(context.app, title, path, std::move(layers), {}, false);
  if (!doc) return false;
  const bool saved = doc->Save(CString::fromUtf8(path.string()), doc->GetActiveOrFirstView(), false, true, false);
  // Closed whether or not the save worked; success needs both Save's result and a regular file
  // left at the path.
  context.app.CloseDocument(doc);
  return saved && std::filesystem::is_regular_file(path);
}

bool OpenBeside(VARIANT_CONTEXT& context, CDrawDoc* doc) {
  if (!doc) return false;
  // Put first, where the context keeps the active document, and its window made active to match.
  context.docs.insert(context.docs.begin(), doc);
  ActivateDocument(context.frame, doc);
  return true;
}

CDrawDoc* OpenDicomSeries(CMainFrame* frame, const std::filesystem::path& folder) {
  // As the user opens it: File > Open DICOM folder : Single Document, the folder picked, its first
  // series selected in the browser and Load pressed.
  twk::ScriptedUi picker;
  picker.answerFolder(CString::fromUtf8(folder.string()));
  twk::ScopedUi scoped(picker);
  // Stands in for the browser dialog: after it initialises, the first series found in a
  // depth-first walk of the tree is selected and loaded; the dialog's result, or IDCANCEL where it
  // gives none or there is no series.
  TW_SetOpenDicomDirView([](OpenDicomDir* browser) {
    if (!browser->OnInitDialog()) return int(IDCANCEL);
    VA_DICOMTREEITEM* series = nullptr;
    std::function<void(VA_DICOMTREEITEM*)> find = [&](VA_DICOMTREEITEM* item) {
      if (!series && item->kind == DCMITEM_SERIES) series = item;
      for (auto& child : item->children) find(child.get());
    };
    for (auto& item : browser->Tree().items) find(item.get());
    if (!series) return int(IDCANCEL);
    browser->OnSelect(series, false, false);
    browser->OnLoad();
    return browser->Result() ? browser->Result() : int(IDCANCEL);
  });
  // The new document is the first one that was not open before the action fired.
  const std::vector<CDrawDoc*> before = TW_GetAllDocuments();
  // Brings the action's enabled state up to date before it is checked; a disabled or missing
  // action leaves no new document.
  frame->UpdateCommandStates();
  if (QAction* a = frame->Action(33731 /* File > Open DICOM folder : Single Document */); a && a->isEnabled()) a->trigger();
  // The hook is removed before events are processed, so later dialogs are shown as usual.
  TW_SetOpenDicomDirView(nullptr);
  QCoreApplication::processEvents();
  for (CDrawDoc* doc : TW_GetAllDocuments())
    if (std::find(before.begin(), before.end(), doc) == before.end()) return doc;
  // The scripted UI's last message goes to the error stream with the folder.
  std::fprintf(stderr, "The DICOM series %s did not open: %s\n", folder.c_str(), picker.lastMessage().toUtf8().c_str());
  return nullptr;
}

}  // namespace twk::sweep
