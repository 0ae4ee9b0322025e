/*
 * Hands out a file's lines one per call from 64 KiB blocks: next() appends each block's bytes up
 * to the next '\n' to the kept line, checking for a NUL byte and the bound before appending, and
 * calls fill() for a new block when one runs out, so a line may span blocks. End of file, a read
 * error or a fault makes every later call return null.
 */
#include "TextLines.h"

#include <cstring>

namespace twk {

namespace {
constexpr size_t kBlockBytes = size_t(1) << 16;
}

TextLines::TextLines(const std::string& nativePath, int64_t longest)
    : file_(std::fopen(nativePath.c_str(), "rb")), longest_(longest), block_(new char[kBlockBytes]) {}

bool TextLines::fill() {
  if (ended_ || !file_) return false;
  at_ = 0;
  end_ = std::fread(block_.get(), 1, kBlockBytes, file_.get());
  if (end_ == 0) {
    ended_ = true;
    if (std::ferror(file_.get())) fault_ = L"cannot be read";
    return false;
  }
  return true;
}

const std::string* TextLines::next() {
  line_.clear();
  if (failed() || !file_) return nullptr;
  bool started = false;
  for (;;) {
    if (at_ == end_ && !fill()) {
      // A file that ends in '\n' gives no extra empty line, because no byte of a new line was seen
      // before the end.
      if (failed() || !started) return nullptr;
      ++number_;
      return &line_;  // the last line, without a '\n'
    }
    started = true;
    const char* start = block_.get() + at_;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
    const size_t take = newline ? size_t(newline - start) : end_ - at_;
    if (std::memchr(start, '\0', take)) {
      ++number_;
      fault_ = L"holds a NUL byte (no text does)";
      return nullptr;
    }
    if (int64_t(line_.size() + take) > longest_) {
      ++number_;
      fault_.Format(L"is longer than %lld bytes", static_cast<long long>(longest_));
      return nullptr;
    }
    line_.append(start, take);
    at_ += take;
    if (newline) {
      ++at_;
      ++number_;
      return &line_;
    }
  }
}

}  // namespace twk
