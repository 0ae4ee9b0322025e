// libFuzzer target of the gzip readers: the input bytes are decompressed into memory and, written
// as a ".gz" file, into a plain file; any crash, leak, hang or sanitizer report is a finding. Built
// with clang when libFuzzer is at hand (see CMakeLists.txt); messages go to the silent default UI.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "TwkMem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t length = 0;
  uint8_t* out = PR_gunzip_to_buf(data, int64_t(size), &length);
  pf_free(&out);

  static const std::string stem = "/tmp/twk_fuzz_gzip_" + std::to_string(::getpid());
  static const std::string gz = stem + ".gz", plain = stem + ".out";
  FILE* fp = std::fopen(gz.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  PR_gunzip_to_file(std::wstring(gz.begin(), gz.end()).c_str(), std::wstring(plain.begin(), plain.end()).c_str(), false);
  std::remove(gz.c_str());
  std::remove(plain.c_str());
  return 0;
}
