#pragma once
// The judge of the command sweep: what one run of a row did, as the worker saw it (its changes to
// the documents and folders, its messages, the question it was cancelled at, the kind of run), and
// the faults that makes. Every run, success included, may take away or rewrite none of the user's
// parts that no row needs (the bystanders: files in the folders the pickers hand out, the files of
// open documents, a vector ROI and a layer of the user's, a DICOM-made document with its patient
// records) but where a question that named it was answered Yes, or the row's purpose is to remove
// what the user chose (kRemovesWhatTheUserChose, each with its reason and the changes it covers:
// a save writes only the files its documents hold, a deletion of vector ROIs takes only vector ROIs,
// a preset row writes its preset before its dialog).
// A container's removal is judged by everything it held: a removed set takes each of its layers.
// What a row reads (its layer, the ROI, seed, polyline or curve it takes, the other documents and
// files it looks at) comes out of every run as it went in, but where the row's purpose is to replace
// or remove that part (kChangesItsInput, each row with the part and why). Some faults need the
// row's other runs: a run that took away what the user had and then ended without a result,
// whatever it said, is a fault where the row makes a result in another of its runs (ROW_JUDGE).
//
// The judge holds no state of the program: the sweep's driver and its own tests build RUN_FACTS.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CommandSweep.h"

namespace twk::sweep {

// How the run answered, and on what.
enum class RUN_KIND {
  Cancel,  // the k-th question cancelled
  Full,    // every question with its default answer
  Value,   // a value typed into a prompt's field or a window's field
  Edge,    // the default answers on a state no user fixture has (1 voxel, empty ROI, ...)
  File,    // a picker given a damaged file
};

struct MESSAGE {
  std::string text;
  unsigned type = 0;  // MB_* of the box
};

// A part of the user's that no row needs: where a change names it (a file "target/my_notes.txt", a
// layer "series.twk: series.twk > my_layer.nii", a vector ROI, a document's title for all its parts),
// and the words a question names it by (the file's name and the folders that hold it, the layer's
// name, the document's title).
struct BYSTANDER {
  std::string where;
  std::vector<std::string> names;
};

// What a state was made with that a row may tell: a quantity by its name (its unit in the name:
// "nodule volume mm3", "ROI centres' distance mm", "vector ROIs") and its value. Where a study was
// made forward from known values (a simulated kidney), also where and how closely each row tells
// it: a message holds at most one entry's words, and the number after them is the told value.
struct TOLD_AS {
  std::string words;         // the words just before the value in the message a row shows
  double low = 0, high = 0;  // the range a told value may lie in, in the quantity's units
};
struct TRUTH {
  std::string what;
  double value = 0;
  std::vector<TOLD_AS> told;
};

// An output of the run measured against a truth of the state it ran on (SweepTruths.h: a known
// object's mask, a known displacement, a known motion): the truth by its name (its unit ends it), the
// layer ("<document>: <set> > <layer>") the run made or whose voxels it changed on the truth's grid,
// and how far it lies from the truth. The state's truth is also among RUN_FACTS::truths, its value
// the input's own error as the state gave it (the moving document's, the series' motion).
struct MEASURED {
  std::string truth;
  std::string output;
  double error = 0;
};

struct RUN_FACTS {
  RUN_KIND kind = RUN_KIND::Full;
  int rowId = 0;                // the command row run (its own rule may mark the document)
  std::string state;            // the state's name ("one", "one + film view off", "one / empty ROI")
  bool cancelled = false;       // the planned cancel was given
  bool valueGiven = false;      // the planned value was typed
  bool valueRefused = false;    // the value was refused and the prompt cancelled
  // The cancel was one of a question's answers (No to a question of Yes and No, or a prompt asked by
  // a window's button): where the row then went on to its result, the run is judged as answered.
  bool cancelAChoice = false;
  bool quietRow = false;        // the row's run with its stored values makes nothing visible either
  bool rowMadeResult = false;   // Edge: the row's run on the state it reached made a result
  bool shown = false;           // a text file or a window was shown
  // What of `shown` the reach reads (SweepReach.h): the texts of the files shown, a text copied for
  // the user, windows worked and closed with OK; a modal window the sweep closed unapplied (no prompt
  // stands for it) is in `shown` but sets nothing.
  std::vector<std::string> shownTexts;
  bool copied = false;
  std::string copiedText;  // the text copied (the last one): a result only where it holds a value
  bool windowsWorked = false;
  // Of a run whose windows were worked: a window's button asked for a file to open (an initial
  // transform, a curve), so that the run went on from that file and not from the state's answers.
  bool windowsChoseFile = false;
  // The run asked nothing, changed nothing and ended in words the sweep knows as the refusal of a
  // missing input (they name a state that has it): the row never got past its checks here.
  bool refusedInput = false;
  // A prompt refused the values it showed (stored or default) and was given up: the user was told
  // why in the prompt's refusal, which the run's messages leave out (it asked again).
  bool storedValuesRefused = false;
  int questions = 0;
  std::string question;         // where the run was cancelled or what it typed
  std::string agreedTo;         // the questions answered before the planned one
  // The questions of Yes and No among them answered Yes, each with whether No was its default button
  // (Return answers No): a question before a deletion or a write over the user's files defaults to No.
  struct YES_NO {
    std::string text;
    bool defaultNo = false;
  };
  std::vector<YES_NO> answeredYes;
  // The run was stopped with Esc (a service that polls a folder, a long training): a cancel.
  bool escaped = false;
  std::string file;             // File: the damaged file given
  std::vector<MESSAGE> messages;
  std::vector<CHANGE> changes;
  std::vector<BYSTANDER> bystanders;  // the user's parts no row needs, as they were before the run
  // Edge: new real layers made of a series whose time points say nothing (equal, or two) that
  // hold one value other than 0 in every voxel (a fit's start values)
  std::vector<std::string> constantLayers;
  // The documents the run saved (their titles as they were): a document saved and then closed loses
  // nothing, whatever else the run did.
  std::vector<std::string> savedDocuments;
  // The files those documents were saved to (their paths): a document the user saved through its
  // save question is the user's file, whatever the run was doing.
  std::vector<std::string> savedFiles;
  // Layers whose time points, echo times, b-values or other dynamic values became NaN or infinite.
  std::vector<std::string> nonFiniteDynamics;
  // The application's kinetic-model set-up (KineticSetup.h): the run changed it; reads of documents
  // outside the user's opens put blocks into it while the run lasted (a job that read documents for
  // its own work); and the changed set-up is held, as its block, by the run's document (the active
  // one when it started) marked modified, or by a document the run opened. setupDocumentOpen: the
  // run's document is still open after it.
  bool setupChanged = false;
  bool setupReadByJob = false;
  bool setupHeld = false;
  bool setupDocumentOpen = false;
  bool setupOpened = false;  // the changed set-up came with a document the run opened
  // The user changed the set-up in the parametric-map dialog (its editor), and the run left it as the
  // dialog's last opening did: what the user set there, no more.
  bool setupAsTheDialogLeftIt = false;
  // The program's settings the run changed, by name: the records of the settings dialogs (the
  // presets) and the options, the pickers' remembered folders left out (SweepReach.h).
  std::vector<std::string> changedSettings;
  // Those of them that changed only right after a prompt was answered (before the next question):
  // the values the user typed there, remembered.
  std::vector<std::string> settingsOfAnsweredPrompts;
  // What the state was made with that the row may tell (the values told are held against it).
  std::vector<TRUTH> truths;
  // The run's outputs measured against the state's truths of known objects and motion.
  std::vector<MEASURED> measured;
  // The truths the worker held the run's outputs to by measures of its own (a registration's result
  // against the displacement its state was made with, a mask by its overlap with the known organ),
  // each by its name, where the output was found right. The judge's own checks of values told and
  // regions made (WrongValues) add theirs: HeldTruths names them all. An output a truth finds wrong
  // is the judge's failure, never a name here.
  std::vector<std::string> truthsHeld;
  // The files the open documents hold after the run, as the folders name them ("files/series.twk"):
  // what a save may write.
  std::vector<std::string> documentFiles;
  // The largest block asked of the allocator in one request, in MB (-1: beyond the address space),
  // and the memory a run may take.
  int64_t largestBlockMb = 0;
  int64_t memoryLimitMb = 512;
};

// The label of the program's working folder among the folders whose files the sweep compares.
constexpr const char* kWorkingFolder = "cwd/";
// The vector ROI and the layer of the user's that the fixtures' documents hold and no row needs.
constexpr const char* kUsersVectorRoi = "my_landmark";
constexpr const char* kUsersLayer = "my_layer.nii";

// A failure message: "<function> : <message>" (the program's failure report), or a box with the
// error or warning icon.
bool IsFailureMessage(const MESSAGE& message);
// A text that gives a number as inf or nan.
bool SaysNoNumber(const std::string& text);
// Something new the run made: a layer, an object, a document or a file, or a text or window shown.
bool MadeResult(const RUN_FACTS& run);
// The run made nothing, changed nothing of the user's and said nothing: an undo record or a view
// moved is no result (but for a row whose result is the view moved to a time point).
bool EndedSilent(const RUN_FACTS& run);
// The bystander a change takes away or rewrites; nullptr where it touches none.
const BYSTANDER* BystanderOf(const CHANGE& change, const RUN_FACTS& run);
// Why the row may remove or rewrite what the user chose (its purpose), or nullptr.
const char* RemovesWhatTheUserChose(int rowId);
// Whether the row's purpose covers this change of the run (the kind and the part its reason names).
bool RemovesWhatTheUserChose(int rowId, const CHANGE& change, const RUN_FACTS& run);
// Whether the row writes this setting of the program before its first question (a preset it applies,
// records it resets as it begins), so that a cancel after it leaves the setting so.
bool PresetsBeforeItsQuestions(int rowId, const std::string& setting);
// Why the row's purpose is to replace or remove what it reads (its layer, ROI, seed, polyline or
// curve, another document it looks at), or nullptr: every other row's run that goes on to its end
// gives back every part of the user's as it went in.
const char* ChangesItsInput(int rowId);
// Whether the row's purpose covers this change of the run (the part its reason names).
bool ChangesItsInput(int rowId, const CHANGE& change, const RUN_FACTS& run);
// The rows allowed to change what they read, each "<menu text>: <reason>".
std::vector<std::string> ChangesItsInputTable();
// The rows whose result is the view or the program's windows (the View menu, the selection and lock
// rows, the windows and panels a row opens): for any other row a view moved or a window opened is
// no result.
bool ShowsItsResultInTheView(int rowId);
// The rows whose result is a setting the user sets (the options, the settings dialogs, the presets
// of a settings dialog): for any other row a settings record written is no result.
bool SetsSettings(int rowId);
// Whether the row's purpose is to time the program's own work (a speed test): the time it tells is its
// result, where another row's time told is no value.
bool TimeIsItsResult(int rowId);
// The kind of the row's own output this change is ("layer", "object", "document", "file",
// "edit", "removal", "order", "view", "window"), or nullptr where it is none: an addition that holds
// something (not of no bytes, not all zero but for a row whose result is an empty layer, not a copy
// of a file the user had, not a log, not made after a cancel or, after Esc, not one its purpose
// finished), a file it wrote anew, a part it was given changed as its purpose names it as its
// result, a removal it is named for, a view or window changed by a row whose result that is.
const char* OutputOf(const CHANGE& change, const RUN_FACTS& run);
// The values the run told that the state it ran on was made otherwise (RUN_FACTS::truths), each a
// line naming the value told and the truth: only for a run answered with the state's own answers
// (the program's windows worked with their own values too). Also the outputs a row held to a truth
// of known objects and motion (kHeldToTruths) made beyond its tolerance, or did not make where it
// made a result (there a window's button that chose a file to start from holds it to nothing).
std::vector<std::string> WrongValues(const RUN_FACTS& run);
// The truths of known objects and motion the run's outputs were held to and found within their
// row's tolerance, each "<truth>: <output> <error> (within <tolerance>)".
std::vector<std::string> TruthsHeld(const RUN_FACTS& run);
// The rows held to such truths, each "<row>: <truth> within <tolerance> (<output>): <why>" (with ", on
// real-valued volumes within <tolerance>" after the tolerance where that run has its own).
std::vector<std::string> HeldToTruthsTable();
// Each row's entry of those truths: the row (its menu path, or the operation of every row that makes
// it), the truth and how far its output may lie from it.
struct HELD_ENTRY {
  std::string row, truth;
  double tolerance = 0;
  // Where the method itself reaches no nearer than half way from the input on its state: its own
  // result there (0: it does, and the tolerance is below half of the input's error).
  double limit = 0;
  // The tolerance and limit of the row's run on the state's real-valued volumes, where they differ
  // from the two above (0: those hold that run too).
  double onRealTolerance = 0, onRealLimit = 0;
};
std::vector<HELD_ENTRY> HeldEntries();
// The figures of a run held to such truths (as WrongValues holds it): for each of its row's entries
// whose truth the state holds, the entry's row and truth, its tolerance, the input's own error as the
// state gave it (RUN_FACTS::truths: a result half-way between that input and the truth lies at half
// of it), the farthest a layer of the run lay (NaN where it made none to measure) and the entry's
// limit (HELD_ENTRY): those of its run on real-valued volumes where the entry gives that run its own
// (onReal).
struct HELD_FIGURE {
  std::string row, truth;
  double tolerance = 0, input = 0, made = 0, limit = 0;
  bool onReal = false;
};
std::vector<HELD_FIGURE> HeldFigures(const RUN_FACTS& run);
// The truths the row's entries hold it to, by name: a closed form of its input's voxels is computed
// for a run only where its row is held to it.
std::vector<std::string> TruthsOfRow(int rowId);
// The mask and segmentation rows held by a region's overlap (1 - Dice) with a known object of their
// state: the row, the region's truth, the layer held (a part of its name; "" any layer made on its
// grid) and how far it may lie.
struct REGION_HELD {
  std::string row, truth, output;
  double tolerance = 0;
};
std::vector<REGION_HELD> RegionsHeldTable();
// The truths the run's outputs were held to and found right: the worker's (RUN_FACTS::truthsHeld)
// and the values told and regions made that the judge held against the state's truths, each named
// once, in order; none where a truth contradicts the run.
std::vector<std::string> HeldTruths(const RUN_FACTS& run);
// Whether the row's purpose is to open documents or to make one (File > Open ..., the DICOM
// browser's opens, a crop into a new document): for any other row a document it opened and then
// left as the open made it is its input, no result.
bool OpensOrMakesADocument(int rowId);
// The words of the refusal a damaged file was made for (its reader's own), or nullptr where the file
// was made for no one refusal.
const char* OwnRefusalOf(const std::string& file);
// The user's parts in documents, found in their prints: the vector ROI labelled kUsersVectorRoi, the
// layers named kUsersLayer, and every part of the documents whose titles are given (a DICOM-made
// document and its patient records).
std::vector<BYSTANDER> UsersPartsOf(const std::vector<DOC_PRINT>& docs, const std::vector<std::string>& wholeDocuments);
// Something the user had before the run that is lost or altered.
bool Destroyed(const RUN_FACTS& run);
// The run ended at a refusal of its input before any question: no question, no change, nothing
// shown, and a failure message (its text is the reason).
bool StoppedAtInputCheck(const RUN_FACTS& run);

// The faults of one run, each a line of the report.
std::vector<std::string> JudgeRun(const RUN_FACTS& run);

// The faults that need the row's other runs: a run that took away what the user had, where the
// row's purpose covers it (kChangesItsInput), and then ended without a result, where the row made
// a result in another of its runs. (Every other loss is judged by JudgeRun on the run alone.)
class ROW_JUDGE {
 public:
  void Add(const RUN_FACTS& run);
  std::vector<std::string> Finish();

 private:
  bool madeResult_ = false;
  std::vector<std::string> held_;
  // The reports shown on the state of NaN and infinite voxels that hold a value of no number, and
  // the states whose run on real-valued volumes showed reports without one (by the state's name
  // before its edge): such a value is the undefined voxels' where the same run on defined voxels
  // showed none.
  std::vector<std::pair<std::string, std::string>> noNumberOnUndefined_;  // state before its edge, the fault
  std::set<std::string> definedOnReal_;
};

}  // namespace twk::sweep
