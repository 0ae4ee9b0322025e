// The depth to which a DICOM file's sequences nest, found by a walk of its bytes before the toolkit
// reads them (DicomNesting.h).

#include "DicomNesting.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TwkMem.h"

namespace twk::dicom {

namespace {

constexpr uint64_t kUndefined = UINT64_MAX;
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;

// What a walk found: nothing the toolkit cannot bear, sequences nested too deep, a sequence in the
// meta information, a directory record type the toolkit cannot shorten, or pixel data split into
// more fragments than their bytes need.
enum Outcome { kSound, kTooDeep, kMetaSequence, kLongRecordType, kTooManyFragments, kInflatesTooFar, kDisordered };

// The toolkit files each element it reads in tag order, looking for its place from the last element
// of its data set back: an element out of order costs a step for each element it passes, and a data
// set of a million elements in reverse order takes the square of that (20,000 took 8 s). The walk
// counts, for each element out of order, the elements already in its data set, and refuses a file
// whose sum passes this: a few elements out of order among thousands, as some writers leave them, are
// far below it.
constexpr uint64_t kMostDisorderSteps = uint64_t(50) << 20;

// The tags of the elements of one data set (the top level or an item) met so far.
struct ElementOrder {
  uint32_t largest = 0;
  uint64_t count = 0;
};

// The toolkit shortens a directory record's type to the 16 characters of a code string as it reads
// the record; a value longer than twice that sends its shortening out of the string's range, and it
// throws from inside the read, leaving what it had read of the file allocated.
constexpr uint32_t kLongestRecordType = 32;
constexpr uint32_t kDirectoryRecordSequence = 0x00041220u;

// The toolkit makes an object of about 200 bytes for every fragment of encapsulated pixel data, and
// its decoders find a frame's fragments by walking the list from its start. Encoders give each
// frame a fragment or split its stream into pieces of kilobytes; beyond a few thousand, fragments
// of fewer bytes than this on average are no encoder's (a million empty ones in 8 MB took the
// reader 200 MB, a hundred thousand one-pixel frames of run-length data 1.5 GB of records).
constexpr uint64_t kFewFragments = 4096;
constexpr uint64_t kLeastFragmentBytes = 256;

// A stream of bytes with look-ahead (up to a few kilobytes) and skips. position() counts the bytes
// of the stream (for a deflated data set: the inflated bytes).
class Source {
 public:
  virtual ~Source() = default;
  // Makes n bytes at the position readable through at(); false when the stream ends before them.
  virtual bool ensure(size_t n) = 0;
  virtual const uint8_t* at() const = 0;
  // Moves on by n bytes; false when the stream ends first.
  virtual bool skip(uint64_t n) = 0;
  virtual uint64_t position() const = 0;
  // Hands on up to n of the bytes not yet consumed (0 at the end), for a source that reads on from
  // this one.
  virtual size_t take(uint8_t* out, size_t n) = 0;
};

// Bytes in memory, read where they are.
class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* bytes, uint64_t n) : bytes_(bytes), n_(n) {}
  bool ensure(size_t n) override { return n <= n_ - at_; }
  const uint8_t* at() const override { return bytes_ + at_; }
  bool skip(uint64_t n) override {
    const uint64_t k = std::min(n, n_ - at_);
    at_ += k;
    return k == n;
  }
  uint64_t position() const override { return at_; }
  size_t take(uint8_t* out, size_t n) override {
    const size_t k = size_t(std::min<uint64_t>(n, n_ - at_));
    std::memcpy(out, bytes_ + at_, k);
    at_ += k;
    return k;
  }

 private:
  const uint8_t* bytes_;
  uint64_t n_, at_ = 0;
};

// A stream read in blocks into a buffer of its own.
class BufferedSource : public Source {
 public:
  bool ensure(size_t n) override {
    if (n > kBufferBytes) return false;
    while (end_ - begin_ < n) {
      if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const size_t got = fill(buffer_.get() + end_, kBufferBytes - end_);
      if (got == 0) return false;
      end_ += got;
    }
    return true;
  }
  const uint8_t* at() const override { return buffer_.get() + begin_; }
  bool skip(uint64_t n) override {
    const uint64_t held = end_ - begin_;
    if (n <= held) {
      begin_ += size_t(n);
      position_ += n;
      return true;
    }
    position_ += held;
    n -= held;
    begin_ = end_ = 0;
    const uint64_t skipped = skipUnbuffered(n);
    position_ += skipped;
    return skipped == n;
  }
  uint64_t position() const override { return position_; }
  size_t take(uint8_t* out, size_t n) override {
    if (begin_ == end_ && !ensure(1)) return 0;
    const size_t k = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, k);
    begin_ += k;
    position_ += k;
    return k;
  }

 protected:
  // Reads up to n bytes after the buffered ones; 0 at the end.
  virtual size_t fill(uint8_t* out, size_t n) = 0;
  // Skips n bytes after the buffered ones; how many there were.
  virtual uint64_t skipUnbuffered(uint64_t n) {
    uint8_t sink[4096];
    uint64_t done = 0;
    while (done < n) {
      const size_t got = fill(sink, size_t(std::min<uint64_t>(n - done, sizeof sink)));
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;
  std::unique_ptr<uint8_t[]> buffer_{new uint8_t[kBufferBytes]};
  size_t begin_ = 0, end_ = 0;
  uint64_t position_ = 0;
};

class FileSource : public BufferedSource {
 public:
  explicit FileSource(const std::string& path) : fp_(std::fopen(path.c_str(), "rb")) {
    if (fp_ && (std::fseek(fp_, 0, SEEK_END) != 0 || (size_ = ftello(fp_)) < 0 || std::fseek(fp_, 0, SEEK_SET) != 0))
      size_ = -1;
  }
  ~FileSource() override {
    if (fp_) std::fclose(fp_);
  }
  bool open() const { return fp_ && size_ >= 0; }
  uint64_t size() const { return uint64_t(std::max<int64_t>(size_, 0)); }

 protected:
  size_t fill(uint8_t* out, size_t n) override { return std::fread(out, 1, n, fp_); }
  uint64_t skipUnbuffered(uint64_t n) override {
    const int64_t at = ftello(fp_);
    if (at < 0) return 0;
    const uint64_t k = std::min<uint64_t>(n, uint64_t(size_ - std::min<int64_t>(at, size_)));
    if (fseeko(fp_, off_t(at + int64_t(k)), SEEK_SET) != 0) return 0;
    return k;
  }

 private:
  std::FILE* fp_;
  int64_t size_ = 0;
};

// The inflated bytes of a deflated data set (raw deflate) that follows in another source, up to
// `most` bytes: a stream that inflates further ends there, and exceeded() tells it.
class InflatingSource : public BufferedSource {
 public:
  InflatingSource(Source& compressed, uint64_t most) : compressed_(compressed), most_(most) {
    ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~InflatingSource() override {
    if (ok_) inflateEnd(&z_);
  }
  bool exceeded() const { return exceeded_; }

 protected:
  size_t fill(uint8_t* out, size_t n) override {
    if (!ok_ || done_) return 0;
    if (z_.total_out >= most_) {
      // One byte more tells a stream that ends at the bound from one that goes on.
      uint8_t probe;
      z_.next_out = &probe;
      z_.avail_out = 1;
      while (z_.avail_out == 1 && !done_) {
        if (z_.avail_in == 0) {
          const size_t got = compressed_.take(in_, sizeof in_);
          if (got == 0) break;
          z_.next_in = in_;
          z_.avail_in = unsigned(got);
        }
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
      }
      exceeded_ = z_.avail_out == 0;
      done_ = true;
      return 0;
    }
    n = size_t(std::min<uint64_t>(n, most_ - z_.total_out));
    const unsigned want = unsigned(std::min<size_t>(n, 1 << 20));
    z_.next_out = out;
    z_.avail_out = want;
    while (z_.avail_out == want && !done_) {
      if (z_.avail_in == 0) {
        const size_t got = compressed_.take(in_, sizeof in_);
        if (got == 0) {
          done_ = true;
          break;
        }
        z_.next_in = in_;
        z_.avail_in = unsigned(got);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // The end of the stream, or damage: the toolkit stops there too.
      if (rc != Z_OK && rc != Z_BUF_ERROR) done_ = true;
    }
    return want - z_.avail_out;
  }

 private:
  Source& compressed_;
  uint64_t most_;
  z_stream z_{};
  uint8_t in_[64 * 1024];
  bool ok_ = false, done_ = false, exceeded_ = false;
};

bool isUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

bool vrIs(const uint8_t* vr, const char* name) { return vr[0] == uint8_t(name[0]) && vr[1] == uint8_t(name[1]); }

// The VRs with a 2-byte length in the explicit forms, and, as the toolkit reads them, any VR that is
// not two capital letters; every other VR (unknown ones of two capitals too) has 2 reserved bytes and
// a 4-byte length.
bool shortLengthVr(const uint8_t* vr) {
  static const char* const kShort[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                                       "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
  return std::any_of(std::begin(kShort), std::end(kShort), [vr](const char* v) { return vrIs(vr, v); });
}

// What the walk is inside of: a sequence (its items hold data sets), an item, or the fragments of
// encapsulated pixel data (items of raw bytes). end is the position after it, or kUndefined for a
// delimited one.
struct Container {
  enum Kind { kSequence, kItem, kFragments } kind;
  uint64_t end;
  bool explicitVr;
  uint32_t tag = 0;  // of a sequence
  bool offsetTableSeen = false;  // fragments: their first item read
  // A sequence the toolkit reads as one whatever its dictionary says (its VR SQ, or its length
  // undefined), and the items of such a sequence; not a value walked only because it starts with
  // an item.
  bool certain = true;
  ElementOrder order{};  // an item: its elements
};

// The walk of a stream of elements. Its reading is wider than the toolkit's: whatever the toolkit
// could take for a sequence or an item is walked into (a value that starts with an item tag, an item
// where an element belongs), so that the depth found is never less than the toolkit's. Every
// container counts, the items too: a sequence nested n levels deep lies within 2n containers.
class Walk {
 public:
  // headerOnly: the walk ends at the first top-level element of the pixel data group or after it,
  // where the toolkit's read of a header ends.
  Walk(bool bigEndian, int deepest, bool headerOnly = false)
      : big_(bigEndian), mostContainers_(2 * deepest), headerOnly_(headerOnly) {}
  // The fragments of encapsulated pixel data walked, and their bytes.
  uint64_t fragments() const { return fragments_; }
  uint64_t fragmentBytes() const { return fragmentBytes_; }
  // The first top-level pixel data element met.
  const PixelElement& pixels() const { return pixels_; }
  // The elements met out of tag order.
  uint64_t disordered() const { return disordered_; }

  // Walks the elements from the source's position on, in the encoding given, until the stream ends,
  // or, for the meta group (metaGroup), until it ends as the toolkit reads it (its tag left unread):
  // where its group length (0002,0000), the first element, says, whatever groups the elements there
  // belong to, else at the first top-level element of another group. The meta group's transfer
  // syntax goes to *syntax. A sequence or item in the meta group ends the walk (kMetaSequence).
  Outcome run(Source& s, bool explicitVr, bool metaGroup = false, std::string* syntax = nullptr,
              std::string* storageClass = nullptr) {
    uint64_t metaEnd = kUndefined;
    if (metaGroup && s.ensure(12) && u16(s.at()) == 0x0002 && u16(s.at() + 2) == 0x0000 && vrIs(s.at() + 4, "UL") &&
        u16(s.at() + 6) == 4)
      metaEnd = s.position() + 12 + u32(s.at() + 8);
    for (;;) {
      closeEnded(s.position());
      if (metaGroup && stack_.empty() && metaEnd != kUndefined && s.position() >= metaEnd) return kSound;
      if (!s.ensure(8)) return fragments_ > kFewFragments + fragmentBytes_ / kLeastFragmentBytes ? kTooManyFragments : kSound;
      const uint8_t* p = s.at();
      const uint16_t group = u16(p), element = u16(p + 2);
      if (metaGroup && stack_.empty() && metaEnd == kUndefined && group != 0x0002) return kSound;
      if (group == 0xFFFE) {
        const uint32_t length = u32(p + 4);
        if (!s.skip(8)) return kSound;
        if (element == 0xE000) {
          Container* top = stack_.empty() ? nullptr : &stack_.back();
          if (top && top->kind == Container::kFragments && length != kUndefinedLength) {
            // The first item is the offset table.
            if (top->offsetTableSeen) {
              ++fragments_;
              fragmentBytes_ += length;
            }
            top->offsetTableSeen = true;
            if (!skipValue(s, length)) return kSound;
          } else if (metaGroup) {
            return kMetaSequence;
          } else if (!push({Container::kItem, endOf(s, length), top ? top->explicitVr : explicitVr, 0, false,
                            top && top->kind == Container::kSequence && top->certain})) {
            return kTooDeep;
          }
        } else if (element == 0xE00D) {
          closeDelimited(Container::kItem);
        } else if (element == 0xE0DD) {
          closeDelimited(Container::kSequence);
        } else if (length != kUndefinedLength && !skipValue(s, length)) {
          return kSound;
        }
        continue;
      }
      const bool topLevel = !metaGroup && stack_.empty();
      const bool pixelElement = topLevel && group == 0x7FE0 && (element == 0x0010 || element == 0x0008 || element == 0x0009);
      if (headerOnly_ && topLevel && group >= 0x7FE0 && !pixelElement) return kSound;
      // The order of a data set's elements, where the toolkit reads them as elements.
      if (!metaGroup && (stack_.empty() || (stack_.back().kind == Container::kItem && stack_.back().certain)) &&
          !inOrder(stack_.empty() ? topOrder_ : stack_.back().order, uint32_t(group) << 16 | element))
        return kDisordered;
      const bool explicitHere = stack_.empty() ? explicitVr : stack_.back().explicitVr;
      uint32_t length = 0;
      bool sequence = false, fragments = false, contentExplicit = explicitHere, walkIfItems = false, text = false;
      if (explicitHere) {
        const uint8_t* vr = p + 4;
        const bool nonStandard = !isUpper(vr[0]) || !isUpper(vr[1]);
        if (shortLengthVr(vr) || nonStandard) {
          length = u16(p + 6);
          text = true;
          walkIfItems = nonStandard;  // the dictionary may make it a sequence
          if (!s.skip(8)) return kSound;
        } else {
          if (!s.ensure(12)) return kSound;
          length = u32(s.at() + 8);
          // UN, and any long VR the toolkit does not know, is read as UN.
          static const char* const kKnownLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UR", "UT", "UV"};
          const bool isSq = vrIs(vr, "SQ");
          const bool isUn = std::none_of(std::begin(kKnownLong), std::end(kKnownLong), [vr](const char* v) { return vrIs(vr, v); });
          if (!s.skip(12)) return kSound;
          if (length == kUndefinedLength) {
            // A sequence; an unknown VR, read as a sequence in implicit VR; else pixel fragments.
            fragments = !isSq && !isUn;
            sequence = !fragments;
            contentExplicit = isSq;
          } else if (isSq) {
            sequence = true;
          } else if (isUn) {
            walkIfItems = true;  // a sequence stored as UN is read as one, in implicit VR
            contentExplicit = false;
          }
        }
      } else {
        length = u32(p + 4);
        if (!s.skip(8)) return kSound;
        if (length == kUndefinedLength) {
          fragments = group == 0x7FE0 && element == 0x0010;
          sequence = !fragments;
        } else {
          walkIfItems = true;  // the dictionary may make it a sequence
          text = true;
        }
      }
      if (pixelElement && !pixels_.found) {
        pixels_ = {true, uint32_t(group) << 16 | element, length};
        if (headerOnly_) return kSound;
      }
      if (metaGroup && stack_.empty() && group == 0x0002 && text && length <= 1024) {
        std::string* value = element == 0x0010 ? syntax : element == 0x0002 ? storageClass : nullptr;
        if (value && !s.ensure(length)) return kSound;
        if (value) value->assign(reinterpret_cast<const char*>(s.at()), length);
      }
      if (walkIfItems && length >= 8) {
        // A value that starts with an item is walked as a sequence, whatever the dictionary says.
        if (!s.ensure(4)) return kSound;
        sequence = u16(s.at()) == 0xFFFE && u16(s.at() + 2) == 0xE000;
      }
      if (sequence || fragments) {
        if (metaGroup) return kMetaSequence;
        if (!push({sequence ? Container::kSequence : Container::kFragments, endOf(s, length), contentExplicit,
                   uint32_t(group) << 16 | element, false, !walkIfItems}))
          return kTooDeep;
        continue;
      }
      if (group == 0x0004 && element == 0x1430 && length > kLongestRecordType && inDirectoryRecord())
        return kLongRecordType;
      if (!skipValue(s, length)) return kSound;
    }
  }

 private:
  uint16_t u16(const uint8_t* p) const { return big_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8); }
  uint32_t u32(const uint8_t* p) const {
    return big_ ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // Counts an element of a data set; false when the elements out of order have cost the toolkit's
  // sorting more than it may take.
  bool inOrder(ElementOrder& order, uint32_t tag) {
    if (order.count > 0 && tag < order.largest) {
      disorderSteps_ += order.count;
      ++disordered_;
      if (disorderSteps_ > kMostDisorderSteps) return false;
    } else {
      order.largest = tag;
    }
    ++order.count;
    return true;
  }
  static uint64_t endOf(const Source& s, uint32_t length) {
    return length == kUndefinedLength ? kUndefined : s.position() + length;
  }
  // Directly within an item of a directory record sequence, which the toolkit reads as a record.
  bool inDirectoryRecord() const {
    const size_t n = stack_.size();
    return n >= 2 && stack_[n - 1].kind == Container::kItem && stack_[n - 2].kind == Container::kSequence &&
           stack_[n - 2].tag == kDirectoryRecordSequence;
  }
  bool push(const Container& c) {
    stack_.push_back(c);
    return int(stack_.size()) <= mostContainers_;
  }
  // A value runs to its length or, cut short, to the end of its container: what is left of a
  // container that the value overruns is not walked (the toolkit refuses it).
  bool skipValue(Source& s, uint32_t length) {
    uint64_t n = length;
    for (const Container& c : stack_)
      if (c.end != kUndefined && s.position() + n > c.end) n = c.end > s.position() ? c.end - s.position() : 0;
    return s.skip(n);
  }
  // Containers of defined length end where their length says; an outer one that an inner one
  // overran ends there too, with everything inside it.
  void closeEnded(uint64_t position) {
    for (size_t i = 0; i < stack_.size(); ++i)
      if (stack_[i].end != kUndefined && position >= stack_[i].end) {
        stack_.resize(i);
        return;
      }
  }
  // A delimiter closes the innermost delimited container of its kind (fragments count as a
  // sequence) and everything inside it; one that closes nothing is passed over.
  void closeDelimited(Container::Kind kind) {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Container& c = stack_[i];
      const bool matches = kind == Container::kItem ? c.kind == Container::kItem : c.kind != Container::kItem;
      if (matches && c.end == kUndefined) {
        stack_.resize(i);
        return;
      }
    }
  }

  bool big_;
  int mostContainers_;
  bool headerOnly_;
  std::vector<Container> stack_;
  uint64_t fragments_ = 0, fragmentBytes_ = 0;  // of every pixel data element walked
  PixelElement pixels_;
  ElementOrder topOrder_;
  uint64_t disorderSteps_ = 0, disordered_ = 0;
};

struct SyntaxFacts {
  bool explicitVr = true, bigEndian = false, deflated = false;
};

SyntaxFacts factsOf(std::string uid) {
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
  SyntaxFacts f;
  if (uid == "1.2.840.10008.1.2") f.explicitVr = false;
  if (uid == "1.2.840.10008.1.2.2") f.bigEndian = true;
  if (uid == "1.2.840.10008.1.2.1.99" || uid == "1.2.840.10008.1.2.4.95") f.deflated = true;
  return f;
}

// A walk's outcome, with the fragments of encapsulated pixel data it counted, the bound of a
// deflated data set's inflation it met, and what it found of the file.
struct Walked {
  Outcome outcome = kSound;
  uint64_t fragments = 0, fragmentBytes = 0;
  uint64_t inflationBound = 0, deflatedBytes = 0;
  bool boundByMemory = false;
  uint64_t disordered = 0;
  WalkFacts facts;
};

// The most a deflated data set of `deflated` bytes may inflate to: a generous ratio of its own bytes
// (at least the floor), and what the memory the process may take can hold of the toolkit's objects.
uint64_t inflationBound(uint64_t deflated, bool* byMemory) {
  const uint64_t byRatio = std::max(kInflatedFloor, deflated > UINT64_MAX / kMostInflation ? UINT64_MAX : deflated * kMostInflation);
  const uint64_t byMemoryBound = PR_GetMemoryAllowed() / kToolkitBytesPerInflatedByte;
  *byMemory = byMemoryBound < byRatio;
  return std::min(byRatio, byMemoryBound);
}

Walked walkStream(Source& s, uint64_t sourceBytes, int deepest, bool headerOnly) {
  // With a preamble: "DICM", then the meta group in explicit VR little endian, whose transfer syntax
  // tells the data set's encoding. Without one: a data set whose first element tells it.
  SyntaxFacts facts;
  const bool meta = s.ensure(132) && std::memcmp(s.at() + 128, "DICM", 4) == 0;
  std::string syntax;
  if (meta) {
    s.skip(132);
    Walk metaWalk(false, deepest);
    if (const Outcome o = metaWalk.run(s, true, true, &syntax); o != kSound) {
      Walked refused;
      refused.outcome = o;
      return refused;
    }
    facts = factsOf(syntax);
  }
  Walked walked;
  walked.facts.deflated = facts.deflated;
  std::unique_ptr<InflatingSource> inflated;
  Source* data = &s;
  if (facts.deflated) {
    walked.deflatedBytes = sourceBytes > s.position() ? sourceBytes - s.position() : 0;
    walked.inflationBound = inflationBound(walked.deflatedBytes, &walked.boundByMemory);
    inflated = std::make_unique<InflatingSource>(s, walked.inflationBound);
    data = inflated.get();
  }
  if (!data->ensure(8)) return walked;
  const uint8_t* p = data->at();
  if (!meta || syntax.empty()) {
    // Little endian unless the group read little endian is implausible and read big endian is not.
    const unsigned little = unsigned(p[0] | p[1] << 8), big = unsigned(p[0] << 8 | p[1]);
    facts.bigEndian = little > 0x00FF && big <= 0x00FF;
  }
  // The first element shows whether the data set has VRs: a writer may have left them out under a
  // syntax that names them, and the data set is read as written. That holds without a syntax and for
  // an uncompressed little-endian one (DicomCommon.cpp, readFile); a deflated or big-endian data set
  // the toolkit reads in the VRs its syntax names, whatever its first element looks like.
  if (syntax.empty() || (!facts.deflated && !facts.bigEndian))
    facts.explicitVr = facts.explicitVr && isUpper(p[4]) && isUpper(p[5]);
  Walk walk(facts.bigEndian, deepest, headerOnly);
  walked.outcome = walk.run(*data, facts.explicitVr);
  walked.fragments = walk.fragments();
  walked.fragmentBytes = walk.fragmentBytes();
  walked.facts.pixels = walk.pixels();
  walked.disordered = walk.disordered();
  // A stream that went on past the bound ended the walk there: the data set inflates too far.
  if (walked.outcome == kSound && inflated && inflated->exceeded()) walked.outcome = kInflatesTooFar;
  return walked;
}

std::string faultOf(const Walked& w, int deepest) {
  switch (w.outcome) {
    case kTooDeep: return nestingTooDeepReason(deepest);
    case kMetaSequence: return metaInformationSequenceReason();
    case kLongRecordType: return directoryRecordTypeReason();
    case kTooManyFragments:
      return "its pixel data are split into " + std::to_string(w.fragments) + " fragments of " +
             std::to_string(w.fragmentBytes) + " bytes in all, " + tooManyFragmentsReason();
    case kInflatesTooFar: return inflatesTooFarReason(w.inflationBound, w.deflatedBytes, w.boundByMemory);
    case kDisordered:
      return "its elements lie out of tag order (" + std::to_string(w.disordered) + " of them before the walk stopped), " +
             disorderedReason();
    default: return {};
  }
}

}  // namespace

std::string structureFault(const uint8_t* bytes, uint64_t length, int deepest) {
  if (!bytes) return {};
  MemorySource s(bytes, length);
  return faultOf(walkStream(s, length, deepest, false), deepest);
}

std::string fileStructureFault(const std::string& nativePath, int deepest, bool headerOnly, WalkFacts* facts) {
  if (facts) *facts = {};
  FileSource s(nativePath);
  if (!s.open()) return {};  // the toolkit reports a file it cannot open
  const Walked walked = walkStream(s, s.size(), deepest, headerOnly);
  if (facts) *facts = walked.facts;
  return faultOf(walked, deepest);
}

std::string disorderedReason() {
  return "more than the DICOM reader can put in order one by one (" + std::to_string(kMostDisorderSteps) +
         " steps past the elements before them)";
}

std::string inflatesTooFarReason(uint64_t bound, uint64_t deflatedBytes, bool byMemory) {
  const std::string inflates = "its deflated data set of " + std::to_string(deflatedBytes) +
                               " bytes inflates to more than " + std::to_string(bound) + " bytes, ";
  if (byMemory)
    return inflates + "more than the memory available holds as the DICOM reader keeps it (" +
           std::to_string(kToolkitBytesPerInflatedByte) + " times over)";
  return inflates + "over " + std::to_string(kMostInflation) + " times its size";
}

std::string nestingTooDeepReason(int deepest) {
  return "its sequences nest deeper than " + std::to_string(deepest) + " levels";
}

std::string metaInformationSequenceReason() { return "its file meta information holds a sequence"; }

std::string directoryRecordTypeReason() {
  return "a directory record's type is longer than " + std::to_string(kLongestRecordType) + " characters";
}

std::string tooManyFragmentsReason() {
  return "more fragments than their bytes need (over " + std::to_string(kFewFragments) + ", of fewer than " +
         std::to_string(kLeastFragmentBytes) + " bytes each on average)";
}

bool isDirectoryFile(const std::string& nativePath) {
  FileSource s(nativePath);
  if (!s.open() || !s.ensure(132) || std::memcmp(s.at() + 128, "DICM", 4) != 0) {
    // Without meta information: a data set that begins with the file-set group.
    FileSource plain(nativePath);
    return plain.open() && plain.ensure(8) && plain.at()[0] == 0x04 && plain.at()[1] == 0x00;
  }
  s.skip(132);
  std::string syntax, storageClass;
  Walk meta(false, kDeepestSequenceNesting);
  meta.run(s, true, true, &syntax, &storageClass);
  while (!storageClass.empty() && (storageClass.back() == '\0' || storageClass.back() == ' ')) storageClass.pop_back();
  if (storageClass == "1.2.840.10008.1.3.10") return true;
  if (factsOf(syntax).deflated || !s.ensure(2)) return false;
  const unsigned little = unsigned(s.at()[0] | s.at()[1] << 8), big = unsigned(s.at()[0] << 8 | s.at()[1]);
  return little == 0x0004 || big == 0x0004;
}

bool deflatedDataSet(const std::string& nativePath) {
  FileSource s(nativePath);
  if (!s.open() || !s.ensure(132) || std::memcmp(s.at() + 128, "DICM", 4) != 0) return false;
  s.skip(132);
  std::string syntax;
  Walk meta(false, kDeepestSequenceNesting);
  return meta.run(s, true, true, &syntax) == kSound && factsOf(syntax).deflated;
}

struct DeflatedPixelData::Stream {
  explicit Stream(const std::string& nativePath) : file(nativePath) {}
  FileSource file;
  std::unique_ptr<InflatingSource> inflated;
};

DeflatedPixelData::DeflatedPixelData(const std::string& nativePath) : stream_(std::make_unique<Stream>(nativePath)) {}

DeflatedPixelData::~DeflatedPixelData() = default;

bool DeflatedPixelData::open() {
  FileSource& s = stream_->file;
  if (!s.open() || !s.ensure(132) || std::memcmp(s.at() + 128, "DICM", 4) != 0) return false;
  s.skip(132);
  std::string syntax;
  Walk meta(false, kDeepestSequenceNesting);
  if (meta.run(s, true, true, &syntax) != kSound || !factsOf(syntax).deflated) return false;
  // Inflated within the bound the walk of the whole file held it to, in the VRs the syntax names.
  bool byMemory = false;
  const uint64_t deflated = s.size() > s.position() ? s.size() - s.position() : 0;
  stream_->inflated = std::make_unique<InflatingSource>(s, inflationBound(deflated, &byMemory));
  // The walk of the header stops with the stream at the pixel data's first byte.
  Walk header(false, kDeepestSequenceNesting, true);
  if (header.run(*stream_->inflated, true) != kSound) return false;
  const PixelElement& pixels = header.pixels();
  if (!pixels.found || pixels.tag != 0x7FE00010u || pixels.length == kUndefinedLength) return false;
  length_ = pixels.length;
  return true;
}

bool DeflatedPixelData::read(uint8_t* out, size_t n) {
  if (!stream_->inflated) return false;
  while (n > 0) {
    const size_t got = stream_->inflated->take(out, n);
    if (got == 0) return false;
    out += got;
    n -= got;
  }
  return true;
}

}  // namespace twk::dicom
