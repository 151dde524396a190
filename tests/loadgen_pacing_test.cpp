// loadgen's pacing rule: the count due at a time, the choice between sleeping
// and spinning, and the caps on a batch.
#include <gtest/gtest.h>

#include <cstdint>

#include "loadgen_pacing.h"

namespace {

TEST(Pacing, DueCountSleepOrSpinAndTheBatchCaps) {
  struct {
    const char* what;
    int64_t elapsedNs;
    uint64_t sent;
    double rate;
    uint64_t count;
    uint64_t send;
    int64_t sleepUntilNs;
  } cases[] = {
      {"unpaced: a full batch", 0, 0, 0, 0, kMaxBatch, 0},
      {"unpaced: no further than the count", 5'000'000, 90, 0, 100, 10, 0},
      {"the first datagram is due at the start", 0, 0, 1000, 0, 1, 0},
      {"every one due by now", 5'500'000, 3, 1000, 0, 3, 0},
      {"due exactly at its time", 3'000'000, 3, 1000, 0, 1, 0},
      {"a long wait is slept, all but its end spun", 0, 1, 1000, 0, 0, 1'000'000 - kSpinNs},
      {"a wait in the middle of a gap", 400'000, 1, 1000, 0, 0, 1'000'000 - kSpinNs},
      {"a short wait is spun", 0, 1, 10'000, 0, 0, 0},
      {"a wait of exactly the threshold is spun", 0, 1, 5'000, 0, 0, 0},
      {"a wait just over the threshold is slept", 0, 1, 4'999, 0, 0,
       static_cast<int64_t>(1e9 / 4'999) - kSpinNs},
      {"far behind: at most a paced batch", 1'000'000, 0, 1e6, 0, kPacedBatch, 0},
      {"far behind, near the count: the count", 1'000'000, 95, 1e6, 100, 5, 0},
  };
  for (const auto& c : cases) {
    const pacingStep step = paceSending(c.elapsedNs, c.sent, c.rate, c.count);
    EXPECT_EQ(step.send, c.send) << c.what;
    EXPECT_EQ(step.sleepUntilNs, c.sleepUntilNs) << c.what;
  }
}

}  // namespace
