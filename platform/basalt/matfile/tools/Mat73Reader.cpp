// twk_mat73_reader: reads one array of a MAT v7.3 (HDF5) file with libmatio for the program that
// started it, and hands it back on file descriptor 3 (Mat73Reply.h). The library trusts the file's
// structure: a damaged file may crash it, make it loop or ask for gigabytes. So it runs here, in a
// process of its own under limits of its own, and never in the program that holds the user's
// documents; the program checks what comes back.
//
//   twk_mat73_reader <file> [<w> <h> <d>]

#include <hdf5.h>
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
#include <map>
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

// What the file holds at its top level, read with the HDF5 library itself when no array was taken,
// so that the refusal can say why: each object's name, shape (as MATLAB gives it, first axis first)
// and the class its MATLAB_class attribute names, with what kept the array from being taken. The
// MAT-file library reads that attribute only as a fixed-length string ended by a null: one written
// as a variable-length string (as h5py writes strings) stops its listing of the variables, one
// padded with nulls it reads cut short, and either way the array is not taken.
struct Described {
  const std::map<std::string, int>* listed;  // the library's class of each variable it listed
  std::string text;
  int count = 0;
};

struct ClassAttribute {
  bool present = false;
  std::string value;
  std::string form;  // how it is stored, where the library cannot read it
};

ClassAttribute classAttribute(hid_t object) {
  ClassAttribute a;
  if (H5Aexists(object, "MATLAB_class") <= 0) return a;
  const hid_t attribute = H5Aopen(object, "MATLAB_class", H5P_DEFAULT);
  if (attribute < 0) return a;
  a.present = true;
  const hid_t type = H5Aget_type(attribute);
  if (type >= 0 && H5Tget_class(type) == H5T_STRING) {
    const hid_t memory = H5Tcopy(type);
    if (H5Tis_variable_str(type) > 0) {
      a.form = "a variable-length string";
      char* text = nullptr;
      if (H5Aread(attribute, memory, &text) >= 0 && text) {
        a.value.assign(text, strnlen(text, 64));
        const hid_t space = H5Aget_space(attribute);
        H5Dvlen_reclaim(memory, space, H5P_DEFAULT, &text);
        H5Sclose(space);
      }
    } else {
      const size_t size = std::min<size_t>(H5Tget_size(type), 64);
      std::vector<char> text(size + 1, '\0');
      if (H5Aread(attribute, memory, text.data()) >= 0) a.value.assign(text.data(), strnlen(text.data(), size));
      if (H5Tget_strpad(type) != H5T_STR_NULLTERM && a.value.size() == size) a.form = "a string padded with nulls";
    }
    H5Tclose(memory);
  } else if (type >= 0) {
    a.form = "no string";
  }
  if (type >= 0) H5Tclose(type);
  H5Aclose(attribute);
  return a;
}

bool numericClass(const std::string& name) {
  static const char* const kNumeric[] = {"double", "single", "int8",  "uint8",  "int16",  "uint16",
                                         "int32",  "uint32", "int64", "uint64", "logical"};
  return std::any_of(std::begin(kNumeric), std::end(kNumeric), [&](const char* n) { return name == n; });
}

herr_t describeObject(hid_t group, const char* name, const H5L_info_t*, void* data) {
  auto* out = static_cast<Described*>(data);
  if (++out->count > 8) return 1;  // enough to tell
  const std::string own(name, strnlen(name, 64));
  std::string one = "\"" + own + "\"";
  H5O_info_t info{};
  if (H5Oget_info_by_name(group, name, &info, H5P_DEFAULT) < 0) return 0;
  if (info.type == H5O_TYPE_GROUP) {
    one += " (a group: a structure or cell array)";
  } else if (info.type == H5O_TYPE_DATASET) {
    const hid_t set = H5Dopen2(group, name, H5P_DEFAULT);
    if (set < 0) return 0;
    const hid_t space = H5Dget_space(set);
    const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
    hsize_t dims[32] = {};
    if (rank > 0 && rank <= 32) H5Sget_simple_extent_dims(space, dims, nullptr);
    std::string shape;
    for (int k = rank - 1; k >= 0; --k) shape += std::to_string(dims[k]) + (k ? " x " : "");
    const ClassAttribute a = classAttribute(set);
    const hid_t type = H5Dget_type(set);
    const bool compound = type >= 0 && H5Tget_class(type) == H5T_COMPOUND;
    const auto listed = out->listed->find(own);
    const bool taken = listed != out->listed->end() && listed->second != MAT_C_EMPTY;
    one += " (" + (rank > 0 ? shape : std::string("no shape"));
    if (!a.present)
      one += ", without a MATLAB_class attribute";
    else
      one += ", class \"" + a.value + "\"";
    if (a.present && !taken && !a.form.empty())
      one += ", its MATLAB_class attribute written as " + a.form + ", which the MAT-file library does not read";
    else if (a.present && !numericClass(a.value))
      one += ", not a numeric array";
    else if (compound)
      one += ", complex";
    else if (rank < 2 || rank > 4)
      one += ", not of 2 to 4 dimensions";
    one += ")";
    if (type >= 0) H5Tclose(type);
    if (space >= 0) H5Sclose(space);
    H5Dclose(set);
  } else {
    return 0;
  }
  out->text += (out->text.empty() ? "" : ", ") + one;
  return 0;
}

std::string describeFile(const char* path, const std::map<std::string, int>& listed) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return {};
  Described described{&listed, {}, 0};
  hsize_t index = 0;
  H5Literate(file, H5_INDEX_NAME, H5_ITER_INC, &index, describeObject, &described);
  H5Fclose(file);
  if (described.count > 8) described.text += ", ...";
  return described.text.substr(0, kMostNameBytes);
}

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
  std::map<std::string, int> listed;
  while (matvar_t* var = Mat_VarReadNextInfo(mat)) {
    if (var->name && listed.size() < 64) listed[var->name] = var->class_type;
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
  // Nothing taken: what the file holds goes back in the name's place.
  reply(kNoneFound, nullptr, describeFile(argv[1], listed), nullptr, 0);
}
