#include "SweepReads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "DrawDoc.h"
#include "DrawObj.h"
#include "DrawSet.h"
#include "UndoRec.h"
#include "Vol.h"
#include "volume/Frame.h"

namespace twk::sweep {

namespace {

constexpr size_t kPage = 4096;
constexpr const char* kFileName = "twk_sweep_voxels";

// The aligned blocks given while the state was built (a later block at a freed one's address
// comes later in the list).
struct ALIGNED {
  void* at;
  size_t bytes;
};
constexpr size_t kMostBlocks = size_t(1) << 15;
ALIGNED g_blocks[kMostBlocks];
std::atomic<size_t> g_noted{0};
std::atomic<bool> g_aligning{false};
std::atomic<bool> g_watching{false};

// The aligned block that holds [at, at + bytes) from its start, or 0 bytes.
size_t alignedBlockOf(const void* at, size_t bytes) {
  const size_t noted = std::min(g_noted.load(), kMostBlocks);
  for (size_t i = noted; i-- > 0;)
    if (g_blocks[i].at == at) return g_blocks[i].bytes >= bytes ? g_blocks[i].bytes : 0;
  return 0;
}

// Moves the pages [at, at + bytes) onto a memory file of their own, at the same address and with
// the same content; false where they stay as they were.
bool ontoOwnFile(char* at, size_t bytes) {
  const int fd = memfd_create(kFileName, MFD_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd, at + done, bytes - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  const bool mapped = done == bytes && mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == at;
  ::close(fd);
  return mapped;
}

// Whether a page of [at, at + bytes) is in the page table (fd: /proc/self/pagemap).
bool pagePresent(int fd, const char* at, size_t bytes) {
  std::vector<uint64_t> entries(bytes / kPage, 0);
  const off_t offset = off_t(uintptr_t(at) / kPage * sizeof(uint64_t));
  const ssize_t want = ssize_t(entries.size() * sizeof(uint64_t));
  if (::pread(fd, entries.data(), size_t(want), offset) != want) return true;
  for (uint64_t e : entries)
    if ((e >> 63) != 0) return true;
  return false;
}

// Whether [at, at + bytes) lies in one mapping of a memory file of the watch (/proc/self/maps).
bool onOwnFile(const char* at, size_t bytes, const std::string& maps) {
  std::istringstream in(maps);
  std::string line;
  const auto from = uintptr_t(at), to = from + bytes;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
    if (start <= from && to <= end) return line.find(kFileName) != std::string::npos;
  }
  return false;
}

}  // namespace

bool AligningBlock(size_t bytes) {
  return bytes >= kPage && g_aligning.load(std::memory_order_relaxed) && g_noted.load(std::memory_order_relaxed) < kMostBlocks;
}

void NoteAlignedBlock(void* block, size_t bytes) {
  const size_t i = g_noted.fetch_add(1);
  if (i < kMostBlocks) g_blocks[i] = ALIGNED{block, bytes};
}

void VOXEL_READS::AlignBlocks(bool on) {
  if (on) g_noted = 0;
  g_aligning = on;
}

void VOXEL_READS::Watch(const std::vector<CDrawDoc*>& docs) {
  ranges_.clear();
  unwatched_ = read_ = false;
  painting_ = 0;
  const auto watch = [this](const FRAME* f) {
    if (!f || !f->data || f->type == FRM_ROI) return;
    const size_t bytes = size_t(PR_FrameMemSize(f));
    const size_t block = alignedBlockOf(f->data, bytes);
    for (const RANGE& r : ranges_)
      if (r.at == reinterpret_cast<char*>(f->data)) return;
    if (block == 0 || !ontoOwnFile(reinterpret_cast<char*>(f->data), block)) {
      unwatched_ = true;
      return;
    }
    ranges_.push_back(RANGE{reinterpret_cast<char*>(f->data), block, false});
  };
  for (CDrawDoc* doc : docs) {
    for (CDrawObj* obj : doc->objects) {
      if (!obj || obj->Kind() != DRAWOBJ_SET) continue;
      const auto* set = static_cast<const CDrawSet*>(obj);
      for (int i = 0; i < set->NumLayers(); ++i)
        if (const CVol* vol = set->GetLayerVol(i)) watch(vol->frame);
    }
    for (int i = 0; i < doc->UndoCount(); ++i)
      if (const UNDOREC* record = doc->UndoRecord(i)) watch(record->snapshot);
  }
  // A new mapping has none of its pages in the page table yet.
  watching_ = true;
  g_watching = true;
}

bool VOXEL_READS::present() const {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  // Without the page map nothing can be told unseen.
  if (fd < 0) return true;
  bool any = false;
  for (const RANGE& r : ranges_)
    if (!r.freed && (any = pagePresent(fd, r.at, r.bytes))) break;
  ::close(fd);
  return any;
}

void VOXEL_READS::drop() const {
  for (const RANGE& r : ranges_)
    if (!r.freed) madvise(r.at, r.bytes, MADV_DONTNEED);
}

void FreeingBlock(void* block, bool keptContent) {
  if (!block || !g_watching.load(std::memory_order_relaxed)) return;
  VOXEL_READS& reads = VoxelReads();
  for (VOXEL_READS::RANGE& r : reads.ranges_) {
    if (r.at != block || r.freed) continue;
    if (keptContent) reads.read_ = true;
    if (!reads.read_ && reads.painting_ == 0) {
      const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
      reads.read_ = fd < 0 || pagePresent(fd, r.at, r.bytes);
      if (fd >= 0) ::close(fd);
    }
    r.freed = true;
  }
}

void VOXEL_READS::PaintBegins() {
  if (painting_++ == 0 && !read_) read_ = present();
}

void VOXEL_READS::PaintEnds() {
  if (--painting_ == 0 && !read_) drop();
}

bool VOXEL_READS::Read() {
  if (!read_ && painting_ == 0) read_ = present();
  return read_ || unwatched_;
}

void VOXEL_READS::Stop() {
  watching_ = false;
  g_watching = false;
  // Back onto the process's own memory where a range is still the watch's (the heap may have given
  // its pages back since, and taken others).
  // The copy is made on pages of its own, outside the heap (a block the heap gives may lie in a
  // range whose voxels were freed during the run), and moved over the range in one step.
  std::ifstream in("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const RANGE& r : ranges_) {
    if (r.freed || !onOwnFile(r.at, r.bytes, maps)) continue;
    void* copy = mmap(nullptr, r.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) continue;
    std::memcpy(copy, r.at, r.bytes);
    if (mremap(copy, r.bytes, r.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, r.at) != r.at) munmap(copy, r.bytes);
  }
  ranges_.clear();
}

VOXEL_READS& VoxelReads() {
  static VOXEL_READS reads;
  return reads;
}

}  // namespace twk::sweep
