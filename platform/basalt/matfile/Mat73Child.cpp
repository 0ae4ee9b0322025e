/*
 * Runs the MAT v7.3 reader as a separate process and reads its reply from a pipe. Start spawns the
 * program that readerProgram names, with the pipe's write end on kFileDescriptor, and creates the
 * progress guard that Read polls for Esc, so Read must follow a successful Start. The caller reads
 * the reply piece by piece, then calls Finish after a complete reply or Reap after any other
 * outcome. Kill, reached from Reap, Finish and the destructor, ends the progress guard and reaps
 * the child once, leaving its status in status_.
 */
#include "matfile/Mat73Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

#include "TwkMem.h"
#include "matfile/Mat73Reply.h"

extern char** environ;

namespace twk::mat73 {

namespace {

// How often a wait looks for Esc.
constexpr int kPollMs = 50;

using Clock = std::chrono::steady_clock;

}  // namespace

std::string readerProgram() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the length n; when readlink
  // fails, the bare name is returned.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "twk_mat73_reader";
  std::string self(path, size_t(n));
  return self.substr(0, self.find_last_of('/') + 1) + "twk_mat73_reader";
}

// The progress protocol is held for the whole read, so that Esc is seen while the child works.
struct ChildReaderProgress {
  explicit ChildReaderProgress(bool show) : guard(L"Reading a MAT v7.3 file", show) {}
  twk::ProgressGuard guard;
};

ChildReader::ChildReader(std::string file, const std::vector<int64_t>& wanted, bool show)
    : file_(std::move(file)), wanted_(wanted), show_(show) {}

ChildReader::~ChildReader() {
  Kill();
  if (fd_ >= 0) ::close(fd_);
}

bool ChildReader::Start(std::string* program) {
  *program = readerProgram();
  if (::access(program->c_str(), X_OK) != 0) return false;
  int pipeEnds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 onto kFileDescriptor gives the
  // child a copy, and that copy has no such flag.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> arguments{*program, file_};
  for (int64_t w : wanted_) arguments.push_back(std::to_string(w));
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The reply goes to descriptor 3; the child reads nothing and says nothing (a library's messages,
  // a sanitizer's report of the library on a damaged file): the program names the file instead.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], kFileDescriptor);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, kFileDescriptor + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and every signal at its default action, whatever this
  // process has set.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int failed = ::posix_spawn(&pid_, program->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeEnds[1]);
  if (failed != 0) {
    pid_ = -1;
    ::close(pipeEnds[0]);
    return false;
  }
  fd_ = pipeEnds[0];
  progress_ = std::make_unique<ChildReaderProgress>(show_);
  return true;
}

ChildReader::Outcome ChildReader::Read(void* to, uint64_t bytes, int seconds) {
  uint8_t* out = static_cast<uint8_t*>(to);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (bytes > 0) {
    // Esc is checked before the deadline, so a stop that comes after the deadline is still
    // reported as kStopped.
    if (!progress_->guard.Poll()) return Outcome::kStopped;
    if (Clock::now() >= deadline) return Outcome::kTimedOut;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return Outcome::kEnded;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd_, out, size_t(std::min<uint64_t>(bytes, uint64_t(1) << 30)));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // Only a true end of file sets ended_, and only that gives the child its grace period in
      // Kill; a read error does not set it.
      ended_ = n == 0;
      return Outcome::kEnded;
    }
    out += n;
    bytes -= uint64_t(n);
  }
  return Outcome::kDone;
}

bool ChildReader::Finish(int seconds) {
  char extra = 0;
  // One extra byte must meet end of file: if the reply goes on, Read returns kDone and Finish
  // fails.
  if (Read(&extra, 1, seconds) != Outcome::kEnded) return false;
  int signal = 0;
  if (Reap(&signal)) return false;
  return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

bool ChildReader::Reap(int* signal) {
  Kill();
  *signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  return reaped_ && WIFSIGNALED(status_);
}

void ChildReader::Kill() {
  progress_.reset();
  if (pid_ <= 0 || reaped_) return;
  // A child whose reply reached end of file gets 2000 ms to exit on its own, checked every 2 ms;
  // any other child is killed at once.
  const Clock::time_point grace = Clock::now() + std::chrono::milliseconds(ended_ ? 2000 : 0);
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= grace) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Set even when waitpid failed, so a second Kill returns at once.
  reaped_ = true;
}

}  // namespace twk::mat73
