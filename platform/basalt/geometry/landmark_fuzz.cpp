// libFuzzer target of the landmark file reader: the input bytes become a text file whose landmarks
// are read for a volume of 8 x 6 x 4 voxels; any crash, leak or read past a buffer is a finding.
// Built with clang (see CMakeLists.txt).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "CString.h"
#include "TwkMem.h"
#include "geometry/Geometry.h"
#include "volume/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/twk_fuzz_landmark_" + std::to_string(::getpid()) + ".txt";
  static const FramePtr frame(PR_FrameCreate(FRM_INT, 16, DIM3D{8, 6, 4, 1}, true));
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  int count = 0;
  DPOINT3D* points = VA_LoadLandmarkFile(frame.get(), CString::fromUtf8(path), &count, false);
  pf_free(&points);
  std::remove(path.c_str());
  return 0;
}
