#pragma once
// The states the command sweep runs a row on: a fixture (the documents a user has open), the
// variants of it that the row's refusals, or the row itself, ask for (the 3D volume active, two ROIs
// marked, a seed selected, a DICOM series as a document, another row's output made first, ...), and
// the edge its volumes are made in (SweepFixtures.h).
//
// A variant changes the state as the user would: activates, marks, selects, adds or removes a layer,
// opens a document, runs the row that makes the input first, or, after the row was fired, works the
// view with the mouse as the row waits for. Variants are registered by name in tables of their own
// (SweepVariants*.cpp), each with the refusals that ask for it and the rows whose users have it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CommandSweep.h"
#include "SweepJudge.h"
#include "SweepFixtures.h"

class CDrawApp;
class CDrawDoc;
class CDrawSet;
class CMainFrame;

namespace twk::sweep {

// Again: the row run once before, its result saved and its files left where it wrote them (the
// user's from then on). AgainLinked and AgainDotted: the same with no document open and the second
// folder asked being the first under another spelling (a link to it, "<first>/.").
enum class FIXTURE { None, One, Two, Changed, Study, Live, Again, AgainLinked, AgainDotted };
// The row runs once before the run that is judged.
inline bool RunsTwice(FIXTURE f) { return f == FIXTURE::Again || f == FIXTURE::AgainLinked || f == FIXTURE::AgainDotted; }
const char* FixtureName(FIXTURE f);
const char* EdgeName(EDGE e);

// A variant by name, with its argument (a layer's or a folder's name taken from the refusal).
struct TWEAK_USE {
  std::string name;
  std::string argument;
  bool operator==(const TWEAK_USE& o) const { return name == o.name && argument == o.argument; }
};

struct STATE {
  FIXTURE fixture = FIXTURE::One;
  std::vector<TWEAK_USE> tweaks;
  EDGE edge = EDGE::None;
  // Its small twin (SweepHead.h): the variants that make a head (VARIANT_TABLE::smallTwins) make it
  // on fewer voxels. The typed values of a row whose state has one go there (a crash, a hang, a
  // refusal or a result shows on a few voxels as on many), where its run with the state's answers
  // asks the same questions and goes as far; the state itself keeps the answered runs and the truths.
  bool smallTwin = false;
};

std::string StateName(const STATE& s);

// What a variant works on: the worker's program and places, and the state's documents (the active
// one first).
struct VARIANT_CONTEXT {
  CDrawApp& app;
  CMainFrame* frame;
  PLACES& places;  // the state's: a variant may choose the folders and the file its pickers give
  std::filesystem::path root;                     // the worker's folder, its places below it
  std::vector<std::filesystem::path>& madeFolders;  // folders a variant made, removed after the run
  std::vector<CDrawDoc*>& docs;
  // Fires a command row through its menu action with every question answered with its default (the
  // sweep's answers at the places), as the user who runs it first; false where it is not enabled.
  std::function<bool(int rowId)> runRow;
};

// When a variant acts: on the state before the row is fired, or in the run, after the row was fired
// (a click or a drag in the view, where the row waits for the mouse).
enum class VARIANT_WHEN { Before, After };

// Changes the state; false when the state has nothing of what it changes (the variant is not built).
using VARIANT_FN = std::function<bool(const std::string& argument, VARIANT_CONTEXT& context)>;

struct VARIANT {
  const char* name;
  VARIANT_FN apply;
  VARIANT_WHEN when = VARIANT_WHEN::Before;
};

// A refusal's words (a regular expression searched in each message) and the variants that may get
// past it, tried in turn. "$1" in a variant takes the expression's first group (lower case where
// asked); a variant that names a fixture ("two documents") starts from that fixture instead.
struct REFUSAL_VARIANTS {
  const char* refusal;
  std::vector<const char*> variants;
  bool lowerCase = false;
};

// The variants the users of a row have, tried before those its refusals name (a row that ends without
// a word, or whose refusal names no input, or that needs another row's output first). The row by its
// menu path ("Workflows > Kidney > ..."), or by its operation's name.
struct ROW_VARIANTS {
  const char* row;
  std::vector<const char*> variants;
};

// A folder of cases of a kind the rows' users keep (documents for a batch, a training folder), made
// at the worker's start in <root>/sets/<name>, beside what sweep_fixtures.py writes there, and given
// back as it was before each run like the other folders; false: it could not be made.
struct CASE_FOLDER {
  const char* name;
  std::function<bool(VARIANT_CONTEXT& context, const std::filesystem::path& folder)> make;
};

// The truth of a variant's study (TRUTH, with where each row tells it), given the variant's argument and the worker's folder (where the
// study's data lie); empty where it cannot be read.
struct VARIANT_TRUTH {
  const char* variant;
  std::function<std::vector<TRUTH>(const std::string& argument, const std::filesystem::path& root)> truth;
};

// A state of known objects or motion (SweepTruths.h) that a row's users have, run in place of a
// fixture on which the row's work shows nothing (two documents of one grid register by the
// identity, a series without motion is its own motion correction): the row's runs on that fixture
// (its answered run, cancels, and the states no user has where it is the first it goes on at) are
// made on the state instead. The state is a fixture's variants, chained with " & " as a row's own
// (ROW_VARIANTS), starting from the fixture it replaces (or the one a variant names).
struct ROW_TRUE_STATE {
  const char* row;  // the menu path, or the operation's name
  FIXTURE replaces;
  const char* state;
};

struct VARIANT_TABLE {
  std::vector<VARIANT> variants = {};
  std::vector<REFUSAL_VARIANTS> refusals = {};
  std::vector<ROW_VARIANTS> rows = {};
  std::vector<CASE_FOLDER> folders = {};
  std::vector<VARIANT_TRUTH> truths = {};
  std::vector<ROW_TRUE_STATE> trueStates = {};
  // The variants of the table whose head is made on the small twin's grid in a state's small twin
  // (STATE::smallTwin): each makes its documents of the head alone, on the head grid.
  std::vector<const char*> smallTwins = {};
};

// Adds a table (at static initialisation: `static const bool registered = RegisterVariants({...});`).
bool RegisterVariants(VARIANT_TABLE table);

// Whether the state has a small twin: one of its variants makes its head on the small twin's grid.
bool HasSmallTwin(const STATE& state);

// The variants the refusals in the messages name, with their arguments, in table order.
std::vector<TWEAK_USE> VariantsFor(const std::vector<MESSAGE>& messages);
// The variants the users of the row have (ROW_VARIANTS), in table order; an entry may chain several
// variants with " & " ("kidney study & ROI marked"): one state holding them all.
std::vector<std::vector<TWEAK_USE>> VariantsOfRow(int rowId);
// The state of known objects or motion the row runs on in place of the fixture (ROW_TRUE_STATE): the
// fixture and the variants; false where the row runs on the fixture itself.
bool TrueStateOf(int rowId, FIXTURE fixture, STATE* state);
// The rows whose work begins by closing every document (once the user let it) and then reads only a
// data tree kept with the sources, which no edge makes (the build tests and their TarnwickABT tree):
// on a state no user has, made from the state they ran on by changing its documents' voxels or grids,
// their run is their run on that state, and it is not made again. The sweep holds each to closing
// the documents on that state.
bool ClosesEveryDocumentFirst(int rowId);
std::vector<std::string> ClosesEveryDocumentFirstTable();
// The fixture a variant name stands for ("no document", "one document", "two documents", "PET, CT and
// atlas").
bool FixtureVariant(const std::string& name, FIXTURE* fixture);
// The registered variant of the name, or nullptr.
const VARIANT* FindVariant(const std::string& name);
// Makes every registered folder of cases under sets; the names of those that could not be made.
std::vector<std::string> MakeCaseFolders(VARIANT_CONTEXT& context, const std::filesystem::path& sets);
// Applies the variants of the state that act when (in order); the names of those that could not be
// built (unknown, or false), each as the state names it.
std::vector<std::string> ApplyVariants(const STATE& state, VARIANT_WHEN when, VARIANT_CONTEXT& context);

// The truths of the studies the state's variants make (none for most states), read from the
// worker's folder root: what a row run on the state tells can be checked against them.
std::vector<TRUTH> StateTruth(const STATE& state, const std::filesystem::path& root);

// What the state's user answers in the run beyond the defaults ("file chosen: <a file below the
// worker's folder>" for an open picker that names no kind, "typed: <words of a prompt's title> = <value> |
// <value> ..." for its fields in order), given to the run's UI.
void GiveAnswers(const STATE& state, const PLACES& places, SweepUi& ui);

// What the state was made with that a row may tell (TRUTH), of the document of the title: the
// fixtures and variants record it as they build the state; the worker takes it (and clears it) for
// each state it builds, where the document is the active one (the one the row works on).
void RecordTruth(const std::string& document, const std::string& what, double value);
std::vector<TRUTH> TakeTruths(const std::string& activeDocument);

// Helpers the variant tables share.
CDrawSet* ActiveSet(const std::vector<CDrawDoc*>& docs);
// Appends the layer to the active set (active where asked); the layer is deleted where there is no set.
bool AddLayer(const std::vector<CDrawDoc*>& docs, CDrawVol* layer, bool active);
// A document made of the DICOM series in the folder as the user opens it (File > Open DICOM folder :
// Single Document, its first series loaded from the browser); null, said on the error stream, where
// it did not open.
CDrawDoc* OpenDicomSeries(CMainFrame* frame, const std::filesystem::path& folder);
// Makes the document's window the active one.
void ActivateDocument(CMainFrame* frame, CDrawDoc* doc);
// A document of the layers saved into the folder under its title, and closed again (a document of a
// folder of cases); false where it was not written.
bool SaveCase(VARIANT_CONTEXT& context, const std::filesystem::path& folder, const wchar_t* title,
              std::vector<CDrawVol*> layers);
// A document the user opened beside the state's (which keep the user's parts): first of the
// state's documents and active; false where there is none.
bool OpenBeside(VARIANT_CONTEXT& context, CDrawDoc* doc);

}  // namespace twk::sweep
