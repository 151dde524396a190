#include "capture_record.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

recordStore packetCache;
std::string id;

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t pageSize() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t roundDownToPage(std::size_t bytes, std::size_t page) {
  return bytes / page * page;
}

}  // namespace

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
  char* start = static_cast<char*>(base);
  if (settled && size >= 2 * page) {
    // The address space is limited: give half of what was found back, so that
    // the rest of the process (stdio, the export) still has room to work.
    const std::size_t kept = roundDownToPage(size / 2, page);
    munmap(start + kept, size - kept);
    size = kept;
  } else if (size > 2 * kHugePageBytes) {
    // Start on a huge-page boundary, so that every chunk can be backed by them.
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t skip = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    if (skip != 0) {
      munmap(start, skip);
      start += skip;
      size -= skip;
    }
  }
  // Huge pages where the system offers them: one fault per 2 MiB of records
  // instead of one per 4 KiB, and fewer TLB misses on the hot path. Advice
  // only; without it the store works the same.
  madvise(start, size, MADV_HUGEPAGE);
  store.records = reinterpret_cast<capturedRecord*>(start);
  store.reservedBytes = size;
  return true;
}

capturedRecord* growStore(recordStore& store) {
  const std::size_t page = pageSize();
  char* const base = reinterpret_cast<char*>(store.records);
  // Smaller chunks when a large one is refused: strict overcommit or a data
  // limit may still grant part of it, and every record counts.
  for (std::size_t chunk = kStoreChunkBytes; chunk >= page; chunk /= 2) {
    const std::size_t want = std::min(chunk, store.reservedBytes - store.writableBytes);
    if (want == 0) {
      return nullptr;
    }
    if (mprotect(base + store.writableBytes, want, PROT_READ | PROT_WRITE) == 0) {
      store.writableBytes += want;
      store.committed = store.writableBytes / kRecordSize;
      return store.records + store.count;  // a page holds many records
    }
  }
  return nullptr;
}

payloadStruct decodeDatagram(std::span<const uint8_t> datagram) {
  payloadStruct payload{};
  if (!datagram.empty()) {
    std::memcpy(&payload, datagram.data(), std::min(datagram.size(), kPayloadSize));
  }
  convertByteOrder(payload);
  return payload;
}
