// Counted allocation: byte counters over the runtime heap and the memcheck leak table.

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UnfilledVector.h"

namespace {

std::atomic<int64_t> inUseBytes{0};
std::atomic<int64_t> peakBytes{0};
std::atomic<int64_t> largestRequest{0};
std::atomic<bool> showAllocErrors{false};

// One live block of the leak table. Freed blocks are cleared in place (address null, size 0);
// new entries are appended after the last used one.
struct MemcheckEntry {
  void* address;
  int64_t size;
};

struct MemcheckTable {
  int64_t count = 0;
  int64_t capacity = 0;
  MemcheckEntry* entries = nullptr;
};

// The table and its entries use the plain heap so that they stay out of the counters.
std::atomic<MemcheckTable*> memcheckTable{nullptr};
std::mutex memcheckLock;

constexpr int64_t kMemcheckGrowth = 256;

void destroyTable(MemcheckTable* table) {
  if (!table) return;
  std::free(table->entries);
  std::free(table);
}

void memcheckAdd(void* block, int64_t size) {
  std::lock_guard<std::mutex> hold(memcheckLock);
  MemcheckTable* table = memcheckTable.load();
  if (!table) return;
  if (table->count == table->capacity) {
    const int64_t capacity = table->capacity + kMemcheckGrowth;
    auto* grown = static_cast<MemcheckEntry*>(std::realloc(table->entries, size_t(capacity) * sizeof(MemcheckEntry)));
    if (!grown) return;  // the block stays valid, only unrecorded
    std::memset(grown + table->capacity, 0, size_t(kMemcheckGrowth) * sizeof(MemcheckEntry));
    table->entries = grown;
    table->capacity = capacity;
  }
  table->entries[table->count++] = {block, size};
}

void memcheckRemove(void* block) {
  std::lock_guard<std::mutex> hold(memcheckLock);
  MemcheckTable* table = memcheckTable.load();
  if (!table) return;
  for (int64_t k = 0; k < table->count; ++k) {
    if (table->entries[k].address == block) {
      table->entries[k] = {nullptr, 0};
      return;
    }
  }
}

void countAllocation(void* block, int64_t requested) {
  const int64_t bytes = int64_t(malloc_usable_size(block));
  const int64_t total = inUseBytes.fetch_add(bytes) + bytes;
  // Comparison then exchange: two threads may race and the smaller peak may win; diagnostic only.
  if (total > peakBytes.load()) peakBytes.exchange(total);
  if (requested > largestRequest.load()) largestRequest.exchange(requested);
}

void reportFailure(const wchar_t* verb, int64_t size) {
  if (!showAllocErrors.load()) return;
  twk::messageBox(FmtStr(L"Failed to %s %I64d bytes\nTotal allocated %I64d bytes", verb, size, inUseBytes.load()),
                  MB_OK | MB_ICONERROR);
}

// The reserve of freed volume-sized blocks. Reading a volume into a fresh block costs more in
// the kernel's zeroing of its new pages than in the reading itself; a block of about the same
// size freed shortly before (the volume just closed, the previous result of a filter) has its pages
// already. Only requests that overwrite every byte take from it (pf_malloc_unfilled). Any other
// large allocation empties it first, so idle blocks never stand beside new growth; a question of how
// much memory is available counts its blocks as free without giving them back (a series loaded
// again finds its block still there). It holds at most two blocks and an eighth of the machine's
// memory. The blocks stay as they are while they wait: told to the kernel as free to take back
// (MADV_FREE), a 629 MB block cost 44 ms to fill again instead of 19 ms.
constexpr int64_t kReserveMinBytes = int64_t(64) << 20;
constexpr int kReserveBlocks = 2;

struct Reserve {
  std::mutex lock;
  void* blocks[kReserveBlocks] = {};
  int64_t sizes[kReserveBlocks] = {};  // malloc_usable_size of each block
};
// Never destroyed: blocks are freed from static destructors too.
Reserve& reserve = *new Reserve;

// Whether the process runs under a memory checker: a sanitizer runtime (address, leak, thread,
// memory, hardware-assisted address) or valgrind. A kept block handed out again would hide a use
// after free from them, and they account for every block themselves. Decided at run time, as this
// library may be loaded uninstrumented into an instrumented program (the fuzz targets): the
// runtimes export their entry points to the whole process, and valgrind preloads its own objects.
bool underMemoryChecker() {
  static const bool checked = [] {
    for (const char* entry : {"__asan_init", "__lsan_init", "__tsan_init", "__msan_init", "__hwasan_init"})
      if (dlsym(RTLD_DEFAULT, entry)) return true;
    bool valgrind = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
          if (info->dlpi_name && std::strstr(info->dlpi_name, "/vgpreload_")) *static_cast<bool*>(found) = true;
          return 0;
        },
        &valgrind);
    return valgrind;
  }();
  return checked;
}

// Off with the leak table (its blocks must really go) and under a memory checker.
bool reserveInUse() { return !memcheckTable.load() && !underMemoryChecker(); }

// An eighth of the physical memory: the most the reserve holds.
int64_t reserveLimit() {
  static const int64_t limit = [] {
    struct sysinfo info {};
    return sysinfo(&info) == 0 ? int64_t(uint64_t(info.totalram) * info.mem_unit / 8) : int64_t(0);
  }();
  return limit;
}

void emptyReserve() {
  void* drop[kReserveBlocks] = {};
  {
    std::lock_guard<std::mutex> hold(reserve.lock);
    for (int k = 0; k < kReserveBlocks; ++k) {
      drop[k] = reserve.blocks[k];
      reserve.blocks[k] = nullptr;
      reserve.sizes[k] = 0;
    }
  }
  for (void* block : drop) std::free(block);
}

// Keeps a freed block in the reserve; false when it is too small or too large, or the reserve is
// off.
bool keepInReserve(void* block, int64_t bytes) {
  if (bytes < kReserveMinBytes || bytes > reserveLimit() || !reserveInUse()) return false;
  void* dropped[kReserveBlocks] = {};
  {
    std::lock_guard<std::mutex> hold(reserve.lock);
    // The older block gives way to the newer one, and both together stay within the limit.
    dropped[0] = reserve.blocks[kReserveBlocks - 1];
    for (int k = kReserveBlocks - 1; k > 0; --k) {
      reserve.blocks[k] = reserve.blocks[k - 1];
      reserve.sizes[k] = reserve.sizes[k - 1];
    }
    reserve.blocks[0] = block;
    reserve.sizes[0] = bytes;
    int64_t total = 0;
    for (int k = 0; k < kReserveBlocks; ++k) {
      total += reserve.sizes[k];
      if (k > 0 && total > reserveLimit()) {
        dropped[k] = reserve.blocks[k];
        reserve.blocks[k] = nullptr;
        total -= reserve.sizes[k];
        reserve.sizes[k] = 0;
      }
    }
  }
  for (void* d : dropped) std::free(d);
  return true;
}

// A reserved block of at least size bytes and at most a quarter more, or null.
void* takeFromReserve(int64_t size) {
  std::lock_guard<std::mutex> hold(reserve.lock);
  for (int k = 0; k < kReserveBlocks; ++k) {
    if (reserve.blocks[k] && reserve.sizes[k] >= size && reserve.sizes[k] - size <= size / 4) {
      void* block = reserve.blocks[k];
      for (int j = k; j + 1 < kReserveBlocks; ++j) {
        reserve.blocks[j] = reserve.blocks[j + 1];
        reserve.sizes[j] = reserve.sizes[j + 1];
      }
      reserve.blocks[kReserveBlocks - 1] = nullptr;
      reserve.sizes[kReserveBlocks - 1] = 0;
      return block;
    }
  }
  return nullptr;
}

// The bytes of the blocks the reserve keeps.
uint64_t keptBytes() {
  std::lock_guard<std::mutex> hold(reserve.lock);
  uint64_t bytes = 0;
  for (int k = 0; k < kReserveBlocks; ++k) bytes += uint64_t(reserve.sizes[k]);
  return bytes;
}

// free + kept, saturating (free may stand for no limit at all).
uint64_t addKept(uint64_t free, uint64_t kept) { return free > UINT64_MAX - kept ? UINT64_MAX : free + kept; }

void releaseBlock(void** slot) {
  void* block = *slot;
  if (!block) return;
  if (memcheckTable.load()) memcheckRemove(block);
  const int64_t bytes = int64_t(malloc_usable_size(block));
  inUseBytes.fetch_sub(bytes);
  if (!keepInReserve(block, bytes)) std::free(block);
  *slot = nullptr;
}

// Reads "MemAvailable:   123456 kB" from /proc/meminfo; false when the kernel does not give it.
bool readAvailableMemory(uint64_t& bytes) {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      bytes = uint64_t(kb) * 1024u;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

// What the process's own limits leave it: the address space it may map (RLIMIT_AS) beyond what it
// has mapped (VmSize), and the data it may hold (RLIMIT_DATA) beyond its writable private memory
// (VmData). UINT64_MAX without limits.
uint64_t limitsHeadroom() {
  uint64_t headroom = UINT64_MAX;
  uint64_t mapped = 0, data = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long kb = 0;
      if (std::sscanf(line, "VmSize: %llu kB", &kb) == 1) mapped = uint64_t(kb) * 1024u;
      if (std::sscanf(line, "VmData: %llu kB", &kb) == 1) data = uint64_t(kb) * 1024u;
    }
    std::fclose(f);
  }
  for (const auto& [resource, used] : {std::pair{RLIMIT_AS, mapped}, std::pair{RLIMIT_DATA, data}}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    headroom = std::min<uint64_t>(headroom, uint64_t(limit.rlim_cur) > used ? uint64_t(limit.rlim_cur) - used : 0);
  }
  return headroom;
}

}  // namespace

void* pf_malloc(int64_t size) {
  if (size >= kReserveMinBytes) emptyReserve();
  void* block = size >= 0 ? std::malloc(size_t(size)) : nullptr;
  if (!block) {
    reportFailure(L"Allocate", size);
    return nullptr;
  }
  countAllocation(block, size);
  if (memcheckTable.load()) memcheckAdd(block, size);
  return block;
}

void* pf_malloc_unfilled(int64_t size, bool* resident) {
  if (resident) *resident = false;
  if (size >= kReserveMinBytes && reserveInUse()) {
    if (void* block = takeFromReserve(size)) {
      countAllocation(block, size);
      if (resident) *resident = true;
      return block;
    }
  }
  return pf_malloc(size);
}

void pf_release_kept_blocks() { emptyReserve(); }

void* pf_calloc(int64_t size) {
  if (size >= kReserveMinBytes) emptyReserve();
  void* block = size >= 0 ? std::calloc(size_t(size), 1) : nullptr;
  if (!block) {
    reportFailure(L"Calloc", size);
    return nullptr;
  }
  countAllocation(block, size);
  return block;
}

static bool reallocate(void* pptr, int64_t size, bool zeroed) {
  void** slot = static_cast<void**>(pptr);
  void* block = zeroed ? pf_calloc(size) : pf_malloc(size);
  if (!block) return false;
  if (*slot) {
    const int64_t oldSize = int64_t(malloc_usable_size(*slot));
    std::memcpy(block, *slot, size_t(oldSize < size ? oldSize : size));
    pf_free(slot);
  }
  *slot = block;
  return true;
}

bool pf_realloc(void* pptr, int64_t size) { return reallocate(pptr, size, false); }

bool pf_recalloc(void* pptr, int64_t size) { return reallocate(pptr, size, true); }

void pf_free(void* pptr) {
  if (!pptr) return;
  releaseBlock(static_cast<void**>(pptr));
}

void pf_free_parr(void* pparr, int64_t n) {
  if (!pparr) return;
  void*** slot = static_cast<void***>(pparr);
  void** array = *slot;
  if (!array) return;
  for (int64_t k = 0; k < n; ++k) releaseBlock(&array[k]);
  pf_free(slot);
}

void pf_aligned_free(void* pptr) {
  if (!pptr) return;
  void** slot = static_cast<void**>(pptr);
  if (!*slot) return;
  inUseBytes.fetch_sub(int64_t(malloc_usable_size(*slot)));
  std::free(*slot);  // aligned_alloc and posix_memalign blocks are released with free on Linux
  *slot = nullptr;
}

uint64_t pf_msize(void* p) { return p ? uint64_t(malloc_usable_size(p)) : 0; }

void pf_prefault(void* buffer, int64_t bytes, int64_t minBytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it harmlessly
#endif
  constexpr uintptr_t kPage = 4096;
  if (!buffer || bytes < minBytes || bytes <= 0) return;
  const uintptr_t begin = uintptr_t(buffer), end = begin + uintptr_t(bytes);
  const uintptr_t pageBegin = (begin + kPage - 1) & ~(kPage - 1), pageEnd = end & ~(kPage - 1);
  if (pageEnd > pageBegin) ::madvise(reinterpret_cast<void*>(pageBegin), pageEnd - pageBegin, MADV_POPULATE_WRITE);
}

void PR_InitTotalAllocSize() {
  inUseBytes.exchange(0);
  showAllocErrors.exchange(true);
}

void PR_SetAllocErrorDisplay(bool show) { showAllocErrors.exchange(show); }

int64_t PR_GetTotalAllocSize() { return inUseBytes.load(); }

void PR_GetAllocMemInfo(uint64_t* peak, uint64_t* largest, bool show) {
  if (peak) *peak = uint64_t(peakBytes.load());
  if (largest) *largest = uint64_t(largestRequest.load());
  if (show)
    twk::messageBox(FmtStr(L"Max used Mem: %I64d\nMax used block: %I64d\n", peakBytes.load(), largestRequest.load()),
                    MB_OK | MB_ICONINFORMATION);
}

void PR_ResetAllocMemInfo() {
  peakBytes.exchange(0);
  largestRequest.exchange(0);
  inUseBytes.exchange(0);
}

void PR_DisplayMemoryResidual(int64_t baseline) {
  twk::messageBox(FmtStr(L"\nMemory Residual = %I64d bytes\n", inUseBytes.load() - baseline), MB_OK | MB_ICONINFORMATION);
}

bool PR_GetTotalSystemMemory(uint64_t* total, uint64_t* available) {
  struct sysinfo info {};
  const bool haveInfo = sysinfo(&info) == 0;
  if (total) *total = haveInfo ? uint64_t(info.totalram) * info.mem_unit : 0;
  if (available) {
    uint64_t bytes = 0;
    if (!readAvailableMemory(bytes) && haveInfo) bytes = (uint64_t(info.freeram) + info.bufferram) * info.mem_unit;
    // The kept blocks count as free: the work the answer sizes takes them, or gives them back
    // before it grows (any other large allocation empties the reserve first). Left where they are,
    // a volume read again takes its block with the pages it has.
    *available = addKept(std::min(bytes, limitsHeadroom()), keptBytes());
  }
  return true;
}

uint64_t PR_GetMemoryAllowed() {
  uint64_t available = 0;
  PR_GetTotalSystemMemory(nullptr, &available);
  // The pages of the address space and of the writable data the process holds (statm's first and
  // sixth fields), against the limits of each; the kept blocks among them are the process's to
  // give back.
  uint64_t pages[7] = {};
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    for (uint64_t& p : pages)
      if (std::fscanf(f, "%" SCNu64, &p) != 1) break;
    std::fclose(f);
  }
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE)), kept = keptBytes();
  const struct {
    int resource;
    uint64_t held;
  } limits[] = {{RLIMIT_AS, pages[0] * page}, {RLIMIT_DATA, pages[5] * page}};
  for (const auto& l : limits) {
    rlimit limit{};
    if (getrlimit(l.resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      available = std::min<uint64_t>(available, addKept(limit.rlim_cur > l.held ? limit.rlim_cur - l.held : 0, kept));
  }
  return available;
}

// Called only when no other thread allocates, so the table is replaced without the lock.
bool PR_StartMemcheck(bool) {
  destroyTable(memcheckTable.exchange(nullptr));
  auto* table = static_cast<MemcheckTable*>(std::calloc(1, sizeof(MemcheckTable)));
  if (!table) return false;
  memcheckTable.store(table);
  return true;
}

bool PR_EndMemcheck() {
  MemcheckTable* table = memcheckTable.load();
  if (!table) return true;
  CString blocks;
  int64_t number = 0, total = 0;
  for (int64_t k = 0; k < table->count; ++k) {
    const MemcheckEntry& entry = table->entries[k];
    if (!entry.address) continue;
    blocks.AppendFormat(L"Block = %I64d\n", entry.size);
    blocks += L"\n";
    ++number;
    total += entry.size;
  }
  memcheckTable.store(nullptr);
  destroyTable(table);

  CString report = FmtStr(L"Number of blocks = %I64d\nTotal Leak Size = %I64d bytes\n\n.................................\n",
                          number, total);
  report += blocks;
  // The system temp folder stands in for the desktop's scratch folder of the leak report.
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (!error) PR_NotepadExeOpenString(CString::fromUtf8(temp.string()), report);
  PR_CopyStrToClipboard(report.GetString());
  return true;
}
