// loadgen --format json, parsed back as a user's script would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "udp_sender.h"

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
  EXPECT_EQ(doc.size(), 14u);

  // Unpaced, with a seed from the clock: nothing requested, and a seed that
  // any JSON reader holds exactly (53 bits).
  const programRun unpaced = runProgram(
      LOADGEN_PATH, {"127.0.0.1", std::to_string(port), "--format=json", "-c", "100", "-r", "0"});
  close(sink);
  EXPECT_EQ(unpaced.status, 0) << unpaced.err;
  const json fast = json::parse(unpaced.out);
  EXPECT_EQ(fast["sent"], 100);
  EXPECT_TRUE(fast["requested_rate_per_s"].is_null());
  EXPECT_TRUE(fast["behind_schedule_ratio"].is_null());
  EXPECT_EQ(fast["schedule"], "constant");
  EXPECT_LT(fast["seed"].get<uint64_t>(), uint64_t{1} << 53);
  EXPECT_EQ(fast["capture_report_sent"], "--sent 100");
}

}  // namespace
