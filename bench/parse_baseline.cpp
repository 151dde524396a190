// The least a reader of a capture's CSV can do: read the file in 1 MiB
// blocks and parse the three numbers of each line, keeping only their sums.
// capture-report's time on the same file is measured against it.
//
//   parse-baseline FILE   prints "<lines> <sum>" (the sum keeps the parse from
//                         being optimised away)
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parse-baseline FILE\n");
    return 1;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> block(std::size_t{1} << 20);
  uint64_t lines = 0;
  uint64_t sum = 0;
  uint64_t value = 0;
  for (ssize_t got; (got = read(fd, block.data(), block.size())) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      const char c = block[static_cast<std::size_t>(i)];
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<uint64_t>(c - '0');
      } else {
        sum += value;
        value = 0;
        lines += c == '\n';
      }
    }
  }
  close(fd);
  std::printf("%" PRIu64 " %" PRIu64 "\n", lines, sum);
  return 0;
}
