#pragma once
// The judge of the command sweep: what one run of a row did, as the worker saw it (its changes to
// the documents and folders, its messages, the question it was cancelled at, the kind of run), and
// the faults that makes. Some faults need the row's other runs: a run that took away what the user
// had and then ended without a result, whatever it said, is a fault only where the row makes a
// result in another of its runs (a row that deletes layers does so on every state); those runs are
// held by ROW_JUDGE until the row ends.
//
// The judge holds no state of the program: the sweep's driver and its own tests build RUN_FACTS.

#include <cstdint>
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

struct RUN_FACTS {
  RUN_KIND kind = RUN_KIND::Full;
  int rowId = 0;                // the command row run (its own rule may mark the document)
  std::string state;            // the state's name ("one", "one + film view off", "one / empty ROI")
  bool cancelled = false;       // the planned cancel was given
  bool valueGiven = false;      // the planned value was typed
  bool valueRefused = false;    // the value was refused and the prompt cancelled
  bool quietRow = false;        // the row's run with its stored values makes nothing visible either
  bool rowMadeResult = false;   // Edge: the row's run on the state it reached made a result
  bool shown = false;           // a text file or a window was shown
  int questions = 0;
  std::string question;         // where the run was cancelled or what it typed
  std::string agreedTo;         // the questions answered before the planned one
  std::string file;             // File: the damaged file given
  std::vector<MESSAGE> messages;
  std::vector<CHANGE> changes;
  // Edge: new real layers made of a series whose time points say nothing (equal, or two) that
  // hold one value other than 0 in every voxel (a fit's start values)
  std::vector<std::string> constantLayers;
  // Layers whose time points, echo times, b-values or other dynamic values became NaN or infinite.
  std::vector<std::string> nonFiniteDynamics;
  // The largest block asked of the allocator in one request, in MB (-1: beyond the address space),
  // and the memory a run may take.
  int64_t largestBlockMb = 0;
  int64_t memoryLimitMb = 512;
};

// The label of the program's working folder among the folders whose files the sweep compares.
constexpr const char* kWorkingFolder = "cwd/";

// A failure message: "<function> : <message>" (the program's failure report), or a box with the
// error or warning icon.
bool IsFailureMessage(const MESSAGE& message);
// A text that gives a number as inf or nan.
bool SaysNoNumber(const std::string& text);
// Something new the run made: a layer, an object, a document or a file, or a text or window shown.
bool MadeResult(const RUN_FACTS& run);
// Something the user had before the run that is lost or altered.
bool Destroyed(const RUN_FACTS& run);
// The run ended at a refusal of its input before any question: no question, no change, nothing
// shown, and a failure message (its text is the reason).
bool StoppedAtInputCheck(const RUN_FACTS& run);

// The faults of one run, each a line of the report.
std::vector<std::string> JudgeRun(const RUN_FACTS& run);

// The faults that need the row's other runs.
class ROW_JUDGE {
 public:
  void Add(const RUN_FACTS& run);
  // At the row's end: the held runs that took away what the user had and ended without a result,
  // where the row made a result in another run.
  std::vector<std::string> Finish();

 private:
  bool madeResult_ = false;
  std::vector<std::string> held_;
};

}  // namespace twk::sweep
