// loadgen and capture-report, run as a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "command_line_cases.h"
#include "loadgen_datagram.h"
#include "receiver.h"
#include "udp_sender.h"
#include "wall_clock.h"

namespace {

TEST(Loadgen, Help) {
  for (const char* option : {"-h", "--help"}) {
    const programRun help = runProgram(LOADGEN_PATH, {option});
    EXPECT_EQ(help.status, 0) << option;
    EXPECT_EQ(help.out.rfind("usage: loadgen [options] <address> <port>", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

// Every command line loadgen refuses: status 1, nothing on standard output,
// one line on standard error that names what is wrong with what is valid (its
// bytes quoted) and where to read more. None of them looks a name up.
TEST(Loadgen, BadArgumentsAreRefusedWithWhatIsValid) {
  const std::string count =
      " for --count (a whole number of datagrams, 1 or more; k or K a thousand, M a million, as "
      "in 2M)";
  const std::string rate =
      " for --rate (datagrams a second, from 0 (as fast as possible) to 1000M; k or K a "
      "thousand, M a million, as in 50K)";
  const std::string duration =
      " for --duration (a time above 0 and at most 1000h: a number with ms, s, m (minutes) or h, "
      "seconds when bare, as in 500ms, 2s or 1m)";
  const std::string size = " for --size (bytes, from 0 to 65507; k or K a thousand, as in 1k)";
  const std::string burst =
      " for --burst (datagrams back to back, from 1 to 1M; k or K a thousand, M a million)";
  const std::string tos =
      " for --tos (the type-of-service byte, from 0 to 255, decimal or 0x hex, as in 184 or "
      "0xb8)";
  const std::string bind =
      " for --bind (an IPv4 address or a host name, and a port after a colon if wanted, as in "
      "127.0.0.1:5000)";
  const std::string address = " (an IPv4 address as in 127.0.0.1, or a host name as in localhost)";
  const std::string to = "127.0.0.1";
  struct {
    std::vector<std::string> args;
    std::string error;
  } const cases[] = {
      {{}, "expected an address and a port"},
      {{to}, "expected an address and a port"},
      {{to, "9000", "extra"}, "unexpected argument \"extra\""},
      {{to, "0"}, "invalid port \"0\" (a number from 1 to 65535)"},
      {{to, "70000"}, "invalid port \"70000\" (a number from 1 to 65535)"},
      // A negative number is an operand, told by its place, not an unknown option.
      {{to, "-5"}, "invalid port \"-5\" (a number from 1 to 65535)"},
      {{"-c", "2", to, "-5", "-r", "10"}, "invalid port \"-5\" (a number from 1 to 65535)"},
      {{"-1", to}, "invalid address \"-1\"" + address},
      {{to, "9000", "-5"}, "unexpected argument \"-5\""},
      {{"--count", "-5", to, "9000"}, "invalid value \"-5\"" + count},
      {{"--cou", "-5", to, "9000"}, "invalid value \"-5\"" + count},
      {{to, "--", "-5"}, "invalid port \"-5\" (a number from 1 to 65535)"},
      {{"1.2.3.4.5", "9000"}, "invalid address \"1.2.3.4.5\"" + address},
      {{"127.0.0.1\x1b", "9000"}, "invalid address \"127.0.0.1\\x1b\"" + address},
      {{"local_host", "9000"}, "invalid address \"local_host\"" + address},
      {{"-x", to, "9000"}, "unknown option \"-x\""},
      {{"--frobnicate=1", to, "9000"}, "unknown option \"--frobnicate\""},
      {{to, "9000", "--frobnicate", "1"}, "unknown option \"--frobnicate\""},
      {{to, "9000", "--duration"}, "--duration needs a value"},
      {{to, "9000", "-c"}, "-c needs a value"},
      {{"--count=x", to, "9000"}, "invalid value \"x\"" + count},
      {{to, "9000", "--count", "0"}, "invalid value \"0\"" + count},
      {{to, "9000", "-c", "1.5"}, "invalid value \"1.5\"" + count},
      {{to, "9000", "-c", "2m"}, "invalid value \"2m\"" + count},  // m is a minute
      {{to, "9000", "-c", "1e6"}, "invalid value \"1e6\"" + count},
      {{to, "9000", "--rate", "-1"}, "invalid value \"-1\"" + rate},
      {{to, "9000", "--rate", "5G"}, "invalid value \"5G\"" + rate},
      {{to, "9000", "--rate", "k"}, "invalid value \"k\"" + rate},
      {{to, "9000", "-r", "1m"}, "invalid value \"1m\"" + rate},
      {{to, "9000", "-r", "1001M"}, "invalid value \"1001M\"" + rate},
      {{to, "9000", "-r", "inf"}, "invalid value \"inf\"" + rate},
      {{to, "9000", "--rate", "5\x1b[31m"}, "invalid value \"5\\x1b[31m\"" + rate},
      {{to, "9000", "-d", "0"}, "invalid value \"0\"" + duration},
      {{to, "9000", "-d", "5k"}, "invalid value \"5k\"" + duration},
      {{to, "9000", "-d", "2x"}, "invalid value \"2x\"" + duration},
      {{to, "9000", "-d", "1001h"}, "invalid value \"1001h\"" + duration},
      {{to, "9000", "--size", "65508"}, "invalid value \"65508\"" + size},
      {{to, "9000", "-s", "66k"}, "invalid value \"66k\"" + size},
      {{to, "9000", "--stream", "16"}, "invalid value \"16\" for --stream (a stream from 0 to 15)"},
      {{to, "9000", "--schedule", "uniform"},
       "invalid value \"uniform\" for --schedule (constant or poisson)"},
      {{to, "9000", "--burst", "0"}, "invalid value \"0\"" + burst},
      {{to, "9000", "--burst", "2M"}, "invalid value \"2M\"" + burst},
      {{to, "9000", "--progress=1"}, "--progress takes no value"},
      {{to, "9000", "--help=x"}, "--help takes no value"},
      {{to, "9000", "--seed", "-1"},
       "invalid value \"-1\" for --seed (a whole number from 0 to 9007199254740991)"},
      // 2^53: a JSON reader would round it.
      {{to, "9000", "--schedule", "poisson", "--seed", "9007199254740992"},
       "invalid value \"9007199254740992\" for --seed (a whole number from 0 to "
       "9007199254740991)"},
      {{to, "9000", "--seed", "5"},
       "--seed shapes poisson's gaps, and a constant schedule draws none (--schedule poisson)"},
      {{to, "9000", "--tos", "256"}, "invalid value \"256\"" + tos},
      {{to, "9000", "--tos", "0x100"}, "invalid value \"0x100\"" + tos},
      {{to, "9000", "--bind", "1.2.3.4.5"}, "invalid value \"1.2.3.4.5\"" + bind},
      {{to, "9000", "--bind", "127.0.0.1:70000"}, "invalid value \"127.0.0.1:70000\"" + bind},
      {{to, "9000", "--bind", "127.0.0.1:"}, "invalid value \"127.0.0.1:\"" + bind},
      {{to, "9000", "--format", "xml"},
       "invalid value \"xml\" for --format (text, json or ndjson)"},
      {{to, "9000", "--parallel", "0"},
       "invalid value \"0\" for --parallel (a number of senders from 1 to 16)"},
      {{to, "9000", "--parallel", "17"},
       "invalid value \"17\" for --parallel (a number of senders from 1 to 16)"},
      {{to, "9000", "--stream", "14", "--parallel", "3"},
       "--stream 14 --parallel 3 needs streams 14 to 16, and the streams are 0 to 15 (each "
       "sender numbers a stream of its own)"},
      {{to, "9000", "--parallel", "2", "--bind", "127.0.0.1:65535"},
       "--bind port 65535 --parallel 2 needs ports 65535 to 65536, past 65535 (each sender binds "
       "the next port)"},
      {{to, "9000", "--parallel", "4", "-c", "3"},
       "--count 3 is fewer datagrams than the 4 senders of --parallel (each sends at least one)"},
      {{to, "9000", "--schedule", "poisson", "--rate", "0"},
       "--schedule poisson needs a rate above 0 (--rate)"},
      {{to, "9000", "--burst", "8", "-r", "0"},
       "--burst needs a rate above 0 (--rate), which sets the bursts' mean period"},
  };
  for (const auto& c : cases) {
    const programRun result = runProgram(LOADGEN_PATH, c.args);
    const std::string shown = shownArguments(c.args);
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.err, "loadgen: " + c.error + " (try 'loadgen --help')\n") << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
}

// Each datagram to a closed port comes back refused, the last one after the
// last send: loadgen waits for it, so that even one datagram fails the run.
TEST(Loadgen, DatagramsThatNothingReceivesMakeTheStatusNonZero) {
  uint16_t port = 0;
  close(boundLoopbackSocket(port));  // nothing listens there now
  const struct {
    std::vector<std::string> options;
    const char* refused;  // how many times, as the summary says it
    const char* closed;   // and the error
  } cases[] = {
      {{"-c", "1"},
       "refused 1 time: nothing listening on the port",
       "loadgen: 1 time the port was found closed (datagrams lost)\n"},
      // At 100 a second each refusal is back before the next send.
      {{"-c", "5", "-r", "100"},
       "refused 5 times: nothing listening on the port",
       "loadgen: 5 times the port was found closed (datagrams lost)\n"},
      {{"--count", "50"},
       "times: nothing listening on the port",
       " times the port was found closed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"127.0.0.1", std::to_string(port)};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const programRun result = runProgram(LOADGEN_PATH, arguments);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find(c.refused), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.closed), std::string::npos) << result.err;
  }
}

TEST(Loadgen, CtrlCStopsItWithTheSummaryAndProgressNamesTheStream) {
  childProcess sender = startProgram(
      LOADGEN_PATH,
      {"127.0.0.1", "9", "--rate", "1000", "--duration", "10m", "--progress", "--stream", "5"},
      "/tmp");
  ASSERT_TRUE(readOutputUntil(sender, [](const childProcess& p) {
    return p.err.find(" in the last second\n") != std::string::npos;
  }));
  // The stream's lines told apart from another loadgen's.
  EXPECT_EQ(sender.err.rfind("loadgen: stream 5: ", 0), 0u) << sender.err;
  ASSERT_EQ(kill(sender.pid, SIGINT), 0);
  const std::optional<int> status = waitForExit(sender);
  ASSERT_EQ(howEnded(status).rfind("exit ", 0), 0u) << howEnded(status);
  EXPECT_EQ(sender.out.rfind("sent ", 0), 0u) << sender.out;
  EXPECT_NE(sender.out.find("(requested 1000)"), std::string::npos) << sender.out;
}

TEST(Loadgen, FallingShortOfTheRateIsSaidAndTheStatusStaysZero) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);  // takes what fits, unread
  // No core sends 100 M datagrams a second: it never has to wait.
  const programRun run =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-r", "100M", "-d", "1s"});
  close(sink);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("sent ", 0), 0u) << run.out;
  EXPECT_EQ(run.err.rfind("loadgen: warning: ended ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("% behind its schedule: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" datagrams/s, 100000000 requested; it never had to wait for its "
                         "schedule, so that is as fast as it sends on one core (--parallel N "
                         "sends from N)\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

class KnownStream : public ReceiverTest {
 protected:
  // Captures what loadgen sends with these options and returns the CSV rows.
  std::vector<csvFields> capture(const std::vector<std::string>& options) {
    start("stream");
    if (HasFatalFailure()) {
      return {};
    }
    std::vector<std::string> args = {"127.0.0.1", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    sent = runProgram(LOADGEN_PATH, args);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(waitForEmptyQueue(server));
    interruptAndExpectExport();
    return csv("stream");
  }

  programRun sent;
};

TEST_F(KnownStream, SequenceNumbersAndSendTimesReachTheCsv) {
  const auto before = static_cast<uint64_t>(wallClockMicroseconds());
  const std::vector<csvFields> rows = capture({"--count=1000", "--rate=20k"});
  EXPECT_EQ(sent.out.rfind("sent 1000 datagrams in ", 0), 0u) << sent.out;
  EXPECT_NE(sent.out.find("(requested 20000)"), std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find(" Mbit/s of payload"), std::string::npos) << sent.out;
  ASSERT_EQ(rows.size(), 1000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].loggedWord, i);
    ASSERT_GE(rows[i].loggedValue, before);                 // the send time
    ASSERT_LE(rows[i].loggedValue, rows[i].receiveTimeUs);  // sent before it was received
  }
  // 1000 datagrams at 20,000 a second take about 50 ms, not a burst.
  EXPECT_GT(rows.back().loggedValue - rows.front().loggedValue, 30'000u);

  // The summary names the option that tells capture-report what was sent.
  const std::string suggested = "; capture-report --sent 1000\n";
  ASSERT_GT(sent.out.size(), suggested.size());
  EXPECT_EQ(sent.out.substr(sent.out.size() - suggested.size()), suggested) << sent.out;
  const programRun report =
      runProgram(CAPTURE_REPORT_PATH, {"--sent", "1000", dir.file("serverstream.csv")});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(field(report.out, "records"), "1000");
  EXPECT_EQ(field(report.out, "sent"), "1000 (the sender's count)");
  EXPECT_EQ(field(report.out, "streams"), "1");
  EXPECT_EQ(field(report.out, "lost"), "0 (0.000%)");
  EXPECT_EQ(field(report.out, "reordered"), "0 (0.000%), largest extent 0");
  EXPECT_EQ(field(report.out, "duplicates"), "0 (0.000%)");
}

TEST_F(KnownStream, ShortDatagramsStreamsAndDuration) {
  // 10 bytes: the sequence number fits, the send time at 26-33 does not.
  std::vector<csvFields> rows = capture({"--count", "5", "--size", "10", "--stream", "3"});
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].loggedWord, firstSequence(3) + i);
    EXPECT_EQ(rows[i].loggedValue, 0u);
  }
  // No send time, but whole sequence numbers: their figures stay.
  EXPECT_NE(sent.out.find("; capture-report --sent 3=5\n"), std::string::npos) << sent.out;
  const programRun report =
      runProgram(CAPTURE_REPORT_PATH, {"--sent=3=5", dir.file("serverstream.csv")});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(field(report.out, "sent"), "5 (the sender's count)") << report.out;
  EXPECT_EQ(field(report.out, "lost"), "0 (0.000%)");
  EXPECT_NE(field(report.out, "delay figures left out").find("no send time"), std::string::npos);
  rows = capture({"--duration", "0.3", "--rate", "1000"});
  // A loaded machine may send fewer, never more, and never for longer.
  unsigned long long count = 0;
  ASSERT_EQ(std::sscanf(sent.out.c_str(), "sent %llu datagrams", &count), 1) << sent.out;
  EXPECT_EQ(rows.size(), count);
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LE(rows.size(), 301u);
  if (!rows.empty()) {
    EXPECT_LT(rows.back().loggedValue - rows.front().loggedValue, 300'000u);
  }
}

// The send times loadgen wrote into the datagrams (CSV column 2, its own
// clock), in the order it numbered them.
std::vector<uint64_t> sendTimes(std::vector<csvFields> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const csvFields& a, const csvFields& b) { return a.loggedWord < b.loggedWord; });
  std::vector<uint64_t> times;
  for (const csvFields& row : rows) {
    times.push_back(row.loggedValue);
  }
  return times;
}

TEST_F(KnownStream, PoissonGapsAreUnevenAndItsSeedIsNamed) {
  // 1,000 at 2,000 a second by a host name: exponential gaps of 500 us mean,
  // whose coefficient of variation is 1; evenly spaced ones would be near 0,
  // and a loaded machine only makes gaps less even.
  std::vector<std::string> options = {"--schedule", "poisson", "-r",     "2k",
                                      "-c",         "1k",      "--seed", "5"};
  start("stream");
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> args = {"localhost", std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  sent = runProgram(LOADGEN_PATH, args);
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(waitForEmptyQueue(server));
  interruptAndExpectExport();
  const std::vector<uint64_t> times = sendTimes(csv("stream"));
  ASSERT_EQ(times.size(), 1000u);
  EXPECT_NE(sent.out.find("(requested 2000; poisson, seed 5)"), std::string::npos) << sent.out;
  double sum = 0;
  double squares = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const auto gap = static_cast<double>(times[i] - times[i - 1]);
    sum += gap;
    squares += gap * gap;
  }
  const double mean = sum / 999;
  const double variation = std::sqrt(squares / 999 - mean * mean) / mean;
  EXPECT_GT(variation, 0.5) << "mean gap " << mean << " us";
}

TEST_F(KnownStream, BurstsOfNGoOutBackToBack) {
  // Ten bursts 50 ms apart. A burst is sent at once, so its send times lie
  // within a fraction of a millisecond unless the machine preempts loadgen in
  // the middle; datagrams sent evenly would lie 1.6 ms (N = 32) or 0.8 ms
  // (N = 64) apart. Most bursts are whole and most gaps between them long.
  for (const uint64_t n : {8, 32, 64}) {
    const std::vector<uint64_t> times =
        sendTimes(capture({"--burst", std::to_string(n), "--rate", std::to_string(n * 20),
                           "--count", std::to_string(n * 10)}));
    ASSERT_EQ(times.size(), n * 10) << n;
    EXPECT_NE(sent.out.find("; bursts of " + std::to_string(n) + ")"), std::string::npos)
        << sent.out;
    int tight = 0;
    int apart = 0;
    for (uint64_t burst = 0; burst < 10; ++burst) {
      tight += times[burst * n + n - 1] - times[burst * n] < 10'000 ? 1 : 0;
      if (burst > 0) {
        apart += times[burst * n] - times[burst * n - 1] > 10'000 ? 1 : 0;
      }
    }
    EXPECT_GE(tight, 8) << n;
    EXPECT_GE(apart, 7) << n;
  }
}

// A socket on 127.0.0.1 that reports each datagram's type of service.
int tosReportingSocket(uint16_t& port) {
  const int fd = boundLoopbackSocket(port);
  const int on = 1;
  EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
  return fd;
}

// One datagram from fd within kPatience: its source and its type of service
// (-1 if none came).
struct arrival {
  sockaddr_in from{};
  int tos = -1;
};
arrival receiveOne(int fd) {
  arrival got;
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(kPatience.count())) != 1) {
    return got;
  }
  char data[128];
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[64];
  msghdr message{};
  message.msg_name = &got.from;
  message.msg_namelen = sizeof got.from;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(fd, &message, 0) < 0) {
    return got;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      got.tos = *reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
    }
  }
  return got;
}

// The UDP socket of a running process, taken over through its pidfd; -1 if
// it has none.
int socketOf(const childProcess& process) {
  const std::string dir = "/proc/" + std::to_string(process.pid) + "/fd/";
  for (int fd = 0; fd < 64; ++fd) {
    char target[64] = {};
    const std::string link = dir + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:")) {
      return static_cast<int>(syscall(SYS_pidfd_getfd, process.pidFd, fd, 0));
    }
  }
  return -1;
}

TEST(Loadgen, TypeOfServiceAndSourceAreThoseAsked) {
  uint16_t port = 0;
  const int receiving = tosReportingSocket(port);
  uint16_t sourcePort = 0;
  close(boundLoopbackSocket(sourcePort));  // a port free a moment ago
  // 0xb9: a whole byte, the two low (ECN) bits included. From 127.0.0.2, also
  // this machine's, so the source is not the default one.
  childProcess sender = startProgram(
      LOADGEN_PATH,
      {"127.0.0.1", std::to_string(port), "--tos", "0xb9", "--bind",
       "127.0.0.2:" + std::to_string(sourcePort), "--rate", "100", "--duration", "10m"},
      "/tmp");
  const arrival first = receiveOne(receiving);
  EXPECT_EQ(first.tos, 0xb9);
  EXPECT_EQ(ntohs(first.from.sin_port), sourcePort);
  EXPECT_EQ(first.from.sin_addr.s_addr, htonl(0x7f000002));
  // The option as the socket holds it.
  const int theirs = socketOf(sender);
  EXPECT_GE(theirs, 0) << std::strerror(errno);
  int tos = -1;
  socklen_t length = sizeof tos;
  EXPECT_EQ(getsockopt(theirs, IPPROTO_IP, IP_TOS, &tos, &length), 0);
  EXPECT_EQ(tos, 0xb9);
  close(theirs);
  kill(sender.pid, SIGINT);
  EXPECT_EQ(howEnded(waitForExit(sender)), "exit 0") << sender.err;
  close(receiving);

  // Without --tos: the system's 0.
  const int plain = tosReportingSocket(port);
  EXPECT_EQ(runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c", "1"}).status, 0);
  EXPECT_EQ(receiveOne(plain).tos, 0);
  // A source address without a port: from there, on a port the system picks.
  EXPECT_EQ(runProgram(LOADGEN_PATH,
                       {"127.0.0.1", std::to_string(port), "-c", "1", "--bind", "127.0.0.2"})
                .status,
            0);
  const arrival bound = receiveOne(plain);
  EXPECT_EQ(bound.from.sin_addr.s_addr, htonl(0x7f000002));
  EXPECT_NE(bound.from.sin_port, 0);
  close(plain);
}

TEST(Loadgen, ASourceThatCannotBeBoundIsAnError) {
  uint16_t held = 0;
  const int holder = boundLoopbackSocket(held);  // 127.0.0.1:held taken
  const std::string source = "127.0.0.1:" + std::to_string(held);
  const programRun run =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(held), "--bind", source, "-c", "1"});
  close(holder);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "loadgen: cannot send from " + std::string("127.0.0.1 port ") +
                         std::to_string(held) + ": Address already in use\n");
  EXPECT_EQ(run.out, "");
}

// sequence, send time, receive time: delays 10 20 30 40 50 60 1000 30 30 us.
constexpr const char* kHandMadeCapture =
    "0,1000,1010\n"
    "1,2000,2020\n"
    "2,3000,3030\n"
    "5,4000,4040\n"  // 3 and 4 missing so far
    "6,5000,5050\n"
    "4,6000,6060\n"           // late: reordered (extent 2: 5 came two arrivals before)
    "6,7000,8000\n"           // a duplicate: no delay of its own
    "268435456,9000,9030\n"   // stream 1 (first number 1 << 28): its own numbering
    "268435458,9100,9130\n";  // 268435457 lost

TEST(CaptureReport, LossReorderingDuplicatesDelayAndJitter) {
  static_assert(firstSequence(1) == 268435456);
  tempDirectory dir;
  const std::string csv = dir.file("serverhand.csv");
  writeFile(csv, kHandMadeCapture);
  const programRun report = runProgram(CAPTURE_REPORT_PATH, {csv});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(field(report.out, "records"), "9");
  EXPECT_EQ(field(report.out, "first receive"), "1010 us (1970-01-01T00:00:00.001010Z)");
  EXPECT_EQ(field(report.out, "last receive"), "9130 us (1970-01-01T00:00:00.009130Z)");
  EXPECT_EQ(field(report.out, "duration"), "0.008120 s");
  EXPECT_EQ(field(report.out, "mean rate"), "985.2 datagrams/s");  // 8 intervals in 8.12 ms
  EXPECT_EQ(field(report.out, "streams"), "2");
  // Stream 0's first copies: transit 10 20 30 40 50 60, five changes of 10,
  // J = 10 (1 - (15/16)^5) = 10 - 7593750 / 1048576 = 2.758; stream 1's one
  // change is 0. The report's jitter is the larger.
  const std::string jitterText = "2.8";
  EXPECT_EQ(field(report.out, "stream 0"),
            "sent 7 lost 1 (14.286%) reordered 1 duplicates 1 delay p50 30 p99 60 mean 35.0 sd "
            "17.1 us jitter " +
                std::string(jitterText) + " us");
  EXPECT_EQ(
      field(report.out, "stream 1"),
      "sent 3 lost 1 (33.333%) reordered 0 duplicates 0 delay p50 30 p99 30 mean 30.0 sd 0.0 us "
      "jitter 0.0 us");
  EXPECT_EQ(field(report.out, "sent"), "10");
  EXPECT_EQ(field(report.out, "lost"), "2 (20.000%)");
  EXPECT_EQ(field(report.out, "loss periods"), "2, mean length 1.0, longest 1");
  EXPECT_EQ(field(report.out, "reordered"), "1 (12.500%), largest extent 2");  // of 8 received
  // Its copy's column 2 is not its first copy's, as a second sender's is.
  EXPECT_EQ(field(report.out, "duplicates"), "1 (12.500%), 1 with another send time");
  // First copies' delays sorted: 10 20 30 30 30 40 50 60; nearest rank.
  EXPECT_EQ(field(report.out, "one-way delay us"), "min 10 p50 30 p90 60 p99 60 p99.9 60 max 60");
  // Mean 270 / 8 = 33.75; squares of the deviations 564.0625 189.0625 14.0625
  // (three times) 39.0625 264.0625 689.0625 sum to 1787.5: sd sqrt(223.4375) =
  // 14.95. Stream 0: 10..60, mean 35, sd sqrt(1750 / 6) = 17.08.
  EXPECT_EQ(field(report.out, "one-way delay mean us"), "33.8, standard deviation 14.9");
  EXPECT_EQ(field(report.out, "delay variation us"), "p50 20 p99 50");
  EXPECT_EQ(field(report.out, "jitter us"), jitterText);

  // Without sequence numbers the jitter is every record's, in arrival order:
  // transit 10 20 30 40 50 60 1000 30 30, so 2.758 after the five changes of
  // 10, then changes of 940, 970 and 0: 110.744.
  const programRun none = runProgram(CAPTURE_REPORT_PATH, {"--sequence", "none", csv});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(field(none.out, "jitter us"), "110.7");
}

TEST(CaptureReport, StandardInputAndSeveralFilesThenTheTotal) {
  tempDirectory dir;
  writeFile(dir.file("a.csv"), "0,1000,1010\n1,2000,2010\n3,3000,3010\n");
  writeFile(dir.file("b.csv"), "0,5000,5030\n2,6000,6030\n");
  launchOptions fromFile;
  fromFile.standardInput = dir.file("b.csv");
  const programRun report =
      runProgram(CAPTURE_REPORT_PATH, {dir.file("a.csv"), "-"}, dir.path(), fromFile);
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string& out = report.out;
  const std::size_t a = out.find("== " + dir.file("a.csv") + "\n");
  const std::size_t b = out.find("== standard input\n");
  const std::size_t total = out.find("== total of 2 captures\n");
  ASSERT_LT(a, b) << out;
  ASSERT_LT(b, total) << out;
  const std::string first = out.substr(a, b - a);
  const std::string second = out.substr(b, total - b);
  const std::string both = out.substr(total);
  EXPECT_EQ(field(first, "records"), "3");
  EXPECT_EQ(field(first, "lost"), "1 (25.000%)");
  EXPECT_EQ(field(second, "records"), "2");
  EXPECT_EQ(field(second, "lost"), "1 (33.333%)");
  EXPECT_EQ(field(both, "records"), "5");
  EXPECT_EQ(field(both, "first receive"), "1010 us (1970-01-01T00:00:00.001010Z)");
  EXPECT_EQ(field(both, "last receive"), "6030 us (1970-01-01T00:00:00.006030Z)");
  EXPECT_EQ(field(both, "sent"), "7");
  EXPECT_EQ(field(both, "lost"), "2 (28.571%)");
  EXPECT_EQ(field(both, "loss periods"), "2, mean length 1.0, longest 1");
  EXPECT_EQ(field(both, "one-way delay us"), "min 10 p50 10 p90 30 p99 30 p99.9 30 max 30");
}

TEST(CaptureReport, TimelineAsTableAndCsv) {
  tempDirectory dir;
  const std::string csv = dir.file("serverhand.csv");
  writeFile(csv, kHandMadeCapture);
  const programRun table = runProgram(CAPTURE_REPORT_PATH, {"--interval", "0.004", csv});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("timeline, 0.004 s intervals:\n"), std::string::npos) << table.out;
  const programRun csvTimeline =
      runProgram(CAPTURE_REPORT_PATH, {"--interval=0.004", "--format=csv", csv});
  EXPECT_EQ(csvTimeline.status, 0) << csvTimeline.err;
  // Rows of 4 ms from 1010 us: {0 1 2 5}, {6 4 6}, {stream 1's two}. 3 was
  // passed in the first, 268435457 in the last; 4 arrived in the second.
  EXPECT_EQ(csvTimeline.out,
            "file,start_us,start_utc,offset_s,records,rate_per_s,lost,reordered,delay_p50_us,"
            "delay_p99_us,length_s,partial\n" +
                csv + ",1010,1970-01-01T00:00:00.001010Z,0.000000,4,1000.0,1,0,20,40,0.004000,0\n" +
                csv + ",5010,1970-01-01T00:00:00.005010Z,0.004000,3,750.0,0,1,50,60,0.004000,0\n" +
                // The last row ends at the last record, 120 us in: two records in 120 us.
                csv +
                ",9010,1970-01-01T00:00:00.009010Z,0.008000,2,16666.7,1,0,30,30,0.000120,1\n");
  EXPECT_NE(table.out.find("30        30  partial: 0.000120 s\n"), std::string::npos) << table.out;
  // A file name with a double quote: the cell quoted, the quote doubled.
  writeFile(dir.file("a\"b.csv"), kHandMadeCapture);
  const programRun quoted = runProgram(
      CAPTURE_REPORT_PATH, {"--format", "csv", "--interval", "1", "a\"b.csv"}, dir.path());
  EXPECT_EQ(quoted.status, 0) << quoted.err;
  const std::vector<std::string> rows = splitLines(quoted.out);
  ASSERT_EQ(rows.size(), 2u) << quoted.out;
  EXPECT_EQ(rows[1].rfind("\"a\"\"b.csv\",1010,", 0), 0u) << rows[1];
  // An interval too small for the capture: said, not just an empty table.
  const std::string twoSeconds = dir.file("two.csv");
  writeFile(twoSeconds, "0,1000,1010\n1,2000000,2000010\n");
  const programRun leftOut =
      runProgram(CAPTURE_REPORT_PATH, {"--interval=0.000001", "--format=csv", twoSeconds});
  EXPECT_EQ(leftOut.status, 0);
  EXPECT_EQ(leftOut.err,
            "capture-report: warning: \"" + twoSeconds +
                "\": timeline left out: the receive times span more than 1000000 intervals\n");
}

TEST(CaptureReport, PlotIsAPngDrawnByGnuplot) {
  tempDirectory dir;
  const std::string csv = dir.file("serverhand.csv");
  writeFile(csv, kHandMadeCapture);
  // Without gnuplot on the PATH: named as what is missing, and no file left.
  launchOptions noGnuplot;
  noGnuplot.environment = {"PATH=" + dir.path()};
  const programRun missing =
      runProgram(CAPTURE_REPORT_PATH, {"--plot", "plot.png", csv}, dir.path(), noGnuplot);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("capture-report: --plot needs gnuplot, which is not on the PATH"),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"serverhand.csv"});
  if (system("command -v gnuplot >/dev/null") != 0) {
    GTEST_SKIP() << "gnuplot is not installed (tools/install-deps installs it)";
  }
  // A name that gnuplot's own language would take apart, were it ever passed.
  const std::string png = dir.file("it's \"a\" plot.png");
  const programRun plot =
      runProgram(CAPTURE_REPORT_PATH, {"--interval", "0.002", "--plot", png, csv});
  EXPECT_EQ(plot.status, 0) << plot.err;
  EXPECT_EQ(field(plot.out, "records"), "9");
  EXPECT_EQ(readFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(filesIn(dir.path()).size(), 2u);  // no temporary file left beside it
  // Without --interval the plot draws a row a second, and the report prints
  // none of them: its text is that of the same capture unplotted, its JSON
  // has no timeline (it has one with --interval).
  const programRun plain = runProgram(CAPTURE_REPORT_PATH, {csv});
  const programRun plotted = runProgram(CAPTURE_REPORT_PATH, {"--plot", dir.file("rows.png"), csv});
  EXPECT_EQ(plotted.status, 0) << plotted.err;
  EXPECT_EQ(plotted.out, plain.out);
  for (const bool interval : {false, true}) {
    std::vector<std::string> args = {"--format", "json", "--plot", dir.file("rows.png"), csv};
    if (interval) {
      args.insert(args.begin(), {"--interval", "0.002"});
    }
    const programRun json = runProgram(CAPTURE_REPORT_PATH, args);
    EXPECT_EQ(json.out.find("\"timeline\"") != std::string::npos, interval) << json.out;
  }
  // One record: nothing to draw a line through. gnuplot warns of its empty
  // ranges, and none of that reaches the terminal.
  writeFile(dir.file("one.csv"), "0,1000,1010\n");
  const programRun one =
      runProgram(CAPTURE_REPORT_PATH, {"--plot", "one.png", "one.csv"}, dir.path());
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(readFile(dir.file("one.png")).substr(0, 4), "\x89PNG");
}

// The plot is what its file's name says, by the file's first bytes: gnuplot
// draws each format for real. Any other name is refused before anything is
// read or written, naming the ends that work.
TEST(CaptureReport, PlotFormatIsTheEndOfItsFileName) {
  tempDirectory dir;
  writeFile(dir.file("serverhand.csv"), kHandMadeCapture);
  const std::string refusal =
      "capture-report: --plot writes the format its file's name ends in, "
      ".png, .svg or .pdf, and ";
  const struct {
    const char* name;
    const char* refused;  // nullptr: drawn
  } refusedNames[] = {
      {"plot.jpg", "\"plot.jpg\" ends in none of them"},
      {"plot.png.old", "\"plot.png.old\" ends in none of them"},
      {"plot", "\"plot\" ends in none of them"},
      {"png.d/plot", "\"png.d/plot\" ends in none of them"},
  };
  for (const auto& c : refusedNames) {
    const programRun run =
        runProgram(CAPTURE_REPORT_PATH, {"--plot", c.name, "serverhand.csv"}, dir.path());
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, refusal + c.refused + " (try 'capture-report --help')\n");
  }
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"serverhand.csv"});
  if (system("command -v gnuplot >/dev/null") != 0) {
    GTEST_SKIP() << "gnuplot is not installed (tools/install-deps installs it)";
  }
  const struct {
    const char* name;
    std::string start;  // the file's first bytes
  } drawn[] = {
      {"plot.png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"plot.PNG", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"plot.svg", "<?xml version=\"1.0\""},
      {"plot.Svg", "<?xml version=\"1.0\""},
      {"plot.pdf", "%PDF-1."},
  };
  for (const auto& c : drawn) {
    const programRun run =
        runProgram(CAPTURE_REPORT_PATH, {"--plot", c.name, "serverhand.csv"}, dir.path());
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    const std::string file = readFile(dir.file(c.name));
    EXPECT_EQ(file.substr(0, c.start.size()), c.start) << c.name;
    if (c.start.starts_with("<?xml")) {
      EXPECT_NE(file.find("<svg"), std::string::npos) << c.name;
      EXPECT_NE(file.rfind("</svg>"), std::string::npos) << c.name;  // drawn to its end
    }
    if (c.start.starts_with("%PDF")) {
      EXPECT_NE(file.rfind("%%EOF"), std::string::npos) << c.name;
    }
  }
}

TEST(CaptureReport, ColumnsThatAreNoLoadgenStreamLoseOnlyTheFiguresTheyCannotGive) {
  const std::string noSendTime =
      "delay figures left out: column 2 is no send time: more than an hour from the receive "
      "time at line 1; --send-time us (or ns) reads column 2 as send times anyway";
  struct {
    const char* text;
    const char* verdict;
    const char* lost;  // "<none>" when the sequence figures are left out
    bool delay;
  } const cases[] = {
      // Column 2 is no send time: a delay of minus three centuries.
      {"7,9214002847569942074,1797958162173882\n8,1797958162173800,1797958162173890\n",
       noSendTime.c_str(), "0 (0.000%)", false},
      // A device's counter, and zeros where a send time would be.
      {"7,0,1797958162173882\n8,0,1797958162173890\n9,0,1797958162173899\n",
       "delay figures left out: column 2 holds 0 on every line, so it is no send time; "
       "--send-time us (or ns) reads column 2 as send times anyway",
       "0 (0.000%)", false},
      // Empty datagrams: zeros for the sequence number and the send time.
      {"0,0,1797958162173882\n0,0,1797958162173890\n", noSendTime.c_str(), "0 (0.000%)", false},
      // A counter where the receiver does not store it (bytes 0-3, say): column
      // 1 never changes, and the duplicates would be thousands of percent.
      {"0,1797958162173800,1797958162173882\n0,1797958162173800,1797958162173890\n"
       "0,1797958162173800,1797958162173895\n",
       "sequence figures left out: column 1 holds 0 on every line, so it is no sequence number "
       "(a sender's counter goes in bytes 4-7 of the datagram, in the sender's little-endian "
       "order); --sequence streams (or counter) reads column 1 as sequence numbers anyway",
       "<no lost>", true},
      // The same with another number: the line names it.
      {"7,1797958162173800,1797958162173882\n7,1797958162173800,1797958162173890\n"
       "7,1797958162173800,1797958162173895\n",
       "sequence figures left out: column 1 holds 7 on every line, so it is no sequence number "
       "(a sender's counter goes in bytes 4-7 of the datagram, in the sender's little-endian "
       "order); --sequence streams (or counter) reads column 1 as sequence numbers anyway",
       "<no lost>", true},
      // Two numbers 200,000 apart in one stream.
      {"0,1797958162173800,1797958162173882\n200000,1797958162173800,1797958162173890\n",
       "sequence figures left out: sequence numbers too sparse: 199999 missing among 2; "
       "--sequence streams (or counter) reads column 1 as sequence numbers anyway",
       "<no lost>", true},
  };
  tempDirectory dir;
  for (const auto& c : cases) {
    writeFile(dir.file("other.csv"), c.text);
    SCOPED_TRACE(c.text);
    const programRun report = runProgram(CAPTURE_REPORT_PATH, {dir.file("other.csv")});
    EXPECT_EQ(report.status, 0) << report.err;
    const std::string text = c.text;
    EXPECT_EQ(field(report.out, "records"),
              std::to_string(std::count(text.begin(), text.end(), '\n')));
    EXPECT_EQ(field(report.out, "first receive"),
              "1797958162173882 us (2026-12-22T16:49:22.173882Z)");
    EXPECT_NE(report.out.find(std::string(c.verdict) + "\n"), std::string::npos) << report.out;
    EXPECT_EQ(field(report.out, "lost"), c.lost) << report.out;
    EXPECT_EQ(report.out.find("one-way delay") != std::string::npos, c.delay) << report.out;
  }
}

TEST(CaptureReport, ADelayBelowZeroSaysTheClocksDisagree) {
  tempDirectory dir;
  writeFile(dir.file("behind.csv"), "0,5000,4700\n1,6000,5750\n");  // delays -300, -250
  const programRun report = runProgram(CAPTURE_REPORT_PATH, {dir.file("behind.csv")});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(field(report.out, "one-way delay us"),
            "min -300 p50 -300 p90 -250 p99 -250 p99.9 -250 max -250");
  EXPECT_EQ(field(report.out, "clocks"),
            "the receiver's is at least 300 us behind the sender's (a delay below 0)");
  writeFile(dir.file("ahead.csv"), "0,5000,5300\n");
  EXPECT_EQ(runProgram(CAPTURE_REPORT_PATH, {dir.file("ahead.csv")}).out.find("clocks:"),
            std::string::npos);
}

// A device of another maker: a plain 32-bit counter in column 1 that wraps,
// and a reading, not a time, in column 2.
TEST(CaptureReport, AForeignSendersCaptureAcrossItsCountersWrap) {
  tempDirectory dir;
  const std::string csv = dir.file("device.csv");
  writeFile(csv,
            "4294967293,17,1797958162000000\n"
            "4294967294,18,1797958162001000\n"
            "0,19,1797958162002000\n"  // 4294967295 lost at the wrap
            "2,21,1797958162003000\n"
            "1,20,1797958162004000\n"    // late
            "2,21,1797958162005000\n");  // a duplicate
  const programRun guessed = runProgram(CAPTURE_REPORT_PATH, {csv});
  EXPECT_EQ(field(guessed.out, "streams"), "2") << guessed.out;  // read as loadgen's streams
  EXPECT_EQ(field(guessed.out, "hint"),
            "streams 0 and 15 lie either side of the wrap of 32 bits, as one 32-bit counter's "
            "numbers do: --sequence counter reads column 1 as one counter");
  const programRun report =
      runProgram(CAPTURE_REPORT_PATH, {"--sequence", "counter", "--send-time", "none", csv});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(field(report.out, "streams"), "1") << report.out;
  EXPECT_EQ(field(report.out, "sent"), "6");
  EXPECT_EQ(field(report.out, "lost"), "1 (16.667%)");
  EXPECT_EQ(field(report.out, "loss periods"), "1, mean length 1.0, longest 1");
  EXPECT_EQ(field(report.out, "reordered"), "1 (20.000%), largest extent 1");
  EXPECT_EQ(field(report.out, "duplicates"), "1 (20.000%)");
  EXPECT_EQ(field(report.out, "delay figures left out"), "--send-time none");
  EXPECT_EQ(report.out.find("one-way delay"), std::string::npos);
}

TEST(CaptureReport, AnOverLongLineIsSkippedUnheld) {
  tempDirectory dir;
  const std::string csv = dir.file("long.csv");
  writeFile(csv, "0,100,110\n" + std::string(3 << 20, '7') + "\n1,200,210\n" +
                     std::string(5000, ',') + "\n2,300,310\n");
  const programRun report = runProgram(CAPTURE_REPORT_PATH, {csv});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(field(report.out, "records"), "3");
  EXPECT_EQ(field(report.out, "malformed lines"), "2");
  EXPECT_EQ(report.err, "capture-report: \"" + csv +
                            "\" line 2: malformed line longer than 4096 bytes, skipped\n"
                            "capture-report: \"" +
                            csv + "\" line 4: malformed line longer than 4096 bytes, skipped\n");
  // 4,096 bytes is still a line to quote, 4,097 is too long to hold.
  writeFile(csv, "0,100,110\n" + std::string(4096, '7') + "\n" + std::string(4097, '7') + "\n");
  const programRun edge = runProgram(CAPTURE_REPORT_PATH, {csv});
  EXPECT_EQ(edge.status, 1);
  EXPECT_EQ(field(edge.out, "malformed lines"), "2");
  EXPECT_EQ(edge.err, "capture-report: \"" + csv + "\" line 2: malformed line \"" +
                          std::string(80, '7') +
                          "\"...: expected three unsigned decimal numbers separated by commas\n"
                          "capture-report: \"" +
                          csv + "\" line 3: malformed line longer than 4096 bytes, skipped\n");
}

TEST(CaptureReport, AReadThatFailsIsAnErrorAndTheFiguresBeforeItAreMarked) {
  tempDirectory dir;
  std::string text;
  for (int i = 0; i < 100'000; ++i) {  // 2.5 MB: the read of its second block fails
    text += std::to_string(i) + ",1797958162000000,1797958162000010\n";
  }
  // The first block of 1 MiB ends inside a line, which the failed read cuts:
  // no malformed line, but where the figures stop.
  ASSERT_NE(text[(1u << 20) - 1], '\n');
  writeFile(dir.file("big.csv"), text);
  launchOptions failing = withFaultShim({"SHIM_STDIN_READ_FAIL=2:5"});  // EIO
  failing.standardInput = dir.file("big.csv");
  const programRun report = runProgram(CAPTURE_REPORT_PATH, {"-"}, dir.path(), failing);
  EXPECT_EQ(report.status, 1);
  const std::vector<std::string> errors = splitLines(report.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind(
                "capture-report: cannot read standard input: Input/output error (after line ", 0),
            0u)
      << report.err;
  EXPECT_NE(report.out.find("\nincomplete: read failed after line "), std::string::npos)
      << report.out;
  const std::string records = field(report.out, "records");
  EXPECT_GT(std::stoull(records), 0u);
  EXPECT_LT(std::stoull(records), 100'000u);
  EXPECT_EQ(errors.size(), 1u) << report.err;
  EXPECT_EQ(report.out.find("malformed"), std::string::npos) << report.out;

  // One capture of several read part-way: the total says so too.
  writeFile(dir.file("whole.csv"), "0,1797958162000000,1797958162000010\n");
  const programRun several =
      runProgram(CAPTURE_REPORT_PATH, {dir.file("whole.csv"), "-"}, dir.path(), failing);
  EXPECT_EQ(several.status, 1);
  const std::size_t total = several.out.find("== total of 2 captures\n");
  ASSERT_NE(total, std::string::npos) << several.out;
  EXPECT_EQ(field(several.out.substr(total), "incomplete"),
            "a capture could not be read to its end")
      << several.out;
}

TEST(CaptureReport, MalformedLinesAreNamedAndFailTheRun) {
  tempDirectory dir;
  const std::string csv = dir.file("serverbad.csv");
  writeFile(csv, "0,100,110\n1,200\n2,300,310\n3,x,4\n-1,2,3\n5,500,510\r\n4,400,410");
  const programRun report = runProgram(CAPTURE_REPORT_PATH, {csv});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(field(report.out, "records"), "2");
  EXPECT_EQ(field(report.out, "malformed lines"), "5");
  const std::vector<std::string> errors = splitLines(report.err);
  ASSERT_EQ(errors.size(), 5u) << report.err;
  const std::string at = "capture-report: \"" + csv + "\" line ";
  const std::string expected = ": expected three unsigned decimal numbers separated by commas";
  EXPECT_EQ(errors[0], at + "2: malformed line \"1,200\"" + expected);
  EXPECT_EQ(errors[1], at + "4: malformed line \"3,x,4\"" + expected);
  EXPECT_EQ(errors[2], at + "5: malformed line \"-1,2,3\"" + expected);
  EXPECT_EQ(errors[3], at + "6: malformed line \"5,500,510\\x0d\": a CRLF line end (the receiver "
                            "ends its lines with a line feed alone)");
  EXPECT_EQ(errors[4], at + "7: malformed line \"4,400,410\": no line feed at the end of the file");

  // Numbers, but one too large for its column or with a leading zero: said
  // so, not called something other than numbers. The largest of each is a line.
  const struct {
    const char* line;
    const char* reason;  // nullptr: a record
  } numbers[] = {
      {"4294967295,18446744073709551615,18446744073709551615", nullptr},
      {"4294967296,1,2", "column 1 is above 4294967295 (32 bits)"},
      {"10000000000,1,2", "column 1 is above 4294967295 (32 bits)"},
      {"1,18446744073709551616,2", "column 2 is above 18446744073709551615 (64 bits)"},
      {"1,2,99999999999999999999999", "column 3 is above 18446744073709551615 (64 bits)"},
      {"00004294967296,1,2", "column 1 is above 4294967295 (32 bits)"},
      {"1,02,3", "column 2 has a leading zero (the receiver writes none)"},
      {"1,2,-3", "expected three unsigned decimal numbers separated by commas"},
      {"1,2,3,4", "expected three unsigned decimal numbers separated by commas"},
  };
  for (const auto& c : numbers) {
    writeFile(csv, std::string(c.line) + "\n");
    const programRun one = runProgram(CAPTURE_REPORT_PATH, {"--sequence", "none", csv});
    if (c.reason == nullptr) {
      EXPECT_EQ(one.err, "") << c.line;
      EXPECT_EQ(field(one.out, "records"), "1") << c.line;
      continue;
    }
    EXPECT_EQ(one.status, 1) << c.line;
    EXPECT_EQ(one.err, at + "1: malformed line \"" + c.line + "\": " + c.reason + "\n");
  }
}

// Bytes from a CSV line, a file name or an option value reach the terminal
// only as \xNN: no escape sequence, carriage return or NUL gets through.
TEST(CaptureReport, ControlBytesNeverReachTheTerminal) {
  tempDirectory dir;
  const std::string csv = dir.file("odd\x1b[31m\r.csv");
  writeFile(csv, std::string("4,5\x1b[31mRED\n\x00,1,2\n\xff\r,1,2\n", 25));
  const programRun report = runProgram(CAPTURE_REPORT_PATH, {csv, dir.file("gone\x1b]0;x\a")});
  EXPECT_EQ(report.status, 1);
  const std::string quotedName = dir.path() + "/odd\\x1b[31m\\x0d.csv";
  EXPECT_NE(report.err.find("\"" + quotedName + "\" line 1: malformed line \"4,5\\x1b[31mRED\""),
            std::string::npos)
      << report.err;
  EXPECT_NE(report.err.find("line 2: malformed line \"\\x00,1,2\""), std::string::npos)
      << report.err;
  EXPECT_NE(report.err.find("line 3: malformed line \"\\xff\\x0d,1,2\""), std::string::npos)
      << report.err;
  EXPECT_NE(report.err.find("cannot read \"" + dir.path() + "/gone\\x1b]0;x\\x07\""),
            std::string::npos)
      << report.err;
  const programRun option = runProgram(CAPTURE_REPORT_PATH, {"--format", "\x1b[2J\xc3\xa9", csv});
  EXPECT_EQ(option.err,
            "capture-report: invalid value \"\\x1b[2J\\xc3\\xa9\" for --format (text, json, csv, "
            "prometheus, openmetrics or influx) (try 'capture-report --help')\n");
  for (const programRun* run : {&report, &option}) {
    for (const char byte : {'\x1b', '\r', '\0', '\xff', '\a'}) {
      EXPECT_EQ(run->err.find(byte), std::string::npos) << static_cast<int>(byte);
    }
  }
}

TEST(CaptureReport, UnreadableFileAndUsage) {
  const programRun missing = runProgram(CAPTURE_REPORT_PATH, {"/nonexistent/server.csv"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "capture-report: cannot read \"/nonexistent/server.csv\": No such file or directory\n");
  tempDirectory dir;
  const programRun directory = runProgram(CAPTURE_REPORT_PATH, {dir.path()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "capture-report: cannot read \"" + dir.path() + "\": Is a directory\n");
  const std::string sentForms =
      "(a count N or FIRST+N, the sender's first number in plain digits and its count; K=N or "
      "K=FIRST+N for stream K from 0 to 15; N takes k or K (a thousand) and M (a million), as in "
      "2M)";
  struct {
    std::vector<std::string> args;
    std::string error;  // the one line, before where to read more
  } const misuses[] = {
      {{"--frobnicate=1", "a.csv"}, "unknown option \"--frobnicate\""},
      {{"--version=1", "a.csv"}, "--version takes no value"},
      {{"--interval", "0", "a.csv"},
       "invalid value \"0\" for --interval (a time of 1us or more: a number with us, ms, s, m "
       "(minutes) or h, seconds when bare, as in 500ms or 1m)"},
      {{"--format", "xml", "a.csv"},
       "invalid value \"xml\" for --format (text, json, csv, prometheus, openmetrics or influx)"},
      {{"--format", "csv", "a.csv"}, "--format csv writes the timeline: give --interval too"},
      {{"--format", "openmetrics", "a.csv"},
       "--format openmetrics writes the timeline: give --interval too"},
      {{"--format", "openmetrics", "--interval", "500us", "a.csv"},
       "--format openmetrics needs an --interval of 1ms or more: its timestamps are in "
       "milliseconds, and shorter rows would share one"},
      {{"--merge", "--format", "prometheus", "a.json"},
       "--merge writes the total as text or json; the metrics formats write each capture where "
       "it is read"},
      {{"--plot", "p.png", "a.csv", "b.csv"}, "--plot draws one capture, and 2 files were given"},
      {{"a.csv", "--interval"}, "--interval needs a value"},
      {{"--sequence", "words", "a.csv"},
       "invalid value \"words\" for --sequence (streams, counter or none)"},
      {{"--send-time", "ms", "a.csv"}, "invalid value \"ms\" for --send-time (us, ns or none)"},
      {{"--sent", "16=5", "a.csv"}, "invalid value \"16=5\" for --sent " + sentForms},
      {{"--sent", "5+", "a.csv"}, "invalid value \"5+\" for --sent " + sentForms},
      // N takes the count's suffixes; FIRST is plain digits.
      {{"--sent", "1k+5", "a.csv"}, "invalid value \"1k+5\" for --sent " + sentForms},
      {{"--sent", "2Q", "a.csv"}, "invalid value \"2Q\" for --sent " + sentForms},
      {{"--interval", "5x", "a.csv"},
       "invalid value \"5x\" for --interval (a time of 1us or more: a number with us, ms, s, m "
       "(minutes) or h, seconds when bare, as in 500ms or 1m)"},
      {{"--sent", "4294967296+5", "--sequence", "counter", "a.csv"},
       "invalid value \"4294967296+5\" for --sent " + sentForms},
      {{"--sent", "2=268435456+5", "a.csv"},
       "--sent FIRST+N: a loadgen stream numbers from 0 to 268435455 (--sequence counter reads "
       "a 32-bit counter)"},
      {{"--jobs", "0", "a.csv"}, "invalid value \"0\" for --jobs (threads, 1 to 1024)"},
      {{"--sent", "5", "--sequence", "none", "a.csv"},
       "--sent counts sequence numbers, and --sequence none has none"},
  };
  for (const auto& c : misuses) {
    const programRun usage = runProgram(CAPTURE_REPORT_PATH, c.args);
    EXPECT_EQ(usage.status, 1) << shownArguments(c.args);
    EXPECT_EQ(usage.err, "capture-report: " + c.error + " (try 'capture-report --help')\n");
    EXPECT_EQ(usage.out, "");
  }
  for (const char* option : {"-h", "--help"}) {
    const programRun help = runProgram(CAPTURE_REPORT_PATH, {option});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: capture-report", 0), 0u);
  }
  writeFile(dir.file("empty.csv"), "");
  const programRun empty = runProgram(CAPTURE_REPORT_PATH, {dir.file("empty.csv")});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out,
            "records: 0\n"
            "sequence figures left out: nothing arrived; --sent N counts what the sender sent, "
            "all of it then lost\n"
            "delay figures left out: no first copy arrived\n");
  // No file, and standard input not a terminal: standard input is read.
  writeFile(dir.file("piped.csv"), "0,1000,1010\n");
  launchOptions piped;
  piped.standardInput = dir.file("piped.csv");
  const programRun fromPipe = runProgram(CAPTURE_REPORT_PATH, {}, dir.path(), piped);
  EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
  EXPECT_EQ(field(fromPipe.out, "records"), "1");
}

TEST(CaptureReport, TheSameCaptureTwiceIsRefusedWhateverItsPath) {
  // Read twice, a capture would count twice in the total.
  tempDirectory dir;
  writeFile(dir.file("a.csv"), "0,1000,1010\n");
  writeFile(dir.file("b.csv"), "0,1000,1010\n");  // the same lines, another capture
  ASSERT_EQ(symlink("a.csv", dir.file("link.csv").c_str()), 0);
  ASSERT_EQ(link(dir.file("a.csv").c_str(), dir.file("hard.csv").c_str()), 0);
  launchOptions fromFile;
  fromFile.standardInput = dir.file("a.csv");
  struct {
    std::vector<std::string> files;
    std::string error;  // empty: read
  } const cases[] = {
      {{"a.csv", "a.csv"}, "\"a.csv\" is \"a.csv\" again"},
      {{"a.csv", "b.csv", "./a.csv"}, "\"./a.csv\" is \"a.csv\" again"},
      {{"link.csv", "b.csv", "hard.csv"}, "\"hard.csv\" is \"link.csv\" again"},
      {{"-", "b.csv", "-"}, "standard input is standard input again"},
      {{"-", "a.csv"}, "\"a.csv\" is standard input again"},
      {{"a.csv", "b.csv"}, ""},
  };
  for (const auto& c : cases) {
    const programRun report = runProgram(CAPTURE_REPORT_PATH, c.files, dir.path(), fromFile);
    if (c.error.empty()) {
      EXPECT_EQ(report.status, 0) << report.err;
      EXPECT_EQ(field(report.out, "records"), "1");
      continue;
    }
    EXPECT_EQ(report.status, 1) << shownArguments(c.files);
    EXPECT_EQ(report.err, "capture-report: " + c.error +
                              ": each capture is read once, or the total would count it twice\n");
    EXPECT_EQ(report.out, "");
  }
}

TEST(CaptureReport, AStreamsOwnSentCountGoesBeforeTheCountOfEvery) {
  // Stream 0: 0-2 of 10 (7 lost); stream 1: 0-1 of 4 (2 lost), in either order.
  tempDirectory dir;
  const std::string csv = dir.file("two.csv");
  writeFile(csv,
            "0,1000,1010\n1,2000,2010\n2,3000,3010\n268435456,4000,4010\n268435457,5000,5010\n");
  for (const std::vector<std::string>& sent :
       {std::vector<std::string>{"--sent", "10", "--sent", "1=4"}, {"--sent=1=4", "--sent=10"}}) {
    std::vector<std::string> args = sent;
    args.push_back(csv);
    const programRun report = runProgram(CAPTURE_REPORT_PATH, args);
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(field(report.out, "stream 0").rfind("sent 10 lost 7 (70.000%) ", 0), 0u)
        << report.out;
    EXPECT_EQ(field(report.out, "stream 1").rfind("sent 4 lost 2 (50.000%) ", 0), 0u) << report.out;
    EXPECT_EQ(field(report.out, "lost"), "9 (64.286%)");
    EXPECT_EQ(field(report.out, "sent"), "14 (the sender's count)");
  }
  // Only stream 1's count given: the total says whose count it holds.
  const programRun some = runProgram(CAPTURE_REPORT_PATH, {"--sent", "1=4", csv});
  EXPECT_EQ(field(some.out, "sent"),
            "7 (the sender's count for stream 1; the span received for the others)");
}

// The report's words say what its numbers are: one step back is one time,
// a count widened to span the numbers that arrived is no longer the
// sender's count, and a count of none gets no hint to give it a first number.
TEST(CaptureReport, CountsAreWordedAsWhatTheyAre) {
  tempDirectory dir;
  writeFile(dir.file("once.csv"), "0,1000,1010\n1,2000,900\n2,3000,3010\n");
  writeFile(dir.file("twice.csv"), "0,1000,1010\n1,2000,900\n2,3000,3010\n3,4000,900\n");
  writeFile(dir.file("past.csv"), "0,1000,1010\n1,2000,2010\n9,3000,3010\n");
  writeFile(dir.file("two.csv"),
            "0,1000,1010\n1,2000,2010\n9,3000,3010\n268435456,4000,4010\n"
            "268435457,5000,5010\n");
  writeFile(dir.file("high.csv"),
            "268435448,1000,1010\n268435449,2000,2010\n268435450,3000,3010\n");
  const struct {
    std::vector<std::string> args;
    const char* name;
    const char* value;
  } cases[] = {
      {{"once.csv"}, "receive time stepped back", "1 time"},
      {{"twice.csv"}, "receive time stepped back", "2 times"},
      {{"--sent", "5", "past.csv"},
       "sent",
       "10 (widened from the sender's count, 5, to span the numbers that arrived)"},
      {{"--sent", "10", "past.csv"}, "sent", "10 (the sender's count)"},
      {{"--sent", "5", "two.csv"},
       "sent",
       "15 (the sender's counts, widened where numbers outside them arrived)"},
      {{"--sent", "0", "high.csv"},
       "hint",
       "--sent 0 names no number, and 3 arrived, so sent is the span received; --sent N counts "
       "the N the sender sent"},
  };
  for (const auto& c : cases) {
    const programRun report = runProgram(CAPTURE_REPORT_PATH, c.args, dir.path());
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(field(report.out, c.name), c.value) << report.out;
  }
}

// A counter that does not start at 0: --sent N alone names numbers that
// hardly any arrival has, so the span stands and the report says how to
// count from where the sender started.
TEST(CaptureReport, ASentCountOfACounterThatStartsElsewhere) {
  tempDirectory dir;
  const std::string csv = dir.file("device.csv");
  std::string text;
  for (uint64_t i = 0; i < 1000; ++i) {
    if (i % 100 != 7) {  // 10 lost
      text += std::to_string((4'294'966'796 + i) % (uint64_t{1} << 32)) + ",0," +
              std::to_string(1'797'958'162'000'000 + 1000 * i) + "\n";
    }
  }
  writeFile(csv, text);
  const programRun aside = runProgram(
      CAPTURE_REPORT_PATH, {"--sequence", "counter", "--send-time", "none", "--sent", "1000", csv});
  EXPECT_EQ(aside.status, 0) << aside.err;
  EXPECT_EQ(field(aside.out, "sent"), "1000");
  EXPECT_EQ(field(aside.out, "lost"), "10 (1.000%)");
  EXPECT_EQ(field(aside.out, "hint"),
            "990 of 990 arrivals lie outside the numbers that --sent 1000 names, so sent is the "
            "span received; if the sender numbered from elsewhere, give its first number: --sent "
            "4294966796+1000 (the lowest number received)");
  // A count from the counter's very last number, across its wrap.
  writeFile(dir.file("last.csv"),
            "4294967295,0,1797958162000000\n0,0,1797958162001000\n"
            "1,0,1797958162002000\n");
  const programRun fromLast =
      runProgram(CAPTURE_REPORT_PATH, {"--sequence", "counter", "--send-time", "none", "--sent",
                                       "4294967295+3", dir.file("last.csv")});
  EXPECT_EQ(fromLast.status, 0) << fromLast.err;
  EXPECT_EQ(field(fromLast.out, "sent"), "3 (the sender's count)");
  EXPECT_EQ(field(fromLast.out, "lost"), "0 (0.000%)");
  const programRun counted = runProgram(
      CAPTURE_REPORT_PATH,
      {"--sequence", "counter", "--send-time", "none", "--sent", "4294966796+1000", csv});
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(field(counted.out, "sent"), "1000 (the sender's count)");
  EXPECT_EQ(field(counted.out, "lost"), "10 (1.000%)");
  EXPECT_EQ(field(counted.out, "hint"), "<no hint>");
}

// A device's counter in bytes 4-7 from 268435400, across 2^28, with 10 of its
// 2000 datagrams lost: one counter, as --sequence counter reads it, unless
// the streams are asked for; and a count across the boundary is never two
// streams' counts.
TEST(CaptureReport, ACounterAcrossAStreamsBoundaryIsOneCounter) {
  tempDirectory dir;
  const std::string csv = dir.file("device.csv");
  std::string text;
  for (uint64_t i = 0; i < 2000; ++i) {
    if (i % 200 != 150) {
      text += std::to_string(268'435'400 + i) + ",0," +
              std::to_string(1'797'958'162'000'000 + 1000 * i) + "\n";
    }
  }
  writeFile(csv, text);
  const struct {
    std::vector<std::string> options;
    const char* streams;
    const char* sent;
    const char* lost;
  } cases[] = {
      {{}, "1", "2000", "10 (0.500%)"},
      {{"--sent", "268435400+2000"}, "1", "2000 (the sender's count)", "10 (0.500%)"},
      {{"--sequence", "counter", "--sent", "268435400+2000"},
       "1",
       "2000 (the sender's count)",
       "10 (0.500%)"},
      {{"--sequence", "streams"}, "2", "2000", "10 (0.500%)"},
      {{"--sequence", "streams", "--sent", "268435400+2000"},
       "<no streams>",
       "<no sent>",
       "<no lost>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--send-time", "none", csv});
    const programRun report = runProgram(CAPTURE_REPORT_PATH, arguments);
    SCOPED_TRACE(report.out);
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(field(report.out, "streams"), c.streams);
    EXPECT_EQ(field(report.out, "sent"), c.sent);
    EXPECT_EQ(field(report.out, "lost"), c.lost);
    // One stream has no line of its own.
    if (std::string(c.streams) == "1") {
      EXPECT_EQ(field(report.out, "stream 0"), "<no stream 0>");
    }
    // Read as two streams, the report says what reads them as one; read as
    // one counter, where the two meet, it says that too.
    const bool apart = c.options.size() >= 2 && c.options[1] == "streams";
    EXPECT_EQ(report.out.find("--sequence counter") != std::string::npos, apart);
    if (std::string(c.streams) == "2") {
      EXPECT_EQ(field(report.out, "hint"),
                "streams 0 and 1 meet at 268435456 as one counter's numbers do: --sequence "
                "counter reads column 1 as one counter");
    }
    const bool joined = c.options.empty() || c.options[0] == "--sent";
    EXPECT_EQ(field(report.out, "hint"),
              joined ? "streams 0 and 1 are read as one counter across 268435456: stream 0's "
                       "numbers end near the top of its 28 bits and stream 1's begin near 0, as "
                       "one 32-bit counter's do; --sequence streams reads them as two streams"
                     : field(report.out, "hint"));
  }
}

// The lowest end of stream 0 that one counter's numbers go on from: 4128768
// below the top of its 28 bits, its numbers still told apart there.
TEST(CaptureReport, ACounterJoinsAcrossStreamsFromItsLowestEnd) {
  tempDirectory dir;
  const std::string csv = dir.file("joined.csv");
  std::string text;
  const auto add = [&](uint64_t number) {
    text += std::to_string(number) + ",0,1797958162000000\n";
  };
  for (uint64_t number = 263'806'688; number <= 264'306'688; ++number) {
    add(number);
  }
  for (uint64_t number = 268'435'456; number <= 268'435'465; ++number) {
    add(number);
  }
  writeFile(csv, text);
  const programRun report = runProgram(CAPTURE_REPORT_PATH, {"--send-time", "none", csv});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(field(report.out, "streams"), "1");
  EXPECT_EQ(field(report.out, "sent"), "4628778");
  EXPECT_EQ(field(report.out, "lost"), "4128767 (89.198%)");
  EXPECT_EQ(field(report.out, "hint")
                .rfind("streams 0 and 1 are read as one counter across "
                       "268435456",
                       0),
            0u)
      << report.out;
}

// capture-report reads counts and times as loadgen does: the same report
// for each way of writing the same number.
TEST(CaptureReport, CountsAndTimesAreWrittenAsLoadgenWritesThem) {
  tempDirectory dir;
  const std::string csv = dir.file("serverhand.csv");
  writeFile(csv, kHandMadeCapture);
  const struct {
    std::vector<std::string> plain;
    std::vector<std::string> written;
  } cases[] = {
      {{"--sent", "1000"}, {"--sent", "1k"}},
      {{"--sent", "2000000"}, {"--sent", "2M"}},
      {{"--sent", "1=1500"}, {"--sent", "1=1.5K"}},
      {{"--sent", "5+1000"}, {"--sent", "5+1k"}},
      {{"--interval", "0.004"}, {"--interval", "4ms"}},
      {{"--interval", "0.004"}, {"--interval", "4000us"}},
      {{"--interval", "60"}, {"--interval", "1m"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> plain = c.plain;
    std::vector<std::string> written = c.written;
    plain.push_back(csv);
    written.push_back(csv);
    const programRun a = runProgram(CAPTURE_REPORT_PATH, plain);
    const programRun b = runProgram(CAPTURE_REPORT_PATH, written);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out) << c.written[1];
  }
}

TEST(CaptureReport, SendTimesAreReadInTheUnitNamed) {
  // Delays 10, 10 and 30 us, the send times in microseconds or nanoseconds.
  const std::string delays = "min 10 p50 10 p90 30 p99 30 p99.9 30 max 30";
  tempDirectory dir;
  writeFile(dir.file("us.csv"),
            "0,1797958162000000,1797958162000010\n"
            "1,1797958162001000,1797958162001010\n"
            "2,1797958162002000,1797958162002030\n");
  writeFile(dir.file("ns.csv"),
            "0,1797958162000000000,1797958162000010\n"
            "1,1797958162001000999,1797958162001010\n"  // 999 ns is no whole microsecond
            "2,1797958162002000000,1797958162002030\n");
  for (const auto& [unit, file] :
       {std::pair<const char*, const char*>{"us", "us.csv"}, {"ns", "ns.csv"}}) {
    const programRun report =
        runProgram(CAPTURE_REPORT_PATH, {"--send-time", unit, dir.file(file)});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(field(report.out, "one-way delay us"), delays) << unit << "\n" << report.out;
  }
}

// Files read side by side: the same report as one after the other, in the
// files' order, whichever finishes first (the first file is the largest).
TEST(CaptureReport, SeveralFilesReadSideBySideGiveTheSameReport) {
  tempDirectory dir;
  std::string big;
  for (uint32_t i = 0; i < 300'000; ++i) {
    if (i % 1000 != 3) {
      big += std::to_string(i) + "," + std::to_string(1'797'958'162'000'000 + 10 * i) + "," +
             std::to_string(1'797'958'162'000'000 + 10 * i + 5 + i % 7) + "\n";
    }
  }
  writeFile(dir.file("big.csv"), big);
  writeFile(dir.file("hand.csv"), kHandMadeCapture);
  writeFile(dir.file("bad.csv"), "0,100,110\n1,200\n2,300,310\n");
  writeFile(dir.file("empty.csv"), "");
  writeFile(dir.file("back.csv"), "0,5000,4700\n1,6000,5750\n");
  const std::vector<std::string> files = {dir.file("big.csv"),     dir.file("hand.csv"),
                                          dir.file("missing.csv"), dir.file("bad.csv"),
                                          dir.file("empty.csv"),   dir.file("back.csv")};
  const auto report = [&](std::vector<std::string> args) {
    args.insert(args.end(), files.begin(), files.end());
    return runProgram(CAPTURE_REPORT_PATH, args);
  };
  for (const std::vector<std::string>& format :
       {std::vector<std::string>{}, {"--format=csv", "--interval=0.5"}}) {
    std::vector<std::string> one = format;
    one.push_back("--jobs=1");
    const programRun serial = report(one);
    EXPECT_EQ(serial.status, 1);
    const std::string whole = format.empty() ? "== total of 5 captures (1 more could not be read)\n"
                                             : dir.file("back.csv") + ",";
    ASSERT_NE(serial.out.find(whole), std::string::npos) << serial.out;
    for (const char* jobs : {"--jobs=3", "--jobs=6"}) {
      std::vector<std::string> many = format;
      many.push_back(jobs);
      const programRun sideBySide = report(many);
      EXPECT_EQ(sideBySide.status, 1);
      EXPECT_EQ(sideBySide.out, serial.out) << jobs;
      std::vector<std::string> serialErrors = splitLines(serial.err);
      std::vector<std::string> errors = splitLines(sideBySide.err);
      std::sort(serialErrors.begin(), serialErrors.end());
      std::sort(errors.begin(), errors.end());
      EXPECT_EQ(errors, serialErrors) << jobs;  // each names its file; their order may differ
    }
    EXPECT_EQ(report(format).out, serial.out);  // the default: a thread a file, up to the CPUs
  }
}

// Reads what the terminal's master side receives until it holds text or the
// terminal closes (the program ended); false when kPatience passed first.
bool readTerminalUntil(int master, std::string& seen, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{master, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) {
      return false;  // EIO: every process holding the terminal has closed it
    }
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// A read that takes longer than a second shows how far it has come on a
// terminal, and the line is gone when the report prints. The input is a pipe
// that the test holds open until the line has appeared.
TEST(CaptureReport, ProgressOnATerminalWhileReadingTakesLong) {
  tempDirectory dir;
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string outPath = dir.file("report.txt");
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    execl(CAPTURE_REPORT_PATH, "capture-report", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(terminal);
  close(input[0]);
  close(out);
  const auto send = [&](uint32_t from, uint32_t to) {
    std::string lines;
    for (uint32_t i = from; i < to; ++i) {
      lines += std::to_string(i) + ",1797958162000000,1797958162000010\n";
    }
    ASSERT_EQ(write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  };
  send(0, 1000);
  std::string seen;
  EXPECT_TRUE(readTerminalUntil(master, seen, "\r\x1b[Kcapture-report: read 1000 lines")) << seen;
  send(1000, 1500);
  close(input[1]);
  readTerminalUntil(master, seen, "<the end>");  // until the terminal closes
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(howEnded(status), "exit 0");
  // Erased at the end: nothing after the erase, no line feed anywhere.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.substr(seen.size() - 4), "\r\x1b[K") << seen;
  EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
  std::ifstream report(outPath);
  const std::string text((std::istreambuf_iterator<char>(report)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(field(text, "records"), "1500");
}

// Off a terminal no progress is drawn, however long the read takes. Two
// reports read the same held-open input side by side, one with standard error
// a terminal, one a pipe: once the terminal's line has appeared, the read has
// taken over a second for both, and the pipe must still have nothing.
TEST(CaptureReport, NoProgressWhenStandardErrorIsNotATerminal) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int errPipe[2];
  ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  struct reader {
    pid_t pid = -1;
    int input = -1;  // the write end of its standard input
  };
  const auto start = [](int errFd) {
    int input[2];
    reader started;
    if (pipe2(input, O_CLOEXEC) != 0) {
      return started;
    }
    started.pid = fork();
    if (started.pid == 0) {
      dup2(input[0], STDIN_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      execl(CAPTURE_REPORT_PATH, "capture-report", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);
    started.input = input[1];
    return started;
  };
  reader piped = start(errPipe[1]);
  reader shown = start(terminal);
  close(errPipe[1]);
  close(terminal);
  ASSERT_GT(piped.pid, 0);
  ASSERT_GT(shown.pid, 0);
  std::string lines;
  for (uint32_t i = 0; i < 1000; ++i) {
    lines += std::to_string(i) + ",1797958162000000,1797958162000010\n";
  }
  for (const reader& r : {piped, shown}) {
    ASSERT_EQ(write(r.input, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  std::string seen;
  EXPECT_TRUE(readTerminalUntil(master, seen, "capture-report: read 1000 lines")) << seen;
  for (const reader& r : {piped, shown}) {
    close(r.input);
  }
  readTerminalUntil(master, seen, "<the end>");  // until the terminal closes
  close(master);
  std::string err;
  char buffer[4096];
  for (ssize_t got; (got = read(errPipe[0], buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<std::size_t>(got));
  }
  close(errPipe[0]);
  for (const reader& r : {piped, shown}) {
    int status = 0;
    ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
    EXPECT_EQ(howEnded(status), "exit 0");
  }
  EXPECT_EQ(err, "");
}

TEST(CaptureReport, AnUnreadableFileAmongSeveralLeavesTheOthersAndTheTotal) {
  tempDirectory dir;
  writeFile(dir.file("a.csv"), "0,1000,1010\n1,2000,2010\n");
  writeFile(dir.file("b.csv"), "0,5000,5030\n2,6000,6030\n");
  const programRun report = runProgram(
      CAPTURE_REPORT_PATH, {dir.file("a.csv"), dir.file("missing.csv"), dir.file("b.csv")});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.err, "capture-report: cannot read \"" + dir.file("missing.csv") +
                            "\": No such file or directory\n");
  EXPECT_NE(report.out.find("== " + dir.file("missing.csv") +
                            "\ncannot read: No such file or directory\n== " + dir.file("b.csv")),
            std::string::npos)
      << report.out;
  const std::size_t total = report.out.find("== total of 2 captures (1 more could not be read)\n");
  ASSERT_NE(total, std::string::npos) << report.out;
  EXPECT_EQ(field(report.out.substr(total), "records"), "4");
}

TEST(Tools, VersionIsOneLine) {
  for (const char* program : {SERVER_PATH, LOADGEN_PATH, CAPTURE_REPORT_PATH}) {
    const programRun version = runProgram(program, {"--version"});
    EXPECT_EQ(version.status, 0) << program;
    const std::vector<std::string> lines = splitLines(version.out);
    ASSERT_EQ(lines.size(), 1u) << version.out;
    const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    EXPECT_EQ(lines[0].rfind(name + " ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find_first_of("0123456789"), std::string::npos) << lines[0];
    EXPECT_EQ(version.err, "");
  }
}

}  // namespace
