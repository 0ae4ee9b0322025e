// The checkout's and the build's folders as a test program finds them when it runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestFolder.h"
#include "TestPaths.h"

namespace fs = std::filesystem;

// The folders found are this build's: the running program lies in <build>/bin, the build folder holds
// the CMakeCache.txt, and the checkout holds this very source file.
TEST(TestPaths, FindTheBuildAndTheCheckoutOfTheRunningProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::path(twk::test::inBin(self.filename().string())), self);
  EXPECT_EQ(fs::path(twk::test::buildDir()) / "bin", self.parent_path());
  EXPECT_TRUE(fs::is_regular_file(fs::path(twk::test::buildDir()) / "CMakeCache.txt"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(TWK_SOURCE_DIR) / "tests/support/tests/test_paths_test.cpp"));
  EXPECT_EQ(std::string(TWK_IN_SOURCE("tests/support/TestPaths.h")),
            std::string(TWK_SOURCE_DIR) + "/tests/support/TestPaths.h");
  EXPECT_EQ(std::string(TWK_IN_BUILD("testtmp")), std::string(twk::test::buildDir()) + "/testtmp");
  // A path kept once is the same text at every call.
  EXPECT_EQ(TWK_SOURCE_DIR, TWK_SOURCE_DIR);
}

// The value read from a CMakeCache.txt is that of the key itself, whatever its type, not of a key
// that merely begins alike, nor of a comment.
TEST(TestPaths, ReadTheValueOfTheNamedCacheKeyOnly) {
  const std::string cache = twk::testing::testFile("CMakeCache.txt");
  const struct {
    const char* lines;
    const char* value;
  } cases[] = {
      {"CMAKE_HOME_DIRECTORY:INTERNAL=/src/a\n", "/src/a"},
      {"CMAKE_HOME_DIRECTORY_OLD:INTERNAL=/src/old\nCMAKE_HOME_DIRECTORY:INTERNAL=/src/b\n", "/src/b"},
      {"CMAKE_HOME_DIRECTORYX:INTERNAL=/src/x\n", ""},
      {"//CMAKE_HOME_DIRECTORY:INTERNAL=/src/comment\n", ""},
      {"CMAKE_HOME_DIRECTORY:STATIC=/src/with = sign\n", "/src/with = sign"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::ofstream(cache) << c.lines;
    EXPECT_EQ(twk::test::detail::cacheValue(cache, "CMAKE_HOME_DIRECTORY"), c.value);
  }
  EXPECT_EQ(twk::test::detail::cacheValue(twk::testing::testFile("absent.txt"), "CMAKE_HOME_DIRECTORY"), "");
}
