// The integrity of a model archive (the tensor library's zip container), checked before the tensor
// library reads it: that reader compares no check value, so a flipped bit in a weight went into the
// network without a word.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AnnLib.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

class Archive {
 public:
  explicit Archive(FILE* f, uint64_t size) : f_(f), size_(size) {}

  // The bytes at an offset, all of them inside the file; false otherwise.
  bool readAt(uint64_t offset, void* out, uint64_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    return fseeko(f_, off_t(offset), SEEK_SET) == 0 && std::fread(out, 1, size_t(n), f_) == size_t(n);
  }

  // The reason the archive is not sound, or empty.
  std::string check() const {
    // The end of the central directory: its 22 bytes and a comment of at most 65535 bytes.
    const uint64_t tail = std::min<uint64_t>(size_, 22 + 65535);
    std::vector<uint8_t> end(tail);
    if (tail < 22 || !readAt(size_ - tail, end.data(), tail)) return "it is no zip archive (it is too short)";
    int64_t at = -1;
    for (int64_t i = int64_t(tail) - 22; i >= 0; --i)
      if (le32(&end[size_t(i)]) == 0x06054b50u) {
        at = i;
        break;
      }
    if (at < 0) return "it is no zip archive (its central directory is missing)";
    const uint8_t* e = &end[size_t(at)];
    uint64_t entries = le16(e + 10), dirSize = le32(e + 12), dirOffset = le32(e + 16);
    if (entries == 0xFFFF || dirSize == 0xFFFFFFFFu || dirOffset == 0xFFFFFFFFu) {
      // Zip64: the locator before the record points at the zip64 end record.
      const uint64_t recordAt = size_ - tail + uint64_t(at);
      uint8_t locator[20], record[56];
      if (recordAt < 20 || !readAt(recordAt - 20, locator, 20) || le32(locator) != 0x07064b50u ||
          !readAt(le64(locator + 8), record, 56) || le32(record) != 0x06064b50u)
        return "its zip64 directory record is missing";
      entries = le64(record + 32);
      dirSize = le64(record + 40);
      dirOffset = le64(record + 48);
    }
    if (dirOffset > size_ || dirSize > size_ - dirOffset || entries > dirSize / 46)
      return "its central directory lies outside the file";
    std::vector<uint8_t> dir(static_cast<size_t>(dirSize), 0);
    if (!readAt(dirOffset, dir.data(), dirSize)) return "its central directory cannot be read";
    uint64_t p = 0;
    for (uint64_t k = 0; k < entries; ++k) {
      if (dirSize - p < 46 || le32(&dir[size_t(p)]) != 0x02014b50u) return "its central directory is damaged";
      const uint8_t* c = &dir[size_t(p)];
      const uint32_t method = le16(c + 10), crc = le32(c + 16);
      uint64_t packed = le32(c + 20), plain = le32(c + 24), local = le32(c + 42);
      const uint32_t nameLength = le16(c + 28), extraLength = le16(c + 30), commentLength = le16(c + 32);
      if (dirSize - p - 46 < uint64_t(nameLength) + extraLength + commentLength) return "its central directory is damaged";
      const std::string name(reinterpret_cast<const char*>(c + 46), nameLength);
      // Zip64 sizes and offset, in that order, for the fields that hold all ones.
      const uint8_t* x = c + 46 + nameLength;
      for (uint32_t q = 0; q + 4 <= extraLength;) {
        const uint32_t id = le16(x + q), length = le16(x + q + 2);
        if (q + 4 + length > extraLength) break;
        if (id == 0x0001) {
          const uint8_t* v = x + q + 4;
          uint32_t used = 0;
          for (uint64_t* field : {&plain, &packed, &local})
            if (*field == 0xFFFFFFFFu && used + 8 <= length) {
              *field = le64(v + used);
              used += 8;
            }
        }
        q += 4 + length;
      }
      const std::string why = checkRecord(name, method, crc, packed, plain, local);
      if (!why.empty()) return why;
      p += 46 + uint64_t(nameLength) + extraLength + commentLength;
    }
    return {};
  }

 private:
  // One record: its local header, then its data, whose CRC-32 must be the directory's.
  std::string checkRecord(const std::string& name, uint32_t method, uint32_t crc, uint64_t packed, uint64_t plain,
                          uint64_t local) const {
    const std::string record = "record '" + name + "'";
    uint8_t h[30];
    if (!readAt(local, h, 30) || le32(h) != 0x04034b50u) return "the local header of " + record + " is missing";
    const uint64_t data = local + 30 + le16(h + 26) + le16(h + 28);
    if (data > size_ || packed > size_ - data) return record + " runs past the end of the file";
    if (method != 0 && method != 8) return record + " is stored in an unknown way";
    uint32_t sum = crc32(0, nullptr, 0);
    uint64_t produced = 0;
    std::vector<uint8_t> in(1 << 20), out(method == 8 ? 1 << 20 : 0);
    z_stream z{};
    if (method == 8 && inflateInit2(&z, -MAX_WBITS) != Z_OK) return record + " cannot be inflated";
    std::unique_ptr<z_stream, int (*)(z_stream*)> stream(method == 8 ? &z : nullptr, inflateEnd);
    int rc = Z_OK;
    for (uint64_t done = 0; done < packed;) {
      const uint64_t n = std::min<uint64_t>(packed - done, in.size());
      if (!readAt(data + done, in.data(), n)) return record + " cannot be read";
      done += n;
      if (method == 0) {
        sum = crc32(sum, in.data(), uInt(n));
        produced += n;
        continue;
      }
      z.next_in = in.data();
      z.avail_in = uInt(n);
      while (z.avail_in > 0 && rc != Z_STREAM_END) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) return record + " is damaged (its compressed data cannot be inflated)";
        const uint64_t got = out.size() - z.avail_out;
        produced += got;
        if (produced > plain) return record + " is damaged (it holds more than its size)";
        sum = crc32(sum, out.data(), uInt(got));
      }
    }
    if (produced != plain) return record + " is damaged (its size differs from the directory's)";
    if (sum != crc) return record + " is damaged (its CRC-32 check fails)";
    return {};
  }

  FILE* f_;
  uint64_t size_;
};

}  // namespace

CString ANN_ModelArchiveFault(const wchar_t* path) {
  std::unique_ptr<FILE, FileCloser> f(ANN_OpenFile(path, "rb"));
  if (!f) return L"the model archive cannot be opened";
  if (fseeko(f.get(), 0, SEEK_END) != 0) return L"the model archive cannot be read";
  const off_t size = ftello(f.get());
  if (size < 0) return L"the model archive cannot be read";
  const std::string why = Archive(f.get(), uint64_t(size)).check();
  return why.empty() ? CString() : L"the model archive is damaged: " + CString::fromUtf8(why);
}
