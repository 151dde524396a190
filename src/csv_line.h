// One line of the capture's CSV file: "loggedWord,loggedValue,receiveTimeUs",
// written by the export and read back by the tools and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct capturedRecord;  // capture_record.h: the record, which only the format reads

// The longest line: two 20-digit values, one 10-digit value, two commas, a line feed.
constexpr std::size_t kCsvLineMax = 10 + 1 + 20 + 1 + 20 + 1;

// Formats the record's line, "loggedWord,loggedValue,receiveTimeUs\n", into
// out (at least kCsvLineMax bytes). Returns its length.
std::size_t formatCsvLine(const capturedRecord& record, char* out);

// The three values of one line of the file.
struct csvFields {
  uint32_t loggedWord = 0;
  uint64_t loggedValue = 0;
  uint64_t receiveTimeUs = 0;
};

// Reads one line as formatCsvLine writes it, without its line feed: three plain
// unsigned decimal numbers (no sign, no leading zero, no blank) separated by
// commas, the first within 32 bits. Returns nothing for any other text.
std::optional<csvFields> parseCsvLine(std::string_view line);

// Reads the line at p when parseCsvLine takes it and it ends, with its line
// feed, before end: fills fields and returns the byte after the line feed.
// Returns nullptr otherwise (a line that parseCsvLine refuses, or one that
// goes on past end), and then the line is to be read as a line. For reading
// a block of many lines without looking for each line's end first.
const char* parseCsvLineAt(const char* p, const char* end, csvFields& fields);
