#include "matfile/MatlabLayer.h"

#include <matio.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Frame.h"

namespace {

// ---- the file's layout, read before the library reads anything of a variable's data ----
//
// The library trusts the sizes a file declares: a truncated file reads as an array of whatever the
// memory held, and a small compressed file may declare gigabytes that the library allocates
// before it finds the data missing. So the layout is walked first: every variable's element must
// lie inside the file (a compressed one must inflate to its end), and the data of the variable
// that is read must be exactly as long as its dimensions and element type say.

// One variable of the file, in file order.
struct VARLAYOUT {
  std::string name;
  bool numeric = false;          // a real or complex full numeric array
  bool complex = false;
  std::vector<uint64_t> dims;    // as declared
  uint64_t dataBytes = 0;        // the real part's bytes, as declared
  int elementBytes = 0;          // bytes of one stored element (0: not a numeric type)
  bool dataComplete = false;     // the real part lies inside the variable's element
};

// MAT v5 data types and array classes that matter here.
enum : uint32_t { kMiInt8 = 1, kMiInt32 = 5, kMiUint32 = 6, kMiMatrix = 14, kMiCompressed = 15 };

int miElementBytes(uint32_t type) {
  switch (type) {
    case 1: case 2: return 1;                   // int8, uint8
    case 3: case 4: return 2;                   // int16, uint16
    case 5: case 6: case 7: return 4;           // int32, uint32, single
    case 9: case 12: case 13: return 8;         // double, int64, uint64
    default: return 0;
  }
}

bool numericClass(uint32_t c) { return c >= 6 && c <= 15; }  // double .. uint64

uint32_t get32(const uint8_t* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// The sub-elements of a matrix element (its payload, of which the first `have` bytes are at hand,
// `size` in all): array flags, dimensions, name and, for numeric classes, the real part's tag.
// False when the payload is no matrix the library could read.
bool parseMatrix(const uint8_t* p, uint64_t have, uint64_t size, bool swap, VARLAYOUT* v) {
  uint64_t pos = 0;
  // A data element's tag: its type, its byte count and where its data starts; the small form
  // keeps up to 4 bytes inside the tag.
  auto tag = [&](uint32_t* type, uint64_t* bytes, uint64_t* data, uint64_t* next) {
    if (pos + 8 > have) return false;
    const uint32_t first = get32(p + pos, swap);
    if (first >> 16) {
      *type = first & 0xFFFF;
      *bytes = first >> 16;
      if (*bytes > 4) return false;
      *data = pos + 4;
      *next = pos + 8;
    } else {
      *type = first;
      *bytes = get32(p + pos + 4, swap);
      *data = pos + 8;
      *next = pos + 8 + pad8(*bytes);
    }
    return true;
  };
  uint32_t type = 0;
  uint64_t bytes = 0, data = 0, next = 0;
  if (!tag(&type, &bytes, &data, &next) || type != kMiUint32 || bytes != 8 || data + 8 > have) return false;
  const uint32_t flags = get32(p + data, swap);
  const uint32_t cls = flags & 0xFF;
  v->complex = (flags & 0x800) != 0;
  pos = next;
  if (!tag(&type, &bytes, &data, &next) || type != kMiInt32 || bytes < 8 || bytes % 4 != 0 || data + bytes > have)
    return false;
  for (uint64_t k = 0; k < bytes / 4; ++k) {
    const int32_t d = int32_t(get32(p + data + 4 * k, swap));
    if (d < 0) return false;
    v->dims.push_back(uint64_t(d));
  }
  pos = next;
  if (!tag(&type, &bytes, &data, &next) || type != kMiInt8 || data + bytes > have) return false;
  v->name.assign(reinterpret_cast<const char*>(p + data), size_t(bytes));
  pos = next;
  v->numeric = numericClass(cls);
  if (!v->numeric) return true;
  if (!tag(&type, &bytes, &data, &next)) return false;
  v->elementBytes = miElementBytes(type);
  v->dataBytes = bytes;
  v->dataComplete = v->elementBytes > 0 && data + bytes <= size;
  return true;
}

// Inflates a compressed element, keeping its first bytes (the matrix header) and counting the rest;
// false when the stream is damaged or ends before its end mark.
bool inflateElement(std::FILE* fp, uint64_t bytes, std::vector<uint8_t>* head, uint64_t* total) {
  constexpr size_t kHead = 1 << 16, kChunk = 1 << 16;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<uint8_t> in(kChunk), out(kChunk);
  head->clear();
  *total = 0;
  int status = Z_OK;
  uint64_t left = bytes;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (left == 0) break;
      const size_t want = size_t(std::min<uint64_t>(left, kChunk));
      if (std::fread(in.data(), 1, want, fp) != want) break;
      left -= want;
      z.next_in = in.data();
      z.avail_in = uInt(want);
    }
    z.next_out = out.data();
    z.avail_out = uInt(kChunk);
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const size_t produced = kChunk - z.avail_out;
    if (head->size() < kHead)
      head->insert(head->end(), out.begin(), out.begin() + long(std::min(produced, kHead - head->size())));
    *total += produced;
  }
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

// The variables of a MAT v5 file, each element inside the file; *why says what is damaged.
bool layoutMat5(std::FILE* fp, uint64_t fileSize, std::vector<VARLAYOUT>* vars, CString* why) {
  uint8_t header[128];
  if (fileSize < 128 || std::fread(header, 1, 128, fp) != 128) {
    *why = L"the header is cut short";
    return false;
  }
  bool swap = false;
  if (header[126] == 'I' && header[127] == 'M') swap = false;
  else if (header[126] == 'M' && header[127] == 'I') swap = true;
  else {
    *why = L"the header has no byte order mark";
    return false;
  }
  uint64_t offset = 128;
  while (offset < fileSize) {
    uint8_t t[8];
    if (offset + 8 > fileSize || std::fseek(fp, long(offset), SEEK_SET) != 0 || std::fread(t, 1, 8, fp) != 8) {
      *why = FmtStr(L"variable %d is cut short", int(vars->size()) + 1);
      return false;
    }
    const uint32_t type = get32(t, swap);
    const uint64_t bytes = get32(t + 4, swap);
    if (offset + 8 + bytes > fileSize) {
      *why = FmtStr(L"variable %d declares %llu bytes, more than the file holds after it", int(vars->size()) + 1,
                    static_cast<unsigned long long>(bytes));
      return false;
    }
    // The library stops at an element that is no variable; so does this list.
    if (type != kMiMatrix && type != kMiCompressed) return true;
    VARLAYOUT v;
    if (type == kMiMatrix) {
      std::vector<uint8_t> payload(size_t(std::min<uint64_t>(bytes, 1 << 16)));
      if (std::fread(payload.data(), 1, payload.size(), fp) != payload.size() ||
          !parseMatrix(payload.data(), payload.size(), bytes, swap, &v)) {
        *why = FmtStr(L"variable %d is damaged", int(vars->size()) + 1);
        return false;
      }
    } else {
      std::vector<uint8_t> head;
      uint64_t inflated = 0;
      if (!inflateElement(fp, bytes, &head, &inflated) || head.size() < 8 || get32(head.data(), swap) != kMiMatrix) {
        *why = FmtStr(L"the compressed variable %d is damaged or cut short", int(vars->size()) + 1);
        return false;
      }
      const uint64_t matrix = get32(head.data() + 4, swap);
      if (matrix + 8 > inflated ||
          !parseMatrix(head.data() + 8, head.size() - 8, matrix, swap, &v)) {
        *why = FmtStr(L"the compressed variable %d is damaged or cut short", int(vars->size()) + 1);
        return false;
      }
    }
    vars->push_back(std::move(v));
    offset += 8 + bytes;
  }
  return true;
}

// The variables of a MAT v4 file: a header of five integers, the name and the data, each inside
// the file.
bool layoutMat4(std::FILE* fp, uint64_t fileSize, std::vector<VARLAYOUT>* vars, CString* why) {
  uint64_t offset = 0;
  while (offset < fileSize) {
    uint8_t h[20];
    if (offset + 20 > fileSize || std::fseek(fp, long(offset), SEEK_SET) != 0 || std::fread(h, 1, 20, fp) != 20) {
      *why = FmtStr(L"variable %d is cut short", int(vars->size()) + 1);
      return false;
    }
    // The type's thousands digit gives the byte order: 0 little-endian, 1 big-endian.
    bool swap = false;
    uint32_t type = get32(h, false);
    if (type / 1000 != 0) {
      swap = true;
      type = get32(h, true);
    }
    const uint32_t rows = get32(h + 4, swap), cols = get32(h + 8, swap), imag = get32(h + 12, swap),
                   nameBytes = get32(h + 16, swap);
    const uint32_t m = type / 1000, o = type / 100 % 10, prec = type / 10 % 10, form = type % 10;
    static const int precisionBytes[6] = {8, 4, 4, 2, 2, 1};
    if (type > 9999 || (m != 0 && m != 1) || o != 0 || prec > 5 || form > 2 || int32_t(rows) < 0 ||
        int32_t(cols) < 0 || int32_t(nameBytes) < 1) {
      *why = FmtStr(L"variable %d is damaged", int(vars->size()) + 1);
      return false;
    }
    VARLAYOUT v;
    v.elementBytes = precisionBytes[prec];
    v.dims = {rows, cols};
    v.numeric = form == 0;
    v.complex = imag != 0;
    v.dataBytes = uint64_t(rows) * cols * uint64_t(v.elementBytes);
    const uint64_t all = v.dataBytes * (v.complex ? 2 : 1);
    if (offset + 20 + nameBytes + all > fileSize) {
      *why = FmtStr(L"variable %d declares %llu bytes, more than the file holds after it", int(vars->size()) + 1,
                    static_cast<unsigned long long>(all));
      return false;
    }
    std::vector<char> name(nameBytes);
    if (std::fread(name.data(), 1, nameBytes, fp) != nameBytes) {
      *why = FmtStr(L"variable %d is cut short", int(vars->size()) + 1);
      return false;
    }
    v.name.assign(name.data(), strnlen(name.data(), nameBytes));
    v.dataComplete = true;
    vars->push_back(std::move(v));
    offset += 20 + nameBytes + all;
  }
  return true;
}

template <class T>
void copyAs(const void* data, double* out, int64_t n) {
  const T* in = static_cast<const T*>(data);
  for (int64_t i = 0; i < n; ++i) out[i] = double(in[i]);
}

// Reads the n elements of a numeric variable into out (n doubles) in its class's own type first.
bool readAsDoubles(mat_t* mat, matvar_t* var, double* out, int64_t n) {
  size_t bytes = 0;
  switch (var->class_type) {
    case MAT_C_DOUBLE: return Mat_VarReadDataLinear(mat, var, out, 0, 1, int(n)) == 0;
    case MAT_C_SINGLE: case MAT_C_INT32: case MAT_C_UINT32: bytes = 4; break;
    case MAT_C_INT8: case MAT_C_UINT8: bytes = 1; break;
    case MAT_C_INT16: case MAT_C_UINT16: bytes = 2; break;
    case MAT_C_INT64: case MAT_C_UINT64: bytes = 8; break;
    default: return false;
  }
  std::vector<uint8_t> buffer(size_t(n) * bytes);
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

bool numericClass(enum matio_classes c) { return c >= MAT_C_DOUBLE && c <= MAT_C_UINT64; }

// The library's messages go nowhere: its failures are reported here, once, naming the file.
void quietLog(int, char*) {}

struct MatFile {
  mat_t* mat = nullptr;
  ~MatFile() {
    if (mat) Mat_Close(mat);
  }
};

}  // namespace

FRAME* VA_LoadMatlabFileLayer(const wchar_t* path, const DIM3D* dims, CString* name, bool show) {
  auto fail = [&](const CString& why) -> FRAME* {
    if (show) twk::showNamedError(L"VA_LoadMatlabFileLayer", why);
    return nullptr;
  };
  if (!path) return fail(L"No file is given");
  static const bool logged = Mat_LogInitFunc("tarnwick", quietLog) == 0;
  (void)logged;
  const CString file(path);
  const std::string native = twk::pathToNative(file);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(L"Unable to open " + file);
  const uint64_t fileSize = uint64_t(st.st_size);
  MatFile open;
  open.mat = Mat_Open(native.c_str(), MAT_ACC_RDONLY);
  if (!open.mat) return fail(L"Unable to open " + file);
  mat_t* mat = open.mat;
  const mat_ft version = Mat_GetVersion(mat);

  // v4 and v5: the walked layout of every variable; v7.3 (HDF5, which checks its own structure):
  // a compressed chunk holds at most about a thousand times its bytes, so no variable may declare
  // more data than that of the whole file.
  std::vector<VARLAYOUT> layout;
  if (version == MAT_FT_MAT5 || version == MAT_FT_MAT4) {
    std::FILE* fp = std::fopen(native.c_str(), "rb");
    if (!fp) return fail(L"Unable to open " + file);
    CString why;
    const bool whole = version == MAT_FT_MAT5 ? layoutMat5(fp, fileSize, &layout, &why)
                                              : layoutMat4(fp, fileSize, &layout, &why);
    std::fclose(fp);
    if (!whole) return fail(L"Damaged or truncated file " + file + L" : " + why);
  }
  const uint64_t mostData = fileSize * 1032;

  FramePtr out;
  size_t index = 0;
  for (;; ++index) {
    matvar_t* var = Mat_VarReadNextInfo(mat);
    if (!var) break;
    struct Free {
      matvar_t* v;
      ~Free() { Mat_VarFree(v); }
    } freed{var};
    const VARLAYOUT* walked = index < layout.size() ? &layout[index] : nullptr;
    if (!layout.empty() && (!walked || walked->name != (var->name ? var->name : ""))) {
      return fail(L"Damaged or truncated file " + file + L" : its variables cannot be told apart");
    }
    const bool usable = !var->isComplex && numericClass(var->class_type) && var->rank >= 2 && var->rank <= 4;
    if (!usable) continue;
    int64_t size[4] = {1, 1, 1, 1};
    bool fits = true;
    for (int k = 0; k < var->rank; ++k) {
      fits = fits && var->dims[k] >= 1 && var->dims[k] <= size_t(INT32_MAX);
      if (fits) size[k] = int64_t(var->dims[k]);
    }
    if (fits && dims) fits = size[0] == dims->w && size[1] == dims->h && size[2] == dims->d;
    if (!fits) continue;
    // Sizes are checked before anything of the data is allocated or read.
    const CString what = FmtStr(L"Variable \"%s\" of ", CString::fromUtf8(var->name ? var->name : "").GetString()) + file;
    const uint64_t count = uint64_t(size[0]) * uint64_t(size[1]) * uint64_t(size[2]) * uint64_t(size[3]);
    if (count > uint64_t(INT32_MAX) || int64_t(size[2]) * size[3] > INT32_MAX)
      return fail(what + FmtStr(L" declares %llu elements, more than a layer holds", static_cast<unsigned long long>(count)));
    if (walked) {
      if (!walked->numeric || walked->complex || walked->elementBytes == 0 || !walked->dataComplete ||
          walked->dataBytes != count * uint64_t(walked->elementBytes))
        return fail(what + FmtStr(L" declares %llu elements, but the file does not hold their data",
                                  static_cast<unsigned long long>(count)));
    } else if (count > mostData) {
      return fail(what + FmtStr(L" declares %llu elements, more than the file's %llu bytes can hold",
                                static_cast<unsigned long long>(count), static_cast<unsigned long long>(fileSize)));
    }
    const DIM3D d{int(size[0]), int(size[1]), int(size[2]), int(size[3])};
    out.reset(PR_FrameCreate(FRM_REAL, 64, d, false));
    if (!out) return fail(L"Not enough memory");
    if (!readAsDoubles(mat, var, reinterpret_cast<double*>(out->data), int64_t(count)))
      return fail(what + L" cannot be read: the file is damaged");
    if (name) *name = CString::fromUtf8(var->name ? var->name : "");
    break;
  }
  if (!out) {
    if (dims) return fail(FmtStr(L"No array of %d x %d x %d voxels is found in ", dims->w, dims->h, dims->d) + file);
    return fail(L"No numeric array is found in " + file);
  }
  return out.release();
}
