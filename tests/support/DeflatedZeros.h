#pragma once
// Zeros as a deflate stream of any length, cheap to make: one mebibyte of zeros is compressed with
// a full flush, so that every further mebibyte's compressed bytes are the same, and repeated. The
// check value at the end of a zlib stream (windowBits > 0) is not the zeros': a reader finds that
// stream damaged only once it has inflated all of it. For raw streams (windowBits < 0) the caller
// gives the check value its container keeps.
//
//   const std::string zlib = twk::testing::deflatedZeros(1024, MAX_WBITS);   // 1 GiB, ~1 MB
//   const std::string raw = twk::testing::deflatedZeros(64, -MAX_WBITS);     // 64 MiB, ~64 KB

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace twk::testing {

inline std::string deflatedZeros(int64_t mebibytes, int windowBits) {
  const std::string zeros(size_t(1) << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  auto deflated = [&](int flush, bool withData) {
    std::string out(size_t(1) << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = withData ? uInt(zeros.size()) : 0;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, flush);
    // What deflate wrote is what it did not leave free. Cut with erase, which only shortens: the
    // compiler cannot see that avail_out stays within the size it was given, and warned of a memset
    // of a wrapped length on resize's growing path.
    out.erase(out.size() - std::min<size_t>(z.avail_out, out.size()));
    return out;
  };
  std::string stream = deflated(Z_FULL_FLUSH, true);
  const std::string next = deflated(Z_FULL_FLUSH, true);
  for (int64_t k = 1; k < mebibytes; ++k) stream += next;
  stream += deflated(Z_FINISH, false);
  deflateEnd(&z);
  return stream;
}

}  // namespace twk::testing
