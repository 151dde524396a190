// The receive time: the wall clock in whole microseconds since the Unix epoch.
#pragma once

#include <time.h>

#include <cstdint>

// A clock reading as whole microseconds since the epoch, truncated toward zero
// (also before 1970, where the nanoseconds count up from a negative second).
constexpr int64_t toMicroseconds(const timespec& clock) {
  return (static_cast<int64_t>(clock.tv_sec) * 1'000'000'000 + clock.tv_nsec) / 1000;
}

// The wall clock now, in microseconds since the epoch. A vDSO call, so no
// system call on the per-datagram path.
inline int64_t wallClockMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return toMicroseconds(now);
}
