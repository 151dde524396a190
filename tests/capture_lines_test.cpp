// capture-report's line readers: every path that this CPU runs takes the
// same records as parseCsvLineAt, and splits blocks into the same records and
// other lines, whatever the block size.
#include "capture_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The paths other than the scalar one, which each is compared with.
std::vector<linePath> vectorPathsThisCpuRuns() {
  std::vector<linePath> paths;
  for (const linePath path : kLinePaths) {
    if (path != linePath::scalar && cpuRunsLinePath(path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

// What a path reads of a block: its records and where it stopped.
struct batch {
  std::vector<csvFields> records;
  std::size_t stoppedAt = 0;
};
batch readBatch(linePath path, std::string_view block) {
  std::vector<csvFields> out(64);
  std::size_t count = 0;
  const char* const stop =
      readRecords(path, block.data(), block.data() + block.size(), out.data(), out.size(), count);
  out.resize(count);
  return {out, static_cast<std::size_t>(stop - block.data())};
}

void expectSameBatch(const batch& got, const batch& want, const std::string& what) {
  ASSERT_EQ(got.stoppedAt, want.stoppedAt) << what;
  ASSERT_EQ(got.records.size(), want.records.size()) << what;
  for (std::size_t i = 0; i < got.records.size(); ++i) {
    ASSERT_EQ(got.records[i].loggedWord, want.records[i].loggedWord) << what;
    ASSERT_EQ(got.records[i].loggedValue, want.records[i].loggedValue) << what;
    ASSERT_EQ(got.records[i].receiveTimeUs, want.records[i].receiveTimeUs) << what;
  }
}

TEST(CaptureLines, TheCpuRunsTheScalarPathAndTheFastestItHas) {
  EXPECT_TRUE(cpuRunsLinePath(linePath::scalar));
  EXPECT_TRUE(cpuRunsLinePath(fastestLinePath()));
  std::string error;
  EXPECT_EQ(chooseLinePath(nullptr, error), fastestLinePath());
  for (const linePath path : kLinePaths) {
    error.clear();
    const std::optional<linePath> chosen = chooseLinePath(linePathName(path), error);
    if (cpuRunsLinePath(path)) {
      EXPECT_EQ(chosen, path) << error;
    } else {
      EXPECT_FALSE(chosen);
      EXPECT_EQ(error, std::string("CAPTURE_REPORT_READER is \"") + linePathName(path) +
                           "\", a line reader that this CPU cannot run (it lacks its "
                           "instructions)");
    }
  }
  for (const char* wrong : {"", "AVX2", "avx", "scalar ", "auto"}) {
    error.clear();
    EXPECT_FALSE(chooseLinePath(wrong, error)) << wrong;
    EXPECT_EQ(error,
              "CAPTURE_REPORT_READER is \"" + std::string(wrong) + "\": expected scalar or avx2");
  }
}

// Every field length up to 21 digits in each of the three places, and each
// byte of the line replaced by every byte value in turn, the line at the
// start of a block and across a 64-byte boundary, with records after it:
// each path reads what the scalar one does, and stops where it stops.
TEST(CaptureLines, EveryPathReadsWhatTheScalarOneDoesByteForByte) {
  const std::vector<linePath> paths = vectorPathsThisCpuRuns();
  if (paths.empty()) {
    GTEST_SKIP() << "this CPU runs the scalar path alone";
  }
  const std::string digits = "98765432101234567890123";
  std::string after;
  for (int i = 0; i < 40; ++i) {
    after += "4294967295," + std::to_string(1797958162001234 + i) + ",1797958162001264\n";
  }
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
          for (const std::string_view before : {"", "1,2,3\n3,4,5\n6,7,8\n9,10,11\n12,13,14\n"}) {
            const std::string block = std::string(before) + changed + "\n" + after;
            const batch scalar = readBatch(linePath::scalar, block);
            for (const linePath path : paths) {
              expectSameBatch(readBatch(path, block), scalar,
                              std::string(linePathName(path)) + ": \"" + block + "\"");
            }
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 1'000'000);
}

// What splitBlock hands on, in order, as text: as capture-report reads it,
// a line carried across blocks is a record still when parseCsvLine takes it.
struct events {
  std::string text;
  void record(uint64_t line, const csvFields& f) {
    text += std::to_string(line) + " record " + std::to_string(f.loggedWord) + "," +
            std::to_string(f.loggedValue) + "," + std::to_string(f.receiveTimeUs) + "\n";
  }
  void records(uint64_t line, const csvFields* fields, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      record(line + i, fields[i]);
    }
  }
  void other(uint64_t line, std::string_view text_, bool ended, bool overlong) {
    if (const std::optional<csvFields> fields =
            ended && !overlong ? parseCsvLine(text_) : std::nullopt) {
      record(line, *fields);
      return;
    }
    text += std::to_string(line) + " other [" + std::string(text_) + "]" +
            (ended ? "" : " unended") + (overlong ? " overlong" : "") + "\n";
  }
};

std::string split(linePath path, std::string_view input, std::size_t blockSize) {
  lineSplit state;
  state.path = path;
  events sink;
  for (std::size_t at = 0; at < input.size(); at += blockSize) {
    // Each block copied alone, as a read gives it: nothing to read past its end.
    const std::string block(input.substr(at, blockSize));
    splitBlock(state, block.data(), block.data() + block.size(), sink);
  }
  endSplit(state, sink);
  return sink.text;
}

TEST(CaptureLines, BlocksOfAnySizeSplitIntoTheSameLinesOnEveryPath) {
  std::string records;
  for (int i = 0; i < 30; ++i) {
    records += std::to_string(i) + ",1797958162000000,1797958162000010\n";
  }
  const std::string longest = "4294967295,18446744073709551615,18446744073709551615\n";
  const std::string inputs[] = {
      records,
      records + "5,6,7\r\n" + records,                           // CR LF
      records + "5,6" + std::string(1, '\0') + "7\n" + records,  // NUL
      records + longest + longest + records,
      records + "4294967296,1,2\n18446744073709551616,1,2\n1,01,2\n" + records,
      records + "\n\n,\n" + records,
      records + std::string(5000, '7') + "\n" + records,  // too long to hold
      records + "1,2,3",                                  // no line feed at the end
      records + std::string(4097, '7'),
      "1,1797958162000000,1797958162000010",
  };
  for (const std::string& input : inputs) {
    const std::string want = split(linePath::scalar, input, input.size());
    for (const linePath path : kLinePaths) {
      if (!cpuRunsLinePath(path)) {
        continue;
      }
      for (const std::size_t blockSize : {1, 2, 7, 63, 64, 65, 127, 128, 200, 4096, 65536}) {
        ASSERT_EQ(split(path, input, blockSize), want)
            << linePathName(path) << ", blocks of " << blockSize << ": " << input;
      }
    }
  }
  // What that is, on a few of them.
  EXPECT_EQ(split(linePath::scalar, "1,2,3\n5,6,7\r\n1,2", 4),
            "1 record 1,2,3\n2 other [5,6,7\r]\n3 other [1,2] unended\n");
  const std::string twoLongest =
      "1 record 4294967295,18446744073709551615,18446744073709551615\n"
      "2 record 4294967295,18446744073709551615,18446744073709551615\n";
  EXPECT_EQ(split(fastestLinePath(), longest + longest + records, 7).rfind(twoLongest, 0), 0u);
  EXPECT_EQ(split(fastestLinePath(), records + std::string(4097, '7') + "\n", 100)
                .substr(split(fastestLinePath(), records, 100).size()),
            "31 other [] overlong\n");
}

}  // namespace
