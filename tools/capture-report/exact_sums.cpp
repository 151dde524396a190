#include "exact_sums.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

namespace {

// Four words, the least significant first: n·Σd² and (Σd)² are below 2^254.
using uint256 = std::array<uint64_t, 4>;

// a·b, both of words least significant first, whose product fits in 256 bits.
template <std::size_t A, std::size_t B>
uint256 productOf(const std::array<uint64_t, A>& a, const std::array<uint64_t, B>& b) {
  uint256 product{};
  for (std::size_t i = 0; i < A; ++i) {
    uint64_t carry = 0;
    for (std::size_t j = 0; j < B && i + j < 4; ++j) {
      // At most (2^64 − 1)² + 2·(2^64 − 1) = 2^128 − 1: no carry lost.
      const uint128 t = uint128{a[i]} * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    if (i + B < 4) {
      product[i + B] = carry;
    }
  }
  return product;
}

// a − b, a not below b.
uint256 differenceOf(const uint256& a, const uint256& b) {
  uint256 difference{};
  uint64_t borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const uint64_t less = a[i] - b[i];
    difference[i] = less - borrow;
    borrow = (a[i] < b[i] || less < borrow) ? 1 : 0;
  }
  return difference;
}

// Whether a is below b.
bool isBelow(const uint256& a, const uint256& b) {
  for (std::size_t i = 4; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] < b[i];
    }
  }
  return false;
}

// The magnitude of Σd in two words, the least significant first.
std::array<uint64_t, 2> sumMagnitude(int128 sum) {
  const uint128 magnitude =
      sum >= 0 ? static_cast<uint128>(sum) : uint128{0} - static_cast<uint128>(sum);
  return {static_cast<uint64_t>(magnitude), static_cast<uint64_t>(magnitude >> 64)};
}

// The nearest double (ties to even), rounded once: the top 64 bits with any
// bit below them folded into their lowest, which a conversion to 53 bits
// then rounds as the whole would.
double doubleOf(const uint256& value) {
  std::size_t top = 3;
  while (top > 0 && value[top] == 0) {
    --top;
  }
  if (top == 0) {
    return static_cast<double>(value[0]);
  }
  const int width = std::bit_width(value[top]);              // of the top word, 1 .. 64
  const int shift = static_cast<int>(top - 1) * 64 + width;  // the bits below the top 64
  const auto word = static_cast<std::size_t>(shift / 64);
  const int bit = shift % 64;
  uint64_t high = value[word] >> bit;
  bool below = bit != 0 && (value[word] & ((uint64_t{1} << bit) - 1)) != 0;
  if (bit != 0) {
    high |= value[word + 1] << (64 - bit);
  }
  for (std::size_t i = 0; i < word; ++i) {
    below = below || value[i] != 0;
  }
  return std::ldexp(static_cast<double>(high | (below ? 1 : 0)), shift);
}

constexpr uint64_t kTenTo19 = 10'000'000'000'000'000'000u;  // the most of 10 in a word

// words / divisor, the remainder returned.
uint64_t divideWords(uint192& words, uint64_t divisor) {
  uint128 remainder = 0;
  for (std::size_t i = 3; i-- > 0;) {
    const uint128 part = (remainder << 64) | words[i];
    words[i] = static_cast<uint64_t>(part / divisor);
    remainder = part % divisor;
  }
  return static_cast<uint64_t>(remainder);
}

std::string digitsOf(uint192 value) {
  // 10^19 at a time, the lowest first, then each but the top one padded to 19 digits.
  std::array<uint64_t, 4> parts{};  // 2^192 < 10^58
  std::size_t n = 0;
  do {
    parts[n++] = divideWords(value, kTenTo19);
  } while (value[0] != 0 || value[1] != 0 || value[2] != 0);
  std::string text = std::to_string(parts[n - 1]);
  for (std::size_t i = n - 1; i-- > 0;) {
    const std::string part = std::to_string(parts[i]);
    text.append(19 - part.size(), '0');
    text += part;
  }
  return text;
}

}  // namespace

double meanOf(const exactSums& sums, uint64_t count) {
  if (count == 0) {
    return 0;
  }
  const auto n = static_cast<int128>(count);
  const int128 whole = sums.sum / n;  // |whole| <= 2^63
  const int128 remainder = sums.sum % n;
  return static_cast<double>(whole) + static_cast<double>(remainder) / static_cast<double>(count);
}

double standardDeviationOf(const exactSums& sums, uint64_t count) {
  if (count == 0) {
    return 0;
  }
  const std::array<uint64_t, 2> sum = sumMagnitude(sums.sum);
  const std::array<uint64_t, 1> n{count};
  // Never below 0 (Cauchy–Schwarz), and exactly 0 when every delay is the same.
  const uint256 numerator = differenceOf(productOf(n, sums.squares), productOf(sum, sum));
  return std::sqrt(doubleOf(numerator)) / static_cast<double>(count);
}

bool squaresCoverSum(const exactSums& sums, uint64_t count) {
  const std::array<uint64_t, 2> sum = sumMagnitude(sums.sum);
  const std::array<uint64_t, 1> n{count};
  return !isBelow(productOf(n, sums.squares), productOf(sum, sum));
}

bool squaresWithinExtremes(const exactSums& sums, uint64_t count, int64_t min, int64_t max) {
  // The larger magnitude, up to 2^63: its square up to 2^126, times n below 2^190.
  const uint128 low = static_cast<uint128>(sumMagnitude(min)[0]);
  const uint128 high = static_cast<uint128>(sumMagnitude(max)[0]);
  const uint128 largest = std::max(low, high);
  const uint128 square = largest * largest;
  const std::array<uint64_t, 2> squareWords{static_cast<uint64_t>(square),
                                            static_cast<uint64_t>(square >> 64)};
  const std::array<uint64_t, 1> n{count};
  const uint256 bound = productOf(n, squareWords);
  const uint256 squares{sums.squares[0], sums.squares[1], sums.squares[2], 0};
  return !isBelow(bound, squares);
}

std::string decimalText(int128 value) {
  const uint128 magnitude =
      value >= 0 ? static_cast<uint128>(value) : uint128{0} - static_cast<uint128>(value);
  const std::string digits =
      digitsOf({static_cast<uint64_t>(magnitude), static_cast<uint64_t>(magnitude >> 64), 0});
  return value < 0 ? "-" + digits : digits;
}

std::string decimalText(const uint192& value) {
  return digitsOf(value);
}

bool parseDecimal(std::string_view text, uint192& value) {
  if (text.empty()) {
    return false;
  }
  uint192 parsed{};
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    // parsed·10 + the digit, word by word; a carry out of the top word is too much.
    uint64_t carry = static_cast<uint64_t>(c - '0');
    for (uint64_t& word : parsed) {
      const uint128 t = uint128{word} * 10 + carry;
      word = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    if (carry != 0) {
      return false;
    }
  }
  value = parsed;
  return true;
}

bool parseDecimal(std::string_view text, int128& value) {
  const bool negative = !text.empty() && text.front() == '-';
  uint192 magnitude{};
  if (!parseDecimal(negative ? text.substr(1) : text, magnitude) || magnitude[2] != 0) {
    return false;
  }
  // Up to 2^127 − 1, or 2^127 below 0.
  const uint128 whole = (uint128{magnitude[1]} << 64) | magnitude[0];
  const uint128 limit = (uint128{1} << 127) - (negative ? 0 : 1);
  if (whole > limit) {
    return false;
  }
  value = negative ? static_cast<int128>(uint128{0} - whole) : static_cast<int128>(whole);
  return true;
}
