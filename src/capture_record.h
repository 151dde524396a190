// The captured record, the datagram layout it mirrors, and the two process-wide
// values shared by the capture path and the export: packetCache and id.
#pragma once

#include <arpa/inet.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The exact image of the first 34 bytes of a datagram. The datagram is received
// straight into it, so its layout is the wire layout; packed, so that the 64-bit
// value sits at byte offset 26 with no gap in front of it.
struct [[gnu::packed]] payloadStruct {
  uint32_t netWordA;     // [0:4)   network order on the wire, host order once stored
  uint32_t loggedWord;   // [4:8)   sender's host order, CSV column 1
  uint8_t opaqueA[4];    // [8:12)  not interpreted
  uint32_t netWordB;     // [12:16) network order on the wire, host order once stored
  uint8_t opaqueB[10];   // [16:26) not interpreted
  uint64_t loggedValue;  // [26:34) sender's host order, CSV column 2
};

constexpr std::size_t kPayloadSize = 34;
static_assert(sizeof(payloadStruct) == kPayloadSize);
static_assert(offsetof(payloadStruct, netWordA) == 0);
static_assert(offsetof(payloadStruct, loggedWord) == 4);
static_assert(offsetof(payloadStruct, netWordB) == 12);
static_assert(offsetof(payloadStruct, loggedValue) == 26);

// One datagram and the moment it was handled. Packed as well: 42 bytes a record
// instead of 48, which is what millions of records cost in memory.
struct [[gnu::packed]] capturedRecord {
  payloadStruct payload;
  uint64_t receiveTimeUs;  // microseconds since the Unix epoch, wall clock
};

constexpr std::size_t kRecordSize = 42;
static_assert(sizeof(capturedRecord) == kRecordSize);
static_assert(offsetof(capturedRecord, receiveTimeUs) == kPayloadSize);

// The store of captured records, in arrival order. It lives in one address range
// reserved up front and made writable chunk by chunk as it fills, so records
// never move: growing costs one mprotect per chunk and never copies, and a full
// store is a plain, checkable condition rather than a failed reallocation.
struct recordStore {
  capturedRecord* records = nullptr;  // start of the reserved range
  std::size_t count = 0;              // records appended
  std::size_t prefaultedBytes = 0;    // the part whose pages are in memory, from the start
  std::size_t writableBytes = 0;      // the writable part, from the start
  std::size_t reservedBytes = 0;      // the whole range
};

extern recordStore packetCache;
extern std::string id;

// The largest range the store asks for: far beyond any capture, and free to
// reserve because unused address space costs no memory.
constexpr std::size_t kStoreReserveBytes = std::size_t{1} << 40;
// How much of the range is made writable at a time.
constexpr std::size_t kStoreChunkBytes = std::size_t{64} << 20;
// How much of the writable part is faulted in at a time, ahead of the records.
constexpr std::size_t kStorePrefaultBytes = std::size_t{64} << 10;

// Reserves the store's address range, at most maxBytes. When the address space
// is limited (RLIMIT_AS) it settles for less and leaves as much again to the rest
// of the process. Returns false when not even one page could be reserved; the
// store is then empty and full at once.
bool reserveStore(recordStore& store, std::size_t maxBytes = kStoreReserveBytes);

// Makes room for more records: faults in the next 64 KiB of the writable part,
// making the next chunk writable first when none is left (smaller chunks when
// memory is short). Returns the slot for the next record (at store.count), or
// nullptr when nothing more can be had.
capturedRecord* growStore(recordStore& store);

// The append position of a loop that appends many records: kept in locals,
// which the compiler holds in registers, where the store's own fields would be
// reloaded from memory after every system call.
struct appendCursor {
  capturedRecord* next;   // the slot of the next record
  capturedRecord* limit;  // the end of the prefaulted part
};

// The end of the records that fit in the prefaulted part.
inline capturedRecord* prefaultedEnd(const recordStore& store) {
  return store.records + store.prefaultedBytes / kRecordSize;
}

inline appendCursor openCursor(const recordStore& store) {
  return {store.records + store.count, prefaultedEnd(store)};
}

// Hands the records appended through the cursor over to the store.
inline void closeCursor(recordStore& store, const appendCursor& cursor) {
  store.count = static_cast<std::size_t>(cursor.next - store.records);
}

// Makes room for the next record when the cursor has reached the end of the
// prefaulted part. Returns false when memory has run out.
inline bool cursorHasRoom(recordStore& store, appendCursor& cursor) {
  if (cursor.next != cursor.limit) [[likely]] {
    return true;
  }
  closeCursor(store, cursor);
  const bool grown = growStore(store) != nullptr;
  cursor.limit = prefaultedEnd(store);
  return grown;
}

// cursor.next is the zero-filled slot in which the next record is built; it
// becomes part of the store only here, so a failed receive into it stores nothing.
inline void appendAtCursor(appendCursor& cursor, int64_t receiveTimeUs) {
  cursor.next->receiveTimeUs = static_cast<uint64_t>(receiveTimeUs);
  ++cursor.next;
}

// Converts the two network-order words of a received image to host order.
inline void convertByteOrder(payloadStruct& payload) {
  payload.netWordA = ntohl(payload.netWordA);
  payload.netWordB = ntohl(payload.netWordB);
}

// The record image of a datagram: its first 34 bytes, zeros beyond a shorter
// one, with the network-order words converted. Gives the same image as a
// receive into a fresh slot.
payloadStruct decodeDatagram(std::span<const uint8_t> datagram);

// A clock reading as whole microseconds since the epoch, truncated toward zero
// (also before 1970, where the nanoseconds count up from a negative second).
constexpr int64_t toMicroseconds(const timespec& clock) {
  return (static_cast<int64_t>(clock.tv_sec) * 1'000'000'000 + clock.tv_nsec) / 1000;
}

// The wall clock now, in microseconds since the epoch (vDSO, no system call).
inline int64_t wallClockMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return toMicroseconds(now);
}
