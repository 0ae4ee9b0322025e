#include "matfile/MatlabLayer.h"

#include <signal.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "matfile/Mat73Child.h"
#include "matfile/Mat73Reply.h"
#include "volume/Frame.h"

namespace {

// ---- MAT v4 and v5: the layout walked and the array read here ----
//
// The library trusts the sizes a file declares: its opening and its variable headers allocate what
// the dimensions of any variable (a cell array, a name) ask, a truncated file reads as an array of
// whatever the memory held, and a small compressed file may declare gigabytes. So the two layouts
// without a structure of their own are walked here: every variable's element must lie inside the
// file (of a compressed one only the header is inflated, and it may declare no more than deflate
// gives from its bytes), the array that is read must hold exactly the data its dimensions and
// element type say, and it is read from where the walk found it (a compressed one inflated to its
// end mark, the only variable inflated whole). v7.3
// (HDF5) files are read by the library in a child process (Mat73Child.h): its parser crashes, loops
// or asks for gigabytes on damaged files, and none of that may reach the user's documents here.

// Where the data of one variable lies.
struct VARLAYOUT {
  std::string name;
  bool numeric = false;          // a full numeric array (real, or complex)
  bool complex = false;
  std::vector<uint64_t> dims;    // as declared
  uint32_t type = 0;             // the stored element type (MAT v5 numbering)
  int elementBytes = 0;          // bytes of one stored element (0: no numeric type)
  uint64_t dataBytes = 0;        // the real part's bytes, as declared
  bool dataComplete = false;     // the real part lies inside the variable's element
  bool swap = false;             // big-endian values
  bool compressed = false;
  uint64_t offset = 0;           // uncompressed: the data's file offset; compressed: the element's
  uint64_t elementBytesInFile = 0;  // compressed: the element's bytes in the file
  uint64_t streamOffset = 0;     // compressed: the data's offset in the inflated element
  uint64_t inflatedBytes = 0;    // compressed: what the inflated element declares (its tag and payload)
};

// MAT v5 data types; v4 precisions are mapped onto them.
enum : uint32_t {
  kMiInt8 = 1, kMiUint8 = 2, kMiInt16 = 3, kMiUint16 = 4, kMiInt32 = 5, kMiUint32 = 6, kMiSingle = 7,
  kMiDouble = 9, kMiInt64 = 12, kMiUint64 = 13, kMiMatrix = 14, kMiCompressed = 15
};

int miElementBytes(uint32_t type) {
  switch (type) {
    case kMiInt8: case kMiUint8: return 1;
    case kMiInt16: case kMiUint16: return 2;
    case kMiInt32: case kMiUint32: case kMiSingle: return 4;
    case kMiDouble: case kMiInt64: case kMiUint64: return 8;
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
// *dataAt receives where the real part's data starts in the payload. False when the payload is no
// matrix.
bool parseMatrix(const uint8_t* p, uint64_t have, uint64_t size, bool swap, VARLAYOUT* v, uint64_t* dataAt) {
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
  v->numeric = numericClass(flags & 0xFF);
  if (!v->numeric) return true;
  if (!tag(&type, &bytes, &data, &next)) return false;
  v->type = type;
  v->elementBytes = miElementBytes(type);
  v->dataBytes = bytes;
  v->dataComplete = v->elementBytes > 0 && data + bytes <= size;
  *dataAt = data;
  return true;
}

// Deflate gives at most 1032 bytes for each of its bytes (a match of 258 bytes in two bits).
constexpr uint64_t kDeflateRatio = 1032;
// The most of a variable's matrix header (flags, dimensions, name, the real part's tag) that is
// looked at: a header that needs more is damaged.
constexpr uint64_t kHeadBytes = 1 << 16;
// What may follow the real part of the array that is read in its compressed element before the
// stream's end mark (its padding; an imaginary part is no array that is read).
constexpr uint64_t kTrailingBytes = 1 << 16;

// Inflates a compressed element from the file's current place, no further than one byte past
// `most` (which tells a stream that goes on from one that ends there): its first bytes (up to
// headBytes) go to head, the bytes from `from` on (toBytes of them) to `to`. *total: the bytes made;
// *ended: the stream's end mark was reached. False when the stream is damaged or cut short.
bool inflateElement(std::FILE* fp, uint64_t bytes, uint64_t most, std::vector<uint8_t>* head, size_t headBytes,
                    uint64_t from, uint8_t* to, uint64_t toBytes, uint64_t* total, bool* ended) {
  constexpr size_t kChunk = 1 << 16;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<uint8_t> in(kChunk), out(kChunk);
  if (head) head->clear();
  *total = 0;
  *ended = false;
  bool damaged = false;
  uint64_t left = bytes;
  while (!*ended && *total <= most) {
    if (z.avail_in == 0) {
      const size_t want = size_t(std::min<uint64_t>(left, kChunk));
      if (want == 0 || std::fread(in.data(), 1, want, fp) != want) {
        damaged = true;
        break;
      }
      left -= want;
      z.next_in = in.data();
      z.avail_in = uInt(want);
    }
    const size_t room = size_t(std::min<uint64_t>(kChunk, most + 1 - *total));
    z.next_out = out.data();
    z.avail_out = uInt(room);
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      damaged = true;
      break;
    }
    *ended = status == Z_STREAM_END;
    const uint64_t produced = room - z.avail_out, start = *total;
    if (head && head->size() < headBytes)
      head->insert(head->end(), out.begin(), out.begin() + long(std::min<uint64_t>(produced, headBytes - head->size())));
    // The part of this chunk that falls into [from, from + toBytes).
    const uint64_t lo = std::max(start, from), hi = std::min(start + produced, from + toBytes);
    if (to && lo < hi) std::memcpy(to + (lo - from), out.data() + (lo - start), size_t(hi - lo));
    *total += produced;
  }
  inflateEnd(&z);
  return !damaged;
}

enum class LAYOUT { kMat4, kMat5, kMat73 };

// The layout the file's first 128 bytes announce: a byte-order mark at 126 and the version 0x0100
// (v5) or 0x0200 (v7.3, HDF5) before it; anything else is read as v4, which has no header.
LAYOUT announcedVersion(std::FILE* fp, uint64_t fileSize, bool* swap) {
  uint8_t header[128];
  *swap = false;
  if (fileSize < 128 || std::fread(header, 1, 128, fp) != 128) return LAYOUT::kMat4;
  const bool little = header[126] == 'I' && header[127] == 'M', big = header[126] == 'M' && header[127] == 'I';
  if (!little && !big) return LAYOUT::kMat4;
  *swap = big;
  const unsigned version = little ? header[124] | header[125] << 8 : header[124] << 8 | header[125];
  if (version == 0x0100) return LAYOUT::kMat5;
  if (version == 0x0200) return LAYOUT::kMat73;
  return LAYOUT::kMat4;
}

// The variables of a MAT v5 file, each element inside the file; *why says what is damaged.
bool layoutMat5(std::FILE* fp, uint64_t fileSize, bool swap, std::vector<VARLAYOUT>* vars, CString* why) {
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
    // The variables end at an element that is no variable, as the library's list does.
    if (type != kMiMatrix && type != kMiCompressed) return true;
    VARLAYOUT v;
    v.swap = swap;
    uint64_t dataAt = 0;
    const CString damaged = FmtStr(type == kMiMatrix ? L"variable %d is damaged" : L"the compressed variable %d is damaged or cut short",
                                   int(vars->size()) + 1);
    if (type == kMiMatrix) {
      std::vector<uint8_t> payload(size_t(std::min<uint64_t>(bytes, 1 << 16)));
      if (std::fread(payload.data(), 1, payload.size(), fp) != payload.size() ||
          !parseMatrix(payload.data(), payload.size(), bytes, swap, &v, &dataAt)) {
        *why = damaged;
        return false;
      }
      v.offset = offset + 8 + dataAt;
    } else {
      // Only the matrix header is inflated here, a few hundred bytes first and more where it needs
      // them: the data are inflated when the array is read, and only for the array that is read.
      // A variable declaring more than deflate gives from its bytes is damaged.
      std::vector<uint8_t> head;
      for (uint64_t want = 512;; want *= 8) {
        const uint64_t most = std::min(want, 8 + kHeadBytes);
        uint64_t inflated = 0;
        bool ended = false;
        if (std::fseek(fp, long(offset + 8), SEEK_SET) != 0 ||
            !inflateElement(fp, bytes, most, &head, size_t(most), 0, nullptr, 0, &inflated, &ended) || head.size() < 8 ||
            get32(head.data(), swap) != kMiMatrix) {
          *why = damaged;
          return false;
        }
        const uint64_t matrix = get32(head.data() + 4, swap);
        if ((ended && matrix + 8 > inflated) || matrix + 8 > kDeflateRatio * bytes) {
          *why = damaged;
          return false;
        }
        v = VARLAYOUT();
        v.swap = swap;
        v.inflatedBytes = 8 + matrix;
        if (parseMatrix(head.data() + 8, head.size() - 8, matrix, swap, &v, &dataAt)) break;
        // Refused once the header had all the bytes it could have.
        if (ended || most == 8 + kHeadBytes || head.size() - 8 >= matrix) {
          *why = damaged;
          return false;
        }
      }
      v.compressed = true;
      v.offset = offset + 8;
      v.elementBytesInFile = bytes;
      v.streamOffset = 8 + dataAt;
    }
    vars->push_back(std::move(v));
    offset += 8 + bytes;
  }
  return true;
}

// The variables of a MAT v4 file: a header of five integers, the name and the data, each inside
// the file. *foreign tells a file whose first header is no v4 header at all.
bool layoutMat4(std::FILE* fp, uint64_t fileSize, std::vector<VARLAYOUT>* vars, CString* why, bool* foreign) {
  uint64_t offset = 0;
  *foreign = fileSize < 20;
  if (fileSize == 0) {
    *why = L"the file is empty";
    return false;
  }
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
    // Precisions: double, single, int32, int16, uint16, uint8.
    static const uint32_t precisionType[6] = {kMiDouble, kMiSingle, kMiInt32, kMiInt16, kMiUint16, kMiUint8};
    if (type > 9999 || (m != 0 && m != 1) || o != 0 || prec > 5 || form > 2 || int32_t(rows) < 0 ||
        int32_t(cols) < 0 || int32_t(nameBytes) < 1) {
      *foreign = vars->empty();
      *why = FmtStr(L"variable %d is damaged", int(vars->size()) + 1);
      return false;
    }
    VARLAYOUT v;
    v.type = precisionType[prec];
    v.elementBytes = miElementBytes(v.type);
    v.dims = {rows, cols};
    v.numeric = form == 0;
    v.complex = imag != 0;
    v.swap = swap;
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
    v.offset = offset + 20 + nameBytes;
    vars->push_back(std::move(v));
    offset += 20 + nameBytes + all;
  }
  return true;
}

template <class T>
void convert(const uint8_t* in, double* out, int64_t n, bool swap) {
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 16), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) {
      uint8_t bytes[sizeof(T)];
      std::memcpy(bytes, in + i * int64_t(sizeof(T)), sizeof(T));
      if (swap) std::reverse(bytes, bytes + sizeof(T));
      T value;
      std::memcpy(&value, bytes, sizeof(T));
      out[i] = double(value);
    }
  });
}

// The stored elements as doubles.
void toDoubles(const VARLAYOUT& v, const uint8_t* in, double* out, int64_t n) {
  switch (v.type) {
    case kMiInt8: convert<int8_t>(in, out, n, false); break;
    case kMiUint8: convert<uint8_t>(in, out, n, false); break;
    case kMiInt16: convert<int16_t>(in, out, n, v.swap); break;
    case kMiUint16: convert<uint16_t>(in, out, n, v.swap); break;
    case kMiInt32: convert<int32_t>(in, out, n, v.swap); break;
    case kMiUint32: convert<uint32_t>(in, out, n, v.swap); break;
    case kMiSingle: convert<float>(in, out, n, v.swap); break;
    case kMiDouble: convert<double>(in, out, n, v.swap); break;
    case kMiInt64: convert<int64_t>(in, out, n, v.swap); break;
    case kMiUint64: convert<uint64_t>(in, out, n, v.swap); break;
    default: break;
  }
}

// The real part of a walked variable into out (n doubles): doubles of the machine's byte order
// straight into it, other elements through a buffer of the stored bytes.
bool readWalked(const std::string& native, const VARLAYOUT& v, double* out, int64_t n) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(std::fopen(native.c_str(), "rb"), std::fclose);
  if (!fp) return false;
  const bool direct = v.type == kMiDouble && !v.swap;
  std::vector<uint8_t> stored(direct ? 0 : size_t(v.dataBytes));
  uint8_t* to = direct ? reinterpret_cast<uint8_t*>(out) : stored.data();
  if (!v.compressed) {
    if (std::fseek(fp.get(), long(v.offset), SEEK_SET) != 0 || std::fread(to, 1, size_t(v.dataBytes), fp.get()) != v.dataBytes)
      return false;
  } else {
    // The element to its end mark, which must come within its declared size and soon after the data.
    uint64_t total = 0;
    bool ended = false;
    const uint64_t most = std::min(v.inflatedBytes, v.streamOffset + v.dataBytes + kTrailingBytes);
    if (std::fseek(fp.get(), long(v.offset), SEEK_SET) != 0 ||
        !inflateElement(fp.get(), v.elementBytesInFile, most, nullptr, 0, v.streamOffset, to, v.dataBytes, &total,
                        &ended) ||
        !ended || total > most || total < v.streamOffset + v.dataBytes)
      return false;
  }
  if (!direct) toDoubles(v, stored.data(), out, n);
  return true;
}

// What is needed of a candidate array: its name and sizes, from the walk or from the reader.
struct CANDIDATE {
  std::string name;
  bool usable = false;
  int64_t size[4] = {1, 1, 1, 1};
};

// A real numeric array of 2 to 4 dimensions, with dims (when given) its width, height and depth.
CANDIDATE candidate(const std::string& name, bool numeric, bool complex, const std::vector<uint64_t>& dims,
                    const DIM3D* wanted) {
  CANDIDATE c;
  c.name = name;
  if (!numeric || complex || dims.size() < 2 || dims.size() > 4) return c;
  for (size_t k = 0; k < dims.size(); ++k) {
    if (dims[k] < 1 || dims[k] > uint64_t(INT32_MAX)) return c;
    c.size[k] = int64_t(dims[k]);
  }
  c.usable = !wanted || (c.size[0] == wanted->w && c.size[1] == wanted->h && c.size[2] == wanted->d);
  return c;
}

}  // namespace

FRAME* VA_LoadMatlabFileLayer(const wchar_t* path, const DIM3D* dims, CString* name, bool show) {
  auto fail = [&](const CString& why) -> FRAME* {
    if (show) twk::showNamedError(L"VA_LoadMatlabFileLayer", why);
    return nullptr;
  };
  if (!path) return fail(L"No file is given");
  const CString file(path);
  const std::string native = twk::pathToNative(file);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(L"Unable to open " + file);
  const uint64_t fileSize = uint64_t(st.st_size);

  std::vector<VARLAYOUT> layout;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(std::fopen(native.c_str(), "rb"), std::fclose);
  if (!fp) return fail(L"Unable to open " + file);
  bool swap = false;
  const LAYOUT announced = announcedVersion(fp.get(), fileSize, &swap);
  CString why;
  bool foreign = false;
  const bool whole = announced == LAYOUT::kMat73 ||
                     (announced == LAYOUT::kMat5 ? layoutMat5(fp.get(), fileSize, swap, &layout, &why)
                                               : layoutMat4(fp.get(), fileSize, &layout, &why, &foreign));
  fp.reset();
  // A file without a v5 header whose first bytes are no v4 header either is no Matlab file at all.
  if (foreign) return fail(L"Unable to open " + file);
  if (!whole) return fail(L"Damaged or truncated file " + file + L" : " + why);

  // Sizes are checked before anything of the data is allocated or read.
  auto what = [&](const CANDIDATE& c) { return FmtStr(L"Variable \"%s\" of ", CString::fromUtf8(c.name).GetString()) + file; };
  auto checkCount = [&](const CANDIDATE& c, uint64_t* count) {
    *count = uint64_t(c.size[0]) * uint64_t(c.size[1]) * uint64_t(c.size[2]) * uint64_t(c.size[3]);
    if (*count <= uint64_t(INT32_MAX) && c.size[2] * c.size[3] <= INT32_MAX) return CString();
    return what(c) + FmtStr(L" declares %llu elements, more than a layer holds", static_cast<unsigned long long>(*count));
  };
  FramePtr out;
  CString heldText;
  if (announced != LAYOUT::kMat73) {
    for (const VARLAYOUT& v : layout) {
      const CANDIDATE c = candidate(v.name, v.numeric, v.complex, v.dims, dims);
      if (!c.usable) continue;
      uint64_t count = 0;
      const CString tooMany = checkCount(c, &count);
      if (!tooMany.IsEmpty()) return fail(tooMany);
      if (v.elementBytes == 0 || !v.dataComplete || v.dataBytes != count * uint64_t(v.elementBytes))
        return fail(what(c) + FmtStr(L" declares %llu elements, but the file does not hold their data",
                                     static_cast<unsigned long long>(count)));
      out.reset(PR_FrameCreate(FRM_REAL, 64, DIM3D{int(c.size[0]), int(c.size[1]), int(c.size[2]), int(c.size[3])}, false));
      if (!out) return fail(L"Not enough memory");
      if (!readWalked(native, v, reinterpret_cast<double*>(out->data), int64_t(count)))
        return fail(what(c) + L" cannot be read: the file is damaged");
      if (name) *name = CString::fromUtf8(c.name);
      break;
    }
  } else {
    // MAT v7.3: the library reads the file in the reader process, and what it hands back is
    // checked here against the file before anything of it is taken. No variable may declare more
    // elements than a compressed chunk of the whole file's bytes could hold.
    using twk::mat73::ChildReader;
    using Outcome = ChildReader::Outcome;
    std::vector<int64_t> wanted;
    if (dims) wanted = {dims->w, dims->h, dims->d};
    ChildReader reader(native, wanted, show);
    std::string program;
    if (!reader.Start(&program))
      return fail(L"Unable to open " + file + L" : the reader of MAT v7.3 files (" + CString::fromUtf8(program) +
                  L") cannot be started");
    const CString damaged = L"Damaged or truncated file " + file + L" : ";
    const CString unreadable = damaged + L"its HDF5 structure cannot be read";
    // A reply cut short, late or stopped: the way the reader ended tells why. Esc says nothing more.
    auto broken = [&](Outcome outcome, int cpuSeconds, int wallSeconds) -> FRAME* {
      int signal = 0;
      const bool signalled = reader.Reap(&signal);
      if (outcome == Outcome::kStopped) return nullptr;
      if (outcome == Outcome::kTimedOut) return fail(damaged + FmtStr(L"reading it did not end within %d s", wallSeconds));
      if (signalled && signal == SIGXCPU)
        return fail(damaged + FmtStr(L"reading it took more than %d s of processor time", cpuSeconds));
      return fail(unreadable);
    };
    // The reader's processor time is limited; the wall clock allows for a busy machine.
    int cpuSeconds = twk::mat73::kOpeningSeconds, wallSeconds = 6 * cpuSeconds;
    twk::mat73::REPLY reply{};
    Outcome outcome = reader.Read(&reply, sizeof reply, wallSeconds);
    if (outcome != Outcome::kDone) return broken(outcome, cpuSeconds, wallSeconds);
    if (std::memcmp(reply.magic, twk::mat73::kMagic, sizeof reply.magic) != 0 || reply.nameBytes > twk::mat73::kMostNameBytes)
      return fail(unreadable);
    std::string varName(reply.nameBytes, '\0');
    outcome = reader.Read(varName.data(), varName.size(), wallSeconds);
    if (outcome != Outcome::kDone) return broken(outcome, cpuSeconds, wallSeconds);
    if (reply.status == twk::mat73::kUnableToOpen) return fail(L"Unable to open " + file);
    if (reply.status == twk::mat73::kNoneFound) heldText = CString::fromUtf8(varName);
    if (reply.status != twk::mat73::kNoneFound) {
      if (reply.rank < 2 || reply.rank > 4) return fail(unreadable);
      const CANDIDATE c = candidate(varName, true, false, std::vector<uint64_t>(reply.dims, reply.dims + reply.rank), dims);
      if (!c.usable) return fail(unreadable);
      uint64_t count = 0;
      const CString tooMany = checkCount(c, &count);
      if (!tooMany.IsEmpty()) return fail(tooMany);
      if (count > fileSize * twk::mat73::kElementsPerFileByte)
        return fail(what(c) + FmtStr(L" declares %llu elements, more than the file's %llu bytes can hold",
                                     static_cast<unsigned long long>(count), static_cast<unsigned long long>(fileSize)));
      if (reply.status == twk::mat73::kUnreadable) return fail(what(c) + L" cannot be read: the file is damaged");
      if (reply.status != twk::mat73::kData || reply.dataBytes != count * sizeof(double)) return fail(unreadable);
      out.reset(PR_FrameCreate(FRM_REAL, 64, DIM3D{int(c.size[0]), int(c.size[1]), int(c.size[2]), int(c.size[3])}, false));
      if (!out) return fail(L"Not enough memory");
      // The reader's budget for the data, as it set it for itself (Mat73Reply.h).
      cpuSeconds += 1 + int(std::min<uint64_t>(reply.dataBytes * 2 / twk::mat73::kBytesPerSecond, INT32_MAX / 12));
      wallSeconds = 6 * cpuSeconds;
      outcome = reader.Read(out->data, reply.dataBytes, wallSeconds);
      char end[sizeof twk::mat73::kEnd] = {};
      if (outcome == Outcome::kDone) outcome = reader.Read(end, sizeof end, wallSeconds);
      if (outcome != Outcome::kDone) return broken(outcome, cpuSeconds, wallSeconds);
      if (std::memcmp(end, twk::mat73::kEnd, sizeof end) != 0 || !reader.Finish(wallSeconds)) return fail(unreadable);
      if (name) *name = CString::fromUtf8(c.name);
    }
  }
  if (!out) {
    // What the file holds, where the reader of v7.3 files could tell it.
    const CString held = heldText.IsEmpty() ? CString() : L" : it holds " + heldText;
    if (dims)
      return fail(FmtStr(L"No array of %d x %d x %d voxels is found in ", dims->w, dims->h, dims->d) + file + held);
    return fail(L"No numeric array is found in " + file + held);
  }
  return out.release();
}
