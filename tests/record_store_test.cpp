// The record's layout as a datagram fills it, the receive time, and the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "capture_record.h"
#include "record_store.h"
#include "udp_sender.h"
#include "wall_clock.h"

namespace {

const std::vector<uint8_t> kDatagram = {
    0x00, 0x00, 0x00, 0x05,                          // [0:4)   netWordA, network order
    0x07, 0x00, 0x00, 0x00,                          // [4:8)   loggedWord = 7, host order
    0xa0, 0xa1, 0xa2, 0xa3,                          // [8:12)  not interpreted
    0x12, 0x34, 0x56, 0x78,                          // [12:16) netWordB, network order
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,  // [16:24) not interpreted
    0xb8, 0xb9,                                      // [24:26) not interpreted
    0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // [26:34) loggedValue, host order
};

TEST(ReceivedImage, ConvertsTheNetworkWordsAndKeepsTheRest) {
  const payloadStruct payload = storedImage(kDatagram);
  EXPECT_EQ(payload.netWordA, 5u);
  EXPECT_EQ(payload.loggedWord, 7u);
  EXPECT_EQ(payload.netWordB, 0x12345678u);
  EXPECT_EQ(payload.loggedValue, 0x010000000000002aull);  // read at the unaligned offset 26
  EXPECT_EQ(std::memcmp(payload.opaqueA, &kDatagram[8], 4), 0);
  EXPECT_EQ(std::memcmp(payload.opaqueB, &kDatagram[16], 10), 0);
}

TEST(ReceivedImage, MaximumValues) {
  const payloadStruct payload = storedImage(std::vector<uint8_t>(kPayloadSize, 0xff));
  EXPECT_EQ(payload.netWordA, 0xffffffffu);
  EXPECT_EQ(payload.loggedWord, 0xffffffffu);
  EXPECT_EQ(payload.netWordB, 0xffffffffu);
  EXPECT_EQ(payload.loggedValue, 0xffffffffffffffffull);
}

TEST(ReceiveTime, TruncatesTowardZero) {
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
  void TearDown() override { releaseStore(store); }
  recordStore store;
};

// Appends until the store refuses; returns how many records it took.
std::size_t fill(recordStore& store) {
  const std::vector<uint8_t> zeros(kRecordSize, 0);
  std::size_t count = 0;
  while (ensureRoom(store)) {
    capturedRecord& slot = nextSlot(store);
    EXPECT_EQ(&slot, store.records + count);
    // A fresh slot is all zeros: that is what a short datagram leaves behind.
    EXPECT_EQ(std::memcmp(&slot, zeros.data(), kRecordSize), 0);
    slot.payload.loggedWord = static_cast<uint32_t>(count);
    appendRecord(store, slot, static_cast<int64_t>(count) * 3);
    ++count;
  }
  EXPECT_EQ(storedRecords(store).size(), count);
  return count;
}

TEST_F(RecordStore, GrowsAcrossChunksWithoutMovingAndStopsWhenFull) {
  // Three chunks and a half: growth has to happen several times, and the last
  // chunk is a partial one.
  const std::size_t reserve = kStoreChunkBytes * 3 + kStoreChunkBytes / 2;
  ASSERT_TRUE(reserveStore(store, reserve));
  capturedRecord* const base = store.records;
  const std::size_t count = fill(store);
  EXPECT_EQ(count, reserve / kRecordSize);
  EXPECT_EQ(store.records, base);
  const std::span<const capturedRecord> records = storedRecords(store);
  for (std::size_t i = 0; i < count; i += 9973) {
    EXPECT_EQ(records[i].payload.loggedWord, static_cast<uint32_t>(i));
    EXPECT_EQ(records[i].receiveTimeUs, i * 3);
  }
  EXPECT_FALSE(ensureRoom(store));  // and stays full
}

TEST_F(RecordStore, SlotNotAppendedIsNotStored) {
  ASSERT_TRUE(reserveStore(store, 1 << 20));
  ASSERT_TRUE(ensureRoom(store));
  capturedRecord& first = nextSlot(store);  // a receive into it fails
  EXPECT_TRUE(storedRecords(store).empty());
  ASSERT_TRUE(ensureRoom(store));
  capturedRecord& slot = nextSlot(store);
  EXPECT_EQ(&slot, &first);
  slot.payload.loggedWord = 2;
  appendRecord(store, slot, 5);
  ASSERT_EQ(storedRecords(store).size(), 1u);
  EXPECT_EQ(storedRecords(store)[0].payload.loggedWord, 2u);
}

TEST_F(RecordStore, TinyReservationStillHoldsAPageOfRecords) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(reserveStore(store, page + 1));
  EXPECT_EQ(fill(store), page / kRecordSize);
}

TEST_F(RecordStore, NoReservationIsFullAtOnce) {
  EXPECT_FALSE(reserveStore(store, 1));
  EXPECT_FALSE(ensureRoom(store));
  EXPECT_TRUE(storedRecords(store).empty());
}

// What growth may take with the memory left: nothing once the reserve would
// be eaten into, even where some memory is still left.
TEST(StoreGrowth, KeepsTheReserveWhateverIsLeft) {
  constexpr std::size_t kPage = 4096;
  struct {
    const char* what;
    std::optional<uint64_t> headroom;
    std::size_t granted;
  } const cases[] = {
      {"no limit known", std::nullopt, kStoreChunkBytes},
      {"far more than a chunk left", uint64_t{1} << 40, kStoreChunkBytes},
      {"nothing left", 0, 0},
      {"32 MiB left, less than the reserve", 32 << 20, 0},
      {"exactly the reserve left", kMemoryReserveBytes, 0},
      {"less than a page beyond the reserve", kMemoryReserveBytes + kPage - 1, 0},
      {"a page and a bit beyond the reserve", kMemoryReserveBytes + kPage + 100, kPage},
      {"2 MiB beyond the reserve", kMemoryReserveBytes + (2 << 20), 2 << 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grantableBytes(c.headroom, kPage), c.granted) << c.what;
  }
}

}  // namespace
