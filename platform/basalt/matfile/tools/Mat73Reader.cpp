// twk_mat73_reader: reads one array of a MAT v7.3 (HDF5) file for the program that started it, and
// hands it back on file descriptor 3 (Mat73Reply.h). The MAT-file library tells the file's version;
// the variables are listed and the chosen one read by name with the HDF5 library, judged as the
// MAT-file library judges them (that library walks the file's links from the first again for each
// variable it lists: 30,000 variables took more than the reader's time). Both trust the file's
// structure: a damaged file may crash them, make them loop or ask for gigabytes. So they run here,
// in a process of its own under limits of its own, and never in the program that holds the user's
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
[[noreturn]] void reply(Status status, const std::vector<uint64_t>* dims, const std::string& name, const double* data,
                        uint64_t count) {
  REPLY r{};
  std::memcpy(r.magic, kMagic, sizeof kMagic);
  r.status = status;
  if (dims) {
    r.rank = int32_t(dims->size());
    for (size_t k = 0; k < 4; ++k) r.dims[k] = k < dims->size() ? (*dims)[k] : 1;
  }
  r.nameBytes = uint32_t(name.size());
  r.dataBytes = data ? count * sizeof(double) : 0;
  writeAll(&r, sizeof r);
  writeAll(name.data(), name.size());
  if (data) writeAll(data, r.dataBytes);
  writeAll(kEnd, sizeof kEnd);
  _exit(0);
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

// The class a MATLAB_class value names, as the MAT-file library reads it (logical and char are no
// numeric class there).
matio_classes classOfName(const char* name) {
  static const std::pair<const char*, matio_classes> kClasses[] = {
      {"double", MAT_C_DOUBLE}, {"single", MAT_C_SINGLE}, {"int8", MAT_C_INT8},   {"uint8", MAT_C_UINT8},
      {"int16", MAT_C_INT16},   {"uint16", MAT_C_UINT16}, {"int32", MAT_C_INT32}, {"uint32", MAT_C_UINT32},
      {"int64", MAT_C_INT64},   {"uint64", MAT_C_UINT64}, {"cell", MAT_C_CELL},   {"struct", MAT_C_STRUCT},
      {"char", MAT_C_CHAR},     {"sparse", MAT_C_SPARSE}, {"object", MAT_C_OBJECT}, {"function", MAT_C_FUNCTION},
  };
  for (const auto& [text, c] : kClasses)
    if (std::strcmp(name, text) == 0) return c;
  return MAT_C_EMPTY;
}

// The memory type an element of the class is read into.
hid_t memoryTypeOf(matio_classes c) {
  switch (c) {
    case MAT_C_DOUBLE: return H5T_NATIVE_DOUBLE;
    case MAT_C_SINGLE: return H5T_NATIVE_FLOAT;
    case MAT_C_INT8: return H5T_NATIVE_INT8;
    case MAT_C_UINT8: return H5T_NATIVE_UINT8;
    case MAT_C_INT16: return H5T_NATIVE_INT16;
    case MAT_C_UINT16: return H5T_NATIVE_UINT16;
    case MAT_C_INT32: return H5T_NATIVE_INT32;
    case MAT_C_UINT32: return H5T_NATIVE_UINT32;
    case MAT_C_INT64: return H5T_NATIVE_INT64;
    case MAT_C_UINT64: return H5T_NATIVE_UINT64;
    default: return -1;
  }
}

template <class T>
void copyAs(const void* data, double* out, uint64_t n) {
  const T* in = static_cast<const T*>(data);
  for (uint64_t i = 0; i < n; ++i) out[i] = double(in[i]);
}

// The n elements of a numeric dataset into out, read in its class's own type first (as the
// MAT-file library reads them, converted from the type they are stored in).
bool readAsDoubles(hid_t set, matio_classes c, double* out, uint64_t n) {
  if (c == MAT_C_DOUBLE) return H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) >= 0;
  std::vector<uint8_t> buffer(size_t(n) * size_t(classBytes(c)));
  if (H5Dread(set, memoryTypeOf(c), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()) < 0) return false;
  switch (c) {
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

// A variable of the file's top level as the MAT-file library lists it: its class, whether it is
// complex, its dimensions (first axis first; the file stores them the other way round), and
// whether the library could read what it needs of it at all.
struct Variable {
  std::string name;
  bool dataset = false;
  bool readable = true;  // false: the library's listing ends here
  matio_classes klass = MAT_C_EMPTY;
  bool complex = false, empty = false;
  std::vector<uint64_t> dims;
};

// A scalar integer attribute (MATLAB_empty, MATLAB_global, MATLAB_int_decode): false when present
// and unreadable.
bool readFlag(hid_t set, const char* name, int* value) {
  *value = 0;
  if (H5Aexists(set, name) <= 0) return true;
  const hid_t attribute = H5Aopen(set, name, H5P_DEFAULT);
  if (attribute < 0) return false;
  const bool ok = H5Aread(attribute, H5T_NATIVE_INT, value) >= 0;
  H5Aclose(attribute);
  return ok;
}

// The class attribute read the way the MAT-file library reads it: as a fixed-length string of the
// attribute's size (one written as a variable-length string cannot be read so, and one padded with
// nulls loses its last character). A name it does not know (logical among them) takes the class
// of the integers its MATLAB_int_decode attribute names (1, 2 or 4 bytes), if any.
bool readClass(hid_t set, matio_classes* c) {
  *c = MAT_C_EMPTY;
  if (H5Aexists(set, "MATLAB_class") <= 0) return true;
  const hid_t attribute = H5Aopen(set, "MATLAB_class", H5P_DEFAULT);
  if (attribute < 0) return true;
  bool ok = true;
  const hid_t type = H5Aget_type(attribute);
  if (type >= 0 && H5Tget_class(type) == H5T_STRING) {
    const size_t size = H5Tget_size(type);
    std::vector<char> text(size + 1, '\0');
    const hid_t memory = H5Tcopy(H5T_C_S1);
    H5Tset_size(memory, size);
    ok = H5Aread(attribute, memory, text.data()) >= 0;
    H5Tclose(memory);
    if (ok) *c = classOfName(text.data());
    int decode = 0;
    if (ok && (*c == MAT_C_EMPTY || *c == MAT_C_CHAR)) ok = readFlag(set, "MATLAB_int_decode", &decode);
    if (ok && *c == MAT_C_EMPTY) *c = decode == 1 ? MAT_C_UINT8 : decode == 2 ? MAT_C_UINT16 : decode == 4 ? MAT_C_UINT32 : MAT_C_EMPTY;
  }
  if (type >= 0) H5Tclose(type);
  H5Aclose(attribute);
  return ok;
}

Variable describeVariable(hid_t file, const std::string& name, bool dataset) {
  Variable v;
  v.name = name;
  v.dataset = dataset;
  if (!dataset) return v;  // structures, sparse arrays, objects: no numeric array
  const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  if (set < 0) {
    v.readable = false;
    return v;
  }
  int global = 0, empty = 0;
  v.readable = readClass(set, &v.klass) && readFlag(set, "MATLAB_global", &global) && readFlag(set, "MATLAB_empty", &empty);
  v.empty = empty != 0;
  const hid_t space = H5Dget_space(set);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  if (rank < 0) v.readable = false;
  if (rank > 0 && rank <= 32) {
    hsize_t dims[32] = {};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    for (int k = rank - 1; k >= 0; --k) v.dims.push_back(uint64_t(dims[k]));
  }
  if (space >= 0) H5Sclose(space);
  const hid_t type = H5Dget_type(set);
  v.complex = type >= 0 && H5Tget_class(type) == H5T_COMPOUND;
  if (type >= 0) H5Tclose(type);
  H5Dclose(set);
  return v;
}

// The names of the file's top-level links, in the order the MAT-file library lists them (by name, in
// the group's own order), with whether each is a dataset; the library's own groups left out.
struct Links {
  std::vector<std::pair<std::string, bool>> entries;
};

herr_t listLink(hid_t group, const char* name, const H5L_info_t*, void* data) {
  if (std::strcmp(name, "#refs#") == 0 || std::strcmp(name, "#subsystem#") == 0) return 0;
  H5O_info_t info{};
  if (H5Oget_info_by_name2(group, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return 0;
  if (info.type != H5O_TYPE_DATASET && info.type != H5O_TYPE_GROUP) return 0;
  static_cast<Links*>(data)->entries.emplace_back(name, info.type == H5O_TYPE_DATASET);
  return 0;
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
  Mat_Close(mat);  // its file would share the cache of the one opened below
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // The metadata cache held every object header met (5 KB a variable, 150 MB for 30,000, and the
  // time to grow it): a few megabytes of it serve one pass over the variables.
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  H5AC_cache_config_t cache{};
  cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  if (H5Pget_mdc_config(access, &cache) >= 0) {
    cache.set_initial_size = 1;
    cache.initial_size = size_t(1) << 20;
    cache.min_size = size_t(1) << 20;
    cache.max_size = size_t(4) << 20;
    cache.incr_mode = H5C_incr__off;
    cache.flash_incr_mode = H5C_flash_incr__off;
    cache.decr_mode = H5C_decr__off;
    H5Pset_mdc_config(access, &cache);
  }
  const hid_t file = H5Fopen(argv[1], H5F_ACC_RDONLY, access);
  if (file < 0) reply(kUnableToOpen, nullptr, "", nullptr, 0);
  // The links are listed in one pass; each variable is then looked up by its name.
  Links links;
  hsize_t index = 0;
  H5Literate(file, H5_INDEX_NAME, H5_ITER_NATIVE, &index, listLink, &links);
  std::map<std::string, int> listed;
  for (const auto& [linkName, dataset] : links.entries) {
    const Variable var = describeVariable(file, linkName, dataset);
    if (!var.readable) break;
    if (listed.size() < 64) listed[var.name] = var.klass;
    const int bytes = classBytes(var.klass);
    bool usable = bytes > 0 && !var.complex && !var.empty && var.dims.size() >= 2 && var.dims.size() <= 4;
    uint64_t dims[4] = {1, 1, 1, 1};
    for (size_t k = 0; usable && k < var.dims.size(); ++k) {
      dims[k] = var.dims[k];
      usable = dims[k] >= 1 && dims[k] <= uint64_t(INT32_MAX);
    }
    if (usable && argc == 5) usable = dims[0] == wanted[0] && dims[1] == wanted[1] && dims[2] == wanted[2];
    if (!usable) continue;
    std::string name = var.name;
    name.resize(std::min<size_t>(name.size(), kMostNameBytes));
    const uint64_t count = dims[0] * dims[1] * dims[2] * dims[3];
    if (count > mostElements || dims[2] * dims[3] > uint64_t(INT32_MAX)) reply(kDeclared, &var.dims, name, nullptr, 0);
    const uint64_t need = count * (sizeof(double) + (var.klass == MAT_C_DOUBLE ? 0 : bytes));
    limit(RLIMIT_AS, base, kOpeningBytes + need, kOpeningBytes + mostDataBytes);
    limit(RLIMIT_CPU, cpuBase, kOpeningSeconds + 1 + need / kBytesPerSecond,
          kOpeningSeconds + 1 + mostDataBytes / kBytesPerSecond);
    std::vector<double> out;
    bool read = false;
    try {
      out.resize(size_t(count));
      const hid_t set = H5Dopen2(file, var.name.c_str(), H5P_DEFAULT);
      read = set >= 0 && readAsDoubles(set, var.klass, out.data(), count);
      if (set >= 0) H5Dclose(set);
    } catch (const std::exception&) {
      read = false;
    }
    if (!read) reply(kUnreadable, &var.dims, name, nullptr, 0);
    reply(kData, &var.dims, name, out.data(), count);
  }
  // Nothing taken: what the file holds goes back in the name's place.
  reply(kNoneFound, nullptr, describeFile(argv[1], listed), nullptr, 0);
}
