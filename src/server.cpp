// The receiver: start-up, the bound socket and the receive loop.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "capture_record.h"
#include "command_line.h"
#include "csv_export.h"
#include "messages.h"
#include "rate_report.h"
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

// Start-up after the command line: the echo line, the signals, the socket.
// Returns the bound socket, or -1 after reporting why there is none.
int setUp(const commandLine& arguments) {
  const std::string echo = echoLine(arguments);
  std::fputs(echo.c_str(), stdout);
  std::fflush(stdout);

  if (!installInterruptHandler()) {
    printError("cannot install the SIGINT handler: %s", std::strerror(errno));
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
  return socketFd;
}

// Receives datagrams into the store until an interrupt or until memory runs
// out. Per datagram: one receive, straight into the store's next slot, two byte
// swaps, one clock read, one append, and the rate report's count.
captureEnd receiveLoop(int socketFd, recordStore& store, receiveFailures& failures) {
  rateReportState report = startRateReport(wallClockMicroseconds());
  while (interruptSignal == 0) {
    if (!hasRoom(store)) [[unlikely]] {
      return captureEnd::memoryExhausted;
    }
    // The slot is fresh zeroed memory, so a short datagram leaves zeros, not
    // bytes of an earlier one, beyond its length.
    capturedRecord& slot = nextSlot(store);
    const ssize_t received =
        recvfrom(socketFd, &slot.payload, sizeof slot.payload, 0, nullptr, nullptr);
    if (received <= 0) [[unlikely]] {
      if (receiveEndedByInterrupt(received)) {
        break;
      }
      if (received < 0) {
        if (errno != EINTR) {
          ++failures.count;
          failures.lastErrno = errno;
        }
        continue;  // nothing appended: the slot is used by the next receive
      }
      // 0 and no interrupt: an empty datagram, stored as an all-zero record.
    }
    convertByteOrder(slot.payload);
    const int64_t receiveTimeUs = wallClockMicroseconds();
    appendRecord(store, slot, receiveTimeUs);
    if (countDatagram(report, receiveTimeUs)) [[unlikely]] {
      reportInterval(report, receiveTimeUs);
    }
  }
  return captureEnd::interrupted;
}

// After capturing: the export and the warnings. Returns the exit status.
int finish(int socketFd, captureEnd end, const receiveFailures& failures) {
  if (end == captureEnd::memoryExhausted && packetCache.limitReached != nullptr) {
    printError(
        "capture stopped: memory limit near (%s leaves less than %zu MiB) after %zu datagrams; "
        "exporting them",
        packetCache.limitReached, kMemoryReserveBytes >> 20, storedRecords(packetCache).size());
  } else if (end == captureEnd::memoryExhausted) {
    printError("capture stopped: out of memory after %zu datagrams; exporting them",
               storedRecords(packetCache).size());
  }
  // Read as soon as capturing stops, so the figure covers the capture only.
  std::string dropError;
  const std::optional<uint64_t> drops = readSocketDrops(socketFd, dropError);

  const bool exported = exportCapture(packetCache, id);

  if (failures.count != 0) {
    printWarning("%llu %s and stored nothing (last error: %s)",
                 static_cast<unsigned long long>(failures.count),
                 failures.count == 1 ? "receive failed" : "receives failed",
                 std::strerror(failures.lastErrno));
  }
  if (!drops) {
    printWarning("cannot read the kernel's drop count: %s", dropError.c_str());
  } else if (*drops != 0) {
    std::fprintf(stderr, "%s\n", dropWarning(*drops).c_str());
  }
  if (end == captureEnd::memoryExhausted || !exported) {
    return 1;
  }
  return interruptSignal;
}

}  // namespace

int main(int argc, char** argv) {
  ignoreOutputSignals();
  const commandLineResult parsed = parseCommandLine(argc, argv);
  if (parsed.helpAsked) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  if (parsed.versionAsked) {
    std::printf("server %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!parsed.arguments) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 1;
  }
  id = parsed.arguments->runId;
  // Known before the first datagram, so a capture is never made that no file
  // can take: the export's own checks remain for what changes meanwhile.
  const std::string fileName = csvFileName(id);
  if (const int error = checkCsvFilePlace(fileName.c_str()); error != 0) {
    printError("cannot write %s: %s", quoted(fileName).c_str(), std::strerror(error));
    return 1;
  }
  const int socketFd = setUp(*parsed.arguments);
  if (socketFd < 0) {
    return 1;
  }
  // Without even a page of address space for the store, capture ends before
  // the first receive, as it would at the first datagram that finds no room.
  receiveFailures failures;
  const captureEnd end = reserveStore(packetCache) ? receiveLoop(socketFd, packetCache, failures)
                                                   : captureEnd::memoryExhausted;
  return finish(socketFd, end, failures);
}
