// capture-report --format json, parsed back as a user's script would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "test_files.h"

namespace {

using nlohmann::json;

json reportOf(const std::vector<std::string>& args, int expectedStatus = 0) {
  const programRun report = runProgram(CAPTURE_REPORT_PATH, args);
  EXPECT_EQ(report.status, expectedStatus) << report.err;
  return json::parse(report.out);  // throws, and so fails the test, on anything but JSON
}

TEST(CaptureReportJson, TheWholeReportWithItsTimeline) {
  tempDirectory dir;
  // Delays 10 20 30 40 10; 2 lost, 3 reordered behind 4, 4 twice.
  const std::string csv = dir.file("serverjson.csv");
  writeFile(csv,
            "0,1000,1010\n"
            "1,2000,2020\n"
            "4,3000,3030\n"
            "3,4000,4040\n"
            "4,5000,5010\n");
  const json doc = reportOf({"--format", "json", "--interval", "0.002", csv});
  ASSERT_EQ(doc["captures"].size(), 1u);
  const json& c = doc["captures"][0];
  EXPECT_EQ(c["file"], csv);
  EXPECT_EQ(c["records"], 5);
  EXPECT_EQ(c["malformed_lines"], 0);
  EXPECT_EQ(c["first_receive_us"], 1010);
  EXPECT_EQ(c["first_receive_utc"], "1970-01-01T00:00:00.001010Z");
  EXPECT_EQ(c["last_receive_us"], 5010);
  EXPECT_DOUBLE_EQ(c["duration_s"].get<double>(), 0.004);
  EXPECT_DOUBLE_EQ(c["mean_rate_per_s"].get<double>(), 1000.0);
  EXPECT_EQ(c["loadgen_stream"], true);
  EXPECT_TRUE(c["not_loadgen_reason"].is_null());
  const json& s = c["sequence"];
  EXPECT_EQ(s["sent"], 5);
  EXPECT_EQ(s["received"], 4);
  EXPECT_EQ(s["lost"], 1);
  EXPECT_DOUBLE_EQ(s["loss_ratio"].get<double>(), 0.2);
  EXPECT_EQ(s["loss_periods"], 1);
  EXPECT_EQ(s["longest_loss_period"], 1);
  EXPECT_EQ(s["reordered"], 1);
  EXPECT_DOUBLE_EQ(s["reordered_ratio"].get<double>(), 0.25);
  EXPECT_EQ(s["largest_reordering_extent"], 1);
  EXPECT_EQ(s["reordering_extent_at_least"], false);
  EXPECT_EQ(s["duplicates"], 1);
  EXPECT_EQ(c["streams"].size(), 1u);
  EXPECT_EQ(c["streams"][0]["stream"], 0);
  EXPECT_EQ(c["delay_us"], json::parse(R"({"min": 10, "p50": 20, "p90": 40, "p99": 40,
                                           "p99_9": 40, "max": 40})"));
  EXPECT_EQ(c["delay_variation_us"]["pdv_p50"], 10);
  EXPECT_EQ(c["delay_variation_us"]["pdv_p99"], 30);
  // Transit changes 10 10 10: J = 10/16, 10/16 + (10 - 10/16)/16, ...
  double jitter = 0;
  for (int i = 0; i < 3; ++i) {
    jitter += (10 - jitter) / 16;
  }
  EXPECT_DOUBLE_EQ(c["delay_variation_us"]["jitter"].get<double>(), jitter);
  EXPECT_DOUBLE_EQ(c["interval_s"].get<double>(), 0.002);
  // The rows add up to the totals.
  const json& rows = c["timeline"];
  ASSERT_EQ(rows.size(), 3u);
  uint64_t records = 0, lost = 0, reordered = 0;
  for (const json& row : rows) {
    records += row["records"].get<uint64_t>();
    lost += row["lost"].get<uint64_t>();
    reordered += row["reordered"].get<uint64_t>();
  }
  EXPECT_EQ(records, 5u);
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(reordered, 1u);
  EXPECT_EQ(rows[1]["start_utc"], "1970-01-01T00:00:00.003010Z");
  EXPECT_EQ(rows[0]["partial"], false);
  EXPECT_DOUBLE_EQ(rows[0]["length_s"].get<double>(), 0.002);
  EXPECT_EQ(rows.back()["partial"], true);
  EXPECT_EQ(c["incomplete"], nullptr);
  EXPECT_EQ(s["sent_from_sender"], false);
  EXPECT_EQ(s["too_late"], 0);
  EXPECT_EQ(rows[1]["delay_p50_us"], 30);
  EXPECT_EQ(rows[2]["delay_p50_us"], nullptr);  // only the duplicate arrived
  EXPECT_EQ(doc["total"]["records"], 5);
  EXPECT_EQ(doc["total"]["sequence"]["lost"], 1);
}

TEST(CaptureReportJson, OddFileNamesNoLoadgenStreamAndSeveralFiles) {
  tempDirectory dir;
  // A quote, a backslash, a control character and a byte that is no UTF-8.
  const std::string odd = dir.file("a \"quoted\" \\name\t\xff.csv");
  writeFile(odd, "0,1000,1010\n1,2000,2010\n");
  const std::string other = dir.file("other.csv");
  writeFile(other, "7,0,1797958162173882\n8,0,1797958162173890\n");
  const json doc = reportOf({"--format=json", odd, other, dir.file("missing.csv")}, 1);
  ASSERT_EQ(doc["captures"].size(), 3u);
  // The file that could not be read has an entry of its own, with the error.
  EXPECT_EQ(doc["captures"][2]["file"], dir.file("missing.csv"));
  EXPECT_EQ(doc["captures"][2]["error"], "No such file or directory");
  EXPECT_EQ(doc["captures"][0]["error"], nullptr);
  // What the document says of its own making.
  EXPECT_EQ(doc["tool"], "capture-report");
  EXPECT_FALSE(doc["version"].get<std::string>().empty());
  EXPECT_EQ(doc["command_line"][1], "--format=json");
  const std::string made = doc["generated_utc"].get<std::string>();
  EXPECT_EQ(made.size(), 27u) << made;  // 2026-12-23T19:00:00.000000Z
  EXPECT_EQ(made.back(), 'Z');
  EXPECT_EQ(doc["captures"][0]["file"], dir.file("a \"quoted\" \\name\t\xEF\xBF\xBD.csv"));
  EXPECT_EQ(doc["captures"][0]["sequence"]["received"], 2);
  const json& c = doc["captures"][1];
  EXPECT_EQ(c["loadgen_stream"], false);
  const std::string noSendTime =
      "column 2 is no send time: more than an hour from the receive time at line 1 "
      "(--send-time us or ns reads it all the same)";
  EXPECT_EQ(c["not_loadgen_reason"], noSendTime);
  EXPECT_EQ(c["delay_left_out"], noSendTime);
  EXPECT_EQ(c["sequence_left_out"], nullptr);
  // Its sequence numbers are whole: their figures stay, without jitter.
  EXPECT_EQ(c["sequence"]["sent"], 2);
  EXPECT_EQ(c["sequence"]["jitter_us"], nullptr);
  EXPECT_EQ(c["streams"].size(), 1u);
  EXPECT_EQ(c["delay_us"], nullptr);
  EXPECT_EQ(c["delay_variation_us"], nullptr);
  EXPECT_EQ(doc["total"]["records"], 4);
  EXPECT_EQ(doc["total"]["loadgen_stream"], false);
  // An empty capture: no times to give.
  writeFile(dir.file("empty.csv"), "");
  const json empty = reportOf({"--format", "json", dir.file("empty.csv")});
  EXPECT_EQ(empty["captures"][0]["records"], 0);
  EXPECT_EQ(empty["captures"][0]["first_receive_us"], nullptr);
  EXPECT_EQ(empty["captures"][0]["loadgen_stream"], false);
}

}  // namespace
