#pragma once
// The bytes that zlib's inflate has made in this test process: what reading a file cost in
// decompression, counted whichever reader of the program inflates (a document's stored headers,
// Matlab variables, model archives, gzip data). A test program that links twk_inflated_bytes holds
// its own inflate, which counts what the library's makes; the libraries of the program call it in
// place of the library's (an executable's symbol comes first), so nothing of the program counts.
//
//   const int64_t before = twk::testing::inflatedBytes();
//   triggerRow(...);
//   EXPECT_LT(twk::testing::inflatedBytes() - before, int64_t(1) << 20);

#include <cstdint>

namespace twk::testing {

int64_t inflatedBytes();

}  // namespace twk::testing
