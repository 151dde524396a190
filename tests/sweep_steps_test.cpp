// capture-report --steps: a rate sweep's table of steps and its result, from
// small captures and loadgen's summaries made to order (sweep_fixtures.h):
// the prefix rule and the bound, the rates from the send times, the sender's
// marks, the records outside the steps, the summaries refused, and the rows
// in every format.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "sweep_fixtures.h"
#include "test_files.h"

namespace {

using nlohmann::json;

struct sweepRun {
  programRun run;
  json document;  // with --format json
};

// capture-report over the capture and its summary, in a folder of its own.
programRun report(const sweepCapture& sweep, std::vector<std::string> args,
                  const tempDirectory& dir) {
  writeFile(dir.file("sweep.csv"), sweep.csv);
  writeFile(dir.file("sweep.json"), sweep.summary.dump(1));
  args.insert(args.begin(), {"--steps", "sweep.json"});
  args.push_back("sweep.csv");
  return runProgram(CAPTURE_REPORT_PATH, args, dir.path());
}

// The capture's JSON figures of the sweep: its "sweep" and "steps".
json sweepJson(const sweepCapture& sweep, std::vector<std::string> args = {}) {
  tempDirectory dir;
  args.insert(args.begin(), {"--format", "json"});
  const programRun run = report(sweep, args, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << run.out;
  return document.is_discarded() ? json::object() : document["captures"][0];
}

std::string textOf(const sweepCapture& sweep, std::vector<std::string> args = {}) {
  tempDirectory dir;
  const programRun run = report(sweep, args, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// A step of counts per stream, losing lost numbers of stream 0.
plannedSweepStep losing(double asked, std::vector<uint64_t> counts, uint64_t lost) {
  plannedSweepStep step = evenStep(asked, std::move(counts));
  for (uint64_t i = 0; i < lost; ++i) {
    step.lost.insert({0, 3 + i});
  }
  return step;
}

TEST(Sweep, TheResultIsTheHighestStepBelowTheFirstThatLosesBeyondTheBound) {
  // Steps of 100 numbers at 1000/s to 5000/s (one stream, gaps of whole
  // microseconds), each losing as listed.
  const double rates[] = {1000, 2000, 4000, 5000};
  const struct {
    const char* what;
    std::vector<uint64_t> lost;
    std::vector<std::string> args;
    const char* line;
    const char* limit;
    uint64_t step;
  } cases[] = {
      {"a lossy step ends the search: a clean step above it does not raise the result",
       {0, 0, 2, 0},
       {},
       "highest rate without loss: 2000.0/s (asked 2000.0/s)",
       "between",
       2},
      {"a later lossy step, the same",
       {0, 3, 0, 0},
       {},
       "highest rate without loss: 1000.0/s (asked 1000.0/s)",
       "between",
       1},
      {"no step loses",
       {0, 0, 0, 0},
       {},
       "no loss up to 5000.0/s, the highest step: the limit lies above",
       "above",
       4},
      {"the lowest step loses",
       {1, 0, 0, 0},
       {},
       "loss from the lowest step, 1000.0/s (asked 1000.0/s): the limit lies below",
       "below",
       1},
      {"within the bound: 1 % and 2 % of 100 at a bound of 0.02",
       {1, 2, 3, 0},
       {"--loss-bound", "0.02"},
       "highest rate within loss 0.02: 2000.0/s (asked 2000.0/s)",
       "between",
       2},
      {"every step within the bound",
       {1, 2, 2, 1},
       {"--loss-bound", "0.02"},
       "loss within 0.02 up to 5000.0/s, the highest step: the limit lies above",
       "above",
       4},
      {"the lowest beyond the bound",
       {5, 0, 0, 0},
       {"--loss-bound", "0.02"},
       "loss above 0.02 from the lowest step, 1000.0/s (asked 1000.0/s): the limit lies below",
       "below",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<plannedSweepStep> steps;
    for (std::size_t k = 0; k < 4; ++k) {
      steps.push_back(losing(rates[k], {100}, c.lost[k]));
    }
    const sweepCapture sweep = makeSweep(steps);
    const json capture = sweepJson(sweep, c.args);
    ASSERT_EQ(capture["steps"].size(), 4u) << capture.dump();
    EXPECT_EQ(capture["sweep"]["result"], c.line);
    EXPECT_EQ(capture["sweep"]["limit"], c.limit);
    EXPECT_EQ(capture["sweep"]["result_step"], c.step);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(capture["steps"][k]["lost"], c.lost[k]) << k;
    }
    const std::string text = textOf(sweep, c.args);
    std::string line = "\n";
    line.append(c.line).append("\n");
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

// Two streams sent at rates of their own, losing the lowest and highest
// numbers of a step, duplicating some and one stalling after its lowest
// number received, which arrives last: the rate sent is each stream's from
// its lowest and highest numbers received, whatever their order of arrival,
// summed; the losses count numbers, not copies; the delays are the step's
// own.
TEST(Sweep, EachStepsFiguresComeFromItsOwnNumbersAndSendTimes) {
  std::vector<plannedSweepStep> steps(2);
  steps[0].asked = 3000;
  steps[0].streams = {{0, 100, 1000}, {1, 250, 400}};  // 1000/s and 2500/s
  steps[0].lost = {{0, 0}, {1, 249}, {1, 100}};
  steps[0].duplicated = {{0, 5}, {1, 7}};
  steps[0].delayUs = [](uint32_t stream, uint64_t i) {
    return static_cast<int64_t>(stream == 0 && i == 1 ? 5000 : 20 + i % 50 + stream * 100);
  };
  // Stream 0 stalls 2 ms after number 1: 98 numbers in 100 ms, 980/s.
  steps[0].stallUs = [](uint32_t stream, uint64_t i) -> uint64_t {
    return stream == 0 && i > 1 ? 2000 : 0;
  };
  steps[1].asked = 6000;
  steps[1].streams = {{0, 200, 500}, {1, 500, 200}};  // 2000/s and 5000/s
  steps[1].delayUs = [](uint32_t, uint64_t i) { return static_cast<int64_t>(400 + i % 7); };
  // Stream 1's sender begins the step 3 ms after stream 0's.
  steps[1].stallUs = [](uint32_t stream, uint64_t) -> uint64_t { return stream == 1 ? 3000 : 0; };
  const sweepCapture sweep = makeSweep(steps);
  const json capture = sweepJson(sweep);
  ASSERT_EQ(capture["steps"].size(), 2u) << capture.dump();
  const json& first = capture["steps"][0];
  EXPECT_DOUBLE_EQ(first["rate_per_s"].get<double>(), 980.0 + 2500.0);
  EXPECT_EQ(first["sent"], 350);
  EXPECT_EQ(first["received"], 347);
  EXPECT_EQ(first["lost"], 3);
  EXPECT_DOUBLE_EQ(first["loss_ratio"].get<double>(), 3.0 / 350);
  EXPECT_DOUBLE_EQ(capture["steps"][1]["rate_per_s"].get<double>(), 7000.0);
  EXPECT_EQ(capture["steps"][1]["lost"], 0);
  // The receive rate, each stream's summed, and the delays by nearest rank,
  // over the step's first copies as they were made.
  for (std::size_t k = 0; k < 2; ++k) {
    std::vector<int64_t> delays;
    double receiveRate = 0;
    for (const auto& [stream, copies] : sweep.arrived[k]) {
      uint64_t low = UINT64_MAX, high = 0;
      for (const auto& [send, receive] : copies) {
        delays.push_back(static_cast<int64_t>(receive - send));
        low = std::min(low, receive);
        high = std::max(high, receive);
      }
      receiveRate += static_cast<double>(copies.size() - 1) * 1e6 / static_cast<double>(high - low);
    }
    std::sort(delays.begin(), delays.end());
    const auto rank = [&](double p) {
      return delays[static_cast<std::size_t>(std::ceil(p * static_cast<double>(delays.size()))) -
                    1];
    };
    const json& step = capture["steps"][k];
    EXPECT_EQ(step["delay_p50_us"], rank(0.50)) << k;
    EXPECT_EQ(step["delay_p99_us"], rank(0.99)) << k;
    EXPECT_DOUBLE_EQ(step["receive_rate_per_s"].get<double>(), receiveRate) << k;
  }
  EXPECT_EQ(capture["sweep"]["outside_steps"], 0);
  EXPECT_EQ(capture["sweep"]["result"],
            "loss from the lowest step, 3480.0/s (asked 3000.0/s): the limit lies below");
  // Without send times the rates sent and the delays are left out, and the
  // result takes the summary's rate.
  const json blind = sweepJson(sweep, {"--send-time", "none"});
  EXPECT_TRUE(blind["steps"][0]["rate_per_s"].is_null());
  EXPECT_TRUE(blind["steps"][0]["delay_p50_us"].is_null());
  EXPECT_EQ(blind["steps"][0]["lost"], 3);
  const std::string text = textOf(sweep, {"--send-time", "none"});
  EXPECT_NE(text.find("   1      3000.0           -"), std::string::npos) << text;
}

TEST(Sweep, WhereTheSenderFellShortTheRowAndTheResultSaySo) {
  // Four steps of 100 at 1000/s to 4000/s; step 4 loses, so step 3 is the result.
  const struct {
    const char* what;
    std::size_t step;      // from 0: the step whose sender fell short
    bool summary;          // its summary's fell_short
    uint64_t gapUs;        // its send times' gap; 0: as asked
    const char* mark;      // its row's, or nullptr for none
    bool inResult;         // the result line names it
    bool poisson = false;  // the summary's schedule: its rate random around the rate asked
  } cases[] = {
      {"the summary says so", 1, true, 0, "SENDER FELL SHORT (summary)", true},
      {"the send times say so: 1000/s asked 0.98 of", 0, false, 1021,
       "SENDER FELL SHORT (send times)", true},
      {"both", 2, true, 400, "SENDER FELL SHORT (summary and send times)", true},
      {"within 1 %: 0.995 of the rate asked", 0, false, 1005, nullptr, false},
      {"above the result, the mark but not in the result", 3, true, 0,
       "SENDER FELL SHORT (summary)", false},
      {"poisson: its send times 0.98 of the rate asked are no mark", 0, false, 1021, nullptr, false,
       true},
      {"poisson: its summary's mark stands", 1, true, 0, "SENDER FELL SHORT (summary)", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<plannedSweepStep> steps;
    for (const double rate : {1000.0, 2000.0, 3000.0, 4000.0}) {
      steps.push_back(evenStep(rate, {100}));
    }
    steps[3].lost.insert({0, 50});
    steps[c.step].fellShort = c.summary;
    if (c.gapUs != 0) {
      steps[c.step].streams[0].gapUs = c.gapUs;
    }
    sweepCapture sweep = makeSweep(steps);
    if (c.poisson) {
      sweep.summary["schedule"] = "poisson";
    }
    const std::string text = textOf(sweep);
    const std::vector<std::string> lines = splitLines(text);
    const auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("   " + std::to_string(c.step + 1) + " ");
    });
    ASSERT_NE(row, lines.end()) << text;
    if (c.mark != nullptr) {
      EXPECT_TRUE(row->ends_with(c.mark)) << *row;
    } else {
      EXPECT_EQ(row->find("SHORT"), std::string::npos) << *row;
    }
    const std::string result = field(text, "highest rate without loss");
    EXPECT_EQ(result.find("SENDER FELL SHORT at step " + std::to_string(c.step + 1) +
                          ": the sender, not the receiver, may have been the bottleneck") !=
                  std::string::npos,
              c.inResult)
        << result;
    const json capture = sweepJson(sweep);
    ASSERT_EQ(capture["steps"].size(), 4u) << capture.dump();
    EXPECT_EQ(capture["steps"][c.step]["fell_short"], c.mark != nullptr);
    EXPECT_EQ(capture["sweep"]["sender_fell_short"], c.inResult ? 1 : 0);
  }
}

TEST(Sweep, RecordsOutsideTheStepsAreCountedAndACaptureOfAnotherSweepHasNoResult) {
  sweepCapture sweep = makeSweep({evenStep(1000, {100}), losing(2000, {100}, 1)});
  // Strays: another stream's, and numbers past the last step's.
  sweep.csv += std::to_string(uint64_t{3} << 28 | 5) + "," + std::to_string(kSweepStartUs) + "," +
               std::to_string(kSweepStartUs + 40) + "\n";
  sweep.csv += "400," + std::to_string(kSweepStartUs + 2'000'000) + "," +
               std::to_string(kSweepStartUs + 2'000'040) + "\n";
  const json capture = sweepJson(sweep);
  EXPECT_EQ(capture["sweep"]["outside_steps"], 2);
  EXPECT_EQ(capture["sweep"]["inside_steps"], 199);
  EXPECT_EQ(capture["sweep"]["result"], "highest rate without loss: 1000.0/s (asked 1000.0/s)");
  EXPECT_NE(textOf(sweep).find("\noutside the steps: 2 records"), std::string::npos);

  // The summary of another run: its numbers begin where this capture's end.
  sweepCapture other = makeSweep({evenStep(1000, {100}), evenStep(2000, {100})});
  json moved = other.summary;
  for (json& step : moved["steps"]) {
    step["streams"][0]["first"] = step["streams"][0]["first"].get<uint64_t>() + 150;
  }
  other.summary = moved;
  const json foreign = sweepJson(other);
  EXPECT_TRUE(foreign["sweep"]["result"].is_null());
  EXPECT_EQ(foreign["sweep"]["sweep_left_out"],
            "150 of 200 records lie outside the steps' numbers: this capture is not of this sweep");
  const std::string text = textOf(other);
  EXPECT_NE(text.find("\nSWEEP RESULT LEFT OUT: 150 of 200 records"), std::string::npos) << text;
  EXPECT_EQ(text.find("highest rate"), std::string::npos) << text;
}

// A summary that is no sweep's, or whose steps do not hold together, is
// refused before any capture is read, naming the file and why.
TEST(Sweep, ABadSummaryIsRefusedWithTheFileAndTheReason) {
  const json good = makeSweep({evenStep(1000, {50, 50}), evenStep(2000, {100, 100})}).summary;
  const auto changed = [&](const std::function<void(json&)>& change) {
    json j = good;
    change(j);
    return j.dump();
  };
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"not JSON", "{\"sweep\": ", "not JSON"},
      {"a plain run's summary", changed([](json& j) { j.erase("sweep"); }), "no \"sweep\""},
      {"no steps", changed([](json& j) { j.erase("steps"); }), "no \"steps\" list"},
      {"no step at all", changed([](json& j) { j["steps"] = json::array(); }),
       "no \"steps\" list, or an empty one"},
      // Fewer is a sweep that Ctrl-C ended; more is none of loadgen's.
      {"more steps than the sweep asked", changed([](json& j) { j["sweep"]["steps"] = 1; }),
       "\"sweep\" says 1 steps, and \"steps\" holds 2"},
      {"cut short before the last step",
       changed([](json& j) { j["steps"][0]["cut_short"] = true; }),
       "step 1: cut short, and not the last step"},
      {"a cut_short that is no boolean", changed([](json& j) { j["steps"][1]["cut_short"] = 1; }),
       "step 2: \"cut_short\" is not true or false"},
      {"a stream of none in a whole step", changed([](json& j) {
         j["steps"][1]["streams"][1]["sent"] = 0;
         j["steps"][1]["sent"] = 100;
       }),
       "step 2: stream 1 sent 0, and the step was not cut short"},
      {"out of order", changed([](json& j) { j["steps"][1]["step"] = 3; }),
       "step 2: \"step\" is 3, out of order"},
      {"rates that do not rise",
       changed([](json& j) { j["steps"][1]["requested_rate_per_s"] = 1000.0; }),
       "step 2: its rate asked is not above the step before's"},
      {"a rate of 0", changed([](json& j) { j["steps"][0]["rate_per_s"] = 0; }),
       "step 1: \"rate_per_s\" is not a rate above 0"},
      {"a count of 0", changed([](json& j) { j["steps"][0]["sent"] = 0; }),
       "step 1: \"sent\" is 0"},
      {"a negative count", changed([](json& j) { j["steps"][0]["sent"] = -5; }),
       "step 1: \"sent\" is not a count"},
      {"no fell_short", changed([](json& j) { j["steps"][0].erase("fell_short"); }),
       "step 1: no \"fell_short\""},
      {"no streams", changed([](json& j) { j["steps"][0].erase("streams"); }),
       "step 1: no \"streams\""},
      {"a stream twice", changed([](json& j) { j["steps"][0]["streams"][1]["stream"] = 0; }),
       "step 1: stream 0 is there twice"},
      {"stream 16", changed([](json& j) { j["steps"][0]["streams"][1]["stream"] = 16; }),
       "step 1: stream 16 is not a stream from 0 to 15"},
      {"streams that do not add up", changed([](json& j) { j["steps"][0]["sent"] = 99; }),
       "step 1: its streams sent 100, not its \"sent\", 99"},
      {"a gap between steps", changed([](json& j) { j["steps"][1]["streams"][0]["first"] = 51; }),
       "step 2: stream 0 begins at 51, not where its step before ended (50)"},
      {"steps that overlap", changed([](json& j) { j["steps"][1]["streams"][1]["first"] = 10; }),
       "step 2: stream 1 begins at 10, not where its step before ended (50)"},
      {"more steps than a sweep of loadgen's has",
       [] {
         std::vector<plannedSweepStep> many;
         for (int k = 1; k <= 1001; ++k) {
           many.push_back(evenStep(1000.0 * k, {1}));
         }
         return makeSweep(many).summary.dump();
       }(),
       "1001 steps, more than the 1000 of any sweep of loadgen's"},
      {"past 28 bits", changed([](json& j) { j["steps"][0]["streams"][0]["first"] = 268435430; }),
       "step 1: stream 0's numbers, 268435430 and 50 more, run past its 28 bits"},
  };
  tempDirectory dir;
  writeFile(dir.file("c.csv"), "0,1,2\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.file("bad.json"), c.text);
    const programRun run =
        runProgram(CAPTURE_REPORT_PATH, {"--steps", "bad.json", "c.csv"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--steps \"bad.json\": " + std::string(c.reason)), std::string::npos)
        << run.err;
  }
  const programRun missing =
      runProgram(CAPTURE_REPORT_PATH, {"--steps", "none.json", "c.csv"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--steps \"none.json\": cannot read it: No such file or directory"),
            std::string::npos)
      << missing.err;
}

TEST(Sweep, TheOptionsAreRefusedWhereTheyCannotHold) {
  tempDirectory dir;
  writeFile(dir.file("c.csv"), "0,1,2\n");
  writeFile(dir.file("s.json"), makeSweep({evenStep(1000, {10})}).summary.dump());
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--loss-bound", "0.01", "c.csv"}, "--loss-bound bounds the loss of a sweep's steps"},
      {{"--steps", "s.json", "--loss-bound", "1", "c.csv"}, "invalid value \"1\" for --loss-bound"},
      {{"--steps", "s.json", "--loss-bound", "-0.1", "c.csv"}, "invalid value \"-0.1\""},
      {{"--steps", "s.json", "--loss-bound", "1e-3x", "c.csv"}, "invalid value \"1e-3x\""},
      {{"--steps", "s.json", "--sequence", "counter", "c.csv"},
       "--steps counts the numbers of loadgen's streams, and --sequence counter reads one"},
      {{"--steps", "s.json", "--merge", "c.json"}, "--steps and --loss-bound belong where"},
      {{"--steps", "s.json", "--stream", "0", "c.csv"},
       "--steps counts the numbers of every stream of the sweep, and --stream leaves some"},
  };
  for (const auto& c : cases) {
    const programRun run = runProgram(CAPTURE_REPORT_PATH, c.args, dir.path());
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  const programRun fine = runProgram(
      CAPTURE_REPORT_PATH, {"--steps", "s.json", "--loss-bound", "1e-3", "c.csv"}, dir.path());
  EXPECT_EQ(fine.status, 0) << fine.err;
}

// Several captures: each its own sweep; the total leaves the steps out, and says so.
TEST(Sweep, EachCaptureHasItsStepsAndTheTotalLeavesThemOut) {
  const sweepCapture sweep = lossyThirdStep();
  tempDirectory dir;
  writeFile(dir.file("a.csv"), sweep.csv);
  writeFile(dir.file("b.csv"), sweep.csv);
  writeFile(dir.file("s.json"), sweep.summary.dump());
  const programRun text =
      runProgram(CAPTURE_REPORT_PATH, {"--steps", "s.json", "a.csv", "b.csv"}, dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string total = text.out.substr(text.out.find("== total"));
  EXPECT_NE(total.find("\nsteps left out of the total: 2 captures' steps"), std::string::npos)
      << total;
  EXPECT_EQ(total.find("highest rate"), std::string::npos) << total;
  const std::string a = text.out.substr(0, text.out.find("== b.csv"));
  EXPECT_NE(a.find("\nhighest rate without loss: 2000.0/s (asked 2000.0/s)\n"), std::string::npos)
      << a;
  const programRun document = runProgram(
      CAPTURE_REPORT_PATH, {"--format", "json", "--steps", "s.json", "a.csv", "b.csv"}, dir.path());
  const json j = json::parse(document.out);
  EXPECT_EQ(j["captures"][1]["sweep"]["result_step"], 2);
  EXPECT_FALSE(j["total"].contains("steps"));
  EXPECT_EQ(j["total"]["steps_left_out"],
            "2 captures' steps: each capture's sweep is its own, in the capture's report");
}

// The rows in each format: the JSON lines' step events, the Prometheus
// exposition's step families (promtool accepts it) and the InfluxDB points
// hold what the JSON document holds.
TEST(SweepFormats, EachFormatCarriesTheStepsAndTheResult) {
  const sweepCapture sweep = lossyThirdStep();
  const json capture = sweepJson(sweep, {"--label", "h"});
  ASSERT_EQ(capture["steps"].size(), 4u);
  tempDirectory dir;
  // JSON lines: a step line each, its figures the document's under their
  // metrics names; the result on the capture's line.
  const programRun lines = report(sweep, {"--format", "ndjson", "--label", "h"}, dir);
  ASSERT_EQ(lines.status, 0) << lines.err;
  std::vector<json> stepLines;
  json captureLine;
  for (const std::string& line : splitLines(lines.out)) {
    const json object = json::parse(line);
    if (object["event"] == "step")
      stepLines.push_back(object);
    if (object["event"] == "capture")
      captureLine = object;
  }
  ASSERT_EQ(stepLines.size(), 4u) << lines.out;
  for (std::size_t k = 0; k < 4; ++k) {
    const json& step = capture["steps"][k];
    EXPECT_EQ(stepLines[k]["step"], step["step"]);
    for (const char* key :
         {"requested_rate_per_s", "rate_per_s", "receive_rate_per_s", "sent", "received", "lost",
          "loss_ratio", "delay_p50_us", "delay_p99_us", "fell_short", "fell_short_by"}) {
      EXPECT_EQ(stepLines[k][key], step[key]) << k << " " << key;
    }
  }
  EXPECT_EQ(captureLine["result"], capture["sweep"]["result"]);
  EXPECT_EQ(captureLine["sweep_result_rate_per_s"], capture["sweep"]["result_rate_per_s"]);
  EXPECT_EQ(captureLine["outside_steps"], 0);

  // Prometheus: the result's gauges and a family a step figure, by step.
  const programRun prom = report(sweep, {"--format", "prometheus", "--label", "h"}, dir);
  ASSERT_EQ(prom.status, 0) << prom.err;
  const auto sample = [&](const std::string& series) {
    for (const std::string& line : splitLines(prom.out)) {
      if (line.starts_with(series + " "))
        return line.substr(series.size() + 1);
    }
    return std::string("<none>");
  };
  EXPECT_EQ(sample("udp_capture_sweep_result_step{capture=\"h\"}"), "2");
  EXPECT_EQ(sample("udp_capture_sweep_result_rate_per_second{capture=\"h\"}"), "2000");
  EXPECT_EQ(sample("udp_capture_sweep_next_requested_rate_per_second{capture=\"h\"}"), "4000");
  EXPECT_EQ(sample("udp_capture_step_lost{capture=\"h\",step=\"3\"}"), "5");
  EXPECT_EQ(sample("udp_capture_step_fell_short{capture=\"h\",step=\"4\"}"), "1");
  EXPECT_EQ(sample("udp_capture_step_fell_short{capture=\"h\",step=\"3\"}"), "0");
  EXPECT_EQ(sample("udp_capture_step_delay_percentile_seconds{capture=\"h\",step=\"1\","
                   "percentile=\"99\"}"),
            "3e-05");
  EXPECT_EQ(std::stod(sample("udp_capture_step_rate_per_second{capture=\"h\",step=\"4\"}")),
            capture["steps"][3]["rate_per_s"].get<double>());
  constexpr const char* kPromtool = "/usr/bin/promtool";
  if (access(kPromtool, X_OK) == 0) {
    writeFile(dir.file("s.prom"), prom.out);
    launchOptions fromFile;
    fromFile.standardInput = dir.file("s.prom");
    const programRun checked = runProgram(kPromtool, {"check", "metrics"}, dir.path(), fromFile);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "");
  } else {
    ADD_FAILURE() << kPromtool << " is missing (Debian: prometheus; tools/install-deps metrics)";
  }

  // InfluxDB: the result among the capture's fields, a point a step tagged by it.
  const programRun influx = report(sweep, {"--format", "influx", "--label", "h"}, dir);
  ASSERT_EQ(influx.status, 0) << influx.err;
  const std::vector<std::string> points = splitLines(influx.out);
  ASSERT_EQ(points.size(), 1u + 2u + 4u) << influx.out;  // the capture, two streams, four steps
  EXPECT_NE(points[0].find(",sweep_result_step=2i,"), std::string::npos) << points[0];
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string& point = points[3 + k];
    EXPECT_TRUE(point.starts_with("udp_capture_step,capture=h,step=" + std::to_string(k + 1) + " "))
        << point;
    EXPECT_NE(
        point.find(",lost=" + std::to_string(capture["steps"][k]["lost"].get<uint64_t>()) + "i,"),
        std::string::npos)
        << point;
  }
}

}  // namespace
