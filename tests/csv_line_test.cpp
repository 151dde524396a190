// The CSV line as the export writes it and the tools read it back.
#include "csv_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture_record.h"
#include "test_files.h"

namespace {

std::string lineOf(const capturedRecord& record) {
  char text[kCsvLineMax];
  return std::string(text, formatCsvLine(record, text));
}

TEST(CsvLine, ThreePlainDecimalNumbers) {
  EXPECT_EQ(lineOf(makeRecord(7, 42, 99)), "7,42,99\n");
  EXPECT_EQ(lineOf(makeRecord(0, 0, 0)), "0,0,0\n");
  const std::string longest =
      lineOf(makeRecord(4294967295u, 18446744073709551615ull, 18446744073709551615ull));
  EXPECT_EQ(longest, "4294967295,18446744073709551615,18446744073709551615\n");
  EXPECT_EQ(longest.size(), kCsvLineMax);
}

TEST(CsvLine, IgnoresTheFieldsThatAreNotExported) {
  capturedRecord record = makeRecord(1, 2, 3);
  record.payload.netWordA = 0xdeadbeef;
  record.payload.netWordB = 0xfeedface;
  EXPECT_EQ(lineOf(record), "1,2,3\n");
}

TEST(CsvLine, ParsesWhatItFormats) {
  for (const capturedRecord& record :
       {makeRecord(7, 42, 99), makeRecord(0, 0, 0),
        makeRecord(4294967295u, 18446744073709551615ull, 18446744073709551615ull)}) {
    std::string line = lineOf(record);
    line.pop_back();  // the line feed
    const std::optional<csvFields> fields = parseCsvLine(line);
    ASSERT_TRUE(fields) << line;
    EXPECT_EQ(fields->loggedWord, record.payload.loggedWord);
    EXPECT_EQ(fields->loggedValue, record.payload.loggedValue);
    EXPECT_EQ(fields->receiveTimeUs, record.receiveTimeUs);
  }
}

TEST(CsvLine, RefusesWhatItNeverFormats) {
  for (const char* line :
       {"", "1,2", "1,2,3,4", "1,,3", ",2,3", "1,2,", "01,2,3", "1,02,3", "-1,2,3", "+1,2,3",
        " 1,2,3", "1,2,3 ", "1,2,3\n", "4294967296,2,3", "1,18446744073709551616,3",
        "1,99999999999999999999,3", "1,2,100000000000000000000", "1,2,18446744073709551616",
        "1,2,x", "1;2;3", "1,2,3,",
        // Eight bytes at a time are taken as digits only when
        // each is one: ':' to '?' share a digit's low four bits.
        "1,2,1234567:", "1,12:45678,3", "1,2,123?5678", "1,2,12345678/", "1,2,/2345678"}) {
    EXPECT_FALSE(parseCsvLine(line)) << '"' << line << '"';
  }
}

// The line as a byte at a time reads it: three plain decimal numbers, the
// first within 32 bits, the others within 64.
std::optional<csvFields> parsedSlowly(std::string_view line) {
  uint64_t values[3] = {};
  std::size_t field = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char c = i < line.size() ? line[i] : ',';
    if (c >= '0' && c <= '9' && field < 3) {
      if ((digits == 1 && line[i - 1] == '0') || values[field] > (UINT64_MAX - (c - '0')) / 10) {
        return std::nullopt;
      }
      values[field] = values[field] * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else if (c == ',' && digits != 0 && field < 3) {
      ++field;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (field != 3 || values[0] > UINT32_MAX) {
    return std::nullopt;
  }
  return csvFields{static_cast<uint32_t>(values[0]), values[1], values[2]};
}

// Every field length up to 21 digits in each of the three places, and each
// byte of the line replaced by every byte value in turn: eight bytes at a
// time, the parser agrees with one at a time, alone and in a block of lines.
TEST(CsvLine, EightBytesAtATimeReadWhatOneAtATimeDoes) {
  const std::string digits = "98765432101234567890123";
  int compared = 0;
  for (int place = 0; place < 3; ++place) {
    for (std::size_t length = 1; length <= 21; ++length) {
      std::string fields[3] = {"7", "1797958162001234", "1797958162001264"};
      fields[place] = digits.substr(0, length);
      const std::string line = fields[0] + "," + fields[1] + "," + fields[2];
      for (std::size_t at = 0; at < line.size(); ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string changed = line;
          changed[at] = static_cast<char>(byte);
          const std::optional<csvFields> fast = parseCsvLine(changed);
          const std::optional<csvFields> slow = parsedSlowly(changed);
          ASSERT_EQ(fast.has_value(), slow.has_value()) << '"' << changed << '"';
          // Read in a block: the same, up to the first line feed and no further.
          const std::string block = changed + "\n1,2,3\n";
          const std::string line = changed.substr(0, changed.find('\n'));
          csvFields inBlock;
          const char* const next =
              parseCsvLineAt(block.data(), block.data() + block.size(), inBlock);
          ASSERT_EQ(next, parsedSlowly(line) ? block.data() + line.size() + 1 : nullptr) << changed;
          if (line == changed) {
            ASSERT_EQ(parseCsvLineAt(changed.data(), changed.data() + changed.size(), inBlock),
                      nullptr)
                << "no line feed: " << changed;
          }
          if (fast) {
            ASSERT_EQ(fast->loggedWord, slow->loggedWord) << changed;
            ASSERT_EQ(fast->loggedValue, slow->loggedValue) << changed;
            ASSERT_EQ(fast->receiveTimeUs, slow->receiveTimeUs) << changed;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 500'000);
}

}  // namespace
