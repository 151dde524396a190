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

constexpr uint64_t kOnes = 0x0101010101010101;

// How many of the 8 bytes of x, in memory order (loaded little-endian, the
// first byte lowest), are ASCII digits before the first that is not. A byte
// below '0' borrows in x - '0', one above '9' carries into the top bit in
// x + ('\x7f' - '9'); a borrow or carry reaches only the bytes after it, past
// the first that is no digit.
int leadingDigits(uint64_t x) {
  const uint64_t notDigit = ((x - '0' * kOnes) | (x + (0x7f - '9') * kOnes)) & (0x80 * kOnes);
  return notDigit == 0 ? 8 : std::countr_zero(notDigit) / 8;
}

// The number that the first n (1 to 8) bytes of x spell, as leadingDigits
// counted them: the digits moved to the top as the last of eight, the bytes
// below them zeros, then pairs, fours and all eight, each one multiplication.
uint64_t digitsValue(uint64_t x, int n) {
  x = (x - '0' * kOnes) << (64 - 8 * n);
  x = x * 10 + (x >> 8);
  return (((x & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
          (((x >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
         32;
}

constexpr uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// One field at p: digits only, no leading zero but in "0" itself, within 64
// bits. Leaves p at the byte after the digits. Eight bytes at a time while
// eight are left, for capture-report, which reads millions of lines with it.
[[gnu::always_inline]] inline bool parseCsvField(const char*& p, const char* end, uint64_t& value) {
  const char* const start = p;
  uint64_t v = 0;
  int n = 8;
  if constexpr (std::endian::native == std::endian::little) {
    // At most three chunks: a field of more digits than that is too long.
    for (int chunk = 0; chunk < 3 && n == 8 && end - p >= 8; ++chunk) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      n = leadingDigits(x);
      if (n != 0) {
        v = v * kPowersOfTen[n] + digitsValue(x, n);  // wraps only past 19 digits, checked below
        p += n;
      }
    }
  }
  for (; n == 8 && p < end && p - start <= 20; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (digit > 9) {
      break;
    }
    v = v * 10 + digit;
  }
  const auto digits = static_cast<std::size_t>(p - start);
  constexpr std::string_view kLargest = "18446744073709551615";
  if (digits - 1 >= kLargest.size() - 1 &&  // none, or as many as the largest or more
      (digits != kLargest.size() || std::string_view(start, digits) > kLargest)) {
    return false;
  }
  value = v;
  return digits == 1 || *start != '0';
}

// The three fields at p, in one pass; returns the byte after the third, or
// nullptr when they are not there.
[[gnu::always_inline]] inline const char* parseCsvFields(const char* p, const char* end,
                                                         csvFields& fields) {
  uint64_t word = 0;
  if (!parseCsvField(p, end, word) || p == end || *p++ != ',' || word > UINT32_MAX ||
      !parseCsvField(p, end, fields.loggedValue) || p == end || *p++ != ',' ||
      !parseCsvField(p, end, fields.receiveTimeUs)) {
    return nullptr;
  }
  fields.loggedWord = static_cast<uint32_t>(word);
  return p;
}

}  // namespace

// In one pass, as capture-report reads millions of lines with it.
std::optional<csvFields> parseCsvLine(std::string_view line) {
  const char* const end = line.data() + line.size();
  csvFields fields;
  if (parseCsvFields(line.data(), end, fields) != end) {
    return std::nullopt;
  }
  return fields;
}

const char* parseCsvLineAt(const char* p, const char* end, csvFields& fields) {
  const char* const after = parseCsvFields(p, end, fields);
  return after != nullptr && after != end && *after == '\n' ? after + 1 : nullptr;
}
