#pragma once
// What the reader of MAT v7.3 files (twk_mat73_reader, a program of its own beside the others) hands
// back to the program that started it, on file descriptor 3: a fixed header, the chosen variable's
// name, its elements as doubles (in this machine's byte order, the file's element order) and an end
// mark. Both sides are built from this one header; the program checks every field against the
// file before it takes anything (Mat73Child.h).
//
// The reader is started as
//   twk_mat73_reader <file> [<w> <h> <d>]
// with the width, height and depth the array must have when given, and picks the first real numeric
// array of 2 to 4 dimensions (that fits), as the program's own v4/v5 reader does.

#include <cstdint>

namespace twk::mat73 {

enum Status : int32_t {
  kData = 0,        // the variable and its elements follow
  kUnableToOpen = 1,  // the library did not take the file
  kNoneFound = 2,   // no variable fits; what the file holds follows in the name's place (text)
  kDeclared = 3,    // the variable that fits declares more than a layer, or the file, holds: no data
  kUnreadable = 4,  // the variable that fits could not be read: no data
};

constexpr char kMagic[8] = {'T', 'W', 'K', 'M', '7', '3', 'R', '1'};
constexpr char kEnd[8] = {'T', 'W', 'K', 'M', '7', '3', 'E', 'N'};

struct REPLY {
  char magic[8];
  int32_t status;
  int32_t rank;          // 2 to 4 with a variable, else 0
  uint64_t dims[4];      // as declared, 1 past the rank
  uint32_t nameBytes;    // the name's bytes that follow the header (at most kMostNameBytes)
  uint32_t reserved;
  uint64_t dataBytes;    // bytes of doubles that follow the name (kData only)
};
static_assert(sizeof(REPLY) == 64, "the reply header has no padding");

constexpr uint32_t kMostNameBytes = 4096;
// A compressed chunk holds at most about a thousand times its bytes, so no variable may declare more
// elements than this factor times the whole file's bytes.
constexpr uint64_t kElementsPerFileByte = 1032;
// The reader's own budget over what it holds when it starts: the library parses the file's
// structure within kOpeningBytes of address space and kOpeningSeconds of processor time; the
// chosen variable's elements add their bytes and one second per kBytesPerSecond of them.
constexpr uint64_t kOpeningBytes = uint64_t(256) << 20;
constexpr int kOpeningSeconds = 5;
constexpr uint64_t kBytesPerSecond = uint64_t(32) << 20;
constexpr int kFileDescriptor = 3;

}  // namespace twk::mat73
