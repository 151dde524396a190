// Quoting: what reaches the terminal of a name or a byte from input.
#include "messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quoted, PrintableAsciiAsItIsEveryOtherByteAsHex) {
  struct {
    std::string text;
    std::string shown;
  } const cases[] = {
      {"", "\"\""},
      {"serverrun 1.csv", "\"serverrun 1.csv\""},
      {" ~", "\" ~\""},                     // the first and last printable bytes
      {"a\nb", "\"a\\x0ab\""},              // line feed
      {"\x1b[31m", "\"\\x1b[31m\""},        // escape
      {std::string(1, '\0'), "\"\\x00\""},  // NUL
      {"\x1f", "\"\\x1f\""},                // the last control byte below space
      {"\x7f", "\"\\x7f\""},                // DEL
      {"\xc3\xa9", "\"\\xc3\\xa9\""},       // UTF-8, shown byte by byte
      {"\x80\xff", "\"\\x80\\xff\""},
      {"say \"x\"", "\"say \\x22x\\x22\""},  // the quote
      {"a\\b", "\"a\\x5cb\""},               // the backslash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(::quoted(c.text), c.shown) << c.shown;
  }
}

TEST(DropWarning, SaysHowManyAndWhy) {
  EXPECT_EQ(dropWarning(1234),
            "1234 datagrams were dropped by the kernel before they could be received "
            "(socket receive buffer full)");
  EXPECT_EQ(dropWarning(1),
            "1 datagram was dropped by the kernel before it could be received "
            "(socket receive buffer full)");
}

}  // namespace
