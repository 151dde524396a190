/*
 * Splits the count into whole seconds, which gmtime_r and strftime turn into a date, and a
 * six-digit remainder: 1500000 gives 1970-01-01T00:00:01.500000Z.
 */
#include "iso_time.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

std::string isoTime(uint64_t microseconds) {
  const auto seconds = static_cast<time_t>(microseconds / 1'000'000);
  tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) {
    return "out of range";
  }
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%06" PRIu64 "Z", microseconds % 1'000'000);
  return text;
}
