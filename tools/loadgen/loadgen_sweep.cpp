#include "loadgen_sweep.h"

#include <algorithm>
#include <cmath>

std::vector<double> sweepRates(const sweepPlan& plan) {
  std::vector<double> rates;
  const double last = plan.steps - 1.0;
  for (uint32_t k = 0; k < plan.steps; ++k) {
    const double along = k / last;
    rates.push_back(k + 1 == plan.steps ? plan.to
                    : plan.spacing == sweepSpacing::geometric
                        ? plan.from * std::pow(plan.to / plan.from, along)
                        : plan.from + (plan.to - plan.from) * along);
  }
  return rates;
}

uint64_t stepCountBound(double rate, double seconds, scheduleKind kind, uint64_t burst) {
  const double bursts = rate * seconds / static_cast<double>(burst);
  const double most = kind == scheduleKind::constant
                          ? std::ceil(bursts)
                          : std::ceil(bursts + 10 * std::sqrt(bursts) + 10);
  // The first burst is due at the step's start: a step sends at least one.
  // At most 1000M a second for 1000 h, 3.6e15 datagrams: no overflow, even
  // summed over 1000 steps.
  return static_cast<uint64_t>(std::max(1.0, most)) * burst;
}

uint64_t streamNumbersBound(const sweepPlan& plan, uint32_t senders, scheduleKind kind,
                            uint64_t burst) {
  uint64_t total = 0;
  for (const double rate : sweepRates(plan)) {
    total += stepCountBound(rate / senders, plan.stepSeconds, kind, burst);
  }
  return total;
}
