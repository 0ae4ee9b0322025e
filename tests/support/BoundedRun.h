#pragma once
// A part of a test run in a child process of the test program with little memory and processor
// time, the way a user's slip of the keyboard must be met: a command given an absurd size must
// refuse it at once, not ask for gigabytes or loop for hours. In the child, writable memory may
// grow by at most a few hundred megabytes over what the child already holds (RLIMIT_DATA: a larger
// request fails there as it would on a full machine) and the processor time of all its threads is
// limited (RLIMIT_CPU: a loop that does not end is killed, independent of the machine's load). The
// child passes when the body raised no test failure and let no exception out.
//
//   TWK_EXPECT_BOUNDED([&] {
//     ui.answerValues({50000});
//     ASSERT_TRUE(TW_DispatchCommand(id, view));
//     EXPECT_EQ(ui.lastMessage(), expected);
//   });
//
// The child is the test program started anew for this test alone (gtest's "threadsafe" death
// tests), so everything the test made before the macro is made again there; what the body changes
// stays in the child, and the test's own checks belong inside the body.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace twk::testing {

// Writable memory the body may add, and processor seconds it may use (all threads together).
constexpr int64_t kBoundedMemoryBytes = int64_t(320) << 20;
constexpr int kBoundedCpuSeconds = 10;

// The process's writable private memory now (VmData), in bytes; 0 when it cannot be read.
inline int64_t writableMemoryBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmData:", 0) == 0) return std::strtoll(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

[[noreturn]] inline void runBounded(const std::function<void()>& body) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // Each thread of the pool that the body starts has a stack of its own to map.
  const int64_t threads = std::max(1u, std::thread::hardware_concurrency());
  const int64_t data = writableMemoryBytes() + kBoundedMemoryBytes + threads * (int64_t(16) << 20);
  const rlimit memory{rlim_t(data), rlim_t(data)};
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  // Slow builds (the sanitizer's) stretch the time by their factor, as they do the tests' limits.
  const char* factorText = std::getenv("TWK_TIME_FACTOR");
  const int factor = std::clamp(factorText ? std::atoi(factorText) : 1, 1, 16);
  const rlim_t seconds = rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 + kBoundedCpuSeconds * factor);
  const rlimit cpu{seconds, seconds + 5};
  if (setrlimit(RLIMIT_DATA, &memory) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) {
    std::fprintf(stderr, "the child's limits could not be set\n");
    std::_Exit(2);
  }
  try {
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "exception from the bounded part: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "exception from the bounded part";
  }
  const bool failed = ::testing::Test::HasFailure();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(failed ? 1 : 0);
}

}  // namespace twk::testing

#define TWK_EXPECT_BOUNDED(...)                                                                  \
  do {                                                                                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                              \
    EXPECT_EXIT(::twk::testing::runBounded(__VA_ARGS__), ::testing::ExitedWithCode(0), "")       \
        << "the bounded part failed, ran out of processor time, or its memory request was not " \
           "refused";                                                                            \
  } while (0)

namespace twk::testing {

// What refusing a damaged file may cost: a second of processor time (all threads together) and
// 100 MB of resident memory beyond what the process held before.
constexpr double kRefusalSeconds = 1.0;
constexpr int64_t kRefusalResidentBytes = int64_t(100) << 20;

// A line of /proc/self/status in bytes (VmRSS, VmHWM, VmSize); 0 when it cannot be read.
inline int64_t statusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  return 0;
}

// Ends a child of the test with the failures collected in it written where the parent shows them (a
// death test's child reports nothing of its own): exit status 1 with any, else 0.
[[noreturn]] inline void exitWithFailures(const ::testing::TestPartResultArray& results) {
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(failed ? 1 : 0);
}

// Runs body in the child and measures it: its processor time (when seconds is above 0) and its peak
// of resident memory over what the child held when it began. The child's address space may grow by 8 GiB (not in the
// sanitizer build, whose shadow memory needs more), so a reader that takes a header's gigabytes is
// measured rather than left to take the machine's memory; its processor time is cut off after 10 s.
[[noreturn]] inline void runMeasured(const std::function<void()>& body, double seconds, int64_t residentBytes) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const char* factorText = std::getenv("TWK_TIME_FACTOR");
  const int factor = std::clamp(factorText ? std::atoi(factorText) : 1, 1, 16);
#if !defined(__SANITIZE_ADDRESS__)
  const rlim_t space = rlim_t(statusBytes("VmSize") + (int64_t(8) << 30));
  const rlimit address{space, space};
  setrlimit(RLIMIT_AS, &address);
#endif
  auto cpuSeconds = [] {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    return double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1e-6 * double(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  };
  // The child's checks are collected here and written where the parent shows them (a death test's
  // child reports nothing of its own).
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                         &results);
    const double cpuBefore = cpuSeconds();
    const rlim_t cut = rlim_t(cpuBefore + 1 + 10 * factor);
    const rlimit cpu{cut, cut + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    // The peak of resident memory starts again from here (Linux: "5" to clear_refs).
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t residentBefore = statusBytes("VmRSS");
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception from the measured part: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception from the measured part";
    }
    const double used = cpuSeconds() - cpuBefore;
    const int64_t peak = statusBytes("VmHWM") - residentBefore;
    // The sanitizer's shadow memory and its quarantine of freed blocks stay resident beside what the
    // part holds: there the bound is four times as wide, plus the quarantine's 256 MiB, which a part
    // that frees as it goes fills whatever it holds at once (the faults it catches take gigabytes).
#if defined(__SANITIZE_ADDRESS__)
    const int64_t residentLimit = 4 * residentBytes + (int64_t(256) << 20);
#else
    const int64_t residentLimit = residentBytes;
#endif
    // No bound on the seconds (0): the limit on processor time above only ends a part that hangs.
    if (seconds > 0) {
      EXPECT_LT(used, seconds * factor) << "processor seconds taken";
    }
    EXPECT_LT(peak, residentLimit) << "bytes of resident memory taken";
    // TWK_REFUSAL_COST_LOG names a file that collects each measured part's cost (the test, its
    // processor seconds and megabytes), for a table of what refusals cost.
    if (const char* log = std::getenv("TWK_REFUSAL_COST_LOG")) {
      const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::ofstream(log, std::ios::app) << (test ? test->name() : "?") << '\t' << used << '\t'
                                        << double(peak) / double(1 << 20) << '\n';
    }
  }
  exitWithFailures(results);
}

}  // namespace twk::testing

// The body, in a child process of the test program (as TWK_EXPECT_BOUNDED), must pass its own checks
// within the cost of a refusal: a crash, an exception, more than kRefusalSeconds of processor time
// or more than kRefusalResidentBytes of resident memory fails the test, which goes on.
#define TWK_EXPECT_REFUSAL_COST(...)                                                                        \
  do {                                                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                         \
    EXPECT_EXIT(::twk::testing::runMeasured(__VA_ARGS__, ::twk::testing::kRefusalSeconds,                   \
                                            ::twk::testing::kRefusalResidentBytes),                         \
                ::testing::ExitedWithCode(0), "")                                                           \
        << "the measured part crashed, failed its checks or cost more than a refusal may";                  \
  } while (0)

// As TWK_EXPECT_REFUSAL_COST, the bound being the resident memory alone (bytes beyond what the child
// held before): where a cost follows a file's own size, or a counter tells the work done, the
// processor time is no measure; a body that does not end is still cut off after 10 s of it.
#define TWK_EXPECT_RESIDENT_WITHIN(bytes, ...)                                                              \
  do {                                                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                         \
    EXPECT_EXIT(::twk::testing::runMeasured(__VA_ARGS__, 0.0, (bytes)), ::testing::ExitedWithCode(0), "")   \
        << "the measured part crashed, failed its checks, hung or took more resident memory than allowed";  \
  } while (0)
