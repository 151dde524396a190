// loadgen's pacing rule: how many datagrams to send now, or how long to wait,
// from the time since the start, the count sent so far and the schedule
// (loadgen_schedule.h). Pure, so that the rule is tested without a clock or a
// socket.
#pragma once

#include <algorithm>
#include <cstdint>

#include "loadgen_schedule.h"

// The most datagrams one sendmmsg call sends.
constexpr uint64_t kMaxBatch = 64;
// The most single datagrams sent at once when the sending falls behind: 16
// stay far below the 256 that a default receive buffer holds.
constexpr uint64_t kPacedBatch = 16;
// A wait longer than this is slept, all but its last kSpinNs; a shorter one
// is spun, since a sleep may overshoot by tens of microseconds.
constexpr int64_t kSleepAboveNs = 200'000;
constexpr int64_t kSpinNs = 100'000;

struct pacingStep {
  uint64_t send = 0;         // datagrams to send now; 0: none is due yet
  int64_t dueNs = 0;         // when none is due: the time since the start the next is
  int64_t sleepUntilNs = 0;  // when none is due: the time since the start to sleep
                             // until, or 0 to spin (look again at once)
};

// At elapsedNs since the start, with `sent` datagrams sent: unpaced (rate 0)
// a full batch; paced, the datagrams due by now (the first burst at the
// start), at most kPacedBatch single datagrams at once, and a burst in calls
// of kMaxBatch that never run into the next burst; never beyond count (0: no
// count). When none is due, when the next one is, and whether to sleep.
inline pacingStep paceSending(int64_t elapsedNs, uint64_t sent, schedule& plan, uint64_t count) {
  pacingStep step;
  step.send = kMaxBatch;
  if (plan.rate > 0) {
    const uint64_t due = dueBy(plan, elapsedNs, sent, kPacedBatch);
    if (due <= sent) {
      step.send = 0;
      step.dueNs = nextStartNs(plan, sent);
      if (step.dueNs - elapsedNs > kSleepAboveNs) {
        step.sleepUntilNs = step.dueNs - kSpinNs;
      }
      return step;
    }
    const uint64_t cap =
        plan.burst == 1 ? kPacedBatch : std::min(kMaxBatch, plan.burst - sent % plan.burst);
    step.send = std::min(due - sent, cap);
  }
  if (count != 0) {
    step.send = std::min(step.send, count - sent);
  }
  return step;
}
