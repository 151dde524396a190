// The kit across an emulated network path (tests/netpath/emulated-path):
// loadgen on sender hosts, the receiver on its own host, each a network
// namespace, and between them a wire that delays, jitters, drops and
// duplicates. capture-report's figures are held against the wire's settings,
// within tolerances each case states, and exactly against the counters
// where two sides count the same datagrams:
//
//   what loadgen sent = what left the sender's interface
//   records + the receiver's kernel drops = what reached the receiver's interface
//   capture-report's lost (given the sender's count) = kernel drops + wire drops
//
// Skipped, with the reason, where the machine cannot make namespaces or lacks
// vde_switch and wirefilter (tools/install-deps netpath installs them).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver.h"
#include "test_files.h"

namespace {

constexpr const char* kPort = "9000";

std::string ipCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "ip";
}

// The number a text starts with; a text that starts with none (a figure
// missing from a report) fails the test instead of throwing.
uint64_t leadingNumber(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    ADD_FAILURE() << "no number at the start of \"" << text << "\"";
    return 0;
  }
  return std::stoull(text);
}

// "min 10 p50 30 ..." -> {"min": 10, "p50": 30, ...}
std::map<std::string, int64_t> namedNumbers(const std::string& text) {
  std::map<std::string, int64_t> numbers;
  std::istringstream in(text);
  std::string name;
  int64_t value;
  while (in >> name >> value) {
    numbers[name] = value;
  }
  return numbers;
}

// One wire command through wirefilter's management socket; its answer.
std::string wireCommand(const std::string& socketPath, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return "cannot connect";
  }
  // Each answer, the greeting too, ends with the prompt.
  const auto readToPrompt = [&] {
    std::string text;
    char buffer[4096];
    while (text.size() < 2 || text.compare(text.size() - 2, 2, "$ ") != 0) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  };
  readToPrompt();
  const std::string line = command + "\n";
  std::string answer;
  if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    answer = readToPrompt();
  }
  close(fd);
  return answer;
}

struct pathSettings {
  std::map<std::string, std::string> values;
  const std::string& operator[](const std::string& name) const { return values.at(name); }
};

// What one case measured.
struct caseResult {
  std::vector<uint64_t> sent;         // by each loadgen, as its summary says
  std::vector<uint64_t> leftSenders;  // frames that left each sender's interface
  uint64_t reachedReceiver = 0;       // frames that reached the receiver's interface
  uint64_t records = 0;
  uint64_t kernelDrops = 0;               // as the receiver reports them
  uint64_t udpBufferErrors = 0;           // the receiver host's own count of the same
  std::string report;                     // capture-report's, given the senders' counts
  std::vector<std::string> reportArgs;    // what capture-report was given
  std::vector<nlohmann::json> summaries;  // each sweep's loadgen summary
  std::vector<std::string> loadgenErr;    // each loadgen's standard error
};

struct sender {
  int host;  // 1 to 3
  uint64_t count;
  std::string rate;
  uint32_t stream = 0;
  // A sweep in place of --count and --rate: these options and --format json;
  // its summary goes to a file, which capture-report reads with --steps.
  std::vector<std::string> sweep = {};
  // What loadgen runs under (chrt, for a sender that must keep its pace).
  std::vector<std::string> prefix = {};
};

class EmulatedPath : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const programRun check = runProgram(script(), {"check"});
    if (check.status != 0) {
      skipReason() = check.err;
      return;
    }
    directory() = std::make_unique<tempDirectory>();
    const programRun up = runProgram(script(), {"up", directory()->path(), "3"});
    if (up.status != 0) {
      setupError() = "emulated-path up failed: " + up.err;
      return;
    }
    std::ifstream env(directory()->file("path.env"));
    for (std::string line; std::getline(env, line);) {
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) {
        settings().values[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
  }

  static void TearDownTestSuite() {
    if (directory()) {
      runProgram(script(), {"down", directory()->path()});
      directory().reset();
    }
  }

  void SetUp() override {
    if (!skipReason().empty()) {
      GTEST_SKIP() << "no emulated path on this machine: " << skipReason();
    }
    ASSERT_EQ(setupError(), "");
    // Every case starts from a clean wire that keeps packets in order.
    for (const char* command :
         {"delay 0", "loss 0", "lostburst 0", "dup 0", "fifo 1", "bandwidth 0", "chanbufsize 0"}) {
      ASSERT_NE(wire(command).find("1000 Success"), std::string::npos) << command;
    }
  }

  static std::string script() { return std::string(SOURCE_DIR) + "/tests/netpath/emulated-path"; }
  static std::string& skipReason() {
    static std::string reason;
    return reason;
  }
  static std::string& setupError() {
    static std::string error;
    return error;
  }
  static std::unique_ptr<tempDirectory>& directory() {
    static std::unique_ptr<tempDirectory> dir;
    return dir;
  }
  static pathSettings& settings() {
    static pathSettings values;
    return values;
  }

  std::string wire(const std::string& command) {
    return wireCommand(settings()["NETPATH_MGMT"], command);
  }

  // The wire's capacity as perSecond datagrams of `size` bytes of payload a
  // second, with a queue that holds bufferMs of them; what arrives with the
  // queue full is dropped. wirefilter counts a datagram's bytes, each as its
  // Ethernet frame (14 + 20 + 8 + size) and 2 more (tests/netpath/RESULTS.md
  // has the measurement).
  static constexpr uint64_t kWireBytesBeyondPayload = 44;
  void setCapacity(uint64_t perSecond, uint64_t size, uint64_t bufferMs) {
    const uint64_t bytes = size + kWireBytesBeyondPayload;
    for (const std::string& command :
         {"bandwidth " + std::to_string(perSecond * bytes),
          "chanbufsize " + std::to_string(perSecond * bufferMs / 1000 * bytes)}) {
      ASSERT_NE(wire(command).find("1000 Success"), std::string::npos) << command;
    }
  }

  std::string inHost(const std::string& ns, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"netns", "exec", ns};
    args.insert(args.end(), command.begin(), command.end());
    const programRun run = runProgram(ipCommand(), args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  uint64_t counter(const std::string& ns, const std::string& name) {
    return leadingNumber(inHost(ns, {"cat", "/sys/class/net/eth0/statistics/" + name}));
  }

  // Udp RcvbufErrors of the receiver's host: datagrams its sockets had no room for.
  uint64_t udpBufferErrors() {
    const std::vector<std::string> lines =
        splitLines(inHost(settings()["NETPATH_RX"], {"cat", "/proc/net/snmp"}));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("Udp: ", 0) == 0 && lines[i + 1].rfind("Udp: ", 0) == 0) {
        std::istringstream names(lines[i]), values(lines[i + 1]);
        std::string name, value;
        while (names >> name && values >> value) {
          if (name == "RcvbufErrors") {
            return std::stoull(value);
          }
        }
      }
    }
    ADD_FAILURE() << "no Udp RcvbufErrors in /proc/net/snmp";
    return 0;
  }

  // Waits until the wire holds nothing and the receiver has taken all that
  // reached it: the wire's delay queue empty, the receiver's socket queue
  // empty, and its interface's count unchanged over five looks 50 ms apart.
  void waitForTheWireToEmpty(const childProcess& server) {
    uint64_t last = UINT64_MAX;
    int steady = 0;
    waitUntil(
        [&] {
          const bool wireEmpty =
              wire("showinfo").find("Waiting packets in delay queues 0\n") != std::string::npos;
          const uint64_t reached = counter(settings()["NETPATH_RX"], "rx_packets");
          const bool taken = waitForEmptyQueue(server, 5s);
          steady = wireEmpty && taken && reached == last ? steady + 1 : 0;
          last = reached;
          return steady == 5;
        },
        kPatience, &server, 50ms);
    EXPECT_EQ(steady, 5) << "the wire did not empty within " << kPatience.count() << " ms";
  }

  // Starts the receiver, runs the senders at once, waits for the wire to
  // empty, ends the capture with Ctrl-C and reads it with capture-report.
  caseResult runCase(const std::vector<sender>& senders,
                     const std::vector<std::string>& receiverPrefix = {},
                     const std::vector<std::string>& reportOptions = {}) {
    caseResult result;
    const std::string& rx = settings()["NETPATH_RX"];
    const std::string& address = settings()["NETPATH_RX_ADDRESS"];
    const std::string runId = "case" + std::to_string(++caseNumber_);
    const std::string csv = directory()->file("server" + runId + ".csv");
    std::vector<uint64_t> txBefore;
    for (const sender& s : senders) {
      txBefore.push_back(counter(settings()["NETPATH_TX" + std::to_string(s.host)], "tx_packets"));
    }
    const uint64_t rxBefore = counter(rx, "rx_packets");
    const uint64_t bufferErrorsBefore = udpBufferErrors();

    std::vector<std::string> serverArgs = {"netns", "exec", rx};
    serverArgs.insert(serverArgs.end(), receiverPrefix.begin(), receiverPrefix.end());
    serverArgs.insert(serverArgs.end(), {SERVER_PATH, address, kPort, runId});
    childProcess server = startProgram(ipCommand(), serverArgs, directory()->path());
    if (!waitForBoundSocket(server)) {
      ADD_FAILURE() << "the receiver did not bind: " << server.err;
      stopProcess(server);
      return result;
    }
    std::vector<childProcess> loadgens;
    for (const sender& s : senders) {
      std::vector<std::string> args = {"netns", "exec",
                                       settings()["NETPATH_TX" + std::to_string(s.host)]};
      args.insert(args.end(), s.prefix.begin(), s.prefix.end());
      args.insert(args.end(), {LOADGEN_PATH, address, kPort, "--stream", std::to_string(s.stream)});
      if (s.sweep.empty()) {
        args.insert(args.end(), {"--count", std::to_string(s.count), "--rate", s.rate});
      } else {
        args.insert(args.end(), s.sweep.begin(), s.sweep.end());
        args.insert(args.end(), {"--format", "json"});
      }
      loadgens.push_back(startProgram(ipCommand(), args, "/tmp"));
    }
    std::vector<std::string> stepsOptions;
    for (std::size_t i = 0; i < loadgens.size(); ++i) {
      childProcess& loadgen = loadgens[i];
      const std::optional<int> status = waitForExit(loadgen);
      EXPECT_EQ(howEnded(status), "exit 0") << loadgen.err;
      result.loadgenErr.push_back(loadgen.err);
      unsigned long long sent = 0;
      if (senders[i].sweep.empty()) {
        EXPECT_EQ(std::sscanf(loadgen.out.c_str(), "sent %llu datagrams", &sent), 1) << loadgen.out;
      } else {
        const nlohmann::json summary = nlohmann::json::parse(loadgen.out, nullptr, false);
        EXPECT_TRUE(summary.is_object() && summary.contains("steps")) << loadgen.out;
        if (summary.is_object()) {
          sent = summary.value("sent", 0ull);
        }
        const std::string file =
            directory()->file("sweep" + runId + "-" + std::to_string(i) + ".json");
        writeFile(file, loadgen.out);
        stepsOptions.insert(stepsOptions.end(), {"--steps", file});
        result.summaries.push_back(summary);
      }
      result.sent.push_back(sent);
    }
    waitForTheWireToEmpty(server);
    EXPECT_EQ(kill(server.pid, SIGINT), 0);
    const std::optional<int> status = waitForExit(server);
    EXPECT_EQ(howEnded(status), "exit 2") << server.err;
    // "server: warning: N datagrams were dropped by the kernel ..."
    const std::size_t warning = server.err.find("server: warning: ");
    if (warning != std::string::npos &&
        server.err.find("dropped by the kernel", warning) != std::string::npos) {
      result.kernelDrops = std::stoull(server.err.substr(warning + 17));
    }

    for (std::size_t i = 0; i < senders.size(); ++i) {
      result.leftSenders.push_back(
          counter(settings()["NETPATH_TX" + std::to_string(senders[i].host)], "tx_packets") -
          txBefore[i]);
    }
    result.reachedReceiver = counter(rx, "rx_packets") - rxBefore;
    result.udpBufferErrors = udpBufferErrors() - bufferErrorsBefore;
    result.records = readCsvRows(csv).size();
    std::vector<std::string> reportArgs = reportOptions;
    reportArgs.insert(reportArgs.end(), stepsOptions.begin(), stepsOptions.end());
    for (std::size_t i = 0; i < senders.size(); ++i) {
      reportArgs.push_back("--sent=" + std::to_string(senders[i].stream) + "=" +
                           std::to_string(result.sent[i]));
    }
    reportArgs.push_back(csv);
    result.reportArgs = reportArgs;
    const programRun report = runProgram(CAPTURE_REPORT_PATH, reportArgs);
    EXPECT_EQ(report.status, 0) << report.err;
    result.report = report.out;
    return result;
  }

  // The three equalities that hold whatever the wire does, for a case
  // without duplicates (a duplicate reaches the receiver but left no sender).
  void expectExactAccounting(const caseResult& r, bool duplicates = false) {
    uint64_t sent = 0, left = 0;
    for (std::size_t i = 0; i < r.sent.size(); ++i) {
      EXPECT_EQ(r.leftSenders[i], r.sent[i]) << "sender " << i;
      sent += r.sent[i];
      left += r.leftSenders[i];
    }
    EXPECT_EQ(r.records + r.kernelDrops, r.reachedReceiver);
    EXPECT_EQ(r.kernelDrops, r.udpBufferErrors);  // the receiver's count is its host's
    if (!duplicates) {
      const uint64_t wireDrops = left - r.reachedReceiver;
      EXPECT_EQ(leadingNumber(field(r.report, "lost")), r.kernelDrops + wireDrops) << r.report;
    }
    EXPECT_EQ(field(r.report, "sent").rfind(std::to_string(sent) + " (the sender's count)", 0), 0u)
        << r.report;
  }

  std::map<std::string, int64_t> delays(const caseResult& r) {
    return namedNumbers(field(r.report, "one-way delay us"));
  }

  // The path's own one-way delay (min, p50, p99, ..., µs) with the wire clear,
  // measured once in this process, under whatever load the machine has now:
  // the bridges, the receiver's wake-up and its scheduling. The delay cases
  // hold their figures against the wire's setting plus this.
  std::map<std::string, int64_t> ownDelays() {
    static std::map<std::string, int64_t> measured;
    if (measured.empty()) {
      const caseResult r = runCase({{1, 5000, "10000"}});
      measured = delays(r);
      std::printf("path's own delay: %s\n", field(r.report, "one-way delay us").c_str());
    }
    return measured;
  }

  // What the wire itself dropped: frames that left the senders and never
  // reached the receiver's interface. Unlike capture-report's lost, it does
  // not hold the receiver's kernel drops, which grow when the machine is busy.
  static uint64_t wireDrops(const caseResult& r) {
    uint64_t left = 0;
    for (const uint64_t n : r.leftSenders) {
      left += n;
    }
    return left - r.reachedReceiver;
  }

 private:
  int caseNumber_ = 0;
};

TEST_F(EmulatedPath, NoImpairment) {
  const caseResult r = runCase({{1, 20000, "10000"}});
  expectExactAccounting(r);
  // A clear path at 10,000 a second: the wire loses and reorders nothing, so
  // all that is lost is what the receiver's kernel dropped (none on an idle
  // machine; a receiver that shares a busy core may fall behind).
  EXPECT_EQ(wireDrops(r), 0u);
  EXPECT_EQ(leadingNumber(field(r.report, "lost")), r.kernelDrops) << r.report;
  EXPECT_EQ(field(r.report, "reordered"), "0 (0.000%), largest extent 0");
  EXPECT_EQ(field(r.report, "duplicates"), "0 (0.000%)");
  // The path's own delay is that of two bridges and a userspace wire: under
  // 5 ms at the median even on a loaded machine.
  EXPECT_LT(delays(r)["p50"], 5000) << r.report;
  std::printf("clear path: %s; kernel drops %llu\n", field(r.report, "one-way delay us").c_str(),
              static_cast<unsigned long long>(r.kernelDrops));
}

// wirefilter delays in whole milliseconds and its timer fires up to about a
// millisecond early or late (kTimer). Load on the machine only ever adds to a
// delay, never takes from it, so a low figure is held against the setting
// alone; a high one against the setting plus the path's own delay at the same
// quantile, measured in this run: the wire's part is bounded, so the sum's
// quantile is at most the bound plus the path's own quantile. That quantile
// is the p90, not the p99: a receiver that shares a busy core stalls for
// milliseconds at a time, and a few stalls more in the case's second than in
// the half second that measured the path's own delay move the p99 by
// milliseconds (seen: 27,743 µs against 27,170), where they would have to
// hold a tenth of the datagrams to move the p90. The median is held both
// ways, as the path's own median is small next to a millisecond.
constexpr int64_t kTimer = 1500;

TEST_F(EmulatedPath, FixedDelay) {
  auto own = ownDelays();
  ASSERT_NE(wire("delay 20").find("1000 Success"), std::string::npos);
  const caseResult r = runCase({{1, 10000, "10000"}});
  expectExactAccounting(r);
  auto d = delays(r);
  EXPECT_NEAR(static_cast<double>(d["p50"] - own["p50"]), 20000, kTimer) << r.report;
  EXPECT_GE(d["min"], 20000 - kTimer) << r.report;
  EXPECT_LE(d["p90"], 20000 + kTimer + own["p90"]) << r.report;
  EXPECT_EQ(field(r.report, "reordered"), "0 (0.000%), largest extent 0");
  std::printf("delay 20 ms: %s\n", field(r.report, "one-way delay us").c_str());
}

// Delay 20 ms with 5 ms of jitter either way: the wire holds every datagram
// between 15 and 25 ms (with the timer's slack), and, as wirefilter keeps
// packets in order unless told otherwise, none reordered; the delay variation
// shows the jitter. The top is held at the p90, not the maximum: datagrams
// that waited for a busy core say nothing about the wire.
TEST_F(EmulatedPath, DelayWithJitterInOrder) {
  auto own = ownDelays();
  ASSERT_NE(wire("delay 20+5").find("1000 Success"), std::string::npos);
  const caseResult r = runCase({{1, 10000, "10000"}});
  expectExactAccounting(r);
  auto d = delays(r);
  EXPECT_GE(d["min"], 15000 - kTimer) << r.report;
  EXPECT_LE(d["p90"], 25000 + kTimer + own["p90"]) << r.report;
  EXPECT_EQ(field(r.report, "reordered"), "0 (0.000%), largest extent 0") << r.report;
  EXPECT_GT(d["p99"] - d["min"], 3000) << r.report;
  std::printf("delay 20+5 ms in order: %s\n", field(r.report, "one-way delay us").c_str());
}

// The same jitter with the order given up: at 10,000 a second, with
// datagrams 0.1 ms apart and delays 10 ms apart, most overtake each other.
TEST_F(EmulatedPath, DelayWithJitterReordered) {
  auto own = ownDelays();
  ASSERT_NE(wire("delay 20+5").find("1000 Success"), std::string::npos);
  ASSERT_NE(wire("fifo 0").find("1000 Success"), std::string::npos);
  const caseResult r = runCase({{1, 10000, "10000"}});
  expectExactAccounting(r);
  auto d = delays(r);
  EXPECT_NEAR(static_cast<double>(d["p50"] - own["p50"]), 20000, kTimer) << r.report;
  EXPECT_GE(d["min"], 15000 - kTimer) << r.report;
  EXPECT_LE(d["p90"], 25000 + kTimer + own["p90"]) << r.report;
  EXPECT_GT(leadingNumber(field(r.report, "reordered")), 1000u) << r.report;
  std::printf("delay 20+5 ms, no order: %s; reordered %s\n",
              field(r.report, "one-way delay us").c_str(), field(r.report, "reordered").c_str());
}

// 5 % random loss of 20,000 datagrams: 1,000 expected, binomial σ = 30.8;
// the wire's drops within 5 σ (±154), and capture-report's lost is those plus
// the receiver's kernel drops (the exact accounting). Loss periods of random
// loss are short: mean below 1.5.
TEST_F(EmulatedPath, RandomLoss) {
  ASSERT_NE(wire("loss 5").find("1000 Success"), std::string::npos);
  const caseResult r = runCase({{1, 20000, "10000"}});
  expectExactAccounting(r);
  EXPECT_NEAR(static_cast<double>(wireDrops(r)), 1000, 154) << r.report;
  const std::string periods = field(r.report, "loss periods");
  const double mean = std::stod(periods.substr(periods.find("mean length ") + 12));
  EXPECT_LT(mean, 1.5) << periods;
  std::printf("loss 5 %%: lost %s (kernel drops %llu), loss periods %s\n",
              field(r.report, "lost").c_str(), static_cast<unsigned long long>(r.kernelDrops),
              periods.c_str());
}

// 5 % loss in bursts of mean length 10: about 100 bursts, so the count of
// lost datagrams is a compound of geometric lengths, σ ≈ sqrt(100 · 190) =
// 138; the wire's drops within 5 σ of 1,000 (±690), and the mean loss period
// within 5 of 10.
TEST_F(EmulatedPath, BurstLoss) {
  ASSERT_NE(wire("loss 5").find("1000 Success"), std::string::npos);
  ASSERT_NE(wire("lostburst 10").find("1000 Success"), std::string::npos);
  const caseResult r = runCase({{1, 20000, "10000"}});
  expectExactAccounting(r);
  EXPECT_NEAR(static_cast<double>(wireDrops(r)), 1000, 690) << r.report;
  const std::string periods = field(r.report, "loss periods");
  const double mean = std::stod(periods.substr(periods.find("mean length ") + 12));
  EXPECT_NEAR(mean, 10, 5) << periods;
  std::printf("loss 5 %% in bursts of 10: lost %s, loss periods %s\n",
              field(r.report, "lost").c_str(), periods.c_str());
}

// 5 % duplicated, and a copy may be duplicated again (wirefilter's own
// manual: at 100 % a datagram would be sent without end): the extra copies of
// one datagram are geometric, P(k or more) = 0.05^k, of mean p/(1-p) and
// variance p/(1-p)^2. Of 20,000: 1,052.6 expected, σ = 33.3, within 5 σ
// (±166), counted at the receiver's interface, where the receiver's kernel
// drops do not reach. capture-report's duplicates are those copies, less at
// most one for each datagram the kernel dropped (a copy then stands in for
// the first), and each record is one frame.
TEST_F(EmulatedPath, Duplicates) {
  ASSERT_NE(wire("dup 5").find("1000 Success"), std::string::npos);
  const caseResult r = runCase({{1, 20000, "10000"}});
  expectExactAccounting(r, true);
  const uint64_t copies = r.reachedReceiver - r.leftSenders[0];
  EXPECT_NEAR(static_cast<double>(copies), 1052.6, 166) << r.report;
  const uint64_t duplicates = leadingNumber(field(r.report, "duplicates"));
  EXPECT_LE(duplicates, copies) << r.report;
  EXPECT_GE(duplicates + r.kernelDrops, copies) << r.report;
  // Records = first copies + duplicates.
  const uint64_t lost = leadingNumber(field(r.report, "lost"));
  EXPECT_EQ(r.records, r.sent[0] - lost + duplicates);
  EXPECT_LE(lost, r.kernelDrops) << r.report;
  std::printf("dup 5 %%: %llu copies, duplicates %s\n", static_cast<unsigned long long>(copies),
              field(r.report, "duplicates").c_str());
}

// The last CPU of the set this process may run on: a test pinned to some
// cores (taskset) stays on them.
int lastAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return 0;
  }
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      last = cpu;
    }
  }
  return last;
}

// A receiver that gets little of its core: at nice 19, sharing it with a busy
// loop, it falls behind a 40,000-a-second stream and the kernel drops what
// its socket has no room for. How much it drops depends on what else the
// machine runs, so no bound is set on it; whatever it drops, the counts
// still agree. On a loaded machine it may keep less than a tenth, which
// capture-report would take for numbers too sparse to be a stream's:
// --sequence streams says they are loadgen's.
TEST_F(EmulatedPath, StarvedReceiver) {
  const int cpu = lastAllowedCpu();
  childProcess busy = startProgram("/bin/sh", {"-c", "while :; do :; done"}, "/tmp");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(busy.pid, sizeof one, &one), 0);
  const caseResult r =
      runCase({{1, 40000, "40000"}}, {"taskset", "-c", std::to_string(cpu), "nice", "-n", "19"},
              {"--sequence", "streams"});
  stopProcess(busy);
  expectExactAccounting(r);
  std::printf("starved receiver: %llu of %llu dropped by its kernel, lost %s\n",
              static_cast<unsigned long long>(r.kernelDrops),
              static_cast<unsigned long long>(r.sent[0]), field(r.report, "lost").c_str());
}

// Three senders on three hosts into one receiver, through a lossy wire: each
// stream has its own count, its own loss, and the sum is the capture's.
TEST_F(EmulatedPath, ThreeSendersKeepTheirOwnFigures) {
  ASSERT_NE(wire("loss 2").find("1000 Success"), std::string::npos);
  const caseResult r = runCase({{1, 3000, "3000", 1}, {2, 4000, "4000", 2}, {3, 5000, "5000", 3}});
  expectExactAccounting(r);
  EXPECT_EQ(field(r.report, "streams"), "3") << r.report;
  uint64_t lostSum = 0;
  for (const auto& [stream, count] : {std::pair{1, 3000}, {2, 4000}, {3, 5000}}) {
    const std::string line = field(r.report, "stream " + std::to_string(stream));
    ASSERT_EQ(line.rfind("sent " + std::to_string(count) + " lost ", 0), 0u) << r.report;
    const uint64_t lost = std::stoull(line.substr(line.find(" lost ") + 6));
    // 2 % of each: within 5 σ of its own expectation, and above it by at
    // most the receiver's kernel drops, which may fall in any stream.
    const double expected = 0.02 * count;
    const double sigma5 = 5 * std::sqrt(expected * 0.98);
    EXPECT_GE(static_cast<double>(lost), expected - sigma5) << line;
    EXPECT_LE(static_cast<double>(lost), expected + sigma5 + static_cast<double>(r.kernelDrops))
        << line;
    lostSum += lost;
  }
  EXPECT_EQ(lostSum, leadingNumber(field(r.report, "lost")));
}

// The prefix that runs a program at real-time priority where this machine
// allows it (as the wire runs), none where it does not.
std::vector<std::string> realTimePrefix() {
  static const bool allowed = runProgram("/bin/sh", {"-c", "chrt -f 50 true"}).status == 0;
  if (!allowed) {
    return {};
  }
  return {"chrt", "-f", "50"};
}

// The lines of capture-report's text about a sweep: its table's header and
// rows, and its result.
std::string sweepLines(const std::string& report) {
  std::string lines;
  bool inTable = false;
  for (const std::string& line : splitLines(report)) {
    inTable = inTable || line.rfind("sweep steps", 0) == 0;
    if (inTable) {
      lines += line + "\n";
    }
  }
  return lines;
}

// A sweep across a wire of known capacity finds the step just below it.
// The wire passes C = 3,200 datagrams a second of 34 bytes (as 78 bytes
// each) and queues 5 ms of them (16); loadgen, at real-time priority as the
// wire is, so that a busy machine does not make it send in bursts that the
// short queue would drop, sweeps five steps of a second 20 % apart: 2,000,
// 2,400, 2,880, 3,456 and 4,147.2 a second. C lies 11 % above the third and
// 8 % below the fourth, so the result is the third: "asked 2880". Each step
// loses what the wire cannot pass, its count less C times its length less
// the queue (none up to the third; 240 and 931 in the last two), within 1 %
// of C's second, and the steps above C arrive at C's rate. A wrong count of
// the wire's bytes shows: a wire set by the frame's 76 bytes passes 3,118 a
// second, and the fourth step loses 316, not 240.
//
// The machine may still get in the way, and the test says so where it does
// rather than failing: the receiver's kernel drops (the receiver reports
// them; their count is the run's, not a step's) may add to any step's loss,
// and a sender that fell behind in a step (loadgen's mark) sent less than it
// was asked, and in bursts. Where either touches the steps that decide the
// result (up to the first above C), the result is printed, not held.
TEST_F(EmulatedPath, SweepFindsTheStepBelowTheWiresCapacity) {
  constexpr uint64_t kCapacity = 3200, kSize = 34, kQueueMs = 5;
  constexpr uint64_t kQueued = kCapacity * kQueueMs / 1000;
  constexpr double kExpectedAsked = 2880;
  setCapacity(kCapacity, kSize, kQueueMs);
  const caseResult r = runCase({{1,
                                 0,
                                 "",
                                 0,
                                 {"--sweep", "2000:4147.2:5", "--step-time", "1s", "--size", "34"},
                                 realTimePrefix()}});
  expectExactAccounting(r);
  ASSERT_EQ(r.summaries.size(), 1u);
  const nlohmann::json& planned = r.summaries[0]["steps"];
  std::vector<std::string> jsonArgs = {"--format", "json"};
  jsonArgs.insert(jsonArgs.end(), r.reportArgs.begin(), r.reportArgs.end());
  const programRun json = runProgram(CAPTURE_REPORT_PATH, jsonArgs);
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json capture = nlohmann::json::parse(json.out)["captures"][0];
  const nlohmann::json& steps = capture["steps"];
  const nlohmann::json& sweep = capture["sweep"];
  ASSERT_EQ(steps.size(), 5u) << json.out;
  ASSERT_EQ(planned.size(), steps.size()) << r.summaries[0].dump();
  std::printf("%skernel drops %llu, the wire's drops %llu\n", sweepLines(r.report).c_str(),
              static_cast<unsigned long long>(r.kernelDrops),
              static_cast<unsigned long long>(wireDrops(r)));

  std::vector<std::string> explained;  // what the machine did, step by step
  bool resultTouched = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const nlohmann::json& step = steps[i];
    const uint64_t number = step["step"].get<uint64_t>();
    const double asked = step["requested_rate_per_s"].get<double>();
    const double seconds = planned[i]["duration_s"].get<double>();
    const uint64_t sent = planned[i]["sent"].get<uint64_t>();
    ASSERT_EQ(step["sent"].get<uint64_t>(), sent) << step.dump();
    const double passed = static_cast<double>(kCapacity) * seconds + kQueued;
    const double expectedLost = std::max(0.0, static_cast<double>(sent) - passed);
    const double tolerance = asked < kCapacity ? 0 : 0.01 * kCapacity * seconds;
    const double lost = static_cast<double>(step["lost"].get<uint64_t>());
    // The steps up to the first above C decide the result.
    const bool decides = i == 0 || steps[i - 1]["requested_rate_per_s"].get<double>() < kCapacity;
    std::string why;
    if (planned[i]["fell_short"].get<bool>() || step["fell_short"].get<bool>()) {
      why = "the sender fell short in step " + std::to_string(number) + " (" +
            std::to_string(planned[i]["rate_per_s"].get<double>()) + "/s of " +
            std::to_string(asked) + " asked)";
    } else if (lost > expectedLost + tolerance &&
               lost <= expectedLost + tolerance + static_cast<double>(r.kernelDrops)) {
      why = "step " + std::to_string(number) + " lost " +
            std::to_string(step["lost"].get<uint64_t>()) + ", beyond the wire's " +
            std::to_string(static_cast<uint64_t>(expectedLost)) +
            " by no more than the receiver's kernel drops (" + std::to_string(r.kernelDrops) + ")";
    }
    if (!why.empty()) {
      explained.push_back(why);
      resultTouched = resultTouched || decides;
      continue;
    }
    EXPECT_NEAR(lost, expectedLost, tolerance) << step.dump();
    if (asked > kCapacity && r.kernelDrops == 0) {
      EXPECT_NEAR(step["receive_rate_per_s"].get<double>(), static_cast<double>(kCapacity),
                  0.015 * kCapacity)
          << step.dump();
    }
  }
  for (const std::string& why : explained) {
    std::printf("not held: %s\n", why.c_str());
  }
  const double resultAsked = sweep["result_requested_rate_per_s"].get<double>();
  if (resultTouched && resultAsked != kExpectedAsked) {
    GTEST_SKIP() << "the result, asked " << resultAsked
                 << "/s, says nothing of the wire: " << explained.front();
  }
  EXPECT_EQ(sweep["limit"], "between") << sweep.dump();
  EXPECT_EQ(resultAsked, kExpectedAsked) << sweep.dump();
  EXPECT_EQ(sweep["result_step"], 3) << sweep.dump();
  // The text says it too: "highest rate without loss: R (asked A)".
  EXPECT_NE(field(r.report, "highest rate without loss").find("(asked 2880"), std::string::npos)
      << r.report;
  EXPECT_NEAR(sweep["result_rate_per_s"].get<double>(), steps[2]["rate_per_s"].get<double>(), 1e-6);
}

}  // namespace
