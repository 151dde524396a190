/*
 * Checks how datagram bytes turn into a payloadStruct, how a timespec turns into microseconds, and
 * how the record store hands out slots until it is full. The store tests share a fixture that
 * unmaps the reservation afterwards. Their helper goes through one append cycle: open a cursor,
 * ask for room, write the slot, append it with its receive time, and close the cursor before
 * reading the count.
 */
#include "capture_record.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// The filler bytes all differ, so a field read from a shifted offset shows up. Both ends of
// loggedValue are non-zero, so a reversed byte order shows too.
const std::vector<uint8_t> kDatagram = {
    0x00, 0x00, 0x00, 0x05,                          // [0:4)   netWordA, network order
    0x07, 0x00, 0x00, 0x00,                          // [4:8)   loggedWord = 7, host order
    0xa0, 0xa1, 0xa2, 0xa3,                          // [8:12)  not interpreted
    0x12, 0x34, 0x56, 0x78,                          // [12:16) netWordB, network order
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,  // [16:24) not interpreted
    0xb8, 0xb9,                                      // [24:26) not interpreted
    0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // [26:34) loggedValue, host order
};

// The host-order expectations hold on a little-endian machine. There, netWordA left unconverted
// would read 0x05000000 instead of 5.
TEST(DecodeDatagram, ConvertsTheNetworkWordsAndKeepsTheRest) {
  const payloadStruct payload = decodeDatagram(kDatagram);
  EXPECT_EQ(payload.netWordA, 5u);
  EXPECT_EQ(payload.loggedWord, 7u);
  EXPECT_EQ(payload.netWordB, 0x12345678u);
  EXPECT_EQ(payload.loggedValue, 0x010000000000002aull);  // read at the unaligned offset 26
  EXPECT_EQ(std::memcmp(payload.opaqueA, &kDatagram[8], 4), 0);
  EXPECT_EQ(std::memcmp(payload.opaqueB, &kDatagram[16], 10), 0);
}

TEST(DecodeDatagram, MaximumValues) {
  const std::vector<uint8_t> ones(kPayloadSize, 0xff);
  const payloadStruct payload = decodeDatagram(ones);
  EXPECT_EQ(payload.netWordA, 0xffffffffu);
  EXPECT_EQ(payload.loggedWord, 0xffffffffu);
  EXPECT_EQ(payload.loggedValue, 0xffffffffffffffffull);
}

TEST(DecodeDatagram, ShortDatagramsAreZeroFilledLongOnesCut) {
  // Lengths 0 to 44 cut the datagram inside every field and then run ten bytes past the payload.
  for (std::size_t length = 0; length <= kDatagram.size() + 10; ++length) {
    std::vector<uint8_t> datagram(kDatagram);
    datagram.resize(length, 0xee);  // bytes past 34 must not matter
    std::vector<uint8_t> expected(kDatagram.begin(),
                                  kDatagram.begin() + std::min(length, kPayloadSize));
    expected.resize(kPayloadSize, 0);
    // The expected image is zero-filled first and converted afterwards, so a network word cut in
    // half keeps its leading bytes: at length 13, netWordB is 0x12000000.
    payloadStruct image{};
    std::memcpy(&image, expected.data(), kPayloadSize);
    convertByteOrder(image);

    const payloadStruct payload = decodeDatagram(datagram);
    EXPECT_EQ(std::memcmp(&payload, &image, kPayloadSize), 0) << "length " << length;
  }
}

TEST(ReceiveTime, TruncatesTowardZero) {
  // tv_nsec counts forward even before the epoch: {-2, 999'999'500} is -2 s + 0.9999995 s.
  // Dividing the nanoseconds alone would give -2'000'000 + 999'999 = -1'000'001, one too low.
  struct {
    timespec clock;
    int64_t micros;
  } const cases[] = {
      {{1, 999}, 1'000'000},
      {{1, 1'999}, 1'000'001},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123'456},
      {{-1, 500'000'000}, -500'000},    // -0.5 s
      {{-2, 999'999'500}, -1'000'000},  // -1.0000005 s truncates to -1 s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toMicroseconds(c.clock), c.micros) << c.clock.tv_sec << "." << c.clock.tv_nsec;
  }
}

class RecordStore : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well. A test whose reservation was refused has nothing to unmap.
  void TearDown() override {
    if (store.records != nullptr) {
      munmap(store.records, store.reservedBytes);
    }
  }
  recordStore store;
};

// Appends until the store refuses; returns how many records it took.
std::size_t fill(recordStore& store) {
  appendCursor cursor = openCursor(store);
  const std::vector<uint8_t> zeros(kRecordSize, 0);
  // The loop has no bound of its own: it relies on cursorHasRoom turning false at the end of the
  // reservation.
  for (std::size_t i = 0;; ++i) {
    if (!cursorHasRoom(store, cursor)) {
      break;
    }
    capturedRecord* const slot = cursor.next;
    EXPECT_EQ(slot, store.records + i);
    // A fresh slot is all zeros: that is what a short datagram leaves behind.
    EXPECT_EQ(std::memcmp(slot, zeros.data(), kRecordSize), 0);
    // The index goes into the payload and three times the index into the receive time, so callers
    // can recognise each record later.
    slot->payload.loggedWord = static_cast<uint32_t>(i);
    appendAtCursor(cursor, static_cast<int64_t>(i) * 3);
  }
  closeCursor(store, cursor);
  return store.count;
}

TEST_F(RecordStore, GrowsAcrossChunksWithoutMovingAndStopsWhenFull) {
  // Three chunks and a half: growth has to happen several times, and the last
  // chunk is a partial one.
  const std::size_t reserve = kStoreChunkBytes * 3 + kStoreChunkBytes / 2;
  ASSERT_TRUE(reserveStore(store, reserve));
  capturedRecord* const base = store.records;
  const std::size_t count = fill(store);
  // The division rounds down: leftover bytes too few for a whole record hold none.
  EXPECT_EQ(count, reserve / kRecordSize);
  EXPECT_EQ(store.records, base);
  // A stride of 9973 samples records throughout the store without reading each one. Record 9973,
  // for example, must carry the receive time 29919.
  for (std::size_t i = 0; i < count; i += 9973) {
    EXPECT_EQ(store.records[i].payload.loggedWord, static_cast<uint32_t>(i));
    EXPECT_EQ(store.records[i].receiveTimeUs, i * 3);
  }
  appendCursor cursor = openCursor(store);
  EXPECT_FALSE(cursorHasRoom(store, cursor));  // and stays full
}

TEST_F(RecordStore, TinyReservationStillHoldsAPageOfRecords) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // The odd byte past the page adds no room: with 4096-byte pages, asking for 4097 bytes gives
  // 4096 / kRecordSize records.
  ASSERT_TRUE(reserveStore(store, page + 1));
  EXPECT_EQ(fill(store), page / kRecordSize);
}

TEST_F(RecordStore, NoReservationIsFullAtOnce) {
  EXPECT_FALSE(reserveStore(store, 1));
  appendCursor cursor = openCursor(store);
  EXPECT_FALSE(cursorHasRoom(store, cursor));
  EXPECT_EQ(store.count, 0u);
}

}  // namespace
