// loadgen's pacing rule and its schedules: the count due at a time, the
// choice between sleeping and spinning, the caps on a batch, the generator's
// gaps and the shapes they make.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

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
      // 666.67 ns apart: a period rounded to whole nanoseconds would be 1,000 ahead
      // (666) or 750 behind (667) after a second.
      {"a period of no whole nanoseconds does not drift", 1'000'000'000, 1'500'000, 1.5e6, 0, 1, 0},
  };
  for (const auto& c : cases) {
    schedule constant = makeSchedule(scheduleKind::constant, c.rate, 1, 0);
    const pacingStep step = paceSending(c.elapsedNs, c.sent, constant, c.count);
    EXPECT_EQ(step.send, c.send) << c.what;
    EXPECT_EQ(step.sleepUntilNs, c.sleepUntilNs) << c.what;
  }
}

TEST(Schedule, TheGeneratorGivesTheSameNumbersEverywhere) {
  // splitmix64's published outputs for seed 0.
  splitmix64 generator{0};
  EXPECT_EQ(nextRandom(generator), 0xe220a8397b1dcdafu);
  EXPECT_EQ(nextRandom(generator), 0x6e789e6aa1b965f4u);
  EXPECT_EQ(nextRandom(generator), 0x06c45d188009454fu);
  // Seed 42: the first output is 0xbdd732262feb6e95, whose top 53 bits over
  // 2^53 are u = 0.7415648787718233; -ln(1 - u) = 1.3531105982440144.
  generator.state = 42;
  EXPECT_NEAR(nextExponential(generator, 1e6), 1353110.5982440144, 1e-6);
  generator.state = 0;
  EXPECT_EQ(nextUniform(generator), static_cast<double>(0xe220a8397b1dcdafu >> 11) * 0x1p-53);
}

// One sendmmsg call of the simulated sender: when, and how many.
struct sendCall {
  int64_t atNs;
  uint64_t datagrams;
};

// Sends count datagrams by paceSending on a clock that jumps to each due
// time and a send that takes no time.
std::vector<sendCall> simulate(schedule s, uint64_t count) {
  std::vector<sendCall> calls;
  int64_t now = 0;
  for (uint64_t sent = 0; sent < count;) {
    const pacingStep step = paceSending(now, sent, s, count);
    if (step.send == 0) {
      now = std::max(step.dueNs, now + 1);
      continue;
    }
    calls.push_back({now, step.send});
    sent += step.send;
  }
  return calls;
}

TEST(Schedule, PoissonStartsForASeedAreThoseOfItsGaps) {
  // Seed 42 at 1,000 a second (a mean gap of 1 ms): gaps of 1353110.598,
  // 174246.718, 326563.077 and 421885.259 ns; each start is their running sum,
  // rounded up to the nanosecond. With bursts of 4 at 4,000 a second the mean
  // gap is the same, and so are the starts.
  const std::vector<int64_t> starts = {0, 1353111, 1527358, 1853921, 2275806};
  for (const uint64_t burst : {1, 4}) {
    const auto calls = simulate(
        makeSchedule(scheduleKind::poisson, 1000.0 * static_cast<double>(burst), burst, 42),
        5 * burst);
    ASSERT_EQ(calls.size(), starts.size()) << burst;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(calls[i].atNs, starts[i]) << burst << " " << i;
      EXPECT_EQ(calls[i].datagrams, burst) << burst << " " << i;
    }
  }
}

TEST(Schedule, GapsHaveTheRatesMeanAndTheShapesVariation) {
  struct {
    scheduleKind kind;
    double rate;
    double variation;  // the coefficient of variation of the gaps
  } cases[] = {
      {scheduleKind::constant, 3000, 0},  // 333,333.3 ns apart
      {scheduleKind::poisson, 3000, 1},
      {scheduleKind::poisson, 250'000, 1},
  };
  for (const auto& c : cases) {
    // Each datagram's send time: two starts may fall in one nanosecond.
    std::vector<int64_t> times;
    for (const sendCall& call : simulate(makeSchedule(c.kind, c.rate, 1, 7), 100'001)) {
      times.insert(times.end(), call.datagrams, call.atNs);
    }
    ASSERT_EQ(times.size(), 100'001u);
    double sum = 0;
    double squares = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      const auto gap = static_cast<double>(times[i] - times[i - 1]);
      sum += gap;
      squares += gap * gap;
    }
    const double mean = sum / 100'000;
    const double deviation = std::sqrt(squares / 100'000 - mean * mean);
    EXPECT_NEAR(mean, 1e9 / c.rate, 1e9 / c.rate * 0.01) << c.rate;
    EXPECT_NEAR(deviation / mean, c.variation, 0.02) << c.rate;
  }
}

TEST(Schedule, BurstsOfNBackToBackAtThePeriod) {
  struct {
    uint64_t burst;
    double rate;
    int64_t periodNs;
    std::vector<uint64_t> calls;  // the sendmmsg calls of one burst
  } cases[] = {
      {8, 8000, 1'000'000, {8}},
      {64, 640, 100'000'000, {64}},
      {100, 1000, 100'000'000, {64, 36}},  // more than one call takes, none into the next
      {3, 1000, 3'000'000, {3}},
  };
  for (const auto& c : cases) {
    const auto calls =
        simulate(makeSchedule(scheduleKind::constant, c.rate, c.burst, 0), 10 * c.burst);
    ASSERT_EQ(calls.size(), 10 * c.calls.size()) << c.burst;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::size_t burst = i / c.calls.size();
      EXPECT_EQ(calls[i].atNs, static_cast<int64_t>(burst) * c.periodNs) << c.burst << " " << i;
      EXPECT_EQ(calls[i].datagrams, c.calls[i % c.calls.size()]) << c.burst << " " << i;
    }
  }
}

TEST(Schedule, ABurstBehindItsTimeIsStillSentWhole) {
  // Bursts of 8 every millisecond, 2.5 ms late: bursts 0, 1 and 2 are due,
  // each sent by itself; then burst 3 waits for its time, 3 ms.
  schedule bursts = makeSchedule(scheduleKind::constant, 8000, 8, 0);
  uint64_t sent = 0;
  for (int i = 0; i < 3; ++i) {
    const pacingStep step = paceSending(2'500'000, sent, bursts, 0);
    EXPECT_EQ(step.send, 8u) << i;
    sent += step.send;
  }
  const pacingStep wait = paceSending(2'500'000, sent, bursts, 0);
  EXPECT_EQ(wait.send, 0u);
  EXPECT_EQ(wait.dueNs, 3'000'000);
  EXPECT_EQ(wait.sleepUntilNs, 3'000'000 - kSpinNs);
  // A send cut short (sendmmsg took 5 of 8): the rest at once.
  EXPECT_EQ(paceSending(3'000'000, sent + 5, bursts, 0).send, 3u);
}

// When the last datagram was due, and the schedule's length: that plus one
// period (poisson: the gaps drawn, the last included).
TEST(Schedule, TheLastDueAndTheScheduleLength) {
  struct {
    const char* what;
    uint64_t burst;
    uint64_t sent;
    double lastDueMs;
    double lengthMs;
  } cases[] = {
      {"single datagrams", 1, 1000, 999, 1000},
      {"one burst of ten", 10, 10, 0, 10},
      {"bursts of ten, the last short", 10, 25, 20, 30},
      {"one datagram", 1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    const schedule s = makeSchedule(scheduleKind::constant, 1000, c.burst, 0);
    EXPECT_DOUBLE_EQ(lastDueNs(s, c.sent), c.lastDueMs * 1e6) << c.what;
    EXPECT_DOUBLE_EQ(scheduleLengthNs(s, c.sent), c.lengthMs * 1e6) << c.what;
  }
  // Poisson, bursts of 2: the sum of the gaps drawn for the bursts sent, the
  // last burst's gap included, however far the starts drawn ran ahead.
  schedule poisson = makeSchedule(scheduleKind::poisson, 1000, 2, 7);
  splitmix64 gaps{7};
  std::vector<double> starts = {0};
  for (int i = 0; i < 40; ++i) {
    starts.push_back(starts.back() + nextExponential(gaps, 2e6));
  }
  dueBy(poisson, static_cast<int64_t>(starts[30]) + 1, 0, 1000);  // 31 bursts started
  EXPECT_DOUBLE_EQ(scheduleLengthNs(poisson, 0), 0);
  EXPECT_DOUBLE_EQ(scheduleLengthNs(poisson, 62), starts[31]);  // 31 bursts: the next start
  EXPECT_DOUBLE_EQ(scheduleLengthNs(poisson, 41), starts[21]);  // the 21st burst, short
  EXPECT_DOUBLE_EQ(scheduleLengthNs(poisson, 2), starts[1]);
}

}  // namespace
