// The CSV line as the export writes it and the tools read it back.
#include "csv_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
