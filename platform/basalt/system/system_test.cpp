// Processor information against what Python and the files themselves report; the watch of a
// process's processor time and thread states on forked processes and on crafted looks.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExternalTools.h"
#include "system/CpuInfo.h"
#include "system/ProcessWatch.h"
#include "TestFolder.h"

namespace {

std::string lineOf(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + " : ");
  if (at == std::string::npos) return std::string();
  const size_t end = text.find('\n', at);
  return text.substr(at + name.size() + 3, end == std::string::npos ? std::string::npos : end - at - name.size() - 3);
}

TEST(CpuInfo, LogicalProcessorsAndModelAsTheSystemReportsThem) {
  CString info;
  ASSERT_TRUE(PR_GetCpuInfo(&info));
  const std::string text = info.toUtf8();
  std::string count, model;
  ASSERT_TRUE(twk::test::runPython("import os; print(os.cpu_count(), end='')", &count));
  EXPECT_EQ(lineOf(text, "Logical processors"), count);
  ASSERT_EQ(twk::test::runCommand("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//' | tr -d '\\n'",
                                  &model),
            0);
  EXPECT_EQ(lineOf(text, "Model"), model.empty() ? "unknown" : model);
  for (const char* name : {"Sockets", "Cores", "Caches", "SIMD", "Memory", "TBB threads"})
    EXPECT_FALSE(lineOf(text, name).empty()) << name;
}

TEST(CpuInfo, WhatAMachineDoesNotReportIsUnknown) {
  // An ARM machine's cpuinfo: no model name, no sockets or cores, its SIMD as "asimd".
  const std::string path = (twk::testing::testFolder() / "arm_cpuinfo").string();
  std::ofstream(path) << "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm aes crc32 cpuid\n"
                         "CPU implementer\t: 0x41\nCPU part\t: 0xd0c\n\nprocessor\t: 1\nFeatures\t: fp asimd\n";
  CString info;
  EXPECT_TRUE(PR_CpuInfoFromFiles(CString::fromUtf8(path), L"", &info));
  const std::string text = info.toUtf8();
  EXPECT_EQ(lineOf(text, "Model"), "unknown");
  EXPECT_EQ(lineOf(text, "Sockets"), "unknown");
  EXPECT_EQ(lineOf(text, "Cores"), "unknown");
  EXPECT_EQ(lineOf(text, "Caches"), "unknown");
  EXPECT_EQ(lineOf(text, "SIMD"), "NEON");
  std::remove(path.c_str());
  // Unreadable: everything the file would tell is unknown, and the result says so.
  EXPECT_FALSE(PR_CpuInfoFromFiles(L"/nonexistent/cpuinfo", L"", &info));
  EXPECT_EQ(lineOf(info.toUtf8(), "Model"), "unknown");
}

// ---------------------------------------------------------------------------------------------
// The watch of a run
// ---------------------------------------------------------------------------------------------

// Spins for this much processor time of the calling thread.
void spinFor(double seconds) {
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
  };
  const double from = now();
  for (volatile unsigned long turns = 0; now() - from < seconds;) turns = turns + 1;
}

// A byte from the pipe within so many seconds (a forked process's word that it is done).
bool byteWithin(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&p, 1, seconds * 1000) == 1 && ::read(fd, &byte, 1) == 1;
}

// Looks at the watch until the condition holds (ten seconds at most); the look where it held.
twk::ProcessLook lookUntil(twk::ProcessWatch& watch, const std::function<bool(const twk::ProcessLook&)>& holds) {
  twk::ProcessLook look = watch.Look();
  for (int i = 0; i < 400 && !holds(look); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    look = watch.Look();
  }
  return look;
}

// A process that waits for its child while the child spins: the child's threads run, its processor
// time counts, and once the child is ended and reaped it stays counted (the parent's children's
// time), once; then the process waits with no thread runnable.
TEST(ProcessWatch, ChildrenCountWhileTheyRunAndOnceReaped) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) spinFor(1);
    }
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    char done = 1;
    (void)!::write(ready[1], &done, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  const struct ENDS {
    pid_t process;
    ~ENDS() {
      ::kill(process, SIGKILL);
      ::waitpid(process, nullptr, 0);
    }
  } ends{parent};
  twk::ProcessWatch watch(parent, false);
  const twk::ProcessLook spinning =
      lookUntil(watch, [](const twk::ProcessLook& l) { return l.pids.size() == 2 && l.runnable > 0 && l.cpuSeconds >= 0.4; });
  ASSERT_EQ(spinning.pids.size(), 2u);
  EXPECT_EQ(spinning.pids.front(), parent);
  EXPECT_GT(spinning.runnable, 0);
  EXPECT_GE(spinning.cpuSeconds, 0.4);
  ::kill(spinning.pids[1], SIGKILL);
  ASSERT_TRUE(byteWithin(ready[0], 60));
  const twk::ProcessLook waiting = lookUntil(watch, [](const twk::ProcessLook& l) { return l.runnable == 0; });
  EXPECT_EQ(waiting.pids, std::vector<pid_t>{parent});
  EXPECT_EQ(waiting.runnable, 0);
  EXPECT_EQ(waiting.threads, 1);
  EXPECT_FALSE(waiting.rootEnded);
  EXPECT_GE(waiting.cpuSeconds, spinning.cpuSeconds);
  EXPECT_LT(waiting.cpuSeconds, 1.5 * spinning.cpuSeconds + 0.1) << "the child's time counted twice";
  ::close(ready[0]);
}

// A process group whose leader ended: its other processes (orphans now) are watched by the group
// and counted; one killed keeps its time in the count though nothing watched reaped it, and the
// time the other takes afterwards adds to it.
TEST(ProcessWatch, TheGroupHoldsOrphansAndTheirTimeOutlivesThem) {
  int told[2], go[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    for (int which = 0; which < 2; ++which) {
      if (::fork() != 0) continue;
      // The first spins at once, the second when told to; each says when it is done.
      char byte = 0;
      if (which == 1 && ::read(go[0], &byte, 1) != 1) ::_exit(1);
      spinFor(which == 0 ? 0.4 : 0.3);
      (void)!::write(told[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  // Whatever the checks find, the group's processes end with the test.
  const struct ENDS {
    pid_t group;
    ~ENDS() { ::kill(-group, SIGKILL); }
  } ends{leader};
  ::close(told[1]);
  ::close(go[0]);
  ::waitpid(leader, nullptr, 0);
  ASSERT_TRUE(byteWithin(told[0], 60));
  twk::ProcessWatch group(leader, true), alone(leader, false);
  const twk::ProcessLook look = group.Look();
  ASSERT_EQ(look.pids.size(), 2u);
  EXPECT_TRUE(look.rootEnded);
  EXPECT_GE(look.cpuSeconds, 0.35);
  EXPECT_TRUE(alone.Look().pids.empty()) << "without its group, an ended leader has no processes";
  // The one that spun (the more user time, the 14th field of its stat) is killed, and reaped by
  // init; then the other spins.
  pid_t spun = 0;
  long most = -1;
  for (const pid_t pid : look.pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 14 && fields >> field; ++i) {
    }
    if (std::atol(field.c_str()) > most) {
      most = std::atol(field.c_str());
      spun = pid;
    }
  }
  ASSERT_GT(spun, 0);
  ::kill(spun, SIGKILL);
  const twk::ProcessLook one = lookUntil(group, [](const twk::ProcessLook& l) { return l.pids.size() == 1; });
  EXPECT_EQ(one.pids.size(), 1u);
  EXPECT_GE(one.cpuSeconds, look.cpuSeconds);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ASSERT_TRUE(byteWithin(told[0], 60));
  EXPECT_GE(group.Look().cpuSeconds, look.cpuSeconds + 0.25);
  ::close(told[0]);
  ::close(go[1]);
}

// A process that watches itself leaves its watching thread out: that thread's processor time does
// not count, another thread's does.
TEST(ProcessWatch, TheWatchingThreadIsLeftOut) {
  twk::ProcessWatch watch(::getpid(), false, pid_t(::syscall(SYS_gettid)));
  const double before = watch.Look().cpuSeconds;
  spinFor(0.3);
  const double own = watch.Look().cpuSeconds;
  EXPECT_LT(own - before, 0.15);
  std::thread([] { spinFor(0.3); }).join();
  EXPECT_GE(watch.Look().cpuSeconds - own, 0.25);
}

// The verdict on crafted looks: stretches of so many seconds, a look each `every` seconds, the
// processes taking `cpu` seconds a second, a thread runnable at each look or none.
struct STRETCH {
  double seconds, every, cpu;
  bool runnable;
  int cores = 1;
};

TEST(RunWatch, BlockedSpinningStalledOrWorking) {
  twk::RunLimits limits;
  limits.cpuSecondsPerCore = 10;
  limits.quietSeconds = 5;
  limits.lastSeconds = 60;
  const struct {
    const char* what;
    std::vector<STRETCH> stretches;
    twk::RunVerdict verdict;
    double at;  // when the verdict came (seconds since the start)
    double earliest = 0;
  } cases[] = {
      {"blocked from the start", {{20, 1, 0, false}}, twk::RunVerdict::Blocked, 5},
      {"a timer that wakes the event loop now and then", {{20, 1, 0.005, false}}, twk::RunVerdict::Blocked, 5},
      {"blocked after it worked", {{30, 1, 0.2, true}, {20, 1, 0, false}}, twk::RunVerdict::Blocked, 35},
      {"blocked, but not before the earliest", {{40, 1, 0, false}}, twk::RunVerdict::Blocked, 30, 30},
      {"starved: runnable, next to no processor time", {{200, 1, 0.001, true}}, twk::RunVerdict::Working, 0},
      {"spinning", {{20, 1, 1, true}}, twk::RunVerdict::Spinning, 11},
      {"spinning within the limit of four processors", {{30, 1, 1, true, 4}}, twk::RunVerdict::Working, 0},
      {"spinning, then pinned to one processor", {{5, 1, 1, true, 4}, {10, 1, 1, true, 1}}, twk::RunVerdict::Spinning, 11},
      {"processor time the looks missed: a poll that never ends", {{100, 1, 0.05, false}}, twk::RunVerdict::Stalled, 61},
      {"too few looks to call it blocked", {{100, 10, 0, false}}, twk::RunVerdict::Stalled, 70},
      {"working past the last resort", {{100, 1, 0.5, true, 8}}, twk::RunVerdict::Working, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    twk::RunLimits l = limits;
    l.earliestQuietSeconds = c.earliest;
    twk::RunWatch watch;
    twk::ProcessLook look;
    look.cores = c.stretches.front().cores;
    watch.Start(look, l);
    twk::RunVerdict verdict = twk::RunVerdict::Working;
    double at = 0;
    for (const STRETCH& s : c.stretches) {
      for (double t = s.every; t <= s.seconds + 1e-9 && verdict == twk::RunVerdict::Working; t += s.every) {
        look.seconds += s.every;
        look.cpuSeconds += s.cpu * s.every;
        look.runnable = s.runnable ? 1 : 0;
        look.cores = s.cores;
        watch.Add(look);
        verdict = watch.Verdict();
        at = look.seconds;
      }
    }
    EXPECT_EQ(int(verdict), int(c.verdict));
    if (c.verdict != twk::RunVerdict::Working) {
      EXPECT_NEAR(at, c.at, 1e-6);
    }
  }
  // One look in three finds a runnable thread: never quiet, never mostly waiting.
  twk::RunWatch watch;
  twk::ProcessLook look;
  watch.Start(look, limits);
  for (int i = 1; i <= 200; ++i) {
    look.seconds = i;
    look.runnable = i % 3 == 0;
    watch.Add(look);
    ASSERT_EQ(int(watch.Verdict()), int(twk::RunVerdict::Working)) << "at " << i << " s";
  }
  EXPECT_NEAR(watch.RunnableShare(), 1.0 / 3, 0.01);
  EXPECT_NEAR(watch.WallSeconds(), 200, 1e-9);
}

}  // namespace
