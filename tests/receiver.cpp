/*
 * Starts the receiver for a test, follows it through its UDP socket line, and reads back what it
 * leaves behind. The waits for a bound socket and for an empty queue share pollSocket and differ
 * only in the condition they pass. A test must wait for the bound socket before it sends, since
 * the port comes from that socket's line, and should see the queue empty before it interrupts,
 * since datagrams still queued need not reach the CSV file. ReceiverTest keeps the process, its
 * directory and the port between these steps.
 */
#include "receiver.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text_fields.h"

namespace {

// Polls the socket: the kernel announces neither a bind nor an emptied queue
// to anyone but the socket's owner.
template <typename Check>
std::optional<udpSocketLine> pollSocket(pid_t pid, Check check, std::chrono::milliseconds timeout,
                                        const childProcess* process = nullptr) {
  // Declared outside the lambda so that the reading that passed the check outlives the wait.
  std::optional<udpSocketLine> line;
  const bool found = waitUntil(
      [&] {
        line = processUdpSocket(pid);
        // No socket line counts as not yet, so check is never called without one.
        return line && check(*line);
      },
      timeout, process);
  // After a timeout, line may still hold a reading that failed the check, so found decides.
  return found ? line : std::nullopt;
}

}  // namespace

childProcess startServer(const std::vector<std::string>& args, const std::string& directory,
                         const launchOptions& options) {
  return startProgram(SERVER_PATH, args, directory, options);
}

launchOptions withFaultShim(const std::vector<std::string>& settings) {
  launchOptions options;
  options.environment = settings;
  options.environment.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM_PATH);
#ifdef SERVER_SANITIZED
  // The sanitizer runtime wants to be loaded first; the shim only passes the
  // calls on to it.
  const char* const asan = std::getenv("ASAN_OPTIONS");
  // The inherited options stay in front and the override comes last.
  options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                ":verify_asan_link_order=0");
#endif
  return options;
}

std::vector<payloadStruct> readRecordImages(const std::string& path) {
  std::vector<payloadStruct> images;
  for (const std::string& line : splitLines(readFile(path))) {
    // Two hex digits make one byte. The exact length keeps every substr below in range; a line of
    // another length fails the test and ends the reading, with the images before it returned.
    if (line.size() != 2 * kPayloadSize) {
      ADD_FAILURE() << path << ": " << line;
      return images;
    }
    uint8_t bytes[kPayloadSize];
    for (std::size_t i = 0; i < kPayloadSize; ++i) {
      // With i = 1, the characters at 2 and 3 are taken: "2a" gives 42.
      bytes[i] = static_cast<uint8_t>(std::stoul(line.substr(2 * i, 2), nullptr, 16));
    }
    payloadStruct image;
    std::memcpy(&image, bytes, kPayloadSize);
    images.push_back(image);
  }
  return images;
}

std::optional<udpSocketLine> waitForBoundSocket(const childProcess& process,
                                                std::chrono::milliseconds timeout) {
  return pollSocket(
      process.pid, [](const udpSocketLine&) { return true; }, timeout, &process);
}

std::optional<udpSocketLine> waitForBoundSocket(pid_t pid, const childProcess& running,
                                                std::chrono::milliseconds timeout) {
  return pollSocket(
      pid, [](const udpSocketLine&) { return true; }, timeout, &running);
}

bool waitUntilWaitingForADatagram(const childProcess& process) {
  return waitUntilSleepingIn(process, SYS_recvfrom);
}

bool deliverAndWait(const udpSender& sender, const childProcess& receiver, uint16_t port,
                    const datagramList& datagrams) {
  // A failed send returns at once, without waiting for the queue.
  return sender.deliver(port, datagrams) && waitForEmptyQueue(receiver);
}

std::string withoutRateLines(const std::string& out) {
  std::string kept;
  forEachLine(out, [&](std::string_view text) {
    // The views must point into out for this comparison. A line that stops short of out's end was
    // followed by a newline, which is put back; an unterminated last line gets none.
    const bool ended = text.data() + text.size() < out.data() + out.size();
    const std::string line = std::string(text) + (ended ? "\n" : "");
    uint64_t count = 0;
    float mean = 0;
    char tail = 0;
    // "10 rps 10\n" converts count, mean and the newline, so 3. Without its newline it converts
    // only 2 and is kept, as is a line with more text after the mean.
    const bool rateLine =
        std::sscanf(line.c_str(), "%" SCNu64 " rps %g%c", &count, &mean, &tail) == 3 &&
        tail == '\n';
    if (!rateLine) {
      kept += line;
    }
    return true;
  });
  return kept;
}

// A socket that has disappeared does not count as an empty queue, because pollSocket needs a line
// to check.
bool waitForEmptyQueue(pid_t pid, const childProcess& running, std::chrono::milliseconds timeout) {
  return pollSocket(
             pid, [](const udpSocketLine& line) { return line.rxQueueBytes == 0; }, timeout,
             &running)
      .has_value();
}

bool waitForEmptyQueue(const childProcess& process, std::chrono::milliseconds timeout) {
  return waitForEmptyQueue(process.pid, process, timeout);
}

bool deliverInBatches(const udpSender& sender, pid_t pid, const childProcess& running,
                      uint16_t port, const datagramList& datagrams, std::size_t batch) {
  // batch must be above 0, or from would not advance. 500 datagrams in batches of 200 go out as
  // 200, 200 and 100.
  for (std::size_t from = 0; from < datagrams.size(); from += batch) {
    const auto first = datagrams.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last =
        datagrams.begin() + static_cast<std::ptrdiff_t>(std::min(from + batch, datagrams.size()));
    if (!sender.deliver(port, datagramList(first, last)) || !waitForEmptyQueue(pid, running)) {
      return false;
    }
  }
  return true;
}

// Ends an earlier receiver first, so a test can call this in a loop. A failed assertion leaves
// only this method, with port unchanged.
void ReceiverTest::start(const std::string& runId, const launchOptions& options) {
  stopProcess(server);
  server = startServer({"127.0.0.1", "0", runId}, dir.path(), options);
  const std::optional<udpSocketLine> socket = waitForBoundSocket(server);
  ASSERT_TRUE(socket) << "no bound socket; stderr: " << server.err;
  port = static_cast<uint16_t>(socket->localPort);
}

std::optional<int> ReceiverTest::interrupt(std::chrono::milliseconds timeout) {
  EXPECT_EQ(kill(server.pid, SIGINT), 0);
  const std::optional<int> status = waitForExit(server, timeout);
  EXPECT_TRUE(status) << "no exit after SIGINT";
  return status;
}

void ReceiverTest::interruptAndExpectExport(int expectedStatus) {
  const std::optional<int> status = interrupt();
  // Comparing the text makes a death by signal or a missing exit fail too, not just another exit
  // status.
  EXPECT_EQ(howEnded(status), "exit " + std::to_string(expectedStatus)) << "stderr: " << server.err;
}

std::vector<csvFields> ReceiverTest::csv(const std::string& runId) const {
  return readCsvRows(dir.file(csvFileName(runId)));
}
