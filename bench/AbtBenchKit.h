// What the build-test benchmarks share: a fresh copy of the data tree tests/abt for one run, and
// paths as the program's text.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "CString.h"
#include "TestPaths.h"

namespace twk::bench {

// tests/abt copied to a fresh folder of the temporary folder, named by tag and the process.
inline std::filesystem::path CopyAbtTree(const char* tag) {
  namespace fs = std::filesystem;
  const fs::path copy = fs::temp_directory_path() / ("twk_bench_abt_" + std::string(tag) + std::to_string(::getpid()));
  fs::remove_all(copy);
  fs::copy(fs::path(TWK_SOURCE_DIR) / "tests" / "abt", copy, fs::copy_options::recursive);
  return copy;
}

inline CString WidePath(const std::filesystem::path& p) { return CString::fromUtf8(p.string()); }

}  // namespace twk::bench
