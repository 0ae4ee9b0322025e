// Gzip and zlib decompression into memory and into files.
//
// Both functions read every member of a multi-member gzip file (as written by pigz, bgzip or by
// concatenating .gz files), as gzip -d does.

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "Gzip.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"

namespace {

constexpr int64_t kInitialOutputCap = 1000000;
constexpr uInt kMaxInflateInput = std::numeric_limits<uInt>::max();
constexpr unsigned kGzReadBuffer = 10000000;
constexpr int64_t kReadBlock = 1000000;

// Window bits 15 plus 32: the header, gzip or zlib, is detected automatically.
constexpr int kAutoHeaderWindowBits = 15 + 32;

// Hands inflate its next piece of input (at most 4 GB - 1 bytes at a time).
void feedInput(z_stream& stream, const uint8_t*& next, int64_t& left) {
  if (stream.avail_in > 0 || left <= 0) return;
  const uInt piece = left > int64_t(kMaxInflateInput) ? kMaxInflateInput : uInt(left);
  stream.next_in = const_cast<Bytef*>(next);
  stream.avail_in = piece;
  next += piece;
  left -= piece;
}

// True when the unread input starts another gzip member.
bool gzipMemberFollows(const z_stream& stream, const uint8_t* next, int64_t left) {
  uint8_t magic[2];
  int64_t have = 0;
  for (uInt k = 0; k < stream.avail_in && have < 2; ++k) magic[have++] = stream.next_in[k];
  for (int64_t k = 0; k < left && have < 2; ++k) magic[have++] = next[k];
  return have == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace

uint8_t* PR_gunzip_to_buf_capped(const uint8_t* data, int64_t length, int64_t maxLength, int64_t* outLength,
                                 bool* beyondMax) {
  if (outLength) *outLength = 0;
  if (beyondMax) *beyondMax = false;
  if (!data || length <= 0 || maxLength < 0) return nullptr;
  // One byte more than the caller accepts tells a stream that goes beyond from one that ends there.
  const int64_t limit = maxLength < std::numeric_limits<int64_t>::max() ? maxLength + 1 : maxLength;

  int64_t capacity = std::min(length < kInitialOutputCap / 4 ? 4 * length : kInitialOutputCap, limit);
  auto* out = static_cast<uint8_t*>(pf_malloc(capacity));
  if (!out) return nullptr;

  z_stream stream{};
  if (inflateInit2(&stream, kAutoHeaderWindowBits) != Z_OK) {
    pf_free(&out);
    return nullptr;
  }

  const uint8_t* next = data;
  int64_t left = length;
  int64_t produced = 0;
  bool failed = false, beyond = false;
  for (;;) {
    if (produced == capacity) {
      if (capacity == limit) {
        beyond = true;
        break;
      }
      // The buffer grows by half its size: every growth copies what was produced, so a fixed step
      // would make the time quadratic in the output; half the size keeps the copies below twice it.
      const int64_t growth = std::max<int64_t>(capacity / 2, 1);
      const int64_t grown = capacity > limit - growth ? limit : capacity + growth;
      if (!pf_realloc(&out, grown)) {
        failed = true;
        break;
      }
      capacity = grown;
    }
    feedInput(stream, next, left);
    const int64_t room = capacity - produced;
    stream.next_out = out + produced;
    stream.avail_out = room > int64_t(kMaxInflateInput) ? kMaxInflateInput : uInt(room);
    const uInt before = stream.avail_out;
    const int result = inflate(&stream, Z_NO_FLUSH);
    produced += before - stream.avail_out;
    if (result == Z_STREAM_END) {
      // Another member follows: start over on it with the same output.
      if (gzipMemberFollows(stream, next, left) && inflateReset(&stream) == Z_OK) continue;
      break;
    }
    if (result != Z_OK) {
      twk::showNamedError(L"PR_gunzip_to_buf", L"No progress possible: likely truncated input");
      failed = true;
      break;
    }
  }
  inflateEnd(&stream);
  if (!failed && produced > maxLength) beyond = true;  // the stream ended on the byte past the limit

  if (failed || beyond) {
    pf_free(&out);
    if (beyondMax) *beyondMax = beyond;
    return nullptr;
  }
  pf_realloc(&out, produced > 0 ? produced : 1);  // a failed cut keeps the larger buffer
  if (outLength) *outLength = produced;
  return out;
}

uint8_t* PR_gunzip_to_buf(const uint8_t* data, int64_t length, int64_t* outLength) {
  return PR_gunzip_to_buf_capped(data, length, std::numeric_limits<int64_t>::max(), outLength, nullptr);
}

bool PR_gunzip_to_file(const wchar_t* gzPath, const wchar_t* outPath, bool show) {
  return PR_gunzip_to_file_capped(gzPath, outPath, std::numeric_limits<int64_t>::max(), show, nullptr);
}

bool PR_gunzip_to_file_capped(const wchar_t* gzPath, const wchar_t* outPath, int64_t maxLength, bool show,
                              bool* beyondMax) {
  if (beyondMax) *beyondMax = false;
  twk::ProgressGuard progress(L"gunzip to file", show);

  CString error;
  bool cancelled = false, beyond = false;
  int64_t written = 0;
  gzFile source = gzopen(twk::pathToNative(gzPath).c_str(), "rb");
  FILE* target = nullptr;
  void* block = nullptr;
  const std::string targetPath = twk::pathToNative(outPath);

  if (!source) {
    error = L"source gzopen failed";
  } else if (!(target = std::fopen(targetPath.c_str(), "wb"))) {
    error = L"target fopen failed";
  } else if (gzbuffer(source, kGzReadBuffer) != 0) {
    error = L"gzbuffer error";
  } else if (!(block = pf_malloc(kReadBlock))) {
    error = L"out of memory";
  } else {
    // The bar follows the compressed bytes read so far; Esc stops between blocks, and the partial
    // target goes below like that of a failure (without a message: the user asked for the stop).
    std::error_code sizeError;
    const auto compressed = std::filesystem::file_size(twk::pathToNative(gzPath), sizeError);
    const int64_t total = sizeError ? 0 : int64_t(compressed);
    for (;;) {
      // In thousandths, so that every block reports (steps of bytes would report only on
      // multiples of the protocol's stride).
      if (total > 0 && !progress.Step(int64_t(gzoffset(source)) * 1000 / total, 1000)) {
        cancelled = true;
        break;
      }
      const int got = gzread(source, block, unsigned(kReadBlock));
      if (got == 0) break;
      if (got < 0) {
        int code = Z_OK;
        const char* text = gzerror(source, &code);
        if (code == Z_MEM_ERROR)
          error = L"out of memory";
        else
          error = text ? CString::fromUtf8(text) : CString(L"gzread error");
        break;
      }
      // Nothing past the caller's limit reaches the disk.
      if (got > maxLength - written) {
        beyond = true;
        break;
      }
      if (std::fwrite(block, 1, size_t(got), target) != size_t(got)) {
        error = L"target write error";
        break;
      }
      written += got;
    }
  }
  pf_free(&block);

  if (target) {
    if (std::fclose(target) != 0 && error.IsEmpty())
      error = FmtStr(L"target close error: %s", CString::fromUtf8(std::strerror(errno)).GetString());
  }
  if (source) {
    // A member cut short or a wrong check value surfaces here when no read reported it.
    if (gzclose(source) != Z_OK && error.IsEmpty() && !cancelled && !beyond)
      error = L"gzclose reported CRC/length error";
  }
  progress.End();

  if (!error.IsEmpty() || cancelled || beyond) {
    if (target) std::remove(targetPath.c_str());
    if (!error.IsEmpty()) twk::messageBox(error, MB_OK | MB_ICONINFORMATION);
    else if (beyond && beyondMax) *beyondMax = true;
    return false;
  }
  return true;
}

namespace twk {

struct GzipReader::State {
  z_stream stream{};
  const uint8_t* next = nullptr;
  int64_t left = 0;
  bool started = false, ended = false, failed = false;
};

GzipReader::GzipReader(const uint8_t* data, int64_t length) : state_(new State) {
  state_->next = data;
  state_->left = data && length > 0 ? length : 0;
  state_->started = state_->left > 0 && inflateInit2(&state_->stream, kAutoHeaderWindowBits) == Z_OK;
  state_->failed = !state_->started;
}

GzipReader::~GzipReader() {
  if (state_->started) inflateEnd(&state_->stream);
  delete state_;
}

int64_t GzipReader::Read(uint8_t* out, int64_t n) {
  State& s = *state_;
  if (s.failed) return -1;
  int64_t produced = 0;
  while (produced < n && !s.ended) {
    feedInput(s.stream, s.next, s.left);
    const int64_t room = n - produced;
    s.stream.next_out = out + produced;
    s.stream.avail_out = room > int64_t(kMaxInflateInput) ? kMaxInflateInput : uInt(room);
    const uInt before = s.stream.avail_out;
    const int result = inflate(&s.stream, Z_NO_FLUSH);
    produced += before - s.stream.avail_out;
    if (result == Z_STREAM_END) {
      // Another member follows: it goes on where this one ended.
      if (!gzipMemberFollows(s.stream, s.next, s.left) || inflateReset(&s.stream) != Z_OK) s.ended = true;
      continue;
    }
    if (result != Z_OK) {
      twk::showNamedError(L"PR_gunzip_to_buf", L"No progress possible: likely truncated input");
      s.failed = true;
      return -1;
    }
  }
  return produced;
}

}  // namespace twk
