// NRRD volumes: attached (.nrrd) or detached (.nhdr + data file) data, raw, gzip or ASCII encoding,
// 2 to 4 dimensions; a non-spatial axis (space direction "none") is the time axis, first or last.

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TextCodec.h"
#include "TwkMem.h"
#include "io/ImageData.h"
#include "paths/FilePaths.h"

namespace twk::io {
namespace {

// Strips spaces, tabs, CR and LF from both ends. For an all-blank string, find_first_not_of
// returns npos, so the first erase removes everything and the second erase leaves the string
// empty.
std::string trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  const size_t end = s.find_last_not_of(blanks);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 127 from reaching tolower
// as negative values.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims and lower-cases the name before the lookup, so "Unsigned Short " finds DTYPE_UINT16. A
// spelling not in the table yields DTYPE_UNKNOWN, which the caller rejects.
DTYPE typeFromNrrd(const std::string& name) {
  static const std::map<std::string, DTYPE> kTypes = {
      {"signed char", DTYPE_INT8}, {"int8", DTYPE_INT8}, {"int8_t", DTYPE_INT8},
      {"uchar", DTYPE_UINT8}, {"unsigned char", DTYPE_UINT8}, {"uint8", DTYPE_UINT8}, {"uint8_t", DTYPE_UINT8},
      {"short", DTYPE_INT16}, {"short int", DTYPE_INT16}, {"signed short", DTYPE_INT16},
      {"signed short int", DTYPE_INT16}, {"int16", DTYPE_INT16}, {"int16_t", DTYPE_INT16},
      {"ushort", DTYPE_UINT16}, {"unsigned short", DTYPE_UINT16}, {"unsigned short int", DTYPE_UINT16},
      {"uint16", DTYPE_UINT16}, {"uint16_t", DTYPE_UINT16},
      {"int", DTYPE_INT32}, {"signed int", DTYPE_INT32}, {"int32", DTYPE_INT32}, {"int32_t", DTYPE_INT32},
      {"uint", DTYPE_UINT32}, {"unsigned int", DTYPE_UINT32}, {"uint32", DTYPE_UINT32}, {"uint32_t", DTYPE_UINT32},
      {"longlong", DTYPE_INT64}, {"long long", DTYPE_INT64}, {"long long int", DTYPE_INT64},
      {"signed long long", DTYPE_INT64}, {"signed long long int", DTYPE_INT64}, {"int64", DTYPE_INT64},
      {"int64_t", DTYPE_INT64}, {"ulonglong", DTYPE_UINT64}, {"unsigned long long", DTYPE_UINT64},
      {"unsigned long long int", DTYPE_UINT64}, {"uint64", DTYPE_UINT64}, {"uint64_t", DTYPE_UINT64},
      {"float", DTYPE_FLOAT32}, {"double", DTYPE_FLOAT64}};
  auto it = kTypes.find(lower(trim(name)));
  return it == kTypes.end() ? DTYPE_UNKNOWN : it->second;
}

// "(1,0,0) (0,1,0) none (0,0,2)" -> vectors; an empty vector stands for "none".
std::vector<std::vector<double>> parseVectors(const std::string& text) {
  std::vector<std::vector<double>> out;
  size_t i = 0;
  // Scans one token at a time. Whitespace is skipped, "(" opens a vector read up to the next ")",
  // and a literal "none" adds an empty vector; anything else throws. For example, "(1,0,0) none"
  // gives {{1,0,0},{}}.
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (text[i] == '(') {
      const size_t close = text.find(')', i);
      if (close == std::string::npos) throw IoError{L"unbalanced parenthesis in a vector field"};
      std::vector<double> v;
      std::string inner = text.substr(i + 1, close - i - 1);
      // Commas become spaces so stream extraction reads "1,0,0" as three doubles. Extraction stops
      // at the first token that is not a number, so "(1,a,2)" yields just {1}.
      std::replace(inner.begin(), inner.end(), ',', ' ');
      std::istringstream s(inner);
      double x;
      while (s >> x) v.push_back(x);
      // Without this check "()" would become an empty vector, indistinguishable from "none".
      if (v.empty()) throw IoError{L"empty vector in a vector field"};
      out.push_back(v);
      i = close + 1;
    } else if (text.compare(i, 4, "none") == 0) {
      out.emplace_back();
      i += 4;
    } else {
      throw IoError{L"invalid vector field"};
    }
  }
  return out;
}

// Inflates gzip data from the stream into exactly n bytes.
void inflateExactly(FILE* fp, uint8_t* out, int64_t n) {
  // Zero-initialising z leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  // It also sets avail_in to 0, so the first pass reads from the file.
  z_stream z{};
  // Window bits 15 + 32 let zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) throw IoError{L"cannot start decompression"};
  std::vector<uint8_t> in(1 << 16);
  int64_t produced = 0;
  int rc = Z_OK;
  // Input is refilled only once all of it has been consumed, and output always points at the
  // unfilled rest of out. Progress comes from total_out, which counts every byte produced since
  // inflateInit2.
  while (produced < n) {
    if (z.avail_in == 0) {
      const size_t got = std::fread(in.data(), 1, in.size(), fp);
      // At end of file the loop stops, and the shortfall check below reports the missing bytes.
      if (got == 0) break;
      z.next_in = in.data();
      z.avail_in = unsigned(got);
    }
    z.next_out = out + produced;
    // avail_out is an unsigned int, so one call is capped at 1 GiB; larger volumes take several
    // passes.
    z.avail_out = unsigned(std::min<int64_t>(n - produced, 1 << 30));
    rc = inflate(&z, Z_NO_FLUSH);
    produced = int64_t(z.total_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible with the current buffers, so the loop goes
    // on to read more input instead of failing.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      throw IoError{L"the gzip data are corrupt"};
    }
  }
  inflateEnd(&z);
  // For example, n = 1000 with a stream that inflates to 600 bytes reports "600 of 1000".
  if (produced < n) {
    CString s;
    s.Format(L"voxel data: the gzip stream ends early (%I64d of %I64d bytes)", produced, n);
    throw IoError{s};
  }
}

// Reads one whitespace-separated number per voxel in file order and stores it cast to image.type,
// so 3.7 becomes 3 in an integer type. The default case copies the double unchanged, which serves
// DTYPE_FLOAT64. Values after the last voxel are left unread.
void readAscii(FILE* fp, ImageData& image) {
  const int64_t n = image.voxelCount();
  const int size = PR_DataTypeSize(image.type);
  for (int64_t i = 0; i < n; ++i) {
    double v;
    // The leading space in the format skips any whitespace, newlines included, before each value.
    if (std::fscanf(fp, " %lf", &v) != 1) throw IoError{L"voxel data: fewer ASCII values than voxels"};
    uint8_t* p = image.voxels + i * size;
    switch (image.type) {
      case DTYPE_INT8: { int8_t x = int8_t(v); std::memcpy(p, &x, 1); break; }
      case DTYPE_UINT8: { uint8_t x = uint8_t(v); std::memcpy(p, &x, 1); break; }
      case DTYPE_INT16: { int16_t x = int16_t(v); std::memcpy(p, &x, 2); break; }
      case DTYPE_UINT16: { uint16_t x = uint16_t(v); std::memcpy(p, &x, 2); break; }
      case DTYPE_INT32: { int32_t x = int32_t(v); std::memcpy(p, &x, 4); break; }
      case DTYPE_UINT32: { uint32_t x = uint32_t(v); std::memcpy(p, &x, 4); break; }
      case DTYPE_INT64: { int64_t x = int64_t(v); std::memcpy(p, &x, 8); break; }
      case DTYPE_UINT64: { uint64_t x = uint64_t(v); std::memcpy(p, &x, 8); break; }
      case DTYPE_FLOAT32: { float x = float(v); std::memcpy(p, &x, 4); break; }
      default: std::memcpy(p, &v, 8); break;
    }
  }
}

// Deleter for shared_ptr<FILE>. The null check lets a failed fopen be stored and then tested with
// !fp.
struct FileCloser {
  void operator()(FILE* fp) const {
    if (fp) std::fclose(fp);
  }
};

}  // namespace

namespace {

// The voxels after the header (fp is at the line after it) or in the detached data file.
void readNrrdVoxels(const CString& path, std::shared_ptr<FILE>& fp, const std::map<std::string, std::string>& fields,
                    int timeAxis, ImageData& image) {
  // A field missing from the header reads as an empty string. A missing encoding is therefore
  // rejected below, while a missing line skip or byte skip parses to 0.
  auto field = [&](const char* name) -> std::string {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  // Data: attached after the header, or in the detached file named by "data file".
  const std::string encoding = lower(field("encoding"));
  const bool gzip = encoding == "gzip" || encoding == "gz";
  const bool ascii = encoding == "ascii" || encoding == "text" || encoding == "txt";
  // Only raw, gzip/gz and ascii/text/txt pass, so any other encoding, or none, throws before
  // anything is read.
  if (!gzip && !ascii && encoding != "raw") throw IoError{CString(L"unsupported encoding ") + CString(encoding.c_str())};
  std::string dataFile = field("data file");
  if (dataFile.empty()) dataFile = field("datafile");
  // With a data file, fp is reset to that file, so line skip and byte skip count from its start
  // rather than from the end of the header.
  if (!dataFile.empty()) {
    if (dataFile.rfind("LIST", 0) == 0 || dataFile.find('%') != std::string::npos)
      throw IoError{L"data split over several files is not supported"};
    CString dataPath = CString::fromUtf8(dataFile);
    // A relative name is resolved against the header's folder; only a leading '/' counts as
    // absolute.
    if (dataFile[0] != '/') dataPath = PR_JoinPath(PR_GetFileFolder(path), dataPath);
    // A file of a known size: a device or a pipe would be read without end.
    struct stat st {};
    // If stat fails, the code falls through to fopen, whose failure gives the "missing" error.
    if (::stat(twk::pathToNative(dataPath).c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw IoError{CString(L"the data file is not a regular file: ") + dataPath};
    fp.reset(std::fopen(twk::pathToNative(dataPath).c_str(), "rb"), FileCloser{});
    if (!fp) throw IoError{CString(L"the data file is missing: ") + dataPath};
  }
  // atoll gives 0 for an absent or non-numeric value, so no lines are skipped; a negative value
  // also skips nothing.
  const int64_t lineSkip = std::atoll(field("line skip").c_str());
  for (int64_t i = 0; i < lineSkip; ++i) {
    int c;
    while ((c = std::fgetc(fp.get())) != EOF && c != '\n') {
    }
    if (c == EOF) throw IoError{L"line skip reaches past the end of the data"};
  }
  const int size = PR_DataTypeSize(image.type);
  // checkedProduct forms the total byte count w·h·d·t·size. For example, 256×256×100×1 voxels of
  // int16 give 13,107,200 bytes.
  const int64_t bytes = checkedProduct({image.dim.w, image.dim.h, image.dim.d, image.dim.t, size}, L"voxel data");
  // start is where the data would begin without a byte skip. Seeking to the end measures the file,
  // so every later check works in absolute offsets.
  const int64_t start = std::ftell(fp.get());
  std::fseek(fp.get(), 0, SEEK_END);
  const int64_t end = std::ftell(fp.get());
  // A skip past the end is refused below, however large it is written.
  const int64_t byteSkip = std::clamp<int64_t>(std::atoll(field("byte skip").c_str()), -1, end + 1);
  int64_t dataStart = start + std::max<int64_t>(0, byteSkip);
  // A byte skip of -1 places the data at the very end of the file. For example, end 5000 and bytes
  // 4096 give offset 904.
  if (byteSkip == -1) {
    if (gzip || ascii) throw IoError{L"byte skip -1 is only valid for raw data"};
    dataStart = end - bytes;
  }
  // With byte skip -1, dataStart falls below start when the file is smaller than the header plus
  // the data.
  if (dataStart < start || dataStart > end) throw IoError{L"voxel data: the file is truncated"};
  // What the data can hold: raw data their bytes, gzip data the deflate bound of theirs, ASCII data
  // a value for every two characters (a digit and a separator).
  const int64_t available = end - dataStart;
  const int64_t count = image.voxelCount();
  // For example, 1000 ASCII voxels need at least 1999 characters: 1000 digits and 999 separators.
  // Gzip data need bytes divided by kMaxDeflateRatio, rounded up.
  const int64_t least = gzip ? (bytes + kMaxDeflateRatio - 1) / kMaxDeflateRatio : ascii ? 2 * count - 1 : bytes;
  if (available < least) {
    CString s;
    if (ascii)
      s.Format(L"voxel data needs %I64d ASCII values but only %I64d characters remain: the file is truncated", count,
               available);
    else
      s.Format(L"voxel data needs %I64d bytes but only %I64d remain: the file is truncated", bytes, available);
    throw IoError{s};
  }
  std::fseek(fp.get(), long(dataStart), SEEK_SET);
  // Raw data are known to be there; compressed and ASCII data may fall short of their bound, so the
  // buffer's pages are taken as the values arrive.
  image.allocateVoxels(nullptr, !gzip && !ascii);
  if (gzip) {
    inflateExactly(fp.get(), image.voxels, bytes);
  } else if (ascii) {
    readAscii(fp.get(), image);
  } else if (int64_t(std::fread(image.voxels, 1, size_t(bytes), fp.get())) != bytes) {
    throw IoError{L"voxel data: the file is truncated"};
  }
  // Bytes are swapped in place only for multi-byte types read as raw or gzip. ASCII values were
  // parsed as numbers, and one-byte types have no byte order. bigEndian still records what the
  // header said.
  const bool big = lower(field("endian")) == "big";
  image.bigEndian = big;
  if (big && !ascii && size > 1)
    for (int64_t i = 0; i < image.voxelCount(); ++i) std::reverse(image.voxels + i * size, image.voxels + (i + 1) * size);
  // timeAxis 0 means t varies fastest on disk. With t = 3, the file order is v0t0 v0t1 v0t2 v1t0
  // and so on. The copy moves voxel v of time t to t·perTime + v, giving three consecutive
  // volumes, then replaces the voxel buffer.
  if (timeAxis == 0 && image.dim.t > 1) {
    // Time fastest in the file: move it to the slowest axis.
    const int64_t perTime = int64_t(image.dim.w) * image.dim.h * image.dim.d;
    const int T = image.dim.t;
    auto* moved = static_cast<uint8_t*>(pf_malloc(bytes));
    if (!moved) throw IoError{L"not enough memory"};
    for (int64_t v = 0; v < perTime; ++v)
      for (int t = 0; t < T; ++t)
        std::memcpy(moved + (t * perTime + v) * size, image.voxels + (v * T + t) * size, size_t(size));
    pf_free(&image.voxels);
    image.voxels = moved;
  }
}

}  // namespace

// Parses the header into fields and sets type, dimensions and geometry on image. It then reads the
// voxels at once or, with headerOnly, leaves a readVoxels callback that reads them later from the
// still-open file.
void readNrrd(const CString& path, ImageData& image, bool headerOnly) {
  std::shared_ptr<FILE> fp(std::fopen(twk::pathToNative(path).c_str(), "rb"), FileCloser{});
  if (!fp) throw IoError{L"file does not exist or cannot be read"};
  // Header: "NRRD000x", then "field: value" and "key:=value" lines up to an empty line (or the end
  // of a detached header).
  std::map<std::string, std::string> fields;
  std::string line;
  bool first = true;
  int64_t headerBytes = 0;
  // Reads byte by byte so that fp ends just after the blank line closing the header, which is
  // where attached data begin.
  for (;;) {
    line.clear();
    int c;
    while ((c = std::fgetc(fp.get())) != EOF && c != '\n') {
      line += char(c);
      // Lines are capped at 65536 characters and the whole header at 1<<22 = 4,194,304 bytes.
      // Without these caps, a file lacking newlines or the closing blank line would grow the
      // strings without bound.
      if (line.size() > 65536) throw IoError{L"header line too long"};
    }
    headerBytes += int64_t(line.size()) + (c == '\n' ? 1 : 0);
    if (headerBytes > (1 << 22)) throw IoError{L"header too long"};
    if (first) {
      // Only the "NRRD000" prefix is checked; the digit after it is not.
      if (line.rfind("NRRD000", 0) != 0) throw IoError{L"not a NRRD file"};
      first = false;
    } else {
      const std::string t = trim(line);
      // Because of trim, a line of blanks or a bare CR also counts as the blank line that ends the
      // header.
      if (t.empty()) break;
      // Lines starting with # and key:=value pairs are skipped. A field needs ": " with a space
      // after the colon. Its name is lower-cased, so "Space Directions" matches "space
      // directions", and a repeated field keeps its last value.
      if (t[0] != '#' && t.find(":=") == std::string::npos) {
        const size_t colon = t.find(": ");
        if (colon == std::string::npos) throw IoError{L"invalid header line"};
        fields[lower(trim(t.substr(0, colon)))] = trim(t.substr(colon + 2));
      }
    }
    // End of file also ends the header when no blank line came, as in a detached header.
    if (c == EOF) break;
  }
  auto field = [&](const char* name) -> std::string {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };

  image.type = typeFromNrrd(field("type"));
  if (image.type == DTYPE_UNKNOWN) throw IoError{CString(L"unsupported or unknown data type ") + CString(field("type").c_str())};
  // atoi of a missing field gives 0, which fails the range check.
  const int dimension = std::atoi(field("dimension").c_str());
  if (dimension < 2 || dimension > 4) throw IoError{L"only 2, 3 and 4 dimensions are supported"};
  std::vector<int64_t> sizes;
  {
    // Reading stops at the first non-integer token, so a malformed list comes up short and fails
    // the count check.
    std::istringstream s(field("sizes"));
    long long v;
    while (s >> v) sizes.push_back(v);
  }
  if (int(sizes.size()) != dimension) throw IoError{L"sizes do not match the dimension"};
  // Each size must fit in int because the image.dim members are int.
  for (int64_t s : sizes)
    if (s < 1 || s > INT32_MAX) throw IoError{L"invalid sizes in the header"};

  // The time axis: the one whose space direction is "none", or a kinds entry that is not spatial.
  int timeAxis = -1;
  std::vector<std::vector<double>> directions;
  if (!field("space directions").empty()) {
    directions = parseVectors(field("space directions"));
    if (int(directions.size()) != dimension) throw IoError{L"space directions do not match the dimension"};
    // timeAxis takes the first axis whose direction is "none" and becomes -2 on a second one. For
    // example, "(1,0,0) (0,1,0) (0,0,1) none" sets timeAxis to 3.
    for (int i = 0; i < dimension; ++i)
      if (directions[size_t(i)].empty()) timeAxis = timeAxis < 0 ? i : -2;
  } else if (dimension == 4) {
    std::istringstream s(lower(field("kinds")));
    std::string kind;
    // The loop stops when the kinds tokens run out, so extra or missing kinds entries raise no
    // error here.
    for (int i = 0; s >> kind; ++i)
      if (kind != "domain" && kind != "space") timeAxis = timeAxis < 0 ? i : -2;
    if (timeAxis == -1) timeAxis = 3;
  }
  if (timeAxis == -2) throw IoError{L"more than one non-spatial axis"};
  if (dimension == 4 && timeAxis != 0 && timeAxis != 3) throw IoError{L"the time axis must be the first or the last"};
  if (dimension < 4 && timeAxis >= 0) throw IoError{L"non-spatial axes are only supported in 4D files"};
  // spatial lists the remaining axes in file order: the first becomes x (the fastest), then y,
  // then z. A 2D file gets d = 1.
  std::vector<int> spatial;
  for (int i = 0; i < dimension; ++i)
    if (i != timeAxis) spatial.push_back(i);
  image.dim.w = int(sizes[size_t(spatial[0])]);
  image.dim.h = int(sizes[size_t(spatial[1])]);
  image.dim.d = spatial.size() > 2 ? int(sizes[size_t(spatial[2])]) : 1;
  image.dim.t = timeAxis >= 0 ? int(sizes[size_t(timeAxis)]) : 1;
  checkDimensions(image.dim);

  // Geometry: space directions and origin, converted from the file's space to patient coordinates.
  const std::string space = lower(field("space"));
  // The affine is built only when there are direction vectors and three spatial axes. Column c
  // holds the direction of spatial axis c, and the fourth column holds the origin.
  if (!directions.empty() && spatial.size() == 3) {
    bool ras = space == "right-anterior-superior" || space == "ras";
    bool las = space == "left-anterior-superior" || space == "las";
    Affine a;
    for (int c = 0; c < 3; ++c) {
      const auto& v = directions[size_t(spatial[size_t(c)])];
      if (v.size() != 3) throw IoError{L"space directions must have three components"};
      for (int r = 0; r < 3; ++r) a.m[r][c] = v[size_t(r)];
    }
    std::vector<double> origin = {0, 0, 0};
    if (!field("space origin").empty()) {
      auto o = parseVectors(field("space origin"));
      if (o.size() != 1 || o[0].size() != 3) throw IoError{L"invalid space origin"};
      origin = o[0];
    }
    for (int r = 0; r < 3; ++r) a.m[r][3] = origin[size_t(r)];
    // Row 1 is the y row; negating it, origin included, flips the sign of every y component.
    if (las)  // only y differs from patient coordinates
      for (int c = 0; c < 4; ++c) a.m[1][c] = -a.m[1][c];
    geometryFromAffine(a, ras, image);
  } else if (!field("spacings").empty()) {
    std::istringstream s(field("spacings"));
    std::vector<double> v;
    std::string token;
    while (s >> token) v.push_back(std::atof(token.c_str()));
    auto good = [](double x) { return std::isfinite(x) && x > 0 ? x : 1.0; };
    if (v.size() == size_t(dimension)) {
      image.spc.x = good(v[size_t(spatial[0])]);
      image.spc.y = good(v[size_t(spatial[1])]);
      if (spatial.size() > 2) image.spc.z = good(v[size_t(spatial[2])]);
      if (timeAxis >= 0 && std::isfinite(v[size_t(timeAxis)]) && v[size_t(timeAxis)] > 0) image.timeStep = v[size_t(timeAxis)];
    }
  }
  if (headerOnly) {
    // The lambda's captured fp keeps the header file open until readVoxels is dropped. It passes
    // readNrrdVoxels a copy because that function may reset its argument to the detached data
    // file.
    image.readVoxels = [path, fp, fields, timeAxis](ImageData& later) {
      std::shared_ptr<FILE> file = fp;
      readNrrdVoxels(path, file, fields, timeAxis, later);
    };
    return;
  }
  readNrrdVoxels(path, fp, fields, timeAxis, image);
}

}  // namespace twk::io
