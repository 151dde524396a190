// A capture's CSV, block after block, into its records and its malformed
// lines: the records read many at a time by a line reader of this CPU's
// (scalar, or AVX2 where the CPU has it), chosen once when capture-report
// starts, and any other line found and handed on whole, with a line that goes
// on in the next block carried over. Every path takes the same lines as
// parseCsvLineAt and gives the same fields; where one is unsure of a line it
// leaves it to parseCsvLineAt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "csv_line.h"

// The ways of reading a block's lines, one for each kind of CPU.
enum class linePath { scalar, avx2 };
constexpr linePath kLinePaths[] = {linePath::scalar, linePath::avx2};

// Its name, as CAPTURE_REPORT_READER and --help give it: "scalar" or "avx2".
const char* linePathName(linePath path);
// Whether this CPU can run the path.
bool cpuRunsLinePath(linePath path);
// The fastest path this CPU can run.
linePath fastestLinePath();

// The variable that forces a path, by its name.
constexpr const char* kLinePathVariable = "CAPTURE_REPORT_READER";
// The path that the variable's value names (nullptr: not set), or the
// fastest; nothing, with the reason in error, for a name of no path or of
// one this CPU cannot run.
std::optional<linePath> chooseLinePath(const char* forced, std::string& error);

// The records at p, one line after the other, as long as parseCsvLineAt
// takes them and at most capacity of them, into out; sets count and returns
// where it stopped: end, or the first line that parseCsvLineAt does not take
// (one that is not a record, or goes on past end).
const char* readRecords(linePath path, const char* p, const char* end, csvFields* out,
                        std::size_t capacity, std::size_t& count);

// The AVX2 path (capture_lines_avx2.cpp), for a CPU that has AVX2.
const char* readRecordsAvx2(const char* p, const char* end, csvFields* out, std::size_t capacity,
                            std::size_t& count);

// The blocks a file is read in. Far below the caches' sizes: on the machines
// measured, a read() of 128 KiB or more into the same buffer took the kernel
// three times as long a byte as one of 64 KiB (bench/run --only report),
// longer than the reading of the lines.
constexpr std::size_t kReadBlock = std::size_t{64} << 10;

// A line longer than this is malformed, and skipped without being held: the
// receiver's lines are at most 52 bytes.
constexpr std::size_t kMaxLine = 4096;

// Where the reading of one file stands between its blocks.
struct lineSplit {
  linePath path = linePath::scalar;
  uint64_t lineNumber = 0;  // lines handed on so far
  std::string carried;      // the start of a line that goes on in the next block
  bool overlong = false;    // the line carried over is longer than kMaxLine
};

// Hands on every line of the block [p, end) that ends in it, with a line
// carried over from the blocks before: sink.records(firstLine, records,
// count) for records on consecutive lines from firstLine, many at a time,
// sink.other(lineNumber, text, true, overlong) for any other line
// (text empty when overlong), in the lines' order. What follows the last
// line feed is carried over.
template <typename Sink>
void splitBlock(lineSplit& split, const char* p, const char* const end, Sink& sink) {
  constexpr std::size_t kBatch = 256;
  csvFields records[kBatch];
  while (p < end) {
    // Most lines are records, read many at a time up to a line that is not
    // one; that line, and one that goes on in the next block, is found first.
    if (split.carried.empty() && !split.overlong) {
      std::size_t count = kBatch;
      while (count == kBatch && p < end) {
        p = readRecords(split.path, p, end, records, kBatch, count);
        if (count != 0) {
          sink.records(split.lineNumber + 1, records, count);
          split.lineNumber += count;
        }
      }
      if (p == end) {
        break;
      }
    }
    const auto* const lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const std::size_t length = static_cast<std::size_t>((lineEnd != nullptr ? lineEnd : end) - p);
    if (!split.overlong && split.carried.size() + length > kMaxLine) {
      split.overlong = true;
      split.carried.clear();
    }
    if (lineEnd == nullptr) {
      if (!split.overlong) {
        split.carried.append(p, length);
      }
      break;
    }
    if (split.overlong) {
      sink.other(++split.lineNumber, std::string_view(), true, true);
    } else if (split.carried.empty()) {
      sink.other(++split.lineNumber, std::string_view(p, length), true, false);
    } else {
      split.carried.append(p, length);
      sink.other(++split.lineNumber, std::string_view(split.carried), true, false);
    }
    split.carried.clear();
    split.overlong = false;
    p = lineEnd + 1;
  }
}

// At the end of the file: a last line without its line feed, if there is one,
// goes to sink.other(lineNumber, text, false, overlong).
template <typename Sink>
void endSplit(lineSplit& split, Sink& sink) {
  if (split.overlong || !split.carried.empty()) {
    sink.other(++split.lineNumber, std::string_view(split.carried), false, split.overlong);
  }
  split.carried.clear();
  split.overlong = false;
}
