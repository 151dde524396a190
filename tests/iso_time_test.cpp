// Receive times as UTC text.
#include "iso_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint64_t kStartUs = 1'797'958'162'000'000;  // 2026-12-22T16:49:22Z

TEST(IsoTime, MicrosecondsAsUtc) {
  EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(isoTime(kStartUs + 123456), "2026-12-22T16:49:22.123456Z");
  EXPECT_EQ(isoTime(951782400'000001), "2000-02-29T00:00:00.000001Z");
}

}  // namespace
