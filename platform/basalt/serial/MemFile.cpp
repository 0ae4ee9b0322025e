/*
 * Collects serialized records in a growing byte buffer, or, in digest mode, folds every write into
 * a 64-bit digest and only counts the bytes. The same writers can therefore either build a file
 * image or fingerprint it. Records are appended through PR_MemFileWrite, and PR_MemFileSize with
 * PR_MemFileTruncate let a writer roll back a failed record. A finished buffer is saved through a
 * temporary file and a rename, or compared with a file on disk, and PR_fgetts reads back the
 * UTF-16LE lines that PR_MemFileWriteString writes.
 */
#include "serial/MemFile.h"

#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "TextCodec.h"
#include "TwkUi.h"

namespace {

void report(bool show, const wchar_t* function, const CString& text) {
  if (show) twk::showNamedError(function, text);
}

CString systemReason() { return CString(std::strerror(errno)); }

// Each step (xor with a right shift, multiply by an odd constant) is invertible, so distinct
// inputs stay distinct.
uint64_t mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

uint64_t hashPiece(const uint8_t* p, size_t n) {
  // std::hash need only agree within one run of the program, so digests are comparable between
  // memory files of the same run.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Folds one write into the digest: its bytes in pieces of 1 MiB (hashed in parallel for the voxels
// of a layer), then its length.
void foldIntoDigest(MFILE* mf, const uint8_t* p, int64_t count) {
  constexpr int64_t kPiece = int64_t(1) << 20;
  uint64_t h = mf->digest;
  // The digest depends on how the bytes were split into writes, not only on the bytes, because
  // each write also folds in its own length.
  if (count <= kPiece) {
    h = mix(h ^ hashPiece(p, size_t(count)));
  } else {
    // Example: count = 2.5 MiB gives 3 pieces of 1, 1 and 0.5 MiB. They are hashed in parallel but
    // folded in index order, so the result matches a serial fold.
    std::vector<uint64_t> pieces(size_t((count + kPiece - 1) / kPiece));
    tbb::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
      const int64_t at = int64_t(i) * kPiece;
      pieces[i] = hashPiece(p + at, size_t(std::min(kPiece, count - at)));
    });
    for (uint64_t piece : pieces) h = mix(h ^ piece);
  }
  mf->digest = mix(h ^ uint64_t(count));
  mf->digestSize += count;
}

}  // namespace

// The value is mixed before it meets h, so combining a then b differs from b then a.
uint64_t PR_DigestCombine(uint64_t h, uint64_t value) { return mix(h ^ mix(value + 0x9e3779b97f4a7c15ull)); }

MFILE* PR_MemFileOpen(int64_t initialBytes) {
  if (initialBytes < 0) return nullptr;
  auto* mf = new (std::nothrow) MFILE;
  if (!mf) return nullptr;
  try {
    // reserve can throw for a huge request; the half-built MFILE is freed so no object escapes.
    mf->bytes.reserve(size_t(initialBytes));
  } catch (const std::exception&) {
    delete mf;
    return nullptr;
  }
  return mf;
}

MFILE* PR_MemFileOpenDigest() {
  auto* mf = new (std::nothrow) MFILE;
  if (mf) mf->digestOnly = true;
  return mf;
}

bool PR_MemFileWrite(MFILE* mf, const void* data, int64_t count) {
  if (!mf || count < 0 || (count > 0 && !data)) return false;
  // A zero-length write succeeds even with null data and leaves the digest untouched.
  if (count == 0) return true;
  if (mf->digestOnly) {
    foldIntoDigest(mf, static_cast<const uint8_t*>(data), count);
    return true;
  }
  try {
    const auto* p = static_cast<const uint8_t*>(data);
    // A failed allocation is reported as false instead of escaping as an exception.
    mf->bytes.insert(mf->bytes.end(), p, p + count);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool PR_MemFileWriteString(MFILE* mf, const wchar_t* format, ...) {
  if (!mf || !format) return false;
  va_list args;
  va_start(args, format);
  std::wstring text = twk::formatWide(format, args);
  va_end(args);
  // Written without a terminator; PR_fgetts splits lines on the newline unit only.
  std::string utf16 = twk::toUtf16LE(text);
  return PR_MemFileWrite(mf, utf16.data(), int64_t(utf16.size()));
}

int64_t PR_MemFileSize(const MFILE* mf) {
  if (!mf) return 0;
  // A digest-only file reports the bytes folded in so far, so size-based rollback works in both
  // modes.
  return mf->digestOnly ? mf->digestSize : int64_t(mf->bytes.size());
}

void PR_MemFileTruncate(MFILE* mf, int64_t size) {
  // Only shrinks; a size at or past the end is ignored.
  if (!mf || size < 0 || size >= PR_MemFileSize(mf)) return;
  if (mf->digestOnly) mf->digestSize = size;
  else mf->bytes.resize(size_t(size));
}

bool twk::saveMemFile(const MFILE* mf, const wchar_t* path, int64_t start, const wchar_t* shownName,
                      CString* failure) {
  auto fail = [&](const CString& text) {
    if (failure) *failure = text;
    return false;
  };
  if (!mf || !path || !*path) return fail(L"No memory file or file name");
  if (mf->digestOnly) return fail(L"A digest holds no bytes to save");
  const CString shown = shownName ? shownName : path;
  if (start < 0 || start > int64_t(mf->bytes.size())) return fail(L"Invalid start offset for " + shown);
  const std::string target = twk::pathToNative(path);
  // The process id keeps temporary names of concurrent savers apart.
  const std::string temp = target + ".~save" + std::to_string(::getpid());
  FILE* fp = std::fopen(temp.c_str(), "wb");
  if (!fp) return fail(L"Unable to create file " + shown + L" : " + systemReason());
  const size_t count = mf->bytes.size() - size_t(start);
  bool ok = count == 0 || std::fwrite(mf->bytes.data() + start, 1, count, fp) == count;
  // Each step runs before its result is combined with ok, so a failed write still flushes, syncs
  // and closes the stream.
  ok = (std::fflush(fp) == 0) && ok;
  ok = (::fsync(::fileno(fp)) == 0) && ok;
  ok = (std::fclose(fp) == 0) && ok;
  if (!ok) {
    // errno is taken before std::remove, which may change it.
    CString reason = systemReason();
    std::remove(temp.c_str());
    return fail(L"Unable to write file " + shown + L" : " + reason);
  }
  // The target is replaced only after the full, synced temporary file exists, so a failure leaves
  // the old file intact.
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    CString reason = systemReason();
    std::remove(temp.c_str());
    return fail(L"Unable to replace file " + shown + L" : " + reason);
  }
  return true;
}

bool PR_MemFileSaveToFile(const MFILE* mf, const wchar_t* path, int64_t start, bool show) {
  CString failure;
  if (twk::saveMemFile(mf, path, start, path, &failure)) return true;
  report(show, L"PR_MemFileSaveToFile", failure);
  return false;
}

bool PR_MemFileCompareToFile(const MFILE* mf, const wchar_t* path, int64_t start, bool* equal, bool show) {
  const wchar_t* fn = L"PR_MemFileCompareToFile";
  if (equal) *equal = false;
  if (!mf || mf->digestOnly || !path || !equal || start < 0 || start > int64_t(mf->bytes.size())) {
    report(show, fn, L"Invalid arguments");
    return false;
  }
  FILE* fp = std::fopen(twk::pathToNative(path).c_str(), "rb");
  if (!fp) {
    report(show, fn, CString(L"Unable to open file ") + path + L" : " + systemReason());
    return false;
  }
  const uint8_t* expected = mf->bytes.data() + start;
  const size_t total = mf->bytes.size() - size_t(start);
  std::vector<uint8_t> block(1 << 20);
  size_t done = 0;
  bool same = true;
  for (;;) {
    size_t got = std::fread(block.data(), 1, block.size(), fp);
    if (got == 0) break;
    // Example: total 1 MiB and a 1.5 MiB file: the first block matches, then done + got exceeds
    // total and the files differ.
    if (done + got > total || std::memcmp(block.data(), expected + done, got) != 0) {
      same = false;
      break;
    }
    done += got;
  }
  // End of file and a read error both give got == 0, so ferror tells them apart.
  const bool readError = std::ferror(fp) != 0;
  std::fclose(fp);
  if (readError) {
    report(show, fn, CString(L"Unable to read file ") + path);
    return false;
  }
  *equal = same && done == total;
  return true;
}

void PR_MemFileClose(MFILE** mf) {
  if (!mf) return;
  // The caller's pointer is nulled, so a second close does nothing.
  delete *mf;
  *mf = nullptr;
}

bool PR_fgetts(FILE* fp, CString* line, int64_t maxChars) {
  if (!fp || !line) return false;
  std::u16string units;
  bool any = false;
  for (;;) {
    int lo = std::fgetc(fp);
    if (lo == EOF) break;
    int hi = std::fgetc(fp);
    if (hi == EOF) return false;  // half a character: the stream is damaged
    any = true;
    char16_t unit = char16_t(lo | (hi << 8));
    // The newline ends the line and is not stored; a carriage return before it is kept.
    if (unit == u'\n') break;
    if (int64_t(units.size()) >= maxChars) return false;
    units.push_back(unit);
  }
  // Only an immediate end of stream gives false; a bare newline gives true with an empty line.
  if (!any) return false;
  *line = CString(twk::fromUtf16LE(units.data(), units.size() * 2, false));
  return true;
}
