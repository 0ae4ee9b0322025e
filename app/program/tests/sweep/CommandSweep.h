#pragma once
// The sweep of the command table: every row of every menu, run through the main frame's dispatch
// on the document states a user has, with a UI that answers the row's k-th question with its
// Cancel (or No, or the prompt's Cancel) for k = 1, 2, ... until the row runs with no question
// left, or that types values into one field of one of its prompts (the next each time the prompt
// refuses one), or that gives its open pickers a damaged file. After each run it compares the
// documents and folders with what they were.
//
// The pieces here are the UI, the prints of documents and folders and their comparison; the
// fixtures, the worker that runs rows and the driver that runs workers (so that a crash or a hang
// ends one run and not the sweep) are in command_sweep_test.cpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TwkUi.h"
#include "UiDetails.h"

class CDrawDoc;
class CDrawObj;
class CDrawVol;
class CMainFrame;
class CVol;

namespace twk::sweep {

namespace fs = std::filesystem;

// What the UI was asked, in order.
struct QUESTION {
  enum class Kind { Message, ThreeButtons, Prompt, OpenFile, OpenFiles, SaveFile, Folder };
  Kind kind = Kind::Message;
  std::string text;  // the box's text, the prompt's or picker's title (UTF-8)
  std::string details;  // a box's details text: the complete list of what its text sums up (UTF-8)
  unsigned type = 0; // MB_* of a message box
  std::vector<twk::PromptField> fields;  // a prompt's fields as asked
  // A prompt's fields as the run gave them before any value typed: its stored values, a folder or a
  // file of the asked kind, the state's answers.
  std::vector<twk::PromptField> answered;
};

const char* KindName(QUESTION::Kind kind);

// How one run answers: everything with its default (OK, Yes, the first of three buttons, the
// prompt's values, a fixture file or folder) but the planned question.
// A value typed into a field: a number, or the words of a text field.
struct TYPED {
  bool text = false;
  double number = 0;
  std::string words;
  std::string Show() const;
};

struct PLAN {
  int cancelAt = 0;     // 1-based question answered with its cancel; 0: none
  int valueAt = 0;      // 1-based prompt whose field valueField is typed; 0: none
  int valueField = -1;
  // Typed in turn: the first, and each next one when the prompt comes back at once refusing the
  // one before (the run goes on with the first it takes).
  std::vector<TYPED> values;
  bool maxima = false;    // every numeric field of prompt valueAt at its maximum together
  int damagedFile = 0;    // 1-based: the open pickers answer with this damaged file of their kind; 0: none
};

// The places the pickers answer with.
struct PLACES {
  fs::path files;   // one file of each kind (open pickers)
  fs::path damaged; // damaged files of some kinds (truncated, declaring more than they hold, out of range)
  fs::path source;  // the first folder asked: a folder of cases
  fs::path target;  // the second folder asked: a folder holding the user's files
  fs::path output;  // further folders and every save picker
};

class SweepUi : public twk::Ui, public twk::DetailsUi {
 public:
  // More questions than this in one run is a loop: every further one is cancelled.
  static constexpr int kMaxQuestions = 60;

  SweepUi(PLAN plan, PLACES places) : plan_(plan), places_(std::move(places)) {}

  std::vector<QUESTION> questions;
  std::vector<std::string> messages;  // the plain boxes' texts (errors and information)
  std::vector<std::string> shownFiles;
  std::vector<std::string> shownTexts;  // what each file shown held when it was shown
  bool cancelGiven = false;  // the planned cancel was answered
  bool valueGiven = false;   // the planned value was typed
  bool valueRefused = false; // the prompt came back at once after the last value (every value was refused)
  int typedIndex = -1;       // the value of plan.values typed last
  bool loopCut = false;      // kMaxQuestions was passed
  bool refusedStoredValues = false;  // a prompt refused the values it showed, and was cancelled
  // The cancel given was one of a question's answers rather than a stop: No to a question of Yes and
  // No, or the Cancel of a prompt that a window's button asked (back to the window).
  bool cancelAChoice = false;
  std::vector<unsigned> messageTypes;  // MB_* of each of messages
  // Whether each message is a prompt's refusal of its values (shown between the prompt and the same
  // prompt asked again at once): part of the asking, not of what the command did.
  std::vector<bool> promptRefusal;
  std::vector<std::string> damagedGiven;  // the damaged files the pickers gave
  // The kinds of damaged file the open pickers could have given (a damaged file matches them).
  int damagedOffered = 0;
  // What the state's user answers beyond the defaults: the file chosen in an open picker whose filter
  // names no kind ("All Files") or the file's own kind, and the values typed into the fields of a prompt whose title or a
  // field's label holds the words, in the fields' order (an empty value keeps the field's own). A
  // planned value wins.
  struct ANSWER {
    std::string titleWords;
    std::vector<std::string> values;
  };
  std::string chosenFile;
  std::vector<ANSWER> answers;
  // Called as each question is asked (before it is answered), and when the planned cancel is given
  // (the question cancelled, or the prompt given up after every value was refused): the run's
  // watch takes what stood then.
  std::function<void(const QUESTION&)> onQuestion;
  std::function<void()> onCancel;

  int messageBox(const CString& text, const CString& caption, unsigned type) override;
  int messageBoxWithDetails(const CString& text, const CString& details, const CString& caption, unsigned type) override;
  int threeButtons(const CString& text, const CString& caption, const CString& button0, const CString& button1,
                   const CString& button2) override;
  bool askValues(const CString& title, std::vector<twk::PromptField>& fields) override;
  bool openFileName(const twk::FileRequest& request, CString& path) override;
  bool openFileNames(const twk::FileRequest& request, std::vector<CString>& paths) override;
  bool saveFileName(const twk::FileRequest& request, CString& path) override;
  bool folderName(const CString& title, const CString& initialFolder, CString& folder) override;
  void setStatusText(const CString&) override {}
  void setProgress(int) override {}
  void pumpEvents() override {}
  bool showTextFile(const CString& path) override;

 private:
  // Records the question; true when this one is to be cancelled.
  bool ask(QUESTION question);
  bool askOne(QUESTION question);
  bool cancelNoted_ = false;
  std::vector<fs::path> filesFor(const twk::FileRequest& request, bool all);
  // The folder answers in turn: the source, the target, then the output folder.
  fs::path nextFolder();
  // The upper bound a refusal of the maxima names for one field ("<label> : ... between a and b").
  bool learnBound();

  PLAN plan_;
  PLACES places_;
  int folders_ = 0;
  std::string valuePromptTitle_;
  std::map<std::string, double> bounds_;  // field label -> the bound its refusal named
  size_t messagesAtLastQuestion_ = 0;
};

// --- prints ---
// Documents are printed by the digest of what their file would hold (DocumentDigest.h): a change of
// any digest is a change the document's save would write.
struct LAYER_PRINT {
  const CDrawVol* id = nullptr;
  std::string name;
  uint64_t hash = 0;     // the layer as the document file writes it
  int64_t nonFinite = 0; // NaN or infinite voxels of a real layer
  uint64_t serial = 0;   // the layer's own number: a new layer at a freed one's address is another layer
  bool badWindow = false; // its display window's level or width is no finite number, or its width below 0
  bool roi = false;       // a region of interest (voxel kind ROI)
  uint64_t voxels = 0;    // its voxels alone
  // The parts of its record apart, so that a change tells which it touched: the display window
  // (level, width, inversion, colours), the marked flag, the headers (unit, spacing, modality,
  // orientation, slice positions, dynamic coordinates, DICOM records).
  uint64_t window = 0;
  bool marked = false;
  uint64_t headers = 0;
  bool zero = false;      // every voxel is 0 (an empty ROI, a map of nothing)
  bool uniform = false;   // every voxel of a grid of more than one holds the same value, bit for bit (a constant map, a full ROI)
  double roiMm3 = 0;      // an ROI's volume: its voxels of the first time point times the voxel's size
  // Of the NaN and infinite voxels: the most in one time point, and the places (x, y, z) that hold
  // one in some time point; the voxels of one time point, and of all.
  int64_t nonFiniteMost = 0, nonFinitePlaces = 0;
  int64_t gridVoxels = 0, allVoxels = 0;
};

struct OBJECT_PRINT {
  const CDrawObj* id = nullptr;
  int kind = 0;
  std::string name;      // a set's name, a vector ROI's label
  uint64_t hash = 0;     // the object's own record as the document file writes it (a set without its layers)
  std::vector<LAYER_PRINT> layers;
  const CDrawObj* owner = nullptr;  // a vector ROI's set
};

// The document's file on disk, to tell whether a run saved it.
struct FILE_STAMP {
  bool exists = false;
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds
  bool operator==(const FILE_STAMP& o) const { return exists == o.exists && size == o.size && modified == o.modified; }
};

struct DOC_PRINT {
  const CDrawDoc* id = nullptr;
  std::string title;
  bool modified = false;
  int undoCount = 0, undoCurrent = 0;
  uint64_t views = 0;   // the slice, time point and projection each view shows
  // The views open and how each shows the document: zoom, scroll, size, display switches, the plane
  // and kind of projection it shows, the film view; the objects selected (their handles are shown)
  // and their lock states.
  uint64_t display = 0;
  uint64_t digest = 0;  // everything the document's file would hold, in order
  std::string path;     // the document's file
  FILE_STAMP file;
  std::vector<OBJECT_PRINT> objects;
};

struct FILE_PRINT {
  uint64_t size = 0;
  uint64_t hash = 0;
  bool dicom = false;  // a DICOM file ("DICM" after its 128-byte preamble), whatever its name
  int64_t modified = 0;  // nanoseconds: a file written again with the same bytes keeps its print but not this
  bool operator==(const FILE_PRINT& other) const { return size == other.size && hash == other.hash; }
};

using FOLDER_PRINT = std::map<std::string, FILE_PRINT>;  // relative path -> print

// A hash of a stream of bytes read eight at a time into four independent lanes (each a multiply and
// rotate), mixed at the end. The bytes given in any split into pieces hash alike; any changed byte
// changes the hash. zero(): every byte given was 0.
class WORD_HASH {
 public:
  void add(const void* data, size_t n);
  uint64_t get() const;
  bool zero() const;

 private:
  static constexpr size_t kStripe = 32;
  void stripe(const uint8_t* p);
  uint64_t lanes_[4] = {0x60EA27EEADC0B5D6ull, 0xC2B2AE3D27D4EB4Full, 0, 0x61C8864E7A143579ull};
  uint64_t bits_ = 0, total_ = 0;
  uint8_t buffer_[kStripe] = {};
  size_t pending_ = 0;
};

// The voxels of a layer's volume as its print holds them: their hash (their kind, size and values;
// the padding of each line left out), whether every one is 0, the counts of NaN and infinite voxels
// of a real volume, the voxels of its grid and of all time points, and an ROI's volume in mm3.
// All in one pass over the voxels.
void PrintVoxels(const CVol* vol, LAYER_PRINT* layer);

std::vector<DOC_PRINT> PrintDocuments(const std::vector<CDrawDoc*>& docs);

// NaN and infinite voxels a run's layers may carry. A layer a run makes or changes may hold them only
// where the documents' own were and where those could spread: in one time point, no more than 27
// for each place (x, y, z) of a layer before the run that holds one in some time point (each place
// with its 26 neighbours), times the voxels of the new layer's grid over that layer's where the new
// grid is finer; the layer before the run that allows the most decides. A layer all of whose voxels
// are NaN or infinite is a fault wherever a layer before the run held a defined voxel. Documents
// without such voxels allow none: a new layer holding one, or a layer gaining one, is a fault.
int64_t NonFiniteAllowance(const std::vector<DOC_PRINT>& before, const LAYER_PRINT& layer);
// Whether the layer (new, or changed from `was`) holds NaN or infinite voxels beyond that.
bool SpreadsNonFinite(const std::vector<DOC_PRINT>& before, const LAYER_PRINT& layer, const LAYER_PRINT* was = nullptr);
// A file's size and the digest of its bytes. A file read before whose stat (its inode, size, and the
// times of its last write and of its inode's last change) is as it was then, and had settled then,
// is not read again: its print is the one it had.
FILE_PRINT PrintFile(const fs::path& path);
// A folder's print; the walk of the folder is kept for its next print or stamps while no change
// came to anything below it (told by the kernel's watches of its folders): TWK_SWEEP_FOLDER_CACHE=0
// walks it at each.
FOLDER_PRINT PrintFolder(const fs::path& folder);
// The times the folder's files were last written (relative path -> nanoseconds): taken just before a
// run, it tells a file the run wrote again with the same bytes.
std::map<std::string, int64_t> StampFolder(const fs::path& folder);

// The parts of the documents a row was given when it began, as the operand rule picks them: its
// document (the active one), the active set, the set's marked layers, the signal layer and the ROI
// the rule takes (the active layer where it is marked and of the kind, else the first marked one),
// and the objects selected in its document. A change tells which of them it touched (CHANGE::given).
struct GIVEN_PARTS {
  const CDrawDoc* document = nullptr;
  const CDrawObj* set = nullptr;
  std::vector<const CDrawVol*> marked;
  const CDrawVol* signal = nullptr;
  const CDrawVol* roi = nullptr;
  std::vector<const CDrawObj*> selected;
};
GIVEN_PARTS GivenParts(CDrawDoc* document);

// One difference between two prints.
struct CHANGE {
  enum class Kind {
    ClosedDocument,   // a document that was open is gone
    OpenedDocument,   // a new document is open
    RemovedObject,    // an object (a set, a vector ROI, a polyline) is gone
    ChangedObject,    // an object's record changed (not its layers)
    AddedObject,
    RemovedLayer,
    ChangedLayer,     // a layer's voxels, header or name changed
    AddedLayer,
    MarkedModified,   // the modified flag was set while nothing the file holds changed
    ClearedModified,  // the modified flag was cleared while the document was not saved
    ChangedUnmarked,  // what the file would hold changed while the document stayed unmodified
    ReorderedObjects, // objects kept their records but not their order
    ReorderedLayers,  // a set's layers kept their records but not their order
    RemovedFile,
    ChangedFile,
    AddedFile,
    NonFiniteLayer,   // a new or changed layer holds more NaN or infinite voxels than the documents' could spread to
    RecordedUndo,     // the undo history changed
    ChangedView,      // a view shows another slice, time point or projection
    ChangedWindow,    // the program's windows or a view's display: views opened or closed, zoom, scroll, display
                      // switches, the selection, toolbars, panels, window layout (what the user sees, no data)
    BadWindow,        // a layer's display window that was sound became no finite number or of a width below 0
    RewrittenFile,    // a file written again with the bytes it held
  };
  // The parts of a changed layer (CHANGE::parts).
  enum Part : unsigned {
    kVoxels = 1,
    kName = 2,
    kWindow = 4,    // its display window and colours
    kMarked = 8,
    kHeaders = 16,  // unit, spacing, modality, orientation, slice positions, dynamic coordinates, DICOM records
    kOther = 32,    // the rest of its record (its place, opacity, style)
  };
  // Of the parts the row was given (GIVEN_PARTS), those a change lies in (CHANGE::given).
  enum Given : unsigned {
    kInDocument = 1,   // the row's document
    kInSet = 2,        // the active set: a layer of it, the set itself, a vector ROI it owns
    kMarkedLayer = 4,  // a marked layer of the active set
    kSignal = 8,       // the signal layer the operand rule takes
    kRoi = 16,         // the ROI the operand rule takes
    kSelected = 32,    // a selected object of the row's document, or a layer of a selected set
  };
  Kind kind;
  std::string where;  // the document's title and the object or layer; the file's path
  bool roiLayer = false;  // the layer changed or removed is a region of interest
  bool voxelsKept = false;  // a changed layer whose voxels are as they were (its name, window or marked flag changed)
  std::string movedTo = {};  // a removed file whose content the run wrote under a new name of the same folder tree: that file
  unsigned parts = 0;  // a changed layer: the parts of it that changed (Part)
  unsigned given = 0;  // the parts the row was given that the change lies in (Given)
  // What was made holds nothing: a file of no bytes, a layer whose voxels are all 0, a document of
  // such layers alone.
  bool empty = false;
  // An added file whose bytes are those of a file the folders held before the run (a file put aside
  // or copied), by its place there; an added layer whose voxels are, bit for bit on the same grid,
  // those of a layer the documents held before the run (the input again under another name), by
  // where that layer was; a set added whose every layer is such a copy.
  std::string copyOf = {};
  // An added layer (a set added: its every layer) that holds one value in every voxel other than 0:
  // a constant map, an ROI that fills its whole grid.
  bool uniform = false;
  // An added text file named after a folder the run worked on: the run's log of that folder.
  bool namedAfterFolder = false;
  // A document the run opened and then added nothing to and changed nothing of: it holds what the
  // open gave it (a file or a series read, a volume the row made into a document).
  bool keptAsOpened = false;
  // An addition made after the run was cancelled (after the question it was cancelled at).
  bool afterCancel = false;
  // An added ROI layer's volume in mm3 (its voxels of the first time point); 0 otherwise.
  double volumeMm3 = 0;
  // Something the user had before the run is lost or altered.
  bool Destructive() const;
};

const char* ChangeName(CHANGE::Kind kind);
// The changes that break the rule of the modified flag: a document is marked modified exactly when
// what its file would hold changed, and stays so until it is saved.
bool FlagFault(CHANGE::Kind kind);
// By ChangeName, for a run of the command row: a row whose own rule marks the document without a
// change of what the file holds may do so: moving the view to another time point ("Advance to >
// Timepoint of ..."; the file's digest leaves out what a view shows) and opening the EdgeWave-Live
// session on the document (EdgeWave-Live and PALVEN3D's kidney segmentation with BLANKET).
bool FlagFault(const std::string& changeName, int rowId = 0);
// A row whose result is the view moved to a time point ("Advance to > Timepoint of ..."): where the
// view shows that time point already, it makes nothing and need say nothing.
bool MovesTheViewToATimePoint(int rowId);

// A removed object is told with each layer it held ("removed layer: doc: set > layer"), so that a
// removal is judged by everything it took.
// With given, each change tells which of the parts the row was given it lies in.
std::vector<CHANGE> CompareDocuments(const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after,
                                     const GIVEN_PARTS* given = nullptr);
// With stamps (StampFolder just before the run), a file of the same bytes written again is told.
std::vector<CHANGE> CompareFolders(const std::string& label, const FOLDER_PRINT& before, const FOLDER_PRINT& after,
                                   const std::map<std::string, int64_t>* stamps = nullptr);
// Names, for each file added (its label and path, as CompareFolders tells it), a file of the same
// bytes the folders held before the run (by label), in whichever folder: a file put aside or copied.
void NoteCopies(std::vector<CHANGE>* changes, const std::map<std::string, FOLDER_PRINT>& before,
                const std::map<std::string, FOLDER_PRINT>& after);
// Marks each document the run opened (a change of CompareDocuments) in which the run made nothing
// after its open (its print as it was opened, taken as its view was made): no object added, and no
// layer added or rewritten that holds something of its own (not all 0, not one value in every voxel,
// not the voxels of a layer it held at its opening or the documents held before the run). A document
// not printed at its opening is left unmarked.
void NoteOpenedAsTheyWere(std::vector<CHANGE>* changes, const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after,
                          const std::map<const CDrawDoc*, DOC_PRINT>& asOpened);

// The main frame's own windows, each by a name and a text of its state: the toolbars shown, the panels
// and other windows open, the layout of the document windows open before and after (a window opened
// or closed is its document's or view's change), and the display settings every view follows.
struct FRAME_PRINT {
  std::map<std::string, std::string> parts;
};
FRAME_PRINT PrintFrame(const CMainFrame* frame);
// A ChangedWindow for each part whose state differs ("the program's windows: <part>").
std::vector<CHANGE> CompareFrames(const FRAME_PRINT& before, const FRAME_PRINT& after);

}  // namespace twk::sweep
