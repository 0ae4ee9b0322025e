// Measures the benchmarks share: the process's peak resident memory and the best time of a Python
// peer (Debian's own /usr/bin/python3) run on the same data in the same run.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace twk::bench {

// Peak resident memory of this process so far, in megabytes.
inline double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Seconds the Python statement takes after its setup, best of three; `imports` opens the script.
// -1 when Python cannot be run or prints no time.
inline double pythonBestSeconds(const std::string& imports, const std::string& setup, const std::string& statement) {
  char path[] = "/tmp/twk_bench_XXXXXX.py";
  const int fd = ::mkstemps(path, 3);
  if (fd < 0) return -1;
  const std::string script = imports + "\nimport time\n" + setup + "\nbest = 1e9\nfor i in range(3):\n"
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

}  // namespace twk::bench
