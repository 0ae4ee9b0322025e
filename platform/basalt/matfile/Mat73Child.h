#pragma once
// The reader of MAT v7.3 files as a child process: twk_mat73_reader, found beside the running
// program, is started on one file and its reply (Mat73Reply.h) is read here piece by piece, each
// piece within a time limit and with Esc seen while it is awaited. The child limits its own memory
// and processor time; a crash, a limit or a stop ends the child, never this process.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace twk::mat73 {

struct ChildReaderProgress;

class ChildReader {
 public:
  // How the last wait ended.
  enum class Outcome { kDone, kEnded, kTimedOut, kStopped };

  // The reader's arguments: the file's path (as the system spells it) and, when given, the width,
  // height and depth of the array to pick. show: Esc stops the wait.
  ChildReader(std::string file, const std::vector<int64_t>& wanted, bool show);
  ~ChildReader();  // a child still running is killed and reaped
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  // Starts the reader; false when it is missing or cannot be started (the reader's path in *program).
  bool Start(std::string* program);
  // Reads exactly `bytes` bytes of the reply into `to` within `seconds` of wall-clock time.
  Outcome Read(void* to, uint64_t bytes, int seconds);
  // After the whole reply: true when nothing follows it and the child exits by itself with 0.
  bool Finish(int seconds);
  // After a read that did not end in kDone: the child is ended (killed when still running) and
  // reaped; true when a signal ended it, with the signal's number in *signal.
  bool Reap(int* signal);

 private:
  std::string file_;
  std::vector<int64_t> wanted_;
  bool show_ = false;
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool ended_ = false;  // the reply's end of file was seen
  std::unique_ptr<ChildReaderProgress> progress_;

  // Ends the child: one whose reply ended is given a moment to exit, one still working is killed.
  void Kill();
};

// The reader's path: twk_mat73_reader in the running program's folder.
std::string readerProgram();

}  // namespace twk::mat73
