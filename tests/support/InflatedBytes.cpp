/*
 * Wraps zlib's inflate, passing each call to the next loaded definition and adding the output
 * bytes it wrote to a process-wide counter that inflatedBytes reads.
 */
#include "InflatedBytes.h"

#include <dlfcn.h>
#include <zlib.h>

#include <atomic>

namespace {

std::atomic<int64_t> made{0};

}  // namespace

// zlib's inflate, counting the bytes it writes.
extern "C" int inflate(z_streamp stream, int flush) {
  static const auto library = reinterpret_cast<int (*)(z_streamp, int)>(dlsym(RTLD_NEXT, "inflate"));
  const uInt room = stream ? stream->avail_out : 0;
  const int result = library(stream, flush);
  // Bytes written are the drop in avail_out: 4096 free before and 1024 after adds 3072.
  if (stream) made.fetch_add(int64_t(room) - int64_t(stream->avail_out), std::memory_order_relaxed);
  return result;
}

namespace twk::testing {

int64_t inflatedBytes() { return made.load(std::memory_order_relaxed); }

}  // namespace twk::testing
