/*
 * Reads medical image files, plain or gzip-compressed, and turns their raw voxels into the volumes
 * the rest of the program shows. InputFile wraps a zlib handle; it tracks its own position and
 * bounds every request by what the file can still hold, so a bad header fails before memory is
 * taken. For uncompressed files it can also reopen the path and read blocks in parallel with
 * pread, then seek the zlib handle to the same offset. ImageData holds the decoded header and
 * either raw voxels or an already built frame. buildVolume picks an 8, 16, 32 or 64-bit frame,
 * adopts or converts the voxels, and attaches positions and time points to a new CVol.
 */
#include "io/ImageData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

namespace twk::io {

// Multiplies the factors and throws if any is negative or the product would pass kMaxVoxelBytes.
// The test product > kMaxVoxelBytes / f is the overflow-free form of product * f > kMaxVoxelBytes.
// For {2, 3, 4} it returns 24. A zero factor makes the result 0, and every later factor then
// passes the test.
int64_t checkedProduct(std::initializer_list<int64_t> factors, const wchar_t* what) {
  int64_t product = 1;
  for (int64_t f : factors) {
    if (f < 0) throw IoError{CString(what) + L" is negative"};
    if (f != 0 && product > kMaxVoxelBytes / f) throw IoError{CString(what) + L" is too large"};
    product *= f;
  }
  return product;
}

void checkDimensions(const DIM3D& dim) {
  if (dim.w < 1 || dim.h < 1 || dim.d < 1 || dim.t < 1) {
    CString s;
    s.Format(L"invalid dimensions %d x %d x %d x %d", dim.w, dim.h, dim.d, dim.t);
    throw IoError{s};
  }
  // Frames address voxels with 64-bit counts but slices with 32-bit indices.
  checkedProduct({dim.d, dim.t}, L"number of slices");
  // d * t is computed in 64 bits so the comparison with INT_MAX cannot itself overflow.
  if (int64_t(dim.d) * dim.t > INT_MAX) throw IoError{L"number of slices is too large"};
  // The factor 8 bounds the image as doubles, the widest frame element, so any frame built from
  // these dimensions stays within kMaxVoxelBytes.
  checkedProduct({dim.w, dim.h, dim.d, dim.t, 8}, L"image size");
}

// ---------------------------------------------------------------------------------------------

InputFile::InputFile(const CString& path) {
  const std::string native = twk::pathToNative(path);
  native_ = native;
  struct stat st {};
  // The size is taken here so that maxRemaining and require can reject a request before any read.
  if (::stat(native.c_str(), &st) != 0) throw IoError{L"file does not exist or cannot be read"};
  if (!S_ISREG(st.st_mode)) throw IoError{L"not a regular file"};
  fileSize_ = int64_t(st.st_size);
  gz_ = gzopen(native.c_str(), "rb");
  if (!gz_) throw IoError{L"unable to open the file"};
  // A 256 KiB zlib input buffer cuts the number of reads on large files.
  gzbuffer(gz_, 1 << 18);
  compressed_ = gzdirect(gz_) == 0;
  // gzdirect is only reliable after the first read attempt; peek one byte.
  unsigned char probe;
  int got = gzread(gz_, &probe, 1);
  compressed_ = gzdirect(gz_) == 0;
  // The probe byte is thrown away: rewinding leaves position_ at 0 and the stream at its first
  // byte.
  gzrewind(gz_);
  (void)got;
}

InputFile::~InputFile() {
  if (gz_) gzclose(gz_);
}

// Upper bound on the bytes still readable. For a plain file it is exact: a 1000-byte file at
// position 400 gives 600. For a gzip file it is the file size times kMaxDeflateRatio, capped at
// kMaxVoxelBytes; the check against kMaxVoxelBytes / kMaxDeflateRatio keeps that product from
// overflowing.
int64_t InputFile::maxRemaining() const {
  if (!compressed_) return std::max<int64_t>(0, fileSize_ - position_);
  const int64_t bound = fileSize_ > kMaxVoxelBytes / kMaxDeflateRatio ? kMaxVoxelBytes : fileSize_ * kMaxDeflateRatio;
  return std::max<int64_t>(0, bound - position_);
}

void InputFile::require(int64_t n, const wchar_t* what) const {
  // Throws without reading, so a caller can check a header-declared size before allocating a
  // buffer for it.
  if (n < 0 || n > maxRemaining()) {
    CString s;
    if (compressed_)
      s.Format(L"%s needs %I64d bytes, more than the compressed file can hold", what, n);
    else
      s.Format(L"%s needs %I64d bytes but only %I64d remain: the file is truncated", what, n, maxRemaining());
    throw IoError{s};
  }
}

// Reads up to n bytes, stopping early only at end of stream, and adds what it got to position_.
// Chunks are capped at 1 GiB because gzread takes an unsigned count and returns an int.
int64_t InputFile::readSome(void* buffer, int64_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < n) {
    const unsigned chunk = unsigned(std::min<int64_t>(n - done, 1 << 30));
    const int got = gzread(gz_, p + done, chunk);
    if (got < 0) {
      int code = 0;
      const char* msg = gzerror(gz_, &code);
      // zlib's text begins with the file's path, which the report names already.
      std::string text = msg ? msg : "unknown";
      // The path prefix is stripped only when the message starts with the native path followed by
      // ": ".
      if (text.rfind(native_ + ": ", 0) == 0) text.erase(0, native_.size() + 2);
      const CString why = CString::fromUtf8(text);
      if (code == Z_DATA_ERROR) throw IoError{L"the gzip data are corrupt (" + why + L")"};
      throw IoError{L"read error: " + why};
    }
    // A return of 0 means end of data, so the caller sees a short count rather than an error.
    if (got == 0) break;
    done += got;
  }
  position_ += done;
  return done;
}

// Reads exactly n bytes or throws; what names the item in the message. For gzip, zlib's error code
// decides whether to report corrupt data or a stream that ends early.
void InputFile::read(void* buffer, int64_t n, const wchar_t* what) {
  const int64_t got = readSome(buffer, n);
  if (got == n) return;
  CString s;
  if (compressed_) {
    int code = 0;
    gzerror(gz_, &code);
    s.Format(L"%s: the gzip stream ends early (%I64d of %I64d bytes)", what, got, n);
    if (code == Z_DATA_ERROR) s.Format(L"%s: the gzip data are corrupt", what);
  } else {
    s.Format(L"%s: the file is truncated (%I64d of %I64d bytes)", what, got, n);
  }
  throw IoError{s};
}

// After the expected data of a gzip file, reads up to slack bytes (at most 1 MiB) to learn how the
// stream ends. A full read means more data follow and is accepted. A short read with Z_BUF_ERROR
// means the gzip trailer is missing and throws. Any other short read passes.
void InputFile::checkCompressedEnd(int64_t slack, const wchar_t* what) {
  if (!compressed_ || slack < 1) return;
  std::vector<uint8_t> rest(size_t(std::min<int64_t>(slack, int64_t(1) << 20)));
  const int64_t got = readSome(rest.data(), int64_t(rest.size()));
  if (got == int64_t(rest.size())) return;  // the stream goes on: not read
  int code = 0;
  gzerror(gz_, &code);
  if (code == Z_BUF_ERROR) throw IoError{CString(what) + L": the gzip stream is cut short (its end is missing)"};
}

// Reads n bytes into buffer in blocks of blockBytes and calls onBlock on each block once it is
// filled. Gzip files, single blocks and a failed reopen take the sequential path, in file order.
// Otherwise blocks are read in parallel from a second descriptor, so onBlock runs concurrently and
// in any order and must be safe for that. populate makes each block's pages resident before the
// read writes them.
void InputFile::readBlocks(uint8_t* buffer, int64_t n, int64_t blockBytes, const wchar_t* what,
                           const std::function<void(uint8_t*, int64_t)>& onBlock, bool populate) {
  blockBytes = std::max<int64_t>(blockBytes, 1);
  // Ceiling division: n = 10 with blockBytes = 4 gives 3 blocks, the last one 2 bytes.
  const int64_t blocks = (n + blockBytes - 1) / blockBytes;
  const int fd = compressed_ || blocks < 2 ? -1 : ::open(native_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    for (int64_t done = 0; done < n; done += blockBytes) {
      const int64_t bytes = std::min(blockBytes, n - done);
      if (populate) pf_prefault(buffer + done, bytes, 0);
      read(buffer + done, bytes, what);
      onBlock(buffer + done, bytes);
    }
    return;
  }
  // The parallel path bypasses read, so the bound is checked here, before the first pread.
  require(n, what);
  const int64_t start = position_;
  std::atomic<bool> failed{false};
  tbb::parallel_for(int64_t(0), blocks, [&](int64_t b) {
    // After a failed block the remaining blocks return at once; the error is raised after the
    // loop.
    if (failed.load(std::memory_order_relaxed)) return;
    const int64_t begin = b * blockBytes, bytes = std::min(blockBytes, n - begin);
    if (populate) pf_prefault(buffer + begin, bytes, 0);  // each thread populates its own block
    int64_t got = 0;
    while (got < bytes) {
      const ssize_t r = ::pread(fd, buffer + begin + got, size_t(bytes - got), off_t(start + begin + got));
      // EINTR retries the same read. A return of 0 means the file ended early, and the loop stops.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    if (got < bytes) {
      failed = true;
      return;
    }
    onBlock(buffer + begin, bytes);
  });
  ::close(fd);
  if (failed) {
    // The file shrank after its size was taken, or a read failed: report it as the sequential
    // reader would.
    CString s;
    s.Format(L"%s: the file is truncated or cannot be read", what);
    throw IoError{s};
  }
  // pread does not move the zlib handle, so position_ and the handle are both advanced past the n
  // bytes. For a plain file the handle's offset is the file offset.
  position_ = start + n;
  if (gzseek(gz_, z_off_t(position_), SEEK_SET) < 0) throw IoError{CString(what) + L": seek failed"};
}

// Parallel read for plain files in which the data never need a caller buffer. Each worker reads a
// block into its own scratch buffer and calls onBlock with the bytes, the block's offset within
// the n bytes, and its length. The scratch buffer is reused for the next block of the same range,
// so onBlock must finish with the bytes before it returns.
void InputFile::readBlocksThrough(int64_t n, int64_t blockBytes, const wchar_t* what,
                                  const std::function<void(uint8_t*, int64_t, int64_t)>& onBlock) {
  if (compressed_) throw IoError{CString(what) + L": a compressed file is read block after block"};
  require(n, what);
  blockBytes = std::max<int64_t>(blockBytes, 1);
  const int64_t blocks = (n + blockBytes - 1) / blockBytes;
  const int fd = ::open(native_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError{CString(what) + L": the file cannot be opened again"};
  const int64_t start = position_;
  std::atomic<bool> failed{false};
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, blocks, 1), [&](const tbb::blocked_range<int64_t>& r) {
    // The buffer is sized min(blockBytes, n) because no block is larger than either.
    std::vector<uint8_t> buffer(size_t(std::min(blockBytes, n)));
    for (int64_t b = r.begin(); b < r.end() && !failed.load(std::memory_order_relaxed); ++b) {
      const int64_t begin = b * blockBytes, bytes = std::min(blockBytes, n - begin);
      int64_t got = 0;
      while (got < bytes) {
        const ssize_t k = ::pread(fd, buffer.data() + got, size_t(bytes - got), off_t(start + begin + got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += k;
      }
      if (got < bytes) {
        failed = true;
        return;
      }
      onBlock(buffer.data(), begin, bytes);
    }
  });
  ::close(fd);
  if (failed) {
    CString s;
    s.Format(L"%s: the file is truncated or cannot be read", what);
    throw IoError{s};
  }
  position_ = start + n;
  if (gzseek(gz_, z_off_t(position_), SEEK_SET) < 0) throw IoError{CString(what) + L": seek failed"};
}

// Reads n bytes at the current position through a separate descriptor and leaves position_ and the
// zlib handle unchanged. Returns false, not an error, for gzip files, for requests beyond
// maxRemaining, and for short reads. Callers use it to look ahead before choosing a path.
bool InputFile::peek(uint8_t* buffer, int64_t n) const {
  if (compressed_ || n > maxRemaining()) return false;
  const int fd = ::open(native_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int64_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd, buffer + got, size_t(n - got), off_t(position_ + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += k;
  }
  ::close(fd);
  return got == n;
}

void InputFile::skip(int64_t n, const wchar_t* what) {
  if (n < 0) throw IoError{CString(what) + L": negative offset"};
  // A plain file can be seeked directly, after checking that the target lies inside the file.
  if (!compressed_) {
    require(n, what);
    if (gzseek(gz_, z_off_t(position_ + n), SEEK_SET) < 0) throw IoError{CString(what) + L": seek failed"};
    position_ += n;
    return;
  }
  // A gzip stream cannot seek forward cheaply, so the bytes are decompressed into a scratch buffer
  // of at most 1 MiB and dropped. read advances position_ for each step.
  std::vector<uint8_t> sink(std::min<int64_t>(n, 1 << 20));
  int64_t left = n;
  while (left > 0) {
    const int64_t step = std::min<int64_t>(left, int64_t(sink.size()));
    read(sink.data(), step, what);
    left -= step;
  }
}

std::vector<uint8_t> InputFile::readVector(int64_t n, const wchar_t* what) {
  require(n, what);
  std::vector<uint8_t> out;
  // For gzip the vector grows 1 MiB at a time. The compressed bound in require can be far above
  // the real content, so memory grows only as data arrive and a short stream fails early. A plain
  // file, already checked exactly, is read in one step.
  const int64_t step = compressed_ ? int64_t(1) << 20 : n;
  while (int64_t(out.size()) < n) {
    const size_t at = out.size();
    out.resize(at + size_t(std::min<int64_t>(step, n - int64_t(at))));
    read(out.data() + at, int64_t(out.size() - at), what);
  }
  return out;
}

// Reads to end of stream in 64 KiB pieces and throws once the total would pass limit. An empty
// remainder gives an empty vector.
std::vector<uint8_t> InputFile::readRest(int64_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> block(1 << 16);
  for (;;) {
    const int64_t got = readSome(block.data(), int64_t(block.size()));
    if (got == 0) break;
    if (int64_t(out.size()) + got > limit) throw IoError{L"the file is larger than expected"};
    out.insert(out.end(), block.begin(), block.begin() + got);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

ImageData::~ImageData() {
  pf_free(&voxels);
  PR_FrameDelete(&frame);
}

void ImageData::allocateVoxels(const InputFile* input, bool prefault) {
  checkDimensions(dim);
  const int size = PR_DataTypeSize(type);
  if (size == 0) throw IoError{L"unknown data type"};
  const int64_t bytes = checkedProduct({dim.w, dim.h, dim.d, dim.t, size}, L"voxel data");
  // The size is checked against the file before allocating, so a header that promises more data
  // than the file holds fails without taking memory.
  if (input) input->require(bytes, L"voxel data");
  // Any earlier buffer is released first, so calling this twice does not leak.
  pf_free(&voxels);
  // Every caller writes all the bytes (a read, a copy) or throws.
  voxels = static_cast<uint8_t*>(pf_malloc_unfilled(bytes, &voxelsResident));
  if (!voxels) throw IoError{L"not enough memory for the voxel data"};
  // Pages are touched only when the allocator reports the block is not already resident.
  if (prefault && !voxelsResident) pf_prefault(voxels, bytes, int64_t(4) << 20);
}

// ---------------------------------------------------------------------------------------------

void geometryFromAffine(const Affine& a, bool ras, ImageData& image) {
  // With ras, the x and y rows are negated, turning an affine in RAS terms into the patient
  // coordinates rasAffine starts from.
  double m[3][4];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = (ras && r < 2) ? -a.m[r][c] : a.m[r][c];
  double len[3];
  // Each column's length is the voxel spacing along that axis. Dividing columns 0 and 1 by it
  // gives the row and column direction cosines. Column 2 is kept whole as the step between slices,
  // and column 3 is the first slice's position. Example: diag(2, 3, 4) with ras gives spacings 2,
  // 3, 4 and orient (-1, 0, 0, 0, -1, 0).
  for (int c = 0; c < 3; ++c) len[c] = std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]);
  // A zero-length or non-finite column leaves the image without geometry and leaves spc and orient
  // untouched.
  if (!(len[0] > 0 && len[1] > 0 && len[2] > 0) || !std::isfinite(len[0] + len[1] + len[2])) {
    image.hasGeometry = false;
    return;
  }
  image.spc.x = len[0];
  image.spc.y = len[1];
  image.spc.z = len[2];
  for (int r = 0; r < 3; ++r) {
    image.orient[r] = m[r][0] / len[0];
    image.orient[3 + r] = m[r][1] / len[1];
  }
  image.positions.assign(1, DPOINT3D{m[0][3], m[1][3], m[2][3]});
  image.sliceStep = DPOINT3D{m[0][2], m[1][2], m[2][2]};
  image.linearSlices = true;
  image.hasGeometry = true;
}

// Builds a voxel-to-RAS affine from spacing, direction cosines and slice positions. Without
// orient, the identity directions are used.
Affine rasAffine(const SPC& spc, const double* orient, const DPOINT3D* firstPos, const DPOINT3D* lastPos, int depth) {
  static const double kDefault[6] = {1, 0, 0, 0, 1, 0};
  const double* o = orient ? orient : kDefault;
  double row[3] = {o[0], o[1], o[2]}, col[3] = {o[3], o[4], o[5]};
  double normal[3] = {row[1] * col[2] - row[2] * col[1], row[2] * col[0] - row[0] * col[2],
                      row[0] * col[1] - row[1] * col[0]};
  // With two distinct end positions over several slices, the slice axis follows the actual
  // first-to-last direction, which may be opposite to row × col. Otherwise the cross product is
  // used.
  if (firstPos && lastPos && depth > 1) {
    const double v[3] = {lastPos->x - firstPos->x, lastPos->y - firstPos->y, lastPos->z - firstPos->z};
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (n > 0)
      for (int i = 0; i < 3; ++i) normal[i] = v[i] / n;
  }
  const double origin[3] = {firstPos ? firstPos->x : 0, firstPos ? firstPos->y : 0, firstPos ? firstPos->z : 0};
  Affine a;
  for (int r = 0; r < 3; ++r) {
    const double sign = r < 2 ? -1 : 1;  // DICOM patient coordinates to RAS
    a.m[r][0] = sign * row[r] * spc.x;
    a.m[r][1] = sign * col[r] * spc.y;
    a.m[r][2] = sign * normal[r] * spc.z;
    a.m[r][3] = sign * origin[r];
  }
  return a;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Whether any element is negative, or above the 32-bit range for 64-bit types: decides whether a
// signed file can become an integer frame. A branch-free loop over blocks, blocks in parallel.
template <class T>
bool outOfUnsignedRangeOf(const uint8_t* bytes, int64_t n) {
  // The range is cast in place, so bytes must be aligned for T.
  const T* v = reinterpret_cast<const T*>(bytes);
  // OR of all values: the sign bit (and for 64-bit types the high word) tells without branches.
  T acc = 0;
  for (int64_t i = 0; i < n; ++i) acc |= v[i];
  // Example for int16: values 3 and -1 OR to a negative value, so the range is exceeded. For
  // 64-bit types any bit above bit 31 means the value, or a negative int64, does not fit 32 bits
  // unsigned.
  return sizeof(T) == 8 ? (uint64_t(acc) >> 32) != 0 : acc < 0;
}

// Decodes an IEEE 754 half. Exponent 0 gives a subnormal, mantissa × 2^-24. Exponent 31 gives
// infinity or NaN. Otherwise the hidden bit is added: 0x3C00 has exponent 15, mantissa 0, so 1024
// × 2^-10 = 1.0.
double halfToDouble(uint16_t h) {
  const int sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) v = std::ldexp(double(mantissa), -24);
  else if (exponent == 31) v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else v = std::ldexp(double(mantissa | 0x400), exponent - 25);
  return sign ? -v : v;
}

// Reads one stored element of any type as a double. memcpy is used because the element may be
// unaligned. An unknown type yields 0.
double elementAsDouble(DTYPE type, const uint8_t* p) {
  switch (type) {
    case DTYPE_BOOL:
    case DTYPE_UINT8: return *p;
    case DTYPE_INT8: return *reinterpret_cast<const int8_t*>(p);
    case DTYPE_INT16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case DTYPE_UINT16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case DTYPE_INT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case DTYPE_UINT32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case DTYPE_INT64: { int64_t v; std::memcpy(&v, p, 8); return double(v); }
    case DTYPE_UINT64: { uint64_t v; std::memcpy(&v, p, 8); return double(v); }
    case DTYPE_FLOAT16: { uint16_t v; std::memcpy(&v, p, 2); return halfToDouble(v); }
    case DTYPE_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
    case DTYPE_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
    default: return 0;
  }
}

// Elements of one stored type into frame values, scaled or not.
template <class T, class D>
void convertRun(const uint8_t* src, D* dst, int64_t n, bool scale, double slope, double offset) {
  // Same stored and frame type without scaling is a plain copy.
  if constexpr (std::is_same_v<T, D>) {
    if (!scale) {
      std::memcpy(dst, src, size_t(n) * sizeof(T));
      return;
    }
  }
  // A 256-element stack buffer aligns the source once per chunk instead of once per element.
  T v[256];
  for (int64_t i = 0; i < n; i += 256) {
    const int64_t m = std::min<int64_t>(256, n - i);
    std::memcpy(v, src + i * int64_t(sizeof(T)), size_t(m) * sizeof(T));  // stored elements need not be aligned
    if (scale)
      for (int64_t k = 0; k < m; ++k) dst[i + k] = D(double(v[k]) * slope + offset);
    else
      for (int64_t k = 0; k < m; ++k) dst[i + k] = D(v[k]);
  }
}

// Halves have no native C++ type, so each is decoded through halfToDouble.
template <class D>
void convertHalfRun(const uint8_t* src, D* dst, int64_t n, bool scale, double slope, double offset) {
  for (int64_t i = 0; i < n; ++i) {
    const double v = elementAsDouble(DTYPE_FLOAT16, src + 2 * i);
    dst[i] = D(scale ? v * slope + offset : v);
  }
}

#if defined(__x86_64__)
// Four stored elements as four doubles.
template <class T>
__attribute__((target("avx2"))) inline __m256d fourAsDoubles(const uint8_t* p) {
  // The 32-bit integer branch converts elements as signed int32. Only int32 reaches it from
  // convertElements.
  if constexpr (std::is_same_v<T, float>) return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(p)));
  else if constexpr (sizeof(T) == 4) return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  else if constexpr (sizeof(T) == 2) {
    // Two-byte elements: 8 bytes hold four, which are widened to 32 bits with the element's
    // signedness and then to doubles.
    int64_t bits;
    std::memcpy(&bits, p, 8);
    const __m128i v = _mm_cvtsi64_si128(bits);
    return _mm256_cvtepi32_pd(std::is_signed_v<T> ? _mm_cvtepi16_epi32(v) : _mm_cvtepu16_epi32(v));
  } else {
    // One-byte elements: 4 bytes hold four.
    int32_t bits;
    std::memcpy(&bits, p, 4);
    const __m128i v = _mm_cvtsi32_si128(bits);
    return _mm256_cvtepi32_pd(std::is_signed_v<T> ? _mm_cvtepi8_epi32(v) : _mm_cvtepu8_epi32(v));
  }
}

// convertRun into doubles with streaming stores: a volume-sized real frame is written once and
// not read back soon, so its lines go to memory without first being read into the cache, which
// halves the memory traffic of the conversion. The values are those of convertRun (a product and
// a sum, never fused).
template <class T>
__attribute__((target("avx2"))) void streamRunToDoubles(const uint8_t* src, double* dst, int64_t n, bool scale,
                                                        double slope, double offset) {
  auto one = [&](int64_t i) {
    T v;
    std::memcpy(&v, src + i * int64_t(sizeof(T)), sizeof(T));
    dst[i] = scale ? double(v) * slope + offset : double(v);
  };
  int64_t i = 0;
  // Scalar writes continue until dst is 32-byte aligned, as _mm256_stream_pd requires. The last n
  // mod 4 elements are also written one at a time.
  for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 31) != 0; ++i) one(i);
  const __m256d s = _mm256_set1_pd(slope), o = _mm256_set1_pd(offset);
  if (scale)
    for (; i + 4 <= n; i += 4)
      _mm256_stream_pd(dst + i, _mm256_add_pd(_mm256_mul_pd(fourAsDoubles<T>(src + i * int64_t(sizeof(T))), s), o));
  else
    for (; i + 4 <= n; i += 4) _mm256_stream_pd(dst + i, fourAsDoubles<T>(src + i * int64_t(sizeof(T))));
  // Streaming stores are weakly ordered; the fence makes them visible before any later store, such
  // as one that tells another thread the block is done.
  _mm_sfence();
  for (; i < n; ++i) one(i);
}

bool canStream() {
  // The CPU check runs once and is cached in the function-local static.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

// Runs of at least this many doubles are written with streaming stores where the processor has
// them (a read block of a volume is 4 MiB of doubles).
constexpr int64_t kStreamingElements = int64_t(1) << 17;

template <class D>
void convertElements(DTYPE type, const uint8_t* src, D* dst, int64_t n, bool scale, double slope, double offset) {
#if defined(__x86_64__)
  // The streaming path is taken only for double destinations, long runs, AVX2 processors, and
  // types fourAsDoubles handles. Any other case falls to the portable switch below.
  if constexpr (std::is_same_v<D, double>) {
    if (n >= kStreamingElements && canStream()) {
      switch (type) {
        case DTYPE_BOOL:
        case DTYPE_UINT8: return streamRunToDoubles<uint8_t>(src, dst, n, scale, slope, offset);
        case DTYPE_INT8: return streamRunToDoubles<int8_t>(src, dst, n, scale, slope, offset);
        case DTYPE_INT16: return streamRunToDoubles<int16_t>(src, dst, n, scale, slope, offset);
        case DTYPE_UINT16: return streamRunToDoubles<uint16_t>(src, dst, n, scale, slope, offset);
        case DTYPE_INT32: return streamRunToDoubles<int32_t>(src, dst, n, scale, slope, offset);
        case DTYPE_FLOAT32: return streamRunToDoubles<float>(src, dst, n, scale, slope, offset);
        default: break;
      }
    }
  }
#endif
  switch (type) {
    case DTYPE_BOOL:
    case DTYPE_UINT8: return convertRun<uint8_t>(src, dst, n, scale, slope, offset);
    case DTYPE_INT8: return convertRun<int8_t>(src, dst, n, scale, slope, offset);
    case DTYPE_INT16: return convertRun<int16_t>(src, dst, n, scale, slope, offset);
    case DTYPE_UINT16: return convertRun<uint16_t>(src, dst, n, scale, slope, offset);
    case DTYPE_INT32: return convertRun<int32_t>(src, dst, n, scale, slope, offset);
    case DTYPE_UINT32: return convertRun<uint32_t>(src, dst, n, scale, slope, offset);
    case DTYPE_INT64: return convertRun<int64_t>(src, dst, n, scale, slope, offset);
    case DTYPE_UINT64: return convertRun<uint64_t>(src, dst, n, scale, slope, offset);
    case DTYPE_FLOAT16: return convertHalfRun(src, dst, n, scale, slope, offset);
    case DTYPE_FLOAT32: return convertRun<float>(src, dst, n, scale, slope, offset);
    case DTYPE_FLOAT64: return convertRun<double>(src, dst, n, scale, slope, offset);
    // An unknown stored type gives zeros.
    default: std::memset(static_cast<void*>(dst), 0, size_t(n) * sizeof(D));
  }
}

// A new frame after checking its dimensions and size; throws IoError when memory is short. Zeroed,
// or else left for the caller to write every voxel of, in parallel blocks that each populate their
// own pages unless resident says the frame took a freed block whose pages are in memory.
FRAME* createFrame(FRMTYPE type, int bpv, const DIM3D& dim, bool zero, bool* resident = nullptr) {
  // The size is checked using padded line bytes, which can exceed w × bpv / 8.
  checkDimensions(dim);
  checkedProduct({PR_VolLineSize(dim.w, bpv), dim.h, dim.d, dim.t}, L"frame");
  // The frame is held in FramePtr until returned, at which point ownership passes to the caller.
  FramePtr frame(zero ? PR_FrameCreate(type, bpv, dim, true) : PR_FrameCreateUnfilled(type, bpv, dim, resident));
  if (!frame) throw IoError{L"not enough memory for the voxel data"};
  return frame.release();
}

// Converts n stored elements of the given type (native byte order) into the frame's elements
// first .. first + n - 1, as value * slope + offset (doubles for real frames, unsigned integers
// that must hold the values for integer frames).
void convertIntoFrame(DTYPE type, const uint8_t* src, int64_t first, int64_t n, FRAME* frame, double slope,
                      double offset) {
  // Frame lines of 8, 16, 32 and 64 bits have no padding: element i of the image is element i of
  // the frame's buffer.
  const bool scale = slope != 1 || offset != 0;
  // bpv selects the element type: 8, 16 and 32 are unsigned integers, and anything else is treated
  // as 64-bit doubles.
  switch (frame->bpv) {
    case 8: return convertElements(type, src, frame->data + first, n, scale, slope, offset);
    case 16: return convertElements(type, src, reinterpret_cast<uint16_t*>(frame->data) + first, n, scale, slope, offset);
    case 32: return convertElements(type, src, reinterpret_cast<uint32_t*>(frame->data) + first, n, scale, slope, offset);
    default: return convertElements(type, src, reinterpret_cast<double*>(frame->data) + first, n, scale, slope, offset);
  }
}

// Converts every element of the image into a new frame in parallel blocks; each thread populates
// the pages of its own block (unless they are resident) and fills them while the block's source is
// in the cache.
void fillFrame(const ImageData& image, FRAME* frame, bool scale, bool resident) {
  const int size = PR_DataTypeSize(image.type);
  const int64_t n = image.voxelCount();
  // 4 MiB / 8 = 524288 elements per block, whatever the frame's element width.
  const int64_t block = (int64_t(4) << 20) / 8;  // elements of 4 MiB of doubles
  const double slope = scale ? image.slope : 1, offset = scale ? image.offset : 0;
  const int elementBytes = frame->bpv / 8;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, (n + block - 1) / block, 1), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t b = r.begin(); b < r.end(); ++b) {
      const int64_t first = b * block, count = std::min(block, n - first);
      // Each worker touches its own destination pages before converting, so the pages are mapped
      // by the thread that writes them.
      if (!resident) pf_prefault(frame->data + first * elementBytes, count * elementBytes, 0);
      convertIntoFrame(image.type, image.voxels + first * size, first, count, frame, slope, offset);
    }
  });
}

}  // namespace

// Scans in ranges of 2^18 elements in parallel. Once any range finds a value out of range, the
// others skip their work. Unsigned 8, 16 and 32-bit types and floats are always in range and
// return false without scanning.
bool outOfUnsignedRange(DTYPE type, const uint8_t* bytes, int64_t n) {
  auto check = [&](auto tag) {
    using T = decltype(tag);
    std::atomic<bool> found{false};
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1 << 18), [&](const tbb::blocked_range<int64_t>& r) {
      if (!found.load(std::memory_order_relaxed) &&
          outOfUnsignedRangeOf<T>(bytes + r.begin() * int64_t(sizeof(T)), r.end() - r.begin()))
        found = true;
    });
    return found.load();
  };
  switch (type) {
    case DTYPE_INT8: return check(int8_t{});
    case DTYPE_INT16: return check(int16_t{});
    case DTYPE_INT32: return check(int32_t{});
    case DTYPE_INT64: return check(int64_t{});
    case DTYPE_UINT64: return check(uint64_t{});
    default: return false;
  }
}

namespace {

// The stored values are scaled into the frame (a slope other than 0 and 1, or an offset).
bool scaledValues(const ImageData& image) {
  // Examples: slope 1 with offset 0 is unscaled, slope 2 is scaled. A slope of 0 or a non-finite
  // slope or offset counts as no scaling, and the offset is then ignored too.
  return image.slope != 0 && std::isfinite(image.slope) && std::isfinite(image.offset) &&
         (image.slope != 1 || image.offset != 0);
}

}  // namespace

// Reads a plain file's voxels directly into a new 64-bit real frame, with no raw buffer, when the
// result is sure to be a real frame. prepare is applied to each raw block, and to the probe,
// before it is examined or converted, because conversion expects native order. Returns false when
// the caller must read voxels the usual way: gzip input, unscaled doubles (adopted as they are by
// buildVolume), unscaled unsigned integers, or a first block that fits the unsigned range.
bool readIntoRealFrame(InputFile& in, ImageData& image, const std::function<void(uint8_t*, int64_t)>& prepare) {
  if (in.compressed()) return false;
  checkDimensions(image.dim);
  const bool scale = scaledValues(image);
  const DTYPE type = image.type;
  const bool floats = type == DTYPE_FLOAT16 || type == DTYPE_FLOAT32 || type == DTYPE_FLOAT64;
  const bool narrowSigned = type == DTYPE_INT8 || type == DTYPE_INT16 || type == DTYPE_INT32;
  if (type == DTYPE_FLOAT64 && !scale) return false;
  if (!scale && !floats && !narrowSigned) return false;
  const int size = PR_DataTypeSize(type);
  if (size == 0) return false;
  const int64_t n = image.voxelCount();
  const int64_t bytes = checkedProduct({image.dim.w, image.dim.h, image.dim.d, image.dim.t, size}, L"voxel data");
  in.require(bytes, L"voxel data");
  // Elements of 4 MiB of doubles per block, as buildVolume fills a frame.
  const int64_t blockElements = (int64_t(4) << 20) / 8;
  if (!scale && !floats) {
    // Signed integers make a real frame once any value is negative (or beyond the unsigned
    // range): a CT volume shows it in its first block already.
    const int64_t first = std::min(blockElements, n);
    std::vector<uint8_t> probe(size_t(first * size));
    if (!in.peek(probe.data(), first * size)) return false;
    prepare(probe.data(), first);
    // A signed file whose first block fits the unsigned range may still become an integer frame,
    // so the decision is left to buildVolume's full scan.
    if (!outOfUnsignedRange(type, probe.data(), first)) return false;
  }
  bool resident = false;
  FramePtr frame(createFrame(FRM_REAL, 64, image.dim, false, &resident));
  const double slope = scale ? image.slope : 1, offset = scale ? image.offset : 0;
  in.readBlocksThrough(bytes, blockElements * size, L"voxel data", [&](uint8_t* p, int64_t firstByte, int64_t count) {
    const int64_t elements = count / size, first = firstByte / size;
    prepare(p, elements);
    // Frame elements are doubles, so the offsets are element index × 8.
    if (!resident) pf_prefault(frame->data + first * 8, elements * 8, 0);
    convertIntoFrame(type, p, first, elements, frame.get(), slope, offset);
  });
  PR_FrameDelete(&image.frame);
  image.frame = frame.release();
  // 0 records that the values are outside the unsigned range. buildVolume reads a value of 0 or
  // more as a known answer and a negative value as a request to scan.
  image.unsignedRange = 0;
  return true;
}

// Builds a CVol from image and takes its frame. If image already holds a frame it is used as it
// is. Otherwise the voxels become a frame, and image.frame and image.voxels are null afterwards.
CVol* buildVolume(ImageData& image, const CString& name) {
  checkDimensions(image.dim);
  FRAME* frame = image.frame;
  image.frame = nullptr;
  if (!frame) {
    if (!image.voxels) throw IoError{L"no voxel data"};
    const int64_t n = image.voxelCount();
    const bool scale = scaledValues(image);
    int bpv = 64;
    // Unscaled integers that all fit the unsigned range get an integer frame matching the stored
    // size. An int16 file with no negative value gives 16 bits, and an int64 file whose values fit
    // 32 bits gives 32. Everything else becomes doubles.
    if (!scale && image.type != DTYPE_FLOAT16 && image.type != DTYPE_FLOAT32 && image.type != DTYPE_FLOAT64) {
      const bool outside = image.unsignedRange >= 0 ? image.unsignedRange == 0 : outOfUnsignedRange(image.type, image.voxels, n);
      if (!outside) {
        const int size = PR_DataTypeSize(image.type);
        bpv = size <= 1 ? 8 : size == 2 ? 16 : 32;
      }
    }
    const bool real = bpv == 64;
    // Unscaled 64-bit floats are the real frame's own voxels, as unsigned integers of the frame's
    // width are the integer frame's.
    const bool sameElements = real ? image.type == DTYPE_FLOAT64 && !scale : PR_DataTypeSize(image.type) * 8 == bpv;
    // Adoption also requires lines without padding. With w = 3 and 8 bits, the frame's line must
    // be exactly 3 bytes. A non-negative int16 buffer adopted as uint16 keeps its values, since
    // they share bit patterns.
    const bool adopt = sameElements && PR_VolLineSize(image.dim.w, bpv) == int64_t(image.dim.w) * bpv / 8;
    if (adopt) {
      // The stored layout already is the frame's: hand the buffer over instead of copying it.
      frame = static_cast<FRAME*>(pf_calloc(sizeof(FRAME)));
      if (!frame) throw IoError{L"not enough memory"};
      frame->type = real ? FRM_REAL : FRM_INT;
      frame->dim = image.dim;
      frame->bpv = bpv;
      frame->lineBytes = int64_t(image.dim.w) * bpv / 8;
      frame->data = image.voxels;
      image.voxels = nullptr;
    } else {
      bool resident = false;
      frame = createFrame(real ? FRM_REAL : FRM_INT, bpv, image.dim, false, &resident);
      fillFrame(image, frame, scale, resident);
      pf_free(&image.voxels);
    }
  }

  CVol* vol = new CVol;
  vol->frame = frame;
  vol->name = name;
  vol->spc = image.spc;
  vol->modality = image.modality;
  vol->unit = image.unit;
  std::copy(image.orient, image.orient + 6, vol->orient);
  const int depth = frame->dim.d, times = frame->dim.t;
  // Linear geometry places slice k at the first position plus k steps. Otherwise the stored
  // positions are copied, provided there is one per slice.
  if (image.hasGeometry && image.linearSlices && !image.positions.empty()) {
    vol->imgPos = static_cast<DPOINT3D*>(pf_malloc(int64_t(depth) * sizeof(DPOINT3D)));
    if (vol->imgPos) {
      const DPOINT3D o = image.positions[0], s = image.sliceStep;
      for (int k = 0; k < depth; ++k) vol->imgPos[k] = DPOINT3D{o.x + k * s.x, o.y + k * s.y, o.z + k * s.z};
    }
  } else if (image.hasGeometry && int(image.positions.size()) >= depth) {
    vol->imgPos = static_cast<DPOINT3D*>(pf_malloc(int64_t(depth) * sizeof(DPOINT3D)));
    if (vol->imgPos) std::copy(image.positions.begin(), image.positions.begin() + depth, vol->imgPos);
  }
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(times) * sizeof(DYNCRD)));
  if (vol->dyn) {
    // Time points are copied only if there is exactly one per frame. Otherwise they are spaced by
    // timeStep, or by 1 when it is not positive: with t = 2 and step 0.5, the time is 1.0 and the
    // end is 1.5.
    if (int(image.dyn.size()) == times) {
      std::copy(image.dyn.begin(), image.dyn.end(), vol->dyn);
    } else {
      const double step = image.timeStep > 0 ? image.timeStep : 1.0;
      for (int t = 0; t < times; ++t) {
        vol->dyn[t].time = t * step;
        vol->dyn[t].timeEnd = (t + 1) * step;
      }
    }
  }
  // A failed allocation of the time table, or of positions the image should have, throws after the
  // partly built volume is deleted.
  if (!vol->dyn || (image.hasGeometry && !vol->imgPos)) {
    delete vol;
    throw IoError{L"not enough memory"};
  }
  return vol;
}

// Returns a zeroed frame that the caller owns; dimensions and size are checked first.
FRAME* newFrame(FRMTYPE type, int bpv, const DIM3D& dim) { return createFrame(type, bpv, dim, true); }

// The frame's contents are unspecified; resident reports whether its pages are already in memory,
// so the caller can skip touching them.
FRAME* newUnfilledFrame(FRMTYPE type, int bpv, const DIM3D& dim, bool* resident) {
  return createFrame(type, bpv, dim, false, resident);
}

void reportFailure(bool show, const wchar_t* function, const CString& path, const CString& what) {
  // Nothing is shown unless show is set; the message reads "path : what".
  if (show) twk::showNamedError(function, path + L" : " + what);
}

std::wstring lowerExtension(const CString& path) {
  CString title = PR_GetFileTitle(path);
  title.MakeLower();
  std::wstring t = title.wstr();
  // The name must be longer than the suffix, so a file named exactly ".nii.gz" does not match it.
  auto ends = [&](const wchar_t* tail) {
    const size_t n = std::wcslen(tail);
    return t.size() > n && t.compare(t.size() - n, n, tail) == 0;
  };
  for (const wchar_t* compound : {L".nii.gz", L".img.gz", L".hdr.gz", L".nrrd.gz", L".npy.gz", L".im.gz"})
    if (ends(compound)) return compound + 1;
  return PR_GetFileExt(title).wstr();
}

}  // namespace twk::io
