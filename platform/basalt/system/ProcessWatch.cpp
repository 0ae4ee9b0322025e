#include "system/ProcessWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace twk {

namespace {

// The fields of a /proc/<pid>/stat (or task/<tid>/stat) line that a look needs.
struct Stat {
  char state = '?';
  pid_t parent = 0, group = 0;
  unsigned long long own = 0, children = 0;  // ticks: utime + stime, cutime + cstime
  unsigned long long start = 0;
};

bool readStat(const char* path, Stat* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold blanks and parentheses.
  const char* close = std::strrchr(text, ')');
  if (!close) return false;
  unsigned long long field[20] = {};
  char state = '?';
  // From the state on: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime.
  const int got = std::sscanf(close + 1, " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                              &state, &field[0], &field[1], &field[2], &field[3], &field[4], &field[5], &field[6], &field[7],
                              &field[8], &field[9], &field[10], &field[11], &field[12], &field[13], &field[14], &field[15],
                              &field[16], &field[17], &field[18]);
  if (got < 20) return false;
  out->state = state;
  out->parent = pid_t(field[0]);
  out->group = pid_t(field[1]);
  out->own = field[10] + field[11];
  out->children = field[12] + field[13];
  out->start = field[18];
  return true;
}

pid_t numberOf(const char* name) {
  if (*name < '1' || *name > '9') return 0;
  char* end = nullptr;
  const long value = std::strtol(name, &end, 10);
  return *end == '\0' ? pid_t(value) : 0;
}

double secondsOfTicks(unsigned long long ticks) {
  static const double perSecond = double(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  return double(ticks) / perSecond;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The processes and their descendants by the kernel's lists of each thread's children; false where
// the kernel keeps no such lists. The first is the root; the others count only while they are of
// the root's group (a process's id may be another's by now).
bool descendantsByChildren(const std::vector<pid_t>& starts, std::map<pid_t, Stat>* members) {
  std::vector<pid_t> pending(starts.rbegin(), starts.rend());
  const pid_t root = starts.front();
  bool listed = false;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    Stat stat;
    if (members->count(pid) || !readStat(path, &stat)) continue;
    const bool start = std::find(starts.begin() + 1, starts.end(), pid) != starts.end();
    if (start && stat.group != root && !members->count(stat.parent)) continue;
    (*members)[pid] = stat;
    std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    DIR* tasks = ::opendir(path);
    if (!tasks) continue;
    while (const dirent* entry = ::readdir(tasks)) {
      const pid_t tid = numberOf(entry->d_name);
      if (!tid) continue;
      std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(pid), int(tid));
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      listed = true;
      std::string text;
      char chunk[512];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
      ::close(fd);
      for (const char* at = text.c_str(); *at;) {
        char* end = nullptr;
        const long child = std::strtol(at, &end, 10);
        if (end == at) break;
        if (child > 0) pending.push_back(pid_t(child));
        at = end;
      }
    }
    ::closedir(tasks);
  }
  return listed || !members->count(root);
}

// The process, its descendants and (with group) the processes of the group it leads, from a walk of
// every process of the machine.
void membersByScan(pid_t root, bool group, std::map<pid_t, Stat>* members) {
  std::map<pid_t, Stat> all;
  std::multimap<pid_t, pid_t> childrenOf;
  if (DIR* proc = ::opendir("/proc")) {
    char path[64];
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = numberOf(entry->d_name);
      if (!pid) continue;
      std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
      Stat stat;
      if (!readStat(path, &stat)) continue;
      all[pid] = stat;
      childrenOf.emplace(stat.parent, pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> pending;
  if (all.count(root)) pending.push_back(root);
  if (group)
    for (const auto& [pid, stat] : all)
      if (stat.group == root && pid != root) pending.push_back(pid);
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!members->emplace(pid, all[pid]).second) continue;
    const auto [from, to] = childrenOf.equal_range(pid);
    for (auto it = from; it != to; ++it) pending.push_back(it->second);
  }
}

}  // namespace

ProcessWatch::ProcessWatch(pid_t root, bool group, pid_t ignoredThread)
    : root_(root), group_(group), ignoredThread_(ignoredThread) {}

int ProcessWatch::Cores(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

ProcessLook ProcessWatch::Look() {
  ProcessLook look;
  look.seconds = steadySeconds();
  look.cores = Cores(root_);
  // The processes are found by the kernel's lists of children where it keeps them (a few reads
  // instead of hundreds); a group's processes outside the root's descendants (a descendant whose
  // parent ended) among every process of the machine, now and then, and followed in between.
  std::map<pid_t, Stat> members;
  const bool scan = !childrenListed_ || (group_ && looks_ % kScanEvery == 0);
  ++looks_;
  if (!scan) {
    std::vector<pid_t> starts{root_};
    starts.insert(starts.end(), outside_.begin(), outside_.end());
    childrenListed_ = descendantsByChildren(starts, &members);
  }
  if (scan || !childrenListed_) {
    members.clear();
    membersByScan(root_, group_, &members);
    outside_.clear();
    for (const auto& [pid, stat] : members)
      if (pid != root_ && !members.count(stat.parent)) outside_.push_back(pid);
  }
  look.rootEnded = !members.count(root_) || members[root_].state == 'Z' || members[root_].state == 'X';
  if (members.count(root_)) look.pids.push_back(root_);

  double total = 0;
  std::map<pid_t, Seen> seen;
  for (const auto& [pid, stat] : members) {
    double cpu = secondsOfTicks(stat.own + stat.children);
    if (pid != root_) look.pids.push_back(pid);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    if (DIR* tasks = ::opendir(path)) {
      while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = numberOf(entry->d_name);
        if (!tid) continue;
        char taskPath[96];
        std::snprintf(taskPath, sizeof taskPath, "/proc/%d/task/%d/stat", int(pid), int(tid));
        Stat thread;
        if (!readStat(taskPath, &thread)) continue;
        if (tid == ignoredThread_ && pid == root_) {
          cpu -= secondsOfTicks(thread.own);
          continue;
        }
        ++look.threads;
        // A thread in uninterruptible sleep waits for the disk (or the kernel): work that a busy
        // machine makes slow, not a wait of the run's own.
        if (thread.state == 'R' || thread.state == 'D') ++look.runnable;
      }
      ::closedir(tasks);
    }
    total += cpu;
    seen[pid] = Seen{stat.parent, cpu, stat.start};
  }
  // A process watched before and gone now went into its parent's count when the parent reaped it
  // (its children's time), where the parent (or the parent's parent, gone as well) is still
  // watched; otherwise nothing watched holds its time any more.
  for (const auto& [pid, before] : seen_) {
    const auto now = seen.find(pid);
    if (now != seen.end() && now->second.start == before.start) continue;
    bool reaped = false;
    pid_t parent = before.parent;
    for (int steps = 0; parent > 0 && steps < 64 && !reaped; ++steps) {
      reaped = seen.count(parent) > 0;
      const auto up = seen_.find(parent);
      if (up == seen_.end()) break;
      parent = up->second.parent;
    }
    if (!reaped) gone_ += before.cpuSeconds;
  }
  seen_ = std::move(seen);
  last_ = std::max(last_, total + gone_);
  look.cpuSeconds = last_;
  return look;
}

void RunWatch::Start(const ProcessLook& look, const RunLimits& limits) {
  limits_ = limits;
  start_ = look;
  looks_.assign(1, look);
  looksTaken_ = runnableLooks_ = 0;
}

void RunWatch::Add(const ProcessLook& look) {
  if (looks_.empty()) return;
  looks_.push_back(look);
  ++looksTaken_;
  if (look.runnable > 0) ++runnableLooks_;
  // Kept: the looks of the quiet stretch and the one at or before its start.
  while (looks_.size() > 2 && looks_[1].seconds <= look.seconds - limits_.quietSeconds) looks_.pop_front();
}

double RunWatch::CpuSeconds() const { return looks_.empty() ? 0 : looks_.back().cpuSeconds - start_.cpuSeconds; }
double RunWatch::WallSeconds() const { return looks_.empty() ? 0 : looks_.back().seconds - start_.seconds; }
double RunWatch::CpuLimit() const {
  return limits_.cpuSecondsPerCore * (looks_.empty() ? 1 : std::max(1, looks_.back().cores));
}
double RunWatch::StretchSeconds() const { return looks_.empty() ? 0 : looks_.back().seconds - looks_.front().seconds; }
double RunWatch::StretchCpuSeconds() const {
  return looks_.empty() ? 0 : looks_.back().cpuSeconds - looks_.front().cpuSeconds;
}
double RunWatch::RunnableShare() const { return looksTaken_ ? double(runnableLooks_) / looksTaken_ : 0; }

RunVerdict RunWatch::Verdict() const {
  if (looks_.size() < 2) return RunVerdict::Working;
  if (CpuSeconds() > CpuLimit()) return RunVerdict::Spinning;
  const ProcessLook& first = looks_.front();
  const ProcessLook& last = looks_.back();
  // Quiet: the looks over a whole stretch (enough of them that a watcher starved of its own looks
  // judges nothing) found no thread that ran, and the processes took next to no processor time.
  if (WallSeconds() >= limits_.earliestQuietSeconds && first.seconds <= last.seconds - limits_.quietSeconds) {
    const int looks = int(looks_.size()) - 1;
    int runnable = 0;
    for (size_t i = 1; i < looks_.size(); ++i) runnable += looks_[i].runnable > 0 ? 1 : 0;
    const double span = last.seconds - first.seconds;
    if (looks >= 4 && runnable <= limits_.quietRunnableShare * looks &&
        last.cpuSeconds - first.cpuSeconds <= limits_.quietCpuShare * span)
      return RunVerdict::Blocked;
  }
  if (WallSeconds() > limits_.lastSeconds && RunnableShare() < limits_.lastRunnableShare) return RunVerdict::Stalled;
  return RunVerdict::Working;
}

}  // namespace twk
