// libFuzzer target of a transform file reader: the input bytes become a file with the reader's
// extension ("vtf": VTF_Load, "fff": VA_LoadFlowField) and are loaded; any crash, leak, read past a
// buffer or allocation the file cannot account for is a finding. Built with clang
// (TWK_FUZZ_EXTENSION names the reader).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "CString.h"
#include "TwkMem.h"
#include "registration/TransformFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/twk_fuzz_transform_" + std::to_string(::getpid()) + "." TWK_FUZZ_EXTENSION;
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  const CString p = CString::fromUtf8(path);
  if (std::strcmp(TWK_FUZZ_EXTENSION, "vtf") == 0) {
    VA_VTFINFO info;
    double* coefficients = VTF_Load(p, &info, false);
    pf_free(&coefficients);
  } else {
    VA_FLOWFIELDINFO info;
    DPOINT3D* field = VA_LoadFlowField(p, &info, false);
    pf_free(&field);
  }
  std::remove(path.c_str());
  return 0;
}
