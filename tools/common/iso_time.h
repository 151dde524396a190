// A wall-clock time as both tools write it: ISO 8601 in UTC, to the
// microsecond.
#pragma once

#include <cstdint>
#include <string>

// Microseconds since the epoch as ISO 8601 UTC: 2026-12-22T16:30:00.123456Z.
std::string isoTime(uint64_t microseconds);
