// Frees a volume-sized block and asks again for one of its size that the caller fills, then tells
// where the second block came from: "kept" when it was the freed block handed out again, "fresh"
// when the allocator made it. Exits with 0 when that is the answer named as its argument. Its tests
// run it as built with a sanitizer runtime, or plain, or under valgrind: under a memory checker
// every block must be fresh.

#include <cstdio>
#include <cstring>

#include "TwkMem.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int64_t size = int64_t(80) << 20;
  void* first = pf_malloc(size);
  if (!first) return 2;
  pf_free(&first);
  bool kept = false;
  void* second = pf_malloc_unfilled(size, &kept);
  if (!second) return 2;
  pf_free(&second);
  const char* answer = kept ? "kept" : "fresh";
  std::printf("%s\n", answer);
  return std::strcmp(answer, argv[1]) == 0 ? 0 : 1;
}
