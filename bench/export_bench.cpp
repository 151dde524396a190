// Times the receiver's CSV export against the floor for it: a minimal loop
// that formats the same lines and writes each with one write call.
//
//   export-bench <records> <directory>
//
// Runs each twice, in the order A B B A, and prints the mean times in
// seconds, export first. The export runs as the receiver's does, with its
// progress when standard error is a terminal (bench/run times it under
// script too, to show that the progress costs nothing).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture_record.h"
#include "csv_export.h"
#include "csv_line.h"
#include "messages.h"
#include "record_store.h"
#include "wall_clock.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One write a line and nothing else: no retry, no bookkeeping.
double minimalLoop(const recordStore& store, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char line[kCsvLineMax];
  for (const capturedRecord& record : storedRecords(store)) {
    const std::size_t length = formatCsvLine(record, line);
    if (write(fd, line, length) != static_cast<ssize_t>(length)) {
      std::perror("write");
      std::exit(1);
    }
  }
  close(fd);
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: export-bench <records> <directory>\n", stderr);
    return 1;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  const std::string directory = argv[2];
  recordStore store;
  if (!reserveStore(store)) {
    std::fputs("export-bench: cannot reserve the store\n", stderr);
    return 1;
  }
  // Records as loadgen's stream gives them: sequence numbers, send and receive
  // times of today's magnitude.
  const int64_t now = wallClockMicroseconds();
  for (std::size_t i = 0; i < count; ++i) {
    capturedRecord record{};
    record.payload.loggedWord = static_cast<uint32_t>(i);
    record.payload.loggedValue = static_cast<uint64_t>(now) + i * 10;
    record.receiveTimeUs = static_cast<uint64_t>(now) + i * 10 + 13;
    if (!appendCopy(store, record)) {
      std::fputs("export-bench: out of memory\n", stderr);
      return 1;
    }
  }

  // A B B A, so that neither side always runs first on a cold or warm cache.
  double exportSeconds = 0;
  double minimalSeconds = 0;
  for (int round = 0; round < 4; ++round) {
    const bool exportTurn = round == 0 || round == 3;
    const std::string name = directory + (exportTurn ? "/export-bench.csv" : "/minimal-bench.csv");
    if (exportTurn) {
      const auto start = std::chrono::steady_clock::now();
      // As the receiver's export runs it: with its progress when standard
      // error is a terminal.
      exportProgress progress = startExportProgress(
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
      exportProgress* const shown = standardErrorIsTerminal() ? &progress : nullptr;
      if (const int error = writeCsvFile(name.c_str(), store, shown).error; error != 0) {
        std::fprintf(stderr, "export-bench: %s: %s\n", name.c_str(), std::strerror(error));
        return 1;
      }
      exportSeconds += seconds(start) / 2;
    } else {
      minimalSeconds += minimalLoop(store, name) / 2;
    }
    unlink(name.c_str());
  }
  std::printf("%.3f %.3f\n", exportSeconds, minimalSeconds);
  return 0;
}
