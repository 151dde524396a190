// loadgen --parallel: several senders, each its own stream, into the real
// receiver and into sockets of the test's own; Ctrl-C in their long waits;
// and the event stream of --format ndjson read line by line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "receiver.h"
#include "sequence_numbers.h"
#include "udp_sender.h"

namespace {

using nlohmann::json;

// The whitespace-separated words of text, as a shell would split an option
// text without quotes.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string word; in >> word;) {
    all.push_back(word);
  }
  return all;
}

// Waits for a datagram on fd, up to kPatience; returns whether one came and
// takes it.
bool receiveOne(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(kPatience.count())) != 1) {
    return false;
  }
  char datagram[64];
  return recv(fd, datagram, sizeof datagram, 0) > 0;
}

class LoadgenParallel : public ReceiverTest {};

// Every stream's numbers arrive exactly once, none lost, and the summary's
// counts are the CSV's: each stream's, and the whole run's.
TEST_F(LoadgenParallel, EveryStreamsNumbersArriveOnceAndTheCountsAreTheCsvs) {
  start("parallel");
  ASSERT_FALSE(HasFatalFailure());
  // 3001 in all: the first stream sends one more than the others.
  const programRun run =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--parallel", "3", "--stream",
                                "4", "-c", "3001", "-r", "3000", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(waitForEmptyQueue(server));
  interruptAndExpectExport();
  const json doc = json::parse(run.out);
  ASSERT_EQ(doc["parallel"], 3);
  ASSERT_EQ(doc["streams"].size(), 3u);
  EXPECT_EQ(doc["sent"], 3001);
  EXPECT_EQ(doc["stream"], 4);
  EXPECT_EQ(doc["requested_rate_per_s"], 3000.0);

  std::map<uint32_t, std::set<uint32_t>> numbers;  // each stream's, as the CSV has them
  const std::vector<csvFields> rows = csv("parallel");
  for (const csvFields& row : rows) {
    const auto word = static_cast<uint32_t>(row.loggedWord);
    EXPECT_TRUE(numbers[streamOf(word)].insert(word - firstSequence(streamOf(word))).second)
        << "twice: " << word;
  }
  EXPECT_EQ(rows.size(), 3001u);
  uint64_t total = 0;
  std::string sentOptions;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& one = doc["streams"][i];
    const uint32_t stream = 4 + static_cast<uint32_t>(i);
    EXPECT_EQ(one["stream"], stream);
    EXPECT_EQ(one["requested_rate_per_s"], 1000.0);
    const uint64_t sent = one["sent"].get<uint64_t>();
    EXPECT_EQ(sent, i == 0 ? 1001u : 1000u);
    ASSERT_EQ(numbers[stream].size(), sent) << "stream " << stream;
    // 0 to sent - 1, each once: the set's largest is sent - 1.
    EXPECT_EQ(*numbers[stream].rbegin(), sent - 1) << "stream " << stream;
    EXPECT_EQ(one["capture_report_sent"],
              "--sent " + std::to_string(stream) + "=" + std::to_string(sent));
    total += sent;
    sentOptions +=
        (i == 0 ? "--sent " : " --sent ") + std::to_string(stream) + "=" + std::to_string(sent);
  }
  EXPECT_EQ(numbers.size(), 3u);
  EXPECT_EQ(total, doc["sent"].get<uint64_t>());
  ASSERT_EQ(doc["capture_report_sent"], sentOptions);

  // The option text as it stands is what capture-report takes: no loss.
  std::vector<std::string> args = words(doc["capture_report_sent"].get<std::string>());
  args.insert(args.begin(), {"--format", "json"});
  args.push_back(dir.file("serverparallel.csv"));
  const programRun report = runProgram(CAPTURE_REPORT_PATH, args);
  ASSERT_EQ(report.status, 0) << report.err;
  const json figures = json::parse(report.out).at("total").at("sequence");
  EXPECT_EQ(figures.at("lost"), 0) << report.out;
  EXPECT_EQ(figures.at("sent"), 3001) << report.out;
  EXPECT_EQ(figures.at("duplicates"), 0) << report.out;
}

// The text summary: a line for each stream, then the whole run's, whose
// capture-report option names every stream.
TEST(LoadgenParallelText, ALineForEachStreamThenTheWholeRun) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);
  // Streams 13 to 15: the last that fit.
  const programRun run = runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c", "8",
                                                   "--parallel", "3", "--stream", "13"});
  close(sink);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].rfind("stream 13: sent 3 datagrams in ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("stream 14: sent 3 datagrams in ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("stream 15: sent 2 datagrams in ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("sent 8 datagrams in ", 0), 0u) << lines[3];
  const std::string all = "; capture-report --sent 13=3 --sent 14=3 --sent 15=2";
  EXPECT_EQ(lines[3].substr(lines[3].size() - all.size()), all) << lines[3];
  // Each stream's line names its own stream, stream 0 too: a bare --sent N
  // would count every stream that arrived.
  const int again = boundLoopbackSocket(port);
  const programRun fromZero =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c", "5", "--parallel", "2"});
  close(again);
  ASSERT_EQ(fromZero.status, 0) << fromZero.err;
  for (const char* named : {"; capture-report --sent 0=3\nstream 1: ",
                            "; capture-report --sent 1=2\nsent 5 datagrams in ",
                            "; capture-report --sent 0=3 --sent 1=2\n"}) {
    EXPECT_NE(fromZero.out.find(named), std::string::npos) << named << "\n" << fromZero.out;
  }
}

// Each sender's Poisson seed is the run's plus its place, and named; its
// source port --bind's plus its place.
TEST(LoadgenParallelSeeds, EachSendersSeedAndSourceAreNamed) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);
  const programRun run =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c", "40", "-r", "4000",
                                "--parallel", "4", "--schedule", "poisson", "--seed",
                                "9007199254740990", "--format", "json", "--bind", "127.0.0.1"});
  close(sink);
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["seed"], 9007199254740990u);
  const uint64_t seeds[] = {9007199254740990u, 9007199254740991u, 0, 1};  // wrapping at 2^53
  std::set<int> sourcePorts;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(doc["streams"][i]["seed"], seeds[i]) << i;
    EXPECT_EQ(doc["streams"][i]["sent"], 10) << i;
    EXPECT_EQ(doc["streams"][i]["source"], "127.0.0.1") << i;
    sourcePorts.insert(doc["streams"][i]["source_port"].get<int>());
  }
  EXPECT_EQ(sourcePorts.size(), 4u);  // a socket each
}

// With fewer CPUs than senders they share them, and standard error says so;
// with enough each has one of its own.
TEST(LoadgenParallelCpus, SendersTakeACpuEachOrShareAndSaySo) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (!CPU_ISSET(first, &set)) {
    ++first;
  }
  const programRun shared =
      runProgram("/usr/bin/taskset",
                 {"-c", std::to_string(first), LOADGEN_PATH, "127.0.0.1", std::to_string(port),
                  "-c", "30", "--parallel", "3", "--format", "json"});
  ASSERT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(shared.err, "loadgen: 3 senders share the 1 CPU of its CPU set\n");
  const json sharing = json::parse(shared.out);
  for (const json& one : sharing["streams"]) {
    EXPECT_EQ(one["cpu"], first);
  }
  const programRun own = runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c", "20",
                                                   "--parallel", "2", "--format", "json"});
  close(sink);
  ASSERT_EQ(own.status, 0) << own.err;
  const json doc = json::parse(own.out);
  if (CPU_COUNT(&set) >= 2) {
    EXPECT_EQ(own.err, "");
    EXPECT_NE(doc["streams"][0]["cpu"], doc["streams"][1]["cpu"]);
  }
  for (const json& one : doc["streams"]) {
    EXPECT_TRUE(CPU_ISSET(one["cpu"].get<int>(), &set)) << one["cpu"];
  }
}

// Ctrl-C wakes every sender from its wait, however long: at 3 datagrams an
// hour between them each waits 20 minutes after its first, far beyond the
// patience the exit is awaited with.
TEST(LoadgenParallelCtrlC, StopsEverySenderInItsLongWait) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);
  for (const char* parallel : {"1", "3"}) {
    childProcess sender = startProgram(LOADGEN_PATH,
                                       {"127.0.0.1", std::to_string(port), "-r", "0.000833", "-d",
                                        "100h", "--parallel", parallel, "--format", "json"},
                                       "/tmp");
    // Each sender's first datagram goes out at the start; then it waits.
    const int senders = std::stoi(parallel);
    for (int i = 0; i < senders; ++i) {
      ASSERT_TRUE(receiveOne(sink)) << "datagram " << i;
    }
    ASSERT_EQ(kill(sender.pid, SIGINT), 0);
    const std::optional<int> status = waitForExit(sender);
    ASSERT_EQ(howEnded(status), "exit 0") << sender.err;
    const json doc = json::parse(sender.out);
    EXPECT_EQ(doc["sent"], senders);
    EXPECT_EQ(doc["streams"].size(), static_cast<std::size_t>(senders));
  }
  close(sink);
}

// The event stream: a line for each stream and the whole run at the start,
// at each interval and at the end, the whole run's last; every line one JSON
// object, its totals the streams' sums.
TEST(LoadgenEvents, TheStreamReadLineByLineAddsUp) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);
  childProcess sender =
      startProgram(LOADGEN_PATH,
                   {"127.0.0.1", std::to_string(port), "-r", "300", "-d", "100h", "--parallel", "3",
                    "--stream", "2", "--format", "ndjson", "--seed", "7", "--schedule", "poisson"},
                   "/tmp");
  // Two intervals' total lines, each the last of its group: flushed as written.
  ASSERT_TRUE(readOutputUntil(sender, [](const childProcess& p) {
    std::size_t totals = 0;
    for (std::size_t at = 0;
         (at = p.out.find("{\"event\": \"interval\", \"elapsed_s\"", at)) != std::string::npos;
         ++at) {
      ++totals;
    }
    return totals >= 2 && p.out.back() == '\n';
  })) << sender.out;
  ASSERT_EQ(kill(sender.pid, SIGINT), 0);
  const std::optional<int> status = waitForExit(sender);
  ASSERT_EQ(howEnded(status), "exit 0") << sender.err;
  close(sink);

  std::vector<json> events;
  std::istringstream in(sender.out);
  for (std::string line; std::getline(in, line);) {
    events.push_back(json::parse(line));  // one object a line, or the test fails here
    ASSERT_TRUE(events.back().is_object()) << line;
    for (const auto& [key, value] : events.back().items()) {
      EXPECT_FALSE(value.is_object() || value.is_array()) << "not flat: " << line;
    }
  }
  ASSERT_GE(events.size(), 4u + 8u + 4u);
  // The start: each stream's, then the whole run's.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]["event"], "start") << events[i];
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["stream"], 2 + i);
    EXPECT_EQ(events[i]["seed"], 7 + i);
    EXPECT_EQ(events[i]["requested_rate_per_s"], 100.0);
  }
  EXPECT_FALSE(events[3].contains("stream"));
  EXPECT_EQ(events[3]["parallel"], 3);
  EXPECT_EQ(events[3]["requested_rate_per_s"], 300.0);
  EXPECT_EQ(events[3]["seed"], 7);
  EXPECT_TRUE(events[3]["count"].is_null());
  EXPECT_EQ(events[3]["requested_duration_s"], 360000.0);

  // The intervals: groups of four, the streams' then their total.
  std::size_t at = 4;
  uint64_t lastTotal = 0;
  std::size_t intervals = 0;
  for (; at + 4 <= events.size() && events[at]["event"] == "interval"; at += 4) {
    uint64_t sent = 0;
    uint64_t inInterval = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const json& one = events[at + i];
      EXPECT_EQ(one["event"], "interval");
      EXPECT_EQ(one["stream"], 2 + i) << one;
      sent += one["sent"].get<uint64_t>();
      inInterval += one["interval_sent"].get<uint64_t>();
      EXPECT_GE(one["behind_schedule_s"].get<double>(), 0);
    }
    const json& total = events[at + 3];
    EXPECT_FALSE(total.contains("stream")) << total;
    EXPECT_EQ(total["sent"], sent);
    EXPECT_EQ(total["interval_sent"], inInterval);
    EXPECT_EQ(total["sent"].get<uint64_t>() - lastTotal, inInterval);
    EXPECT_GT(total["rate_per_s"].get<double>(), 0);
    lastTotal = sent;
    ++intervals;
  }
  EXPECT_GE(intervals, 2u);
  // The end: each stream's summary, then the whole run's, last.
  ASSERT_EQ(events.size(), at + 4) << sender.out;
  uint64_t sent = 0;
  uint64_t refused = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& one = events[at + i];
    EXPECT_EQ(one["event"], "end");
    EXPECT_EQ(one["stream"], 2 + i);
    sent += one["sent"].get<uint64_t>();
    refused += one["refused"].get<uint64_t>();
  }
  const json& end = events.back();
  EXPECT_EQ(end["event"], "end");
  EXPECT_FALSE(end.contains("stream"));
  EXPECT_EQ(end["sent"], sent);
  EXPECT_EQ(end["refused"], refused);
  EXPECT_GE(sent, lastTotal);
  EXPECT_EQ(end["capture_report_sent"], "--sent 2=" + events[at]["sent"].dump() +
                                            " --sent 3=" + events[at + 1]["sent"].dump() +
                                            " --sent 4=" + events[at + 2]["sent"].dump());
  EXPECT_NEAR(end["rate_per_s"].get<double>() * end["duration_s"].get<double>(),
              static_cast<double>(sent), 0.01);
}

}  // namespace
