// loadgen, run as a user runs it.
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

}  // namespace
