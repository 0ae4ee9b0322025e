#include "WorkerWatch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace twk::sweep {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds as the failure tells them: hundredths below ten, tenths below a hundred.
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 10 ? "%.2f" : s < 100 ? "%.1f" : "%.0f", s);
  return text;
}

// A command's output (its standard error too) and its exit status.
int runCommand(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output->append(chunk, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool onPath(const char* tool) {
  std::string out;
  return runCommand(std::string("command -v ") + tool, &out) == 0 && !out.empty();
}

std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A frame by its function: "#3  0x00007f.. in foo (a=1, b=<optimized out>) at x.cpp:12" (gdb) or
// "#3  0x00007f.. foo" (eu-stack) -> "foo at x.cpp:12" / "foo".
std::string frameText(std::string line) {
  size_t at = line.find_first_not_of(' ', line.find(' '));  // past "#3"
  if (at == std::string::npos) return std::string();
  line = line.substr(at);
  if (line.rfind("0x", 0) == 0) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) line = line.substr(space + 1);  // an address alone stays
    if (line.rfind("in ", 0) == 0) line = line.substr(3);
  }
  // gdb's arguments: from the first " (" to its matching parenthesis.
  const size_t open = line.find(" (");
  if (open != std::string::npos) {
    int depth = 0;
    size_t close = open + 1;
    for (; close < line.size(); ++close) {
      if (line[close] == '(') ++depth;
      else if (line[close] == ')' && --depth == 0) break;
    }
    if (close < line.size()) line = line.substr(0, open) + line.substr(close + 1);
  }
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

}  // namespace

WATCH_LIMITS WATCH_LIMITS::Scaled(double factor) {
  WATCH_LIMITS limits;
  limits.runSeconds *= factor;
  limits.quietSeconds *= factor;
  limits.lastSeconds *= factor;
  return limits;
}

WorkerWatch::WorkerWatch(pid_t worker, const WATCH_LIMITS& limits) : limits_(limits), processes_(worker, true) {}

void WorkerWatch::RunBegins() {
  running_ = true;
  restart_ = true;
}

void WorkerWatch::RunEnds() {
  running_ = false;
  restart_ = true;
}

void WorkerWatch::Said() {
  if (!running_) restart_ = true;
}

double WorkerWatch::LookSeconds() const { return std::clamp(limits_.quietSeconds / 20, 0.05, 1.0); }

twk::RunLimits WorkerWatch::limitsNow() const {
  twk::RunLimits limits;
  limits.cpuSecondsPerCore = running_ ? limits_.runSeconds : limits_.betweenRuns * limits_.runSeconds;
  limits.quietSeconds = limits_.quietSeconds;
  // Quiet: no look found a thread that ran, and the processes took at most a hundredth of a
  // processor (a timer that wakes the event loop a few times a second takes far less).
  limits.quietRunnableShare = 0;
  limits.quietCpuShare = 0.01;
  limits.lastSeconds = limits_.lastSeconds;
  limits.lastRunnableShare = 0.25;
  return limits;
}

std::optional<HANG> WorkerWatch::Check() {
  const double now = steadySeconds();
  if (lastLook_ >= 0 && now - lastLook_ < LookSeconds()) return std::nullopt;
  lastLook_ = now;
  const twk::ProcessLook look = processes_.Look();
  pids_ = look.pids;
  // An ended worker is the pipe's to tell (it closes when the last process holding it ends).
  if (look.rootEnded && look.pids.size() <= 1) return std::nullopt;
  if (restart_ || !watch_.Started()) {
    watch_.Start(look, limitsNow());
    restart_ = false;
    return std::nullopt;
  }
  watch_.Add(look);
  const twk::RunVerdict verdict = watch_.Verdict();
  if (verdict == twk::RunVerdict::Working) return std::nullopt;

  const std::string cpu = seconds(watch_.CpuSeconds()), wall = seconds(watch_.WallSeconds());
  const std::string quiet = "nothing ran for " + seconds(watch_.StretchSeconds()) + " s (" +
                            seconds(watch_.StretchCpuSeconds()) + " s of processor time, no thread runnable)";
  const int cores = std::max(1, look.cores);
  const std::string limit = seconds(watch_.CpuLimit()) + " s (" + seconds(watch_.Limits().cpuSecondsPerCore) +
                            (cores == 1 ? std::string(" s on the one processor") : " s on each of the " + std::to_string(cores) + " processors") +
                            " the worker may use)";
  const std::string waiting = "its threads waiting in " +
                              std::to_string(int(100 * (1 - watch_.RunnableShare()) + 0.5)) + " % of the looks";
  HANG hang;
  if (running_) {
    switch (verdict) {
      case twk::RunVerdict::Blocked:
        hang.what = "blocked: " + quiet + "; " + cpu + " s of processor time in " + wall + " s of wall time since the run began";
        break;
      case twk::RunVerdict::Spinning:
        hang.what = "hang: " + cpu + " s of processor time in " + wall + " s of wall time, past the run's limit of " + limit;
        break;
      default:
        hang.what = "hang: still running after " + wall + " s of wall time with " + cpu + " s of processor time, " + waiting +
                    " (a wait or poll that never ends)";
        break;
    }
  } else {
    const std::string silent = "the worker said nothing for " + wall + " s of wall time between runs";
    switch (verdict) {
      case twk::RunVerdict::Blocked:
        hang.what = "blocked: " + silent + " (" + cpu + " s of processor time), and " + quiet;
        break;
      case twk::RunVerdict::Spinning:
        hang.what = "hang: " + silent + ", taking " + cpu + " s of processor time, past its limit of " + limit;
        break;
      default:
        hang.what = "hang: " + silent + ", with " + cpu + " s of processor time, " + waiting;
        break;
    }
  }
  hang.stacks = ThreadStacks(pids_);
  return hang;
}

std::string TrimStacks(const std::string& toolOutput, int frames) {
  // Threads in their order, each a list of frames; threads of the same frames told together.
  std::vector<std::pair<std::string, std::vector<std::string>>> threads;
  std::istringstream in(toolOutput);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("TID ", 0) == 0) {
      threads.push_back({line.substr(4, line.find(':') - 4), {}});
    } else if (line.rfind("Thread ", 0) == 0) {
      // gdb: Thread 2 (Thread 0x7f.. (LWP 1235) "name"):
      const size_t lwp = line.find("(LWP ");
      const std::string id = lwp == std::string::npos ? line.substr(7, line.find(' ', 7) - 7)
                                                      : line.substr(lwp + 5, line.find(')', lwp) - lwp - 5);
      threads.push_back({id, {}});
    } else if (line.size() > 1 && line[0] == '#' && std::isdigit(static_cast<unsigned char>(line[1])) && !threads.empty()) {
      threads.back().second.push_back(frameText(line));
    }
  }
  if (threads.empty()) {
    // Nothing taken: the tool's own words say why (a process it may not trace, say).
    std::string why;
    std::istringstream lines(toolOutput);
    int n = 0;
    for (std::string line; std::getline(lines, line) && n < 12; ++n) why += "    " + line + "\n";
    return "    (no stacks)\n" + why;
  }
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> alike;  // frames -> threads
  for (const auto& [id, stack] : threads) {
    auto it = std::find_if(alike.begin(), alike.end(), [&stack](const auto& a) { return a.first == stack; });
    if (it == alike.end()) alike.push_back({stack, {id}});
    else it->second.push_back(id);
  }
  std::string out;
  for (const auto& [stack, ids] : alike) {
    std::string names;
    for (const std::string& id : ids) names += (names.empty() ? "" : ", ") + id;
    out += ids.size() == 1 ? "    thread " + names + ":\n" : "    threads " + names + " (" + std::to_string(ids.size()) + " alike):\n";
    for (size_t i = 0; i < stack.size() && int(i) < frames; ++i) out += "      #" + std::to_string(i) + " " + stack[i] + "\n";
    if (int(stack.size()) > frames) out += "      ... " + std::to_string(stack.size() - size_t(frames)) + " frames more\n";
  }
  return out;
}

std::string ThreadStacks(const std::vector<pid_t>& pids, int frames) {
  static const bool euStack = onPath("eu-stack"), gdb = onPath("gdb");
  std::string out;
  for (const pid_t pid : pids) {
    const std::string id = std::to_string(pid);
    out += "  process " + id + " (" + processName(pid) + "):\n";
    std::string text;
    // eu-stack takes a process's stacks in a fraction of a second; gdb, the fallback, in seconds.
    if (euStack) runCommand("timeout -k 5 60 eu-stack -p " + id, &text);
    if (gdb && (!euStack || text.find("\n#") == std::string::npos))
      runCommand("timeout -k 5 120 gdb -batch -nx -p " + id + " -ex 'thread apply all bt' </dev/null", &text);
    if (!euStack && !gdb) text = "neither eu-stack nor gdb is installed (scripts/install-deps.sh installs them)";
    out += TrimStacks(text, frames);
  }
  return out;
}

}  // namespace twk::sweep
