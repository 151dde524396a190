// The shared readers of numbers and lines.
#include "text_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(TextFields, LinesWithAndWithoutTheLastLineFeed) {
  // A line feed ends a line and does not begin another: "\n\n" is two empty lines, and "" has
  // none.
  struct {
    std::string text;
    std::vector<std::string> lines;
  } const cases[] = {
      {"", {}},           {"a", {"a"}},
      {"a\n", {"a"}},     {"a\nb", {"a", "b"}},
      {"\n\n", {"", ""}}, {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    EXPECT_TRUE(forEachLine(c.text, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    }));
    EXPECT_EQ(lines, c.lines) << c.text;
  }
  int seen = 0;
  EXPECT_FALSE(forEachLine("a\nb\nc\n", [&](std::string_view line) {
    ++seen;
    // Returning false stops the walk, and forEachLine passes that on as its own result.
    return line != "b";
  }));
  EXPECT_EQ(seen, 2);  // stopped at b
}

TEST(TextFields, WholeNumbersAndLeadingOnes) {
  uint16_t port = 0;
  EXPECT_TRUE(parseNumber("1F90", port, 16));
  EXPECT_EQ(port, 0x1f90);
  uint64_t n = 7;
  // The last one is 2^64, one more than a uint64_t holds; spaces, signs and trailing letters are
  // refused too.
  for (const char* refused : {"", " 1", "1 ", "+1", "-1", "1x", "18446744073709551616"}) {
    EXPECT_FALSE(parseNumber(refused, n)) << refused;
  }
  // A refused text leaves the number as it was.
  EXPECT_EQ(n, 7u);
  double seconds = 0;
  EXPECT_TRUE(parseNumber("0.5", seconds));
  EXPECT_EQ(seconds, 0.5);
  EXPECT_FALSE(parseNumber("0.5s", seconds));

  // Unlike parseNumber, takeNumber accepts what follows the digits and moves text past the part it
  // read.
  std::string_view text = "123]rest";
  EXPECT_TRUE(takeNumber(text, n));
  EXPECT_EQ(n, 123u);
  EXPECT_EQ(text, "]rest");
  EXPECT_FALSE(takeNumber(text, n));  // nothing taken, nothing changed
  EXPECT_EQ(text, "]rest");
  EXPECT_EQ(n, 123u);
}

}  // namespace
