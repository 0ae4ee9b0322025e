// The driver of the fuzz targets in a sanitizer build, in place of libFuzzer: runs every input of
// the files and folders named on the command line once through LLVMFuzzerTestOneInput, the empty
// input first, as libFuzzer runs a corpus before it starts to mutate. Folders are read with their
// subfolders, in name order. libFuzzer's options (-name=value) are accepted; of them -max_len cuts
// each input to that length, as libFuzzer reads a corpus, and the others are about mutation, which
// this driver does not do. Each input lies in a block of exactly its size, so that the sanitizer
// sees a read past its end. No input at all is a failure: the run would have tested nothing.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

void runOne(const std::vector<char>& bytes) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
  std::copy(bytes.begin(), bytes.end(), block.get());
  LLVMFuzzerTestOneInput(block.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t maxLen = 0;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-max_len=", 0) == 0) {
      maxLen = size_t(std::strtoull(arg.c_str() + 9, nullptr, 10));
    } else if (arg.rfind("-", 0) == 0) {
      continue;
    } else if (fs::is_directory(arg)) {
      std::vector<fs::path> found;
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(arg))
        if (e.is_regular_file()) found.push_back(e.path());
      std::sort(found.begin(), found.end());
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(arg)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "fuzz driver: no such input: %s\n", arg.c_str());
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz driver: no inputs to run\n");
    return 1;
  }
  runOne({});
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz driver: cannot read %s\n", path.c_str());
      return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (maxLen > 0 && bytes.size() > maxLen) bytes.resize(maxLen);
    runOne(bytes);
  }
  std::printf("fuzz driver: ran %zu inputs and the empty one\n", inputs.size());
  return 0;
}
