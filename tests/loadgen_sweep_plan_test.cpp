// A sweep's plan: its steps' rates, geometric and linear, the most
// datagrams a step may send, and how the options read and bound it.
#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "loadgen_options.h"
#include "loadgen_sweep.h"

namespace {

TEST(SweepRates, GeometricStepsShareOneRatioAndLinearOneAmount) {
  struct {
    const char* what;
    double from;
    double to;
    uint32_t steps;
    sweepSpacing spacing;
    std::vector<double> rates;
  } cases[] = {
      {"geometric: doubling", 1000, 8000, 4, sweepSpacing::geometric, {1000, 2000, 4000, 8000}},
      {"geometric: 20 % apart", 1000, 1728, 4, sweepSpacing::geometric, {1000, 1200, 1440, 1728}},
      {"linear", 1000, 4000, 4, sweepSpacing::linear, {1000, 2000, 3000, 4000}},
      {"two steps: the ends", 300, 700, 2, sweepSpacing::geometric, {300, 700}},
      {"linear, fractions", 1, 2, 3, sweepSpacing::linear, {1, 1.5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sweepPlan plan;
    plan.from = c.from;
    plan.to = c.to;
    plan.steps = c.steps;
    plan.spacing = c.spacing;
    const std::vector<double> rates = sweepRates(plan);
    ASSERT_EQ(rates.size(), c.rates.size());
    for (std::size_t k = 0; k < rates.size(); ++k) {
      EXPECT_NEAR(rates[k], c.rates[k], c.rates[k] * 1e-12) << "step " << k + 1;
    }
    // The ends exactly as asked, whatever the rounding between them.
    EXPECT_EQ(rates.front(), c.from);
    EXPECT_EQ(rates.back(), c.to);
  }
  // 1000 steps from 1 to 1000M: every one above the last by the same ratio.
  sweepPlan wide;
  wide.from = 1;
  wide.to = 1e9;
  wide.steps = 1000;
  const std::vector<double> rates = sweepRates(wide);
  for (std::size_t k = 1; k < rates.size(); ++k) {
    ASSERT_NEAR(rates[k] / rates[k - 1], std::pow(1e9, 1.0 / 999), 1e-9) << k;
  }
}

TEST(SweepRates, AStepsBoundIsWhatItsScheduleMakesDueInItsTime) {
  struct {
    const char* what;
    double rate;
    double seconds;
    scheduleKind kind;
    uint64_t burst;
    uint64_t most;
  } cases[] = {
      {"whole", 1000, 0.2, scheduleKind::constant, 1, 200},
      {"a fraction: the one due before the end", 1000, 0.2005, scheduleKind::constant, 1, 201},
      {"below one: the first, at the start", 1, 0.2, scheduleKind::constant, 1, 1},
      {"bursts whole", 1000, 0.2, scheduleKind::constant, 64, 256},
      // 100 bursts on the mean: 100 + 10 * 10 + 10.
      {"poisson, far past the mean", 500, 0.2, scheduleKind::poisson, 1, 210},
      {"poisson bursts", 1000, 0.2, scheduleKind::poisson, 2, 420},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stepCountBound(c.rate, c.seconds, c.kind, c.burst), c.most) << c.what;
  }
}

// Parses loadgen's arguments; the error text, empty when they are usable.
std::string parse(std::vector<std::string> args, loadgenOptions& options) {
  std::vector<char*> argv = {const_cast<char*>("loadgen")};
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  return parseLoadgenOptions(static_cast<int>(argv.size() - 1), argv.data(), options);
}

TEST(SweepOptions, TheStepTimeIsDurationsUnlessGivenAndTheDefaultsAreGeometricAnd200ms) {
  loadgenOptions o;
  ASSERT_EQ(parse({"--sweep", "2k:6k:6", "-d", "1s", "127.0.0.1", "9"}, o), "");
  EXPECT_EQ(o.sweep.from, 2000);
  EXPECT_EQ(o.sweep.to, 6000);
  EXPECT_EQ(o.sweep.steps, 6u);
  EXPECT_EQ(o.sweep.spacing, sweepSpacing::geometric);
  EXPECT_EQ(o.sweep.stepSeconds, 1);
  EXPECT_EQ(o.sweep.pauseSeconds, 0.2);
  EXPECT_EQ(o.count, 0u);  // no count limit: each step ends at its time
  loadgenOptions l;
  ASSERT_EQ(parse({"--sweep=1.5k:2M:1000", "--spacing", "linear", "--step-time", "250ms",
                   "--step-pause", "0", "127.0.0.1", "9"},
                  l),
            "");
  EXPECT_EQ(l.sweep.from, 1500);
  EXPECT_EQ(l.sweep.to, 2e6);
  EXPECT_EQ(l.sweep.spacing, sweepSpacing::linear);
  EXPECT_EQ(l.sweep.stepSeconds, 0.25);
  EXPECT_EQ(l.sweep.pauseSeconds, 0);
  EXPECT_EQ(l.count, 0u);
}

// The numbers bound, 2^28 - 4,128,768 = 264,306,688 in a stream: two steps
// of a second whose counts add up to it exactly pass, one more does not;
// split among senders, each stream carries its share.
TEST(SweepOptions, AStreamMayCarryUpTo264306688Numbers) {
  EXPECT_EQ(kSweepNumbersBound, 264'306'688u);
  struct {
    std::vector<std::string> args;
    bool usable;
  } cases[] = {
      {{"--sweep", "100000000:164306688:2", "-d", "1"}, true},
      {{"--sweep", "100000000:164306689:2", "-d", "1"}, false},
      {{"--sweep", "100000000:164306689:2", "-d", "1", "--parallel", "2"}, true},
      // Bursts of 3 round each step's count up to whole bursts: 100000002.
      {{"--sweep", "100000000:164306686:2", "-d", "1", "--burst", "3"}, false},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"127.0.0.1", "9"});
    loadgenOptions o;
    EXPECT_EQ(parse(c.args, o).empty(), c.usable) << c.args[1] << " " << parse(c.args, o);
  }
}

}  // namespace
