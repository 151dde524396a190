// The captured record, the datagram layout it mirrors, and the two process-wide
// values shared by the capture path and the export: packetCache and id.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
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

// Converts the two network-order words of a received image to host order, in
// place; no other byte is touched.
inline void convertByteOrder(payloadStruct& payload) {
  payload.netWordA = ntohl(payload.netWordA);
  payload.netWordB = ntohl(payload.netWordB);
}

// The store of captured records, in arrival order (record_store.h), and the run
// identifier, argument 3 verbatim. Defined before main runs; the receive loop
// appends to packetCache, start-up assigns id, the export reads both.
struct recordStore;
extern recordStore packetCache;
extern std::string id;
