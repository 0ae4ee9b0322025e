#pragma once
// Fixtures of the batch tests: documents saved into test folders, folders listed, and Debian's
// Python run as the independent reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OperationsTestKit.h"
#include "TestFolder.h"
#include "TestPaths.h"

namespace twk::batchtest {

// A fresh, empty folder under the test folder.
inline std::filesystem::path freshFolder(const std::string& name) {
  const std::filesystem::path p = twk::testing::testFolder() / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline CString wide(const std::filesystem::path& p) { return CString::fromUtf8(p.string()); }

// The names of the files directly in a folder, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::string text;
  if (FILE* f = std::fopen(p.string().c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Writes a text file, making its folder first.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.string().c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Every file and folder below root (relative path) with the file's content.
inline std::map<std::string, std::string> contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out[std::filesystem::relative(e.path(), root).string()] =
        e.is_regular_file() ? readFile(e.path()) : std::string("<folder>");
  return out;
}

#if defined(TWK_DEBIAN_PYTHON) && defined(TWK_BATCH_SOURCE_DIR)
// Runs the DICOM fixture writer (tests/dicom_batch_fixtures.py, pydicom) with its arguments; what it
// printed, empty on success.
inline std::string dicomFixtures(const std::string& args) {
  const std::string command = std::string(TWK_DEBIAN_PYTHON) + " " + TWK_BATCH_SOURCE_DIR +
                              "/tests/dicom_batch_fixtures.py " + args + " 2>&1";
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (pipe) ::pclose(pipe);
  return text;
}
#endif

// Runs a Python script (Debian's python3) that reads the numbers of stdin, comma-separated, as
// the list `values`, and prints its results comma-separated; the printed numbers.
inline std::vector<double> python(const std::string& body, const std::vector<double>& values) {
  const std::string script = "import sys\nimport numpy as np\nvalues = [float(v) for v in sys.stdin.read().split(',') if v]\n" +
                             body;
  return twk::optest::pythonNumbers(script, values, "batch_reference");
}

}  // namespace twk::batchtest
