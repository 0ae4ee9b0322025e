#pragma once
// The gzip decompressions of TwkMem for callers that can use only so much of what a stream expands
// to: a file decompression with a limit, and a reader that decompresses piece by piece as its
// caller checks each piece. The plain forms are in TwkMem.h.

#include <cstdint>

// PR_gunzip_to_file for a caller that can use at most maxLength bytes: a file that would decompress
// to more is stopped there and refused without a message (false, *beyondMax set, no target left
// behind; the caller names the file and its limit). With show, Esc stops it between blocks.
bool PR_gunzip_to_file_capped(const wchar_t* gzPath, const wchar_t* outPath, int64_t maxLength, bool show,
                              bool* beyondMax);

namespace twk {

// Gzip (one or more members) or zlib data in memory, decompressed piece by piece as the caller asks
// for it: a reader of a stored layout checks each piece before it asks for the next, so damaged or
// hostile data is refused after the first piece that does not fit, not after all of it was made.
class GzipReader {
 public:
  GzipReader(const uint8_t* data, int64_t length);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decompresses the next bytes into out, at most n: the count made, fewer than n only where the
  // data end. -1 for a corrupt or truncated stream, shown as PR_gunzip_to_buf shows it; -1 again on
  // every later call.
  int64_t Read(uint8_t* out, int64_t n);

 private:
  struct State;
  State* state_ = nullptr;
};

}  // namespace twk
