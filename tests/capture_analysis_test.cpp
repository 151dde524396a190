// capture-report's figures, fed record by record, on small streams whose
// answers are worked out by hand beside them.
#include "capture_analysis.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kStartUs = 1'797'958'162'000'000;  // 2026-12-22T16:49:22Z

struct arrival {
  uint32_t sequence;
  int64_t receiveOffsetUs;  // from kStartUs
  int64_t delayUs = 10;
};

captureFigures analyse(const std::vector<arrival>& arrivals, uint64_t intervalUs = 0) {
  captureAnalysis analysis;
  analysis.intervalUs = intervalUs;
  uint64_t line = 0;
  for (const arrival& a : arrivals) {
    const uint64_t receive = kStartUs + a.receiveOffsetUs;
    addRecord(analysis, ++line,
              csvFields{a.sequence, receive - static_cast<uint64_t>(a.delayUs), receive});
  }
  return finishAnalysis(analysis);
}

// Arrivals a millisecond apart, each with a delay of 10 us.
std::vector<arrival> inOrder(const std::vector<uint32_t>& sequences) {
  std::vector<arrival> arrivals;
  int64_t offset = 0;
  for (const uint32_t sequence : sequences) {
    arrivals.push_back({sequence, offset});
    offset += 1000;
  }
  return arrivals;
}

struct analysisCase {
  const char* name;
  std::vector<arrival> arrivals;
  uint64_t sent, lost, lossPeriods, longestLossPeriod;
  uint64_t reordered, largestExtent, duplicates;
  int64_t minUs, p50Us, p99Us, maxUs;
  double jitterUs;
  uint64_t timeSteppedBack = 0;
};

// from, from + 1, ..., to - 1, then the rest.
std::vector<uint32_t> numbers(uint32_t from, uint32_t to, std::vector<uint32_t> rest = {}) {
  std::vector<uint32_t> all;
  for (uint32_t n = from; n < to; ++n) {
    all.push_back(n);
  }
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

const analysisCase kCases[] = {
    {"gap", inOrder({0, 1, 2, 4, 5}), 6, 1, 1, 1, 0, 0, 0, 10, 10, 10, 10, 0},
    {"two gaps", inOrder({0, 2, 3, 6, 7}), 8, 3, 2, 2, 0, 0, 0, 10, 10, 10, 10, 0},
    {"burst", inOrder({0, 1, 7, 8}), 9, 5, 1, 5, 0, 0, 0, 10, 10, 10, 10, 0},
    // 2 arrives fourth (index 3); the first arrival above it, 3, was index 2.
    {"reordered pair", inOrder({0, 1, 3, 2, 4}), 5, 0, 0, 0, 1, 1, 0, 10, 10, 10, 10, 0},
    // 1 arrives last (index 5); 2, the first above it, was index 1.
    {"late straggler", inOrder({0, 2, 3, 4, 5, 1}), 6, 0, 0, 0, 1, 4, 0, 10, 10, 10, 10, 0},
    // A number that arrives first below the stream's first: reordered, and
    // the numbers between it and the first are lost.
    {"first arrival not the lowest", inOrder({5, 6, 2}), 5, 2, 1, 2, 1, 2, 0, 10, 10, 10, 10, 0},
    {"duplicate", inOrder({0, 1, 1, 2}), 3, 0, 0, 0, 0, 0, 1, 10, 10, 10, 10, 0},
    // Transit changes 0, 0, +100, -100: J = 100/16 = 6.25, then
    // 6.25 + (100 - 6.25)/16 = 12.109375.
    {"delay spike",
     {{0, 0}, {1, 1000}, {2, 2000}, {3, 3000, 110}, {4, 4000}},
     5,
     0,
     0,
     0,
     0,
     0,
     0,
     10,
     10,
     110,
     110,
     12.109375},
    // The receiver's clock steps back a second after the third record: the
    // delays drop by as much. Transit changes 0, 0, -1e6, 0: J = 62500, then
    // 62500 - 62500/16 = 58593.75. Sorted delays -999990 twice, 10 three
    // times: the median (rank 3) is 10.
    {"clock step",
     {{0, 0},
      {1, 1000},
      {2, 2000},
      {3, 3000 - 1'000'000, 10 - 1'000'000},
      {4, 4000 - 1'000'000, 10 - 1'000'000}},
     5,
     0,
     0,
     0,
     0,
     0,
     0,
     -999990,
     10,
     10,
     10,
     58593.75,
     1},
    // Runs that end and begin at word and block edges of the set of numbers
    // seen (64 and 65536 numbers), and a block with no number at all.
    {"gaps across the bitmap's blocks", inOrder({0, 64, 65535, 65536, 196609}), 196610,
     63 + 65470 + 131072, 3, 131072, 0, 0, 0, 10, 10, 10, 10, 0},
    // A gap that ends where a word of 64 numbers, all seen, begins.
    {"gap before a full word", inOrder([] {
       std::vector<uint32_t> n = {0};
       const std::vector<uint32_t> word = numbers(64, 128, {200});
       n.insert(n.end(), word.begin(), word.end());
       return n;
     }()),
     201, 63 + 72, 2, 72, 0, 0, 0, 10, 10, 10, 10, 0},
};

class AnalysisCases : public testing::TestWithParam<analysisCase> {};

TEST_P(AnalysisCases, Figures) {
  const analysisCase& c = GetParam();
  const captureFigures f = analyse(c.arrivals);
  const sequenceFigures& s = f.total;
  EXPECT_EQ(f.records, c.arrivals.size());
  EXPECT_EQ(s.sent, c.sent);
  EXPECT_EQ(s.received, c.arrivals.size() - c.duplicates);
  EXPECT_EQ(s.lost, c.lost);
  EXPECT_EQ(s.lossPeriods, c.lossPeriods);
  EXPECT_EQ(s.longestLossPeriod, c.longestLossPeriod);
  EXPECT_EQ(s.reordered, c.reordered);
  EXPECT_EQ(s.largestExtent, c.largestExtent);
  EXPECT_FALSE(s.extentAtLeast);
  EXPECT_EQ(s.duplicates, c.duplicates);
  ASSERT_FALSE(f.delays.empty());
  EXPECT_EQ(f.delays.begin()->first, c.minUs);
  EXPECT_EQ(percentile(f.delays, 0.50), c.p50Us);
  EXPECT_EQ(percentile(f.delays, 0.99), c.p99Us);
  EXPECT_EQ(f.delays.rbegin()->first, c.maxUs);
  EXPECT_DOUBLE_EQ(s.jitterUs, c.jitterUs);
  EXPECT_EQ(f.timeSteppedBack, c.timeSteppedBack);
}

// Whatever the stream, the timeline's rows add up to the totals, and no
// row starts before the one above it.
TEST_P(AnalysisCases, TimelineRowsSumToTheTotals) {
  const analysisCase& c = GetParam();
  const captureFigures f = analyse(c.arrivals, 2000);
  ASSERT_FALSE(f.timeline.empty());
  uint64_t records = 0, lost = 0, reordered = 0;
  for (std::size_t i = 0; i < f.timeline.size(); ++i) {
    const timelineRow& row = f.timeline[i];
    EXPECT_EQ(row.startUs, f.firstUs + i * 2000);
    records += row.records;
    lost += row.lost;
    reordered += row.reordered;
  }
  EXPECT_EQ(records, f.records);
  EXPECT_EQ(lost, f.total.lost);
  EXPECT_EQ(reordered, f.total.reordered);
}

INSTANTIATE_TEST_SUITE_P(HandMadeStreams, AnalysisCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<analysisCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(Timeline, LossIsChargedToTheRowThatPassedIt) {
  // Rows of 2 ms: {0, 1}, {7, 8}, {}, {9}. 2-6 were passed in row 1; 4 arrives
  // in row 3, after 9, and is no longer lost.
  const captureFigures f =
      analyse({{0, 0}, {1, 1000}, {7, 2000}, {8, 3000}, {9, 6000, 30}, {4, 7000, 50}}, 2000);
  ASSERT_EQ(f.timeline.size(), 4u);
  const uint64_t records[] = {2, 2, 0, 2};
  const uint64_t lost[] = {0, 4, 0, 0};
  const uint64_t reordered[] = {0, 0, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.timeline[i].records, records[i]);
    EXPECT_EQ(f.timeline[i].lost, lost[i]);
    EXPECT_EQ(f.timeline[i].reordered, reordered[i]);
  }
  EXPECT_EQ(f.timeline[0].delayP50Us, 10);
  EXPECT_FALSE(f.timeline[2].delayP50Us.has_value());  // nothing arrived
  EXPECT_EQ(f.timeline[3].delayP50Us, 30);             // nearest rank of {30, 50}
  EXPECT_EQ(f.timeline[3].delayP99Us, 50);
}

TEST(Timeline, TooManyRowsLeaveItOutRatherThanFillMemory) {
  const captureFigures f = analyse({{0, 0}, {1, 1}, {2, kMaxTimelineRows + 1}}, 1);
  EXPECT_TRUE(f.timeline.empty());
  EXPECT_EQ(f.timelineLeftOut, "the receive times span more than 1000000 intervals");
  EXPECT_EQ(f.records, 3u);  // the rest of the report is whole
  EXPECT_EQ(f.total.sent, 3u);
}

TEST(Analysis, StreamsAreNumberedApart) {
  // Stream 1's numbers start at 1 << 28; each stream has its own gaps.
  const uint32_t one = firstSequence(1);
  const captureFigures f = analyse(inOrder({0, one, 2, one + 1, one + 3, 3}));
  ASSERT_EQ(f.streams.size(), 2u);
  EXPECT_EQ(f.streams[0].figures.sent, 4u);
  EXPECT_EQ(f.streams[0].figures.lost, 1u);
  EXPECT_EQ(f.streams[1].id, 1u);
  EXPECT_EQ(f.streams[1].figures.sent, 4u);
  EXPECT_EQ(f.streams[1].figures.lost, 1u);
  EXPECT_EQ(f.total.lost, 2u);
  EXPECT_EQ(f.total.reordered, 0u);
}

TEST(Analysis, ReorderingExtentPastTheHistoryKeptIsALowerBound) {
  // Every second number lost: each arrival starts a run of its own, and after
  // 2^18 of them the oldest half is forgotten. Number 1 then arrives last.
  std::vector<arrival> arrivals;
  const uint32_t count = 300'000;
  for (uint32_t i = 0; i < count; ++i) {
    arrivals.push_back({2 * i + 2, i});
  }
  arrivals.push_back({1, count});
  const captureFigures f = analyse(arrivals);
  EXPECT_EQ(f.total.reordered, 1u);
  EXPECT_TRUE(f.total.extentAtLeast);
  EXPECT_LT(f.total.largestExtent, uint64_t{count});  // the true extent is count
  EXPECT_GT(f.total.largestExtent, 0u);
}

TEST(Percentile, NearestRank) {
  const delayCounts counts = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1},
                              {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}};
  EXPECT_EQ(percentile(counts, 0.50), 5);
  EXPECT_EQ(percentile(counts, 0.90), 9);
  EXPECT_EQ(percentile(counts, 0.91), 10);
  EXPECT_EQ(percentile(counts, 0.999), 10);
  EXPECT_EQ(percentile({{7, 1000}}, 0.999), 7);
  // 999 of 1000 below 100: p99.9 is the 999th value.
  EXPECT_EQ(percentile({{5, 999}, {100, 1}}, 0.999), 5);
}

TEST(AddCapture, SumsCountsAndMergesDelays) {
  const captureFigures a = analyse(inOrder({0, 1, 3}));
  captureFigures b = analyse({{0, 5000, 30}, {2, 6000, 40}});
  captureFigures total;
  addCapture(total, a);
  addCapture(total, b);
  EXPECT_EQ(total.records, 5u);
  EXPECT_EQ(total.firstUs, kStartUs);
  EXPECT_EQ(total.lastUs, kStartUs + 6000);
  EXPECT_EQ(total.total.sent, 7u);
  EXPECT_EQ(total.total.lost, 2u);
  EXPECT_EQ(total.total.lossPeriods, 2u);
  EXPECT_EQ(total.delays, (delayCounts{{10, 3}, {30, 1}, {40, 1}}));
  EXPECT_TRUE(total.notLoadgen.empty());
  b.notLoadgen = "other columns";
  captureFigures withOther;
  addCapture(withOther, a);
  addCapture(withOther, b);
  EXPECT_FALSE(withOther.notLoadgen.empty());
}

TEST(IsoTime, MicrosecondsAsUtc) {
  EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(isoTime(kStartUs + 123456), "2026-12-22T16:49:22.123456Z");
  EXPECT_EQ(isoTime(951782400'000001), "2000-02-29T00:00:00.000001Z");
}

}  // namespace
