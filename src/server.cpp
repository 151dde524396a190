// The receiver: start-up, the bound socket and the receive loop.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "capture_record.h"
#include "command_line.h"
#include "csv_export.h"
#include "rate_report.h"
#include "socket_drops.h"

namespace {

enum class captureEnd { interrupted, memoryExhausted };

struct receiveFailures {
  uint64_t count = 0;
  int lastErrno = 0;
};

// Receives datagrams into the store until an interrupt or until memory runs
// out. Per datagram: one receive, straight into the store's next slot, one
// clock read, two byte swaps, one append, and the rate report's count. Kept a
// function of its own so that profiles can count its instructions alone.
[[gnu::noinline]] captureEnd receiveLoop(int socketFd, recordStore& store,
                                         receiveFailures& failures) {
  rateReportState report = startRateReport(wallClockMicroseconds());
  appendCursor cursor = openCursor(store);
  captureEnd end = captureEnd::interrupted;
  while (interruptSignal == 0) {
    if (!cursorHasRoom(store, cursor)) [[unlikely]] {
      end = captureEnd::memoryExhausted;
      break;
    }
    capturedRecord* const slot = cursor.next;
    // The slot is fresh zeroed memory, so a short datagram leaves zeros, not
    // bytes of an earlier one, beyond its length.
    const ssize_t received =
        recvfrom(socketFd, &slot->payload, sizeof(payloadStruct), 0, nullptr, nullptr);
    if (received <= 0) [[unlikely]] {
      // 0 is either an empty datagram or the shut-down socket of an interrupt.
      if (received < 0) {
        if (errno != EINTR) {
          ++failures.count;
          failures.lastErrno = errno;
        }
        continue;
      }
      if (interruptSignal != 0) {
        break;
      }
    }
    convertByteOrder(slot->payload);
    const int64_t receiveTimeUs = wallClockMicroseconds();
    appendAtCursor(cursor, receiveTimeUs);
    if (countDatagram(report, receiveTimeUs)) [[unlikely]] {
      report = reportInterval(report, receiveTimeUs);
    }
  }
  closeCursor(store, cursor);
  return end;
}

}  // namespace

int main(int argc, char** argv) {
  const commandLineResult parsed = parseCommandLine(argc, argv);
  if (!parsed.arguments) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 1;
  }
  const commandLine& arguments = *parsed.arguments;
  id = arguments.runId;

  const std::string echo = echoLine(arguments);
  std::fputs(echo.c_str(), stdout);
  std::fflush(stdout);

  if (!installInterruptHandler()) {
    std::perror("cannot install the SIGINT handler");
    return 1;
  }
  // Ctrl-C reaches every process of a pipeline: with "server ... | tee log" the
  // reader is gone by the time the export writes its first message, and the
  // default action of SIGPIPE would end the process before the CSV exists.
  // Ignored, a console write fails instead and the capture is still exported.
  std::signal(SIGPIPE, SIG_IGN);
  // Under a file size limit the write that crosses it is cut short and the
  // next one raises SIGXFSZ, whose default action would end the process with a
  // torn line at the end of the file and no message. Ignored, that write fails
  // with EFBIG, which the export reports after trimming the file to whole lines.
  std::signal(SIGXFSZ, SIG_IGN);

  const int socketFd = socket(AF_INET, SOCK_DGRAM, 0);
  if (socketFd < 0) {
    std::perror("socket creation failed");
    return 1;
  }
  setInterruptSocket(socketFd);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = arguments.address;
  local.sin_port = htons(static_cast<uint16_t>(arguments.port));
  if (bind(socketFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind failed");
    return 1;
  }

  reserveStore(packetCache);
  receiveFailures failures;
  const captureEnd end = receiveLoop(socketFd, packetCache, failures);
  if (end == captureEnd::memoryExhausted) {
    std::fprintf(stderr,
                 "server: capture stopped: out of memory after %zu datagrams; exporting them\n",
                 packetCache.count);
  }
  // Read as soon as capturing stops, so the figure covers the capture only.
  std::string dropError;
  const std::optional<uint64_t> drops = readSocketDrops(socketFd, dropError);

  const bool exported = exportCapture(packetCache, id);

  if (failures.count != 0) {
    std::fprintf(stderr, "warning: %llu receives failed and stored nothing (last error: %s)\n",
                 static_cast<unsigned long long>(failures.count),
                 std::strerror(failures.lastErrno));
  }
  if (!drops) {
    std::fprintf(stderr, "warning: cannot read the kernel's drop count: %s\n", dropError.c_str());
  } else if (*drops != 0) {
    std::fprintf(stderr, "%s\n", dropWarning(*drops).c_str());
  }
  if (end == captureEnd::memoryExhausted || !exported) {
    return 1;
  }
  return interruptSignal;
}
