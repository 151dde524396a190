#include "csv_line.h"

#include "capture_record.h"

#include <bit>
#include <charconv>
#include <cstring>

std::size_t formatCsvLine(const capturedRecord& record, char* out) {
  char* const end = out + kCsvLineMax;
  char* p = std::to_chars(out, end, record.payload.loggedWord).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, record.payload.loggedValue).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, record.receiveTimeUs).ptr;
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

namespace {

// Whether the 8 bytes of x, in memory order, are all ASCII digits.
bool eightDigits(uint64_t x) {
  return ((x & 0xF0F0F0F0F0F0F0F0) | (((x + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
         0x3333333333333333;
}

// The number that 8 digits (loaded little-endian, the first digit lowest)
// spell: pairs, then fours, then all eight, each step one multiplication.
uint64_t eightDigitsValue(uint64_t x) {
  x -= 0x3030303030303030;
  x = x * 10 + (x >> 8);
  return (((x & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
          (((x >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
         32;
}

// One field at p: digits only, no leading zero but in "0" itself, within 64
// bits. Leaves p at the byte after the digits. Eight digits at a time where
// they are, for capture-report, which reads millions of lines with it.
[[gnu::always_inline]] inline bool parseCsvField(const char*& p, const char* end, uint64_t& value) {
  const char* const start = p;
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t x; end - p >= 8 && (std::memcpy(&x, p, 8), eightDigits(x)); p += 8) {
      v = v * 100'000'000 + eightDigitsValue(x);  // wraps only past 19 digits, checked below
    }
  }
  for (; p < end; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (digit > 9) {
      break;
    }
    v = v * 10 + digit;
  }
  const auto digits = static_cast<std::size_t>(p - start);
  constexpr std::string_view kLargest = "18446744073709551615";
  if (digits == 0 || (digits > 1 && *start == '0') || digits > kLargest.size() ||
      (digits == kLargest.size() && std::string_view(start, digits) > kLargest)) {
    return false;
  }
  value = v;
  return true;
}

}  // namespace

// In one pass, as capture-report reads millions of lines with it.
std::optional<csvFields> parseCsvLine(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  uint64_t word = 0;
  csvFields fields;
  if (!parseCsvField(p, end, word) || p == end || *p++ != ',' || word > UINT32_MAX ||
      !parseCsvField(p, end, fields.loggedValue) || p == end || *p++ != ',' ||
      !parseCsvField(p, end, fields.receiveTimeUs) || p != end) {
    return std::nullopt;
  }
  fields.loggedWord = static_cast<uint32_t>(word);
  return fields;
}
