// The receiver: start-up, the bound socket and the receive loop.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "capture_record.h"
#include "command_line.h"
#include "csv_export.h"
#include "messages.h"
#include "rate_report.h"
#include "receive_step.h"
#include "record_store.h"
#include "socket_drops.h"
#include "version.h"
#include "wall_clock.h"

namespace {

enum class captureEnd { interrupted, memoryExhausted };

struct receiveFailures {
  uint64_t count = 0;
  int lastErrno = 0;
};

// Start-up after the command line: the CSV file's place, the echo line, the
// signals, the socket, the store. Returns the bound socket, or -1 after
// reporting why there is none. A store that could not reserve even a page is
// no failure of start-up: capture then ends before the first receive, as it
// would at the first datagram that finds no room.
int setUp(const commandLine& arguments, recordStore& store) {
  // Known before the first datagram, so a capture is never made that no file
  // can take: the export's own checks remain for what changes meanwhile.
  const std::string fileName = csvFileName(arguments.runId);
  if (const int error = checkCsvFilePlace(fileName.c_str()); error != 0) {
    printError("cannot write %s: %s", quoted(fileName).c_str(), std::strerror(error));
    return -1;
  }
  const std::string echo = echoLine(arguments);
  std::fputs(echo.c_str(), stdout);
  std::fflush(stdout);

  if (const int error = installInterruptHandler(); error != 0) {
    printError("cannot install the SIGINT handler: %s", std::strerror(error));
    return -1;
  }
  const int socketFd = socket(AF_INET, SOCK_DGRAM, 0);
  if (socketFd < 0) {
    std::perror("socket creation failed");
    return -1;
  }
  setInterruptSocket(socketFd);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = arguments.address;
  local.sin_port = htons(static_cast<uint16_t>(arguments.port));
  if (bind(socketFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind failed");
    return -1;
  }
  reserveStore(store);
  return socketFd;
}

// Receives datagrams into the store until an interrupt or until memory runs
// out. Per datagram: one receive, straight into the store's next slot, two byte
// swaps, one clock read, one append (receiveDatagram), and the rate report's
// count.
captureEnd receiveLoop(int socketFd, recordStore& store, receiveFailures& failures) {
  rateReportState report = startRateReport(wallClockMicroseconds());
  while (interruptSignal == 0) {
    if (!ensureRoom(store)) [[unlikely]] {
      return captureEnd::memoryExhausted;
    }
    int64_t receiveTimeUs = 0;
    const receiveOutcome outcome =
        receiveDatagram(socketFd, store, wallClockMicroseconds, receiveTimeUs);
    if (outcome != receiveOutcome::stored) [[unlikely]] {
      if (outcome == receiveOutcome::interrupted) {
        break;
      }
      ++failures.count;
      failures.lastErrno = errno;
      continue;
    }
    if (countDatagram(report, receiveTimeUs)) [[unlikely]] {
      reportInterval(report, receiveTimeUs);
    }
  }
  return captureEnd::interrupted;
}

// After capturing: the export of the store to the run id's file, and the
// warnings. Returns the exit status.
int finish(int socketFd, captureEnd end, const receiveFailures& failures, const recordStore& store,
           const std::string& runId) {
  if (end == captureEnd::memoryExhausted && store.limitReached != nullptr) {
    printError(
        "capture stopped: memory limit near (%s leaves less than %zu MiB) after %zu datagrams; "
        "exporting them",
        store.limitReached, kMemoryReserveBytes >> 20, storedRecords(store).size());
  } else if (end == captureEnd::memoryExhausted) {
    printError("capture stopped: out of memory after %zu datagrams; exporting them",
               storedRecords(store).size());
  }
  // Read as soon as capturing stops, so the figure covers the capture only.
  std::string dropError;
  const std::optional<uint64_t> drops = readSocketDrops(socketFd, dropError);

  const bool exported = exportCapture(store, runId);

  if (failures.count != 0) {
    printWarning("%llu %s and stored nothing (last error: %s)",
                 static_cast<unsigned long long>(failures.count),
                 failures.count == 1 ? "receive failed" : "receives failed",
                 std::strerror(failures.lastErrno));
  }
  if (!drops) {
    printWarning("cannot read the kernel's drop count: %s", dropError.c_str());
  } else if (*drops != 0) {
    printWarning("%s", dropWarning(*drops).c_str());
  }
  // Standard output was flushed by the export: the prompt after the process
  // ends goes on a line of its own, on terminals only.
  endOpenLineOnTerminals();
  if (end == captureEnd::memoryExhausted || !exported) {
    return 1;
  }
  return interruptSignal;
}

}  // namespace

// The name this binary answers to: the build tree's, unless it was built to
// be installed (the build defines SERVER_INSTALLED).
#ifdef SERVER_INSTALLED
constexpr std::string_view kCommandName = kInstalledName;
#else
constexpr std::string_view kCommandName = kBuildTreeName;
#endif

int main(int argc, char** argv) {
  ignoreOutputSignals();
  setProgramName(kCommandName.data());
  const commandLineResult parsed = parseCommandLine(argc, argv, kCommandName);
  if (parsed.helpAsked) {
    const std::string help = helpText(kCommandName);
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  if (parsed.versionAsked) {
    std::printf("%s %.*s\n", kCommandName.data(), static_cast<int>(kVersion.size()),
                kVersion.data());
    return 0;
  }
  if (!parsed.arguments) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 1;
  }
  id = parsed.arguments->runId;
  const int socketFd = setUp(*parsed.arguments, packetCache);
  if (socketFd < 0) {
    return 1;
  }
  receiveFailures failures;
  const captureEnd end = receiveLoop(socketFd, packetCache, failures);
  return finish(socketFd, end, failures, packetCache, id);
}
