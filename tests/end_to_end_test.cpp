// The real receiver over real loopback sockets and real signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "command_line.h"
#include "command_line_cases.h"
#include "loadgen_datagram.h"
#include "receiver.h"
#include "udp_sender.h"
#include "wall_clock.h"

namespace {

class Server : public ReceiverTest {
 protected:
  udpSender sender;
};

// Sends numbered datagrams to port from a thread of its own until told to stop
// or, should the test never tell it, until a generous deadline.
class flood {
 public:
  explicit flood(const udpSender& sender, uint16_t port)
      : thread_([this, &sender, port] {
          const auto deadline = std::chrono::steady_clock::now() + 2 * kPatience;
          for (uint32_t sequence = 0; !stop_; ++sequence) {
            if (std::chrono::steady_clock::now() >= deadline) {
              ranOut_ = true;
              break;
            }
            sender.send(port, loadgenDatagram(sequence, sequence));
            sent_ = sequence + 1;
          }
        }) {}
  ~flood() { stop(); }
  flood(const flood&) = delete;
  flood& operator=(const flood&) = delete;

  // Waits until count datagrams have gone out. Returns false on timeout.
  bool waitForSent(uint32_t count) const {
    return waitUntil([&] { return sent_ >= count || ranOut_; }) && sent_ >= count;
  }
  // Whether the flood is still going: it ends only at stop() or its deadline.
  bool running() const { return !ranOut_ && !stop_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ranOut_{false};
  std::atomic<uint32_t> sent_{0};
  std::thread thread_;
};

TEST_F(Server, CtrlCWithNothingCapturedGivesAnEmptyFile) {
  start("");  // an empty id names the file server.csv
  interruptAndExpectExport();
  EXPECT_EQ(server.out, "IP 127.0.0.1 port 0\n" + kExportMessages);
  EXPECT_EQ(server.err, "");
  EXPECT_TRUE(fileExists(dir.file("server.csv")));
  EXPECT_EQ(readFile(dir.file("server.csv")), "");
}

TEST_F(Server, DatagramsThenCtrlCOnAnIdleSocketExportsAtOnceInOrder) {
  start("run1");
  ASSERT_TRUE(
      deliverAndWait(sender, server, port,
                     {loadgenDatagram(3, 30), loadgenDatagram(1, 10), loadgenDatagram(2, 20)}));
  // Blocked in its next receive: only the interrupt can end that wait.
  ASSERT_TRUE(waitUntilWaitingForADatagram(server));
  interruptAndExpectExport();
  const std::vector<csvFields> rows = csv("run1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].loggedWord, 3u);
  EXPECT_EQ(rows[1].loggedWord, 1u);
  EXPECT_EQ(rows[2].loggedWord, 2u);
  EXPECT_EQ(rows[1].loggedValue, 10u);
  EXPECT_LE(rows[0].receiveTimeUs, rows[1].receiveTimeUs);
  EXPECT_EQ(readFile(dir.file("serverrun1.csv")).back(), '\n');
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
}

TEST_F(Server, FieldsAreDecodedAndStampedWithTheReceiveTime) {
  // The shim shows the records as the loop built them, network words included,
  // which the CSV leaves out.
  start("fields", withFaultShim({"SHIM_RECORDS=" + dir.file("records")}));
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
  ASSERT_TRUE(deliverAndWait(sender, server, port, {datagram, maximum, datagram}));
  const auto after = static_cast<uint64_t>(wallClockMicroseconds());
  interruptAndExpectExport();
  const std::vector<csvFields> rows = csv("fields");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].loggedWord, 7u);
  EXPECT_EQ(rows[0].loggedValue, 0x800000000000002aull);
  EXPECT_EQ(rows[1].loggedWord, 4294967295u);
  EXPECT_EQ(rows[1].loggedValue, 18446744073709551615ull);
  EXPECT_EQ(rows[2].loggedWord, 7u);
  for (const csvFields& row : rows) {
    EXPECT_GE(row.receiveTimeUs, before);
    EXPECT_LE(row.receiveTimeUs, after);
  }
  const std::vector<payloadStruct> images = readRecordImages(dir.file("records"));
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].netWordA, 5u);  // converted to host order
  EXPECT_EQ(images[0].netWordB, 9u);
  EXPECT_EQ(std::memcmp(images[0].opaqueA, &datagram[8], 4), 0);  // kept as received
  EXPECT_EQ(std::memcmp(images[0].opaqueB, &datagram[16], 10), 0);
  EXPECT_EQ(images[1].netWordA, 0xffffffffu);
  EXPECT_EQ(images[2].netWordB, 9u);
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
    // One at a time, the queue kept far from full.
    ASSERT_TRUE(deliverAndWait(sender, server, port, {datagram})) << length;
    sent.push_back(datagram);
  }
  interruptAndExpectExport();
  EXPECT_EQ(server.err, "");
  const std::vector<csvFields> rows = csv("lengths");
  ASSERT_EQ(rows.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> image = sent[i];
    image.resize(34, 0);
    uint32_t word = 0;
    uint64_t value = 0;
    std::memcpy(&word, &image[4], 4);
    std::memcpy(&value, &image[26], 8);
    EXPECT_EQ(rows[i].loggedWord, word) << "length " << lengths[i];
    EXPECT_EQ(rows[i].loggedValue, value) << "length " << lengths[i];
  }
}

TEST_F(Server, AShortDatagramNextToALongOneHoldsNoneOfItsBytes) {
  start("stale", withFaultShim({"SHIM_RECORDS=" + dir.file("records")}));
  const std::vector<uint8_t> full(kPayloadSize, 0xff);
  datagramList sent;
  for (std::size_t length = 0; length <= kPayloadSize; ++length) {
    std::vector<uint8_t> datagram(length);
    for (std::size_t i = 0; i < length; ++i) {
      datagram[i] = static_cast<uint8_t>(0x11 + i);  // neither zero nor 0xff
    }
    sent.push_back(full);  // long then short ...
    sent.push_back(datagram);
    sent.push_back(datagram);  // ... and short then long
    sent.push_back(full);
  }
  ASSERT_TRUE(deliverInBatches(sender, server, port, sent, 40));
  interruptAndExpectExport();
  const std::vector<csvFields> rows = csv("stale");
  const std::vector<payloadStruct> images = readRecordImages(dir.file("records"));
  ASSERT_EQ(rows.size(), sent.size());
  ASSERT_EQ(images.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const payloadStruct expected = storedImage(sent[i]);
    EXPECT_EQ(std::memcmp(&images[i], &expected, kPayloadSize), 0)
        << "datagram " << i << ", " << sent[i].size() << " bytes";
    EXPECT_EQ(rows[i].loggedWord, expected.loggedWord) << "datagram " << i;
    EXPECT_EQ(rows[i].loggedValue, expected.loggedValue) << "datagram " << i;
  }
}

TEST_F(Server, InterruptJustBeforeAReceiveEndsTheCaptureAtOnce) {
  // SIGINT lands after the loop has checked for it and before the 3rd receive
  // waits: only the handler's shutdown can end that wait.
  start("race", withFaultShim({"SHIM_RECVFROM_SIGNAL=3:" + std::to_string(SIGINT)}));
  ASSERT_TRUE(sender.deliver(port, {loadgenDatagram(1, 10), loadgenDatagram(2, 20)}));
  const std::optional<int> status = waitForExit(server);
  ASSERT_TRUE(status) << "still waiting for a datagram after the interrupt";
  EXPECT_EQ(howEnded(status), "exit 2");
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
  const std::vector<csvFields> rows = csv("race");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].loggedWord, 2u);
}

TEST_F(Server, AFailedReceiveStoresNothingAndIsReported) {
  start("failed", withFaultShim({"SHIM_RECVFROM_FAIL=2:" + std::to_string(ENOBUFS)}));
  ASSERT_TRUE(
      deliverAndWait(sender, server, port,
                     {loadgenDatagram(0, 100), loadgenDatagram(1, 101), loadgenDatagram(2, 102)}));
  interruptAndExpectExport();
  EXPECT_EQ(server.err,
            "server: warning: 1 receive failed and stored nothing (last error: No buffer space "
            "available)\n");
  const std::vector<csvFields> rows = csv("failed");
  ASSERT_EQ(rows.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].loggedWord, i);
    EXPECT_EQ(rows[i].loggedValue, 100 + i);
  }
}

// On a terminal, what standard error says after "starting csv write" starts
// with a line feed, so that it stands on a line of its own instead of running
// on from "starting csv write" or "end csv write"; standard output's bytes
// are the same either way, and with standard error not a terminal nothing
// changes. (The second receive fails, so a warning follows the export.)
TEST_F(Server, OnATerminalAMessageAfterTheExportBeganStandsOnALineOfItsOwn) {
  ASSERT_EQ(symlink("/dev/full", dir.file("serverfull.csv").c_str()), 0);
  const std::string warning =
      "server: warning: 1 receive failed and stored nothing (last error: No buffer space "
      "available)\n";
  const std::string exportError =
      "server: cannot write \"serverfull.csv\": No space left on device (0 of 2 lines "
      "written)\n";
  struct {
    const char* runId;
    bool terminal;
    std::string err;
    int status;
  } const cases[] = {
      {"warned", false, warning, 2},
      {"warned", true, "\n" + warning, 2},
      {"full", false, exportError + warning, 1},
      {"full", true, "\n" + exportError + "\n" + warning, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runId) + (c.terminal ? " on a terminal" : " into a pipe"));
    launchOptions options = withFaultShim({"SHIM_RECVFROM_FAIL=2:" + std::to_string(ENOBUFS)});
    options.stderrTerminal = c.terminal;
    start(c.runId, options);
    // Both stored means the failed receive between them happened too.
    ASSERT_TRUE(
        deliverAndWait(sender, server, port, {loadgenDatagram(0, 100), loadgenDatagram(1, 101)}));
    interruptAndExpectExport(c.status);
    EXPECT_EQ(server.err, c.err);
    EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
  }
}

// When standard output and standard error are both terminals, the receiver
// ends the line after "end csv write" with a line feed on standard error, so
// that the shell's prompt stands on a line of its own; standard output's bytes
// are the same whatever they are, and with either one not a terminal (output
// into a file or a pipe) there is no line feed.
TEST_F(Server, OnTerminalsThePromptAfterTheExportStandsOnALineOfItsOwn) {
  const struct {
    bool stdoutTerminal;
    bool stderrTerminal;
    const char* err;
  } cases[] = {
      {true, true, "\n"},
      {false, true, ""},
      {true, false, ""},
      {false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("standard output ") + (c.stdoutTerminal ? "a terminal" : "a pipe") +
                 ", standard error " + (c.stderrTerminal ? "a terminal" : "a pipe"));
    launchOptions options;
    options.stdoutTerminal = c.stdoutTerminal;
    options.stderrTerminal = c.stderrTerminal;
    start("prompt", options);
    ASSERT_TRUE(deliverAndWait(sender, server, port, {loadgenDatagram(0, 100)}));
    interruptAndExpectExport(2);
    EXPECT_EQ(server.err, c.err);
    EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
  }
}

// An export that runs long shows on a terminal how far it has come. The
// fault shim makes the monotonic clock run a second a reading, so that an
// export of some 33,000 lines lasts "seconds": the clock is read once as it
// starts (the first line is due two seconds on) and then every
// kProgressStrideLines lines. Each progress line starts with a line feed and
// none holds a carriage return, which would wipe "starting csv write"; the
// last is ended before "end csv write". Standard output is as always. With
// standard error not a terminal: no progress at all.
TEST_F(Server, ALongExportShowsItsProgressOnATerminalOnly) {
  constexpr std::size_t kStride = kProgressStrideLines;
  constexpr std::size_t kCount = 4 * kStride + 100;
  datagramList datagrams;
  for (uint32_t i = 0; i < kCount; ++i) {
    datagrams.push_back(loadgenDatagram(i, i));
  }
  const auto progressLine = [&](std::size_t lines) {
    return "\nserver: " + std::to_string(lines) + " of " + std::to_string(kCount) +
           " lines written (" + std::to_string(lines * 100 / kCount) + "%)";
  };
  // Readings: the start (+1 s, first due at +3 s), then +2 s (not yet),
  // +3 s, +4 s, +5 s.
  const std::string onTerminal =
      progressLine(2 * kStride) + progressLine(3 * kStride) + progressLine(4 * kStride) + "\n";
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "into a pipe");
    launchOptions options = withFaultShim({"SHIM_MONOTONIC_STEP_NS=1000000000"});
    options.stderrTerminal = terminal;
    start(terminal ? "terminal" : "pipe", options);
    ASSERT_TRUE(deliverInBatches(sender, server, port, datagrams, 200));
    interruptAndExpectExport();
    EXPECT_EQ(server.err, terminal ? onTerminal : "");
    EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
    EXPECT_EQ(csv(terminal ? "terminal" : "pipe").size(), kCount);
  }
}

TEST_F(Server, RateLinesAppearLiveWithTheRunningMean) {
  start("rate");
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    // About 500 datagrams a second (the sleep paces it) until two lines are seen.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (uint32_t sequence = 0; !stop && std::chrono::steady_clock::now() < deadline; ++sequence) {
      sender.send(port, loadgenDatagram(sequence, 0));
      std::this_thread::sleep_for(2ms);
    }
  });
  // Two lines, read through the pipe while the receiver still runs.
  const bool twoLines =
      readOutputUntil(server, [](const childProcess& p) { return splitLines(p.out).size() >= 3; });
  stop = true;
  traffic.join();
  ASSERT_TRUE(twoLines) << "stdout: " << server.out;
  EXPECT_FALSE(server.waitStatus);
  interruptAndExpectExport();

  std::vector<std::string> lines = splitLines(server.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "IP 127.0.0.1 port 0");
  EXPECT_EQ(lines.back().substr(lines.back().size() - kExportMessages.size()), kExportMessages);
  // The last line holds the final rate line (if any) glued to the messages.
  lines.back().resize(lines.back().size() - kExportMessages.size());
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
  flood traffic(sender, port);
  ASSERT_TRUE(traffic.waitForSent(50000));
  // The loop never waits during a flood: it must see the interrupt between two
  // datagrams, and end while they still come.
  interruptAndExpectExport();
  EXPECT_TRUE(traffic.running()) << "the receiver ended only when the flood did";
  traffic.stop();
  const std::vector<csvFields> rows = csv("flood");
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_LT(rows[i - 1].loggedWord, rows[i].loggedWord) << "row " << i;
  }
}

TEST_F(Server, CtrlCAtAnyMomentOfStartUpOrWaitingEndsTheRun) {
  // The signal lands before, during and after the loop's first check: the
  // random delays spread it over start-up, they synchronise nothing.
  std::mt19937 random(12345);
  for (int run = 0; run < 20; ++run) {
    childProcess process = startServer({"127.0.0.1", "0", "race"}, dir.path());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    kill(process.pid, SIGINT);
    const std::optional<int> status = waitForExit(process);
    ASSERT_TRUE(status) << "run " << run << " hung after SIGINT";
    // Before the handler exists the default action ends the process by SIGINT.
    const std::string ended = howEnded(status);
    EXPECT_TRUE(ended == "exit 2" || ended == "signal " + std::to_string(SIGINT))
        << "run " << run << ": " << ended;
    stopProcess(process);
  }
}

TEST_F(Server, CtrlCTwiceGivesOneCompleteFile) {
  start("twice");
  for (uint32_t batch = 0; batch < 4; ++batch) {
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t i = 0; i < 50; ++i) {
      datagrams.push_back(loadgenDatagram(batch * 50 + i, 0));
    }
    ASSERT_TRUE(deliverAndWait(sender, server, port, datagrams));
  }
  kill(server.pid, SIGINT);
  interruptAndExpectExport();
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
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
  ASSERT_TRUE(deliverAndWait(sender, server, port, {loadgenDatagram(77, 88)}));
  interruptAndExpectExport();
  const std::vector<csvFields> rows = csv("old");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].loggedWord, 77u);
  EXPECT_EQ(rows[0].loggedValue, 88u);
  EXPECT_EQ(readFile(dir.file("serverother.csv")), other);
}

TEST_F(Server, ExportSurvivesTheEndOfTheProcessReadingStandardOutput) {
  // As with "server ... | tee log" when Ctrl-C ends tee too.
  start("pipe");
  close(server.stdoutFd);
  server.stdoutFd = -1;
  ASSERT_TRUE(deliverAndWait(sender, server, port, {loadgenDatagram(1, 1), loadgenDatagram(2, 2)}));
  interruptAndExpectExport();
  EXPECT_EQ(csv("pipe").size(), 2u);
}

// Fills the pipe whose read end is readFd, through a write end of its own,
// so that the next write into it waits until the test reads. The bytes put
// in are all '#'.
void fillPipe(int readFd) {
  const std::string self = "/proc/self/fd/" + std::to_string(readFd);
  const int writeFd = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writeFd, 0);
  const std::string block(4096, '#');
  for (std::size_t chunk = block.size(); chunk > 0; chunk /= 2) {
    while (write(writeFd, block.data(), chunk) > 0) {
    }
  }
  close(writeFd);
}

// Standard output with the filler of fillPipe taken out.
std::string withoutFiller(std::string out) {
  std::erase(out, '#');
  return out;
}

TEST_F(Server, ARateLineDueAtCtrlCIsWrittenWholeThroughASlowPipe) {
  start("slowline");
  ASSERT_TRUE(readOutputUntil(server, [](const childProcess& p) { return !p.out.empty(); }));
  fillPipe(server.stdoutFd);
  // Datagrams until one closes an interval and its line waits for room.
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    for (uint32_t sequence = 0; !stop; ++sequence) {
      sender.send(port, loadgenDatagram(sequence, 0));
      std::this_thread::sleep_for(10ms);  // paces the traffic
    }
  });
  const bool waiting = waitUntilSleepingIn(server, SYS_write);
  stop = true;
  traffic.join();
  ASSERT_TRUE(waiting) << "no rate line waited for the pipe";
  // Read only once the interrupt has landed on the waiting write: a write
  // that finds room first never sees the signal.
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_TRUE(waitUntilSignalTaken(server, SIGINT));
  ASSERT_TRUE(waitUntilSleepingIn(server, SYS_write));
  const std::optional<int> status = waitForExit(server);  // reads the pipe
  EXPECT_EQ(howEnded(status), "exit 2") << server.err;
  const std::string out = withoutFiller(server.out);
  EXPECT_NE(withoutRateLines(out), out) << "the rate line was lost: " << out;
  EXPECT_EQ(withoutRateLines(out), "IP 127.0.0.1 port 0\n" + kExportMessages);
}

TEST_F(Server, FurtherCtrlCsWhileTheExportWaitsForASlowPipeCutNothingShort) {
  start("slowexport");
  ASSERT_TRUE(deliverAndWait(sender, server, port, {loadgenDatagram(1, 1), loadgenDatagram(2, 2)}));
  ASSERT_TRUE(readOutputUntil(server, [](const childProcess& p) { return !p.out.empty(); }));
  fillPipe(server.stdoutFd);
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_TRUE(waitUntilSleepingIn(server, SYS_write));  // "starting csv write" waits
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(kill(server.pid, SIGINT), 0);
  }
  const std::optional<int> status = waitForExit(server);
  EXPECT_EQ(howEnded(status), "exit 2") << server.err;
  EXPECT_EQ(withoutRateLines(withoutFiller(server.out)), "IP 127.0.0.1 port 0\n" + kExportMessages);
  EXPECT_EQ(csv("slowexport").size(), 2u);
}

TEST_F(Server, FurtherCtrlCsWhileTheExportWaitsForAFifosReaderCutNothingShort) {
  // A user streaming the export into another program.
  const std::string fifo = dir.file("serverfifo.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start("fifo");
  ASSERT_TRUE(deliverAndWait(
      sender, server, port, {loadgenDatagram(1, 1), loadgenDatagram(2, 2), loadgenDatagram(3, 3)}));
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_TRUE(waitUntilSleepingIn(server, SYS_openat));  // the open waits for a reader
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(kill(server.pid, SIGINT), 0);
  }
  // The reader, late. Not blocking: a receiver that gave up on the FIFO would
  // never open it again.
  std::string text;
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    const ssize_t got = read(reader, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 && hasEnded(server)) {
      break;  // no writer left, and none to come
    } else {
      pollfd ready = {reader, POLLIN, 0};
      poll(&ready, 1, 10);  // the writer may not have opened it yet
    }
  }
  close(reader);
  const std::optional<int> status = waitForExit(server);
  EXPECT_EQ(howEnded(status), "exit 2") << server.err;
  EXPECT_EQ(server.err, "");
  std::string error;
  const std::optional<std::vector<csvFields>> rows = parseCsv(text, error);
  ASSERT_TRUE(rows) << error;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].loggedWord, 3u);
}

TEST_F(Server, NoReaderOfStandardOutputFromTheStartStillGivesTheExport) {
  // As with "( sleep 1; server ... ) | true": the echo line finds no reader.
  start("noreader", {.stdoutReaderGone = true});
  ASSERT_TRUE(deliverAndWait(sender, server, port, {loadgenDatagram(1, 1), loadgenDatagram(2, 2)}));
  interruptAndExpectExport();
  EXPECT_EQ(csv("noreader").size(), 2u);
}

TEST(CommandLineErrors, NoReaderOfStandardErrorStillEndsWithStatusOne) {
  tempDirectory dir;
  childProcess process = startServer({"127.0.0.1"}, dir.path(), {.stderrReaderGone = true});
  const std::optional<int> status = waitForExit(process);
  ASSERT_TRUE(status);
  EXPECT_EQ(howEnded(status), "exit 1");
}

TEST_F(Server, KernelDropsAreReportedAfterTheExport) {
  start("drops");
  // Stopped, the receiver cannot drain its queue: a burst overflows it.
  ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
  constexpr uint32_t kBurst = 2000;
  std::vector<std::vector<uint8_t>> burst;
  for (uint32_t sequence = 0; sequence < kBurst; ++sequence) {
    burst.push_back(loadgenDatagram(sequence, 0));
  }
  ASSERT_TRUE(sender.deliver(port, burst));
  const std::optional<udpSocketLine> socket = processUdpSocket(server.pid);
  ASSERT_TRUE(socket);
  ASSERT_GT(socket->drops, 0u);
  ASSERT_EQ(kill(server.pid, SIGCONT), 0);
  ASSERT_TRUE(waitForEmptyQueue(server));
  interruptAndExpectExport();
  EXPECT_EQ(server.err, "server: warning: " + dropWarning(socket->drops) + "\n");
  EXPECT_EQ(csv("drops").size(), kBurst - socket->drops);
}

TEST_F(Server, SigtermEndsWithoutAnExport) {
  start("term");
  ASSERT_TRUE(deliverAndWait(sender, server, port, {loadgenDatagram(1, 1)}));
  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  const std::optional<int> status = waitForExit(server);
  ASSERT_TRUE(status);
  EXPECT_EQ(howEnded(status), "signal " + std::to_string(SIGTERM));
  EXPECT_FALSE(fileExists(dir.file("serverterm.csv")));
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n");
}

TEST_F(Server, ExportFailuresAreReportedWithStatusOne) {
  // What start-up could not foresee: a directory removed during the capture,
  // a device that takes no data.
  ASSERT_EQ(mkdir(dir.file("servergone").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/full", dir.file("serverfull.csv").c_str()), 0);
  struct {
    const char* runId;
    const char* error;
  } const cases[] = {
      {"gone/x",
       "server: cannot write \"servergone/x.csv\": No such file or directory (0 of 2 lines "
       "written)\n"},
      {"full",
       "server: cannot write \"serverfull.csv\": No space left on device (0 of 2 lines "
       "written)\n"},
  };
  for (const auto& c : cases) {
    start(c.runId);
    ASSERT_TRUE(
        deliverAndWait(sender, server, port, {loadgenDatagram(1, 1), loadgenDatagram(2, 2)}));
    rmdir(dir.file("servergone").c_str());
    interruptAndExpectExport(1);
    EXPECT_EQ(server.err, c.error);
    EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
  }
}

// Ends the receiver started with args in directory and expects what a refused
// start-up gives: the line on standard error, nothing on standard output,
// status 1, no file.
void expectRefusedAtStartUp(const std::vector<std::string>& args, const std::string& directory,
                            const std::string& error, const launchOptions& options = {}) {
  childProcess process = startServer(args, directory, options);
  const std::optional<int> status = waitForExit(process);
  EXPECT_EQ(howEnded(status), "exit 1") << shownArguments(args);
  EXPECT_EQ(process.out, "") << shownArguments(args);
  EXPECT_EQ(process.err, error) << shownArguments(args);
}

TEST(CsvFilePlace, ACaptureNoFileCouldTakeIsRefusedAtStartUp) {
  tempDirectory dir;
  ASSERT_EQ(mkdir(dir.file("serverdir.csv").c_str(), 0700), 0);
  const std::string longId(300, 'i');
  // A message longer than any buffer a formatter might use.
  std::string deepId = "missing";
  for (int i = 0; i < 5; ++i) {
    deepId += "/" + std::string(250, 'd');
  }
  struct {
    std::string runId;
    std::string error;
  } const cases[] = {
      {deepId, "cannot write \"server" + deepId + ".csv\": No such file or directory"},
      {"missing/x", "cannot write \"servermissing/x.csv\": No such file or directory"},
      {longId, "cannot write \"server" + longId + ".csv\": File name too long"},
      {"dir", "cannot write \"serverdir.csv\": Is a directory"},
      {"x\n\x1b[31m/y", "cannot write \"serverx\\x0a\\x1b[31m/y.csv\": No such file or directory"},
  };
  for (const auto& c : cases) {
    expectRefusedAtStartUp({"127.0.0.1", "0", c.runId}, dir.path(), "server: " + c.error + "\n");
  }
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"serverdir.csv"});
}

TEST(CsvFilePlace, ADirectoryTheUserCannotWriteIsRefusedAtStartUp) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the receiver as another user";
  }
  // Run as nobody in a directory that only root may write; root itself would
  // be let through by any permission bits.
  tempDirectory dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  childProcess probe = startProgram(SERVER_PATH, {"-h"}, dir.path(), {.user = 65534});
  const std::optional<int> probed = waitForExit(probe);
  if (howEnded(probed) != "exit 0") {
    GTEST_SKIP() << "nobody cannot run the receiver from where it was built";
  }
  expectRefusedAtStartUp({"127.0.0.1", "0", "lost"}, dir.path(),
                         "server: cannot write \"serverlost.csv\": Permission denied\n",
                         {.user = 65534});
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(Help, AloneItPrintsTheUsageAndTheArguments) {
  tempDirectory dir;
  for (const char* option : {"-h", "--help"}) {
    childProcess process = startServer({option}, dir.path());
    const std::optional<int> status = waitForExit(process);
    EXPECT_EQ(howEnded(status), "exit 0");
    EXPECT_EQ(process.out, helpText("server"));
    EXPECT_EQ(process.err, "");
  }
}

// Capture stops by itself when memory runs out, whichever limit it meets: the
// address space (the store's range is cut short) or the data limit (making
// the next part of the range writable is refused).
class MemoryLimit : public Server, public ::testing::WithParamInterface<launchOptions> {};

TEST_P(MemoryLimit, StopsCaptureAndExportsEverything) {
#ifdef SERVER_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes need more memory than the limit leaves";
#endif
  start("memory", GetParam());
  flood traffic(sender, port);
  const std::optional<int> status = waitForExit(server);
  EXPECT_TRUE(traffic.running()) << "the receiver ended only when the flood did";
  traffic.stop();
  ASSERT_TRUE(status) << "the receiver did not stop on its own";
  EXPECT_EQ(howEnded(status), "exit 1");
  std::size_t held = 0;
  ASSERT_EQ(std::sscanf(server.err.c_str(),
                        "server: capture stopped: out of memory after %zu datagrams; exporting "
                        "them\n",
                        &held),
            1)
      << server.err;
  const std::vector<csvFields> rows = csv("memory");
  EXPECT_EQ(rows.size(), held);
  EXPECT_GT(held, 1000u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_LT(rows[i - 1].loggedWord, rows[i].loggedWord) << "row " << i;
  }
  EXPECT_NE(server.out.find(kExportMessages), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Limits, MemoryLimit,
                         ::testing::Values(launchOptions{.addressSpace = rlim_t{64} << 20},
                                           launchOptions{.dataSize = rlim_t{12} << 20}),
                         [](const ::testing::TestParamInfo<launchOptions>& info) {
                           return info.param.addressSpace != 0 ? "AddressSpace" : "Data";
                         });

TEST(CommandLineErrors, OneLineOnStderrNothingOnStdoutStatusOne) {
  const std::string usage = "usage: server <IPv4 address> <port> <run id>\n";
  tempDirectory dir;
  for (const rejectedCommandLine& c : rejectedCommandLines()) {
    childProcess process = startServer(c.args, dir.path());
    const std::optional<int> status = waitForExit(process);
    EXPECT_EQ(howEnded(status), "exit 1") << shownArguments(c.args);
    EXPECT_EQ(process.out, "") << shownArguments(c.args);
    EXPECT_EQ(process.err, c.error + usage) << shownArguments(c.args);
  }
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

// A port that nothing was bound to a moment ago. Another process may take it
// before the receiver binds it, so its users retry on "Address already in use".
uint16_t recentlyFreeUdpPort() {
  uint16_t port = 0;
  close(boundLoopbackSocket(port));
  return port;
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
    uint16_t free = 0;
    char text[32];
    childProcess process;
    std::optional<udpSocketLine> socket;
    for (int attempt = 0; attempt < 10 && !socket; ++attempt) {
      free = recentlyFreeUdpPort();
      std::snprintf(text, sizeof text, c.text.c_str(), free);
      process = startServer({"127.0.0.1", text, "ports"}, dir.path());
      socket = waitForBoundSocket(process);
      if (!socket) {
        waitForExit(process);
        ASSERT_EQ(process.err, "bind failed: Address already in use\n") << text;
      }
    }
    readOutputUntil(process, [](const childProcess& p) { return !p.out.empty(); });
    stopProcess(process);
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
  uint16_t held = 0;
  const int holder = boundLoopbackSocket(held);
  const std::string inUse = std::to_string(held);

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
    childProcess process = startServer({c.address, c.port, "bind"}, dir.path());
    const std::optional<int> status = waitForExit(process);
    ASSERT_TRUE(status);
    EXPECT_EQ(howEnded(status), "exit 1");
    EXPECT_EQ(process.out, "IP " + c.address + " port " + c.port + "\n");
    EXPECT_EQ(process.err, c.error);
    EXPECT_FALSE(fileExists(dir.file("serverbind.csv")));
  }
  close(holder);
}

}  // namespace
