// capture-report's figures, fed record by record, on small streams whose
// answers are worked out by hand beside them.
#include "capture_analysis.h"
#include "analysis_fixtures.h"
#include "capture_analysis_state.h"
#include "capture_hints.h"
#include "report_figures.h"
#include "report_influx.h"
#include "report_plot.h"
#include "report_prometheus.h"
#include "report_text.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// A stream and its figures; unnamed figures are none, and delays of 10 us.
struct analysisCase {
  const char* name;
  std::vector<arrival> arrivals;
  uint64_t sent = 0, lost = 0, lossPeriods = 0, longestLossPeriod = 0;
  uint64_t reordered = 0, largestExtent = 0, duplicates = 0;
  int64_t minUs = 10, p50Us = 10, p99Us = 10, maxUs = 10;
  double jitterUs = 0;
  uint64_t timeSteppedBack = 0;
};

// Its name only, so that a test's name says which case it is and no more.
void PrintTo(const analysisCase& c, std::ostream* out) {
  *out << c.name;
}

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
    {.name = "gap",
     .arrivals = inOrder({0, 1, 2, 4, 5}),
     .sent = 6,
     .lost = 1,
     .lossPeriods = 1,
     .longestLossPeriod = 1},
    {.name = "two gaps",
     .arrivals = inOrder({0, 2, 3, 6, 7}),
     .sent = 8,
     .lost = 3,
     .lossPeriods = 2,
     .longestLossPeriod = 2},
    {.name = "burst",
     .arrivals = inOrder({0, 1, 7, 8}),
     .sent = 9,
     .lost = 5,
     .lossPeriods = 1,
     .longestLossPeriod = 5},
    // 2 arrives fourth (index 3); the first arrival above it, 3, was index 2.
    {.name = "reordered pair",
     .arrivals = inOrder({0, 1, 3, 2, 4}),
     .sent = 5,
     .reordered = 1,
     .largestExtent = 1},
    // 1 arrives last (index 5); 2, the first above it, was index 1.
    {.name = "late straggler",
     .arrivals = inOrder({0, 2, 3, 4, 5, 1}),
     .sent = 6,
     .reordered = 1,
     .largestExtent = 4},
    // A number that arrives first below the stream's first: reordered, and
    // the numbers between it and the first are lost.
    {.name = "first arrival not the lowest",
     .arrivals = inOrder({5, 6, 2}),
     .sent = 5,
     .lost = 2,
     .lossPeriods = 1,
     .longestLossPeriod = 2,
     .reordered = 1,
     .largestExtent = 2},
    {.name = "duplicate", .arrivals = inOrder({0, 1, 1, 2}), .sent = 3, .duplicates = 1},
    // Two records stamped alike: no step back of the receiver's clock.
    {.name = "one receive time twice", .arrivals = {{0, 0}, {1, 0}}, .sent = 2},
    // Transit changes 0, 0, +100, -100: J = 100/16 = 6.25, then
    // 6.25 + (100 - 6.25)/16 = 12.109375.
    {.name = "delay spike",
     .arrivals = {{0, 0}, {1, 1000}, {2, 2000}, {3, 3000, 110}, {4, 4000}},
     .sent = 5,
     .p99Us = 110,
     .maxUs = 110,
     .jitterUs = 12.109375},
    // The receiver's clock steps back a second after the third record: the
    // delays drop by as much. Transit changes 0, 0, -1e6, 0: J = 62500, then
    // 62500 - 62500/16 = 58593.75. Sorted delays -999990 twice, 10 three
    // times: the median (rank 3) is 10.
    {.name = "clock step",
     .arrivals = {{0, 0},
                  {1, 1000},
                  {2, 2000},
                  {3, 3000 - 1'000'000, 10 - 1'000'000},
                  {4, 4000 - 1'000'000, 10 - 1'000'000}},
     .sent = 5,
     .minUs = -999990,
     .jitterUs = 58593.75,
     .timeSteppedBack = 1},
    // Runs that end and begin at word and block edges of the set of numbers
    // seen (64 and 65536 numbers), and a block with no number at all.
    {.name = "gaps across the bitmap's blocks",
     .arrivals = inOrder({0, 64, 65535, 65536, 196609}),
     .sent = 196610,
     .lost = 63 + 65470 + 131072,
     .lossPeriods = 3,
     .longestLossPeriod = 131072},
    // A gap that ends where a word of 64 numbers, all seen, begins.
    {.name = "gap before a full word",
     .arrivals = inOrder([] {
       std::vector<uint32_t> n = {0};
       const std::vector<uint32_t> word = numbers(64, 128, {200});
       n.insert(n.end(), word.begin(), word.end());
       return n;
     }()),
     .sent = 201,
     .lost = 63 + 72,
     .lossPeriods = 2,
     .longestLossPeriod = 72},
};

class AnalysisCases : public testing::TestWithParam<analysisCase> {};

TEST_P(AnalysisCases, Figures) {
  const analysisCase& c = GetParam();
  analysisSettings streams;  // some of the cases are sparse enough to be ruled out
  streams.sequence = sequenceMode::streams;
  const captureFigures f = analyse(c.arrivals, streams);
  const sequenceFigures& s = f.sequence;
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
  EXPECT_EQ(s.tooLate, 0u);
  ASSERT_FALSE(f.delays.empty());
  EXPECT_EQ(f.delays.min(), c.minUs);
  EXPECT_EQ(f.delays.percentile(0.50), c.p50Us);
  EXPECT_EQ(f.delays.percentile(0.99), c.p99Us);
  EXPECT_EQ(f.delays.max(), c.maxUs);
  EXPECT_FALSE(f.sequenceLeftOut);
  EXPECT_FALSE(f.delayLeftOut);
  EXPECT_DOUBLE_EQ(f.jitterUs, c.jitterUs);
  EXPECT_EQ(f.timeSteppedBack, c.timeSteppedBack);
}

// Without sequence numbers, the jitter is taken over every record in arrival
// order: for a stream without duplicates, the one stream's jitter.
TEST_P(AnalysisCases, WithoutSequenceNumbersTheJitterIsOverEveryRecord) {
  const analysisCase& c = GetParam();
  if (c.duplicates != 0) {
    return;  // a duplicate's delay counts here, and not in the stream's jitter
  }
  analysisSettings none;
  none.sequence = sequenceMode::none;
  const captureFigures f = analyse(c.arrivals, none);
  EXPECT_EQ(f.sequenceLeftOut.reason, leftOutReason::sequenceNone);
  EXPECT_DOUBLE_EQ(f.jitterUs, c.jitterUs);
}

// Whatever the stream, the timeline's rows add up to the totals, and no
// row starts before the one above it.
TEST_P(AnalysisCases, TimelineRowsSumToTheTotals) {
  const analysisCase& c = GetParam();
  const captureFigures f = analyse(c.arrivals, withInterval(2000));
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
  EXPECT_EQ(lost, f.sequence.lost);
  EXPECT_EQ(reordered, f.sequence.reordered);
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
  const captureFigures f = analyse(
      {{0, 0}, {1, 1000}, {7, 2000}, {8, 3000}, {9, 6000, 30}, {4, 7000, 50}}, withInterval(2000));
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
  const captureFigures f = analyse({{0, 0}, {1, 1}, {2, kMaxTimelineRows + 1}}, withInterval(1));
  EXPECT_TRUE(f.timeline.empty());
  EXPECT_EQ(f.timelineLeftOut.reason, leftOutReason::tooManyRows);
  EXPECT_EQ(f.timelineLeftOut.first, 1'000'000u);
  EXPECT_EQ(f.records, 3u);  // the rest of the report is whole
  EXPECT_EQ(f.sequence.sent, 3u);
  // A record 1,000,000 us in opens row 1,000,000: the million-and-first.
  const captureFigures edge = analyse({{0, 0}, {1, 1'000'000}}, withInterval(1));
  EXPECT_TRUE(edge.timeline.empty());
  EXPECT_TRUE(edge.timelineLeftOut);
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
  EXPECT_EQ(f.sequence.lost, 2u);
  EXPECT_EQ(f.sequence.reordered, 0u);
}

TEST(Analysis, ReorderingExtentPastTheHistoryKeptIsALowerBoundAndExactWithinIt) {
  // Every second number lost: each arrival starts a run of its own, and after
  // kMaxRuns (16,384) of them the oldest half is forgotten. A straggler then
  // arrives last: 1, whose first higher arrival (2) is forgotten, or 599,999,
  // whose first higher arrival (600,000) came just before it.
  const uint32_t count = 300'000;
  struct {
    uint32_t straggler;
    bool atLeast;
    uint64_t extent;  // when exact
  } const cases[] = {{1, true, 0}, {2 * count - 1, false, 1}};
  for (const auto& c : cases) {
    std::vector<arrival> arrivals;
    for (uint32_t i = 0; i < count; ++i) {
      arrivals.push_back({2 * i + 2, i});
    }
    arrivals.push_back({c.straggler, count});
    const captureFigures f = analyse(arrivals);
    EXPECT_EQ(f.sequence.reordered, 1u) << c.straggler;
    EXPECT_EQ(f.sequence.extentAtLeast, c.atLeast) << c.straggler;
    if (c.atLeast) {
      EXPECT_LT(f.sequence.largestExtent, uint64_t{count});  // the true extent is count
      EXPECT_GT(f.sequence.largestExtent, 0u);
    } else {
      EXPECT_EQ(f.sequence.largestExtent, c.extent) << c.straggler;
    }
  }
}

TEST(Analysis, ATieInTheLargestExtentIsAtLeastWhicheverCaptureComesFirst) {
  // Two captures whose largest extents are equal, one a lower bound (its
  // history forgotten): their total's may reach further, in either order.
  std::vector<arrival> arrivals;
  for (uint32_t i = 0; i < 300'000; ++i) {
    arrivals.push_back({2 * i + 2, i});
  }
  arrivals.push_back({1, 300'000});
  const captureFigures bound = analyse(arrivals);
  ASSERT_TRUE(bound.sequence.extentAtLeast);
  captureFigures exact = analyse(arrivals);
  exact.sequence.extentAtLeast = false;
  exact.streams[0].figures.extentAtLeast = false;
  for (const bool boundFirst : {true, false}) {
    captureFigures total;
    addCapture(total, boundFirst ? bound : exact);
    addCapture(total, boundFirst ? exact : bound);
    EXPECT_EQ(total.sequence.largestExtent, bound.sequence.largestExtent);
    EXPECT_TRUE(total.sequence.extentAtLeast) << "bound first: " << boundFirst;
  }
}

// The report and the timeline's table of some figures, as text.
std::string reportText(const captureFigures& figures) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* const out = open_memstream(&text, &size);
  printReport(out, figures);
  printTimelineTable(out, figures);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  for (const timelineRow& row : figures.timeline) {  // the plot's band, which the table leaves out
    result += std::to_string(row.delayMinUs.value_or(-1)) + " " +
              std::to_string(row.delayMaxUs.value_or(-1)) + "\n";
  }
  return result;
}

// Records added many at a time (addRecords) give the figures of one at a
// time, to the last bit: on streams that run in order for a while and then
// lose, reorder, repeat a number with its own or another column 2, jump far
// past the window, switch streams, wrap and stray, read in each mode, with
// and without a count, a timeline and --stream, in batches of every size.
TEST(CaptureAnalysis, RecordsAddedManyAtATimeGiveTheFiguresOfOneAtATime) {
  std::vector<csvFields> records;
  uint64_t seed = 7;
  const auto next = [&seed](uint64_t below) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % below;
  };
  std::array<uint64_t, 3> numbers = {kSequencesPerStream - 3000, 5, 0};
  uint64_t time = kStartUs;
  for (int run = 0; run < 3000; ++run) {
    const auto stream = static_cast<uint32_t>(next(4) == 0 ? next(3) : 0);
    uint64_t& number = numbers[stream];
    for (uint64_t k = next(60); k > 0; --k) {
      time += next(40) + (next(50) == 0 ? 0 : 1);
      const uint64_t delay =
          next(300) == 0 ? 7'200'000'000 : 40 + next(20);  // a stray now and then
      const uint32_t column1 = loadgenSequence(stream, number % kSequencesPerStream);
      records.push_back({column1, time - delay, time});
      ++number;
    }
    switch (next(6)) {
      case 0:  // a loss
        number += 1 + next(5);
        break;
      case 1:  // a reordering
        records.push_back({loadgenSequence(stream, (number - 2 - next(3)) % kSequencesPerStream),
                           time - 50, time});
        break;
      case 2:  // a duplicate, with its first copy's column 2 or another
        records.push_back(
            records[records.size() - 1 - next(std::min<uint64_t>(records.size(), 30))]);
        records.back().loggedValue += next(2);
        break;
      case 3:
        if (next(20) == 0) {
          number += kSeenWindow + next(1000);  // far past the window
        }
        break;
      default:
        break;
    }
  }
  analysisSettings counted;
  counted.sentByEachStream = sentCount(kSequencesPerStream - 3000, 200'000);
  analysisSettings counter;
  counter.sequence = sequenceMode::counter;
  analysisSettings timeline;
  timeline.intervalUs = 20'000;
  analysisSettings oneStream;
  oneStream.streamsRead = 1;
  analysisSettings noSendTime;
  noSendTime.sendTime = sendTimeMode::none;
  analysisSettings microseconds;
  microseconds.sendTime = sendTimeMode::microseconds;
  for (const analysisSettings& settings :
       {analysisSettings{}, counted, counter, timeline, oneStream, noSendTime, microseconds}) {
    const analysisHandle single = startAnalysis(settings);
    for (std::size_t i = 0; i < records.size(); ++i) {
      addRecord(*single, i + 1, records[i]);
    }
    const captureFigures want = finishAnalysis(*single);
    for (const std::size_t batch :
         {std::size_t{1}, std::size_t{2}, std::size_t{61}, std::size_t{256}, records.size()}) {
      const analysisHandle batched = startAnalysis(settings);
      for (std::size_t at = 0; at < records.size(); at += batch) {
        addRecords(*batched, at + 1, records.data() + at, std::min(batch, records.size() - at));
      }
      const captureFigures got = finishAnalysis(*batched);
      ASSERT_EQ(reportText(got), reportText(want)) << "batches of " << batch;
      EXPECT_EQ(got.delays.buckets(), want.delays.buckets());
      EXPECT_EQ(got.delays.sums(), want.delays.sums());
      ASSERT_EQ(got.streamDelays.size(), want.streamDelays.size());
      for (std::size_t i = 0; i < got.streamDelays.size(); ++i) {
        EXPECT_EQ(got.streamDelays[i].delays.buckets(), want.streamDelays[i].delays.buckets());
        EXPECT_EQ(got.streamDelays[i].jitterUs, want.streamDelays[i].jitterUs);
      }
    }
  }
}

// A stream in order across its window time after time, as the window settles
// 65,536 numbers at a time, with numbers of each such step lost:
// many at a time and one at a time alike.
TEST(CaptureAnalysis, RecordsAddedManyAtATimeSettleTheWindowAsOneAtATime) {
  const analysisHandle single = startAnalysis({});
  const analysisHandle batched = startAnalysis({});
  std::vector<csvFields> batch;
  uint64_t line = 0;
  for (uint64_t number = 0; number < 3 * kSeenWindow; ++number) {
    if (number >= kSettleChunk && number % kSettleChunk - 1 < 3) {
      continue;  // lost, just above where the window's lowest unsettled number comes to lie
    }
    const uint64_t time = kStartUs + number;
    batch.push_back({loadgenSequence(0, number), time - 40 - number % 7, time});
    addRecord(*single, line + batch.size(), batch.back());
    if (batch.size() == 256) {
      addRecords(*batched, line + 1, batch.data(), batch.size());
      line += batch.size();
      batch.clear();
    }
  }
  addRecords(*batched, line + 1, batch.data(), batch.size());
  const captureFigures want = finishAnalysis(*single);
  EXPECT_EQ(want.sequence.lost, 3 * (3 * kSeenWindow / kSettleChunk - 1));
  EXPECT_EQ(reportText(finishAnalysis(*batched)), reportText(want));
}

// After the records, the parts meet once at the start of finishAnalysis;
// then each finishes alone, and any order gives the same figures.
TEST(Parts, FinishedInAnyOrderTheyGiveTheSameFigures) {
  // Streams 0 and 1 interleaved, each with a loss, a reordering and a
  // duplicate; stream 2 jumps a whole window, settling its losses mid-way;
  // the sender's counts add losses before stream 1's first arrival, after
  // stream 0's last and for stream 3, which never arrived.
  const uint32_t one = firstSequence(1);
  const uint32_t two = firstSequence(2);
  std::vector<arrival> arrivals;
  int64_t offset = 0;
  for (const uint32_t sequence :
       {0u, one + 2, 1u, one + 3, 3u, one + 5, 2u, one + 4, 4u, 4u, one + 6, two, two + 1,
        two + 5'000'000, two + 5'000'001, 6u, one + 8}) {
    arrivals.push_back({sequence, offset, 10 + offset % 7000 / 100});
    offset += 1000;
  }
  analysisSettings settings = withInterval(2000);
  settings.sequence = sequenceMode::streams;
  settings.sentByStream = {{0, sentCount(10)}, {1, sentCount(0, 12)}, {3, sentCount(5)}};
  const std::string expected = reportText(analyse(arrivals, settings));
  EXPECT_NE(expected.find("lost: "), std::string::npos) << expected;

  std::array<int, 4> order = {0, 1, 2, 3};
  do {
    const analysisHandle analysis = fed(arrivals, settings);
    // Where the parts meet at the end, as finishAnalysis has it.
    noteRowEnd(analysis->sequence, analysis->timeline);
    endSequence(analysis->sequence, toTimeline(analysis->timeline));
    captureFigures figures;
    for (const int part : order) {
      switch (part) {
        case 0:
          finishTimes(analysis->times, figures);
          break;
        case 1:
          finishSequence(analysis->sequence, figures);
          break;
        case 2:
          finishDelays(analysis->delay, figures);
          break;
        default:
          finishTimeline(analysis->timeline, figures);
      }
    }
    EXPECT_EQ(reportText(figures), expected)
        << "finished in the order " << order[0] << order[1] << order[2] << order[3];
  } while (std::next_permutation(order.begin(), order.end()));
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
  EXPECT_EQ(total.sequence.sent, 7u);
  EXPECT_EQ(total.sequence.lost, 2u);
  EXPECT_EQ(total.sequence.lossPeriods, 2u);
  EXPECT_EQ(total.delays.count(), 5u);
  EXPECT_EQ(total.delays.min(), 10);
  EXPECT_EQ(total.delays.percentile(0.6), 10);
  EXPECT_EQ(total.delays.percentile(0.8), 30);
  EXPECT_EQ(total.delays.max(), 40);
  EXPECT_FALSE(total.sequenceLeftOut);
  EXPECT_FALSE(total.delayLeftOut);
  // A capture whose delays are left out for column 2 adds neither its
  // delays nor its jitter, and is named; the others' delays stand.
  b.delayLeftOut = {leftOutReason::noSendTime, 1, 0};
  b.jitterUs = 1e9;
  for (const bool leftOutFirst : {false, true}) {
    captureFigures withOther;
    addCapture(withOther, leftOutFirst ? b : a, leftOutFirst ? "b.csv" : "a.csv");
    addCapture(withOther, leftOutFirst ? a : b, leftOutFirst ? "a.csv" : "b.csv");
    EXPECT_FALSE(withOther.sequenceLeftOut);
    EXPECT_FALSE(withOther.delayLeftOut);
    EXPECT_EQ(withOther.delays.count(), a.delays.count());
    EXPECT_EQ(withOther.jitterUs, a.jitterUs);
    EXPECT_EQ(withOther.column2LeftOut, 1u);
    EXPECT_EQ(withOther.column2LeftOutNames, std::vector<std::string>{"b.csv"});
  }
}

// Captures taken one after another: the total's span holds the gaps between
// them, and a hint says so; captures side by side, or each within another's
// time, have none. (In ms from the first capture's start.)
TEST(AddCapture, ATotalOfCapturesApartInTimeSaysSo) {
  const struct {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> spans;
    std::size_t gaps;
  } cases[] = {
      {"side by side", {{0, 1000}, {10, 1010}, {5, 990}}, 0},
      {"one within another", {{0, 5000}, {1000, 2000}, {3000, 4000}}, 0},
      {"one after another, touching", {{0, 1000}, {1000, 2000}}, 0},
      {"a minute apart", {{0, 1000}, {60'000, 61'000}, {120'000, 121'000}}, 2},
      {"apart, in any order", {{120'000, 121'000}, {0, 1000}, {500, 60'500}}, 1},
      // The second reaches past the third's end: what it covers stands.
      {"overlapping, one reaching past the next",
       {{0, 10'000}, {5'000, 100'000}, {50'000, 60'000}},
       0},
  };
  for (const auto& c : cases) {
    captureFigures total;
    for (const auto& [first, last] : c.spans) {
      addCapture(total, analyse({{0, first * 1000}, {1, last * 1000}}));
    }
    captureFigures nested;  // a total of totals says the same
    addCapture(nested, total);
    for (const captureFigures* t : {&total, &nested}) {
      const std::vector<std::string> hints = captureHints(*t);
      ASSERT_EQ(hints.size(), c.gaps == 0 ? 0u : 1u) << c.what;
      if (c.gaps != 0) {
        EXPECT_NE(hints[0].find(std::to_string(c.gaps) + (c.gaps == 1 ? " gap " : " gaps ")),
                  std::string::npos)
            << hints[0];
      }
    }
  }
}

TEST(Sequence, UnwrapTakesTheNearestNumber) {
  const uint64_t s28 = kSequencesPerStream;
  struct {
    uint64_t highest;
    uint32_t raw;
    int bits;
    uint64_t expected;
  } const cases[] = {
      {s28 + 5, 6, 28, s28 + 6},                                       // the next
      {s28 + 5, 3, 28, s28 + 3},                                       // a little behind
      {2 * s28 - 1, 0, 28, 2 * s28},                                   // across the wrap
      {2 * s28 + 2, static_cast<uint32_t>(s28 - 3), 28, 2 * s28 - 3},  // a straggler from before it
      {s28, static_cast<uint32_t>(s28 / 2), 28, s28 / 2},              // exactly half behind
      {s28, static_cast<uint32_t>(s28 / 2 - 1), 28, s28 + s28 / 2 - 1},    // just under half ahead
      {(uint64_t{1} << 32) + UINT32_MAX, 1, 32, (uint64_t{2} << 32) + 1},  // a 32-bit counter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unwrapSequence(c.highest, c.raw, c.bits), c.expected)
        << c.highest << " " << c.raw << " " << c.bits;
  }
}

TEST(Sequence, LoadgenNumbersWrapInsideTheirStream) {
  EXPECT_EQ(loadgenSequence(0, 0), 0u);
  EXPECT_EQ(loadgenSequence(0, kSequencesPerStream - 1), kSequencesPerStream - 1);
  EXPECT_EQ(loadgenSequence(0, kSequencesPerStream), 0u);
  EXPECT_EQ(loadgenSequence(1, kSequencesPerStream - 1), 2 * kSequencesPerStream - 1);
  EXPECT_EQ(loadgenSequence(1, kSequencesPerStream), firstSequence(1));
  EXPECT_EQ(loadgenSequence(15, 3 * kSequencesPerStream + 7), firstSequence(15) + 7);
  for (uint64_t n = kSequencesPerStream - 2; n < kSequencesPerStream + 2; ++n) {
    EXPECT_EQ(streamOf(loadgenSequence(9, n)), 9u);
  }
}

TEST(Sequence, AStreamAcrossItsWrapIsOneStream) {
  // Stream 2 near the end of its 28 bits: n-2 n-1 | 0 1 3, then n-3 late, a
  // duplicate of 0, and 2 never: one stream, one lost, one reordered.
  const uint32_t last = firstSequence(2) + static_cast<uint32_t>(kSequencesPerStream - 1);
  const uint32_t zero = firstSequence(2);
  const captureFigures f =
      analyse(inOrder({last - 1, last, zero, zero + 1, zero + 3, last - 2, zero}));
  ASSERT_EQ(f.streams.size(), 1u);
  EXPECT_EQ(f.streams[0].id, 2u);
  EXPECT_EQ(f.sequence.sent, 7u);  // last-2 .. zero+3
  EXPECT_EQ(f.sequence.received, 6u);
  EXPECT_EQ(f.sequence.lost, 1u);
  EXPECT_EQ(f.sequence.reordered, 1u);
  EXPECT_EQ(f.sequence.largestExtent, 5u);  // last-1 came five arrivals before last-2
  EXPECT_EQ(f.sequence.duplicates, 1u);
  EXPECT_FALSE(f.sequenceLeftOut);

  // A plain counter across 2^32, where the streams' reading would see two.
  analysisSettings counter;
  counter.sequence = sequenceMode::counter;
  const std::vector<arrival> across = inOrder({UINT32_MAX - 1, UINT32_MAX, 1, 2, 0});
  const captureFigures c = analyse(across, counter);
  ASSERT_EQ(c.streams.size(), 1u);
  EXPECT_EQ(c.sequence.sent, 5u);
  EXPECT_EQ(c.sequence.lost, 0u);
  EXPECT_EQ(c.sequence.reordered, 1u);
  EXPECT_EQ(analyse(across).streams.size(), 2u);
}

// A plain counter across a multiple of 2^28: stream 0's last numbers, then
// stream 1's first. Left to tell, the capture reads as --sequence counter
// reads it; read as loadgen's streams, it is two streams and a hint.
TEST(Sequence, ACounterAcrossAStreamsBoundaryReadsAsOneCounterWhereTheCaptureShowsOne) {
  const auto top = static_cast<uint32_t>(kSequencesPerStream - 1);  // stream 0's last
  // top+1 (stream 1's 0) arrives late, top+3 is lost, top comes twice.
  std::vector<arrival> arrivals =
      inOrder({top - 2, top - 1, top, top + 2, top + 1, top + 4, top, top + 5});
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    arrivals[i].delayUs = 10 + static_cast<int64_t>(i * i);  // a jitter to carry across
  }
  for (const std::optional<sentCount> sent :
       {std::optional<sentCount>{}, std::optional<sentCount>{sentCount(top - 2, 10)}}) {
    SCOPED_TRACE(sent ? "with the sender's count" : "without a count");
    analysisSettings automatic;
    automatic.sentByEachStream = sent;
    analysisSettings counter = automatic;
    counter.sequence = sequenceMode::counter;
    const captureFigures a = analyse(arrivals, automatic);
    const captureFigures c = analyse(arrivals, counter);
    ASSERT_EQ(a.streams.size(), 1u);
    EXPECT_FALSE(a.sequenceLeftOut);
    EXPECT_EQ(a.counterAcrossStreams, 0u);
    EXPECT_EQ(a.sequence.sent, sent ? 10u : 8u);
    EXPECT_EQ(a.sequence.lost, sent ? 3u : 1u);
    for (const auto& [name, got, want] :
         {std::tuple{"received", a.sequence.received, c.sequence.received},
          std::tuple{"lost", a.sequence.lost, c.sequence.lost},
          std::tuple{"loss periods", a.sequence.lossPeriods, c.sequence.lossPeriods},
          std::tuple{"reordered", a.sequence.reordered, c.sequence.reordered},
          std::tuple{"extent", a.sequence.largestExtent, c.sequence.largestExtent},
          std::tuple{"duplicates", a.sequence.duplicates, c.sequence.duplicates},
          std::tuple{"sent", a.sequence.sent, c.sequence.sent}}) {
      EXPECT_EQ(got, want) << name;
    }
    EXPECT_EQ(a.sequence.sentFromSender, c.sequence.sentFromSender);
    EXPECT_DOUBLE_EQ(a.jitterUs, c.jitterUs);
  }

  // Read as loadgen's streams: two, and a hint that names the counter.
  analysisSettings streams;
  streams.sequence = sequenceMode::streams;
  const captureFigures two = analyse(arrivals, streams);
  EXPECT_EQ(two.streams.size(), 2u);
  EXPECT_EQ(two.counterAcrossStreams, 1u);
  // (The copy of top carries another column 2: a hint of its own.)
  const auto naming = [](const std::vector<std::string>& hints, const char* option) {
    return std::count_if(hints.begin(), hints.end(), [&](const std::string& hint) {
      return hint.find(option) != std::string::npos;
    });
  };
  const std::vector<std::string> hints = captureHints(two);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(naming(hints, "--sequence counter"), 1);
  // Read automatically, one counter, and a hint that names the other reading.
  const std::vector<std::string> joined = captureHints(analyse(arrivals));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(naming(joined, "--sequence streams"), 1);
  // A sender's count across the boundary is not counted as each stream's.
  streams.sentByEachStream = sentCount(top - 2, 10);
  const captureFigures counted = analyse(arrivals, streams);
  EXPECT_EQ(counted.sequenceLeftOut.reason, leftOutReason::sentIntoStreamApart);
  EXPECT_EQ(counted.sequenceLeftOut.first, 0u);
  EXPECT_EQ(counted.sequenceLeftOut.second, 1u);
  // loadgen's own count from 0 that passes the top is a stream that wrapped.
  streams.sentByEachStream = sentCount(kSequencesPerStream + 5);
  EXPECT_FALSE(analyse(arrivals, streams).sequenceLeftOut);
}

// Two concurrent streams whose numbers meet as a counter's do across 2^28:
// read as one at first, they interleave past the stragglers of one counter,
// and the sequence figures are left out rather than wrong.
TEST(Sequence, StreamsThatMeetAtABoundaryButInterleaveAreLeftOut) {
  const auto top = static_cast<uint32_t>(kSequencesPerStream - 1);
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < 1100; ++i) {
    numbers.push_back(top - 3000 + i);
    numbers.push_back(top + 1 + i);
  }
  const captureFigures f = analyse(inOrder(numbers));
  EXPECT_EQ(f.sequenceLeftOut.reason, leftOutReason::streamsInterleave);
  EXPECT_EQ(f.sequenceLeftOut.second, 1u);
  // The lower stream going on from 1 after the upper began: its numbers lie
  // just ahead of the highest, and count as going on arriving all the same.
  std::vector<uint32_t> again;
  for (uint32_t n = top - 15; n <= top + 1; ++n) {
    again.push_back(n);  // stream 0's last sixteen, then stream 1's 0
  }
  for (uint32_t n = 1; n <= 2000; ++n) {
    again.push_back(n);
  }
  EXPECT_EQ(analyse(inOrder(again)).sequenceLeftOut.reason, leftOutReason::streamsInterleave);
  analysisSettings streams;
  streams.sequence = sequenceMode::streams;
  const captureFigures apart = analyse(inOrder(numbers), streams);
  EXPECT_FALSE(apart.sequenceLeftOut);
  EXPECT_EQ(apart.streams.size(), 2u);
  EXPECT_EQ(apart.sequence.lost, 0u);
}

// One stream far from 0 in a stream above 0: a counter from 2^28 or more.
TEST(Sequence, ALoneStreamFarFromZeroNamesTheCountersReading) {
  const uint32_t from = 3'000'000'000u;  // stream 11, number 47209984
  const captureFigures plain = analyse(inOrder({from, from + 1, from + 2}));
  ASSERT_EQ(plain.streams.size(), 1u);
  EXPECT_EQ(plain.streams[0].id, 11u);
  const std::vector<std::string> hints = captureHints(plain);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_NE(hints[0].find("stream 11"), std::string::npos) << hints[0];
  EXPECT_NE(hints[0].find("--sequence counter"), std::string::npos) << hints[0];
  analysisSettings sent;
  sent.sentByEachStream = sentCount(3);
  const std::vector<std::string> aside =
      captureHints(analyse(inOrder({from, from + 1, from + 2}), sent));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(aside[0].find("--sent 47209984+3"), std::string::npos) << aside[0];
  EXPECT_NE(aside[0].find("--sequence counter --sent 3000000000+3"), std::string::npos) << aside[0];
  // loadgen's stream 11 from 0 is no counter.
  EXPECT_TRUE(captureHints(analyse(inOrder({firstSequence(11), firstSequence(11) + 1}))).empty());
}

TEST(Sequence, TheWindowKeepsMemoryBoundedAndSaysWhatItCannotTell) {
  // 0, then a jump of three windows, then 1 (settled lost long ago), then a
  // number just inside the window, and its duplicate.
  const auto jump = static_cast<uint32_t>(3 * kSeenWindow);
  const captureFigures f = analyse(inOrder({0, 2, jump, 1, jump - 1000, jump - 1000, jump + 1}));
  const sequenceFigures& s = f.sequence;
  EXPECT_EQ(s.sent, jump + 2u);
  EXPECT_EQ(s.tooLate, 1u);  // 1: a late first copy or a duplicate, no telling which
  EXPECT_EQ(s.received, 5u);
  EXPECT_EQ(s.lost, s.sent - s.received);
  EXPECT_EQ(s.duplicates, 1u);
  EXPECT_EQ(s.reordered, 1u);
  // Runs: {1}, {3 .. jump-1001}, {jump-999 .. jump-1}: settled in chunks, counted whole.
  EXPECT_EQ(s.lossPeriods, 3u);
  EXPECT_EQ(s.longestLossPeriod, jump - 1001u - 3u + 1u);
}

TEST(Sequence, AJumpOfAWholeWindowSettlesEverythingBelowIt) {
  // 4,194,304 above 0 shares 0's bit: 0 is settled received before it is set.
  analysisSettings streams;
  streams.sequence = sequenceMode::streams;
  const captureFigures f = analyse(inOrder({0, 4'194'304}), streams);
  EXPECT_EQ(f.sequence.sent, 4'194'305u);
  EXPECT_EQ(f.sequence.received, 2u);
  EXPECT_EQ(f.sequence.lost, 4'194'303u);
  EXPECT_EQ(f.sequence.lossPeriods, 1u);
  EXPECT_EQ(f.sequence.duplicates, 0u);
}

TEST(Sequence, BelowTheFirstNumberIsToldApartOnlyInsideTheWindow) {
  // 100 is 4,194,304 below the first number, 4,194,404: its bit is the
  // first's, so a late first copy cannot be told from a duplicate of it.
  analysisSettings streams;
  streams.sequence = sequenceMode::streams;
  const captureFigures outside = analyse(inOrder({4'194'404, 100}), streams);
  EXPECT_EQ(outside.sequence.tooLate, 1u);
  EXPECT_EQ(outside.sequence.duplicates, 0u);
  EXPECT_EQ(outside.sequence.reordered, 0u);
  EXPECT_EQ(outside.sequence.sent, 1u);
  // One nearer, 101, is inside: reordered, and the numbers between are lost.
  const captureFigures inside = analyse(inOrder({4'194'404, 101}), streams);
  EXPECT_EQ(inside.sequence.tooLate, 0u);
  EXPECT_EQ(inside.sequence.reordered, 1u);
  EXPECT_EQ(inside.sequence.sent, 4'194'304u);
  EXPECT_EQ(inside.sequence.lost, 4'194'302u);
}

TEST(Sequence, AFirstCopyUpTo4128768BehindIsToldApartRightAfterASettle) {
  // 4,194,304 settles the window as far as it ever goes: 4,194,304 -
  // 4,128,768 = 65,536 is still told apart (received, then a duplicate), and
  // 65,535, one further back, is too late to tell.
  analysisSettings streams;
  streams.sequence = sequenceMode::streams;
  const captureFigures f = analyse(inOrder({0, 4'194'304, 65'536, 65'536, 65'535}), streams);
  ASSERT_EQ(kToldApart, 4'128'768u);
  EXPECT_EQ(f.sequence.reordered, 1u);
  EXPECT_EQ(f.sequence.duplicates, 1u);
  EXPECT_EQ(f.sequence.tooLate, 1u);
  EXPECT_EQ(f.sequence.received, 3u);
  EXPECT_EQ(f.sequence.sent, 4'194'305u);
  EXPECT_EQ(f.sequence.lost, 4'194'302u);
}

TEST(Sequence, TheSendersCountCountsLossAfterTheLastArrival) {
  analysisSettings sent;
  sent.sentByEachStream = 10;
  // 0 and 1 lost before the first arrival, 7-9 after the last.
  const captureFigures f = analyse(inOrder({2, 3, 5, 6}), sent);
  EXPECT_EQ(f.sequence.sent, 10u);
  EXPECT_TRUE(f.sequence.sentFromSender);
  EXPECT_FALSE(f.sequence.beyondSent);
  EXPECT_EQ(f.sequence.lost, 6u);
  EXPECT_EQ(f.sequence.lossPeriods, 3u);
  EXPECT_EQ(f.sequence.longestLossPeriod, 3u);
  // In rows of 2 ms, {2, 3} and {5, 6}: 0 and 1 are charged to the first
  // row, where the stream began; 4 and 7-9 to the last, where it ended.
  sent.intervalUs = 2000;
  const captureFigures rows = analyse(inOrder({2, 3, 5, 6}), sent);
  ASSERT_EQ(rows.timeline.size(), 2u);
  EXPECT_EQ(rows.timeline[0].lost, 2u);
  EXPECT_EQ(rows.timeline[1].lost, 4u);

  // A stream's own count goes before the count of every stream, whichever
  // was given first: stream 1 sent 4 (2 lost), stream 0 sent 10 (7 lost).
  analysisSettings both;
  both.sentByEachStream = 10;
  both.sentByStream = {{1, 4}};
  const uint32_t one = firstSequence(1);
  const captureFigures named = analyse(inOrder({0, 1, 2, one, one + 1}), both);
  ASSERT_EQ(named.streams.size(), 2u);
  EXPECT_EQ(named.streams[0].figures.sent, 10u);
  EXPECT_EQ(named.streams[0].figures.lost, 7u);
  EXPECT_EQ(named.streams[1].figures.sent, 4u);
  EXPECT_EQ(named.streams[1].figures.lost, 2u);

  // Per stream: stream 3 sent 5 and none arrived; stream 0 sent fewer than arrived.
  analysisSettings byStream;
  byStream.sentByStream = {{0, 2}, {3, 5}};
  byStream.intervalUs = 2000;
  const captureFigures g = analyse(inOrder({0, 1, 2, 3}), byStream);
  ASSERT_EQ(g.streams.size(), 2u);
  EXPECT_EQ(g.streams[0].figures.sent, 4u);
  EXPECT_TRUE(g.streams[0].figures.beyondSent);
  EXPECT_EQ(g.streams[1].id, 3u);
  EXPECT_EQ(g.streams[1].figures.sent, 5u);
  EXPECT_EQ(g.streams[1].figures.lost, 5u);
  EXPECT_EQ(g.streams[1].figures.received, 0u);
  uint64_t rowsLost = 0;
  for (const timelineRow& row : g.timeline) {
    rowsLost += row.lost;
  }
  EXPECT_EQ(rowsLost, g.sequence.lost);
}

// --sent 1 where 0, 1 and 2 arrived: too few, not numbered from elsewhere.
TEST(Sequence, ACountOfFewerNumbersThanArrivedSaysSo) {
  analysisSettings one;
  one.sentByEachStream = sentCount(1);
  const captureFigures f = analyse(inOrder({0, 1, 2}), one);
  EXPECT_EQ(f.sequence.sent, 3u);
  EXPECT_FALSE(f.sequence.sentFromSender);
  const std::vector<std::string> hints = captureHints(f);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0],
            "--sent 1 names 1 number, fewer than the 3 that arrived from 0 on, so sent is the "
            "span received; --sent N counts the N the sender sent");
  // From elsewhere, the advice names where the arrivals begin.
  const std::vector<std::string> elsewhere = captureHints(analyse(inOrder({50, 51, 52}), one));
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_NE(elsewhere[0].find("--sent 50+1 (the lowest number received)"), std::string::npos)
      << elsewhere[0];
}

TEST(Sequence, ACountThatMostArrivalsLieOutsideIsSetAsideNotWidenedToBillions) {
  // A 32-bit counter from 4,294,967,290 across its wrap: 10 numbers, 3 lost.
  analysisSettings counter;
  counter.sequence = sequenceMode::counter;
  const std::vector<arrival> arrivals =
      inOrder({4'294'967'290u, 4'294'967'291u, 4'294'967'293u, 4'294'967'295u, 0, 1, 3});
  // Numbers 0-9 from the sender's 0 before the first arrival, 4,294,967,290
  // numbers before it: none arrived in them (0, 1 and 3 came after the wrap).
  counter.sentByEachStream = 10;
  const captureFigures aside = analyse(arrivals, counter);
  ASSERT_EQ(aside.streams.size(), 1u);
  const sequenceFigures& a = aside.streams[0].figures;
  EXPECT_TRUE(a.sentSetAside);
  EXPECT_TRUE(aside.sequence.sentSetAside);
  EXPECT_FALSE(a.sentFromSender);
  EXPECT_EQ(a.outsideSent, 7u);
  EXPECT_EQ(a.received, 7u);
  EXPECT_EQ(a.sent, 10u);  // the span received, 4,294,967,290 to 3
  EXPECT_EQ(a.lost, 3u);
  EXPECT_EQ(a.lowestArrival, 4'294'967'290u);
  // Counted from where the sender started: two more lost before the first arrival.
  counter.sentByEachStream = sentCount{4'294'967'288u, 12};
  const captureFigures counted = analyse(arrivals, counter);
  EXPECT_FALSE(counted.sequence.sentSetAside);
  EXPECT_TRUE(counted.sequence.sentFromSender);
  EXPECT_FALSE(counted.sequence.beyondSent);
  EXPECT_EQ(counted.sequence.sent, 12u);
  EXPECT_EQ(counted.sequence.lost, 5u);
  // ... and after the last: 4 to 7.
  counter.sentByEachStream = sentCount{4'294'967'290u, 14};
  EXPECT_EQ(analyse(arrivals, counter).sequence.lost, 7u);
}

TEST(Sequence, TheTotalIsTheSendersCountOnlyWhenEveryStreamsIs) {
  const uint32_t one = firstSequence(1);
  const std::vector<arrival> arrivals = inOrder({0, 1, one, one + 1});
  analysisSettings some;
  some.sentByStream = {{1, 4}};
  const captureFigures f = analyse(arrivals, some);
  ASSERT_EQ(f.streams.size(), 2u);
  EXPECT_FALSE(f.streams[0].figures.sentFromSender);
  EXPECT_TRUE(f.streams[1].figures.sentFromSender);
  EXPECT_FALSE(f.sequence.sentFromSender);
  EXPECT_EQ(f.sequence.sent, 6u);
  analysisSettings every;
  every.sentByEachStream = 2;
  const captureFigures g = analyse(arrivals, every);
  EXPECT_TRUE(g.sequence.sentFromSender);
  // A total of captures likewise, whichever comes first.
  for (const bool fromSenderFirst : {true, false}) {
    captureFigures total;
    addCapture(total, fromSenderFirst ? g : f);
    addCapture(total, fromSenderFirst ? f : g);
    EXPECT_FALSE(total.sequence.sentFromSender) << fromSenderFirst;
  }
  captureFigures both;
  addCapture(both, g);
  addCapture(both, g);
  EXPECT_TRUE(both.sequence.sentFromSender);
}

TEST(Columns, ACaptureThatIsNotWhatItsSenderMeantSaysSo) {
  // Column 1 the same on every line: no sequence numbers, not duplicates.
  const captureFigures same = analyse(inOrder({7, 7, 7}));
  EXPECT_EQ(same.sequenceLeftOut.reason, leftOutReason::columnConstant);
  EXPECT_EQ(same.sequenceLeftOut.first, 7u);
  EXPECT_FALSE(same.delayLeftOut);
  EXPECT_FALSE(analyse(inOrder({7, 7})).sequenceLeftOut);  // one duplicate is a duplicate
  EXPECT_FALSE(analyse(inOrder({7, 7, 8})).sequenceLeftOut);
  analysisSettings streams;
  streams.sequence = sequenceMode::streams;
  const captureFigures asked = analyse(inOrder({7, 7, 7}), streams);
  EXPECT_FALSE(asked.sequenceLeftOut);
  EXPECT_EQ(asked.sequence.duplicates, 2u);

  // A 32-bit counter across its wrap, read as loadgen's streams 15 and 0.
  const captureFigures wrap = analyse(inOrder({0xFFFF'FFFEu, 0xFFFF'FFFFu, 0, 1}));
  EXPECT_EQ(wrap.streams.size(), 2u);
  EXPECT_TRUE(wrap.counterAcrossWrap);
  // Stream 0 reaching 2^24 past the wrap is still the counter's.
  EXPECT_TRUE(
      analyse(inOrder({0xFFFF'FFFEu, 0xFFFF'FFFFu, 0, 1, uint32_t{1} << 24})).counterAcrossWrap);
  // Streams 15 and 0 far from the wrap are two senders.
  EXPECT_FALSE(
      analyse(inOrder({firstSequence(15) + 5, firstSequence(15) + 6, 0, 1})).counterAcrossWrap);
  analysisSettings counter;
  counter.sequence = sequenceMode::counter;
  EXPECT_FALSE(analyse(inOrder({0xFFFF'FFFEu, 0xFFFF'FFFFu, 0, 1}), counter).counterAcrossWrap);
}

TEST(Columns, EachIsReadAsSaidAndDetectionDropsOnlyWhatItRules) {
  const std::vector<arrival> stream = inOrder({0, 1, 3});
  // Column 2 no send time: the sequence figures stay.
  std::vector<arrival> noTime = stream;
  for (arrival& a : noTime) {
    a.delayUs = -7'000'000'000'000;
  }
  const captureFigures automatic = analyse(noTime);
  EXPECT_FALSE(automatic.sequenceLeftOut);
  EXPECT_EQ(automatic.sequence.lost, 1u);
  EXPECT_EQ(automatic.delayLeftOut.reason, leftOutReason::noSendTime);
  // Told that it is one, the delays are kept, and no jitter is taken without.
  analysisSettings microseconds;
  microseconds.sendTime = sendTimeMode::microseconds;
  EXPECT_FALSE(analyse(noTime, microseconds).delayLeftOut);
  analysisSettings none;
  none.sendTime = sendTimeMode::none;
  const captureFigures noDelay = analyse(stream, none);
  EXPECT_EQ(noDelay.delayLeftOut.reason, leftOutReason::sendTimeNone);
  EXPECT_TRUE(noDelay.delays.empty());
  // Sparse numbers: the delays stay.
  const captureFigures sparse = analyse(inOrder({0, 200000}));
  EXPECT_EQ(sparse.sequenceLeftOut.reason, leftOutReason::tooSparse);
  EXPECT_EQ(sparse.sequenceLeftOut.first, 199'999u);  // missing
  EXPECT_EQ(sparse.sequenceLeftOut.second, 2u);       // among those received
  EXPECT_FALSE(sparse.delayLeftOut);
  analysisSettings noSequence;
  noSequence.sequence = sequenceMode::none;
  const captureFigures delaysOnly = analyse(inOrder({5, 5, 5}), noSequence);
  EXPECT_EQ(delaysOnly.sequenceLeftOut.reason, leftOutReason::sequenceNone);
  EXPECT_EQ(delaysOnly.delays.count(), 3u);  // no duplicates without numbers
  EXPECT_TRUE(delaysOnly.streams.empty());
}

TEST(Columns, NanosecondSendTimes) {
  analysisSettings ns;
  ns.sendTime = sendTimeMode::nanoseconds;
  const analysisHandle analysis = startAnalysis(ns);
  addRecord(*analysis, 1, csvFields{0, (kStartUs - 25) * 1000 + 999, kStartUs});
  addRecord(*analysis, 2, csvFields{1, (kStartUs - 40) * 1000, kStartUs + 10});
  const captureFigures f = finishAnalysis(*analysis);
  EXPECT_FALSE(f.delayLeftOut);
  EXPECT_EQ(f.delays.min(), 25);
  EXPECT_EQ(f.delays.max(), 50);
}

// A duplicate's column 2 is compared with its own first copy's, within the
// 65,536 numbers below the stream's highest: a first copy from further back
// takes no newer number's place, and a copy from further back is a
// duplicate alone.
TEST(Sequence, ADuplicateIsComparedWithItsOwnFirstCopysSendTime) {
  std::vector<arrival> arrivals;
  int64_t now = 0;
  // Number n sent at n * 10 us, received 10 us after the line before.
  const auto add = [&](uint32_t n, int64_t sentAt) {
    now += 10;
    arrivals.push_back({n, now, now - sentAt});
  };
  const auto sentAt = [](uint32_t n) { return int64_t{n} * 10; };
  for (uint32_t n = 0; n < 70'000; ++n) {
    if (n != 10)
      add(n, sentAt(n));
  }
  add(10, 999'999);                 // a first copy 69,989 behind the highest
  add(65'546, sentAt(65'546));      // a network's copy: its first's send time
  add(69'990, sentAt(69'990) + 1);  // a second sender's
  add(5, 12'345);                   // from further back: a duplicate alone
  const captureFigures f = analyse(arrivals);
  EXPECT_EQ(f.sequence.duplicates, 3u);
  EXPECT_EQ(f.sequence.otherSendTime, 1u);
  // Under --send-time none column 2 is no time: nothing is compared.
  analysisSettings none;
  none.sendTime = sendTimeMode::none;
  EXPECT_EQ(analyse(arrivals, none).sequence.otherSendTime, 0u);
}

// A value that is not finite is written as the Prometheus format spells it,
// and left out of InfluxDB's line protocol, which has no spelling for it.
TEST(MetricsFormats, ValuesThatAreNotFiniteAreSpelledOrLeftOut) {
  EXPECT_EQ(prometheusNumber(INFINITY), "+Inf");
  EXPECT_EQ(prometheusNumber(-INFINITY), "-Inf");
  EXPECT_EQ(prometheusNumber(NAN), "NaN");
  EXPECT_EQ(prometheusNumber(0.1), "0.1");
  std::vector<namedCapture> captures(1);
  captures[0].name = "x.csv";
  captures[0].figures = analyse(inOrder({0, 1, 2}));
  captures[0].figures.jitterUs = INFINITY;
  std::string error;
  const std::string exposition = prometheusExposition(captures, "h", error);
  EXPECT_NE(exposition.find("\nudp_capture_jitter_seconds{capture=\"h\"} +Inf\n"),
            std::string::npos)
      << exposition;
  const std::string lines = influxLines(captures, "h", error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(splitLines(lines).at(0).find("jitter_us="), std::string::npos) << lines;
  EXPECT_NE(splitLines(lines).at(0).find("delay_max_us=10i"), std::string::npos) << lines;
}

TEST(Times, EveryDifferenceIsSigned) {
  // A send time at the end of the range: a delay of minus centuries, not -1.
  const analysisHandle analysis = startAnalysis({});
  addRecord(*analysis, 1, csvFields{0, 0, UINT64_MAX});
  addRecord(*analysis, 2, csvFields{1, UINT64_MAX, 0});
  const captureFigures f = finishAnalysis(*analysis);
  EXPECT_EQ(f.delayLeftOut.reason, leftOutReason::noSendTime);
  EXPECT_EQ(f.delayLeftOut.first, 1u);  // the line
  EXPECT_EQ(f.strays, 2u);              // read automatically, kept out of the delays
  EXPECT_TRUE(f.delays.empty());
  // Read as send times, they count, and are said to be more than an hour away.
  analysisSettings us;
  us.sendTime = sendTimeMode::microseconds;
  const analysisHandle asTimes = startAnalysis(us);
  addRecord(*asTimes, 1, csvFields{0, 0, UINT64_MAX});
  addRecord(*asTimes, 2, csvFields{1, UINT64_MAX, 0});
  const captureFigures t = finishAnalysis(*asTimes);
  EXPECT_FALSE(t.delayLeftOut);
  EXPECT_EQ(t.delaysOverAnHour, 2u);
  EXPECT_EQ(t.firstDelayOverAnHourLine, 1u);
  EXPECT_EQ(t.delays.max(), INT64_MAX);
  EXPECT_EQ(t.delays.min(), INT64_MIN);
  // The last receive before the first.
  EXPECT_LT(durationSeconds(f), -1e12);
  EXPECT_FALSE(meanRate(f).has_value());
  EXPECT_EQ(signedDifference(3, 5), -2);
  EXPECT_EQ(signedDifference(UINT64_MAX, 0), INT64_MAX);
  EXPECT_EQ(signedDifference(0, UINT64_MAX), INT64_MIN);
}

TEST(Timeline, TheLastRowIsPartialAndRatedOverItsOwnLength) {
  // 1,000 a second for 4 s in rows of 3 s: the last row holds one second.
  std::vector<arrival> arrivals;
  for (uint32_t i = 0; i < 4000; ++i) {
    arrivals.push_back({i, i * 1000});
  }
  const captureFigures f = analyse(arrivals, withInterval(3'000'000));
  ASSERT_EQ(f.timeline.size(), 2u);
  EXPECT_FALSE(f.timeline[0].partial);
  EXPECT_DOUBLE_EQ(*rowRate(f.timeline[0]), 1000.0);
  EXPECT_TRUE(f.timeline[1].partial);
  EXPECT_EQ(f.timeline[1].lengthUs, 999'000u);
  EXPECT_NEAR(*rowRate(f.timeline[1]), 1000.0, 1.5);
  // The last row ends at the latest receive time, not at the last record's,
  // which stepped back: rows of 2 ms, records at 0, 2,500 and 1,000 us; the
  // second row holds two records in 500 us.
  const captureFigures back = analyse({{0, 0}, {1, 2500}, {2, 1000}}, withInterval(2000));
  ASSERT_EQ(back.timeline.size(), 2u);
  EXPECT_EQ(back.timeline[1].records, 2u);
  EXPECT_TRUE(back.timeline[1].partial);
  EXPECT_EQ(back.timeline[1].lengthUs, 500u);
  EXPECT_DOUBLE_EQ(*rowRate(back.timeline[1]), 4000.0);
  // One record alone: no length, no rate.
  const captureFigures one = analyse({{0, 0}}, withInterval(1000));
  ASSERT_EQ(one.timeline.size(), 1u);
  EXPECT_TRUE(one.timeline[0].partial);
  EXPECT_FALSE(rowRate(one.timeline[0]).has_value());
}

}  // namespace
