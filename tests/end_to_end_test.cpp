// The real receiver over real loopback sockets and real signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "capture_record.h"
#include "server_process.h"

namespace {

class Server : public ::testing::Test {
 protected:
  void TearDown() override { stopServer(server); }

  // Starts the receiver on 127.0.0.1 with a port the platform chooses, and
  // waits until its socket is bound.
  void start(const std::string& runId, const launchLimits& limits = {}) {
    server = startServer({"127.0.0.1", "0", runId}, dir.path(), limits);
    const std::optional<udpSocketLine> socket = serverSocket(server.pid);
    ASSERT_TRUE(socket) << "no bound socket; stderr: " << server.err;
    port = static_cast<uint16_t>(socket->localPort);
  }

  // Sends SIGINT and expects the export to end the process with status 2.
  void interruptAndExpectExport(int expectedStatus = 2) {
    ASSERT_EQ(kill(server.pid, SIGINT), 0);
    const std::optional<int> status = waitForExit(server, 5s);
    ASSERT_TRUE(status) << "no exit within 5 s of SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), expectedStatus) << "stderr: " << server.err;
  }

  std::vector<csvRow> csv(const std::string& runId) {
    return readCsvRows(dir.file("server" + runId + ".csv"));
  }

  tempDirectory dir;
  serverProcess server;
  uint16_t port = 0;
  udpSender sender;
};

std::string exportMessages() {
  return "starting csv writeend csv write";
}

// Standard output without its rate lines: whether one appears depends on where
// in a second the receiver started, which a test does not control.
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

TEST_F(Server, CtrlCWithNothingCapturedGivesAnEmptyFile) {
  start("");  // an empty id names the file server.csv
  interruptAndExpectExport();
  EXPECT_EQ(server.out, "IP 127.0.0.1 port 0\n" + exportMessages());
  EXPECT_EQ(server.err, "");
  EXPECT_TRUE(fileExists(dir.file("server.csv")));
  EXPECT_EQ(readFile(dir.file("server.csv")), "");
}

TEST_F(Server, DatagramsThenCtrlCOnAnIdleSocketExportsAtOnceInOrder) {
  start("run1");
  ASSERT_TRUE(sender.deliver(
      port, {sequencedDatagram(3, 30), sequencedDatagram(1, 10), sequencedDatagram(2, 20)}));
  ASSERT_TRUE(waitForEmptyQueue(server.pid));
  std::this_thread::sleep_for(100ms);  // the loop is blocked in its next receive
  const auto before = std::chrono::steady_clock::now();
  interruptAndExpectExport();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  const std::vector<csvRow> rows = csv("run1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].word, 3u);
  EXPECT_EQ(rows[1].word, 1u);
  EXPECT_EQ(rows[2].word, 2u);
  EXPECT_EQ(rows[1].value, 10u);
  EXPECT_LE(rows[0].time, rows[1].time);
  EXPECT_EQ(readFile(dir.file("serverrun1.csv")).back(), '\n');
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + exportMessages());
}

TEST_F(Server, FieldsAreDecodedAndStampedWithTheReceiveTime) {
  start("fields");
  const std::vector<uint8_t> maximum(34, 0xff);
  std::vector<uint8_t> datagram = {
      0x00, 0x00, 0x00, 0x05,                          // [0:4)   network order, not exported
      0x07, 0x00, 0x00, 0x00,                          // [4:8)   loggedWord = 7
      0xa0, 0xa1, 0xa2, 0xa3,                          // [8:12)
      0x00, 0x00, 0x00, 0x09,                          // [12:16) network order, not exported
      0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,  // [16:24)
      0xb8, 0xb9,                                      // [24:26)
      0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // [26:34) loggedValue at offset 26
  };
  const auto before = static_cast<uint64_t>(wallClockMicroseconds());
  // Identical datagrams give two records.
  ASSERT_TRUE(sender.deliver(port, {datagram, maximum, datagram}));
  ASSERT_TRUE(waitForEmptyQueue(server.pid));
  const auto after = static_cast<uint64_t>(wallClockMicroseconds());
  interruptAndExpectExport();
  const std::vector<csvRow> rows = csv("fields");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].word, 7u);
  EXPECT_EQ(rows[0].value, 0x800000000000002aull);
  EXPECT_EQ(rows[1].word, 4294967295u);
  EXPECT_EQ(rows[1].value, 18446744073709551615ull);
  EXPECT_EQ(rows[2].word, 7u);
  for (const csvRow& row : rows) {
    EXPECT_GE(row.time, before);
    EXPECT_LE(row.time, after);
  }
}

TEST_F(Server, DatagramsOfEveryLengthGiveTheirFirst34BytesZeroFilled) {
  start("lengths");
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 100; ++length) {
    lengths.push_back(length);
  }
  lengths.push_back(1000);
  lengths.push_back(65507);  // the largest UDP payload over IPv4
  std::vector<std::vector<uint8_t>> sent;
  for (const std::size_t length : lengths) {
    std::vector<uint8_t> datagram(length);
    for (std::size_t i = 0; i < length; ++i) {
      datagram[i] = static_cast<uint8_t>(0x80 + i + length);  // no zero byte in the first 34
    }
    ASSERT_TRUE(sender.deliver(port, {datagram})) << length;
    sent.push_back(datagram);
    ASSERT_TRUE(waitForEmptyQueue(server.pid));  // keep the queue far from full
  }
  interruptAndExpectExport();
  EXPECT_EQ(server.err, "");
  const std::vector<csvRow> rows = csv("lengths");
  ASSERT_EQ(rows.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> image = sent[i];
    image.resize(34, 0);
    uint32_t word = 0;
    uint64_t value = 0;
    std::memcpy(&word, &image[4], 4);
    std::memcpy(&value, &image[26], 8);
    EXPECT_EQ(rows[i].word, word) << "length " << lengths[i];
    EXPECT_EQ(rows[i].value, value) << "length " << lengths[i];
  }
}

TEST_F(Server, RateLinesAppearLiveWithTheRunningMean) {
  start("rate");
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    // About 500 datagrams a second for at most 6 s.
    for (uint32_t sequence = 0; sequence < 3000 && !stop; ++sequence) {
      sender.send(port, sequencedDatagram(sequence, 0));
      std::this_thread::sleep_for(2ms);
    }
  });
  // Two lines, read through the pipe while the receiver still runs.
  const bool twoLines = readOutputUntil(
      server, [](const serverProcess& p) { return splitLines(p.out).size() >= 3; }, 5s);
  stop = true;
  traffic.join();
  ASSERT_TRUE(twoLines) << "stdout: " << server.out;
  EXPECT_FALSE(server.waitStatus);
  interruptAndExpectExport();

  std::vector<std::string> lines = splitLines(server.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "IP 127.0.0.1 port 0");
  EXPECT_EQ(lines.back().substr(lines.back().size() - exportMessages().size()), exportMessages());
  // The last line holds the final rate line (if any) glued to the messages.
  lines.back().resize(lines.back().size() - exportMessages().size());
  if (lines.back().empty()) {
    lines.pop_back();
  }
  uint64_t reported = 0;
  uint64_t intervals = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    uint64_t count = 0;
    char mean[32];
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%" SCNu64 " rps %31s", &count, mean), 2) << lines[i];
    reported += count;
    ++intervals;
    char expected[32];
    std::snprintf(
        expected, sizeof expected, "%g",
        static_cast<double>(static_cast<float>(reported) / static_cast<float>(intervals)));
    EXPECT_EQ(lines[i], std::to_string(count) + " rps " + expected);
    EXPECT_GT(count, 0u);
  }
  EXPECT_LE(reported, csv("rate").size());
}

TEST_F(Server, CtrlCWhileDatagramsKeepArrivingEndsTheCaptureAtOnce) {
  start("flood");
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::thread flood([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (uint32_t sequence = 0; !stop && std::chrono::steady_clock::now() < deadline; ++sequence) {
      sender.send(port, sequencedDatagram(sequence, sequence));
      sent = sequence + 1;
    }
  });
  while (sent < 50000) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  const auto interrupted = std::chrono::steady_clock::now();
  const std::optional<int> status = waitForExit(server, 5s);
  const auto took = std::chrono::steady_clock::now() - interrupted;
  stop = true;
  flood.join();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_LT(took, 1s);
  const std::vector<csvRow> rows = csv("flood");
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_LT(rows[i - 1].word, rows[i].word) << "row " << i;
  }
}

TEST_F(Server, CtrlCAtAnyMomentOfStartUpOrWaitingEndsTheRun) {
  // The signal lands before, during and after the loop's first check.
  std::mt19937 random(12345);
  for (int run = 0; run < 20; ++run) {
    serverProcess process = startServer({"127.0.0.1", "0", "race"}, dir.path());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    kill(process.pid, SIGINT);
    const std::optional<int> status = waitForExit(process, 3s);
    ASSERT_TRUE(status) << "run " << run << " hung after SIGINT";
    // Before the handler exists the default action ends the process by SIGINT.
    const bool exported = WIFEXITED(*status) && WEXITSTATUS(*status) == 2;
    const bool early = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT;
    EXPECT_TRUE(exported || early) << "run " << run << " status " << *status;
    stopServer(process);
  }
}

TEST_F(Server, CtrlCTwiceGivesOneCompleteFile) {
  start("twice");
  for (uint32_t batch = 0; batch < 4; ++batch) {
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t i = 0; i < 50; ++i) {
      datagrams.push_back(sequencedDatagram(batch * 50 + i, 0));
    }
    ASSERT_TRUE(sender.deliver(port, datagrams));
    ASSERT_TRUE(waitForEmptyQueue(server.pid));
  }
  kill(server.pid, SIGINT);
  interruptAndExpectExport();
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + exportMessages());
  EXPECT_EQ(csv("twice").size(), 200u);
}

TEST_F(Server, FileOfAnEarlierRunIsReplacedAndOtherIdsKept) {
  {
    FILE* earlier = std::fopen(dir.file("serverold.csv").c_str(), "w");
    std::fputs("1,1,1\n2,2,2\n3,3,3\n4,4,4\n", earlier);
    std::fclose(earlier);
  }
  const std::string other = "9,9,9\n";
  FILE* file = std::fopen(dir.file("serverother.csv").c_str(), "w");
  std::fputs(other.c_str(), file);
  std::fclose(file);

  start("old");
  ASSERT_TRUE(sender.deliver(port, {sequencedDatagram(77, 88)}));
  ASSERT_TRUE(waitForEmptyQueue(server.pid));
  interruptAndExpectExport();
  const std::vector<csvRow> rows = csv("old");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].word, 77u);
  EXPECT_EQ(rows[0].value, 88u);
  EXPECT_EQ(readFile(dir.file("serverother.csv")), other);
}

TEST_F(Server, ExportSurvivesTheEndOfTheProcessReadingStandardOutput) {
  // As with "server ... | tee log" when Ctrl-C ends tee too.
  start("pipe");
  close(server.stdoutFd);
  server.stdoutFd = -1;
  ASSERT_TRUE(sender.deliver(port, {sequencedDatagram(1, 1), sequencedDatagram(2, 2)}));
  ASSERT_TRUE(waitForEmptyQueue(server.pid));
  interruptAndExpectExport();
  EXPECT_EQ(csv("pipe").size(), 2u);
}

TEST_F(Server, KernelDropsAreReportedAfterTheExport) {
  start("drops");
  // Stopped, the receiver cannot drain its queue: a burst overflows it.
  ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
  constexpr uint32_t kBurst = 2000;
  std::vector<std::vector<uint8_t>> burst;
  for (uint32_t sequence = 0; sequence < kBurst; ++sequence) {
    burst.push_back(sequencedDatagram(sequence, 0));
  }
  ASSERT_TRUE(sender.deliver(port, burst));
  const std::optional<udpSocketLine> socket = serverSocket(server.pid);
  ASSERT_TRUE(socket);
  ASSERT_GT(socket->drops, 0u);
  ASSERT_EQ(kill(server.pid, SIGCONT), 0);
  ASSERT_TRUE(waitForEmptyQueue(server.pid));
  interruptAndExpectExport();
  EXPECT_EQ(server.err, dropWarning(socket->drops) + "\n");
  EXPECT_EQ(csv("drops").size(), kBurst - socket->drops);
}

TEST_F(Server, SigtermEndsWithoutAnExport) {
  start("term");
  ASSERT_TRUE(sender.deliver(port, {sequencedDatagram(1, 1)}));
  ASSERT_TRUE(waitForEmptyQueue(server.pid));
  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  const std::optional<int> status = waitForExit(server, 5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_FALSE(fileExists(dir.file("serverterm.csv")));
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n");
}

TEST_F(Server, ExportFailuresAreReportedWithStatusOne) {
  struct {
    const char* runId;
    const char* error;
  } const cases[] = {
      {"missing/x", "servermissing/x.csv: No such file or directory\n"},
      {"full", "serverfull.csv: No space left on device\n"},
  };
  ASSERT_EQ(symlink("/dev/full", dir.file("serverfull.csv").c_str()), 0);
  for (const auto& c : cases) {
    start(c.runId);
    ASSERT_TRUE(sender.deliver(port, {sequencedDatagram(1, 1)}));
    ASSERT_TRUE(waitForEmptyQueue(server.pid));
    interruptAndExpectExport(1);
    EXPECT_EQ(server.err, c.error);
    EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + exportMessages());
    stopServer(server);
    server = {};
  }
}

TEST_F(Server, MemoryExhaustionStopsCaptureAndExportsEverything) {
#ifdef SERVER_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes need more address space than the limit leaves";
#endif
  start("memory", {.addressSpace = rlim_t{64} << 20});
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (uint32_t sequence = 0; !stop && std::chrono::steady_clock::now() < deadline; ++sequence) {
      sender.send(port, sequencedDatagram(sequence, sequence));
    }
  });
  const std::optional<int> status = waitForExit(server, 25s);
  stop = true;
  flood.join();
  ASSERT_TRUE(status) << "the receiver did not stop on its own";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  std::size_t held = 0;
  ASSERT_EQ(std::sscanf(server.err.c_str(),
                        "server: capture stopped: out of memory after %zu datagrams; exporting "
                        "them\n",
                        &held),
            1)
      << server.err;
  const std::vector<csvRow> rows = csv("memory");
  EXPECT_EQ(rows.size(), held);
  EXPECT_GT(held, 1000u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_LT(rows[i - 1].word, rows[i].word) << "row " << i;
  }
  EXPECT_NE(server.out.find(exportMessages()), std::string::npos);
}

struct invocation {
  std::vector<std::string> args;
  std::string stderrStart;
};

TEST(CommandLineErrors, OneLineOnStderrNothingOnStdoutStatusOne) {
  const std::string usage = "usage: server <IPv4 address> <port> <run id>\n";
  const invocation cases[] = {
      {{}, "server: expected 3 arguments, got 0; "},
      {{"127.0.0.1", "9000"}, "server: expected 3 arguments, got 2; "},
      {{"1.2.3.4.5", "9000", "x"}, "server: invalid IPv4 address \"1.2.3.4.5\"; "},
      {{"127.0.0.1", "abc", "x"},
       "server: invalid port \"abc\": expected a number from 0 to 65535; "},
      {{"127.0.0.1", "70000", "x"},
       "server: invalid port \"70000\": expected a number from 0 to 65535; "},
      {{"127.0.0.1", "-1", "x"},
       "server: invalid port \"-1\": expected a number from 0 to 65535; "},
  };
  tempDirectory dir;
  for (const invocation& c : cases) {
    serverProcess process = startServer(c.args, dir.path());
    const std::optional<int> status = waitForExit(process, 5s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(process.out, "");
    EXPECT_EQ(process.err, c.stderrStart + usage);
  }
}

TEST(PortForms, EchoShowsTheParsedPortAndTheSocketIsBoundToIt) {
  struct {
    std::string text;  // %u stands for a free port
    bool chosenByPlatform;
  } const cases[] = {
      {"%u", false}, {"0%ux", false}, {"  +%u", false}, {"%u ", false},
      {"0", true},   {"-0", true},    {"+0", true},
  };
  tempDirectory dir;
  for (const auto& c : cases) {
    const uint16_t free = freeUdpPort();
    char text[32];
    std::snprintf(text, sizeof text, c.text.c_str(), free);
    serverProcess process = startServer({"127.0.0.1", text, "ports"}, dir.path());
    const std::optional<udpSocketLine> socket = serverSocket(process.pid);
    readOutputUntil(
        process, [](const serverProcess& p) { return !p.out.empty(); }, 5s);
    stopServer(process);
    ASSERT_TRUE(socket) << text;
    const unsigned shown = c.chosenByPlatform ? 0 : free;
    EXPECT_EQ(process.out, "IP 127.0.0.1 port " + std::to_string(shown) + "\n") << text;
    if (c.chosenByPlatform) {
      EXPECT_NE(socket->localPort, 0u);
    } else {
      EXPECT_EQ(socket->localPort, free) << text;
    }
  }
}

TEST(BindFailure, EchoLineThenPerrorLineAndStatusOne) {
  // Held by another socket for the length of the test.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const std::string inUse = std::to_string(ntohs(local.sin_port));

  const bool nonLocalBindAllowed = readFile("/proc/sys/net/ipv4/ip_nonlocal_bind") == "1\n";
  struct {
    std::string address;
    std::string port;
    std::string error;
  } const cases[] = {
      {"127.0.0.1", inUse, "bind failed: Address already in use\n"},
      {"192.0.2.1", "9", "bind failed: Cannot assign requested address\n"},  // not local
  };
  tempDirectory dir;
  for (const auto& c : cases) {
    if (c.address == "192.0.2.1" && nonLocalBindAllowed) {
      continue;  // this machine binds any address
    }
    serverProcess process = startServer({c.address, c.port, "bind"}, dir.path());
    const std::optional<int> status = waitForExit(process, 5s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(process.out, "IP " + c.address + " port " + c.port + "\n");
    EXPECT_EQ(process.err, c.error);
    EXPECT_FALSE(fileExists(dir.file("serverbind.csv")));
  }
  close(holder);
}

}  // namespace
