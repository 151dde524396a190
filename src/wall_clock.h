// The clocks, one reader for each kind: the wall clock (the receive time, in
// whole microseconds since the Unix epoch; in nanoseconds beside a kernel's
// stamp), and the monotonic clock for intervals and deadlines.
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

// The wall clock now, in nanoseconds since the epoch.
inline int64_t wallClockNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The monotonic clock now, in nanoseconds from an arbitrary start: for
// intervals and deadlines, which a step of the wall clock must not move.
inline int64_t monotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
