// The exact sums behind the delays' mean and standard deviation: their values
// at the ends of their range and where doubles of the sums would lose the
// spread, the same bits whatever the order of merges, and their decimal text.
// The expected figures were worked out apart in exact integer arithmetic,
// rounded as the figures are.
#include "exact_sums.h"
#include "delay_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kOneWord = int64_t{1} << 32;
constexpr int64_t k50 = int64_t{1} << 50;
constexpr uint64_t kMostCount = UINT64_MAX;

int128 int128Of(uint64_t high, uint64_t low) {
  return static_cast<int128>((uint128{high} << 64) | low);
}

uint64_t bitsOf(double value) {
  return std::bit_cast<uint64_t>(value);
}

TEST(ExactSums, SumsAndFiguresAtTheEndsAndWhereDoublesLoseTheSpread) {
  struct {
    const char* what;
    std::vector<std::pair<int64_t, uint64_t>> adds;  // delay, count
    const char* sum;
    const char* squares;
    double mean;
    double deviation;
  } const cases[] = {
      {"10 to 60 by 10",
       {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}},
       "210",
       "9100",
       35.0,
       0x1.114084691dd48p+4},  // sqrt(6·9100 − 210²) / 6
      {"a count of 0 adds nothing", {{5, 0}}, "0", "0", 0.0, 0.0},
      {"the highest delay, the most times",
       {{INT64_MAX, kMostCount}},
       "170141183460469231704017187605319778305",
       "1569275433846670190533594397150743524733264089973717467135",
       0x1p+63,
       0.0},
      {"the lowest delay, the most times: both sums at the ends of their range",
       {{INT64_MIN, kMostCount}},
       "-170141183460469231722463931679029329920",
       "1569275433846670190873876764071681988159745209258066575360",
       -0x1p+63,
       0.0},
      // Below 2^32 a square is kept in one word, carried out of it when the
      // sum passes 2^64; from 2^32 in two.
      {"either side of 2^32, one at a time",
       {{kOneWord - 1, 1}, {-(kOneWord - 1), 1}, {kOneWord, 1}, {-kOneWord, 1}, {kOneWord - 1, 1}},
       "4294967295",
       "92233720342777954307",
       0x1.9999999800000p+29,
       0x1.f5a7cecc91e2dp+31},
      {"a square of one word carried through the second into the third",
       {{2 * kOneWord, (uint64_t{1} << 62) - 1}, {2 * kOneWord - 1, 1}, {kOneWord - 1, 1}},
       "39614081257132168801066942462",
       "340282366920938463481821351479707959298",
       0x1p+33,
       0x1.00000001p+1},
      {"the lowest, one at a time, carried into the top word of the squares",
       {{INT64_MIN, 1}, {INT64_MIN, 1}, {INT64_MIN, 1}, {INT64_MIN, 1}, {INT64_MIN, 1}},
       "-46116860184273879040",
       "425352958651173079329218259289710264320",
       -0x1p+63,
       0.0},
      {"both ends, 2^63 - 1 times each: a numerator near 2^254",
       {{INT64_MIN, (uint64_t{1} << 63) - 1}, {INT64_MAX, (uint64_t{1} << 63) - 1}},
       "-9223372036854775807",
       "1569275433846670190618664988880978140589884369794804744191",
       -0.5,
       0x1p+63},
      // Sums of the delays less the first, in doubles, give 0 here.
      {"near 2^50 a spread of 3 µs, with a count past 2^53",
       {{k50, 1}, {k50 + 3, (uint64_t{1} << 53) + 1}},
       "10141204801825864485371203551235",
       "11417981541647742430996299167153856118955966473",
       0x1.000000000000cp+50,
       0x1.0f876ccdf6cd9p-25},
      {"near 2^50 one at a time",
       {{k50 + 3, 1}, {k50, 1}, {k50 + 1, 1}, {k50 + 2, 1}},
       "4503599627370502",
       "5070602400912931116785694933006",
       0x1.0000000000006p+50,
       0x1.1e3779b97f4a8p+0},  // sqrt(1.25)
      // The numerator's top 64 bits alone are a tie, rounded to even the
      // wrong way; the bits below them round it up.
      {"rounded once, with the bits below the top 64",
       {{0, 1}, {817'259'328'400'294, 1}, {404'207'315'541'804, 1}},
       "1221466643942098",
       "831296363794811100531170860852",
       0x1.724e49ce439b5p+48,
       0x1.2f743b6f9e010p+48},
      // n·Σd² and (Σd)² share their second word, and a borrow goes through it.
      {"a borrow through a word the two sides of the numerator share",
       {{0, 1}, {9'237'466'959, 3'987'802'570'648'224'386}},
       "36837194485378235977693062174",
       "340282366920938463461644722875857708866",
       0x1.134c47a780000p+33,
       0x1.280cf8ac7c826p+2},
      {"below 0, the quotient and remainder truncated toward 0",
       {{-7, 1}, {-8, 1}, {-8, 1}},
       "-23",
       "177",
       -0x1.eaaaaaaaaaaabp+2,
       0x1.e2b7dddfefa67p-2},
  };
  for (const auto& c : cases) {
    exactSums sums;
    uint64_t count = 0;
    int64_t min = INT64_MAX, max = INT64_MIN;
    for (const auto& [delay, n] : c.adds) {
      addToSums(sums, delay, n);
      count += n;
      min = std::min(min, delay);
      max = std::max(max, delay);
    }
    // Sums of real delays fit their count and extremes, to the ends of their range.
    EXPECT_TRUE(squaresCoverSum(sums, count)) << c.what;
    EXPECT_TRUE(squaresWithinExtremes(sums, count, min, max)) << c.what;
    EXPECT_EQ(decimalText(sums.sum), c.sum) << c.what;
    EXPECT_EQ(decimalText(sums.squares), c.squares) << c.what;
    EXPECT_EQ(bitsOf(meanOf(sums, count)), bitsOf(c.mean))
        << c.what << ": " << meanOf(sums, count) << " for " << c.mean;
    EXPECT_EQ(bitsOf(standardDeviationOf(sums, count)), bitsOf(c.deviation))
        << c.what << ": " << standardDeviationOf(sums, count) << " for " << c.deviation;
  }
}

// A numerator whose top word alone is a tie, rounded to even downwards,
// and whose only bit below it lies two words lower: rounded once, it is
// rounded up.
// Sums one past what count delays between the extremes can give, at the
// ends of their range.
TEST(ExactSums, SumsPastWhatTheCountAndExtremesGiveAreTold) {
  exactSums most;
  addToSums(most, INT64_MIN, kMostCount);
  exactSums past = most;
  addWords(past.squares, 1, 0, 0);
  EXPECT_TRUE(squaresWithinExtremes(most, kMostCount, INT64_MIN, INT64_MAX));
  EXPECT_FALSE(squaresWithinExtremes(past, kMostCount, INT64_MIN, INT64_MAX));
  EXPECT_FALSE(squaresWithinExtremes(most, kMostCount, INT64_MIN + 1, INT64_MAX));
  // n·Σd² = (Σd)² exactly for delays all alike; one less is no delays' sums.
  exactSums alike;
  addToSums(alike, INT64_MAX, kMostCount);
  EXPECT_TRUE(squaresCoverSum(alike, kMostCount));
  ASSERT_NE(alike.squares[0], 0u);
  exactSums less = alike;
  less.squares[0] -= 1;  // its low word is not 0: no borrow
  EXPECT_FALSE(squaresCoverSum(less, kMostCount));
  EXPECT_FALSE(squaresCoverSum({3, {4, 0, 0}}, 2));  // 2·4 < 3²
  EXPECT_TRUE(squaresCoverSum({3, {5, 0, 0}}, 2));   // 1 and 2
}

TEST(ExactSums, EveryBitBelowTheTopWordRoundsTheNumerator) {
  const exactSums sums{0, {1, 0, 0x8000000000001400}};
  EXPECT_EQ(bitsOf(standardDeviationOf(sums, 1)), bitsOf(0x1.6a09e667f3bcfp+95))
      << standardDeviationOf(sums, 1);
}

TEST(ExactSums, AnyOrderAndNestingOfMergesGivesTheSameBits) {
  // Four parts unlike each other: a second of spread near 2^40, delays near
  // -2^50, a count past 2^53 near 2^50, and two near 0. Merged as doubles of
  // shifted sums, the 24 orders gave 5 different pairs of figures.
  uint64_t state = 1;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  std::vector<std::vector<std::pair<int64_t, uint64_t>>> adds(4);
  for (int i = 0; i < 1000; ++i) {
    adds[0].emplace_back((int64_t{1} << 40) + static_cast<int64_t>(next() % (1 << 20)), 1);
  }
  for (int i = 0; i < 10; ++i) {
    adds[1].emplace_back(-k50 + static_cast<int64_t>(next() % 8), 1);
  }
  adds[2] = {{k50 + 1, 1}, {k50 + 3, (uint64_t{1} << 53) + 1}, {k50 + 2, 7}};
  adds[3] = {{1, 1}, {-1, 1}};

  // Every delay straight into one set of sums, the counts split in two
  // (through the path for a count of 1), last part first.
  exactSums expected;
  uint64_t count = 0;
  std::vector<delayHistogram> parts(adds.size());
  for (std::size_t p = adds.size(); p-- > 0;) {
    for (const auto& [delay, n] : adds[p]) {
      parts[p].add(delay, n);
      addToSums(expected, delay, 1);
      addToSums(expected, delay, n - 1);
      count += n;
    }
  }
  ASSERT_EQ(bitsOf(meanOf(expected, count)), bitsOf(0x1.ffffffffffc1bp+49));
  ASSERT_EQ(bitsOf(standardDeviationOf(expected, count)), bitsOf(0x1.6cdd518aa3903p+28));

  std::array<std::size_t, 4> order{0, 1, 2, 3};
  do {
    const delayHistogram& a = parts[order[0]];
    const delayHistogram& b = parts[order[1]];
    const delayHistogram& c = parts[order[2]];
    const delayHistogram& d = parts[order[3]];
    // ((a b) c) d, a (b (c d)), and (a b) (c d).
    delayHistogram left;
    for (const delayHistogram* h : {&a, &b, &c, &d}) {
      left.merge(*h);
    }
    delayHistogram inner = c;
    inner.merge(d);
    delayHistogram middle = b;
    middle.merge(inner);
    delayHistogram right = a;
    right.merge(middle);
    delayHistogram low = a;
    low.merge(b);
    delayHistogram high = c;
    high.merge(d);
    low.merge(high);
    for (const delayHistogram* h : {&left, &right, &low}) {
      EXPECT_TRUE(h->sums() == expected);
      EXPECT_EQ(h->count(), count);
      EXPECT_EQ(bitsOf(h->mean()), bitsOf(meanOf(expected, count)));
      EXPECT_EQ(bitsOf(h->standardDeviation()), bitsOf(standardDeviationOf(expected, count)));
    }
  } while (std::next_permutation(order.begin(), order.end()));

  // Cleared, nothing of them is left.
  delayHistogram cleared = parts[0];
  cleared.clear();
  EXPECT_TRUE(cleared.sums() == exactSums{});
  cleared.merge(parts[3]);
  EXPECT_EQ(cleared.mean(), 0.0);
  EXPECT_EQ(cleared.standardDeviation(), 1.0);
}

TEST(ExactSums, DecimalTextBothWaysAndWhatItRefuses) {
  const struct {
    const char* text;
    int128 value;
  } signedCases[] = {
      {"0", 0},
      {"-1", -1},
      {"9999999999999999999", int128Of(0, 0x8ac7230489e7ffff)},
      {"10000000000000000000", int128Of(0, 0x8ac7230489e80000)},  // 10^19: a 0-padded part
      {"-10000000000000000001", int128Of(0xffffffffffffffff, 0x7538dcfb7617ffff)},
      {"18446744073709551616", int128Of(1, 0)},
      {"170141183460469231731687303715884105727", int128Of(0x7fffffffffffffff, UINT64_MAX)},
      {"-170141183460469231731687303715884105728", int128Of(0x8000000000000000, 0)},
  };
  for (const auto& c : signedCases) {
    EXPECT_EQ(decimalText(c.value), c.text);
    int128 read = 7;
    EXPECT_TRUE(parseDecimal(c.text, read)) << c.text;
    EXPECT_TRUE(read == c.value) << c.text << " read as " << decimalText(read);
  }
  const struct {
    const char* text;
    uint192 value;
  } unsignedCases[] = {
      {"0", {0, 0, 0}},
      {"10000000000000000000", {0x8ac7230489e80000, 0, 0}},
      {"18446744073709551616", {0, 1, 0}},
      {"100000000000000000000000000000000000001", {0x098a224000000001, 0x4b3b4ca85a86c47a, 0}},
      {"340282366920938463463374607431768211456", {0, 0, 1}},
      {"1000000000000000000000000000000000000010000000000000000000",
       {0xd4c7230489e80000, 0xebfdcb54864ada83, 0x28c87cb5c89a2571}},
      {"6277101735386680763835789423207666416102355444464034512895",
       {UINT64_MAX, UINT64_MAX, UINT64_MAX}},
  };
  for (const auto& c : unsignedCases) {
    EXPECT_EQ(decimalText(c.value), c.text);
    uint192 read{7, 7, 7};
    EXPECT_TRUE(parseDecimal(c.text, read)) << c.text;
    EXPECT_EQ(read, c.value) << c.text;
  }
  // Leading zeros are read, however many.
  int128 zeros = 7;
  EXPECT_TRUE(
      parseDecimal("-0000000000000000000000000000000000000000000000000000000000000042", zeros));
  EXPECT_TRUE(zeros == -42);

  const std::string tooLong = "1" + std::string(200, '0');
  // Refused, and the value left as it was.
  for (const std::string text :
       {"", "-", "+1", " 1", "1 ", "1a", "0x10", "--1", "-+1", "1e5", "12-3",
        "170141183460469231731687303715884105728", "-170141183460469231731687303715884105729",
        "340282366920938463463374607431768211456", tooLong.c_str()}) {
    int128 value = 7;
    EXPECT_FALSE(parseDecimal(text, value)) << text;
    EXPECT_TRUE(value == 7) << text;
  }
  for (const std::string text :
       {"", "-1", "-0", "+1", " 1", "1 ", "1.0", "0x10",
        "6277101735386680763835789423207666416102355444464034512896", tooLong.c_str()}) {
    uint192 value{7, 7, 7};
    EXPECT_FALSE(parseDecimal(text, value)) << text;
    EXPECT_EQ(value, (uint192{7, 7, 7})) << text;
  }
}

}  // namespace
