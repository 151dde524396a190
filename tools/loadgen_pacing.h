// loadgen's pacing rule: how many datagrams to send now, or how long to wait,
// from the time since the start and the count sent so far. Pure, so that the
// rule is tested without a clock or a socket.
#pragma once

#include <algorithm>
#include <cstdint>

// The most datagrams one sendmmsg call sends.
constexpr uint64_t kMaxBatch = 64;
// The largest burst at a set rate: 16 datagrams stay far below the 256 that a
// default receive buffer holds.
constexpr uint64_t kPacedBatch = 16;
// A wait longer than this is slept, all but its last kSpinNs; a shorter one
// is spun, since a sleep may overshoot by tens of microseconds.
constexpr int64_t kSleepAboveNs = 200'000;
constexpr int64_t kSpinNs = 100'000;

struct pacingStep {
  uint64_t send = 0;         // datagrams to send now; 0: none is due yet
  int64_t sleepUntilNs = 0;  // when none is due: the time since the start to sleep
                             // until, or 0 to spin (look again at once)
};

// At elapsedNs since the start, with `sent` datagrams sent: at `rate` a second
// (0: as fast as possible) the datagrams due by now are floor(elapsed * rate)
// + 1, the first at the start; at most kPacedBatch of them at once (kMaxBatch
// unpaced), and never beyond count (0: no count). When none is due, the next
// one is due at sent / rate.
inline pacingStep paceSending(int64_t elapsedNs, uint64_t sent, double rate, uint64_t count) {
  pacingStep step;
  step.send = kMaxBatch;
  if (rate > 0) {
    const auto due = static_cast<uint64_t>(static_cast<double>(elapsedNs) * rate / 1e9) + 1;
    if (due <= sent) {
      const auto nextDueNs = static_cast<int64_t>(static_cast<double>(sent) * 1e9 / rate);
      step.send = 0;
      if (nextDueNs - elapsedNs > kSleepAboveNs) {
        step.sleepUntilNs = nextDueNs - kSpinNs;
      }
      return step;
    }
    step.send = std::min(due - sent, kPacedBatch);
  }
  if (count != 0) {
    step.send = std::min(step.send, count - sent);
  }
  return step;
}
