// What tells captures apart: their names, kept losslessly however odd their
// bytes, and the fingerprint of their records.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capture_fingerprint.h"
#include "name_encoding.h"

namespace {

TEST(NameEncoding, DistinctNamesStayDistinctAndReadBack) {
  struct {
    std::string name;
    std::string encoded;
  } const cases[] = {
      {"host-1/server.csv", "host-1/server.csv"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"a\xff", "a\\xff"},                           // a stray byte
      {"a\xef\xbf\xbd", "a\xef\xbf\xbd"},            // U+FFFD itself, which the byte used to become
      {"a\\xff", "a\\\\xff"},                        // the text of an encoded byte
      {"back\\", "back\\\\"},                        // a trailing backslash
      {"\xc3", "\\xc3"},                             // a character cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"", ""},
  };
  std::set<std::string> encodings;
  for (const auto& c : cases) {
    EXPECT_EQ(encodedName(c.name), c.encoded) << c.name;
    EXPECT_EQ(decodedName(c.encoded), c.name) << c.encoded;
    EXPECT_TRUE(encodings.insert(c.encoded).second) << c.encoded;
  }
  for (const char* notEncoded : {"a\\", "a\\x4", "a\\x41", "a\\q", "a\xff"}) {
    EXPECT_EQ(decodedName(notEncoded), std::nullopt) << notEncoded;
  }
}

TEST(CaptureFingerprint, TheSameRecordsInTheSameOrderAndNothingElse) {
  const std::vector<csvFields> records = {{1, 1000, 1010}, {2, 2000, 2010}, {3, 3000, 3010}};
  const auto printOf = [](const std::vector<csvFields>& some) {
    captureFingerprint print;
    for (const csvFields& record : some)
      addToFingerprint(print, record);
    return fingerprintText(print);
  };
  const std::string base = printOf(records);
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(printOf(records), base);
  std::set<std::string> prints = {base, printOf({})};
  const std::vector<std::vector<csvFields>> others = {
      {{2, 2000, 2010}, {1, 1000, 1010}, {3, 3000, 3010}},  // reordered
      {{1, 1000, 1010}, {2, 2000, 2010}},                   // one fewer
      {{1, 1000, 1010}, {2, 2000, 2010}, {3, 3000, 3010}, {0, 0, 0}},
      {{1, 1000, 1010}, {2, 2000, 2011}, {3, 3000, 3010}},  // one receive time
      {{1, 1000, 1010}, {2, 2001, 2010}, {3, 3000, 3010}},  // one send time
      {{1, 1000, 1010}, {6, 2000, 2010}, {3, 3000, 3010}},  // one number
      {{1, 1010, 1000}, {2, 2000, 2010}, {3, 3000, 3010}},  // two columns swapped
  };
  for (const auto& other : others) {
    EXPECT_TRUE(prints.insert(printOf(other)).second) << prints.size();
  }
}

}  // namespace
