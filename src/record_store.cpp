#include "record_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "memory_headroom.h"

namespace {

std::size_t pageSize() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t roundDownToPage(std::size_t bytes, std::size_t page) {
  return bytes / page * page;
}

// Makes the next chunk of the range writable. Smaller chunks when a large one is
// refused: strict overcommit or a data limit may still grant part of it, and
// every record counts.
bool extendWritable(recordStore& store, std::size_t page) {
  if (store.writableBytes == store.reservedBytes) {
    return false;  // the whole range is in use, or none was reserved
  }
  char* const base = reinterpret_cast<char*>(store.records);
  const memoryHeadroom room = readMemoryHeadroom();
  const std::size_t largest = grantableBytes(room.bytes, page);
  if (largest == 0) {
    store.limitReached = room.source;
    return false;
  }
  for (std::size_t chunk = largest; chunk >= page; chunk /= 2) {
    const std::size_t want = std::min(chunk, store.reservedBytes - store.writableBytes);
    if (mprotect(base + store.writableBytes, want, PROT_READ | PROT_WRITE) == 0) {
      store.writableBytes += want;
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t grantableBytes(std::optional<uint64_t> headroomBytes, std::size_t page) {
  if (!headroomBytes) {
    return kStoreChunkBytes;
  }
  const uint64_t spare =
      *headroomBytes > kMemoryReserveBytes ? *headroomBytes - kMemoryReserveBytes : 0;
  return std::min<std::size_t>(kStoreChunkBytes, roundDownToPage(spare, page));
}

bool reserveStore(recordStore& store, std::size_t maxBytes) {
  const std::size_t page = pageSize();
  store = recordStore{};
  // PROT_NONE: the range is address space only, charged to no memory account
  // until a chunk of it is made writable.
  std::size_t size = roundDownToPage(maxBytes, page);
  bool settled = false;
  void* base = MAP_FAILED;
  while (size >= page) {
    base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
      break;
    }
    settled = true;
    size = roundDownToPage(size / 2, page);
  }
  if (base == MAP_FAILED) {
    return false;
  }
  char* const start = static_cast<char*>(base);
  if (settled && size >= 2 * page) {
    // The address space is limited: give half of what was found back, so that
    // the rest of the process (stdio, the export) still has room to work.
    const std::size_t kept = roundDownToPage(size / 2, page);
    munmap(start + kept, size - kept);
    size = kept;
  }
  // Small pages, even where the system would hand out huge ones by default:
  // the first touch of a huge page zeroes all of it at once, a stall longer
  // than the socket's queue lasts at high rates.
  madvise(start, size, MADV_NOHUGEPAGE);
  store.records = reinterpret_cast<capturedRecord*>(start);
  store.end = store.records;
  store.readyEnd = store.records;
  store.reservedBytes = size;
  return true;
}

void releaseStore(recordStore& store) {
  if (store.records != nullptr) {
    munmap(store.records, store.reservedBytes);
  }
  store = recordStore{};
}

bool growStore(recordStore& store) {
  if (store.readyBytes == store.writableBytes && !extendWritable(store, pageSize())) {
    return false;
  }
  // Many pages with one call cost less than as many faults on first touch.
  // Advice: should the call fail, the pages are faulted in as the records
  // reach them.
  const std::size_t step = std::min(kStorePrefaultBytes, store.writableBytes - store.readyBytes);
  madvise(reinterpret_cast<char*>(store.records) + store.readyBytes, step, MADV_POPULATE_WRITE);
  store.readyBytes += step;
  store.readyEnd = store.records + store.readyBytes / kRecordSize;
  return true;  // a step holds many records
}
