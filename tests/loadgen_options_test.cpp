// loadgen's command line read by one rule (the forms it takes, what each
// means), and what it says at the end of a run. The forms it refuses are
// tools_test.cpp's, run against the binary.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "loadgen_options.h"
#include "loadgen_summary.h"

namespace {

// Parses loadgen's arguments after the program name; fails the test on an error.
loadgenOptions parsed(std::vector<std::string> args) {
  std::vector<char*> argv = {const_cast<char*>("loadgen")};
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  loadgenOptions options;
  EXPECT_EQ(parseLoadgenOptions(static_cast<int>(argv.size() - 1), argv.data(), options), "");
  return options;
}

TEST(LoadgenOptions, CountsRatesAndSizesTakeTheSameSuffixes) {
  struct {
    const char* option;
    const char* value;
    double expected;  // the count, the rate or the size
  } cases[] = {
      {"--count", "2M", 2'000'000}, {"-c", "1.5k", 1500},
      {"-c", "7K", 7000},           {"-c", "12", 12},
      {"-c", "0.002M", 2000},       {"--rate", "50K", 50'000},
      {"-r", "50k", 50'000},        {"-r", "1M", 1'000'000},
      {"-r", "2.5", 2.5},           {"-r", "0", 0},
      {"-r", "1000M", 1e9},         {"--size", "1k", 1000},
      {"-s", "1.5K", 1500},         {"-s", "0", 0},
      {"-s", "65507", 65507},       {"--burst", "1k", 1000},
      {"--burst", "1M", 1e6},
  };
  for (const auto& c : cases) {
    const loadgenOptions o = parsed({c.option, c.value, "127.0.0.1", "9"});
    const std::string name = c.option;
    const double got = name == "--count" || name == "-c"  ? static_cast<double>(o.count)
                       : name == "--rate" || name == "-r" ? o.rate
                       : name == "--burst"                ? static_cast<double>(o.burst)
                                                          : static_cast<double>(o.size);
    EXPECT_EQ(got, c.expected) << c.option << " " << c.value;
  }
}

TEST(LoadgenOptions, TimesTakeAUnitAndABareNumberIsSeconds) {
  struct {
    const char* value;
    double seconds;
  } cases[] = {
      {"500ms", 0.5},       {"2s", 2},          {"2", 2},
      {"1m", 60},           {"1.5h", 5400},     {"0.25", 0.25},
      {"1000h", 3'600'000}, {"250us", 0.00025},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed({"-d", c.value, "127.0.0.1", "9"}).duration, c.seconds) << c.value;
    EXPECT_EQ(parsed({"--duration=" + std::string(c.value), "127.0.0.1", "9"}).duration, c.seconds)
        << c.value;
  }
}

TEST(LoadgenOptions, NamesPortsAndTheRestOfTheOptions) {
  const loadgenOptions defaults = parsed({"localhost", "9000"});
  EXPECT_EQ(defaults.host, "localhost");
  EXPECT_EQ(defaults.port, 9000);
  EXPECT_EQ(defaults.count, kDefaultCount);  // neither a count nor a time: 100,000
  EXPECT_EQ(defaults.rate, kDefaultRate);
  EXPECT_EQ(defaults.tos, -1);
  EXPECT_EQ(defaults.bindHost, "");
  EXPECT_FALSE(defaults.streamGiven);
  EXPECT_EQ(defaults.kind, scheduleKind::constant);
  EXPECT_EQ(defaults.burst, 1u);
  EXPECT_FALSE(defaults.seedGiven);
  EXPECT_EQ(parsed({"-d", "1", "127.0.0.1", "9"}).count, 0u);  // a time alone: no count

  const loadgenOptions all =
      parsed({"--schedule=poisson", "--seed", "9007199254740991", "--stream", "0", "--tos", "0xB8",
              "--bind", "127.0.0.2:5000", "--format", "json", "my-host.example.", "1"});
  EXPECT_EQ(all.kind, scheduleKind::poisson);
  EXPECT_EQ(all.seed, 9007199254740991u);  // 2^53 - 1, the largest
  EXPECT_TRUE(all.seedGiven);
  EXPECT_TRUE(all.streamGiven);  // stream 0 named: the progress lines say so
  EXPECT_EQ(all.tos, 184);
  EXPECT_EQ(all.bindHost, "127.0.0.2");
  EXPECT_EQ(all.bindPort, 5000);
  EXPECT_EQ(all.format, summaryFormat::json);
  EXPECT_EQ(all.host, "my-host.example.");
  EXPECT_EQ(parsed({"--tos", "255", "--bind", "localhost", "127.0.0.1", "9"}).tos, 255);
  EXPECT_EQ(parsed({"--bind", "localhost", "127.0.0.1", "9"}).bindPort, 0);
}

TEST(LoadgenOptions, WhatMayBeLookedUpAsAHostName) {
  struct {
    const char* text;
    bool name;
  } cases[] = {
      {"localhost", true},   {"localhost.", true},
      {"a-b.example", true}, {"1.x2", true},
      {"x1.2", false},       {"1.2.3.4.5", false},
      {"999.1.1.1", false},  {"local_host", false},
      {"-a.example", false}, {"a-.example", false},
      {"a..b", false},       {"", false},
      {".", false},          {"caf\xc3\xa9", false},
      {"a b", false},        {"127.0.0.1\x1b", false},
      {"a.b:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHostName(c.text), c.name) << c.text;
  }
  EXPECT_TRUE(isHostName(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(isHostName(std::string(64, 'a') + ".b"));
  EXPECT_TRUE(isHostName(std::string(251, 'a')
                             .replace(50, 1, ".")
                             .replace(100, 1, ".")
                             .replace(150, 1, ".")
                             .replace(200, 1, ".") +
                         ".b"));
  EXPECT_FALSE(isHostName(std::string(252, 'a')
                              .replace(50, 1, ".")
                              .replace(100, 1, ".")
                              .replace(150, 1, ".")
                              .replace(200, 1, ".") +
                          ".b"));
}

// The run's length, rate and shortfall, defined once, from given times:
// paced, the larger of the schedule's length and the time to the last send;
// unpaced, the first send to the last.
TEST(LoadgenSummary, DurationRateAndShortfallFromTheScheduleAndTheSends) {
  struct {
    const char* what;
    uint64_t sent;
    double rate;              // requested; 0 unpaced
    double scheduleSeconds;   // the schedule's length
    double firstSendSeconds;  // the first send
    double lastSendSeconds;   // the end of the last
    double seconds;
    std::optional<double> ratePerSecond;
    std::optional<double> behind;
  } cases[] = {
      // One burst of 1,000 at 10,000 a second: its period is 0.1 s, though
      // the burst went out in a millisecond.
      {"one burst", 1000, 10'000, 0.1, 0, 0.001, 0.1, 10'000.0, 0.0},
      // Three single datagrams at 10,000 a second, on time.
      {"three on time", 3, 10'000, 0.0003, 0, 0.00021, 0.0003, 10'000.0, 0.0},
      // Poisson: the gaps drawn, the last included, came to 0.0988 s.
      {"poisson", 500, 5000, 0.0988, 0, 0.09, 0.0988, 500 / 0.0988, 0.0},
      // Behind: the last send ended at 1.25 s of a 1 s schedule.
      {"fell behind", 1000, 1000, 1, 0, 1.25, 1.25, 800.0, 0.2},
      {"unpaced", 1001, 0, 0, 0.002, 0.102, 0.1, 10'010.0, std::nullopt},
      {"unpaced, one datagram", 1, 0, 0, 0.002, 0.002001, 0.000001, std::nullopt, std::nullopt},
      {"nothing sent", 0, 1000, 0, 0, 0, 0, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runFigures run;
    run.sent = c.sent;
    run.rate = c.rate;
    run.scheduleSeconds = c.scheduleSeconds;
    run.firstSendSeconds = c.firstSendSeconds;
    run.lastSendSeconds = c.lastSendSeconds;
    EXPECT_NEAR(runSeconds(run), c.seconds, 1e-12);
    ASSERT_EQ(ratePerSecond(run).has_value(), c.ratePerSecond.has_value());
    if (c.ratePerSecond) {
      EXPECT_NEAR(*ratePerSecond(run), *c.ratePerSecond, 1e-6);
    }
    ASSERT_EQ(behindSchedule(run).has_value(), c.behind.has_value());
    if (c.behind) {
      EXPECT_NEAR(*behindSchedule(run), *c.behind, 1e-12);
      // The two never contradict: the rate is the schedule's own, less the shortfall.
      if (c.ratePerSecond) {
        EXPECT_NEAR(*ratePerSecond(run),
                    static_cast<double>(c.sent) / c.scheduleSeconds * (1 - *c.behind), 1e-6);
      }
    }
  }
}

TEST(LoadgenSummary, ARunThatFallsShortIsWarnedOfByHowMuch) {
  struct {
    const char* what;
    double scheduleSeconds;  // the schedule's length
    double lastSendSeconds;  // the end of the last send
    double rate;
    bool waited;
    std::string warning;
  } cases[] = {
      {"on time", 2, 1.999, 1000, true, ""},
      {"exactly 1 % behind", 0.99, 1, 1000, true, ""},
      {"just over 1 % behind", 0.989, 1, 1000, true,
       "ended 1.1% behind its schedule: 989 datagrams/s, 1000 requested"},
      {"a quarter behind, never waiting", 3, 4, 1'000'000, false,
       "ended 25.0% behind its schedule: 750 datagrams/s, 1000000 requested; it never had to "
       "wait for its schedule, so that is as fast as it sends on one core (--parallel N sends "
       "from N)"},
      {"a run under a second", 0.1, 0.9, 1000, false, ""},
      {"unpaced", 0, 5, 0, false, ""},
  };
  for (const auto& c : cases) {
    runFigures run;
    run.sent = static_cast<uint64_t>(c.scheduleSeconds * 1000);
    run.scheduleSeconds = c.scheduleSeconds;
    run.lastSendSeconds = c.lastSendSeconds;
    run.rate = c.rate;
    run.waited = c.waited;
    EXPECT_EQ(shortfallWarning(run), c.warning) << c.what;
  }
}

TEST(LoadgenSummary, TheLineAndTheJsonNameTheShapeTheSeedAndTheSentOption) {
  runFigures run;
  run.sent = 1000;
  run.rate = 2000;
  run.scheduleSeconds = 0.5;
  run.lastSendSeconds = 0.4999;
  run.waited = true;
  run.size = 34;
  run.stream = 3;
  run.kind = scheduleKind::poisson;
  run.burst = 4;
  run.seed = 42;
  run.destination = "127.0.0.1";
  run.destinationPort = 9000;
  run.source = "127.0.0.2";
  run.sourcePort = 5000;
  run.tos = 184;
  run.startUs = 1'797'958'162'000'001;
  // 2,000 a second of 34 bytes: 0.544 Mbit/s.
  EXPECT_EQ(summaryLine(run),
            "sent 1000 datagrams in 0.500 s: 2000 datagrams/s, 0.544 Mbit/s of payload "
            "(requested 2000; poisson, seed 42; bursts of 4); capture-report --sent 3=1000\n");
  EXPECT_EQ(summaryJson(run),
            "{\"sent\": 1000, \"duration_s\": 0.500000, \"rate_per_s\": 2000.000, "
            "\"requested_rate_per_s\": 2000.000, \"behind_schedule_ratio\": 0.000000, "
            "\"as_fast_as_it_could\": false, \"schedule\": \"poisson\", \"burst\": 4, \"seed\": "
            "42, \"stream\": 3, \"size_bytes\": 34, \"destination\": \"127.0.0.1\", "
            "\"destination_port\": 9000, \"source\": \"127.0.0.2\", \"source_port\": 5000, "
            "\"tos\": 184, \"start_us\": 1797958162000001, \"start_utc\": "
            "\"2026-12-22T16:49:22.000001Z\", \"payload_mbit_per_s\": 0.544, \"refused\": 0, "
            "\"capture_report_sent\": \"--sent 3=1000\"}\n");
  run.kind = scheduleKind::constant;  // no seed where none shapes anything
  EXPECT_NE(summaryJson(run).find("\"seed\": null"), std::string::npos);
  run.kind = scheduleKind::poisson;
  run.rate = 0;  // unpaced: nothing requested, nothing behind, the first send to the last
  run.firstSendSeconds = 0.0999;
  run.stream = 0;
  run.refused = 2;
  EXPECT_EQ(summaryLine(run),
            "sent 1000 datagrams in 0.400 s: 2500 datagrams/s, 0.680 Mbit/s of payload; refused "
            "2 times: nothing listening on the port; capture-report --sent 1000\n");
  EXPECT_NE(summaryJson(run).find("\"requested_rate_per_s\": null, \"behind_schedule_ratio\": "
                                  "null, \"as_fast_as_it_could\": false"),
            std::string::npos);
  run.sent = 1;  // unpaced, one datagram: no span, no rate
  EXPECT_EQ(summaryLine(run),
            "sent 1 datagram in 0.400 s; refused 2 times: nothing listening on the port; "
            "capture-report --sent 1\n");
  EXPECT_NE(summaryJson(run).find("\"rate_per_s\": null"), std::string::npos);
  EXPECT_NE(summaryJson(run).find("\"payload_mbit_per_s\": null"), std::string::npos);
}

}  // namespace
