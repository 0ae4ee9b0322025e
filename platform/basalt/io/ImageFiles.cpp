/*
 * Entry points that classify, read, count and write image files, handing each file to the format
 * reader or writer of ImageData.h by its decompressed content. Classification sniffs the first
 * bytes, uses the extension only for MGH, and sends an ANALYZE voxel file to the header beside it.
 * The outcome, with any fault, goes to a VA_ImageReader, which may read and keep the header first
 * so that a later Load reads only the voxels; time sets skip that cache. IoError carries failures
 * inside; the public functions turn them into false or null plus reportFailure. Saving builds a
 * WriteRequest from a frame or a raw buffer and picks the writer by extension and mode.
 */
#include "io/ImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "TextCodec.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"
#include "io/ImageData.h"
#include "paths/FilePaths.h"

using namespace twk::io;

namespace {

// Internal format tag; imageFormatOf and formatOf map it one to one onto VA_IMAGEFORMAT, with
// Unknown standing for every other value.
enum class Format { Unknown, Dicom, Nifti, Mgh, Nrrd, Numpy, Im, TimeSet };

// The format of a file by its (decompressed) first bytes, the extension deciding only where the
// content cannot (MGH has no signature).
Format detectFormat(const CString& path, bool* gzip = nullptr) {
  // InputFile decompresses gzip as it reads, so the signatures below are matched on content; a
  // failure to open propagates as IoError to the caller.
  InputFile in(path);
  if (gzip) *gzip = in.compressed();
  // 132 bytes covers the longest test, the 128-byte DICOM preamble plus its 4-byte tag;
  // zero-filled and guarded by got, so a short file never matches on stale bytes.
  uint8_t head[132] = {};
  const int64_t got = in.readSome(head, sizeof(head));
  if (got >= 6 && std::memcmp(head, "\x93NUMPY", 6) == 0) return Format::Numpy;
  if (got >= 7 && std::memcmp(head, "NRRD000", 7) == 0) return Format::Nrrd;
  if (got >= 8 && std::memcmp(head, "TWKIM01\n", 8) == 0) return Format::Im;
  if (got >= 9 && std::memcmp(head, "TWKTIME 1", 9) == 0) return Format::TimeSet;
  if (got >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return Format::Dicom;
  // The first 32-bit word is taken as a header size of 348 or 540 in either byte order: a
  // big-endian 348 reads as 0x5C010000 on a little-endian machine and swaps back to 348.
  if (got >= 4) {
    int32_t size;
    std::memcpy(&size, head, 4);
    const int32_t swappedSize = int32_t(__builtin_bswap32(uint32_t(size)));
    if (size == 348 || size == 540 || swappedSize == 348 || swappedSize == 540) return Format::Nifti;
  }
  const std::wstring ext = lowerExtension(path);
  // MGH has no signature, so the extension gates it and the first four bytes must be 00 00 00 01.
  if ((ext == L"mgh" || ext == L"mgz") && got >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1)
    return Format::Mgh;
  return Format::Unknown;
}

// A path whose header is a .hdr of an ANALYZE/NIfTI pair may be given by its .img name.
CString headerPathOf(const CString& path) {
  const std::wstring ext = lowerExtension(path);
  // For .img.gz the name goes through PR_GetFileName twice, once per ending, before the header
  // names are tried.
  if (ext == L"img" || ext == L"img.gz") {
    CString stem = PR_GetFileName(path);
    if (ext == L"img.gz") stem = PR_GetFileName(stem);
    // Candidates are tried in this order and the first that exists wins; when none exists the path
    // comes back unchanged, which is how callers tell a pair by headerPathOf(path) != path.
    for (const wchar_t* e : {L".hdr", L".HDR", L".hdr.gz"})
      if (PR_FileExists(stem + e)) return stem + e;
  }
  return path;
}

}  // namespace

// A missing path can always be written. A file whose detection throws counts as Unknown and is
// refused rather than overwritten; DICOM is refused even though it is recognised.
void twk::io::requireReplaceableImage(const CString& path) {
  if (!PR_FileExists(path)) return;
  Format f = Format::Unknown;
  try {
    f = detectFormat(path);
    // The voxel file of an ANALYZE pair has no signature: its header beside it decides.
    if (f == Format::Unknown && headerPathOf(path) != path) f = detectFormat(headerPathOf(path));
  } catch (const IoError&) {
    f = Format::Unknown;
  }
  if (f == Format::Unknown || f == Format::Dicom)
    throw IoError{L"the file exists and is not an image file: not overwritten"};
}

namespace {

// Hands the path to the format's reader. NumPy shapes are checked only after reading, since ndim
// is known only then; DICOM and Unknown throw so that callers report them the same way as read
// errors.
void readImage(const CString& path, Format format, ImageData& image, bool headerOnly, VA_RAWPARAMCALLBACK callback,
               bool* cancelled) {
  switch (format) {
    case Format::Nifti: readNifti(path, image, headerOnly, callback, cancelled); break;
    case Format::Mgh: readMgh(path, image, headerOnly); break;
    case Format::Nrrd: readNrrd(path, image, headerOnly); break;
    case Format::Im: readIm(path, image, headerOnly); break;
    case Format::Numpy: {
      int ndim = 0;
      uint64_t shape[VA_NUMPY_MAXDIMS] = {};
      readNumpy(path, image, headerOnly, &ndim, shape);
      // Only 2 to 4 axes fit w, h, d and t; a zero width is refused here too.
      if (ndim < 2 || ndim > 4 || image.dim.w < 1) throw IoError{L"a NumPy volume needs 2 to 4 dimensions"};
      if (PR_IsComplexType(image.type)) throw IoError{L"complex arrays must be converted before they become volumes"};
      break;
    }
    case Format::Dicom: throw IoError{L"DICOM files are loaded through the DICOM loader"};
    default: throw IoError{L"unknown or unsupported image file format"};
  }
}

// Any failure to read counts as not a time set.
bool isTimeSet(const CString& path) {
  try {
    return detectFormat(path) == Format::TimeSet;
  } catch (const IoError&) {
    return false;
  }
}

VA_IMAGEFORMAT imageFormatOf(Format f) {
  switch (f) {
    case Format::Dicom: return VA_IMAGE_DICOM;
    case Format::Nifti: return VA_IMAGE_NIFTI;
    case Format::Mgh: return VA_IMAGE_MGH;
    case Format::Nrrd: return VA_IMAGE_NRRD;
    case Format::Numpy: return VA_IMAGE_NUMPY;
    case Format::Im: return VA_IMAGE_IM;
    case Format::TimeSet: return VA_IMAGE_TIMESET;
    default: return VA_IMAGE_UNKNOWN;
  }
}

Format formatOf(VA_IMAGEFORMAT f) {
  switch (f) {
    case VA_IMAGE_DICOM: return Format::Dicom;
    case VA_IMAGE_NIFTI: return Format::Nifti;
    case VA_IMAGE_MGH: return Format::Mgh;
    case VA_IMAGE_NRRD: return Format::Nrrd;
    case VA_IMAGE_NUMPY: return Format::Numpy;
    case VA_IMAGE_IM: return Format::Im;
    case VA_IMAGE_TIMESET: return Format::TimeSet;
    default: return Format::Unknown;
  }
}

// A time set whose classification has a fault is not treated as one, so ReadHeader and Load reach
// the fault check and report it.
bool isTimeSetFile(const VA_IMAGEPATH& file) { return file.format == VA_IMAGE_TIMESET && file.fault.IsEmpty(); }

}  // namespace

VA_IMAGEPATH VA_ClassifyImagePath(const wchar_t* path) {
  VA_IMAGEPATH file;
  file.path = path ? path : L"";
  file.headerPath = headerPathOf(file.path);
  Format format = Format::Unknown;
  try {
    format = detectFormat(file.path, &file.compressed);
  } catch (const IoError& e) {
    file.fault = e.what;
  }
  // The voxel file of a pair has no signature: the header beside it decides.
  if (file.headerPath != file.path) {
    file.fault.Empty();
    try {
      format = detectFormat(file.headerPath);
    } catch (const IoError& e) {
      file.fault = e.what;
    }
  }
  file.format = imageFormatOf(format);
  file.timeSetBeside = VA_TimeNifti4D_IsPairPresent(file.path);
  return file;
}

struct VA_ImageReader::Header {
  ImageData image;
};

VA_ImageReader::VA_ImageReader(VA_IMAGEPATH file) : file_(std::move(file)) {}

VA_ImageReader::~VA_ImageReader() = default;

// Time sets are read header-only on every call and never cached. Other formats are read once into
// header_, so repeated calls and a later Load reuse it; checkDimensions runs on every call, so a
// cached bad header still fails each time.
bool VA_ImageReader::ReadHeader(DIM3D* dim, SPC* spc, const wchar_t* function, bool report) {
  try {
    if (isTimeSetFile(file_)) {
      readTimeSet(file_.path, true, dim, spc, report);
      return true;
    }
    if (!header_) {
      if (!file_.fault.IsEmpty()) throw IoError{file_.fault};
      auto header = std::make_unique<Header>();
      readImage(file_.headerPath, formatOf(file_.format), header->image, true, nullptr, nullptr);
      header_ = std::move(header);
    }
    checkDimensions(header_->image.dim);
    if (dim) *dim = header_->image.dim;
    if (spc) *spc = header_->image.spc;
    return true;
  } catch (const IoError& e) {
    reportFailure(report, function, file_.path, e.what);
    return false;
  }
}

// Takes the cached header out of header_, so a second Load on the same reader reads the file again
// from the start.
CVol* VA_ImageReader::Load(PR_VIEWFILT* filter, VA_RAWPARAMCALLBACK callback, bool* bigEndian, const wchar_t* function,
                           bool show) {
  if (filter) *filter = PR_VIEWFILT{};
  try {
    if (isTimeSetFile(file_)) return readTimeSet(file_.path, false, nullptr, nullptr, show);
    std::unique_ptr<Header> header = std::move(header_);
    if (header && header->image.readVoxels) {
      // The header was read at the door: only the voxels are left.
      auto readVoxels = std::move(header->image.readVoxels);
      header->image.readVoxels = nullptr;
      readVoxels(header->image);
    } else {
      // The stored fault is checked only on this path; a header cached by ReadHeader has already
      // passed that check.
      if (!file_.fault.IsEmpty()) throw IoError{file_.fault};
      header = std::make_unique<Header>();
      bool cancelled = false;
      readImage(file_.headerPath, formatOf(file_.format), header->image, false, callback, &cancelled);
      // A cancelled read returns null without reporting a failure.
      if (cancelled) return nullptr;
    }
    ImageData& image = header->image;
    // The volume is named after file_.path, the voxel file, not the header it was read through.
    CVol* vol = buildVolume(image, file_.path);
    if (filter) *filter = image.filter;
    if (bigEndian) *bigEndian = image.bigEndian;
    return vol;
  } catch (const IoError& e) {
    reportFailure(show, function, file_.path, e.what);
    return nullptr;
  }
}

// Decides by extension alone; .img.gz keeps its compound ending from lowerExtension and so comes
// out unknown here.
int VA_RawFileType(const wchar_t* path) {
  const std::wstring ext = lowerExtension(path ? path : L"");
  if (ext == L"im") return RAWFILE_IM;
  if (ext == L"img" || ext == L"hdr") return RAWFILE_ANALYZE;
  if (ext == L"nii" || ext == L"nii.gz") return RAWFILE_NIFTI;
  return RAWFILE_UNKNOWN;
}

bool VA_IsMghFile(const wchar_t* path) {
  if (!path) return false;
  try {
    return detectFormat(path) == Format::Mgh;
  } catch (const IoError&) {
    return false;
  }
}

// kind stays 0 for unrecognised plain content and becomes 9 for gzip content that is not
// recognised; false only when detection or the NIfTI header read throws, with kind left at 0.
bool VA_GetImageFileType(const wchar_t* path, int* kind) {
  if (!path || !kind) return false;
  *kind = 0;
  try {
    bool gzip = false;
    const Format f = detectFormat(path, &gzip);
    switch (f) {
      case Format::Dicom: *kind = 1; break;
      case Format::Nifti: {
        ImageData image;
        readNifti(headerPathOf(path), image, true, nullptr, nullptr);
        const std::wstring ext = lowerExtension(path);
        *kind = (ext == L"hdr" || ext == L"img") && !PR_FileExists(PR_GetFileName(path) + L".nii") ? 3 : 2;
        // A pair whose header carries the NIfTI magic is NIfTI, not ANALYZE.
        if (*kind == 3) {
          // Reads the 4 bytes at offset 344 and compares them with "ni1" including its terminating
          // zero; a match turns 3 into 2, and a file that cannot be opened leaves 3.
          FILE* fp = std::fopen(twk::pathToNative(headerPathOf(path)).c_str(), "rb");
          char magic[4] = {};
          if (fp && std::fseek(fp, 344, SEEK_SET) == 0 && std::fread(magic, 1, 4, fp) == 4 && std::memcmp(magic, "ni1", 4) == 0) *kind = 2;
          if (fp) std::fclose(fp);
        }
        break;
      }
      case Format::Mgh: *kind = 4; break;
      case Format::Nrrd: *kind = 5; break;
      case Format::Numpy: *kind = 6; break;
      case Format::Im: *kind = 7; break;
      case Format::TimeSet: *kind = 8; break;
      default: *kind = gzip ? 9 : 0; break;
    }
    return true;
  } catch (const IoError&) {
    return false;
  }
}

// Only .nii and .nii.gz names qualify; x.nii and x.nii.gz both look for x.time, which must begin
// as a time set.
bool VA_TimeNifti4D_IsPairPresent(const wchar_t* path) {
  if (VA_RawFileType(path) != RAWFILE_NIFTI) return false;
  CString stem = PR_GetFileName(path);
  if (lowerExtension(path) == L"nii.gz") stem = PR_GetFileName(stem);
  return isTimeSet(stem + L".time");
}

bool VA_RAW_FileInfo(const wchar_t* path, DIM3D* dim, SPC* spc, bool report) {
  if (!path) return false;
  VA_ImageReader reader(VA_ClassifyImagePath(path));
  return reader.ReadHeader(dim, spc, L"VA_RAW_FileInfo", report);
}

namespace {

void refuseTimeSetMember(const VA_IMAGEPATH& file) {
  if (file.format == VA_IMAGE_TIMESET)
    throw IoError{L"member " + file.path + L" is a time set itself (a set's members are volumes)"};
}

// Whether a file's (decompressed) first bytes are a time set's: a plain read of its head, through the
// gzip reader only for a file that begins as a gzip stream.
bool beginsAsTimeSet(const CString& path) {
  // A bare open and read of 9 bytes, cheaper than InputFile for each member of a large set; only
  // the gzip magic bytes 1f 8b lead to the full decompressing detection. A file that cannot be
  // opened, or one shorter than 9 bytes, is not a time set.
  uint8_t head[9] = {};
  ssize_t got = 0;
  if (const int fd = ::open(twk::pathToNative(path).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    got = ::read(fd, head, sizeof head);
    ::close(fd);
  }
  if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b) return isTimeSet(path);
  return got == ssize_t(sizeof head) && std::memcmp(head, "TWKTIME 1", sizeof head) == 0;
}

}  // namespace

// The head of the member and of its header file (an ANALYZE pair named by its voxel file), without
// the readers' buffers: a set of many members looks at each.
void twk::io::requireVolumeMember(const CString& member) {
  // Checks the named file and, for an ANALYZE voxel file, its header too, as classification sends
  // that file to its header.
  const CString header = headerPathOf(member);
  if (beginsAsTimeSet(member) || (header != member && beginsAsTimeSet(header)))
    throw IoError{L"member " + member + L" is a time set itself (a set's members are volumes)"};
}

CVol* twk::io::loadTimeSetMember(const CString& member, bool show) {
  VA_ImageReader reader(VA_ClassifyImagePath(member));
  // The classified format is checked before Load, so a member that is a time set is refused
  // instead of being read as a set in turn.
  refuseTimeSetMember(reader.File());
  return reader.Load(nullptr, nullptr, nullptr, L"VA_RAW_LoadVolume", show);
}

CVol* VA_RAW_LoadVolume(const wchar_t* path, PR_VIEWFILT* filter, VA_RAWPARAMCALLBACK callback, bool* bigEndian,
                        bool show) {
  if (filter) *filter = PR_VIEWFILT{};
  if (!path) return nullptr;
  VA_ImageReader reader(VA_ClassifyImagePath(path));
  return reader.Load(filter, callback, bigEndian, L"VA_RAW_LoadVolume", show);
}

namespace {

// Elements equal to value among n doubles, in parallel.
int64_t countEqual(const double* v, int64_t n, double value) {
  // Grain of 65536 elements; per-range sums are added by std::plus. NaN never compares equal, so
  // counting NaN gives 0.
  return tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, n, 1 << 16), int64_t(0),
      [&](const tbb::blocked_range<int64_t>& r, int64_t sum) {
        for (int64_t i = r.begin(); i != r.end(); ++i) sum += v[i] == value;
        return sum;
      },
      std::plus<int64_t>());
}

// The count over the voxels of a plain NIfTI of unscaled doubles, read straight from the file in
// blocks, in parallel, each thread into a buffer of its own (no mapping to set up and tear down, no
// volume); -1 when the file is not of that kind or cannot be read.
int64_t countInPlainNifti(const wchar_t* path, double value, DIM3D* dim) {
  int64_t offset = 0;
  DIM3D d{};
  try {
    if (VA_RawFileType(path) != RAWFILE_NIFTI || !twk::io::plainFloat64NiftiVoxels(path, &offset, &d)) return -1;
  } catch (const twk::io::IoError&) {
    return -1;  // the reader reports it below
  }
  // Product in int64 from the int extents, so large volumes do not overflow int.
  const int64_t n = int64_t(d.w) * d.h * d.d * d.t;
  const int fd = ::open(twk::pathToNative(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Falls back when fewer than n doubles follow offset; dividing the remainder by 8 instead of
  // multiplying n avoids overflow. Example: offset 352 and n = 1000 need st_size of at least 8352.
  if (::fstat(fd, &st) != 0 || n <= 0 || offset > int64_t(st.st_size) || (int64_t(st.st_size) - offset) / 8 < n) {
    ::close(fd);
    return -1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // 131072 doubles of 8 bytes each make 1 MiB per read.
  constexpr int64_t kBlock = int64_t(1) << 17;  // voxels per read (1 MiB)
  // Each thread gets its own block buffer on its first local() call and keeps it for later ranges.
  tbb::enumerable_thread_specific<std::vector<double>> buffers([] { return std::vector<double>(size_t(kBlock)); });
  std::atomic<bool> failed{false};
  const int64_t blocks = (n + kBlock - 1) / kBlock;
  const int64_t count = tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, blocks), int64_t(0),
      [&](const tbb::blocked_range<int64_t>& r, int64_t sum) {
        std::vector<double>& buffer = buffers.local();
        // Once any block has failed, the remaining blocks of every range are skipped.
        for (int64_t b = r.begin(); b != r.end() && !failed.load(std::memory_order_relaxed); ++b) {
          const int64_t first = b * kBlock, m = std::min(kBlock, n - first);
          auto* bytes = reinterpret_cast<char*>(buffer.data());
          int64_t got = 0;
          // Short reads continue at the next offset; 0 at end of file or an error leaves got
          // short.
          while (got < m * 8) {
            const ssize_t k = ::pread(fd, bytes + got, size_t(m * 8 - got), off_t(offset + first * 8 + got));
            if (k <= 0) break;
            got += k;
          }
          if (got < m * 8) {
            failed.store(true, std::memory_order_relaxed);
            break;
          }
          for (int64_t i = 0; i < m; ++i) sum += buffer[size_t(i)] == value;
        }
        return sum;
      },
      std::plus<int64_t>());
  ::close(fd);
  // One short block throws away the whole count; -1 sends the caller to the general reader, which
  // reports the error.
  if (failed.load()) return -1;
  *dim = d;
  return count;
}

}  // namespace

// The fast path comes first; only when it returns -1 is a whole volume built. dim is written only
// when a count is returned.
int64_t VA_ImageFileCountValue(const wchar_t* path, double value, DIM3D* dim, const wchar_t* function, bool show) {
  if (!path || !dim) return -1;
  const int64_t mapped = countInPlainNifti(path, value, dim);
  if (mapped >= 0) return mapped;
  VA_ImageReader reader(VA_ClassifyImagePath(path));
  std::unique_ptr<CVol> vol(reader.Load(nullptr, nullptr, nullptr, function ? function : L"VA_ImageFileCountValue", show));
  if (!vol || !vol->frame) return -1;
  const FRAME* f = vol->frame;
  *dim = f->dim;
  // 64-bit real frames are counted in parallel on the raw doubles; every other frame goes through
  // voxelValue one voxel at a time.
  if (f->type == FRM_REAL && f->bpv == 64)
    return countEqual(reinterpret_cast<const double*>(f->data), int64_t(f->dim.w) * f->dim.h * f->dim.d * f->dim.t, value);
  int64_t count = 0;
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x) count += twk::voxelValue(f, x, y, z, t) == value;
  return count;
}

CVol* VA_RAW_CreateVol(const wchar_t* path, bool show) { return VA_RAW_LoadVolume(path, nullptr, nullptr, nullptr, show); }

namespace {

bool saveRequest(const wchar_t* path, WriteRequest& r, int mode, bool show) {
  try {
    if (!path || !*path) throw IoError{L"no file name"};
    if (!r.values) throw IoError{L"no voxel data"};
    const std::wstring ext = lowerExtension(path);
    const bool timeSet = ext == L"time";
    int kind = VA_RawFileType(path);
    if (timeSet) {
      // For .time, mode picks the member kind: 5 to 7 become 1 to 3, 1 to 3 stay as they are,
      // anything else is NIfTI; mode 6 writes members of kind 2.
      kind = mode >= 5 && mode <= 7 ? mode - 4 : mode >= 1 && mode <= 3 ? mode : RAWFILE_NIFTI;
      writeTimeSet(path, r, kind);
      return true;
    }
    // Outside .time the extension decides, and mode supplies the kind only when the extension is
    // unknown.
    if (kind == RAWFILE_UNKNOWN && mode >= 1 && mode <= 3) kind = mode;
    switch (kind) {
      case RAWFILE_IM: writeIm(path, r); break;
      case RAWFILE_ANALYZE: writeNifti(path, r, true); break;
      case RAWFILE_NIFTI: writeNifti(path, r, false); break;
      default: throw IoError{L"Invalid RAW file type"};
    }
    return true;
  } catch (const IoError& e) {
    reportFailure(show, L"VA_RAW_VolSaveFile", path ? path : L"", e.what);
    return false;
  }
}

void fillGeometry(WriteRequest& r, const SPC* spc, const double* orient, const DPOINT3D* firstPos, const DPOINT3D* lastPos,
                  int modality, const wchar_t* unit, const PR_VIEWFILT* filter) {
  if (spc) r.spc = *spc;
  r.orient = orient;
  r.firstPos = firstPos;
  r.lastPos = lastPos;
  r.modality = modality;
  r.unit = unit ? unit : L"";
  r.filter = filter;
}

}  // namespace

bool VA_RAW_VolSaveFile(const wchar_t* path, const FRAME* frame, int timeIndex, const SPC* spc, const double* orient,
                        const DPOINT3D* firstPos, const DPOINT3D* lastPos, int modality, int mode, const wchar_t* unit,
                        const PR_VIEWFILT* filter, const DYNCRD* dyn, bool show) {
  // timeIndex -1 writes every time point; 0 to t-1 writes that one alone, with dim.t set to 1 and
  // values and dyn moved to it.
  if (!frame || !frame->data || timeIndex < -1 || timeIndex >= frame->dim.t) {
    reportFailure(show, L"VA_RAW_VolSaveFile", path ? path : L"", L"invalid frame or time point");
    return false;
  }
  WriteRequest r;
  r.kind = frame->type;
  r.bitsPerVoxel = frame->bpv;
  r.lineBytes = frame->lineBytes;
  r.dim = frame->dim;
  // Steps by the frame's lineBytes, padding included: lineBytes 512, h 256 and d 100 give
  // 13,107,200 bytes per time point, so timeIndex 2 starts 26,214,400 bytes in.
  const int64_t perTime = frame->lineBytes * frame->dim.h * frame->dim.d;
  r.values = frame->data + (timeIndex > 0 ? timeIndex * perTime : 0);
  if (timeIndex >= 0) r.dim.t = 1;
  r.dyn = dyn ? dyn + std::max(timeIndex, 0) : nullptr;
  fillGeometry(r, spc, orient, firstPos, lastPos, modality, unit, filter);
  return saveRequest(path, r, mode, show);
}

bool VA_RAW_VolSaveFile(const wchar_t* path, const void* values, int bitsPerVoxel, const DIM3D* dim, int timeIndex,
                        const SPC* spc, const double* orient, const DPOINT3D* firstPos, const DPOINT3D* lastPos,
                        int modality, int mode, const wchar_t* unit, const PR_VIEWFILT* filter, const DYNCRD* dyn,
                        bool show) {
  if (!dim || (bitsPerVoxel != 8 && bitsPerVoxel != 16 && bitsPerVoxel != 32 && bitsPerVoxel != 64) || timeIndex < -1 ||
      timeIndex >= dim->t) {
    reportFailure(show, L"VA_RAW_VolSaveFile", path ? path : L"", L"invalid dimensions, bits per voxel or time point");
    return false;
  }
  WriteRequest r;
  // 64 bits become a real frame and 8, 16 or 32 an integer one; lines are unpadded, w × bits / 8
  // bytes, so w = 100 at 16 bits gives 200.
  r.kind = bitsPerVoxel == 64 ? FRM_REAL : FRM_INT;
  r.bitsPerVoxel = bitsPerVoxel;
  r.lineBytes = int64_t(dim->w) * bitsPerVoxel / 8;
  r.dim = *dim;
  const int64_t perTime = r.lineBytes * dim->h * dim->d;
  r.values = static_cast<const uint8_t*>(values) + (timeIndex > 0 ? timeIndex * perTime : 0);
  if (timeIndex >= 0) r.dim.t = 1;
  r.dyn = dyn ? dyn + std::max(timeIndex, 0) : nullptr;
  fillGeometry(r, spc, orient, firstPos, lastPos, modality, unit, filter);
  return saveRequest(path, r, mode, show);
}

bool VA_NiftiSaveVol(const wchar_t* path, const void* values, int bitsPerVoxel, const DIM3D* dim, const SPC* spc,
                     const double* orient, const DPOINT3D* firstPos, const DPOINT3D* lastPos, int modality,
                     const PR_VIEWFILT* filter, bool show) {
  // Writes every time point; RAWFILE_NIFTI is passed as mode, so it decides the writer only when
  // the path's extension is not a known one.
  return VA_RAW_VolSaveFile(path, values, bitsPerVoxel, dim, -1, spc, orient, firstPos, lastPos, modality, RAWFILE_NIFTI,
                            L"", filter, nullptr, show);
}
