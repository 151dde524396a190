// Any bytes as a capture's CSV, read in blocks of a size the first byte
// chooses (from one byte up, so that lines cross blocks everywhere) by every
// line reader this CPU runs: each hands on the same records, the same other
// lines and the same ends of lines as the scalar reader given the whole file
// as one block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "capture_lines.h"

namespace {

// What a reader hands on, in order, as text.
struct events {
  std::string text;
  void record(uint64_t line, const csvFields& f) {
    text += std::to_string(line) + " " + std::to_string(f.loggedWord) + "," +
            std::to_string(f.loggedValue) + "," + std::to_string(f.receiveTimeUs) + "\n";
  }
  void records(uint64_t line, const csvFields* fields, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      record(line + i, fields[i]);
    }
  }
  void other(uint64_t line, std::string_view rest, bool ended, bool overlong) {
    // As capture-report reads it: a line carried across blocks is a record
    // still when parseCsvLine takes it.
    if (const std::optional<csvFields> fields =
            ended && !overlong ? parseCsvLine(rest) : std::nullopt) {
      record(line, *fields);
      return;
    }
    text += std::to_string(line) + " [" + std::string(rest) + "]" + (ended ? "" : " unended") +
            (overlong ? " overlong" : "") + "\n";
  }
};

std::string split(linePath path, std::string_view input, std::size_t blockSize) {
  lineSplit state;
  state.path = path;
  events sink;
  for (std::size_t at = 0; at < input.size(); at += blockSize) {
    // Each block in memory of its own, as a read gives it: AddressSanitizer
    // sees any byte read past its end.
    const std::size_t size = std::min(blockSize, input.size() - at);
    char* const block = static_cast<char*>(std::malloc(size));
    std::memcpy(block, input.data() + at, size);
    splitBlock(state, block, block + size, sink);
    std::free(block);
  }
  endSplit(state, sink);
  return sink.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // Blocks of 1 to 64 bytes, or of 128 to 4,160 (where the vector paths
  // read lines inside a block too).
  const std::size_t blockSize = data[0] < 64 ? std::size_t{data[0]} + 1 : 128 + (data[0] - 64) * 21;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = split(linePath::scalar, input, input.size() + 1);
  for (const linePath path : kLinePaths) {
    if (cpuRunsLinePath(path) &&
        (split(path, input, blockSize) != whole || split(path, input, input.size() + 1) != whole)) {
      std::abort();
    }
  }
  return 0;
}
