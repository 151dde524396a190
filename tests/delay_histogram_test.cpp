// The delays in bounded space: exact below the bound, within the relative
// error above it, and their copies and merges.
#include "delay_histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

TEST(DelayHistogram, NearestRankExactBelowTheBound) {
  delayHistogram h;
  for (int64_t v = 1; v <= 10; ++v) {
    h.add(v);
  }
  EXPECT_EQ(h.percentile(0.50), 5);
  EXPECT_EQ(h.percentile(0.90), 9);
  EXPECT_EQ(h.percentile(0.91), 10);
  EXPECT_EQ(h.percentile(0.999), 10);
  delayHistogram one;
  one.add(7, 1000);
  EXPECT_EQ(one.percentile(0.999), 7);
  // 999 of 1000 below 100: p99.9 is the 999th value.
  delayHistogram skewed;
  skewed.add(5, 999);
  skewed.add(100);
  EXPECT_EQ(skewed.percentile(0.999), 5);
  // Either sign, and the last exact microsecond on each side.
  delayHistogram mixed;
  for (const int64_t v : {-delayHistogram::kExactBoundUs + 1, int64_t{-3}, int64_t{0},
                          delayHistogram::kExactBoundUs - 1}) {
    mixed.add(v);
  }
  EXPECT_EQ(mixed.percentile(0.25), -delayHistogram::kExactBoundUs + 1);
  EXPECT_EQ(mixed.percentile(0.50), -3);
  EXPECT_EQ(mixed.percentile(0.75), 0);
  EXPECT_EQ(mixed.percentile(1.0), delayHistogram::kExactBoundUs - 1);
  EXPECT_EQ(mixed.min(), -delayHistogram::kExactBoundUs + 1);
}

TEST(DelayHistogram, WithinItsRelativeErrorAboveTheBoundAndExactAtTheEnds) {
  // Values across the whole range, each alone: its percentile within 2^-11.
  for (const int64_t v :
       {delayHistogram::kExactBoundUs, delayHistogram::kExactBoundUs + 1,
        delayHistogram::kExactBoundUs + 1023,  // the top of a range that 1,024 values share
        int64_t{3'599'999'123}, int64_t{-86'400'000'000}, int64_t{1} << 62, INT64_MAX, INT64_MIN}) {
    delayHistogram h;
    h.add(0);
    h.add(v);
    h.add(v);
    const int64_t read = h.percentile(0.5) == 0 ? h.percentile(1.0) : h.percentile(0.5);
    const double error = std::fabs(static_cast<double>(read) - static_cast<double>(v)) /
                         std::fabs(static_cast<double>(v));
    EXPECT_LE(error, 1.0 / 2048) << v << " read back as " << read;
    EXPECT_EQ(h.min(), std::min<int64_t>(0, v));
    EXPECT_EQ(h.max(), std::max<int64_t>(0, v));
  }
  // Never outside the exact minimum and maximum.
  delayHistogram h;
  h.add(2'000'001);
  EXPECT_EQ(h.percentile(0.5), 2'000'001);
}

TEST(DelayHistogram, AValueAboveTheBoundReadsBackNearItNotAtTheTopOfItsRange) {
  // v, then 4v: the median is v, read back from the middle of the range of
  // 2^-10 of v that it shares, so within 2^-11 of it; v is the minimum, not
  // the maximum, so nothing clamps a read-back from above. v + 100 below the
  // top of a range of 2,048 (2,097,252 = 2^21 + 100) is 1,947 from its top.
  for (const int64_t v : {delayHistogram::kExactBoundUs + 1, int64_t{2'097'252},
                          int64_t{3'599'999'123}, (int64_t{1} << 40) + 12'345}) {
    delayHistogram h;
    h.add(v);
    h.add(4 * v);
    const int64_t read = h.percentile(0.5);
    EXPECT_LE(std::fabs(static_cast<double>(read - v)) / static_cast<double>(v), 1.0 / 2048)
        << v << " read back as " << read;
    EXPECT_EQ(h.min(), v);
    EXPECT_EQ(h.max(), 4 * v);
  }
}

TEST(DelayHistogram, ACopyOrMergeIntoAnEmptyOneTakesItsEnds) {
  // Both of one sign: an empty histogram's 0 is no delay, and never an end.
  for (const auto& [low, high] : {std::pair<int64_t, int64_t>{-300, -250}, {250, 300}}) {
    delayHistogram from;
    from.add(low);
    from.add(high);
    delayHistogram merged;
    merged.merge(from);
    const delayHistogram copied = from;
    delayHistogram assigned;
    assigned = from;
    const delayHistogram* const all[] = {&merged, &copied, &assigned};
    for (const delayHistogram* h : all) {
      EXPECT_EQ(h->min(), low);
      EXPECT_EQ(h->max(), high);
      EXPECT_EQ(h->percentile(1.0), high);
    }
  }
}

TEST(DelayHistogram, MeanAndStandardDeviationOfTheDelaysThemselves) {
  // 10 to 60: mean 35, squared deviations 625 225 25 25 225 625, sd sqrt(1750 / 6).
  delayHistogram h;
  for (const int64_t v : {10, 20, 30, 40, 50, 60}) {
    h.add(v);
  }
  EXPECT_DOUBLE_EQ(h.mean(), 35.0);
  EXPECT_DOUBLE_EQ(h.standardDeviation(), std::sqrt(1750.0 / 6));
  // Merged from halves that began elsewhere, copied, and cleared.
  delayHistogram low;
  delayHistogram high;
  for (const int64_t v : {30, 10, 20}) {
    low.add(v);
  }
  high.add(60);
  high.add(40, 1);
  high.add(50);
  low.merge(high);
  EXPECT_DOUBLE_EQ(low.mean(), 35.0);
  EXPECT_DOUBLE_EQ(low.standardDeviation(), std::sqrt(1750.0 / 6));
  const delayHistogram copy = low;
  EXPECT_DOUBLE_EQ(copy.standardDeviation(), std::sqrt(1750.0 / 6));
  low.clear();
  EXPECT_EQ(low.mean(), 0.0);
  low.add(-7, 3);
  EXPECT_EQ(low.mean(), -7.0);
  EXPECT_EQ(low.standardDeviation(), 0.0);
  // Clocks an hour apart and more: 10^12 + 1, + 2, + 3 keep their spread,
  // sd sqrt(2 / 3), which sums of the delays themselves would lose.
  delayHistogram far;
  for (const int64_t v :
       {int64_t{1'000'000'000'001}, int64_t{1'000'000'000'002}, int64_t{1'000'000'000'003}}) {
    far.add(v);
  }
  EXPECT_DOUBLE_EQ(far.mean(), 1'000'000'000'002.0);
  EXPECT_NEAR(far.standardDeviation(), std::sqrt(2.0 / 3), 1e-9);
  delayHistogram nearZero;
  nearZero.add(-1);
  nearZero.merge(far);
  EXPECT_NEAR(nearZero.mean(), (3'000'000'000'006.0 - 1) / 4, 1e-3);
}

TEST(DelayHistogram, MergeCopyAndClear) {
  delayHistogram a;
  a.add(10, 3);
  a.add(-5'000'000);
  delayHistogram b;
  b.add(40);
  b.merge(a);
  EXPECT_EQ(b.count(), 5u);
  EXPECT_EQ(b.min(), -5'000'000);
  EXPECT_EQ(b.percentile(0.5), 10);
  EXPECT_EQ(b.max(), 40);
  const delayHistogram copy = b;
  b.clear();
  EXPECT_TRUE(b.empty());
  b.add(7);
  EXPECT_EQ(b.percentile(0.01), 7);  // nothing of before is left
  EXPECT_EQ(b.percentile(1.0), 7);
  EXPECT_EQ(copy.count(), 5u);
  EXPECT_EQ(copy.percentile(1.0), 40);
}

}  // namespace
