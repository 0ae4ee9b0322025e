// The sweep of the command table. Every row of every menu (and File > Exit) is fired through its
// menu action in the program started headless (the scripted dialogs and prompts), on the states a
// user has: no document; one document holding a 4D series, a 3D volume, ROI layers, vector ROIs
// and a polyline; two documents; a changed document (a kinetic-model set-up made on it in the
// parametric-map dialog); a PET, CT and atlas study of three documents;
// a changed document with an EdgeWave Live window open; and the one document after the row has run
// on it once and been saved. Its file pickers get a fixture file of the asked kind, its folder
// pickers (and prompts for folders) a folder of cases and then a folder holding the user's files
// (on the state of two documents, the folder of their files), its further folder and save pickers a
// third folder holding the user's files. The user's parts no row needs (SweepJudge.h) stand in
// every state: the files in those folders, the open documents' files, a layer in a set of its own
// and a vector ROI of the user's, a DICOM-made document beside the changed one.
//
// Reach: a row that stops at a check of its input before any question on every one of those states
// is run again on variants of them chosen from its own refusal (the 3D volume active, film view
// off, exactly two ROIs marked, one vector ROI selected, a layer of the name it asks for, the
// folder it misses, ...), a few at most, until it gets past its checks. The report lists the rows
// that got past their checks and where, and those that did not, with their refusal.
//
// Cancelling: on each state that gets it past its checks the row runs once with every question
// answered with its default, then with the k-th question (a message box with Cancel or No, a
// prompt, a picker) cancelled, for k = 1, 2, ... up to the number it asked; after the first such
// state, a state takes the cancels only where the row goes another way there (other questions,
// something of the user's taken away, a change beyond the active document), and the state after the
// row's own run always. A cancelled run must leave the same documents open with the same layers,
// voxels, objects and modified flag, and the folders with the same files, but for what the user
// agreed to before; a cancel at a document's own save question keeps everything else too. No run may
// crash, hang, let an exception out of the dispatch, take gigabytes (or ask for them in one block),
// mark a document modified that it did not change, make a layer of NaN or infinite voxels or
// dynamic values, write into the program's working folder, or take away what the user had and then
// fail, whatever its message; a run that takes it away and ends without a result is a fault where
// the row makes a result in its other runs (SweepJudge.h). The kinetic-model set-up is recorded
// before and after each run: one the row changed goes to its document, marked, and a job that read
// documents for its own work gives the user's back.
//
// States no user has: on the state where it got past its checks, the row runs once more with its
// defaults on each of a 1-voxel and a 1-slice volume, constant and all-zero volumes, an empty ROI,
// an ROI that fills the volume, two time points, equal time points and real voxels near 1e32, and,
// where its run on real-valued volumes read the image layers' voxels (SweepReads.h), real volumes
// holding patches of NaN, +Inf and -Inf voxels; where it made a result on its own state it must make
// one or say why there, and a map it makes of volumes that vary may not hold one value in every
// voxel.
// Typing values: on the state where the row asks the most, each numeric field of each of its
// prompts is typed with 0, a tiny step (reals), -1, two huge values, a fraction (integers), NaN
// and the infinities, within the field's own limits, each text field that holds numbers with
// nothing, a word, inf, nan and 1e309, and every numeric field of a prompt at its maximum at once
// (a bound its refusal names taken). The values of a field are typed one after the other while the
// prompt refuses them, in one run; the run goes on with the first it takes, and the next run types
// from the value after it. What is no finite number goes to the same state with real-valued
// volumes. A run must end within its time and memory limits, leave the documents as they were
// where every value is refused, and give a result or a message for a value it takes.
// The program's own windows: where the row asks something or shows nothing headless, it runs with
// the Qt windows that the scripted prompts stand for (the parameter dialogs, the raw-volume dialog,
// the parametric-map and conversion dialogs, the lung display, the DICOM browser, the ROI
// statistics window, the layer operations), each worked as a user works it (its buttons once, then
// OK), then with the texts their own reading meets typed into each of their fields, and the
// values typed into the prompts their buttons ask.
// Damaged files: where an open picker (or a file field) asks for a kind the sweep has damaged files
// of (truncated, declaring more than they hold, out of range), the row runs once with each: it must
// refuse the file with a message and make nothing of it.
//
// The driver (CommandSweep.Run) runs the rows of its shard in worker processes (this binary again,
// CommandSweepWorker.Run) and reads their reports through a pipe; a run that crashes, hangs or blocks
// (WorkerWatch.h: by its processor time and thread states, with its stacks) is reported and the
// worker starts again at the row's next run (its earlier runs that chose
// states and windows are run again unreported). TWK_SWEEP_SHARD="i/n" picks the i-th of n shards of the
// rows, dealt by the processor time each row took (shard_costs.txt); TWK_SWEEP_ROWS="id,id" picks rows (or words
// of their menu paths, "Stage 1;MagTrace"; "held", the rows held to truths of their states), judged as their shard
// judges them; TWK_SWEEP_FIXTURES="one,two" picks fixtures; TWK_SWEEP_ANSWERED=1 runs the answered runs alone (the
// report's table of held rows, their tolerances and their inputs' errors, is the README's);
// TWK_SWEEP_VERBOSE=1 writes every run's questions, messages and changes into the worker's log;
// TWK_SWEEP_FOLDER_CACHE=0 walks the folders at every print (no walk kept while nothing changed). The
// report, with the processor time of each kind of run, goes to the test's output and to
// $TWK_TEST_TMP/command_sweep/, and each row's processor time beside it (<report>.costs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <array>
#include <limits>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "AppOptions.h"
#include "ChildFrame.h"
#include "CommandSweep.h"
#include "CommandTable.h"
#include "DocHooks.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "DlgLayerOpers.h"
#include "DlgLungDisplay.h"
#include "DisplaySwitches.h"
#include "DlgOpenDicomDir.h"
#include "DlgRawVolume.h"
#include "DynExp.h"
#include "DynExpDialogsQt.h"
#include "EdgeWaveLiveDialog.h"
#include "KineticSetup.h"
#include "KineticSetupKit.h"
#include "LayerOperationsView.h"
#include "LungDisplay.h"
#include "MainFrame.h"
#include "ProgressPump.h"
#include "RawVolumeSettings.h"
#include "RecordDialog.h"
#include "RoiStat3DWindow.h"
#include "ShellQtTestKit.h"
#include "SweepClosedForms.h"
#include "SweepFixtures.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "SweepTwins.h"
#include "SweepFilesOut.h"
#include "SweepTruths.h"
#include "SweepViewFacts.h"
#include "SweepJudge.h"
#include "SweepReach.h"
#include "SweepReads.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "Vol.h"
#include "VolProj.h"
#include "VolumeBox.h"
#include "VectorRois.h"
#include "WorkerWatch.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;
using namespace twk::sweep;

// The largest single block asked of the allocator since it was last reset: a run that asks for
// gigabytes at once (a size read from a file or typed) is seen even where the address-space limit
// makes the allocation fail. (The sanitizer's allocator has its own limit and report.)
std::atomic<size_t> g_largestRequest{0};

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

static void noteRequest(size_t size) {
  size_t seen = g_largestRequest.load(std::memory_order_relaxed);
  while (size > seen && !g_largestRequest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

// A block of whole pages of its own, page-aligned, while the voxel reads' state is built
// (SweepReads.h).
static void* alignedBlock(size_t size, bool zeroed) {
  const size_t whole = (size + 4095) & ~size_t(4095);
  if (whole < size) return nullptr;
  void* block = aligned_alloc(4096, whole);
  if (!block) return nullptr;
  if (zeroed) std::memset(block, 0, whole);
  twk::sweep::NoteAlignedBlock(block, whole);
  return block;
}

void* malloc(size_t size) {
  noteRequest(size);
  if (twk::sweep::AligningBlock(size)) return alignedBlock(size, false);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  const size_t bytes = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
  noteRequest(bytes);
  if (bytes != SIZE_MAX && twk::sweep::AligningBlock(bytes)) return alignedBlock(bytes, true);
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  noteRequest(size);
  twk::sweep::FreeingBlock(block, true);
  return __libc_realloc(block, size);
}

void free(void* block) {
  twk::sweep::FreeingBlock(block, false);
  __libc_free(block);
}
}
#endif

namespace {

// A worker's report is a line a fact, its fields apart by tabs, the first the letter of its kind.
// The letters are the values of LINE; lineName's switch names each kind once, so that two kinds
// of one letter do not compile ("duplicate case value") and a kind added has its name.
enum class LINE : char {
  Reach = 'A', Begin = 'B', Change = 'C', Done = 'D', AnsweredYes = 'E', Fault = 'F', StateNotBuilt = 'G',
  StateRefused = 'H', SavedFile = 'I', UndefinedGiven = 'J', SetUp = 'K', ConstantLayer = 'L', Message = 'M',
  NonFiniteDynamic = 'N', Shown = 'O', ChangedSetting = 'P', AnsweredSetting = 'Q', Run = 'R', Skipped = 'S',
  Truth = 'T', User = 'U', SavedDocument = 'V', DocumentFile = 'W', PairDone = 'X', Parts = 'Y', RowEnd = 'Z',
  Twin = 'v',
  Measured = 'm',
  Copied = 'c', TruthHeld = 'h',
  EdgeUnchanged = 'u',
  TypedOn = 't',
};

[[maybe_unused]] constexpr const char* lineName(LINE kind) {
  switch (kind) {
    case LINE::Reach: return "Reach";
    case LINE::Begin: return "Begin";
    case LINE::Change: return "Change";
    case LINE::Done: return "Done";
    case LINE::AnsweredYes: return "AnsweredYes";
    case LINE::Fault: return "Fault";
    case LINE::StateNotBuilt: return "StateNotBuilt";
    case LINE::StateRefused: return "StateRefused";
    case LINE::SavedFile: return "SavedFile";
    case LINE::UndefinedGiven: return "UndefinedGiven";
    case LINE::SetUp: return "SetUp";
    case LINE::ConstantLayer: return "ConstantLayer";
    case LINE::Message: return "Message";
    case LINE::NonFiniteDynamic: return "NonFiniteDynamic";
    case LINE::Shown: return "Shown";
    case LINE::ChangedSetting: return "ChangedSetting";
    case LINE::AnsweredSetting: return "AnsweredSetting";
    case LINE::Run: return "Run";
    case LINE::Skipped: return "Skipped";
    case LINE::Truth: return "Truth";
    case LINE::User: return "User";
    case LINE::SavedDocument: return "SavedDocument";
    case LINE::DocumentFile: return "DocumentFile";
    case LINE::PairDone: return "PairDone";
    case LINE::Parts: return "Parts";
    case LINE::RowEnd: return "RowEnd";
    case LINE::Twin: return "Twin";
    case LINE::Measured: return "Measured";
    case LINE::Copied: return "Copied";
    case LINE::TruthHeld: return "TruthHeld";
    case LINE::EdgeUnchanged: return "EdgeUnchanged";
    case LINE::TypedOn: return "TypedOn";
  }
  return "";
}

std::string lineStart(LINE kind) { return std::string(1, char(kind)) + "\t"; }

// ---------------------------------------------------------------------------------------------
// What the sweep runs
// ---------------------------------------------------------------------------------------------

const FIXTURE kFixtures[] = {FIXTURE::None,  FIXTURE::One,  FIXTURE::Two,   FIXTURE::Changed,     FIXTURE::Study,
                             FIXTURE::Live,  FIXTURE::Again, FIXTURE::AgainLinked, FIXTURE::AgainDotted};

// The states no user fixture has (SweepFixtures.h): every volume of the fixture made so.

const EDGE kEdges[] = {EDGE::OneVoxel,      EDGE::OneSlice,        EDGE::Constant, EDGE::Zero, EDGE::EmptyRoi,
                       EDGE::FullRoi, EDGE::TwoTimePoints, EDGE::EqualTimePoints, EDGE::Huge};

constexpr int kExitCommand = 57665;  // File > Exit (ID_APP_EXIT), the main frame's own item
constexpr int kEdgeWaveLiveCommand = 35348;

// Rows the sweep does not run, with the reason.
const struct {
  int id;
  const char* reason;
} kLeftOut[] = {
    {0, ""},
};

bool leftOut(int id) {
  for (const auto& l : kLeftOut)
    if (l.id == id) return true;
  return false;
}

std::string menuPath(int id) {
  if (id == kExitCommand) return "File > Exit";
  const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
  return row ? TW_RowMenuPath(row) : std::to_string(id);
}

// Whether the row belongs to the main frame (its menus without a document window).
bool frameRow(const TW_COMMAND_ROW* row) { return row->family == TW_FRAME_COMMAND || (row->menus & TW_FRAME_MENU); }

struct PAIR {
  int id;
  FIXTURE fixture;
};

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, by)) out.push_back(item);
  return out;
}

// The rows' processor time in a whole shard's run (seconds: the runs and the worker's work for them),
// by command id, as a shard's report writes it (<report>.costs: "<seconds>\t<id>\t<menu path>", the
// shards' files together are shard_costs.txt).
std::map<int, double> readRowCosts(std::istream& in) {
  std::map<int, double> out;
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    std::istringstream fields(l);
    double seconds = 0;
    int id = 0;
    if (fields >> seconds >> id) out[id] = seconds;
  }
  return out;
}

std::map<int, double> rowCosts() {
  std::ifstream in(std::string(TWK_SOURCE_DIR) + "/app/program/tests/sweep/shard_costs.txt");
  return readRowCosts(in);
}

// Each row's cost as the shards are dealt by it: its measured one, or for a row of none (a new one,
// or one of a shard not measured since) the median of those known.
std::vector<double> dealtCosts(const std::vector<int>& ids, const std::map<int, double>& costs) {
  std::vector<double> known;
  for (int id : ids)
    if (costs.count(id)) known.push_back(costs.at(id));
  std::sort(known.begin(), known.end());
  const double median = known.empty() ? 1.0 : known[known.size() / 2];
  std::vector<double> out;
  for (int id : ids) out.push_back(costs.count(id) ? costs.at(id) : median);
  return out;
}

// The rows of each of `shards` shards, each in table order: the costliest row first, each to the
// shard that costs least so far (the lower shard of equals), so that no shard runs far beyond the
// others.
std::vector<std::vector<int>> shardRows(const std::vector<int>& ids, const std::map<int, double>& costs, int shards) {
  shards = std::max(shards, 1);
  const std::vector<double> cost = dealtCosts(ids, costs);
  std::vector<std::pair<double, size_t>> order;  // cost, place in the table
  for (size_t i = 0; i < ids.size(); ++i) order.push_back({cost[i], i});
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<double> load(size_t(shards), 0.0);
  std::vector<int> shardOf(ids.size(), 0);
  for (const auto& [rowCost, i] : order) {
    const size_t least = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += rowCost;
    shardOf[i] = int(least);
  }
  std::vector<std::vector<int>> out(static_cast<size_t>(shards));
  for (size_t i = 0; i < ids.size(); ++i) out[size_t(shardOf[i])].push_back(ids[i]);
  return out;
}

// The (row, fixture) pairs of a shard, in table order; a row's pairs stand together.
std::vector<PAIR> sweepPairs() {
  int shard = 0, shards = 1;
  if (const char* s = std::getenv("TWK_SWEEP_SHARD")) std::sscanf(s, "%d/%d", &shard, &shards);
  // Rows by their ids, or by words of their menu paths ("Stage 1;MagTrace", separated by ';').
  std::set<int> rows;
  std::vector<std::string> rowWords;
  if (const char* s = std::getenv("TWK_SWEEP_ROWS"))
    for (const std::string& item : split(s, std::string(s).find(';') != std::string::npos ? ';' : ',')) {
      if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos) rows.insert(std::atoi(item.c_str()));
      else if (!item.empty()) rowWords.push_back(item);
    }
  // "held": the rows held to truths of their states (the table of held rows is measured on them).
  const bool heldRows = std::find(rowWords.begin(), rowWords.end(), "held") != rowWords.end();
  for (const TW_COMMAND_ROW* row : TW_CommandRows()) {
    for (const std::string& words : rowWords)
      if (TW_RowMenuPath(row).find(words) != std::string::npos) rows.insert(row->id);
    if (heldRows && !TruthsOfRow(row->id).empty()) rows.insert(row->id);
  }
  if (heldRows && !TruthsOfRow(kExitCommand).empty()) rows.insert(kExitCommand);
  if (!rowWords.empty() && rows.empty()) rows.insert(-1);
  std::set<std::string> fixtures;
  if (const char* s = std::getenv("TWK_SWEEP_FIXTURES"))
    for (const std::string& f : split(s, ',')) fixtures.insert(f);

  std::vector<int> ids;
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (row->family != TW_UPDATE_HANDLER && TW_RowAvailable(row) && !leftOut(row->id)) ids.push_back(row->id);
  ids.push_back(kExitCommand);
  std::set<int> ofShard;
  if (rows.empty()) {
    const std::vector<std::vector<int>> byShard = shardRows(ids, rowCosts(), shards);
    if (shard >= 0 && size_t(shard) < byShard.size()) ofShard.insert(byShard[size_t(shard)].begin(), byShard[size_t(shard)].end());
  }
  std::vector<PAIR> out;
  for (int id : ids) {
    if (!rows.empty() ? !rows.count(id) : !ofShard.count(id)) continue;
    const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
    const bool frame = id == kExitCommand || (row && frameRow(row));
    for (const FIXTURE fixture : kFixtures) {
      if (!fixtures.empty() && !fixtures.count(FixtureName(fixture))) continue;
      // Without a document only the frame's commands run; the live session matters to the
      // commands that close documents or the program.
      if ((fixture == FIXTURE::None || fixture == FIXTURE::Live) && !frame) continue;
      // Run again on its own result (saved since) and the files it wrote, a command ends as a repeat
      // does; the main frame's rows (the folder jobs) again into the first folder under another
      // spelling too.
      if (RunsTwice(fixture) && id == kExitCommand) continue;
      if ((fixture == FIXTURE::AgainLinked || fixture == FIXTURE::AgainDotted) && !frame) continue;
      out.push_back({id, fixture});
    }
  }
  return out;
}

// The memory a run may take on top of the worker's; the sanitizer's shadow and quarantine take more.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kMemoryLimitMb = 2048;
#else
constexpr int kMemoryLimitMb = 512;
#endif

double timeFactor() {
  const char* f = std::getenv("TWK_TIME_FACTOR");
  const double v = f ? std::atof(f) : 1.0;
  return v > 0 ? v : 1.0;
}

// ---------------------------------------------------------------------------------------------
// States: a fixture, the variants a row's refusals asked for, and the edge its volumes are made in
// ---------------------------------------------------------------------------------------------

// The states (a fixture, its variants, the edge its volumes are made in) are in SweepStates.h; the
// variants in the tables of SweepVariants*.cpp.

// Fields a value is typed into: numbers, and texts that hold numbers (a list of values, a value
// the command reads from a text).
bool numericText(const twk::PromptField& f) {
  if (f.kind != twk::PromptField::Kind::Text) return false;
  const std::string text = f.text.toUtf8();
  if (text.find_first_of("0123456789") != std::string::npos &&
      text.find_first_not_of("0123456789+-.eE,;: \t") == std::string::npos)
    return true;
  std::string label = f.label.toUtf8();
  std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* word : {"value", "indices", "b-val", "distance", "region", "void", "list"})
    if (label.find(word) != std::string::npos && label.find("older") == std::string::npos &&
        label.find("file") == std::string::npos && label.find("name") == std::string::npos)
      return true;
  return false;
}

// The field's text with every number in it replaced by the value ("2,20" with -1: "-1,-1"): a list
// of numbers keeps its shape, so that the value reaches the command and not the list's parse. A
// field that holds no number takes the value alone.
std::string numbersLike(const std::string& text, const std::string& value) {
  static const std::regex number("[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?");
  if (!std::regex_search(text, number)) return value;
  return std::regex_replace(text, number, value);
}

// ---------------------------------------------------------------------------------------------
// The program's own windows
// ---------------------------------------------------------------------------------------------

// The Qt windows that scripted prompts stand for headless (the parameter dialogs, the raw-volume
// dialog, the parametric-map and conversion dialogs, the lung display, the DICOM browser, the ROI
// statistics window, the layer operations): installed for the runs that work them.
// The application's kinetic-model set-up as a block, its 4D byte cleared (the writer sets it).
std::vector<uint8_t> setupBlock() {
  std::vector<uint8_t> block = twk::files::currentSetupBlock();
  twk::files::clearFourDByte(&block);
  return block;
}

// The program's settings the user meets again the next time: the records of the settings dialogs
// (the presets that have a print) and the options, where a picker's remembered folder, extension and
// file type are left out (a picker remembers where it was: no setting the user made).
SETTINGS_PRINT settingsPrint() {
  SETTINGS_PRINT out = TW_PrintPresets();
  const USEROPT& o = TW_Options();
  const auto add = [&out](const char* name, const std::string& value) { out.emplace_back(std::string("option ") + name, value); };
  const auto number = [&add](const char* name, int64_t value) { add(name, std::to_string(value)); };
  number("dicomCompress", o.dicomCompress);
  number("visualStyle", o.visualStyle);
  number("docBackgroundColor", o.docBackgroundColor);
  // The display switches as the user has them: a live window or a workflow still open holds them off
  // and gives them back when it ends.
  const TW_DISPLAY_SWITCHES users = TW_DISPLAY_SWITCHES_HELD::Users();
  number("interpVols", users.interpVols);
  number("interpRois", users.interpRois);
  number("interpPmaps", users.interpPmaps);
  number("interpFilmView", o.interpFilmView);
  number("displayOrient", o.displayOrient);
  number("loadDmdbFromTwk", o.loadDmdbFromTwk);
  number("imageOpenLayout", o.imageOpenLayout);
  number("projViewConvention", o.projViewConvention);
  number("volCursor", o.volCursor);
  number("autoTile", o.autoTile);
  number("verifyModality", o.verifyModality);
  number("defaultInterpolation", o.defaultInterpolation);
  number("toolbarAlign", o.toolbarAlign);
  number("compressDicomInTwk", o.compressDicomInTwk);
  number("undoEnabled", o.undoEnabled);
  number("fastSurferGpu", o.fastSurferGpu);
  add("tempFolder", o.tempFolder.toUtf8());
  add("fastSurferFolder", o.fastSurferFolder.toUtf8());
  add("networkWorkFolder", o.networkWorkFolder.toUtf8());
  return out;
}

void installWindows(bool on) {
  auto modal = [](const std::function<bool()>& run) {
    TW_MODAL_SCOPE scope;
    return run();
  };
  if (on) {
    TW_InstallRecordDialog(modal);
    TW_InstallRawVolumeDialog();
    TW_InstallDynExpDialogs(modal);
    TW_InstallLungDisplayDialog();
    TW_InstallDicomDialogs();
    TW_InstallRoiStat3DDialog(modal);
    TW_InstallLayerOperationsDialog();
  } else {
    TW_RemoveRecordDialog();
    TW_SetRawVolumeView(nullptr);
    TW_RemoveDynExpDialogs();
    TW_SetLungDisplayView(nullptr);
    TW_RemoveDicomDialogs();
    TW_RemoveRoiStat3DDialog();
    TW_SetLayerOperationsView(nullptr);
  }
}

// What a run types into a window: the field-th edit of the window-th window met (message boxes not
// counted), the values in turn while the window refuses them.
struct WINDOW_PLAN {
  bool on = false;  // the windows installed
  int windowAt = 0;
  int field = -1;
  std::vector<TYPED> values;
};

// A field whose label names a file, a folder or a name takes paths and names, no numbers.
bool pathField(std::string label) {
  std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* word : {"file", "folder", "log", "path", "director", "name"})
    if (label.find(word) != std::string::npos) return true;
  return false;
}

struct WINDOW_MET {
  std::string title;
  std::vector<std::string> fields;  // the labels of the fields a value is typed into
};

// Works every window the run opens as its user would: each button that is no OK, Cancel, Close or
// Help pressed once, the planned values typed into the planned field, then OK; a window that stays
// open after OK, or comes back at once, refused the value, and the next one is typed. A message box
// a window shows is read and closed with its default button.
class WindowWorker : public QObject {
 public:
  WindowWorker(WINDOW_PLAN plan, SweepUi& ui) : plan_(std::move(plan)), ui_(ui) { qApp->installEventFilter(this); }
  ~WindowWorker() override { qApp->removeEventFilter(this); }

  std::vector<WINDOW_MET> met;
  std::vector<MESSAGE> boxes;
  std::vector<std::string> refusedOwn;  // windows that refused the values they showed
  int typedIndex = -1;
  bool given = false, refused = false;

  static bool Busy() { return depth_ > 0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A modal window (a modeless one, as the Layers panel, is no question of the run).
    if (event->type() == QEvent::Show)
      if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isWindow() && dialog->isModal()) {
        QPointer<QDialog> shown(dialog);
        ++depth_;
        QTimer::singleShot(0, this, [this, shown] {
          if (shown && shown->isVisible()) work(shown);
          --depth_;
        });
      }
    return false;
  }

 private:
  static std::string label(QWidget* field) {
    QWidget* parent = field->parentWidget();
    if (auto* form = parent ? qobject_cast<QFormLayout*>(parent->layout()) : nullptr)
      if (auto* l = qobject_cast<QLabel*>(form->labelForField(field))) return l->text().toStdString();
    if (!field->objectName().isEmpty()) return field->objectName().toStdString();
    return field->metaObject()->className();
  }

  // The edits read as numbers a value is typed into (a spin box's validator takes no word): those
  // holding numbers or named as values, not those of paths or names; at most kMostFields of a window.
  static std::vector<QWidget*> fieldsOf(QDialog* dialog) {
    std::vector<QWidget*> out;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
      auto* edit = qobject_cast<QLineEdit*>(w);
      if (!edit || !w->isVisibleTo(dialog) || !w->isEnabled() || edit->isReadOnly() ||
          qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget()) ||
          pathField(label(w)))
        continue;
      twk::PromptField asked = twk::PromptField::string(CString::fromUtf8(label(w)), CString(edit->text().toStdWString()));
      if (!numericText(asked)) continue;
      out.push_back(w);
      if (out.size() == kMostFields) break;
    }
    return out;
  }

  static bool isClosing(QPushButton* b) {
    QString text = b->text();
    text.remove('&');
    if (auto* box = qobject_cast<QDialogButtonBox*>(b->parentWidget())) {
      const QDialogButtonBox::ButtonRole role = box->buttonRole(b);
      if (role == QDialogButtonBox::AcceptRole || role == QDialogButtonBox::RejectRole || role == QDialogButtonBox::HelpRole ||
          role == QDialogButtonBox::YesRole || role == QDialogButtonBox::NoRole)
        return true;
    }
    for (const char* t : {"OK", "Ok", "Cancel", "Close", "Help", "Exit", "Done"})
      if (text == t) return true;
    return false;
  }

  static void pressOk(QDialog* dialog) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (!b->isVisibleTo(dialog) || !b->isEnabled()) continue;
      QString text = b->text();
      text.remove('&');
      auto* box = qobject_cast<QDialogButtonBox*>(b->parentWidget());
      if (text == "OK" || text == "Ok" || (box && box->buttonRole(b) == QDialogButtonBox::AcceptRole)) {
        b->click();
        return;
      }
    }
    dialog->accept();
  }

  // Types the text as keys into the field (its validator sees each), the field's old text selected.
  static void type(QWidget* field, const std::string& text) {
    auto* spin = qobject_cast<QAbstractSpinBox*>(field);
    QLineEdit* edit = spin ? spin->findChild<QLineEdit*>() : qobject_cast<QLineEdit*>(field);
    if (!edit) return;
    edit->setFocus();
    edit->selectAll();
    edit->del();
    for (const QChar c : QString::fromStdString(text)) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(edit, &press);
      QApplication::sendEvent(edit, &release);
    }
    if (spin) spin->interpretText();
    emit edit->editingFinished();
  }

  void work(QDialog* dialog) {
    QPointer<QDialog> d(dialog);
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
      const QMessageBox::Icon icon = box->icon();
      boxes.push_back({box->text().toStdString(), icon == QMessageBox::Critical  ? unsigned(MB_ICONERROR)
                                                  : icon == QMessageBox::Warning ? unsigned(MB_ICONWARNING)
                                                                                 : unsigned(MB_ICONINFORMATION)});
      if (QAbstractButton* b = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton()) : box->escapeButton())
        b->click();
      else
        box->accept();
      return;
    }
    const std::string title = dialog->windowTitle().toStdString();
    const int index = int(met.size()) + 1;
    // A window that keeps coming back (a runner asking again after each of its buttons) is cancelled
    // past a number of showings.
    if (index > kMostWindows) {
      dialog->reject();
      return;
    }
    std::vector<QWidget*> fields = fieldsOf(dialog);
    WINDOW_MET seen{title, {}};
    for (QWidget* f : fields) seen.fields.push_back(label(f));
    met.push_back(seen);
    // The planned window, or the same window shown again at once after the value (a runner that
    // checks the values after its window closed, as the raw-volume one; a parameter dialog stays
    // open on a refusal).
    const bool again = given && !refused && index == lastPlanned_ + 1 && title == plannedTitle_ &&
                       plannedClass_ == dialog->metaObject()->className() && plannedClass_ != "CRecordDialog" &&
                       ui_.questions.size() == questionsAtOk_;
    const bool planned = index == plan_.windowAt || again;
    if (!again && depth_ <= 2) {
      // Its buttons (a browse, a settings window, a report), each once.
      // Each button of a window once in the run, however often the window shows.
      std::vector<QPointer<QPushButton>> buttons;
      for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->isVisibleTo(dialog) && b->isEnabled() && !isClosing(b) && pressed_.insert(title + "\t" + b->text().toStdString()).second)
          buttons.push_back(b);
      for (size_t i = 0; i < buttons.size() && i < 12 && d && d->isVisible(); ++i)
        if (buttons[i] && buttons[i]->isEnabled() && buttons[i]->isVisibleTo(dialog)) {
          buttons[i]->click();
          QCoreApplication::processEvents();
        }
      if (!d || !d->isVisible()) return;
      fields = fieldsOf(dialog);
    }
    if (!planned || plan_.field < 0 || plan_.field >= int(fields.size())) {
      pressOk(dialog);
      QCoreApplication::processEvents();
      // A window that refuses what it holds: the user, who would have to type other values, gives up.
      if (d && d->isVisible()) {
        refusedOwn.push_back(title);
        d->reject();
      }
      return;
    }
    plannedTitle_ = title;
    plannedClass_ = dialog->metaObject()->className();
    lastPlanned_ = index;
    QPointer<QWidget> field(fields[size_t(plan_.field)]);
    // A message the window shows while it stays open after OK is its refusal of the value.
    if (again) markRefusals(refusalFrom_);
    while (d && d->isVisible()) {
      if (typedIndex + 1 >= int(plan_.values.size())) {
        // A window opened by a button of another closes alone at its cancel, and the run goes on
        // with the window below taken as it stands: an answered run, none of the typed values in it.
        if (depth_ > 1) given = false;
        else refused = given;
        d->reject();
        return;
      }
      ++typedIndex;
      given = true;
      const TYPED& value = plan_.values[size_t(typedIndex)];
      if (field) type(field, value.text ? value.words : value.Show());
      refusalFrom_ = ui_.messages.size();
      questionsAtOk_ = ui_.questions.size();
      pressOk(d);
      QCoreApplication::processEvents();
      if (d && d->isVisible()) markRefusals(refusalFrom_);
    }
  }

  void markRefusals(size_t from) {
    for (size_t m = from; m < ui_.promptRefusal.size(); ++m) ui_.promptRefusal[m] = true;
  }
  size_t refusalFrom_ = 0;

  static constexpr int kMostWindows = 40;
  static constexpr size_t kMostFields = 12;
  WINDOW_PLAN plan_;
  SweepUi& ui_;
  std::set<std::string> pressed_;  // window title and button text
  std::string plannedTitle_, plannedClass_;
  size_t questionsAtOk_ = 0;
  int lastPlanned_ = -1;
  static inline int depth_ = 0;
};

// A run's document facts: its messages with their boxes' types.
// A prompt's refusals of the values typed into it are part of the asking: left out.
std::vector<MESSAGE> messagesOf(const SweepUi& ui) {
  std::vector<MESSAGE> out;
  for (size_t i = 0; i < ui.messages.size(); ++i)
    if (i >= ui.promptRefusal.size() || !ui.promptRefusal[i])
      out.push_back({ui.messages[i], i < ui.messageTypes.size() ? ui.messageTypes[i] : 0u});
  return out;
}

// A text with its lines kept as "\n" and its tabs as spaces, for one line of the worker's report
// (whether a report holds rows, or a text copied a value, is read by its lines).
std::string keptLines(const std::string& text) {
  std::string kept;
  for (const char c : text.substr(0, 4000)) kept += c == '\n' ? std::string("\\n") : c == '\t' || c == '\r' ? std::string(" ") : std::string(1, c);
  return kept;
}

// Marks each text file the run wrote that is its log of a folder it worked on (SweepReach.h,
// LogOfAFolder): named after one of the folders the sweep gives (a folder's label, a folder below it).
void NoteLogsOfFolders(std::vector<CHANGE>* changes, const std::map<std::string, FOLDER_PRINT>& folders, const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& [label, print] : folders) {
    names.push_back(label);
    for (const auto& [path, file] : print)
      for (fs::path folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path())
        if (std::find(names.begin(), names.end(), folder.filename().string()) == names.end()) names.push_back(folder.filename().string());
  }
  for (CHANGE& c : *changes) {
    if ((c.kind != CHANGE::Kind::AddedFile && c.kind != CHANGE::Kind::ChangedFile) || c.empty) continue;
    // Only a text file of a folder's name is read (an export's images are not).
    const fs::path file(c.where);
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    if ((extension != ".txt" && extension != ".log") || std::find(names.begin(), names.end(), file.stem().string()) == names.end())
      continue;
    std::ifstream in(root / c.where, std::ios::binary);
    std::string text(65536, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    c.namedAfterFolder = LogOfAFolder(c.where, text, names);
  }
}

// What a run showed and did, as the worker keeps it for the row's later choices.
struct OUTCOME {
  bool enabled = true;
  bool ran = false;  // false: skipped on a restart, or the run that crashed
  std::vector<QUESTION> questions;
  RUN_FACTS facts;
  int damagedOffered = 0;
  std::string firstTitle;  // the active document's title before the run
  int typedIndex = -1;     // the planned value typed last
  std::vector<WINDOW_MET> windows;  // the program's windows met, with the run's windows installed
  // The run read (or wrote) voxels of the documents' image layers, outside painting (SweepReads.h);
  // a run not made, or not watched, counts as one that did.
  bool readVoxels = true;
};

size_t typedFields(const std::vector<QUESTION>& questions) {
  size_t n = 0;
  for (const QUESTION& q : questions)
    if (q.kind == QUESTION::Kind::Prompt)
      for (const twk::PromptField& f : q.fields)
        n += f.kind == twk::PromptField::Kind::Int || f.kind == twk::PromptField::Kind::Double || numericText(f);
  return n;
}

// A question of Yes and No answered Yes, with its default button, into the run's facts.
void AddAnsweredYes(const QUESTION& q, RUN_FACTS* facts) {
  const unsigned buttons = q.type & 0xF;
  if (q.kind != QUESTION::Kind::Message || (buttons != MB_YESNO && buttons != MB_YESNOCANCEL)) return;
  std::string text = q.text;
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  facts->answeredYes.push_back({text, (q.type & (MB_DEFBUTTON2 | MB_DEFBUTTON3)) != 0});
}

// The worker's processor time so far: its own threads', and that of the programs it ran and waited
// for (the fixtures' script, the tools a row starts).
double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return double(t.tv_sec) + t.tv_nsec * 1e-9 + double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
         double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) * 1e-6;
}

// Where a worker's processor time goes beside the rows' own runs: its start (the fixtures' files,
// the documents saved, the folders of cases, the networks), the folders given back before each run,
// the states built (the row's run before, for a second run, among them), the prints of the
// documents, windows and folders before and after each run with the run's report, and the documents
// closed after it. Sent with each row's end, summed in the report.
enum class PART { Start, Restore, State, Prints, Close, Count };
const char* partName(PART part) {
  switch (part) {
    case PART::Start: return "start";
    case PART::Restore: return "folders given back";
    case PART::State: return "states built";
    case PART::Prints: return "prints and reports";
    case PART::Close: return "documents closed";
    case PART::Count: break;
  }
  return "";
}

class Worker {
 public:
  explicit Worker(int reportFd) : report_(reportFd) {}

  bool Start();
  // Runs the rows from the one whose first pair is `from`; that row from its run `step` on, its run
  // `skip` (the one that crashed) left out.
  void Run(const std::vector<PAIR>& pairs, size_t from, int step, int skip);

 private:
  // One row: its pairs [first, end).
  void runRow(const std::vector<PAIR>& pairs, size_t first, size_t end);
  // A run of the row, counted; on a restart the runs before the resumed one are left out but for
  // those whose outcome chooses what follows (decision), which run unreported.
  // step: the run's number when the caller gives it (a chain of values numbers its runs by the value
  // each starts at, so that a restart finds the same numbers however far each run got).
  OUTCOME run(size_t index, const STATE& state, RUN_KIND kind, int k, const PLAN& plan, bool decision,
              bool quietRow = false, bool rowMadeResult = false, int step = -1);
  // The values typed into one field in turn, each run from the value after the one the last took.
  void chainRuns(size_t index, const STATE& state, PLAN plan, const std::vector<TYPED>& values, bool window, int* k,
                 bool quietRow);
  OUTCOME runOnce(size_t index, const STATE& state, RUN_KIND kind, int k, const PLAN& plan, bool quietRow,
                  bool rowMadeResult);
  // The cancel of each question the full run asked.
  void cancelRuns(size_t index, const STATE& state, const OUTCOME& full);
  // The typed values into each field of each prompt the answered run asked (a value it answered
  // with is its run again, and is not typed).
  void valueRuns(size_t index, const STATE& state, const STATE* realState, const OUTCOME& answered, bool quietRow,
                 const std::set<std::string>& typedAlready = {});
  // The state's documents; what of it could not be built goes into notBuilt (a failure of the sweep).
  std::vector<CDrawDoc*> buildState(const STATE& state, std::vector<std::string>* notBuilt);
  std::vector<CDrawDoc*> buildFixture(FIXTURE fixture, std::vector<std::string>* notBuilt);
  VARIANT_CONTEXT variantContext(const STATE& state, std::vector<CDrawDoc*>& docs);
  CDrawDoc* openDocument(const wchar_t* title, const fs::path& path, std::vector<CDrawVol*> layers,
                         const std::vector<VECTOR_ROI>& vectorRois, bool polyline);
  // The user's kinetic-model set-up made in the parametric-map dialog on the document's series (model
  // 4 with the curve file as its input function, then Cancel); true where the program's set-up is
  // then another than its document files' one.
  bool makeSetUp(CDrawDoc* doc);
  void cleanUp();
  void restoreFolders();
  // The places a state's pickers hand out.
  PLACES placesFor(const STATE& state) const;
  // The user's parts no row needs in the documents and folders as they are before a run.
  std::vector<BYSTANDER> bystanders(const std::vector<DOC_PRINT>& docs, const std::map<std::string, FOLDER_PRINT>& folders) const;
  // The files the open documents hold, as the folders name them ("<label>/<path below it>").
  std::vector<std::string> documentFiles(const std::map<std::string, FOLDER_PRINT>& folders) const;
  void line(const std::string& text);
  static std::string clean(std::string text);
  // A question's details (one name a line) as the record of what was agreed to gives them after the
  // question's words: " [listed: a.txt, sub/b.dcm]"; empty for none.
  static std::string listed(const std::string& details);

  int report_;
  fs::path root_;
  PLACES places_;
  PLACES statePlaces_;  // the places of the state being built and run (its variants may choose them)
  std::map<std::string, FOLDER_PRINT> pristine_;  // folder label -> print
  std::vector<fs::path> madeFolders_;             // folders a variant made, taken away after its run
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  std::vector<std::string> windows_;  // modal windows met during the current run
  // The row's runs: the next one's number, and on a restart the first to report and the one left out.
  WINDOW_PLAN windowPlan_;  // the next run's program windows (off: the scripted prompts)
  int step_ = 0, resumeStep_ = 0, skipStep_ = -1, currentStep_ = 0;
  bool replaying_ = false;
  bool probing_ = false;  // the run tries a variant in the search of a refusal
  // The answered runs alone (TWK_SWEEP_ANSWERED): a row's states and the runs that find them, held to
  // their truths, and its run on the real-valued volumes of the state it got past its checks on,
  // without the cancels and the runs beyond; what the README's table of held rows is measured with.
  const bool answeredOnly_ = std::getenv("TWK_SWEEP_ANSWERED") != nullptr;
  bool watchReads_ = false;  // the run tells whether it read the image layers' voxels (SweepReads.h)
  // Where set, the run's outputs are taken into it in their canonical form (SweepTwins.h): the
  // layers, the values told and the files written, and the undefined places of the state.
  RUN_OUTPUTS* outputs_ = nullptr;
  double twinSeconds_ = 0;  // the processor time of taking and comparing them, since the last report
  // The row's layers on undefined voxels against the real-valued run's, beyond its reach
  // (kLocalRows), and each layer's spread; then the run against its void twin.
  void judgeLocality(size_t index, const RUN_OUTPUTS& undefined, const RUN_OUTPUTS& real);
  void judgeTwins(size_t index, const RUN_OUTPUTS& undefined, const RUN_OUTPUTS& twin);
  bool setupMade_ = true;             // the changed state's set-up was made in the dialog
  std::vector<uint8_t> setupOfFiles_; // the set-up the fixtures' document files hold
  size_t rowFirst_ = 0;
  int pairId_ = 0;  // the row's command id
  // The run under way: when it began, and when it was last given Esc.
  bool inRun_ = false;
  std::chrono::steady_clock::time_point runBegan_, lastEsc_;
  // A row run outside a run, to build a state (its output first, or its own result for the second
  // run): a service among them is stopped with Esc as in a run.
  int rowUnderWay_ = 0;
  bool copied_ = false;  // the run copied a text for the user (a table of its result, for a spreadsheet)
  std::string copiedText_;  // the text it copied last
  std::chrono::steady_clock::time_point rowBegan_;
  bool runRowFirst(int rowId);
  // The processor time spent in each part beside the runs since the last report of it.
  double partSeconds_[int(PART::Count)] = {};
  // Adds the time since `since` to the part; returns the time now.
  double spend(PART part, double since) {
    const double now = processSeconds();
    partSeconds_[int(part)] += now - since;
    return now;
  }
  // The parts' times as a report line ("T", milliseconds each), then from zero again.
  void reportParts();
};

// Rows whose work runs until the user presses Esc (a service that polls a folder for new cases), and
// the trainings of a hundred epochs and more (no prompt takes fewer; a minute and more on the
// sweep's tiny folders): their runs are given Esc once they have run this long, as their user
// would stop them.
constexpr double kServiceSeconds = 2.0;
bool RunsUntilEsc(const std::string& menuPath) {
  return menuPath == "Workflows > FLAIR Synthesis > Run Inference Preprocessing" ||
         menuPath == "Workflows > Unet Binary Segmentation > Pancreas > Train Unet3D" ||
         menuPath == "Workflows > NUVIK_H100 Training > Train BRUNET2D with FlexDim";
}

void Worker::reportParts() {
  std::string l(1, char(LINE::Parts));
  for (double& seconds : partSeconds_) {
    l += "\t" + std::to_string(int64_t(seconds * 1000));
    seconds = 0;
  }
  line(l);
}

void Worker::line(const std::string& text) {
  // Runs done again on a restart, to make the same choices, report nothing.
  if (replaying_ || (step_ <= resumeStep_ && resumeStep_ > 0)) return;
  const std::string l = text + "\n";
  for (size_t done = 0; done < l.size();) {
    const ssize_t n = ::write(report_, l.data() + done, l.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
}

std::string Worker::listed(const std::string& details) {
  if (details.empty()) return std::string();
  std::string names;
  std::stringstream lines(details);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names += (names.empty() ? "" : ", ") + line;
  for (char& c : names)
    if (c == '\t' || c == '\r') c = ' ';
  return " [listed: " + names + "]";
}

std::string Worker::clean(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  return text;
}

CDrawDoc* Worker::openDocument(const wchar_t* title, const fs::path& path, std::vector<CDrawVol*> layers,
                               const std::vector<VECTOR_ROI>& vectorRois, bool polyline) {
  return twk::sweep::openDocument(drawApp_, title, path, std::move(layers), vectorRois, polyline);
}

// The total variation of a volume in its slices, counted voxel by voxel: over every voxel of every
// slice and time point, the length of its forward differences along x and y (none past the grid's
// edge). What Calculate Total Variation 2D tells of each marked volume.
double totalVariation2D(const CVol& vol) {
  const FRAME* f = vol.frame;
  double sum = 0;
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x) {
          const double v = twk::voxelValue(f, x, y, z, t);
          const double dx = x + 1 < f->dim.w ? twk::voxelValue(f, x + 1, y, z, t) - v : 0;
          const double dy = y + 1 < f->dim.h ? twk::voxelValue(f, x, y + 1, z, t) - v : 0;
          sum += std::sqrt(dx * dx + dy * dy);
        }
  return sum;
}

// The first-order statistics of the volume's voxels at time point 0 inside the ROI (of one time
// point, on its grid), of the voxels as the whole population: their mean, variance and energy (the
// sum of their squares). What a radiomics table tells of that ROI at the time point shown.
std::array<double, 3> roiFirstOrder(const CVol& vol, const CVol& roi) {
  double sum = 0, squares = 0;
  std::vector<double> values;
  for (int z = 0; z < vol.D(); ++z)
    for (int y = 0; y < vol.H(); ++y)
      for (int x = 0; x < vol.W(); ++x)
        if (twk::roiInsideFromDouble(twk::voxelValue(roi.frame, x, y, z, 0))) {
          const double v = twk::voxelValue(vol.frame, x, y, z, 0);
          values.push_back(v);
          sum += v;
          squares += v * v;
        }
  if (values.empty()) return {0, 0, 0};
  const double mean = sum / double(values.size());
  double m2 = 0;
  for (double v : values) m2 += (v - mean) * (v - mean);
  return {mean, m2 / double(values.size()), squares};
}

// The means of the volume's voxels at time point 0 in the ROI's concentric rings of a voxel: a voxel's
// depth is its distance, in voxels, from the nearest voxel outside the ROI, and ring k holds the
// depths above k up to k + 1 (the surface ring the voxels beside the outside by a face). The first
// two rings; empty where the ROI has fewer.
std::vector<double> roiRingMeans(const CVol& vol, const CVol& roi) {
  const int w = vol.W(), h = vol.H(), d = vol.D();
  const auto in = [&](int x, int y, int z) {
    return x >= 0 && y >= 0 && z >= 0 && x < w && y < h && z < d && twk::roiInsideFromDouble(twk::voxelValue(roi.frame, x, y, z, 0));
  };
  double sum[2] = {0, 0};
  int count[2] = {0, 0};
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (!in(x, y, z)) continue;
        double nearest = std::numeric_limits<double>::infinity();
        for (int k = -1; k <= d; ++k)
          for (int j = -1; j <= h; ++j)
            for (int i = -1; i <= w; ++i)
              if (!in(i, j, k)) nearest = std::min(nearest, std::sqrt(double((i - x) * (i - x) + (j - y) * (j - y) + (k - z) * (k - z))));
        const int ring = int(std::ceil(nearest - 1e-9)) - 1;
        if (ring < 0 || ring > 1) continue;
        sum[ring] += twk::voxelValue(vol.frame, x, y, z, 0);
        ++count[ring];
      }
  if (!count[0] || !count[1]) return {};
  return {sum[0] / count[0], sum[1] / count[1]};
}

bool Worker::makeSetUp(CDrawDoc* doc) {
  twk::ScriptedUi picker;
  twk::ScopedUi scoped(picker);
  // The series active while the dialog is worked (the row's operand), the layer active before after.
  CDrawSet* set = doc->GetActiveSet();
  const int activeLayer = set ? set->GetActive() : 0;
  if (set) set->SetActive(0);
  TW_InstallDynExpDialogs();
  QCoreApplication::processEvents();
  const bool made = twk::shelltest::makeSetUpInDialog(frame_, picker, CString::fromUtf8((places_.files / "curve.txt").string()),
                                                      QStringLiteral("4. "));
  if (set) set->SetActive(activeLayer);
  frame_->UpdateCommandStates();
  TW_RemoveDynExpDialogs();
  QCoreApplication::processEvents();
  if (!made || setupBlock() == setupOfFiles_)
    std::fprintf(stderr, "The set-up was not made in the dialog (%d): %s\n", int(made), picker.lastMessage().toUtf8().c_str());
  return made && setupBlock() != setupOfFiles_;
}

std::vector<CDrawDoc*> Worker::buildFixture(FIXTURE fixture, std::vector<std::string>* notBuilt) {
  std::vector<CDrawDoc*> docs;
  const fs::path files = places_.files;
  const std::vector<VECTOR_ROI> twoBoxes{{{2, 2, 1, 7, 7, 4}, "lesion"}, {{9, 9, 3, 14, 14, 6}, "reference"}};
  // Landmarks: one voxel each (a box's voxel i spans [i, i + 1)).
  const std::vector<VECTOR_ROI> landmarks{
      {{2, 2, 1, 3, 3, 2}, "1"}, {{13, 3, 2, 14, 4, 3}, "2"}, {{8, 12, 5, 9, 13, 6}, "3"}, {{4, 10, 6, 5, 11, 7}, "4"}};
  // The user's own layer and landmark, which no row needs: a volume in a set of its own beside the
  // series' (the active set is the first), a one-voxel box in a corner of the last slice (outside
  // any crop or seed).
  auto seriesDoc = [&] {
    std::vector<VECTOR_ROI> boxes = twoBoxes;
    boxes.push_back({{14, 0, 7, 15, 1, 8}, kUsersVectorRoi});
    CDrawDoc* doc = openDocument(L"series.twk", files / "series.twk",
                                 {series4D(), volume3D(L"t1.nii"), ballRoi(), boxRoi(false)}, boxes, true);
    addUsersSet(doc, false);
    // What the series' document was made with: its vector ROIs, the centres of its ball ROI (8, 8, 4)
    // and box ROI (4, 11, 3.5) in voxels of 1 x 1 x 2 mm. (Its polyline lies in the world of the
    // view's first film tile: its length in voxels is the view's, not the document's.)
    RecordTruth("series.twk", "vector ROIs", double(boxes.size()));
    RecordTruth("series.twk", "ROI centres' distance mm", std::sqrt(4.0 * 4.0 + 3.0 * 3.0 + 1.0 * 1.0));
    // The total variation in the slices of each of its volumes (by the layer's name without its
    // extension, as the measure's table names it).
    if (CDrawSet* set = doc ? doc->GetActiveSet() : nullptr)
      for (int i = 0; i < set->NumLayers(); ++i)
        if (const CVol* v = set->GetLayerVol(i); v && v->frame && !v->IsROI()) {
          std::string name = v->name.toUtf8();
          name = name.substr(0, name.rfind('.'));
          RecordTruth("series.twk", "2D total variation of " + name, totalVariation2D(*v));
        }
    // The first-order statistics of the series over its ball ROI at its first time point (the one
    // shown), and the means of the 3D volume in the ball's concentric rings.
    if (CDrawSet* set = doc ? doc->GetActiveSet() : nullptr) {
      const CVol *series = nullptr, *t1 = nullptr, *ball = nullptr;
      for (int i = 0; i < set->NumLayers(); ++i)
        if (const CVol* v = set->GetLayerVol(i); v && v->frame) {
          if (v->name == L"series.nii") series = v;
          if (v->name == L"t1.nii") t1 = v;
          if (v->name == L"ROI_1") ball = v;
        }
      if (series && ball) {
        const std::array<double, 3> first = roiFirstOrder(*series, *ball);
        RecordTruth("series.twk", "ball ROI's series mean", first[0]);
        RecordTruth("series.twk", "ball ROI's series variance", first[1]);
        RecordTruth("series.twk", "ball ROI's series energy", first[2]);
      }
      if (t1 && ball)
        if (const std::vector<double> rings = roiRingMeans(*t1, *ball); rings.size() == 2) {
          RecordTruth("series.twk", "ball ROI's surface ring mean of t1", rings[0]);
          RecordTruth("series.twk", "ball ROI's second ring mean of t1", rings[1]);
        }
    }
    return doc;
  };
  switch (fixture) {
    case FIXTURE::None: {
      // No document open, and a kinetic-model set-up that no document holds: made in the dialog on
      // the series, whose document was then closed without saving (an open asks before it replaces
      // that set-up).
      CDrawDoc* series = seriesDoc();
      ActivateDocument(frame_, series);
      const bool made = makeSetUp(series);
      series->SetModifiedFlag(false);
      drawApp_.CloseAllDocuments(false);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
      if ((!made || setupBlock() == setupOfFiles_ || !TW_GetAllDocuments().empty()) && notBuilt)
        notBuilt->push_back("the kinetic-model set-up that no document holds (made in the parametric-map dialog, its document closed)");
      break;
    }
    case FIXTURE::One:
    case FIXTURE::Again: docs.push_back(seriesDoc()); break;
    case FIXTURE::Two:
      docs.push_back(seriesDoc());
      docs.push_back(openDocument(L"grasp.twk", files / "grasp.twk", {volume3D(L"grasp.nii"), ballRoi()}, twoBoxes, false));
      break;
    case FIXTURE::Changed:
      // The change is a kinetic-model set-up the user made in the parametric-map dialog (below).
      docs.push_back(seriesDoc());
      docs.back()->SetModifiedFlag(true);
      // Beside it, a document the user made of a DICOM series, holding its patient records.
      if (CDrawDoc* dicom = OpenDicomSeries(frame_, files / "dicom"))
        docs.push_back(dicom);
      else if (notBuilt)
        notBuilt->push_back("the document made of the DICOM series " + (files / "dicom").string());
      break;
    case FIXTURE::Live: {
      // EdgeWave Live grows from a single seed inside its constraint ROI on an isotropic volume.
      CDrawVol* volume = volume3D(L"live.nii");
      volume->vol->spc = SPC{1.0, 1.0, 1.0};
      CDrawVol* blanket = ballRoi();
      blanket->vol->spc = SPC{1.0, 1.0, 1.0};
      docs.push_back(openDocument(L"live.twk", files / "live.twk", {volume, blanket}, {{{7, 7, 3, 9, 9, 5}, "seed"}}, false));
      if (!addUsersSet(docs.back(), true) && notBuilt) notBuilt->push_back("the user's landmark beside the live session's volume");
      docs.back()->SetModifiedFlag(true);
      break;
    }
    case FIXTURE::AgainLinked:
    case FIXTURE::AgainDotted: break;
    case FIXTURE::Study:
      // The CT holds the user's own layer and landmark beside its landmarks, in a set of their own.
      docs.push_back(openDocument(L"ct.twk", files / "ct.twk", {volume3D(L"ct.nii", MODALITY_CT)}, landmarks, false));
      RecordTruth("ct.twk", "vector ROIs", double(landmarks.size()));
      if (!addUsersSet(docs.back(), true) && notBuilt) notBuilt->push_back("the user's landmark beside the CT");
      docs.push_back(openDocument(
          L"pet.twk", files / "pet.twk",
          {fixtureLayer(fixtureVolume(FRM_INT, DIM3D{16, 16, 8, 5}, MODALITY_PET, L"pet.nii", twk::sweep::signal))}, {}, false));
      docs.push_back(openDocument(L"mouse_atlas.twk", files / "mouse_atlas.twk",
                                  {volume3D(L"mouse_atlas.nii"), ballRoi(L"atlas")}, landmarks, false));
      break;
  }
  // The first document's window is the active one.
  if (!docs.empty())
    if (CDrawView* view = docs.front()->GetActiveOrFirstView())
      if (CChildFrame* child = CChildFrame::OfView(view)) frame_->MdiArea()->setActiveSubWindow(child);
  if (fixture == FIXTURE::Changed && !docs.empty()) {
    // The set-up made in the program's own dialog on the series: model 4 with the curve file loaded
    // as its input function, then Cancel. The series holds it as its block; the DICOM-made document
    // beside keeps the set-up it was made with.
    std::vector<uint8_t> block;
    const bool made = makeSetUp(docs.front());
    block = docs.front()->dynExpBlock;
    twk::files::clearFourDByte(&block);
    setupMade_ = made && docs.front()->IsModified() && block == setupBlock();
    if (!setupMade_) std::fprintf(stderr, "set-up: dialog %d, marked %d, the document's %d\n", int(made), int(docs.front()->IsModified()), int(block == setupBlock()));
  }
  if (fixture == FIXTURE::Live && !docs.empty()) {
    // EdgeWave Live in its window, opened from the Segment menu with the stored values.
    SweepUi accept(PLAN{}, places_);
    twk::ScopedUi scoped(accept);
    TW_InstallEdgeWaveLiveDialog();
    frame_->UpdateCommandStates();
    if (QAction* a = frame_->Action(kEdgeWaveLiveCommand)) a->trigger();
    TW_RemoveEdgeWaveLiveDialog();
    QCoreApplication::processEvents();
    if (TW_GetAllDocuments().size() < 2) {
      std::string said;
      for (const std::string& m : accept.messages) said += " " + m;
      if (notBuilt) notBuilt->push_back("the EdgeWave Live session (it did not start:" + said + ")");
    }
    // The live session's cropped document is part of the state.
    docs = TW_GetAllDocuments();
  }
  return docs;
}

// The worker's application: what the views read while they paint is no read of the run's
// (SweepReads.h).
class SweepApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (event->type() != QEvent::Paint || !VoxelReads().Watching()) return QApplication::notify(receiver, event);
    struct PAINT {
      PAINT() { VoxelReads().PaintBegins(); }
      ~PAINT() { VoxelReads().PaintEnds(); }
    } paint;
    return QApplication::notify(receiver, event);
  }
};

void startSweepApplication() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "command_sweep_test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  new SweepApplication(argc, argv);
}

bool Worker::Start() {
  startSweepApplication();
  twk::shelltest::app();
  root_ = twk::testing::testFolder("sweep");
  places_.files = root_ / "files";
  places_.source = root_ / "source";
  places_.target = root_ / "target";
  places_.output = root_ / "output";
  places_.damaged = root_ / "damaged";
  fs::create_directories(places_.output);
  const std::string script = std::string(TWK_SOURCE_DIR) + "/app/program/tests/sweep/sweep_fixtures.py";
  if (std::system(("/usr/bin/python3 '" + script + "' '" + root_.string() + "'").c_str()) != 0) return false;
  // The container client (sweep_fixtures.py's, acting as the FastSurfer container) on the path.
  setenv("PATH", (root_.string() + "/bin:" + std::getenv("PATH")).c_str(), 1);

  // The program folder as its user has it: the kinetic-model plug-in and the network library beside
  // the program (the model pairs are trained into it below, SweepVariantsNetworks.cpp). One thread a
  // tensor operation: the workers run side by side.
  const fs::path program = twk::shelltest::programFolder("sweep_program");
  fs::create_symlink(TWKANN_LIBRARY, program / "libTwkANN.so");
  setenv("OMP_NUM_THREADS", "1", 0);
  SweepUi quiet(PLAN{}, places_);
  twk::ScopedUi scoped(quiet);
  if (!twk::shelltest::startApp(drawApp_, program)) return false;
  setupOfFiles_ = setupBlock();
  frame_ = drawApp_.MainFrame();
  frame_->resize(1200, 900);
  frame_->show();

  // The documents the fixtures stand for, saved where their paths say, and copies among the cases.
  // A document made by a row (the live session's cropped one) has no folder and stays unsaved.
  for (FIXTURE f : {FIXTURE::Two, FIXTURE::Study, FIXTURE::Live}) {
    std::vector<std::string> notBuilt;
    for (CDrawDoc* doc : buildFixture(f, &notBuilt)) {
      const CString path = doc->GetPathName();
      if (!fs::path(path.GetString()).is_absolute()) continue;
      doc->Save(path.GetString(), doc->GetActiveOrFirstView(), false, true, false);
      RecordSavedDocument(doc, root_ / "truths");
    }
    drawApp_.CloseAllDocuments(false);
    for (const std::string& what : notBuilt) std::fprintf(stderr, "The fixture %s could not be built: %s\n", FixtureName(f), what.c_str());
    if (!notBuilt.empty()) return false;
  }
  // The folders of cases the rows' users keep (documents for the batches, training folders).
  {
    statePlaces_ = places_;
    std::vector<CDrawDoc*> none;
    VARIANT_CONTEXT context = variantContext(STATE{}, none);
    const std::vector<std::string> notMade = MakeCaseFolders(context, root_ / "sets");
    CloseEverything(drawApp_, frame_, places_);
    for (const std::string& name : notMade) std::fprintf(stderr, "The folder of cases %s could not be made\n", name.c_str());
    if (!notMade.empty()) return false;
  }
  // The first folder under another name, for the states run into it through a link.
  fs::create_directory_symlink(places_.source, root_ / "source_link");
  // The program's working folder: a file written there went where no one chose.
  fs::create_directories(root_ / "cwd");
  if (::chdir((root_ / "cwd").c_str()) != 0) return false;
  fs::copy_file(places_.files / "series.twk", places_.source / "doc1.twk");
  fs::copy_file(places_.files / "grasp.twk", places_.source / "doc2.twk");
  // A document of the user's among their files.
  fs::copy_file(places_.files / "grasp.twk", places_.target / "my_work.twk");
  fs::copy_file(places_.files / "grasp.twk", places_.output / "my_work.twk");
  fs::create_directories(root_ / "pristine");
  for (const auto& [label, folder] : {std::pair{"files", places_.files}, {"damaged", places_.damaged}, {"cwd", root_ / "cwd"}, {"source", places_.source},
                                      {"target", places_.target}, {"output", places_.output}, {"sets", root_ / "sets"}}) {
    fs::copy(folder, root_ / "pristine" / label, fs::copy_options::recursive);
    pristine_[label] = PrintFolder(folder);
  }

  // A modal window that no prompt stands for would wait for a user: it is noted and closed.
  auto* watch = new QTimer(frame_);
  QObject::connect(watch, &QTimer::timeout, [this] {
    // Esc again each time the service has run that long once more: a key press that came while no
    // work was marked under way (a window of the state busy in its own step) stops nothing.
    const auto now = std::chrono::steady_clock::now();
    const int running = inRun_ ? pairId_ : rowUnderWay_;
    const auto began = inRun_ ? runBegan_ : rowBegan_;
    if (running && TW_PumpRunning() && RunsUntilEsc(menuPath(running)) &&
        std::chrono::duration<double>(now - std::max(began, lastEsc_)).count() > kServiceSeconds) {
      lastEsc_ = now;
      QCoreApplication::postEvent(frame_, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    }
    if (QWidget* modal = QApplication::activeModalWidget()) {
      // A dialog the window worker has at hand is its to close.
      if (WindowWorker::Busy() && qobject_cast<QDialog*>(modal)) return;
      windows_.push_back(modal->metaObject()->className() + std::string(" \"") + modal->windowTitle().toStdString() + "\"");
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      else modal->close();
    }
  });
  watch->start(200);
  QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, frame_, [this] {
    if (!inRun_) return;
    copied_ = true;
    copiedText_ = QGuiApplication::clipboard()->text().toStdString();
  });
  // The process's start (its libraries loaded) is the worker's too.
  spend(PART::Start, 0);
  return true;
}

std::vector<CDrawDoc*> Worker::buildState(const STATE& state, std::vector<std::string>* notBuilt) {
  statePlaces_ = placesFor(state);
  // What the state is made with, recorded as it is built.
  TakeTruths("");
  TakeGridTruths();
  TakeBoxesTruths();
  ForgetMadeVectorRois();
  // A state made of another row's output ("after: <row>") reaches an empty ROI and one that fills
  // the volume through that output: the other row runs on the state's volumes as its user has them,
  // and then every ROI of the documents (those it made among them) is emptied or filled. Built in the
  // edge itself, the other row would refuse the empty ROI it is given, and the state would not exist.
  const bool roiEdge = state.edge == EDGE::EmptyRoi || state.edge == EDGE::FullRoi;
  const bool chained = std::any_of(state.tweaks.begin(), state.tweaks.end(), [](const TWEAK_USE& t) { return t.name == "after"; });
  ForgetFixtureEdgeChange();
  if (roiEdge && chained) {
    STATE plain = state;
    plain.edge = EDGE::None;
    std::vector<CDrawDoc*> docs = buildState(plain, notBuilt);
    ForgetFixtureEdgeChange();
    const double value = state.edge == EDGE::FullRoi ? 1.0 : 0.0;
    const RECT3D whole{0, 0, 0, 1 << 20, 1 << 20, 1 << 20};
    for (CDrawDoc* doc : TW_GetAllDocuments()) {
      const bool modified = doc->IsModified();
      for (CDrawObj* obj : doc->objects) {
        if (!obj || obj->Kind() != DRAWOBJ_SET) continue;
        auto* set = static_cast<CDrawSet*>(obj);
        for (int i = 0; i < set->NumLayers(); ++i) {
          CVol* vol = set->GetLayerVol(i);
          if (!vol || !vol->frame || !vol->IsROI()) continue;
          VA_VolFillBox(vol->frame, -1, &whole, true, value);
          MarkFixtureEdgeChange();
          if (CDrawVol* layer = set->GetLayerOfVol(vol)) layer->FreeViewCaches();
        }
      }
      doc->SetModifiedFlag(modified);
    }
    return docs;
  }
  // The volumes the variants make are made in the state's edge too (the head of a registration, a
  // layer a variant adds beside the fixture's): the edge is the state's, not the fixture's alone.
  SetFixtureEdge(state.edge);
  ForgetFixtureVolumes();
  std::vector<CDrawDoc*> docs = buildFixture(state.fixture, notBuilt);
  if (state.tweaks.empty()) {
    SetFixtureEdge(EDGE::None);
    return docs;
  }
  std::vector<bool> modified;
  for (CDrawDoc* doc : docs) modified.push_back(doc->IsModified());
  VARIANT_CONTEXT context = variantContext(state, docs);
  for (const std::string& v : ApplyVariants(state, VARIANT_WHEN::Before, context)) notBuilt->push_back("the variant " + v);
  SetFixtureEdge(EDGE::None);
  // A builder that wrote past a volume's dynamic records has corrupted the heap the runs after it
  // stand on: the worker ends here, its log naming the state and the volume, rather than in a later
  // allocation far from the fault.
  for (const std::wstring& name : FixtureRecordsOverrun(TW_GetAllDocuments())) {
    std::fprintf(stderr, "The state %s wrote past the dynamic records of %ls (beyond its last time point)\n",
                 StateName(state).c_str(), name.c_str());
    std::fflush(stderr);
    std::abort();
  }
  // The variant is the state the user has: its documents as modified as the fixture's (a document a
  // variant opened, or one another row made first, unmodified).
  for (size_t i = 0; i < docs.size(); ++i) docs[i]->SetModifiedFlag(i < modified.size() ? bool(modified[i]) : false);
  QCoreApplication::processEvents();
  return docs;
}

// Runs a row to build a state (under the caller's answers); false where it is not enabled or let
// an exception out.
bool Worker::runRowFirst(int rowId) {
  frame_->UpdateCommandStates();
  QAction* a = frame_->Action(rowId);
  if (!a || !a->isEnabled()) return false;
  rowUnderWay_ = rowId;
  rowBegan_ = std::chrono::steady_clock::now();
  lastEsc_ = {};
  bool ended = true;
  try {
    a->trigger();
  } catch (...) {
    ended = false;
  }
  rowUnderWay_ = 0;
  return ended;
}

VARIANT_CONTEXT Worker::variantContext(const STATE& state, std::vector<CDrawDoc*>& docs) {
  (void)state;
  return VARIANT_CONTEXT{drawApp_, frame_, statePlaces_, root_, madeFolders_, docs, [this, &docs](int rowId) {
                           // As the user who runs that row first: every question answered with its default.
                           SweepUi first(PLAN{}, statePlaces_);
                           twk::ScopedUi scoped(first);
                           if (!runRowFirst(rowId)) return false;
                           QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                           QCoreApplication::processEvents();
                           // The documents now open, the active one first.
                           docs = TW_GetAllDocuments();
                           CDrawView* view = frame_->ActiveView();
                           if (CDrawDoc* active = view ? view->GetDocument() : nullptr) {
                             docs.erase(std::remove(docs.begin(), docs.end(), active), docs.end());
                             docs.insert(docs.begin(), active);
                           }
                           return std::none_of(first.messages.begin(), first.messages.end(),
                                               [&first](const std::string& m) {
                                                 return IsFailureMessage({m, 0});
                                               });
                         }};
}

void Worker::restoreFolders() {
  for (const fs::path& folder : madeFolders_) fs::remove_all(folder);
  madeFolders_.clear();
  // In place: the working folder is the process's own, and stays so.
  for (const auto& [label, print] : pristine_) {
    const fs::path folder = root_ / label;
    if (PrintFolder(folder) != print) RestoreFolder(folder, root_ / "pristine" / label);
  }
}

void Worker::cleanUp() { CloseEverything(drawApp_, frame_, places_); }

PLACES Worker::placesFor(const STATE& state) const {
  // On the state of two documents the second folder asked is the one that holds their files; on the
  // states run again into the first folder it is the first, through a link to it or as "<first>/.".
  PLACES p = places_;
  if (state.fixture == FIXTURE::Two) p.target = places_.files;
  if (state.fixture == FIXTURE::AgainLinked) p.target = root_ / "source_link";
  if (state.fixture == FIXTURE::AgainDotted) p.target = places_.source / ".";
  return p;
}

std::vector<std::string> Worker::documentFiles(const std::map<std::string, FOLDER_PRINT>& folders) const {
  std::vector<std::string> out;
  for (CDrawDoc* doc : TW_GetAllDocuments())
    for (const auto& [label, print] : folders) {
      const fs::path relative = fs::path(doc->GetPathName().toUtf8()).lexically_normal().lexically_relative(root_ / label);
      if (!doc->GetPathName().IsEmpty() && !relative.empty() && *relative.begin() != "..") out.push_back(label + "/" + relative.string());
    }
  return out;
}

std::vector<BYSTANDER> Worker::bystanders(const std::vector<DOC_PRINT>& docs,
                                          const std::map<std::string, FOLDER_PRINT>& folders) const {
  std::vector<BYSTANDER> out;
  std::set<std::string> seen;
  // A file: named by its name, or by a folder that holds it (its full path).
  const auto file = [&](const std::string& label, const fs::path& relative) {
    BYSTANDER b{label + "/" + relative.string(), {relative.filename().string()}};
    if (!seen.insert(b.where).second) return false;
    for (fs::path folder = relative.parent_path();; folder = folder.parent_path()) {
      std::string full = (root_ / label / folder).lexically_normal().string();
      while (full.size() > 1 && full.back() == '/') full.pop_back();
      b.names.push_back(full);
      if (folder.empty()) break;
    }
    out.push_back(std::move(b));
    return true;
  };
  // The files of the open documents; a Yes to a document's own save question agrees to writing it.
  for (const DOC_PRINT& d : docs)
    for (const auto& [label, print] : folders) {
      const fs::path relative = fs::path(d.path).lexically_relative(root_ / label);
      if (!d.path.empty() && !relative.empty() && *relative.begin() != ".." && print.count(relative.string()) &&
          file(label, relative))
        out.back().names.push_back("Document was modified. Would you like to save it?");
    }
  // Every file of the folders that hold the user's files, and of those the user chose as input: the
  // cases (a copy or a conversion reads them and leaves them), the files the open pickers give.
  for (const auto& [label, print] : folders)
    for (const auto& [relative, p] : print)
      if (label == "target" || label == "output" || label == "source" || label == "files") file(label, relative);
  // A DICOM-made document beside the active one, with its patient records, is the user's whole.
  std::vector<std::string> whole;
  CDrawView* activeView = frame_->ActiveView();
  const CDrawDoc* active = activeView ? activeView->GetDocument() : nullptr;
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    if (doc == active) continue;
    bool records = false;
    for (CDrawObj* obj : doc->objects)
      if (obj && obj->Kind() == DRAWOBJ_SET)
        for (int i = 0; i < static_cast<CDrawSet*>(obj)->NumLayers(); ++i)
          if (const CVol* v = static_cast<CDrawSet*>(obj)->GetLayerVol(i); v && v->numDicom > 0) records = true;
    if (records) whole.push_back(doc->GetTitle().toUtf8());
  }
  for (BYSTANDER& b : UsersPartsOf(docs, whole)) out.push_back(std::move(b));
  return out;
}

// A "VmHWM:" or "VmRSS:" line of the process's status, in kB.
long statusKilobytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    if (name == key) {
      status >> value;
      return value;
    }
    std::getline(status, name);
  }
  return 0;
}

std::set<const CDrawVol*> allLayers() {
  std::set<const CDrawVol*> out;
  for (CDrawDoc* doc : TW_GetAllDocuments())
    for (CDrawObj* obj : doc->objects)
      if (obj && obj->Kind() == DRAWOBJ_SET)
        for (int i = 0; i < static_cast<CDrawSet*>(obj)->NumLayers(); ++i) out.insert(static_cast<CDrawSet*>(obj)->GetLayer(i));
  return out;
}

bool dynamicsFinite(const CDrawVol* layer) {
  const CVol* vol = layer ? layer->vol : nullptr;
  if (!vol || !vol->frame || !vol->dyn) return true;
  for (int t = 0; t < vol->frame->dim.t; ++t) {
    const DYNCRD& d = vol->dyn[t];
    for (double v : {d.time, d.timeEnd, d.echoTime, d.inversionTime, d.bValue, d.spinLockTime, d.flipAngle, d.repetitionTime})
      if (!std::isfinite(v)) return false;
  }
  return true;
}

// The layers whose dynamic values are finite (those the run may not spoil).
std::set<const CDrawVol*> finiteDynamicLayers() {
  std::set<const CDrawVol*> out;
  for (const CDrawVol* layer : allLayers())
    if (dynamicsFinite(layer)) out.insert(layer);
  return out;
}

// The layers new since or finite in `finite` whose dynamic values now are not.
std::vector<std::string> spoiledDynamics(const std::set<const CDrawVol*>& before, const std::set<const CDrawVol*>& finite) {
  std::vector<std::string> out;
  for (const CDrawVol* layer : allLayers())
    if ((!before.count(layer) || finite.count(layer)) && !dynamicsFinite(layer)) out.push_back(layer->vol->name.toUtf8());
  return out;
}

// Every voxel of the frame holds one curve (one value at each time point).
bool oneCurveEverywhere(const FRAME* f) {
  for (int t = 0; t < f->dim.t; ++t) {
    const double first = twk::voxelValue(f, 0, 0, 0, t);
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x)
          if (twk::voxelValue(f, x, y, z, t) != first) return false;
  }
  return true;
}

// Whether a series' time points say something: more than two, and a voxel whose value changes over them.
bool saysSomethingOverTime(const FRAME* f) {
  if (!f || f->dim.t <= 2) return false;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) {
        const double first = twk::voxelValue(f, x, y, z, 0);
        for (int t = 1; t < f->dim.t; ++t)
          if (twk::voxelValue(f, x, y, z, t) != first) return true;
      }
  return false;
}

// The new real layers that hold one value in every voxel, but in a document the run opened from a
// series whose time points say something (a curve file opened as a 4D document): a map made there
// is not made of the state's series. A map in a set whose series holds one curve in every voxel (a
// time-activity curve opened as a volume, as the single-curve rows open their curve file) is rightly
// one value too: it is not counted.
std::vector<std::string> constantNewLayers(const std::set<const CDrawVol*>& before, const std::vector<CDrawDoc*>& openBefore) {
  std::set<const CDrawVol*> elsewhere;
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    if (std::find(openBefore.begin(), openBefore.end(), doc) != openBefore.end()) continue;
    std::vector<const CDrawVol*> layers;
    bool fromSeries = false;
    for (CDrawObj* obj : doc->objects)
      if (obj && obj->Kind() == DRAWOBJ_SET)
        for (int i = 0; i < static_cast<CDrawSet*>(obj)->NumLayers(); ++i) {
          const CDrawVol* layer = static_cast<CDrawSet*>(obj)->GetLayer(i);
          layers.push_back(layer);
          fromSeries = fromSeries || (layer && layer->vol && saysSomethingOverTime(layer->vol->frame));
        }
    if (fromSeries) elsewhere.insert(layers.begin(), layers.end());
  }
  std::set<const CDrawVol*> ofOneCurve;
  for (CDrawDoc* doc : TW_GetAllDocuments())
    for (CDrawObj* obj : doc->objects) {
      if (!obj || obj->Kind() != DRAWOBJ_SET) continue;
      const auto* set = static_cast<CDrawSet*>(obj);
      bool series = false, allOneCurve = true;
      for (int i = 0; i < set->NumLayers(); ++i)
        if (const CVol* v = set->GetLayerVol(i); v && v->frame && !v->IsROI() && v->frame->dim.t > 1) {
          series = true;
          allOneCurve = allOneCurve && oneCurveEverywhere(v->frame);
        }
      if (series && allOneCurve)
        for (int i = 0; i < set->NumLayers(); ++i) ofOneCurve.insert(set->GetLayer(i));
    }
  std::vector<std::string> out;
  for (const CDrawVol* layer : allLayers()) {
    if (before.count(layer) || elsewhere.count(layer) || ofOneCurve.count(layer) || !layer || !layer->vol || !layer->vol->frame ||
        layer->vol->frame->type != FRM_REAL)
      continue;
    const CVol* vol = layer->vol;
    const FRAME* f = vol->frame;
    if (int64_t(f->dim.w) * f->dim.h * f->dim.d < 2) continue;
    bool constant = true;
    const double first = twk::voxelValue(f, 0, 0, 0, 0);
    for (int t = 0; t < std::max(1, f->dim.t) && constant; ++t)
      for (int z = 0; z < f->dim.d && constant; ++z)
        for (int y = 0; y < f->dim.h && constant; ++y)
          for (int x = 0; x < f->dim.w && constant; ++x) constant = twk::voxelValue(f, x, y, z, t) == first;
    if (constant && first != 0) out.push_back(vol->name.toUtf8());
  }
  return out;
}

OUTCOME Worker::run(size_t index, const STATE& state, RUN_KIND kind, int k, const PLAN& plan, bool decision,
                    bool quietRow, bool rowMadeResult, int step) {
  if (step < 0) step = step_++;
  OUTCOME skipped;
  if (step == skipStep_ || (step < resumeStep_ && !decision)) return skipped;
  currentStep_ = step;
  replaying_ = step < resumeStep_;
  OUTCOME o = runOnce(index, state, kind, k, plan, quietRow, rowMadeResult);
  replaying_ = false;
  return o;
}

void Worker::chainRuns(size_t index, const STATE& state, PLAN plan, const std::vector<TYPED>& values, bool window, int* k,
                       bool quietRow) {
  const int first = step_;
  step_ += int(values.size());
  for (size_t start = 0; start < values.size();) {
    if (window) windowPlan_.values.assign(values.begin() + std::ptrdiff_t(start), values.end());
    else plan.values.assign(values.begin() + std::ptrdiff_t(start), values.end());
    const OUTCOME o = run(index, state, RUN_KIND::Value, (*k)++, plan, false, quietRow, false, first + int(start));
    // A run left out on a restart, or the one that crashed: on with the next value.
    if (!o.ran) {
      ++start;
      continue;
    }
    if (!o.enabled || o.typedIndex < 0 || o.facts.valueRefused) break;
    start += size_t(o.typedIndex) + 1;
    // A field whose command takes 0 (no failure after it) takes the tiny step alike.
    const bool failed = std::any_of(o.facts.messages.begin(), o.facts.messages.end(), IsFailureMessage);
    if (!window && !failed && start == 1 && values.size() > 1 && !values[0].text && values[0].number == 0 &&
        values[1].number == 1e-5)
      ++start;
  }
}

void Worker::judgeLocality(size_t index, const RUN_OUTPUTS& undefined, const RUN_OUTPUTS& real) {
  if (!undefined.taken || !real.taken) return;
  const double began = processSeconds();
  const int reach = LocalReach(pairId_);
  std::vector<SPREAD> spreads;
  const std::vector<std::string> faults = CompareLocality(undefined, real, reach, &spreads);
  twinSeconds_ += processSeconds() - began;
  for (const std::string& fault : faults) line(lineStart(LINE::Fault) + std::to_string(index) + "\t0\tlocality\t" + clean(fault));
  for (const SPREAD& s : spreads)
    line(lineStart(LINE::Twin) + std::to_string(index) + "\tspread\t" + std::to_string(reach) + "\t" + clean(s.where) + "\t" +
         std::to_string(s.voxels) + "\t" + std::to_string(s.farthest) + "\t" + std::to_string(s.most));
}

void Worker::judgeTwins(size_t index, const RUN_OUTPUTS& undefined, const RUN_OUTPUTS& twin) {
  if (!undefined.taken || !twin.taken) return;
  const double began = processSeconds();
  const std::vector<std::string> faults = CompareTwins(undefined, twin);
  size_t layers = 0;
  for (const TWIN_LAYER& l : undefined.layers) layers += l.output;
  twinSeconds_ += processSeconds() - began;
  // A row excused from the check (kTwinExcuses) has its faults listed in the report instead.
  const bool excused = TwinExcuse(pairId_) != nullptr;
  for (const std::string& fault : faults)
    line(excused ? lineStart(LINE::Twin) + std::to_string(index) + "\texcused\t" + clean(fault)
                 : lineStart(LINE::Fault) + std::to_string(index) + "\t0\tvoid twin\t" + clean(fault));
  // What was compared, and the processor time the twin's outputs and checks took in this row.
  line(lineStart(LINE::Twin) + std::to_string(index) + "\tchecked\t" + std::to_string(layers) + "\t" +
       std::to_string(undefined.texts.size()) + "\t" + std::to_string(undefined.files.size()) + "\t" +
       std::to_string(int64_t(twinSeconds_ * 1000)));
  twinSeconds_ = 0;
}

// A measure or a truth's value in the worker's report, every digit kept: a measure held within
// 1e-9 must not pass as the six decimals of std::to_string.
std::string exactNumber(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

OUTCOME Worker::runOnce(size_t index, const STATE& state, RUN_KIND kind, int k, const PLAN& plan, bool quietRow,
                        bool rowMadeResult) {
  OUTCOME result;
  result.ran = true;
  const std::string tag = std::to_string(index) + "\t" + std::to_string(k);
  const int pairId = pairId_;
  double spent = processSeconds();
  restoreFolders();
  spent = spend(PART::Restore, spent);
  const std::vector<TW_PRESET_RESTORE> presets = TW_SnapshotPresets();
  const USEROPT options = TW_Options();
  const CDynExp dynExp = drawApp_.DynExp();

  std::vector<std::string> notBuilt;
  if (watchReads_) VoxelReads().AlignBlocks(true);
  std::vector<CDrawDoc*> docs = buildState(state, &notBuilt);
  // An edge that found nothing of the state to change (no 4D series to cut to two time points, no ROI
  // to empty) made the state it came from again, voxel for voxel.
  const bool edgeChangedNothing = kind == RUN_KIND::Edge && state.edge != EDGE::None && !FixtureEdgeChanged();
  VoxelReads().AlignBlocks(false);
  // What the state's active document was made with; a state no user has is made otherwise.
  CDrawView* truthView = frame_->ActiveView();
  std::vector<TRUTH> truths = TakeTruths(truthView && truthView->GetDocument() ? truthView->GetDocument()->GetTitle().toUtf8() : "");
  for (TRUTH& t : StateTruth(state, root_)) truths.push_back(std::move(t));
  // Its known objects and motion (SweepTruths.h), each among the truths by its name with the input's
  // own error as its value.
  std::vector<GRID_TRUTH> gridTruths = TakeGridTruths();
  // A clean image a denoiser is held to on the values its state types (a noise's sigma) holds no run
  // whose windows are worked with the values they show: the dialog shows those last typed, by the
  // runs before it.
  if (windowPlan_.on && std::any_of(state.tweaks.begin(), state.tweaks.end(), [](const TWEAK_USE& t) { return t.name == "typed"; }))
    gridTruths.erase(std::remove_if(gridTruths.begin(), gridTruths.end(),
                                    [](const GRID_TRUTH& g) { return g.kind == GRID_TRUTH::KIND::Clean; }),
                     gridTruths.end());
  // The vector ROIs the state knows a row must make (those of the files it reads join them below).
  std::vector<BOXES_TRUTH> boxTruths = TakeBoxesTruths();
  // The closed forms of its input's voxels the row is held to, computed from the state as built (not
  // on a state of its second run, whose input is what its first run, made below, left).
  if (kind == RUN_KIND::Full && state.edge == EDGE::None && !state.smallTwin && !RunsTwice(state.fixture)) {
    for (GRID_TRUTH& g : ClosedFormTruths(state, docs, truthView, TruthsOfRow(pairId_), windowPlan_.on)) gridTruths.push_back(std::move(g));
    // What the files a row opens or loads were written with.
    for (GRID_TRUTH& g : FileTruths(root_, docs, StateName(state), TruthsOfRow(pairId_))) gridTruths.push_back(std::move(g));
    for (BOXES_TRUTH& b : FileBoxTruths(root_, TruthsOfRow(pairId_))) boxTruths.push_back(std::move(b));
    // The vector ROIs a row must make are none of the state's: its input holds nothing of them.
    for (const BOXES_TRUTH& b : boxTruths) truths.push_back({b.name, std::numeric_limits<double>::infinity(), {}});
  }
  // A state no user has (an edge, a small twin) holds no truth of the state it was made from.
  if ((state.edge != EDGE::None && state.edge != EDGE::Real) || state.smallTwin) {
    truths.clear();
    gridTruths.clear();
    boxTruths.clear();
  }
  // The input's own error is measured where the run is held (the state's own answers).
  for (GRID_TRUTH& g : gridTruths) {
    if (kind == RUN_KIND::Full) MeasureGiven(&g);
    g.input = nullptr;
    truths.push_back({g.name, g.given, {}});
  }
  // A state that could not be built as named checks nothing of what it stands for: a failure. A
  // variant the search of a refusal tries on a fixture that has nothing of what it changes (the 4D
  // volume made active on the study) is no such state: the run is not made, and the report notes it.
  // So are the edge states of a variant state where the variant has nothing to change (no 3D volume
  // to make active in a volume of one slice).
  // An edge state the edge changed nothing of is the state it was made from, where the row has run
  // already (its answered run, which the edge states are made from): its run here would be that run
  // again. The report counts it.
  const bool variantsOnly = std::all_of(notBuilt.begin(), notBuilt.end(), [](const std::string& w) { return w.rfind("the variant ", 0) == 0; });
  const bool sameAsItsBase = edgeChangedNothing && notBuilt.empty();
  if (((probing_ || (state.edge != EDGE::None && variantsOnly)) && !notBuilt.empty()) || sameAsItsBase) {
    for (const std::string& what : notBuilt)
      line(lineStart(LINE::StateRefused) + std::to_string(index) + "\t" + clean(StateName(state)) + "\t" + clean(what));
    if (sameAsItsBase) line(lineStart(LINE::EdgeUnchanged) + std::to_string(index) + "\t" + clean(StateName(state)));
    spent = spend(PART::State, spent);
    cleanUp();
    for (const TW_PRESET_RESTORE& restore : presets) restore();
    TW_EditOptions() = options;
    drawApp_.DynExp() = dynExp;
    spend(PART::Close, spent);
    result.enabled = false;
    return result;
  }
  for (const std::string& what : notBuilt)
    line(lineStart(LINE::StateNotBuilt) + std::to_string(index) + "\t" + clean(StateName(state)) + "\t" + clean(what));
  // The faults of the row's first run on a state of its second run: judged as every run.
  std::vector<std::string> firstRunFaults;
  if (RunsTwice(state.fixture)) {
    // The row's own result, saved: every document unmodified; the files it wrote stay, the user's
    // from now on (a second run into the folders of the first).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    const std::vector<DOC_PRINT> firstBefore = PrintDocuments(TW_GetAllDocuments());
    std::map<std::string, FOLDER_PRINT> firstFolders;
    for (const auto& [label, print] : pristine_) firstFolders[label] = PrintFolder(root_ / label);
    const std::vector<BYSTANDER> firstUsers = bystanders(firstBefore, firstFolders);
    const SETTINGS_PRINT firstSettings = settingsPrint();
    CDrawView* firstView = frame_->ActiveView();
    const GIVEN_PARTS firstGiven = GivenParts(firstView ? firstView->GetDocument() : nullptr);
    SweepUi first(PLAN{}, statePlaces_);
    bool ended = true;
    {
      twk::ScopedUi scoped(first);
      ended = runRowFirst(pairId);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    RUN_FACTS facts;
    facts.kind = RUN_KIND::Full;
    facts.rowId = pairId;
    facts.state = StateName(state) + " (the run before)";
    facts.changes = CompareDocuments(firstBefore, PrintDocuments(TW_GetAllDocuments()), &firstGiven);
    std::map<std::string, FOLDER_PRINT> firstFoldersAfter;
    for (const auto& [label, print] : firstFolders) {
      firstFoldersAfter[label] = PrintFolder(root_ / label);
      const std::vector<CHANGE> c = CompareFolders(label, print, firstFoldersAfter[label]);
      facts.changes.insert(facts.changes.end(), c.begin(), c.end());
    }
    NoteCopies(&facts.changes, firstFolders, firstFoldersAfter);
    facts.messages = messagesOf(first);
    facts.questions = int(first.questions.size());
    facts.shown = !first.shownFiles.empty();
    for (const QUESTION& q : first.questions) {
      facts.agreedTo += clean(q.text) + " | ";
      AddAnsweredYes(q, &facts);
    }
    facts.bystanders = firstUsers;
    facts.escaped = lastEsc_ != std::chrono::steady_clock::time_point{};
    facts.changedSettings = ChangedSettings(firstSettings, settingsPrint());
    facts.documentFiles = documentFiles(firstFolders);
    firstRunFaults = JudgeRun(facts);
    if (!ended) firstRunFaults.push_back("let an exception out in the run before");
    frame_->ReleasePanels();
    for (CDrawDoc* doc : TW_GetAllDocuments()) doc->SetModifiedFlag(false);
  }
  (void)docs;
  // The windows show their documents before the print: a first paint places the layers.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  spent = spend(PART::State, spent);
  const std::vector<DOC_PRINT> before = PrintDocuments(TW_GetAllDocuments());
  const FRAME_PRINT frameBefore = PrintFrame(frame_);
  const std::set<const CDrawVol*> layersBefore = allLayers(), finiteBefore = finiteDynamicLayers();
  const std::string firstTitle = TW_GetAllDocuments().empty() ? std::string() : TW_GetAllDocuments().front()->GetTitle().toUtf8();
  std::map<std::string, FOLDER_PRINT> foldersBefore;
  for (const auto& [label, print] : pristine_)
    foldersBefore[label] = RunsTwice(state.fixture) ? PrintFolder(root_ / label) : print;
  const std::vector<BYSTANDER> users = bystanders(before, foldersBefore);
  if (outputs_) {
    const double began = processSeconds();
    *outputs_ = RUN_OUTPUTS{};
    outputs_->undefined = UndefinedPlaces(TW_GetAllDocuments());
    twinSeconds_ += processSeconds() - began;
  }

  frame_->UpdateCommandStates();
  QAction* action = frame_->Action(pairId);
  if (!action || !action->isEnabled()) {
    result.enabled = false;
  } else {
    line(lineStart(LINE::Begin) + tag + "\t" + std::to_string(rowFirst_) + "\t" + std::to_string(currentStep_) + "\t" + clean(StateName(state)));
    if (state.fixture == FIXTURE::Changed && !setupMade_)
      line(lineStart(LINE::Fault) + tag + "\tfixture\tthe kinetic-model set-up of the state was not made in the parametric-map dialog");
    for (const std::string& fault : firstRunFaults) line(lineStart(LINE::Fault) + tag + "\tthe run before, that made the state\t" + clean(fault));
    // Where a crash happened, in the worker's log.
    std::string what;
    if (plan.maxima) {
      what = "question " + std::to_string(plan.valueAt) + " every field at its maximum";
    } else if (plan.valueAt > 0) {
      what = "question " + std::to_string(plan.valueAt) + " field " + std::to_string(plan.valueField) + " =";
      for (const TYPED& t : plan.values) what += " " + t.Show();
    }
    else if (plan.damagedFile > 0) what = "damaged file " + std::to_string(plan.damagedFile);
    else if (windowPlan_.windowAt > 0) {
      what = "window " + std::to_string(windowPlan_.windowAt) + " field " + std::to_string(windowPlan_.field) + " =";
      for (const TYPED& t : windowPlan_.values) what += " " + t.Show();
    } else if (windowPlan_.on) what = "the program's windows, every question answered";
    else if (plan.cancelAt > 0) what = "cancel at question " + std::to_string(plan.cancelAt);
    else what = "every question answered";
    std::fprintf(stderr, "-- %s [%s] k=%d: %s\n", menuPath(pairId).c_str(), StateName(state).c_str(), k, what.c_str());
    windows_.clear();
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long rss = statusKilobytes("VmRSS:");
    g_largestRequest = 0;
    // The kinetic-model set-up before the run, and the run's document (the active one).
    const std::vector<uint8_t> setupBefore = setupBlock();
    const SETTINGS_PRINT settingsBefore = settingsPrint();
    const int64_t jobReadsBefore = twk::files::jobSetupReads();
    CDrawView* activeView = frame_->ActiveView();
    CDrawDoc* itsDocument = activeView ? activeView->GetDocument() : nullptr;
    const std::vector<CDrawDoc*> openBefore = TW_GetAllDocuments();
    // The parts the row is given, and when each file was last written (a write of the same bytes).
    const GIVEN_PARTS given = GivenParts(itsDocument);
    // The facts of the views, windows and drawing objects the row's definition leaves, from those
    // before it (SweepViewFacts.h): only for a row held to them, on the state's own answers (not
    // where the program's windows are worked with their own values: a settings window's own values
    // are not the state's typed ones).
    std::vector<std::string> stateVariants;
    for (const TWEAK_USE& t : state.tweaks) {
      stateVariants.push_back(t.name);
      if (!t.argument.empty()) stateVariants.push_back(t.name + ": " + t.argument);
    }
    const std::vector<VIEW_TRUTH> viewTruths =
        kind == RUN_KIND::Full && state.edge == EDGE::None && !state.smallTwin && !windowPlan_.on ? ViewTruthsOf(pairId, frame_, TruthsOfRow(pairId), stateVariants) : std::vector<VIEW_TRUTH>{};
    std::map<std::string, std::map<std::string, int64_t>> stamps;
    for (const auto& [label, print] : foldersBefore) stamps[label] = StampFolder(root_ / label);
    spent = spend(PART::Prints, spent);
    const double cpu = spent;
    const auto wall = std::chrono::steady_clock::now();
    SweepUi ui(plan, statePlaces_);
    GiveAnswers(state, places_, ui);
    // The settings as each question was asked: a record that changed right after a prompt was
    // answered holds the values typed there. What the run had made when the planned cancel was
    // given: an addition after it was made after the user cancelled.
    std::vector<SETTINGS_PRINT> settingsAtQuestion;
    std::vector<QUESTION::Kind> kindAtQuestion;
    size_t cancelledAt = 0;  // the question the planned cancel was given at (1-based; 0: none)
    std::set<std::string> madeByTheCancel;
    ui.onQuestion = [&](const QUESTION& q) {
      settingsAtQuestion.push_back(settingsPrint());
      kindAtQuestion.push_back(q.kind);
    };
    ui.onCancel = [&] {
      cancelledAt = settingsAtQuestion.size();
      std::vector<CHANGE> made = CompareDocuments(before, PrintDocuments(TW_GetAllDocuments()));
      for (const auto& [label, print] : foldersBefore) {
        const std::vector<CHANGE> c = CompareFolders(label, print, PrintFolder(root_ / label));
        made.insert(made.end(), c.begin(), c.end());
      }
      for (const CHANGE& c : made) madeByTheCancel.insert(c.where);
    };
    if (windowPlan_.on) installWindows(true);
    // The parametric-map dialog, the kinetic-model set-up's editor: the set-up as each opening of it
    // left it, and whether the user changed it there.
    const TW_PPMCALCVIEW dialogView = TW_PpmCalcView();
    std::vector<uint8_t> setupDialogLeft;
    bool setupChangedInDialog = false;
    std::function<bool(TW_PPMCALC*)> dialogWatch;
    dialogWatch = [&](TW_PPMCALC* d) {
      // This closure is the installed view's copy, which the view put back below replaces: what it
      // refers to is taken first.
      const TW_PPMCALCVIEW* view = &dialogView;
      const std::function<bool(TW_PPMCALC*)>* watch = &dialogWatch;
      std::vector<uint8_t>* left = &setupDialogLeft;
      bool* changed = &setupChangedInDialog;
      const std::vector<uint8_t> opened = setupBlock();
      TW_SetPpmCalcView(*view);
      const bool ok = TW_DlgPpmCalc(d);
      *left = setupBlock();
      *changed = *changed || *left != opened;
      TW_SetPpmCalcView(*watch);
      return ok;
    };
    TW_SetPpmCalcView(dialogWatch);
    std::unique_ptr<WindowWorker> windows(windowPlan_.on ? new WindowWorker(windowPlan_, ui) : nullptr);
    // The documents the run saves (through their own save question or a save row): their content is
    // in the file they were saved to, closed or not.
    std::vector<std::string> savedDocuments, savedFiles;
    const std::function<bool(CDrawDoc*)> save = TW_DocumentHooks().saveDocument;
    TW_DocumentHooks().saveDocument = [&save, &savedDocuments, &savedFiles](CDrawDoc* doc) {
      const std::string title = doc->GetTitle().toUtf8();
      const bool saved = save && save(doc);
      if (saved && !doc->IsModified()) {
        savedDocuments.push_back(title);
        savedFiles.push_back(doc->GetPathName().toUtf8());
      }
      return saved;
    };
    // The documents the run opens, each as its open made it (printed once its view is made): a
    // document the run then added nothing to and changed nothing of holds only what the open gave.
    std::map<const CDrawDoc*, DOC_PRINT> asOpened;
    const std::function<CDrawView*(CDrawDoc*)> createView = TW_DocumentHooks().open.createView;
    if (createView)
      TW_DocumentHooks().open.createView = [&createView, &asOpened](CDrawDoc* doc) {
        CDrawView* view = createView(doc);
        if (view)
          for (const DOC_PRINT& print : PrintDocuments({doc})) asOpened[doc] = print;
        return view;
      };
    {
      twk::ScopedUi scoped(ui);
      inRun_ = true;
      copied_ = false;
      copiedText_.clear();
      lastEsc_ = {};
      runBegan_ = std::chrono::steady_clock::now();
      if (watchReads_) VoxelReads().Watch(TW_GetAllDocuments());
      try {
        action->trigger();
        // Where the row waits for the mouse, the state's clicks and drags in the view.
        if (std::any_of(state.tweaks.begin(), state.tweaks.end(), [](const TWEAK_USE& t) {
              const VARIANT* v = FindVariant(t.name);
              return v && v->when == VARIANT_WHEN::After;
            })) {
          QCoreApplication::processEvents();
          std::vector<CDrawDoc*> open = TW_GetAllDocuments();
          VARIANT_CONTEXT context = variantContext(state, open);
          for (const std::string& variant : ApplyVariants(state, VARIANT_WHEN::After, context))
            line(lineStart(LINE::StateNotBuilt) + std::to_string(index) + "\t" + clean(StateName(state)) + "\t" + clean("the variant " + variant));
        }
      } catch (const std::exception& e) {
        line(lineStart(LINE::Fault) + tag + "\texception\t" + clean(e.what()));
      } catch (...) {
        line(lineStart(LINE::Fault) + tag + "\texception\tan exception that is not a std::exception");
      }
      inRun_ = false;
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
      if (VoxelReads().Watching()) {
        result.readVoxels = VoxelReads().Read();
        VoxelReads().Stop();
      }
    }
    TW_SetPpmCalcView(dialogView);
    TW_DocumentHooks().open.createView = createView;
    if (windowPlan_.on) installWindows(false);
    spent = processSeconds();
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const long grown = std::max(0L, statusKilobytes("VmHWM:") - rss) / 1024;
    const size_t largest = g_largestRequest.load();
    const std::vector<DOC_PRINT> after = PrintDocuments(TW_GetAllDocuments());
    std::vector<CHANGE> changes = CompareDocuments(before, after, &given);
    for (const CHANGE& c : CompareFrames(frameBefore, PrintFrame(frame_))) changes.push_back(c);
    std::map<std::string, FOLDER_PRINT> foldersAfter;
    for (const auto& [label, print] : foldersBefore) {
      foldersAfter[label] = PrintFolder(root_ / label);
      const std::vector<CHANGE> c = CompareFolders(label, print, foldersAfter[label], &stamps[label]);
      changes.insert(changes.end(), c.begin(), c.end());
    }
    NoteCopies(&changes, foldersBefore, foldersAfter);
    NoteOpenedAsTheyWere(&changes, before, after, asOpened);
    NoteLogsOfFolders(&changes, foldersBefore, root_);
    if (cancelledAt > 0)
      for (CHANGE& c : changes)
        c.afterCancel = (c.kind == CHANGE::Kind::AddedLayer || c.kind == CHANGE::Kind::AddedObject ||
                         c.kind == CHANGE::Kind::OpenedDocument || c.kind == CHANGE::Kind::AddedFile) &&
                        !madeByTheCancel.count(c.where);
    RUN_FACTS& facts = result.facts;
    facts.kind = kind;
    facts.rowId = pairId;
    facts.state = StateName(state);
    facts.cancelled = ui.cancelGiven;
    facts.valueGiven = ui.valueGiven;
    facts.valueRefused = ui.valueRefused;
    facts.cancelAChoice = ui.cancelAChoice;
    facts.quietRow = quietRow;
    facts.rowMadeResult = rowMadeResult;
    // A text copied for the user is a result told as a shown one is (the ring statistics' table).
    facts.shown = !ui.shownFiles.empty() || !windows_.empty() || (windows && !windows->met.empty()) || copied_;
    facts.shownTexts = ui.shownTexts;
    facts.copied = copied_;
    facts.copiedText = copiedText_;
    facts.windowsWorked = windows && !windows->met.empty();
    // A window's button that asked for a file to open: the run goes on from the file chosen there.
    facts.windowsChoseFile = facts.windowsWorked && std::any_of(ui.questions.begin(), ui.questions.end(), [](const QUESTION& q) {
                               return q.kind == QUESTION::Kind::OpenFile || q.kind == QUESTION::Kind::OpenFiles;
                             });
    facts.questions = int(ui.questions.size());
    facts.messages = messagesOf(ui);
    if (windows) {
      facts.messages.insert(facts.messages.end(), windows->boxes.begin(), windows->boxes.end());
      if (windowPlan_.windowAt > 0) {
        facts.valueGiven = windows->given;
        facts.valueRefused = windows->refused;
      }
    }
    facts.changes = changes;
    facts.bystanders = users;
    // A series whose time points say nothing gives a map of a fit's start values where the fit does
    // not refuse it.
    if (kind == RUN_KIND::Edge && (state.edge == EDGE::EqualTimePoints || state.edge == EDGE::TwoTimePoints))
      facts.constantLayers = constantNewLayers(layersBefore, openBefore);
    if (!ui.damagedGiven.empty()) facts.file = ui.damagedGiven.front();
    facts.nonFiniteDynamics = spoiledDynamics(layersBefore, finiteBefore);
    TW_DocumentHooks().saveDocument = save;
    facts.savedDocuments = savedDocuments;
    facts.savedFiles = savedFiles;
    facts.largestBlockMb = largest == SIZE_MAX ? -1 : int64_t(largest >> 20);
    // The questions answered with their go-ahead: what the user agreed to. A cancelled run answers
    // those before the cancelled one; a run with a typed value answers every question but the
    // prompt typed into, the questions after it too.
    for (size_t q = 0; q < ui.questions.size(); ++q) {
      const int asked = int(q) + 1;
      const bool answered = plan.cancelAt > 0 ? asked < plan.cancelAt : asked != plan.valueAt;
      if (answered) facts.agreedTo += clean(ui.questions[q].text) + listed(ui.questions[q].details) + " | ";
      if (answered) AddAnsweredYes(ui.questions[q], &facts);
    }
    if (plan.cancelAt > 0 && plan.cancelAt <= int(ui.questions.size())) {
      const QUESTION& q = ui.questions[size_t(plan.cancelAt - 1)];
      facts.question = std::string(KindName(q.kind)) + " \"" + clean(q.text) + "\"";
    } else if (plan.valueAt > 0 && plan.valueAt <= int(ui.questions.size())) {
      const QUESTION& q = ui.questions[size_t(plan.valueAt - 1)];
      std::string value;
      if (plan.maxima) {
        value = "every number at its maximum";
      } else if (ui.typedIndex >= 0) {
        value = "field \"" + (plan.valueField < int(q.fields.size()) ? clean(q.fields[size_t(plan.valueField)].label.toUtf8()) : "") +
                "\" = " + clean(plan.values[size_t(ui.typedIndex)].Show());
        if (ui.typedIndex > 0) {
          value += " (refused before:";
          for (int i = 0; i < ui.typedIndex; ++i) value += " " + clean(plan.values[size_t(i)].Show());
          value += ")";
        }
      }
      facts.question = "prompt \"" + clean(q.text) + "\" " + value;
    } else if (windows && windowPlan_.windowAt > 0 && windows->typedIndex >= 0 && windowPlan_.windowAt <= int(windows->met.size())) {
      const WINDOW_MET& w = windows->met[size_t(windowPlan_.windowAt - 1)];
      facts.question = "window \"" + clean(w.title) + "\" field \"" +
                       (windowPlan_.field < int(w.fields.size()) ? clean(w.fields[size_t(windowPlan_.field)]) : "") + "\" = " +
                       clean(windowPlan_.values[size_t(windows->typedIndex)].Show());
      if (windows->typedIndex > 0) {
        facts.question += " (refused before:";
        for (int i = 0; i < windows->typedIndex; ++i) facts.question += " " + clean(windowPlan_.values[size_t(i)].Show());
        facts.question += ")";
      }
    }
    for (const CHANGE& c : changes)
      line(lineStart(LINE::Change) + std::to_string(int(c.kind)) + "\t" + clean(c.where) + "\t" + (c.roiLayer ? "ROI" : "") + "\t" +
           (c.voxelsKept ? "voxels kept" : "") + "\t" + clean(c.movedTo) + "\t" + std::to_string(c.parts) + "\t" +
           std::to_string(c.given) + "\t" + (c.empty ? "empty" : "") + "\t" + clean(c.copyOf) + "\t" +
           (c.afterCancel ? "after the cancel" : "") + "\t" + std::to_string(c.volumeMm3) + "\t" + (c.uniform ? "uniform" : "") +
           "\t" + (c.namedAfterFolder ? "log of a folder" : "") + "\t" + (c.keptAsOpened ? "as opened" : ""));
    // The layers the run made or whose voxels it changed, on the grid of a known object or motion of
    // the state, measured against it (where the judge holds them: a run answered with the state's
    // own answers).
    if (!gridTruths.empty() && kind == RUN_KIND::Full && !ui.cancelGiven) {
      // A layer's voxels and headers (with its display window) before the run: a header truth holds
      // the layers whose headers or window changed too.
      std::map<std::pair<const CDrawVol*, uint64_t>, std::pair<uint64_t, uint64_t>> voxelsBefore;
      for (const DOC_PRINT& d : before)
        for (const OBJECT_PRINT& o : d.objects)
          for (const LAYER_PRINT& l : o.layers) voxelsBefore[{l.id, l.serial}] = {l.voxels, l.headers ^ (l.window * 31)};
      for (const DOC_PRINT& d : after)
        for (const OBJECT_PRINT& o : d.objects)
          for (const LAYER_PRINT& l : o.layers) {
            const auto was = voxelsBefore.find({l.id, l.serial});
            const bool voxelsKept = was != voxelsBefore.end() && was->second.first == l.voxels;
            const bool headersKept = voxelsKept && was->second.second == (l.headers ^ (l.window * 31));
            if (headersKept || !l.id || !l.id->vol || !l.id->vol->frame) continue;
            for (const GRID_TRUTH& recorded : gridTruths) {
              if (voxelsKept && recorded.kind != GRID_TRUTH::KIND::Header) continue;
              // A truth in the patient's space is made on the layer's own grid.
              GRID_TRUTH placed;
              const GRID_TRUTH& g = recorded.inPatient && recorded.file.empty() ? (placed = PlacedOn(recorded, *l.id->vol)) : recorded;
              // A truth of no document holds the layers of any (a row that makes a new document).
              if (!g.file.empty() || (!g.document.empty() && g.document != d.title) || !OnGridOf(g, *l.id->vol)) continue;
              MEASURED m{g.name, d.title + ": " + o.name + " > " + l.name, MeasureAgainst(g, *l.id->vol, l.id)};
              if (std::getenv("TWK_SWEEP_VERBOSE") && (g.kind != GRID_TRUTH::KIND::Region || g.t > 1))
                std::fprintf(stderr, "   offsets of %s against %s: %s\n", m.output.c_str(), g.name.c_str(), DescribeOffsets(g, *l.id->vol).c_str());
              line(lineStart(LINE::Measured) + clean(m.truth) + "\t" + clean(m.output) + "\t" + exactNumber(m.error));
              facts.measured.push_back(std::move(m));
            }
          }
      // The polylines the run made or changed, their nodes in voxels of the plane the active view
      // shows, against the truths of known nodes.
      std::set<std::pair<const CDrawObj*, uint64_t>> objectsBefore;
      for (const DOC_PRINT& d : before)
        for (const OBJECT_PRINT& o : d.objects) objectsBefore.insert({o.id, o.hash});
      CDrawView* nodesView = frame_->ActiveView();
      for (const DOC_PRINT& d : after)
        for (const OBJECT_PRINT& o : d.objects) {
          if (o.kind != DRAWOBJ_POLY || !o.id || objectsBefore.count({o.id, o.hash}) || !nodesView || nodesView->GetDocument() != d.id) continue;
          std::vector<DPOINT> voxels;
          SPC size{};
          if (!static_cast<const CDrawPoly*>(o.id)->ProjectionVoxels(nodesView, &voxels, &size)) continue;
          std::vector<std::array<double, 2>> nodes;
          for (const DPOINT& v : voxels) nodes.push_back({v.x, v.y});
          const double spacing[2] = {size.x, size.y};
          const int slice = static_cast<const CDrawPoly*>(o.id)->slice;
          for (const GRID_TRUTH& g : gridTruths) {
            if (g.kind != GRID_TRUTH::KIND::Nodes || (!g.document.empty() && g.document != d.title)) continue;
            MEASURED m{g.name, d.title + ": polyline", MeasureNodes(g, slice, nodes, spacing)};
            line(lineStart(LINE::Measured) + clean(m.truth) + "\t" + clean(m.output) + "\t" + exactNumber(m.error));
            facts.measured.push_back(std::move(m));
          }
        }
    }
    // The view's facts after the run against those its row's definition leaves: the facts that
    // differ (0 for a right run; `given` those that differed before it).
    for (const VIEW_TRUTH& v : viewTruths) {
      if (ui.cancelGiven) break;
      std::string which;
      MEASURED m{v.name, "view facts", double(FactsDiffering(v.expected, ReadViewFacts(frame_), &which))};
      if (std::getenv("TWK_SWEEP_VERBOSE") && !which.empty()) std::fprintf(stderr, "   view facts against %s: %s\n", v.name.c_str(), which.c_str());
      line(lineStart(LINE::Measured) + clean(m.truth) + "\t" + clean(m.output) + "\t" + exactNumber(m.error));
      facts.measured.push_back(std::move(m));
      truths.push_back({v.name, double(v.given), {}});
    }
    // The vector ROIs the run made, against those of the file it read them from.
    if (!boxTruths.empty() && kind == RUN_KIND::Full && !ui.cancelGiven) {
      std::vector<MEASURED> boxes;
      MeasureFileBoxes(boxTruths, before, after, &boxes);
      for (MEASURED& m : boxes) {
        line(lineStart(LINE::Measured) + clean(m.truth) + "\t" + clean(m.output) + "\t" + exactNumber(m.error));
        facts.measured.push_back(std::move(m));
      }
    }
    for (const TRUTH& t : truths) {
      std::string told;
      for (const TOLD_AS& as : t.told) told += "\t" + clean(as.words) + "\t" + exactNumber(as.low) + "\t" + exactNumber(as.high);
      line(lineStart(LINE::Truth) + clean(t.what) + "\t" + exactNumber(t.value) + told);
    }
    // The texts shown, their lines kept ("\n"): whether a report holds rows is read by its lines.
    for (const std::string& text : ui.shownTexts) line(lineStart(LINE::Shown) + keptLines(text));
    for (const MESSAGE& m : facts.messages) line(lineStart(LINE::Message) + std::to_string(m.type) + "\t" + clean(m.text));
    if (facts.copied) line(lineStart(LINE::Copied) + keptLines(facts.copiedText));
    for (const std::string& l : facts.constantLayers) line(lineStart(LINE::ConstantLayer) + clean(l));
    for (const std::string& l : facts.nonFiniteDynamics) line(lineStart(LINE::NonFiniteDynamic) + clean(l));
    for (const std::string& d : facts.savedDocuments) line(lineStart(LINE::SavedDocument) + clean(d));
    for (const std::string& d : facts.savedFiles) line(lineStart(LINE::SavedFile) + clean(d));
    for (const RUN_FACTS::YES_NO& y : facts.answeredYes) line(lineStart(LINE::AnsweredYes) + (y.defaultNo ? "1" : "0") + "\t" + y.text);
    // Esc given while the row ran: the user stopped it.
    facts.escaped = lastEsc_ != std::chrono::steady_clock::time_point{};
    {
      // Where a changed set-up went: to the run's document, marked, or to a document the run opened.
      const std::vector<uint8_t> setupAfter = setupBlock();
      facts.setupChanged = setupAfter != setupBefore;
      facts.setupReadByJob = twk::files::jobSetupReads() != jobReadsBefore;
      facts.setupDocumentOpen = itsDocument && TW_IsDocumentOpen(itsDocument);
      facts.setupAsTheDialogLeftIt = setupChangedInDialog && setupAfter == setupDialogLeft;
      for (CDrawDoc* doc : TW_GetAllDocuments()) {
        std::vector<uint8_t> block = twk::files::documentSetupBlock(*doc);
        twk::files::clearFourDByte(&block);
        const bool opened = std::find(openBefore.begin(), openBefore.end(), doc) == openBefore.end();
        if (block == setupAfter && ((doc == itsDocument && doc->IsModified()) || opened)) facts.setupHeld = true;
        if (block == setupAfter && opened) facts.setupOpened = true;
      }
      line(lineStart(LINE::SetUp) + (facts.setupChanged ? "1" : "0") + (facts.setupReadByJob ? "1" : "0") +
           (facts.setupHeld ? "1" : "0") + (facts.setupDocumentOpen ? "1" : "0") + (facts.setupOpened ? "1" : "0") +
           (facts.setupAsTheDialogLeftIt ? "1" : "0"));
    }
    // The files the run wrote (new, or of other bytes) that a truth of the state names, read back by
    // the sweep's own readers and measured against it as layers are: after the set-up and before
    // the settings are taken (a document read puts its set-up into the program's, given back).
    if (kind == RUN_KIND::Full && !ui.cancelGiven &&
        std::any_of(gridTruths.begin(), gridTruths.end(), [](const GRID_TRUTH& g) { return !g.file.empty(); })) {
      std::vector<std::string> written;
      for (const auto& [label, print] : foldersAfter) {
        const FOLDER_PRINT& was = foldersBefore[label];
        for (const auto& [path, file] : print) {
          const auto it = was.find(path);
          const std::string where = label + "/" + path;
          const bool named = std::any_of(gridTruths.begin(), gridTruths.end(),
                                         [&where](const GRID_TRUTH& g) { return !g.file.empty() && NamesFile(g.file, where); });
          if (named && (it == was.end() || !(it->second == file))) written.push_back(where);
        }
      }
      const std::vector<FILE_VOLUME> volumes = ReadWrittenVolumes(root_, written);
      if (std::getenv("TWK_SWEEP_VERBOSE"))
        for (const FILE_VOLUME& v : volumes)
          std::fprintf(stderr, "   r %s: %d x %d x %d x %d voxels of %g x %g x %g mm\n", v.where.c_str(), v.vol->W(), v.vol->H(), v.vol->D(),
                       v.vol->T(), v.vol->spc.x, v.vol->spc.y, v.vol->spc.z);
      for (const FILE_MEASURE& f : MeasureWrittenFiles(gridTruths, volumes)) {
        line(lineStart(LINE::Measured) + clean(f.truth) + "\t" + clean(f.output) + "\t" + exactNumber(f.error));
        facts.measured.push_back({f.truth, f.output, f.error});
      }
    }
    const SETTINGS_PRINT settingsAfter = settingsPrint();
    facts.changedSettings = ChangedSettings(settingsBefore, settingsAfter);
    for (const std::string& name : facts.changedSettings) line(lineStart(LINE::ChangedSetting) + clean(name));
    {
      // The settings that changed only in the steps right after a prompt was answered (before the
      // next question, or the end): the values the user typed there (a prompt answered after the
      // cancelled one too, where the row asked on).
      std::vector<const SETTINGS_PRINT*> prints{&settingsBefore};
      for (const SETTINGS_PRINT& p : settingsAtQuestion) prints.push_back(&p);
      prints.push_back(&settingsAfter);
      std::map<std::string, bool> answered;
      for (size_t step = 0; step + 1 < prints.size(); ++step) {
        // The step after question `step` (1-based; 0: before any question).
        const bool afterAnsweredPrompt = step > 0 && kindAtQuestion[step - 1] == QUESTION::Kind::Prompt && step != cancelledAt;
        for (const std::string& name : ChangedSettings(*prints[step], *prints[step + 1]))
          answered[name] = (answered.count(name) ? answered[name] : true) && afterAnsweredPrompt;
      }
      for (const auto& [name, yes] : answered)
        if (yes) facts.settingsOfAnsweredPrompts.push_back(name);
      for (const std::string& name : facts.settingsOfAnsweredPrompts) line(lineStart(LINE::AnsweredSetting) + clean(name));
    }
    facts.truths = truths;
    // The files the open documents hold after the run.
    for (const std::string& file : documentFiles(foldersBefore)) line(lineStart(LINE::DocumentFile) + clean(file));
    for (const BYSTANDER& b : users) {
      std::string u = lineStart(LINE::User) + clean(b.where);
      for (const std::string& n : b.names) u += "\t" + clean(n);
      line(u);
    }
    for (const std::string& w : windows_) line(lineStart(LINE::Fault) + tag + "\twindow\t" + clean(w));
    if (ui.loopCut) line(lineStart(LINE::Fault) + tag + "\tloop\t" + std::to_string(ui.questions.size()) + " questions");
    if (ui.refusedStoredValues)
      line(lineStart(LINE::Fault) + tag + "\trefused\t" + (ui.messages.empty() ? std::string() : clean(ui.messages.front())));
    if (windows)
      for (const std::string& w : windows->refusedOwn) line(lineStart(LINE::Fault) + tag + "\trefused\tthe window \"" + clean(w) + "\"");
    // The truths the run's outputs were held to by the worker's measures (filled above), for the driver.
    for (const std::string& t : facts.truthsHeld) line(lineStart(LINE::TruthHeld) + clean(t));
    line(lineStart(LINE::Run) + tag + "\t" + std::to_string(int(kind)) + "\t" + clean(facts.state) + "\t" + (facts.cancelled ? "1" : "0") +
         "\t" + (facts.valueGiven ? "1" : "0") + "\t" + (facts.valueRefused ? "1" : "0") + "\t" +
         std::to_string(int(wallSeconds * 1000)) + "\t" + std::to_string(int((spent - cpu) * 1000)) + "\t" +
         std::to_string(grown) + "\t" + std::to_string(facts.questions) + "\t" + facts.question + "\t" + facts.agreedTo +
         "\t" + (quietRow ? "1" : "0") + "\t" + (facts.shown ? "1" : "0") + "\t" + clean(facts.file) + "\t" +
         (rowMadeResult ? "1" : "0") + "\t" + std::to_string(facts.largestBlockMb) + "\t" + (facts.cancelAChoice ? "1" : "0") + "\t" +
         (facts.escaped ? "1" : "0") + "\t" + (facts.windowsWorked ? "1" : "0") + "\t" + (facts.copied ? "1" : "0") + "\t" +
         (facts.windowsChoseFile ? "1" : "0"));
    if (std::getenv("TWK_SWEEP_VERBOSE")) {
      std::fprintf(stderr, "== %s [%s] k=%d%s (%ld MB of address space, %d ms of processor time)\n", menuPath(pairId).c_str(),
                   facts.state.c_str(), k, windows ? " (the program's windows)" : "", statusKilobytes("VmSize:") / 1024,
                   int((spent - cpu) * 1000));
      if (windows)
        for (const WINDOW_MET& w : windows->met) std::fprintf(stderr, "   # window \"%s\", %zu fields\n", w.title.c_str(), w.fields.size());
      for (const QUESTION& q : ui.questions)
        std::fprintf(stderr, "   ? %s \"%s\"%s\n", KindName(q.kind), q.text.c_str(), listed(q.details).c_str());
      for (const std::string& m : ui.messages) std::fprintf(stderr, "   ! %s\n", m.c_str());
      for (const CHANGE& c : changes)
        std::fprintf(stderr, "   ~ %s: %s%s%s%s%s%s%s\n", ChangeName(c.kind), c.where.c_str(),
                     c.volumeMm3 > 0 ? (" (" + std::to_string(c.volumeMm3) + " mm3)").c_str() : "", c.empty ? " (holds nothing)" : "",
                     c.copyOf.empty() ? "" : (" (a copy of " + c.copyOf + ")").c_str(), c.uniform ? " (one value in every voxel)" : "",
                     c.keptAsOpened ? " (nothing made in it after its open)" : "", c.namedAfterFolder ? " (a log of a folder)" : "");
      for (const std::string& name : facts.changedSettings) std::fprintf(stderr, "   ~ changed setting: %s\n", name.c_str());
      for (const std::string& w : windows_) std::fprintf(stderr, "   # closed unapplied: %s\n", w.c_str());
      for (std::string text : facts.shownTexts) {
        const bool rows = ReportHasRows(text);
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());  // a report written in UTF-16
        std::fprintf(stderr, "   > shown (%s): %s\n", rows ? "rows" : "no row", text.substr(0, 300).c_str());
      }
      for (const TRUTH& t : facts.truths) std::fprintf(stderr, "   t %s = %g\n", t.what.c_str(), t.value);
      for (const MEASURED& m : facts.measured) std::fprintf(stderr, "   h %s: %s %g\n", m.truth.c_str(), m.output.c_str(), m.error);
      std::fprintf(stderr, "   = %s%s\n", StepName(ReachStep(facts)),
                   OutputKind(facts).empty() ? "" : (" (" + OutputKind(facts) + ")").c_str());
    }
    result.questions = ui.questions;
    result.damagedOffered = ui.damagedOffered;
    result.firstTitle = firstTitle;
    result.typedIndex = windows && windowPlan_.windowAt > 0 ? windows->typedIndex : ui.typedIndex;
    if (windows) result.windows = windows->met;
    // The outputs in their canonical form, the documents still open: every layer, what was told, and
    // the files written read back (their readers' words go to a quiet UI).
    if (outputs_) {
      const double began = processSeconds();
      SweepUi quiet(PLAN{}, statePlaces_);
      twk::ScopedUi scoped(quiet);
      outputs_->state = EdgeName(state.edge);
      TakeLayers(before, after, outputs_);
      std::vector<std::string> told;
      for (const MESSAGE& m : facts.messages) told.push_back(m.text);
      TakeTold(ui.questions, told, facts.shownTexts, outputs_);
      for (const auto& [label, print] : foldersAfter) {
        const FOLDER_PRINT& was = foldersBefore[label];
        for (const auto& [path, file] : print) {
          const auto it = was.find(path);
          if (it == was.end() || !(it->second == file)) TakeFile(label + "/" + path, root_ / label / path, outputs_);
        }
      }
      outputs_->taken = true;
      twinSeconds_ += processSeconds() - began;
    }
  }
  spent = spend(PART::Prints, spent);
  cleanUp();
  for (const TW_PRESET_RESTORE& restore : presets) restore();
  TW_EditOptions() = options;
  drawApp_.DynExp() = dynExp;
  spend(PART::Close, spent);
  return result;
}

// The same questions, of the same kinds, in the same order.
bool SameQuestions(const std::vector<QUESTION>& a, const std::vector<QUESTION>& b) {
  if (a.size() != b.size()) return false;
  for (size_t q = 0; q < a.size(); ++q)
    if (a[q].text != b[q].text || a[q].kind != b[q].kind) return false;
  return true;
}

// The same windows met, each with the same fields, in the same order.
bool SameWindows(const std::vector<WINDOW_MET>& a, const std::vector<WINDOW_MET>& b) {
  if (a.size() != b.size()) return false;
  for (size_t w = 0; w < a.size(); ++w)
    if (a[w].title != b[w].title || a[w].fields != b[w].fields) return false;
  return true;
}

// How a row's run with the state's answers on the state's small twin went another way than on the
// state: empty where it asked the same questions and ended at the same step.
std::string AnotherWay(const OUTCOME& onState, const OUTCOME& onTwin) {
  if (!onTwin.ran || !onTwin.enabled) return "not run there";
  if (onTwin.questions.size() != onState.questions.size())
    return "asked " + std::to_string(onTwin.questions.size()) + " questions there, " + std::to_string(onState.questions.size()) + " on the state";
  if (!SameQuestions(onState.questions, onTwin.questions)) return "asked other questions there than on the state";
  const REACH_STEP there = ReachStep(onTwin.facts), here = ReachStep(onState.facts);
  if (there != here) return std::string(StepName(there)) + " there, " + StepName(here) + " on the state";
  return {};
}

void Worker::cancelRuns(size_t index, const STATE& state, const OUTCOME& full) {
  if (answeredOnly_) return;
  const int asked = std::min(int(full.questions.size()), SweepUi::kMaxQuestions + 1);
  for (int k = 1; k <= asked; ++k) {
    PLAN plan;
    plan.cancelAt = k;
    const OUTCOME r = run(index, state, RUN_KIND::Cancel, k, plan, false);
    if (r.ran && (!r.enabled || !r.facts.cancelled)) break;
  }
}

void Worker::valueRuns(size_t index, const STATE& state, const STATE* realState, const OUTCOME& answered, bool quietRow,
                       const std::set<std::string>& typedAlready) {
  const std::vector<QUESTION>& questions = answered.questions;
  const bool answeredFailed = std::any_of(answered.facts.messages.begin(), answered.facts.messages.end(), IsFailureMessage);
  int k = 1;
  for (size_t q = 0; q < questions.size(); ++q) {
    const QUESTION& question = questions[q];
    if (question.kind != QUESTION::Kind::Prompt || typedAlready.count(question.text)) continue;
    int numbers = 0;
    for (size_t f = 0; f < question.fields.size(); ++f) {
      const twk::PromptField& field = question.fields[f];
      PLAN plan;
      plan.valueAt = int(q) + 1;
      plan.valueField = int(f);
      // Finite values where the row asked; what is no finite number where a real layer shows it.
      std::vector<TYPED> finite, nonFinite;
      if (numericText(field)) {
        // Nothing, a word, then 0, -1 and a huge value in the field's own shape; what is no number
        // where a real layer shows it.
        for (const char* words : {"", "text"}) finite.push_back({true, 0, words});
        for (const char* value : {"0", "-1", "1e12"}) {
          const std::string words = numbersLike(field.text.toUtf8(), value);
          if (std::none_of(finite.begin(), finite.end(), [&words](const TYPED& t) { return t.words == words; }))
            finite.push_back({true, 0, words});
        }
        for (const char* words : {"inf", "nan", "1e309"}) nonFinite.push_back({true, 0, numbersLike(field.text.toUtf8(), words)});
      } else if (field.kind == twk::PromptField::Kind::Int || field.kind == twk::PromptField::Kind::Double) {
        ++numbers;
        const bool integer = field.kind == twk::PromptField::Kind::Int;
        // Huge: beyond any volume's extent, and at the type's limit (within the field's own limits);
        // a fraction into an integer, a tiny step into a real; NaN and the infinities into a real.
        const double fraction = std::max(field.minimum, 0.0) + 0.5;
        std::vector<double> numbersTried;
        // A tiny step follows 0 (where 0 is taken, the run after it starts past the step).
        std::vector<double> candidates{0.0, 1e-5, -1.0, integer ? 50000.0 : 1e5, integer ? 2147483647.0 : 1e12};
        if (integer) candidates.erase(candidates.begin() + 1);
        if (integer && fraction < field.maximum) candidates.push_back(fraction);
        for (double v : candidates) {
          if (v != fraction) v = std::min(std::max(v, field.minimum), field.maximum);
          if (std::find(numbersTried.begin(), numbersTried.end(), v) != numbersTried.end()) continue;
          numbersTried.push_back(v);
          finite.push_back({false, v, ""});
        }
        if (!integer)
          for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) nonFinite.push_back({false, v, ""});
      } else {
        continue;
      }
      // A value the answered run gave this field (its stored value, or the state's answer) is typed
      // there already: typed again, on the same state, the run is that run twice. Not where the
      // prompt came back at once refusing it (typed, the next value would follow). Where that value
      // is 0 and the answered run failed nowhere, the tiny step after it goes too, as it does after a
      // 0 typed (chainRuns).
      const bool askedAgain = q + 1 < questions.size() && questions[q + 1].kind == QUESTION::Kind::Prompt &&
                              questions[q + 1].text == question.text;
      if (f < question.answered.size() && !askedAgain) {
        const twk::PromptField& given = question.answered[f];
        const std::string givenWords = given.text.toUtf8();
        const auto sameAsGiven = [&](const TYPED& t) { return t.text ? t.words == givenWords : t.number == given.number; };
        if (!finite.empty() && sameAsGiven(finite.front()) && !finite.front().text && finite.front().number == 0 &&
            !answeredFailed && finite.size() > 1 && finite[1].number == 1e-5)
          finite.erase(finite.begin() + 1);
        finite.erase(std::remove_if(finite.begin(), finite.end(), sameAsGiven), finite.end());
      }
      // Each run types them one after the other while the prompt refuses them, and goes on with the
      // first it takes; the next run starts after that one.
      if (!finite.empty()) chainRuns(index, state, plan, finite, false, &k, quietRow);
      chainRuns(index, realState ? *realState : state, plan, nonFinite, false, &k, quietRow);
    }
    // Every number at its maximum together.
    if (numbers >= 2) {
      PLAN plan;
      plan.valueAt = int(q) + 1;
      plan.maxima = true;
      run(index, state, RUN_KIND::Value, k++, plan, false, quietRow);
    }
  }
}

void Worker::runRow(const std::vector<PAIR>& pairs, size_t first, size_t end) {
  rowFirst_ = first;
  pairId_ = pairs[first].id;
  struct REACHED {
    size_t pair;
    STATE state;
    OUTCOME full;
  };
  // went: the states it did not stop at at once (each takes the cancels); past: those where it got
  // past its checks in fact (SweepReach.h); stopped: the others, from which the variants start.
  std::vector<REACHED> went, past, stopped;
  bool enabledAnywhere = false;
  // The deepest step the row got to, where, and what it said there.
  REACH_STEP deepest = REACH_STEP::NotEnabled;
  std::string deepestState, reason;
  // A variant that stops at the same step as the state it came from got past that state's refusal:
  // it is the deeper (later wins).
  auto note = [&](const STATE& state, const OUTCOME& o, bool variant = false) {
    if (!o.ran) return;
    const REACH_STEP step = ReachStep(o.facts, o.enabled);
    if (step < deepest || (step == deepest && !deepestState.empty() && !variant)) return;
    deepest = step;
    deepestState = StateName(state);
    reason = NoResultReason(o.facts);
  };
  for (size_t p = first; p < end; ++p) {
    STATE state;
    state.fixture = pairs[p].fixture;
    // A fixture on which the row's work shows nothing gives way to the state of known objects or
    // motion its users have (SweepStates.h, ROW_TRUE_STATE).
    TrueStateOf(pairs[p].id, pairs[p].fixture, &state);
    const OUTCOME full = run(p, state, RUN_KIND::Full, 0, PLAN{}, true);
    note(state, full);
    if (full.ran && !full.enabled) {
      line(lineStart(LINE::Skipped) + std::to_string(p) + "\tnot enabled\t" + clean(StateName(state)));
      line(lineStart(LINE::PairDone) + std::to_string(p));
      continue;
    }
    enabledAnywhere = true;
    const bool pastHere = full.ran && PastChecks(ReachStep(full.facts));
    if (full.ran && !pastHere) stopped.push_back({p, state, full});
    if (!full.ran || !StoppedAtInputCheck(full.facts)) {
      // After the first state it went on at, a state takes the cancels only where the row goes
      // another way there: other questions, something of the user's taken away, or a change in a
      // document beside the active one. The state after its own run always does.
      bool cancels = true;
      if (!went.empty() && went.front().full.ran && full.ran && !RunsTwice(state.fixture)) {
        const OUTCOME& reference = went.front().full;
        bool same = full.questions.size() == reference.questions.size() && !Destroyed(full.facts);
        for (size_t q = 0; same && q < full.questions.size(); ++q)
          same = full.questions[q].text == reference.questions[q].text && full.questions[q].kind == reference.questions[q].kind;
        for (const CHANGE& c : full.facts.changes) {
          if (c.kind == CHANGE::Kind::OpenedDocument || c.kind == CHANGE::Kind::AddedFile || c.kind == CHANGE::Kind::ChangedWindow)
            continue;
          same = same && !full.firstTitle.empty() && c.where.rfind(full.firstTitle, 0) == 0;
        }
        cancels = !same;
      }
      went.push_back({p, state, full});
      if (pastHere || !full.ran) past.push_back({p, state, full});
      if (cancels) cancelRuns(p, state, full);
    }
    line(lineStart(LINE::PairDone) + std::to_string(p));
  }

  // Past the input checks: first the states the row's users have (its own variants: the input it
  // needs, another row's output made first, the mouse in the view), then variants of the states it
  // stopped on, chosen by its refusals (plain ones too), where no state got it past them in fact.
  // What a variant names a fixture by starts from that fixture.
  const auto extend = [](STATE from, const std::vector<TWEAK_USE>& uses, STATE* next) {
    for (const TWEAK_USE& t : uses) {
      FIXTURE fixture;
      if (FixtureVariant(t.name, &fixture)) {
        if (from.fixture == fixture && uses.size() == 1) return false;
        from.fixture = fixture;
        continue;
      }
      if (std::find(from.tweaks.begin(), from.tweaks.end(), t) != from.tweaks.end()) return false;
      from.tweaks.push_back(t);
    }
    *next = from;
    return true;
  };
  std::set<std::string> tried;
  for (const REACHED& s : stopped) tried.insert(StateName(s.state));
  for (const REACHED& s : went) tried.insert(StateName(s.state));
  // Whether the row's body ran somewhere to a result a user sees: a change of the documents, files,
  // windows or settings, or a report shown, and no failure at the end (a batch that wrote its log and
  // then failed went on only as far as its failure). A row whose body only told something still
  // tries the states its users have and its refusals ask for.
  const auto visible = [](const OUTCOME& o) { return o.ran && ReachStep(o.facts) == REACH_STEP::Changed; };
  const auto wentOnVisibly = [&] {
    return std::any_of(past.begin(), past.end(), [&visible](const REACHED& r) { return visible(r.full); });
  };
  // A row held to truths of its states goes on to its own states until one holds it to them: a run
  // that changed something on a fixture (a fault that makes the fixture's own answers change the
  // voxels) does not stand in for the state that holds it to its truth.
  const bool holdsTruths = !TruthsOfRow(pairs[first].id).empty();
  const auto heldSomewhere = [&] {
    return std::any_of(past.begin(), past.end(), [](const REACHED& r) { return !HeldTruths(r.full.facts).empty(); });
  };
  const auto searched = [&] { return wentOnVisibly() && (!holdsTruths || heldSomewhere()); };
  // Runs a variant state; true where it got the row past its checks and it went on there visibly.
  const auto tryState = [&](const STATE& next, std::deque<std::pair<STATE, std::vector<MESSAGE>>>* frontier) {
    probing_ = frontier != nullptr;
    const OUTCOME o = run(first, next, RUN_KIND::Full, 0, PLAN{}, true);
    probing_ = false;
    if (!o.ran || !o.enabled) return false;
    enabledAnywhere = true;
    note(next, o, true);
    if (!PastChecks(ReachStep(o.facts))) {
      // A variant it asked on, where no state before took the cancels, takes them.
      if (went.empty() && !StoppedAtInputCheck(o.facts)) {
        went.push_back({first, next, o});
        cancelRuns(first, next, o);
      }
      if (frontier) frontier->push_back({next, o.facts.messages});
      return false;
    }
    past.push_back({first, next, o});
    went.push_back({first, next, o});
    cancelRuns(first, next, o);
    return visible(o) && (!holdsTruths || !HeldTruths(o.facts).empty());
  };
  if (!searched()) {
    // The row's own states start from the one-document fixture where the row runs there (from its
    // first fixture otherwise).
    STATE from;
    from.fixture = pairs[first].fixture;
    for (size_t p = first; p < end; ++p)
      if (pairs[p].fixture == FIXTURE::One) from.fixture = FIXTURE::One;
    for (const std::vector<TWEAK_USE>& uses : VariantsOfRow(pairs[first].id)) {
      STATE next;
      if (!extend(from, uses, &next) || !tried.insert(StateName(next)).second) continue;
      if (tryState(next, nullptr)) break;
    }
  }
  if (!wentOnVisibly() && !stopped.empty()) {
    std::stable_sort(stopped.begin(), stopped.end(),
                     [](const REACHED& a, const REACHED& b) { return a.state.fixture == FIXTURE::One && b.state.fixture != FIXTURE::One; });
    std::deque<std::pair<STATE, std::vector<MESSAGE>>> frontier;
    for (const REACHED& s : stopped) frontier.push_back({s.state, s.full.facts.messages});
    constexpr int kMostVariantRuns = 8;
    int runs = 0;
    while (!frontier.empty() && runs < kMostVariantRuns && !wentOnVisibly()) {
      const auto [from, messages] = frontier.front();
      frontier.pop_front();
      for (const TWEAK_USE& t : VariantsFor(messages)) {
        STATE next;
        if (!extend(from, {t}, &next)) continue;
        if (!tried.insert(StateName(next)).second || runs >= kMostVariantRuns) continue;
        ++runs;
        if (tryState(next, &frontier)) break;
      }
    }
  }
  // A row that gets past its checks only on variants of the one-document state runs there on the
  // marked document too (the changed state holds the series marked): a mark it clears is seen.
  const bool onFixture = std::any_of(past.begin(), past.end(), [](const REACHED& r) { return r.state.tweaks.empty(); });
  const bool marked = std::any_of(past.begin(), past.end(), [](const REACHED& r) { return r.state.fixture == FIXTURE::Changed; });
  if (!onFixture && !marked)
    for (size_t i = 0; i < past.size(); ++i)
      if (past[i].state.fixture == FIXTURE::One) {
        STATE onMarked = past[i].state;
        onMarked.fixture = FIXTURE::Changed;
        if (tried.insert(StateName(onMarked)).second) tryState(onMarked, nullptr);
        break;
      }
  if (!enabledAnywhere) reason = "not enabled on any state";
  else if (past.empty() && reason.empty() && deepest == REACH_STEP::Silent) reason = "says and changes nothing on every state";
  else if (past.empty() && reason.empty()) reason = "its refusal names no variant";
  // The state named is the one where the body ran to the result a user sees, else where it told one.
  std::vector<const RUN_FACTS*> pastRuns;
  for (const REACHED& r : past) pastRuns.push_back(&r.full.facts);
  const size_t ranAt = WhereTheBodyRan(pastRuns);
  const REACHED* ran = ranAt < past.size() ? &past[ranAt] : nullptr;
  // The step there, with the kind of the row's own output it made ("made its result (layer)").
  const auto stepAndOutput = [](const RUN_FACTS& facts) {
    const std::string output = OutputKind(facts);
    return std::string(StepName(ReachStep(facts))) + (output.empty() ? "" : " (" + output + ")");
  };
  // The truths what it made or told there was held to (none: reached by an output no truth holds).
  const auto held = [](const RUN_FACTS& facts) {
    std::string names;
    for (const std::string& t : HeldTruths(facts)) names += (names.empty() ? "" : "; ") + t;
    return clean(names);
  };
  line(lineStart(LINE::Reach) + std::to_string(first) + "\t" + (ran ? "1" : "0") + "\t" +
       clean(ran ? StateName(ran->state) : deepestState) + "\t" + clean(ran ? std::string() : reason) + "\t" +
       (ran ? stepAndOutput(ran->full.facts) : std::string(StepName(deepest))) + "\t" + (ran ? held(ran->full.facts) : std::string()));
  // The runs beyond the answered ones go where it got past its checks; a row that got past them
  // nowhere takes them where it went on at least (its questions, before the refusal).
  const std::vector<REACHED>& reached = past.empty() ? went : past;
  if (reached.empty()) return;

  // The states no user has, made from the first state with a document that the row got past.
  // A state where the row went on without a refusal is preferred: its body is what they judge.
  const REACHED* base = nullptr;
  for (const bool mustBeVisible : {true, false})
    for (const REACHED& r : reached)
      if (!base && r.full.ran && (!mustBeVisible || visible(r.full)) && r.state.fixture != FIXTURE::None &&
          r.state.fixture != FIXTURE::Live && !RunsTwice(r.state.fixture))
        base = &r;
  // The state's real-valued volumes: where the value that is no finite number is typed, and what the
  // huge real voxels are held against (a row for integer voxels alone may pass real ones by).
  auto madeResult = [](const OUTCOME& o) {
    const RUN_FACTS& f = o.facts;
    bool made = !f.messages.empty() || f.shown;
    // A view moved or a window's display changed is no result a state no user has must match.
    for (const CHANGE& c : f.changes)
      made = made || (c.kind != CHANGE::Kind::ChangedView && c.kind != CHANGE::Kind::ChangedWindow && c.kind != CHANGE::Kind::RecordedUndo);
    return o.ran && made;
  };
  std::map<const REACHED*, OUTCOME> realRuns;
  auto realRun = [&](const REACHED* r) -> const OUTCOME& {
    auto it = realRuns.find(r);
    if (it != realRuns.end()) return it->second;
    STATE real = r->state;
    real.edge = EDGE::Real;
    return realRuns[r] = run(r->pair, real, RUN_KIND::Full, 0, PLAN{}, true);
  };
  // A row that closes every document before its work (ClosesEveryDocumentFirst) makes on the edge
  // states the run it made on the state they come from: held to closing them there, it is not run
  // on them.
  if (base && ClosesEveryDocumentFirst(pairs[first].id)) {
    const auto& changes = base->full.facts.changes;
    if (std::none_of(changes.begin(), changes.end(), [](const CHANGE& c) { return c.kind == CHANGE::Kind::ClosedDocument; })) {
      line(lineStart(LINE::Fault) + std::to_string(base->pair) + "\t0\tedge states\t" +
           clean("listed as closing every document before its work, it closed none on " + StateName(base->state) +
                 ": its runs on the edge states would not be that run again"));
    } else {
      for (const EDGE e : kEdges) {
        STATE edge = base->state;
        edge.edge = e;
        line(lineStart(LINE::EdgeUnchanged) + std::to_string(base->pair) + "\t" + clean(StateName(edge)));
      }
      base = nullptr;
    }
  }
  if (!base && answeredOnly_) return;
  if (base) {
    // The run on real-valued volumes tells whether the row reads the image layers' voxels; its
    // outputs are what the row gives away from the undefined voxels.
    RUN_OUTPUTS onRealOutputs;
    twinSeconds_ = 0;
    watchReads_ = true;
    outputs_ = &onRealOutputs;
    const OUTCOME& onReal = realRun(base);
    outputs_ = nullptr;
    watchReads_ = false;
    // The answered runs alone end with the run on the state's real-valued volumes, which is held to
    // the truths as the answered runs are.
    if (answeredOnly_) return;
    const bool madeOnBase = madeResult(base->full), madeOnReal = madeResult(onReal);
    for (const EDGE e : kEdges) {
      STATE edge = base->state;
      edge.edge = e;
      run(base->pair, edge, RUN_KIND::Edge, 0, PLAN{}, false, false, e == EDGE::Huge ? madeOnReal : madeOnBase);
    }
    // NaN and infinite voxels, where that run read voxels: elsewhere the row runs as it ran there.
    // Beyond its reach from them the row gives what it gave on the real-valued volumes; and their
    // void twin, the same voxels holding the stored void value, gives what they gave.
    STATE undefined = base->state;
    undefined.edge = EDGE::Undefined;
    if (onReal.readVoxels) {
      RUN_OUTPUTS onUndefined, onVoid;
      outputs_ = &onUndefined;
      run(base->pair, undefined, RUN_KIND::Edge, 0, PLAN{}, false, false, madeOnReal);
      outputs_ = nullptr;
      judgeLocality(base->pair, onUndefined, onRealOutputs);
      STATE twin = base->state;
      twin.edge = EDGE::Void;
      outputs_ = &onVoid;
      run(base->pair, twin, RUN_KIND::Edge, 0, PLAN{}, false, false, madeOnReal);
      outputs_ = nullptr;
      judgeTwins(base->pair, onUndefined, onVoid);
    }
    // Whether the row was given that state (a letter of its own: "Q" names a settings record).
    line(lineStart(LINE::UndefinedGiven) + std::to_string(first) + "\t" + (onReal.readVoxels ? "1" : "0"));
  }

  // The values, on the state whose prompts ask the most.
  const REACHED* best = nullptr;
  for (const REACHED& r : reached)
    if (r.full.ran && typedFields(r.full.questions) > 0 &&
        (!best || typedFields(r.full.questions) > typedFields(best->full.questions) ||
         (typedFields(r.full.questions) == typedFields(best->full.questions) && visible(r.full) && !visible(best->full))))
      best = &r;
  REACHED twinOfBest;
  bool bestOnTwin = false;
  if (best) {
    // On the state's small twin where it has one (SweepHead.h) and the row goes the same way there,
    // its run with the state's answers asking the same questions and ending at the same step: the
    // typed values judge what the row does with them, which a few voxels show as many do.
    const REACHED* typedOn = best;
    if (HasSmallTwin(best->state)) {
      STATE twin = best->state;
      twin.smallTwin = true;
      const OUTCOME o = run(best->pair, twin, RUN_KIND::Full, 0, PLAN{}, true);
      const std::string otherWay = AnotherWay(best->full, o);
      if (otherWay.empty()) {
        twinOfBest = {best->pair, twin, o};
        typedOn = &twinOfBest;
        bestOnTwin = true;
      }
      line(lineStart(LINE::TypedOn) + std::to_string(first) + "\t" + clean(StateName(twin)) + "\t" + clean(otherWay));
    }
    const RUN_FACTS& f = typedOn->full.facts;
    const bool silent = f.changes.empty() && f.messages.empty() && !f.shown;
    // The same state with real-valued volumes, where it asks the same prompts.
    STATE real = typedOn->state;
    real.edge = EDGE::Real;
    const OUTCOME realFull = typedOn->state.fixture == FIXTURE::None ? OUTCOME{} : realRun(typedOn);
    const bool same = realFull.ran && realFull.enabled && SameQuestions(realFull.questions, typedOn->full.questions);
    valueRuns(typedOn->pair, typedOn->state, same ? &real : nullptr, typedOn->full, silent);
  }

  // The program's own windows, where the row asked something or made nothing visible: once with
  // each window worked with its values, then every value typed into each field of each window.
  const REACHED* windowed = best ? best : base ? base : &reached.front();
  if (windowed->full.ran) {
    const RUN_FACTS& f = windowed->full.facts;
    if (!windowed->full.questions.empty() || f.shown || (f.changes.empty() && f.messages.empty())) {
      windowPlan_ = WINDOW_PLAN{};
      windowPlan_.on = true;
      const OUTCOME met = run(windowed->pair, windowed->state, RUN_KIND::Full, 0, PLAN{}, true);
      // A row whose body runs in a window the user works and closes with OK (a projection set, the
      // options changed) ran to its result here, where the answered runs closed it unapplied.
      if (!ran && visible(met))
        line(lineStart(LINE::Reach) + std::to_string(first) + "\t1\t" + clean(StateName(windowed->state) + " / its windows worked") + "\t\t" +
             stepAndOutput(met.facts) + "\t" + held(met.facts));
      // What is typed into the windows goes to the small twin where the prompts' values went, and
      // where the windows worked there meet the same windows and questions and end at the same step.
      const REACHED* typedOn = windowed;
      OUTCOME metOnTwin;
      if (windowed == best && bestOnTwin && met.ran) {
        metOnTwin = run(twinOfBest.pair, twinOfBest.state, RUN_KIND::Full, 0, PLAN{}, true);
        std::string otherWay = AnotherWay(met, metOnTwin);
        if (otherWay.empty() && !SameWindows(met.windows, metOnTwin.windows)) otherWay = "met other windows there";
        if (otherWay.empty()) typedOn = &twinOfBest;
        line(lineStart(LINE::TypedOn) + std::to_string(first) + "\t" + clean(StateName(twinOfBest.state) + " / its windows worked") +
             "\t" + clean(otherWay));
      }
      const OUTCOME& metThere = typedOn == windowed ? met : metOnTwin;
      // The prompts the windows' buttons asked, that the scripted prompts did not.
      if (metThere.ran) {
        std::set<std::string> typedAlready;
        for (const QUESTION& q : typedOn->full.questions) typedAlready.insert(q.text);
        valueRuns(typedOn->pair, typedOn->state, nullptr, metThere, false, typedAlready);
      }
      int k = 1;
      // The texts the window's own reading meets (the numbers themselves were typed into the
      // scripted prompts): nothing, a word, a number past the range of a double, no number, the
      // infinities; into each edit of each window (a window shown again, once).
      std::vector<TYPED> values;
      for (const char* words : {"", "text", "1e309", "nan", "inf", "-inf"}) values.push_back({true, 0, words});
      std::set<std::string> typedWindows;
      for (size_t w = 0; metThere.ran && w < metThere.windows.size(); ++w) {
        if (!typedWindows.insert(metThere.windows[w].title).second) continue;
        for (size_t field = 0; field < metThere.windows[w].fields.size(); ++field) {
          windowPlan_.windowAt = int(w) + 1;
          windowPlan_.field = int(field);
          chainRuns(typedOn->pair, typedOn->state, PLAN{}, values, true, &k, false);
        }
      }
      windowPlan_ = WINDOW_PLAN{};
    }
  }

  // The damaged files of the kinds its open pickers ask for, on each state it got past its checks
  // on (a file refused on a changed document, or beside others, may take nothing of theirs either).
  int fileRun = 0;
  for (const REACHED& r : reached) {
    if (!r.full.ran || r.full.damagedOffered == 0) continue;
    for (int n = 1; n <= r.full.damagedOffered; ++n) {
      PLAN plan;
      plan.damagedFile = n;
      run(r.pair, r.state, RUN_KIND::File, ++fileRun, plan, false);
    }
  }
}

void Worker::Run(const std::vector<PAIR>& pairs, size_t from, int step, int skip) {
  resumeStep_ = step;
  skipStep_ = skip;
  for (size_t first = from; first < pairs.size();) {
    size_t end = first;
    while (end < pairs.size() && pairs[end].id == pairs[first].id) ++end;
    step_ = 0;
    runRow(pairs, first, end);
    // The rows after a restarted one run from their start.
    resumeStep_ = 0;
    skipStep_ = -1;
    reportParts();
    // The row's end (a letter of its own: "E" tells a question answered Yes).
    line(lineStart(LINE::RowEnd) + std::to_string(end));
    first = end;
  }
  reportParts();
  line(std::string(1, char(LINE::Done)));
}

// ---------------------------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------------------------

struct FINDING {
  int id;
  std::string state;
  int k;
  std::string what;
  std::string stacks = {};  // a hung or blocked run's: every thread's stack of the worker's processes
};

struct REACH {
  bool reached = false;
  std::string state;   // where it got past its checks (where it did not: where it got deepest)
  std::string reason;  // its refusal where it did not
  std::string step;    // the deepest step it got to (SweepReach.h)
  std::string truths;  // where it got past: the truths what it made or told there was held to ("; ")
  std::vector<std::string> notEnabled;  // the states its menu item was disabled on
};

struct DRIVER {
  std::vector<PAIR> pairs;
  std::vector<FINDING> failures;
  std::vector<std::string> notes;  // what the sweep met that is not a failure
  std::map<int, REACH> reach;      // row -> how far it got
  int runs = 0;
  std::map<int, int> runsOfKind;
  std::map<int, double> secondsOfKind;  // processor seconds of the runs of each kind
  double partSeconds[int(PART::Count)] = {};  // the workers' processor seconds beside the runs (PART)
  int workers = 0;  // worker processes started
  int skipped = 0;
  int edgesUnchanged = 0;  // edge states the edge changed nothing of: their row's run there is its answered run
  int finishedPairs = 0;
  double maxWall = 0;
  std::map<int, double> rowSeconds;  // row -> wall time of all its runs
  // row -> the processor time of its runs and of the worker's work for it (its states built, prints,
  // folders given back, documents closed; a worker's start goes to the row it starts at)
  std::map<int, double> rowProcessorSeconds;
  ROW_JUDGE rowJudge;
  // row -> its outputs held within the tolerance of a known object or motion, each with its state
  std::map<int, std::set<std::string>> held;
  // (the entry's row, its truth, whether its run on real-valued volumes is held to a tolerance of its
  // own) -> the figures of the first answered run held to it (where the run made a layer to measure,
  // else the first that met the truth), and that run's state
  struct HELD_SEEN {
    HELD_FIGURE figure;
    std::string state;
    int id = 0;
  };
  using HELD_KEY = std::tuple<std::string, std::string, bool>;
  std::map<HELD_KEY, HELD_SEEN> heldFigures;
  int row = 0;  // the row being run
  std::set<size_t> rowEnds;  // the rows whose end a worker reported (their row judges finished), by their end pair
  // Each damaged file given, with the refusals its runs reached (the first message of each run).
  std::map<std::string, std::set<std::string>> damagedReached;
  // Rows given the state of NaN and infinite real voxels (their run on real-valued volumes read the
  // image layers' voxels), and those not given it.
  std::set<int> undefinedGiven, undefinedNot;
  // The void twin of that state: the rows it was given, its runs and their processor time, what was
  // compared and the processor time of taking and comparing it; the spread of each layer compared
  // with the real-valued run's (row, the row's reach or -1, where, voxels that differ, the farthest
  // of them from an undefined voxel, the grid's farthest).
  std::set<int> twinRows;
  int twinRuns = 0;
  double twinRunSeconds = 0, twinCheckSeconds = 0;
  int64_t twinLayers = 0, twinTexts = 0, twinFiles = 0;
  struct SPREAD_SEEN {
    int row, reach;
    std::string where;
    int64_t voxels;
    int farthest, most;
  };
  std::vector<SPREAD_SEEN> spreads;
  std::vector<std::pair<int, std::string>> twinExcused;  // row, fault
  // The small twins the typed values went to (SweepHead.h): row -> each twin's state, and how the
  // row went another way there (empty: typed there); the runs on the twins, typed and answered, and
  // their processor time.
  std::map<int, std::vector<std::pair<std::string, std::string>>> smallTwins;
  int smallTwinTyped = 0, smallTwinAnswered = 0;
  double smallTwinTypedSeconds = 0, smallTwinAnsweredSeconds = 0;
};

// Where a worker starts: the first pair of a row, the row's run to report first, the run left out.
struct RESUME {
  size_t from = 0;
  int step = 0;
  int skip = -1;
};

const char* kindName(RUN_KIND kind) {
  switch (kind) {
    case RUN_KIND::Cancel: return "cancelled";
    case RUN_KIND::Full: return "answered";
    case RUN_KIND::Value: return "typed";
    case RUN_KIND::Edge: return "edge states";
    case RUN_KIND::File: return "damaged files";
  }
  return "";
}

// Reads one worker's reports; returns where the next worker goes on (from == pairs.size(): done).
// The worker's runs are watched by their processor time and thread states (WorkerWatch.h).
RESUME driveWorker(DRIVER& d, RESUME at, const std::string& logPath,
                   const WATCH_LIMITS& limits = WATCH_LIMITS::Scaled(timeFactor())) {
  const RESUME finished{d.pairs.size(), 0, -1};
  int fds[2];
  if (::pipe(fds) != 0) return finished;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setpgid(0, 0);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    setenv("TWK_SWEEP_WORKER", "1", 1);
    setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator answers a request beyond the run's memory with null, as the
    // address-space limit of the plain build does, instead of ending or swamping the worker: the
    // typed sizes are meant to meet that failure and report it.
    {
      const char* given = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(given && *given ? std::string(given) + ":" : "") +
                                  "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(kMemoryLimitMb);
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
#endif
    setenv("TWK_SWEEP_FD", std::to_string(fds[1]).c_str(), 1);
    setenv("TWK_SWEEP_FROM", std::to_string(at.from).c_str(), 1);
    setenv("TWK_SWEEP_STEP", std::to_string(at.step).c_str(), 1);
    setenv("TWK_SWEEP_SKIP", std::to_string(at.skip).c_str(), 1);
    ::execl("/proc/self/exe", "command_sweep_worker", "--gtest_filter=CommandSweepWorker.Run", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::setpgid(pid, pid);  // as the worker does itself: its group exists before either runs on
  ++d.workers;
  WorkerWatch watch(pid, limits);
  std::string buffer;
  size_t current = at.from;
  int currentK = 0;
  std::string currentState;
  RESUME next = at;
  bool running = false, done = false, started = false, hung = false;
  std::vector<CHANGE> changes;
  std::vector<MESSAGE> messages;
  std::vector<std::string> constantLayers, nonFiniteDynamics, savedDocuments, savedFiles;
  std::string setup;  // the run's kinetic-model set-up facts, one digit each
  bool storedValuesRefused = false;
  std::vector<std::string> settings;  // the program's settings the run changed
  std::vector<BYSTANDER> users;
  std::vector<std::string> documentFiles;
  std::vector<RUN_FACTS::YES_NO> answeredYes;
  std::vector<std::string> answeredSettings;  // the settings of the prompts answered
  std::vector<TRUTH> truths;                  // what the state was made with
  std::vector<std::string> shownTexts;        // the texts shown
  std::vector<MEASURED> measured;             // the outputs measured against the state's known objects and motion
  std::vector<std::string> copiedTexts;       // the text copied
  std::vector<std::string> truthsHeld;        // the truths the worker held the run's outputs to
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(watch.LookSeconds() * 1000));
    if (ready > 0) {
      char chunk[65536];
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, size_t(n));
      watch.Said();
      size_t eol;
      while ((eol = buffer.find('\n')) != std::string::npos) {
        const std::string l = buffer.substr(0, eol);
        buffer.erase(0, eol + 1);
        const std::vector<std::string> f = split(l, '\t');
        if (f.empty()) continue;
        started = true;
        auto field = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
        const auto is = [&f](LINE kind) { return f[0].size() == 1 && f[0][0] == char(kind); };
        if (is(LINE::Begin)) {
          current = size_t(std::stoul(f[1]));
          currentK = std::stoi(f[2]);
          currentState = field(5);
          // A crash or a hang in this run: the next worker goes on after it.
          next = RESUME{size_t(std::stoul(f[3])), std::stoi(f[4]) + 1, std::stoi(f[4])};
          running = true;
          watch.RunBegins();
          changes.clear();
          messages.clear();
          constantLayers.clear();
          nonFiniteDynamics.clear();
          savedDocuments.clear();
          savedFiles.clear();
          answeredYes.clear();
          users.clear();
          documentFiles.clear();
          setup.clear();
          storedValuesRefused = false;
          settings.clear();
          answeredSettings.clear();
          truths.clear();
          shownTexts.clear();
          measured.clear();
          copiedTexts.clear();
          truthsHeld.clear();
        } else if (is(LINE::ChangedSetting) && f.size() >= 2) {
          settings.push_back(f[1]);
        } else if (is(LINE::DocumentFile) && f.size() >= 2) {
          documentFiles.push_back(f[1]);
        } else if (is(LINE::User) && f.size() >= 2) {
          users.push_back({f[1], std::vector<std::string>(f.begin() + 2, f.end())});
        } else if (is(LINE::Change) && f.size() >= 3) {
          CHANGE c{CHANGE::Kind(std::stoi(f[1])), f[2], field(3) == "ROI", field(4) == "voxels kept", field(5)};
          c.parts = unsigned(std::strtoul(field(6).c_str(), nullptr, 10));
          c.given = unsigned(std::strtoul(field(7).c_str(), nullptr, 10));
          c.empty = field(8) == "empty";
          c.copyOf = field(9);
          c.afterCancel = field(10) == "after the cancel";
          c.volumeMm3 = std::strtod(field(11).c_str(), nullptr);
          c.uniform = field(12) == "uniform";
          c.namedAfterFolder = field(13) == "log of a folder";
          c.keptAsOpened = field(14) == "as opened";
          changes.push_back(c);
        } else if (is(LINE::AnsweredSetting) && f.size() >= 2) {
          answeredSettings.push_back(f[1]);
        } else if (is(LINE::Truth) && f.size() >= 3) {
          TRUTH t{f[1], std::strtod(f[2].c_str(), nullptr), {}};
          for (size_t i = 3; i + 2 < f.size(); i += 3)
            t.told.push_back({f[i], std::strtod(f[i + 1].c_str(), nullptr), std::strtod(f[i + 2].c_str(), nullptr)});
          truths.push_back(std::move(t));
        } else if (is(LINE::Measured) && f.size() >= 4) {
          measured.push_back({f[1], f[2], std::strtod(f[3].c_str(), nullptr)});
        } else if (is(LINE::Shown) || is(LINE::Copied)) {
          std::string text = field(1);
          for (size_t pos; (pos = text.find("\\n")) != std::string::npos;) text.replace(pos, 2, "\n");
          (is(LINE::Shown) ? shownTexts : copiedTexts).push_back(text);
        } else if (is(LINE::TruthHeld)) {
          truthsHeld.push_back(field(1));
        } else if (is(LINE::Message) && f.size() >= 2) {
          messages.push_back({field(2), unsigned(std::stoul(f[1]))});
        } else if (is(LINE::ConstantLayer)) {
          constantLayers.push_back(field(1));
        } else if (is(LINE::NonFiniteDynamic)) {
          nonFiniteDynamics.push_back(field(1));
        } else if (is(LINE::SavedDocument)) {
          savedDocuments.push_back(field(1));
        } else if (is(LINE::SavedFile)) {
          savedFiles.push_back(field(1));
        } else if (is(LINE::AnsweredYes)) {
          answeredYes.push_back({field(2), field(1) == "1"});
        } else if (is(LINE::SetUp)) {
          setup = field(1);
        } else if (is(LINE::Run)) {
          running = false;
          watch.RunEnds();
          const PAIR& pair = d.pairs[size_t(std::stoul(f[1]))];
          const int k = std::stoi(f[2]);
          RUN_FACTS run;
          run.kind = RUN_KIND(std::stoi(f[3]));
          run.rowId = pair.id;
          run.state = field(4);
          run.cancelled = field(5) == "1";
          run.valueGiven = field(6) == "1";
          run.valueRefused = field(7) == "1";
          const int wallMs = std::stoi(f[8]), cpuMs = std::stoi(f[9]), grownMb = std::stoi(f[10]);
          run.questions = std::stoi(f[11]);
          run.question = field(12);
          run.agreedTo = field(13);
          run.quietRow = field(14) == "1";
          run.shown = field(15) == "1";
          run.file = field(16);
          run.rowMadeResult = field(17) == "1";
          run.largestBlockMb = f.size() > 18 ? std::stoll(f[18]) : 0;
          run.cancelAChoice = field(19) == "1";
          run.escaped = field(20) == "1";
          run.answeredYes = answeredYes;
          run.memoryLimitMb = kMemoryLimitMb;
          run.changes = changes;
          run.messages = messages;
          run.storedValuesRefused = storedValuesRefused;
          run.refusedInput = run.questions == 0 && run.changes.empty() && !run.shown && !VariantsFor(run.messages).empty();
          run.constantLayers = constantLayers;
          run.nonFiniteDynamics = nonFiniteDynamics;
          run.savedDocuments = savedDocuments;
          run.savedFiles = savedFiles;
          run.bystanders = users;
          run.documentFiles = documentFiles;
          // The kinetic-model set-up: changed, read in by a job, held by a document, its document open.
          run.setupChanged = setup.size() > 0 && setup[0] == '1';
          run.setupReadByJob = setup.size() > 1 && setup[1] == '1';
          run.setupHeld = setup.size() > 2 && setup[2] == '1';
          run.setupDocumentOpen = setup.size() > 3 && setup[3] == '1';
          run.setupOpened = setup.size() > 4 && setup[4] == '1';
          run.setupAsTheDialogLeftIt = setup.size() > 5 && setup[5] == '1';
          run.changedSettings = settings;
          run.settingsOfAnsweredPrompts = answeredSettings;
          run.truths = truths;
          run.measured = measured;
          run.windowsWorked = field(21) == "1";
          run.copied = field(22) == "1";
          run.windowsChoseFile = field(23) == "1";
          run.shownTexts = shownTexts;
          if (!copiedTexts.empty()) run.copiedText = copiedTexts.back();
          run.truthsHeld = truthsHeld;
          // Gigabytes asked for in one block, then a message: a note; but a damaged file's sizes are
          // checked against the file before anything of them is allocated.
          if ((run.largestBlockMb < 0 || run.largestBlockMb > kMemoryLimitMb) && !run.messages.empty()) {
            const std::string asked = run.largestBlockMb < 0 ? std::string("more than the address space")
                                                             : std::to_string(run.largestBlockMb) + " MB";
            if (run.kind == RUN_KIND::File)
              d.failures.push_back({pair.id, run.state, k, "asked for " + asked + " in one block on reading the damaged file " +
                                                               run.file + " (sizes it cannot hold), then said \"" +
                                                               run.messages.back().text + "\""});
            else
              d.notes.push_back(menuPath(pair.id) + " [" + run.state + "]: asked for " + asked + " in one block, then said \"" +
                                run.messages.back().text + "\"" + (run.question.empty() ? "" : " (" + run.question + ")"));
          }
          ++d.runs;
          ++d.runsOfKind[int(run.kind)];
          d.secondsOfKind[int(run.kind)] += cpuMs / 1000.0;
          if (run.state.find(" / small twin") != std::string::npos) {
            (run.kind == RUN_KIND::Value ? d.smallTwinTyped : d.smallTwinAnswered) += 1;
            (run.kind == RUN_KIND::Value ? d.smallTwinTypedSeconds : d.smallTwinAnsweredSeconds) += cpuMs / 1000.0;
          }
          if (const std::string twin = std::string(" / ") + EdgeName(EDGE::Void);
              run.state.size() >= twin.size() && run.state.compare(run.state.size() - twin.size(), twin.size(), twin) == 0) {
            ++d.twinRuns;
            d.twinRunSeconds += cpuMs / 1000.0;
          }
          d.maxWall = std::max(d.maxWall, wallMs / 1000.0);
          d.rowSeconds[pair.id] += wallMs / 1000.0;
          d.rowProcessorSeconds[pair.id] += cpuMs / 1000.0;
          for (const std::string& fault : JudgeRun(run)) d.failures.push_back({pair.id, run.state, k, fault});
          for (const std::string& h : TruthsHeld(run)) d.held[pair.id].insert("[" + run.state + "] " + h);
          // The figures of the first run that held the row to the truth (its input twice its
          // tolerance off or more, what it made within), else of the first that made a layer to
          // measure, else of the first that met the truth.
          for (const HELD_FIGURE& h : HeldFigures(run)) {
            const auto rank = [](const HELD_FIGURE& figure) {
              return figure.made <= figure.tolerance && figure.tolerance < figure.input / 2 ? 2 : std::isnan(figure.made) ? 0 : 1;
            };
            auto [seenAt, added] = d.heldFigures.insert({{h.row, h.truth, h.onReal}, {h, run.state, pair.id}});
            if (!added && rank(h) > rank(seenAt->second.figure)) seenAt->second = {h, run.state, pair.id};
          }
          if (run.kind == RUN_KIND::File && !run.file.empty()) {
            std::string reached = run.messages.empty() ? std::string("(no message)") : run.messages.front().text;
            // The path of the file in the message says nothing of the refusal.
            for (size_t pos; (pos = reached.find(run.file)) != std::string::npos;) {
              const size_t from = reached.rfind(' ', pos) == std::string::npos ? 0 : reached.rfind(' ', pos) + 1;
              reached.replace(from, pos + run.file.size() - from, "<file>");
            }
            d.damagedReached[run.file].insert(reached.substr(0, 160));
          }
          d.rowJudge.Add(run);
          if (grownMb > kMemoryLimitMb)
            d.failures.push_back({pair.id, run.state, k, "took " + std::to_string(grownMb) + " MB more memory (" + run.question + ")"});
          if (cpuMs > 30000 * timeFactor())
            d.notes.push_back(menuPath(pair.id) + " [" + run.state + "] k=" + std::to_string(k) + ": " + std::to_string(cpuMs) +
                              " ms of processor time (" + run.question + ")");
          // What a cancelled run left that is not a fault (an addition before the cancelled question).
          const bool cancelled = run.kind == RUN_KIND::Value ? run.valueRefused : run.cancelled;
          if (cancelled)
            for (const CHANGE& c : run.changes)
              if (!c.Destructive() && c.kind != CHANGE::Kind::AddedFile && !FlagFault(c.kind) && !c.afterCancel &&
                  c.kind != CHANGE::Kind::NonFiniteLayer && c.kind != CHANGE::Kind::ChangedWindow &&
                  c.kind != CHANGE::Kind::RewrittenFile)
                d.notes.push_back(menuPath(pair.id) + " [" + run.state + "] k=" + std::to_string(k) + ": " + ChangeName(c.kind) +
                                  ": " + c.where + (run.question.empty() ? "" : " (" + run.question + ")"));
          changes.clear();
          messages.clear();
          constantLayers.clear();
          nonFiniteDynamics.clear();
          savedDocuments.clear();
          savedFiles.clear();
          answeredYes.clear();
          users.clear();
          documentFiles.clear();
          answeredSettings.clear();
          truths.clear();
          shownTexts.clear();
          measured.clear();
          copiedTexts.clear();
          truthsHeld.clear();
        } else if (is(LINE::Fault) && f.size() >= 4) {
          const PAIR& pair = d.pairs[size_t(std::stoul(f[1]))];
          const int k = std::stoi(f[2]);
          if (f[3] == "refused") {
            d.notes.push_back(menuPath(pair.id) + " [" + currentState + "]: its prompt refuses its own stored values: " + field(4));
            storedValuesRefused = true;
          }
          else if (f[3] == "window")
            d.notes.push_back(menuPath(pair.id) + " [" + currentState + "]: a window waits for the user: " + field(4));
          else
            d.failures.push_back({pair.id, currentState, k, f[3] + ": " + field(4)});
        } else if (is(LINE::StateRefused) && f.size() >= 4) {
          d.notes.push_back(menuPath(d.pairs[size_t(std::stoul(f[1]))].id) + " [" + f[2] + "]: the search of its refusal tried a state that has nothing of what the variant changes: " + f[3]);
        } else if (is(LINE::StateNotBuilt) && f.size() >= 4) {
          // A state no user has (an edge) that needs another row's output first, where that row
          // refuses the edge: there is no such state to judge the row on.
          const bool edgeChain = f[2].find(" / ") != std::string::npos && f[3].rfind("the variant after ", 0) == 0;
          if (edgeChain)
            d.notes.push_back(menuPath(d.pairs[size_t(std::stoul(f[1]))].id) + " [" + f[2] + "]: not run, " + f[3] +
                              " refused the state");
          else
            d.failures.push_back({d.pairs[size_t(std::stoul(f[1]))].id, f[2], 0, "the state could not be built: " + f[3]});
        } else if (is(LINE::EdgeUnchanged)) {
          ++d.edgesUnchanged;
        } else if (is(LINE::TypedOn) && f.size() >= 3) {
          d.smallTwins[d.pairs[size_t(std::stoul(f[1]))].id].push_back({field(2), field(3)});
        } else if (is(LINE::Skipped)) {
          ++d.skipped;
          if (f.size() >= 4) d.reach[d.pairs[size_t(std::stoul(f[1]))].id].notEnabled.push_back(f[3]);
        } else if (is(LINE::PairDone)) {
          ++d.finishedPairs;
        } else if (is(LINE::Twin) && f.size() >= 3) {
          const int id = d.pairs[size_t(std::stoul(f[1]))].id;
          if (f[2] == "checked" && f.size() >= 7) {
            d.twinRows.insert(id);
            d.twinLayers += std::stoll(f[3]);
            d.twinTexts += std::stoll(f[4]);
            d.twinFiles += std::stoll(f[5]);
            d.twinCheckSeconds += std::stoll(f[6]) / 1000.0;
          } else if (f[2] == "excused" && f.size() >= 4) {
            d.twinExcused.push_back({id, f[3]});
          } else if (f[2] == "spread" && f.size() >= 8) {
            d.spreads.push_back({id, std::stoi(f[3]), f[4], std::stoll(f[5]), std::stoi(f[6]), std::stoi(f[7])});
          }
        } else if (is(LINE::UndefinedGiven) && f.size() >= 3) {
          const int id = d.pairs[size_t(std::stoul(f[1]))].id;
          (f[2] == "1" ? d.undefinedGiven : d.undefinedNot).insert(id);
        } else if (is(LINE::Reach) && f.size() >= 3) {
          d.row = d.pairs[size_t(std::stoul(f[1]))].id;
          REACH& r = d.reach[d.row];
          r.reached = f[2] == "1";
          r.state = field(3);
          r.reason = field(4);
          r.step = field(5);
          r.truths = field(6);
        } else if (is(LINE::RowEnd)) {
          d.rowEnds.insert(size_t(std::stoul(f[1])));
          for (const std::string& fault : d.rowJudge.Finish()) d.failures.push_back({d.row, "", 0, fault});
          next = RESUME{size_t(std::stoul(f[1])), 0, -1};
          current = next.from;
        } else if (is(LINE::Parts)) {
          for (size_t i = 1; i < f.size() && i <= size_t(PART::Count); ++i) {
            d.partSeconds[i - 1] += std::stoll(f[i]) / 1000.0;
            if (current < d.pairs.size()) d.rowProcessorSeconds[d.pairs[current].id] += std::stoll(f[i]) / 1000.0;
          }
        } else if (is(LINE::Done)) {
          done = true;
        }
      }
    } else if (ready < 0) {
      break;
    }
    // The run (or the worker between runs) hangs or is blocked: its stacks were taken, and its
    // processes end, those that left its group too; the pipe closes after them.
    if (std::optional<HANG> hang = hung ? std::nullopt : watch.Check()) {
      const PAIR& pair = d.pairs[current];
      const std::string what = running ? hang->what
                                       : hang->what + " (building a state, closing the documents or replaying runs; its log: " +
                                             logPath + ")";
      d.failures.push_back({pair.id, currentState, currentK, what, hang->stacks});
      std::fprintf(stderr, "---- %s [%s] k=%d: %s\n%s", menuPath(pair.id).c_str(), currentState.c_str(), currentK, what.c_str(),
                   hang->stacks.c_str());
      ::kill(-pid, SIGKILL);
      for (const pid_t other : watch.Pids()) ::kill(other, SIGKILL);
      hung = true;
      if (!running) break;
      running = false;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (done) return finished;
  if (!started) {
    d.failures.push_back({0, "", 0, "the worker ended before its first run (log: " + logPath + ")"});
    return finished;
  }
  if (hung || next.from >= d.pairs.size()) return next;
  // The worker ended inside a run, or between runs of the row it was at.
  const PAIR& pair = d.pairs[current];
  const std::string why = WIFSIGNALED(status) ? "crash: signal " + std::to_string(WTERMSIG(status))
                                              : "crash: the worker ended with status " + std::to_string(WEXITSTATUS(status));
  d.failures.push_back({pair.id, currentState, currentK,
                        why + (running ? "" : " after the run") + " (the worker's log: " + logPath + ")"});
  // The log's last lines show the report (a sanitizer's too) in the test's own output.
  std::ifstream log(logPath);
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  std::fprintf(stderr, "---- worker log at %s [%s] k=%d ----\n", menuPath(pair.id).c_str(), currentState.c_str(), currentK);
  for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "%s\n", lines[i].c_str());
  return next;
}

// The report's failures by row, each on a line; a hung or blocked run's stacks follow its line.
std::string failuresText(const std::vector<FINDING>& failures) {
  std::map<std::string, std::vector<std::string>> byRow;
  for (const FINDING& f : failures) {
    std::string text = (f.state.empty() ? std::string() : "[" + f.state + "] k=" + std::to_string(f.k) + ": ") + f.what + "\n";
    if (!f.stacks.empty()) {
      text += "      the stacks of its processes' threads:\n";
      std::istringstream lines(f.stacks);
      for (std::string l; std::getline(lines, l);) text += "    " + l + "\n";
    }
    byRow[menuPath(f.id)].push_back(text);
  }
  std::string out = "Failures: " + std::to_string(failures.size()) + "\n";
  for (const auto& [row, list] : byRow) {
    out += "  " + row + "\n";
    for (const std::string& l : list) out += "    " + l;
  }
  return out;
}

// The sweep README's tables of rows (app/program/tests/sweep/README.md), each read from its head line
// ("| Row | <heading> ...") to the first line after its rows that is no table's: each line
// "| `<menu path>` | <why> |" -> menu path -> why, its cell's text.
const char* const kNotReachedHeading = "| Row | Why no state gets past it";
const char* const kNoTruthHeading = "| Row | What it makes there, and why no truth holds it";

std::map<std::string, std::string> readmeTable(std::istream& readme, const std::string& heading) {
  std::map<std::string, std::string> out;
  bool inTable = false;
  for (std::string l; std::getline(readme, l);) {
    if (!inTable && l.rfind(heading, 0) == 0) inTable = true;
    if (!inTable) continue;
    if (l.rfind("| `", 0) != 0) {
      if (!out.empty() && l.rfind("|", 0) != 0) break;
      continue;
    }
    const size_t end = l.find('`', 3);
    if (end == std::string::npos) continue;
    std::string why = l.substr(end + 1);
    const size_t from = why.find_first_not_of(" |"), to = why.find_last_not_of(" |");
    out[l.substr(3, end - 3)] = from == std::string::npos ? std::string() : why.substr(from, to - from + 1);
  }
  return out;
}

std::map<std::string, std::string> readmeTable(const std::string& heading) {
  std::ifstream readme(std::string(TWK_SOURCE_DIR) + "/app/program/tests/sweep/README.md");
  return readmeTable(readme, heading);
}

// The table of the rows no state gets past: menu path -> the refusal or message of no result its why
// quotes first ("..."; "" where it quotes none).
std::map<std::string, std::string> notReachedQuotes(const std::map<std::string, std::string>& table) {
  std::map<std::string, std::string> out;
  for (const auto& [row, why] : table) {
    const size_t open = why.find('"'), close = open == std::string::npos ? open : why.find('"', open + 1);
    out[row] = close == std::string::npos ? std::string() : why.substr(open + 1, close - open - 1);
  }
  return out;
}

// Where the README's two tables disagree with the reach of a shard's rows, row by row: a row no state
// got past must be in the table of such rows, with the refusal the report gives, and a row reached
// must not; a row reached only by an output no truth holds must be in the table of rows no truth
// holds, and a row that table lists must be reached (else it is the first table's) and held to no
// truth. Each failure names the row and which way it disagrees.
std::vector<FINDING> readmeDisagreements(const std::map<int, REACH>& reach, const std::map<std::string, std::string>& notReached,
                                         const std::map<std::string, std::string>& noTruth) {
  std::vector<FINDING> out;
  for (const auto& [id, r] : reach) {
    const std::string row = menuPath(id);
    const auto in = notReached.find(row);
    if (r.reached && in != notReached.end())
      out.push_back({id, r.state, 0, "reached, where the README's table of rows no state gets past lists it"});
    else if (!r.reached && in == notReached.end())
      out.push_back({id, r.state, 0, "no state got past its checks, and the README's table of such rows does not list it (" +
                                         r.step + (r.reason.empty() ? "" : ": " + r.reason) + ")"});
    else if (!r.reached && !in->second.empty() && r.reason.find(in->second) == std::string::npos)
      out.push_back({id, r.state, 0, "the README's table gives its refusal as \"" + in->second + "\", the report \"" + r.reason + "\""});
    const bool listed = noTruth.count(row) != 0;
    if (r.reached && r.truths.empty() && !listed)
      out.push_back({id, r.state, 0, "reached only by an output no truth holds (" + r.step +
                                         "), and the README's table of rows no truth holds does not list it"});
    else if (r.reached && !r.truths.empty() && listed)
      out.push_back({id, r.state, 0, "held to a truth (" + r.truths + "), where the README's table of rows no truth holds lists it"});
    else if (!r.reached && listed)
      out.push_back({id, r.state, 0, "no state got past its checks, where the README's table of rows no truth holds lists it "
                                     "(such a row is the table's of rows no state gets past)"});
  }
  return out;
}

// The README's table of the rows held to truths of their states: each line "| `<row>` | <truth> |
// <tolerance> | <the input's error> | <its method's limit> |", the row as the judge's entry names it
// (a menu path or an operation), a bar in the truth written "\|", the figures as numbers ("inf":
// nothing of the input lies on the truth's grid; the limit empty where the method reaches half way).
// Where the entry holds the row's run on real-valued volumes to a tolerance of its own, a second
// line "| `<row>` on real-valued volumes | ..." gives that run's figures.
const char* const kHeldHeading = "| Row | Truth | Within | The input lay | Its method's limit |";
const char* const kOnRealVolumes = " on real-valued volumes";

struct HELD_LINE {
  std::string row, truth;
  double tolerance = 0, input = 0, limit = 0;
  bool onReal = false;
};

std::vector<HELD_LINE> readmeHeldTable(std::istream& readme) {
  std::vector<HELD_LINE> out;
  bool inTable = false;
  for (std::string l; std::getline(readme, l);) {
    if (!inTable && l.rfind(kHeldHeading, 0) == 0) inTable = true;
    if (!inTable) continue;
    if (l.rfind("| `", 0) != 0) {
      if (!out.empty() && l.rfind("|", 0) != 0) break;
      continue;
    }
    const size_t end = l.find('`', 3);
    if (end == std::string::npos) continue;
    const bool onReal = l.compare(end + 1, std::strlen(kOnRealVolumes) + 2, std::string(kOnRealVolumes) + " |") == 0;
    const size_t after = end + 1 + (onReal ? std::strlen(kOnRealVolumes) : 0);
    if (l.compare(after, 2, " |") != 0) continue;
    // The cells after the row's; "\|" is a bar within a cell (the truths' "max |difference|").
    std::vector<std::string> cells(1);
    const std::string rest = l.substr(after + 2);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '|') cells.back() += rest[++i];
      else if (rest[i] == '|') cells.emplace_back();
      else cells.back() += rest[i];
    }
    for (std::string& c : cells) {
      const size_t from = c.find_first_not_of(' '), to = c.find_last_not_of(' ');
      c = from == std::string::npos ? std::string() : c.substr(from, to - from + 1);
    }
    if (cells.size() < 3) continue;
    out.push_back({l.substr(3, end - 3), cells[0], std::strtod(cells[1].c_str(), nullptr), std::strtod(cells[2].c_str(), nullptr),
                   cells.size() > 3 ? std::strtod(cells[3].c_str(), nullptr) : 0.0, onReal});
  }
  return out;
}

std::vector<HELD_LINE> readmeHeldTable() {
  std::ifstream readme(std::string(TWK_SOURCE_DIR) + "/app/program/tests/sweep/README.md");
  return readmeHeldTable(readme);
}

// A figure as the README's table of held rows gives it: three significant digits, "inf" for none.
std::string figureText(double value) {
  if (std::isinf(value)) return "inf";
  std::ostringstream text;
  text.precision(3);
  text << value;
  return text.str();
}

// A cell of a README table: its bars written "\|".
std::string escapedBars(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

bool sameFigure(double readme, double measured) {
  if (std::isinf(readme) || std::isinf(measured)) return std::isinf(readme) && std::isinf(measured);
  return std::fabs(readme - measured) <= 0.01 * std::max(std::fabs(readme), std::fabs(measured)) + 1e-12;
}

// Where the README's table of held rows disagrees with what the runs held the rows to: each (row,
// truth) a run was held to must be a line of the table (the row's line on real-valued volumes, where
// its entry holds that run to a tolerance of its own), its tolerance the judge's and its input's
// error the one the state gave (to the table's three digits).
std::vector<FINDING> heldTableDisagreements(const std::map<DRIVER::HELD_KEY, DRIVER::HELD_SEEN>& seen, const std::vector<HELD_LINE>& table) {
  std::vector<FINDING> out;
  for (const auto& [key, s] : seen) {
    const auto& [row, truth, onReal] = key;
    const auto line = std::find_if(table.begin(), table.end(),
                                   [&](const HELD_LINE& l) { return l.row == row && l.truth == truth && l.onReal == onReal; });
    const HELD_FIGURE& f = s.figure;
    const std::string figures =
        "within " + figureText(f.tolerance) + ", the input " + figureText(f.input) + " off" + (onReal ? kOnRealVolumes : "");
    if (line == table.end())
      out.push_back({s.id, s.state, 0, "held to " + f.truth + " (" + figures + "), which the README's table of held rows does not list"});
    else if (!(std::fabs(line->tolerance - f.tolerance) <= 1e-9 * f.tolerance) || !sameFigure(line->input, f.input) ||
             !(std::fabs(line->limit - f.limit) <= 1e-9 * f.limit))
      out.push_back({s.id, s.state, 0, "held to " + f.truth + " " + figures + ", where the README's table of held rows gives within " +
                                           figureText(line->tolerance) + ", the input " + figureText(line->input) + " off"});
  }
  return out;
}

// What a replayed worker does where its script says so, for the driver's tests of its watch; each
// planted function keeps its name in the stacks.
//   block                   a thread waits on a condition that never comes, the worker for it
//   spin <cpu>              on that processor alone, a child process spins, the worker waits for it
//   slow <cpu> <s> <idle s> on that processor alone, the worker spins s seconds of processor time,
//                           then idle s seconds of the clock at the lowest priority (runnable, and
//                           given next to nothing beside other work)
[[gnu::noinline]] void plantedBlockedRun() {
  std::mutex mutex;
  std::condition_variable never;
  bool woken = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    never.wait(lock, [&woken] { return woken; });
  });
  waiter.join();
}

[[gnu::noinline]] void plantedSpin() {
  volatile uint64_t turns = 0;
  for (;;) turns = turns + 1;
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

[[gnu::noinline]] void plantedSlowRun(double cpuSeconds, double idleSeconds) {
  const double from = threadSeconds();
  for (volatile uint64_t turns = 0; threadSeconds() - from < cpuSeconds;) turns = turns + 1;
  sched_param lowest{};
  sched_setscheduler(0, SCHED_IDLE, &lowest);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(idleSeconds);
  for (volatile uint64_t turns = 0; std::chrono::steady_clock::now() < until;) turns = turns + 1;
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
}

void pinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

void plantRun(const std::string& plant) {
  std::istringstream words(plant);
  std::string what;
  words >> what;
  if (what == "block") {
    plantedBlockedRun();
  } else if (what == "spin") {
    int cpu = 0;
    words >> cpu;
    pinTo(cpu);
    const pid_t child = ::fork();
    if (child == 0) plantedSpin();
    std::fprintf(stderr, "the spinning child: %d\n", int(child));
    std::fflush(stderr);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
  } else if (what == "slow") {
    int cpu = 0;
    double cpuSeconds = 0, idleSeconds = 0;
    words >> cpu >> cpuSeconds >> idleSeconds;
    pinTo(cpu);
    plantedSlowRun(cpuSeconds, idleSeconds);
  }
}

void runSweep() {
  DRIVER d;
  d.pairs = sweepPairs();
  ASSERT_FALSE(d.pairs.empty());
  const char* shard = std::getenv("TWK_SWEEP_SHARD");
  std::string name = std::string("sweep-") + (shard ? std::string(shard) : "all");
  for (char& c : name)
    if (c == '/') c = '-';
  const fs::path reportFolder = fs::path(std::getenv("TWK_TEST_TMP") ? std::getenv("TWK_TEST_TMP") : "/tmp") / "command_sweep";
  fs::create_directories(reportFolder);
  const std::string logPath = (reportFolder / (name + ".log")).string();
  fs::remove(logPath);
  RESUME next;
  int restarts = 0;
  while (next.from < d.pairs.size() && restarts < 200) {
    next = driveWorker(d, next, logPath);
    ++restarts;
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;

  std::ostringstream report;
  std::set<int> rows;
  for (const PAIR& p : d.pairs) rows.insert(p.id);
  report << "Command sweep, shard " << (shard ? shard : "all") << ": " << rows.size() << " rows, " << d.pairs.size()
         << " row and fixture pairs (" << d.skipped << " not enabled there), " << d.runs << " runs (";
  for (const auto& [kind, count] : d.runsOfKind)
    report << (kind ? ", " : "") << count << " " << kindName(RUN_KIND(kind)) << " " << int(d.secondsOfKind[kind]) << " s";
  report << "), the longest " << d.maxWall << " s, " << int(cpu) << " s of processor time in the workers\n";
  report << "Edge states not run: " << d.edgesUnchanged
         << " (the edge found nothing to change in the state it was made from, or the row closes every document before"
            " its work: the row's run there is its run on that state)\n";
  report << "Beside the runs, the " << d.workers << " workers' processor time:";
  for (int part = 0; part < int(PART::Count); ++part)
    report << (part ? "," : "") << " " << partName(PART(part)) << " " << int(d.partSeconds[part]) << " s";
  report << "\n";

  // How far the rows got.
  // Reached: the row's body ran to its result on a state, and no failure or refusal ended that run
  // (SweepReach.h); the state named is where it did. A run that changed something and then failed,
  // "Nothing changed", a window closed unapplied or a report of its title alone is no result.
  // The README's table of the rows no state gets past agrees with the report row by row, on a run
  // of every fixture: a shard's, or chosen rows' alone, judged as their shard judges them (a run of
  // chosen fixtures sees less; so does a run of the answered runs alone, which the table of held
  // rows is measured with).
  const bool answeredOnly = std::getenv("TWK_SWEEP_ANSWERED") != nullptr;
  const bool wholeShard = !std::getenv("TWK_SWEEP_FIXTURES") && !answeredOnly;
  const std::map<std::string, std::string> listed = notReachedQuotes(readmeTable(kNotReachedHeading));
  // So does its table of the rows reached only by an output no truth holds, whose reasons the
  // report gives beside those rows.
  const std::map<std::string, std::string> noTruth = readmeTable(kNoTruthHeading);
  // Each table always lists some rows: none read means the README or its table was not found, which
  // would let every shard without such a row pass unchecked.
  if (wholeShard && (listed.empty() || noTruth.empty()))
    ADD_FAILURE() << "The sweep README's table of rows " << (listed.empty() ? "no state gets past" : "no truth holds")
                  << " was not read (" << TWK_SOURCE_DIR << "/app/program/tests/sweep/README.md)";
  if (wholeShard)
    for (FINDING& f : readmeDisagreements(d.reach, listed, noTruth)) d.failures.push_back(std::move(f));
  // So does its table of the rows held to truths: each truth a run was held to, its tolerance and
  // the input's own error on the state (a run of chosen fixtures is held as any run).
  const std::vector<HELD_LINE> heldTable = readmeHeldTable();
  if (heldTable.empty() && !d.heldFigures.empty())
    ADD_FAILURE() << "The sweep README's table of held rows was not read (" << TWK_SOURCE_DIR << "/app/program/tests/sweep/README.md)";
  for (FINDING& f : heldTableDisagreements(d.heldFigures, heldTable)) d.failures.push_back(std::move(f));
  std::vector<std::string> past, variant, notPast, disabled;
  for (const auto& [id, r] : d.reach) {
    if (!r.reached)
      notPast.push_back(menuPath(id) + " [" + r.state + "] " + r.step + (r.reason.empty() ? "" : ": " + r.reason));
    else if (r.state.find(" + ") != std::string::npos) variant.push_back(menuPath(id) + " [" + r.state + "] " + r.step);
    else past.push_back(menuPath(id) + " [" + r.state + "] " + r.step);
    if (!r.notEnabled.empty()) {
      std::string on;
      for (const std::string& s : r.notEnabled) on += (on.empty() ? "" : ", ") + s;
      disabled.push_back(menuPath(id) + ": " + on);
    }
  }
  report << "Reach: the body of " << past.size() + variant.size() << " of " << d.reach.size()
         << " rows ran to its result on a state, " << variant.size() << " of them on a variant of a state; "
         << notPast.size() << " did not\n";
  // Of the rows reached, those whose output or value told was held to a truth of its state and found
  // right, and those reached only by an output no truth holds.
  std::vector<std::string> held, unheld;
  for (const auto& [id, r] : d.reach)
    if (r.reached && !r.truths.empty()) held.push_back(menuPath(id) + " [" + r.state + "] " + r.truths);
    else if (r.reached) {
      const auto why = noTruth.find(menuPath(id));
      unheld.push_back(menuPath(id) + " [" + r.state + "] " + r.step + (why == noTruth.end() ? "" : ": " + why->second));
    }
  report << "Truth: " << held.size() << " of the " << held.size() + unheld.size() << " rows reached were held to a truth of their state; "
         << unheld.size() << " were reached only by an output no truth holds\n";
  report << "  Whose body ran on no state (where they got deepest, the step, why no result):\n";
  for (const std::string& r : notPast) report << "    " << r << "\n";
  report << "  Whose body ran on a variant (the state where it did, its step there):\n";
  for (const std::string& r : variant) report << "    " << r << "\n";
  report << "  Whose body ran on a fixture (the state where it did, its step there):\n";
  for (const std::string& r : past) report << "    " << r << "\n";
  report << "  Held to a truth (the state, the truths its output or value told was found right by):\n";
  for (const std::string& r : held) report << "    " << r << "\n";
  report << "  Reached only by an output no truth holds (the state, its step there, and the README's why no truth holds it):\n";
  for (const std::string& r : unheld) report << "    " << r << "\n";
  report << "  Not enabled on a state (not run there):\n";
  for (const std::string& r : disabled) report << "    " << r << "\n";
  report << "Held to the truths of known objects and motion (the states' documents made from them): " << d.held.size()
         << " rows\n";
  for (const auto& [id, lines] : d.held) {
    report << "  " << menuPath(id) << "\n";
    for (const std::string& l : lines) report << "    " << l << "\n";
  }
  report << "The truths held, each with its tolerance and the input's own error on the state where the row was first held to it"
            " (the README's table of held rows; what the row made there, and the state):\n";
  for (const auto& [key, seen] : d.heldFigures)
    report << "| `" << std::get<0>(key) << "`" << (std::get<2>(key) ? kOnRealVolumes : "") << " | " << escapedBars(std::get<1>(key))
           << " | " << figureText(seen.figure.tolerance) << " | " << figureText(seen.figure.input) << " | "
           << (seen.figure.limit > 0 ? figureText(seen.figure.limit) : std::string()) << " |    made " << figureText(seen.figure.made) << " ["
           << seen.state << "]\n";
  report << "The state of NaN and infinite real voxels: given to " << d.undefinedGiven.size()
         << " rows (their run on real-valued volumes read voxels of the image layers), not to " << d.undefinedNot.size() << ":\n";
  for (const int id : d.undefinedNot) report << "    " << menuPath(id) << "\n";
  report << "Its void twin (the same voxels holding the void value 1e60): given to " << d.twinRows.size() << " rows, "
         << d.twinRuns << " runs, " << int(d.twinRunSeconds) << " s of processor time; their outputs taken and compared in "
         << int(d.twinCheckSeconds) << " s (" << d.twinLayers << " layers made or changed, " << d.twinTexts << " texts told or written, "
         << d.twinFiles << " other files)\n";
  {
    size_t typedThere = 0;
    for (const auto& [id, twins] : d.smallTwins)
      typedThere += std::any_of(twins.begin(), twins.end(), [](const auto& t) { return t.second.empty(); });
    report << "The typed values on the small twin of their state (the same documents, layers, ROIs and time points, the head on "
              "fewer voxels): "
           << typedThere << " of the " << d.smallTwins.size() << " rows whose state has one; " << d.smallTwinTyped << " typed runs there, "
           << int(d.smallTwinTypedSeconds) << " s of processor time, beside " << d.smallTwinAnswered
           << " runs with the state's answers there, " << int(d.smallTwinAnsweredSeconds)
           << " s (the rows, the twin, and how the row went another way there, typed on the state itself):\n";
    for (const auto& [id, twins] : d.smallTwins)
      for (const auto& [twin, otherWay] : twins)
        report << "    " << menuPath(id) << " [" << twin << "]" << (otherWay.empty() ? std::string(": typed there") : ": " + otherWay) << "\n";
  }
  report << "The rows excused from it (kTwinExcuses, each with its reason), and their faults:\n";
  for (const std::string& e : TwinExcusesTable()) report << "    " << e << "\n";
  for (const auto& [row, fault] : d.twinExcused) report << "    " << menuPath(row) << ": " << fault << "\n";
  report << "The layers on undefined voxels against the real-valued run's (voxels that differ, the farthest from an undefined "
            "voxel, the grid's farthest); a row with a reach is held to it:\n";
  for (const DRIVER::SPREAD_SEEN& s : d.spreads)
    report << "    " << menuPath(s.row) << (s.reach >= 0 ? " (reach " + std::to_string(s.reach) + ")" : std::string()) << ": "
           << s.where << ": " << (s.voxels ? std::to_string(s.voxels) + " voxels, up to " + std::to_string(s.farthest)
                                                : std::string("none"))
           << " of " << s.most << "\n";

  report << failuresText(d.failures);
  report << "Damaged files and the refusals they reached (" << (d.damagedReached.empty() ? "none given" : "the reader's own where it was made for one") << "):\n";
  for (const auto& [file, refusals] : d.damagedReached) {
    const char* own = OwnRefusalOf(file);
    report << "  " << file << (own ? std::string(" (made for \"") + own + "\")" : std::string()) << "\n";
    for (const std::string& r : refusals) report << "    " << r << "\n";
  }
  std::vector<std::pair<double, int>> slowest;
  for (const auto& [id, seconds] : d.rowSeconds) slowest.push_back({seconds, id});
  std::sort(slowest.rbegin(), slowest.rend());
  report << "The slowest rows (all their runs):\n";
  for (size_t i = 0; i < slowest.size() && i < 8; ++i)
    report << "  " << slowest[i].first << " s  " << menuPath(slowest[i].second) << "\n";
  // Each row's processor time, the costliest first: the shards' costs (shard_costs.txt) are these.
  {
    std::vector<std::pair<double, int>> costs;
    for (const auto& [id, seconds] : d.rowProcessorSeconds) costs.push_back({seconds, id});
    std::sort(costs.rbegin(), costs.rend());
    std::ofstream out(reportFolder / (name + ".costs"));
    for (const auto& [seconds, id] : costs) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", seconds);
      out << text << "\t" << id << "\t" << menuPath(id) << "\n";
    }
  }
  // Each note once, with the number of runs that met it.
  std::vector<std::pair<std::string, int>> notes;
  for (const std::string& n : d.notes) {
    auto it = std::find_if(notes.begin(), notes.end(), [&n](const auto& seen) { return seen.first == n; });
    if (it == notes.end()) notes.push_back({n, 1});
    else ++it->second;
  }
  report << "Notes (additions before a cancelled question, windows, long runs): " << notes.size() << "\n";
  for (const auto& [n, count] : notes) report << "  " << n << (count > 1 ? " (" + std::to_string(count) + " runs)" : "") << "\n";
  std::ofstream(reportFolder / (name + ".txt")) << report.str();
  std::printf("%s", report.str().c_str());
  // Every row's end came through (its row judge finished, its faults reported).
  EXPECT_EQ(d.rowEnds.size(), rows.size()) << "rows whose end the workers reported";
  EXPECT_TRUE(d.failures.empty()) << d.failures.size() << " failures; the report is above and in "
                                  << (reportFolder / (name + ".txt")).string();
}

}  // namespace

TEST(CommandSweep, Run) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  runSweep();
}

// The driver as it reads a worker's report: the runs judged, each kind of line read as its own
// (the row's end apart from the answers of questions, the workers' times apart from the truths): here a run that took away the ROI the row splits
// and ended without a result, where another run of the row made one. The worker is a script of
// report lines.
TEST(CommandSweepDriver, ARowsEndGivesTheFaultsOfItsRuns) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  const int row = 35068;  // ROI > Morphology > Unclump perceived Connected Components to Layers
  const fs::path folder = twk::testing::testFolder("sweep_driver");
  const auto run = [](int kind, const std::string& state) {
    return "R\t0\t0\t" + std::to_string(kind) + "\t" + state + "\t0\t0\t0\t10\t10\t0\t0\t\t\t0\t0\t\t0\t0\t0\t0\n";
  };
  std::ofstream(folder / "report.txt")
      << "B\t0\t0\t0\t0\tone\n"
      << "C\t" << int(CHANGE::Kind::AddedLayer) << "\tseries.twk: series.twk > region 0\tROI\t\t\n"
      << "E\t0\tShow the regions' sizes?\n"  // a question answered Yes, read apart from the row's end
      << "T\tnodule volume mm3\t268\n"  // a truth of the state, read apart from the workers' times
      << "c\tRing Mean\\n1 12.5\n"  // a text copied, its lines kept
      << "h\thead displacement\n"     // a truth the worker held the run's output to
      << run(int(RUN_KIND::Full), "one") << "A\t0\t1\tone\t\tmade its result\thead displacement\n"
      << "B\t0\t0\t0\t1\tone / empty ROIs\n"
      // The ROI taken away is the one the row was given (its operand in the active set).
      << "C\t" << int(CHANGE::Kind::RemovedLayer) << "\tseries.twk: series.twk > ROI_1\tROI\t\t\t0\t"
      << (CHANGE::kInDocument | CHANGE::kInSet | CHANGE::kRoi) << "\n"
      << run(int(RUN_KIND::Edge), "one / empty ROIs") << "Y\t1500\t0\t0\t0\t0\nZ\t1\nD\n";
  DRIVER d;
  d.pairs = {{row, FIXTURE::One}};
  setenv("TWK_SWEEP_REPLAY", (folder / "report.txt").c_str(), 1);
  const RESUME next = driveWorker(d, RESUME{}, (folder / "worker.log").string());
  unsetenv("TWK_SWEEP_REPLAY");
  EXPECT_EQ(next.from, d.pairs.size());
  EXPECT_EQ(d.runs, 2);
  std::string faults;
  for (const FINDING& f : d.failures) faults += std::to_string(f.id) + " [" + f.state + "] " + f.what + "\n";
  ASSERT_EQ(d.failures.size(), 1u) << faults;
  EXPECT_EQ(d.failures[0].id, row);
  // The run's own judge sees a given ROI taken away with nothing made in its place; the row's end
  // came through, its row judge finished.
  EXPECT_NE(d.failures[0].what.find("removed layer: series.twk: series.twk > ROI_1"), std::string::npos) << faults;
  EXPECT_EQ(d.rowEnds, std::set<size_t>{1});
  // The reach names the truths the row's output was held to where it got past its checks.
  EXPECT_TRUE(d.reach[row].reached);
  EXPECT_EQ(d.reach[row].truths, "head displacement");
  EXPECT_EQ(d.partSeconds[0], 1.5) << "the worker's start-up time";
  // The row's cost for the shards: its two runs and the worker's time for it.
  EXPECT_DOUBLE_EQ(d.rowProcessorSeconds[row], 1.52);
}

// The shards take the rows by their processor time: each row in one shard alone, each shard's rows in
// table order, a row of no measured cost at the median's; and with the rows' costs as last measured,
// no shard costs more than 1.3 times their mean.
TEST(CommandSweepDriver, TheShardsAreDealtByTheRowsCosts) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  std::istringstream table("# seconds, row, menu path\n100.5\t7\tA > a\n50\t3\tA > b\n40\t5\n30\t9\n");
  const std::map<int, double> costs = readRowCosts(table);
  EXPECT_EQ(costs, (std::map<int, double>{{7, 100.5}, {3, 50}, {5, 40}, {9, 30}}));
  // Row 11 is new: it costs the median, 50.
  const std::vector<std::vector<int>> dealt = shardRows({3, 5, 7, 9, 11}, costs, 2);
  EXPECT_EQ(dealt, (std::vector<std::vector<int>>{{7, 9}, {3, 5, 11}}));

  std::vector<int> ids;
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (row->family != TW_UPDATE_HANDLER && TW_RowAvailable(row) && !leftOut(row->id)) ids.push_back(row->id);
  ids.push_back(kExitCommand);
  const std::map<int, double> measured = rowCosts();
  ASSERT_FALSE(measured.empty()) << "shard_costs.txt was not read";
  const int shards = 12;
  const std::vector<std::vector<int>> byShard = shardRows(ids, measured, shards);
  const std::vector<double> cost = dealtCosts(ids, measured);
  std::map<int, int> seen;
  std::vector<double> load;
  for (const std::vector<int>& rows : byShard) {
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [&ids](int a, int b) {
      return std::find(ids.begin(), ids.end(), a) < std::find(ids.begin(), ids.end(), b);
    }));
    double sum = 0;
    for (int id : rows) {
      ++seen[id];
      sum += cost[size_t(std::find(ids.begin(), ids.end(), id) - ids.begin())];
    }
    load.push_back(sum);
    std::printf("shard %zu: %zu rows, %.0f s\n", load.size() - 1, rows.size(), sum);
  }
  EXPECT_EQ(seen.size(), ids.size());
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << menuPath(id);
  const double mean = std::accumulate(load.begin(), load.end(), 0.0) / shards;
  for (size_t i = 0; i < load.size(); ++i) EXPECT_LE(load[i], 1.3 * mean) << "shard " << i << " of the costs' mean " << mean;
}

// The edge states not run: each row listed as closing every document before its work is a row of
// the program's table (a name that matches none would have its edge states run, or another row's
// left out), and the worker's line for an edge state not run is counted for the report.
TEST(CommandSweepDriver, TheEdgeStatesNotRunAreCountedAndTheirRowsListedAreRows) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  std::set<std::string> paths;
  for (const TW_COMMAND_ROW* row : TW_CommandRows()) paths.insert(TW_RowMenuPath(row));
  for (const std::string& listed : ClosesEveryDocumentFirstTable()) EXPECT_EQ(paths.count(listed), 1u) << listed;
  const int row = 35258;  // Volume > Smooth over (optional) ROI
  const fs::path folder = twk::testing::testFolder("sweep_driver_edges");
  std::ofstream(folder / "report.txt") << "u\t0\tone / 2 time points\nu\t0\tone / empty ROIs\nY\t0\t0\t0\t0\t0\nZ\t1\nD\n";
  DRIVER d;
  d.pairs = {{row, FIXTURE::One}};
  setenv("TWK_SWEEP_REPLAY", (folder / "report.txt").c_str(), 1);
  driveWorker(d, RESUME{}, (folder / "worker.log").string());
  unsetenv("TWK_SWEEP_REPLAY");
  EXPECT_EQ(d.edgesUnchanged, 2);
  EXPECT_TRUE(d.failures.empty());
}

// The README's two tables as the full shards read them, and their comparison with a shard's reach
// row by row: each way a row and the tables can disagree fails, naming the row and the way, and
// the ways they agree pass.
TEST(CommandSweepDriver, TheReadmesTablesAgreeWithTheReachRowByRow) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  const auto idOf = [](const std::string& path) {
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (TW_RowMenuPath(row) == path) return row->id;
    ADD_FAILURE() << "no row " << path;
    return 0;
  };
  // Each table read alone, from its head line to the first line after its rows that is no table's,
  // the other table's rows not taken with it.
  std::istringstream text(
      "Prose before. The rows no state gets past, by why:\n\n"
      "| Row | Why no state gets past it (its refusal first) |\n|---|---|\n"
      "| `View > Tile` | \"Nothing to tile\": no state has two views |\n"
      "| `View > Zoom In` | A window no prompt stands for |\n"
      "\nThe rows no truth holds:\n\n"
      "| Row | What it makes there, and why no truth holds it |\n|---|---|\n"
      "| `Volume > Smooth over (optional) ROI` | A smoothed layer: no state knows its image before a blur |\n"
      "| `Edit > Lock` | The view locked: its output is the screen |\n"
      "\nProse after.\n| `View > Zoom Out` | not a row of either table |\n");
  const std::map<std::string, std::string> first = readmeTable(text, kNotReachedHeading);
  text.clear();
  text.seekg(0);
  const std::map<std::string, std::string> second = readmeTable(text, kNoTruthHeading);
  EXPECT_EQ(notReachedQuotes(first), (std::map<std::string, std::string>{{"View > Tile", "Nothing to tile"}, {"View > Zoom In", ""}}));
  EXPECT_EQ(second, (std::map<std::string, std::string>{
                        {"Volume > Smooth over (optional) ROI", "A smoothed layer: no state knows its image before a blur"},
                        {"Edit > Lock", "The view locked: its output is the screen"}}));

  // One row at a time against those tables: how far it got, and the failures expected (none, one
  // or both ways it can disagree).
  const auto reached = [](const std::string& truths) {
    REACH r;
    r.reached = true;
    r.state = "one";
    r.step = "made its result (layer)";
    r.truths = truths;
    return r;
  };
  REACH refused;
  refused.state = "one";
  refused.step = "refused at once";
  refused.reason = "View > Tile : Nothing to tile";
  REACH refusedOtherwise = refused;
  refusedOtherwise.reason = "View > Tile : Select a view";
  const char* const unlisted = "reached only by an output no truth holds (made its result (layer)), and the README's table of rows no truth holds does not list it";
  const struct {
    const char* row;
    REACH reach;
    std::vector<std::string> failures;
  } cases[] = {
      {"Volume > Smooth over (optional) ROI", reached(""), {}},
      {"Volume > Smooth over (optional) ROI", reached("smoothed ball 1-Dice"), {"held to a truth (smoothed ball 1-Dice), where the README's table of rows no truth holds lists it"}},
      {"Volume > Non-Local Means Denoising (NLM)", reached(""), {unlisted}},
      {"Volume > Non-Local Means Denoising (NLM)", reached("ball 1-Dice"), {}},
      {"View > Tile", refused, {}},
      {"View > Tile", refusedOtherwise, {"the README's table gives its refusal as \"Nothing to tile\", the report \"View > Tile : Select a view\""}},
      {"View > Tile", reached("view 1-Dice"), {"reached, where the README's table of rows no state gets past lists it"}},
      {"View > Tile", reached(""), {"reached, where the README's table of rows no state gets past lists it", unlisted}},
      {"Edit > Lock", refused, {"no state got past its checks, and the README's table of such rows does not list it",
                                "no state got past its checks, where the README's table of rows no truth holds lists it"}},
      {"Edit > Pin", refused, {"no state got past its checks, and the README's table of such rows does not list it"}},
  };
  const std::map<std::string, std::string> quotes = notReachedQuotes(first);
  for (const auto& c : cases) {
    const int id = idOf(c.row);
    const std::vector<FINDING> found = readmeDisagreements({{id, c.reach}}, quotes, second);
    std::string seen;
    for (const FINDING& f : found) seen += "\n  " + f.what;
    ASSERT_EQ(found.size(), c.failures.size()) << c.row << " [" << c.reach.step << "]:" << seen;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].id, id);
      EXPECT_NE(found[i].what.find(c.failures[i]), std::string::npos) << c.row << ": " << found[i].what;
    }
  }
}

// The README's own tables: both read, every row they list a row of the program (a name that matches
// none would never be compared), and no row in both.
TEST(CommandSweepDriver, TheReadmesTablesListRowsOfTheProgramOnce) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  std::set<std::string> paths{"File > Exit"};
  for (const TW_COMMAND_ROW* row : TW_CommandRows()) paths.insert(TW_RowMenuPath(row));
  const std::map<std::string, std::string> first = readmeTable(kNotReachedHeading), second = readmeTable(kNoTruthHeading);
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  for (const auto* table : {&first, &second})
    for (const auto& [row, why] : *table) {
      EXPECT_EQ(paths.count(row), 1u) << "not a row of the program: " << row;
      EXPECT_FALSE(why.empty()) << row << " has no why";
    }
  for (const auto& [row, why] : second) EXPECT_EQ(first.count(row), 0u) << "in both tables: " << row;
}

// The README's table of held rows as a shard reads it (the bars within a truth escaped, the limit's
// cell empty where the method reaches half way, a row's second line for its run on real-valued
// volumes), and its comparison with what the runs were held to: each way a figure and the table can
// disagree fails, naming the row, and the ways they agree (the input's error to the table's three
// digits, none on either side) pass.
TEST(CommandSweepDriver, TheReadmesHeldTableAgreesWithWhatTheRunsHeld) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  std::istringstream text(
      "Prose.\n\n| Row | Truth | Within | The input lay | Its method's limit |\n|---|---|---|---|---|\n"
      "| `Register > Cross Correlation  with AutoFocus` | head moved rigidly mm | 0.3 | 3.02 | |\n"
      "| `Volume > Voxel Value Conversion > Invert` | active layer inverted max \\|difference\\| | 0.001 | 246 | |\n"
      "| `File > Save As Tarnwick Document` | series saved max \\|difference\\| | 0 | inf | |\n"
      "| `Workflows > Renal Multilice > Register 4D with MI` | head series moving mm | 2 | 3.01 | 1.8 |\n"
      "| `Workflows > PALVEN2D > Register Perfusion` | small head series moving in the plane mm | 1.6 | 2.41 | 1.48 |\n"
      "| `Workflows > PALVEN2D > Register Perfusion` on real-valued volumes | small head series moving in the plane mm | 2.1 | 2.41 | 1.96 |\n"
      "\nProse after.\n| `View > Zoom Out` | zoom facts wrong | 0 | 1 | |\n");
  const std::vector<HELD_LINE> table = readmeHeldTable(text);
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[1].truth, "active layer inverted max |difference|");
  EXPECT_EQ(table[5].row, "Workflows > PALVEN2D > Register Perfusion");
  EXPECT_EQ(table[5].truth, "small head series moving in the plane mm");
  EXPECT_TRUE(table[5].onReal);
  EXPECT_FALSE(table[4].onReal);
  EXPECT_EQ(table[5].limit, 1.96);
  EXPECT_EQ(table[1].input, 246);
  EXPECT_TRUE(std::isinf(table[2].input));
  EXPECT_EQ(table[3].limit, 1.8);
  EXPECT_EQ(table[0].limit, 0);
  const auto seen = [](const char* row, const char* truth, double tolerance, double input, double limit = 0, bool onReal = false) {
    std::map<DRIVER::HELD_KEY, DRIVER::HELD_SEEN> out;
    out[{row, truth, onReal}] = {HELD_FIGURE{row, truth, tolerance, input, 0, limit, onReal}, "one", 35321};
    return out;
  };
  const char* cc = "Register > Cross Correlation  with AutoFocus";
  const char* perfusion = "Workflows > PALVEN2D > Register Perfusion";
  const char* movingInPlane = "small head series moving in the plane mm";
  const struct {
    const char* name;
    std::map<DRIVER::HELD_KEY, DRIVER::HELD_SEEN> figures;
    const char* failure;  // "" none
  } cases[] = {
      {"as the table gives it", seen(cc, "head moved rigidly mm", 0.3, 3.0184), ""},
      {"its input to the table's three digits", seen(cc, "head moved rigidly mm", 0.3, 3.025), ""},
      {"its input otherwise", seen(cc, "head moved rigidly mm", 0.3, 3.2), "where the README's table of held rows gives within 0.3, the input 3.02 off"},
      {"another tolerance", seen(cc, "head moved rigidly mm", 1, 3.02), "where the README's table of held rows gives within 0.3"},
      {"a truth the table does not list", seen(cc, "head moved in the plane mm", 0.3, 3.02), "which the README's table of held rows does not list"},
      {"nothing of the input", seen("File > Save As Tarnwick Document", "series saved max |difference|", 0, std::numeric_limits<double>::infinity()), ""},
      {"an input where the table gives none", seen("File > Save As Tarnwick Document", "series saved max |difference|", 0, 5), "the input 5 off"},
      {"the method's limit", seen("Workflows > Renal Multilice > Register 4D with MI", "head series moving mm", 2, 3.01, 1.8), ""},
      {"another limit", seen("Workflows > Renal Multilice > Register 4D with MI", "head series moving mm", 2, 3.01, 1.5), "gives within 2"},
      // A row whose run on real-valued volumes has a tolerance of its own: each run to its own line.
      {"the 16-bit run", seen(perfusion, movingInPlane, 1.6, 2.41, 1.48), ""},
      {"the real-valued run", seen(perfusion, movingInPlane, 2.1, 2.41, 1.96, true), ""},
      {"the real-valued run held to the 16-bit run's tolerance", seen(perfusion, movingInPlane, 1.6, 2.41, 1.48, true), "gives within 2.1"},
      {"the 16-bit run held to the real-valued run's tolerance", seen(perfusion, movingInPlane, 2.1, 2.41, 1.96), "gives within 1.6"},
      {"a real-valued run the table gives no line of its own", seen(cc, "head moved rigidly mm", 0.5, 3.02, 0, true),
       "which the README's table of held rows does not list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FINDING> found = heldTableDisagreements(c.figures, table);
    if (!*c.failure) {
      EXPECT_TRUE(found.empty()) << (found.empty() ? "" : found[0].what);
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, 35321);
    EXPECT_NE(found[0].what.find(c.failure), std::string::npos) << found[0].what;
  }
}

// The README's table of held rows lists each truth of the judge's entries once, with the entry's
// tolerance and limit, and nothing else; each tolerance lies below half of the input's error the
// table gives (a result half-way between the input and the truth fails), or, where the entry names
// its method's limit, between that limit and the input's error. An entry that holds its row's run on
// real-valued volumes to a tolerance of its own has a second line for that run, held by the same rule.
TEST(CommandSweepDriver, TheReadmesHeldTableListsEveryEntryOnce) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  const std::vector<HELD_LINE> table = readmeHeldTable();
  ASSERT_FALSE(table.empty());
  const std::vector<HELD_ENTRY> entries = HeldEntries();
  for (const HELD_ENTRY& e : entries) {
    for (const bool onReal : {false, true}) {
      SCOPED_TRACE(e.row + ": " + e.truth + (onReal ? kOnRealVolumes : ""));
      const auto isLine = [&](const HELD_LINE& l) { return l.row == e.row && l.truth == e.truth && l.onReal == onReal; };
      const auto listed = std::count_if(table.begin(), table.end(), isLine);
      const bool ownOnReal = e.onRealTolerance > 0;
      if (onReal && !ownOnReal) {
        EXPECT_EQ(listed, 0);
        continue;
      }
      ASSERT_EQ(listed, 1);
      const HELD_LINE& l = *std::find_if(table.begin(), table.end(), isLine);
      const double tolerance = onReal ? e.onRealTolerance : e.tolerance, limit = onReal ? e.onRealLimit : e.limit;
      EXPECT_EQ(l.tolerance, tolerance);
      EXPECT_EQ(l.limit, limit);
      if (limit > 0) {
        EXPECT_GE(tolerance, limit);
        EXPECT_LT(tolerance, l.input);
      } else {
        EXPECT_LT(tolerance, l.input / 2);
      }
    }
  }
  for (const HELD_LINE& l : table)
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const HELD_ENTRY& e) { return e.row == l.row && e.truth == l.truth && (!l.onReal || e.onRealTolerance > 0); }))
        << "not an entry of the judge's: " << l.row << ": " << l.truth << (l.onReal ? kOnRealVolumes : "");
}

// The void twin's lines as the driver reads them: a locality fault after the run on NaN and
// infinite voxels and a twin fault after its void twin are failures of the row on their states; the
// spread of a layer and what the twin compared, with the processor time, go to the report; the void
// run counts among the twin's runs.
TEST(CommandSweepDriver, TheVoidTwinsFaultsSpreadsAndCountsAreRead) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  const int row = 35258;  // Volume > Smooth over (optional) ROI
  const fs::path folder = twk::testing::testFolder("sweep_driver_twin");
  const auto run = [](const std::string& state, int cpuMs) {
    return "R\t0\t0\t" + std::to_string(int(RUN_KIND::Edge)) + "\t" + state + "\t0\t0\t0\t10\t" + std::to_string(cpuMs) +
           "\t0\t0\t\t\t0\t0\t\t0\t0\t0\t0\n";
  };
  const std::string undefined = std::string("one / ") + EdgeName(EDGE::Undefined), twin = std::string("one / ") + EdgeName(EDGE::Void);
  std::ofstream(folder / "report.txt")
      << "B\t0\t0\t0\t0\t" << undefined << "\n" << run(undefined, 300)
      << "F\t0\t0\tlocality\tseries.twk: series.twk > smoothed: voxel (0, 0, 0, 0), 8 voxels from an undefined one\n"
      << "v\t0\tspread\t1\tseries.twk: series.twk > smoothed\t40\t8\t8\n"
      << "B\t0\t0\t0\t1\t" << twin << "\n" << run(twin, 700)
      << "F\t0\t0\tvoid twin\tseries.twk: series.twk > smoothed: voxel (4, 10, 4, 0) is undefined on one run and 2e+59 on the other\n"
      << "v\t0\texcused\tseries.twk: series.twk > labels: voxel (1, 0, 0, 0) is 0 on one and 3 on the other\n"
      << "v\t0\tchecked\t2\t3\t1\t250\n"
      << "Z\t1\nD\n";
  DRIVER d;
  d.pairs = {{row, FIXTURE::One}};
  setenv("TWK_SWEEP_REPLAY", (folder / "report.txt").c_str(), 1);
  const RESUME next = driveWorker(d, RESUME{}, (folder / "worker.log").string());
  unsetenv("TWK_SWEEP_REPLAY");
  EXPECT_EQ(next.from, d.pairs.size());
  std::string faults;
  for (const FINDING& f : d.failures) faults += std::to_string(f.id) + " [" + f.state + "] " + f.what + "\n";
  ASSERT_EQ(d.failures.size(), 2u) << faults;
  EXPECT_EQ(d.failures[0].id, row);
  EXPECT_EQ(d.failures[0].state, undefined);
  EXPECT_EQ(d.failures[0].what.rfind("locality: series.twk: series.twk > smoothed: voxel (0, 0, 0, 0)", 0), 0u) << faults;
  EXPECT_EQ(d.failures[1].state, twin);
  EXPECT_EQ(d.failures[1].what.rfind("void twin: series.twk: series.twk > smoothed: voxel (4, 10, 4, 0) is undefined", 0), 0u) << faults;
  EXPECT_EQ(d.twinRows, std::set<int>{row});
  EXPECT_EQ(d.twinRuns, 1);
  EXPECT_DOUBLE_EQ(d.twinRunSeconds, 0.7);
  EXPECT_EQ(d.twinLayers, 2);
  EXPECT_EQ(d.twinTexts, 3);
  EXPECT_EQ(d.twinFiles, 1);
  EXPECT_DOUBLE_EQ(d.twinCheckSeconds, 0.25);
  ASSERT_EQ(d.spreads.size(), 1u);
  EXPECT_EQ(d.spreads[0].row, row);
  EXPECT_EQ(d.spreads[0].reach, 1);
  EXPECT_EQ(d.spreads[0].voxels, 40);
  EXPECT_EQ(d.spreads[0].farthest, 8);
  // A fault of a row excused from the twin check is listed, not failed.
  ASSERT_EQ(d.twinExcused.size(), 1u);
  EXPECT_EQ(d.twinExcused[0].first, row);
  EXPECT_EQ(d.twinExcused[0].second.rfind("series.twk: series.twk > labels: voxel (1, 0, 0, 0)", 0), 0u);
}

// The small twin of a state: its head on half the voxels along each axis, never below 8 x 8 x 4 nor
// above its own, the time points kept; a row's typed values go there only where its run with the
// state's answers asks the same questions there and ends at the same step, and the driver reads
// which twin each row's typed runs went to and counts the runs there.
TEST(CommandSweepDriver, TheSmallTwinTakesTheTypedValuesOnlyWhereTheRowGoesTheSameWay) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  const struct {
    DIM3D grid, twin;
  } grids[] = {
      {{28, 28, 14, 1}, {14, 14, 7, 1}}, {{40, 21, 9, 5}, {20, 11, 5, 5}}, {{12, 9, 5, 3}, {8, 8, 4, 3}}, {{6, 6, 2, 1}, {6, 6, 2, 1}}};
  for (const auto& g : grids) {
    const DIM3D t = SmallTwinGrid(g.grid);
    EXPECT_EQ(std::vector<int>({t.w, t.h, t.d, t.t}), std::vector<int>({g.twin.w, g.twin.h, g.twin.d, g.twin.t}));
  }
  {
    const SmallTwinHead twin;
    EXPECT_TRUE(SmallTwinHead::On());
    const HeadGridOf state({20, 20, 10, 1});
    EXPECT_EQ(headGrid().w, 10);
    EXPECT_EQ(headGrid().d, 5);
  }
  EXPECT_FALSE(SmallTwinHead::On());

  QUESTION prompt;
  prompt.kind = QUESTION::Kind::Prompt;
  prompt.text = "3D Registration with AutoFocus";
  OUTCOME onState;
  onState.ran = true;
  onState.questions = {prompt};
  EXPECT_EQ(AnotherWay(onState, onState), "");
  OUTCOME notRun = onState;
  notRun.ran = false;
  OUTCOME fewer = onState;
  fewer.questions.clear();
  OUTCOME otherKind = onState;
  otherKind.questions[0].kind = QUESTION::Kind::Message;
  OUTCOME refused = onState;
  refused.facts.messages = {{"VA_RegisterAF3Dto3D : Source volume is constant", MB_OK | MB_ICONERROR}};
  for (const OUTCOME* twin : {&notRun, &fewer, &otherKind, &refused}) EXPECT_NE(AnotherWay(onState, *twin), "");
  EXPECT_EQ(AnotherWay(onState, otherKind), "asked other questions there than on the state");
  EXPECT_NE(AnotherWay(onState, refused).find("on the state"), std::string::npos);

  const fs::path folder = twk::testing::testFolder("sweep_driver_small_twin");
  const auto run = [](int kind, const std::string& state, int cpuMs) {
    return "R\t0\t0\t" + std::to_string(kind) + "\t" + state + "\t0\t0\t0\t10\t" + std::to_string(cpuMs) + "\t0\t0\t\t\t0\t0\t\t0\t0\t0\t0\n";
  };
  const std::string twin = "one + series of a moving head / small twin";
  std::ofstream(folder / "report.txt") << run(int(RUN_KIND::Full), twin, 400) << "t\t0\t" << twin << "\t\n"
                                       << run(int(RUN_KIND::Value), twin, 300) << run(int(RUN_KIND::Value), twin, 200)
                                       << run(int(RUN_KIND::Value), "one + series of a moving head", 5000) << "t\t0\t" << twin
                                       << " / its windows worked\tmet other windows there\n"
                                       << "Z\t1\nD\n";
  DRIVER d;
  d.pairs = {{35185, FIXTURE::One}};
  setenv("TWK_SWEEP_REPLAY", (folder / "report.txt").c_str(), 1);
  driveWorker(d, RESUME{}, (folder / "worker.log").string());
  unsetenv("TWK_SWEEP_REPLAY");
  EXPECT_TRUE(d.failures.empty());
  ASSERT_EQ(d.smallTwins.size(), 1u);
  const auto& twins = d.smallTwins.at(35185);
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0], std::make_pair(twin, std::string()));
  EXPECT_EQ(twins[1], std::make_pair(twin + " / its windows worked", std::string("met other windows there")));
  EXPECT_EQ(d.smallTwinTyped, 2);
  EXPECT_EQ(d.smallTwinAnswered, 1);
  EXPECT_DOUBLE_EQ(d.smallTwinTypedSeconds, 0.5);
  EXPECT_DOUBLE_EQ(d.smallTwinAnsweredSeconds, 0.4);
}

// The driver's watch of a worker, on planted runs of a replayed worker (plantRun), with limits of
// seconds: 2 s of processor time a run on each processor the worker may use, a quiet stretch of
// 1 s, the last resort at 4 s. A run that blocks fails at once as blocked, the planted function in
// its stacks in the report; so does a worker that blocks between runs. A run whose child process
// spins past the processor limit is a hang. A run slow only because the machine is busy (pinned to
// one processor beside three busy loops, then left runnable at the lowest priority, where it gets
// next to no processor time) passes, however far past its limit, and the last resort's, the clock
// says it went. (The last resort itself is shown on crafted looks: RunWatch's test.)
TEST(CommandSweepDriver, ARunIsJudgedByItsProcessorTimeAndThreadsNotTheClock) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  const fs::path folder = twk::testing::testFolder("sweep_driver_watch");
  const int row = 35068;  // ROI > Morphology > Unclump perceived Connected Components to Layers
  WATCH_LIMITS limits;
  limits.runSeconds = 2;
  limits.quietSeconds = 1;
  limits.lastSeconds = 4;
  // The processor the pinned runs take: the last this test may use.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpu = c;
  const std::string begin = "B\t0\t0\t0\t0\tone\n";
  const std::string end = "R\t0\t0\t" + std::to_string(int(RUN_KIND::Full)) + "\tone\t0\t0\t0\t10\t10\t0\t0\t\t\t0\t0\t\t0\t0\t0\t0\n";
  const struct {
    const char* what;
    std::string script;
    int busyLoops;
    const char* verdict;  // how the failure begins; null: the run passes
    const char* planted;  // the function the stacks show
  } cases[] = {
      {"a run that blocks", begin + "!block\n" + end + "D\n", 0, "blocked: nothing ran for ", "plantedBlockedRun"},
      {"a worker that blocks between runs", begin + end + "!block\nD\n", 0, "blocked: the worker said nothing for ",
       "plantedBlockedRun"},
      {"a run whose child spins", begin + "!spin " + std::to_string(cpu) + "\n" + end + "D\n", 0, "hang: ", "plantedSpin"},
      {"a run slow on a busy processor", begin + "!slow " + std::to_string(cpu) + " 1 3\n" + end + "D\n", 3, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(folder / "report.txt") << c.script;
    // Busy loops on the run's processor, in process groups of their own (none of the worker's).
    std::vector<pid_t> busy;
    for (int i = 0; i < c.busyLoops; ++i) {
      const pid_t loop = ::fork();
      if (loop == 0) {
        ::setpgid(0, 0);
        pinTo(cpu);
        plantedSpin();
      }
      busy.push_back(loop);
    }
    DRIVER d;
    d.pairs = {{row, FIXTURE::One}};
    setenv("TWK_SWEEP_REPLAY", (folder / "report.txt").c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    driveWorker(d, RESUME{}, (folder / "worker.log").string(), limits);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    unsetenv("TWK_SWEEP_REPLAY");
    for (const pid_t loop : busy) {
      ::kill(loop, SIGKILL);
      ::waitpid(loop, nullptr, 0);
    }
    std::string faults;
    for (const FINDING& f : d.failures) faults += f.what + "\n" + f.stacks;
    if (!c.verdict) {
      EXPECT_TRUE(d.failures.empty()) << faults;
      EXPECT_EQ(d.runs, 1);
      // The clock alone would have failed it, and the last resort were it mostly waiting.
      EXPECT_GT(wall, limits.lastSeconds);
      continue;
    }
    ASSERT_EQ(d.failures.size(), 1u) << faults;
    const FINDING& f = d.failures[0];
    EXPECT_EQ(f.what.rfind(c.verdict, 0), 0u) << f.what;
    EXPECT_EQ(f.what.find('\n'), std::string::npos) << f.what;
    EXPECT_NE(f.what.find(" s of processor time"), std::string::npos) << f.what;
    EXPECT_NE(f.what.find(" s of wall time"), std::string::npos) << f.what;
    EXPECT_NE(f.stacks.find(c.planted), std::string::npos) << f.stacks;
    // The report prints the stacks beneath the failure's line.
    const std::string report = failuresText(d.failures);
    const size_t line = report.find(f.what), stacks = report.find(c.planted);
    EXPECT_TRUE(line != std::string::npos && stacks != std::string::npos && line < stacks) << report;
    EXPECT_LT(wall, 60) << "the verdict came late";
  }
  // The spinning child was ended with the worker (an orphan now, its state Z until it is reaped).
  std::ifstream log(folder / "worker.log");
  int child = 0;
  for (std::string l; std::getline(log, l);)
    if (l.rfind("the spinning child: ", 0) == 0) child = std::atoi(l.c_str() + 20);
  ASSERT_GT(child, 0);
  const auto spinning = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  for (int look = 0; look < 100 && spinning(); ++look) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(spinning());
}

// The stacks as the report gives them, from each tool's output: a frame by its function (gdb's
// arguments and both tools' addresses left out, an address alone kept), threads of the same frames
// told once, a long stack cut, and a process whose stacks could not be taken told by the tool's words.
TEST(CommandSweepDriver, StacksAreTrimmedToTheirFunctionsAndAlikeThreadsToldOnce) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  const std::string euStack =
      "PID 30989 - process\n"
      "TID 30989:\n"
      "#0  0x00007f41c89232ec read\n"
      "#1  0x0000564eb391c1c0 plantedBlock()\n"
      "#2  0x0000564eb391c206 main\n"
      "TID 30991:\n"
      "#0  0x00007f41c88b0f16 __futex_abstimed_wait_common\n"
      "#1  0x00007f41c88b35d8 pthread_cond_wait@@GLIBC_2.3.2\n"
      "#2  0x00007f25644d44a3\n"
      "TID 30992:\n"
      "#0  0x00007f41c88b0f16 __futex_abstimed_wait_common\n"
      "#1  0x00007f41c88b35d8 pthread_cond_wait@@GLIBC_2.3.2\n"
      "#2  0x00007f25644d44a3\n";
  EXPECT_EQ(TrimStacks(euStack),
            "    thread 30989:\n"
            "      #0 read\n"
            "      #1 plantedBlock()\n"
            "      #2 main\n"
            "    threads 30991, 30992 (2 alike):\n"
            "      #0 __futex_abstimed_wait_common\n"
            "      #1 pthread_cond_wait@@GLIBC_2.3.2\n"
            "      #2 0x00007f25644d44a3\n");
  const std::string gdb =
      "__GI___libc_read (nbytes=1, buf=0x7fffa25dae27, fd=3) at ../sysdeps/unix/sysv/linux/read.c:26\n"
      "\n"
      "Thread 2 (Thread 0x7f41c88276c0 (LWP 30991) \"blk\"):\n"
      "#0  __futex_abstimed_wait_common64 (private=0, cancel=true, abstime=0x0) at ./nptl/futex-internal.c:57\n"
      "#1  0x0000564eb391c198 in waiter (a=<optimized out>) at /tmp/blk.c:4\n"
      "#2  0x00007f41c88b41f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n"
      "\n"
      "Thread 1 (Thread 0x7f41c8828740 (LWP 30989) \"blk\"):\n"
      "#0  __GI___libc_read (nbytes=1, buf=0x7fffa25dae27, fd=3) at ../sysdeps/unix/sysv/linux/read.c:26\n"
      "#1  0x0000564eb391c1c0 in plantedBlock () at /tmp/blk.c:5\n"
      "#2  0x0000564eb391c206 in twk::run (f=std::function<void ()> = {...}) at /tmp/blk.c:6\n"
      "[Inferior 1 (process 30989) detached]\n";
  EXPECT_EQ(TrimStacks(gdb),
            "    thread 30991:\n"
            "      #0 __futex_abstimed_wait_common64 at ./nptl/futex-internal.c:57\n"
            "      #1 waiter at /tmp/blk.c:4\n"
            "      #2 start_thread at ./nptl/pthread_create.c:442\n"
            "    thread 30989:\n"
            "      #0 __GI___libc_read at ../sysdeps/unix/sysv/linux/read.c:26\n"
            "      #1 plantedBlock at /tmp/blk.c:5\n"
            "      #2 twk::run at /tmp/blk.c:6\n");
  std::string deep = "TID 7:\n";
  for (int i = 0; i < 40; ++i) deep += "#" + std::to_string(i) + "  0x0000000000401000 level" + std::to_string(i) + "\n";
  const std::string cut = TrimStacks(deep, 30);
  EXPECT_NE(cut.find("      #29 level29\n      ... 10 frames more\n"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("level30"), std::string::npos) << cut;
  EXPECT_EQ(TrimStacks("eu-stack: dwfl_linux_proc_attach pid 4242: Operation not permitted\n"),
            "    (no stacks)\n    eu-stack: dwfl_linux_proc_attach pid 4242: Operation not permitted\n");
}

TEST(CommandSweepWorker, Run) {
  if (!std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  // The driver's stack tools are the worker's siblings: they may attach where the machine lets a
  // process trace only its own descendants (Yama's ptrace_scope 1).
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // A worker that tells a script of report lines (the driver's own tests), doing at each line that
  // begins with '!' what it names (plantRun).
  if (const char* replay = std::getenv("TWK_SWEEP_REPLAY")) {
    std::ifstream in(replay);
    const int fd = std::atoi(std::getenv("TWK_SWEEP_FD"));
    std::string lines;
    const auto tell = [&lines, fd] {
      for (size_t done = 0; done < lines.size();) {
        const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      lines.clear();
    };
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] != '!') {
        lines += l + "\n";
        continue;
      }
      tell();
      plantRun(l.substr(1));
    }
    tell();
    return;
  }
  // The offscreen platform's note on every window shown says nothing about the run.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (!text.contains(QStringLiteral("propagateSizeHints"))) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (type == QtFatalMsg) std::abort();
  });
  const int fd = std::atoi(std::getenv("TWK_SWEEP_FD"));
  const size_t from = size_t(std::atol(std::getenv("TWK_SWEEP_FROM")));
  const int step = std::getenv("TWK_SWEEP_STEP") ? std::atoi(std::getenv("TWK_SWEEP_STEP")) : 0;
  const int skip = std::getenv("TWK_SWEEP_SKIP") ? std::atoi(std::getenv("TWK_SWEEP_SKIP")) : -1;
#if !defined(__SANITIZE_ADDRESS__)
  // A run that asks for gigabytes meets the limit (and its allocation failure) instead of the machine's.
  {
    const long virtualKb = twk::shelltest::virtualKilobytes();
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(virtualKb + (4L << 20)) * 1024;
    setrlimit(RLIMIT_AS, &limit);
  }
#endif
  // The runs' parallel loops on the worker's own thread: two shards share two cores, and a loop
  // split over threads that have no core of their own only spins and waits (ITK's filters follow
  // the same limit, itk::capThreads).
  tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
  Worker worker(fd);
  ASSERT_TRUE(worker.Start());
  worker.Run(sweepPairs(), from, step, skip);
}

// What the sweep takes for a run's reading of the image layers' voxels (SweepReads.h): a document
// built as a state is, its voxels touched as a row would touch them, then judged. Every touch of an
// image layer's voxels is seen, by any thread and by the kernel; the ROIs' and what a Paint event
// reads are not; a layer made before the state's blocks were aligned cannot be watched and counts.
TEST(CommandSweepReads, ARunsTouchOfTheImageVoxelsIsSeenAndAPaintsIsNot) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator gives no aligned blocks: every run counts as reading";
#endif
  startSweepApplication();
  const fs::path folder = twk::testing::testFolder("sweep_reads");
  // The state: a series, a 3D volume, an ROI and a volume larger than the pages the kernel maps
  // around a touched one, made while the blocks are aligned.
  VOXEL_READS& reads = VoxelReads();
  reads.AlignBlocks(true);
  auto doc = std::make_unique<CDrawDoc>();
  twk::shelltest::addSet(doc.get(), {series4D(), volume3D(L"t1.nii"), ballRoi(),
                                     fixtureLayer(fixtureVolume(FRM_INT, DIM3D{64, 64, 32, 1}, MODALITY_MR, L"large.nii",
                                                                [](int x, int, int, int) { return x; }))});
  reads.AlignBlocks(false);
  CDrawSet* set = doc->GetActiveSet();
  const FRAME* series = set->GetLayerVol(0)->frame;
  FRAME* volume = set->GetLayerVol(1)->frame;
  const FRAME* roi = set->GetLayerVol(2)->frame;
  const FRAME* large = set->GetLayerVol(3)->frame;
  // A widget whose painting reads a voxel of the volume, as a view draws its layers.
  struct PAINTER : QWidget {
    const FRAME* frame = nullptr;
    double seen = 0;
    void paintEvent(QPaintEvent*) override { seen += twk::voxelValue(frame, 3, 3, 3, 0); }
  } view;
  view.frame = volume;
  view.resize(40, 40);
  view.show();
  QCoreApplication::processEvents();
  double sum = 0;
  const struct {
    const char* what;
    std::function<void()> touch;
    bool read;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a voxel of the volume's last slice", [&] { sum += twk::voxelValue(volume, 15, 15, 7, 0); }, true},
      {"a voxel of the series' last time point", [&] { sum += twk::voxelValue(series, 0, 0, 0, 4); }, true},
      {"the last voxel of a large volume", [&] { sum += twk::voxelValue(large, 63, 63, 31, 0); }, true},
      {"a voxel written", [&] { twk::setVoxelValue(volume, 8, 8, 4, 0, 7); }, true},
      {"a voxel read by another thread", [&] { std::thread([&] { sum += twk::voxelValue(volume, 1, 1, 1, 0); }).join(); }, true},
      {"the voxels written to a file by the kernel",
       [&] {
         const int fd = ::open((folder / "voxels.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::write(fd, volume->data, 64), 64);
         ::close(fd);
       },
       true},
      {"the ROI's voxels", [&] { sum += twk::voxelValue(roi, 8, 8, 4, 0); }, false},
      {"a paint of the view", [&] { view.repaint(); }, false},
      {"a voxel read, then a paint", [&] { sum += twk::voxelValue(volume, 2, 2, 2, 0); view.repaint(); }, true},
      {"a paint, then a voxel read", [&] { view.repaint(); sum += twk::voxelValue(volume, 2, 2, 2, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reads.Watch({doc.get()});
    c.touch();
    EXPECT_EQ(reads.Read(), c.read);
    reads.Stop();
  }
  EXPECT_GT(view.seen, 0) << "the view was never painted";
  // The voxels are the frame's as they were, and the one written stays written.
  EXPECT_EQ(twk::voxelValue(volume, 8, 8, 4, 0), 7);
  EXPECT_EQ(twk::voxelValue(volume, 0, 0, 0, 0), signal(0, 0, 0, 3));
  // A layer deleted is no reading of its voxels (what the heap writes into the freed block is not:
  // here the whole block, as the heap fills freed blocks when told to); its voxels read before it
  // was deleted are.
  for (const bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "a voxel read, then its layer deleted" : "a layer deleted");
    reads.AlignBlocks(true);
    auto other = std::make_unique<CDrawDoc>();
    CDrawSet* own = twk::shelltest::addSet(other.get(), {volume3D(L"t1.nii"), volume3D(L"t2.nii")});
    reads.AlignBlocks(false);
    reads.Watch({other.get()});
    if (readFirst) sum += twk::voxelValue(own->GetLayerVol(1)->frame, 5, 5, 5, 0);
    mallopt(M_PERTURB, 0x5A);
    own->RemoveLayer(1, true);
    mallopt(M_PERTURB, 0);
    EXPECT_EQ(reads.Read(), readFirst);
    reads.Stop();
  }
  // A layer made outside the state's making cannot be watched: the run counts as reading.
  set->AppendLayer(volume3D(L"later.nii"));
  reads.Watch({doc.get()});
  EXPECT_TRUE(reads.Read());
  reads.Stop();
}

