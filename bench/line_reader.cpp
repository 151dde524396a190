// capture-report's line reader alone: the file read in capture-report's
// blocks (kReadBlock) and split into its records by the line reader that
// CAPTURE_REPORT_READER names (by default the fastest this CPU runs), their
// three numbers summed and nothing else done with them. Against
// parse-baseline, it says how fast capture-report's reading is before its
// analysis.
//
//   line-reader FILE   prints "<records> <other lines> <sum> <path>"
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "capture_lines.h"

namespace {

struct summing {
  uint64_t taken = 0;
  uint64_t others = 0;
  uint64_t sum = 0;
  void record(uint64_t, const csvFields& fields) {
    ++taken;
    sum += fields.loggedWord + fields.loggedValue + fields.receiveTimeUs;
  }
  void records(uint64_t line, const csvFields* fields, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      record(line + i, fields[i]);
    }
  }
  void other(uint64_t, std::string_view, bool, bool) { ++others; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: line-reader FILE\n");
    return 1;
  }
  std::string error;
  const std::optional<linePath> path = chooseLinePath(std::getenv(kLinePathVariable), error);
  if (!path) {
    std::fprintf(stderr, "line-reader: %s\n", error.c_str());
    return 1;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> block(kReadBlock);
  lineSplit split;
  split.path = *path;
  summing sink;
  for (ssize_t got; (got = read(fd, block.data(), block.size())) > 0;) {
    splitBlock(split, block.data(), block.data() + got, sink);
  }
  endSplit(split, sink);
  close(fd);
  std::printf("%" PRIu64 " %" PRIu64 " %" PRIu64 " %s\n", sink.taken, sink.others, sink.sum,
              linePathName(*path));
  return 0;
}
