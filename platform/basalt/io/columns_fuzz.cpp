// libFuzzer target of the column text reader (a header line of names, then rows of numbers, as
// the curve commands read them): the input bytes become a text file that is read; any crash, leak
// or read past a buffer is a finding. Built with clang (see CMakeLists.txt).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "CString.h"
#include "TwkMem.h"
#include "io/ImageFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/twk_fuzz_columns_" + std::to_string(::getpid()) + ".txt";
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  wchar_t** names = nullptr;
  double* values = nullptr;
  int columns = 0, points = 0;
  if (PR_LoadNcolumnFile(CString::fromUtf8(path), &names, &columns, &points, &values, false)) {
    pf_free_parr(&names, columns);
    pf_free(&values);
  }
  std::remove(path.c_str());
  return 0;
}
