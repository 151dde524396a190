// A sweep: rising rates, one step each, every step of the same time with an
// idle pause between them. Its rates and how many numbers a step may use up
// of its stream's 28 bits. Pure: no clock, no socket.
#pragma once

#include <cstdint>
#include <vector>

#include "loadgen_schedule.h"

enum class sweepSpacing { geometric, linear };

// The most numbers a sweep may carry a stream to: 2^28 - 4,128,768. Within
// 4,128,768 of the top of a stream's 28 bits capture-report may read the
// stream and the next as one counter that went on, and past the top the
// numbers wrap, so that the steps' ranges would no longer rise.
constexpr uint64_t kSweepNumbersBound = (uint64_t{1} << 28) - 4'128'768;

constexpr uint32_t kMinSteps = 2;
constexpr uint32_t kMaxSteps = 1000;

struct sweepPlan {
  double from = 0;     // the first step's rate, datagrams a second, the run's total
  double to = 0;       // the last step's
  uint32_t steps = 0;  // 0: no sweep
  sweepSpacing spacing = sweepSpacing::geometric;
  double stepSeconds = 0;     // each step's time
  double pauseSeconds = 0.2;  // the idle time between one step's end and the next's start
};

// The steps' rates, rising from `from` to `to` (both exact): geometric, each
// the same ratio above the last; linear, each the same amount.
std::vector<double> sweepRates(const sweepPlan& plan);

// The most datagrams one sender sends in a step of `seconds` at `rate`: what
// its schedule makes due before the step's end. Constant: the bursts that
// start before it, ceil(rate * seconds / burst), whole. Poisson has no such
// bound, so its steps stop at one far past the mean m bursts, m + 10 sqrt(m)
// + 10 bursts, which a step reaches about never.
uint64_t stepCountBound(double rate, double seconds, scheduleKind kind, uint64_t burst);

// The most numbers the sweep sends in each of its `senders` streams: the sum
// of every step's bound at the step's share of its rate.
uint64_t streamNumbersBound(const sweepPlan& plan, uint32_t senders, scheduleKind kind,
                            uint64_t burst);
