#pragma once
// The automatic build test: System > Test reruns the program's main features on stored data and
// counts the results that differ from stored references.
//
// A run saves the user options, forces four of them, sets BuildTestRunning, runs the selected groups
// in a fixed order (core, dynamic, DICOM, segmentation, registration) and ends with one summary box
// ("Number of tests failed = %u\n" and the failure list), or, when a test could not run, with
// "Automatic Build Test failed" and the memory residual, then the failure list naming that test.
// Options, BuildTestRunning and the program-wide records the tests change are restored on every
// exit. While a run is in progress every command is refused. The tests close every open document;
// before the first one a run checks that its data folder exists (without it: the folder named as
// missing, then the failure path, no document closed) and asks "Some documents about to close are
// modified. Proceed?" when one is modified (No: the run does not start). A run of empty groups
// closes nothing.
//
// The data: the folder named by TARNWICK_ABT_ROOT, else "TarnwickABT" beside the program; each test
// works in its own subfolder. TARNWICK_ABT_LOG=<file> writes every message box of the run to that
// file instead of showing it (unattended runs); TARNWICK_ABT_REBASELINE: BuildTestHarness.h.
//
// ADDING A TEST: write `bool ABT_TestName(CString root, CString* failureList, uint32_t* failureCount)`
// in the group's file and add one ABT_TEST row to the group's list (ABT_CoreTests(), ... in run
// order) with its label and the command-table operations it drives: a row whose operation is not
// bound yet records "\n<label> - NOT AVAILABLE\n" instead of running, and tests/abt/not_available.txt
// lists it (the issue that builds the feature removes the line and adds the references).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CString.h"

// Set while a run is in progress; document loading reads it (through the document hooks) to give
// 4D raw volumes of unknown modality no modality question.
extern bool BuildTestRunning;

// A test: it owns its copy of the root, appends its failures, and returns false only when it could
// not run (the run then ends on its failure path).
using ABT_TEST_RUN = std::function<bool(CString root, CString* failureList, uint32_t* failureCount)>;

struct ABT_TEST {
  CString label;                        // named in the summary when it did not run
  std::vector<std::string> operations;  // command-table operations it drives (NOT AVAILABLE when unbound)
  ABT_TEST_RUN run;                     // empty: the test itself is not built yet (NOT AVAILABLE)
};

enum ABT_GROUP : int { ABT_CORE = 0, ABT_DYNAMIC, ABT_DICOM, ABT_SEGMENTATION, ABT_REGISTRATION, ABT_GROUP_COUNT };

// The tests of each group in run order.
using ABT_GROUPS = std::array<std::vector<ABT_TEST>, ABT_GROUP_COUNT>;

// The seven selections of a run, in the entry's parameter order.
struct ABT_SELECTIONS {
  bool dynamic = false, fastRegistration = false, slowRegistration = false, petWorkflow = false, dicom = false,
       core = false, segmentation = false;
};

// The entry of the nine menu rows: true when every selected group ran to its end.
bool ABT_RunAutomaticBuildTest(bool dynamic, bool fastRegistration, bool slowRegistration, bool petWorkflow,
                               bool dicom, bool core, bool segmentation);
// The same run over the given groups (the entry passes ABT_ProgramGroups(); tests pass stand-ins).
bool ABT_RunGroups(const ABT_SELECTIONS& selections, const ABT_GROUPS& groups);

// The selections of a menu row's mode argument: 1 EdgeWave (core), 2 Dynamic Framework, 3 PET
// workflow, 4 DICOM, 5 Segmentation, 6 Fast Registration, 7 Slow Registration, 0 Full, 8 Full
// without Registration.
ABT_SELECTIONS ABT_MenuSelections(int mode);

// The data folder of a run (see above), without a trailing separator.
CString ABT_RootFolder();

// The program's groups; each group's list is built in its own file.
ABT_GROUPS ABT_ProgramGroups();
std::vector<ABT_TEST> ABT_CoreTests();
std::vector<ABT_TEST> ABT_DynamicTests();
std::vector<ABT_TEST> ABT_DicomTests();
std::vector<ABT_TEST> ABT_SegmentationTests();
std::vector<ABT_TEST> ABT_RegistrationTests();

// The kinetic-model case of the dynamic group (DynamicTests.cpp): the case document of the model
// and variant fitted twice (result text, then maps), each compared with its stored reference; the
// host's conversion records and the option "LoadDMDBfromTWK" restored on every path. False, after
// "Didu Model Failed: <model>", when the case could not run (unknown case, no plug-in, an input
// function or document that does not load, a document without a 4D volume and a ROI).
bool ABT_DIDU(CString root, int model, int variant, CString* failureList, uint32_t* failureCount);

// The refusal text of a command started while a run is in progress.
inline constexpr const wchar_t* kABT_AlreadyRunning = L"The automatic build test is already running";
