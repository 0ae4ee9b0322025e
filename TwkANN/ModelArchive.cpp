// The integrity of a model archive (the tensor library's zip container), checked before the tensor
// library reads it: that reader compares no check value, so a flipped bit in a weight went into the
// network without a word.

#include <unistd.h>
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

// Deflate gives at most 1032 bytes for each of its bytes (a match of 258 bytes in two bits): a
// record that declares more over its compressed bytes is damaged.
constexpr uint64_t kDeflateRatio = 1032;
// The records are read and inflated through buffers of this size, made once for the archive.
constexpr size_t kBufferBytes = size_t(1) << 16;

struct Record {
  std::string name;
  uint32_t method = 0, crc = 0;
  uint64_t packed = 0, plain = 0, local = 0;
  uint64_t data = 0;  // where its data begin, after its local header
};

// The bytes of the file from begin to end that a record (its local header and data) or the central
// directory (record SIZE_MAX) takes.
struct Extent {
  uint64_t begin = 0, end = 0;
  size_t record = SIZE_MAX;
};

// Why an archive is not sound: damage, or records that need more memory than there is.
struct Fault {
  std::string damage;
  CString memory;
};

class Archive {
 public:
  explicit Archive(FILE* f, uint64_t size) : fd_(fileno(f)), size_(size) {}

  // The bytes at an offset, all of them inside the file; false otherwise.
  bool readAt(uint64_t offset, void* out, uint64_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    for (uint64_t done = 0; done < n;) {
      const ssize_t got = pread(fd_, static_cast<uint8_t*>(out) + done, size_t(n - done), off_t(offset + done));
      if (got <= 0) return false;
      done += uint64_t(got);
    }
    return true;
  }

  // Every record's declared size is checked against the file and the memory before any record is
  // inflated, and the records against each other: each lies in a part of the file of its own, so
  // that their compressed bytes together are at most the file's and what they declare together at
  // most deflate's ratio of it (records over one deflated record each pass the ratio alone, and
  // would inflate it once each). Then each record's data are inflated in fixed buffers and their
  // CRC-32 compared.
  Fault check() {
    std::vector<Record> records;
    Extent directoryExtent;
    if (std::string why = directory(records, &directoryExtent); !why.empty()) return {why, {}};
    uint64_t total = 0;
    std::vector<Extent> extents;
    extents.reserve(records.size() + 1);
    extents.push_back(directoryExtent);
    for (size_t k = 0; k < records.size(); ++k) {
      Record& r = records[k];
      const std::string record = "record '" + r.name + "'";
      if (r.method != 0 && r.method != 8) return {record + " is stored in an unknown way", {}};
      if (r.packed > size_) return {record + " runs past the end of the file", {}};
      if (r.method == 0 && r.plain != r.packed) return {record + " is damaged (its size differs from the directory's)", {}};
      if (r.method == 8 && r.plain / kDeflateRatio > r.packed)
        return {record + " is damaged (it declares " + std::to_string(r.plain) + " bytes, more than deflate gives from its " +
                    std::to_string(r.packed) + ")",
                {}};
      uint8_t h[30];
      if (!readAt(r.local, h, 30) || le32(h) != 0x04034b50u) return {"the local header of " + record + " is missing", {}};
      r.data = r.local + 30 + le16(h + 26) + le16(h + 28);
      if (r.data > size_ || r.packed > size_ - r.data) return {record + " runs past the end of the file", {}};
      extents.push_back({r.local, r.data + r.packed, k});
      total = std::min(total + r.plain, uint64_t(1) << 62);
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.record < b.record;
    });
    for (size_t k = 1; k < extents.size(); ++k) {
      if (extents[k].begin >= extents[k - 1].end) continue;
      auto named = [&](const Extent& e) {
        return e.record < records.size() ? "record '" + records[e.record].name + "'" : std::string("the central directory");
      };
      // The one listed later overlaps the one listed first.
      const Extent &a = extents[k - 1], &b = extents[k];
      const bool aFirst = a.record < b.record;
      return {named(aFirst ? b : a) + " overlaps " + named(aFirst ? a : b), {}};
    }
    // The tensor library holds a record as read and the network its copy: twice the records must fit.
    const uint64_t allowed = PR_GetMemoryAllowed();
    if (total > allowed / 2)
      return {{},
              FmtStr(L"the model archive's records hold %I64d bytes: they need twice that, more than the %I64d bytes "
                     L"of memory available",
                     int64_t(total), int64_t(allowed))};
    in_.resize(kBufferBytes);
    out_.resize(kBufferBytes);
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return {"it cannot be inflated", {}};
    std::unique_ptr<z_stream, int (*)(z_stream*)> stream(&z_, inflateEnd);
    for (const Record& r : records)
      if (std::string why = checkRecord(r); !why.empty()) return {why, {}};
    return {};
  }

 private:
  // The records the central directory lists, zip64 sizes and offsets taken where they are given;
  // *where the bytes the directory takes.
  std::string directory(std::vector<Record>& records, Extent* where) const {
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
    *where = {dirOffset, dirOffset + dirSize, SIZE_MAX};
    std::vector<uint8_t> dir(static_cast<size_t>(dirSize));
    if (!readAt(dirOffset, dir.data(), dirSize)) return "its central directory cannot be read";
    records.reserve(size_t(entries));
    uint64_t p = 0;
    for (uint64_t k = 0; k < entries; ++k) {
      if (dirSize - p < 46 || le32(&dir[size_t(p)]) != 0x02014b50u) return "its central directory is damaged";
      const uint8_t* c = &dir[size_t(p)];
      Record r;
      r.method = le16(c + 10);
      r.crc = le32(c + 16);
      r.packed = le32(c + 20);
      r.plain = le32(c + 24);
      r.local = le32(c + 42);
      const uint32_t nameLength = le16(c + 28), extraLength = le16(c + 30), commentLength = le16(c + 32);
      if (dirSize - p - 46 < uint64_t(nameLength) + extraLength + commentLength) return "its central directory is damaged";
      r.name.assign(reinterpret_cast<const char*>(c + 46), nameLength);
      // Zip64 sizes and offset, in that order, for the fields that hold all ones.
      const uint8_t* x = c + 46 + nameLength;
      for (uint32_t q = 0; q + 4 <= extraLength;) {
        const uint32_t id = le16(x + q), length = le16(x + q + 2);
        if (q + 4 + length > extraLength) break;
        if (id == 0x0001) {
          const uint8_t* v = x + q + 4;
          uint32_t used = 0;
          for (uint64_t* field : {&r.plain, &r.packed, &r.local})
            if (*field == 0xFFFFFFFFu && used + 8 <= length) {
              *field = le64(v + used);
              used += 8;
            }
        }
        q += 4 + length;
      }
      records.push_back(std::move(r));
      p += 46 + uint64_t(nameLength) + extraLength + commentLength;
    }
    return {};
  }

  // One record's data (its local header found before), whose CRC-32 must be the directory's.
  std::string checkRecord(const Record& r) {
    const std::string record = "record '" + r.name + "'";
    const uint64_t data = r.data;
    uint32_t sum = crc32(0, nullptr, 0);
    uint64_t produced = 0;
    if (r.method == 8 && inflateReset(&z_) != Z_OK) return record + " cannot be inflated";
    int rc = Z_OK;
    for (uint64_t done = 0; done < r.packed;) {
      const uint64_t n = std::min<uint64_t>(r.packed - done, in_.size());
      if (!readAt(data + done, in_.data(), n)) return record + " cannot be read";
      done += n;
      if (r.method == 0) {
        sum = crc32(sum, in_.data(), uInt(n));
        produced += n;
        continue;
      }
      z_.next_in = in_.data();
      z_.avail_in = uInt(n);
      while (z_.avail_in > 0 && rc != Z_STREAM_END) {
        z_.next_out = out_.data();
        z_.avail_out = uInt(out_.size());
        rc = inflate(&z_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) return record + " is damaged (its compressed data cannot be inflated)";
        const uint64_t got = out_.size() - z_.avail_out;
        produced += got;
        if (produced > r.plain) return record + " is damaged (it holds more than its size)";
        sum = crc32(sum, out_.data(), uInt(got));
      }
    }
    if (r.method == 8 && rc != Z_STREAM_END && r.packed > 0) return record + " is damaged (its compressed data end early)";
    if (produced != r.plain) return record + " is damaged (its size differs from the directory's)";
    if (sum != r.crc) return record + " is damaged (its CRC-32 check fails)";
    return {};
  }

  int fd_;
  uint64_t size_;
  std::vector<uint8_t> in_, out_;
  z_stream z_{};
};

}  // namespace

CString ANN_ModelArchiveFault(const wchar_t* path) {
  std::unique_ptr<FILE, FileCloser> f(ANN_OpenFile(path, "rb"));
  if (!f) return L"the model archive cannot be opened";
  if (fseeko(f.get(), 0, SEEK_END) != 0) return L"the model archive cannot be read";
  const off_t size = ftello(f.get());
  if (size < 0) return L"the model archive cannot be read";
  const Fault fault = Archive(f.get(), uint64_t(size)).check();
  if (!fault.memory.IsEmpty()) return fault.memory;
  return fault.damage.empty() ? CString() : L"the model archive is damaged: " + CString::fromUtf8(fault.damage);
}
