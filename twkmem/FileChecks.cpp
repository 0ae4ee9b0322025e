// Checks of the files the program reads for itself or a user picks, and the safe replacement of a
// file of its own.
#include "FileChecks.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "TextCodec.h"
#include "TwkMem.h"

namespace {

void setReason(CString* reason, const CString& text) {
  if (reason) *reason = text;
}

CString systemError(int error) { return CString::fromUtf8(std::strerror(error)); }

// What a file of this mode is, for a refusal; empty for a regular file.
CString kindReason(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return L"it is a folder, not a regular file";
  if (S_ISFIFO(mode)) return L"it is a named pipe, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return L"it is a device, not a regular file";
  if (S_ISSOCK(mode)) return L"it is a socket, not a regular file";
  return L"it is not a regular file";
}

// Closes the descriptor when the scope ends.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// Reads exactly length bytes at offset; false at the file's end or on an error.
bool readAt(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t got = ::pread(fd, out, length, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    length -= size_t(got);
    offset += uint64_t(got);
  }
  return true;
}

// The end of a table of count entries of size bytes at offset, or UINT64_MAX when it does not fit
// in 64 bits.
uint64_t tableEnd(uint64_t offset, uint64_t count, uint64_t size) {
  if (size != 0 && count > (UINT64_MAX - offset) / size) return UINT64_MAX;
  return offset + count * size;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool PR_IsSpecialFile(const wchar_t* path, CString* reason) {
  setReason(reason, L"");
  struct stat info {};
  if (!path || !*path || ::stat(twk::pathToNative(path).c_str(), &info) != 0) return false;
  setReason(reason, kindReason(info.st_mode));
  return !S_ISREG(info.st_mode);
}

PR_FILE_READ PR_ReadRegularFile(const wchar_t* path, int64_t mostBytes, std::string* bytes, CString* reason) {
  if (bytes) bytes->clear();
  setReason(reason, L"");
  if (!path || !*path) return PR_FILE_READ::Absent;
  const std::string native = twk::pathToNative(path);
  // The kind first, by its name alone: opening a device may act on it, and a pipe's open waits.
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) {
    if (errno == ENOENT) return PR_FILE_READ::Absent;
    setReason(reason, L"it cannot be reached (" + systemError(errno) + L")");
    return PR_FILE_READ::Refused;
  }
  if (!S_ISREG(info.st_mode)) {
    setReason(reason, kindReason(info.st_mode));
    return PR_FILE_READ::Refused;
  }
  // Without waiting, and checked again on what was opened: the name may have changed hands since.
  const Descriptor file(::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) {
    setReason(reason, L"it cannot be opened (" + systemError(errno) + L")");
    return PR_FILE_READ::Refused;
  }
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    setReason(reason, kindReason(info.st_mode).IsEmpty() ? CString(L"it cannot be read") : kindReason(info.st_mode));
    return PR_FILE_READ::Refused;
  }
  auto tooLarge = [&](int64_t size) {
    setReason(reason, FmtStr(L"it holds %lld bytes, more than the %lld such a file may hold", static_cast<long long>(size),
                             static_cast<long long>(mostBytes)));
    return PR_FILE_READ::Refused;
  };
  if (int64_t(info.st_size) > mostBytes) return tooLarge(int64_t(info.st_size));
  std::string text;
  text.reserve(size_t(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      setReason(reason, L"reading it failed (" + systemError(errno) + L")");
      return PR_FILE_READ::Refused;
    }
    if (got == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (int64_t(text.size()) + got > mostBytes) return tooLarge(int64_t(text.size()) + got);
    text.append(chunk, size_t(got));
  }
  if (bytes) *bytes = std::move(text);
  return PR_FILE_READ::Read;
}

bool PR_ReplaceRegularFile(const wchar_t* path, const std::string& bytes, CString* reason) {
  setReason(reason, L"");
  if (!path || !*path) {
    setReason(reason, L"no file is named");
    return false;
  }
  // Follow the links to the file they name, each relative link from its own folder.
  std::string target = twk::pathToNative(path);
  struct stat info {};
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (::lstat(target.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        setReason(reason, L"it cannot be written (" + systemError(errno) + L")");
        return false;
      }
      break;  // a new file is made at the name the links lead to
    }
    if (!S_ISLNK(info.st_mode)) {
      const CString kind = kindReason(info.st_mode);
      if (!kind.IsEmpty()) {
        setReason(reason, hops > 0 ? L"its link leads to " + CString::fromUtf8(target) + L", and " + kind : kind);
        return false;
      }
      exists = true;
      break;
    }
    if (hops >= 40) {
      setReason(reason, L"its links lead round in a circle");
      return false;
    }
    std::vector<char> link(size_t(info.st_size > 0 ? info.st_size : 4095) + 1);
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length <= 0 || size_t(length) >= link.size()) {
      setReason(reason, L"its link cannot be read");
      return false;
    }
    const std::string to(link.data(), size_t(length));
    target = to.front() == '/' ? to : folderOf(target) + "/" + to;
  }
  // A name of its own in the target's folder, so that the rename stays within one file system.
  static std::atomic<unsigned> counter{0};
  const std::string folder = folderOf(target);
  const std::string name = target.substr(target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/') + 1);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder + "/." + name + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    setReason(reason, L"its folder cannot be written (" + systemError(errno) + L")");
    return false;
  }
  bool ok = true;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ok = false;
    else written += size_t(put);
  }
  int error = ok ? 0 : errno;
  if (ok && exists) {
    // The replaced file's permissions and, where this process may set them, its owner.
    (void)!::fchown(fd, info.st_uid, info.st_gid);
    ::fchmod(fd, info.st_mode & 07777);
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    setReason(reason, L"it cannot be written (" + systemError(error) + L")");
  }
  return ok;
}

bool PR_CheckLibraryBeforeLoad(const wchar_t* path, CString* reason) {
  setReason(reason, L"");
  if (!path || !*path) return true;
  const std::string native = twk::pathToNative(path);
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) return true;  // dlopen says what is missing
  if (!S_ISREG(info.st_mode)) {
    setReason(reason, kindReason(info.st_mode));
    return false;
  }
  const Descriptor file(::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) return true;  // dlopen cannot open it either, and says why
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    setReason(reason, kindReason(info.st_mode).IsEmpty() ? CString(L"it cannot be read") : kindReason(info.st_mode));
    return false;
  }
  const uint64_t size = uint64_t(info.st_size);
  unsigned char ident[EI_NIDENT] = {};
  if (size < EI_NIDENT || !readAt(file.fd, ident, EI_NIDENT, 0)) return true;
  const unsigned char hostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != hostData)
    return true;
  auto cutShort = [&](uint64_t needed) {
    setReason(reason, FmtStr(L"the file is cut short: it holds %llu bytes, and its ELF headers name %llu",
                             static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed)));
    return false;
  };
  Elf64_Ehdr header;
  if (size < sizeof header || !readAt(file.fd, &header, sizeof header, 0)) return cutShort(sizeof header);
  if (header.e_type != ET_DYN) return true;  // dlopen loads shared objects only, and says so
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) {
    setReason(reason, L"it is damaged: its program header table is not one of this system");
    return false;
  }
  uint64_t needed = tableEnd(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr));
  if (needed > size) return cutShort(needed);
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!readAt(file.fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff))
    return cutShort(needed);
  for (const Elf64_Phdr& segment : segments)
    if (segment.p_filesz > 0) needed = std::max(needed, tableEnd(segment.p_offset, 1, segment.p_filesz));
  if (header.e_shoff != 0 && header.e_shnum > 0)
    needed = std::max(needed, tableEnd(header.e_shoff, header.e_shnum, header.e_shentsize));
  if (needed > size) return cutShort(needed);
  return true;
}

PR_LIBRARY_TRIAL PR_TryLibraryInChild(const wchar_t* path, CString* reason) {
  setReason(reason, L"");
  const std::string native = twk::pathToNative(path ? path : L"");
  // Loaded here already: it cannot end this process any more than it did.
  if (void* loaded = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    ::dlclose(loaded);
    return PR_LIBRARY_TRIAL::Loaded;
  }
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    setReason(reason, L"it could not be tried in a separate process (" + systemError(errno) + L")");
    return PR_LIBRARY_TRIAL::Failed;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(channel[0]);
    ::close(channel[1]);
    setReason(reason, L"it could not be tried in a separate process (" + systemError(error) + L")");
    return PR_LIBRARY_TRIAL::Failed;
  }
  if (child == 0) {
    // The child: no core file, the default end at a fault (not a handler of this process's), and
    // nothing of what the library or a fault's report would print.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(fault, SIG_DFL);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
    }
    if (::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL)) ::_exit(0);
    const char* error = ::dlerror();
    if (error) (void)!::write(channel[1], error, std::strlen(error));
    ::_exit(3);
  }
  ::close(channel[1]);
  // What the child said, until it closed its end: at its exit, or at a minute.
  std::string said;
  bool ended = false;
  constexpr int kTrialMilliseconds = 60000;
  for (int waited = 0; waited < kTrialMilliseconds;) {
    pollfd ready{channel[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, 1000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      waited += 1000;
      continue;
    }
    char buffer[512];
    const ssize_t got = polled > 0 ? ::read(channel[0], buffer, sizeof buffer) : -1;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    if (said.size() < 4096) said.append(buffer, size_t(got));
  }
  ::close(channel[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    setReason(reason, L"loading it in a separate process did not end within a minute");
    return PR_LIBRARY_TRIAL::Failed;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return PR_LIBRARY_TRIAL::Loaded;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3 && !said.empty()) {
    setReason(reason, CString::fromUtf8(said));
    return PR_LIBRARY_TRIAL::Refused;
  }
  if (WIFSIGNALED(status))
    setReason(reason, FmtStr(L"loading it in a separate process ended that process with signal %d (",
                             WTERMSIG(status)) +
                          CString::fromUtf8(::strsignal(WTERMSIG(status))) + L"): the library is damaged");
  else
    setReason(reason, FmtStr(L"loading it in a separate process ended that process with exit status %d: the library "
                             L"is damaged",
                             WEXITSTATUS(status)));
  return PR_LIBRARY_TRIAL::Failed;
}
