// The sums behind the mean and the standard deviation of delays, kept as
// exact integers: the sum of the delays in 128 bits and the sum of their
// squares in 192, which hold any count up to 2^64 of delays up to 2^63 µs in
// magnitude. Integers add the same in any order, so that captures merged in
// any order and nesting give the same figures to the last bit. Their decimal
// text, both ways, is for writing them out and reading them back whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

__extension__ using int128 = __int128;
__extension__ using uint128 = unsigned __int128;
// Three words, the least significant first.
using uint192 = std::array<uint64_t, 3>;

struct exactSums {
  int128 sum = 0;     // Σd
  uint192 squares{};  // Σd²

  friend bool operator==(const exactSums&, const exactSums&) = default;
};

// Adds (a2·2^128 + a1·2^64 + a0) to words, carrying.
inline void addWords(uint192& words, uint64_t a0, uint64_t a1, uint64_t a2) {
  const uint128 low = (uint128{a1} << 64) | a0;
  const uint128 sum = ((uint128{words[1]} << 64) | words[0]) + low;
  words[0] = static_cast<uint64_t>(sum);
  words[1] = static_cast<uint64_t>(sum >> 64);
  words[2] += a2 + (sum < low ? 1 : 0);
}

// count delays of delayUs: once a record, so that the common one, a count of
// 1 and a delay below 2^32 µs (71 minutes), costs a multiplication in one word
// and the additions.
inline void addToSums(exactSums& sums, int64_t delayUs, uint64_t count) {
  constexpr int64_t kOneWordBound = int64_t{1} << 32;  // its square fits in a word
  if (count == 1 && delayUs > -kOneWordBound && delayUs < kOneWordBound) {
    sums.sum += delayUs;
    const uint64_t square = static_cast<uint64_t>(delayUs) * static_cast<uint64_t>(delayUs);
    sums.squares[0] += square;
    if (sums.squares[0] < square) {
      addWords(sums.squares, 0, 1, 0);
    }
    return;
  }
  // One signed multiplication: up to 2^126, never below 0.
  const auto square = static_cast<uint128>(static_cast<int128>(delayUs) * delayUs);
  sums.sum += static_cast<int128>(delayUs) * static_cast<int128>(count);
  // square·count in three words: its low word's product, then its high word's
  // (below 2^126) with the carry of the first.
  const uint128 low = uint128{static_cast<uint64_t>(square)} * count;
  const uint128 high = uint128{static_cast<uint64_t>(square >> 64)} * count + (low >> 64);
  addWords(sums.squares, static_cast<uint64_t>(low), static_cast<uint64_t>(high),
           static_cast<uint64_t>(high >> 64));
}

inline void mergeSums(exactSums& into, const exactSums& from) {
  into.sum += from.sum;
  addWords(into.squares, from.squares[0], from.squares[1], from.squares[2]);
}

// Of count delays whose sums these are; 0 when count is 0. The mean is the
// whole quotient plus the fraction the remainder makes.
double meanOf(const exactSums& sums, uint64_t count);
// The population's: sqrt(n·Σd² − (Σd)²) / n, the numerator worked out
// exactly in 256 bits and rounded once to a double.
double standardDeviationOf(const exactSums& sums, uint64_t count);

// Whether the sums can be those of count delays from min to max: n·Σd² is
// at least (Σd)² (Cauchy–Schwarz), and Σd² at most n times the larger of
// min² and max². Exact, in 256 bits.
bool squaresCoverSum(const exactSums& sums, uint64_t count);
bool squaresWithinExtremes(const exactSums& sums, uint64_t count, int64_t min, int64_t max);

// Decimal digits, a '-' first below 0.
std::string decimalText(int128 value);
std::string decimalText(const uint192& value);
// Whether the whole of text is decimal digits (after one '-' for int128)
// whose value fits, which is then value; otherwise value stays. No blank,
// no '+', nothing empty.
bool parseDecimal(std::string_view text, int128& value);
bool parseDecimal(std::string_view text, uint192& value);
