// A user's own senders, told apart: two loadgens on one stream, a stray
// datagram among a stream's, and --stream, which reads only the streams it
// names. Each as a user makes it, and its figures worked out from the CSV.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "receiver.h"
#include "test_files.h"

namespace {

using nlohmann::json;

constexpr uint64_t kStart = 1797958162000000;

json reportOf(const std::vector<std::string>& args, const std::string& directory) {
  const programRun run = runProgram(CAPTURE_REPORT_PATH, args, directory);
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.out);
}

std::string hintsNaming(const json& capture, const std::string& piece) {
  std::string found;
  for (const json& hint : capture["hints"]) {
    if (hint.get<std::string>().find(piece) != std::string::npos) {
      found += hint.get<std::string>();
    }
  }
  return found;
}

class OwnSenders : public ReceiverTest {};

// Two loadgens run without --stream, at rates of their own: both number
// stream 0 from 0, so every number of the second is a duplicate, with its
// own send time. (At one rate, started together, their wake-ups can fall
// together and stamp every number in the same microsecond.) The figures
// are worked out from the CSV, comparing each copy's column 2 with its first
// copy's.
TEST_F(OwnSenders, TwoLoadgensOnOneStreamAreDuplicatesWithAnotherSendTime) {
  start("two");
  ASSERT_FALSE(HasFatalFailure());
  std::vector<childProcess> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(
        startProgram(LOADGEN_PATH,
                     {"127.0.0.1", std::to_string(port), "-c", "2000", "-r", i == 0 ? "10k" : "7k"},
                     dir.path(), {}));
  }
  for (childProcess& sender : senders) {
    const std::optional<int> status = waitForExit(sender);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(howEnded(status), "exit 0");
  }
  ASSERT_TRUE(waitForEmptyQueue(server));
  interruptAndExpectExport();
  const std::vector<csvFields> rows = csv("two");
  std::map<uint32_t, uint64_t> firstSendTime;
  std::set<std::tuple<uint32_t, uint64_t, uint64_t>> seen;
  uint64_t duplicates = 0, other = 0;
  for (const csvFields& row : rows) {
    // Each datagram is stored once: no two lines are the same.
    EXPECT_TRUE(seen.emplace(row.loggedWord, row.loggedValue, row.receiveTimeUs).second)
        << row.loggedWord << "," << row.loggedValue << "," << row.receiveTimeUs;
    const auto [at, first] = firstSendTime.emplace(row.loggedWord, row.loggedValue);
    if (!first) {
      ++duplicates;
      other += at->second != row.loggedValue ? 1 : 0;
    }
  }
  ASSERT_GT(duplicates, 0u) << "no number arrived from both senders";

  const json doc = reportOf({"--format", "json", "servertwo.csv"}, dir.path());
  const json& capture = doc["captures"][0];
  EXPECT_EQ(capture["sequence"]["duplicates"], duplicates);
  EXPECT_EQ(capture["sequence"]["duplicates_other_send_time"], other);
  EXPECT_EQ(capture["state"]["sequence"]["duplicates_other_send_time"], other);
  // Two senders started together may stamp a number in the same microsecond
  // (their wake-ups fall together), but never every number.
  EXPECT_GT(other, 0u) << rows.size() << " rows";
  EXPECT_EQ(hintsNaming(capture, "loadgen its own --stream K"),
            std::to_string(other) +
                " duplicates carry another send time than their first copies', as a second "
                "sender's datagrams on the same stream do (a network's copy carries its first's): "
                "give each loadgen its own --stream K; the delays are of the first copies alone");
  const programRun text = runProgram(CAPTURE_REPORT_PATH, {"servertwo.csv"}, dir.path());
  EXPECT_NE(text.out.find(", " + std::to_string(other) + " with another send time\n"),
            std::string::npos)
      << text.out;
}

// A network's copies carry their first's send time: duplicates, and none
// with another send time, and no hint.
TEST(OwnSendersFromFiles, ANetworksDuplicatesCarryTheirFirstCopysSendTime) {
  tempDirectory dir;
  std::string text;
  for (uint64_t n = 0; n < 1000; ++n) {
    const std::string line = std::to_string(n) + "," + std::to_string(kStart + n * 100) + ",";
    text += line + std::to_string(kStart + n * 100 + 30) + "\n";
    if (n % 10 == 0)
      text += line + std::to_string(kStart + n * 100 + 90) + "\n";
  }
  writeFile(dir.file("copies.csv"), text);
  const json capture = reportOf({"--format", "json", "copies.csv"}, dir.path())["captures"][0];
  EXPECT_EQ(capture["sequence"]["duplicates"], 100);
  EXPECT_EQ(capture["sequence"]["duplicates_other_send_time"], 0);
  EXPECT_EQ(capture["hints"], json::array());
  // Under --send-time none column 2 is no time: nothing is compared.
  writeFile(dir.file("other.csv"), "0,5,1000\n0,6,1010\n1,7,1020\n");
  const json none =
      reportOf({"--format", "json", "--send-time", "none", "other.csv"}, dir.path())["captures"][0];
  EXPECT_EQ(none["sequence"]["duplicates"], 1);
  EXPECT_EQ(none["sequence"]["duplicates_other_send_time"], 0);
}

// A stream of 1,000 good lines, with `strays` foreign lines among them whose
// column 2 lies two hours away and whose column 1 falls in stream 4.
std::string withStrays(int strays) {
  std::string text;
  for (uint64_t n = 0; n < 1000; ++n) {
    if (n == 500) {
      for (int s = 0; s < strays; ++s) {
        text += std::to_string((uint64_t{4} << 28) + static_cast<uint64_t>(s)) + "," +
                std::to_string(kStart + n * 100 - 7'200'000'000) + "," +
                std::to_string(kStart + n * 100) + "\n";
      }
    }
    text += std::to_string(n) + "," + std::to_string(kStart + n * 100) + "," +
            std::to_string(kStart + n * 100 + 25 + n % 7) + "\n";
  }
  return text;
}

// Up to one in a hundred first copies more than an hour away are strays,
// kept out of every delay figure: the delays are those of the lines without
// them. Beyond, column 2 is no send time.
TEST(OwnSendersFromFiles, AFewStraysCostNoDelayFigure) {
  tempDirectory dir;
  writeFile(dir.file("clean.csv"), withStrays(0));
  const json clean = reportOf({"--format", "json", "--interval", "10ms", "clean.csv"}, dir.path());
  const struct {
    int strays;
    bool keptOut;  // 1,000 + strays first copies: at most (1000 + strays) / 100
  } cases[] = {{1, true}, {10, true}, {11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.strays) + " strays");
    writeFile(dir.file("strays.csv"), withStrays(c.strays));
    const json doc = reportOf({"--format", "json", "--interval", "10ms", "strays.csv"}, dir.path());
    const json& capture = doc["captures"][0];
    EXPECT_EQ(capture["strays"], c.strays);
    EXPECT_EQ(capture["first_stray_line"], 501);
    if (!c.keptOut) {
      EXPECT_EQ(capture["delay_left_out"],
                "column 2 is no send time: more than an hour from the receive time at line 501; "
                "--send-time us (or ns) reads column 2 as send times anyway");
      continue;
    }
    EXPECT_EQ(capture["delay_left_out"], nullptr);
    EXPECT_EQ(capture["delay_us"], clean["captures"][0]["delay_us"]);
    EXPECT_EQ(capture["delay_variation_us"], clean["captures"][0]["delay_variation_us"]);
    EXPECT_EQ(capture["streams"][0]["delay_mean_us"],
              clean["captures"][0]["streams"][0]["delay_mean_us"]);
    EXPECT_EQ(capture["streams"][1]["stream"], 4);
    EXPECT_EQ(capture["streams"][1]["delay_p50_us"], nullptr);
    for (std::size_t r = 0; r < capture["timeline"].size(); ++r) {
      EXPECT_EQ(capture["timeline"][r]["delay_p99_us"],
                clean["captures"][0]["timeline"][r]["delay_p99_us"]);
    }
    // The phantom stream is named, with what reads the real one alone.
    // Under 1% of the largest stream, and under 100 records: a phantom stream.
    const std::string phantom =
        c.strays * 100 < 1000 ? "--stream 0 reads only the streams named" : "";
    EXPECT_EQ(hintsNaming(capture, "stream 4 has " + std::to_string(c.strays)).empty(),
              phantom.empty());
    EXPECT_EQ(hintsNaming(capture, "--stream 0 reads only the streams named").empty(),
              phantom.empty());
    const programRun text = runProgram(CAPTURE_REPORT_PATH, {"strays.csv"}, dir.path());
    EXPECT_EQ(field(text.out, "strays"),
              std::to_string(c.strays) +
                  " (column 2 more than an hour from the receive time, the first at line 501): "
                  "kept out of the delay figures");
  }
  // Read as send times, every delay counts, and a line says how many are far.
  writeFile(dir.file("strays.csv"), withStrays(1));
  const programRun us =
      runProgram(CAPTURE_REPORT_PATH, {"--send-time", "us", "strays.csv"}, dir.path());
  EXPECT_EQ(field(us.out, "delays more than an hour away"),
            "1 (the first at line 501), counted in the delay figures");
  EXPECT_NE(field(us.out, "one-way delay us").find(" max 7200000000"), std::string::npos) << us.out;
}

// Strays are a capture's own: captures read together and their reports
// merged give the same total.
TEST(OwnSendersFromFiles, StraysAddUpInATotalBothWays) {
  tempDirectory dir;
  writeFile(dir.file("a.csv"), withStrays(2));
  writeFile(dir.file("b.csv"), withStrays(20));  // too many: no delays
  writeFile(dir.file("c.csv"), withStrays(0));
  const json together =
      reportOf({"--format", "json", "--label", "x", "a.csv", "b.csv", "c.csv"}, dir.path());
  EXPECT_EQ(together["total"]["strays"], 2);
  EXPECT_EQ(together["total"]["delay_left_out_captures"], 1);
  std::vector<std::string> merge = {"--merge", "--format", "json"};
  for (const char* name : {"a", "b", "c"}) {
    const json one =
        reportOf({"--format", "json", "--label", name, std::string(name) + ".csv"}, dir.path());
    writeFile(dir.file(std::string(name) + ".json"), one.dump());
    merge.push_back(std::string(name) + ".json");
  }
  EXPECT_EQ(reportOf(merge, dir.path())["total"], together["total"]);
}

// --stream reads only the streams named: the others' records are not read,
// and count nowhere else.
TEST(OwnSendersFromFiles, StreamReadsOnlyTheStreamsNamed) {
  tempDirectory dir;
  writeFile(dir.file("strays.csv"), withStrays(1));
  const json doc =
      reportOf({"--format", "json", "--stream", "0", "--sent", "1000", "strays.csv"}, dir.path());
  const json& capture = doc["captures"][0];
  EXPECT_EQ(capture["records"], 1000);
  EXPECT_EQ(capture["not_read"], 1);
  EXPECT_EQ(capture["strays"], 0);
  EXPECT_EQ(capture["streams"].size(), 1u);
  EXPECT_EQ(capture["sequence"]["sent"], 1000);
  EXPECT_EQ(capture["sequence"]["lost"], 0);
  EXPECT_EQ(capture["hints"], json::array());
  EXPECT_EQ(capture["state"]["streams_read"], "0");
  EXPECT_EQ(capture["state"]["not_read"], 1);
  // The fingerprint names the file, whatever is read of it.
  const json all = reportOf({"--format", "json", "strays.csv"}, dir.path());
  EXPECT_EQ(capture["fingerprint"], all["captures"][0]["fingerprint"]);
  const programRun text =
      runProgram(CAPTURE_REPORT_PATH, {"--stream", "0,4", "strays.csv"}, dir.path());
  EXPECT_EQ(field(text.out, "records"), "1001");
  EXPECT_EQ(field(text.out, "not read"), "<no not read>");
  const programRun one = runProgram(CAPTURE_REPORT_PATH, {"--stream=4", "strays.csv"}, dir.path());
  EXPECT_EQ(field(one.out, "not read"),
            "1000 (records of the streams that --stream does not name)");

  // Refused, each with its reason.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--stream", "16"}, "invalid value \"16\" for --stream (stream numbers from 0 to 15"},
      {{"--stream", "0,,1"}, "invalid value \"0,,1\" for --stream"},
      {{"--stream", ""}, "invalid value \"\" for --stream"},
      {{"--stream", "0", "--sequence", "counter"},
       "--stream names loadgen's streams, and --sequence counter reads one"},
      {{"--stream", "0", "--sequence", "none"},
       "--stream names loadgen's streams, and --sequence none has none"},
      {{"--stream", "0", "--sent", "1=5"},
       "--sent 1=N counts stream 1, which --stream does not read"},
      {{"--merge", "--stream", "0"}, "--stream belong where each capture is read"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args = r.args;
    args.push_back("strays.csv");
    const programRun run = runProgram(CAPTURE_REPORT_PATH, args, dir.path());
    EXPECT_EQ(run.status, 1) << r.error;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(r.error), std::string::npos) << run.err;
  }
  // Captures read with other streams do not merge.
  writeFile(
      dir.file("zero.json"),
      runProgram(CAPTURE_REPORT_PATH,
                 {"--format", "json", "--label", "a", "--stream", "0", "strays.csv"}, dir.path())
          .out);
  writeFile(dir.file("all.json"), all.dump());
  const programRun merged =
      runProgram(CAPTURE_REPORT_PATH, {"--merge", "zero.json", "all.json"}, dir.path());
  EXPECT_EQ(merged.status, 1);
  EXPECT_NE(merged.err.find("--stream all, and those of \"zero.json\" with --sequence automatic "
                            "--send-time automatic --stream 0: captures read differently do "
                            "not merge"),
            std::string::npos)
      << merged.err;
}

}  // namespace
