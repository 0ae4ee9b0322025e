#pragma once
// The one way a C++ test runs a Python script as its independent reference or fixture writer: the
// script is written to a file of the test's choosing and run by Debian's python3 (numpy, scipy,
// nibabel, pydicom from Debian's packages), its standard output and error read together. A failure
// is reported with what the script printed.
//   if (!twk::testing::runPython(file, script)) return;            // ADD_FAILURE with the output
//   const auto run = twk::testing::runPythonOutput(file, script);   // status and output

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace twk::testing {

inline constexpr const char* kDebianPython = "/usr/bin/python3";

struct PythonRun {
  int status = -1;  // the interpreter's exit status as pclose gives it; 0 when the script succeeded
  std::string output;
  bool ok() const { return status == 0; }
};

// Writes script to file and runs it; nothing is reported.
inline PythonRun runPythonOutput(const std::string& file, const std::string& script,
                                 const std::string& interpreter = kDebianPython) {
  PythonRun run;
  {
    std::ofstream out(file, std::ios::binary);
    out << script;
    if (!out) {
      run.output = "cannot write " + file;
      return run;
    }
  }
  std::string command = interpreter;
  command.append(" \"").append(file).append("\" 2>&1");
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    run.output = "cannot start " + interpreter;
    return run;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  run.status = ::pclose(pipe);
  return run;
}

// The same, and a failure of the script is a failure of the test, with the script's output.
inline bool runPython(const std::string& file, const std::string& script,
                      const std::string& interpreter = kDebianPython) {
  const PythonRun run = runPythonOutput(file, script, interpreter);
  if (!run.ok()) ADD_FAILURE() << file << " ended with " << run.status << ":\n" << run.output;
  return run.ok();
}

}  // namespace twk::testing
