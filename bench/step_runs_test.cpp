// baseline --steps's runs of arrivals, worked by hand: where a gap ends a
// run, and what happens past the room given for them.
#include "step_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint64_t> runsOf(const std::vector<int64_t>& arrivals, int64_t gapUs,
                             std::size_t room) {
  std::vector<uint64_t> counts(room, 0);
  stepRuns runs{.gapUs = gapUs, .counts = counts};
  for (const int64_t at : arrivals) {
    arrive(runs, at);
  }
  counts.resize(finishRuns(runs));
  return counts;
}

TEST(StepRuns, AGapOfAtLeastTheSettingEndsARun) {
  struct {
    const char* what;
    std::vector<int64_t> arrivals;
    std::vector<uint64_t> runs;
  } cases[] = {
      {"nothing arrived", {}, {}},
      {"one arrival", {5}, {1}},
      {"close together", {0, 10, 20, 99'999}, {4}},
      {"a gap just short of the setting", {0, 99'999}, {2}},
      {"a gap of exactly the setting", {0, 100'000}, {1, 1}},
      {"three steps", {0, 1, 2, 300'000, 300'001, 600'000}, {3, 2, 1}},
      // The first arrival's gap from nothing (time 0 before it) is no run.
      {"a late first arrival", {1'000'000, 1'000'001}, {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runsOf(c.arrivals, 100'000, 8), c.runs) << c.what;
  }
}

// Past the room for runs, the last one counts on: nothing is written beyond.
TEST(StepRuns, PastTheRoomTheLastRunCountsOn) {
  EXPECT_EQ(runsOf({0, 100, 200, 300, 400}, 100, 3), (std::vector<uint64_t>{1, 1, 3}));
  EXPECT_EQ(runsOf({0, 100}, 100, 1), (std::vector<uint64_t>{2}));
}

}  // namespace
