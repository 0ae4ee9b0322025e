#include "BuildTestDriver.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "AppOptions.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "CommandTable.h"
#include "DisplaySwitches.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "FrameTools.h"
#include "KineticSetup.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "anndata/AnnData.h"
#include "paths/FilePaths.h"

bool BuildTestRunning = false;

namespace {

// Every message box of an unattended run goes to the log file and returns at once; the other
// questions go on to the interface that was installed.
class LogUi : public twk::abt::ForwardingUi {
 public:
  LogUi(twk::Ui& next, std::string path) : ForwardingUi(next), path_(std::move(path)) {}
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    if (FILE* fp = std::fopen(path_.c_str(), "ab")) {
      const unsigned icon = type & 0xF0u;
      const char* kind = icon == MB_ICONERROR ? "error" : icon == MB_ICONINFORMATION ? "information"
                         : icon == MB_ICONWARNING ? "warning" : icon == MB_ICONQUESTION ? "question" : "none";
      const std::string body = text.toUtf8();
      std::fprintf(fp, "=== box (%s) %s\n%s\n=== end\n", kind, caption.toUtf8().c_str(), body.c_str());
      std::fclose(fp);
    }
    const unsigned buttons = type & 0xFu;
    return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDYES : IDOK;
  }

 private:
  std::string path_;
};

// What a run changes program-wide, put back when the run ends however it ends: the options record,
// the kinetic-model set-up, BuildTestRunning, the command refusal, the log interface.
class RunScope {
 public:
  RunScope() : saved_(TW_Options()) {
    setup_.emplace();
    USEROPT& options = TW_EditOptions();
    options.loadDmdbFromTwk = 1;
    options.verifyModality = 0;
    options.imageOpenLayout = 1;
    options.projViewConvention = 1;
    BuildTestRunning = true;
    if (const char* log = std::getenv("TARNWICK_ABT_LOG"); log && *log) {
      log_ = std::make_unique<LogUi>(twk::ui(), log);
      previousUi_ = twk::setUi(log_.get());
    }
    // Menus stay live during a run; every command they start is refused until it ends.
    previousRecorder_ = TW_SetCommandRecorder([](const TW_COMMAND_CALL&) {
      twk::ui().messageBox(kABT_AlreadyRunning, L"Tarnwick", MB_OK | MB_ICONINFORMATION);
      return true;
    });
  }
  ~RunScope() { Restore(); }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  // Restores everything but the log, which still takes the final boxes.
  void Restore() {
    if (restored_) return;
    restored_ = true;
    // The display switches are not the run's to give back: a live window or a workflow that held them
    // off when the run began gives them back itself, also where it ended during the run (its documents
    // closed), so they stay as the run leaves them.
    const TW_DISPLAY_SWITCHES switches = TW_CurrentDisplaySwitches();
    TW_EditOptions() = saved_;
    TW_SetDisplaySwitches(switches);
    setup_.reset();
    BuildTestRunning = false;
    TW_SetCommandRecorder(std::move(previousRecorder_));
  }
  void EndLog() {
    if (log_) twk::setUi(previousUi_);
    log_.reset();
  }

 private:
  USEROPT saved_;
  std::optional<TW_KINETIC_SETUP_KEEPER> setup_;
  bool restored_ = false;
  std::unique_ptr<LogUi> log_;
  twk::Ui* previousUi_ = nullptr;
  TW_COMMAND_RECORDER previousRecorder_;
};

void closeAllDocuments() { TW_CloseAllDocumentsBut(nullptr, false); }

struct RunState {
  CString failureList;
  uint32_t failureCount = 0;
  uint32_t notAvailable = 0;  // entries that are NOT AVAILABLE, not differences
  CString failedTest;         // the test that could not run
  std::vector<CString> notRun;
};

bool selected(const ABT_SELECTIONS& s, int group) {
  switch (group) {
    case ABT_CORE: return s.core;
    case ABT_DYNAMIC: return s.dynamic;
    case ABT_DICOM: return s.dicom;
    case ABT_SEGMENTATION: return s.segmentation;
    case ABT_REGISTRATION: return s.fastRegistration;
    default: return false;
  }
}

bool operationsBound(const ABT_TEST& test) {
  for (const std::string& operation : test.operations)
    if (!TW_OperationBound(operation.c_str())) return false;
  return true;
}

// Runs one group's tests in order. False when a test could not run; the DICOM group stops (true)
// after the first test that leaves a difference in the failure list.
bool runGroup(int group, const std::vector<ABT_TEST>& tests, const CString& root, RunState& state, bool showElapsed) {
  const int64_t counter = PR_GetPerformanceCounter();
  for (size_t i = 0; i < tests.size(); ++i) {
    const ABT_TEST& test = tests[i];
    bool ran = true;
    if (!test.run || !operationsBound(test)) {
      ABT_RecordNotAvailable(test.label, &state.failureList, &state.failureCount);
      ++state.notAvailable;
    } else {
      try {
        const ABT_RebaselineScope rebaseline(test.label);
        ran = test.run && test.run(root, &state.failureList, &state.failureCount);
      } catch (const std::exception&) {
        ran = false;
      } catch (...) {
        ran = false;
      }
      closeAllDocuments();
    }
    if (!ran) {
      state.failedTest = test.label;
      for (size_t k = i + 1; k < tests.size(); ++k) state.notRun.push_back(tests[k].label);
      return false;
    }
    if (group == ABT_DICOM && state.failureCount > state.notAvailable) {
      for (size_t k = i + 1; k < tests.size(); ++k) state.notRun.push_back(tests[k].label);
      return true;
    }
  }
  if (group == ABT_CORE) PR_GetElapsedTime(counter, showElapsed);
  if (group == ABT_DICOM && state.failureCount == state.notAvailable) PR_EndMemcheck();
  return true;
}

CString notRunText(const std::vector<CString>& labels) {
  CString text;
  for (const CString& label : labels) {
    text += L"\n";
    text += label;
    text += L" - NOT RUN\n";
  }
  return text;
}

}  // namespace

ABT_SELECTIONS ABT_MenuSelections(int mode) {
  ABT_SELECTIONS s;
  switch (mode) {
    case 1: s.core = true; break;
    case 2: s.dynamic = true; break;
    case 3: s.petWorkflow = true; break;
    case 4: s.dicom = true; break;
    case 5: s.segmentation = true; break;
    case 6: s.fastRegistration = true; break;
    case 7: s.slowRegistration = true; break;
    case 0:
      s.dynamic = s.fastRegistration = s.petWorkflow = s.dicom = s.core = s.segmentation = true;
      break;
    case 8: s.dynamic = s.petWorkflow = s.dicom = s.core = s.segmentation = true; break;
    default: break;
  }
  return s;
}

CString ABT_RootFolder() {
  if (const char* root = std::getenv("TARNWICK_ABT_ROOT"); root && *root) {
    CString folder = CString::fromUtf8(root);
    while (folder.GetLength() > 1 && (folder[folder.GetLength() - 1] == L'/' || folder[folder.GetLength() - 1] == L'\\'))
      folder = folder.Left(folder.GetLength() - 1);
    return folder;
  }
  CString program;
  TW_GetProgramFolder(&program);
  return PR_JoinPath(program, L"TarnwickABT");
}

ABT_GROUPS ABT_ProgramGroups() {
  ABT_GROUPS groups;
  groups[ABT_CORE] = ABT_CoreTests();
  groups[ABT_DYNAMIC] = ABT_DynamicTests();
  groups[ABT_DICOM] = ABT_DicomTests();
  groups[ABT_SEGMENTATION] = ABT_SegmentationTests();
  groups[ABT_REGISTRATION] = ABT_RegistrationTests();
  return groups;
}

bool ABT_RunGroups(const ABT_SELECTIONS& selections, const ABT_GROUPS& groups) {
  RunState state;
  RunScope scope;
  PR_ResetAllocMemInfo();
  const int64_t startTotal = PR_GetTotalAllocSize();
  const CString root = ABT_RootFolder();
  const std::clock_t start = std::clock();
  const int64_t startCounter = PR_GetPerformanceCounter();
  // The core group reports its elapsed time when exactly two groups are selected (no menu row does).
  const bool showElapsed = int(selections.dynamic) + selections.fastRegistration + selections.slowRegistration +
                               selections.petWorkflow + selections.dicom + selections.core +
                               selections.segmentation ==
                           2;

  // The tests close every open document as they end. A run with tests to run checks its data tree
  // and asks about the user's modified documents before any of them closes.
  bool runsTests = false;
  for (int group = 0; group < ABT_GROUP_COUNT; ++group)
    runsTests = runsTests || (selected(selections, group) && !groups[size_t(group)].empty());
  bool ok = true;
  if (runsTests && !PR_FolderExists(root, true)) {
    // Without its data no test can run: the first is named as the one that could not, the others
    // as not run, and the user's documents stay open.
    ok = false;
    bool first = true;
    for (int group = 0; group < ABT_GROUP_COUNT; ++group) {
      if (!selected(selections, group)) continue;
      for (const ABT_TEST& test : groups[size_t(group)]) {
        if (first) state.failedTest = test.label;
        else state.notRun.push_back(test.label);
        first = false;
      }
    }
  } else if (runsTests) {
    // No at the question: the run does not start and nothing is closed.
    if (!TW_MayCloseAllDocumentsBut(nullptr)) {
      scope.Restore();
      scope.EndLog();
      return false;
    }
    closeAllDocuments();
    for (int group = 0; group < ABT_GROUP_COUNT; ++group) {
      if (!selected(selections, group)) continue;
      if (!ok) {
        for (const ABT_TEST& test : groups[size_t(group)]) state.notRun.push_back(test.label);
        continue;
      }
      ok = runGroup(group, groups[size_t(group)], root, state, showElapsed);
    }
    closeAllDocuments();
  }
  scope.Restore();

  if (ok) {
    CString elapsed;
    elapsed.Format(L"Automatic Build Test: %.1lf s (processor %.1lf s)", PR_GetElapsedTime(startCounter, false),
                   double(std::clock() - start) / CLOCKS_PER_SEC);
    twk::ui().setStatusText(elapsed);
    CString summary;
    summary.Format(L"Number of tests failed = %u\n", state.failureCount);
    summary += state.failureList;
    summary += notRunText(state.notRun);
    twk::ui().messageBox(summary, L"Tarnwick", MB_OK | (state.failureCount ? MB_ICONERROR : MB_ICONINFORMATION));
  } else {
    const int64_t residual = PR_GetTotalAllocSize() - startTotal;
    CString failed = L"Automatic Build Test failed";
    failed.AppendFormat(L"\nMemory Residual = %I64d bytes\n", residual);
    twk::ui().messageBox(failed, L"Tarnwick", MB_OK);
    CString list = state.failureList;
    list += L"\n";
    list += state.failedTest.IsEmpty() ? CString(L"(unnamed test)") : state.failedTest;
    list += L" - COULD NOT RUN\n";
    list += notRunText(state.notRun);
    twk::ui().messageBox(list, L"Tarnwick", MB_OK | MB_ICONERROR);
  }
  scope.EndLog();
  return ok;
}

bool ABT_RunAutomaticBuildTest(bool dynamic, bool fastRegistration, bool slowRegistration, bool petWorkflow,
                               bool dicom, bool core, bool segmentation) {
  ABT_SELECTIONS s;
  s.dynamic = dynamic;
  s.fastRegistration = fastRegistration;
  s.slowRegistration = slowRegistration;
  s.petWorkflow = petWorkflow;
  s.dicom = dicom;
  s.core = core;
  s.segmentation = segmentation;
  return ABT_RunGroups(s, ABT_ProgramGroups());
}

// The groups of later issues start empty: an empty group returns true at once.

TW_COMMAND_BINDINGS(build_test) {
  TW_BindOperation("ABT_RunAutomaticBuildTest", [](const TW_COMMAND_CALL& c) {
    if (BuildTestRunning) {
      twk::ui().messageBox(kABT_AlreadyRunning, L"Tarnwick", MB_OK | MB_ICONINFORMATION);
      return;
    }
    const ABT_SELECTIONS s = ABT_MenuSelections(c.Int(0));
    ABT_RunAutomaticBuildTest(s.dynamic, s.fastRegistration, s.slowRegistration, s.petWorkflow, s.dicom, s.core,
                              s.segmentation);
  });
  TW_DocumentHooks().buildTestRunning = [] { return BuildTestRunning; };
}
