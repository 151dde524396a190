// The AVX2 line reader: a line's 64 bytes classified at once (line feeds,
// commas, digits, zeros), the line checked from the masks, and each field's
// digits turned into its number by multiply-adds, the second and third field
// side by side. Every function here carries its target, so that the rest of
// the program stays plain x86-64 and this runs only where the CPU has AVX2.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "capture_lines.h"

namespace {

// Shuffles that move a field of n digits (0 to 16), loaded at its first
// byte, to the top of 16 bytes, with zeros below it: the byte at i comes
// from i - (16 - n), none from before the field.
struct digitShifts {
  alignas(16) std::array<std::array<int8_t, 16>, 17> control;
};
constexpr digitShifts makeDigitShifts() {
  digitShifts shifts{};
  for (int n = 0; n <= 16; ++n) {
    for (int i = 0; i < 16; ++i) {
      shifts.control[n][i] = static_cast<int8_t>(i >= 16 - n ? i - (16 - n) : -128);
    }
  }
  return shifts;
}
constexpr digitShifts kDigitShifts = makeDigitShifts();

constexpr uint64_t kTenTo16 = 10'000'000'000'000'000;

// The 16 digit values of the field at start, up to its last 16 digits, at
// the top of 16 bytes with zeros below; the digits above those (a field of
// 17 to 19) go to high.
[[gnu::target("avx2,bmi,bmi2"), gnu::always_inline]] inline __m128i fieldDigits(const char* start,
                                                                                unsigned n,
                                                                                uint64_t& high) {
  high = 0;
  unsigned lowDigits = n;
  if (n > 16) [[unlikely]] {
    for (unsigned i = 0; i < n - 16; ++i) {
      high = high * 10 + static_cast<uint64_t>(start[i] - '0');
    }
    start += n - 16;
    lowDigits = 16;
  }
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
  const __m128i digits = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  return _mm_shuffle_epi8(
      digits,
      _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitShifts.control[lowDigits].data())));
}

// The numbers that two fields of 16 digit values each spell, one a lane:
// pairs, fours, eights by multiply-adds, then the two eights of each.
[[gnu::target("avx2,bmi,bmi2"), gnu::always_inline]] inline __m256i valuesOf(__m256i digits) {
  __m256i v = _mm256_maddubs_epi16(digits, _mm256_set1_epi16(0x010a));  // 10, 1
  v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00010064));              // 100, 1
  v = _mm256_packus_epi32(v, v);
  v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00012710));  // 10000, 1
  return _mm256_add_epi64(_mm256_mul_epu32(v, _mm256_set1_epi64x(100'000'000)),
                          _mm256_srli_epi64(v, 32));
}

// The bytes of the 64 at a and b equal to c, a bit each in memory order.
[[gnu::target("avx2,bmi,bmi2"), gnu::always_inline]] inline uint64_t bytesEqual(__m256i a,
                                                                                __m256i b, char c) {
  const __m256i wanted = _mm256_set1_epi8(c);
  const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, wanted)));
  const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, wanted)));
  return low | uint64_t{high} << 32;
}

// The digits among the 64 bytes at a and b, a bit each.
[[gnu::target("avx2,bmi,bmi2"), gnu::always_inline]] inline uint64_t digitBytes(__m256i a,
                                                                                __m256i b) {
  const __m256i zero = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  const __m256i da = _mm256_sub_epi8(a, zero);
  const __m256i db = _mm256_sub_epi8(b, zero);
  const auto low =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(da, nine), da)));
  const auto high =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(db, nine), db)));
  return low | uint64_t{high} << 32;
}

// The line at p of length bytes before its line feed, which has at least 64
// bytes from p on: true, with its fields, for three fields of at most 10, 19
// and 19 digits, none with a leading zero, the first within 32 bits. False
// for any other line, which parseCsvLineAt is left to read: one it refuses,
// and the rare record with a field of 20 digits.
[[gnu::target("avx2,bmi,bmi2"), gnu::always_inline]] inline bool recordAt(const char* p,
                                                                          std::size_t length,
                                                                          csvFields& fields) {
  if (length >= 64) {
    return false;
  }
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint64_t line = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(length));
  const uint64_t commas = bytesEqual(a, b, ',') & line;
  const uint64_t digits = digitBytes(a, b);
  const uint64_t secondComma = _blsr_u64(commas);
  if (((digits | commas) & line) != line || secondComma == 0 || _blsr_u64(secondComma) != 0) {
    return false;
  }
  const auto first = static_cast<unsigned>(_tzcnt_u64(commas));
  const auto second = static_cast<unsigned>(_tzcnt_u64(secondComma));
  const unsigned n1 = first;
  const unsigned n2 = second - first - 1;
  const unsigned n3 = static_cast<unsigned>(length) - second - 1;
  // A field's first digit a zero, with a digit after it.
  const uint64_t starts = 1 | commas << 1;
  if (n1 - 1 >= 10 || n2 - 1 >= 19 || n3 - 1 >= 19 ||
      (bytesEqual(a, b, '0') & starts & digits >> 1) != 0) {
    return false;
  }
  uint64_t high1 = 0;
  uint64_t high2 = 0;
  uint64_t high3 = 0;
  const __m128i d1 = fieldDigits(p, n1, high1);
  const __m128i d2 = fieldDigits(p + first + 1, n2, high2);
  const __m128i d3 = fieldDigits(p + second + 1, n3, high3);
  const __m256i v23 = valuesOf(_mm256_set_m128i(d3, d2));
  const __m256i v1 = valuesOf(_mm256_castsi128_si256(d1));
  const auto word = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(v1)));
  if (word > UINT32_MAX) {
    return false;
  }
  fields.loggedWord = static_cast<uint32_t>(word);
  fields.loggedValue =
      high2 * kTenTo16 + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(v23)));
  fields.receiveTimeUs = high3 * kTenTo16 + static_cast<uint64_t>(_mm256_extract_epi64(v23, 2));
  return true;
}

}  // namespace

// In two stages: the line feeds of 64 bytes at a time first, so that each
// line's end is known without reading the line before it and the lines are
// read side by side; then each line from its own 64 bytes.
[[gnu::target("avx2,bmi,bmi2")]] const char* readRecordsAvx2(const char* p, const char* end,
                                                             csvFields* out, std::size_t capacity,
                                                             std::size_t& count) {
  count = 0;
  // The line feeds of the 64 bytes at start + chunk not yet passed, in
  // feeds; no line begins before its line feed's chunk's start, so that a
  // line has its own 64 bytes wherever there are 128 from the chunk on.
  const char* const start = p;
  const auto size = static_cast<std::size_t>(end - start);
  std::size_t chunk = 0;
  std::size_t nextChunk = 0;
  uint64_t feeds = 0;
  const __m256i feed = _mm256_set1_epi8('\n');
  while (count < capacity) {
    while (feeds == 0 && nextChunk + 128 <= size) {
      chunk = nextChunk;
      nextChunk += 64;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start + chunk));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start + chunk + 32));
      feeds = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, feed))) |
              uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, feed)))}
                  << 32;
    }
    if (feeds == 0) {
      break;  // the last bytes: read as parseCsvLineAt reads them
    }
    const char* const lineEnd = start + chunk + _tzcnt_u64(feeds);
    feeds = _blsr_u64(feeds);
    if (!recordAt(p, static_cast<std::size_t>(lineEnd - p), out[count]) &&
        parseCsvLineAt(p, end, out[count]) == nullptr) {
      return p;
    }
    p = lineEnd + 1;
    ++count;
  }
  while (count < capacity) {
    const char* const next = parseCsvLineAt(p, end, out[count]);
    if (next == nullptr) {
      break;
    }
    p = next;
    ++count;
  }
  return p;
}
