// Tries hard to make the receiver lose, reorder or corrupt what the kernel
// delivered: floods from several senders, signal storms, hostile command
// lines, full disks, file size limits, and a run under valgrind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command_line_cases.h"
#include "loadgen_datagram.h"
#include "receiver.h"
#include "record_store.h"
#include "udp_sender.h"

namespace {

constexpr int kSenders = 4;
constexpr int kRepeats = 5;

// loadgen processes sending to port, stream k from the k-th.
std::vector<childProcess> startSenders(uint16_t port, const std::vector<std::string>& options) {
  std::vector<childProcess> senders;
  for (int k = 0; k < kSenders; ++k) {
    std::vector<std::string> args = {"127.0.0.1", std::to_string(port), "--stream",
                                     std::to_string(k)};
    args.insert(args.end(), options.begin(), options.end());
    senders.push_back(startProgram(LOADGEN_PATH, args, "/tmp"));
  }
  return senders;
}

// Waits for the senders to finish; returns how many datagrams they sent.
uint64_t finishSenders(std::vector<childProcess>& senders) {
  uint64_t sent = 0;
  for (childProcess& sender : senders) {
    const std::optional<int> status = waitForExit(sender);
    EXPECT_EQ(howEnded(status), "exit 0") << sender.err;
    uint64_t count = 0;
    EXPECT_EQ(std::sscanf(sender.out.c_str(), "sent %" SCNu64, &count), 1) << sender.out;
    sent += count;
  }
  return sent;
}

void stopSenders(std::vector<childProcess>& senders) {
  for (childProcess& sender : senders) {
    stopProcess(sender);
  }
}

// Every stream's sequence numbers strictly increase down the file.
void expectStreamsInOrder(const std::vector<csvFields>& rows) {
  std::map<uint32_t, uint32_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint32_t stream = streamOf(rows[i].loggedWord);
    const auto previous = last.find(stream);
    if (previous != last.end()) {
      ASSERT_LT(previous->second, rows[i].loggedWord) << "line " << i + 1;
    }
    last[stream] = rows[i].loggedWord;
  }
}

class Reliability : public ReceiverTest {
 protected:
  void TearDown() override {
    ReceiverTest::TearDown();
    stopSenders(senders);
  }

  // Sends datagrams from all senders until they are done and the queue is
  // drained; returns sent and the kernel's drops.
  std::pair<uint64_t, uint64_t> sendAndDrain(const std::vector<std::string>& options) {
    senders = startSenders(port, options);
    const uint64_t sent = finishSenders(senders);
    EXPECT_TRUE(waitForEmptyQueue(server));
    const std::optional<udpSocketLine> socket = processUdpSocket(server.pid);
    EXPECT_TRUE(socket);
    return {sent, socket ? socket->drops : 0};
  }

  std::vector<childProcess> senders;
};

TEST_F(Reliability, FloodThenSigintAccountsForEveryDatagram) {
  for (int run = 0; run < kRepeats; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start("flood");
    const auto [sent, drops] = sendAndDrain({"--duration", "1.5", "--rate", "0"});
    const std::optional<int> status = interrupt();
    EXPECT_EQ(howEnded(status), "exit 2");
    const std::vector<csvFields> rows = csv("flood");
    EXPECT_EQ(rows.size(), sent - drops) << "sent " << sent << ", kernel drops " << drops;
    expectStreamsInOrder(rows);
    EXPECT_EQ(server.err, drops == 0 ? "" : "server: warning: " + dropWarning(drops) + "\n");
  }
}

TEST_F(Reliability, SigintDuringAFloodEndsTheCaptureWhileTheFloodGoesOn) {
  for (int run = 0; run < kRepeats; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start("during");
    // Longer than any test waits: the senders are stopped once the point is made.
    senders = startSenders(port, {"--duration", "600", "--rate", "0"});
    // A rate line: the receiver is taking in the flood.
    ASSERT_TRUE(readOutputUntil(
        server, [](const childProcess& p) { return withoutRateLines(p.out) != p.out; }));
    ASSERT_EQ(kill(server.pid, SIGINT), 0);
    ASSERT_TRUE(readOutputUntil(server, [](const childProcess& p) {
      return p.out.find("starting csv write") != std::string::npos;
    }));
    for (const childProcess& sender : senders) {
      EXPECT_FALSE(hasEnded(sender)) << "the capture ended only when the flood did";
    }
    stopSenders(senders);
    senders.clear();
    const std::optional<int> status = waitForExit(server);
    EXPECT_EQ(howEnded(status), "exit 2");
    const std::vector<csvFields> rows = csv("during");
    EXPECT_GT(rows.size(), 0u);
    expectStreamsInOrder(rows);
  }
}

TEST_F(Reliability, AThousandSigintsDuringTheExportGiveOneCompleteFile) {
  start("storm");
  const auto [sent, drops] = sendAndDrain({"--count", "500000", "--rate", "100000"});
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_TRUE(readOutputUntil(server, [](const childProcess& p) {
    return p.out.find("starting csv write") != std::string::npos;
  }));
  int delivered = 0;
  for (int i = 0; i < 999 && kill(server.pid, SIGINT) == 0; ++i) {
    ++delivered;
  }
  const std::optional<int> status = waitForExit(server);
  ASSERT_TRUE(status);
  EXPECT_EQ(howEnded(status), "exit 2");
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(csv("storm").size(), sent - drops);
  EXPECT_NE(server.out.find("starting csv writeend csv write"), std::string::npos);
  EXPECT_EQ(server.out.find("starting csv write"), server.out.rfind("starting csv write"));
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"serverstorm.csv"});
}

TEST_F(Reliability, SigintWithAFullQueueDoesNotDrainItFirst) {
  start("nodrain");
  ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
  std::vector<std::vector<uint8_t>> burst;
  for (uint32_t sequence = 0; sequence < 1000; ++sequence) {
    burst.push_back(loadgenDatagram(sequence, 0));
  }
  udpSender sender;
  ASSERT_TRUE(sender.deliver(port, burst));
  const std::optional<udpSocketLine> queued = processUdpSocket(server.pid);
  ASSERT_TRUE(queued);
  ASSERT_GT(queued->rxQueueBytes, 0u);
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_EQ(kill(server.pid, SIGCONT), 0);
  const std::optional<int> status = waitForExit(server);
  ASSERT_TRUE(status);
  EXPECT_EQ(howEnded(status), "exit 2");
  // Hundreds were waiting; at most the one being received when the signal came.
  EXPECT_LE(csv("nodrain").size(), 1u);
}

TEST_F(Reliability, SigtermDuringTheExportLeavesOnlyWholeLines) {
  start("cut");
  const auto [sent, drops] = sendAndDrain({"--count", "250000", "--rate", "100000"});
  const std::string file = dir.file("servercut.csv");
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  // Stopped as soon as the export has written something, so that SIGTERM
  // lands in the middle of it however fast the machine writes.
  waitUntil([&] { return !readFile(file).empty(); }, kPatience, &server, 0ms);
  ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
  ASSERT_TRUE(waitUntilStopped(server));
  const std::size_t written = readFile(file).size();
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, (sent - drops) * 10) << "the export was over before SIGTERM";
  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  ASSERT_EQ(kill(server.pid, SIGCONT), 0);
  const std::optional<int> status = waitForExit(server);
  ASSERT_TRUE(status);
  EXPECT_EQ(howEnded(status), "signal " + std::to_string(SIGTERM));
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"servercut.csv"});
  const std::string text = readFile(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<csvFields> rows = csv("cut");
  EXPECT_LT(rows.size(), sent - drops);
  expectStreamsInOrder(rows);
}

// How an accepted command line is expected to end; those refused are in
// command_line_cases.h and the end-to-end tests of the file's place.
enum class outcome { exported, bindsOrBindFails };

struct commandLineCase {
  std::vector<std::string> args;
  outcome expected;
  std::string echo;
};

TEST(HostileCommandLines, EndClearlyOrBindAsTheRulesSay) {
  const commandLineCase cases[] = {
      {{"0x7f.1", "0", "x"}, outcome::exported, "IP 0x7f.1 port 0\n"},
      {{"127.1", "0", "x"}, outcome::exported, "IP 127.1 port 0\n"},
      {{"127.0.0.1", "+0", "x"}, outcome::exported, "IP 127.0.0.1 port 0\n"},
      {{"127.0.0.1", "-0", "x"}, outcome::exported, "IP 127.0.0.1 port 0\n"},
      {{"127.0.0.1", "0", "\xc3\xa9\xff"}, outcome::exported, "IP 127.0.0.1 port 0\n"},
      {{"127.0.0.1", "65535", "x"}, outcome::bindsOrBindFails, "IP 127.0.0.1 port 65535\n"},
      {{"127.0.0.1", " 80", "x"}, outcome::bindsOrBindFails, "IP 127.0.0.1 port 80\n"},
      {{"127.0.0.1", "80 ", "x"}, outcome::bindsOrBindFails, "IP 127.0.0.1 port 80\n"},
  };
  for (const commandLineCase& c : cases) {
    const std::string shown = shownArguments(c.args);
    tempDirectory dir;
    childProcess process = startServer(c.args, dir.path());
    const std::optional<udpSocketLine> socket = waitForBoundSocket(process);
    if (!socket) {
      // Only a port that is taken or privileged may fail to bind.
      const std::optional<int> status = waitForExit(process);
      ASSERT_EQ(c.expected, outcome::bindsOrBindFails) << shown << ": " << process.err;
      EXPECT_EQ(howEnded(status), "exit 1") << shown;
      EXPECT_EQ(process.out, c.echo);
      EXPECT_TRUE(process.err == "bind failed: Address already in use\n" ||
                  process.err == "bind failed: Permission denied\n")
          << process.err;
      continue;
    }
    kill(process.pid, SIGINT);
    const std::optional<int> status = waitForExit(process);
    EXPECT_EQ(howEnded(status), "exit 2") << shown << ": " << process.err;
    EXPECT_EQ(process.out, c.echo + kExportMessages) << shown;
    const std::string file = csvFileName(c.args[2]);
    EXPECT_TRUE(fileExists(dir.file(file))) << file;
  }
}

// Started with SIGXFSZ ignored, as the caller's shell may leave it, and with
// its default action, which would kill the receiver on the write past the limit.
class FileSizeLimit : public Reliability, public ::testing::WithParamInterface<bool> {};

TEST_P(FileSizeLimit, FailsTheExportAndKeepsWholeLines) {
  start("fsize", {.fileSize = 4096, .ignoreFileSizeSignal = GetParam()});
  datagramList datagrams;
  for (uint32_t sequence = 0; sequence < 500; ++sequence) {
    datagrams.push_back(loadgenDatagram(sequence, 1'000'000'000'000 + sequence));
  }
  udpSender sender;
  ASSERT_TRUE(deliverInBatches(sender, server, port, datagrams, 100));
  const std::optional<int> status = interrupt();
  EXPECT_EQ(howEnded(status), "exit 1");
  // A rate line appears when the datagrams arrive in a later second than the
  // start, which a test that lasts milliseconds meets now and then.
  EXPECT_EQ(withoutRateLines(server.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
  const std::string text = readFile(dir.file("serverfsize.csv"));
  EXPECT_LE(text.size(), 4096u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<csvFields> rows = csv("fsize");
  EXPECT_EQ(server.err, "server: cannot write \"serverfsize.csv\": File too large (" +
                            std::to_string(rows.size()) + " of 500 lines written)\n");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].loggedWord, i);
  }
}

INSTANTIATE_TEST_SUITE_P(SignalDisposition, FileSizeLimit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SigxfszIgnored" : "SigxfszDefault";
                         });

TEST_F(Reliability, FullFilesystemFailsTheExport) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare to mount a small filesystem of its own";
  }
  // A 64 KiB tmpfs, mounted in a mount namespace of the receiver's own; the
  // shell copies what the receiver left there out once it has ended.
  const std::string script =
      "mkdir -p small && mount -t tmpfs -o size=64k tmpfs small || exit 125; cd small; "
      "\"$0\" 127.0.0.1 0 full; status=$?; cp serverfull.csv ../copy.csv; exit $status";
  childProcess shell =
      startProgram("/usr/bin/unshare",
                   {"-m", "--propagation", "private", "sh", "-c", script, SERVER_PATH}, dir.path());
  // The receiver is the shell's child, once mkdir and mount are done.
  pid_t receiver = -1;
  const std::string children =
      "/proc/" + std::to_string(shell.pid) + "/task/" + std::to_string(shell.pid) + "/children";
  // The shell announces its child to no one; it may also end without one.
  waitUntil(
      [&] {
        const std::string text = readFile(children);
        if (text.empty() ||
            readFile("/proc/" + std::to_string(std::stoi(text)) + "/comm") != "server\n") {
          return false;
        }
        receiver = std::stoi(text);
        return true;
      },
      kPatience, &shell);
  if (receiver < 0) {
    const std::optional<int> status = waitForExit(shell);
    if (howEnded(status) == "exit 125") {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << shell.err;
    }
    FAIL() << "no receiver started: " << shell.err;
  }
  const std::optional<udpSocketLine> socket = waitForBoundSocket(receiver, shell);
  ASSERT_TRUE(socket);
  datagramList datagrams;
  for (uint32_t sequence = 0; sequence < 4000; ++sequence) {
    datagrams.push_back(loadgenDatagram(sequence, 1'000'000'000'000 + sequence));
  }
  udpSender sender;
  ASSERT_TRUE(deliverInBatches(sender, receiver, shell, static_cast<uint16_t>(socket->localPort),
                               datagrams, 200));
  kill(receiver, SIGINT);
  const std::optional<int> status = waitForExit(shell);
  EXPECT_EQ(howEnded(status), "exit 1");
  const std::string text = readFile(dir.file("copy.csv"));
  ASSERT_FALSE(text.empty());
  EXPECT_LT(text.size(), 64u * 1024);
  EXPECT_EQ(text.back(), '\n');
  std::string error;
  const std::optional<std::vector<csvFields>> rows = parseCsv(text, error);
  ASSERT_TRUE(rows) << error;
  EXPECT_EQ(shell.err, "server: cannot write \"serverfull.csv\": No space left on device (" +
                           std::to_string(rows->size()) + " of 4000 lines written)\n");
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].loggedWord, i);
  }
}

// The memory limits that the kernel enforces, faked: in a mount namespace of
// the receiver's own, small meminfo and cgroup files are bind-mounted over the
// real ones, so that the limit is reached after a known amount of capture.
struct memorySource {
  const char* name;
  const char* cgroupLine;  // the receiver's /proc/self/cgroup
  const char* directory;   // its cgroup's directory under /sys/fs/cgroup
  const char* limitFile;   // "" for MemAvailable
  const char* usageFile;
};

class MemoryLimitNear : public ::testing::TestWithParam<memorySource> {};

TEST_P(MemoryLimitNear, StopsCaptureBeforeTheOomKillerAndExportsEverything) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare to mount files of its own over /proc and /sys";
  }
  const memorySource& source = GetParam();
  const bool meminfo = std::string(source.limitFile).empty();
  tempDirectory dir;
  // Room for 2 MiB of capture beyond the reserve, once: when the receiver is
  // waiting for its first datagram, the test takes the room away again.
  const uint64_t budget = kMemoryReserveBytes + (2 << 20);
  writeFile(dir.file("meminfo"), "MemTotal: 1073741824 kB\nMemAvailable: " +
                                     std::to_string(meminfo ? budget / 1024 : 1073741824) +
                                     " kB\n");
  writeFile(dir.file("cgroup"), source.cgroupLine);
  writeFile(dir.file("limit"), std::to_string(budget) + "\n");
  writeFile(dir.file("usage"), "0\n");
  std::string script =
      "mount --bind meminfo /proc/meminfo && mount --bind cgroup /proc/$$/cgroup && "
      "mount -t tmpfs tmpfs /sys/fs/cgroup || exit 125; ";
  if (!meminfo) {
    const std::string at = std::string("/sys/fs/cgroup/") + source.directory + "/";
    script += "mkdir -p " + at + " && touch " + at + source.limitFile + " " + at +
              source.usageFile + " && mount --bind limit " + at + source.limitFile +
              " && mount --bind usage " + at + source.usageFile + " || exit 125; ";
  }
  script += "exec \"$0\" 127.0.0.1 0 limit";
  childProcess receiver =
      startProgram("/usr/bin/unshare",
                   {"-m", "--propagation", "private", "sh", "-c", script, SERVER_PATH}, dir.path());
  const std::optional<udpSocketLine> socket = waitForBoundSocket(receiver);
  if (!socket) {
    const std::optional<int> status = waitForExit(receiver);
    if (howEnded(status) == "exit 125") {
      GTEST_SKIP() << "cannot mount over /proc and /sys here: " << receiver.err;
    }
    FAIL() << "no receiver started: " << receiver.err;
  }
  ASSERT_TRUE(waitUntilWaitingForADatagram(receiver));  // its first 2 MiB are granted
  if (meminfo) {
    writeFile(dir.file("meminfo"), "MemTotal: 1073741824 kB\nMemAvailable: 0 kB\n");
  } else {
    writeFile(dir.file("usage"), std::to_string(budget) + "\n");
  }
  udpSender sender;
  const auto port = static_cast<uint16_t>(socket->localPort);
  uint32_t sent = 0;
  while (!hasEnded(receiver) && sent < 100000) {
    datagramList batch;
    for (int i = 0; i < 200; ++i) {
      batch.push_back(loadgenDatagram(sent++, 0));
    }
    if (!deliverAndWait(sender, receiver, port, batch)) {
      break;  // the receiver has stopped in the meantime
    }
  }
  const std::optional<int> status = waitForExit(receiver);
  EXPECT_EQ(howEnded(status), "exit 1") << receiver.err;
  const std::size_t held = (2 << 20) / kRecordSize;
  EXPECT_EQ(receiver.err, std::string("server: capture stopped: memory limit near (") +
                              (meminfo ? "MemAvailable" : source.limitFile) +
                              " leaves less than 64 MiB) after " + std::to_string(held) +
                              " datagrams; exporting them\n");
  EXPECT_EQ(withoutRateLines(receiver.out), "IP 127.0.0.1 port 0\n" + kExportMessages);
  const std::vector<csvFields> rows = readCsvRows(dir.file("serverlimit.csv"));
  ASSERT_EQ(rows.size(), held);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].loggedWord, i);  // every datagram sent before the stop
  }
}

void PrintTo(const memorySource& source, std::ostream* out) {
  *out << source.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MemoryLimitNear,
    ::testing::Values(memorySource{"MemAvailable", "0::/\n", "", "", ""},
                      memorySource{"CgroupV2", "0::/test\n", "test", "memory.max",
                                   "memory.current"},
                      memorySource{"CgroupV1", "4:memory:/jobs/test\n0::/\n", "memory/jobs/test",
                                   "memory.limit_in_bytes", "memory.usage_in_bytes"}),
    [](const ::testing::TestParamInfo<memorySource>& info) { return info.param.name; });

TEST(Valgrind, CaptureAndExportHaveNoErrorsAndNoLeaks) {
#ifdef SERVER_SANITIZED
  GTEST_SKIP() << "valgrind does not run sanitizer builds";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  tempDirectory dir;
  childProcess process = startProgram(
      "/usr/bin/valgrind",
      {"--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite,indirect",
       "--errors-for-leak-kinds=definite,indirect", SERVER_PATH, "127.0.0.1", "0", "vg"},
      dir.path());
  const std::optional<udpSocketLine> socket = waitForBoundSocket(process);
  ASSERT_TRUE(socket) << process.err;
  datagramList datagrams;
  for (uint32_t sequence = 0; sequence < 300; ++sequence) {
    std::vector<uint8_t> datagram = loadgenDatagram(sequence, sequence);
    datagram.resize(sequence % 50);  // short and long ones too
    datagrams.push_back(datagram);
  }
  udpSender sender;
  ASSERT_TRUE(
      deliverInBatches(sender, process, static_cast<uint16_t>(socket->localPort), datagrams, 50));
  kill(process.pid, SIGINT);
  const std::optional<int> status = waitForExit(process);
  EXPECT_EQ(howEnded(status), "exit 2") << process.err;
  EXPECT_NE(process.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << process.err;
  EXPECT_EQ(readCsvRows(dir.file("servervg.csv")).size(), 300u);
}

}  // namespace
