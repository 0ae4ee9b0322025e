#pragma once
// The sweep driver's watch of a worker: where its run (or the stretch between its runs) stands, told
// by the processor time and thread states of the worker's processes (its process group and its
// descendants), never by the clock alone. A run may take its limit of processor time on each
// processor the worker may use (its affinity), however long a busy machine makes it on the clock;
// past that it spins and is a hang. A run none of whose threads ran and that took no processor time
// for a quiet stretch is blocked, at once. A run that does neither but goes on long past its limit
// while mostly waiting (a poll that never ends) is a hang by the last resort. Between runs the
// same, from the worker's last line, with five times a run's processor time. A verdict comes with
// the stacks of every thread of every process of the worker, taken before the caller kills it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "system/ProcessWatch.h"

namespace twk::sweep {

// The watch's limits, in seconds.
struct WATCH_LIMITS {
  double runSeconds = 120;  // a run's processor time on each processor the worker may use
  // A blocked run is seen after this stretch of no work: long past the longest a working run's
  // threads all wait at once (a tool starting, a file flushed on a busy disk: seconds), short
  // beside the minutes a run may take.
  double quietSeconds = 25;
  double lastSeconds = 600;  // the last resort's wall time, for a run that mostly waits
  double betweenRuns = 5;    // the stretch between runs may take this many times a run's processor time
  // The limits of the sweep, stretched by TWK_TIME_FACTOR on slow builds.
  static WATCH_LIMITS Scaled(double factor);
};

// A run judged hung or blocked: the failure's one line ("hang: ..." or "blocked: ..."), naming the
// processor time and the wall time, and the stacks of the worker's threads.
struct HANG {
  std::string what;
  std::string stacks;
};

class WorkerWatch {
 public:
  // worker: the leader of the worker's process group.
  WorkerWatch(pid_t worker, const WATCH_LIMITS& limits);

  // A run begins (its Begin line came), ends (its Run line came), or the worker said something
  // between runs: the watch counts from the next look.
  void RunBegins();
  void RunEnds();
  void Said();
  bool Running() const { return running_; }

  // How often it looks at the worker: the caller's poll waits no longer.
  double LookSeconds() const;
  // Looks at the worker when it is time, and judges; a verdict when the run (or the stretch between
  // runs) hangs or is blocked, with the stacks taken. The caller ends the processes (Pids()).
  std::optional<HANG> Check();
  // The worker's processes at the last look.
  const std::vector<pid_t>& Pids() const { return pids_; }

 private:
  twk::RunLimits limitsNow() const;

  WATCH_LIMITS limits_;
  twk::ProcessWatch processes_;
  twk::RunWatch watch_;
  bool running_ = false;
  bool restart_ = true;  // the next look starts the watch anew
  double lastLook_ = -1;
  std::vector<pid_t> pids_;
};

// Every thread's stack of each process (eu-stack, or gdb where eu-stack is missing or shows nothing),
// trimmed: frames by their function (addresses and arguments left out), threads of the same stack
// told once, at most `frames` frames a stack. A process whose stacks cannot be taken tells why.
std::string ThreadStacks(const std::vector<pid_t>& pids, int frames = 30);
// The same from a tool's output (eu-stack's or gdb's "thread apply all bt"), for one process.
std::string TrimStacks(const std::string& toolOutput, int frames = 30);

}  // namespace twk::sweep
