// capture-report's plot: its scale worked out once from a timeline's rows,
// and its axes fitting the data, from timelines made by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "analysis_fixtures.h"
#include "capture_analysis.h"
#include "report_plot.h"

namespace {

// The plot's scale, from timelines made by hand: rows of 1 s from kStartUs,
// each with its records, its lost and its delays (min, p50, p99, max).
struct scaleRow {
  uint64_t records;
  uint64_t lost;
  int64_t minUs, p50Us, p99Us, maxUs;
  uint64_t lengthUs = 1'000'000;  // shorter: the last row, partial
};
captureFigures timelineOf(const std::vector<scaleRow>& rows) {
  captureFigures f;
  f.firstUs = kStartUs;
  f.intervalUs = 1'000'000;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    timelineRow row;
    row.startUs = kStartUs + i * 1'000'000;
    row.lengthUs = rows[i].lengthUs;
    row.partial = rows[i].lengthUs < 1'000'000;
    row.records = rows[i].records;
    row.lost = rows[i].lost;
    row.delayMinUs = rows[i].minUs;
    row.delayP50Us = rows[i].p50Us;
    row.delayP99Us = rows[i].p99Us;
    row.delayMaxUs = rows[i].maxUs;
    f.timeline.push_back(row);
    f.records += rows[i].records;
  }
  f.lastUs = f.timeline.back().startUs + f.timeline.back().lengthUs;
  return f;
}

TEST(Plot, TheScaleIsWorkedOutOnceFromTheRows) {
  const struct {
    const char* what;
    std::vector<scaleRow> rows;
    double endSeconds, largestP99Us;
    bool logDelay, lastTooShort;
    double topRate;
    uint64_t lossStep, lossTop;
    double delayLowUs, delayHighUs;  // 0 and 0 on a log axis
  } cases[] = {
      // clang-format off
      // p50 50 to 52, p99 to 115: the band's max of 3,024 is cut off.
      {"p99 near p50: linear, about them",
       {{1000, 0, 40, 50, 115, 3024}, {1000, 0, 40, 52, 110, 900}},
       2, 115, false, false, 1000, 1, 5, 50 - 16.25, 115 + 16.25},
      {"a tail twenty times the median p50: log",
       {{1000, 0, 40, 50, 5000, 9000}, {1000, 0, 40, 52, 110, 900}, {1000, 0, 40, 51, 120, 900}},
       3, 5000, true, false, 1000, 1, 5, 0, 0},
      {"a delay at or below 0 keeps the band on a linear axis",
       {{1000, 0, -3, 50, 5000, 9000}, {1000, 0, 40, 52, 110, 900}},
       2, 5000, false, false, 1000, 1, 5, 50 - 1237.5, 5000 + 1237.5},
      // p50 and p99 both 60: never narrower than 10 us.
      {"a last row under a quarter of the interval: left out of every panel",
       {{1000, 0, 40, 60, 60, 70}, {2000, 0, 40, 60, 60, 70}, {9, 7, 1, 900, 900, 900, 1330}},
       2, 60, false, true, 2000, 1, 5, 55, 65},
      {"a last row of half an interval: rated over its own length",
       {{1000, 0, 40, 50, 60, 70}, {1500, 0, 40, 50, 60, 70, 500'000}},
       1.5, 60, false, false, 3000, 1, 5, 50 - 2.5, 60 + 2.5},
      {"68 lost: ticks of 20 up to 80",
       {{1000, 68, 40, 50, 60, 70}, {1000, 3, 40, 50, 60, 70}},
       2, 60, false, false, 1000, 20, 80, 47.5, 62.5},
      {"1234 lost: ticks of 500 up to 1500",
       {{1000, 1234, 40, 50, 60, 70}},
       1, 60, false, false, 1000, 500, 1500, 47.5, 62.5},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const plotScale scale = plotScaleOf(timelineOf(c.rows));
    EXPECT_NEAR(scale.endSeconds, c.endSeconds, 1e-9);
    EXPECT_DOUBLE_EQ(scale.largestP99Us, c.largestP99Us);
    EXPECT_EQ(scale.logDelay, c.logDelay);
    EXPECT_EQ(scale.lastTooShort, c.lastTooShort);
    EXPECT_DOUBLE_EQ(scale.topRate, c.topRate);
    EXPECT_EQ(scale.lossStep, c.lossStep);
    EXPECT_EQ(scale.lossTop, c.lossTop);
    EXPECT_DOUBLE_EQ(scale.delayLowUs, c.delayLowUs);
    EXPECT_DOUBLE_EQ(scale.delayHighUs, c.delayHighUs);
  }
}

TEST(Plot, AxesFitTheDataAndEachStreamHasItsDistribution) {
  // 1,000 a second for 3 s in rows of 1 s, 68 numbers lost in the second
  // row, then one record 600 us into a fourth row: far too short to rate.
  std::vector<arrival> arrivals;
  uint32_t number = 0;
  for (int64_t ms = 0; ms < 3000; ++ms) {
    number += ms == 1500 ? 69 : 1;
    arrivals.push_back({number, ms * 1000, 10 + ms % 7});
  }
  arrivals.push_back({number + 1, 3'000'600});
  const captureFigures f = analyse(arrivals, withInterval(1'000'000));
  ASSERT_EQ(f.timeline.size(), 4u);
  const std::string script = plotScript(f, "x.csv");
  const auto has = [&](const std::string& text) { return script.find(text) != std::string::npos; };
  EXPECT_TRUE(has("set xrange [0:3.000000]\n")) << script;  // where the rows drawn end
  EXPECT_TRUE(has("set yrange [0:1150]\n")) << script;      // the top rate and room above it
  EXPECT_TRUE(has("last interval (0.6 ms) too short to rate: left out")) << script;
  EXPECT_FALSE(has("title 'last interval (partial)'")) << script;
  EXPECT_TRUE(has("set ytics 20\n")) << script;  // 68 lost: ticks 0, 20, 40, 60, 80
  EXPECT_TRUE(has("$cdf index 0 using 1:2 with steps lw 1.5 title 'stream 0'")) << script;
  // Each stream's distribution runs from its minimum, at 0, to its maximum, at 1.
  std::vector<arrival> two = arrivals;
  for (std::size_t i = 0; i < two.size(); i += 2) {
    two[i].sequence += firstSequence(3);
    two[i].delayUs = 100 + static_cast<int64_t>(i % 50);  // 100 to 148
  }
  const std::string twoStreams = plotScript(analyse(two, withInterval(1'000'000)), "x.csv");
  for (const char* block : {"10 0\n", "100 0\n"}) {
    EXPECT_NE(twoStreams.find(block), std::string::npos) << block;
  }
  EXPECT_NE(twoStreams.find("16 1.0000\n\n\n100 0\n"), std::string::npos) << twoStreams;
  EXPECT_NE(twoStreams.find("148 1.0000\nEOD\n"), std::string::npos) << twoStreams;
  EXPECT_TRUE(has("set logscale x\n")) << script;  // every delay above 0
  // A delay far above the rest: the delay axis goes log, unless a delay at
  // or below 0 would leave the band off it.
  std::vector<arrival> tail = arrivals;
  tail[2000].delayUs = 5000;
  for (std::size_t i = 2000; i < 2040; ++i) {
    tail[i].delayUs = 5000;  // p99 of the third row
  }
  EXPECT_NE(plotScript(analyse(tail, withInterval(1'000'000)), "x").find("set logscale y\n"),
            std::string::npos);
  tail[10].delayUs = -3;
  EXPECT_EQ(plotScript(analyse(tail, withInterval(1'000'000)), "x").find("set logscale y\n"),
            std::string::npos);
  // A last row of half an interval is rated, and drawn apart.
  arrivals.push_back({number + 2, 3'500'000});
  const std::string half = plotScript(analyse(arrivals, withInterval(1'000'000)), "x.csv");
  EXPECT_NE(half.find("title 'last interval (partial)'"), std::string::npos) << half;
  EXPECT_EQ(half.find("too short to rate"), std::string::npos) << half;
}

}  // namespace
