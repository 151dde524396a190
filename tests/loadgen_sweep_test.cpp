// loadgen --sweep: stepped rates into the real receiver and into sockets of
// the test's own; each step's numbers against what arrived, Ctrl-C in a step
// and in a pause, the summary's lines and events, and the sweeps it refuses.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "command_line_cases.h"
#include "receiver.h"
#include "sequence_numbers.h"
#include "test_files.h"
#include "udp_sender.h"

namespace {

using nlohmann::json;

// Each stream's datagrams as the CSV has them: their 28-bit count and send
// time; a number that came twice fails the test.
std::map<uint32_t, std::map<uint64_t, uint64_t>> byStream(const std::vector<csvFields>& rows) {
  std::map<uint32_t, std::map<uint64_t, uint64_t>> streams;
  for (const csvFields& row : rows) {
    const auto word = static_cast<uint32_t>(row.loggedWord);
    EXPECT_TRUE(streams[streamOf(word)]
                    .emplace(word - firstSequence(streamOf(word)), row.loggedValue)
                    .second)
        << "twice: " << word;
  }
  return streams;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    all.push_back(line);
  }
  return all;
}

class LoadgenSweep : public ReceiverTest {};

// Three steps of 200 ms from two senders: each stream's numbers run on from
// step to step without a gap, each step's count in each stream is what
// arrived in its range, every datagram arrived once, and a pause lies
// between the steps' send times.
TEST_F(LoadgenSweep, NumbersRunOnPerStreamAndTheCountsAreWhatArrived) {
  start("sweep");
  ASSERT_FALSE(HasFatalFailure());
  const programRun run = runProgram(
      LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--sweep", "200:600:3", "--step-time",
                     "200ms", "--parallel", "2", "--stream", "6", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(waitForEmptyQueue(server));
  interruptAndExpectExport();
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["sweep"], json::parse(R"({"from_per_s": 200.0, "to_per_s": 600.0, "steps": 3,
      "spacing": "geometric", "step_s": 0.2, "pause_s": 0.2})"));
  const json& steps = doc["steps"];
  ASSERT_EQ(steps.size(), 3u) << run.out;

  const auto arrived = byStream(csv("sweep"));
  ASSERT_EQ(arrived.size(), 2u);
  std::map<uint32_t, uint64_t> next;  // each stream's next number, from 0
  uint64_t total = 0;
  uint64_t lastSendUs = 0;  // the previous step's last send time
  const double rates[] = {200, 200 * std::sqrt(3.0), 600};
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const json& step = steps[k];
    SCOPED_TRACE("step " + std::to_string(k + 1));
    EXPECT_EQ(step["step"], k + 1);
    EXPECT_NEAR(step["requested_rate_per_s"].get<double>(), rates[k], 0.001);
    EXPECT_EQ(step["cut_short"], false);
    ASSERT_EQ(step["streams"].size(), 2u);
    uint64_t sent = 0;
    uint64_t firstSendUs = UINT64_MAX;
    uint64_t stepLastUs = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      const json& part = step["streams"][i];
      const auto stream = part["stream"].get<uint32_t>();
      EXPECT_EQ(stream, 6 + i);
      const uint64_t first = part["first"].get<uint64_t>();
      const uint64_t count = part["sent"].get<uint64_t>();
      EXPECT_EQ(first, next[stream]) << "stream " << stream;
      // Never more than its share's schedule makes due in the step's time.
      EXPECT_LE(count, static_cast<uint64_t>(std::ceil(rates[k] / 2 * 0.2 - 1e-9)));
      EXPECT_GT(count, 0u);
      const std::map<uint64_t, uint64_t>& numbers = arrived.at(stream);
      const auto from = numbers.lower_bound(first);
      const auto to = numbers.lower_bound(first + count);
      EXPECT_EQ(static_cast<uint64_t>(std::distance(from, to)), count) << "stream " << stream;
      for (auto at = from; at != to; ++at) {
        firstSendUs = std::min(firstSendUs, at->second);
        stepLastUs = std::max(stepLastUs, at->second);
      }
      next[stream] = first + count;
      sent += count;
    }
    EXPECT_EQ(step["sent"], sent);
    EXPECT_NEAR(step["rate_per_s"].get<double>() * step["duration_s"].get<double>(),
                static_cast<double>(sent), 0.01);
    EXPECT_EQ(step["start_us"], firstSendUs);
    EXPECT_EQ(step["fell_short"], step["behind_schedule_ratio"].get<double>() > 0.01);
    // The pause of 200 ms between one step's last send and the next's first:
    // a busy machine may only lengthen it, unless it stalls loadgen for
    // 100 ms between a step's last look at the clock and that send.
    if (k > 0) {
      EXPECT_GT(firstSendUs, lastSendUs + 100'000);
    }
    lastSendUs = stepLastUs;
    total += sent;
  }
  // Every datagram that arrived lies in a step's range, and none is missing.
  for (const auto& [stream, numbers] : arrived) {
    EXPECT_EQ(numbers.size(), next[stream]) << "stream " << stream;
    EXPECT_EQ(numbers.rbegin()->first + 1, next[stream]) << "stream " << stream;
  }
  EXPECT_EQ(doc["sent"], total);
  EXPECT_EQ(doc["capture_report_sent"],
            "--sent 6=" + std::to_string(next[6]) + " --sent 7=" + std::to_string(next[7]));
}

// Ctrl-C in a step ends it there, listed with what it sent and marked cut
// short; in a pause it ends the sweep at once with the steps done, none cut
// short. The counts are what arrived.
TEST_F(LoadgenSweep, CtrlCInAStepOrAPauseEndsItWithTheStepsSoFar) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    const char* awaited;  // on standard output before Ctrl-C
    bool cutShort;
  } cases[] = {
      // An hour's step: Ctrl-C comes in its middle.
      {"in a step",
       {"--sweep", "300:600:2", "--step-time", "1h", "--format", "ndjson"},
       "{\"event\": \"interval\"",
       true},
      // An hour's pause after a step of 200 ms: Ctrl-C comes in it.
      {"in a pause",
       {"--sweep", "300:600:3", "--step-time", "200ms", "--step-pause", "1h", "--format", "ndjson"},
       "{\"event\": \"step\", \"step\": 1,",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start("cut");
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> args = {"127.0.0.1", std::to_string(port)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    childProcess sender = startProgram(LOADGEN_PATH, args, "/tmp");
    ASSERT_TRUE(readOutputUntil(sender, [&](const childProcess& p) {
      return p.out.find(c.awaited) != std::string::npos;
    })) << sender.out;
    ASSERT_EQ(kill(sender.pid, SIGINT), 0);
    ASSERT_EQ(howEnded(waitForExit(sender)), "exit 0") << sender.err;
    ASSERT_TRUE(waitForEmptyQueue(server));
    interruptAndExpectExport();
    const std::vector<std::string> events = lines(sender.out);
    ASSERT_FALSE(events.empty());
    const json end = json::parse(events.back());
    ASSERT_EQ(end["steps"].size(), 1u) << sender.out;
    const json& step = end["steps"][0];
    EXPECT_EQ(step["cut_short"], c.cutShort);
    EXPECT_EQ(step["streams"][0]["first"], 0);
    // The step's event, as it ended, is the summary's step.
    const auto event = std::find_if(events.begin(), events.end(), [](const std::string& line) {
      return line.starts_with("{\"event\": \"step\"");
    });
    ASSERT_NE(event, events.end()) << sender.out;
    json fromEvent = json::parse(*event);
    fromEvent.erase("event");
    EXPECT_EQ(fromEvent, step);
    EXPECT_EQ(step["sent"], end["sent"]);
    EXPECT_EQ(csv("cut").size(), step["sent"].get<std::size_t>());
    // capture-report reads the sweep as Ctrl-C left it: fewer steps than
    // asked, the last marked where Ctrl-C cut it short.
    writeFile(dir.file("sweep.json"), events.back());
    const programRun report =
        runProgram(CAPTURE_REPORT_PATH, {"--steps", "sweep.json", "servercut.csv"}, dir.path());
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find("no loss up to "), std::string::npos) << report.out;
    EXPECT_EQ(report.out.find("CUT SHORT (Ctrl-C") != std::string::npos, c.cutShort) << report.out;
    stop();
  }
}

// The text summary: the run's line, then a line a step with its rates, its
// count and each stream's range, and the loud mark where the sender, not the
// receiver, set the rate. 100 M a second is past any one core.
TEST(LoadgenSweepText, ALineAStepAndALoudMarkWhereTheSenderFellShort) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);  // takes what fits, unread
  const programRun run = runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--sweep",
                                                   "300:100M:2", "--step-time", "200ms"});
  close(sink);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_EQ(out.size(), 3u) << run.out;
  EXPECT_TRUE(out[0].starts_with("sent ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("step 1 of 2: asked 300.0/s, sent ")) << out[1];
  EXPECT_NE(out[1].find(" datagrams in 0.2"), std::string::npos) << out[1];
  EXPECT_NE(out[1].find("; stream 0=0+"), std::string::npos) << out[1];
  EXPECT_TRUE(out[2].starts_with("step 2 of 2: asked 100000000.0/s, sent ")) << out[2];
  unsigned long long first = 0;
  ASSERT_EQ(std::sscanf(out[1].c_str(), "step 1 of 2: asked 300.0/s, sent %*f/s, %llu", &first), 1);
  EXPECT_NE(out[2].find("; stream 0=" + std::to_string(first) + "+"), std::string::npos) << out[2];
  EXPECT_NE(out[2].find("; SENDER FELL SHORT: "), std::string::npos) << out[2];
  EXPECT_TRUE(out[2].ends_with("% behind its schedule")) << out[2];
  // One warning for the sweep, naming the step that fell short (and step 1
  // too, should a busy machine have held it back).
  EXPECT_TRUE(run.err.starts_with("loadgen: warning: ")) << run.err;
  EXPECT_EQ(run.err.find("warning", run.err.find("warning") + 1), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" of 2 steps fell more than 1% behind "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" 2), the most step 2: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(", 100000000 requested"), std::string::npos) << run.err;
}

// The event stream: the start, a step event as each step ends, before the
// end events, each the end's element; the whole run's end the last line.
TEST(LoadgenSweepEvents, AStepEventEachThenTheEndWithTheSteps) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);
  const programRun run =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--sweep", "300:500:3", "-d",
                                "200ms", "--step-pause", "50ms", "--spacing", "linear",
                                "--parallel", "2", "--format", "ndjson"});
  close(sink);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<json> events;
  for (const std::string& line : lines(run.out)) {
    events.push_back(json::parse(line));
  }
  std::vector<std::string> kinds;
  for (const json& event : events) {
    kinds.push_back(event["event"]);
  }
  // Three starts, three steps, three ends (an interval only if a second passed).
  std::erase(kinds, "interval");
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "start", "start", "step", "step", "step",
                                             "end", "end", "end"}));
  const json& end = events.back();
  EXPECT_FALSE(end.contains("stream"));
  EXPECT_EQ(end["sweep"]["spacing"], "linear");
  EXPECT_EQ(end["sweep"]["pause_s"], 0.05);
  EXPECT_EQ(events[2]["sweep"], end["sweep"]);  // the whole run's start says it too
  ASSERT_EQ(end["steps"].size(), 3u);
  std::size_t k = 0;
  for (json event : events) {
    if (event["event"] == "step") {
      event.erase("event");
      EXPECT_EQ(event, end["steps"][k]) << k;
      EXPECT_EQ(event["requested_rate_per_s"], 300.0 + 100.0 * static_cast<double>(k));
      ++k;
    }
  }
}

// Every sweep that cannot be run as asked: status 1, nothing on standard
// output, one line that says why.
TEST(LoadgenSweepRefusals, EachWithItsReason) {
  const std::string to = "127.0.0.1";
  const std::string sweep =
      " for --sweep (FROM:TO:STEPS, the rates of the first and the last step in datagrams a "
      "second (k or K a thousand, M a million), FROM above 0, TO above FROM and at most 1000M, "
      "and from 2 to 1000 steps, as in 1k:10k:8)";
  struct {
    std::vector<std::string> args;
    std::string error;
  } const cases[] = {
      {{"--sweep", "1k:2k", "-d", "1"}, "invalid value \"1k:2k\"" + sweep},
      {{"--sweep", "2k:1k:3", "-d", "1"}, "invalid value \"2k:1k:3\"" + sweep},
      {{"--sweep", "1k:1k:3", "-d", "1"}, "invalid value \"1k:1k:3\"" + sweep},
      {{"--sweep", "0:1k:3", "-d", "1"}, "invalid value \"0:1k:3\"" + sweep},
      {{"--sweep", "1k:2k:1", "-d", "1"}, "invalid value \"1k:2k:1\"" + sweep},
      {{"--sweep", "1k:2k:1001", "-d", "1"}, "invalid value \"1k:2k:1001\"" + sweep},
      {{"--sweep", "1k:1001M:3", "-d", "1"}, "invalid value \"1k:1001M:3\"" + sweep},
      {{"--sweep", "1k:2k:3:4", "-d", "1"}, "invalid value \"1k:2k:3:4\"" + sweep},
      {{"--sweep", "1k:2k:3", "--spacing", "log", "-d", "1"},
       "invalid value \"log\" for --spacing (geometric or linear)"},
      {{"--sweep", "1k:2k:3", "--step-time", "0"},
       "invalid value \"0\" for --step-time (a time above 0 and at most 1000h: a number with ms, "
       "s, m (minutes) or h, seconds when bare, as in 500ms, 2s or 1m)"},
      {{"--sweep", "1k:2k:3", "-d", "1", "--step-pause", "-1s"},
       "invalid value \"-1s\" for --step-pause (a time from 0 to 1000h: a number with ms, s, m "
       "(minutes) or h, seconds when bare, as in 200ms)"},
      {{"--sweep", "1k:2k:3", "-d", "1", "-r", "5k"},
       "--sweep gives each step its rate, and --rate the run one rate: give one of them"},
      {{"--sweep", "1k:2k:3", "-d", "1", "-c", "500"},
       "--sweep ends each step at its time, and --count would end the run at a count: give one "
       "of them"},
      {{"--sweep", "1k:2k:3"},
       "--sweep needs each step's time: --step-time T, or --duration T, which with --sweep is "
       "each step's time"},
      {{"--sweep", "1k:2k:3", "--step-time", "1", "-d", "10"},
       "--step-time and --duration both give a sweep's step time: give one (with --sweep, "
       "--duration is each step's time, not the run's)"},
      {{"--spacing", "linear"}, "--spacing spaces the rates of a sweep's steps (--sweep)"},
      {{"--step-time", "1s"},
       "--step-time is the time of a sweep's steps (--sweep); a run's is --duration"},
      {{"--step-pause", "1s"}, "--step-pause is the pause between a sweep's steps (--sweep)"},
      {{"--sweep", "100000000:164306689:2", "-d", "1"},
       "--sweep from 100000000 to 164306689 a second in 2 steps of 1 s sends up to 264306689 "
       "numbers in each stream, past the 264306688 (2^28 - 4128768) below which a stream's "
       "numbers neither wrap nor come near enough to the top of their 28 bits for "
       "capture-report to read the stream and the next as one counter: shorter steps, fewer or "
       "slower ones, or more senders (--parallel)"},
      {{"--sweep", "1M:1000M:1000", "--step-time", "1000h", "--parallel", "16"},
       "--sweep from 1000000 to 1000000000 a second in 1000 steps of 3600000 s sends up to "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {to, "9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const programRun result = runProgram(LOADGEN_PATH, args);
    const std::string shown = shownArguments(args);
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_TRUE(result.err.starts_with("loadgen: " + c.error)) << shown << "\n" << result.err;
    EXPECT_TRUE(result.err.ends_with(" (try 'loadgen --help')\n")) << shown << "\n" << result.err;
    EXPECT_EQ(result.out, "") << shown;
  }
}

}  // namespace
