#pragma once
// Fixtures of the batch tests: documents saved into test folders, folders listed, and Debian's
// Python run as the independent reference.

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "OperationsTestKit.h"
#include "TestFolder.h"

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

// Runs a Python script (Debian's python3) that reads the numbers of stdin, comma-separated, as
// the list `values`, and prints its results comma-separated; the printed numbers.
inline std::vector<double> python(const std::string& body, const std::vector<double>& values) {
  const std::string script = "import sys\nimport numpy as np\nvalues = [float(v) for v in sys.stdin.read().split(',') if v]\n" +
                             body;
  return twk::optest::pythonNumbers(script, values, "batch_reference");
}

}  // namespace twk::batchtest
