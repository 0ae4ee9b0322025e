#pragma once
// Where a piece of work stands, told by its processes rather than by the clock: their processor time
// and the states of their threads, read from /proc. A run that takes processor time at the pace its
// limit allows is slow, however long the clock says it took (a busy machine gives it a share of a
// processor); a run whose threads all wait and that takes no processor time for a stretch is blocked;
// one that takes more processor time than its limit spins. The tests' watches of a run (the command
// sweep's workers, a start-up script's waits) judge by it.
//
// Linux only. Times are in seconds (processor time counts every thread of every process watched,
// at the kernel's tick of 10 ms).

#include <sys/types.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace twk {

// One look at the processes watched.
struct ProcessLook {
  double seconds = 0;     // when it was taken (steady clock)
  double cpuSeconds = 0;  // their processor time, never less than at the look before
  int runnable = 0;       // their threads running or waiting for a processor (or for the disk)
  int threads = 0;
  int cores = 1;            // the processors the root may run on then (its affinity)
  bool rootEnded = false;   // the root has ended (its parent has yet to reap it) or is gone
  std::vector<pid_t> pids;  // the processes watched, the root first
};

// The processes of a piece of work: a process and its descendants, and with `group` every process of
// the process group it leads (a descendant whose parent ended, or one that left the group, stays
// counted). Their processor time is their own with that of their children already reaped; a
// process that ended where nothing watched reaped it keeps its last time in the count.
class ProcessWatch {
 public:
  // ignoredThread: a thread of the root whose own processor time and state are left out (the
  // thread that watches its own process).
  explicit ProcessWatch(pid_t root, bool group, pid_t ignoredThread = 0);

  ProcessLook Look();
  pid_t Root() const { return root_; }

  // The processors a process may run on (its affinity), at least one.
  static int Cores(pid_t pid);

 private:
  struct Seen {
    pid_t parent = 0;
    double cpuSeconds = 0;
    unsigned long long start = 0;  // its start time, which tells a reused id apart
  };
  pid_t root_;
  bool group_;
  pid_t ignoredThread_;
  std::map<pid_t, Seen> seen_;  // the processes of the last look
  double gone_ = 0;             // the processor time of processes that ended unreaped by the watched
  double last_ = 0;
  // The kernel lists each thread's children (else every look walks every process); the group's
  // processes outside the root's descendants, as the last walk of every process found them.
  bool childrenListed_ = true;
  std::vector<pid_t> outside_;
  long looks_ = 0;
  static constexpr long kScanEvery = 10;
};

enum class RunVerdict {
  Working,   // still running at a pace its limits allow
  Blocked,   // no thread ran and no processor time was taken for the quiet stretch
  Spinning,  // more processor time than its limit
  Stalled,   // past the last resort's wall time, mostly waiting (a wait or poll that never ends)
};

// The limits of a run, in seconds.
struct RunLimits {
  // Processor time of all its processes a processor the root may use (at the last look), past
  // which it spins.
  double cpuSecondsPerCore = 120;
  double quietSeconds = 25;    // the stretch with no work that makes it blocked
  // What a quiet stretch may hold: looks that found a runnable thread (a share of them) and
  // processor time (seconds a second); a poll that wakes for a moment now and then stays quiet.
  double quietRunnableShare = 0;
  double quietCpuShare = 0.01;
  double earliestQuietSeconds = 0;  // no Blocked verdict before the run has lasted this long
  double lastSeconds = 600;         // the last resort's wall time
  double lastRunnableShare = 0.25;  // ... when its looks found a runnable thread in fewer than this share
};

// The looks at a run since it began, judged against its limits.
class RunWatch {
 public:
  RunWatch() = default;
  // The run begins at this look.
  void Start(const ProcessLook& look, const RunLimits& limits);
  void Add(const ProcessLook& look);
  RunVerdict Verdict() const;

  bool Started() const { return !looks_.empty(); }
  double CpuSeconds() const;   // since the start
  double WallSeconds() const;  // since the start
  double CpuLimit() const;     // the processor time it may take, at the last look's cores
  // The stretch that ends at the last look (the quiet stretch, or less where fewer looks were
  // kept): its length and the processor time in it.
  double StretchSeconds() const;
  double StretchCpuSeconds() const;
  // The share of the looks since the start that found a runnable thread.
  double RunnableShare() const;
  const RunLimits& Limits() const { return limits_; }
  const ProcessLook& Last() const { return looks_.back(); }

 private:
  RunLimits limits_;
  ProcessLook start_;
  std::deque<ProcessLook> looks_;  // since the start; the oldest kept is at or before the quiet stretch's start
  int looksTaken_ = 0, runnableLooks_ = 0;
};

}  // namespace twk
