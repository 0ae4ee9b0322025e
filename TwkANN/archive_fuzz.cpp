// libFuzzer target of the model archive's check: the input bytes become a model file whose records
// are checked as before the tensor library reads it; any crash, leak, read past a buffer or
// inflation beyond what the input can hold is a finding. Built with clang (see CMakeLists.txt).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "AnnLib.h"
#include "CString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/twk_fuzz_archive_" + std::to_string(::getpid()) + ".pt";
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  ANN_ModelArchiveFault(CString::fromUtf8(path));
  std::remove(path.c_str());
  return 0;
}
