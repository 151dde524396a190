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

#include "server_process.h"

namespace {

using clock = std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr int kRepeats = 5;

// loadgen processes sending to port, stream k from the k-th.
std::vector<serverProcess> startSenders(uint16_t port, const std::vector<std::string>& options) {
  std::vector<serverProcess> senders;
  for (int k = 0; k < kSenders; ++k) {
    std::vector<std::string> args = {"127.0.0.1", std::to_string(port), "--stream",
                                     std::to_string(k)};
    args.insert(args.end(), options.begin(), options.end());
    senders.push_back(startProgram(LOADGEN_PATH, args, "/tmp"));
  }
  return senders;
}

// Waits for the senders to finish; returns how many datagrams they sent.
uint64_t finishSenders(std::vector<serverProcess>& senders) {
  uint64_t sent = 0;
  for (serverProcess& sender : senders) {
    const std::optional<int> status = waitForExit(sender, 60s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sender.err;
    uint64_t count = 0;
    EXPECT_EQ(std::sscanf(sender.out.c_str(), "sent %" SCNu64, &count), 1) << sender.out;
    sent += count;
  }
  return sent;
}

void stopSenders(std::vector<serverProcess>& senders) {
  for (serverProcess& sender : senders) {
    stopServer(sender);
  }
}

// Every stream's sequence numbers strictly increase down the file.
void expectStreamsInOrder(const std::vector<csvRow>& rows) {
  std::map<uint64_t, uint64_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint64_t stream = rows[i].word >> 28;
    const auto previous = last.find(stream);
    if (previous != last.end()) {
      ASSERT_LT(previous->second, rows[i].word) << "line " << i + 1;
    }
    last[stream] = rows[i].word;
  }
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* const dir = opendir(directory.c_str());
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

class Reliability : public ::testing::Test {
 protected:
  void TearDown() override {
    stopServer(server);
    stopSenders(senders);
  }

  void start(const std::string& runId, const launchLimits& limits = {}) {
    server = startServer({"127.0.0.1", "0", runId}, dir.path(), limits);
    const std::optional<udpSocketLine> socket = serverSocket(server.pid);
    ASSERT_TRUE(socket) << server.err;
    port = static_cast<uint16_t>(socket->localPort);
  }

  // The export's wait status after SIGINT.
  int interrupt(std::chrono::milliseconds timeout = 60s) {
    EXPECT_EQ(kill(server.pid, SIGINT), 0);
    const std::optional<int> status = waitForExit(server, timeout);
    EXPECT_TRUE(status) << "no exit after SIGINT";
    return status.value_or(-1);
  }

  std::vector<csvRow> csv(const std::string& runId) {
    return readCsvRows(dir.file("server" + runId + ".csv"));
  }

  // Sends datagrams from all senders until they are done and the queue is
  // drained; returns sent and the kernel's drops.
  std::pair<uint64_t, uint64_t> sendAndDrain(const std::vector<std::string>& options) {
    senders = startSenders(port, options);
    const uint64_t sent = finishSenders(senders);
    EXPECT_TRUE(waitForEmptyQueue(server.pid, 30s));
    const std::optional<udpSocketLine> socket = serverSocket(server.pid);
    EXPECT_TRUE(socket);
    return {sent, socket ? socket->drops : 0};
  }

  tempDirectory dir;
  serverProcess server;
  std::vector<serverProcess> senders;
  uint16_t port = 0;
};

TEST_F(Reliability, FloodThenSigintAccountsForEveryDatagram) {
  for (int run = 0; run < kRepeats; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start("flood");
    const auto [sent, drops] = sendAndDrain({"--duration", "1.5"});
    const int status = interrupt();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::vector<csvRow> rows = csv("flood");
    EXPECT_EQ(rows.size(), sent - drops) << "sent " << sent << ", kernel drops " << drops;
    expectStreamsInOrder(rows);
    EXPECT_EQ(server.err, drops == 0 ? "" : dropWarning(drops) + "\n");
    stopServer(server);
    server = {};
  }
}

TEST_F(Reliability, SigintDuringAFloodEndsWithinASecond) {
  for (int run = 0; run < kRepeats; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start("during");
    senders = startSenders(port, {"--duration", "10"});
    std::this_thread::sleep_for(300ms);
    const auto interrupted = clock::now();
    const int status = interrupt(10s);
    const auto took = clock::now() - interrupted;
    stopSenders(senders);
    senders.clear();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_LT(took, 1s);
    const std::vector<csvRow> rows = csv("during");
    EXPECT_GT(rows.size(), 0u);
    expectStreamsInOrder(rows);
    stopServer(server);
    server = {};
  }
}

TEST_F(Reliability, AThousandSigintsDuringTheExportGiveOneCompleteFile) {
  start("storm");
  const auto [sent, drops] = sendAndDrain({"--count", "500000", "--rate", "100000"});
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_TRUE(readOutputUntil(
      server,
      [](const serverProcess& p) { return p.out.find("starting csv write") != std::string::npos; },
      10s));
  int delivered = 0;
  for (int i = 0; i < 999 && kill(server.pid, SIGINT) == 0; ++i) {
    ++delivered;
  }
  const std::optional<int> status = waitForExit(server, 60s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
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
    burst.push_back(sequencedDatagram(sequence, 0));
  }
  udpSender sender;
  ASSERT_TRUE(sender.deliver(port, burst));
  const std::optional<udpSocketLine> queued = serverSocket(server.pid);
  ASSERT_TRUE(queued);
  ASSERT_GT(queued->rxQueueBytes, 0u);
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_EQ(kill(server.pid, SIGCONT), 0);
  const std::optional<int> status = waitForExit(server, 10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  // Hundreds were waiting; at most the one being received when the signal came.
  EXPECT_LE(csv("nodrain").size(), 1u);
}

TEST_F(Reliability, SigtermDuringTheExportLeavesOnlyWholeLines) {
  start("cut");
  sendAndDrain({"--count", "250000", "--rate", "100000"});
  ASSERT_EQ(kill(server.pid, SIGINT), 0);
  ASSERT_TRUE(readOutputUntil(
      server,
      [](const serverProcess& p) { return p.out.find("starting csv write") != std::string::npos; },
      10s));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  const std::optional<int> status = waitForExit(server, 10s);
  ASSERT_TRUE(status);
  if (WIFEXITED(*status)) {
    GTEST_SKIP() << "the export finished before SIGTERM came";
  }
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"servercut.csv"});
  const std::string text = readFile(dir.file("servercut.csv"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  expectStreamsInOrder(csv("cut"));
}

// How a command line is expected to end.
enum class outcome { rejected, exported, exportFailed, bindsOrBindFails };

struct commandLineCase {
  std::vector<std::string> args;
  outcome expected;
  std::string text;  // rejected: stderr start; otherwise the echo line
};

TEST(HostileCommandLines, EndClearlyOrBindAsTheRulesSay) {
  const std::string longText(100000, '1');
  const std::string longId(300, 'i');
  const commandLineCase cases[] = {
      {{"", "0", "x"}, outcome::rejected, "server: invalid IPv4 address \"\"; usage"},
      {{longText, "0", "x"}, outcome::rejected, "server: invalid IPv4 address \"111"},
      {{"127.0.0.1", longText, "x"}, outcome::rejected, "server: invalid port \"111"},
      {{"\xc3\xa9\xff", "0", "x"},
       outcome::rejected,
       "server: invalid IPv4 address \"\\xc3\\xa9\\xff\"; usage"},
      {{"1.2.3.4.5", "0", "x"}, outcome::rejected, "server: invalid IPv4 address \"1.2.3.4.5\""},
      {{"127.0.0.1", "", "x"}, outcome::rejected, "server: invalid port \"\": expected"},
      {{"127.0.0.1", "65536", "x"}, outcome::rejected, "server: invalid port \"65536\""},
      {{"127.0.0.1", "2147483648", "x"}, outcome::rejected, "server: invalid port \"2147483648\""},
      {{"", "", ""}, outcome::rejected, "server: invalid IPv4 address \"\""},
      {{"0x7f.1", "0", "x"}, outcome::exported, "IP 0x7f.1 port 0\n"},
      {{"127.1", "0", "x"}, outcome::exported, "IP 127.1 port 0\n"},
      {{"127.0.0.1", "+0", "x"}, outcome::exported, "IP 127.0.0.1 port 0\n"},
      {{"127.0.0.1", "-0", "x"}, outcome::exported, "IP 127.0.0.1 port 0\n"},
      {{"127.0.0.1", "0", "\xc3\xa9\xff"}, outcome::exported, "IP 127.0.0.1 port 0\n"},
      {{"127.0.0.1", "0", longId}, outcome::exportFailed, "IP 127.0.0.1 port 0\n"},
      {{"127.0.0.1", "65535", "x"}, outcome::bindsOrBindFails, "IP 127.0.0.1 port 65535\n"},
      {{"127.0.0.1", " 80", "x"}, outcome::bindsOrBindFails, "IP 127.0.0.1 port 80\n"},
      {{"127.0.0.1", "80 ", "x"}, outcome::bindsOrBindFails, "IP 127.0.0.1 port 80\n"},
  };
  for (const commandLineCase& c : cases) {
    const std::string shown = c.args[0].substr(0, 20) + " " + c.args[1].substr(0, 20);
    tempDirectory dir;
    serverProcess process = startServer(c.args, dir.path());
    if (c.expected == outcome::rejected) {
      const std::optional<int> status = waitForExit(process, 5s);
      ASSERT_TRUE(status && WIFEXITED(*status)) << shown;
      EXPECT_EQ(WEXITSTATUS(*status), 1) << shown;
      EXPECT_EQ(process.out, "") << shown;
      EXPECT_EQ(process.err.rfind(c.text, 0), 0u) << shown << ": " << process.err.substr(0, 200);
      EXPECT_EQ(process.err.find('\n'), process.err.size() - 1) << shown;
      continue;
    }
    const std::optional<udpSocketLine> socket = serverSocket(process.pid, 2s);
    if (!socket) {
      // Only a port that is taken or privileged may fail to bind.
      const std::optional<int> status = waitForExit(process, 5s);
      ASSERT_EQ(c.expected, outcome::bindsOrBindFails) << shown << ": " << process.err;
      ASSERT_TRUE(status && WIFEXITED(*status)) << shown;
      EXPECT_EQ(WEXITSTATUS(*status), 1);
      EXPECT_EQ(process.out, c.text);
      EXPECT_TRUE(process.err == "bind failed: Address already in use\n" ||
                  process.err == "bind failed: Permission denied\n")
          << process.err;
      continue;
    }
    kill(process.pid, SIGINT);
    const std::optional<int> status = waitForExit(process, 5s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << shown;
    EXPECT_EQ(process.out, c.text + "starting csv writeend csv write") << shown;
    const std::string file = "server" + c.args[2] + ".csv";
    if (c.expected == outcome::exportFailed) {
      EXPECT_EQ(WEXITSTATUS(*status), 1) << shown;
      EXPECT_EQ(process.err, file + ": File name too long\n");
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 2) << shown << ": " << process.err;
      EXPECT_TRUE(fileExists(dir.file(file))) << file;
    }
  }
}

// Started with SIGXFSZ ignored, as the caller's shell may leave it, and with
// its default action, which would kill the receiver on the write past the limit.
class FileSizeLimit : public Reliability, public ::testing::WithParamInterface<bool> {};

TEST_P(FileSizeLimit, FailsTheExportAndKeepsWholeLines) {
  start("fsize", {.fileSize = 4096, .ignoreFileSizeSignal = GetParam()});
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 500; ++sequence) {
    datagrams.push_back(sequencedDatagram(sequence, 1'000'000'000'000 + sequence));
  }
  udpSender sender;
  ASSERT_TRUE(sender.deliver(port, datagrams));
  ASSERT_TRUE(waitForEmptyQueue(server.pid));
  const int status = interrupt();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(server.out, "IP 127.0.0.1 port 0\nstarting csv writeend csv write");
  EXPECT_EQ(server.err, "serverfsize.csv: File too large\n");
  const std::string text = readFile(dir.file("serverfsize.csv"));
  EXPECT_LE(text.size(), 4096u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<csvRow> rows = csv("fsize");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].word, i);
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
  serverProcess shell =
      startProgram("/usr/bin/unshare",
                   {"-m", "--propagation", "private", "sh", "-c", script, SERVER_PATH}, dir.path());
  // The receiver is the shell's child, once mkdir and mount are done.
  pid_t receiver = -1;
  const std::string children =
      "/proc/" + std::to_string(shell.pid) + "/task/" + std::to_string(shell.pid) + "/children";
  for (int i = 0; i < 500 && receiver < 0; ++i) {
    const std::string text = readFile(children);
    if (!text.empty() &&
        readFile("/proc/" + std::to_string(std::stoi(text)) + "/comm") == "server\n") {
      receiver = std::stoi(text);
    } else if (siginfo_t ended{}; waitid(P_PID, static_cast<id_t>(shell.pid), &ended,
                                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                  ended.si_pid != 0) {
      break;  // the shell ended without starting the receiver
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (receiver < 0) {
    const std::optional<int> status = waitForExit(shell, 5s);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 125) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << shell.err;
    }
    FAIL() << "no receiver started: " << shell.err;
  }
  const std::optional<udpSocketLine> socket = serverSocket(receiver);
  ASSERT_TRUE(socket);
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 4000; ++sequence) {
    datagrams.push_back(sequencedDatagram(sequence, 1'000'000'000'000 + sequence));
  }
  udpSender sender;
  ASSERT_TRUE(
      deliverInBatches(sender, receiver, static_cast<uint16_t>(socket->localPort), datagrams, 200));
  kill(receiver, SIGINT);
  const std::optional<int> status = waitForExit(shell, 30s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(shell.err, "serverfull.csv: No space left on device\n");
  const std::string text = readFile(dir.file("copy.csv"));
  ASSERT_FALSE(text.empty());
  EXPECT_LT(text.size(), 64u * 1024);
  EXPECT_EQ(text.back(), '\n');
  std::string error;
  const std::optional<std::vector<csvRow>> rows = parseCsv(text, error);
  ASSERT_TRUE(rows) << error;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].word, i);
  }
}

TEST(Valgrind, CaptureAndExportHaveNoErrorsAndNoLeaks) {
#ifdef SERVER_SANITIZED
  GTEST_SKIP() << "valgrind does not run sanitizer builds";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  tempDirectory dir;
  serverProcess process = startProgram(
      "/usr/bin/valgrind",
      {"--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite,indirect",
       "--errors-for-leak-kinds=definite,indirect", SERVER_PATH, "127.0.0.1", "0", "vg"},
      dir.path());
  const std::optional<udpSocketLine> socket = serverSocket(process.pid, 30s);
  ASSERT_TRUE(socket) << process.err;
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t sequence = 0; sequence < 300; ++sequence) {
    std::vector<uint8_t> datagram = sequencedDatagram(sequence, sequence);
    datagram.resize(sequence % 50);  // short and long ones too
    datagrams.push_back(datagram);
  }
  udpSender sender;
  ASSERT_TRUE(deliverInBatches(sender, process.pid, static_cast<uint16_t>(socket->localPort),
                               datagrams, 50));
  kill(process.pid, SIGINT);
  const std::optional<int> status = waitForExit(process, 60s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2) << process.err;
  EXPECT_NE(process.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << process.err;
  EXPECT_EQ(readCsvRows(dir.file("servervg.csv")).size(), 300u);
}

}  // namespace
