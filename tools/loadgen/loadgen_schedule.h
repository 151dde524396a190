// When loadgen's datagrams are due: evenly spaced (constant) or at
// exponentially distributed gaps (poisson), one datagram or a burst of N back
// to back at each start. The gaps come from a generator of our own, so that
// one seed gives the same gaps with every compiler and library (the standard
// library's distributions differ between implementations). Pure: tested
// without a clock.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

// splitmix64: a 64-bit state that steps by a fixed odd constant, its output a
// mix of the state. Every seed is a good one, zero included.
struct splitmix64 {
  uint64_t state = 0;
};

inline uint64_t nextRandom(splitmix64& generator) {
  uint64_t z = (generator.state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Uniform in [0, 1), from the top 53 bits: every value a double holds exactly.
inline double nextUniform(splitmix64& generator) {
  return static_cast<double>(nextRandom(generator) >> 11) * 0x1p-53;
}

// Exponentially distributed with the given mean, by the inverse of its
// distribution function; 1 - u lies in (0, 1], so the logarithm is finite.
inline double nextExponential(splitmix64& generator, double mean) {
  return -mean * std::log(1.0 - nextUniform(generator));
}

enum class scheduleKind { constant, poisson };

struct schedule {
  scheduleKind kind = scheduleKind::constant;
  double rate = 0;     // datagrams a second, the mean; 0: as fast as possible
  uint64_t burst = 1;  // datagrams sent back to back at each start
  splitmix64 generator;
  // poisson: the bursts started so far, and when the next one starts (ns from
  // the start; the first starts at 0)
  uint64_t started = 0;
  double nextStartNs = 0;
  double lastStartNs = 0;  // poisson: when the latest burst started
  // poisson: when the latest bursts started, burst k at recentStarts[k % 32]:
  // more than the bursts that the starts drawn ever run ahead of those sent.
  std::array<double, 32> recentStarts{};
};

inline schedule makeSchedule(scheduleKind kind, double rate, uint64_t burst, uint64_t seed) {
  schedule s;
  s.kind = kind;
  s.rate = rate;
  s.burst = burst;
  s.generator.state = seed;
  return s;
}

// The mean time from one burst's start to the next: burst / rate seconds.
inline double meanGapNs(const schedule& plan) {
  return 1e9 * static_cast<double>(plan.burst) / plan.rate;
}

// The datagrams due by elapsedNs (rate above 0): those of every burst started
// by then. Constant: burst k starts at k * burst / rate exactly, worked out
// from k, so the schedule never drifts. Poisson: the starts are drawn as
// time reaches them, but never more than enough to cover sent + want.
inline uint64_t dueBy(schedule& plan, int64_t elapsedNs, uint64_t sent, uint64_t want) {
  if (plan.kind == scheduleKind::constant) {
    const double bursts =
        static_cast<double>(elapsedNs) * plan.rate / (1e9 * static_cast<double>(plan.burst));
    return (static_cast<uint64_t>(bursts) + 1) * plan.burst;
  }
  while (plan.started * plan.burst < sent + want &&
         plan.nextStartNs <= static_cast<double>(elapsedNs)) {
    plan.recentStarts[plan.started % plan.recentStarts.size()] = plan.nextStartNs;
    ++plan.started;
    plan.lastStartNs = plan.nextStartNs;
    plan.nextStartNs += nextExponential(plan.generator, meanGapNs(plan));
  }
  return plan.started * plan.burst;
}

// When the next burst starts, in ns from the start, once every datagram due
// is sent (sent a whole number of bursts).
inline int64_t nextStartNs(const schedule& plan, uint64_t sent) {
  if (plan.kind == scheduleKind::constant) {
    return static_cast<int64_t>(static_cast<double>(sent / plan.burst * plan.burst) * 1e9 /
                                plan.rate);
  }
  return static_cast<int64_t>(std::ceil(plan.nextStartNs));
}

// When the last of `sent` datagrams (1 or more) was due, in ns from the start:
// the start of its burst (poisson: of the latest burst started, which it
// belongs to unless the sending is behind by more than a batch).
inline double lastDueNs(const schedule& plan, uint64_t sent) {
  if (plan.kind == scheduleKind::constant) {
    return static_cast<double>((sent - 1) / plan.burst * plan.burst) * 1e9 / plan.rate;
  }
  return plan.lastStartNs;
}

// When the datagram numbered `index` (from 0) is due, in ns from the start,
// once dueBy has drawn its burst's start (poisson: the earliest start still
// held when its burst is older than those; the next start when not drawn yet).
inline double dueNs(const schedule& plan, uint64_t index) {
  const uint64_t k = index / plan.burst;
  if (plan.kind == scheduleKind::constant) {
    return static_cast<double>(k * plan.burst) * 1e9 / plan.rate;
  }
  if (k >= plan.started) {
    return plan.nextStartNs;
  }
  const uint64_t oldest =
      plan.started > plan.recentStarts.size() ? plan.started - plan.recentStarts.size() : 0;
  return plan.recentStarts[std::max(k, oldest) % plan.recentStarts.size()];
}

// The length of the schedule of `sent` datagrams, in ns: when the last was
// due, plus one period (the gap from its burst's start to the next; poisson:
// the gap drawn after its burst, so the sum of the gaps drawn, the last
// included). 0 for none.
inline double scheduleLengthNs(const schedule& plan, uint64_t sent) {
  if (sent == 0) {
    return 0;
  }
  const uint64_t bursts = (sent - 1) / plan.burst + 1;  // those the datagrams sent belong to
  if (plan.kind == scheduleKind::constant) {
    return lastDueNs(plan, sent) + meanGapNs(plan);  // the last burst's start, and its period
  }
  // The start of burst `bursts`, the one after the last: drawn already.
  return bursts >= plan.started ? plan.nextStartNs
                                : plan.recentStarts[bursts % plan.recentStarts.size()];
}
