// twk_mat73_reader: reads one array of a MAT v7.3 (HDF5) file with libmatio for the program that
// started it, and hands it back on file descriptor 3 (Mat73Reply.h). The library trusts the file's
// structure: a damaged file may crash it, make it loop or ask for gigabytes. So it runs here, in a
// process of its own under limits of its own, and never in the program that holds the user's
// documents; the program checks what comes back.
//
//   twk_mat73_reader <file> [<w> <h> <d>]

#include <matio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "../Mat73Reply.h"

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build the reader is sanitized too. An allocation over its limit is refused there
// as in the plain build, so that the library reports the failure; what the sanitizer finds inside
// the library on a damaged file ends the reader, and its report goes where the reader's output
// goes (nowhere): the program refuses the file, naming it.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace twk::mat73;

// The address space the process holds now (VmSize), in bytes; 0 when it cannot be read. A
// sanitizer's shadow memory is part of it, so limits are set above it, not absolutely.
uint64_t addressSpaceBytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmSize:", 7) == 0) bytes = std::strtoull(line + 7, nullptr, 10) * 1024;
  std::fclose(status);
  return bytes;
}

uint64_t cpuSecondsUsed() {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  return uint64_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec);
}

// Soft limits at base + extra, hard ones at base + most; never above what the process was given.
void limit(int resource, uint64_t base, uint64_t extra, uint64_t most) {
  rlimit given{};
  getrlimit(resource, &given);
  auto clamp = [&](uint64_t add) {
    const uint64_t want = base + add < base ? UINT64_MAX : base + add;
    return given.rlim_max == RLIM_INFINITY ? rlim_t(want) : rlim_t(std::min<uint64_t>(want, given.rlim_max));
  };
  const rlimit set{clamp(extra), clamp(most)};
  setrlimit(resource, &set);
}

void writeAll(const void* data, uint64_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(kFileDescriptor, p, size_t(std::min<uint64_t>(bytes, uint64_t(1) << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    p += n;
    bytes -= uint64_t(n);
  }
}

// The reply, then the end of the process: nothing the library left behind is run or freed.
[[noreturn]] void reply(Status status, const matvar_t* var, const std::string& name, const double* data,
                        uint64_t count) {
  REPLY r{};
  std::memcpy(r.magic, kMagic, sizeof kMagic);
  r.status = status;
  if (var) {
    r.rank = var->rank;
    for (int k = 0; k < 4; ++k) r.dims[k] = k < var->rank ? uint64_t(var->dims[k]) : 1;
  }
  r.nameBytes = uint32_t(name.size());
  r.dataBytes = data ? count * sizeof(double) : 0;
  writeAll(&r, sizeof r);
  writeAll(name.data(), name.size());
  if (data) writeAll(data, r.dataBytes);
  writeAll(kEnd, sizeof kEnd);
  _exit(0);
}

template <class T>
void copyAs(const void* data, double* out, uint64_t n) {
  const T* in = static_cast<const T*>(data);
  for (uint64_t i = 0; i < n; ++i) out[i] = double(in[i]);
}

int classBytes(matio_classes c) {
  switch (c) {
    case MAT_C_DOUBLE: case MAT_C_INT64: case MAT_C_UINT64: return 8;
    case MAT_C_SINGLE: case MAT_C_INT32: case MAT_C_UINT32: return 4;
    case MAT_C_INT16: case MAT_C_UINT16: return 2;
    case MAT_C_INT8: case MAT_C_UINT8: return 1;
    default: return 0;
  }
}

// The n elements of a numeric variable into out, read in its class's own type first.
bool readAsDoubles(mat_t* mat, matvar_t* var, double* out, uint64_t n) {
  if (var->class_type == MAT_C_DOUBLE) return Mat_VarReadDataLinear(mat, var, out, 0, 1, int(n)) == 0;
  std::vector<uint8_t> buffer(size_t(n) * size_t(classBytes(var->class_type)));
  if (Mat_VarReadDataLinear(mat, var, buffer.data(), 0, 1, int(n)) != 0) return false;
  switch (var->class_type) {
    case MAT_C_SINGLE: copyAs<float>(buffer.data(), out, n); break;
    case MAT_C_INT8: copyAs<int8_t>(buffer.data(), out, n); break;
    case MAT_C_UINT8: copyAs<uint8_t>(buffer.data(), out, n); break;
    case MAT_C_INT16: copyAs<int16_t>(buffer.data(), out, n); break;
    case MAT_C_UINT16: copyAs<uint16_t>(buffer.data(), out, n); break;
    case MAT_C_INT32: copyAs<int32_t>(buffer.data(), out, n); break;
    case MAT_C_UINT32: copyAs<uint32_t>(buffer.data(), out, n); break;
    case MAT_C_INT64: copyAs<int64_t>(buffer.data(), out, n); break;
    case MAT_C_UINT64: copyAs<uint64_t>(buffer.data(), out, n); break;
    default: return false;
  }
  return true;
}

// The library's messages go nowhere: the program reports the failure, naming the file.
void quietLog(int, char*) {}

bool parseSize(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *value >= 1 && *value <= uint64_t(INT32_MAX);
}

}  // namespace

int main(int argc, char** argv) {
  // Gone with the program that started it; no core file of a crash on a damaged file.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  uint64_t wanted[3] = {0, 0, 0};
  if (argc != 2 && argc != 5) return 2;
  for (int k = 0; argc == 5 && k < 3; ++k)
    if (!parseSize(argv[2 + k], &wanted[k])) return 2;
  struct stat st {};
  if (::stat(argv[1], &st) != 0 || !S_ISREG(st.st_mode)) reply(kUnableToOpen, nullptr, "", nullptr, 0);
  const uint64_t fileSize = uint64_t(st.st_size);
  const uint64_t mostElements = std::min<uint64_t>(uint64_t(INT32_MAX), fileSize * kElementsPerFileByte);
  const uint64_t mostDataBytes = mostElements * 16;  // the doubles and a buffer of the stored elements

  // The library parses the file within the opening budget; the data of the variable chosen may add
  // what it needs later, up to what the file can account for.
  const uint64_t base = addressSpaceBytes(), cpuBase = cpuSecondsUsed();
  limit(RLIMIT_AS, base, kOpeningBytes, kOpeningBytes + mostDataBytes);
  limit(RLIMIT_CPU, cpuBase, kOpeningSeconds, kOpeningSeconds + 1 + mostDataBytes / kBytesPerSecond);

  Mat_LogInitFunc("twk_mat73_reader", quietLog);
  mat_t* mat = Mat_Open(argv[1], MAT_ACC_RDONLY);
  if (!mat || Mat_GetVersion(mat) != MAT_FT_MAT73) reply(kUnableToOpen, nullptr, "", nullptr, 0);
  while (matvar_t* var = Mat_VarReadNextInfo(mat)) {
    const int bytes = classBytes(var->class_type);
    bool usable = bytes > 0 && !var->isComplex && var->rank >= 2 && var->rank <= 4 && var->dims;
    uint64_t dims[4] = {1, 1, 1, 1};
    for (int k = 0; usable && k < var->rank; ++k) {
      dims[k] = uint64_t(var->dims[k]);
      usable = dims[k] >= 1 && dims[k] <= uint64_t(INT32_MAX);
    }
    if (usable && argc == 5) usable = dims[0] == wanted[0] && dims[1] == wanted[1] && dims[2] == wanted[2];
    if (!usable) {
      Mat_VarFree(var);
      continue;
    }
    std::string name = var->name ? var->name : "";
    name.resize(std::min<size_t>(name.size(), kMostNameBytes));
    const uint64_t count = dims[0] * dims[1] * dims[2] * dims[3];
    if (count > mostElements || dims[2] * dims[3] > uint64_t(INT32_MAX)) reply(kDeclared, var, name, nullptr, 0);
    const uint64_t need = count * (sizeof(double) + (var->class_type == MAT_C_DOUBLE ? 0 : bytes));
    limit(RLIMIT_AS, base, kOpeningBytes + need, kOpeningBytes + mostDataBytes);
    limit(RLIMIT_CPU, cpuBase, kOpeningSeconds + 1 + need / kBytesPerSecond,
          kOpeningSeconds + 1 + mostDataBytes / kBytesPerSecond);
    std::vector<double> out;
    bool read = false;
    try {
      out.resize(size_t(count));
      read = readAsDoubles(mat, var, out.data(), count);
    } catch (const std::exception&) {
      read = false;
    }
    if (!read) reply(kUnreadable, var, name, nullptr, 0);
    reply(kData, var, name, out.data(), count);
  }
  reply(kNoneFound, nullptr, "", nullptr, 0);
}
