// Measures the benchmarks share: the process's peak resident memory and the best time of a Python
// peer (Debian's own /usr/bin/python3) run on the same data in the same run.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "TwkMem.h"

namespace twk::bench {

// Peak resident memory of this process so far, in megabytes.
inline double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// The machine's 1-minute load average, printed beside the figures: on a busy machine the all-cores
// runs fall short of the core count whatever the code does.
inline double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double load = -1;
  f >> load;
  return load;
}

// Starts a new peak of resident memory: the kernel's high-water mark is set to what is resident
// now, so that residentPeakMegabytes() afterwards tells the peak of the work that follows. Freed
// volume-sized blocks kept for reuse are given back first: the work that follows is measured as
// if it ran first, neither lighter for reusing them nor heavier for holding them.
inline void resetResidentPeak() {
  pf_release_kept_blocks();
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The resident memory now, in megabytes.
inline double residentMegabytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The resident high-water mark (VmHWM) in megabytes since the last resetResidentPeak().
inline double residentPeakMegabytes() {
  std::ifstream f("/proc/self/status");
  std::string key;
  double kb = -1;
  while (f >> key) {
    if (key == "VmHWM:") {
      f >> kb;
      break;
    }
    f.ignore(1 << 12, '\n');
  }
  return kb / 1024.0;
}

// Seconds the Python statement takes after its setup, best of `repeats`; `imports` opens the
// script. -1 when Python cannot be run or prints no time.
inline double pythonBestSeconds(const std::string& imports, const std::string& setup, const std::string& statement,
                                int repeats = 3) {
  char path[] = "/tmp/twk_bench_XXXXXX.py";
  const int fd = ::mkstemps(path, 3);
  if (fd < 0) return -1;
  const std::string script = imports + "\nimport time\n" + setup + "\nbest = 1e9\nfor i in range(" + std::to_string(repeats) + "):\n"
                             "    t = time.perf_counter()\n    " + statement +
                             "\n    best = min(best, time.perf_counter() - t)\nprint(best)\n";
  const bool written = ::write(fd, script.data(), script.size()) == ssize_t(script.size());
  ::close(fd);
  double seconds = -1;
  if (written) {
    if (FILE* p = ::popen((std::string("/usr/bin/python3 ") + path).c_str(), "r")) {
      if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
      ::pclose(p);
    }
  }
  std::remove(path);
  return seconds;
}

// Seconds of one call of fn on the steady clock.
template <class Fn>
double secondsOf(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best times of the project and its peer over alternating rounds (ours, peer, ours, peer, ...), so
// that a change of the machine's load falls on both sides alike. Each callable returns its seconds
// (a peer may return -1 when it cannot run; its best then stays -1).
struct Rounds {
  double ours = 1e30, peer = 1e30;
};
template <class Ours, class Peer>
Rounds alternate(int rounds, Ours&& ours, Peer&& peer) {
  Rounds best;
  for (int r = 0; r < rounds; ++r) {
    best.ours = std::min(best.ours, ours());
    const double p = peer();
    if (p >= 0) best.peer = std::min(best.peer, p);
  }
  if (best.peer >= 1e30) best.peer = -1;
  return best;
}

}  // namespace twk::bench
