#pragma once
// The per-slice DICOM headers of a volume layer in document files: one header per slice and time
// point (depth x time points, slice fastest), as the imaging core's DICOM family packs them
// (dicom/DicomHeaderBlob.h), and the way back from the header bytes to records and a volume.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "CString.h"
#include "TwkTypes.h"

class CVol;
struct DCMNODE;
struct DICOMREC;

namespace twk::files {

// The headers as stored: compressed when that is smaller (*storedSize > 0), else the uncompressed
// header bytes (*storedSize = -*headerSize). A new pf_malloc block; null on failure.
void* storedHeaderBytes(const CVol* vol, int64_t* headerSize, int64_t* storedSize);
// The uncompressed header bytes (TWKDCM_SaveHeaders form): a new pf_malloc block of *size bytes.
void* volumeHeaderBytes(const CVol* vol, int64_t* size);

// The records already read during one document load, by the exact bytes of their stored header
// block. The layers of a document often store the same headers (an ROI or a result layer keeps the
// records of the image it was made from), and a record depends on nothing but its block, so a block
// read once is copied for every later layer or slice that stores the same bytes. A record keeps its
// block as its header block, so the kept record's own header block is the key and nothing is held
// twice. Lives as long as the load; each record handed out is a copy of its own.
// A stored header block with its hash, computed once: blocks are a few kilobytes each, and a load
// looks each one up more than once.
struct StoredBlock {
  std::string_view bytes;
  size_t hash = 0;
  StoredBlock() = default;
  explicit StoredBlock(std::string_view b) : bytes(b), hash(std::hash<std::string_view>{}(b)) {}
  StoredBlock(std::string_view b, size_t h) : bytes(b), hash(h) {}  // h: the hash of these bytes
  bool operator==(const StoredBlock& other) const { return hash == other.hash && bytes == other.bytes; }
};
struct StoredBlockHash {
  size_t operator()(const StoredBlock& b) const { return b.hash; }
};

class StoredHeaderRecords {
 public:
  StoredHeaderRecords();
  ~StoredHeaderRecords();
  StoredHeaderRecords(const StoredHeaderRecords&) = delete;
  StoredHeaderRecords& operator=(const StoredHeaderRecords&) = delete;

  // A new copy of the record read from exactly these bytes, or null when none was kept.
  DICOMREC* copyOf(const StoredBlock& block) const;
  // Keeps a copy of the record read from the block (its header block is the block).
  void keep(const StoredBlock& block, std::unique_ptr<const DICOMREC> rec);

 private:
  std::unordered_map<StoredBlock, std::unique_ptr<const DICOMREC>, StoredBlockHash> records_;
};

// Records, each with its own header block, for the count headers of the bytes: a new pf_malloc array
// of count records made with new; null when the bytes do not hold count well-formed headers. With
// known, a block of the same bytes as one already read (in this call or an earlier one with the same
// known) is not read again: its record is a copy of that one's. fault (optional) receives, for a
// header that cannot be read, which one it is and the cause where it can be named.
DICOMREC** recordsFromHeaderBytes(const uint8_t* bytes, int64_t size, int64_t count,
                                  StoredHeaderRecords* known = nullptr, CString* fault = nullptr);

// A new volume around *frame (taken: *frame is cleared) made from its depth x time points records
// (freed: *records is cleared): modality, unit, orientation, spacing, image positions and dynamic
// coordinates come from the records. Null (nothing taken) on bad arguments.
CVol* volumeFromRecords(FRAME** frame, DICOMREC*** records, int64_t count);

// A basic header of an element tree of an old document (TWKDCM_CreateBasicDCMFF) as a record with
// its header block; null when the tree lacks a modality or the header cannot be made.
DICOMREC* recordFromTree(const DCMNODE* tree, const FRAME* frame, int timeIndex, int sliceIndex, const DYNCRD* dyn);

}  // namespace twk::files
