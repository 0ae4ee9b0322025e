#pragma once
// Internal to the image file readers and writers: the decoded image before it becomes a volume,
// the input stream that reads plain and gzip files alike with size limits, geometry conversions
// and the reporting of failures.

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CString.h"
#include "TwkTypes.h"
#include "io/ImageFiles.h"

class CVol;

namespace twk::io {

// A failure of a reader or writer: the message shown is "<file> : <what>".
struct IoError {
  CString what;
};

// Largest number of bytes a reader takes for voxels (64 GiB): a header asking for more is refused.
constexpr int64_t kMaxVoxelBytes = int64_t(1) << 36;
// Largest expansion of deflate data (a deflate stream cannot expand by more than 1032:1).
constexpr int64_t kMaxDeflateRatio = 1032;

// a * b with overflow and limit checks; throws IoError with the given description.
int64_t checkedProduct(std::initializer_list<int64_t> factors, const wchar_t* what);

// Reads a file that may be gzip-compressed. Plain files know their size; for compressed files
// the size of the content is bounded by the deflate ratio, and an early end of the stream is
// reported as such.
class InputFile {
 public:
  explicit InputFile(const CString& path);  // throws IoError when the file cannot be opened
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool compressed() const { return compressed_; }
  int64_t fileSize() const { return fileSize_; }
  int64_t position() const { return position_; }
  // Upper bound of the bytes left to read (exact for plain files).
  int64_t maxRemaining() const;
  // Reads exactly n bytes or throws: "file is truncated" / "gzip stream ends early" / read error.
  void read(void* buffer, int64_t n, const wchar_t* what);
  // Reads up to n bytes; returns how many were read (0 at the end).
  int64_t readSome(void* buffer, int64_t n);
  void skip(int64_t n, const wchar_t* what);
  // Checks, before allocating, that n more bytes can be in the file.
  void require(int64_t n, const wchar_t* what) const;
  // Reads exactly n bytes into a new vector, after require(n); a compressed file's bytes are taken
  // as they arrive (its bound is far above what it may hold). Throws like read().
  std::vector<uint8_t> readVector(int64_t n, const wchar_t* what);
  // The whole (decompressed) rest of the file, at most limit bytes.
  std::vector<uint8_t> readRest(int64_t limit);
  // Reads exactly n bytes in blocks of blockBytes and hands each block to onBlock(block, bytes)
  // while it is still in the cache. Plain files are read by several threads at once, each block
  // with its own positioned read, so the page faults of a fresh buffer and the copies from the
  // page cache run in parallel: onBlock must then be safe to call concurrently on distinct blocks.
  // Compressed files are read block after block. Throws like read(). populate: the buffer's pages
  // are fresh and each block is populated before it is read into (pf_prefault).
  void readBlocks(uint8_t* buffer, int64_t n, int64_t blockBytes, const wchar_t* what,
                  const std::function<void(uint8_t*, int64_t)>& onBlock, bool populate = true);
  // Reads exactly n bytes of a plain file in blocks of blockBytes, each block into a buffer of the
  // reading thread, and hands it to onBlock(block, first byte, bytes) while it is in the cache;
  // the blocks are read by several threads at once (onBlock must be safe to call concurrently on
  // distinct blocks). Nothing is kept: for readers that convert the stored elements into their
  // final form. Throws like read(); compressed files are refused (IoError).
  void readBlocksThrough(int64_t n, int64_t blockBytes, const wchar_t* what,
                         const std::function<void(uint8_t*, int64_t, int64_t)>& onBlock);
  // Reads n bytes at the current position into buffer without moving on; false when fewer remain.
  bool peek(uint8_t* buffer, int64_t n) const;
  // For a compressed file whose needed bytes have been read: reads on at most slack bytes, so that
  // a stream ending there has its end checked (the gzip trailer's check value and length). Throws
  // when the stream is cut or damaged; a stream that goes on past slack is left unread. Plain
  // files: nothing.
  void checkCompressedEnd(int64_t slack, const wchar_t* what);

 private:
  gzFile gz_ = nullptr;
  std::string native_;
  bool compressed_ = false;
  int64_t fileSize_ = 0;
  int64_t position_ = 0;
};

// The decoded image. Voxel bytes are held in the stored element type (native byte order), x fastest,
// then y, z and t.
struct ImageData {
  DIM3D dim;
  SPC spc;
  DTYPE type = DTYPE_UNKNOWN;
  uint8_t* voxels = nullptr;  // pf_malloc, owned
  bool voxelsResident = false;  // voxels took a freed block whose pages are in memory
  double slope = 1, offset = 0;
  bool hasGeometry = false;
  double orient[6] = {1, 0, 0, 0, 1, 0};
  // Slice positions when hasGeometry: either depth explicit entries, or (linearSlices) the first
  // position and a constant step, so a header that claims a huge depth costs no memory until
  // the voxels are actually read.
  std::vector<DPOINT3D> positions;
  bool linearSlices = false;
  DPOINT3D sliceStep{};
  int32_t modality = 10000;
  CString unit;
  std::vector<DYNCRD> dyn;  // time points entries, or empty
  double timeStep = 0;      // seconds between time points when the file gives one
  PR_VIEWFILT filter;
  bool bigEndian = false;
  // Set by readers that checked the values while reading: 1 when every value fits an unsigned
  // integer frame (no negative values, 64-bit values below 2^32), 0 when not, -1 not checked.
  int unsignedRange = -1;
  // A frame that a reader made in its final form (".im" files); used instead of voxels.
  FRAME* frame = nullptr;
  // Set by a header-only read: reads the voxels of the same file later without reading the header
  // again (the file stays open until then, or until the image goes).
  std::function<void(ImageData&)> readVoxels;

  ImageData() = default;
  ~ImageData();
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;

  int64_t voxelCount() const { return int64_t(dim.w) * dim.h * dim.d * dim.t; }
  // Allocates the voxel buffer for dim and type after checking the sizes against the input.
  // prefault: touch the pages now (for readers that fill the buffer sequentially); readers that
  // fill it with InputFile::readBlocks leave it to the parallel reads.
  void allocateVoxels(const InputFile* input, bool prefault = true);
};

// True when some value of n elements cannot be held by an unsigned integer frame.
bool outOfUnsignedRange(DTYPE type, const uint8_t* bytes, int64_t n);

// Reads the voxels of a plain file, at the input's position, straight into the real frame that
// buildVolume makes of them (image.frame) when the frame is real whatever the other values are:
// scaled values, floats other than unscaled doubles (those are taken over as they are), or signed
// integers of up to 32 bits of which the first block already holds a value outside the unsigned
// range. No buffer of the stored elements is made: each block is converted while it is in the
// cache. prepare(block, elements) puts a block's elements into native order. False, with nothing
// read, when the frame may be an integer one or the file is compressed.
bool readIntoRealFrame(InputFile& in, ImageData& image, const std::function<void(uint8_t*, int64_t)>& prepare);

// Checks a dimension set: every extent at least 1 and at most 2^31-1, the voxel count within limits.
void checkDimensions(const DIM3D& dim);

// Affine of voxel (i, j, k) to world (x, y, z) in a 3x4 row-major matrix.
struct Affine {
  double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};
// Spacing, orientation and the slice positions from a world affine. ras: the affine maps to RAS
// (its x and y are negated into DICOM patient coordinates).
void geometryFromAffine(const Affine& a, bool ras, ImageData& image);
// The affine in RAS of a volume's geometry, as NIfTI stores it.
Affine rasAffine(const SPC& spc, const double* orient, const DPOINT3D* firstPos, const DPOINT3D* lastPos, int depth);

// The volume of an image: the frame kind follows the rules of ImageFiles.h; the voxel buffer is
// taken over when it already has the frame's layout. Never null (throws IoError).
CVol* buildVolume(ImageData& image, const CString& name);
// A new frame with zeroed voxels; throws IoError when memory is short.
FRAME* newFrame(FRMTYPE type, int bpv, const DIM3D& dim);
// A new frame whose every byte the caller writes (a read, copies): its pages are taken as they are
// written. resident (optional) tells whether it took a freed block whose pages are in memory.
FRAME* newUnfilledFrame(FRMTYPE type, int bpv, const DIM3D& dim, bool* resident = nullptr);
// A member of a ".time" set read as a volume (failures reported when show, null then). A member that
// is itself a time set is refused (IoError naming it): a set naming itself, or two naming each
// other, would be read without end.
CVol* loadTimeSetMember(const CString& member, bool show);
// Refuses (IoError naming it) a member of a ".time" set that is a time set itself, by its first
// bytes: a set looks at every member so before it reads any.
void requireVolumeMember(const CString& member);

// Readers of each format; each throws IoError.
void readNifti(const CString& path, ImageData& image, bool headerOnly, VA_RAWPARAMCALLBACK callback, bool* cancelled);
// A plain (not compressed) single-file NIfTI of unscaled 64-bit floats in this machine's byte
// order: the offset of its voxels and its dimensions; false for any other file (throws IoError for
// a damaged header).
bool plainFloat64NiftiVoxels(const CString& path, int64_t* offset, DIM3D* dim);
void readMgh(const CString& path, ImageData& image, bool headerOnly);
void readNrrd(const CString& path, ImageData& image, bool headerOnly);
void readNumpy(const CString& path, ImageData& image, bool headerOnly, int* ndim, uint64_t* shape);
void readIm(const CString& path, ImageData& image, bool headerOnly);
CVol* readTimeSet(const CString& path, bool headerOnly, DIM3D* dim, SPC* spc, bool show);

// Writers; each throws IoError. values hold dim's voxels, x fastest, of bitsPerVoxel (8/16/32
// unsigned, 64 double, 1 packed ROI lines of lineBytes).
struct WriteRequest {
  const uint8_t* values = nullptr;
  int bitsPerVoxel = 0;
  FRMTYPE kind = FRM_INVALID;
  int64_t lineBytes = 0;  // bytes per line of values
  DIM3D dim;              // dimensions of what is written (t = time points written)
  SPC spc;
  const double* orient = nullptr;
  const DPOINT3D* firstPos = nullptr;
  const DPOINT3D* lastPos = nullptr;
  int modality = 10000;
  CString unit;
  const PR_VIEWFILT* filter = nullptr;
  const DYNCRD* dyn = nullptr;  // dim.t records or null
  DYNDIM dynDim = DYN_TIME;
};
void writeNifti(const CString& path, const WriteRequest& request, bool analyze);
void writeIm(const CString& path, const WriteRequest& request);
void writeTimeSet(const CString& path, const WriteRequest& request, int memberKind);
// Writers replace only image files: an existing file at path that is not an image the program reads
// (a DICOM file, a document, a text, raw data without its header) throws, naming the refusal.
void requireReplaceableImage(const CString& path);

// Message of a failure: "<function> : <path> : <what>" through the UI when show is set.
void reportFailure(bool show, const wchar_t* function, const CString& path, const CString& what);

// Lower-cased extension of a path, ".nii.gz" and ".mgz" style compound endings kept whole for .gz.
std::wstring lowerExtension(const CString& path);

}  // namespace twk::io
