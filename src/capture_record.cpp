#include "capture_record.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

recordStore packetCache;
std::string id;

namespace {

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
  }
  // Small pages, even where the system would hand out huge ones by default:
  // a first touch of a 2 MiB page zeroes it all at once, and on a virtual
  // machine that stalled the receive loop for 2-8 ms, longer than the socket's
  // queue lasts at 100,000 datagrams a second (measured: 72-1949 datagrams
  // lost in 3 of 6 runs of 1 M at real-time priority, none with 4 KiB pages).
  madvise(start, size, MADV_NOHUGEPAGE);
  store.records = reinterpret_cast<capturedRecord*>(start);
  store.reservedBytes = size;
  return true;
}

namespace {

// Makes the next chunk of the range writable. Smaller chunks when a large one is
// refused: strict overcommit or a data limit may still grant part of it, and
// every record counts.
bool extendWritable(recordStore& store, std::size_t page) {
  char* const base = reinterpret_cast<char*>(store.records);
  for (std::size_t chunk = kStoreChunkBytes; chunk >= page; chunk /= 2) {
    const std::size_t want = std::min(chunk, store.reservedBytes - store.writableBytes);
    if (want == 0) {
      return false;
    }
    if (mprotect(base + store.writableBytes, want, PROT_READ | PROT_WRITE) == 0) {
      store.writableBytes += want;
      return true;
    }
  }
  return false;
}

}  // namespace

capturedRecord* growStore(recordStore& store) {
  const std::size_t page = pageSize();
  if (store.prefaultedBytes == store.writableBytes && !extendWritable(store, page)) {
    return nullptr;
  }
  // Faulting in 16 pages with one call costs about 2 us a page on a virtual
  // machine against 3.5 us for each page faulted on first touch, and stalls
  // the loop for tens of microseconds only. Advice: should the call fail, the
  // pages are faulted in as the records reach them.
  const std::size_t step =
      std::min(kStorePrefaultBytes, store.writableBytes - store.prefaultedBytes);
  madvise(reinterpret_cast<char*>(store.records) + store.prefaultedBytes, step,
          MADV_POPULATE_WRITE);
  store.prefaultedBytes += step;
  return store.records + store.count;  // a page holds many records
}

payloadStruct decodeDatagram(std::span<const uint8_t> datagram) {
  payloadStruct payload{};
  if (!datagram.empty()) {
    std::memcpy(&payload, datagram.data(), std::min(datagram.size(), kPayloadSize));
  }
  convertByteOrder(payload);
  return payload;
}
