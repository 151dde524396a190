#include "rate_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStart = 1'700'000'000 * kSecond;

// Feeds receive times to a report started at startUs; returns the lines printed.
std::vector<std::string> run(int64_t startUs, const std::vector<int64_t>& receiveTimes) {
  rateReportState state = startRateReport(startUs);
  std::vector<std::string> lines;
  for (const int64_t t : receiveTimes) {
    if (countDatagram(state, t)) {
      char text[64];
      const std::size_t length = formatRateLine(closeInterval(state, t), text, sizeof text);
      lines.emplace_back(text, length);
    }
  }
  return lines;
}

// count datagrams spread evenly over [from, from + span).
void spread(std::vector<int64_t>& times, int64_t from, int64_t span, int count) {
  for (int i = 0; i < count; ++i) {
    times.push_back(from + span * i / count);
  }
}

TEST(RateReport, StartIsAnchoredAtTheWholeSecond) {
  EXPECT_EQ(startRateReport(kStart + 999'999).lastReportUs, kStart);
  EXPECT_EQ(startRateReport(kStart).lastReportUs, kStart);
  EXPECT_EQ(startRateReport(-1'500'000).lastReportUs, -1'000'000);  // toward zero
}

TEST(RateReport, CountsAndRunningMean) {
  std::vector<int64_t> times;
  spread(times, kStart + 1, kSecond - 1, 9);
  times.push_back(kStart + kSecond);  // closes the first interval with 10
  spread(times, kStart + kSecond + 1, kSecond - 1, 19);
  times.push_back(kStart + 2 * kSecond);  // 20
  EXPECT_EQ(run(kStart, times), (std::vector<std::string>{"10 rps 10\n", "20 rps 15\n"}));
}

TEST(RateReport, OneSecondBoundary) {
  EXPECT_TRUE(run(kStart, {kStart + 999'999}).empty());
  EXPECT_EQ(run(kStart, {kStart + 1'000'000}), std::vector<std::string>{"1 rps 1\n"});
}

TEST(RateReport, IntervalsFollowTheTraffic) {
  // The next interval starts at the datagram that closed the last one, not on a
  // one-second grid: 1.9 s after start is only 0.4 s after the first line.
  const std::vector<std::string> lines =
      run(kStart, {kStart + 1'500'000, kStart + 1'900'000, kStart + 2'500'000});
  EXPECT_EQ(lines, (std::vector<std::string>{"1 rps 1\n", "2 rps 1.5\n"}));
}

TEST(RateReport, AfterAnIdleMinuteTheFirstDatagramReportsOne) {
  std::vector<int64_t> times;
  spread(times, kStart, kSecond, 99);
  times.push_back(kStart + kSecond);       // 100
  times.push_back(kStart + 61 * kSecond);  // 1, a minute later
  EXPECT_EQ(run(kStart, times), (std::vector<std::string>{"100 rps 100\n", "1 rps 50.5\n"}));
}

TEST(RateReport, ClockSteppedBackPrintsNothingUntilASecondPastTheLastLine) {
  const std::vector<std::string> lines = run(
      kStart,
      {kStart + kSecond, kStart - 5 * kSecond, kStart + kSecond + 999'999, kStart + 2 * kSecond});
  EXPECT_EQ(lines, (std::vector<std::string>{"1 rps 1\n", "3 rps 2\n"}));
}

TEST(RateReport, ClockSteppedToTheExtremesDoesNotOverflow) {
  rateReportState state = startRateReport(INT64_MAX);
  EXPECT_FALSE(countDatagram(state, INT64_MIN));
  state = startRateReport(INT64_MIN);
  EXPECT_FALSE(countDatagram(state, INT64_MAX));  // wraps to negative: no line
}

TEST(RateLine, MeanInGeneralFormatWithSixDigits) {
  struct {
    uint64_t count;
    float mean;
    const char* line;
  } const cases[] = {
      {15, 15.0f, "15 rps 15\n"},
      {150, 150.5f, "150 rps 150.5\n"},
      {1, 1.0f / 3.0f, "1 rps 0.333333\n"},
      {999999, 999999.0f, "999999 rps 999999\n"},
      {2'000'000, 2'000'000.0f, "2000000 rps 2e+06\n"},
      {18446744073709551615ull, 1234567.0f, "18446744073709551615 rps 1.23457e+06\n"},
  };
  for (const auto& c : cases) {
    char text[64];
    const std::size_t length = formatRateLine({c.count, c.mean}, text, sizeof text);
    EXPECT_EQ(std::string(text, length), c.line);
  }
}

TEST(RateLine, TooSmallABufferGivesNothing) {
  char text[4];
  EXPECT_EQ(formatRateLine({100, 100.0f}, text, sizeof text), 0u);
}

TEST(RateMean, DividesInSinglePrecision) {
  EXPECT_EQ(rateMean(30, 2), 15.0f);
  // 2^24 + 1 is not a float: it rounds to 2^24 before the division.
  EXPECT_EQ(rateMean((1u << 24) + 1, 1), 16777216.0f);
  EXPECT_EQ(rateMean(1, 3), 1.0f / 3.0f);
  // Where dividing in double and then narrowing would round differently.
  EXPECT_EQ(rateMean(16777217, 5), 3355443.25f);  // through double: 3355443.5f
  EXPECT_EQ(rateMean(16777221, 3), 5592406.5f);   // through double: 5592407.0f
}

}  // namespace
