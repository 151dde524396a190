// The store of captured records, packetCache's type. It lives in one address
// range reserved up front and made writable and faulted in piece by piece as it
// fills, so records never move: growing never copies, and a full store is a
// plain condition that the receive loop checks rather than a failed reallocation.
//
// Appending is three steps, so that a datagram is received straight into the
// store: ensureRoom makes sure there is a slot, nextSlot gives that zero-filled
// slot, appendRecord stamps it and makes it part of the store. A slot that is
// never appended (a failed receive) holds nothing that the store counts.
// receive_step.h puts the three together for a datagram, appendCopy for a
// record that already exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "capture_record.h"

struct recordStore {
  capturedRecord* records = nullptr;   // the first record, at the start of the range
  capturedRecord* end = nullptr;       // one past the last record appended
  capturedRecord* readyEnd = nullptr;  // one past the last slot whose page is in memory
  std::size_t readyBytes = 0;          // the part whose pages are in memory, from the start
  std::size_t writableBytes = 0;       // the writable part, from the start
  std::size_t reservedBytes = 0;       // the whole range
  const char* limitReached = nullptr;  // the memory limit that stopped growth, if one did
};

// The largest range the store asks for: far beyond any capture, and free to
// reserve because unused address space costs no memory.
constexpr std::size_t kStoreReserveBytes = std::size_t{1} << 40;
// How much of the range is made writable at a time.
constexpr std::size_t kStoreChunkBytes = std::size_t{64} << 20;
// How much of the writable part is faulted in at a time, ahead of the records:
// small enough that doing it stalls the loop far less than the socket's queue
// lasts, large enough that it happens once every 1,560 datagrams (64 KiB of
// 42-byte records).
constexpr std::size_t kStorePrefaultBytes = std::size_t{64} << 10;

// The memory that growth leaves to the rest of the process and the system.
// The export itself needs a few hundred KiB, but the page cache of the file it
// writes is charged to the same cgroup until written back, and the kernel
// keeps reserves of its own of tens of MiB on machines of this size: 64 MiB
// covers both, and costs about 1.6 M datagrams of capture, 16 s at 100,000/s.
constexpr std::size_t kMemoryReserveBytes = std::size_t{64} << 20;

// How much growth may make writable at once with headroomBytes of memory left
// (nothing: no limit is known): kStoreChunkBytes, or less, what the headroom
// leaves above kMemoryReserveBytes in whole pages; 0 when that is not even a
// page, and growth must stop.
std::size_t grantableBytes(std::optional<uint64_t> headroomBytes, std::size_t page);

// Reserves the store's address range, at most maxBytes, and leaves the store
// empty. When the address space is limited (RLIMIT_AS) it settles for less and
// leaves as much again to the rest of the process. Returns false when not even
// one page could be reserved; the store is then empty and full at once.
bool reserveStore(recordStore& store, std::size_t maxBytes = kStoreReserveBytes);

// Gives the range back. The receiver never calls it: its store lives until exit.
void releaseStore(recordStore& store);

// Readies the slots of the next 64 KiB, making more of the range writable
// first when the writable part is used up, as far as the memory left (see
// memory_headroom.h) allows without eating into kMemoryReserveBytes. Returns
// false when memory has run out, or would leave less than the reserve; then
// limitReached names the limit, if that was the cause. ensureRoom calls it
// when the ready slots are used up.
[[gnu::cold]] bool growStore(recordStore& store);

// Makes sure there is a slot for the next record: when the ready slots are
// used up it grows the store (growStore), within the memory left. Returns
// false when memory has run out.
inline bool ensureRoom(recordStore& store) {
  return store.end != store.readyEnd || growStore(store);
}

// The zero-filled slot in which the next record is built, once ensureRoom has
// said there is one. The same slot until appendRecord is called.
inline capturedRecord& nextSlot(recordStore& store) {
  return *store.end;
}

// Appends the record built in slot, the one that nextSlot gave, with its
// receive time.
inline void appendRecord(recordStore& store, capturedRecord& slot, int64_t receiveTimeUs) {
  slot.receiveTimeUs = static_cast<uint64_t>(receiveTimeUs);
  store.end = &slot + 1;
}

// Every record appended, in arrival order.
inline std::span<const capturedRecord> storedRecords(const recordStore& store) {
  return {store.records, store.end};
}

// Appends a copy of record, receive time included. Returns false, appending
// nothing, when memory has run out.
inline bool appendCopy(recordStore& store, const capturedRecord& record) {
  if (!ensureRoom(store)) {
    return false;
  }
  capturedRecord& slot = nextSlot(store);
  slot.payload = record.payload;
  appendRecord(store, slot, static_cast<int64_t>(record.receiveTimeUs));
  return true;
}
