// The sweep of the command table. Every row of every menu (and File > Exit) is fired through its
// menu action in the program started headless (the scripted dialogs and prompts), on the states a
// user has: no document; one document holding a 4D series, a 3D volume, ROI layers, vector ROIs
// and a polyline; two documents; a changed document; a PET, CT and atlas study of three documents;
// a changed document with an EdgeWave Live window open; and the one document after the row has run
// on it once and been saved. Its file pickers get a fixture file of the asked kind, its folder
// pickers (and prompts for folders) a folder of cases and then a folder holding the user's files.
//
// Cancelling: the k-th question (a message box with Cancel or No, a prompt, a picker) is
// cancelled, for k = 1, 2, ... until the row runs with no question left. A cancelled run must leave
// the same documents open with the same layers, voxels, objects and modified flag, and the folders
// with the same files, but for what the user agreed to before (kAgreed); a run that fails must not
// have removed or altered any of them first. No run may crash, hang, let an exception out of the
// dispatch, take gigabytes, mark a document modified that it did not change, or make a layer of NaN
// or infinite voxels.
// Typing values: on the state where the row asks the most numbers, each numeric field of each of
// its prompts is typed as 0, -1, two huge values and NaN in turn (within the field's own limits);
// the run must end within its time and memory limits and leave the documents as they were where
// the value is refused, and a value it takes must give a result or a message.
//
// The driver (CommandSweep.Run) runs the rows of its shard in worker processes (this binary again,
// CommandSweepWorker.Run) and reads their reports through a pipe; a run that crashes or outlives its
// limit is reported and the worker starts again at the next row. TWK_SWEEP_SHARD="i/n" picks every
// n-th row from the i-th; TWK_SWEEP_ROWS="id,id" picks rows; TWK_SWEEP_FIXTURES="one,two" picks
// fixtures; TWK_SWEEP_VERBOSE=1 writes every run's questions, messages and changes into the
// worker's log. The report goes to the test's output and to $TWK_TEST_TMP/command_sweep/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMdiArea>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "ChildFrame.h"
#include "CommandSweep.h"
#include "CommandTable.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "DynExp.h"
#include "EdgeWaveLiveDialog.h"
#include "MainFrame.h"
#include "ShellQtTestKit.h"
#include "SweepFixtures.h"
#include "TwkMem.h"
#include "Vol.h"
#include "VectorRois.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;
using namespace twk::sweep;

namespace {

// ---------------------------------------------------------------------------------------------
// What the sweep runs
// ---------------------------------------------------------------------------------------------

enum class FIXTURE { None, One, Two, Changed, Study, Live, Again };

const struct {
  FIXTURE fixture;
  const char* name;
} kFixtures[] = {{FIXTURE::None, "none"},       {FIXTURE::One, "one"},     {FIXTURE::Two, "two"},
                 {FIXTURE::Changed, "changed"}, {FIXTURE::Study, "study"}, {FIXTURE::Live, "live"},
                 {FIXTURE::Again, "again"}};

const char* fixtureName(FIXTURE f) {
  for (const auto& k : kFixtures)
    if (k.fixture == f) return k.name;
  return "?";
}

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

// The (row, fixture) pairs of a shard, in table order.
std::vector<PAIR> sweepPairs() {
  int shard = 0, shards = 1;
  if (const char* s = std::getenv("TWK_SWEEP_SHARD")) std::sscanf(s, "%d/%d", &shard, &shards);
  std::set<int> rows;
  if (const char* s = std::getenv("TWK_SWEEP_ROWS"))
    for (const std::string& id : split(s, ',')) rows.insert(std::atoi(id.c_str()));
  std::set<std::string> fixtures;
  if (const char* s = std::getenv("TWK_SWEEP_FIXTURES"))
    for (const std::string& f : split(s, ',')) fixtures.insert(f);

  std::vector<int> ids;
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (row->family != TW_UPDATE_HANDLER && TW_RowAvailable(row) && !leftOut(row->id)) ids.push_back(row->id);
  ids.push_back(kExitCommand);
  std::vector<PAIR> out;
  int index = 0;
  for (int id : ids) {
    if (!rows.empty() ? !rows.count(id) : (index++ % std::max(shards, 1)) != shard) continue;
    const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
    const bool frame = id == kExitCommand || (row && frameRow(row));
    for (const auto& k : kFixtures) {
      if (!fixtures.empty() && !fixtures.count(k.name)) continue;
      // Without a document only the frame's commands run; the live session matters to the
      // commands that close documents or the program.
      if ((k.fixture == FIXTURE::None || k.fixture == FIXTURE::Live) && !frame) continue;
      // Run again on its own result (saved since), a command ends as a repeat does.
      if (k.fixture == FIXTURE::Again && (frame || id == kExitCommand)) continue;
      out.push_back({id, k.fixture});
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
// The worker: the program, its fixtures and the runs
// ---------------------------------------------------------------------------------------------

class Worker {
 public:
  explicit Worker(int reportFd) : report_(reportFd) {}

  bool Start();
  // Runs the pairs from index `from`, reporting each run.
  void Run(const std::vector<PAIR>& pairs, size_t from);

 private:
  struct RUN_RESULT {
    std::vector<QUESTION> questions;
    bool cancelGiven = false, valueGiven = false, valueRefused = false, loopCut = false;
    bool enabled = true;
    bool silent = false;  // nothing changed, said or shown
  };
  RUN_RESULT runOnce(size_t index, const PAIR& pair, int k, const PLAN& plan, size_t resume, bool quietRow = false);
  // The typed values into each numeric field of each prompt the full run asked.
  // quietRow: the row's run with its stored values makes nothing visible either (a settings dialog).
  void valueRuns(size_t index, const PAIR& pair, const std::vector<QUESTION>& questions, size_t resume, bool quietRow);
  std::vector<CDrawDoc*> buildFixture(FIXTURE fixture);
  CDrawDoc* openDocument(const wchar_t* title, const fs::path& path, std::vector<CDrawVol*> layers,
                         const std::vector<VECTOR_ROI>& vectorRois, bool polyline);
  void cleanUp();
  void restoreFolders();
  void line(const std::string& text);
  static std::string clean(std::string text);

  int report_;
  fs::path root_;
  PLACES places_;
  std::map<std::string, FOLDER_PRINT> pristine_;  // folder label -> print
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  std::vector<std::string> windows_;  // modal windows met during the current run
};

void Worker::line(const std::string& text) {
  const std::string l = text + "\n";
  for (size_t done = 0; done < l.size();) {
    const ssize_t n = ::write(report_, l.data() + done, l.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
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

std::vector<CDrawDoc*> Worker::buildFixture(FIXTURE fixture) {
  std::vector<CDrawDoc*> docs;
  const fs::path files = places_.files;
  const std::vector<VECTOR_ROI> twoBoxes{{{2, 2, 1, 7, 7, 4}, "lesion"}, {{9, 9, 3, 14, 14, 6}, "reference"}};
  // Landmarks: one voxel each (a box's voxel i spans [i, i + 1)).
  const std::vector<VECTOR_ROI> landmarks{
      {{2, 2, 1, 3, 3, 2}, "1"}, {{13, 3, 2, 14, 4, 3}, "2"}, {{8, 12, 5, 9, 13, 6}, "3"}, {{4, 10, 6, 5, 11, 7}, "4"}};
  auto seriesDoc = [&] {
    return openDocument(L"series.twk", files / "series.twk",
                        {series4D(), volume3D(L"t1.nii"), ballRoi(), boxRoi(false)}, twoBoxes, true);
  };
  switch (fixture) {
    case FIXTURE::None: break;
    case FIXTURE::One:
    case FIXTURE::Again: docs.push_back(seriesDoc()); break;
    case FIXTURE::Two:
      docs.push_back(seriesDoc());
      docs.push_back(openDocument(L"grasp.twk", files / "grasp.twk", {volume3D(L"grasp.nii"), ballRoi()}, twoBoxes, false));
      break;
    case FIXTURE::Changed:
      docs.push_back(seriesDoc());
      docs.back()->SetModifiedFlag(true);
      break;
    case FIXTURE::Live: {
      // EdgeWave Live grows from a single seed inside its constraint ROI on an isotropic volume.
      CDrawVol* volume = volume3D(L"live.nii");
      volume->vol->spc = SPC{1.0, 1.0, 1.0};
      CDrawVol* blanket = ballRoi();
      blanket->vol->spc = SPC{1.0, 1.0, 1.0};
      docs.push_back(openDocument(L"live.twk", files / "live.twk", {volume, blanket}, {{{7, 7, 3, 9, 9, 5}, "seed"}}, false));
      docs.back()->SetModifiedFlag(true);
      break;
    }
    case FIXTURE::Study:
      docs.push_back(openDocument(L"ct.twk", files / "ct.twk", {volume3D(L"ct.nii", MODALITY_CT)}, landmarks, false));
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
  if (fixture == FIXTURE::Live && !docs.empty()) {
    // EdgeWave Live in its window, opened from the Segment menu with the stored values.
    SweepUi accept(PLAN{}, places_);
    twk::ScopedUi scoped(accept);
    TW_InstallEdgeWaveLiveDialog();
    frame_->UpdateCommandStates();
    if (QAction* a = frame_->Action(kEdgeWaveLiveCommand)) a->trigger();
    TW_RemoveEdgeWaveLiveDialog();
    QCoreApplication::processEvents();
    if (TW_GetAllDocuments().size() < 2)
      for (const std::string& m : accept.messages) std::fprintf(stderr, "EdgeWave Live did not start: %s\n", m.c_str());
    // The live session's cropped document is part of the state.
    docs = TW_GetAllDocuments();
  }
  return docs;
}

bool Worker::Start() {
  twk::shelltest::app();
  root_ = twk::testing::testFolder("sweep");
  places_.files = root_ / "files";
  places_.source = root_ / "source";
  places_.target = root_ / "target";
  places_.output = root_ / "output";
  fs::create_directories(places_.output);
  const std::string script = std::string(TWK_SOURCE_DIR) + "/app/program/tests/sweep_fixtures.py";
  if (std::system(("/usr/bin/python3 '" + script + "' '" + root_.string() + "'").c_str()) != 0) return false;
  // A container client that finds no engine.
  fs::create_directories(root_ / "bin");
  {
    std::ofstream docker(root_ / "bin" / "docker");
    docker << "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n";
  }
  fs::permissions(root_ / "bin" / "docker", fs::perms::owner_all);
  setenv("PATH", (root_.string() + "/bin:" + std::getenv("PATH")).c_str(), 1);

  const fs::path program = twk::shelltest::programFolder("sweep_program");
  SweepUi quiet(PLAN{}, places_);
  twk::ScopedUi scoped(quiet);
  if (!twk::shelltest::startApp(drawApp_, program)) return false;
  frame_ = drawApp_.MainFrame();
  frame_->resize(1200, 900);
  frame_->show();

  // The documents the fixtures stand for, saved where their paths say, and copies among the cases.
  for (FIXTURE f : {FIXTURE::Two, FIXTURE::Study, FIXTURE::Live}) {
    for (CDrawDoc* doc : buildFixture(f)) {
      const CString path = doc->GetPathName();
      doc->Save(path.GetString(), doc->GetActiveOrFirstView(), false, true, false);
    }
    drawApp_.CloseAllDocuments(false);
  }
  fs::copy_file(places_.files / "series.twk", places_.source / "doc1.twk");
  fs::copy_file(places_.files / "grasp.twk", places_.source / "doc2.twk");
  fs::create_directories(root_ / "pristine");
  for (const auto& [label, folder] : {std::pair{"files", places_.files}, {"source", places_.source},
                                      {"target", places_.target}}) {
    fs::copy(folder, root_ / "pristine" / label, fs::copy_options::recursive);
    pristine_[label] = PrintFolder(folder);
  }

  // A modal window that no prompt stands for would wait for a user: it is noted and closed.
  auto* watch = new QTimer(frame_);
  QObject::connect(watch, &QTimer::timeout, [this] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      windows_.push_back(modal->metaObject()->className() + std::string(" \"") + modal->windowTitle().toStdString() + "\"");
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      else modal->close();
    }
  });
  watch->start(200);
  return true;
}

void Worker::restoreFolders() {
  for (const auto& [label, print] : pristine_) {
    const fs::path folder = root_ / label;
    if (PrintFolder(folder) == print) continue;
    fs::remove_all(folder);
    fs::copy(root_ / "pristine" / label, folder, fs::copy_options::recursive);
  }
  fs::remove_all(places_.output);
  fs::create_directories(places_.output);
}

void Worker::cleanUp() {
  SweepUi quiet(PLAN{}, places_);
  twk::ScopedUi scoped(quiet);
  frame_->ReleasePanels();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != frame_ && w->isVisible()) w->close();
  drawApp_.CloseAllDocuments(false);
  for (CDrawDoc* doc : TW_GetAllDocuments()) drawApp_.CloseDocument(doc);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  if (!frame_->isVisible()) frame_->show();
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

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

Worker::RUN_RESULT Worker::runOnce(size_t index, const PAIR& pair, int k, const PLAN& plan, size_t resume,
                                   bool quietRow) {
  RUN_RESULT result;
  const std::string tag = std::to_string(index) + "\t" + std::to_string(k);
  restoreFolders();
  const std::vector<TW_PRESET_RESTORE> presets = TW_SnapshotPresets();
  const USEROPT options = TW_Options();
  const CDynExp dynExp = drawApp_.DynExp();

  const std::vector<CDrawDoc*> docs = buildFixture(pair.fixture);
  if (pair.fixture == FIXTURE::Again) {
    // The row's own result, saved: every document unmodified.
    SweepUi first(PLAN{}, places_);
    twk::ScopedUi scoped(first);
    frame_->UpdateCommandStates();
    if (QAction* a = frame_->Action(pair.id); a && a->isEnabled()) {
      try {
        a->trigger();
      } catch (...) {
      }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    frame_->ReleasePanels();
    for (CDrawDoc* doc : TW_GetAllDocuments()) doc->SetModifiedFlag(false);
    restoreFolders();
  }
  // The windows show their documents before the print: a first paint places the layers.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  const std::vector<DOC_PRINT> before = PrintDocuments(TW_GetAllDocuments());
  std::map<std::string, FOLDER_PRINT> foldersBefore;
  for (const auto& [label, print] : pristine_) foldersBefore[label] = print;

  frame_->UpdateCommandStates();
  QAction* action = frame_->Action(pair.id);
  if (!action || !action->isEnabled()) {
    result.enabled = false;
  } else {
    line("B\t" + tag + "\t" + std::to_string(resume));
    // Where a crash happened, in the worker's log.
    std::fprintf(stderr, "-- %s [%s] k=%d: %s\n", menuPath(pair.id).c_str(), fixtureName(pair.fixture), k,
                 plan.valueAt > 0 ? ("question " + std::to_string(plan.valueAt) + " field " + std::to_string(plan.valueField) +
                                     " = " + std::to_string(plan.value)).c_str()
                                  : ("cancel at question " + std::to_string(plan.cancelAt)).c_str());
    windows_.clear();
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long rss = statusKilobytes("VmRSS:");
    const double cpu = processSeconds();
    const auto wall = std::chrono::steady_clock::now();
    SweepUi ui(plan, places_);
    {
      twk::ScopedUi scoped(ui);
      try {
        action->trigger();
      } catch (const std::exception& e) {
        line("F\t" + tag + "\texception\t" + clean(e.what()));
      } catch (...) {
        line("F\t" + tag + "\texception\tan exception that is not a std::exception");
      }
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const long grown = std::max(0L, statusKilobytes("VmHWM:") - rss) / 1024;
    const std::vector<DOC_PRINT> after = PrintDocuments(TW_GetAllDocuments());
    std::vector<CHANGE> changes = CompareDocuments(before, after);
    for (const auto& [label, print] : foldersBefore) {
      const std::vector<CHANGE> c = CompareFolders(label, print, PrintFolder(root_ / label));
      changes.insert(changes.end(), c.begin(), c.end());
    }
    for (const CHANGE& c : changes)
      line("F\t" + tag + "\tchange\t" + (c.Destructive() ? "1" : "0") + "\t" + ChangeName(c.kind) + "\t" + clean(c.where));
    for (const std::string& w : windows_) line("F\t" + tag + "\twindow\t" + clean(w));
    if (ui.loopCut) line("F\t" + tag + "\tloop\t" + std::to_string(ui.questions.size()) + " questions");
    if (ui.refusedStoredValues)
      line("F\t" + tag + "\trefused\t" + (ui.messages.empty() ? std::string() : clean(ui.messages.front())));
    // The questions answered before the planned one: what the user agreed to.
    std::string agreedTo;
    for (size_t q = 0; q < ui.questions.size() && int(q) + 1 < std::max(plan.cancelAt, plan.valueAt); ++q)
      agreedTo += clean(ui.questions[q].text) + " | ";
    // Cancel at a document's own save question (or at the save picker its Yes opens) keeps that
    // document open; what the command did before is its result, which the question does not undo.
    constexpr const char* kSaveQuestion = "Document was modified. Would you like to save it?";
    bool closingOnly = false;
    if (plan.cancelAt > 0 && plan.cancelAt <= int(ui.questions.size())) {
      const QUESTION& q = ui.questions[size_t(plan.cancelAt - 1)];
      closingOnly = q.text == kSaveQuestion ||
                    (q.kind == QUESTION::Kind::SaveFile && plan.cancelAt >= 2 &&
                     ui.questions[size_t(plan.cancelAt - 2)].text == kSaveQuestion);
    }
    std::string last;
    if (plan.cancelAt > 0 && plan.cancelAt <= int(ui.questions.size())) {
      const QUESTION& q = ui.questions[size_t(plan.cancelAt - 1)];
      last = std::string(KindName(q.kind)) + " \"" + clean(q.text) + "\"";
    } else if (plan.valueAt > 0 && plan.valueAt <= int(ui.questions.size())) {
      const QUESTION& q = ui.questions[size_t(plan.valueAt - 1)];
      char value[64];
      std::snprintf(value, sizeof value, "%g", plan.value);
      last = "prompt \"" + clean(q.text) + "\" field \"" +
             (plan.valueField < int(q.fields.size()) ? clean(q.fields[size_t(plan.valueField)].label.toUtf8()) : "") +
             "\" = " + value;
    }
    std::string said = ui.messages.empty() ? "" : clean(ui.messages.back());
    // A failure is reported as "<function> : <message>".
    bool failed = false;
    for (const std::string& m : ui.messages) {
      const size_t colon = m.find(" : ");
      if (colon == std::string::npos || colon == 0) continue;
      const std::string prefix = m.substr(0, colon);
      failed = failed || prefix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_:") ==
                             std::string::npos;
    }
    // Nothing changed, nothing said, nothing shown.
    const bool silent = changes.empty() && ui.messages.empty() && ui.shownFiles.empty() && windows_.empty();
    line(std::string(plan.valueAt > 0 ? "V" : "R") + "\t" + tag + "\t" + std::to_string(ui.questions.size()) + "\t" + (ui.cancelGiven ? "1" : "0") + "\t" +
         (ui.valueGiven ? "1" : "0") + "\t" + (ui.valueRefused ? "1" : "0") + "\t" + std::to_string(int(wallSeconds * 1000)) +
         "\t" + std::to_string(int((processSeconds() - cpu) * 1000)) + "\t" + std::to_string(grown) + "\t" + last + "\t" +
         said + "\t" + (failed ? "1" : "0") + "\t" + agreedTo + "\t" + (silent && !quietRow ? "1" : "0") + "\t" +
         (closingOnly ? "1" : "0"));
    result.silent = silent;
    if (std::getenv("TWK_SWEEP_VERBOSE")) {
      std::fprintf(stderr, "== %s [%s] k=%d\n", menuPath(pair.id).c_str(), fixtureName(pair.fixture), k);
      for (const QUESTION& q : ui.questions) std::fprintf(stderr, "   ? %s \"%s\"\n", KindName(q.kind), q.text.c_str());
      for (const std::string& m : ui.messages) std::fprintf(stderr, "   ! %s\n", m.c_str());
      for (const CHANGE& c : changes) std::fprintf(stderr, "   ~ %s: %s\n", ChangeName(c.kind), c.where.c_str());
    }
    result.questions = ui.questions;
    result.cancelGiven = ui.cancelGiven;
    result.valueGiven = ui.valueGiven;
    result.valueRefused = ui.valueRefused;
    result.loopCut = ui.loopCut;
  }
  cleanUp();
  for (const TW_PRESET_RESTORE& restore : presets) restore();
  TW_EditOptions() = options;
  drawApp_.DynExp() = dynExp;
  return result;
}

void Worker::valueRuns(size_t index, const PAIR& pair, const std::vector<QUESTION>& questions, size_t resume,
                       bool quietRow) {
  int k = 1;
  for (size_t q = 0; q < questions.size(); ++q) {
    const QUESTION& question = questions[q];
    if (question.kind != QUESTION::Kind::Prompt) continue;
    for (size_t f = 0; f < question.fields.size(); ++f) {
      const twk::PromptField& field = question.fields[f];
      const bool integer = field.kind == twk::PromptField::Kind::Int;
      if (!integer && field.kind != twk::PromptField::Kind::Double) continue;
      std::vector<double> tried;
      // Huge: beyond any volume's extent, and at the type's limit (within the field's own limits).
      for (double v : {0.0, -1.0, integer ? 50000.0 : 1e5, integer ? 2147483647.0 : 1e12, std::nan("")}) {
        if (std::isnan(v) && integer) continue;
        if (!std::isnan(v)) v = std::min(std::max(v, field.minimum), field.maximum);
        if (!std::isnan(v) && std::find(tried.begin(), tried.end(), v) != tried.end()) continue;
        tried.push_back(v);
        PLAN plan;
        plan.valueAt = int(q) + 1;
        plan.valueField = int(f);
        plan.value = v;
        runOnce(index, pair, k++, plan, resume, quietRow);
      }
    }
  }
}

size_t numericFields(const std::vector<QUESTION>& questions) {
  size_t n = 0;
  for (const QUESTION& q : questions)
    if (q.kind == QUESTION::Kind::Prompt)
      for (const twk::PromptField& f : q.fields)
        n += f.kind == twk::PromptField::Kind::Int || f.kind == twk::PromptField::Kind::Double;
  return n;
}

void Worker::Run(const std::vector<PAIR>& pairs, size_t from) {
  // The values are typed on one state of the row: the one whose prompts ask the most numbers.
  size_t best = pairs.size(), bestFields = 0;
  std::vector<QUESTION> bestQuestions;
  bool bestSilent = false;
  for (size_t i = from; i < pairs.size(); ++i) {
    const PAIR& pair = pairs[i];
    for (int k = 1; k <= SweepUi::kMaxQuestions + 1; ++k) {
      PLAN plan;
      plan.cancelAt = k;
      const RUN_RESULT r = runOnce(i, pair, k, plan, i + 1);
      if (!r.enabled) {
        line("S\t" + std::to_string(i) + "\tnot enabled");
        break;
      }
      if (r.cancelGiven) continue;
      // The run with no question left.
      if (numericFields(r.questions) > bestFields) {
        best = i;
        bestFields = numericFields(r.questions);
        bestQuestions = r.questions;
        bestSilent = r.silent;
      }
      break;
    }
    line("X\t" + std::to_string(i));
    if (i + 1 == pairs.size() || pairs[i + 1].id != pair.id) {
      if (best < pairs.size()) valueRuns(best, pairs[best], bestQuestions, i + 1, bestSilent);
      best = pairs.size();
      bestFields = 0;
      bestQuestions.clear();
    }
  }
  line("D");
}

// ---------------------------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------------------------

// Changes the user agreed to: a Yes to the question before the cancelled one. Matched by the
// question's text and the change.
const struct {
  const char* question;
  const char* change;
} kAgreed[] = {
    // "No closes nothing": Yes closes the modified documents.
    {"Some documents about to close are modified. Proceed?", "closed document"},
};

struct FINDING {
  int id;
  FIXTURE fixture;
  int k;
  std::string what;
};

struct DRIVER {
  std::vector<PAIR> pairs;
  std::vector<FINDING> failures;
  std::vector<std::string> notes;  // what the sweep met that is not a failure
  int runs = 0;
  int skipped = 0;
  int finishedPairs = 0;
  double maxWall = 0;
  std::map<int, double> rowSeconds;  // row -> wall time of all its runs
};

bool agreed(const std::string& change, const std::string& answeredYes) {
  for (const auto& a : kAgreed)
    if (change == a.change && answeredYes.find(a.question) != std::string::npos) return true;
  return false;
}

// Reads one worker's reports; returns the pair index to go on from (pairs.size() when done).
size_t driveWorker(DRIVER& d, size_t from, const std::string& logPath) {
  int fds[2];
  if (::pipe(fds) != 0) return d.pairs.size();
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
    setenv("TWK_SWEEP_FROM", std::to_string(from).c_str(), 1);
    ::execl("/proc/self/exe", "command_sweep_worker", "--gtest_filter=CommandSweepWorker.Run", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  const double limit = 120.0 * timeFactor();
  std::string buffer;
  size_t current = from, resume = from;
  int currentK = 0;
  bool running = false, done = false, started = false, hung = false;
  auto lastBegin = std::chrono::steady_clock::now();
  std::string pending;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready > 0) {
      char chunk[65536];
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, size_t(n));
      size_t eol;
      while ((eol = buffer.find('\n')) != std::string::npos) {
        const std::string l = buffer.substr(0, eol);
        buffer.erase(0, eol + 1);
        const std::vector<std::string> f = split(l, '\t');
        if (f.empty()) continue;
        started = true;
        if (f[0] == "B") {
          current = size_t(std::stoul(f[1]));
          currentK = std::stoi(f[2]);
          resume = size_t(std::stoul(f[3]));
          running = true;
          lastBegin = std::chrono::steady_clock::now();
        } else if (f[0] == "R" || f[0] == "V") {
          const bool valueRun = f[0] == "V";
          running = false;
          ++d.runs;
          d.maxWall = std::max(d.maxWall, std::stoi(f[7]) / 1000.0);
          const PAIR& pair = d.pairs[size_t(std::stoul(f[1]))];
          d.rowSeconds[pair.id] += std::stoi(f[7]) / 1000.0;
          const bool cancelled = f[4] == "1";
          const bool valueGiven = f[5] == "1", refused = f[6] == "1";
          const int grownMb = std::stoi(f[9]);
          const int k = std::stoi(f[2]);
          const std::string question = f.size() > 10 ? f[10] : "";
          const std::string said = f.size() > 11 ? f[11] : "";
          const bool failed = f.size() > 12 && f[12] == "1";
          const std::string agreedTo = f.size() > 13 ? f[13] : "";
          const bool silent = f.size() > 14 && f[14] == "1";
          const bool closingOnly = f.size() > 15 && f[15] == "1";
          // A typed value the command took, after which it made nothing and said nothing.
          if (valueRun && valueGiven && !refused && silent)
            d.failures.push_back({pair.id, pair.fixture, k, "ended without a result and without a message (" + question + ")"});
          if (grownMb > kMemoryLimitMb)
            d.failures.push_back({pair.id, pair.fixture, k, "took " + std::to_string(grownMb) + " MB more memory (" + question + ")"});
          if (std::stoi(f[8]) > 30000 * timeFactor())
            d.notes.push_back(menuPath(pair.id) + " [" + fixtureName(pair.fixture) + "] k=" + f[2] + ": " + f[8] +
                              " ms of processor time (" + question + ")");
          // The changes of this run, held until its R line tells whether it was cancelled.
          for (const std::string& c : split(pending, '\n')) {
            if (c.empty()) continue;
            const std::vector<std::string> cf = split(c, '\t');
            const bool destructive = cf[0] == "1";
            const std::string& change = cf[1];
            const std::string& where = cf[2];
            const bool cancelledRun = valueRun ? refused : cancelled;
            // What the user had is lost by a run the user cancelled, or by a run that failed.
            const bool lostBeforeFailing = !cancelledRun && failed && destructive;
            const bool lostAtCancel =
                cancelledRun && destructive && (!closingOnly || change == ChangeName(CHANGE::Kind::ClosedDocument));
            const bool fault = change == ChangeName(CHANGE::Kind::MarkedModified) ||
                               change == ChangeName(CHANGE::Kind::NonFiniteLayer) || lostAtCancel || lostBeforeFailing;
            const std::string text = change + ": " + where +
                                     (lostBeforeFailing ? " before the run failed with \"" + said + "\"" : "") +
                                     (question.empty() ? "" : " (" + question + ")");
            if (fault && !agreed(change, agreedTo)) d.failures.push_back({pair.id, pair.fixture, k, text});
            else if (cancelledRun && change != ChangeName(CHANGE::Kind::AddedFile))
              d.notes.push_back(menuPath(pair.id) + " [" + fixtureName(pair.fixture) + "] k=" + std::to_string(k) + ": " + text);
          }
          pending.clear();
          (void)said;
        } else if (f[0] == "F" && f.size() >= 4) {
          const PAIR& pair = d.pairs[size_t(std::stoul(f[1]))];
          const int k = std::stoi(f[2]);
          if (f[3] == "change" && f.size() >= 7) pending += f[4] + "\t" + f[5] + "\t" + f[6] + "\n";
          else if (f[3] == "refused")
            d.notes.push_back(menuPath(pair.id) + " [" + fixtureName(pair.fixture) + "]: its prompt refuses its own stored values: " +
                              (f.size() > 4 ? f[4] : ""));
          else if (f[3] == "window")
            d.notes.push_back(menuPath(pair.id) + " [" + fixtureName(pair.fixture) + "]: a window waits for the user: " + f[4]);
          else
            d.failures.push_back({pair.id, pair.fixture, k, f[3] + ": " + (f.size() > 4 ? f[4] : "")});
        } else if (f[0] == "S") {
          ++d.skipped;
        } else if (f[0] == "X") {
          current = resume = size_t(std::stoul(f[1])) + 1;
          currentK = 0;
          ++d.finishedPairs;
        } else if (f[0] == "D") {
          done = true;
        }
      }
    } else if (ready < 0) {
      break;
    }
    if (running && std::chrono::duration<double>(std::chrono::steady_clock::now() - lastBegin).count() > limit) {
      const PAIR& pair = d.pairs[current];
      d.failures.push_back({pair.id, pair.fixture, currentK,
                            "hang: still running after " + std::to_string(int(limit)) + " s"});
      ::kill(-pid, SIGKILL);
      running = false;
      hung = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (done) return d.pairs.size();
  if (!started) {
    d.failures.push_back({0, FIXTURE::None, 0, "the worker ended before its first run (log: " + logPath + ")"});
    return d.pairs.size();
  }
  if (hung) return resume;
  if (current >= d.pairs.size()) return d.pairs.size();
  // The worker ended inside a run, or between runs of the pair it was at.
  const PAIR& pair = d.pairs[current];
  const std::string why = WIFSIGNALED(status) ? "crash: signal " + std::to_string(WTERMSIG(status))
                                              : "crash: the worker ended with status " + std::to_string(WEXITSTATUS(status));
  d.failures.push_back({pair.id, pair.fixture, currentK,
                        why + (running ? "" : " after the run") + " (the worker's log: " + logPath + ")"});
  // The log's last lines show the report (a sanitizer's too) in the test's own output.
  std::ifstream log(logPath);
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  std::fprintf(stderr, "---- worker log at %s [%s] k=%d ----\n", menuPath(pair.id).c_str(), fixtureName(pair.fixture),
               currentK);
  for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "%s\n", lines[i].c_str());
  return std::max(resume, current + 1);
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
  size_t next = 0;
  int restarts = 0;
  while (next < d.pairs.size() && restarts < 200) {
    next = driveWorker(d, next, logPath);
    ++restarts;
  }

  std::ostringstream report;
  report << "Command sweep, shard " << (shard ? shard : "all") << ": " << d.pairs.size()
         << " row and fixture pairs, " << d.finishedPairs - d.skipped << " run (" << d.skipped << " not enabled there), " << d.runs
         << " runs, the longest " << d.maxWall << " s\n";
  std::map<std::string, std::vector<std::string>> byRow;
  for (const FINDING& f : d.failures)
    byRow[menuPath(f.id)].push_back(std::string("[") + fixtureName(f.fixture) + "] k=" + std::to_string(f.k) + ": " + f.what);
  report << "Failures: " << d.failures.size() << "\n";
  for (const auto& [row, list] : byRow) {
    report << "  " << row << "\n";
    for (const std::string& l : list) report << "    " << l << "\n";
  }
  std::vector<std::pair<double, int>> slowest;
  for (const auto& [id, seconds] : d.rowSeconds) slowest.push_back({seconds, id});
  std::sort(slowest.rbegin(), slowest.rend());
  report << "The slowest rows (all their runs):\n";
  for (size_t i = 0; i < slowest.size() && i < 8; ++i)
    report << "  " << slowest[i].first << " s  " << menuPath(slowest[i].second) << "\n";
  report << "Notes (additions before a cancelled question, windows, long runs): " << d.notes.size() << "\n";
  for (const std::string& n : d.notes) report << "  " << n << "\n";
  std::ofstream(reportFolder / (name + ".txt")) << report.str();
  std::printf("%s", report.str().c_str());
  EXPECT_TRUE(d.failures.empty()) << d.failures.size() << " failures; the report is above and in "
                                  << (reportFolder / (name + ".txt")).string();
}

}  // namespace

TEST(CommandSweep, Run) {
  if (std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  runSweep();
}

TEST(CommandSweepWorker, Run) {
  if (!std::getenv("TWK_SWEEP_WORKER")) GTEST_SKIP();
  // The offscreen platform's note on every window shown says nothing about the run.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (!text.contains(QStringLiteral("propagateSizeHints"))) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (type == QtFatalMsg) std::abort();
  });
  const int fd = std::atoi(std::getenv("TWK_SWEEP_FD"));
  const size_t from = size_t(std::atol(std::getenv("TWK_SWEEP_FROM")));
#if !defined(__SANITIZE_ADDRESS__)
  // A run that asks for gigabytes meets the limit (and its allocation failure) instead of the machine's.
  {
    std::ifstream status("/proc/self/status");
    std::string key;
    long virtualKb = 0;
    while (status >> key)
      if (key == "VmSize:") status >> virtualKb;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(virtualKb + (4L << 20)) * 1024;
    setrlimit(RLIMIT_AS, &limit);
  }
#endif
  Worker worker(fd);
  ASSERT_TRUE(worker.Start());
  worker.Run(sweepPairs(), from);
}
