// libFuzzer target of the curve (time-activity curve) text reader: the input bytes become a text
// file read as a curve with its header and name, and as the program's TAC arrays; any crash, leak
// or read past a buffer is a finding. Built with clang (see CMakeLists.txt).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CString.h"
#include "ConcConv.h"
#include "TwkMem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/twk_fuzz_curve_" + std::to_string(::getpid()) + ".txt";
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  const CString p = CString::fromUtf8(path);
  CString header, name, problem;
  std::vector<double> times, values;
  VA_ReadCurveText(p, &header, &name, &times, &values, &problem);
  double *t = nullptr, *v = nullptr;
  int count = 0;
  PR_LoadTacFile(p, &header, &t, &count, &v, false);
  pf_free(&t);
  pf_free(&v);
  std::remove(path.c_str());
  return 0;
}
