// loadgen --format json, parsed back as a user's script would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "receiver.h"
#include "udp_sender.h"
#include "wall_clock.h"

namespace {

using nlohmann::json;

TEST(LoadgenJson, TheSummaryAsOneDocument) {
  uint16_t port = 0;
  const int sink = boundLoopbackSocket(port);  // takes what fits, unread
  const programRun paced =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format", "json", "-c", "500",
                                "-r", "5k", "--schedule", "poisson", "--seed", "9", "--burst", "5",
                                "--stream", "3", "-s", "100"});
  EXPECT_EQ(paced.status, 0) << paced.err;
  const json doc = json::parse(paced.out);  // throws, and so fails the test, on anything but JSON
  EXPECT_EQ(doc["sent"], 500);
  EXPECT_GT(doc["duration_s"].get<double>(), 0);
  EXPECT_GT(doc["rate_per_s"].get<double>(), 0);
  EXPECT_EQ(doc["requested_rate_per_s"], 5000.0);
  EXPECT_GE(doc["behind_schedule_ratio"].get<double>(), 0);
  EXPECT_EQ(doc["as_fast_as_it_could"], false);
  EXPECT_EQ(doc["schedule"], "poisson");
  EXPECT_EQ(doc["burst"], 5);
  EXPECT_EQ(doc["seed"], 9);
  EXPECT_EQ(doc["stream"], 3);
  EXPECT_EQ(doc["size_bytes"], 100);
  EXPECT_EQ(doc["refused"], 0);
  EXPECT_EQ(doc["capture_report_sent"], "--sent 3=500");
  // Where it went, from where, and when: enough to match it to its capture.
  EXPECT_EQ(doc["destination"], "127.0.0.1");
  EXPECT_EQ(doc["destination_port"], port);
  EXPECT_TRUE(doc["source"].is_null());
  EXPECT_TRUE(doc["source_port"].is_null());
  EXPECT_EQ(doc["tos"], 0);
  const uint64_t startUs = doc["start_us"].get<uint64_t>();
  EXPECT_GT(startUs, 1'700'000'000'000'000u);
  EXPECT_EQ(doc["start_utc"].get<std::string>().size(), 27u) << doc["start_utc"];
  EXPECT_EQ(doc.size(), 23u);  // the run's 21, "parallel" and "streams"
  EXPECT_NEAR(doc["rate_per_s"].get<double>() * doc["duration_s"].get<double>(), 500, 0.01);

  // Constant bursts: the rate is never above the rate asked, nor above what
  // the shortfall leaves of it. No timing is asked of the run itself.
  for (const char* burst : {"1", "100", "1000"}) {
    const programRun bursts =
        runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format", "json", "-c",
                                  "1000", "-r", "10k", "--burst", burst});
    EXPECT_EQ(bursts.status, 0) << bursts.err;
    const json run = json::parse(bursts.out);
    const double rate = run["rate_per_s"].get<double>();
    const double behind = run["behind_schedule_ratio"].get<double>();
    EXPECT_LE(rate, 10'000 * (1 - behind) * (1 + 1e-6)) << "bursts of " << burst;
    EXPECT_GE(behind, 0);
    EXPECT_LT(behind, 1);
    EXPECT_NEAR(rate * run["duration_s"].get<double>(), 1000, 0.1) << "bursts of " << burst;
  }

  // Unpaced: nothing requested, and no seed.
  const programRun unpaced = runProgram(
      LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format=json", "-c", "100", "-r", "0"});
  EXPECT_EQ(unpaced.status, 0) << unpaced.err;
  const json fast = json::parse(unpaced.out);
  EXPECT_EQ(fast["sent"], 100);
  EXPECT_TRUE(fast["requested_rate_per_s"].is_null());
  EXPECT_TRUE(fast["behind_schedule_ratio"].is_null());
  EXPECT_EQ(fast["schedule"], "constant");
  EXPECT_TRUE(fast["seed"].is_null());  // a constant schedule draws no gaps
  EXPECT_EQ(fast["capture_report_sent"], "--sent 100");
  // Unpaced, one datagram: no span to take a rate over.
  const programRun one = runProgram(
      LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format=json", "-c", "1", "-r", "0"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(json::parse(one.out)["rate_per_s"].is_null()) << one.out;
  // From a source of its own, with its type of service: both as the socket had them.
  const programRun bound =
      runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format=json", "-c", "1",
                                "--bind", "127.0.0.2", "--tos", "0xb8"});
  EXPECT_EQ(bound.status, 0) << bound.err;
  const json from = json::parse(bound.out);
  EXPECT_EQ(from["source"], "127.0.0.2");
  EXPECT_GT(from["source_port"].get<int>(), 0);
  EXPECT_EQ(from["tos"], 0xb8);
  close(sink);
}

// start_us is the first datagram's send time: what loadgen wrote into
// datagram 0, which the capture's first record holds in column 2, a moment
// after a clock reading taken before the run; not the time of a later batch,
// which lies about 2 s on at 1,000 a second.
class LoadgenStart : public ReceiverTest {};

TEST_F(LoadgenStart, IsTheFirstDatagramsSendTimeInTheCapture) {
  start("start");
  ASSERT_FALSE(HasFatalFailure());
  const auto before = static_cast<uint64_t>(wallClockMicroseconds());
  const programRun run = runProgram(LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "-c", "2000",
                                                   "-r", "1000", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(waitForEmptyQueue(server));
  interruptAndExpectExport();
  const json doc = json::parse(run.out);
  ASSERT_EQ(doc["sent"], 2000);
  const std::vector<csvFields> rows = csv("start");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].loggedWord, 0u);  // the first datagram, first in the capture
  const uint64_t startUs = doc["start_us"].get<uint64_t>();
  EXPECT_EQ(startUs, rows[0].loggedValue);
  EXPECT_GE(startUs, before);
  // Generous for a loaded machine's start-up, and still well before the
  // run's last second.
  EXPECT_LT(startUs, before + 1'000'000) << startUs - before << " us after the clock reading";
}

}  // namespace
