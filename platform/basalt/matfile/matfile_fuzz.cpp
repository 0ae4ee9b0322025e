// libFuzzer target of the Matlab layer reader: the input bytes become a ".mat" file that is read
// as a layer of any size and as one of 5 x 4 x 3 voxels; any crash, leak, read past a buffer or
// allocation the file cannot account for is a finding. Built with clang (see CMakeLists.txt).
// v7.3 inputs go to the reader program beside the target, as in the program: a crash or a limit
// there is the file's refusal, and this process, which checks the reply, must come through it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "CString.h"
#include "matfile/MatlabLayer.h"
#include "volume/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/twk_fuzz_matfile_" + std::to_string(::getpid()) + ".mat";
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  const CString p = CString::fromUtf8(path);
  CString name;
  FramePtr any(VA_LoadMatlabFileLayer(p, nullptr, &name, false));
  const DIM3D dims{5, 4, 3, 1};
  FramePtr fitting(VA_LoadMatlabFileLayer(p, &dims, nullptr, false));
  std::remove(path.c_str());
  return 0;
}
