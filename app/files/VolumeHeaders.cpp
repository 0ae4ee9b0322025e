#include "VolumeHeaders.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ArrayHelpers.h"
#include "DicomRec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomHeaderBlob.h"
#include "dicom/DicomRecords.h"
#include "dicom/DicomVolume.h"
#include "volume/Frame.h"

namespace twk::files {

void* storedHeaderBytes(const CVol* vol, int64_t* headerSize, int64_t* storedSize) {
  return VA_VolCompressDicomHeaders(vol, true, headerSize, storedSize);
}

void* volumeHeaderBytes(const CVol* vol, int64_t* size) {
  int64_t stored = 0;
  return VA_VolCompressDicomHeaders(vol, false, size, &stored);
}

StoredHeaderRecords::StoredHeaderRecords() = default;
StoredHeaderRecords::~StoredHeaderRecords() = default;

DICOMREC* StoredHeaderRecords::copyOf(const StoredBlock& block) const {
  const auto found = records_.find(block);
  return found == records_.end() ? nullptr : new DICOMREC(*found->second);
}

void StoredHeaderRecords::keep(const StoredBlock& block, std::unique_ptr<const DICOMREC> rec) {
  if (!rec) return;
  // The key lies in the kept record's own header block, the same bytes as the block's.
  const StoredBlock key(std::string_view(reinterpret_cast<const char*>(rec->header.data()), rec->header.size()),
                        block.hash);
  if (key.bytes != block.bytes || records_.count(key)) return;
  records_.emplace(key, std::move(rec));
}

DICOMREC** recordsFromHeaderBytes(const uint8_t* bytes, int64_t size, int64_t count, StoredHeaderRecords* known,
                                  CString* fault) {
  // Every header takes at least its 8-byte length.
  if (!bytes || size <= 0 || count <= 0 || count > size / 8) return nullptr;
  // The blocks must fill the bytes exactly: a 64-bit length, then that many bytes.
  std::vector<int64_t> at(size_t(count) + 1, 0);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t start = at[size_t(i)];
    if (size - start < 8) return nullptr;
    uint64_t length = 0;
    for (int b = 0; b < 8; ++b) length |= uint64_t(bytes[start + b]) << (8 * b);
    if (length == 0 || length > uint64_t(size - start - 8)) return nullptr;
    at[size_t(i) + 1] = start + 8 + int64_t(length);
  }
  if (at[size_t(count)] != size) return nullptr;
  auto** records = static_cast<DICOMREC**>(pf_calloc(count * int64_t(sizeof(DICOMREC*))));
  if (!records) return nullptr;
  // The blocks with their hashes, made in parallel when they are looked up.
  std::vector<StoredBlock> blocks(static_cast<size_t>(count));
  auto viewOf = [&](int64_t i) {
    return std::string_view(reinterpret_cast<const char*>(bytes + at[size_t(i)]), size_t(at[size_t(i) + 1] - at[size_t(i)]));
  };
  if (known) {
    tbb::parallel_for(int64_t(0), count, [&](int64_t i) { blocks[size_t(i)] = StoredBlock(viewOf(i)); });
  } else {
    for (int64_t i = 0; i < count; ++i) blocks[size_t(i)].bytes = viewOf(i);
  }
  auto block = [&](int64_t i) -> const StoredBlock& { return blocks[size_t(i)]; };
  // Which headers are read: with known, only the first of each run of equal blocks that no earlier
  // layer stored; the others copy the record of the block they repeat (sameAs, or known's).
  std::vector<int64_t> read;
  std::vector<int64_t> sameAs(size_t(count), -1);
  if (known) {
    std::unordered_map<StoredBlock, int64_t, StoredBlockHash> first;
    for (int64_t i = 0; i < count; ++i) {
      const StoredBlock& b = block(i);
      if (DICOMREC* copy = known->copyOf(b)) {
        records[i] = copy;
        continue;
      }
      const auto [it, added] = first.emplace(b, i);
      if (added) read.push_back(i);
      else sameAs[size_t(i)] = it->second;
    }
  } else {
    read.resize(size_t(count));
    for (int64_t i = 0; i < count; ++i) read[size_t(i)] = i;
  }
  // A 4D volume has thousands of headers; each is read on its own, so they are read in parallel.
  // The copies that later layers may take are made by the same threads.
  std::atomic<bool> ok{true};
  std::atomic<int64_t> firstRefused{count};
  std::vector<std::unique_ptr<const DICOMREC>> kept(known ? read.size() : 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, read.size()), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t k = range.begin(); k != range.end() && ok; ++k) {
      const int64_t i = read[k];
      // Each header is read once, straight from the document's bytes.
      auto* rec = new DICOMREC;
      if (!VA_DicomRecFromStoredHeader(bytes + at[size_t(i)], at[size_t(i) + 1] - at[size_t(i)], rec)) {
        delete rec;
        ok = false;
        for (int64_t seen = firstRefused.load(); i < seen && !firstRefused.compare_exchange_weak(seen, i);) {
        }
      } else {
        records[i] = rec;
        if (known) kept[k] = std::make_unique<const DICOMREC>(*rec);
      }
    }
  });
  if (ok && known) {
    for (int64_t i = 0; i < count; ++i)
      if (sameAs[size_t(i)] >= 0) records[i] = new DICOMREC(*records[sameAs[size_t(i)]]);
    for (size_t k = 0; k < read.size(); ++k) known->keep(block(read[k]), std::move(kept[k]));
  }
  if (!ok) {
    TW_FreeDicomRecArray(&records, int(count));
    const int64_t i = firstRefused.load();
    if (fault && i < count) {
      CString why;
      TWKDCM_StoredHeaderIsSound(bytes + at[size_t(i)] + 8, at[size_t(i) + 1] - at[size_t(i)] - 8, &why);
      *fault = FmtStr(L"stored DICOM header %I64d of %I64d cannot be read", static_cast<long long>(i + 1),
                      static_cast<long long>(count)) +
               (why.IsEmpty() ? CString() : L" : " + why);
    }
  }
  return records;
}

CVol* volumeFromRecords(FRAME** frame, DICOMREC*** records, int64_t count) {
  if (!frame || !*frame || !records || !*records) return nullptr;
  const DIM3D dim = (*frame)->dim;
  if (count <= 0 || count != int64_t(dim.d) * dim.t) return nullptr;
  FRMTYPE kind = FRM_INVALID;
  // The volume takes the records as they are: copying each to free it at once would be waste.
  CVol* vol = VA_LoadByItem_VolHeaderTakingRecords(&dim, *records, nullptr, &kind, false);
  if (!vol) return nullptr;
  pf_free(records);
  vol->frame = *frame;
  *frame = nullptr;
  return vol;
}

DICOMREC* recordFromTree(const DCMNODE* tree, const FRAME* frame, int timeIndex, int sliceIndex, const DYNCRD* dyn) {
  if (!tree || !frame) return nullptr;
  DCMFF* header = TWKDCM_CreateBasicDCMFF(tree, frame->dim.w, frame->dim.h, PR_VolBpv(frame), timeIndex, sliceIndex, dyn);
  if (!header) return nullptr;
  DICOMREC** one = VA_GetDicomRecArr(&header, 1);
  TWKDCM_DeleteFF(&header);
  if (!one) return nullptr;
  DICOMREC* rec = one[0];
  one[0] = nullptr;
  pf_free(&one);
  return rec;
}

}  // namespace twk::files
