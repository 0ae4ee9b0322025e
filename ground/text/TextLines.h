#pragma once
// The lines of a text file, one at a time, for the program's line readers (landmarks, curves,
// column tables, time sets). A line is read into one buffer that is kept from line to line and
// never grows past the reader's bound: a line longer than any line of its kind (a damaged or
// foreign file, a file of one 300 MB line) stops the reading at the bound instead of taking the
// line's size several times over. A NUL byte stops it too: no text file holds one, and the holes of
// a sparse file read as NUL bytes, so a file that holds nothing on disk is refused at its first byte
// rather than read for its apparent size.
//
//   twk::TextLines lines(path, twk::TextLines::kCurveLine);
//   while (const std::string* line = lines.next()) parse(*line);
//   if (lines.failed()) refuse(FmtStr(L"line %I64d ", lines.lineNumber()) + lines.fault());

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "CString.h"

namespace twk {

class TextLines {
 public:
  // Bounds of the kinds. A landmark or curve line holds two or three numbers (each shorter than 32
  // characters) or a comment; a column table's line at most 65,536 fields of a number or a name
  // (64 characters each are far more than a double's shortest text, 24, or a column's name needs);
  // a time set's member line the name of a file beside it (at most 255 bytes) and nine numbers.
  static constexpr int64_t kCurveLine = int64_t(1) << 20;
  static constexpr int64_t kTableLine = int64_t(65536) * 64;
  static constexpr int64_t kMemberLine = 4096;

  TextLines(const std::string& nativePath, int64_t longest);
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  // The next line without its '\n' (a '\r' before it is kept), or null at the end of the file and on
  // a fault. The line stays valid until the next call.
  const std::string* next();
  // Whether the reading stopped on a fault; fault() says which, to follow "line <n>" (lineNumber()).
  bool failed() const { return !fault_.IsEmpty(); }
  const CString& fault() const { return fault_; }
  // The number of the line given last, or of the line that stopped the reading.
  int64_t lineNumber() const { return number_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };
  bool fill();

  std::unique_ptr<std::FILE, Closer> file_;
  int64_t longest_;
  std::unique_ptr<char[]> block_;
  size_t at_ = 0, end_ = 0;
  bool ended_ = false;
  std::string line_;
  int64_t number_ = 0;
  CString fault_;
};

}  // namespace twk
