#pragma once
// How deep a DICOM file's sequences nest, found before the toolkit reads it. The toolkit reads a
// sequence by recursion, a few kilobytes of stack per level: a damaged or crafted file nested a few
// thousand levels deep ends the program on a worker thread's stack. Real headers nest a few levels
// (structured reports some tens); a file nested deeper than kDeepestSequenceNesting is refused.
//
// The toolkit reads the meta group as far as its group length (0002,0000) says, whatever groups
// the elements there belong to, and keeps them in the file's meta information; writing that meta
// information back costs about twice the time for each level of a sequence nested there (a group
// length stretched over a sequence of 28 levels took 50 s). The meta group holds no sequence: a file
// whose meta information, as the toolkit reads it, holds one is refused. A group length a little
// off, over a plain element, is read as the toolkit reads it.
//
// The toolkit shortens a directory record's type (0004,1430), within an item of the Directory Record
// Sequence (0004,1220) as a DICOMDIR holds them, to the 16 characters of a code string as it reads
// it, and throws from inside its read for one of more than 32 (leaving what it read allocated): such
// a file is refused too.
//
// The walk reads the bytes without the toolkit and keeps no more than the open sequences and
// items: the meta group as far as the toolkit reads it, the data set in the encoding its transfer
// syntax names (implicit or explicit VR, little or big endian, deflated), defined and undefined
// lengths, sequences stored as UN, encapsulated pixel data. Values are skipped, not read. It takes
// anything the toolkit could read as a sequence for one, so the depth it finds is never less than
// the toolkit's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace twk::dicom {

constexpr int kDeepestSequenceNesting = 100;

// A deflated data set is inflated as the toolkit reads it, and the toolkit keeps what it inflates in
// objects of about kToolkitBytesPerInflatedByte times its bytes (a data set of 1 GiB deflated into
// 1 MB took 3 GB and 21 s). Real data sets deflate 2 to 50 times (images) and blank ones up to about
// a thousand: one that inflates to more than kMostInflation times its deflated bytes (and more than
// kInflatedFloor), or to more than the memory the process may take can hold in the toolkit's
// objects, is refused by the walk as it streams, before the toolkit reads it.
constexpr uint64_t kMostInflation = 256;
constexpr uint64_t kInflatedFloor = uint64_t(64) << 20;
constexpr uint64_t kToolkitBytesPerInflatedByte = 3;

// The first top-level pixel data element of a data set (7FE0,0010, or the float pixel data
// 7FE0,0008 and 7FE0,0009): whether there is one, its tag and its length as stored (0xFFFFFFFF:
// undefined, encapsulated data).
struct PixelElement {
  bool found = false;
  uint32_t tag = 0;
  uint32_t length = 0;
};

// What a walk of a file finds besides its faults: whether its data set is deflated, and its pixel
// data element.
struct WalkFacts {
  bool deflated = false;
  PixelElement pixels;
};

// Why the toolkit must not be given the bytes of a DICOM file (with or without its preamble) or the
// file at the path: nestingTooDeepReason() when sequences nest deeper than deepest levels,
// metaInformationSequenceReason() when the meta information, as far as its group length (0002,0000)
// reaches, holds a sequence, directoryRecordTypeReason() for a directory record type the toolkit
// cannot shorten, the count and bytes of the fragments and tooManyFragmentsReason() when
// encapsulated pixel data are split into more than a few thousand fragments of fewer than 256 bytes
// each on average (the toolkit makes an object of each, about 200 bytes, and its decoders walk their
// list from its start). Empty for anything else, damaged files included: those are refused by the
// toolkit. A deflated data set that inflates beyond its bound (above) is refused for that,
// inflatesTooFarReason(), found as the walk streams, and one whose elements lie out of tag order
// beyond what the toolkit can sort in time for disorderedReason().
// headerOnly: the file is to be read up to its pixel data group, as a header: the walk ends there
// (at the first top-level element of group 7FE0 or above), so that nothing after it is inflated or
// walked. facts (optional) receives what the walk found.
std::string structureFault(const uint8_t* bytes, uint64_t length, int deepest = kDeepestSequenceNesting);
std::string fileStructureFault(const std::string& nativePath, int deepest = kDeepestSequenceNesting,
                               bool headerOnly = false, WalkFacts* facts = nullptr);
// The causes given for such files.
std::string nestingTooDeepReason(int deepest = kDeepestSequenceNesting);
std::string metaInformationSequenceReason();
std::string directoryRecordTypeReason();
std::string tooManyFragmentsReason();
// Elements out of tag order, more than the toolkit can sort in time (it files each one by walking
// back over the elements before it).
std::string disorderedReason();
// A deflated data set of deflatedBytes that inflates to more than bound bytes: bound by the memory,
// or by the ratio.
std::string inflatesTooFarReason(uint64_t bound, uint64_t deflatedBytes, bool byMemory);

// Whether the file is a DICOMDIR, told from its first bytes without the toolkit: its meta
// information names the directory's storage class, or its data set begins with the file-set group
// (0004). Its records are an object each to the toolkit, 20 times their bytes: a reader looking for
// images passes it by unread.
bool isDirectoryFile(const std::string& nativePath);

// Whether the file's meta information names a deflated data set (read from its first bytes).
bool deflatedDataSet(const std::string& nativePath);

// The pixel data of a file whose data set is deflated, inflated as they are read. The toolkit cannot
// leave a deflated data set's values in the file (its stream cannot be sought back to them): it
// inflates the pixel data whole and keeps them, beside the volume they are read into. A reader that
// takes them in order, a row at a time, holds no more than its buffers.
class DeflatedPixelData {
 public:
  explicit DeflatedPixelData(const std::string& nativePath);
  ~DeflatedPixelData();
  DeflatedPixelData(const DeflatedPixelData&) = delete;
  DeflatedPixelData& operator=(const DeflatedPixelData&) = delete;
  // Inflates up to the first byte of the data set's pixel data (7FE0,0010) of a defined length;
  // false when the file has none there, or its data set is not deflated.
  bool open();
  // The pixel data's bytes as stored.
  uint64_t length() const { return length_; }
  // The next n bytes of the pixel data; false when the stream ends before them.
  bool read(uint8_t* out, size_t n);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  uint64_t length_ = 0;
};

}  // namespace twk::dicom
