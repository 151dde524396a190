#include "receiver.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Polls the socket every millisecond: the kernel announces neither a bind nor
// an emptied queue to anyone but the socket's owner.
template <typename Check>
std::optional<udpSocketLine> pollSocket(pid_t pid, Check check, std::chrono::milliseconds timeout,
                                        const childProcess* process = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::optional<udpSocketLine> line = processUdpSocket(pid);
    if (line && check(*line)) {
      return line;
    }
    if (std::chrono::steady_clock::now() >= deadline ||
        (process != nullptr && hasEnded(*process))) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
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
  options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                ":verify_asan_link_order=0");
#endif
  return options;
}

std::vector<payloadStruct> readRecordImages(const std::string& path) {
  std::vector<payloadStruct> images;
  for (const std::string& line : splitLines(readFile(path))) {
    if (line.size() != 2 * kPayloadSize) {
      ADD_FAILURE() << path << ": " << line;
      return images;
    }
    uint8_t bytes[kPayloadSize];
    for (std::size_t i = 0; i < kPayloadSize; ++i) {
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

std::optional<udpSocketLine> waitForBoundSocket(pid_t pid, std::chrono::milliseconds timeout) {
  return pollSocket(
      pid, [](const udpSocketLine&) { return true; }, timeout);
}

bool waitForEmptyQueue(pid_t pid, std::chrono::milliseconds timeout) {
  return pollSocket(
             pid, [](const udpSocketLine& line) { return line.rxQueueBytes == 0; }, timeout)
      .has_value();
}

bool waitUntilWaitingForADatagram(pid_t pid) {
  return waitUntilSleepingIn(pid, SYS_recvfrom);
}

std::string withoutRateLines(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = std::min(out.find('\n', start), out.size() - 1) + 1;
    const std::string line = out.substr(start, end - start);
    uint64_t count = 0;
    float mean = 0;
    char tail = 0;
    const bool rateLine =
        std::sscanf(line.c_str(), "%" SCNu64 " rps %g%c", &count, &mean, &tail) == 3 &&
        tail == '\n';
    if (!rateLine) {
      kept += line;
    }
    start = end;
  }
  return kept;
}

bool waitForEmptyQueue(const childProcess& process, std::chrono::milliseconds timeout) {
  return pollSocket(
             process.pid, [](const udpSocketLine& line) { return line.rxQueueBytes == 0; }, timeout,
             &process)
      .has_value();
}

void ReceiverTest::start(const std::string& runId, const launchOptions& options) {
  stopProcess(server);
  server = startServer({"127.0.0.1", "0", runId}, dir.path(), options);
  const std::optional<udpSocketLine> socket = waitForBoundSocket(server);
  ASSERT_TRUE(socket) << "no bound socket; stderr: " << server.err;
  port = static_cast<uint16_t>(socket->localPort);
}

int ReceiverTest::interrupt(std::chrono::milliseconds timeout) {
  EXPECT_EQ(kill(server.pid, SIGINT), 0);
  const std::optional<int> status = waitForExit(server, timeout);
  EXPECT_TRUE(status) << "no exit after SIGINT";
  return status.value_or(-1);
}

void ReceiverTest::interruptAndExpectExport(int expectedStatus) {
  const int status = interrupt();
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), expectedStatus) << "stderr: " << server.err;
}

std::vector<csvFields> ReceiverTest::csv(const std::string& runId) const {
  return readCsvRows(dir.file(csvFileName(runId)));
}
