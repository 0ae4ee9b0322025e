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

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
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
